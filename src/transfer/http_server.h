// The peer-facing HTTP server.
//
// Not available yet: stopping logs nothing and does nothing, as no server runs.
#pragma once

namespace ovd {
struct ovd_state;
// Closes the server's listening sockets; run on the "http_runloop" thread.
void _stop_server_sockets(ovd_state* ovd);
}  // namespace ovd
