// The alias-map, alias-map-info, knowledge, identity-list and peer-info commands: their senders,
// which the composer calls, and their handlers.
//
// What a peer claims in them counts only as far as the peer is trusted: the cloud peer, or a peer
// whose proved identities make it one of this device's network. Another peer learns only the
// identities it holds already, and its identity lists, alias maps and over-quota news are read to
// their end and change nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct knowledge;
struct msg_context;
struct msg_reader;
struct peer_state;

// Longest identity token a line may carry.
constexpr uint32_t kMaxIdentityTokenSize = 1024;
// Most entry lines of one alias map, and of one collection's knowledge.
constexpr uint32_t kMaxAliasMapEntries = 65536;
constexpr uint32_t kMaxKnowledgeEntries = 65535;

// Senders: each writes its command into out. 0, or -1.
int send_peer_info(peer_state* peer, msg_context* out);
int send_identity_list(peer_state* peer, msg_context* out);
int send_alias_map_msg(peer_state* peer, msg_context* out);
int send_knowledge_update(peer_state* peer, msg_context* out);

// One identity line and its token bytes. 0, or -1.
int send_identity(msg_context* out, uint32_t type, const char* name, const void* token,
                  uint32_t token_size);
// Per-entry callback of the alias-map iteration (context: the outgoing message).
int send_alias_map_cb(void* ctx, const uint8_t uuid[16], uint16_t alias, const char* name);
// One collection's knowledge section; entries of this device's alias are sent below the pending
// change id. 0, or -1.
int send_collection_knowledge(const knowledge* kv, peer_state* peer, msg_context* out,
                              uint64_t collection_id, uint64_t rank, uint32_t collection_flags);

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

// True when what the peer claims may change this device's records: it is the cloud peer, or its
// proved identities put it in this device's network.
bool peer_is_trusted(peer_state* peer);

}  // namespace ovd
