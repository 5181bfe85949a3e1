/*
 * Checks the quota figures kept in ovd_.quota and the over-quota flags kept on me_. The tables
 * feed signed deltas to track_file_change, and items of different states to track_file_deletion
 * and track_file_addition, then compare the figures in memory. The Reserve tests go one step
 * earlier, to check_and_reserve_space, which for a package member looks up the package root in a
 * real db and reserves for the root instead. Quota, flags and counters are shared by the cases of
 * a loop, so each case sets its starting figures before the call.
 */
#include "sync/quota.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "itemdb/iidb_items.h"
#include "itemdb/iidb_test_util.h"
#include "support/log_capture.h"
#include "sync/peer_fakes.h"

namespace ovd {
namespace {

using testing::LogCapture;

constexpr uint32_t kFile = 0x81a4;
// The mode alone does not decide whether an item counts: a package root carries this mode and is
// counted, a plain folder is not.
constexpr uint32_t kFolder = 0x41ed;
constexpr uint32_t kLink = 0xa1ff;

item_info make_item(uint64_t id, uint64_t size, uint64_t state = 0, uint32_t mode = kFile) {
  item_info ii{};
  ii.item_id = id;
  ii.size = size;
  ii.state = state;
  ii.mode = mode;
  return ii;
}

class Quota : public testing::PeerWorld {
 protected:
  // Assigns the flags whole, so marks left by an earlier case, such as kPeerShouldPush, are gone.
  // Further flags have to be added after this call.
  void set_block(quota_block q, bool cloud, bool over = false) {
    ovd_.quota = q;
    me_->flags = kPeerMe | (cloud ? kPeerNimbrel : 0) | (over ? kPeerOverQuota : 0);
  }
  quota_block block() const { return ovd_.quota; }
};

// The initializer order of quota_block is limit, warning, used, reserved, total; the tables below
// rely on it too.
TEST(QuotaText, FiguresInOrderAndCut) {
  const quota_block q{1, 2, 3, 4, 5};
  char buf[128];
  const std::string full = "limit=1, warning=2, used=3, reserved=4, total=5";
  EXPECT_EQ(describe_quota(buf, sizeof buf, &q), static_cast<int>(full.size()));
  EXPECT_EQ(buf, full);
  // Ten bytes hold nine characters and the terminator. The result is the 9 characters written, not
  // the full length of 47 that snprintf would return.
  char small[10];
  EXPECT_EQ(describe_quota(small, sizeof small, &q), 9);
  EXPECT_EQ(std::string(small), full.substr(0, 9));
}

// The limit is held against used plus reserved after the change: 60 + 30 + 20 = 110 is over 100
// and refused with the figures untouched, while 60 + 30 + 10 = 100 still fits. Each figure is
// clamped on its own, so used can stop at 0 while total goes from 10 to 5.
TEST_F(Quota, DeltasMoveTheFiguresClampAtZeroAndRefuseOnlyOnTheCloudWithALimit) {
  struct Case {
    const char* what;
    bool cloud;
    quota_block before;
    int64_t used, reserved, total;
    int result;
    uint64_t want_used, want_reserved, want_total;
    const char* log;
  };
  const Case cases[] = {
      {"plain growth", false, {0, 0, 10, 0, 10}, 5, 0, 5, 0, 15, 0, 15, nullptr},
      {"used below zero", false, {0, 0, 10, 0, 10}, -20, 0, -5, 0, 0, 0, 5,
       "10 - 20 would make used quota negative"},
      {"total below zero", false, {0, 0, 10, 0, 10}, 0, 0, -30, 0, 10, 0, 0,
       "10 - 30 would make total quota negative"},
      {"reserved below zero", false, {0, 0, 0, 3, 0}, 0, -4, 0, 0, 0, 0, 0,
       "3 - 4 would make reserved quota negative"},
      {"cloud over its limit", true, {100, 0, 60, 30, 90}, 0, 20, 0, ENOSPC, 60, 30, 90,
       "we failed to reserved 20 bytes of quota for item 0x0000000000000007"},
      {"cloud exactly at its limit", true, {100, 0, 60, 30, 90}, 0, 10, 0, 0, 60, 40, 90,
       nullptr},
      {"not the cloud: never refused", false, {100, 0, 60, 30, 90}, 0, 20, 0, 0, 60, 50, 90,
       nullptr},
      {"cloud without a limit", true, {0, 0, 60, 30, 90}, 0, 1000, 0, 0, 60, 1030, 90, nullptr},
      {"cloud with warning 0", true, {100, 0, 10, 0, 10}, 0, 50, 0, 0, 10, 50, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_block(c.before, c.cloud);
    LogCapture log;
    const item_info ii = make_item(7, 0);
    EXPECT_EQ(track_file_change(&ovd_, &ii, c.used, c.reserved, c.total), c.result);
    EXPECT_EQ(block().used, c.want_used);
    EXPECT_EQ(block().reserved, c.want_reserved);
    EXPECT_EQ(block().total, c.want_total);
    EXPECT_EQ(block().limit, c.before.limit);
    // A null log means no message is checked, not that none may be written.
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

// The level is compared with used plus reserved, so 90 + 20 crosses 100 whether the 20 is used or
// only reserved. Going from 150 to 140 stays above and takes no rank; going to 50 crosses down and
// takes one, as the way up does.
TEST_F(Quota, CrossingTheWarningLevelTakesOneLocalRankAndOnTheCloudOneChangeId) {
  struct Case {
    const char* what;
    bool cloud;
    uint64_t limit, warning, used;
    bool over_before;
    int64_t delta_used, delta_reserved;
    bool over_after;
    bool changed;
  };
  const Case cases[] = {
      {"up across", false, 0, 100, 90, false, 20, 0, true, true},
      {"up across on the cloud", true, 0, 100, 90, false, 20, 0, true, true},
      {"up across by a reservation", false, 0, 100, 90, false, 0, 20, true, true},
      {"staying below", false, 0, 100, 10, false, 20, 0, false, false},
      {"staying above", false, 0, 100, 150, true, 10, 0, true, false},
      {"down across", false, 0, 100, 150, true, -100, 0, false, true},
      {"down across on the cloud", true, 0, 100, 150, true, -100, 0, false, true},
      {"down staying above", true, 0, 100, 150, true, -10, 0, true, false},
      {"no warning level", true, 0, 0, 10, false, 1000, 0, false, false},
      // A refused reservation with an equal release counts as growth.
      {"refused, zero sum", true, 100, 50, 120, false, -20, 20, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_block({c.limit, c.warning, c.used, 0, c.used}, c.cloud, c.over_before);
    // Has to follow set_block, which overwrites the flags. Without it the case going down on the
    // cloud could not show that this flag gets cleared.
    if (c.over_before && c.cloud) me_->flags |= kPeerNblOverQuota;
    ovd_.nbl_over_quota_change_id = 0;
    // The counters keep growing from case to case, so differences are compared, not values.
    const uint64_t rank = ovd_.max_local_rank;
    const uint64_t change = ovd_.max_change_id;
    const item_info ii = make_item(7, 0);
    track_file_change(&ovd_, &ii, c.delta_used, c.delta_reserved, 0);
    EXPECT_EQ((me_->flags & kPeerOverQuota) != 0, c.over_after);
    EXPECT_EQ((me_->flags & kPeerNblOverQuota) != 0, c.cloud && c.over_after);
    EXPECT_EQ((me_->flags & kPeerShouldPush) != 0, c.changed);
    EXPECT_EQ(ovd_.max_local_rank - rank, c.changed ? 1u : 0u);
    const bool new_id = c.changed && c.cloud;
    EXPECT_EQ(ovd_.max_change_id - change, new_id ? 1u : 0u);
    // The recorded id is the value max_change_id had before the call; the counter then stands one
    // above it.
    EXPECT_EQ(ovd_.nbl_over_quota_change_id, new_id ? change : 0u);
  }
}

// Deletion takes the size from where the state says it was counted: from used for data that is
// here, from reserved for a file in transfer, and from total in both cases. Addition leaves used
// alone; with size 8, a file in transfer moves reserved and total from 100 to 108, other counted
// items only total.
TEST_F(Quota, AdditionsAndDeletionsCountFilesLinksAndPackageRootsOnly) {
  struct Case {
    const char* what;
    uint64_t state;
    uint32_t mode;
    int64_t del_used, del_reserved, del_total;  // deltas of a deletion; an addition: see below
    int64_t add_reserved, add_total;
    const char* log;
  };
  const int64_t s = 8;
  const Case cases[] = {
      {"file with its data", 0, kFile, -s, 0, -s, 0, s, nullptr},
      {"file in transfer", kStateInFtr, kFile, 0, -s, -s, s, s, nullptr},
      {"file not fetched", kStateFault, kFile, 0, 0, -s, 0, s, nullptr},
      {"file not live yet", kStateNotLiveYet, kFile, 0, 0, -s, 0, s, nullptr},
      {"symbolic link", 0, kLink, -s, 0, -s, 0, s, nullptr},
      {"package root", kStatePkgRoot, kFolder, -s, 0, -s, 0, s, nullptr},
      {"weak package member", kStateInPkg | kStateWeakPkg, kFile, -s, 0, -s, 0, s, nullptr},
      {"orphan", kStateOrphan, kFile, 0, 0, 0, 0, 0, nullptr},
      {"package member", kStateInPkg, kFile, 0, 0, 0, 0, 0, "ignoring track_file_"},
      {"plain folder", 0, kFolder, 0, 0, 0, 0, 0, nullptr},
      {"weak package root", kStatePkgRoot | kStateWeakPkg, kFolder, 0, 0, 0, 0, 0, nullptr},
  };
  // Starting at 100 keeps a deletion of 8 clear of the clamp at zero, and with limit and warning
  // at 0 neither comes into play.
  const quota_block start{0, 0, 100, 100, 100};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const item_info ii = make_item(9, s, c.state, c.mode);
    set_block(start, false);
    {
      LogCapture log;
      EXPECT_EQ(track_file_deletion(&ovd_, &ii), 0);
      if (c.log != nullptr) {
        EXPECT_TRUE(log.contains(std::string(c.log) + "deletion for item: 0x0000000000000009"));
      }
    }
    EXPECT_EQ(block().used, static_cast<uint64_t>(100 + c.del_used));
    EXPECT_EQ(block().reserved, static_cast<uint64_t>(100 + c.del_reserved));
    EXPECT_EQ(block().total, static_cast<uint64_t>(100 + c.del_total));
    // Starts again from the same figures, or the addition would be measured on top of the
    // deletion.
    set_block(start, false);
    EXPECT_EQ(track_file_addition(&ovd_, &ii), 0);
    EXPECT_EQ(block().used, 100u);
    EXPECT_EQ(block().reserved, static_cast<uint64_t>(100 + c.add_reserved));
    EXPECT_EQ(block().total, static_cast<uint64_t>(100 + c.add_total));
  }
}

// Reservations before transfers, with package roots stored in a real db.
class Reserve : public testing::PeerDbWorld {
 protected:
  static constexpr uint64_t kRoot = testing::id(1, 0x200);
  static constexpr uint64_t kMember = testing::id(1, 0x201);

  void store_root(uint64_t state, uint64_t size = 50) {
    ASSERT_EQ(testing::insert_row(&ovd_, {kRoot, 1, kStatePkgRoot | state, kFolder, size, 0}), 0);
  }
  // Clears the quota, so a test that needs its own figures must set them after this call. The size
  // of 5 differs from the root's 50, which shows whose size was reserved.
  item_info member() {
    ovd_.quota = {};
    item_info ii = make_item(kMember, 5, kStateInPkg | kStateNeedsFtr | kStateNotLiveYet);
    ii.pkg_root_id = kRoot;
    EXPECT_EQ(testing::insert_row(&ovd_, {kMember, kRoot, ii.state, kFile, 5, kRoot}), 0);
    return ii;
  }
  uint64_t stored_state(uint64_t id) {
    item_info ii{};
    ii.item_id = id;
    // IIDB_WITH_DEAD lets the lookup find a row that the tested call has just marked dead.
    EXPECT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, &ii, IIDB_WITH_DEAD), 0);
    const uint64_t st = ii.state;
    free_item_info_fields(&ii);
    return st;
  }
};

TEST_F(Reserve, AMemberOfAPackageReservesItsRootOnce) {
  store_root(0);
  item_info ii = member();
  // Starts at 1 so that a call which leaves the output unwritten is noticed.
  uint64_t reserved = 1;
  ASSERT_EQ(check_and_reserve_space(&ovd_, &ii, &reserved, 0), 0);
  EXPECT_EQ(reserved, 50u);
  EXPECT_EQ(ovd_.quota.reserved, 50u);
  // This mark in the stored root is what makes the second call below reserve nothing.
  EXPECT_TRUE(stored_state(kRoot) & kStateInFtr);

  // The root is in transfer now: a second member reserves nothing more.
  LogCapture log;
  ASSERT_EQ(check_and_reserve_space(&ovd_, &ii, &reserved, 0), 0);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(ovd_.quota.reserved, 50u);
  EXPECT_TRUE(log.contains("quota is already reserved for item 0x0001000000000201 in pkg "
                           "0x0001000000000200"));
}

TEST_F(Reserve, AMemberOfADeadPackageDies) {
  store_root(kStateDead);
  item_info ii = member();
  uint64_t reserved = 1;
  LogCapture log;
  EXPECT_EQ(check_and_reserve_space(&ovd_, &ii, &reserved, 0), ENOENT);
  EXPECT_TRUE(log.contains("but pkg 0x0001000000000200 is dead!"));
  EXPECT_EQ(reserved, 0u);
  const uint64_t gone = kStateNotLiveYet | kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
  // Both copies must change: the caller's item in memory and the row in the db.
  for (uint64_t st : {ii.state, stored_state(kMember)}) {
    EXPECT_TRUE(st & kStateDead);
    EXPECT_EQ(st & gone, 0u);
  }
  EXPECT_EQ(ovd_.quota.reserved, 0u);
}

// What is available is limit minus used minus reserved: 100 - 96 = 4 is too little for the item's
// 5, and 100 - 60 = 40 too little for the package's 50. The warning level refuses as soon as it is
// reached: 40 + 10 = 50 is turned away although the limit leaves room.
TEST_F(Reserve, RefusalsOnTheCloud) {
  me_->flags |= kPeerNimbrel;
  struct Case {
    const char* what;
    bool in_pkg;
    quota_block q;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {"warning 0 is no warning level", false, {100, 0, 10, 0, 10}, 0, nullptr},
      {"warning reached", false, {100, 50, 40, 10, 50}, ENOSPC, "we're already over quota limit="},
      {"item too large", false, {100, 0, 96, 0, 96}, ENOSPC,
       "item 0x0001000000000201 has size z:5 greater than available quota 4"},
      {"package too large", true, {100, 0, 60, 0, 60}, ENOSPC,
       "pkg 0x0001000000000200 has size z:50 greater than available quota 40"},
  };
  store_root(0);
  item_info pkg_member = member();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew each time, since the accepted case leaves its reservation in the figures.
    ovd_.quota = c.q;
    item_info plain = make_item(kMember, 5);
    item_info* ii = c.in_pkg ? &pkg_member : &plain;
    uint64_t reserved = 1;
    LogCapture log;
    EXPECT_EQ(check_and_reserve_space(&ovd_, ii, &reserved, 0), c.result);
    // Comparing with the item's own size works because the accepted case is a plain item; an
    // accepted package member would report its root's size.
    EXPECT_EQ(reserved, c.result == 0 ? ii->size : 0u);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

}  // namespace
}  // namespace ovd
