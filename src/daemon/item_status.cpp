#include "daemon/item_status.h"

#include <atomic>

namespace ovd {

namespace {
std::atomic<item_status_observer> g_observer{nullptr};
}

void note_item_status_change(ovd_state* ovd, const item_info* ii, int flags) {
  item_status_observer o = g_observer.load();
  if (o != nullptr) o(ovd, ii, flags);
}

void note_item_id_change(ovd_state*, uint64_t, uint64_t) {}

void set_item_status_observer(item_status_observer observer) { g_observer.store(observer); }

}  // namespace ovd
