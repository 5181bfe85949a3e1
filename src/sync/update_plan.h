// Matching a received item version with the local item it speaks of, and the plan of what
// applying it will do: the matcher looks the item up by id and by path, follows remap entries,
// lets the conflict rules pick winner and loser, merges local state bits into the received record
// and writes everything into an update plan. Also the check that a received item is acceptable and
// the replay of a folder's children.
//
// These run on the thread handling a peer's message, inside that message's db transaction. Each db
// routine takes the db lock for its own call; no item lock is ever waited for under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "itemdb/item.h"

namespace ovd {

struct ovd_state;
struct peer_state;

// ---- Plan flags ----
constexpr uint32_t kPlanNew = 0x1;                     // no local match: inserted as a new item
constexpr uint32_t kPlanNeedsFtr = 0x2;                // the data is to be transferred
constexpr uint32_t kPlanNeedsInsert = 0x4;             // inserted as a row of its own
constexpr uint32_t kPlanNeedsUpdate = 0x8;             // the local version is updated in place
constexpr uint32_t kPlanNeedsDelete = 0x10;            // the loser is deleted
constexpr uint32_t kPlanNeedsRemap = 0x20;             // the loser id is renumbered to the winner
constexpr uint32_t kPlanWonConflict = 0x40;            // the local version won a conflict
constexpr uint32_t kPlanLostConflict = 0x80;           // the local version lost a conflict
constexpr uint32_t kPlanLoserWorthSaving = 0x100;      // the loser's data is kept as a loser
constexpr uint32_t kPlanReplayChildren = 0x200;        // a folder's children are re-applied
constexpr uint32_t kPlanPkgRefresh = 0x400;            // a package is refreshed as a whole
constexpr uint32_t kPlanPkgUpdate = 0x800;             // a package root is inserted or updated
constexpr uint32_t kPlanFsWorkHandedOn = 0x1000;       // the file-system work was handed on
constexpr uint32_t kPlanWonLost = 0x2000;              // beat the id match, lost to the path match
constexpr uint32_t APPLY_FLAGS = 0x4000;               // only state bits and the change id
constexpr uint32_t kPlanWeakPkgChangeIdOnly = 0x8000;  // change-id-only weak-package member
constexpr uint32_t kPlanForceSavingLoser = 0x10000;    // the loser is not local yet
constexpr uint32_t kPlanIdmatchMarkLoserDead = 0x20000;  // the id match becomes a dead entry
constexpr uint32_t kPlanLoserFetchForced = 0x80000;    // a loser's fetch forced: original live
constexpr uint32_t kPlanPathIdMixup = 0x100000;        // moved back to its id match's place

// The lock a plan holds: the item lock of the received item's id, taken by the lookup and handed
// to the received record at the end. Move-only, so that one holder owns it at any time; given back
// when it goes.
class plan_item_lock {
 public:
  plan_item_lock() = default;
  plan_item_lock(const plan_item_lock&) = delete;
  plan_item_lock& operator=(const plan_item_lock&) = delete;
  plan_item_lock(plan_item_lock&& other) noexcept;
  plan_item_lock& operator=(plan_item_lock&& other) noexcept;
  ~plan_item_lock();

  // Takes over the lock ii holds (none: nothing happens); ii holds none afterwards. A lock this
  // holder had is given back first. Both records belong to the calling thread.
  void take_from(item_info* ii);
  // Hands the lock to ii (whose own lock is given back first). -1 when there is none to hand.
  int hand_to(ovd_state* ovd, item_info* ii);
  // Gives the lock back.
  void release();
  bool held() const { return holder_.lock != nullptr; }
  // The locked id, 0 when none is held.
  uint64_t item_id() const;

 private:
  item_info holder_{};  // only item_id and lock are used
};

// The update plan of one received item, made zeroed by the caller for each item. It owns the
// local version's fields; the local version itself never holds a lock (the plan's lock does).
struct item_update_plan {
  uint32_t flags = 0;           // kPlan*, starting as the caller's update flags
  uint64_t changed_fields = 0;  // changed-field mask of what the update changes
  item_info myii{};             // the local version; item id 0 when there is none
  plan_item_lock lock;
  uint64_t loser_id = 0;
  uint64_t winner_id = 0;

  item_update_plan() = default;
  explicit item_update_plan(uint32_t initial_flags) : flags(initial_flags) {}
  item_update_plan(const item_update_plan&) = delete;
  item_update_plan& operator=(const item_update_plan&) = delete;
  ~item_update_plan() { free_item_info_fields(&myii); }

  bool has_local_version() const { return myii.item_id != 0; }
};

// The length at which the plan's debug line is cut.
constexpr size_t kItemUpdateLineSize = 2048;

// Writes the plan's text ("will be discarded" for flags 0) into buf; the length, or size - 1
// when it was cut.
int describe_item_update(char* buf, size_t size, const item_update_plan* plan,
                         const item_info* newii);
// Logs the plan's debug line.
void item_update(const item_update_plan* plan, const item_info* newii);

// Finds the local versions of newii and fills the plan (see above). newii is changed in place:
// remapped ids, merged state bits, and where the rules say so filename, parent and change id. The
// lookup takes the item lock of newii's id (unless newii holds one) into the plan, which hands it
// to newii at the end. 0, or -1 after a failed lookup or a remap chain of more than
// kMaxRemapEntriesFollowed entries.
int find_match_for_remote_item(peer_state* peer, item_update_plan* plan, ovd_state* ovd,
                               item_info* newii);
constexpr unsigned kMaxRemapEntriesFollowed = 100;

// 0 when a received item is acceptable, -1 when it is not: bad ids, a package root without
// package or the other way round, a type other than folder or regular file, or a name that cannot
// be one component of a path (a root folder's name: an abstract path without NUL or ".."
// components). Tombstones and remap entries carry only ids and are exempt from the rest.
int validate_item_info(const item_info* ii);

// Re-applies the children of the folder that carry local work, as refreshes. *update_flags
// receives kPlanReplayChildren. -1 when the folder has no children, else 0.
int replay_children_updates(ovd_state* ovd, peer_state* peer, uint64_t folder_id,
                            uint32_t* update_flags);

}  // namespace ovd
