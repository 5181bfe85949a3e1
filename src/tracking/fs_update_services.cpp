/*
 * Binds the service table to the real functions and holds the one copy in use. Small adapters fit
 * functions whose signatures differ from the table's slots by fixing the extra arguments, while
 * the others are stored directly. Callers read the table by reference and replacement overwrites
 * that same object without a lock, so it must not be swapped while an update runs.
 */
#include "tracking/fs_update_services.h"

#include "daemon/notifications.h"
#include "daemon/ovd_state.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "sync/kill.h"
#include "tracking/coordinated_io.h"
#include "tracking/fs_remove.h"
#include "tracking/fs_update.h"
#include "tracking/genstore.h"
#include "tracking/roots.h"
#include "transfer/download_complete.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "transfer/file_transfer.h"
#include "transfer/make_live.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// The delete goes where the item's file still is on disk, which the scheduler looks up.
int coordinated_delete(ovd_state* ovd, item_info* ii, const char*) {
  schedule_file_delete_in_coordinated_write(ovd, ii->item_id, 0);
  return 0;
}
int read_removal(ovd_state*, uint64_t pkg_root_id) {
  return remove_pending_coordinated_read_by_pkg_id(pkg_root_id, 1);
}
int saved_state(ovd_state* ovd, uint64_t original_id, const char* name, int saved) {
  // The int is narrowed to a bool: any non-zero value sets the mark.
  return set_gen_store_generation_saved_state(ovd, original_id, name, saved != 0);
}
int apply_blob(ovd_state* ovd, item_info* ii, const char* path) {
  return apply_metadata_blob_to_item(ovd, ii, path, 0);
}

int engine_add(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]) {
  // The engine pointer is read from ovd at each call, so the table stays valid when ovd's engine
  // changes.
  return omnivel::ftr_add(ovd->ftr_engine, item_id, checksum);
}
int engine_del(ovd_state* ovd, uint64_t item_id) {
  return omnivel::ftr_del(ovd->ftr_engine, item_id);
}
int drop_generation(ovd_state* ovd, item_info* ii) {
  return kill_generation(nullptr, ovd, ii, 0);
}

// Only function addresses are stored, so this can be filled before any daemon state exists.
fs_update_services g_services = fs_update_default_services();

}  // namespace

fs_update_services fs_update_default_services() {
  // Zeroed first: a slot added to the struct but not assigned below is null, not indeterminate.
  fs_update_services s{};
  s.schedule_rename = schedule_coordinated_rename;
  s.schedule_delete = coordinated_delete;
  s.has_pending_coordinated_read = has_pending_coordinated_read;
  s.remove_pending_coordinated_read = read_removal;
  s.set_generation_saved_state = saved_state;
  s.remove_from_genstore = remove_from_genstore;
  s.remove_failed_transfer = remove_failed_transfer;
  s.ftr_stage_path = ftr_stage_path;
  s.ftr_remove = ftr_remove_item_id;
  s.strip_xattrs = strip_xattrs;
  s.apply_metadata_blob = apply_blob;
  s.ftr_add = engine_add;
  s.ftr_del = engine_del;
  s.update_file_attributes = update_file_attributes;
  s.orphan_children = orphan_children_after_parent_died;
  s.local_path_from_abstract = local_path_from_abstract;
  s.start_root = start_root;
  s.add_nested_root = add_nested_root;
  s.notify_config_activity = framework_notify_config_activity;
  s.kill_generation = drop_generation;
  return s;
}

const fs_update_services& fs_update_current_services() { return g_services; }

void fs_update_set_services(const fs_update_services* services) {
  // The struct is copied, so the caller's table need not outlive the call. References handed out
  // earlier see the new entries.
  g_services = services ? *services : fs_update_default_services();
}

}  // namespace ovd
