#include "platform/omnivel/ftr.h"

#include "platform/omnivel/log.h"

namespace ovd::omnivel {

// Temporary: no engine can exist yet, so there is nothing to flush.
int ftr_flush(ftr_engine*) {
  OVLOG_WARN("the transfer engine is not available\n");
  return -1;
}

// Temporary: without an engine there is nothing to register data with.
int ftr_add(ftr_engine*, uint64_t, const uint8_t*) {
  OVLOG_WARN("the transfer engine is not available\n");
  return -1;
}

int ftr_del(ftr_engine*, uint64_t) {
  OVLOG_WARN("the transfer engine is not available\n");
  return -1;
}

int ftr_stop(ftr_engine*, uint64_t) {
  OVLOG_WARN("the transfer engine is not available\n");
  return -1;
}

}  // namespace ovd::omnivel

namespace ovd::omnivel {

int ftr_engine_create(ovd_state*, const char*, ftr_engine** out) {
  OVLOG_NOTICE("the file-transfer engine is not available yet: running without transfers\n");
  *out = nullptr;
  return 0;
}

void ftr_engine_close(ftr_engine*) {}

void ftr_set_debug(ftr_engine*, int, int) {}

}  // namespace ovd::omnivel
