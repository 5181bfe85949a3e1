#include "itemdb/iiproxy_queries.h"

#include "itemdb/iiproxy.h"
#include "platform/omnivel/log.h"

namespace ovd {

namespace {

// The answer of every twin: the db's turn without a cache, a failure with one (it does not
// exist yet), logged as the twin.
int answer(ovd_state* ovd, const char* what, const char* routine = __builtin_FUNCTION()) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  OVLOG_DIAG_AS(routine, omnivel::kLogErr, "item cache is not available (%s)\n", what);
  return kIiproxyFailure;
}

}  // namespace

int iiproxy_lookup_match_for_item(ovd_state* ovd, uint64_t, uint64_t, const char*, item_info*,
                                  item_info*, int) {
  return answer(ovd, "match for item");
}

int iiproxy_iterate_collection_roots(ovd_state* ovd, uint64_t, iidb_root_cb, void*, int) {
  return answer(ovd, "collection roots");
}

int iiproxy_iterate_children(ovd_state* ovd, uint64_t, iidb_item_cb, void*, int) {
  return answer(ovd, "children");
}

int iiproxy_iterate_pkg_contents(ovd_state* ovd, uint64_t, uint64_t, uint64_t, iidb_item_cb,
                                 void*) {
  return answer(ovd, "package contents");
}

int iiproxy_iterate_changes_in_local_range(ovd_state* ovd, uint64_t, uint64_t, iidb_item_cb,
                                           void*) {
  return answer(ovd, "changes in local range");
}

int iiproxy_iterate_by_state(ovd_state* ovd, uint64_t, iidb_item_cb, void*) {
  return answer(ovd, "by state");
}

int iiproxy_get_pending_ftr_in_pkg(ovd_state* ovd, uint64_t, uint64_t* item_id) {
  *item_id = 0;
  return answer(ovd, "pending transfer in package");
}

}  // namespace ovd
