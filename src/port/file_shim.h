// File times, the clock, the environment, canonical paths, temporary files, positioned I/O and
// the path of an open descriptor, with the contracts the daemon's callers rely on.
//
// Results follow POSIX: 0 (or a count) on success, -1 (or null) with errno on failure.
// Diagnostics go to standard error as "<source file>:<line> <text>". Like the checked calls of
// ovd_files.h these carry libc names and live in namespace ovd only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ovd {

// A time as seconds and microseconds since 1970-01-01 UTC. Our own type, so that calls made
// with it never reach libc's functions of the same names.
struct ovd_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};

// Largest value, counting its NUL, that ovd_getenv hands out.
constexpr size_t OVD_ENV_VALUE_MAX = 32767;

// Sets the last-access (times[0]) and last-modification (times[1]) times of the file at path,
// following links; the creation time is left alone. A null times sets both to now.
// Microseconds must be 0..999999 (EINVAL otherwise).
int utimes(const char* path, const ovd_timeval times[2]);
// The same for an open descriptor.
int futimes(int fd, const ovd_timeval times[2]);
// The current time since 1970-01-01 UTC; microseconds 0..999999. 0, or -1 (EFAULT) for null.
int gettimeofday(ovd_timeval* tv);

// The variable's value, or null when it is not set (errno 0), or when the value does not fit
// OVD_ENV_VALUE_MAX bytes (ERANGE). The value lives in a buffer of the calling thread that the
// thread's next call overwrites.
const char* ovd_getenv(const char* name);
// Sets or replaces a variable. 0, or -1 with errno (EINVAL for a null or empty name, a name
// holding '=', or a null value).
int ovd_setenv(const char* name, const char* value);

// The canonical absolute path of an existing path. With a buffer, the result is written there
// when it fits size bytes (else null with ENAMETOOLONG, the buffer untouched); with a null
// buffer, a new string from the C allocator is returned. Null with ENOENT when nothing is there.
char* realpath(const char* path, char* buf, size_t size);

// Replaces the last six characters of tmpl, which must be "XXXXXX", by random letters and
// digits and creates that file (read-write, exclusive, mode 0600). Draws a new name when one is
// taken, up to 20000 times. Returns the descriptor, or -1 with errno (EINVAL for a bad
// template, EEXIST when every name drawn was taken).
int mkstemp(char* tmpl);

// One read or write at a 64-bit offset; the descriptor's position does not move. A read at or
// beyond the end gives 0; a failure gives -1 with errno (EINVAL for a negative offset).
ssize_t pread(int fd, void* buf, size_t count, int64_t offset);
ssize_t pwrite(int fd, const void* buf, size_t count, int64_t offset);

// Permission bits of an open file.
int fchmod(int fd, mode_t mode);

// Writes the path of the file open on fd into buf (size bytes). 0, or -1 with errno: EBADF,
// ENOENT when the file has no name any more (deleted, or not a file system object such as a
// pipe), ENAMETOOLONG when the path does not fit (the buffer is left untouched).
int fd_to_path(int fd, char* buf, size_t size);

// Hidden files on Linux are the ones whose names begin with a dot, which the daemon chooses
// itself; there is no attribute to set. Returns 0 when the file exists (nothing is changed),
// else -1 with errno.
int set_file_hidden(const char* path);

}  // namespace ovd
