#include "transfer/push.h"

#include "platform/omnivel/log.h"

namespace ovd {
int push_init(ovd_state*) {
  OVLOG_DEBUG("push notifications are not available yet\n");
  return 0;
}

std::string copy_push_token(ovd_state*) {
  OVLOG_WARN("push notifications are not available: no push token\n");
  return std::string();
}

}  // namespace ovd
