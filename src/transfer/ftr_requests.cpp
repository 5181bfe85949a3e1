#include "transfer/ftr_requests.h"

#include "platform/omnivel/log.h"

namespace ovd {

// Temporary: the peers' transfer buffers do not exist yet, so there is nothing to flush.
void flush_all_peer_ftr_buffers(ovd_state*) {
  OVLOG_WARN("flush_all_peer_ftr_buffers: peer transfer buffers are not available yet\n");
}

}  // namespace ovd

namespace ovd {

void process_ftr_request_async(peer_state*, basalt::BSData*) {
  OVLOG_WARN("transfers between peers are not available yet: packets dropped\n");
}

int release_pending_ftr_responses(peer_state*) { return 0; }

}  // namespace ovd
