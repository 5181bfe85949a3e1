// Another thread using the item routines while a message is handled with the cache in front of
// the db: it reaches the cache only under the db lock, and none of its changes is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "itemdb/iiproxy_fixture.h"

namespace ovd::testing {
namespace {

constexpr uint64_t kRoot = 0x10;
constexpr uint64_t kTheirs = 0x20;  // the other thread's item
constexpr int kWrites = 300;
constexpr int kMessages = 60;

TEST(IiproxyThreads, AnotherThreadsChangesLandWithTheMessages) {
  daemon_db d(true);
  std::vector<item_row> rows = {{kRoot, 0, "/R/", kStateRootDir, kDirMode},
                                 {kTheirs, kRoot, "theirs"}};
  const char* const names[] = {"o0", "o1", "o2", "o3", "o4", "o5", "o6", "o7"};
  for (uint64_t i = 0; i < 8; ++i) rows.push_back({0x30 + i, kRoot, names[i], kStateNeedsFtr});
  put_rows(d.get(), rows);
  d->max_change_id = (uint64_t{1} << 48) | 0x100;
  d->max_local_rank = 0x100;

  std::atomic<int> failures{0};
  std::thread other([&] {
    for (int i = 1; i <= kWrites; ++i) {
      owned_item it;
      it->item_id = kTheirs;
      if (iidb_get_item(d.get(), IIDB_KEY_ITEM_ID, it.get(), 0) != 0) ++failures;
      it->size = static_cast<uint64_t>(i);
      if (iidb_update_item(d.get(), it.get(), kFieldSize, 0) != 0) ++failures;
      collected kids;
      if (iidb_iterate_children(d.get(), kRoot, collected::cb, &kids, 0) != 0) ++failures;
    }
  });
  // The messages: load, change, write back, empty.
  for (int m = 0; m < kMessages; ++m) {
    ovd_state* c = d.get();
    iiproxy_prepare_fetch_pending(c);
    for (uint64_t i = 0; i < 8; ++i) iiproxy_prepare_fetch_by_id(c, 0x30 + i);
    EXPECT_EQ(iiproxy_fetch_items(c, 0), 0);
    for (uint64_t i = 0; i < 8; ++i) {
      const bool set = (m + i) % 2 == 0;
      EXPECT_EQ(iidb_update_item_state(c, 0x30 + i, set ? 0 : kStateInCloud,
                                       set ? kStateInCloud : 0, 0),
                0);
    }
    EXPECT_EQ(iiproxy_flush_and_clear(c, 0), 0);
  }
  other.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(iiproxy_flush_and_clear(d.get(), 0), 0);
  bool found = false;
  for (const item_view& r : db_rows(d.get())) {
    if (r.id != kTheirs) continue;
    found = true;
    EXPECT_EQ(r.size, static_cast<uint64_t>(kWrites)) << "its last write is in the db";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ovd::testing
