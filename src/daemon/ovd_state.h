// The daemon-state record: one per running daemon, shared by every subsystem.
// Each module adds the fields it owns, in a group of its own.
#pragma once

#include <mutex>

namespace ovd {

struct item_lock_record;

struct ovd_state {
  // Item locks: lock records sorted by item id, one per id; item_locks_lock guards the list and
  // the records' use counts (tracking/item_lock).
  std::mutex item_locks_lock;
  item_lock_record* item_locks = nullptr;
  item_lock_record* item_locks_last = nullptr;
  int num_item_locks = 0;
};

}  // namespace ovd
