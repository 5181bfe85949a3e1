#include "platform/quenta/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/basalt/runloop.h"

#include "support/wait.h"

namespace ovd::quenta {
namespace {

using namespace std::chrono_literals;

TEST(Quenta, SerialQueueRunsOneAtATimeInOrder) {
  queue* q = queue_create("test.serial");
  EXPECT_STREQ(queue_get_label(q), "test.serial");
  std::atomic<int> running{0}, overlap{0}, done{0};
  std::mutex mu;
  std::vector<int> order;
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) {
    async(q, [&, i] {
      if (running.fetch_add(1) != 0) ++overlap;
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      }
      if (i % 50 == 0) std::this_thread::sleep_for(2ms);
      running.fetch_sub(1);
      ++done;
    });
  }
  queue_release(q);  // submitted jobs still run
  ASSERT_TRUE(ovd::testing::wait_until([&] { return done.load() == kJobs; }));
  EXPECT_EQ(overlap.load(), 0);
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
}

TEST(Quenta, GlobalQueueDoesNotStarveBehindBlockedJobs) {
  // Every job waits until all of them have started: only a queue that keeps adding workers
  // while its jobs block can finish this.
  constexpr int kJobs = 64;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    async_f(get_global_queue(kQueuePriorityDefault, 0), nullptr, [](void*) {});
    async(get_global_queue(kQueuePriorityDefault, 0), [&] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return started == kJobs; })) ++finished;
    });
  }
  ASSERT_TRUE(ovd::testing::wait_until([&] { return finished.load() == kJobs; }));
  EXPECT_GE(global_queue_worker_count(), kJobs);
}

TEST(Quenta, MainQueueRunsOnTheMainThreadsRunLoop) {
  std::thread::id main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  std::thread([&] {
    async(get_main_queue(), [&] {
      ran_on = std::this_thread::get_id();
      basalt::bs_runloop_stop(basalt::bs_runloop_get_main());
    });
  }).join();
  basalt::bs_runloop_run();
  EXPECT_EQ(ran_on, main_id);
}

TEST(Quenta, DelayedWorkWaitsItsDelay) {
  queue* q = queue_create("test.delayed");
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> order{0};
  std::atomic<int> late_pos{0}, early_pos{0};
  std::chrono::steady_clock::time_point late_at;
  after(60ms, q, [&] {
    late_at = std::chrono::steady_clock::now();
    late_pos = ++order;
  });
  after(10ms, q, [&] { early_pos = ++order; });
  queue_release(q);
  ASSERT_TRUE(ovd::testing::wait_until([&] { return order.load() == 2; }));
  EXPECT_EQ(early_pos.load(), 1);
  EXPECT_EQ(late_pos.load(), 2);
  EXPECT_GE(late_at - start, 60ms);

  std::atomic<bool> global_ran{false};
  after_f(1ms, get_global_queue(kQueuePriorityDefault, 0), &global_ran,
          [](void* p) { static_cast<std::atomic<bool>*>(p)->store(true); });
  EXPECT_TRUE(ovd::testing::wait_until([&] { return global_ran.load(); }));
}

TEST(Quenta, OnceRunsExactlyOnce) {
  once_flag flag;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      once_f(&flag, &runs, [](void* p) {
        std::this_thread::sleep_for(5ms);
        ++*static_cast<std::atomic<int>*>(p);
      });
      // Whoever returns sees the initialisation done.
      EXPECT_EQ(runs.load(), 1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace ovd::quenta
