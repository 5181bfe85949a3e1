// Item status for client processes. Clients see an item through a small set of client status
// bits (itemdb/item_flags.h, kClient*) derived from its state; they register interest in items,
// or in the children of a folder, and are told when the bits they asked for change, with
// transfer progress while the data moves.
//
// Changes are noted on the callers' threads (scanner, transfers, sync, the db layer), queued with
// coalescing by item, and delivered in order on one serial queue. Messages are built under the
// registration lock and posted to the client-notification queue (daemon/notifications.h), which
// sends them in that order: no thread here ever waits for a client.
//
// Locks: registrations_lock, then queue_lock; progress_lock and cached_aggregates_lock are
// leaves. The db is read under registrations_lock (registration) but never under queue_lock, so
// note_item_status_change may be called with the db lock held and note_item_id_change may not.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/basalt/values.h"

namespace ovd {

struct item_info;
struct ovd_state;
namespace omnivel {
struct SRClient;
}
namespace quenta {
struct queue;
}

// ---- Status computation ----

// The client status of an item state, given the state last reported (the current state again
// when none is kept: then New comes only from a previous state of 0), limited to mask.
uint64_t compute_client_status(uint64_t state, uint64_t previous_state, uint64_t mask);

// The progress dictionary: downloaded bytes with Downloading, uploaded bytes with Uploading, the
// total with either. A new dictionary (the caller releases it).
basalt::BSDictionary* notification_dictionary_for_status(uint64_t status, int64_t downloaded,
                                                         int64_t uploaded, int64_t total);

// Path look-ups: kClientExcluded | kClientNotShared when the path rules exclude the path,
// kClientNotShared outside every root, kClientStatusUnavailable | kClientNotShared when the db
// has no item there, else 0 with the item id (or the item record, whose fields are replaced).
uint64_t item_status_get_item_id_for_path(ovd_state* ovd, const char* path, uint64_t* item_id);
uint64_t item_status_get_item_for_path(ovd_state* ovd, const char* path, item_info* ii);

// The item a client sees for item_id: a package member's package root, the original of a
// conflict version (of the package root when that is one). Loads the item into item and, on
// the way, the package root and the original into pkg_root and original (each zeroed by the
// caller, freed by the caller in every case). The target among the three, or null (logged).
item_info* _get_agg_chain_for_item_id(ovd_state* ovd, uint64_t item_id, int flags,
                                      item_info* item, item_info* pkg_root, item_info* original);

// The aggregate of the target: its state (written into ii->state) with the package members'
// and the live conflict losers' bits, and their byte counts, with the cached transfer progress
// added and capped at the total. With use_cache, a cached aggregate stands in for the db.
void _GetAggregateStatusForItem(ovd_state* ovd, item_info* ii, bool use_cache,
                                int64_t* downloaded, int64_t* uploaded, int64_t* total);

// Transfer progress caches; kind 1 download, 2 upload.
constexpr int kTransferDownload = 1;
constexpr int kTransferUpload = 2;
void _SetTransferProgressForItem(ovd_state* ovd, uint64_t item_id, uint64_t target_id, int kind,
                                 int64_t bytes);
// start plus the item's own progress and that of every item counting towards it.
int64_t _GetTransferProgressForItem(ovd_state* ovd, uint64_t item_id, int kind, int64_t start);
void _RemoveTransferProgressForItem(ovd_state* ovd, uint64_t item_id, int kind);

// ---- The registrations and the queue ----

// One registration of one client-side instance.
struct item_status_entry {
  uint64_t interested = 0;                 // "InterestedStatus"
  std::map<uint64_t, uint64_t> last_states;  // "LastStatesDict": item id -> state last told
};
// Instance token (the bytes a client sent) -> entry.
using item_status_instances = std::map<std::string, item_status_entry>;
// Client (by identity; each key holds a reference) -> its instances.
using item_status_clients = std::map<omnivel::SRClient*, item_status_instances>;
// Item id (or folder id) -> clients.
using item_status_registrations = std::map<uint64_t, item_status_clients>;

// A queued change: has_path records (moved items) are never merged with another.
struct item_status_change {
  uint64_t item_id = 0;
  uint64_t extra_state = 0;  // transient bits ORed into the reloaded state
  bool has_path = false;
  std::string path;
  bool progress = false;
};

struct cached_aggregate {
  uint64_t state = 0;
  int64_t total = 0;
  int64_t downloaded = 0;
  int64_t uploaded = 0;
};

struct item_status_state {
  // 1 from the first registration until the registrations are empty again; changed by
  // compare-exchange only. While 0 every note is ignored.
  std::atomic<int> active{0};

  std::mutex registrations_lock;
  item_status_registrations item_registrations;
  item_status_registrations container_registrations;

  // Leaf: bytes moved so far by item, and by aggregation target -> item for items that count
  // towards another.
  std::mutex progress_lock;
  std::map<uint64_t, int64_t> download_progress_by_item;
  std::map<uint64_t, int64_t> upload_progress_by_item;
  std::map<uint64_t, std::map<uint64_t, int64_t>> download_progress_by_root;
  std::map<uint64_t, std::map<uint64_t, int64_t>> upload_progress_by_root;

  // Leaf: the last full aggregate of an item that is transferring.
  std::mutex cached_aggregates_lock;
  std::map<uint64_t, cached_aggregate> cached_aggregates;

  // The FIFO of queued changes and the index of those without a path.
  std::mutex queue_lock;
  std::list<item_status_change> pending_changes;
  std::map<uint64_t, std::list<item_status_change>::iterator> pending_by_item;
  int delivering = 0;  // changes taken out of the FIFO and not yet delivered
  quenta::queue* notification_queue = nullptr;  // "com.zarvin.ovd.item_status.notificationQueue"
};

// The calls into the db and the generation store, replaceable so that tests can watch them.
struct item_status_services {
  int (*get_item)(ovd_state* ovd, uint32_t key_kind, item_info* ii, int flags);
  int (*get_path)(const item_info* ii, char* buf, ovd_state* ovd, int stage, char** relpart,
                  int flags);
  int (*aggregate_state)(ovd_state* ovd, uint64_t item_id, uint64_t* state, uint64_t* total,
                         uint64_t* present, uint64_t* in_cloud, int flags);
  int (*loser_ids)(ovd_state* ovd, uint64_t original_id, uint64_t required, uint64_t excluded,
                   std::vector<uint64_t>* ids, int flags);
  bool (*locally_conflicted)(ovd_state* ovd, const item_info* ii);
  item_info* (*children)(ovd_state* ovd, uint64_t parent_id, int flags, uint32_t* count);
  int (*fullpath_is_excluded)(const char* path, ovd_state* ovd, uint64_t* root_id,
                              const char** relpath);
  int (*item_id_for_path)(uint64_t* item_id, ovd_state* ovd, uint64_t root_id,
                          const char* relpath, int flags);
  int (*move_gen_store)(ovd_state* ovd, uint64_t old_id, uint64_t new_id);
};
item_status_services item_status_default_services();
const item_status_services& item_status_current_services();
// Null: back to the real services. Not while notes are being made.
void item_status_set_services(const item_status_services* services);

// Makes ovd->item_status with its serial queue, and the client-notification queue. 0, or -1.
int item_status_init(ovd_state* ovd);

// Returns once every change queued before the call has been delivered and its messages have
// been handed to the transport.
void item_status_wait_for_deliveries(ovd_state* ovd);

// Registration by item id (or by folder id with is_container): items is item id -> mask, in the
// client's order. Each item gets its initial status (New for anything not dead); one whose status
// cannot be had (NotShared) is not registered. accepted gets item id -> mask of what was.
void register_items_for_status(ovd_state* ovd, omnivel::SRClient* client,
                               const std::string& instance, bool is_container,
                               const std::vector<std::pair<uint64_t, uint64_t>>& items,
                               std::vector<std::pair<uint64_t, uint64_t>>* accepted);
// The same by path: a path that resolves to no item is answered at once with its look-up result
// (no "itemID"). 0 with accepted, or ENOENT when no path resolved.
int register_paths_for_status(ovd_state* ovd, omnivel::SRClient* client,
                              const std::string& instance, bool is_container,
                              const std::vector<std::pair<std::string, uint64_t>>& paths,
                              std::vector<std::pair<uint64_t, uint64_t>>* accepted);
// Removes the instance's registrations of the ids; removed gets the ids that had one. The last
// registration gone clears the caches and ends the noting.
void unregister_items_for_status(ovd_state* ovd, omnivel::SRClient* client,
                                 const std::string& instance, bool is_container,
                                 const std::vector<uint64_t>& ids, std::vector<uint64_t>* removed);
void unregister_paths_for_status(ovd_state* ovd, omnivel::SRClient* client,
                                 const std::string& instance, bool is_container,
                                 const std::vector<std::string>& paths,
                                 std::vector<uint64_t>* removed);

// Removes every item-status registration of a client; called when the client disconnects.
void item_status_remove_client(ovd_state* ovd, omnivel::SRClient* client);

// A change of an item record (its state against its stored state): queued for the registered
// clients; nothing while no client is registered. The db routines call it after a row write with
// their flags plus 8 (db lock held); only the db-lock bit of flags is used.
void note_item_status_change(ovd_state* ovd, const item_info* ii, int flags);
// Transfer progress of an item (kind kTransferDownload or kTransferUpload, fraction 0 to 1).
void note_item_transfer_progress(ovd_state* ovd, uint64_t item_id, int kind, int flags,
                                 double fraction);
// The sync engine gave an item a new id: registrations, caches and queued changes follow it and
// the clients registered for it are told. Never with the db lock held (registration reads the db
// under registrations_lock): then it changes nothing and returns EDEADLK (logged). 0 otherwise.
int note_item_id_change(ovd_state* ovd, uint64_t old_id, uint64_t new_id);

// A test may watch the status notes (null: nobody watches); it is called first, on the noting
// thread.
using item_status_observer = void (*)(ovd_state* ovd, const item_info* ii, int flags);
void set_item_status_observer(item_status_observer observer);
// A test may watch the disconnection clean-ups (null: nobody watches).
using item_status_client_observer = void (*)(ovd_state* ovd, omnivel::SRClient* client);
void set_item_status_remove_client_observer(item_status_client_observer observer);

}  // namespace ovd
