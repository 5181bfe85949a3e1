// Staging metadata and the related-transfer checks on a real item db and a temp folder: a
// received blob puts only the synced attributes on the target, and an item goes live only once
// its package members and conflict losers have finished transferring.
#include "transfer/download_complete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "port/copyfile.h"
#include "support/temp_dir.h"
#include "sync/sync_items_fixture.h"

namespace ovd::testing {
namespace {

std::string g_ftr_dir;

bool has_attr(const std::string& path, const char* name) {
  char buf[64];
  return ::lgetxattr(path.c_str(), (std::string("user.") + name).c_str(), buf, sizeof buf) >= 0;
}

class DownloadComplete : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    g_ftr_dir = dir_.sub("ftr");
    ASSERT_EQ(0, ::mkdir(g_ftr_dir.c_str(), 0700));
    download_complete_services s = download_complete_default_services();
    s.ftr_dir_for_root = [](ovd_state*, uint64_t, char* buf, size_t size) {
      return std::snprintf(buf, size, "%s", g_ftr_dir.c_str());
    };
    download_complete_set_services(&s);
  }
  void TearDown() override {
    download_complete_set_services(nullptr);
    SyncItemsWorld::TearDown();
  }
  uint64_t state_of(uint64_t id) {
    test_item t;
    t->item_id = id;
    EXPECT_EQ(0, iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, t.get(), IIDB_WITH_DEAD));
    return t->state;
  }
  TempDir dir_;
};

TEST_F(DownloadComplete, ReceivedBlobAppliesOnlyTheSyncedNames) {
  const std::string src = dir_.write_file("src", "peer");
  ASSERT_EQ(0, ::lsetxattr(src.c_str(), "user.com.zarvin.ovtest.tag", "v", 1, 0));
  ASSERT_EQ(0, ::lsetxattr(src.c_str(), "user.plain.name", "n", 1, 0));
  ASSERT_EQ(0, ::lsetxattr(src.c_str(), "user.com.zarvin.acl.text", "a", 1, 0));
  ASSERT_EQ(0, ::chmod(src.c_str(), 0777));
  // The peer's container, packed with every name it had and its mode.
  const std::string packed = dir_.sub("blob");
  copyfile_state* st = copyfile_state_alloc();
  ASSERT_EQ(0, copyfile(src.c_str(), packed.c_str(), st,
                        COPYFILE_OPT_PACK | COPYFILE_OPT_STAT | COPYFILE_OPT_XATTR));
  copyfile_state_free(st);
  std::string blob = read_file(packed);
  ASSERT_FALSE(blob.empty());

  const std::string target = dir_.write_file("target", "data");
  ASSERT_EQ(0, ::chmod(target.c_str(), 0640));
  struct utimbuf old_times{1000, 1000};
  ASSERT_EQ(0, ::utime(target.c_str(), &old_times));
  test_item t;
  make_item(t, id(2, 0x40), id(2, 0x41), "target", kStateMeta);
  t->xattr_blob = static_cast<uint8_t*>(std::malloc(blob.size()));
  std::memcpy(t->xattr_blob, blob.data(), blob.size());
  t->xattr_size = blob.size();
  ASSERT_EQ(0, apply_metadata_blob_to_item(&ovd_, t.get(), target.c_str(), 0));

  EXPECT_TRUE(has_attr(target, "com.zarvin.ovtest.tag"));
  EXPECT_FALSE(has_attr(target, "plain.name"));
  EXPECT_FALSE(has_attr(target, "com.zarvin.acl.text"));
  struct stat after;
  ASSERT_EQ(0, ::lstat(target.c_str(), &after));
  EXPECT_EQ(0640u, after.st_mode & 07777);
  EXPECT_EQ(1000, after.st_mtime);
  // The temporary container is gone.
  char name[64];
  std::snprintf(name, sizeof name, "/packed-meta-0x%016llx",
                static_cast<unsigned long long>(t->item_id));
  struct stat gone;
  EXPECT_NE(0, ::lstat((g_ftr_dir + name).c_str(), &gone));
}

TEST_F(DownloadComplete, StripRemovesEveryAttributeOfTheFileNotOfALinkTarget) {
  const std::string f = dir_.write_file("f", "x");
  ASSERT_EQ(0, ::lsetxattr(f.c_str(), "user.com.zarvin.ovtest.a", "1", 1, 0));
  ASSERT_EQ(0, ::lsetxattr(f.c_str(), "user.other", "2", 1, 0));
  const std::string link = dir_.sub("link");
  ASSERT_EQ(0, ::symlink(f.c_str(), link.c_str()));
  strip_xattrs(link.c_str());
  EXPECT_TRUE(has_attr(f, "other"));
  ASSERT_EQ(0, strip_xattrs(f.c_str()));
  EXPECT_FALSE(has_attr(f, "other"));
  EXPECT_FALSE(has_attr(f, "com.zarvin.ovtest.a"));
}

TEST_F(DownloadComplete, OriginalAndLoserHoldEachOtherBack) {
  test_item orig;
  make_item(orig, id(2, 0x50), id(2, 0x51), "doc", kStateStaged | kStateConflicted);
  put(orig);
  test_item loser;
  make_item(loser, id(2, 0x52), id(2, 0x53), "doc", kStateNotLiveYet | kStateInFtr, kFileMode,
            1000, (uint64_t{2} << 48) | 1);
  loser->hardlink_id = orig->item_id;
  put(loser);
  uint64_t master = 0, aggregate = 0;
  EXPECT_EQ(1, item_has_related_file_pending_ftr(&ovd_, orig.get(), &master, &aggregate, 0));
  EXPECT_EQ(1, item_has_related_file_pending_ftr(&ovd_, loser.get(), &master, &aggregate, 0));
  EXPECT_EQ(orig->item_id, master);
  ASSERT_EQ(0, iidb_update_item_state(&ovd_, loser->item_id, kStateInFtr, kStateStaged, 0));
  loser->state = (loser->state & ~kStateInFtr) | kStateStaged;
  EXPECT_EQ(0, item_has_related_file_pending_ftr(&ovd_, loser.get(), &master, &aggregate, 0));
  EXPECT_EQ(orig->item_id, master);
  EXPECT_TRUE(aggregate & kStateNotLiveYet);
}

TEST_F(DownloadComplete, LastMemberOfAPackageClearsTheRootsTransferBits) {
  test_item root;
  make_item(root, id(2, 0x60), id(2, 0x61), "a.pkg", kStatePkgRoot | kStateInFtr | kStateNotLiveYet,
            kDirMode);
  put(root);
  test_item m1, m2;
  make_item(m1, id(2, 0x62), id(2, 0x63), "m1", kStateInPkg | kStateInFtr, kFileMode, 1000,
            root->item_id);
  m1->pkg_root_id = root->item_id;
  put(m1);
  make_item(m2, id(2, 0x64), id(2, 0x65), "m2", kStateInPkg | kStateStaged, kFileMode, 1000,
            root->item_id);
  m2->pkg_root_id = root->item_id;
  put(m2);
  uint64_t master = 0, aggregate = 0;
  EXPECT_EQ(1, item_has_related_file_pending_ftr(&ovd_, m2.get(), &master, &aggregate, 0));
  EXPECT_EQ(root->item_id, master);
  EXPECT_TRUE(state_of(root->item_id) & kStateInFtr);
  ASSERT_EQ(0, iidb_update_item_state(&ovd_, m1->item_id, kStateInFtr, kStateStaged, 0));
  EXPECT_EQ(0, item_has_related_file_pending_ftr(&ovd_, m2.get(), &master, &aggregate, 0));
  EXPECT_FALSE(state_of(root->item_id) & kStateInFtr);
  EXPECT_TRUE(aggregate & kStateNotLiveYet);
}

}  // namespace
}  // namespace ovd::testing
