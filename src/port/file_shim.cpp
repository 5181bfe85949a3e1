#include "port/file_shim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "port/ovd_files.h"

static_assert(sizeof(off_t) == 8, "positioned I/O needs 64-bit file offsets");

namespace ovd {

namespace {

constexpr const char kTimeSource[] = "port/file_shim(time)";
constexpr const char kEnvSource[] = "port/file_shim(env)";
constexpr const char kFileSource[] = "port/file_shim";

// One diagnostic line on standard error; errno is preserved for the caller.
void diag(const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void diag(const char* source, int line, const char* format, ...) {
  int saved = errno;
  std::string text;
  va_list ap;
  va_start(ap, format);
  char buf[OVD_PATH_MAX + 256];
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  text = buf;
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fprintf(stderr, "%s:%d %s", source, line, text.c_str());
  std::fflush(stderr);
  errno = saved;
}

// Fills two timespecs from two timevals; false (errno EINVAL) for microseconds out of range.
bool to_timespecs(const ovd_timeval times[2], ::timespec out[2]) {
  for (int i = 0; i < 2; ++i) {
    if (times[i].tv_usec < 0 || times[i].tv_usec > 999999) {
      errno = EINVAL;
      return false;
    }
    out[i].tv_sec = static_cast<time_t>(times[i].tv_sec);
    out[i].tv_nsec = static_cast<long>(times[i].tv_usec) * 1000;
  }
  return true;
}

// Errors that mean the path itself could not be reached.
bool is_path_error(int e) {
  return e == ENOENT || e == ENOTDIR || e == EACCES || e == ENAMETOOLONG || e == ELOOP ||
         e == EFAULT;
}

// Our own setenv and getenv run under one lock: glibc's setenv may move the environment while
// getenv reads it.
std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

// One positioned transfer, offsets checked, repeated only when a signal interrupted it.
template <typename Transfer>
ssize_t positioned(int64_t offset, Transfer transfer) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = transfer();
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// ---- File times and the clock ----

int utimes(const char* path, const ovd_timeval times[2]) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  ::timespec ts[2];
  if (times != nullptr && !to_timespecs(times, ts)) return -1;
  if (::utimensat(AT_FDCWD, path, times != nullptr ? ts : nullptr, 0) == 0) return 0;
  int e = errno;
  if (is_path_error(e)) {
    diag(kTimeSource, __LINE__, "CreateFile('%s') failed ==> %d\n", path, e);
  } else {
    diag(kTimeSource, __LINE__, "SetFileTime() failed: %d\n", e);
  }
  errno = e;
  return -1;
}

int futimes(int fd, const ovd_timeval times[2]) {
  ::timespec ts[2];
  if (times != nullptr && !to_timespecs(times, ts)) return -1;
  if (::futimens(fd, times != nullptr ? ts : nullptr) == 0) return 0;
  int e = errno;
  if (e == EBADF) {
    diag(kTimeSource, __LINE__, "could not get a file handle from fd = %d\n", fd);
  } else {
    diag(kTimeSource, __LINE__, "SetFileTime() failed: %d\n", e);
  }
  errno = e;
  return -1;
}

int gettimeofday(ovd_timeval* tv) {
  if (tv == nullptr) {
    errno = EFAULT;
    return -1;
  }
  ::timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
  return 0;
}

// ---- Environment ----

const char* ovd_getenv(const char* name) {
  thread_local std::string value;
  if (name == nullptr || *name == '\0') {
    errno = 0;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(env_mutex());
  const char* v = ::getenv(name);
  if (v == nullptr) {
    errno = 0;
    return nullptr;
  }
  size_t len = std::strlen(v);
  if (len >= OVD_ENV_VALUE_MAX) {
    diag(kEnvSource, __LINE__, "ovd_getenv: value of %s is too long (%zu bytes)\n", name, len);
    errno = ERANGE;
    return nullptr;
  }
  value.assign(v, len);
  return value.c_str();
}

int ovd_setenv(const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr || value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(env_mutex());
  return ::setenv(name, value, 1);
}

// ---- Paths ----

char* realpath(const char* path, char* buf, size_t size) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // libc's realpath writes up to PATH_MAX bytes into a given buffer: let it allocate instead.
  c_unique_ptr<char> full(::realpath(path, nullptr));
  if (full == nullptr) return nullptr;
  if (buf == nullptr) return full.release();
  size_t len = std::strlen(full.get());
  if (len >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(buf, full.get(), len + 1);
  return buf;
}

int mkstemp(char* tmpl) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr int kAttempts = 20000;
  size_t len = tmpl == nullptr ? 0 : std::strlen(tmpl);
  if (len < 6 || std::strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  char* tail = tmpl + len - 6;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    for (int i = 0; i < 6; ++i) tail[i] = kAlphabet[pick(rng)];
    int fd = checked_open(tmpl, O_RDWR | O_CREAT | O_EXCL, 0600, "open", __FILE__, __LINE__);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// ---- Positioned transfers ----

ssize_t pread(int fd, void* buf, size_t count, int64_t offset) {
  ssize_t n = positioned(offset, [&] { return ::pread(fd, buf, count, offset); });
  if (n < 0) {
    diag(kFileSource, __LINE__, "ReadFile hit error: %d\n", errno);
    return -1;
  }
  if (n == 0 && count > 0) {
    diag(kFileSource, __LINE__,
         "hit EOF error when preading. offset must be greater than length, or it's a 0 byte "
         "file. num_bytes_read = %d\n",
         0);
  }
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, int64_t offset) {
  return positioned(offset, [&] { return ::pwrite(fd, buf, count, offset); });
}

// ---- Descriptors ----

int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int fd_to_path(int fd, char* buf, size_t size) {
  struct ::stat by_fd;
  if (fd < 0 || ::fstat(fd, &by_fd) != 0) {
    errno = EBADF;
    diag(kFileSource, __LINE__, "failed to get underlying file handle for fd=%d: %d\n", fd,
         errno);
    return -1;
  }
  if (buf == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> target(2 * OVD_PATH_MAX);
  ssize_t n = ::readlink(link, target.data(), target.size());
  int e = errno;
  if (n >= 0 && static_cast<size_t>(n) >= target.size()) {
    n = -1;
    e = ENAMETOOLONG;
  }
  if (n >= 0) {
    std::string path(target.data(), static_cast<size_t>(n));
    // A pipe, socket or deleted file has no name to give: "pipe:[..]", "/x (deleted)". The
    // name must lead back to the very file that is open.
    struct ::stat by_path;
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &by_path) != 0 ||
        by_path.st_dev != by_fd.st_dev || by_path.st_ino != by_fd.st_ino) {
      e = ENOENT;
    } else if (path.size() >= size) {
      e = ENAMETOOLONG;
    } else {
      std::memcpy(buf, path.c_str(), path.size() + 1);
      return 0;
    }
  }
  diag(kFileSource, __LINE__, "failed to get file path from handle: %d\n", e);
  errno = e;
  return -1;
}

int set_file_hidden(const char* path) {
  ovd_stat st;
  return OV_LSTAT(path, &st);
}

}  // namespace ovd
