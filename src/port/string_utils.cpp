#include "port/string_utils.h"

namespace ovd {

namespace {

// Texts kept scrambled are not readable in the binary as they are; the scrambling hides, it
// does not protect.
constexpr unsigned char kScrambleByte = 0x5A;

}  // namespace

char* copy_cstr_from_bsstr(const basalt::BSString* s) {
  if (s == nullptr) return nullptr;
  return basalt::bs_string_copy_file_system_representation(s);
}

char* unscramble_string(const char* text, size_t length, char* out) {
  for (size_t i = 0; i < length; ++i)
    out[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ kScrambleByte);
  out[length] = '\0';
  return out;
}

}  // namespace ovd
