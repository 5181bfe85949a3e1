#include "daemon/ipc_handlers.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "daemon/collection_api.h"
#include "daemon/framework_server.h"
#include "daemon/item_sharing.h"
#include "daemon/item_status.h"
#include "daemon/main_loop.h"
#include "daemon/options.h"
#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "platform/basalt/prefs.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "tracking/path_rules.h"
#include "transfer/nbl_account.h"
#include "transfer/peer_connection.h"

namespace ovd {

using basalt::BSArray;
using basalt::BSDictionary;
using basalt::BSString;
using basalt::BSTypeRef;
using omnivel::SRClient;

// ---- The callees ----

namespace {

// Starting the peer server from a client would bypass configuration-only mode: refused there.
void resume_peer_discovery(ovd_state* ovd) {
  if (ovd->config_only) {
    OVLOG_ERR("not resuming peer discovery: syncing is disabled\n");
    return;
  }
  resume_peer_networking(ovd);
}

void real_set_log_level(int level) {
  omnivel::log_set_all_levels(level);
  basalt::bs_prefs_set_int64(ovd_prefs_domain(), kPrefLogLevel, level);
  ovd_prefs_synchronize();
}

int64_t real_now() { return static_cast<int64_t>(std::time(nullptr)); }
uint32_t real_random() {
  static std::mutex m;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> g(m);
  return static_cast<uint32_t>(gen());
}
int real_raise(int sig) { return std::raise(sig); }

void real_start_exit_fallback(ovd_state* ovd) {
  const int seconds = ovd->disable_sync_exit_seconds;
  std::thread([seconds] {
    ipc_disable_sync_fallback(seconds, "/proc/self/exe", relaunch_args());
  }).detach();
}

ipc_services g_services = ipc_default_services();
const ipc_services& svc() { return g_services; }

}  // namespace

ipc_services ipc_default_services() {
  ipc_services s{};
  s.copy_collection_config = copy_collection_config;
  s.copy_collection_extended_info = copy_collection_extended_info;
  s.set_collection_config = set_collection_config;
  s.copy_collection_ids_and_names = copy_collection_ids_and_names;
  s.delete_collection = delete_collection;
  s.reset_collection = reset_collection;
  s.get_collection_status = get_collection_status;
  s.get_collection_relative_path = service_get_collection_relative_path;
  s.get_requested_path_status = service_get_requested_path_status;
  s.set_requested_path_status = service_set_requested_path_status;
  s.scan_path = service_scan_path;
  s.copy_items_for_path = service_copy_items_for_path;
  s.copy_last_editor_name_for_path = service_copy_last_editor_name_for_path;
  s.get_gen_store_path = service_get_gen_store_path;
  s.suspend_peer_networking = suspend_peer_networking;
  s.resume_peer_discovery = resume_peer_discovery;
  s.set_options = service_set_options;
  s.copy_options = service_copy_options;
  s.add_path_rule = service_add_path_rule;
  s.remove_path_rule = service_remove_path_rule;
  s.connect_to_peer = service_connect_to_peer;
  s.add_identity = service_add_identity;
  s.remove_identity = service_remove_identity;
  s.copy_identities = service_copy_identities;
  s.copy_peer_info = service_copy_peer_info;
  s.sync_enabled = service_sync_enabled;
  s.sync_set = _service_sync_set;
  s.set_log_level = real_set_log_level;
  s.set_reset_token = set_reset_token;
  s.now = real_now;
  s.random = real_random;
  s.raise_signal = real_raise;
  s.start_exit_fallback = real_start_exit_fallback;
  s.register_paths = register_paths_for_status;
  s.register_items = register_items_for_status;
  s.unregister_items = unregister_items_for_status;
  s.unregister_paths = unregister_paths_for_status;
  s.notify_generations = service_notify_generations;
  s.gather_conflict_stats = _service_gather_conflict_stats;
  s.add_account = add_zarvinid_account;
  s.apply_nbl_bag = apply_nbl_bag;
  s.credentials_valid = nbl_credentials_valid;
  s.copy_sharing_url = copy_sharing_url_for_path;
  return s;
}

const ipc_services& ipc_current_services() { return g_services; }

void ipc_set_services(const ipc_services* services) {
  g_services = services != nullptr ? *services : ipc_default_services();
}

// ---- Payload helpers ----

namespace {

ovd_state* state_of(void* context) { return static_cast<ovd_state*>(context); }

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }
int32_t le32s(const uint8_t* p) { return static_cast<int32_t>(le32(p)); }

bool is_type(BSTypeRef v, basalt::BSTypeID t) {
  return v != nullptr && basalt::bs_get_type_id(v) == t;
}
const BSString* as_string(BSTypeRef v) {
  return is_type(v, basalt::kBSStringTypeID) ? static_cast<const BSString*>(v) : nullptr;
}
const BSDictionary* as_dict(BSTypeRef v) {
  return is_type(v, basalt::kBSDictionaryTypeID) ? static_cast<const BSDictionary*>(v) : nullptr;
}
const BSArray* as_array(BSTypeRef v) {
  return is_type(v, basalt::kBSArrayTypeID) ? static_cast<const BSArray*>(v) : nullptr;
}
const basalt::BSData* as_data(BSTypeRef v) {
  return is_type(v, basalt::kBSDataTypeID) ? static_cast<const basalt::BSData*>(v) : nullptr;
}
const void* get(const BSDictionary* d, const char* key) {
  return basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(key));
}
bool get_i64(BSTypeRef v, int64_t* out) {
  const omnivel::SRNumber* n = omnivel::sr_number_cast(v);
  return n != nullptr && omnivel::sr_number_get_i64(n, out);
}
bool get_u64(BSTypeRef v, uint64_t* out) {
  const omnivel::SRNumber* n = omnivel::sr_number_cast(v);
  return n != nullptr && omnivel::sr_number_get_u64(n, out);
}
// A path string as a file-system path; false when it has none.
bool fs_path(const BSString* s, std::string* out) {
  if (s == nullptr) return false;
  char* p = basalt::bs_string_copy_file_system_representation(s);
  if (p == nullptr) return false;
  *out = p;
  std::free(p);
  return !out->empty();
}

// The reply of a raw handler: a heap buffer the transport frees.
void raw_reply(const void* bytes, size_t length, void** reply, size_t* reply_length) {
  if (reply == nullptr || reply_length == nullptr) return;
  void* buf = std::malloc(length);
  if (buf == nullptr) return;
  std::memcpy(buf, bytes, length);
  *reply = buf;
  *reply_length = length;
}
void reply_u64(uint64_t v, void** reply, size_t* reply_length) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  raw_reply(b, sizeof b, reply, reply_length);
}
void reply_byte(uint8_t v, void** reply, size_t* reply_length) {
  raw_reply(&v, 1, reply, reply_length);
}

void set_reply(BSTypeRef* reply, BSTypeRef value) {
  if (reply != nullptr) {
    *reply = value;
  } else {
    basalt::bs_release(value);
  }
}

BSDictionary* new_dict() {
  return basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                              basalt::BSCallbacks::kValues);
}
BSArray* new_array() { return basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues); }
void append_u64(BSArray* a, uint64_t v) {
  auto* n = omnivel::sr_number_create_u64(v);
  basalt::bs_array_append_value(a, n);
  basalt::bs_release(n);
}
void put(BSDictionary* d, const char* key, BSTypeRef v) {
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), v);
  basalt::bs_release(v);
}

// {"response-keys": ids, "response-values": masks}.
BSDictionary* pairs_reply(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  BSArray* keys = new_array();
  BSArray* values = new_array();
  for (const auto& [k, v] : pairs) {
    append_u64(keys, k);
    append_u64(values, v);
  }
  BSDictionary* d = new_dict();
  put(d, "response-keys", keys);
  put(d, "response-values", values);
  return d;
}
BSArray* ids_reply(const std::vector<uint64_t>& ids) {
  BSArray* a = new_array();
  for (uint64_t id : ids) append_u64(a, id);
  return a;
}

// The common part of the four registration requests: the instance token and the container flag.
bool read_registration(const BSDictionary* d, std::string* instance, bool* containers) {
  const basalt::BSData* inst = d != nullptr ? as_data(get(d, "instance")) : nullptr;
  const omnivel::SRBoolean* b = d != nullptr ? omnivel::sr_boolean_cast(get(d, "areContainers"))
                                             : nullptr;
  if (inst == nullptr || b == nullptr) return false;
  instance->assign(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(inst)),
                   basalt::bs_data_get_length(inst));
  *containers = omnivel::sr_boolean_get_value(b);
  return true;
}

// The text of a value for a log line ("%@").
std::string description(BSTypeRef v) {
  if (v == nullptr) return "(null)";
  BSString* s = basalt::bs_copy_description(v);
  std::string out = s != nullptr ? basalt::bs_string_get_cstring(s) : "";
  basalt::bs_release(s);
  return out;
}

int32_t invalid_registration() {
  OVLOG_ERR("Invalid IPC message received.\n");
  return -1;
}

// Syncing counts as enabled: in unit-test mode when not configuration-only, else the preference.
bool syncing_enabled(ovd_state* ovd) {
  return ovd->unittests ? ovd->config_only == 0 : svc().sync_enabled();
}

}  // namespace

void ipc_disable_sync_fallback(int seconds, const char* exe, const std::vector<std::string>& args) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  OVLOG_ERR("ovd failed to exit %d seconds after kill(SIGINT), so exiting now...", seconds);
  omnivel::log_flush();
  if (!args.empty()) relaunch_process(exe, args);
  std::_Exit(0);
}

bool ipc_read_path_field(const uint8_t* field, std::string* out) {
  const void* nul = std::memchr(field, '\0', kIpcPathFieldSize);
  if (nul == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(field),
              static_cast<size_t>(static_cast<const uint8_t*>(nul) - field));
  return true;
}

// ---- 13, 14 ----

int32_t Handle_IPCHelloServer(SRClient*, void* context, const void*, size_t, void**, size_t*) {
  auto* ovd = state_of(context);
  if (ovd->starting_up.load() != 0) {
    OVLOG_INFO("Server says we're starting up\n");
    return kIpcHelloBusy;
  }
  if (ovd->shutting_down.load() != 0) {
    OVLOG_INFO("Server says we're shutting down\n");
    return kIpcHelloBusy;
  }
  OVLOG_INFO("Server says hello\n");
  return kIpcHelloReady;
}

int32_t Handle_IPCQuitServer(SRClient*, void* context, const void*, size_t, void**, size_t*) {
  auto* ovd = state_of(context);
  OVLOG_INFO("Server quitting\n");
  ovd->relaunch.store(0);
  // The orderly way down: the termination handler sets time_to_die and every loop sees it.
  svc().raise_signal(SIGINT);
  return 0;
}

// ---- Collections: 15 to 22 ----

int32_t Handle_IPCCopyCollectionConfig(SRClient*, void* context, BSTypeRef payload,
                                       BSTypeRef* reply) {
  const BSString* name = as_string(payload);
  if (name == nullptr) return -1;
  BSDictionary* d = svc().copy_collection_config(state_of(context), name);
  if (d == nullptr) return -1;
  set_reply(reply, d);
  return 0;
}

int32_t Handle_IPCCopyCollectionExtendedInfo(SRClient*, void* context, BSTypeRef payload,
                                             BSTypeRef* reply) {
  const BSString* name = as_string(payload);
  if (name == nullptr) return -1;
  BSDictionary* d = svc().copy_collection_extended_info(state_of(context), name);
  if (d == nullptr) return -1;
  set_reply(reply, d);
  return 0;
}

int32_t Handle_IPCSetCollectionConfig(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  return svc().set_collection_config(state_of(context), d) != 0 ? -1 : 0;
}

int32_t Handle_IPCCopyCollectionIDsAndNames(SRClient*, void* context, BSTypeRef,
                                            BSTypeRef* reply) {
  BSDictionary* d = svc().copy_collection_ids_and_names(state_of(context));
  OVLOG_DEBUG("get_collection_ids_and_names returned: %s\n", description(d).c_str());
  if (d == nullptr) return -1;
  set_reply(reply, d);
  return 0;
}

int32_t Handle_IPCDeleteCollection(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSString* name = as_string(payload);
  if (name == nullptr) return -1;
  return svc().delete_collection(state_of(context), name) != 0 ? -1 : 0;
}

int32_t Handle_IPCResetCollection(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSString* name = as_string(payload);
  if (name == nullptr) return -1;
  return svc().reset_collection(state_of(context), name) != 0 ? -1 : 0;
}

int32_t Handle_IPCGetCollectionStatus(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSString* name = as_string(payload);
  if (name == nullptr) return -1;
  return svc().get_collection_status(state_of(context), name);
}

int32_t Handle_IPCUnimplementedStringRequest(SRClient*, void*, BSTypeRef payload, BSTypeRef*) {
  return as_string(payload) != nullptr ? 0 : -1;
}

// ---- Paths: 23 to 28 ----

int32_t Handle_IPCCopyRelativePathForPath(SRClient*, void* context, BSTypeRef payload,
                                          BSTypeRef* reply) {
  std::string path;
  if (!fs_path(as_string(payload), &path)) return -1;
  std::string rel;
  uint64_t collection = 0;
  if (svc().get_collection_relative_path(state_of(context), path.c_str(), &rel, &collection)) {
    BSString* s = basalt::bs_string_create_with_cstring(nullptr, rel.c_str());
    if (s != nullptr) {
      BSDictionary* d = new_dict();
      put(d, "RelativePath", s);
      put(d, "CollectionID", omnivel::sr_number_create_u64(collection));
      set_reply(reply, d);
    }
  }
  return 0;
}

int32_t Handle_IPCGetRequestedPathStatus(SRClient*, void* context, const void* payload,
                                         size_t length, void** reply, size_t* reply_length) {
  if (payload == nullptr || length != kIpcPathStatusRequestSize) return -1;
  const auto* p = static_cast<const uint8_t*>(payload);
  std::string path;
  if (!ipc_read_path_field(p + 8, &path)) return -1;
  const uint64_t status = svc().get_requested_path_status(state_of(context), path.c_str(), le64(p));
  reply_u64(status, reply, reply_length);
  return 0;
}

int32_t Handle_IPCSetRequestedPathStatus(SRClient*, void* context, const void* payload,
                                         size_t length, void** reply, size_t* reply_length) {
  if (payload == nullptr || length != kIpcSetPathStatusRequestSize) return -1;
  const auto* p = static_cast<const uint8_t*>(payload);
  std::string path;
  if (!ipc_read_path_field(p + 9, &path)) return -1;
  const uint64_t result =
      svc().set_requested_path_status(state_of(context), path.c_str(), le64(p), p[8] == 1);
  reply_u64(result, reply, reply_length);
  return 0;
}

int32_t Handle_IPCScanPath(SRClient*, void* context, const void* payload, size_t length, void**,
                           size_t*) {
  if (payload == nullptr || length != kIpcScanRequestSize) return -1;
  const auto* p = static_cast<const uint8_t*>(payload);
  std::string path;
  if (!ipc_read_path_field(p + 4, &path)) return -1;
  svc().scan_path(state_of(context), path.c_str(), le32(p));
  return 0;
}

int32_t Handle_IPCCopyItemsForPath(SRClient*, void* context, BSTypeRef payload,
                                   BSTypeRef* reply) {
  const BSDictionary* d = as_dict(payload);
  std::string path;
  int64_t flags = 0;
  if (d == nullptr || !fs_path(as_string(get(d, "requestPath")), &path) ||
      !get_i64(get(d, "requestFlags"), &flags)) {
    return -1;
  }
  const auto f = static_cast<uint32_t>(flags);
  OVLOG_DEBUG("asked to get the list of items for %s w/flags 0x%x\n", path.c_str(), f);
  BSArray* items = svc().copy_items_for_path(state_of(context), path.c_str(), f);
  if (items != nullptr) set_reply(reply, items);
  return 0;
}

int32_t Handle_IPCCopyLastEditorPeerNameForPath(SRClient*, void* context, BSTypeRef payload,
                                                BSTypeRef* reply) {
  const BSDictionary* d = as_dict(payload);
  std::string path;
  if (d == nullptr || !fs_path(as_string(get(d, "requestPath")), &path)) return -1;
  OVLOG_DEBUG("asked to get last editor peer name for %s\n", path.c_str());
  BSString* name = svc().copy_last_editor_name_for_path(state_of(context), path.c_str());
  if (name != nullptr) set_reply(reply, name);
  return 0;
}

// ---- Discovery and activity: 29 to 33 ----

int32_t Handle_IPCSuspendPeerDiscovery(SRClient*, void* context, const void*, size_t, void**,
                                       size_t*) {
  svc().suspend_peer_networking(state_of(context));
  return 0;
}

int32_t Handle_IPCResumePeerDiscovery(SRClient*, void* context, const void*, size_t, void**,
                                      size_t*) {
  svc().resume_peer_discovery(state_of(context));
  return 0;
}

int32_t Handle_IPCIsActive(SRClient*, void* context, const void*, size_t, void** reply,
                           size_t* reply_length) {
  reply_byte(state_of(context)->busy_notified.load() != 0 ? 1 : 0, reply, reply_length);
  return 0;
}

int32_t Handle_IPCRegisterActivityCallbacks(SRClient* client, void* context, const void*, size_t,
                                            void** reply, size_t* reply_length) {
  auto* ovd = state_of(context);
  framework_client_set_add(ovd->activity_clients_lock, ovd->activity_clients, client);
  reply_byte(1, reply, reply_length);
  return 0;
}

int32_t Handle_IPCUnregisterActivityCallbacks(SRClient* client, void* context, const void*,
                                              size_t, void** reply, size_t* reply_length) {
  auto* ovd = state_of(context);
  const bool existed =
      framework_client_set_remove(ovd->activity_clients_lock, ovd->activity_clients, client);
  reply_byte(existed ? 1 : 0, reply, reply_length);
  return 0;
}

// ---- Options and rules: 34 to 41 ----

int32_t Handle_IPCSetOptions(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  svc().set_options(state_of(context), d);
  return 0;
}

int32_t Handle_IPCCopyServiceOptions(SRClient*, void* context, BSTypeRef payload,
                                     BSTypeRef* reply) {
  if (payload != nullptr) return -1;
  set_reply(reply, svc().copy_options(state_of(context)));
  return 0;
}

namespace {

// A path rule record: flags, match kind and the path field.
bool read_path_rule(const void* payload, size_t length, path_rule* rule) {
  if (payload == nullptr || length != kIpcPathRuleRequestSize) return false;
  const auto* p = static_cast<const uint8_t*>(payload);
  std::string path;
  if (!ipc_read_path_field(p + 8, &path)) return false;
  std::memset(rule, 0, sizeof *rule);
  rule->flags = le32(p);
  rule->match_kind = le32s(p + 4);
  std::memcpy(rule->path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int32_t Handle_IPCAddPathRule(SRClient*, void* context, const void* payload, size_t length,
                              void**, size_t*) {
  path_rule rule;
  if (!read_path_rule(payload, length, &rule)) return -1;
  return svc().add_path_rule(state_of(context), &rule) != 0 ? -1 : 0;
}

int32_t Handle_IPCRemovePathRule(SRClient*, void* context, const void* payload, size_t length,
                                 void**, size_t*) {
  path_rule rule;
  if (!read_path_rule(payload, length, &rule)) return -1;
  return svc().remove_path_rule(state_of(context), &rule) != 0 ? -1 : 0;
}

int32_t Handle_IPCSetLogLevel(SRClient*, void*, const void* payload, size_t length, void**,
                              size_t*) {
  if (payload == nullptr || length != kIpcLogLevelRequestSize) return -1;
  const int32_t level = le32s(static_cast<const uint8_t*>(payload));
  if (level < omnivel::kLogEmerg || level > omnivel::kLogDebug) return -1;
  svc().set_log_level(level);
  return 0;
}

int32_t Handle_IPCCheckPathString(SRClient*, void*, BSTypeRef payload, BSTypeRef*) {
  std::string path;
  if (!fs_path(as_string(payload), &path)) return -1;
  return path.size() < kIpcPathFieldSize ? 0 : -1;
}

int32_t Handle_IPCUnimplementedPathRequest(SRClient*, void*, const void* payload, size_t length,
                                           void**, size_t*) {
  if (payload == nullptr || length != kIpcReservedPathRequestSize) return -1;
  const auto* p = static_cast<const uint8_t*>(payload);
  const int32_t a = le32s(p + 8), b = le32s(p + 273);
  return a <= 4 && (b == 0 || b == 1) ? 0 : -1;
}

// ---- Peers and syncing: 42 to 45 ----

int32_t Handle_IPCConnectToPeer(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  svc().connect_to_peer(state_of(context), d);
  return 0;
}

int32_t Handle_IPCIsSyncingEnabled(SRClient*, void* context, const void*, size_t, void** reply,
                                   size_t* reply_length) {
  reply_byte(syncing_enabled(state_of(context)) ? 1 : 0, reply, reply_length);
  return 0;
}

int32_t Handle_IPCEnableSyncing(SRClient*, void* context, const void*, size_t, void**, size_t*) {
  auto* ovd = state_of(context);
  if (syncing_enabled(ovd)) return 0;
  // A preference that was not stored would bring the daemon back as it is, again and again.
  if (svc().sync_set(ovd, true) != 0) return 0;
  if (ovd->unittests) return 0;
  OVLOG_DEBUG("killing ovd\n");
  ovd->shutting_down.store(1);
  ovd->relaunch.store(1);
  svc().raise_signal(SIGINT);
  return 0;
}

int32_t Handle_IPCDisableSyncing(SRClient*, void* context, const void*, size_t, void**,
                                 size_t*) {
  auto* ovd = state_of(context);
  if (syncing_enabled(ovd)) svc().sync_set(ovd, false);
  if (ovd->unittests) return 0;
  OVLOG_DEBUG("killing ovd\n");
  ovd->relaunch.store(1);
  svc().raise_signal(SIGINT);
  svc().start_exit_fallback(ovd);
  return 0;
}

// ---- Account person id and identities: 46 to 51 ----

int32_t Handle_IPCCopyPersonID(SRClient*, void* context, BSTypeRef payload, BSTypeRef* reply) {
  if (payload != nullptr) return -1;
  const std::string& id = state_of(context)->personid;
  if (!id.empty() && id != "dummy") {
    BSString* s = basalt::bs_string_create_with_cstring(nullptr, id.c_str());
    if (s != nullptr) set_reply(reply, s);
  }
  return 0;
}

int32_t Handle_IPCAddIdentity(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  if (as_dict(payload) == nullptr) return -1;
  svc().add_identity(state_of(context), payload);
  return 0;
}

int32_t Handle_IPCRemoveIdentity(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  if (as_dict(payload) == nullptr) return -1;
  svc().remove_identity(state_of(context), payload);
  return 0;
}

int32_t Handle_IPCCopyPrimaryIdentity(SRClient*, void* context, BSTypeRef payload,
                                      BSTypeRef* reply) {
  if (payload != nullptr) return -1;
  peer_state* me = state_of(context)->this_peer;
  if (me == nullptr) return 0;
  std::lock_guard<std::mutex> g(me->identities_lock);
  if (me->identities.empty()) return 0;
  const identity& first = me->identities.front();
  static const char kPlaceholder[] = "<placeholder>";
  if (first.type == kIdentityCertificate && first.user_id.size() == sizeof kPlaceholder &&
      std::memcmp(first.user_id.data(), kPlaceholder, sizeof kPlaceholder) == 0) {
    return 0;
  }
  set_reply(reply, service_identity_create_value(first));
  return 0;
}

int32_t Handle_IPCCopyIdentities(SRClient*, void* context, BSTypeRef payload, BSTypeRef* reply) {
  if (payload != nullptr) return -1;
  BSArray* a = svc().copy_identities(state_of(context));
  if (a != nullptr) set_reply(reply, a);
  return 0;
}

int32_t Handle_IPCCopyPeerInfo(SRClient*, void* context, BSTypeRef payload, BSTypeRef* reply) {
  if (omnivel::sr_number_cast(payload) == nullptr) return -1;
  BSArray* a = svc().copy_peer_info(state_of(context), payload);
  if (a != nullptr) set_reply(reply, a);
  return 0;
}

// ---- 52 ----

int32_t Handle_IPCCopyFileGenerationStoreURL(SRClient*, void* context, BSTypeRef payload,
                                             BSTypeRef* reply) {
  std::string path;
  if (!fs_path(as_string(payload), &path)) return -1;
  char dir[OVD_PATH_MAX];
  if (svc().get_gen_store_path(state_of(context), path.c_str(), dir, sizeof dir) != 0) return -1;
  char real[OVD_PATH_MAX];
  if (ovd::realpath(dir, real, sizeof real) == nullptr) {
    const int err = errno;
    OVLOG_ERR("Realpath failed at \"%s\" for path \"%s\"; error %d (%s)\n", dir, path.c_str(), err,
              std::strerror(err));
    return -1;
  }
  BSString* s = basalt::bs_string_create_with_cstring(nullptr, real);
  if (s == nullptr) return -1;
  BSDictionary* d = new_dict();
  put(d, "path", s);
  set_reply(reply, d);
  return 0;
}

// ---- Item-status registrations: 53 to 56 ----

namespace {

struct path_masks {
  std::vector<std::pair<std::string, uint64_t>> pairs;
  bool ok = true;
};

void collect_path_mask(const void* key, const void* value, void* context) {
  auto* out = static_cast<path_masks*>(context);
  std::string path;
  uint64_t mask = 0;
  if (!fs_path(as_string(key), &path) || !get_u64(value, &mask)) {
    out->ok = false;
    return;
  }
  out->pairs.emplace_back(std::move(path), mask);
}

}  // namespace

int32_t Handle_IPCRegisterCallbacksForPaths(SRClient* client, void* context, BSTypeRef payload,
                                            BSTypeRef* reply) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  std::string instance;
  bool containers = false;
  const BSDictionary* paths = as_dict(get(d, "paths"));
  if (!read_registration(d, &instance, &containers) || paths == nullptr) {
    return invalid_registration();
  }
  path_masks pm;
  basalt::bs_dictionary_apply_function(paths, collect_path_mask, &pm);
  if (!pm.ok) return invalid_registration();
  std::vector<std::pair<uint64_t, uint64_t>> accepted;
  if (svc().register_paths(state_of(context), client, instance, containers, pm.pairs, &accepted) !=
      0) {
    set_reply(reply, new_dict());
    return 0;
  }
  set_reply(reply, pairs_reply(accepted));
  return 0;
}

int32_t Handle_IPCRegisterCallbacksForItems(SRClient* client, void* context, BSTypeRef payload,
                                            BSTypeRef* reply) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  std::string instance;
  bool containers = false;
  const BSArray* keys = as_array(get(d, "items-keys"));
  const BSArray* values = as_array(get(d, "items-values"));
  if (!read_registration(d, &instance, &containers) || keys == nullptr || values == nullptr) {
    return invalid_registration();
  }
  const size_t n = basalt::bs_array_get_count(keys);
  if (basalt::bs_array_get_count(values) != n) return invalid_registration();
  std::vector<std::pair<uint64_t, uint64_t>> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t id = 0, mask = 0;
    if (!get_u64(basalt::bs_array_get_value_at_index(keys, i), &id) ||
        !get_u64(basalt::bs_array_get_value_at_index(values, i), &mask)) {
      return invalid_registration();
    }
    items.emplace_back(id, mask);
  }
  std::vector<std::pair<uint64_t, uint64_t>> accepted;
  svc().register_items(state_of(context), client, instance, containers, items, &accepted);
  set_reply(reply, pairs_reply(accepted));
  return 0;
}

int32_t Handle_IPCUnregisterCallbacksForItems(SRClient* client, void* context, BSTypeRef payload,
                                              BSTypeRef* reply) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  std::string instance;
  bool containers = false;
  const BSArray* items = as_array(get(d, "items"));
  if (!read_registration(d, &instance, &containers) || items == nullptr) {
    return invalid_registration();
  }
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < basalt::bs_array_get_count(items); ++i) {
    uint64_t id = 0;
    if (!get_u64(basalt::bs_array_get_value_at_index(items, i), &id)) {
      return invalid_registration();
    }
    ids.push_back(id);
  }
  std::vector<uint64_t> removed;
  svc().unregister_items(state_of(context), client, instance, containers, ids, &removed);
  set_reply(reply, ids_reply(removed));
  return 0;
}

int32_t Handle_IPCUnregisterCallbacksForPaths(SRClient* client, void* context, BSTypeRef payload,
                                              BSTypeRef* reply) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  std::string instance;
  bool containers = false;
  const BSArray* paths = as_array(get(d, "paths"));
  if (!read_registration(d, &instance, &containers) || paths == nullptr) {
    return invalid_registration();
  }
  std::vector<std::string> list;
  for (size_t i = 0; i < basalt::bs_array_get_count(paths); ++i) {
    std::string p;
    if (!fs_path(as_string(basalt::bs_array_get_value_at_index(paths, i)), &p)) {
      return invalid_registration();
    }
    list.push_back(std::move(p));
  }
  std::vector<uint64_t> removed;
  svc().unregister_paths(state_of(context), client, instance, containers, list, &removed);
  set_reply(reply, ids_reply(removed));
  return 0;
}

// ---- 57 to 65 ----

int32_t Handle_IPCNotifyGenerations(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  std::string path;
  const BSArray* names = as_array(get(d, "generationNames"));
  int64_t op = 0;
  if (!fs_path(as_string(get(d, "originalPath")), &path) || names == nullptr ||
      !get_i64(get(d, "opType"), &op) || op < 1 || op > 3) {
    return -1;
  }
  OVLOG_DEBUG("Got notification of opType %d for original path \"%s\" with generation names %s\n",
              static_cast<int>(op), path.c_str(), description(names).c_str());
  std::vector<std::string> list;
  for (size_t i = 0; i < basalt::bs_array_get_count(names); ++i) {
    std::string n;
    if (!fs_path(as_string(basalt::bs_array_get_value_at_index(names, i)), &n)) return -1;
    list.push_back(std::move(n));
  }
  return svc().notify_generations(state_of(context), path.c_str(), list, static_cast<int>(op)) != 0
             ? -1
             : 0;
}

int32_t Handle_IPCAddAccount(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  const BSString* user = as_string(get(d, "username"));
  const BSString* password = as_string(get(d, "password"));
  if (user == nullptr || password == nullptr) return -1;
  // Neither the payload nor the password is ever logged.
  return svc().add_account(state_of(context), basalt::bs_string_get_cstring(user),
                           basalt::bs_string_get_cstring(password));
}

int32_t Handle_IPCCopySharingURLForPath(SRClient*, void* context, BSTypeRef payload,
                                        BSTypeRef* reply) {
  std::string path;
  if (!fs_path(as_string(payload), &path)) return -1;
  sharing_result r;
  svc().copy_sharing_url(state_of(context), path.c_str(), &r);
  if (r.url.empty() && !r.has_expiration && r.error == nullptr) return 0;
  BSDictionary* d = new_dict();
  if (!r.url.empty()) {
    BSString* s = basalt::bs_string_create_with_cstring(nullptr, r.url.c_str());
    if (s != nullptr) put(d, "url", s);
  }
  if (r.has_expiration) put(d, "expiration", omnivel::sr_number_create_double(r.expiration));
  if (r.error != nullptr) put(d, "error", r.error);
  set_reply(reply, d);
  return 0;
}

int32_t Handle_IPCIsAccountAuthenticated(SRClient*, void* context, const void*, size_t, void**,
                                         size_t*) {
  return svc().credentials_valid(state_of(context)) ? 0 : -1;
}

int32_t Handle_IPCUpdateAccountBag(SRClient*, void* context, BSTypeRef payload, BSTypeRef*) {
  const BSDictionary* d = as_dict(payload);
  if (d == nullptr) return -1;
  svc().apply_nbl_bag(state_of(context), d, 1);
  return 0;
}

int32_t Handle_IPCRegisterAuthCallbacks(SRClient* client, void* context, BSTypeRef, BSTypeRef*) {
  auto* ovd = state_of(context);
  framework_client_set_add(ovd->auth_clients_lock, ovd->auth_clients, client);
  return 0;
}

int32_t Handle_IPCUnregisterAuthCallbacks(SRClient* client, void* context, BSTypeRef,
                                          BSTypeRef*) {
  auto* ovd = state_of(context);
  framework_client_set_remove(ovd->auth_clients_lock, ovd->auth_clients, client);
  return 0;
}

int32_t Handle_IPCUpdateResetToken(SRClient*, void* context, BSTypeRef, BSTypeRef*) {
  auto* ovd = state_of(context);
  peer_state* me = ovd->this_peer;
  if (me == nullptr) return 0;
  const auto now = static_cast<uint64_t>(svc().now());
  uint64_t stored;
  {
    std::lock_guard<std::mutex> g(me->lock);
    stored = me->reset_token;
  }
  uint64_t token = now;
  if (stored >= now) {
    token = stored + svc().random() % 100000;
    OVLOG_ERR("stored reset token 0x%llx looks bogus.  overriding it with 0x%llx\n",
              static_cast<unsigned long long>(stored), static_cast<unsigned long long>(token));
  }
  std::string person;
  bool has_person;
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    person = ovd->nbl_personid;
    has_person = !person.empty();
  }
  svc().set_reset_token(has_person ? person.c_str() : nullptr, token);
  return 0;
}

int32_t Handle_IPCCopyConflictStatistics(SRClient*, void* context, BSTypeRef payload,
                                         BSTypeRef* reply) {
  const BSArray* keys = nullptr;
  if (payload != nullptr) {
    keys = as_array(payload);
    if (keys == nullptr) return -1;
  }
  BSDictionary* d = new_dict();
  svc().gather_conflict_stats(state_of(context), keys, d);
  set_reply(reply, d);
  return 0;
}

}  // namespace ovd
