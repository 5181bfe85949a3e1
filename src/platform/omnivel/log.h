// Logging of the daemon: one macro that tests a facility's level before anything is formatted,
// and one writer, _log_facility, that formats and writes a whole line under a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ovd::omnivel {

// Levels follow syslog numbering.
enum : int {
  kLogEmerg = 0,
  kLogAlert = 1,
  kLogCrit = 2,
  kLogErr = 3,
  kLogWarning = 4,
  kLogNotice = 5,
  kLogInfo = 6,
  kLogDebug = 7,
};

// Facility 0 carries diagnostics; facility 6 carries the user-visible lines about downloads.
enum : int {
  kLogFacilityDiag = 0,
  kLogFacilityDownloads = 6,
  kLogFacilityCount = 8,
};

constexpr int kLogDefaultLevel = kLogNotice;

// Per-facility level: a line is written when its level is at most the facility's level.
extern std::atomic<int> gLogLevels[kLogFacilityCount];

// Opens "<log_dir>/<ident>.log" for appending (creating log_dir, mode 0700, when missing) and
// sends every further line there. Returns 0, or an errno-style code when the file cannot be
// opened; lines then keep going to standard error.
int log_init(const char* log_dir, const char* ident);

// Writes one line: time, the process name when one is set, thread name, level and function, then
// the formatted message. A format
// that does not end in a newline gets one. Thread-safe.
void _log_facility(int facility, int level, const char* function, const char* file, int line,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));

// Names the calling thread for log lines. The full name is kept for the log; the kernel's
// thread name (at most 15 bytes) gets a cut copy so that tools like top still show it.
void log_set_thread_name(const char* name);
// The calling thread's log name, or nullptr when it has none.
const char* log_get_thread_name();
// Names the process in every later line (null or empty: no name), so that the logs of several
// devices can be told apart once gathered.
void log_set_process_name(const char* name);

void log_set_level(int facility, int level);
void log_set_all_levels(int level);
// With state 1 every written line is also printed on standard output.
void log_set_print_state(int state);
void log_flush();
// Closes the log file; later lines go to standard error.
void log_shutdown();
// The path of the open log file, empty when there is none.
std::string log_file_path();

// Lets a test see every written line (after formatting, with its newline). Pass an empty
// function to remove the observer.
void log_set_observer(std::function<void(int facility, int level, std::string_view line)> observer);

}  // namespace ovd::omnivel

namespace ovd {
// Whether diagnostic debug lines are written: for work that only feeds such lines.
inline bool debug_on() {
  return omnivel::gLogLevels[omnivel::kLogFacilityDiag].load(std::memory_order_relaxed) >=
         omnivel::kLogDebug;
}
}  // namespace ovd

// A line under the name of the given routine: a helper logs for the routine it works for.
#define OVLOG_AS(routine, facility, level, ...)                                                \
  do {                                                                                         \
    if (::ovd::omnivel::gLogLevels[(facility)].load(std::memory_order_relaxed) >= (level))     \
      ::ovd::omnivel::_log_facility((facility), (level), (routine), __FILE__, __LINE__,        \
                                    __VA_ARGS__);                                              \
  } while (0)

#define OVLOG(facility, level, ...) OVLOG_AS(__func__, (facility), (level), __VA_ARGS__)
// A diagnostic line under the name of the given routine.
#define OVLOG_DIAG_AS(routine, level, ...) \
  OVLOG_AS((routine), ::ovd::omnivel::kLogFacilityDiag, (level), __VA_ARGS__)

#define OVLOG_ERR(...) OVLOG(::ovd::omnivel::kLogFacilityDiag, ::ovd::omnivel::kLogErr, __VA_ARGS__)
#define OVLOG_WARN(...) \
  OVLOG(::ovd::omnivel::kLogFacilityDiag, ::ovd::omnivel::kLogWarning, __VA_ARGS__)
#define OVLOG_NOTICE(...) \
  OVLOG(::ovd::omnivel::kLogFacilityDiag, ::ovd::omnivel::kLogNotice, __VA_ARGS__)
#define OVLOG_INFO(...) OVLOG(::ovd::omnivel::kLogFacilityDiag, ::ovd::omnivel::kLogInfo, __VA_ARGS__)
#define OVLOG_DEBUG(...) \
  OVLOG(::ovd::omnivel::kLogFacilityDiag, ::ovd::omnivel::kLogDebug, __VA_ARGS__)
