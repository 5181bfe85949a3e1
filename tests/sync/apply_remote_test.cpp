/*
 * Feeds received item versions to apply_remote_item on a real item database and checks the rows,
 * shadow rows, quota and locks left behind. The Apply fixture builds versions and passes them in
 * as coming from sender_, while the fakes of ApplyWorld record what is handed on and can be told
 * to fail. LocalLoses adds a local edit of the same item, so that the received version meets a
 * conflict. Other tests go on to the later steps, validate_duplicates and replay_children_updates,
 * which work on rows stored earlier.
 */
#include "sync/apply_remote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_xattr.h"
#include "support/log_capture.h"
#include "sync/apply_fakes.h"
#include "sync/update_plan.h"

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

// id puts its first argument above the low 48 bits: this is 0x0002000000000900, the form the log
// shows. The 2 matches the maker of most received changes here.
constexpr uint64_t kItem = id(2, 0x900);

class Apply : public testing::ApplyWorld {
 protected:
  // A version with a data checksum whose second byte is sum.
  void version(test_item& t, uint64_t item_id, uint64_t change, const char* name, int64_t mtime,
               uint8_t sum, uint64_t state = 0, uint32_t mode = kFileMode,
               uint64_t parent = kDir) {
    make_item(t, item_id, change, name, state, mode, mtime, parent);
    // Folders get neither checksum nor size. For files sum also sets the size, so sum 1 means 11
    // bytes, which the quota check relies on.
    if ((mode & kModeTypeMask) != kModeDir) {
      t->checksum[0] = 2;
      t->checksum[1] = sum;
      t->size = 10 + sum;
    }
  }
  // apply_remote_item takes the flags by pointer and may add to them; the result is kept in
  // last_flags_ for the test to look at.
  int apply(test_item& t, uint32_t flags = 0) {
    uint32_t f = flags;
    const int rc = apply_remote_item(&ovd_, sender_, t.get(), &f);
    last_flags_ = f;
    return rc;
  }
  // Counts the kept losers of an item: rows that name it in hardlink_id and lie under the folder
  // id(1, 1).
  long long generations_of(uint64_t original) {
    return rows_where("hardlink_id = " + std::to_string(original) + " and parent_id = " +
                      std::to_string(id(1, 1)));
  }
  uint32_t last_flags_ = 0;
};

TEST_F(Apply, RefusedItemsChangeNothing) {
  struct bad {
    const char* name;
    uint64_t change;
    uint32_t mode;
  };
  // The change ids are the two ends of the 64-bit range. Mode 0xA1FF is a symbolic link with
  // permissions 0777, sent with a valid change id so that the mode alone is the reason for the
  // refusal.
  const bad cases[] = {{"change id 0", 0, kFileMode},
                       {"change id all ones", ~uint64_t{0}, kFileMode},
                       {"a symbolic link", id(2, 0x20), 0xA1FF}};
  for (const bad& c : cases) {
    SCOPED_TRACE(c.name);
    test_item t;
    version(t, kItem, c.change, "a.txt", 1000, 1);
    t->mode = c.mode;
    testing::LogCapture log;
    EXPECT_EQ(apply(t), -1);
    EXPECT_TRUE(log.contains("is NOT VALID"));
    EXPECT_EQ(rows_where("item_id = " + std::to_string(kItem)), 0);
    // Refused before the hand-on, so file tracking does not hear of the item either.
    EXPECT_TRUE(apply_world().handled.empty());
  }
}

TEST_F(Apply, ANewItemIsHandedOnInsertedAndCounted) {
  test_item t;
  version(t, kItem, id(2, 0x20), "a.txt", 1000, 1);
  ASSERT_EQ(apply(t), 0);
  ASSERT_EQ(apply_world().handled.size(), 1u);
  EXPECT_TRUE(apply_world().handled[0].second & kPlanNeedsInsert);
  test_item r;
  ASSERT_TRUE(row(kItem, r));
  EXPECT_TRUE(r->state & kStateNotLiveYet);
  EXPECT_TRUE(r->state & kStateNeedsFtr);
  // One file of 10 + 1 bytes.
  EXPECT_EQ(quota_total(), 11u);
  EXPECT_EQ(sender_->check_for_ftrs, 1) << "the sender is asked for the data";
  // The caller's item must not keep a pointer to a lock that has been released.
  EXPECT_EQ(t->lock, nullptr);
  EXPECT_EQ(locks(), 0);
  EXPECT_TRUE(last_flags_ & kPlanNeedsInsert);
  // A package transaction of the same item waits while it is applied, and only then.
  EXPECT_EQ(apply_world().remote_update_seen, kItem);
  EXPECT_EQ(ovd_.remote_update_item.load(), 0u);
}

TEST_F(Apply, AFailedHandOnWritesNothing) {
  // The fake still records the call but reports failure, so the row must not be inserted and the
  // lock must be given back.
  apply_world().handle_result = 1;
  test_item t;
  version(t, kItem, id(2, 0x20), "a.txt", 1000, 1);
  testing::LogCapture log;
  EXPECT_EQ(apply(t), -1);
  EXPECT_TRUE(log.contains("error handling diffs for"));
  EXPECT_EQ(rows_where("item_id = " + std::to_string(kItem)), 0);
  EXPECT_EQ(locks(), 0);
}

TEST_F(Apply, AnInsertAtAnotherItemsPlaceBecomesAShadowedDuplicateThatLost) {
  // Made by the sender at the same place: the received item is taken as another one.
  test_item there;
  // The item already there has mtime 3000 against 1000 for the received one, and another id, so
  // the two meet by parent and name rather than by id.
  version(there, id(2, 0x800), id(4, 0x30), "a.txt", 3000, 5);
  put(there);
  test_item t;
  version(t, kItem, id(2, 0x20), "a.txt", 1000, 1);
  // Losing is no error: the apply returns 0 and stores the row as a shadowed duplicate, with one
  // validation left pending for after the message.
  ASSERT_EQ(apply(t), 0);
  test_item r;
  ASSERT_TRUE(row(kItem, r));
  EXPECT_TRUE(r->state & kStateShadowed);
  EXPECT_TRUE(r->state & kStateLostConflict);
  EXPECT_TRUE(r->state & kStateIsDup);
  EXPECT_EQ(shadow_rows(kItem), 1);
  EXPECT_EQ(ovd_.validate_duplicates_pending.load(), 1);

  // After the message the duplicate is applied again and ends remapped onto the item there.
  testing::LogCapture log;
  ASSERT_EQ(validate_duplicates(sender_), 0);
  EXPECT_TRUE(log.contains("re-applying to 0x0002000000000900"));
  EXPECT_EQ(rows_where("item_id = " + std::to_string(kItem)), 0);
  ASSERT_EQ(sender_->remap_entries.size(), 1u);
  // The sender still knows the item by its old id, so it is given the pair that leads from kItem
  // to the surviving item.
  EXPECT_EQ(sender_->remap_entries[0].old_id, kItem);
  EXPECT_EQ(sender_->remap_entries[0].new_id, id(2, 0x800));
  EXPECT_EQ(generations_of(id(2, 0x800)), 1) << "its data is kept as a loser of the item there";
  test_item kept;
  ASSERT_TRUE(row(id(2, 0x800), kept));
  EXPECT_FALSE(kept->state & kStateDead);
}

// The local version (same id) was edited here; the received one wins the conflict.
class LocalLoses : public Apply {
 protected:
  // Puts a local version in place and can be called again within a test. It deletes kItem's own
  // row and all shadow rows, but not the generations, which have ids of their own, so their number
  // keeps growing over several conflicts.
  void local(uint64_t change, uint8_t sum, const char* name = "a.txt", bool shadowed = true) {
    exec("delete from item_table where item_id = " + std::to_string(kItem) +
         "; delete from shadow_table;");
    test_item mine;
    version(mine, kItem, change, name, 1000, sum, shadowed ? kStateShadowed : 0);
    mine->file_id = 55;
    put(mine);
    learn(me_, {change});
    if (shadowed) {
      test_item s;
      version(s, kItem, change, name, 1000, sum, 0);
      // The shadow row takes the next local rank instead of sharing one with an earlier row.
      s->local_rank = ++last_rank_;
      ASSERT_EQ(iidb_insert_shadow_item(&ovd_, s.get()), 0);
    }
  }
  void remote(test_item& t, uint64_t change, uint8_t sum, int64_t mtime) {
    version(t, kItem, change, "a.txt", mtime, sum);
  }
};

TEST_F(LocalLoses, EachConflictOfOneOriginalKeepsItsOwnGeneration) {
  local(id(1, 0x700), 3);
  test_item first;
  // Same item and name as the local version but another change id and a later mtime, 3000 against
  // 1000.
  remote(first, id(2, 0x21), 4, 3000);
  ASSERT_EQ(apply(first), 0);
  EXPECT_EQ(generations_of(kItem), 1);

  local(id(1, 0x701), 5);  // edited here again, and again in conflict
  test_item second;
  remote(second, id(2, 0x22), 6, 4000);
  testing::LogCapture log;
  ASSERT_EQ(apply(second), 0);
  EXPECT_FALSE(log.contains("can't create a second generation"));
  EXPECT_EQ(generations_of(kItem), 2);
  // The checksum is 21 bytes: 02, then 05 from the second local edit, then 38 zero digits for the
  // other 19 bytes. Looking for it proves that the second conflict kept its own data and not the
  // first one's again.
  EXPECT_EQ(rows_where("hardlink_id = " + std::to_string(kItem) + " and checksum = x'02" +
                       "05" + std::string(38, '0') + "'"),
            1)
      << "the second generation holds the second local version";
  EXPECT_EQ(locks(), 0);
}

TEST_F(LocalLoses, AFailedGenerationKeepsTheLocalVersion) {
  const std::string long_name(250, 'z');  // no loser name can be made from it
  local(id(1, 0x700), 3, long_name.c_str());
  test_item t;
  version(t, kItem, id(2, 0x21), long_name.c_str(), 3000, 4);
  testing::LogCapture log;
  // The loser must be kept before the received version replaces the row; if that fails, the whole
  // apply has to stop, or the local edit would be gone without a copy.
  EXPECT_EQ(apply(t), -1);
  EXPECT_TRUE(log.contains("failed to creat conflict loser"));
  test_item r;
  ASSERT_TRUE(row(kItem, r));
  EXPECT_EQ(r->checksum[1], 3) << "the local data stays";
  EXPECT_EQ(r->change_id, id(1, 0x700));
  EXPECT_EQ(generations_of(kItem), 0);
  EXPECT_EQ(locks(), 0);
}

TEST_F(Apply, AFailedBlobStoreFailsTheApply) {
  test_item t;
  version(t, kItem, id(2, 0x20), "a.txt", 1000, 1, kStateMeta);
  static const uint8_t blob[] = {9, 8, 7};
  t->xattr_blob = static_cast<uint8_t*>(std::malloc(sizeof blob));
  std::memcpy(t->xattr_blob, blob, sizeof blob);
  t->xattr_size = sizeof blob;
  // Without its table the blob cannot be stored, while the item tables still work, so the failure
  // comes from the blob step.
  exec("drop table xattr_blobs;");
  testing::LogCapture log;
  EXPECT_EQ(apply(t), -1);
  EXPECT_TRUE(log.contains("failed to store xattr blob for"));
}

TEST_F(Apply, AFolderThatWinsByPathTakesTheLosersChildren) {
  const uint64_t mine = id(4, 0x800);
  test_item d;
  version(d, mine, id(4, 0x30), "d", 1000, 0, 0, kDirMode);
  put(d);
  test_item child;
  version(child, id(4, 0x801), id(4, 0x31), "c.txt", 1000, 1, 0, kFileMode, mine);
  put(child);
  test_item orphan;
  version(orphan, id(4, 0x802), id(4, 0x32), "o.txt", 1000, 2, kStateOrphan, kFileMode, mine);
  put(orphan);
  test_item t;
  // The received folder wins although its mtime is older, 500 against 1000.
  version(t, kItem, id(2, 0x20), "d", 500, 0, 0, kDirMode);
  ASSERT_EQ(apply(t), 0);
  test_item r;
  ASSERT_TRUE(row(id(4, 0x801), r));
  EXPECT_EQ(r->parent_id, kItem);
  ASSERT_TRUE(row(id(4, 0x802), r));
  EXPECT_EQ(r->parent_id, mine) << "an orphan moves only when the received folder lost";
  ASSERT_TRUE(row(mine, r));
  // The losing folder's row stays as a pointer to the winner, with the winner's id in hardlink_id.
  EXPECT_TRUE(r->state & kStateRemapEntry);
  EXPECT_EQ(r->hardlink_id, kItem);
  ASSERT_TRUE(row(kItem, r));
  EXPECT_FALSE(r->state & kStateDead);
}

TEST_F(Apply, ReplayedChildrenAreAppliedAgainAsRefreshes) {
  const uint64_t folder = id(2, 0x810);
  test_item d;
  version(d, folder, id(2, 0x40), "f", 1000, 0, 0, kDirMode);
  put(d);
  struct child {
    uint64_t item;
    uint64_t change;
    uint64_t state;
    bool replayed;
  };
  // The first child meets all conditions: it still needs its data, is not dead and was changed by
  // another device. Each of the others breaks one of them.
  const child children[] = {
      {id(2, 0x811), id(2, 0x41), kStateNeedsFtr, true},
      {id(2, 0x812), id(2, 0x42), 0, false},                          // no local work
      {id(2, 0x813), id(1, 0x43), kStateNeedsFtr, false},             // this device's change
      {id(2, 0x814), id(2, 0x44), kStateNeedsFtr | kStateDead, false},  // dead
  };
  int n = 0;
  for (const child& c : children) {
    test_item t;
    version(t, c.item, c.change, ("c" + std::to_string(n++)).c_str(), 1000, 1, c.state,
            kFileMode, folder);
    put(t);
  }
  // Starts at 0, so the replay flag seen afterwards was set by the call itself.
  uint32_t flags = 0;
  ASSERT_EQ(replay_children_updates(&ovd_, sender_, folder, &flags), 0);
  EXPECT_TRUE(flags & kPlanReplayChildren);
  for (const child& c : children) {
    bool handled = false;
    for (const auto& h : apply_world().handled)
      if (h.first == c.item) {
        handled = true;
        EXPECT_TRUE(h.second & kPlanReplayChildren);
      }
    // Compares both ways: a child that should be replayed but was not fails here, and so does one
    // that was handed on without need.
    EXPECT_EQ(handled, c.replayed) << std::hex << c.item;
  }
  test_item r;
  ASSERT_TRUE(row(id(2, 0x811), r));
  // The refresh mark must not outlive the replay in the stored row.
  EXPECT_FALSE(r->state & kStateNeedsRefresh);
  EXPECT_EQ(locks(), 0);
}

}  // namespace
}  // namespace ovd
