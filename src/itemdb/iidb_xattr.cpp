/*
 * Stores, copies and removes the metadata blob and checksum of an item through numbered prepared
 * statements. With an active item cache, store, remove and copy go to the cache before the db lock
 * is taken, and the checksum query answers from the record it was given. Sizes and checksums read
 * from a row are checked before they reach the caller. Saving a whole record goes through the
 * plain store routine, so it follows the same choice between cache and db.
 */
#include "itemdb/iidb_xattr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "port/metadata_blob.h"
#include "tracking/checksum.h"

namespace ovd {

namespace {

using ull = unsigned long long;

constexpr int kSidStoreBlob = 87;
constexpr int kSidRemoveBlob = 88;
constexpr int kSidCopyBlob = 89;
constexpr int kSidCopyBlobChecksum = 90;

// The size and checksum columns (0 and 1) of a blob row, checked. 0, or -1 for a damaged row
// (logged as routine).
int read_size_and_checksum(sqlite3_stmt* s, uint64_t item_id, uint64_t* size,
                           uint8_t checksum[kChecksumBytes],
                           const char* routine = __builtin_FUNCTION()) {
  // The size is checked while still signed: a stored -1 fails here, whereas read as unsigned it
  // would be huge. The outputs are written only after both columns pass.
  sqlite3_int64 stored = sqlite3_column_int64(s, 0);
  if (stored < 0 || stored > kMetadataBlobMax) {
    OVLOG_DIAG_AS(routine, omnivel::kLogErr, "xattr blob of 0x%016llx has a bad size %lld\n",
                  ull{item_id}, static_cast<long long>(stored));
    return -1;
  }
  const void* sum = sqlite3_column_blob(s, 1);
  // A longer value passes, and its first kChecksumBytes bytes are used.
  if (sum == nullptr || sqlite3_column_bytes(s, 1) < static_cast<int>(kChecksumBytes)) {
    OVLOG_DIAG_AS(routine, omnivel::kLogErr, "xattr blob of 0x%016llx has no proper checksum\n",
                  ull{item_id});
    return -1;
  }
  std::memcpy(checksum, sum, kChecksumBytes);
  *size = static_cast<uint64_t>(stored);
  return 0;
}

}  // namespace

int iidb_store_xattr_blob(ovd_state* ovd, const uint64_t* item_id, const void* blob,
                          uint64_t size, const uint8_t checksum[21], int flags) {
  if (iiproxy_active(ovd)) return iiproxy_store_xattr_blob(ovd, item_id, blob, checksum, size);
  // Checked before the lock is taken. A null blob goes through only with size 0.
  if (size > static_cast<uint64_t>(kMetadataBlobMax) || (blob == nullptr && size != 0)) {
    OVLOG_ERR("refusing xattr blob of %llu bytes for 0x%016llx\n", ull{size}, ull{*item_id});
    return EINVAL;
  }
  iidb_lock_guard g(ovd, flags);
  iidb_stmt_use s(ovd, kSidStoreBlob);
  if (!s) return -1;
  // SQLite binds a null pointer as SQL null, so an empty blob needs the address of some byte,
  // which is not read at length 0.
  static const uint8_t kEmpty = 0;
  iidb_binder b(s.get());
  b.i64(*item_id);
  b.i64(size);
  b.blob(checksum, static_cast<int>(kChecksumBytes));
  // A blob of no bytes is stored as an empty value, not as null.
  b.blob(size == 0 ? &kEmpty : blob, static_cast<int>(size));
  if (!b.ok()) return -1;
  return iidb_step_done(s.get());
}

int iidb_remove_xattr_blob(ovd_state* ovd, const uint64_t* item_id, int flags) {
  if (iiproxy_active(ovd)) return iiproxy_remove_xattr_blob(ovd, item_id);
  iidb_lock_guard g(ovd, flags);
  iidb_stmt_use s(ovd, kSidRemoveBlob);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(*item_id);
  if (!b.ok()) return -1;
  return iidb_step_done(s.get());
}

uint8_t* iidb_copy_xattr_blob(ovd_state* ovd, const uint64_t* item_id, uint8_t checksum[21],
                              uint64_t* size, int flags) {
  if (iiproxy_active(ovd)) return iiproxy_copy_xattr_blob(ovd, item_id, size, checksum);
  *size = 0;
  iidb_lock_guard g(ovd, flags);
  iidb_stmt_use s(ovd, kSidCopyBlob);
  if (!s) return nullptr;
  iidb_binder b(s.get());
  b.i64(*item_id);
  if (!b.ok()) return nullptr;
  int rc = iidb_step_row(s.get());
  if (rc == ENOENT) OVLOG_DEBUG("did not find xattr blob for item 0x%016llx\n", ull{*item_id});
  if (rc != 0) return nullptr;
  uint64_t stored = 0;
  uint8_t sum[kChecksumBytes];
  if (read_size_and_checksum(s.get(), *item_id, &stored, sum) != 0) return nullptr;
  // This pointer belongs to the statement and ends with it, so the bytes are copied before
  // returning.
  const void* bytes = sqlite3_column_blob(s.get(), 2);
  const uint64_t held = static_cast<uint64_t>(sqlite3_column_bytes(s.get(), 2));
  // Fewer bytes than the size column claims would make the copy below read past the value. With a
  // size of 10, a value of 8 bytes is refused and one of 12 gives its first 10.
  if (held < stored || (bytes == nullptr && stored != 0)) {
    OVLOG_ERR("xattr blob of 0x%016llx holds %llu bytes of %llu\n", ull{*item_id}, ull{held},
              ull{stored});
    return nullptr;
  }
  // malloc(0) may return null, which would look like a lack of memory, so an empty blob gets one
  // byte.
  auto* copy = static_cast<uint8_t*>(std::malloc(stored == 0 ? 1 : stored));
  if (copy == nullptr) {
    OVLOG_ERR("could not allocate %lld bytes for xattr blob on 0x%016llx\n",
              static_cast<long long>(stored), ull{*item_id});
    return nullptr;
  }
  if (stored != 0) std::memcpy(copy, bytes, stored);
  std::memcpy(checksum, sum, kChecksumBytes);
  *size = stored;
  return copy;
}

int iidb_copy_xattr_checksum(ovd_state* ovd, const item_info* ii, uint64_t* size,
                             uint8_t checksum[21]) {
  *size = 0;
  if (iiproxy_active(ovd)) {
    // The answer comes from the record passed in, not from the cache's copy, so a stale record
    // gives a stale checksum.
    if (ii->xattr_checksum == nullptr) return ENOENT;
    *size = ii->xattr_size;
    std::memcpy(checksum, ii->xattr_checksum, kChecksumBytes);
    return 0;
  }
  iidb_lock_guard g(ovd, 0);
  iidb_stmt_use s(ovd, kSidCopyBlobChecksum);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(ii->item_id);
  if (!b.ok()) return -1;
  int rc = iidb_step_row(s.get());
  if (rc == ENOENT) OVLOG_DEBUG("did not find xattr blob for item 0x%016llx\n", ull{ii->item_id});
  // ENOENT passes through, so that callers can tell a missing blob from a failure.
  if (rc != 0) return rc;
  uint8_t sum[kChecksumBytes];
  uint64_t stored = 0;
  if (read_size_and_checksum(s.get(), ii->item_id, &stored, sum) != 0) return -1;
  std::memcpy(checksum, sum, kChecksumBytes);
  *size = stored;
  return 0;
}

int iidb_save_xattr_if_needed(ovd_state* ovd, const item_info* ii, int flags) {
  // A record without meta is left alone; a blob stored earlier for the item is not removed here.
  if ((ii->state & kStateMeta) == 0) return 0;
  if (ii->xattr_blob == nullptr || ii->xattr_checksum == nullptr) {
    OVLOG_ERR("item 0x%016llx is marked has-meta but has no xattr blob\n", ull{ii->item_id});
    return -1;
  }
  if (iidb_store_xattr_blob(ovd, &ii->item_id, ii->xattr_blob, ii->xattr_size,
                            ii->xattr_checksum, flags) != 0) {
    OVLOG_ERR("failed storing xattr blob of %lld for 0x%016llx\n",
              static_cast<long long>(ii->xattr_size), ull{ii->item_id});
    return -1;
  }
  return 0;
}

}  // namespace ovd
