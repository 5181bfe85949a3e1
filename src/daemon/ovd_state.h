// The daemon-state record: one per running daemon, shared by every subsystem.
// Each module adds the fields it owns, in a group of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "itemdb/local_state.h"
#include "itemdb/peerdb.h"
#include "port/allocator.h"
#include "sync/knowledge.h"
#include "sync/quota.h"

namespace ovd {

struct iidb_handle;
struct iiproxy;
struct item_lock_record;
struct collection_info;
struct peer_state;
struct paths_map;
namespace basalt {
struct BSRunLoop;
}
namespace cairnex {
struct cnx_engine;
}
namespace omnivel {
struct ftr_engine;
struct SRServer;
}  // namespace omnivel
struct framework_client_set;
namespace basalt {
struct BSDictionary;
}
struct item_status_state;
struct client_notify_state;

// Frees an item-info db handle (closing a connection that is still open, without committing).
struct iidb_handle_deleter {
  void operator()(iidb_handle* db) const noexcept;
};

// Frees the paths map.
struct paths_map_deleter {
  void operator()(paths_map* map) const noexcept;
};

// Gives back a client set's references and frees it (daemon/framework_server).
struct framework_client_set_deleter {
  void operator()(framework_client_set* set) const noexcept;
};

// Waits for the queued status changes, then frees the item-status record (daemon/item_status).
struct item_status_state_deleter {
  void operator()(item_status_state* st) const noexcept;
};

// Waits for the messages posted so far, then frees the client-notification queue
// (daemon/notifications).
struct client_notify_state_deleter {
  void operator()(client_notify_state* cn) const noexcept;
};

// Frees a collection record.
struct collection_info_deleter {
  void operator()(collection_info* cl) const noexcept;
};

// The package transaction being received: root id (0 while none is open), the lowest local rank
// given to a member, status bits, the root plan's flags (kPkgTxnRootPlanMask of them) and the
// count of member changes. Written under the daemon's state_lock.
struct pkg_txn_state {
  uint64_t root_id = 0;
  uint64_t min_local_rank = 0;
  uint32_t status = 0;
  uint32_t root_plan_flags = 0;
  uint64_t change_count = 0;
};
constexpr uint32_t kPkgTxnRootPlanMask = 0xcc00;

// What the HTTP client makes once for a daemon (transfer/http): the common request headers,
// published by compare-and-swap, and the one-time set-up of requests to peers.
// Per-daemon values of the peer server, the handshake and the identity table, made with the
// record (transfer/http_server, transfer/peer_connection, transfer/network_browser).
struct http_server_values;
struct peer_connection_values;
struct network_identities;
struct sync_scheduler_state;
std::shared_ptr<http_server_values> make_http_server_values();
std::shared_ptr<sync_scheduler_state> make_sync_scheduler_state();
std::shared_ptr<peer_connection_values> make_peer_connection_values();
std::shared_ptr<network_identities> make_network_identities();
struct ftr_daemon_values;
std::shared_ptr<ftr_daemon_values> make_ftr_daemon_values();

struct http_client_values {
  std::atomic<basalt::BSDictionary*> common_headers{nullptr};
  std::once_flag request_once;
  http_client_values() = default;
  http_client_values(const http_client_values&) = delete;
  http_client_values& operator=(const http_client_values&) = delete;
  ~http_client_values();  // in transfer/http.cpp
};

// A cloud transfer's outcome waiting to be reported: bit 0 of status set for an upload, the
// code in bits 1 to 7; and an item the cloud is to hand over (sync/cloud_commands).
struct nbl_transfer_status {
  uint8_t status = 0;
  uint8_t checksum[21] = {};
};
constexpr size_t kNblWantedSlots = 16;
struct nbl_wanted_item {
  uint64_t item_id = 0;  // 0: a free slot
  uint8_t checksum[21] = {};
  int requested = 0;
  // Emulated cloud: the alias of the device the item is to come from (0: whichever syncs).
  uint16_t asked_of = 0;
};

struct ovd_state {
  // Life: set once when the daemon is to stop, never cleared. run_state 1, 2 and 3 mean that
  // syncing is suspended for low disk space; relaunch makes the stopped daemon start again.
  std::atomic<int> time_to_die{0};
  std::atomic<int> run_state{0};
  // Set with relaunch by a request that restarts the daemon; hello then answers "shutting down".
  std::atomic<int> shutting_down{0};
  // The daemon starts itself again once it has stopped; the quit request clears it.
  std::atomic<int> relaunch{0};

  // Main-loop wake-up: activity count, the idle loop's asleep flag and the write end of its wake
  // pipe (-1 while there is none).
  std::atomic<int> event_counter{0};
  std::atomic<int> main_loop_asleep{0};
  int wake_pipe_fd = -1;

  // Id counters and knowledge. Lock order: state_lock, then deferred_knowledge_lock. The two
  // counters are guarded by state_lock alone, the rest by both locks.
  std::mutex state_lock;
  std::condition_variable state_cond;  // with state_lock: wakes the flusher
  // Under state_lock: how often the flusher was signalled. A signal that comes while the flusher
  // is in a pass, not waiting, still gives it another pass.
  uint64_t flusher_signals = 0;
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
  // Read by transfer workers while the shut-down may clear it.
  std::atomic<omnivel::ftr_engine*> ftr_engine{nullptr};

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
  // Set until start-up has loaded the collections; IPC threads read it.
  std::atomic<int> starting_up{0};

  // IPC clients (daemon/framework_server): the server, when one runs; the clients registered for
  // activity and for account callbacks, each set made on first use, holding a reference to each
  // member and guarded by its own leaf lock (held for one set operation or a copy, never across
  // a send); the number of connected clients.
  omnivel::SRServer* ipc_server = nullptr;
  std::mutex activity_clients_lock;
  std::unique_ptr<framework_client_set, framework_client_set_deleter> activity_clients;
  std::mutex auth_clients_lock;
  std::unique_ptr<framework_client_set, framework_client_set_deleter> auth_clients;
  std::atomic<int> client_count{0};

  // Quota (sync/quota): the block and the change id taken when the cloud peer's over-quota state
  // changed, both under this_peer's lock. quota_sync_below is only stored and loaded.
  quota_block quota;
  uint64_t quota_sync_below = 0;
  uint64_t nbl_over_quota_change_id = 0;

  // Local identities (itemdb/local_state) stored with a token that could not be read, written
  // back as they are by the next save; under the db lock.
  std::vector<unreadable_identity_row> unreadable_identities;

  // Message handling (sync/sync, sync/flusher). Lock order: sync_serializer, then
  // coord_task_lock, then item locks and the db lock. sync_holder is the alias of the peer whose
  // exchange holds the serializer (0: none).
  std::mutex sync_serializer;
  std::atomic<uint16_t> sync_holder{0};
  std::mutex coord_task_lock;
  // The package transaction being received, and the mark that an item was taken in as a
  // duplicate (is-dup), so that the duplicates are checked after the message.
  pkg_txn_state pkg_txn;
  // Items received while the item cache batches its fetches, in arrival order, waiting for the
  // message's local-rank line; the records own their fields. Only the message's thread uses it.
  std::vector<item_info> preparsed_items;
  std::atomic<uint32_t> messages_in_progress{0};
  std::atomic<int> validate_duplicates_pending{0};

  // Cloud account: the person id (empty without an account), under account_lock.
  std::mutex account_lock;
  std::string nbl_personid;
  // The token sent to the cloud peer in place of our first identity's (empty: the built-in
  // value). A setting, under account_lock; never logged.
  std::string nbl_placeholder_token;

  // This device's data directory, and the account's person id ("dummy" when there is none).
  std::string data_dir;
  std::string personid;

  // Paths map (tracking/roots): roots, path rules and the path trie, under its own mutex. Made at
  // start-up, before the db is opened, and kept until exit.
  std::unique_ptr<::ovd::paths_map, paths_map_deleter> paths_map;

  // Data protection of stored secrets: the key file's folder (empty: the per-user default).
  std::string data_protection_dir;

  // ---- Daemon core (daemon/ovd, daemon/main_loop, daemon/options) ----
  // Set by the start-up on the main thread before any worker that reads them starts, then read
  // only; the atomics are written by any thread.
  ovd_state* self = nullptr;
  uint8_t uuid[16] = {};           // this device's peer uuid
  uint8_t indirect_uuid[16] = {};  // kept beside the host id in the per-account preferences
  std::string user_name;           // -user_name in unit-test mode
  std::string unique_seed;         // -unique_seed
  uint8_t remap_id = 0;            // -remap_id
  int unittests = 0;
  int config_only = 0;  // no peer connections accepted, no watchers
  int tessel_client = 0;
  int tessel_server = 0;
  int fault_enabled = 0;
  int prefault_enabled = 0;
  int connect_always = 0;  // connect regardless of uuid order
  int port = 0;            // peer HTTP port, 0: chosen by the system
  uint32_t browser_flags = 0;
  uint8_t nbl_configured = 0;
  std::string vlan_names;
  std::string tessel_server_host;
  // debug_print_request: the main loop logs this record once and clears it (SIGUSR1 sets it).
  // busy_notified: clients were last told busy; changed only by compare-exchange.
  // sync_setting_changed: the sync-enabled preference was written.
  std::atomic<int> debug_print_request{0};
  std::atomic<int> busy_notified{0};
  std::atomic<int> sync_setting_changed{0};
  int wake_pipe_read_fd = -1;  // the main loop's end of the wake pipe
  // Workers: handles of later subsystems stay null until those exist.
  basalt::BSRunLoop* main_runloop = nullptr;
  basalt::BSRunLoop* cnx_thread = nullptr;    // the chunk-store run-loop thread
  cairnex::cnx_engine* cnx_engine = nullptr;  // only touched on cnx_thread
  // The watchers and the coordinated-I/O loop were started: what the shut-down must stop.
  std::atomic<int> watchers_started{0};
  std::atomic<int> io_coordinator_started{0};

  // Cloud account endpoints and credential (transfer/nbl_account), under account_lock; empty
  // while there is none. The authorization value is a secret: it never reaches the log.
  std::string authorization;
  std::string rw_url;
  std::string ro_url;

  // HTTP client (transfer/http). nossl: peers are reached in the clear and identified by the
  // Client-Uuid header. network_up is kept by the connections code. The cloud retry counters
  // grow with failed cloud requests and return to 0 with the first success.
  http_client_values http;
  int nossl = 1;
  std::atomic<int> network_up{1};
  std::atomic<uint32_t> nbl_retry_delay{0};  // seconds; 0 = no delay yet
  std::atomic<uint32_t> nbl_retry_count{0};
  std::atomic<uint32_t> nbl_auth_failures{0};

  // Peer server (its listening port is port above), handshake values and the identities
  // configured for discovery.
  std::shared_ptr<http_server_values> http_server = make_http_server_values();
  std::shared_ptr<peer_connection_values> peer_conn = make_peer_connection_values();
  std::shared_ptr<network_identities> identity_table = make_network_identities();

  // Sync scheduling (transfer/sync_scheduler): the ring, the syncer and its counters.
  std::shared_ptr<sync_scheduler_state> sync_sched = make_sync_scheduler_state();

  // Client notifications and item status (made by item_status_init). Last, so that they go
  // first: their queued jobs still read the fields above while they drain.
  std::unique_ptr<client_notify_state, client_notify_state_deleter> client_notify;
  std::unique_ptr<item_status_state, item_status_state_deleter> item_status;

  // Transfer scheduling (transfer/file_transfer): over-quota refusals in a row.
  std::atomic<int> over_quota_log_count{0};
  // Service operations (daemon/service, daemon/ipc_handlers): transfers under way, and the
  // seconds the disable-syncing request waits for the orderly stop before it relaunches itself.
  std::atomic<int> downloads_in_progress{0};
  // The items counted there: a transfer ends once however often it is reported ended, and an end
  // without a begin (an empty file is made up on the spot) changes nothing.
  std::mutex downloads_noted_lock;
  std::set<uint64_t> downloads_noted;
  int disable_sync_exit_seconds = 5;
  // ---- Flusher and cloud transfer commands (sync/flusher, sync/cloud_commands) ----
  // Under state_lock: the peers the flusher marks for resync at its next pass (each once), the
  // transfer host last set by the cloud and the transfer statuses queued for it (with the count
  // of them last sent). Kept by the transfer code: the start of a deferred sync (0: none), the
  // sync ring's counts, the failed-transfer table's size and the peers whose transfers looked
  // stalled; the flusher reads them to choose its wait and counts its passes.
  std::vector<peer_state*> peers_to_flush;
  std::atomic<uint64_t> deferred_sync_start{0};
  std::atomic<uint32_t> sync_ring_read{0};
  std::atomic<uint32_t> sync_ring_write{0};
  std::atomic<int> failed_transfer_count{0};
  std::atomic<int> stalled_peer_count{0};
  std::atomic<uint64_t> flusher_passes{0};
  std::string ftr_host;
  int ftr_port = 0;
  uint32_t ftr_host_flags = 0;
  std::vector<nbl_transfer_status> nbl_statuses;
  size_t nbl_statuses_sent = 0;
  // The items the cloud is to hand over, under nbl_wanted_lock (taken before any peer's lock);
  // uploads that failed and wait; the account's content URL, under account_lock.
  std::mutex nbl_wanted_lock;
  nbl_wanted_item nbl_wanted[kNblWantedSlots];
  std::atomic<int> nbl_failed_uploads{0};
  std::string content_url;
  // Failed transfers and transfer worker counts (transfer/ftr_callbacks, transfer/ftr_requests).
  std::shared_ptr<ftr_daemon_values> ftr_values = make_ftr_daemon_values();

  // Package transactions: the package root of the one under way (0: none), and the item whose
  // remote update the sync engine is applying (0: none), which such a transaction waits for.
  std::atomic<uint64_t> txn_pkg_root{0};
  std::atomic<uint64_t> remote_update_item{0};
  // ---- Cloud account (transfer/nbl_account): account_cond is broadcast on every change of the
  // account fields; push_environment and base_url under account_lock; client_info made once ----
  std::condition_variable account_cond;
  std::string push_environment;
  std::string base_url;
  std::once_flag client_info_once;
  std::string client_info;
};

// Wakes the flusher for a pass; the caller holds state_lock.
inline void signal_flusher_locked(ovd_state* ovd) {
  ++ovd->flusher_signals;
  ovd->state_cond.notify_all();
}

// The one record, for the two places that cannot be handed it: the termination-signal handler
// and main. Null until the start-up is about to install the handler.
extern std::atomic<ovd_state*> ovd_state_ptr;

// Second-stage set-up of a fresh record: starting_up, autodownload, nossl and network_up 1, then
// the item-status machinery.
void init_ovd_state(ovd_state* ovd);

// Counts one event of activity and wakes the main loop when it went idle (wake_main_loop).
// Callable from any thread.
void note_activity(ovd_state* ovd);

// Logs this device's identities and the collections with their members (names, types and
// rights; never a secret), at debug level.
void debug_print_ovd_state(ovd_state* ovd);

// True once the daemon is to stop or while syncing is suspended (run states 1 to 3).
inline bool ovd_is_stopping(const ovd_state* ovd) {
  const int rs = ovd->run_state.load();
  return ovd->time_to_die.load() != 0 || (rs >= 1 && rs <= 3);
}

}  // namespace ovd
