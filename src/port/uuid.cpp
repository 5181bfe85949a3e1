/*
 * Handles UUIDs as plain 16-byte arrays and turns them to and from text, with URL formatting and
 * base64 encoding alongside. The string-object functions are thin layers: creating goes through
 * the upper-case writer, reading through a C string copy and then the parser. Parsing and
 * generating work in a local buffer, so the caller's bytes are written only on success.
 */
#include "port/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/hex.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "port/string_utils.h"

namespace ovd {

using basalt::BSString;

int uuid_compare(const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < kUUIDLength; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void uuid_generate_random(uint8_t* out) {
  uint8_t b[kUUIDLength];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // collects until all 16 are there.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "uuid_generate_random: no random bytes (%s)\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version nibble to 4 and the top two variant bits to 10: 0xFF becomes 0x4F here and
  // 0xBF in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::memcpy(out, b, sizeof b);
}

int uuid_is_null(const uint8_t* uu) {
  for (size_t i = 0; i < kUUIDLength; ++i)
    if (uu[i] != 0) return 0;
  return 1;
}

int uuid_parse(const char* text, uint8_t* out) {
  if (text == nullptr) return -1;
  uint8_t b[kUUIDLength];
  size_t k = 0;
  for (size_t pos = 0; pos < 36;) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return -1;
      ++pos;
      continue;
    }
    int hi = hex_digit_value(text[pos]);
    // The second digit is read only after a valid first one, so a text that ends early is not read
    // beyond its NUL.
    int lo = hi < 0 ? -1 : hex_digit_value(text[pos + 1]);
    if (lo < 0) return -1;
    b[k++] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  std::memcpy(out, b, sizeof b);
  return 0;
}

void uuid_unparse_upper(const uint8_t* u, char* out) {
  ovd_snprintf(out, kUUIDTextSize,
               "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
               u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
               u[15]);
}

BSString* create_uuid_string(const uint8_t* uu) {
  char text[kUUIDTextSize];
  uuid_unparse_upper(uu, text);
  return basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, text);
}

int OVCopyUUIDForBSString(const BSString* s, uint8_t* out) {
  c_unique_ptr<char> text(copy_cstr_from_bsstr(s));
  // uuid_parse ignores what follows the 36th character, so the exact length has to be checked
  // here.
  if (text == nullptr || std::strlen(text.get()) != 36) {
    BSString* line =
        basalt::bs_string_create_with_format(basalt::kBSAllocatorDefault, "invalid uuid string %@\n", s);
    OVLOG_ERR("%s", line != nullptr ? basalt::bs_string_get_cstring(line) : "invalid uuid string\n");
    basalt::bs_release(line);
    return -1;
  }
  if (uuid_parse(text.get(), out) != 0) {
    OVLOG_ERR("invalid uuid c string %s\n", text.get());
    return -1;
  }
  return 0;
}

basalt::BSURL* create_url_with_format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  BSString* s = basalt::bs_string_create_with_format_v(basalt::kBSAllocatorDefault, format, ap);
  va_end(ap);
  if (s == nullptr) return nullptr;
  basalt::BSURL* url = basalt::bs_url_create_with_string(basalt::kBSAllocatorDefault, s, nullptr);
  basalt::bs_release(s);
  return url;
}

char* base64_encode(int64_t length, const uint8_t* bytes) {
  if (length < 1 || length > 1000000000 || bytes == nullptr) return nullptr;
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t len = static_cast<size_t>(length);
  // Each group of up to 3 bytes gives 4 characters. Inner line feeds, the final one and the NUL
  // are added: 49 bytes give n = 68, one inner break, and size = 68 + 1 + 2 = 71.
  size_t n = 4 * ((len + 2) / 3);
  size_t size = n + (n - 1) / 64 + 2;
  auto* out = static_cast<char*>(std::calloc(size, 1));
  if (out == nullptr) return nullptr;
  size_t w = 0, on_line = 0;
  for (size_t i = 0; i < len; i += 3) {
    // Breaking before the next group, not after the 64th character, keeps 48 bytes to one line
    // with a single line feed.
    if (on_line == 64) {
      out[w++] = '\n';
      on_line = 0;
    }
    size_t left = len - i;
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (left > 1) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) v |= bytes[i + 2];
    out[w++] = kAlphabet[(v >> 18) & 63];
    out[w++] = kAlphabet[(v >> 12) & 63];
    out[w++] = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out[w++] = left > 2 ? kAlphabet[v & 63] : '=';
    on_line += 4;
  }
  out[w++] = '\n';
  return out;
}

}  // namespace ovd
