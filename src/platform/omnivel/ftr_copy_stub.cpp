// Temporary: the engine's get and copy calls, until the engine offers them. Both refuse, so
// that a transfer is pended and a copy fails.
#include <cstdint>

#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"

namespace ovd {
struct peer_state;
}

namespace ovd::omnivel {

// Queues a get of the item's data (its 21-byte checksum) from the peer. 0 queued, negative not.
int ftr_get(ftr_engine* engine, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
            int flags);
// Copies the data from a local file with the same checksum. 0 copied, or -1.
int ftr_copy(ftr_engine* engine, peer_state* me, uint64_t item_id, const uint8_t checksum[21],
             int flags);

int ftr_get(ftr_engine*, peer_state*, uint64_t item_id, const uint8_t*, int) {
  OVLOG_WARN("the transfer engine is not available (get of 0x%016llx)\n",
             static_cast<unsigned long long>(item_id));
  return -1;
}

int ftr_copy(ftr_engine*, peer_state*, uint64_t item_id, const uint8_t*, int) {
  OVLOG_WARN("the transfer engine is not available (copy of 0x%016llx)\n",
             static_cast<unsigned long long>(item_id));
  return -1;
}

}  // namespace ovd::omnivel
