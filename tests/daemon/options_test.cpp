// The command line's two passes, the per-account preference keys, the host-id check and the
// sync-enabled setting.
#include "daemon/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "platform/basalt/prefs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "daemon_fixture.h"

namespace ovd {
namespace {

using testing::DaemonFixture;
using testing::LogCapture;

// argv as main gets it: writable strings.
struct Argv {
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& s : args) ptrs.push_back(s.data());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> args;
  std::vector<char*> ptrs;
};

struct FirstPassCase {
  std::vector<std::string> args;
  std::function<void(const ovd_state&, const ovd_options&)> check;
};

TEST(FirstPass, ArgumentsToStateAndOptions) {
  const std::vector<FirstPassCase> cases = {
      {{"ovd", "-unittests", "/t", "-user_name", "bob", "-log", "x1"},
       [](const ovd_state& s, const ovd_options& o) {
         EXPECT_EQ(s.unittests, 1);
         EXPECT_EQ(o.unittest_root, "/t");
         EXPECT_TRUE(o.has_user_name);
         EXPECT_EQ(o.user_name, "bob");
         EXPECT_EQ(o.log_name, "x1");
       }},
      // A value option given last is ignored, and so is everything it would have taken.
      {{"ovd", "-user_name"},
       [](const ovd_state&, const ovd_options& o) { EXPECT_FALSE(o.has_user_name); }},
      // A value is never read as an option: -log's value "-configonly" is a name.
      {{"ovd", "-log", "-configonly"},
       [](const ovd_state&, const ovd_options& o) {
         EXPECT_EQ(o.log_name, "-configonly");
         EXPECT_FALSE(o.configonly);
       }},
      {{"ovd", "-dontautodownload", "-tesselClient", "-nblmode", "-p", "-D", "-configonly"},
       [](const ovd_state& s, const ovd_options& o) {
         EXPECT_EQ(s.autodownload, 0);
         EXPECT_EQ(s.tessel_client, 1);
         EXPECT_TRUE(o.nblmode);
         EXPECT_TRUE(o.print);
         EXPECT_TRUE(o.debug_mode);
         EXPECT_TRUE(o.configonly);
       }},
      {{"ovd", "-remap_id", "261", "-unique_seed", "s7", "-cert", "c1", "-uuid", "-user"},
       [](const ovd_state& s, const ovd_options& o) {
         EXPECT_EQ(s.remap_id, 5);  // the low byte of 261
         EXPECT_EQ(s.unique_seed, "s7");
         EXPECT_EQ(o.cert_name, "c1");
         EXPECT_FALSE(o.has_user_name);  // "-user" was -uuid's value
       }},
      {{"ovd", "-computername", "first", "-computername", "second", "-bogus"},
       [](const ovd_state&, const ovd_options& o) { EXPECT_EQ(o.computername, "first"); }},
      {{"ovd", "-h", "-user_name", "bob"},
       [](const ovd_state&, const ovd_options& o) {
         EXPECT_TRUE(o.help);
         EXPECT_FALSE(o.has_user_name);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ovd_state s;
    init_ovd_state(&s);
    ovd_options o;
    Argv a(c.args);
    parse_args_first_pass(&s, &o, a.argc(), a.argv());
    c.check(s, o);
  }
}

TEST(FirstPass, PassIsKeptAndBlankedInTheArgumentArea) {
  ovd_state s;
  ovd_options o;
  Argv a({"ovd", "-user_name", "bob", "-pass", "hunter22", "-log", "z"});
  parse_args_first_pass(&s, &o, a.argc(), a.argv());
  EXPECT_TRUE(o.has_pass);
  EXPECT_EQ(o.pass, "hunter22");
  EXPECT_EQ(std::string(a.argv()[4]), "");
  EXPECT_EQ(std::string(a.args[4].c_str(), 8), std::string(8, '\0'));
  EXPECT_EQ(o.log_name, "z");  // the pass after it is unchanged
}

TEST(SecondPass, SkippedValuesQuotaOnceAndUnknownArguments) {
  DaemonFixture f;
  LogCapture log;
  ovd_options o;
  Argv a({"ovd", "-cert", "-pass", "-uuid", "1234", "-quotalimit", "0x100000", "-quotalimit",
          "0x100000", "-weird", "-computername", "box", "-root", "/r", "-log"});
  ASSERT_EQ(parse_args_second_pass(f.ovd(), o, a.argc(), a.argv()), 0);
  EXPECT_EQ(f.ovd()->quota.limit, 1048576u);
  int quota_lines = 0, unknown = 0;
  for (const auto& l : log.lines()) {
    if (l.find("setting quota limit to limit=1048576") != std::string::npos) quota_lines++;
    if (l.find("unknown arg") != std::string::npos) {
      unknown++;
      EXPECT_NE(l.find("unknown arg: -weird"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(quota_lines, 1);
  EXPECT_EQ(unknown, 1);  // -cert's value "-pass", -uuid's value and -root's value are skipped
  EXPECT_EQ(f.ovd()->computer_name, "box");
}

TEST(SecondPass, FaultOptionsAndAFailedHookRegistration) {
  DaemonFixture f;
  ovd_options o;
  Argv a({"ovd", "-fault", "-noprefault"});
  f.ovd()->prefault_enabled = 1;
  ASSERT_EQ(parse_args_second_pass(f.ovd(), o, a.argc(), a.argv()), 0);
  EXPECT_EQ(f.ovd()->fault_enabled, 1);
  EXPECT_EQ(f.ovd()->prefault_enabled, 0);
  LogCapture log;
  Argv h({"ovd", "-hook", "no-such-harness-xyz:lifecycle"});
  EXPECT_EQ(parse_args_second_pass(f.ovd(), o, h.argc(), h.argv()), -1);
  EXPECT_TRUE(log.contains("failed to register test hooks"));
}

TEST(AccountPrefs, KeysCarryThePersonAndTheResetToken) {
  DaemonFixture f;
  uint8_t u[16], out[16];
  std::memset(u, 0xab, 16);
  EXPECT_EQ(account_pref_key("12345", kPrefPeerUuid), "peerUUID.12345.0");
  set_account_pref("12345", kPrefPeerUuid, u);
  ASSERT_EQ(ovd_prefs_synchronize(), 0);
  basalt::bs_prefs_forget_all();
  ASSERT_TRUE(copy_account_pref("12345", kPrefPeerUuid, out));
  EXPECT_EQ(std::memcmp(out, u, 16), 0);
  EXPECT_EQ(basalt::bs_prefs_get_string(ovd_prefs_domain(), "peerUUID.12345.0"),
            std::optional<std::string>("ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB"));

  ASSERT_EQ(set_reset_token("12345", 7), 0);
  basalt::bs_prefs_forget_all();
  EXPECT_EQ(get_reset_token("12345"), 7u);
  EXPECT_EQ(basalt::bs_prefs_get_int64(ovd_prefs_domain(), "kOVUserResetToken.12345"),
            std::optional<int64_t>(7));
  EXPECT_EQ(account_pref_key("12345", kPrefPeerUuid), "peerUUID.12345.7");
  EXPECT_FALSE(copy_account_pref("12345", kPrefPeerUuid, out));

  // No person id: every per-account key uses "dummy".
  EXPECT_EQ(reset_token_key(nullptr), "kOVUserResetToken.dummy");
  EXPECT_EQ(account_pref_key(nullptr, kPrefHwUuid), "hwUUID.dummy.0");
  // A reset token that is not a number reads as none.
  basalt::bs_prefs_set_string(ovd_prefs_domain(), "kOVUserResetToken.dummy", "9");
  EXPECT_EQ(get_reset_token(nullptr), 0u);
}

TEST(AccountPrefs, HostIdCheckAfterRegenerationAndAfterAMove) {
  DaemonFixture f;
  LogCapture log;
  EXPECT_EQ(compare_prefs_uuid_to_hw_uuid(f.ovd(), "p1"), -1);
  EXPECT_TRUE(log.contains("hwUUID not present"));
  uint8_t u[16];
  std::memset(u, 1, 16);
  set_account_pref("p1", kPrefPeerUuid, u);
  ASSERT_EQ(regenerate_prefs_uuid(f.ovd(), "p1"), 0);
  uint8_t indirect[16];
  std::memcpy(indirect, f.ovd()->indirect_uuid, 16);
  EXPECT_FALSE(copy_account_pref("p1", kPrefPeerUuid, u));  // removed
  f.reset();
  EXPECT_EQ(compare_prefs_uuid_to_hw_uuid(f.ovd(), "p1"), 0);
  EXPECT_EQ(std::memcmp(f.ovd()->indirect_uuid, indirect, 16), 0);
  testing::g_fake_hw[0] ^= 1;  // another machine
  EXPECT_EQ(compare_prefs_uuid_to_hw_uuid(f.ovd(), "p1"), -1);
  EXPECT_TRUE(log.contains("prefs_uuid doesn't match our hw_uuid"));
}

TEST(DefaultIdentityPassword, StoredProtectedAndTheSameOnTheNextStart) {
  DaemonFixture f;
  ::setenv("APPDATA", f.dir().sub("appdata").c_str(), 1);
  std::string first, second;
  ASSERT_EQ(get_default_identity_password(&first), 0);
  EXPECT_EQ(first.size(), 11u);
  basalt::bs_prefs_forget_all();
  ASSERT_EQ(get_default_identity_password(&second), 0);
  EXPECT_EQ(first, second);
  const std::string file = testing::read_file(basalt::bs_prefs_file_path(ovd_prefs_domain()));
  EXPECT_NE(file.find(kPrefDefaultIdentityPassword), std::string::npos);
  EXPECT_EQ(file.find(first), std::string::npos);  // never in the clear
  ::unsetenv("APPDATA");
}

TEST(SyncEnabled, OnlyTheBooleanTrueEnables) {
  DaemonFixture f;
  EXPECT_FALSE(service_sync_enabled());
  basalt::bs_prefs_set_int64(ovd_prefs_domain(), kPrefSyncEnabled, 1);
  EXPECT_FALSE(service_sync_enabled());
  basalt::bs_prefs_set_string(ovd_prefs_domain(), kPrefSyncEnabled, "true");
  EXPECT_FALSE(service_sync_enabled());
  ASSERT_EQ(_service_sync_set(f.ovd(), true), 0);
  EXPECT_EQ(f.ovd()->sync_setting_changed.load(), 1);
  basalt::bs_prefs_forget_all();
  EXPECT_TRUE(service_sync_enabled());
  ASSERT_EQ(_service_sync_set(f.ovd(), false), 0);
  EXPECT_FALSE(service_sync_enabled());
  // A store that cannot be written says so.
  f.dir().write_file("blocked", "x");
  ovd_set_prefs_domain("/" + f.dir().sub("blocked") + "/d");
  EXPECT_NE(_service_sync_set(f.ovd(), true), 0);
  ovd_set_prefs_domain(kOvdPrefsDomain);
}

}  // namespace
}  // namespace ovd
