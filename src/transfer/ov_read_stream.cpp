#include "transfer/ov_read_stream.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform/omnivel/log.h"
#include "port/runloop_thread.h"

namespace ovd {

namespace net = basaltnet;

basalt::BSRunLoop* get_http_runloop() {
  static basalt::BSRunLoop* const rl = create_runloop_thread("http_runloop");
  return rl;
}

namespace {

// Set while a stream callback runs on this thread.
thread_local bool t_in_callback = false;

OVReadStream* record_of(basalt::BSTypeRef value) {
  return static_cast<OVReadStream*>(basalt::bs_runtime_instance_bytes(value));
}

// On the http_runloop thread.
void close_stream(OVReadStream* r) {
  net::BSReadStream* s = r->stream;
  if (s == nullptr) return;
  r->stream = nullptr;
  net::bs_read_stream_unschedule(s, get_http_runloop());
  net::bs_read_stream_set_client(s, 0, nullptr, nullptr);
  net::bs_read_stream_close(s);
  basalt::bs_release(s);
}

void* close_stream_on_loop(void* arg) {
  close_stream(static_cast<OVReadStream*>(arg));
  return nullptr;
}

void log_error_of(const char* format, net::BSReadStream* s) {
  basalt::BSError* e = s != nullptr ? net::bs_read_stream_copy_error(s) : nullptr;
  std::string text, info;
  if (basalt::BSString* d = basalt::bs_copy_description(e)) {
    text = basalt::bs_string_get_cstring(d);
    basalt::bs_release(d);
  }
  if (basalt::BSString* d = basalt::bs_copy_description(e != nullptr ? basalt::bs_error_get_user_info(e) : nullptr)) {
    info = basalt::bs_string_get_cstring(d);
    basalt::bs_release(d);
  }
  OVLOG_ERR(format, text.c_str(), info.c_str());
  basalt::bs_release(e);
}

// Moves what the stream has into the waiting reader's buffer, or else into the stash.
// Copies what the stash holds into the waiting reader's buffer. Under r->lock.
void drain_stash(OVReadStream* r) {
  while (r->stash_count > 0 && r->reader_wanted > 0) {
    uint32_t n = std::min({r->stash_count, r->reader_wanted, kOVReadStreamStashSize - r->read_pos});
    std::copy_n(r->stash + r->read_pos, n, r->reader_buffer);
    r->reader_buffer += n;
    r->reader_wanted -= n;
    r->stash_count -= n;
    if (r->stash_count == 0) {
      r->read_pos = 0;
      r->write_pos = 0;
    } else {
      r->read_pos = (r->read_pos + n) % kOVReadStreamStashSize;
    }
  }
  if (r->reader_wanted == 0) r->reader_buffer = nullptr;
}

void take_bytes(OVReadStream* r) {
  net::BSReadStream* s = r->stream;
  if (s == nullptr) return;
  if (!net::bs_read_stream_has_bytes_available(s))
    OVLOG_ERR("we were lied to for stream %p (bufferLength %d, readPos %lu writePos %lu)!\n",
              static_cast<void*>(s), static_cast<int>(r->stash_count),
              static_cast<unsigned long>(r->read_pos), static_cast<unsigned long>(r->write_pos));
  long n = 0;
  if (r->reader_wanted > 0 && r->stash_count == 0) {
    n = net::bs_read_stream_read(s, r->reader_buffer, r->reader_wanted);
    if (n > 0) {
      r->reader_buffer += n;
      r->reader_wanted -= static_cast<uint32_t>(n);
      if (r->reader_wanted == 0) r->reader_buffer = nullptr;
    }
  }
  // Whatever else is there goes into the stash at once: the reader's next reads are then served
  // from it without a wake-up each.
  while (n >= 0 && net::bs_read_stream_has_bytes_available(s)) {
    uint32_t space = kOVReadStreamStashSize - r->stash_count;
    if (space == 0) {
      // A reader still waiting takes from the stash first: pausing now would leave it waiting
      // for bytes that only its next read would resume.
      drain_stash(r);
      if (r->stash_count < kOVReadStreamStashSize) continue;
      // Full: stop taking bytes from the network until the reader has drained the stash.
      r->paused = 1;
      net::bs_read_stream_unschedule(s, get_http_runloop());
      break;
    }
    // Made when first needed and never cleared: a reader that waits with room for the whole
    // body takes it past the stash, and a body's worth of zeroes per request was not free.
    if (r->stash == nullptr)
      r->stash = std::make_unique_for_overwrite<uint8_t[]>(kOVReadStreamStashSize).release();
    uint32_t room = std::min(space, kOVReadStreamStashSize - r->write_pos);
    long m = net::bs_read_stream_read(s, r->stash + r->write_pos, room);
    if (m <= 0) {
      if (m < 0) n = m;
      break;
    }
    r->stash_count += static_cast<uint32_t>(m);
    r->write_pos += static_cast<uint32_t>(m);
    if (r->write_pos == kOVReadStreamStashSize) r->write_pos = 0;
  }
  drain_stash(r);
  if (n < 0) OVLOG_ERR("huh? %ld\n", n);
}

void stream_callback(net::BSReadStream*, unsigned event, void* info) {
  auto* r = static_cast<OVReadStream*>(info);
  if (event == net::kBSStreamEventHasBytesAvailable && t_in_callback) {
    OVLOG_ERR("OVReadStreamCallback already called read!\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(r->lock);
  t_in_callback = true;
  if (r->resume_pending != 0) {
    r->resume_pending = 0;
    if (r->stream != nullptr) net::bs_read_stream_schedule(r->stream, get_http_runloop());
  }
  if (event == net::kBSStreamEventEndEncountered) {
    r->ended = 1;
    close_stream(r);
  } else if (event == net::kBSStreamEventErrorOccurred) {
    r->failed = 1;
    log_error_of("huh? kBSStreamEventErrorOccurred %s %s\n", r->stream);
    close_stream(r);
  } else if (event == net::kBSStreamEventHasBytesAvailable) {
    take_bytes(r);
  }
  // Only a reader that has what it waits for is woken.
  if (r->reader_wanted == 0 || r->ended != 0 || r->failed != 0) r->cond.notify_all();
  t_in_callback = false;
}

void* resume_on_loop(void* arg) {
  auto* r = static_cast<OVReadStream*>(arg);
  {
    std::lock_guard<std::recursive_mutex> lock(r->lock);
    r->resume_pending = 1;
  }
  stream_callback(nullptr, net::kBSStreamEventHasBytesAvailable, r);
  return nullptr;
}

void finalize_read_stream(basalt::BSTypeRef value) {
  OVReadStream* r = record_of(value);
  bool open;
  {
    std::lock_guard<std::recursive_mutex> lock(r->lock);
    if (r->ended == 0 && r->failed == 0 && r->unwanted == 0)
      OVLOG_ERR("released read stream before it ended\n");
    else if (r->ended != 0 && r->stash_count > 0)
      OVLOG_ERR("released read stream with %lu stashed data\n", static_cast<unsigned long>(r->stash_count));
    open = r->stream != nullptr;
  }
  // Once this returns no stream event can reach the record.
  if (open) perform_on_runloop_and_wait(get_http_runloop(), close_stream_on_loop, r);
  std::unique_ptr<uint8_t[]> stash(r->stash);
  r->~OVReadStream();
}

struct new_args {
  net::BSReadStream* stream;
  OVReadStream* result;
};

void* new_read_stream_on_loop(void* arg) {
  auto* a = static_cast<new_args*>(arg);
  basalt::BSObject* object =
      OVRuntimeCreateInstance(basalt::bs_string_constant("struct OVReadStream"),
                              "struct OVReadStream", finalize_read_stream, sizeof(OVReadStream));
  if (object == nullptr) return nullptr;
  auto* r = new (basalt::bs_runtime_instance_bytes(object)) OVReadStream{};
  r->object = object;
  basalt::bs_retain(a->stream);
  r->stream = a->stream;
  // The client does not own the reader: the reader's last release closes the stream (on this
  // thread), so a reader given up before the end never keeps a paused stream alive.
  net::BSStreamClientContext context{0, r, nullptr, nullptr, nullptr};
  net::bs_read_stream_set_client(r->stream,
                                 net::kBSStreamEventHasBytesAvailable |
                                     net::kBSStreamEventErrorOccurred |
                                     net::kBSStreamEventEndEncountered,
                                 stream_callback, &context);
  net::bs_read_stream_schedule(r->stream, get_http_runloop());
  if (!net::bs_read_stream_open(r->stream)) {
    log_error_of("open of reader failed: %s %s\n", r->stream);
    {
      std::lock_guard<std::recursive_mutex> lock(r->lock);
      r->failed = 1;  // nothing to report at the release
      close_stream(r);
    }
    basalt::bs_release(object);
    return nullptr;
  }
  a->result = r;
  return nullptr;
}

}  // namespace

OVReadStream* _OVNewReadStream(net::BSReadStream* stream) {
  if (stream == nullptr) return nullptr;
  basalt::BSRunLoop* rl = get_http_runloop();
  if (rl == nullptr) return nullptr;
  new_args a{stream, nullptr};
  perform_on_runloop_and_wait(rl, new_read_stream_on_loop, &a);
  return a.result;
}

long OVReadStreamRead(OVReadStream* r, uint8_t* buffer) {
  return OVReadStreamReadInto(r, buffer, kOVReadStreamReadSize);
}

long OVReadStreamReadInto(OVReadStream* r, uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::unique_lock<std::recursive_mutex> lock(r->lock);
  if (r->reading != 0) {
    OVLOG_ERR("attempt to read while stream %p is locked\n", static_cast<void*>(r));
    return -1;
  }
  r->reading = 1;
  r->reader_buffer = buffer;
  r->reader_wanted = size;
  drain_stash(r);
  if (r->paused != 0 && r->reader_wanted > 0) {
    r->paused = 0;
    ov_read_stream_retain(r);
    lock.unlock();
    perform_on_runloop_and_wait(get_http_runloop(), resume_on_loop, r);
    ov_read_stream_release(r);  // the caller still holds its own reference
    lock.lock();
  }
  if (r->failed == 0)
    r->cond.wait(lock, [r] { return r->ended != 0 || r->failed != 0 || r->reader_wanted == 0; });
  long result = static_cast<long>(size - r->reader_wanted);
  if (r->failed != 0 && result == 0) result = -1;
  r->reading = 0;
  // Nothing may write through the caller's buffer after this returns.
  r->reader_buffer = nullptr;
  r->reader_wanted = 0;
  return result;
}

OVReadStream* ov_read_stream_retain(OVReadStream* r) {
  if (r != nullptr) basalt::bs_retain(r->object);
  return r;
}

void ov_read_stream_release(OVReadStream* r) {
  if (r != nullptr) basalt::bs_release(r->object);
}

void ov_read_stream_release_unread(OVReadStream* r) {
  if (r == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(r->lock);
    r->unwanted = 1;
  }
  ov_read_stream_release(r);
}

}  // namespace ovd
