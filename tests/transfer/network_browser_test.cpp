#include "transfer/network_browser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "platform/basalt/prefs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/collection.h"

namespace ovd {
namespace {

using testing::LogCapture;

// What the fake discovery and server saw.
struct recorded {
  std::vector<std::string> calls;
  std::vector<std::set<std::string>> announced;
  std::string domain;
  std::set<std::string> vlans;
  bool server_ok = true;
  std::string connected_host;
  int connected_port = 0;
};
recorded* g_rec = nullptr;

network_browser_services recording_services() {
  network_browser_services s = network_browser_default_services();
  s.start_http_server = [](ovd_state*) {
    g_rec->calls.push_back("server");
    return g_rec->server_ok;
  };
  s.connect_to_host_port = [](ovd_state*, const char* host, int port) {
    g_rec->connected_host = host;
    g_rec->connected_port = port;
    return 0;
  };
  s.setup_client = [](ovd_state*, const char* domain, const std::set<std::string>& vlans) {
    g_rec->calls.push_back("setup");
    g_rec->domain = domain;
    g_rec->vlans = vlans;
    return 0;
  };
  s.resume = [](const char*) {
    g_rec->calls.push_back("resume");
    return 0;
  };
  s.update_identity = [](const char*, const std::string&, const std::set<std::string>& cols) {
    g_rec->calls.push_back("update");
    g_rec->announced.push_back(cols);
  };
  s.remove_identity = [](const char*, const std::string&) { g_rec->calls.push_back("remove"); };
  return s;
}

class NetworkBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    services_ = recording_services();
    network_browser_set_services(&services_);
  }
  void TearDown() override {
    network_browser_set_services(nullptr);
    g_rec = nullptr;
  }
  int parse(std::vector<std::string> args, int* index_out = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    int i = 0;
    const int rc = network_browser_parse_argv(argv.data(), static_cast<int>(argv.size()), &i, &ovd_);
    if (index_out != nullptr) *index_out = i;
    return rc;
  }
  identity make(const char* user, uint32_t type = kIdentityPassword) {
    identity id;
    make_identity(&id, type, 0, user, static_cast<uint32_t>(std::strlen(user) + 1), "secret", 6,
                  nullptr, nullptr);
    return id;
  }

  recorded rec_;
  network_browser_services services_{};
  ovd_state ovd_;
};

TEST_F(NetworkBrowserTest, OptionsAndTheirUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    int index;  // of the last argument taken
    int port;
    uint32_t flags;
    const char* vlans;
  };
  const std::vector<Case> cases = {
      {{"-local"}, 1, 0, 7, kNetworkBrowserLocalDomainFlag, ""},
      {{"-domain=local"}, 1, 0, 7, kNetworkBrowserLocalDomainFlag, ""},
      {{"-nopeerlume"}, 1, 0, 7, kNetworkBrowserDisabledFlag, ""},
      {{"-unittests"}, 1, 0, 7, kNetworkBrowserUnitTestFlag, ""},
      {{"-zyx"}, 1, 0, 7, kNetworkBrowserUnitTestFlag, ""},
      {{"-port", "4000"}, 1, 1, 4000, 0, ""},
      {{"-port", "0x10"}, 1, 1, 16, 0, ""},
      {{"-port", "010"}, 1, 1, 8, 0, ""},
      {{"-port", "65535"}, 1, 1, 65535, 0, ""},
      {{"-port", "65536"}, -1, 1, 7, 0, ""},
      {{"-port", "-1"}, -1, 1, 7, 0, ""},
      {{"-port", "12ab"}, -1, 1, 7, 0, ""},
      {{"-port"}, -1, 0, 7, 0, ""},
      {{"-port=random"}, 1, 0, 0, 0, ""},
      {{"-vlans", "a,b"}, 1, 1, 7, 0, "a,b"},
      {{"-virtual_lan_names", "lab"}, 1, 1, 7, 0, "lab"},
      {{"-vlans"}, -1, 0, 7, 0, ""},
      {{"-virtual_lan_names"}, -1, 0, 7, 0, ""},
      {{"-Local"}, 0, 0, 7, 0, ""},
      {{"-root", "x"}, 0, 0, 7, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ovd_.port = 7;
    ovd_.browser_flags = 0;
    ovd_.vlan_names.clear();
    int index = -1;
    EXPECT_EQ(parse(c.args, &index), c.rc);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(ovd_.port, c.port);
    EXPECT_EQ(ovd_.browser_flags, c.flags);
    EXPECT_EQ(ovd_.vlan_names, c.vlans);
  }
}

TEST_F(NetworkBrowserTest, CompletingTheOptions) {
  struct Case {
    bool unittests;
    int port;
    uint32_t flags;
    std::string vlans;
    int want_port;
    uint32_t want_flags;
    std::set<std::string> want_set;
    bool warn_domain;
    bool warn_port;
  };
  const uint32_t local = kNetworkBrowserLocalDomainFlag;
  const uint32_t ut = kNetworkBrowserUnitTestFlag;
  const std::vector<Case> cases = {
      {true, 4000, 0, "", 0, ut | local, {""}, true, true},
      {true, 0, local, "", 0, ut | local, {""}, false, false},
      {false, 4000, 0, "a,,b", 4000, 0, {"a", "b"}, false, false},
      {false, 0, 0, ",lab,", 0, 0, {"lab"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vlans + " " + std::to_string(c.port));
    LogCapture log;
    ovd_.unittests = c.unittests ? 1 : 0;
    ovd_.port = c.port;
    ovd_.browser_flags = c.flags;
    ovd_.vlan_names = c.vlans;
    EXPECT_EQ(massage_network_browser_options(&ovd_), 1);
    EXPECT_EQ(ovd_.port, c.want_port);
    EXPECT_EQ(ovd_.browser_flags, c.want_flags);
    EXPECT_EQ(configured_identities(&ovd_).vlan_set, c.want_set);
    EXPECT_EQ(log.contains("WARNING: setting kNetworkBrowserLocalDomainFlag"), c.warn_domain);
    EXPECT_EQ(log.contains("WARNING: cannot supply -port with -unittests, clearing it"), c.warn_port);
  }
}

TEST_F(NetworkBrowserTest, AcceptingStartsTheServerThenDiscovery) {
  struct Case {
    uint32_t flags;
    const char* domain;
    bool server_ok;
    int rc;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {0, "", true, 0, {"server", "setup", "resume"}},
      {kNetworkBrowserLocalDomainFlag, "local.", true, 0, {"server", "setup", "resume"}},
      {kNetworkBrowserDisabledFlag | kNetworkBrowserLocalDomainFlag, "__disabled__", true, 0,
       {"server", "setup", "resume"}},
      {0, "", false, -1, {"server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    rec_ = recorded{};
    rec_.server_ok = c.server_ok;
    ovd_state ovd;
    ovd.browser_flags = c.flags;
    ovd.vlan_names = "x,y";
    ovd.tessel_server_host = "aux.example";
    EXPECT_EQ(network_browser_accepting(&ovd), 0);
    EXPECT_EQ(accept_connections(&ovd), c.rc);
    EXPECT_EQ(rec_.calls, c.calls);
    EXPECT_EQ(network_browser_accepting(&ovd), c.rc == 0 ? 1 : 0);
    if (c.rc != 0) continue;
    EXPECT_EQ(rec_.domain, c.domain);
    EXPECT_EQ(rec_.vlans, (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(rec_.connected_host, "aux.example");
    EXPECT_EQ(rec_.connected_port, kTesselServerPort);
  }
}

TEST_F(NetworkBrowserTest, IdentityOperationsAnnounceAndWithdraw) {
  identity a = make("a@example");
  collection_info one;
  one.name = "one";
  identity m;
  copy_identity(&m, a);
  one.identities.push_back(std::move(m));
  collection_info two;
  two.name = "two";
  identity m2;
  copy_identity(&m2, a);
  two.identities.push_back(std::move(m2));

  // Added to one collection twice: announced twice, listed once.
  publish_collection_identities(&one, &ovd_);
  publish_collection_identities(&one, &ovd_);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"update", "update"}));
  EXPECT_EQ(rec_.announced.back(), (std::set<std::string>{"one"}));
  publish_collection_identities(&two, &ovd_);
  EXPECT_EQ(rec_.announced.back(), (std::set<std::string>{"one", "two"}));

  // Removing one of two collections keeps the entry and tells discovery nothing.
  rec_.calls.clear();
  withdraw_collection_identities("two", 1, &ovd_, &a);
  EXPECT_TRUE(rec_.calls.empty());
  identity found;
  EXPECT_TRUE(find_configured_identity(&ovd_, "a@example", 10, &found));
  // Removing the last collection of an identity never published withdraws it.
  withdraw_collection_identities("one", 1, &ovd_, &a);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"remove"}));
  EXPECT_FALSE(find_configured_identity(&ovd_, "a@example", 10, &found));

  // A published identity stays while it is published; a placeholder certificate is ignored.
  rec_.calls.clear();
  network_browser_publish_identity(&ovd_, a);
  publish_collection_identities(&one, &ovd_);
  withdraw_collection_identities("one", 1, &ovd_, &a);
  EXPECT_TRUE(find_configured_identity(&ovd_, "a@example", 10, &found));
  network_browser_unpublish_identity(&ovd_, a);
  EXPECT_FALSE(find_configured_identity(&ovd_, "a@example", 10, &found));
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"update", "update", "remove"}));
  rec_.calls.clear();
  network_browser_publish_identity(&ovd_, make("<placeholder>", kIdentityCertificate));
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(NetworkBrowserTest, PrimaryAccountAndLocalIdentities) {
  testing::TempDir dir;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_value = saved != nullptr ? saved : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  ovd_.unittests = 1;
  ovd_.user_name = "bob";
  EXPECT_EQ(copy_primary_account_id(&ovd_), "bob");
  ovd_.unittests = 0;
  // No account file: none (and nothing kept, so a later file is read).
  EXPECT_EQ(copy_primary_account_id(&ovd_), "");
  const std::string path = basalt::bs_prefs_file_path("NimbrelAccounts");
  ASSERT_FALSE(path.empty());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << R"({"Accounts":[{"AccountID":"first@example"},{"AccountID":"x"}]})";
  EXPECT_EQ(copy_primary_account_id(&ovd_), "first@example");
  std::ofstream(path) << R"({"Accounts":[{"AccountID":"second@example"}]})";
  EXPECT_EQ(copy_primary_account_id(&ovd_), "first@example") << "kept for the process's life";
  if (saved != nullptr) {
    setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }

  int flag = 1;
  std::vector<identity> x(1), y, z;
  copy_local_identities(&flag, &x, &y, &z);
  EXPECT_EQ(flag, 0);
  EXPECT_TRUE(x.empty() && y.empty() && z.empty());
}

}  // namespace
}  // namespace ovd
