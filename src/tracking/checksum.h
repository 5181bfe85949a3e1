// Text form of a 21-byte data checksum (a tag byte and a 20-byte digest): 42 lowercase
// hexadecimal characters, high nibble first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

constexpr size_t kChecksumBytes = 21;
constexpr size_t kChecksumTextLen = 2 * kChecksumBytes;

// Writes the 42 characters and a NUL into out (at least 43 bytes).
void make_checksum_string_from_sha1(const uint8_t sha1[kChecksumBytes], char* out);

// Reads the first 42 characters of text (hexadecimal, either case) into out. A text that ends
// sooner or holds any other character among them is malformed: it is logged, out is set to all
// zero and the result is -1. Otherwise 0.
int make_sha1_from_checksum_string(const char* text, uint8_t out[kChecksumBytes]);

}  // namespace ovd
