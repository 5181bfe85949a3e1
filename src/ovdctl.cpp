// ovdctl: asks the running daemon of this user about the sync status of paths, watches their
// status change, and switches syncing on or off.
//
//   ovdctl status PATH...     each path's status; for a folder one line per child
//   ovdctl watch PATH...      every status change of the paths until interrupted
//   ovdctl sync on|off        enables or disables syncing (the daemon restarts)
//
// Exit codes: 0 answered, 1 usage error, 2 no daemon answered.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/framework_server.h"
#include "daemon/ipc_handlers.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/ipc.h"
#include "platform/omnivel/ipc_value.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"

namespace ovd {
namespace {

using basalt::BSTypeRef;
using namespace omnivel;

constexpr int kExitUsage = 1;
constexpr int kExitNoDaemon = 2;
constexpr int kRequestTimeoutMs = 15000;
constexpr uint32_t kIdPathStatus = 24;
constexpr uint32_t kIdItemsForPath = 27;
constexpr uint32_t kIdEnableSyncing = 44;
constexpr uint32_t kIdDisableSyncing = 45;
constexpr uint32_t kIdRegisterPaths = 53;
constexpr uint32_t kMessageItemStatus = 0x6000000e;
constexpr uint64_t kAllStatusBits = ~uint64_t{0};

int usage() {
  std::fprintf(stderr,
               "usage: ovdctl status PATH...\n"
               "       ovdctl watch PATH...\n"
               "       ovdctl sync on|off\n");
  return kExitUsage;
}

std::string socket_path() {
  if (const char* p = std::getenv("OVD_IPC_SOCKET_PATH"); p != nullptr && p[0] != '\0') return p;
  std::string path;
  if (ipc_socket_path_for_service(kFrameworkServiceName, &path) != 0) return "";
  return path;
}

// The names of the status bits, "-" for none.
std::string status_names(uint64_t status) {
  if (status == 0) return "-";
  char buf[512];
  describe_client_status(buf, sizeof buf, status);
  return buf;
}

// The path as the daemon must see it: absolute, since its working folder is not ours.
std::string absolute(const std::string& path) {
  char real[OVD_PATH_MAX];
  if (ovd::realpath(path.c_str(), real, sizeof real) != nullptr) return real;
  if (!path.empty() && path[0] == '/') return path;
  char cwd[OVD_PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

BSTypeRef dict_get(BSTypeRef d, const char* key) {
  if (d == nullptr || basalt::bs_get_type_id(d) != basalt::kBSDictionaryTypeID) return nullptr;
  return basalt::bs_dictionary_get_value(static_cast<const basalt::BSDictionary*>(d),
                                         basalt::bs_string_constant(key));
}
uint64_t number_of(BSTypeRef v) {
  uint64_t out = 0;
  if (const SRNumber* n = sr_number_cast(v)) sr_number_get_u64(n, &out);
  return out;
}
std::string string_of(BSTypeRef v) {
  if (v == nullptr || basalt::bs_get_type_id(v) != basalt::kBSStringTypeID) return "";
  return basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(v));
}

// A connected client; false (with a message) when no daemon answers.
struct connection {
  IpcClient* client = nullptr;
  ~connection() { ipc_client_close(client); }
  bool open(IpcMessageCallback on_message = nullptr, void* context = nullptr) {
    const std::string path = socket_path();
    if (path.empty() || ipc_client_connect(path.c_str(), on_message, context, &client) != 0) {
      std::fprintf(stderr, "ovdctl: no daemon answers at %s\n", path.c_str());
      return false;
    }
    return true;
  }
};

void put(basalt::BSDictionary* d, const char* key, BSTypeRef v) {
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), v);
  basalt::bs_release(v);
}

// 0 with the status, or the request's error.
int path_status(connection& c, const std::string& path, uint64_t* status) {
  std::string rec(kIpcPathStatusRequestSize, '\0');
  for (int i = 0; i < 8; ++i) rec[i] = static_cast<char>(kAllStatusBits >> (8 * i));
  std::memcpy(&rec[8], path.data(), path.size());
  IpcReply r;
  const int rc = ipc_client_request_raw(c.client, kIdPathStatus, rec.data(), rec.size(),
                                        kRequestTimeoutMs, &r);
  if (rc != 0) return rc;
  *status = 0;
  for (size_t i = 0; i < 8 && i < r.bytes.size(); ++i) {
    *status |= uint64_t{static_cast<uint8_t>(r.bytes[i])} << (8 * i);
  }
  ipc_reply_clear(&r);
  return 0;
}

// Prints one line per child of the folder.
int print_children(connection& c, const std::string& path) {
  basalt::BSDictionary* req = basalt::bs_dictionary_create_mutable(
      nullptr, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  put(req, "requestPath", basalt::bs_string_create_with_cstring(nullptr, path.c_str()));
  put(req, "requestFlags", sr_number_create_i64(0));
  IpcReply r;
  const int rc = ipc_client_request_object(c.client, kIdItemsForPath, req, kRequestTimeoutMs, &r);
  basalt::bs_release(req);
  if (rc != 0) return rc;
  if (r.value != nullptr && basalt::bs_get_type_id(r.value) == basalt::kBSArrayTypeID) {
    const auto* items = static_cast<const basalt::BSArray*>(r.value);
    for (size_t i = 0; i < basalt::bs_array_get_count(items); ++i) {
      BSTypeRef it = basalt::bs_array_get_value_at_index(items, i);
      std::printf("  %s  %s  %llu\n", string_of(dict_get(it, "ItemName")).c_str(),
                  status_names(number_of(dict_get(it, "ItemStatus"))).c_str(),
                  static_cast<unsigned long long>(number_of(dict_get(it, "ItemSize"))));
    }
  }
  ipc_reply_clear(&r);
  return 0;
}

int cmd_status(const std::vector<std::string>& paths) {
  // A request carries its path in a fixed field: a longer one would be asked about cut short.
  for (const std::string& given : paths) {
    if (absolute(given).size() >= kIpcPathFieldSize) {
      std::fprintf(stderr, "ovdctl: path too long for a status request: %s\n", given.c_str());
      return kExitUsage;
    }
  }
  connection c;
  if (!c.open()) return kExitNoDaemon;
  for (const std::string& given : paths) {
    const std::string path = absolute(given);
    uint64_t status = 0;
    if (path_status(c, path, &status) != 0) {
      std::fprintf(stderr, "ovdctl: the daemon did not answer\n");
      return kExitNoDaemon;
    }
    std::printf("%s: %s\n", given.c_str(), status_names(status).c_str());
    struct ::stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && print_children(c, path) != 0) {
      std::fprintf(stderr, "ovdctl: the daemon did not answer\n");
      return kExitNoDaemon;
    }
  }
  std::fflush(stdout);
  return 0;
}

std::atomic<int> g_stop{0};
void on_stop(int) { g_stop.store(1); }

std::mutex g_print_lock;
void on_message(const IpcMessage& m, void*) {
  if (m.id != kMessageItemStatus || m.value == nullptr) return;
  const std::string path = string_of(dict_get(m.value, "path"));
  BSTypeRef values = dict_get(m.value, "instanceInfo-values");
  uint64_t status = 0;
  if (values != nullptr && basalt::bs_get_type_id(values) == basalt::kBSArrayTypeID) {
    const auto* a = static_cast<const basalt::BSArray*>(values);
    for (size_t i = 0; i < basalt::bs_array_get_count(a); ++i) {
      status |= number_of(basalt::bs_array_get_value_at_index(a, i));
    }
  }
  std::lock_guard<std::mutex> g(g_print_lock);
  std::printf("%s: %s\n", path.c_str(), status_names(status).c_str());
  std::fflush(stdout);
}

int cmd_watch(const std::vector<std::string>& paths) {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  connection c;
  if (!c.open(on_message, nullptr)) return kExitNoDaemon;
  // One registration per kind: folders by container, everything else by itself.
  for (bool containers : {false, true}) {
    basalt::BSDictionary* masks = basalt::bs_dictionary_create_mutable(
        nullptr, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
    for (const std::string& given : paths) {
      const std::string path = absolute(given);
      struct ::stat st {};
      const bool dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (dir != containers) continue;
      basalt::BSString* key = basalt::bs_string_create_with_cstring(nullptr, path.c_str());
      auto* mask = sr_number_create_u64(kAllStatusBits & ~kClientStatusUnavailable);
      basalt::bs_dictionary_set_value(masks, key, mask);
      basalt::bs_release(key);
      basalt::bs_release(mask);
    }
    if (basalt::bs_dictionary_get_count(masks) == 0) {
      basalt::bs_release(masks);
      continue;
    }
    basalt::BSDictionary* req = basalt::bs_dictionary_create_mutable(
        nullptr, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
    put(req, "instance", basalt::bs_data_create(nullptr, "ovdctl", 6));
    put(req, "areContainers", basalt::bs_retain(sr_boolean_get(containers)));
    put(req, "paths", masks);
    IpcReply r;
    const int rc =
        ipc_client_request_object(c.client, kIdRegisterPaths, req, kRequestTimeoutMs, &r);
    basalt::bs_release(req);
    ipc_reply_clear(&r);
    if (rc != 0) {
      std::fprintf(stderr, "ovdctl: the daemon did not answer\n");
      return kExitNoDaemon;
    }
  }
  std::printf("watching; interrupt to stop\n");
  std::fflush(stdout);
  while (g_stop.load() == 0) ::pause();
  return 0;
}

int cmd_sync(const std::string& what) {
  uint32_t id;
  if (what == "on") {
    id = kIdEnableSyncing;
  } else if (what == "off") {
    id = kIdDisableSyncing;
  } else {
    return usage();
  }
  connection c;
  if (!c.open()) return kExitNoDaemon;
  IpcReply r;
  const int rc = ipc_client_request_raw(c.client, id, nullptr, 0, kRequestTimeoutMs, &r);
  ipc_reply_clear(&r);
  // The daemon may end the connection as it goes down to restart: the request was taken.
  if (rc != 0 && rc != ECONNRESET) {
    std::fprintf(stderr, "ovdctl: the daemon did not answer\n");
    return kExitNoDaemon;
  }
  std::printf("syncing %s; the daemon restarts\n", id == kIdEnableSyncing ? "enabled" : "disabled");
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "status") return cmd_status(rest);
  if (cmd == "watch") return cmd_watch(rest);
  if (cmd == "sync" && rest.size() == 1) return cmd_sync(rest[0]);
  return usage();
}

}  // namespace
}  // namespace ovd

int main(int argc, char** argv) { return ovd::run(argc, argv); }
