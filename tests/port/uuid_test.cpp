/*
 * Checks UUID parsing, printing, comparison and random generation on raw 16-byte arrays, then the
 * bridges to string and URL objects, and last a base64 encoder with line breaks. One sample, held
 * as bytes and as text, ties the UUID tests together. The failure tests fill the output with a
 * marker first, to show that a refused input leaves it untouched.
 */
#include "port/uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "support/log_capture.h"

namespace ovd {
namespace {

using basalt::bs_release;
using ovd::testing::LogCapture;

// All sixteen bytes differ, so a swapped or skipped one is noticed. The text lists them in the
// same order, with no byte swapping in the first fields.
const uint8_t kSample[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const char kSampleText[] = "01234567-89AB-CDEF-FEDC-BA9876543210";

struct ParseCase {
  const char* text;
  bool ok;
};

const ParseCase kParseCases[] = {
    {kSampleText, true},
    {"01234567-89ab-cdef-fedc-ba9876543210", true},       // lower case
    {"01234567-89aB-CdEf-fEdC-bA9876543210", true},       // mixed case
    {"01234567-89AB-CDEF-FEDC-BA9876543210trailing", true},  // rest not looked at
    {"01234567-89AB-CDEF-FEDC-BA987654321", false},       // 35 characters
    {"", false},
    {"01234567-89AB-CDEF-FEDC-BA987654321G", false},      // not hexadecimal
    {"0123456789AB-CDEF-FEDC-BA9876543210-", false},      // dashes out of place
    {"01234567_89AB-CDEF-FEDC-BA9876543210", false},
    {" 1234567-89AB-CDEF-FEDC-BA9876543210", false},      // blank inside a field
    {"+1234567-89AB-CDEF-FEDC-BA9876543210", false},      // sign inside a field
    {"0x234567-89AB-CDEF-FEDC-BA9876543210", false},      // "0x" inside a field
    {"01234567-89AB-CDEF-FEDC-BA98765432-0", false},
};

TEST(Uuid, ParseTableLeavesOutputAloneOnFailure) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    // 0xEE does not occur in kSample, so even a single byte written before the parser gave up
    // would show.
    std::memset(out, 0xEE, sizeof out);
    int r = uuid_parse(c.text, out);
    if (c.ok) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(std::memcmp(out, kSample, 16), 0);
    } else {
      EXPECT_EQ(r, -1);
      for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
    }
  }
  uint8_t out[16];
  EXPECT_EQ(uuid_parse(nullptr, out), -1);
}

TEST(Uuid, UnparseIsUpperCaseAndRoundTrips) {
  char text[kUUIDTextSize];
  // Leaves no zero in the buffer, so the string comparison holds only if the terminator is written
  // too.
  std::memset(text, 'x', sizeof text);
  uuid_unparse_upper(kSample, text);
  EXPECT_STREQ(text, kSampleText);

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    uint8_t uu[16], back[16];
    uuid_generate_random(uu);
    uuid_unparse_upper(uu, text);
    ASSERT_EQ(std::strlen(text), 36u);
    // Index 14 (8 + 1 + 4 + 1) is the version digit, 4 for random UUIDs. Index 19 holds the
    // variant, whose top bits 10 allow only 8, 9, A or B.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::strchr("89AB", text[19]), nullptr) << text;
    ASSERT_EQ(uuid_parse(text, back), 0);
    EXPECT_EQ(uuid_compare(uu, back), 0);
    EXPECT_EQ(uuid_is_null(uu), 0);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u) << "random UUIDs must not repeat";
}

TEST(Uuid, CompareIsUnsignedBytewiseAndNullTest) {
  uint8_t a[16] = {}, b[16] = {};
  EXPECT_EQ(uuid_compare(a, b), 0);
  EXPECT_EQ(uuid_is_null(a), 1);
  // As signed chars these would be -128 and 127 and compare the other way round.
  a[3] = 0x80;
  b[3] = 0x7F;
  EXPECT_EQ(uuid_compare(a, b), 1);
  EXPECT_EQ(uuid_compare(b, a), -1);
  b[2] = 1;  // an earlier byte decides
  EXPECT_EQ(uuid_compare(a, b), -1);
  // Bytes 2 and 3 are made equal again, so only the last byte, 0xFF against 0, decides.
  a[2] = 1;
  a[15] = 0xFF;
  b[3] = 0x80;
  EXPECT_EQ(uuid_compare(a, b), 1);
  EXPECT_EQ(uuid_is_null(a), 0);
}

TEST(Uuid, StringObjectBridges) {
  basalt::BSString* s = create_uuid_string(kSample);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(basalt::bs_string_get_cstring(s), kSampleText);
  uint8_t out[16] = {};
  EXPECT_EQ(OVCopyUUIDForBSString(s, out), 0);
  EXPECT_EQ(std::memcmp(out, kSample, 16), 0);
  bs_release(s);

  struct Bad {
    const char* text;
    const char* logged;
  };
  // The bridge wants exactly 36 characters, though uuid_parse accepts trailing text. A wrong
  // length (37 or 4 here) logs "uuid string"; the right length with a bad digit logs "uuid c
  // string", so the message tells which check refused.
  const Bad bad[] = {
      {"01234567-89AB-CDEF-FEDC-BA9876543210X", "invalid uuid string 01234567-89AB-CDEF-FEDC-BA9876543210X"},
      {"0123", "invalid uuid string 0123"},
      {"01234567-89AB-CDEF-FEDC-BA987654321G", "invalid uuid c string 01234567-89AB-CDEF-FEDC-BA987654321G"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    // A new capture for each case, so a message logged by an earlier one cannot satisfy the check.
    LogCapture cap;
    basalt::BSString* t = basalt::bs_string_create_with_cstring(nullptr, b.text);
    uint8_t keep[16];
    std::memset(keep, 0x55, sizeof keep);
    EXPECT_EQ(OVCopyUUIDForBSString(t, keep), -1);
    for (uint8_t x : keep) EXPECT_EQ(x, 0x55);
    EXPECT_TRUE(cap.contains(b.logged));
    bs_release(t);
  }
  LogCapture cap;
  EXPECT_EQ(OVCopyUUIDForBSString(nullptr, out), -1);
  EXPECT_TRUE(cap.contains("invalid uuid string (null)"));
}

TEST(Uuid, UrlFromFormat) {
  basalt::BSString* host = basalt::bs_string_create_with_cstring(nullptr, "example.org");
  // %@ takes a string object, the others work as in printf. The percent sign in "a%20b" arrives in
  // an argument, so it is not read as a format.
  basalt::BSURL* url = create_url_with_format("https://%@:%d/ftr/%s", host, 8443, "a%20b");
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(basalt::bs_string_get_cstring(basalt::bs_url_get_string(url)),
               "https://example.org:8443/ftr/a%20b");
  bs_release(url);
  bs_release(host);
  // Each is refused for its own reason: a raw space, an escape without hex digits, and a scheme
  // that starts with a digit.
  EXPECT_EQ(create_url_with_format("http://host/%s", "with space"), nullptr);
  EXPECT_EQ(create_url_with_format("http://host/%s", "bad%zzescape"), nullptr);
  EXPECT_EQ(create_url_with_format("1http://host/"), nullptr);
}

struct Base64Case {
  std::string input;
  std::string expected;
};

TEST(Base64, VectorsAndLineBreaks) {
  // 48 bytes make 48 / 3 * 4 = 64 characters, one full line. Byte 49 opens a second line, while
  // exactly 48 or 96 end in a single newline with no empty line after it.
  std::string line64(64, 'A');  // 48 zero bytes
  const Base64Case cases[] = {
      {"f", "Zg==\n"},
      {"fo", "Zm8=\n"},
      {"foo", "Zm9v\n"},
      {"foob", "Zm9vYg==\n"},
      {"fooba", "Zm9vYmE=\n"},
      {"foobar", "Zm9vYmFy\n"},
      {"abc", "YWJj\n"},
      {"\xff\xfe\xfd", "//79\n"},
      {std::string(48, '\0'), line64 + "\n"},
      {std::string(49, '\0'), line64 + "\nAA==\n"},
      {std::string(96, '\0'), line64 + "\n" + line64 + "\n"},
      {std::string(97, '\0'), line64 + "\n" + line64 + "\nAA==\n"},
  };
  for (const Base64Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    // The length is passed explicitly because inputs may consist of zero bytes. The result is a
    // malloc'd string that the caller frees.
    char* out = base64_encode(static_cast<int64_t>(c.input.size()),
                              reinterpret_cast<const uint8_t*>(c.input.data()));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.expected);
    std::free(out);
  }
  const uint8_t one = 0;
  EXPECT_EQ(base64_encode(0, &one), nullptr);
  EXPECT_EQ(base64_encode(-1, &one), nullptr);
  // The length must be refused before any data is read, since only one byte stands behind the
  // pointer.
  EXPECT_EQ(base64_encode(1000000001, &one), nullptr);
}

}  // namespace
}  // namespace ovd
