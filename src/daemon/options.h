// The daemon's configuration: its command line, read in two passes by the start-up, and its
// preferences in the domain "com.zarvin.ovd" (a domain of its own in unit-test mode): the reset
// token of each account and the per-account uuids that decide whether this device keeps its peer
// identity across starts.
//
// Per-account keys are "<base>.<person id or dummy>.<that account's reset token>", so storing a
// new reset token leaves the next start without the uuids of the new key: it then makes a new
// peer uuid and a new data folder.
#pragma once

#include <cstdint>
#include <string>

namespace ovd {

struct ovd_state;

// ---- Preferences ----

constexpr const char* kOvdPrefsDomain = "com.zarvin.ovd";
constexpr const char* kPrefLogLevel = "logLevel";
constexpr const char* kPrefTesselServerHost = "kOVCollectionTesselServerHostName";
constexpr const char* kPrefVlan = "kOVvlan";
constexpr const char* kPrefSyncEnabled = "kOVSyncEnabledKey";
constexpr const char* kPrefIdleQuitInterval = "idleQuitInterval";
constexpr const char* kPrefResetTokenBase = "kOVUserResetToken";
constexpr const char* kPrefHwUuid = "hwUUID";
constexpr const char* kPrefIndirectUuid = "indirectUUID";
constexpr const char* kPrefPeerUuid = "peerUUID";
// The password of the default identity (-user_name without -pass), stored protected; one value
// on every device of the user, so that they recognise each other.
constexpr const char* kPrefDefaultIdentityPassword = "defaultIdentityPassword";
constexpr const char* kDefaultIdentityPasswordValue = "ovd-default";  // 11 characters

// The domain in use: "com.zarvin.ovd" until the start-up switches to a unit-test domain.
std::string ovd_prefs_domain();
void ovd_set_prefs_domain(const std::string& domain);
// Writes the domain's pending changes. 0, or an errno code (logged by the store).
int ovd_prefs_synchronize();

// "kOVUserResetToken.<person id or dummy>".
std::string reset_token_key(const char* person_id);
// "<base>.<person id or dummy>.<reset token>".
std::string account_pref_key(const char* person_id, const char* base);

// The stored reset token of the account; 0 when none or not a number.
uint64_t get_reset_token(const char* person_id);
// Stores the token (as a signed 64-bit number) and synchronises. 0, or the store's errno code.
int set_reset_token(const char* person_id, uint64_t token);
// True with the uuid when the per-account key holds a uuid text.
bool copy_account_pref(const char* person_id, const char* base, uint8_t out[16]);
// Writes the upper-case uuid text under the per-account key, or removes it for a null uuid.
// Does not synchronise.
void set_account_pref(const char* person_id, const char* base, const uint8_t* uuid);

// Where the host id comes from (gethostuuid unless a test replaces it; null: back to it).
using hw_uuid_reader = int (*)(uint8_t out[16]);
void set_hw_uuid_reader(hw_uuid_reader reader);

// 0 when hwUUID is stored and equals the host id and indirectUUID is stored (read into
// indirect_uuid); -1 otherwise.
int compare_prefs_uuid_to_hw_uuid(ovd_state* ovd, const char* person_id);
// Stores the host id as hwUUID and a new indirectUUID, removes peerUUID, synchronises. 0.
int regenerate_prefs_uuid(ovd_state* ovd, const char* person_id);

// The default identity password, read protected from the preferences; stored there (protected)
// with its default value when missing. Never logged. 0, or -1 when it can be neither read nor
// made (a stored value that cannot be unprotected is not replaced).
int get_default_identity_password(std::string* out);

// ---- Command line ----

// What the first pass found that the start-up needs besides the daemon state.
struct ovd_options {
  std::string program = "ovd";
  bool help = false;
  std::string log_name;  // -l, -log
  bool print = false;
  bool debug_mode = false;
  std::string unittest_root;  // -unittests
  bool nblmode = false;
  std::string nblserver, ftrserver;
  std::string prefs_dir;
  bool pause = false;
  bool has_user_name = false;
  std::string user_name;
  bool has_pass = false;
  std::string pass;  // never logged
  std::string cert_name;
  bool iiproxy = false;
  std::string personid;  // -personid
  bool configonly = false;
  std::string computername;  // first -computername
  bool leaks = false;
  bool trelk = false;
};

// First pass, before logging: fills opts and the daemon state's switches. Unknown arguments and a
// value option given last are passed over. The -pass value is copied and then blanked in argv,
// so that other users cannot read it from the process's command line.
void parse_args_first_pass(ovd_state* ovd, ovd_options* opts, int argc, char** argv);

// Second pass, once the IPC server runs. 0, or -1 when the test hooks could not be registered.
int parse_args_second_pass(ovd_state* ovd, const ovd_options& opts, int argc, char** argv);

// The usage text for the program name.
std::string usage_text(const char* program);

// Whether an argument of the second pass takes a value (for the start-up's other walks).
bool option_takes_value(const char* arg);

}  // namespace ovd
