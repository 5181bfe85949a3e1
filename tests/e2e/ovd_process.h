// A real ovd process for end-to-end tests: its own temp home (HOME and the XDG folders), output
// and log collected, waits with bounds, signals and the exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ovd::testing {

// The path of the built ovd executable.
const char* ovd_executable();

// A unit-test daemon is up once its IPC server listens (its signal handlers are installed
// before).
constexpr const char* kOvdUp = "IPC server listening at";

class OvdProcess {
 public:
  OvdProcess();
  ~OvdProcess();  // a process still running is killed
  OvdProcess(const OvdProcess&) = delete;
  OvdProcess& operator=(const OvdProcess&) = delete;

  // Variables set for the child besides the home folders (an empty value unsets one). Discovery
  // uses a registry folder of the home (OVD_DISCOVERY_DIR) unless a test sets another.
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
  // Starts ovd with args (the program name is added), again in the same home once the last run
  // was waited for. False when it could not be started.
  bool start(const std::vector<std::string>& args);

  // Standard output and error, then what this run wrote to the log files under the home.
  std::string output() const;
  // Waits until text appears in output(); false when the limit passed or the process ended first.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool signal(int sig) const;
  // Whether the process has ended (it is not reaped here).
  bool has_ended() const;
  // Waits for the end; false when the limit passed. The status as waitpid gives it.
  bool wait_exit(int* status, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit code's low byte, or -1 when it ended by a signal or did not end within the limit.
  int exit_code(std::chrono::milliseconds limit = std::chrono::seconds(30));

  pid_t pid() const { return pid_; }
  const std::string& home() const { return home_.path(); }
  std::string runtime_dir() const { return home_.sub("run"); }

  // The arguments of a unit-test daemon of this home writing the log named log.
  std::vector<std::string> unit_test_args(const std::string& log) const;
  // That daemon's log file and IPC socket.
  std::string log_file(const std::string& log) const;
  std::string ipc_socket(const std::string& log) const;
  // The data folder of the last unit-test run (the one holding its db), or with unit_test false
  // of a run outside unit-test mode; empty when none.
  std::string data_dir(bool unit_test = true) const;

 private:
  std::map<std::string, size_t> log_sizes() const;

  TempDir home_;
  std::map<std::string, size_t> log_offsets_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace ovd::testing
