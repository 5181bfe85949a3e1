// Two devices run as a user runs them, with an account that names only the person: syncing is
// switched on with ovdctl, both take the documents folder as their root and find each other
// through discovery alone; no cloud is ever involved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/db_rows.h"
#include "e2e/devices.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

constexpr int64_t kNimbrelFlag = 0x200;

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(AccountSyncE2e, DevicesOfOnePersonSyncTheirDocumentsWithoutACloud) {
  DeviceSet d(2, DeviceMode::account);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(d.start(i)) << d.outputs();
    ASSERT_TRUE(d.sync_on(i)) << d.outputs();
    // Syncing came back on and, once the start-up has set it up again, the documents folder is
    // the root of the collection.
    std::string status;
    EXPECT_TRUE(wait_until(
        [&] {
          status = run_ovdctl(d[i], d.socket(i), {"status", d.root(i)}).out;
          return status.substr(0, status.find('\n')) == d.root(i) + ": Current";
        },
        std::chrono::seconds(60)))
        << status << d.outputs();
    ASSERT_TRUE(is_dir(d.root(i)));
  }
  const std::string a = d.root(0);
  const std::string b = d.root(1);

  // Made on A: a tree of folders and files, which reaches B with the same bytes.
  ASSERT_EQ(::mkdir((a + "/project").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/project/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/project/gone").c_str(), 0755), 0);
  std::ofstream(a + "/project/sub/plan.txt") << "made on A";
  std::ofstream(a + "/project/doomed.txt") << std::string(20000, 'd');
  ASSERT_TRUE(d.wait_tree(1, [](const auto& t) { return t.count("project/doomed.txt") != 0; }))
      << d.outputs();
  ASSERT_TRUE(d.wait_trees_equal()) << tree_difference(disk_tree(a), disk_tree(b)) << d.outputs();
  EXPECT_EQ(read_file(b + "/project/sub/plan.txt"), "made on A");

  // On B: an edit of a file and of a folder's permissions, and deletes of a file and a folder,
  // reach A.
  std::ofstream(b + "/project/sub/plan.txt", std::ios::trunc) << "edited on B, longer than before";
  ASSERT_EQ(::chmod((b + "/project/sub").c_str(), 0700), 0);
  ASSERT_EQ(::unlink((b + "/project/doomed.txt").c_str()), 0);
  ASSERT_EQ(::rmdir((b + "/project/gone").c_str()), 0);
  ASSERT_TRUE(d.wait_tree(0, [&](const auto& t) {
    auto sub = t.find("project/sub");
    return sub != t.end() && sub->second.mode == 0700 && t.count("project/doomed.txt") == 0 &&
           t.count("project/gone") == 0 &&
           read_file(a + "/project/sub/plan.txt") == "edited on B, longer than before";
  })) << tree_difference(disk_tree(a), disk_tree(b)) << d.outputs();
  ASSERT_TRUE(d.wait_trees_equal()) << tree_difference(disk_tree(a), disk_tree(b)) << d.outputs();
  ASSERT_TRUE(d.stop_all()) << d.outputs();

  // The file's row reached B with its size and checksum; neither db knows a cloud peer.
  std::vector<db_row> rows[2];
  for (int i = 0; i < 2; ++i) {
    const std::string db = d[i].data_dir(false) + "/item-info.db";
    rows[i] = read_item_rows(db);
    for (int64_t flags : read_peer_flags(db))
      EXPECT_EQ(flags & kNimbrelFlag, 0) << "device " << i;
  }
  const tree_view on_a(rows[0], "Rovane Documents");
  const tree_view on_b(rows[1], "Rovane Documents");
  const db_row* fa = on_a.live("project/sub/plan.txt");
  const db_row* fb = on_b.live("project/sub/plan.txt");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fa->size, fb->size);
  EXPECT_EQ(fa->checksum, fb->checksum);
  for (const char* gone : {"project/gone", "project/doomed.txt"}) {
    EXPECT_EQ(on_a.live(gone), nullptr) << gone;
    EXPECT_NE(on_a.dead(gone), nullptr) << gone;
  }
}

}  // namespace
}  // namespace ovd::testing
