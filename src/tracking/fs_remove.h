// Removing, orphaning and reviving items on disk, one item at a time with the db kept in step:
// a removed file goes aside into purgatory where its data may still be needed, the children of a
// folder that goes away are orphaned, a chain of dead parents comes back when something inside
// must live, and an item's times and mode are written to its file.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// Ancestors revived in one walk.
constexpr int kMaxReviveDepth = 64;

// Writes the item's mtime and mode (permission bits only) to its file at path; a changed file id
// is written to the db at once. 0, or -1 when the path cannot be opened.
int update_file_attributes(ovd_state* ovd, const char* path, int db_flags, item_info* ii);
// Removes the item's file or folder at path (a root and a live package member never). 0, or an
// errno code.
int remove_fs_item(ovd_state* ovd, item_info* ii, int kill, const char* path);
// Orphans (with kill: finishes killing) the children of a folder that goes away and removes what
// they left on disk. 0, EEXIST when a child had to be left alone, or the last error.
int orphan_children_after_parent_died(ovd_state* ovd, uint64_t parent_id, int kill,
                                      const char* path);
// Brings the item and its dead, orphaned or pending-delete ancestors (at most kMaxReviveDepth)
// back to life, topmost first. 0, or -1 when the walk stopped.
int revive_parent_chain(ovd_state* ovd, item_info* ii);
// Removes the never-synced leftovers in the folder that keep it from being removed. Only the
// browser's ".DS_Store" files go: ".nosync" names never sync, so they are the only copy.
void remove_unsynced_turds(const char* path);

}  // namespace ovd
