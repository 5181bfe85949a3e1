// The scanner: reads a folder on disk into a snapshot, compares it with the folder's rows in the
// db and writes the differences (new, changed, renamed, moved and vanished items); and the entry
// of every local file-system event, which finds the folder concerned and scans it.
//
// Every scan runs with the daemon's coord_task_lock held, recursion included: fsevent takes it
// unless the caller says it holds it already (remap-lock-taken).
//
// A file id is the inode number. An inode names the same file only with the same birth time
// where both records know one, so a new file on a deleted file's inode is a new item.
#pragma once

#include <cstdint>

#include "itemdb/item_flags.h"
#include "sync/kill.h"

namespace ovd {

struct item_info;
struct ovd_stat;
struct ovd_state;
struct root_info;
namespace omnivel {
struct ftr_engine;
}

// The flag word that travels with an event (kScan* in item_flags.h).
using scan_flags = uint32_t;

// Changes counted for a package transaction: of package roots, and inside packages; and every
// item the scan gave a new change id, killed or parked, wherever it lies.
struct scan_counters {
  uint32_t pkg_root_changes;
  uint32_t inner_changes;
  uint32_t changes;
};

// A signed sum of size changes, handed to the quota by the caller afterwards.
using quota_delta = int64_t;

// The state bits a dead item keeps when it comes back.
constexpr uint64_t kRevivalStateMask =
    kStateRootDir | kStatePkgRoot | kStateInPkg | kStateWeakPkg | kStateLacksPerms |
    kStateIgnored | kStateMeta | kStateInCloud | kStateNotReadyForFtr | kStateRemapEntry |
    kStateOnlyMask | kStateConflicted | kStateHiddenExt | kStateSavedConflict |
    kStateDeadIdmatch | kStateIsDup | kStateUnnamedBits;

// Kill flag of a kill that comes from a file-system event.
constexpr uint32_t kKillFromEvent = kKillFromFsEvent;

// The reserved parent of dead items moved out of the way.
constexpr uint64_t kDeadItemsParentId = 2;

// ---- The snapshot ----

// Fills one snapshot entry from a status record: parent, file id and birth time, package, size
// (0 for a folder), times, mode, type 1, the link count in owner_id (anything but a folder), a
// copy of name, and the state (initial_state; a package name on a folder outside packages adds
// pkg-root, and weakpkg for a weak one). 0, or ENOMEM.
int fill_dir_item(item_info* entry, const ovd_stat* st, uint64_t parent_id, const char* name,
                  uint64_t initial_state, uint64_t pkg_root_id);

// The entries of the folder at path (with file_level, of the one file at path), sorted by file
// id, in an array from the C allocator (free each entry's fields, then the array). Special
// names, excluded paths, names that are not UTF-8, paths that do not fit OVD_PATH_MAX, entries
// without owner permissions and anything but files and folders are left out. Null when there
// are none or on failure: *err then says why (0 when empty).
item_info* build_item_info_table_from_dir(ovd_state* ovd, const char* path, uint64_t parent_id,
                                          uint64_t pkg_root_id, int weak, int file_level,
                                          uint32_t* count, int* err);

// -1, 0 or 1: by display name (a root's last component) as unsigned bytes; by file id.
int compare_items_by_name(const item_info* a, const item_info* b);
int compare_items_by_file_id(const item_info* a, const item_info* b);
// Same inode, and the same birth time where both know one.
bool same_file_identity(const item_info* a, const item_info* b);

// The changed-field mask between a snapshot entry d and a db item o.
uint64_t early_diffed_fields(const item_info* d, const item_info* o);

// Gives the item its change id before a write (an item id 0 takes it too) and adds change-id to
// *mask; counts the change in counters when given.
void assign_change_id(uint64_t* mask, item_info* ii, scan_counters* counters, ovd_state* ovd);

// The hardlink id an entry with more than one link (outside packages) shares with a live sibling
// of the same file id in the root, made on demand; 0 for none. held_hardlink_id is the id the
// item holds now: the sibling's size is charged only when the item first takes the id (to
// *quota_delta when given, else to the quota).
uint64_t hardlink_id_for_file_id(const item_info* entry, ovd_state* ovd, uint64_t item_id,
                                 uint64_t pkg_root_id, uint64_t root_id,
                                 uint64_t held_hardlink_id, quota_delta* quota_delta);

// The state (and stored state, optional) of the item's main row: its own for an item that is not
// shadowed. 0, or -1 when the main row cannot be read.
int get_state_of_main_item(const item_info* ii, uint64_t* state, uint64_t* stored_state,
                           ovd_state* ovd);

// Matches the snapshot entries of dirname (with file-level, of the one file) with the db items
// and writes every difference; parent is the folder's own item. Both lists are changed in place
// and freed by the caller. 0.
int compare_db_and_dir(ovd_state* ovd, const root_info* root, const char* dirname,
                       scan_flags flags, item_info* parent, uint64_t pkg_root_id,
                       item_info* db_items, uint32_t db_count, item_info* entries,
                       uint32_t entry_count, scan_counters* counters, quota_delta* quota_delta);

// ---- Events and scans ----

// Handles one event at path (one trailing '/' is removed in place). 0 when handled (or nothing
// was to be scanned), -1 when dropped (excluded, outside the root, no parent in the db).
int fsevent(ovd_state* ovd, const root_info* root, char* path, scan_flags flags,
            scan_counters* counters, quota_delta* quota_delta);

// Scans the folder at path (with file-level, the one file), whose item is parent, in the root.
// relpath (from the root, beginning with '/') is needed for file-level scans. Counters and
// quota_delta are optional. 0, or -1.
// A deep scan runs as a bulk load of the db (iidb_begin_bulk_load): its rows are committed in
// large batches, in the order written, and it rolls nothing back. A scan that dies half-way
// leaves the rows of its last commit, a prefix of what it wrote (no row without its parent);
// the next scan of the folder finds them and goes on with the rest.
int scan_dir(ovd_state* ovd, const root_info* root, item_info* parent, const char* path,
             const char* relpath, uint32_t flags, scan_counters* counters, int64_t* quota_delta);

// Loads a whole root (deep-scan, initial-scan). 0, or -1.
int scan_root_dir(ovd_state* ovd, item_info* root_item, const root_info* root);

// 0 when the folder holds nothing; ENOTEMPTY when it holds an entry; ENOENT when it cannot be
// opened; another errno when it cannot be read to the end.
int dir_is_empty(const char* path);

// Parks a dead item under the reserved parent as "dead-0x<id>", with a new change id. 0 or -1.
int rename_dead_item_aside(ovd_state* ovd, item_info* dead);

// Looks for the live item with ii's file id (and birth time) in ii's root, shadow rows first,
// and fills ii with it: 0 when its package-root id is ii's, 2 when it differs, the lookup's
// error otherwise (ENOENT for none). flags are the db read flags.
int refresh_item_if_changed(ovd_state* ovd, item_info* ii, int flags);

// Milliseconds since 1970 of the last local event that changed what the db holds (0 for none
// yet). An event that changed nothing, such as the daemon's own write of an arrived file, is
// not counted: it must not hold back the next sync.
int64_t last_local_event_time(const ovd_state* ovd);

// The services of other subsystems that the scanner calls, so that tests can record them.
struct scan_services {
  int (*kill_item_and_descendants)(ovd_state* ovd, item_info* ii, uint32_t flags,
                                   int64_t* quota_delta);
  int (*kill_children_of_dir)(item_info* dir, ovd_state* ovd, uint32_t flags,
                              int64_t* quota_delta);
  int (*schedule_fsevent_in_coordinated_read)(ovd_state* ovd, uint64_t pkg_id,
                                              const root_info* root, const char* path,
                                              uint32_t flags, int db_flags);
  int (*pending_coordinated_io_kind)(ovd_state* ovd, uint64_t item_id);
  int (*ftr_del)(omnivel::ftr_engine* engine, uint64_t item_id);
  int (*track_file_change)(ovd_state* ovd, const item_info* item, int64_t delta_used,
                           int64_t delta_reserved, int64_t delta_total);
};

scan_services scan_default_services();
// Replaces the table (null: back to the real services). Not for use while scans run.
void scan_set_services(const scan_services* services);

}  // namespace ovd
