#include "daemon/emulated_cloud.h"

#include <mutex>

#include "daemon/ovd_state.h"
#include "itemdb/iiproxy.h"
#include "itemdb/iiproxy_selftest.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "port/file_shim.h"
#include "sync/peer.h"

namespace ovd {

int ovd_start_emulated_cloud(ovd_state* ovd, bool run_self_test) {
  if (!ovd->emulated_cloud) return 0;
  OVLOG_INFO("faking that we're a nbl server!\n");
  if (ovd->this_peer == nullptr) {
    OVLOG_ERR("no peer record for this device\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(ovd->this_peer->lock);
    ovd->this_peer->flags |= kPeerNimbrel | kPeerFakeNbl;
  }
  if (ovd_getenv("OVD_NO_IIPROXY") != nullptr) {
    OVLOG_DEBUG("not initializing iiproxy for fake_nbl\n");
  } else if (iiproxy_init(ovd) != 0) {
    return -1;
  }
  if (run_self_test) return iiproxy_self_test(ovd);
  return 0;
}

}  // namespace ovd
