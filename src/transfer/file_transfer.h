// File transfers: choosing the items whose data is to be fetched, restarting faults, cloud
// download tokens and the hard-link siblings of a downloaded file.
//
// Choosing where a file's data comes from (made up locally, revived from purgatory, copied from
// a local file with the same checksum, or fetched from the best trusted peer) and restarting
// pending transfers in passes are built; the cloud's download-token slots and cancels are in
// transfer/cloud_transfer.cpp, the stage path and completion in transfer/download_complete.cpp,
// making items live in transfer/make_live.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/omnivel/ftr.h"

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


// Starts the transfers that are due for the peer (after each metadata exchange), in passes of
// at most kMaxFtrGets items. 0.
int ftr_start_next_transfers(ovd_state* ovd, peer_state* peer);
// Cancels the cloud downloads that wait for a download token (with cancel_all, every cloud
// transfer). 0, or -1.
int do_nbl_ftr_cancel(peer_state* cloud, int cancel_all);

}  // namespace ovd

namespace ovd {
// A detached thread body (argument the daemon state): after a pause, walks every fault item and
// resolves its path. Null.
void* restart_faults(void* ovd);

// Transfer flags handed to the engine and to download completion: the engine's own, and one of
// the completion's.
constexpr int kFtrWholeFile = static_cast<int>(omnivel::kFtrWholeFile);
constexpr int kFtrDbLockHeld = static_cast<int>(omnivel::kFtrDbLockHeld);
constexpr int kFtrEngineGet = static_cast<int>(omnivel::kFtrAlwaysSet);
constexpr int kFtrAlwaysChunks = static_cast<int>(omnivel::kFtrAlwaysChunks);
constexpr int kFtrProducedLocally = 0x100;
// Db flag: the cloud is never chosen as the host.
constexpr int kDbNoCloudHost = 0x2000;
// Running gets per peer, and the size below which a file is fetched whole.
constexpr int32_t kMaxFtrGets = 16;
constexpr uint64_t kWholeFileSize = 65536;

// Finds how the item's data is to be obtained and starts that (db_flags: IIDB_LOCK_HELD when the
// caller holds the db lock, kDbNoCloudHost). The record is changed in place and written back.
// 0 when the data is on its way or was produced, -1 when nothing started.
int ftr_schedule_get(ovd_state* ovd, peer_state* peer, item_info* ii, int db_flags);
// The peer to fetch the item from, trying the last editor's, the change owner's, the given peer
// and then the list; only peers that are online, trusted for the item and out of back-off.
peer_state* find_best_host_for_file(ovd_state* ovd, item_info* ii, peer_state* peer,
                                    int db_flags);
// Asks the peer for the item's data. 0 queued, -1 not.
int do_ftr_get(ovd_state* ovd, item_info* ii, peer_state* peer, int ftr_flags);
// Produces the item's data locally, from purgatory or from a local file with the same checksum.
// 0 produced, -1 not.
int ftr_revive(ovd_state* ovd, item_info* ii, int ftr_flags);
// The peer's count of running gets, changed atomically; the new count.
int32_t peer_incr_ftr_count(peer_state* peer);
int32_t peer_decr_ftr_count(peer_state* peer);
// Whether a conflict generation's original is there and alive (a dead one kills the generation).
int generation_is_ok_for_transfer(ovd_state* ovd, item_info* ii, int db_flags);
// Whether the item's folder is a fault that is no package root.
bool item_has_faulted_parent(ovd_state* ovd, const item_info* ii, int db_flags);
// Whether file data may be asked of the peer for the item: the cloud, a peer of this device's
// network, or one with a proved identity that is a member of one of the item's collections.
bool peer_is_trusted_for_item(ovd_state* ovd, peer_state* peer, const item_info* ii);
// The pause before restart_faults walks (3 s; tests shorten it).
void set_restart_faults_delay_ms(int ms);
}  // namespace ovd
