/*
 * Fills the table of function pointers through which transfer scheduling reaches the rest of the
 * daemon, and holds the one copy in use for the whole process. Entries whose real function already
 * has the right signature are stored directly. The others go through small adapters that supply
 * the engine, reorder arguments or fix flags. Callers fetch the table with
 * file_transfer_current_services() and call through it, so a replaced table takes effect at their
 * next fetch.
 */
#include "transfer/file_transfer_services.h"

#include "daemon/item_status.h"
#include "daemon/service.h"
#include "daemon/ovd_state.h"
#include "itemdb/item.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/purgatory.h"
#include "tracking/roots.h"
#include "transfer/cloud_transfer.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer.h"
#include "transfer/ftr_callbacks.h"
#include "transfer/ftr_requests.h"
#include "transfer/http.h"
#include "transfer/peer_connection.h"
#include "transfer/sync_scheduler.h"

namespace ovd {

namespace {

using ull = unsigned long long;

int engine_get(ovd_state* ovd, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
               int flags) {
  return omnivel::ftr_get(ovd->ftr_engine, peer, item_id, checksum, flags);
}
// A copy has no remote source, so this device's own peer is passed where engine_get passes the
// peer asked.
int engine_copy(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21], int flags) {
  return omnivel::ftr_copy(ovd->ftr_engine, ovd->this_peer, item_id, checksum, flags);
}
int engine_add(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]) {
  return omnivel::ftr_add(ovd->ftr_engine, item_id, checksum);
}
// The wrapped function takes the peer before the item, the reverse of the table's order.
bool may_retry(ovd_state* ovd, const item_info* ii, peer_state* peer) {
  return item_transfer_should_retry(ovd, peer, ii) != 0;
}
// Transfer scheduling asks for an exchange without metadata of its own; the caller's 0x400 says
// it holds item locks.
int sync_with(ovd_state*, peer_state* peer, int flags) {
  return schedule_sync_with_peer(peer, 0, static_cast<uint32_t>(flags) & kHoldingItemLocks, 0);
}
// The requests a pass queued go out now (the peer's transfer buffer), posted, not waited for.
int send_requests(ovd_state*, peer_state* peer) {
  flush_peer_ftr_buffer(peer, 0);
  return 0;
}
// The reservation is returned as a negative change in size: 4096 reserved bytes are booked as
// -4096. Zero means nothing was reserved, so nothing is booked.
void give_back(ovd_state* ovd, const item_info* ii, uint64_t reserved) {
  if (reserved != 0) track_file_change(ovd, ii, 0, -static_cast<int64_t>(reserved), 0);
}
void status_note(ovd_state* ovd, const item_info* ii, int flags) {
  note_item_status_change(ovd, ii, flags);
}
void transfer_note(ovd_state* ovd, const item_info* ii, int begins) {
  if (begins)
    service_note_transfer_begin(ovd, ii->item_id);
  else
    service_note_transfer_end(ovd, ii->item_id);
}

file_transfer_services g_services = file_transfer_default_services();

}  // namespace

file_transfer_services file_transfer_default_services() {
  file_transfer_services s{};
  s.ftr_get = engine_get;
  s.ftr_copy = engine_copy;
  s.ftr_add = engine_add;
  s.download_complete = download_complete;
  s.do_nbl_ftr_get = do_nbl_ftr_get;
  s.transfer_may_retry = may_retry;
  s.remove_failed_transfer = remove_failed_transfer;
  s.peer_is_online = peer_is_online;
  s.cloud_reconnecting = nbl_peer_is_online_or_reconnecting;
  s.schedule_sync = sync_with;
  s.send_pending_requests = send_requests;
  s.save_path_for_deleted_item = save_path_for_deleted_item;
  s.ftr_dir_for_root = ftr_dir_for_root;
  s.reserve_space = check_and_reserve_space;
  s.release_space = give_back;
  s.note_status = status_note;
  s.note_transfer = transfer_note;
  return s;
}

const file_transfer_services& file_transfer_current_services() { return g_services; }

// The table is copied, so the caller's need not outlive the call. The assignment takes no lock,
// and references from file_transfer_current_services() see the new entries at once.
void file_transfer_set_services(const file_transfer_services* services) {
  g_services = services ? *services : file_transfer_default_services();
}

}  // namespace ovd
