// The conflict rules: whether a received version of an item (newii) is taken over the local one
// (myii), whether their meeting is a conflict and which side wins it; which synced fields differ;
// whether taking it needs the item's data to be transferred.
//
// They run on the thread handling the peer's message, inside its db transaction, while the
// matcher's plan holds the item lock of the matched item.
#pragma once

#include <cstdint>

#include "itemdb/item.h"
#include "sync/update_plan.h"

namespace ovd {

struct ovd_state;
struct peer_state;

// Local work an item may carry: orphan, lost-conflict, not-live-yet, no-fault, in-ftr, shadowed,
// needs-creation, has-local-edit, needs-ftr, failed-ftr, in-faulted-dir, force-conflict, scanned,
// needs-refresh, pending-fault, staged, force-fetch, moved, updated, was-fault, pending-delete,
// ftr-dltoken and pending-rename. A refresh of an item with any of them is taken at once, and a
// replayed folder re-applies the children having one.
constexpr uint64_t kLocalWorkStateMask = 0x000043B6704E09D7;
static_assert(kLocalWorkStateMask ==
              (kStateOrphan | kStateLostConflict | kStateNotLiveYet | kStateNoFault |
               kStateInFtr | kStateShadowed | kStateNeedsCreation | kStateHasLocalEdit |
               kStateNeedsFtr | kStateFailedFtr | kStateInFaultedDir | kStateForceConflict |
               kStateScanned | kStateNeedsRefresh | kStatePendingFault | kStateStaged |
               kStateForceFetch | kStateMoved | kStateUpdated | kStateWasFault |
               kStatePendingDelete | kStateFtrDltoken | kStatePendingRename));

// The local bits a received version takes over from the local one it replaces: the local work
// above but orphan, plus block-ftr, fault, data-dropped, uploading and failed-upload.
constexpr uint64_t kLocalStateMergeMask = 0x00005FB6F04E29D6;
static_assert(kLocalStateMergeMask == ((kLocalWorkStateMask & ~kStateOrphan) | kStateBlockFtr |
                                       kStateFault | kStateDataDropped | kStateUploading |
                                       kStateFailedUpload));

// The local bits that count when items and generations are killed: the merge mask plus orphan.
constexpr uint64_t kLocalStateKillMask = 0x00005FB6F04E29D7;
static_assert(kLocalStateKillMask == (kLocalStateMergeMask | kStateOrphan));

// The state bits whose difference is a changed state: the synced bits but not-ready-for-ftr.
constexpr uint64_t kDiffStateMask = 0xFFFFA0490F91D628;
static_assert(kDiffStateMask == (kSyncedStateMask & ~kStateNotReadyForFtr));

// 1 when newii is to be taken, 0 when the local version stays. *conflict is 1 when the two were
// in conflict. Both records may change in place; myii may be written to the db, the plan's flags
// may become APPLY_FLAGS (an in-cloud bit merged from the cloud's change). peer sent newii.
int should_apply_update(item_update_plan* plan, ovd_state* ovd, peer_state* peer, item_info* newii,
                        item_info* myii, int* conflict);

// Sign of the byte comparison of the uuids of the peers owning change ids a and b; -1 when either
// uuid cannot be found.
int compare_peer_uuids(ovd_state* ovd, uint64_t change_a, uint64_t change_b);

// ORs into *changed one changed-field bit for each synced field in which the versions differ.
void diff_synced_fields(const item_info* newii, const item_info* myii, ovd_state* ovd,
                        uint64_t* changed);

// 1 when carrying out the plan needs newii's data to be transferred, else 0.
int update_needs_ftr(const item_update_plan* plan, const item_info* newii);

// Context of match_collection_root: the collection, the item not to match, the root found.
struct collection_root_match {
  uint64_t collection_id = 0;
  uint64_t skip_id = 0;
  uint64_t found_id = 0;
};
// Collection-root iteration callback: 1 (stop) with found_id set for the first root of the
// collection that is not the skipped item, else 0.
int match_collection_root(ovd_state* ovd, item_info* root, void* ctx);

}  // namespace ovd
