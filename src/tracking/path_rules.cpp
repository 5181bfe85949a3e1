#include "tracking/path_rules.h"

#include "platform/omnivel/log.h"

namespace ovd {

int fullpath_is_excluded(const char* path, ovd_state*, uint64_t* root_id, const char** relpath) {
  OVLOG_ERR("path rules are not available (%s)\n", path ? path : "");
  *root_id = 0;
  *relpath = nullptr;
  return 1;
}

}  // namespace ovd
