// Devices that get back what they had: a file put back after its delete comes from the peer's
// purgatory rather than over the wire, and a root emptied behind a stopped daemon's back makes it
// start afresh instead of deleting everywhere.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "e2e/devices.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

using tree = std::map<std::string, disk_entry>;

// The peer folders (named by each identity's UUID) of a home's data folder that hold a db.
std::set<std::string> peer_folders(const OvdProcess& p) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(p.home() + "/data/Zarvin Computer/Omnivel", ec))
    if (e.path().filename().string().rfind("peer-", 0) == 0 &&
        std::filesystem::exists(e.path() / "item-info.db", ec))
      out.insert(e.path().filename().string());
  return out;
}

class RecoveryE2e : public ::testing::Test {
 protected:
  DeviceSet d_{2, DeviceMode::account};
  std::string a(const std::string& rel) const { return d_.root(0) + "/" + rel; }
  std::string b(const std::string& rel) const { return d_.root(1) + "/" + rel; }
  void TearDown() override { EXPECT_TRUE(d_.stop_all()) << d_.outputs(); }
  ::testing::AssertionResult trees_equal() {
    if (d_.wait_trees_equal()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << tree_difference(disk_tree(d_.root(0)), disk_tree(d_.root(1))) << "\n"
           << d_.outputs();
  }
};

TEST_F(RecoveryE2e, AFilePutBackAfterItsDeleteReturnsFromThePeersPurgatory) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d_.start_syncing(i)) << d_.outputs();
  const std::string bytes = pattern_bytes(300000, 'r');
  const std::string staged = d_[0].home() + "/staged";
  write_bytes(staged, bytes);
  ASSERT_EQ(::rename(staged.c_str(), a("comeback.bin").c_str()), 0);
  write_bytes(a("stays.txt"), "never touched");
  ASSERT_TRUE(d_.wait_tree(1, [](const tree& t) { return t.count("comeback.bin") != 0; }))
      << d_.outputs();
  ASSERT_TRUE(trees_equal());
  const ino_t original = inode_of(b("comeback.bin"));
  ASSERT_NE(original, 0u);

  ASSERT_EQ(::unlink(a("comeback.bin").c_str()), 0);
  ASSERT_TRUE(d_.wait_tree(1, [](const tree& t) { return t.count("comeback.bin") == 0; }))
      << d_.outputs();
  ASSERT_TRUE(wait_until([&] { return entries_named(d_.root(1) + "/.ovd", "purg-").size() == 1; },
                         std::chrono::seconds(30)))
      << d_.outputs();
  ASSERT_TRUE(trees_equal());

  const size_t seen = d_[1].output().size();
  write_bytes(staged, bytes);
  ASSERT_EQ(::rename(staged.c_str(), a("comeback.bin").c_str()), 0);
  ASSERT_TRUE(d_.wait_tree(1, [](const tree& t) { return t.count("comeback.bin") != 0; }))
      << d_.outputs();
  ASSERT_TRUE(trees_equal());
  // B's own copy came back: the inode it had, its purgatory entry used up, and no data asked for.
  EXPECT_EQ(inode_of(b("comeback.bin")), original) << d_.outputs();
  EXPECT_EQ(read_file(b("comeback.bin")), bytes);
  EXPECT_TRUE(entries_named(d_.root(1) + "/.ovd", "purg-").empty());
  const std::string since = d_[1].output().substr(seen);
  EXPECT_TRUE(has_line_with(since, {"revived"})) << since;
  EXPECT_FALSE(has_line_with(since, {"ftr-get #", "comeback.bin"})) << since;
  EXPECT_EQ(read_file(b("stays.txt")), "never touched");
}

TEST_F(RecoveryE2e, ARootEmptiedWhileStoppedStartsAfreshAndNoPeerLosesFiles) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d_.start_syncing(i)) << d_.outputs();
  ASSERT_EQ(::mkdir(a("folder").c_str(), 0755), 0);
  write_bytes(a("folder/inside.txt"), "inside");
  write_bytes(a("top.bin"), pattern_bytes(40000, 't'));
  ASSERT_TRUE(d_.wait_tree(1, [](const tree& t) {
    return t.count("folder/inside.txt") && t.count("top.bin");
  })) << d_.outputs();
  ASSERT_TRUE(trees_equal());
  const tree before = disk_tree(d_.root(0));
  ASSERT_TRUE(d_.stop(1)) << d_.outputs();
  const std::set<std::string> old_peers = peer_folders(d_[1]);
  ASSERT_EQ(old_peers.size(), 1u);

  // Everything a person sees goes; the daemon's own folder stays.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(d_.root(1), ec))
    if (e.path().filename() != ".ovd") std::filesystem::remove_all(e.path(), ec);
  ASSERT_TRUE(disk_tree(d_.root(1)).empty());

  // The start-up sees items the db expects in a root that holds none, and gives up its identity.
  EXPECT_FALSE(d_.start(1));
  EXPECT_EQ(d_[1].exit_code(std::chrono::seconds(60)), 10) << d_[1].output();
  EXPECT_TRUE(has_line_with(d_[1].output(), {"root dir problems"})) << d_[1].output();
  EXPECT_EQ(disk_tree(d_.root(0)), before) << "A lost nothing while B stopped";

  // The next start is a new peer with a data folder of its own, which gets everything from A.
  ASSERT_TRUE(d_.start_syncing(1)) << d_.outputs();
  ASSERT_TRUE(trees_equal());
  std::set<std::string> new_peers = peer_folders(d_[1]);
  for (const std::string& old : old_peers) new_peers.erase(old);
  EXPECT_EQ(new_peers.size(), 1u) << "a data folder of a new identity";
  EXPECT_EQ(disk_tree(d_.root(0)), before);
  EXPECT_EQ(disk_tree(d_.root(1)), before);
}

}  // namespace
}  // namespace ovd::testing
