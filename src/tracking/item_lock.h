// Item locks: one lock per item id, held through an item record, so that the threads working on
// one item (scanning, coordinated tasks, applying a remote change, finishing a download) take
// turns. Lock records are made on demand, counted, and destroyed by the last record that lets go.
//
// A record holds at most one lock, for its own id; releasing or freeing the record releases it.
// The lock is not recursive: a thread that asks for an id it already holds through another
// record gets kItemLockHeldByThread (and a logged error) instead of waiting on itself forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ovd {

struct item_info;
struct ovd_state;

// One per item id that is locked or waited for; kept in the daemon state's list, sorted by id.
struct item_lock_record {
  ovd_state* daemon = nullptr;
  uint64_t item_id = 0;
  // The lock itself: held while `held` is set; waiters sleep on `freed`. Built from a mutex and
  // a condition so that a record may be released from a thread other than the one that took it.
  std::mutex mutex;
  std::condition_variable freed;
  bool held = false;
  std::thread::id owner;  // thread that took (or was handed) the lock
  int refcount = 0;       // records holding or waiting for this lock; guarded by item_locks_lock
  item_lock_record* prev = nullptr;
  item_lock_record* next = nullptr;
};

constexpr int kItemLockHeldByThread = 35;  // EDEADLK

// 0 when ii holds the lock of its id on return (also when it already did); 22 for item id 0;
// 12 when no lock record could be made; kItemLockHeldByThread when this thread already holds the
// id through another record. Blocks while another thread holds it.
int take_item_lock(ovd_state* daemon, item_info* ii);
// Gives back the lock ii holds; nothing for a record without one. Always 0.
int release_item_lock(item_info* ii);
// Hands the lock src holds to dst (dst's own lock is given back first). -1 when src holds none.
int transfer_item_lock(ovd_state* daemon, item_info* src, item_info* dst);

}  // namespace ovd
