#include "tracking/roots.h"

#include "platform/omnivel/log.h"

namespace ovd {

int path_for_root_id(ovd_state*, uint64_t root_id, char*, size_t) {
  OVLOG_ERR("paths of roots are not available (root 0x%016llx)\n",
            static_cast<unsigned long long>(root_id));
  return -1;
}

int stage_dir_for_root(ovd_state*, uint64_t root_id, char*, size_t) {
  OVLOG_ERR("stage folders of roots are not available (root 0x%016llx)\n",
            static_cast<unsigned long long>(root_id));
  return -1;
}

}  // namespace ovd
