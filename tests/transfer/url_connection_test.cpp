#include "transfer/url_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/basaltnet/http_message.h"
#include "platform/basaltnet/url_connection.h"
#include "port/runloop_thread.h"
#include "support/http_script_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait.h"

namespace ovd {
namespace {

namespace net = basaltnet;
using testing::HttpScriptServer;
using testing::ScriptedReply;

struct Released {
  void operator()(const void* v) const { basalt::bs_release(v); }
};
template <typename T>
using Ref = std::unique_ptr<T, Released>;

Ref<net::BSURLRequest> make_request(const std::string& url, const std::string& body = "ping") {
  Ref<basalt::BSString> text(basalt::bs_string_create_with_cstring(nullptr, url.c_str()));
  Ref<basalt::BSURL> u(basalt::bs_url_create_with_string(nullptr, text.get(), nullptr));
  Ref<net::BSURLRequest> r(net::bs_url_request_create_mutable(u.get(), 30.0));
  net::bs_url_request_set_method(r.get(), "POST");
  Ref<basalt::BSData> data(basalt::bs_data_create(nullptr, body.data(), body.size()));
  net::bs_url_request_set_body(r.get(), data.get());
  return r;
}

struct SyncResult {
  Ref<basalt::BSData> data;
  Ref<net::BSURLResponse> response;
  Ref<basalt::BSError> error;
  std::string body() const {
    return std::string(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(data.get())),
                       basalt::bs_data_get_length(data.get()));
  }
  long status() const { return net::bs_url_response_get_status_code(response.get()); }
  long code() const { return basalt::bs_error_get_code(error.get()); }
};

SyncResult run_sync(net::BSURLRequest* r, uint32_t trust_flag = 1) {
  net::BSURLResponse* response = nullptr;
  basalt::BSError* error = nullptr;
  basalt::BSData* data =
      OVConnectionSynchronousRequest(r, &response, &error, nullptr, nullptr, nullptr, nullptr, trust_flag);
  return {Ref<basalt::BSData>(data), Ref<net::BSURLResponse>(response), Ref<basalt::BSError>(error)};
}

SyncResult run_sync(const std::string& url, uint32_t trust_flag = 1) {
  return run_sync(make_request(url).get(), trust_flag);
}

TEST(SyncRequest, RepliesAsTheServerSentThem) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    long status;  // 0: no reply
    std::string body;
    long code;
  };
  std::string big(70000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ScriptedReply chunked;
  chunked.body = big;
  chunked.chunked = true;
  chunked.chunk_size = 1000;
  ScriptedReply dropped;
  dropped.body = std::string(100, 'd');
  dropped.drop_after = 10;
  ScriptedReply hung_up;
  hung_up.hang_up = true;
  const Case cases[] = {
      {"empty body is empty data", ScriptedReply{}, 200, "", 0},
      {"plain body", testing::scripted(200, "hello", {{"X-Test", "1"}}), 200, "hello", 0},
      {"error status keeps its body", testing::scripted(404, "nope"), 404, "nope", 0},
      {"chunked body", chunked, 200, big, 0},
      {"cut mid-body", dropped, 0, "", net::kBSNetErrorConnectionLost},
      {"closed without a reply", hung_up, 0, "", net::kBSNetErrorConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpScriptServer server;
    server.push(c.reply);
    SyncResult r = run_sync(server.url("/metadata/"));
    if (c.status == 0) {
      EXPECT_EQ(r.data, nullptr);
      EXPECT_EQ(r.response, nullptr);
      ASSERT_NE(r.error, nullptr);
      EXPECT_EQ(r.code(), c.code);
      continue;
    }
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.error, nullptr);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_EQ(server.requests()[0].target, "/metadata/");
    EXPECT_EQ(server.requests()[0].body, "ping");
  }
}

void count_hook(OVAsyncRequest*, void* arg, int done) {
  auto* calls = static_cast<std::vector<int>*>(arg);
  calls->push_back(done);
}

TEST(SyncRequest, SilentServerGivesNullAndCancelledAfterTheWait) {
  testing::LogCapture log;
  auto saved = ov_set_synchronous_wait(std::chrono::milliseconds(200));
  HttpScriptServer server;
  ScriptedReply silent;
  silent.silent = true;
  server.set_default(silent);
  auto req = make_request(server.url("/metadata/"));
  net::BSURLResponse* response = nullptr;
  basalt::BSError* error = nullptr;
  std::vector<int> hook_calls;
  auto start = std::chrono::steady_clock::now();
  basalt::BSData* data = OVConnectionSynchronousRequest(req.get(), &response, &error, count_hook,
                                                        &hook_calls, nullptr, nullptr, 1);
  auto took = std::chrono::steady_clock::now() - start;
  ov_set_synchronous_wait(saved);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(response, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(basalt::bs_error_get_code(error), -999);
  EXPECT_TRUE(basalt::bs_equal(basalt::bs_error_get_domain(error), net::bs_net_error_domain()));
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_EQ(hook_calls, (std::vector<int>{0, 1}));
  EXPECT_TRUE(log.contains("pthread_cond_timedwait"));
  basalt::bs_release(error);
}

struct CompletionCount {
  std::atomic<int> calls{0};
  std::atomic<long> last_code{1};
  std::atomic<bool> had_data{false};
};

void count_completion(void* arg, OVAsyncRequest*, basalt::BSData* data, basalt::BSTypeRef,
                      net::BSURLResponse*, basalt::BSError* error) {
  auto* c = static_cast<CompletionCount*>(arg);
  c->had_data = data != nullptr;
  c->last_code = error != nullptr ? basalt::bs_error_get_code(error) : 0;
  c->calls.fetch_add(1);
}

void* nothing(void*) { return nullptr; }

TEST(AsyncRequest, CancelRacingFinishCompletesOnce) {
  HttpScriptServer server;
  server.set_default(testing::scripted(200, "done"));
  int finished = 0, cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    CompletionCount count;
    auto req = make_request(server.url("/ftr/"));
    net::BSURLConnection* c = nullptr;
    OVAsyncRequest* r =
        OVConnectionAsynchronousRequest(req.get(), &c, count_completion, &count, 1, nullptr);
    ASSERT_NE(r, nullptr);
    net::bs_url_connection_start(c);
    if (i % 2 == 1) {
      ASSERT_TRUE(testing::wait_until([&] { return count.calls.load() > 0; }));
    }
    _OVAsyncRequestCancel(r);
    _OVAsyncRequestCancel(r);
    // Anything still queued on the loop for this request runs before this returns.
    perform_on_runloop_and_wait(get_http_runloop(), nothing, nullptr);
    ASSERT_EQ(count.calls.load(), 1) << "iteration " << i;
    if (count.last_code.load() == 0) {
      EXPECT_TRUE(count.had_data.load());
      ++finished;
    } else {
      EXPECT_EQ(count.last_code.load(), -999);
      EXPECT_FALSE(count.had_data.load());
      ++cancelled;
    }
    basalt::bs_release(c);
    ov_async_request_release(r);
  }
  EXPECT_GE(finished, 100);  // every odd iteration finished before its cancel
  EXPECT_EQ(finished + cancelled, 200);
}

TEST(SyncRequest, ReplyLongerThanTheLimitFailsAndClosesItsConnection) {
  struct Case {
    const char* name;
    size_t length;
    bool chunked;
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", 1000, false, true},
      {"one byte over", 1001, false, false},
      {"chunked at the limit", 1000, true, true},
      {"chunked over", 5000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpScriptServer server;
    ScriptedReply reply;
    reply.body = std::string(c.length, 'L');
    reply.chunked = c.chunked;
    reply.chunk_size = 100;
    server.push(reply);
    auto req = make_request(server.url("/metadata/"));
    net::bs_url_request_set_max_reply_length(req.get(), 1000);
    SyncResult r = run_sync(req.get());
    if (c.ok) {
      ASSERT_NE(r.data, nullptr);
      EXPECT_EQ(r.body().size(), c.length);
    } else {
      EXPECT_EQ(r.data, nullptr);
      EXPECT_EQ(r.response, nullptr);
      ASSERT_NE(r.error, nullptr);
      EXPECT_EQ(r.code(), net::kBSNetErrorReplyTooLarge);
    }
    // A failed connection is not kept: the next request opens a new one.
    SyncResult again = run_sync(server.url("/metadata/"));
    ASSERT_NE(again.data, nullptr);
    EXPECT_EQ(server.connection_count(), c.ok ? 1 : 2);
  }
}

TEST(SyncRequest, StaleKeptConnectionIsRetriedOnceOnANewOne) {
  HttpScriptServer server;
  ScriptedReply then_close = testing::scripted(200, "first");
  then_close.close_after = true;  // closed without saying so in the reply
  server.push(then_close);
  server.push(testing::scripted(200, "second"));
  ASSERT_EQ(run_sync(server.url("/a/")).body(), "first");
  SyncResult r = run_sync(server.url("/b/"));
  ASSERT_NE(r.data, nullptr) << (r.error ? r.code() : 0);
  EXPECT_EQ(r.body(), "second");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].connection, 1);
  EXPECT_EQ(got[1].connection, 2);

  // The retry is made once: a new connection that fails too ends the request.
  ScriptedReply hang_up;
  hang_up.hang_up = true;
  then_close.body = "third";
  server.push(then_close);
  server.push(hang_up);
  ASSERT_EQ(run_sync(server.url("/c/")).body(), "third");  // on the kept connection 2
  SyncResult failed = run_sync(server.url("/d/"));
  EXPECT_EQ(failed.data, nullptr);
  ASSERT_NE(failed.error, nullptr);
  EXPECT_EQ(failed.code(), net::kBSNetErrorConnectionLost);
  got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].connection, 2);
  EXPECT_EQ(got[3].connection, 3);
  EXPECT_EQ(server.connection_count(), 3);
}

TEST(SyncRequest, BoundSequencesEachKeepTheirOwnConnection) {
  HttpScriptServer server;
  Ref<net::BSConnectionBinding> a(net::bs_connection_binding_create());
  Ref<net::BSConnectionBinding> b(net::bs_connection_binding_create());
  for (int i = 0; i < 3; ++i) {
    for (net::BSConnectionBinding* binding : {a.get(), b.get()}) {
      auto req = make_request(server.url(binding == a.get() ? "/a/" : "/b/"));
      net::bs_url_request_set_binding(req.get(), binding);
      ASSERT_NE(run_sync(req.get()).data, nullptr);
    }
  }
  auto got = server.requests();
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i].connection, got[i % 2].connection);
  EXPECT_NE(got[0].connection, got[1].connection);

  // A bound connection that the server closed is not swapped for another in the middle of the
  // sequence; the next request of the binding starts a new one.
  ScriptedReply then_close;
  then_close.close_after = true;
  server.push(then_close);
  auto req = make_request(server.url("/a/"));
  net::bs_url_request_set_binding(req.get(), a.get());
  ASSERT_NE(run_sync(req.get()).data, nullptr);
  SyncResult lost = run_sync(req.get());
  EXPECT_EQ(lost.data, nullptr);
  EXPECT_EQ(server.request_count(), 7u);
  ASSERT_NE(run_sync(req.get()).data, nullptr);
  EXPECT_EQ(server.connection_count(), 3);
}

class TlsRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    trust_file_ = dir_.write_file("ca.pem", ca_.cert_pem());
    net::bs_net_set_extra_trust_file(trust_file_.c_str());
  }
  void TearDown() override { net::bs_net_set_extra_trust_file(nullptr); }
  testing::TempDir dir_;
  testing::TestCA ca_{"ovd test authority"};
  std::string trust_file_;
};

TEST_F(TlsRequest, CertificatesAreCheckedAgainstTheTrustedAuthorityAndTheHost) {
  testing::TestCA stranger("someone else");
  struct Case {
    const char* name;
    testing::TestCertificate cert;
    std::string host;
    long code;  // 0: passes
  };
  const Case cases[] = {
      {"trusted, address", ca_.issue("server", {"DNS:localhost", "IP:127.0.0.1"}), "127.0.0.1", 0},
      {"trusted, name", ca_.issue("server", {"DNS:localhost", "IP:127.0.0.1"}), "localhost", 0},
      {"untrusted issuer", stranger.issue("server", {"DNS:localhost", "IP:127.0.0.1"}), "127.0.0.1",
       net::kBSNetErrorServerCertificateUntrusted},
      {"wrong host name", ca_.issue("server", {"DNS:other.invalid"}), "localhost",
       net::kBSNetErrorServerCertificateUntrusted},
      {"wrong address", ca_.issue("server", {"IP:127.0.0.2"}), "127.0.0.1",
       net::kBSNetErrorServerCertificateUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    HttpScriptServer server(HttpScriptServer::Tls{c.cert.cert_pem, c.cert.key_pem});
    server.push(testing::scripted(200, "secure"));
    SyncResult r = run_sync(server.url("/nbl/", c.host));
    if (c.code != 0) {
      EXPECT_EQ(r.data, nullptr);
      ASSERT_NE(r.error, nullptr);
      EXPECT_EQ(r.code(), c.code);
      EXPECT_EQ(server.request_count(), 0u);
      continue;
    }
    ASSERT_NE(r.data, nullptr) << (r.error ? r.code() : 0);
    EXPECT_EQ(r.body(), "secure");
    ASSERT_EQ(server.request_count(), 1u);
    // The name goes out as the server name; an address never does.
    EXPECT_EQ(server.requests()[0].server_name, c.host == "localhost" ? "localhost" : "");
    EXPECT_TRUE(log.contains("unimplemented"));  // the certificate is not taken from the reply
  }
}

TEST_F(TlsRequest, RequestWithoutCertificateChecksIsNotSentOverTls) {
  auto cert = ca_.issue("server", {"IP:127.0.0.1"});
  HttpScriptServer server(HttpScriptServer::Tls{cert.cert_pem, cert.key_pem});
  for (uint32_t trust_flag : {0u, 1u}) {
    SCOPED_TRACE(trust_flag);
    testing::LogCapture log;
    auto req = make_request(server.url("/metadata/"));
    if (trust_flag == 1) net::bs_url_request_set_validates_certificate_chain(req.get(), false);
    SyncResult r = run_sync(req.get(), trust_flag);
    EXPECT_EQ(r.data, nullptr);
    ASSERT_NE(r.error, nullptr);
    EXPECT_EQ(r.code(), net::kBSNetErrorInsecureRequestRefused);
    EXPECT_TRUE(log.contains("without checking the server's certificate"));
  }
  EXPECT_EQ(server.connection_count(), 0);
}

TEST(RequestLog, NoHeaderValueReachesTheLog) {
  const std::string kAuth = "Bearer tok-9f3a61c2d4e5";
  const std::string kPush = "push-77b0c1d2e3f4";
  testing::LogCapture log;
  HttpScriptServer server;
  ScriptedReply hang_up;
  hang_up.hang_up = true;
  server.push(testing::scripted(200, "ok"));
  server.push(hang_up);
  ScriptedReply silent;
  silent.silent = true;
  server.push(silent);
  auto saved = ov_set_synchronous_wait(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    auto req = make_request(server.url("/nbl/sync"));
    net::bs_url_request_set_header(req.get(), "Authorization", kAuth.c_str());
    net::bs_url_request_set_header(req.get(), "X-ZARVIN-OV-PUSHTOKEN", kPush.c_str());
    run_sync(req.get());
  }
  ov_set_synchronous_wait(saved);
  ASSERT_TRUE(server.wait_for_requests(3));
  EXPECT_EQ(server.requests()[0].header("Authorization"), kAuth);  // it was sent
  EXPECT_TRUE(log.contains(server.url("/nbl/sync")));               // and requests were logged
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("tok-9f3a61c2d4e5"), std::string::npos) << line;
    EXPECT_EQ(line.find(kPush), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ovd
