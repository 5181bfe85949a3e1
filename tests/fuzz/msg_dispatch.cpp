// Feeds arbitrary bytes as a whole received message body through the dispatcher with the real
// command table, on a daemon with a db in a temporary folder, this device's record and one
// remote peer, and fakes in place of the network, the transfers and the apply. Between inputs the
// peer's claims are forgotten, so that each input starts from the same trust.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/item_update.h"
#include "sync/peer.h"
#include "sync/peer_services.h"
#include "sync/sync.h"
#include "sync/sync_services.h"
#include "support/sync_exchange.h"
#include "transfer/http.h"

namespace {

using namespace ovd;

ovd_state* g_ovd = nullptr;
peer_state* g_peer = nullptr;

// The exchange's fakes, and no item is applied or sent on.
sync_services fuzz_sync_services() {
  sync_services s = testing::exchange_sync_services();
  s.validate_duplicates = [](peer_state*) { return 0; };
  s.apply_remote_item = [](ovd_state*, peer_state*, item_info* ii, uint32_t* plan) {
    *plan = (ii->state & kStatePkgRoot) ? 0x800 : 0;
    return 0;
  };
  s.send_request_download_items = [](peer_state*, msg_context*) { return 0; };
  s.do_send_transfer_status = [](peer_state*, msg_context*) { return 0; };
  s.do_send_upload_items = [](msg_context*, peer_state*) { return 0; };
  return s;
}

void give(peer_state* p, const char* user, const char* token) {
  add_identity_to_peer(p, kIdentityPassword, 0, user, static_cast<uint32_t>(std::strlen(user) + 1),
                       token, static_cast<uint32_t>(std::strlen(token) + 1), nullptr, nullptr);
}

// What a message leaves behind that handle_msg would clear: an open package, deferral.
void end_message(ovd_state* ovd) {
  if (ovd->pkg_txn.root_id != 0) {
    iidb_rollback_txn(ovd);
    ovd->pkg_txn = pkg_txn_state{};
    ovd->coord_task_lock.unlock();
  }
  free_preparsed_items(ovd);
  bool deferring;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    deferring = ovd->deferring_knowledge != 0;
  }
  if (deferring) stop_deferring_knowledge(ovd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  omnivel::log_set_all_levels(omnivel::kLogEmerg);
  char dir[] = "/tmp/ovd-fuzz-dispatch-XXXXXX";
  if (::mkdtemp(dir) == nullptr) __builtin_trap();
  static sync_services sync_svc = fuzz_sync_services();
  static peer_services peer_svc = testing::exchange_peer_services();
  sync_set_services(&sync_svc);
  peer_set_services(&peer_svc);

  g_ovd = new ovd_state;
  g_ovd->data_protection_dir = std::string(dir) + "/keys";
  peer_state_ptr me = create_peer_state(g_ovd);
  me->alias = 1;
  me->flags = kPeerMe;
  std::memset(me->uuid, 0xAA, 16);
  g_ovd->this_peer = append_peer(g_ovd, std::move(me));
  g_ovd->max_peer_id = 1;
  init_id_counters(g_ovd, 1);
  if (iidb_open(g_ovd, dir) != 0) __builtin_trap();
  give(g_ovd->this_peer, "me@home", "my-secret");

  peer_state_ptr p = create_peer_state(g_ovd);
  p->alias = 2;
  std::memset(p->uuid, 0xBB, 16);
  g_peer = append_peer(g_ovd, std::move(p));
  g_ovd->max_peer_id = 2;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovd_state* ovd = g_ovd;
  peer_state* peer = g_peer;
  // Half the inputs come from a peer of our network, half from another network's.
  const bool in_network = size > 0 && (data[0] & 1);
  free_peer_identities(peer);
  give(peer, in_network ? "me@home" : "bob@away", in_network ? "my-secret" : "bob-secret");
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->flags = (in_network ? kPeerInNetwork : 0) | kPeerSentSyncRequest;
    peer->alias_map = {2, 1};
    peer->alias_map_token = 0;
    peer->remap_entries.clear();
  }
  {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    peer->col_knowledge.entries.clear();
  }
  peer->col_ranks.clear();
  ovd->collections.clear();

  basalt::BSData* body = basalt::bs_data_create(nullptr, data, size);
  msg_context_ptr in(msg_context_create_from_request(body, peer, nullptr));
  basalt::bs_release(body);
  msg_context* raw = nullptr;
  if (in == nullptr || msg_context_create(&raw, peer) != 0) __builtin_trap();
  msg_context_ptr out(raw);
  const sync_services& svc = sync_current_services();
  dispatch_commands(nullptr, peer, in.get(), out.get(), svc.commands, svc.command_count);
  end_message(ovd);
  return 0;
}
