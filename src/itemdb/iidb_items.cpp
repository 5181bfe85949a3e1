/*
 * Moves item rows between the item and shadow tables and item_info records, with the item cache
 * placed in front of the db. The public calls for the item table first ask whether the cache is
 * active and hand the work to it; otherwise they take the db lock and go through get_item,
 * insert_item, delete_item or update_item_unsafe, which pick the table by their shadow argument. A
 * flush runs the other way: it suspends the cache and drains its pending deletions, rows and id
 * remaps through those same inner routines. An item lock is waited for before the db lock, not
 * under it.
 */
#include "itemdb/iidb_items.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_remap.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/iiproxy.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "sync/id_counters.h"
#include "tracking/checksum.h"
#include "tracking/item_lock.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Indexed by the shadow flag, as are the lookup statements below: [0] works on the item table, [1]
// on the shadow table.
constexpr int kSidInsert[2] = {3, 4};
constexpr int kSidDelete[2] = {51, 52};
constexpr int kSidUpdateState = 5;

// Statements of a lookup by key kind: item_table, shadow_table.
struct key_statements {
  uint32_t kind;
  int sid[2];
};
// A kind added here needs a case in bind_key too. Without one the kind passes the EINVAL checks,
// and get_item then returns -1 with nothing logged.
constexpr key_statements kKeyStatements[] = {
    {IIDB_KEY_ITEM_ID, {7, 14}},
    {IIDB_KEY_CHANGE_ID, {8, 15}},
    {IIDB_KEY_PARENT_AND_NAME, {10, 17}},
    {IIDB_KEY_FILE_ID, {9, 16}},
    {IIDB_KEY_HARDLINK_AND_NAME, {11, 18}},
};

// Changed-field bits that name a column (the item id is the key; the blob and the stored state
// live elsewhere).
constexpr uint64_t kColumnFields =
    kAllFieldsMask & ~(kFieldItemId | kFieldBlob | kFieldStoredState);

// The memberships column: each id as 8 little-endian bytes, positive ids then removed ones.
class membership_bytes {
 public:
  // False when the record's ids are not filled in yet (logged as routine).
  bool encode(const item_info* ii, const char* routine = __builtin_FUNCTION()) {
    const uint32_t total = item_membership_total(ii);
    // With no memberships the buffer stays empty, so data() is null and the column is bound as SQL
    // null rather than as an empty blob.
    if (total == 0) return true;
    const uint64_t* ids = item_membership_ids(ii);
    if (ids == nullptr) {
      OVLOG_DIAG_AS(routine, omnivel::kLogErr,
                    "item 0x%016llx has %u collection memberships but no ids\n", ull{ii->item_id},
                    total);
      return false;
    }
    // Two positive ids and one removed id make a total of 3 and so 24 bytes. The split between the
    // two groups is not in these bytes; it travels in the counts column.
    bytes_.resize(size_t{total} * 8);
    for (uint32_t i = 0; i < total; ++i)
      for (int b = 0; b < 8; ++b) bytes_[size_t{i} * 8 + b] = static_cast<uint8_t>(ids[i] >> (8 * b));
    return true;
  }
  // The binder does not copy blobs, so the membership_bytes object has to stay alive until the
  // statement has been stepped.
  const void* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  int size() const { return static_cast<int>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// Starts at the highest byte and shifts the rest in: 02 01 00 00 00 00 00 00 gives 0x0102, or 258.
// This is the inverse of membership_bytes::encode and does not depend on the machine's byte order.
uint64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = (v << 8) | p[b];
  return v;
}

// An owned copy of a text column, none for null (and for empty with empty_is_none). 0 or -1
// (logged as routine).
int copy_text_column(sqlite3_stmt* s, int col, bool empty_is_none, char** out,
                     const char* routine = __builtin_FUNCTION()) {
  *out = nullptr;
  // The text belongs to SQLite and lasts only until the statement is stepped or reset, hence the
  // copy that the caller owns.
  const unsigned char* t = sqlite3_column_text(s, col);
  if (t == nullptr) return 0;
  if (empty_is_none && t[0] == '\0') return 0;
  *out = ::strdup(reinterpret_cast<const char*>(t));
  if (*out == nullptr) {
    OVLOG_DIAG_AS(routine, omnivel::kLogErr, "malloc failed (%s)\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

// Hands the test harness a kill point: its file and line when the harness names every point,
// else the point's text.
void report_kill_point(const char* file, int line, const std::string& text) {
  std::string hook;
  if (omnivel::trelk_switch.load())
    hook = "all " + std::string(file) + ":" + std::to_string(line);
  else
    hook = text;
  omnivel::send_test_hook(hook.data(), hook.size());
}

// Gives back the lock a record holds without touching the rest of it.
void release_lock_only(item_lock_record* lock) {
  if (lock == nullptr) return;
  // release_item_lock works on a record, so the lock is put into an empty one and the record it
  // came from is not involved.
  item_info holder{};
  holder.lock = lock;
  release_item_lock(&holder);
}

// dst becomes src (src is left zeroed). A lock src holds comes along; otherwise a lock dst held
// stays when it is the lock of the new item id, and is given back when it is not, so that no lock
// is left without a holder.
void replace_record(item_info* dst, item_info* src) {
  // The lock is taken out first because freeing a record's fields also gives its lock back, and
  // whether it may be kept is known only once the new item id is in place.
  item_lock_record* held = dst->lock;
  dst->lock = nullptr;
  free_item_info_fields(dst);
  *dst = *src;
  // The plain assignment moved the string and array pointers to dst. Zeroing src leaves them one
  // owner, so freeing src later does not free dst's memory.
  std::memset(src, 0, sizeof *src);
  if (dst->lock != nullptr) {
    release_lock_only(held);
  } else if (held != nullptr) {
    // A caller holding the lock of item 7 keeps it when row 7 comes back; when row 9 comes back,
    // the lock of 7 is released.
    if (held->item_id == dst->item_id)
      dst->lock = held;
    else
      release_lock_only(held);
  }
}

// Empties a record but for its item id and the lock it holds.
void clear_keeping_lock(item_info* ii) {
  // Used when a lookup ends at a dead item the caller did not ask for. The name and parent go as
  // well, so a caller that wants to search by name again must fill them in anew.
  item_lock_record* held = ii->lock;
  uint64_t id = ii->item_id;
  ii->lock = nullptr;
  free_item_info_fields(ii);
  std::memset(ii, 0, sizeof *ii);
  ii->item_id = id;
  ii->lock = held;
}

const key_statements* statements_for(uint32_t kind) {
  for (const key_statements& k : kKeyStatements)
    if (k.kind == kind) return &k;
  return nullptr;
}

// Binds the key fields in the parameter order of the kind's statements. Filenames are bound
// without a copy, so ii must keep its filename until the stepping is over. False means an unknown
// kind or a bind that failed, the latter already logged by the binder.
bool bind_key(iidb_binder& b, const item_info* ii, uint32_t kind) {
  switch (kind) {
    case IIDB_KEY_ITEM_ID:
      b.i64(ii->item_id);
      break;
    case IIDB_KEY_CHANGE_ID:
      b.i64(ii->change_id);
      break;
    case IIDB_KEY_PARENT_AND_NAME:
      b.i64(ii->parent_id);
      b.text(ii->filename);
      b.i64(kParentNameExcludedStates);
      break;
    case IIDB_KEY_FILE_ID:
      b.i64(ii->file_id);
      b.i64(ii->root_id);
      break;
    case IIDB_KEY_HARDLINK_AND_NAME:
      b.text(ii->filename);
      b.i64(ii->hardlink_id);
      b.i64(kGenerationParentMask);
      b.i64(kGenerationParent);
      break;
    default:
      return false;
  }
  return b.ok();
}

}  // namespace

// ---- Shared step helpers ----

void iidb_step_failed(sqlite3_stmt* stmt, int rc, const char* routine) {
  iidb_log_error(sqlite3_db_handle(stmt), "sqlite3_step", sqlite3_sql(stmt), rc, routine);
  sqlite3_reset(stmt);
}

// On 0 the statement is left standing on its row, so the columns can be read until the next step
// or reset.
int iidb_step_row(sqlite3_stmt* stmt, const char* routine) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return 0;
  if (rc == SQLITE_DONE) return ENOENT;
  iidb_step_failed(stmt, rc, routine);
  return -1;
}

int iidb_step_done(sqlite3_stmt* stmt, const char* routine) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return 0;
  iidb_step_failed(stmt, rc, routine);
  return -1;
}

// Keeps the sql pointer without copying the text, so the string must outlive the object: later
// failures are logged with it. When preparing fails the object tests false, and the caller must
// check that before stepping.
iidb_oneoff_stmt::iidb_oneoff_stmt(ovd_state* ovd, const char* sql, const char* routine)
    : db_(ovd->db.get()), sql_(sql), routine_(routine) {
  iidb_check_owner(db_);
  int rc = sqlite3_prepare_v2(db_->conn, sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    iidb_log_owned_error(db_, "sqlite3_prepare", sql, rc, routine_);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

// Resetting after a failure clears the statement's error, so the finalize that follows returns 0
// instead of logging the same failure a second time.
int iidb_oneoff_stmt::step_done() {
  iidb_check_owner(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return 0;
  iidb_log_owned_error(db_, "sqlite3_step", sql_, rc, routine_);
  sqlite3_reset(stmt_);  // reported once, here
  return -1;
}

// A second call finds a null statement and returns 0, which lets the destructor run after an
// explicit finalize. The destructor drops the result, so a caller that needs it must call this
// itself.
int iidb_oneoff_stmt::finalize() {
  if (stmt_ == nullptr) return 0;
  int rc = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (rc == SQLITE_OK) return 0;
  iidb_log_owned_error(db_, "sqlite3_finalize", sql_, rc, routine_);
  return -1;
}

// ---- Reading rows ----

int extract_item_info_from_sqlite_result(item_info* ii, sqlite3_stmt* s) {
  // Old contents are overwritten, not freed, so ii must own nothing on entry. Starting from zero
  // also lets each failure path below free whatever has been filled in so far.
  std::memset(ii, 0, sizeof *ii);
  auto u64 = [s](int col) { return static_cast<uint64_t>(sqlite3_column_int64(s, col)); };
  // Columns are read by position, so a select whose rows come here must list them in exactly this
  // order. Columns 0 to 20 are expected; 21 is optional.
  ii->item_id = u64(0);
  ii->change_id = u64(1);
  ii->local_rank = u64(2);
  ii->parent_id = u64(3);
  ii->file_id = u64(4);
  ii->owner_id = static_cast<uint16_t>(sqlite3_column_int(s, 5));
  ii->last_editor_id = u64(6);
  ii->size = u64(7);
  // An empty filename stays an empty string, while an empty local filename is read as none.
  if (copy_text_column(s, 8, false, &ii->filename) != 0 ||
      copy_text_column(s, 9, true, &ii->local_filename) != 0) {
    free_item_info_fields(ii);
    return -1;
  }
  // A row without a full checksum is refused, not padded; bytes beyond kChecksumBytes are ignored.
  // The blob is asked for before its length, so that the length is that of the blob form.
  const void* sum = sqlite3_column_blob(s, 10);
  if (sum == nullptr || sqlite3_column_bytes(s, 10) < static_cast<int>(kChecksumBytes)) {
    OVLOG_ERR("item 0x%016llx: checksum column holds %d bytes\n", ull{ii->item_id},
              sqlite3_column_bytes(s, 10));
    free_item_info_fields(ii);
    return -1;
  }
  std::memcpy(ii->checksum, sum, kChecksumBytes);
  // Writes apply the same mask, so bits outside it live in memory only. stored_state remembers
  // what the db holds, which lets an update tell the old state from the new one.
  ii->state = u64(11) & kLoadStateMask;
  ii->stored_state = ii->state;
  ii->type_id = sqlite3_column_int(s, 12);
  ii->mtime = sqlite3_column_int64(s, 13);
  ii->mode = static_cast<uint32_t>(sqlite3_column_int64(s, 14));
  ii->pkg_root_id = u64(15);
  ii->hardlink_id = u64(16);
  // Read at 64 bits so that a value outside the unsigned 32-bit range is noticed and refused
  // instead of being cut down to a plausible count.
  const int64_t counts_column = sqlite3_column_int64(s, 17);
  if (counts_column < 0 || counts_column > int64_t{UINT32_MAX}) {
    OVLOG_ERR("item 0x%016llx: membership count column holds %lld\n", ull{ii->item_id},
              static_cast<long long>(counts_column));
    free_item_info_fields(ii);
    return -1;
  }
  const uint32_t counts = static_cast<uint32_t>(counts_column);
  // The high 16 bits count positive memberships and the low 16 bits removed ones: 0x00020001 is 2
  // + 1 = 3 ids, for which the next column must hold at least 24 bytes.
  const uint32_t total = (counts >> 16) + (counts & 0xFFFF);
  if (total > 0) {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(s, 18));
    const size_t held = static_cast<size_t>(sqlite3_column_bytes(s, 18));
    if (bytes == nullptr || held < size_t{total} * 8) {
      OVLOG_ERR("item 0x%016llx: memberships column holds %zu bytes for %u ids\n",
                ull{ii->item_id}, held, total);
      free_item_info_fields(ii);
      return -1;
    }
    // A single id is kept in the record itself and needs no allocation; two or more go to an array
    // that the record owns.
    if (total == 1) {
      ii->membership = read_le64(bytes);
    } else {
      auto* ids = static_cast<uint64_t*>(std::malloc(size_t{total} * sizeof(uint64_t)));
      if (ids == nullptr) {
        OVLOG_ERR("malloc failed (%s)\n", std::strerror(errno));
        free_item_info_fields(ii);
        return -1;
      }
      for (uint32_t i = 0; i < total; ++i) ids[i] = read_le64(bytes + size_t{i} * 8);
      ii->membership_array = ids;
    }
    // Set only once the ids are in place, so a failure above frees a record that claims no
    // memberships. The order check below needs both counts.
    ii->pos_membership_count = static_cast<uint16_t>(counts >> 16);
    ii->rem_membership_count = static_cast<uint16_t>(counts & 0xFFFF);
    if (!item_memberships_in_order(ii)) {
      OVLOG_ERR("item 0x%016llx: memberships column holds ids out of order\n", ull{ii->item_id});
      free_item_info_fields(ii);
      return -1;
    }
  }
  ii->root_id = u64(19);
  ii->xattr_size = u64(20);
  // Statements of other modules may read a row without the birth time.
  if (sqlite3_column_count(s) > 21) ii->btime_ns = sqlite3_column_int64(s, 21);
  return 0;
}

// The caller holds the db lock. On success ii is replaced by the row; on any failure it is left as
// it was, so the same key can be tried again on the other table, as get_item_or_shadow does.
int get_item(ovd_state* ovd, item_info* ii, int shadow, uint32_t key_kind) {
  const key_statements* k = statements_for(key_kind);
  if (k == nullptr) {
    OVLOG_ERR("bad key kind 0x%x\n", key_kind);
    return EINVAL;
  }
  iidb_check_owner(ovd->db.get());
  const int sid = k->sid[shadow ? 1 : 0];
  iidb_stmt_use s(ovd, sid);
  if (!s) return -1;
  iidb_binder b(s.get());
  if (!bind_key(b, ii, key_kind)) return -1;

  // Only one row is wanted; where several match (a tombstone beside the live item under the same
  // name, say), the first live one wins over dead ones.
  item_info best{};
  bool have = false;
  int rc;
  // For rows dead, live, the dead one is kept first, then replaced by the live one, and the loop
  // stops. For dead, dead, the first stays and the loop runs to the end of the rows.
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    item_info row{};
    if (extract_item_info_from_sqlite_result(&row, s.get()) != 0) {
      free_item_info_fields(&best);
      return -1;
    }
    if (!have) {
      best = row;
      have = true;
    } else if (!(row.state & kStateDead)) {
      free_item_info_fields(&best);
      best = row;
    } else {
      free_item_info_fields(&row);
      continue;
    }
    if (!(best.state & kStateDead)) break;
  }
  // rc is still SQLITE_ROW when the loop stopped at a live row, so that counts as success too.
  // After a failed step even a dead row already found is dropped, since a live one might have
  // followed.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    iidb_step_failed(s.get(), rc);
    free_item_info_fields(&best);
    return -1;
  }
  if (!have) return ENOENT;
  // Overwriting ii has to wait until here: its filename may be the text bound to the statement,
  // and this call frees it.
  replace_record(ii, &best);
  return 0;
}

// Looks in the item table, or in the shadow table first when asked, and by default exchanges a
// shadowed live row for its shadow copy. The caller holds the db lock. A lock that ii holds for
// the item survives the exchange.
int get_item_or_shadow(ovd_state* ovd, item_info* ii, uint32_t key_kind, int flags) {
  int rc = ENOENT;
  bool from_shadow = false;
  if (flags & IIDB_SHADOW_FIRST) {
    rc = get_item(ovd, ii, 1, key_kind);
    // A bad key kind would fail in the same way on the item table. Any other failure of the shadow
    // lookup falls through to the live row.
    if (rc == EINVAL) return rc;
    from_shadow = rc == 0;
  }
  if (!from_shadow) rc = get_item(ovd, ii, 0, key_kind);
  if (rc != 0) return rc;

  if (!(flags & IIDB_KEEP_LIVE_ROW) && !from_shadow && (ii->state & kStateShadowed)) {
    item_info shadow{};
    shadow.item_id = ii->item_id;
    // If no shadow row can be read, the live row already in ii stands as the answer.
    if (get_item(ovd, &shadow, 1, IIDB_KEY_ITEM_ID) == 0) {
      const uint64_t live_state = ii->state;
      // The shadow was read into a fresh record and has no lock. The lock is moved over before ii
      // is freed, because freeing ii would release it.
      shadow.lock = ii->lock;
      ii->lock = nullptr;
      free_item_info_fields(ii);
      *ii = shadow;
      // stored_state follows along, so that the record does not pair the live state with the
      // shadow's as its stored one.
      if (flags & IIDB_KEEP_LIVE_STATE) {
        ii->state = live_state;
        ii->stored_state = live_state;
      }
    }
  }
  // Tested after the exchange, so it judges the record the caller would get. A dead live row with
  // a live shadow is returned; with IIDB_KEEP_LIVE_STATE the dead state is carried over and the
  // answer is ENOENT.
  if (!(flags & IIDB_WITH_DEAD) && (ii->state & kStateDead)) {
    clear_keeping_lock(ii);
    return ENOENT;
  }
  return 0;
}

// Tries the cache first and the db after it. Returns 0, ENOENT when there is no such item or it is
// dead and not wanted, EINVAL for a bad kind or flag combination, and -1 for other failures. ii
// must be a properly initialised record, since its old fields are freed when it is replaced.
int iidb_get_item(ovd_state* ovd, uint32_t key_kind, item_info* ii, int flags) {
  if (statements_for(key_kind) == nullptr) {
    OVLOG_ERR("bad key kind 0x%x\n", key_kind);
    return EINVAL;
  }
  if ((flags & IIDB_TAKE_ITEM_LOCK) && (flags & IIDB_LOCK_HELD)) {
    // Waiting for the item lock under the db lock would invert the lock order.
    OVLOG_ERR("can't take the item lock of 0x%016llx while holding the db lock\n",
              ull{ii->item_id});
    return EINVAL;
  }

  // With any other kind an active cache is flushed first, and control then goes on to the plain db
  // paths further down.
  const bool cache_key = key_kind == IIDB_KEY_ITEM_ID || key_kind == IIDB_KEY_PARENT_AND_NAME;
  if (iiproxy_active(ovd) && !cache_key) {
    // The cache keeps no index for this key (a conflict generation by original and name): the
    // db answers, once the cache's pending work is in it.
    if (iidb_flush_items(ovd, flags & IIDB_LOCK_HELD) != 0) return -1;
  } else if (iiproxy_active(ovd)) {
    const bool by_id = key_kind == IIDB_KEY_ITEM_ID;
    item_info found{};
    int a = by_id ? iiproxy_lookup_item_by_id(ovd, &found, ii->item_id)
                  : iiproxy_lookup_item_by_filename(ovd, &found, ii->parent_id, ii->filename);
    if (a == kIiproxyServed) {
      replace_record(ii, &found);
      // The db's rule for dead items holds for what the cache serves too.
      if (!(flags & IIDB_WITH_DEAD) && (ii->state & kStateDead)) {
        clear_keeping_lock(ii);
        return 2;
      }
      return 0;
    }
    // The cache knows that there is no such item, so the db is not asked.
    if (a == kIiproxyAbsent) return ENOENT;
    if (a == kIiproxyNeedsFetch) {
      if (by_id)
        OVLOG_ERR("iiproxy cache miss for item-id 0x%016llx!\n", ull{ii->item_id});
      else
        OVLOG_ERR("iiproxy cache miss for parent-id 0x%016llx and filename \"%s\"!\n",
                  ull{ii->parent_id}, ii->filename ? ii->filename : "");
      // The guard also covers the put, so no writer waiting for the db lock can change the row
      // between reading it and offering it to the cache.
      iidb_lock_guard g(ovd, flags);
      int rc = get_item_or_shadow(ovd, ii, key_kind, flags);
      if (rc == 0) iiproxy_put_or_get_item(ovd, ii);
      return rc;
    }
    free_item_info_fields(&found);
    if (by_id)
      OVLOG_ERR("iiproxy lookup failed for item-id 0x%016llx!\n", ull{ii->item_id});
    else
      OVLOG_ERR("iiproxy lookup failed for parent-id 0x%016llx and filename \"%s\"!\n",
                ull{ii->parent_id}, ii->filename ? ii->filename : "");
    return -1;
  }

  if (!(flags & IIDB_TAKE_ITEM_LOCK)) {
    iidb_lock_guard g(ovd, flags);
    return get_item_or_shadow(ovd, ii, key_kind, flags);
  }

  // With the item lock: find the id first (unless it is the key), then wait for its lock with
  // the db lock free, then read the row by id under the db lock.
  uint64_t id = ii->item_id;
  if (key_kind != IIDB_KEY_ITEM_ID) {
    item_info probe{};
    // The search runs on a copy, so ii still holds the caller's key if nothing is found.
    if (copy_item_info(&probe, ii) != 0) return -1;
    int rc;
    {
      // This block ends the db lock before the item lock is waited for. The item may be renamed or
      // deleted in the gap, which is why the row is read again by id and this first answer
      // supplies only the id.
      iidb_lock_guard g(ovd, flags);
      rc = get_item_or_shadow(ovd, &probe, key_kind, flags);
    }
    id = probe.item_id;
    free_item_info_fields(&probe);
    if (rc != 0) return rc;
  }
  if (ii->lock != nullptr && ii->lock->item_id == id) {
    // The caller holds it already.
    ii->item_id = id;
    // The read is by id even if the caller gave a name, so the row returned is the one the held
    // lock belongs to.
    iidb_lock_guard g(ovd, flags);
    return get_item_or_shadow(ovd, ii, IIDB_KEY_ITEM_ID, flags);
  }
  // A separate record carries the new lock, so ii and any lock it holds stay untouched until the
  // read has succeeded.
  item_info locked{};
  locked.item_id = id;
  int lrc = take_item_lock(ovd, &locked);
  if (lrc != 0) {
    OVLOG_ERR("can't take the item lock of 0x%016llx (%d)\n", ull{id}, lrc);
    return -1;
  }
  int rc;
  {
    iidb_lock_guard g(ovd, flags);
    // The lock stays in the record during the read: the row found has the same item id, and
    // replace_record keeps a held lock in that case.
    rc = get_item_or_shadow(ovd, &locked, IIDB_KEY_ITEM_ID, flags);
  }
  if (rc != 0) {
    free_item_info_fields(&locked);  // gives the item lock back
    return rc;
  }
  // Passes the new lock on to ii, where the caller must release it, and gives back a lock ii still
  // held for another item.
  replace_record(ii, &locked);
  return 0;
}

namespace {

// Builds a key record, looks it up and moves the result into out. The name is duplicated because
// the key record owns and frees its strings. out is changed only on success and must be
// initialised, as its old fields are freed.
int get_by_name(ovd_state* ovd, const char* filename, uint64_t parent_id, uint64_t hardlink_id,
                uint32_t kind, item_info* out, int flags,
                const char* routine = __builtin_FUNCTION()) {
  item_info key{};
  if (filename != nullptr) {
    key.filename = ::strdup(filename);
    if (key.filename == nullptr) {
      OVLOG_DIAG_AS(routine, omnivel::kLogErr, "strdup failed (%s)\n", std::strerror(errno));
      return -1;
    }
  }
  key.parent_id = parent_id;
  key.hardlink_id = hardlink_id;
  int rc = iidb_get_item(ovd, kind, &key, flags);
  if (rc == 0)
    replace_record(out, &key);
  else
    free_item_info_fields(&key);
  return rc;
}

}  // namespace

int iidb_get_item_by_parent_and_name(ovd_state* ovd, const char* filename, uint64_t parent_id,
                                     item_info* out, int flags) {
  return get_by_name(ovd, filename, parent_id, 0, IIDB_KEY_PARENT_AND_NAME, out, flags);
}

// On success out holds the item's lock, which the caller has to give back. Must not be called with
// the db lock held, as the item lock may have to be waited for.
int iidb_get_item_by_hardlink_and_name(ovd_state* ovd, const char* filename,
                                       uint64_t hardlink_id, item_info* out) {
  return get_by_name(ovd, filename, 0, hardlink_id, IIDB_KEY_HARDLINK_AND_NAME, out,
                     IIDB_TAKE_ITEM_LOCK);
}

// ---- Writes ----

int insert_item(ovd_state* ovd, item_info* ii, int shadow, int flags) {
  if (debug_on()) {
    char desc[1024];
    describe_item_info(desc, sizeof desc, ii);
    OVLOG_DEBUG("insert into %s-table: %s\n", shadow ? "shadow" : "item", desc);
  }
  iidb_lock_guard g(ovd, flags);
  int result = 0;
  {
    // The block returns the statement before clients are told below, for the same reason as in
    // update_item_unsafe: a listener may do db work of its own.
    iidb_stmt_use s(ovd, kSidInsert[shadow ? 1 : 0]);
    if (!s) return -1;
    membership_bytes members;
    if (!members.encode(ii)) return -1;
    // Packed the way extract_item_info_from_sqlite_result unpacks it: 2 positive and 1 removed
    // give 0x00020001.
    const uint32_t counts = (uint32_t{ii->pos_membership_count} << 16) | ii->rem_membership_count;
    iidb_binder b(s.get());
    // The 22 binds follow the column order used for reading: parameter n here is column n - 1 in
    // extract_item_info_from_sqlite_result. A new column has to be added at the same place in
    // both.
    b.i64(ii->item_id);
    b.i64(ii->change_id);
    b.i64(ii->local_rank);
    b.i64(ii->parent_id);
    b.i64(ii->file_id);
    b.i32(ii->owner_id);
    b.i64(ii->last_editor_id);
    b.i64(ii->size);
    b.text(ii->filename);
    b.text(ii->local_filename);
    b.blob(ii->checksum, static_cast<int>(kChecksumBytes));
    b.i64(ii->state & kLoadStateMask);
    b.i32(ii->type_id);
    b.i64(static_cast<uint64_t>(ii->mtime));
    b.i32(static_cast<int>(ii->mode));
    b.i64(ii->pkg_root_id);
    b.i64(ii->hardlink_id);
    b.i32(static_cast<int>(counts));
    b.blob(members.data(), members.size());
    b.i64(ii->root_id);
    b.i64(ii->xattr_size);
    b.i64(static_cast<uint64_t>(ii->btime_ns));
    // Leaving before the step, here or above, does not count as a write; only a step that was
    // tried does.
    if (!b.ok()) return -1;

    report_kill_point(__FILE__, __LINE__, "kill db insert\n");
    result = iidb_step_done(s.get());
  }
  if (result == 0) {
    // Clients hear of the item once its row is in: as new, hence the stored state of an item
    // that was never live.
    if (!shadow && !(ii->state & kStateOrphan) && !(flags & IIDB_NO_STATUS_NOTE)) {
      ii->stored_state = kStateNotLiveYet;
      note_item_status_change(ovd, ii, flags | IIDB_LOCK_HELD);
    }
    // Moves on only after the notice, which had to see the item as not yet live. From here the
    // record matches the row.
    ii->stored_state = ii->state;
  }
  // A failed insert counts too: the commit threshold follows the attempts.
  int counted = iidb_count_write_unsafe(ovd);
  return result != 0 ? result : counted;
}

int iidb_insert_item(ovd_state* ovd, item_info* ii) {
  if (iiproxy_active(ovd)) return iiproxy_insert_item(ovd, ii);
  // Remap entries and items lacking permissions may be stored without a name; for others a missing
  // or empty name is refused before a lock or a rank is used up.
  if ((ii->filename == nullptr || ii->filename[0] == '\0') &&
      !(ii->state & (kStateRemapEntry | kStateLacksPerms))) {
    OVLOG_ERR("no filename for item 0x%016llx\n", ull{ii->item_id});
    return -1;
  }
  bool took = false;
  // If the lock cannot be had, the insert still goes ahead. A lock taken here stays with ii after
  // success and is released below only on failure, while one the caller brought is left alone
  // either way.
  if (ii->lock == nullptr) took = take_item_lock(ovd, ii) == 0;
  ii->local_rank = next_local_rank(ovd);
  int rc = insert_item(ovd, ii, 0, 0);
  if (rc != 0 && took) release_item_lock(ii);
  return rc;
}

// Deleting an id that has no row still steps to done and returns 0. As with inserts, the attempt
// is counted whether or not it worked, and the delete's own failure takes precedence over that of
// the count.
int delete_item(ovd_state* ovd, uint64_t item_id, int shadow, int flags) {
  iidb_lock_guard g(ovd, flags);
  int result;
  {
    iidb_stmt_use s(ovd, kSidDelete[shadow ? 1 : 0]);
    if (!s) return -1;
    iidb_binder b(s.get());
    b.i64(item_id);
    if (!b.ok()) return -1;
    result = iidb_step_done(s.get());
  }
  if (result == 0)
    OVLOG_DEBUG("deleted item 0x%016llx from %s table\n", ull{item_id}, shadow ? "shadow" : "item");
  int counted = iidb_count_write_unsafe(ovd);
  return result != 0 ? result : counted;
}

int iidb_delete_item(ovd_state* ovd, uint64_t item_id, int flags) {
  if (iiproxy_active(ovd)) return iiproxy_delete_item(ovd, item_id);
  return delete_item(ovd, item_id, 0, flags);
}

int update_item_unsafe(item_info* ii, ovd_state* ovd, uint64_t changed_fields, int shadow,
                       int flags) {
  if (changed_fields == 0) return 0;
  // Bits without a column (the key, the blob, the stored state) make no statement.
  const uint64_t columns = changed_fields & kColumnFields;
  // A change of the blob alone ends here with 0, without a statement or a notice; during a flush
  // write_back_blob takes care of it.
  if (columns == 0) return 0;
  iidb_check_owner(ovd->db.get());

  // A record without its item lock is still written, but with a warning that lists the fields and,
  // for a state change, the state before it.
  const bool unlocked = ii->lock == nullptr;
  if (unlocked || debug_on()) {
    char fields[1024];
    char desc[1024];
    char orig[1024] = "";
    describe_item_fields(fields, sizeof fields, changed_fields);
    describe_item_info(desc, sizeof desc, ii);
    if (changed_fields & kFieldState) {
      char names[1000];
      describe_item_state(names, sizeof names, ii->stored_state);
      std::snprintf(orig, sizeof orig, "orig-s:%s", names);
    }
    if (unlocked)
      OVLOG_WARN("unlocked! fields (%s) of item %s %s\n", fields, desc, orig);
    else
      OVLOG_DEBUG("fields (%s) of item %s%s\n", fields, desc, orig);
  }

  int sid = 0;
  sqlite3_stmt* stmt = nullptr;
  // The statement is made for this exact set of columns and table, so the binds below must come in
  // the order in which it names them.
  if (iidb_get_update_stmt(ovd, columns, shadow, &sid, &stmt) != 0) return -1;
  membership_bytes members;
  if ((columns & kFieldMemberships) && !members.encode(ii)) return -1;
  iidb_binder b(stmt);
  // Absent fields take no parameter number: for filename and state, the filename is 1, the state 2
  // and the item id 3. Moving one of these lines without changing the statement's column order
  // would write values into the wrong columns.
  if (columns & kFieldChangeId) b.i64(ii->change_id);
  if (columns & kFieldLocalRank) b.i64(ii->local_rank);
  if (columns & kFieldParentId) b.i64(ii->parent_id);
  if (columns & kFieldRootId) b.i64(ii->root_id);
  // One bit stands for two columns here, as it does for memberships below, which bind the packed
  // counts and then the ids.
  if (columns & kFieldFileId) {
    b.i64(ii->file_id);
    b.i64(static_cast<uint64_t>(ii->btime_ns));
  }
  if (columns & kFieldOwnerId) b.i32(ii->owner_id);
  if (columns & kFieldLastEditorId) b.i64(ii->last_editor_id);
  if (columns & kFieldSize) b.i64(ii->size);
  if (columns & kFieldEaSize) b.i64(ii->xattr_size);
  if (columns & kFieldFilename) b.text(ii->filename);
  if (columns & kFieldLocalFilename) b.text(ii->local_filename);
  if (columns & kFieldChecksum) b.blob(ii->checksum, static_cast<int>(kChecksumBytes));
  if (columns & kFieldState) b.i64(ii->state & kLoadStateMask);
  if (columns & kFieldTypeId) b.i32(ii->type_id);
  if (columns & kFieldModTime) b.i64(static_cast<uint64_t>(ii->mtime));
  if (columns & kFieldMode) b.i32(static_cast<int>(ii->mode));
  if (columns & kFieldPkgRootId) b.i64(ii->pkg_root_id);
  if (columns & kFieldHardlinkId) b.i64(ii->hardlink_id);
  if (columns & kFieldMemberships) {
    b.i32(static_cast<int>((uint32_t{ii->pos_membership_count} << 16) |
                           ii->rem_membership_count));
    b.blob(members.data(), members.size());
  }
  // The key comes last, after however many columns were bound.
  b.i64(ii->item_id);
  int result = b.ok() ? iidb_step_done(stmt) : -1;
  // Handed back before anyone is told: a listener may update the same fields of another item,
  // which uses this very statement.
  iidb_release_stmt(stmt, sid);
  if (result == 0) {
    // Clients are told when the place, name or state changed, or when the item is marked updated.
    // Shadow rows and orphans are passed over.
    const bool visible = (changed_fields & (kFieldParentId | kFieldFilename | kFieldState)) ||
                         (ii->state & kStateUpdated);
    if (visible && !shadow && !(ii->state & kStateOrphan) && !(flags & IIDB_NO_STATUS_NOTE))
      note_item_status_change(ovd, ii, flags | IIDB_LOCK_HELD);
    // Done after the notice, so that during it the record still carries the old state beside the
    // new one.
    if (changed_fields & kFieldState) ii->stored_state = ii->state & kLoadStateMask;
  }
  return result;
}

int iidb_update_item(ovd_state* ovd, item_info* ii, uint64_t changed_fields, int flags) {
  if (iiproxy_active(ovd)) return iiproxy_update_item(ovd, ii, changed_fields);
  report_kill_point(__FILE__, __LINE__,
                    std::string("iidb about-to-update filename:") +
                        (ii->filename ? ii->filename : "") + "\n");
  if (changed_fields & kFieldChangeId) {
    // While the cache is written back its records already carry the ranks it gave them. Only the
    // write-back holds the db lock while the cache is suspended: a change from any other thread
    // gets a new rank, or peers that saw the old one would never be sent it.
    const bool write_back = (flags & IIDB_LOCK_HELD) && iiproxy_suspended(ovd);
    // In a write-back a record with rank 40 keeps 40, and one with rank 0 gets a new rank. Outside
    // a write-back a new rank is drawn whatever the record holds.
    if (!write_back || ii->local_rank == 0) ii->local_rank = next_local_rank(ovd);
    // The rank column is written along with the change id even if the caller did not name it.
    changed_fields |= kFieldLocalRank;
  }
  iidb_lock_guard g(ovd, flags);
  int result = update_item_unsafe(ii, ovd, changed_fields, 0, flags);
  int counted = iidb_count_write_unsafe(ovd);
  return result != 0 ? result : counted;
}

// Changes the stored state without reading the row. Records already in memory keep their old
// state, clients are not told and the write is not counted. The caller holds the db lock.
int update_item_state_unsafe(ovd_state* ovd, uint64_t item_id, uint64_t clear, uint64_t set) {
  if (debug_on()) {
    char removing[1024];
    char adding[1024];
    describe_item_state(removing, sizeof removing, clear);
    describe_item_state(adding, sizeof adding, set);
    OVLOG_DEBUG("removing %s and adding %s to item 0x%016llx's state\n", removing, adding,
                ull{item_id});
  }
  if (clear == 0 && set == 0) return 0;
  iidb_stmt_use s(ovd, kSidUpdateState);
  if (!s) return -1;
  iidb_binder b(s.get());
  // The statement takes the bits to keep, so clear is inverted: clearing 0x2 binds
  // 0xFFFFFFFFFFFFFFFD.
  b.i64(~clear);
  b.i64(set);
  b.i64(item_id);
  if (!b.ok()) return -1;
  return iidb_step_done(s.get());
}

int iidb_update_item_state(ovd_state* ovd, uint64_t item_id, uint64_t clear, uint64_t set,
                           int flags) {
  if (iiproxy_active(ovd)) return iiproxy_update_item_state(ovd, item_id, clear, set);
  iidb_lock_guard g(ovd, flags);
  return update_item_state_unsafe(ovd, item_id, clear, set);
}

// Marks the caller's record and the shadow row, not the live row. Until the caller stores the flag
// there too, lookups do not go on from the live row to the shadow.
int iidb_insert_shadow_item(ovd_state* ovd, item_info* ii) {
  ii->state |= kStateShadowed;
  return insert_item(ovd, ii, 1, 0);
}

// The flag is cleared in the caller's record only; the live row keeps it until the caller writes
// the state.
int iidb_delete_shadow_item(item_info* ii, int flags, ovd_state* ovd) {
  ii->state &= ~kStateShadowed;
  return delete_item(ovd, ii->item_id, 1, flags);
}

// Goes to the db even while the cache is active, and neither draws a new local rank nor counts the
// write.
int iidb_update_shadow_item(ovd_state* ovd, item_info* ii, uint64_t changed_fields, int flags) {
  iidb_lock_guard g(ovd, flags);
  return update_item_unsafe(ii, ovd, changed_fields, 1, flags);
}

// ---- Writing the item cache back ----

namespace {

// Stores or removes the blob of a record the cache changed. 0 or the failure.
int write_back_blob(ovd_state* ovd, item_info* ii) {
  // A blob is stored only when its size, bytes, checksum and the meta flag are all there; if one
  // is lacking, the stored blob is removed.
  if (ii->xattr_size == 0 || ii->xattr_blob == nullptr || ii->xattr_checksum == nullptr ||
      !(ii->state & kStateMeta)) {
    ii->state &= ~kStateMeta;
    return iidb_remove_xattr_blob(ovd, &ii->item_id, IIDB_LOCK_HELD);
  }
  return iidb_store_xattr_blob(ovd, &ii->item_id, ii->xattr_blob, ii->xattr_size,
                               ii->xattr_checksum, IIDB_LOCK_HELD);
}

}  // namespace

int iidb_flush_items(ovd_state* ovd, int flags) {
  item_key_iterator it = iiproxy_flush_iterator(ovd);
  return iidb_flush_items_from(ovd, &it, flags);
}

// Drains the iterator under one hold of the db lock. A row that fails is logged and passed over so
// that the others still reach the db, and the result is 0 all the same.
int iidb_flush_items_from(ovd_state* ovd, item_key_iterator* it, int flags) {
  unsigned inserted = 0;
  unsigned updated = 0;
  {
    iidb_lock_guard g(ovd, flags);
    const bool was_suspended = ovd->item_cache_suspended;
    // While suspended, item calls made during the flush reach the db instead of going back into
    // the cache. The earlier value is put back at the end, so a flush inside an already suspended
    // pass does not wake the cache too soon.
    ovd->item_cache_suspended = true;

    uint64_t id = 0;
    // Deletions come first: if an id is both deleted and inserted anew, the other order would
    // remove the new row.
    while (next_deleted_item(it, &id) == 0) {
      if (delete_item(ovd, id, 0, IIDB_LOCK_HELD) != 0)
        OVLOG_ERR("failed deleting item 0x%016llx\n", ull{id});
    }
    item_info* rec = nullptr;
    int is_new = 0;
    uint64_t mask = 0;
    // A new record is inserted whole, whatever its mask says. A known one with an empty mask is
    // skipped.
    while (next_updated_item(it, &rec, &is_new, &mask) == 0) {
      if (is_new) {
        if (insert_item(ovd, rec, 0, IIDB_LOCK_HELD) != 0) {
          OVLOG_ERR("failed inserting item 0x%016llx\n", ull{rec->item_id});
          continue;
        }
        ++inserted;
        if (rec->xattr_blob != nullptr && rec->xattr_checksum != nullptr &&
            iidb_store_xattr_blob(ovd, &rec->item_id, rec->xattr_blob, rec->xattr_size,
                                  rec->xattr_checksum, IIDB_LOCK_HELD) != 0)
          OVLOG_ERR("failed updating xattr for item 0x%016llx\n", ull{rec->item_id});
      } else if (mask != 0) {
        // Calls the inner routine, not iidb_update_item, so the ranks the cache gave out are
        // written as they are. The caller's flags go along and can suppress the notices for
        // updates.
        if (update_item_unsafe(rec, ovd, mask, 0, flags | IIDB_LOCK_HELD) != 0) {
          OVLOG_ERR("failed updating item 0x%016llx\n", ull{rec->item_id});
          continue;
        }
        ++updated;
        // The blob has no column in the row, so the update above did not write it.
        if ((mask & kFieldBlob) && write_back_blob(ovd, rec) != 0)
          OVLOG_ERR("failed updating xattr for item 0x%016llx\n", ull{rec->item_id});
      }
    }
    uint64_t old_id = 0;
    uint64_t new_id = 0;
    uint64_t state = 0;
    while (next_item_id_remap(it, &old_id, &new_id, &state) == 0) {
      if (iidb_remap_item_id(ovd, old_id, new_id, state, IIDB_LOCK_HELD) != 0)
        OVLOG_ERR("failed remapping original id from 0x%016llx to 0x%016llx\n", ull{old_id},
                  ull{new_id});
    }
    // Put back while the db lock is still held, so a thread that gets the lock next does not find
    // the cache suspended by this flush.
    ovd->item_cache_suspended = was_suspended;
  }
  OVLOG_DEBUG("inserted %u and updated %u items from proxy to iidb\n", inserted, updated);
  return 0;
}

// ---- Record arrays ----

item_record_array::~item_record_array() {
  // Goes over all slots and not just the first count of them, since the last one may have been
  // handed out and partly filled without being counted.
  for (item_info& ii : items) free_item_info_fields(&ii);
}

// Hands out a zeroed slot without counting it; the caller raises count once the slot is filled.
// With 3 slots and a count of 2, slot 2 is given out again. A later call may move the array, so
// slot pointers must not be kept across calls.
item_info* next_ii_in_array(item_record_array* arr) {
  if (arr->items.size() > arr->count) {
    // The slot handed out last time was not counted: reuse it.
    item_info* slot = &arr->items[arr->count];
    free_item_info_fields(slot);
    std::memset(slot, 0, sizeof *slot);
    return slot;
  }
  // Starting from nothing, the capacity goes 4, 8, 16 and so on.
  if (arr->items.size() == arr->items.capacity()) {
    // Room for 4 more at first; then the array doubles, so that a batch of thousands of rows
    // is not moved a thousand times.
    const size_t room = std::max(arr->items.capacity() + 4, arr->items.capacity() * 2);
    try {
      arr->items.reserve(room);
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("realloc of %lu bytes failed (%s)\n",
                static_cast<unsigned long>(room * sizeof(item_info)), std::strerror(ENOMEM));
      return nullptr;
    }
  }
  // Room was made above, so this does not allocate and cannot throw outside the try block.
  arr->items.push_back(item_info{});
  return &arr->items.back();
}

// Appends a deep copy, so the caller keeps its own record. The caller holds the db lock, which the
// blob read relies on. Returns 0, ENOMEM, or 24 once the limit in max_added is reached, which is a
// request to stop and not a failure.
int append_to_array(item_record_array* arr, const item_info* ii) {
  item_info* slot = next_ii_in_array(arr);
  if (slot == nullptr) return ENOMEM;
  if (copy_item_info(slot, ii) != 0) return ENOMEM;
  // The result is not checked: an item whose blob cannot be loaded is still kept.
  fetch_xattr_blob_for_item(arr->ovd, slot);
  ++arr->count;
  if (arr->max_added != 0) ++arr->added;

  // Root item 50 notes 50, and a member whose pkg_root_id is 50 notes 50 too, but it is listed
  // once. iidb_fetch_items later loads each listed package whole.
  if (arr->collect_pkg_roots && (slot->state & (kStatePkgRoot | kStateInPkg))) {
    const uint64_t root = (slot->state & kStatePkgRoot) ? slot->item_id : slot->pkg_root_id;
    std::vector<uint64_t>& roots = arr->pkg_root_ids;
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) {
      try {
        // Reserving inside the try block means the push_back below has its room and does not
        // throw.
        if (roots.size() == roots.capacity()) roots.reserve(roots.capacity() + 4);
      } catch (const std::bad_alloc&) {
        OVLOG_ERR("*alloc failed (%s)\n", std::strerror(ENOMEM));
        return ENOMEM;
      }
      roots.push_back(root);
    }
  }
  // The row that reaches the limit is kept: with max_added 2, the first call returns 0 and the
  // second returns 24 with both rows stored.
  if (arr->max_added != 0 && arr->added >= arr->max_added) return 24;
  return 0;
}

// Has the callback shape that iidb_iterate_descendants takes; the name argument is not needed, as
// the record carries its own.
int append_to_array_cb(void* arr, const char*, item_info* ii) {
  return append_to_array(static_cast<item_record_array*>(arr), ii);
}

// The same for iterate calls that pass the state first and the context last, such as
// iidb_iterate_collection_roots.
int append_to_array_cb2(ovd_state*, item_info* ii, void* arr) {
  return append_to_array(static_cast<item_record_array*>(arr), ii);
}

// Replaces the record's blob, checksum and size with what the db holds. The returned pointer stays
// owned by the record and must not be freed by the caller. Without the meta flag the record is
// left as it is and the result is null.
uint8_t* fetch_xattr_blob_for_item(ovd_state* ovd, item_info* ii) {
  if (!(ii->state & kStateMeta)) return nullptr;
  std::free(ii->xattr_blob);
  ii->xattr_blob = nullptr;
  std::free(ii->xattr_checksum);
  ii->xattr_checksum = static_cast<uint8_t*>(std::calloc(1, kChecksumBytes));
  if (ii->xattr_checksum == nullptr) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(errno));
    // The old blob is already freed, so the size must not go on claiming bytes that are gone.
    ii->xattr_size = 0;
    return nullptr;
  }
  ii->xattr_blob =
      iidb_copy_xattr_blob(ovd, &ii->item_id, ii->xattr_checksum, &ii->xattr_size, IIDB_LOCK_HELD);
  if (ii->xattr_blob == nullptr) {
    // No stored blob: no checksum either, rather than 21 bytes of nothing.
    std::free(ii->xattr_checksum);
    ii->xattr_checksum = nullptr;
  }
  return ii->xattr_blob;
}

}  // namespace ovd
