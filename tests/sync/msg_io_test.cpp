/*
 * Checks how a received body is split into lines, words and counted data blocks, what of it
 * reaches the log, and how formatted text is appended to an outgoing message. A line or block
 * handed out stays part of the body until the reader moves on or msg_release_current is called,
 * and the tests follow this through the message's remaining count. The exception is a last line
 * without a line feed, which is copied into a buffer and consumed at once. An empty line ends a
 * message; running out of bytes before one is an error.
 */
#include "sync/msg_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace ovd {
namespace {

using testing::LogCapture;

msg_context_ptr received(const std::string& body) {
  basalt::BSData* data =
      basalt::bs_data_create(basalt::kBSAllocatorDefault, body.data(), body.size());
  msg_context_ptr m(msg_context_create_from_request(data, nullptr, nullptr));
  // The creating reference is dropped here while the tests go on reading the body, so the context
  // must keep its own hold on the data.
  basalt::bs_release(data);
  return m;
}

// A reader over its own received body, released at the end as the dispatcher does.
struct Reading {
  explicit Reading(const std::string& body) : m(received(body)) {
    r = std::make_unique<msg_reader>();
    // The reader only borrows the message; m owns it.
    r->message = m.get();
  }
  // The destructor body runs before the members are destroyed, so the message is still alive when
  // the current line is given back to it.
  ~Reading() { msg_release_current(r.get()); }
  // Copies the words, because argv is filled anew by the next read.
  std::vector<std::string> words() const {
    return std::vector<std::string>(r->argv, r->argv + r->argc);
  }
  msg_context_ptr m;
  std::unique_ptr<msg_reader> r;
};

using Words = std::vector<std::string>;

TEST(MsgGetLine, FindsTheEndOfALine) {
  struct Case {
    const char* name;
    std::string body;
    const char* line;  // null: no line
    // One more than the text: "knowledge 0x1" has 13 characters and gives 14. The extra byte is
    // the line feed, or the terminator for a line copied to the buffer. Without a line, -1 means
    // the end of the body and 0 a last line that is too long.
    int64_t length;
    bool from_buffer;
  };
  // With its terminator this fills 2048 bytes, the most a copied last line may take; one more
  // character is refused. The string must outlive the table, which keeps a pointer into it.
  const std::string k2047(2047, 'x');
  // A line feed inside quotes belongs to the line only after the item-file command. The peer-info
  // row is cut at its first line feed: 12 characters plus that byte make 13. The item-filex row is
  // treated like item-file because its first nine bytes are the same.
  const Case cases[] = {
      {"plain", "knowledge 0x1\nrest\n", "knowledge 0x1", 14, false},
      {"empty line", "\n", "", 1, false},
      {"end of body", "", nullptr, -1, false},
      {"last line without line feed", "0123456789", "0123456789", 11, true},
      {"longest last line", k2047, k2047.c_str(), 2048, true},
      {"last line over the buffer", std::string(2048, 'x'), nullptr, 0, false},
      {"much longer last line", std::string(3000, 'x'), nullptr, 0, false},
      {"line feed in quotes of an item line", "item-file \"a\nb\" 1\n", "item-file \"a\nb\" 1",
       18, false},
      {"line feed in quotes of another line", "peer-info \"a\nb\" 1\n", "peer-info \"a", 13,
       false},
      {"escaped quote keeps the item line in quotes", "item-file \"x\\\"\ny\" 1\n",
       "item-file \"x\\\"\ny\" 1", 20, false},
      {"escaped line feed does not end the line", "a\\\nb\n", "a\\\nb", 5, false},
      {"only the first nine bytes are the command", "item-filex \"a\nb\"\n", "item-filex \"a\nb\"",
       17, false},
      {"short line is not an item line", "item\n", "item", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg_context_ptr m = received(c.body);
    char buffer[kMsgLineBufferSize];
    // No case expects this value, so a call that leaves the length unset is noticed.
    int64_t length = 12345;
    const char* line = msggetline(m.get(), buffer, &length);
    EXPECT_EQ(length, c.length);
    if (c.line == nullptr) {
      EXPECT_EQ(line, nullptr);
      EXPECT_EQ(m->remaining, c.body.size()) << "a refused line consumes nothing";
      continue;
    }
    ASSERT_NE(line, nullptr);
    // Comparing as a C string also shows that a line left in place is terminated where its line
    // feed stood.
    EXPECT_EQ(std::string(line), c.line);
    EXPECT_EQ(line == buffer, c.from_buffer);
    // A line in place is consumed by the reader later; a copied one is already gone.
    EXPECT_EQ(m->remaining, c.from_buffer ? 0 : c.body.size());
  }
}

TEST(MsgReader, ReadsBodiesLineByLine) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Words> lines;  // before the end of the message, or before the failure
    // Both outcomes stop the loop below. A proper end gives 0 with no words, a failure gives -1,
    // and a caller must tell the two apart.
    bool ends;                 // true: an empty line ended it; false: the next read failed
    const char* logged;        // a line the failure must log
  };
  // A line of blanks has no words but is not empty, so it has to fail; otherwise it would pass for
  // the end of the message. The peer-info row fails because the cut at the line feed leaves its
  // quote open.
  const Case cases[] = {
      {"only the end", "\n", {}, true, nullptr},
      {"two commands", "local-rank 5\nknowledge 0x1 \"a b\"\n\n",
       {{"local-rank", "5"}, {"knowledge", "0x1", "a b"}}, true, nullptr},
      {"no final empty line", "local-rank 5\n", {{"local-rank", "5"}}, false, "read error"},
      {"short last line comes from the buffer", "local-rank 5\nknowledge",
       {{"local-rank", "5"}, {"knowledge"}}, false, "read error"},
      {"last line longer than the buffer", "local-rank 5\n" + std::string(3000, 'k'),
       {{"local-rank", "5"}}, false, "read error"},
      {"raw line feed inside an item line", "item-file 0x2 \"a\nb\" 7\n\n",
       {{"item-file", "0x2", "a\nb", "7"}}, true, nullptr},
      {"raw line feed inside another line", "peer-info \"a\nb\"\n\n", {}, false,
       "could not parse line: 'peer-info'"},
      {"escaped quote in an item line", "item-file \"x\\\"\ny\" 1\n\n",
       {{"item-file", "x\"\ny", "1"}}, true, nullptr},
      {"blanks only", "local-rank 5\n \t \n\n", {{"local-rank", "5"}}, false,
       "could not parse line"},
      {"trailing backslash on the last line", "local-rank 5\nalias-map \\", {{"local-rank", "5"}},
       false, "could not parse line"},
      {"carriage return stays in the last word", "local-rank 5\r\n\n", {{"local-rank", "5\r"}},
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading rd(c.body);
    LogCapture cap;
    std::vector<Words> got;
    int rc = 0;
    while ((rc = msg_get_next_line(rd.r.get())) == 0 && rd.r->argc > 0) got.push_back(rd.words());
    EXPECT_EQ(got, c.lines);
    if (c.ends) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(rd.r->argc, 0);
      // Even with no words argv[0] is an empty string, so it can be compared without looking at
      // argc first.
      EXPECT_STREQ(rd.r->argv[0], "");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(cap.contains(c.logged)) << c.logged;
    }
  }
}

TEST(MsgReader, ConsumesALineOnlyWhenItMovesOn) {
  // The first line takes 20 bytes, the second 13 and the last 1, so remaining goes 34, 14, 14 for
  // the repeat, 1, and 0 after the release.
  const std::string body = "get-items 0 \"h\" 1 1\n0x1 ab 'tok'\n\n";
  Reading rd(body);
  ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
  EXPECT_EQ(rd.m->remaining, body.size()) << "the current line stays in the body";
  ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
  EXPECT_EQ(rd.words(), (Words{"0x1", "ab", "tok"}));
  const uint64_t before = rd.m->remaining;
  // The flag serves one read: the reader clears it when it hands out the same line again.
  rd.r->push_back = true;
  ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
  EXPECT_EQ(rd.words(), (Words{"0x1", "ab", "tok"})) << "pushed back: the same line again";
  EXPECT_EQ(rd.m->remaining, before) << "nothing consumed";
  EXPECT_FALSE(rd.r->push_back);
  ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
  EXPECT_EQ(rd.r->argc, 0);
  // The empty line was read but still counts as the current one; only the release takes its byte
  // from the body.
  msg_release_current(rd.r.get());
  EXPECT_EQ(rd.m->remaining, 0u);
}

TEST(MsgReader, DataBlocks) {
  struct Case {
    const char* name;
    size_t block_bytes;  // bytes that follow the command line in the body
    uint64_t count;      // asked for
    int rc;
    const char* logged;
  };
  // The limit is checked apart from what the body holds: one byte over it is refused even when all
  // the bytes are there. The 3000-byte row shows that a short body is reported the same way for
  // blocks longer than a line buffer.
  const Case cases[] = {
      {"empty block", 0, 0, 0, nullptr},
      {"block of the whole rest", 5, 5, 0, nullptr},
      {"part of the rest", 9, 5, 0, nullptr},
      {"larger than the rest", 5, 6, -1, "expected to read 6 bytes but only got 5"},
      {"larger than the rest and the buffer", 3000, 3001, -1,
       "expected to read 3001 bytes but only got 3000"},
      {"largest block", kMsgMaxDataBlock, kMsgMaxDataBlock, 0, nullptr},
      {"over the largest block, though the body holds it", kMsgMaxDataBlock + 1,
       kMsgMaxDataBlock + 1, -1, "refusing a data block of 524289 bytes"},
      {"absurd count", 5, UINT64_MAX, -1, "refusing a data block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block(c.block_bytes, '\0');
    // A repeating alphabet instead of one letter makes a block taken from a slightly wrong offset
    // fail the comparison.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    // The 5 in the command is the same for every case. The reader does not interpret it; the size
    // comes from the count passed to msg_get_data.
    Reading rd("meta 5\n" + block);
    ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
    LogCapture cap;
    EXPECT_EQ(msg_get_data(rd.r.get(), c.count), c.rc);
    if (c.rc != 0) {
      EXPECT_TRUE(cap.contains(c.logged)) << c.logged;
      continue;
    }
    ASSERT_NE(rd.r->line, nullptr);
    EXPECT_EQ(std::memcmp(rd.r->line, block.data(), c.count), 0);
    EXPECT_EQ(rd.r->argc, 0) << "a block has no words";
    // The command line before the block is already gone at this point, so what remains is exactly
    // the bytes after it.
    EXPECT_EQ(rd.m->remaining, block.size()) << "the block is consumed when the reader moves on";
    msg_release_current(rd.r.get());
    EXPECT_EQ(rd.m->remaining, block.size() - c.count);
  }
}

TEST(MsgReader, BlockBetweenLines) {
  // The next command follows the fourth byte directly, with no line feed between. The hex escape
  // ends at the k, which is no hex digit; a command starting with a to f would be swallowed by it.
  Reading rd("identity 4\n\x01\x02\n\x04knowledge 1\n\n");
  ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
  ASSERT_EQ(msg_get_data(rd.r.get(), 4), 0);
  EXPECT_EQ(std::string(rd.r->line, 4), std::string("\x01\x02\n\x04"))
      << "a line feed inside a block is data";
  ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
  EXPECT_EQ(rd.words(), (Words{"knowledge", "1"}));
  ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
  EXPECT_EQ(rd.r->argc, 0);
}

TEST(MsgReader, SecretLinesShowOnlyTheirFirstWordAndCount) {
  const std::string kToken = "s3cr3t-t0ken";
  const std::string member = "collection-member 0x1 0x2 0x3 1 \"alice\" \"" + kToken + "\"\n";
  {
    Reading rd(member + member + "\n");
    LogCapture cap;
    ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
    EXPECT_TRUE(cap.contains(kToken)) << "an unmarked line is logged whole";
    // The first line was logged with the token in it, so the capture must be emptied before the
    // marked line is checked.
    cap.clear();
    // The mark has to be set before the read, since the line is logged while it is being read.
    rd.r->secret_lines = true;
    ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
    EXPECT_EQ(rd.r->argc, 7);
    EXPECT_EQ(rd.r->argv[6], kToken) << "the words themselves are whole";
    for (const std::string& l : cap.lines()) {
      EXPECT_EQ(l.find(kToken), std::string::npos) << l;
      EXPECT_EQ(l.find("alice"), std::string::npos) << l;
    }
    EXPECT_TRUE(cap.contains("received buffer: 'collection-member' (7 words"));
  }
  {
    // The quote is never closed, so parsing fails, and the error message must hold back the rest
    // of the line as well.
    Reading rd("collection-member 0x1 \"" + kToken + "\n\n");
    rd.r->secret_lines = true;
    LogCapture cap;
    EXPECT_EQ(msg_get_next_line(rd.r.get()), -1);
    EXPECT_TRUE(cap.contains("could not parse line: 'collection-member'"));
    for (const std::string& l : cap.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  }
  {
    Reading rd("file-meta 12\n\n");
    LogCapture cap;
    ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
    EXPECT_FALSE(cap.contains("file-meta")) << "lines that begin with \"file\" are not logged";
  }
}

TEST(WriteFormattedMsg, AppendsChunksUpToTheBuffer) {
  msg_context* raw = nullptr;
  ASSERT_EQ(msg_context_create(&raw, nullptr), 0);
  msg_context_ptr m(raw);
  LogCapture cap;
  // The longest text that fits together with its terminator; one more character is refused whole
  // instead of being sent cut off.
  const std::string longest(kMsgLineBufferSize - 1, 'w');
  EXPECT_EQ(_write_formatted_msg(m.get(), "%s", (longest + "w").c_str()), -1);
  EXPECT_TRUE(cap.contains("buffer was truncated"));
  EXPECT_EQ(m->is_empty, 1) << "a refused chunk leaves the message empty";
  EXPECT_EQ(m->body, nullptr);
  ASSERT_EQ(_write_formatted_msg(m.get(), "local-rank %llu\n", 5ULL), 0);
  EXPECT_EQ(m->is_empty, 0);
  ASSERT_EQ(_write_formatted_msg(m.get(), "%s", longest.c_str()), 0);
  const size_t length = basalt::bs_data_get_length(m->body);
  // "local-rank 5" and its line feed are 13 bytes. The sum matches exactly because no terminator
  // is stored between chunks.
  EXPECT_EQ(length, 13 + longest.size());
  EXPECT_EQ(_write_formatted_msg(m.get(), "%s", (longest + "w").c_str()), -1);
  EXPECT_EQ(basalt::bs_data_get_length(m->body), length) << "nothing appended";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(m->body)), 13),
            "local-rank 5\n");
}

}  // namespace
}  // namespace ovd
