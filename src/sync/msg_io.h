// Reading a received metadata message line by line and block by block, and appending formatted
// lines to an outgoing one.
//
// A message is a run of protocol lines, each ended by a line feed, with raw blocks (metadata
// blobs, tokens) after some of them, and an empty line at its end. Lines and blocks are used in
// place inside the received body, which is consumed only when the reader moves on; a line's
// line feed is overwritten with its terminator and splitting rewrites it, so a body is read once.
//
// The received body is held whole in memory, so a line without a line feed can only be the
// body's last: it is copied into the reader's buffer when it fits there with its terminator, and
// is a read error otherwise (never cut).
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/http.h"

namespace ovd {

constexpr size_t kMsgLineBufferSize = 2048;
// The largest raw block a message carries (a metadata blob); larger counts are refused before
// anything is allocated.
constexpr uint64_t kMsgMaxDataBlock = 524288;

struct msg_reader {
  msg_context* message = nullptr;  // not owned
  char buffer[kMsgLineBufferSize] = {};
  char* line = nullptr;  // current line or block: in the body, or in buffer
  size_t length = 0;     // body bytes the current line or block takes (consumed at release)
  int32_t argc = 0;
  char** argv = nullptr;   // word vector of the current line (owned)
  bool push_back = false;  // the next msg_get_next_line hands back the current line
  // Set by a handler while it reads lines that carry secrets (tokens): such a line is logged as
  // its first word and its word count only.
  bool secret_lines = false;
};

// The next line of m, NUL-terminated, with its line feed removed, or null. *length is the count
// of body bytes the line takes in place (line feed included), or for a copied last line its size
// plus one; 0 when a last line does not fit in buffer; -1 at the end of the body.
char* msggetline(msg_context* m, char* buffer, int64_t* length);

// Makes the next line current and splits it into argc and argv. An empty line (the end of the
// message) gives argc 0 and argv[0] "". 0, or -1 on a read error (the end of the body included:
// a message ends with an empty line) or a line that does not split into words.
int msg_get_next_line(msg_reader* r);

// Makes the next count bytes current as a block (r->line, r->length), in place in the body. 0,
// or -1 when count is above kMsgMaxDataBlock or fewer bytes are left.
int msg_get_data(msg_reader* r, uint64_t count);

// Consumes and forgets the current line or block; also what ends a reader's use.
void msg_release_current(msg_reader* r);

// Formats one chunk of text (at most kMsgLineBufferSize - 1 bytes) and appends it to m's body,
// clearing its empty mark. 0, or -1 with nothing appended.
int _write_formatted_msg(msg_context* m, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace ovd
