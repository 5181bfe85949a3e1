// Tombstones and was-fault clean-up. A deleted item stays as a dead row until every other peer
// has acknowledged this device's local ranks up to the row's; then it is deleted here. The
// second clean-up clears the was-fault bit that items may keep after a stop or a crash.
#pragma once

namespace ovd {

struct item_info;
struct ovd_state;

// Deletes the dead rows (not pending-delete) whose local rank every other peer has acknowledged
// (a peer that acknowledged nothing keeps them all), and commits. Takes the db lock. 0 or -1.
int iidb_clean_up_old_tombstones(ovd_state* ovd);

// Clears was-fault on every item having it. iidb_clean_was_fault_items takes the db lock; the
// _unsafe form expects it held. A failed write leaves that item as it was. 0.
int iidb_clean_was_fault_items(ovd_state* ovd);
int iidb_clean_was_fault_items_unsafe(ovd_state* ovd);
// The clean-up's per-item step (context: the daemon state); always 0.
int clear_was_fault_cb(void* ovd, item_info* ii);

}  // namespace ovd
