// What a person does in a watched folder while both devices run reaches the other device: each
// step of a table is made on A, then B's tree must show it and both trees must be equal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/devices.h"
#include "support/temp_dir.h"

namespace ovd::testing {
namespace {

using tree = std::map<std::string, disk_entry>;

constexpr int kBurst = 1000;

std::string burst_name(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "burst/f%04d.txt", n);
  return name;
}

struct step {
  const char* what;
  std::function<void(const std::string& a)> act;
  std::function<bool(const tree& b)> shown;
  // Small files arrive about eight a second under the sanitizers: the burst takes minutes.
  std::chrono::seconds limit = std::chrono::seconds(120);
};

bool file_of_size(const tree& t, const std::string& rel, off_t size) {
  auto it = t.find(rel);
  return it != t.end() && it->second.type == 'f' && it->second.size == size;
}

TEST(WatchingE2e, WhatIsDoneInAWatchedFolderReachesThePeer) {
  DeviceSet d(2, DeviceMode::account);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d.start_syncing(i)) << d.outputs();
  const std::string edited = "the second version, which is longer than the first";
  const std::vector<step> steps = {
      {"create a file",
       [](const std::string& a) { write_bytes(a + "/made.txt", "the first version"); },
       [](const tree& b) { return file_of_size(b, "made.txt", 17); }},
      {"edit it", [&](const std::string& a) { write_bytes(a + "/made.txt", edited); },
       [&](const tree& b) {
         return file_of_size(b, "made.txt", static_cast<off_t>(edited.size()));
       }},
      {"nested folders with a file at the bottom",
       [](const std::string& a) {
         ::mkdir((a + "/one").c_str(), 0755);
         ::mkdir((a + "/one/two").c_str(), 0755);
         ::mkdir((a + "/one/two/three").c_str(), 0700);
         write_bytes(a + "/one/two/three/deep.bin", pattern_bytes(70000, 'n'));
       },
       [](const tree& b) { return file_of_size(b, "one/two/three/deep.bin", 70000); }},
      {"rename the file",
       [](const std::string& a) {
         std::rename((a + "/made.txt").c_str(), (a + "/renamed.txt").c_str());
       },
       [](const tree& b) { return b.count("renamed.txt") && !b.count("made.txt"); }},
      {"rename a folder that holds a tree",
       [](const std::string& a) { std::rename((a + "/one").c_str(), (a + "/uno").c_str()); },
       [](const tree& b) { return b.count("uno/two/three/deep.bin") && !b.count("one"); }},
      {"delete a file and an emptied folder",
       [](const std::string& a) {
         ::unlink((a + "/renamed.txt").c_str());
         ::unlink((a + "/uno/two/three/deep.bin").c_str());
         ::rmdir((a + "/uno/two/three").c_str());
       },
       [](const tree& b) {
         return !b.count("renamed.txt") && !b.count("uno/two/three") && b.count("uno/two");
       }},
      {"a burst of files",
       [](const std::string& a) {
         ::mkdir((a + "/burst").c_str(), 0755);
         for (int n = 0; n < kBurst; ++n)
           write_bytes(a + "/" + burst_name(n), "file " + std::to_string(n));
       },
       [](const tree& b) {
         for (int n = 0; n < kBurst; ++n)
           if (!b.count(burst_name(n))) return false;
         return true;
       },
       std::chrono::seconds(420)},
  };
  const std::string a = d.root(0);
  const std::string b = d.root(1);
  for (const step& s : steps) {
    s.act(a);
    EXPECT_TRUE(d.wait_tree(1, s.shown, s.limit))
        << s.what << "\n"
        << tree_difference(disk_tree(a), disk_tree(b)) << d.outputs();
    ASSERT_TRUE(d.wait_trees_equal(s.limit)) << s.what << "\n"
                                      << tree_difference(disk_tree(a), disk_tree(b)) << d.outputs();
  }
  // What is kept on B: every file of the burst with its own bytes, and nothing deleted came back.
  for (int n : {0, 1, 499, kBurst - 1})
    EXPECT_EQ(read_file(b + "/" + burst_name(n)), "file " + std::to_string(n)) << n;
  EXPECT_EQ(disk_tree(b).size(), static_cast<size_t>(kBurst) + 3);  // burst, uno, uno/two
  ASSERT_TRUE(d.stop_all()) << d.outputs();
}

}  // namespace
}  // namespace ovd::testing
