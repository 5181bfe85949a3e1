/*
 * Tests the rules that decide whether a received version of an item (newii) replaces the local one
 * (myii), and the helpers around that decision: owner uuid comparison, the diff of synced fields,
 * the need for a transfer and the match of a collection root. should_apply_update returns 1 to
 * take the received version and 0 to keep the local one; it also reports a conflict and may alter
 * both records. The outcome depends on which change ids either side has seen, so tests feed me_
 * and sender_ through learn before the call. Table tests reuse one fixture world, so a loop pass
 * must first undo what the previous pass left. Two tests run a second thread that changes
 * collections or knowledge under their locks while the rules run.
 */
#include "sync/conflict_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "itemdb/iidb_xattr.h"
#include "support/log_capture.h"
#include "sync/id_counters.h"
#include "sync/sync_items_fixture.h"

namespace ovd {
namespace {

using testing::id;
using testing::kDir;
using testing::kDirMode;
using testing::kDocs;
using testing::kFileMode;
using testing::make_item;
using testing::test_item;

// id() puts its first argument, the owner, in the upper 16 bits: id(2, 0x900) is
// 0x0002000000000900, the form in which the expected log lines print it.
constexpr uint64_t kItem = id(2, 0x900);
constexpr uint64_t kGenParent = id(2, 1);
// A marker for the expected change id, not an id itself. Zero can't serve as the marker, because a
// rule may really set the change id to 0.
constexpr uint64_t kSame = ~0ULL;

// One version of the item in a rule case.
struct version {
  // The defaults describe a plain file in kDir, so a case spells out only what differs. Members
  // are filled by position: to set mtime, a case must also give the state and mode before it.
  uint64_t item_id = kItem;
  uint64_t change_id;
  uint64_t state = 0;
  uint32_t mode = kFileMode;
  int64_t mtime = 1000;
  uint64_t parent = kDir;
};

struct rule_case {
  const char* name;
  version newii;
  version myii;
  std::vector<uint64_t> known_here;       // changes this device has seen
  std::vector<uint64_t> known_by_sender;  // changes the sender has seen
  // Matters for a tie inside a package: with 0x800 the remote version is taken, while with 0x400
  // the tie falls through to the uuid comparison.
  uint32_t root_plan;                     // flags of the package being received
  int result;
  int conflict;
  // The gains are bits that were added. A bit that a rule clears does not show up here.
  uint64_t newii_gains;  // state bits newii has afterwards that it did not have
  uint64_t myii_gains;
  // Either kSame or the literal id expected after the call. The ignored tombstone uses 0, which
  // says that the rule wipes the change id of the received record.
  uint64_t newii_change;  // newii's change id afterwards (kSame: unchanged)
  const char* log;        // a line that must have been written (null: none checked)
};

class ConflictRules : public testing::SyncItemsWorld {
 protected:
  void build(test_item& t, const version& v, const char* name = "a.txt") {
    make_item(t, v.item_id, v.change_id, name, v.state, v.mode, v.mtime, v.parent);
  }
};

TEST_F(ConflictRules, RuleOrderDecidesResultConflictAndBits) {
  // The owner part steers several rules. Owner 2 made the received changes, 4 is another peer, and
  // 1 is this device, so a local row carrying own counts as a local edit. Owner 9, in the last
  // case, has no uuid to look up.
  const uint64_t theirs = id(2, 0x20);
  const uint64_t fourth = id(4, 0x30);
  const uint64_t own = id(1, 0x40);
  // Example for folders: remote mtime 500 against local 1000 makes the remote older, so the result
  // is 1 with conflict 1; remote 2000 gives 0 with conflict 1. Package roots are folders too but
  // go by the newer mtime, so 2000 against 1000 is taken. Times are compared only once the earlier
  // rules on known changes, refreshes and local edits have not settled the case.
  const rule_case cases[] = {
      {"equal change ids are stale", {kItem, theirs}, {kItem, theirs}, {}, {}, 0, 0, 0, 0, 0, kSame,
       "stale update to item"},
      {"stale unless the local item is an orphan", {kItem, theirs}, {kItem, theirs, kStateOrphan},
       {}, {}, 0, 1, 0, 0, 0, kSame, "is not marked for refresh but is an orphan"},
      {"stale unless the local item is a tombstone", {kItem, theirs},
       {kItem, theirs, kStateLacksPerms}, {}, {}, 0, 1, 0, 0, 0, kSame,
       "got an update that's not a tombstone"},
      {"we think we knew", {kItem, theirs}, {kItem, id(2, 0x10)}, {theirs}, {}, 0, 1, 0, 0, 0, kSame,
       "we think we knew about change id 0x0002000000000020"},
      {"known here and older: stale", {kItem, id(2, 0x10)}, {kItem, theirs}, {theirs}, {}, 0, 0,
       0, 0, 0, kSame, "stale update"},
      {"the sender has seen ours", {kItem, theirs}, {kItem, fourth}, {}, {fourth}, 0, 1, 0, 0, 0,
       kSame, nullptr},
      {"tombstone from a non-authoritative peer", {kItem, theirs, kStateLacksPerms},
       {kItem, fourth}, {}, {fourth}, 0, 0, 0, 0, 0, 0,
       "ignoring tombstone from non-authoritative peer 0x0002"},
      {"refresh of an item with local work", {kItem, theirs, kStateNeedsRefresh},
       {kItem, theirs, kStateStaged}, {theirs}, {}, 0, 1, 0, 0, 0, kSame, nullptr},
      {"refresh of another id goes on to the conflict",
       {id(2, 0x901), theirs, kStateNeedsRefresh, kFileMode, 900}, {kItem, fourth, kStateStaged},
       {}, {}, 0, 0, 1, 0, 0, kSame, "latest file won"},
      {"local edit during the exchange", {kItem, theirs}, {kItem, own}, {}, {}, 0, 1, 0, 0,
       kStateHasLocalEdit | kStateForceConflict, kSame, "there was a local edit"},
      {"a local edit of a folder is a conflict", {kItem, theirs, 0, kDirMode, 900},
       {kItem, own, 0, kDirMode, 1000}, {}, {}, 0, 1, 1, 0, 0, kSame, "oldest dir won"},
      {"conflicted is kept", {kItem, theirs, 0, kFileMode, 2000},
       {kItem, fourth, kStateConflicted}, {}, {}, 0, 1, 1, kStateConflicted, 0, kSame,
       "preserving conflicted bit"},
      {"live beats dead (remote live, older)", {kItem, theirs, 0, kFileMode, 10},
       {kItem, fourth, kStateDead}, {}, {}, 0, 1, 1, 0, 0, kSame, "local loser"},
      {"live beats dead (local live)", {kItem, theirs, kStateDead, kFileMode, 2000},
       {kItem, fourth}, {}, {}, 0, 0, 1, 0, 0, kSame, "live won"},
      {"a dead conflict generation is no conflict",
       {kItem, theirs, kStateDead, kFileMode, 10, kGenParent}, {kItem, fourth}, {}, {}, 0, 1, 0,
       0, 0, kSame, "got a dead generation"},
      {"remote folder beats local file", {kItem, theirs, 0, kDirMode, 10}, {kItem, fourth}, {},
       {}, 0, 1, 1, 0, 0, kSame, "dir won"},
      {"local folder beats remote file", {kItem, theirs, 0, kFileMode, 5000},
       {kItem, fourth, 0, kDirMode}, {}, {}, 0, 0, 1, 0, 0, kSame, "dir won"},
      {"older local folder wins", {kItem, theirs, 0, kDirMode, 2000},
       {kItem, fourth, 0, kDirMode, 1000}, {}, {}, 0, 0, 1, 0, 0, kSame, "oldest dir won: 1000<2000"},
      {"older remote folder wins", {kItem, theirs, 0, kDirMode, 500},
       {kItem, fourth, 0, kDirMode, 1000}, {}, {}, 0, 1, 1, 0, 0, kSame, "oldest dir won: 1000>500"},
      {"packages: the newer wins", {kItem, theirs, kStatePkgRoot, kDirMode, 2000},
       {kItem, fourth, kStatePkgRoot, kDirMode, 1000}, {}, {}, 0, 1, 1, 0, 0, kSame,
       "latest file won: 1000<2000"},
      {"newer local file wins", {kItem, theirs, 0, kFileMode, 500}, {kItem, fourth}, {}, {}, 0,
       0, 1, 0, 0, kSame, "latest file won: 1000>500"},
      {"newer remote file wins", {kItem, theirs, 0, kFileMode, 1500}, {kItem, fourth}, {}, {}, 0,
       1, 1, 0, 0, kSame, "latest file won: 1000<1500"},
      {"tie inside a package being taken", {kItem, theirs, kStateInPkg}, {kItem, fourth}, {}, {},
       0x800, 1, 1, 0, 0, kSame, "because it's in a pkg that we're taking an update for"},
      {"tie outside a package update goes by uuid", {kItem, theirs, kStateInPkg},
       {kItem, fourth}, {}, {}, 0x400, 0, 1, 0, 0, kSame, "tie on mod-dates"},
      {"tie: the smaller uuid of the local owner wins", {kItem, theirs}, {kItem, fourth}, {}, {},
       0, 0, 1, 0, 0, kSame, "local winner 0x0004000000000030"},
      {"tie: equal owners let the remote win", {kItem, theirs}, {kItem, id(2, 0x21)}, {}, {}, 0,
       1, 1, 0, 0, kSame, "local loser 0x0002000000000021"},
      {"tie: an unknown owner lets the local win", {kItem, theirs}, {kItem, id(9, 0x30)}, {}, {},
       0, 0, 1, 0, 0, kSame, "couldn't get uuid for 0x0009"},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Knowledge lives in the fixture and outlasts a pass. A change id left over from an earlier
    // case would make a later one look already known, and a different rule would answer.
    me_->col_knowledge.entries.clear();
    sender_->col_knowledge.entries.clear();
    // Puts back an entry for kDocs after the clear, so this device keeps knowledge of that
    // collection even when known_here is empty. Tombstones are judged by the collections for which
    // such knowledge exists.
    ASSERT_NE(get_collection_knowledge(&me_->col_knowledge, kDocs, 1), nullptr);
    for (uint64_t k : c.known_here) learn(me_, {k});
    for (uint64_t k : c.known_by_sender) learn(sender_, {k});
    // Set on each pass, also when it is 0, so the package flags of one case don't reach the next.
    set_root_plan(c.root_plan);
    // New records for each case, because the rules write state bits and change ids into both of
    // them.
    test_item newii;
    test_item myii;
    build(newii, c.newii);
    build(myii, c.myii);
    item_update_plan plan;
    // Starts at a value that no case expects, so the call has to write the flag even when there is
    // no conflict.
    int conflict = -1;
    testing::LogCapture log;
    EXPECT_EQ(should_apply_update(&plan, &ovd_, sender_, newii.get(), myii.get(), &conflict),
              c.result);
    EXPECT_EQ(conflict, c.conflict);
    // Masking out the starting bits leaves what was added. For the kept conflicted bit, newii
    // starts at 0 and ends with kStateConflicted, while myii already had the bit and so gains
    // nothing.
    EXPECT_EQ(newii->state & ~c.newii.state, c.newii_gains);
    EXPECT_EQ(myii->state & ~c.myii.state, c.myii_gains);
    EXPECT_EQ(newii->change_id, c.newii_change != kSame ? c.newii_change : c.newii.change_id);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
  }
}

// A tombstone is taken when no collection of it that this device keeps knowledge of is named.
TEST_F(ConflictRules, TombstoneOfAnUnlistedCollectionIsTaken) {
  // Uses the same change ids as the ignored tombstone in the table, id(2, 0x20) against id(4,
  // 0x30) which the sender has seen. The collection is what turns the result from 0 into 1.
  test_item newii;
  test_item myii;
  make_item(newii, kItem, id(2, 0x20), "a.txt", kStateLacksPerms);
  newii->membership = id(1, 0x77);  // no such collection here
  make_item(myii, kItem, id(4, 0x30), "a.txt");
  learn(sender_, {id(4, 0x30)});
  {
    // The lock has to cover both the lookup and the update, since e points into a vector that can
    // move its entries when it grows. The inner block releases the mutex before the rules run,
    // because they lock it themselves when they record knowledge and a std::mutex can't be locked
    // twice by one thread.
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    knowledge_entry* e = get_collection_knowledge(&sender_->col_knowledge, id(1, 0x77), 1);
    ASSERT_EQ(update_knowledge(&e->kv, id(4, 0x30)), 0);
  }
  item_update_plan plan;
  int conflict = 0;
  EXPECT_EQ(should_apply_update(&plan, &ovd_, sender_, newii.get(), myii.get(), &conflict), 1);
  // An accepted tombstone keeps its change id; the ignored one in the table has it set to 0.
  EXPECT_EQ(newii->change_id, id(2, 0x20));
}

// The versions differ only in in-cloud and each side has the other's data.
class InCloudMerge : public ConflictRules {
 protected:
  // The base class must come first, as it sets up the world that put and learn work on.
  void SetUp() override {
    ConflictRules::SetUp();
    // The sender has our data version (last edit) but not our latest change.
    make_item(mine_, kItem, id(4, 0x31), "a.txt");
    // The last editor names the data version and the change id names the latest change of the row.
    // Here they are 0x30 and 0x31, and the sender learns just 0x30, so it has the data but not the
    // newest row.
    mine_->last_editor_id = id(4, 0x30);
    // Stored after last_editor_id is set, so the database row carries the same data version as the
    // record in memory.
    put(mine_);
    learn(sender_, {id(4, 0x30)});
  }
  test_item mine_;
};

TEST_F(InCloudMerge, FromTheCloudTheLocalRowTakesBitAndChangeIdAndTheUpdateIsNotTaken) {
  test_item newii;
  make_item(newii, kItem, id(3, 0x40), "a.txt", kStateInCloud);
  // Equal to the last editor of the local item: both rows describe the same data, which leaves the
  // in-cloud bit as the difference to merge.
  newii->last_editor_id = id(4, 0x30);
  learn(me_, {id(4, 0x30)});
  set_root_plan(0);
  item_update_plan plan;
  int conflict = 0;
  testing::LogCapture log;
  // The result is 0 although the change has its effect: the merge writes the bit and the change id
  // straight into the local row, so there is nothing left to apply.
  EXPECT_EQ(should_apply_update(&plan, &ovd_, sender_, newii.get(), mine_.get(), &conflict), 0);
  EXPECT_EQ(conflict, 0);
  EXPECT_TRUE(mine_->state & kStateInCloud);
  EXPECT_EQ(mine_->change_id, id(3, 0x40));
  EXPECT_TRUE(log.contains("merging STORED_IN_CLOUD on 0x0002000000000900"));
  EXPECT_EQ(plan.flags, 0u) << "not a package root";
  EXPECT_TRUE(known_here(id(3, 0x40))) << "the cloud's change is in this device's knowledge";
  // The merge counts as one change in the open package transaction.
  EXPECT_EQ(ovd_.pkg_txn.change_count, 1u);
  // Reads the row back into an empty record by item id, to show that the merge reached the
  // database and not just mine_.
  test_item row;
  row->item_id = kItem;
  ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, row.get(), 0), 0);
  EXPECT_EQ(row->change_id, id(3, 0x40));
  EXPECT_TRUE(row->state & kStateInCloud);
}

TEST_F(InCloudMerge, PackageRootBecomesApplyFlags) {
  // Both versions have to be package roots here. The change is made in memory; the row stored by
  // SetUp still describes a plain file.
  mine_->state |= kStatePkgRoot;
  mine_->mode = kDirMode;
  test_item newii;
  make_item(newii, kItem, id(3, 0x40), "a.txt", kStateInCloud | kStatePkgRoot, kDirMode);
  newii->last_editor_id = id(4, 0x30);
  learn(me_, {id(4, 0x30)});
  // The plan starts with a flag set and is later compared for equality, so the merge must leave
  // exactly APPLY_FLAGS and not merely add to what was there.
  item_update_plan plan(kPlanNeedsUpdate);
  int conflict = 0;
  EXPECT_EQ(should_apply_update(&plan, &ovd_, sender_, newii.get(), mine_.get(), &conflict), 0);
  EXPECT_EQ(plan.flags, APPLY_FLAGS);
}

TEST_F(InCloudMerge, TheOtherCasesOfTheMerge) {
  struct merge_case {
    const char* name;
    // Owner 3 stands for the cloud. The owner also decides which side of the case starts with the
    // in-cloud bit.
    uint64_t new_change;   // owner of the received change
    bool here_knows_le;    // this device has the received data version
    bool sender_knows_le;  // the sender has ours
    // 1234 differs from the local mtime, and that alone stops the merge even though both sides
    // know each other's data.
    int64_t mtime;
    int result;
    uint64_t newii_gains;
    const char* log;
  } const cases[] = {
      {"the local change came from the cloud", id(2, 0x40), true, true, 1000, 1, kStateInCloud,
       "accepting STORED_IN_CLOUD"},
      {"a moved item cannot be merged", id(3, 0x40), true, true, 1234, 0, 0,
       "can't merge the state of the stored-in-cloud bit"},
      {"not known here but the sender knows ours", id(3, 0x40), false, true, 1000, 1, 0,
       nullptr},
      {"known here but the sender does not know ours", id(3, 0x40), true, false, 1000, 0, 0,
       nullptr},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    me_->col_knowledge.entries.clear();
    sender_->col_knowledge.entries.clear();
    ASSERT_NE(get_collection_knowledge(&me_->col_knowledge, kDocs, 1), nullptr);
    test_item mine;
    // If the received change is not the cloud's, the local one is. For id(2, 0x40) the shift gives
    // 2, so the local item gets change id(3, 0x30) with the in-cloud bit and newii starts without
    // it. For id(3, 0x40) it is the other way round.
    const bool cloud_mine = c.new_change >> 48 != 3;
    make_item(mine, kItem, cloud_mine ? id(3, 0x30) : id(4, 0x32), "a.txt",
              cloud_mine ? kStateInCloud : 0);
    // The data versions differ, 0x30 here and 0x31 in newii, so the two knowledge flags can be set
    // independently. When just one side knows the other's version, that side is ahead: its row
    // wins without a merge.
    mine->last_editor_id = id(4, 0x30);
    test_item newii;
    make_item(newii, kItem, c.new_change, "a.txt", cloud_mine ? 0 : kStateInCloud,
              kFileMode, c.mtime);
    newii->last_editor_id = id(4, 0x31);
    if (c.here_knows_le) learn(me_, {id(4, 0x31)});
    if (c.sender_knows_le) learn(sender_, {id(4, 0x30)});
    item_update_plan plan;
    int conflict = 0;
    testing::LogCapture log;
    EXPECT_EQ(should_apply_update(&plan, &ovd_, sender_, newii.get(), mine.get(), &conflict),
              c.result);
    // newii starts with the in-cloud bit unless cloud_mine is set, so the bit counts as gained
    // only in the case where the rule copies it over from the local item.
    EXPECT_EQ(newii->state & ~(cloud_mine ? 0 : kStateInCloud), c.newii_gains);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
  }
}

// Rule 3 reads the collection list while the collections may be changed by another thread.
TEST_F(ConflictRules, TombstoneCheckReadsCollectionsUnderTheirLock) {
  test_item newii;
  test_item myii;
  make_item(newii, kItem, id(2, 0x20), "a.txt", kStateLacksPerms);
  make_item(myii, kItem, id(4, 0x30), "a.txt");
  learn(sender_, {id(4, 0x30)});
  std::atomic<bool> stop{false};
  std::thread adder([&] {
    // The upper bound keeps the collection list from growing without limit if the main loop is
    // slow.
    for (uint64_t n = 0; n < 256 && !stop.load(); ++n) {
      // Added under the collections lock; the list may move as it grows.
      std::unique_ptr<collection_info, collection_info_deleter> cl(new collection_info);
      // Filled before the lock is taken, so the lock is held just for the push_back.
      cl->id = id(1, 0x1000 + n);
      cl->name = "more";
      std::lock_guard<std::mutex> g(ovd_.collections_lock);
      ovd_.collections.push_back(std::move(cl));
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Ignoring the tombstone sets its change id to 0. Without this line, the passes after the
    // first would no longer test the same update.
    newii->change_id = id(2, 0x20);
    item_update_plan plan;
    int conflict = 0;
    ASSERT_EQ(should_apply_update(&plan, &ovd_, sender_, newii.get(), myii.get(), &conflict), 0);
  }
  stop = true;
  adder.join();
}

// Rule 4 adds the cloud's change to this device's knowledge set while others may grow it.
TEST_F(InCloudMerge, KnowledgeIsRecordedUnderTheKnowledgeLock) {
  learn(me_, {id(4, 0x30)});
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    // An entry comes and goes, under the lock, until the rules are done.
    for (uint64_t n = 0; !stop.load(); ++n) {
      std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
      std::vector<knowledge_entry>& entries = me_->col_knowledge.entries;
      if (n % 2 == 0) {
        get_collection_knowledge(&me_->col_knowledge, id(1, 0x2000), 1);
      } else {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          if (it->collection_id == id(1, 0x2000)) {
            entries.erase(it);
            // Erasing invalidates the iterator, so the loop has to end here.
            break;
          }
        }
      }
    }
  });
  for (uint64_t i = 0; i < 100; ++i) {
    // Undoes the previous merge, which left the in-cloud bit and the cloud's change id in mine_.
    // Otherwise the next pass would no longer start from a local item that lacks the bit.
    mine_->state &= ~kStateInCloud;
    mine_->change_id = id(4, 0x31);
    test_item newii;
    // A new change id on each pass, id(3, 0x40) up to id(3, 0xa3), so there is a change to record
    // every time.
    make_item(newii, kItem, id(3, 0x40 + i), "a.txt", kStateInCloud);
    newii->last_editor_id = id(4, 0x30);
    item_update_plan plan;
    int conflict = 0;
    ASSERT_EQ(should_apply_update(&plan, &ovd_, sender_, newii.get(), mine_.get(), &conflict), 0);
  }
  // Must be set before the join: the grower has no bound of its own and would run forever.
  stop = true;
  grower.join();
  EXPECT_TRUE(known_here(id(3, 0x40 + 99)));
}

// The result is that of the first owner's uuid against the second's. The lower part of the ids
// plays no role: id(2, 1) and id(2, 7) share an owner and compare equal.
TEST_F(ConflictRules, ComparePeerUuidsOrdersOwnersAndFailsLow) {
  EXPECT_EQ(compare_peer_uuids(&ovd_, id(4, 1), id(2, 1)), -1);  // 0x11.. < 0xBB..
  EXPECT_EQ(compare_peer_uuids(&ovd_, id(2, 1), id(4, 1)), 1);
  EXPECT_EQ(compare_peer_uuids(&ovd_, id(2, 1), id(2, 7)), 0);
  testing::LogCapture log;
  // A failed lookup gives -1 on either side, so swapping the arguments does not flip the sign and
  // the function can't serve as a sort order when owners may be unknown. In the tie rule this is
  // why a local item with an unknown owner wins.
  EXPECT_EQ(compare_peer_uuids(&ovd_, id(2, 1), id(9, 1)), -1);
  EXPECT_EQ(compare_peer_uuids(&ovd_, id(9, 1), id(2, 1)), -1);
  EXPECT_TRUE(log.contains("couldn't get uuid for 0x0009"));
}

// ---- Changed fields ----

TEST_F(ConflictRules, DiffSetsOneBitPerSyncedField) {
  // A case makes one change to newii and names the exact mask expected, so a field that also set a
  // neighbour's bit would fail. A bit of 0 marks fields that belong to this device alone and must
  // not count as a difference.
  struct field_case {
    const char* name;
    std::function<void(item_info*)> change;
    uint64_t bit;
  };
  static uint64_t other_ids[2] = {kDocs, id(1, 0x51)};
  const field_case cases[] = {
      {"change id", [](item_info* ii) { ii->change_id += 1; }, kFieldChangeId},
      {"parent id", [](item_info* ii) { ii->parent_id += 1; }, kFieldParentId},
      {"root id", [](item_info* ii) { ii->root_id += 1; }, kFieldRootId},
      {"owner", [](item_info* ii) { ii->owner_id += 1; }, kFieldOwnerId},
      {"last editor", [](item_info* ii) { ii->last_editor_id += 1; }, kFieldLastEditorId},
      {"size", [](item_info* ii) { ii->size += 1; }, kFieldSize},
      {"xattr size", [](item_info* ii) { ii->xattr_size = 3; }, kFieldEaSize},
      {"type id", [](item_info* ii) { ii->type_id = 2; }, kFieldTypeId},
      {"a synced state bit", [](item_info* ii) { ii->state |= kStateInCloud; }, kFieldState},
      {"mtime", [](item_info* ii) { ii->mtime += 1; }, kFieldModTime},
      {"mode", [](item_info* ii) { ii->mode = 0x8180; }, kFieldMode},
      {"hard-link id", [](item_info* ii) { ii->hardlink_id = 5; }, kFieldHardlinkId},
      {"filename", [](item_info* ii) { ii->filename[0] = 'b'; }, kFieldFilename},
      {"no filename", [](item_info* ii) {
         // The record owns its filename as a heap string, so it is freed before the pointer is
         // dropped. A null name against a real one must count as a change.
         std::free(ii->filename);
         ii->filename = nullptr;
       }, kFieldFilename},
      {"checksum", [](item_info* ii) { ii->checksum[20] = 1; }, kFieldChecksum},
      {"single membership", [](item_info* ii) { ii->membership = id(1, 0x51); }, kFieldMemberships},
      {"membership count", [](item_info* ii) { ii->rem_membership_count = 1; }, kFieldMemberships},
      // Not compared: local state, the item id and the local fields.
      {"local state bits", [](item_info* ii) { ii->state |= kStateStaged | kStateNotReadyForFtr; },
       0},
      {"item id, rank, file id, local name, package root",
       [](item_info* ii) {
         ii->item_id += 1;
         ii->local_rank = 9;
         ii->file_id = 9;
         // A heap copy, since the record owns its strings; a literal could not be freed.
         ii->local_filename = ::strdup("x");
         ii->pkg_root_id = 4;
       },
       0},
  };
  for (const field_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_item mine;
    test_item newii;
    make_item(mine, kItem, id(2, 1), "a.txt");
    make_item(newii, kItem, id(2, 1), "a.txt");
    c.change(newii.get());
    // The total is pos_membership_count plus rem_membership_count. With one membership the id is
    // in the record itself; from two on, the ids are read from the array, so it has to be in place
    // before the diff.
    if (newii->rem_membership_count == 1) {
      // Two memberships now: the record holds the array.
      newii->membership_array = other_ids;
    }
    uint64_t changed = 0;
    diff_synced_fields(newii.get(), mine.get(), &ovd_, &changed);
    EXPECT_EQ(changed, c.bit);
    // Done before newii goes out of scope, so that it is a record with a single membership again
    // when it is torn down.
    if (newii->rem_membership_count == 1) {
      newii->membership = kDocs;  // the array is not the record's
      newii->rem_membership_count = 0;
    }
  }
  // Several memberships: the lists are compared entry by entry; nothing is ever cleared.
  uint64_t a_ids[2] = {kDocs, id(1, 0x51)};
  // Same length and same first id; the second differs, 0x51 against 0x52, so a check of the count
  // or the first entry alone would miss it.
  uint64_t b_ids[2] = {kDocs, id(1, 0x52)};
  item_info a{};
  item_info b{};
  a.pos_membership_count = b.pos_membership_count = 2;
  a.membership_array = a_ids;
  b.membership_array = a_ids;
  // Starts with a foreign bit to show that the diff just adds bits. Callers have to zero the mask
  // themselves.
  uint64_t changed = kFieldBlob;
  diff_synced_fields(&a, &b, &ovd_, &changed);
  EXPECT_EQ(changed, kFieldBlob);
  b.membership_array = b_ids;
  diff_synced_fields(&a, &b, &ovd_, &changed);
  EXPECT_EQ(changed, kFieldBlob | kFieldMemberships);
}

TEST_F(ConflictRules, EqualSizeXattrBlobsAreComparedByContent) {
  test_item mine;
  make_item(mine, kItem, id(2, 1), "a.txt", kStateMeta);
  put(mine);
  static const uint8_t kStored[4] = {1, 2, 3, 4};
  mine->xattr_size = sizeof kStored;
  mine->xattr_blob = static_cast<uint8_t*>(std::malloc(sizeof kStored));
  std::memcpy(mine->xattr_blob, kStored, sizeof kStored);
  // Computed after the size and blob are in place, because it is derived from them; the save that
  // follows stores it for the later comparisons.
  mine->xattr_checksum = item_make_xattr_checksum(mine.get());
  ASSERT_EQ(iidb_save_xattr_if_needed(&ovd_, mine.get()), 0);

  struct blob_case {
    const char* name;
    uint8_t bytes[4];
    // When false, the case uses an item id that was never saved, so no old checksum can be found.
    // The identical bytes are then still reported as changed, because equality can't be shown.
    bool stored;  // the local item has a stored blob
    uint64_t bit;
    const char* log;
  } const cases[] = {
      {"same bytes", {1, 2, 3, 4}, true, 0, nullptr},
      {"same size, other bytes", {1, 2, 3, 5}, true, kFieldEaSize,
       "are the same size but have different content"},
      {"no stored checksum", {1, 2, 3, 4}, false, kFieldEaSize, "did not find old xattr checksum"},
  };
  for (const blob_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_item newii;
    make_item(newii, c.stored ? kItem : id(2, 0x999), id(2, 2), "a.txt", kStateMeta);
    newii->xattr_size = 4;
    newii->xattr_blob = static_cast<uint8_t*>(std::malloc(4));
    std::memcpy(newii->xattr_blob, c.bytes, 4);
    test_item local;
    // The local record gets the size but no blob. With equal sizes, the diff has to go to the
    // database by item id for the old checksum, and that lookup is what is tested.
    make_item(local, newii->item_id, id(2, 2), "a.txt", kStateMeta);
    local->xattr_size = 4;
    uint64_t changed = 0;
    testing::LogCapture log;
    diff_synced_fields(newii.get(), local.get(), &ovd_, &changed);
    EXPECT_EQ(changed, c.bit);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
  }
}

// ---- Transfers needed ----

TEST_F(ConflictRules, UpdateNeedsFtrTable) {
  // The decision uses just the plan and the received record, so plain values are enough and
  // nothing is stored. The folder case sets kPlanNew, a changed size and a running transfer
  // together and still expects 0, which shows that the folder check overrides the other reasons.
  struct ftr_case {
    const char* name;
    uint32_t newii_mode;
    uint64_t newii_state;
    int64_t newii_mtime;
    uint32_t plan_flags;
    uint64_t changed;
    uint64_t local_state;
    int result;
  } const cases[] = {
      {"a folder never", kDirMode, 0, 1000, kPlanNew, kFieldSize, kStateInFtr, 0},
      {"a new item", kFileMode, 0, 1000, kPlanNew, 0, 0, 1},
      {"local in transfer", kFileMode, 0, 1000, 0, 0, kStateInFtr, 1},
      {"local failed transfer", kFileMode, 0, 1000, 0, 0, kStateFailedFtr, 1},
      {"local dead", kFileMode, 0, 1000, 0, 0, kStateDead, 1},
      {"size changed", kFileMode, 0, 1000, 0, kFieldSize, 0, 1},
      {"checksum changed", kFileMode, 0, 1000, 0, kFieldChecksum, 0, 1},
      {"xattrs changed", kFileMode, 0, 1000, 0, kFieldEaSize, 0, 1},
      {"name changed only", kFileMode, 0, 1000, 0, kFieldFilename, 0, 0},
      {"refresh of a not-live-yet item", kFileMode, kStateNeedsRefresh, 1000, 0, 0,
       kStateNotLiveYet, 1},
      {"refresh of a not-live-yet item being fetched", kFileMode, kStateNeedsRefresh, 1000, 0, 0,
       kStateNotLiveYet | kStateNeedsFtr, 0},
      {"refresh of a staged not-live-yet item", kFileMode, kStateNeedsRefresh, 1000, 0, 0,
       kStateNotLiveYet | kStateStaged, 0},
      {"refresh of an orphan", kFileMode, kStateNeedsRefresh, 1000, 0, 0, kStateOrphan, 1},
      {"refresh of an orphan that stays one", kFileMode, kStateNeedsRefresh | kStateOrphan, 1000,
       0, 0, kStateOrphan, 0},
      {"refresh of a plain item", kFileMode, kStateNeedsRefresh, 2000, 0, 0, 0, 0},
      {"metadata with another mtime", kFileMode, kStateMeta, 2000, 0, 0, 0, 1},
      {"metadata with the same mtime", kFileMode, kStateMeta, 1000, 0, 0, 0, 0},
      {"another mtime without metadata", kFileMode, 0, 2000, 0, 0, 0, 0},
  };
  for (const ftr_case& c : cases) {
    SCOPED_TRACE(c.name);
    item_update_plan plan(c.plan_flags);
    plan.changed_fields = c.changed;
    plan.myii.state = c.local_state;
    // The fixed side of the mtime comparison. A received mtime of 2000 asks for a transfer when
    // newii has kStateMeta, but not without that bit; with 1000 the metadata case needs none.
    plan.myii.mtime = 1000;
    item_info newii{};
    newii.mode = c.newii_mode;
    newii.state = c.newii_state;
    newii.mtime = c.newii_mtime;
    EXPECT_EQ(update_needs_ftr(&plan, &newii), c.result);
  }
}

TEST_F(ConflictRules, CollectionRootMatchesItsCollectionButNotTheSkippedItem) {
  // kDocs is in the middle, so a match has to search the list rather than look at the first id.
  // The three ids correspond to the counts 2 + 1 set on several.
  uint64_t ids[3] = {id(1, 0x51), kDocs, id(1, 0x60)};
  item_info single{};
  single.item_id = 5;
  single.pos_membership_count = 1;
  single.membership = kDocs;
  item_info several{};
  several.item_id = 6;
  several.pos_membership_count = 2;
  several.rem_membership_count = 1;
  several.membership_array = ids;
  collection_root_match m;
  m.collection_id = kDocs;
  // The id of single, which is in kDocs and would match otherwise. The call must return 0 and
  // leave found_id at 0.
  m.skip_id = 5;
  EXPECT_EQ(match_collection_root(&ovd_, &single, &m), 0);
  EXPECT_EQ(m.found_id, 0u);
  // A match returns 1 and leaves the item's id in found_id for the caller.
  EXPECT_EQ(match_collection_root(&ovd_, &several, &m), 1);
  EXPECT_EQ(m.found_id, 6u);
  // None of the three ids nor the single membership is 0x70, so neither item matches.
  m.collection_id = id(1, 0x70);
  m.found_id = 0;
  EXPECT_EQ(match_collection_root(&ovd_, &several, &m), 0);
  EXPECT_EQ(match_collection_root(&ovd_, &single, &m), 0);
}

}  // namespace
}  // namespace ovd
