// The main loop: a thread of its own that polls once a second, tells clients when the daemon
// turns busy or idle, saves state when it goes idle, cleans old tombstones and purges purgatories
// on fixed periods and, once the daemon is to stop, carries out the first half of the orderly
// stop. Also the termination-signal handler, the relaunch of the process and the commands of a
// test harness.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovd {

struct ovd_state;

// Periods in seconds; tests shorten nothing here, they give the decision step its own clock.
constexpr int64_t kMainLoopPulseSeconds = 5;
constexpr int64_t kTombstonePeriodSeconds = 3600;
constexpr int64_t kPurgatoryPeriodSeconds = 1800;

// What the loop remembers between decisions.
struct main_loop_ctx {
  uint64_t change_id = 0;
  uint64_t local_rank = 0;
  int events = 0;
  int64_t last_decision = 0;
  int64_t last_tombstone = 0;
  int64_t last_purge = 0;
  bool pulse = false;  // clients were told busy within the current window
};

// Records the counters and sets the three times to now.
void main_loop_begin(ovd_state* ovd, main_loop_ctx* ctx, int64_t now);
// One poll of the loop at time now (whole seconds): the busy pulse or the decision.
void main_loop_step(ovd_state* ovd, main_loop_ctx* ctx, int64_t now);
// The first half of the orderly stop.
void main_loop_shutdown(ovd_state* ovd);

// Thread body (argument the daemon state); returns once the stop above is done.
void* main_loop(void* ovd);

// SIGINT and SIGTERM: sets time_to_die of ovd_state_ptr's record, interrupts the test hooks'
// waits and wakes the main loop. SIGUSR1 asks the main loop for a dump of the record.
void handle_termination_signal(int sig);
void handle_debug_print_signal(int sig);
// Installs both handlers.
void install_signal_handlers();

// A command line of the test harness. 0, 1 or -1.
int handle_harness_cmd(ovd_state* ovd, const char* cmd);

// The empty callback of the main run loop's keep-alive timer.
void keepalive_timer_cb(void* timer, void* info);

// Whether main executes the process image again: a record exists, relaunch is set and unit-test
// mode is off.
bool should_relaunch(const ovd_state* ovd);
// Replaces the process image by exe with args (main's private copy). Returns only on failure,
// with the errno, after printing "Failed to relaunch ourselves" on standard error.
int relaunch_process(const char* exe, const std::vector<std::string>& args);

// The arguments main keeps for the relaunch (empty before main runs).
const std::vector<std::string>& relaunch_args();

// The library's entry: runs the daemon and relaunches it when asked. The exit code.
int main(int argc, char** argv);

}  // namespace ovd
