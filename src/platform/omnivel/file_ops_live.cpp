/*
 * Deletes folder trees through open descriptors, so that links inside are removed and not entered,
 * and renames a regular file over another after checking what both names are.
 */
#include "platform/omnivel/file_ops_live.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ovd::omnivel {

namespace {

// Removes everything below the folder open at dfd, then closes it. The first errno, or 0.
int empty_dir_at(int dfd) {
  // From here the stream owns dfd and closedir closes it; only when this fails is dfd closed
  // directly, with errno saved first.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    const int e = errno;
    ::close(dfd);
    return e;
  }
  int first = 0;
  while (dirent* de = ::readdir(d)) {
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    struct ::stat st {};
    if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // ENOENT means that the entry is already gone, which is the result wanted.
      if (first == 0 && errno != ENOENT) first = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry has become a link since fstatat looked at it.
      const int sub = ::openat(dfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (first == 0) first = errno;
        continue;
      }
      const int e = empty_dir_at(sub);
      if (e != 0 && first == 0) first = e;
      // Tried even when the subfolder could not be emptied; first then already holds the cause,
      // and the ENOTEMPTY that follows does not replace it.
      if (::unlinkat(dfd, n, AT_REMOVEDIR) != 0 && first == 0) first = errno;
    } else if (::unlinkat(dfd, n, 0) != 0 && first == 0 && errno != ENOENT) {
      first = errno;
    }
  }
  ::closedir(d);
  return first;
}

}  // namespace

int OVRenameReplacingFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EFAULT;
    return -1;
  }
  struct ::stat st {};
  // lstat looks at the name itself, so a link to a regular file is refused with EINVAL.
  if (::lstat(from, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  struct ::stat target {};
  if (::lstat(to, &target) == 0 && S_ISDIR(target.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return ::rename(from, to);
}

int OVRmdirRecursive(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  struct ::stat st {};
  if (::lstat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path);
  const int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return -1;
  const int first = empty_dir_at(dfd);
  if (::rmdir(path) != 0) return -1;
  if (first != 0) {
    errno = first;
    return -1;
  }
  return 0;
}

}  // namespace ovd::omnivel
