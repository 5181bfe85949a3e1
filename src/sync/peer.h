// Peer records: one per device this daemon has synced with, and one for this device (this_peer),
// in one append-only list of the daemon state. A peer is known here by a 16-bit alias that this
// device gave its uuid; ids received from a peer carry that peer's aliases and are translated
// (realiased) through its alias map before use.
//
// Locks: peer_list_lock is held only to read the head, step or append, never while calling out.
// alias_lock serialises alias creation and is taken while the list is not locked. A record's lock
// guards its flags and sent_local_rank; identities_lock its identity array. The alias map and the
// remap entries are changed by the thread handling that peer's message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "itemdb/peerdb.h"
#include "sync/identity.h"
#include "sync/knowledge.h"

namespace ovd {

struct item_info;
struct msg_context;
struct OVAsyncRequest;
struct ftr_peer_values;
std::shared_ptr<ftr_peer_values> make_ftr_peer_values();

// Gives back a kept reply (transfer/sync_scheduler).
struct throttled_reply_releaser {
  void operator()(msg_context* m) const noexcept;
};

struct remap_entry {
  uint64_t old_id;
  uint64_t new_id;
};

// What has been asked of a peer for one collection.
constexpr uint32_t kSentSyncRequestNone = 0;
constexpr uint32_t kSentSyncRequestSent = 1;  // a request with this collection's knowledge went
constexpr uint32_t kNeedsInitialSync = 2;

struct col_rank_entry {
  uint64_t collection_id = 0;
  uint64_t local_rank = 0;  // the peer's local rank for the collection
  uint32_t sent_sync_request = kSentSyncRequestNone;
};

struct peer_state {
  uint8_t uuid[16] = {};
  uint16_t alias = 0;           // this device's alias for the peer
  uint64_t flags = 0;           // peer flags (kPeer* of itemdb/item_flags.h); 48-63 transient
  uint64_t reset_token = 0;
  uint64_t last_sync_time = 0;
  std::mutex lock;  // flags and the sync fields
  std::condition_variable cond;
  uint64_t alias_map_token = 0;    // version of the peer's alias map
  std::vector<uint16_t> alias_map;  // entry r-1: local alias of the peer's alias r; 0 unresolved
  knowledge_set col_knowledge;  // per collection, what the peer has (this_peer: local knowledge)
  std::vector<col_rank_entry> col_ranks;  // ascending collection id
  uint64_t sent_local_rank = 0;   // all ones: resync asked while a message was under way
  uint64_t known_local_rank = 0;  // the peer's acknowledged local rank
  uint64_t msg_rank_limit = 0;  // the last valid local rank when this message's deferral began
  uint64_t last_valid_local_rank = 0;  // the daemon's, as of the last composed message
  std::atomic<uint64_t> sync_start_time{0};  // seconds; 0 while no exchange holds the serializer
  std::optional<std::string> computer_name;
  std::vector<remap_entry> remap_entries;
  int32_t remap_capacity = 0;  // grows 64, then doubles, by at most 1024 at a time
  std::atomic<int32_t> num_ftr_gets{0};
  int check_for_ftrs = 0;
  std::atomic<int32_t> sent_ftr_not_ready{0};
  std::vector<identity> identities;  // under identities_lock
  std::mutex identities_lock;
  ovd_state* daemon = nullptr;
  peer_state* next = nullptr;  // link of the peer list

  // HTTP requests in flight to the peer (transfer/http): the synchronous and the asynchronous
  // ones, each set made on first use and each entry holding a reference. request_lock guards
  // both; request_cond wakes senders waiting for a free asynchronous slot.
  std::mutex request_lock;
  std::condition_variable request_cond;
  std::unique_ptr<std::set<OVAsyncRequest*>> sync_requests;
  std::unique_ptr<std::set<OVAsyncRequest*>> async_requests;
  // Handshake state (transfer/peer_connection), under lock: whether each side's handshake has
  // been made, and the server certificate kept from ours (retained; none without TLS).
  uint8_t sent_handshake = 0;
  uint8_t received_handshake = 0;
  const void* expected_cert = nullptr;
  // Peer server and handshake tokens (transfer/http_server, transfer/peer_connection).
  // server_lock guards server_connections: this device's server connections bound to the peer
  // (each retained). Under lock: issued_token, the token this server gave the peer at its last
  // proved handshake, which the peer's working requests must carry; held_token, the one the
  // peer's server gave this device, sent with every request to it; handshake_binding, the TCP
  // binding of this device's last handshake with the peer (retained). Tokens are secrets.
  std::mutex server_lock;
  std::unique_ptr<std::set<const void*>> server_connections;
  std::atomic<uint64_t> last_push_time{0};
  uint8_t issued_token[32] = {};
  uint8_t has_issued_token = 0;
  uint8_t held_token[32] = {};
  uint8_t has_held_token = 0;
  const void* handshake_binding = nullptr;

  // Sync scheduling (transfer/sync_scheduler), under lock: throttle counters (seconds) and the
  // reply kept while the peer is throttled (restart-sync).
  std::atomic<uint32_t> client_sync_running{0};
  uint64_t throttle_second = 0;
  uint32_t syncs_this_second = 0;
  uint64_t throttle_window_start = 0;
  uint32_t syncs_in_window = 0;
  std::unique_ptr<msg_context, throttled_reply_releaser> throttled_reply;
  // Transfer buffer and received transfer bodies (transfer/ftr_callbacks, transfer/ftr_requests).
  std::shared_ptr<ftr_peer_values> ftr = make_ftr_peer_values();
};

// Highest alias there is; aliases are handed out 1, 2, 3 ... and never reused.
constexpr uint16_t kMaxPeerAlias = 65535;

// ---- Records and the list ----

// A new empty record bound to the daemon; null when memory runs out ("calloc failed").
peer_state_ptr create_peer_state(ovd_state* ovd);
// Frees a record that is not in the list (one that lost the race to be appended).
void free_peer_state(peer_state* peer);
// Appends a record to the list and returns it (the list owns it from here).
peer_state* append_peer(ovd_state* ovd, peer_state_ptr peer);
peer_state* first_peer(ovd_state* ovd);
peer_state* next_peer(ovd_state* ovd, peer_state* peer);
// The cloud peer (flag nimbrel), or null.
peer_state* find_server_peer(ovd_state* ovd);

// ---- Aliases ----

// 0 with this device's alias for the uuid (0 when it has none and create is off); -1 for a null
// uuid, when every alias is used, or when the db refuses the new alias (then nothing of it is
// kept, in the db or in memory).
int get_peer_id_for_uuid(ovd_state* ovd, const uint8_t* uuid, uint16_t* alias, int create);
// 0 with the record of the alias (from the list, or loaded from the db and appended); -1.
int get_peer_for_peer_id(ovd_state* ovd, uint16_t alias, peer_state** out);
int get_peer_for_uuid(ovd_state* ovd, const uint8_t* uuid, peer_state** out, int create);
// 0 with the uuid of the alias (list, else this device's own alias map); -1.
int get_uuid_for_peer_id(ovd_state* ovd, uint16_t alias, uint8_t uuid[16]);

// ---- Resync marks ----

void request_server_metadata_sync(ovd_state* ovd);
void mark_peers_for_resync(peer_state* const* peers, size_t count);
void mark_all_peers_for_resync(ovd_state* ovd);

// ---- Names ----

void set_computer_name(peer_state* peer, const char* name);
void mark_peer_connected(peer_state* peer);
// The peer's flags, read under its lock (0 for no peer). Not with the peer's lock held.
uint64_t peer_flags(peer_state* peer);
// "Ad-Hoc:<name>" or "Cert:<name>" of the first such identity; its length, or -1.
int user_display_name_for_peer(peer_state* peer, char* buf, size_t size);
// The best computer name for the item's last change, always terminated.
void get_computer_name_for_item(ovd_state* ovd, const item_info* ii, char* buf, size_t size);

// ---- Remap entries ----

// 0, or 12 when the array cannot grow.
int add_remap_entry(peer_state* peer, uint64_t old_id, uint64_t new_id);
// Applies every remap entry to the item's ids and memberships; with write, a remapped parent or
// root id is written to the db at once.
void remap_item_ids(ovd_state* ovd, peer_state* peer, int write, item_info* ii);

// ---- Realiasing (ids received from the peer, into local aliases) ----

// 0 (alias 0 stays 0), or -1 when the alias cannot be translated (left unchanged).
int realias_peer_id(peer_state* peer, uint16_t* alias);
// Translates the id's alias bits. 0, or -1 when they cannot be translated: the id is left as it
// was and must not be used, as its alias names another peer here.
int realias_id(peer_state* peer, uint64_t* id);
// Every id and alias of the item. 0, or -1 when any non-zero alias cannot be translated.
int realias_item_info(peer_state* peer, item_info* ii);
// The collection ids of both membership lists, each list sorted again. 0, or -1 when an id
// cannot be translated.
int realias_memberships(peer_state* peer, item_info* ii);

// "[1->1, 2->4]": each sender's alias with the local alias it maps to; "[]" when empty.
int describe_alias_map(char* buf, size_t size, const uint16_t* map, size_t count);

// ---- What was sent ----

// The lowest local rank sent to the peer over the collections enabled here (0 when there is
// none); *knows_all says whether the peer already has everything of them.
uint64_t latest_local_rank_sent_to_peer(peer_state* peer, int* knows_all);

// ---- Saving and the log ----

// Writes every record's row.
void save_peer_state(ovd_state* ovd);
void debug_print_peer_state(ovd_state* ovd);

}  // namespace ovd
