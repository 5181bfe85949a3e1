#include "port/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "port/ovd_files.h"
#include "port/user_dirs.h"

namespace ovd {

namespace {

void report_openssl(const char* function, const char* what) {
  unsigned long e = ERR_get_error();
  char text[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  std::fprintf(stderr, "%s: %s failed: %s\n", function, what, text);
  std::fflush(stderr);
  ERR_clear_error();
}

}  // namespace

// ---- Digests ----

sha1_context::~sha1_context() { EVP_MD_CTX_free(md); }

int sha1_init(sha1_context* ctx) {
  EVP_MD_CTX_free(ctx->md);
  ctx->md = EVP_MD_CTX_new();
  if (ctx->md == nullptr || EVP_DigestInit_ex(ctx->md, EVP_sha1(), nullptr) != 1) {
    report_openssl("sha1_init", "digest set-up");
    EVP_MD_CTX_free(ctx->md);
    ctx->md = nullptr;
    return -1;
  }
  return 0;
}

int sha1_update(sha1_context* ctx, const void* data, size_t length) {
  if (ctx->md == nullptr || (data == nullptr && length != 0)) return -1;
  if (length == 0) return 0;
  if (EVP_DigestUpdate(ctx->md, data, length) != 1) {
    report_openssl("sha1_update", "digest update");
    return -1;
  }
  return 0;
}

int sha1_final(sha1_context* ctx, unsigned char digest[kSha1DigestLength]) {
  if (ctx->md == nullptr) return -1;
  unsigned int n = 0;
  int ok = EVP_DigestFinal_ex(ctx->md, digest, &n) == 1 && n == kSha1DigestLength;
  if (!ok) report_openssl("sha1_final", "digest");
  EVP_MD_CTX_free(ctx->md);
  ctx->md = nullptr;
  return ok ? 0 : -1;
}

int sha256(const void* data, size_t length, unsigned char digest[kSha256DigestLength]) {
  if (data == nullptr && length != 0) return -1;
  unsigned int n = 0;
  static const unsigned char kNothing = 0;
  if (EVP_Digest(length == 0 ? &kNothing : data, length, digest, &n, EVP_sha256(), nullptr) != 1 ||
      n != kSha256DigestLength) {
    report_openssl("sha256", "digest");
    return -1;
  }
  return 0;
}

// ---- RC4 ----

void rc4_init(rc4_state* st, const uint8_t* key, size_t key_length) {
  for (int k = 0; k < 256; ++k) st->s[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + st->s[k] + key[static_cast<size_t>(k) % key_length]);
    uint8_t t = st->s[k];
    st->s[k] = st->s[j];
    st->s[j] = t;
  }
  st->i = 0;
  st->j = 0;
}

void rc4_crypt(rc4_state* st, const uint8_t* in, uint8_t* out, size_t length) {
  uint8_t i = st->i, j = st->j;
  for (size_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + st->s[i]);
    uint8_t t = st->s[i];
    st->s[i] = st->s[j];
    st->s[j] = t;
    out[n] = in[n] ^ st->s[static_cast<uint8_t>(st->s[i] + st->s[j])];
  }
  st->i = i;
  st->j = j;
}

// ---- Key container ----

namespace {

constexpr size_t kContainerKeyLength = 32;
constexpr const char* kContainerName = "com.zarvin.ovd.keyContainer";

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Checks an open container file and reads its key.
int check_container(int fd, unsigned char* key, size_t length) {
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(length)) {
    errno = EPERM;
    return -1;
  }
  ssize_t n = ::pread(fd, key, length, 0);
  if (n != static_cast<ssize_t>(length)) {
    OPENSSL_cleanse(key, length);
    if (n >= 0) errno = EIO;
    return -1;
  }
  return 0;
}

// Writes a new container beside its final name and links it into place; a container made
// meanwhile by another process wins.
int create_container(const std::string& dir, const char* name, const std::string& path,
                     size_t length) {
  std::string tmpl = dir + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  fd_closer closer{fd};
  unsigned char key[kKeyFileMaxLength];
  int ok = length <= sizeof key && RAND_bytes(key, static_cast<int>(length)) == 1;
  ok = ok && ::fchmod(fd, 0600) == 0 &&
       ::write(fd, key, length) == static_cast<ssize_t>(length) && ::fsync(fd) == 0;
  OPENSSL_cleanse(key, sizeof key);
  int e = ok ? 0 : (errno != 0 ? errno : EIO);
  if (ok && ::link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = 0;
    e = errno;
  }
  ::unlink(tmpl.c_str());
  if (!ok) {
    errno = e;
    return -1;
  }
  return 0;
}

}  // namespace

int key_file_read(const std::string& dir, const char* name, unsigned char* key, size_t length,
                  bool create) {
  if (dir.empty() || name == nullptr || key == nullptr || length == 0 ||
      length > kKeyFileMaxLength) {
    errno = dir.empty() ? ENOENT : EINVAL;
    return -1;
  }
  std::string path = dir + "/" + name;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Non-blocking, so that a FIFO put in the key's place is refused rather than waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fd_closer closer{fd};
      return check_container(fd, key, length);
    }
    if (errno != ENOENT || attempt != 0 || !create) return -1;
    errno = ENOENT;
    if (ovd_mkdir_parents(dir.c_str(), 0700) != 0) return -1;
    if (create_container(dir, name, path, length) != 0) return -1;
  }
  return -1;
}

int key_container_open(std::string* path_out) {
  std::string dir = get_lib_app_support_omnivel_path();
  unsigned char key[kContainerKeyLength];
  int r = key_file_read(dir, kContainerName, key, sizeof key, true);
  OPENSSL_cleanse(key, sizeof key);
  if (r != 0) return -1;
  if (path_out != nullptr) *path_out = dir + "/" + kContainerName;
  return 0;
}

// ---- Cryptor ----

struct VCCryptor {
  ~VCCryptor() { OPENSSL_cleanse(&stream, sizeof stream); }
  int operation = 0;
  int algorithm = kVCAlgorithmRC4;
  rc4_state stream;
};

namespace {

int import_plaintext_key(VCCryptor* c, const uint8_t* key) {
  if (key == nullptr) {
    std::fprintf(stderr, "%s:%d: key import failed! => %d\n", __func__, __LINE__, EINVAL);
    std::fflush(stderr);
    return kVCCryptorFailure;
  }
  rc4_init(&c->stream, key, kVCCryptorKeyLength);
  return kVCCryptorSuccess;
}

}  // namespace

int VCCryptorCreate(int operation, const uint8_t* key, VCCryptor** out) {
  if (out == nullptr || (operation != kVCOperationEncrypt && operation != kVCOperationDecrypt))
    return kVCCryptorFailure;
  if (key_container_open(nullptr) != 0) return kVCCryptorKeyContainerFailure;
  auto c = std::make_unique<VCCryptor>();
  c->operation = operation;
  int r = import_plaintext_key(c.get(), key);
  if (r != kVCCryptorSuccess) return r;
  *out = c.release();
  return kVCCryptorSuccess;
}

int VCCryptorUpdate(VCCryptor* c, const void* input, size_t length, void* output,
                    size_t output_size, size_t* moved) {
  const char* what = c != nullptr && c->operation == kVCOperationDecrypt ? "Decryption" : "Encryption";
  if (c == nullptr || (length != 0 && (input == nullptr || output == nullptr))) {
    std::fprintf(stderr, "%s:%d: %s failed! err => %d\n", __func__, __LINE__, what, EINVAL);
    std::fflush(stderr);
    return kVCCryptorFailure;
  }
  // A stream cipher's result is exactly as long as its input; an output that cannot hold it is
  // refused before anything is written, for decryption as for encryption.
  if (output_size < length) return kVCCryptorBufferTooSmall;
  auto* out = static_cast<uint8_t*>(output);
  if (length != 0 && input != output) std::memmove(out, input, length);
  rc4_crypt(&c->stream, out, out, length);
  if (moved != nullptr) *moved = length;
  return kVCCryptorSuccess;
}

void VCCryptorRelease(VCCryptor* c) { std::unique_ptr<VCCryptor> owner(c); }

}  // namespace ovd
