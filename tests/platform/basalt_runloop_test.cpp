#include "platform/basalt/runloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ovd::basalt {
namespace {

using namespace std::chrono_literals;

// A thread that runs its own run loop until stopped.
struct LoopThread {
  LoopThread() {
    thread = std::thread([this] {
      BSRunLoop* mine = bs_runloop_get_current();
      bs_retain(mine);
      rl.store(mine);
      bs_runloop_run();
    });
    while (rl.load() == nullptr) std::this_thread::yield();
  }
  ~LoopThread() {
    bs_runloop_perform(rl.load(), [r = rl.load()] { bs_runloop_stop(r); });
    thread.join();
    bs_release(rl.load());
  }
  std::atomic<BSRunLoop*> rl{nullptr};
  std::thread thread;
};

TEST(BasaltRunLoop, PerformRunsInOrderOnTheLoopThread) {
  LoopThread lt;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> off_thread{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    bs_runloop_perform(lt.rl.load(), [&, i] {
      if (std::this_thread::get_id() != lt.thread.get_id()) ++off_thread;
      if (bs_runloop_peek_current() != lt.rl.load()) ++off_thread;
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
      ++done;
    });
  }
  while (done.load() < 100) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(off_thread.load(), 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(BasaltRunLoop, MainLoopRunsOnMainThreadUntilStopped) {
  BSRunLoop* main_rl = bs_runloop_get_main();
  EXPECT_EQ(bs_runloop_get_current(), main_rl);
  std::thread([] { EXPECT_NE(bs_runloop_get_current(), bs_runloop_get_main()); }).join();
  int ran = 0;
  bs_runloop_perform(main_rl, [&] {
    ++ran;
    EXPECT_TRUE(bs_runloop_is_running(bs_runloop_get_main()));
    bs_runloop_stop(bs_runloop_get_main());
  });
  bs_runloop_run();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(bs_runloop_is_running(main_rl));
}

// A stop that comes while nobody runs the loop ends its next run, and only that one.
TEST(BasaltRunLoop, StopBeforeRunEndsTheNextRunOnly) {
  std::atomic<BSRunLoop*> rl{nullptr};
  std::atomic<bool> go{false};
  std::atomic<int> runs_ended{0};
  std::atomic<int> ran_in_second{0};
  std::thread t([&] {
    BSRunLoop* mine = bs_runloop_get_current();
    bs_retain(mine);
    rl.store(mine);
    while (!go.load()) std::this_thread::yield();
    bs_runloop_run();
    ++runs_ended;
    bs_runloop_perform(mine, [&] { ++ran_in_second; });
    bs_runloop_run();
    ++runs_ended;
  });
  while (rl.load() == nullptr) std::this_thread::yield();
  bs_runloop_stop(rl.load());
  go.store(true);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (runs_ended.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs_ended.load(), 1) << "the stop made before the run was lost";
  while (ran_in_second.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran_in_second.load(), 1) << "the second run did not run its handler";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs_ended.load(), 1) << "one stop ended two runs";
  // Free the thread, whatever state a fault left it in.
  while (runs_ended.load() < 2) {
    bs_runloop_perform(rl.load(), [r = rl.load()] { bs_runloop_stop(r); });
    std::this_thread::sleep_for(5ms);
  }
  t.join();
  bs_release(rl.load());
}

struct TimerProbe {
  std::atomic<int> fired{0};
  int stop_after = 0;
  std::chrono::steady_clock::time_point start, first_fire;
};

void count_and_maybe_stop(BSRunLoopTimer* t, void* info) {
  auto* p = static_cast<TimerProbe*>(info);
  if (p->fired.fetch_add(1) == 0) p->first_fire = std::chrono::steady_clock::now();
  if (p->fired.load() == p->stop_after) bs_runloop_timer_invalidate(t);
}

TEST(BasaltRunLoop, TimersFireOnceOrRepeatUntilInvalidated) {
  LoopThread lt;
  TimerProbe once, rep, cancelled;
  rep.stop_after = 3;
  once.start = rep.start = std::chrono::steady_clock::now();
  BSRunLoopTimer* t1 = bs_runloop_timer_create(30ms, 0ms, count_and_maybe_stop, &once);
  BSRunLoopTimer* t2 = bs_runloop_timer_create(5ms, 5ms, count_and_maybe_stop, &rep);
  BSRunLoopTimer* t3 = bs_runloop_timer_create(10s, 0ms, count_and_maybe_stop, &cancelled);
  bs_runloop_add_timer(lt.rl.load(), t1);
  bs_runloop_add_timer(lt.rl.load(), t2);
  bs_runloop_add_timer(lt.rl.load(), t3);
  bs_runloop_timer_invalidate(t3);
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((once.fired.load() < 1 || bs_runloop_timer_is_valid(t2)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // room for firings that must not come
  EXPECT_EQ(once.fired.load(), 1);
  EXPECT_GE(once.first_fire - once.start, 30ms);
  EXPECT_FALSE(bs_runloop_timer_is_valid(t1)) << "a one-shot timer is spent";
  EXPECT_EQ(rep.fired.load(), 3);
  EXPECT_EQ(cancelled.fired.load(), 0);
  bs_release(t1);
  bs_release(t2);
  bs_release(t3);
}

TEST(BasaltRunLoop, LoopEndingWithTimersScheduledReleasesThem) {
  TimerProbe never;
  BSRunLoopTimer* t = bs_runloop_timer_create(1h, 1h, count_and_maybe_stop, &never);
  {
    LoopThread lt;
    bs_runloop_add_timer(lt.rl.load(), t);
    std::atomic<bool> seen{false};
    bs_runloop_perform(lt.rl.load(), [&] { seen = true; });
    while (!seen.load()) std::this_thread::sleep_for(1ms);
    EXPECT_GE(bs_get_retain_count(t), 2) << "the loop holds the scheduled timer";
  }
  EXPECT_EQ(bs_get_retain_count(t), 1) << "the ended loop let it go";
  bs_runloop_timer_invalidate(t);  // safe after its loop is gone
  EXPECT_EQ(never.fired.load(), 0);
  bs_release(t);
}

}  // namespace
}  // namespace ovd::basalt
