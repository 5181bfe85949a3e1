// Test hooks: named points in the daemon's life ("lifecycle idle\n", kill points before db writes)
// are reported to a test harness when one listens.
//
// The harness listens on the Unix socket "harness.<id>" in the per-user runtime folder and must
// run as the same user. register_test_hooks("<id>:<domain>,<domain>...") connects to it; from then
// on every hook text whose first word is one of the domains (or every text with the domain
// "all") is written to it, and the sending thread waits for one answer line, which goes to the
// command handler. A handler result of 1 detaches the harness (no further hooks are sent); 0 and
// -1 keep it. A termination interrupts every wait, and later hooks no longer wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ovd {
struct ovd_state;
}

namespace ovd::omnivel {

// When set, code points report "all <file>:<line>" instead of their lifecycle text, so that a
// harness can name every kill point.
extern std::atomic<int> trelk_switch;

// Sends one hook text of len bytes to whoever listens. Returns 0 (also when nobody listens).
int send_test_hook(const char* text, size_t len);

// Installs the receiver of hook texts (tests, or the harness connection); an empty function
// removes it.
void set_test_hook_receiver(std::function<void(std::string_view text)> receiver);

// The handler of the harness's answer lines; it gets the line with its newline.
using harness_cmd_handler = int (*)(ovd_state* ovd, const char* cmd);
void set_handle_harness_cmd(ovd_state* ovd, harness_cmd_handler handler);

// Connects to the harness named in spec ("<id>:<domains>"), or with an open connection to the
// same id replaces its domains. 0, or -1 (logged) for a malformed spec, a harness that is not
// there or runs as another user.
int register_test_hooks(const char* spec);
// Interrupts any wait for the harness and makes later ones return at once. Safe to call from a
// signal handler.
void interrupt_test_hooks();
// Sleeps up to seconds, less when interrupted. 0 after the whole time, EINTR when interrupted.
int test_hooks_alertable_sleep(int seconds);
// Closes the harness connection.
void shutdown_test_hooks();

// The socket path of a harness id in the runtime folder. 0, EINVAL for an id that is not made of
// letters, digits, '-' and '_' (at most 64), or the runtime folder's error.
int test_harness_socket_path(const std::string& id, std::string* out);

}  // namespace ovd::omnivel
