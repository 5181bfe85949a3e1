#include "port/crypto.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ovd {
namespace {

using ovd::testing::TempDir;

std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

struct DigestCase {
  std::string message;
  const char* sha1;
  const char* sha256;
};

const char kLongMessage[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const DigestCase kDigestCases[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kLongMessage, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, PublishedVectorsOneShotAndInChunks) {
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    unsigned char d256[kSha256DigestLength];
    ASSERT_EQ(sha256(c.message.data(), c.message.size(), d256), 0);
    EXPECT_EQ(hex(d256, sizeof d256), c.sha256);

    // Fed in uneven chunks, SHA-1 must give the same digest as in one go.
    for (size_t chunk : {c.message.size() + 1, size_t{1}, size_t{7}, size_t{4096}}) {
      sha1_context ctx;
      ASSERT_EQ(sha1_init(&ctx), 0);
      for (size_t off = 0; off < c.message.size(); off += chunk)
        ASSERT_EQ(sha1_update(&ctx, c.message.data() + off,
                              std::min(chunk, c.message.size() - off)),
                  0);
      unsigned char d1[kSha1DigestLength];
      ASSERT_EQ(sha1_final(&ctx, d1), 0);
      EXPECT_EQ(hex(d1, sizeof d1), c.sha1) << "chunk " << chunk;
      EXPECT_EQ(ctx.md, nullptr) << "final releases the computation";
    }
  }
}

TEST(Digest, MisuseIsReported) {
  sha1_context ctx;
  unsigned char d[kSha1DigestLength];
  EXPECT_EQ(sha1_update(&ctx, "x", 1), -1) << "update before init";
  EXPECT_EQ(sha1_final(&ctx, d), -1) << "final before init";
  ASSERT_EQ(sha1_init(&ctx), 0);
  EXPECT_EQ(sha1_update(&ctx, nullptr, 3), -1);
  ASSERT_EQ(sha1_final(&ctx, d), 0);
  EXPECT_EQ(sha1_final(&ctx, d), -1) << "a second final has nothing to finish";
  unsigned char d256[kSha256DigestLength];
  EXPECT_EQ(sha256(nullptr, 5, d256), -1);
}

struct Rc4Case {
  std::string key_hex;
  size_t offset;
  std::string plain_hex;  // empty: keystream (zero input) of the expected's length
  const char* expected;
};

const Rc4Case kRc4Cases[] = {
    // Keystreams from the published RC4 test vectors, at offsets 0 and 16.
    {"0102030405", 0, "", "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "", "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "", "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "", "5248c4959014126a6e8a84f11d1a9e1c"},
    // Key "Key", "Wiki" and "Secret" over short texts.
    {"4b6579", 0, "506c61696e74657874", "bbf316e8d940af0ad3"},
    {"57696b69", 0, "7065646961", "1021bf0420"},
    {"536563726574", 0, "41747461636b206174206461776e", "45a01f645fc35b383552544b9bf5"},
};

TEST(Rc4, PublishedVectors) {
  for (const Rc4Case& c : kRc4Cases) {
    SCOPED_TRACE(c.key_hex + " @" + std::to_string(c.offset));
    std::vector<uint8_t> key = unhex(c.key_hex);
    std::vector<uint8_t> expected = unhex(c.expected);
    std::vector<uint8_t> data =
        c.plain_hex.empty() ? std::vector<uint8_t>(expected.size()) : unhex(c.plain_hex);
    rc4_state st;
    rc4_init(&st, key.data(), key.size());
    std::vector<uint8_t> skip(c.offset);
    rc4_crypt(&st, skip.data(), skip.data(), skip.size());
    rc4_crypt(&st, data.data(), data.data(), data.size());
    EXPECT_EQ(hex(data.data(), data.size()), c.expected);
  }
}

class CryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("APPDATA");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("APPDATA", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("APPDATA", saved_.c_str(), 1);
    else unsetenv("APPDATA");
  }
  TempDir tmp_;
  bool had_ = false;
  std::string saved_;
  const uint8_t key_[kVCCryptorKeyLength] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

TEST_F(CryptorTest, RoundTripAcrossCallsAndContainerIsPrivate) {
  const std::string plain = "challenge data that spans two updates";
  VCCryptor* enc = nullptr;
  VCCryptor* dec = nullptr;
  ASSERT_EQ(VCCryptorCreate(kVCOperationEncrypt, key_, &enc), 0);
  ASSERT_EQ(VCCryptorCreate(kVCOperationDecrypt, key_, &dec), 0);

  std::vector<uint8_t> cipher(plain.size());
  size_t moved = 0, split = 10;
  ASSERT_EQ(VCCryptorUpdate(enc, plain.data(), split, cipher.data(), cipher.size(), &moved), 0);
  EXPECT_EQ(moved, split);
  ASSERT_EQ(VCCryptorUpdate(enc, plain.data() + split, plain.size() - split, cipher.data() + split,
                            cipher.size() - split, &moved),
            0);
  EXPECT_EQ(moved, plain.size() - split);
  EXPECT_NE(std::string(cipher.begin(), cipher.end()), plain);

  // The same bytes as one RC4 stream under the key.
  rc4_state st;
  rc4_init(&st, key_, sizeof key_);
  std::vector<uint8_t> ref(plain.begin(), plain.end());
  rc4_crypt(&st, ref.data(), ref.data(), ref.size());
  EXPECT_EQ(cipher, ref);

  // Decrypted in place, in one call.
  ASSERT_EQ(VCCryptorUpdate(dec, cipher.data(), cipher.size(), cipher.data(), cipher.size(), &moved), 0);
  EXPECT_EQ(moved, plain.size());
  EXPECT_EQ(std::string(cipher.begin(), cipher.end()), plain);
  VCCryptorRelease(enc);
  VCCryptorRelease(dec);

  std::string path;
  ASSERT_EQ(key_container_open(&path), 0);
  struct ::stat st_file;
  ASSERT_EQ(::stat(path.c_str(), &st_file), 0);
  EXPECT_EQ(st_file.st_mode & 0777, 0600u);
  EXPECT_EQ(st_file.st_size, 32);
  EXPECT_NE(path.find("com.zarvin.ovd.keyContainer"), std::string::npos);
}

TEST_F(CryptorTest, RefusalsLeaveNothingBehind) {
  VCCryptor* c = nullptr;
  ASSERT_EQ(VCCryptorCreate(kVCOperationEncrypt, key_, &c), 0);
  const uint8_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[7] = {9, 9, 9, 9, 9, 9, 9};
  size_t moved = 99;
  EXPECT_EQ(VCCryptorUpdate(c, input, sizeof input, out, sizeof out, &moved),
            kVCCryptorBufferTooSmall);
  for (uint8_t b : out) EXPECT_EQ(b, 9) << "nothing written before the size check";
  EXPECT_EQ(moved, 99u);
  VCCryptorRelease(c);

  // Decryption checks the output size too (the input would otherwise be copied past its end).
  ASSERT_EQ(VCCryptorCreate(kVCOperationDecrypt, key_, &c), 0);
  EXPECT_EQ(VCCryptorUpdate(c, input, sizeof input, out, sizeof out, &moved),
            kVCCryptorBufferTooSmall);
  EXPECT_EQ(VCCryptorUpdate(c, nullptr, 4, out, sizeof out, &moved), kVCCryptorFailure);
  VCCryptorRelease(c);

  VCCryptor* none = nullptr;
  EXPECT_EQ(VCCryptorCreate(kVCOperationEncrypt, nullptr, &none), kVCCryptorFailure);
  EXPECT_EQ(VCCryptorCreate(7, key_, &none), kVCCryptorFailure);
  EXPECT_EQ(none, nullptr);
}

TEST_F(CryptorTest, UnusableKeyContainerFailsCreate) {
  struct Case {
    const char* name;
    void (*spoil)(const TempDir&);
  };
  const Case cases[] = {
      {"app data is a file",
       [](const TempDir& t) {
         t.write_file("blocker", "x");
         setenv("APPDATA", t.sub("blocker").c_str(), 1);
       }},
      {"container readable by others",
       [](const TempDir& t) {
         std::string dir = t.sub("Zarvin Computer/Omnivel");
         std::filesystem::create_directories(dir);
         t.write_file("Zarvin Computer/Omnivel/com.zarvin.ovd.keyContainer",
                      std::string(32, 'k'));
         ASSERT_EQ(chmod((dir + "/com.zarvin.ovd.keyContainer").c_str(), 0644), 0);
       }},
      {"container of the wrong size",
       [](const TempDir& t) {
         std::string dir = t.sub("Zarvin Computer/Omnivel");
         std::filesystem::create_directories(dir);
         t.write_file("Zarvin Computer/Omnivel/com.zarvin.ovd.keyContainer", "short");
         ASSERT_EQ(chmod((dir + "/com.zarvin.ovd.keyContainer").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    setenv("APPDATA", t.path().c_str(), 1);
    c.spoil(t);
    VCCryptor* cr = nullptr;
    EXPECT_EQ(VCCryptorCreate(kVCOperationEncrypt, key_, &cr), kVCCryptorKeyContainerFailure);
    EXPECT_EQ(cr, nullptr);
  }
}

}  // namespace
}  // namespace ovd
