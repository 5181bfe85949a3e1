#include "platform/quenta/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/basalt/runloop.h"

#include "support/log_capture.h"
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

TEST(Quenta, DrainReturnsOnlyOnceEverythingSubmittedBeforeHasRun) {
  queue* q = queue_create("test.drain");
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    async(q, [&, i] {
      if (i == 0) std::this_thread::sleep_for(20ms);  // the drain must not overtake it
      ++done;
    });
  }
  drain(q);
  EXPECT_EQ(done.load(), 20);
  queue_release(q);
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

// Jobs that block until released, counting how many run at once. Going out of scope releases
// them and waits (boundedly) for them, so a failed check does not leave jobs behind.
struct Blockers {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int submitted = 0, running = 0, peak = 0, finished = 0;
  std::vector<int> order;

  ~Blockers() {
    release();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 10s, [this] { return finished == submitted; });
  }
  std::function<void()> job(int i) {
    std::lock_guard<std::mutex> lock(mu);
    ++submitted;
    return [this, i] {
      std::unique_lock<std::mutex> lock(mu);
      order.push_back(i);
      peak = std::max(peak, ++running);
      cv.wait(lock, [this] { return released; });
      --running;
      ++finished;
      cv.notify_all();
    };
  }
  int get(const int& field) {
    std::lock_guard<std::mutex> lock(mu);
    return field;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

struct PoolDeleter {
  void operator()(worker_pool* p) const { worker_pool_destroy(p); }
};
using Pool = std::unique_ptr<worker_pool, PoolDeleter>;

TEST(Quenta, GlobalQueueBoundsItsWorkers) {
  constexpr int kJobs = 3 * kGlobalQueueWorkerLimit;
  Blockers b;
  for (int i = 0; i < kJobs; ++i) async(get_global_queue(kQueuePriorityDefault, 0), b.job(i));
  EXPECT_LE(global_queue_worker_count(), kGlobalQueueWorkerLimit);
  ASSERT_TRUE(ovd::testing::wait_until([&] { return b.get(b.running) == kGlobalQueueWorkerLimit; }));
  EXPECT_LE(global_queue_worker_count(), kGlobalQueueWorkerLimit);
  b.release();
  ASSERT_TRUE(ovd::testing::wait_until([&] { return b.get(b.finished) == kJobs; }));
  EXPECT_EQ(b.get(b.peak), kGlobalQueueWorkerLimit);
}

TEST(Quenta, PoolJobsBeyondTheBoundWaitInOrder) {
  for (int limit : {1, 3}) {
    SCOPED_TRACE(limit);
    Pool pool(worker_pool_create({.worker_limit = limit}));
    Blockers b;
    constexpr int kJobs = 20;
    for (int i = 0; i < kJobs; ++i) worker_pool_submit(pool.get(), b.job(i));
    ASSERT_TRUE(ovd::testing::wait_until([&] { return b.get(b.running) == limit; }));
    EXPECT_EQ(worker_pool_worker_count(pool.get()), limit);
    b.release();
    ASSERT_TRUE(ovd::testing::wait_until([&] { return b.get(b.finished) == kJobs; }));
    EXPECT_EQ(b.get(b.peak), limit);
    if (limit == 1) {
      std::lock_guard<std::mutex> lock(b.mu);
      for (int i = 0; i < kJobs; ++i) EXPECT_EQ(b.order[i], i);
    }
  }
}

// A thread starter that fails while told to.
std::atomic<bool> g_refuse_threads{false};
int refusing_start(void (*body)(void*), void* arg) {
  if (g_refuse_threads) return EAGAIN;
  std::thread(body, arg).detach();
  return 0;
}

TEST(Quenta, FailedWorkerStartIsReportedAndTheJobWaits) {
  Pool pool(worker_pool_create({.worker_limit = 2, .start_thread = refusing_start}));
  Blockers b;
  g_refuse_threads = true;
  {
    ovd::testing::LogCapture cap;
    EXPECT_NO_THROW(worker_pool_submit(pool.get(), b.job(0)));
    EXPECT_TRUE(cap.contains("worker_pool_submit: can't start a worker thread"));
  }
  EXPECT_EQ(worker_pool_worker_count(pool.get()), 0) << "a worker that never started is counted";
  EXPECT_EQ(b.get(b.running), 0);

  // The next submission starts workers for both waiting jobs, the older one taken first.
  g_refuse_threads = false;
  worker_pool_submit(pool.get(), b.job(1));
  ASSERT_TRUE(ovd::testing::wait_until([&] { return b.get(b.running) == 2; }));
  EXPECT_EQ(worker_pool_worker_count(pool.get()), 2);

  // With both workers busy and a third start refused, the job waits for one of them.
  g_refuse_threads = true;
  worker_pool_submit(pool.get(), b.job(2));
  b.release();
  ASSERT_TRUE(ovd::testing::wait_until([&] { return b.get(b.finished) == 3; }));
  std::lock_guard<std::mutex> lock(b.mu);
  EXPECT_EQ(b.order, (std::vector<int>{0, 1, 2}));
  g_refuse_threads = false;
}

TEST(Quenta, PoolCountsIdleWorkersAndLetsThemGo) {
  Pool pool(worker_pool_create({.worker_limit = 4, .idle_limit = 1s}));
  Blockers b;
  for (int i = 0; i < 3; ++i) worker_pool_submit(pool.get(), b.job(i));
  ASSERT_TRUE(ovd::testing::wait_until([&] { return b.get(b.running) == 3; }));
  EXPECT_EQ(worker_pool_idle_count(pool.get()), 0);
  b.release();
  ASSERT_TRUE(ovd::testing::wait_until([&] { return worker_pool_idle_count(pool.get()) == 3; }));
  EXPECT_EQ(worker_pool_worker_count(pool.get()), 3);

  // An idle worker takes the next job: no new thread.
  std::atomic<bool> ran{false};
  worker_pool_submit(pool.get(), [&] { ran = true; });
  ASSERT_TRUE(ovd::testing::wait_until([&] { return ran.load(); }));
  EXPECT_EQ(worker_pool_worker_count(pool.get()), 3);
  ASSERT_TRUE(ovd::testing::wait_until([&] { return worker_pool_worker_count(pool.get()) == 0; }));
  EXPECT_EQ(worker_pool_idle_count(pool.get()), 0);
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
