#include "transfer/download_complete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "port/copyfile.h"
#include "port/metadata_blob.h"
#include "port/ovd_files.h"
#include "port/xattr.h"
#include "sync/quota.h"
#include "tracking/fsevents.h"
#include "tracking/roots.h"
#include "transfer/file_transfer.h"

namespace ovd {

namespace {

using ull = unsigned long long;

constexpr uint64_t kTransferBits = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
constexpr uint64_t kNotLiveBits = kStateNotLiveYet | kStateShadowed | kStatePendingFault |
                                  kStateFault | kStateStaged;

std::string state_text(uint64_t state) {
  char buf[1024];
  describe_item_state(buf, sizeof buf, state);
  return buf;
}

bool is_generation(const item_info* ii) { return (ii->parent_id & 0xFFFFFFFFFFFFull) == 1; }

int db_lock_flag(int db_flags) { return db_flags & IIDB_LOCK_HELD; }

// A record that frees its fields when it goes.
struct owned_item {
  item_info ii{};
  ~owned_item() { free_item_info_fields(&ii); }
};

int load(ovd_state* ovd, uint64_t id, item_info* out, int db_flags) {
  out->item_id = id;
  return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, out, db_lock_flag(db_flags));
}

struct member_walk {
  ovd_state* ovd;
  const item_info* root;
  bool pending = false;
  bool not_live = false;
};

int pkg_member_cb(void* ctx, item_info* m) {
  auto* w = static_cast<member_walk*>(ctx);
  if (m->state & (kStateDead | kStateOrphan | kStateLacksPerms)) return 0;
  if (m->state & kNotLiveBits) w->not_live = true;
  if (m->state & kTransferBits) {
    OVLOG_DEBUG("item 0x%016llx %s in pkg 0x%016llx %s related to item 0x%016llx %s is still "
                "pending ftr\n",
                ull{m->item_id}, state_text(m->state).c_str(), ull{w->root->item_id},
                state_text(w->root->state).c_str(), ull{w->root->item_id},
                state_text(w->root->state).c_str());
    w->pending = true;
    return 1;
  }
  return 0;
}

// A received blob brings the synced attributes only: an access list it carries is this
// device's to decide, never a peer's.
int received_attr_cb(int what, int stage, copyfile_state* state, const char* src, const char* dst,
                     void* ctx) {
  if (what == COPYFILE_WHAT_XATTR && state != nullptr &&
      state->xattr_name.rfind("com.zarvin.acl.text", 0) == 0)
    return COPYFILE_SKIP;
  return xattr_copyfile_cb(what, stage, state, src, dst, ctx);
}

download_complete_services g_svc = download_complete_default_services();

}  // namespace

download_complete_services download_complete_default_services() {
  download_complete_services s{};
  s.ftr_dir_for_root = ftr_dir_for_root;
  return s;
}

void download_complete_set_services(const download_complete_services* s) {
  g_svc = s != nullptr ? *s : download_complete_default_services();
}

bool item_is_already_live(ovd_state* ovd, const item_info* ii, int db_flags) {
  const uint64_t not_live = kStateLostConflict | kStateNotLiveYet | kStateInFtr | kStateShadowed |
                            kStateNeedsFtr | kStateFailedFtr | kStatePendingFault | kStateFault |
                            kStateStaged;
  if (ii->state & not_live) return false;
  if ((ii->state & kStatePkgRoot) && (ii->state & kStateWeakPkg)) {
    member_walk w{ovd, ii};
    iidb_iterate_pkg_contents(ovd, ii->item_id, 0, UINT64_MAX, pkg_member_cb, &w,
                              db_lock_flag(db_flags));
    if (w.not_live) {
      OVLOG_DEBUG("item 0x%016llx in pkg 0x%016llx is not live yet\n", ull{ii->item_id},
                  ull{ii->item_id});
      return false;
    }
  }
  return true;
}

int item_is_pending_ftr(ovd_state* ovd, item_info* related, bool* is_live, int db_flags) {
  if (!(related->state & kStatePkgRoot)) {
    if (related->state & kTransferBits) {
      OVLOG_DEBUG("item 0x%016llx %s related to item 0x%016llx is still pending ftr\n",
                  ull{related->item_id}, state_text(related->state).c_str(),
                  ull{related->item_id});
      return 1;
    }
    if (is_live != nullptr && *is_live) *is_live = item_is_already_live(ovd, related, db_flags);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    if (ovd->pkg_txn.root_id == related->item_id && !(ovd->pkg_txn.status & 0x1)) {
      OVLOG_DEBUG("txn in progress for pkg 0x%016llx\n", ull{related->item_id});
      return 1;
    }
  }
  member_walk w{ovd, related};
  iidb_iterate_pkg_contents(ovd, related->item_id, 0, UINT64_MAX, pkg_member_cb, &w,
                            db_lock_flag(db_flags));
  if (w.pending) return 1;
  if (related->state & kTransferBits) {
    OVLOG_DEBUG("item 0x%016llx was the last transferring item in pkg 0x%016llx %s\n",
                ull{related->item_id}, ull{related->item_id},
                state_text(related->state).c_str());
    related->state &= ~kTransferBits;
    iidb_update_item_state(ovd, related->item_id, kTransferBits, 0, db_lock_flag(db_flags));
    if (related->size != 0)
      track_file_change(ovd, related, 0, -static_cast<int64_t>(related->size), 0);
  }
  if (is_live != nullptr && *is_live) *is_live = item_is_already_live(ovd, related, db_flags);
  return 0;
}

int item_has_related_file_pending_ftr(ovd_state* ovd, item_info* ii, uint64_t* master_id,
                                      uint64_t* aggregate_state, int db_flags) {
  uint64_t mid = ii->item_id;
  if (is_generation(ii)) mid = ii->hardlink_id;
  else if (ii->state & kStateInPkg) mid = ii->pkg_root_id;
  if (master_id != nullptr) *master_id = mid;
  owned_item master;
  item_info* m = ii;
  if (mid != ii->item_id) {
    if (load(ovd, mid, &master.ii, db_flags) != 0) {
      OVLOG_DEBUG("master 0x%016llx for item 0x%016llx is still unknown\n", ull{mid},
                  ull{ii->item_id});
      return 1;
    }
    m = &master.ii;
  }
  // A live generation whose original does not know it is conflicted.
  if (is_generation(ii) && !(m->state & kStateConflicted) &&
      !(ii->state & (kStateDead | kStateOrphan | kStateLacksPerms))) {
    OVLOG_DEBUG("master item 0x%016llx is not conflicted but we have a conflict loser "
                "(0x%016llx)! updating master.\n",
                ull{mid}, ull{ii->item_id});
    m->state |= kStateConflicted;
    if (iidb_update_item_state(ovd, mid, 0, kStateConflicted, db_lock_flag(db_flags)) != 0)
      OVLOG_ERR("failed to update master 0x%016llx\n", ull{mid});
  }
  if (m->state & kStateOrphan) return 1;
  uint64_t aggregate = m->state & kStatePendingRename;
  bool live = true;
  if (item_is_pending_ftr(ovd, m, &live, db_flags) != 0) return 1;
  if (m == ii && !live) aggregate |= kStateNotLiveYet;
  if (m != ii && !live) aggregate |= kStateNotLiveYet;
  std::vector<uint64_t> losers;
  if (iidb_get_loser_ids_for_original(ovd, mid, kNotLiveBits,
                                      kStateOrphan | kStateDead | kStateLacksPerms, &losers,
                                      db_lock_flag(db_flags)) != 0) {
    OVLOG_ERR("failed getting losers for 0x%016llx\n", ull{mid});
    return 1;
  }
  for (uint64_t lid : losers) {
    owned_item l;
    item_info* lp = &l.ii;
    if (lid == ii->item_id) lp = ii;
    else if (load(ovd, lid, &l.ii, db_flags) != 0) continue;
    bool llive = true;
    if (item_is_pending_ftr(ovd, lp, &llive, db_flags) != 0) return 1;
    if (!llive) aggregate |= kStateNotLiveYet;
  }
  if (aggregate_state != nullptr) *aggregate_state = aggregate;
  OVLOG_DEBUG("master 0x%016llx %s and all items related to 0x%016llx completed ftr, aggregate "
              "state %s\n",
              ull{mid}, state_text(m->state).c_str(), ull{ii->item_id},
              state_text(aggregate).c_str());
  return 0;
}

int strip_xattrs(const char* path) {
  std::vector<char> names;
  ssize_t n = ovd::listxattr(path, nullptr, 0);
  if (n < 0) return -1;
  names.resize(static_cast<size_t>(n) + 1);
  n = ovd::listxattr(path, names.data(), names.size());
  if (n < 0) return -1;
  int rc = 0;
  for (ssize_t at = 0; at < n;) {
    const char* name = names.data() + at;
    const size_t len = std::strlen(name);
    if (len > 0 && ovd::removexattr(path, name) != 0 && errno != ENODATA) rc = -1;
    at += static_cast<ssize_t>(len) + 1;
  }
  return rc;
}

int apply_metadata_blob_to_item(ovd_state* ovd, item_info* ii, const char* target, int db_flags) {
  char dir[OVD_PATH_MAX];
  if (g_svc.ftr_dir_for_root(ovd, ii->root_id, dir, sizeof dir) <= 0) {
    OVLOG_ERR("Couldn't find ftr_dir for root 0x%016llx\n", ull{ii->root_id});
    return -1;
  }
  char packed[OVD_PATH_MAX];
  const int len = std::snprintf(packed, sizeof packed, "%s/packed-meta-0x%016llx", dir,
                                ull{ii->item_id});
  if (len < 0 || static_cast<size_t>(len) >= sizeof packed) {
    OVLOG_ERR("ftr_dir too long for root 0x%016llx", ull{ii->root_id});
    return -1;
  }
  const uint8_t* blob = ii->xattr_blob;
  uint64_t size = ii->xattr_size;
  c_unique_ptr<uint8_t> fetched;
  if (blob == nullptr) {
    uint8_t sum[21];
    fetched.reset(iidb_copy_xattr_blob(ovd, &ii->item_id, sum, &size, db_lock_flag(db_flags)));
    if (fetched == nullptr) {
      OVLOG_ERR("failed to get xattr blob for 0x%016llx (%lld bytes)\n", ull{ii->item_id},
                static_cast<long long>(ii->xattr_size));
      return -1;
    }
    OVLOG_DEBUG("got xattr blob for 0x%016llx (%lld bytes)\n", ull{ii->item_id},
                static_cast<long long>(size));
    blob = fetched.get();
  }
  // The blob holds another device's metadata: only this user reads it.
  const int fd = ::open(packed, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    OVLOG_ERR("could not create packed metadata file @ %s (%s)\n", packed, std::strerror(errno));
    return -1;
  }
  const bool written = copyfile_pwrite_full(fd, blob, size, 0) == static_cast<ssize_t>(size);
  ::close(fd);
  int rc = -1;
  if (!written) {
    OVLOG_ERR("failed to write %lld bytes to %s for 0x%016llx\n", static_cast<long long>(size),
              packed, ull{ii->item_id});
  } else {
    copyfile_state* st = copyfile_state_alloc();
    if (st == nullptr) {
      OVLOG_ERR("setting copyfile state failed %s\n", std::strerror(errno));
    } else {
      st->status_cb = received_attr_cb;
      // Attributes only: a peer's blob never sets access lists, mode, owner or times here.
      const uint32_t flags = COPYFILE_OPT_UNPACK | COPYFILE_OPT_NOFOLLOW_SRC |
                             COPYFILE_OPT_NOFOLLOW_DST | COPYFILE_OPT_XATTR;
      if (copyfile(packed, target, st, flags) == 0) {
        OVLOG_DEBUG("applied metadata from %s to %s\n", packed, target);
        rc = 0;
      } else {
        OVLOG_ERR("failed to apply metadata from %s to %s (%s)\n", packed, target,
                  std::strerror(errno));
      }
    }
    if (st != nullptr) copyfile_state_free(st);
  }
  ::unlink(packed);
  return rc;
}

void download_progress(ovd_state* ovd, peer_state*, uint64_t item_id, int64_t received,
                       int64_t total, int ftr_flags) {
  wake_main_loop(ovd, false);
  const double fraction =
      total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 1.0;
  note_item_transfer_progress(ovd, item_id, kTransferDownload,
                              (ftr_flags & kFtrDbLockHeld) ? IIDB_LOCK_HELD : 0, fraction);
  OVLOG_DEBUG("item 0x%016llx has %lld bytes downloaded of %lld total.\n", ull{item_id},
              static_cast<long long>(received), static_cast<long long>(total));
}

}  // namespace ovd
