#include "port/allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"
#include "transfer/ftr_requests.h"

namespace ovd {

namespace {

using lock_t = std::unique_lock<std::recursive_mutex>;

ovd_state* state_of(void* info) { return static_cast<ovd_state*>(info); }
ovd_allocator_state& pool_of(void* info) { return state_of(info)->allocator; }

// Logged as the allocator routine that was asked.
void log_too_big(basalt::BSIndex size, const char* routine = __builtin_FUNCTION()) {
  OVLOG_DIAG_AS(routine, omnivel::kLogErr,
                "asking for buffer that's too big for our allocator (%lld)\n",
                static_cast<long long>(size));
}

void queue_nudge(ovd_state* state) {
  void (*nudge)(ovd_state*) =
      state->allocator.nudge != nullptr ? state->allocator.nudge : flush_all_peer_ftr_buffers;
  quenta::async(quenta::get_global_queue(quenta::kQueuePriorityDefault, 0),
                [nudge, state] { nudge(state); });
}

}  // namespace

ovd_allocator_state::~ovd_allocator_state() {
  for (void* p : free_list) std::free(p);
  free_list.clear();
  basalt::bs_release(allocator);
}

void* OVAllocatorAllocate(basalt::BSIndex size, unsigned long, void* info) {
  ovd_allocator_state& a = pool_of(info);
  if (size < 0) return nullptr;
  if (size <= kAllocatorSmallLimit) {
    void* p = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (p == nullptr) return nullptr;
    lock_t lock(a.lock);
    a.small_blocks[p] = static_cast<size_t>(size);
    return p;
  }
  if (size > kAllocatorBufferSize) {
    log_too_big(size);
    return std::malloc(static_cast<size_t>(size));
  }
  lock_t lock(a.lock);
  const auto deadline = std::chrono::steady_clock::now() + a.wait_limit;
  void* buf = nullptr;
  for (;;) {
    if (!a.free_list.empty()) {
      buf = a.free_list.back();
      a.free_list.pop_back();
      break;
    }
    // Checked at every wake-up: a flush may have freed the idle buffers meanwhile.
    if (a.pooled.size() < kAllocatorPoolBound) {
      buf = std::malloc(static_cast<size_t>(kAllocatorBufferSize));
      if (buf == nullptr) return nullptr;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      lock.unlock();
      OVLOG_ERR("no transfer buffer came back in %lld ms; using the heap for %lld bytes\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(a.wait_limit).count()),
                static_cast<long long>(size));
      return std::malloc(static_cast<size_t>(size));
    }
    queue_nudge(state_of(info));
    a.cond.wait_until(lock, std::min(now + a.wait_slice, deadline));
  }
  a.pooled[buf] = static_cast<size_t>(size);
  return buf;
}

void OVAllocatorReturnBuffer(void* info, void* ptr) {
  ovd_allocator_state& a = pool_of(info);
  lock_t lock(a.lock);
  a.pooled.erase(ptr);
  a.free_list.push_back(ptr);
  a.cond.notify_one();
}

void* OVAllocatorReallocate(void* ptr, basalt::BSIndex new_size, unsigned long hint, void* info) {
  ovd_allocator_state& a = pool_of(info);
  if (new_size < 0) return nullptr;
  lock_t lock(a.lock);
  if (auto it = a.pooled.find(ptr); it != a.pooled.end()) {
    if (new_size <= kAllocatorBufferSize) {
      it->second = static_cast<size_t>(new_size);
      return ptr;
    }
    log_too_big(new_size);
    size_t keep = std::min(it->second, static_cast<size_t>(new_size));
    void* big = std::malloc(static_cast<size_t>(new_size));
    if (big == nullptr) return nullptr;  // the pooled buffer stays as it was
    std::memcpy(big, ptr, keep);
    OVAllocatorReturnBuffer(info, ptr);
    return big;
  }
  auto small = a.small_blocks.find(ptr);
  if (small != a.small_blocks.end() && small->second > 0) {
    size_t old_size = small->second;
    // Allocate may wait for a pooled buffer: it must not find this lock held.
    lock.unlock();
    void* moved = OVAllocatorAllocate(new_size, hint, info);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, ptr, std::min(old_size, static_cast<size_t>(new_size)));
    lock.lock();
    a.small_blocks.erase(ptr);
    lock.unlock();
    std::free(ptr);
    return moved;
  }
  // The heap's own block (its entry, if any, would go stale once the heap moves it).
  if (small != a.small_blocks.end()) a.small_blocks.erase(small);
  lock.unlock();
  return std::realloc(ptr, new_size == 0 ? 1 : static_cast<size_t>(new_size));
}

void OVAllocatorDeallocate(void* ptr, void* info) {
  if (ptr == nullptr) return;
  ovd_allocator_state& a = pool_of(info);
  lock_t lock(a.lock);
  if (a.pooled.count(ptr) != 0) {
    OVAllocatorReturnBuffer(info, ptr);
    return;
  }
  a.small_blocks.erase(ptr);
  std::free(ptr);
}

basalt::BSIndex OVAllocatorPreferredSize(basalt::BSIndex size, unsigned long, void*) {
  if (size < kAllocatorSmallLimit) return size;
  if (size < kAllocatorBufferSize) return kAllocatorBufferSize;
  log_too_big(size);
  return size;
}

void OVAllocatorInit(void* info) {
  basalt::BSAllocatorContext ctx{};
  ctx.version = 0;
  ctx.info = info;
  ctx.allocate = OVAllocatorAllocate;
  ctx.reallocate = OVAllocatorReallocate;
  ctx.deallocate = OVAllocatorDeallocate;
  ctx.preferred_size = OVAllocatorPreferredSize;
  pool_of(info).allocator = basalt::bs_allocator_create(basalt::kBSAllocatorDefault, &ctx);
}

basalt::BSAllocator* OVAllocatorGet(ovd_state* state) {
  quenta::once_f(&state->allocator.once, state, OVAllocatorInit);
  return state->allocator.allocator;
}

void OVAllocatorFlush(void* info) {
  ovd_allocator_state& a = pool_of(info);
  quenta::once_f(&a.once, info, OVAllocatorInit);
  lock_t lock(a.lock);
  for (void* p : a.free_list) std::free(p);
  a.free_list.clear();
  a.cond.notify_all();
}

}  // namespace ovd
