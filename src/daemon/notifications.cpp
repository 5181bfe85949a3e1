#include "daemon/notifications.h"

#include "platform/omnivel/log.h"

namespace ovd {

int framework_notify_config_activity(ovd_state*) {
  OVLOG_WARN("client notifications are not available\n");
  return -1;
}

void notify_all_clients_collection_members_added(ovd_state*) {
  OVLOG_WARN("client notifications are not available\n");
}

}  // namespace ovd

namespace ovd {
void framework_notify_activity(ovd_state*, int) {}
}  // namespace ovd
