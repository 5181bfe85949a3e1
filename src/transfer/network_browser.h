// Peer discovery: the identities this device advertises, with the collections each one serves.
// The same table answers the identity proofs of the handshake (transfer/certs2).
//
// Every operation on the table and every read of it holds the table's identities_lock; entries
// hold copies of the identities (secrets included), which never leave the table except as copies
// for a caller that checks a proof.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/identity.h"

namespace ovd {

struct collection_info;
struct ovd_state;

// One advertised identity: a copy of the record, the collections it serves, and whether it is
// published for its own sake.
struct identity_info {
  identity id;
  std::set<std::string> collections;
  uint32_t published = 0;
};

// The identities configured for discovery, by typed id (network_browser_typed_id).
struct network_identities {
  std::mutex identities_lock;
  std::map<std::string, std::shared_ptr<identity_info>> configured_identities;
};
std::shared_ptr<network_identities> make_network_identities();
network_identities& configured_identities(ovd_state* ovd);

// Operations on the table, with the names the log gives them.
enum : int {
  kIdentityOpNone = 0,
  kIdentityOpAddId = 1,
  kIdentityOpAddCollection = 2,
  kIdentityOpRemoveId = 3,
  kIdentityOpRemoveCollection = 4,
};
const char* identity_op_name(int op);

// The key of an identity in the table: its type and user id, never its secret. Empty for an
// identity that cannot be advertised (an unknown type).
std::string network_browser_typed_id(uint32_t type, const void* user_id, size_t user_id_size);

// Applies one operation; the caller holds identities_lock. collection may be null for
// operations 1 and 3.
void _network_browser_modify_identity(ovd_state* ovd, const identity& id, const char* collection,
                                      int op);

// Each returns 0, or -1 when nothing could be done.
// Advertises one of this device's identities.
int network_browser_publish_identity(ovd_state* ovd, const identity& id);
// Withdraws one of this device's identities.
int network_browser_unpublish_identity(ovd_state* ovd, const identity& id);
// Advertises the collection under every member identity.
int publish_collection_identities(const collection_info* cl, ovd_state* ovd);
// Withdraws the named collection from the given identities.
int withdraw_collection_identities(const char* name, uint32_t count, ovd_state* ovd,
                                   const identity* ids);

// True with a copy of the password identity of that user id (user_id_size counts its NUL) when
// one is configured; false otherwise.
bool find_configured_identity(ovd_state* ovd, const void* user_id, size_t user_id_size,
                              identity* out);
// Copies of every configured identity, taken under the lock.
std::vector<identity> copy_configured_identities(ovd_state* ovd);

// The base URL under which the peer of the uuid serves requests, as discovery last saw it
// ("http://host:port"), or "" when there is none.
// Not available yet: logs so and answers "" (peer discovery comes with the connections subsystem).
std::string copy_preferred_endpoint_url(ovd_state* ovd, const uint8_t uuid[16]);
// Whether discovery currently sees an advertisement of the uuid: 1 or 0.
// Not available yet: logs so and answers 0.
int OVPeerlumeUUIDOnline(const char* client, const uint8_t uuid[16]);
// Announces the identity with the collections it serves, or withdraws it from discovery.
// Not available yet: they log so and announce nothing.
void OVPeerlumeUpdateIdentity(const char* client, const std::string& typed_id,
                              const std::set<std::string>& collections);
void OVPeerlumeRemoveIdentity(const char* client, const std::string& typed_id);
// Whether connections are being accepted (read under the accept lock): 1 or 0.
// Not available yet: answers 0 (accepting connections comes with the connections subsystem).
int network_browser_accepting(ovd_state* ovd);

}  // namespace ovd

namespace ovd {
// Peer discovery's life. Not available yet: each logs so; init succeeds without discovery, and
// parse_argv takes no argument (0; 1 when it took argv[*index], advancing *index past a value).
int network_browser_init(ovd_state* ovd);
int network_browser_parse_argv(char** argv, int argc, int* index, ovd_state* ovd);
// Stops answering and browsing for the client named token, and removes that client.
void OVPeerlumeSuspend(const char* token);
void OVPeerlumeRemoveClient(const char* token);
}  // namespace ovd
