// UUIDs (16 bytes, byte 0 first in the text; text of 36 characters, written in upper case, read
// in either case), their bridges to string objects, URLs from a format, and base64.
//
// These live in namespace ovd and must never be called unqualified from outside it: libuuid has
// functions of the same names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/basalt/values.h"

namespace ovd {

constexpr size_t kUUIDLength = 16;
constexpr size_t kUUIDTextSize = 37;  // 36 characters and the NUL

// -1, 0 or 1: the sign of a - b at the first differing byte, bytes taken as unsigned.
int uuid_compare(const uint8_t* a, const uint8_t* b);
// A random version-4 UUID from the kernel's random generator (the process ends if there is
// none to be had: a UUID that is not random would collide).
void uuid_generate_random(uint8_t* out);
int uuid_is_null(const uint8_t* uu);
// 0, or -1 (out untouched) unless the text starts with 32 hexadecimal digits in groups of 8, 4,
// 4, 4 and 12 joined by '-'. Whatever follows the 36th character is not looked at.
int uuid_parse(const char* text, uint8_t* out);
// Writes the 36 upper-case characters and a NUL into a 37-byte buffer.
void uuid_unparse_upper(const uint8_t* uu, char* out);

// A new string object with the upper-case text; the caller releases it.
basalt::BSString* create_uuid_string(const uint8_t* uu);
// 0, or -1 (logged; out untouched) when the string is not exactly a UUID's 36 characters.
int OVCopyUUIDForBSString(const basalt::BSString* s, uint8_t* out);
// printf conversions plus "%@"; a new URL object, or null when the text is no valid URL.
basalt::BSURL* create_url_with_format(const char* format, ...);

// Base64 (RFC 4648 alphabet) of 1 to 1,000,000,000 bytes, in lines of 64 characters, every line
// ending in a line feed. A new NUL-terminated text from the C allocator (the caller frees it);
// null for a length outside that range.
char* base64_encode(int64_t length, const uint8_t* bytes);

}  // namespace ovd
