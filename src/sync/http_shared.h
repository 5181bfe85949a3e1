// The text lines of the metadata protocol: a command word and its arguments separated by
// blanks, tabs or line feeds; an argument that may hold blanks travels between double quotes
// with '"', '\' and line feed escaped; numbers are written in decimal, octal (leading 0) or
// hexadecimal ("0x").
//
// Lines come from other devices, so the reader treats them as hostile: it never looks past the
// line's terminator (or past the buffer it is given), and a line that ends inside a quoted word
// or right after an escaping backslash is refused as malformed rather than guessed at.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace ovd {

// Writes the escaped form of src (null reads as "") into dst, NUL-terminated. Returns its length,
// or -1 when the whole escaped form does not fit in size bytes; dst then holds the empty string
// (nothing is sent cut, and no escape pair is ever split).
int escape_string(const char* src, char* dst, size_t size);

// Length of the escaped form of src, without its NUL.
size_t escaped_length(const char* src);

// Removes the escapes of a quoted word in place, from p (just after the opening quote) up to the
// first unescaped quote character; the rest of the string moves left to close the gap. Returns a
// pointer to that closing quote, or to the terminating NUL when the word is not closed (a
// backslash right before the NUL is dropped and the NUL returned).
char* unescape_quoted(char* p, char quote);

// Reasons a line is not split.
enum : int {
  kSplitMalformed = EBADMSG,  // open quote, trailing backslash or no terminator
  kSplitNoMemory = ENOMEM,
};

// Splits line in place into words and returns the word vector (from the C allocator; the caller
// frees it with free; the words point into line, and a null slot follows the last one). The word
// count goes to *count (count may be null). On failure returns null with a count of 0, and
// *error (when given) says why: kSplitMalformed or kSplitNoMemory.
char** split_line_into_words(char* line, int* count, int* error = nullptr);

// The same for a line in a buffer of size bytes: the line must end with a NUL inside the buffer,
// else it is malformed. Nothing at or past line + size is read or written.
char** split_line_into_words_n(char* line, size_t size, int* count, int* error = nullptr);

// Reads a whole word as an unsigned number with the automatic base (0x.. hexadecimal, 0.. octal,
// else decimal). Returns 0 and stores the value; EINVAL for an empty word, a sign or any
// character that is not a digit of the base; ERANGE for a value above max.
int parse_line_u64(const char* word, uint64_t max, uint64_t* out);

// The same with an optional leading '-'; ERANGE outside [min, max].
int parse_line_i64(const char* word, int64_t min, int64_t max, int64_t* out);

}  // namespace ovd
