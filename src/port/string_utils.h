// Small text helpers: C strings from string objects, and the scrambled form in which built-in
// texts are kept in the program.
#pragma once

#include <cstddef>

#include "platform/basalt/values.h"

namespace ovd {

// A new NUL-terminated copy of the string's text in file-system representation (free it with
// free), or null when there is no string or it cannot be converted.
char* copy_cstr_from_bsstr(const basalt::BSString* s);

// Writes the plain form of length scrambled bytes into out (at least length + 1 bytes) and
// terminates it; applied to plain text it gives the scrambled form. Returns out.
char* unscramble_string(const char* text, size_t length, char* out);

}  // namespace ovd
