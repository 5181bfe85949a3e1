// A fresh daemon record with its per-user folders and preferences in a temp folder, and an
// injected host id.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "daemon/options.h"
#include "daemon/ovd_state.h"
#include "platform/basalt/prefs.h"
#include "support/temp_dir.h"

namespace ovd::testing {

inline uint8_t g_fake_hw[16];
inline int fake_hw_reader(uint8_t out[16]) {
  std::memcpy(out, g_fake_hw, 16);
  return 0;
}

class DaemonFixture {
 public:
  DaemonFixture() {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.sub("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir_.sub("data").c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("USERPROFILE");
    basalt::bs_prefs_forget_all();
    ovd_set_prefs_domain(kOvdPrefsDomain);
    std::memset(g_fake_hw, 0x11, 16);
    set_hw_uuid_reader(fake_hw_reader);
    reset();
  }
  ~DaemonFixture() {
    set_hw_uuid_reader(nullptr);
    basalt::bs_prefs_forget_all();
  }
  // A new record, as a new start has (the preferences stay).
  void reset() {
    state_ = std::make_unique<ovd_state>();
    init_ovd_state(state_.get());
  }
  ovd_state* ovd() { return state_.get(); }
  TempDir& dir() { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<ovd_state> state_;
};

}  // namespace ovd::testing
