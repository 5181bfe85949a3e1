// Path forms and checked file calls.
//
// Every path the daemon handles is a NUL-terminated UTF-8 string with '/' as its only separator.
// On Linux the internal form is the POSIX path itself; its first component plays the role that
// the drive letter plays on Windows. The conversions to and from the Windows form are kept as
// pure functions (peers and stored settings may carry such paths).
//
// The checked calls take the caller's file and line (use the OV_* macros below), print a
// "bad path" line on standard error when a path holds a backslash, and then make the call all
// the same. They live in namespace ovd and must never be called unqualified from outside it:
// their libc names would otherwise be taken for the real ones.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace ovd {

// Longest path, counting its NUL, and longest file name, in bytes.
constexpr size_t OVD_PATH_MAX = 4096;
constexpr size_t OVD_NAME_MAX = 255;

// Owns a buffer from the C allocator.
struct c_free_deleter {
  void operator()(void* p) const noexcept;
};
template <typename T>
using c_unique_ptr = std::unique_ptr<T, c_free_deleter>;

// File status. st_ino is the inode number (the file's index); st_ctime_sec holds the file's
// creation (birth) time where the file system records one, else its inode change time.
struct ovd_stat {
  uint32_t st_dev;
  uint64_t st_ino;
  uint16_t st_mode;
  uint32_t st_nlink;
  uint32_t st_uid;
  uint32_t st_gid;
  int64_t st_size;
  int64_t st_atime_sec;
  int64_t st_mtime_sec;
  int64_t st_ctime_sec;
  int64_t st_birth_ns;  // birth time in ns since 1970 when the file system reports one, else 0
  uint32_t st_flags;  // always 0: file flags are not supported
};

// ---- Conversions (results come from the C allocator; a null input gives a null result) ----

// 1 when the path begins with '/' or '\', or with a letter, ':' and then '/' or '\'.
int path_is_absolute(const char* path);
// Invalid sequences become U+FFFD.
char16_t* utf8_to_utf16(const char* s);
char* utf16_to_utf8(const char16_t* s);
// "/c/dir/file" -> "c:\dir\file"; null when the path is not convertible.
char* internal_to_windows_path(const char* path, int strip_trailing, int long_prefix);
// In place: "c:\a\b" -> "/c/a/b".
void windows_to_internal_path(char* path);
char16_t* internal_path_to_wide(const char* path, int long_prefix, int strip_trailing);
// Skips a leading "\\?\", converts to UTF-8 and then to the internal form.
char* wide_to_internal_path(const char16_t* path);
// Stores a null-terminated array of the process's arguments (from /proc/self/cmdline), each
// from the C allocator. Returns 0, or -1 with errno; *out is left untouched on failure.
int get_utf8_argv(char*** out);
void free_utf8_argv(char** argv);

// ---- Checked file calls ----

int stat(const char* path, ovd_stat* st, const char* file, int line);
// Does not follow a final symbolic link.
int lstat(const char* path, ovd_stat* st, const char* file, int line);
int fstat(int fd, ovd_stat* st);
// The unchecked worker of stat; follow_links 0 gives lstat.
int stat_utf8(const char* path, ovd_stat* st, int follow_links = 1);
// Always close-on-exec. The mode is used only with O_CREAT or O_TMPFILE.
int checked_open(const char* path, int flags, mode_t mode, const char* name, const char* file,
                 int line);
int mkdir(const char* path, mode_t mode, const char* file, int line);
// Fails with EEXIST when newPath exists, as the daemon's callers expect.
int rename(const char* old_path, const char* new_path, const char* file, int line);
int unlink(const char* path, const char* file, int line);
// A second name for an existing file; fails with EEXIST when new_path exists.
int link(const char* old_path, const char* new_path, const char* file, int line);
// Existence test only; the mode is ignored.
int access(const char* path, int mode, const char* file, int line);
// Always close-on-exec.
FILE* fopen(const char* path, const char* mode, const char* file, int line);
// Links are not read: the buffer receives "UNIMPLEMENTED", cut to size - 1.
ssize_t readlink(const char* path, char* buf, size_t size, const char* file, int line);
// Creates nothing; fails with ENOTSUP.
int symlink(const char* target, const char* link_path, const char* file, int line);
// Only the path check; file flags are not supported.
int chflags(const char* path, unsigned long flags, const char* file, int line);
int checked_chmod(const char* path, mode_t mode, const char* name, const char* file, int line);

// The inode number of the file at path (links followed), 0 when it cannot be read.
uint64_t get_file_index(const char* path);
// Opens an existing file or folder read-write, or read-only when writing is refused (also for
// a program that is running). Never creates anything and never blocks: anything but a regular
// file or a folder is refused with ENOTSUP (a line on standard error says so). The descriptor
// returned is blocking. -1 with errno on failure.
int ovd_open_rw_or_ro(const char* path, int native);
// Creates every missing folder of path (with mode, subject to the umask) when errno is ENOENT
// on entry; otherwise does nothing and returns 0. Returns 0 when the walk went through (folders
// that already exist are fine), -1 with errno when a folder could not be made or the path is
// OVD_PATH_MAX bytes or longer (ENAMETOOLONG).
int ovd_mkdir_parents(const char* path, mode_t mode = 0777);
int ftruncate(int fd, int64_t length);

// ---- Strings ----

size_t strlcpy(char* dst, const char* src, size_t size);
// Appends to a buffer of OVD_PATH_MAX bytes; a result of OVD_PATH_MAX or more means it was cut.
size_t strlcat_max_path(char* dst, const char* src);
// A new string of at most n bytes of src; the buffer is as long as the copy needs.
char* strndup(const char* src, size_t n);
int ovd_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int ovd_vsnprintf(char* buf, size_t size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
int ovd_asprintf(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ovd_syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ovd

#define OV_STAT(path, st) ::ovd::stat((path), (st), __FILE__, __LINE__)
#define OV_LSTAT(path, st) ::ovd::lstat((path), (st), __FILE__, __LINE__)
#define OV_OPEN(path, flags, mode) \
  ::ovd::checked_open((path), (flags), (mode), "open", __FILE__, __LINE__)
#define OV_MKDIR(path, mode) ::ovd::mkdir((path), (mode), __FILE__, __LINE__)
#define OV_RENAME(from, to) ::ovd::rename((from), (to), __FILE__, __LINE__)
#define OV_UNLINK(path) ::ovd::unlink((path), __FILE__, __LINE__)
#define OV_LINK(from, to) ::ovd::link((from), (to), __FILE__, __LINE__)
#define OV_ACCESS(path, mode) ::ovd::access((path), (mode), __FILE__, __LINE__)
#define OV_FOPEN(path, mode) ::ovd::fopen((path), (mode), __FILE__, __LINE__)
#define OV_READLINK(path, buf, size) ::ovd::readlink((path), (buf), (size), __FILE__, __LINE__)
#define OV_SYMLINK(target, link) ::ovd::symlink((target), (link), __FILE__, __LINE__)
#define OV_CHFLAGS(path, flags) ::ovd::chflags((path), (flags), __FILE__, __LINE__)
#define OV_CHMOD(path, mode) ::ovd::checked_chmod((path), (mode), "chmod", __FILE__, __LINE__)
