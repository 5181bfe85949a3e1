// Which file the descriptor callback opens for an item, on a real db and root: the refusals
// first, then the purgatory, the stage, the tree, the shadow's path and the moved file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "itemdb/item_flags.h"
#include "platform/omnivel/ftr.h"
#include "sync/peer.h"
#include "support/temp_dir.h"
#include "tracking/paths_map_fixture.h"
#include "transfer/file_transfer.h"
#include "transfer/ftr_callbacks.h"

namespace ovd::testing {
namespace {

std::string g_purgatory;  // the fake purgatory's answer, empty for none
std::string g_moved;      // the fake moved-file search's answer

class FtrDescriptorTest : public PathsMapTest {
 protected:
  void SetUp() override {
    PathsMapTest::SetUp();
    root_ = make_dir("root") + "/";
    put_root(kRoot, root_, "$HOME/root");
    ASSERT_EQ(load_roots_from_iidb(&ovd_), 0);
    char ftr[OVD_PATH_MAX];
    ASSERT_GT(ftr_dir_for_root(&ovd_, kRoot, ftr, sizeof ftr), 0);
    std::filesystem::create_directories(ftr);
    svc_ = ftr_default_services();
    svc_.purgatory_path_for_item = [](ovd_state*, const item_info*, char* buf, size_t size) {
      if (g_purgatory.empty()) return -1;
      std::snprintf(buf, size, "%s", g_purgatory.c_str());
      return 0;
    };
    svc_.locate_moved_item = [](ovd_state*, const item_info*, char* buf, size_t size, int) {
      if (g_moved.empty()) return -1;
      std::snprintf(buf, size, "%s", g_moved.c_str());
      return 0;
    };
    svc_.peer_is_online = [](peer_state*) { return 1; };
    ftr_set_services(&svc_);
    g_purgatory.clear();
    g_moved.clear();
  }
  void TearDown() override {
    ftr_set_services(nullptr);
    PathsMapTest::TearDown();
  }

  std::string file(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
    return path;
  }
  void item(uint64_t id, const char* name, uint64_t state, int shadow = 0) {
    owned_item it;
    make_file(it, id, kRoot, name, state);
    it->root_id = kRoot;
    put(it.get(), shadow);
  }
  // What the descriptor of the item reads: its content, or "-1" / "refused".
  std::string opened(uint64_t id, peer_state* peer = nullptr) {
    int fd = -1;
    std::string err;
    const int rc = get_fd_for_item_with_error(&ovd_, peer, id, 0, &fd, &err);
    if (rc == omnivel::kFtrFdRefused) return "refused";
    if (rc != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_FALSE(err.empty());
      return "-1";
    }
    char buf[64] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }

  static constexpr uint64_t kRoot = 0x100;
  std::string root_;
  ftr_services svc_{};
};

TEST_F(FtrDescriptorTest, TheResolutionOrder) {
  file(root_ + "live", "tree");
  file(root_ + "gone", "old");
  file(root_ + "shadowed", "shadow copy");
  char stage[OVD_PATH_MAX];
  ASSERT_GT(ftr_stage_path(&ovd_, 0x103, kRoot, stage, sizeof stage), 0);
  file(stage, "staged");
  const std::string purg = file(base_ + "/purg-file", "from purgatory");
  const std::string moved = file(base_ + "/moved-file", "moved here");

  item(0x101, "live", 0);
  item(0x102, "fault", kStateFault);
  item(0x103, "live", kStateStaged);                    // the stage wins over the tree
  item(0x104, "gone", kStateDead);                      // dead: the purgatory first
  item(0x105, "missing", 0);                            // not at its path: the moved file
  item(0x106, "new-name", kStateInFtr | kStateShadowed);  // in transfer: the shadow's path
  item(0x106, "shadowed", kStateShadowed, 1);
  item(0x107, "live", kStateInFtr);  // in transfer and no shadow: not the tree path

  EXPECT_EQ(opened(0x101), "tree");
  EXPECT_EQ(opened(0x102), "-1") << "a fault is never opened";
  EXPECT_EQ(opened(0x103), "staged");
  EXPECT_EQ(opened(0x104), "old") << "no purgatory copy: its path in the tree";
  g_purgatory = purg;
  EXPECT_EQ(opened(0x104), "from purgatory");
  EXPECT_EQ(opened(0x101), "tree") << "a live item does not look in the purgatory";
  EXPECT_EQ(opened(0x105), "-1");
  EXPECT_EQ(opened(0x106), "shadow copy");
  EXPECT_EQ(opened(0x107), "-1");
  g_moved = moved;
  EXPECT_EQ(opened(0x105), "moved here");
  EXPECT_EQ(opened(0x107), "moved here");
  EXPECT_EQ(opened(0x999), "-1") << "no such item";
}

TEST_F(FtrDescriptorTest, APeerOutsideTheItemsCollectionsIsRefusedBeforeAnyOpen) {
  file(root_ + "live", "tree");
  item(0x101, "live", 0);
  peer_state* stranger = append_peer(&ovd_, create_peer_state(&ovd_));
  stranger->alias = 9;
  EXPECT_EQ(opened(0x101, stranger), "refused");
  {
    std::lock_guard<std::mutex> g(stranger->lock);
    stranger->flags |= kPeerMe;  // this device itself may always read
  }
  EXPECT_EQ(opened(0x101, stranger), "tree");
}

TEST_F(FtrDescriptorTest, WorkPathsAreTheRootsTransferFolderOrANameTooLongError) {
  owned_item it;
  make_file(it, 0x101, kRoot, "live", 0);
  it->root_id = kRoot;
  put(it.get());
  char want[OVD_PATH_MAX];
  const int n = ftr_dir_for_root(&ovd_, kRoot, want, sizeof want);
  ASSERT_GT(n, 0);
  char buf[OVD_PATH_MAX];
  EXPECT_EQ(ftr_get_workpath_cb(&ovd_, 0x101, buf, sizeof buf, 0), n);
  EXPECT_STREQ(buf, want);
  basalt::BSError* err = nullptr;
  EXPECT_TRUE(cnx_get_workpath_cb(&ovd_, 0x101 | kCnxTempIdBit, buf, sizeof buf, 0, &err))
      << "the chunk-store mark is not part of the id";
  EXPECT_EQ(err, nullptr);
  // One byte short of the path and its end.
  EXPECT_EQ(ftr_get_workpath_cb(&ovd_, 0x101, buf, static_cast<size_t>(n), 0), -1);
  EXPECT_FALSE(cnx_get_workpath_cb(&ovd_, 0x101, buf, static_cast<size_t>(n), 0, &err));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(bs_error_get_code(err), ENAMETOOLONG);
  basalt::BSString* text = basalt::bs_error_copy_description(err);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(basalt::bs_string_get_cstring(text), "workpath exceeds buffer length");
  basalt::bs_release(text);
  basalt::bs_release(err);
}

}  // namespace
}  // namespace ovd::testing
