#include "daemon/collection_config.h"

#include "platform/omnivel/log.h"

namespace ovd {
int resetup_default_collection(ovd_state*) {
  OVLOG_ERR("setting up the default collection is not available yet\n");
  return -1;
}
}  // namespace ovd
