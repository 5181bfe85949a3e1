#include "port/copyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "port/xattr_helpers.h"
#include "support/temp_dir.h"

namespace ovd {
namespace {

using testing::attr_map;
using testing::read_attrs;
using testing::set_attr;

class CopyfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::user_xattrs_work(dir_.path())) {
      GTEST_SKIP() << "user extended attributes are not supported in " << dir_.path();
    }
  }

  testing::TempDir dir_;
};

TEST_F(CopyfileTest, PathCopiesOfDataAndAttributes) {
  std::string src = dir_.write_file("src", "hello world");
  ASSERT_EQ(set_attr(src, "tag", "t"), 0);
  ::chmod(src.c_str(), 0640);
  struct Case {
    const char* what;
    uint32_t flags;
    bool dst_exists;
    int result;
    bool src_remains;
  };
  const Case cases[] = {
      {"data and metadata", COPYFILE_OPT_ALL, false, 0, true},
      {"exclusive onto an existing file", COPYFILE_OPT_ALL | COPYFILE_OPT_EXCLUSIVE, true, -1, true},
      {"overwrite truncates", COPYFILE_OPT_ALL, true, 0, true},
      {"move", COPYFILE_OPT_ALL | COPYFILE_OPT_MOVE, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    src = dir_.write_file("src", "hello world");
    set_attr(src, "tag", "t");
    ::chmod(src.c_str(), 0640);
    std::string dst = dir_.sub("dst");
    ::unlink(dst.c_str());
    if (c.dst_exists) dir_.write_file("dst", "a much longer old content");
    EXPECT_EQ(copyfile(src.c_str(), dst.c_str(), nullptr, c.flags), c.result);
    EXPECT_EQ(::access(src.c_str(), F_OK) == 0, c.src_remains);
    if (c.result == 0) {
      EXPECT_EQ(testing::read_file(dst), "hello world");
      EXPECT_EQ(read_attrs(dst), (attr_map{{"tag", "t"}}));
      struct ::stat st;
      ASSERT_EQ(::stat(dst.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
  errno = 0;
  EXPECT_EQ(fcopyfile(-1, 1, nullptr, COPYFILE_OPT_DATA), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(copyfile(nullptr, nullptr, nullptr, COPYFILE_OPT_DATA), -1);
}

TEST_F(CopyfileTest, TreeCopyAndCheck) {
  dir_.write_file("s", "");
  ASSERT_EQ(::mkdir(dir_.sub("tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.sub("tree/sub").c_str(), 0755), 0);
  dir_.write_file("tree/one", "1");
  dir_.write_file("tree/sub/two", "22");
  ASSERT_EQ(set_attr(dir_.sub("tree/sub/two"), "x", "y"), 0);
  ASSERT_EQ(copyfile(dir_.sub("tree").c_str(), dir_.sub("copy").c_str(), nullptr,
                     COPYFILE_OPT_ALL | COPYFILE_OPT_TREE),
            0);
  EXPECT_EQ(testing::read_file(dir_.sub("copy/one")), "1");
  EXPECT_EQ(testing::read_file(dir_.sub("copy/sub/two")), "22");
  EXPECT_EQ(read_attrs(dir_.sub("copy/sub/two")), (attr_map{{"x", "y"}}));

  std::string dst = dir_.sub("checked");
  int r = copyfile(dir_.sub("tree/sub/two").c_str(), dst.c_str(), nullptr,
                   COPYFILE_OPT_CHECK | COPYFILE_OPT_XATTR | COPYFILE_OPT_DATA);
  EXPECT_EQ(r, static_cast<int>(COPYFILE_OPT_XATTR | COPYFILE_OPT_DATA));
  EXPECT_EQ(testing::read_file(dst), "") << "a check copies nothing";
}

}  // namespace
}  // namespace ovd
