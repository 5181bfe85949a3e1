/*
 * Moves transfer packets between a peer and the engine in both directions. Incoming bodies wait in
 * the peer's queue under requests_lock; detached workers take them off one by one, cut them into
 * length-prefixed packets and feed the engine without holding that lock. Outgoing packets gather
 * in the peer's buffer under buffer_lock, and a flush detaches the buffer before posting it, so a
 * second flush finds nothing to send. A worker that runs out of bodies flushes the peer's buffer
 * before it ends.
 */
#include "transfer/ftr_requests.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "daemon/ovd_state.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/quenta/queue.h"
#include "sync/peer.h"
#include "transfer/ftr_callbacks.h"

namespace ovd {

namespace {

uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Call with requests_lock held. With 10 MiB waiting, a 6 MiB body makes exactly 16 MiB and goes
// in, while a 7 MiB body waits.
bool queue_full(const ftr_peer_values& v, size_t incoming) {
  if (v.requests.empty()) return false;  // one body always fits, whatever its size
  return v.requests.size() >= kFtrQueueMaxBodies ||
         v.requests_bytes + incoming > kFtrQueueMaxBytes;
}

}  // namespace

void process_ftr_request_async(peer_state* peer, basalt::BSData* body) {
  if (body == nullptr) return;
  ovd_state* ovd = peer->daemon;
  ftr_peer_values& v = *peer->ftr;
  const size_t length = basalt::bs_data_get_length(body);
  std::unique_lock<std::mutex> lock(v.requests_lock);
  while (queue_full(v, length)) {
    if (ovd_is_stopping(ovd)) return;
    // The stop is not signalled to this wait, so look again now and then.
    v.requests_room.wait_for(lock, std::chrono::milliseconds(200));
  }
  basalt::bs_retain(body);
  v.requests.push_back({0, body});
  v.requests_bytes += length;
  // The push and this count share one lock with the worker's last look at the queue. A worker that
  // finds it empty lowers the count before unlocking, so a body queued after that starts a new
  // worker and is not stranded.
  if (v.threads < kFtrMaxThreadsPerPeer) {
    ++v.threads;
    OVLOG_DEBUG("starting ftr thread number %d\n", v.threads);
    ovd->ftr_values->ftr_threads_running.fetch_add(1);
    std::thread(process_ftr_thread, peer).detach();
  }
}

void process_ftr_thread(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  // Hold the daemon's values: the counter outlives a record torn down meanwhile in tests.
  std::shared_ptr<ftr_daemon_values> dv = ovd->ftr_values;
  char name[32];
  std::snprintf(name, sizeof name, "ftr-0x%04x-%u", peer->alias, dv->thread_serial.fetch_add(1) + 1);
  omnivel::log_set_thread_name(name);
  ftr_peer_values& v = *peer->ftr;
  std::unique_lock<std::mutex> lock(v.requests_lock);
  while (!ovd_is_stopping(ovd) && !v.requests.empty()) {
    ftr_peer_values::body b = v.requests.front();
    v.requests.pop_front();
    v.requests_bytes -= basalt::bs_data_get_length(b.data);
    // Wakes every waiter because the waiting bodies differ in size: the room just made may suit
    // one and not another.
    v.requests_room.notify_all();
    lock.unlock();
    process_ftr_response(peer, b.data, b.offset);
    basalt::bs_release(b.data);
    lock.lock();
  }
  --v.threads;
  OVLOG_DEBUG("exiting ftr thread (%d peer-ftr-remaining; %d total)\n", v.threads,
              dv->ftr_threads_running.load() - 1);
  lock.unlock();
  // What the engine answered goes out now, not at the next scheduling pass.
  if (!ovd_is_stopping(ovd)) flush_peer_ftr_buffer(peer, 0);
  dv->ftr_threads_running.fetch_sub(1);
}

// For the ten bytes 02 00 00 00 aa bb 05 00 00 00 the engine gets the packet aa bb; the next
// length, 5, exceeds the 0 bytes left, so the loop ends and 1 is returned. One to three trailing
// bytes are ignored.
int process_ftr_response(peer_state* peer, const basalt::BSData* body, uint64_t offset) {
  ovd_state* ovd = peer->daemon;
  omnivel::ftr_engine* engine = ovd->ftr_engine;
  if (engine == nullptr) return 0;  // closing: what is left is dropped
  const size_t length = basalt::bs_data_get_length(body);
  // Keeps the unsigned subtraction below from wrapping to a huge count.
  if (offset > length) return 0;
  const uint8_t* p = basalt::bs_data_get_bytes(body) + offset;
  uint64_t remaining = length - offset;
  OVLOG_DEBUG("processing %lld bytes\n", static_cast<long long>(remaining));
  int taken = 0;
  while (!ovd_is_stopping(ovd) && remaining >= 4) {
    const uint32_t n = read_le32(p);
    p += 4;
    remaining -= 4;
    if (n > remaining) {
      OVLOG_ERR("invalid packet header, size %u, remaining %lld\n", n,
                static_cast<long long>(remaining));
      break;
    }
    if (omnivel::ftr_process_packet(engine, peer, p, n) < 0) {
      OVLOG_ERR("failed to process packet of %lld bytes from peer 0x%04x\n",
                static_cast<long long>(n), peer->alias);
      break;
    }
    ++taken;
    p += n;
    remaining -= n;
  }
  return taken;
}

void flush_peer_ftr_buffer(peer_state* peer, int lock_held) {
  ftr_peer_values& v = *peer->ftr;
  basalt::BSData* data = nullptr;
  uint32_t used = 0;
  {
    std::unique_lock<std::mutex> lock(v.buffer_lock, std::defer_lock);
    if (!lock_held) lock.lock();
    if (v.buffer != nullptr) {
      ++v.buffer_serial;
      data = v.buffer;
      used = v.buffer_used;
      v.buffer = nullptr;
      v.buffer_size = 0;
      v.buffer_used = 0;
      v.has_buffer.store(0);
    }
  }
  if (data == nullptr) return;
  if (used > 0) {
    // Cuts the body to the bytes in use, so the unfilled rest of the buffer is not sent.
    basalt::bs_data_set_length(data, used);
    const ftr_services& svc = ftr_current_services();
    svc.wake_main_loop(peer->daemon);
    svc.post_to_peer(peer, data);
  }
  basalt::bs_release(data);
}

void flush_peer_ftr_buffer_async_cb(void* peer) {
  flush_peer_ftr_buffer(static_cast<peer_state*>(peer), 0);
}

void flush_all_peer_ftr_buffers(ovd_state* state) {
  std::vector<peer_state*> with_buffer;
  {
    std::lock_guard<std::mutex> g(state->peer_list_lock);
    // Reads only the atomic flag and takes no buffer_lock here. A buffer sent before its queued
    // flush runs is harmless, since the flush then finds a null pointer and returns.
    for (peer_state* p = state->peer_list_head; p != nullptr; p = p->next)
      if (p->ftr->has_buffer.load()) with_buffer.push_back(p);
  }
  quenta::queue* q = quenta::get_global_queue(0, 0);
  for (peer_state* p : with_buffer) quenta::async_f(q, p, flush_peer_ftr_buffer_async_cb);
}

int release_pending_ftr_responses(peer_state* peer) {
  ftr_peer_values& v = *peer->ftr;
  std::deque<ftr_peer_values::body> dropped;
  {
    std::lock_guard<std::mutex> g(v.requests_lock);
    // Swapped out so the releases run without the lock. Bodies a worker has already taken are not
    // in the count.
    dropped.swap(v.requests);
    v.requests_bytes = 0;
    v.requests_room.notify_all();
  }
  for (auto& b : dropped) basalt::bs_release(b.data);
  return static_cast<int>(dropped.size());
}

int ftr_threads_running(ovd_state* ovd) { return ovd->ftr_values->ftr_threads_running.load(); }

}  // namespace ovd
