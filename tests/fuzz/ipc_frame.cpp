// Bytes from a client, through the framing, the value decoder and the dispatch table of a live
// server on a temp socket: nothing may crash, hang or leak, each connection ends with exactly one
// disconnect, and every value that decodes must write back as text that decodes to the same text.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/omnivel/ipc.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"

namespace {

using namespace ovd::omnivel;
using ovd::basalt::BSTypeRef;

std::atomic<long> g_disconnects{0};

int32_t raw_echo(SRClient*, void*, const void* payload, size_t length, void** reply,
                 size_t* reply_length) {
  if (length == 0) return 0;
  *reply = std::malloc(length);
  std::memcpy(*reply, payload, length);
  *reply_length = length;
  return static_cast<int32_t>(length);
}

int32_t object_echo(SRClient*, void*, BSTypeRef payload, BSTypeRef* reply) {
  *reply = ovd::basalt::bs_retain(payload);
  return 0;
}

int32_t object_ignore(SRClient*, void*, BSTypeRef, BSTypeRef*) { return 0; }

void on_disconnected(SRClient*, void*) { ++g_disconnects; }

SRHandlerEntry g_table[66];
std::string g_dir;
SRServer* g_server;

void stop_server() {
  ipc_server_close(g_server);
  ::rmdir(g_dir.c_str());
}

const std::string& socket_path() {
  static const std::string path = [] {
    log_set_all_levels(kLogEmerg);  // refusals are expected by the thousand
    for (uint32_t id = 13; id < 66; ++id) {
      if (id % 2 == 0) {
        g_table[id].raw_handler = raw_echo;
      } else {
        g_table[id] = {1, 0, object_echo, nullptr};
      }
    }
    for (uint32_t id = 61; id <= 64; ++id) g_table[id] = {1, 1, object_ignore, nullptr};
    char tmpl[] = "/tmp/ovd-fuzz-ipc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_dir = tmpl;
    std::string p = g_dir + "/sock";
    SRServerCallbacks cb;
    cb.disconnected = on_disconnected;
    cb.dispatch = [](SRClient* client, void* ctx, const SRRequest& req, SRReply* reply) {
      return ipc_dispatch_by_table(g_table, 66, client, ctx, req, reply);
    };
    g_server = ipc_server_create(p.c_str(), cb);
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
  while (g_disconnects.load() == before) {
    if (std::chrono::steady_clock::now() > until) std::abort();
    std::this_thread::yield();
  }
  if (g_disconnects.load() != before + 1) std::abort();
}

}  // namespace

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
