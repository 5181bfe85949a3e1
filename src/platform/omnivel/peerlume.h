// Peer discovery: each client (by name) announces this device's uuid, port, the hashes of its
// identities and its virtual-network names, and reports the other devices that share an
// identity hash and a network name with it.
//
// On the LAN the announcements are UDP multicast beacons (one group and port, TTL 1); the
// endpoint of a peer is "http://" with the packet's source address, never an address a packet
// names. With OVD_DISCOVERY_DIR set, each client keeps one small file in that folder instead
// (written atomically, removed when the client goes; address 127.0.0.1) and watches the folder.
//
// Beacons and files are outside input: bounded, strictly parsed, unknown fields refused. Events
// go to the peer callback from the client's own thread: 1 when a peer appears, 2 when its
// endpoint changes, 3 when it vanishes (beacons missed for kPeerlumeExpiry, or its file gone).
// An endpoint set by the daemon wins over the discovered one and keeps the peer online.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/basalt/values.h"

namespace ovd::omnivel {

enum : int {
  kPeerlumePeerAppeared = 1,
  kPeerlumePeerChanged = 2,
  kPeerlumePeerGone = 3,
};

// Domain that neither announces nor browses.
extern const char* const kPeerlumeDisabledDomain;  // "__disabled__"

constexpr size_t kPeerlumeMaxRecord = 1400;       // one beacon or file
constexpr size_t kPeerlumeMaxIdentities = 32;     // hashes per record
constexpr size_t kPeerlumeMaxVlans = 16;          // network names per record
constexpr size_t kPeerlumeMaxVlanName = 64;
constexpr size_t kPeerlumeMaxPeers = 256;         // the table of one client
constexpr std::chrono::seconds kPeerlumeBeaconInterval{3};
constexpr std::chrono::seconds kPeerlumeExpiry{10};

// type, peer uuid, its text, an endpoint reference (none here), the endpoint URL, and the flag
// byte (set when the peer asks to be connected by this side).
using peerlume_peer_callback = void (*)(void* context, int type, const uint8_t uuid[16],
                                        const char* uuid_text, const void* endpoint_ref,
                                        const char* endpoint_url, uint8_t flag);
using peerlume_network_callback = void (*)(void* context, int up);

// What one beacon or file says.
struct peerlume_record {
  uint8_t uuid[16] = {};
  uint16_t port = 0;
  std::vector<std::string> identity_hashes;  // 64 lower-case hex digits each
  std::vector<std::string> vlans;
};

// Reads a record: 0, or -1 (and nothing usable) for anything not exactly of the format.
int peerlume_parse_record(const void* data, size_t length, peerlume_record* out);
// Reads a registration file (a small regular file, never through a link): 0 or -1.
int peerlume_read_file(const std::string& path, peerlume_record* out);
// The text of a record; empty when it would not fit kPeerlumeMaxRecord or a field is invalid.
std::string peerlume_format_record(const peerlume_record& record);
// The hash announced for a typed identity id (type and user id; never a secret).
std::string peerlume_identity_hash(const std::string& typed_id);

// 0, or -1 (the client exists already, or its thread could not start). The domain
// kPeerlumeDisabledDomain makes a client that neither announces nor browses.
int OVPeerlumeSetupClient(const char* client, const uint8_t uuid[16], uint16_t port, int ssl,
                          peerlume_peer_callback peer_cb, peerlume_network_callback network_cb,
                          void* context, const char* domain, const std::set<std::string>& vlans);
int OVPeerlumeResume(const char* client);
void OVPeerlumeSuspend(const char* client);
// Ends the client: its thread stops (never call this from a callback), its file goes.
void OVPeerlumeRemoveClient(const char* client);

// The identities announced; kept while the client is not set up yet.
void OVPeerlumeUpdateIdentity(const char* client, const std::string& typed_id,
                              const std::set<std::string>& collections);
void OVPeerlumeRemoveIdentity(const char* client, const std::string& typed_id);

// The endpoint to use for the peer ("" when none): the one set by the daemon, else the
// discovered one.
std::string OVPeerlumeCopyPreferredEndPointURL(const char* client, const uint8_t uuid[16]);
int OVPeerlumeSetPreferredEndPoint(const char* client, const uint8_t uuid[16], const char* url);
int OVPeerlumeUUIDOnline(const char* client, const uint8_t uuid[16]);

struct peerlume_online_peer {
  uint8_t uuid[16];
  void* context;
};
// The online peers, ascending by uuid, with the contexts set for them.
std::vector<peerlume_online_peer> OVPeerlumeCopySortedOnlinePeerContexts(const char* client);
int OVPeerlumeSetUUIDContext(const char* client, const uint8_t uuid[16], void* context);

// ---- The cloud registration of a client ----
// The cloud is not on the local network: its peer is listed online by its uuid, without an
// endpoint (it is reached by its own URL) and without events, once both its uuid is set and the
// client's cloud registration exists. The cloud's push token and notifications come in through
// the registration's callbacks, called with the client's context.
using peerlume_nbl_token_callback = void (*)(void* context, const uint8_t* token, size_t length);
using peerlume_nbl_notification_callback = void (*)(void* context,
                                                    const basalt::BSDictionary* payload);

// The registration (push environment and callbacks); a second one replaces the first. 0, or -1
// without a client name or push environment.
int OVPeerlumeSetupClientNBL(const char* client, const char* push_environment,
                             peerlume_nbl_token_callback token_cb,
                             peerlume_nbl_notification_callback notification_cb);
// The cloud peer's uuid; null withdraws it.
void OVPeerlumeSetNBLUUID(const char* client, const uint8_t uuid[16]);
// The registration's push environment, "" when there is none.
std::string peerlume_nbl_environment(const char* client);
// The inbound side of the registration: hands the cloud's token or notification (payload may be
// null) to the registered callback. 0, or -1 when the client is not set up or has no
// registration.
int peerlume_nbl_deliver_token(const char* client, const uint8_t* token, size_t length);
int peerlume_nbl_deliver_notification(const char* client, const basalt::BSDictionary* payload);

// A non-blocking UDP socket joined to the group (TTL 1, looped back) and the group's address:
// the descriptor, or -1.
int peerlume_open_multicast(const char* group, uint16_t port, sockaddr_in* group_addr);

// Test settings: the multicast group and port used by clients set up afterwards
// (defaults 239.255.77.79 and 47979), and the folder mode's scan period.
void peerlume_set_multicast(const char* group, uint16_t port);
void peerlume_set_scan_period(std::chrono::milliseconds period);

}  // namespace ovd::omnivel
