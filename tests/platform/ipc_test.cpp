#include "platform/omnivel/ipc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/omnivel/ipc_value.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"
#include "support/ipc_raw_socket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/wait.h"

namespace ovd::omnivel {
namespace {

using namespace basalt;
using ovd::testing::ipc_frame;
using ovd::testing::LogCapture;
using ovd::testing::RawSocket;
using ovd::testing::TempDir;
using ovd::testing::wait_until;

// ---- A small handler table ----

struct State {
  std::atomic<int> calls{0};
  std::atomic<int> one_way_calls{0};
  std::atomic<size_t> last_length{0};
  std::mutex mu;
  std::vector<SRClient*> clients;  // each holds a reference until it disconnects
  std::vector<SRClient*> gone;     // disconnected, in order, each once
  std::atomic<int> disconnects{0};
  std::atomic<bool> blocking{false};
  std::condition_variable release;
  bool released = false;  // under mu
};

// Answers the record's length as its status and echoes the record.
int32_t raw_record(SRClient*, void* ctx, const void* payload, size_t length, void** reply,
                   size_t* reply_length) {
  auto* s = static_cast<State*>(ctx);
  ++s->calls;
  s->last_length = length;
  if (length != 0) {
    *reply = std::malloc(length);
    std::memcpy(*reply, payload, length);
    *reply_length = length;
  }
  return static_cast<int32_t>(length);
}

int32_t raw_hello(SRClient*, void* ctx, const void*, size_t, void**, size_t*) {
  ++static_cast<State*>(ctx)->calls;
  return 42;
}

// Holds its client's reader until the test releases it.
int32_t raw_block(SRClient*, void* ctx, const void*, size_t, void**, size_t*) {
  auto* s = static_cast<State*>(ctx);
  std::unique_lock<std::mutex> lock(s->mu);
  s->blocking = true;
  s->release.wait(lock, [s] { return s->released; });
  return 5;
}

// Wants a string, echoes it.
int32_t object_string(SRClient*, void* ctx, BSTypeRef payload, BSTypeRef* reply) {
  ++static_cast<State*>(ctx)->calls;
  if (bs_get_type_id(payload) != kBSStringTypeID) return -1;
  *reply = bs_retain(payload);
  return 0;
}

// Echoes any value.
int32_t object_echo(SRClient*, void* ctx, BSTypeRef payload, BSTypeRef* reply) {
  ++static_cast<State*>(ctx)->calls;
  *reply = bs_retain(payload);
  return 7;
}

int32_t object_one_way(SRClient*, void* ctx, BSTypeRef, BSTypeRef*) {
  ++static_cast<State*>(ctx)->one_way_calls;
  return 0;
}

constexpr uint32_t kRecordId = 24, kHelloId = 13, kStringId = 15, kEchoId = 65, kOneWayId = 62,
                   kBlockId = 26;
constexpr size_t kTableSize = 66;

const SRHandlerEntry* test_table() {
  static SRHandlerEntry table[kTableSize];
  table[kHelloId].raw_handler = raw_hello;
  table[kRecordId].raw_handler = raw_record;
  table[kBlockId].raw_handler = raw_block;
  table[kStringId] = {1, 0, object_string, nullptr};
  table[kEchoId] = {1, 0, object_echo, nullptr};
  table[kOneWayId] = {1, 1, object_one_way, nullptr};
  return table;
}

void on_connected(SRClient* client, void* ctx) {
  auto* s = static_cast<State*>(ctx);
  std::lock_guard<std::mutex> lock(s->mu);
  s->clients.push_back(static_cast<SRClient*>(const_cast<void*>(bs_retain(client))));
}

void on_disconnected(SRClient* client, void* ctx) {
  auto* s = static_cast<State*>(ctx);
  std::lock_guard<std::mutex> lock(s->mu);
  s->gone.push_back(client);
  ++s->disconnects;
}

// A server dispatching through the test table at a socket of its own.
class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.sub("run");
    path_ = dir_ + "/sock";
    SRSetTransportOverridePath(path_.c_str());
    server_ = SRConnectionCreateServer("Zarvin_Omnivel_Message", on_connected, on_disconnected,
                                       nullptr, &state_, test_table(), kTableSize);
    SRSetTransportOverridePath(nullptr);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      state_.released = true;  // a failed check must not leave a handler blocked
    }
    state_.release.notify_all();
    ipc_server_close(server_);
    for (SRClient* c : state_.clients) bs_release(c);
  }

  IpcClient* connect(IpcMessageCallback cb = nullptr, void* ctx = nullptr) {
    IpcClient* c = nullptr;
    EXPECT_EQ(ipc_client_connect(path_.c_str(), cb, ctx, &c), 0);
    return c;
  }
  SRClient* wait_for_client(size_t i) {
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(state_.mu);
      return state_.clients.size() > i;
    }));
    std::lock_guard<std::mutex> lock(state_.mu);
    return state_.clients.size() > i ? state_.clients[i] : nullptr;
  }

  TempDir tmp_;
  std::string dir_, path_;
  State state_;
  SRServer* server_ = nullptr;
};

TEST_F(IpcServerTest, RequestsReachTheirHandlerOnlyWhenWellFormed) {
  std::string record(268, '\0');
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7);
  std::string deep_ok = std::string(kIpcValueMaxDepth, '[') + std::string(kIpcValueMaxDepth, ']');
  std::string too_deep =
      std::string(kIpcValueMaxDepth + 1, '[') + std::string(kIpcValueMaxDepth + 1, ']');
  struct Case {
    const char* what;
    uint32_t id;
    uint8_t form;
    std::string payload;
    int32_t status;
    bool reaches_handler;
  };
  const Case cases[] = {
      {"id 0", 0, kIpcFormRaw, "", -1, false},
      {"id 12", 12, kIpcFormRaw, "", -1, false},
      {"id 66", 66, kIpcFormRaw, "", -1, false},
      {"id 1000", 1000, kIpcFormObject, "\"x\"", -1, false},
      {"an empty slot", 20, kIpcFormObject, "\"x\"", -1, false},
      {"record of 268", kRecordId, kIpcFormRaw, record, 268, true},
      {"record of 267", kRecordId, kIpcFormRaw, record.substr(0, 267), 267, true},
      {"record of 269", kRecordId, kIpcFormRaw, record + "!", 269, true},
      {"object to a raw slot", kRecordId, kIpcFormObject, "\"x\"", -1, false},
      {"raw to an object slot", kStringId, kIpcFormRaw, "abc", -1, false},
      {"a string", kStringId, kIpcFormObject, "\"path\"", 0, true},
      {"a number where a string is wanted", kStringId, kIpcFormObject, "42", -1, true},
      {"malformed JSON", kStringId, kIpcFormObject, "{\"a\":", -1, false},
      {"invalid UTF-8", kStringId, kIpcFormObject, "\"\xC3\x28\"", -1, false},
      {"nesting at the bound", kEchoId, kIpcFormObject, deep_ok, 7, true},
      {"nesting past the bound", kEchoId, kIpcFormObject, too_deep, -1, false},
      {"no payload to an object slot", kEchoId, kIpcFormObject, "", 7, true},
  };
  IpcClient* c = connect();
  ASSERT_NE(c, nullptr);
  for (const Case& k : cases) {
    int before = state_.calls;
    IpcReply r;
    if (k.form == kIpcFormRaw) {
      ASSERT_EQ(ipc_client_request_raw(c, k.id, k.payload.data(), k.payload.size(), 10000, &r), 0)
          << k.what;
    } else {
      // Written by hand, so that malformed text reaches the server as it is.
      RawSocket raw(path_);
      raw.send(ipc_frame(k.id, kIpcKindRequest, kIpcFormObject, 9, k.payload));
      IpcFrameHeader h;
      std::string payload;
      ASSERT_TRUE(raw.read_frame(&h, &payload)) << k.what;
      EXPECT_EQ(h.kind, kIpcKindReply) << k.what;
      EXPECT_EQ(h.sequence, 9u) << k.what;
      r.status = h.status;
    }
    EXPECT_EQ(r.status, k.status) << k.what;
    EXPECT_EQ(state_.calls - before, k.reaches_handler ? 1 : 0) << k.what;
    if (k.id == kRecordId && k.form == kIpcFormRaw) {
      EXPECT_EQ(state_.last_length, k.payload.size()) << k.what;
      EXPECT_EQ(r.bytes, k.payload) << k.what;
    }
    ipc_reply_clear(&r);
  }
  // The first client's connection outlived every refusal.
  IpcReply r;
  EXPECT_EQ(ipc_client_request_raw(c, kHelloId, nullptr, 0, 10000, &r), 0);
  EXPECT_EQ(r.status, 42);
  ipc_client_close(c);
}

TEST_F(IpcServerTest, OneWayRequestsGetNoReply) {
  RawSocket raw(path_);
  raw.send(ipc_frame(kOneWayId, kIpcKindRequest, kIpcFormObject, 1, "{}") +
           ipc_frame(kHelloId, kIpcKindRequest, kIpcFormRaw, 2, ""));
  IpcFrameHeader h;
  std::string payload;
  ASSERT_TRUE(raw.read_frame(&h, &payload));
  EXPECT_EQ(h.sequence, 2u);  // the first reply is the hello's
  EXPECT_EQ(h.status, 42);
  EXPECT_EQ(state_.one_way_calls, 1);
}

TEST_F(IpcServerTest, ReplyValuesKeepTheirKinds) {
  BSDictionary* d =
      bs_dictionary_create_mutable(nullptr, BSCallbacks::kValues, BSCallbacks::kValues);
  auto put = [&](const char* k, BSTypeRef v) {
    BSString* key = bs_string_create_with_cstring(nullptr, k);
    bs_dictionary_set_value(d, key, v);
    bs_release(key);
    bs_release(v);
  };
  put("big", sr_number_create_u64(0x8000000000000000ull));
  put("flag", sr_boolean_get(true));
  put("one", sr_number_create_i64(1));
  const uint8_t bytes[] = {0xDE, 0xAD, 0, 0xEF};
  put("token", bs_data_create(nullptr, bytes, sizeof bytes));
  IpcClient* c = connect();
  IpcReply r;
  ASSERT_EQ(ipc_client_request_object(c, kEchoId, d, 10000, &r), 0);
  bs_release(d);
  EXPECT_EQ(r.status, 7);
  ASSERT_EQ(bs_get_type_id(r.value), kBSDictionaryTypeID);
  auto get = [&](const char* k) {
    BSString* key = bs_string_create_with_cstring(nullptr, k);
    BSTypeRef v = bs_dictionary_get_value(static_cast<const BSDictionary*>(r.value), key);
    bs_release(key);
    return v;
  };
  uint64_t big = 0;
  ASSERT_NE(sr_number_cast(get("big")), nullptr);
  ASSERT_TRUE(sr_number_get_u64(sr_number_cast(get("big")), &big));
  EXPECT_EQ(big, 0x8000000000000000ull);
  EXPECT_NE(sr_boolean_cast(get("flag")), nullptr);
  EXPECT_EQ(sr_boolean_cast(get("one")), nullptr);
  BSTypeRef token = get("token");
  ASSERT_EQ(bs_get_type_id(token), kBSDataTypeID);
  EXPECT_EQ(std::string(
                reinterpret_cast<const char*>(bs_data_get_bytes(static_cast<const BSData*>(token))),
                bs_data_get_length(static_cast<const BSData*>(token))),
            std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  ipc_reply_clear(&r);
  ipc_client_close(c);
}

TEST_F(IpcServerTest, FramesArriveWhateverTheWrites) {
  RawSocket raw(path_);
  // A byte at a time.
  std::string hello = ipc_frame(kHelloId, kIpcKindRequest, kIpcFormRaw, 5, "");
  for (char ch : hello) raw.send(std::string(1, ch));
  IpcFrameHeader h;
  std::string payload;
  ASSERT_TRUE(raw.read_frame(&h, &payload));
  EXPECT_EQ(h.sequence, 5u);
  EXPECT_EQ(h.status, 42);
  // Two in one write.
  raw.send(ipc_frame(kHelloId, kIpcKindRequest, kIpcFormRaw, 6, "") +
           ipc_frame(kRecordId, kIpcKindRequest, kIpcFormRaw, 7, "abc"));
  ASSERT_TRUE(raw.read_frame(&h, &payload));
  EXPECT_EQ(h.sequence, 6u);
  ASSERT_TRUE(raw.read_frame(&h, &payload));
  EXPECT_EQ(h.sequence, 7u);
  EXPECT_EQ(h.status, 3);
  EXPECT_EQ(payload, "abc");
}

TEST_F(IpcServerTest, BadFramesCloseTheirConnectionOnly) {
  auto length_word = [](uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
  };
  std::string bad_kind = ipc_frame(kHelloId, kIpcKindRequest, kIpcFormRaw, 1, "");
  bad_kind[8] = 9;
  std::string bad_form = ipc_frame(kHelloId, kIpcKindRequest, kIpcFormRaw, 1, "");
  bad_form[9] = 2;
  std::string from_daemon = ipc_frame(kHelloId, kIpcKindMessage, kIpcFormRaw, 1, "");
  std::string cut = ipc_frame(kRecordId, kIpcKindRequest, kIpcFormRaw, 1, "0123456789");
  cut.resize(cut.size() - 3);
  struct Case {
    const char* what;
    std::string bytes;
    bool then_eof;
  };
  const Case cases[] = {
      // Only the length word is sent: the refusal cannot have waited for the body.
      {"length over the bound", length_word(kIpcMaxFrameLength + 1), false},
      {"length of 4 GiB", length_word(0xFFFFFFFFu), false},
      {"length shorter than a header", length_word(kIpcHeaderSize - 1) + std::string(15, '\0'),
       false},
      {"unknown kind", bad_kind, false},
      {"unknown form", bad_form, false},
      {"a daemon message from a client", from_daemon, false},
      {"input ending inside a frame", cut, true},
  };
  IpcClient* good = connect();
  for (const Case& k : cases) {
    int before = state_.calls;
    RawSocket raw(path_);
    raw.send(k.bytes);
    if (k.then_eof) ::shutdown(raw.fd, SHUT_WR);
    EXPECT_TRUE(raw.closed_by_server()) << k.what;
    EXPECT_TRUE(raw.buf.empty()) << k.what;  // no reply
    EXPECT_EQ(state_.calls, before) << k.what;
  }
  IpcReply r;
  EXPECT_EQ(ipc_client_request_raw(good, kHelloId, nullptr, 0, 10000, &r), 0);
  EXPECT_EQ(r.status, 42);
  ipc_client_close(good);
}

TEST_F(IpcServerTest, ABlockedHandlerHoldsOnlyItsOwnClient) {
  IpcClient* slow = connect();
  IpcClient* other = connect();
  IpcReply r;
  // The wait for a reply is bounded.
  EXPECT_EQ(ipc_client_request_raw(slow, kBlockId, nullptr, 0, 50, &r), ETIMEDOUT);
  ASSERT_TRUE(wait_until([&] { return state_.blocking.load(); }));
  EXPECT_EQ(ipc_client_request_raw(other, kHelloId, nullptr, 0, 10000, &r), 0);
  EXPECT_EQ(r.status, 42);
  {
    std::lock_guard<std::mutex> lock(state_.mu);
    state_.released = true;
  }
  state_.release.notify_all();
  // The late reply is dropped; the next request gets its own.
  EXPECT_EQ(ipc_client_request_raw(slow, kHelloId, nullptr, 0, 10000, &r), 0);
  EXPECT_EQ(r.status, 42);
  ipc_client_close(slow);
  ipc_client_close(other);
}

TEST_F(IpcServerTest, RefusingServerCallsNoHandler) {
  IpcClient* c = connect();
  ipc_server_refuse_requests(server_);
  IpcReply r;
  ASSERT_EQ(ipc_client_request_raw(c, kHelloId, nullptr, 0, 10000, &r), 0);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(state_.calls, 0);
  ipc_client_close(c);
}

struct Inbox {
  std::mutex mu;
  std::vector<std::string> seen;
};

void collect(const IpcMessage& m, void* ctx) {
  auto* in = static_cast<Inbox*>(ctx);
  std::string text = std::to_string(m.id) + ":";
  if (m.form == kIpcFormRaw) {
    text += std::string(reinterpret_cast<const char*>(m.bytes), m.length);
  } else {
    std::string json;
    EXPECT_EQ(ipc_value_encode(m.value, &json), 0);
    text += json;
  }
  std::lock_guard<std::mutex> lock(in->mu);
  in->seen.push_back(text);
}

TEST_F(IpcServerTest, DaemonMessagesReachTheClientCallback) {
  Inbox inbox;
  IpcClient* c = connect(collect, &inbox);
  SRClient* client = wait_for_client(0);
  ASSERT_NE(client, nullptr);
  void* raw_reply = reinterpret_cast<void*>(1);
  size_t raw_len = 5;
  EXPECT_EQ(SRSendMessage(client, 0x2000000d, "\x04\0\0\0", 4, &raw_reply, &raw_len), 0);
  EXPECT_EQ(raw_reply, nullptr);
  EXPECT_EQ(raw_len, 0u);
  BSTypeRef obj_reply = reinterpret_cast<BSTypeRef>(1);
  BSArray* a = bs_array_create_mutable(nullptr, BSCallbacks::kValues);
  BSTypeRef n = sr_number_create_u64(9);
  bs_array_append_value(a, n);
  bs_release(n);
  EXPECT_EQ(SRSendBSMessage(client, 0x6000000f, a, &obj_reply), 0);
  EXPECT_EQ(obj_reply, nullptr);
  bs_release(a);
  EXPECT_EQ(SRSendBSMessage(client, 0x60000010, nullptr, nullptr), 0);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(inbox.mu);
    return inbox.seen.size() == 3;
  }));
  EXPECT_EQ(inbox.seen[0], std::to_string(0x2000000d) + ":" + std::string("\x04\0\0\0", 4));
  EXPECT_EQ(inbox.seen[1], std::to_string(0x6000000f) + ":[9]");
  EXPECT_EQ(inbox.seen[2], std::to_string(0x60000010) + ":null");
  // The client's replies to those messages are read and dropped; the connection goes on.
  IpcReply r;
  EXPECT_EQ(ipc_client_request_raw(c, kHelloId, nullptr, 0, 10000, &r), 0);
  EXPECT_EQ(r.status, 42);
  ipc_client_close(c);
}

TEST_F(IpcServerTest, DisconnectRunsOnceAndLaterSendsFailAtOnce) {
  IpcClient* c = connect();
  SRClient* client = wait_for_client(0);
  ASSERT_NE(client, nullptr);
  ipc_client_close(c);
  ASSERT_TRUE(wait_until([&] { return state_.disconnects == 1; }));
  EXPECT_EQ(SRSendMessage(client, 1, nullptr, 0, nullptr, nullptr), ENOTCONN);
  EXPECT_EQ(SRSendBSMessage(client, 1, nullptr, nullptr), ENOTCONN);
  // Something that is not a client is refused, not followed.
  EXPECT_EQ(
      SRSendMessage(reinterpret_cast<SRClient*>(const_cast<BSString*>(bs_string_constant("x"))), 1,
                    nullptr, 0, nullptr, nullptr),
      EINVAL);
  ipc_server_close(server_);
  server_ = nullptr;
  std::lock_guard<std::mutex> lock(state_.mu);
  ASSERT_EQ(state_.gone.size(), 1u);
  EXPECT_EQ(state_.gone[0], client);
}

TEST_F(IpcServerTest, AClientThatStopsReadingIsDroppedWithoutBlockingTheSender) {
  RawSocket idle(path_);  // never reads
  SRClient* client = wait_for_client(0);
  ASSERT_NE(client, nullptr);
  std::string big(64 * 1024, 'x');
  int rc = 0;
  size_t sent = 0;
  // Socket buffers take some; the queue bound takes the rest. Each send only queues.
  for (; sent < 2 * kIpcMaxQueuedBytes / big.size() && rc == 0; ++sent)
    rc = SRSendMessage(client, 0x2000000d, big.data(), big.size(), nullptr, nullptr);
  EXPECT_EQ(rc, ENOBUFS);
  EXPECT_LT(sent, 2 * kIpcMaxQueuedBytes / big.size());
  ASSERT_TRUE(wait_until([&] { return state_.disconnects == 1; }));
  EXPECT_EQ(SRSendMessage(client, 0x2000000d, "x", 1, nullptr, nullptr), ENOTCONN);
}

TEST(IpcPeer, OnlyTheSameUserPasses) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ucred seen{};
  EXPECT_EQ(ipc_check_peer(sv[0], ::geteuid(), &seen), 0);
  EXPECT_EQ(seen.pid, ::getpid());
  EXPECT_EQ(seen.uid, ::geteuid());
  EXPECT_EQ(ipc_check_peer(sv[0], ::geteuid() + 1, nullptr), EPERM);
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(ipc_check_peer(-1, ::geteuid(), nullptr), EBADF);
}

TEST_F(IpcServerTest, AnotherUserIsRefusedBeforeAnyRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  LogCapture log;
  // Let the other user reach the socket, so that only the peer check stands in its way.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
  std::string path = path_;
  auto run = ovd::testing::run_unprivileged([path] {
    RawSocket raw(path);
    if (raw.fd < 0) return std::string("cannot connect: ") + std::strerror(errno);
    std::string hello = ipc_frame(kHelloId, kIpcKindRequest, kIpcFormRaw, 1, "");
    (void)ipc_send_all(raw.fd, hello.data(), hello.size());  // the server may have closed already
    if (!raw.closed_by_server()) return std::string("not closed");
    return raw.buf.empty() ? std::string("closed without reply") : std::string("got a reply");
  });
  ASSERT_TRUE(run.ran) << run.output;
  EXPECT_EQ(run.output, "closed without reply");
  EXPECT_EQ(state_.calls, 0);
  EXPECT_TRUE(
      wait_until([&] { return log.contains("refused an IPC connection from uid 65534 pid"); }));
  EXPECT_EQ(state_.disconnects, 0);  // it never became a client
}

// ---- Where the socket may be ----

SRServerCallbacks plain_callbacks(State* s) {
  SRServerCallbacks cb;
  cb.dispatch = [](SRClient* client, void* ctx, const SRRequest& req, SRReply* reply) {
    return ipc_dispatch_by_table(test_table(), kTableSize, client, ctx, req, reply);
  };
  cb.context = s;
  return cb;
}

int32_t hello_status(const std::string& path) {
  IpcClient* c = nullptr;
  if (ipc_client_connect(path.c_str(), nullptr, nullptr, &c) != 0) return -1000;
  IpcReply r;
  int rc = ipc_client_request_raw(c, kHelloId, nullptr, 0, 10000, &r);
  ipc_client_close(c);
  return rc == 0 ? r.status : -1000 - rc;
}

TEST(IpcSocketFolder, UnsafeFoldersAreRefused) {
  TempDir tmp;
  State state;
  std::string good = tmp.sub("good");
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  std::string open_dir = tmp.sub("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  std::string link = tmp.sub("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  std::string file = tmp.write_file("file", "x");
  std::string theirs = tmp.sub("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* what;
    std::string dir;
    const char* log;
  };
  std::vector<Case> cases = {
      {"mode 0755", open_dir, "mode 0755, not 0700"},
      {"a link", link, "it is a link"},
      {"a file", file, "not a folder"},
  };
  if (root) cases.push_back({"another owner", theirs, "owned by uid 65534"});
  for (const Case& k : cases) {
    LogCapture log;
    std::string path = k.dir + "/sock";
    SRServer* s = ipc_server_create(path.c_str(), plain_callbacks(&state));
    EXPECT_EQ(s, nullptr) << k.what;
    ipc_server_close(s);
    EXPECT_TRUE(log.contains(k.log)) << k.what;
    struct stat st;
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << k.what;  // nothing bound there
  }
  // A missing folder is made, private.
  std::string fresh = tmp.sub("fresh");
  SRServer* s = ipc_server_create((fresh + "/sock").c_str(), plain_callbacks(&state));
  ASSERT_NE(s, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((fresh + "/sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ipc_server_close(s);
}

TEST(IpcSocketFolder, TooLongAPathIsAFailure) {
  TempDir tmp;
  State state;
  LogCapture log;
  std::string path = tmp.sub(std::string(sizeof(sockaddr_un::sun_path), 'a'));
  EXPECT_EQ(ipc_server_create(path.c_str(), plain_callbacks(&state)), nullptr);
  EXPECT_TRUE(log.contains("too long for a socket address"));
}

TEST(IpcSocketFile, StaleSocketsAreReplacedLiveOnesAndFilesKept) {
  TempDir tmp;
  State state;
  std::string dir = tmp.sub("run");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/sock";

  // A socket left by a daemon that died: bound, nobody listening.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  SRServer* first = ipc_server_create(path.c_str(), plain_callbacks(&state));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(hello_status(path), 42);

  {
    LogCapture log;
    EXPECT_EQ(ipc_server_create(path.c_str(), plain_callbacks(&state)), nullptr);
    EXPECT_TRUE(log.contains("another server answers at"));
  }
  EXPECT_EQ(hello_status(path), 42);  // the first one still serves

  // Its socket file is removed at close, but only while it is still the one it bound.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::string other = tmp.write_file("run/sock", "someone else's");
  ipc_server_close(first);
  EXPECT_EQ(ovd::testing::read_file(other), "someone else's");

  {
    LogCapture log;
    EXPECT_EQ(ipc_server_create(path.c_str(), plain_callbacks(&state)), nullptr);
    EXPECT_TRUE(log.contains("not a socket"));
    EXPECT_EQ(ovd::testing::read_file(other), "someone else's");
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  SRServer* second = ipc_server_create(path.c_str(), plain_callbacks(&state));
  ASSERT_NE(second, nullptr);
  ipc_server_close(second);
  struct stat st;
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST(IpcPaths, OverridesDecideWhereTheServerBinds) {
  TempDir tmp;
  std::string saved = ovd_getenv("XDG_RUNTIME_DIR") != nullptr ? ovd_getenv("XDG_RUNTIME_DIR") : "";
  ASSERT_EQ(ovd_setenv("XDG_RUNTIME_DIR", tmp.path().c_str()), 0);
  std::string path;
  ASSERT_EQ(ipc_socket_path_for_service("Zarvin_Omnivel_Message", &path), 0);
  EXPECT_EQ(path, tmp.path() + "/ovd/Zarvin_Omnivel_Message");
  struct stat st;
  ASSERT_EQ(::lstat((tmp.path() + "/ovd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  SRSetTransportOverridePathWithName("ovd_ipc_socket.unittest");
  ASSERT_EQ(ipc_socket_path_for_service("Zarvin_Omnivel_Message", &path), 0);
  EXPECT_EQ(path, tmp.path() + "/ovd/ovd_ipc_socket.unittest");
  SRSetTransportOverridePathWithName("../escape");
  EXPECT_EQ(ipc_socket_path_for_service("Zarvin_Omnivel_Message", &path), EINVAL);
  SRSetTransportOverridePathWithName(nullptr);
  SRSetTransportOverridePath("/somewhere/else/sock");
  ASSERT_EQ(ipc_socket_path_for_service("Zarvin_Omnivel_Message", &path), 0);
  EXPECT_EQ(path, "/somewhere/else/sock");
  SRSetTransportOverridePath(nullptr);

  char buf[OVD_PATH_MAX];
  ASSERT_EQ(_OVGetLoginSyncIPCPath(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf).rfind(tmp.path() + "/ovd/", 0), 0u) << buf;
  char tessel[OVD_PATH_MAX];
  ASSERT_EQ(_OVGetTesselServerIPCPath(tessel, sizeof tessel), 0);
  EXPECT_STRNE(buf, tessel);
  char small[8] = "keep";
  EXPECT_EQ(_OVGetTesselServerIPCPath(small, sizeof small), ENAMETOOLONG);
  EXPECT_STREQ(small, "keep");

  // Without a runtime folder the fallback under /tmp is made private at both levels.
  ASSERT_EQ(::unsetenv("XDG_RUNTIME_DIR"), 0);
  std::string dir;
  ASSERT_EQ(ipc_runtime_dir(&dir), 0);
  std::string base = "/tmp/ovd-" + std::to_string(::geteuid());
  EXPECT_EQ(dir, base + "/ovd");
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (!saved.empty()) ovd_setenv("XDG_RUNTIME_DIR", saved.c_str());
}

}  // namespace
}  // namespace ovd::omnivel
