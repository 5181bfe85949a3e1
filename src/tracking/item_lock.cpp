#include "tracking/item_lock.h"

#include <cerrno>
#include <memory>
#include <new>

#include "daemon/ovd_state.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {
namespace {

using ull = unsigned long long;

// With item_locks_lock held: the record of id, made and linked in sorted place when missing.
item_lock_record* find_or_create_item_lock(ovd_state* daemon, uint64_t id) {
  item_lock_record* at = daemon->item_locks;
  while (at != nullptr && at->item_id < id) at = at->next;
  if (at != nullptr && at->item_id == id) return at;

  std::unique_ptr<item_lock_record> made;
  try {
    made = std::make_unique<item_lock_record>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  item_lock_record* rec = made.release();  // owned by the list from here on
  rec->daemon = daemon;
  rec->item_id = id;
  rec->next = at;
  rec->prev = at != nullptr ? at->prev : daemon->item_locks_last;
  if (rec->prev != nullptr) {
    rec->prev->next = rec;
  } else {
    daemon->item_locks = rec;
  }
  if (at != nullptr) {
    at->prev = rec;
  } else {
    daemon->item_locks_last = rec;
  }
  ++daemon->num_item_locks;
  return rec;
}

// With item_locks_lock held: lowers the use count and frees the record at 0.
void drop_item_lock_use(item_lock_record* rec) {
  ovd_state* daemon = rec->daemon;
  if (--rec->refcount > 0) return;
  if (rec->prev != nullptr) {
    rec->prev->next = rec->next;
  } else {
    daemon->item_locks = rec->next;
  }
  if (rec->next != nullptr) {
    rec->next->prev = rec->prev;
  } else {
    daemon->item_locks_last = rec->prev;
  }
  --daemon->num_item_locks;
  std::unique_ptr<item_lock_record> owned(rec);
}

// Reports a lock used on a thread other than the one it belongs to: its record went to this
// thread without a hand-over. The line names the routine it was used in.
void check_holder(const char* routine, item_lock_record* rec) {
  {
    std::lock_guard<std::mutex> hold(rec->mutex);
    if (rec->owner == std::this_thread::get_id()) return;
  }
  if (omnivel::gLogLevels[omnivel::kLogFacilityDiag].load(std::memory_order_relaxed) <
      omnivel::kLogErr)
    return;
  omnivel::_log_facility(omnivel::kLogFacilityDiag, omnivel::kLogErr, routine, __FILE__, __LINE__,
                         "item lock on 0x%016llx was taken by another thread; a locked record "
                         "changes threads only through transfer_item_lock\n",
                         ull{rec->item_id});
}

}  // namespace

int take_item_lock(ovd_state* daemon, item_info* ii) {
  if (ii->lock != nullptr) {
    OVLOG_ERR("asking for a lock on 0x%016llx with existing lock on 0x%016llx\n", ull{ii->item_id},
              ull{ii->lock->item_id});
    if (ii->lock->item_id == ii->item_id) {
      check_holder(__func__, ii->lock);
      return 0;
    }
    release_item_lock(ii);
  }
  if (ii->item_id == 0) {
    OVLOG_ERR("asking for a lock on item without id\n");
    ii->lock = nullptr;
    return EINVAL;
  }
  OVLOG_DEBUG("taking item lock on item 0x%016llx\n", ull{ii->item_id});
  item_lock_record* rec = nullptr;
  {
    std::lock_guard<std::mutex> list(daemon->item_locks_lock);
    rec = find_or_create_item_lock(daemon, ii->item_id);
    if (rec == nullptr) return ENOMEM;
    ++rec->refcount;
  }

  std::unique_lock<std::mutex> hold(rec->mutex);
  const std::thread::id me = std::this_thread::get_id();
  if (rec->held && rec->owner == me) {
    hold.unlock();
    OVLOG_ERR("item 0x%016llx is already locked by this thread through another record\n",
              ull{ii->item_id});
    std::lock_guard<std::mutex> list(daemon->item_locks_lock);
    drop_item_lock_use(rec);
    return kItemLockHeldByThread;
  }
  rec->freed.wait(hold, [rec] { return !rec->held; });
  rec->held = true;
  rec->owner = me;
  ii->lock = rec;
  return 0;
}

int release_item_lock(item_info* ii) {
  item_lock_record* rec = ii->lock;
  if (rec == nullptr) return 0;
  OVLOG_DEBUG("releasing item lock on 0x%016llx\n", ull{rec->item_id});
  check_holder(__func__, rec);
  ii->lock = nullptr;
  {
    std::lock_guard<std::mutex> hold(rec->mutex);
    rec->held = false;
    rec->owner = std::thread::id();
  }
  rec->freed.notify_one();
  ovd_state* daemon = rec->daemon;
  std::lock_guard<std::mutex> list(daemon->item_locks_lock);
  drop_item_lock_use(rec);
  return 0;
}

int transfer_item_lock(ovd_state* daemon, item_info* src, item_info* dst) {
  item_lock_record* rec = src->lock;
  if (rec == nullptr) {
    OVLOG_ERR("no lock on item 0x%016llx (dst 0x%016llx)\n", ull{src->item_id}, ull{dst->item_id});
    return -1;
  }
  if (src == dst) {
    // A record that came from another thread: this thread holds its lock from now on.
    std::lock_guard<std::mutex> hold(rec->mutex);
    rec->owner = std::this_thread::get_id();
    return 0;
  }
  if (rec->item_id != src->item_id)
    OVLOG_ERR("item 0x%016llx actually has a lock for 0x%016llx\n", ull{src->item_id},
              ull{rec->item_id});
  if (rec->item_id != dst->item_id)
    OVLOG_ERR("why are we transferring a lock for item 0x%016llx to 0x%016llx???\n",
              ull{rec->item_id}, ull{dst->item_id});
  // A byte copy of the source already points at the same lock: releasing it would free the
  // lock record that is being handed over.
  if (dst->lock != nullptr && dst->lock != rec) release_item_lock(dst);
  if (src->item_id != dst->item_id)
    OVLOG_DEBUG("transferring lock from 0x%016llx to 0x%016llx\n", ull{src->item_id},
                ull{dst->item_id});
  dst->lock = rec;
  src->lock = nullptr;
  {
    // The thread doing the hand-over is the holder from now on.
    std::lock_guard<std::mutex> hold(rec->mutex);
    rec->owner = std::this_thread::get_id();
  }
  if (rec->item_id != src->item_id) take_item_lock(daemon, src);
  return 0;
}

}  // namespace ovd
