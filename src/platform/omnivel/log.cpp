#include "platform/omnivel/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace ovd::omnivel {

std::atomic<int> gLogLevels[kLogFacilityCount] = {
    kLogDefaultLevel, kLogDefaultLevel, kLogDefaultLevel, kLogDefaultLevel,
    kLogDefaultLevel, kLogDefaultLevel, kLogDefaultLevel, kLogDefaultLevel};

namespace {

struct LogSink {
  std::mutex mu;
  FILE* file = nullptr;  // null: standard error
  std::string path;
  bool print = false;
  std::function<void(int, int, std::string_view)> observer;
  std::chrono::steady_clock::time_point last_flush{};
};

LogSink& sink() {
  static LogSink* s = new LogSink;  // never destroyed: threads may log during exit
  return *s;
}

thread_local std::string t_thread_name;

// Set once a device knows its identity, read by every thread that logs.
std::mutex g_process_name_lock;
std::string g_process_name;

const char* level_word(int level) {
  static const char* const words[] = {"emerg", "alert", "crit",   "error",
                                      "warn",  "notice", "info", "debug"};
  if (level < 0 || level > kLogDebug) return "?";
  return words[level];
}

// Creates every missing component of dir with mode 0700.
int make_log_dir(const std::string& dir) {
  if (dir.empty()) return EINVAL;
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct ::stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

int log_init(const char* log_dir, const char* ident) {
  if (log_dir == nullptr || ident == nullptr || *ident == '\0' || std::strchr(ident, '/')) {
    return EINVAL;
  }
  int err = make_log_dir(log_dir);
  if (err != 0) return err;
  std::string path = std::string(log_dir);
  if (path.back() != '/') path += '/';
  path += ident;
  path += ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    err = errno;
    ::close(fd);
    return err;
  }
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = f;
  s.path = path;
  return 0;
}

void _log_facility(int facility, int level, const char* function, const char* /*file*/,
                   int /*line*/, const char* format, ...) {
  char head[160];
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  const char* tname = t_thread_name.empty() ? "-" : t_thread_name.c_str();
  std::string process;
  {
    std::lock_guard<std::mutex> g(g_process_name_lock);
    if (!g_process_name.empty()) process = g_process_name + " ";
  }
  int hn = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%06ld %.40s[%.64s] <%s> ",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, static_cast<long>(tv.tv_usec), process.c_str(), tname,
                         level_word(level));
  std::string line(head, hn > 0 ? static_cast<size_t>(hn) : 0);
  if (function != nullptr) {
    line += function;
    line += ": ";
  }

  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, ap);
  if (n < 0) {
    line += "(bad log format)";
  } else if (static_cast<size_t>(n) < sizeof small) {
    line.append(small, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, ap2);
    big.resize(static_cast<size_t>(n));
    line += big;
  }
  va_end(ap2);
  va_end(ap);
  if (line.empty() || line.back() != '\n') line += '\n';

  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  FILE* out = s.file != nullptr ? s.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  // A line someone may be waiting to read goes out at once; debug lines, which come by the
  // thousand, at most a tenth of a second late (or with the next line after that).
  const auto now = std::chrono::steady_clock::now();
  if (level <= kLogInfo || now - s.last_flush >= std::chrono::milliseconds(100)) {
    std::fflush(out);
    s.last_flush = now;
  }
  if (s.print && out != stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.observer) s.observer(facility, level, line);
}

void log_set_thread_name(const char* name) {
  t_thread_name = name != nullptr ? name : "";
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", t_thread_name.c_str());
  ::pthread_setname_np(::pthread_self(), cut);
}

void log_set_process_name(const char* name) {
  std::lock_guard<std::mutex> g(g_process_name_lock);
  g_process_name = name != nullptr ? name : "";
}

const char* log_get_thread_name() {
  return t_thread_name.empty() ? nullptr : t_thread_name.c_str();
}

void log_set_level(int facility, int level) {
  if (facility < 0 || facility >= kLogFacilityCount) return;
  gLogLevels[facility].store(level, std::memory_order_relaxed);
}

void log_set_all_levels(int level) {
  for (auto& l : gLogLevels) l.store(level, std::memory_order_relaxed);
}

void log_set_print_state(int state) {
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.print = state != 0;
}

void log_flush() {
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  std::fflush(s.file != nullptr ? s.file : stderr);
}

void log_shutdown() {
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
}

std::string log_file_path() {
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.path;
}

void log_set_observer(std::function<void(int, int, std::string_view)> observer) {
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.observer = std::move(observer);
}

}  // namespace ovd::omnivel
