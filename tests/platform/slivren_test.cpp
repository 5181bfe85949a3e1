#include "platform/slivren/slivren.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "port/crypto.h"
#include "support/temp_dir.h"

namespace ovd::slivren {
namespace {

using ovd::testing::TempDir;

constexpr size_t kMiB = size_t{1} << 20;

// Content that differs at every block boundary, so that a block read twice or skipped shows.
std::string content_of(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::vector<uint8_t> expected_signature(const std::string& data) {
  unsigned char digest[kSha256DigestLength];
  EXPECT_EQ(sha256(data.data(), data.size(), digest), 0);
  std::vector<uint8_t> sig{kSLSignatureTag};
  sig.insert(sig.end(), digest, digest + kSLSignatureBytes - 1);
  return sig;
}

// The reads a case makes: the system's, cut short, interrupted, or failing at some offset.
enum class reads { plain, short_reads, interrupted, fail_second_block };
reads g_reads = reads::plain;
int g_calls = 0;

ssize_t test_pread(int fd, void* buf, size_t count, off_t offset) {
  ++g_calls;
  switch (g_reads) {
    case reads::plain:
      break;
    case reads::short_reads:
      count = count > 4093 ? 4093 : count;
      break;
    case reads::interrupted:
      if (g_calls % 2 == 1) {
        errno = EINTR;
        return -1;
      }
      break;
    case reads::fail_second_block:
      if (offset >= static_cast<off_t>(kSLReadBlock)) {
        errno = EIO;
        return -1;
      }
      break;
  }
  return ::pread(fd, buf, count, offset);
}

class Signature : public ::testing::Test {
 protected:
  void TearDown() override { sl_set_io(nullptr); }
  int open_file(const std::string& data) {
    int fd = ::open(dir_.write_file("f", data).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  TempDir dir_;
};

TEST_F(Signature, IsTheTagAndTheContentDigestWhateverTheReadsDo) {
  const size_t sizes[] = {0, 1, kSLReadBlock, kSLReadBlock + 1, 5 * kMiB + 123};
  const reads modes[] = {reads::plain, reads::short_reads, reads::interrupted};
  for (size_t size : sizes) {
    const std::string data = content_of(size);
    const std::vector<uint8_t> want = expected_signature(data);
    for (reads mode : modes) {
      if (mode == reads::short_reads && size > 2 * kMiB) continue;  // thousands of reads
      g_reads = mode;
      g_calls = 0;
      sl_io io{test_pread};
      sl_set_io(&io);
      int fd = open_file(data);
      // The descriptor's own offset is not used and not moved.
      ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
      uint8_t sig[kSLSignatureBytes];
      std::memset(sig, 0xCC, sizeof sig);
      EXPECT_EQ(SLCalculateFileSignature(fd, sig, nullptr), 0) << size;
      EXPECT_EQ(std::vector<uint8_t>(sig, sig + sizeof sig), want)
          << "size " << size << " mode " << static_cast<int>(mode);
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
      ::close(fd);
    }
  }
}

TEST_F(Signature, ReadsInWholeBlocks) {
  sl_io io{test_pread};
  sl_set_io(&io);
  g_reads = reads::plain;
  g_calls = 0;
  int fd = open_file(content_of(3 * kSLReadBlock));
  uint8_t sig[kSLSignatureBytes];
  SLFileInfo info{};
  ASSERT_EQ(SLCalculateFileSignature(fd, sig, &info), 0);
  EXPECT_EQ(g_calls, 4) << "three full blocks and the end";
  ::close(fd);
}

TEST_F(Signature, ReadFailureFailsAndZeroes) {
  sl_io io{test_pread};
  sl_set_io(&io);
  g_reads = reads::fail_second_block;
  int fd = open_file(content_of(kSLReadBlock + 10));
  uint8_t sig[kSLSignatureBytes];
  std::memset(sig, 0xCC, sizeof sig);
  errno = 0;
  EXPECT_EQ(SLCalculateFileSignature(fd, sig, nullptr), -1);
  EXPECT_EQ(errno, EIO);
  for (uint8_t b : sig) EXPECT_EQ(b, 0);
  ::close(fd);

  sl_set_io(nullptr);
  errno = 0;
  EXPECT_EQ(SLCalculateFileSignature(-1, sig, nullptr), -1) << "a bad descriptor";
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace ovd::slivren
