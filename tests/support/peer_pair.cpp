/*
 * Runs daemons side by side in one process and lets them reach each other over loopback HTTP.
 * PeerPairServices replaces the process-wide service tables with fakes that look up a uuid in
 * g_sides and count calls in a shared log. A PeerSide opens its own database and server, then
 * registers itself; stopping it takes it off the map again. The fakes should be in place before
 * the sides start to talk and stay until they are done.
 */
#include "support/peer_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "itemdb/iidb.h"
#include "itemdb/item_flags.h"
#include "sync/identity.h"
#include "transfer/http_server.h"
#include "transfer/network_browser.h"

namespace ovd::testing {

namespace {

// Guards g_sides, which server threads read through the fakes while tests add and remove sides.
std::mutex g_sides_mu;
std::map<std::string, PeerSide*> g_sides;  // by uuid bytes

std::string key_of(const uint8_t* uuid) { return std::string(uuid, uuid + 16); }

// The lock is released on return, so the pointer holds only while the side stays alive.
PeerSide* side_for(const uint8_t* uuid) {
  std::lock_guard<std::mutex> g(g_sides_mu);
  auto it = g_sides.find(key_of(uuid));
  return it == g_sides.end() ? nullptr : it->second;
}

std::string fake_endpoint(ovd_state*, const uint8_t uuid[16]) {
  PeerSide* s = side_for(uuid);
  return s != nullptr ? s->endpoint() : std::string();
}

// Online means registered, so a side counts as offline once stop() has run.
int fake_online(ovd_state*, const uint8_t uuid[16]) { return side_for(uuid) != nullptr ? 1 : 0; }

// Counts under the daemon that owns the peer record, so calls made by the two sides stay apart.
void count(std::map<const ovd_state*, int>& m, const peer_state* peer) {
  std::lock_guard<std::mutex> g(PeerPairServices::log().mu);
  ++m[peer->daemon];
}

}  // namespace

// A static, so that the fakes, which capture nothing, can reach it. Counts stay readable after the
// services are gone, until the next PeerPairServices clears them.
pair_fake_log& PeerPairServices::log() {
  static pair_fake_log l;
  return l;
}

PeerPairServices::PeerPairServices() {
  pair_fake_log& l = log();
  {
    std::lock_guard<std::mutex> g(l.mu);
    l.pushes_queued.clear();
    l.pushes_handled.clear();
    l.transfer_shutdowns.clear();
    l.ftr_bodies.clear();
    l.pauses.clear();
    l.pauses_until_started = 0;
  }
  // Starts from the default table, so the entries not replaced below keep their normal behaviour.
  pc_ = peer_connection_default_services();
  pc_.copy_preferred_endpoint_url = fake_endpoint;
  pc_.uuid_online = fake_online;
  pc_.shutdown_file_transfers = [](peer_state* p) { count(log().transfer_shutdowns, p); };
  pc_.queue_push_notification = [](peer_state* p) { count(log().pushes_queued, p); };
  pc_.handle_push_notification = [](peer_state* p) { count(log().pushes_handled, p); };
  pc_.process_ftr_request_async = [](peer_state* p, basalt::BSData*) { count(log().ftr_bodies, p); };
  pc_.release_pending_ftr_responses = [](peer_state*) { return 0; };
  pc_.nbl_reconnect_pending = [](ovd_state*) { return 0; };
  pc_.accepting = [](ovd_state*) { return 0; };
  pc_.set_cloud_peer = [](ovd_state*, peer_state*) {};
  pc_.starting_up_pause = [](ovd_state* ovd, std::chrono::milliseconds step) {
    std::lock_guard<std::mutex> g(log().mu);
    log().pauses.push_back(step);
    // With pauses_until_started at 3, the first two pauses leave starting_up alone and the third
    // clears it; at 0 the first one does. The constructor resets the value, so a test sets it
    // afterwards.
    if (static_cast<int>(log().pauses.size()) >= log().pauses_until_started) ovd->starting_up = 0;
  };
  peer_connection_set_services(&pc_);
  http_ = http_default_services();
  http_.copy_preferred_endpoint_url = fake_endpoint;
  http_.close_connection_to_peer = [](peer_state*, int) {};
  http_.deferred_connect_to_nbl = [](ovd_state*, uint32_t) {};
  http_.copy_nbl_client_info = [](ovd_state*) { return std::string(); };
  http_.copy_push_token = [](ovd_state*) { return std::string(); };
  http_set_services(&http_);
}

PeerPairServices::~PeerPairServices() {
  // Both tables are members of this object, so they are unhooked before it goes.
  http_set_services(nullptr);
  peer_connection_set_services(nullptr);
}

void PeerPairServices::register_side(PeerSide* side) {
  std::lock_guard<std::mutex> g(g_sides_mu);
  g_sides[key_of(side->uuid())] = side;
}

void PeerPairServices::unregister_side(PeerSide* side) {
  std::lock_guard<std::mutex> g(g_sides_mu);
  g_sides.erase(key_of(side->uuid()));
}

PeerSide::PeerSide(uint8_t b, const char* name, const char* user, const char* secret) {
  // All 16 uuid bytes are b. Sides that live together need different values, because a second
  // registration under the same uuid replaces the first.
  std::memset(uuid_, b, sizeof uuid_);
  ovd_.unittests = 1;
  ovd_.nossl = 1;
  ovd_.port = 0;
  ovd_.computer_name = name;
  ovd_.data_protection_dir = dir_.sub("keys");
  EXPECT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
  EXPECT_EQ(get_peer_for_uuid(&ovd_, uuid_, &ovd_.this_peer, 1), 0);
  if (ovd_.this_peer != nullptr) {
    {
      std::lock_guard<std::mutex> g(ovd_.this_peer->lock);
      ovd_.this_peer->flags |= kPeerMe | kPeerInNetwork;
    }
    set_computer_name(ovd_.this_peer, name);
    // A null user leaves the side without an identity.
    if (user != nullptr) add_identity(user, secret);
  }
  EXPECT_TRUE(start_http_server(&ovd_));
  // Done last, so that others find the side once its server has been started and endpoint() can
  // give its port.
  PeerPairServices::register_side(this);
}

void PeerSide::add_identity(const char* user, const char* secret) {
  peer_state* me = ovd_.this_peer;
  ASSERT_EQ(add_identity_to_peer(me, kIdentityPassword, 2, user,
                                 static_cast<uint32_t>(std::strlen(user) + 1), secret,
                                 static_cast<uint32_t>(std::strlen(secret) + 1), nullptr, nullptr),
            0);
  std::lock_guard<std::mutex> g(me->identities_lock);
  for (const identity& id : me->identities)
    if (id.name() == user) network_browser_publish_identity(&ovd_, id);
}

peer_state* PeerSide::make_peer(uint8_t b, uint64_t flags) {
  uint8_t uuid[16];
  std::memset(uuid, b, sizeof uuid);
  peer_state* p = nullptr;
  EXPECT_EQ(get_peer_for_uuid(&ovd_, uuid, &p, 1), 0);
  if (p == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(p->lock);
  // Replaces whatever flags the record had, so passing 0 clears them.
  p->flags = flags;
  return p;
}

std::string PeerSide::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(ovd_.port);
}

peer_state* PeerSide::record_of(const PeerSide& other) {
  peer_state* p = nullptr;
  // A failed lookup gives null without failing the test, unlike in make_peer.
  if (get_peer_for_uuid(&ovd_, other.uuid_, &p, 0) != 0) return nullptr;
  return p;
}

void PeerSide::stop() {
  // The destructor calls this too, so a test may stop a side early.
  if (stopped_) return;
  stopped_ = true;
  // Taken off the map first, so that the fakes stop handing out the endpoint before the server
  // goes down.
  PeerPairServices::unregister_side(this);
  stop_http_server_and_wait(&ovd_);
}

void release_peers_and_close(ovd_state* ovd) {
  ovd->time_to_die = 1;
  // Posted requests (transfer buffers) finish before their peer records go: their completion
  // takes the record's request lock.
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    std::unique_lock<std::mutex> g(p->request_lock);
    // Waits up to 10 s for each peer and then carries on, even if requests are still pending.
    p->request_cond.wait_for(g, std::chrono::seconds(10), [p] {
      return p->async_requests == nullptr || p->async_requests->empty();
    });
  }
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    peer_drop_tokens(p);
    std::unique_ptr<std::set<const void*>> conns;
    {
      std::lock_guard<std::mutex> g(p->server_lock);
      // Taken over under the lock and released outside it. The record is left with a null pointer,
      // so the connections can't be released twice.
      conns = std::move(p->server_connections);
    }
    if (conns)
      for (const void* c : *conns) basalt::bs_release(c);
  }
  // Comes last, after the walk over the peer records; skipped when no database is open.
  if (ovd->db) iidb_close(ovd);
}

PeerSide::~PeerSide() {
  // The server has to be down before the peer records and their connections are released.
  stop();
  release_peers_and_close(&ovd_);
}

// With shared, both sides have the same user and secret; otherwise both values differ.
PeerPair::PeerPair(bool shared)
    : a(0xB0, "side-a", "pair@example", "secret-one"),
      b(0x20, "side-b", shared ? "pair@example" : "other@example",
        shared ? "secret-one" : "secret-two") {}

}  // namespace ovd::testing
