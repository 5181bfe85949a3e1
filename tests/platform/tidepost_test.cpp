/*
 * Drives a push connection against a scripted local TLS server. Enabling topics registers them and
 * brings back a token; polling with that token then brings events, which go to the handler. The
 * server gives its pushed answers in order and then the default one. Each case trusts a test
 * authority for as long as it runs, and because events arrive on another thread they are collected
 * under a mutex and waited for by count.
 */
#include "platform/tidepost/push.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/basaltnet/http_message.h"
#include "support/http_script_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait.h"

namespace ovd {
namespace {

using testing::HttpScriptServer;

std::mutex g_mu;
std::vector<std::pair<std::string, std::string>> g_events;

// Copies both strings before it returns, so the list does not depend on how long the caller keeps
// its buffers.
void record_event(const char* topic, const char* info) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.emplace_back(topic, info);
}
size_t event_count() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_events.size();
}

class TidepostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and would otherwise still hold the events of an earlier case.
    g_events.clear();
    trust_ = dir_.write_file("ca.pem", ca_.cert_pem());
    basaltnet::bs_net_set_extra_trust_file(trust_.c_str());
  }
  void TearDown() override { basaltnet::bs_net_set_extra_trust_file(nullptr); }
  // "127.0.0.1:<port>" of the server (no scheme: https is put in front).
  static std::string host_of(const HttpScriptServer& s) {
    return "127.0.0.1:" + std::to_string(s.port());
  }
  testing::TempDir dir_;
  testing::TestCA ca_{"ovd test authority"};
  std::string trust_;
};

TEST_F(TidepostTest, RegistersThenPollsAndHandsOverEachEvent) {
  auto cert = ca_.issue("server", {"IP:127.0.0.1"});
  HttpScriptServer server(HttpScriptServer::Tls{cert.cert_pem, cert.key_pem});
  server.push(testing::scripted(200, "{\"token\": \"0aFf10\"}"));
  server.push(testing::scripted(
      200, "{\"events\": [{\"topic\": \"com.zarvin.push\", \"user_info\": \"tokenChanged\"}, "
           "{\"topic\": \"com.nimbrel.omnivel\", \"user_info\": \"{}\"}, {\"user_info\": \"x\"}]}"));
  server.set_default(testing::scripted(204, ""));
  tidepost::TDPConnection* c = tidepost::TDPCreateConnection("production", host_of(server).c_str());
  ASSERT_NE(c, nullptr);
  tidepost::TDPSetPollPause(c, std::chrono::milliseconds(5));
  std::string token;
  EXPECT_FALSE(tidepost::TDPCopyPublicToken(c, &token));
  // The handler goes in before the topics, because enabling topics is what registers and lets the
  // polling start.
  ASSERT_EQ(tidepost::TDPRegisterEventHandler(c, record_event), 0);
  ASSERT_EQ(tidepost::TDPSetEnabledTopics(c, {"com.nimbrel.omnivel"}), 0);
  ASSERT_TRUE(tidepost::TDPCopyPublicToken(c, &token));
  // The token travels as hex and is handed out decoded: 0a, Ff and 10 become three bytes, whatever
  // the letter case. The poll body checked below still carries the hex text.
  EXPECT_EQ(token, std::string("\x0a\xff\x10", 3));
  ASSERT_TRUE(testing::wait_until([] { return event_count() >= 2; }));
  // Register, the poll that brings the events, and one more poll: the third request shows that
  // polling goes on after a batch.
  ASSERT_TRUE(server.wait_for_requests(3));
  tidepost::TDPConnectionClose(c);
  {
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(g_events.size(), 2u);  // the event without a topic is dropped
    EXPECT_EQ(g_events[0].first, "com.zarvin.push");
    EXPECT_EQ(g_events[0].second, "tokenChanged");
    EXPECT_EQ(g_events[1].first, "com.nimbrel.omnivel");
  }
  const auto reqs = server.requests();
  EXPECT_EQ(reqs[0].target, "/push/production/register");
  EXPECT_NE(reqs[0].body.find("com.nimbrel.omnivel"), std::string::npos);
  EXPECT_EQ(reqs[1].target, "/push/production/poll");
  EXPECT_NE(reqs[1].body.find("0aFf10"), std::string::npos);
}

TEST_F(TidepostTest, RefusedHostsEnvironmentsAndRegistrations) {
  // These are refused at creation: a host with a scheme or a path, and an environment that is
  // empty or would climb out of its place in the request path.
  EXPECT_EQ(tidepost::TDPCreateConnection("production", "http://push.example.net"), nullptr);
  EXPECT_EQ(tidepost::TDPCreateConnection("", "push.example.net"), nullptr);
  EXPECT_EQ(tidepost::TDPCreateConnection("../x", "push.example.net"), nullptr);
  EXPECT_EQ(tidepost::TDPCreateConnection("production", "push.example.net/x"), nullptr);

  testing::TestCA stranger("someone else");
  auto bad = stranger.issue("server", {"IP:127.0.0.1"});
  HttpScriptServer untrusted(HttpScriptServer::Tls{bad.cert_pem, bad.key_pem});
  tidepost::TDPConnection* c = tidepost::TDPCreateConnection("production", host_of(untrusted).c_str());
  ASSERT_NE(c, nullptr);
  // The certificate comes from an authority that is not installed, so the TLS handshake fails and
  // the server never counts a request.
  EXPECT_NE(tidepost::TDPSetEnabledTopics(c, {"t"}), 0);
  EXPECT_EQ(untrusted.request_count(), 0u);
  tidepost::TDPConnectionClose(c);

  auto good = ca_.issue("server", {"IP:127.0.0.1"});
  HttpScriptServer server(HttpScriptServer::Tls{good.cert_pem, good.key_pem});
  server.push(testing::scripted(200, "{\"token\": \"xyz\"}"));  // not hex
  c = tidepost::TDPCreateConnection("production", host_of(server).c_str());
  ASSERT_NE(c, nullptr);
  // The server answers 200, yet a token that does not decode makes the registration fail and
  // leaves no token behind.
  EXPECT_EQ(tidepost::TDPSetEnabledTopics(c, {"t"}), EBADMSG);
  std::string token;
  EXPECT_FALSE(tidepost::TDPCopyPublicToken(c, &token));
  tidepost::TDPConnectionClose(c);
  EXPECT_EQ(server.request_count(), 1u);  // no polling without a token
}

}  // namespace
}  // namespace ovd
