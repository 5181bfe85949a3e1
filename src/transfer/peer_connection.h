// Connections to peers: handshake, init exchange and the per-peer connection state.
#pragma once

namespace ovd {

struct peer_state;

// Makes every other online peer receive this device's identities again. 0, or -1.
// Not available yet: logs so and changes nothing (comes with the connections subsystem).
int clear_sent_identities_on_peers(peer_state* changed);

}  // namespace ovd
