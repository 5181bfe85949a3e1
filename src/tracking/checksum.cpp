#include "tracking/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "platform/slivren/slivren.h"
#include "port/crypto.h"
#include "port/hex.h"
#include "port/ovd_files.h"

namespace ovd {

namespace {

using ull = unsigned long long;

static_assert(slivren::kSLSignatureBytes == kChecksumBytes);

int open_for_checksum(const char* path) {
  return OV_OPEN(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
}

checksum_open_fn g_open = open_for_checksum;

// Closes a descriptor when the scope ends, keeping errno.
struct fd_closer {
  int fd;
  ~fd_closer() {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
};

// Logs a failed step ("open", "fstat") on path and hands back -1 with errno kept.
int fail_on(const char* step, const char* path) {
  int err = errno != 0 ? errno : EIO;
  OVLOG_ERR("failed to %s \"%s\" (%s)\n", step, path, std::strerror(err));
  errno = err;
  return -1;
}

}  // namespace

bool checksum_is_zero(const uint8_t checksum[kChecksumBytes]) {
  for (size_t i = 0; i < kChecksumBytes; ++i) {
    if (checksum[i] != 0) return false;
  }
  return true;
}

int make_xattr_blob_checksum(const void* blob, size_t length, uint8_t out[kChecksumBytes]) {
  static_assert(kChecksumBytes - 1 == kSha1DigestLength);
  sha1_context ctx;
  if (sha1_init(&ctx) != 0 || sha1_update(&ctx, blob, length) != 0 ||
      sha1_final(&ctx, out + 1) != 0)
    return -1;
  out[0] = kXattrChecksumTag;
  return 0;
}

void make_checksum_string_from_sha1(const uint8_t sha1[kChecksumBytes], char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kChecksumBytes; ++i) {
    out[2 * i] = kDigits[sha1[i] >> 4];
    out[2 * i + 1] = kDigits[sha1[i] & 0xF];
  }
  out[kChecksumTextLen] = '\0';
}

int make_sha1_from_checksum_string(const char* text, uint8_t out[kChecksumBytes]) {
  uint8_t bytes[kChecksumBytes];
  bool ok = text != nullptr;
  for (size_t i = 0; ok && i < kChecksumBytes; ++i) {
    // A NUL stops the scan here, so nothing past a short text is read.
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hi < 0 ? -1 : hex_digit_value(text[2 * i + 1]);
    if (lo < 0) {
      ok = false;
    } else {
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  if (!ok) {
    // The text may come from another device: log no more than its first 84 bytes.
    char shown[2 * kChecksumTextLen + 1] = "";
    if (text != nullptr) {
      const size_t n = ::strnlen(text, sizeof(shown) - 1);
      std::memcpy(shown, text, n);
      shown[n] = '\0';
    }
    OVLOG_ERR("malformed sha1 str: %s\n", shown);
    std::memset(out, 0, kChecksumBytes);
    return -1;
  }
  std::memcpy(out, bytes, kChecksumBytes);
  return 0;
}

// ---- Files ----

namespace {

bool is_dataless(const char* path, const item_info* ii) {
  if ((ii->state & kStateFault) == 0) return false;
  // The data is not on this device: what the item says is all there is.
  if (checksum_is_zero(ii->checksum))
    OVLOG_ERR("checksum for dataless file \"%s\" was empty\n", path);
  return true;
}

}  // namespace

int ovd_checksum_file(const char* path, item_info* ii, uint64_t* mask) {
  if (is_dataless(path, ii)) return 0;
  int fd = g_open(path);
  if (fd < 0) return fail_on("open", path);
  fd_closer closer{fd};
  return ovd_checksum_fd(fd, path, nullptr, ii, mask);
}

int ovd_checksum_fd(int fd, const char* path, const ovd_stat* known, item_info* ii,
                    uint64_t* mask) {
  if (is_dataless(path, ii)) return 0;
  // The open file's status, not the path's: the path may name another file by now.
  ovd_stat st;
  if (known != nullptr) {
    st = *known;
  } else if (ovd::fstat(fd, &st) != 0) {
    return fail_on("fstat", path);
  }

  uint64_t found = 0;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) {
    if (ii->mtime != st.st_mtime_sec) {
      ii->mtime = st.st_mtime_sec;
      found |= kFieldModTime;
    }
    if (ii->size != size) {
      ii->size = size;
      found |= kFieldSize;
    }
    std::memset(ii->checksum, 0, kChecksumBytes);
    OVLOG_ERR("attempt to checksum a directory at \"%s\"\n", path);
    if (mask != nullptr) *mask |= found;
    errno = EISDIR;
    return EISDIR;
  }

  if (size == 0) {
    std::memset(ii->checksum, 0, kChecksumBytes);
  } else if (slivren::SLCalculateFileSignature(fd, ii->checksum, nullptr) != 0) {
    // Zeros here would read as new content of no data: the caller must see a failure.
    int err = errno;
    std::memset(ii->checksum, 0, kChecksumBytes);
    OVLOG_ERR("SLCalculateFileSignature failed\n");
    errno = err;
    return -1;
  }
  if (ii->mtime != st.st_mtime_sec) {
    ii->mtime = st.st_mtime_sec;
    found |= kFieldModTime;
  }
  if (ii->size != size) {
    ii->size = size;
    found |= kFieldSize;
  }
  if (ii->file_id != st.st_ino || (ii->btime_ns != 0 && ii->btime_ns != st.st_birth_ns)) {
    ii->file_id = st.st_ino;
    ii->btime_ns = st.st_birth_ns;
    found |= kFieldFileId;
  }
  if (ii->btime_ns == 0) ii->btime_ns = st.st_birth_ns;
  ii->ct = st.st_ctime_sec;
  if (mask != nullptr) *mask |= found;
  return 0;
}

void checksum_set_open(checksum_open_fn open_fn) {
  g_open = open_fn != nullptr ? open_fn : open_for_checksum;
}

int checksum_open(const char* path) { return g_open(path); }

// ---- Packages ----

struct pkg_checksum_context {
  // One member's line: the path, a space, the mode (at most 11 octal digits) and a space.
  char line[OVD_PATH_MAX + 16];
  sha1_context hash;
  uint64_t total_size = 0;
  bool failed = false;
};

int pkg_checksum_begin(pkg_checksum_context** out) {
  *out = nullptr;
  std::unique_ptr<pkg_checksum_context> ctx;
  try {
    ctx = std::make_unique<pkg_checksum_context>();
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
    return ENOMEM;
  }
  if (sha1_init(&ctx->hash) != 0) {
    OVLOG_ERR("could not set up the package checksum\n");
    return -1;
  }
  *out = ctx.release();
  return 0;
}

int pkg_checksum_incr(pkg_checksum_context* ctx, const item_info* member, const char* relpath) {
  if (ctx->failed) return -1;
  // A cut path would let two long paths hash alike.
  if (::strnlen(relpath, OVD_PATH_MAX) >= OVD_PATH_MAX) {
    OVLOG_ERR("package member path is too long to checksum: %.64s...\n", relpath);
    ctx->failed = true;
    return -1;
  }
  int n = ovd_snprintf(ctx->line, sizeof(ctx->line), "%s %05o ", relpath, member->mode);
  bool ok = n > 0 && static_cast<size_t>(n) < sizeof(ctx->line) &&
            sha1_update(&ctx->hash, ctx->line, static_cast<size_t>(n)) == 0;
  if (ok && !S_ISDIR(member->mode) && member->size != 0)
    ok = sha1_update(&ctx->hash, member->checksum, kChecksumBytes) == 0;
  if (!ok) {
    OVLOG_ERR("could not checksum package member \"%s\"\n", relpath);
    ctx->failed = true;
    return -1;
  }
  ctx->total_size += member->size;
  OVLOG_DEBUG("total pkg size after \"%s\": %llu\n", relpath, ull{ctx->total_size});
  return 0;
}

int pkg_checksum_end(pkg_checksum_context* ctx, uint8_t out[kChecksumBytes],
                     uint64_t* total_size) {
  std::unique_ptr<pkg_checksum_context> owned(ctx);
  if (owned->failed || sha1_final(&owned->hash, out + 1) != 0) {
    std::memset(out, 0, kChecksumBytes);
    *total_size = 0;
    return -1;
  }
  out[0] = kPkgChecksumTag;
  *total_size = owned->total_size;
  return 0;
}

}  // namespace ovd
