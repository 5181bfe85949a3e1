// Collections, their members, ranks and knowledge in the item-info db.
#pragma once

namespace ovd {

struct ovd_state;

// Saves this device's knowledge of every collection. The caller holds the db lock. 0, or -1.
// Not available yet: returns -1 without writing (comes with collection persistence).
int iidb_update_local_collection_knowledge(ovd_state* ovd);

}  // namespace ovd
