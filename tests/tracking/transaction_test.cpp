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

#include "itemdb/iidb_items.h"
#include "support/temp_dir.h"
#include "sync/sync_items_fixture.h"

namespace ovd::testing {
namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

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

std::vector<uint64_t> g_added;

class ImportPkg : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    transaction_services s{};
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
  bool child(uint64_t parent, const char* name, test_item* out) {
    return iidb_get_item_by_parent_and_name(&ovd_, name, parent, out->get(), 0) == 0;
  }
  TempDir dir_;
};

TEST_F(ImportPkg, MembersBecomeItemsUnderTheLoserWithTheirTotalSize) {
  const std::string pkg = dir_.sub("gen.pkg");
  ASSERT_EQ(0, ::mkdir(pkg.c_str(), 0755));
  dir_.write_file("gen.pkg/one", "12345");
  ASSERT_EQ(0, ::mkdir((pkg + "/Contents").c_str(), 0755));
  dir_.write_file("gen.pkg/Contents/two", "abc");
  test_item loser;
  make_item(loser, id(1, 0x80), id(1, 0x81), "gen.pkg", kStatePkgRoot, kDirMode, 10,
            (uint64_t{1} << 48) | 1);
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
  EXPECT_NE(std::find(g_added.begin(), g_added.end(), two->item_id), g_added.end());
  EXPECT_EQ(std::find(g_added.begin(), g_added.end(), contents->item_id), g_added.end());
}

TEST_F(ImportPkg, MissingFolderFails) {
  test_item loser;
  make_item(loser, id(1, 0x82), id(1, 0x83), "none.pkg", kStatePkgRoot, kDirMode);
  EXPECT_EQ(-1, import_pkg_from_gen_store(&ovd_, dir_.sub("none.pkg").c_str(), loser.get(), 0,
                                          nullptr));
}

}  // namespace
}  // namespace ovd::testing
