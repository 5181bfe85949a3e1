// Peer discovery: the identities this device advertises, with the collections each one serves.
#pragma once

#include <cstdint>
#include <string>

namespace ovd {

struct collection_info;
struct identity;
struct ovd_state;

// Each returns 0, or -1. Not available yet: they log so and publish nothing (peer discovery comes
// with the connections subsystem).

// Advertises one of this device's identities.
int network_browser_publish_identity(ovd_state* ovd, const identity& id);
// Withdraws one of this device's identities.
int network_browser_unpublish_identity(ovd_state* ovd, const identity& id);
// Advertises the collection under every member identity.
int publish_collection_identities(const collection_info* cl, ovd_state* ovd);
// Withdraws the named collection from the given identities.
int withdraw_collection_identities(const char* name, uint32_t count, ovd_state* ovd,
                                   const identity* ids);

// The base URL under which the peer of the uuid serves requests, as discovery last saw it
// ("http://host:port"), or "" when there is none.
// Not available yet: logs so and answers "" (peer discovery comes with the connections subsystem).
std::string copy_preferred_endpoint_url(ovd_state* ovd, const uint8_t uuid[16]);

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
