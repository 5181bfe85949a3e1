#include "tracking/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/log_capture.h"

namespace ovd {
namespace {

using ovd::testing::LogCapture;

TEST(ChecksumText, WritesLowercaseHighNibbleFirst) {
  uint8_t ck[kChecksumBytes];
  for (size_t i = 0; i < kChecksumBytes; ++i) ck[i] = static_cast<uint8_t>(0x0B + i * 0x1F);
  char text[kChecksumTextLen + 1];
  std::memset(text, 'X', sizeof(text));
  make_checksum_string_from_sha1(ck, text);
  EXPECT_EQ(std::strlen(text), kChecksumTextLen);
  EXPECT_EQ(std::string(text, 6), "0b2a49");
  uint8_t back[kChecksumBytes];
  EXPECT_EQ(make_sha1_from_checksum_string(text, back), 0);
  EXPECT_EQ(std::memcmp(back, ck, kChecksumBytes), 0);
}

TEST(ChecksumText, ReadsEitherCase) {
  const std::string upper = "0BFFEE" + std::string(36, 'A');
  uint8_t out[kChecksumBytes];
  ASSERT_EQ(make_sha1_from_checksum_string(upper.c_str(), out), 0);
  EXPECT_EQ(out[0], 0x0B);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(out[20], 0xAA);
}

TEST(ChecksumText, MalformedTextsZeroTheChecksum) {
  const std::string good(kChecksumTextLen, '1');
  const std::string cases[] = {
      "",
      "FF",
      good.substr(0, 41),
      good.substr(0, 20) + "g" + good.substr(21),
      good.substr(0, 41) + "-",
      " " + good.substr(1),
  };
  for (const std::string& c : cases) {
    LogCapture cap;
    uint8_t out[kChecksumBytes];
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(make_sha1_from_checksum_string(c.c_str(), out), -1) << c;
    for (uint8_t b : out) EXPECT_EQ(b, 0) << c;
    EXPECT_TRUE(cap.contains("malformed sha1 str: " + c)) << c;
  }
}

}  // namespace
}  // namespace ovd
