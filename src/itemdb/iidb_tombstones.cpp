/*
 * Deletes dead item rows once the other peers have caught up with them, and strips a left-over
 * state bit from items. The first job asks the peer table for the lowest acknowledged local rank,
 * then takes the lock again to delete dead rows up to that rank and commits. The second collects
 * the matching rows and then updates them one by one, under a db lock held throughout.
 */
#include "itemdb/iidb_tombstones.h"

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_items.h"
#include "platform/omnivel/log.h"
#include "sync/peer.h"

namespace ovd {

namespace {

using ull = unsigned long long;

constexpr int kSidItemsByState = 12;

// A peer row without an acknowledged rank counts as having acknowledged nothing.
constexpr const char kMinAckedSql[] =
    "select min(coalesce(known_local_rank, 0)) from peer_table where alias != ?;";
constexpr const char kDeleteTombstonesSql[] =
    "delete from item_table where (local_rank <= ?) and ((state & ?) == ?);";

// The lowest local rank every other peer has acknowledged (0 for none). 0 or -1 (logged as
// routine).
int min_acked_local_rank(ovd_state* ovd, uint64_t* bound, const char* routine) {
  *bound = 0;
  iidb_lock_guard g(ovd, 0, routine);
  iidb_oneoff_stmt s(ovd, kMinAckedSql, routine);
  if (!s) return -1;
  iidb_binder b(s.get(), s.db(), routine);
  b.i32(ovd->this_peer->alias);
  if (!b.ok()) return -1;
  int rc = sqlite3_step(s.get());
  // An aggregate without grouping gives a row even when no peer matches. Its value is then null,
  // which reads as 0, so a device with no other peers deletes nothing.
  if (rc == SQLITE_ROW) {
    *bound = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  } else if (rc != SQLITE_DONE) {
    iidb_log_owned_error(s.db(), "sqlite3_step", kMinAckedSql, rc, routine);
    // sqlite3_finalize would report the failed step's error a second time; the reset takes it away
    // first.
    sqlite3_reset(s.get());
    s.finalize();
    return -1;
  }
  return s.finalize();
}

}  // namespace

int iidb_clean_up_old_tombstones(ovd_state* ovd) {
  if (ovd->this_peer == nullptr) {
    OVLOG_ERR("no peer record for this device: keeping every tombstone\n");
    return -1;
  }
  uint64_t bound = 0;
  if (min_acked_local_rank(ovd, &bound, __func__) != 0) return -1;
  if (bound == 0) {
    OVLOG_DEBUG("no min acked local ranks in peer_table\n");
    return 0;
  }
  OVLOG_DEBUG("deleting all dead items <= local rank %llu\n", ull{bound});

  iidb_lock_guard g(ovd, 0);
  int result = 0;
  {
    iidb_oneoff_stmt s(ovd, kDeleteTombstonesSql);
    if (!s) {
      result = -1;
    } else {
      iidb_binder b(s.get(), s.db());
      b.i64(bound);
      // Both bits are masked and the result must equal the dead bit alone: a plain dead row
      // matches, a dead row with pending-delete set does not.
      b.i64(kStateDead | kStatePendingDelete);
      b.i64(kStateDead);
      if (!b.ok() || s.step_done() != 0) result = -1;
      if (s.finalize() != 0) result = -1;
    }
  }
  if (result == 0 && iidb_count_write_unsafe(ovd) != 0) result = -1;
  // The commit is tried even after a failed delete, and either failure gives -1.
  if (flush_db(ovd) != 0) result = -1;
  return result;
}

int clear_was_fault_cb(void* ovd, item_info* ii) {
  ii->state &= ~kStateWasFault;
  iidb_update_item(static_cast<ovd_state*>(ovd), ii, kFieldState, IIDB_LOCK_HELD);
  return 0;
}

int iidb_clean_was_fault_items(ovd_state* ovd) {
  iidb_lock_guard g(ovd, 0);
  return iidb_clean_was_fault_items_unsafe(ovd);
}

int iidb_clean_was_fault_items_unsafe(ovd_state* ovd) {
  OVLOG_DEBUG("cleaning up any left-over was-fault items.\n");
  iidb_check_owner(ovd->db.get());
  // The rows are collected first, so that the writes do not run under the select.
  item_record_array found(ovd);
  {
    iidb_stmt_use s(ovd, kSidItemsByState);
    if (!s) return 0;
    iidb_binder b(s.get());
    b.i64(kStateWasFault);
    b.i64(kStateWasFault);
    if (!b.ok()) return 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      item_info* slot = next_ii_in_array(&found);
      // No memory for another slot: the rows collected so far are still cleaned.
      if (slot == nullptr) break;
      // The count is not raised for a row that cannot be read, so the next row takes the same
      // slot.
      if (extract_item_info_from_sqlite_result(slot, s.get()) != 0) continue;
      ++found.count;
    }
    // rc is still SQLITE_ROW when the loop ended for want of a slot, which is no step error.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) iidb_step_failed(s.get(), rc);
  }
  int last = 0;
  for (uint32_t i = 0; i < found.count; ++i) last = clear_was_fault_cb(ovd, &found.items[i]);
  return last;
}

}  // namespace ovd
