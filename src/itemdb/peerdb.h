// Peers and alias maps in the item-info db.
#pragma once

namespace ovd {

struct ovd_state;
struct peer_state;

// Writes the peer's row (alias map token, flags, known local rank, last sync time). The caller
// holds the db lock; with count_flag the write is counted. 0, or -1.
// Not available yet: returns -1 without writing (comes with peer persistence).
int update_knowledge_unsafe(ovd_state* ovd, peer_state* peer, int count_flag);

}  // namespace ovd
