/*
 * Decides which extended attributes of a file travel between devices and packs just those into one
 * block of memory. A blob request first lists the attribute names and stops early when none passes
 * the name filter. Otherwise the copy engine packs the file into a temporary file, with a callback
 * that applies the same filter, and the result is read back into malloc memory. errno is part of
 * the result, since a null blob with errno 0 is not a failure, so it is saved around logging and
 * cleanup.
 */
#include "port/metadata_blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/omnivel/log.h"
#include "port/user_dirs.h"
#include "port/xattr.h"

namespace ovd {

namespace {

// Matched at the start of a name only, so an entry also covers longer names that continue it.
constexpr const char* kSyncedPrefixes[] = {
    "com.zarvin.NavrelInfo",
    "com.zarvin.metadata:kMDItemNavrelComment",
    "com.zarvin.quarantine",
    "com.zarvin.acl.text",
    "com.zarvin.metadata:kMDItemWhereFroms",
    "com.zarvin.metadata:kMDLabel_",
};

// Matched anywhere in a name. The search heeds case, so the two spellings of Morvath are separate
// entries.
constexpr const char* kSyncedSubstrings[] = {
    ".synced",
    "com.zarvin.Morvath",
    "com.zarvin.morvath",
    "com.zarvin.ovtest",
    "com.zarvin.ovd.test",
};

// Reads a list of NUL-terminated names through list(buf, size), however it changes between
// the size query and the read. -1 with errno on failure.
template <typename List>
int read_name_list(List&& list, std::vector<char>* out) {
  // When the list grows between the two calls, the second one fails with ERANGE and the size is
  // asked for again. Eight rounds bound the loop for a file whose attributes keep changing.
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = list(nullptr, 0);
    if (n < 0) return -1;
    out->resize(static_cast<size_t>(n));
    if (n == 0) return 0;
    n = list(out->data(), out->size());
    if (n >= 0) {
      // The list may have shrunk instead, so the vector is cut to the bytes really stored.
      out->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return -1;
  }
  errno = EAGAIN;
  return -1;
}

// Walks names laid end to end: in "user.a\0user.b\0" the second one starts at 0 + 6 + 1 = 7.
// strnlen keeps the scan inside the vector even if the last NUL is absent.
bool any_synced(const std::vector<char>& names) {
  for (size_t i = 0; i < names.size();) {
    const char* name = names.data() + i;
    size_t len = strnlen(name, names.size() - i);
    if (len > 0 && xattr_name_is_skipped(std::string(name, len).c_str()) == 0) return true;
    i += len + 1;
  }
  return false;
}

// A temporary file, closed and removed when the scope ends.
struct temp_file {
  int fd = -1;
  std::string path;
  ~temp_file() {
    // The destructor runs after a return path has set errno, so close and unlink must not leave
    // their own error there.
    int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    errno = saved;
  }
};

}  // namespace

// For example, "user.x.synced" contains ".synced" and gives 0, while "user.note" matches neither
// table and gives 1.
int xattr_name_is_skipped(const char* name) {
  if (name == nullptr) return 1;
  for (const char* prefix : kSyncedPrefixes) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return 0;
  }
  for (const char* part : kSyncedSubstrings) {
    if (std::strstr(name, part) != nullptr) return 0;
  }
  return 1;
}

int xattr_copyfile_cb(int what, int /*stage*/, copyfile_state* state, const char* /*src*/,
                      const char* /*dst*/, void* /*ctx*/) {
  // An event that is not about an attribute, or that comes without a state, goes on: there is no
  // name to judge.
  if (what != COPYFILE_WHAT_XATTR || state == nullptr) return COPYFILE_CONTINUE;
  const char* name = state->xattr_name.c_str();
  if (xattr_name_is_skipped(name)) {
    OVLOG_DEBUG("skipping xattr '%s'\n", name);
    return COPYFILE_SKIP;
  }
  OVLOG_DEBUG("copying xattr %s\n", name);
  return COPYFILE_CONTINUE;
}

int set_xattr_copyfile_cb(copyfile_state* state) {
  if (state == nullptr) {
    errno = EINVAL;
    return -1;
  }
  state->status_cb = xattr_copyfile_cb;
  state->status_ctx = nullptr;
  return 0;
}

int fd_has_metadata(int fd) {
  std::vector<char> names;
  if (read_name_list([fd](char* b, size_t n) { return flistxattr(fd, b, n); }, &names) != 0) {
    // Logging may change errno, so it is put back after the message.
    int err = errno;
    if (err == ENOTSUP) return 0;
    OVLOG_ERR("Unable to list xattr on fd %d: (%d)%s\n", fd, err, std::strerror(err));
    errno = err;
    return -1;
  }
  return any_synced(names) ? 1 : 0;
}

int file_has_metadata(const char* path) {
  std::vector<char> names;
  if (read_name_list([path](char* b, size_t n) { return listxattr(path, b, n); }, &names) != 0) {
    int err = errno;
    if (err == ENOTSUP) return 0;
    OVLOG_ERR("Unable to list xattr for path %s: (%d)%s\n", path ? path : "(null)", err,
              std::strerror(err));
    errno = err;
    return -1;
  }
  return any_synced(names) ? 1 : 0;
}

c_unique_ptr<uint8_t> create_metadata_blob_from_fd(int fd, int64_t* len) {
  *len = 0;
  int has = fd_has_metadata(fd);
  if (has < 0) return nullptr;
  if (has == 0) {
    // Clears whatever earlier calls left, since errno is how a caller tells this null from a
    // failure.
    errno = 0;
    return nullptr;
  }
  temp_file tmp;
  std::string tmpl = get_slash_tmp_path() + "/.fs-tmpmdXXXXXXXXXX";
  if (tmpl.size() >= OVD_PATH_MAX) {
    OVLOG_ERR("mkstemp(%s) failed: %s\n", tmpl.c_str(), std::strerror(ENAMETOOLONG));
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // mkostemp writes the chosen name over the X characters, so tmpl holds the real path afterwards.
  tmp.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmp.fd < 0) {
    int err = errno;
    OVLOG_ERR("mkstemp(%s) failed: %s\n", tmpl.c_str(), std::strerror(err));
    errno = err;
    return nullptr;
  }
  // Set only once the file exists: after a failed mkostemp the destructor has nothing to remove.
  tmp.path = tmpl;

  copyfile_state* state = copyfile_state_alloc();
  if (state == nullptr) return nullptr;
  set_xattr_copyfile_cb(state);
  int r = fcopyfile(fd, tmp.fd,
                    state, COPYFILE_OPT_PACK | COPYFILE_OPT_ACL | COPYFILE_OPT_STAT |
                               COPYFILE_OPT_XATTR);
  // Taken before the state is freed, which could change errno.
  int err = errno;
  copyfile_state_free(state);
  if (r != 0) {
    OVLOG_ERR("fcopyfile(%d, %d) failed: %s\n", fd, tmp.fd, std::strerror(err));
    // A failure that left errno at 0 becomes EIO; otherwise the caller would read the null as "no
    // synced metadata".
    errno = err != 0 ? err : EIO;
    return nullptr;
  }
  struct ::stat st;
  if (::fstat(tmp.fd, &st) != 0) {
    err = errno;
    OVLOG_ERR("could not fstat xattr blob on fd %d (%s)\n", tmp.fd, std::strerror(err));
    errno = err;
    return nullptr;
  }
  int64_t size = st.st_size;
  if (size > kMetadataBlobMax) {
    // Cutting it would send a container whose tail is missing.
    OVLOG_ERR("xattr blob of %lld bytes is larger than %lld bytes\n",
              static_cast<long long>(size), static_cast<long long>(kMetadataBlobMax));
    errno = EFBIG;
    return nullptr;
  }
  // malloc(0) may return null, which would look like a lack of memory, so an empty blob still asks
  // for one byte.
  c_unique_ptr<uint8_t> blob(static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1)));
  if (!blob) {
    OVLOG_ERR("failed to allocate %lld bytes for the xattr blob.\n", static_cast<long long>(size));
    errno = ENOMEM;
    return nullptr;
  }
  int64_t done = 0;
  while (done < size) {
    // pread takes its own offset, so it does not matter where the packing left the file position.
    ssize_t n = ::pread(tmp.fd, blob.get() + done, static_cast<size_t>(size - done), done);
    if (n < 0 && errno == EINTR) continue;
    // 0 here means that the file ends before the size fstat gave; the check after the loop turns
    // that into EIO.
    if (n <= 0) break;
    done += n;
  }
  if (done != size) {
    OVLOG_ERR("only read %d of %lld bytes from xattr blob file.\n", static_cast<int>(done),
              static_cast<long long>(size));
    errno = EIO;
    return nullptr;
  }
  *len = size;
  // The length was stored only now, so the failure returns above leave the 0 set at the start.
  return blob;
}

c_unique_ptr<uint8_t> create_metadata_blob_from_file(const char* path, int64_t* len) {
  *len = 0;
  int fd = ovd_open_rw_or_ro(path, 1);
  if (fd < 0) {
    int err = errno;
    OVLOG_ERR("can't open '%s': %s\n", path ? path : "(null)", std::strerror(err));
    errno = err;
    return nullptr;
  }
  c_unique_ptr<uint8_t> blob = create_metadata_blob_from_fd(fd, len);
  // close may change errno, and the value from the call above, 0 included, must reach the caller.
  int err = errno;
  ::close(fd);
  errno = err;
  return blob;
}

}  // namespace ovd
