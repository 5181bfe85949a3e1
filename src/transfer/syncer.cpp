/*
 * Reports the syncer as absent: starting it logs and returns -1, stopping does nothing, a push is
 * only logged.
 */
#include "transfer/syncer.h"

#include "platform/omnivel/log.h"

namespace ovd {

int init_metadata_thread(ovd_state*) {
  OVLOG_NOTICE("the metadata syncer is not available yet\n");
  return -1;
}

void shutdown_sync(ovd_state*) {}

void handle_push_notification(ovd_state*, peer_state*) {
  OVLOG_NOTICE("push notifications are not available yet\n");
}

}  // namespace ovd
