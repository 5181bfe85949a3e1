// The in-process coordination registry: which requests overlap, the order of grants, the bound
// on waiting, and that completions never come inside the acquire call.
#include "platform/omnivel/file_coordination.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace ovd::testing {
namespace {

using namespace ovd::omnivel;

struct answer {
  std::mutex mu;
  bool done = false;
  OVFileCoordinationLock* lock = nullptr;
  int error = 0;
  std::thread::id thread;
  std::vector<int>* order = nullptr;
  int tag = 0;
};

void completion(OVFileCoordinationLock* lock, void*, void* ctx, const OVFileCoordinationError* e) {
  auto* a = static_cast<answer*>(ctx);
  std::lock_guard<std::mutex> g(a->mu);
  a->lock = lock;
  a->error = e != nullptr ? e->code : 0;
  a->thread = std::this_thread::get_id();
  if (a->order != nullptr) a->order->push_back(a->tag);
  a->done = true;
}

bool finished(answer& a) {
  std::lock_guard<std::mutex> g(a.mu);
  return a.done;
}

class FileCoordination : public ::testing::Test {
 protected:
  void TearDown() override { file_coordination_set_wait_bound(std::chrono::seconds(30)); }
};

struct overlap_case {
  const char* held;
  int held_read;
  const char* asked;
  int asked_read;
  bool granted;  // false: the bound runs out
};

TEST_F(FileCoordination, OverlappingPathsWaitAndReadersShare) {
  const overlap_case cases[] = {
      {"/r/a", 0, "/r/a", 0, false},     {"/r/a", 1, "/r/a", 1, true},
      {"/r/a", 1, "/r/a", 0, false},     {"/r/a", 0, "/r/a/x", 1, false},
      {"/r/a/x", 1, "/r/a", 0, false},   {"/r/a", 0, "/r/ab", 0, true},
      {"/r/a.rtfd", 0, "/r/a.rtfd2/x", 0, true},
      {"/", 0, "/x", 1, false},          {"/r/a/", 0, "/r/a/y", 0, false},
      {"/r/b", 0, "/r/a", 0, true},
  };
  file_coordination_set_wait_bound(std::chrono::milliseconds(150));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " / " + c.asked);
    answer first, second;
    ASSERT_EQ(0, OVFileCoordinationAcquireLock(c.held, completion, c.held_read, &first, 0));
    ASSERT_TRUE(wait_until([&] { return finished(first); }));
    ASSERT_EQ(0, first.error);
    ASSERT_EQ(0, OVFileCoordinationAcquireLock(c.asked, completion, c.asked_read, &second, 0));
    ASSERT_TRUE(wait_until([&] { return finished(second); }));
    EXPECT_EQ(c.granted ? 0 : ETIMEDOUT, second.error);
    EXPECT_EQ(c.granted, second.lock != nullptr);
    OVFileCoordinationReleaseLock(first.lock, 0);
    OVFileCoordinationReleaseLock(second.lock, 0);
  }
  EXPECT_EQ(0, file_coordination_held_count());
}

TEST_F(FileCoordination, GrantsInOrderOnItsOwnThreadAfterRelease) {
  std::vector<int> order;
  answer a[3];
  for (int i = 0; i < 3; ++i) {
    a[i].order = &order;
    a[i].tag = i;
  }
  ASSERT_EQ(0, OVFileCoordinationAcquireLock("/q/file", completion, 0, &a[0], 0));
  ASSERT_EQ(0, OVFileCoordinationAcquireLock("/q/file", completion, 0, &a[1], 0));
  ASSERT_EQ(0, OVFileCoordinationAcquireLock("/q", completion, 1, &a[2], 0));
  ASSERT_TRUE(wait_until([&] { return finished(a[0]); }));
  EXPECT_NE(std::this_thread::get_id(), a[0].thread);
  EXPECT_EQ(2, file_coordination_waiting_count());
  OVFileCoordinationReleaseLock(a[0].lock, 0);
  ASSERT_TRUE(wait_until([&] { return finished(a[1]); }));
  EXPECT_FALSE(finished(a[2]));  // the reader of the parent waits for the second writer
  OVFileCoordinationReleaseLock(a[1].lock, 0);
  ASSERT_TRUE(wait_until([&] { return finished(a[2]); }));
  OVFileCoordinationReleaseLock(a[2].lock, 0);
  std::lock_guard<std::mutex> g(a[2].mu);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
}

TEST_F(FileCoordination, RelativePathFailsThroughTheCompletion) {
  answer a;
  EXPECT_EQ(EINVAL, OVFileCoordinationAcquireLock("rel/path", completion, 0, &a, 0));
  ASSERT_TRUE(wait_until([&] { return finished(a); }));
  EXPECT_EQ(EINVAL, a.error);
  EXPECT_EQ(nullptr, a.lock);
}

}  // namespace
}  // namespace ovd::testing
