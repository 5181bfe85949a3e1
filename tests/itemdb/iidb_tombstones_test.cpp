/*
 * Runs the clean-up of old tombstones and the clearing of the was-fault bit on rows written into a
 * db. The fixture registers this device as peer 1, and its helpers write peer and item rows. A
 * test then calls the routine and reads the tables back. The two deletion tests share one set of
 * five rows with ranks around 25, so the lowest rank acknowledged by another peer decides which
 * rows go.
 */
#include "itemdb/iidb_tombstones.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "itemdb/iidb_test_util.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/item_rows_fixture.h"
#include "support/log_capture.h"
#include "sync/peer.h"

namespace ovd {
namespace {

using testing::ItemRowsTest;
using testing::make_file;
using testing::owned_item;

class Tombstones : public ItemRowsTest {
 protected:
  void SetUp() override {
    ItemRowsTest::SetUp();
    me_.alias = 1;
    ovd_.this_peer = &me_;
  }
  void TearDown() override {
    ItemRowsTest::TearDown();
    // me_ is destroyed before the inherited ovd_, so the pointer to it is cleared here.
    ovd_.this_peer = nullptr;
  }
  // A peer row; known < 0 leaves its acknowledged rank unset.
  void peer(int alias, long long known) {
    std::string v = known < 0 ? "null" : std::to_string(known);
    ASSERT_EQ(exec("insert into peer_table(alias, flags, known_local_rank) values (" +
                   std::to_string(alias) + ", 0, " + v + ");"),
              SQLITE_OK);
  }
  void row(uint64_t id, uint64_t rank, uint64_t state) {
    owned_item it;
    make_file(it, id, 5, "t", state);
    it->local_rank = rank;
    put(it.get());
  }
  // Asks for ids 1 to 0x20 one by one, so the result is ascending and a row with a higher id would
  // not show.
  std::vector<long long> ids() {
    std::vector<long long> out;
    for (uint64_t id = 1; id <= 0x20; ++id)
      if (query_int("select count(*) from item_table where item_id = " + std::to_string(id) +
                    ";") == 1)
        out.push_back(static_cast<long long>(id));
    return out;
  }
  // With a lowest acknowledged rank of 25, row 1 goes because its rank equals the bound, and row 5
  // because 3 lies below it. Row 2 stays at 26, row 3 because of kStatePendingDelete despite its
  // rank of 10, and row 4 because it is live.
  void standard_rows() {
    row(1, 25, kStateDead);
    row(2, 26, kStateDead);
    row(3, 10, kStateDead | kStatePendingDelete);
    row(4, 5, 0);
    row(5, 3, kStateDead);
  }
  peer_state me_;
};

TEST_F(Tombstones, OnlyTombstonesEveryPeerHasSeenGo) {
  struct bound_case {
    const char* what;
    std::vector<std::pair<int, long long>> peers;
    std::vector<long long> left;
  };
  // In the last case this device's own rank of 1000 would take rows 1, 2 and 5 if it counted, yet
  // all five must stay.
  const bound_case cases[] = {
      {"peers at 40 and 25, this device ignored", {{1, 1000}, {2, 40}, {3, 25}}, {2, 3, 4}},
      {"a peer that acknowledged nothing", {{2, 40}, {3, 0}}, {1, 2, 3, 4, 5}},
      {"a peer row without a rank", {{2, 40}, {3, -1}}, {1, 2, 3, 4, 5}},
      {"no other peer", {{1, 1000}}, {1, 2, 3, 4, 5}},
  };
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one db; a peer left from the case before could still lower the bound.
    ASSERT_EQ(exec("delete from item_table; delete from peer_table;"), SQLITE_OK);
    standard_rows();
    for (const auto& p : c.peers) peer(p.first, p.second);
    testing::LogCapture log;
    ASSERT_EQ(iidb_clean_up_old_tombstones(&ovd_), 0);
    EXPECT_EQ(ids(), c.left);
    // Five rows left means there was no usable bound, which is logged while the call still returns
    // 0.
    if (c.left.size() == 5) {
      EXPECT_TRUE(log.contains("no min acked local ranks in peer_table"));
    }
  }
}

TEST_F(Tombstones, DeletionIsCommittedAndLeavesShadowsAndBlobs) {
  standard_rows();
  owned_item shadow;
  make_file(shadow, 1, 5, "t", kStateDead | kStateShadowed);
  put(shadow.get(), 1);
  uint64_t id = 1;
  uint8_t sum[21] = {};
  const uint8_t blob[] = {1};
  ASSERT_EQ(iidb_store_xattr_blob(&ovd_, &id, blob, 1, sum, 0), 0);
  peer(2, 25);
  ASSERT_EQ(iidb_clean_up_old_tombstones(&ovd_), 0);
  EXPECT_EQ(query_int("select count(*) from shadow_table where item_id = 1;"), 1);
  EXPECT_EQ(query_int("select count(*) from xattr_blobs where item_id = 1;"), 1);
  // Committed: a crash now keeps the deletion.
  const std::string path = dir_.sub("item-info.db");
  // Without a commit, rows 1 and 5 would be back in the file after the crash.
  testing::crash(&ovd_);
  std::vector<uint64_t> on_disk = testing::ids_on_disk(path);
  EXPECT_EQ(on_disk, (std::vector<uint64_t>{2, 3, 4}));
}

TEST_F(Tombstones, WasFaultIsClearedAndNothingElse) {
  row(1, 1, kStateWasFault | kStateFault);
  // The extra bits show that only one bit is masked out and the rest of the state survives.
  row(2, 2, kStateWasFault | kStateMeta | kStateDead);
  row(3, 3, kStateFault);
  ASSERT_EQ(iidb_clean_was_fault_items(&ovd_), 0);
  EXPECT_EQ(query_int("select state from item_table where item_id = 1;"),
            static_cast<long long>(kStateFault));
  EXPECT_EQ(query_int("select state from item_table where item_id = 2;"),
            static_cast<long long>(kStateMeta | kStateDead));
  EXPECT_EQ(query_int("select state from item_table where item_id = 3;"),
            static_cast<long long>(kStateFault));
  EXPECT_EQ(query_int("select count(*) from item_table where (state & " +
                      std::to_string(kStateWasFault) + ") != 0;"),
            0);
}

}  // namespace
}  // namespace ovd
