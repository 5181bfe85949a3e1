// The collections-response command: the collections this device shares with a peer, with their
// members.
//
// A peer of this device's network is taken at its word. Another peer changes nothing unless it
// proved an identity: then only member identities it holds count, no stored member's token is
// replaced, no identity is added to the peer, a collection new here is added only when one of
// its members is an identity this device holds too, and a collection of ours is renamed, flagged,
// given members, remapped or removed only when the peer holds an identity in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovd {

struct collection_info;
struct msg_context;
struct msg_reader;
struct peer_state;

// Receiving limits: announced collections, blocks handled per command, member lines per block.
constexpr uint32_t kMaxAnnouncedCollections = 65536;
constexpr int kMaxCollectionBlocks = 2047;
constexpr int kMaxMemberLines = 511;

// One member line as received (ids already in local aliases).
struct received_member {
  uint64_t change_id = 0;
  uint32_t rights = 0;
  uint32_t type = 0;
  std::string name;
  std::vector<uint8_t> token;  // with its terminator
};

// Writes the command into out. 0, or -1.
int send_collections_response_msg(peer_state* peer, msg_context* out);
// Writes the member lines of one collection and their end line. 0, or -1 (also when a member's
// token cannot be written whole).
int send_collection_members(const collection_info* cl, peer_state* peer, msg_context* out);

// Handler.
int handle_collections_response(peer_state* peer, msg_context* received,
                                msg_context* reply, msg_reader* r);
// One collection-info block with its member lines: negative when its first line fails the
// word-count check or a remap of our collection's items fails, else 0.
int handle_collection_info(peer_state* peer, msg_reader* r);
// One member of collection cl_id from the peer. 0.
int handle_collection_member(peer_state* peer, uint64_t cl_id, received_member&& m);

}  // namespace ovd
