// Removing, orphaning and reviving items on a temp root with a real db: what is refused, what
// goes to purgatory or the dead name, never-synced leftovers, children with and without the kill
// flag, the revive walk and its limit, and writing times and modes to files.
#include "tracking/fs_remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "itemdb/iidb_items.h"
#include "itemdb/item_flags.h"
#include "support/unprivileged.h"
#include "tracking/checksum.h"
#include "tracking/purgatory.h"
#include "tracking/scan_fixture.h"

namespace ovd::testing {
namespace {

namespace fs = std::filesystem;

// Calls the removal functions directly, without fakes, and judges them by their result, by what is
// left on disk and by the state in the db.
class FsRemoveTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    // Needs root_dir_ and ovd_, so it is built after the base fixture has set them up.
    ftr_ = root_dir_ + "/.ovd/" + data_dir_name(&ovd_) + "/ftr";
  }
  uint64_t state_of(uint64_t id) {
    owned_item it;
    // Removed and orphaned items may be dead, and a shadowed one has two rows. These flags ask for
    // the live row whether the item is dead or not.
    EXPECT_EQ(get_by_id(id, it, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW), 0);
    return it->state;
  }
  // Fills the item in memory only. A test that needs a row in the db has to call put itself.
  void file_item(owned_item& it, uint64_t id, uint64_t parent, const char* name,
                 uint64_t state = 0) {
    make_file(it, id, parent, name, state);
    it->root_id = kRootId;
  }
  std::string ftr_;
};

constexpr uint64_t kDir = 0x0001000000000100;
constexpr uint64_t kFile = 0x0001000000000101;

// The refusal comes as EPERM before the disk is touched, and it holds although these calls pass 1
// where the other removals in these tests pass 0.
TEST_F(FsRemoveTest, RootsAndLivePackageMembersAreNeverRemoved) {
  mkdir("pkg");
  write("pkg/member", "data");
  struct row {
    const char* what;
    uint64_t state;
    std::string path;
  };
  const row rows[] = {
      {"a root", kStateRootDir, root_dir_},
      {"a member of a live package", kStateInPkg, abs("pkg/member")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    owned_item it;
    file_item(it, kFile, kRootId, "x", r.state);
    EXPECT_EQ(remove_fs_item(&ovd_, it.get(), 1, r.path.c_str()), EPERM);
    EXPECT_TRUE(path_exists(r.path));
  }
}

TEST_F(FsRemoveTest, FilesGoToPurgatoryUnlessTheirDataIsNotHere) {
  struct row {
    const char* what;
    uint64_t state;
    bool aside;
  };
  const row rows[] = {
      {"a live file is moved aside", 0, true},
      {"a fault is unlinked", kStateFault, false},
      {"a file waiting for its data is unlinked", kStateNeedsFtr, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write("f.txt", std::string("bytes: ") + r.what);
    owned_item it;
    file_item(it, kFile, kRootId, "f.txt", r.state);
    uint64_t mask = 0;
    ASSERT_EQ(ovd_checksum_file(abs("f.txt").c_str(), it.get(), &mask), 0);
    char purg[OVD_PATH_MAX] = "";
    it->state &= ~kStateNeedsFtr;  // its purgatory name, had the data been here
    // The name is worked out before the removal, so the test knows where to look and can also show
    // that nothing arrived there.
    ASSERT_EQ(purgatory_path_for_item(&ovd_, it.get(), purg, sizeof purg, 0), 0);
    // The flag cleared for the naming comes back here, or the last row would be removed like an
    // ordinary live file.
    it->state = r.state;
    EXPECT_EQ(remove_fs_item(&ovd_, it.get(), 0, abs("f.txt").c_str()), 0);
    EXPECT_FALSE(path_exists(abs("f.txt")));
    EXPECT_EQ(path_exists(purg), r.aside);
    ::unlink(purg);
  }
}

// A package is moved as a whole into the ftr folder instead of being taken apart, and its member's
// row is marked as an orphan in the same step.
TEST_F(FsRemoveTest, PackageRootWaitsUnderItsDeadNameWithItsChildrenKilled) {
  mkdir("Doc.pkg");
  write("Doc.pkg/a", "member");
  put_folder(kDir, kRootId, kRootId, "Doc.pkg", kStatePkgRoot);
  owned_item member;
  file_item(member, kFile, kDir, "a", kStateInPkg);
  put(member.get());
  owned_item it;
  ASSERT_EQ(get_by_id(kDir, it), 0);
  EXPECT_EQ(remove_fs_item(&ovd_, it.get(), 0, abs("Doc.pkg").c_str()), 0);
  EXPECT_FALSE(path_exists(abs("Doc.pkg")));
  // The name carries the item id, kDir, as sixteen hex digits.
  const std::string dead = ftr_ + "/dead-0x0001000000000100";
  EXPECT_TRUE(fs::is_directory(dead));
  EXPECT_TRUE(state_of(kFile) & kStateOrphan);
}

// Only the browser's leftovers go: ".nosync" names are the only copy of what they hold.
TEST_F(FsRemoveTest, UnsyncedLeftoversAndNosyncNames) {
  struct row {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool removed;
  };
  const row rows[] = {
      {"only a .DS_Store: removed on the second try", {".DS_Store"}, {}, true},
      {"a .nosync file stays", {".DS_Store", "notes.nosync"}, {}, false},
      {"a .nosync folder stays", {}, {"cache.nosync"}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The rows whose folder stays leave it behind, so it is cleared before the next one fills it.
    remove("d");
    mkdir("d");
    for (const auto& f : r.files) write("d/" + f, "x");
    for (const auto& d : r.dirs) {
      mkdir("d/" + d);
      write("d/" + d + "/inside", "only copy");
    }
    owned_item it;
    // The item gets no row, and neither do the entries inside, so for the db everything in this
    // folder is unsynced.
    file_item(it, kDir, kRootId, "d");
    it->mode = S_IFDIR | 0755;
    const int rc = remove_fs_item(&ovd_, it.get(), 0, abs("d").c_str());
    EXPECT_EQ(rc == 0, r.removed);
    EXPECT_EQ(path_exists(abs("d")), !r.removed);
    if (!r.removed) {
      // The folder could not be emptied, so the error of the directory removal is what the caller
      // gets. The .DS_Store is gone all the same, since it is dropped before the second try.
      EXPECT_EQ(rc, ENOTEMPTY);
      EXPECT_FALSE(path_exists(abs("d/.DS_Store")));
      for (const auto& f : r.files) {
        if (f != ".DS_Store") {
          EXPECT_TRUE(path_exists(abs("d/" + f))) << f;
        }
      }
      for (const auto& d : r.dirs) EXPECT_TRUE(path_exists(abs("d/" + d + "/inside"))) << d;
    }
  }
}

// A child that is itself being deleted is finished off either way. A live one blocks the folder
// with EEXIST unless the kill flag is set.
TEST_F(FsRemoveTest, OrphaningWithAndWithoutTheKillFlag) {
  struct row {
    const char* what;
    int kill;
    int result;
    bool live_child_left;
  };
  const row rows[] = {
      {"without kill a live child stays", 0, EEXIST, true},
      {"with kill every child goes", 1, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    exec("delete from item_table where parent_id = " + std::to_string(kDir) + ";");
    mkdir("d");
    write("d/live.txt", "live");
    write("d/dying.txt", "dying");
    put_folder(kDir, kRootId, kRootId, "d", kStateDead | kStatePendingDelete);
    owned_item live, dying;
    // Both children are faults, whose files are unlinked instead of moved aside, so no row leaves
    // anything in purgatory for the next.
    file_item(live, kFile, kDir, "live.txt", kStateFault);
    file_item(dying, kFile + 1, kDir, "dying.txt", kStateDead | kStatePendingDelete | kStateFault);
    put(live.get());
    put(dying.get());
    EXPECT_EQ(orphan_children_after_parent_died(&ovd_, kDir, r.kill, abs("d").c_str()), r.result);
    EXPECT_FALSE(path_exists(abs("d/dying.txt")));
    EXPECT_FALSE(state_of(kFile + 1) & kStatePendingDelete);
    EXPECT_EQ(path_exists(abs("d/live.txt")), r.live_child_left);
    if (!r.live_child_left) {
      // A killed child is marked as an orphan that is not live yet. These are the same two flags
      // that a revive takes off again.
      EXPECT_TRUE(state_of(kFile) & kStateOrphan);
      EXPECT_TRUE(state_of(kFile) & kStateNotLiveYet);
    }
    exec("delete from item_table where item_id = " + std::to_string(kDir) + ";");
    remove("d");
  }
}

// A folder's delete that runs before its child's: the child, deleted too but still shadowed by
// the version on disk, is not something made here that keeps the folder alive.
TEST_F(FsRemoveTest, AShadowedChildWhoseDeleteIsPendingIsNoReasonToKeepTheFolder) {
  mkdir("d");
  const std::string bytes = "the version on disk";
  write("d/child.bin", bytes);
  put_folder(kDir, kRootId, kRootId, "d", kStateDead | kStatePendingDelete | kStateShadowed);
  // Two versions of one item: on_disk becomes the shadow row and carries the checksum of the real
  // bytes, deleted becomes the live row with the pending delete.
  owned_item on_disk, deleted;
  file_item(on_disk, kFile, kDir, "child.bin");
  uint64_t mask = 0;
  ASSERT_EQ(ovd_checksum_file(abs("d/child.bin").c_str(), on_disk.get(), &mask), 0);
  file_item(deleted, kFile, kDir, "child.bin", kStateDead | kStatePendingDelete | kStateShadowed);
  put(deleted.get());
  ASSERT_EQ(iidb_insert_shadow_item(&ovd_, on_disk.get()), 0);
  char purg[OVD_PATH_MAX] = "";
  // Asked for the version on disk, since its checksum describes the bytes that will be moved
  // there.
  ASSERT_EQ(purgatory_path_for_item(&ovd_, on_disk.get(), purg, sizeof purg, 0), 0);

  // The kill flag is 0, so a child counted as live would give EEXIST here, and the folder would
  // stay.
  EXPECT_EQ(orphan_children_after_parent_died(&ovd_, kDir, 0, abs("d").c_str()), 0);
  EXPECT_FALSE(path_exists(abs("d/child.bin")));
  const uint64_t state = state_of(kFile);
  EXPECT_TRUE(state & kStateDead);
  // With the file gone, neither the pending delete nor the shadow has anything left to describe;
  // only the dead flag remains.
  EXPECT_FALSE(state & (kStatePendingDelete | kStateShadowed));
  // Its bytes wait in purgatory.
  EXPECT_EQ(read_file(purg), bytes);
  ::unlink(purg);
}

// Builds a chain of dead folders two deeper than the limit, with a revived file at the bottom. The
// walk goes upwards from the file, so the folders nearest to it come back and the two at the top
// stay dead.
TEST_F(FsRemoveTest, ReviveWalksAtMostTheNearestAncestors) {
  const int depth = kMaxReviveDepth + 2;
  std::string rel;
  uint64_t parent = kRootId;
  for (int i = 0; i < depth; ++i) {
    rel += (i ? "/" : "") + std::string("d");
    mkdir(rel);
    put_folder(kDir + i, parent, kRootId, "d", kStateDead | kStatePendingDelete);
    parent = kDir + i;
  }
  write(rel + "/f.txt", "alive again");
  owned_item it;
  // The folders take the ids from kDir upwards, and kFile is kDir + 1, so the file needs an id
  // well clear of them.
  file_item(it, kFile + 500, parent, "f.txt", kStateOrphan | kStateNotLiveYet);
  put(it.get());
  // The chain is not revived up to the root, which the result reports, yet the item itself has
  // lost its orphan flags.
  EXPECT_NE(revive_parent_chain(&ovd_, it.get()), 0);
  EXPECT_FALSE(state_of(kFile + 500) & (kStateOrphan | kStateNotLiveYet));
  for (int i = 0; i < depth; ++i) {
    SCOPED_TRACE(i);
    // Folder 0 is the topmost. depth - kMaxReviveDepth is 2, so folders 0 and 1 stay dead and
    // those from 2 on are revived.
    const bool revived = i >= depth - kMaxReviveDepth;
    EXPECT_EQ((state_of(kDir + i) & kStateDead) == 0, revived);
  }
}

TEST_F(FsRemoveTest, AttributesApplyPermissionBitsOnly) {
  struct row {
    uint32_t peer_mode;
    mode_t applied;
  };
  // Setuid, setgid and sticky bits sent by a peer are dropped: 04755 becomes 0755 and 01777
  // becomes 0777, while 0600 has none and stays.
  const row rows[] = {{04755, 0755}, {02640, 0640}, {01777, 0777}, {0600, 0600}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.peer_mode);
    write("a.txt", "x");
    owned_item it;
    file_item(it, kFile, kRootId, "a.txt");
    it->mode = S_IFREG | r.peer_mode;
    it->mtime = 1600000000;
    it->file_id = inode("a.txt");
    ASSERT_EQ(update_file_attributes(&ovd_, abs("a.txt").c_str(), 0, it.get()), 0);
    struct ::stat st {};
    ASSERT_EQ(::lstat(abs("a.txt").c_str(), &st), 0);
    // The mask keeps the three special bits in view, so one that slipped through would show up
    // here.
    EXPECT_EQ(st.st_mode & 07777, r.applied);
    EXPECT_EQ(st.st_mtime, 1600000000);
  }
}

// Root ignores permission bits, so the update runs as an ordinary user for whom the file really is
// closed to writing.
TEST_F(FsRemoveTest, ReadOnlyFileIsOpenedUpOnceAndGetsItsMode) {
  write("ro.txt", "x");
  const std::string path = abs("ro.txt");
  // Only its owner or root may change a file's mode, so the file must not stay with the user who
  // runs the tests.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the child walks down to the file
  ASSERT_EQ(::chmod(root_dir_.c_str(), 0777), 0);
  const uint64_t ino = inode("ro.txt");
  // The lambda reports through its string, where empty means success. What it did to the file
  // stays on disk and is checked afterwards.
  const UnprivilegedRun run = run_unprivileged([&]() -> std::string {
    item_info ii{};
    ii.item_id = kFile;
    ii.mode = S_IFREG | 0444;
    ii.mtime = 1600000000;
    ii.file_id = ino;
    if (update_file_attributes(&ovd_, path.c_str(), 0, &ii) != 0) return "update failed";
    return "";
  });
  if (!run.ran) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.output, "");
  struct ::stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The write permission needed for the update must be gone again, with the mode back at what the
  // item says.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_mtime, 1600000000);
}

}  // namespace
}  // namespace ovd::testing
