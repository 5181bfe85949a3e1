// Collections, their members, ranks and knowledge in the item-info db.
//
// Tables: collection (id, name, flags, this device's knowledge), collection_member (the member
// identities; every auth token is stored protected by the per-user data protection, never in
// readable form) and collection_ranks (per peer and collection: local rank and knowledge).
// Knowledge blobs hold their entries as 8-byte little-endian change ids, in vector order.
//
// Routines with a flags argument take the db lock unless it carries IIDB_LOCK_HELD; the _unsafe
// ones and iidb_update_local_collection_knowledge expect it held. Each returns 0, or -1 after
// logging the failure. None may be called while collections_lock or deferred_knowledge_lock is
// held.
#pragma once

#include <cstdint>

namespace ovd {

struct collection_info;
struct knowledge;
struct ovd_state;

// Writes the collection's row and its whole member list, as one group: a member removed in
// memory is gone from the db too. Nothing changes when a token cannot be protected.
int iidb_update_collection_info(ovd_state* ovd, const collection_info* cl, int flags);
// Replaces the collection's member rows by its members (every token protected first).
int save_collection_member_list_unsafe(ovd_state* ovd, const collection_info* cl);
// Saves this device's knowledge of every collection.
int iidb_update_local_collection_knowledge(ovd_state* ovd);
int iidb_insert_collection_rank(ovd_state* ovd, uint16_t peer_alias, uint64_t collection_id,
                                int flags);
int iidb_update_collection_rank(ovd_state* ovd, uint16_t peer_alias, uint64_t collection_id,
                                uint64_t local_rank, int flags);
int iidb_update_collection_knowledge(ovd_state* ovd, uint16_t peer_alias, uint64_t collection_id,
                                     const knowledge* kv, int flags);
// Reads the members of the collection (at most 256) into cl.
int load_collection_members_unsafe(ovd_state* ovd, collection_info* cl);
// Reads every collection row into the daemon's list and this device's knowledge. A row already
// listed is skipped; any other failure ends the load with -1.
int load_collection_info_unsafe(ovd_state* ovd);
int iidb_load_collection_info(ovd_state* ovd);
// Leaves the collection's row as a tombstone (name kept, flags 0x20, no knowledge) without
// members or ranks.
int iidb_clear_collection(ovd_state* ovd, const collection_info* cl, int flags);

// Most members read for one collection.
constexpr int kMaxCollectionMembers = 256;

}  // namespace ovd
