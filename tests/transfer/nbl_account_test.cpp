#include "transfer/nbl_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "daemon/ovd_state.h"
#include "platform/basaltnet/http_message.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/sorvik/account.h"
#include "support/http_script_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ovd {
namespace {

using basalt::BSDictionary;
using testing::HttpScriptServer;
using testing::LogCapture;

std::atomic<int> g_auth_invalidated{0};
std::atomic<int> g_reconnects{0};
std::atomic<int> g_push_setups{0};

BSDictionary* dict() {
  return basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                              basalt::BSCallbacks::kValues);
}
// Puts value (taken over) under key.
void put(BSDictionary* d, const char* key, basalt::BSTypeRef value) {
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), value);
  basalt::bs_release(value);
}
basalt::BSTypeRef text(const std::string& s) {
  return basalt::bs_string_create_with_cstring(nullptr, s.c_str());
}

// A bag from its parts; a part given as "" is left out, "#num" is put as a number.
struct bag_parts {
  std::string personid = "4242";
  std::string sync_host = "sync.example.net";
  std::string push_env = "production";
  std::string content_host = "content.example.net";
  std::string token = "tok-1";
};
basalt::BSTypeRef part(const std::string& v) {
  if (v.rfind("#", 0) == 0) return omnivel::sr_number_create_i64(std::atoll(v.c_str() + 1));
  return text(v);
}
BSDictionary* make_bag(const bag_parts& p) {
  BSDictionary* bag = dict();
  BSDictionary* info = dict();
  if (!p.personid.empty()) put(info, "dsPrsID", part(p.personid));
  basalt::bs_dictionary_set_value(info, basalt::bs_string_constant("primaryEmailVerified"),
                                  omnivel::sr_boolean_get(true));
  put(bag, "zarvinAccountInfo", info);
  BSDictionary* services = dict();
  BSDictionary* sync = dict();
  if (!p.sync_host.empty()) put(sync, "url", part(p.sync_host));
  if (!p.push_env.empty()) put(sync, "tdpEnv", part(p.push_env));
  put(services, "com.zarvin.Dataclass.Omnivel", sync);
  BSDictionary* content = dict();
  if (!p.content_host.empty()) put(content, "url", part(p.content_host));
  put(services, "com.zarvin.Dataclass.Content", content);
  put(bag, "com.zarvin.nimbrel", services);
  if (!p.token.empty()) {
    if (p.token == "@string") {
      put(bag, "tokens", text("not a dictionary"));
    } else {
      BSDictionary* tokens = dict();
      put(tokens, "nblAuthToken", part(p.token));
      put(bag, "tokens", tokens);
    }
  }
  return bag;
}

class NblAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.sub("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir_.sub("data").c_str(), 1);
    ::unsetenv("APPDATA");
    std::memset(ovd_.uuid, 0xab, sizeof ovd_.uuid);
    g_auth_invalidated = 0;
    g_reconnects = 0;
    nbl_account_services s{};
    s.notify_auth_invalidated = [](ovd_state*) {
      ++g_auth_invalidated;
      return 0;
    };
    s.connect_to_nbl_if_accepting = [](ovd_state*) { ++g_reconnects; };
    g_push_setups = 0;
    s.push_environment_known = [](ovd_state*, const std::string& env, const std::string&) {
      if (env == "production") ++g_push_setups;
    };
    nbl_account_set_services(&s);
  }
  void TearDown() override {
    nbl_account_set_services(nullptr);
    basaltnet::bs_net_set_extra_trust_file(nullptr);
  }
  std::string account_file() { return sorvik::svk_account_file_path(); }
  void write_account(const std::string& json) {
    ::mkdir(dir_.sub("config").c_str(), 0700);
    std::ofstream(account_file()) << json;
  }
  std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int apply(const bag_parts& p, int reconnect = 0) {
    BSDictionary* bag = make_bag(p);
    const int rc = apply_nbl_bag(&ovd_, bag, reconnect);
    basalt::bs_release(bag);
    return rc;
  }

  testing::TempDir dir_;
  ovd_state ovd_;
};

constexpr const char* kUuid = "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB";

TEST_F(NblAccountTest, BagTable) {
  struct bag_case {
    const char* what;
    std::function<void(bag_parts&)> change;
    bool configured;
    std::string push_env;
    std::string cnx;
  };
  const bag_case cases[] = {
      {"complete", [](bag_parts&) {}, true, "production", "content.example.net"},
      {"no token", [](bag_parts& p) { p.token = ""; }, false, "production", "content.example.net"},
      {"tokens not a dictionary", [](bag_parts& p) { p.token = "@string"; }, false, "production",
       "content.example.net"},
      {"token a number", [](bag_parts& p) { p.token = "#7"; }, false, "production",
       "content.example.net"},
      {"no tdpEnv", [](bag_parts& p) { p.push_env = ""; }, true, "development",
       "content.example.net"},
      {"person id a number", [](bag_parts& p) { p.personid = "#4242"; }, false, "production",
       "content.example.net"},
      {"sync url a number", [](bag_parts& p) { p.sync_host = "#1"; }, false, "production",
       "content.example.net"},
      {"no content host", [](bag_parts& p) { p.content_host = ""; }, true, "production", ""},
      {"http host on loopback", [](bag_parts& p) { p.sync_host = "http://127.0.0.1:8080"; }, true,
       "production", "content.example.net"},
      {"http host elsewhere", [](bag_parts& p) { p.sync_host = "http://sync.example.net"; },
       false, "production", "content.example.net"},
      {"http content host elsewhere",
       [](bag_parts& p) { p.content_host = "http://content.example.net"; }, true, "production",
       ""},
      {"host with a path", [](bag_parts& p) { p.sync_host = "evil.example/x?y"; }, false,
       "production", "content.example.net"},
      {"host with credentials", [](bag_parts& p) { p.sync_host = "u:p@evil.example"; }, false,
       "production", "content.example.net"},
      {"person id with a slash", [](bag_parts& p) { p.personid = "42/../../admin"; }, false,
       "production", "content.example.net"},
      {"person id with dots", [](bag_parts& p) { p.personid = ".."; }, false, "production",
       "content.example.net"},
      {"person id with a query", [](bag_parts& p) { p.personid = "42?x=1"; }, false,
       "production", "content.example.net"},
      {"person id with a fragment", [](bag_parts& p) { p.personid = "42#x"; }, false,
       "production", "content.example.net"},
      {"person id with an escape", [](bag_parts& p) { p.personid = "42%2f"; }, false,
       "production", "content.example.net"},
  };
  for (const bag_case& c : cases) {
    SCOPED_TRACE(c.what);
    bag_parts p;
    c.change(p);
    BSDictionary* bag = make_bag(p);
    nbl_bag_parts out;
    parse_nbl_bag(bag, &out);
    basalt::bs_release(bag);
    EXPECT_EQ(!out.sync_url.empty(), c.configured);
    EXPECT_EQ(!out.authorization.empty(), c.configured);
    EXPECT_EQ(out.push_environment, c.push_env);
    EXPECT_EQ(out.cnx_url, c.cnx);
  }
}

TEST_F(NblAccountTest, TheAuthorizationValueIsExact) {
  EXPECT_EQ(nbl_authorization_value("1234", "tok"), "X-Nimbrel-AuthToken:MTIzNDp0b2s=");
  // Long enough for the encoder's line breaks, which are taken out.
  const std::string token(80, 'k');
  const std::string v = nbl_authorization_value("1234", token);
  EXPECT_EQ(v.find('\n'), std::string::npos);
  EXPECT_EQ(v.size(), std::strlen("X-Nimbrel-AuthToken:") + 4 * ((5 + 80 + 2) / 3));
}

TEST_F(NblAccountTest, EndpointsFollowTheSchemeRule) {
  struct scheme_case {
    std::string host;
    std::string base;
  };
  const scheme_case cases[] = {
      {"sync.example.net", "https://sync.example.net/ov/4242"},
      {"https://sync.example.net:8443", "https://sync.example.net:8443/ov/4242"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/ov/4242"},
  };
  for (const scheme_case& c : cases) {
    SCOPED_TRACE(c.host);
    bag_parts p;
    p.sync_host = c.host;
    ASSERT_EQ(apply(p, 1), 0);
    EXPECT_TRUE(nbl_is_configured(&ovd_));
    std::lock_guard<std::mutex> g(ovd_.account_lock);
    EXPECT_EQ(ovd_.base_url, c.base);
    EXPECT_EQ(ovd_.rw_url, c.base + "/rwsync/" + kUuid);
    EXPECT_EQ(ovd_.ro_url, c.base + "/rosync/" + kUuid);
    EXPECT_EQ(ovd_.content_url, "https://content.example.net/4242");
    EXPECT_EQ(ovd_.authorization, nbl_authorization_value("4242", "tok-1"));
    EXPECT_EQ(ovd_.push_environment, "production");
  }
  EXPECT_EQ(g_reconnects.load(), 3);
  EXPECT_EQ(g_push_setups.load(), 3);  // the push set-up hears of the environment
}

TEST_F(NblAccountTest, WithoutAnyChunkStoreTheOldConfigurationStays) {
  bag_parts p;
  p.content_host = "";
  EXPECT_EQ(apply(p), -1);  // no chunk-store URL ever
  EXPECT_FALSE(nbl_is_configured(&ovd_));
  EXPECT_EQ(copy_nbl_sync_url(&ovd_, 1), "");
  ASSERT_EQ(apply(bag_parts{}), 0);
  p.sync_host = "other.example.net";
  ASSERT_EQ(apply(p), 0);  // the chunk store stays as it was
  std::lock_guard<std::mutex> g(ovd_.account_lock);
  EXPECT_EQ(ovd_.content_url, "https://content.example.net/4242");
  EXPECT_EQ(ovd_.base_url, "https://other.example.net/ov/4242");
}

TEST_F(NblAccountTest, ClearingForgetsTheEndpointsAndTellsAuthClients) {
  ASSERT_EQ(apply(bag_parts{}), 0);
  ASSERT_NE(copy_nbl_sync_url(&ovd_, 1), "");
  EXPECT_TRUE(nbl_credentials_valid(&ovd_));
  clear_nbl_configuration(&ovd_);
  EXPECT_EQ(copy_nbl_sync_url(&ovd_, 1), "");
  EXPECT_EQ(copy_nbl_sync_url(&ovd_, 0), "");
  EXPECT_FALSE(nbl_is_configured(&ovd_));
  EXPECT_FALSE(nbl_credentials_valid(&ovd_));
  EXPECT_EQ(g_auth_invalidated.load(), 1);
  std::string person;
  std::lock_guard<std::mutex> g(ovd_.account_lock);
  EXPECT_TRUE(ovd_.nbl_personid.empty());
  EXPECT_EQ(ovd_.push_environment, "production");  // kept
}

TEST_F(NblAccountTest, AFileWithOnlyAPersonIdIsAVettedAccountWithoutCloud) {
  write_account("{\"person_id\": \"777\"}");
  std::string person;
  ASSERT_TRUE(copy_personid_cstr(&ovd_, &person));
  EXPECT_EQ(person, "777");
  BSDictionary* bag = copy_nbl_bag(0);
  ASSERT_NE(bag, nullptr);  // vetted
  nbl_bag_parts parts;
  parse_nbl_bag(bag, &parts);
  basalt::bs_release(bag);
  EXPECT_TRUE(parts.sync_url.empty());
  EXPECT_TRUE(parts.authorization.empty());
  EXPECT_EQ(nbl_refresh_account(&ovd_), -1);
  EXPECT_FALSE(nbl_is_configured(&ovd_));
  EXPECT_EQ(copy_nbl_sync_url(&ovd_, 1), "");
  EXPECT_FALSE(nbl_credentials_valid(&ovd_));
  // Refreshing has no service to ask: nothing is sent anywhere.
  EXPECT_EQ(copy_nbl_bag(1), nullptr);
}

TEST_F(NblAccountTest, AccountFilesThatAreNoAccount) {
  const char* files[] = {"", "[]", "{\"person_id\": 7}", "{\"person_id\": \"\"}",
                         "{\"person_id\": \"1\", \"email_verified\": \"yes\"}"};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    write_account(f);
    std::string person;
    EXPECT_FALSE(copy_personid_cstr(&ovd_, &person));
  }
  write_account("{\"person_id\": \"1\", \"email_verified\": false}");
  EXPECT_EQ(copy_nbl_bag(0), nullptr);  // not vetted
}

class NblSignInTest : public NblAccountTest {
 protected:
  void SetUp() override {
    NblAccountTest::SetUp();
    trust_file_ = dir_.write_file("ca.pem", ca_.cert_pem());
    basaltnet::bs_net_set_extra_trust_file(trust_file_.c_str());
  }
  std::string reply_json(const std::string& token) {
    return "{\"person_id\": \"4242\", \"email_verified\": true, \"sync_host\": "
           "\"sync.example.net\", \"content_host\": \"content.example.net\", \"push_env\": "
           "\"production\", \"token\": \"" +
           token + "\"}";
  }
  testing::TestCA ca_{"ovd test authority"};
  std::string trust_file_;
};

TEST_F(NblSignInTest, SignInSendsThePasswordOnceAndStoresOnlyAProtectedToken) {
  const std::string kPassword = "pw-Very-Secret-93";
  const std::string kToken = "tkn-Secret-7c1e55";
  auto cert = ca_.issue("server", {"IP:127.0.0.1"});
  HttpScriptServer server(HttpScriptServer::Tls{cert.cert_pem, cert.key_pem});
  server.push(testing::scripted(200, reply_json(kToken)));
  server.push(testing::scripted(200, reply_json(kToken + "-2")));
  write_account("{\"person_id\": \"pending\", \"service_url\": \"" + server.url("") + "\"}");
  LogCapture log;
  ASSERT_EQ(add_zarvinid_account(&ovd_, "alice@example.net", kPassword.c_str()), 0);
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/signin");
  EXPECT_NE(req.body.find(kPassword), std::string::npos);

  // The file: 0600, no password, no token bytes.
  struct stat st{};
  ASSERT_EQ(::stat(account_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = read_file(account_file());
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
  EXPECT_EQ(stored.find(kToken), std::string::npos);
  EXPECT_NE(stored.find("4242"), std::string::npos);

  // The account now configures the daemon; a refresh sends the token, never the password.
  ASSERT_EQ(nbl_refresh_account(&ovd_), 0);
  EXPECT_TRUE(nbl_is_configured(&ovd_));
  {
    std::lock_guard<std::mutex> g(ovd_.account_lock);
    EXPECT_EQ(ovd_.authorization, nbl_authorization_value("4242", kToken));
  }
  ASSERT_EQ(refresh_nbl_bag(&ovd_, 1), 0);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/refresh");
  EXPECT_EQ(server.requests()[1].body.find(kPassword), std::string::npos);
  {
    std::lock_guard<std::mutex> g(ovd_.account_lock);
    EXPECT_EQ(ovd_.authorization, nbl_authorization_value("4242", kToken + "-2"));
  }
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

TEST_F(NblSignInTest, TheServiceMustBeHttpsUnlessOnLoopbackAndCheckedByItsCertificate) {
  // Plain http on loopback is taken.
  {
    HttpScriptServer plain;
    plain.push(testing::scripted(200, reply_json("t1")));
    write_account("{\"person_id\": \"1\", \"service_url\": \"" + plain.url("") + "\"}");
    EXPECT_EQ(add_zarvinid_account(&ovd_, "bob", "pw"), 0);
    EXPECT_EQ(plain.request_count(), 1u);
  }
  // Plain http elsewhere is refused before anything is sent.
  write_account("{\"person_id\": \"1\", \"service_url\": \"http://sync.example.net\"}");
  EXPECT_EQ(add_zarvinid_account(&ovd_, "bob", "pw"), -1);
  // A certificate from another authority is refused; so is a refused sign-in.
  testing::TestCA stranger("someone else");
  auto bad = stranger.issue("server", {"IP:127.0.0.1"});
  HttpScriptServer untrusted(HttpScriptServer::Tls{bad.cert_pem, bad.key_pem});
  write_account("{\"person_id\": \"1\", \"service_url\": \"" + untrusted.url("") + "\"}");
  EXPECT_EQ(add_zarvinid_account(&ovd_, "bob", "pw"), -1);
  EXPECT_EQ(untrusted.request_count(), 0u);
  auto good = ca_.issue("server", {"IP:127.0.0.1"});
  HttpScriptServer refusing(HttpScriptServer::Tls{good.cert_pem, good.key_pem});
  refusing.push(testing::scripted(401, "{}"));
  write_account("{\"person_id\": \"1\", \"service_url\": \"" + refusing.url("") + "\"}");
  EXPECT_EQ(add_zarvinid_account(&ovd_, "bob", "pw"), -1);
  EXPECT_EQ(refusing.request_count(), 1u);
  EXPECT_EQ(read_file(account_file()).find("4242"), std::string::npos);  // nothing stored
}

}  // namespace
}  // namespace ovd
