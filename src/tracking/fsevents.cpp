#include <atomic>

#include "tracking/fsevents.h"

#include <cerrno>

#include "platform/omnivel/log.h"
#include "tracking/roots.h"

namespace ovd {

int start_fsevent_monitor(const root_info* root, ovd_state*, item_info*, uint64_t) {
  OVLOG_ERR("directory watchers are not available (root 0x%016llx)\n",
            static_cast<unsigned long long>(root ? root->root_id : 0));
  return EINVAL;
}

void set_fsevent_monitor_root_id(const root_info* root) {
  OVLOG_ERR("directory watchers are not available (root 0x%016llx)\n",
            static_cast<unsigned long long>(root ? root->root_id : 0));
}

}  // namespace ovd

namespace ovd {
namespace {
std::atomic<int> g_fsevent_stop{0};
}
void set_fsevent_stop_flag(ovd_state*) { g_fsevent_stop.store(1); }
void wait_for_initial_dir_loads(ovd_state*) {}
void stop_fsevent_monitors(ovd_state*) {}
}  // namespace ovd
