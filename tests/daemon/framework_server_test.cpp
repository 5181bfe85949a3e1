#include "daemon/framework_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/ipc_handlers.h"
#include "daemon/item_status.h"
#include "platform/omnivel/ipc_value.h"
#include "support/ipc_raw_socket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd {
namespace {

using namespace omnivel;
using basalt::BSTypeRef;
using ovd::testing::ipc_frame;
using ovd::testing::LogCapture;
using ovd::testing::RawSocket;
using ovd::testing::TempDir;
using ovd::testing::wait_until;

// ---- Handlers swapped in where the real one is not built yet ----

constexpr int32_t kRawCalled = 100, kObjectCalled = 200;
std::atomic<int> g_calls{0};
std::atomic<size_t> g_last_length{0};

int32_t counting_raw(SRClient*, void*, const void*, size_t length, void**, size_t*) {
  ++g_calls;
  g_last_length = length;
  return kRawCalled;
}

int32_t counting_object(SRClient*, void*, BSTypeRef, BSTypeRef*) {
  ++g_calls;
  return kObjectCalled;
}

// Every slot's handler, in the form and direction its entry has, becomes a counting one.
void swap_in_counting_handlers(uint32_t first, uint32_t last) {
  for (uint32_t id = first; id <= last; ++id) {
    SRHandlerEntry& e = ipc_handler_table[id];
    bool object = e.payload_is_object != 0;
    // A slot without its handler, or with one of the other form, is a broken table.
    ASSERT_NE(
        object ? reinterpret_cast<void*>(e.object_handler) : reinterpret_cast<void*>(e.raw_handler),
        nullptr)
        << id;
    ASSERT_EQ(
        object ? reinterpret_cast<void*>(e.raw_handler) : reinterpret_cast<void*>(e.object_handler),
        nullptr)
        << id;
    if (object) {
      e.object_handler = counting_object;
    } else {
      e.raw_handler = counting_raw;
    }
  }
}

// ---- What the item-status machinery was told ----

std::mutex g_removed_mu;
std::vector<SRClient*> g_removed;

void note_removed(ovd_state*, SRClient* client) {
  std::lock_guard<std::mutex> lock(g_removed_mu);
  g_removed.push_back(client);
}

// The daemon's state and its real server at a socket of its own.
class FrameworkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    framework_server_init(&ovd_);
    path_ = tmp_.sub("run") + "/sock";
    SRSetTransportOverridePath(path_.c_str());
    server_ = SRConnectionCreateServer(kFrameworkServiceName, framework_client_connected,
                                       framework_client_disconnected, nullptr, &ovd_,
                                       ipc_handler_table, kIpcHandlerCount);
    SRSetTransportOverridePath(nullptr);
    ASSERT_NE(server_, nullptr);
    set_item_status_remove_client_observer(note_removed);
    g_calls = 0;
    std::lock_guard<std::mutex> lock(g_removed_mu);
    g_removed.clear();
  }
  void TearDown() override {
    ipc_server_close(server_);
    set_item_status_remove_client_observer(nullptr);
    framework_server_init(&ovd_);  // puts back what a test swapped
  }

  struct Answer {
    bool replied = false;
    int32_t status = 0;
  };
  // Sends one request by hand, then a hello: the first reply that comes back tells whether the
  // request got one (requests of a client are handled in order).
  Answer ask(RawSocket& raw, uint32_t id, uint8_t form, const std::string& payload) {
    raw.send(ipc_frame(id, kIpcKindRequest, form, 1, payload) +
             ipc_frame(13, kIpcKindRequest, kIpcFormRaw, 2, ""));
    Answer a;
    IpcFrameHeader h;
    std::string body;
    EXPECT_TRUE(raw.read_frame(&h, &body)) << id;
    if (h.sequence == 1) {
      a.replied = true;
      a.status = h.status;
      EXPECT_TRUE(raw.read_frame(&h, &body)) << id;
    }
    EXPECT_EQ(h.sequence, 2u) << id;
    EXPECT_EQ(h.status, kIpcHelloReady) << id;
    return a;
  }

  TempDir tmp_;
  ovd_state ovd_;
  std::string path_;
  SRServer* server_ = nullptr;
};

TEST_F(FrameworkServerTest, EachIdTakesOnlyItsOwnPayloadForm) {
  const std::set<uint32_t> object_ids = {15, 16, 17, 18, 19, 20, 21, 22, 23, 27, 28, 34,
                                         35, 39, 42, 46, 47, 48, 49, 50, 51, 52, 53, 54,
                                         55, 56, 57, 58, 59, 61, 62, 63, 64, 65};
  const std::set<uint32_t> one_way_ids = {61, 62, 63, 64};
  // Hello stays real: it is the probe. Quit stops the daemon and has a test of its own.
  swap_in_counting_handlers(15, 65);
  RawSocket raw(path_);
  ASSERT_GE(raw.fd, 0);
  for (uint32_t id = 15; id < kIpcHandlerCount; ++id) {
    bool object = object_ids.count(id) != 0;
    bool one_way = one_way_ids.count(id) != 0;
    uint8_t form = object ? kIpcFormObject : kIpcFormRaw;
    uint8_t other = object ? kIpcFormRaw : kIpcFormObject;
    std::string payload = object ? "{\"k\":1}" : std::string(8, '\x01');

    int before = g_calls;
    Answer a = ask(raw, id, form, payload);
    EXPECT_EQ(g_calls - before, 1) << "id " << id;
    EXPECT_EQ(a.replied, !one_way) << "id " << id;
    if (a.replied) {
      EXPECT_EQ(a.status, object ? kObjectCalled : kRawCalled) << "id " << id;
    }

    before = g_calls;
    a = ask(raw, id, other, object ? std::string(8, '\x01') : "{\"k\":1}");
    EXPECT_EQ(g_calls - before, 0) << "id " << id << " in the other form";
    EXPECT_EQ(a.replied, !one_way) << "id " << id << " in the other form";
    if (a.replied) {
      EXPECT_EQ(a.status, -1) << "id " << id << " in the other form";
    }
  }
}

TEST_F(FrameworkServerTest, RequestsOutsideTheTableOrMalformedReachNoHandler) {
  swap_in_counting_handlers(15, 65);
  std::string record(269, '\0');
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 5 + 1);
  struct Case {
    const char* what;
    uint32_t id;
    uint8_t form;
    std::string payload;
    bool replied;
    int32_t status;
    bool reaches_handler;
  };
  const Case cases[] = {
      {"id 0", 0, kIpcFormRaw, "", true, -1, false},
      {"id 12", 12, kIpcFormRaw, "", true, -1, false},
      {"id 12 with a value", 12, kIpcFormObject, "\"x\"", true, -1, false},
      {"id 66", 66, kIpcFormRaw, "", true, -1, false},
      {"id 1000", 1000, kIpcFormObject, "{}", true, -1, false},
      {"hello", 13, kIpcFormRaw, "", true, kIpcHelloReady, false},
      {"hello with a value", 13, kIpcFormObject, "{}", true, -1, false},
      {"a record of 268", 24, kIpcFormRaw, record.substr(0, 268), true, kRawCalled, true},
      {"a record of 269", 25, kIpcFormRaw, record, true, kRawCalled, true},
      {"a record as a value", 24, kIpcFormObject, "\"x\"", true, -1, false},
      {"a string as raw bytes", 15, kIpcFormRaw, "name", true, -1, false},
      {"a string", 15, kIpcFormObject, "\"name\"", true, kObjectCalled, true},
      {"JSON that does not parse", 15, kIpcFormObject, "{\"a\":", true, -1, false},
      {"invalid UTF-8", 15, kIpcFormObject, "\"\xC3\x28\"", true, -1, false},
      {"one-way", 62, kIpcFormObject, "{}", false, 0, true},
      {"one-way, malformed", 62, kIpcFormObject, "{", true, -1, false},
  };
  RawSocket raw(path_);
  ASSERT_GE(raw.fd, 0);
  for (const Case& k : cases) {
    int before = g_calls;
    Answer a = ask(raw, k.id, k.form, k.payload);
    EXPECT_EQ(a.replied, k.replied) << k.what;
    if (a.replied) {
      EXPECT_EQ(a.status, k.status) << k.what;
    }
    EXPECT_EQ(g_calls - before, k.reaches_handler ? 1 : 0) << k.what;
    if (k.reaches_handler && k.form == kIpcFormRaw) {
      EXPECT_EQ(g_last_length, k.payload.size()) << k.what;
    }
  }
}

TEST_F(FrameworkServerTest, HelloTellsWhetherTheDaemonIsServing) {
  struct Case {
    int starting_up, shutting_down;
    int32_t status;
    const char* line;
  };
  const Case cases[] = {
      {1, 0, kIpcHelloBusy, "Server says we're starting up\n"},
      {0, 1, kIpcHelloBusy, "Server says we're shutting down\n"},
      {1, 1, kIpcHelloBusy, "Server says we're starting up\n"},
      {0, 0, kIpcHelloReady, "Server says hello\n"},
  };
  IpcClient* c = nullptr;
  ASSERT_EQ(ipc_client_connect(path_.c_str(), nullptr, nullptr, &c), 0);
  for (const Case& k : cases) {
    LogCapture log;
    ovd_.starting_up = k.starting_up;
    ovd_.shutting_down = k.shutting_down;
    IpcReply r;
    ASSERT_EQ(ipc_client_request_raw(c, 13, nullptr, 0, 10000, &r), 0);
    EXPECT_EQ(r.status, k.status) << k.line;
    EXPECT_TRUE(log.contains(k.line)) << k.line;
    ipc_reply_clear(&r);
  }
  ipc_client_close(c);
}

// Stands in for the daemon's termination handler.
std::atomic<ovd_state*> g_signalled_state{nullptr};
void on_sigint(int) {
  ovd_state* s = g_signalled_state.load();
  if (s != nullptr) s->time_to_die = 1;
}

TEST_F(FrameworkServerTest, QuitStopsTheDaemonWithoutARelaunch) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &sa, &old), 0);
  g_signalled_state = &ovd_;
  ovd_.relaunch = 1;
  LogCapture log;
  IpcClient* c = nullptr;
  ASSERT_EQ(ipc_client_connect(path_.c_str(), nullptr, nullptr, &c), 0);
  IpcReply r;
  ASSERT_EQ(ipc_client_request_raw(c, 14, nullptr, 0, 10000, &r), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(wait_until([&] { return ovd_.time_to_die.load() == 1; }));
  EXPECT_EQ(ovd_.relaunch, 0);
  EXPECT_TRUE(log.contains("Server quitting\n"));
  ipc_reply_clear(&r);
  ipc_client_close(c);
  g_signalled_state = nullptr;
  ::sigaction(SIGINT, &old, nullptr);
}

// Registration handlers as the client services will have them: each also keeps its client for
// the test.
std::mutex g_kept_mu;
SRClient* g_kept = nullptr;
void keep(SRClient* client) {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  if (g_kept == nullptr)
    g_kept = static_cast<SRClient*>(const_cast<void*>(basalt::bs_retain(client)));
}
int32_t register_activity(SRClient* client, void* ctx, const void*, size_t, void**, size_t*) {
  auto* ovd = static_cast<ovd_state*>(ctx);
  framework_client_set_add(ovd->activity_clients_lock, ovd->activity_clients, client);
  keep(client);
  return 0;
}
int32_t register_auth(SRClient* client, void* ctx, BSTypeRef, BSTypeRef*) {
  auto* ovd = static_cast<ovd_state*>(ctx);
  framework_client_set_add(ovd->auth_clients_lock, ovd->auth_clients, client);
  keep(client);
  return 0;
}

TEST_F(FrameworkServerTest, ADisconnectedClientLeavesEverySetAndTakesNoMessages) {
  ipc_handler_table[32].raw_handler = register_activity;
  ipc_handler_table[62].object_handler = register_auth;
  IpcClient* c = nullptr;
  ASSERT_EQ(ipc_client_connect(path_.c_str(), nullptr, nullptr, &c), 0);
  ASSERT_TRUE(wait_until([&] { return ovd_.client_count.load() == 1; }));
  IpcReply r;
  ASSERT_EQ(ipc_client_request_raw(c, 32, nullptr, 0, 10000, &r), 0);
  EXPECT_EQ(r.status, 0);
  ipc_reply_clear(&r);
  ASSERT_EQ(ipc_client_request_raw(c, 32, nullptr, 0, 10000, &r), 0);  // twice: still one member
  ipc_reply_clear(&r);
  ASSERT_EQ(ipc_client_request_object(c, 62, nullptr, 10000, nullptr), 0);  // one-way
  ASSERT_EQ(ipc_client_request_raw(c, 13, nullptr, 0, 10000, &r), 0);       // after the one-way
  ipc_reply_clear(&r);
  SRClient* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    client = g_kept;
    g_kept = nullptr;
  }
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(
      framework_client_set_contains(ovd_.activity_clients_lock, ovd_.activity_clients, client));
  EXPECT_TRUE(framework_client_set_contains(ovd_.auth_clients_lock, ovd_.auth_clients, client));
  {
    std::lock_guard<std::mutex> lock(ovd_.activity_clients_lock);
    ASSERT_EQ(ovd_.activity_clients->members.size(), 1u);
  }

  ipc_client_close(c);
  ASSERT_TRUE(wait_until([&] { return ovd_.client_count.load() == 0; }));
  EXPECT_FALSE(
      framework_client_set_contains(ovd_.activity_clients_lock, ovd_.activity_clients, client));
  EXPECT_FALSE(framework_client_set_contains(ovd_.auth_clients_lock, ovd_.auth_clients, client));
  {
    std::lock_guard<std::mutex> lock(g_removed_mu);
    EXPECT_EQ(g_removed, std::vector<SRClient*>{client});
  }
  // Only the test's own reference is left: the sets and the registry gave theirs back.
  // The count drops before the registry gives its reference back.
  EXPECT_TRUE(wait_until([&] { return basalt::bs_get_retain_count(client) == 1; }));
  const char note[] = "activity";
  EXPECT_EQ(SRSendMessage(client, 0x2000000d, note, sizeof note, nullptr, nullptr), ENOTCONN);
  basalt::bs_release(client);

  LogCapture log;
  framework_client_disconnected(nullptr, &ovd_);
  EXPECT_TRUE(log.contains("Called with NULL client!\n"));
}

TEST_F(FrameworkServerTest, RequestsAfterTheDbClosesReachNoHandler) {
  swap_in_counting_handlers(15, 65);
  ipc_server_refuse_requests(server_);
  RawSocket raw(path_);
  ASSERT_GE(raw.fd, 0);
  raw.send(ipc_frame(13, kIpcKindRequest, kIpcFormRaw, 1, "") +
           ipc_frame(15, kIpcKindRequest, kIpcFormObject, 2, "\"name\""));
  for (uint32_t seq = 1; seq <= 2; ++seq) {
    IpcFrameHeader h;
    std::string body;
    ASSERT_TRUE(raw.read_frame(&h, &body));
    EXPECT_EQ(h.sequence, seq);
    EXPECT_EQ(h.status, -1);
  }
  EXPECT_EQ(g_calls, 0);
}

}  // namespace
}  // namespace ovd
