/*
 * Checks how a received reset token is judged, how long the flusher waits, and what a pass of its
 * thread does. The token tests call the handler directly and then read what the faked services
 * recorded in sync_calls(). The wait tests need no thread: they set the daemon's fields, or pass a
 * fixed time, and look at the chosen duration. The thread tests put a counting lambda in place of
 * the scheduler, run flusher_thread on a second thread and poll until a counter or a peer's flags
 * show the expected pass.
 */
#include "sync/flusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "support/wait.h"
#include "sync/sync_fakes.h"

namespace ovd::testing {
namespace {

class ResetTokenTest : public SyncWorld {};

TEST_F(ResetTokenTest, OnlyTheCloudOrThisNetworkMovesTheToken) {
  // The switch below turns these into peers: kCloud is a null sender, kCloudRecord a peer with the
  // kPeerNimbrel flag, kInNetwork a peer with this device's own identity, kForeign one with
  // another identity, and kStranger a peer that was given none.
  enum Sender { kCloud, kCloudRecord, kInNetwork, kForeign, kStranger };
  struct Case {
    const char* name;
    uint64_t ours;
    uint64_t theirs;
    Sender sender;
    // What the faked store returns. A nonzero value must prevent the relaunch.
    int store_result;
    int result;
    uint64_t ours_after;
    bool relaunch;  // token stored, relaunch flag set, SIGINT raised once
  };
  // A device at token 0 takes the other token directly: 0 against 7 ends at 7 with no relaunch. A
  // device that has a token does not change it in memory: 5 against 9 stays 5, while 9 goes to the
  // store and the process is told to relaunch. An older token gives kResetTokenOlder whoever sent
  // it, and a newer one from an unproven sender is ignored with result 0.
  const Case cases[] = {
      {"equal", 5, 5, kStranger, 0, 0, 5, false},
      {"token 0 adopted from the cloud", 0, 7, kCloud, 0, 0, 7, false},
      {"token 0 adopted from a peer of this network", 0, 7, kInNetwork, 0, 0, 7, false},
      {"token 0 not adopted from a stranger", 0, 7, kStranger, 0, 0, 0, false},
      {"older from this network", 9, 5, kInNetwork, 0, kResetTokenOlder, 9, false},
      {"older from a stranger", 9, 5, kStranger, 0, kResetTokenOlder, 9, false},
      {"newer from the cloud", 5, 9, kCloud, 0, 0, 5, true},
      {"newer from the cloud peer's record", 5, 9, kCloudRecord, 0, 0, 5, true},
      {"newer from a peer of this network", 5, 9, kInNetwork, 0, 0, 5, true},
      {"newer from a peer of another network", 5, 9, kForeign, 0, 0, 5, false},
      {"newer from a peer that proved nothing", 5, 9, kStranger, 0, 0, 5, false},
      {"newer but not stored", 5, 9, kInNetwork, -1, 0, 5, false},
  };
  give_identity(me_, "me@home", "my-secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded calls and the relaunch flag are shared by all cases, so they are cleared before
    // each one.
    sync_calls().reset();
    sync_calls().set_reset_token_result = c.store_result;
    ovd_.relaunch = 0;
    me_->reset_token = c.ours;
    // Each case gets a peer with its own alias, 10 for the first and 21 for the twelfth, so a flag
    // or identity from an earlier case cannot affect a later one.
    peer_state* sender = add_peer(static_cast<uint16_t>(10 + (&c - cases)), 0xC0);
    switch (c.sender) {
      case kCloud: sender = nullptr; break;
      case kCloudRecord: sender->flags |= kPeerNimbrel; break;
      case kInNetwork: give_identity(sender, "me@home", "my-secret"); break;
      case kForeign: give_identity(sender, "other@away", "their-secret"); break;
      case kStranger: break;
    }
    EXPECT_EQ(handle_reset_token(&ovd_, sender, "C0C0", c.theirs), c.result);
    EXPECT_EQ(me_->reset_token, c.ours_after);
    if (c.relaunch) {
      EXPECT_EQ(sync_calls().stored_tokens, std::vector<uint64_t>{c.theirs});
      // The signal is only recorded by the fake; a real SIGINT would end the test run.
      EXPECT_EQ(sync_calls().signals, std::vector<int>{SIGINT});
      EXPECT_EQ(ovd_.relaunch.load(), 1);
    } else {
      EXPECT_TRUE(sync_calls().signals.empty());
      EXPECT_EQ(ovd_.relaunch.load(), 0);
      // A failing store still leaves one recorded attempt. In the other cases without a relaunch
      // the store must not have been called at all.
      EXPECT_EQ(sync_calls().stored_tokens.size(), c.store_result != 0 ? 1u : 0u);
    }
  }
}

TEST_F(ResetTokenTest, TheTokenIsStoredForTheAccountsPersonId) {
  sync_services_.set_reset_token = [](const char* p, uint64_t) {
    // A null person id is recorded as "(none)", which tells it apart from an empty string. The
    // first call below, made before nbl_personid is set, must pass null.
    sync_calls().init_names.push_back(p != nullptr ? p : "(none)");
    return 0;
  };
  use_services();
  restart_with_reset_token(&ovd_, 3);
  ovd_.nbl_personid = "12345";
  restart_with_reset_token(&ovd_, 4);
  EXPECT_EQ(sync_calls().init_names, (std::vector<std::string>{"(none)", "12345"}));
  EXPECT_EQ(sync_calls().signals, (std::vector<int>{SIGINT, SIGINT}));
}

TEST_F(ResetTokenTest, TheSerializerRecordsItsHolderWhileHeld) {
  ovd_.main_loop_asleep = 0;
  const int events = ovd_.event_counter.load();
  take_sync_serializer(peer_);
  EXPECT_EQ(ovd_.sync_holder.load(), peer_->alias);
  EXPECT_NE(peer_->sync_start_time.load(), 0u);
  EXPECT_FALSE(ovd_.sync_serializer.try_lock());
  release_sync_serializer(peer_);
  EXPECT_EQ(ovd_.sync_holder.load(), 0);
  EXPECT_EQ(peer_->sync_start_time.load(), 0u);
  // Taking and releasing the serializer each add one event.
  EXPECT_EQ(ovd_.event_counter.load(), events + 2);  // both woke the main loop
  // Succeeds only if the release really unlocked the mutex, and has to be undone so that the mutex
  // is not destroyed while locked.
  ASSERT_TRUE(ovd_.sync_serializer.try_lock());
  ovd_.sync_serializer.unlock();
}


// The flusher on its own thread with the scheduler faked; the scheduler records how often it ran
// and which peers were already marked when it did.
struct scheduler_calls {
  std::atomic<int> runs{0};
  // Counts the runs in which the watched peer already carried kPeerSyncMeta.
  std::atomic<int> marked_before{0};
  std::atomic<peer_state*> watched{nullptr};
};
// A function-local static can be reached from lambdas that capture nothing. It outlives each test,
// so SetUp() has to reset it.
scheduler_calls& scheduled() {
  static scheduler_calls s;
  return s;
}

class FlusherTest : public SyncWorld {
 protected:
  void SetUp() override {
    SyncWorld::SetUp();
    scheduled().runs = 0;
    scheduled().marked_before = 0;
    scheduled().watched = peer_;
    config_ = flusher_default_config();
    config_.schedule_sync = [](ovd_state*) {
      peer_state* p = scheduled().watched.load();
      // The mutex is not recursive, so the flusher must have released the peer's lock before it
      // calls the scheduler.
      std::lock_guard<std::mutex> g(p->lock);
      if ((p->flags & kPeerSyncMeta) != 0) scheduled().marked_before.fetch_add(1);
      scheduled().runs.fetch_add(1);
    };
    // Quiet: the idle wait is chosen, and it is long.
    ovd_.main_loop_asleep = 1;
  }
  // The thread uses ovd_ and config_, so it is joined first. Only then are the configuration and
  // the world beneath it taken down.
  void TearDown() override {
    stop();
    flusher_set_config(nullptr);
    SyncWorld::TearDown();
  }
  // Tests adjust config_ before they call this, so the thread sees the final values from its first
  // pass.
  void start() {
    flusher_set_config(&config_);
    thread_ = std::thread([this] {
      flusher_thread(&ovd_);
      returned_ = true;
    });
  }
  // Does nothing when no thread was started or when the test has already joined it.
  void stop() {
    if (!thread_.joinable()) return;
    {
      // The flag is set under the lock that belongs to the condition. Without it the flusher could
      // test the flag, miss this notification and then begin its long wait.
      std::lock_guard<std::mutex> g(ovd_.state_lock);
      ovd_.time_to_die = 1;
      ovd_.state_cond.notify_all();
    }
    thread_.join();
  }
  // Signals the condition until the pass count reaches n.
  bool signal_until_passes(uint64_t n) {
    return wait_until([&] {
      std::lock_guard<std::mutex> g(ovd_.state_lock);
      ovd_.state_cond.notify_all();
      return ovd_.flusher_passes.load() >= n;
    });
  }
  // All three flags must be set together, and sent_local_rank must hold the all-ones value, for a
  // peer to count as marked.
  bool marked(peer_state* p) {
    std::lock_guard<std::mutex> g(p->lock);
    const uint64_t want = kPeerSyncMeta | kPeerSyncScheduled | kPeerMustSendMsg;
    return (p->flags & want) == want && p->sent_local_rank == ~0ULL;
  }

  flusher_config config_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

TEST_F(FlusherTest, TheWaitFollowsWhatIsPending) {
  struct Case {
    const char* name;
    int asleep;
    uint64_t deferred;
    uint32_t ring_read, ring_write;
    int failed, stalled;
    std::chrono::milliseconds wait;
  };
  // Three durations that differ from one another, so the result shows which branch was taken.
  const auto busy = std::chrono::milliseconds(11);
  const auto retry = std::chrono::milliseconds(33);
  const auto idle = std::chrono::milliseconds(1800);
  // The busy reasons come before the retry reasons: an awake main loop with 2 failed transfers
  // still gives 11 ms. The ring holds work when its two counters differ, so 3 and 5 are busy while
  // 7 and 7 are drained, however high the count.
  const Case cases[] = {
      {"main loop awake", 0, 0, 0, 0, 0, 0, busy},
      {"awake with failed transfers", 0, 0, 0, 0, 2, 0, busy},
      {"a deferred sync", 1, 1234, 0, 0, 0, 0, busy},
      {"work in the sync ring", 1, 0, 3, 5, 0, 0, busy},
      {"ring drained at a high count", 1, 0, 7, 7, 0, 0, idle},
      {"failed transfers wait", 1, 0, 0, 0, 1, 0, retry},
      {"stalled transfers", 1, 0, 0, 0, 0, 2, retry},
      {"nothing at all", 1, 0, 0, 0, 0, 0, idle},
  };
  config_.busy = busy;
  config_.retry = retry;
  config_.idle = idle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovd_.main_loop_asleep = c.asleep;
    ovd_.deferred_sync_start = c.deferred;
    ovd_.sync_ring_read = c.ring_read;
    ovd_.sync_ring_write = c.ring_write;
    ovd_.failed_transfer_count = c.failed;
    ovd_.stalled_peer_count = c.stalled;
    EXPECT_EQ(flusher_choose_wait(&ovd_, config_), c.wait);
  }
  const flusher_config real = flusher_default_config();
  EXPECT_EQ(real.busy, std::chrono::seconds(1));
  EXPECT_EQ(real.retry, std::chrono::seconds(3));
  EXPECT_EQ(real.idle, std::chrono::seconds(1800));
}

TEST(FlusherDeadlineTest, AWaitEndsJustAfterAWholeSecondOfTheWallClock) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // A whole second, so that into_second is exactly the sub-second part of now.
  const std::chrono::system_clock::time_point second{seconds(1'800'000'000)};
  struct Case {
    const char* name;
    microseconds into_second;
    milliseconds wait;
    nanoseconds expected;
  };
  // The deadline is now plus the wait, cut down to the whole second, plus the microseconds of now
  // read as nanoseconds. At 0.6 s with a 3 s wait the sum 3.6 is cut to 3, which leaves 2400 ms
  // plus 600000 ns. At 0.5 s with a 5 ms wait the cut falls back to the current second, which is
  // already past, so 0 is returned and not a negative duration.
  const Case cases[] = {
      {"at the second", microseconds(0), milliseconds(1000), seconds(1)},
      {"a quarter in", microseconds(250'000), milliseconds(1000),
       milliseconds(750) + nanoseconds(250'000)},
      {"just before the next", microseconds(999'999), milliseconds(1000),
       microseconds(1) + nanoseconds(999'999)},
      {"the retry wait", microseconds(600'000), milliseconds(3000),
       milliseconds(2400) + nanoseconds(600'000)},
      {"a wait shorter than what is left of the second", microseconds(500'000), milliseconds(5),
       nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = second + c.into_second;
    const nanoseconds left = flusher_wait_until_deadline(c.wait, now);
    EXPECT_EQ(left, c.expected);
    // With nothing left the deadline is not ahead of now, so its sub-second part cannot be checked
    // this way.
    if (left > nanoseconds(0)) {
      // The deadline's sub-second part is the microseconds of now, read as nanoseconds.
      const auto end = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
      // Both sides are cast to the system clock's own tick, which can be coarser than a
      // nanosecond.
      EXPECT_EQ(end.time_since_epoch() % seconds(1),
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    nanoseconds(c.into_second.count())));
    }
  }
}

// A sync deferred for a fresh local change goes when the change has settled, not on the next
// whole second, which would hold every edit back by up to another second.
TEST_F(FlusherTest, ADeferredSyncWakesTheFlusherWhenItsDeferralEnds) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Static, so that the lambda can read it without a capture; each case sets it before asking for
  // the wait.
  static int64_t left = -1;
  config_.busy = milliseconds(1000);
  config_.deferral_left_ms = [](ovd_state*) { return left; };
  // A quarter into a second: the busy wait alone would end 750 ms from now.
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000) +
                                                  milliseconds(250)};
  ovd_.main_loop_asleep = 0;
  struct Case {
    const char* name;
    uint64_t deferred;
    int64_t left;
    // The upper bound comes before the lower one, and the table's initializers follow that order.
    nanoseconds at_most;
    nanoseconds at_least;
  };
  // The shorter of the two waits wins. With 750 ms to the whole second, a deferral with 100 ms
  // left gives about 100 ms, while one with 900 ms left changes nothing. A negative value means
  // that no deferral end is known, and 0 still waits 1 ms. The first case also has 100 ms left,
  // but deferred_sync_start is 0 and so it is ignored.
  const Case cases[] = {
      {"no deferral: the whole second", 0, 100, milliseconds(750) + nanoseconds(250'000),
       milliseconds(750)},
      {"a deferral ending sooner", 7, 100, milliseconds(101), milliseconds(100)},
      {"a deferral ending later than the second", 7, 900,
       milliseconds(750) + nanoseconds(250'000), milliseconds(750)},
      {"deferred only for a pending read", 7, -1, milliseconds(750) + nanoseconds(250'000),
       milliseconds(750)},
      {"a deferral ended just now", 7, 0, milliseconds(1), milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovd_.deferred_sync_start = c.deferred;
    left = c.left;
    const nanoseconds wait = flusher_next_wait(&ovd_, config_, now);
    EXPECT_LE(wait, c.at_most);
    EXPECT_GE(wait, c.at_least);
  }
  // Without this function in the default configuration, the cases above would hold only in the
  // test.
  EXPECT_NE(flusher_default_config().deferral_left_ms, nullptr);
}

TEST_F(FlusherTest, ASignalEndsTheLongWaitAtOnce) {
  start();  // idle: the real 1800 s wait
  ASSERT_TRUE(signal_until_passes(1));
  // At least one run, since the repeated signals may cause further passes.
  EXPECT_GE(scheduled().runs.load(), 1);
}

// A transfer that ends while the flusher is in a pass signals it then; the pass that starts the
// next transfers must still come, not wait for the long deadline.
TEST_F(FlusherTest, ASignalDuringAPassGivesAnotherPass) {
  // The lambda captures nothing, so it reaches the daemon through this pointer.
  static ovd_state* daemon = nullptr;
  daemon = &ovd_;
  config_.schedule_sync = [](ovd_state*) {
    // fetch_add returns the count before the addition, so only the first run signals. Signalling
    // on each run would keep the flusher in passes without end.
    if (scheduled().runs.fetch_add(1) == 0) {
      // Taking state_lock here also requires that the flusher does not hold it while the scheduler
      // runs.
      std::lock_guard<std::mutex> g(daemon->state_lock);
      signal_flusher_locked(daemon);
    }
  };
  flush_peer_soon(&ovd_, peer_);  // the first pass comes without a wait
  start();                        // then idle: the real 1800 s wait
  EXPECT_TRUE(wait_until([&] { return scheduled().runs.load() >= 2; }));
  // And no more: the second pass signalled nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(scheduled().runs.load(), 2);
}

TEST_F(FlusherTest, TheDeadlineEndsAWaitWithoutASignal) {
  // Nothing signals in this test, so three runs can come only from waits that ended by themselves.
  config_.idle = std::chrono::milliseconds(5);
  start();
  EXPECT_TRUE(wait_until([&] { return scheduled().runs.load() >= 3; }));
}

TEST_F(FlusherTest, PeersToFlushAreMarkedBeforeTheSchedulerRuns) {
  // Already in the set when the flusher starts: taken without a wait.
  flush_peer_soon(&ovd_, peer_);
  // The second request for the same peer adds no second entry.
  flush_peer_soon(&ovd_, peer_);
  // Read without state_lock, which is fine only because the thread has not been started yet.
  EXPECT_EQ(ovd_.peers_to_flush.size(), 1u);
  start();
  ASSERT_TRUE(wait_until([&] { return scheduled().runs.load() >= 1; }));
  EXPECT_TRUE(marked(peer_));
  EXPECT_EQ(scheduled().marked_before.load(), 1);
  // One that arrives during the long wait wakes it and is marked on that pass.
  peer_state* other = add_peer(7, 0x77);
  // Changed before the flush, so that the run caused by the flush looks at the new peer.
  scheduled().watched = other;
  flush_peer_soon(&ovd_, other);
  ASSERT_TRUE(wait_until([&] { return scheduled().runs.load() >= 2; }));
  EXPECT_TRUE(marked(other));
  EXPECT_EQ(scheduled().marked_before.load(), 2);
  // The flusher is still running and may touch the set, so this read needs the lock.
  std::lock_guard<std::mutex> g(ovd_.state_lock);
  EXPECT_TRUE(ovd_.peers_to_flush.empty());
}

TEST_F(FlusherTest, SuspendedSyncingMarksButDoesNotSchedule) {
  // Each of these nonzero run states must hold the scheduler back, while marking goes on as usual.
  for (int rs : {1, 2, 3}) {
    SCOPED_TRACE(rs);
    ovd_.run_state = rs;
    // A new peer for each state, with aliases 21 to 23, so that marks from an earlier round cannot
    // satisfy the wait.
    peer_state* p = add_peer(static_cast<uint16_t>(20 + rs), static_cast<uint8_t>(0x20 + rs));
    // Read before the flush, so that the wait below needs a pass made after this point.
    const uint64_t passes = ovd_.flusher_passes.load();
    // One thread serves all three rounds; only the first round starts it.
    if (!thread_.joinable()) start();
    flush_peer_soon(&ovd_, p);
    ASSERT_TRUE(wait_until([&] { return ovd_.flusher_passes.load() > passes && marked(p); }));
    EXPECT_EQ(scheduled().runs.load(), 0);
  }
  ovd_.run_state = 0;
  const uint64_t passes = ovd_.flusher_passes.load();
  // Once the run state is 0 again, one more pass is enough for the scheduler to be called.
  ASSERT_TRUE(signal_until_passes(passes + 1));
  EXPECT_GE(scheduled().runs.load(), 1);
}

TEST_F(FlusherTest, TimeToDieEndsTheThread) {
  start();
  {
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    ovd_.time_to_die = 1;
    ovd_.state_cond.notify_all();
  }
  EXPECT_TRUE(wait_until([&] { return returned_.load(); }));
  // Joined here, so stop() in TearDown finds nothing left to join.
  thread_.join();
  EXPECT_EQ(scheduled().runs.load(), 0);  // a stopping daemon schedules nothing
}

TEST_F(FlusherTest, ADaemonThatIsAlreadyStoppingNeverWaits) {
  ovd_.time_to_die = 1;
  flusher_set_config(&config_);
  // Runs on the test's own thread: if the flusher waited at all, the test itself would hang.
  EXPECT_EQ(flusher_thread(&ovd_), nullptr);
  EXPECT_EQ(ovd_.flusher_passes.load(), 0u);
}

}  // namespace
}  // namespace ovd::testing
