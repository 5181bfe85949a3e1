// Feeds arbitrary bytes as a received message body to handle_msg of a daemon state on a db in a
// temporary folder, with the whole command table and the real composer of the reply. The first
// byte chooses who sends it: a peer of this network, a stranger, the cloud peer or the emulated
// cloud, so that the cloud's commands are reached too. Transfers, the chunk store, the network and
// the file system hand-off are fakes; upload batches run on the calling thread.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "platform/omnivel/log.h"
#include "sync/cloud_commands.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "support/sync_exchange.h"

namespace {

using namespace ovd;

ovd::testing::sync_side* g_side = nullptr;

cloud_services fuzz_cloud_services() {
  cloud_services s = cloud_default_services();
  s.cnx_put_items = [](cairnex::cnx_engine*, peer_state*, const cairnex::cnx_item*, int,
                       const char*, uint32_t, basalt::BSError**) { return 0; };
  s.cnx_get_items = [](cairnex::cnx_engine*, peer_state*, const cairnex::cnx_item*, int,
                       const char*, uint32_t, basalt::BSError**) { return 0; };
  s.ftr_put = [](ovd_state*, peer_state*, uint64_t, const uint8_t*) { return 0; };
  s.download_complete = [](ovd_state*, peer_state*, uint64_t, int) { return 0; };
  s.peer_decr_ftr_count = [](peer_state*) {};
  s.purgatory_path_for_item = [](ovd_state*, const item_info*, char*) { return -1; };
  s.local_path_for_item = [](ovd_state*, const item_info*, char*) { return -1; };
  s.start_thread = [](void* (*body)(void*), void* arg) {
    body(arg);
    return 0;
  };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  omnivel::log_set_all_levels(omnivel::kLogEmerg);
  static ovd::testing::exchange_services services;
  static cloud_services cloud = fuzz_cloud_services();
  cloud_set_services(&cloud);
  g_side = new ovd::testing::sync_side;
  std::string why;
  if (g_side->open(0xAA, 0xBB, false, &why) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovd_state* ovd = &g_side->ovd;
  peer_state* peer = g_side->other;
  const uint8_t who = size > 0 ? data[0] & 3 : 0;
  free_peer_identities(peer);
  const bool ours = who != 1;
  add_identity_to_peer(peer, kIdentityPassword, 2, ours ? "me@home" : "bob@away", ours ? 8 : 9,
                       ours ? "my-secret" : "bob-secret", ours ? 9 : 10, nullptr, nullptr);
  uint64_t flags = ours ? kPeerInNetwork : 0;
  if (who >= 2) flags |= kPeerNimbrel;
  if (who == 3) flags |= kPeerFakeNbl;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->flags = flags;
    peer->alias_map = {2, 1};
    peer->alias_map_token = 0;
    peer->remap_entries.clear();
  }
  {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    peer->col_knowledge.entries.clear();
  }
  peer->col_ranks.clear();

  basalt::BSData* body = basalt::bs_data_create(nullptr, data, size);
  msg_context_ptr in(msg_context_create_from_request(body, peer, nullptr));
  basalt::bs_release(body);
  msg_context* raw = nullptr;
  if (in == nullptr || msg_context_create(&raw, peer) != 0) __builtin_trap();
  msg_context_ptr out(raw);
  handle_msg(peer, in.get(), out.get());
  // Queued statuses would otherwise pile up across inputs.
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    ovd->nbl_statuses.clear();
    ovd->nbl_statuses_sent = 0;
  }
  return 0;
}
