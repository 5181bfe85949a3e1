// Peer discovery: the network options of the command line, accepting connections (the server,
// then discovery), and the identities this device advertises, with the collections each one
// serves. The same table answers the identity proofs of the handshake (transfer/certs2).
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

#include "platform/omnivel/peerlume.h"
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
  // Set once connections are accepted; read by the connects to the cloud.
  std::mutex accept_lock;
  uint32_t accepting = 0;
  // The names of -vlans, completed from vlan_names.
  std::set<std::string> vlan_set;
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

// The base URL under which the peer of the uuid serves requests, as discovery sees it or as the
// daemon set it ("http://host:port"), or "" when there is none.
std::string copy_preferred_endpoint_url(ovd_state* ovd, const uint8_t uuid[16]);
// Whether connections are being accepted (read under the accept lock): 1 or 0.
int network_browser_accepting(ovd_state* ovd);

// Network flag bits.
constexpr uint32_t kNetworkBrowserLocalDomainFlag = 0x1;
constexpr uint32_t kNetworkBrowserUnitTestFlag = 0x4000;
constexpr uint32_t kNetworkBrowserDisabledFlag = 0x100000;
// The discovery client name every discovery call passes.
extern const char* const kDiscoveryClient;  // "token"
// The port the auxiliary server host is reached on.
constexpr int kTesselServerPort = 9999;

using omnivel::OVPeerlumeRemoveClient;
using omnivel::OVPeerlumeSuspend;
using omnivel::OVPeerlumeUUIDOnline;

// Start-up: the log level of the browser's facility, port 0. 0.
int network_browser_init(ovd_state* ovd);
// 1 when argv[*index] is a network option (*index then at the last argument it took), 0 when it
// is not, -1 for a usage error (an option without its value, a port that is not 0 to 65535).
int network_browser_parse_argv(char** argv, int argc, int* index, ovd_state* ovd);
// Completes the options before use: 1, or -1.
int massage_network_browser_options(ovd_state* ovd);
// Starts the server, the auxiliary connection and discovery (the "accept" thread). 0 or -1.
int accept_connections(ovd_state* ovd);
// The primary cloud account name, or "" when there is none.
std::string copy_primary_account_id(ovd_state* ovd);
// This platform has no local account store: three empty lists and the flag cleared.
void copy_local_identities(int* flag, std::vector<identity>* a, std::vector<identity>* b,
                           std::vector<identity>* c);

// ---- Services of other modules, and test settings ----

struct network_browser_services {
  bool (*start_http_server)(ovd_state* ovd);
  int (*connect_to_host_port)(ovd_state* ovd, const char* host, int port);
  int (*setup_client)(ovd_state* ovd, const char* domain, const std::set<std::string>& vlans);
  int (*resume)(const char* client);
  void (*update_identity)(const char* client, const std::string& typed_id,
                          const std::set<std::string>& collections);
  void (*remove_identity)(const char* client, const std::string& typed_id);
};
network_browser_services network_browser_default_services();
// Replaces the table (null: back to the real services). Not while the daemon runs.
void network_browser_set_services(const network_browser_services* services);

}  // namespace ovd
