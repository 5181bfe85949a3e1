// The item cache's twins of the set queries: what the iterations and matches ask the cache before
// they go to the db.
//
// Each answers with iiproxy_answer (iiproxy.h): served, known absent, needs fetch, failure. With no
// active cache they answer kIiproxyNeedsFetch and touch nothing. A miss flushes, loads what is
// missing and asks once more; a second miss is left to the db. Served iterations hand copies to
// the callback (which may change the cache) in the db query's order, under the db lock; a
// callback's non-zero result stops them. They give what the db query gives for the same items,
// the differences being said below.
#pragma once

#include <cstdint>

#include "itemdb/iidb_iter.h"

namespace ovd {

// As iidb_find_matching_item: by_id the item with the id, by_path another item at the place (a
// live one over a dead one; two live ones are a failure, both records released).
int iiproxy_lookup_match_for_item(ovd_state* ovd, uint64_t item_id, uint64_t parent_id,
                                  const char* filename, item_info* by_id, item_info* by_path,
                                  int flags);
// Collection 0 (every root) is left to the db, after a flush.
int iiproxy_iterate_collection_roots(ovd_state* ovd, uint64_t collection_id, iidb_root_cb cb,
                                     void* ctx, int flags);
int iiproxy_iterate_children(ovd_state* ovd, uint64_t parent_id, iidb_item_cb cb, void* ctx,
                             int flags);
int iiproxy_iterate_pkg_contents(ovd_state* ovd, uint64_t pkg_root_id, uint64_t low_rank,
                                 uint64_t high_rank, iidb_item_cb cb, void* ctx);
// low < rank <= high (high 0: no upper bound), ranks below the lowest one loaded are left to
// the db, after a flush.
int iiproxy_iterate_changes_in_local_range(ovd_state* ovd, uint64_t low_rank,
                                           uint64_t high_rank, iidb_item_cb cb, void* ctx);
// The items loaded for the state (at most the prepared count) that wait for a transfer
// (needs-ftr or failed-ftr); the state must have been prepared with exactly these bits.
int iiproxy_iterate_by_state(ovd_state* ovd, uint64_t bits, iidb_item_cb cb, void* ctx);
// The id of a cached package member waiting for a transfer, 0 when none.
int iiproxy_get_pending_ftr_in_pkg(ovd_state* ovd, uint64_t pkg_root_id, uint64_t* item_id);

}  // namespace ovd
