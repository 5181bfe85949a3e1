#include "port/file_shim.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "port/ovd_files.h"
#include "support/temp_dir.h"

namespace ovd {
namespace {

using ovd::testing::TempDir;

struct ::statx statx_of(const std::string& path) {
  struct ::statx sx;
  std::memset(&sx, 0, sizeof sx);
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx), 0) << path;
  return sx;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// ---- File times ----

struct TimesCase {
  ovd_timeval atime;
  ovd_timeval mtime;
};

TEST(FileTimes, RoundTripByPathAndByDescriptorKeepsCreationTime) {
  const TimesCase cases[] = {
      {{0, 0}, {86400, 0}},  // 1970-01-02 00:00:00 UTC
      {{1700000000, 123456}, {1700000001, 999999}},
      {{1234567890, 1}, {4102444800, 500000}},  // beyond 2038
  };
  TempDir tmp;
  std::string path = tmp.write_file("f", "x");
  for (bool by_fd : {false, true}) {
    for (const auto& c : cases) {
      struct ::statx before = statx_of(path);
      ovd_timeval tv[2] = {c.atime, c.mtime};
      if (by_fd) {
        Fd f(::open(path.c_str(), O_RDWR));
        ASSERT_GE(f.fd, 0);
        ASSERT_EQ(futimes(f.fd, tv), 0);
      } else {
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
      }
      struct ::statx after = statx_of(path);
      SCOPED_TRACE(::testing::Message() << "by_fd=" << by_fd << " mtime=" << c.mtime.tv_sec);
      EXPECT_EQ(after.stx_atime.tv_sec, c.atime.tv_sec);
      EXPECT_EQ(after.stx_atime.tv_nsec, c.atime.tv_usec * 1000);
      EXPECT_EQ(after.stx_mtime.tv_sec, c.mtime.tv_sec);
      EXPECT_EQ(after.stx_mtime.tv_nsec, c.mtime.tv_usec * 1000);
      if ((before.stx_mask & STATX_BTIME) && (after.stx_mask & STATX_BTIME)) {
        EXPECT_EQ(after.stx_btime.tv_sec, before.stx_btime.tv_sec);
        EXPECT_EQ(after.stx_btime.tv_nsec, before.stx_btime.tv_nsec);
      }
      ovd_stat st;
      ASSERT_EQ(stat_utf8(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime_sec, c.mtime.tv_sec);
    }
  }
}

TEST(FileTimes, NullTimesMeansNow) {
  TempDir tmp;
  std::string path = tmp.write_file("f", "x");
  ovd_timeval old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimes(path.c_str(), old), 0);
  ASSERT_EQ(utimes(path.c_str(), nullptr), 0);
  EXPECT_GE(statx_of(path).stx_mtime.tv_sec, std::time(nullptr) - 5);
}

TEST(FileTimes, Refusals) {
  TempDir tmp;
  std::string path = tmp.write_file("f", "x");
  struct Case {
    const char* what;
    std::string path;
    ovd_timeval mtime;
    int err;
  } cases[] = {
      {"missing file", tmp.sub("missing"), {5, 0}, ENOENT},
      {"a million microseconds", path, {5, 1000000}, EINVAL},
      {"negative microseconds", path, {5, -1}, EINVAL},
  };
  for (const auto& c : cases) {
    ovd_timeval tv[2] = {{5, 0}, c.mtime};
    errno = 0;
    EXPECT_EQ(utimes(c.path.c_str(), tv), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  ovd_timeval tv[2] = {{5, 0}, {5, 0}};
  errno = 0;
  EXPECT_EQ(futimes(-1, tv), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(statx_of(path).stx_mtime.tv_sec, 5) << "a refused call changed the file";
}

TEST(Clock, MicrosecondsInRangeAndCloseToTheSystemClock) {
  ovd_timeval tv;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(gettimeofday(&tv), 0);
    ASSERT_GE(tv.tv_usec, 0);
    ASSERT_LE(tv.tv_usec, 999999);
  }
  EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec) - std::time(nullptr)), 2);
  EXPECT_EQ(gettimeofday(nullptr), -1);
}

// ---- Environment ----

TEST(Environment, SetReplaceReadAndRefuse) {
  const char* name = "OVD_SHIM_TEST_VAR";
  ASSERT_EQ(ovd_setenv(name, "first"), 0);
  ASSERT_NE(ovd_getenv(name), nullptr);
  EXPECT_STREQ(ovd_getenv(name), "first");
  ASSERT_EQ(ovd_setenv(name, "second value"), 0);
  EXPECT_STREQ(ovd_getenv(name), "second value");
  ASSERT_EQ(ovd_setenv(name, ""), 0);
  EXPECT_STREQ(ovd_getenv(name), "");

  ::unsetenv(name);
  errno = EIO;
  EXPECT_EQ(ovd_getenv(name), nullptr);
  EXPECT_EQ(errno, 0);

  std::string longest(OVD_ENV_VALUE_MAX - 1, 'v');
  ASSERT_EQ(ovd_setenv(name, longest.c_str()), 0);
  ASSERT_NE(ovd_getenv(name), nullptr);
  EXPECT_EQ(std::string(ovd_getenv(name)), longest);
  std::string too_long(OVD_ENV_VALUE_MAX, 'v');
  ASSERT_EQ(ovd_setenv(name, too_long.c_str()), 0);
  errno = 0;
  EXPECT_EQ(ovd_getenv(name), nullptr);
  EXPECT_EQ(errno, ERANGE);
  ::unsetenv(name);

  const struct {
    const char* name;
    const char* value;
  } refused[] = {{nullptr, "v"}, {"", "v"}, {"A=B", "v"}, {name, nullptr}};
  for (const auto& r : refused) {
    errno = 0;
    EXPECT_EQ(ovd_setenv(r.name, r.value), -1) << (r.name ? r.name : "(null)");
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(Environment, EachThreadKeepsItsOwnValue) {
  ASSERT_EQ(ovd_setenv("OVD_SHIM_TEST_A", "value of a"), 0);
  ASSERT_EQ(ovd_setenv("OVD_SHIM_TEST_B", "value of b"), 0);
  const char* mine = ovd_getenv("OVD_SHIM_TEST_A");
  std::string theirs;
  std::thread t([&] { theirs = ovd_getenv("OVD_SHIM_TEST_B"); });
  t.join();
  EXPECT_EQ(theirs, "value of b");
  EXPECT_STREQ(mine, "value of a");
  ::unsetenv("OVD_SHIM_TEST_A");
  ::unsetenv("OVD_SHIM_TEST_B");
}

// ---- Canonical paths ----

TEST(RealPath, CanonicalFormsAndRefusals) {
  TempDir tmp;
  c_unique_ptr<char> base(::realpath(tmp.path().c_str(), nullptr));
  ASSERT_NE(base, nullptr);
  std::string root(base.get());
  ASSERT_EQ(::mkdir(tmp.sub("d").c_str(), 0755), 0);
  tmp.write_file("d/f", "x");
  ASSERT_EQ(::symlink("d", tmp.sub("link").c_str()), 0);

  const std::pair<std::string, std::string> found[] = {
      {tmp.sub("d/f"), root + "/d/f"},
      {tmp.sub("d/../d/./f"), root + "/d/f"},
      {tmp.sub("link/f"), root + "/d/f"},
      {tmp.sub("d/"), root + "/d"},
  };
  for (const auto& [in, want] : found) {
    char buf[OVD_PATH_MAX];
    ASSERT_EQ(realpath(in.c_str(), buf, sizeof buf), buf) << in;
    EXPECT_EQ(std::string(buf), want) << in;
    c_unique_ptr<char> fresh(realpath(in.c_str(), nullptr, 0));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::string(fresh.get()), want);
  }

  char buf[OVD_PATH_MAX];
  errno = 0;
  EXPECT_EQ(realpath(tmp.sub("d/missing").c_str(), buf, sizeof buf), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // A result longer than the caller's buffer is refused without writing past it (or at all).
  std::string want = root + "/d/f";
  std::vector<char> small(want.size() + 16, '#');
  errno = 0;
  EXPECT_EQ(realpath(tmp.sub("d/f").c_str(), small.data(), want.size()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  for (char c : small) ASSERT_EQ(c, '#');
  EXPECT_EQ(realpath(tmp.sub("d/f").c_str(), small.data(), want.size() + 1), small.data());
  EXPECT_EQ(std::string(small.data()), want);
}

// ---- Temporary files ----

bool dir_is_empty(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  while (struct ::dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  ::closedir(d);
  return names.empty();
}

TEST(TempFiles, OnlyTheLastSixCharactersAreReplaced) {
  static const std::string kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  TempDir tmp;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string prefix = tmp.sub("meta.XXXX");
    std::string tmpl = prefix + "XXXXXX";
    Fd f(mkstemp(tmpl.data()));
    ASSERT_GE(f.fd, 0) << std::strerror(errno);
    EXPECT_EQ(tmpl.substr(0, prefix.size()), prefix);
    std::string tail = tmpl.substr(prefix.size());
    ASSERT_EQ(tail.size(), 6u);
    for (char c : tail) EXPECT_NE(kAlphabet.find(c), std::string::npos) << tmpl;
    EXPECT_TRUE(seen.insert(tmpl).second) << "name handed out twice: " << tmpl;

    struct ::stat st;
    ASSERT_EQ(::fstat(f.fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(::write(f.fd, "ab", 2), 2);
    char back[2];
    ASSERT_EQ(::pread(f.fd, back, 2, 0), 2);
    EXPECT_EQ(std::memcmp(back, "ab", 2), 0);
  }
}

TEST(TempFiles, BadTemplatesTouchNothing) {
  TempDir tmp;
  const std::string bad[] = {tmp.sub("fiveXXXXX"), "XXXXX", "", tmp.sub("XXXXXXy")};
  for (const auto& b : bad) {
    std::string t = b;
    errno = 0;
    EXPECT_EQ(mkstemp(t.data()), -1) << b;
    EXPECT_EQ(errno, EINVAL) << b;
    EXPECT_EQ(t, b) << "template changed";
  }
  EXPECT_EQ(mkstemp(nullptr), -1);
  EXPECT_TRUE(dir_is_empty(tmp.path()));

  std::string in_missing = tmp.sub("missing/tXXXXXX");
  errno = 0;
  EXPECT_EQ(mkstemp(in_missing.data()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// ---- Positioned transfers ----

off_t position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

TEST(PositionedIo, BeyondFourGibibytesOnASparseFile) {
  TempDir tmp;
  Fd f(::open(tmp.sub("sparse").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_GE(f.fd, 0);
  ASSERT_EQ(::lseek(f.fd, 3, SEEK_SET), 3);

  const int64_t k4G = int64_t{1} << 32;
  // Each offset and the one it would wrap to in 32 bits hold different data.
  const struct {
    int64_t offset;
    const char* data;
  } writes[] = {
      {2, "low"},
      {k4G + 2, "high"},
      {k4G - 2, "edge"},  // straddles the 4 GiB boundary
      {5 * k4G + 7, "far"},
  };
  for (const auto& w : writes) {
    size_t n = std::strlen(w.data);
    ASSERT_EQ(pwrite(f.fd, w.data, n, w.offset), static_cast<ssize_t>(n)) << w.offset;
    EXPECT_EQ(position(f.fd), 3) << "pwrite moved the position";
  }
  for (const auto& w : writes) {
    size_t n = std::strlen(w.data);
    std::string back(n, '\0');
    ASSERT_EQ(pread(f.fd, back.data(), n, w.offset), static_cast<ssize_t>(n)) << w.offset;
    EXPECT_EQ(back, w.data) << w.offset;
    EXPECT_EQ(position(f.fd), 3) << "pread moved the position";
  }
  struct ::stat st;
  ASSERT_EQ(::fstat(f.fd, &st), 0);
  EXPECT_EQ(st.st_size, 5 * k4G + 10);

  char buf[8];
  EXPECT_EQ(pread(f.fd, buf, sizeof buf, 6 * k4G), 0);  // beyond the end
  EXPECT_EQ(position(f.fd), 3);
  EXPECT_EQ(pread(f.fd, buf, sizeof buf, 5 * k4G + 8), 2);  // runs into the end
}

TEST(PositionedIo, FailuresAreMinusOneWithErrno) {
  TempDir tmp;
  std::string path = tmp.write_file("f", "data");
  Fd wronly(::open(path.c_str(), O_WRONLY));
  Fd rdonly(::open(path.c_str(), O_RDONLY));
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(wronly.fd, 0);
  ASSERT_GE(rdonly.fd, 0);
  ASSERT_GE(dir.fd, 0);
  char buf[4];
  const struct {
    const char* what;
    bool read;
    int fd;
    int64_t offset;
    int err;
  } cases[] = {
      {"read from a write-only descriptor", true, wronly.fd, 0, EBADF},
      {"read from a directory", true, dir.fd, 0, EISDIR},
      {"read from a closed descriptor", true, -1, 0, EBADF},
      {"read at a negative offset", true, rdonly.fd, -1, EINVAL},
      {"write to a read-only descriptor", false, rdonly.fd, 0, EBADF},
      {"write at a negative offset", false, wronly.fd, -5, EINVAL},
  };
  for (const auto& c : cases) {
    errno = 0;
    ssize_t n = c.read ? pread(c.fd, buf, sizeof buf, c.offset)
                       : pwrite(c.fd, "abcd", 4, c.offset);
    EXPECT_EQ(n, -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  EXPECT_EQ(ovd::testing::read_file(path), "data");
}

// ---- Descriptors ----

TEST(DescriptorPath, NamesTheOpenFile) {
  TempDir tmp;
  std::string file = tmp.write_file("some file", "x");
  c_unique_ptr<char> want(::realpath(file.c_str(), nullptr));
  c_unique_ptr<char> want_dir(::realpath(tmp.path().c_str(), nullptr));
  Fd f(::open(file.c_str(), O_RDONLY));
  Fd d(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(f.fd, 0);
  ASSERT_GE(d.fd, 0);

  char buf[OVD_PATH_MAX];
  ASSERT_EQ(fd_to_path(f.fd, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, want.get());
  ASSERT_EQ(fd_to_path(d.fd, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, want_dir.get());

  // A file renamed while open is found under its new name.
  ASSERT_EQ(::rename(file.c_str(), tmp.sub("renamed").c_str()), 0);
  ASSERT_EQ(fd_to_path(f.fd, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string(want_dir.get()) + "/renamed");

  // Too small a buffer is refused and left as it was.
  size_t need = std::strlen(buf) + 1;
  std::vector<char> small(need + 16, '#');
  errno = 0;
  EXPECT_EQ(fd_to_path(f.fd, small.data(), need - 1), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  for (char c : small) ASSERT_EQ(c, '#');
  EXPECT_EQ(fd_to_path(f.fd, small.data(), need), 0);
}

TEST(DescriptorPath, NoNameToGive) {
  TempDir tmp;
  std::string file = tmp.write_file("gone", "x");
  Fd deleted(::open(file.c_str(), O_RDONLY));
  ASSERT_GE(deleted.fd, 0);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // A file that is really named like a deleted one still resolves.
  std::string odd = tmp.write_file("odd (deleted)", "y");
  Fd odd_fd(::open(odd.c_str(), O_RDONLY));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd rd(p[0]), wr(p[1]);

  char buf[OVD_PATH_MAX];
  const struct {
    const char* what;
    int fd;
    int err;
  } cases[] = {
      {"deleted file", deleted.fd, ENOENT},
      {"pipe", rd.fd, ENOENT},
      {"closed descriptor", -1, EBADF},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(fd_to_path(c.fd, buf, sizeof buf), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  ASSERT_EQ(fd_to_path(odd_fd.fd, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf).substr(std::strlen(buf) - 14), "/odd (deleted)");
}

TEST(DescriptorModes, FchmodAndHidden) {
  TempDir tmp;
  std::string file = tmp.write_file("f", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Fd f(::open(file.c_str(), O_RDONLY));
  ASSERT_GE(f.fd, 0);
  ASSERT_EQ(fchmod(f.fd, 0640), 0);
  EXPECT_EQ(statx_of(file).stx_mode & 07777, 0640);
  errno = 0;
  EXPECT_EQ(fchmod(-1, 0600), -1);
  EXPECT_EQ(errno, EBADF);

  EXPECT_EQ(set_file_hidden(file.c_str()), 0);
  EXPECT_EQ(statx_of(file).stx_mode & 07777, 0640);
  errno = 0;
  EXPECT_EQ(set_file_hidden(tmp.sub("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace ovd
