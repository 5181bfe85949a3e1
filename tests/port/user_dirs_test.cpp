/*
 * Checks which environment variables decide each directory path and in what order, comparing path
 * text only. ScopedEnv overrides a variable and puts it back at scope end; the environment belongs
 * to the whole process, so a leftover would reach later tests.
 */
#include "port/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace ovd {
namespace {

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    const char* old = ::getenv(name);
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (old != nullptr) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was unset, which differs from set but empty. Nested
    // overrides unwind in reverse order.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDirs, VariablesFirstThenXdg) {
  ScopedEnv a("APPDATA", std::nullopt), x("XDG_DATA_HOME", std::nullopt),
      h("HOME", std::string("/home/pat")), up("USERPROFILE", std::nullopt),
      un("USERNAME", std::string("pat"));
  EXPECT_EQ(get_home_dir_path(), "/home/pat");
  EXPECT_EQ(get_app_data_path(), "/home/pat/.local/share");
  EXPECT_EQ(get_lib_path(), "/home/pat/.local/share/Zarvin Computer");
  EXPECT_EQ(get_lib_app_support_omnivel_path(), "/home/pat/.local/share/Zarvin Computer/Omnivel");
  // Without a name, the log folder takes the one in USERNAME.
  EXPECT_EQ(init_log_dir_path(nullptr), "/home/pat/.local/share/Zarvin Computer/Omnivel/logs/pat");
  EXPECT_EQ(init_log_dir_path("custom"),
            "/home/pat/.local/share/Zarvin Computer/Omnivel/logs/custom");
  {
    ScopedEnv x2("XDG_DATA_HOME", std::string("/data/"));
    // The trailing slash of "/data/" must not be doubled.
    EXPECT_EQ(get_lib_path(), "/data/Zarvin Computer");
    ScopedEnv a2("APPDATA", std::string("/appdata"));
    // APPDATA wins although XDG_DATA_HOME is still set.
    EXPECT_EQ(get_lib_path(), "/appdata/Zarvin Computer");
    ScopedEnv up2("USERPROFILE", std::string("/profile"));
    EXPECT_EQ(get_home_dir_path(), "/profile");
  }
}

TEST(UserDirs, LogNameMustBeOneComponent) {
  ScopedEnv a("APPDATA", std::string("/appdata"));
  EXPECT_EQ(init_log_dir_path("../escape"), "");
  EXPECT_EQ(init_log_dir_path(".."), "");
  EXPECT_EQ(init_log_dir_path("a/b"), "");
}

}  // namespace
}  // namespace ovd
