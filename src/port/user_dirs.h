// Per-user folders of the daemon. Each folder comes from its environment variable when that is
// set (APPDATA, USERPROFILE, USERNAME, as the daemon has always read them), else from the Linux
// equivalent: $XDG_DATA_HOME or ~/.local/share, $HOME, the login name.
#pragma once

#include <string>

namespace ovd {

// The user's home folder; empty when none can be found.
std::string get_home_dir_path();
// The folder for temporary files ($TMPDIR, else /tmp), without a trailing slash.
std::string get_slash_tmp_path();
// The per-user application-data folder (APPDATA's place); empty when none can be found.
std::string get_app_data_path();
// "<app data>/Zarvin Computer"; empty when there is no application-data folder.
std::string get_lib_path();
// "<app data>/Zarvin Computer/Omnivel"; empty when there is no application-data folder.
std::string get_lib_app_support_omnivel_path();
// The user's login name; empty when unknown.
std::string get_user_name();
// "<app data>/Zarvin Computer/Omnivel/logs/<name>", the name being log_name or else the user's
// name; empty when either part is missing or log_name is not a single path component.
std::string init_log_dir_path(const char* log_name);

}  // namespace ovd
