/*
 * Takes, contends for, hands over and frees item locks, partly on real threads, and then checks
 * what is left in the daemon's lock list. A lock is a counted record in a sorted list in
 * ovd_state, one per item id, and the item_info that holds it points to it. Taking adds or joins
 * such a record, releasing or freeing the item_info gives it back, and a transfer moves the
 * pointer to another item_info and the ownership to the calling thread. Every test has its own
 * ovd_state, so its list starts empty, and a list that is empty again at the end shows that no
 * count was left over.
 */
#include "tracking/item_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/item.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace ovd {
namespace {

using ovd::testing::LogCapture;
using ovd::testing::wait_until;
using namespace std::chrono_literals;

// Zeroing matters beyond tidiness: take_item_lock looks at the lock pointer, which has to be null
// in a record that holds nothing.
item_info record(uint64_t id) {
  item_info ii;
  std::memset(&ii, 0, sizeof(ii));
  ii.item_id = id;
  return ii;
}

// The ids in the daemon's list, in list order, checking the back links on the way.
std::vector<uint64_t> listed_ids(ovd_state& d) {
  // Other threads link and unlink records meanwhile, so the whole walk is done under the list's
  // mutex.
  std::lock_guard<std::mutex> g(d.item_locks_lock);
  std::vector<uint64_t> ids;
  const item_lock_record* prev = nullptr;
  for (const item_lock_record* r = d.item_locks; r != nullptr; r = r->next) {
    EXPECT_EQ(r->prev, prev);
    ids.push_back(r->item_id);
    prev = r;
  }
  // For an empty list both sides are null; otherwise the tail pointer must name the last record
  // reached by the forward links.
  EXPECT_EQ(d.item_locks_last, prev);
  EXPECT_EQ(static_cast<size_t>(d.num_item_locks), ids.size());
  return ids;
}

// Holder and waiters both count, so 2 means that one thread has the lock and another is waiting.
// An id that isn't listed gives 0.
int refcount_of(ovd_state& d, uint64_t id) {
  std::lock_guard<std::mutex> g(d.item_locks_lock);
  for (const item_lock_record* r = d.item_locks; r != nullptr; r = r->next)
    if (r->item_id == id) return r->refcount;
  return 0;
}

// Waits for a condition another thread brings about; fails the test after a generous bound.
template <typename F>
bool eventually(F f) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ItemLock, SecondThreadWaitsUntilTheFirstReleases) {
  ovd_state d;
  item_info a = record(0x0001000000000101);
  ASSERT_EQ(take_item_lock(&d, &a), 0);
  std::atomic<bool> released{false};
  std::atomic<bool> saw_released{false};
  std::thread other([&] {
    item_info b = record(0x0001000000000101);
    EXPECT_EQ(take_item_lock(&d, &b), 0);
    // Sampled right after the lock was obtained; false here would mean that the lock was granted
    // while the first thread still had it.
    saw_released = released.load();
    free_item_info_fields(&b);
  });
  // The waiter is counted on the same lock record while it waits.
  ASSERT_TRUE(eventually([&] { return refcount_of(d, a.item_id) == 2; }));
  EXPECT_EQ(listed_ids(d), std::vector<uint64_t>{a.item_id});
  // Set before the release. In the other order the waiter could get the lock and read the flag
  // while it was still false.
  released = true;
  EXPECT_EQ(release_item_lock(&a), 0);
  other.join();
  EXPECT_TRUE(saw_released) << "the second thread got the lock while the first held it";
  EXPECT_TRUE(listed_ids(d).empty());
}

TEST(ItemLock, DifferentIdsDoNotBlockEachOther) {
  ovd_state d;
  item_info a = record(7);
  ASSERT_EQ(take_item_lock(&d, &a), 0);
  // launch::async forces a thread of its own; run lazily, the lambda would execute on the thread
  // that already holds lock 7.
  auto other = std::async(std::launch::async, [&] {
    item_info b = record(8);
    const int rc = take_item_lock(&d, &b);
    release_item_lock(&b);
    return rc;
  });
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(other.get(), 0);
  release_item_lock(&a);
  EXPECT_TRUE(listed_ids(d).empty());
}

TEST(ItemLock, ReTakeThroughTheHoldingRecordIsHarmless) {
  ovd_state d;
  item_info a = record(0x10);
  ASSERT_EQ(take_item_lock(&d, &a), 0);
  item_lock_record* held = a.lock;
  LogCapture cap;
  EXPECT_EQ(take_item_lock(&d, &a), 0);
  EXPECT_EQ(a.lock, held);
  EXPECT_TRUE(cap.contains("asking for a lock on 0x0000000000000010 with existing lock on "
                           "0x0000000000000010"));
  // The second take added no count, so the single release below is enough to empty the list.
  EXPECT_EQ(refcount_of(d, 0x10), 1);
  release_item_lock(&a);
  EXPECT_TRUE(listed_ids(d).empty());
}

TEST(ItemLock, SameThreadThroughAnotherRecordIsRefusedNotDeadlocked) {
  ovd_state d;
  item_info a = record(0x20);
  item_info b = record(0x20);
  ASSERT_EQ(take_item_lock(&d, &a), 0);
  LogCapture cap;
  // Waiting would never end, since the thread that should release is the one asking. The caller
  // gets a distinct result instead, and the refused record holds no lock and adds no count.
  EXPECT_EQ(take_item_lock(&d, &b), kItemLockHeldByThread);
  EXPECT_EQ(b.lock, nullptr);
  EXPECT_TRUE(cap.contains("item 0x0000000000000020 is already locked by this thread"));
  EXPECT_EQ(refcount_of(d, 0x20), 1);
  release_item_lock(&a);
  // Once given back, the other record can have it.
  EXPECT_EQ(take_item_lock(&d, &b), 0);
  release_item_lock(&b);
  EXPECT_TRUE(listed_ids(d).empty());
}

TEST(ItemLock, RecordWithAnotherIdsLockGivesItUpFirst) {
  ovd_state d;
  item_info a = record(0x30);
  ASSERT_EQ(take_item_lock(&d, &a), 0);
  // Now the record says 0x31 while its lock is for 0x30. The take has to notice this and drop the
  // old lock, or 0x30 would stay in the list with nobody left to release it.
  a.item_id = 0x31;
  EXPECT_EQ(take_item_lock(&d, &a), 0);
  ASSERT_NE(a.lock, nullptr);
  EXPECT_EQ(a.lock->item_id, 0x31u);
  EXPECT_EQ(listed_ids(d), std::vector<uint64_t>{0x31});
  release_item_lock(&a);
}

TEST(ItemLock, IdZeroIsRefused) {
  ovd_state d;
  item_info a = record(0);
  LogCapture cap;
  EXPECT_EQ(take_item_lock(&d, &a), EINVAL);
  EXPECT_EQ(a.lock, nullptr);
  EXPECT_TRUE(cap.contains("asking for a lock on item without id"));
  EXPECT_TRUE(listed_ids(d).empty());
  // Releasing a record that holds nothing succeeds, so clean-up code needn't check whether the
  // take worked.
  EXPECT_EQ(release_item_lock(&a), 0);
}

TEST(ItemLock, ListStaysSortedWithOneRecordPerId) {
  ovd_state d;
  // Given out of order on purpose. 0x8000000000000000 has the top bit set and would come first if
  // ids were compared as signed numbers; it must come last.
  const uint64_t ids[] = {50, 10, 40, 20, 30, 0x8000000000000000, 1};
  std::vector<item_info> recs;
  for (uint64_t id : ids) recs.push_back(record(id));
  for (item_info& r : recs) ASSERT_EQ(take_item_lock(&d, &r), 0);
  const std::vector<uint64_t> sorted{1, 10, 20, 30, 40, 50, 0x8000000000000000};
  EXPECT_EQ(listed_ids(d), sorted);
  // Releasing from the middle, the front and the back keeps the links right.
  release_item_lock(&recs[2]);
  release_item_lock(&recs[6]);
  release_item_lock(&recs[5]);
  // The indexes refer to the order in ids: recs[2] is 40, recs[6] is 1 and recs[5] is the id with
  // the top bit set.
  EXPECT_EQ(listed_ids(d), (std::vector<uint64_t>{10, 20, 30, 50}));
  // Includes the three records released before, for which this does nothing.
  for (item_info& r : recs) release_item_lock(&r);
  EXPECT_TRUE(listed_ids(d).empty());
}

TEST(ItemLock, FreeingARecordReleasesItsLock) {
  ovd_state d;
  item_info a = record(0x40);
  a.filename = ::strdup("name");
  ASSERT_EQ(take_item_lock(&d, &a), 0);
  free_item_info_fields(&a);
  EXPECT_EQ(a.lock, nullptr);
  EXPECT_TRUE(listed_ids(d).empty());
}

TEST(ItemLock, HandOverBetweenRecordsOfOneId) {
  ovd_state d;
  item_info received = record(0x50);
  item_info local = record(0x50);
  ASSERT_EQ(take_item_lock(&d, &received), 0);
  item_lock_record* held = received.lock;
  LogCapture cap;
  EXPECT_EQ(transfer_item_lock(&d, &received, &local), 0);
  // The same lock record changes hands; it isn't released and taken again, so no waiter could slip
  // in between.
  EXPECT_EQ(local.lock, held);
  EXPECT_EQ(received.lock, nullptr);
  EXPECT_FALSE(cap.contains("why are we transferring"));
  EXPECT_EQ(refcount_of(d, 0x50), 1);
  free_item_info_fields(&local);
  EXPECT_TRUE(listed_ids(d).empty());
}

TEST(ItemLock, HandOverBetweenDifferentIdsMovesTheLockAndRelocksTheSource) {
  ovd_state d;
  item_info src = record(0x60);
  item_info dst = record(0x61);
  ASSERT_EQ(take_item_lock(&d, &src), 0);
  ASSERT_EQ(take_item_lock(&d, &dst), 0);
  LogCapture cap;
  // dst already has the lock for 0x61, which must be given up before its pointer is replaced.
  // Afterwards dst still carries the id 0x61 but holds the lock of 0x60, and only 0x60 is listed.
  EXPECT_EQ(transfer_item_lock(&d, &src, &dst), 0);
  EXPECT_TRUE(cap.contains("why are we transferring a lock for item 0x0000000000000060 to "
                           "0x0000000000000061???"));
  EXPECT_TRUE(cap.contains("transferring lock from 0x0000000000000060 to 0x0000000000000061"));
  ASSERT_NE(dst.lock, nullptr);
  EXPECT_EQ(dst.lock->item_id, 0x60u);
  EXPECT_EQ(src.lock, nullptr);
  EXPECT_EQ(listed_ids(d), std::vector<uint64_t>{0x60});

  // A source holding a lock that is not its own gets its own id's lock back after the move.
  item_info odd = record(0x70);
  ASSERT_EQ(take_item_lock(&d, &odd), 0);
  odd.item_id = 0x71;
  item_info target = record(0x70);
  cap.clear();
  EXPECT_EQ(transfer_item_lock(&d, &odd, &target), 0);
  EXPECT_TRUE(cap.contains("item 0x0000000000000071 actually has a lock for 0x0000000000000070"));
  ASSERT_NE(target.lock, nullptr);
  EXPECT_EQ(target.lock->item_id, 0x70u);
  // The source ends up with a lock this time: 0x70 went to target, and 0x71, the id the source
  // carries, was taken for it anew.
  ASSERT_NE(odd.lock, nullptr);
  EXPECT_EQ(odd.lock->item_id, 0x71u);
  EXPECT_EQ(listed_ids(d), (std::vector<uint64_t>{0x60, 0x70, 0x71}));
  release_item_lock(&dst);
  release_item_lock(&odd);
  release_item_lock(&target);
  EXPECT_TRUE(listed_ids(d).empty());
}

TEST(ItemLock, HandOverFromARecordWithoutLockIsRefused) {
  ovd_state d;
  item_info src = record(0x80);
  item_info dst = record(0x81);
  LogCapture cap;
  EXPECT_EQ(transfer_item_lock(&d, &src, &dst), -1);
  EXPECT_TRUE(cap.contains("no lock on item 0x0000000000000080 (dst 0x0000000000000081)"));
  EXPECT_EQ(dst.lock, nullptr);
}

TEST(ItemLock, AHandedOverLockMayBeReleasedOnAnotherThread) {
  ovd_state d;
  item_info mine = record(0x90);
  ASSERT_EQ(take_item_lock(&d, &mine), 0);
  item_info handed = record(0x90);
  std::promise<void> go;
  std::thread worker([&, ready = go.get_future()]() mutable {
    ready.wait();
    EXPECT_EQ(transfer_item_lock(&d, &mine, &handed), 0);
    release_item_lock(&handed);
  });
  go.set_value();
  worker.join();
  // The lock is free again, so this thread may take it without being taken for its holder.
  EXPECT_EQ(take_item_lock(&d, &mine), 0);
  release_item_lock(&mine);
  EXPECT_TRUE(listed_ids(d).empty());
}

// A byte copy shares the source's lock record; handing the lock to it must keep that record.
TEST(ItemLock, HandOverToAByteCopyOfTheSourceKeepsTheLock) {
  ovd_state d;
  item_info src = record(0xA0);
  ASSERT_EQ(take_item_lock(&d, &src), 0);
  // Both records now point to one lock record, yet its count is still 1. Releasing the target's
  // lock first, as a hand-over to another id does, would free the very record that is to be moved.
  item_info copy = src;
  EXPECT_EQ(transfer_item_lock(&d, &src, &copy), 0);
  EXPECT_EQ(src.lock, nullptr);
  ASSERT_NE(copy.lock, nullptr);
  EXPECT_EQ(listed_ids(d), std::vector<uint64_t>{0xA0});
  EXPECT_EQ(refcount_of(d, 0xA0), 1);
  release_item_lock(&copy);
  EXPECT_TRUE(listed_ids(d).empty());
}

// The thread that goes on with a locked record takes it over with transfer_item_lock, into a
// record of its own or into the record itself; the first thread then waits for the lock like any
// other instead of being told it holds it.
TEST(ItemLock, AfterAHandOverTheFirstThreadWaitsForTheNewHolder) {
  for (const bool into_itself : {false, true}) {
    SCOPED_TRACE(into_itself ? "into the record itself" : "into another record");
    ovd_state d;
    item_info mine = record(0xC0);
    ASSERT_EQ(take_item_lock(&d, &mine), 0);
    item_info theirs = record(0xC0);
    item_info* target = into_itself ? &mine : &theirs;
    std::promise<void> handed;
    std::atomic<bool> released{false};
    std::thread worker([&] {
      EXPECT_EQ(transfer_item_lock(&d, &mine, target), 0);
      // Signalled only after the transfer, so the first thread asks for the lock when the worker
      // is already its holder.
      handed.set_value();
      // The worker keeps the lock until the first thread is counted on it. Had that thread been
      // refused as the holder, the count would never reach 2.
      EXPECT_TRUE(wait_until([&] { return refcount_of(d, 0xC0) == 2; }))
          << "the first thread did not wait for the lock";
      released = true;
      LogCapture cap;
      release_item_lock(target);
      // The hand-over made the worker the owner, even when source and target are the same record,
      // so its release is an ordinary one.
      EXPECT_FALSE(cap.contains("was taken by another thread"));
    });
    handed.get_future().wait();
    item_info again = record(0xC0);
    EXPECT_EQ(take_item_lock(&d, &again), 0);
    EXPECT_TRUE(released);
    worker.join();
    release_item_lock(&again);
    EXPECT_TRUE(listed_ids(d).empty());
  }
}

// A locked record that reaches another thread without a hand-over is reported where that thread
// uses its lock; the lock still works.
TEST(ItemLock, ARecordMovedWithoutHandOverIsReported) {
  struct Case {
    const char* what;
    bool take_again_there;
    const char* line;
  };
  const Case cases[] = {
      {"released there", false,
       "release_item_lock: item lock on 0x00000000000000b0 was taken by another thread"},
      {"taken again there", true,
       "take_item_lock: item lock on 0x00000000000000b0 was taken by another thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ovd_state d;
    item_info moved = record(0xB0);
    ASSERT_EQ(take_item_lock(&d, &moved), 0);
    // Created on this thread, yet it has to catch the line logged by the other one.
    LogCapture cap;
    // Joined at once, so the record is used by one thread at a time and the test is about
    // ownership alone.
    std::thread([&] {
      if (c.take_again_there) {
        EXPECT_EQ(take_item_lock(&d, &moved), 0);
      }
      EXPECT_EQ(release_item_lock(&moved), 0);
    }).join();
    EXPECT_TRUE(cap.contains(c.line));
    // The report is only a message: the lock is given back all the same and nothing stays in the
    // list.
    EXPECT_TRUE(listed_ids(d).empty());
  }
}

}  // namespace
}  // namespace ovd
