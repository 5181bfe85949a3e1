// Peer records: one per device this daemon syncs with, and one for this device (this_peer).
#pragma once

#include <cstdint>

#include "sync/knowledge.h"

namespace ovd {

// The fields in use so far; the record grows with the peer list and its commands.
struct peer_state {
  uint16_t alias = 0;           // this device's alias for the peer
  uint64_t flags = 0;           // peer flags (kPeer* of itemdb/item_flags.h)
  knowledge_set col_knowledge;  // per collection, what the peer has (this_peer: local knowledge)
};

}  // namespace ovd
