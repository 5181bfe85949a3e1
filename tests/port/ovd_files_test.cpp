/*
 * Exercises the path conversions, checked file calls and string helpers of ovd_files.h against a
 * real Linux file system. The table tests run rows of input and expected output; the file tests
 * build their input in a TempDir and confirm effects with plain system calls, written with a
 * leading ::, so that the code under test does not vouch for itself. errno is shared by both sides
 * and is even an input of ovd_mkdir_parents, so nothing that may change it can come between
 * setting it and the call that reads it.
 */
#include "port/ovd_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/wait.h"

namespace ovd {
namespace {

using ovd::testing::TempDir;

// Takes ownership of p, so the caller must not use or free it afterwards. The text is copied
// before own is destroyed, and a null pointer becomes "<null>" so that a refused conversion can be
// compared like any other result.
std::string str(char* p) {
  c_unique_ptr<char> own(p);
  return p == nullptr ? std::string("<null>") : std::string(p);
}

// With strip 1 a trailing separator goes: "/c/dir/" gives "c:\dir" instead of "c:\dir\". With
// prefix 1 a drive path gains "\\?\", but a relative path such as "dir/file" does not.
struct ToWindowsCase {
  const char* in;
  int strip;
  int prefix;
  const char* out;  // nullptr: not convertible
};

TEST(PathForms, InternalToWindows) {
  // The drive must be exactly one letter, which keeps its case: "/1/x", "/cd/x" and "/" have none
  // and give null. A bare "/c" becomes "c:\" with the separator, because on Windows "c:" alone
  // means the current folder of that drive.
  const ToWindowsCase cases[] = {
      {"/c", 0, 0, "c:\\"},
      {"/c/", 0, 0, "c:\\"},
      {"/c/dir/", 0, 0, "c:\\dir\\"},
      {"/c/dir/", 1, 0, "c:\\dir"},
      {"/C/Users/x/file", 0, 0, "C:\\Users\\x\\file"},
      {"/c/a/b", 0, 1, "\\\\?\\c:\\a\\b"},
      {"dir/file", 0, 0, "dir\\file"},
      {"dir/file", 0, 1, "dir\\file"},
      {"/1/x", 0, 0, nullptr},
      {"/cd/x", 0, 0, nullptr},
      {"\\x", 0, 0, nullptr},
      {"/", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    char* r = internal_to_windows_path(c.in, c.strip, c.prefix);
    EXPECT_EQ(str(r), c.out ? c.out : "<null>") << c.in << " strip=" << c.strip;
  }
  EXPECT_EQ(internal_to_windows_path(nullptr, 0, 0), nullptr);
}

TEST(PathForms, WindowsToInternal) {
  // Only a drive followed by a backslash is rewritten to the "/c/" form. "c:/a/b" already has
  // forward slashes and stays as it is, drive colon included.
  const std::pair<const char*, const char*> cases[] = {
      {"c:\\a\\b", "/c/a/b"},
      {"c:/a/b", "c:/a/b"},
      {"a\\b", "a/b"},
      {"Z:\\", "/Z/"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) {
    // The conversion works in place and therefore needs a writable copy. No row grows: "c:\a\b"
    // and "/c/a/b" are both six characters long.
    std::string buf(in);
    windows_to_internal_path(buf.data());
    EXPECT_EQ(std::string(buf.c_str()), out) << in;
  }
}

TEST(PathForms, WideRoundTripAndUtf8) {
  // The wide form starts with "\\?\" although the last argument is 0, unlike
  // internal_to_windows_path, where 0 there gives no prefix. The last character lies beyond
  // U+FFFF, so it takes four bytes in UTF-8 and a surrogate pair in UTF-16.
  c_unique_ptr<char16_t> w(internal_path_to_wide("/c/d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80", 1, 0));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w.get()), u"\\\\?\\c:\\d\u00e9j\u00e0\\\U0001F600");
  // The way back must drop the "\\?\" prefix again and restore the very bytes the test began with.
  EXPECT_EQ(str(wide_to_internal_path(w.get())), "/c/d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80");
  EXPECT_EQ(internal_path_to_wide("/12", 0, 0), nullptr);

  // The literal is split because "\xffb" would be read as one hex escape. The byte 0xFF can't
  // occur in UTF-8; it turns into a single U+FFFD and decoding goes on with the b.
  c_unique_ptr<char16_t> bad(utf8_to_utf16("a\xff" "b"));
  EXPECT_EQ(std::u16string(bad.get()), u"a\uFFFDb");
  // 0xD800 is the first half of a surrogate pair and has no second half here, so it becomes
  // U+FFFD, which is EF BF BD in UTF-8. The closing 0 is the terminator the conversion relies on.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(str(utf16_to_utf8(lone)), "x\xef\xbf\xbdy");
  EXPECT_EQ(utf8_to_utf16(nullptr), nullptr);
}

TEST(PathForms, IsAbsolute) {
  EXPECT_EQ(path_is_absolute("/x"), 1);
  EXPECT_EQ(path_is_absolute("\\x"), 1);
  EXPECT_EQ(path_is_absolute("c:/x"), 1);
  EXPECT_EQ(path_is_absolute("c:\\x"), 1);
  // Without a separator after the colon, the path depends on the current folder of drive c, so it
  // counts as relative.
  EXPECT_EQ(path_is_absolute("c:x"), 0);
  EXPECT_EQ(path_is_absolute("rel/x"), 0);
  EXPECT_EQ(path_is_absolute(nullptr), 0);
}

TEST(PathForms, Utf8ArgvIsThisProcessCommandLine) {
  char** argv = nullptr;
  ASSERT_EQ(get_utf8_argv(&argv), 0);
  ASSERT_NE(argv[0], nullptr);
  // argv[0] may carry a folder in front, hence a search and not a comparison. The test program has
  // to keep this name for the check to hold.
  EXPECT_NE(std::string(argv[0]).find("ovd_files_test"), std::string::npos);
  free_utf8_argv(argv);
}

TEST(CheckedCalls, BadPathIsReportedAndTheCallStillRuns) {
  TempDir dir;
  // Legal Linux names with a backslash.
  const std::string file = dir.write_file("a\\b", "data");
  const std::string other = dir.sub("c\\d");
  // st receives what the ovd calls report, while real_st is filled by the system's own stat and
  // confirms the results of chmod and mkdir.
  ovd_stat st;
  struct ::stat real_st;
  char buf[16];
  struct Arg {
    const char* name;
    std::string path;
  };
  // The rows share two names and run in table order. rename moves file to other, unlink removes
  // other, and mkdir then makes a folder in its place, so rows that need file must stay ahead of
  // rename.
  struct Case {
    const char* call;
    std::vector<Arg> args;  // in the order they are reported
    int line;
    std::function<bool()> run;  // true when the call did its work all the same
  };
  // Each call and its __LINE__ on one line: the report names the caller's line.
  // clang-format off
  const Case cases[] = {
      {"stat", {{"path", file}}, __LINE__, [&] { return OV_STAT(file.c_str(), &st) == 0 && st.st_size == 4; }},
      {"lstat", {{"path", file}}, __LINE__, [&] { return OV_LSTAT(file.c_str(), &st) == 0 && st.st_size == 4; }},
      {"open", {{"path", file}}, __LINE__, [&] { int fd = OV_OPEN(file.c_str(), O_RDONLY, 0); return fd >= 0 && ::close(fd) == 0; }},
      {"access", {{"path", file}}, __LINE__, [&] { return OV_ACCESS(file.c_str(), R_OK) == 0; }},
      {"fopen", {{"path", file}}, __LINE__, [&] { FILE* fp = OV_FOPEN(file.c_str(), "rb"); return fp != nullptr && std::fclose(fp) == 0; }},
      {"readlink", {{"path", file}}, __LINE__, [&] { return OV_READLINK(file.c_str(), buf, sizeof buf) == 0 && std::string(buf) == "UNIMPLEMENTED"; }},
      {"chflags", {{"path", file}}, __LINE__, [&] { return OV_CHFLAGS(file.c_str(), 0) == 0; }},
      {"chmod", {{"path", file}}, __LINE__, [&] { return OV_CHMOD(file.c_str(), 0640) == 0 && ::stat(file.c_str(), &real_st) == 0 && (real_st.st_mode & 0777) == 0640; }},
      {"symlink", {{"path1", "x\\y"}, {"path2", other}}, __LINE__, [&] { return OV_SYMLINK("x\\y", other.c_str()) == -1 && errno == ENOTSUP; }},
      {"rename", {{"oldPath", file}, {"newPath", other}}, __LINE__, [&] { return OV_RENAME(file.c_str(), other.c_str()) == 0 && ::access(other.c_str(), F_OK) == 0; }},
      {"unlink", {{"path", other}}, __LINE__, [&] { return OV_UNLINK(other.c_str()) == 0 && ::access(other.c_str(), F_OK) != 0; }},
      {"mkdir", {{"path", other}}, __LINE__, [&] { return OV_MKDIR(other.c_str(), 0700) == 0 && ::stat(other.c_str(), &real_st) == 0 && S_ISDIR(real_st.st_mode); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Builds one line per bad argument, so symlink and rename are expected to print two, in the
    // order of args. The caller's line number comes from the row, which is why a row must not be
    // wrapped.
    std::string want;
    for (const Arg& a : c.args) {
      want += std::string(c.call) + ": [called from " + __FILE__ + ":" + std::to_string(c.line) +
              "]: bad path: " + a.name + " = '" + a.path + "'\n";
    }
    ::testing::internal::CaptureStderr();
    bool worked = c.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want) << c.call;
    EXPECT_TRUE(worked) << c.call << " was not made";
  }

  ::testing::internal::CaptureStderr();
  // The counterpart to the table: the temporary folder's path has no backslash.
  EXPECT_EQ(OV_STAT(dir.path().c_str(), &st), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a good path prints nothing";
}

TEST(CheckedCalls, StatReportsInodeTimesAndCreation) {
  TempDir dir;
  std::string f = dir.write_file("f", "hello");
  // The first element is the access time, the second the modification time. Both lie far in the
  // past, so neither can be mistaken for the creation time.
  struct ::timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  // The creation time must be told apart from the inode change time: change the inode until
  // the two differ in their seconds.
  struct ::statx sx;
  // Each round sets the inode change time to now while the creation time stays put, so they differ
  // once the clock has passed into another second. Where the file system keeps no creation time,
  // the first successful round ends the wait.
  ASSERT_TRUE(ovd::testing::wait_until([&] {
    return ::utimensat(AT_FDCWD, f.c_str(), times, 0) == 0 &&
           ::statx(AT_FDCWD, f.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0 &&
           (!(sx.stx_mask & STATX_BTIME) || sx.stx_ctime.tv_sec != sx.stx_btime.tv_sec);
  }));
  // st_ctime_sec is expected to hold the creation time, not the usual change time, with the change
  // time standing in only where no creation time is known.
  const int64_t created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  struct ::stat real;
  ASSERT_EQ(::stat(f.c_str(), &real), 0);

  ovd_stat st;
  ASSERT_EQ(OV_STAT(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, real.st_ino);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_atime_sec, 1000000000);
  EXPECT_EQ(st.st_mtime_sec, 1200000000);
  EXPECT_EQ(st.st_ctime_sec, created);
  EXPECT_EQ(st.st_flags, 0u);
  EXPECT_EQ(get_file_index(f.c_str()), real.st_ino);
  // 0 is the answer for a file that can't be found, so callers must not take it for a real index.
  EXPECT_EQ(get_file_index(dir.sub("missing").c_str()), 0u);

  int fd = ::open(f.c_str(), O_RDONLY);
  ovd_stat fst;
  // A lookup by descriptor has to agree with the one by path, including the creation time in
  // st_ctime_sec.
  ASSERT_EQ(fstat(fd, &fst), 0);
  EXPECT_EQ(fst.st_ino, st.st_ino);
  EXPECT_EQ(fst.st_mtime_sec, st.st_mtime_sec);
  EXPECT_EQ(fst.st_ctime_sec, created);
  ::close(fd);
  EXPECT_EQ(fstat(-1, &fst), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fstat(0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_EQ(OV_STAT(dir.sub("missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CheckedCalls, LstatDoesNotFollowLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.sub("d").c_str(), 0755), 0);
  // The target "d" is relative and resolves from the folder that holds the link, so OV_STAT
  // reaches the folder while OV_LSTAT stops at the link.
  ASSERT_EQ(::symlink("d", dir.sub("link").c_str()), 0);
  ovd_stat st;
  ASSERT_EQ(OV_LSTAT(dir.sub("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(OV_STAT(dir.sub("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Turns an errno into text, so that an expected failure and an expected mode such as "rw" fit in
// the same string column.
std::string failed(int e) { return std::string("error ") + std::strerror(e); }

// What ovd_open_rw_or_ro gave for path ("rw" or "ro" for a blocking descriptor that is not
// inherited, else failed(errno)) when it is not want; "" when it is.
std::string open_rw_or_ro_mismatch(const std::string& path, const std::string& want) {
  // Cleared so that a value left by an earlier call can't pass as the reason for this one.
  errno = 0;
  int fd = ovd_open_rw_or_ro(path.c_str(), 1);
  std::string got;
  if (fd >= 0) {
    int fl = ::fcntl(fd, F_GETFL);
    // The access mode is a field and not a set of flags: O_RDONLY is 0 on Linux, so it can only be
    // recognised by masking with O_ACCMODE and comparing.
    got = (fl & O_ACCMODE) == O_RDWR ? "rw" : (fl & O_ACCMODE) == O_RDONLY ? "ro" : "other";
    // Unwanted flags are added to the text, so a descriptor left non-blocking gives "ro
    // non-blocking" and no longer equals "ro".
    if (fl & O_NONBLOCK) got += " non-blocking";
    if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) got += " inherited";
    ::close(fd);
  } else {
    got = failed(errno);
  }
  return got == want ? "" : path + ": got " + got + ", want " + want + "\n";
}

TEST(CheckedCalls, OpenRwOrRo) {
  TempDir dir;
  std::string missing = dir.sub("gone");
  std::string fifo = dir.sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Linux refuses to open a program for writing while it runs, even for root, which makes this a
  // case for the read-only fallback that needs no change of user.
  c_unique_ptr<char> self(::realpath("/proc/self/exe", nullptr));  // a running program
  ASSERT_NE(self, nullptr);
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.write_file("f", "x"), "rw"},
      {dir.path(), "ro"},  // a folder cannot be opened for writing
      {self.get(), "ro"},
      {missing, failed(ENOENT)},
      {fifo, failed(ENOTSUP)},  // neither a file nor a folder
      {"/dev/null", failed(ENOTSUP)},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    std::string mismatch = open_rw_or_ro_mismatch(c.path, c.want);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mismatch, "");
    if (c.want == failed(ENOTSUP)) {
      EXPECT_EQ(err, "ovd_open_rw_or_ro: '" + c.path + "' is neither a regular file nor a folder\n");
    }
  }
  EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "a missing file must not be created";
}

TEST(CheckedCalls, OpenRwOrRoFallsBackWhereWritingIsRefused) {
  TempDir dir;
  // The unprivileged user must be able to pass through the temporary folder, or each open would
  // fail there and not at the file's own mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string ro_file = dir.write_file("read-only", "x");
  ASSERT_EQ(::chmod(ro_file.c_str(), 0444), 0);
  // Writing refused, reading allowed: a FIFO nobody writes to would block a plain open.
  std::string fifo = dir.sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0444), 0);
  std::string locked = dir.write_file("locked", "x");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Root ignores permission bits, so these cases mean something only under another user. The three
  // mismatch texts are joined, and an empty result means that all of them matched.
  ovd::testing::UnprivilegedRun run = ovd::testing::run_unprivileged([&] {
    return open_rw_or_ro_mismatch(ro_file, "ro") + open_rw_or_ro_mismatch(fifo, failed(ENOTSUP)) +
           open_rw_or_ro_mismatch(locked, failed(EACCES));
  });
  if (!run.ran) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.output, "");
}

TEST(CheckedCalls, OpenCreatesWithModeOnlyWhenAsked) {
  TempDir dir;
  std::string f = dir.sub("new");
  // Without O_CREAT the mode argument has no effect and a missing file stays missing.
  EXPECT_EQ(OV_OPEN(f.c_str(), O_RDWR, 0644), -1);
  int fd = OV_OPEN(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct ::stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
}

TEST(CheckedCalls, RenameRefusesToReplace) {
  TempDir dir;
  std::string a = dir.write_file("a", "A");
  std::string b = dir.write_file("b", "B");
  // POSIX rename would silently replace b. Here the call must fail and leave both files alone; the
  // second rename shows that a is still there.
  EXPECT_EQ(OV_RENAME(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ovd::testing::read_file(b), "B");
  EXPECT_EQ(OV_RENAME(a.c_str(), dir.sub("c").c_str()), 0);
  EXPECT_EQ(ovd::testing::read_file(dir.sub("c")), "A");
}

TEST(CheckedCalls, SmallCalls) {
  TempDir dir;
  std::string f = dir.write_file("f", "x");
  EXPECT_EQ(OV_ACCESS(f.c_str(), W_OK | X_OK), 0) << "access tests existence only";
  EXPECT_EQ(OV_ACCESS(dir.sub("nope").c_str(), F_OK), -1);
  EXPECT_EQ(OV_CHMOD(f.c_str(), 0640), 0);
  struct ::stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(OV_CHFLAGS(f.c_str(), 0x8000), 0);
  FILE* fp = OV_FOPEN(f.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  // The mode "rb" doesn't ask for close-on-exec, so the flag must come from OV_FOPEN itself.
  EXPECT_TRUE(::fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
  std::fclose(fp);
  EXPECT_EQ(OV_UNLINK(f.c_str()), 0);
  EXPECT_EQ(OV_UNLINK(f.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);

  char buf[5];
  EXPECT_EQ(OV_READLINK(f.c_str(), buf, sizeof buf), 0);
  // Five bytes hold four characters and the NUL. Unlike POSIX readlink, the call ends the text
  // itself and returns 0 instead of a length.
  EXPECT_STREQ(buf, "UNIM");
  char big[64];
  OV_READLINK(f.c_str(), big, sizeof big);
  EXPECT_STREQ(big, "UNIMPLEMENTED");
}

TEST(MkdirParents, CreatesMissingLevels) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.sub("a").c_str(), 0755), 0);
  std::string p = dir.sub("a/b/c");
  // The call acts only when errno is ENOENT on entry, so it has to be set right before.
  errno = ENOENT;
  EXPECT_EQ(ovd_mkdir_parents(p.c_str(), 0700), 0);
  struct ::stat st;
  ASSERT_EQ(::stat(dir.sub("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mode applies to the levels made on the way too: a/b must not get wider rights than a/b/c.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "a private folder is not open to others";
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  errno = ENOENT;
  EXPECT_EQ(ovd_mkdir_parents((p + "/d/").c_str()), 0) << "trailing slash";
  EXPECT_EQ(::stat((p + "/d").c_str(), &st), 0);
}

TEST(MkdirParents, DoesNothingUnlessAfterENOENT) {
  TempDir dir;
  std::string p = dir.sub("x/y");
  errno = EACCES;
  // Here 0 means only that there was nothing to do; it does not promise that the folder exists.
  EXPECT_EQ(ovd_mkdir_parents(p.c_str()), 0);
  EXPECT_NE(::access(dir.sub("x").c_str(), F_OK), 0);
}

TEST(MkdirParents, RefusesTooLongPathsAndReportsFailures) {
  TempDir dir;
  // Grown in steps of 11 characters until the length reaches OVD_PATH_MAX, which leaves no room
  // for the NUL.
  std::string p = dir.path();
  while (p.size() < OVD_PATH_MAX) p += "/abcdefghij";
  errno = ENOENT;
  EXPECT_EQ(ovd_mkdir_parents(p.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_NE(::access(dir.sub("abcdefghij").c_str(), F_OK), 0) << "no cut prefix is created";

  std::string file = dir.write_file("file", "x");
  errno = ENOENT;
  // A regular file in the middle of the path can't be passed through, and the reason must reach
  // the caller in errno.
  EXPECT_EQ(ovd_mkdir_parents((file + "/sub/dir").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(Ftruncate, GrowsSparseBeyond4GiBAndCuts) {
  TempDir dir;
  std::string f = dir.write_file("f", "abc");
  int fd = ::open(f.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // 5 GiB and 7 bytes is 5368709127. Cut to 32 bits it would be 1073741831, so the size check
  // below reveals any narrowing. The int64_t is needed because 5 << 30 overflows an int.
  const int64_t big = (int64_t{5} << 30) + 7;
  ASSERT_EQ(ftruncate(fd, big), 0);
  ovd_stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, big);
  ASSERT_EQ(ftruncate(fd, 2), 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 2);
  EXPECT_EQ(ftruncate(fd, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(fd);
  EXPECT_EQ(ovd::testing::read_file(f), "ab");
}

TEST(Strings, Truncation) {
  char buf[8];
  struct Case {
    const char* src;
    size_t size;
    const char* want;
  };
  // The size includes the NUL: "1234567" just fits into 8, "12345678" loses its last character,
  // and a size of 1 leaves room for the NUL alone.
  const Case cases[] = {{"hello", 8, "hello"}, {"1234567", 8, "1234567"},
                        {"12345678", 8, "1234567"}, {"", 8, ""}, {"abc", 1, ""}};
  for (const auto& c : cases) {
    std::memset(buf, 'Z', sizeof buf);
    // The result is the length of the source and not of the copy, so a result of at least size,
    // such as 8 for "12345678", tells the caller that text was cut.
    EXPECT_EQ(strlcpy(buf, c.src, c.size), std::strlen(c.src));
    EXPECT_STREQ(buf, c.want) << c.src;
  }
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(strlcpy(buf, "abc", 0), 3u);
  EXPECT_EQ(buf[0], 'Z') << "size 0 writes nothing";

  std::memset(buf, 'Z', sizeof buf);
  // "abc-12345" has nine characters, and that is returned however little fits. With 8 bytes, seven
  // characters and the NUL are stored.
  EXPECT_EQ(ovd_snprintf(buf, 0, "%s-%d", "abc", 12345), 9);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(ovd_snprintf(buf, sizeof buf, "%s-%d", "abc", 12345), 9);
  EXPECT_STREQ(buf, "abc-123");

  char* out = nullptr;
  EXPECT_EQ(ovd_asprintf(&out, "%d/%s", 7, "seven"), 7);
  EXPECT_STREQ(out, "7/seven");
  std::free(out);

  char* d = strndup("abcdef", 3);
  EXPECT_STREQ(d, "abc");
  std::free(d);
  d = strndup("ab", 5);
  EXPECT_STREQ(d, "ab");
  std::free(d);
  // No limit at all: the buffer size must not wrap around.
  for (size_t n : {SIZE_MAX, SIZE_MAX - 1}) {
    // Adding 1 for the NUL would turn SIZE_MAX into 0, and SIZE_MAX - 1 into a size no allocation
    // can meet, so the length of the text has to decide.
    d = strndup("unbounded", n);
    EXPECT_STREQ(d, "unbounded") << n;
    std::free(d);
  }
}

TEST(Strings, StrlcatMaxPath) {
  // strlcat_max_path takes no size, so the buffer must really be OVD_PATH_MAX bytes long.
  std::string buf(OVD_PATH_MAX, '\0');
  std::strcpy(buf.data(), "/home/u");
  EXPECT_EQ(strlcat_max_path(buf.data(), "/file"), 12u);
  EXPECT_STREQ(buf.c_str(), "/home/u/file");
  std::string tail(OVD_PATH_MAX, 'x');
  size_t r = strlcat_max_path(buf.data(), tail.c_str());
  // The result is the length that was wanted, 12 characters present plus the whole tail, while the
  // buffer stops one short of its size to keep the NUL.
  EXPECT_EQ(r, 12 + OVD_PATH_MAX);
  EXPECT_GE(r, OVD_PATH_MAX) << "a cut is visible in the result";
  EXPECT_EQ(std::strlen(buf.c_str()), OVD_PATH_MAX - 1);
}

TEST(Strings, SyslogAddsOneNewline) {
  ::testing::internal::CaptureStdout();
  // A message that already ends in a newline gets no second one, and the level is printed in
  // front.
  ovd_syslog(3, "with %s\n", "newline");
  ovd_syslog(5, "without");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "3: with newline\n5: without\n");
}

}  // namespace
}  // namespace ovd
