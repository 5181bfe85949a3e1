// The main loop's poll step with its own clock, the orderly stop's order, the harness commands
// and the relaunch decision.
#include "daemon/main_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/notifications.h"
#include "daemon/ovd.h"
#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd {
namespace {

// Call log in the order the calls were made, shared by the replacement services below. SetUp and
// step() empty it; a test that compares twice without step() has to clear it itself.
std::vector<std::string> g_calls;
// Makes the replaced shutdown_sync return -1. SetUp does not reset it, so a test that sets it must
// put it back to false or later tests inherit it.
bool g_sync_busy = false;

ovd_services recording_services() {
  ovd_services s = ovd_default_services();
  s.clean_up_old_tombstones = [](ovd_state*) { g_calls.push_back("tombstones"); return 0; };
  s.purge_purgatory = [](ovd_state*) { g_calls.push_back("purge"); };
  s.save_local_state = [](ovd_state*, uint64_t, uint64_t, uint64_t, uint16_t) {
    g_calls.push_back("save_local");
    return 0;
  };
  s.save_peer_state = [](ovd_state*) { g_calls.push_back("save_peers"); };
  s.iidb_flush = [](int, ovd_state*) { g_calls.push_back("flush"); return 0; };
  s.notify_activity = [](ovd_state*, int32_t code) {
    g_calls.push_back(code == kActivityBusy ? "busy" : code == kActivityIdle ? "idle" : "?");
    return 0;
  };
  s.ensure_default_collection_is_tagged = [](ovd_state*) { g_calls.push_back("tag"); };
  s.set_fsevent_stop_flag = [](ovd_state*) { g_calls.push_back("watch_stop_flag"); };
  s.stop_io_coordinator = [](ovd_state*) { g_calls.push_back("stop_io"); };
  s.stop_fsevent_monitors = [](ovd_state*) { g_calls.push_back("stop_watchers"); };
  s.suspend_discovery = [](const char*) { g_calls.push_back("suspend_discovery"); };
  s.close_all_peer_connections = [](ovd_state*) { g_calls.push_back("close_peers"); };
  s.accept_peer_connections = [](ovd_state*) { g_calls.push_back("accept_peers"); return 0; };
  s.stop_server_sockets = [](ovd_state*) { g_calls.push_back("stop_http"); };
  s.shutdown_sync = [](ovd_state*) {
    g_calls.push_back("shutdown_sync");
    return g_sync_busy ? -1 : 0;
  };
  s.ftr_engine_close = [](ovd_state*) { g_calls.push_back("ftr_close"); };
  s.close_cnx_thread = [](ovd_state*) { g_calls.push_back("cnx_close"); };
  s.join_db_users = [](ovd_state*) { g_calls.push_back("join_db_users"); };
  s.clean_was_fault_items = [](ovd_state*) { g_calls.push_back("clean_was_fault"); return 0; };
  s.iidb_close = [](ovd_state*) { g_calls.push_back("db_close"); return 0; };
  s.shutdown_test_hooks = [] { g_calls.push_back("hooks_shutdown"); };
  s.stop_main_runloop = [](ovd_state*) { g_calls.push_back("stop_runloop"); };
  return s;
}

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = recording_services();
    ovd_set_services(&services_);
    g_calls.clear();
  }
  void TearDown() override { ovd_set_services(nullptr); }
  // One step at now; the calls it made.
  std::vector<std::string> step(int64_t now) {
    g_calls.clear();
    main_loop_step(&ovd_, &ctx_, now);
    return g_calls;
  }
  void local_change() {
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    ovd_.max_change_id++;
  }
  ovd_services services_;
  ovd_state ovd_;
  main_loop_ctx ctx_;
};

using Calls = std::vector<std::string>;

// The loop begins at 1000 and first decides five seconds later, so 1001 to 1004 do nothing.
// Nothing has moved by 1005, hence the full idle save. Once asleep, the loop stays quiet at 1010,
// 1015, 1020 and 1025 too, so the save is not repeated every five seconds.
TEST_F(MainLoopTest, QuietDaemonGoesIdleAtTheFirstDecisionAndSavesOnce) {
  main_loop_begin(&ovd_, &ctx_, 1000);
  for (int64_t t = 1001; t < 1005; t++) EXPECT_EQ(step(t), Calls{}) << t;
  EXPECT_EQ(step(1005), (Calls{"save_peers", "save_local", "flush", "tag"}));
  EXPECT_EQ(ovd_.main_loop_asleep.load(), 1);
  for (int64_t t = 1006; t < 1030; t++) EXPECT_EQ(step(t), Calls{}) << t;
}

// A bumped change id is announced at once but recorded only at the decision, so the steps before
// it alternate: 1001 and 1003 busy, 1002 and 1004 idle. At 1005 the id has moved since 1000, so
// local state is saved; by 1010 nothing has moved again and the idle save follows.
TEST_F(MainLoopTest, OneLocalChangeBusyThenIdleThenSavedAtTheDecision) {
  main_loop_begin(&ovd_, &ctx_, 1000);
  local_change();
  EXPECT_EQ(step(1001), Calls{"busy"});
  EXPECT_EQ(step(1002), Calls{"idle"});
  EXPECT_EQ(step(1003), Calls{"busy"});  // the counters still differ from the recorded ones
  EXPECT_EQ(step(1004), Calls{"idle"});
  EXPECT_EQ(step(1005), Calls{"save_local"});  // moved: saved, not idle
  EXPECT_EQ(step(1006), Calls{});
  EXPECT_EQ(step(1010), (Calls{"save_peers", "save_local", "flush", "tag"}));
}

TEST_F(MainLoopTest, ActivityOnlyKeepsTheLoopAwakeWithoutSaving) {
  main_loop_begin(&ovd_, &ctx_, 1000);
  step(1005);  // idle
  ASSERT_EQ(ovd_.main_loop_asleep.load(), 1);
  // Clears the asleep flag at once, without waiting for a step. The decision at 1010 then puts off
  // going idle until 1015 but, unlike after a local change, does not call save_local.
  note_activity(&ovd_);
  EXPECT_EQ(ovd_.main_loop_asleep.load(), 0);
  EXPECT_EQ(step(1006), Calls{"busy"});
  EXPECT_EQ(step(1007), Calls{"idle"});
  EXPECT_EQ(step(1010), Calls{});  // events moved: recorded, no save
  EXPECT_EQ(step(1015), (Calls{"save_peers", "save_local", "flush", "tag"}));
}

TEST_F(MainLoopTest, TombstoneAndPurgePeriodsAndLowDiskSpace) {
  main_loop_begin(&ovd_, &ctx_, 0);
  auto count = [](const Calls& c, const char* what) {
    return std::count(c.begin(), c.end(), std::string(what));
  };
  int tomb = 0, purge = 0;
  std::vector<int64_t> tomb_at, purge_at;
  // The periods must be exceeded, not just reached. At 3600 exactly 3600 s have passed, so the
  // first tombstone run is at 3605; 7205 - 3605 is 3600 again, so the second is at 7210. Purging
  // does the same with 1800 s: 1805, then 3610 because 3605 - 1805 is just 1800.
  for (int64_t t = 5; t <= 7300; t += 5) {
    const Calls c = step(t);
    if (count(c, "tombstones")) tomb_at.push_back(t);
    if (count(c, "purge")) purge_at.push_back(t);
    tomb += count(c, "tombstones");
    purge += count(c, "purge");
  }
  EXPECT_EQ(tomb_at, (std::vector<int64_t>{3605, 7210}));  // more than 3600 s apart
  EXPECT_EQ(purge_at, (std::vector<int64_t>{1805, 3610, 5415, 7220}));
  ovd_.run_state.store(1);  // disk space low: every decision purges
  // The last timed purge was at 7220, so at 7305 and 7310 the 1800 s are far from over and the
  // purge can come from run_state alone.
  EXPECT_EQ(count(step(7305), "purge"), 1);
  EXPECT_EQ(count(step(7310), "purge"), 1);
}

TEST_F(MainLoopTest, ShutdownRunsInOrderAndStopsWhatWasStarted) {
  ovd_.watchers_started.store(1);
  ovd_.io_coordinator_started.store(1);
  ovd_.busy_notified.store(1);
  ovd_.config_only = 1;  // syncing was turned off meanwhile: what runs must still be stopped
  main_loop_shutdown(&ovd_);
  // The whole list is compared, so order counts. State is saved once shutdown_sync has returned,
  // and before the engine and the database close. join_db_users has to precede db_close, or a
  // remaining user could find the database closed under it.
  EXPECT_EQ(g_calls, (Calls{"tag", "flush", "watch_stop_flag", "stop_io", "stop_watchers",
                            "suspend_discovery", "close_peers", "stop_http", "shutdown_sync",
                            "idle", "save_local", "save_peers", "ftr_close", "cnx_close",
                            "join_db_users", "clean_was_fault", "db_close", "hooks_shutdown",
                            "stop_runloop"}));
  EXPECT_EQ(ovd_.time_to_die.load(), 1);

  // Nothing started: nothing of it to stop, and clients not told idle twice.
  g_calls.clear();
  // The opposite setting: config_only is 0 but no started flag is set, which shows that the flags
  // and not config_only decide what gets stopped.
  ovd_state other;
  other.config_only = 0;
  main_loop_shutdown(&other);
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "stop_watchers"), 0);
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "stop_io"), 0);
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "idle"), 0);
}

// With shutdown_sync returning -1, running exchanges may still need the engine and the database,
// so neither is closed. Peer state is saved all the same.
TEST_F(MainLoopTest, ShutdownKeepsEngineAndDbWhileExchangesStillRun) {
  g_sync_busy = true;
  main_loop_shutdown(&ovd_);
  g_sync_busy = false;
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "shutdown_sync"), 1);
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "ftr_close"), 0);
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "db_close"), 0);
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "save_peers"), 1);
}

TEST_F(MainLoopTest, HarnessCommands) {
  struct Case {
    const char* cmd;
    int result;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"continue\n", 0, {}},
      {"detach\n", 1, {}},
      {"offline\n", 0, {"close_peers"}},
      {"online\n", 0, {"accept_peers"}},
      {"nbl_push\n", 0, {}},  // no cloud peer to push for
      {"stall 0\n", 1, {}},
      {"no-such-harness-id:lifecycle\n", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    g_calls.clear();
    EXPECT_EQ(handle_harness_cmd(&ovd_, c.cmd), c.result);
    EXPECT_EQ(g_calls, c.calls);
  }
}

TEST_F(MainLoopTest, HarnessStallSleepsItsSecondsAndExitClearsRelaunch) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(handle_harness_cmd(&ovd_, "stall 1\n"), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
  // "exit" raises SIGINT in this process: catch it here.
  static std::atomic<int> got{0};
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) { got.store(1); };
  ::sigaction(SIGINT, &sa, &old);
  ovd_.relaunch.store(1);
  EXPECT_EQ(handle_harness_cmd(&ovd_, "exit\n"), 1);
  EXPECT_EQ(ovd_.relaunch.load(), 0);
  // The old handler is put back only after this wait. Restoring it while SIGINT was still on its
  // way would let the previous action, by default ending the process, take the signal.
  EXPECT_TRUE(testing::wait_until([] { return got.load() == 1; }));
  ::sigaction(SIGINT, &old, nullptr);
}

TEST(Relaunch, DecisionTable) {
  struct Case {
    bool record;
    int relaunch, unittests;
    bool expect;
  };
  // Relaunching takes a record, a set relaunch flag and no unittests. The first three rows miss
  // one condition each; the last meets them all.
  const std::vector<Case> cases = {
      {false, 1, 0, false}, {true, 0, 0, false}, {true, 1, 1, false}, {true, 1, 0, true},
  };
  for (const auto& c : cases) {
    ovd_state s;
    s.relaunch.store(c.relaunch);
    s.unittests = c.unittests;
    EXPECT_EQ(should_relaunch(c.record ? &s : nullptr), c.expect);
  }
}

// The open descriptors of this process, without the one that lists them.
std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  // Left in listing order. The test below compares the numbers from two processes as text, so both
  // must list them in the same order.
  return fds;
}

// Run by the re-executed child: writes what it holds open.
TEST(Relaunch, ChildReport) {
  const char* out = std::getenv("OVD_TEST_FD_REPORT");
  if (out == nullptr) GTEST_SKIP() << "only in the re-executed child";
  // Collected before the report file is opened, or its own descriptor would be in the list.
  const std::vector<int> fds = open_fds();
  std::ofstream f(out);
  for (int fd : fds) f << fd << "\n";
}

TEST(Relaunch, ReexecutedChildHoldsOnlyWhatItInherited) {
  // What this process got from its own parent (0 to 2, and whatever a test runner leaves open)
  // is all the child may hold: everything of ours is closed on exec.
  std::string expected;
  // A descriptor without FD_CLOEXEC survives exec, so it belongs in the child's report. The list
  // is taken before fork; anything opened in the child that leaks through exec makes the report
  // differ.
  for (int fd : open_fds())
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) expected += std::to_string(fd) + "\n";
  testing::TempDir dir;
  const std::string report = dir.sub("fds");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The descriptors a running daemon holds: its log, wake pipe and a harness-interrupt pipe.
    omnivel::log_init(dir.sub("log").c_str(), "child");
    int wake[2];
    // _exit keeps the forked copy from returning into the test run or doing exit-time work
    // inherited from the parent. Codes 3 and 4 tell a failed pipe from a failed exec.
    if (::pipe2(wake, O_CLOEXEC) != 0) ::_exit(3);
    omnivel::test_hooks_alertable_sleep(0);
    ::setenv("OVD_TEST_FD_REPORT", report.c_str(), 1);
    // Runs this same test binary with a filter that picks ChildReport. A successful exec does not
    // return, so the status the parent collects is that of the new test run.
    relaunch_process("/proc/self/exe", {"child", "--gtest_filter=Relaunch.ChildReport"});
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::read_file(report), expected);
  // Requires the list to start with 0, 1 and 2; without this, two empty strings would pass the
  // comparison above.
  EXPECT_EQ(expected.rfind("0\n1\n2\n", 0), 0u);
}

TEST(Relaunch, FailedExecIsReportedAndReturns) {
  EXPECT_EQ(relaunch_process("/nonexistent/ovd", {"ovd"}), ENOENT);
}

}  // namespace
}  // namespace ovd
