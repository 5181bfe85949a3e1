// Cloud transfers: downloads wait in sixteen wanted-item slots until the cloud hands out their
// download tokens, then go through the chunk store, whose callbacks (here) end in the common
// download completion; uploads the cloud asked for end here with an upload status for it.
//
// do_nbl_ftr_cancel and item_needing_ftr_dltoken_cb are declared with the rest of the transfer
// scheduling, in transfer/file_transfer.h.
#pragma once

#include <cstdint>

#include "platform/basalt/values.h"
#include "platform/cairnex/cairnex.h"
#include "platform/slivren/slivren.h"
#include "transfer/ftr_callbacks.h"

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

// Completion flag of data that came through the chunk store, and that of "nothing came".
constexpr int kFtrFromCnx = 0x1000;
constexpr int kFtrNoData = 0x5000;
// Transfer-status codes of downloads.
constexpr int kDownloadStatusDone = 0;
constexpr int kDownloadStatusFailed = 1;
constexpr int kUploadStatusDone = 0;
constexpr int kUploadStatusFailed = 2;

// The daemon's own error domain, and that of the cloud's answers ("zarvin.nbl", code 3: the
// cloud has no data for the item).
const basalt::BSString* ovd_error_domain();
const basalt::BSString* nbl_error_domain();
constexpr int kNblErrorNoData = 3;

// Parks the item in a wanted slot (the one it holds already, else the first free one) for a
// download token, or pends it as needs-ftr when all are taken. 0, or -1 when the peer is not
// the cloud.
int do_nbl_ftr_get(ovd_state* ovd, item_info* ii, peer_state* cloud, int ftr_flags);
// Cancels everything the chunk-store engine has outstanding, on its thread.
void cancel_cnx_requests(peer_state* peer);

// Chunk-store callbacks; the peer is the cloud peer.
void download_complete_cnx_only_from_cnx(peer_state* peer, uint64_t temp_id,
                                         const uint8_t checksum[21], const char* path,
                                         int ftr_flags, basalt::BSError* error);
void download_complete_cnx(peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
                           const char* path, int ftr_flags, const basalt::BSError* error);
void download_progress_cnx(peer_state* peer, uint64_t item_id, int flags, int state,
                           double fraction, basalt::BSError* error);
void upload_progress_cnx(peer_state* peer, uint64_t item_id, int flags, int state,
                         double fraction, basalt::BSError* error);
void upload_done_cnx(peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
                     basalt::BSError* error);

// Moves the chunks registered for src_id to dst_id, registered with the checksum. True on
// success.
bool MoveChunklistToItemFromItem(slivren::SLRegistry* registry, uint64_t dst_id,
                                 const uint8_t checksum[21], uint64_t src_id);

// The daemon's chunk-store callbacks (context: the daemon state).
cairnex::cnx_callbacks cloud_transfer_cnx_callbacks(ovd_state* ovd);

// After a download of an item that is not in the cloud, while cloud upload requests went
// unserved: pings the cloud again after a pause, once for all such downloads.
void nbl_ping_after_download(ovd_state* ovd, const item_info* ii);
// Detached thread body (argument: the daemon state).
void* delayed_nbl_ping(void* ovd);
// The pause before the ping (2125 ms; tests shorten it).
void set_delayed_nbl_ping_ms(int ms);
int pending_nbl_pings();

}  // namespace ovd
