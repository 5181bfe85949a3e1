// The item cache: a write-back, in-memory cache of item records that stands in front of the item
// db while the daemon plays the emulated cloud peer.
//
// Handling one sync message queues the keys it will need (the prepare calls), loads them in one
// db pass (iiproxy_fetch_items), answers lookups and iterations from memory, makes its changes
// to the cached records and writes them back at the end (iiproxy_flush_items), after which the
// cache is emptied (iiproxy_clear). A lookup that misses flushes, queues its key, fetches and
// probes once more.
//
// Every item routine that has a cache twin asks the cache first. The daemon state holds the
// cache (item_cache) and a suspended mark, set while the cache's work is written back or the db
// is read for it. With no cache every twin answers kIiproxyNeedsFetch (or none for the blob
// copy) and touches nothing, so the routine goes to the db.
//
// Threads. The cache has no lock of its own: every entry point runs under the db lock, taking it
// unless the calling thread holds it already. So a thread other than the one handling a message
// waits for the db lock and then sees the cache as it stands, unflushed changes included, and
// its changes are written back with the message's. The suspended mark is set and cleared by the
// thread that holds the db lock, and only that thread sees the cache as suspended
// (iiproxy_active): any other reaches the cache, never the db behind it.
#pragma once

#include <cstdint>

namespace ovd {

struct iiproxy;
struct item_info;
struct item_key_iterator;
struct ovd_state;

// Answers of a cache probe.
enum iiproxy_answer : int {
  kIiproxyServed = 0,     // the record was copied out of the cache
  kIiproxyAbsent = 1,     // the cache knows the db holds nothing for the key
  kIiproxyNeedsFetch = 2, // a miss (or no active cache): the db has to answer
  kIiproxyFailure = 3,
};

// True when the cache exists and the calling thread is not the one reading or writing the db
// for it.
bool iiproxy_active(const ovd_state* ovd);
// True while the cache's work is being written back or loaded.
bool iiproxy_suspended(const ovd_state* ovd);

// ---- Start and end ----

// Makes the (empty) cache. 0, or -1 when it cannot be allocated.
int iiproxy_init(ovd_state* ovd);
// Empties the cache: every record, key, list and index. Nothing without a cache. 0.
int iiproxy_clear(ovd_state* ovd);
// Frees the cache; the daemon state has none afterwards.
void iiproxy_free(ovd_state* ovd);

// ---- Queuing keys for the next fetch: 0, or -1 when a key cannot be made ----
int iiproxy_prepare_fetch_by_id(ovd_state* ovd, uint64_t item_id);
int iiproxy_prepare_fetch_by_filename(ovd_state* ovd, uint64_t parent_id, const char* filename);
// The parent's whole subtree. ENOMEM when the list of such roots cannot grow.
int iiproxy_prepare_fetch_all_descendants(ovd_state* ovd, uint64_t parent_id);
// A package with every member (0 does nothing).
int iiproxy_prepare_fetch_by_pkg_id(ovd_state* ovd, uint64_t pkg_root_id);
int iiproxy_prepare_fetch_by_col_id(ovd_state* ovd, uint64_t collection_id);
// Up to max_count items (0: any number) having one of the state bits. EALREADY when a state of
// which this one is a part was prepared already, ENOMEM when memory runs out.
int iiproxy_prepare_fetch_by_state(ovd_state* ovd, uint64_t state, uint32_t max_count);
// Items waiting for a transfer (needs-ftr, failed-ftr: 16 each) and package roots (1000).
int iiproxy_prepare_fetch_pending(ovd_state* ovd);
// The changes above the rank.
int iiproxy_prepare_find_changes_in_local_range(ovd_state* ovd, uint64_t local_rank);

// ---- Loading and writing back: 0 or -1 ----
//
// Fetch loads every queued key in one db pass; the keys are then known (served or known absent).
// Flush writes the deletions, new and changed records and remaps back; the records stay cached.
// flags are the db routines' (IIDB_LOCK_HELD is found out by itself).
int iiproxy_fetch_items(ovd_state* ovd, int flags);
int iiproxy_flush_items(ovd_state* ovd, int flags);
// The end of a message: the write-back and the emptying under one hold of the db lock, so that
// no other thread's change falls between the two and is lost. 0 or -1 (emptied either way).
int iiproxy_flush_and_clear(ovd_state* ovd, int flags);

// The db side of fetch and write-back (iidb_fetch_items, iidb_flush_items_from); tests put
// others in their place. Null: the real ones. Not for use while the cache is in use.
struct iiproxy_db_side {
  int (*fetch)(ovd_state* ovd, item_key_iterator* it, int flags);
  int (*flush)(ovd_state* ovd, item_key_iterator* it, int flags);
};
void iiproxy_set_db_side(const iiproxy_db_side* side);

// ---- Lookups: probe answers; out (zeroed first) gets a full copy when served ----
//
// A miss flushes, fetches the key and answers what the cache then knows. A name is answered by
// its live item when there is one, else by a dead one.
int iiproxy_lookup_item_by_id(ovd_state* ovd, item_info* out, uint64_t item_id);
int iiproxy_lookup_item_by_filename(ovd_state* ovd, item_info* out, uint64_t parent_id,
                                    const char* filename);
// The probes alone: a key the cache does not know answers kIiproxyNeedsFetch (and is queued).
int iiproxy_probe_item_by_id(ovd_state* ovd, item_info* out, uint64_t item_id);
int iiproxy_probe_item_by_filename(ovd_state* ovd, item_info* out, uint64_t parent_id,
                                   const char* filename);
// Offers a record read from the db; one the cache has (or knows to be deleted) is ignored. 0, or
// -1 when it cannot be kept, or when another live item answers for its name already (the record
// is then kept by its id and among its parent's children).
int iiproxy_put_or_get_item(ovd_state* ovd, const item_info* ii);

// ---- Changes: the cache's result (0, -1, ENOMEM, EINVAL, ...) ----
//
// Insert gives the item the next local rank (in ii too); an item already cached under the id is
// refused (-1). A live item inserted where another live one answers for the name takes the name
// over (logged). Update copies the masked fields; a new change id brings a new local rank (in ii
// too). Update and state update load an item the cache does not know first; -1 when there is
// none. Delete makes the id and the name known absent and writes a deletion back.
int iiproxy_insert_item(ovd_state* ovd, item_info* ii);
int iiproxy_update_item(ovd_state* ovd, item_info* ii, uint64_t changed_fields);
int iiproxy_update_item_state(ovd_state* ovd, uint64_t item_id, uint64_t clear, uint64_t set);
int iiproxy_delete_item(ovd_state* ovd, uint64_t item_id);
// Queued for the write-back; the indexes stay as they are. ENOMEM when memory runs out.
int iiproxy_remap_item_id(ovd_state* ovd, uint64_t old_id, uint64_t new_id, uint64_t state);
// Deletes the package's members below the rank that are neither new nor changed. 0.
int iiproxy_delete_stale_pkg_items(ovd_state* ovd, uint64_t pkg_root_id, uint64_t local_rank);

// ---- Extended-attribute blobs (an item the cache does not know is loaded first) ----
// 0; EINVAL for a size of 0 or one the db refuses, ENOENT when there is no such item, ENOMEM
// when memory runs out.
int iiproxy_store_xattr_blob(ovd_state* ovd, const uint64_t* item_id, const void* blob,
                             const uint8_t checksum[21], uint64_t size);
// 0, or -1 when there is no such item.
int iiproxy_remove_xattr_blob(ovd_state* ovd, const uint64_t* item_id);
// A new copy of the blob (free it with free), or none.
uint8_t* iiproxy_copy_xattr_blob(ovd_state* ovd, const uint64_t* item_id, uint64_t* size,
                                 uint8_t checksum[21]);

// One entry of the cache's local-rank index, kept sorted by rank.
struct iiproxy_rank_entry {
  uint64_t local_rank;
  item_info* record;
};
static_assert(sizeof(iiproxy_rank_entry) == 16);

// ---- What the db side pulls from the cache ----
//
// The keys of a fetch (phases 1 to 8) and the work of a write-back (9 to 11), phase by phase.
// Each next_ call answers 0 with an entry, ENOENT at the end of its phase (outputs zeroed, the
// next phase begins; the last one ends the iteration, phase 0), or EINVAL (logged) when called in
// another phase. An iterator over no cache yields nothing.
struct item_key_iterator {
  iiproxy* cache = nullptr;
  int phase = 0;
  uint32_t index = 0;
  uint32_t sub_index = 0;
};

// Phase 1: the lowest rank whose changes are wanted, once.
int next_min_local_rank(item_key_iterator* it, uint64_t* local_rank);
// Phase 2: each queued id.
int next_item_id(item_key_iterator* it, uint64_t* item_id);
// Phase 3: each parent, then each queued filename under it (ENOENT ends that parent's names; the
// name stays the cache's).
int next_parent_id(item_key_iterator* it, uint64_t* parent_id);
int next_filename(item_key_iterator* it, const char** filename);
// Phase 4: each folder whose subtree is wanted.
int next_rec_query_root(item_key_iterator* it, uint64_t* parent_id);
// Phase 5: each checksum whose pending transfers are wanted.
int next_checksum(item_key_iterator* it, uint8_t checksum[21]);
// Phase 6: each collection whose roots are wanted.
int next_col_id(item_key_iterator* it, uint64_t* collection_id);
// Phase 7: each state with its maximum count.
int next_state_bitmap(item_key_iterator* it, uint64_t* state, uint32_t* max_count);
// Phase 8: each package whose members are wanted.
int next_pkg_id(item_key_iterator* it, uint64_t* pkg_root_id);

// The write-back's iterator over the daemon's cache (phase 9: deleted ids first).
item_key_iterator iiproxy_flush_iterator(ovd_state* ovd);
int next_deleted_item(item_key_iterator* it, uint64_t* item_id);
// *record stays owned by the cache; *is_new 1 for a record not yet in the db, else 0 with the
// fields changed since the last write-back in *changed_fields.
int next_updated_item(item_key_iterator* it, item_info** record, int* is_new,
                      uint64_t* changed_fields);
int next_item_id_remap(item_key_iterator* it, uint64_t* old_id, uint64_t* new_id,
                       uint64_t* state);

}  // namespace ovd
