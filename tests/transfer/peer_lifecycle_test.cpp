// Closing connections, reconnects, the one pending cloud job, discovery and network events, and
// the connect by host and port, on the pair harness with recording fakes for what lies outside.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "support/peer_pair.h"
#include "support/wait.h"
#include "sync/peer.h"
#include "transfer/http.h"
#include "transfer/network_browser.h"
#include "transfer/peer_connection.h"
#include "transfer/sync_scheduler.h"

namespace ovd::testing {
namespace {

constexpr uint64_t kRandomPart = 123456789;  // ns

struct scheduled_job {
  std::chrono::nanoseconds delay;
  int on_nbl_queue;
  std::function<void()> job;
};

struct lifecycle_log {
  std::vector<scheduled_job> jobs;
  std::vector<std::string> calls;
  std::vector<std::string> notifications;
  std::vector<std::pair<std::string, std::string>> endpoints;  // uuid bytes, url
  int connect_rc = 0;
};
lifecycle_log* g_log = nullptr;

void note(const std::string& what, const peer_state* peer = nullptr) {
  g_log->calls.push_back(peer != nullptr ? what + ":" + std::to_string(peer->alias) : what);
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    s_ = peer_connection_current_services();
    s_.schedule_after = [](ovd_state*, std::chrono::nanoseconds d, int nbl, std::function<void()> j) {
      g_log->jobs.push_back({d, nbl, std::move(j)});
    };
    s_.random_below_second_ns = [] { return kRandomPart; };
    s_.connect_to_endpoint = [](ovd_state*, const char* e, int mode, const uint8_t*) {
      note(std::string("connect:") + (e != nullptr ? e : "nbl") + ":" + std::to_string(mode));
      return g_log->connect_rc;
    };
    s_.handshake_with_endpoint = [](ovd_state*, const char* e, const uint8_t*, uint8_t*) {
      note(std::string("handshake:") + e);
      return g_log->connect_rc;
    };
    s_.schedule_sync_with_peer = [](peer_state* p, int do_meta, uint32_t, int) {
      note("sync" + std::to_string(do_meta), p);
      return 0;
    };
    s_.cancel_outstanding_requests = [](peer_state* p) { note("cancel_requests", p); };
    s_.close_server_connections = [](peer_state* p) { note("close_server_conns", p); };
    s_.shutdown_file_transfers = [](peer_state* p) { note("shutdown_ftrs", p); };
    s_.post_notification = [](ovd_state*, const char* name, int count) {
      g_log->notifications.push_back(std::string(name) + "=" + std::to_string(count));
    };
    s_.set_preferred_endpoint = [](ovd_state*, const uint8_t uuid[16], const char* url) {
      g_log->endpoints.emplace_back(std::string(uuid, uuid + 16), url);
      return 0;
    };
    peer_connection_set_services(&s_);
  }
  void TearDown() override {
    peer_connection_set_services(nullptr);
    g_log = nullptr;
  }
  peer_state* peer_on_a(uint8_t b, uint64_t flags) { return pair_.a.make_peer(b, flags); }
  void run_job(size_t i) {
    auto job = std::move(log_.jobs.at(i).job);
    job();
  }

  PeerPair pair_;
  lifecycle_log log_;
  peer_connection_services s_{};
};

TEST_F(Lifecycle, ClosingAPeer) {
  struct Case {
    const char* what;
    uint64_t flags;
    int reconnect;
    std::vector<std::string> calls;  // alias appended below
    bool marked;                     // became disconnected now
    size_t jobs;
  };
  const uint64_t dl = kPeerCancelDltokenFtrs;
  const std::vector<Case> cases = {
      {"a server peer", kPeerServer | kPeerSyncScheduled | kPeerRestartSync, 0,
       {"cancel_requests", "shutdown_ftrs"}, true, 0},
      {"a client peer, reconnecting", kPeerMustSendMsg | dl, 1,
       {"close_server_conns", "shutdown_ftrs"}, true, 1},
      {"already disconnected", kPeerDisconnected | kPeerServer, 1, {}, false, 0},
      {"the cloud, already disconnected", kPeerDisconnected | kPeerNimbrel, 0, {"shutdown_ftrs"}, false, 0},
  };
  uint8_t b = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_ = lifecycle_log{};
    peer_state* p = peer_on_a(b++, c.flags);
    {
      std::lock_guard<std::mutex> g(p->lock);
      p->check_for_ftrs = 1;
      p->sent_handshake = p->received_handshake = 1;
      p->has_held_token = p->has_issued_token = 1;
      p->held_token[0] = p->issued_token[0] = 0x5a;
      msg_context* kept = nullptr;
      ASSERT_EQ(msg_context_create(&kept, p), 0);
      p->throttled_reply.reset(kept);
    }
    p->sync_start_time.store(77);
    close_connection_to_peer(p, c.reconnect);
    std::vector<std::string> want;
    for (const std::string& w : c.calls) want.push_back(w + ":" + std::to_string(p->alias));
    EXPECT_EQ(log_.calls, want);
    EXPECT_EQ(log_.jobs.size(), c.jobs);
    std::lock_guard<std::mutex> g(p->lock);
    if (!c.marked) {
      EXPECT_EQ(p->flags, c.flags) << "left as it was";
      EXPECT_TRUE(p->has_held_token);
      continue;
    }
    EXPECT_EQ(p->flags & 0xFFFF000000000000ULL, kPeerDisconnected | (c.flags & dl));
    EXPECT_TRUE(p->flags & kPeerNeedsAliasMap);
    EXPECT_EQ(p->flags & kPeerServer, c.flags & kPeerServer);
    EXPECT_EQ(p->check_for_ftrs, 0);
    EXPECT_EQ(p->sync_start_time.load(), 0u);
    EXPECT_FALSE(p->has_held_token || p->has_issued_token) << "tokens go with the connection";
    EXPECT_EQ(p->held_token[0] | p->issued_token[0], 0);
    EXPECT_EQ(p->throttled_reply, nullptr) << "the kept reply is given back";
  }
}

TEST_F(Lifecycle, ReconnectDelaysCarryTheRandomPart) {
  peer_state* local = peer_on_a(0x41, kPeerServer);
  deferred_connect_to_peer(local);
  peer_state* cloud = peer_on_a(0x42, kPeerNimbrel | kPeerServer);
  deferred_connect_to_peer(cloud);
  ASSERT_EQ(log_.jobs.size(), 2u);
  EXPECT_EQ(log_.jobs[0].delay, std::chrono::seconds(5) + std::chrono::nanoseconds(kRandomPart));
  EXPECT_EQ(log_.jobs[0].on_nbl_queue, 0);
  EXPECT_EQ(log_.jobs[1].delay, std::chrono::seconds(5) + std::chrono::nanoseconds(kRandomPart));
  EXPECT_EQ(log_.jobs[1].on_nbl_queue, 1);
  EXPECT_EQ(nbl_reconnect_pending(pair_.a.ovd()), 1);
}

TEST_F(Lifecycle, TheOnePendingCloudJob) {
  ovd_state* ovd = pair_.a.ovd();
  LogCapture capture;
  // Two quick reconnects leave one: the first runs, sees it was cancelled, and only logs.
  deferred_connect_to_nbl(ovd, 5);
  deferred_connect_to_nbl(ovd, 5);
  ASSERT_EQ(log_.jobs.size(), 2u);
  run_job(0);
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_TRUE(capture.contains("This deferred connect was cancelled."));
  // A sync while the reconnect waits is dropped.
  deferred_sync_to_nbl(ovd);
  EXPECT_EQ(log_.jobs.size(), 2u);
  EXPECT_TRUE(capture.contains("deferred sync to nbl already scheduled"));
  EXPECT_EQ(nbl_reconnect_pending(ovd), 1);
  run_job(1);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"connect:nbl:4"}));
  EXPECT_EQ(nbl_reconnect_pending(ovd), 0);

  // With nothing pending a sync is taken: no cloud peer, so it reconnects instead.
  log_.calls.clear();
  deferred_sync_to_nbl(ovd);
  ASSERT_EQ(log_.jobs.size(), 3u);
  EXPECT_EQ(log_.jobs[2].delay, std::chrono::seconds(1));
  EXPECT_EQ(nbl_reconnect_pending(ovd), 0) << "a sync is not a reconnect";
  run_job(2);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"connect:nbl:4"}));
  // With a cloud peer it schedules a sync with it.
  log_.calls.clear();
  peer_state* cloud = peer_on_a(0x43, kPeerNimbrel | kPeerServer);
  deferred_sync_to_nbl(ovd);
  run_job(3);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"sync1:" + std::to_string(cloud->alias)}));
}

TEST_F(Lifecycle, NetworkDownCancelsAndUpReconnects) {
  ovd_state* ovd = pair_.a.ovd();
  deferred_connect_to_nbl(ovd, 5);
  network_change_callback(ovd, 1);  // unchanged: nothing
  EXPECT_EQ(log_.jobs.size(), 1u);
  network_change_callback(ovd, 0);
  EXPECT_EQ(ovd->network_up.load(), 0);
  EXPECT_EQ(nbl_reconnect_pending(ovd), 0);
  run_job(0);
  EXPECT_TRUE(log_.calls.empty()) << "the cancelled reconnect does not run";
  network_change_callback(ovd, 1);
  ASSERT_EQ(log_.jobs.size(), 2u);
  EXPECT_EQ(log_.jobs[1].delay, std::chrono::seconds(2) + std::chrono::nanoseconds(kRandomPart));
  EXPECT_EQ(log_.jobs[1].on_nbl_queue, 1);
  // Up again with a cloud peer: the flusher is woken, no reconnect.
  peer_on_a(0x44, kPeerNimbrel | kPeerServer);
  network_change_callback(ovd, 0);
  network_change_callback(ovd, 1);
  EXPECT_EQ(log_.jobs.size(), 2u);
}

TEST_F(Lifecycle, DiscoveryEvents) {
  ovd_state* ovd = pair_.a.ovd();
  // Type 3 for a uuid without a record changes nothing and posts nothing.
  uint8_t unknown[16];
  std::memset(unknown, 0x77, 16);
  peer_peerlume_callback(ovd, 3, unknown, "", nullptr, "", 0);
  EXPECT_TRUE(log_.notifications.empty());
  EXPECT_TRUE(log_.calls.empty());
  peer_state* none = nullptr;
  get_peer_for_uuid(ovd, unknown, &none, 0);
  EXPECT_EQ(none, nullptr) << "no record was made for it";

  // a has the larger uuid: it connects to a smaller one and only handshakes with a larger one.
  uint8_t smaller[16];
  uint8_t larger[16];
  std::memset(smaller, 0x21, 16);
  std::memset(larger, 0xC1, 16);
  peer_peerlume_callback(ovd, 1, smaller, "", nullptr, "http://127.0.0.1:1", 0);
  peer_peerlume_callback(ovd, 2, larger, "", nullptr, "http://127.0.0.1:2", 0);
  peer_peerlume_callback(ovd, 5, larger, "", nullptr, "http://127.0.0.1:3", 0);  // ignored
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"connect:http://127.0.0.1:1:1",
                                                  "handshake:http://127.0.0.1:2"}));
  ASSERT_EQ(log_.endpoints.size(), 2u);
  EXPECT_EQ(log_.endpoints[0].first, std::string(smaller, smaller + 16));
  EXPECT_EQ(log_.endpoints[0].second, "http://127.0.0.1:1");
  EXPECT_EQ(log_.notifications.size(), 2u);
  EXPECT_EQ(log_.notifications[0].rfind(kPeerAppearedNotification, 0), 0u);
  // A failed connect records nothing.
  log_.connect_rc = -1;
  peer_peerlume_callback(ovd, 1, smaller, "", nullptr, "http://127.0.0.1:9", 0);
  EXPECT_EQ(log_.endpoints.size(), 2u);

  // Type 3 for a known peer: the disappeared count, and the connection closed for good.
  log_.calls.clear();
  log_.notifications.clear();
  peer_state* known = peer_on_a(0x45, kPeerServer);
  {
    std::lock_guard<std::mutex> g(known->lock);
    known->sent_handshake = known->received_handshake = 1;
  }
  peer_peerlume_callback(ovd, 3, known->uuid, "", nullptr, "", 0);
  ASSERT_EQ(log_.notifications.size(), 1u);
  EXPECT_EQ(log_.notifications[0].rfind(kPeerDisappearedNotification, 0), 0u);
  EXPECT_TRUE(known->flags & kPeerDisconnected);
  EXPECT_TRUE(log_.jobs.empty()) << "no reconnect";
  // When it appears again it is connected again: its old handshake counts no more.
  EXPECT_TRUE(known->sent_handshake);
  log_.calls.clear();
  log_.connect_rc = 0;
  peer_peerlume_callback(ovd, 1, known->uuid, "", nullptr, "http://127.0.0.1:5", 1);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"connect:http://127.0.0.1:5:1"}));
}

TEST_F(Lifecycle, AConnectByHostAndPortRecordsTheEndpoint) {
  s_.connect_to_endpoint = connect_to_endpoint;
  const std::string port = std::to_string(pair_.b.ovd()->port);
  ASSERT_EQ(connect_to_host_port(pair_.a.ovd(), "127.0.0.1", pair_.b.ovd()->port), 0);
  ASSERT_EQ(log_.endpoints.size(), 1u);
  EXPECT_EQ(log_.endpoints[0].first, std::string(pair_.b.uuid(), pair_.b.uuid() + 16));
  EXPECT_EQ(log_.endpoints[0].second, "http://127.0.0.1:" + port);
  // Nothing is recorded when the connect fails.
  EXPECT_NE(connect_to_host_port(pair_.a.ovd(), "127.0.0.1", 1), 0);
  EXPECT_EQ(log_.endpoints.size(), 1u);
}

TEST_F(Lifecycle, AClosedConnectionNeedsANewHandshakeForItsTokens) {
  s_.connect_to_endpoint = connect_to_endpoint;
  ASSERT_EQ(connect_to_endpoint(pair_.a.ovd(), pair_.b.endpoint().c_str(), 0, pair_.b.uuid()), 0);
  peer_state* b_on_a = pair_.a.record_of(pair_.b);
  peer_state* a_on_b = pair_.b.record_of(pair_.a);
  ASSERT_NE(b_on_a, nullptr);
  ASSERT_NE(a_on_b, nullptr);
  EXPECT_TRUE(b_on_a->has_held_token);
  EXPECT_TRUE(a_on_b->has_issued_token);
  close_connection_to_peer(b_on_a, 0);
  close_connection_to_peer(a_on_b, 0);
  EXPECT_FALSE(b_on_a->has_held_token);
  EXPECT_FALSE(a_on_b->has_issued_token);
  // A new connection makes new tokens.
  ASSERT_EQ(connect_to_endpoint(pair_.a.ovd(), pair_.b.endpoint().c_str(), 0, pair_.b.uuid()), 0);
  EXPECT_TRUE(b_on_a->has_held_token);
  EXPECT_FALSE(b_on_a->flags & kPeerDisconnected);
}

TEST_F(Lifecycle, OnlinePeersAreUsableOnceBothHandshakesAreDone) {
  std::vector<omnivel::peerlume_online_peer> listed;
  static std::vector<omnivel::peerlume_online_peer>* g_listed = nullptr;
  g_listed = &listed;
  s_.copy_online_peers = [](ovd_state*) { return *g_listed; };
  s_.set_uuid_context = [](ovd_state*, const uint8_t*, void*) {
    note("set_context");
    return 0;
  };
  peer_state* half = peer_on_a(0x46, kPeerServer);
  peer_state* both = peer_on_a(0x47, kPeerServer);
  peer_state* cloud = peer_on_a(0x48, kPeerNimbrel);
  {
    std::lock_guard<std::mutex> g(half->lock);
    half->sent_handshake = 1;
  }
  {
    std::lock_guard<std::mutex> g(both->lock);
    both->sent_handshake = both->received_handshake = 1;
  }
  for (peer_state* p : {half, both, cloud}) {
    omnivel::peerlume_online_peer rec{};
    std::memcpy(rec.uuid, p->uuid, 16);
    listed.push_back(rec);
  }
  const auto out = get_online_peers_sorted(pair_.a.ovd());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].context, nullptr);
  EXPECT_EQ(out[1].context, both);
  EXPECT_EQ(out[2].context, cloud);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"set_context", "set_context"}));
}

TEST_F(Lifecycle, TheAcceptThreadAndSuspension) {
  static std::atomic<int> accepted{0};
  accepted = 0;
  s_.accept_connections = [](ovd_state*) {
    ++accepted;
    return 0;
  };
  s_.suspend_discovery = [](ovd_state*) { note("suspend_discovery"); };
  s_.resume_discovery = [](ovd_state*) { note("resume_discovery"); };
  s_.stop_server = [](ovd_state*) { note("stop_server"); };
  s_.start_server = [](ovd_state*) {
    note("start_server");
    return true;
  };
  // Without an identity of its own a device accepts nothing.
  PeerSide lone(0x90, "lone", nullptr, nullptr);
  LogCapture capture;
  EXPECT_EQ(accept_peer_connections(lone.ovd()), -1);
  EXPECT_TRUE(capture.contains("No identities configured! Not accepting peer connections!"));
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(accept_peer_connections(pair_.a.ovd()), 0);
  EXPECT_TRUE(wait_until([] { return accepted.load() == 1; }));

  peer_state* p = peer_on_a(0x49, kPeerServer);
  suspend_peer_networking(pair_.a.ovd());
  EXPECT_TRUE(p->flags & kPeerDisconnected);
  EXPECT_FALSE(pair_.a.me()->flags & kPeerDisconnected) << "this device is never closed";
  resume_peer_networking(pair_.a.ovd());
  const std::vector<std::string> want = {"suspend_discovery", "cancel_requests:" + std::to_string(p->alias),
                                         "shutdown_ftrs:" + std::to_string(p->alias), "stop_server",
                                         "resume_discovery", "start_server"};
  std::vector<std::string> got;
  for (const std::string& c : log_.calls) {
    if (c.find("suspend") == 0 || c.find("resume") == 0 || c.find("server") != std::string::npos ||
        c.find(":" + std::to_string(p->alias)) != std::string::npos)
      got.push_back(c);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ovd::testing
