// The item db's read side for sets of items: rows selected by state, checksum, parent folder,
// root, collection, package, local-rank range and hard-link id, handed one by one to a callback,
// and a few point queries (the matching item for a received one, a package's size and aggregate
// state, one package member in a given state).
//
// Callbacks. Each row is read into a record that the iteration owns: it is zeroed, filled from the
// row (transient state bits clear), handed to the callback and released afterwards. A callback
// that keeps data copies the record (copy_item_info) or moves it (copies it bit for bit and zeroes
// the source). It returns 0 to go on and anything else to stop. Callbacks run with the db lock
// held: a callback that uses the db passes IIDB_LOCK_HELD, and may run any query, the running
// one's included (a statement that is being stepped gets a second copy).
//
// Results. Unless said otherwise: 0 when every row was visited, the callback's value when it
// stopped the iteration, -1 when a query failed or a row could not be read (logged). A failed
// query is never reported as "nothing found".
//
// The operations marked cache-first ask the item cache first when one is active: a served or
// known-absent answer ends the call with 0, a miss (logged) sends it to the db, any other answer
// is a logged failure.
#pragma once

#include <cstdint>

#include "itemdb/item.h"

namespace ovd {

struct ovd_state;

// The three shapes of iteration callback.
using iidb_item_cb = int (*)(void* ctx, item_info* ii);
using iidb_root_cb = int (*)(ovd_state* ovd, item_info* ii, void* ctx);
using iidb_descendant_cb = int (*)(void* ctx, const char* relpath, item_info* ii);

// ---- Flags of the iterations (IIDB_LOCK_HELD = 8 is the db lock's) ----
// Children: a shadowed item is handed over as its live row.
constexpr int IIDB_ITER_LIVE_ROWS = 0x1;
// Children: dead items are handed over too.
constexpr int IIDB_ITER_WITH_DEAD = 0x2;
// find_matching_item: the by-id record takes the item lock of the wanted id first.
constexpr int IIDB_ITER_TAKE_ITEM_LOCK = 0x4;
// Descendants: a folder is handed over after its contents.
constexpr int IIDB_ITER_FOLDERS_LAST = 0x20;
// Children and descendants: children in filename order.
constexpr int IIDB_ITER_BY_FILENAME = 0x40;
// Children: a substituted shadow row carries the live row's state.
constexpr int IIDB_ITER_KEEP_LIVE_STATE = 0x80;

// The result of iidb_iterate_children and iidb_iterate_descendants when the callback stopped it.
constexpr int kIidbIterStopped = 4;

// Rows having all the bits, in table order. *last is set to 0 and then to each callback result.
// 0 also when the callback stopped it; -1 on a failure.
int iidb_iterate_by_state(ovd_state* ovd, uint64_t bits, iidb_item_cb cb, void* ctx, int flags,
                          int* last);

// Rows with the checksum, in table order. mask 0: every such row; a mask without shadowed: rows
// having one of its bits; shadowed alone: the shadow rows; shadowed with other bits: the shadow
// rows having one of the mask's bits.
int iidb_iterate_by_state_and_checksum(ovd_state* ovd, uint64_t mask,
                                       const uint8_t checksum[21],
                                       iidb_item_cb cb, void* ctx, int flags);

// The root items, by local filename.
int iidb_iterate_roots(ovd_state* ovd, iidb_root_cb cb, void* ctx, int flags);
// The topmost roots of a collection, by local filename (cache-first): collection 0 means every
// root; otherwise the member roots whose parent is not a member too.
int iidb_iterate_collection_roots(ovd_state* ovd, uint64_t collection_id, iidb_root_cb cb,
                                  void* ctx, int flags);

// The children of a folder (cache-first), live ones only unless IIDB_ITER_WITH_DEAD, shadowed
// items as their shadow rows unless IIDB_ITER_LIVE_ROWS. 0, kIidbIterStopped or -1.
int iidb_iterate_children(ovd_state* ovd, uint64_t parent_id, iidb_item_cb cb, void* ctx,
                          int flags);
// The children of a folder (as iidb_iterate_children with flags) in a new array from the C
// allocator (at least one slot; the first is zeroed when there are none), with *count. The caller
// frees each record's fields and the array (free_item_list). Null with *count 0 when the array
// cannot be made; a failed iteration returns what was read before the failure.
item_info* get_children_of_parent_id(ovd_state* ovd, uint64_t parent_id, int flags,
                                     uint32_t* count);
// Frees the fields of count records and the array.
void free_item_list(item_info* list, uint32_t count);

// Every item below the root item, depth first, each with its path relative to the root in relpath
// (OVD_PATH_MAX bytes, or null for none): the files of a folder in enumeration order first, then
// its folders, last enumerated first; a folder before its contents unless IIDB_ITER_FOLDERS_LAST.
// The root itself is not handed over. Flags 1, 2, 0x40 and 0x80 are passed on to the children.
// With relpath, an item whose name cannot be a path component (empty, ".", "..", holding '/',
// longer than a file name may be) or whose path would not fit is left out with its contents
// (logged), and the walk goes on.
// 0; kIidbIterStopped when the callback stopped it; ENOMEM when memory ran out; -1 when a query
// failed; ELOOP (logged) when a folder turns out to be its own ancestor (parent ids that form a
// cycle); otherwise, after a complete walk, EINVAL when an item was left out for its name or
// ENAMETOOLONG for its length (the first such case).
int iidb_iterate_descendants(ovd_state* ovd, uint64_t root_id, char* relpath,
                             iidb_descendant_cb cb, void* ctx, int flags);

// The members of a package with low < local rank <= high, by local rank and then item id
// (cache-first).
int iidb_iterate_pkg_contents(ovd_state* ovd, uint64_t pkg_root_id, uint64_t low_rank,
                              uint64_t high_rank, iidb_item_cb cb, void* ctx, int flags);

// The items changed with low < local rank <= high (high 0: no upper bound), by local rank
// (cache-first). Package members and remap entries are left out; dead items are included.
int iidb_find_changes_in_local_range(ovd_state* ovd, uint64_t low_rank, uint64_t high_rank,
                                     iidb_item_cb cb, void* ctx, int flags);

// Every row of the hard-link group, any state, to get_sibling_hardlinks_that_need_create.
int iidb_iterate_hardlinks_to_create(ovd_state* ovd, uint64_t hardlink_id, void* ctx, int flags);

// The items whose data is to be fetched, to item_needing_ftr_cb (cache-first): needs-ftr (with
// in-cloud when only_in_cloud; with force-fetch when auto-download is off), then, unless the
// callback stopped the first pass, failed-ftr (with in-cloud when only_in_cloud). 0 or -1; with a
// cache: ENOENT when it knows there are none, EINVAL when it fails.
int iidb_iterate_needed_ftrs(ovd_state* ovd, int only_in_cloud, void* ctx);

// The id of a package member having one of the mask's bits, 0 when none (cache-first for the
// mask in-ftr|needs-ftr|failed-ftr). 0, -1, or EINVAL when the cache fails.
int iidb_get_item_in_pkg_with_state(ovd_state* ovd, uint64_t pkg_root_id, uint64_t mask,
                                    int flags, uint64_t* item_id);

// By-state walks with a fixed callback, each under the db lock it takes itself: ftr-dltoken items
// to item_needing_ftr_dltoken_cb, fault items to restart_fault_cb, is-dup items to
// validate_item_cb. The callback's last result (0 when no row was found), or -1 on a failure.
int iidb_iterate_dltoken_ftrs(ovd_state* ovd, void* ctx);
int iidb_iterate_all_faults(ovd_state* ovd, void* ctx);
int iidb_iterate_duplicates(ovd_state* ovd, void* ctx);

// Items waiting for a coordinated write, delete or rename (staged, pending-delete,
// pending-rename) and package roots not live yet, to reschedule_coordinated_io. Takes the db
// lock itself.
int iidb_iterate_items_needing_coordinated_io(ovd_state* ovd);

// The local items a received item speaks of (cache-first): by_id gets the item with the id,
// by_path the item at (parent id, filename) when that is another item; rows with dead-idmatch or
// is-dup never match by path, and a live path match is taken over a dead one. Both records are
// zeroed first (by_id keeps the item lock it takes with IIDB_ITER_TAKE_ITEM_LOCK); a record left
// with item id 0 was not filled. 0; -1 (both records released) on a failure or when two live
// items match by path; EINVAL for IIDB_ITER_TAKE_ITEM_LOCK with IIDB_LOCK_HELD (the item lock may
// not be waited for under the db lock).
int iidb_find_matching_item(ovd_state* ovd, uint64_t item_id, uint64_t parent_id,
                            const char* filename, item_info* by_id, item_info* by_path, int flags);

// Sum of the sizes of the package's members having none of the excluded bits (and, with a
// required mask, one of its bits), in *size. Every bit any of them has is added to *state, but for
// in-cloud, which *state keeps only when every selected member that is not a folder has it.
// 0, or -1 with *size and *state 0.
int iidb_get_pkg_size(ovd_state* ovd, uint64_t pkg_root_id, uint64_t excluded_mask,
                      uint64_t required_mask, uint64_t* size, uint64_t* state, int flags);

}  // namespace ovd
