// The real daemon: an orderly stop on SIGTERM and SIGINT with a db that reopens clean, the exit
// codes of failed start-ups, a secret kept out of the command line, and a harness stall that a
// termination interrupts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/ovd_process.h"
#include "support/temp_dir.h"
#include <sys/stat.h>

namespace ovd::testing {
namespace {

TEST(DaemonLifecycle, StopsInOrderOnBothSignalsAndItsDbReopensClean) {
  OvdProcess p;
  // Two runs of one daemon (same home, preferences and data folder), each with its own log.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string log = sig == SIGTERM ? "run1" : "run2";
    std::vector<std::string> args = p.unit_test_args(log);
    args.insert(args.end(), {"-computername", "box"});
    ASSERT_TRUE(p.start(args));
    ASSERT_TRUE(p.wait_for(kOvdUp)) << p.output();
    ASSERT_TRUE(p.signal(sig));
    EXPECT_EQ(p.exit_code(), 0) << p.output();
    const std::string out = read_file(p.log_file(log));
    EXPECT_NE(out.find("ovd shutting down."), std::string::npos) << out;
    EXPECT_NE(out.find("ovd exiting (quota:"), std::string::npos);
    if (sig == SIGINT) {
      // The first run closed its db cleanly and saved its state.
      EXPECT_EQ(out.find("not a valid readable database"), std::string::npos) << out;
      EXPECT_EQ(out.find("did not find any local state"), std::string::npos) << out;
    }
  }
}

TEST(DaemonLifecycle, ExitCodesOfFailedStartUps) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool data_home_is_a_file;
    int code;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"unit tests without a user name", {"-unittests", "UT"}, false, 255,
       "FATAL: -unittests requires -user_name"},
      {"a password without a user name", {"-pass", "x"}, false, 255,
       "FATAL: -pass requires -user_name"},
      {"cloud-only mode without an account", {"-nblmode"}, false, 246,
       "We're in nbl_only_mode, but nbl is not configured!"},
      {"no data folder", {"-unittests", "UT", "-user_name", "bob"}, true, 254, "failed to mkdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OvdProcess p;
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "UT") a = p.home() + "/ut";
    if (c.data_home_is_a_file) {
      const std::string file = p.home() + "/datafile";
      ASSERT_EQ(::symlink("/dev/null", file.c_str()), 0);
      p.set_env("XDG_DATA_HOME", file);
    }
    ASSERT_TRUE(p.start(args));
    EXPECT_EQ(p.exit_code(), c.code) << p.output();
    EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
  }
}

TEST(DaemonLifecycle, PasswordIsNotReadableFromTheCommandLine) {
  OvdProcess p;
  std::vector<std::string> args = p.unit_test_args("pw");
  args.push_back("-pass");
  args.push_back("s3cret-pass");
  ASSERT_TRUE(p.start(args));
  ASSERT_TRUE(p.wait_for(kOvdUp)) << p.output();
  const std::string cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("-pass"), std::string::npos);
  EXPECT_EQ(cmdline.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(p.output().find("s3cret-pass"), std::string::npos);
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.exit_code(), 0);
}

// The arguments of one device of p's home across runs (its preferences, so its data folder, are
// named by the computer name), each run with its own log.
std::vector<std::string> device_args(const OvdProcess& p, const std::string& log) {
  std::vector<std::string> args = p.unit_test_args(log);
  args.insert(args.end(), {"-computername", "box"});
  return args;
}

// Runs that device up to its start and stops it again. False when it did not start.
bool run_once(OvdProcess& p, const std::string& log) {
  if (!p.start(device_args(p, log)) || !p.wait_for(kOvdUp)) return false;
  return p.signal(SIGTERM) && p.exit_code() == 0;
}

void overwrite(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(DaemonLifecycle, CorruptDbIsMovedAsideOnceAndTheDaemonStartsWithANewOne) {
  OvdProcess p;
  ASSERT_TRUE(run_once(p, "db1")) << p.output();
  const std::string data = p.data_dir();
  ASSERT_FALSE(data.empty()) << p.output();
  const std::string junk(8192, 'z');
  overwrite(data + "/item-info.db", junk);

  ASSERT_TRUE(p.start(device_args(p, "db2")));
  ASSERT_TRUE(p.wait_for(kOvdUp)) << p.output();
  EXPECT_EQ(count_of(p.output(), "not a valid readable database.  blowing it away."), 1u)
      << p.output();
  EXPECT_TRUE(read_file(data + "/item-info.db.bad-00") == junk);
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.exit_code(), 0) << p.output();
  // The new db is a sound one: the next start opens it as it is.
  ASSERT_TRUE(run_once(p, "db3")) << p.output();
  EXPECT_EQ(p.output().find("not a valid readable database"), std::string::npos) << p.output();
}

TEST(DaemonLifecycle, CorruptDbThatCannotBeMovedAsideEndsTheStartWithMinusFour) {
  OvdProcess p;
  ASSERT_TRUE(run_once(p, "db1")) << p.output();
  const std::string data = p.data_dir();
  ASSERT_FALSE(data.empty()) << p.output();
  overwrite(data + "/item-info.db", std::string(8192, 'z'));
  // Every name the damaged file could be moved to is taken by a folder, which neither the
  // rename nor the removal of the last one gets past.
  for (int n = 0; n < 10; n++) {
    char name[32];
    std::snprintf(name, sizeof name, "/item-info.db.bad-%02d", n);
    ASSERT_EQ(::mkdir((data + name).c_str(), 0700), 0);
  }
  ASSERT_TRUE(p.start(device_args(p, "db2")));
  EXPECT_EQ(p.exit_code(), 252) << p.output();
  const std::string out = p.output();
  EXPECT_EQ(count_of(out, "blowing it away."), 1u) << out;
  EXPECT_NE(out.find("failed to init item-info db from"), std::string::npos) << out;
  EXPECT_NE(out.find("ovd exiting with -4"), std::string::npos) << out;
  EXPECT_TRUE(read_file(data + "/item-info.db") == std::string(8192, 'z')) << "the file is kept";
}

TEST(DaemonLifecycle, Usr1DumpsTheStateAndTheDaemonRunsOn) {
  OvdProcess p;
  ASSERT_TRUE(p.start(p.unit_test_args("usr1")));
  ASSERT_TRUE(p.wait_for(kOvdUp)) << p.output();
  ASSERT_EQ(p.output().find("local collections:"), std::string::npos);
  ASSERT_TRUE(p.signal(SIGUSR1));
  EXPECT_TRUE(p.wait_for("local collections:")) << p.output();
  EXPECT_TRUE(p.wait_for("colection 0: 'default'")) << p.output();
  // Still running: the orderly stop happens only now.
  EXPECT_EQ(p.output().find("ovd shutting down."), std::string::npos);
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.exit_code(), 0) << p.output();
  EXPECT_NE(p.output().find("ovd shutting down."), std::string::npos);
}

// The harness side of the hook socket: accepts one daemon, reads one hook line.
class Harness {
 public:
  explicit Harness(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 1) == 0;
  }
  ~Harness() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The first hook line from the daemon (accepting it first).
  std::string read_hook() {
    if (conn_ < 0) conn_ = ::accept(fd_, nullptr, nullptr);
    std::string line;
    char c;
    while (conn_ >= 0 && ::read(conn_, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  void answer(const std::string& text) {
    if (conn_ >= 0) (void)::write(conn_, text.data(), text.size());
  }

 private:
  int fd_ = -1, conn_ = -1;
  bool ok_ = false;
};

TEST(DaemonLifecycle, TerminationInterruptsAHarnessStall) {
  OvdProcess p;
  ASSERT_EQ(::mkdir((p.runtime_dir() + "/ovd").c_str(), 0700), 0);
  Harness h(p.runtime_dir() + "/ovd/harness.h1");
  ASSERT_TRUE(h.ok());
  std::vector<std::string> args = p.unit_test_args("hk");
  args.push_back("-hook");
  args.push_back("h1:lifecycle");
  ASSERT_TRUE(p.start(args));
  const std::string hook = h.read_hook();
  EXPECT_EQ(hook.rfind("lifecycle started peer-uuid:peer-", 0), 0u) << hook;
  h.answer("stall 600\n");
  ASSERT_TRUE(p.wait_for("stalling for 600 seconds")) << p.output();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.exit_code(std::chrono::seconds(60)), 0) << p.output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

}  // namespace
}  // namespace ovd::testing
