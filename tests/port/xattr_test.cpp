/*
 * Runs the port's extended attribute calls on real files, by path and by descriptor. Inside this
 * namespace an unqualified getxattr or setxattr is the port's own; the :: form is the system call,
 * used to see or plant what is really stored under the "user." prefix. The fixture gives each test
 * a new folder with one file and skips it where the file system keeps no user attributes. Failures
 * are checked as -1 plus errno, which is cleared beforehand.
 */
#include "port/xattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "port/xattr_helpers.h"
#include "support/temp_dir.h"

namespace ovd {
namespace {

using testing::read_attrs;
using testing::set_attr;

class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::user_xattrs_work(dir_.path())) {
      // GTEST_SKIP returns from SetUp and the test body is not run, so no test sees an empty
      // file_.
      GTEST_SKIP() << "user extended attributes are not supported in " << dir_.path();
    }
    file_ = dir_.write_file("f", "data");
  }
  testing::TempDir dir_;
  std::string file_;
};

TEST_F(XattrTest, ValuesRoundTripThroughPathAndDescriptor) {
  struct Case {
    const char* name;
    std::string value;
  };
  // The value starting with a zero byte proves that lengths count, not terminators. The empty one
  // must report size 0, which is not the -1 of a missing attribute.
  const Case cases[] = {
      {"com.zarvin.quarantine", "q;1;x"},
      {"a", std::string("\0\1\2", 3)},
      {"empty", ""},
      {"big", std::string(3000, 'z')},
  };
  // Read-only is enough even for setting: the system checks write permission on the file, not the
  // mode of the descriptor.
  int fd = ::open(file_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (bool use_fd : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (use_fd ? " fd" : " path"));
      int r = use_fd ? fsetxattr(fd, c.name, c.value.data(), c.value.size())
                     : setxattr(file_.c_str(), c.name, c.value.data(), c.value.size());
      ASSERT_EQ(r, 0);
      ssize_t size = use_fd ? fgetxattr(fd, c.name, nullptr, 0)
                            : getxattr(file_.c_str(), c.name, nullptr, 0);
      EXPECT_EQ(size, static_cast<ssize_t>(c.value.size()));
      // Eight bytes more than needed, so the returned size must be that of the value and not of
      // the buffer.
      std::string got(c.value.size() + 8, '?');
      size = use_fd ? fgetxattr(fd, c.name, got.data(), got.size())
                    : getxattr(file_.c_str(), c.name, got.data(), got.size());
      ASSERT_EQ(size, static_cast<ssize_t>(c.value.size()));
      EXPECT_EQ(got.substr(0, static_cast<size_t>(size)), c.value);
      // Stored as the user attribute of the same name.
      std::string raw = std::string("user.") + c.name;
      EXPECT_EQ(::getxattr(file_.c_str(), raw.c_str(), nullptr, 0),
                static_cast<ssize_t>(c.value.size()));
      // Removing it here lets the descriptor pass start clean; it cannot read back what the path
      // pass stored.
      r = use_fd ? fremovexattr(fd, c.name) : removexattr(file_.c_str(), c.name);
      EXPECT_EQ(r, 0);
    }
  }
  ::close(fd);
}

TEST_F(XattrTest, BrowserInfoHoldsExactly32Bytes) {
  std::string info(40, '\0');
  // Bytes 1 to 40 all differ, so the check shows that the first 32 are kept and the last 8
  // dropped.
  for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<char>(i + 1);
  ASSERT_EQ(setxattr(file_.c_str(), kNavrelInfoXattr, info.data(), info.size()), 0);
  EXPECT_EQ(getxattr(file_.c_str(), kNavrelInfoXattr, nullptr, 0), 32);
  char buf[64];
  ASSERT_EQ(getxattr(file_.c_str(), kNavrelInfoXattr, buf, sizeof buf), 32);
  EXPECT_EQ(std::string(buf, 32), info.substr(0, 32));
  EXPECT_EQ(::getxattr(file_.c_str(), "user.com.zarvin.NavrelInfo", nullptr, 0), 32);

  // A buffer too small for the record, and a value too short to be one.
  errno = 0;
  // One byte short of the record: the call fails and does not return a cut value.
  EXPECT_EQ(getxattr(file_.c_str(), kNavrelInfoXattr, buf, 31), -1);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(setxattr(file_.c_str(), kNavrelInfoXattr, info.data(), 31), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(getxattr(file_.c_str(), kNavrelInfoXattr, buf, sizeof buf), 32);
  EXPECT_EQ(std::string(buf, 32), info.substr(0, 32)) << "a refused write changed the value";

  // A short record put there by someone else is not handed out.
  ASSERT_EQ(::setxattr(file_.c_str(), "user.com.zarvin.NavrelInfo", "abc", 3, 0), 0);
  errno = 0;
  // The planted 3 bytes would fit the buffer easily; the stored length alone makes this fail.
  EXPECT_EQ(getxattr(file_.c_str(), kNavrelInfoXattr, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(XattrTest, ErrnoOfEachFailure) {
  char buf[8];
  std::string missing = dir_.sub("missing");
  // Ten bytes, so reading it into the 8-byte buffer below gives ERANGE.
  ASSERT_EQ(set_attr(file_, "long", "0123456789"), 0);
  struct Case {
    const char* what;
    int err;
    // A plain function pointer, so the lambdas capture nothing and get both paths as arguments.
    // The calls returning int are cast to share the ssize_t result.
    ssize_t (*call)(const std::string& file, const std::string& missing, char* buf);
  };
  const Case cases[] = {
      {"never set", OVD_ENOATTR,
       [](const std::string& f, const std::string&, char* b) {
         return getxattr(f.c_str(), "nothing", b, 8);
       }},
      {"remove never set", OVD_ENOATTR,
       [](const std::string& f, const std::string&, char*) {
         return static_cast<ssize_t>(removexattr(f.c_str(), "nothing"));
       }},
      {"buffer too small", ERANGE,
       [](const std::string& f, const std::string&, char* b) {
         return getxattr(f.c_str(), "long", b, 8);
       }},
      {"missing file get", ENOENT,
       [](const std::string&, const std::string& m, char* b) {
         return getxattr(m.c_str(), "a", b, 8);
       }},
      {"missing file set", ENOENT,
       [](const std::string&, const std::string& m, char*) {
         return static_cast<ssize_t>(setxattr(m.c_str(), "a", "x", 1));
       }},
      {"missing file list", ENOENT,
       [](const std::string&, const std::string& m, char*) {
         return listxattr(m.c_str(), nullptr, 0);
       }},
      {"empty name", EINVAL,
       [](const std::string& f, const std::string&, char*) {
         return static_cast<ssize_t>(setxattr(f.c_str(), "", "x", 1));
       }},
      {"bad descriptor", EBADF,
       [](const std::string&, const std::string&, char* b) { return fgetxattr(-1, "a", b, 8); }},
  };
  for (const Case& c : cases) {
    // Needed in every turn: several cases in a row expect ENOENT, and a value left over from the
    // one before would pass.
    errno = 0;
    EXPECT_EQ(c.call(file_, missing, buf), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
}

TEST_F(XattrTest, ListingShowsUserNamesWithoutPrefix) {
  EXPECT_EQ(listxattr(file_.c_str(), nullptr, 0), 0) << "a fresh file lists nothing";
  ASSERT_EQ(set_attr(file_, "b.two", "2"), 0);
  ASSERT_EQ(set_attr(file_, "a.one", "1"), 0);
  std::string info(32, 'i');
  ASSERT_EQ(set_attr(file_, kNavrelInfoXattr, info), 0);
  ssize_t total = listxattr(file_.c_str(), nullptr, 0);
  // Names are listed with their terminating zero: "a.one" and "b.two" take 5 + 1 each, and sizeof
  // of the array already counts its own.
  EXPECT_EQ(total, static_cast<ssize_t>(6 + 6 + sizeof(kNavrelInfoXattr)));
  testing::attr_map attrs = read_attrs(file_);
  // Compared as maps, because the order in which names are listed is not fixed.
  EXPECT_EQ(attrs, (testing::attr_map{{"a.one", "1"}, {"b.two", "2"}, {kNavrelInfoXattr, info}}));

  // One byte too few for the whole list must fail, not return the names that fit.
  std::string small(static_cast<size_t>(total) - 1, '\0');
  errno = 0;
  EXPECT_EQ(listxattr(file_.c_str(), small.data(), small.size()), -1);
  EXPECT_EQ(errno, ERANGE);

  int fd = ::open(file_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flistxattr(fd, nullptr, 0), total);
  ::close(fd);
}

TEST_F(XattrTest, ShorterValueReplacesTheWholeOldOne) {
  ASSERT_EQ(set_attr(file_, "v", std::string(100, 'x')), 0);
  ASSERT_EQ(set_attr(file_, "v", "yz"), 0);
  // Had only the first bytes been overwritten, 98 x's would follow "yz".
  EXPECT_EQ(read_attrs(file_)["v"], "yz");
}

// ext4 keeps about one block of attributes per file: what it refuses is a reported failure.
TEST_F(XattrTest, ValueTheFileSystemRefusesIsAFailure) {
  // Probes with the size used below; where that is accepted there is no refusal to test.
  if (testing::user_xattrs_work(dir_.path(), 60000)) {
    GTEST_SKIP() << dir_.path() << " takes large attribute values";
  }
  std::string value(60000, 'v');
  errno = 0;
  EXPECT_EQ(set_attr(file_, "huge", value), -1);
  // Only a nonzero errno is asked for, since the exact code depends on the file system.
  EXPECT_NE(errno, 0);
  // The refused write must leave no attribute behind, not even an empty or shortened one.
  EXPECT_EQ(getxattr(file_.c_str(), "huge", nullptr, 0), -1);
}

}  // namespace
}  // namespace ovd
