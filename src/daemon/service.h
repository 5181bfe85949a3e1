// Service operations behind the client requests: the status of a path and the states a client
// asks for on it, scans, item lists, transfer notes, quota options, identities, peers, path
// rules, the syncing switch, conflict-version notes and conflict statistics.
//
// Every path that comes in is resolved to its real form, its root and its item in the db; a path
// that does not resolve is answered (StatusUnavailable, none, -1), never raised to the client.
// The operations run on the transport's threads and take the locks their calls need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/basalt/values.h"

namespace ovd {

struct item_info;
struct ovd_state;
struct path_rule;
struct peer_state;
struct root_info;
struct identity;

// The distributed notifications of the transfer notes: the first transfer begins, the last ends.
inline constexpr const char* OVServiceNotificationDownloadStarted = "OVServiceDownloadStarted";
inline constexpr const char* kOVServiceNotificationDownloadStarted = "ovd.service.download-started";
inline constexpr const char* OVServiceNotificationDownloadCompleted = "OVServiceDownloadCompleted";
inline constexpr const char* kOVServiceNotificationDownloadCompleted =
    "ovd.service.download-completed";

// Quota option keys.
inline constexpr const char* kOVServiceOptionQuota = "kOVServiceOptionQuota";
inline constexpr const char* kOVServiceOptionQuotaWarningLimit = "kOVServiceOptionQuotaWarningLimit";

// Peer information keys and the requested-field bits that select them.
inline constexpr const char* kOVPeerInfoUUID = "kOVPeerInfoUUID";
inline constexpr const char* kOVPeerInfoName = "kOVPeerInfoName";
inline constexpr const char* kOVPeerInfoFlags = "kOVPeerInfoFlags";
constexpr uint64_t kPeerInfoFieldUUID = 0x1;
constexpr uint64_t kPeerInfoFieldName = 0x2;
constexpr uint64_t kPeerInfoFieldFlags = 0x4;

// Conflict statistics keys.
inline constexpr const char* kOVServiceStatsTotalConflictCount = "kOVServiceStatsTotalConflictCount";
inline constexpr const char* kOVServiceStatsTotalConflictSizeBytes =
    "kOVServiceStatsTotalConflictSizeBytes";
inline constexpr const char* kOVServiceStatsTotalUnresolvedConflictCount =
    "kOVServiceStatsTotalUnresolvedConflictCount";
inline constexpr const char* kOVServiceStatsTotalUnresolvedConflictSizeBytes =
    "kOVServiceStatsTotalUnresolvedConflictSizeBytes";
inline constexpr const char* kOVServiceStatsLocalConflictCount = "kOVServiceStatsLocalConflictCount";
inline constexpr const char* kOVServiceStatsLocalConflictSizeBytes =
    "kOVServiceStatsLocalConflictSizeBytes";
inline constexpr const char* kOVServiceStatsLocalConflictGenstoreCount =
    "kOVServiceStatsLocalConflictGenstoreCount";

// The request to cancel an item's transfers (it has no status name).
constexpr uint64_t kClientCancelTransfers = 0x20000;

// Scan request flags.
constexpr uint32_t kServiceScanDeep = 0x1;
constexpr uint32_t kServiceScanFileMeta = 0x2;
constexpr uint32_t kServiceScanDir = 0x4;

// Item list request flags.
constexpr uint32_t kServiceItemsSelf = 0x4;
constexpr uint32_t kServiceItemsWithRevisions = 0x8;

// The calls these operations make into other subsystems, in one table so that tests can put
// fakes in their place.
struct service_services {
  // Transfers: fetch an item's data (peer null: from any), cancel every transfer with a peer,
  // cancel the cloud's.
  int (*ftr_schedule_get)(ovd_state* ovd, item_info* ii, peer_state* peer);
  int (*ftr_cancel)(ovd_state* ovd, peer_state* peer);
  int (*do_nbl_ftr_cancel)(peer_state* cloud, int cancel_all);
  int (*make_item_live_if_ready)(ovd_state* ovd, peer_state* peer, item_info* ii, int flags);
  // Puts a folder's stored metadata (attributes, times, mode) back on the folder at path.
  int (*apply_dir_metadata)(ovd_state* ovd, item_info* ii, const char* path);
  // Scans.
  int (*fsevent)(ovd_state* ovd, const root_info* root, char* path, uint32_t flags);
  // Peers.
  int (*connect_to_host_port)(ovd_state* ovd, const char* host, int port);
  // The generational store of conflict versions.
  int (*gen_store_path_for_item_id)(ovd_state* ovd, uint64_t item_id, char* buf, size_t size);
  int (*note_gen_store_change)(ovd_state* ovd, const char* name, item_info* ii, int op);
  int (*update_original_item_conflicted_state)(ovd_state* ovd, item_info* ii);
  int (*gather_gen_store_statistics)(ovd_state* ovd, uint64_t* stores, uint64_t* versions,
                                     uint64_t* bytes);
  // Distributed notifications.
  void (*post_notification)(const char* name);
};
service_services service_default_services();
const service_services& service_current_services();
// Null: back to the real services. Not while operations run.
void service_set_services(const service_services* services);

// ---- Paths and items ----

void service_note_transfer_begin(ovd_state* ovd, uint64_t item_id);
void service_note_transfer_end(ovd_state* ovd, uint64_t item_id);

// Quota options from a client, and the options as a new dictionary.
void service_set_options(ovd_state* ovd, const basalt::BSDictionary* options);
basalt::BSDictionary* service_copy_options(ovd_state* ovd);

// The directory of the conflict versions of the item at path, into buf (size bytes). 0 or -1.
int service_get_gen_store_path(ovd_state* ovd, const char* path, char* buf, size_t size);
// The root-relative path of the item at path and its first collection; false when there is none.
bool service_get_collection_relative_path(ovd_state* ovd, const char* path, std::string* relpath,
                                          uint64_t* collection_id);

// Client status bits of the path, limited to requested (StatusUnavailable on failure).
uint64_t service_get_requested_path_status(ovd_state* ovd, const char* path, uint64_t requested);
// Sets (or with clear, clears) client-requested states on the item at path; the bits it set, or
// StatusUnavailable.
uint64_t service_set_requested_path_status(ovd_state* ovd, const char* path, uint64_t mask,
                                           bool clear);
// Rescans the path (kServiceScan* flags).
void service_scan_path(ovd_state* ovd, const char* path, uint32_t scan_flags);
// The items under path (kServiceItems* flags) as a new array of dictionaries, or null.
basalt::BSArray* service_copy_items_for_path(ovd_state* ovd, const char* path, uint32_t flags);
// The name of the device that last edited the item at path as a new string, or null.
basalt::BSString* service_copy_last_editor_name_for_path(ovd_state* ovd, const char* path);

// ---- Identities, peers, rules, syncing, conflict versions ----

// An identity as it travels over IPC: type, rights and user id (the secret travels only in).
struct service_identity {
  uint32_t type = 0;
  uint32_t rights = 0;
  std::string user_id;
  std::string secret;
};
// Reads {"type": number, "rights": number, "userID": string, "secret": string (optional)}.
// False for anything else.
bool service_identity_from_value(basalt::BSTypeRef value, service_identity* out);
// {"type", "rights", "userID"}: never the secret. A new dictionary.
basalt::BSDictionary* service_identity_create_value(const identity& id);

void service_add_identity(ovd_state* ovd, basalt::BSTypeRef identity_value);
void service_remove_identity(ovd_state* ovd, basalt::BSTypeRef identity_value);
// This device's identities as a new array, or null when it has none.
basalt::BSArray* service_copy_identities(ovd_state* ovd);

// The public peer flags of a peer's flags.
uint64_t peer_info_flags_from_peer_flags(uint64_t flags);
basalt::BSDictionary* copy_peer_info_dict(ovd_state* ovd, peer_state* peer, uint64_t fields);
// One dictionary per known alias; null when fields is not a number.
basalt::BSArray* service_copy_peer_info(ovd_state* ovd, basalt::BSTypeRef fields);

int service_add_path_rule(ovd_state* ovd, const path_rule* rule);
int service_remove_path_rule(ovd_state* ovd, const path_rule* rule);

// The port of a connect request: 0 with *port (automatic base), -1 for text that is not wholly
// a number or a port above 65535.
int service_parse_port(const char* text, int* port);
// {"hostname": string, "portnum": string}. 0 when the attempt was made, -1 when refused.
int service_connect_to_peer(ovd_state* ovd, const basalt::BSDictionary* request);

// True only when the sync-enabled preference holds the boolean true (absent, false or another
// type: false). Logs which.
bool service_sync_enabled();
// Stores the sync-enabled preference as the boolean and synchronises; marks the setting changed.
// 0, or the store's errno code (the daemon must then not act as if it were stored).
int _service_sync_set(ovd_state* ovd, bool enabled);

// Notes of a client that changed the conflict versions of original (op 1 added, 2 removed,
// 3 saved). 0 or -1.
int service_notify_generations(ovd_state* ovd, const char* original,
                               const std::vector<std::string>& names, int op);
// Fills out with the wanted statistics (keys null: all of them).
void _service_gather_conflict_stats(ovd_state* ovd, const basalt::BSArray* keys,
                                    basalt::BSDictionary* out);

}  // namespace ovd
