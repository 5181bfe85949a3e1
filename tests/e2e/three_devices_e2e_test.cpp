// Three devices of one person: files of the sizes that matter to the data path, with their
// extended attributes, modes and times, end the same on all three.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/devices.h"
#include "support/temp_dir.h"

namespace ovd::testing {
namespace {

// The large file a person may well keep is 100 MiB. On three devices it would hold four times
// that of CI's small disk at once (each copy, and each receiver's work file while it arrives);
// 24 MiB still spans many chunks and several transfer windows.
constexpr size_t kLargeFileAsUsed = 100u << 20;
constexpr size_t kLargeFile = kLargeFileAsUsed / 100 * 24;

struct made_file {
  const char* rel;
  size_t size;
  mode_t mode;
  std::map<std::string, std::string> xattrs;
};

TEST(ThreeDevicesE2e, SizesAttributesModesAndTimesEndEqualOnAllThree) {
  DeviceSet d(3, DeviceMode::account);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.start_syncing(i)) << d.outputs();
  // Only the attributes the daemon syncs by name: a person's own "user." names stay local.
  const std::string info(32, '\x07');
  const std::vector<made_file> files = {
      {"empty", 0, 0644, {}},
      {"one-byte", 1, 0600, {{"user.note.synced", "x"}}},
      {"chunks/four-mib-and-one", (4u << 20) + 1, 0640,
       {{"user.com.zarvin.ovtest.kind", "image"}, {"user.com.zarvin.NavrelInfo", info}}},
      {"chunks/large", kLargeFile, 0755, {}},
      {"tagged.txt", 300, 0664,
       {{"user.colour.synced", "green"}, {"user.binary.synced", std::string("a\0b", 3)}}},
  };

  const std::string a = d.root(0);
  ASSERT_EQ(::mkdir((a + "/chunks").c_str(), 0750), 0);
  const time_t then = ::time(nullptr) - 86400 * 3;
  // Each file is made whole beside the root and moved in, with its attributes and time set first.
  for (const made_file& f : files) {
    const std::string staged = d[0].home() + "/staged";
    write_bytes(staged, pattern_bytes(f.size, 'c'));
    for (const auto& [name, value] : f.xattrs)
      ASSERT_EQ(::setxattr(staged.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
    ASSERT_EQ(::chmod(staged.c_str(), f.mode), 0);
    const struct timeval times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimes(staged.c_str(), times), 0);
    ASSERT_EQ(::rename(staged.c_str(), (a + "/" + f.rel).c_str()), 0) << f.rel;
  }
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(d.wait_tree(
        i,
        [&](const std::map<std::string, disk_entry>& t) {
          for (const made_file& f : files) {
            auto it = t.find(f.rel);
            if (it == t.end() || it->second.size != static_cast<off_t>(f.size)) return false;
          }
          return true;
        },
        std::chrono::seconds(240)))
        << "device " << i << "\n"
        << d.outputs();
  }
  ASSERT_TRUE(d.wait_trees_equal(std::chrono::seconds(240)))
      << tree_difference(disk_tree(a), disk_tree(d.root(1))) << "\n"
      << tree_difference(disk_tree(a), disk_tree(d.root(2))) << d.outputs();
  // Equal is not enough: each device keeps what A made, not what all three lost alike.
  for (int i = 0; i < 3; ++i) {
    const auto t = disk_tree(d.root(i), false);
    for (const made_file& f : files) {
      auto it = t.find(f.rel);
      ASSERT_NE(it, t.end()) << i << " " << f.rel;
      EXPECT_EQ(it->second.mode, f.mode) << i << " " << f.rel;
      EXPECT_EQ(it->second.mtime, then) << i << " " << f.rel;
      EXPECT_EQ(it->second.xattrs, f.xattrs) << i << " " << f.rel;
    }
    EXPECT_EQ(t.at("chunks").mode, 0750u) << i;
    EXPECT_EQ(read_file(d.root(i) + "/chunks/four-mib-and-one"), pattern_bytes((4u << 20) + 1, 'c'))
        << i;
  }
  ASSERT_TRUE(d.stop_all()) << d.outputs();
}

}  // namespace
}  // namespace ovd::testing
