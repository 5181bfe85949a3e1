// Package transactions on a temp root and a real db, with the scanner's replay, the coordinated
// read and the rollback recorded: one change id per transaction, no change without inner
// changes, the wait for the sync engine turned into a later read, and the size kept sane.
#include "tracking/coordinated_fsevent.h"

#include <sys/stat.h>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/scan_fixture.h"

namespace ovd::testing {
namespace {

struct txn_calls {
  std::vector<std::pair<std::string, uint32_t>> scans;
  uint32_t inner_per_scan = 1;
  int64_t quota_per_scan = 0;
  std::vector<std::pair<std::string, uint32_t>> reads;
  std::vector<uint64_t> rollbacks;
  std::vector<int64_t> quota;
};
txn_calls g_txn;

coordinated_fsevent_services fakes() {
  coordinated_fsevent_services s = coordinated_fsevent_default_services();
  s.fsevent = [](ovd_state*, const root_info*, char* path, uint32_t flags, void* counters,
                 int64_t* qd) {
    g_txn.scans.emplace_back(path, flags);
    static_cast<scan_counters*>(counters)->inner_changes += g_txn.inner_per_scan;
    if (qd != nullptr) *qd += g_txn.quota_per_scan;
    return 0;
  };
  s.schedule_read = [](ovd_state*, uint64_t, const root_info*, const char* path, uint32_t f) {
    g_txn.reads.emplace_back(path, f);
    return 0;
  };
  s.remove_pending_delete = [](uint64_t) { return 0; };
  s.rollback_pkg = [](uint64_t* loser, ovd_state*, const item_info* root, uint32_t) {
    g_txn.rollbacks.push_back(root->item_id);
    *loser = 0;
    return 0;
  };
  s.track_file_change = [](ovd_state*, const item_info*, int64_t used, int64_t, int64_t) {
    g_txn.quota.push_back(used);
    return 0;
  };
  s.make_item_live_if_ready = [](ovd_state*, peer_state*, item_info*, int) { return 0; };
  return s;
}

constexpr uint64_t kPkg = 0x0001000000000200;

class CoordinatedFseventTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    g_txn = txn_calls{};
    coordinated_fsevent_services s = fakes();
    coordinated_fsevent_set_services(&s);
  }
  void TearDown() override {
    coordinated_fsevent_set_services(nullptr);
    ovd_.remote_update_item.store(0);
    ScanTest::TearDown();
  }
  void package(uint64_t state = 0, uint64_t size = 100, const std::string& name = "Doc.pkg") {
    mkdir(name);
    write(name + "/a", "1");
    write(name + "/b", "2");
    owned_item it;
    make_file(it, kPkg, kRootId, name.c_str(), kStatePkgRoot | state);
    it->root_id = kRootId;
    it->mode = S_IFDIR | 0755;
    it->file_id = inode(name);
    it->size = size;
    it->checksum[0] = 2;
    put(it.get());
  }
  void run(std::vector<std::string> paths) {
    std::vector<uint32_t> flags(paths.size(), kScanFileLevel);
    coordinated_fsevent(&ovd_, paths, &root_, kPkg, flags);
  }
  // The package root's row, read again.
  item_info* pkg_row() {
    EXPECT_EQ(get_by_id(kPkg, row_, IIDB_WITH_DEAD), 0);
    return row_.get();
  }
  owned_item row_;
};

TEST_F(CoordinatedFseventTest, SeveralInnerChangesGiveOneNewChangeId) {
  package();
  const uint64_t before = pkg_row()->change_id;
  LogCapture log;
  run({abs("Doc.pkg/a"), abs("Doc.pkg/b"), abs("Doc.pkg/c")});
  EXPECT_EQ(g_txn.scans.size(), 3u);
  for (const auto& s : g_txn.scans) EXPECT_TRUE(s.second & kScanHasCoordination);
  item_info* after = pkg_row();
  EXPECT_NE(after->change_id, before);
  EXPECT_EQ(after->last_editor_id, after->change_id);
  EXPECT_EQ(after->checksum[0], 0);
  int news = 0, ends = 0;
  for (const auto& l : log.lines()) {
    if (l.find("*** NEW txn for pkg-root") != std::string::npos) ++news;
    if (l.find("*** END txn for pkg-root") != std::string::npos) ++ends;
  }
  EXPECT_EQ(news, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(ovd_.pending_pkg_txn_count.load(), 0);
  EXPECT_EQ(ovd_.txn_pkg_root.load(), 0u);
  // The new version counts at once (peers are told of it), not among the deferred changes.
  ASSERT_NE(after->local_rank, 0u);
  std::lock_guard<std::mutex> g(ovd_.state_lock);
  EXPECT_GE(ovd_.last_valid_local_rank, after->local_rank);
}

TEST_F(CoordinatedFseventTest, NoInnerChangeLeavesThePackageAlone) {
  package();
  g_txn.inner_per_scan = 0;
  const uint64_t before = pkg_row()->change_id;
  LogCapture log;
  run({abs("Doc.pkg/a")});
  EXPECT_EQ(pkg_row()->change_id, before);
  EXPECT_TRUE(log.contains("*** NO change to pkg-root"));
}

// Waiting would hold coord_task_lock, which the sync engine needs to finish this very package.
TEST_F(CoordinatedFseventTest, RemoteUpdateUnderWaySchedulesTheReadAgain) {
  package();
  ovd_.remote_update_item.store(kPkg);
  const uint64_t before = pkg_row()->change_id;
  run({abs("Doc.pkg/a"), abs("Doc.pkg/b")});
  EXPECT_TRUE(g_txn.scans.empty());
  ASSERT_EQ(g_txn.reads.size(), 2u);
  EXPECT_EQ(g_txn.reads[0].first, abs("Doc.pkg/a"));
  EXPECT_FALSE(g_txn.reads[0].second & kScanRemapLockTaken);
  EXPECT_EQ(pkg_row()->change_id, before);
  // The lock is free again for the sync engine.
  EXPECT_TRUE(ovd_.coord_task_lock.try_lock());
  ovd_.coord_task_lock.unlock();
}

TEST_F(CoordinatedFseventTest, OutcomesByPackageState) {
  struct row {
    const char* what;
    uint64_t state;
    uint64_t size;
    int64_t quota;
    bool scanned;
    bool rolled_back;
    uint64_t size_after;
  };
  const row rows[] = {
      {"lost conflict is ignored", kStateLostConflict, 100, 0, false, false, 100},
      {"a remote version being placed is rolled back", kStateShadowed, 100, 0, true, true, 100},
      {"a quota delta past the size stops at zero", 0, 100, -500, true, false, 0},
      {"a growing package grows", 0, 100, 40, true, false, 140},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    exec("delete from item_table where item_id = " + std::to_string(kPkg) + ";");
    remove("Doc.pkg");
    g_txn = txn_calls{};
    g_txn.quota_per_scan = r.quota;
    package(r.state, r.size);
    run({abs("Doc.pkg/a")});
    EXPECT_EQ(!g_txn.scans.empty(), r.scanned);
    EXPECT_EQ(!g_txn.rollbacks.empty(), r.rolled_back);
    EXPECT_EQ(pkg_row()->size, r.size_after);
  }
}

TEST_F(CoordinatedFseventTest, DeletedPackageBecomesOneFileLevelScanOfItsPath) {
  package();
  remove("Doc.pkg");
  g_txn.inner_per_scan = 0;
  run({abs("Doc.pkg/a"), abs("Doc.pkg/b")});
  ASSERT_EQ(g_txn.scans.size(), 1u);
  EXPECT_EQ(g_txn.scans[0].first, abs("Doc.pkg"));
  EXPECT_TRUE(g_txn.scans[0].second & kScanFileLevel);
}

// A package folder the db does not know becomes a package root here, scanned deeply; a folder
// that is no package is left to the scanner.
TEST_F(CoordinatedFseventTest, NewPackageAtABarePathBecomesAPackageRoot) {
  struct row {
    const char* name;
    bool becomes_root;
  };
  const row rows[] = {{"Notes.rtfd", true}, {"Plain folder", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    g_txn = txn_calls{};
    mkdir(r.name);
    write(std::string(r.name) + "/x", "1");
    std::vector<std::string> paths{abs(r.name)};
    std::vector<uint32_t> flags{kScanFileLevel};
    coordinated_fsevent(&ovd_, paths, &root_, 0, flags);
    owned_item it;
    const bool found = item_at(r.name, it);
    EXPECT_EQ(found, r.becomes_root);
    if (!r.becomes_root) {
      EXPECT_TRUE(g_txn.scans.empty());
      continue;
    }
    EXPECT_TRUE(it->state & kStatePkgRoot);
    EXPECT_EQ(it->parent_id, kRootId);
    ASSERT_EQ(g_txn.scans.size(), 1u);
    EXPECT_TRUE(g_txn.scans[0].second & kScanDeepScan);
    EXPECT_FALSE(g_txn.scans[0].second & kScanFileLevel);
    // The same folder again is the package already known, not a second one.
    std::vector<std::string> again{abs(r.name)};
    std::vector<uint32_t> again_flags{kScanFileLevel};
    coordinated_fsevent(&ovd_, again, &root_, 0, again_flags);
    EXPECT_EQ(query_int("select count(*) from item_table where filename = 'Notes.rtfd';"), 1);
  }
}

// A package moved on disk is the same package, found by the file id of what is at its new path:
// no second root is made, and while a remote rename of it is carried out its shadow row follows
// the move.
TEST_F(CoordinatedFseventTest, AMovedPackageIsFoundByItsFileIdAndItsShadowFollows) {
  package(kStatePendingRename | kStateShadowed);
  owned_item shadow;
  ASSERT_EQ(get_by_id(kPkg, shadow, 0), 0);
  ASSERT_EQ(iidb_insert_shadow_item(&ovd_, shadow.get()), 0);
  std::filesystem::rename(abs("Doc.pkg"), abs("Moved.pkg"));
  LogCapture log;
  std::vector<std::string> paths{abs("Moved.pkg")};
  std::vector<uint32_t> flags{kScanFileLevel};
  coordinated_fsevent(&ovd_, paths, &root_, 0, flags);
  EXPECT_EQ(query_int("select count(*) from item_table where filename = 'Moved.pkg';"), 0)
      << "no new package root";
  EXPECT_EQ(query_int("select count(*) from item_table where item_id = " + std::to_string(kPkg) +
                      " and (state & " + std::to_string(kStateHasLocalEdit) + ") != 0;"),
            1);
  EXPECT_EQ(query_int("select count(*) from shadow_table where item_id = " +
                      std::to_string(kPkg) + " and filename = 'Moved.pkg' and parent_id = " +
                      std::to_string(kRootId) + ";"),
            1)
      << "the shadow follows the move";
  EXPECT_EQ(query_int("select count(*) from item_table where item_id = " + std::to_string(kPkg) +
                      " and filename = 'Doc.pkg';"),
            1)
      << "the live row waits for the rename";
}

// A dead package root whose folder is still there is found again by its name and revived, not
// made a second time.
TEST_F(CoordinatedFseventTest, ADeadPackageRootStillOnDiskIsRevived) {
  package(kStateDead, 100, "Dead.rtfd");
  LogCapture log;
  run({abs("Dead.rtfd")});
  EXPECT_FALSE(pkg_row()->state & kStateDead);
  EXPECT_TRUE(log.contains("is marked dead but clearly isn't"));
  EXPECT_EQ(query_int("select count(*) from item_table where filename = 'Dead.rtfd';"), 1);
}

}  // namespace
}  // namespace ovd::testing
