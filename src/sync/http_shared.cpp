/*
 * Turns text into escaped form and splits received lines back into words, rewriting them inside
 * the caller's buffer. The splitter reads with one pointer and writes with a second that never
 * passes it, so dropped quotes and backslashes need no second buffer. Quoted words share their
 * unescaping loop with the standalone unescaper, and both number readers rest on one magnitude
 * parser, adding their own sign and range checks.
 */
#include "sync/http_shared.h"

#include "port/hex.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ovd {
namespace {

bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Copies the body of a quoted word from r to w (w never ahead of r), resolving escapes, and stops
// at the closing quote (true, r on it) or at the line's NUL (false, r on it).
bool unescape_run(char*& r, char*& w, char quote) {
  for (;;) {
    const char c = *r;
    if (c == '\0') return false;
    if (c == quote) return true;
    if (c == '\\') {
      const char next = r[1];
      if (next == '\0') {
        // Steps onto the NUL so the lone backslash falls in the gap that unescape_quoted closes.
        ++r;
        return false;
      }
      *w++ = next == 'n' ? '\n' : next;
      r += 2;
      continue;
    }
    *w++ = c;
    ++r;
  }
}

// Takes no sign, so a second '-' after the one parse_line_i64 strips is EINVAL. A lone "0" goes
// the octal way and gives 0; "08" is EINVAL.
int parse_magnitude(const char* s, uint64_t* out) {
  if (s == nullptr || *s == '\0') return EINVAL;
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
    if (*s == '\0') return EINVAL;
  } else if (s[0] == '0') {
    base = 8;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; *s != '\0'; ++s) {
    const int d = hex_digit_value(*s);
    if (d < 0 || static_cast<unsigned>(d) >= base) return EINVAL;
    // Tests before multiplying, since the product would wrap: in decimal, with v at
    // 1844674407370955161, a next digit 5 still fits and 6 overflows. Scanning goes on after an
    // overflow so that a later bad character still yields EINVAL, not ERANGE.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base) overflow = true;
    if (!overflow) v = v * base + static_cast<unsigned>(d);
  }
  if (overflow) return ERANGE;
  *out = v;
  return 0;
}

char** split_fail(char** vec, int* count, int* error, int why) {
  std::free(vec);
  *count = 0;
  if (error != nullptr) *error = why;
  return nullptr;
}

}  // namespace

int escape_string(const char* src, char* dst, size_t size) {
  if (size == 0) return -1;
  if (src == nullptr) src = "";
  size_t i = 0;
  for (const char* p = src; *p != '\0'; ++p) {
    const char c = *p;
    const bool pair = c == '\n' || c == '"' || c == '\\';
    // One byte stays reserved for the NUL: with size 3 a single line feed fits as two characters,
    // with size 2 it fails.
    if (i + (pair ? 2 : 1) > size - 1) {
      dst[0] = '\0';
      return -1;
    }
    if (pair) {
      dst[i++] = '\\';
      dst[i++] = c == '\n' ? 'n' : c;
    } else {
      dst[i++] = c;
    }
  }
  dst[i] = '\0';
  return static_cast<int>(i);
}

size_t escaped_length(const char* src) {
  size_t n = 0;
  if (src == nullptr) return 0;
  for (const char* p = src; *p != '\0'; ++p) n += (*p == '\n' || *p == '"' || *p == '\\') ? 2 : 1;
  return n;
}

char* unescape_quoted(char* p, char quote) {
  char* r = p;
  char* w = p;
  unescape_run(r, w, quote);
  // The length plus one carries the closing quote, the text after it and the NUL; the ranges
  // overlap, hence memmove.
  if (w != r) std::memmove(w, r, std::strlen(r) + 1);
  return w;
}

char** split_line_into_words_n(char* line, size_t size, int* count, int* error) {
  int local_count = 0;
  if (count == nullptr) count = &local_count;
  *count = 0;
  if (line == nullptr || std::memchr(line, '\0', size) == nullptr)
    return split_fail(nullptr, count, error, kSplitMalformed);

  size_t cap = 16;
  auto** vec = static_cast<char**>(std::calloc(cap, sizeof(char*)));
  if (vec == nullptr) return split_fail(nullptr, count, error, kSplitNoMemory);

  // One pass: r reads, w writes the squeezed words behind it, so nothing moves twice.
  char* r = line;
  char* w = line;
  int n = 0;
  for (;;) {
    while (is_line_space(*r)) ++r;
    if (*r == '\0') break;
    char* word = w;
    if (*r == '"' || *r == '\'') {
      const char quote = *r++;
      if (!unescape_run(r, w, quote)) return split_fail(vec, count, error, kSplitMalformed);
      ++r;  // past the closing quote; whatever follows starts the next word
    } else {
      // Outside quotes a backslash makes the next character literal, so \n gives the letter n
      // here, not a line feed.
      while (*r != '\0' && !is_line_space(*r)) {
        if (*r == '\\') {
          if (r[1] == '\0') return split_fail(vec, count, error, kSplitMalformed);
          *w++ = r[1];
          r += 2;
        } else {
          *w++ = *r++;
        }
      }
      // Must come before the NUL is written: without escapes w stands on this very separator, and
      // r would then read that NUL as the end of the line.
      if (*r != '\0') ++r;
    }
    *w++ = '\0';
    vec[n++] = word;
    // Grows while one slot is still free, at the 15th word of 16 slots, so a null always follows
    // the last word. The added half needs clearing because realloc leaves it uninitialised.
    if (static_cast<size_t>(n) == cap - 1) {
      if (cap > static_cast<size_t>(INT_MAX) / 2) return split_fail(vec, count, error, kSplitNoMemory);
      auto** grown = static_cast<char**>(std::realloc(vec, cap * 2 * sizeof(char*)));
      if (grown == nullptr) return split_fail(vec, count, error, kSplitNoMemory);
      vec = grown;
      std::memset(vec + cap, 0, cap * sizeof(char*));
      cap *= 2;
    }
  }
  *count = n;
  return vec;
}

char** split_line_into_words(char* line, int* count, int* error) {
  return split_line_into_words_n(line, line == nullptr ? 0 : std::strlen(line) + 1, count, error);
}

int parse_line_u64(const char* word, uint64_t max, uint64_t* out) {
  uint64_t v = 0;
  const int rc = parse_magnitude(word, &v);
  if (rc != 0) return rc;
  if (v > max) return ERANGE;
  *out = v;
  return 0;
}

int parse_line_i64(const char* word, int64_t min, int64_t max, int64_t* out) {
  if (word == nullptr) return EINVAL;
  const bool negative = word[0] == '-';
  uint64_t mag = 0;
  const int rc = parse_magnitude(negative ? word + 1 : word, &mag);
  if (rc != 0) return rc;
  int64_t v = 0;
  if (negative) {
    // A negative magnitude may reach 2^63, one more than INT64_MAX; that value is mapped directly
    // because it has no positive int64_t to negate.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return ERANGE;
    v = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return ERANGE;
    v = static_cast<int64_t>(mag);
  }
  if (v < min || v > max) return ERANGE;
  *out = v;
  return 0;
}

}  // namespace ovd
