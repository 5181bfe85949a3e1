// The cache's twins of the set queries against the db queries themselves: the same fixture in two
// daemon states, one answering from its loaded cache and one from its db, must give the same
// items in the same order and the same results.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "itemdb/iiproxy_fixture.h"
#include "support/log_capture.h"

namespace ovd::testing {
namespace {

constexpr uint64_t kRoot = 0x10;
constexpr uint64_t kDir = 0x11;
constexpr uint64_t kEmpty = 0x12;
constexpr uint64_t kPkg = 0x13;

// One list feeds both states, so a difference in answers cannot come from the rows. The last
// column is the local rank, with gaps so that a range can end between two items. "a" has a higher
// id than "b", which keeps name order apart from id order.
const std::vector<item_row>& fixture() {
  static const std::vector<item_row> rows = {
      {kRoot, 0, "/R/", kStateRootDir, kDirMode, 0, 1},
      {kDir, kRoot, "d", 0, kDirMode, 0, 2},
      {kEmpty, kRoot, "e", 0, kDirMode, 0, 3},
      {kPkg, kRoot, "p.pkg", kStatePkgRoot, kDirMode, kPkg, 4},
      {0x20, kRoot, "b", 0, kFileMode, 0, 10},
      {0x21, kRoot, "a", 0, kFileMode, 0, 12},
      {0x22, kRoot, "c", kStateDead, kFileMode, 0, 14},
      {0x23, kRoot, "c", 0, kFileMode, 0, 16},  // live beside a tombstone
      {0x24, kDir, "t", kStateDead, kFileMode, 0, 18},
      {0x25, kDir, "t", kStateDead, kFileMode, 0, 20},  // two tombstones at one place
      {0x26, kDir, "u", kStateRemapEntry, kFileMode, 0, 22},
      {0x27, kRoot, "dup", kStateIsDup, kFileMode, 0, 24},
      {0x30, kPkg, "m1", kStateInPkg, kFileMode, kPkg, 30},
      {0x31, kPkg, "m2", kStateInPkg, kFileMode, kPkg, 31},
      {0x32, kPkg, "m3", kStateInPkg | kStateDead, kFileMode, kPkg, 32},
      {0x33, kPkg, "m4", kStateInPkg, kFileMode, kPkg, 33},
  };
  return rows;
}

class Twins : public ::testing::Test {
 protected:
  void SetUp() override {
    put_rows(db_.get(), fixture());
    put_rows(cached_.get(), fixture());
    ovd_state* c = cached_.get();
    // Loads the keys for the kinds of query the tests run: child lists, the package, the local
    // ranks, and the rows by id and by name. A kind left out here would send its query to the db
    // and fail the log check in both().
    for (uint64_t folder : {kRoot, kDir, kEmpty, kPkg}) iiproxy_prepare_fetch_all_descendants(c, folder);
    iiproxy_prepare_fetch_by_pkg_id(c, kPkg);
    iiproxy_prepare_find_changes_in_local_range(c, 0);
    for (const item_row& r : fixture()) {
      iiproxy_prepare_fetch_by_id(c, r.id);
      // Rows that share a place, such as 0x24 and 0x25, queue the same name twice, and the fetch
      // has to cope with that.
      iiproxy_prepare_fetch_by_filename(c, r.parent, r.name);
    }
    ASSERT_EQ(iiproxy_fetch_items(c, 0), 0);
  }

  // Runs the query on both states; the cached one must not leave it to its db.
  void both(const std::function<int(ovd_state*, collected*)>& query) {
    collected from_db, from_cache;
    const int rdb = query(db_.get(), &from_db);
    // Capturing starts after the db query, so it sees just the cached side. That state has a db
    // with the same rows behind it and would give equal items even on a miss, so the log is what
    // tells who answered.
    LogCapture log;
    const int rcache = query(cached_.get(), &from_cache);
    EXPECT_EQ(rdb, rcache);
    EXPECT_EQ(from_db.items, from_cache.items);
    EXPECT_FALSE(log.contains("iiproxy cache miss")) << "answered by the db";
  }

  daemon_db db_{false};
  daemon_db cached_{true};
};

TEST_F(Twins, Children) {
  struct case_t {
    uint64_t parent;
    int flags;
    int stop_after;
  };
  // With dead items included, the two "c" in kRoot and the two "t" in kDir have equal names, so
  // the cache must settle ties as the db does. The last case stops after 2 items, and the result
  // of a stopped run must agree too.
  const case_t cases[] = {
      {kRoot, IIDB_ITER_BY_FILENAME, 0},
      {kRoot, IIDB_ITER_BY_FILENAME | IIDB_ITER_WITH_DEAD, 0},
      {kDir, IIDB_ITER_BY_FILENAME | IIDB_ITER_WITH_DEAD, 0},
      {kDir, IIDB_ITER_BY_FILENAME, 0},
      {kEmpty, IIDB_ITER_BY_FILENAME, 0},
      {kRoot, IIDB_ITER_BY_FILENAME, 2},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("children of 0x" + std::to_string(c.parent) + " flags " +
                 std::to_string(c.flags) + " stop " + std::to_string(c.stop_after));
    both([&](ovd_state* d, collected* out) {
      out->stop_after = c.stop_after;
      return iidb_iterate_children(d, c.parent, collected::cb, out, c.flags);
    });
  }
}

TEST_F(Twins, PackageContents) {
  struct case_t {
    uint64_t low, high;
    int stop_after;
  };
  // The members have ranks 30 to 33. 30..32 drops m1 at the low end and reaches the dead m3,
  // 31..31 is empty, and 4..30 starts at the rank of the package folder itself and ends on m1.
  const case_t cases[] = {{0, 100, 0}, {30, 32, 0}, {31, 31, 0}, {4, 30, 0}, {0, 100, 2}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
    both([&](ovd_state* d, collected* out) {
      out->stop_after = c.stop_after;
      return iidb_iterate_pkg_contents(d, kPkg, c.low, c.high, collected::cb, out, 0);
    });
  }
}

TEST_F(Twins, ChangesInALocalRange) {
  struct case_t {
    uint64_t low, high;
    int stop_after;
  };
  // 10..16 begins and ends on ranks in use, while 11..15 has both ends between them and covers 12
  // and 14. Above 24 there are just the package members.
  const case_t cases[] = {{0, 0, 0}, {10, 16, 0}, {11, 15, 0}, {14, 0, 0}, {24, 40, 0}, {0, 0, 3}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
    both([&](ovd_state* d, collected* out) {
      out->stop_after = c.stop_after;
      return iidb_find_changes_in_local_range(d, c.low, c.high, collected::cb, out, 0);
    });
  }
}

TEST_F(Twins, Matches) {
  struct case_t {
    const char* what;
    uint64_t id, parent;
    const char* name;
  };
  // No row has the id 0x99, so those cases can match by path alone. In the second case the id and
  // the path belong to different items, 0x20 and 0x21.
  const case_t cases[] = {
      {"the item at its own place", 0x21, kRoot, "a"},
      {"an id and another's place", 0x20, kRoot, "a"},
      {"a live item over the tombstone", 0x99, kRoot, "c"},
      {"the live item at its place, the tombstone beside it", 0x23, kRoot, "c"},
      {"the first of two tombstones", 0x99, kDir, "t"},
      {"a duplicate never matches by path", 0x99, kRoot, "dup"},
      {"nothing at all", 0x99, kDir, "none"},
      {"a dead item by its id", 0x22, kDir, "none"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Each side fills one item for the id and one for the path. Both are compared even when
    // nothing matched, so what is left in them then has to agree as well.
    owned_item ia, pa, ib, pb;
    const int ra = iidb_find_matching_item(db_.get(), c.id, c.parent, c.name, ia.get(), pa.get(), 0);
    LogCapture log;
    const int rb =
        iidb_find_matching_item(cached_.get(), c.id, c.parent, c.name, ib.get(), pb.get(), 0);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(view_of(ia.get()), view_of(ib.get()));
    EXPECT_EQ(view_of(pa.get()), view_of(pb.get()));
    EXPECT_FALSE(log.contains("iiproxy cache miss")) << "answered by the db";
  }
}

TEST(TwinsRoots, CollectionRoots) {
  daemon_db plain(false), cached(true);
  struct root_t {
    uint64_t id, parent;
    const char* local;
    std::vector<uint64_t> cols;
  };
  // Order by id and order by local path differ here: 0x50 has /vol/b/ and 0x51 has /vol/a/. 0x51
  // is in both collections.
  const root_t roots[] = {
      {0x50, 0, "/vol/b/", {5}},
      {0x51, 0, "/vol/a/", {5, 6}},
      {0x52, 0, "/vol/c/", {6}},
      {0x53, 0x50, "/vol/b/in/", {5}},  // inside another root of the collection
  };
  for (daemon_db* d : {&plain, &cached}) {
    for (const root_t& r : roots) {
      owned_item it;
      fill_row(it, {r.id, r.parent, "root", kStateRootDir, kDirMode});
      it.set_local_name(r.local);
      for (uint64_t c : r.cols) ASSERT_EQ(add_item_to_collection(it.get(), c), 0);
      ASSERT_EQ(insert_item(d->get(), it.get(), 0, IIDB_NO_STATUS_NOTE), 0);
    }
  }
  // Collection 0 is asked for below without being queued. The log is not checked in this test, so
  // it demands equal answers whichever side gives them.
  for (uint64_t col : {5, 6}) iiproxy_prepare_fetch_by_col_id(cached.get(), col);
  ASSERT_EQ(iiproxy_fetch_items(cached.get(), 0), 0);
  for (uint64_t col : {0, 5, 6}) {
    SCOPED_TRACE(col);
    collected a, b;
    EXPECT_EQ(iidb_iterate_collection_roots(plain.get(), col, collected::root_cb, &a, 0),
              iidb_iterate_collection_roots(cached.get(), col, collected::root_cb, &b, 0));
    EXPECT_EQ(a.items, b.items);
  }
}

}  // namespace
}  // namespace ovd::testing
