/*
 * Finishes a transfer once its bytes have arrived or failed to arrive. download_complete loads the
 * item, checks size and checksum, moves the file to a stage path named after the item id, applies
 * or strips attributes, marks the row staged and hands it on to go live. Endings that fail after
 * the item was found mostly run through failure_route, which either schedules another get or
 * records the failure. A second group of functions answers whether an item, its package members,
 * its conflict original and the losers of that original still wait for data. Calls that reach the
 * rest of the daemon go largely through one replaceable table, g_svc, and db_flags tells each step
 * whether the caller already holds the database lock.
 */
#include "transfer/download_complete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/copyfile.h"
#include "port/metadata_blob.h"
#include "port/ovd_files.h"
#include "port/xattr.h"
#include "sync/quota.h"
#include "tracking/fsevents.h"
#include "tracking/roots.h"
#include "itemdb/iidb_paths.h"
#include "platform/omnivel/file_ops.h"
#include "tracking/coordinated_io.h"
#include "tracking/item_lock.h"
#include "transfer/cloud_transfer.h"
#include "transfer/emulated_store.h"
#include "transfer/file_transfer.h"
#include "transfer/file_transfer_services.h"
#include "transfer/http.h"
#include "transfer/make_live.h"
#include "transfer/peer_connection.h"
#include "sync/kill.h"
#include "sync/peer.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// A failed transfer counts as pending just like a running or wanted one, so one failed member or
// loser keeps its whole group waiting.
constexpr uint64_t kTransferBits = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
constexpr uint64_t kNotLiveBits = kStateNotLiveYet | kStateShadowed | kStatePendingFault |
                                  kStateFault | kStateStaged;

// Returns a string of its own, so one log call can print several states without them sharing a
// buffer.
std::string state_text(uint64_t state) {
  char buf[1024];
  describe_item_state(buf, sizeof buf, state);
  return buf;
}

// Only the low 48 bits decide: a parent_id of 0x0003000000000001 masks to 1 and is a generation,
// 0x0003000000000002 is not. The top 16 bits may hold anything.
bool is_generation(const item_info* ii) { return (ii->parent_id & 0xFFFFFFFFFFFFull) == 1; }

// db_flags can also carry kDbNoCloudHost, which is meant for scheduling a get; the database calls
// receive the lock bit alone.
int db_lock_flag(int db_flags) { return db_flags & IIDB_LOCK_HELD; }

// A record that frees its fields when it goes.
struct owned_item {
  // Zeroed at the start, so the destructor has null fields to free when no row was ever loaded.
  item_info ii{};
  ~owned_item() { free_item_info_fields(&ii); }
};

// The id goes into the record first because the lookup takes its key from there. Returns 0 when
// the row was found.
int load(ovd_state* ovd, uint64_t id, item_info* out, int db_flags) {
  out->item_id = id;
  return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, out, db_lock_flag(db_flags));
}

// Carries the answers out of a walk over package contents; root serves only the log text.
struct member_walk {
  ovd_state* ovd;
  const item_info* root;
  bool pending = false;
  bool not_live = false;
};

// Dead, orphaned and unreadable members are passed over, so they can't hold a package back.
// Not-live is noted before the transfer test, so a member that is both sets both answers.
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
  // rfind with position 0 is a prefix test, so a name that continues after this text is skipped as
  // well.
  if (what == COPYFILE_WHAT_XATTR && state != nullptr &&
      state->xattr_name.rfind("com.zarvin.acl.text", 0) == 0)
    return COPYFILE_SKIP;
  return xattr_copyfile_cb(what, stage, state, src, dst, ctx);
}

// A fault goes live directly; nothing is staged for it and no peer sent it.
int fault_live(ovd_state* ovd, item_info* ii, const char* live_path, int db_flags) {
  return make_items_live_for_master(ovd, ii, live_path, db_flags, nullptr, nullptr);
}
int coordinated_write(ovd_state* ovd, item_info* ii, peer_state* peer, int db_flags) {
  return schedule_file_update_in_coordinated_write(ovd, ii, peer, db_flags);
}
// This adapter and engine_add look the table up at each call instead of keeping a pointer, so a
// replacement of the file-transfer services takes effect here too.
bool may_retry(ovd_state* ovd, const item_info* ii, peer_state* peer) {
  return file_transfer_current_services().transfer_may_retry(ovd, ii, peer);
}
int engine_add(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]) {
  return file_transfer_current_services().ftr_add(ovd, item_id, checksum);
}

// Read without a lock, so it has to be swapped while no transfer is running. Its initializer only
// stores function addresses and therefore depends on no other static object.
download_complete_services g_svc = download_complete_default_services();

}  // namespace

download_complete_services download_complete_default_services() {
  download_complete_services s{};
  s.ftr_dir_for_root = ftr_dir_for_root;
  s.make_items_live_for_master = fault_live;
  s.schedule_write = coordinated_write;
  s.ftr_remove = ftr_remove_item_id;
  s.transfer_may_retry = may_retry;
  s.peer_is_online = peer_is_online;
  s.ftr_schedule_get = ftr_schedule_get;
  s.add_failed_transfer = add_failed_transfer;
  s.remove_failed_transfer = remove_failed_transfer;
  s.ftr_add = engine_add;
  s.note_transfer_end = service_note_transfer_end;
  return s;
}

// Returns the path length, or -1 without a transfer directory or with too small a buffer. The name
// depends on the id alone: item 0x2a always gets stage-0x000000000000002a, so a later attempt
// meets the file an earlier one left.
int ftr_stage_path(ovd_state* ovd, uint64_t item_id, uint64_t root_id, char* buf, size_t size) {
  char dir[OVD_PATH_MAX];
  if (g_svc.ftr_dir_for_root(ovd, root_id, dir, sizeof dir) <= 0) return -1;
  const int n = std::snprintf(buf, size, "%s/stage-0x%016llx", dir, ull{item_id});
  // A result of size or more means snprintf cut the text, and a cut path would name a different
  // file.
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

// The table is copied, so the caller's may go away after the call. Null brings the defaults back.
void download_complete_set_services(const download_complete_services* s) {
  g_svc = s != nullptr ? *s : download_complete_default_services();
}

// Judges by the state bits first and walks the contents only for the root of a weak package, whose
// members go live on their own account. Any other package is judged by its root alone.
bool item_is_already_live(ovd_state* ovd, const item_info* ii, int db_flags) {
  // This is kTransferBits and kNotLiveBits together, plus kStateLostConflict.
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

// Returns 1 while data is awaited, 0 when it is all there. is_live may be null; otherwise it is
// only ever lowered: it is tested when it comes in true, and left as it was when the answer is 1.
// For a package root this is more than a query, since it can clear the root's transfer bits in the
// record and in the database.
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
    // While the low status bit is unset, the transaction for this package still runs, and its
    // member rows can't settle the question yet. The scope ends before the walk, so state_lock is
    // not held across database work.
    if (ovd->pkg_txn.root_id == related->item_id && !(ovd->pkg_txn.status & 0x1)) {
      OVLOG_DEBUG("txn in progress for pkg 0x%016llx\n", ull{related->item_id});
      return 1;
    }
  }
  member_walk w{ovd, related};
  iidb_iterate_pkg_contents(ovd, related->item_id, 0, UINT64_MAX, pkg_member_cb, &w,
                            db_lock_flag(db_flags));
  if (w.pending) return 1;
  // No member waits any more, so transfer bits left on the root are out of date. The root is the
  // last to lose them, and its size leaves the pending figure at the same time.
  if (related->state & kTransferBits) {
    OVLOG_DEBUG("item 0x%016llx was the last transferring item in pkg 0x%016llx %s\n",
                ull{related->item_id}, ull{related->item_id},
                state_text(related->state).c_str());
    related->state &= ~kTransferBits;
    // The first mask is cleared and the second set; other state bits in the row stay untouched.
    iidb_update_item_state(ovd, related->item_id, kTransferBits, 0, db_lock_flag(db_flags));
    if (related->size != 0)
      track_file_change(ovd, related, 0, -static_cast<int64_t>(related->size), 0);
  }
  // Has to follow the clearing above: with a transfer bit still set, the root would be reported as
  // not live.
  if (is_live != nullptr && *is_live) *is_live = item_is_already_live(ovd, related, db_flags);
  return 0;
}

int related_file_pending_ftr(ovd_state* ovd, item_info* ii, int db_flags) {
  return item_has_related_file_pending_ftr(ovd, ii, nullptr, nullptr, db_flags);
}

// Returns 1 while the original or one of its losers waits for data, or when that can't be
// established, and 0 when all have it. master_id is filled in either way, aggregate_state only
// together with 0. Both may be null.
int item_has_related_file_pending_ftr(ovd_state* ovd, item_info* ii, uint64_t* master_id,
                                      uint64_t* aggregate_state, int db_flags) {
  uint64_t mid = ii->item_id;
  // The generation test comes first, so a generation that also sits in a package is followed to
  // its original through hardlink_id, not to the package root.
  if (is_generation(ii)) mid = ii->hardlink_id;
  else if (ii->state & kStateInPkg) mid = ii->pkg_root_id;
  if (master_id != nullptr) *master_id = mid;
  owned_item master;
  item_info* m = ii;
  // When the item is its own master, m points at the caller's record, and the state changes below
  // show up there.
  if (mid != ii->item_id) {
    // An original that can't be loaded counts as pending: the caller waits until its row arrives.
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
    // Set in memory as well as in the row, so the rest of this call works with the corrected state
    // even if the database update fails.
    m->state |= kStateConflicted;
    if (iidb_update_item_state(ovd, mid, 0, kStateConflicted, db_lock_flag(db_flags)) != 0)
      OVLOG_ERR("failed to update master 0x%016llx\n", ull{mid});
  }
  if (m->state & kStateOrphan) return 1;
  // A pending rename is taken from the original only; the losers add nothing but kStateNotLiveYet.
  uint64_t aggregate = m->state & kStatePendingRename;
  // Must start out true, because item_is_pending_ftr leaves a false value alone.
  bool live = true;
  if (item_is_pending_ftr(ovd, m, &live, db_flags) != 0) return 1;
  if (m == ii && !live) aggregate |= kStateNotLiveYet;
  if (m != ii && !live) aggregate |= kStateNotLiveYet;
  std::vector<uint64_t> losers;
  if (iidb_get_loser_ids_for_original(ovd, mid, kNotLiveBits,
                                      kStateOrphan | kStateDead | kStateLacksPerms, &losers,
                                      db_lock_flag(db_flags)) != 0) {
    // Without the list nobody can tell whether a loser still waits, so the answer is pending.
    OVLOG_ERR("failed getting losers for 0x%016llx\n", ull{mid});
    return 1;
  }
  for (uint64_t lid : losers) {
    owned_item l;
    item_info* lp = &l.ii;
    // For the item itself the caller's record is used, so bits cleared by the check land in it and
    // not in a second copy. A loser whose row can't be loaded is skipped, unlike a missing
    // original.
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

// Removes each attribute it can and keeps going after a failure. Returns -1 if the list could not
// be read or a removal failed, else 0.
int strip_xattrs(const char* path) {
  std::vector<char> names;
  ssize_t n = ovd::listxattr(path, nullptr, 0);
  if (n < 0) return -1;
  // The spare byte keeps the buffer non-empty for a file without attributes; with size 0 the
  // second call would again only ask for the length.
  names.resize(static_cast<size_t>(n) + 1);
  n = ovd::listxattr(path, names.data(), names.size());
  if (n < 0) return -1;
  int rc = 0;
  for (ssize_t at = 0; at < n;) {
    const char* name = names.data() + at;
    const size_t len = std::strlen(name);
    // ENODATA means the attribute vanished after it was listed, which is the wanted result anyway.
    if (len > 0 && ovd::removexattr(path, name) != 0 && errno != ENODATA) rc = -1;
    // Names lie end to end, each closed by a zero byte. For "user.a" and "user.bc" the list is 15
    // bytes long, and the offset goes 0, 7, 15 and stops.
    at += static_cast<ssize_t>(len) + 1;
  }
  return rc;
}

// The unpacking works from a file, so the blob is first written to a packed file in the root's
// transfer directory and then unpacked onto target. Returns 0 only when the unpacking succeeded.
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
  // A blob already in the record is borrowed and stays the record's. Otherwise a copy is fetched,
  // which fetched frees on return, and size is replaced by the length that came with it.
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
  // A file left under this name is emptied by O_TRUNC, while a symbolic link there makes the open
  // fail through O_NOFOLLOW.
  if (fd < 0) {
    OVLOG_ERR("could not create packed metadata file @ %s (%s)\n", packed, std::strerror(errno));
    return -1;
  }
  // A short write counts as a failure, so a partial blob is never unpacked.
  const bool written = copyfile_pwrite_full(fd, blob, size, 0) == static_cast<ssize_t>(size);
  ::close(fd);
  // Turns 0 only after a successful unpack. Every path from here reaches the unlink at the end, so
  // the packed file does not outlive the call.
  int rc = -1;
  if (!written) {
    OVLOG_ERR("failed to write %lld bytes to %s for 0x%016llx\n", static_cast<long long>(size),
              packed, ull{ii->item_id});
  } else {
    copyfile_state* st = copyfile_state_alloc();
    if (st == nullptr) {
      OVLOG_ERR("setting copyfile state failed %s\n", std::strerror(errno));
    } else {
      // Has to be installed before the copy starts, since this callback is what filters the
      // attributes.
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

// Wakes the main loop and records the fraction for the item; 512 of 2048 bytes gives 0.25. With a
// total of 0 the transfer counts as complete, which also avoids the division. The transfer flag
// for a held database lock is turned into the database's own.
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

namespace {

int lock_flag_of(int db_flags) { return db_flags & IIDB_LOCK_HELD; }

void send_hook(const std::string& text) { omnivel::send_test_hook(text.data(), text.size()); }

// The flags change under the peer's lock while exchanges run: read them there.
bool is_cloud(peer_state* peer) { return peer != nullptr && (peer_flags(peer) & kPeerNimbrel); }

// Plain files, package roots and members of weak packages count; only members of whole packages
// don't.
bool counts_for_quota(const item_info* ii) {
  // Members of a whole package are counted with their root.
  return !((ii->state & kStateInPkg) && !(ii->state & kStateWeakPkg));
}

// The top 16 bits of the editor id are the device's alias: 0x0003000000000007 belongs to alias 3.
// Before this device's own peer is known the answer is false.
bool last_editor_is_me(ovd_state* ovd, const item_info* ii) {
  return ovd->this_peer != nullptr && (ii->last_editor_id >> 48) == ovd->this_peer->alias;
}

// Stores the state field alone; other changes in the record stay in memory. A failed write is
// logged and the caller carries on.
void write_state(ovd_state* ovd, item_info* ii, int db_flags) {
  if (iidb_update_item(ovd, ii, kFieldState, db_lock_flag(db_flags)) != 0)
    OVLOG_ERR("failed to update item 0x%016llx\n", ull{ii->item_id});
}

// The peer a failed transfer is tried again from: another online peer the back-off allows,
// else the same one unless it is the cloud.
peer_state* refetch_host(ovd_state* ovd, item_info* ii, peer_state* peer) {
  // List order decides: the first peer that fits is taken. The peer that just failed is left for
  // last.
  for (peer_state* p = ovd->peer_list_head; p != nullptr; p = p->next) {
    if (p == peer || p == ovd->this_peer) continue;
    if (g_svc.peer_is_online(p) && g_svc.transfer_may_retry(ovd, ii, p)) return p;
  }
  if (!is_cloud(peer) && peer != ovd->this_peer && g_svc.transfer_may_retry(ovd, ii, peer))
    return peer;
  return nullptr;
}

// Settles an item whose transfer ended without usable data. If the row still asks for data and
// another device made the last edit, it looks for a host and starts a new get; otherwise it
// records the failure, unless the item is dead or the get was called off. The state is changed in
// ii and then written, so ii must be a freshly loaded record.
void failure_route(ovd_state* ovd, peer_state* peer, item_info* ii, int db_flags) {
  const bool dead = ii->state & kStateDead;
  const bool me = last_editor_is_me(ovd, ii);
  if (!me && dead && (ii->state & (kStateFault | kStatePendingFault))) {
    OVLOG_DEBUG("0x%016llx is now dead but it's also a fault... cleaning up.\n", ull{ii->item_id});
    ii->state &= ~(kStateFault | kStatePendingFault);
  }
  // Taken off while a new get is attempted and put back at the end if none could be started, so
  // the wish for the data is not lost.
  bool refetch = (ii->state & kStateNeedsFtr) && !me;
  if (refetch) ii->state &= ~kStateNeedsFtr;
  // The cloud cancelled its download tokens: such a get did not fail, it was called off.
  bool record = true;
  if (is_cloud(peer) && (ii->state & kStateFtrDltoken)) {
    if (peer_flags(peer) & kPeerCancelDltokenFtrs) {
      OVLOG_DEBUG("not adding a failed transfer for 0x%016llx\n", ull{ii->item_id});
      record = false;
    }
  }
  // Only now may the token bit go: the test for a cancelled cloud get above depends on it.
  ii->state &= ~(kStateInFtr | kStateFtrDltoken);
  // The bytes no longer count as on their way. For a 4096-byte item the changes are 0 and -4096,
  // where a successful download reports 4096 and -4096.
  if (counts_for_quota(ii) && ii->size != 0)
    track_file_change(ovd, ii, 0, -static_cast<int64_t>(ii->size), 0);
  if (!dead && !refetch && record) {
    g_svc.add_failed_transfer(ovd, ii, peer);
    ii->state |= kStateFailedFtr;
    peer->check_for_ftrs = 1;
  }
  if ((ii->state & kStateShadowed) && !refetch) {
    if (!me) {
      // The version still on disk waits too: its row shows the transfer failed.
      item_info shadow{};
      shadow.item_id = ii->item_id;
      // Keeps reading and rewriting the shadow row one step under the database lock. The guard is
      // told whether the caller holds it already, and the calls inside pass IIDB_LOCK_HELD for
      // that reason.
      iidb_lock_guard g(ovd, lock_flag_of(db_flags));
      if (get_item(ovd, &shadow, 1, IIDB_KEY_ITEM_ID) != 0) {
        OVLOG_ERR("did not find the shadow item for item 0x%016llx\n", ull{ii->item_id});
        // Without a shadow row the bit on the item is wrong, so it is dropped.
        ii->state &= ~kStateShadowed;
      } else {
        shadow.state &= ~kStateInFtr;
        if (!dead) shadow.state |= kStateFailedFtr;
        if (iidb_update_shadow_item(ovd, &shadow, kFieldState, IIDB_LOCK_HELD) != 0)
          OVLOG_ERR("failed to turn off the TRANSFERRING bit on item 0x%016llx\n",
                    ull{ii->item_id});
      }
      free_item_info_fields(&shadow);
    } else {
      // After an edit made on this device the shadow row is deleted rather than marked as failed.
      iidb_delete_shadow_item(ii, db_lock_flag(db_flags), ovd);
    }
  }
  // Written before a new get is scheduled, so the row no longer says a transfer is running when
  // the scheduler is called.
  write_state(ovd, ii, db_flags);
  peer_state* host = refetch && !(ii->state & kStatePendingFault) ? refetch_host(ovd, ii, peer)
                                                                  : nullptr;
  if (host != nullptr &&
      g_svc.ftr_schedule_get(ovd, host, ii, db_lock_flag(db_flags) |
                                                ((db_flags & kDbNoCloudHost) ? kDbNoCloudHost : 0)) == 0) {
    OVLOG_DEBUG("restarted transfer for item 0x%016llx (change_id 0x%016llx)\n", ull{ii->item_id},
                ull{ii->change_id});
    return;
  }
  // Reached when no new get was started. Take an item in transfer that also needs data: both bits
  // were cleared and written above; with no host, kStateNeedsFtr returns here and is written
  // again. A dead item that wanted no refetch is already settled.
  if (refetch || !dead) {
    if (refetch) OVLOG_DEBUG("unable to restart transfer of item 0x%016llx\n", ull{ii->item_id});
    ii->state &= ~(kStateFtrDltoken | kStateInFtr);
    if (refetch) ii->state |= kStateNeedsFtr;
    write_state(ovd, ii, db_flags);
  }
}

// The emulated cloud puts nothing in a root: the checked data goes into its store, from which it
// serves the item, and the item simply has its data.
int keep_in_emulated_store(ovd_state* ovd, peer_state* peer, item_info* ii, const char* path,
                           int db_flags) {
  // Directories and empty files have no bytes to store, so they skip both the store and the
  // engine's registration below.
  const bool has_bytes = ii->size != 0 && (ii->mode & kModeTypeMask) != kModeDir;
  if (has_bytes && emulated_store_keep(ovd, ii->checksum, path) != 0) {
    failure_route(ovd, peer, ii, db_flags);
    return -1;
  }
  ii->state &= ~(kStateInFtr | kStateNeedsFtr | kStateFailedFtr | kStateBlockFtr |
                 kStateForceFetch | kStateDataDropped | kStateFtrDltoken);
  ii->state |= kStateInCloud;  // devices may now fetch it from here
  write_state(ovd, ii, db_flags);
  g_svc.remove_failed_transfer(ovd, ii, nullptr);
  if (has_bytes) g_svc.ftr_add(ovd, ii->item_id, ii->checksum);
  OVLOG_DEBUG("item %s is in the store\n", ii->filename ? ii->filename : "");
  return 0;
}

std::string checksum_text(const uint8_t* sum) {
  char buf[64];
  static const uint8_t zero[21] = {};
  describe_checksum(buf, sizeof buf, sum != nullptr ? sum : zero);
  return buf;
}

}  // namespace

// Takes the end of a transfer, good or bad; a null path means that no data came. Returns 0 once
// the item is staged or in the emulated store, and -1 otherwise. The checksum may be null only for
// an empty item or a directory. On success the file at path has normally been moved away to the
// stage path.
int download_complete(ovd_state* ovd, peer_state* peer, uint64_t item_id,
                      const uint8_t checksum[21], const char* path, int flags) {
  if (peer == nullptr) {
    OVLOG_ERR("passed a BOGUS null peer for item-id 0x%016llx\n", ull{item_id});
    return -1;
  }
  // During shutdown nothing is touched: the row keeps its transfer bits and the peer its count.
  if (ovd->time_to_die.load() != 0) {
    OVLOG_NOTICE("Ignoring download_complete callback for 0x%016llx, as it's time to die\n",
                 ull{item_id});
    return -1;
  }
  g_svc.note_transfer_end(ovd, item_id);
  wake_main_loop(ovd, false);
  const bool emulated = emulated_store_active(ovd);
  if (emulated) emulated_store_transfer_ended(ovd, item_id);
  int db_flags = (flags & kCompleteDbLockHeld) ? IIDB_LOCK_HELD : 0;
  // Travels through failure_route into the scheduling of a new get, so a retry after "no data"
  // does not turn to the cloud.
  if (flags & kCompleteNoData) db_flags |= kDbNoCloudHost;
  // Dead rows are asked for as well, so that a deletion during the transfer is handled below
  // instead of looking like an unknown item. The item lock is taken only for data that was neither
  // produced nor copied locally.
  const int lookup = (flags & (kCompleteProducedLocally | kCompleteLocalCopy))
                         ? (IIDB_KEEP_LIVE_ROW | IIDB_WITH_DEAD)
                         : (IIDB_KEEP_LIVE_ROW | IIDB_WITH_DEAD | IIDB_TAKE_ITEM_LOCK);
  owned_item item;
  item_info* ii = &item.ii;
  ii->item_id = item_id;
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, ii, lookup | db_lock_flag(db_flags)) != 0) {
    OVLOG_ERR("download complete of 0x%016llx to temp \"%s\": cannot find item in db\n",
              ull{item_id}, path ? path : "");
    // With the row gone, a record holding just the id is used to clear an earlier failure entry.
    item_info bare{};
    bare.item_id = item_id;
    g_svc.remove_failed_transfer(ovd, &bare, nullptr);
    // The peer's count drops once on each route past the shutdown check: here, for a dead item, or
    // just after that for a live one.
    peer_decr_ftr_count(peer);
    return -1;
  }
  if (ii->state & kStateDead) {
    OVLOG_DEBUG("0x%016llx %s transfer but it's dead %s\n", ull{item_id},
                path ? "completed" : "failed", state_text(ii->state).c_str());
    struct stat st;
    if (path != nullptr && checksum != nullptr && ::lstat(path, &st) == 0 && st.st_size > 0) {
      OVLOG_DEBUG("saving item 0x%016llx just in case...\n", ull{item_id});
      // Changes this record only; failure_route writes nothing but the state field.
      std::memcpy(ii->checksum, checksum, 21);
      g_svc.ftr_remove(ovd, item_id, path);
    }
    peer_decr_ftr_count(peer);
    failure_route(ovd, peer, ii, db_flags);
    return -1;
  }
  // Other transfers with this peer are still outstanding. The mark and the signal share one hold
  // of state_lock, so the flusher can't wake between them and miss the mark.
  if (peer_decr_ftr_count(peer) > 0 && g_svc.peer_is_online(peer)) {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    peer->check_for_ftrs = 1;
    signal_flusher_locked(ovd);
  }
  // Success clears kStateInFtr, so a second completion for the same item stops here and leaves the
  // row alone. Local production or copying never set the bit and is let through, but only with
  // this device as the peer.
  if (!(ii->state & kStateInFtr)) {
    if ((flags & (kCompleteProducedLocally | kCompleteLocalCopy)) && peer == ovd->this_peer) {
      OVLOG_DEBUG("a local file copy completed for 0x%016llx\n", ull{item_id});
    } else {
      OVLOG_ERR("0x%016llx isn't marked transferring: %s!\n", ull{item_id},
                state_text(ii->state).c_str());
      return -1;
    }
  }
  // Uploads the cloud refused while this transfer ran are asked again once it is done.
  nbl_ping_after_download(ovd, ii);
  {
    uint64_t head = 0;  // the checksum's first eight bytes
    // Builds the number with the first byte highest: bytes 01 02 up to 08 print as
    // 0x102030405060708. A null checksum prints as 0x0.
    for (int i = 0; checksum != nullptr && i < 8; ++i) head = (head << 8) | checksum[i];
    char tail[32];
    std::snprintf(tail, sizeof tail, " checksum:0x%llx\n", ull{head});
    send_hook(std::string("ftr download-ends filename:") + (ii->filename ? ii->filename : "") +
              tail);
  }
  const bool is_dir = (ii->mode & kModeTypeMask) == kModeDir;
  if (path == nullptr || (ii->size != 0 && !is_dir && checksum == nullptr)) {
    OVLOG_ERR("failed to transfer file data for 0x%016llx\n", ull{item_id});
    // A generation or loser-package member that can no longer be complete goes (the kill
    // takes the db lock itself, so not for a caller that holds it).
    if (!(db_flags & IIDB_LOCK_HELD) && kill_generation_if_necessary(ii, ovd) == 0) return -1;
    failure_route(ovd, peer, ii, db_flags);
    return -1;
  }
  // The received data is checked against the item, with the signature made from its bytes.
  struct stat st;
  if (::lstat(path, &st) != 0) {
    OVLOG_ERR("stat 0x%016llx at '%s' failed (%s)\n", ull{item_id}, path, std::strerror(errno));
    failure_route(ovd, peer, ii, db_flags);
    return -1;
  }
  // lstat doesn't follow links, so the size is compared for regular files only; a link or
  // directory has a size of its own that says nothing about the item.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != ii->size) {
    OVLOG_ERR("item-id 0x%016llx (%s) has size %lld but we expected to get %lld. failing "
              "transfer.\n",
              ull{item_id}, ii->filename ? ii->filename : "", static_cast<long long>(st.st_size),
              static_cast<long long>(ii->size));
    failure_route(ovd, peer, ii, db_flags);
    return -1;
  }
  // The row was read after the transfer ended, so data for a version replaced in the meantime
  // fails here. failure_route then fetches again if the row asks for it.
  if (checksum != nullptr && std::memcmp(checksum, ii->checksum, 21) != 0) {
    OVLOG_ERR("item 0x%016llx in temp \"%s\" doesn't match the latest version: sizes %llu and "
              "hashes %s,%s\n",
              ull{item_id}, path, ull{ii->size}, checksum_text(checksum).c_str(),
              checksum_text(ii->checksum).c_str());
    failure_route(ovd, peer, ii, db_flags);
    return -1;
  }
  // Comes after the size and checksum tests, so the emulated store gets checked data too, and
  // before anything is staged.
  if (emulated) return keep_in_emulated_store(ovd, peer, ii, path, db_flags);
  OVLOG_DEBUG("item %s downloaded to '%s'\n", ii->filename ? ii->filename : "", path);
  send_hook(std::string("sync pre-file-done filename:") + (ii->filename ? ii->filename : "") +
            "\n");
  char stage[OVD_PATH_MAX];
  if (ftr_stage_path(ovd, item_id, ii->root_id, stage, sizeof stage) <= 0) {
    OVLOG_ERR("can't get stage path for 0x%016llx\n", ull{item_id});
    failure_route(ovd, peer, ii, db_flags);
    return -1;
  }
  // A package root only needs its directory, and one left by an earlier attempt will do; path is
  // not moved.
  if (ii->state & kStatePkgRoot) {
    if (::mkdir(stage, 0755) != 0 && errno != EEXIST) {
      OVLOG_ERR("item 0x%016llx failed renaming \"%s\" to \"%s\" (%s)\n", ull{item_id}, path,
                stage, std::strerror(errno));
      failure_route(ovd, peer, ii, db_flags);
      return -1;
    }
  } else {
    // A stage file left by an earlier attempt goes first: the move never replaces.
    struct stat old;
    // If the data already lies at the stage path there is nothing to move, and the unlink would
    // delete the download itself.
    if (std::strcmp(path, stage) != 0 && ::lstat(stage, &old) == 0 && !S_ISDIR(old.st_mode))
      ::unlink(stage);
    if (std::strcmp(path, stage) != 0 && omnivel::OVRename(path, stage) != 0) {
      OVLOG_ERR("item 0x%016llx failed renaming \"%s\" to \"%s\" (%s)\n", ull{item_id}, path,
                stage, std::strerror(errno));
      failure_route(ovd, peer, ii, db_flags);
      return -1;
    }
    OVLOG_DEBUG("staged item 0x%016llx at '%s'\n", ull{item_id}, stage);
  }
  // A failure in either branch is logged at most and does not stop the item from being staged.
  if (ii->state & kStateMeta) {
    apply_metadata_blob_to_item(ovd, ii, stage, db_flags);
  } else {
    OVLOG_DEBUG("making sure item 0x%016llx @ %s has no xattrs or acl's\n", ull{item_id}, stage);
    strip_xattrs(stage);
  }
  // Follows the move, so the staged bit is written only when the stage path holds the data. If the
  // process ends in between, the row still says in transfer, and the next attempt clears the
  // leftover file.
  ii->state &= ~(kStateInFtr | kStateNeedsFtr | kStateFailedFtr | kStateBlockFtr |
                 kStateForceFetch | kStateDataDropped);
  if (is_cloud(peer)) ii->state &= ~kStateFtrDltoken;
  ii->state |= kStateStaged;
  if (iidb_update_item(ovd, ii, kFieldState, db_lock_flag(db_flags)) != 0)
    OVLOG_ERR("failed to mark 0x%016llx as staged in the iidb\n", ull{item_id});
  if (counts_for_quota(ii) && ii->size != 0)
    track_file_change(ovd, ii, static_cast<int64_t>(ii->size), -static_cast<int64_t>(ii->size), 0);
  g_svc.remove_failed_transfer(ovd, ii, nullptr);
  const uint64_t only = kStateOnlyEmbedded | kStateOnlyDesktop | kStateOnlyServer |
                        kStateOnlyUnused;
  // An item without a device restriction goes on, and so does one that names desktop among others.
  // One limited to, say, kStateOnlyEmbedded stays staged.
  if (!(ii->state & only) || (ii->state & kStateOnlyDesktop)) {
    if (ii->state & kStateFault) {
      char live[OVD_PATH_MAX];
      if (iidb_get_path_for_item(ii, live, ovd, 0, nullptr, db_lock_flag(db_flags)) < 0)
        OVLOG_ERR("Can't get path for item 0x%016llx\n", ull{item_id});
      else
        g_svc.make_items_live_for_master(ovd, ii, live, 0);
    } else {
      // The record's item lock goes before the coordinated write may take it.
      if (ii->lock != nullptr) release_item_lock(ii);
      // The result is not looked at: the download is done once staged, whatever becomes of the
      // write.
      g_svc.schedule_write(ovd, ii, peer, db_lock_flag(db_flags));
    }
  } else {
    OVLOG_DEBUG("item 0x%016llx is not intended for %s devices.  leaving it staged.\n",
                ull{item_id}, "desktop");
  }
  if ((flags & kCompleteFromChunkStore) && checksum != nullptr) g_svc.ftr_add(ovd, item_id, checksum);
  // Each finished download releases one waiting notice per online peer: a count of 3 becomes 2,
  // and that peer is marked for another metadata sync.
  for (peer_state* p = ovd->peer_list_head; p != nullptr; p = p->next) {
    if (p == peer || p == ovd->this_peer || !g_svc.peer_is_online(p)) continue;
    int32_t n = p->sent_ftr_not_ready.load();
    if (n <= 0) continue;
    OVLOG_DEBUG("will ping peer 0x%04x now that transfers (0x%016llx) have completed "
                "(sent-ftr-not-ready: %d).\n",
                p->alias, ull{item_id}, n);
    // fetch_sub returns the old value, hence the extra -1. The load above and this step are
    // separate, so two threads may both see 1; the second then gets -1 and puts the count back to
    // 0.
    if (p->sent_ftr_not_ready.fetch_sub(1) - 1 < 0) {
      OVLOG_ERR("oops, sent_ftr_not_ready went negative for peer 0x%04x\n", p->alias);
      p->sent_ftr_not_ready.store(0);
    }
    std::lock_guard<std::mutex> g(p->lock);
    p->flags |= kPeerSyncMeta;
    p->sent_local_rank = ~uint64_t{0};
  }
  return 0;
}

}  // namespace ovd
