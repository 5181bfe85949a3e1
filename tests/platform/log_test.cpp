/*
 * Exercises the logger in two ways: some tests read lines back through LogCapture, others call
 * log_init on a temporary directory and read the real file. Levels are shared state held per
 * facility, so tests that depend on filtering set them first. The tests that write to a file end
 * with log_shutdown and put the diagnostic facility back to its default level.
 */
#include "platform/omnivel/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ovd::omnivel {
namespace {

using ovd::testing::LogCapture;
using ovd::testing::TempDir;

// Counts calls to counted, which shows whether a log macro evaluated its arguments. It is a plain
// int, so use it from one thread only.
int g_evaluations = 0;
int counted(int v) {
  ++g_evaluations;
  return v;
}

TEST(Log, LevelFilteringSkipsFormattingWhenOff) {
  LogCapture cap;
  log_set_level(kLogFacilityDiag, kLogWarning);
  g_evaluations = 0;
  OVLOG_DEBUG("debug %d\n", counted(1));
  OVLOG_INFO("info %d\n", counted(2));
  OVLOG_NOTICE("notice %d\n", counted(3));
  EXPECT_EQ(g_evaluations, 0) << "arguments of a line that is off must not be evaluated";
  OVLOG_WARN("warn %d\n", counted(4));
  OVLOG_ERR("err %d\n", counted(5));
  // Exactly two also proves that an enabled line evaluates its argument once, not twice.
  EXPECT_EQ(g_evaluations, 2);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("warn 4"), std::string::npos);
  EXPECT_NE(lines[1].find("err 5"), std::string::npos);
}

// The same info level passes in one facility and is dropped in the other; a single shared level
// would give two lines or none.
TEST(Log, FacilitiesHaveTheirOwnLevels) {
  LogCapture cap;
  log_set_level(kLogFacilityDiag, kLogErr);
  log_set_level(kLogFacilityDownloads, kLogInfo);
  OVLOG(kLogFacilityDownloads, kLogInfo, "downloaded \"%s\"\n", "a.txt");
  OVLOG(kLogFacilityDiag, kLogInfo, "hidden\n");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("downloaded \"a.txt\""), std::string::npos);
}

TEST(Log, LineFormat) {
  LogCapture cap;
  log_set_thread_name("format-test");
  OVLOG_ERR("value %d of %s\n", 42, "x");
  OVLOG_NOTICE("no newline at the end");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  // TestBody is the function gtest generates for a TEST, so moving the log calls into a helper
  // would change the expected text.
  std::regex re(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[format-test\] <error> TestBody: value 42 of x\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
  ASSERT_FALSE(lines[1].empty());
  EXPECT_EQ(lines[1].back(), '\n');
  EXPECT_EQ(lines[1].find("\n"), lines[1].size() - 1) << "exactly one newline";
  EXPECT_NE(lines[1].find("<notice>"), std::string::npos);

  // A named process carries its name before the thread's, until the name is taken away.
  log_set_process_name("7A1C03EF");
  OVLOG_ERR("named\n");
  log_set_process_name(nullptr);
  OVLOG_ERR("unnamed\n");
  // The capture accumulates, so the first two lines are still there and the new ones sit at 2 and
  // 3.
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(" 7A1C03EF [format-test] <error> TestBody: named"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(" [format-test] <error> TestBody: unnamed"), std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[3].find("7A1C03EF"), std::string::npos);
}

TEST(Log, LongThreadNameIsKeptForTheLog) {
  std::string seen;
  char kernel_name[64] = {};
  std::thread t([&] {
    log_set_thread_name("handle-metadata-0x0002-123456");
    // Copied while the thread is still running, so the check does not depend on how long the
    // returned pointer lasts.
    seen = log_get_thread_name();
    pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
  });
  t.join();
  EXPECT_EQ(seen, "handle-metadata-0x0002-123456");
  // Linux keeps at most 15 characters of a thread name, and "handle-metadata" is exactly 15, while
  // the logger keeps the full name.
  EXPECT_STREQ(kernel_name, "handle-metadata");
  // A thread that never set a name gets null, which must be mapped to text because a std::string
  // cannot be built from null.
  std::thread u([&] { seen = log_get_thread_name() == nullptr ? "none" : "some"; });
  u.join();
  EXPECT_EQ(seen, "none");
}

TEST(Log, InitWritesToPrivateFileAndManyThreadsKeepLinesWhole) {
  TempDir dir;
  std::string log_dir = dir.sub("a/logs/user");
  ASSERT_EQ(log_init(log_dir.c_str(), "com.zarvin.Omnivel"), 0);
  std::string path = log_file_path();
  EXPECT_EQ(path, log_dir + "/com.zarvin.Omnivel.log");
  struct ::stat st;
  ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: owner only, for the directory and
  // for the file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  log_set_level(kLogFacilityDiag, kLogInfo);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) OVLOG_INFO("thread %d line %d %s\n", t, i, "payload");
    });
  }
  for (auto& th : threads) th.join();
  // Flush and shut down before reading, so that the file holds everything the joined threads
  // logged.
  log_flush();
  log_shutdown();
  log_set_level(kLogFacilityDiag, kLogDefaultLevel);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  // The single \d after "thread" fits only while kThreads is at most 10. The function name is
  // operator() because the call sits in a lambda.
  std::regex re(R"(^.* <info> operator\(\): thread \d line \d+ payload$)");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, re)) << line;
    ++count;
  }
  // The leading .* could swallow a whole line run together with the next, so the total of 8 * 300
  // = 2400 is needed to catch that.
  EXPECT_EQ(count, kThreads * kLines);
}

// Someone reading the file (a person, a test waiting on a line) sees an info line as soon as it
// is logged, and a debug line no later than the next line a tenth of a second on.
TEST(Log, LinesReachTheFileWithoutWaitingForAnError) {
  TempDir dir;
  ASSERT_EQ(log_init(dir.sub("logs").c_str(), "flushing"), 0);
  const std::string path = log_file_path();
  // Opens the file anew on each call and never flushes the logger, so it sees only what the logger
  // has already written out.
  auto file_has = [&](const std::string& text) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(text) != std::string::npos;
  };
  log_set_level(kLogFacilityDiag, kLogDebug);
  OVLOG_DEBUG("first debug line\n");
  OVLOG_INFO("an info line\n");
  EXPECT_TRUE(file_has("an info line"));
  EXPECT_TRUE(file_has("first debug line")) << "written before the info line";
  OVLOG_DEBUG("a debug line\n");
  // 120 ms is past the tenth of a second, so the next debug line has to push out both itself and
  // the one before.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  OVLOG_DEBUG("a later debug line\n");
  EXPECT_TRUE(file_has("a debug line"));
  EXPECT_TRUE(file_has("a later debug line"));
  log_shutdown();
  log_set_level(kLogFacilityDiag, kLogDefaultLevel);
}

TEST(Log, InitRefusesBadNames) {
  TempDir dir;
  // The name becomes one path component, followed by ".log", so a slash or an empty name is
  // refused.
  EXPECT_EQ(log_init(dir.path().c_str(), "a/b"), EINVAL);
  EXPECT_EQ(log_init(dir.path().c_str(), ""), EINVAL);
  // A regular file stands where the log directory should be, which must be reported and not
  // replaced.
  std::string file = dir.write_file("plain", "x");
  EXPECT_EQ(log_init(file.c_str(), "log"), ENOTDIR);
}

}  // namespace
}  // namespace ovd::omnivel
