// Hexadecimal digits, read the same way by every parser of ids, checksums and numbers.
#pragma once

namespace ovd {

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ovd
