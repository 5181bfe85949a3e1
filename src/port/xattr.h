// Extended attributes by name, for a path or an open descriptor.
//
// On Linux attribute N is the extended attribute "user.N"; listing shows only the user
// namespace, with the prefix taken off, so callers never see (or remove) security labels or
// access-control lists. The browser-info attribute always holds exactly 32 bytes. Links are
// never followed. A missing attribute fails with OVD_ENOATTR. Diagnostics go to standard error.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace ovd {

constexpr int OVD_ENOATTR = ENODATA;

inline constexpr char kNavrelInfoXattr[] = "com.zarvin.NavrelInfo";
inline constexpr char kResourceForkXattr[] = "com.zarvin.ResourceFork";
constexpr size_t kNavrelInfoSize = 32;

// Bytes stored in value, or with a null value the size of the attribute; -1 with errno on
// failure (ERANGE when size is too small for the value).
ssize_t getxattr(const char* path, const char* name, void* value, size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
// The size of the value as the file system holds it, without the browser info's 32-byte rule,
// for reporting a damaged browser-info record. -1 with errno on failure.
ssize_t fgetxattr_stored_size(int fd, const char* name);
// Replaces the whole value. The browser info needs at least 32 bytes (EINVAL otherwise) and
// keeps the first 32. -1 with errno on failure, including a value the file system refuses.
int setxattr(const char* path, const char* name, const void* value, size_t size);
int fsetxattr(int fd, const char* name, const void* value, size_t size);
int removexattr(const char* path, const char* name);
int fremovexattr(int fd, const char* name);
// The names, each followed by its NUL, and their total size; with a null buffer only the
// size. A buffer too small for the whole list fails with ERANGE and holds nothing useful.
ssize_t listxattr(const char* path, char* buf, size_t size);
ssize_t flistxattr(int fd, char* buf, size_t size);

}  // namespace ovd
