/*
 * Keeps the function pointers through which the item queries reach the cache and other subsystems
 * in one shared table, which starts out with the real routines and is swapped as a whole. Readers
 * get a reference to that one table, so a swap also shows through references taken before it.
 */
#include "itemdb/iidb_services.h"

#include "itemdb/iiproxy_queries.h"
#include "sync/apply_remote.h"
#include "tracking/coordinated_io.h"
#include "tracking/genstore.h"
#include "tracking/path_rules.h"
#include "tracking/roots.h"
#include "transfer/file_transfer.h"
#include "transfer/make_live.h"

namespace ovd {

namespace {

iidb_services g_services = iidb_default_services();

}  // namespace

iidb_services iidb_default_services() {
  // The braces null every pointer first, so a member added to the struct stays null until it is
  // assigned here as well.
  iidb_services s{};
  s.match_for_item = iiproxy_lookup_match_for_item;
  s.collection_roots = iiproxy_iterate_collection_roots;
  s.children = iiproxy_iterate_children;
  s.pkg_contents = iiproxy_iterate_pkg_contents;
  s.changes_in_local_range = iiproxy_iterate_changes_in_local_range;
  s.by_state = iiproxy_iterate_by_state;
  s.pending_ftr_in_pkg = iiproxy_get_pending_ftr_in_pkg;
  s.item_needing_ftr = item_needing_ftr_cb;
  s.item_needing_ftr_dltoken = item_needing_ftr_dltoken_cb;
  s.restart_fault = restart_fault_cb;
  s.sibling_hardlinks = get_sibling_hardlinks_that_need_create;
  s.validate_item = validate_item_cb;
  s.reschedule_coordinated_io = reschedule_coordinated_io;
  s.stage_dir_for_root = stage_dir_for_root;
  s.get_path_in_gen_store = get_path_in_gen_store;
  s.fullpath_is_excluded = fullpath_is_excluded;
  return s;
}

const iidb_services& iidb_current_services() { return g_services; }

void iidb_set_services(const iidb_services* services) {
  g_services = services ? *services : iidb_default_services();
}

}  // namespace ovd
