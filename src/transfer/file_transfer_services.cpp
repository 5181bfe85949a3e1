#include "transfer/file_transfer_services.h"

#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "itemdb/item.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/purgatory.h"
#include "tracking/roots.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer.h"
#include "transfer/peer_connection.h"

namespace ovd::omnivel {
// Declared and given temporary bodies in ftr_copy_stub.cpp until the engine offers them.
int ftr_get(ftr_engine* engine, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
            int flags);
int ftr_copy(ftr_engine* engine, peer_state* me, uint64_t item_id, const uint8_t checksum[21],
             int flags);
}  // namespace ovd::omnivel

namespace ovd {

namespace {

using ull = unsigned long long;

// Stand-ins for services whose modules do not offer them yet: each logs and fails.
int unavailable(const char* what, uint64_t item_id,
                const char* routine = __builtin_FUNCTION()) {
  OVLOG_DIAG_AS(routine, omnivel::kLogErr, "%s is not available (item 0x%016llx)\n", what,
                ull{item_id});
  return -1;
}

int engine_get(ovd_state* ovd, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
               int flags) {
  return omnivel::ftr_get(ovd->ftr_engine, peer, item_id, checksum, flags);
}
int engine_copy(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21], int flags) {
  return omnivel::ftr_copy(ovd->ftr_engine, ovd->this_peer, item_id, checksum, flags);
}
int engine_add(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]) {
  return omnivel::ftr_add(ovd->ftr_engine, item_id, checksum);
}
int no_cloud_get(ovd_state*, item_info* ii, peer_state*, int) {
  return unavailable("cloud downloads", ii->item_id);
}
// Without the failed-transfer table there is no back-off to wait for.
bool no_back_off(ovd_state*, const item_info*, peer_state*) { return true; }
int no_sync(ovd_state*, peer_state* peer, int) {
  OVLOG_DEBUG("sync scheduling is not available (peer 0x%04x)\n", peer->alias);
  return -1;
}
int no_requests(ovd_state*, peer_state* peer) {
  OVLOG_DEBUG("pending transfer requests are not available (peer 0x%04x)\n", peer->alias);
  return -1;
}
void give_back(ovd_state* ovd, const item_info* ii, uint64_t reserved) {
  if (reserved != 0) track_file_change(ovd, ii, 0, -static_cast<int64_t>(reserved), 0);
}
void status_note(ovd_state* ovd, const item_info* ii, int flags) {
  note_item_status_change(ovd, ii, flags);
}
void no_transfer_note(ovd_state*, const item_info*, int) {}

file_transfer_services g_services = file_transfer_default_services();

}  // namespace

file_transfer_services file_transfer_default_services() {
  file_transfer_services s{};
  s.ftr_get = engine_get;
  s.ftr_copy = engine_copy;
  s.ftr_add = engine_add;
  s.download_complete = download_complete;
  s.do_nbl_ftr_get = no_cloud_get;
  s.transfer_may_retry = no_back_off;
  s.remove_failed_transfer = remove_failed_transfer;
  s.peer_is_online = peer_is_online;
  s.cloud_reconnecting = nbl_peer_is_online_or_reconnecting;
  s.schedule_sync = no_sync;
  s.send_pending_requests = no_requests;
  s.save_path_for_deleted_item = save_path_for_deleted_item;
  s.ftr_dir_for_root = ftr_dir_for_root;
  s.reserve_space = check_and_reserve_space;
  s.release_space = give_back;
  s.note_status = status_note;
  s.note_transfer = no_transfer_note;
  return s;
}

const file_transfer_services& file_transfer_current_services() { return g_services; }

void file_transfer_set_services(const file_transfer_services* services) {
  g_services = services ? *services : file_transfer_default_services();
}

}  // namespace ovd
