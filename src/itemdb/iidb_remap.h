// Item-id remap and sibling lookups: moving the rows that refer to an item from its old id to
// its new one, finding another live row of the same file or hard-link group, and the search in
// the item cache's local-rank index.
#pragma once

#include <cstdint>

namespace ovd {

struct iiproxy_rank_entry;
struct item_info;
struct ovd_state;

// Moves to new_id what refers to old_id, remap entries excepted: hardlink ids (a loser's
// original, a hard-link group) in item and shadow rows; for a root folder (state root-dir) every
// root id; for a package root (pkg-root) every package root id in item and shadow rows; and the
// stored xattr blob when new_id has none. The item's own row and its children's parent ids are
// the caller's. Stops at the first failure (what was moved stays). 0 or -1; with an active item
// cache, the cache's result. Flags: IIDB_LOCK_HELD.
int iidb_remap_item_id(ovd_state* ovd, uint64_t old_id, uint64_t new_id, uint64_t state,
                       int flags);

// Another live row (not the asking item, not a package member) with the file id in the root;
// another live member of the hard-link group. out is zeroed and filled; the caller frees its
// fields in every case. 0 found, ENOENT none, -1. Take the db lock themselves.
int iidb_get_sibling_by_file_id(ovd_state* ovd, uint64_t item_id, uint64_t root_id,
                                uint64_t file_id, item_info* out);
int iidb_get_sibling_by_hardlink_id(ovd_state* ovd, uint64_t item_id, uint64_t hardlink_id,
                                    item_info* out);

// The entry with the local rank key, or none; *index is its position, or where the key would
// be inserted to keep the order.
iiproxy_rank_entry* find_local_rank_entry(uint32_t count, uint64_t key,
                                          iiproxy_rank_entry* entries, uint32_t* index);

}  // namespace ovd
