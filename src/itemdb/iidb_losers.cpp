/*
 * Runs prepared queries over conflict loser rows: their ids for one original, the one with a given
 * checksum, whether one exists, and their count and total size. The routines share one shape: take
 * the lock guard, then the statement, bind in the statement's parameter order, step, read the
 * columns. The statement object is declared after the guard, so it is destroyed first. Outputs are
 * cleared up front, so a failure leaves zero, false or the ids read so far.
 */
#include "itemdb/iidb_losers.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_items.h"
#include "platform/omnivel/log.h"
#include "tracking/checksum.h"

namespace ovd {

namespace {

constexpr int kSidLoserIds = 38;
constexpr int kSidLoserIdsRequired = 39;
constexpr int kSidLoserByChecksum = 40;
constexpr int kSidHasLosers = 45;
constexpr int kSidLoserCountAndSize = 46;

// The binder calls carry no index, so their order places the values: the mask, then the value it
// must yield, after each caller's own leading parameters.
void bind_generation_parent(iidb_binder& b) {
  b.i64(kGenerationParentMask);
  b.i64(kGenerationParent);
}

}  // namespace

int iidb_get_loser_ids_for_original(ovd_state* ovd, uint64_t original_id, uint64_t required,
                                    uint64_t excluded, std::vector<uint64_t>* ids, int flags) {
  ids->clear();
  iidb_lock_guard g(ovd, flags);
  // A mask of 0 can never satisfy "at least one of its bits", so having no requirement selects
  // another statement, without that parameter.
  iidb_stmt_use s(ovd, required == 0 ? kSidLoserIds : kSidLoserIdsRequired);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(original_id);
  b.i64(excluded);
  bind_generation_parent(b);
  if (required != 0) b.i64(required);
  if (!b.ok()) return -1;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    try {
      // Growing by 16 inside the try leaves push_back below a free slot, so it neither allocates
      // nor throws.
      if (ids->size() == ids->capacity()) ids->reserve(ids->capacity() + 16);
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("*alloc failed (%s)\n", std::strerror(ENOMEM));
      return ENOMEM;
    }
    ids->push_back(static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)));
  }
  if (rc != SQLITE_DONE) {
    iidb_step_failed(s.get(), rc);
    return -1;
  }
  return 0;
}

int iidb_get_loser_id_for_original_and_checksum(ovd_state* ovd, uint64_t original_id,
                                                const uint8_t checksum[21], uint64_t* loser_id,
                                                int flags) {
  *loser_id = 0;
  iidb_lock_guard g(ovd, flags);
  iidb_stmt_use s(ovd, kSidLoserByChecksum);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(original_id);
  b.blob(checksum, static_cast<int>(kChecksumBytes));
  bind_generation_parent(b);
  if (!b.ok()) return -1;
  int rc = iidb_step_row(s.get());
  if (rc != 0) return rc;
  *loser_id = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  return 0;
}

int iidb_original_item_has_losers(ovd_state* ovd, uint64_t original_id, uint64_t excluded,
                                  bool* has_losers) {
  *has_losers = false;
  iidb_lock_guard g(ovd, 0);
  iidb_stmt_use s(ovd, kSidHasLosers);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(original_id);
  b.i64(excluded);
  bind_generation_parent(b);
  if (!b.ok()) return -1;
  int rc = iidb_step_row(s.get());
  *has_losers = rc == 0;
  // ENOENT is an answer here, not a failure: has_losers stays false and the result is 0.
  return rc == -1 ? -1 : 0;
}

int iidb_get_loser_count_and_size(ovd_state* ovd, uint64_t excluded, uint64_t* count,
                                  uint64_t* total_size) {
  *count = 0;
  *total_size = 0;
  iidb_lock_guard g(ovd, 0);
  iidb_stmt_use s(ovd, kSidLoserCountAndSize);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(excluded);
  bind_generation_parent(b);
  if (!b.ok()) return -1;
  int rc = iidb_step_row(s.get());
  if (rc != 0) return rc;
  *count = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  // The sum of no rows is null, read as 0.
  *total_size = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
  return 0;
}

}  // namespace ovd
