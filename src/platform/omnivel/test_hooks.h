// Test hooks: named points in the daemon's life ("lifecycle idle\n", kill points before db writes)
// are reported to a test harness when one listens.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

namespace ovd::omnivel {

// When set, code points report "all <file>:<line>" instead of their lifecycle text, so that a
// harness can name every kill point.
extern std::atomic<int> trelk_switch;

// Sends one hook text of len bytes to whoever listens. Returns 0 (also when nobody listens).
int send_test_hook(const char* text, size_t len);

// Installs the receiver of hook texts (tests, or the harness connection); an empty function
// removes it.
void set_test_hook_receiver(std::function<void(std::string_view text)> receiver);

}  // namespace ovd::omnivel
