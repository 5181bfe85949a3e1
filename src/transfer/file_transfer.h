// File transfers: choosing the items whose data is to be fetched, restarting faults, cloud
// download tokens and the hard-link siblings of a downloaded file.
//
// Transfers are not built yet: each callback below logs that it is not available and stops the
// iteration that calls it with -1, and making an item live logs the same and fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

// Writes the staging path of the item (in its root's private transfer folder) into buf (size
// bytes, OVD_PATH_MAX for a full path). The length (> 0), or a value <= 0 when there is none.
int ftr_stage_path(ovd_state* ovd, uint64_t item_id, uint64_t root_id, char* buf, size_t size);
// Records that fetching the item's data from the peer failed; forgets what was recorded for the
// item (from every peer when peer is null). 0, or -1.
int add_failed_transfer(ovd_state* ovd, const item_info* ii, peer_state* peer);
int remove_failed_transfer(ovd_state* ovd, const item_info* ii, peer_state* peer);

// Each is an iteration callback over item rows: (transfer context, record) -> 0 to go on.

// Collects an item whose data is to be requested from the peer named in the context.
int item_needing_ftr_cb(void* ctx, item_info* ii);
// Collects the id and checksum of an item waiting for a cloud download token.
int item_needing_ftr_dltoken_cb(void* ctx, item_info* ii);
// Restarts the fetch of a fault item.
int restart_fault_cb(void* ctx, item_info* ii);
// Collects the ids of the members of a hard-link group that still need creating.
int get_sibling_hardlinks_that_need_create(void* ctx, item_info* ii);

// Schedules the coordinated work that puts a received item in place on disk (a staged fault
// item is renamed, another is updated). 0 when scheduled, non-zero when scheduling failed.
int make_item_live_if_ready(ovd_state* ovd, peer_state* peer, item_info* ii, int flags);
// Hard-links a regular file's data into its root's purgatory so that it outlives the file's
// replacement. 0, or an error.
int ftr_save_with_link(item_info* ii, const char* path, ovd_state* ovd);

// Starts the transfers that are due for the peer (after each metadata exchange). 0, or -1.
int ftr_start_next_transfers(ovd_state* ovd, peer_state* peer);
// Cancels the cloud downloads that wait for a download token (with cancel_all, every cloud
// transfer). 0, or -1.
int do_nbl_ftr_cancel(peer_state* cloud, int cancel_all);

}  // namespace ovd

namespace ovd {
// Restarts the fetches of faulted items; a detached thread body (argument the daemon state).
// Not available yet: logs so and returns.
void* restart_faults(void* ovd);
}  // namespace ovd
