// The item cache's seam: the calls the item routines make into the in-memory item cache.
//
// Every item routine that has a cache twin asks the cache first. The daemon state holds the
// cache (item_cache) and a suspended mark, set while the cache's work is written back or the db
// is read for it: the cache is active only when it exists and is not suspended. With no active
// cache every twin answers kIiproxyNeedsFetch (or none for the blob copy) and touches nothing,
// so the routine goes to the db.
//
// The cache itself is not built yet: no cache can be made active, and the twins' bodies for an
// active cache only log that it is not available and fail.
#pragma once

#include <cstdint>

namespace ovd {

struct iiproxy;
struct item_info;
struct ovd_state;

// Answers of a cache probe.
enum iiproxy_answer : int {
  kIiproxyServed = 0,     // the record was copied out of the cache
  kIiproxyAbsent = 1,     // the cache knows the db holds nothing for the key
  kIiproxyNeedsFetch = 2, // a miss (or no active cache): the db has to answer
  kIiproxyFailure = 3,
};

bool iiproxy_active(const ovd_state* ovd);
// True while the cache's work is being written back or loaded (every routine goes to the db).
bool iiproxy_suspended(const ovd_state* ovd);

// ---- Lookups: probe answers; out is replaced by a full copy when served ----
int iiproxy_lookup_item_by_id(ovd_state* ovd, item_info* out, uint64_t item_id);
int iiproxy_lookup_item_by_filename(ovd_state* ovd, item_info* out, uint64_t parent_id,
                                    const char* filename);
// Offers a record read from the db. 0 or -1.
int iiproxy_put_or_get_item(ovd_state* ovd, const item_info* ii);

// ---- Changes: the cache's result (0, -1, ENOMEM, EINVAL, ...) ----
int iiproxy_insert_item(ovd_state* ovd, item_info* ii);
int iiproxy_update_item(ovd_state* ovd, item_info* ii, uint64_t changed_fields);
int iiproxy_update_item_state(ovd_state* ovd, uint64_t item_id, uint64_t clear, uint64_t set);
int iiproxy_delete_item(ovd_state* ovd, uint64_t item_id);
int iiproxy_remap_item_id(ovd_state* ovd, uint64_t old_id, uint64_t new_id, uint64_t state);

// ---- Extended-attribute blobs ----
int iiproxy_store_xattr_blob(ovd_state* ovd, const uint64_t* item_id, const void* blob,
                             const uint8_t checksum[21], uint64_t size);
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

// ---- What the write-back pulls from the cache ----
//
// Each next_ call answers 0 with an entry, or ENOENT at the end of its phase (outputs zeroed). An
// iterator over no cache yields nothing.
struct item_key_iterator {
  iiproxy* cache = nullptr;
  int phase = 0;
  uint32_t index = 0;
  uint32_t sub_index = 0;
};
// The write-back's iterator over the daemon's cache (phase 9: deleted ids first).
item_key_iterator iiproxy_flush_iterator(ovd_state* ovd);
int next_deleted_item(item_key_iterator* it, uint64_t* item_id);
// *record stays owned by the cache; *is_new 1 for a record not yet in the db, else 0 with the
// fields changed since the last write-back in *changed_fields.
int next_updated_item(item_key_iterator* it, item_info** record, int* is_new,
                      uint64_t* changed_fields);
int next_item_id_remap(item_key_iterator* it, uint64_t* old_id, uint64_t* new_id,
                       uint64_t* state);

// ---- The batch of one sync message (with an active cache only) ----
// Not available yet: with an active cache each logs so and fails; without one they do nothing.

// Queues the pending-transfer and package keys before a message's commands are handled. 0.
int iiproxy_prepare_fetch_pending(ovd_state* ovd);
// Loads every queued key from the db. 0, or -1.
int iiproxy_fetch_items(ovd_state* ovd, int flags);
// Writes the cache's changes to the db. 0, or -1.
int iiproxy_flush_items(ovd_state* ovd, int flags);
// Forgets everything cached. 0.
int iiproxy_clear(ovd_state* ovd);

}  // namespace ovd

namespace ovd {
// The emulated cloud peer, for a daemon whose emulated_cloud flag is set: this_peer becomes the
// cloud peer and the cache is made. 0, or -1. The self-test's result (0 or -1) is the daemon's
// exit code with -iiproxy. Not available yet: both log so and return -1.
int emulated_cloud_setup(ovd_state* ovd);
int iiproxy_self_test(ovd_state* ovd);
}  // namespace ovd
