// Connections to peers: handshake, init exchange and the per-peer connection state.
#pragma once

#include <cstdint>

namespace ovd {

struct ovd_state;
struct peer_state;

// Makes every other online peer receive this device's identities again. 0, or -1.
// Not available yet: logs so and changes nothing (comes with the connections subsystem).
int clear_sent_identities_on_peers(peer_state* changed);

// Server side of the init exchange: registers the peer of the uuid as connected, with the flags
// the sync engine took from its init line and its computer name. 0, or -1.
// Not available yet: logs so and fails (comes with the connections subsystem).
// Non-zero when the peer can be reached now. Not available yet: logs so and answers 0 (comes
// with the connections subsystem).
int peer_is_online(peer_state* peer);

int peer_handle_init(ovd_state* ovd, const uint8_t uuid[16], uint64_t flags,
                     const char* computer_name);

}  // namespace ovd

namespace ovd {
// Accepting connections from peers, and closing every connection. Not available yet: they log
// so; there is no connection to close.
int accept_peer_connections(ovd_state* ovd);
void close_all_peer_connections(ovd_state* ovd);
}  // namespace ovd
