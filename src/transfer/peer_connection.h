// Connections to peers: who connects to whom, the client side of the handshake ("/hello0/",
// "/hello/", "/hello2/") and of the init exchange, the server side of an init, the online tests
// every request consults, the push that tells a peer to sync and the request for a handshake.
//
// The device with the larger uuid is the client: it handshakes and sends the init; the other
// only handshakes. The three handshake requests and the init run on one TCP connection (a
// binding kept on the peer record): "/hello0/" gives the server's nonce, "/hello/" carries the
// client's, and the challenge proofs bind both. A handshake in which the server proves no
// identity fails and changes nothing. The server's "/hello2/" answer gives the token that every
// later request to that peer carries ("X-Ovd-Token"); it is never logged.
//
// The lifecycle (transfer/peer_lifecycle.cpp): closing a connection drops its peer
// tokens, local reconnects wait 5 s and a random part below 1 s on the global queue, and the
// cloud has at most one pending job (reconnect or sync) on its own serial queue. Discovery's
// events connect, handshake or close; peers connected by host and port are made known to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/values.h"
#include "platform/omnivel/peerlume.h"
#include "platform/quenta/queue.h"
#include "platform/basaltnet/url_connection.h"

namespace ovd {

struct ovd_state;
struct peer_state;

// Connect modes.
constexpr int kConnectForced = 1;
constexpr int kConnectCloud = 4;

constexpr size_t kInitMessageBuffer = 520;  // the init line and its blank line must fit
constexpr size_t kPeerTokenLength = 32;
constexpr std::chrono::milliseconds kStartingUpStep{500};

// The header names of the handshake's nonces and the peer token.
extern const char* const kNonceHeader;  // "X-Ovd-Nonce"
extern const char* const kTokenHeader;  // "X-Ovd-Token"

// One scheduled cloud job: a sync with the cloud peer, or a reconnect; cancelled under the
// daemon's nbl_reconnect_lock.
struct nbl_job {
  ovd_state* ovd = nullptr;
  uint8_t is_sync = 0;
  uint8_t cancelled = 0;
};

// What the handshake code keeps per daemon state: the "hello" body and the init headers, made
// once.
struct peer_connection_values {
  std::once_flag once;
  basalt::BSData* hello_body = nullptr;
  basalt::BSDictionary* init_headers = nullptr;
  // The one pending cloud job, under nbl_reconnect_lock, and the serial queue it runs on.
  std::mutex nbl_reconnect_lock;
  std::shared_ptr<nbl_job> nbl_pending;
  std::once_flag queue_once;
  quenta::queue* nbl_reconnect_queue = nullptr;
  ~peer_connection_values();
};

// ---- Interfaces ----

// True when this side is to be the client of the peer of that uuid.
bool should_connect(ovd_state* ovd, const uint8_t uuid[16], const char* endpoint, int force);
// The client handshake with the endpoint. 0 with the server's uuid in out_uuid (may be null),
// or -1.
int handshake_with_endpoint(ovd_state* ovd, const char* endpoint, const uint8_t* expected_uuid,
                            uint8_t* out_uuid);
// Connects (handshake, then init) to the endpoint, or with kConnectCloud to the cloud. 0 or -1.
int connect_to_endpoint(ovd_state* ovd, const char* endpoint, int mode,
                        const uint8_t* expected_uuid);
// connect_to_endpoint, giving the peer it connected (null on failure).
int connect_with_peer(ovd_state* ovd, const char* endpoint, int mode, const uint8_t* expected_uuid,
                      peer_state** out_peer);
int handshake_with_peer(peer_state* peer);
int request_handshake(peer_state* peer);
int connect_to_host_port(ovd_state* ovd, const char* host, int port);
void connect_to_nbl_if_accepting(ovd_state* ovd);

// The init exchange's client side. binding (may be null) is the handshake's TCP binding and
// token (may be null) the peer token to send. 0 with the reply's uuid, the low 32 bits of its
// flags and its computer name; -1.
int send_init_command(ovd_state* ovd, const char* url, int to_cloud, uint8_t out_uuid[16],
                      uint64_t* out_flags, std::string* out_name,
                      basaltnet::BSConnectionBinding* binding, const uint8_t* token);
// Writes the init line into buf (kInitMessageBuffer bytes): its length, or -1 when it does not
// fit ("failed writing init-cmd ...").
int format_init_message(char* buf, size_t size, const uint8_t uuid[16], uint64_t flags,
                        const char* computer_name, uint64_t reset_token);
// Reads an init reply: 0 with its uuid text, reset token, low 32 bits of flags and name; -1.
int parse_init_reply(const uint8_t* data, size_t length, std::string* uuid_text,
                     uint64_t* reset_token, uint64_t* flags, std::string* name);

// Server side of the init exchange: registers the peer of the uuid as connected, with the flags
// the sync engine took from its init line and its computer name. 0, or -1.
int peer_handle_init(ovd_state* ovd, const uint8_t uuid[16], uint64_t flags,
                     const char* computer_name);

// Whether requests may go to the peer now: 1 or 0. For a peer other than the cloud this may
// ask the peer to handshake back, so it is never called under the peer's lock.
int peer_is_online(peer_state* peer);
bool nbl_peer_is_online_or_reconnecting(peer_state* peer);
// Whether a handshake must come before the next synchronous request to the peer: 1 or 0.
int peer_needs_new_connection(peer_state* peer);
int send_push_to_peer(peer_state* peer, uint32_t flags);
// Called with the peer's lock held.
void update_connected_state(peer_state* peer);
// Makes every other peer receive this device's identities again (not this device's own record
// nor changed). 0.
int clear_sent_identities_on_peers(peer_state* changed);

// Sets the peer token this device holds for the peer on a request to it (nothing without one).
void add_peer_token_header(peer_state* peer, basaltnet::BSURLRequest* request);
// Forgets both tokens of the peer and its handshake binding (when its connection is closed).
void peer_drop_tokens(peer_state* peer);

// ---- Connection lifecycle ----

// Closes the connection to the peer: marks it disconnected (its tokens go),
// cancels its requests or server connections and its transfers; with reconnect, connects again
// later. A peer already disconnected is left as it is (the cloud's transfers are still
// cancelled).
void close_connection_to_peer(peer_state* peer, int reconnect);
// Closes every peer but this device, without reconnecting.
void close_all_peer_connections(ovd_state* ovd);
// Cancels every transfer with the peer.
void shutdown_file_transfers(peer_state* peer);
// Reconnects to a local peer after 5 s and a random part below 1 s (the cloud: as below).
void deferred_connect_to_peer(peer_state* peer);
void deferred_connect(peer_state* peer);
// The one pending cloud job: a reconnect after about the given seconds replaces the pending
// job; a sync 1 s later is dropped while a live job is pending.
void deferred_connect_to_nbl(ovd_state* ovd, uint32_t seconds);
void deferred_sync_to_nbl(ovd_state* ovd);
void cancel_deferred_nbl_connect(ovd_state* ovd);
// Whether a deferred reconnect (not a deferred sync) with the cloud is pending: 1 or 0.
int nbl_reconnect_pending(ovd_state* ovd);
// Discovery's callbacks.
void network_change_callback(ovd_state* ovd, int up);
void peer_peerlume_callback(ovd_state* ovd, int type, const uint8_t uuid[16], const char* uuid_text,
                            const void* endpoint_ref, const char* endpoint_url, uint8_t flag);
// Tells clients how many peers are online now.
void post_peer_count_notification(ovd_state* ovd, int appeared);
// Starts the "accept" thread (which runs accept_connections). 0, or -1 when nothing was started.
int accept_peer_connections(ovd_state* ovd);
// The online peers in discovery's order; context is the peer record once the peer is usable
// (the cloud, or both handshakes done), else null.
std::vector<omnivel::peerlume_online_peer> get_online_peers_sorted(ovd_state* ovd);
void suspend_peer_networking(ovd_state* ovd);
void resume_peer_networking(ovd_state* ovd);

// The peer-count notification names, and the delay of a local reconnect.
extern const char* const kPeerAppearedNotification;
extern const char* const kPeerDisappearedNotification;
constexpr std::chrono::seconds kPeerReconnectDelay{5};
constexpr std::chrono::seconds kNblPeerReconnectDelay{5};
constexpr std::chrono::seconds kNblSyncDelay{1};
constexpr uint32_t kNetworkUpReconnectSeconds = 2;

// ---- Services of other modules, and test settings ----

struct peer_connection_services {
  std::string (*copy_preferred_endpoint_url)(ovd_state* ovd, const uint8_t uuid[16]);
  int (*uuid_online)(ovd_state* ovd, const uint8_t uuid[16]);
  void (*shutdown_file_transfers)(peer_state* peer);
  // Queues handle_push_notification for the peer on the main queue.
  void (*queue_push_notification)(peer_state* peer);
  void (*handle_push_notification)(peer_state* peer);
  int (*nbl_reconnect_pending)(ovd_state* ovd);
  int (*accepting)(ovd_state* ovd);
  void (*set_cloud_peer)(ovd_state* ovd, peer_state* peer);
  void (*process_ftr_request_async)(peer_state* peer, basalt::BSData* body);
  int (*release_pending_ftr_responses)(peer_state* peer);
  // One step of the wait while the daemon starts up.
  void (*starting_up_pause)(ovd_state* ovd, std::chrono::milliseconds step);
  // Lifecycle: delayed jobs on the global queue or the cloud's serial queue, the random part of
  // the delays (below 1 s), the connects, transfers and discovery calls it makes.
  void (*schedule_after)(ovd_state* ovd, std::chrono::nanoseconds delay, int on_nbl_queue,
                         std::function<void()> job);
  uint64_t (*random_below_second_ns)();
  int (*connect_to_endpoint)(ovd_state* ovd, const char* endpoint, int mode,
                             const uint8_t* expected_uuid);
  int (*handshake_with_endpoint)(ovd_state* ovd, const char* endpoint,
                                 const uint8_t* expected_uuid, uint8_t* out_uuid);
  int (*handshake_with_peer)(peer_state* peer);
  int (*request_handshake)(peer_state* peer);
  int (*schedule_sync_with_peer)(peer_state* peer, int do_meta, uint32_t flags, int start_ftrs);
  void (*cancel_outstanding_requests)(peer_state* peer);
  void (*close_server_connections)(peer_state* peer);
  void (*ftr_cancel)(ovd_state* ovd, peer_state* peer);
  int (*do_nbl_ftr_cancel)(peer_state* cloud, int cancel_all);
  void (*post_notification)(ovd_state* ovd, const char* name, int count);
  int (*set_preferred_endpoint)(ovd_state* ovd, const uint8_t uuid[16], const char* url);
  std::vector<omnivel::peerlume_online_peer> (*copy_online_peers)(ovd_state* ovd);
  int (*set_uuid_context)(ovd_state* ovd, const uint8_t uuid[16], void* context);
  void (*suspend_discovery)(ovd_state* ovd);
  void (*resume_discovery)(ovd_state* ovd);
  void (*stop_server)(ovd_state* ovd);
  bool (*start_server)(ovd_state* ovd);
  int (*accept_connections)(ovd_state* ovd);
};

peer_connection_services peer_connection_default_services();
// Fills in the lifecycle's real services.
void peer_lifecycle_default_services(peer_connection_services* s);
const peer_connection_services& peer_connection_current_services();
// Replaces the table (null: back to the real services). Not while connections are under way.
void peer_connection_set_services(const peer_connection_services* services);

}  // namespace ovd
