/*
 * Builds the file name of a kept revision in the caller's buffer, and wraps the basic rename,
 * unlink, link and folder calls, which report failure through errno.
 */
#include "platform/omnivel/file_ops.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "port/ovd_files.h"

namespace ovd::omnivel {

size_t OVMakeRevisionLoserName(const char* name, uint64_t revision, char* out, size_t size) {
  if (name == nullptr || name[0] == '\0' || out == nullptr || size == 0) return 0;
  const size_t len = std::strlen(name);
  if (std::memchr(name, '/', len) != nullptr) return 0;
  // The extension stays last so that the revision opens like the file; a leading dot is no
  // extension.
  const char* dot = std::strrchr(name, '.');
  // "a.tar.gz" splits into "a.tar" and ".gz"; ".profile" has its only dot at the front, so stem is
  // the whole name and the mark goes last.
  const size_t stem = (dot != nullptr && dot != name) ? static_cast<size_t>(dot - name) : len;
  char mark[40];
  const int mark_len =
      std::snprintf(mark, sizeof mark, " (revision %016" PRIx64 ")", revision);
  const size_t total = len + static_cast<size_t>(mark_len);
  // Checked before the first write, so out is untouched when this returns 0. The mark has 28
  // characters: "a.txt" gives 33 and needs a size of 34.
  if (total > OVD_NAME_MAX || total + 1 > size) return 0;
  std::memcpy(out, name, stem);
  std::memcpy(out + stem, mark, static_cast<size_t>(mark_len));
  std::memcpy(out + stem + mark_len, name + stem, len - stem);
  out[total] = '\0';
  return total;
}

int OVRename(const char* from, const char* to) { return OV_RENAME(from, to); }

int OVUnlink(const char* path) { return OV_UNLINK(path); }

int OVLink(const char* existing, const char* new_name) { return OV_LINK(existing, new_name); }

int OVMkdir(const char* path, uint32_t mode) { return OV_MKDIR(path, static_cast<mode_t>(mode)); }

int OVRmdir(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::rmdir(path);
}

}  // namespace ovd::omnivel
