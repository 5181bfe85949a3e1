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

const basalt::BSString* cnx_error_domain() {
  static const basalt::BSString* domain = basalt::bs_string_create_with_cstring(
      basalt::kBSAllocatorDefault, "ovd.chunk-store");
  return domain;
}

int cnx_put_items(cnx_engine*, peer_state*, const cnx_item*, int, const char*, uint32_t,
                  basalt::BSError** error) {
  OVLOG_ERR("chunk-store uploads are not available yet\n");
  if (error != nullptr) *error = nullptr;
  return -1;
}

int cnx_get_items(cnx_engine*, peer_state*, const cnx_item*, int, const char*, uint32_t,
                  basalt::BSError** error) {
  OVLOG_ERR("chunk-store downloads are not available yet\n");
  if (error != nullptr) *error = nullptr;
  return -1;
}

}  // namespace ovd::cairnex
