// The real daemon: an orderly stop on SIGTERM and SIGINT with a db that reopens clean, the exit
// codes of failed start-ups, a secret kept out of the command line, and a harness stall that a
// termination interrupts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "e2e/ovd_process.h"
#include "support/temp_dir.h"
#include <sys/stat.h>

namespace ovd::testing {
namespace {

// A unit-test daemon is up once its IPC server listens (the handler is installed before).
constexpr const char* kUp = "IPC server listening at";

std::vector<std::string> unit_test_args(const OvdProcess& p, const std::string& log) {
  return {"-unittests", p.home() + "/ut", "-user_name", "bob", "-log", log};
}

TEST(DaemonLifecycle, StopsInOrderOnBothSignalsAndItsDbReopensClean) {
  OvdProcess p;
  // Two runs of one daemon (same home, preferences and data folder), each with its own log.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string log = sig == SIGTERM ? "run1" : "run2";
    std::vector<std::string> args = unit_test_args(p, log);
    args.insert(args.end(), {"-computername", "box"});
    ASSERT_TRUE(p.start(args));
    ASSERT_TRUE(p.wait_for(kUp)) << p.output();
    ASSERT_TRUE(p.signal(sig));
    EXPECT_EQ(p.exit_code(), 0) << p.output();
    const std::string out = read_file(p.home() + "/data/Zarvin Computer/Omnivel/logs/" + log +
                                      "/com.zarvin.Omnivel.log");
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
  std::vector<std::string> args = unit_test_args(p, "pw");
  args.push_back("-pass");
  args.push_back("s3cret-pass");
  ASSERT_TRUE(p.start(args));
  ASSERT_TRUE(p.wait_for(kUp)) << p.output();
  const std::string cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("-pass"), std::string::npos);
  EXPECT_EQ(cmdline.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(p.output().find("s3cret-pass"), std::string::npos);
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.exit_code(), 0);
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
  std::vector<std::string> args = unit_test_args(p, "hk");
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
