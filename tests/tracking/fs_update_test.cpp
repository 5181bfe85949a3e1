// Carrying received updates out on disk, on a real item db and a temp root: each row gives the
// plan, the local version, the received version and what is on disk, and checks the disk after,
// the coordinated work recorded by the fakes, the plan and the received record's state.
#include "tracking/fs_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "itemdb/iidb_items.h"
#include "port/copyfile.h"
#include "port/ovd_files.h"
#include "support/temp_dir.h"
#include "sync/sync_items_fixture.h"
#include "sync/update_plan.h"
#include "tracking/fs_update_services.h"

namespace ovd::testing {
namespace {

namespace fs = std::filesystem;

// The fakes capture nothing, so all they record lands in the one global of this type. Assigning a
// fresh fs_calls{} empties every list, puts ftr_remove_result back to -1 and makes abstract_answer
// empty again; SetUp does it, and so do the table loops that count calls.
struct fs_calls {
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> deletes, attributes, orphaned, removed_aside, nested;
  std::vector<uint64_t> ftr_deleted, genstore_removed;
  // The owner pointer is kept as passed, so a test can tell a null owner from the sending peer.
  std::vector<std::pair<peer_state*, std::string>> abstracts;
  std::vector<uint64_t> started;  // last event ids
  int notes = 0;
  // What the fake ftr_remove returns. Only 0 makes it move the file to its path plus ".aside";
  // with any other value the disk stays as it was.
  int ftr_remove_result = -1;
  std::string abstract_answer;  // empty: refused
};
fs_calls g;

// Starts from the default services and replaces entries one by one, so an entry not named here
// keeps its default behaviour. A test that reaches a further service needs its fake added here.
fs_update_services fakes() {
  fs_update_services s = fs_update_default_services();
  // Only notes the two paths and reports success. The file keeps its old name on disk, which is
  // why a row with a scheduled rename still expects a.txt afterwards.
  s.schedule_rename = [](ovd_state*, item_info*, const char* from, const char* to) {
    g.renames.emplace_back(from, to);
    return 0;
  };
  // Likewise only recorded: after a scheduled delete the tests still find the file in place.
  s.schedule_delete = [](ovd_state*, item_info*, const char* path) {
    g.deletes.emplace_back(path);
    return 0;
  };
  s.has_pending_coordinated_read = [](uint64_t) { return 0; };
  s.remove_pending_coordinated_read = [](ovd_state*, uint64_t) { return 0; };
  s.set_generation_saved_state = [](ovd_state*, uint64_t, const char*, int) { return 0; };
  // Keeps the original id alone; the conflict test compares it with the item's hardlink_id.
  s.remove_from_genstore = [](ovd_state*, uint64_t original, const char*, uint32_t) {
    g.genstore_removed.push_back(original);
    return 0;
  };
  s.remove_failed_transfer = [](ovd_state*, const item_info*, peer_state*) { return 0; };
  // Fails without writing to the buffer, so no test here gets a staged path.
  s.ftr_stage_path = [](ovd_state*, uint64_t, uint64_t, char*, size_t) { return -1; };
  // The path is recorded before the result is looked at, so removed_aside counts attempts: a row
  // whose move fails still expects one entry there while the file stays.
  s.ftr_remove = [](ovd_state*, uint64_t, const char* path) {
    g.removed_aside.emplace_back(path);
    if (g.ftr_remove_result == 0) std::rename(path, (std::string(path) + ".aside").c_str());
    return g.ftr_remove_result;
  };
  s.strip_xattrs = [](const char*) { return 0; };
  s.apply_metadata_blob = [](ovd_state*, item_info*, const char*) { return 0; };
  s.ftr_add = [](ovd_state*, uint64_t, const uint8_t*) { return 0; };
  s.ftr_del = [](ovd_state*, uint64_t id) {
    g.ftr_deleted.push_back(id);
    return 0;
  };
  s.update_file_attributes = [](ovd_state*, const char* path, int, item_info*) {
    g.attributes.emplace_back(path);
    return 0;
  };
  s.orphan_children = [](ovd_state*, uint64_t, int, const char* path) {
    g.orphaned.emplace_back(path);
    return 0;
  };
  // An empty answer means -1 with the buffer untouched. Otherwise the result is the length
  // snprintf counted, a positive number and not 0, so the caller must not take a non-zero value
  // for failure.
  s.local_path_from_abstract = [](ovd_state*, peer_state* owner, const char* abstract, char* buf,
                                  size_t size) {
    g.abstracts.emplace_back(owner, abstract);
    if (g.abstract_answer.empty()) return -1;
    return std::snprintf(buf, size, "%s", g.abstract_answer.c_str());
  };
  // Starts nothing and keeps only the last event id, the value that tells a root needing an
  // initial load from one that does not.
  s.start_root = [](ovd_state*, item_info*, uint64_t last) {
    g.started.push_back(last);
    return 0;
  };
  s.add_nested_root = [](ovd_state*, item_info*, const char* path) {
    g.nested.emplace_back(path);
    return 0;
  };
  s.notify_config_activity = [](ovd_state*) {
    ++g.notes;
    return 0;
  };
  s.kill_generation = [](ovd_state*, item_info*) { return 0; };
  return s;
}

constexpr uint64_t kItem = id(2, 0x900);
constexpr uint64_t kOther = id(2, 0x901);
// No item with this id is put in the database. The rows use it only as a non-zero plan.loser_id.
constexpr uint64_t kLoser = id(2, 0x902);
constexpr uint64_t kOtherRoot = id(1, 0x20);

// Ties the item database to real folders: kRoot is registered at root_ and the tests work in its
// folder "dir", which stands for kDir. Disk effects are therefore real, while the work handed to
// the replaced services is only recorded in g.
class FsUpdateTest : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    g = fs_calls{};
    services_fs_ = fakes();
    // The address of a member is handed over, so TearDown passes null before the fixture and its
    // services_fs_ go away.
    fs_update_set_services(&services_fs_);
    root_ = dir_.sub("root");
    fs::create_directories(root_ + "/dir");
    // The root is registered on this device at its temp folder.
    test_item root;
    // The lookup goes by item id, so this is the one field filled in beforehand; the rest of the
    // root's record comes from the database.
    root->item_id = kRoot;
    ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, root.get(), 0), 0);
    // Root paths are stored with a trailing slash. The update below names kFieldLocalFilename
    // alone, so it is the only field the write asks to change.
    root->local_filename = ::strdup((root_ + "/").c_str());
    ASSERT_EQ(iidb_update_item(&ovd_, root.get(), kFieldLocalFilename, 0), 0);
    // A second root elsewhere.
    fs::create_directories(dir_.sub("other"));
    test_item other;
    // Needed by the row where the received item claims kOtherRoot as its root although its parent
    // kDir lies under kRoot: the claimed root has to exist for the mismatch to be what makes the
    // orphan.
    make_item(other, kOtherRoot, id(1, 0x120), "/home/other", kStateRootDir, kDirMode, 10, 0);
    other->root_id = kOtherRoot;
    other->local_filename = ::strdup((dir_.sub("other") + "/").c_str());
    put(other);
  }
  void TearDown() override {
    fs_update_set_services(nullptr);
    SyncItemsWorld::TearDown();
  }
  std::string at(const std::string& rel) const { return root_ + "/dir/" + rel; }
  // The id is printed as a signed 64-bit number, the same form the DELETE statements in the tests
  // use; an id with its top bit set comes out negative.
  long long shadow_rows(uint64_t item_id) {
    return query("SELECT COUNT(*) FROM shadow_table WHERE item_id = " +
                 std::to_string(static_cast<long long>(item_id)));
  }

  fs_update_services services_fs_{};
  std::string root_;
};

// What is on disk under the test folder: 'f' file, 'd' folder, '-' nothing.
struct disk_entry {
  // Relative to root_/dir, and it may climb: "../../out" names "out" in the temp folder that holds
  // root_.
  const char* rel;
  char kind;
};

// The defaults put an item in kDir under kRoot and outside any package. Rows without a local
// version write {} for it, which leaves the name null; such a version is not put in the database.
struct version {
  const char* name;
  uint64_t state;
  uint32_t mode;
  uint64_t parent = kDir;
  uint64_t pkg_root = 0;
  uint64_t root = kRoot;
};

// Rows are filled by position, so a new field must go in at the same place in every row. Inputs
// come first, then what must hold after the one call to handle_updated_fields.
struct update_row {
  const char* what;
  uint32_t plan_flags;
  uint64_t mask;
  bool local;  // the local version is in the db
  version mine;
  version theirs;
  std::vector<disk_entry> before;
  const char* other_in_db;  // another item's name in the folder, or null
  // Becomes plan.loser_id; 0 means there is no losing item. Only with a loser is a file that
  // blocks a new folder offered to ftr_remove.
  uint64_t loser;
  int ftr_remove_result;
  // Expected:
  std::vector<disk_entry> after;
  size_t renames, deletes, attributes, removed_aside, orphaned;
  // Bits that must all be set and bits that must all be clear in the received record; bits in
  // neither mask are not checked. A non-zero state_set also requires kFieldState in the plan's
  // changed fields.
  uint64_t state_set, state_clear;
  uint32_t flags_set;
  // The exact number of shadow rows for kItem; a negative value skips the check.
  long long shadows;
};

// Entries are made in list order and kind '-' makes nothing. The ASSERT returns from this helper
// only, so the calling test goes on after a failed fopen, with that failure recorded.
void make_disk(const std::string& base, const std::vector<disk_entry>& entries) {
  for (const disk_entry& e : entries) {
    const std::string p = base + "/dir/" + e.rel;
    if (e.kind == 'd') fs::create_directories(p);
    if (e.kind == 'f') {
      FILE* f = std::fopen(p.c_str(), "w");
      ASSERT_NE(f, nullptr) << p;
      // Nine bytes, the size the hard-link test gives its items for the file made here.
      std::fputs("user data", f);
      std::fclose(f);
    }
  }
}

// In the first row a.txt becomes b.txt: one rename is recorded, the disk still shows a.txt, and
// the received record carries the pending-rename and shadowed bits with one shadow row. The
// package root in the second row is renamed on disk straight away, with nothing scheduled.
const std::vector<update_row>& rows() {
  constexpr uint64_t kPlanUpd = kPlanNeedsUpdate;
  constexpr uint64_t kNewDir = kPlanNew | kPlanNeedsInsert;
  constexpr uint64_t kPkg = kStatePkgRoot;
  // Three rows with a file at "sub" differ only in the loser and in what ftr_remove answers.
  // Without a loser no move is tried; with one and -1 it is tried once and the file stays; with
  // one and 0 the file becomes sub.aside, the folder takes its place and kPlanReplayChildren is
  // set.
  static const std::vector<update_row> r = {
      {"a live file renamed outside a package is only scheduled", kPlanUpd, kFieldFilename, true,
       {"a.txt", 0, kFileMode}, {"b.txt", 0, kFileMode}, {{"a.txt", 'f'}}, nullptr, 0, -1,
       {{"a.txt", 'f'}, {"b.txt", '-'}}, 1, 0, 0, 0, 0, kStatePendingRename | kStateShadowed, 0,
       0, 1},
      {"a package root renamed at once", kPlanUpd, kFieldFilename, true,
       {"p.pkg", kPkg, kDirMode, kDir, kItem}, {"q.pkg", kPkg, kDirMode, kDir, kItem},
       {{"p.pkg", 'd'}}, nullptr, 0, -1, {{"p.pkg", '-'}, {"q.pkg", 'd'}}, 0, 0, 0, 0, 0, 0,
       kStateOrphan, 0, -1},
      {"a failed rename in a package orphans the item and its children", kPlanUpd,
       kFieldFilename, true, {"p.pkg", kPkg, kDirMode, kDir, kItem},
       {"q.pkg", kPkg, kDirMode, kDir, kItem}, {{"p.pkg", 'd'}, {"q.pkg", 'f'}}, nullptr, 0, -1,
       {{"p.pkg", 'd'}, {"q.pkg", 'f'}}, 0, 0, 0, 1, 1, kStateOrphan, 0, 0, -1},
      {"a new folder is made", kNewDir, 0, false, {}, {"sub", kStateNotLiveYet, kDirMode}, {},
       nullptr, 0, -1, {{"sub", 'd'}}, 0, 0, 1, 0, 0, 0, kStateNotLiveYet | kStateOrphan,
       kPlanReplayChildren, 0},
      {"a file in the way of a new folder is kept and the folder waits", kNewDir, 0, false, {},
       {"sub", kStateNotLiveYet, kDirMode}, {{"sub", 'f'}}, nullptr, 0, -1, {{"sub", 'f'}}, 0,
       0, 0, 0, 0, kStateOrphan | kStateNotLiveYet, 0, 0, 0},
      {"a file in the way stays while moving it aside fails", kNewDir, 0, false, {},
       {"sub", kStateNotLiveYet, kDirMode}, {{"sub", 'f'}}, nullptr, kLoser, -1,
       {{"sub", 'f'}}, 0, 0, 0, 1, 0, kStateOrphan | kStateNotLiveYet, 0, 0, 0},
      {"with a loser the file in the way is moved aside", kNewDir, 0, false, {},
       {"sub", kStateNotLiveYet, kDirMode}, {{"sub", 'f'}}, nullptr, kLoser, 0,
       {{"sub", 'd'}, {"sub.aside", 'f'}}, 0, 0, 1, 1, 0, 0, kStateOrphan | kStateNotLiveYet,
       kPlanReplayChildren, 0},
      {"a db item in the way of a new folder", kNewDir, 0, false, {},
       {"sub", kStateNotLiveYet, kDirMode}, {{"sub", 'f'}}, "sub", 0, -1, {{"sub", 'f'}}, 0, 0,
       0, 0, 0, kStateOrphan | kStateNotLiveYet, 0, 0, 0},
      {"an mtime-only change writes attributes", kPlanUpd, kFieldModTime, true,
       {"a.txt", 0, kFileMode}, {"a.txt", 0, kFileMode}, {{"a.txt", 'f'}}, nullptr, 0, -1,
       {{"a.txt", 'f'}}, 0, 0, 1, 0, 0, 0, kStateShadowed | kStatePendingRename, 0, 0},
      {"a removed file is deleted through a coordinated delete", kPlanUpd, kFieldState, true,
       {"a.txt", 0, kFileMode}, {"a.txt", kStateDead, kFileMode}, {{"a.txt", 'f'}}, nullptr, 0,
       -1, {{"a.txt", 'f'}}, 0, 1, 0, 0, 0, kStatePendingDelete | kStateShadowed, 0, 0, 1},
      {"the local version goes through a coordinated delete", kPlanUpd | kPlanWonLost, 0,
       true, {"a.txt", 0, kFileMode}, {"a.txt", 0, kFileMode}, {{"a.txt", 'f'}}, nullptr, 0, -1,
       {{"a.txt", 'f'}}, 0, 1, 0, 0, 0, 0, 0, 0, 1},
      {"a hostile name makes an orphan and touches nothing", kNewDir, 0, false, {},
       {"..", kStateNotLiveYet, kDirMode}, {}, nullptr, 0, -1, {}, 0, 0, 0, 0,
       0, kStateOrphan, 0, 0, 0},
      {"parents that lead out of the item's root make an orphan", kNewDir, 0, false, {},
       {"x", kStateNotLiveYet, kDirMode, kDir, 0, kOtherRoot}, {}, nullptr, 0, -1, {{"x", '-'}},
       0, 0, 0, 0, 0, kStateOrphan, 0, 0, 0},
      {"a name with a slash makes an orphan", kNewDir, 0, false, {},
       {"x/../../out", kStateNotLiveYet, kDirMode}, {}, nullptr, 0, -1, {{"../../out", '-'}},
       0, 0, 0, 0, 0, kStateOrphan, 0, 0, 0},
  };
  return r;
}

// Uses lstat, so a symbolic link is judged itself and not by its target: even a dangling one
// counts as 'f'. Whatever is not a folder is 'f', and any lstat error gives '-'.
char kind_at(const std::string& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return '-';
  return S_ISDIR(st.st_mode) ? 'd' : 'f';
}

TEST_F(FsUpdateTest, UpdatePlansOnDisk) {
  for (const update_row& row : rows()) {
    SCOPED_TRACE(row.what);
    g = fs_calls{};
    g.ftr_remove_result = row.ftr_remove_result;
    fs::remove_all(root_ + "/dir");
    fs::create_directories(root_ + "/dir");
    // The rows share one database. Without these deletes the item and the shadow row of an earlier
    // row would still be there, and a later row that expects 0 shadows would count 1.
    exec("DELETE FROM item_table WHERE item_id IN (" +
         std::to_string(static_cast<long long>(kItem)) + "," +
         std::to_string(static_cast<long long>(kOther)) + ")");
    exec("DELETE FROM shadow_table");
    make_disk(root_, row.before);
    if (row.other_in_db != nullptr) {
      test_item other;
      make_item(other, kOther, id(1, 0x300), row.other_in_db);
      put(other);
    }
    // The plan is built by hand from the row, so the test does not depend on how a plan is worked
    // out from two versions.
    item_update_plan plan(row.plan_flags);
    plan.changed_fields = row.mask;
    plan.loser_id = row.loser;
    if (row.local) {
      test_item mine;
      make_item(mine, kItem, id(2, 0x200), row.mine.name, row.mine.state, row.mine.mode, 1000,
                row.mine.parent);
      mine->pkg_root_id = row.mine.pkg_root;
      put(mine);
      // The plan's copy of the local version is taken from the item just stored, so both describe
      // the same version, package root included.
      ASSERT_EQ(copy_item_info(&plan.myii, mine.get()), 0);
    }
    test_item theirs;
    make_item(theirs, kItem, id(2, 0x201), row.theirs.name, row.theirs.state, row.theirs.mode,
              2000, row.theirs.parent);
    theirs->pkg_root_id = row.theirs.pkg_root;
    theirs->root_id = row.theirs.root;

    // Returns 0 for the orphan rows as well: a refused name or a blocked path is no error to the
    // caller, and shows only in the received record's state.
    ASSERT_EQ(handle_updated_fields(&ovd_, sender_, theirs.get(), &plan), 0);

    for (const disk_entry& e : row.after) EXPECT_EQ(kind_at(at(e.rel)), e.kind) << e.rel;
    // Nothing appears beside the folder, in the root or above it.
    size_t entries = 0;
    // Only "dir" and the private .ovd folder may exist in the root. The name "x/../../out" joined
    // to root_/dir would land at root_/out, which this count catches; the check below looks one
    // level higher.
    for (const auto& e : fs::directory_iterator(root_)) entries += e.path().filename() != ".ovd";
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(kind_at(dir_.sub("out")), '-');
    EXPECT_EQ(g.renames.size(), row.renames);
    EXPECT_EQ(g.deletes.size(), row.deletes);
    EXPECT_EQ(g.attributes.size(), row.attributes);
    EXPECT_EQ(g.removed_aside.size(), row.removed_aside);
    EXPECT_EQ(g.orphaned.size(), row.orphaned);
    EXPECT_EQ(theirs->state & row.state_set, row.state_set);
    EXPECT_EQ(theirs->state & row.state_clear, 0u);
    EXPECT_EQ(plan.flags & row.flags_set, row.flags_set);
    if (row.state_set != 0) {
      EXPECT_NE(plan.changed_fields & kFieldState, 0u);
    }
    if (row.shadows >= 0) {
      EXPECT_EQ(shadow_rows(kItem), row.shadows);
    }
    // Only recorded renames are compared, and both paths must be complete local ones under
    // root_/dir, not bare names.
    for (const auto& [from, to] : g.renames) {
      EXPECT_EQ(from, at(row.mine.name));
      EXPECT_EQ(to, at(row.theirs.name));
    }
  }
}

// The local generation is stored once and the loop varies only the plan. A live one that turns
// dead is removed from the store and from the engine, once each; one that was dead already causes
// neither call, so a repeated update does no second removal.
TEST_F(FsUpdateTest, ConflictGenerationTurnedDeadLeavesStoreAndEngine) {
  test_item mine;
  make_item(mine, kItem, id(2, 0x200), "a (conflict).txt", 0, kFileMode, 1000, id(2, 1));
  mine->hardlink_id = id(1, 0x700);
  put(mine);
  struct case_t {
    uint64_t mine_state;
    size_t removed;
  } cases[] = {{0, 1}, {kStateDead, 0}};
  for (const case_t& c : cases) {
    g = fs_calls{};
    item_update_plan plan(kPlanNeedsUpdate);
    plan.changed_fields = kFieldState;
    ASSERT_EQ(copy_item_info(&plan.myii, mine.get()), 0);
    // Changed in the plan's copy alone. The database row keeps state 0 in both cases, so the
    // differing outcome comes from plan.myii.
    plan.myii.state = c.mine_state;
    test_item theirs;
    make_item(theirs, kItem, id(2, 0x201), "a (conflict).txt", kStateDead, kFileMode, 1000,
              id(2, 1));
    theirs->hardlink_id = id(1, 0x700);
    ASSERT_EQ(handle_updated_fields(&ovd_, sender_, theirs.get(), &plan), 0);
    EXPECT_EQ(g.genstore_removed.size(), c.removed);
    EXPECT_EQ(g.ftr_deleted.size(), c.removed);
    if (c.removed) {
      // The store is asked by hardlink_id, not by the item's own id kItem.
      EXPECT_EQ(g.genstore_removed[0], id(1, 0x700));
    }
    EXPECT_TRUE(g.renames.empty());
    EXPECT_TRUE(g.deletes.empty());
  }
}

// A root announced by a peer: one of our network maps through our own folders (no owner), one
// from outside is placed under that peer's name; a refused abstract path creates nothing.
TEST_F(FsUpdateTest, RootsFromPeers) {
  struct case_t {
    bool in_network;
    const char* answer;
    size_t started;
  } cases[] = {{true, "/home/u/Docs/", 1}, {false, "/home/u/Collections/bob/Docs/", 1},
               {false, "", 0}};
  for (const case_t& c : cases) {
    g = fs_calls{};
    g.abstract_answer = c.answer;
    {
      // The peer's flags change under its lock, and the inner block ends before the call below:
      // std::mutex is not recursive, so a callee that locks the same peer would hang.
      std::lock_guard<std::mutex> l(sender_->lock);
      if (c.in_network) sender_->flags |= kPeerInNetwork;
      else sender_->flags &= ~kPeerInNetwork;
    }
    item_update_plan plan(kPlanNew | kPlanNeedsInsert);
    test_item theirs;
    make_item(theirs, id(2, 0x990), id(2, 0x991), "$HOME/Docs", kStateRootDir | kStateNotLiveYet,
              kDirMode, 1000, 0);
    // A root is its own root: root_id equals its item id, and its parent is 0.
    theirs->root_id = id(2, 0x990);
    ASSERT_EQ(handle_updated_fields(&ovd_, sender_, theirs.get(), &plan), 0);
    ASSERT_EQ(g.abstracts.size(), 1u);
    EXPECT_EQ(g.abstracts[0].first, c.in_network ? nullptr : sender_);
    EXPECT_EQ(g.started.size(), c.started);
    // One notification is expected in each case, even when the abstract path is refused and no
    // root starts.
    EXPECT_EQ(g.notes, 1);
    if (c.started) {
      EXPECT_EQ(g.started[0], ~0ULL);
      EXPECT_STREQ(theirs->local_filename, c.answer);
      EXPECT_EQ(theirs->state & kStateNotLiveYet, 0u);
      EXPECT_NE(plan.flags & kPlanReplayChildren, 0u);
    } else {
      // After a refusal the call still returned 0, but the record has no local path and no root
      // was started.
      EXPECT_EQ(theirs->local_filename, nullptr);
    }
  }
}

// A peer's root written at once: what is left is an update, and a local root it takes over at
// the same path is still the loser the apply turns into a remap entry and empties into it.
TEST_F(FsUpdateTest, PeerRootWrittenAtOnceKeepsTheLoserWork) {
  // Of these five flags, the insert and worth-saving ones are gone after the call, while remap,
  // lost-conflict and mark-loser-dead stay. The test compares the whole flag word, so an extra bit
  // fails it too.
  constexpr uint32_t kTakeOver = kPlanNeedsInsert | kPlanNeedsRemap | kPlanLostConflict |
                                 kPlanIdmatchMarkLoserDead | kPlanLoserWorthSaving;
  struct case_t {
    const char* what;
    uint32_t flags;
    bool local_root;  // our root at the same path is the local version and the loser
    uint64_t started;
    uint32_t flags_after;
  } cases[] = {
      {"a root new here is started with an initial load", kPlanNew | kPlanNeedsInsert, false,
       ~0ULL, kPlanNeedsUpdate | kPlanReplayChildren},
      {"a root that takes over ours keeps our root to remap", kTakeOver, true, 1,
       kPlanNeedsUpdate | kPlanReplayChildren | kPlanNeedsRemap | kPlanLostConflict |
           kPlanIdmatchMarkLoserDead},
  };
  uint64_t next = 0x990;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    g = fs_calls{};
    g.abstract_answer = root_ + "/";
    // A new id for each case, 0x990 and then 0x991, so the second does not meet the row the first
    // one wrote.
    const uint64_t theirs_id = id(2, next++);
    item_update_plan plan(c.flags);
    test_item theirs;
    make_item(theirs, theirs_id, theirs_id, "/home/docs", kStateRootDir, kDirMode, 10, 0);
    theirs->root_id = theirs_id;
    if (c.local_root) {
      plan.myii.item_id = kRoot;
      ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, &plan.myii, 0), 0);
      plan.loser_id = kRoot;
      plan.winner_id = theirs_id;
      // The local name of our root moved into the peer's root when the plan was made.
      theirs->local_filename = ::strdup(plan.myii.local_filename);
    }
    ASSERT_EQ(handle_updated_fields(&ovd_, sender_, theirs.get(), &plan), 0);
    // Exactly one start: all ones for the new root, 1 for the root that takes over a folder that
    // was already ours.
    EXPECT_EQ(g.started, std::vector<uint64_t>{c.started});
    EXPECT_EQ(plan.flags, c.flags_after);
    // The loser has to survive the switch from insert to update, because later steps find our old
    // root through it.
    EXPECT_EQ(plan.loser_id, c.local_root ? kRoot : 0u);
    test_item row;
    row->item_id = theirs_id;
    // Reading the record back shows that the call itself wrote the peer's root to the database,
    // local path included.
    ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, row.get(), 0), 0);
    EXPECT_STREQ(row->local_filename, (root_ + "/").c_str());
  }
}

// The root counts as under itself, with or without the slash. "/rx/a" only shares letters with
// "/r", so it is outside. Any ".", ".." or empty component is refused, even where the path would
// stay inside, as in "/r/a/./b", and so is a relative root.
TEST_F(FsUpdateTest, PathUnderRoot) {
  struct case_t {
    const char* root;
    const char* path;
    bool under;
  } cases[] = {
      {"/r/", "/r/a/b", true},      {"/r", "/r/a", true},       {"/r/", "/r", true},
      {"/r/", "/r/", true},         {"/r/", "/rx/a", false},    {"/r/", "/r/../etc", false},
      {"/r/", "/r/a/./b", false},   {"/r/", "/r//a", false},    {"/r/", "/other", false},
      {"relative/", "relative/a", false}, {"/r/", "/r/a/..", false},
  };
  for (const case_t& c : cases)
    EXPECT_EQ(path_is_under_root(c.root, c.path), c.under) << c.root << " " << c.path;
}

// Remap entries among the parents are followed to the folder they stand for, at most 100 times.
TEST_F(FsUpdateTest, CurrentPathThroughRemapEntries) {
  // A remap entry has no name, and its target id sits in hardlink_id.
  auto remap_entry = [&](uint64_t item_id, uint64_t target) {
    test_item e;
    // The ids 0x601, 0x602 and 0x610 lie less than 1000 apart, so the remainder differs for each
    // and the entries get distinct third arguments.
    make_item(e, item_id, id(2, 0x500) + item_id % 1000, nullptr, kStateRemapEntry, 0, 0, 0);
    e->hardlink_id = target;
    put(e);
  };
  // A chain of two: 0x601 leads to 0x602 and that to kDir, so an item whose parent is 0x601 must
  // end up in root_/dir.
  remap_entry(id(2, 0x601), id(2, 0x602));
  remap_entry(id(2, 0x602), kDir);
  remap_entry(id(2, 0x610), id(2, 0x610));  // points at itself
  struct case_t {
    uint64_t parent;
    int result;
    const char* path;
  } cases[] = {{kDir, 0, "a.txt"}, {id(2, 0x601), 0, "a.txt"}, {id(2, 0x610), ELOOP, nullptr},
               {id(2, 0x699), EINVAL, nullptr}};
  for (const case_t& c : cases) {
    test_item ii;
    make_item(ii, kItem, id(2, 0x201), "a.txt", 0, kFileMode, 1000, c.parent);
    char buf[OVD_PATH_MAX];
    // An entry that points at itself ends in ELOOP, and a parent that is not in the database gives
    // EINVAL. The buffer is read only after a success.
    EXPECT_EQ(compute_current_path(&ovd_, ii.get(), buf, sender_, nullptr), c.result);
    if (c.path != nullptr) {
      EXPECT_EQ(std::string(buf), at(c.path));
      // A successful call also changes the item it was given: its parent is now the real folder
      // and no longer the remap entry.
      EXPECT_EQ(ii->parent_id, kDir);
    }
  }
}


// The metadata blob of a file whose preferred-name attribute is value (none when null).
std::string blob_with_preferred_name(const TempDir& dir, const char* value) {
  // The file is empty, so all that can tell one blob from another is the attribute.
  const std::string f = dir.write_file("named", "");
  if (value != nullptr) {
    // The length leaves out the terminating zero, so the attribute holds the bare characters of
    // the name.
    EXPECT_EQ(::setxattr(f.c_str(), "user.com.zarvin.synced.Desktop.PreferredName", value,
                         std::strlen(value), 0),
              0);
  }
  const std::string out = dir.sub("packed");
  const int src = ::open(f.c_str(), O_RDONLY);
  const int dst = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // With the pack option the attributes are written into the contents of the second file, which is
  // what gets read back as the blob.
  EXPECT_EQ(fcopyfile(src, dst, nullptr, COPYFILE_OPT_PACK | COPYFILE_OPT_XATTR), 0);
  ::close(src);
  ::close(dst);
  // Removed so that the next call starts from a new file: rewriting the old one could keep its
  // attribute, and the case without a preferred name would then find one.
  fs::remove(f);
  return read_file(out);
}

// A preferred name from another device becomes the local filename only when it is one valid
// file name; otherwise the synced filename stays.
TEST_F(FsUpdateTest, LocalFilenameFromPreferredName) {
  struct case_t {
    const char* preferred;  // null: no attribute
    const char* local;      // expected local filename, null: none
  } cases[] = {{"Report.txt", "Report.txt"}, {nullptr, nullptr}, {"../escape", nullptr},
               {"..", nullptr}, {"a/b", nullptr}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.preferred != nullptr ? c.preferred : "none");
    const std::string blob = blob_with_preferred_name(dir_, c.preferred);
    test_item t;
    make_item(t, kItem, id(2, 0x201), "synced.txt");
    t->xattr_blob = static_cast<uint8_t*>(std::malloc(blob.size()));
    std::memcpy(t->xattr_blob, blob.data(), blob.size());
    // The blob is binary and may hold zero bytes, so its length travels beside it.
    t->xattr_size = blob.size();
    uint64_t mask = 0;
    transform_filename_if_needed(&mask, t.get());
    if (c.local == nullptr) {
      EXPECT_EQ(t->local_filename, nullptr);
      // A refused or missing name leaves the mask at 0, so no change of the local filename is
      // announced.
      EXPECT_EQ(mask, 0u);
    } else {
      ASSERT_NE(t->local_filename, nullptr);
      EXPECT_STREQ(t->local_filename, c.local);
      EXPECT_EQ(mask, kFieldLocalFilename);
    }
    // Holds in every case: the preferred name goes beside the synced filename and does not replace
    // it.
    EXPECT_STREQ(t->filename, "synced.txt");
  }
}


// A received file of a hard-link group is linked to a sibling that is there, waits for one that
// is transferring, and is fetched when it is the first of its group.
TEST_F(FsUpdateTest, HardLinkedFiles) {
  constexpr uint64_t kGroup = id(2, 0x777);
  struct case_t {
    const char* what;
    bool sibling;
    uint64_t sibling_state;
    bool same_checksum;
    char disk_after;  // at the new path
    uint64_t state_set;
    bool still_needs_ftr;
  } cases[] = {
      {"linked to the sibling", true, 0, true, 'f', 0, false},
      {"linked but the data differs", true, 0, false, 'f', 0, true},
      {"the sibling is transferring", true, kStateInFtr, true, '-', kStateNeedsCreation, false},
      {"the first of its group", false, 0, true, '-', 0, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/dir");
    fs::create_directories(root_ + "/dir");
    // Takes away the sibling of the case before, so that the last case really finds nobody in its
    // group.
    exec("DELETE FROM item_table WHERE item_id = " + std::to_string(static_cast<long long>(kOther)));
    if (c.sibling) {
      test_item sib;
      make_item(sib, kOther, id(1, 0x300), "first.bin", c.sibling_state);
      sib->hardlink_id = kGroup;
      sib->checksum[0] = 0x02;
      sib->size = 9;
      put(sib);
      make_disk(root_, {{"first.bin", 'f'}});
    }
    // The plan asks for a transfer from the start. A link to a sibling with the same checksum
    // drops that flag; with different data the link is made and the flag stays.
    item_update_plan plan(kPlanNew | kPlanNeedsInsert | kPlanNeedsFtr);
    test_item theirs;
    make_item(theirs, kItem, id(2, 0x201), "second.bin", kStateNotLiveYet);
    theirs->hardlink_id = kGroup;
    theirs->checksum[0] = 0x02;
    // The first checksum byte stays equal and only the second differs, so the group and the size
    // match while the data does not.
    if (!c.same_checksum) theirs->checksum[1] = 0x77;
    theirs->size = 9;
    ASSERT_EQ(handle_updated_fields(&ovd_, sender_, theirs.get(), &plan), 0);
    EXPECT_EQ(kind_at(at("second.bin")), c.disk_after);
    if (c.disk_after == 'f') {
      // Two names for one file give a count of 2; a copy would show 1.
      EXPECT_EQ(fs::hard_link_count(at("second.bin")), 2u);
      EXPECT_EQ(theirs->state & kStateNotLiveYet, 0u);
    }
    EXPECT_EQ(theirs->state & c.state_set, c.state_set);
    EXPECT_EQ((plan.flags & kPlanNeedsFtr) != 0, c.still_needs_ftr);
  }
}

}  // namespace
}  // namespace ovd::testing
