/*
 * Lists directories straight from getdents64, a batch of records at a time, and also extracts the
 * last component of a path. The functions that open a listing end in fdopendir, which checks the
 * descriptor, takes it over and allocates the handle. readdir serves records from the handle's
 * batch, asks the kernel again only when the batch is used up, and copies each name into the
 * handle's single entry record. The handle has no lock, so two threads must not read the same one
 * at once.
 */
#include "port/ovd_dirent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ovd {

namespace {

constexpr const char kSource[] = "port/ovd_dirent";
constexpr size_t kBatchSize = 2048;

// The fixed part of a kernel directory record: inode, offset, record length, type, then the
// NUL-terminated name.
constexpr size_t kRecordNameOffset = offsetof(struct ::dirent64, d_name);

void report(int line, const char* what, int e) {
  std::fprintf(stderr, "%s:%d %s failed: %d\n", kSource, line, what, e);
  std::fflush(stderr);
}

uint8_t type_from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return OVD_DT_DIR;
  if (S_ISREG(mode)) return OVD_DT_REG;
  return OVD_DT_OTHER;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// The bytes of batch from offset up to filled are the records not yet returned. query_needed is
// true when there are none, as in a new handle.
struct ovd_dir {
  int fd = -1;
  bool query_needed = true;
  size_t offset = 0;
  size_t filled = 0;
  alignas(8) char batch[kBatchSize];
  ovd_dirent entry;

  ~ovd_dir() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Both forms of opendir: the errors the callers tell apart, any other one reported.
ovd_dir* open_listing(int fd) {
  if (fd < 0) {
    // This is the errno of the caller's open, so nothing that changes errno may come between that
    // open and this call.
    int e = errno;
    if (e != ENOENT && e != ENOTDIR) {
      report(__LINE__, "CreateFile", e);
      e = EINVAL;
    }
    errno = e;
    return nullptr;
  }
  return fdopendir(fd);
}

}  // namespace

ovd_dir* opendir(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return open_listing(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The size test in the loop keeps a lone "/" from becoming an empty path; "a//" becomes "a".
std::string without_trailing_slashes(const char* path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

int open_dir_nofollow(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A trailing '/' would make the kernel follow a final link in spite of O_NOFOLLOW.
  return ::open(without_trailing_slashes(path).c_str(),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

ovd_dir* opendir_nofollow(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return open_listing(open_dir_nofollow(path));
}

ovd_dir* fdopendir(int fd) {
  struct ::stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    errno = EBADF;
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = ENOTDIR;
    return nullptr;
  }
  auto dir = std::make_unique<ovd_dir>();
  dir->fd = fd;
  std::memset(dir->batch, 0, sizeof dir->batch);
  return dir.release();
}

ovd_dirent* readdir(ovd_dir* dir) {
  if (dir == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  if (dir->query_needed) {
    ssize_t n;
    do {
      n = ::getdents64(dir->fd, dir->batch, sizeof dir->batch);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int e = errno;
      report(__LINE__, "_readdir_common", e);
      errno = e;
      return nullptr;
    }
    if (n == 0) {
      // query_needed stays true, so a further call after the end asks the kernel again.
      errno = 0;
      return nullptr;
    }
    dir->filled = static_cast<size_t>(n);
    dir->offset = 0;
    dir->query_needed = false;
  }

  const char* rec = dir->batch + dir->offset;
  size_t room = dir->filled - dir->offset;
  unsigned short reclen;
  unsigned char dtype;
  // The fields are copied out by offset, because the batch is a plain char array and not an array
  // of record objects.
  std::memcpy(&reclen, rec + offsetof(struct ::dirent64, d_reclen), sizeof reclen);
  std::memcpy(&dtype, rec + offsetof(struct ::dirent64, d_type), sizeof dtype);
  const char* name = rec + kRecordNameOffset;
  size_t name_len = reclen > kRecordNameOffset ? strnlen(name, reclen - kRecordNameOffset) : 0;
  // Refuses a record too short to hold a name, one that runs past the batch, and one whose name
  // has no NUL. With the name at offset 19, a record of 24 bytes leaves 5 for it, so a name_len of
  // 5 means that no NUL was found.
  if (reclen <= kRecordNameOffset || reclen > room || name_len == reclen - kRecordNameOffset) {
    // A record we cannot read: stop with an error rather than guess where the next one is.
    dir->query_needed = true;
    report(__LINE__, "_readdir_common", EIO);
    errno = EIO;
    return nullptr;
  }
  // Moves on before the name is checked, so that a call after ENAMETOOLONG continues with the next
  // record.
  dir->offset += reclen;
  if (dir->offset >= dir->filled) dir->query_needed = true;

  if (name_len > OVD_NAME_MAX) {
    report(__LINE__, "_readdir_common", ENAMETOOLONG);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  ovd_dirent& e = dir->entry;
  // The extra byte is the NUL; the length check above makes it fit the entry's array.
  std::memcpy(e.d_name, name, name_len + 1);
  e.d_namlen = static_cast<uint16_t>(name_len);
  switch (dtype) {
    case DT_DIR:
      e.d_type = OVD_DT_DIR;
      break;
    case DT_REG:
      e.d_type = OVD_DT_REG;
      break;
    case DT_UNKNOWN: {
      // Some file systems do not say; never follow a link to find out.
      struct ::stat st;
      // An entry that cannot be examined, for instance because it was just deleted, is still
      // returned, as OVD_DT_OTHER.
      e.d_type = ::fstatat(dir->fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                     ? type_from_mode(st.st_mode)
                     : OVD_DT_OTHER;
      break;
    }
    default:
      e.d_type = OVD_DT_OTHER;
      break;
  }
  return &e;
}

int closedir(ovd_dir* dir) {
  if (dir == nullptr) {
    errno = EBADF;
    return -1;
  }
  int fd = dir->fd;
  // Takes the descriptor out of the handle first: the destructor would otherwise close it a second
  // time, and the result of close could not be returned.
  dir->fd = -1;
  std::unique_ptr<ovd_dir> owned(dir);
  return ::close(fd);
}

int dirfd(ovd_dir* dir) {
  if (dir == nullptr) {
    errno = EBADF;
    return -1;
  }
  return dir->fd;
}

// For "/a/b//" the end moves back from 6 to 4 and the start stops at 3, which gives "b".
const char* basename_static(const char* path) {
  thread_local char buf[OVD_NAME_MAX + 1];
  if (path == nullptr || *path == '\0') {
    std::memcpy(buf, ".", 2);
    return buf;
  }
  size_t end = std::strlen(path);
  while (end > 0 && is_separator(path[end - 1])) --end;
  if (end == 0) {
    std::memcpy(buf, "\\", 2);
    return buf;
  }
  size_t start = end;
  while (start > 0 && !is_separator(path[start - 1])) --start;
  size_t len = end - start;
  if (len > OVD_NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(buf, path + start, len);
  buf[len] = '\0';
  return buf;
}

}  // namespace ovd
