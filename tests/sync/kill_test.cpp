/*
 * Kills item rows in a test database and checks what is left: the tombstone, the quota, dependent
 * rows and the requests that apply_world() records. live() stores a row and counts it, and row()
 * loads it into a record for the kill to work on. The record in memory and the stored row can
 * differ afterwards, so the tests look at them separately. Rows, quota and recorded requests carry
 * over between the cases of a table, which therefore begin by resetting what they measure.
 */
#include "sync/kill.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/ovd_state.h"
#include "support/log_capture.h"
#include "sync/apply_fakes.h"

namespace ovd {
namespace {

using testing::apply_world;
using testing::id;
using testing::kDir;
using testing::kDirMode;
using testing::kFileMode;
using testing::make_item;
using testing::recorded;
using testing::test_item;

class Kills : public testing::ApplyWorld {
 protected:
  // A live file (or folder) row with a size and a checksum, counted in the quota.
  void live(uint64_t item_id, const char* name, uint64_t size, uint64_t state = 0,
            uint32_t mode = kFileMode, uint64_t parent = kDir, uint64_t pkg = 0) {
    test_item t;
    make_item(t, item_id, id(2, item_id & 0xfff), name, state | kStateInCloud, mode, 1000,
              parent);
    // The checksum and file_id are set to non-zero values so that it shows whether a kill clears
    // them.
    t->size = size;
    t->checksum[0] = 2;
    t->checksum[1] = 9;
    t->file_id = 77;
    t->pkg_root_id = pkg;
    put(t);
    // A later kill subtracts from the quota, so the row has to be counted first, provided that it
    // is of a kind that counts.
    if (item_counts_for_quota(t.get())) track_file_addition(&ovd_, t.get());
  }
  void reset_rows() {
    exec("delete from item_table where item_id not in (" + std::to_string(testing::kRoot) + ", " +
         std::to_string(kDir) + ");");
    // The rows are deleted directly in the table, which leaves the quota untouched, so it is
    // zeroed separately.
    std::lock_guard<std::mutex> g(me_->lock);
    ovd_.quota = quota_block{};
  }
};

// The flags choose the outcome. A plain kill is a change made by this device, with a new change id
// under alias 1. Lacking permissions also removes the name and makes no new change. Dropping the
// data keeps name, checksum, cloud state and conflict mark, and marks the row as not live yet.
TEST_F(Kills, EachKindOfKillLeavesItsTombstone) {
  struct kill_case {
    const char* name;
    uint32_t flags;
    uint64_t gains;
    bool keeps_name;
    bool keeps_checksum;
    bool new_change;
    bool keeps_in_cloud;
  };
  const kill_case cases[] = {
      {"dead", 0, kStateDead, true, false, true, false},
      {"lacks permissions", kKillLacksPerms, kStateLacksPerms, false, false, false, false},
      {"data dropped", kKillDataDropped, kStateNotLiveYet | kStateDataDropped, true, true, false,
       true},
  };
  const uint64_t item = id(2, 0x500);
  for (const kill_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_rows();
    live(item, "a.txt", 100, kStateConflicted | kStateNeedsFtr);
    ASSERT_EQ(quota_total(), 100u);
    test_item t;
    ASSERT_TRUE(row(item, t));
    const uint64_t before_change = t->change_id;
    ASSERT_EQ(kill_generation(nullptr, &ovd_, t.get(), c.flags), 0);
    // kill_generation() leaves the mark in the caller's record even where the stored row loses it;
    // kill_item() clears it in the record too, as a later test shows.
    EXPECT_TRUE(t->state & kStateConflicted) << "kept in memory";
    test_item r;
    ASSERT_TRUE(row(item, r));
    EXPECT_EQ(r->state & c.gains, c.gains);
    EXPECT_FALSE(r->state & kStateNeedsFtr) << "local work goes";
    EXPECT_EQ((r->state & kStateConflicted) != 0, (c.flags & kKillDataDropped) != 0);
    EXPECT_EQ((r->state & kStateInCloud) != 0, c.keeps_in_cloud);
    EXPECT_EQ(r->filename != nullptr, c.keeps_name);
    EXPECT_EQ(r->checksum[1] == 9, c.keeps_checksum);
    EXPECT_EQ(r->change_id != before_change, c.new_change);
    if (c.new_change) {
      EXPECT_EQ(change_id_alias(r->change_id), 1);
      EXPECT_EQ(r->last_editor_id, r->change_id);
      EXPECT_GT(r->local_rank, t->local_rank - 1);
    }
    EXPECT_EQ(r->file_id, 0u);
    EXPECT_EQ(quota_total(), 0u);
    EXPECT_TRUE(recorded(apply_world().ftr_deleted, item));
  }
}

// The total goes from 140 to 40 on the first kill. Killing the dead row again must subtract
// nothing, or it would fall to -60. A change collected in acc instead stays 0 as well.
TEST_F(Kills, ADeadItemKilledAgainLeavesTheQuota) {
  live(id(2, 0x500), "a.txt", 100);
  live(id(2, 0x501), "b.txt", 40);
  test_item t;
  ASSERT_TRUE(row(id(2, 0x500), t));
  ASSERT_EQ(kill_generation(nullptr, &ovd_, t.get(), 0), 0);
  EXPECT_EQ(quota_total(), 40u);
  ASSERT_TRUE(row(id(2, 0x500), t));
  ASSERT_EQ(kill_generation(nullptr, &ovd_, t.get(), 0), 0);
  EXPECT_EQ(quota_total(), 40u);
  int64_t acc = 0;
  ASSERT_EQ(kill_generation(&acc, &ovd_, t.get(), 0), 0);
  EXPECT_EQ(acc, 0);
}

// The root has size 300 and the two files 10 and 20. A strong root's size stands for the package,
// so the files' -30 is dismissed and the change is -300; in a weak package they count themselves,
// giving -330. m2 lies in the folder "sub", so the kill has to go down more than one level.
TEST_F(Kills, AStrongPackageRootDropsItsMembersQuotaAWeakOneDoesNot) {
  for (uint64_t weak : {uint64_t{0}, kStateWeakPkg}) {
    SCOPED_TRACE(weak ? "weak" : "strong");
    reset_rows();
    const uint64_t pkg = id(2, 0x600);
    live(pkg, "p.pkg", 300, kStatePkgRoot | weak, kDirMode);
    live(id(2, 0x601), "m1", 10, kStateInPkg | weak, kFileMode, pkg, pkg);
    live(id(2, 0x602), "sub", 0, kStateInPkg | weak, kDirMode, pkg, pkg);
    live(id(2, 0x603), "m2", 20, kStateInPkg | weak, kFileMode, id(2, 0x602), pkg);
    test_item root;
    ASSERT_TRUE(row(pkg, root));
    int64_t acc = 0;
    testing::LogCapture log;
    ASSERT_EQ(kill_item_and_descendants(&ovd_, root.get(), 0, &acc), 0);
    EXPECT_EQ(acc, weak ? -330 : -300);
    EXPECT_EQ(log.contains("Dismissing quota change -30"), weak == 0);
    EXPECT_EQ(rows_where("state & " + std::to_string(kStateDead) + " = 0 and pkg_root_id = " +
                         std::to_string(pkg)),
              0)
        << "every member is dead";
    test_item r;
    ASSERT_TRUE(row(pkg, r));
    EXPECT_TRUE(r->state & kStateDead);
  }
}

// With kKillFromFsEvent, a package root met on the way down stays alive with its members and its
// path is queued for a coordinated read, while the loose file beside it is killed. The path is put
// together from the local_filename of the root row and the names below it.
TEST_F(Kills, ADirectoryEventOnAPackageRootOnlySchedulesACoordinatedRead) {
  exec("update item_table set local_filename = '/home/docs/' where item_id = " +
       std::to_string(testing::kRoot) + ";");
  const uint64_t pkg = id(2, 0x600);
  live(pkg, "p.pkg", 300, kStatePkgRoot, kDirMode);
  live(id(2, 0x601), "m1", 10, kStateInPkg, kFileMode, pkg, pkg);
  live(id(2, 0x610), "loose.txt", 5);
  test_item dir;
  ASSERT_TRUE(row(kDir, dir));
  ASSERT_EQ(kill_item_and_descendants(&ovd_, dir.get(), kKillFromFsEvent, nullptr), 0);
  ASSERT_EQ(apply_world().coordinated_reads.size(), 1u);
  EXPECT_EQ(apply_world().coordinated_reads[0], "/home/docs/dir/p.pkg");
  test_item r;
  ASSERT_TRUE(row(pkg, r));
  EXPECT_FALSE(r->state & kStateDead);
  ASSERT_TRUE(row(id(2, 0x601), r));
  EXPECT_FALSE(r->state & kStateDead) << "members wait for the read";
  ASSERT_TRUE(row(id(2, 0x610), r));
  EXPECT_TRUE(r->state & kStateDead);

  // The root itself, with a read already pending: nothing is scheduled twice.
  apply_world().pending_read = 1;
  test_item root;
  ASSERT_TRUE(row(pkg, root));
  ASSERT_EQ(kill_item_and_descendants(&ovd_, root.get(), kKillFromFsEvent, nullptr), 0);
  // Still the one read from the first kill, since the list was not reset.
  EXPECT_EQ(apply_world().coordinated_reads.size(), 1u);
  ASSERT_TRUE(row(pkg, r));
  EXPECT_FALSE(r->state & kStateDead);
}

// The loser is tied to the original by hardlink_id and not by its parent, id(1, 1). Killing the
// original has to follow that link, or the loser would stay alive.
TEST_F(Kills, KillingAnItemKillsItsLosersAndTheirStore) {
  const uint64_t original = id(2, 0x700);
  live(original, "a.txt", 100, kStateConflicted);
  live(id(1, 0x701), "a (revision 1).txt", 30, 0, kFileMode, id(1, 1));
  exec("update item_table set hardlink_id = " + std::to_string(original) +
       " where item_id = " + std::to_string(id(1, 0x701)) + ";");
  test_item t;
  ASSERT_TRUE(row(original, t));
  ASSERT_EQ(kill_item(nullptr, &ovd_, t.get(), 0), 0);
  EXPECT_FALSE(t->state & kStateConflicted);
  EXPECT_TRUE(recorded(apply_world().generations_removed, original));
  EXPECT_TRUE(recorded(apply_world().genstore_removed, original)) << "the loser leaves the store";
  test_item loser;
  ASSERT_TRUE(row(id(1, 0x701), loser));
  EXPECT_TRUE(loser->state & kStateDead);
}

// A result of 0 means that the generation was killed, -1 that it stays. Those owned by this
// device, owner 1, go in both forms; a foreign one goes once its original is dead or missing.
TEST_F(Kills, GenerationsThatShouldNoLongerExist) {
  const uint64_t original = id(2, 0x700);
  const uint64_t gen = id(3, 0x701);  // a loser; owner and the original vary
  const uint64_t pkg_gen = id(3, 0x710);
  const uint64_t member = id(3, 0x711);
  struct gen_case {
    const char* name;
    bool in_pkg;
    uint16_t owner;
    uint64_t original_state;  // ~0: no original
    int result;
    bool killed;
  };
  // A value with all bits set marks the missing original, because 0 already means a live one
  // without extra state.
  constexpr uint64_t kNone = ~uint64_t{0};
  const gen_case cases[] = {
      {"own, outside a package", false, 1, 0, 0, true},
      {"foreign, original live", false, 2, 0, -1, false},
      {"foreign, original dead", false, 2, kStateDead, 0, true},
      {"foreign, original gone", false, 2, kNone, 0, true},
      {"own package member", true, 1, kStateConflicted, 0, true},
      {"foreign package member, original live", true, 2, 0, -1, false},
      {"foreign package member, original gone", true, 2, kNone, 0, true},
  };
  for (const gen_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_rows();
    apply_world().reset();
    if (c.original_state != kNone) live(original, "a.txt", 100, c.original_state);
    uint64_t target = gen;
    if (c.in_pkg) {
      live(pkg_gen, "p (revision 1).pkg", 0, kStatePkgRoot, kDirMode, id(1, 1));
      live(member, "m", 10, kStateInPkg, kFileMode, pkg_gen, pkg_gen);
      // Owner and original are set on the package root alone, though the call below gets a member;
      // the decision has to be made from the root's values.
      exec("update item_table set owner_id = " + std::to_string(c.owner) + ", hardlink_id = " +
           std::to_string(original) + ", state = state & ~" + std::to_string(kStateInCloud) +
           " where item_id = " + std::to_string(pkg_gen) + ";");
      target = member;
    } else {
      live(gen, "a (revision 1).txt", 30, 0, kFileMode, id(1, 1));
      exec("update item_table set owner_id = " + std::to_string(c.owner) + ", hardlink_id = " +
           std::to_string(original) + ", state = state & ~" + std::to_string(kStateInCloud) +
           " where item_id = " + std::to_string(gen) + ";");
    }
    test_item t;
    ASSERT_TRUE(row(target, t));
    EXPECT_EQ(kill_generation_if_necessary(t.get(), &ovd_), c.result);
    test_item r;
    ASSERT_TRUE(row(target, r));
    EXPECT_EQ((r->state & kStateDead) != 0, c.killed);
    // Holds for one row. Killing the member takes its package root along, and as no loser remains,
    // the original sheds its conflict mark, gets a change id of this device and is made live.
    if (c.in_pkg && c.owner == 1) {
      ASSERT_TRUE(row(pkg_gen, r));
      EXPECT_TRUE(r->state & kStateDead) << "the whole loser package goes";
      ASSERT_TRUE(row(original, r));
      EXPECT_FALSE(r->state & kStateConflicted) << "no loser is left";
      EXPECT_EQ(change_id_alias(r->change_id), 1);
      EXPECT_TRUE(recorded(apply_world().made_live, original));
    }
  }
  test_item plain;
  // An ordinary item with no original set on it is turned away with -1.
  make_item(plain, id(2, 0x720), id(2, 0x720), "x.txt");
  EXPECT_EQ(kill_generation_if_necessary(plain.get(), &ovd_), -1);
}

}  // namespace
}  // namespace ovd
