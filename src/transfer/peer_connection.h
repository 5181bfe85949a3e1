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
int peer_handle_init(ovd_state* ovd, const uint8_t uuid[16], uint64_t flags,
                     const char* computer_name);

// Whether requests may go to the peer now: 1 or 0. For a peer other than the cloud this may
// ask the peer to handshake back, so it is never called under the peer's lock.
// Not available yet: logs so and answers 0 (comes with the connections subsystem).
int peer_is_online(peer_state* peer);

// Whether a handshake must come before the next synchronous request to the peer: 1 or 0.
// Not available yet: logs so and answers 1 (comes with the connections subsystem).
int peer_needs_new_connection(peer_state* peer);

// Runs this side's handshake with the peer. 0, or -1.
// Not available yet: logs so and fails (comes with the connections subsystem).
int handshake_with_peer(peer_state* peer);

// Closes the connection to the peer, reconnecting later when reconnect is set.
// Not available yet: logs so and does nothing (comes with the connections subsystem).
void close_connection_to_peer(peer_state* peer, int reconnect);

// Connects to the cloud service again after about the given number of seconds.
// Not available yet: logs so and does nothing (comes with the connections subsystem).
void deferred_connect_to_nbl(ovd_state* ovd, uint32_t seconds);

}  // namespace ovd

namespace ovd {
// Accepting connections from peers, and closing every connection. Not available yet: they log
// so; there is no connection to close.
int accept_peer_connections(ovd_state* ovd);
void close_all_peer_connections(ovd_state* ovd);
}  // namespace ovd
