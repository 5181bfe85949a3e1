// The item cache's per-message batch: a temporary body until the cache itself exists.
#include "itemdb/iiproxy.h"

#include "platform/omnivel/log.h"

namespace ovd {

namespace {

int unavailable(const ovd_state* ovd, const char* what) {
  if (!iiproxy_active(ovd)) return 0;
  OVLOG_ERR("the item cache is not available (%s)\n", what);
  return -1;
}

}  // namespace

int iiproxy_prepare_fetch_pending(ovd_state* ovd) { return unavailable(ovd, "prepare"); }
int iiproxy_fetch_items(ovd_state* ovd, int) { return unavailable(ovd, "fetch"); }
int iiproxy_flush_items(ovd_state* ovd, int) { return unavailable(ovd, "flush"); }
int iiproxy_clear(ovd_state* ovd) { return unavailable(ovd, "clear"); }

}  // namespace ovd
