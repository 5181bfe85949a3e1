#include "port/copyfile.h"
#include "port/file_shim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/omnivel/log.h"
#include "port/xattr.h"

namespace ovd {

namespace {

constexpr char kSource[] = "ovd/copyfile";
constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr char kHomeFileSystem[] = "Quarn OS        ";
constexpr uint32_t kEntryBrowserInfo = 9;
constexpr uint32_t kEntryResourceFork = 2;
constexpr size_t kBrowserInfoOffset = 50;
constexpr size_t kAttrHeaderOffset = 84;
constexpr size_t kAttrEntriesOffset = 120;
constexpr size_t kEntryHeadSize = 11;
constexpr char kAclXattr[] = "figgledidiggledy";
constexpr char kPreferredNameXattr[] = "com.zarvin.synced.Desktop.PreferredName";
constexpr int kZeroWriteLimit = 10;
constexpr size_t kCopyBlock = 65536;

// The empty resource fork that counts as no resource fork at all.
constexpr size_t kEmptyForkSize = 286;
constexpr char kEmptyForkText[] = "This resource fork intentionally left blank   ";

uint32_t get32(const uint8_t* p, bool be) {
  if (be) return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
uint16_t get16(const uint8_t* p, bool be) {
  return be ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>((p[1] << 8) | p[0]);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

size_t entry_size(size_t name_len) { return (name_len + kEntryHeadSize + 3) & ~size_t{3}; }

bool is_empty_resource_fork(const uint8_t* p, size_t n) {
  if (n != kEmptyForkSize) return false;
  uint8_t want[kEmptyForkSize] = {};
  const uint32_t head[4] = {256, 256, 0, 30};
  for (int i = 0; i < 4; ++i) {
    put32(want + 4 * i, head[i]);
    put32(want + 256 + 4 * i, head[i]);
  }
  std::memcpy(want + 16, kEmptyForkText, sizeof(kEmptyForkText) - 1);
  put16(want + 280, 28);
  put16(want + 282, 30);
  put16(want + 284, 0xFFFF);
  return std::memcmp(p, want, n) == 0;
}

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Verbose messages: only with COPYFILE_OPT_VERBOSE.
__attribute__((format(printf, 2, 3))) void verbose(const copyfile_state* s, const char* fmt, ...) {
  if ((s->flags & COPYFILE_OPT_VERBOSE) == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  ovd_syslog(LOG_ERR, "%s", text.c_str());
}

// Progress lines: only at the given debug level and above.
__attribute__((format(printf, 5, 6))) void debug_line(const copyfile_state* s, int level,
                                                      int line, const char* func,
                                                      const char* fmt, ...) {
  if (s->debug < level) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  ovd_syslog(LOG_DEBUG, "%s:%d:%s() %s", kSource, line, func, text.c_str());
}
#define CF_DEBUG(s, level, ...) debug_line((s), (level), __LINE__, __func__, __VA_ARGS__)

std::string label(const copyfile_state* s, bool dst) {
  const std::string& p = dst ? s->dst_path : s->src_path;
  if (!p.empty()) return p;
  return "fd " + std::to_string(dst ? s->dst_fd : s->src_fd);
}

// Reports one attribute stage to the callback; the name is in the state while it runs.
int report(copyfile_state* s, int stage, const char* name, int64_t bytes) {
  if (s->status_cb == nullptr) return COPYFILE_CONTINUE;
  s->xattr_name = name;
  s->total_copied = bytes;
  int answer = s->status_cb(COPYFILE_WHAT_XATTR, stage, s,
                            s->src_path.empty() ? nullptr : s->src_path.c_str(),
                            s->dst_path.empty() ? nullptr : s->dst_path.c_str(), s->status_ctx);
  s->xattr_name.clear();
  return answer;
}

// Failures of single attributes: only a skip answer forgives one. Otherwise the first error is
// kept and the operation goes on, failing at its end. Returns false when the answer was quit.
bool attr_failure(copyfile_state* s, const char* name, int err, int* first_err) {
  int answer = report(s, COPYFILE_STAGE_ERR, name, 0);
  if (answer == COPYFILE_QUIT) {
    s->err = ECANCELED;
    return false;
  }
  if (answer != COPYFILE_SKIP && *first_err == 0) *first_err = err;
  return true;
}

bool cancelled(copyfile_state* s, int answer) {
  if (answer != COPYFILE_QUIT) return false;
  s->err = ECANCELED;
  return true;
}

// Full positioned read or write; the count done, -1 on an error.
ssize_t pread_full(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}
ssize_t pwrite_full(int fd, const void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r =
        ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// The names of a descriptor's attributes; ENOTSUP gives none. -1 with errno on failure.
int list_names(int fd, size_t limit, std::vector<std::string>* out) {
  out->clear();
  std::vector<char> list;
  for (int tries = 0;; ++tries) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? 0 : -1;
    if (static_cast<size_t>(n) > limit) {
      errno = E2BIG;
      return -1;
    }
    list.resize(static_cast<size_t>(n));
    n = flistxattr(fd, list.data(), list.size());
    if (n >= 0) {
      list.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE || tries == 7) return -1;
  }
  for (size_t i = 0; i < list.size();) {
    size_t len = strnlen(list.data() + i, list.size() - i);
    if (len > 0) out->emplace_back(list.data() + i, len);
    i += len + 1;
  }
  return 0;
}

// Reads a whole attribute value of at most limit bytes. -1 with errno on failure.
int read_value(int fd, const char* name, size_t limit, std::vector<uint8_t>* out) {
  ssize_t n = fgetxattr(fd, name, nullptr, 0);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) > limit) {
    errno = E2BIG;
    return -1;
  }
  out->resize(static_cast<size_t>(n));
  if (n == 0) return 0;
  n = fgetxattr(fd, name, out->data(), out->size());
  if (n < 0) return -1;
  out->resize(static_cast<size_t>(n));
  return 0;
}

void set_times(int fd, int64_t atime, int64_t mtime) {
  struct timespec ts[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  ::futimens(fd, ts);
}

// Permission bits and times of the source onto the destination; never fails.
int copy_status(copyfile_state* s) {
  ::fchmod(s->dst_fd, s->src_stat.st_mode & 07777);
  set_times(s->dst_fd, s->src_stat.st_atime_sec, s->src_stat.st_mtime_sec);
  return 0;
}

// ---- The container's attribute entries ----

enum class walk_fault {
  none,
  incomplete,
  name_too_short,
  name_too_long,
  name_not_terminated,
  offset_overflow,
  length_overflow,
};

struct attr_entry {
  const char* name;
  uint32_t offset;
  uint32_t length;
};

struct walk_result {
  walk_fault fault = walk_fault::none;
  size_t index = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  int name_len = 0;
};

// Walks the count entries from offset 120 of p[0..n), checking each against n, and hands each
// good one to fn (which returns false to stop early).
template <typename Fn>
walk_result walk_entries(const uint8_t* p, size_t n, size_t count, bool be, Fn&& fn) {
  walk_result r;
  size_t pos = kAttrEntriesOffset;
  for (size_t i = 0; i < count; ++i) {
    r.index = i;
    if (pos > n || n - pos < kEntryHeadSize) {
      r.fault = walk_fault::incomplete;
      return r;
    }
    const uint8_t* e = p + pos;
    uint32_t offset = get32(e, be);
    uint32_t length = get32(e + 4, be);
    size_t name_len = e[10];
    r.offset = offset;
    r.length = length;
    r.name_len = static_cast<int>(name_len);
    if (name_len < 2) {
      r.fault = walk_fault::name_too_short;
      return r;
    }
    if (name_len > kContainerMaxName) {
      r.fault = walk_fault::name_too_long;
      return r;
    }
    const char* name = reinterpret_cast<const char*>(e + kEntryHeadSize);
    if (n - pos - kEntryHeadSize < name_len || strnlen(name, name_len) != name_len - 1) {
      r.fault = walk_fault::name_not_terminated;
      return r;
    }
    if (offset > n) {
      r.fault = walk_fault::offset_overflow;
      return r;
    }
    if (length > n || uint64_t{offset} + length > n) {
      r.fault = walk_fault::length_overflow;
      return r;
    }
    if (!fn(attr_entry{name, offset, length})) return r;
    pos += entry_size(name_len);
  }
  return r;
}

// What unpacking will apply, gathered while the container is checked.
struct container_plan {
  std::vector<attr_entry> attrs;
  const uint8_t* browser_info = nullptr;
  bool has_fork = false;
  uint32_t fork_offset = 0;
  uint32_t fork_length = 0;
};

// Checks the whole container (p[0..n) read from a file of file_size bytes). 0, or EINVAL.
int check_container(copyfile_state* s, const uint8_t* p, size_t n, uint64_t file_size,
                    container_plan* plan) {
  std::string src = label(s, false);
  if (n < kContainerEmptySize || get32(p, true) != kMagic || get32(p + 4, true) != kVersion ||
      get16(p + 24, true) != 2 || get32(p + 26, true) != kEntryBrowserInfo) {
    verbose(s, "%s: Not a valid Zarvin Double header in %s", "unpack", src.c_str());
    return EINVAL;
  }
  uint32_t e0_offset = get32(p + 30, true);
  uint32_t e0_length = get32(p + 34, true);
  uint32_t e1_type = get32(p + 38, true);
  uint32_t e1_offset = get32(p + 42, true);
  uint32_t e1_length = get32(p + 46, true);
  if (e0_length > kNavrelInfoSize) {
    if (n < kAttrEntriesOffset) {
      verbose(s, "%s: bad attribute header:  %lu < %lu", src.c_str(),
              static_cast<unsigned long>(n), static_cast<unsigned long>(kAttrEntriesOffset));
      return EINVAL;
    }
    if (get32(p + kAttrHeaderOffset, true) != kAttrMagic) {
      verbose(s, "%s: bad attribute header", src.c_str());
      return EINVAL;
    }
    size_t count = get16(p + 118, true);
    walk_result r = walk_entries(p, n, count, true, [&](const attr_entry& e) {
      plan->attrs.push_back(e);
      return true;
    });
    switch (r.fault) {
      case walk_fault::none:
        break;
      case walk_fault::incomplete:
        verbose(s, "%s: Incomplete or corrupt attribute entry", src.c_str());
        return EINVAL;
      case walk_fault::name_too_short:
        verbose(s, "%s: Corrupt attribute entry (only %d bytes)", src.c_str(), r.name_len);
        return EINVAL;
      case walk_fault::name_too_long:
        verbose(s, "%s: Corrupt attribute entry (name length is %d bytes)", src.c_str(),
                r.name_len);
        return EINVAL;
      case walk_fault::name_not_terminated:
        verbose(s, "%s: Corrupt attribute entry (name is not NUL-terminated)", src.c_str());
        return EINVAL;
      case walk_fault::offset_overflow:
        CF_DEBUG(s, 1, "Entry %d overflows:  offset = %u\n", static_cast<int>(r.index), r.offset);
        return EINVAL;
      case walk_fault::length_overflow:
        CF_DEBUG(s, 1, "Entry %d length overflows:  offset = %u, length = %u\n",
                 static_cast<int>(r.index), r.offset, r.length);
        return EINVAL;
    }
  }
  if (e0_offset <= n && n - e0_offset >= kNavrelInfoSize) {
    const uint8_t* info = p + e0_offset;
    if (std::any_of(info, info + kNavrelInfoSize, [](uint8_t b) { return b != 0; })) {
      plan->browser_info = info;
    }
  }
  if (e1_type == kEntryResourceFork && e1_length > 0) {
    if (uint64_t{e1_offset} + e1_length > file_size) {
      CF_DEBUG(s, 1, "couldn't read resource fork (only read %d bytes of %d)\n",
               static_cast<int>(file_size > e1_offset ? file_size - e1_offset : 0),
               static_cast<int>(e1_length));
      return EINVAL;
    }
    plan->has_fork = true;
    plan->fork_offset = e1_offset;
    plan->fork_length = e1_length;
  }
  return 0;
}

// Removes every attribute the destination has now. A listing refused for lack of support or
// permission leaves nothing to remove.
int strip_destination(copyfile_state* s, int* first_err) {
  std::vector<std::string> names;
  if (list_names(s->dst_fd, SIZE_MAX, &names) != 0) {
    if (errno == ENOTSUP || errno == EPERM || errno == EACCES) return 0;
    s->err = errno;
    return -1;
  }
  for (const std::string& name : names) {
    if (fremovexattr(s->dst_fd, name.c_str()) != 0 && errno != OVD_ENOATTR && *first_err == 0) {
      *first_err = errno;
    }
  }
  return 0;
}

int unpack(copyfile_state* s) {
  struct ::stat st;
  if (::fstat(s->src_fd, &st) != 0) {
    s->err = errno;
    return -1;
  }
  uint64_t file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(file_size, kContainerWindow));
  std::vector<uint8_t> buf(want);
  ssize_t got = pread_full(s->src_fd, buf.data(), want, 0);
  if (got < 0) {
    s->err = errno;
    CF_DEBUG(s, 1, "pread returned: %ld\n", static_cast<long>(got));
    return -1;
  }
  if (static_cast<size_t>(got) != want) {
    CF_DEBUG(s, 1, "pread couldn't read entire header: %d of %d\n", static_cast<int>(got),
             static_cast<int>(want));
    s->err = EINVAL;
    return -1;
  }
  container_plan plan;
  if (int err = check_container(s, buf.data(), buf.size(), file_size, &plan); err != 0) {
    s->err = err;
    return -1;
  }
  // A fork is read before anything changes, so that a short file changes nothing either.
  std::vector<uint8_t> fork;
  if (plan.has_fork) {
    fork.resize(plan.fork_length);
    ssize_t n = pread_full(s->src_fd, fork.data(), fork.size(), plan.fork_offset);
    if (n < 0 || static_cast<size_t>(n) != fork.size()) {
      CF_DEBUG(s, 1, "couldn't read resource fork (only read %d bytes of %d)\n",
               static_cast<int>(n), static_cast<int>(fork.size()));
      s->err = n < 0 ? errno : EINVAL;
      return -1;
    }
  }

  int first_err = 0;
  if (strip_destination(s, &first_err) != 0) return -1;
  std::string dst = label(s, true);
  for (const attr_entry& e : plan.attrs) {
    if (std::strcmp(e.name, kAclXattr) == 0) continue;
    int answer = report(s, COPYFILE_STAGE_START, e.name, 0);
    if (cancelled(s, answer)) return -1;
    if (answer == COPYFILE_SKIP) continue;
    if (fsetxattr(s->dst_fd, e.name, buf.data() + e.offset, e.length) != 0) {
      int err = errno;
      verbose(s, "%s: error %d setting attribute %s", dst.c_str(), err, e.name);
      if (!attr_failure(s, e.name, err, &first_err)) return -1;
      continue;
    }
    if (cancelled(s, report(s, COPYFILE_STAGE_FINISH, e.name, e.length))) return -1;
  }
  if (plan.browser_info != nullptr) {
    int answer = report(s, COPYFILE_STAGE_START, kNavrelInfoXattr, 0);
    if (cancelled(s, answer)) return -1;
    if (answer != COPYFILE_SKIP) {
      if (fsetxattr(s->dst_fd, kNavrelInfoXattr, plan.browser_info, kNavrelInfoSize) != 0) {
        if (!attr_failure(s, kNavrelInfoXattr, errno, &first_err)) return -1;
      } else if (cancelled(s, report(s, COPYFILE_STAGE_FINISH, kNavrelInfoXattr,
                                     kNavrelInfoSize))) {
        return -1;
      }
    }
  }
  if (plan.has_fork) {
    struct ::stat dst_st;
    if (::fstat(s->dst_fd, &dst_st) != 0) {
      CF_DEBUG(s, 1, "couldn't stat destination file\n");
      s->err = errno;
      return -1;
    }
    int answer = report(s, COPYFILE_STAGE_START, kResourceForkXattr, 0);
    if (cancelled(s, answer)) return -1;
    if (answer != COPYFILE_SKIP) {
      if (fsetxattr(s->dst_fd, kResourceForkXattr, fork.data(), fork.size()) == 0) {
        if (cancelled(s, report(s, COPYFILE_STAGE_FINISH, kResourceForkXattr,
                                static_cast<int64_t>(fork.size())))) {
          return -1;
        }
        if ((s->flags & COPYFILE_OPT_STAT) == 0) {
          struct timespec ts[2] = {dst_st.st_atim, dst_st.st_mtim};
          if (::futimens(s->dst_fd, ts) != 0) verbose(s, "%s: %s: set times", "unpack", dst.c_str());
        }
      } else if (is_empty_resource_fork(fork.data(), fork.size()) && S_ISDIR(dst_st.st_mode)) {
        CF_DEBUG(s, 1, "not setting empty resource fork on directory\n");
      } else {
        int err = errno;
        CF_DEBUG(s, 1, "error %d setting resource fork attribute\n", err);
        if (!attr_failure(s, kResourceForkXattr, err, &first_err)) return -1;
      }
    }
  }
  if (first_err != 0) {
    s->err = first_err;
    return -1;
  }
  if (s->flags & COPYFILE_OPT_STAT) return copy_status(s);
  return 0;
}

// ---- Packing ----

struct packed_attr {
  std::string name;
  std::vector<uint8_t> data;
  bool placed;  // false: the entry keeps offset 0
};

int pack(copyfile_state* s) {
  std::string src = label(s, false);
  std::string dst = label(s, true);
  if (s->flags & COPYFILE_OPT_ACL) CF_DEBUG(s, 2, "no acl entries found (errno = %d)\n", ENOTSUP);
  std::vector<std::string> names;
  if (s->flags & COPYFILE_OPT_XATTR) {
    if (list_names(s->src_fd, kContainerWindow, &names) != 0) {
      if (errno == E2BIG) CF_DEBUG(s, 1, "extended attribute list too long\n");
      s->err = errno;
      return -1;
    }
    std::sort(names.begin(), names.end());
  }

  int first_err = 0;
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (name != kNavrelInfoXattr && name != kResourceForkXattr) {
      int answer = report(s, COPYFILE_STAGE_START, name.c_str(), 0);
      if (cancelled(s, answer)) return -1;
      if (answer == COPYFILE_SKIP) continue;
      if (name.size() + 1 > kContainerMaxName) {
        // The receiving side could not take it: a name that does not fit is a failure.
        verbose(s, "%s: skipping attr \"%s\" (name too long)", src.c_str(), name.c_str());
        if (!attr_failure(s, name.c_str(), ENAMETOOLONG, &first_err)) return -1;
        continue;
      }
    }
    kept.push_back(name);
  }

  uint8_t browser_info[kNavrelInfoSize] = {};
  bool fork_seen = false;
  std::vector<packed_attr> attrs;
  for (const std::string& name : kept) {
    const char* cname = name.c_str();
    if (name == kNavrelInfoXattr) {
      int answer = report(s, COPYFILE_STAGE_START, cname, 0);
      if (cancelled(s, answer)) return -1;
      if (answer == COPYFILE_SKIP) continue;
      if (cancelled(s, report(s, COPYFILE_STAGE_PROGRESS, cname, 0))) return -1;
      ssize_t n = fgetxattr(s->src_fd, cname, browser_info, sizeof browser_info);
      if (n < 0) {
        int err = errno;
        std::memset(browser_info, 0, sizeof browser_info);
        if (err == OVD_ENOATTR) continue;  // removed since it was listed
        verbose(s, "%s: skipping attr \"%s\" due to error %d", src.c_str(), cname, err);
        if (!attr_failure(s, cname, err, &first_err)) return -1;
      } else if (n == static_cast<ssize_t>(kNavrelInfoSize)) {
        if (cancelled(s, report(s, COPYFILE_STAGE_FINISH, cname, n))) return -1;
        verbose(s, "%s:  copied 32 bytes of \"%s\" data @ offset 0x%08x", src.c_str(), cname,
                static_cast<unsigned>(kBrowserInfoOffset));
      } else {
        verbose(s, "%s: unexpected size (%ld) for \"%s\"", src.c_str(), static_cast<long>(n),
                cname);
      }
    } else if (name == kResourceForkXattr) {
      fork_seen = true;
    } else if (name == kAclXattr) {
      attrs.push_back({name, {}, true});
    } else {
      if (cancelled(s, report(s, COPYFILE_STAGE_PROGRESS, cname, 0))) return -1;
      packed_attr a{name, {}, true};
      if (read_value(s->src_fd, cname, kContainerMaxAttr, &a.data) != 0) {
        int err = errno;
        if (err == OVD_ENOATTR) continue;
        if (err == E2BIG) {
          verbose(s, "%s: skipping attr \"%s\" (too big)", src.c_str(), cname);
        } else {
          verbose(s, "%s: skipping attr \"%s\" due to error %d", src.c_str(), cname, err);
        }
        if (!attr_failure(s, cname, err, &first_err)) return -1;
        continue;
      }
      if (a.data.empty()) {
        a.placed = false;
      } else if (cancelled(s, report(s, COPYFILE_STAGE_FINISH, cname,
                                     static_cast<int64_t>(a.data.size())))) {
        return -1;
      }
      attrs.push_back(std::move(a));
    }
  }

  // Lay the container out. The attribute area is left out when there are no entries.
  size_t data_start = kAttrEntriesOffset;
  size_t data_len = 0;
  for (const packed_attr& a : attrs) {
    data_start += entry_size(a.name.size() + 1);
    data_len += a.data.size();
  }
  size_t total = attrs.empty() ? kContainerEmptySize : data_start + data_len;
  if (total > kContainerWindow) {
    // The receiving side reads no further than this: refuse rather than pack what cannot be
    // unpacked.
    verbose(s, "%s: attribute data of %lu bytes does not fit", src.c_str(),
            static_cast<unsigned long>(total));
    s->err = E2BIG;
    return -1;
  }
  std::vector<uint8_t> out(total, 0);
  uint8_t* p = out.data();
  put32(p, kMagic);
  put32(p + 4, kVersion);
  std::memcpy(p + 8, kHomeFileSystem, 16);
  put16(p + 24, 2);
  put32(p + 26, kEntryBrowserInfo);
  put32(p + 30, kBrowserInfoOffset);
  put32(p + 34, static_cast<uint32_t>(attrs.empty() ? kNavrelInfoSize : total - kBrowserInfoOffset));
  put32(p + 38, kEntryResourceFork);
  put32(p + 42, static_cast<uint32_t>(total));
  put32(p + 46, 0);
  std::memcpy(p + kBrowserInfoOffset, browser_info, kNavrelInfoSize);
  if (!attrs.empty()) {
    put32(p + 84, kAttrMagic);
    put32(p + 92, static_cast<uint32_t>(total));
    put32(p + 96, static_cast<uint32_t>(data_start));
    put32(p + 100, static_cast<uint32_t>(data_len));
    put16(p + 118, static_cast<uint16_t>(attrs.size()));
    size_t pos = kAttrEntriesOffset;
    size_t data_pos = data_start;
    for (const packed_attr& a : attrs) {
      put32(p + pos, a.placed ? static_cast<uint32_t>(data_pos) : 0);
      put32(p + pos + 4, static_cast<uint32_t>(a.data.size()));
      p[pos + 10] = static_cast<uint8_t>(a.name.size() + 1);
      std::memcpy(p + pos + kEntryHeadSize, a.name.c_str(), a.name.size() + 1);
      pos += entry_size(a.name.size() + 1);
      if (!a.data.empty()) std::memcpy(p + data_pos, a.data.data(), a.data.size());
      CF_DEBUG(s, 3, "copied %ld bytes of \"%s\" data @ offset 0x%08x\n",
               static_cast<long>(a.data.size()), a.name.c_str(), static_cast<unsigned>(data_pos));
      data_pos += a.data.size();
    }
  }

  size_t fork_len = 0;
  if (fork_seen) {
    const char* cname = kResourceForkXattr;
    int answer = report(s, COPYFILE_STAGE_START, cname, 0);
    if (cancelled(s, answer)) return -1;
    std::vector<uint8_t> fork;
    if (answer != COPYFILE_SKIP) {
      if (read_value(s->src_fd, cname, INT32_MAX, &fork) != 0) {
        int err = errno;
        if (err == E2BIG) {
          s->err = EINVAL;
          return -1;
        }
        if (err != OVD_ENOATTR) {
          verbose(s, "%s: skipping attr \"%s\" due to error %d", src.c_str(), cname, err);
          if (!attr_failure(s, cname, err, &first_err)) return -1;
        }
        fork.clear();
      } else {
        if (cancelled(s, report(s, COPYFILE_STAGE_PROGRESS, cname, 0))) return -1;
        if (!fork.empty() &&
            pwrite_full(s->dst_fd, fork.data(), fork.size(), static_cast<off_t>(total)) < 0) {
          verbose(s, "%s: couldn't write resource fork", dst.c_str());
          s->err = errno;
          return -1;
        }
        if (cancelled(s, report(s, COPYFILE_STAGE_FINISH, cname,
                                static_cast<int64_t>(fork.size())))) {
          return -1;
        }
        fork_len = fork.size();
        put32(p + 46, static_cast<uint32_t>(fork_len));
      }
    }
  }
  if (first_err != 0) {
    s->err = first_err;
    return -1;
  }
  if (pwrite_full(s->dst_fd, p, total, 0) < 0) {
    verbose(s, "%s: couldn't write file header", dst.c_str());
    s->err = errno;
    return -1;
  }
  if (::ftruncate(s->dst_fd, static_cast<off_t>(total + fork_len)) != 0) {
    s->err = errno;
    return -1;
  }
  copy_status(s);
  return 0;
}

// ---- The other operations ----

int copy_xattrs(copyfile_state* s) {
  std::vector<std::string> names;
  if (list_names(s->src_fd, SIZE_MAX, &names) != 0) {
    s->err = errno;
    return -1;
  }
  int first_err = 0;
  for (const std::string& name : names) {
    int answer = report(s, COPYFILE_STAGE_START, name.c_str(), 0);
    if (cancelled(s, answer)) return -1;
    if (answer == COPYFILE_SKIP) continue;
    std::vector<uint8_t> value;
    if (read_value(s->src_fd, name.c_str(), SIZE_MAX, &value) != 0 ||
        fsetxattr(s->dst_fd, name.c_str(), value.data(), value.size()) != 0) {
      if (errno == OVD_ENOATTR) continue;
      if (!attr_failure(s, name.c_str(), errno, &first_err)) return -1;
      continue;
    }
    if (cancelled(s, report(s, COPYFILE_STAGE_FINISH, name.c_str(),
                            static_cast<int64_t>(value.size())))) {
      return -1;
    }
  }
  if (first_err != 0) {
    s->err = first_err;
    return -1;
  }
  return 0;
}

int copy_data(copyfile_state* s) {
  if (!S_ISREG(s->src_stat.st_mode)) return 0;
  std::vector<char> block(kCopyBlock);
  off_t total = 0;
  for (;;) {
    ssize_t n = ::read(s->src_fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->err = errno;
      return -1;
    }
    if (n == 0) break;
    size_t done = 0;
    int zero_writes = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(s->dst_fd, block.data() + done, static_cast<size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        s->err = errno;
        return -1;
      }
      if (w == 0 && ++zero_writes >= kZeroWriteLimit) {
        verbose(s, "%s: writing to output %d times resulted in 0 bytes written",
                label(s, true).c_str(), zero_writes);
        s->err = EAGAIN;
        return -1;
      }
      done += static_cast<size_t>(w);
    }
    total += n;
  }
  if (ovd::ftruncate(s->dst_fd, total) != 0) {
    s->err = errno;
    return -1;
  }
  return 0;
}

// The flags of a copy that would have something to do.
int check_only(copyfile_state* s) {
  int result = 0;
  if (s->flags & COPYFILE_OPT_XATTR) {
    std::vector<std::string> names;
    if (list_names(s->src_fd, SIZE_MAX, &names) == 0 && !names.empty()) result |= COPYFILE_OPT_XATTR;
  }
  if ((s->flags & COPYFILE_OPT_DATA) && S_ISREG(s->src_stat.st_mode) && s->src_stat.st_size > 0) {
    result |= COPYFILE_OPT_DATA;
  }
  if (s->flags & COPYFILE_OPT_STAT) result |= COPYFILE_OPT_STAT;
  CF_DEBUG(s, 2, "check result: %d (%s)\n", result, label(s, false).c_str());
  return result;
}

// The common core once both descriptors are open.
int run_core(copyfile_state* s, bool* data_failed) {
  if (s->src_fd < 0 || s->dst_fd < 0) {
    CF_DEBUG(s, 1, "file descriptors not open (src: %d, dst: %d)\n", s->src_fd, s->dst_fd);
    s->err = EINVAL;
    return -1;
  }
  if (s->flags & COPYFILE_OPT_CHECK) return check_only(s);
  if (s->flags & COPYFILE_OPT_PACK) return pack(s);
  if (s->flags & COPYFILE_OPT_UNPACK) return unpack(s);
  std::string src = label(s, false);
  if ((s->flags & COPYFILE_OPT_XATTR) && copy_xattrs(s) != 0) {
    verbose(s, "%s: error processing extended attributes", src.c_str());
    return -1;
  }
  if ((s->flags & COPYFILE_OPT_DATA) && copy_data(s) != 0) {
    verbose(s, "%s: error processing data", src.c_str());
    *data_failed = true;
    return -1;
  }
  if (s->flags & COPYFILE_OPT_STAT) copy_status(s);
  return 0;
}

void set_debug_and_flags(copyfile_state* s, uint32_t flags) {
  if (flags & COPYFILE_OPT_DEBUG) {
    if (const char* v = ovd_getenv("COPYFILE_DEBUG")) {
      char* end = nullptr;
      errno = 0;
      long level = std::strtol(v, &end, 0);
      s->debug = (errno != 0 || end == v || *end != '\0') ? 1 : static_cast<int>(level);
      CF_DEBUG(s, 2, "debug value set to: %d\n", s->debug);
    }
  }
  CF_DEBUG(s, 2, "setting flags: %d\n", static_cast<int>(flags));
  s->flags = flags;
}

void close_engine_fds(copyfile_state* s, int* close_err) {
  if (s->src_opened && s->src_fd >= 0) ::close(s->src_fd);
  if (s->dst_opened && s->dst_fd >= 0 && ::close(s->dst_fd) != 0 && close_err) *close_err = errno;
  if (s->src_opened) s->src_fd = -2;
  if (s->dst_opened) s->dst_fd = -2;
  s->src_opened = s->dst_opened = false;
}

// A state the caller passed, or one made for this call alone.
struct state_scope {
  std::unique_ptr<copyfile_state> own;
  copyfile_state* s;
  explicit state_scope(copyfile_state* given) : s(given) {
    if (s == nullptr) {
      own = std::make_unique<copyfile_state>();
      s = own.get();
    }
  }
  ~state_scope() {
    if (own) {
      int saved = errno;
      close_engine_fds(s, nullptr);
      errno = saved;
    }
  }
};

// A state may serve several calls: nothing of the one before carries over.
void begin_call(copyfile_state* s, uint32_t flags) {
  close_engine_fds(s, nullptr);
  s->err = 0;
  s->src_path.clear();
  s->dst_path.clear();
  set_debug_and_flags(s, flags);
}

int finish(copyfile_state* s, int result) {
  if (result < 0) errno = s->err != 0 ? s->err : (errno != 0 ? errno : EIO);
  return result;
}

int copy_tree(const std::string& src, const std::string& dst, copyfile_state* s, uint32_t flags);

// Opens the source and destination of a copy between paths and runs it.
int copy_paths(copyfile_state* s, uint32_t flags) {
  const char* src = s->src_path.c_str();
  const char* dst = s->dst_path.c_str();
  bool nofollow_src = flags & COPYFILE_OPT_NOFOLLOW_SRC;
  if ((nofollow_src ? OV_LSTAT(src, &s->src_stat) : OV_STAT(src, &s->src_stat)) != 0) {
    s->err = errno;
    verbose(s, "%s: stat on %s", "copyfile", src);
    return -1;
  }
  if (flags & COPYFILE_OPT_UNLINK) {
    if (OV_UNLINK(dst) != 0 && errno != ENOENT) {
      s->err = errno;
      return -1;
    }
  }
  if (S_ISLNK(s->src_stat.st_mode)) {
    char target[OVD_PATH_MAX];
    if (OV_READLINK(src, target, sizeof target) < 0) {
      s->err = errno;
      verbose(s, "%s: cannot readlink %s", "copyfile", src);
      return -1;
    }
    if (OV_SYMLINK(target, dst) != 0) {
      s->err = errno;
      verbose(s, "%s: Cannot make symlink %s", "copyfile", dst);
      return -1;
    }
    return 0;
  }
  if (S_ISDIR(s->src_stat.st_mode) && (flags & COPYFILE_OPT_TREE)) {
    return copy_tree(s->src_path, s->dst_path, s, flags);
  }
  s->src_fd = OV_OPEN(src, O_RDONLY | O_NOCTTY | (nofollow_src ? O_NOFOLLOW : 0), 0);
  if (s->src_fd < 0) {
    s->err = errno;
    verbose(s, "%s: open on %s", "copyfile", src);
    return -1;
  }
  s->src_opened = true;

  bool created = false;
  int nofollow_dst = (flags & COPYFILE_OPT_NOFOLLOW_DST) ? O_NOFOLLOW : 0;
  if (flags & COPYFILE_OPT_UNPACK) {
    // Metadata goes onto a file that is already there; a missing one is never created.
    s->dst_fd = OV_OPEN(dst, O_RDONLY | O_NOCTTY | nofollow_dst, 0);
  } else if (S_ISDIR(s->src_stat.st_mode)) {
    if (OV_MKDIR(dst, (s->src_stat.st_mode & 07777) | 0700) != 0 &&
        (errno != EEXIST || (flags & COPYFILE_OPT_EXCLUSIVE))) {
      s->err = errno;
      verbose(s, "%s: Cannot make directory %s", "copyfile", dst);
      return -1;
    }
    s->dst_fd = OV_OPEN(dst, O_RDONLY | O_DIRECTORY | nofollow_dst, 0);
    if (s->dst_fd < 0) verbose(s, "%s: Cannot open directory %s for reading", "copyfile", dst);
  } else {
    int oflags = O_RDWR | O_CREAT | O_NOCTTY | nofollow_dst;
    if (flags & COPYFILE_OPT_EXCLUSIVE) oflags |= O_EXCL;
    bool existed = OV_ACCESS(dst, F_OK) == 0;
    s->dst_fd = OV_OPEN(dst, oflags, 0600);
    if (s->dst_fd < 0 && errno == EACCES && existed) {
      CF_DEBUG(s, 2, "open failed, retrying (%s)\n", std::strerror(errno));
      if (OV_CHMOD(dst, 0600) == 0) s->dst_fd = OV_OPEN(dst, oflags, 0600);
    }
    if (s->dst_fd < 0 && errno == EISDIR) {
      CF_DEBUG(s, 1, "open failed because it is a directory (%s)\n", std::strerror(errno));
    }
    created = s->dst_fd >= 0 && !existed;
    if (s->dst_fd >= 0 && existed && (flags & (COPYFILE_OPT_DATA | COPYFILE_OPT_PACK))) {
      CF_DEBUG(s, 2, "truncating existing file (%s)\n", dst);
      if (::ftruncate(s->dst_fd, 0) != 0) {
        s->err = errno;
        return -1;
      }
    }
  }
  if (s->dst_fd < 0) {
    s->err = errno;
    return -1;
  }
  s->dst_opened = true;

  bool data_failed = false;
  int result = run_core(s, &data_failed);
  if (result < 0 && created && (data_failed || (flags & COPYFILE_OPT_PACK))) {
    if (OV_UNLINK(dst) != 0) verbose(s, "%s: %s: remove", "copyfile", dst);
  }
  if (result >= 0 && (flags & COPYFILE_OPT_MOVE) && (flags & COPYFILE_OPT_CHECK) == 0) {
    if (OV_UNLINK(src) != 0) {
      s->err = errno;
      return -1;
    }
  }
  return result;
}

int tree_report(copyfile_state* s, int what, int stage, const std::string& src,
                const std::string& dst) {
  if (s->status_cb == nullptr) return COPYFILE_CONTINUE;
  return s->status_cb(what, stage, s, src.c_str(), dst.c_str(), s->status_ctx);
}

// Copies a folder and everything under it; links are copied as links, never followed.
int copy_tree(const std::string& src, const std::string& dst, copyfile_state* s, uint32_t flags) {
  int answer = tree_report(s, COPYFILE_WHAT_DIR, COPYFILE_STAGE_START, src, dst);
  if (cancelled(s, answer)) return -1;
  if (answer == COPYFILE_SKIP) return 0;
  if (OV_MKDIR(dst.c_str(), 0700) != 0 && errno != EEXIST) {
    s->err = errno;
    verbose(s, "%s: Cannot make directory %s", "copyfile", dst.c_str());
    return -1;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(src.c_str()), ::closedir);
  if (!dir) {
    s->err = errno;
    verbose(s, "%s: Cannot open directory %s for reading", "copyfile", src.c_str());
    return -1;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  dir.reset();
  std::sort(names.begin(), names.end());
  uint32_t child_flags = (flags & ~COPYFILE_OPT_TREE) | COPYFILE_OPT_NOFOLLOW_SRC;
  for (const std::string& name : names) {
    std::string from = src + "/" + name;
    std::string to = dst + "/" + name;
    ovd_stat st;
    if (OV_LSTAT(from.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (copy_tree(from, to, s, flags) != 0) return -1;
      continue;
    }
    answer = tree_report(s, COPYFILE_WHAT_FILE, COPYFILE_STAGE_START, from, to);
    if (cancelled(s, answer)) return -1;
    if (answer == COPYFILE_SKIP) continue;
    copyfile_state child;
    child.status_cb = s->status_cb;
    child.status_ctx = s->status_ctx;
    child.debug = s->debug;
    int r = copyfile(from.c_str(), to.c_str(), &child, child_flags);
    int err = errno;
    close_engine_fds(&child, nullptr);
    answer = tree_report(s, COPYFILE_WHAT_FILE, r < 0 ? COPYFILE_STAGE_ERR : COPYFILE_STAGE_FINISH,
                         from, to);
    if (cancelled(s, answer)) return -1;
    if (r < 0 && answer != COPYFILE_SKIP) {
      s->err = err;
      return -1;
    }
  }
  // The folder's own metadata and status, once its contents are in place.
  if (flags & (COPYFILE_OPT_XATTR | COPYFILE_OPT_STAT)) {
    copyfile_state self;
    self.status_cb = s->status_cb;
    self.status_ctx = s->status_ctx;
    int r = copyfile(src.c_str(), dst.c_str(), &self,
                     (flags & ~(COPYFILE_OPT_TREE | COPYFILE_OPT_DATA | COPYFILE_OPT_MOVE)));
    int err = errno;
    close_engine_fds(&self, nullptr);
    if (r < 0) {
      s->err = err;
      return -1;
    }
  }
  answer = tree_report(s, COPYFILE_WHAT_DIR_DONE, COPYFILE_STAGE_FINISH, src, dst);
  if (cancelled(s, answer)) return -1;
  if ((flags & COPYFILE_OPT_MOVE) && ::rmdir(src.c_str()) != 0) {
    s->err = errno;
    return -1;
  }
  return 0;
}

}  // namespace

copyfile_state* copyfile_state_alloc() {
  try {
    return std::make_unique<copyfile_state>().release();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

int copyfile_state_free(copyfile_state* state) {
  if (state == nullptr) return 0;
  std::unique_ptr<copyfile_state> owned(state);
  int close_err = 0;
  close_engine_fds(state, &close_err);
  if (close_err != 0) {
    verbose(state, "%s: error closing files", "copyfile_state_free");
    errno = close_err;
    return -1;
  }
  return 0;
}

int fcopyfile(int src_fd, int dst_fd, copyfile_state* state, uint32_t flags) {
  if (src_fd < 0 || dst_fd < 0) {
    errno = EINVAL;
    return -1;
  }
  state_scope scope(state);
  copyfile_state* s = scope.s;
  begin_call(s, flags);
  s->src_fd = src_fd;
  s->dst_fd = dst_fd;
  if (ovd::fstat(src_fd, &s->src_stat) != 0 && errno != ENOTSUP && errno != EPERM) {
    s->err = errno;
    verbose(s, "%s: fstatx_np on src fd %d", "fcopyfile", src_fd);
    return finish(s, -1);
  }
  if (!S_ISDIR(s->src_stat.st_mode) && !S_ISREG(s->src_stat.st_mode)) {
    s->err = ENOTSUP;
    return finish(s, -1);
  }
  // The owner may write the destination while the copy runs.
  struct ::stat dst_st;
  bool restore_mode = (flags & COPYFILE_OPT_STAT) == 0 && ::fstat(dst_fd, &dst_st) == 0;
  if (restore_mode) ::fchmod(dst_fd, (dst_st.st_mode & 07777) | 0600);
  bool data_failed = false;
  int result = run_core(s, &data_failed);
  if (restore_mode) ::fchmod(dst_fd, dst_st.st_mode & 07777);
  return finish(s, result);
}

int copyfile(const char* src, const char* dst, copyfile_state* state, uint32_t flags) {
  if (src == nullptr || dst == nullptr) {
    errno = EINVAL;
    return -1;
  }
  state_scope scope(state);
  copyfile_state* s = scope.s;
  begin_call(s, flags);
  s->src_path = src;
  s->dst_path = dst;
  return finish(s, copy_paths(s, flags));
}

const char* find_preferred_name_in_blob(const void* blob, size_t size, size_t* len) {
  if (len != nullptr) *len = 0;
  if (blob == nullptr || size < kAttrEntriesOffset) return nullptr;
  const auto* p = static_cast<const uint8_t*>(blob);
  bool be;
  if (get32(p + kAttrHeaderOffset, true) == kAttrMagic) {
    be = true;
  } else if (get32(p + kAttrHeaderOffset, false) == kAttrMagic) {
    be = false;
  } else {
    OVLOG_ERR("%s: attr blob @ %p has wrong magic (0x%.8x != 0x%.8x)\n", __func__, blob,
              get32(p + kAttrHeaderOffset, true), kAttrMagic);
    return nullptr;
  }
  const char* found = nullptr;
  size_t found_len = 0;
  walk_entries(p, size, get16(p + 118, be), be, [&](const attr_entry& e) {
    OVLOG_DEBUG("comparing %s and %s\n", e.name, kPreferredNameXattr);
    if (std::strcmp(e.name, kPreferredNameXattr) != 0) return true;
    OVLOG_DEBUG("found entry %s w/len %ld offset %d\n", e.name, static_cast<long>(e.length),
                static_cast<int>(e.offset));
    const char* v = reinterpret_cast<const char*>(p + e.offset);
    size_t n = e.length;
    if (n > 0 && v[n - 1] == '\0') --n;
    bool dots = (n == 1 && v[0] == '.') || (n == 2 && v[0] == '.' && v[1] == '.');
    if (n == 0 || n > OVD_NAME_MAX || dots || std::memchr(v, '/', n) != nullptr ||
        std::memchr(v, '\0', n) != nullptr) {
      OVLOG_ERR("refusing preferred name of %ld bytes: not a file name\n", static_cast<long>(n));
    } else {
      found = v;
      found_len = n;
    }
    return false;
  });
  if (found != nullptr && len != nullptr) *len = found_len;
  return found;
}

}  // namespace ovd
