/*
 * Checks the checksum code at three levels: the hex text form, the signature of a file on disk,
 * and the combined checksum of a package's members. Expected values are computed here straight
 * from SHA-256 and SHA-1, so the tests pin the byte layout and not merely that two calls agree.
 * Two replaceable hooks, one for reading and one for opening, stage failures and races; the
 * fixture resets both after each file test. Outputs are often filled with junk beforehand, to show
 * that the code under test writes them, also on failure.
 */
#include "tracking/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "itemdb/item.h"
#include "platform/slivren/slivren.h"
#include "port/crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ovd {
namespace {

using ovd::testing::LogCapture;
using ovd::testing::TempDir;
using bytes = std::vector<uint8_t>;

TEST(ChecksumText, WritesLowercaseHighNibbleFirst) {
  uint8_t ck[kChecksumBytes];
  // Steps of 0x1F give 0x0B, 0x2A, 0x49, hence the text 0b2a49; the first byte shows that a
  // leading zero digit is kept. From index 8 on the sum exceeds a byte and the cast wraps it,
  // 0x103 to 0x03.
  for (size_t i = 0; i < kChecksumBytes; ++i) ck[i] = static_cast<uint8_t>(0x0B + i * 0x1F);
  char text[kChecksumTextLen + 1];
  // With no NUL in the buffer beforehand, the length check below passes only if the function
  // terminates the text itself.
  std::memset(text, 'X', sizeof(text));
  make_checksum_string_from_sha1(ck, text);
  EXPECT_EQ(std::strlen(text), kChecksumTextLen);
  EXPECT_EQ(std::string(text, 6), "0b2a49");
  uint8_t back[kChecksumBytes];
  EXPECT_EQ(make_sha1_from_checksum_string(text, back), 0);
  EXPECT_EQ(std::memcmp(back, ck, kChecksumBytes), 0);
}

TEST(ChecksumText, ReadsEitherCase) {
  // 6 + 36 digits make 42, the text of 21 bytes, so index 20 below is the last byte.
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
  // Covers a wrong length (0, 2 and 41 digits) and a bad character in a text of full length: in
  // the middle, at the very end and as a leading blank, which must not be skipped.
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
    // Bytes decoded before the bad digit must be wiped too: the text with "g" at index 20 has ten
    // good pairs in front of it.
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(make_sha1_from_checksum_string(c.c_str(), out), -1) << c;
    for (uint8_t b : out) EXPECT_EQ(b, 0) << c;
    EXPECT_TRUE(cap.contains("malformed sha1 str: " + c)) << c;
  }
}

// ---- Files ----

bytes file_signature(const std::string& data) {
  unsigned char digest[kSha256DigestLength];
  EXPECT_EQ(sha256(data.data(), data.size(), digest), 0);
  // A file's checksum is the tag 0x02 followed by the first 20 of the 32 digest bytes, 21 in
  // total.
  bytes sig{0x02};
  sig.insert(sig.end(), digest, digest + 20);
  return sig;
}

bytes checksum_of(const item_info& ii) { return bytes(ii.checksum, ii.checksum + kChecksumBytes); }

void set_mtime(const std::string& path, int64_t t) {
  // Whole seconds, for access and modification time alike, so the value can be compared with the
  // integer mtime of an item.
  struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

class FileChecksum : public ::testing::Test {
 protected:
  // The hooks outlive a test, and this runs even when an ASSERT leaves the body early, so a fake
  // cannot reach the next test.
  void TearDown() override {
    slivren::sl_set_io(nullptr);
    checksum_set_open(nullptr);
  }
  TempDir dir_;
};

TEST_F(FileChecksum, TakesTheSignatureAndTheOpenFilesStatus) {
  const std::string data(3000, 'q');
  const std::string path = dir_.write_file("f", data);
  set_mtime(path, 1600000000);
  struct ::stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  item_info ii{};
  ii.mode = 0x81a4;
  // An unrelated bit is set first to show that the function adds to the mask and does not
  // overwrite it. The new checksum itself sets no bit.
  uint64_t mask = kFieldOwnerId;
  ASSERT_EQ(ovd_checksum_file(path.c_str(), &ii, &mask), 0);
  EXPECT_EQ(checksum_of(ii), file_signature(data));
  EXPECT_EQ(ii.size, 3000u);
  EXPECT_EQ(ii.mtime, 1600000000);
  EXPECT_EQ(ii.file_id, st.st_ino);
  EXPECT_EQ(mask, kFieldOwnerId | kFieldModTime | kFieldSize | kFieldFileId);

  // Has to be cleared by hand, since the function only adds bits.
  mask = 0;
  ASSERT_EQ(ovd_checksum_file(path.c_str(), &ii, &mask), 0);
  EXPECT_EQ(mask, 0u) << "nothing differs the second time";

  // An empty file carries the all-zero checksum, like a folder.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  ASSERT_EQ(ovd_checksum_file(path.c_str(), &ii, &mask), 0);
  EXPECT_TRUE(checksum_is_zero(ii.checksum));
  EXPECT_EQ(ii.size, 0u);
  EXPECT_TRUE(mask & kFieldSize);
}

// Hashing fails on the first read.
ssize_t failing_pread(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

TEST_F(FileChecksum, ReadFailureIsAFailure) {
  const std::string path = dir_.write_file("f", "some data");
  item_info ii{};
  ii.mode = 0x81a4;
  ii.size = 9;
  // A stale checksum must not survive a failed read, or it would pass for the checksum of the
  // current bytes.
  std::memset(ii.checksum, 0x5A, kChecksumBytes);
  slivren::sl_io io{failing_pread};
  slivren::sl_set_io(&io);
  LogCapture cap;
  uint64_t mask = 0;
  errno = 0;
  EXPECT_EQ(ovd_checksum_file(path.c_str(), &ii, &mask), -1);
  // The errno of the read has to outlast the clean-up and logging that follow it.
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(checksum_is_zero(ii.checksum));
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(ii.file_id, 0u) << "nothing is taken from a file that was not hashed";
  EXPECT_TRUE(cap.contains("SLCalculateFileSignature failed"));
}

TEST_F(FileChecksum, MissingFileFailsWithItsErrno) {
  item_info ii{};
  LogCapture cap;
  errno = 0;
  const std::string path = dir_.sub("gone");
  EXPECT_EQ(ovd_checksum_file(path.c_str(), &ii, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(cap.contains("failed to open \"" + path + "\""));
}

// Opens the file and then puts another one in its place, as a save by replacement does.
std::string g_replacement;
int open_then_replace(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // The rename swaps the directory entry alone. The open descriptor still reads the old file, so
  // from here on path and descriptor lead to different inodes.
  if (fd >= 0 && ::rename(g_replacement.c_str(), path) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(FileChecksum, IdentityBelongsToTheBytesHashed) {
  const std::string path = dir_.write_file("f", "old content");
  g_replacement = dir_.write_file("g", "the new, longer content");
  // Taken before the swap; afterwards the path leads to the replacement.
  struct ::stat old_st;
  ASSERT_EQ(::stat(path.c_str(), &old_st), 0);
  checksum_set_open(open_then_replace);

  item_info ii{};
  ii.mode = 0x81a4;
  ASSERT_EQ(ovd_checksum_file(path.c_str(), &ii, nullptr), 0);
  EXPECT_EQ(checksum_of(ii), file_signature("old content"));
  EXPECT_EQ(ii.file_id, old_st.st_ino);
  // "old content" has 11 bytes and the replacement 23, so a status taken by path instead of from
  // the descriptor would show up here.
  EXPECT_EQ(ii.size, 11u);
}

TEST_F(FileChecksum, FolderGives21WithItsTimeAndSize) {
  const std::string path = dir_.sub("d");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  set_mtime(path, 1500000000);
  struct ::stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  item_info ii{};
  ii.size = 77;
  std::memset(ii.checksum, 0x11, kChecksumBytes);
  LogCapture cap;
  uint64_t mask = 0;
  // A folder has a result of its own, neither 0 nor -1, and still fills in time and size.
  EXPECT_EQ(ovd_checksum_file(path.c_str(), &ii, &mask), 21);
  EXPECT_TRUE(checksum_is_zero(ii.checksum));
  EXPECT_EQ(ii.mtime, 1500000000);
  // The size of a folder depends on the file system, so it is compared with stat and not with a
  // constant.
  EXPECT_EQ(ii.size, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(mask, kFieldModTime | kFieldSize);
  EXPECT_TRUE(cap.contains("attempt to checksum a directory at \"" + path + "\""));
}

// For an item in kStateFault the bytes on disk are not its content: the file has 11 bytes while
// the item says 500. Checksum, size and mask stay as they were, and an all-zero checksum is merely
// logged.
TEST_F(FileChecksum, PlaceholderKeepsItsChecksum) {
  const std::string path = dir_.write_file("f", "local bytes");
  struct Case {
    uint8_t fill;
    bool logged;
  };
  for (const Case& c : {Case{0x3C, false}, Case{0x00, true}}) {
    item_info ii{};
    ii.state = kStateFault;
    ii.size = 500;
    std::memset(ii.checksum, c.fill, kChecksumBytes);
    LogCapture cap;
    uint64_t mask = 0;
    EXPECT_EQ(ovd_checksum_file(path.c_str(), &ii, &mask), 0);
    EXPECT_EQ(checksum_of(ii), bytes(kChecksumBytes, c.fill));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(ii.size, 500u);
    EXPECT_EQ(cap.contains("checksum for dataless file \"" + path + "\" was empty"), c.logged);
  }
}

// ---- Packages ----

constexpr size_t kPathMax = 4096;  // the daemon's longest path, NUL included

struct member {
  std::string path;
  uint32_t mode;
  uint64_t size;
  uint8_t fill;  // every checksum byte
};

bytes sha1_tagged(const std::string& hashed) {
  sha1_context ctx;
  bytes out(kChecksumBytes);
  // The package tag 0x0B takes index 0, and the 20 bytes of SHA-1 follow from index 1.
  out[0] = 0x0B;
  EXPECT_EQ(sha1_init(&ctx), 0);
  EXPECT_EQ(sha1_update(&ctx, hashed.data(), hashed.size()), 0);
  EXPECT_EQ(sha1_final(&ctx, out.data() + 1), 0);
  return out;
}

// Runs the package checksum over the members; the result code of end.
int pkg_checksum(const std::vector<member>& members, bytes* out, uint64_t* total) {
  pkg_checksum_context* ctx = nullptr;
  EXPECT_EQ(pkg_checksum_begin(&ctx), 0);
  for (const member& m : members) {
    item_info ii{};
    ii.mode = m.mode;
    ii.size = m.size;
    std::memset(ii.checksum, m.fill, kChecksumBytes);
    // No result is taken from this call, so a member that cannot be hashed has to be remembered in
    // the context and reported by the end call.
    pkg_checksum_incr(ctx, &ii, m.path.c_str());
  }
  out->assign(kChecksumBytes, 0xEE);
  return pkg_checksum_end(ctx, out->data(), total);
}

// Each member adds its path, a blank, the mode in octal and another blank; a file that is not
// empty then adds its 21 raw checksum bytes. Folders and empty files stop after the blank, even
// when their checksum field is filled. Nothing separates members, but folder sizes do count in the
// total.
TEST(PkgChecksum, HashesEachMembersLineAndChecksum) {
  const std::string sum_a(kChecksumBytes, '\xA1');
  const std::string long_path = std::string(2990, 'p') + "/last.file";
  ASSERT_EQ(long_path.size(), 3000u);
  struct Case {
    std::vector<member> members;
    std::string hashed;
    uint64_t total;
  };
  const Case cases[] = {
      {{{"a/b", 0100644, 5, 0xA1}}, "a/b 100644 " + sum_a, 5},
      {{{"d", 040755, 4096, 0xA1}}, "d 40755 ", 4096},
      {{{"e", 0100644, 0, 0xA1}}, "e 100644 ", 0},
      {{{"d", 040755, 0, 0}, {"d/a/b", 0100644, 5, 0xA1}, {"d/e", 0100644, 0, 0}},
       "d 40755 d/a/b 100644 " + sum_a + "d/e 100644 ",
       5},
      {{{long_path, 0100644, 5, 0xA1}}, long_path + " 100644 " + sum_a, 5},
      {{{"big1", 0100644, 3ULL << 30, 0xA1}, {"big2", 0100644, 2ULL << 30, 0xA1}},
       "big1 100644 " + sum_a + "big2 100644 " + sum_a,
       5ULL << 30},
      {{}, "", 0},
  };
  for (const Case& c : cases) {
    bytes out;
    // The 99 must be replaced even for the empty package, whose total is 0 and whose checksum is
    // the tagged SHA-1 of no input. The two big files add up to 5 GiB, more than 32 bits can hold.
    uint64_t total = 99;
    ASSERT_EQ(pkg_checksum(c.members, &out, &total), 0) << c.hashed.substr(0, 40);
    EXPECT_EQ(out, sha1_tagged(c.hashed)) << c.hashed.substr(0, 40);
    EXPECT_EQ(total, c.total) << c.hashed.substr(0, 40);
  }
}

TEST(PkgChecksum, LongPathsDifferingAtTheEndDiffer) {
  // The paths differ in character 3001 alone, and empty files add no checksum bytes, so a path cut
  // short before hashing would make both packages equal.
  const std::string base(3000, 'x');
  bytes one, two;
  uint64_t total = 0;
  ASSERT_EQ(pkg_checksum({{base + "1", 0100644, 0, 0}}, &one, &total), 0);
  ASSERT_EQ(pkg_checksum({{base + "2", 0100644, 0, 0}}, &two, &total), 0);
  EXPECT_NE(one, two);
}

TEST(PkgChecksum, PathThatCannotBeHashedWholeFailsTheChecksum) {
  LogCapture cap;
  bytes out;
  uint64_t total = 99;
  // 4096 characters plus the NUL are one more than kPathMax allows. The good member after it must
  // not hide the failure, and the 5 bytes already counted for "a" must not remain in the total.
  const std::vector<member> members = {{"a", 0100644, 5, 0xA1},
                                       {std::string(kPathMax, 'z'), 0100644, 5, 1},
                                       {"b", 0100644, 5, 0xA1}};
  EXPECT_EQ(pkg_checksum(members, &out, &total), -1);
  EXPECT_EQ(out, bytes(kChecksumBytes, 0));
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(cap.contains("too long"));
}

}  // namespace
}  // namespace ovd
