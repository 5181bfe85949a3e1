// The collections-response command: the collections this device shares with a peer, with their
// members.
//
// Not built yet: each call below logs that it is not available and fails.
#pragma once

namespace ovd {

struct msg_context;
struct msg_reader;
struct peer_state;

// Writes the command into out. 0, or -1.
int send_collections_response_msg(peer_state* peer, msg_context* out);

// Handler.
int handle_collections_response(peer_state* peer, msg_context* received,
                                msg_context* reply, msg_reader* r);

}  // namespace ovd
