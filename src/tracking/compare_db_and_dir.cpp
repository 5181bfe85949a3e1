#include "tracking/compare_db_and_dir.h"

#include "platform/omnivel/log.h"

namespace ovd {

int scan_dir(ovd_state*, const root_info*, item_info*, const char* path, const char*, uint32_t,
             scan_counters*, int64_t*) {
  OVLOG_ERR("the scanner is not available (%s)\n", path ? path : "");
  return -1;
}

}  // namespace ovd
