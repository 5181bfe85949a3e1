#include "tracking/checksum.h"

#include <cstring>

#include "port/hex.h"
#include "platform/omnivel/log.h"

namespace ovd {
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

}  // namespace ovd
