// Item rows: item_info records stored as rows of item_table (and their shadow copies in
// shadow_table) and read back by one of five keys; masked and state-only updates; deletes; the
// arrays of records that iterations collect; and the write-back of the item cache.
//
// The public routines (iidb_*) ask the item cache first when one is active and go to the db
// otherwise. Db work follows the lock, owner and count rules of iidb.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "itemdb/item.h"

namespace ovd {

struct item_key_iterator;
struct ovd_state;

// ---- Flags of the item routines (IIDB_LOCK_HELD = 8 is the db lock's) ----
constexpr int IIDB_KEEP_LIVE_ROW = 0x1;     // read: a shadowed item gives its item_table row
constexpr int IIDB_WITH_DEAD = 0x2;         // read: dead items are returned too
constexpr int IIDB_TAKE_ITEM_LOCK = 0x4;    // read: the returned record holds the item lock
constexpr int IIDB_SHADOW_FIRST = 0x10;     // read: shadow_table first, then item_table
constexpr int IIDB_KEEP_LIVE_STATE = 0x80;  // read: a substituted shadow row keeps the live state
constexpr int IIDB_NO_STATUS_NOTE = 0x800;  // write: clients are not told of this write

// ---- Key kinds of a lookup (the key fields come from the record passed in) ----
constexpr uint32_t IIDB_KEY_ITEM_ID = 1;
constexpr uint32_t IIDB_KEY_CHANGE_ID = 2;
constexpr uint32_t IIDB_KEY_PARENT_AND_NAME = 0x10000000;  // not dead-idmatch, not is-dup
constexpr uint32_t IIDB_KEY_FILE_ID = 0x20000000;          // file id and root id
constexpr uint32_t IIDB_KEY_HARDLINK_AND_NAME = 0x40000000;  // among conflict-loser generations

// States a lookup by parent and name leaves out.
constexpr uint64_t kParentNameExcludedStates = 0xA00000000000;
// A conflict-loser generation's parent id: its low 48 bits are 1 (any alias above).
constexpr uint64_t kGenerationParentMask = 0xFFFFFFFFFFFF;
constexpr uint64_t kGenerationParent = 1;

// ---- Reading rows ----

// Fills ii from the row the statement is on (the item columns in row order; a statement that leaves out the last, the birth time, gives 0). ii is
// overwritten without releasing what it held. The state loses its transient bits and becomes the
// stored state too. A null or short checksum or membership column is a damaged row. 0, or -1 with
// ii's fields freed.
int extract_item_info_from_sqlite_result(item_info* ii, sqlite3_stmt* stmt);

// The row of the key from item_table, or shadow_table with shadow set; it replaces ii (a lock ii
// holds stays with it when the row is the same item, else it is released). Where several rows
// match, a live one is preferred over dead ones. 0, ENOENT (no row), EINVAL (bad kind) or -1. The caller
// holds the db lock.
int get_item(ovd_state* ovd, item_info* ii, int shadow, uint32_t key_kind);
// get_item with the shadow rules of the flags (IIDB_SHADOW_FIRST, IIDB_KEEP_LIVE_ROW,
// IIDB_KEEP_LIVE_STATE, IIDB_WITH_DEAD). The caller holds the db lock.
int get_item_or_shadow(ovd_state* ovd, item_info* ii, uint32_t key_kind, int flags);
// The public read: 0 with ii replaced by the item, ENOENT when there is none, EINVAL for a bad kind or
// for IIDB_TAKE_ITEM_LOCK with IIDB_LOCK_HELD (the item lock may not be waited for under the db
// lock), or -1.
int iidb_get_item(ovd_state* ovd, uint32_t key_kind, item_info* ii, int flags);
// Lookups by a filename and parent id (given flags) or hardlink id (IIDB_TAKE_ITEM_LOCK); out is
// replaced on success only. The results of iidb_get_item.
int iidb_get_item_by_parent_and_name(ovd_state* ovd, const char* filename, uint64_t parent_id,
                                     item_info* out, int flags);
int iidb_get_item_by_hardlink_and_name(ovd_state* ovd, const char* filename,
                                       uint64_t hardlink_id, item_info* out);

// ---- Writes ----

// One whole row into item_table (shadow_table with shadow set). Clients are told of a new
// item_table row after the row is in (not for orphans or with IIDB_NO_STATUS_NOTE). Counted.
// 0 or -1.
int insert_item(ovd_state* ovd, item_info* ii, int shadow, int flags);
// Inserts a new item with a new local rank, taking its item lock when the record holds none (the
// record keeps it on success). An item without a filename is refused unless it is a remap entry
// or lacks permissions. 0 or -1.
int iidb_insert_item(ovd_state* ovd, item_info* ii);

int delete_item(ovd_state* ovd, uint64_t item_id, int shadow, int flags);  // counted; 0 or -1
int iidb_delete_item(ovd_state* ovd, uint64_t item_id, int flags);

// Writes the fields of the changed-field mask (bits without a column are ignored; a mask
// selecting no column writes nothing). Not counted. The caller holds the db lock. 0 or -1.
int update_item_unsafe(item_info* ii, ovd_state* ovd, uint64_t changed_fields, int shadow,
                       int flags);
// Masked update of item_table; a new change id brings a new local rank. Counted. 0 or -1.
int iidb_update_item(ovd_state* ovd, item_info* ii, uint64_t changed_fields, int flags);
// state = (state & ~clear) | set in the row only. Not counted. 0 or -1.
int update_item_state_unsafe(ovd_state* ovd, uint64_t item_id, uint64_t clear, uint64_t set);
int iidb_update_item_state(ovd_state* ovd, uint64_t item_id, uint64_t clear, uint64_t set,
                           int flags);

// Shadow rows: a second copy of an item in shadow_table under the same item id. Insert sets and
// delete clears shadowed in the record (the live row's bit is the caller's to write).
int iidb_insert_shadow_item(ovd_state* ovd, item_info* ii);
int iidb_delete_shadow_item(item_info* ii, int flags, ovd_state* ovd);
int iidb_update_shadow_item(ovd_state* ovd, item_info* ii, uint64_t changed_fields, int flags);

// Writes the item cache's pending work (deletes, inserts and updates with their blobs, remaps)
// to the db, with the cache suspended meanwhile. Failures of single items are logged. 0.
int iidb_flush_items(ovd_state* ovd, int flags);
// The same over the entries of a given iterator.
int iidb_flush_items_from(ovd_state* ovd, item_key_iterator* it, int flags);

// ---- Record arrays of iterations ----

struct item_record_array {
  ovd_state* ovd = nullptr;
  // Slots made so far; the first count of them are results, the one after may be a slot
  // handed out by next_ii_in_array and not counted yet.
  std::vector<item_info> items;
  uint32_t count = 0;
  int collect_pkg_roots = 0;
  std::vector<uint64_t> pkg_root_ids;  // distinct, in the order found
  uint32_t added = 0;
  uint32_t max_added = 0;  // 0: no maximum

  item_record_array() = default;
  explicit item_record_array(ovd_state* d) : ovd(d) {}
  ~item_record_array();
  item_record_array(const item_record_array&) = delete;
  item_record_array& operator=(const item_record_array&) = delete;
};

// The next free slot, zeroed (the caller counts it), or none when the array cannot grow.
item_info* next_ii_in_array(item_record_array* arr);
// Adds a full copy of ii (with its stored xattr blob for a meta item). 0, ENOMEM or
// 24 (the maximum is reached: stop the iteration). Called with the db lock held.
int append_to_array(item_record_array* arr, const item_info* ii);
int append_to_array_cb(void* arr, const char* ignored_path, item_info* ii);
int append_to_array_cb2(ovd_state* ignored_ovd, item_info* ii, void* arr);
// For a meta item: its blob and xattr checksum replaced by the stored ones. The blob, or none.
// Called with the db lock held.
uint8_t* fetch_xattr_blob_for_item(ovd_state* ovd, item_info* ii);

}  // namespace ovd
