#include "platform/slivren/slivren.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ovd::slivren {

namespace {

sl_io g_io{::pread};

struct md_free {
  void operator()(EVP_MD_CTX* md) const noexcept { EVP_MD_CTX_free(md); }
};

// Hashes the whole content into digest. 0, or -1 with errno.
int hash_content(int fd, unsigned char digest[EVP_MAX_MD_SIZE]) {
  std::unique_ptr<EVP_MD_CTX, md_free> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    errno = ENOMEM;
    return -1;
  }
  auto block = std::make_unique_for_overwrite<uint8_t[]>(kSLReadBlock);
  off_t offset = 0;
  for (;;) {
    ssize_t n = g_io.pread(fd, block.get(), kSLReadBlock, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), block.get(), static_cast<size_t>(n)) != 1) {
      errno = EIO;
      return -1;
    }
    offset += n;
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1 || len != 32) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

int SLCalculateFileSignature(int fd, uint8_t signature[kSLSignatureBytes], SLFileInfo*) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (hash_content(fd, digest) != 0) {
    int err = errno != 0 ? errno : EIO;
    std::memset(signature, 0, kSLSignatureBytes);
    errno = err;
    return -1;
  }
  signature[0] = kSLSignatureTag;
  std::memcpy(signature + 1, digest, kSLSignatureBytes - 1);
  return 0;
}

void sl_set_io(const sl_io* io) { g_io = io != nullptr ? *io : sl_io{::pread}; }

}  // namespace ovd::slivren
