#include "transfer/ov_read_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/basaltnet/read_stream.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace ovd {
namespace {

namespace net = basaltnet;
using testing::wait_until;

// Not periodic in the stash size, so a byte out of place across the wrap shows.
uint8_t pattern(size_t i) { return static_cast<uint8_t>((i % 251) ^ (i / 4093)); }

// Feeds a stream from its own thread, waiting for room like a socket reader would.
class Producer {
 public:
  explicit Producer(net::BSReadStream* s) : stream_(s) {
    net::bs_read_stream_set_space_callback(s, &Producer::on_space, this);
  }
  ~Producer() {
    if (thread_.joinable()) thread_.join();
    net::bs_read_stream_set_space_callback(stream_, nullptr, nullptr);
  }
  // Writes bytes [from, to) of the pattern; false when the stream stopped taking them.
  bool feed(size_t from, size_t to) {
    std::vector<uint8_t> bytes;
    for (size_t i = from; i < to; ++i) bytes.push_back(pattern(i));
    size_t done = 0;
    while (done < bytes.size()) {
      done += net::bs_read_stream_write(stream_, bytes.data() + done, bytes.size() - done);
      if (done == bytes.size()) break;
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            return net::bs_read_stream_space(stream_) > 0 || net::bs_read_stream_is_closed(stream_);
          }))
        return false;
      if (net::bs_read_stream_is_closed(stream_)) return false;
    }
    return true;
  }
  void feed_in_background(size_t from, size_t to, bool end) {
    thread_ = std::thread([=, this] {
      if (feed(from, to) && end) net::bs_read_stream_end(stream_);
    });
  }

 private:
  static void on_space(void* info) {
    auto* p = static_cast<Producer*>(info);
    std::lock_guard<std::mutex> lock(p->mu_);
    p->cv_.notify_all();
  }
  net::BSReadStream* stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

struct StashState {
  uint32_t paused, count, read_pos, write_pos;
};

StashState state_of(OVReadStream* r) {
  std::lock_guard<std::recursive_mutex> lock(r->lock);
  return {r->paused, r->stash_count, r->read_pos, r->write_pos};
}

class ReadStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = net::bs_read_stream_create(0);
    reader_ = _OVNewReadStream(stream_);
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    ov_read_stream_release(reader_);
    basalt::bs_release(stream_);
  }
  net::BSReadStream* stream_ = nullptr;
  OVReadStream* reader_ = nullptr;
};

TEST_F(ReadStreamTest, SlowReaderPausesAtFullStashAndGetsEveryByteInOrderAcrossTheWrap) {
  constexpr size_t kTotal = 3 * kOVReadStreamStashSize + 777;
  Producer producer(stream_);
  ASSERT_TRUE(producer.feed(0, 10000));
  ASSERT_TRUE(wait_until([&] { return state_of(reader_).count == 10000; }));

  size_t got = 0;
  uint8_t buf[kOVReadStreamReadSize];
  auto read_and_check = [&](long expect) {
    long n = OVReadStreamRead(reader_, buf);
    ASSERT_EQ(n, expect);
    for (long i = 0; i < n; ++i) ASSERT_EQ(buf[i], pattern(got + i)) << "at byte " << got + i;
    got += static_cast<size_t>(n);
  };
  for (int i = 0; i < 9; ++i) read_and_check(1024);

  // The rest comes while the reader is away: the stash fills past its end and wraps to meet the
  // reader, then the stream leaves the run loop and the producer is held up.
  producer.feed_in_background(10000, kTotal, true);
  ASSERT_TRUE(wait_until([&] {
    StashState s = state_of(reader_);
    return s.paused == 1 && net::bs_read_stream_space(stream_) == 0;
  }));
  StashState full = state_of(reader_);
  EXPECT_EQ(full.count, kOVReadStreamStashSize);
  EXPECT_EQ(full.read_pos, 9216u);
  EXPECT_EQ(full.write_pos, 9216u);

  while (got < kTotal) {
    long n = OVReadStreamRead(reader_, buf);
    ASSERT_GT(n, 0) << "after " << got << " bytes";
    for (long i = 0; i < n; ++i) ASSERT_EQ(buf[i], pattern(got + i)) << "at byte " << got + i;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(OVReadStreamRead(reader_, buf), 0);
}

std::string read_all(net::BSReadStream* s) {
  uint8_t buf[64];
  const long n = net::bs_read_stream_read(s, buf, sizeof buf);
  return n > 0 ? std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)) : "";
}

// Fills the region the stream lends with text (at most its length): the count written.
size_t fill_lent(net::BSReadStream* s, const std::string& text, size_t* lent) {
  uint8_t* where = nullptr;
  *lent = net::bs_read_stream_prepare(s, &where);
  const size_t n = std::min(*lent, text.size());
  if (n > 0) std::memcpy(where, text.data(), n);
  return n;
}

TEST(ReadStreamLending, LentRegionsFollowTheBufferedBytesAcrossTheWrap) {
  net::BSReadStream* s = net::bs_read_stream_create(10);
  ASSERT_TRUE(net::bs_read_stream_open(s));
  bool space = false;
  net::bs_read_stream_set_space_callback(s, [](void* info) { *static_cast<bool*>(info) = true; },
                                         &space);
  size_t lent = 0;
  ASSERT_EQ(net::bs_read_stream_write(s, "abcdef", 6), 6u);
  uint8_t four[4];
  ASSERT_EQ(net::bs_read_stream_read(s, four, 4), 4);
  // Up to the end of the buffer, then from its front.
  net::bs_read_stream_commit(s, fill_lent(s, "ghijkl", &lent));
  EXPECT_EQ(lent, 4u);
  net::bs_read_stream_commit(s, fill_lent(s, "kl", &lent));
  EXPECT_EQ(lent, 4u);
  EXPECT_EQ(read_all(s), "efghijkl");

  // A region lent while buffered bytes remain stays where it was when they are all read.
  ASSERT_EQ(net::bs_read_stream_write(s, "mn", 2), 2u);
  const size_t n = fill_lent(s, "opq", &lent);
  EXPECT_EQ(read_all(s), "mn");
  net::bs_read_stream_commit(s, n);
  EXPECT_EQ(read_all(s), "opq");

  // Full, it lends nothing, and a read makes room and tells the producer.
  ASSERT_EQ(net::bs_read_stream_write(s, "0123456789", 10), 10u);
  uint8_t* where = reinterpret_cast<uint8_t*>(&lent);
  EXPECT_EQ(net::bs_read_stream_prepare(s, &where), 0u);
  EXPECT_EQ(where, nullptr);
  EXPECT_FALSE(space);
  ASSERT_EQ(net::bs_read_stream_read(s, four, 4), 4);
  EXPECT_TRUE(space);
  net::bs_read_stream_commit(s, fill_lent(s, "wxyz", &lent));
  EXPECT_EQ(read_all(s), "456789wxyz");

  // Nothing is lent once the stream has ended, and nothing is added by a late commit.
  net::bs_read_stream_commit(s, fill_lent(s, "late", &lent));
  net::bs_read_stream_end(s);
  EXPECT_EQ(net::bs_read_stream_prepare(s, &where), 0u);
  net::bs_read_stream_commit(s, 3);
  EXPECT_EQ(read_all(s), "late");
  EXPECT_FALSE(net::bs_read_stream_has_bytes_available(s));
  net::bs_read_stream_close(s);
  basalt::bs_release(s);
}

TEST_F(ReadStreamTest, SecondConcurrentReaderIsRefused) {
  testing::LogCapture log;
  uint8_t first[kOVReadStreamReadSize];
  long first_result = 0;
  std::thread t([&] { first_result = OVReadStreamRead(reader_, first); });
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::recursive_mutex> lock(reader_->lock);
    return reader_->reading == 1;
  }));
  uint8_t second[kOVReadStreamReadSize];
  EXPECT_EQ(OVReadStreamRead(reader_, second), -1);
  EXPECT_TRUE(log.contains("attempt to read while stream"));

  Producer producer(stream_);
  ASSERT_TRUE(producer.feed(0, kOVReadStreamReadSize));
  t.join();
  EXPECT_EQ(first_result, 1024);
  EXPECT_EQ(first[1023], pattern(1023));
}

struct EndCase {
  const char* name;
  size_t bytes;
  bool fail;
  std::vector<long> reads;
};

TEST(ReadStreamEnd, EndAndErrorAfterTheBytesBeforeThem) {
  const EndCase cases[] = {
      {"end after bytes", 1500, false, {1024, 476, 0, 0}},
      {"error after bytes", 1500, true, {1024, 476, -1, -1}},
      {"end at once", 0, false, {0}},
      {"error at once", 0, true, {-1}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    net::BSReadStream* s = net::bs_read_stream_create(0);
    OVReadStream* r = _OVNewReadStream(s);
    ASSERT_NE(r, nullptr);
    {
      Producer producer(s);
      ASSERT_TRUE(producer.feed(0, c.bytes));
    }
    if (c.fail) net::bs_read_stream_fail(s, nullptr);
    else net::bs_read_stream_end(s);
    uint8_t buf[kOVReadStreamReadSize];
    for (long want : c.reads) EXPECT_EQ(OVReadStreamRead(r, buf), want);
    EXPECT_EQ(log.contains("huh? kBSStreamEventErrorOccurred"), c.fail);
    EXPECT_TRUE(net::bs_read_stream_is_closed(s));
    ov_read_stream_release(r);
    EXPECT_FALSE(log.contains("released read stream before it ended"));
    basalt::bs_release(s);
  }
}

struct BlockCase {
  const char* name;
  size_t bytes;   // fed from another thread while the reader waits
  bool fail;      // the stream fails after them instead of ending
  uint32_t size;  // asked of each read
  std::vector<long> reads;
};

TEST(ReadStreamBlocks, ALargeReadWaitsForAllItAsksOrTheEnd) {
  constexpr uint32_t kStash = kOVReadStreamStashSize;
  const BlockCase cases[] = {
      {"a whole body in one read", 300000, false, 300000, {300000, 0}},
      {"more asked than comes", 5000, false, 65536, {5000, 0}},
      {"blocks across a full stash", 3 * kStash + 5, false, kStash / 2,
       {kStash / 2, kStash / 2, kStash / 2, kStash / 2, kStash / 2, kStash / 2, 5, 0}},
      {"an error after part of it", 5000, true, 65536, {5000, -1}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    net::BSReadStream* s = net::bs_read_stream_create(0);
    OVReadStream* r = _OVNewReadStream(s);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> buf(c.size);
    size_t got = 0;
    {
      Producer producer(s);
      std::thread feeder([&] {
        if (!producer.feed(0, c.bytes)) return;
        if (c.fail) net::bs_read_stream_fail(s, nullptr);
        else net::bs_read_stream_end(s);
      });
      for (long want : c.reads) {
        const long n = OVReadStreamReadInto(r, buf.data(), c.size);
        EXPECT_EQ(n, want) << "after " << got << " bytes";
        for (long i = 0; i < n; ++i) ASSERT_EQ(buf[i], pattern(got + i)) << "at byte " << got + i;
        if (n > 0) got += static_cast<size_t>(n);
      }
      feeder.join();
    }
    EXPECT_EQ(got, c.bytes);
    ov_read_stream_release(r);
    basalt::bs_release(s);
  }
}

TEST_F(ReadStreamTest, AReaderGivenUpUnreadClosesTheStreamQuietly) {
  testing::LogCapture log;
  Producer producer(stream_);
  ASSERT_TRUE(producer.feed(0, 5000));
  ASSERT_TRUE(wait_until([&] { return state_of(reader_).count == 5000; }));
  ov_read_stream_release_unread(reader_);
  reader_ = nullptr;
  EXPECT_TRUE(net::bs_read_stream_is_closed(stream_));
  EXPECT_FALSE(log.contains("released read stream before it ended"));
}

TEST_F(ReadStreamTest, ReaderGivenUpWhilePausedClosesTheStream) {
  testing::LogCapture log;
  Producer producer(stream_);
  producer.feed_in_background(0, 2 * kOVReadStreamStashSize, true);
  ASSERT_TRUE(wait_until([&] { return state_of(reader_).paused == 1; }));
  ov_read_stream_release(reader_);
  reader_ = nullptr;
  // The producer, held up by the full stream, is let go rather than kept waiting forever.
  EXPECT_TRUE(net::bs_read_stream_is_closed(stream_));
  EXPECT_TRUE(log.contains("released read stream before it ended"));
}

}  // namespace
}  // namespace ovd
