// Item locks: one lock per item id, held through an item record, so that the threads working on
// one item (scanning, coordinated tasks, applying a remote change, finishing a download) take
// turns. Lock records are made on demand, counted, and destroyed by the last record that lets go.
//
// A record holds at most one lock, for its own id; releasing or freeing the record releases it.
// The lock is not recursive: a thread that asks for an id it already holds through another
// record gets kItemLockHeldByThread (and a logged error) instead of waiting on itself forever.
//
// A held lock belongs to a thread as well as to a record: the thread that took it, or the one
// that last called transfer_item_lock for it. A locked record that goes to another thread must
// be taken over there with transfer_item_lock (into a record of that thread, or into itself).
// Otherwise the first thread still counts as the holder and gets kItemLockHeldByThread at once
// when it asks for the id again, and the thread that now has the record is not kept from
// locking the id twice. Such a move shows when the lock is used or released on the other
// thread, and is logged there as an error (the lock still works).
#pragma once

#include <cerrno>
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

constexpr int kItemLockHeldByThread = EDEADLK;

// 0 when ii holds the lock of its id on return (also when it already did); EINVAL for item id 0;
// ENOMEM when no lock record could be made; kItemLockHeldByThread when this thread already holds
// the id through another record. Blocks while another thread holds it.
int take_item_lock(ovd_state* daemon, item_info* ii);
// Gives back the lock ii holds; nothing for a record without one. Always 0.
int release_item_lock(item_info* ii);
// Hands the lock src holds to dst (dst's own lock is given back first); the calling thread is its
// holder from then on. dst may be src itself or a byte copy of it. -1 when src holds none.
int transfer_item_lock(ovd_state* daemon, item_info* src, item_info* dst);

}  // namespace ovd
