// The ovdctl command against real daemons: the status of paths, and switching syncing on and off,
// which restarts the daemon in place.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/devices.h"
#include "e2e/ovd_process.h"
#include "platform/omnivel/ipc.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

using omnivel::IpcClient;
using omnivel::IpcReply;

constexpr uint32_t kHello = 13;
constexpr uint32_t kIsSyncingEnabled = 43;

// A raw request with no payload on a new connection: "<status>" and, with one byte of reply,
// ":<byte>"; "x" when no daemon answered.
std::string ask(const std::string& socket, uint32_t id) {
  IpcClient* c = nullptr;
  if (omnivel::ipc_client_connect(socket.c_str(), nullptr, nullptr, &c) != 0) return "x";
  IpcReply reply;
  const int rc = omnivel::ipc_client_request_raw(c, id, nullptr, 0, 10000, &reply);
  omnivel::ipc_client_close(c);
  std::string out = "x";
  if (rc == 0) {
    out = std::to_string(reply.status);
    if (reply.bytes.size() == 1) out += ":" + std::to_string(static_cast<int>(reply.bytes[0]));
  }
  omnivel::ipc_reply_clear(&reply);
  return out;
}

TEST(Ovdctl, UsageErrorsAndNoDaemon) {
  OvdProcess p;
  const std::string nowhere = p.runtime_dir() + "/none";
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 1},
      {{"status"}, 1},
      {{"frobnicate", "x"}, 1},
      {{"sync", "maybe"}, 1},
      {{"sync", "on", "off"}, 1},
      {{"status", "/" + std::string(300, 'a')}, 1},  // would not fit a request
      {{"status", "/tmp"}, 2},
      {{"watch", "/tmp"}, 2},
      {{"sync", "off"}, 2},
  };
  for (const auto& [args, code] : cases) {
    const ovdctl_result r = run_ovdctl(p, nowhere, args);
    EXPECT_EQ(r.code, code) << (args.empty() ? "(none)" : args[0]) << ": " << r.out;
  }
}

// A daemon outside unit-test mode in its own home, its socket at a known path.
class OvdctlSync : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = p_.runtime_dir() + "/ovd/ctl.sock";
    p_.set_env("OVD_IPC_SOCKET_PATH", socket_);
    ASSERT_TRUE(p_.start({}));
    // Outside unit-test mode the daemon is up once it answers.
    ASSERT_TRUE(wait_until([&] { return ask(socket_, kHello) == "42"; }, std::chrono::seconds(30)))
        << p_.output();
  }
  void TearDown() override {
    p_.signal(SIGTERM);
    p_.exit_code();
  }
  // Waits until the daemon has stopped `stops` times and serves again.
  bool restarted(size_t stops) { return wait_restarted(p_, socket_, stops, std::chrono::seconds(30)); }

  OvdProcess p_;
  std::string socket_;
};

TEST_F(OvdctlSync, EnablingRestartsTheDaemonWithSyncingOn) {
  EXPECT_EQ(ask(socket_, kIsSyncingEnabled), "0:0");
  const pid_t pid = p_.pid();
  const ovdctl_result r = run_ovdctl(p_, socket_, {"sync", "on"});
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(restarted(1)) << p_.output();
  EXPECT_EQ(p_.pid(), pid) << "the daemon replaces its own image";
  EXPECT_EQ(ask(socket_, kIsSyncingEnabled), "0:1");
  // Enabling again changes nothing and the daemon keeps running.
  EXPECT_EQ(run_ovdctl(p_, socket_, {"sync", "on"}).code, 0);
  EXPECT_EQ(ask(socket_, kHello), "42");
  EXPECT_EQ(count_of(p_.output(), "ovd shutting down."), 1u) << p_.output();
}

TEST_F(OvdctlSync, DisablingWhenDisabledStillRestartsIntoConfigurationOnly) {
  EXPECT_EQ(ask(socket_, kIsSyncingEnabled), "0:0");
  const ovdctl_result r = run_ovdctl(p_, socket_, {"sync", "off"});
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(restarted(1)) << p_.output();
  EXPECT_EQ(ask(socket_, kIsSyncingEnabled), "0:0");
  EXPECT_EQ(count_of(p_.output(), "config only mode was set"), 2u) << p_.output();
  // From on to off, the same way.
  EXPECT_EQ(run_ovdctl(p_, socket_, {"sync", "on"}).code, 0);
  ASSERT_TRUE(restarted(2)) << p_.output();
  EXPECT_EQ(ask(socket_, kIsSyncingEnabled), "0:1");
  EXPECT_EQ(run_ovdctl(p_, socket_, {"sync", "off"}).code, 0);
  ASSERT_TRUE(restarted(3)) << p_.output();
  EXPECT_EQ(ask(socket_, kIsSyncingEnabled), "0:0");
  EXPECT_EQ(count_of(p_.output(), "failed to exit"), 0u) << "the orderly stop came first";
}

TEST(OvdctlStatus, PathsOutsideTheRootsAndExcludedPaths) {
  OvdProcess p;
  const std::string outside = p.home() + "/elsewhere";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_TRUE(p.start(p.unit_test_args("st")));
  ASSERT_TRUE(p.wait_for(kOvdUp)) << p.output();
  const std::string socket = p.ipc_socket("st");
  ovdctl_result r = run_ovdctl(p, socket, {"status", outside});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, outside + ": NotShared\n");
  // A name the default rules never sync.
  const std::string root = p.home() + "/ut";
  const std::string excluded = root + "/x.nosync";
  std::ofstream(excluded) << "skip";
  r = run_ovdctl(p, socket, {"status", excluded});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Excluded"), std::string::npos) << r.out << p.output();
  // A missing path cannot be resolved.
  r = run_ovdctl(p, socket, {"status", root + "/missing"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("StatusUnavailable"), std::string::npos) << r.out;
}

// A running ovdctl watch: its output read as it comes, stopped with SIGINT.
class Watcher {
 public:
  Watcher(const OvdProcess& p, const std::string& socket, const std::vector<std::string>& paths) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("HOME", p.home().c_str(), 1);
      ::setenv("OVD_IPC_SOCKET_PATH", socket.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(OVDCTL_EXECUTABLE), const_cast<char*>("watch")};
      for (const std::string& a : paths) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(OVDCTL_EXECUTABLE, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Watcher() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until text has come (true) or 20 s pass.
  bool wait_for(const std::string& text) {
    return wait_until([&] {
      read_some();
      return out_.find(text) != std::string::npos;
    }, std::chrono::seconds(20));
  }
  // Reads until a line about path whose status names hold status comes after *from (true, *from
  // then past it), or the limit passes.
  bool wait_for_status(const std::string& path, const std::string& status, size_t* from,
                       std::chrono::seconds limit) {
    return wait_until([&] {
      read_some();
      for (size_t at = *from, nl; (nl = out_.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out_.substr(at, nl - at);
        if (line.rfind(path + ": ", 0) == 0 && has_status(line.substr(path.size() + 2), status)) {
          *from = nl + 1;
          return true;
        }
      }
      return false;
    }, limit);
  }
  // Interrupts it: its exit code.
  int stop() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return out_; }

 private:
  void read_some() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 10) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) out_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string out_;
};

TEST(OvdctlStatus, RootFolderAndWatchOutsideTheRoots) {
  OvdProcess p;
  const std::string root = p.home() + "/root";
  const std::string outside = p.home() + "/elsewhere";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  std::vector<std::string> args = p.unit_test_args("w");
  args.insert(args.end(), {"-root", root});
  ASSERT_TRUE(p.start(args));
  ASSERT_TRUE(p.wait_for(kOvdUp)) << p.output();
  const std::string socket = p.ipc_socket("w");
  const ovdctl_result r = run_ovdctl(p, socket, {"status", root});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), root + ": Current") << r.out;
  // A path outside the roots is answered at once with its status; the watch then waits.
  Watcher w(p, socket, {outside});
  EXPECT_TRUE(w.wait_for(outside + ": NotShared\n")) << w.output();
  EXPECT_TRUE(w.wait_for("watching")) << w.output();
  EXPECT_EQ(w.stop(), 0) << w.output();
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.exit_code(), 0) << p.output();
}

// Two devices: what one made is Current on the other, a name never synced is Excluded there, a
// path outside its roots NotShared; once that daemon has stopped nothing answers.
TEST(OvdctlDevices, StatusOfSyncedExcludedAndOutsidePaths) {
  DeviceSet d(2);
  ASSERT_EQ(::mkdir((d.root(0) + "/folder").c_str(), 0755), 0);
  std::ofstream(d.root(0) + "/folder/note.txt") << "made on the first device";
  ASSERT_TRUE(d.start_all()) << d.outputs();
  ASSERT_TRUE(d.wait_tree(1, [](const std::map<std::string, disk_entry>& t) {
    auto it = t.find("folder/note.txt");
    return it != t.end() && it->second.size == 24;
  })) << d.outputs();

  // Items that arrived are also New to this device's clients (they have no earlier state).
  const std::string socket = d[1].ipc_socket("e2e");
  const std::string folder = d.root(1) + "/folder";
  EXPECT_TRUE(has_status(status_until(d[1], socket, folder, "Current"), "Current")) << d.outputs();
  const std::string note = folder + "/note.txt";
  const std::string names = status_until(d[1], socket, note, "Current");
  EXPECT_TRUE(has_status(names, "Current")) << names << d.outputs();
  EXPECT_FALSE(has_status(names, "Downloading")) << names;
  // The folder's listing names its child with the same status and its size.
  const ovdctl_result listing = run_ovdctl(d[1], socket, {"status", folder});
  EXPECT_NE(listing.out.find("  note.txt  " + names + "  24\n"), std::string::npos) << listing.out;

  const std::string excluded = d.root(1) + "/draft.nosync";
  std::ofstream(excluded) << "kept here";
  EXPECT_TRUE(has_status(status_until(d[1], socket, excluded, "Excluded"), "Excluded"))
      << d.outputs();
  const std::string outside = d[1].home() + "/elsewhere";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const ovdctl_result r = run_ovdctl(d[1], socket, {"status", outside});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, outside + ": NotShared\n");

  ASSERT_TRUE(d.stop(1)) << d.outputs();
  for (const char* cmd : {"status", "watch"})
    EXPECT_EQ(run_ovdctl(d[1], socket, {cmd, d.root(1)}).code, 2) << cmd;
  EXPECT_EQ(read_file(excluded), "kept here");
  EXPECT_TRUE(d.stop_all()) << d.outputs();
}

// A watch on a folder of the receiving device reports the arriving file as Downloading while its
// data comes, then Current once it is whole.
TEST(OvdctlDevices, WatchShowsDownloadingThenCurrentWhileALargeFileArrives) {
  DeviceSet d(2);
  ASSERT_TRUE(d.start_all()) << d.outputs();
  const std::string socket = d[1].ipc_socket("e2e");
  Watcher w(d[1], socket, {d.root(1)});
  ASSERT_TRUE(w.wait_for("watching")) << w.output();
  // Written beside the root and moved in, so the sender sees it whole at once.
  const std::string staged = d[0].home() + "/tmp/big.bin";
  {
    std::ofstream out(staged, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int mib = 0; mib < 48; ++mib) {
      for (size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>(mib * 7 + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ASSERT_EQ(::rename(staged.c_str(), (d.root(0) + "/big.bin").c_str()), 0);
  const std::string arriving = d.root(1) + "/big.bin";
  size_t from = 0;
  EXPECT_TRUE(w.wait_for_status(arriving, "Downloading", &from, std::chrono::seconds(120)))
      << w.output() << d.outputs();
  EXPECT_TRUE(w.wait_for_status(arriving, "Current", &from, std::chrono::seconds(120)))
      << w.output() << d.outputs();
  EXPECT_TRUE(d.wait_trees_equal()) << tree_difference(disk_tree(d.root(0)), disk_tree(d.root(1)));
  EXPECT_EQ(w.stop(), 0) << w.output();
  EXPECT_TRUE(d.stop_all()) << d.outputs();
}

}  // namespace
}  // namespace ovd::testing
