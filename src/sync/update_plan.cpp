/*
 * Decides what a received version of an item does to the local database and records the decision
 * in a plan. The matcher looks up the local rows with the same id and the same place, following
 * remap entries until the id is final, and lets the conflict rules choose a winner. The chosen
 * local row moves into the plan, its local state is merged into the received version, and package
 * and transfer needs are added last. The item lock travels along: the lookup takes it, the plan
 * holds it during the decision, and the received item has it at the end. Beside the matcher stand
 * the checks on a received item, the plan's debug line and the replay of a folder's children.
 */
#include "sync/update_plan.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "sync/apply_remote.h"
#include "sync/collection.h"
#include "sync/conflict_rules.h"
#include "sync/id_counters.h"
#include "sync/knowledge.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/checksum.h"
#include "tracking/item_lock.h"
#include "transfer/file_transfer.h"
#include "transfer/make_live.h"

namespace ovd {

using ull = unsigned long long;

// ---- The plan's lock ----

plan_item_lock::plan_item_lock(plan_item_lock&& other) noexcept : holder_(other.holder_) {
  // The source is emptied because its destructor also releases; with the pointer left in both, one
  // lock would be given back twice.
  other.holder_ = item_info{};
}

// A lock already held here is given back before the other's is taken over. The self-check matters:
// without it, release() would drop the very lock being moved.
plan_item_lock& plan_item_lock::operator=(plan_item_lock&& other) noexcept {
  if (this != &other) {
    release();
    holder_ = other.holder_;
    other.holder_ = item_info{};
  }
  return *this;
}

plan_item_lock::~plan_item_lock() { release(); }

// With no lock in ii the plan keeps what it has. If both point to the same lock record, just ii's
// pointer is cleared, so that one owner remains. Otherwise the plan's old lock is given back first
// and ii's takes its place.
void plan_item_lock::take_from(item_info* ii) {
  if (ii->lock == nullptr || ii->lock == holder_.lock) {
    ii->lock = nullptr;
    return;
  }
  release();
  // A move within one thread: the lock's holder thread stays the same.
  holder_.lock = ii->lock;
  holder_.item_id = ii->lock->item_id;
  ii->lock = nullptr;
}

// Returns -1 when the plan holds no lock. After the transfer the holder is emptied whatever the
// result, so the plan's destructor won't give back a lock that now belongs to ii.
int plan_item_lock::hand_to(ovd_state* ovd, item_info* ii) {
  if (holder_.lock == nullptr) return -1;
  int rc = transfer_item_lock(ovd, &holder_, ii);
  holder_ = item_info{};
  return rc;
}

// Also runs with an empty holder, for example when a plan that never took a lock is destroyed.
void plan_item_lock::release() {
  release_item_lock(&holder_);
  holder_ = item_info{};
}

// 0 stands for no lock held.
uint64_t plan_item_lock::item_id() const { return holder_.lock != nullptr ? holder_.item_id : 0; }

namespace {

bool is_dir(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeDir; }
bool is_dead(const item_info* ii) { return (ii->state & kStateDead) != 0; }
// A package root is a folder too, but it is decided as a unit, so the rules for plain folders
// leave it out.
bool is_plain_folder(const item_info* ii) { return is_dir(ii) && !(ii->state & kStatePkgRoot); }
bool is_strong_pkg_member(const item_info* ii) {
  return (ii->state & kStateInPkg) && !(ii->state & kStateWeakPkg);
}
// A null peer counts as knowing nothing. This matters for this_peer, which other code here also
// tests for null.
bool knows(peer_state* peer, const item_info* ii, uint64_t which) {
  return peer != nullptr && peer_knowledge_includes(peer, ii, which);
}
// Two all-zero checksums compare equal, so a caller for which zero means no checksum has to test
// for that first, as the path-only decision does.
bool same_checksum(const item_info* a, const item_info* b) {
  return std::memcmp(a->checksum, b->checksum, sizeof a->checksum) == 0;
}

// Frees a record's fields (a lock it holds is given back) and zeroes it.
void clear_record(item_info* ii) {
  free_item_info_fields(ii);
  // The zeroed change id is what later marks the record as no match.
  std::memset(ii, 0, sizeof *ii);
}

// dst (cleared first) takes src's fields; src is zeroed. Neither holds a lock here.
void move_record(item_info* dst, item_info* src) {
  clear_record(dst);
  *dst = *src;
  // The assignment copied the string pointers as well. Zeroing the source leaves dst as their one
  // owner, so a later clear_record on src frees nothing of dst's.
  std::memset(src, 0, sizeof *src);
}

// Copies the flags out under the lock; the caller decides on that snapshot with the lock already
// released.
uint32_t pkg_root_plan_flags(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->pkg_txn.root_plan_flags;
}

// Adds the item's change to this device's knowledge, whose set may grow.
void record_local_knowledge(ovd_state* ovd, const item_info& ii) {
  // state_lock comes first, then deferred_knowledge_lock. Code that takes both in the other order
  // could deadlock with this.
  std::lock_guard<std::mutex> sg(ovd->state_lock);
  std::lock_guard<std::mutex> kg(ovd->deferred_knowledge_lock);
  update_local_knowledge_with_item(ovd, ii);
}

// A new change id for newii, declared complete at once.
void bump_change_id(ovd_state* ovd, item_info* newii) {
  // The id is stored first because the next call reads it from the record.
  newii->change_id = next_change_id(ovd);
  set_last_valid_change_id(ovd, *newii);
}

// The first collection an item belongs to, 0 when none.
uint64_t first_membership(const item_info* ii) {
  const uint64_t* ids = item_membership_ids(ii);
  return ids != nullptr ? ids[0] : 0;
}

// Step 2 of the matcher: newii's parent decides whether newii can be placed. -1 on a db failure.
int check_parent(ovd_state* ovd, peer_state* peer, item_info* newii) {
  // An item without a parent, or a generation item, has no place to check.
  if (newii->parent_id == 0 || is_generation_item(newii)) return 0;
  item_info parent{};
  parent.item_id = newii->parent_id;
  // Dead rows are asked for too, so that a deleted parent is told apart from one without a row. 0
  // means found and 2 means no row; other results are failures.
  const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &parent, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW);
  bool orphaned = false;
  if (rc == 0) {
    if (parent.state & kStateRemapEntry) {
      OVLOG_DEBUG("remap parent-id in 0x%016llx from 0x%016llx to 0x%016llx\n",
                  ull{newii->item_id}, ull{newii->parent_id}, ull{parent.hardlink_id});
      // The parent's id was replaced by another: the row's hardlink_id holds the new one. The pair
      // is recorded for the peer, then newii's own ids are rewritten with it. For a row 0x10
      // pointing to 0x20, a newii with parent 0x10 ends up under 0x20.
      add_remap_entry(peer, newii->parent_id, parent.hardlink_id);
      remap_item_ids(ovd, peer, 0, newii);
    } else if (parent.state & (kStateOrphan | kStateDead | kStateLacksPerms)) {
      orphaned = true;
    }
  } else if (rc == 2) {
    // No row for the parent: newii can't be placed yet, unless it is a collection's root folder.
    orphaned = !(newii->state & kStateRootDir);
  } else {
    clear_record(&parent);
    return -1;
  }
  clear_record(&parent);
  if (orphaned) {
    // A dead item needs no place, so it isn't marked as an orphan. The refresh bit goes in both
    // cases, which keeps an unplaceable item out of the refresh branch of decide().
    if (!is_dead(newii)) newii->state |= kStateOrphan;
    newii->state &= ~kStateNeedsRefresh;
  }
  return 0;
}

// Step 3: the id match and the path match. by_id takes the item lock of newii's id unless newii
// holds one; it keeps it when no row has the id. -1 on a failure.
int look_up(ovd_state* ovd, item_info* newii, item_info* by_id, item_info* by_path) {
  // A newii that already holds its item lock must not have it taken a second time.
  const bool lock = newii->lock == nullptr;
  if (newii->filename != nullptr || newii->local_filename != nullptr) {
    const char* name = newii->filename != nullptr ? newii->filename : newii->local_filename;
    return iidb_find_matching_item(ovd, newii->item_id, newii->parent_id, name, by_id, by_path,
                                   lock ? IIDB_ITER_TAKE_ITEM_LOCK : 0) == 0
               ? 0
               : -1;
  }
  // Without a name there can be no path match; a row left from an earlier pass of the matcher's
  // loop must not pass for one.
  clear_record(by_path);
  // Only by id. The lock is taken first, with the db lock free, and kept on a miss.
  if (by_id->lock != nullptr && by_id->lock->item_id != newii->item_id) release_item_lock(by_id);
  // The lock is lifted out around clear_record, which would otherwise give it back along with the
  // fields.
  item_lock_record* held = by_id->lock;
  by_id->lock = nullptr;
  clear_record(by_id);
  by_id->item_id = newii->item_id;
  by_id->lock = held;
  if (lock && by_id->lock == nullptr && take_item_lock(ovd, by_id) != 0) {
    clear_record(by_id);
    return -1;
  }
  const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, by_id, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW);
  if (rc == 0) return 0;
  // The same step on a miss: the fields are dropped but the lock stays in by_id, so a new item's
  // id remains locked while its insert is being planned. On a failure the caller's cleanup gives
  // the lock back.
  held = by_id->lock;
  by_id->lock = nullptr;
  clear_record(by_id);
  by_id->lock = held;
  return rc == 2 ? 0 : -1;
}

// Step 4: a collection's root folder that arrives without a place matches the collection's root.
void match_root_of_collection(ovd_state* ovd, const item_info* newii, item_info* by_path) {
  collection_root_match m;
  m.collection_id = first_membership(newii);
  // The received item itself is no match for this search, which looks for another root of the same
  // collection.
  m.skip_id = newii->item_id;
  if (iidb_iterate_collection_roots(ovd, m.collection_id, match_collection_root, &m, 0) < 0 ||
      m.found_id == 0)
    return;
  OVLOG_DEBUG("found matching root item 0x%016llx for 0x%016llx\n", ull{m.found_id},
              ull{newii->item_id});
  clear_record(by_path);
  by_path->item_id = m.found_id;
  // A failed fetch isn't passed on: by_path is emptied and the item is decided as if no root had
  // been found.
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, by_path, IIDB_KEEP_LIVE_ROW) != 0) {
    OVLOG_ERR("failed to fetch matching root item 0x%016llx\n", ull{m.found_id});
    clear_record(by_path);
  }
}

struct match_outcome {
  // Points at the matcher's own id or path record, so it has to be moved out before those are
  // cleared. Null means the plan gets no local version.
  item_info* local = nullptr;  // the record that becomes the plan's local version
  bool same_data = false;      // a lost refresh found the loser's data equal to the winner's
};

void log_path_match_lost(peer_state* peer, const item_info* pm, const item_info* newii) {
  if (!debug_on()) return;
  char kbuf[1024];
  {
    // The lock covers just the formatting of the knowledge; the log call runs after it is
    // released.
    std::lock_guard<std::mutex> g(peer->daemon->deferred_knowledge_lock);
    describe_collection_knowledge(kbuf, sizeof kbuf, &peer->col_knowledge);
  }
  OVLOG_DEBUG("path match; myii i:0x%016llx c:0x%016llx le:0x%016llx; newii i:0x%016llx "
              "c:0x%016llx le:0x%016llx; peer 0x%04x's knowledge %s\n",
              ull{pm->item_id}, ull{pm->change_id}, ull{pm->last_editor_id}, ull{newii->item_id},
              ull{newii->change_id}, ull{newii->last_editor_id}, peer->alias, kbuf);
}

// Step 8: an id match and a path match.
void decide_both(item_update_plan* plan, ovd_state* ovd, peer_state* peer, item_info* newii,
                 item_info* idm, item_info* pm, match_outcome* out) {
  int conflict = 0;
  // The id match is asked first. If the received version loses to it, the item at the path no
  // longer matters and the plan gets no insert, update or delete.
  if (!should_apply_update(plan, ovd, peer, newii, idm, &conflict)) {
    out->local = idm;
    if (conflict) plan->flags |= kPlanWonConflict;
    OVLOG_DEBUG("lost\n");
    return;
  }
  // Both sides are deleted and the local row is already marked as an id-match tombstone, so there
  // is nothing to gain. Flags of 0 are what the debug line reports as discarded.
  if (is_dead(newii) && is_dead(idm) && (idm->state & kStateDeadIdmatch)) {
    OVLOG_DEBUG("double-dead item 0x%016llx and mine is an id-match.  dropping the update.\n",
                ull{newii->item_id});
    plan->flags = 0;
    out->local = idm;
    return;
  }
  // Newer than its id match but beaten by the item at the path. The received id becomes the loser
  // and the path item the winner.
  if (!should_apply_update(plan, ovd, peer, newii, pm, &conflict)) {
    out->local = pm;
    plan->loser_id = newii->item_id;
    plan->winner_id = pm->item_id;
    plan->flags |= kPlanWonLost;
    if (conflict) plan->flags |= kPlanWonConflict;
    OVLOG_DEBUG("won-lost (idmatch loser: 0x%016llx winner: 0x%016llx (by-id: 0x%016llx)\n",
                ull{plan->loser_id}, ull{plan->winner_id}, ull{idm->item_id});
    return;
  }
  // Won against both.
  out->local = idm;
  // Normally the item at the path has to give way: with newii 0x10 and path item 0x20, the loser
  // is 0x20 and the winner 0x10. A received id-match tombstone names the id match as the loser
  // instead.
  plan->loser_id = (newii->state & kStateDeadIdmatch) ? idm->item_id : pm->item_id;
  plan->winner_id = newii->item_id;
  plan->flags |= kPlanNeedsUpdate;
  // When a live newii has the loser's id itself, a delete would be aimed at the winner, so the
  // loser is marked dead instead.
  if (!is_dead(newii) && plan->loser_id == newii->item_id)
    plan->flags |= kPlanIdmatchMarkLoserDead;
  else
    plan->flags |= kPlanNeedsDelete;
  // The loser is a third item, neither newii nor its id match, and this device's own knowledge
  // already covers newii's last edit: the delete is turned into a mark.
  if ((plan->flags & kPlanNeedsDelete) && plan->loser_id != newii->item_id &&
      plan->loser_id != idm->item_id && knows(ovd->this_peer, newii, kKnowsLastEditorId)) {
    plan->flags &= ~kPlanNeedsDelete;
    plan->flags |= kPlanIdmatchMarkLoserDead;
  }
  if (!knows(peer, pm, kKnowsLastEditorId) &&
      (pm->mtime > newii->mtime || idm->last_editor_id != newii->last_editor_id)) {
    // The sender has not seen the item at the path: keep newii where its id match is.
    OVLOG_DEBUG("uh oh... we're in a match-by-path-and-id cesspool\n");
    // Both ways of removing the path item are withdrawn and newii goes back to its id match's name
    // and folder. Say 0x10 is "a" in folder 3 here and arrives as "b" in folder 5, where 0x20
    // already is "b": 0x10 stays "a" in 3 with the other received changes, and 0x20 survives.
    plan->flags &= ~(kPlanNeedsDelete | kPlanIdmatchMarkLoserDead);
    plan->flags |= kPlanPathIdMixup;
    char* name = idm->filename != nullptr ? ::strdup(idm->filename) : nullptr;
    if (idm->filename == nullptr || name != nullptr) {
      std::free(newii->filename);
      newii->filename = name;
    }
    newii->parent_id = idm->parent_id;
    plan->changed_fields |= kFieldParentId | kFieldFilename;
    // Name and folder now differ from what the sender has under this change id, so the result
    // needs an id of its own.
    bump_change_id(ovd, newii);
  }
  if (conflict) {
    plan->flags |= kPlanLostConflict;
    // The local version is kept as a loser if it is a file, or a package root whose last edit the
    // sender hasn't seen. For other folders there is no copy to save.
    if (!is_dir(idm) ||
        ((idm->state & kStatePkgRoot) && !knows(peer, idm, kKnowsLastEditorId))) {
      OVLOG_DEBUG("match-by-path-and-id conflict loser 0x%016llx worth saving.\n",
                  ull{idm->item_id});
      plan->flags |= kPlanLoserWorthSaving;
    } else {
      OVLOG_DEBUG("match-by-id conflict 0x%016llx is the same as 0x%016llx. NOT saving it as a "
                  "loser\n",
                  ull{idm->item_id}, ull{newii->item_id});
    }
  }
  OVLOG_DEBUG("won-won (loser: 0x%016llx winner: 0x%016llx newii 0x%016llx)\n",
              ull{plan->loser_id}, ull{plan->winner_id}, ull{newii->item_id});
}

// Step 9: only a path match.
void decide_path_only(item_update_plan* plan, ovd_state* ovd, peer_state* peer, item_info* newii,
                      item_info* pm, match_outcome* out) {
  // A deleted generation item is stored under its own id and leaves the item at the path alone. No
  // local version is set, so nothing is merged from the path item.
  if (is_dead(newii) && is_generation_item(newii)) {
    OVLOG_DEBUG("0x%016llx is a duplicate but dead generation for item-id 0x%06llx\n",
                ull{newii->item_id}, ull{pm->item_id});
    plan->flags |= kPlanNeedsInsert;
    return;
  }
  int conflict = 0;
  if (!should_apply_update(plan, ovd, peer, newii, pm, &conflict)) {
    log_path_match_lost(peer, pm, newii);
    // An item id carries the alias of the peer that made it, so the sender is recognized either by
    // that alias or by its knowledge. A version that is dead or already marked as a duplicate
    // takes the ordinary losing path below.
    if (!is_dead(newii) && !(newii->state & kStateIsDup) &&
        (change_id_alias(pm->item_id) == peer->alias || knows(peer, pm, kKnowsItemId))) {
      // The sender made or saw the item at the path: this version is another item.
      OVLOG_DEBUG("peer 0x%04x knows about path match 0x%016llx for newii 0x%016llx: assuming it "
                  "has been renamed\n",
                  peer->alias, ull{pm->item_id}, ull{newii->item_id});
      plan->flags |= kPlanNeedsInsert;
      // Two items now claim one path. The new one is stored as a duplicate that isn't live yet,
      // and the pending flag asks for the duplicates to be checked later.
      newii->state |= kStateNotLiveYet | kStateIsDup;
      ovd->validate_duplicates_pending.store(1);
      return;
    }
    out->local = pm;
    plan->loser_id = newii->item_id;
    plan->winner_id = pm->item_id;
    // A losing plain folder is remapped to the winner, so that what refers to its id finds the
    // local folder; anything else is planned for deletion.
    plan->flags |= is_plain_folder(newii) ? kPlanNeedsRemap : kPlanNeedsDelete;
    plan->flags |= kPlanWonConflict;
    OVLOG_DEBUG("path match, local-winner (newii 0x%016llx myii 0x%016llx)\n",
                ull{newii->item_id}, ull{pm->item_id});
    return;
  }
  out->local = pm;
  // The conflict rules favoured newii, but for anything except a plain folder the modification
  // time has a say. With mtime 100 received and 200 local, the local item stays. With 200 on both
  // sides, the comparison of the two changes' peers decides, and a result below zero keeps the
  // local one. A received id-match tombstone also loses here.
  if (!is_plain_folder(newii) &&
      (newii->mtime < pm->mtime || (newii->state & kStateDeadIdmatch) ||
       (newii->mtime == pm->mtime && compare_peer_uuids(ovd, pm->change_id, newii->change_id) < 0))) {
    plan->loser_id = newii->item_id;
    plan->winner_id = pm->item_id;
    // Plain folders were excluded above, so a directory here is a package root. If the local item
    // is a package root, neither remap nor delete is planned.
    if (!(pm->state & kStatePkgRoot)) plan->flags |= is_dir(newii) ? kPlanNeedsRemap : kPlanNeedsDelete;
    plan->flags |= kPlanWonConflict;
    OVLOG_DEBUG("path match, local-winner based on mtime (newii 0x%016llx myii 0x%016llx; 0x%llx "
                "/ 0x%llx)\n",
                ull{newii->item_id}, ull{pm->item_id}, ull(newii->mtime), ull(pm->mtime));
    return;
  }
  plan->loser_id = pm->item_id;
  plan->winner_id = newii->item_id;
  OVLOG_DEBUG("path match, local-loser (newii 0x%016llx myii 0x%016llx; 0x%llx / 0x%llx)\n",
              ull{newii->item_id}, ull{pm->item_id}, ull(newii->mtime), ull(pm->mtime));
  // A winning plain folder is inserted and the local folder's id is remapped to it, so two folders
  // of one name merge. A winning file or package takes the place over, and the local item is
  // planned for deletion.
  if (is_plain_folder(newii))
    plan->flags |= kPlanNeedsInsert | kPlanNeedsRemap | kPlanLostConflict;
  else
    plan->flags |= kPlanNeedsInsert | kPlanNeedsUpdate | kPlanNeedsDelete | kPlanPathIdMixup;
  // Equal data means nothing would be lost with the local item, so the saving steps below are
  // skipped. An all-zero checksum is no proof of equality and doesn't count.
  if (!checksum_is_zero(newii->checksum) && same_checksum(newii, pm)) {
    OVLOG_DEBUG("checksum match on 0x%016llx and 0x%016llx\n", ull{newii->item_id},
                ull{pm->item_id});
    return;
  }
  // The sender hasn't seen the local change, so its version can't have been based on it. The local
  // item is marked dead rather than dropped, and if it was still alive its copy is saved.
  if (!knows(peer, pm, kKnowsChangeId)) {
    OVLOG_DEBUG("adding mark-loser-dead for 0x%016llx\n", ull{pm->item_id});
    plan->flags |= kPlanIdmatchMarkLoserDead;
    if (!is_dead(pm)) {
      OVLOG_DEBUG("also need to save the local copy of 0x%016llx\n", ull{pm->item_id});
      plan->flags |= kPlanLostConflict | kPlanLoserWorthSaving;
    }
  }
}

// Steps 6 to 11: who wins, and what the plan does.
void decide(item_update_plan* plan, ovd_state* ovd, peer_state* peer, item_info* newii,
            item_info* idm, item_info* pm, match_outcome* out) {
  // A change id of 0 means the lookup left the record empty; validate_item_info refuses a received
  // item with that value.
  const bool have_id = idm->change_id != 0;
  const bool have_path = pm->change_id != 0;
  int conflict = 0;

  // While the package's root is being updated, its strong members follow it without asking the
  // conflict rules. An item at the path gives way, by remap if it is a folder and by delete
  // otherwise. A member with neither match falls through to the new-item case at the end.
  if (is_strong_pkg_member(newii) && (pkg_root_plan_flags(ovd) & kPlanPkgUpdate)) {
    if (have_path) {
      OVLOG_DEBUG("taking package item 0x%016llx and killing/remapping 0x%016llx.\n",
                  ull{newii->item_id}, ull{pm->item_id});
      out->local = pm;
      plan->loser_id = pm->item_id;
      plan->winner_id = newii->item_id;
      plan->flags |= kPlanNeedsInsert | kPlanLostConflict;
      plan->flags |= is_dir(pm) ? kPlanNeedsRemap : kPlanNeedsDelete;
      return;
    }
    if (have_id) {
      out->local = idm;
      plan->flags |= kPlanNeedsUpdate;
      return;
    }
  } else if ((newii->state & kStateNeedsRefresh) && have_id) {
    // A refresh replays a version that is already known, so without a rival at the path it is
    // taken as it is.
    if (!have_path) {
      out->local = idm;
      plan->flags |= kPlanNeedsUpdate;
      return;
    }
    if (should_apply_update(plan, ovd, peer, newii, pm, &conflict)) {
      out->local = pm;
      plan->loser_id = pm->item_id;
      plan->winner_id = newii->item_id;
      plan->flags |= kPlanNeedsUpdate | kPlanNeedsDelete;
      if (conflict) plan->flags |= kPlanLostConflict;
      return;
    }
    // The refreshed item loses its place to the item at the path, so newii's own id is the one to
    // delete. The id match stays the local version because the merge needs its state.
    out->local = idm;
    plan->loser_id = newii->item_id;
    plan->winner_id = pm->item_id;
    plan->flags |= kPlanNeedsDelete;
    if (conflict) {
      plan->flags |= kPlanWonConflict;
      // In a conflict, different data is saved before the loser goes, and saving is forced.
      if (!same_checksum(newii, pm)) {
        OVLOG_DEBUG("conflict loser 0x%016llx is worth saving!\n", ull{newii->item_id});
        plan->flags |= kPlanLoserWorthSaving | kPlanForceSavingLoser;
      } else {
        OVLOG_DEBUG("0x%016llx is the same as 0x%016llx (myii 0x%016llx)\n", ull{newii->item_id},
                    ull{pm->item_id}, ull{idm->item_id});
        // Size and checksum are dropped from the changes here, but the later field comparison can
        // set them again. same_data tells complete_plan to drop them a second time.
        plan->changed_fields &= ~(kFieldSize | kFieldChecksum);
        out->same_data = true;
      }
    }
    return;
  } else if (have_id && have_path) {
    decide_both(plan, ovd, peer, newii, idm, pm, out);
    return;
  } else if (have_path) {
    decide_path_only(plan, ovd, peer, newii, pm, out);
    return;
  } else if (have_id) {
    // With just an id match, a version that loses without a conflict adds no flags at all.
    out->local = idm;
    if (should_apply_update(plan, ovd, peer, newii, idm, &conflict)) {
      plan->flags |= kPlanNeedsUpdate;
      if (conflict) plan->flags |= kPlanLostConflict;
    } else if (conflict) {
      plan->flags |= kPlanWonConflict;
    }
    return;
  }
  // Reached with no matching row at all, including a package member or a refresh whose row is
  // missing.
  plan->flags |= kPlanNew | kPlanNeedsInsert;
  // A live item that may be read has no file on disk yet; dead items and those without permissions
  // never wait for one.
  if (!is_dead(newii) && !(newii->state & kStateLacksPerms)) newii->state |= kStateNotLiveYet;
}

// Merges the local version into newii: local state bits, shadow row, orphan state, the changed
// fields, the local name, the in-cloud bit.
void complete_plan(item_update_plan* plan, ovd_state* ovd, item_info* newii, bool same_data) {
  item_info* mine = &plan->myii;
  // Bits outside the synced set describe the sender's disk and transfers, so they are cut off
  // before the local ones are merged. The not-live and duplicate bits set for unmatched items are
  // not at risk, as those plans have no local version and don't come here.
  newii->state &= kSyncedStateMask | kStateOrphan | kStateNeedsRefresh;
  if (!is_dead(newii)) newii->state &= ~kStatePendingDelete;

  if (mine->state & kLocalStateMergeMask) {
    if (debug_on()) {
      char local[512];
      char state[512];
      describe_item_state(local, sizeof local, mine->state & kLocalStateMergeMask);
      describe_item_state(state, sizeof state, newii->state);
      OVLOG_DEBUG("merging local state bits %s into state %s for item 0x%016llx\n", local, state,
                  ull{newii->item_id});
    }
    // This device set the conflicted mark itself and the received version lacks it. It is put back
    // under a new change id, so that the marked version counts as a change of its own.
    if ((mine->state & kStateConflicted) && (mine->state & kStateForceConflict) &&
        !(newii->state & kStateConflicted)) {
      OVLOG_DEBUG("we set the (conflicted) bit so we have to bump the change-id on 0x%016llx.\n",
                  ull{newii->item_id});
      newii->state |= kStateConflicted;
      bump_change_id(ovd, newii);
      plan->changed_fields |= kFieldChangeId | kFieldState;
      // Cleared before the merge below, so that neither bit is carried over into newii.
      mine->state &= ~(kStateForceConflict | kStateHasLocalEdit);
    }
    newii->state |= mine->state & kLocalStateMergeMask;
    // A get runs under the id it was asked for: a version with another id takes over no running
    // transfer, only the need for the data, or it would wait for ever for a get that ends on
    // the old id.
    if (mine->item_id != newii->item_id && (newii->state & (kStateInFtr | kStateFtrDltoken))) {
      newii->state &= ~(kStateInFtr | kStateFtrDltoken);
      newii->state |= kStateNeedsFtr;
    }
    // A deleted version has no data to fetch or put on disk, so merged transfer bits would leave
    // work that can't finish.
    if (is_dead(newii))
      newii->state &= ~(kStateNotLiveYet | kStateInFtr | kStateNeedsFtr | kStateFailedFtr);
    plan->changed_fields |= kFieldState;
  }
  // Taken before the record may be swapped for its shadow below, so it describes the matched row
  // itself.
  newii->stored_state = mine->state;

  // An orphan is compared with the shadow row instead of the live one, if the row has one. When
  // the shadow can't be fetched, the matched row stays as the base.
  if ((newii->state & kStateOrphan) && (mine->state & kStateShadowed)) {
    item_info shadow{};
    shadow.item_id = mine->item_id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &shadow, IIDB_SHADOW_FIRST | IIDB_WITH_DEAD) == 0) {
      move_record(mine, &shadow);
    } else {
      OVLOG_ERR("failed to fetch shadow of 0x%016llx\n", ull{mine->item_id});
      clear_record(&shadow);
    }
  }

  // An orphan that is refreshed has a usable place again: its size is reported to the tracker
  // before the bit is dropped.
  if (newii->state & kStateNeedsRefresh) {
    if (mine->state & kStateOrphan) {
      OVLOG_DEBUG("Unorphaning 0x%016llx\n", ull{newii->item_id});
      track_file_change(ovd, newii, 0, 0, static_cast<int64_t>(newii->size));
    }
    newii->state &= ~kStateOrphan;
  }

  // Runs after the state merge and the shadow swap, so the comparison sees the final pair. Changes
  // made to newii further down have to set their field bits by hand.
  diff_synced_fields(newii, mine, ovd, &plan->changed_fields);

  if (mine->local_filename != nullptr) {
    if (newii->state & kStateRootDir) {
      OVLOG_DEBUG("preserving collection root local name: '%s'\n", mine->local_filename);
      std::free(newii->local_filename);
      // The string changes owner instead of being copied; the null that follows keeps the plan's
      // record from freeing it too.
      newii->local_filename = mine->local_filename;
      mine->local_filename = nullptr;
      // A root folder keeps its name on this disk even if its synced name changes. Other items
      // keep their local name just while the synced name is unchanged, because a local name made
      // for the old one wouldn't fit the new.
      plan->changed_fields |= kFieldLocalFilename;
    } else if (!(plan->changed_fields & kFieldFilename)) {
      if (char* copy = ::strdup(mine->local_filename)) {
        std::free(newii->local_filename);
        newii->local_filename = copy;
        plan->changed_fields &= ~kFieldLocalFilename;
      }
    }
    if (newii->local_filename != nullptr)
      OVLOG_DEBUG("local filename '%s' on item 0x%016llx\n", newii->local_filename,
                  ull{newii->item_id});
  }

  if (same_data && (plan->changed_fields & kFieldChecksum)) {
    OVLOG_DEBUG("dude, that's not cool.  myii 0x%016llx\n", ull{mine->item_id});
    plan->changed_fields &= ~(kFieldSize | kFieldChecksum);
  }
  // The need for data can come from the merged local bits alone, for example from an unfinished
  // get, so the plan has to be told.
  if ((newii->state & kStateNeedsFtr) && !(plan->flags & kPlanNeedsFtr)) {
    OVLOG_DEBUG("item 0x%016llx wasn't marked needing ftr but (needs-ftr) was set.\n",
                ull{newii->item_id});
    plan->flags |= kPlanNeedsFtr;
  }
  // The received version changed no data, and the local version's data is already in the cloud.
  // Without this step the row would lose that fact and the same data would count as not stored.
  if (!(plan->changed_fields & kFieldChecksum) && !is_dead(newii) && !is_dead(mine) &&
      !(plan->flags & kPlanNeedsFtr) && (mine->state & kStateInCloud) &&
      !(newii->state & (kStateInCloud | kStateLacksPerms))) {
    OVLOG_DEBUG("there was a non-data related change to 0x%016llx (c:0x%016llx) but we need to "
                "merge in STORED_IN_CLOUD\n",
                ull{newii->item_id}, ull{newii->change_id});
    // Must come before the new change id: the received id is recorded as known here while newii
    // still carries it.
    record_local_knowledge(ovd, *newii);
    newii->state |= kStateInCloud;
    bump_change_id(ovd, newii);
    plan->changed_fields |= kFieldChangeId | kFieldState;
  }
}

// Package and transfer decisions, made for every plan.
void decide_pkg_and_ftr(item_update_plan* plan, ovd_state* ovd, peer_state* peer,
                        item_info* newii) {
  item_info* mine = &plan->myii;
  const bool local = plan->has_local_version();
  // Sets the change-id field by hand for members of a package under refresh, even where the
  // comparison found none.
  if (is_strong_pkg_member(newii) && (pkg_root_plan_flags(ovd) & kPlanPkgRefresh))
    plan->changed_fields |= kFieldChangeId;

  // True when a local version lost a conflict and there is something to protect: either a loser is
  // named, or the sender hasn't seen the local version's last edit.
  const bool lost_with_loser =
      (plan->flags & kPlanLostConflict) && local &&
      (plan->loser_id != 0 || !knows(peer, mine, kKnowsLastEditorId));
  // Just a live local file whose data would be replaced can be worth saving. Package roots are
  // handled further down.
  if (!(newii->state & kStatePkgRoot) && lost_with_loser &&
      (plan->changed_fields & (kFieldSize | kFieldChecksum)) && !is_dead(mine) &&
      !(mine->state & (kStateOrphan | kStateLacksPerms)) && !is_dir(mine)) {
    // The flags suggested a loss, but the checksums agree, so there is nothing to save.
    if (same_checksum(mine, newii)) {
      OVLOG_DEBUG("we thought 0x%016llx was conflict loser worth saving but it really isn't.\n",
                  ull{mine->item_id});
    } else {
      if (debug_on()) {
        char a[64];
        char b[64];
        describe_checksum(a, sizeof a, mine->checksum);
        describe_checksum(b, sizeof b, newii->checksum);
        OVLOG_DEBUG("0x%016llx (c:0x%016llx / le:0x%016llx) is really a conflict loser worth "
                    "saving.\n",
                    ull{mine->item_id}, ull{mine->change_id}, ull{mine->last_editor_id});
        OVLOG_DEBUG("myii ck:%s  newii ck:%s\n", a, b);
      }
      plan->flags |= kPlanLoserWorthSaving;
      // The losing version's own data hasn't arrived yet, so the file on disk may not be it; the
      // save is marked for special handling.
      if (mine->state & (kStateInFtr | kStateNeedsFtr | kStateFailedFtr)) {
        OVLOG_DEBUG("myii 0x%016llx isn't local yet so force saving it specially.\n",
                    ull{mine->item_id});
        plan->flags |= kPlanForceSavingLoser;
      }
    }
  }

  // This flag on a root's plan is the one decide() tests for its members, through the flags kept
  // in the package transaction.
  if (newii->state & kStatePkgRoot) {
    if (plan->flags & (kPlanNeedsInsert | kPlanNeedsUpdate)) plan->flags |= kPlanPkgUpdate;
    if (!(newii->state & kStateWeakPkg)) {
      // If the package replaces or overrides a local one, its members need a refresh. A change of
      // last editor or name also makes the local package worth saving.
      if ((plan->flags & kPlanNeedsDelete) || lost_with_loser) {
        plan->flags |= kPlanPkgRefresh;
        if (plan->changed_fields & (kFieldLastEditorId | kFieldFilename))
          plan->flags |= kPlanLoserWorthSaving;
      }
      // Sets the lowest local rank the package transaction works from. A new strong package has no
      // local version and leaves the earlier value in place.
      if (local) {
        OVLOG_DEBUG("setting min local rank in pkg: %lld (myii 0x%016llx / 0x%016llx)\n",
                    static_cast<long long>(mine->local_rank), ull{mine->item_id},
                    ull{mine->change_id});
        std::lock_guard<std::mutex> g(ovd->state_lock);
        ovd->pkg_txn.min_local_rank = mine->local_rank;
      }
    } else {
      int knows_all = 0;
      // A weak package starts from the latest rank sent to the peer, whether or not a local
      // version exists. The call is made before state_lock is taken.
      const uint64_t rank = latest_local_rank_sent_to_peer(peer, &knows_all);
      if (local)
        OVLOG_DEBUG("weakpkg 0x%016llx has min local rank %lld\n", ull{newii->item_id},
                    static_cast<long long>(rank));
      else
        OVLOG_DEBUG("weakpkg 0x%016llx has no local item... %lld\n", ull{newii->item_id},
                    static_cast<long long>(rank));
      std::lock_guard<std::mutex> g(ovd->state_lock);
      ovd->pkg_txn.min_local_rank = rank;
    }
  }

  // The received folder won and the local one is remapped into it, so the children now belong to
  // another folder id and have to be gone through again.
  if (is_dir(newii) && !is_dead(newii) && (plan->flags & kPlanNeedsRemap) &&
      plan->winner_id == newii->item_id)
    plan->flags |= kPlanReplayChildren;

  // Data is fetched just for a row that will be written and can have contents; orphans, dead
  // items, those without permissions and those with dropped data are left out.
  if ((plan->flags & (kPlanNeedsInsert | kPlanNeedsUpdate)) &&
      !(newii->state & (kStateOrphan | kStateDead | kStateLacksPerms | kStateDataDropped)) &&
      update_needs_ftr(plan, newii)) {
    plan->flags |= kPlanNeedsFtr;
    if (local && !same_checksum(mine, newii)) plan->changed_fields |= kFieldChecksum;
  }
  // The last edit was made by this device, as the alias in the editor id shows, so there is no
  // wait for another peer to get the data ready.
  if ((plan->flags & kPlanNeedsFtr) && (newii->state & kStateNotReadyForFtr) &&
      ovd->this_peer != nullptr &&
      change_id_alias(newii->last_editor_id) == ovd->this_peer->alias) {
    OVLOG_DEBUG("clearing not-ready-for-ftr bit on 0x%016llx because le:0x%016llx\n",
                ull{newii->item_id}, ull{newii->last_editor_id});
    newii->state &= ~kStateNotReadyForFtr;
  }
}

}  // namespace

// ---- The plan's debug line ----

int describe_item_update(char* buf, size_t size, const item_update_plan* plan,
                         const item_info* newii) {
  desc_out out(buf, size);
  const uint32_t f = plan->flags;
  char text[1024];
  if (f & kPlanNew) out.put("new ");
  describe_item_info(text, sizeof text, newii);
  out.put(text);
  out.put(" ");
  // No flags means the plan does nothing, so the line ends here.
  if (f == 0) {
    out.put("will be discarded");
    return out.finish(false);
  }
  if (f & kPlanNeedsInsert) out.put("needs-insert, ");
  if (f & kPlanNeedsUpdate) {
    // The text buffer is shared by the parts of the line, so each description is appended before
    // the next overwrites it.
    describe_item_fields(text, sizeof text, plan->changed_fields);
    out.putf("needs-update(%s, ", text);
    // The plan's record still holds the old values, so the line shows what the update replaces.
    if (plan->changed_fields & kFieldChangeId)
      out.putf("orig-c:0x%016llx, ", ull{plan->myii.change_id});
    if (plan->changed_fields & kFieldState) {
      describe_item_state(text, sizeof text, plan->myii.state);
      out.putf("orig-s:%s, ", text);
    }
    out.put("), ");
  }
  if (f & kPlanNeedsDelete) {
    out.putf("needs-delete of item 0x%016llx, ", ull{plan->loser_id});
    if (plan->changed_fields != 0) {
      describe_item_fields(text, sizeof text, plan->changed_fields);
      out.putf("updated-fields(%s), ", text);
    }
  }
  if (f & kPlanNeedsRemap)
    out.putf("needs-remap from 0x%016llx to 0x%016llx, ", ull{plan->loser_id},
             ull{plan->winner_id});
  // Flags that need no extra values, printed in this order.
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{kPlanIdmatchMarkLoserDead, "idmatch-mark-loser-dead, "},
                {kPlanForceSavingLoser, "force-saving-loser, "},
                {kPlanWonConflict, "won-conflict, "},
                {kPlanLostConflict, "lost-conflict, "},
                {kPlanLoserWorthSaving, "loser-worth-saving, "},
                {kPlanReplayChildren, "replay-children, "},
                {kPlanPkgRefresh, "pkg-refresh, "},
                {kPlanPkgUpdate, "pkg-update, "},
                {kPlanNeedsFtr, "needs-ftr, "}};
  for (const auto& n : kNames)
    if (f & n.bit) out.put(n.name);
  return out.finish(false);
}

void item_update(const item_update_plan* plan, const item_info* newii) {
  // Returns before any formatting, as describing an item is wasted work with debug output off.
  if (!debug_on()) return;
  char line[kItemUpdateLineSize];
  describe_item_update(line, sizeof line, plan, newii);
  OVLOG_DEBUG("%s\n", line);
}

// ---- Matching ----

int find_match_for_remote_item(peer_state* peer, item_update_plan* plan, ovd_state* ovd,
                               item_info* newii) {
  item_info idm{};
  item_info pm{};
  // Frees both records, including a lock that the id record may hold, on each failure exit of the
  // loop.
  auto fail = [&]() {
    clear_record(&idm);
    clear_record(&pm);
    return -1;
  };
  // Each pass rewrites newii with the peer's remap entries and looks it up again. If the row of
  // 0x10 is a remap entry to 0x20, pass one records the pair and pass two looks up 0x20.
  for (unsigned followed = 0;; ++followed) {
    remap_item_ids(ovd, peer, 0, newii);
    if (check_parent(ovd, peer, newii) != 0 || look_up(ovd, newii, &idm, &pm) != 0) {
      OVLOG_ERR("error in db lookup for item 0x%016llx\n", ull{newii->item_id});
      return fail();
    }
    if ((newii->state & kStateRootDir) && newii->parent_id == 0 && pm.change_id == 0)
      match_root_of_collection(ovd, newii, &pm);
    if (idm.change_id == 0 || !(idm.state & kStateRemapEntry)) break;
    // Bounds the chain, so that entries pointing at each other end in a failure instead of an
    // endless loop.
    if (followed == kMaxRemapEntriesFollowed) {
      OVLOG_ERR("went through %u remap entries for 0x%016llx\n", followed + 1,
                ull{newii->item_id});
      return fail();
    }
    OVLOG_DEBUG("found remap entry 0x%016llx -> 0x%016llx\n", ull{idm.item_id},
                ull{idm.hardlink_id});
    // If the pair couldn't be recorded, the next pass would find the same entry again, so this
    // stops the match.
    if (add_remap_entry(peer, idm.item_id, idm.hardlink_id) != 0) return fail();
  }
  // From here the plan owns the lock the lookup took.
  plan->lock.take_from(&idm);

  match_outcome out;
  decide(plan, ovd, peer, newii, &idm, &pm, &out);
  // Moved before the clears below, because out.local points into idm or pm.
  if (out.local != nullptr) move_record(&plan->myii, out.local);
  clear_record(&idm);
  clear_record(&pm);

  if (plan->has_local_version()) complete_plan(plan, ovd, newii, out.same_data);
  decide_pkg_and_ftr(plan, ovd, peer, newii);
  // From here newii holds the lock for whatever applies the plan. If newii brought its own lock,
  // the lookup took none and there is nothing to hand over.
  if (plan->lock.held()) plan->lock.hand_to(ovd, newii);
  return 0;
}

// ---- Validity of a received item ----

namespace {

// A root folder's name is an abstract path: no ".." component.
bool root_name_acceptable(const char* name) {
  const char* p = name;
  while (*p != '\0') {
    while (*p == '/') ++p;
    // Walks the name one component at a time, skipping repeated slashes. "a/../b" is refused,
    // while "a/..b" passes because that component has three characters. An empty name passes.
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    p = end;
  }
  return true;
}

}  // namespace

int validate_item_info(const item_info* ii) {
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  if (ii->item_id == kAllOnes) return -1;
  // A change id of 0 has to be refused, because the matcher reads it as no row found.
  if (ii->change_id == 0 || ii->change_id == kAllOnes) return -1;
  // Such an entry is a placeholder without a usable place or content. It is accepted on its ids
  // alone, and the rules below on parent, package, name and type aren't applied.
  if (ii->state & (kStateLacksPerms | kStateRemapEntry)) return 0;
  const bool root_dir = (ii->state & kStateRootDir) != 0;
  if (!root_dir && ii->parent_id == 0) return -1;
  if (ii->parent_id == kAllOnes || ii->root_id == kAllOnes) return -1;
  const bool in_pkg = (ii->state & kStateInPkg) != 0;
  // The package id and the in-package bit must come together: an id without the bit is refused,
  // and so is the bit without an id.
  if ((ii->pkg_root_id != 0) != in_pkg) return -1;
  const uint32_t type = ii->mode & kModeTypeMask;
  if ((ii->state & kStatePkgRoot) && type != kModeDir) return -1;
  // Names become paths on this disk.
  if (root_dir) {
    // A root folder may come without a name and may have several components; another item needs a
    // name that is a single component.
    if (ii->filename != nullptr && !root_name_acceptable(ii->filename)) return -1;
  } else if (ii->filename == nullptr || !item_name_is_component(ii->filename)) {
    return -1;
  }
  // Folders and regular files are the two types accepted.
  return type == kModeDir || type == kModeRegular ? 0 : -1;
}

// ---- Replaying a folder's children ----

int replay_children_updates(ovd_state* ovd, peer_state* peer, uint64_t folder_id,
                            uint32_t* update_flags) {
  uint32_t count = 0;
  item_info* children = get_children_of_parent_id(ovd, folder_id, 0, &count);
  // No children and a failed fetch look alike to the caller: both give -1.
  if (children == nullptr || count == 0) {
    if (children != nullptr) free_item_list(children, count);
    OVLOG_DEBUG("no children of 0x%016llx\n", ull{folder_id});
    return -1;
  }
  OVLOG_DEBUG("replaying %d children of 0x%016llx\n", static_cast<int>(count), ull{folder_id});
  const uint16_t own = ovd->this_peer != nullptr ? ovd->this_peer->alias : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const item_info* child = &children[i];
    // A child last changed by this device is skipped, unless it is a strong package member, which
    // has to follow its package.
    if (change_id_alias(child->change_id) == own && !is_strong_pkg_member(child)) continue;
    // Live children with local work still open are the ones replayed; a finished or deleted child
    // has nothing to redo.
    if (!(child->state & kLocalWorkStateMask) || is_dead(child)) continue;
    OVLOG_DEBUG("refreshing child 0x%016llx of 0x%016llx\n", ull{child->item_id},
                ull{folder_id});
    *update_flags = kPlanReplayChildren;
    // The child is read again because the list is a snapshot, and applying an earlier child may
    // have changed or removed this row. A child that is gone is skipped.
    item_info again{};
    again.item_id = child->item_id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &again, 0) != 0) {
      OVLOG_DEBUG("Can no longer find child 0x%016llx of parent 0x%016llx\n",
                  ull{child->item_id}, ull{folder_id});
      clear_record(&again);
      continue;
    }
    // With this bit the matcher takes the version without asking the conflict rules, as long as no
    // item stands at its path.
    again.state |= kStateNeedsRefresh;
    // The result isn't looked at, so one child that fails doesn't stop the rest. update_flags is
    // set anew for each replayed child and ends with what the last one left in it.
    apply_remote_item(ovd, peer, &again, update_flags);
    if (again.state & kStatePkgRoot) make_item_live_if_ready(ovd, peer, &again, 0);
    clear_record(&again);
  }
  free_item_list(children, count);
  return 0;
}

}  // namespace ovd
