/*
 * Runs the ovd binary as a child process in its own temporary home and reads back what it wrote.
 * start forks, applies the collected environment in the child only, and sends standard output and
 * error to a file that output joins with the logs' new text. wait_for polls that text, while
 * wait_exit and exit_code reap the child. The pid and the reaped flag tie these together: a second
 * start needs the first run reaped, and the environment must be set before start.
 */
#include "e2e/ovd_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/wait.h"

namespace ovd::testing {

const char* ovd_executable() { return OVD_EXECUTABLE; }

OvdProcess::OvdProcess() {
  ::mkdir(home_.sub("run").c_str(), 0700);
  env_["HOME"] = home_.path();
  env_["XDG_CONFIG_HOME"] = home_.sub("config");
  env_["XDG_DATA_HOME"] = home_.sub("data");
  env_["XDG_RUNTIME_DIR"] = home_.sub("run");
  env_["TMPDIR"] = home_.sub("tmp");
  ::mkdir(home_.sub("tmp").c_str(), 0700);
  // Discovery stays inside the home unless a test shares a registry: daemons of other tests on
  // this host never meet this one.
  env_["OVD_DISCOVERY_DIR"] = home_.sub("discovery");
  ::mkdir(home_.sub("discovery").c_str(), 0700);
  // An empty value makes the child unset the variable, so one inherited from the test runner's
  // environment does not reach it.
  for (const char* v : {"APPDATA", "USERPROFILE", "OVD_IPC_SOCKET_PATH", "OVD_EMULATED_CLOUD"})
    env_[v] = "";
}

OvdProcess::~OvdProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool OvdProcess::start(const std::vector<std::string>& args) {
  if (pid_ > 0 && !reaped_) return false;
  reaped_ = false;
  log_offsets_ = log_sizes();  // what earlier runs wrote is not this run's
  const std::string out = home_.sub("output.txt");
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The parent's start has already returned true by now, so a failure here or in execv shows
    // only as exit code 127.
    if (fd < 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    for (const auto& [k, v] : env_) {
      if (v.empty())
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::string> all{"ovd"};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, so all must be complete first: growing it later could
    // move them.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(ovd_executable(), argv.data());
    ::_exit(127);
  }
  return true;
}

std::map<std::string, size_t> OvdProcess::log_sizes() const {
  std::map<std::string, size_t> sizes;
  std::error_code ec;
  // With the error code, a folder vanishing under a running daemon ends the walk instead of
  // throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(home_.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".log")
      sizes[it->path().string()] = read_file(it->path().string()).size();
  }
  return sizes;
}

std::string OvdProcess::output() const {
  std::string all = read_file(home_.sub("output.txt"));
  for (const auto& [path, size] : log_sizes()) {
    (void)size;
    auto it = log_offsets_.find(path);
    // A log that held 500 bytes at start and holds 620 now adds its last 120; one created since is
    // read from 0.
    const size_t from = it == log_offsets_.end() ? 0 : it->second;
    const std::string text = read_file(path);
    if (text.size() > from) all += text.substr(from);
  }
  return all;
}

bool OvdProcess::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  wait_until(
      [&] {
        if (output().find(text) != std::string::npos) return true;
        // A process that has ended will not write it any more.
        return has_ended();
      },
      limit);
  // Looks once more, because text written just before the process ended can miss the check above.
  return output().find(text) != std::string::npos;
}

std::vector<std::string> OvdProcess::unit_test_args(const std::string& log) const {
  return {"-unittests", home_.sub("ut"), "-user_name", "bob", "-log", log};
}

std::string OvdProcess::log_file(const std::string& log) const {
  return home_.sub("data/Zarvin Computer/Omnivel/logs/" + log + "/com.zarvin.Omnivel.log");
}

std::string OvdProcess::ipc_socket(const std::string& log) const {
  return runtime_dir() + "/ovd/ovd_ipc_socket." + log;
}

std::string OvdProcess::data_dir(bool unit_test) const {
  std::error_code ec;
  const std::string base =
      home_.sub(unit_test ? "data/Zarvin Computer/Omnivel/unit-tests" : "data/Zarvin Computer/Omnivel");
  for (auto it = std::filesystem::directory_iterator(base, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind("peer-", 0) == 0 &&
        std::filesystem::exists(it->path() / "item-info.db", ec))
      return it->path().string();
  }
  return {};
}

bool OvdProcess::has_ended() const {
  if (reaped_) return true;
  siginfo_t si{};
  // WNOWAIT leaves the status for wait_exit to collect. With WNOHANG a running child also gives 0,
  // but si_pid stays 0.
  return ::waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
}

bool OvdProcess::signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

bool OvdProcess::wait_exit(int* status, std::chrono::milliseconds limit) {
  // The status is kept after reaping, so later calls return it at once; a second waitpid would
  // find no child.
  if (!reaped_) {
    const bool ended = wait_until(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            reaped_ = true;
          }
          return reaped_;
        },
        limit);
    if (!ended) return false;
  }
  *status = status_;
  return true;
}

int OvdProcess::exit_code(std::chrono::milliseconds limit) {
  int st = 0;
  if (!wait_exit(&st, limit) || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

}  // namespace ovd::testing
