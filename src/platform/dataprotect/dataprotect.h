// Per-user data protection of secrets kept in the databases (auth tokens of identities and
// collection members): AES-256-GCM under a key of 256 random bits that lives in its own file,
// mode 0600, in the 0700 folder "<app data>/Zarvin Computer/Omnivel/keys". protect makes the key
// on first use; unprotect never makes one, so a lost key file shows as kDataProtectNoKey instead
// of a key that opens nothing.
//
// A protected blob, dataprotect_blob_size(n) bytes for n plain bytes:
//   offset 0   4 bytes  magic 00 F5 44 50 (a NUL, then a byte that no UTF-8 text holds)
//   offset 4   1 byte   version, 1
//   offset 5  12 bytes  nonce, fresh random bytes for every blob
//   offset 17  n bytes  ciphertext
//   then      16 bytes  authentication tag, over the magic and version (as associated data),
//                       the nonce and the ciphertext
// A stored value that does not begin with the magic is a secret stored before protection
// existed: dataprotect_unprotect_stored hands it back as it is and says so, and the caller
// writes it protected at its next save.
//
// No function logs anything; every failure is a result code for the caller to report.
// Everything here is safe to call from any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovd {

enum : int {
  kDataProtectOk = 0,
  // The key file is missing (unprotect), or cannot be read or made (protect).
  kDataProtectNoKey = -ENOKEY,
  // The key file is there but refused: open to group or others, owned by another user, not a
  // regular file (a link, a folder, a FIFO), or not exactly 32 bytes long.
  kDataProtectKeyRefused = -EKEYREJECTED,
  // Not a blob of this layout or version, cut short, changed, forged, or made under another key.
  kDataProtectDamaged = -EBADMSG,
  kDataProtectNoMemory = -ENOMEM,
  // A null pointer with a non-zero length, or a null output.
  kDataProtectInvalid = -EINVAL,
  // The cipher or the random source failed.
  kDataProtectFailure = -EIO,
};

constexpr size_t kDataProtectKeyLength = 32;
constexpr size_t kDataProtectHeaderLength = 5;
constexpr size_t kDataProtectNonceLength = 12;
constexpr size_t kDataProtectTagLength = 16;
constexpr size_t kDataProtectOverhead =
    kDataProtectHeaderLength + kDataProtectNonceLength + kDataProtectTagLength;
constexpr const char* kDataProtectKeyFileName = "data-protection.key";

// "<app data>/Zarvin Computer/Omnivel/keys"; empty when there is no application-data folder.
std::string dataprotect_default_key_dir();

// In every call below, key_dir names the folder of the key file; null or "" means the default.

// Encrypts length bytes of data into *blob (replacing its contents). Makes the key file when it
// is missing. Returns kDataProtectOk or a code above; *blob is empty on failure.
int dataprotect_protect(const void* data, size_t length, std::vector<uint8_t>* blob,
                        const char* key_dir = nullptr);

// Checks and decrypts a blob into *data (replacing its contents). Returns kDataProtectOk or a
// code above; *data is empty on failure and no decrypted byte is left behind.
int dataprotect_unprotect(const void* blob, size_t length, std::vector<uint8_t>* data,
                          const char* key_dir = nullptr);

// Whether a stored value has the blob's magic, that is, was written protected.
bool dataprotect_is_protected(const void* stored, size_t length);

// Reads a stored secret: a protected blob is unprotected, any other value is copied as it is
// and *was_plain (when given) set, so that the caller stores it protected at its next save.
// Results as for dataprotect_unprotect.
int dataprotect_unprotect_stored(const void* stored, size_t length, std::vector<uint8_t>* data,
                                 bool* was_plain = nullptr, const char* key_dir = nullptr);

// The blob size for length plain bytes; 0 when that size cannot be represented.
size_t dataprotect_blob_size(size_t length);

}  // namespace ovd
