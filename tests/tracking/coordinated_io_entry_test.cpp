// The entry points of coordinated I/O on a real item db: what they queue for an item, at which
// path, and what they refuse. The lock is never granted here, so requests stay pending.
#include <gtest/gtest.h>

#include <string>

#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "platform/omnivel/file_coordination.h"
#include "sync/sync_items_fixture.h"
#include "tracking/coordinated_io.h"

namespace ovd::testing {
namespace {

using namespace ovd::omnivel;

int g_related = 0;  // answer of the related-transfer check
// Paths handed to refuse, in call order. They are kept although each request fails, so a test can
// still check where the scheduler wanted the lock.
std::vector<std::string> g_asked;

// Refuses every request at once, so that nothing runs and every request stays pending.
int refuse(const char* path, OVFileCoordinationCompletion c, int, void* ctx, int) {
  g_asked.emplace_back(path);
  static const OVFileCoordinationError e{EBUSY, "busy"};
  // The completion runs before refuse returns, so the scheduler learns of the failure while it is
  // still inside its own acquire call. It gets a null lock, so there is nothing to release.
  c(nullptr, nullptr, ctx, &e);
  return 0;
}

void no_task(ovd_state*, uint64_t, const char*, const char*, void*) {}

class CoordinatedEntry : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    g_related = 0;
    g_asked.clear();
    coordinated_io_services s = coordinated_io_default_services();
    s.acquire = refuse;
    // Names the item as its own master and passes its own state back as the aggregate, so
    // g_related alone decides whether a related transfer holds the item up.
    s.related_pending = [](ovd_state*, item_info* ii, uint64_t* master, uint64_t* agg, int) {
      *master = ii->item_id;
      if (agg != nullptr) *agg = ii->state;
      return g_related;
    };
    s.read_task = s.write_task = s.delete_task = s.rename_task = no_task;
    coordinated_io_set_services(&s);
    init_io_coordinator(&ovd_);
    make_item(root_, kTop, id(1, 0x301), "top", kStateRootDir, kDirMode, 10, 0);
    // Items below are children of this row, so their expected paths start with /r, as in /r/ready.
    root_->local_filename = ::strdup("/r");
    root_->root_id = kTop;
    put(root_);
  }
  void TearDown() override {
    stop_io_coordinator(&ovd_);
    coordinated_io_set_services(nullptr);
    SyncItemsWorld::TearDown();
  }
  // Stores a regular file directly under the root. The id after id_ is used up as well, so the
  // callers space their ids 0x10 apart.
  void item(test_item& t, uint64_t id_, const char* name, uint64_t state) {
    make_item(t, id_, id_ + 1, name, state, kFileMode, 10, kTop);
    t->root_id = kTop;
    put(t);
  }
  static constexpr uint64_t kTop = id(1, 0x300);
  test_item root_;
};

// The third event shares the characters /r/a.rtfd with the package path but continues with 2
// instead of a slash. It therefore lies outside the package and needs a second read, while the
// package still gets its own.
TEST_F(CoordinatedEntry, EventOutsideThePackageAtAComponentBoundaryGetsItsOwnRead) {
  test_item pkg;
  item(pkg, id(2, 0x310), "a.rtfd", kStatePkgRoot);
  struct row {
    const char* event;
    int reads;
  } rows[] = {{"/r/a.rtfd/x", 1}, {"/r/a.rtfd", 1}, {"/r/a.rtfd2/x", 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.event);
    init_io_coordinator(&ovd_);
    ASSERT_EQ(0, schedule_fsevent_in_coordinated_read(&ovd_, pkg->item_id, nullptr, r.event, 0));
    EXPECT_EQ(r.reads, coordinated_io_pending_count());
    EXPECT_EQ(1, has_pending_coordinated_read(pkg->item_id));
  }
}

TEST_F(CoordinatedEntry, WriteEntryRefusesDeadWaitsForRelatedAndQueuesAtTheLivePath) {
  test_item dead, gen, waiting, live, ready;
  // Carries the not-live-yet bit as well, so the refusal comes from the dead bit and not from a
  // lack of work.
  item(dead, id(2, 0x320), "dead", kStateDead | kStateNotLiveYet);
  EXPECT_EQ(22, schedule_file_update_in_coordinated_write(&ovd_, dead.get(), sender_, 0));
  item(waiting, id(2, 0x330), "waiting", kStateNotLiveYet);
  g_related = 1;
  EXPECT_EQ(11, schedule_file_update_in_coordinated_write(&ovd_, waiting.get(), sender_, 0));
  g_related = 0;
  item(live, id(2, 0x340), "live", 0);
  EXPECT_EQ(0, schedule_file_update_in_coordinated_write(&ovd_, live.get(), sender_, 0));
  // Covers all three calls above: the refused one, the one that has to wait and the one for a live
  // item. The last returns 0 although it queued nothing, so the return value alone does not tell.
  EXPECT_EQ(0, coordinated_io_pending_count());
  item(ready, id(2, 0x350), "ready", kStateNotLiveYet | kStateStaged);
  EXPECT_EQ(0, schedule_file_update_in_coordinated_write(&ovd_, ready.get(), sender_, 0));
  EXPECT_EQ(kCoordWrite, pending_coordinated_io_kind(&ovd_, ready->item_id));
  // One path in total shows that the three earlier calls never got as far as asking for a lock.
  ASSERT_EQ(1u, g_asked.size());
  EXPECT_EQ("/r/ready", g_asked[0]);
  // Already pending: nothing more.
  EXPECT_EQ(0, schedule_file_update_in_coordinated_write(&ovd_, ready.get(), sender_, 0));
  EXPECT_EQ(1, coordinated_io_pending_count());
}

TEST_F(CoordinatedEntry, RenameEntryRefusesBadPathsAndDeleteGoesWhereTheFileIs) {
  test_item moving;
  item(moving, id(2, 0x360), "new", kStatePendingRename);
  // A missing source and a source equal to the destination both queue nothing. The pending count
  // is what shows it, as no result is checked here.
  schedule_file_rename_in_coordinated_write(&ovd_, moving.get(), nullptr, "/r/new", 0);
  schedule_file_rename_in_coordinated_write(&ovd_, moving.get(), "/r/new", "/r/new", 0);
  EXPECT_EQ(0, coordinated_io_pending_count());
  schedule_file_rename_in_coordinated_write(&ovd_, moving.get(), "/r/old", "/r/new", 0);
  EXPECT_EQ(kCoordRename, pending_coordinated_io_kind(&ovd_, moving->item_id));
  test_item gone;
  item(gone, id(2, 0x370), "gone", kStateDead | kStatePendingDelete);
  {
    iidb_lock_guard held(&ovd_, 0);  // the start-up walk calls with the db lock held
    // No kind is passed in: the dead and pending-delete bits of the item lead to the delete
    // request checked below.
    EXPECT_EQ(0, reschedule_coordinated_io(&ovd_, gone.get()));
  }
  EXPECT_EQ(kCoordDelete, pending_coordinated_io_kind(&ovd_, gone->item_id));
  EXPECT_EQ(1, remove_pending_coordinated_delete_by_pkg_id(gone->item_id));
}

}  // namespace
}  // namespace ovd::testing
