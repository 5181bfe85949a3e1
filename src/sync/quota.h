// Quota accounting: the running account of the space the synced items take (used, reserved
// for transfers, total), against the account's limit and warning level.
//
// The block lives in the daemon state and is changed under this_peer's lock, which also guards
// the over-quota flags it drives. Refusals happen only when this device plays the cloud peer
// (nimbrel on this_peer); elsewhere the figures are tracked and the warning state follows them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// Byte counts. A limit of 0 means no quota, a warning of 0 no warning level.
struct quota_block {
  uint64_t limit = 0;
  uint64_t warning = 0;
  uint64_t used = 0;
  uint64_t reserved = 0;
  uint64_t total = 0;
};

// "limit=..., warning=..., used=..., reserved=..., total=...": the length, or size - 1 when cut.
int describe_quota(char* buf, size_t size, const quota_block* q);

// A copy of the daemon's block, taken under this_peer's lock.
quota_block quota_snapshot(ovd_state* ovd);

// Whether an item is counted itself: not a plain folder (a package root that is not a weak
// package counts), and not inside a package other than a weak one (its root stands for it).
bool item_counts_for_quota(const item_info* item);

// Applies signed deltas (used, reserved, total) for the item. Figures that would go below 0 stay
// at 0 (logged). 0, or ENOSPC when a reservation is refused; -1 without this_peer. A change of the
// warning state takes a new last valid local rank (and on the cloud peer a new over-quota
// change id) once the lock is released.
int track_file_change(ovd_state* ovd, const item_info* item, int64_t delta_used,
                      int64_t delta_reserved, int64_t delta_total);
// Takes a removed item's size out of the block; results of track_file_change (0 when the item
// is not counted).
int track_file_deletion(ovd_state* ovd, const item_info* item);
// Adds a new item's size to the block; results as above.
int track_file_addition(ovd_state* ovd, const item_info* item);

// Reserves the space a transfer of the item needs (its package root's for an item inside a
// package), before the transfer starts; flags are the db routines' (IIDB_LOCK_HELD). 0 with
// *reserved set (0 when the package's space is already reserved); ENOSPC when there is no room;
// ENOENT when the package root is dead (the item is made dead too); the error of the db read
// when the package root cannot be read.
int check_and_reserve_space(ovd_state* ovd, item_info* item, uint64_t* reserved, int flags);

}  // namespace ovd
