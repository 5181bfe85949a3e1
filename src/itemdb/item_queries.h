// Questions about item records that the db answers: whether an item has a live conflict loser,
// the items under a path, and the root of a collection.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// True when the record is conflicted and the db holds a conflict loser of it that is none of
// not-live-yet, dead, staged and saved-conflict. A failed query answers false (logged). Takes the
// db lock: never call it with the lock held.
bool is_locally_conflicted(ovd_state* ovd, const item_info* ii);

// Flags of get_item_list_for_path (IIDB_LOCK_HELD = 8 is the db lock's).
constexpr int kItemListDefaultRoot = 0x1;  // the path is relative to the default collection's root
constexpr int kItemListFolderItself = 0x2;  // a folder gives itself, not its children

// The items under an absolute path (or, with kItemListDefaultRoot, a path relative to the root
// of the default collection): the live children of a folder that is not a package root (or of a
// weak package), else the item itself. A new array from the C allocator with *count (free it
// with free_item_list), or null with *count 0 when the path is excluded, lies under no root,
// names no item, or a query failed (logged).
item_info* get_item_list_for_path(ovd_state* ovd, const char* path, uint32_t* count, int flags);

// Context of match_root_for_collection_cb: the collection wanted (0: the default one, whose root
// has no memberships at all) and where the root's id goes.
struct root_for_collection {
  uint64_t collection_id;
  uint64_t* root_id;
};

// Root-iteration callback: 1 (stop) with the root's id stored when the root belongs to the
// wanted collection, else 0.
int match_root_for_collection_cb(ovd_state* ovd, item_info* root, void* ctx);

}  // namespace ovd
