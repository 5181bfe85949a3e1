/*
 * Turns plain bytes into encrypted blobs and back with OpenSSL's AES-256-GCM, under a key loaded
 * from its file on each call. Both directions go through load_key, start_cipher and run_cipher;
 * protect then takes the authentication tag from the cipher, while unprotect hands the stored tag
 * to it and releases the plaintext only after the final check. dataprotect_unprotect_stored sits
 * on top and chooses between decryption and a plain copy by the leading magic. No state is kept
 * between calls.
 */
#include "platform/dataprotect/dataprotect.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "port/crypto.h"
#include "port/user_dirs.h"

namespace ovd {

namespace {

constexpr uint8_t kHeader[kDataProtectHeaderLength] = {0x00, 0xF5, 0x44, 0x50, 0x01};
constexpr size_t kMagicLength = 4;
// The cipher's calls take int lengths; longer inputs go through in pieces.
constexpr size_t kPiece = size_t{1} << 30;

// The key, wiped when it goes out of scope.
struct key_bytes {
  unsigned char b[kDataProtectKeyLength];
  ~key_bytes() { OPENSSL_cleanse(b, sizeof b); }
};

struct ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;

int load_key(const char* key_dir, bool create, key_bytes* key) {
  std::string dir = key_dir != nullptr && *key_dir != '\0' ? std::string(key_dir)
                                                           : dataprotect_default_key_dir();
  if (key_file_read(dir, kDataProtectKeyFileName, key->b, sizeof key->b, create) == 0)
    return kDataProtectOk;
  // The result depends on errno as key_file_read left it, so no other call may come in between.
  // ENOENT, for example, matches neither test and ends as kDataProtectNoKey.
  if (errno == EPERM || errno == ELOOP) return kDataProtectKeyRefused;
  if (errno == ENOMEM) return kDataProtectNoMemory;
  return kDataProtectNoKey;
}

// Runs the cipher over length bytes; in and out may be the same buffer.
bool run_cipher(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, uint8_t* out,
                size_t length) {
  for (size_t done = 0; done < length;) {
    // An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB. A length of zero skips the loop, so a
    // null input never reaches the cipher.
    size_t n = length - done < kPiece ? length - done : kPiece;
    int moved = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &moved, in + done, static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, out + done, &moved, in + done, static_cast<int>(n));
    // GCM puts out as many bytes as it takes in, so another count is a failure, and one offset
    // serves both buffers.
    if (ok != 1 || static_cast<size_t>(moved) != n) return false;
    done += n;
  }
  return true;
}

// Sets up the cipher with key and nonce and feeds it the header as associated data. *ctx is
// null only when the context could not be allocated.
bool start_cipher(bool encrypt, const key_bytes& key, const uint8_t* nonce, cipher_ctx* ctx) {
  ctx->reset(EVP_CIPHER_CTX_new());
  if (!*ctx) return false;
  EVP_CIPHER_CTX* c = ctx->get();
  int moved = 0;
  if (encrypt)
    return EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.b, nonce) == 1 &&
           EVP_EncryptUpdate(c, nullptr, &moved, kHeader, sizeof kHeader) == 1;
  return EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.b, nonce) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &moved, kHeader, sizeof kHeader) == 1;
}

// The result for a failed cipher set-up or run.
int cipher_failure(const cipher_ctx& ctx, int otherwise) {
  ERR_clear_error();
  return ctx ? otherwise : kDataProtectNoMemory;
}

}  // namespace

std::string dataprotect_default_key_dir() {
  std::string base = get_lib_app_support_omnivel_path();
  return base.empty() ? base : base + "/keys";
}

size_t dataprotect_blob_size(size_t length) {
  // A blob is 33 bytes longer than its content (5 + 12 + 16): 10 bytes give 43, none give 33. That
  // leaves 0 free to mean overflow.
  return length > SIZE_MAX - kDataProtectOverhead ? 0 : length + kDataProtectOverhead;
}

bool dataprotect_is_protected(const void* stored, size_t length) {
  // The version byte is not compared here: a blob of another version still counts as protected and
  // is then turned down by dataprotect_unprotect instead of being returned as plain text.
  return stored != nullptr && length >= kMagicLength &&
         std::memcmp(stored, kHeader, kMagicLength) == 0;
}

int dataprotect_protect(const void* data, size_t length, std::vector<uint8_t>* blob,
                        const char* key_dir) {
  if (blob == nullptr || (data == nullptr && length != 0)) return kDataProtectInvalid;
  // Emptied first, so that the early returns below leave no old contents; data must therefore not
  // point into *blob.
  blob->clear();
  size_t total = dataprotect_blob_size(length);
  if (total == 0) return kDataProtectNoMemory;
  key_bytes key;
  int r = load_key(key_dir, true, &key);
  if (r != kDataProtectOk) return r;
  try {
    blob->resize(total);
  } catch (const std::exception&) {
    return kDataProtectNoMemory;
  }
  uint8_t* out = blob->data();
  std::memcpy(out, kHeader, sizeof kHeader);
  uint8_t* nonce = out + kDataProtectHeaderLength;
  uint8_t* cipher = nonce + kDataProtectNonceLength;
  // For 10 plain bytes the nonce starts at 5, the ciphertext at 17 and the tag at 27, and the blob
  // ends at 43.
  uint8_t* tag = cipher + length;
  // GCM loses its protection when a nonce repeats under one key, so a failed random source ends
  // the call rather than going on with the zeros from resize.
  if (RAND_bytes(nonce, kDataProtectNonceLength) != 1) {
    ERR_clear_error();
    blob->clear();
    return kDataProtectFailure;
  }
  cipher_ctx ctx;
  int moved = 0;
  // In GCM the final call writes no bytes; tag is filled by the ctrl call, which has to come after
  // it.
  bool ok = start_cipher(true, key, nonce, &ctx) &&
            run_cipher(ctx.get(), true, static_cast<const uint8_t*>(data), cipher, length) &&
            EVP_EncryptFinal_ex(ctx.get(), tag, &moved) == 1 && moved == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kDataProtectTagLength, tag) == 1;
  if (!ok) {
    blob->clear();
    return cipher_failure(ctx, kDataProtectFailure);
  }
  return kDataProtectOk;
}

int dataprotect_unprotect(const void* blob, size_t length, std::vector<uint8_t>* data,
                          const char* key_dir) {
  if (data == nullptr || (blob == nullptr && length != 0)) return kDataProtectInvalid;
  data->clear();
  const auto* in = static_cast<const uint8_t*>(blob);
  // The length test comes first: it covers the reads of header and tag, and keeps a null blob of
  // length 0 away from memcmp.
  if (length < kDataProtectOverhead || std::memcmp(in, kHeader, sizeof kHeader) != 0)
    return kDataProtectDamaged;
  key_bytes key;
  int r = load_key(key_dir, false, &key);
  if (r != kDataProtectOk) return r;
  size_t plain_length = length - kDataProtectOverhead;
  const uint8_t* nonce = in + kDataProtectHeaderLength;
  const uint8_t* cipher = nonce + kDataProtectNonceLength;
  // The tag is copied because the library's call takes a writable buffer.
  uint8_t tag[kDataProtectTagLength];
  std::memcpy(tag, cipher + plain_length, sizeof tag);
  std::vector<uint8_t> plain;
  try {
    plain.resize(plain_length);
  } catch (const std::exception&) {
    return kDataProtectNoMemory;
  }
  cipher_ctx ctx;
  int moved = 0;
  uint8_t last[1];
  bool ran = start_cipher(false, key, nonce, &ctx) &&
             run_cipher(ctx.get(), false, cipher, plain.data(), plain_length) &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) == 1;
  bool authentic = ran && EVP_DecryptFinal_ex(ctx.get(), last, &moved) == 1 && moved == 0;
  if (!authentic) {
    // What was decrypted before the tag check failed is neither trusted nor kept.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    // ran separates a library failure from a tag mismatch. A wrong key also gives
    // kDataProtectDamaged, because GCM cannot tell it from altered bytes.
    return cipher_failure(ctx, ran ? kDataProtectDamaged : kDataProtectFailure);
  }
  data->swap(plain);
  return kDataProtectOk;
}

int dataprotect_unprotect_stored(const void* stored, size_t length, std::vector<uint8_t>* data,
                                 bool* was_plain, const char* key_dir) {
  if (data == nullptr || (stored == nullptr && length != 0)) return kDataProtectInvalid;
  // Turns true only after the copy below has succeeded; for a protected value it stays false
  // whatever unprotect returns.
  if (was_plain != nullptr) *was_plain = false;
  if (dataprotect_is_protected(stored, length))
    return dataprotect_unprotect(stored, length, data, key_dir);
  data->clear();
  try {
    const auto* p = static_cast<const uint8_t*>(stored);
    data->assign(p, p + length);
  } catch (const std::exception&) {
    return kDataProtectNoMemory;
  }
  if (was_plain != nullptr) *was_plain = true;
  return kDataProtectOk;
}

}  // namespace ovd
