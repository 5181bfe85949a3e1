/*
 * Checks file signatures, the chunk layout and the chunk registry, mostly against real files in a
 * temporary directory. The expected signature is computed apart from the library, with sha256 over
 * the same generated bytes. Reads go through a replaceable pread that takes its behaviour from
 * g_reads and counts into g_calls, so a case sets the mode before the library reads, and the
 * fixture takes the replacement out afterwards. The registry cases work on chunk records alone,
 * first in memory and then with a database that is closed and opened again.
 */
#include "platform/slivren/slivren.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    // The top byte is used because the low bits of such a generator have short periods: the low
    // byte would repeat every 256 bytes, and blocks whose length is a multiple of 256 would all
    // look alike.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// One tag byte, then the first kSLSignatureBytes - 1 bytes of the digest, so the signature may be
// at most one byte longer than the digest. A failing sha256 is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value.
std::vector<uint8_t> expected_signature(const std::string& data) {
  unsigned char digest[kSha256DigestLength];
  EXPECT_EQ(sha256(data.data(), data.size(), digest), 0);
  std::vector<uint8_t> sig{kSLSignatureTag};
  sig.insert(sig.end(), digest, digest + kSLSignatureBytes - 1);
  return sig;
}

// The reads a case makes: the system's, cut short, interrupted, or failing at some offset.
enum class reads { plain, short_reads, interrupted, fail_second_block };
// Globals, because the hook is a bare function with pread's arguments and no room for a context.
// They outlive a case, so whatever one case leaves here is still set when the next begins.
reads g_reads = reads::plain;
int g_calls = 0;

// Bends the request or fails it, and otherwise falls through to the real pread, so the bytes that
// do arrive are the file's own.
ssize_t test_pread(int fd, void* buf, size_t count, off_t offset) {
  ++g_calls;
  switch (g_reads) {
    case reads::plain:
      break;
    case reads::short_reads:
      // An odd cap makes the reader go on from uneven offsets: a request for 10000 bytes gets
      // 4093, and asking for the rest gives 4093 and then 1814.
      count = count > 4093 ? 4093 : count;
      break;
    case reads::interrupted:
      // The count has already gone up, so from a count of 0 the first call fails and the second
      // reads. A reader that gave up on EINTR would fail the case, and one that moved on without
      // its bytes would get another digest.
      if (g_calls % 2 == 1) {
        errno = EINTR;
        return -1;
      }
      break;
    case reads::fail_second_block:
      // Judged by where a read starts, not where it ends, so a request at offset 0 is still
      // served.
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
  // Runs even when an ASSERT leaves a case early, so the replaced read does not carry over into
  // the next case.
  void TearDown() override { sl_set_io(nullptr); }
  // The caller owns the descriptor and closes it. A failed open is recorded as a failure and still
  // returned.
  int open_file(const std::string& data) {
    int fd = ::open(dir_.write_file("f", data).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  TempDir dir_;
};

TEST_F(Signature, IsTheTagAndTheContentDigestWhateverTheReadsDo) {
  // The sizes sit on the edges of the block loop: nothing, a single byte, exactly one block, one
  // byte into the second block, and several MiB with an uneven tail.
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
      // Filled with a known pattern so that a byte the call leaves unwritten does not pass for
      // part of the result.
      std::memset(sig, 0xCC, sizeof sig);
      EXPECT_EQ(SLCalculateFileSignature(fd, sig, nullptr), 0) << size;
      EXPECT_EQ(std::vector<uint8_t>(sig, sig + sizeof sig), want)
          << "size " << size << " mode " << static_cast<int>(mode);
      // Seeking by 0 from the current position reports the offset without moving it.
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
  // The third read comes back full and tells nothing about the end of the file; it takes a fourth,
  // returning 0, to show it. Smaller requests would push the count above 4.
  EXPECT_EQ(g_calls, 4) << "three full blocks and the end";
  ::close(fd);
}

TEST_F(Signature, ReadFailureFailsAndZeroes) {
  sl_io io{test_pread};
  sl_set_io(&io);
  g_reads = reads::fail_second_block;
  // The first block arrives and the error comes only at the second, so part of the content has
  // already been read when the call fails. None of that partial result may reach sig.
  int fd = open_file(content_of(kSLReadBlock + 10));
  uint8_t sig[kSLSignatureBytes];
  std::memset(sig, 0xCC, sizeof sig);
  errno = 0;
  EXPECT_EQ(SLCalculateFileSignature(fd, sig, nullptr), -1);
  EXPECT_EQ(errno, EIO);
  for (uint8_t b : sig) EXPECT_EQ(b, 0);
  ::close(fd);

  // With the replacement gone, the error comes from the system's own read.
  sl_set_io(nullptr);
  errno = 0;
  EXPECT_EQ(SLCalculateFileSignature(-1, sig, nullptr), -1) << "a bad descriptor";
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Signature, BuiltOverRangesIsTheSignatureOfTheWholeFile) {
  const size_t size = 2 * kSLReadBlock + 77;
  const std::string data = content_of(size);
  const std::vector<uint8_t> want = expected_signature(data);
  struct row {
    const char* name;
    // Each cut ends one range, not included, and starts the next. The row 1000, 1000, 1000, two
    // blocks gives 0 to 1000, two empty ranges, 1000 to the end of the second block, and then the
    // last 77 bytes.
    std::vector<uint64_t> cuts;  // the ranges end at these offsets, then the rest to the end
  };
  const row rows[] = {
      {"all at once", {}},
      {"a byte, then the rest", {1}},
      {"across a block", {kSLReadBlock - 3, kSLReadBlock + 5}},
      {"empty ranges between", {1000, 1000, 1000, 2 * kSLReadBlock}},
      {"up to the very end, then nothing", {size}},
  };
  int fd = open_file(data);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SLSignatureBuilder* b = sl_signature_builder_create();
    ASSERT_NE(b, nullptr);
    uint64_t from = 0;
    for (uint64_t cut : r.cuts) {
      EXPECT_EQ(sl_signature_builder_add(b, fd, from, cut), 0);
      from = cut;
    }
    // In the row whose cut is the size itself, this range starts at the end of the file and finds
    // nothing, which must still count as success.
    EXPECT_EQ(sl_signature_builder_add(b, fd, from, kSLToEnd), 0);
    uint8_t sig[kSLSignatureBytes];
    EXPECT_EQ(sl_signature_builder_finish(b, sig), 0);
    EXPECT_EQ(std::vector<uint8_t>(sig, sig + sizeof sig), want);
    sl_signature_builder_free(b);
  }
  // A read that fails spoils the builder for good.
  sl_io io{test_pread};
  sl_set_io(&io);
  g_reads = reads::fail_second_block;
  SLSignatureBuilder* b = sl_signature_builder_create();
  EXPECT_EQ(sl_signature_builder_add(b, fd, 0, 10), 0);
  EXPECT_EQ(sl_signature_builder_add(b, fd, 10, kSLToEnd), -1);
  sl_set_io(nullptr);
  // Reads work again by now, so this -1 can only come from a failure the builder remembers.
  // Accepting more ranges would give a digest over content with a hole in it.
  EXPECT_EQ(sl_signature_builder_add(b, fd, 10, kSLToEnd), -1);
  uint8_t sig[kSLSignatureBytes];
  EXPECT_EQ(sl_signature_builder_finish(b, sig), -1);
  for (uint8_t x : sig) EXPECT_EQ(x, 0);
  sl_signature_builder_free(b);
  ::close(fd);
}

TEST(ChunkLayout, CountsAndLengthsFollowTheSize) {
  struct Case {
    uint64_t size;
    uint64_t count;
    uint32_t last;  // length of the last chunk
  };
  // The count is the size divided by the chunk size, rounded up. The last row fixes the chunk size
  // at 4 MiB, as 2^40 bytes make 2^18 chunks with a full last one, and its size does not fit in 32
  // bits, so a narrowed value would show.
  const Case cases[] = {{0, 0, 0},
                        {1, 1, 1},
                        {kSLChunkSize - 1, 1, static_cast<uint32_t>(kSLChunkSize - 1)},
                        {kSLChunkSize, 1, static_cast<uint32_t>(kSLChunkSize)},
                        {kSLChunkSize + 1, 2, 1},
                        {uint64_t{1} << 40, uint64_t{1} << 18, static_cast<uint32_t>(kSLChunkSize)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(sl_chunk_count(c.size), c.count);
    if (c.count > 0) {
      EXPECT_EQ(sl_chunk_length(c.size, c.count - 1), c.last);
      EXPECT_EQ(sl_chunk_length(c.size, 0), c.count > 1 ? kSLChunkSize : c.last);
    }
    EXPECT_EQ(sl_chunk_length(c.size, c.count), 0u);  // past the end
  }
}

TEST_F(Signature, ChunksOfAFileAreNamedByTheirDigests) {
  const std::string data = content_of(kSLChunkSize + 3);
  int fd = open_file(data);
  std::vector<SLChunk> chunks;
  // Short reads force each chunk's digest to be put together from many pieces.
  g_reads = reads::short_reads;
  sl_io io{test_pread};
  sl_set_io(&io);
  ASSERT_EQ(sl_chunk_file(fd, data.size(), 0x77, &chunks), 0);
  ASSERT_EQ(chunks.size(), 2u);
  for (const SLChunk& c : chunks) {
    unsigned char digest[kSha256DigestLength];
    // Hashes the bytes the record claims to cover, so a wrong offset or length shows up as a wrong
    // digest too.
    ASSERT_EQ(sha256(data.data() + c.offset, c.length, digest), 0);
    EXPECT_EQ(std::memcmp(c.hash, digest, sizeof digest), 0);
    EXPECT_EQ(c.item_id, 0x77u);
  }
  EXPECT_EQ(chunks[1].offset, kSLChunkSize);
  EXPECT_EQ(chunks[1].length, 3u);
  // A file shorter than the size it should have is an error, not a short chunk.
  EXPECT_EQ(sl_chunk_file(fd, data.size() + 1, 0x77, &chunks), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
}

TEST(ChunkRegistry, ChunksBelongToRegisteredFilesOnly) {
  SLRegistry* r = SLRegistryCreate();
  const uint8_t sum[kSLSignatureBytes] = {kSLSignatureTag, 1};
  SLChunk c;
  c.item_id = 5;
  c.length = 10;
  c.hash[0] = 0xAB;
  std::vector<SLChunk> got;
  EXPECT_EQ(SLRegisterChunk(r, c), -1);  // no such file yet
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(SLGetRegisteredChunksForItemID(r, 5, &got), -1);
  EXPECT_EQ(SLRegisterFile(r, 0, sum), -1);
  ASSERT_EQ(SLRegisterFile(r, 5, sum), 0);
  ASSERT_EQ(SLRegisterChunk(r, c), 0);
  // The same hash at another offset is a second chunk of the file, because chunks are told apart
  // by offset.
  c.offset = kSLChunkSize;
  ASSERT_EQ(SLRegisterChunk(r, c), 0);
  ASSERT_EQ(SLRegisterChunk(r, c), 0);  // the same offset again replaces it
  ASSERT_EQ(SLGetRegisteredChunksForItemID(r, 5, &got), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(SLRegisteredChunkLength(got[1]), 10u);
  SLChunk found;
  uint8_t file_sum[kSLSignatureBytes];
  // The lookup goes by hash and length together and also hands back the signature the owning file
  // was registered with.
  ASSERT_TRUE(SLFindRegisteredChunk(r, c.hash, 10, &found, file_sum));
  EXPECT_EQ(found.item_id, 5u);
  EXPECT_EQ(std::memcmp(file_sum, sum, sizeof sum), 0);
  EXPECT_FALSE(SLFindRegisteredChunk(r, c.hash, 11, &found, file_sum));  // another length
  // Registering the file again starts its list afresh; unregistering forgets it.
  ASSERT_EQ(SLRegisterFile(r, 5, sum), 0);
  ASSERT_EQ(SLGetRegisteredChunksForItemID(r, 5, &got), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(SLUnregisterFile(r, 5), 0);
  EXPECT_EQ(SLUnregisterFile(r, 5), -1);
  EXPECT_FALSE(SLFindRegisteredChunk(r, c.hash, 10, &found, file_sum));
  SLRegistryDestroy(r);
}

TEST(ChunkRegistry, AnOpenedRegistryIsThereAgainAfterAReopen) {
  TempDir dir;
  const std::string path = dir.sub("chunks.db");
  const uint8_t sum[kSLSignatureBytes] = {kSLSignatureTag, 9};
  SLRegistry* r = SLRegistryOpen(path.c_str());
  ASSERT_NE(r, nullptr);
  SLChunk c;
  // An id wider than 32 bits, and below a hash whose last byte is set, so that a value cut short
  // on its way to disk or back would be noticed.
  c.item_id = 0x0003000000000042;
  c.length = 1234;
  c.hash[31] = 0x5A;
  ASSERT_EQ(SLRegisterFile(r, c.item_id, sum), 0);
  ASSERT_EQ(SLRegisterChunk(r, c), 0);
  // Added and removed before the close, so the reopened registry must have kept the removal as
  // well as the additions.
  ASSERT_EQ(SLRegisterFile(r, 7, sum), 0);
  ASSERT_EQ(SLUnregisterFile(r, 7), 0);
  SLRegistryDestroy(r);
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = SLRegistryOpen(path.c_str());
  ASSERT_NE(r, nullptr);
  std::vector<SLChunk> got;
  ASSERT_EQ(SLGetRegisteredChunksForItemID(r, c.item_id, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length, 1234u);
  EXPECT_EQ(got[0].hash[31], 0x5A);
  SLChunk found;
  uint8_t file_sum[kSLSignatureBytes];
  ASSERT_TRUE(SLFindRegisteredChunk(r, c.hash, 1234, &found, file_sum));
  EXPECT_EQ(std::memcmp(file_sum, sum, sizeof sum), 0);
  EXPECT_NE(SLGetRegisteredChunksForItemID(r, 7, &got), 0);  // unregistered stays gone
  SLRegistryDestroy(r);
  // Opening creates the database file but not the folders above it.
  EXPECT_EQ(SLRegistryOpen(dir.sub("no/such/folder/chunks.db").c_str()), nullptr);
}

}  // namespace
}  // namespace ovd::slivren
