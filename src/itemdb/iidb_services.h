// The services the set queries and the path routines call in other subsystems and in the item
// cache, gathered in one table so that tests can put fakes in their place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "itemdb/iidb_iter.h"

namespace ovd {

struct iidb_services {
  // Cache twins (iiproxy_queries.h).
  int (*match_for_item)(ovd_state* ovd, uint64_t item_id, uint64_t parent_id,
                        const char* filename, item_info* by_id, item_info* by_path, int flags);
  int (*collection_roots)(ovd_state* ovd, uint64_t collection_id, iidb_root_cb cb, void* ctx,
                          int flags);
  int (*children)(ovd_state* ovd, uint64_t parent_id, iidb_item_cb cb, void* ctx, int flags);
  int (*pkg_contents)(ovd_state* ovd, uint64_t pkg_root_id, uint64_t low_rank,
                      uint64_t high_rank, iidb_item_cb cb, void* ctx);
  int (*changes_in_local_range)(ovd_state* ovd, uint64_t low_rank, uint64_t high_rank,
                                iidb_item_cb cb, void* ctx);
  int (*by_state)(ovd_state* ovd, uint64_t bits, iidb_item_cb cb, void* ctx);
  int (*pending_ftr_in_pkg)(ovd_state* ovd, uint64_t pkg_root_id, uint64_t* item_id);

  // Fixed callbacks of the walks (transfer/file_transfer.h, tracking/coordinated_io.h,
  // sync/apply_remote.h).
  iidb_item_cb item_needing_ftr;
  iidb_item_cb item_needing_ftr_dltoken;
  iidb_item_cb restart_fault;
  iidb_item_cb sibling_hardlinks;
  iidb_item_cb validate_item;
  int (*reschedule_coordinated_io)(ovd_state* ovd, item_info* ii);

  // Paths (tracking/roots.h, tracking/genstore.h, tracking/path_rules.h).
  int (*stage_dir_for_root)(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);
  int (*get_path_in_gen_store)(ovd_state* ovd, uint64_t original_id, const char* name,
                               char* buf, size_t size, int flags);
  int (*fullpath_is_excluded)(const char* path, ovd_state* ovd, uint64_t* root_id,
                              const char** relpath);
};

// The real services.
iidb_services iidb_default_services();
// The table in use.
const iidb_services& iidb_current_services();
// Replaces the table (null: back to the real services). Not for use while queries run.
void iidb_set_services(const iidb_services* services);

}  // namespace ovd
