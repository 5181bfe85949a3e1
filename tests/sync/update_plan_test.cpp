/*
 * Checks which local rows a received item version is matched with and what update plan comes out,
 * then the item validator and the debug line describing a plan. The matching tests put rows in the
 * item table, teach sender_ some change ids, call find_match_for_remote_item, and read the outcome
 * from the plan, the received record and the log. The received record is an output too: it can
 * gain state bits or take another id, name or parent, and after success it owns the item's lock.
 * Table, sender knowledge and remap list outlive a loop round, so the loops clear what would leak
 * into the next.
 */
#include "sync/update_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"
#include "sync/sync_items_fixture.h"
#include "tracking/item_lock.h"

namespace ovd {
namespace {

using testing::id;
using testing::kDir;
using testing::kDirMode;
using testing::kFileMode;
using testing::kRoot;
using testing::make_item;
using testing::test_item;

// The first argument of id lands in the top 16 bits, so this value is 0x0002000000000900, the form
// in which the log checks further down spell it.
constexpr uint64_t kNew = id(2, 0x900);   // the received item's id
constexpr uint64_t kPath = id(4, 0x800);  // a local item at the received item's place

// A local row, or the received version.
struct item_row {
  uint64_t item_id;
  uint64_t change_id;
  const char* name;
  uint64_t state = 0;
  uint32_t mode = kFileMode;
  int64_t mtime = 1000;
  // Stored at index 1 of the checksum, behind a 2 at index 0. With 0 the record keeps the checksum
  // make_item gave it.
  uint8_t checksum = 0;  // first checksum byte
  uint64_t parent = kDir;
  uint64_t last_editor = 0;  // 0: the change
};

// One situation: rows fill the table, known_by_sender is learned, newii is matched, and the fields
// after it hold the expected outcome.
struct match_case {
  const char* name;
  std::vector<item_row> rows;
  // Change ids the sender is taught before the match, which steer the outcome. For an id match at
  // change 0x30, listing that change gives kPlanNeedsUpdate; leaving it out makes a conflict,
  // which the local row wins in the table with mtime 2000 against 1000.
  std::vector<uint64_t> known_by_sender;
  item_row newii;
  uint32_t flags;        // the plan's flags afterwards
  uint64_t local;        // the plan's local version, 0 for none
  uint64_t loser;
  uint64_t winner;
  // Holds just the bits added during the match. Bits newii started with, such as
  // kStateNeedsRefresh in the orphan-parent case, are not listed, and a bit the matcher cleared
  // would go unnoticed.
  uint64_t newii_gains;  // state bits newii gained
  // Null skips the log check; it does not demand that nothing is logged.
  const char* log;
};

// Local rows and the received version go through the same build(), so they differ in nothing but
// what a test spells out.
class Matcher : public testing::SyncItemsWorld {
 protected:
  void build(test_item& t, const item_row& s) {
    make_item(t, s.item_id, s.change_id, s.name, s.state, s.mode, s.mtime, s.parent);
    // The mix-up cases need editor and change apart: the sender has learned change 0x31 of the
    // path match, but not its last editor 0x40.
    if (s.last_editor != 0) t->last_editor_id = s.last_editor;
    if (s.checksum != 0) {
      t->checksum[0] = 2;
      t->checksum[1] = s.checksum;
    }
  }
  void put_row(const item_row& s) {
    test_item t;
    build(t, s);
    put(t);
  }
  int locks() {
    // The count is read under the mutex that guards the lock list. That mutex is not recursive, so
    // a caller must not hold it already.
    std::lock_guard<std::mutex> g(ovd_.item_locks_lock);
    return ovd_.num_item_locks;
  }
};

TEST_F(Matcher, MatchSituationsGiveTheirPlans) {
  const uint64_t theirs = id(2, 0x20);
  const uint64_t mine = id(4, 0x30);
  // Cases run from an id match alone over a path match alone to both at once, and end with parent
  // checks. With both, kNew sits at old.txt while kPath occupies a.txt, so one received version
  // meets two local items: won-won drops kPath, while won-lost keeps it and makes kNew the loser.
  // Won-won teaches the sender just change 0x31, yet the id match at 0x30 is updated as well.
  const match_case cases[] = {
      {"no match", {}, {}, {kNew, theirs, "a.txt"}, kPlanNew | kPlanNeedsInsert | kPlanNeedsFtr,
       0, 0, 0, kStateNotLiveYet, nullptr},
      {"id only, taken", {{kNew, mine, "old.txt"}}, {mine}, {kNew, theirs, "a.txt"},
       kPlanNeedsUpdate, kNew, 0, 0, 0, nullptr},
      {"id only, not taken", {{kNew, theirs, "old.txt"}}, {}, {kNew, theirs, "a.txt"}, 0, kNew, 0,
       0, 0, "stale update"},
      {"id only, a conflict won", {{kNew, mine, "old.txt", 0, kFileMode, 2000}}, {},
       {kNew, theirs, "a.txt"}, kPlanWonConflict, kNew, 0, 0, 0, nullptr},
      {"path only, a newer remote file", {{kPath, mine, "a.txt", 0, kFileMode, 1000, 7}}, {},
       {kNew, theirs, "a.txt", 0, kFileMode, 2000, 8},
       kPlanNeedsInsert | kPlanNeedsUpdate | kPlanNeedsDelete | kPlanPathIdMixup |
           kPlanIdmatchMarkLoserDead | kPlanLostConflict | kPlanLoserWorthSaving | kPlanNeedsFtr,
       kPath, kPath, kNew, 0, "path match, local-loser"},
      {"path only, the same data still on its way", {{kPath, mine, "a.txt",
                                                       kStateInFtr | kStateFtrDltoken,
                                                       kFileMode, 1000, 7}},
       {}, {kNew, theirs, "a.txt", 0, kFileMode, 2000, 7},
       kPlanNeedsInsert | kPlanNeedsUpdate | kPlanNeedsDelete | kPlanPathIdMixup | kPlanNeedsFtr,
       kPath, kPath, kNew, kStateNeedsFtr, "checksum match"},
      {"path only, the same data", {{kPath, mine, "a.txt", 0, kFileMode, 1000, 7}}, {},
       {kNew, theirs, "a.txt", 0, kFileMode, 2000, 7},
       kPlanNeedsInsert | kPlanNeedsUpdate | kPlanNeedsDelete | kPlanPathIdMixup, kPath, kPath,
       kNew, 0, "checksum match"},
      {"path only, an older remote folder", {{kPath, mine, "d", 0, kDirMode, 1000}}, {},
       {kNew, theirs, "d", 0, kDirMode, 500},
       kPlanNeedsInsert | kPlanNeedsRemap | kPlanLostConflict | kPlanIdmatchMarkLoserDead |
           kPlanLoserWorthSaving | kPlanReplayChildren,
       kPath, kPath, kNew, 0, nullptr},
      {"path only, the local file wins", {{kPath, mine, "a.txt", 0, kFileMode, 3000}}, {},
       {kNew, theirs, "a.txt"}, kPlanNeedsDelete | kPlanWonConflict, kPath, kNew, kPath, 0,
       "path match, local-winner (newii"},
      {"path only, a dead conflict generation",
       {{kPath, mine, "a.txt", 0, kFileMode, 1000, 0, id(2, 1)}}, {},
       {kNew, theirs, "a.txt", kStateDead, kFileMode, 1000, 0, id(2, 1)}, kPlanNeedsInsert, 0, 0,
       0, 0, "is a duplicate but dead generation"},
      {"path only, made by the sender: a duplicate",
       {{id(2, 0x800), mine, "a.txt", 0, kFileMode, 3000}}, {}, {kNew, theirs, "a.txt"},
       kPlanNeedsInsert, 0, 0, 0, kStateNotLiveYet | kStateIsDup, "assuming it has been renamed"},
      {"won-won", {{kNew, mine, "old.txt"}, {kPath, id(4, 0x31), "a.txt"}}, {id(4, 0x31)},
       {kNew, theirs, "a.txt"}, kPlanNeedsUpdate | kPlanNeedsDelete, kNew, kPath, kNew, 0,
       "won-won"},
      {"won-lost", {{kNew, mine, "old.txt"}, {kPath, id(4, 0x40), "a.txt", 0, kFileMode, 3000}},
       {mine}, {kNew, theirs, "a.txt"}, kPlanWonLost | kPlanWonConflict, kPath, kNew, kPath, 0,
       "won-lost"},
      {"the path-and-id mix-up",
       {{kNew, mine, "old.txt"},
        {kPath, id(4, 0x31), "a.txt", 0, kFileMode, 3000, 0, kDir, id(4, 0x40)}},
       {id(4, 0x31)}, {kNew, theirs, "a.txt"}, kPlanNeedsUpdate | kPlanPathIdMixup, kNew, kPath,
       kNew, 0, "match-by-path-and-id cesspool"},
      {"double-dead id match", {{kNew, mine, "old.txt", kStateDead | kStateDeadIdmatch},
                                {kPath, id(4, 0x31), "a.txt"}},
       {id(4, 0x31)}, {kNew, theirs, "a.txt", kStateDead}, 0, kNew, 0, 0, 0, "double-dead"},
      {"a missing parent makes an orphan", {}, {},
       {kNew, theirs, "a.txt", 0, kFileMode, 1000, 0, id(2, 0x777)}, kPlanNew | kPlanNeedsInsert,
       0, 0, 0, kStateOrphan | kStateNotLiveYet, nullptr},
      {"a root folder needs no parent", {}, {},
       {kNew, theirs, "/r", kStateRootDir, kDirMode, 1000, 0, id(2, 0x777)},
       kPlanNew | kPlanNeedsInsert, 0, 0, 0, kStateNotLiveYet, nullptr},
      {"a dead item stays no orphan", {}, {},
       {kNew, theirs, "a.txt", kStateDead, kFileMode, 1000, 0, id(2, 0x777)},
       kPlanNew | kPlanNeedsInsert, 0, 0, 0, 0, nullptr},
      {"an orphan parent makes an orphan", {{id(4, 0x12), mine, "p", kStateOrphan, kDirMode}}, {},
       {kNew, theirs, "a.txt", kStateNeedsRefresh, kFileMode, 1000, 0, id(4, 0x12)},
       kPlanNew | kPlanNeedsInsert, 0, 0, 0, kStateOrphan | kStateNotLiveYet, nullptr},
  };
  for (const match_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse kNew, kPath and a.txt, so a row left from the previous case would be matched
    // by id or by path. The root and kDir stay because the rows live under them.
    exec("delete from item_table where item_id not in (" + std::to_string(kRoot) + ", " +
         std::to_string(kDir) + ");");
    // Without this, a change learned in an earlier case would turn a later conflict into a plain
    // update.
    sender_->col_knowledge.entries.clear();
    ovd_.validate_duplicates_pending = 0;
    for (const item_row& r : c.rows) put_row(r);
    for (uint64_t k : c.known_by_sender) learn(sender_, {k});
    // Declared inside the loop so that it dies with its case and gives up the item lock the
    // matcher left on it; otherwise the count of 1 below would grow with each case.
    test_item newii;
    build(newii, c.newii);
    const uint64_t before = newii->state;
    item_update_plan plan;
    testing::LogCapture log;
    ASSERT_EQ(find_match_for_remote_item(sender_, &plan, &ovd_, newii.get()), 0);
    // Compares the whole mask, so an unexpected extra flag fails as surely as a missing one.
    EXPECT_EQ(plan.flags, c.flags) << std::hex << plan.flags << " != " << c.flags;
    EXPECT_EQ(plan.myii.item_id, c.local);
    EXPECT_EQ(plan.loser_id, c.loser);
    EXPECT_EQ(plan.winner_id, c.winner);
    EXPECT_EQ(newii->state & ~before, c.newii_gains);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    // One record owns the item's lock: the received one.
    ASSERT_NE(newii->lock, nullptr);
    EXPECT_EQ(newii->lock->item_id, newii->item_id);
    EXPECT_EQ(plan.myii.lock, nullptr);
    EXPECT_FALSE(plan.lock.held());
    // Stays 1 even where two local rows were matched: no lock may be left behind for the path
    // match.
    EXPECT_EQ(locks(), 1);
    // Marking the received item as a duplicate also has to request one duplicate check; the other
    // cases must leave the counter at 0.
    EXPECT_EQ(ovd_.validate_duplicates_pending.load(), (c.newii_gains & kStateIsDup) ? 1 : 0);
  }
  // The last newii is gone by now, and its lock with it.
  EXPECT_EQ(locks(), 0);
}

// The received version moves kNew to kDir as a.txt, but that place is held by kPath, whose last
// editor the sender does not know. The plan keeps the update and gives up the move: newii takes
// name and parent from its local id match.
TEST_F(Matcher, MixUpMovesTheItemBackToItsIdMatch) {
  const uint64_t elsewhere = id(4, 0x13);
  put_row({elsewhere, elsewhere, "elsewhere", 0, kDirMode, 10, 0, kRoot});
  put_row({kNew, id(4, 0x30), "old.txt", 0, kFileMode, 1000, 0, elsewhere});
  put_row({kPath, id(4, 0x31), "a.txt", 0, kFileMode, 3000, 0, kDir, id(4, 0x40)});
  learn(sender_, {id(4, 0x31)});
  test_item newii;
  make_item(newii, kNew, id(2, 0x20), "a.txt");  // moved to kDir and renamed
  item_update_plan plan;
  ASSERT_EQ(find_match_for_remote_item(sender_, &plan, &ovd_, newii.get()), 0);
  EXPECT_EQ(plan.flags, kPlanNeedsUpdate | kPlanPathIdMixup);
  EXPECT_STREQ(newii->filename, "old.txt");
  EXPECT_EQ(newii->parent_id, elsewhere);
  // It came in as change id(2, 0x20). Name and parent now differ from what the sender sent, so the
  // result needs a change id of its own, with 1 in the top 16 bits.
  EXPECT_EQ(newii->change_id >> 48, 1u) << "a new change of this device";
  EXPECT_TRUE(plan.changed_fields & kFieldFilename);
}

// A lost refresh keeps the loser's data only when it differs.
TEST_F(Matcher, LostRefreshSavesALoserOnlyForOtherData) {
  // Both local rows carry checksum byte 7. A received 7 means the loser holds nothing the winner
  // lacks; an 8 is data that would be lost.
  for (uint8_t sum : {uint8_t{7}, uint8_t{8}}) {
    SCOPED_TRACE(sum);
    exec("delete from item_table where item_id not in (" + std::to_string(kRoot) + ", " +
         std::to_string(kDir) + ");");
    put_row({kNew, id(4, 0x30), "old.txt", 0, kFileMode, 1000, 7});
    // The later mtime, 3000 against 1000, and a change the sender has not learned let this row win
    // the place, so the loser is kNew, the received item's own id.
    put_row({kPath, id(4, 0x31), "a.txt", 0, kFileMode, 3000, 7});
    test_item newii;
    build(newii, {kNew, id(2, 0x20), "a.txt", kStateNeedsRefresh, kFileMode, 1000, sum});
    item_update_plan plan;
    testing::LogCapture log;
    ASSERT_EQ(find_match_for_remote_item(sender_, &plan, &ovd_, newii.get()), 0);
    EXPECT_EQ(plan.loser_id, kNew);
    EXPECT_EQ(plan.winner_id, kPath);
    if (sum == 7) {
      // Looks at the two saving flags alone; the delete and won-conflict flags, common to both
      // rounds, are checked after the branch.
      EXPECT_EQ(plan.flags & (kPlanLoserWorthSaving | kPlanForceSavingLoser), 0u);
      EXPECT_TRUE(log.contains("0x0002000000000900 is the same as 0x0004000000000800"));
    } else {
      EXPECT_EQ(plan.flags & (kPlanLoserWorthSaving | kPlanForceSavingLoser),
                kPlanLoserWorthSaving | kPlanForceSavingLoser);
      EXPECT_TRUE(log.contains("conflict loser 0x0002000000000900 is worth saving!"));
    }
    EXPECT_EQ(plan.flags & (kPlanNeedsDelete | kPlanWonConflict),
              kPlanNeedsDelete | kPlanWonConflict);
  }
}

// Remap entries are followed up to the limit; one more is an error.
TEST_F(Matcher, RemapChainOfHundredIsFollowedAndOneMoreFails) {
  // Tests both sides of the limit: the log text below shows that 101 entries is the first length
  // refused.
  for (unsigned length : {kMaxRemapEntriesFollowed, kMaxRemapEntriesFollowed + 1}) {
    SCOPED_TRACE(length);
    exec("delete from item_table where item_id not in (" + std::to_string(kRoot) + ", " +
         std::to_string(kDir) + ");");
    // The size check below counts the entries of this round, so those of the previous one must go.
    sender_->remap_entries.clear();
    const uint64_t first = id(4, 0x1000);
    for (unsigned i = 0; i < length; ++i) {
      test_item entry;
      make_item(entry, first + i, id(4, 0x3000 + i), ("gone" + std::to_string(i)).c_str(),
                kStateRemapEntry);
      // A remap entry names its successor in hardlink_id. For length 100 the entries run from
      // 0x1000 to 0x1063 in the low bits, and the last one points at 0x1064, the real row put
      // below.
      entry->hardlink_id = first + i + 1;
      put(entry);
    }
    put_row({first + length, id(4, 0x30), "target"});
    // The target's change is known to the sender, so once the chain is resolved a plain
    // kPlanNeedsUpdate remains, with no conflict flags mixed in.
    learn(sender_, {id(4, 0x30)});
    test_item newii;
    make_item(newii, first, id(2, 0x20), "a.txt");
    item_update_plan plan;
    testing::LogCapture log;
    const int rc = find_match_for_remote_item(sender_, &plan, &ovd_, newii.get());
    if (length == kMaxRemapEntriesFollowed) {
      ASSERT_EQ(rc, 0);
      // The received record is renumbered to the end of the chain, so later steps must not expect
      // the id it arrived with.
      EXPECT_EQ(newii->item_id, first + length);
      EXPECT_EQ(plan.myii.item_id, first + length);
      EXPECT_EQ(plan.flags, kPlanNeedsUpdate);
      // Each entry followed is also recorded on the sender.
      EXPECT_EQ(sender_->remap_entries.size(), length);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(log.contains("went through 101 remap entries"));
      // A failed match must hand back no lock, neither on the record nor in the plan.
      EXPECT_EQ(newii->lock, nullptr);
    }
    EXPECT_FALSE(plan.lock.held());
  }
}

// The matcher waits for the item's lock with the db free: a thread that holds the lock and then
// needs the db finishes.
TEST_F(Matcher, WaitsForTheItemLockWithoutTheDbLock) {
  put_row({kNew, id(4, 0x30), "a.txt"});
  item_info holder{};
  holder.item_id = kNew;
  ASSERT_EQ(take_item_lock(&ovd_, &holder), 0);
  // Starts at 1, which differs from the expected 0, so a result that was never stored cannot pass.
  std::atomic<int> rc{1};
  test_item newii;
  make_item(newii, kNew, id(2, 0x20), "a.txt");
  std::thread matcher([&] {
    item_update_plan plan;
    rc = find_match_for_remote_item(sender_, &plan, &ovd_, newii.get());
    release_item_lock(newii.get());
  });
  // The matcher now waits for the lock.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard<std::mutex> g(ovd_.item_locks_lock);
    return ovd_.item_locks != nullptr && ovd_.item_locks->refcount == 2;
  }));
  test_item row;
  row->item_id = kNew;
  // This read must finish while the matcher still waits. If the matcher slept with the db lock
  // held, the read would block, the release below would not be reached, and both threads would
  // hang.
  EXPECT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, row.get(), 0), 0);
  release_item_lock(&holder);
  matcher.join();
  EXPECT_EQ(rc.load(), 0);
}

// ---- Validity ----

TEST(ValidateItemInfo, RefusesBadIdsTypesAndNames) {
  // Each row changes little from a valid one, so a refusal points at one rule. kStateInPkg and
  // pkg_root_id must come together. Tombstones and remap entries pass without parent, mode or
  // usable name. A root folder's name is a path, so slashes are allowed there but a ".." component
  // is not; "..b" and "c." pass because whole components count.
  struct valid_case {
    const char* name;
    uint64_t item_id;
    uint64_t change_id;
    uint64_t parent_id;
    uint64_t state;
    uint32_t mode;
    uint64_t pkg_root_id;
    const char* filename;
    int result;
  } const cases[] = {
      {"a file", 5, 6, 7, 0, kFileMode, 0, "a.txt", 0},
      {"a folder", 5, 6, 7, 0, kDirMode, 0, "d", 0},
      {"a symbolic link", 5, 6, 7, 0, 0xA1FF, 0, "l", -1},
      {"item id of all ones", ~0ULL, 6, 7, 0, kFileMode, 0, "a.txt", -1},
      {"change id of all ones", 5, ~0ULL, 7, 0, kFileMode, 0, "a.txt", -1},
      {"change id 0", 5, 0, 7, 0, kFileMode, 0, "a.txt", -1},
      {"parent id of all ones", 5, 6, ~0ULL, 0, kFileMode, 0, "a.txt", -1},
      {"no parent", 5, 6, 0, 0, kFileMode, 0, "a.txt", -1},
      {"in a package without its root", 5, 6, 7, kStateInPkg, kFileMode, 0, "a.txt", -1},
      {"a package root id outside packages", 5, 6, 7, 0, kFileMode, 9, "a.txt", -1},
      {"in a package", 5, 6, 7, kStateInPkg, kFileMode, 9, "a.txt", 0},
      {"a package root that is a file", 5, 6, 7, kStatePkgRoot, kFileMode, 0, "p", -1},
      {"a package root folder", 5, 6, 7, kStatePkgRoot, kDirMode, 0, "p", 0},
      {"name ..", 5, 6, 7, 0, kFileMode, 0, "..", -1},
      {"name .", 5, 6, 7, 0, kDirMode, 0, ".", -1},
      {"name with a slash", 5, 6, 7, 0, kFileMode, 0, "../../etc/passwd", -1},
      {"name with a slash inside", 5, 6, 7, 0, kFileMode, 0, "a/b", -1},
      {"empty name", 5, 6, 7, 0, kFileMode, 0, "", -1},
      {"no name", 5, 6, 7, 0, kFileMode, 0, nullptr, -1},
      {"a tombstone needs no name", 5, 6, 0, kStateLacksPerms, 0, 0, nullptr, 0},
      {"a remap entry needs no name", 5, 6, 0, kStateRemapEntry, 0, 0, "..", 0},
      {"a root folder without parent", 5, 6, 0, kStateRootDir, kDirMode, 0, "/home/u/docs", 0},
      {"a root folder climbing out", 5, 6, 0, kStateRootDir, kDirMode, 0, "/home/u/../../etc",
       -1},
      {"a root folder named ..", 5, 6, 0, kStateRootDir, kDirMode, 0, "..", -1},
      {"a root folder with dots in names", 5, 6, 0, kStateRootDir, kDirMode, 0, "/a/..b/c.", 0},
  };
  for (const valid_case& c : cases) {
    SCOPED_TRACE(c.name);
    item_info ii{};
    ii.item_id = c.item_id;
    ii.change_id = c.change_id;
    ii.parent_id = c.parent_id;
    ii.state = c.state;
    ii.mode = c.mode;
    ii.pkg_root_id = c.pkg_root_id;
    // The names are string literals, so the validator must neither write through this pointer nor
    // free it.
    ii.filename = const_cast<char*>(c.filename);
    EXPECT_EQ(validate_item_info(&ii), c.result);
  }
}

// ---- The debug line ----

TEST(ItemUpdateLine, NamesTheFlagsInOrderAndCutsLongLines) {
  item_update_plan plan(kPlanNeedsUpdate | kPlanNeedsDelete | kPlanWonConflict | kPlanNeedsFtr);
  // These bits choose the names inside needs-update(...); the old values printed beside them come
  // from plan.myii, here change id 0x77 and the staged state.
  plan.changed_fields = kFieldChangeId | kFieldState;
  plan.myii.change_id = 0x77;
  plan.myii.state = kStateStaged;
  plan.loser_id = 0x99;
  item_info newii{};
  newii.item_id = 5;
  char buf[kItemUpdateLineSize];
  describe_item_update(buf, sizeof buf, &plan, &newii);
  const std::string line = buf;
  const size_t update = line.find("needs-update(change-id|state, orig-c:0x0000000000000077, "
                                  "orig-s:(staged), ), ");
  const size_t del = line.find("needs-delete of item 0x0000000000000099, updated-fields(");
  const size_t won = line.find("won-conflict, ");
  const size_t ftr = line.find("needs-ftr, ");
  ASSERT_NE(update, std::string::npos) << line;
  ASSERT_NE(del, std::string::npos) << line;
  EXPECT_LT(update, del);
  EXPECT_LT(del, won);
  EXPECT_LT(won, ftr);
  // kPlanNew is not set, so its word must not appear.
  EXPECT_EQ(line.find("new "), std::string::npos);

  // A plan without flags asks for no work, and the line says so instead of ending empty.
  item_update_plan none;
  describe_item_update(buf, sizeof buf, &none, &newii);
  EXPECT_NE(std::string(buf).find("will be discarded"), std::string::npos);
  char small[16];
  // Returns the length actually written, 15 characters plus the NUL in 16 bytes, and not the full
  // length snprintf would report.
  EXPECT_EQ(describe_item_update(small, sizeof small, &plan, &newii), 15);
  EXPECT_EQ(std::strlen(small), 15u);
}

}  // namespace
}  // namespace ovd
