/*
 * Refreshes an item record in memory from the file it stands for, in one pass: attribute test,
 * status, content checksum, attribute blob, owner, and then the effects on editor id, transfer
 * engine and quota. Changed fields collect as bits in a local mask, and later steps decide by
 * those bits, so the order of the steps matters. The attribute blob goes to the db during the
 * pass, while the caller learns of the record's changed fields through the mask. Calls to the
 * transfer engine and the quota go through a replaceable table shared by the whole process.
 */
#include "tracking/fsinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/item.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "port/metadata_blob.h"
#include "sync/id_counters.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/checksum.h"

namespace ovd {

namespace {

using ull = unsigned long long;

fsinfo_services g_services = fsinfo_default_services();

bool is_dir(const item_info* ii) { return S_ISDIR(ii->mode); }

// A package root is a folder too, but it keeps its size and may get an owner, so it does not count
// as plain.
bool is_plain_dir(const item_info* ii) { return is_dir(ii) && (ii->state & kStatePkgRoot) == 0; }

// The first four bytes of a checksum as a little-endian word, as the log shows them.
unsigned int checksum_head(const uint8_t checksum[kChecksumBytes]) {
  // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
  // more would run into the sign bit. Bytes 12 34 56 78 (hex) give 0x78563412.
  return unsigned{checksum[0]} | unsigned{checksum[1]} << 8 | unsigned{checksum[2]} << 16 |
         unsigned{checksum[3]} << 24;
}

// A birth time the record does not know yet is taken without counting as a change.
bool birth_differs(item_info* ii, const ovd_stat& st) {
  // Besides comparing, this may write the record: with 0 stored, the new time is taken over and
  // the test then finds both equal.
  if (ii->btime_ns == 0) ii->btime_ns = st.st_birth_ns;
  return ii->btime_ns != st.st_birth_ns;
}

// A failed call that left errno at 0 must still yield a nonzero error, since 0 means success to
// the callers.
int errno_or_eio() { return errno != 0 ? errno : EIO; }

// The item has no synced attributes any more.
void drop_meta(ovd_state* ovd, item_info* ii, uint64_t* mask) {
  ii->state &= ~kStateMeta;
  ii->xattr_size = 0;
  if (iidb_remove_xattr_blob(ovd, &ii->item_id, 0) != 0)
    OVLOG_ERR("failed to remove the xattr blob of 0x%016llx\n", ull{ii->item_id});
  *mask |= kFieldState | kFieldEaSize;
}

}  // namespace

int compare_lstat_cb(const char* path, ovd_stat* st) { return OV_LSTAT(path, st); }

fsinfo_services fsinfo_default_services() {
  fsinfo_services s{};
  s.ftr_add = omnivel::ftr_add;
  s.ftr_del = omnivel::ftr_del;
  s.track_file_change = track_file_change;
  return s;
}

void fsinfo_set_services(const fsinfo_services* services) {
  g_services = services != nullptr ? *services : fsinfo_default_services();
}

void update_metadata_blob_for_item(ovd_state* ovd, const char* path, uint64_t* mask,
                                   item_info* ii, int fd) {
  uint64_t unused = 0;
  if (mask == nullptr) mask = &unused;
  int64_t len = 0;
  // A null blob with errno still 0 is read below as having no attributes, so an errno left from an
  // earlier call must be cleared first.
  errno = 0;
  c_unique_ptr<uint8_t> blob = fd >= 0 ? create_metadata_blob_from_fd(fd, &len)
                                       : create_metadata_blob_from_file(path, &len);
  if (!blob) {
    if (errno == 0) {
      OVLOG_DEBUG("item 0x%016llx marked has-meta but no xattrs were found.\n",
                  ull{ii->item_id});
      drop_meta(ovd, ii, mask);
      return;
    }
    // Not knowing the attributes is not having none: keep meta and the stored blob.
    int err = errno;
    OVLOG_ERR("failed to make the xattr blob of 0x%016llx at \"%s\" (%s)\n", ull{ii->item_id},
              path, std::strerror(err));
    return;
  }
  uint8_t sum[kChecksumBytes];
  if (make_xattr_blob_checksum(blob.get(), static_cast<size_t>(len), sum) != 0) {
    OVLOG_ERR("failed to checksum the xattr blob of 0x%016llx\n", ull{ii->item_id});
    return;
  }
  OVLOG_DEBUG("item 0x%016llx has %d bytes of xattr w/checksum-hdr 0x%.8x\n", ull{ii->item_id},
              static_cast<int>(len), checksum_head(sum));

  // A new size settles that the blob changed. With equal sizes, say 120 and 120 bytes, the stored
  // checksum is fetched and decides.
  if (static_cast<uint64_t>(len) != ii->xattr_size) {
    ii->xattr_size = static_cast<uint64_t>(len);
  } else {
    uint64_t old_size = 0;
    uint8_t old[kChecksumBytes];
    if (iidb_copy_xattr_checksum(ovd, ii, &old_size, old) == 0) {
      OVLOG_DEBUG("old checksum 0x%.8x, new checksum: 0x%.8x\n", checksum_head(old),
                  checksum_head(sum));
      if (std::memcmp(old, sum, kChecksumBytes) == 0) {
        OVLOG_DEBUG("xattrs did not change for 0x%016llx\n", ull{ii->item_id});
        return;
      }
    } else {
      // Nothing to compare with: store it.
      OVLOG_ERR("did not find old xattr checksum for item 0x%016llx!\n", ull{ii->item_id});
    }
  }
  *mask |= kFieldEaSize;
  if (iidb_store_xattr_blob(ovd, &ii->item_id, blob.get(), static_cast<uint64_t>(len), sum, 0) !=
      0)
    OVLOG_ERR("failed storing xattr blob of %lld for 0x%016llx\n", static_cast<long long>(len),
              ull{ii->item_id});
}

int update_item_fsinfo(ovd_state* ovd, item_info* ii, uint64_t* mask, int64_t* quota_delta,
                       const char* path, fsinfo_stat_cb stat_cb, int fd) {
  if (stat_cb == nullptr) stat_cb = compare_lstat_cb;
  auto status = [&](ovd_stat* out) {
    return fd >= 0 ? ovd::fstat(fd, out) : stat_cb(path, out);
  };
  // The caller's bits come in here and steer later choices: with kFieldChecksum already set no old
  // checksum is compared, and with kFieldItemId set the item's own id can become the editor id.
  uint64_t m = mask != nullptr ? *mask : 0;
  const uint64_t old_size = ii->size;
  const uint64_t old_ea_size = ii->xattr_size;

  // Three outcomes: above 0 sets meta, 0 drops it together with the stored blob, and below 0
  // leaves the flag as it was, because the answer is unknown.
  const int has_meta = fd >= 0 ? fd_has_metadata(fd) : file_has_metadata(path);
  if (has_meta > 0) {
    if ((ii->state & kStateMeta) == 0) {
      ii->state |= kStateMeta;
      m |= kFieldState;
    }
  } else if (has_meta == 0) {
    if (ii->state & kStateMeta) drop_meta(ovd, ii, &m);
  } else {
    OVLOG_ERR("failed to determine if 0x%016llx at \"%s\" (%s) has metadata\n", ull{ii->item_id},
              path, std::strerror(errno_or_eio()));
  }

  ovd_stat st{};
  bool have_stat = false;
  if (ii->file_id == 0) {
    if (status(&st) != 0) {
      int err = errno_or_eio();
      OVLOG_ERR("failed to stat 0x%016llx at \"%s\" (%s)\n", ull{ii->item_id}, path,
                std::strerror(err));
      errno = err;
      return err;
    }
    have_stat = true;
    ii->file_id = st.st_ino;
    ii->btime_ns = st.st_birth_ns;
    m |= kFieldFileId;
  }

  if (ii->size == 0 || ii->mode == 0) {
    // A new item, or one whose size the caller reset: take the status as it is.
    if (!have_stat && status(&st) != 0) {
      int err = errno_or_eio();
      OVLOG_ERR("failed to stat 0x%016llx at \"%s\" (%s)\n", ull{ii->item_id}, path,
                std::strerror(err));
      errno = err;
      return err;
    }
    have_stat = true;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A folder's status size is not taken: a plain folder goes to 0 and a package root keeps the
    // size it has.
    if (S_ISDIR(st.st_mode)) {
      if (ii->size != 0 && (ii->state & kStatePkgRoot) == 0) {
        ii->size = 0;
        m |= kFieldSize;
      }
    } else if (ii->size != size) {
      ii->size = size;
      m |= kFieldSize | kFieldChecksum;
    }
    if (ii->mode != st.st_mode) {
      ii->mode = st.st_mode;
      m |= kFieldMode;
    }
    // Inode numbers can be reused after a delete, so the birth time is compared as well to notice
    // a different file.
    if (ii->file_id != st.st_ino || birth_differs(ii, st)) {
      ii->file_id = st.st_ino;
      ii->btime_ns = st.st_birth_ns;
      m |= kFieldFileId;
    }
    if (ii->mtime != st.st_mtime_sec) {
      ii->mtime = st.st_mtime_sec;
      ii->ct = st.st_ctime_sec;
      m |= kFieldModTime;
    }
  } else if (is_plain_dir(ii)) {
    // The branch above took size 0, so the size here is nonzero and clearing it is a real change.
    ii->size = 0;
    m |= kFieldSize;
    if (!have_stat) {
      if (status(&st) != 0) {
        int err = errno_or_eio();
        OVLOG_ERR("failed to stat 0x%016llx at \"%s\" (%s)\n", ull{ii->item_id}, path,
                  std::strerror(err));
        errno = err;
        return err;
      }
      if (ii->file_id != st.st_ino || birth_differs(ii, st)) {
        ii->file_id = st.st_ino;
        ii->btime_ns = st.st_birth_ns;
        m |= kFieldSize | kFieldFileId;
      }
    }
  }

  if (is_dir(ii) || ii->size == 0) {
    // Zeroing a checksum that was set is a change of content like any other.
    if ((m & kFieldChecksum) == 0 && !checksum_is_zero(ii->checksum)) m |= kFieldChecksum;
    std::memset(ii->checksum, 0, kChecksumBytes);
  } else {
    uint8_t kept[kChecksumBytes];
    const bool compare = (m & kFieldChecksum) == 0;
    if (compare) std::memcpy(kept, ii->checksum, kChecksumBytes);
    int rc = fd >= 0 ? ovd_checksum_fd(fd, path, have_stat ? &st : nullptr, ii, &m)
                     : ovd_checksum_file(path, ii, &m);
    if (rc != 0) {
      int err = errno_or_eio();
      std::memset(ii->checksum, 0, kChecksumBytes);
      errno = err;
      return rc;
    }
    if (ii->size != old_size) m |= kFieldSize | kFieldChecksum;
    if (ii->xattr_size != old_ea_size) m |= kFieldEaSize | kFieldChecksum;
    if ((m & kFieldChecksum) == 0) {
      if (compare && std::memcmp(kept, ii->checksum, kChecksumBytes) == 0) {
        char fields[256];
        describe_item_fields(fields, sizeof fields, m);
        OVLOG_DEBUG("we checksummed %llu-byte file 0x%016llx for no reason: only (%s) changed\n",
                    ull{ii->size}, ull{ii->item_id}, fields);
      } else {
        m |= kFieldChecksum;
      }
    }
  }

  if (ii->state & kStateMeta) {
    update_metadata_blob_for_item(ovd, path, &m, ii, fd);
  } else {
    // Without meta the attribute size has to be 0, whatever the record held before.
    ii->xattr_size = 0;
  }

  // A plain folder stays without an owner, and so does any item while this device's peer record is
  // not there.
  if (ii->owner_id == 0 && !is_plain_dir(ii) && ovd->this_peer != nullptr) {
    ii->owner_id = ovd->this_peer->alias;
    m |= kFieldOwnerId;
  }

  // A plain folder's time alone is not an update worth sending.
  if (is_dir(ii) && m == kFieldModTime &&
      ((ii->state & kStateWeakPkg) || (ii->state & (kStatePkgRoot | kStateInPkg)) == 0))
    m = 0;

  if (m & kFieldChecksum) {
    if (ii->state & kStateInCloud) {
      ii->state &= ~kStateInCloud;
      m |= kFieldState;
    }
    // This has to follow the last step that can set or clear kFieldChecksum. An item whose id is
    // among the changed fields is its own last editor; other content changes draw a fresh id from
    // the counter.
    ii->last_editor_id = (m & kFieldItemId) ? ii->item_id : next_change_id(ovd);
    m |= kFieldLastEditorId;
  }

  if (omnivel::gLogLevels[omnivel::kLogFacilityDiag].load() >= omnivel::kLogDebug) {
    char fields[256];
    char ck[kChecksumTextLen + 1];
    describe_item_fields(fields, sizeof fields, m);
    make_checksum_string_from_sha1(ii->checksum, ck);
    OVLOG_DEBUG("fields (%s) of file 0x%016llx changed, %s checksum is %s\n", fields,
                ull{ii->item_id}, (m & kFieldChecksum) ? "new" : "", ck);
  }

  if (m & kFieldChecksum) {
    // An empty item has no data to serve, so it is taken off the engine's list instead of being
    // added.
    if (ii->size == 0) {
      g_services.ftr_del(ovd->ftr_engine, ii->item_id);
    } else {
      g_services.ftr_add(ovd->ftr_engine, ii->item_id, ii->checksum);
    }
  }

  if (m & kFieldSize) {
    OVLOG_DEBUG("delta-quota: z:%llu - z:%llu\n", ull{ii->size}, ull{old_size});
    // The unsigned subtraction wraps and the cast turns it into the signed difference: going from
    // 100 to 40 bytes gives -60.
    const int64_t delta = static_cast<int64_t>(ii->size - old_size);
    if (delta != 0) {
      if (quota_delta != nullptr) {
        *quota_delta += delta;
      } else {
        g_services.track_file_change(ovd, ii, delta, 0, delta);
      }
    }
  }

  if (mask != nullptr) *mask = m;
  return 0;
}

}  // namespace ovd
