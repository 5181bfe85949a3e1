// Bytes from a client, through the framing, the value decoder and the daemon's own handler table
// on a temp daemon state (its db, paths map and preferences in a temp folder, unit-test mode so
// that no request stops or restarts the process): nothing may crash, hang or leak, each connection ends with exactly one
// disconnect, and every value that decodes must write back as text that decodes to the same text.
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/framework_server.h"
#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "tracking/roots.h"
#include "platform/omnivel/ipc.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"

namespace {

using namespace ovd::omnivel;
using ovd::basalt::BSTypeRef;

ovd::ovd_state g_ovd;
std::atomic<long> g_disconnects{0};

// The registry tells the item-status machinery once per disconnected client.
void on_disconnected(ovd::ovd_state*, SRClient*) { ++g_disconnects; }

// A quit request raises SIGINT; as in the daemon, that only marks the state.
void on_sigint(int) { g_ovd.time_to_die = 1; }

std::string g_dir;
SRServer* g_server;

void stop_server() {
  ipc_server_close(g_server);
  g_ovd.item_status.reset();
  g_ovd.client_notify.reset();
  ovd::iidb_close(&g_ovd);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

const std::string& socket_path() {
  static const std::string path = [] {
    log_set_all_levels(kLogEmerg);  // refusals are expected by the thousand
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, &sa, nullptr) != 0) std::abort();
    ovd::set_item_status_remove_client_observer(on_disconnected);
    char tmpl[] = "/tmp/ovd-fuzz-ipc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_dir = tmpl;
    // Requests write preferences and rules: into the temp folder only.
    ::setenv("HOME", g_dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_dir + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_dir + "/data").c_str(), 1);
    ovd::init_ovd_state(&g_ovd);
    g_ovd.starting_up = 0;
    g_ovd.unittests = 1;
    g_ovd.data_dir = g_dir + "/data";
    ::mkdir(g_ovd.data_dir.c_str(), 0700);
    if (ovd::iidb_open(&g_ovd, g_ovd.data_dir.c_str()) != 0) std::abort();
    if (ovd::init_paths_map(&g_ovd, nullptr) != 0) std::abort();
    ovd::framework_server_init(&g_ovd);
    std::string p = g_dir + "/sock";
    SRSetTransportOverridePath(p.c_str());
    g_server = SRConnectionCreateServer(ovd::kFrameworkServiceName, ovd::framework_client_connected,
                                        ovd::framework_client_disconnected, nullptr, &g_ovd,
                                        ovd::ipc_handler_table, ovd::kIpcHandlerCount);
    SRSetTransportOverridePath(nullptr);
    if (g_server == nullptr) std::abort();
    std::atexit(stop_server);
    return p;
  }();
  return path;
}

// Decoded values must write back and read again to the same text.
void check_value(const uint8_t* p, size_t n) {
  BSTypeRef v = nullptr;
  if (ipc_value_decode(p, n, &v) != 0) {
    if (v != nullptr) std::abort();
    return;
  }
  std::string once, twice;
  if (ipc_value_encode(v, &once) != 0) std::abort();
  ovd::basalt::bs_release(v);
  if (ipc_value_decode(once.data(), once.size(), &v) != 0) std::abort();
  if (ipc_value_encode(v, &twice) != 0 || twice != once) std::abort();
  ovd::basalt::bs_release(v);
}

void send_to_server(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path().c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  long before = g_disconnects.load();
  (void)ipc_send_all(fd, data, size);  // the server may close first
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) std::abort();  // the server must answer or close
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_disconnects.load() == before || g_ovd.client_count.load() != 0) {
    if (std::chrono::steady_clock::now() > until) std::abort();
    std::this_thread::yield();
  }
  if (g_disconnects.load() != before + 1) std::abort();
}

}  // namespace

// The shared queue's detached workers end on their own after an idle spell; one that is ending
// just as the process exits still holds its thread-exit list. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_value(data, size);
  size_t at = 0;
  for (;;) {
    IpcFrameHeader h;
    const uint8_t* payload;
    size_t plen, used;
    if (ipc_frame_parse(data + at, size - at, &h, &payload, &plen, &used) != 0) break;
    if (used < 4 + kIpcHeaderSize || used > size - at || payload + plen != data + at + used)
      std::abort();
    if (h.form == kIpcFormObject) check_value(payload, plen);
    at += used;
  }
  send_to_server(data, size);
  return 0;
}
