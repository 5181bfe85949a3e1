#include "daemon/item_status.h"

#include <atomic>

#include "platform/omnivel/log.h"

namespace ovd {

namespace {
std::atomic<item_status_observer> g_observer{nullptr};
std::atomic<item_status_client_observer> g_client_observer{nullptr};
}  // namespace

void note_item_status_change(ovd_state* ovd, const item_info* ii, int flags) {
  item_status_observer o = g_observer.load();
  if (o != nullptr) o(ovd, ii, flags);
}

void note_item_id_change(ovd_state*, uint64_t, uint64_t) {}

void set_item_status_observer(item_status_observer observer) { g_observer.store(observer); }

void item_status_remove_client(ovd_state* ovd, omnivel::SRClient* client) {
  item_status_client_observer o = g_client_observer.load();
  if (o != nullptr) o(ovd, client);
}

void set_item_status_remove_client_observer(item_status_client_observer observer) {
  g_client_observer.store(observer);
}

}  // namespace ovd

namespace ovd {
int item_status_init(ovd_state*) {
  OVLOG_DEBUG("item status for clients is not available yet\n");
  return 0;
}
}  // namespace ovd
