/*
 * Keeps the used, reserved and total byte figures in step with items that are added, deleted or
 * given space, and raises or drops the over-quota flags on the local peer. Additions, deletions
 * and reservations are turned into signed deltas that all pass through track_file_change, which
 * updates the figures under the local peer's lock. Items inside a package are not counted
 * themselves; their package root stands for them.
 */
#include "sync/quota.h"

#include <cerrno>
#include <mutex>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "sync/id_counters.h"
#include "sync/peer.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Adds a signed delta; a result below 0 leaves 0 and logs which figure it was.
void apply_delta(uint64_t* figure, int64_t delta, const char* name) {
  if (delta >= 0) {
    *figure += static_cast<uint64_t>(delta);
    return;
  }
  // Adding 1 before negating keeps INT64_MIN from overflowing: -5 gives 4 + 1 = 5, and INT64_MIN
  // gives 2^63.
  const uint64_t minus = static_cast<uint64_t>(-(delta + 1)) + 1;
  if (minus > *figure) {
    OVLOG_ERR("%llu - %llu would make %s quota negative\n", static_cast<ull>(*figure),
              static_cast<ull>(minus), name);
    *figure = 0;
  } else {
    *figure -= minus;
  }
}

// Data of the item is here: none of the bits of a missing or incoming file.
constexpr uint64_t kStateDataAbsent =
    kStateFault | kStateInFtr | kStateNeedsFtr | kStateFailedFtr | kStateNotLiveYet;

// An item with both bits set counts as standalone, so the weak bit overrides the package bit.
bool inside_package(const item_info* ii) {
  return (ii->state & (kStateInPkg | kStateWeakPkg)) == kStateInPkg;
}

// The shared start of addition and deletion: false when the item changes nothing.
bool accounted(const item_info* ii, const char* routine) {
  if (debug_on()) {
    char desc[1024];
    describe_item_info(desc, sizeof desc, ii);
    OVLOG_DEBUG("calling %s for item: 0x%016llx %s\n", routine, static_cast<ull>(ii->item_id),
                desc);
  }
  if (ii->state & kStateOrphan) return false;
  // item_counts_for_quota would reject these too; testing here first gives them their own log
  // line.
  if (inside_package(ii)) {
    OVLOG_DEBUG("ignoring %s for item: 0x%016llx\n", routine, static_cast<ull>(ii->item_id));
    return false;
  }
  return item_counts_for_quota(ii) && ii->size != 0;
}

// Clamped so that a huge size can't turn negative and reverse the accounting; negating the result
// can't overflow either.
int64_t signed_size(const item_info* ii) {
  return ii->size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ii->size);
}

}  // namespace

int describe_quota(char* buf, size_t size, const quota_block* q) {
  desc_out out(buf, size);
  out.putf("limit=%llu, warning=%llu, used=%llu, reserved=%llu, total=%llu",
           static_cast<ull>(q->limit), static_cast<ull>(q->warning), static_cast<ull>(q->used),
           static_cast<ull>(q->reserved), static_cast<ull>(q->total));
  return out.finish(false);
}

// The copy may be stale once the lock is dropped, so check_and_reserve_space leaves the binding
// limit check to track_file_change.
quota_block quota_snapshot(ovd_state* ovd) {
  if (ovd->this_peer == nullptr) return ovd->quota;
  std::lock_guard<std::mutex> g(ovd->this_peer->lock);
  return ovd->quota;
}

// A folder counts only as a strong package root: with kStatePkgRoot alone it does, with
// kStateWeakPkg added it doesn't.
bool item_counts_for_quota(const item_info* ii) {
  if (inside_package(ii)) return false;
  const bool folder = (ii->mode & kModeTypeMask) == kModeDir;
  const bool strong_root = (ii->state & (kStatePkgRoot | kStateWeakPkg)) == kStatePkgRoot;
  return !folder || strong_root;
}

// Returns 0, -1 without a local peer, or ENOSPC when the reservation is refused; even then the
// used and total deltas stay applied. The caller must not hold the local peer's lock, which is
// taken here.
int track_file_change(ovd_state* ovd, const item_info* item, int64_t delta_used,
                      int64_t delta_reserved, int64_t delta_total) {
  peer_state* me = ovd->this_peer;
  const ull item_id = item != nullptr ? item->item_id : 0;
  if (me == nullptr) {
    OVLOG_ERR("no local peer to account quota of item 0x%016llx to\n", item_id);
    return -1;
  }
  int rc = 0;
  bool changed = false;
  bool cloud = false;
  {
    std::lock_guard<std::mutex> g(me->lock);
    quota_block& q = ovd->quota;
    char text[512];
    if (debug_on()) {
      describe_quota(text, sizeof text, &q);
      OVLOG_DEBUG("modifying quota for item 0x%016llx: %s delta-used=%lld delta-reserved=%lld "
                  "delta-total=%lld\n",
                  item_id, text, static_cast<long long>(delta_used),
                  static_cast<long long>(delta_reserved), static_cast<long long>(delta_total));
    }
    apply_delta(&q.used, delta_used, "used");
    apply_delta(&q.total, delta_total, "total");
    cloud = (me->flags & kPeerNimbrel) != 0;
    bool refused = false;
    // Giving space back is never refused. A request is held to the limit only on the cloud peer,
    // and a limit of 0 means none. With limit 100, used 60 and reserved 30, a request for 10 fits
    // and one for 11 is refused.
    if (delta_reserved <= 0) {
      apply_delta(&q.reserved, delta_reserved, "reserved");
    } else if (cloud && q.limit != 0 &&
               q.used + q.reserved + static_cast<uint64_t>(delta_reserved) > q.limit) {
      refused = true;
      rc = ENOSPC;
      // Once the over-quota flag is up, further refusals go unlogged.
      if (!(me->flags & kPeerOverQuota)) {
        describe_quota(text, sizeof text, &q);
        OVLOG_WARN("we failed to reserved %llu bytes of quota for item 0x%016llx: %s\n",
                   static_cast<ull>(delta_reserved), item_id, text);
      }
    } else {
      q.reserved += static_cast<uint64_t>(delta_reserved);
    }

    // Bytes moving from reserved to used cancel out: +50 and -50 give 0, which leaves the flags
    // alone.
    const int64_t direction = delta_used + delta_reserved;
    const uint64_t taken = q.used + q.reserved;
    const uint64_t cloud_bits = cloud ? kPeerOverQuota | kPeerNblOverQuota : kPeerOverQuota;
    if (direction < 0) {
      // The flag drops strictly below the warning level and rises strictly above it, so it doesn't
      // flicker at the level itself. With warning 90 it rises at 91, stays at 90 and drops at 89.
      if ((me->flags & kPeerOverQuota) && taken < q.warning) {
        describe_quota(text, sizeof text, &q);
        OVLOG_DEBUG("we are now under the quota warning limit: %s\n", text);
        me->flags &= ~cloud_bits;
        changed = true;
      }
    } else if (direction > 0 || refused) {
      if (q.warning != 0 && !(me->flags & kPeerOverQuota) && taken > q.warning) {
        describe_quota(text, sizeof text, &q);
        OVLOG_WARN("we are now over the quota warning limit: %s\n", text);
        me->flags |= cloud_bits;
        changed = true;
      }
    }
    if (changed) me->flags |= kPeerShouldPush;
  }
  // Reached only when the flag flips, so ordinary file changes use up no change id. The lock is
  // free during these calls and is retaken just to store the id.
  if (changed) {
    if (cloud) {
      const uint64_t id = next_change_id(ovd);
      {
        std::lock_guard<std::mutex> g(me->lock);
        ovd->nbl_over_quota_change_id = id;
      }
      OVLOG_DEBUG("NBL-over-quota change-id is now 0x%016llx\n", static_cast<ull>(id));
    }
    bump_last_valid_local_rank(ovd);
  }
  return rc;
}

// Takes back what the item's state says it held. A 100-byte item with its data here gives used
// -100 and total -100; one with kStateInFtr gives reserved -100 and total -100 instead.
int track_file_deletion(ovd_state* ovd, const item_info* item) {
  if (!accounted(item, "track_file_deletion")) return 0;
  const int64_t size = signed_size(item);
  const int64_t used = (item->state & kStateDataAbsent) ? 0 : -size;
  const int64_t reserved = (item->state & kStateInFtr) ? -size : 0;
  return track_file_change(ovd, item, used, reserved, -size);
}

// Leaves the used figure alone. When the reservation is refused, ENOSPC comes back but the total
// has still grown.
int track_file_addition(ovd_state* ovd, const item_info* item) {
  if (!accounted(item, "track_file_addition")) return 0;
  const int64_t size = signed_size(item);
  const int64_t reserved = (item->state & kStateInFtr) ? size : 0;
  return track_file_change(ovd, item, 0, reserved, size);
}

// On success *reserved holds the bytes this call reserved, which is 0 when the package already had
// its reservation; on failure it stays 0.
int check_and_reserve_space(ovd_state* ovd, item_info* item, uint64_t* reserved, int flags) {
  *reserved = 0;
  const quota_block q = quota_snapshot(ovd);
  bool cloud = false;
  if (ovd->this_peer != nullptr) {
    std::lock_guard<std::mutex> g(ovd->this_peer->lock);
    cloud = (ovd->this_peer->flags & kPeerNimbrel) != 0;
  }
  char text[512];
  describe_quota(text, sizeof text, &q);
  // A warning of 0 is no warning level, not a level every figure has reached.
  if (cloud && q.limit != 0 && q.warning != 0 && q.used + q.reserved >= q.warning) {
    OVLOG_WARN("we're already over quota %s\n", text);
    return ENOSPC;
  }
  const uint64_t taken = q.used + q.reserved;
  // Used only in log messages; the comparison keeps the subtraction from wrapping when the figures
  // exceed the limit.
  const ull available = q.limit > taken ? q.limit - taken : 0;

  // Package members share one reservation of the root's size. For a 500-byte root, the first
  // member reserves 500 and marks the root; later members find the mark and reserve nothing.
  if (inside_package(item)) {
    item_info root{};
    root.item_id = item->pkg_root_id;
    // Dead roots are asked for too, so that a deleted package reaches its own branch below.
    const int read = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &root,
                                   IIDB_WITH_DEAD | (flags & IIDB_LOCK_HELD));
    if (read != 0) {
      OVLOG_ERR("can't get pkg-root 0x%016llx for item 0x%016llx\n",
                static_cast<ull>(item->pkg_root_id), static_cast<ull>(item->item_id));
      free_item_info_fields(&root);
      return read;
    }
    int rc = 0;
    if (root.state & kStateDead) {
      OVLOG_ERR("asked to check and reserve space for 0x%016llx but pkg 0x%016llx is dead!\n",
                static_cast<ull>(item->item_id), static_cast<ull>(root.item_id));
      // The member follows its dead package, in memory and in the database alike, so that both
      // hold the same state.
      const uint64_t clear = kStateNotLiveYet | kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
      item->state = (item->state & ~clear) | kStateDead;
      iidb_update_item_state(ovd, item->item_id, clear, kStateDead, flags & IIDB_LOCK_HELD);
      rc = ENOENT;
    } else if (root.state & kStateInFtr) {
      OVLOG_DEBUG("quota is already reserved for item 0x%016llx in pkg 0x%016llx\n",
                  static_cast<ull>(item->item_id), static_cast<ull>(root.item_id));
    } else if ((rc = track_file_change(ovd, &root, 0, signed_size(&root), 0)) == 0) {
      *reserved = root.size;
      // Set only after the reservation succeeded. The bit stops later members from reserving
      // again, and makes track_file_deletion release the space if the root goes.
      root.state |= kStateInFtr;
      iidb_update_item_state(ovd, root.item_id, 0, kStateInFtr, flags & IIDB_LOCK_HELD);
      if (debug_on()) {
        char st[512];
        describe_item_state(st, sizeof st, root.state);
        OVLOG_DEBUG("pkg root 0x%016llx has state %s\n", static_cast<ull>(root.item_id), st);
      }
    } else if (rc == ENOSPC) {
      OVLOG_WARN("pkg 0x%016llx has size z:%llu greater than available quota %llu (%s): can't "
                 "upload item 0x%016llx\n",
                 static_cast<ull>(root.item_id), static_cast<ull>(root.size), available, text,
                 static_cast<ull>(item->item_id));
    }
    free_item_info_fields(&root);
    return rc;
  }

  // The item's state is neither checked nor marked here, so a second call for the same item would
  // reserve its size again.
  const int rc = track_file_change(ovd, item, 0, signed_size(item), 0);
  if (rc == ENOSPC) {
    OVLOG_WARN("item 0x%016llx has size z:%llu greater than available quota %llu (%s)\n",
               static_cast<ull>(item->item_id), static_cast<ull>(item->size), available, text);
  }
  if (rc != 0) return rc;
  *reserved = item->size;
  return 0;
}

}  // namespace ovd
