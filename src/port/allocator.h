// The allocator behind the peers' outgoing transfer buffers. Requests of 129 bytes up to 1 MiB
// get a whole 1 MiB buffer from a pool of at most eight, reused last in, first out; smaller and
// larger blocks come from the heap. When all eight are out, the requester asks the transfer
// code to flush its pending output (which gives buffers back) and waits.
//
// The wait is bounded: a requester re-checks the pool (and nudges again) at every wake-up and
// every wait_slice, and after wait_limit takes a heap block instead (logged), so that a flush
// that cannot run leaves the daemon slower, never stuck.
//
// Heap exhaustion: the callbacks return null and the data object that asked reports ENOMEM.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/basalt/values.h"
#include "platform/quenta/queue.h"

namespace ovd {

struct ovd_state;

constexpr basalt::BSIndex kAllocatorSmallLimit = 128;
constexpr basalt::BSIndex kAllocatorBufferSize = 1048576;
constexpr size_t kAllocatorPoolBound = 8;

// The allocator's part of the daemon-state record.
struct ovd_allocator_state {
  ovd_allocator_state() = default;
  ~ovd_allocator_state();  // frees the idle buffers and the allocator object
  ovd_allocator_state(const ovd_allocator_state&) = delete;
  ovd_allocator_state& operator=(const ovd_allocator_state&) = delete;

  quenta::once_flag once;
  basalt::BSAllocator* allocator = nullptr;
  std::vector<void*> free_list;                     // idle pooled buffers, last in first out
  std::unordered_map<void*, size_t> pooled;         // handed out: address -> size asked
  std::unordered_map<void*, size_t> small_blocks;   // blocks of at most 128 bytes
  std::recursive_mutex lock;
  std::condition_variable_any cond;
  // Queued on the global queue, with the daemon state, while a request waits for a buffer.
  void (*nudge)(ovd_state* state) = nullptr;  // null: flush_all_peer_ftr_buffers
  std::chrono::steady_clock::duration wait_slice = std::chrono::seconds(1);
  std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(30);
};

// The allocator callbacks; info is the daemon-state record.
void* OVAllocatorAllocate(basalt::BSIndex size, unsigned long hint, void* info);
void* OVAllocatorReallocate(void* ptr, basalt::BSIndex new_size, unsigned long hint, void* info);
void OVAllocatorDeallocate(void* ptr, void* info);
basalt::BSIndex OVAllocatorPreferredSize(basalt::BSIndex size, unsigned long hint, void* info);
// Puts a pooled buffer back on the free list and wakes one waiter.
void OVAllocatorReturnBuffer(void* info, void* ptr);
// Creates the allocator object (run it through the state's once flag; OVAllocatorGet does).
void OVAllocatorInit(void* info);
// The allocator object, made on first use.
basalt::BSAllocator* OVAllocatorGet(ovd_state* state);
// Frees the idle pooled buffers and wakes every waiter; buffers handed out are untouched.
void OVAllocatorFlush(void* info);

}  // namespace ovd
