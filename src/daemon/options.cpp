/*
 * Keeps the daemon's preferences and turns argv into settings. Per-account keys are built from the
 * account's current reset token, so building one reads the store first, and storing another token
 * changes the keys used from then on. The preference domain is one process-wide string behind a
 * mutex; the start-up switches it after the first argument pass and before it reads its settings.
 * The first pass fills ovd_options and state switches while there is no log yet. The second walks
 * the same argv once the workers and the IPC server have been set up, applies what needs them and
 * reports unknown arguments.
 */
#include "daemon/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "daemon/main_loop.h"
#include "daemon/ovd_state.h"
#include "platform/basalt/prefs.h"
#include "platform/dataprotect/dataprotect.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/host.h"
#include "port/uuid.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "transfer/network_browser.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Guards the string of domain_ref. ovd_prefs_domain hands out a copy, so this lock is not held
// during calls into the preference store.
std::mutex g_domain_mu;
// The string is allocated on first use and never freed, so a thread still running while the
// process exits can read it. Callers hold g_domain_mu.
std::string& domain_ref() {
  static auto* d = new std::string(kOvdPrefsDomain);
  return *d;
}

// Null stands for gethostuuid, so read_hw_uuid works without any set-up.
std::atomic<hw_uuid_reader> g_hw_reader{nullptr};

// Null and the empty string both become "dummy". Passing null or the text "dummy" therefore
// reaches the same keys, which ovd_main relies on: it uses null early and ovd->personid later.
const char* account_name(const char* person_id) {
  return person_id != nullptr && person_id[0] != '\0' ? person_id : "dummy";
}

// The host id, or 16 bytes 0xff when there is none.
void read_hw_uuid(uint8_t out[16]) {
  // Loaded once, so the pointer that is tested is the one that is called, even when a test swaps
  // it meanwhile.
  hw_uuid_reader r = g_hw_reader.load();
  const int rc = r != nullptr ? r(out) : gethostuuid(out);
  if (rc != 0) {
    OVLOG_ERR("gethostuuid: %s\n", std::strerror(errno != 0 ? errno : EINVAL));
    // A fixed value rather than random bytes: a host that has no id at any start still matches the
    // hwUUID it stored earlier.
    std::memset(out, 0xff, 16);
  }
}

// Two lower-case digits per byte, high half first: 0xa5 becomes "a5". from_hex reads back just
// this form.
std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Refuses an odd length before touching out; a bad digit is found on the way, so out may then hold
// the bytes before it. Upper-case digits are refused. "a5" gives 10 * 16 + 5 = 165, and an empty
// string gives no bytes and true.
bool from_hex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto val = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

// ---- Preferences ----

std::string ovd_prefs_domain() {
  std::lock_guard<std::mutex> g(g_domain_mu);
  return domain_ref();
}

// Moves no values: reads and writes after the call use the new domain, and what was stored under
// the old one stays there.
void ovd_set_prefs_domain(const std::string& domain) {
  std::lock_guard<std::mutex> g(g_domain_mu);
  domain_ref() = domain;
}

int ovd_prefs_synchronize() { return basalt::bs_prefs_synchronize(ovd_prefs_domain()); }

// This key must not contain the reset token, because the token is found through it;
// account_pref_key builds on the result.
std::string reset_token_key(const char* person_id) {
  return std::string(kPrefResetTokenBase) + "." + account_name(person_id);
}

// Reads the token from the store at each call. For person "p1" with token 7, "peerUUID" becomes
// "peerUUID.p1.7", and without a token "peerUUID.p1.0". Entries under an earlier token are not
// deleted, they are just no longer looked up.
std::string account_pref_key(const char* person_id, const char* base) {
  return std::string(base) + "." + account_name(person_id) + "." +
         std::to_string(get_reset_token(person_id));
}

uint64_t get_reset_token(const char* person_id) {
  auto v = basalt::bs_prefs_get_int64(ovd_prefs_domain(), reset_token_key(person_id));
  if (!v) {
    OVLOG_DEBUG("no reset token for %s\n", account_name(person_id));
    return 0;
  }
  // Undoes the signed cast of set_reset_token, so tokens of 2^63 and above survive: 2^64 - 1 is
  // stored as -1 and comes back unchanged.
  return static_cast<uint64_t>(*v);
}

// From here on account_pref_key yields other names, so a per-account value that must outlive the
// change has to be read before this call and stored again after it.
int set_reset_token(const char* person_id, uint64_t token) {
  const std::string key = reset_token_key(person_id);
  OVLOG_INFO("setting reset token %llu for %s\n", static_cast<ull>(token), key.c_str());
  basalt::bs_prefs_set_int64(ovd_prefs_domain(), key, static_cast<int64_t>(token));
  return ovd_prefs_synchronize();
}

bool copy_account_pref(const char* person_id, const char* base, uint8_t out[16]) {
  auto v = basalt::bs_prefs_get_string(ovd_prefs_domain(), account_pref_key(person_id, base));
  // When nothing is stored the parse is skipped and out keeps its old contents, so callers must
  // check the result before using it.
  return v && uuid_parse(v->c_str(), out) == 0;
}

void set_account_pref(const char* person_id, const char* base, const uint8_t* uuid) {
  const std::string key = account_pref_key(person_id, base);
  if (uuid == nullptr) {
    basalt::bs_prefs_remove(ovd_prefs_domain(), key);
    return;
  }
  // 36 characters of uuid text and the terminating NUL.
  char text[37];
  uuid_unparse_upper(uuid, text);
  basalt::bs_prefs_set_string(ovd_prefs_domain(), key, text);
}

void set_hw_uuid_reader(hw_uuid_reader reader) { g_hw_reader.store(reader); }

// After a new reset token the lookup of hwUUID fails and this returns -1 on unchanged hardware
// too, which is how a reset leads to a new peer identity. The state's indirect_uuid is read last,
// when the host has already been found to match.
int compare_prefs_uuid_to_hw_uuid(ovd_state* ovd, const char* person_id) {
  uint8_t hw[16];
  read_hw_uuid(hw);
  uint8_t stored[16];
  if (!copy_account_pref(person_id, kPrefHwUuid, stored)) {
    OVLOG_ERR("hwUUID not present\n");
    return -1;
  }
  if (std::memcmp(stored, hw, 16) != 0) {
    OVLOG_ERR("prefs_uuid doesn't match our hw_uuid\n");
    return -1;
  }
  if (!copy_account_pref(person_id, kPrefIndirectUuid, ovd->indirect_uuid)) {
    OVLOG_ERR("indirectUUID not present\n");
    return -1;
  }
  return 0;
}

// Removing peerUUID separates the account from its old data folder; get_uuid_and_data_dir stores
// the new one when the new folder exists. The result is 0 even when the store could not be
// synchronised.
int regenerate_prefs_uuid(ovd_state* ovd, const char* person_id) {
  uint8_t hw[16];
  read_hw_uuid(hw);
  uuid_generate_random(ovd->indirect_uuid);
  set_account_pref(person_id, kPrefHwUuid, hw);
  set_account_pref(person_id, kPrefIndirectUuid, ovd->indirect_uuid);
  set_account_pref(person_id, kPrefPeerUuid, nullptr);
  ovd_prefs_synchronize();
  return 0;
}

int get_default_identity_password(std::string* out) {
  const std::string domain = ovd_prefs_domain();
  auto stored = basalt::bs_prefs_get_string(domain, kPrefDefaultIdentityPassword);
  std::vector<uint8_t> blob;
  if (stored) {
    std::vector<uint8_t> plain;
    // Decoding comes first, so a value that is not hex never reaches dataprotect_unprotect. Both
    // failures leave the stored value and out as they were.
    if (!from_hex(*stored, &blob) ||
        dataprotect_unprotect(blob.data(), blob.size(), &plain) != kDataProtectOk) {
      OVLOG_ERR("the stored default identity password cannot be read\n");
      return -1;
    }
    out->assign(plain.begin(), plain.end());
    // Blanks the temporary copy; the caller owns the one in out and has to blank it, as
    // add_password_identity does.
    std::fill(plain.begin(), plain.end(), 0);
    return 0;
  }
  const std::string value = kDefaultIdentityPasswordValue;
  // Protecting comes before storing, so a failure here leaves no entry behind and the next call
  // tries again.
  const int rc = dataprotect_protect(value.data(), value.size(), &blob);
  if (rc != kDataProtectOk) {
    OVLOG_ERR("the default identity password cannot be stored protected: %d\n", rc);
    return -1;
  }
  basalt::bs_prefs_set_string(domain, kPrefDefaultIdentityPassword, to_hex(blob));
  ovd_prefs_synchronize();
  *out = value;
  return 0;
}

// ---- Command line ----

namespace {

// Whole-string, case-sensitive comparison, which is why spellings such as "-nossl" and "-noSSL"
// are listed separately.
bool is_one_of(const char* arg, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (std::strcmp(arg, n) == 0) return true;
  return false;
}

// Options that take a value, in either pass.
const std::initializer_list<const char*> kValueOptions = {
    "-l", "-log", "-unittests", "-nblserver", "-ftrserver", "-unique_seed", "-prefs_dir",
    "-user", "-user_name", "-pass", "-cert", "-cert_name", "-personid", "-computername",
    "-remap_id", "-uuid", "-root", "-exclude", "-x", "-hook", "-quotalimit"};

}  // namespace

// load_roots_and_exclusions uses this to step over values. An option missing from the list would
// have its value read as an option of its own.
bool option_takes_value(const char* arg) { return is_one_of(arg, kValueOptions); }

void parse_args_first_pass(ovd_state* ovd, ovd_options* opts, int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) opts->program = argv[0];
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    // Ends the pass at once; arguments after the help option are not read, and ovd_main prints the
    // usage and exits.
    if (is_one_of(a, {"-help", "-h", "-usage"})) {
      opts->help = true;
      return;
    }
    if (option_takes_value(a)) {
      if (i + 1 >= argc) return;  // a value option given last is ignored
      // The next argument is taken as the value whatever it looks like: in "-user -pause" the user
      // name is "-pause".
      char* v = argv[++i];
      if (is_one_of(a, {"-l", "-log"})) {
        opts->log_name = v;
      } else if (std::strcmp(a, "-unittests") == 0) {
        ovd->unittests = 1;
        opts->unittest_root = v;
      } else if (std::strcmp(a, "-nblserver") == 0) {
        opts->nblserver = v;
      } else if (std::strcmp(a, "-ftrserver") == 0) {
        opts->ftrserver = v;
      } else if (std::strcmp(a, "-unique_seed") == 0) {
        ovd->unique_seed = v;
      } else if (std::strcmp(a, "-prefs_dir") == 0) {
        opts->prefs_dir = v;
      } else if (is_one_of(a, {"-user", "-user_name"})) {
        opts->has_user_name = true;
        opts->user_name = v;
      } else if (std::strcmp(a, "-pass") == 0) {
        opts->has_pass = true;
        // The copy has to come before the blanking below. The second pass finds an empty string
        // here and steps over it.
        opts->pass = v;
        // The argument area is what /proc/<pid>/cmdline shows to every local user.
        std::memset(v, 0, std::strlen(v));
      } else if (is_one_of(a, {"-cert", "-cert_name"})) {
        opts->cert_name = v;
      } else if (std::strcmp(a, "-personid") == 0) {
        opts->personid = v;
      } else if (std::strcmp(a, "-computername") == 0) {
        // The first one wins, as in the second pass.
        if (opts->computername.empty()) opts->computername = v;
      } else if (std::strcmp(a, "-remap_id") == 0) {
        // Keeps the low eight bits: "258" gives 2. Text that is no number, and "256", give 0,
        // which make_new_peer_uuid takes as no remapping.
        ovd->remap_id = static_cast<uint8_t>(std::strtol(v, nullptr, 10) & 0xff);
      }
      // -uuid, -root, -exclude, -x, -hook and -quotalimit are for later.
      continue;
    }
    if (is_one_of(a, {"-p", "-print"})) {
      opts->print = true;
    } else if (is_one_of(a, {"-D", "-DebugMode"})) {
      opts->debug_mode = true;
    } else if (std::strcmp(a, "-nblmode") == 0) {
      opts->nblmode = true;
    } else if (std::strcmp(a, "-alwaysdownload") == 0) {
      // This and -dontautodownload write the same field, so the later of the two wins.
      ovd->autodownload = 1;
    } else if (std::strcmp(a, "-dontautodownload") == 0) {
      ovd->autodownload = 0;
    } else if (std::strcmp(a, "-trelk") == 0) {
      opts->trelk = true;
      omnivel::trelk_switch.store(1);
    } else if (std::strcmp(a, "-tesselClient") == 0) {
      ovd->tessel_client = 1;
    } else if (std::strcmp(a, "-tesselServer") == 0) {
      ovd->tessel_server = 1;
    } else if (std::strcmp(a, "-pause") == 0) {
      opts->pause = true;
    } else if (std::strcmp(a, "-iiproxy") == 0) {
      opts->iiproxy = true;
    } else if (std::strcmp(a, "-configonly") == 0) {
      opts->configonly = true;
    } else if (is_one_of(a, {"-nossl", "-noSSL"})) {
      ovd->nossl = 1;
    } else if (std::strcmp(a, "-leaks") == 0) {
      opts->leaks = true;
    }
  }
}

namespace {

void set_quota_limit(ovd_state* ovd, const char* value) {
  // Base 0 lets the prefix choose: "0x100000" is 1048576 and "010" is octal 8.
  const uint64_t limit = std::strtoull(value, nullptr, 0);
  quota_block q;
  {
    peer_state* me = ovd->this_peer;
    // Owns no mutex until one is assigned, so the same code serves a state without this_peer.
    std::unique_lock<std::mutex> g;
    if (me != nullptr) g = std::unique_lock<std::mutex>(me->lock);
    if (ovd->quota.limit == limit) return;
    ovd->quota.limit = limit;
    // Copied under the lock, so the text is formatted and logged after unlocking.
    q = ovd->quota;
  }
  char text[512];
  describe_quota(text, sizeof text, &q);
  OVLOG_INFO("setting quota limit to %s\n", text);
}

}  // namespace

// Besides failed test hooks, an argument that network_browser_parse_argv rejects also gives -1;
// ovd_main then gives up the start-up. An option that lacks its value ends the walk without an
// error.
int parse_args_second_pass(ovd_state* ovd, const ovd_options& opts, int argc, char** argv) {
  const char* program = opts.program.c_str();
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    const bool has_value = i + 1 < argc;
    if (is_one_of(a, {"-root", "-exclude", "-x"})) {
      // load_roots_and_exclusions has already handled these; just the value is skipped.
      i++;
    } else if (std::strcmp(a, "-ftrdb") == 0) {
      if (ovd->ftr_engine != nullptr) omnivel::ftr_set_debug(ovd->ftr_engine, 1, 1);
    } else if (std::strcmp(a, "-nofault") == 0) {
      ovd->fault_enabled = 0;
      // -fault does not undo this: "-nofault -fault" ends with faulting on and pre-faulting off.
      ovd->prefault_enabled = 0;
      OVLOG_NOTICE("ovd: Faulting data disabled.\n");
    } else if (std::strcmp(a, "-fault") == 0) {
      ovd->fault_enabled = 1;
      OVLOG_NOTICE("ovd: Faulting data enabled.\n");
    } else if (std::strcmp(a, "-noprefault") == 0) {
      ovd->prefault_enabled = 0;
      OVLOG_NOTICE("ovd: Pre-faulting files disabled.\n");
    } else if (std::strcmp(a, "-leaks") == 0) {
      OVLOG_NOTICE("%s: will print leaks at exit\n", "ovd.exe");
    } else if (std::strcmp(a, "-hook") == 0) {
      if (!has_value) break;
      const char* v = argv[++i];
      // The command handler is in place before the harness learns of this process through the
      // registration.
      omnivel::set_handle_harness_cmd(ovd, handle_harness_cmd);
      if (omnivel::register_test_hooks(v) != 0) {
        OVLOG_ERR("failed to register test hooks\n");
        return -1;
      }
    } else if (std::strcmp(a, "-computername") == 0) {
      if (!has_value) break;
      const char* v = argv[++i];
      if (ovd->computer_name.empty()) ovd->computer_name = v;
    } else if (is_one_of(a, {"-l", "-log", "-uuid", "-unittests", "-nblserver", "-ftrserver",
                             "-user", "-user_name", "-pass", "-prefs_dir", "-unique_seed",
                             "-cert", "-cert_name", "-personid", "-remap_id"})) {
      i++;
    } else if (is_one_of(a, {"-nblmode", "-alwaysdownload", "-dontautodownload", "-pause", "-p",
                             "-print", "-tesselClient", "-tesselServer", "-nbl-only-mode", "-D",
                             "-DebugMode", "-nossl", "-noSSL", "-configonly", "-trelk",
                             "-iiproxy"})) {
      // first-pass options
    } else if (std::strcmp(a, "-quotalimit") == 0) {
      if (!has_value) break;
      set_quota_limit(ovd, argv[++i]);
    } else {
      // Gets the index by address so that it can step over values it consumes. Negative stops the
      // start-up, 0 means the argument is not its own, and a positive result means it was taken.
      const int taken = network_browser_parse_argv(argv, argc, &i, ovd);
      if (taken < 0) return -1;
      if (taken == 0) OVLOG_ERR("%s: unknown arg: %s\n", program, a);
    }
  }
  return 0;
}

// The program name goes in twice, in the first line and in the example.
std::string usage_text(const char* program) {
  std::string u = "usage: ";
  u += program;
  u += " [options]\n"
       "  -root <path>\n"
       "      synchronise the folder at <path> (made when missing)\n"
       "  -exclude <path>, -x <path>\n"
       "      never synchronise <path>\n"
       "  -user <name>, -user_name <name>\n"
       "      the name of this device's password identity\n"
       "  -pass <password>\n"
       "      that identity's password (needs -user_name)\n"
       "  -vlans <names>, -virtual_lan_names <names>\n"
       "      virtual network names for peer discovery\n"
       "  -unittests <folder>\n"
       "      unit-test mode, with <folder> as the test root (needs -user_name)\n"
       "  -hook <harness-id>:<hook-domain-list>\n"
       "      report the hook domains to the test harness of that id\n"
       "  -domain=<domain>, -port <port>, -port=random, -nopeerlume\n"
       "      peer discovery: its domain, the HTTP port, no discovery\n"
       "  -pause\n"
       "      wait for return to be pressed at start-up\n"
       "  -leaks\n"
       "      report leaks at exit\n"
       "  -trelk\n"
       "      test hooks name each code point\n"
       "example: ";
  u += program;
  u += " -root ~/my-folder -hook 1:sync,ftr\n";
  return u;
}

}  // namespace ovd
