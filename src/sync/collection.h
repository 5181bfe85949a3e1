// Collections: named sets of roots shared by a set of member identities. The daemon keeps every
// collection it knows in one list (a removed one stays as a tombstone); knowledge exists per
// collection, in this device's set, in the deferred set and in each peer's set, and each peer has
// a local rank per collection.
//
// Locks: collections_lock guards the list and the member arrays; knowledge sets change under
// deferred_knowledge_lock. Neither is held across a db call: what must be written is collected
// under the lock and written once it is released. Notifications, publishing and resync marks
// also happen after the locks are released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/identity.h"
#include "sync/peer.h"

namespace ovd {

struct item_info;

struct collection_info {
  uint64_t id = 0;  // an alias in the top 16 bits; 0 is the default collection
  std::string name;
  uint32_t flags = 0;  // kCollection* of itemdb/item_flags.h
  uint64_t member_change_id = 0;
  std::vector<identity> identities;  // the members
};

// The record or null; no lock (the caller holds collections_lock or knows the list is stable).
collection_info* collection_by_id(ovd_state* ovd, uint64_t id);
// The first live record with that name; a tombstone only when no live one has it (the last such).
collection_info* collection_by_name(ovd_state* ovd, const char* name);

// Adds a copy of the record (its members are copied), creates its knowledge entries, saves it
// (db flags passed on) and publishes its members. With lock, collections_lock is taken here.
// 0; 17 when a record with the same name and id is listed; 12 when memory runs out.
int add_collection(ovd_state* ovd, const collection_info& rec, int db_flags, int lock);
// Adds the identity (taken over) as a member, or updates the member with its user id.
void add_identity_to_collection(identity&& id, ovd_state* ovd, collection_info* cl);
// Turns the collection into a tombstone and clears its rows. 0, or 2 when no collection has the id.
int remove_collection(ovd_state* ovd, uint64_t id);

// The peer's rank entry for the collection; with create a new zeroed entry is inserted, and
// *inserted (when given) tells that its db row is to be written (iidb_insert_collection_rank)
// once the caller's locks are released. Null when absent and not created, or out of memory.
col_rank_entry* get_local_rank_for_col(peer_state* peer, uint64_t collection_id, int create,
                                       int* inserted = nullptr);
// After the peer told its local rank: for each collection whose knowledge was sent in a request,
// the peer's knowledge becomes ours too and the stored rank rises. 0, or -1 when a rank could not
// be written.
int update_local_ranks_for_cols(peer_state* peer, uint64_t local_rank);
// Which id peer_knowledge_includes tests.
constexpr uint64_t kKnowsItemId = 0x1;
constexpr uint64_t kKnowsChangeId = 0x2;
constexpr uint64_t kKnowsLastEditorId = 0x20000;
// True when the peer already has that id of the item.
bool peer_knowledge_includes(peer_state* peer, const item_info* ii, uint64_t which);
// With merge, the knowledge of collections requested from the peer becomes ours; then the peer's
// knowledge rows are saved (not for this device). 0, or -1 when a row could not be written.
int free_peer_knowledge_data(peer_state* peer, ovd_state* ovd, int merge);
// 1 with a copy of the peer's proved identity that is a member of the collection (an in-network
// peer: this device's first identity); 0 when it has none.
int get_identity_from_peer_for_collection(peer_state* peer, identity* out,
                                          const collection_info* cl);
// Moves every item of the old collection to the new id. 0, or the walk's failure.
int remap_collection_ids(ovd_state* ovd, uint64_t old_id, uint64_t new_id);

}  // namespace ovd
