// The replacing rename and the recursive removal on real folders: what may be replaced, and that
// links inside a removed tree are removed without their targets being touched.
#include "platform/omnivel/file_ops_live.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace ovd::testing {
namespace {

namespace fs = std::filesystem;
using omnivel::OVRenameReplacingFile;
using omnivel::OVRmdirRecursive;

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileOpsLive, ReplacingRenameTakesFilesOnly) {
  struct row {
    const char* what;
    bool source_is_dir;
    bool target_is_dir;
    bool target_exists;
    int err;  // 0: renamed
  };
  const row rows[] = {
      {"file onto file", false, false, true, 0},
      {"file onto nothing", false, false, false, 0},
      {"file onto folder", false, true, true, EISDIR},
      {"folder onto file", true, false, true, EINVAL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::string from = dir.sub("from"), to = dir.sub("to");
    if (r.source_is_dir) fs::create_directory(from);
    else dir.write_file("from", "new");
    if (r.target_exists) {
      if (r.target_is_dir) fs::create_directory(to);
      else dir.write_file("to", "old");
    }
    const int rc = OVRenameReplacingFile(from.c_str(), to.c_str());
    if (r.err == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(read_all(to), "new");
      EXPECT_FALSE(fs::exists(from));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, r.err);
      EXPECT_TRUE(fs::exists(from));
    }
  }
}

TEST(FileOpsLive, RecursiveRemovalFollowsNoLink) {
  TempDir dir;
  const std::string keep = dir.sub("keep");
  fs::create_directories(keep + "/deep");
  dir.write_file("keep/deep/precious", "stay");
  const std::string tree = dir.sub("tree");
  fs::create_directories(tree + "/a/b");
  dir.write_file("tree/a/b/file", "go");
  ASSERT_EQ(::symlink(keep.c_str(), (tree + "/a/link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((keep + "/deep/precious").c_str(), (tree + "/link-to-file").c_str()), 0);
  EXPECT_EQ(OVRmdirRecursive(tree.c_str()), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_all(keep + "/deep/precious"), "stay");
  // A link given as the path is removed itself.
  ASSERT_EQ(::symlink(keep.c_str(), dir.sub("top-link").c_str()), 0);
  EXPECT_EQ(OVRmdirRecursive(dir.sub("top-link").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(keep + "/deep"));
  EXPECT_EQ(OVRmdirRecursive(dir.sub("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace ovd::testing
