/*
 * Maps attribute calls by plain name onto the Linux xattr system calls, for a path or a descriptor
 * alike. Apart from the raw size query, each public function packs its argument into a target and
 * hands it to one shared routine, which checks the arguments, adds or strips the user prefix and,
 * for reads and writes, applies the fixed-size rule of the browser-info attribute. Failures give
 * -1 with errno, which is set or restored after a diagnostic is printed because printing may
 * change it.
 */
#include "port/xattr.h"

#include <sys/xattr.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ovd {

namespace {

constexpr char kSource[] = "port/xattr";
constexpr char kUserPrefix[] = "user.";
constexpr size_t kUserPrefixLen = sizeof(kUserPrefix) - 1;

// Either a path (links not followed) or an open descriptor.
struct target {
  // Null selects the descriptor; otherwise fd is not used.
  const char* path;
  int fd;

  std::string label() const { return path != nullptr ? path : "fd " + std::to_string(fd); }

  ssize_t get(const char* name, void* value, size_t size) const {
    return path != nullptr ? ::lgetxattr(path, name, value, size)
                           : ::fgetxattr(fd, name, value, size);
  }
  int set(const char* name, const void* value, size_t size) const {
    return path != nullptr ? ::lsetxattr(path, name, value, size, 0)
                           : ::fsetxattr(fd, name, value, size, 0);
  }
  int remove(const char* name) const {
    return path != nullptr ? ::lremovexattr(path, name) : ::fremovexattr(fd, name);
  }
  ssize_t list(char* buf, size_t size) const {
    return path != nullptr ? ::llistxattr(path, buf, size) : ::flistxattr(fd, buf, size);
  }
};

bool valid_args(const target& t, const char* name) {
  if (t.path == nullptr && t.fd < 0) {
    errno = EBADF;
    return false;
  }
  if (name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  return true;
}

std::string user_name(const char* name) { return std::string(kUserPrefix) + name; }

// Reads a whole value, however its size changes between the size query and the read.
ssize_t read_whole(const target& t, const std::string& uname, std::vector<unsigned char>* out) {
  // The value may grow between the two calls, and the read then fails with ERANGE. The pair is
  // tried at most 8 times before giving up with EAGAIN.
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = t.get(uname.c_str(), nullptr, 0);
    if (n < 0) return -1;
    // The spare byte keeps the size above 0. A read with size 0 would only report a size, so a
    // value written after an empty one was measured would be missed.
    out->resize(static_cast<size_t>(n) + 1);
    ssize_t got = t.get(uname.c_str(), out->data(), out->size());
    if (got >= 0) {
      out->resize(static_cast<size_t>(got));
      return got;
    }
    if (errno != ERANGE) return -1;
  }
  errno = EAGAIN;
  return -1;
}

// ERANGE prints nothing: it only tells the caller that its buffer is too small.
void report_get_failure(const target& t, const char* name, int err) {
  if (err == ENOENT) {
    std::fprintf(stderr, "%s:%d Could not find %s to get xattr: GetLastError() => %d\n", kSource,
                 __LINE__, t.label().c_str(), err);
  } else if (err == OVD_ENOATTR) {
    std::fprintf(stderr, "%s:%d Extended attribute %s not found at path %s\n", kSource, __LINE__,
                 name, t.label().c_str());
  } else if (err != ERANGE) {
    std::fprintf(stderr, "%s:%d Failed to read data from extended attribute %s at path %s\n",
                 kSource, __LINE__, name, t.label().c_str());
  }
}

// The browser info is read whole into a local buffer and judged there; other attributes go
// directly into the caller's buffer.
ssize_t get_impl(const target& t, const char* name, void* value, size_t size) {
  if (!valid_args(t, name)) return -1;
  std::string uname = user_name(name);
  ssize_t n;
  if (std::strcmp(name, kNavrelInfoXattr) == 0) {
    std::vector<unsigned char> whole;
    n = read_whole(t, uname, &whole);
    if (n >= 0) {
      if (whole.size() < kNavrelInfoSize) {
        // Not a browser-info record: never hand out a short one.
        errno = EINVAL;
        n = -1;
      } else if (value != nullptr && size < kNavrelInfoSize) {
        errno = ERANGE;
        n = -1;
      } else {
        if (value != nullptr) std::memcpy(value, whole.data(), kNavrelInfoSize);
        // A stored value of 40 bytes still gives 32, the number of bytes copied above.
        n = kNavrelInfoSize;
      }
    }
  } else {
    // Size 0 makes the system call report the size only, whatever size came with a null value.
    n = t.get(uname.c_str(), value, value != nullptr ? size : 0);
  }
  if (n < 0) {
    int err = errno;
    report_get_failure(t, name, err);
    errno = err;
  }
  return n;
}

int set_impl(const target& t, const char* name, const void* value, size_t size) {
  if (!valid_args(t, name)) return -1;
  // A null value with size 0 passes and stores an empty attribute, except for the browser info,
  // which is refused below.
  if (value == nullptr && size != 0) {
    errno = EINVAL;
    return -1;
  }
  if (std::strcmp(name, kNavrelInfoXattr) == 0) {
    if (size < kNavrelInfoSize) {
      std::fprintf(stderr, "%s:%d Failed to write data to extended attribute %s at path %s\n",
                   kSource, __LINE__, name, t.label().c_str());
      errno = EINVAL;
      return -1;
    }
    // A longer value is cut: of 40 bytes given, the first 32 are stored.
    size = kNavrelInfoSize;
  }
  if (t.set(user_name(name).c_str(), value, size) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::fprintf(stderr, "%s:%d Could not find %s to set xattr: GetLastError() => %d\n", kSource,
                 __LINE__, t.label().c_str(), err);
  } else {
    std::fprintf(stderr, "%s:%d Failed to write data to extended attribute %s at path %s\n",
                 kSource, __LINE__, name, t.label().c_str());
  }
  errno = err;
  return -1;
}

// Prints no diagnostic, unlike the other shared routines; errno stays as the system call set it.
int remove_impl(const target& t, const char* name) {
  if (!valid_args(t, name)) return -1;
  return t.remove(user_name(name).c_str());
}

ssize_t list_impl(const target& t, char* buf, size_t size) {
  if (t.path == nullptr && t.fd < 0) {
    errno = EBADF;
    return -1;
  }
  // The raw list holds every namespace; read it whole, then keep the user names.
  std::vector<char> raw;
  ssize_t n = -1;
  // As in read_whole, a list that grew between the size query and the read is measured again.
  for (int tries = 0; tries < 8; ++tries) {
    n = t.list(nullptr, 0);
    if (n < 0) break;
    raw.resize(static_cast<size_t>(n) + 1);
    n = t.list(raw.data(), raw.size());
    if (n >= 0 || errno != ERANGE) break;
    // After the eighth ERANGE the caller gets EAGAIN, since ERANGE would wrongly blame its own
    // buffer.
    if (tries == 7) errno = EAGAIN;
  }
  if (n < 0) {
    int err = errno;
    if (err == ENOENT) {
      std::fprintf(stderr, "%s:%d Couldn't open %s to get xattrs: GetLastError() => %d\n",
                   kSource, __LINE__, t.label().c_str(), err);
    } else {
      std::fprintf(stderr, "%s:%d Failed reading stream info: %d\n", kSource, __LINE__, err);
    }
    errno = err;
    return -1;
  }
  std::string names;
  // The raw list is a run of NUL-terminated names, and i steps over each name and its NUL.
  // "security.selinux" is skipped, while "user.a" adds "a" and a NUL, 2 bytes.
  for (size_t i = 0; i < static_cast<size_t>(n);) {
    const char* entry = raw.data() + i;
    size_t len = strnlen(entry, static_cast<size_t>(n) - i);
    // The length must exceed the prefix, so a bare "user." does not become an empty name.
    if (len > kUserPrefixLen && std::strncmp(entry, kUserPrefix, kUserPrefixLen) == 0) {
      names.append(entry + kUserPrefixLen, len - kUserPrefixLen);
      names.push_back('\0');
    }
    i += len + 1;
  }
  if (buf != nullptr) {
    // Checked before copying, so a buffer that is too small is left unwritten.
    if (names.size() > size) {
      std::fprintf(stderr, "%s:%d Buffer passed into listxattr not big enough\n", kSource,
                   __LINE__);
      errno = ERANGE;
      return -1;
    }
    std::memcpy(buf, names.data(), names.size());
  }
  return static_cast<ssize_t>(names.size());
}

}  // namespace

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  // Refused here because a null path inside a target would select the descriptor.
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return get_impl({path, -1}, name, value, size);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  return get_impl({nullptr, fd}, name, value, size);
}
// Skips the 32-byte rule and the diagnostics: a browser-info value of 10 bytes gives 10 here,
// where fgetxattr fails with EINVAL.
ssize_t fgetxattr_stored_size(int fd, const char* name) {
  target t{nullptr, fd};
  if (!valid_args(t, name)) return -1;
  return t.get(user_name(name).c_str(), nullptr, 0);
}
int setxattr(const char* path, const char* name, const void* value, size_t size) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return set_impl({path, -1}, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size) {
  return set_impl({nullptr, fd}, name, value, size);
}
int removexattr(const char* path, const char* name) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return remove_impl({path, -1}, name);
}
int fremovexattr(int fd, const char* name) { return remove_impl({nullptr, fd}, name); }
ssize_t listxattr(const char* path, char* buf, size_t size) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return list_impl({path, -1}, buf, size);
}
ssize_t flistxattr(int fd, char* buf, size_t size) { return list_impl({nullptr, fd}, buf, size); }

}  // namespace ovd
