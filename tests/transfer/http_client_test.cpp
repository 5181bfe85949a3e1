/*
 * Runs the daemon's HTTP client against a scripted local server and checks which requests go out
 * and what each reply, or the loss of one, does to the peer, the retry counters and the log. The
 * modules around the client are replaced by hooks that record their calls in one FakeWorld and
 * answer from it, reached through a global pointer. HttpClientTest joins a daemon, an ordinary
 * peer and a cloud peer and points their URLs at the server. A test queues replies, sends, and
 * then compares the requests the server received with what the hooks recorded. The pointer must be
 * set before the first request and stay set until the hooks are removed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/item_flags.h"
#include "platform/basaltnet/http_message.h"
#include "support/http_script_server.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "sync/sync_services.h"
#include "transfer/http.h"
#include "transfer/url_connection.h"

namespace ovd {
namespace {

namespace net = basaltnet;
using testing::HttpScriptServer;
using testing::LogCapture;
using testing::ReceivedRequest;
using testing::ScriptedReply;
using testing::scripted;

// Lets unique_ptr give back a reference with bs_release. unique_ptr does not call its deleter for
// null, so a request without a reply needs no special case.
struct Released {
  void operator()(const void* v) const { basalt::bs_release(v); }
};
// Owns one reference. It is meant for objects the test created or was handed to keep; wrapping a
// borrowed one would release it once too often.
template <typename T>
using Ref = std::unique_ptr<T, Released>;

// Used as bytes("x").get() inside a call: the temporary lives until the end of the full
// expression, so the data stays valid while the request runs.
Ref<basalt::BSData> bytes(const std::string& s) {
  return Ref<basalt::BSData>(basalt::bs_data_create(nullptr, s.data(), s.size()));
}

// A missing reply reads "(none)" and an empty one reads "", so a comparison can tell them apart.
std::string text_of(const basalt::BSData* d) {
  if (d == nullptr) return "(none)";
  return std::string(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(d)),
                     basalt::bs_data_get_length(d));
}

// What the fake connections, discovery, account and push modules were asked, and answer.
struct FakeWorld {
  // The hooks take this lock because several tests send from more than one thread.
  std::mutex mu;
  int online = 1;
  int needs_new_connection = 0;
  std::vector<int> handshake_results;  // answered in turn; 0 once used up
  int handshakes = 0;
  std::vector<int> closes;  // the reconnect argument of each close
  std::vector<uint32_t> deferred;
  std::string endpoint;
  std::string push_token;
  std::string client_info;
  int clears = 0;
  int bags = 0;
  int applies = 0;
  int online_asks = 0;
  int online_asked_under_a_lock = 0;
  std::vector<uint64_t> stored_tokens;
  int signals = 0;
};

// The hooks are lambdas without captures, so they reach the current test's records through this
// pointer. world() does not check it for null.
FakeWorld* g_world = nullptr;

FakeWorld& world() { return *g_world; }

// Whether another thread can take the mutex now (the calling thread may not hold it).
bool free_elsewhere(std::mutex& m) {
  bool got = false;
  // A second thread has to try, because try_lock on a std::mutex the calling thread already owns
  // is undefined. The join makes got readable afterwards.
  std::thread([&] {
    got = m.try_lock();
    if (got) m.unlock();
  }).join();
  return got;
}

// Begins with the default services, so a hook that is not replaced here keeps its real behaviour.
http_services fake_http_services() {
  http_services s = http_default_services();
  s.peer_is_online = [](peer_state* p) {
    // Both of the peer's locks are probed before the world's own mutex is taken. A caller that
    // holds either one is counted in online_asked_under_a_lock.
    const bool free_locks = free_elsewhere(p->lock) && free_elsewhere(p->request_lock);
    std::lock_guard<std::mutex> g(world().mu);
    ++world().online_asks;
    if (!free_locks) ++world().online_asked_under_a_lock;
    return world().online;
  };
  s.peer_needs_new_connection = [](peer_state*) {
    std::lock_guard<std::mutex> g(world().mu);
    return world().needs_new_connection;
  };
  s.handshake_with_peer = [](peer_state*) {
    std::lock_guard<std::mutex> g(world().mu);
    // The count before this call is the index of its answer. With results {-1}, the first
    // handshake fails and the second finds the list used up and succeeds.
    const size_t i = static_cast<size_t>(world().handshakes++);
    return i < world().handshake_results.size() ? world().handshake_results[i] : 0;
  };
  s.close_connection_to_peer = [](peer_state*, int reconnect) {
    std::lock_guard<std::mutex> g(world().mu);
    world().closes.push_back(reconnect);
  };
  s.deferred_connect_to_nbl = [](ovd_state*, uint32_t seconds) {
    std::lock_guard<std::mutex> g(world().mu);
    world().deferred.push_back(seconds);
  };
  s.copy_preferred_endpoint_url = [](ovd_state*, const uint8_t*) {
    std::lock_guard<std::mutex> g(world().mu);
    return world().endpoint;
  };
  s.copy_push_token = [](ovd_state*) {
    std::lock_guard<std::mutex> g(world().mu);
    return world().push_token;
  };
  s.copy_nbl_client_info = [](ovd_state*) {
    std::lock_guard<std::mutex> g(world().mu);
    return world().client_info;
  };
  s.clear_nbl_configuration = [](ovd_state*) {
    std::lock_guard<std::mutex> g(world().mu);
    ++world().clears;
  };
  // Hands back no dictionary, yet apply_nbl_bag is still expected to follow: CloudErrors compares
  // bags and applies with the same number.
  s.copy_nbl_bag = [](int refresh) -> basalt::BSDictionary* {
    EXPECT_EQ(refresh, 1);
    std::lock_guard<std::mutex> g(world().mu);
    ++world().bags;
    return nullptr;
  };
  s.apply_nbl_bag = [](ovd_state*, const basalt::BSDictionary*, int reconnect) {
    EXPECT_EQ(reconnect, 0);
    std::lock_guard<std::mutex> g(world().mu);
    ++world().applies;
    return 0;
  };
  return s;
}

sync_services fake_sync_services() {
  sync_services s = sync_default_services();
  // Records the token and changes nothing else, so the daemon's own reset_token keeps its old
  // value in these tests.
  s.set_reset_token = [](const char*, uint64_t token) {
    std::lock_guard<std::mutex> g(world().mu);
    world().stored_tokens.push_back(token);
    return 0;
  };
  // Counted and not raised, since a real signal would hit the test process itself.
  s.raise_signal = [](int) {
    std::lock_guard<std::mutex> g(world().mu);
    ++world().signals;
    return 0;
  };
  return s;
}

// A reply cut off inside its body: no reply, and nothing the transport would send again.
ScriptedReply cut_off() {
  // The body is 13 bytes long and the connection drops after 3, so the client has seen a reply
  // begin but never gets a whole one.
  ScriptedReply r = scripted(200, "local-rank 5\n");
  r.drop_after = 3;
  return r;
}

constexpr char kAuthorization[] = "X-Nimbrel-AuthToken:c2VgvlY8FUIwrcYzcwngHXBnSSYouN7pFI0=";
constexpr char kPushToken[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Each test gets a daemon, an own record, two peers and a server of its own, so flags and counters
// do not carry over. The hooks, g_world and the reply limit are shared by the whole process, and
// TearDown puts those back.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the hooks are installed, because each of them goes through this pointer.
    g_world = &world_;
    http_set_services(&http_svc_);
    sync_set_services(&sync_svc_);
    ovd_.this_peer = &me_;
    me_.daemon = &ovd_;
    // The token tests measure against this 5: a token of 3 counts as older, while 99 and 12345
    // count as newer.
    me_.reset_token = 5;
    std::memset(me_.uuid, 0x11, sizeof me_.uuid);
    for (peer_state* p : {&peer_, &cloud_}) p->daemon = &ovd_;
    // The alias appears in the log as "0x0002", which some tests search for.
    peer_.alias = 2;
    std::memset(peer_.uuid, 0x22, sizeof peer_.uuid);
    cloud_.alias = 1;
    // This flag is what makes the record the cloud: its requests go to the account URLs and carry
    // the account's headers.
    cloud_.flags = kPeerNimbrel;
    std::memset(cloud_.uuid, 0x33, sizeof cloud_.uuid);
    point_at(server_);
  }
  void TearDown() override {
    http_set_services(nullptr);
    sync_set_services(nullptr);
    // OverLongReplyFailsAsNoReply lowers this limit for the whole process, so it is restored after
    // each test.
    http_set_max_reply_length(kMessageMaxReplyLength);
    g_world = nullptr;
  }

  // Peers and the cloud are reached at the server.
  void point_at(const HttpScriptServer& server) {
    {
      // The inner scope ends before account_lock is taken, so the two locks are not held together.
      std::lock_guard<std::mutex> g(world_.mu);
      world_.endpoint = server.url("");
    }
    std::lock_guard<std::mutex> g(ovd_.account_lock);
    ovd_.rw_url = server.url("/ov/p/rwsync/D");
    ovd_.ro_url = server.url("/ov/p/rosync/D");
  }

  // The defaults give a metadata message without item updates, which for the cloud means the
  // read-only URL. The result is null whenever no usable reply came back.
  Ref<basalt::BSData> send(peer_state* peer, uint32_t kind = kMsgKindMetadata,
                           int has_item_updates = 0, uint32_t flags = 0) {
    return Ref<basalt::BSData>(
        send_message_to_peer(peer, kind, has_item_updates, bytes("hello").get(), nullptr, flags));
  }

  FakeWorld world_;
  http_services http_svc_ = fake_http_services();
  sync_services sync_svc_ = fake_sync_services();
  ovd_state ovd_;
  peer_state me_;
  peer_state peer_;
  peer_state cloud_;
  // Declared last and so destroyed first, while the peers and the daemon state still exist.
  HttpScriptServer server_;
};

TEST_F(HttpClientTest, RequestsCarryTheirHeadersAndGoToTheKindsURL) {
  world_.client_info = "test-client <omnivel/1.1 (omnivel/1.0)>";
  world_.push_token = kPushToken;
  {
    std::lock_guard<std::mutex> g(ovd_.account_lock);
    ovd_.authorization = kAuthorization;
  }
  struct Case {
    const char* name;
    peer_state* peer;
    uint32_t kind;
    int has_item_updates;
    const char* target;
    // Whether the account's Authorization and push token headers are expected. For an ordinary
    // peer they have to be absent, since they would hand the account's secrets to another device.
    bool cloud;
  };
  const Case cases[] = {
      {"metadata to a peer", &peer_, kMsgKindMetadata, 0, "/metadata/", false},
      {"push to a peer", &peer_, kMsgKindPush, 0, "/push/", false},
      {"unknown kind", &peer_, 9, 1, "/unknown/", false},
      {"cloud without item updates", &cloud_, kMsgKindMetadata, 0, "/ov/p/rosync/D", true},
      {"cloud with item updates", &cloud_, kMsgKindMetadata, 1, "/ov/p/rwsync/D", true},
  };
  std::vector<std::string> uuids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the send, so that back() below is known to be this case's request and not an
    // earlier one.
    const size_t before = server_.request_count();
    server_.push(scripted(200, "ok"));
    Ref<basalt::BSData> reply = send(c.peer, c.kind, c.has_item_updates);
    EXPECT_EQ(text_of(reply.get()), "ok");
    ASSERT_EQ(server_.request_count(), before + 1);
    const ReceivedRequest got = server_.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, "hello");
    EXPECT_EQ(got.header("Content-Type"), "application/x-zarvin-omnivel");
    EXPECT_EQ(got.header("Client-Uuid"), "11111111-1111-1111-1111-111111111111");
    EXPECT_EQ(got.header("Client-Reset-Token"), "5");
    EXPECT_EQ(got.header("X-Nbl-Client-Info"), world_.client_info);
    EXPECT_EQ(got.header("X-Zarvin-Omnivel-Proto-Version"), "17.2");
    // 36 characters are the 32 hex digits of a UUID and its four dashes.
    EXPECT_EQ(got.header("X-Zarvin-Request-UUID").size(), 36u);
    uuids.push_back(got.header("X-Zarvin-Request-UUID"));
    EXPECT_EQ(got.has_header("Authorization"), c.cloud);
    EXPECT_EQ(got.has_header("X-ZARVIN-OV-PUSHTOKEN"), c.cloud);
    if (c.cloud) {
      EXPECT_EQ(got.header("Authorization"), kAuthorization);
      EXPECT_EQ(got.header("x-zarvin-ov-pushtoken"), kPushToken);
    }
  }
  // std::unique drops equal neighbours only, so the list has to be sorted before it can prove that
  // no UUID was used twice.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(std::unique(uuids.begin(), uuids.end()), uuids.end()) << "a new UUID per request";
}

TEST_F(HttpClientTest, CommonHeadersAreMadeOncePerDaemon) {
  ASSERT_NE(send(&peer_), nullptr);
  {
    std::lock_guard<std::mutex> g(me_.lock);
    // Changed after the first send has built the common headers. The next request still says 5,
    // which shows that they are kept and not built anew.
    me_.reset_token = 77;
  }
  // Extra headers may replace a common one for one request only.
  Ref<basalt::BSDictionary> extra(basalt::bs_dictionary_create_mutable(
      nullptr, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues));
  // The name is in lower case on purpose: it has to replace the common "Content-Type" and not
  // travel beside it as a second header.
  basalt::bs_dictionary_set_value(extra.get(), basalt::bs_string_constant("content-type"),
                                  basalt::bs_string_constant("text/plain"));
  Ref<basalt::BSData> with_extra(send_message_to_peer(&peer_, kMsgKindMetadata, 0,
                                                      bytes("x").get(), extra.get(), 0));
  ASSERT_NE(with_extra, nullptr);
  ASSERT_NE(send(&peer_), nullptr);
  const auto got = server_.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header("Client-Reset-Token"), "5");
  EXPECT_EQ(got[1].header("Client-Reset-Token"), "5") << "unchanged after the token changed";
  EXPECT_EQ(got[1].header("Content-Type"), "text/plain");
  // The third request has the common value again, so the extra header was merged into a copy and
  // not into the shared dictionary.
  EXPECT_EQ(got[2].header("Content-Type"), "application/x-zarvin-omnivel");

  // Another daemon in the same process has headers of its own.
  ovd_state other;
  peer_state other_me;
  other_me.daemon = &other;
  other_me.reset_token = 9;
  other.this_peer = &other_me;
  // With nossl at 0, the Client-Uuid header checked below has to be missing.
  other.nossl = 0;
  // The pointers are compared, not the contents: the same daemon gives the same dictionary and
  // another daemon a different one. It is not wrapped in a Ref, so the test does not release it.
  const basalt::BSDictionary* h = copy_common_request_headers(&other);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, copy_common_request_headers(&ovd_));
  EXPECT_EQ(h, copy_common_request_headers(&other));
  EXPECT_EQ(std::string(basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(
                basalt::bs_dictionary_get_value(h, basalt::bs_string_constant("Client-Reset-Token"))))),
            "9");
  EXPECT_EQ(basalt::bs_dictionary_get_value(h, basalt::bs_string_constant("Client-Uuid")), nullptr)
      << "only without TLS is the client named by a header";
}

TEST_F(HttpClientTest, PeerThatIsNotOnlineGetsNothing) {
  world_.online = 0;
  LogCapture cap;
  EXPECT_EQ(send(&peer_), nullptr);
  EXPECT_EQ(send(&cloud_), nullptr);
  // This call has no result to check, so the server's request count has to show that nothing was
  // sent.
  perform_asynchronous_peer_request(&peer_, bytes("ftr").get());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(cap.contains("peer 0x0002 is not online (sent handshake: 0 /received handshake: 0; "
                           "discon flag: OFF"));
  world_.online = 1;
  {
    std::lock_guard<std::mutex> g(peer_.lock);
    peer_.flags |= kPeerIncompatibleProtocol;
  }
  EXPECT_EQ(send(&peer_), nullptr);
  perform_asynchronous_peer_request(&peer_, bytes("ftr").get());
  EXPECT_EQ(server_.request_count(), 0u);
  // A peer discovery does not know has no URL.
  world_.endpoint.clear();
  // The endpoint was cleared just before. The cloud's URL comes from ro_url, so its message still
  // gets through.
  EXPECT_NE(send(&cloud_), nullptr) << "the cloud does not need discovery";
  // Empties the capture, so the message looked for below must come from the next send.
  cap.clear();
  {
    std::lock_guard<std::mutex> g(peer_.lock);
    // The mark has to go first: with it set, the send would end before it ever looked for an
    // endpoint.
    peer_.flags &= ~kPeerIncompatibleProtocol;
  }
  EXPECT_EQ(send(&peer_), nullptr);
  EXPECT_TRUE(cap.contains("no endpoint for peer 0x0002"));
}

TEST_F(HttpClientTest, OnlineIsAskedWithoutThePeersLocks) {
  ASSERT_NE(send(&peer_), nullptr);
  server_.set_default(scripted(200, ""));
  perform_asynchronous_peer_request(&peer_, bytes("ftr").get());
  ASSERT_TRUE(server_.wait_for_requests(2));
  // The server has the request before the client has finished with it. Waiting until it has left
  // the peer's list keeps the test from ending while it still runs.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard<std::mutex> g(peer_.request_lock);
    return peer_.async_requests == nullptr || peer_.async_requests->empty();
  }));
  std::lock_guard<std::mutex> g(world_.mu);
  // The lower bound shows that the hook really ran; without it, the zero below could simply mean
  // that it was never asked.
  EXPECT_GE(world_.online_asks, 3);
  EXPECT_EQ(world_.online_asked_under_a_lock, 0);
}

// Each case: whether a handshake is due first, the handshakes' answers, the server's replies;
// what comes back, and how many handshakes and requests there were.
TEST_F(HttpClientTest, PeerAnswering400IsHandshakenAgain) {
  struct Case {
    const char* name;
    int needs_new_connection;
    std::vector<int> handshakes;
    std::vector<int> statuses;  // the server's replies in turn; 200 after them
    bool data;
    int handshake_count;
    size_t request_count;
  };
  // One message gets at most five attempts, with a handshake between one attempt and the next.
  // Five replies of 400 therefore mean four handshakes, as none follows the last attempt. The case
  // with six scripted replies makes this visible, because its sixth is never fetched.
  const Case cases[] = {
      {"plain success", 0, {}, {}, true, 0, 1},
      {"handshake due first", 1, {0}, {}, true, 1, 1},
      {"handshake due first fails", 1, {-1}, {}, false, 1, 0},
      {"400 then success", 0, {}, {400}, true, 1, 2},
      {"400 four times then success", 0, {}, {400, 400, 400, 400}, true, 4, 5},
      {"400 every time: five attempts", 0, {}, {400, 400, 400, 400, 400, 400}, false, 4, 5},
      {"failed re-handshake ends", 0, {-1}, {400}, false, 1, 1},
      {"other status: no retry", 0, {}, {503}, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because replies left in the script of one would answer the
    // requests of the next.
    HttpScriptServer server;
    point_at(server);
    for (int status : c.statuses) server.push(scripted(status, "ERROR\n"));
    {
      std::lock_guard<std::mutex> g(world_.mu);
      world_.needs_new_connection = c.needs_new_connection;
      world_.handshake_results = c.handshakes;
      world_.handshakes = 0;
      world_.closes.clear();
    }
    {
      std::lock_guard<std::mutex> g(peer_.lock);
      // Set before each send to see what clears it. In the case where the first handshake fails no
      // request goes out, so the mark has to stay; in the others a reply came, whatever its
      // status, and it has to be gone.
      peer_.flags |= kPeerDisconnected;
    }
    Ref<basalt::BSData> reply = send(&peer_);
    EXPECT_EQ(reply != nullptr, c.data);
    EXPECT_EQ(world_.handshakes, c.handshake_count);
    EXPECT_EQ(server.request_count(), c.request_count);
    EXPECT_TRUE(world_.closes.empty()) << "a reply never closes the connection";
    EXPECT_EQ((peer_flags(&peer_) & kPeerDisconnected) != 0, c.request_count == 0)
        << "any reply clears the disconnected mark";
  }
}

TEST_F(HttpClientTest, NoReplyClosesOrMarksThePeer) {
  // A lost reply closes the connection at once, with the network state deciding about the
  // reconnect. A caller that holds item locks cannot have that done under it, so the peer is given
  // marks instead and closes stays empty.
  struct Case {
    const char* name;
    int network_up;
    uint32_t flags;
    std::vector<int> closes;
    uint64_t marks;
  };
  const Case cases[] = {
      {"closed and reconnected", 1, 0, {1}, 0},
      {"network down: closed only", 0, 0, {0}, 0},
      {"holding item locks: marked", 1, kHoldingItemLocks, {},
       kPeerNeedsDisconnect | kPeerAutoReconnect},
      {"holding item locks, network down", 0, kHoldingItemLocks, {}, kPeerNeedsDisconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(cut_off());
    ovd_.network_up = c.network_up;
    world_.closes.clear();
    {
      std::lock_guard<std::mutex> g(peer_.lock);
      // Marks left by the previous case would otherwise be compared again here.
      peer_.flags = 0;
    }
    EXPECT_EQ(send(&peer_, kMsgKindMetadata, 0, c.flags), nullptr);
    EXPECT_EQ(world_.closes, c.closes);
    EXPECT_EQ(peer_flags(&peer_), c.marks);
  }
  // A request to the cloud that belongs to no peer yet reconnects later.
  server_.push(cut_off());
  // The last case of the table left the network down.
  ovd_.network_up = 1;
  Ref<basalt::BSURL> url(basalt::bs_url_create_with_string(
      nullptr, Ref<basalt::BSString>(basalt::bs_string_create_with_cstring(
                   nullptr, server_.url("/ov/p/rwsync/D").c_str())).get(), nullptr));
  // Without a peer there is no connection to close, so a later connect to the cloud is scheduled
  // instead, after 5 seconds, the first step of the back-off.
  EXPECT_EQ(_perform_synchronous_request(nullptr, &ovd_, url.get(), 1, bytes("init").get(),
                                         nullptr, nullptr, nullptr, nullptr, 0),
            nullptr);
  EXPECT_EQ(world_.deferred, std::vector<uint32_t>{5});
}

TEST_F(HttpClientTest, OverLongReplyFailsAsNoReply) {
  // The limit is inclusive: 1024 bytes pass and 1025 fail. The longer reply counts as no reply at
  // all, so the connection is closed with a reconnect just as after a broken one.
  http_set_max_reply_length(1024);
  server_.push(scripted(200, std::string(1024, 'a')));
  server_.push(scripted(200, std::string(1025, 'b')));
  EXPECT_EQ(text_of(send(&peer_).get()), std::string(1024, 'a'));
  EXPECT_TRUE(world_.closes.empty());
  EXPECT_EQ(send(&peer_), nullptr);
  EXPECT_EQ(world_.closes, std::vector<int>{1});
}

TEST_F(HttpClientTest, StoppingDaemonSendsNothing) {
  ovd_.run_state = 2;
  EXPECT_EQ(send(&peer_), nullptr);
  // Reset so that the next check depends on time_to_die alone.
  ovd_.run_state = 0;
  ovd_.time_to_die = 1;
  EXPECT_EQ(send(&peer_), nullptr);
  perform_asynchronous_peer_request(&peer_, bytes("ftr").get());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClientTest, BackOffDoublesUpToItsCap) {
  // Starts at 5 and doubles: 160 would be followed by 320, which is cut to 300 and stays there.
  // The counter goes on rising at the cap, so eight calls give 8.
  const uint32_t expected[] = {5, 10, 20, 40, 80, 160, 300, 300};
  for (uint32_t e : expected) EXPECT_EQ(next_nbl_retry_delay(&ovd_), e);
  EXPECT_EQ(ovd_.nbl_retry_count.load(), 8u);
  server_.push(scripted(200, ""));
  // Sent to the cloud peer because the back-off belongs to the cloud connection.
  ASSERT_NE(send(&cloud_), nullptr);
  EXPECT_EQ(ovd_.nbl_retry_delay.load(), 0u) << "a cloud success starts the back-off again";
  EXPECT_EQ(ovd_.nbl_retry_count.load(), 0u);
  EXPECT_EQ(next_nbl_retry_delay(&ovd_), 5u);
}

// Each case: the counters before, the cloud's reply; the account refetches, the reconnect delay
// (none when no reconnect is scheduled) and the counters after.
TEST_F(HttpClientTest, CloudErrors) {
  struct Case {
    const char* name;
    uint32_t auth_failures, retry_count, retry_delay;
    int status;
    std::optional<std::string> retry_after;
    uint32_t flags;
    int refetches;
    std::optional<uint32_t> delay;
    uint32_t auth_failures_after;
  };
  // The first authorization failure fetches the account anew and reconnects; with one or two
  // already counted, the daemon does neither. For other errors the delay doubles, so 10 becomes
  // 20, but after five retries it is 120 where doubling would have reached the cap of 300. A
  // usable Retry-After wins over both. Zero, text, "45s" and a number too large for 32 bits are
  // treated as if the header were absent.
  const Case cases[] = {
      {"330 first: account fetched anew", 0, 0, 0, 330, {}, 0, 1, 5, 1},
      {"403 first", 0, 0, 0, 403, {}, 0, 1, 5, 1},
      {"330 second: no reconnect", 1, 1, 5, 330, {}, 0, 0, {}, 2},
      {"401 third: no reconnect", 2, 1, 5, 401, {}, 0, 0, {}, 3},
      {"503", 0, 0, 0, 503, {}, 0, 0, 5, 0},
      {"503 grows the delay", 0, 2, 10, 503, {}, 0, 0, 20, 0},
      {"503 after five retries", 0, 5, 160, 503, {}, 0, 0, 120, 0},
      {"Retry-After 45", 0, 0, 0, 503, "45", 0, 0, 45, 0},
      {"Retry-After 45 after five retries", 0, 5, 160, 503, "45", 0, 0, 45, 0},
      {"Retry-After 0", 0, 5, 160, 500, "0", 0, 0, 120, 0},
      {"Retry-After text", 0, 0, 0, 502, "soon", 0, 0, 5, 0},
      {"Retry-After not one whole number", 0, 0, 0, 503, "45s", 0, 0, 5, 0},
      {"Retry-After past any delay", 0, 0, 0, 503, "99999999999", 0, 0, 5, 0},
      {"holding item locks", 0, 0, 0, 503, {}, kHoldingItemLocks, 0, 5, 0},
      {"other status: only logged", 0, 0, 0, 302, {}, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three counters are set for each case, because the previous reply has changed them and
    // the expected delay depends on them.
    ovd_.nbl_auth_failures = c.auth_failures;
    ovd_.nbl_retry_count = c.retry_count;
    ovd_.nbl_retry_delay = c.retry_delay;
    {
      std::lock_guard<std::mutex> g(world_.mu);
      world_.clears = world_.bags = world_.applies = 0;
      world_.deferred.clear();
      world_.closes.clear();
    }
    {
      std::lock_guard<std::mutex> g(cloud_.lock);
      cloud_.flags = kPeerNimbrel;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.retry_after) headers.emplace_back("Retry-After", *c.retry_after);
    server_.push(scripted(c.status, "ERROR\n", headers));
    EXPECT_EQ(send(&cloud_, kMsgKindMetadata, 1, c.flags), nullptr);
    EXPECT_EQ(world_.clears, c.refetches);
    EXPECT_EQ(world_.bags, c.refetches);
    EXPECT_EQ(world_.applies, c.refetches);
    EXPECT_EQ(world_.deferred,
              c.delay ? std::vector<uint32_t>{*c.delay} : std::vector<uint32_t>{});
    EXPECT_EQ(ovd_.nbl_auth_failures.load(), c.auth_failures_after);
    // Status 302 is neither 330 nor at least 400, so it must leave the peer's connection and flags
    // as they were.
    const bool handled = c.status == 330 || c.status >= 400;
    if (!handled) {
      EXPECT_TRUE(world_.closes.empty());
      EXPECT_EQ(peer_flags(&cloud_), kPeerNimbrel);
    } else if (c.flags & kHoldingItemLocks) {
      EXPECT_TRUE(world_.closes.empty());
      // With locks held, the close is put off through kPeerNeedsDisconnect. kPeerAutoReconnect is
      // not set, unlike after a lost reply, because the scheduled connect takes care of coming
      // back.
      EXPECT_EQ(peer_flags(&cloud_), kPeerNimbrel | kPeerNeedsDisconnect | kPeerCancelDltokenFtrs);
    } else {
      // Closed without an immediate reconnect, since any reconnect has to wait for the delay in
      // deferred.
      EXPECT_EQ(world_.closes, std::vector<int>{0});
      EXPECT_EQ(peer_flags(&cloud_), kPeerNimbrel | kPeerCancelDltokenFtrs);
    }
  }
}

TEST_F(HttpClientTest, IncompatibleCloudPeerIsNotReconnected) {
  {
    std::lock_guard<std::mutex> g(cloud_.lock);
    cloud_.flags |= kPeerIncompatibleProtocol;
  }
  Ref<net::BSURLResponse> response(net::bs_url_response_create(nullptr, 503, {}, false));
  // The handler is called directly because send() gives up on an incompatible peer before any
  // request is made. The connection is closed, but no later connect is scheduled.
  _handle_nbl_http_error(&ovd_, &cloud_, 503, 0, bytes("ERROR\n").get(), response.get());
  EXPECT_EQ(world_.closes, std::vector<int>{0});
  EXPECT_TRUE(world_.deferred.empty());
}

// The service's answer that this device's reset token is out of date.
TEST_F(HttpClientTest, ResetTokenOutOfDate) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<uint64_t> stored;
  };
  // The number may be decimal, hexadecimal or octal: 0x3039 and 030071 are both 12345. A line end
  // after it is accepted, other trailing text is not. The prefix has to open the body, and a value
  // that does not fit 64 bits is dropped and not cut down. A token of 3 is ignored because the
  // device already has 5.
  const Case cases[] = {
      {"decimal", "Reset-Token-Out-Of-Date:12345", 12345},
      {"hexadecimal with a line end", "Reset-Token-Out-Of-Date:0x3039\r\n", 12345},
      {"octal", "Reset-Token-Out-Of-Date:030071", 12345},
      {"shorter than the prefix", "Reset-Token-Out-Of-Dat", {}},
      {"prefix alone", "Reset-Token-Out-Of-Date:", {}},
      {"not one whole number", "Reset-Token-Out-Of-Date:12345 and more", {}},
      {"sign", "Reset-Token-Out-Of-Date:-12345", {}},
      {"too large", "Reset-Token-Out-Of-Date:184467440737095516160", {}},
      {"long tail", "Reset-Token-Out-Of-Date:1" + std::string(4096, '0'), {}},
      {"older token", "Reset-Token-Out-Of-Date:3", {}},
      {"other body", "ERROR\nReset-Token-Out-Of-Date:12345", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(world_.mu);
      world_.stored_tokens.clear();
    }
    server_.push(scripted(403, c.body));
    EXPECT_EQ(send(&cloud_), nullptr);
    EXPECT_EQ(world_.stored_tokens,
              c.stored ? std::vector<uint64_t>{*c.stored} : std::vector<uint64_t>{});
  }
}

TEST_F(HttpClientTest, ServerResetTokenCountsOnlyFromAPeerOfThisNetwork) {
  // Adds the same password identity to a record. Once both this device and the peer have it, they
  // belong to one network.
  auto join = [](peer_state* p) {
    ASSERT_EQ(add_identity_to_peer(p, kIdentityPassword, 0, "home", 5, "secret", 6, nullptr,
                                   nullptr),
              0);
  };
  struct Case {
    const char* name;
    bool in_network;
    std::string header;
    std::optional<uint64_t> stored;
  };
  // The order matters: a peer is joined when the first case needs it and is never taken out again,
  // so the stranger has to come first.
  const Case cases[] = {
      {"stranger's larger token", false, "99", {}},
      {"unreadable token", true, "99 bottles", {}},
      {"network peer's larger token", true, "99", 99},
  };
  join(&me_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_network && peer_.identities.empty()) join(&peer_);
    {
      std::lock_guard<std::mutex> g(world_.mu);
      world_.stored_tokens.clear();
    }
    // The reply is an error without data, and its reset token header still counts.
    server_.push(scripted(500, "ERROR\n", {{"Server-Reset-Token", c.header}}));
    EXPECT_EQ(send(&peer_), nullptr);
    EXPECT_EQ(world_.stored_tokens,
              c.stored ? std::vector<uint64_t>{*c.stored} : std::vector<uint64_t>{});
    // The larger token goes to the storing hook alone, so the value in memory stays at 5.
    std::lock_guard<std::mutex> g(me_.lock);
    EXPECT_EQ(me_.reset_token, 5u);
  }
}

TEST_F(HttpClientTest, MessageContextTakesTheReply) {
  server_.push(scripted(200, "local-rank 5\n"));
  server_.push(scripted(200, ""));
  server_.push(cut_off());
  msg_context* raw = nullptr;
  ASSERT_EQ(msg_context_create(&raw, &cloud_), 0);
  // Takes over the context, which is thereby freed even when an ASSERT leaves the test early.
  msg_context_ptr m(raw);
  ASSERT_EQ(msg_context_set_header(m.get(), "Is-Init-Message", "1"), 0);
  ASSERT_EQ(msg_context_append_body(m.get(), "init\n", 5), 0);
  ASSERT_EQ(send_msg_context(m.get()), 0);
  // Zeroed, and longer than the reply, so the 13 bytes read are followed by a terminator for the
  // string comparison.
  char buf[64] = {};
  EXPECT_EQ(msgread(m.get(), buf, sizeof buf), 13);
  EXPECT_STREQ(buf, "local-rank 5\n");
  const ReceivedRequest first = server_.requests()[0];
  EXPECT_EQ(first.target, "/ov/p/rosync/D");
  EXPECT_EQ(first.body, "init\n");
  EXPECT_EQ(first.header("is-init-message"), "1");

  // The same context is sent again: the flag moves it to the read-write URL, and the new empty
  // reply has to replace the one already read.
  m->has_item_updates = 1;
  ASSERT_EQ(send_msg_context(m.get()), 0) << "an empty reply is a reply";
  ASSERT_NE(m->response, nullptr);
  EXPECT_EQ(m->remaining, 0u);
  EXPECT_EQ(msgread(m.get(), buf, sizeof buf), 0);
  EXPECT_EQ(server_.requests()[1].target, "/ov/p/rwsync/D");

  // The third reply is the broken one, so this send reports failure where the empty reply before
  // it did not.
  EXPECT_EQ(send_msg_context(m.get()), -1);
}

TEST_F(HttpClientTest, NinthAsynchronousRequestWaitsForASlot) {
  // The server takes these requests and never answers, so each keeps its slot until it is
  // cancelled.
  ScriptedReply silent;
  silent.silent = true;
  server_.set_default(silent);
  LogCapture cap;
  for (size_t i = 0; i < kAsyncRequestsPerPeer; ++i)
    perform_asynchronous_peer_request(&peer_, bytes("packet").get());
  ASSERT_TRUE(server_.wait_for_requests(kAsyncRequestsPerPeer));
  std::atomic<bool> posted{false};
  // Runs on a thread of its own because the call is expected to block until a slot is free.
  std::thread ninth([&] {
    perform_asynchronous_peer_request(&peer_, bytes("ninth").get());
    posted = true;
  });
  // Shows that the request has not gone out within 300 ms; posted confirms that the caller is
  // still waiting too.
  EXPECT_FALSE(server_.wait_for_requests(kAsyncRequestsPerPeer + 1, std::chrono::milliseconds(300)));
  EXPECT_FALSE(posted.load());

  // One request ends: the ninth goes out.
  OVAsyncRequest* one = nullptr;
  {
    std::lock_guard<std::mutex> g(peer_.request_lock);
    ASSERT_EQ(peer_.async_requests->size(), kAsyncRequestsPerPeer);
    // Retained while the lock is held, because the request may leave the peer's list as soon as
    // the lock is dropped. The reference keeps it alive through the cancel and is given back
    // afterwards.
    one = ov_async_request_retain(*peer_.async_requests->begin());
  }
  _OVAsyncRequestCancel(one);
  ov_async_request_release(one);
  ASSERT_TRUE(server_.wait_for_requests(kAsyncRequestsPerPeer + 1));
  ninth.join();
  EXPECT_EQ(server_.requests().back().body, "ninth");
  EXPECT_EQ(server_.requests().back().target, "/ftr/");

  // Closing the connection ends all of them with the cancelled error.
  peer_cancel_outstanding_requests(&peer_);
  {
    std::lock_guard<std::mutex> g(peer_.request_lock);
    // The set itself is gone, not merely empty.
    EXPECT_EQ(peer_.async_requests, nullptr);
  }
  size_t cancelled = 0;
  for (const std::string& line : cap.lines())
    if (line.find("error for " + server_.url("/ftr/")) != std::string::npos &&
        line.find("error -999") != std::string::npos)
      ++cancelled;
  // The one cancelled by hand and the full set of slots that the close ended, the ninth request
  // among them. The lines are counted without waiting, so they must be logged before the close
  // returns.
  EXPECT_EQ(cancelled, kAsyncRequestsPerPeer + 1);
}

TEST_F(HttpClientTest, CancellingEndsSynchronousRequestsInFlight) {
  ScriptedReply silent;
  silent.silent = true;
  server_.set_default(silent);
  LogCapture cap;
  std::atomic<int> returned{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i)
    senders.emplace_back([&] {
      EXPECT_EQ(send(&peer_), nullptr);
      ++returned;
    });
  ASSERT_TRUE(server_.wait_for_requests(2));
  // The server having both requests is not enough: cancelling reaches the requests on the peer's
  // list, so both have to be there first.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard<std::mutex> g(peer_.request_lock);
    return peer_.sync_requests != nullptr && peer_.sync_requests->size() == 2;
  }));
  peer_cancel_outstanding_requests(&peer_);
  ASSERT_TRUE(testing::wait_until([&] { return returned.load() == 2; }))
      << "well before the synchronous wait runs out";
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(cap.contains("error -999"));
  // Each sender sees its cancelled request as a lost reply and closes the connection with a
  // reconnect, hence two entries.
  EXPECT_EQ(world_.closes, (std::vector<int>{1, 1}));
  std::lock_guard<std::mutex> g(peer_.request_lock);
  EXPECT_EQ(peer_.sync_requests, nullptr);
}

TEST_F(HttpClientTest, NoSecretReachesTheLog) {
  world_.push_token = kPushToken;
  {
    std::lock_guard<std::mutex> g(ovd_.account_lock);
    ovd_.authorization = kAuthorization;
  }
  LogCapture cap;
  // The replies are chosen to pass through different logging paths: statistics, an account error,
  // a retry delay and a lost reply. Just the first gives data, which is what i == 0 checks below.
  server_.push(scripted(200, "fine", {{"X-Zarvin-Request-Statistics", "12 items"}}));
  server_.push(scripted(403, "Reset-Token-Out-Of-Date:3"));
  server_.push(scripted(503, "ERROR\n", {{"Retry-After", "7"}}));
  server_.push(cut_off());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send(&cloud_, kMsgKindMetadata, 1) != nullptr, i == 0);
  server_.push(scripted(500, "ERROR\n"));
  perform_asynchronous_peer_request(&cloud_, bytes("packet").get());
  // Waits for the log line and not for the request count, because the line is written after the
  // reply, later than the moment the server sees the request.
  ASSERT_TRUE(testing::wait_until([&] {
    return cap.contains("error for " + server_.url("/ov/p/rwsync/D") + ": status 500, request-uuid");
  }));

  const auto got = server_.requests();
  ASSERT_EQ(got.size(), 5u);
  // Shows that the secret really was in each request; a search of the log would prove nothing if
  // it had never been used.
  for (const ReceivedRequest& r : got) EXPECT_EQ(r.header("Authorization"), kAuthorization);
  EXPECT_TRUE(cap.contains("sending request-uuid " + got[0].header("X-Zarvin-Request-UUID") +
                           " for " + server_.url("/ov/p/rwsync/D")));
  EXPECT_TRUE(cap.contains("statistics for"));
  EXPECT_TRUE(cap.contains("Got reply headers"));
  // An empty capture would let the loop below pass without looking at anything.
  ASSERT_FALSE(cap.lines().empty());
  for (const std::string& line : cap.lines()) {
    // Searches for the beginning of the encoded value and not for the whole header, so a shortened
    // copy in the log is found too.
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
    EXPECT_EQ(line.find(kPushToken), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ovd
