// The thread that runs all HTTP traffic ("http_runloop"), and a blocking reader over a network
// read stream that is scheduled on it: the reader takes 1024 bytes at a time while the stream's
// events fill a 128 KiB stash ahead of it. While the stash is full the stream is taken off the
// run loop, so nothing more is read from the network until the reader has drained the stash.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/basalt/runloop.h"
#include "platform/basalt/values.h"
#include "platform/basaltnet/read_stream.h"

namespace ovd {

// The run loop of the "http_runloop" thread, which is started by the first call and never ends.
basalt::BSRunLoop* get_http_runloop();

constexpr uint32_t kOVReadStreamStashSize = 131072;
constexpr uint32_t kOVReadStreamReadSize = 1024;

// A reader over one stream (a reference-counted value, "struct OVReadStream").
struct OVReadStream {
  basalt::BSObject* object;  // retain and release go to it
  std::recursive_mutex lock;
  std::condition_variable_any cond;
  basaltnet::BSReadStream* stream;  // retained until closed, then null
  uint8_t ended;
  uint8_t failed;
  uint8_t reading;
  uint8_t* reader_buffer;  // where the blocked reader wants bytes
  uint32_t reader_wanted;  // how many it still wants
  uint32_t paused;          // the stash was full and the stream left the run loop
  uint32_t resume_pending;  // the next callback puts the stream back on the run loop
  uint8_t* stash;           // kOVReadStreamStashSize bytes, made at its first use
  uint32_t read_pos;
  uint32_t write_pos;
  uint32_t stash_count;
  uint8_t unwanted;  // given up unread: its release does not complain
};

// A reader over stream (retained), whose events run on the http_runloop thread; null when the
// stream cannot be opened. Any thread (the work is done on the http_runloop).
OVReadStream* _OVNewReadStream(basaltnet::BSReadStream* stream);

// Reads into buffer (kOVReadStreamReadSize bytes), waiting until it is full or the stream ends
// or fails: the count (1 to 1024), 0 at the end of the stream, -1 on an error that left this
// call with nothing, or when another read is in progress. A null buffer returns 0. Never on the
// http_runloop thread, which delivers the bytes.
long OVReadStreamRead(OVReadStream* reader, uint8_t* buffer);
// The same for size bytes: a body read whole wakes its reader once instead of once a kilobyte.
long OVReadStreamReadInto(OVReadStream* reader, uint8_t* buffer, uint32_t size);

// Both accept null. The last release closes a stream that has not ended.
OVReadStream* ov_read_stream_retain(OVReadStream* reader);
void ov_read_stream_release(OVReadStream* reader);
// Releases a reader whose body nobody read (its request was answered without it).
void ov_read_stream_release_unread(OVReadStream* reader);

}  // namespace ovd
