/*
 * Drives the push code through its entry points (a direct notification, a `tdp_event`, the
 * discovery client, a real push connection) and checks what comes out: a queued sync, a connect to
 * the cloud, a cancelled retry or a new token. The services given to `push_set_services` are
 * lambdas that bump global counters, so a test acts and then compares counts. The push state is
 * shared by the whole process, so `SetUp` clears the token fields under `token_lock` before each
 * test. The first tests use fakes alone; the last two put back single default services to cover
 * discovery registration and the TLS connection.
 */
#include "transfer/push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/ovd_state.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/peerlume.h"
#include "platform/basaltnet/http_message.h"
#include "support/http_script_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "transfer/network_browser.h"

namespace ovd {
namespace {

using basalt::BSDictionary;

// The service lambdas capture nothing, so they report through globals. Atomic, since a callback
// may come from another thread than the test's. SetUp zeroes the first three; `g_cloud_connects`
// is reset by the test that uses it.
std::atomic<int> g_connects{0};
std::atomic<int> g_cancels{0};
std::atomic<int> g_syncs{0};
std::atomic<int> g_cloud_connects{0};
// What the fake token source hands out; empty means there is no token. SetUp does not reset it, so
// a test that sets it must clear it again, or the next test starts with a token source.
std::string g_public_token;

// Builds a notification payload; a null string or a negative number leaves its key out. `person`
// and `person_num` write the same key, so a case gives at most one of them. The caller releases
// the result.
BSDictionary* payload(const char* person, int64_t person_num, const char* peer) {
  BSDictionary* d = basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                                         basalt::BSCallbacks::kValues);
  // Takes over the reference made by the create call and drops it once the value is in the
  // dictionary, so a value must not be used after it went through here.
  auto put = [d](const char* key, basalt::BSTypeRef v) {
    basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), v);
    basalt::bs_release(v);
  };
  if (person != nullptr) put("originating-dspsrid", basalt::bs_string_create_with_cstring(nullptr, person));
  if (person_num >= 0) put("originating-dspsrid", omnivel::sr_number_create_i64(person_num));
  if (peer != nullptr) put("originating-peer", basalt::bs_string_create_with_cstring(nullptr, peer));
  return d;
}

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(push_init(&ovd_), 0);
    state_ = push_get_state();
    ASSERT_NE(state_, nullptr);
    {
      // A token left by an earlier test would satisfy `copy_push_token` at once. The 10 s wait is
      // longer than the 5 s bound the no-wait test checks, so a wait that should not happen shows
      // up there.
      std::lock_guard<std::mutex> g(state_->token_lock);
      state_->token.clear();
      state_->token_expected = false;
      state_->token_wait = std::chrono::seconds(10);
    }
    me_ = create_peer_state(&ovd_);
    // Sixteen 0xAA bytes are the uuid that `kOwn` spells out, which makes payloads naming `kOwn`
    // this device's own changes.
    std::memset(me_->uuid, 0xAA, 16);
    ovd_.this_peer = me_.get();
    cloud_ = create_peer_state(&ovd_);
    ovd_.nbl_personid = "4242";
    g_connects = g_cancels = g_syncs = 0;
    push_services s{};
    s.connect_to_nbl_if_accepting = [](ovd_state*) { ++g_connects; };
    s.cancel_deferred_nbl_connect = [](ovd_state*) { ++g_cancels; };
    s.queue_push_sync = [](ovd_state*, peer_state*) { ++g_syncs; };
    s.copy_public_token = [](std::string* out) {
      *out = g_public_token;
      return !g_public_token.empty();
    };
    push_set_services(&s);
    set_cloud_peer(&ovd_, cloud_.get());
  }
  // The daemon state holds plain pointers to both peers, and the members are destroyed in reverse
  // order, peers before `ovd_`. Both pointers are therefore cleared while everything still lives.
  void TearDown() override {
    set_cloud_peer(&ovd_, nullptr);
    push_set_services(nullptr);
    ovd_.this_peer = nullptr;
  }
  ovd_state ovd_;
  push_state* state_ = nullptr;
  peer_state_ptr me_;
  peer_state_ptr cloud_;
};

constexpr const char* kOwn = "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA";
constexpr const char* kOther = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";

// A notification is dropped in two cases: its peer is this device, or its person is known and
// differs from ours. Whatever cannot be compared (no key, a malformed uuid, no person id of our
// own) counts as a foreign change and syncs. Ids are compared by value: "0x1092" is 4096 + 144 + 2
// = 4242, so it matches the number 4242.
TEST_F(PushTest, FilterTable) {
  struct filter_case {
    const char* what;
    const char* my_person;
    const char* person;
    int64_t person_num;
    const char* peer;
    bool syncs;
  };
  const filter_case cases[] = {
      {"own peer", "4242", "4242", -1, kOwn, false},
      {"own peer, lower case", "4242", nullptr, -1, "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa", false},
      {"another peer", "4242", "4242", -1, kOther, true},
      {"invalid uuid", "4242", "4242", -1, "not-a-uuid", true},
      {"no peer key", "4242", "4242", -1, nullptr, true},
      {"another person", "4242", "9999", -1, kOther, false},
      {"numeric person, same", "4242", nullptr, 4242, kOther, true},
      {"numeric person, hex id", "0x1092", nullptr, 4242, kOther, true},
      {"numeric person, another", "4242", nullptr, 4243, kOther, false},
      {"no person key", "4242", nullptr, -1, kOther, true},
      {"no own person id", "", "9999", -1, kOther, true},
  };
  for (const filter_case& c : cases) {
    SCOPED_TRACE(c.what);
    ovd_.nbl_personid = c.my_person;
    g_syncs = g_cancels = 0;
    // Starts above zero so that a reset to 0 can be told from a counter left alone.
    ovd_.nbl_auth_failures = 3;
    BSDictionary* p = payload(c.person, c.person_num, c.peer);
    received_nbl_push_notification(&ovd_, p);
    basalt::bs_release(p);
    // The three effects go together: an accepted notification queues one sync, cancels the
    // deferred connect and clears the failures, while a dropped one leaves all of them as they
    // were.
    EXPECT_EQ(g_syncs.load(), c.syncs ? 1 : 0);
    EXPECT_EQ(g_cancels.load(), c.syncs ? 1 : 0);
    EXPECT_EQ(ovd_.nbl_auth_failures.load(), c.syncs ? 0u : 3u);
  }
  EXPECT_EQ(g_connects.load(), 0);
}

TEST_F(PushTest, NoPayloadSyncsAndNoCloudPeerConnects) {
  ovd_.nbl_auth_failures = 2;
  received_nbl_push_notification(&ovd_, nullptr);
  EXPECT_EQ(g_syncs.load(), 1);
  EXPECT_EQ(g_cancels.load(), 0);  // only a real notification resets the retries
  EXPECT_EQ(ovd_.nbl_auth_failures.load(), 2u);
  cloud_->flags |= kPeerIncompatibleProtocol;
  received_nbl_push_notification(&ovd_, nullptr);
  EXPECT_EQ(g_syncs.load(), 1);
  // With no cloud peer there is nothing to sync with, so the same call asks for a connection
  // instead and the sync count stays at 1.
  set_cloud_peer(&ovd_, nullptr);
  received_nbl_push_notification(&ovd_, nullptr);
  EXPECT_EQ(g_connects.load(), 1);
  EXPECT_EQ(g_syncs.load(), 1);
}

TEST_F(PushTest, TokenChangedStoresLowerCaseHexAndOtherEventsAreNotifications) {
  // The length is given because the fourth byte is zero: built from the pointer alone, the string
  // would end after three bytes. 0x0F and 0x00 also show that each byte yields two digits.
  g_public_token = std::string("\xDE\xAD\x0F\x00\x7a", 5);
  tdp_event("com.zarvin.push", "tokenChanged");
  EXPECT_EQ(copy_push_token(&ovd_), "dead0f007a");
  // Neither event carries a person key, so the originating peer alone decides.
  tdp_event("com.nimbrel.omnivel", "{\"originating-peer\": \"AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA\"}");
  EXPECT_EQ(g_syncs.load(), 0);  // this device's own change
  tdp_event("com.nimbrel.omnivel", "{\"originating-peer\": \"bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb\"}");
  EXPECT_EQ(g_syncs.load(), 1);
  tdp_event("com.nimbrel.omnivel", "not json");
  EXPECT_EQ(g_syncs.load(), 2);  // treated as no payload
  g_public_token.clear();
}

TEST_F(PushTest, CopyPushTokenWaitsForATokenThenGivesUp) {
  // Without a token source nothing would bring one: no wait at all.
  const auto t_start = std::chrono::steady_clock::now();
  EXPECT_EQ(copy_push_token(&ovd_), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t_start, std::chrono::seconds(5));
  // From here a missing token is worth waiting for; without this call `copy_push_token` returned
  // empty at once.
  push_expect_token(&ovd_);
  std::atomic<bool> started{false};
  std::string got;
  // `started` is set before the call, so the token may arrive before or during the wait; both
  // orders give "01ab". `got` is read only after the join.
  std::thread waiter([&] {
    started = true;
    got = copy_push_token(&ovd_);
  });
  ASSERT_TRUE(testing::wait_until([&] { return started.load(); }));
  const uint8_t bytes[] = {0x01, 0xab};
  set_push_token(bytes, sizeof bytes, &ovd_);
  waiter.join();
  EXPECT_EQ(got, "01ab");

  {
    // Only the token and the wait are changed. A token is still expected, so the next call sits
    // out the full 50 ms before it returns empty.
    std::lock_guard<std::mutex> g(state_->token_lock);
    state_->token.clear();
    state_->token_wait = std::chrono::milliseconds(50);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(copy_push_token(&ovd_), "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

// Without a push connection the set-up still registers with peer discovery and connects to the
// cloud; discovery then lists the cloud peer online and its token and notifications arrive.
TEST_F(PushTest, TheDiscoveryRegistrationWorksWithoutAPushConnection) {
  push_services s{};
  s.connect_to_nbl_if_accepting = [](ovd_state*) { ++g_connects; };
  s.cancel_deferred_nbl_connect = [](ovd_state*) { ++g_cancels; };
  s.queue_push_sync = [](ovd_state*, peer_state*) { ++g_syncs; };
  s.copy_public_token = [](std::string*) { return false; };
  // The one real service here. The token source above always fails, so the token checked below can
  // only have come through discovery.
  s.register_with_discovery = push_default_services().register_with_discovery;
  s.connect_to_cloud = [](ovd_state*) {
    ++g_cloud_connects;
    return 0;
  };
  push_set_services(&s);
  g_cloud_connects = 0;
  // The discovery client gives its context (the daemon state) to the registration's callbacks.
  ASSERT_EQ(omnivel::OVPeerlumeSetupClient(kDiscoveryClient, me_->uuid, 4000, 0, nullptr, nullptr,
                                           &ovd_, omnivel::kPeerlumeDisabledDomain, {}),
            0);
  std::memset(cloud_->uuid, 0xCC, 16);
  set_cloud_peer(&ovd_, cloud_.get());
  EXPECT_EQ(omnivel::OVPeerlumeUUIDOnline(kDiscoveryClient, cloud_->uuid), 0) << "not registered yet";

  push_setup(&ovd_, "production", "not a host!");  // no push connection can be made
  EXPECT_EQ(g_cloud_connects.load(), 1);
  EXPECT_EQ(omnivel::peerlume_nbl_environment(kDiscoveryClient), "production");
  EXPECT_EQ(omnivel::OVPeerlumeUUIDOnline(kDiscoveryClient, cloud_->uuid), 1);

  const uint8_t token[] = {0xAB, 0x01, 0xF0};
  // Registration installed the callbacks that the two kinds of delivery below go through; the
  // token ends in the same store that `copy_push_token` reads.
  ASSERT_EQ(omnivel::peerlume_nbl_deliver_token(kDiscoveryClient, token, sizeof token), 0);
  EXPECT_EQ(copy_push_token(&ovd_), "ab01f0");
  BSDictionary* own = payload(nullptr, -1, kOwn);
  BSDictionary* foreign = payload("4242", -1, kOther);
  ASSERT_EQ(omnivel::peerlume_nbl_deliver_notification(kDiscoveryClient, own), 0);
  EXPECT_EQ(g_syncs.load(), 0);
  ASSERT_EQ(omnivel::peerlume_nbl_deliver_notification(kDiscoveryClient, foreign), 0);
  EXPECT_EQ(g_syncs.load(), 1);
  basalt::bs_release(own);
  basalt::bs_release(foreign);

  // A cloud peer that is forgotten leaves the online list.
  set_cloud_peer(&ovd_, nullptr);
  EXPECT_EQ(omnivel::OVPeerlumeUUIDOnline(kDiscoveryClient, cloud_->uuid), 0);
  // The client holds `&ovd_` as its context, so it has to go before the fixture destroys the
  // daemon state.
  omnivel::OVPeerlumeRemoveClient(kDiscoveryClient);
}

// The whole way: registration gives the token, a poll's foreign change becomes a sync and a
// "tokenChanged" event fetches the new token.
TEST_F(PushTest, ThePushConnectionBringsTokensAndNotifications) {
  testing::TempDir dir;
  testing::TestCA ca("ovd test authority");
  const std::string trust = dir.write_file("ca.pem", ca.cert_pem());
  // The server's certificate is signed by the test authority, which the client accepts only with
  // this extra trust file. The setting outlives the connection and is taken back at the end.
  basaltnet::bs_net_set_extra_trust_file(trust.c_str());
  auto cert = ca.issue("server", {"IP:127.0.0.1"});
  testing::HttpScriptServer server(testing::HttpScriptServer::Tls{cert.cert_pem, cert.key_pem});
  // Replies are used up in order: first registration, first poll, then the registration that
  // "tokenChanged" causes. Later polls get the default 204, which brings no events.
  server.push(testing::scripted(200, "{\"token\": \"c0ffee\"}"));
  server.push(testing::scripted(
      200, "{\"events\": [{\"topic\": \"com.nimbrel.omnivel\", \"user_info\": "
           "\"{\\\"originating-peer\\\": \\\"bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb\\\"}\"}, "
           "{\"topic\": \"com.zarvin.push\", \"user_info\": \"tokenChanged\"}]}"));
  server.push(testing::scripted(200, "{\"token\": \"beef01\"}"));
  server.set_default(testing::scripted(204, ""));
  push_services s{};
  s.connect_to_nbl_if_accepting = [](ovd_state*) { ++g_connects; };
  s.cancel_deferred_nbl_connect = [](ovd_state*) { ++g_cancels; };
  s.queue_push_sync = [](ovd_state*, peer_state*) { ++g_syncs; };
  s.copy_public_token = push_default_services().copy_public_token;  // the connection's
  push_set_services(&s);
  ASSERT_EQ(push_connect(&ovd_, "production", "127.0.0.1:" + std::to_string(server.port())), 0);
  EXPECT_EQ(copy_push_token(&ovd_), "c0ffee");
  ASSERT_TRUE(testing::wait_until([] { return g_syncs.load() == 1; }));
  // The event is handled in the background, so the old "c0ffee" may still be returned for a while;
  // polling goes on until the second token has replaced it.
  ASSERT_TRUE(testing::wait_until([&] { return copy_push_token(&ovd_) == "beef01"; }));
  // Index 2 is the third request, after the registration and the poll: the new token was fetched
  // by registering again.
  EXPECT_EQ(server.requests()[2].target, "/push/production/register");
  // A second set-up is refused: one connection per process.
  EXPECT_EQ(push_connect(&ovd_, "production", "127.0.0.1:1"), -1);
  basaltnet::bs_net_set_extra_trust_file(nullptr);
}

}  // namespace
}  // namespace ovd
