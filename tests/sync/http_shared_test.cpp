/*
 * Runs the helpers for the line format over tables of inputs: escaping a value, splitting a line
 * into words, undoing escapes inside quotes, and reading numbers from words. The splitter cases go
 * through split(), which gives the splitter a block of exactly the right size and returns copies
 * of the words. The round-trip test joins the pieces: a value that is escaped, put in quotes and
 * split again must come back unchanged. The failure cases check the outputs as well as the error
 * code.
 */
#include "sync/http_shared.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ovd {
namespace {

// null_after_last is filled in only after a successful split; on an error it stays false and words
// stays empty.
struct Words {
  int rc = 0;  // 0, or the split error
  std::vector<std::string> words;
  bool null_after_last = false;
};

// Splits a copy of text placed at the very end of a heap block of exactly its size (with its
// NUL when terminated is set), so that ASan sees any step past it.
Words split(const std::string& text, bool terminated = true) {
  const size_t size = text.size() + (terminated ? 1 : 0);
  // An empty unterminated text still gets a block of one byte, but the splitter is told the size
  // is 0.
  auto block = std::make_unique<char[]>(size == 0 ? 1 : size);
  std::memcpy(block.get(), text.data(), text.size());
  if (terminated) block[text.size()] = '\0';
  Words out;
  // Starts at -1, so the check for 0 after a failure proves that the splitter wrote the count.
  int count = -1;
  int error = 0;
  char** v = split_line_into_words_n(block.get(), size, &count, &error);
  if (v == nullptr) {
    out.rc = error;
    EXPECT_EQ(count, 0);
    return out;
  }
  // The words are copied before the array and the block are freed, so the result points into
  // neither.
  for (int i = 0; i < count; ++i) out.words.emplace_back(v[i]);
  out.null_after_last = v[count] == nullptr;
  std::free(v);
  return out;
}

TEST(EscapeString, Table) {
  struct Case {
    const char* src;
    size_t size;
    int result;
    const char* out;
  };
  // A double quote, a backslash and a newline each become two characters; tab, carriage return and
  // single quote pass through. The second source has 7 characters, 3 of them escaped, which gives
  // 10. The size must also cover the terminator: ab" needs 4 characters plus 1, so 4 is refused
  // and 5 fits. A refusal leaves an empty string.
  const Case cases[] = {
      {"plain", 16, 5, "plain"},
      {"q\"b\\n\nx", 32, 10, "q\\\"b\\\\n\\nx"},
      {"tab\tcr\r'single'", 32, 15, "tab\tcr\r'single'"},
      {nullptr, 8, 0, ""},
      {"", 1, 0, ""},
      {"a", 1, -1, ""},       // only room for the terminator
      {"abc", 4, 3, "abc"},   // exactly fits
      {"abcd", 4, -1, ""},    // one byte short: refused, not cut
      {"ab\"", 4, -1, ""},    // the pair would be split: no lone backslash
      {"ab\"", 5, 4, "ab\\\""},
  };
  for (const Case& c : cases) {
    char buf[64];
    // Filled with X, so a missing terminator shows up in the string comparison.
    std::memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(escape_string(c.src, buf, c.size), c.result) << (c.src ? c.src : "(null)");
    EXPECT_STREQ(buf, c.out) << (c.src ? c.src : "(null)");
    if (c.result >= 0) {
      EXPECT_EQ(escaped_length(c.src), static_cast<size_t>(c.result));
    }
  }
  // With size 0 there is no room even for the terminator, so the byte must stay as it was.
  char untouched = 'X';
  EXPECT_EQ(escape_string("a", &untouched, 0), -1);
  EXPECT_EQ(untouched, 'X');
}

TEST(SplitLine, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string line;
    int rc;
    V words;
  };
  // Outside quotes a backslash makes the next character literal, so a\nb gives anb; inside quotes
  // \n is a newline. A closing quote ends the word even with no blank after it, while a quote in
  // the middle of a word is an ordinary character. A carriage return does not separate words. An
  // unclosed quote or a final lone backslash makes the whole line malformed.
  const Case cases[] = {
      {"item-file \"x y\" 0x10", 0, V{"item-file", "x y", "0x10"}},
      {" \t \t ", 0, V{}},
      {"", 0, V{}},
      {"\"a\"b", 0, V{"a", "b"}},
      {"a\\ b", 0, V{"a b"}},
      {"a\\nb", 0, V{"anb"}},
      {"\"a\\nb\"", 0, V{"a\nb"}},
      {"'it''s'", 0, V{"it", "s"}},
      {"'a\\'b' c", 0, V{"a'b", "c"}},
      {"\"say \\\"hi\\\"\" \\\\x", 0, V{"say \"hi\"", "\\x"}},
      {"cmd last\r", 0, V{"cmd", "last\r"}},
      {"a\n\nb\t c", 0, V{"a", "b", "c"}},
      {"\"\" x", 0, V{"", "x"}},
      {"\"raw\nfeed\"", 0, V{"raw\nfeed"}},
      {"a\"b c", 0, V{"a\"b", "c"}},
      // Lines another device may send to trip the reader.
      {"\"abc", kSplitMalformed, V{}},
      {"x 'abc", kSplitMalformed, V{}},
      {"abc\\", kSplitMalformed, V{}},
      {"\"abc\\", kSplitMalformed, V{}},
      {"\"abc\\\"", kSplitMalformed, V{}},
      {"\\", kSplitMalformed, V{}},
  };
  for (const Case& c : cases) {
    const Words w = split(c.line);
    EXPECT_EQ(w.rc, c.rc) << "line: " << c.line;
    EXPECT_EQ(w.words, c.words) << "line: " << c.line;
    if (w.rc == 0) {
      EXPECT_TRUE(w.null_after_last) << "line: " << c.line;
    }
  }
}

TEST(SplitLine, UnterminatedBufferIsRefused) {
  // The words themselves are well formed; only the missing NUL makes the splitter refuse the
  // buffer.
  const Words w = split("item-file abc", /*terminated=*/false);
  EXPECT_EQ(w.rc, kSplitMalformed);
  int count = 7;
  int error = 0;
  EXPECT_EQ(split_line_into_words(nullptr, &count, &error), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(error, kSplitMalformed);
}

TEST(SplitLine, GrowsForManyWords) {
  // The array needs n + 1 slots because of the closing null: 15 words fill 16 slots and 16 words
  // need 17. The neighbouring counts would expose an array that leaves out that last slot.
  for (int n : {14, 15, 16, 31, 32, 40, 1000}) {
    std::string line;
    for (int i = 0; i < n; ++i) line += "w" + std::to_string(i) + " ";
    const Words w = split(line);
    ASSERT_EQ(w.rc, 0);
    ASSERT_EQ(static_cast<int>(w.words.size()), n);
    EXPECT_EQ(w.words.front(), "w0");
    EXPECT_EQ(w.words.back(), "w" + std::to_string(n - 1));
    EXPECT_TRUE(w.null_after_last) << n;
  }
}

TEST(SplitLine, NullCountPointerIsAllowed) {
  char line[] = "a b";
  char** v = split_line_into_words(line, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "b");
  std::free(v);
}

TEST(EscapeThenSplit, RoundTripsAwkwardValues) {
  const std::string values[] = {
      "", "x y", "\"", "\\", "\\\\\"", "line\nfeed", "end\\", "'single'", "tab\there", "\r\n\r\n",
      "caf\xc3\xa9 \xe2\x98\x83", std::string(300, '"'),
  };
  for (const std::string& v : values) {
    // In the worst case every character doubles: 300 quotes need 600 bytes plus the terminator.
    std::vector<char> esc(2 * v.size() + 1);
    ASSERT_GE(escape_string(v.c_str(), esc.data(), esc.size()), 0);
    // The words on both sides show that the value neither ends early nor swallows what follows it.
    const Words w = split("name \"" + std::string(esc.data()) + "\" tail");
    ASSERT_EQ(w.rc, 0) << v;
    ASSERT_EQ(w.words.size(), 3u) << v;
    EXPECT_EQ(w.words[1], v);
    EXPECT_EQ(w.words[2], "tail");
  }
}

TEST(UnescapeQuoted, StopsAtQuoteOrEnd) {
  struct Case {
    const char* in;
    char quote;
    const char* word;   // text before the returned position
    const char* rest;   // text from the returned position
  };
  // The returned position is the closing quote itself, or the terminator if there is none. The
  // text is rewritten in place and the rest moves down behind it: a\"b" tail becomes a"b" tail,
  // with the result at offset 3. A lone backslash at the end is dropped.
  const Case cases[] = {
      {"a\\\"b\" tail", '"', "a\"b", "\" tail"},
      {"x\\ny' z", '\'', "x\ny", "' z"},
      {"open", '"', "open", ""},
      {"back\\", '"', "back", ""},
  };
  for (const Case& c : cases) {
    const size_t n = std::strlen(c.in) + 1;
    auto buf = std::make_unique<char[]>(n);
    std::memcpy(buf.get(), c.in, n);
    char* end = unescape_quoted(buf.get(), c.quote);
    EXPECT_EQ(std::string(buf.get(), end), c.word) << c.in;
    EXPECT_STREQ(end, c.rest) << c.in;
  }
}

TEST(LineNumbers, UnsignedTable) {
  struct Case {
    const char* word;
    uint64_t max;
    int rc;
    uint64_t value;
  };
  // The prefix selects the base: 0x1F is 31, 017 is octal 15, and 08 is therefore malformed. Signs
  // and leading blanks are refused with EINVAL, although strtoull would accept them. A well-formed
  // number above max gives ERANGE.
  const Case cases[] = {
      {"0", UINT64_MAX, 0, 0},
      {"42", UINT64_MAX, 0, 42},
      {"0x1F", UINT64_MAX, 0, 31},
      {"0Xff", UINT64_MAX, 0, 255},
      {"017", UINT64_MAX, 0, 15},
      {"0xffffffffffffffff", UINT64_MAX, 0, UINT64_MAX},
      {"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, ERANGE, 0},
      {"0x10000000000000000", UINT64_MAX, ERANGE, 0},
      {"0xffff", 0xFFFF, 0, 0xFFFF},
      {"0x10000", 0xFFFF, ERANGE, 0},
      {"", UINT64_MAX, EINVAL, 0},
      {"0x", UINT64_MAX, EINVAL, 0},
      {"08", UINT64_MAX, EINVAL, 0},
      {"12a", UINT64_MAX, EINVAL, 0},
      {"-1", UINT64_MAX, EINVAL, 0},
      {"+1", UINT64_MAX, EINVAL, 0},
      {" 1", UINT64_MAX, EINVAL, 0},
  };
  for (const Case& c : cases) {
    // A value that no case expects, which must survive each failed parse.
    uint64_t v = 12345;
    EXPECT_EQ(parse_line_u64(c.word, c.max, &v), c.rc) << c.word;
    EXPECT_EQ(v, c.rc == 0 ? c.value : 12345u) << c.word;
  }
}

TEST(LineNumbers, SignedTable) {
  struct Case {
    const char* word;
    int64_t min, max;
    int rc;
    int64_t value;
  };
  // The sign comes before the base prefix, so -0x10 is -16. INT64_MIN has a magnitude one larger
  // than INT64_MAX, so the same digits are accepted with a minus and out of range without one.
  const Case cases[] = {
      {"-5", INT32_MIN, INT32_MAX, 0, -5},
      {"-0x10", INT32_MIN, INT32_MAX, 0, -16},
      {"2147483647", INT32_MIN, INT32_MAX, 0, INT32_MAX},
      {"2147483648", INT32_MIN, INT32_MAX, ERANGE, 0},
      {"-2147483649", INT32_MIN, INT32_MAX, ERANGE, 0},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, 0, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, ERANGE, 0},
      {"-", INT64_MIN, INT64_MAX, EINVAL, 0},
      {"--1", INT64_MIN, INT64_MAX, EINVAL, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 7;
    EXPECT_EQ(parse_line_i64(c.word, c.min, c.max, &v), c.rc) << c.word;
    EXPECT_EQ(v, c.rc == 0 ? c.value : 7) << c.word;
  }
}

}  // namespace
}  // namespace ovd
