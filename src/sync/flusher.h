// The sync engine's control: the sync serializer, which lets one metadata exchange run at a time
// over all peers, and the reset-token rule, by which a device that meets a newer reset token of
// its own network stores it and starts again under a new identity.
#pragma once

#include <cstdint>

namespace ovd {

struct ovd_state;
struct peer_state;

// Takes the serializer for the peer's exchange (blocking while another runs), records the
// peer's sync start time and its alias as holder, and wakes the main loop. A lock that fails
// ends the process.
void take_sync_serializer(peer_state* peer);
// Wakes the main loop, clears the start time and the holder and lets the serializer go.
void release_sync_serializer(peer_state* peer);

// The result of handle_reset_token that refuses the peer.
constexpr int kResetTokenOlder = 22;

// Compares a reset token that came with a peer's init (or in a reply header) with this device's.
// sender is the record of the peer it came from, or null for the cloud service. A newer token is
// adopted (this device has none yet) or acted on (stored, then a relaunch) only when it comes
// from the cloud service or from a peer that proved this device's first identity; from any other
// peer it changes nothing. 0, or kResetTokenOlder when the peer's token is older than ours.
int handle_reset_token(ovd_state* ovd, peer_state* sender, const char* peer_name,
                       uint64_t token);
// Stores the token for the account's person id, marks the daemon for relaunch and raises SIGINT,
// which starts the orderly stop. A token that cannot be stored is logged and nothing else
// happens.
void restart_with_reset_token(ovd_state* ovd, uint64_t token);

}  // namespace ovd

#include <chrono>

namespace ovd {

// ---- The flusher ----

// Its waits: busy while the main loop is awake, a sync is deferred or the sync ring holds work;
// retry while failed or stalled transfers wait; idle otherwise.
struct flusher_config {
  std::chrono::milliseconds busy{1000};
  std::chrono::milliseconds retry{3000};
  std::chrono::milliseconds idle{1800 * 1000};
  // The sync scheduler's pass (transfer code), run after every wake-up.
  void (*schedule_sync)(ovd_state* ovd) = nullptr;
  // Milliseconds until a sync deferred for a fresh local change may go, -1 for none; while one
  // is deferred the wait ends then, if that is sooner.
  int64_t (*deferral_left_ms)(ovd_state* ovd) = nullptr;
};
// The real waits and scheduler.
flusher_config flusher_default_config();
// Replaces the configuration (null: back to the default). Not while a flusher runs.
void flusher_set_config(const flusher_config* config);

// The wait the flusher chooses in the daemon's present state.
std::chrono::milliseconds flusher_choose_wait(const ovd_state* ovd, const flusher_config& c);
// The time the flusher waits from now: the chosen wait placed on the wall clock, cut short to the
// end of a deferral under way.
std::chrono::nanoseconds flusher_next_wait(ovd_state* ovd, const flusher_config& c,
                                           std::chrono::system_clock::time_point now);

// How long the flusher waits from now (a wall-clock time) for the chosen wait: its deadline is
// the current second plus the wait, with the current microseconds as its sub-second part counted
// in nanoseconds, the unit of the timed wait. A wait thus ends just after a whole second of the
// wall clock, the moment at which a deferral counted in whole seconds can end. Never negative.
std::chrono::nanoseconds flusher_wait_until_deadline(std::chrono::milliseconds wait,
                                                     std::chrono::system_clock::time_point now);

// Puts the peer in the set the flusher marks for resync (once) and wakes the flusher.
void flush_peer_soon(ovd_state* ovd, peer_state* peer);

// The flusher: turns wake-ups into sync passes until time_to_die is set; a thread body
// (argument the daemon state). Waits on the monotonic clock, so a change of the wall clock
// neither stalls nor hurries it. Returns null.
void* flusher_thread(void* ovd);

}  // namespace ovd
