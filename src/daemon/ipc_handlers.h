// The handlers of the requests that client programs send, one per message id (the table is
// daemon/framework_server). Each gets the daemon state as its context, checks its payload, and
// answers a status: 0 success, -1 a rejected request, a few others where stated.
//
// Raw handlers take a byte record; object handlers a decoded value. A reply passes to the
// transport: a malloc'd buffer for raw handlers, a new reference for object handlers.
//
// Raw records are read field by field, little-endian; a path field is 260 bytes and must hold
// its NUL. Object payloads are checked for their type, and every dictionary entry read for its
// own, before use. The callees go through one table (ipc_services) that tests replace.
//
// Resuming peer discovery is refused in configuration-only mode, where no peer is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/omnivel/ipc.h"

namespace ovd {

struct ovd_state;

// Hello's two answers.
constexpr int32_t kIpcHelloBusy = 41;   // starting up or shutting down
constexpr int32_t kIpcHelloReady = 42;  // serving

// Raw request records.
constexpr size_t kIpcPathFieldSize = 260;
constexpr size_t kIpcPathStatusRequestSize = 268;     // 24
constexpr size_t kIpcSetPathStatusRequestSize = 269;  // 25
constexpr size_t kIpcScanRequestSize = 264;           // 26
constexpr size_t kIpcPathRuleRequestSize = 268;       // 36, 37
constexpr size_t kIpcReservedPathRequestSize = 277;   // 40, 41
constexpr size_t kIpcLogLevelRequestSize = 4;         // 38

// Reads a path field: false when its 260 bytes hold no NUL.
bool ipc_read_path_field(const uint8_t* field, std::string* out);

// The disable-syncing request's fallback: the orderly stop relaunches the daemon from main; when
// it has not ended after seconds, the process image is replaced by exe with args as main would
// do it (without running destructors under threads that may still write the db). Without args,
// or when that fails, the process ends with 0. Never returns.
[[noreturn]] void ipc_disable_sync_fallback(int seconds, const char* exe,
                                            const std::vector<std::string>& args);

// The callees of the handlers, in one table so that tests can put fakes in their place.
struct sharing_result;
struct path_rule;
struct ipc_services {
  // Collections.
  basalt::BSDictionary* (*copy_collection_config)(ovd_state*, const basalt::BSString*);
  basalt::BSDictionary* (*copy_collection_extended_info)(ovd_state*, const basalt::BSString*);
  int (*set_collection_config)(ovd_state*, const basalt::BSDictionary*);
  basalt::BSDictionary* (*copy_collection_ids_and_names)(ovd_state*);
  int (*delete_collection)(ovd_state*, const basalt::BSString*);
  int (*reset_collection)(ovd_state*, const basalt::BSString*);
  int32_t (*get_collection_status)(ovd_state*, const basalt::BSString*);
  // Paths and items.
  bool (*get_collection_relative_path)(ovd_state*, const char*, std::string*, uint64_t*);
  uint64_t (*get_requested_path_status)(ovd_state*, const char*, uint64_t);
  uint64_t (*set_requested_path_status)(ovd_state*, const char*, uint64_t, bool);
  void (*scan_path)(ovd_state*, const char*, uint32_t);
  basalt::BSArray* (*copy_items_for_path)(ovd_state*, const char*, uint32_t);
  basalt::BSString* (*copy_last_editor_name_for_path)(ovd_state*, const char*);
  int (*get_gen_store_path)(ovd_state*, const char*, char*, size_t);
  // Discovery and the peer server.
  void (*suspend_peer_networking)(ovd_state*);
  void (*resume_peer_discovery)(ovd_state*);
  // Options, rules, peers, identities.
  void (*set_options)(ovd_state*, const basalt::BSDictionary*);
  basalt::BSDictionary* (*copy_options)(ovd_state*);
  int (*add_path_rule)(ovd_state*, const path_rule*);
  int (*remove_path_rule)(ovd_state*, const path_rule*);
  int (*connect_to_peer)(ovd_state*, const basalt::BSDictionary*);
  void (*add_identity)(ovd_state*, basalt::BSTypeRef);
  void (*remove_identity)(ovd_state*, basalt::BSTypeRef);
  basalt::BSArray* (*copy_identities)(ovd_state*);
  basalt::BSArray* (*copy_peer_info)(ovd_state*, basalt::BSTypeRef);
  // The syncing switch, log level, reset token.
  bool (*sync_enabled)();
  int (*sync_set)(ovd_state*, bool);
  void (*set_log_level)(int level);
  int (*set_reset_token)(const char* person_id, uint64_t token);
  int64_t (*now)();
  uint32_t (*random)();
  // Raising SIGINT in the daemon's own process; the disable request's fallback after the wait.
  int (*raise_signal)(int sig);
  void (*start_exit_fallback)(ovd_state*);
  // Item-status registrations.
  int (*register_paths)(ovd_state*, omnivel::SRClient*, const std::string&, bool,
                        const std::vector<std::pair<std::string, uint64_t>>&,
                        std::vector<std::pair<uint64_t, uint64_t>>*);
  void (*register_items)(ovd_state*, omnivel::SRClient*, const std::string&, bool,
                         const std::vector<std::pair<uint64_t, uint64_t>>&,
                         std::vector<std::pair<uint64_t, uint64_t>>*);
  void (*unregister_items)(ovd_state*, omnivel::SRClient*, const std::string&, bool,
                           const std::vector<uint64_t>&, std::vector<uint64_t>*);
  void (*unregister_paths)(ovd_state*, omnivel::SRClient*, const std::string&, bool,
                           const std::vector<std::string>&, std::vector<uint64_t>*);
  // Conflict versions.
  int (*notify_generations)(ovd_state*, const char*, const std::vector<std::string>&, int);
  void (*gather_conflict_stats)(ovd_state*, const basalt::BSArray*, basalt::BSDictionary*);
  // The account and sharing.
  int (*add_account)(ovd_state*, const char*, const char*);
  int (*apply_nbl_bag)(ovd_state*, const basalt::BSDictionary*, int);
  bool (*credentials_valid)(ovd_state*);
  void (*copy_sharing_url)(ovd_state*, const char*, sharing_result*);
};
ipc_services ipc_default_services();
const ipc_services& ipc_current_services();
// Null: back to the real services. Not while requests are handled.
void ipc_set_services(const ipc_services* services);

// The two handler forms, for declaring handlers by name.
using ipc_raw_handler_fn = std::remove_pointer_t<omnivel::SRRawHandler>;
using ipc_object_handler_fn = std::remove_pointer_t<omnivel::SRObjectHandler>;

// 13: 41 while starting up or shutting down, else 42
ipc_raw_handler_fn Handle_IPCHelloServer;
// 14: stops the daemon without a relaunch, through SIGINT and its handler
ipc_raw_handler_fn Handle_IPCQuitServer;
ipc_object_handler_fn Handle_IPCCopyCollectionConfig;           // 15
ipc_object_handler_fn Handle_IPCCopyCollectionExtendedInfo;     // 16
ipc_object_handler_fn Handle_IPCSetCollectionConfig;            // 17
ipc_object_handler_fn Handle_IPCCopyCollectionIDsAndNames;      // 18
ipc_object_handler_fn Handle_IPCDeleteCollection;               // 19
ipc_object_handler_fn Handle_IPCResetCollection;                // 20
ipc_object_handler_fn Handle_IPCGetCollectionStatus;            // 21
ipc_object_handler_fn Handle_IPCUnimplementedStringRequest;     // 22
ipc_object_handler_fn Handle_IPCCopyRelativePathForPath;        // 23
ipc_raw_handler_fn Handle_IPCGetRequestedPathStatus;            // 24
ipc_raw_handler_fn Handle_IPCSetRequestedPathStatus;            // 25
ipc_raw_handler_fn Handle_IPCScanPath;                          // 26
ipc_object_handler_fn Handle_IPCCopyItemsForPath;               // 27
ipc_object_handler_fn Handle_IPCCopyLastEditorPeerNameForPath;  // 28
ipc_raw_handler_fn Handle_IPCSuspendPeerDiscovery;              // 29
ipc_raw_handler_fn Handle_IPCResumePeerDiscovery;               // 30
ipc_raw_handler_fn Handle_IPCIsActive;                          // 31
ipc_raw_handler_fn Handle_IPCRegisterActivityCallbacks;         // 32
ipc_raw_handler_fn Handle_IPCUnregisterActivityCallbacks;       // 33
ipc_object_handler_fn Handle_IPCSetOptions;                     // 34
ipc_object_handler_fn Handle_IPCCopyServiceOptions;             // 35
ipc_raw_handler_fn Handle_IPCAddPathRule;                       // 36
ipc_raw_handler_fn Handle_IPCRemovePathRule;                    // 37
ipc_raw_handler_fn Handle_IPCSetLogLevel;                       // 38
ipc_object_handler_fn Handle_IPCCheckPathString;                // 39
ipc_raw_handler_fn Handle_IPCUnimplementedPathRequest;          // 40 and 41
ipc_object_handler_fn Handle_IPCConnectToPeer;                  // 42
ipc_raw_handler_fn Handle_IPCIsSyncingEnabled;                  // 43
ipc_raw_handler_fn Handle_IPCEnableSyncing;                     // 44
ipc_raw_handler_fn Handle_IPCDisableSyncing;                    // 45
ipc_object_handler_fn Handle_IPCCopyPersonID;                   // 46
ipc_object_handler_fn Handle_IPCAddIdentity;                    // 47
ipc_object_handler_fn Handle_IPCRemoveIdentity;                 // 48
ipc_object_handler_fn Handle_IPCCopyPrimaryIdentity;            // 49
ipc_object_handler_fn Handle_IPCCopyIdentities;                 // 50
ipc_object_handler_fn Handle_IPCCopyPeerInfo;                   // 51
ipc_object_handler_fn Handle_IPCCopyFileGenerationStoreURL;     // 52
ipc_object_handler_fn Handle_IPCRegisterCallbacksForPaths;      // 53
ipc_object_handler_fn Handle_IPCRegisterCallbacksForItems;      // 54
ipc_object_handler_fn Handle_IPCUnregisterCallbacksForItems;    // 55
ipc_object_handler_fn Handle_IPCUnregisterCallbacksForPaths;    // 56
ipc_object_handler_fn Handle_IPCNotifyGenerations;              // 57
ipc_object_handler_fn Handle_IPCAddAccount;                     // 58
ipc_object_handler_fn Handle_IPCCopySharingURLForPath;          // 59
ipc_raw_handler_fn Handle_IPCIsAccountAuthenticated;            // 60
ipc_object_handler_fn Handle_IPCUpdateAccountBag;               // 61, one-way
ipc_object_handler_fn Handle_IPCRegisterAuthCallbacks;          // 62, one-way
ipc_object_handler_fn Handle_IPCUnregisterAuthCallbacks;        // 63, one-way
ipc_object_handler_fn Handle_IPCUpdateResetToken;               // 64, one-way
ipc_object_handler_fn Handle_IPCCopyConflictStatistics;         // 65

}  // namespace ovd
