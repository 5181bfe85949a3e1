// The item cache's twins of the set queries: what the iterations and matches ask the cache before
// they go to the db.
//
// Each answers with iiproxy_answer (iiproxy.h): served, known absent, needs fetch, failure. With no
// active cache they answer kIiproxyNeedsFetch and touch nothing. The cache itself is not built
// yet: for an active cache the bodies log that it is not available and fail.
#pragma once

#include <cstdint>

#include "itemdb/iidb_iter.h"

namespace ovd {

int iiproxy_lookup_match_for_item(ovd_state* ovd, uint64_t item_id, uint64_t parent_id,
                                  const char* filename, item_info* by_id, item_info* by_path,
                                  int flags);
int iiproxy_iterate_collection_roots(ovd_state* ovd, uint64_t collection_id, iidb_root_cb cb,
                                     void* ctx, int flags);
int iiproxy_iterate_children(ovd_state* ovd, uint64_t parent_id, iidb_item_cb cb, void* ctx,
                             int flags);
int iiproxy_iterate_pkg_contents(ovd_state* ovd, uint64_t pkg_root_id, uint64_t low_rank,
                                 uint64_t high_rank, iidb_item_cb cb, void* ctx);
int iiproxy_iterate_changes_in_local_range(ovd_state* ovd, uint64_t low_rank,
                                           uint64_t high_rank, iidb_item_cb cb, void* ctx);
// Calls cb for every cached record having one of the bits.
int iiproxy_iterate_by_state(ovd_state* ovd, uint64_t bits, iidb_item_cb cb, void* ctx);
// The id of a cached package member waiting for a transfer, 0 when none.
int iiproxy_get_pending_ftr_in_pkg(ovd_state* ovd, uint64_t pkg_root_id, uint64_t* item_id);

}  // namespace ovd
