// The alias-map, alias-map-info, knowledge, identity-list and peer-info commands: their senders,
// which the composer calls, and their handlers.
//
// Not built yet: each call below logs that it is not available and fails.
#pragma once

namespace ovd {

struct msg_context;
struct msg_reader;
struct peer_state;

// Senders: each writes its command into out. 0, or -1.
int send_peer_info(peer_state* peer, msg_context* out);
int send_identity_list(peer_state* peer, msg_context* out);
int send_alias_map_msg(peer_state* peer, msg_context* out);
int send_knowledge_update(peer_state* peer, msg_context* out);

// Handlers.
int handle_peer_info(peer_state* peer, msg_context* received, msg_context* reply,
                     msg_reader* r);
int handle_identity_list(peer_state* peer, msg_context* received, msg_context* reply,
                         msg_reader* r);
int handle_alias_map(peer_state* peer, msg_context* received, msg_context* reply,
                     msg_reader* r);
int handle_alias_map_info(peer_state* peer, msg_context* received, msg_context* reply,
                          msg_reader* r);
int handle_knowledge_update(peer_state* peer, msg_context* received, msg_context* reply,
                            msg_reader* r);

}  // namespace ovd
