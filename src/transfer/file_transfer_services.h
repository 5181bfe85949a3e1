// The calls that transfer scheduling makes into the transfer engine, download completion, the
// failed-transfer table, purgatory, quota, peers, sync scheduling and client notes, gathered in
// one table so that tests can put fakes in their place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

struct file_transfer_services {
  // The transfer engine, on ovd->ftr_engine: a get from a peer (0 queued), a copy from a local
  // file with the same checksum (0 copied), registering servable data.
  int (*ftr_get)(ovd_state* ovd, peer_state* peer, uint64_t item_id,
                 const uint8_t checksum[21], int flags);
  int (*ftr_copy)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21], int flags);
  int (*ftr_add)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
  // Completion of received data at path: its checksum is checked against the item's.
  int (*download_complete)(ovd_state* ovd, peer_state* peer, uint64_t item_id,
                           const uint8_t checksum[21], const char* path, int flags);
  // The cloud's own route for a get. 0 queued, -1.
  int (*do_nbl_ftr_get)(ovd_state* ovd, item_info* ii, peer_state* cloud, int flags);
  // Whether a get of the item from the peer is allowed now by the failed-transfer back-off.
  bool (*transfer_may_retry)(ovd_state* ovd, const item_info* ii, peer_state* peer);
  int (*remove_failed_transfer)(ovd_state* ovd, const item_info* ii, peer_state* peer);
  // Peers: whether requests may go to the peer now; a sync with it scheduled.
  int (*peer_is_online)(peer_state* peer);
  bool (*cloud_reconnecting)(peer_state* cloud);
  int (*schedule_sync)(ovd_state* ovd, peer_state* peer, int db_flags);
  // Sends the peer's pending transfer requests, if any. 0.
  int (*send_pending_requests)(ovd_state* ovd, peer_state* peer);
  // Purgatory: the path of the item's saved data. 0 with buf, or non-zero when there is none.
  int (*save_path_for_deleted_item)(ovd_state* ovd, item_info* ii, char* buf, size_t size);
  // The root's private transfer folder; the length, or -1.
  int (*ftr_dir_for_root)(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);
  // Quota: space reserved for the item's transfer (0 with *reserved, or ENOSPC ...) and given
  // back.
  int (*reserve_space)(ovd_state* ovd, item_info* ii, uint64_t* reserved, int db_flags);
  void (*release_space)(ovd_state* ovd, const item_info* ii, uint64_t reserved);
  // Clients: a status note for the item, and the begin and end of its transfer.
  void (*note_status)(ovd_state* ovd, const item_info* ii, int db_flags);
  void (*note_transfer)(ovd_state* ovd, const item_info* ii, int begins);
};

// The real services.
file_transfer_services file_transfer_default_services();
// The table in use.
const file_transfer_services& file_transfer_current_services();
// Replaces the table (null: back to the real services). Not for use while transfers run.
void file_transfer_set_services(const file_transfer_services* services);

}  // namespace ovd
