// Sync scheduling with an injected clock: deferral, throttling, the ring, pushes to client peers,
// the scheduling pass, resumed exchanges, a real exchange on the pair harness and the stop.
#include "transfer/sync_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "support/peer_pair.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sync/collection.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "tracking/coordinated_io.h"
#include "tracking/roots.h"
#include "transfer/ftr_callbacks.h"
#include "transfer/http.h"
#include "transfer/peer_connection.h"

namespace ovd::testing {
namespace {

// The first fields are what the fake services answer, the rest what they record. `now` (seconds)
// and `now_ms` are separate clocks that a test moves by hand; the defaults agree, 1000 s being
// 1,000,000 ms.
struct sched_log {
  uint64_t now = 1000;
  int64_t now_ms = 1'000'000;
  int64_t last_event = 0;  // ms
  int pending_read = 0;
  int online = 1;
  int push_rc = 0;
  int pushes = 0;
  int sync_requests = 0;
  // Raised when an online test finds the peer's lock taken; tests expect it to stay 0.
  int lock_violations = 0;
  // One entry per closed connection: the peer's alias, with "+reconnect" added when a reconnect
  // was asked for.
  std::vector<std::string> closes;
  std::vector<msg_context*> handled;
  std::vector<int32_t> activity;
};
// The service lambdas capture nothing and reach the running test's log through this pointer. It is
// valid from SetUp to TearDown only.
sched_log* g_log = nullptr;

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    // Starting from the defaults keeps each service real unless it is replaced below or by a test.
    s_ = sync_scheduler_default_services();
    s_.now = [] { return g_log->now; };
    s_.now_ms = [] { return g_log->now_ms; };
    s_.last_local_event_time = [](const ovd_state*) { return g_log->last_event; };
    s_.has_pending_coordinated_read = [](ovd_state*) { return g_log->pending_read; };
    s_.peer_is_online = [](peer_state* p) {
      // Online tests may reach the network: never under the peer's lock.
      if (!p->lock.try_lock()) {
        ++g_log->lock_violations;
      } else {
        p->lock.unlock();
      }
      return g_log->online;
    };
    s_.close_connection_to_peer = [](peer_state* p, int reconnect) {
      g_log->closes.push_back(std::to_string(p->alias) + (reconnect ? "+reconnect" : ""));
    };
    s_.send_push_to_peer = [](peer_state*, uint32_t) {
      ++g_log->pushes;
      return g_log->push_rc;
    };
    s_.ftr_start_next_transfers = [](ovd_state*, peer_state*) { return 0; };
    s_.notify_activity = [](ovd_state*, int32_t code) { g_log->activity.push_back(code); };
    // Tests change `s_` after this call and count on the change taking effect, so the scheduler
    // works on this very object. It must stay alive until TearDown takes it back.
    sync_scheduler_set_services(&s_);
  }
  void TearDown() override {
    // The services go first: a fake called after `g_log` became null would dereference it.
    sync_scheduler_set_services(nullptr);
    g_log = nullptr;
  }
  peer_state* peer(uint8_t b, uint64_t flags) { return pair_.a.make_peer(b, flags); }
  ovd_state* ovd() { return pair_.a.ovd(); }
  sync_scheduler_state& ring() { return sync_scheduler(ovd()); }
  // Lists the queued peers, oldest first. The indexes are not wrapped when stored, only when a
  // slot is looked up: with 256 slots, read 255 and write 257 give slots 255 and 0. A full ring (0
  // to 256) therefore differs from an empty one (0 to 0).
  std::vector<peer_state*> ring_contents() {
    std::lock_guard<std::mutex> g(ring().sync_ring_lock);
    std::vector<peer_state*> out;
    for (int32_t i = ring().read_index; i != ring().write_index; ++i)
      out.push_back(ring().sync_ring[static_cast<uint32_t>(i) % kSyncRingSlots]);
    return out;
  }

  PeerPair pair_;
  sched_log log_;
  sync_scheduler_services s_{};
};

// A sync waits while the last local event is less than 1000 ms old or a coordinated read is
// pending, but not once the waiting has gone on for more than 5 s. An event at 999,501 seen at
// 1,000,500 is 999 ms old: deferred, with 1 ms left.
TEST_F(Scheduler, Deferral) {
  struct Case {
    const char* what;
    uint64_t now;
    int64_t now_ms;
    int64_t last_event_ms;
    // Second in which the deferral began, 0 for none. It is set by the first deferral, kept by
    // later ones and cleared when nothing defers any more. When the 5 s run out it stays, so that
    // constant events cannot start a new 5 s wait.
    uint64_t since;
    int pending_read;
    int defer;
    uint64_t since_after;
    // Looks at the age of the event alone: -1 once that is 1000 ms or more, even if a pending read
    // still defers, and 1000 for a fresh event even after the 5 s limit has let the sync through.
    int64_t left_ms;
  };
  const std::vector<Case> cases = {
      {"an event just now defers", 1000, 1'000'500, 1'000'500, 0, 0, 1, 1000, 1000},
      {"an event 0.999 s old defers", 1000, 1'000'500, 999'501, 0, 0, 1, 1000, 1},
      {"an event 1 s old no longer does", 1000, 1'000'500, 999'500, 0, 0, 0, 0, -1},
      {"the second of the event has no say", 1001, 1'001'000, 1'000'001, 0, 0, 1, 1001, 1},
      {"a clock that went back counts as fresh", 1000, 1'000'000, 1'005'000, 0, 0, 1, 1000, 1000},
      {"a pending coordinated read defers", 1000, 1'000'000, 900'000, 0, 1, 1, 1000, -1},
      {"deferring for 5 s still defers", 1005, 1'005'000, 1'005'000, 1000, 0, 1, 1000, 1000},
      {"more than 5 s goes on although events keep coming", 1006, 1'006'000, 1'006'000, 1000, 0,
       0, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.now = c.now;
    log_.now_ms = c.now_ms;
    log_.last_event = c.last_event_ms;
    log_.pending_read = c.pending_read;
    // Both copies of the start are seeded alike, and both must be updated by the call; the flusher
    // reads the one in the daemon state.
    ring().sync_deferred_since.store(c.since);
    ovd()->deferred_sync_start.store(c.since);
    EXPECT_EQ(should_defer_sync(ovd()), c.defer);
    EXPECT_EQ(ring().sync_deferred_since.load(), c.since_after);
    // What the flusher reads to keep waking while the sync waits, and when to wake.
    EXPECT_EQ(ovd()->deferred_sync_start.load(), c.since_after);
    EXPECT_EQ(local_event_deferral_left_ms(ovd()), c.left_ms);
  }
}

// The real deferral sees the package reads the coordinated-I/O scheduler holds: a sync waits
// while a package is being saved.
TEST(SchedulerServices, APendingPackageReadIsSeen) {
  // Uses a daemon state of its own with the default services, as the fixture replaces the very
  // service under test.
  ovd_state ovd;
  init_io_coordinator(&ovd);
  const sync_scheduler_services s = sync_scheduler_default_services();
  EXPECT_EQ(s.has_pending_coordinated_read(&ovd), 0);
  TempDir dir;
  const std::string pkg = dir.sub("letter.rtfd");
  root_info root;
  root.path = dir.path() + "/";
  // Just touched: the read waits for the package to be idle, without asking for its lock.
  ASSERT_EQ(schedule_fsevent_in_coordinated_read(&ovd, 0, &root, pkg.c_str(), kScanFileLevel), 0);
  EXPECT_EQ(s.has_pending_coordinated_read(&ovd), 1);
  // Stopping the coordinator also drops the read that was still waiting, which brings the answer
  // back to 0.
  stop_io_coordinator(&ovd);
  EXPECT_EQ(s.has_pending_coordinated_read(&ovd), 0);
}

// Two limits apply to a peer: 8 syncs in one second, and fewer than 30 in a window. `run` sets the
// clock and adds `count` syncs; with 0 it only asks.
TEST_F(Scheduler, Throttle) {
  peer_state* p = peer(0x30, kPeerServer);
  auto run = [&](uint64_t t, int count) {
    log_.now = t;
    return throttle_peer(p, count);
  };
  // Nine in one second.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(run(100, 1), 0) << i;
  EXPECT_EQ(run(100, 1), 1);
  EXPECT_EQ(run(101, 0), 0) << "the next second starts anew";

  // 30 in a window younger than 35 s: throttled until the window is 35 s old.
  p->throttle_window_start = 0;
  int last = 0;
  // Five syncs in each second from 200 to 205 stay below the limit per second, so only the window
  // can throttle. The 30th does.
  for (int i = 0; i < 30; ++i) last = run(200 + static_cast<uint64_t>(i / 5), 1);
  EXPECT_EQ(last, 1);
  // The window began at 200: at 234 it is 34 s old and still throttles, at 235 it is 35 s old and
  // starts again with a count of 0.
  EXPECT_EQ(run(234, 0), 1);
  EXPECT_EQ(run(235, 0), 0);
  EXPECT_EQ(p->throttle_window_start, 235u);
  EXPECT_EQ(p->syncs_in_window, 0u);

  // Fewer than 30: the window restarts once it is 10 s old.
  for (int i = 0; i < 5; ++i) run(300, 1);
  // Pins the start so that the ages are exact: 9 s at 309 keeps the window, 10 s at 310 restarts
  // it.
  p->throttle_window_start = 300;
  EXPECT_EQ(run(309, 0), 0);
  EXPECT_EQ(p->throttle_window_start, 300u);
  EXPECT_EQ(run(310, 0), 0);
  EXPECT_EQ(p->throttle_window_start, 310u);
  EXPECT_EQ(p->syncs_in_window, 0u);

  // A start in the future is left alone; with 30 counted it still throttles.
  p->throttle_window_start = 900;
  p->syncs_in_window = 5;
  // The start lies 500 s ahead. In unsigned arithmetic 400 - 900 would be a huge age and restart
  // the window; the unchanged 900 shows that this does not happen.
  EXPECT_EQ(run(400, 0), 0);
  EXPECT_EQ(p->throttle_window_start, 900u);
  p->syncs_in_window = 30;
  EXPECT_EQ(run(401, 0), 1);
}

TEST_F(Scheduler, TheRingTakesAPeerOnceAndRefusesThe257th) {
  LogCapture capture;
  peer_state* p = peer(0x31, kPeerServer | kPeerSyncMeta);
  // The second call returns 0 as well. That the peer is already queued shows only in the log and
  // in the single ring entry.
  EXPECT_EQ(schedule_sync_with_peer(p, 0, 0, 0), 0);
  EXPECT_EQ(schedule_sync_with_peer(p, 0, 0, 0), 0);
  EXPECT_EQ(ring_contents(), std::vector<peer_state*>{p});
  EXPECT_TRUE(capture.contains("is already in the sync array."));
  EXPECT_TRUE(p->flags & kPeerSyncScheduled);

  // A full ring (256 others) refuses the next peer, which keeps sync-scheduled.
  std::vector<peer_state_ptr> others;
  {
    std::lock_guard<std::mutex> g(ring().sync_ring_lock);
    ring().read_index = ring().write_index = ring().count = 0;
    for (int i = 0; i < kSyncRingSlots; ++i) {
      // The ring holds plain pointers, so `others` owns the filler peers and keeps them alive
      // while they are queued.
      others.push_back(create_peer_state(ovd()));
      ring().sync_ring[i] = others.back().get();
    }
    // The next slot to write is now slot 0 again, where the oldest entry sits. Adding one more
    // would overwrite a peer that has not been served.
    ring().write_index = ring().count = kSyncRingSlots;
  }
  peer_state* late = peer(0x32, kPeerServer | kPeerSyncMeta);
  // A refusal is no error to the caller: the result is 0 and only the log tells of it.
  EXPECT_EQ(schedule_sync_with_peer(late, 0, 0, 0), 0);
  EXPECT_TRUE(capture.contains("no room to add sync to peer"));
  EXPECT_EQ(ring().count, kSyncRingSlots);
  EXPECT_EQ(ring_contents().size(), static_cast<size_t>(kSyncRingSlots));
  {
    // Empties the ring before `others` is destroyed at the end of the test, as its entries would
    // point to freed peers.
    std::lock_guard<std::mutex> g(ring().sync_ring_lock);
    ring().read_index = ring().write_index = ring().count = 0;
  }
  EXPECT_EQ(log_.lock_violations, 0);
}

// Each case differs from the first in one condition, so a peer missing from the ring is missing
// for that reason.
TEST_F(Scheduler, WhoIsNotScheduled) {
  struct Case {
    const char* what;
    uint64_t flags;
    int online;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"a server peer with something to say", kPeerServer | kPeerSyncMeta, 1, true},
      {"nothing to say", kPeerServer, 1, false},
      {"incompatible", kPeerServer | kPeerSyncMeta | kPeerIncompatibleProtocol, 1, false},
      {"not online", kPeerServer | kPeerSyncMeta, 0, false},
  };
  uint8_t b = 0x50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_state* p = peer(b++, c.flags);
    // Equal ranks mean there is no local change to send, which leaves `kPeerSyncMeta` as the only
    // thing to say.
    p->sent_local_rank = ovd()->last_valid_local_rank;
    log_.online = c.online;
    schedule_sync_with_peer(p, 0, 0, 0);
    const auto in = ring_contents();
    EXPECT_EQ(std::find(in.begin(), in.end(), p) != in.end(), c.queued);
  }
  EXPECT_EQ(schedule_sync_with_peer(ovd()->this_peer, 1, 0, 0), 0);
  // The one entry is the peer of the first case; asking for this device's own record added
  // nothing.
  EXPECT_EQ(ring_contents().size(), 1u) << "never this device";
  EXPECT_EQ(log_.lock_violations, 0);
}

// Without `kPeerServer` the peer is a client: it is sent a push and left to start the sync itself.
// The push made at 5000 may stay unanswered for less than 15 s, so 5014 only waits and 5015
// disconnects.
TEST_F(Scheduler, AClientPeerGetsAPushAndIsDisconnectedWhenItStaysUnanswered) {
  peer_state* p = peer(0x33, kPeerSyncMeta | kPeerAutoReconnect);
  log_.now = 5000;
  EXPECT_EQ(schedule_sync_with_peer(p, 0, 0, 0), 0);
  EXPECT_EQ(log_.pushes, 1);
  EXPECT_EQ(p->last_push_time.load(), 5000u);
  EXPECT_TRUE(ring_contents().empty()) << "a client peer never goes into the ring";
  log_.now = 5014;
  schedule_sync_with_peer(p, 0, 0, 0);
  EXPECT_EQ(log_.pushes, 1) << "one push waits for its answer";
  EXPECT_TRUE(log_.closes.empty());
  log_.now = 5015;
  // With item locks held the connection is only marked for closing; the call after it, without the
  // flag, does the closing.
  schedule_sync_with_peer(p, 0, kHoldingItemLocks, 0);
  EXPECT_TRUE(log_.closes.empty()) << "deferred while item locks are held";
  EXPECT_TRUE(p->flags & kPeerNeedsDisconnect);
  // The next pass sees the mark and disconnects, reconnecting as auto-reconnect asks.
  schedule_sync_with_peer(p, 0, 0, 0);
  EXPECT_EQ(log_.closes, std::vector<std::string>{std::to_string(p->alias) + "+reconnect"});
  // Both flags are used up by the close, so a later pass does not disconnect the peer a second
  // time.
  EXPECT_FALSE(p->flags & (kPeerNeedsDisconnect | kPeerAutoReconnect));

  // A push that cannot be sent: -1, and the state as it was.
  peer_state* q = peer(0x34, kPeerSyncMeta);
  // An earlier push time that has to survive. Were the failed attempt recorded as a push at 5015,
  // the peer would seem to owe an answer to something it never got.
  q->last_push_time.store(42);
  log_.push_rc = -1;
  EXPECT_EQ(schedule_sync_with_peer(q, 0, 0, 0), -1);
  EXPECT_FALSE(q->flags & kPeerSyncScheduled);
  EXPECT_EQ(q->last_push_time.load(), 42u);
  EXPECT_EQ(log_.lock_violations, 0);
}

// The online list names the cloud first, so its last place in the ring comes from the scheduling
// and not from the order of the list.
TEST_F(Scheduler, APassSchedulesTheCloudLastWithMetadata) {
  TempDir roots;
  ASSERT_EQ(init_paths_map(ovd(), roots.path().c_str()), 0);
  {
    std::lock_guard<std::mutex> g(ovd()->collections_lock);
    auto* cl = new collection_info();
    cl->id = 7;
    cl->name = "docs";
    ovd()->collections.emplace_back(cl);
  }
  {
    std::lock_guard<std::mutex> g(ovd()->state_lock);
    ovd()->last_valid_local_rank = 9;
  }
  // With the clock at 1,000,000 ms the last event is 1000 s old, so the pass is not deferred.
  log_.last_event = 0;
  peer_state* cloud = peer(0x35, kPeerServer | kPeerNimbrel | kPeerNeedsAliasMap);
  peer_state* first = peer(0x36, kPeerServer);
  peer_state* quiet = peer(0x37, kPeerServer | kPeerNeedsAliasMap);
  // `first` keeps its initial rank, which differs from 9 and gives it something to sync.
  cloud->sent_local_rank = quiet->sent_local_rank = 9;  // nothing new for these two
  for (peer_state* p : {cloud, first, quiet}) {
    std::lock_guard<std::mutex> g(p->lock);
    p->sent_handshake = p->received_handshake = 1;
  }
  // Static, because the lambda below captures nothing. It is cleared first, as a static keeps its
  // entries if the test runs again in the same process.
  static std::vector<omnivel::peerlume_online_peer> listed;
  listed.clear();
  for (peer_state* p : {cloud, first, quiet}) {
    omnivel::peerlume_online_peer rec{};
    std::memcpy(rec.uuid, p->uuid, 16);
    listed.push_back(rec);
  }
  peer_connection_services pc = peer_connection_current_services();
  pc.copy_online_peers = [](ovd_state*) { return listed; };
  pc.set_uuid_context = [](ovd_state*, const uint8_t*, void*) { return 0; };
  peer_connection_set_services(&pc);
  schedule_sync(ovd());
  peer_connection_set_services(nullptr);
  EXPECT_EQ(ring_contents(), (std::vector<peer_state*>{first, quiet, cloud}));
  EXPECT_TRUE(first->flags & kPeerSyncMeta) << "its ranks differ";
  EXPECT_FALSE(quiet->flags & kPeerSyncMeta) << "no collection of ours, ranks equal";
  EXPECT_TRUE(cloud->flags & kPeerSyncMeta) << "the cloud always syncs metadata";
  EXPECT_EQ(log_.lock_violations, 0);

  // A peer whose exchange step is 30 s old is closed, with reconnect.
  first->sync_start_time.store(log_.now - 30);
  pc.copy_online_peers = [](ovd_state*) { return listed; };
  peer_connection_set_services(&pc);
  // The clock has not moved, so the exchange that began at 970 is exactly 30 s old in this pass.
  // The other two peers have no such start and stay connected.
  schedule_sync(ovd());
  peer_connection_set_services(nullptr);
  EXPECT_EQ(log_.closes, std::vector<std::string>{std::to_string(first->alias) + "+reconnect"});
}

// An exchange cut short by the throttle leaves the server's reply on the peer. `client_sync` hands
// that reply to `handle_msg` as if it had just arrived, instead of opening with a new request.
TEST_F(Scheduler, AThrottledExchangeResumesWithItsSavedReply) {
  peer_state* p = peer(0x38, kPeerServer | kPeerRestartSync | kPeerSyncScheduled);
  msg_context* saved = nullptr;
  ASSERT_EQ(msg_context_create(&saved, p), 0);
  // The peer owns the message from here on. `saved` remains only to compare addresses and must not
  // be dereferenced after `client_sync`, which gives the message up.
  p->throttled_reply.reset(saved);
  s_.send_sync_request = [](peer_state*, msg_context*) {
    ++g_log->sync_requests;
    return 0;
  };
  s_.handle_msg = [](peer_state*, msg_context* received, msg_context*) {
    g_log->handled.push_back(received);
    return 0;  // the reply stays empty: the exchange ends
  };
  LogCapture capture;
  client_sync(p);
  EXPECT_EQ(log_.sync_requests, 0) << "no new message is composed";
  EXPECT_EQ(log_.handled, std::vector<msg_context*>{saved});
  EXPECT_EQ(p->throttled_reply, nullptr);
  EXPECT_FALSE(p->flags & (kPeerRestartSync | kPeerSyncScheduled));
  EXPECT_EQ(p->client_sync_running.load(), 0u);
  EXPECT_TRUE(capture.contains("handled the final response from server"));
}

// Follows two peers through the syncer thread: one that may sync at once and one that has used up
// its second.
TEST_F(Scheduler, TheSyncerRunsQueuedPeersAndRequeuesThrottledOnes) {
  s_.send_sync_request = [](peer_state*, msg_context* out) {
    ++g_log->sync_requests;
    // One byte makes a body to send. The fake `handle_msg` leaves its reply empty, so each
    // exchange is over after one round.
    return msg_context_append_body(out, "x", 1);
  };
  s_.send_msg_context = [](msg_context*) { return 0; };
  // `handle_msg` runs on the syncer thread while the test reads the list, hence the lock. Both are
  // static so that the lambda can use them without a capture.
  static std::mutex mu;
  static std::vector<peer_state*> exchanged;
  exchanged.clear();
  s_.handle_msg = [](peer_state* peer, msg_context*, msg_context*) {
    std::lock_guard<std::mutex> g(mu);
    exchanged.push_back(peer);
    return 0;
  };
  auto count = [] {
    std::lock_guard<std::mutex> g(mu);
    return exchanged.size();
  };
  peer_state* p = peer(0x3A, kPeerServer | kPeerSyncMeta);
  peer_state* q = peer(0x3B, kPeerServer | kPeerSyncMeta);
  {
    std::lock_guard<std::mutex> g(q->lock);
    // Nine syncs counted in the current second are one over the limit of 8, so `q` is throttled
    // for as long as the clock stands still.
    q->throttle_second = log_.now;
    q->syncs_this_second = 9;
  }
  ASSERT_EQ(init_metadata_thread(ovd()), 0);
  // `q` is queued ahead of `p`, yet `p` is served first: a throttled peer goes back into the ring
  // and does not block those behind it.
  schedule_sync_with_peer(q, 0, 0, 0);
  schedule_sync_with_peer(p, 0, 0, 0);
  ASSERT_TRUE(wait_until([&] { return count() == 1; }));
  EXPECT_EQ(exchanged[0], p);
  EXPECT_TRUE(wait_until([&] {
    const auto in = ring_contents();
    return std::find(in.begin(), in.end(), q) != in.end();
  })) << "the throttled peer waits in the ring";
  // The next second lifts the throttle; a new request wakes the syncer.
  ++log_.now;
  schedule_sync_with_peer(q, 0, 0, 0);
  ASSERT_TRUE(wait_until([&] { return count() == 2; }));
  EXPECT_EQ(exchanged[1], q);
  // One request for each exchange; the throttled attempt sent none.
  EXPECT_EQ(log_.sync_requests, 2);
  // The syncer ends only when this is set, so it comes before the shutdown. A result of 0 means
  // the thread is gone before TearDown takes away the services and the log it uses.
  ovd()->time_to_die.store(1);
  EXPECT_EQ(shutdown_sync(ovd()), 0);
  EXPECT_EQ(log_.lock_violations, 0);
}

TEST_F(Scheduler, AnExchangeOnThePairRunsToItsEnd) {
  sync_scheduler_set_services(nullptr);  // the real exchange, with the real handle_msg
  ASSERT_EQ(connect_to_endpoint(pair_.a.ovd(), pair_.b.endpoint().c_str(), 0, pair_.b.uuid()), 0);
  peer_state* b_on_a = pair_.a.record_of(pair_.b);
  ASSERT_NE(b_on_a, nullptr);
  LogCapture capture;
  // Runs the exchange on the test's own thread, so it is complete when the call returns and the
  // checks need no waiting.
  client_sync(b_on_a);
  // On failure the captured log is printed, as it shows how far the exchange came.
  EXPECT_TRUE(capture.contains("handled the final response from server")) << [&] {
    std::string all;
    for (const auto& l : capture.lines()) all += l;
    return all;
  }();
  EXPECT_EQ(b_on_a->client_sync_running.load(), 0u);
  EXPECT_EQ(b_on_a->sync_start_time.load(), 0u) << "the serializer was given back";
  peer_state* a_on_b = pair_.b.record_of(pair_.a);
  ASSERT_NE(a_on_b, nullptr);
  EXPECT_FALSE(a_on_b->flags & kPeerDisconnected);
}

TEST_F(Scheduler, PushesAndTheCloudsOnlineEdge) {
  peer_state* p = peer(0x39, kPeerServer);
  // A push from a peer puts it in `peers_to_flush` and leaves the rest to the flusher; nothing is
  // synced inside the call.
  EXPECT_EQ(handle_push_notification(ovd(), p), 0);
  EXPECT_EQ(std::count(ovd()->peers_to_flush.begin(), ovd()->peers_to_flush.end(), p), 1);
  ovd()->peers_to_flush.clear();
  ovd()->time_to_die.store(1);
  EXPECT_EQ(handle_push_notification(ovd(), p), 0);
  EXPECT_TRUE(ovd()->peers_to_flush.empty()) << "ignored while stopping";
  ovd()->time_to_die.store(0);

  // Only a change of status is reported: the calls 1, 1, 0, 0 give one online and one offline
  // activity.
  nbl_connection_status_changed(ovd(), 1);
  nbl_connection_status_changed(ovd(), 1);
  nbl_connection_status_changed(ovd(), 0);
  nbl_connection_status_changed(ovd(), 0);
  EXPECT_EQ(log_.activity, (std::vector<int32_t>{kActivityNblOnline, kActivityNblOffline}));
}

TEST_F(Scheduler, ShutdownReturnsWithinFiveSecondsAndSaysWhatStillRuns) {
  ovd_state quiet;
  ASSERT_EQ(init_metadata_thread(&quiet), 0);
  // Waits for the thread to be up; otherwise the shutdown could succeed without having had a
  // syncer to stop.
  ASSERT_TRUE(wait_until([&] { return sync_scheduler(&quiet).syncer_running.load() == 1; }));
  quiet.time_to_die.store(1);
  EXPECT_EQ(shutdown_sync(&quiet), 0);
  EXPECT_EQ(sync_scheduler(&quiet).syncer_running.load(), 0);

  // An exchange that never ends: the wait is bounded and the caller is told.
  ovd_state busy;
  // Nothing ever takes this count down, so the shutdown has to run into its deadline and return
  // -1.
  busy.messages_in_progress.store(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shutdown_sync(&busy), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  // The wait is a deadline: room for one late wake-up on a loaded machine, not for a count of
  // sleeps that each overshoot.
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  // The lower bound shows that the shutdown really waited for the exchange instead of giving up at
  // once.
  EXPECT_GE(took, std::chrono::milliseconds(4500));

  // A transfer worker still running keeps the engine and the db open just the same.
  ovd_state transferring;
  // No syncer and no message is active here, so the worker count alone must cause the -1.
  transferring.ftr_values->ftr_threads_running.store(1);
  EXPECT_EQ(shutdown_sync(&transferring), -1);
}

}  // namespace
}  // namespace ovd::testing
