#include "transfer/ftr_requests.h"

#include "platform/omnivel/log.h"

namespace ovd {

// Temporary: the peers' transfer buffers do not exist yet, so there is nothing to flush.
void flush_all_peer_ftr_buffers(ovd_state*) {
  OVLOG_WARN("flush_all_peer_ftr_buffers: peer transfer buffers are not available yet\n");
}

}  // namespace ovd
