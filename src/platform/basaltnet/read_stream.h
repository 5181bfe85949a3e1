// A read stream fed in chunks by a producer (the HTTP server feeds request bodies this way) and
// read by one client on a run loop, through events.
//
// The producer writes into a bounded buffer and stops when a write is short; the stream calls
// its space callback when room opens again (or when the client closes it), so the producer can
// resume reading from its socket. The client sets a callback for the events it wants, schedules
// the stream on a run loop and opens it; events run on that loop's thread, never while the
// stream is unscheduled. Bytes written before an end or an error are all delivered first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/basalt/runloop.h"
#include "platform/basalt/values.h"

namespace ovd::basaltnet {

struct BSReadStream;

enum : unsigned {
  kBSStreamEventHasBytesAvailable = 0x2,
  kBSStreamEventErrorOccurred = 0x8,
  kBSStreamEventEndEncountered = 0x10,
};

struct BSStreamClientContext {
  long version;  // 0
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  basalt::BSString* (*copy_description)(const void* info);
};

using BSReadStreamClientCallBack = void (*)(BSReadStream* stream, unsigned event, void* info);

// The producer's buffer when none is given.
constexpr size_t kBSReadStreamDefaultCapacity = 65536;

// ---- Producer side (any thread) ----

// A new stream whose buffer holds at most capacity bytes (0: the default).
BSReadStream* bs_read_stream_create(size_t capacity);
// Takes as many of the bytes as fit and returns that count (0 once the stream has ended, failed
// or been closed).
size_t bs_read_stream_write(BSReadStream* s, const void* bytes, size_t length);
// Lends the free part of the buffer that follows the buffered bytes, so the producer fills it in
// place (a socket read, say): its length and *where; 0 (and a null *where) when the buffer is
// full, which counts as a short write, or once the stream has ended, failed or been closed. The
// region stays valid while the stream is retained; nothing else may be written before the commit.
size_t bs_read_stream_prepare(BSReadStream* s, uint8_t** where);
// Adds the first length bytes of the lent region to the stream (dropped once it is closed).
void bs_read_stream_commit(BSReadStream* s, size_t length);
// Room left in the buffer.
size_t bs_read_stream_space(BSReadStream* s);
// fn(info) runs after a short write once room opens again, and once when the client closes the
// stream; on the thread that made the room (the client's), never under the stream's lock.
void bs_read_stream_set_space_callback(BSReadStream* s, void (*fn)(void* info), void* info);
// No more bytes will come.
void bs_read_stream_end(BSReadStream* s);
// The source failed; error is retained (null makes a connection-lost error).
void bs_read_stream_fail(BSReadStream* s, const basalt::BSError* error);
// True once the client has closed the stream.
bool bs_read_stream_is_closed(BSReadStream* s);

// ---- Client side ----

// Sets (or with a null callback clears) the client. The context's retain runs on info now and
// its release when the client is replaced or cleared. False when the stream is closed.
bool bs_read_stream_set_client(BSReadStream* s, unsigned events, BSReadStreamClientCallBack cb,
                               const BSStreamClientContext* context);
void bs_read_stream_schedule(BSReadStream* s, basalt::BSRunLoop* rl);
void bs_read_stream_unschedule(BSReadStream* s, basalt::BSRunLoop* rl);
// Opens the stream; false (with the error in bs_read_stream_copy_error) when it cannot be.
bool bs_read_stream_open(BSReadStream* s);
bool bs_read_stream_has_bytes_available(BSReadStream* s);
// Copies up to max buffered bytes: the count; 0 when none are buffered (at the end, or nothing
// has come yet: the client waits for the next event); -1 after an error once the bytes before
// it are read, or when the stream is not open.
long bs_read_stream_read(BSReadStream* s, uint8_t* buffer, size_t max);
// Ends the client's use: no further events, the client is cleared, the producer is told.
void bs_read_stream_close(BSReadStream* s);
// The stream's error (retained for the caller), or null.
basalt::BSError* bs_read_stream_copy_error(BSReadStream* s);

}  // namespace ovd::basaltnet
