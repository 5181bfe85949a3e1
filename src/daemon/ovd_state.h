// The daemon-state record: one per running daemon, shared by every subsystem.
// Each module adds the fields it owns, in a group of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "itemdb/peerdb.h"
#include "port/allocator.h"
#include "sync/knowledge.h"

namespace ovd {

struct iidb_handle;
struct iiproxy;
struct item_lock_record;
struct collection_info;
struct peer_state;
namespace omnivel {
struct ftr_engine;
}

// Frees an item-info db handle (closing a connection that is still open, without committing).
struct iidb_handle_deleter {
  void operator()(iidb_handle* db) const noexcept;
};

// Frees a collection record.
struct collection_info_deleter {
  void operator()(collection_info* cl) const noexcept;
};

struct ovd_state {
  // Life: set once when the daemon is to stop, never cleared.
  std::atomic<int> time_to_die{0};

  // Main-loop wake-up: activity count, the idle loop's asleep flag and the write end of its wake
  // pipe (-1 while there is none).
  std::atomic<int> event_counter{0};
  std::atomic<int> main_loop_asleep{0};
  int wake_pipe_fd = -1;

  // Id counters and knowledge. Lock order: state_lock, then deferred_knowledge_lock. The two
  // counters are guarded by state_lock alone, the rest by both locks.
  std::mutex state_lock;
  std::condition_variable state_cond;  // with state_lock: wakes the flusher
  std::mutex deferred_knowledge_lock;
  peer_state* this_peer = nullptr;  // owned by the peer list
  uint64_t max_change_id = 0;       // next item id or change id (own alias in the top 16 bits)
  uint64_t max_local_rank = 0;      // next local rank
  uint64_t last_valid_change_id = 0;
  uint64_t last_valid_local_rank = 0;
  uint64_t pending_change_id = 0;
  uint64_t pending_local_rank = 0;
  uint64_t deferred_local_rank = 0;
  int deferring_knowledge = 0;
  std::unique_ptr<knowledge_set> deferred_knowledge;
  std::atomic<int> pending_pkg_txn_count{0};  // local package transactions under way

  // Item-info db: the handle (none after a failed open), and the no-collections mode flag that
  // each open attempt clears.
  std::unique_ptr<iidb_handle, iidb_handle_deleter> db;
  int no_collections = 0;

  // Item cache: none (null) unless the daemon keeps one; suspended while its work is written
  // back or loaded, which sends every item routine to the db. The mark is set under the db lock
  // and read by threads that do not hold it.
  iiproxy* item_cache = nullptr;
  std::atomic<bool> item_cache_suspended{false};
  // This daemon plays the emulated cloud peer (set by the start-up, read only afterwards).
  int emulated_cloud = 0;

  // Transfers: the file-transfer engine, when one runs.
  omnivel::ftr_engine* ftr_engine = nullptr;

  // Needed transfers: fetch file data on its own (0: only items marked force-fetch are fetched).
  int autodownload = 1;

  // Item locks: lock records sorted by item id, one per id; item_locks_lock guards the list and
  // the records' use counts (tracking/item_lock).
  std::mutex item_locks_lock;
  item_lock_record* item_locks = nullptr;
  item_lock_record* item_locks_last = nullptr;
  int num_item_locks = 0;

  // Transfer-buffer allocator: pool, tables, lock and condition.
  ovd_allocator_state allocator;

  // Peers (sync/peer): the records, in the order they were appended; peer_list_lock guards the
  // links and peer_records, never held while calling out. alias_lock serialises alias creation
  // and guards max_peer_id, the highest alias handed out.
  std::mutex peer_list_lock;
  peer_state* peer_list_head = nullptr;
  peer_state* peer_list_tail = nullptr;
  std::vector<peer_state_ptr> peer_records;
  std::mutex alias_lock;
  uint16_t max_peer_id = 0;
  uint64_t max_event_id = 0;  // saved with the local state
  std::string computer_name;  // this device's

  // Collections (sync/collection): records are never removed (a removed collection stays as a
  // tombstone), so pointers to them stay valid. collections_lock guards the list and the member
  // arrays; it comes after state_lock and is never held across a db call.
  std::mutex collections_lock;
  std::vector<std::unique_ptr<collection_info, collection_info_deleter>> collections;
  int starting_up = 0;

  // Data protection of stored secrets: the key file's folder (empty: the per-user default).
  std::string data_protection_dir;
};

}  // namespace ovd
