/*
 * Rewrites references from one item id to another in the item, shadow and blob tables, and looks
 * up rows that share a file or hard link. The remap takes the lock once and runs a series of
 * updates through two helpers that bind the new id before the old one. Which updates run depends
 * on the state bits passed in. The series opens no transaction of its own, so a caller that wants
 * all or nothing has to provide one. Both sibling lookups zero the result, lock, bind and take the
 * first row.
 */
#include "itemdb/iidb_remap.h"

#include <cstring>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// These ids are positions in kFixedSql of iidb_schema.cpp and have to change together with that
// table.
constexpr int kSidRemapRootIds = 30;
constexpr int kSidRemapShadowRootIds = 31;
constexpr int kSidRemapHardlinkIds = 32;
constexpr int kSidRemapPkgRootIds = 33;
constexpr int kSidSiblingByFileId = 48;
constexpr int kSidSiblingByHardlinkId = 49;

// Live for a file-id sibling: none of orphan, not-live-yet, dead, lacks-perms, staged.
constexpr uint64_t kFileIdSiblingExcluded =
    kStateOrphan | kStateNotLiveYet | kStateDead | kStateLacksPerms | kStateStaged;
// Pins the mask that is bound at run time: a changed flag constant stops the build instead of
// quietly changing which rows match.
static_assert(kFileIdSiblingExcluded == 0x000000020000400D);
// Live for a hard-link sibling: neither dead nor needs-creation.
constexpr uint64_t kHardlinkSiblingExcluded = kStateDead | kStateNeedsCreation;

// Shadow rows follow the same references as their live rows.
constexpr const char kRemapShadowHardlinkSql[] =
    "update shadow_table set hardlink_id = ? where hardlink_id = ? and ((state & ?) == 0);";
constexpr const char kRemapShadowPkgRootSql[] =
    "update shadow_table set pkg_root_id = ? where pkg_root_id = ? and ((state & ?) == 0);";
// A blob row already under the new id is kept.
constexpr const char kRemapBlobSql[] =
    "update or ignore xattr_blobs set item_id = ? where item_id = ?;";

// The routine the remap's helpers log for.
constexpr const char* kRemap = "iidb_remap_item_id";

// Runs a fixed update statement bound with (new, old[, remap-entry]). 0 or -1.
int run_fixed(ovd_state* ovd, int sid, uint64_t new_id, uint64_t old_id, bool exclude_remaps) {
  iidb_stmt_use s(ovd, sid, kRemap);
  if (!s) return -1;
  iidb_binder b(s.get(), nullptr, kRemap);
  b.i64(new_id);
  b.i64(old_id);
  // The flag has to agree with the SQL. Left unbound, the third parameter would be NULL, the state
  // test would never hold and the update would change no row, yet still succeed.
  if (exclude_remaps) b.i64(kStateRemapEntry);
  if (!b.ok()) return -1;
  return iidb_step_done(s.get(), kRemap);
}

int run_oneoff(ovd_state* ovd, const char* sql, uint64_t new_id, uint64_t old_id,
               bool exclude_remaps) {
  iidb_oneoff_stmt s(ovd, sql, kRemap);
  if (!s) return -1;
  iidb_binder b(s.get(), s.db(), s.routine());
  b.i64(new_id);
  b.i64(old_id);
  if (exclude_remaps) b.i64(kStateRemapEntry);
  if (!b.ok()) return -1;
  int rc = s.step_done();
  // Finalizes even after a failed step; a failure of either one makes the result nonzero.
  return s.finalize() == 0 ? rc : -1;
}

// The first row of a sibling statement into out. 0, ENOENT or -1.
int first_row(sqlite3_stmt* s, item_info* out, const char* routine = __builtin_FUNCTION()) {
  // ENOENT leaves here too, before anything is read from a statement that has no row.
  int rc = iidb_step_row(s, routine);
  if (rc != 0) return rc;
  return extract_item_info_from_sqlite_result(out, s);
}

}  // namespace

int iidb_remap_item_id(ovd_state* ovd, uint64_t old_id, uint64_t new_id, uint64_t state,
                       int flags) {
  // With an active item cache nothing below runs: no lock is taken here and flags are not passed
  // on.
  if (iiproxy_active(ovd)) return iiproxy_remap_item_id(ovd, old_id, new_id, state);
  iidb_lock_guard g(ovd, flags);
  const ull o = old_id;
  const ull n = new_id;

  // Runs whatever the state bits say, since a row can name the old id as its hardlink id without
  // the item being a folder.
  if (run_fixed(ovd, kSidRemapHardlinkIds, new_id, old_id, true) != 0 ||
      run_oneoff(ovd, kRemapShadowHardlinkSql, new_id, old_id, true) != 0)
    return -1;
  OVLOG_DEBUG("remapped original-item_id from 0x%016llx to 0x%016llx\n", o, n);

  // The root-id statements have no state test, hence false: remap entries under the old root move
  // as well.
  if (state & kStateRootDir) {
    if (run_fixed(ovd, kSidRemapRootIds, new_id, old_id, false) != 0) return -1;
    OVLOG_DEBUG("remapped all root-id from 0x%016llx to 0x%016llx\n", o, n);
    if (run_fixed(ovd, kSidRemapShadowRootIds, new_id, old_id, false) != 0) return -1;
    OVLOG_DEBUG("remapped all root-id in shadow table from 0x%016llx to 0x%016llx\n", o, n);
  }
  if (state & kStatePkgRoot) {
    if (run_fixed(ovd, kSidRemapPkgRootIds, new_id, old_id, true) != 0 ||
        run_oneoff(ovd, kRemapShadowPkgRootSql, new_id, old_id, true) != 0)
      return -1;
    OVLOG_DEBUG("remapped pkg root id from 0x%016llx to 0x%016llx\n", o, n);
  }
  // If new_id already has a blob, the ignored update leaves the old row under old_id, and the call
  // still returns 0.
  if (run_oneoff(ovd, kRemapBlobSql, new_id, old_id, false) != 0) return -1;
  return 0;
}

int iidb_get_sibling_by_file_id(ovd_state* ovd, uint64_t item_id, uint64_t root_id,
                                uint64_t file_id, item_info* out) {
  // Comes before the first early return, so that the caller can free the fields after a failure
  // too.
  std::memset(out, 0, sizeof *out);
  iidb_lock_guard g(ovd, 0);
  iidb_stmt_use s(ovd, kSidSiblingByFileId);
  if (!s) return -1;
  iidb_binder b(s.get());
  // The order follows the question marks of statement 48, which differs from the order of the
  // arguments.
  b.i64(file_id);
  b.i64(root_id);
  b.i64(item_id);
  b.i64(kFileIdSiblingExcluded);
  if (!b.ok()) return -1;
  return first_row(s.get(), out);
}

int iidb_get_sibling_by_hardlink_id(ovd_state* ovd, uint64_t item_id, uint64_t hardlink_id,
                                    item_info* out) {
  std::memset(out, 0, sizeof *out);
  iidb_lock_guard g(ovd, 0);
  iidb_stmt_use s(ovd, kSidSiblingByHardlinkId);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(hardlink_id);
  b.i64(item_id);
  b.i64(kHardlinkSiblingExcluded);
  if (!b.ok()) return -1;
  int rc = first_row(s.get(), out);
  if (rc == 0)
    OVLOG_DEBUG("item 0x%016llx is sibling of 0x%016llx (same hardlink-id 0x%016llx)\n",
                ull{out->item_id}, ull{item_id}, ull{hardlink_id});
  return rc;
}

// Binary search over entries sorted by ascending local rank. With ranks 10, 20, 30 and key 25, the
// middle entry 20 moves low to 2, then 30 moves high to 2, and the result is null with *index 2. A
// count of 0 gives null and *index 0.
iiproxy_rank_entry* find_local_rank_entry(uint32_t count, uint64_t key,
                                          iiproxy_rank_entry* entries, uint32_t* index) {
  uint32_t low = 0;
  uint32_t high = count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (entries[mid].local_rank == key) {
      *index = mid;
      return &entries[mid];
    }
    if (key < entries[mid].local_rank)
      high = mid;
    else
      low = mid + 1;
  }
  *index = low;
  return nullptr;
}

}  // namespace ovd
