// A daemon on a real db whose received messages go through the real command table, with fakes
// for applying items, making them live and telling clients; for the tests of the command modules.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "itemdb/item.h"
#include "sync/identity.h"
#include "sync/sync.h"
#include "sync/sync_fakes.h"

namespace ovd::testing {

struct applied_item {
  uint64_t item_id;
  uint64_t state;
  uint32_t memberships;
  uint64_t xattr_size;
};

struct fake_wire_calls {
  std::mutex mu;
  std::vector<applied_item> applied;
  uint32_t plan = 0;      // what apply_remote_item answers as the plan flags
  int apply_result = 0;
  int made_live = 0;
  int notified = 0;
  std::vector<uint64_t> fetch_ids;  // keys queued for the item cache's batch

  void reset() {
    std::lock_guard<std::mutex> g(mu);
    applied.clear();
    plan = 0;
    apply_result = 0;
    made_live = notified = 0;
    fetch_ids.clear();
  }
};

inline fake_wire_calls& wire_calls() {
  static fake_wire_calls c;
  return c;
}

inline sync_services fake_wire_services() {
  sync_services s = fake_sync_services();
  s.apply_remote_item = [](ovd_state*, peer_state*, item_info* ii, uint32_t* plan) {
    std::lock_guard<std::mutex> g(wire_calls().mu);
    wire_calls().applied.push_back(
        {ii->item_id, ii->state, item_membership_total(ii), ii->xattr_size});
    *plan = wire_calls().plan;
    return wire_calls().apply_result;
  };
  s.make_item_live_if_ready = [](ovd_state*, peer_state*, item_info*, int) {
    std::lock_guard<std::mutex> g(wire_calls().mu);
    ++wire_calls().made_live;
    return 0;
  };
  s.ftr_save_with_link = [](item_info*, const char*, ovd_state*) { return 0; };
  s.notify_peer_activity = [](ovd_state*) {
    std::lock_guard<std::mutex> g(wire_calls().mu);
    ++wire_calls().notified;
    return 0;
  };
  auto by_id = [](ovd_state*, uint64_t id) {
    std::lock_guard<std::mutex> g(wire_calls().mu);
    wire_calls().fetch_ids.push_back(id);
    return 0;
  };
  s.prepare_fetch_by_id = by_id;
  s.prepare_fetch_by_pkg_id = by_id;
  s.prepare_fetch_by_col_id = by_id;
  s.prepare_find_changes_in_local_range = by_id;
  s.prepare_fetch_by_filename = [](ovd_state*, uint64_t, const char*) { return 0; };
  return s;
}

// SyncWorld with the wire fakes; run() hands a body to the dispatcher with the real table.
class WireWorld : public SyncWorld {
 protected:
  void SetUp() override {
    SyncWorld::SetUp();
    wire_calls().reset();
    sync_services_ = fake_wire_services();
    use_services();
    give_identity(me_, "me@home", "my-secret");
  }
  // The dispatcher's result: the count of lines, or -1.
  int run(const std::string& body) {
    msg_context_ptr in = received_msg(body, peer_);
    reply_ = reply_msg(peer_);
    return dispatch_commands(nullptr, peer_, in.get(), reply_.get(), sync_command_table,
                             kSyncCommandCount);
  }
  // The peer proves our first identity (in network) or one of its own.
  void make_in_network(bool in) {
    free_peer_identities(peer_);
    if (in) {
      give_identity(peer_, "me@home", "my-secret");
      peer_->flags |= kPeerInNetwork;
    } else {
      give_identity(peer_, "bob@away", "bob-secret");
      peer_->flags &= ~kPeerInNetwork;
    }
  }
  size_t identity_count(peer_state* p) {
    std::lock_guard<std::mutex> g(p->identities_lock);
    return p->identities.size();
  }
  bool holds(peer_state* p, const char* user) {
    std::lock_guard<std::mutex> g(p->identities_lock);
    for (const identity& id : p->identities)
      if (id.name() == user) return true;
    return false;
  }
  std::string reply_body() { return body_of(reply_.get()); }

  msg_context_ptr reply_;
};

}  // namespace ovd::testing
