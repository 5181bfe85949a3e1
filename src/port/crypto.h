// Digests (SHA-1, SHA-256), the RC4 stream cipher and the stream cryptor that the password
// challenges use, and the per-user key container file.
//
// Every operation reports failure to its caller; a digest that failed must not be used.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovd {

constexpr size_t kSha1DigestLength = 20;
constexpr size_t kSha256DigestLength = 32;

// An incremental SHA-1 computation. Whatever happens, the digest state is released with the
// context (sha1_final releases it at once).
struct sha1_context {
  sha1_context() = default;
  ~sha1_context();
  sha1_context(const sha1_context&) = delete;
  sha1_context& operator=(const sha1_context&) = delete;
  EVP_MD_CTX* md = nullptr;
};

// All return 0, or -1 when the digest could not be computed. A failure of the digest library
// writes a line on standard error saying why; a call on a context that sha1_init did not set up
// (or that sha1_final released), or null data with a non-zero length, fails without one.
int sha1_init(sha1_context* ctx);
int sha1_update(sha1_context* ctx, const void* data, size_t length);
// Writes the 20-byte digest and releases the computation, also on failure.
int sha1_final(sha1_context* ctx, unsigned char digest[kSha1DigestLength]);
int sha256(const void* data, size_t length, unsigned char digest[kSha256DigestLength]);

// The RC4 stream cipher. The same call encrypts and decrypts; the stream continues across calls.
struct rc4_state {
  uint8_t s[256];
  uint8_t i, j;
};
// key_length 1 to 256.
void rc4_init(rc4_state* st, const uint8_t* key, size_t key_length);
// in and out may be the same buffer.
void rc4_crypt(rc4_state* st, const uint8_t* in, uint8_t* out, size_t length);

// ---- Stream cryptor ----

enum : int {
  kVCCryptorSuccess = 0,
  kVCCryptorFailure = -4300,
  kVCCryptorBufferTooSmall = -4301,
  kVCCryptorKeyContainerFailure = -4305,
};
enum : int { kVCOperationEncrypt = 0, kVCOperationDecrypt = 1 };
enum : int { kVCAlgorithmRC4 = 4 };
constexpr size_t kVCCryptorKeyLength = 16;

struct VCCryptor;

// A new cryptor for operation 0 (encrypt) or 1 (decrypt) with the 16-byte key; the key stays in
// memory only, inside the cryptor. Returns 0; -4305 when the key container cannot be opened or
// created; -4300 when the key cannot be taken (null key, unknown operation). *out is set only on
// success.
int VCCryptorCreate(int operation, const uint8_t* key, VCCryptor** out);
// Runs the cipher over length bytes of input into output (the two may be the same buffer or
// overlap); *moved receives the number of bytes produced (always length). Returns 0; -4301
// (nothing written) when output_size is smaller than length; -4300 on a failure.
int VCCryptorUpdate(VCCryptor* cryptor, const void* input, size_t length, void* output,
                    size_t output_size, size_t* moved);
// Wipes the key state and frees the cryptor; null is ignored.
void VCCryptorRelease(VCCryptor* cryptor);

// The per-user key container: a 32-byte random key in "com.zarvin.ovd.keyContainer" under the
// per-user application-support folder, mode 0600 in a 0700 folder. Made on first use. Returns
// 0, or -1 with errno (EPERM when the file is not a regular file of this user with the expected
// size and mode).
int key_container_open(std::string* path_out);

// A private key file: length (1 to kKeyFileMaxLength) random bytes in dir/name, mode 0600.
// Reads the key into key. When the file is missing and create is set, makes the folder (0700)
// and the file first; processes that race to make it all end with the same key. Returns 0, or
// -1 with errno: ENOENT when the file is missing (and create is not set), EPERM when it is not a
// regular file of this user with the expected size and no access for group or others, ELOOP
// when it is a symbolic link. On failure key receives no key bytes.
constexpr size_t kKeyFileMaxLength = 64;
int key_file_read(const std::string& dir, const char* name, unsigned char* key, size_t length,
                  bool create);

}  // namespace ovd
