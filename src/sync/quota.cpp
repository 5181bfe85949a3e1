#include "sync/quota.h"

#include "platform/omnivel/log.h"

namespace ovd {

// Temporary: the quota block does not exist yet.
int track_file_change(ovd_state*, const item_info*, int64_t, int64_t, int64_t) {
  OVLOG_WARN("quota accounting is not available\n");
  return -1;
}

}  // namespace ovd
