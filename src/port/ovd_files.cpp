/*
 * Provides the program's own file calls on Linux, conversions between slash paths, Windows paths
 * and UTF-16, and small string helpers. Conversions work on C++ strings inside and return malloc
 * copies that the caller must free. The checked calls print a diagnostic for a backslash in a path
 * but still go on with the path unchanged. stat, lstat and fstat all end in statx_into, which
 * translates the kernel's answer into the program's own status record.
 */
#include "port/ovd_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ovd {

// The memory comes from malloc, so it has to go back through free and not through delete.
void c_free_deleter::operator()(void* p) const noexcept { std::free(p); }

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char* dup_string(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

char16_t* dup_u16(const std::u16string& s) {
  auto* out = static_cast<char16_t*>(std::malloc((s.size() + 1) * sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  return out;
}

// Decodes one UTF-8 sequence at s; returns its length and stores the code point, or returns 1
// and stores U+FFFD for an invalid byte.
size_t decode_utf8(const unsigned char* s, char32_t* cp) {
  // An invalid sequence consumes one byte only, so decoding resumes at the very next one and a
  // valid character after a broken lead byte is not lost.
  unsigned char c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  char32_t v;
  char32_t min;
  // The lead byte gives the length, the first bits of the value and the smallest value allowed for
  // that length. For E2 82 AC, v starts at 2, becomes 130 and then 8364, which is U+20AC.
  if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) {  // also stops at the NUL
      *cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (s[i] & 0x3F);
  }
  // Rejects values written with more bytes than needed, values beyond Unicode and surrogates. C0
  // AF would give 0x2F, a second spelling of '/', but lies below the minimum of 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = 0xFFFD;
    return 1;
  }
  *cp = v;
  return len;
}

// Expects a code point of at most 0x10FFFF that is not a surrogate; to_u8 replaces lone surrogates
// before it calls this.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string to_u16(const char* s) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    char32_t cp;
    p += decode_utf8(p, &cp);
    // Code points beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string to_u8(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) {
    char32_t cp = *s;
    // Reading s[1] stays inside the string: at worst it is the closing NUL, which is no low
    // surrogate.
    if (cp >= 0xD800 && cp <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
      // Steps over the second half of the pair; the loop's own step covers the first.
      ++s;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // lone surrogate
    }
    append_utf8(out, cp);
  }
  return out;
}

// The Windows form of an internal path, or false when it has none.
bool windows_form(const char* path, bool strip_trailing, bool long_prefix, std::string* out) {
  std::string r;
  if (path[0] == '\\') return false;
  if (path[0] == '/') {
    // Only "/c" and "/c/..." name a drive. "/home/x" has no Windows form, because its third
    // character is neither '/' nor the end.
    if (!is_letter(path[1]) || (path[2] != '/' && path[2] != '\0')) return false;
    if (long_prefix) r = "\\\\?\\";
    r += path[1];
    r += ":\\";
    // "/c" alone has no separator to step over. "/c/dir/f" becomes "c:\dir\f" and "/c" becomes
    // "c:\".
    const char* rest = path[2] == '\0' ? path + 2 : path + 3;
    for (const char* p = rest; *p != 0; ++p) r += (*p == '/') ? '\\' : *p;
  } else {
    // A relative path gets no long prefix even when one is asked for, since Windows accepts that
    // prefix only before a full path.
    for (const char* p = path; *p != 0; ++p) r += (*p == '/') ? '\\' : *p;
  }
  if (strip_trailing && !r.empty() && r.back() == '\\') r.pop_back();
  *out = std::move(r);
  return true;
}

// The diagnostic every checked call makes for a path in the wrong form.
void check_path(const char* call, const char* file, int line, const char* arg_name,
                const char* path) {
  // A backslash is an ordinary name character on Linux, so this only reports and does not make the
  // call fail.
  if (path != nullptr && std::strchr(path, '\\') != nullptr) {
    std::fprintf(stderr, "%s: [called from %s:%d]: bad path: %s = '%s'\n", call, file, line,
                 arg_name, path);
    std::fflush(stderr);
  }
}

void fill_status(const struct ::statx& sx, ovd_stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = static_cast<uint32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_size = static_cast<int64_t>(sx.stx_size);
  st->st_atime_sec = sx.stx_atime.tv_sec;
  st->st_mtime_sec = sx.stx_mtime.tv_sec;
  // Holds the creation time where the file system reports one and the time of the last status
  // change otherwise, so callers must not take it for the Linux ctime.
  st->st_ctime_sec = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  // Without a creation time the field keeps the 0 from the memset.
  if (sx.stx_mask & STATX_BTIME)
    st->st_birth_ns = sx.stx_btime.tv_sec * int64_t{1000000000} + sx.stx_btime.tv_nsec;
  st->st_flags = 0;
}

int statx_into(int dirfd, const char* path, int flags, ovd_stat* st) {
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct ::statx sx;
  // The mask is only a request: stx_mask tells what was delivered, and fill_status tests it for
  // the creation time. On failure st is left untouched.
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
      0) {
    return -1;
  }
  fill_status(sx, st);
  return 0;
}

}  // namespace

// ---- Conversions ----

int path_is_absolute(const char* path) {
  if (path == nullptr) return 0;
  if (path[0] == '/' || path[0] == '\\') return 1;
  // "c:x" is not absolute: without a separator after the colon, Windows resolves it against the
  // current folder of that drive.
  return (is_letter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) ? 1 : 0;
}

char16_t* utf8_to_utf16(const char* s) { return s == nullptr ? nullptr : dup_u16(to_u16(s)); }

char* utf16_to_utf8(const char16_t* s) { return s == nullptr ? nullptr : dup_string(to_u8(s)); }

char* internal_to_windows_path(const char* path, int strip_trailing, int long_prefix) {
  if (path == nullptr) return nullptr;
  std::string r;
  if (!windows_form(path, strip_trailing != 0, long_prefix != 0, &r)) return nullptr;
  return dup_string(r);
}

// Works in place, which is possible because no form gets longer. A path without a drive only has
// its backslashes turned.
void windows_to_internal_path(char* path) {
  if (path == nullptr) return;
  size_t n = std::strlen(path);
  if (n >= 3 && is_letter(path[0]) && path[1] == ':' && path[2] == '\\') {
    // "c:\rest" has the same length as "/c/rest".
    char letter = path[0];
    path[0] = '/';
    path[1] = letter;
    path[2] = '/';
    // The first three characters are already written, so the scan starts after them.
    for (size_t i = 3; i < n; ++i)
      if (path[i] == '\\') path[i] = '/';
    return;
  }
  if (n >= 3 && is_letter(path[0]) && path[1] == ':' && path[2] == '/') return;
  for (size_t i = 0; i < n; ++i)
    if (path[i] == '\\') path[i] = '/';
}

char16_t* internal_path_to_wide(const char* path, int long_prefix, int strip_trailing) {
  if (path == nullptr) return nullptr;
  std::string r;
  if (!windows_form(path, strip_trailing != 0, long_prefix != 0, &r)) return nullptr;
  return dup_u16(to_u16(r.c_str()));
}

char* wide_to_internal_path(const char16_t* path) {
  if (path == nullptr) return nullptr;
  static const char16_t prefix[] = u"\\\\?\\";
  if (std::char_traits<char16_t>::compare(path, prefix, 4) == 0 &&
      std::char_traits<char16_t>::length(path) >= 4) {
    // Drops the four characters of the long prefix before converting, so "\\?\c:\a" ends up as
    // "/c/a".
    path += 4;
  }
  char* out = dup_string(to_u8(path));
  if (out != nullptr) windows_to_internal_path(out);
  return out;
}

// The arguments are taken from the kernel's record of the command line, in which each one ends
// with a NUL. The caller releases the result with free_utf8_argv.
int get_utf8_argv(char*** out) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string data;
  char buf[4096];
  // Files under /proc report no useful size, so the data is read in pieces until read returns 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> args;
  size_t start = 0;
  // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b".
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    args.emplace_back(data, start, end - start);
    start = end + 1;
  }
  // calloc zeroes the array, so it ends in a null pointer at every stage and free_utf8_argv can
  // release one that is only partly filled.
  auto** argv = static_cast<char**>(std::calloc(args.size() + 1, sizeof(char*)));
  if (argv == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = dup_string(args[i]);
    if (argv[i] == nullptr) {
      free_utf8_argv(argv);
      errno = ENOMEM;
      return -1;
    }
  }
  *out = argv;
  return 0;
}

// Stops at the first null pointer, so the array must end with one.
void free_utf8_argv(char** argv) {
  if (argv == nullptr) return;
  for (char** p = argv; *p != nullptr; ++p) std::free(*p);
  std::free(argv);
}

// ---- Checked file calls ----

int stat_utf8(const char* path, ovd_stat* st, int follow_links) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return statx_into(AT_FDCWD, path, follow_links ? 0 : AT_SYMLINK_NOFOLLOW, st);
}

int stat(const char* path, ovd_stat* st, const char* file, int line) {
  check_path("stat", file, line, "path", path);
  return stat_utf8(path, st, 1);
}

int lstat(const char* path, ovd_stat* st, const char* file, int line) {
  check_path("lstat", file, line, "path", path);
  return stat_utf8(path, st, 0);
}

int fstat(int fd, ovd_stat* st) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // With AT_EMPTY_PATH and an empty path, statx reports on the descriptor itself.
  return statx_into(fd, "", AT_EMPTY_PATH, st);
}

int checked_open(const char* path, int flags, mode_t mode, const char* name, const char* file,
                 int line) {
  check_path(name, file, line, "path", path);
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // Keeps the descriptor from leaking into programs that this process starts.
  flags |= O_CLOEXEC;
  // O_TMPFILE shares a bit with O_DIRECTORY, so all its bits are compared; a plain test would take
  // the opening of a folder for the creation of a file. Both creating forms need the mode.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return ::open(path, flags, mode);
  return ::open(path, flags);
}

int mkdir(const char* path, mode_t mode, const char* file, int line) {
  check_path("mkdir", file, line, "path", path);
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::mkdir(path, mode);
}

int rename(const char* old_path, const char* new_path, const char* file, int line) {
  check_path("rename", file, line, "oldPath", old_path);
  check_path("rename", file, line, "newPath", new_path);
  if (old_path == nullptr || new_path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // A plain rename silently replaces an existing target; with this flag the call fails with EEXIST
  // instead.
  if (::renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS can mean that the flag is not supported here; other errors are final.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot refuse a replacement itself: check first.
  struct ::stat st;
  if (::lstat(new_path, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(old_path, new_path);
}

int unlink(const char* path, const char* file, int line) {
  check_path("unlink", file, line, "path", path);
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::unlink(path);
}

int link(const char* old_path, const char* new_path, const char* file, int line) {
  check_path("link", file, line, "oldPath", old_path);
  check_path("link", file, line, "newPath", new_path);
  if (old_path == nullptr || new_path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::link(old_path, new_path);
}

int access(const char* path, int /*mode*/, const char* file, int line) {
  check_path("access", file, line, "path", path);
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // Tests only whether the path exists, whatever mode was asked for, so 0 does not promise that
  // the file can be read or written.
  return ::access(path, F_OK);
}

FILE* fopen(const char* path, const char* mode, const char* file, int line) {
  check_path("fopen", file, line, "path", path);
  if (path == nullptr || mode == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  std::string m(mode);
  // The letter 'e' asks the C library for close-on-exec, as checked_open does with its flag.
  if (m.find('e') == std::string::npos) m += 'e';
  return ::fopen(path, m.c_str());
}

ssize_t readlink(const char* path, char* buf, size_t size, const char* file, int line) {
  check_path("readlink", file, line, "path", path);
  if (buf != nullptr && size > 0) strlcpy(buf, "UNIMPLEMENTED", size);
  return 0;
}

int symlink(const char* target, const char* link_path, const char* file, int line) {
  check_path("symlink", file, line, "path1", target);
  check_path("symlink", file, line, "path2", link_path);
  errno = ENOTSUP;
  return -1;
}

int chflags(const char* path, unsigned long /*flags*/, const char* file, int line) {
  check_path("chflags", file, line, "path", path);
  return 0;
}

int checked_chmod(const char* path, mode_t mode, const char* name, const char* file, int line) {
  check_path(name, file, line, "path", path);
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::chmod(path, mode);
}

uint64_t get_file_index(const char* path) {
  ovd_stat st;
  // Links are followed, so this is the index of the target; 0 stands for a failure.
  if (stat_utf8(path, &st, 1) != 0) return 0;
  return st.st_ino;
}

int ovd_open_rw_or_ro(const char* path, int /*native*/) {
  // Never O_CREAT: the item may have been deleted meanwhile, and recreating it empty would
  // bring a deleted item back to every peer. Never blocking: a FIFO in a synced folder would
  // hold the thread until some other process opened its other end.
  const int flags = O_NOCTTY | O_NONBLOCK;
  int fd = checked_open(path, O_RDWR | flags, 0, "open", __FILE__, __LINE__);
  if (fd < 0) {
    // ETXTBSY: a program that is running from the synced folder can still be read.
    if (errno != EACCES && errno != EISDIR && errno != EROFS && errno != EPERM &&
        errno != ETXTBSY) {
      return -1;
    }
    // A folder, a read-only file system or a lack of write permission still allows reading, so the
    // open is tried once more without writing. The caller is not told which of the two it got.
    fd = checked_open(path, O_RDONLY | flags, 0, "open", __FILE__, __LINE__);
    if (fd < 0) return -1;
  }
  // Closes the descriptor on the failure paths below and keeps the errno that caused them.
  auto close_failed = [fd] {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  };
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return close_failed();
  // Tested on the descriptor and not on the path, so the answer concerns the very item that was
  // opened.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "ovd_open_rw_or_ro: '%s' is neither a regular file nor a folder\n",
                 path);
    std::fflush(stderr);
    errno = ENOTSUP;
    return close_failed();
  }
  // The non-blocking flag was needed only for the open; it is cleared so that callers get ordinary
  // blocking reads and writes.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return close_failed();
  return fd;
}

int ovd_mkdir_parents(const char* path, mode_t mode) {
  // errno is an input here: the call has to follow directly on the failed one. With anything but
  // ENOENT no folder is made and the result is 0.
  if (errno != ENOENT) return 0;
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  size_t n = std::strlen(path);
  if (n >= OVD_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::string buf(path, n);
  // Skips a leading '/', before which there would be only an empty path to create.
  size_t i = buf[0] == '/' ? 1 : 0;
  for (; i < n; ++i) {
    if (buf[i] != '/' && buf[i] != '\\') continue;
    char sep = buf[i];
    // Cuts the path at each separator in turn. For "/a/b/c" the loop makes "/a" and "/a/b", and
    // the call after it makes "/a/b/c", so the last component becomes a folder too.
    buf[i] = '\0';
    int r = mkdir(buf.c_str(), mode, __FILE__, __LINE__);
    int e = errno;
    buf[i] = sep;
    // A folder that is already there, or that another process has just made, is no failure.
    if (r != 0 && e != EEXIST) {
      errno = e;
      return -1;
    }
  }
  // A trailing separator means the whole path was made in the loop already.
  if (n > 0 && buf[n - 1] != '/' && mkdir(buf.c_str(), mode, __FILE__, __LINE__) != 0 &&
      errno != EEXIST) {
    return -1;
  }
  return 0;
}

int ftruncate(int fd, int64_t length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return ::ftruncate(fd, static_cast<off_t>(length));
}

// ---- Strings ----

size_t strlcpy(char* dst, const char* src, size_t size) {
  // Returns the full length of src, so a result of size or more means that the text was cut:
  // "abcdef" into 4 bytes stores "abc" and returns 6. src must end with a NUL.
  size_t len = std::strlen(src);
  // With size 0 nothing is written, not even the NUL, and size - 1 is never computed.
  if (size > 0) {
    size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

size_t strlcat_max_path(char* dst, const char* src) {
  // dst must be a buffer of OVD_PATH_MAX bytes. If it holds no NUL it is left as it is, and the
  // returned sum is then at least OVD_PATH_MAX, which tells the caller that the text did not fit.
  size_t dlen = strnlen(dst, OVD_PATH_MAX);
  size_t slen = std::strlen(src);
  if (dlen < OVD_PATH_MAX) strlcpy(dst + dlen, src, OVD_PATH_MAX - dlen);
  return dlen + slen;
}

char* strndup(const char* src, size_t n) {
  if (src == nullptr) return nullptr;
  // Sized by what is copied, not by n: n may be SIZE_MAX, meaning "no limit".
  size_t len = strnlen(src, n);
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, src, len);
  out[len] = '\0';
  return out;
}

int ovd_vsnprintf(char* buf, size_t size, const char* format, va_list ap) {
  // Returns the length the whole text needs, without its NUL, so a result of size or more means it
  // was cut. Size 0 only measures.
  return std::vsnprintf(size > 0 ? buf : nullptr, size, format, ap);
}

int ovd_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = ovd_vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

int ovd_asprintf(char** out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The measuring pass uses up ap, so the pass that writes needs its own copy taken beforehand.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return -1;
  }
  // n leaves out the closing NUL, hence the extra byte. Until the text is complete *out is not
  // touched, so after -1 it must not be freed as a result of this call.
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (buf == nullptr) {
    va_end(ap2);
    return -1;
  }
  std::vsnprintf(buf, static_cast<size_t>(n) + 1, format, ap2);
  va_end(ap2);
  *out = buf;
  return n;
}

void ovd_syslog(int priority, const char* format, ...) {
  std::printf("%d: ", priority);
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  size_t flen = std::strlen(format);
  // Judged by the format and not by the finished text: "%s" with an argument that ends in a line
  // end gets a second one.
  if (flen == 0 || format[flen - 1] != '\n') std::fputc('\n', stdout);
  // Flushed at once, so the line is not held back in the buffer when standard output goes to a
  // file or pipe.
  std::fflush(stdout);
}

}  // namespace ovd
