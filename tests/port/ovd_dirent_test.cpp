#include "port/ovd_dirent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace ovd {
namespace {

using ovd::testing::TempDir;

// Every entry of a directory, name to type; fails the test on a read error or a repeated name.
std::map<std::string, int> list(const std::string& path) {
  std::map<std::string, int> out;
  ovd_dir* d = opendir(path.c_str());
  EXPECT_NE(d, nullptr) << path << ": " << std::strerror(errno);
  if (d == nullptr) return out;
  for (;;) {
    errno = EBADF;  // readdir must clear it at the end
    ovd_dirent* e = readdir(d);
    if (e == nullptr) {
      EXPECT_EQ(errno, 0) << "read error taken for the end in " << path;
      break;
    }
    EXPECT_EQ(e->d_namlen, std::strlen(e->d_name));
    EXPECT_TRUE(out.emplace(e->d_name, e->d_type).second) << "seen twice: " << e->d_name;
  }
  errno = EBADF;
  EXPECT_EQ(readdir(d), nullptr) << "a finished listing starts again";
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(closedir(d), 0);
  return out;
}

TEST(Dirent, OpenRefusals) {
  TempDir tmp;
  std::string file = tmp.write_file("file", "x");
  ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.sub("link-to-dir").c_str()), 0);
  const struct {
    const char* what;
    std::string path;
    int err;
  } cases[] = {
      {"regular file", file, ENOTDIR},
      {"missing path", tmp.sub("missing"), ENOENT},
      {"below a regular file", file + "/x", ENOTDIR},
      {"name too long (any other error)", tmp.sub(std::string(300, 'n')), EINVAL},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(opendir(c.path.c_str()), nullptr) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  EXPECT_EQ(opendir(nullptr), nullptr);
  ovd_dir* via_link = opendir(tmp.sub("link-to-dir").c_str());
  ASSERT_NE(via_link, nullptr);
  closedir(via_link);
}

TEST(Dirent, NoFollowFormRefusesAFinalLinkHoweverItIsWritten) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.sub("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.sub("d/sub").c_str(), 0755), 0);
  tmp.write_file("d/file", "x");
  ASSERT_EQ(::symlink("d", tmp.sub("link").c_str()), 0);
  const struct {
    std::string path;
    int err;  // 0: listed
  } cases[] = {
      {tmp.sub("d"), 0},
      {tmp.sub("d/"), 0},
      {"/", 0},
      {tmp.sub("link/sub"), 0},  // only the final component is never followed
      {tmp.sub("link"), ENOTDIR},
      {tmp.sub("link/"), ENOTDIR},
      {tmp.sub("link//"), ENOTDIR},
      {tmp.sub("missing"), ENOENT},
      {tmp.sub("d/file"), ENOTDIR},
  };
  for (const auto& c : cases) {
    errno = 0;
    ovd_dir* d = opendir_nofollow(c.path.c_str());
    if (c.err == 0) {
      EXPECT_NE(d, nullptr) << c.path << ": " << std::strerror(errno);
    } else {
      EXPECT_EQ(d, nullptr) << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
    }
    if (d != nullptr) closedir(d);
  }
  EXPECT_EQ(opendir_nofollow(nullptr), nullptr);
}

TEST(Dirent, ManyEntriesThroughSeveralBatchesEachOnceWithTypes) {
  TempDir tmp;
  std::map<std::string, int> want = {{".", OVD_DT_DIR}, {"..", OVD_DT_DIR}};
  for (int i = 0; i < 280; ++i) {
    std::string name = "file-" + std::to_string(i);
    tmp.write_file(name, "x");
    want[name] = OVD_DT_REG;
  }
  for (int i = 0; i < 15; ++i) {
    std::string name = "dir-" + std::to_string(i);
    ASSERT_EQ(::mkdir(tmp.sub(name).c_str(), 0755), 0);
    want[name] = OVD_DT_DIR;
  }
  std::string longest(OVD_NAME_MAX, 'L');
  tmp.write_file(longest, "x");
  want[longest] = OVD_DT_REG;
  ASSERT_EQ(::symlink("dir-0", tmp.sub("link-dir").c_str()), 0);
  ASSERT_EQ(::symlink("file-0", tmp.sub("link-file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", tmp.sub("link-dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
  for (const char* n : {"link-dir", "link-file", "link-dangling", "fifo"}) want[n] = OVD_DT_OTHER;
  ASSERT_EQ(want.size(), 302u);

  EXPECT_EQ(list(tmp.path()), want);
}

TEST(Dirent, ReadErrorIsNotTheEnd) {
  // A process's descriptor folder that vanishes with the process after it was opened: the
  // kernel then fails the listing, which must come back as an error.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  std::string path = "/proc/" + std::to_string(child) + "/fd";
  ovd_dir* d = opendir(path.c_str());
  ::kill(child, SIGKILL);
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (d == nullptr) GTEST_SKIP() << "cannot open " << path << " here: " << std::strerror(errno);

  ::testing::internal::CaptureStderr();
  errno = 0;
  ovd_dirent* e = readdir(d);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, nullptr);
  EXPECT_NE(errno, 0) << "the failed listing looked like an empty directory";
  EXPECT_NE(err.find("_readdir_common failed: "), std::string::npos) << err;
  closedir(d);
}

TEST(Dirent, TwoThreadsListingTwoDirectoriesSeeOnlyTheirOwnNames) {
  TempDir tmp;
  std::map<std::string, int> want[2];
  for (int t = 0; t < 2; ++t) {
    std::string dir = tmp.sub(t == 0 ? "left" : "right");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    want[t] = {{".", OVD_DT_DIR}, {"..", OVD_DT_DIR}};
    for (int i = 0; i < 150; ++i) {
      std::string name = (t == 0 ? "l" : "r") + std::to_string(i) + std::string(40, 'x');
      tmp.write_file((t == 0 ? "left/" : "right/") + name, "");
      want[t][name] = OVD_DT_REG;
    }
  }
  std::atomic<int> go{0};
  std::atomic<int> mismatches{0};
  auto worker = [&](int t) {
    std::string dir = tmp.sub(t == 0 ? "left" : "right");
    std::string own_path = "/some/where/" + std::string(t == 0 ? "left-name" : "right-name") + "/";
    ++go;
    while (go.load() < 2) {
    }
    for (int round = 0; round < 40; ++round) {
      ovd_dir* d = opendir(dir.c_str());
      if (d == nullptr) {
        ++mismatches;
        return;
      }
      std::map<std::string, int> seen;
      while (ovd_dirent* e = readdir(d)) {
        const char* base = basename_static(own_path.c_str());
        std::string name = e->d_name;  // read after another call of the same thread
        if (base == nullptr || std::string(base) != (t == 0 ? "left-name" : "right-name")) {
          ++mismatches;
        }
        seen[name] = e->d_type;
      }
      closedir(d);
      if (seen != want[t]) ++mismatches;
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Basename, Components) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b//", "b"},   {"///", "\\"},    {"", "."},          {"/a/b", "b"},
      {"b", "b"},        {"/", "\\"},      {"c:\\x\\y\\", "y"}, {"\\\\", "\\"},
      {"/a\\b/", "b"},   {"a/", "a"},
  };
  for (const auto& [in, out] : cases) {
    const char* r = basename_static(in);
    ASSERT_NE(r, nullptr) << in;
    EXPECT_STREQ(r, out) << in;
  }
  EXPECT_STREQ(basename_static(nullptr), ".");

  std::string longest = "/dir/" + std::string(OVD_NAME_MAX, 'n') + "/";
  ASSERT_NE(basename_static(longest.c_str()), nullptr);
  EXPECT_EQ(std::strlen(basename_static(longest.c_str())), OVD_NAME_MAX);
  std::string too_long = "/dir/" + std::string(OVD_NAME_MAX + 1, 'n');
  errno = 0;
  EXPECT_EQ(basename_static(too_long.c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
}  // namespace ovd
