/*
 * Copies files, folders and their metadata, either between two paths or between two open
 * descriptors. Both public entry points reset a state with begin_call, and run_core then picks one
 * operation from the flags: check, pack, unpack, or a plain copy of attributes, data and status in
 * that order. A path copy first opens both ends itself, and hands folders to a tree walk that
 * calls back into copyfile for each item that is not a folder. The state carries the flags,
 * descriptors, paths and first error between the steps, and finish turns that error into errno.
 * Descriptors the engine opened stay in the state until the next call or until the state is freed.
 */
#include "port/copyfile.h"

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
#include "port/file_shim.h"
#include "port/xattr.h"

namespace ovd {

namespace {

constexpr char kSource[] = "ovd/copyfile";
// Counted per block in copy_data: the tenth write that returns 0 within one block ends the copy
// with EAGAIN instead of looping forever.
constexpr int kZeroWriteLimit = 10;
constexpr size_t kCopyBlock = 65536;

// Formats into a stack buffer first and allocates only for long text. A 600-character message
// gives n = 600, so out gets 601 bytes for the NUL, is filled by a second pass and is cut back to
// 600. On a formatting error the raw format string is returned.
std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  // The first pass consumes its argument list, so it runs on a copy and leaves ap intact for the
  // second pass.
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

// Whole seconds only; the nanosecond parts become 0. The result is ignored, so a failure to set
// times does not fail a copy.
void set_times(int fd, int64_t atime, int64_t mtime) {
  struct timespec ts[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  ::futimens(fd, ts);
}

// ---- The other operations ----

int copy_xattrs(copyfile_state* s) {
  // The names are collected before any value is copied. An attribute that disappears between the
  // listing and the read gives OVD_ENOATTR and is passed over without an error report.
  std::vector<std::string> names;
  if (copyfile_list_names(s->src_fd, SIZE_MAX, &names) != 0) {
    s->err = errno;
    return -1;
  }
  int first_err = 0;
  for (const std::string& name : names) {
    int answer = copyfile_report(s, COPYFILE_STAGE_START, name.c_str(), 0);
    if (copyfile_cancelled(s, answer)) return -1;
    if (answer == COPYFILE_SKIP) continue;
    std::vector<uint8_t> value;
    if (copyfile_read_value(s->src_fd, name.c_str(), SIZE_MAX, &value) != 0 ||
        fsetxattr(s->dst_fd, name.c_str(), value.data(), value.size()) != 0) {
      if (errno == OVD_ENOATTR) continue;
      // errno is passed by value because the callback inside copyfile_attr_failure may change it.
      // False means the callback quit, with ECANCELED already in the state; otherwise the loop
      // goes on to the next attribute.
      if (!copyfile_attr_failure(s, name.c_str(), errno, &first_err)) return -1;
      continue;
    }
    if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_FINISH, name.c_str(),
                                              static_cast<int64_t>(value.size())))) {
      return -1;
    }
  }
  // Reached after every name was tried: the attributes that could be copied are in place, yet the
  // operation still fails with the first error that was not forgiven.
  if (first_err != 0) {
    s->err = first_err;
    return -1;
  }
  return 0;
}

// Reads and writes at the current offsets of both descriptors and does nothing for a source that
// is not a regular file.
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
    // A write may take only part of the block, so the rest is offered again from done. With n =
    // 65536 and a first write of 4096, the next one starts at byte 4096 with 61440 left.
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(s->dst_fd, block.data() + done, static_cast<size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        s->err = errno;
        return -1;
      }
      if (w == 0 && ++zero_writes >= kZeroWriteLimit) {
        copyfile_verbose(s, "%s: writing to output %d times resulted in 0 bytes written",
                         copyfile_label(s, true).c_str(), zero_writes);
        s->err = EAGAIN;
        return -1;
      }
      done += static_cast<size_t>(w);
    }
    total += n;
  }
  // A destination given by descriptor is not emptied beforehand. Copying 100 bytes over a 250-byte
  // file, both from offset 0, would otherwise leave 150 old bytes at the end.
  if (ovd::ftruncate(s->dst_fd, total) != 0) {
    s->err = errno;
    return -1;
  }
  return 0;
}

// The flags of a copy that would have something to do.
int check_only(copyfile_state* s) {
  // The answer is a set of flag bits, so a successful check can return a positive number; callers
  // must test for < 0, not != 0. Attributes that cannot be listed count as none.
  int result = 0;
  if (s->flags & COPYFILE_OPT_XATTR) {
    std::vector<std::string> names;
    if (copyfile_list_names(s->src_fd, SIZE_MAX, &names) == 0 && !names.empty())
      result |= COPYFILE_OPT_XATTR;
  }
  if ((s->flags & COPYFILE_OPT_DATA) && S_ISREG(s->src_stat.st_mode) && s->src_stat.st_size > 0) {
    result |= COPYFILE_OPT_DATA;
  }
  if (s->flags & COPYFILE_OPT_STAT) result |= COPYFILE_OPT_STAT;
  OVD_CF_DEBUG(s, 2, "check result: %d (%s)\n", result, copyfile_label(s, false).c_str());
  return result;
}

// Unpacking, as opposed to the operations that take precedence over it.
bool unpacking(uint32_t flags) {
  // Must agree with the order of tests in run_core, where check and pack come before unpack. If it
  // did not, container_apply could run on a container that was never read.
  return (flags & COPYFILE_OPT_UNPACK) && (flags & (COPYFILE_OPT_CHECK | COPYFILE_OPT_PACK)) == 0;
}

// The common core once both descriptors are open; an unpack applies the container read before.
int run_core(copyfile_state* s, bool* data_failed, const container_input& in) {
  // Covers the -2 that close_engine_fds leaves behind as well as -1.
  if (s->src_fd < 0 || s->dst_fd < 0) {
    OVD_CF_DEBUG(s, 1, "file descriptors not open (src: %d, dst: %d)\n", s->src_fd, s->dst_fd);
    s->err = EINVAL;
    return -1;
  }
  if (s->flags & COPYFILE_OPT_CHECK) return check_only(s);
  if (s->flags & COPYFILE_OPT_PACK) return container_pack(s);
  if (s->flags & COPYFILE_OPT_UNPACK) return container_apply(s, in);
  std::string src = copyfile_label(s, false);
  // Data failures are told apart through data_failed because copy_paths removes a file it created
  // only for those and for packing. Status comes last, since later writes would move the
  // modification time again.
  if ((s->flags & COPYFILE_OPT_XATTR) && copy_xattrs(s) != 0) {
    copyfile_verbose(s, "%s: error processing extended attributes", src.c_str());
    return -1;
  }
  if ((s->flags & COPYFILE_OPT_DATA) && copy_data(s) != 0) {
    copyfile_verbose(s, "%s: error processing data", src.c_str());
    *data_failed = true;
    return -1;
  }
  if (s->flags & COPYFILE_OPT_STAT) copyfile_copy_status(s);
  return 0;
}

// Without the flag or the environment variable the debug level stays as it was, which lets
// copy_tree hand its level to a child state.
void set_debug_and_flags(copyfile_state* s, uint32_t flags) {
  if (flags & COPYFILE_OPT_DEBUG) {
    if (const char* v = ovd_getenv("COPYFILE_DEBUG")) {
      char* end = nullptr;
      errno = 0;
      long level = std::strtol(v, &end, 0);
      // Base 0 accepts decimal, octal and hex: "3" gives 3 and "0x10" gives 16. Text that is not
      // entirely a number, such as "3x" or an empty value, gives level 1.
      s->debug = (errno != 0 || end == v || *end != '\0') ? 1 : static_cast<int>(level);
      OVD_CF_DEBUG(s, 2, "debug value set to: %d\n", s->debug);
    }
  }
  OVD_CF_DEBUG(s, 2, "setting flags: %d\n", static_cast<int>(flags));
  s->flags = flags;
}

// Closes only what the engine opened; descriptors passed to fcopyfile have their opened flags
// clear and stay with the caller. A second call does nothing, because the flags are cleared. Only
// a failed close of the destination is reported, and only when close_err is given.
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
  // Runs after finish has set errno for the caller, so errno is kept across the closes. A state
  // the caller passed is left alone, with its descriptors still open.
  ~state_scope() {
    if (own) {
      int saved = errno;
      close_engine_fds(s, nullptr);
      errno = saved;
    }
  }
};

// A state may serve several calls: nothing of the one before carries over. The paths (none for a
// copy between descriptors) come first, so that the first debug lines already name the routine.
void begin_call(copyfile_state* s, uint32_t flags, const char* src = nullptr,
                const char* dst = nullptr) {
  close_engine_fds(s, nullptr);
  s->err = 0;
  s->src_path = src != nullptr ? src : "";
  s->dst_path = dst != nullptr ? dst : "";
  set_debug_and_flags(s, flags);
}

// The state's error wins over errno, which logging or cleanup may have changed since. EIO is the
// last resort, so a failure never returns with errno 0.
int finish(copyfile_state* s, int result) {
  if (result < 0) errno = s->err != 0 ? s->err : (errno != 0 ? errno : EIO);
  return result;
}

// Declared early because the calls form a cycle: copy_paths starts copy_tree, which calls copyfile
// for the entries, which runs copy_paths again.
int copy_tree(const std::string& src, const std::string& dst, copyfile_state* s, uint32_t flags);

// Opens the file that a container is unpacked onto. The path names an item that anyone may
// have replaced: a FIFO or device must not make the open wait, a link is not followed, and
// anything but a file or a folder is refused (ENOTSUP). -1 with errno on failure.
int open_unpack_target(const char* dst) {
  // Opened read-only because a folder cannot be opened for writing.
  int fd = OV_OPEN(dst, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ::stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    err = ENOTSUP;
  } else {
    // O_NONBLOCK was needed only for the open itself and is cleared again before the descriptor is
    // used.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = err;
    return -1;
  }
  return fd;
}

// Opens the source and destination of a copy between paths and runs it.
int copy_paths(copyfile_state* s, uint32_t flags) {
  const char* src = s->src_path.c_str();
  const char* dst = s->dst_path.c_str();
  bool nofollow_src = flags & COPYFILE_OPT_NOFOLLOW_SRC;
  // With the no-follow flag a link is described by itself; without it src_stat describes the
  // link's target, so the symlink branch below is reached only with that flag.
  if ((nofollow_src ? OV_LSTAT(src, &s->src_stat) : OV_STAT(src, &s->src_stat)) != 0) {
    s->err = errno;
    copyfile_verbose(s, "%s: stat on %s", "copyfile", src);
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
      copyfile_verbose(s, "%s: cannot readlink %s", "copyfile", src);
      return -1;
    }
    if (OV_SYMLINK(target, dst) != 0) {
      s->err = errno;
      copyfile_verbose(s, "%s: Cannot make symlink %s", "copyfile", dst);
      return -1;
    }
    return 0;
  }
  if (S_ISDIR(s->src_stat.st_mode) && (flags & COPYFILE_OPT_TREE)) {
    return copy_tree(s->src_path, s->dst_path, s, flags);
  }
  // O_NOFOLLOW repeats the choice made for the stat: if a link took the item's place since then,
  // the open fails instead of following it.
  s->src_fd = OV_OPEN(src, O_RDONLY | O_NOCTTY | (nofollow_src ? O_NOFOLLOW : 0), 0);
  if (s->src_fd < 0) {
    s->err = errno;
    copyfile_verbose(s, "%s: open on %s", "copyfile", src);
    return -1;
  }
  // From here on each early return may leave the descriptor in the state, because close_engine_fds
  // will close it.
  s->src_opened = true;

  // The container is read and checked before its target is even opened.
  container_input in;
  if (unpacking(flags) && container_read(s, &in) != 0) return -1;
  bool created = false;
  int nofollow_dst = (flags & COPYFILE_OPT_NOFOLLOW_DST) ? O_NOFOLLOW : 0;
  if (flags & COPYFILE_OPT_UNPACK) {
    // Metadata goes onto a file that is already there; a missing one is never created.
    s->dst_fd = open_unpack_target(dst);
  } else if (S_ISDIR(s->src_stat.st_mode)) {
    // The owner bits are added so that the new folder can be filled: a source mode of 0555 creates
    // 0755 before the umask. An existing item is accepted unless the copy is exclusive, and the
    // O_DIRECTORY open below then refuses anything but a folder.
    if (OV_MKDIR(dst, (s->src_stat.st_mode & 07777) | 0700) != 0 &&
        (errno != EEXIST || (flags & COPYFILE_OPT_EXCLUSIVE))) {
      s->err = errno;
      copyfile_verbose(s, "%s: Cannot make directory %s", "copyfile", dst);
      return -1;
    }
    s->dst_fd = OV_OPEN(dst, O_RDONLY | O_DIRECTORY | nofollow_dst, 0);
    if (s->dst_fd < 0)
      copyfile_verbose(s, "%s: Cannot open directory %s for reading", "copyfile", dst);
  } else {
    int oflags = O_RDWR | O_CREAT | O_NOCTTY | nofollow_dst;
    if (flags & COPYFILE_OPT_EXCLUSIVE) oflags |= O_EXCL;
    // Must be asked before the open, since O_CREAT hides whether the file was there. The answer
    // decides about the retry, the truncation and the removal after a failure.
    bool existed = OV_ACCESS(dst, F_OK) == 0;
    // A new file is private to its owner while it is being filled; the source's permission bits
    // arrive only with the status step.
    s->dst_fd = OV_OPEN(dst, oflags, 0600);
    if (s->dst_fd < 0 && errno == EACCES && existed) {
      OVD_CF_DEBUG(s, 2, "open failed, retrying (%s)\n", std::strerror(errno));
      // An existing file without write permission gets one more try after its mode is changed to
      // 0600.
      if (OV_CHMOD(dst, 0600) == 0) s->dst_fd = OV_OPEN(dst, oflags, 0600);
    }
    if (s->dst_fd < 0 && errno == EISDIR) {
      OVD_CF_DEBUG(s, 1, "open failed because it is a directory (%s)\n", std::strerror(errno));
    }
    created = s->dst_fd >= 0 && !existed;
    // A copy of attributes or status alone keeps the existing contents.
    if (s->dst_fd >= 0 && existed && (flags & (COPYFILE_OPT_DATA | COPYFILE_OPT_PACK))) {
      OVD_CF_DEBUG(s, 2, "truncating existing file (%s)\n", dst);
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
  int result = run_core(s, &data_failed, in);
  // Only a file this call created is removed, and only after a failed data copy or pack. After a
  // failed attribute copy the new file stays, and a file that existed before is never removed
  // here.
  if (result < 0 && created && (data_failed || (flags & COPYFILE_OPT_PACK))) {
    if (OV_UNLINK(dst) != 0) copyfile_verbose(s, "%s: %s: remove", "copyfile", dst);
  }
  // A check also returns >= 0 but has copied nothing, so it must not remove the source.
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
  // A skip answer here leaves out the whole subtree: no folder is made and the call counts as a
  // success.
  int answer = tree_report(s, COPYFILE_WHAT_DIR, COPYFILE_STAGE_START, src, dst);
  if (copyfile_cancelled(s, answer)) return -1;
  if (answer == COPYFILE_SKIP) return 0;
  if (OV_MKDIR(dst.c_str(), 0700) != 0 && errno != EEXIST) {
    s->err = errno;
    copyfile_verbose(s, "%s: Cannot make directory %s", "copyfile", dst.c_str());
    return -1;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(src.c_str()), ::closedir);
  if (!dir) {
    s->err = errno;
    copyfile_verbose(s, "%s: Cannot open directory %s for reading", "copyfile", src.c_str());
    return -1;
  }
  // All names are read and the folder is closed before any entry is handled. Deep trees therefore
  // do not hold one open folder per level, and a move does not delete entries from a folder still
  // being read.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  dir.reset();
  std::sort(names.begin(), names.end());
  // Subfolders are walked by this function itself, so the tree flag is dropped for the entries;
  // no-follow makes links arrive in copy_paths as links.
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
    if (copyfile_cancelled(s, answer)) return -1;
    if (answer == COPYFILE_SKIP) continue;
    // Each entry gets its own state, because copyfile resets the one it is given and would
    // overwrite the paths and error of the tree's state. The callback sees the tree's state in the
    // file reports and the child's in the attribute reports.
    copyfile_state child;
    child.status_cb = s->status_cb;
    child.status_ctx = s->status_ctx;
    child.debug = s->debug;
    int r = copyfile(from.c_str(), to.c_str(), &child, child_flags);
    // Saved at once, since both the close and the callback may change errno before it is stored in
    // the state.
    int err = errno;
    close_engine_fds(&child, nullptr);
    answer = tree_report(s, COPYFILE_WHAT_FILE, r < 0 ? COPYFILE_STAGE_ERR : COPYFILE_STAGE_FINISH,
                         from, to);
    if (copyfile_cancelled(s, answer)) return -1;
    // A skip answer to the error stage forgives the failed entry and the walk goes on; any other
    // answer ends the whole tree with the entry's error.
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
    // Without the tree flag, copyfile would walk the folder again without end. The move flag goes
    // too, because copy_paths would then try to unlink the folder; the rmdir below does that part.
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
  if (copyfile_cancelled(s, answer)) return -1;
  // rmdir takes only an empty folder, so an entry still left in the source makes the move fail
  // here.
  if ((flags & COPYFILE_OPT_MOVE) && ::rmdir(src.c_str()) != 0) {
    s->err = errno;
    return -1;
  }
  return 0;
}

}  // namespace

// Verbose messages: only with COPYFILE_OPT_VERBOSE.
void copyfile_verbose(const copyfile_state* s, const char* fmt, ...) {
  if ((s->flags & COPYFILE_OPT_VERBOSE) == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  // The text goes through "%s" because it may hold file names, and a percent sign in one must not
  // be read as a format.
  ovd_syslog(LOG_ERR, "%s", text.c_str());
}

// Progress lines: only at the given debug level and above.
void copyfile_debug(const copyfile_state* s, int level, int line, const char* fmt, ...) {
  if (s->debug < level) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  ovd_syslog(LOG_DEBUG, "%s:%d:%s() %s", kSource, line, copyfile_routine(s), text.c_str());
}

// An empty source path marks a copy between descriptors, as begin_call leaves it.
const char* copyfile_routine(const copyfile_state* s) {
  return s->src_path.empty() ? "fcopyfile" : "copyfile";
}

// Names one side for messages: its path when there is one, otherwise text such as "fd 5".
std::string copyfile_label(const copyfile_state* s, bool dst) {
  const std::string& p = dst ? s->dst_path : s->src_path;
  if (!p.empty()) return p;
  return "fd " + std::to_string(dst ? s->dst_fd : s->src_fd);
}

// Reports one attribute stage to the callback; the name is in the state while it runs.
int copyfile_report(copyfile_state* s, int stage, const char* name, int64_t bytes) {
  // Without a callback the answer is to continue, so failures of single attributes are recorded
  // and not forgiven.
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
bool copyfile_attr_failure(copyfile_state* s, const char* name, int err, int* first_err) {
  int answer = copyfile_report(s, COPYFILE_STAGE_ERR, name, 0);
  if (answer == COPYFILE_QUIT) {
    s->err = ECANCELED;
    return false;
  }
  if (answer != COPYFILE_SKIP && *first_err == 0) *first_err = err;
  return true;
}

// Turns a quit answer into ECANCELED in the state; every other answer is left to the caller to
// interpret.
bool copyfile_cancelled(copyfile_state* s, int answer) {
  if (answer != COPYFILE_QUIT) return false;
  s->err = ECANCELED;
  return true;
}

// Full positioned read or write; the count done, -1 on an error.
ssize_t copyfile_pread_full(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // The end of the file is not an error: asking for 100 bytes with 40 left returns 40, so
    // callers must compare the count with n.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}
ssize_t copyfile_pwrite_full(int fd, const void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + done, n - done,
                         off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since repeating it might never end.
    if (r <= 0) return -1;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// The names of a descriptor's attributes; ENOTSUP gives none. -1 with errno on failure.
int copyfile_list_names(int fd, size_t limit, std::vector<std::string>* out) {
  out->clear();
  std::vector<char> list;
  // The list may grow between the size query and the fetch, which then fails with ERANGE. Both
  // steps are repeated, for eight attempts at most.
  for (int tries = 0;; ++tries) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? 0 : -1;
    // The limit is on the bytes of the list, names and NULs together, not on the number of names.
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
  // Names lie back to back, each ended by a NUL. For the five bytes of "a", NUL, "bc", NUL, i goes
  // 0, 2, 5 and two names come out. strnlen keeps the scan inside the list even if the last NUL is
  // missing, and empty names are dropped.
  for (size_t i = 0; i < list.size();) {
    size_t len = strnlen(list.data() + i, list.size() - i);
    if (len > 0) out->emplace_back(list.data() + i, len);
    i += len + 1;
  }
  return 0;
}

// Reads a whole attribute value of at most limit bytes. -1 with errno on failure.
int copyfile_read_value(int fd, const char* name, size_t limit, std::vector<uint8_t>* out) {
  ssize_t n = fgetxattr(fd, name, nullptr, 0);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) > limit) {
    errno = E2BIG;
    return -1;
  }
  out->resize(static_cast<size_t>(n));
  // A call with size 0 only asks for the length again, so an empty value is complete here.
  if (n == 0) return 0;
  n = fgetxattr(fd, name, out->data(), out->size());
  if (n < 0) return -1;
  // The value may have shrunk since the size query; the vector keeps only what was read. One that
  // has grown fails the fetch with ERANGE and is not retried.
  out->resize(static_cast<size_t>(n));
  return 0;
}

// Permission bits and times of the source onto the destination; never fails.
int copyfile_copy_status(copyfile_state* s) {
  ::fchmod(s->dst_fd, s->src_stat.st_mode & 07777);
  // Applies the status taken when the copy began, not the source's present one.
  set_times(s->dst_fd, s->src_stat.st_atime_sec, s->src_stat.st_mtime_sec);
  return 0;
}

// Ownership passes to the caller, who gives it back through copyfile_state_free. An allocation
// failure becomes a null return with ENOMEM, so that exception does not leave the function.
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
  // The state is deleted on return even when the result is -1, so the pointer must not be used
  // again. A failed close of the destination is reported because it can mean that written data was
  // lost.
  std::unique_ptr<copyfile_state> owned(state);
  int close_err = 0;
  close_engine_fds(state, &close_err);
  if (close_err != 0) {
    copyfile_verbose(state, "%s: error closing files", "copyfile_state_free");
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
  // Must come before the descriptors are stored: it closes what an earlier call left open in the
  // state and clears the opened flags, so the caller's descriptors are never closed by the engine.
  begin_call(s, flags);
  s->src_fd = src_fd;
  s->dst_fd = dst_fd;
  if (ovd::fstat(src_fd, &s->src_stat) != 0 && errno != ENOTSUP && errno != EPERM) {
    s->err = errno;
    copyfile_verbose(s, "%s: fstatx_np on src fd %d", "fcopyfile", src_fd);
    return finish(s, -1);
  }
  if (!S_ISDIR(s->src_stat.st_mode) && !S_ISREG(s->src_stat.st_mode)) {
    s->err = ENOTSUP;
    return finish(s, -1);
  }
  // A container is read and checked before anything of the destination changes.
  container_input in;
  if (unpacking(flags) && container_read(s, &in) != 0) return finish(s, -1);
  // The owner may write the destination while the copy runs.
  struct ::stat dst_st;
  // With the status flag the source's mode replaces the old one anyway, so nothing is restored
  // then.
  bool restore_mode = (flags & COPYFILE_OPT_STAT) == 0 && ::fstat(dst_fd, &dst_st) == 0;
  // For example, 0444 becomes 0644 during the copy and goes back to 0444 afterwards, whether or
  // not the copy succeeded.
  if (restore_mode) ::fchmod(dst_fd, (dst_st.st_mode & 07777) | 0600);
  bool data_failed = false;
  int result = run_core(s, &data_failed, in);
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
  begin_call(s, flags, src, dst);
  // finish sets errno before scope is destroyed, and the destructor preserves it.
  return finish(s, copy_paths(s, flags));
}

}  // namespace ovd
