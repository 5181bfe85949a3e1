/*
 * Applies one item record received from a peer to the local item database, and repairs duplicates
 * that end up at the same path. apply_remote_item matches the record with a local version, which
 * yields an update plan naming a winner, a loser and the work to do. apply_steps carries the plan
 * out in numbered steps sharing one apply_ctx. Steps change the plan's flags and the record's
 * state bits for later steps, so their order matters. Children of a remapped folder can go back
 * through apply_remote_item, so it must stay re-entrant.
 */
#include "sync/apply_remote.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iidb_remap.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "sync/apply_services.h"
#include "sync/collection.h"
#include "sync/conflict_losers.h"
#include "sync/id_counters.h"
#include "sync/knowledge.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "sync/update_plan.h"
#include "tracking/checksum.h"
#include "tracking/item_lock.h"

namespace ovd {

using ull = unsigned long long;

namespace {

// Package-transaction status bits this step reads or sets.
constexpr uint32_t kPkgStatusRootFetchForced = 0x4;
// Set in step 13 when a weak-package member brings more than a change-id-only update.
constexpr uint32_t kPkgStatusMeaningfulChange = 0x8;
// Makes insert_newii store package members as data-dropped instead of asking for their data.
constexpr uint32_t kPkgStatusRootDataDropped = 0x10;
// Set when rolling back the local package failed after rows had been written.
constexpr uint32_t kPkgStatusRollBack = 0x20;

// Step 7 takes these bits off items that are not to receive data.
constexpr uint64_t kTransferState = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
// Any of these on the local version keeps take_over_local_data from handing its file id and data
// to the winner.
constexpr uint64_t kNotFullyLocal =
    kStateInFtr | kStateNeedsFtr | kStateFailedFtr | kStatePendingFault | kStateFault;

bool is_dir(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeDir; }
bool is_regular(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeRegular; }
bool is_dead(const item_info* ii) { return (ii->state & kStateDead) != 0; }
// An item that lacks permissions is neither live nor dead, so !is_live does not mean is_dead.
bool is_live(const item_info* ii) { return !(ii->state & (kStateDead | kStateLacksPerms)); }
// A package root is a directory too, but it is handled as a unit with data, so it is left out
// here.
bool is_plain_folder(const item_info* ii) { return is_dir(ii) && !(ii->state & kStatePkgRoot); }
bool is_strong_pkg_member(const item_info* ii) {
  return (ii->state & kStateInPkg) && !(ii->state & kStateWeakPkg);
}
bool same_name(const char* a, const char* b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}
bool knows(peer_state* peer, const item_info* ii, uint64_t which) {
  return peer != nullptr && peer_knowledge_includes(peer, ii, which);
}

// Leaves an all-zero record, which may be cleared again; read_item and the failure paths rely on
// that.
void clear_record(item_info* ii) {
  free_item_info_fields(ii);
  std::memset(ii, 0, sizeof *ii);
}

const apply_services& svc() { return apply_current_services(); }

// Returns a copy made under the lock: its fields belong together, but may be out of date by the
// time they are used.
pkg_txn_state pkg_txn(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->pkg_txn;
}

// Takes the peer's own lock, so the caller must not hold it. When this is true, step 17 clears the
// not-live-yet mark and step 30 replays no children.
bool emulated_cloud(ovd_state* ovd) {
  peer_state* me = ovd->this_peer;
  if (me == nullptr) return false;
  std::lock_guard<std::mutex> g(me->lock);
  return (me->flags & kPeerFakeNbl) != 0;
}

void wake_flusher(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  signal_flusher_locked(ovd);
}

// A read of an item's live row, taking its lock when lock is set. 0 or the read's result; the
// record is cleared on a failure.
int read_item(ovd_state* ovd, uint64_t item_id, item_info* out, bool lock) {
  // Frees whatever out held, so out must be a valid or zeroed record on entry, never uninitialized
  // memory.
  clear_record(out);
  out->item_id = item_id;
  const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, out,
                               IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW |
                                   (lock ? IIDB_TAKE_ITEM_LOCK : 0));
  if (rc != 0) clear_record(out);
  return rc;
}

// The item becomes a dead id-match entry: its row stays so that the id can be followed, but it
// holds no file and no data. The write's result.
int make_dead_idmatch_entry(ovd_state* ovd, item_info* ii, bool newer_log) {
  ii->state &= ~kStatePendingDelete;
  ii->state |= kStateDead | kStateDeadIdmatch;
  ii->file_id = 0;
  ii->change_id = next_change_id(ovd);
  // The shadowed bit stays in ii->state after the shadow entry is gone; delete_loser reads it
  // afterwards to pass it on to the received item.
  if (ii->state & kStateShadowed) iidb_delete_shadow_item(ii, 0, ovd);
  char state[1024];
  describe_item_state(state, sizeof state, ii->state);
  const int rc =
      iidb_update_item(ovd, ii, kFieldChangeId | kFieldFileId | kFieldFilename | kFieldState, 0);
  if (rc != 0) {
    OVLOG_ERR("failed to update 0x%016llx to be a dead entry...\n", ull{ii->item_id});
  } else if (newer_log) {
    OVLOG_DEBUG("updated 0x%016llx to be a dead-idmatch entry (%s)...\n", ull{ii->item_id}, state);
  } else {
    OVLOG_DEBUG("updated 0x%016llx to be a dead entry (%s)...\n", ull{ii->item_id}, state);
  }
  return rc;
}

// What one apply holds besides the plan.
struct apply_ctx {
  ovd_state* ovd;
  peer_state* peer;
  // The caller's record, changed in place. apply_remote_item releases its lock but leaves its
  // fields for the caller to free.
  item_info* newii;
  item_update_plan plan;
  // The folder whose children step 30 replays: the received item, or the winner when an id is
  // deleted or remapped.
  uint64_t replay_folder = 0;
  // Set once the local version has been taken out of the tracked totals, so that update_newii and
  // step 23 do not take it out twice.
  bool local_quota_removed = false;

  apply_ctx(ovd_state* o, peer_state* p, item_info* n, uint32_t flags)
      : ovd(o), peer(p), newii(n), plan(flags) {}
  // Describes a real item only while local() is true; its fields are freed in step 28.
  item_info* mine() { return &plan.myii; }
  bool local() const { return plan.has_local_version(); }
  bool always_download() const { return ovd->autodownload != 0; }
};

// Step 4: a package root whose only news is the in-cloud mark of the cloud's copy.
bool apply_metadata_only_root(apply_ctx* c, uint32_t* update_flags) {
  item_info* n = c->newii;
  item_info* m = c->mine();
  if (!(n->state & kStatePkgRoot) || !c->local()) return false;
  // Any changed field beyond the change id and state is real news and is left to the normal steps.
  if (c->plan.changed_fields & ~(kFieldChangeId | kFieldState)) return false;
  if (!((n->state ^ m->state) & kStateInCloud)) return false;
  // If this device does not know the last edit yet, the content may be new and a metadata-only
  // update would hide that.
  if (!knows(c->ovd->this_peer, n, kKnowsLastEditorId)) return false;
  if (!(c->plan.flags & kPlanPkgUpdate) || (c->plan.flags & kPlanNeedsInsert)) return false;
  m->change_id = n->change_id;
  // Only the in-cloud bit is taken over; the other local state bits stay as they are.
  m->state = (m->state & ~kStateInCloud) | (n->state & kStateInCloud);
  if (iidb_update_item(c->ovd, m, kFieldChangeId | kFieldState, 0) != 0)
    OVLOG_ERR("failed to update item 0x%016llx in db\n", ull{m->item_id});
  // The flags are handed out here because apply_remote_item returns early on a result of 0 and
  // never reaches its own assignment. apply_pkg_apply_flags later tests the transaction's
  // root_plan_flags for APPLY_FLAGS.
  c->plan.flags = (c->plan.flags & ~(kPlanNeedsUpdate | kPlanPkgUpdate)) | APPLY_FLAGS;
  *update_flags = c->plan.flags;
  OVLOG_DEBUG("internal metadata-only change to 0x%016llx. converting into APPLY_FLAGS\n",
              ull{n->item_id});
  return true;
}

// Step 5: a member of a package whose root took only the in-cloud mark takes only that too.
bool apply_pkg_apply_flags(apply_ctx* c) {
  const pkg_txn_state txn = pkg_txn(c->ovd);
  // This compares the whole value, not one bit: a root with any other flag beside APPLY_FLAGS
  // sends its members through the normal steps.
  if (txn.root_id == 0 || txn.root_plan_flags != APPLY_FLAGS || !c->local()) return false;
  item_info* m = c->mine();
  // Must be worked out before the next line overwrites m->state. Only a bit going from clear to
  // set drops the failed-transfer entry.
  const bool becomes_in_cloud = !(m->state & kStateInCloud) && (c->newii->state & kStateInCloud);
  m->state = (m->state & ~kStateInCloud) | (c->newii->state & kStateInCloud);
  if (becomes_in_cloud) svc().remove_failed_transfer(c->ovd, m, nullptr);
  m->change_id = c->newii->change_id;
  if (iidb_update_item(c->ovd, m, kFieldChangeId | kFieldState, 0) != 0)
    OVLOG_ERR("failed to update item 0x%016llx in db\n", ull{m->item_id});
  OVLOG_DEBUG("merging in the in-cloud bit and setting change-id 0x%016llx on 0x%016llx because "
              "of PKG_APPLY_FLAGS\n",
              ull{m->change_id}, ull{m->item_id});
  return true;
}

// Step 9, a file or weak-package item: its losing version becomes a conflict generation. false
// when that failed for a local version whose data would go with it.
bool save_file_loser(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  item_info* m = c->mine();
  const bool lost = (c->plan.flags & kPlanLostConflict) != 0;
  // When the plan names no winner, the received item stands in for it if this device lost, else
  // the local one does.
  uint64_t original = c->plan.winner_id;
  if (original == 0) {
    OVLOG_ERR("loser is 0x%016llx but winner is NOT set.\n", ull{c->plan.loser_id});
    original = lost ? n->item_id : m->item_id;
  }
  // The local version is the loser when this device lost; else the received one is.
  item_info* losing = lost && c->local() ? m : n;
  // A live local file has data that would be lost without a generation row; this decides whether a
  // failure below stops the apply.
  const bool local_data = losing == m && is_live(m) && !is_dir(m);
  item_info gen{};
  int rc = create_conflict_loser(&gen, losing, ovd, original, 0);
  if (rc == 0) {
    gen.change_id = next_change_id(ovd);
    // The generation row starts out without data, so it is marked as waiting for a transfer.
    // Without automatic download it also needs force-fetch.
    gen.state |= kStateNotLiveYet | kStateNeedsFtr;
    if (!c->always_download()) gen.state |= kStateForceFetch;
    rc = iidb_insert_item(ovd, &gen);
    if (rc == 0) rc = iidb_save_xattr_if_needed(ovd, &gen);
    if (rc == 0) {
      // The valid change id moves on only after both the row and its extended attributes are
      // stored.
      set_last_valid_change_id(ovd, gen);
      OVLOG_DEBUG("created conflict loser 0x%016llx (c:0x%016llx) name: %s\n", ull{gen.item_id},
                  ull{gen.change_id}, gen.filename);
      track_file_change(ovd, &gen, static_cast<int64_t>(gen.size), 0,
                        static_cast<int64_t>(gen.size));
    }
  }
  clear_record(&gen);
  if (rc != 0) {
    OVLOG_ERR("failed to creat conflict loser from 0x%016llx (c:0x%016llx)\n",
              ull{losing->item_id}, ull{losing->change_id});
    // No generation exists for the received item to be in conflict with, so its mark is taken off
    // again.
    n->state &= ~kStateConflicted;
    // Without a loser nothing keeps the local data: leave the local version as it is.
    if (local_data) return false;
  }
  // This must happen before later steps delete or remap the loser, because the file is found
  // through the loser's path. A path result of 0 or less skips the link.
  if ((c->plan.flags & kPlanForceSavingLoser) && !(n->state & kStateNotLiveYet)) {
    char path[OVD_PATH_MAX];
    if (iidb_get_path_for_item(losing, path, ovd, 0, nullptr, 0) > 0) {
      OVLOG_DEBUG("saving data from 0x%016llx in purgatory\n", ull{losing->item_id});
      svc().ftr_save_with_link(losing, path, ovd);
    }
  }
  return true;
}

// Step 9, a package: the local package goes into a loser package. false when that was partial.
bool save_pkg_loser(apply_ctx* c) {
  uint64_t loser = 0;
  const int rc = rollback_pkg(&loser, c->ovd, c->mine(), kRollbackKeepShadows);
  if (rc != 0) {
    OVLOG_ERR("rolling back pkg 0x%016llx failed (%d)\n", ull{c->mine()->item_id}, rc);
    // A partial rollback wrote rows: the package being received must take them back with it.
    if (rc > 0) {
      // The status bit is set only while a package transaction is open, and the check and the
      // change share one lock so that the transaction cannot end in between.
      std::lock_guard<std::mutex> g(c->ovd->state_lock);
      if (c->ovd->pkg_txn.root_id != 0) c->ovd->pkg_txn.status |= kPkgStatusRollBack;
    }
    return false;
  }
  item_info pkg{};
  if (read_item(c->ovd, loser, &pkg, false) != 0) {
    OVLOG_ERR("can't fetch pkg loser 0x%016llx\n", ull{loser});
    // The loser package exists by now, so failing to read it back costs only its new change id and
    // does not stop the apply.
    return true;
  }
  pkg.change_id = next_change_id(c->ovd);
  if (iidb_update_item(c->ovd, &pkg, kFieldChangeId, 0) == 0) set_last_valid_change_id(c->ovd, pkg);
  clear_record(&pkg);
  return true;
}

// Step 9. false when the apply must stop.
bool save_loser(apply_ctx* c) {
  item_info* n = c->newii;
  item_info* m = c->mine();
  const uint32_t f = c->plan.flags;
  if (!(f & kPlanLoserWorthSaving)) return true;
  const bool force = (f & kPlanForceSavingLoser) != 0;
  // Here the winner is neither unset nor the received item, and nothing forces a copy: the local
  // version may be marked, but no generation is made.
  if (!(c->plan.winner_id == 0 || c->plan.winner_id == n->item_id || force)) {
    if (f & (kPlanForceSavingLoser | kPlanLostConflict | kPlanNeedsRemap | kPlanNeedsDelete)) {
      OVLOG_DEBUG("marking 0x%016llx as LOST-CONFLICT\n", ull{m->item_id});
      m->state |= kStateLostConflict;
    }
    return true;
  }
  if (!(f & (kPlanForceSavingLoser | kPlanLostConflict | kPlanNeedsRemap | kPlanNeedsDelete)))
    return true;
  // A plain folder has no data of its own to preserve, so a conflict mark is enough.
  if (is_plain_folder(n)) {
    OVLOG_DEBUG("marking dir 0x%016llx as CONFLICTED\n", ull{n->item_id});
    n->state |= kStateConflicted;
    return true;
  }
  // Without force, a local version that is not shadowed is not copied now. If it is live, the
  // received item carries the lost-conflict mark instead.
  if (!force && c->local() && !(m->state & kStateShadowed)) {
    if (is_live(m)) {
      OVLOG_DEBUG("marking 0x%016llx as LOST-CONFLICT\n", ull{n->item_id});
      n->state |= kStateLostConflict | kStateConflicted;
    }
    return true;
  }
  // Cleared because the loser is saved right here; the branches above leave the flag set for the
  // later steps.
  c->plan.flags &= ~kPlanLoserWorthSaving;
  OVLOG_DEBUG("myii is shadowed and we lost the conflict... creating a new loser now for "
              "0x%016llx!\n",
              ull{n->item_id});
  n->state |= kStateConflicted;
  // A strong package has to be kept as a whole, members included, while a file or weak-package
  // item needs just one generation row.
  if (c->local() && (m->state & kStatePkgRoot) && !(m->state & kStateWeakPkg))
    return save_pkg_loser(c);
  return save_file_loser(c);
}

// Step 18: whom to fetch the data from.
void schedule_transfer(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  n->state |= kStateNeedsFtr;
  const bool local_dead = c->local() && is_dead(c->mine());
  // Force-fetch matters only when items are not downloaded automatically. A dead local version
  // does not ask for it.
  if (!c->always_download() && !local_dead) {
    const bool have_it = !(n->state & (kStateNotLiveYet | kStateFault));
    // A strong member follows its root: once the root's fetch was forced, the member's is too,
    // even if the member is not here yet.
    const bool pkg_forced = is_strong_pkg_member(n) &&
                            (pkg_txn(ovd).status & kPkgStatusRootFetchForced);
    if (have_it || pkg_forced) {
      OVLOG_DEBUG("setting force-fetch on 0x%016llx because we already have it.\n",
                  ull{n->item_id});
      n->state |= kStateForceFetch;
    }
  }
  // The state has changed, so it must be among the fields that update_newii writes.
  c->plan.changed_fields |= kFieldState;
  const uint16_t own = ovd->this_peer != nullptr ? ovd->this_peer->alias : 0;
  // Data not ready at another device is parked as a failed transfer instead of being asked for. An
  // item last edited on this device goes on.
  if ((n->state & kStateNotReadyForFtr) && change_id_alias(n->last_editor_id) != own) {
    svc().add_failed_transfer(ovd, n, c->peer);
    return;
  }
  peer_state* from = c->peer;
  // A record from this device itself has no sender to ask. The last editor is preferred if online;
  // otherwise the peer named by the change id is taken, online or not.
  if (from == ovd->this_peer) {
    from = nullptr;
    peer_state* p = nullptr;
    if (get_peer_for_peer_id(ovd, change_id_alias(n->last_editor_id), &p) == 0 && p != nullptr &&
        svc().peer_is_online(p))
      from = p;
    if (from == nullptr && get_peer_for_peer_id(ovd, change_id_alias(n->change_id), &p) == 0 &&
        p != nullptr)
      from = p;
    // With no source known, the item keeps its needs-transfer mark but no peer is told to look for
    // it.
    if (from == nullptr) {
      OVLOG_ERR("can't get the last editor or change id peer for 0x%016llx!\n", ull{n->item_id});
      return;
    }
  }
  svc().remove_failed_transfer(ovd, n, nullptr);
  std::lock_guard<std::mutex> g(ovd->state_lock);
  // Flag and signal go under the same lock. wake_flusher cannot be used here, because it would
  // lock the same non-recursive mutex again.
  from->check_for_ftrs = 1;
  signal_flusher_locked(ovd);
}

// Step 19: the winner takes over what the losing local version had here.
void take_over_local_data(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  item_info* m = c->mine();
  OVLOG_DEBUG("removing 0x%016llx from ftr db\n", ull{m->item_id});
  svc().ftr_del(ovd, m->item_id);
  // A file id of 0 means the local version has no file to hand over.
  if (!(m->state & kNotFullyLocal) && m->file_id != 0) {
    // A winner still waiting for its own data does not adopt the local file; otherwise the file id
    // moves to it.
    const bool needs_ftr = (n->state & kStateNeedsFtr) != 0;
    if (!needs_ftr) {
      OVLOG_DEBUG("moving file-id %lld from 0x%016llx to conflict winner 0x%016llx\n",
                  static_cast<long long>(m->file_id), ull{m->item_id}, ull{n->item_id});
      n->file_id = m->file_id;
      c->plan.changed_fields |= kFieldFileId;
    }
    if (is_regular(n) && n->size > 0) {
      // Registered with the local version's checksum, since that describes the data at hand.
      svc().ftr_add(ovd, n->item_id, m->checksum);
      if (!needs_ftr && !is_strong_pkg_member(n))
        track_file_change(ovd, n, static_cast<int64_t>(n->size), 0, 0);
    }
  }
  // The staged file's path is made from the item id, so the file must be renamed when the id
  // changes. With equal ids there is nothing to move.
  if ((m->state & kStateStaged) && c->plan.loser_id != c->plan.winner_id) {
    char from[OVD_PATH_MAX];
    char to[OVD_PATH_MAX];
    if (svc().ftr_stage_path(ovd, c->plan.loser_id, m->root_id, from, sizeof from) > 0 &&
        svc().ftr_stage_path(ovd, c->plan.winner_id, n->root_id, to, sizeof to) > 0) {
      OVLOG_DEBUG("renaming staged item from \"%s\" to \"%s\"\n", from, to);
      if (omnivel::OVRename(from, to) != 0)
        OVLOG_ERR("failed renaming from '%s' to '%s' (%s)\n", from, to, std::strerror(errno));
    }
  }
}

// Step 20's kill of an id-match loser that is neither version at hand.
void kill_idmatch_loser(ovd_state* ovd, item_info* loser) {
  OVLOG_DEBUG("killing idmatch loser 0x%016llx\n", ull{loser->item_id});
  // A package root has its members deleted through delete_pkg_items; any other item loses just its
  // transfer entry.
  if (loser->state & kStatePkgRoot)
    iidb_iterate_pkg_contents(ovd, loser->item_id, 0, ~uint64_t{0}, delete_pkg_items, ovd, 0);
  else
    svc().ftr_del(ovd, loser->item_id);
}

// Step 20.
void mark_other_loser_dead(apply_ctx* c) {
  item_info* n = c->newii;
  const uint64_t loser_id = c->plan.loser_id;
  // Only a third item is marked dead here. The received and local versions are already held in
  // memory, and other steps deal with them.
  if (loser_id == n->item_id || loser_id == c->mine()->item_id || loser_id == 0) {
    OVLOG_DEBUG("NOT killing 0x%016llx because it's the same as newii 0x%016llx or myii "
                "0x%016llx\n",
                ull{loser_id}, ull{n->item_id}, ull{c->mine()->item_id});
    return;
  }
  item_info loser{};
  if (read_item(c->ovd, loser_id, &loser, true) != 0) return;
  // The dead row is written first: if that fails, the loser's transfer entry or package members
  // are left alone.
  if (make_dead_idmatch_entry(c->ovd, &loser, true) == 0) kill_idmatch_loser(c->ovd, &loser);
  clear_record(&loser);
}

// Step 21. -1 when the loser's row could not be deleted.
int delete_loser(apply_ctx* c, uint32_t update_flags) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  item_info* m = c->mine();
  const uint64_t loser_id = c->plan.loser_id;
  const uint64_t winner_id = c->plan.winner_id;
  // A copy taken on entry, so clearing needs-remap in the plan further down does not affect the
  // tests on f.
  const uint32_t f = c->plan.flags;
  OVLOG_DEBUG("deleting item 0x%016llx (myii 0x%016llx newii 0x%016llx; lock %p / %p; "
              "update_flags %x)\n",
              ull{loser_id}, ull{m->item_id}, ull{n->item_id}, static_cast<void*>(m->lock),
              static_cast<void*>(n->lock), update_flags);
  // The loser is the local version, the received one or a third item. If both versions carry the
  // losing id, it counts as the local one.
  const bool loser_is_mine = c->local() && loser_id == m->item_id;
  const bool loser_is_new = !loser_is_mine && loser_id == n->item_id;
  bool took_mine = false;
  item_info other{};
  if (loser_is_mine) {
    track_file_deletion(ovd, m);
    c->local_quota_removed = true;
    // A lock is taken only if the local version has none and is not the received item, which
    // apply_remote_item unlocks itself. took_mine ensures that only a lock taken here is released
    // here.
    if (m->lock == nullptr && m->item_id != n->item_id) took_mine = take_item_lock(ovd, m) == 0;
    // With the checksum unchanged no content was lost, so both marks go before m->state is handed
    // to the remap below.
    if ((m->state & (kStateLostConflict | kStateShadowed)) &&
        !(c->plan.changed_fields & kFieldChecksum)) {
      OVLOG_DEBUG("we have an idmatch loser that didn't change content.  turning off "
                  "lost-conflict for 0x%016llx\n",
                  ull{m->item_id});
      m->state &= ~(kStateLostConflict | kStateShadowed);
    }
    if (!(f & kPlanPathIdMixup)) iidb_remap_item_id(ovd, m->item_id, winner_id, m->state, 0);
  } else if (loser_is_new) {
    if (f & (kPlanWonLost | kPlanReplayChildren)) track_file_deletion(ovd, n);
    iidb_remap_item_id(ovd, n->item_id, winner_id, n->state, 0);
    if (f & kPlanForceSavingLoser) svc().ftr_del(ovd, n->item_id);
  } else {
    OVLOG_DEBUG("need to lock 0x%016llx but only have item info for 0x%016llx and 0x%016llx\n",
                ull{loser_id}, ull{n->item_id}, ull{m->item_id});
    if (read_item(ovd, loser_id, &other, true) == 0) {
      iidb_remap_item_id(ovd, loser_id, winner_id, other.state, 0);
      track_file_deletion(ovd, &other);
    }
  }
  int result = 0;
  if (!(f & kPlanIdmatchMarkLoserDead)) {
    // If exactly one version is dead, the row is not deleted; selected fields of the received
    // record are written instead.
    if (loser_is_mine && is_dead(m) != is_dead(n)) {
      OVLOG_DEBUG("updating idmatch loser 0x%016llx in the db because of a pending-delete.\n",
                  ull{loser_id});
      if (iidb_update_item(ovd, n, kFieldChangeId | kFieldParentId | kFieldFilename | kFieldState,
                           0) != 0)
        OVLOG_ERR("failed to update 0x%016llx\n", ull{n->item_id});
    } else if (iidb_delete_item(ovd, loser_id, 0) != 0) {
      OVLOG_ERR("failed to delete item 0x%016llx in db\n", ull{loser_id});
      result = -1;
    }
  } else if (loser_is_mine || loser_is_new) {
    make_dead_idmatch_entry(ovd, loser_is_mine ? m : n, false);
    OVLOG_DEBUG("turning NEEDS_REMAP off for 0x%016llx (loser: 0x%016llx; myii 0x%016llx)\n",
                ull{n->item_id}, ull{loser_id}, ull{m->item_id});
    // The dead entry already keeps the losing id, so step 27 must not write a remap entry for it.
    // Step 26 still runs because needs-delete stays set.
    c->plan.flags &= ~kPlanNeedsRemap;
    if (f & kPlanLostConflict) svc().note_item_id_change(ovd, m->item_id, n->item_id);
    // The received item takes over the shadowed bit in memory; the row written in step 22 can then
    // carry it.
    if (loser_is_mine && (m->state & kStateShadowed)) {
      OVLOG_DEBUG("migrating shadowed bit to 0x%016llx from 0x%016llx\n", ull{n->item_id},
                  ull{m->item_id});
      n->state |= kStateShadowed;
    }
  }
  // The id change is announced only when the row was dealt with, so a failed delete does not send
  // anyone to the winner.
  if (result == 0) svc().note_item_id_change(ovd, loser_id, winner_id);
  clear_record(&other);
  if (took_mine) release_item_lock(m);
  return result;
}

// Step 22, needs-insert. -1 when the row could not be inserted.
int insert_newii(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  // Looks for a different row with the same parent and name. An item about to be remapped, already
  // shadowed or without a name is not checked.
  if (!(c->plan.flags & kPlanNeedsRemap) && !(n->state & kStateShadowed) && n->filename != nullptr) {
    item_info there{};
    if (iidb_get_item_by_parent_and_name(ovd, n->filename, n->parent_id, &there, 0) == 0 &&
        there.item_id != n->item_id) {
      OVLOG_DEBUG("creating duplicate shadow item 0x%016llx of 0x%016llx because they're both at "
                  "the same path\n",
                  ull{n->item_id}, ull{there.item_id});
      n->state |= kStateShadowed;
      // A plain folder is only shadowed; items with data also get the lost-conflict mark, so that
      // the data is kept apart.
      if (!is_dir(n) || (n->state & kStatePkgRoot)) {
        OVLOG_DEBUG("also marking 0x%016llx as lost-conflict so that we do not lose the data from "
                    "0x%016llx\n",
                    ull{n->item_id}, ull{there.item_id});
        n->state |= kStateLostConflict;
      }
      item_info shadow{};
      // The shadow row is made from a copy, so its new local rank does not end up in the received
      // record.
      if (copy_item_info(&shadow, n) == 0) {
        shadow.local_rank = next_local_rank(ovd);
        if (iidb_insert_shadow_item(ovd, &shadow) != 0)
          OVLOG_ERR("failed to insert shadow item 0x%016llx\n", ull{n->item_id});
      }
      clear_record(&shadow);
    }
    clear_record(&there);
  }
  OVLOG_DEBUG("inserting new item 0x%016llx\n", ull{n->item_id});
  // When the package root has dropped its data, the member is not fetched either.
  if ((n->state & kStateInPkg) && (pkg_txn(ovd).status & kPkgStatusRootDataDropped)) {
    n->state &= ~kStateNeedsFtr;
    n->state |= kStateDataDropped;
  }
  if (iidb_insert_item(ovd, n) != 0) {
    OVLOG_ERR("failed to insert item 0x%016llx in db\n", ull{n->item_id});
    return -1;
  }
  // Counted only after the insert succeeded, so a failed one leaves the totals alone.
  if (is_live(n)) track_file_addition(ovd, n);
  return 0;
}

// Step 22, needs-update. -1 when the row could not be written.
int update_newii(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  item_info* m = c->mine();
  uint64_t& changed = c->plan.changed_fields;
  if (c->local()) {
    // Tracks the difference between the versions. A live file replaced by a larger one is a
    // deletion of the old and an addition of the new; coming to life is only an addition, dying
    // only a deletion. A mere rename changes none of the tested fields and tracks nothing.
    if (is_live(n) && is_live(m) && (changed & (kFieldSize | kFieldChecksum | kFieldEaSize))) {
      OVLOG_DEBUG("new item 0x%016llx is not dead, and myii 0x%016llx isn't either, tracking "
                  "deletion/addition\n",
                  ull{n->item_id}, ull{m->item_id});
      if (!c->local_quota_removed) track_file_deletion(ovd, m);
      c->local_quota_removed = true;
      track_file_addition(ovd, n);
    } else if (is_live(n) && !is_live(m)) {
      OVLOG_DEBUG("new item 0x%016llx is not dead, and myii 0x%016llx is, tracking addition\n",
                  ull{n->item_id}, ull{m->item_id});
      track_file_addition(ovd, n);
    } else if (is_dead(n) && is_live(m)) {
      OVLOG_DEBUG("new item 0x%016llx is dead, but myii 0x%016llx is not, tracking deletion\n",
                  ull{n->item_id}, ull{m->item_id});
      if (!c->local_quota_removed) track_file_deletion(ovd, m);
      c->local_quota_removed = true;
    }
  }
  // The refresh bit is a request to the current apply, set by remap_loser and validate_duplicates,
  // and must not remain in the stored row.
  if (n->state & kStateNeedsRefresh) {
    changed |= kFieldState;
    n->state &= ~kStateNeedsRefresh;
  }
  if (n->state & kStateInPkg) {
    // A new change id alone does not count as a change to the package.
    if (changed & ~kFieldChangeId) {
      std::lock_guard<std::mutex> g(ovd->state_lock);
      ++ovd->pkg_txn.change_count;
    }
    // A member row written without a new change id gets a new local rank, so that the write still
    // leaves a trace in the local order.
    if (!(changed & kFieldChangeId)) {
      n->local_rank = next_local_rank(ovd);
      changed |= kFieldLocalRank;
    }
  }
  // The updated bit accompanies this one write and is taken off the record right after, whether
  // the write worked or not.
  n->state |= kStateUpdated;
  const int rc = iidb_update_item(ovd, n, changed, 0);
  n->state &= ~kStateUpdated;
  if (rc != 0) {
    OVLOG_ERR("failed to update item 0x%016llx in db\n", ull{n->item_id});
    return -1;
  }
  // Leads step 25 to advance the last valid change id. Strong package members are left out of
  // this.
  if ((changed & (kFieldChangeId | kFieldLocalRank)) && !is_strong_pkg_member(n))
    c->plan.flags |= kPlanFsWorkHandedOn;
  if (is_generation_item(n)) {
    // hardlink_id names the generation's original, which is marked conflicted as well. A failure
    // is logged but does not undo the update.
    if (!(n->state & kStateSavedConflict) &&
        iidb_update_item_state(ovd, n->hardlink_id, 0, kStateConflicted, 0) != 0)
      OVLOG_ERR("failed to update conflicted state for original item 0x%016llx\n",
                ull{n->hardlink_id});
    const bool dead_same = !c->local() || is_dead(n) == is_dead(m);
    // Only bookkeeping changed and the item did not die or revive. Clearing all flags switches off
    // the later steps that depend on them, and the caller gets 0.
    if ((changed == 0 || changed == (kFieldChangeId | kFieldState)) && dead_same)
      c->plan.flags = 0;
  }
  return 0;
}

// Step 24. -1 when the blob could not be stored.
int store_blob(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  // A record marked as having attributes but carrying no blob matches neither branch, and the
  // stored blob is left alone.
  if ((n->state & kStateMeta) && n->xattr_blob != nullptr) {
    uint8_t* sum = item_make_xattr_checksum(n);
    if (sum == nullptr) return -1;
    // The old checksum is freed first; the new one then belongs to the record and is freed with
    // it.
    std::free(n->xattr_checksum);
    n->xattr_checksum = sum;
    if (iidb_store_xattr_blob(ovd, &n->item_id, n->xattr_blob, n->xattr_size, sum, 0) != 0) {
      OVLOG_ERR("failed to store xattr blob for 0x%016llx (%lld bytes)\n", ull{n->item_id},
                static_cast<long long>(n->xattr_size));
      return -1;
    }
  } else if (!(n->state & kStateMeta) && !(n->state & kStateDeadIdmatch) && c->local() &&
             (c->mine()->state & kStateMeta)) {
    // The received version has no attributes while the local one had, so the stored blob would be
    // stale. A dead id-match entry keeps its blob.
    OVLOG_DEBUG("removing xattr blob for 0x%016llx\n", ull{n->item_id});
    iidb_remove_xattr_blob(ovd, &n->item_id, 0);
  }
  return 0;
}

// Step 26: what referred to the loser refers to the winner, a folder's children included.
void remap_loser(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  const uint64_t loser_id = c->plan.loser_id;
  const uint64_t winner_id = c->plan.winner_id;
  OVLOG_DEBUG("remapping idmatch loser 0x%016llx to 0x%016llx\n", ull{loser_id}, ull{winner_id});
  if (c->plan.flags & kPlanWonConflict) add_remap_entry(c->peer, loser_id, winner_id);
  // The state passed on belongs to the version that carries the losing id, or to the local version
  // when the loser is a third item.
  const uint64_t state = loser_id == n->item_id ? n->state : c->mine()->state;
  iidb_remap_item_id(ovd, loser_id, winner_id, state, 0);
  svc().note_item_id_change(ovd, loser_id, winner_id);
  // Only a plain folder has children to move, so other items are finished here.
  if (!is_plain_folder(n)) return;
  uint32_t count = 0;
  item_info* children = get_children_of_parent_id(ovd, loser_id, IIDB_ITER_WITH_DEAD, &count);
  if (children == nullptr) return;
  // True when the received folder itself lost its id. Children that were orphans under that id can
  // now be attached to the winner and applied again.
  const bool fixup = loser_id == n->item_id;
  OVLOG_DEBUG("remapping parent-id of %d children of idmatch loser 0x%016llx to be 0x%016llx "
              "(fixup: %d)\n",
              static_cast<int>(count), ull{loser_id}, ull{winner_id}, fixup ? 1 : 0);
  bool wrote = false;
  for (uint32_t i = 0; i < count; ++i) {
    item_info* child = &children[i];
    const bool orphan = (child->state & kStateOrphan) != 0;
    // If the received folder did not lose, orphans keep the old parent id and are not replayed
    // here.
    if (orphan && !fixup) continue;
    child->parent_id = winner_id;
    if (iidb_update_item(ovd, child, kFieldParentId, 0) != 0) {
      OVLOG_ERR("failed to update item 0x%016llx in db\n", ull{child->item_id});
      continue;
    }
    wrote = true;
    if (!orphan) continue;
    OVLOG_DEBUG("refreshing 0x%016llx\n", ull{child->item_id});
    // A copy is applied because apply_remote_item changes its record, while the array has to stay
    // intact for free_item_list.
    item_info again{};
    if (copy_item_info(&again, child) != 0) continue;
    again.state |= kStateNeedsRefresh;
    uint32_t flags = kPlanReplayChildren;
    // This is a nested apply with flags of its own; a child folder that gets remapped can bring in
    // its own children in the same way.
    apply_remote_item(ovd, c->peer, &again, &flags);
    if (again.state & kStatePkgRoot) svc().make_item_live_if_ready(ovd, c->peer, &again, 0);
    clear_record(&again);
  }
  free_item_list(children, count);
  // Done once for the whole batch, and only if at least one child row was written.
  if (wrote) set_last_valid_change_id(ovd, *n);
}

// Step 27: the loser's id stays as a remap entry that leads to the winner.
void write_remap_entry(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  item_info* m = c->mine();
  const uint64_t loser_id = c->plan.loser_id;
  const uint64_t winner_id = c->plan.winner_id;
  // If this device lost, the existing row of the losing id is converted; otherwise a new row is
  // inserted for it.
  if (c->plan.flags & kPlanLostConflict) {
    OVLOG_DEBUG("turning id-match-loser 0x%016llx into remap-entry 0x%016llx->0x%016llx\n",
                ull{loser_id}, ull{loser_id}, ull{winner_id});
    item_info loser{};
    if (c->local() && loser_id == m->item_id) {
      // A copy is altered, so the local record stays intact for step 28 to free.
      if (copy_item_info(&loser, m) != 0) return;
      // Skipped for the received item's id, because apply_remote_item releases that lock itself.
      if (loser_id != n->item_id) take_item_lock(ovd, &loser);
    } else {
      OVLOG_DEBUG("need to lock 0x%016llx but only have item info for 0x%016llx and 0x%016llx\n",
                  ull{loser_id}, ull{n->item_id}, ull{m->item_id});
      if (loser_id == n->item_id) {
        if (copy_item_info(&loser, n) != 0) return;
      } else if (read_item(ovd, loser_id, &loser, true) != 0) {
        return;
      }
    }
    // The whole state is replaced; none of the loser's former bits survive.
    loser.state = kStateRemapEntry | kStateDead;
    // In a remap entry this field holds the winner's id, while in a conflict generation it names
    // the original.
    loser.hardlink_id = winner_id;
    // The change id is not written, so a converted row keeps the one it has. An inserted entry
    // draws a new one below.
    const uint64_t fields =
        kAllFieldsMask & ~(kFieldItemId | kFieldChangeId | kFieldLocalRank | kFieldBlob |
                           kFieldStoredState);
    if (iidb_update_item(ovd, &loser, fields, 0) != 0)
      OVLOG_ERR("failed to turn 0x%016llx into a remap-entry ->0x%016llx in db\n", ull{loser_id},
                ull{winner_id});
    svc().note_item_id_change(ovd, loser_id, winner_id);
    clear_record(&loser);
    return;
  }
  item_info entry{};
  entry.item_id = loser_id;
  entry.hardlink_id = winner_id;
  entry.change_id = next_change_id(ovd);
  entry.state = kStateRemapEntry | kStateDead;
  entry.root_id = n->root_id;
  const bool borrow = loser_id == n->item_id;
  // The entry has the same id as the received item and uses its lock for the insert. The pointer
  // is removed again before the entry is cleared, so the lock stays with n.
  if (borrow) entry.lock = n->lock;
  if (iidb_insert_item(ovd, &entry) != 0)
    OVLOG_ERR("failed to insert remap-entry 0x%016llx->0x%016llx in db\n", ull{loser_id},
              ull{winner_id});
  if (borrow) entry.lock = nullptr;
  clear_record(&entry);
}

// Step 29: a conflict generation marks its original, and is fetched when the original is here.
void mark_original_of_generation(apply_ctx* c) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  item_info original{};
  if (read_item(ovd, n->hardlink_id, &original, false) != 0) {
    OVLOG_ERR("can't find original item 0x%016llx for conflict loser 0x%016llx\n",
              ull{n->hardlink_id}, ull{n->item_id});
    return;
  }
  if (!(original.state & kStateConflicted)) {
    OVLOG_DEBUG("marking original 0x%016llx item conflicted for loser 0x%016llx\n",
                ull{original.item_id}, ull{n->item_id});
    iidb_update_item_state(ovd, original.item_id, 0, kStateConflicted, 0);
  }
  // The loser is wanted only if the original is present here; an original still on its way or
  // faulted forces nothing.
  if (!(original.state & (kStateNotLiveYet | kStateFault))) {
    c->plan.flags |= kPlanLoserFetchForced;
    if (!(original.state & kStatePkgRoot)) {
      OVLOG_DEBUG("forcing-fetch of conflict-loser 0x%016llx because the original is live.\n",
                  ull{n->item_id});
      n->state |= kStateNeedsFtr | kStateForceFetch;
      // The generation's row was already written in step 22, so the bits set in the record need a
      // separate write to reach the database.
      if (iidb_update_item_state(ovd, n->item_id, 0, kStateNeedsFtr | kStateForceFetch, 0) != 0)
        OVLOG_ERR("failed to set force-fetch on 0x%016llx\n", ull{n->item_id});
    }
  }
  clear_record(&original);
}

// Gives 1 when apply_remote_item is to go on with its closing steps, 0 when the item is settled
// already, and -1 on failure. Rows written before a failing step are not undone here.
int apply_steps(apply_ctx* c, uint32_t* update_flags) {
  ovd_state* ovd = c->ovd;
  item_info* n = c->newii;
  item_info* m = c->mine();
  item_update_plan& plan = c->plan;

  // 3. A generation keeps its size once it is in the store.
  if (is_generation_item(n) && !is_dead(n) && c->local() && (plan.changed_fields & kFieldSize) &&
      n->size < m->size) {
    OVLOG_ERR("the size of an item in the genstore can't change (%lld / %lld) on 0x%016llx\n",
              static_cast<long long>(n->size), static_cast<long long>(m->size), ull{n->item_id});
    // Both the field bit and the value are reset: with 100 bytes stored and 80 received, all later
    // steps see 100 and no size change.
    plan.changed_fields &= ~kFieldSize;
    n->size = m->size;
  }
  // 4, 5.
  if (apply_metadata_only_root(c, update_flags)) return 0;
  if (apply_pkg_apply_flags(c)) return 0;
  // 6.
  c->replay_folder = n->item_id;
  if ((plan.flags & (kPlanNeedsDelete | kPlanNeedsRemap)) && plan.winner_id != 0)
    c->replay_folder = plan.winner_id;
  // 7.
  if (n->state & (kStateOrphan | kStateDead | kStateLacksPerms)) {
    // Must come before step 18, which would otherwise schedule a transfer for an item that is not
    // to have data here.
    plan.flags &= ~kPlanNeedsFtr;
    n->state &= ~kTransferState;
  }
  // 8.
  if (is_dead(n) && (n->state & kStateDeadIdmatch) && c->local() && is_dead(m) &&
      n->parent_id == m->parent_id && same_name(n->filename, m->filename)) {
    OVLOG_DEBUG("ignoring dead idmatch item 0x%016llx for 0x%016llx (%s / %s)\n", ull{n->item_id},
                ull{m->item_id}, item_display_name(n), item_display_name(m));
    // Both versions are dead and have the same place and name, so there is nothing to write.
    return 0;
  }
  if (n->state & kStateDeadIdmatch) {
    OVLOG_DEBUG("dealing with dead-idmatch loser 0x%016llx (0x%016llx / newii 0x%016llx)\n",
                ull{plan.loser_id}, ull{m->item_id}, ull{n->item_id});
  } else if (is_dead(n) && c->local() && !is_dead(m) && debug_on()) {
    char ns[64];
    char ms[64];
    describe_checksum(ns, sizeof ns, n->checksum);
    describe_checksum(ms, sizeof ms, m->checksum);
    OVLOG_DEBUG("dealing with dead item i:0x%016llx n:'%s' s:%s was i:0x%016llx n:'%s' s:%s\n",
                ull{n->item_id}, item_display_name(n), ns, ull{m->item_id}, item_display_name(m),
                ms);
  }
  // 9.
  if (!save_loser(c)) return -1;
  // 10.
  if ((n->state & kStateInPkg) && (plan.flags & (kPlanNeedsInsert | kPlanWonConflict))) {
    // Counts inserts and won conflicts; update_newii counts changed fields on its own.
    std::lock_guard<std::mutex> g(ovd->state_lock);
    ++ovd->pkg_txn.change_count;
  }
  // 11.
  item_update(&plan, n);
  if (!(n->state & kStateNotReadyForFtr)) svc().remove_failed_transfer(ovd, n, nullptr);
  // 12.
  if (plan.flags == 0 && c->local() && (n->state & kStateConflicted) &&
      !(m->state & kStateConflicted)) {
    OVLOG_WARN("item 0x%016llx came in marked CONFLICTED but ours is not!\n", ull{n->item_id});
    m->state |= kStateConflicted;
    if (m->item_id != n->item_id) {
      OVLOG_DEBUG("difference in item id's 0x%016llx != 0x%016llx\n", ull{m->item_id},
                  ull{n->item_id});
      // The mark is meant for the row with the received id, so the local record is pointed at it
      // before the write.
      m->item_id = n->item_id;
    }
    if (iidb_update_item(ovd, m, kFieldState, 0) != 0)
      OVLOG_ERR("failed to update item 0x%016llx in db\n", ull{m->item_id});
  }
  // 13.
  if ((n->state & kStateWeakPkg) && !(n->state & kStatePkgRoot) && plan.flags != 0) {
    const uint64_t diff = c->local() ? (n->state ^ m->state) : 0;
    // A state that differs only in, say, the conflicted bit still counts as a change-id update,
    // while a different dead or in-cloud bit does not.
    if (!(plan.changed_fields & ~(kFieldChangeId | kFieldState)) &&
        !(plan.flags & kPlanNeedsInsert) &&
        !(diff & (kStateDead | kStateMeta | kStateInCloud | kStateHiddenExt))) {
      OVLOG_DEBUG("change-id only update for weakpkg item 0x%016llx\n", ull{n->item_id});
      plan.flags |= kPlanWeakPkgChangeIdOnly;
    } else {
      OVLOG_DEBUG("we have a meaningful change to weakpkg root 0x%016llx (0x%llx ^ 0x%llx == "
                  "0x%llx)\n",
                  ull{n->pkg_root_id}, ull{n->state}, ull{m->state}, ull{diff});
      std::lock_guard<std::mutex> g(ovd->state_lock);
      ovd->pkg_txn.status |= kPkgStatusMeaningfulChange;
    }
  }
  // 14.
  if (!(plan.changed_fields & (kFieldFilename | kFieldChecksum | kFieldModTime | kFieldMode)) &&
      (n->state & kStateHasLocalEdit)) {
    OVLOG_DEBUG("hmmm, item 0x%016llx isn't going to transfer but we think there was a local "
                "edit.\n",
                ull{n->item_id});
    // Name, checksum, modification time and mode are all unchanged, so the local-edit marks are
    // dropped. The field bit and needs-update make sure this reaches the row.
    n->state &= ~(kStateHasLocalEdit | kStateForceConflict);
    plan.changed_fields |= kFieldState;
    plan.flags |= kPlanNeedsUpdate;
  }
  // 15.
  if (is_live(n) && c->local() && is_dead(m) && (!is_dir(n) || (n->state & kStatePkgRoot)))
    n->state |= kStateNotLiveYet;
  // 16.
  if (plan.flags & (kPlanNeedsInsert | kPlanNeedsUpdate | kPlanWonLost)) {
    // Runs before the received row is written, so a failure here leaves that row unwritten.
    if (svc().handle_updated_fields(ovd, c->peer, n, &plan) != 0) {
      OVLOG_ERR("error handling diffs for 0x%016llx\n", ull{n->item_id});
      return -1;
    }
  }
  // 17.
  if (emulated_cloud(ovd)) n->state &= ~kStateNotLiveYet;
  // 18.
  if (!is_dir(n) && (plan.flags & kPlanNeedsFtr)) schedule_transfer(c);
  // 19.
  if (c->local() && plan.loser_id == m->item_id && (plan.flags & (kPlanNeedsDelete | kPlanNeedsRemap)))
    take_over_local_data(c);
  // 20, 21.
  if (!(plan.flags & kPlanNeedsDelete)) {
    if ((!is_dir(n) || (n->state & kStatePkgRoot)) && (plan.flags & kPlanIdmatchMarkLoserDead))
      mark_other_loser_dead(c);
  } else if (delete_loser(c, *update_flags) != 0) {
    return -1;
  }
  // 22.
  if (plan.flags & kPlanNeedsInsert) {
    // Insert takes precedence: with both flags set, the update is not done.
    if (insert_newii(c) != 0) return -1;
  } else if (plan.flags & kPlanNeedsUpdate) {
    if (update_newii(c) != 0) return -1;
  }
  // 23.
  if ((plan.flags & kPlanPkgUpdate) && !(plan.flags & kPlanNeedsRemap) && c->local() &&
      (m->state & kStatePkgRoot) && !c->local_quota_removed) {
    // Takes the package's whole old size off the totals, 500 bytes giving a change of -500, unless
    // an earlier step already tracked its deletion.
    track_file_change(ovd, m, -static_cast<int64_t>(m->size), 0, 0);
    c->local_quota_removed = true;
  }
  // 24.
  if (store_blob(c) != 0) return -1;
  // 25.
  if (plan.flags & kPlanFsWorkHandedOn) set_last_valid_change_id(ovd, *n);
  // 26, 27.
  if ((plan.flags & (kPlanNeedsDelete | kPlanNeedsRemap)) && plan.loser_id != 0) remap_loser(c);
  // Comes after remap_loser, which first moves references and children away from the losing id;
  // what is left of that id can then become a remap entry.
  if ((plan.flags & kPlanNeedsRemap) && plan.loser_id != 0) write_remap_entry(c);
  return 1;
}

}  // namespace

// Takes over the lock held in newii: every return path releases it, so the caller must not count
// on it afterwards. The record's fields remain the caller's.
int apply_remote_item(ovd_state* ovd, peer_state* peer, item_info* newii, uint32_t* update_flags) {
  // 1.
  if (newii->item_id == 0 || validate_item_info(newii) != 0) {
    OVLOG_ERR("item 0x%016llx is NOT VALID. (c:0x%016llx p:0x%016llx r:0x%016llx)\n",
              ull{newii->item_id}, ull{newii->change_id}, ull{newii->parent_id},
              ull{newii->root_id});
    release_item_lock(newii);
    return -1;
  }
  // A local package transaction on this item waits until the update is carried out.
  struct remote_update_mark {
    ovd_state* ovd;
    // The earlier value is put back rather than 0, because remap_loser can call in here while an
    // outer item is still being applied.
    uint64_t before;
    ~remote_update_mark() { ovd->remote_update_item.store(before); }
  } mark{ovd, ovd->remote_update_item.exchange(newii->item_id)};
  // 2.
  apply_ctx c(ovd, peer, newii, *update_flags);
  if (find_match_for_remote_item(peer, &c.plan, ovd, newii) != 0) {
    OVLOG_ERR("error finding match for 0x%016llx\n", ull{newii->item_id});
    release_item_lock(newii);
    return -1;
  }
  const int rc = apply_steps(&c, update_flags);
  // 28.
  clear_record(c.mine());
  // From here on the local version is gone, so the closing steps may use just newii, the plan's
  // flags and the replay folder.
  release_item_lock(newii);
  // On 0 or -1 the closing steps and the flusher signal are skipped, and update_flags keeps its
  // value unless step 4 set it.
  if (rc <= 0) return rc;
  // 29.
  if (is_generation_item(newii) && !is_dead(newii) && !c.always_download())
    mark_original_of_generation(&c);
  // 30.
  if (!emulated_cloud(ovd) && is_dir(newii) && (c.plan.flags & kPlanReplayChildren)) {
    // The replay gets flags of its own, so the children do not alter those returned for this item.
    uint32_t flags = 0;
    replay_children_updates(ovd, peer, c.replay_folder, &flags);
    if (newii->state & kStatePkgRoot) {
      // The package root draws its new rank only after its children have been replayed.
      newii->local_rank = next_local_rank(ovd);
      if (iidb_update_item(ovd, newii, kFieldLocalRank, 0) == 0)
        set_last_valid_change_id(ovd, *newii);
    }
  }
  // 31.
  wake_flusher(ovd);
  *update_flags = c.plan.flags;
  return 0;
}

// ---- Package members ----

int delete_pkg_items(void* ctx, item_info* member) {
  ovd_state* ovd = static_cast<ovd_state*>(ctx);
  OVLOG_DEBUG("deleting item 0x%016llx in pkg 0x%016llx\n", ull{member->item_id},
              ull{member->pkg_root_id});
  if (member->state & kStateShadowed) {
    OVLOG_DEBUG("deleting a shadowed item 0x%016llx in pkg 0x%016llx, so deleting its shadow\n",
                ull{member->item_id}, ull{member->pkg_root_id});
    iidb_delete_shadow_item(member, IIDB_LOCK_HELD, ovd);
  }
  if (!is_dir(member)) svc().ftr_del(ovd, member->item_id);
  // The member rows go through the cache when one is active, else straight to the db.
  iidb_delete_item(ovd, member->item_id, IIDB_LOCK_HELD);
  // Returns 0 in every case, so a member that could not be deleted is not reported to the walk.
  return 0;
}

// ---- Duplicates ----

namespace {

// Ids are gathered during the walk and repaired after it, because a repair writes rows and takes
// item locks.
struct duplicates_walk {
  ovd_state* ovd;
  std::vector<uint64_t> ids;
};

}  // namespace

// Lists an item only if looking up its own parent and name finds a different row. With items 7 and
// 9 both named "a" in one folder and the lookup giving 7, only 9 is listed.
int validate_item_cb(void* ctx, item_info* ii) {
  duplicates_walk* w = static_cast<duplicates_walk*>(ctx);
  OVLOG_DEBUG("examining duplicate item 0x%016llx\n", ull{ii->item_id});
  if (ii->filename == nullptr) return 0;
  item_info there{};
  const int rc =
      iidb_get_item_by_parent_and_name(w->ovd, ii->filename, ii->parent_id, &there, IIDB_LOCK_HELD);
  if (rc == 0 && there.item_id != ii->item_id) {
    OVLOG_DEBUG("found duplicate item 0x%016llx at the same path as 0x%016llx in parent folder "
                "0x%016llx\n",
                ull{ii->item_id}, ull{there.item_id}, ull{ii->parent_id});
    // Running out of memory must not throw through the database walk, so this duplicate is merely
    // left unrepaired.
    try {
      w->ids.push_back(ii->item_id);
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("no room to list duplicate 0x%016llx\n", ull{ii->item_id});
    }
  } else {
    OVLOG_DEBUG("no dup item exists in parent 0x%016llx w/name '%s'\n", ull{ii->parent_id},
                ii->filename);
  }
  clear_record(&there);
  return 0;
}

// Gives -1 only when the walk itself fails. Duplicates that cannot be read or applied are logged,
// and the others are still tried.
int validate_duplicates(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  OVLOG_DEBUG("validating any duplicate items received from 0x%04x\n", peer->alias);
  duplicates_walk w{ovd, {}};
  if (iidb_iterate_duplicates(ovd, &w) < 0) return -1;
  for (uint64_t id : w.ids) {
    item_info dup{};
    // The row is read again with its lock, since only the id was kept from the walk.
    // apply_remote_item then releases that lock.
    if (read_item(ovd, id, &dup, true) != 0) {
      OVLOG_ERR("could not fetch dup item 0x%016llx to fix it.\n", ull{id});
      continue;
    }
    OVLOG_DEBUG("re-applying to 0x%016llx to force it to get remapped.\n", ull{id});
    // As a refresh it meets the item at its place and loses to it or takes it over.
    dup.state |= kStateNeedsRefresh;
    uint32_t flags = 0;
    if (apply_remote_item(ovd, peer, &dup, &flags) != 0)
      OVLOG_ERR("re-applying duplicate 0x%016llx failed\n", ull{id});
    // The apply released the lock but not the fields, which are freed here on success and failure
    // alike.
    clear_record(&dup);
  }
  return 0;
}

}  // namespace ovd
