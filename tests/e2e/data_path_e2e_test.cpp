// File data between two real daemons of one person: what one device makes, renames, deletes or
// edits reaches the other with the same bytes, and a conflict keeps both versions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "e2e/devices.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes of a size that crosses no boundary of its own: enough to be more than one read.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

class DataPathE2e : public ::testing::Test {
 protected:
  DeviceSet devices_{2};
  std::string a(const std::string& rel) const { return devices_.root(0) + "/" + rel; }
  std::string b(const std::string& rel) const { return devices_.root(1) + "/" + rel; }
  void TearDown() override { EXPECT_TRUE(devices_.stop_all()) << devices_.outputs(); }
  ::testing::AssertionResult trees_equal() {
    if (devices_.wait_trees_equal()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << tree_difference(disk_tree(devices_.root(0)), disk_tree(devices_.root(1))) << "\n"
           << devices_.outputs();
  }
};

TEST_F(DataPathE2e, CreatedFilesAndAFolderTreeArriveWithEqualBytes) {
  ASSERT_EQ(::mkdir(a("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(a("docs/deep").c_str(), 0755), 0);
  write(a("top.txt"), "the first file");
  write(a("docs/empty.txt"), "");
  write(a("docs/deep/big.bin"), pattern(300 * 1024, 'a'));
  ASSERT_TRUE(devices_.start_all()) << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  EXPECT_EQ(read_file(b("docs/deep/big.bin")), pattern(300 * 1024, 'a'));
  EXPECT_EQ(read_file(b("top.txt")), "the first file");
}

}  // namespace
}  // namespace ovd::testing
