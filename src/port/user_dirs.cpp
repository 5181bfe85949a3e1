/*
 * Builds the daemon's per-user paths and names from environment variables, with the password
 * database as the last resort for the home folder and user name. Each call looks everything up
 * afresh; nothing is cached. An empty string means not found and is passed upwards: the library,
 * support and log paths append to the application-data path and stay empty when it is empty. No
 * folder is created or checked for existence.
 */
#include "port/user_dirs.h"
#include "port/file_shim.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace ovd {

namespace {

std::string env(const char* name) {
  const char* v = ovd_getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string();
}

// Stops at one character, so "/" stays "/" while "/tmp//" becomes "/tmp".
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

struct passwd_entry {
  std::string dir;
  std::string name;
};

passwd_entry own_passwd_entry() {
  passwd_entry out;
  long sz = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    // The passwd fields point into buf, so they are copied before buf goes away.
    if (pw.pw_dir != nullptr) out.dir = pw.pw_dir;
    if (pw.pw_name != nullptr) out.name = pw.pw_name;
  }
  return out;
}

bool is_single_component(const char* s) {
  return s != nullptr && *s != '\0' && std::strchr(s, '/') == nullptr && std::strcmp(s, ".") != 0 &&
         std::strcmp(s, "..") != 0;
}

}  // namespace

std::string get_home_dir_path() {
  std::string p = env("USERPROFILE");
  if (p.empty()) p = env("HOME");
  if (p.empty()) p = own_passwd_entry().dir;
  return p.empty() ? p : strip_trailing_slashes(p);
}

std::string get_slash_tmp_path() {
  std::string p = env("TMPDIR");
  if (p.empty() || p[0] != '/') p = "/tmp";
  return strip_trailing_slashes(p);
}

std::string get_app_data_path() {
  std::string p = env("APPDATA");
  if (p.empty()) p = env("XDG_DATA_HOME");
  // A relative APPDATA leads straight to the home default; XDG_DATA_HOME is consulted only when
  // APPDATA is empty.
  if (p.empty() || p[0] != '/') {
    std::string home = get_home_dir_path();
    if (home.empty()) return {};
    p = home + "/.local/share";
  }
  return strip_trailing_slashes(p);
}

std::string get_lib_path() {
  std::string a = get_app_data_path();
  return a.empty() ? a : a + "/Zarvin Computer";
}

std::string get_lib_app_support_omnivel_path() {
  std::string a = get_app_data_path();
  return a.empty() ? a : a + "/Zarvin Computer/Omnivel";
}

std::string get_user_name() {
  std::string n = env("USERNAME");
  if (n.empty()) n = env("USER");
  if (n.empty()) n = own_passwd_entry().name;
  return n;
}

std::string init_log_dir_path(const char* log_name) {
  std::string name = (log_name != nullptr && *log_name != '\0') ? log_name : get_user_name();
  // Applies to the user name as well as to log_name.
  if (!is_single_component(name.c_str())) return {};
  std::string a = get_app_data_path();
  if (a.empty()) return {};
  return a + "/Zarvin Computer/Omnivel/logs/" + name;
}

}  // namespace ovd
