#include "platform/cairnex/cairnex.h"

#include "platform/omnivel/log.h"

namespace ovd::cairnex {

int cnx_library_init() {
  OVLOG_DEBUG("the chunk-store library is not available yet\n");
  return 0;
}

int cnx_engine_create(ovd_state*, cnx_engine** out) {
  OVLOG_NOTICE("the chunk-store engine is not available yet: running without it\n");
  *out = nullptr;
  return 0;
}

void cnx_engine_close(cnx_engine*) {}

}  // namespace ovd::cairnex
