// The platform's file operations never replace what is already at the target.
#include "platform/omnivel/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace ovd::testing {
namespace {

using omnivel::OVLink;
using omnivel::OVMkdir;
using omnivel::OVRename;

TEST(FileOps, NothingIsReplaced) {
  TempDir dir;
  const std::string src = dir.write_file("src", "new");
  struct case_t {
    const char* what;
    char existing;  // 'f' file, 'd' folder, '-' nothing
    int (*op)(const std::string& src, const std::string& target);
    int result;
    int err;
  } cases[] = {
      {"rename onto a file", 'f',
       [](const std::string& s, const std::string& t) { return OVRename(s.c_str(), t.c_str()); },
       -1, EEXIST},
      {"rename onto a folder", 'd',
       [](const std::string& s, const std::string& t) { return OVRename(s.c_str(), t.c_str()); },
       -1, EEXIST},
      {"link onto a file", 'f',
       [](const std::string& s, const std::string& t) { return OVLink(s.c_str(), t.c_str()); },
       -1, EEXIST},
      {"mkdir onto a file", 'f',
       [](const std::string&, const std::string& t) { return OVMkdir(t.c_str(), 0700); }, -1,
       EEXIST},
      {"mkdir on a free name", '-',
       [](const std::string&, const std::string& t) { return OVMkdir(t.c_str(), 0700); }, 0, 0},
      {"link to a free name", '-',
       [](const std::string& s, const std::string& t) { return OVLink(s.c_str(), t.c_str()); },
       0, 0},
  };
  int n = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir.sub("t" + std::to_string(n++));
    if (c.existing == 'f') dir.write_file(target.substr(dir.path().size() + 1), "user data");
    if (c.existing == 'd') std::filesystem::create_directory(target);
    errno = 0;
    EXPECT_EQ(c.op(src, target), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err);
    }
    if (c.existing == 'f') {
      EXPECT_EQ(read_file(target), "user data");
    }
    if (c.existing == 'd') {
      EXPECT_TRUE(std::filesystem::is_directory(target));
    }
    EXPECT_EQ(read_file(src), "new");
  }
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.sub("t4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace ovd::testing
