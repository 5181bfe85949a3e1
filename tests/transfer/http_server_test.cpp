// The peer server against a raw HTTP client on loopback: the path table by handshake state, host
// and token; the handshake's edge cases; body bounds; idle close; request-thread bounds; and what
// a replayed handshake or a spoofed uuid can do.
#include "transfer/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "support/peer_pair.h"
#include "support/wait.h"
#include "port/uuid.h"
#include "sync/peer.h"
#include "transfer/certs2.h"
#include "transfer/peer_connection.h"

namespace ovd::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using headers_t = std::vector<std::pair<std::string, std::string>>;

struct raw_reply {
  int status = -1;  // -1: no reply
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One TCP connection that sends requests by hand.
class RawConn {
 public:
  explicit RawConn(int port) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    timeval tv{5, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  raw_reply post(const std::string& path, const headers_t& headers, const std::string& body,
                 bool chunked = false) {
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& h : headers) req.set(h.first, h.second);
    req.body() = body;
    if (chunked) {
      req.chunked(true);
    } else {
      req.prepare_payload();
    }
    boost::system::error_code ec;
    http::write(sock_, req, ec);
    return ec ? raw_reply{} : read_reply();
  }
  // Requests written as they are, in one piece.
  bool send_raw(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
    return !ec;
  }
  raw_reply read_reply() {
    boost::system::error_code ec;
    raw_reply r;
    http::response<http::string_body> res;
    http::read(sock_, buf_, res, ec);
    if (ec) return r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    for (const auto& f : res) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    return r;
  }
  // True once the server has closed its end, or reset it (waits up to the receive timeout).
  // Bytes still unread (a reply the request's failed write kept us from reading) are skipped.
  bool closed_by_server() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

std::string uuid_text(const uint8_t* uuid) {
  char t[37];
  uuid_unparse_upper(uuid, t);
  return t;
}

// The client half of a handshake, made by hand for the side `as` and sent with uuid `claimed`.
struct manual_handshake {
  raw_reply hello0, hello, hello2;
  std::string hello2_body;
  std::string token;
};

manual_handshake run_handshake(RawConn& c, PeerSide& as, const std::string& claimed,
                               const std::string* replayed_hello2 = nullptr) {
  manual_handshake h;
  const headers_t id{{"Client-Uuid", claimed}};
  h.hello0 = c.post("/hello0/", id, "hello");
  uint8_t cid[kCidLength] = {};
  hex_decode_exact(h.hello0.header("x-ovd-nonce").c_str(), cid, kNonceLength);
  for (size_t i = 0; i < kNonceLength; ++i) cid[kNonceLength + i] = static_cast<uint8_t>(rand());
  byte_vector challenge;
  create_identity_challenge(as.ovd(), cid, sizeof cid, &challenge, kDirectionClient);
  headers_t with_nonce = id;
  with_nonce.emplace_back("X-Ovd-Nonce", hex_encode(cid + kNonceLength, kNonceLength));
  h.hello = c.post("/hello/", with_nonce, std::string(challenge.begin(), challenge.end()));
  std::vector<identity> proved;
  uint32_t count = 0;
  const byte_vector body = process_challenge_response(
      as.ovd(), cid, sizeof cid, byte_vector(h.hello.body.begin(), h.hello.body.end()), &proved,
      &count);
  h.hello2_body = replayed_hello2 != nullptr ? *replayed_hello2 : std::string(body.begin(), body.end());
  h.hello2 = c.post("/hello2/", id, h.hello2_body);
  h.token = h.hello2.header("x-ovd-token");
  return h;
}

class ServerTest : public ::testing::Test {
 protected:
  PeerPair pair;  // b serves; a's identities make the proofs
  PeerSide& server = pair.b;
  PeerSide& client = pair.a;
  int port() { return server.ovd()->port; }
  std::string client_uuid() { return uuid_text(client.uuid()); }
  headers_t with_token(const std::string& token) {
    headers_t h{{"Client-Uuid", client_uuid()}};
    if (!token.empty()) h.emplace_back("X-Ovd-Token", token);
    return h;
  }
};

enum class conn_state { fresh, after_hello0, bound, bound_elsewhere };
enum class token_kind { none, wrong, right };

TEST_F(ServerTest, PathTableByStateHostAndToken) {
  struct row {
    const char* path;
    conn_state state;
    bool has_host;
    token_kind token;
    const char* body;
    int status;
    const char* reply;
    bool closes;
  };
  const row rows[] = {
      {"/nope/", conn_state::bound, true, token_kind::right, "", 400, "ERROR\n", true},
      {"/hello0/", conn_state::fresh, false, token_kind::none, "hello", 400, "ERROR\n", true},
      {"/hello0/", conn_state::fresh, true, token_kind::none, "hello", 200, "hello0\n", false},
      {"/hello0/", conn_state::bound, true, token_kind::none, "hello", 200, "hello0\n", false},
      {"/hello/", conn_state::fresh, true, token_kind::none, "", 400, "ERROR\n", false},
      {"/hello/", conn_state::after_hello0, true, token_kind::none, "", 400, "ERROR\n", false},
      {"/hello2/", conn_state::fresh, true, token_kind::none, "", 400, "ERROR\n", true},
      {"/hello2/", conn_state::after_hello0, true, token_kind::none, "", 400, "ERROR\n", true},
      {"/metadata/", conn_state::fresh, true, token_kind::none, "", 400, "ERROR\n", true},
      {"/metadata/", conn_state::bound, true, token_kind::none, "", 400, "ERROR\n", true},
      {"/metadata/", conn_state::bound, true, token_kind::wrong, "", 400, "ERROR\n", true},
      {"/push/", conn_state::bound, true, token_kind::none, "hello", 400, "ERROR\n", true},
      {"/push/", conn_state::bound, true, token_kind::wrong, "hello", 400, "ERROR\n", true},
      {"/push/", conn_state::bound, true, token_kind::right, "hello", 200, "DONE\n", false},
      {"/push/", conn_state::bound_elsewhere, true, token_kind::right, "hello", 200, "DONE\n", false},
      {"/push/", conn_state::bound_elsewhere, true, token_kind::wrong, "hello", 400, "ERROR\n", true},
      {"/ftr/", conn_state::bound, true, token_kind::right, "pkt", 200, "DONE\n", false},
      {"/ftr/", conn_state::bound, true, token_kind::right, "", 500, "ERROR\n", false},
      {"/ftr/", conn_state::bound, true, token_kind::none, "pkt", 400, "ERROR\n", true},
      {"/request_handshake/", conn_state::bound, true, token_kind::none, "hello", 400, "ERROR\n", true},
      {"/request_handshake/", conn_state::bound, true, token_kind::right, "hello", 200, "DONE\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " row " + std::to_string(&r - rows));
    RawConn keeper(port());
    RawConn c(port());
    std::string token;
    if (r.state == conn_state::bound) token = run_handshake(c, client, client_uuid()).token;
    if (r.state == conn_state::bound_elsewhere)
      token = run_handshake(keeper, client, client_uuid()).token;
    if (r.state == conn_state::after_hello0) {
      ASSERT_EQ(c.post("/hello0/", with_token(""), "hello").status, 200);
    }
    if (r.state == conn_state::bound || r.state == conn_state::bound_elsewhere) {
      ASSERT_EQ(token.size(), 64u);
    }
    std::string sent = r.token == token_kind::right ? token
                       : r.token == token_kind::wrong ? std::string(64, 'a')
                                                      : std::string();
    headers_t h = r.has_host ? with_token(sent) : headers_t{};
    const raw_reply rep = c.post(r.path, h, r.body);
    EXPECT_EQ(rep.status, r.status);
    EXPECT_EQ(rep.body, r.reply);
    if (r.closes) {
      EXPECT_TRUE(c.closed_by_server());
    }
  }
}

TEST_F(ServerTest, HandshakeNoncesAreFreshAndCheckedAndHello0Restarts) {
  RawConn c(port());
  const raw_reply one = c.post("/hello0/", with_token(""), "hello");
  const raw_reply two = c.post("/hello0/", with_token(""), "hello");
  ASSERT_EQ(one.header("x-ovd-nonce").size(), 64u);
  ASSERT_EQ(two.header("x-ovd-nonce").size(), 64u);
  EXPECT_NE(one.header("x-ovd-nonce"), two.header("x-ovd-nonce"));
  for (const char* nonce : {"", "12", "zz00000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(nonce);
    ASSERT_EQ(c.post("/hello0/", with_token(""), "hello").status, 200);
    headers_t h = with_token("");
    if (*nonce != '\0') h.emplace_back("X-Ovd-Nonce", nonce);
    const raw_reply r = c.post("/hello/", h, "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "ERROR\n");
    // The refusal reset the state: "/hello/" needs a new "/hello0/".
    h = with_token("");
    h.emplace_back("X-Ovd-Nonce", std::string(64, '0'));
    EXPECT_EQ(c.post("/hello/", h, "").status, 400);
  }
  // After all that a whole handshake still works on the same connection.
  EXPECT_EQ(run_handshake(c, client, client_uuid()).hello2.status, 200);
}

TEST_F(ServerTest, AReplayedHandshakeProvesNothing) {
  std::string recorded;
  {
    RawConn first(port());
    const manual_handshake h = run_handshake(first, client, client_uuid());
    ASSERT_EQ(h.hello2.status, 200);
    recorded = h.hello2_body;
  }
  peer_state* a_on_b = server.record_of(client);
  ASSERT_NE(a_on_b, nullptr);
  uint8_t token_before[32];
  {
    std::lock_guard<std::mutex> g(a_on_b->lock);
    std::memcpy(token_before, a_on_b->issued_token, 32);
  }
  RawConn again(port());
  LogCapture log;
  const manual_handshake h = run_handshake(again, client, client_uuid(), &recorded);
  EXPECT_EQ(h.hello2.status, 400);
  EXPECT_TRUE(h.token.empty());
  EXPECT_TRUE(log.contains("decrypted data doesn't match expected challenge data"));
  std::lock_guard<std::mutex> g(a_on_b->lock);
  EXPECT_EQ(std::memcmp(token_before, a_on_b->issued_token, 32), 0);
}

TEST_F(ServerTest, ASpooferWithAKnownUuidGets400AndChangesNothing) {
  // The real client binds first and keeps its connection open.
  RawConn real(port());
  const manual_handshake good = run_handshake(real, client, client_uuid());
  ASSERT_EQ(good.hello2.status, 200);
  peer_state* a_on_b = server.record_of(client);
  ASSERT_NE(a_on_b, nullptr);
  auto snapshot = [a_on_b] {
    struct snap {
      uint64_t flags;
      uint8_t received;
      uint8_t token[32];
      size_t identities;
    } s{};
    {
      std::lock_guard<std::mutex> g(a_on_b->lock);
      s.flags = a_on_b->flags;
      s.received = a_on_b->received_handshake;
      std::memcpy(s.token, a_on_b->issued_token, 32);
    }
    std::lock_guard<std::mutex> g(a_on_b->identities_lock);
    s.identities = a_on_b->identities.size();
    return s;
  };
  const auto before = snapshot();
  ASSERT_TRUE(before.flags & kPeerInNetwork);

  PeerSide spoofer(0x55, "spoofer", "stranger@example", "guess");
  for (const char* path : {"/metadata/", "/push/", "/ftr/", "/request_handshake/"}) {
    SCOPED_TRACE(path);
    RawConn s(port());
    const raw_reply r = s.post(path, with_token(std::string(64, 'f')), "hello");
    EXPECT_EQ(r.status, 400);
    RawConn s2(port());
    EXPECT_EQ(s2.post(path, with_token(""), "hello").status, 400);
  }
  RawConn s(port());
  const manual_handshake bad = run_handshake(s, spoofer, client_uuid());
  EXPECT_EQ(bad.hello2.status, 400);
  EXPECT_TRUE(bad.token.empty());
  const auto after = snapshot();
  EXPECT_EQ(after.flags, before.flags);
  EXPECT_EQ(after.received, before.received);
  EXPECT_EQ(std::memcmp(after.token, before.token, 32), 0);
  EXPECT_EQ(after.identities, before.identities);
  // The real client is still served.
  EXPECT_EQ(real.post("/push/", with_token(good.token), "hello").status, 200);
}

TEST_F(ServerTest, OverlongBodiesAreRefusedAndCloseTheConnection) {
  struct row {
    const char* path;
    size_t length;
    bool chunked;
  };
  const row rows[] = {
      {"/push/", 2000, false},
      {"/push/", 2000, true},
      {"/request_handshake/", 1025, false},
      {"/hello0/", 1025, true},
      {"/hello/", kHandshakeBodyLimit + 1, false},
      {"/ftr/", kFtrBodyLimit + 1, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.length));
    RawConn c(port());
    std::string token = run_handshake(c, client, client_uuid()).token;
    if (std::string(r.path) == "/hello/") {
      ASSERT_EQ(c.post("/hello0/", with_token(""), "hello").status, 200);
    }
    headers_t h = with_token(token);
    h.emplace_back("X-Ovd-Nonce", std::string(64, '1'));
    LogCapture log;
    const raw_reply rep = c.post(r.path, h, std::string(r.length, 'x'), r.chunked);
    // A large body may still be on its way when the server closes: then the refusal is lost in
    // the reset, but the refusal and the close are not.
    if (rep.status != -1 || r.length < 65536) {
      EXPECT_EQ(rep.status, 400);
      EXPECT_EQ(rep.body, "ERROR\n");
    }
    EXPECT_TRUE(log.contains("bytes this path takes"));
    EXPECT_TRUE(c.closed_by_server());
  }
  // At the limit a body is taken.
  RawConn c(port());
  std::string token = run_handshake(c, client, client_uuid()).token;
  EXPECT_EQ(c.post("/push/", with_token(token), std::string(kShortBodyLimit, 'x')).status, 200);
}

TEST_F(ServerTest, ABodyWithoutContentLengthIsReadWholeAndLogged) {
  RawConn c(port());
  const std::string token = run_handshake(c, client, client_uuid()).token;
  LogCapture log;
  EXPECT_EQ(c.post("/ftr/", with_token(token), std::string(5000, 'p'), true).status, 200);
  EXPECT_TRUE(log.contains("content-length was (null) but we read 5000"));
}

// The "/ftr/" bodies the server hands on, as bytes.
struct recorded_bodies {
  static std::mutex mu;
  static std::vector<std::string> bodies;
  static void record(peer_state*, basalt::BSData* body) {
    std::lock_guard<std::mutex> g(mu);
    bodies.emplace_back(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(body)),
                        basalt::bs_data_get_length(body));
  }
};
std::mutex recorded_bodies::mu;
std::vector<std::string> recorded_bodies::bodies;

std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 11));
  return s;
}

TEST_F(ServerTest, BodiesArriveWholeWhateverTheirSizeAndFraming) {
  peer_connection_services s = peer_connection_current_services();
  s.process_ftr_request_async = recorded_bodies::record;
  peer_connection_set_services(&s);
  RawConn c(port());
  const std::string token = run_handshake(c, client, client_uuid()).token;
  struct row {
    size_t length;
    bool chunked;
  };
  // Around a kilobyte, a socket read, a transfer buffer, the room made before the bytes come
  // (a mebibyte) and the path's limit.
  const row rows[] = {{1, false},       {1024, false},         {65537, true},
                      {262173, false},  {262173, true},        {(1u << 20) + 1, false},
                      {kFtrBodyLimit, false}, {kFtrBodyLimit, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.length) + (r.chunked ? " chunked" : ""));
    LogCapture log;
    {
      std::lock_guard<std::mutex> g(recorded_bodies::mu);
      recorded_bodies::bodies.clear();
    }
    const std::string body = patterned(r.length);
    ASSERT_EQ(c.post("/ftr/", with_token(token), body, r.chunked).status, 200);
    std::lock_guard<std::mutex> g(recorded_bodies::mu);
    ASSERT_EQ(recorded_bodies::bodies.size(), 1u);
    EXPECT_TRUE(recorded_bodies::bodies[0] == body)
        << "got " << recorded_bodies::bodies[0].size() << " bytes";
    EXPECT_FALSE(log.contains("released read stream before it ended"));
  }
  peer_connection_set_services(nullptr);
}

TEST_F(ServerTest, PipelinedRequestsEachGetTheirOwnBodyAndNoMore) {
  peer_connection_services s = peer_connection_current_services();
  s.process_ftr_request_async = recorded_bodies::record;
  peer_connection_set_services(&s);
  RawConn c(port());
  const std::string token = run_handshake(c, client, client_uuid()).token;
  {
    std::lock_guard<std::mutex> g(recorded_bodies::mu);
    recorded_bodies::bodies.clear();
  }
  // Bodies longer and shorter than a socket read and than a body stream holds, each request
  // right behind the one before in the same write: the bytes after a body are the next request.
  const std::vector<std::string> bodies = {patterned(300001), patterned(5), patterned(70001), "x"};
  std::string wire;
  for (const std::string& b : bodies) {
    wire += "POST /ftr/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : with_token(token)) wire += name + ": " + value + "\r\n";
    wire += "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  }
  ASSERT_TRUE(c.send_raw(wire));
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(c.read_reply().status, 200) << i;
  std::lock_guard<std::mutex> g(recorded_bodies::mu);
  ASSERT_EQ(recorded_bodies::bodies.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i)
    EXPECT_TRUE(recorded_bodies::bodies[i] == bodies[i])
        << i << ": got " << recorded_bodies::bodies[i].size() << " bytes";
  peer_connection_set_services(nullptr);
}

// A push handler that notes the thread it ran on (by its kernel id, which a new thread does not
// take over from one that ended, as it may a library thread id).
struct thread_noting_push {
  static std::mutex mu;
  static std::vector<pid_t> threads;
  static void handle(peer_state*) {
    std::lock_guard<std::mutex> g(mu);
    threads.push_back(::gettid());
  }
};
std::mutex thread_noting_push::mu;
std::vector<pid_t> thread_noting_push::threads;

TEST_F(ServerTest, ARequestThreadServesTheNextRequestAndAStopDoesNotWaitForIdleOnes) {
  peer_connection_services s = peer_connection_current_services();
  s.handle_push_notification = thread_noting_push::handle;
  peer_connection_set_services(&s);
  RawConn c(port());
  const std::string token = run_handshake(c, client, client_uuid()).token;
  http_server_values& values = *server.ovd()->http_server;
  // An answer can reach us before its thread is back among the idle ones, and the handshake's
  // threads linger too: each push goes out once every thread waits, so the one that served the
  // last request is the latest to wait, and the next job goes to the latest.
  auto all_idle = [&] {
    std::lock_guard<std::mutex> g(values.jobs_lock);
    return values.idle_workers.size() == values.running;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_until(all_idle));
    ASSERT_EQ(c.post("/push/", with_token(token), "hello").status, 200);
  }
  {
    std::lock_guard<std::mutex> g(thread_noting_push::mu);
    ASSERT_EQ(thread_noting_push::threads.size(), 3u);
    EXPECT_EQ(thread_noting_push::threads[1], thread_noting_push::threads[0]);
    EXPECT_EQ(thread_noting_push::threads[2], thread_noting_push::threads[0]);
  }
  // The thread now waits for a job; the stop lets it go at once instead of after its wait.
  const auto start = std::chrono::steady_clock::now();
  stop_http_server_and_wait(server.ovd());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRequestThreadLinger);
  {
    http_server_values& v = *server.ovd()->http_server;
    std::lock_guard<std::mutex> g(v.jobs_lock);
    EXPECT_EQ(v.running, 0u);
    EXPECT_TRUE(v.idle_workers.empty());
  }
  peer_connection_set_services(nullptr);
}

TEST_F(ServerTest, IdleConnectionsCloseAndUnusedHostsGo) {
  const auto old = http_server_set_idle_timeout(server.ovd(), std::chrono::milliseconds(100));
  {
    RawConn c(port());
    ASSERT_EQ(c.post("/hello0/", with_token(""), "hello").status, 200);
    EXPECT_EQ(http_server_host_count(server.ovd()), 1u);
    EXPECT_TRUE(c.closed_by_server());
  }
  EXPECT_TRUE(wait_until([&] { return http_server_host_count(server.ovd()) == 0; }));
  http_server_set_idle_timeout(server.ovd(), old);
  // Closed by the client, the host goes as well.
  {
    RawConn c(port());
    ASSERT_EQ(c.post("/hello0/", with_token(""), "hello").status, 200);
    c.close();
  }
  EXPECT_TRUE(wait_until([&] { return http_server_host_count(server.ovd()) == 0; }));
}

// A push handler that holds its thread until released and records how many ran at once.
struct blocking_push {
  static std::mutex mu;
  static std::condition_variable cv;
  static int running, max_running, done;
  static bool release;
  static void handle(peer_state*) {
    std::unique_lock<std::mutex> g(mu);
    ++running;
    max_running = std::max(max_running, running);
    cv.notify_all();
    cv.wait(g, [] { return release; });
    --running;
    ++done;
  }
};
std::mutex blocking_push::mu;
std::condition_variable blocking_push::cv;
int blocking_push::running, blocking_push::max_running, blocking_push::done;
bool blocking_push::release;

TEST_F(ServerTest, RequestThreadsAreBoundedPerHostAndTheRestWait) {
  peer_connection_services s = peer_connection_current_services();
  s.handle_push_notification = blocking_push::handle;
  peer_connection_set_services(&s);
  for (const size_t per_host : {1u, 2u}) {
    SCOPED_TRACE(per_host);
    blocking_push::running = blocking_push::max_running = blocking_push::done = 0;
    blocking_push::release = false;
    http_server_set_thread_limits(server.ovd(), 8, per_host);
    RawConn c1(port()), c2(port()), c3(port());
    const std::string token = run_handshake(c1, client, client_uuid()).token;
    std::vector<std::thread> senders;
    std::vector<int> status(3, 0);
    RawConn* conns[] = {&c1, &c2, &c3};
    for (int i = 0; i < 3; ++i)
      senders.emplace_back([&, i] { status[i] = conns[i]->post("/push/", with_token(token), "hello").status; });
    // While the handlers hold their threads, the host's other requests wait in the queue.
    const bool held = wait_until([&] {
      std::lock_guard<std::mutex> g(blocking_push::mu);
      return blocking_push::running == static_cast<int>(per_host) &&
             http_server_queued_count(server.ovd()) == 3 - per_host;
    });
    EXPECT_TRUE(held);
    {
      std::lock_guard<std::mutex> g(blocking_push::mu);
      blocking_push::release = true;
      blocking_push::cv.notify_all();
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(blocking_push::max_running, static_cast<int>(per_host));
    EXPECT_EQ(blocking_push::done, 3);
    for (int st : status) EXPECT_EQ(st, 200);
  }
  peer_connection_set_services(nullptr);
  http_server_set_thread_limits(server.ovd(), kMaxRequestThreads, kMaxRequestThreadsPerHost);
}

}  // namespace
}  // namespace ovd::testing
