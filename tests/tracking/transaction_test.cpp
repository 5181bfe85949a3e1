// Package transactions: removing stage trees never reaches through a link, and a loser package
// kept in the generational store becomes items under its root on a real db.
#include "tracking/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>
#include <filesystem>
#include <fcntl.h>

#include "itemdb/iidb_items.h"
#include "support/temp_dir.h"
#include "sync/sync_items_fixture.h"
#include "platform/omnivel/file_ops.h"
#include "support/temp_dir.h"
#include "transfer/download_complete.h"

namespace ovd::testing {
namespace {

// Because lstat looks at the entry itself, a link counts as present even when its target is gone.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// One link lies at the top of the tree and one a level down, so both the first level and the
// recursion must unlink a link instead of descending into it. The file outside/keep would be lost
// if either followed its link.
TEST(CleanupDir, RemovesTheTreeButNothingBehindALink) {
  TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.sub("outside").c_str(), 0755));
  dir.write_file("outside/keep", "k");
  ASSERT_EQ(0, ::mkdir(dir.sub("tree").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(dir.sub("tree/sub").c_str(), 0755));
  dir.write_file("tree/a", "a");
  dir.write_file("tree/sub/b", "b");
  ASSERT_EQ(0, ::symlink(dir.sub("outside").c_str(), dir.sub("tree/link").c_str()));
  ASSERT_EQ(0, ::symlink(dir.sub("outside").c_str(), dir.sub("tree/sub/link2").c_str()));
  cleanup_dir(dir.sub("tree").c_str());
  EXPECT_FALSE(exists(dir.sub("tree")));
  EXPECT_TRUE(exists(dir.sub("outside/keep")));

  // A link standing where the folder was expected: the link goes, its target stays.
  ASSERT_EQ(0, ::symlink(dir.sub("outside").c_str(), dir.sub("alias").c_str()));
  cleanup_dir(dir.sub("alias").c_str());
  EXPECT_FALSE(exists(dir.sub("alias")));
  EXPECT_TRUE(exists(dir.sub("outside/keep")));
}

// Ids passed to the ftr_add stub. It lives outside the fixture because the stub is a lambda
// without captures and cannot reach fixture members.
std::vector<uint64_t> g_added;

class ImportPkg : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    // Starting from the defaults replaces just the one service, so the import walks a real folder
    // and writes real rows.
    transaction_services s = transaction_default_services();
    s.ftr_add = [](ovd_state*, uint64_t id, const uint8_t*) {
      g_added.push_back(id);
      return 0;
    };
    transaction_set_services(&s);
    g_added.clear();
  }
  void TearDown() override {
    transaction_set_services(nullptr);
    SyncItemsWorld::TearDown();
  }
  // Finds a member by parent and name, since the import gives it an id that the test cannot know
  // beforehand.
  bool child(uint64_t parent, const char* name, test_item* out) {
    return iidb_get_item_by_parent_and_name(&ovd_, name, parent, out->get(), 0) == 0;
  }
  TempDir dir_;
};

// Each entry of the folder gets a row whose parent follows the folder tree, so "two" hangs under
// Contents, while pkg_root_id names the loser at every depth. The loser's size becomes the sum of
// its files: 5 bytes of "12345" and 3 of "abc" make 8.
TEST_F(ImportPkg, MembersBecomeItemsUnderTheLoserWithTheirTotalSize) {
  const std::string pkg = dir_.sub("gen.pkg");
  ASSERT_EQ(0, ::mkdir(pkg.c_str(), 0755));
  dir_.write_file("gen.pkg/one", "12345");
  ASSERT_EQ(0, ::mkdir((pkg + "/Contents").c_str(), 0755));
  dir_.write_file("gen.pkg/Contents/two", "abc");
  test_item loser;
  make_item(loser, id(1, 0x80), id(1, 0x81), "gen.pkg", kStatePkgRoot, kDirMode, 10,
            (uint64_t{1} << 48) | 1);
  // These two values are set on the loser so that the checks below can see them handed down to the
  // members.
  loser->owner_id = 2;
  loser->last_editor_id = id(2, 0x99);
  ASSERT_EQ(0, import_pkg_from_gen_store(&ovd_, pkg.c_str(), loser.get(), 0, nullptr));
  EXPECT_EQ(8u, loser->size);

  test_item one, contents, two;
  ASSERT_TRUE(child(loser->item_id, "one", &one));
  ASSERT_TRUE(child(loser->item_id, "Contents", &contents));
  ASSERT_TRUE(child(contents->item_id, "two", &two));
  for (test_item* t : {&one, &contents, &two}) {
    EXPECT_EQ(loser->item_id, (*t)->pkg_root_id);
    EXPECT_TRUE((*t)->state & kStateInPkg);
    EXPECT_EQ(kRoot, (*t)->root_id);
    EXPECT_EQ(id(2, 0x99), (*t)->last_editor_id);
    EXPECT_EQ(kDocs, (*t)->membership);
  }
  EXPECT_EQ(5u, one->size);
  EXPECT_EQ(2, one->owner_id);
  // Only files are servable.
  EXPECT_EQ(2u, g_added.size());
  // The order in which a folder's entries are read is not fixed, so the ids are searched for and
  // not compared by position.
  EXPECT_NE(std::find(g_added.begin(), g_added.end(), two->item_id), g_added.end());
  EXPECT_EQ(std::find(g_added.begin(), g_added.end(), contents->item_id), g_added.end());
}

// A folder that cannot be found must give an error and not pass for a package without members.
TEST_F(ImportPkg, MissingFolderFails) {
  test_item loser;
  make_item(loser, id(1, 0x82), id(1, 0x83), "none.pkg", kStatePkgRoot, kDirMode);
  EXPECT_EQ(-1, import_pkg_from_gen_store(&ovd_, dir_.sub("none.pkg").c_str(), loser.get(), 0,
                                          nullptr));
}

// Set in PkgLive::SetUp and read by ftr_dir, so the service stub and the helpers that build staged
// names agree on one folder.
std::string g_ftr;
std::string g_fail_rename_from;  // a rename of this path fails (EIO)
bool g_links_fail = false;

// Returns the same folder whatever root is asked for. Like the real function, it hands back the
// full length even if the buffer cuts the text.
int ftr_dir(ovd_state*, uint64_t, char* buf, size_t size) {
  return std::snprintf(buf, size, "%s", g_ftr.c_str());
}

// Serves two kinds of check: 0 means that nothing is at the path, and an equal number before and
// after means the same file. A hard link keeps the inode number, while a copy gets a new one.
ino_t inode(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A root folder in a temp dir holding the live package "doc.pkg" with members a, b and sub/c;
// the next version changes b (staged) and keeps the others.
class PkgLive : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    char buf[4096];
    // The temp folder may itself be reached through a link, as /tmp is on some systems; resolving
    // it first keeps links out of the paths built from it.
    ASSERT_NE(nullptr, ::realpath(dir_.path().c_str(), buf));
    base_ = buf;
    g_ftr = base_ + "/ftr";
    ASSERT_EQ(0, ::mkdir(g_ftr.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((base_ + "/root").c_str(), 0755));
    // These outlive a test. The last row of the failure table leaves g_links_fail set, and without
    // this reset a later test would copy files where it expects links.
    g_fail_rename_from.clear();
    g_links_fail = false;
    transaction_services s = transaction_default_services();
    s.ftr_dir_for_root = ftr_dir;
    s.update_file_attributes = [](ovd_state*, const char*, int, item_info*) { return 0; };
    s.ftr_add = [](ovd_state*, uint64_t, const uint8_t*) { return 0; };
    s.ftr_del = [](ovd_state*, uint64_t) { return 0; };
    // Fails for one exact source path, so a test can break a single step of the swap while the
    // other renames really happen.
    s.rename = [](const char* from, const char* to) {
      if (g_fail_rename_from == from) {
        errno = EIO;
        return -1;
      }
      return omnivel::OVRename(from, to);
    };
    // EXDEV is what link() reports when the two paths are on different file systems, the case in
    // which the files have to be copied.
    s.link = [](const char* from, const char* to) {
      if (g_links_fail) {
        errno = EXDEV;
        return -1;
      }
      return omnivel::OVLink(from, to);
    };
    transaction_set_services(&s);
    // The download code has a service table of its own; it must point at the same ftr folder, or
    // the two would look for staged files in different places.
    download_complete_services d = download_complete_default_services();
    d.ftr_dir_for_root = ftr_dir;
    download_complete_set_services(&d);

    make_item(root_, kRootId, id(1, 0x201), "root", kStateRootDir, kDirMode, 10, 0);
    root_->local_filename = ::strdup((base_ + "/root").c_str());
    root_->root_id = kRootId;
    put(root_);
    // The 50 is the modification time that the weak-package test later expects on the live folder.
    make_item(pkg_, kPkg, id(2, 0x211), "doc.pkg", kStatePkgRoot, kDirMode, 50, kRootId);
    pkg_->root_id = kRootId;
    pkg_->local_rank = 2000000;
    put(pkg_);
    member(a_, kA, "a", kPkg, 0);
    member(b_, kB, "b", kPkg, kStateStaged | kStateNotLiveYet);
    member(sub_, kSub, "sub", kPkg, 0, kDirMode);
    member(c_, kC, "c", kSub, 0);
    live_ = base_ + "/root/doc.pkg";
  }
  void TearDown() override {
    transaction_set_services(nullptr);
    download_complete_set_services(nullptr);
    SyncItemsWorld::TearDown();
  }
  // Stores a member's row but makes no file. Its rank differs by id and stays below the package's
  // 2000000: kA ends in 0x20, which gives 1500032.
  void member(test_item& t, uint64_t id_, const char* name, uint64_t parent, uint64_t state,
              uint32_t mode = kFileMode) {
    make_item(t, id_, id_ + 1, name, kStateInPkg | state, mode, 20, parent);
    t->root_id = kRootId;
    t->pkg_root_id = kPkg;
    t->local_rank = 1500000 + (id_ & 0xff);
    put(t);
  }
  // Makes the files on disk only, since SetUp has already stored the rows. A test of a first
  // version leaves this out.
  void make_old_version() {
    ASSERT_EQ(0, ::mkdir(live_.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((live_ + "/sub").c_str(), 0755));
    dir_.write_file("root/doc.pkg/a", "old a");
    dir_.write_file("root/doc.pkg/b", "old b");
    dir_.write_file("root/doc.pkg/sub/c", "old c");
  }
  // Builds the name under which a downloaded file waits in the ftr folder: the id as sixteen hex
  // digits with leading zeros. It does not create the file.
  std::string staged(uint64_t id_) {
    char p[4096];
    std::snprintf(p, sizeof p, "%s/stage-0x%016llx", g_ftr.c_str(),
                  static_cast<unsigned long long>(id_));
    return p;
  }
  // Where the next version is put together before the swap. The same name with ".old" takes the
  // version being replaced, so both trees stay inside ftr.
  std::string stage_pkg() {
    char p[4096];
    std::snprintf(p, sizeof p, "%s/pkg-0x%016llx", g_ftr.c_str(),
                  static_cast<unsigned long long>(kPkg));
    return p;
  }
  static constexpr uint64_t kRootId = id(1, 0x200);
  static constexpr uint64_t kPkg = id(2, 0x210);
  // The ids are spaced out because an item's change id is its id plus one; neighbouring values
  // would collide.
  static constexpr uint64_t kA = id(2, 0x220), kB = id(2, 0x230), kSub = id(2, 0x240),
                            kC = id(2, 0x250);
  TempDir dir_;
  std::string base_, live_;
  test_item root_, pkg_, a_, b_, sub_, c_;
};

TEST_F(PkgLive, NextVersionKeepsUnchangedFilesAsLinksAndTheOldVersionGoes) {
  make_old_version();
  const ino_t a_before = inode(live_ + "/a");
  const ino_t c_before = inode(live_ + "/sub/c");
  const std::string b_new = staged(kB);
  ASSERT_EQ(0, ::close(::open(b_new.c_str(), O_CREAT | O_WRONLY, 0600)));
  // write_file takes a path relative to the temp folder, so the ftr folder and the slash after it
  // are cut off the absolute name and "ftr/" is put in front.
  dir_.write_file("ftr/" + b_new.substr(g_ftr.size() + 1), "new b");
  // A leftover old tree of an earlier swap.
  ASSERT_EQ(0, ::mkdir((stage_pkg() + ".old").c_str(), 0755));
  // The leftover must not be empty: rename() cannot replace a folder with entries in it, so the
  // tree has to be cleared before the old version can move there.
  dir_.write_file("ftr/" + stage_pkg().substr(g_ftr.size() + 1) + ".old/junk", "j");

  ASSERT_EQ(0, make_pkg_live(&ovd_, pkg_.get(), live_.c_str(), 0));
  EXPECT_EQ(a_before, inode(live_ + "/a"));
  EXPECT_EQ(c_before, inode(live_ + "/sub/c"));
  EXPECT_EQ("new b", read_file(live_ + "/b"));
  EXPECT_EQ(0u, inode(stage_pkg()));
  EXPECT_EQ(0u, inode(stage_pkg() + ".old"));
  EXPECT_EQ(0u, inode(b_new));
  // Nothing of the swap lies beside the live package, where it would be synced.
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(base_ + "/root"))
    beside.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{"doc.pkg"}, beside);
}

TEST_F(PkgLive, FirstVersionReplacesThePlaceholderWithoutAnOldStep) {
  ASSERT_EQ(0, ::mkdir(live_.c_str(), 0755));  // the placeholder of a package not live yet
  pkg_->state |= kStateNotLiveYet;
  // With no earlier version there is nothing to link to, so each file has to be staged. The folder
  // sub is left out because building the tree creates it.
  for (uint64_t m : {kA, kB, kC}) {
    ASSERT_EQ(0, iidb_update_item_state(&ovd_, m, 0, kStateStaged | kStateNotLiveYet, 0));
    dir_.write_file("ftr/" + staged(m).substr(g_ftr.size() + 1), "data");
  }
  ASSERT_EQ(0, make_pkg_live(&ovd_, pkg_.get(), live_.c_str(), 0));
  EXPECT_EQ("data", read_file(live_ + "/a"));
  EXPECT_EQ("data", read_file(live_ + "/sub/c"));
  EXPECT_FALSE(pkg_->state & kStateNotLiveYet);
  EXPECT_EQ(0u, inode(stage_pkg() + ".old"));
  // The members left the stage.
  test_item b;
  // b_ still holds the values from SetUp, so the row is read afresh to see what the db now says.
  b->item_id = kB;
  ASSERT_EQ(0, iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, b.get(), 0));
  EXPECT_FALSE(b->state & (kStateStaged | kStateNotLiveYet));
}

// A missing staged file has to stop the work before the live tree is touched. A failed swap has to
// leave the very same old tree live, which the unchanged inode of "a" shows; a rebuilt copy would
// have another number. Refused links are no failure, they just turn unchanged files into copies.
TEST_F(PkgLive, FailedPlacementOrSwapLeavesTheOldVersionLive) {
  struct row {
    const char* name;
    bool stage_b;       // b's staged file exists
    bool links_fail;    // hard links refused: unchanged files are copied
    bool fail_swap;     // the stage-to-live rename fails
    int expected;
  };
  const row rows[] = {
      {"b not staged", false, false, false, -1},
      {"swap fails", true, false, true, -1},
      {"links refused", true, true, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A failed row keeps its half-built tree on purpose, and an earlier row changes the live one,
    // so both are cleared to keep the rows independent.
    std::filesystem::remove_all(live_);
    std::filesystem::remove_all(stage_pkg());
    make_old_version();
    const ino_t a_before = inode(live_ + "/a");
    if (r.stage_b) dir_.write_file("ftr/" + staged(kB).substr(g_ftr.size() + 1), "new b");
    g_links_fail = r.links_fail;
    // The stage tree is the source of the step that puts the new version live, so just that rename
    // fails.
    g_fail_rename_from = r.fail_swap ? stage_pkg() : "";
    // Folds any nonzero return into -1, as the table tells success from failure only.
    EXPECT_EQ(r.expected, make_pkg_live(&ovd_, pkg_.get(), live_.c_str(), 0) == 0 ? 0 : -1);
    if (r.expected == 0) {
      EXPECT_EQ("new b", read_file(live_ + "/b"));
      EXPECT_EQ("old a", read_file(live_ + "/a"));
      EXPECT_EQ("old c", read_file(live_ + "/sub/c"));
      EXPECT_NE(a_before, inode(live_ + "/a"));  // a copy
    } else {
      EXPECT_EQ("old b", read_file(live_ + "/b"));
      EXPECT_EQ(a_before, inode(live_ + "/a"));
      EXPECT_NE(0u, inode(stage_pkg()));  // kept for the next attempt
    }
    ::unlink(staged(kB).c_str());
  }
}

std::vector<std::string> g_engine;  // "del <id>" / "add <id>"
// Filled by the make_item_live stub with the member's name, a space and its live path.
std::vector<std::string> g_made_live;

// A weak package is not built in the stage and swapped in as a whole. Its waiting members are
// handed one at a time to make_item_live, with paths inside the live folder.
TEST_F(PkgLive, WeakPackageMembersGoLiveOneByOneAndTheRootGetsItsTimesAndOwnerBits) {
  // Begins from the defaults again, which drops the stubs from SetUp. Among them is the
  // update_file_attributes stub that does nothing; with it, the checks of mode and time below
  // could not hold.
  transaction_services s = transaction_default_services();
  s.ftr_dir_for_root = ftr_dir;
  s.make_item_live = [](ovd_state*, item_info* ii, const char*, const char* live, int) {
    g_made_live.push_back(std::string(ii->filename) + " " + live);
    return 0;
  };
  transaction_set_services(&s);
  g_made_live.clear();
  // kC does not get the not-live bit, so no call is expected for it.
  for (uint64_t m : {kA, kB})
    ASSERT_EQ(0, iidb_update_item_state(&ovd_, m, 0, kStateWeakPkg | kStateNotLiveYet, 0));
  pkg_->state |= kStateWeakPkg | kStateFault;
  pkg_->mode = 040755;
  ASSERT_EQ(0, make_pkg_live(&ovd_, pkg_.get(), live_.c_str(), 0));
  struct stat st;
  ASSERT_EQ(0, ::lstat(live_.c_str(), &st));
  // Of the recorded mode 0755 just the owner's bits arrive on the folder, which gives 0700.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(50, st.st_mtime);
  EXPECT_FALSE(pkg_->state & kStateFault);
  // Sorted because the test does not depend on the order in which the members are visited.
  std::sort(g_made_live.begin(), g_made_live.end());
  EXPECT_EQ((std::vector<std::string>{"a " + live_ + "/a", "b " + live_ + "/b"}), g_made_live);
  EXPECT_EQ(0u, inode(stage_pkg()));  // nothing was built in the stage
}

// Once the staged file is gone, the engine's entry must fit what remains. Without a shadow the
// entry is deleted; a shadow with the same checksum needs no call; one with another checksum has
// its entry deleted and added again, in that order.
TEST_F(PkgLive, UnstagingReRegistersOnlyAChangedChecksum) {
  transaction_services s = transaction_default_services();
  s.ftr_dir_for_root = ftr_dir;
  // Really unlinks, so that the test can check that the staged file has gone.
  s.ftr_remove = [](ovd_state*, uint64_t, const char* path) { return ::unlink(path); };
  s.ftr_del = [](ovd_state*, uint64_t id_) {
    // Keeps the low twelve bits to make the text short: kB ends in 0x230, which prints as 560.
    g_engine.push_back("del " + std::to_string(id_ & 0xfff));
    return 0;
  };
  s.ftr_add = [](ovd_state*, uint64_t id_, const uint8_t*) {
    g_engine.push_back("add " + std::to_string(id_ & 0xfff));
    return 0;
  };
  transaction_set_services(&s);
  struct row {
    const char* name;
    bool shadowed;
    bool same_checksum;
    std::vector<std::string> engine;
  } rows[] = {
      {"not shadowed", false, true, {"del 560"}},
      {"shadow with the same checksum", true, true, {}},
      {"shadow with another checksum", true, false, {"del 560", "add 560"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    g_engine.clear();
    test_item b;
    b->item_id = kB;
    ASSERT_EQ(0, iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, b.get(), 0));
    b->checksum[0] = 1;
    if (r.shadowed) {
      test_item shadow;
      ASSERT_EQ(0, copy_item_info(shadow.get(), b.get()));
      // The copy has taken over b's first checksum byte, 1, so writing 2 makes the two differ.
      if (!r.same_checksum) shadow->checksum[0] = 2;
      ASSERT_EQ(0, iidb_insert_shadow_item(&ovd_, shadow.get()));
      b->state |= kStateShadowed;
    }
    b->state |= kStateStaged;
    dir_.write_file("ftr/" + staged(kB).substr(g_ftr.size() + 1), "x");
    ASSERT_EQ(0, remove_shadow_and_staged_item(&ovd_, b.get(), 0, nullptr));
    EXPECT_EQ(r.engine, g_engine);
    EXPECT_EQ(0u, inode(staged(kB)));
    EXPECT_FALSE(b->state & (kStateShadowed | kStateStaged));
  }
}

// A pending delete may remove the file only while its inode and modification time match the row,
// so that a file edited in the meantime survives. The pending bit is cleared in both cases.
TEST_F(PkgLive, WeakMemberPendingDeleteGoesOnlyWhileItIsTheRecordedFile) {
  ASSERT_EQ(0, ::mkdir(live_.c_str(), 0755));
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed since" : "as recorded");
    const std::string p = dir_.write_file("root/doc.pkg/a", "a");
    struct stat st;
    ASSERT_EQ(0, ::lstat(p.c_str(), &st));
    test_item a;
    a->item_id = kA;
    ASSERT_EQ(0, iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, a.get(), IIDB_WITH_DEAD));
    a->state |= kStateWeakPkg | kStateDead | kStatePendingDelete;
    a->file_id = st.st_ino;
    // In the changed case the row's time is 5 seconds behind the file's while the inode still
    // matches, so the time alone has to save the file.
    a->mtime = st.st_mtime - (changed ? 5 : 0);
    ASSERT_EQ(0, real_unstage_item_cb(&ovd_, a.get(), 0));
    // The file must still be there exactly when it was changed.
    EXPECT_EQ(changed, inode(p) != 0);
    EXPECT_FALSE(a->state & kStatePendingDelete);
    ::unlink(p.c_str());
  }
}

}  // namespace
}  // namespace ovd::testing
