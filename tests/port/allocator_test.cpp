/*
 * Checks an allocator that sorts requests by size: up to 128 bytes on the heap with an entry in
 * small_blocks, up to 1 MiB from a bounded pool of whole-MiB buffers, and above that on the heap
 * with a log line. A released pool buffer moves to a free list for reuse. When the pool is used
 * up, a request nudges for a flush and waits for a release or a flush, up to a limit. The tests
 * replace the nudge and stretch the waits so that each wake-up has a known cause, and they read
 * the allocator's sets under its lock.
 */
#include "port/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "support/wait.h"
#include "support/log_capture.h"

namespace ovd {
namespace {

using namespace std::chrono_literals;
using ovd::testing::LogCapture;

constexpr long kMiB = 1048576;

// The flush nudge, seen from the tests: counts calls and runs an optional action.
std::atomic<int> g_nudges{0};
std::mutex g_action_mu;
std::function<void(ovd_state*)> g_action;

// Copies the action under the lock and runs it after unlocking, because an action may block and
// set_action must still get through. The count goes up before the action runs, so a test can see a
// nudge whose action has not finished.
void fake_nudge(ovd_state* st) {
  std::function<void(ovd_state*)> action;
  {
    std::lock_guard<std::mutex> lock(g_action_mu);
    action = g_action;
  }
  ++g_nudges;
  if (action) action(st);
}

class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nudges = 0;
    set_action(nullptr);
    st_.allocator.nudge = fake_nudge;
    // Only signals, flushes and the test's own limits wake a waiter.
    st_.allocator.wait_slice = 10s;
    st_.allocator.wait_limit = 60s;
  }
  // Nudges still queued after a test find no action and leave the state alone.
  void TearDown() override { set_action(nullptr); }
  static void set_action(std::function<void(ovd_state*)> f) {
    std::lock_guard<std::mutex> lock(g_action_mu);
    g_action = std::move(f);
  }
  void* alloc(long size) { return OVAllocatorAllocate(size, 0, &st_); }
  void release(void* p) { OVAllocatorDeallocate(p, &st_); }
  // Counts the buffers now handed out. A released buffer leaves this set for free_list, so
  // pooled() and idle() do not overlap.
  size_t pooled() {
    std::lock_guard<std::recursive_mutex> lock(st_.allocator.lock);
    return st_.allocator.pooled.size();
  }
  size_t idle() {
    std::lock_guard<std::recursive_mutex> lock(st_.allocator.lock);
    return st_.allocator.free_list.size();
  }
  // Empties the pool: with kAllocatorPoolBound buffers out, the next pooled request has to wait.
  // Call it with none handed out, or it will wait itself.
  std::vector<void*> take_all() {
    std::vector<void*> out;
    for (size_t i = 0; i < kAllocatorPoolBound; ++i) out.push_back(alloc(4096));
    return out;
  }
  ovd_state st_;
};

TEST_F(AllocatorTest, SizeClasses) {
  struct Case {
    long size;
    bool pooled;
    bool logged;
  };
  const Case cases[] = {
      {0, false, false},        {1, false, false},         {128, false, false},
      {129, true, false},       {262144, true, false},     {kMiB, true, false},
      {kMiB + 1, false, true},  {3 * kMiB, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LogCapture cap;
    void* p = alloc(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pooled(), c.pooled ? 1u : 0u);
    // A pooled buffer is always a whole MiB.
    long usable = c.pooled ? kMiB : c.size;
    // Touches the last byte the caller may use, so a block shorter than promised shows under a
    // memory checker. A request for 0 bytes has no such byte but still gets a non-null pointer.
    if (usable > 0) static_cast<char*>(p)[usable - 1] = 'x';
    EXPECT_EQ(cap.contains("asking for buffer that's too big for our allocator"), c.logged);
    {
      std::lock_guard<std::recursive_mutex> lock(st_.allocator.lock);
      EXPECT_EQ(st_.allocator.small_blocks.count(p), c.size <= 128 ? 1u : 0u);
    }
    release(p);
    EXPECT_EQ(pooled(), 0u);
  }
}

TEST_F(AllocatorTest, PreferredSizeBoundsAreStrict) {
  struct Case {
    long size, expected;
    bool logged;
  };
  // These bounds are not those of the allocation itself. A size of 128 is rounded up to a MiB here
  // although alloc(128) stays on the heap, and exactly 1 MiB is logged as too big although alloc
  // takes it from the pool.
  const Case cases[] = {{0, 0, false},         {127, 127, false},         {128, kMiB, false},
                        {129, kMiB, false},    {kMiB - 1, kMiB, false},   {kMiB, kMiB, true},
                        {kMiB + 5, kMiB + 5, true}};
  for (const Case& c : cases) {
    LogCapture cap;
    EXPECT_EQ(OVAllocatorPreferredSize(c.size, 0, &st_), c.expected) << c.size;
    EXPECT_EQ(cap.contains("too big for our allocator (" + std::to_string(c.size) + ")"), c.logged)
        << c.size;
  }
}

TEST_F(AllocatorTest, BuffersAreReusedLastInFirstOut) {
  void* a = alloc(1000);
  void* b = alloc(1000);
  ASSERT_NE(a, b);
  release(a);
  release(b);
  EXPECT_EQ(idle(), 2u);
  // Another size than the one first asked for: every pooled buffer is a whole MiB, so any idle one
  // will do.
  EXPECT_EQ(alloc(500), b);
  EXPECT_EQ(alloc(500), a);
  release(a);
  release(b);
}

TEST_F(AllocatorTest, ExhaustedPoolWaitsNudgesAndGetsTheReleasedBuffer) {
  std::vector<void*> out = take_all();
  EXPECT_EQ(g_nudges.load(), 0) << "no nudge while the pool can grow";
  auto ninth = std::async(std::launch::async, [&] { return alloc(262144); });
  ASSERT_TRUE(ovd::testing::wait_until([] { return g_nudges.load() >= 1; }));
  EXPECT_EQ(ninth.wait_for(20ms), std::future_status::timeout) << "the ninth request waits";
  // The wait slice is 10 s in this fixture, so a waiter that comes back promptly was woken by the
  // signal of this release.
  std::thread([&] { release(out[3]); }).join();
  void* got = ninth.get();
  EXPECT_EQ(got, out[3]) << "the waiter receives that very buffer";
  out[3] = got;
  for (void* p : out) release(p);
  EXPECT_EQ(pooled(), 0u);
}

TEST_F(AllocatorTest, NudgeThatFlushesWakesTheWaiter) {
  std::vector<void*> out = take_all();
  void* given_back = out.back();
  // Taken out of the list so that the loop at the end does not release it a second time.
  out.pop_back();
  // The nudge stands for the transfer code sending its pending output.
  auto once = std::make_shared<std::atomic<bool>>(false);
  set_action([given_back, once](ovd_state* st) {
    // The nudge can run more than once, but the buffer may be given back only once: by a second
    // run it may already belong to the waiter. The flag is shared so that a nudge still queued
    // after this function returns finds it alive.
    if (!once->exchange(true)) OVAllocatorDeallocate(given_back, st);
  });
  void* got = alloc(200000);
  EXPECT_EQ(got, given_back);
  set_action(nullptr);
  for (void* p : out) release(p);
  release(got);
}

TEST_F(AllocatorTest, FlushFreesIdleBuffersOnlyAndWakesEveryWaiter) {
  std::vector<void*> out = take_all();
  release(out[0]);
  release(out[1]);
  EXPECT_EQ(idle(), 2u);
  OVAllocatorFlush(&st_);
  EXPECT_EQ(idle(), 0u);
  EXPECT_EQ(pooled(), 6u);
  std::memset(out[2], 1, kMiB);  // buffers handed out are untouched
  // The two flushed buffers no longer count against the bound, so these requests grow the pool
  // back to 8 without waiting.
  out[0] = alloc(300);
  out[1] = alloc(300);
  EXPECT_EQ(pooled(), 8u);

  auto w1 = std::async(std::launch::async, [&] { return alloc(300); });
  auto w2 = std::async(std::launch::async, [&] { return alloc(300); });
  ASSERT_TRUE(ovd::testing::wait_until([] { return g_nudges.load() >= 2; }));
  int before = g_nudges.load();
  OVAllocatorFlush(&st_);
  // Both wake, find the list still empty and nudge again.
  ASSERT_TRUE(ovd::testing::wait_until([&] { return g_nudges.load() >= before + 2; }));
  EXPECT_EQ(w1.wait_for(0ms), std::future_status::timeout);

  // A buffer comes back and is flushed before the waiter gets to it: the waiter must see that
  // the pool can grow again instead of going back to sleep.
  {
    // Held across both calls so that no waiter can take the buffer between its release and the
    // flush. It works only because the lock is recursive: both calls take it again on this thread.
    std::lock_guard<std::recursive_mutex> lock(st_.allocator.lock);
    release(out[5]);
    OVAllocatorFlush(&st_);
  }
  std::future<void*>* done = nullptr;
  // Either waiter may win, so the test finds out which. The winner's new buffer brings the pool
  // back to 8, so the other one must still be waiting.
  ASSERT_TRUE(ovd::testing::wait_until([&] {
    if (w1.wait_for(0ms) == std::future_status::ready) done = &w1;
    else if (w2.wait_for(0ms) == std::future_status::ready) done = &w2;
    return done != nullptr;
  })) << "a waiter grew the pool";
  void* g1 = done->get();
  EXPECT_NE(g1, nullptr);
  EXPECT_EQ(pooled(), 8u);
  std::future<void*>& other = done == &w1 ? w2 : w1;
  EXPECT_EQ(other.wait_for(0ms), std::future_status::timeout);
  release(out[6]);
  void* g2 = other.get();
  EXPECT_EQ(g2, out[6]);
  for (size_t i = 0; i < out.size(); ++i)
    if (i != 5 && i != 6) release(out[i]);
  release(g1);
  release(g2);
  EXPECT_EQ(pooled(), 0u);
}

TEST_F(AllocatorTest, WaitIsBoundedWhenNudgeCannotHelp) {
  st_.allocator.wait_slice = 20ms;
  st_.allocator.wait_limit = 200ms;
  std::promise<void> unblock;
  std::shared_future<void> gate = unblock.get_future().share();
  // The nudge stands at the gate and no buffer comes back, so the request has to end by its own
  // limit.
  set_action([gate](ovd_state*) { gate.wait(); });  // a flush that never gets anywhere
  std::vector<void*> out = take_all();
  LogCapture cap;
  auto t0 = std::chrono::steady_clock::now();
  void* p = alloc(4096);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_NE(p, nullptr);
  EXPECT_GE(waited, 200ms);
  // The count reaches 2 while the first nudge is still held, so a stuck flush does not hold up the
  // waiting thread. With slices of 20 ms in 200 ms about ten are possible; asking for two leaves
  // room for a slow machine.
  EXPECT_GE(g_nudges.load(), 2) << "nudged again at each slice";
  EXPECT_TRUE(cap.contains("no transfer buffer came back"));
  EXPECT_EQ(pooled(), 8u) << "the stand-in block is not a pooled buffer";
  static_cast<char*>(p)[4095] = 1;
  release(p);
  EXPECT_EQ(idle(), 0u);
  // Lets the nudges held at the gate return before the fixture's state goes away.
  unblock.set_value();
  set_action(nullptr);
  for (void* q : out) release(q);
}

TEST_F(AllocatorTest, ReallocateAcrossClasses) {
  // Pooled to 2 MiB: a heap block with the recorded bytes; the buffer goes back to the pool.
  void* pooled_buf = alloc(1000);
  std::memset(pooled_buf, 'p', 1000);
  {
    LogCapture cap;
    void* big = OVAllocatorReallocate(pooled_buf, 2 * kMiB, 0, &st_);
    ASSERT_NE(big, pooled_buf);
    EXPECT_TRUE(cap.contains("too big for our allocator (2097152)"));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(static_cast<char*>(big)[i], 'p');
    EXPECT_EQ(pooled(), 0u);
    EXPECT_EQ(idle(), 1u);
    // A heap block above 1 MiB shrunk to 100 bytes stays on the heap.
    void* shrunk = OVAllocatorReallocate(big, 100, 0, &st_);
    EXPECT_EQ(pooled(), 0u);
    {
      std::lock_guard<std::recursive_mutex> lock(st_.allocator.lock);
      EXPECT_EQ(st_.allocator.small_blocks.count(shrunk), 0u);
    }
    EXPECT_EQ(static_cast<char*>(shrunk)[99], 'p');
    release(shrunk);
  }
  // Within the MiB the same buffer is kept.
  void* p = alloc(200);
  EXPECT_EQ(OVAllocatorReallocate(p, kMiB, 0, &st_), p);

  // 100 bytes to 200: into a pooled buffer with the 100 bytes copied.
  void* small = alloc(100);
  std::memset(small, 's', 100);
  void* moved = OVAllocatorReallocate(small, 200, 0, &st_);
  // Two are out: p from above and the buffer the small block moved into.
  EXPECT_EQ(pooled(), 2u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<char*>(moved)[i], 's');
  {
    std::lock_guard<std::recursive_mutex> lock(st_.allocator.lock);
    // Entries are keyed by address, so one left behind could later be taken for another block that
    // lands there.
    EXPECT_EQ(st_.allocator.small_blocks.count(small), 0u);
  }
  release(moved);
  release(p);
}

TEST_F(AllocatorTest, SmallBlockGrowingWhilePoolIsOutDoesNotBlockOthers) {
  std::vector<void*> out = take_all();
  // Comes from the heap, so it does not wait even with the pool used up. The wait starts when it
  // grows past 128 bytes.
  void* small = alloc(64);
  std::memset(small, 'q', 64);
  auto grown = std::async(std::launch::async, [&] { return OVAllocatorReallocate(small, 4096, 0, &st_); });
  ASSERT_TRUE(ovd::testing::wait_until([] { return g_nudges.load() >= 1; }));
  // Another thread can still give a buffer back while the grower waits.
  std::thread([&] { release(out[0]); }).join();
  // The old 64 bytes must survive the wait, as they are copied only into the buffer the grower
  // ends up with.
  void* g = grown.get();
  EXPECT_EQ(g, out[0]);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<char*>(g)[i], 'q');
  out[0] = g;
  for (void* q : out) release(q);
}

TEST_F(AllocatorTest, TransferBufferDataObjectUsesThePool) {
  basalt::BSAllocator* a = OVAllocatorGet(&st_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(OVAllocatorGet(&st_), a) << "made once";
  // The capacity of 262144 takes a pooled buffer. After the append the length is 262148, still far
  // below 1048576, so the data object keeps the buffer it has.
  basalt::BSData* d = basalt::bs_data_create_mutable(a, 262144);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(pooled(), 1u);
  ASSERT_EQ(basalt::bs_data_set_length(d, 262144), 0);
  const char more[] = "tail";
  ASSERT_EQ(basalt::bs_data_append_bytes(d, more, 4), 0);
  EXPECT_EQ(basalt::bs_data_get_length(d), 262148u);
  EXPECT_EQ(std::memcmp(basalt::bs_data_get_bytes(d) + 262144, more, 4), 0);
  EXPECT_EQ(pooled(), 1u) << "grows inside its MiB";
  basalt::bs_release(d);
  EXPECT_EQ(pooled(), 0u);
  EXPECT_EQ(idle(), 1u);
}

}  // namespace
}  // namespace ovd
