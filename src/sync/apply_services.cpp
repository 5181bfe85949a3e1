/*
 * Builds the table of calls that applying remote items goes through, holds the copy in use and
 * swaps it on request. Most entries are plain function addresses; the engine calls and the
 * coordinated read need small adapters, because their targets take the engine handle or a root
 * record that the table's signatures leave out.
 */
#include "sync/apply_services.h"

#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "platform/omnivel/ftr.h"
#include "tracking/coordinated_io.h"
#include "tracking/fs_update.h"
#include "tracking/genstore.h"
#include "tracking/roots.h"
#include "transfer/file_transfer.h"
#include "transfer/make_live.h"
#include "transfer/peer_connection.h"

namespace ovd {

namespace {

int engine_add(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]) {
  return omnivel::ftr_add(ovd->ftr_engine, item_id, checksum);
}
int engine_del(ovd_state* ovd, uint64_t item_id) {
  return omnivel::ftr_del(ovd->ftr_engine, item_id);
}
int engine_stop(ovd_state* ovd, uint64_t item_id) {
  return omnivel::ftr_stop(ovd->ftr_engine, item_id);
}

// The kill knows the root by id; the scheduler wants its record.
int schedule_read_under_root(ovd_state* ovd, uint64_t pkg_root_id, uint64_t root_id,
                             const char* path, uint32_t event_flags, int db_flags) {
  // Gives -1 when there is no paths map or the root id is not found. The record is filled in while
  // the paths mutex is held and used after its release, so the scheduler does not run under that
  // lock.
  if (!ovd->paths_map) return -1;
  root_info root;
  {
    std::lock_guard<std::mutex> g(ovd->paths_map->mutex);
    if (find_root_info(ovd, root_id, nullptr, &root) != 0) return -1;
  }
  return schedule_fsevent_in_coordinated_read(ovd, pkg_root_id, &root, path, event_flags,
                                              db_flags);
}

apply_services g_services = apply_default_services();

}  // namespace

apply_services apply_default_services() {
  apply_services s{};
  s.handle_updated_fields = handle_updated_fields;
  s.remove_from_genstore = remove_from_genstore;
  s.remove_all_generations = remove_all_generations;
  s.has_pending_coordinated_read = has_pending_coordinated_read;
  s.schedule_coordinated_read = schedule_read_under_root;
  s.ftr_stage_path = ftr_stage_path;
  s.ftr_save_with_link = ftr_save_with_link;
  s.make_item_live_if_ready = make_item_live_if_ready;
  s.peer_is_online = peer_is_online;
  s.add_failed_transfer = add_failed_transfer;
  s.remove_failed_transfer = remove_failed_transfer;
  s.ftr_add = engine_add;
  s.ftr_del = engine_del;
  s.ftr_stop = engine_stop;
  s.note_item_id_change = note_item_id_change;
  return s;
}

const apply_services& apply_current_services() { return g_services; }

void apply_set_services(const apply_services* services) {
  // The table is copied by value, so the caller's own may go away afterwards.
  g_services = services ? *services : apply_default_services();
}

}  // namespace ovd
