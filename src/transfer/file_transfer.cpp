#include "transfer/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "platform/slivren/slivren.h"
#include "port/ovd_files.h"
#include "sync/collection.h"
#include "sync/peer.h"
#include "sync/peer_commands.h"
#include "sync/quota.h"
#include "tracking/item_lock.h"
#include "transfer/emulated_store.h"
#include "transfer/file_transfer_services.h"
#include "transfer/peer_connection.h"

namespace ovd {

namespace {

using ull = unsigned long long;

const file_transfer_services& ftsvc() { return file_transfer_current_services(); }

std::atomic<int> g_restart_delay_ms{3000};

constexpr uint64_t kNeverFetched = kStateOrphan | kStateDead | kStateLacksPerms;
constexpr uint64_t kTransferStates = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;

bool is_cloud(peer_state* peer) { return (peer_flags(peer) & kPeerNimbrel) != 0; }
int iidb_flags(int db_flags) { return db_flags & IIDB_LOCK_HELD; }

// The record of the alias among the listed peers, without asking the db.
peer_state* listed_peer(ovd_state* ovd, uint16_t alias) {
  if (alias == 0) return nullptr;
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p))
    if (p->alias == alias) return p;
  return nullptr;
}

uint16_t alias_of(uint64_t id) { return static_cast<uint16_t>(id >> 48); }

int write_state(ovd_state* ovd, item_info* ii, int db_flags, bool flush = false) {
  const int rc = iidb_update_item(ovd, ii, kFieldState, iidb_flags(db_flags));
  if (flush) iidb_flush(iidb_flags(db_flags), ovd);
  return rc;
}

// A status note that shows the fetch as failed, while the item itself keeps its state.
void note_failed(ovd_state* ovd, const item_info* ii, int db_flags) {
  item_info shown = *ii;
  shown.state |= kStateFailedFtr;
  ftsvc().note_status(ovd, &shown, iidb_flags(db_flags));
}

// A zero-length file is made here and completed at once.
int complete_empty_file(ovd_state* ovd, peer_state* peer, item_info* ii, int ftr_flags,
                        int db_flags) {
  char path[OVD_PATH_MAX];
  const int len = ftsvc().ftr_dir_for_root(ovd, ii->root_id, path, sizeof path);
  if (len < 0) {
    OVLOG_ERR("Couldn't find ftr_dir for root 0x%016llx\n", ull{ii->root_id});
    return -1;
  }
  constexpr size_t kNameLen = sizeof "/empty-0x0123456789abcdef" - 1;
  if (static_cast<size_t>(len) + kNameLen >= sizeof path) {
    OVLOG_ERR("ftr_dir too long for root 0x%016llx", ull{ii->root_id});
    return -1;
  }
  std::snprintf(path + len, sizeof path - static_cast<size_t>(len), "/empty-0x%016llx",
                ull{ii->item_id});
  const int fd = OV_OPEN(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    OVLOG_ERR("failed creating empty file at '%s' (%s)\n", path, std::strerror(errno));
    return -1;
  }
  ::close(fd);
  ii->state |= kStateInFtr;
  ii->state &= ~(kStateNeedsFtr | kStateFailedFtr);
  write_state(ovd, ii, db_flags);
  peer_incr_ftr_count(peer);
  ftsvc().download_complete(ovd, peer, ii->item_id, ii->checksum, path,
                            ftr_flags | kFtrProducedLocally);
  return 0;
}

struct checksum_match {
  uint64_t self = 0;
  uint64_t found = 0;
};

int other_with_checksum_cb(void* ctx, item_info* ii) {
  auto* m = static_cast<checksum_match*>(ctx);
  if (ii->item_id == m->self || (ii->state & (kNeverFetched | kStateFault | kTransferStates)))
    return 0;
  m->found = ii->item_id;
  return 1;
}

// Gives the quota reservation back unless a transfer or local completion took it.
struct reservation {
  ovd_state* ovd;
  const item_info* ii;
  uint64_t amount = 0;
  bool kept = false;
  ~reservation() {
    if (!kept) ftsvc().release_space(ovd, ii, amount);
  }
};

// Items of one restart pass.
struct restart_pass {
  ovd_state* ovd = nullptr;
  peer_state* peer = nullptr;
  bool peer_ok = false;
  int32_t running = 0;
  std::vector<uint64_t> ids;
};

// The first eight bytes after the tag, as the test hooks show a checksum.
uint64_t checksum_head(const uint8_t checksum[21]) {
  uint64_t v = 0;
  for (int i = 1; i <= 8; ++i) v = (v << 8) | checksum[i];
  return v;
}

bool file_signature(const char* path, uint8_t out[21]) {
  const int fd = OV_OPEN(path, O_RDONLY, 0);
  if (fd < 0) return false;
  slivren::SLFileInfo info{};
  const int rc = slivren::SLCalculateFileSignature(fd, out, &info);
  ::close(fd);
  return rc == 0;
}

}  // namespace

int32_t peer_incr_ftr_count(peer_state* peer) {
  const int32_t n = peer->num_ftr_gets.fetch_add(1) + 1;
  OVLOG_DEBUG("peer:0x%04x incrementing num_ftr_gets (%d)\n", peer->alias, n);
  return n;
}

int32_t peer_decr_ftr_count(peer_state* peer) {
  int32_t n = peer->num_ftr_gets.fetch_sub(1) - 1;
  OVLOG_DEBUG("peer:0x%04x decrementing num_ftr_gets (%d)\n", peer->alias, n);
  if (n < 0) {
    OVLOG_ERR("peer:0x%04x num_ftr_gets went negative (%d)\n", peer->alias, n);
    n = peer->num_ftr_gets.fetch_add(1) + 1;
  }
  return n;
}

bool peer_is_trusted_for_item(ovd_state* ovd, peer_state* peer, const item_info* ii) {
  if (peer == nullptr || peer == ovd->this_peer) return false;
  if (peer_is_trusted(peer)) return true;
  const uint64_t* ids = item_membership_ids(ii);
  for (uint16_t i = 0; ids != nullptr && i < ii->pos_membership_count; ++i) {
    collection_info copy;
    {
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      const collection_info* cl = collection_by_id(ovd, ids[i]);
      if (cl == nullptr) continue;
      copy.id = cl->id;
      for (const identity& m : cl->identities) {
        identity dup;
        if (copy_identity(&dup, m) == 0) copy.identities.push_back(std::move(dup));
      }
    }
    identity proved;
    if (get_identity_from_peer_for_collection(peer, &proved, &copy) == 1) return true;
  }
  return false;
}

peer_state* find_best_host_for_file(ovd_state* ovd, item_info* ii, peer_state* peer,
                                    int db_flags) {
  peer_state* me = ovd->this_peer;
  const bool no_cloud = db_flags & kDbNoCloudHost;
  // Untrusted peers are passed over like offline ones: file data is never asked of them.
  auto usable = [&](peer_state* p, bool reconnecting_ok) {
    if (p == nullptr || p == me) return false;
    const bool cloud = is_cloud(p);
    if (cloud && no_cloud) return false;
    if (!peer_is_trusted_for_item(ovd, p, ii)) return false;
    const bool online = ftsvc().peer_is_online(p) != 0 ||
                        (cloud && reconnecting_ok && ftsvc().cloud_reconnecting(p));
    return online && ftsvc().transfer_may_retry(ovd, ii, p);
  };
  peer_state* editor = listed_peer(ovd, alias_of(ii->last_editor_id));
  if (usable(editor, false)) return editor;
  peer_state* owner = listed_peer(ovd, alias_of(ii->change_id));
  if (owner != me && owner != peer && usable(owner, false)) {
    if (peer != nullptr)
      OVLOG_DEBUG("asked to get 0x%016llx from peer 0x%04x but change owner 0x%04x is online so "
                  "getting it from him instead.\n",
                  ull{ii->item_id}, peer->alias, owner->alias);
    return owner;
  }
  if (usable(peer, false)) return peer;
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (p == editor || p == owner || p == peer) continue;
    if (usable(p, true)) {
      OVLOG_DEBUG("phew... it was looking bleak there but we found peer 0x%04x to transfer "
                  "0x%016llx from.\n",
                  p->alias, ull{ii->item_id});
      return p;
    }
  }
  OVLOG_DEBUG("could not find any peer to transfer 0x%016llx from.\n", ull{ii->item_id});
  return nullptr;
}

int do_ftr_get(ovd_state* ovd, item_info* ii, peer_state* peer, int ftr_flags) {
  if (ii->state & kNeverFetched) return 0;
  if (!ovd->autodownload && (ii->state & (kStateOnlyDesktop | kStateOnlyServer | kStateOnlyUnused)) &&
      !(ii->state & kStateOnlyEmbedded)) {
    OVLOG_DEBUG("not requesting data for 0x%016llx because it's not intended for Handix.\n",
                ull{ii->item_id});
    ii->state &= ~kStateNeedsFtr;
    return -1;
  }
  const int db_flags = (ftr_flags & kFtrDbLockHeld) ? IIDB_LOCK_HELD : 0;
  ftsvc().note_transfer(ovd, ii, 1);
  // The real cloud hands out download tokens; the emulated cloud asks its devices to offer what
  // it wants. A device fetches from the emulated cloud like from any peer.
  if ((is_cloud(peer) && !(peer_flags(peer) & kPeerFakeNbl)) || emulated_store_active(ovd)) {
    if (ftsvc().do_nbl_ftr_get(ovd, ii, peer, ftr_flags) == 0) return 0;
    ftsvc().note_transfer(ovd, ii, 0);
    return -1;
  }
  const int32_t count = peer_incr_ftr_count(peer);
  if (!ftsvc().peer_is_online(peer)) {
    OVLOG_ERR("can't schedule ftr of 0x%016llx from peer 0x%04x: no msg-context\n",
              ull{ii->item_id}, peer->alias);
    peer_decr_ftr_count(peer);
    ftsvc().note_transfer(ovd, ii, 0);
    return -1;
  }
  if (ii->size < kWholeFileSize) ftr_flags |= kFtrWholeFile;
  if (ftr_flags & kFtrWholeFile) ii->state |= kStateBlockFtr;
  ii->state |= kStateInFtr;
  ii->state &= ~(kStateNeedsFtr | kStateFailedFtr);
  // Written, not flushed: the mark need not be durable before the request leaves, since an item
  // found still needing its data after a crash is fetched again. The restart pass flushes once
  // for all the gets it started; any other caller's own flush takes the write.
  if (write_state(ovd, ii, db_flags, false) != 0) {
    peer_decr_ftr_count(peer);
    ftsvc().note_transfer(ovd, ii, 0);
    return -1;
  }
  ftr_flags |= kFtrEngineGet;
  if (peer_flags(peer) & kPeerAlwaysChunks) ftr_flags |= kFtrAlwaysChunks;
  OVLOG_DEBUG("ftr-get #%d from peer 0x%04x %s with ftr-flags 0x%x\n", count, peer->alias,
              item_display_name(ii), ftr_flags);
  if (ftsvc().ftr_get(ovd, peer, ii->item_id, ii->checksum, ftr_flags) < 0) {
    OVLOG_ERR("failed ftr_get for item 0x%016llx (change_id 0x%016llx)\n", ull{ii->item_id},
              ull{ii->change_id});
    peer_decr_ftr_count(peer);
    ii->state &= ~kStateInFtr;
    ii->state |= kStateFailedFtr;
    write_state(ovd, ii, db_flags, true);
    return -1;
  }
  return 0;
}

int ftr_revive(ovd_state* ovd, item_info* ii, int ftr_flags) {
  if (ovd_is_stopping(ovd)) return -1;
  peer_state* me = ovd->this_peer;
  const int db_flags = (ftr_flags & kFtrDbLockHeld) ? IIDB_LOCK_HELD : 0;
  char saved[OVD_PATH_MAX];
  char dst[OVD_PATH_MAX];
  if (ftsvc().save_path_for_deleted_item(ovd, ii, saved, sizeof saved) == 0) {
    const int len = ftsvc().ftr_dir_for_root(ovd, ii->root_id, dst, sizeof dst);
    const int total = len < 0 ? -1
                              : len + std::snprintf(dst + len, sizeof dst - static_cast<size_t>(len),
                                                    "/revive-0x%016llx", ull{ii->item_id});
    if (len < 0 || static_cast<size_t>(total) >= sizeof dst) {
      OVLOG_ERR("Couldn't find ftr_dir for root 0x%016llx\n", ull{ii->root_id});
      return -1;
    }
    // A revive left by an earlier attempt is not this one's data.
    if (OV_UNLINK(dst) != 0 && errno != ENOENT) return -1;
    if (omnivel::OVRename(saved, dst) == 0) {
      // The saved file is named by what the db held when it was deleted; what goes live is
      // checked against what it holds now.
      uint8_t signature[21] = {};
      if (!file_signature(dst, signature)) {
        OVLOG_ERR("can't compute the signature of \"%s\" (%s)\n", dst, std::strerror(errno));
        omnivel::OVRename(dst, saved);
        return -1;
      }
      ii->file_id = get_file_index(dst);
      OVLOG_DEBUG("revived \"%s\" to \"%s\" (f:%llu)\n", saved, dst, ull{ii->file_id});
      ii->state |= kStateInFtr;
      ii->state &= ~kStateNeedsFtr;
      iidb_update_item(ovd, ii, kFieldState | kFieldFileId, db_flags);
      ftsvc().ftr_add(ovd, ii->item_id, signature);
      if (ii->lock != nullptr) release_item_lock(ii);
      peer_incr_ftr_count(me);
      ftsvc().download_complete(ovd, me, ii->item_id, signature, dst, ftr_flags);
      return 0;
    }
    const int err = errno;
    OVLOG_ERR("failed to revive \"%s\" to \"%s\" (%s)\n", saved, dst, std::strerror(err));
    // A purgatory on another file system cannot be renamed from: the data is copied instead.
    if (err != EXDEV) return -1;
  }
  peer_incr_ftr_count(me);
  if (ftsvc().ftr_copy(ovd, ii->item_id, ii->checksum, ftr_flags) != 0) {
    peer_decr_ftr_count(me);
    return -1;
  }
  OVLOG_DEBUG("copied data for 0x%016llx\n", ull{ii->item_id});
  item_info fresh{};
  fresh.item_id = ii->item_id;
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &fresh, db_flags) == 0) {
    char text[512];
    describe_item_state(text, sizeof text, fresh.state);
    OVLOG_DEBUG("refreshing 0x%016llx state w/%s\n", ull{ii->item_id}, text);
    ii->state = fresh.state;
    ii->stored_state = fresh.stored_state;
  } else {
    OVLOG_ERR("can't refresh the state for 0x%016llx\n", ull{ii->item_id});
  }
  free_item_info_fields(&fresh);
  return 0;
}

int generation_is_ok_for_transfer(ovd_state* ovd, item_info* ii, int db_flags) {
  item_info orig{};
  orig.item_id = ii->hardlink_id;
  const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &orig, iidb_flags(db_flags) | IIDB_WITH_DEAD);
  const bool dead = rc == 0 && (orig.state & kStateDead);
  free_item_info_fields(&orig);
  if (rc != 0) {
    OVLOG_ERR("failed to find original item 0x%016llx for conflict item 0x%016llx\n",
              ull{ii->hardlink_id}, ull{ii->item_id});
    return 0;
  }
  if (dead) {
    OVLOG_DEBUG("returning 0 for dead generation 0x%016llx on 0x%016llx\n", ull{ii->item_id},
                ull{ii->hardlink_id});
    ii->state |= kStateDead;
    return 0;
  }
  return 1;
}

bool item_has_faulted_parent(ovd_state* ovd, const item_info* ii, int db_flags) {
  if ((ii->state & kStateRootDir) || is_generation_item(ii)) return false;
  item_info parent{};
  parent.item_id = ii->parent_id;
  const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &parent, iidb_flags(db_flags));
  const bool faulted =
      rc == 0 && (parent.state & kStateFault) && !(parent.state & kStatePkgRoot);
  free_item_info_fields(&parent);
  if (rc != 0) OVLOG_ERR("failed to find parent item 0x%016llx\n", ull{ii->parent_id});
  return faulted;
}

int ftr_schedule_get(ovd_state* ovd, peer_state* peer, item_info* ii, int db_flags) {
  if (ii->state & kNeverFetched) return -1;
  if (S_ISDIR(ii->mode)) {
    OVLOG_ERR("ignoring non-sensical ftr get for dir 0x%016llx which does not have meta-data.\n",
              ull{ii->item_id});
    ii->state &= ~kTransferStates;
    write_state(ovd, ii, db_flags);
    return -1;
  }
  if (peer == nullptr) peer = listed_peer(ovd, alias_of(ii->last_editor_id));
  if (peer == nullptr) peer = listed_peer(ovd, alias_of(ii->change_id));
  if (peer == nullptr) {
    OVLOG_ERR("no peer specified and could not find one to use for 0x%016llx\n",
              ull{ii->item_id});
    note_failed(ovd, ii, db_flags);
    return -1;
  }
  int ftr_flags = (db_flags & IIDB_LOCK_HELD) ? kFtrDbLockHeld : 0;
  if (ii->state & (kStateNotLiveYet | kStateBlockFtr)) ftr_flags |= kFtrWholeFile;
  if (S_ISREG(ii->mode) && ii->size == 0)
    return complete_empty_file(ovd, peer, ii, ftr_flags, db_flags);
  if (ii->state & kStateInFtr) {
    OVLOG_ERR("asked to get item 0x%016llx %s but it's already transferring!\n",
              ull{ii->item_id}, item_display_name(ii));
    return -1;
  }
  reservation held{ovd, ii};
  if (ftsvc().reserve_space(ovd, ii, &held.amount, iidb_flags(db_flags)) != 0) {
    if (ovd->over_quota_log_count++ < 10) {
      char text[256];
      const quota_block q = quota_snapshot(ovd);
      describe_quota(text, sizeof text, &q);
      OVLOG_NOTICE("not requesting item 0x%016llx because we're over quota: %s\n",
                   ull{ii->item_id}, text);
    }
    held.kept = true;  // nothing was reserved
    note_failed(ovd, ii, db_flags);
    return -1;
  }
  ovd->over_quota_log_count = 0;
  if (!(ii->state & (kStateStaged | kStateInFtr | kStateFault)))
    OVLOG_DEBUG("no shadow exists for item 0x%016llx %s but there should be\n", ull{ii->item_id},
                item_display_name(ii));
  if (is_generation_item(ii) && !generation_is_ok_for_transfer(ovd, ii, db_flags)) {
    ii->state &= ~(kStateInFtr | kStateFailedFtr);
    if (ii->state & kStateDead) {
      OVLOG_DEBUG("original item 0x%016llx of item 0x%016llx is dead.  killing this item.\n",
                  ull{ii->hardlink_id}, ull{ii->item_id});
      ii->state &= ~kStateNeedsFtr;  // a killed item is no longer wanted
    } else {
      ii->state |= kStateNeedsFtr;
    }
    write_state(ovd, ii, db_flags);
    note_failed(ovd, ii, db_flags);
    return -1;
  }
  if (item_has_faulted_parent(ovd, ii, db_flags)) {
    OVLOG_DEBUG("not requesting 0x%016llx because it has a faulted parent.\n", ull{ii->item_id});
    ii->state |= kStateNeedsFtr | kStateInFaultedDir;
    ii->state &= ~(kStateInFtr | kStateFailedFtr);
    write_state(ovd, ii, db_flags);
    note_failed(ovd, ii, db_flags);
    return -1;
  }
  if (ftr_revive(ovd, ii, ftr_flags) == 0) {
    OVLOG_DEBUG("revived item 0x%016llx\n", ull{ii->item_id});
    held.kept = true;  // completion turns the reservation into use
    return 0;
  }
  if (ovd->this_peer != nullptr && alias_of(ii->last_editor_id) == ovd->this_peer->alias) {
    checksum_match m{ii->item_id, 0};
    iidb_iterate_by_state_and_checksum(ovd, 0, ii->checksum, other_with_checksum_cb, &m,
                                       iidb_flags(db_flags));
    if (m.found != 0) {
      OVLOG_ERR("failed to revive 0x%016llx which we should have (0x%016llx)\n",
                ull{ii->item_id}, ull{m.found});
      ftsvc().ftr_add(ovd, m.found, ii->checksum);
      if (ftr_revive(ovd, ii, ftr_flags) == 0) {
        OVLOG_DEBUG("second chance revive for 0x%016llx worked.\n", ull{ii->item_id});
        held.kept = true;
        return 0;
      }
      OVLOG_ERR("still failed to revive 0x%016llx which we should have (0x%016llx)\n",
                ull{ii->item_id}, ull{m.found});
    } else {
      OVLOG_ERR("failed to revive 0x%016llx (le:0x%016llx)\n", ull{ii->item_id},
                ull{ii->last_editor_id});
    }
  }
  peer_state* host = (ii->state & kStatePendingFault) ? peer
                                                      : find_best_host_for_file(ovd, ii, peer,
                                                                                db_flags);
  if (host == nullptr) {
    ii->state &= ~(kStateFtrDltoken | kStateInFtr);
    ii->state |= kStateNeedsFtr | kStateFailedFtr;
    ii->stored_state |= kStateInFtr;
    ii->stored_state &= ~kStateFailedFtr;
    write_state(ovd, ii, db_flags, true);
    return -1;
  }
  const bool online = ftsvc().peer_is_online(host) != 0;
  if (!online && is_cloud(host)) {
    OVLOG_DEBUG("there's a pending reconnection to NBL, updating 0x%016llx\n", ull{ii->item_id});
    if (!(ii->state & kStateNeedsFtr)) {
      ii->state |= kStateNeedsFtr;
      ii->state &= ~(kStateInFtr | kStateFailedFtr);
    }
  }
  const int32_t running = host->num_ftr_gets.load();
  if (online && running < kMaxFtrGets) {
    if (do_ftr_get(ovd, ii, host, ftr_flags) != 0) return -1;
    held.kept = true;
    if (!is_cloud(host)) ftsvc().schedule_sync(ovd, host, db_flags | 0x400);
    return 0;
  }
  if (!((ii->state & kStateNeedsFtr) && !(ii->state & (kStateInFtr | kStateFailedFtr)))) {
    ii->state |= kStateNeedsFtr;
    ii->state &= ~(kStateInFtr | kStateFailedFtr);
    write_state(ovd, ii, db_flags, true);
    OVLOG_DEBUG("pended ftr-get #%d from peer 0x%04x %s with ftr-flags 0x%x\n", running,
                host->alias, item_display_name(ii), ftr_flags);
  }
  if (!online) {
    OVLOG_DEBUG("scheduled sync with peer 0x%04x (%s)\n", host->alias, item_display_name(ii));
    ftsvc().schedule_sync(ovd, host, db_flags);
  }
  return 0;
}

int item_needing_ftr_cb(void* ctx, item_info* ii) {
  auto* pass = static_cast<restart_pass*>(ctx);
  ovd_state* ovd = pass->ovd;
  if (ovd_is_stopping(ovd)) return -1;
  if (ii->state & kStatePkgRoot) return 0;
  if (ovd->autodownload && (ii->state & (kStateFault | kStateInFaultedDir)) &&
      !(ii->state & kStatePendingFault))
    return 0;
  if (S_ISDIR(ii->mode)) {
    OVLOG_ERR("item 0x%016llx is a directory and shouldn't needs-ftr. Removing the flags.\n",
              ull{ii->item_id});
    update_item_state_unsafe(ovd, ii->item_id, kTransferStates, 0);
    return 0;
  }
  if (ii->size != 0 && (!pass->peer_ok || !ftsvc().transfer_may_retry(ovd, ii, pass->peer))) {
    OVLOG_DEBUG("not requesting item 0x%016llx (sz: %lld) from peer 0x%04x because it's not "
                "ok.\n",
                ull{ii->item_id}, static_cast<long long>(ii->size), pass->peer->alias);
    return 0;
  }
  pass->ids.push_back(ii->item_id);
  const auto collected = static_cast<int32_t>(pass->ids.size());
  return collected >= kMaxFtrGets || collected + pass->running >= kMaxFtrGets ? -1 : 0;
}

int restart_fault_cb(void* ctx, item_info* ii) {
  auto* ovd = static_cast<ovd_state*>(ctx);
  if (ovd_is_stopping(ovd)) return -1;
  char path[OVD_PATH_MAX];
  if (iidb_get_path_for_item(ii, path, ovd, 0, nullptr, IIDB_LOCK_HELD) <= 0)
    OVLOG_ERR("failed to get the path for item 0x%016llx\n", ull{ii->item_id});
  return 0;
}

void set_restart_faults_delay_ms(int ms) { g_restart_delay_ms.store(ms); }

void* restart_faults(void* arg) {
  auto* ovd = static_cast<ovd_state*>(arg);
  OVLOG_DEBUG("pausing a bit before searching for all faults and re-enqueuing them.\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(g_restart_delay_ms.load()));
  if (!ovd_is_stopping(ovd)) iidb_iterate_all_faults(ovd, ovd);
  return nullptr;
}

namespace {

// Whether data produced in line (an empty or revived file) is staged already: the completion
// writes the item's row, not the caller's record.
bool came_back_staged(ovd_state* ovd, uint64_t item_id) {
  item_info now{};
  now.item_id = item_id;
  const bool staged = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &now, IIDB_WITH_DEAD) == 0 &&
                      (now.state & kStateStaged);
  free_item_info_fields(&now);
  return staged;
}

// One restart pass: the items collected and scheduled. The number that came back staged, or -1
// when the passes are over.
int run_restart_pass(ovd_state* ovd, peer_state* peer, bool* full) {
  restart_pass pass;
  pass.ovd = ovd;
  pass.peer = peer;
  pass.peer_ok = true;
  pass.running = peer->num_ftr_gets.load();
  iidb_iterate_needed_ftrs(ovd, is_cloud(peer) ? 1 : 0, &pass);
  if (pass.ids.empty()) {
    OVLOG_DEBUG("did not find any ftrs to restart for peer 0x%04x\n", peer->alias);
    peer->check_for_ftrs = 0;
    return -1;
  }
  OVLOG_DEBUG("found %d ftrs to restart for peer 0x%04x (%d active)\n",
              static_cast<int>(pass.ids.size()), peer->alias, pass.running);
  int completed = 0;
  for (uint64_t id : pass.ids) {
    item_info ii{};
    ii.item_id = id;
    // The item lock is held while the record is written back. The live row: a shadow row
    // describes the old version on disk, not the one to fetch.
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii,
                      IIDB_WITH_DEAD | IIDB_TAKE_ITEM_LOCK | IIDB_KEEP_LIVE_ROW) != 0) {
      OVLOG_ERR("failed to get item 0x%016llx to start an ftr for it.\n", ull{id});
      ftsvc().remove_failed_transfer(ovd, &ii, nullptr);
      free_item_info_fields(&ii);
      continue;
    }
    if (ii.state & kStateDead) {
      OVLOG_DEBUG("0x%016llx is dead but also marked for transfer.  cleaning up.\n", ull{id});
      ii.state &= ~(kStateNeedsFtr | kStateFailedFtr);
      write_state(ovd, &ii, 0);
      ftsvc().remove_failed_transfer(ovd, &ii, nullptr);
    } else if (!(ii.state & (kStateNeedsFtr | kStateFailedFtr))) {
      OVLOG_DEBUG("item 0x%016llx %s no longer needs to be transferred\n", ull{id},
                  item_display_name(&ii));
    } else if (!(ii.state & kStateInFtr) &&
               (ovd->autodownload || (ii.state & kStateSavedConflict) ||
                is_generation_item(&ii) ||
                !(ii.state & (kStateNotLiveYet | kStateDataDropped)) ||
                (ii.state & kStateForceFetch))) {
      char hook[OVD_NAME_MAX + 96];
      const int n = std::snprintf(hook, sizeof hook,
                                  "ftr download-resumes filename:%s checksum:0x%llx\n",
                                  item_display_name(&ii),
                                  ull{checksum_head(ii.checksum)});
      if (n > 0) omnivel::send_test_hook(hook, std::min(static_cast<size_t>(n), sizeof hook - 1));
      if (ftr_schedule_get(ovd, peer, &ii, 0) != 0)
        OVLOG_DEBUG("failed scheduling ftr for 0x%016llx\n", ull{id});
      else if (came_back_staged(ovd, id))
        ++completed;
    }
    free_item_info_fields(&ii);
  }
  *full = pass.ids.size() >= static_cast<size_t>(kMaxFtrGets) ||
          peer->num_ftr_gets.load() >= kMaxFtrGets;
  return completed;
}

}  // namespace

int ftr_start_next_transfers(ovd_state* ovd, peer_state* peer) {
  if (ovd->time_to_die.load()) return 0;
  if (!ftsvc().peer_is_online(peer)) {
    OVLOG_DEBUG("skipping transfers since peer is not online.\n");
  } else if (peer->num_ftr_gets.load() > kMaxFtrGets - 1) {
    OVLOG_DEBUG("%d ftrs still in progress, not resuming any.\n", peer->num_ftr_gets.load());
  } else {
    const bool server = peer_flags(peer) & kPeerServer;
    for (int extra = 0;; ++extra) {
      if (ovd->time_to_die.load()) return 0;
      bool full = false;
      const int completed = run_restart_pass(ovd, peer, &full);
      if (completed < 0) break;
      if (server && completed > 0) {
        OVLOG_DEBUG("peer 0x%04x num completed in line == %d\n", peer->alias, completed);
        if (extra < 4096) continue;
        peer->check_for_ftrs = 1;
        break;
      }
      if (full) peer->check_for_ftrs = 1;
      else OVLOG_DEBUG("leaving with check_for_ftrs = %d\n", peer->check_for_ftrs);
      break;
    }
    iidb_flush(0, ovd);
  }
  ftsvc().send_pending_requests(ovd, peer);
  return 0;
}

}  // namespace ovd
