/*
 * Decides whether an incoming version of an item replaces the local one, what differs between them
 * and whether data must be transferred. should_apply_update tries its rules in order until one
 * decides: 1 takes the incoming version, 0 keeps the local one. Pairs that the two sides'
 * knowledge does not settle end in resolve_conflict. Besides answering, the rules may edit both
 * records in place, and the in-cloud merge also writes the local row and updates this device's
 * knowledge.
 */
#include "sync/conflict_rules.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "sync/collection.h"
#include "sync/id_counters.h"
#include "sync/knowledge.h"
#include "sync/peer.h"

namespace ovd {
namespace {

using ull = unsigned long long;

bool is_dir(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeDir; }
bool is_dead(const item_info* ii) { return (ii->state & kStateDead) != 0; }
uint64_t mtime_of(const item_info* ii) { return static_cast<uint64_t>(ii->mtime); }

// A null peer knows nothing, so callers can pass this_peer or the sender without a test of their
// own.
bool knows(peer_state* peer, const item_info* ii, uint64_t which) {
  return peer != nullptr && peer_knowledge_includes(peer, ii, which);
}

bool peer_is_cloud(peer_state* p) {
  std::lock_guard<std::mutex> g(p->lock);
  return (p->flags & kPeerNimbrel) != 0;
}

// A tombstone from a peer that does not speak for one of its collections: a named collection of
// newii's memberships whose knowledge this device keeps. The list may be replaced by another
// thread, and knowledge sets grow, so both are read under their locks (collections first).
bool tombstone_has_authoritative_collection(ovd_state* ovd, const item_info* newii) {
  const uint64_t* ids = item_positive_memberships(newii);
  if (ids == nullptr) return false;
  std::lock_guard<std::mutex> cg(ovd->collections_lock);
  for (uint16_t i = 0; i < newii->pos_membership_count; ++i) {
    const collection_info* cl = collection_by_id(ovd, ids[i]);
    if (cl == nullptr || cl->name.empty()) continue;
    std::lock_guard<std::mutex> kg(ovd->deferred_knowledge_lock);
    if (ovd->this_peer != nullptr &&
        get_collection_knowledge(&ovd->this_peer->col_knowledge, cl->id, 0) != nullptr)
      return true;
  }
  return false;
}

void log_conflict(const char* side, const item_info* newii, const item_info* myii,
                  const char* why) {
  OVLOG_DIAG_AS("should_apply_update", omnivel::kLogDebug,
                "conflict on item 0x%016llx (%s 0x%016llx, %s 0x%016llx, %s)\n",
                ull{newii->item_id}, side[0] == 'w' ? "local winner" : "local loser",
                ull{myii->change_id}, side[0] == 'w' ? "remote loser" : "remote winner",
                ull{newii->change_id}, why);
}

// Prints the local time first, so cmp must describe local against remote: with 200 here and 100
// there, '>' logs 200>100.
void log_mtime_conflict(bool local_wins, const item_info* newii, const item_info* myii,
                        const char* kind, char cmp) {
  OVLOG_DIAG_AS("should_apply_update", omnivel::kLogDebug,
                "conflict on item 0x%016llx (%s 0x%016llx, %s 0x%016llx, %s won: %llu%c%llu)\n",
                ull{newii->item_id}, local_wins ? "local winner" : "local loser",
                ull{myii->change_id}, local_wins ? "remote loser" : "remote winner",
                ull{newii->change_id}, kind, ull{mtime_of(myii)}, cmp, ull{mtime_of(newii)});
}

// Rule 4: the two versions differ only in in-cloud and each side has the other's data version.
// -1 when the rule does not decide.
int merge_in_cloud(item_update_plan* plan, ovd_state* ovd, peer_state* peer, item_info* newii,
                   item_info* myii) {
  peer_state* me = ovd->this_peer;
  // If only the peer knows the other side's data version, the incoming item is taken (1); if only
  // this device does, the local one stays (0); if neither does, the rule passes the pair on (-1).
  if (!knows(me, newii, kKnowsLastEditorId)) return knows(peer, myii, kKnowsLastEditorId) ? 1 : -1;
  if (!knows(peer, myii, kKnowsLastEditorId)) return 0;
  const bool same_name = (newii->filename == nullptr && myii->filename == nullptr) ||
                         (newii->filename != nullptr && myii->filename != nullptr &&
                          std::strcmp(newii->filename, myii->filename) == 0);
  if (newii->parent_id != myii->parent_id || !same_name || newii->mode != myii->mode ||
      newii->mtime != myii->mtime) {
    OVLOG_DEBUG("can't merge the state of the stored-in-cloud bit for 0x%016llx\n",
                ull{newii->item_id});
    return 0;
  }
  peer_state* new_owner = nullptr;
  peer_state* my_owner = nullptr;
  // The alias inside a change id leads to the peer that made the version. When either peer cannot
  // be looked up, the local version stays.
  if (get_peer_for_peer_id(ovd, change_id_alias(newii->change_id), &new_owner) != 0 ||
      new_owner == nullptr) {
    OVLOG_ERR("we're screwed.  can't find a peer for change_id 0x%016llx\n",
              ull{newii->change_id});
    return 0;
  }
  if (get_peer_for_peer_id(ovd, change_id_alias(myii->change_id), &my_owner) != 0 ||
      my_owner == nullptr) {
    OVLOG_ERR("we're screwed.  can't find a peer for change_id 0x%016llx\n",
              ull{myii->change_id});
    return 0;
  }
  if (peer_is_cloud(new_owner)) {
    // The bit is ORed in, so this merge can set in-cloud but not clear it. Adopting the change id
    // too makes the local row stand for the incoming version, so 0 is returned: once the row is
    // written, nothing is left to apply.
    myii->state |= newii->state & kStateInCloud;
    myii->change_id = newii->change_id;
    if (iidb_update_item(ovd, myii, kFieldChangeId | kFieldState, 0) != 0) {
      OVLOG_ERR("failed to write the merged stored-in-cloud bit of 0x%016llx\n",
                ull{myii->item_id});
      return 0;
    }
    if (!(myii->state & kStateInPkg)) set_last_valid_change_id(ovd, *myii);
    if (myii->state & kStatePkgRoot) plan->flags = APPLY_FLAGS;
    {
      // The local set may grow an entry here.
      std::lock_guard<std::mutex> sg(ovd->state_lock);
      // Taken after state_lock, the order rollback_pkg uses too. The braces release both before
      // state_lock is taken again below; std::mutex is not recursive, so a second lock on the same
      // thread must not overlap the first.
      std::lock_guard<std::mutex> kg(ovd->deferred_knowledge_lock);
      update_local_knowledge_with_item(ovd, *newii);
    }
    {
      std::lock_guard<std::mutex> sg(ovd->state_lock);
      ++ovd->pkg_txn.change_count;
    }
    OVLOG_DEBUG("merging STORED_IN_CLOUD on 0x%016llx and bumping change-id to 0x%016llx\n",
                ull{myii->item_id}, ull{myii->change_id});
    return 0;
  }
  if (peer_is_cloud(my_owner)) {
    newii->state |= myii->state & kStateInCloud;
    OVLOG_DEBUG("accepting STORED_IN_CLOUD on 0x%016llx w/change-id to 0x%016llx\n",
                ull{newii->item_id}, ull{newii->change_id});
    return 1;
  }
  return -1;
}

// Rule 9: an update this device already knows of.
int stale_checks(const item_info* newii, const item_info* myii) {
  // A known change is normally ignored (0). This test and the next make an exception for a local
  // row that is an orphan or lacks permissions when the incoming version does not have that bit.
  if ((myii->state & kStateOrphan) && !(newii->state & kStateOrphan)) {
    OVLOG_ERR("item 0x%016llx is not marked for refresh but is an orphan!\n", ull{newii->item_id});
    return 1;
  }
  if ((myii->state & kStateLacksPerms) && !(newii->state & kStateLacksPerms)) {
    OVLOG_DEBUG("got an update that's not a tombstone for 0x%016llx\n", ull{newii->item_id});
    return 1;
  }
  // Ids from one device are ordered by value: with equal aliases, a local id ending in 0x10 and an
  // incoming one ending in 0x15 return 1. Ids from different devices are not compared this way.
  if (change_id_alias(myii->change_id) == change_id_alias(newii->change_id) &&
      myii->change_id < newii->change_id) {
    OVLOG_ERR("we think we knew about change id 0x%016llx for 0x%016llx but we really only have "
              "0x%016llx\n",
              ull{newii->change_id}, ull{newii->item_id}, ull{myii->change_id});
    return 1;
  }
  if (omnivel::gLogLevels[omnivel::kLogFacilityDiag].load(std::memory_order_relaxed) >=
      omnivel::kLogDebug) {
    char names[512];
    describe_item_state(names, sizeof names, newii->state);
    OVLOG_DEBUG("stale update to item 0x%016llx (new/my change id: 0x%016llx / 0x%016llx; "
                "state: %s)\n",
                ull{newii->item_id}, ull{newii->change_id}, ull{myii->change_id}, names);
  }
  return 0;
}

// Rules 6 to 8: a conflict, decided by liveness, type, mtime and last by the owners' uuids.
int resolve_conflict(ovd_state* ovd, item_info* newii, item_info* myii, int* conflict) {
  *conflict = 1;
  if ((myii->state & kStateConflicted) && !(newii->state & kStateConflicted)) {
    OVLOG_DEBUG("preserving conflicted bit on 0x%016llx (myii 0x%016llx)\n", ull{newii->item_id},
                ull{myii->item_id});
    newii->state |= kStateConflicted;
  }
  // Live beats dead from either side, and a pair of equal liveness goes on to the type test. The
  // exception is a dead generation, which is applied without being reported as a conflict.
  if (is_dead(newii) && !is_dead(myii)) {
    if (is_generation_item(newii)) {
      OVLOG_DEBUG("got a dead generation for 0x%016llx (0x%016llx) which isn't a conflict.\n",
                  ull{newii->item_id}, ull{newii->parent_id});
      *conflict = 0;
      return 1;
    }
    log_conflict("winner", newii, myii, "live won");
    return 0;
  }
  if (is_dead(myii) && !is_dead(newii)) {
    log_conflict("loser", newii, myii, "live won");
    return 1;
  }
  if (is_dir(myii) && !is_dir(newii)) {
    log_conflict("winner", newii, myii, "dir won");
    return 0;
  }
  if (is_dir(newii) && !is_dir(myii)) {
    log_conflict("loser", newii, myii, "dir won");
    return 1;
  }
  const uint64_t mine = mtime_of(myii);
  const uint64_t theirs = mtime_of(newii);
  // Plain folders and everything else use opposite time rules. With 100 here and 200 there, a
  // plain folder stays local because it is older, while a file or package is taken from the peer
  // because it is newer. Equal times fall through to the tie-breaks.
  if (is_dir(newii) && !(newii->state & kStatePkgRoot)) {
    // Two plain folders: the older one wins.
    if (mine < theirs) {
      log_mtime_conflict(true, newii, myii, "oldest dir", '<');
      return 0;
    }
    if (mine > theirs) {
      log_mtime_conflict(false, newii, myii, "oldest dir", '>');
      return 1;
    }
  } else {
    // Files and packages: the newer one wins.
    if (mine > theirs) {
      log_mtime_conflict(true, newii, myii, "latest file", '>');
      return 0;
    }
    if (mine < theirs) {
      log_mtime_conflict(false, newii, myii, "latest file", '<');
      return 1;
    }
  }
  uint32_t root_plan;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    root_plan = ovd->pkg_txn.root_plan_flags;
  }
  // Reached only on equal times: a member then follows its package, so a tie does not keep a local
  // version inside a package being updated.
  if ((newii->state & kStateInPkg) && (root_plan & kPlanPkgUpdate)) {
    OVLOG_DEBUG("ignoring local changes to 0x%016llx because it's in a pkg that we're taking an "
                "update for.\n",
                ull{newii->item_id});
    return 1;
  }
  // The smaller uuid wins, so two devices comparing the same pair from opposite sides agree. A
  // failed lookup also yields -1 and therefore keeps the local version.
  if (compare_peer_uuids(ovd, myii->change_id, newii->change_id) < 0) {
    log_conflict("winner", newii, myii, "tie on mod-dates");
    return 0;
  }
  log_conflict("loser", newii, myii, "tie on mod-dates");
  return 1;
}

}  // namespace

// *conflict can become 1 only through resolve_conflict and does not name the winner. newii and
// myii may come back changed even when the answer is 0, so copies made before the call can be out
// of date.
int should_apply_update(item_update_plan* plan, ovd_state* ovd, peer_state* peer, item_info* newii,
                        item_info* myii, int* conflict) {
  *conflict = 0;
  peer_state* me = ovd->this_peer;
  const bool same_id = newii->item_id == myii->item_id;
  bool to_local_edit = false;

  // 1. A local re-application of an item that has local work.
  if ((newii->state & kStateNeedsRefresh) && (myii->state & kLocalWorkStateMask)) {
    // With the same id the re-application goes ahead. With another id rules 2 to 4 are skipped,
    // and rule 5 does not match a needs-refresh version, so the pair goes to resolve_conflict.
    if (same_id) return 1;
    to_local_edit = true;
  }
  if (!to_local_edit) {
    // 2. Already known here.
    if (newii->change_id == myii->change_id || knows(me, newii, kKnowsChangeId))
      return stale_checks(newii, myii);
    // 3. The sender has seen our version.
    if (knows(peer, myii, kKnowsChangeId)) {
      // The sender already knew our version, so an ordinary one wins without a conflict and only a
      // version lacking permissions needs the collection test. peer is not null here, because
      // knows() is false for a null one.
      if (!(newii->state & kStateLacksPerms)) return 1;
      if (tombstone_has_authoritative_collection(ovd, newii)) {
        OVLOG_DEBUG("ignoring tombstone from non-authoritative peer 0x%04x for item 0x%016llx\n",
                    peer->alias, ull{newii->item_id});
        newii->change_id = 0;
        return 0;
      }
      return 1;
    }
    // 4. Only the in-cloud bit differs.
    if (!(newii->state & kStateLacksPerms) && same_id &&
        ((newii->state ^ myii->state) & kStateInCloud)) {
      int r = merge_in_cloud(plan, ovd, peer, newii, myii);
      if (r >= 0) return r;
    }
  }
  // 5. Our own change made while this message is being handled: not in our knowledge yet.
  if (!is_dir(myii) && !(newii->state & (kStateNeedsRefresh | kStateLacksPerms)) &&
      me != nullptr && change_id_alias(myii->change_id) == me->alias &&
      !knows(me, myii, kKnowsChangeId)) {
    OVLOG_DEBUG("there was a local edit to 0x%016llx since we started this sync session\n",
                ull{myii->item_id});
    // Both bits are set on the record in memory only, and *conflict stays 0.
    myii->state |= kStateHasLocalEdit | kStateForceConflict;
    return 1;
  }
  return resolve_conflict(ovd, newii, myii, conflict);
}

// The result is reduced to -1, 0 or 1, since memcmp promises only a sign. -1 also stands for a
// failed lookup, which callers cannot tell from a smaller first uuid.
int compare_peer_uuids(ovd_state* ovd, uint64_t change_a, uint64_t change_b) {
  uint8_t a[16];
  uint8_t b[16];
  const uint16_t alias_a = change_id_alias(change_a);
  const uint16_t alias_b = change_id_alias(change_b);
  if (get_uuid_for_peer_id(ovd, alias_a, a) != 0) {
    OVLOG_ERR("couldn't get uuid for 0x%04x\n", alias_a);
    return -1;
  }
  if (get_uuid_for_peer_id(ovd, alias_b, b) != 0) {
    OVLOG_ERR("couldn't get uuid for 0x%04x\n", alias_b);
    return -1;
  }
  const int c = std::memcmp(a, b, sizeof a);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Differences are gathered in m and ORed into *changed at the end, so bits the caller already set
// stay.
void diff_synced_fields(const item_info* newii, const item_info* myii, ovd_state* ovd,
                        uint64_t* changed) {
  uint64_t m = 0;
  if (newii->change_id != myii->change_id) m |= kFieldChangeId;
  if (newii->parent_id != myii->parent_id) m |= kFieldParentId;
  if (newii->root_id != myii->root_id) m |= kFieldRootId;
  if (newii->owner_id != myii->owner_id) m |= kFieldOwnerId;
  if (newii->last_editor_id != myii->last_editor_id) m |= kFieldLastEditorId;
  if (newii->size != myii->size) m |= kFieldSize;
  if (newii->xattr_size != myii->xattr_size) {
    m |= kFieldEaSize;
  } else if (newii->xattr_size != 0 && newii->xattr_blob != nullptr) {
    // Same size: the content decides, through the stored checksum of the local blob.
    uint8_t* mine_sum = nullptr;
    uint8_t stored[21];
    uint64_t stored_size = 0;
    // A stored checksum that is missing, or one that cannot be made for the incoming blob, counts
    // as a difference, so doubt leads to an update.
    if (iidb_copy_xattr_checksum(ovd, myii, &stored_size, stored) != 0) {
      OVLOG_ERR("did not find old xattr checksum for item 0x%016llx!\n", ull{newii->item_id});
      m |= kFieldEaSize;
    } else if ((mine_sum = item_make_xattr_checksum(newii)) == nullptr ||
               std::memcmp(mine_sum, stored, sizeof stored) != 0) {
      OVLOG_DEBUG("xattrs on 0x%016llx are the same size but have different content. forcing "
                  "update.\n",
                  ull{newii->item_id});
      m |= kFieldEaSize;
    }
    std::free(mine_sum);
  }
  if (newii->type_id != myii->type_id) m |= kFieldTypeId;
  // XOR leaves the bits that differ, and those outside the mask are ignored: 0110 and 0011 differ
  // in 0101, which a mask of 0100 reports and a mask of 1000 does not.
  if ((newii->state ^ myii->state) & kDiffStateMask) m |= kFieldState;
  if (newii->mtime != myii->mtime) m |= kFieldModTime;
  if (newii->mode != myii->mode) m |= kFieldMode;
  if (newii->hardlink_id != myii->hardlink_id) m |= kFieldHardlinkId;
  if ((newii->filename == nullptr) != (myii->filename == nullptr) ||
      (newii->filename != nullptr && std::strcmp(newii->filename, myii->filename) != 0))
    m |= kFieldFilename;
  if (std::memcmp(newii->checksum, myii->checksum, sizeof newii->checksum) != 0)
    m |= kFieldChecksum;
  const uint32_t total = item_membership_total(newii);
  // Counts are compared first, which lets total, taken from newii, bound the reads of both lists.
  // The list comparison goes by position, so the same ids in another order count as a change.
  if (newii->pos_membership_count != myii->pos_membership_count ||
      newii->rem_membership_count != myii->rem_membership_count) {
    m |= kFieldMemberships;
  } else if (total == 1) {
    if (newii->membership != myii->membership) m |= kFieldMemberships;
  } else if (total > 1) {
    const uint64_t* a = item_membership_ids(newii);
    const uint64_t* b = item_membership_ids(myii);
    if (a == nullptr || b == nullptr || std::memcmp(a, b, total * sizeof *a) != 0)
      m |= kFieldMemberships;
  }
  *changed |= m;
}

// The first matching test decides, and folders need no transfer. changed_fields must be filled
// beforehand, since differences in size, checksum and xattrs are read from it.
int update_needs_ftr(const item_update_plan* plan, const item_info* newii) {
  const item_info* mine = &plan->myii;
  if (is_dir(newii)) return 0;
  if (plan->flags & kPlanNew) return 1;
  if ((mine->state & (kStateInFtr | kStateFailedFtr)) || is_dead(mine)) return 1;
  if (plan->changed_fields & (kFieldSize | kFieldChecksum | kFieldEaSize)) return 1;
  // A local re-application needs a transfer only for a row that is not live yet and has none
  // running, wanted or staged, or for an orphan that stops being one.
  if (newii->state & kStateNeedsRefresh) {
    if ((mine->state & kStateNotLiveYet) &&
        !(mine->state & (kStateInFtr | kStateNeedsFtr | kStateStaged)))
      return 1;
    return (mine->state & kStateOrphan) && !(newii->state & kStateOrphan) ? 1 : 0;
  }
  // With the meta bit a different mtime alone is enough: 100 against 101 returns 1 although size
  // and checksum match. Without the bit the same pair returns 0.
  return (newii->state & kStateMeta) && newii->mtime != mine->mtime ? 1 : 0;
}

// Returns 1 with found_id set on a match, else 0. skip_id leaves one root out even when it is a
// member.
int match_collection_root(ovd_state*, item_info* root, void* ctx) {
  auto* m = static_cast<collection_root_match*>(ctx);
  const uint32_t total = item_membership_total(root);
  bool member = false;
  if (total == 1) {
    member = root->membership == m->collection_id;
  } else if (total > 1) {
    const uint64_t* ids = item_membership_ids(root);
    for (uint32_t i = 0; ids != nullptr && i < total && !member; ++i) {
      OVLOG_DEBUG("item 0x%016llx : comparing memberships[0] 0x%016llx w/0x%016llx\n",
                  ull{root->item_id}, ull{ids[i]}, ull{m->collection_id});
      member = ids[i] == m->collection_id;
    }
  }
  if (!member || root->item_id == m->skip_id) return 0;
  m->found_id = root->item_id;
  return 1;
}

}  // namespace ovd
