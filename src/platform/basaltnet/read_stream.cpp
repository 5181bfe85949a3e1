/*
 * Moves bytes from a producer to one client through a bounded ring, with the stream's state under
 * one mutex. Whatever makes an event due posts a turn on the client's loop, at most one pending at
 * a time; that turn reports buffered bytes before the error or the end. Client callbacks, context
 * releases and the space callback run with the mutex unlocked, so they may call into the stream
 * again.
 */
#include "platform/basaltnet/read_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/basaltnet/http_message.h"
#include "platform/basaltnet/net_types.h"

namespace ovd::basaltnet {

// The bytes written and not yet read, first in first out, in a ring of the stream's capacity
// made at the first write: streams carry whole request bodies, and the producer may read from
// its socket straight into the free part of the ring.
class byte_fifo {
 public:
  explicit byte_fifo(size_t capacity) : cap_(capacity) {}
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The caller must have checked that n fits: on a full ring writable gives 0 and the loop would
  // never end. With capacity 8, head 5 and 2 bytes held, appending 4 copies 1 byte at index 7,
  // then 3 from index 0.
  void append(const uint8_t* p, size_t n) {
    while (n > 0) {
      uint8_t* where = nullptr;
      const size_t k = std::min(n, writable(&where));
      std::memcpy(where, p, k);
      commit(k);
      p += k;
      n -= k;
    }
  }
  // The free bytes that follow the last written one, without wrapping: their count.
  size_t writable(uint8_t** where) {
    if (!ring_) ring_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
    const size_t tail = (head_ + size_) % cap_;
    *where = ring_.get() + tail;
    const size_t n = std::min(cap_ - size_, cap_ - tail);
    lent_ = n > 0;
    return n;
  }
  void commit(size_t n) {
    size_ += n;
    lent_ = false;
  }
  size_t take(uint8_t* out, size_t max) {
    size_t done = 0;
    while (done < max && size_ > 0) {
      // A run stops at the ring's end: with capacity 8, head 5 and 5 bytes held, a read of 5
      // copies 3, then 2 from the front.
      const size_t k = std::min({max - done, size_, cap_ - head_});
      std::memcpy(out + done, ring_.get() + head_, k);
      done += k;
      size_ -= k;
      // Emptied, it starts again at the front, unless a lent region waits at the old end.
      head_ = size_ == 0 && !lent_ ? 0 : (head_ + k) % cap_;
    }
    return done;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  const size_t cap_;
  std::unique_ptr<uint8_t[]> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  // True from lending a region until its commit; if take moved the head to 0 meanwhile, the commit
  // would count bytes that were written elsewhere.
  bool lent_ = false;
};

struct BSReadStream final : basalt::BSObject {
  explicit BSReadStream(size_t cap)
      : BSObject(net_type_id(kNetTypeReadStream)), capacity(cap), bytes(cap) {}
  ~BSReadStream() override { basalt::bs_release(error); }
  std::string description() const override { return "<read stream>"; }

  const size_t capacity;
  std::mutex mu;
  byte_fifo bytes;
  bool opened = false;
  bool closed = false;
  bool ended = false;
  bool failed = false;
  bool end_delivered = false;
  bool error_delivered = false;
  const basalt::BSError* error = nullptr;
  // The client.
  unsigned events = 0;
  BSReadStreamClientCallBack callback = nullptr;
  BSStreamClientContext context{};
  basalt::BSRunLoop* loop = nullptr;
  bool event_posted = false;
  uint64_t consumed = 0;
  // The producer.
  bool short_write = false;
  void (*space_fn)(void*) = nullptr;
  void* space_info = nullptr;
};

namespace {

using lock_t = std::unique_lock<std::mutex>;

// Buffered bytes stay due until read; a failure or an end is due until delivered once.
bool event_due(const BSReadStream* s) {
  return !s->bytes.empty() || (s->failed && !s->error_delivered) || (s->ended && !s->end_delivered);
}

void dispatch(BSReadStream* s);

void post_event_locked(BSReadStream* s) {
  if (s->loop == nullptr || !s->opened || s->closed || s->callback == nullptr || s->event_posted ||
      !event_due(s))
    return;
  s->event_posted = true;
  // The posted turn holds its own reference, so the stream lives until the turn has run.
  basalt::bs_retain(s);
  basalt::bs_runloop_perform(s->loop, [s] {
    dispatch(s);
    basalt::bs_release(s);
  });
}

void dispatch(BSReadStream* s) {
  lock_t lock(s->mu);
  s->event_posted = false;
  // Once the client took what was there, what is due next (more bytes, or the end right behind
  // the last ones) follows in the same turn: a reader waiting for a whole body then hears of
  // its end together with its last bytes.
  for (;;) {
    // Checked on each pass, since the callback runs unlocked and may close or unschedule the
    // stream or clear its client.
    if (s->loop == nullptr || s->loop != basalt::bs_runloop_peek_current() || s->closed ||
        s->callback == nullptr)
      return;
    unsigned event;
    if (!s->bytes.empty()) {
      event = kBSStreamEventHasBytesAvailable;
    } else if (s->failed && !s->error_delivered) {
      // Marked before the event mask is looked at, so a client that did not ask for the error uses
      // it up as well; the end below works the same way.
      s->error_delivered = true;
      event = kBSStreamEventErrorOccurred;
    } else if (s->ended && !s->end_delivered) {
      s->end_delivered = true;
      event = kBSStreamEventEndEncountered;
    } else {
      return;
    }
    BSReadStreamClientCallBack cb = s->callback;
    void* info = s->context.info;
    uint64_t before = s->consumed;
    if ((s->events & event) != 0) {
      lock.unlock();
      cb(s, event, info);
      lock.lock();
    } else if (event == kBSStreamEventHasBytesAvailable) {
      return;  // nobody asked for bytes: wait for a client that does
    }
    // Stops when the callback read nothing, as the same event would repeat without pause, or when
    // a newly posted turn will carry on. With 10 bytes and an end pending, a client that reads all
    // 10 gets the end on the next pass.
    if ((s->consumed == before && !s->bytes.empty()) || s->event_posted) return;
  }
}

void call_space(void (*fn)(void*), void* info) {
  if (fn != nullptr) fn(info);
}

}  // namespace

// Zero must not reach the ring, whose indexes are taken modulo the capacity.
BSReadStream* bs_read_stream_create(size_t capacity) {
  return std::make_unique<BSReadStream>(capacity != 0 ? capacity : kBSReadStreamDefaultCapacity)
      .release();
}

size_t bs_read_stream_write(BSReadStream* s, const void* bytes, size_t length) {
  lock_t lock(s->mu);
  if (s->ended || s->failed || s->closed) return 0;
  // With capacity 8 and 6 bytes held, a write of 5 takes 2 and notes a short write, so the next
  // read that takes bytes calls the producer.
  size_t n = std::min(length, s->capacity - s->bytes.size());
  const auto* p = static_cast<const uint8_t*>(bytes);
  s->bytes.append(p, n);
  if (n < length) s->short_write = true;
  post_event_locked(s);
  return n;
}

size_t bs_read_stream_prepare(BSReadStream* s, uint8_t** where) {
  lock_t lock(s->mu);
  *where = nullptr;
  if (s->ended || s->failed || s->closed) return 0;
  const size_t n = s->bytes.writable(where);
  if (n == 0) {
    *where = nullptr;
    s->short_write = true;
  }
  return n;
}

void bs_read_stream_commit(BSReadStream* s, size_t length) {
  lock_t lock(s->mu);
  // A close in between dropped what was buffered; what came after is not wanted either.
  if (s->ended || s->failed || s->closed || length == 0) return;
  s->bytes.commit(length);
  post_event_locked(s);
}

size_t bs_read_stream_space(BSReadStream* s) {
  lock_t lock(s->mu);
  return s->closed ? 0 : s->capacity - s->bytes.size();
}

void bs_read_stream_set_space_callback(BSReadStream* s, void (*fn)(void* info), void* info) {
  lock_t lock(s->mu);
  s->space_fn = fn;
  s->space_info = info;
}

// Whichever of end and failure comes first stands; a later call to either changes nothing.
void bs_read_stream_end(BSReadStream* s) {
  lock_t lock(s->mu);
  if (s->ended || s->failed) return;
  s->ended = true;
  post_event_locked(s);
}

void bs_read_stream_fail(BSReadStream* s, const basalt::BSError* error) {
  // This reference passes to the stream, whose destructor releases it; if the stream had already
  // ended or failed, it is given back.
  const basalt::BSError* e =
      error != nullptr ? static_cast<const basalt::BSError*>(basalt::bs_retain(error))
                       : bs_net_error_create(kBSNetErrorConnectionLost, "the stream's source failed");
  lock_t lock(s->mu);
  if (s->ended || s->failed) {
    lock.unlock();
    basalt::bs_release(e);
    return;
  }
  s->failed = true;
  s->error = e;
  post_event_locked(s);
}

bool bs_read_stream_is_closed(BSReadStream* s) {
  lock_t lock(s->mu);
  return s->closed;
}

bool bs_read_stream_set_client(BSReadStream* s, unsigned events, BSReadStreamClientCallBack cb,
                               const BSStreamClientContext* context) {
  // The new info is retained before the swap and the old one released after it, so setting the
  // same info again does not drop its last reference in between.
  BSStreamClientContext fresh{};
  if (cb != nullptr && context != nullptr) {
    fresh = *context;
    if (fresh.retain != nullptr) fresh.retain(fresh.info);
  }
  BSStreamClientContext old{};
  {
    lock_t lock(s->mu);
    if (s->closed) {
      lock.unlock();
      if (fresh.release != nullptr) fresh.release(fresh.info);
      // Clearing the client of a closed stream counts as done, since closing cleared it; setting
      // one is refused.
      return cb == nullptr;
    }
    old = s->context;
    s->context = fresh;
    s->callback = cb;
    s->events = cb != nullptr ? events : 0;
    post_event_locked(s);
  }
  if (old.release != nullptr) old.release(old.info);
  return true;
}

void bs_read_stream_schedule(BSReadStream* s, basalt::BSRunLoop* rl) {
  lock_t lock(s->mu);
  if (s->closed) return;
  s->loop = rl;
  post_event_locked(s);
}

void bs_read_stream_unschedule(BSReadStream* s, basalt::BSRunLoop* rl) {
  lock_t lock(s->mu);
  if (s->loop == rl) s->loop = nullptr;
}

bool bs_read_stream_open(BSReadStream* s) {
  lock_t lock(s->mu);
  if (s->closed) {
    if (s->error == nullptr) s->error = bs_net_error_create(kBSNetErrorCancelled, "the stream is closed");
    return false;
  }
  s->opened = true;
  post_event_locked(s);
  return true;
}

bool bs_read_stream_has_bytes_available(BSReadStream* s) {
  lock_t lock(s->mu);
  return !s->bytes.empty();
}

long bs_read_stream_read(BSReadStream* s, uint8_t* buffer, size_t max) {
  void (*fn)(void*) = nullptr;
  void* info = nullptr;
  long n;
  {
    lock_t lock(s->mu);
    if (!s->opened || s->closed) return -1;
    if (s->bytes.empty()) return s->failed ? -1 : 0;
    const size_t k = s->bytes.take(buffer, max);
    s->consumed += k;
    n = static_cast<long>(k);
    // The producer is called once per short write, and only after the lock is gone: its callback
    // may write at once, which would deadlock on the held mutex.
    if (s->short_write && k > 0) {
      s->short_write = false;
      fn = s->space_fn;
      info = s->space_info;
    }
  }
  call_space(fn, info);
  return n;
}

void bs_read_stream_close(BSReadStream* s) {
  BSStreamClientContext old{};
  void (*fn)(void*) = nullptr;
  void* info = nullptr;
  {
    lock_t lock(s->mu);
    if (s->closed) return;
    s->closed = true;
    s->loop = nullptr;
    s->callback = nullptr;
    old = s->context;
    s->context = {};
    s->bytes.clear();
    // The producer is told even without a short write, so it learns that no more bytes are wanted;
    // the early return above keeps this to one time.
    fn = s->space_fn;
    info = s->space_info;
  }
  if (old.release != nullptr) old.release(old.info);
  call_space(fn, info);
}

basalt::BSError* bs_read_stream_copy_error(BSReadStream* s) {
  lock_t lock(s->mu);
  return static_cast<basalt::BSError*>(const_cast<void*>(basalt::bs_retain(s->error)));
}

}  // namespace ovd::basaltnet
