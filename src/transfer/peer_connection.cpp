/*
 * Connects this device to peers and to the cloud, and keeps the per-peer connection state that the
 * rest of the daemon reads. A connect runs from connect_with_peer into connect_steps: a peer first
 * goes through run_client_handshake, which proves identities and yields a token, then
 * send_init_command, sent on the same TCP connection; the cloud skips the handshake. The shared
 * state is the peer_state record, guarded by its own non-recursive lock, so functions copy what
 * they need and drop the lock before network calls or helpers that take it again. The online tests
 * and token helpers further down read or reset what the handshake stored there. Calls into other
 * modules go mostly through a replaceable services table.
 */
#include "transfer/peer_connection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "platform/quenta/queue.h"
#include "port/uuid.h"
#include "sync/flusher.h"
#include "sync/http_shared.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "transfer/certs2.h"
#include "transfer/ftr_requests.h"
#include "transfer/http.h"
#include "transfer/nbl_account.h"
#include "transfer/network_browser.h"
#include "transfer/sync_scheduler.h"
#include "transfer/url_connection.h"

namespace ovd {

namespace net = basaltnet;

// Carries nonces as hex text: the server's in its hello0 reply, ours in the hello request.
const char* const kNonceHeader = "X-Ovd-Nonce";
// Carries the session token as hex: received in the hello2 reply, then sent back with the init and
// with later requests to that peer. describe_headers masks its value.
const char* const kTokenHeader = "X-Ovd-Token";

namespace {

using ull = unsigned long long;

// The top 16 bits of peer->flags hold state of one connection, cleared at each connect or incoming
// init. Remote flags are cut to their low 32 bits, so a peer cannot set these.
constexpr uint64_t kTransientFlags = 0xFFFF000000000000ULL;

// Null selects the default table. The pointer is borrowed, so a table installed here must outlive
// its use.
std::atomic<const peer_connection_services*> g_services{nullptr};

const peer_connection_services& services() { return peer_connection_current_services(); }

// Returns the daemon's shared request constants, building them on first use. call_once lets
// several connecting threads arrive together without building them twice; the destructor of
// peer_connection_values releases them.
peer_connection_values& values(ovd_state* ovd) {
  peer_connection_values& v = *ovd->peer_conn;
  std::call_once(v.once, [&v] {
    v.hello_body = basalt::bs_data_create(basalt::kBSAllocatorDefault, "hello", 5);
    v.init_headers = basalt::bs_dictionary_create_mutable(
        basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
    // Added to both the cloud and the peer form of the init request, through send_init_command.
    basalt::bs_dictionary_set_value(v.init_headers, basalt::bs_string_constant("Is-Init-Message"),
                                    basalt::bs_string_constant("YES"));
  });
  return v;
}

std::string uuid_text(const uint8_t* uuid) {
  // 36 characters of text and the terminating NUL.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

// Accepts the plain 36-character form and nothing else; null, or the empty string header_text
// gives for a missing header, is false.
bool parse_uuid_text(const char* text, uint8_t out[16]) {
  return text != nullptr && std::strlen(text) == 36 && uuid_parse(text, out) == 0;
}

// A request of the handshake: a POST of body to url on the binding's TCP connection, with the
// common headers and the extra ones given. The reply data when the status is 200 (retained),
// else null; *out_response (may be null) gets the response.
basalt::BSData* post_bound(ovd_state* ovd, const std::string& url_text, const basalt::BSData* body,
                           const std::vector<std::pair<const char*, std::string>>& headers,
                           const basalt::BSDictionary* extra, net::BSConnectionBinding* binding,
                           int to_cloud, net::BSURLResponse** out_response) {
  // Cleared first, so that each early return leaves the caller a null it can pass to bs_release.
  if (out_response != nullptr) *out_response = nullptr;
  basalt::BSString* s =
      basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, url_text.c_str());
  basalt::BSURL* url = basalt::bs_url_create_with_string(basalt::kBSAllocatorDefault, s, nullptr);
  basalt::bs_release(s);
  if (url == nullptr) return nullptr;
  net::BSURLRequest* request = _CreateRequestFromData(url, ovd, body, extra, to_cloud);
  basalt::bs_release(url);
  if (request == nullptr) return nullptr;
  for (const auto& [name, value] : headers) net::bs_url_request_set_header(request, name, value.c_str());
  if (binding != nullptr) net::bs_url_request_set_binding(request, binding);
  OVLOG_DEBUG("sending %s\n", url_text.c_str());
  net::BSURLResponse* response = nullptr;
  basalt::BSError* error = nullptr;
  basalt::BSData* data = OVConnectionSynchronousRequest(request, &response, &error, nullptr,
                                                        nullptr, nullptr, nullptr,
                                                        static_cast<uint32_t>(to_cloud));
  basalt::bs_release(request);
  basalt::bs_release(error);
  // A missing response counts as status 0, so data that came without one is dropped below like any
  // other non-200 reply.
  const long status = response != nullptr ? net::bs_url_response_get_status_code(response) : 0;
  if (data != nullptr && status != 200) {
    OVLOG_ERR("error for %s: status %ld\n", url_text.c_str(), status);
    basalt::bs_release(data);
    data = nullptr;
  }
  // The response is handed over together with data or not at all. A caller that gets one owns that
  // reference; otherwise it is released here.
  if (out_response != nullptr && data != nullptr) {
    *out_response = response;
  } else {
    basalt::bs_release(response);
  }
  return data;
}

// A null response, a missing header and an empty header all give "", which the decoding that
// follows has to reject.
std::string header_text(const net::BSURLResponse* response, const char* name) {
  const basalt::BSString* v = response != nullptr ? net::bs_url_response_get_header(response, name)
                                                  : nullptr;
  return v != nullptr ? std::string(basalt::bs_string_get_cstring(v)) : std::string();
}

std::string describe_headers(const net::BSURLResponse* response) {
  std::string out;
  basalt::bs_dictionary_apply_function(
      net::bs_url_response_get_header_fields(response),
      [](const void* k, const void* v, void* ctx) {
        auto* o = static_cast<std::string*>(ctx);
        const char* name = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(k));
        o->append(name).append(": ");
        // The token is a credential for the session, so its value stays out of the log. The name
        // is compared without regard to case because HTTP header names have none.
        o->append(strcasecmp(name, kTokenHeader) == 0
                      ? "<masked>"
                      : basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(v)));
        o->append("; ");
      },
      &out);
  return out;
}

// What a proved client handshake leaves for the init that follows.
struct handshake_result {
  uint8_t uuid[16] = {};
  uint8_t token[kPeerTokenLength] = {};
  net::BSConnectionBinding* binding = nullptr;  // retained
  // Runs on every return path of the functions that hold a result, so neither a failed nor a
  // finished connect leaves the token on the stack or leaks the binding.
  ~handshake_result() {
    OPENSSL_cleanse(token, sizeof token);
    basalt::bs_release(binding);
  }
};

// Returns 0 once the server has proved at least one identity, issued a token and passed the uuid
// checks; the peer record is updated only then. Any failure before that returns -1 with the
// record's token, binding and identities unchanged. All three requests share one binding, which
// the caller can use for the init through out.
int run_client_handshake(ovd_state* ovd, const char* endpoint, const uint8_t* expected_uuid,
                         handshake_result* out) {
  const std::string base = endpoint;
  net::BSConnectionBinding* binding = net::bs_connection_binding_create();
  if (binding == nullptr) return -1;
  // Handed to out at once: from here its destructor releases the binding, whatever step fails.
  out->binding = binding;
  peer_connection_values& v = values(ovd);

  // 1. The server's nonce.
  net::BSURLResponse* r0 = nullptr;
  basalt::BSData* d0 =
      post_bound(ovd, base + "/hello0/", v.hello_body, {}, nullptr, binding, 0, &r0);
  // The connection id both proofs are computed over: the server's nonce in the first kNonceLength
  // bytes, ours right after it. Both sides must join the halves in this order or the proofs will
  // not match.
  uint8_t cid[kCidLength];
  const bool nonce_ok =
      d0 != nullptr && hex_decode_exact(header_text(r0, kNonceHeader).c_str(), cid, kNonceLength);
  basalt::bs_release(d0);
  basalt::bs_release(r0);
  if (!nonce_ok) {
    OVLOG_ERR("hello0 to %s failed\n", endpoint);
    return -1;
  }
  // 2. Ours.
  if (RAND_bytes(cid + kNonceLength, kNonceLength) != 1) {
    OVLOG_ERR("cid creation failed for %s\n", endpoint);
    return -1;
  }
  OVLOG_DEBUG("cid: %s\n", hex_encode(cid, sizeof cid).c_str());

  // 3. Our challenge, answered by the server's proofs and its own challenge.
  byte_vector challenge;
  create_identity_challenge(ovd, cid, sizeof cid, &challenge, kDirectionClient);
  basalt::BSData* body1 =
      basalt::bs_data_create(basalt::kBSAllocatorDefault, challenge.data(), challenge.size());
  net::BSURLResponse* r1 = nullptr;
  // Only our half travels in the header, since the server's half came from the server itself.
  basalt::BSData* d1 = post_bound(ovd, base + "/hello/", body1,
                                  {{kNonceHeader, hex_encode(cid + kNonceLength, kNonceLength)}},
                                  nullptr, binding, 0, &r1);
  basalt::bs_release(body1);
  if (d1 == nullptr) {
    OVLOG_ERR("hello to %s failed\n", endpoint);
    return -1;
  }
  // Copied out of the reply so that its data can be released before the proofs are checked.
  byte_vector reply(basalt::bs_data_get_bytes(d1),
                    basalt::bs_data_get_bytes(d1) + basalt::bs_data_get_length(d1));
  basalt::bs_release(d1);

  // 4.
  std::vector<identity> proved;
  uint32_t count = 0;
  // Does two things: puts the identities the server proved into proved, with their number in
  // count, and returns our answer to the server's own challenge, which becomes the body of hello2.
  const byte_vector answer = process_challenge_response(ovd, cid, sizeof cid, reply, &proved, &count);
  // Taken as a string now because r1 is released two lines down; it is not parsed until the token
  // has arrived.
  const std::string server_uuid_text = header_text(r1, "Server-Uuid");
  if (debug_on()) OVLOG_DEBUG("server_headers: %s\n", describe_headers(r1).c_str());
  basalt::bs_release(r1);
  // A server that shares no provable identity with us is refused here, before our answer is sent
  // to it.
  if (count == 0) {
    OVLOG_ERR("the server at %s proved no identity: handshake failed\n", endpoint);
    return -1;
  }

  // 5.
  basalt::BSData* body2 =
      basalt::bs_data_create(basalt::kBSAllocatorDefault, answer.data(), answer.size());
  net::BSURLResponse* r2 = nullptr;
  basalt::BSData* d2 = post_bound(ovd, base + "/hello2/", body2, {}, nullptr, binding, 0, &r2);
  basalt::bs_release(body2);
  // Decoded straight into out, whose destructor wipes it even if a later check fails.
  const bool token_ok =
      d2 != nullptr &&
      hex_decode_exact(header_text(r2, kTokenHeader).c_str(), out->token, kPeerTokenLength);
  basalt::bs_release(d2);
  basalt::bs_release(r2);
  if (!token_ok) {
    OVLOG_ERR("hello2 to %s failed\n", endpoint);
    return -1;
  }

  // 6-8.
  if (!parse_uuid_text(server_uuid_text.c_str(), out->uuid)) {
    OVLOG_ERR("invalid Server-Uuid in %s\n", endpoint);
    return -1;
  }
  // The address came from discovery or from the user, so the host behind it may be another device
  // than the one wanted. A null expected_uuid accepts whichever peer answers.
  if (expected_uuid != nullptr && std::memcmp(expected_uuid, out->uuid, 16) != 0) {
    OVLOG_ERR("remote uuid %s is not what we expected: %s\n", uuid_text(out->uuid).c_str(),
              uuid_text(expected_uuid).c_str());
    return -1;
  }
  // One of our own addresses can be dialled by mistake; without this check the device would record
  // a session with itself.
  if (ovd->this_peer != nullptr && std::memcmp(out->uuid, ovd->this_peer->uuid, 16) == 0) {
    OVLOG_ERR("ignoring request to connect to ourself at %s\n", endpoint);
    return -1;
  }
  peer_state* peer = nullptr;
  if (get_peer_for_uuid(ovd, out->uuid, &peer, 1) != 0 || peer == nullptr) {
    OVLOG_ERR("couldn't create peer\n");
    return -1;
  }

  // 9.
  set_peer_identities(peer, std::move(proved));
  const bool in_network = peer_in_network(peer);
  const void* old_binding = nullptr;
  const void* old_cert = nullptr;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    if (in_network) {
      peer->flags |= kPeerInNetwork;
    } else {
      peer->flags &= ~kPeerInNetwork;
    }
    // The old certificate and binding are swapped out under the lock and released after it, so
    // whatever their last release tears down does not run while the lock is held.
    old_cert = peer->expected_cert;
    peer->expected_cert = nullptr;
    std::memcpy(peer->held_token, out->token, kPeerTokenLength);
    peer->has_held_token = 1;
    old_binding = peer->handshake_binding;
    // The record takes a reference of its own, because handshake_result drops the other when the
    // connect returns.
    peer->handshake_binding = basalt::bs_retain(binding);
    peer->flags |= kPeerMustSendMsg;
    // Tested by peer_is_online, peer_needs_new_connection and update_connected_state as the
    // outgoing half of the pair; the incoming half is received_handshake.
    peer->sent_handshake = 1;
  }
  basalt::bs_release(old_binding);
  basalt::bs_release(old_cert);
  return 0;
}

// An empty string stands for a thread that had no name, and restores that state with null.
void restore_thread_name(const std::string& saved) {
  omnivel::log_set_thread_name(saved.empty() ? nullptr : saved.c_str());
}

// The cloud peer to cancel transfers with after a failed cloud connection.
void cancel_cloud_transfers(ovd_state* ovd, peer_state* peer) {
  OVLOG_ERR("connecting to nbl failed.  cancelling any pending ftr's to nbl.\n");
  // A cloud connect that failed before its init was answered has no record yet, so the known
  // server peer is looked up instead.
  if (peer == nullptr) peer = find_server_peer(ovd);
  if (peer == nullptr) {
    OVLOG_ERR("could not retrieve the nbl peer for alias 0x%04x\n", 0);
    return;
  }
  services().shutdown_file_transfers(peer);
}

// Runs handshake (peers only), init, checks, then the update of the record. It returns 0 in two
// cases without a new connection: the peer was already connected at the start, where *conn_peer
// stays untouched, or another thread finished first, where it is set. On failure *conn_peer may
// still name a record.
int connect_steps(ovd_state* ovd, const char* endpoint, int mode, const uint8_t* expected,
                  peer_state** conn_peer) {
  const bool cloud = (mode & kConnectCloud) != 0;
  // A cloud connect counts as forced, so it skips both already-connected checks.
  const bool forced = cloud || (mode & kConnectForced) != 0;
  const char* where = endpoint != nullptr ? endpoint : "nbl";
  if (ovd_is_stopping(ovd)) {
    OVLOG_DEBUG("not connecting to %s because it's time to die.\n", where);
    return -1;
  }
  // Saves a handshake when the target is known and connected. Without an expected uuid there is
  // nothing to look up yet, and the later check under the lock decides.
  if (!forced && expected != nullptr) {
    peer_state* existing = nullptr;
    if (get_peer_for_uuid(ovd, expected, &existing, 0) == 0 && existing != nullptr) {
      std::lock_guard<std::mutex> g(existing->lock);
      if (!(existing->flags & kPeerDisconnected)) {
        OVLOG_NOTICE("already connected to peer 0x%04x (%s).\n", existing->alias,
                     uuid_text(expected).c_str());
        return 0;
      }
    }
  }

  std::string url;
  handshake_result hs;
  // cloud is what the caller asked for and picks the route; is_cloud is what the answer is judged
  // as, and can turn true further down in unit tests.
  bool is_cloud = cloud;
  if (cloud) {
    // Copied under the account lock because the URL belongs to the account. hs stays empty on this
    // route, so no token or binding goes with the init.
    std::lock_guard<std::mutex> g(ovd->account_lock);
    url = ovd->rw_url;
  } else {
    // The uuid order rule applies only when the uuid is known beforehand; an address without one
    // goes straight to the handshake.
    if (expected != nullptr && !should_connect(ovd, expected, endpoint, forced ? 1 : 0)) return -1;
    if (run_client_handshake(ovd, endpoint, expected, &hs) != 0) return -1;
    peer_state* found = nullptr;
    if (get_peer_for_uuid(ovd, hs.uuid, &found, 0) != 0 || found == nullptr) {
      OVLOG_ERR("get peer failed\n");
      return -1;
    }
    *conn_peer = found;
    OVLOG_DEBUG("connecting to %s (%s)\n", uuid_text(hs.uuid).c_str(), endpoint);
    url = std::string(endpoint) + "/metadata/";
  }

  uint8_t uuid[16];
  uint64_t flags = 0;
  std::string name;
  // For a peer, the init goes out on the connection that was just proved and carries the token
  // that hello2 issued.
  if (send_init_command(ovd, url.c_str(), cloud ? 1 : 0, uuid, &flags, &name,
                        cloud ? nullptr : hs.binding, cloud ? nullptr : hs.token) != 0) {
    OVLOG_ERR("send_init_command failed\n");
    return -1;
  }
  if (ovd->unittests && (flags & kPeerFakeNbl)) {
    OVLOG_DEBUG("%s is a fake nbl peer (flags: 0x%x).\n", where, static_cast<unsigned>(flags));
    is_cloud = true;
  }
  // The remote flag must agree with the role in both directions: a cloud URL answered by an
  // ordinary peer fails here, and an ordinary endpoint that claims to be the cloud fails in the
  // next test.
  if (is_cloud && !(flags & kPeerNimbrel)) {
    OVLOG_ERR("%s should be a nimbrel server but the nimbrel flag is not set (flags: 0x%016llx)\n",
              where, static_cast<ull>(flags));
    return -1;
  }
  if (!is_cloud && (flags & kPeerNimbrel)) {
    OVLOG_ERR("%s should not be a nimbrel server but the nimbrel flag is set (flags: 0x%016llx)\n",
              where, static_cast<ull>(flags));
    return -1;
  }
  // Ties the init to the handshake: the device that answered must be the one that proved its
  // identities. The cloud has no handshake to compare with, so hs.uuid would be all zeroes there.
  if (!is_cloud && std::memcmp(uuid, hs.uuid, 16) != 0) {
    OVLOG_ERR("init uuid %s is not what we expected: %s\n", uuid_text(uuid).c_str(),
              uuid_text(hs.uuid).c_str());
    return -1;
  }
  peer_state* peer = nullptr;
  if (get_peer_for_uuid(ovd, uuid, &peer, 1) != 0 || peer == nullptr) {
    OVLOG_ERR("get_peer_for_uuid failed for %s\n", uuid_text(uuid).c_str());
    return -1;
  }
  *conn_peer = peer;

  bool becomes_cloud = false;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    // Two threads can both pass the first check and run full handshakes. The second to get here
    // sees the peer connected and leaves the flags of the first alone; that is a success, not an
    // error.
    if (!forced && !(peer->flags & kPeerDisconnected)) {
      OVLOG_NOTICE("another thread marked peer 0x%04x as connected faster than us.\n",
                   peer->alias);
      return 0;
    }
    peer->flags &= ~kPeerDisconnected;
    peer->flags &= ~kTransientFlags;
    // Remote bits are added, not assigned, so local flags already set survive. With 0x100000005
    // only 0x5 would be merged.
    peer->flags |= flags & 0xFFFFFFFFULL;
    peer->flags |= kPeerNeedsAliasMap;
    if (forced || is_cloud) peer->flags |= kPeerServer;
    if (is_cloud) peer->flags |= kPeerInNetwork;
    peer->flags &= ~kPeerSyncScheduled;
    // Judged from the merged flags and kept in a local, because set_cloud_peer is called after the
    // lock is dropped.
    becomes_cloud = (peer->flags & kPeerNimbrel) && !(peer->flags & kPeerFakeNbl);
    // Must follow the setting of kPeerServer, without which it returns at once, and needs the lock
    // held.
    update_connected_state(peer);
  }
  wake_main_loop(ovd);
  set_computer_name(peer, name.c_str());
  if (becomes_cloud) services().set_cloud_peer(ovd, peer);
  {
    // signal_flusher_locked expects state_lock to be held. It is taken after peer->lock is
    // released, so the two are not nested here.
    std::lock_guard<std::mutex> g(ovd->state_lock);
    signal_flusher_locked(ovd);
  }
  OVLOG_DEBUG("connect finished for '%s'\n", name.c_str());
  return 0;
}

// Deferred to the main queue because update_connected_state calls this with peer->lock held. The
// block keeps a bare pointer, so the record must still exist when it runs.
void default_queue_push(peer_state* peer) {
  quenta::async(quenta::get_main_queue(), [peer] { handle_push_notification(peer->daemon, peer); });
}

void default_handle_push(peer_state* peer) { handle_push_notification(peer->daemon, peer); }

void default_pause(ovd_state*, std::chrono::milliseconds step) { std::this_thread::sleep_for(step); }

int default_uuid_online(ovd_state*, const uint8_t uuid[16]) {
  return OVPeerlumeUUIDOnline("token", uuid);
}

}  // namespace

peer_connection_values::~peer_connection_values() {
  // The queue may not have been created, and the two values stay null if values() was not called.
  if (nbl_reconnect_queue != nullptr) quenta::queue_release(nbl_reconnect_queue);
  basalt::bs_release(hello_body);
  basalt::bs_release(init_headers);
}

std::shared_ptr<peer_connection_values> make_peer_connection_values() {
  return std::make_shared<peer_connection_values>();
}

peer_connection_services peer_connection_default_services() {
  peer_connection_services s{};
  s.copy_preferred_endpoint_url = copy_preferred_endpoint_url;
  s.uuid_online = default_uuid_online;
  s.shutdown_file_transfers = shutdown_file_transfers;
  s.queue_push_notification = default_queue_push;
  s.handle_push_notification = default_handle_push;
  s.nbl_reconnect_pending = nbl_reconnect_pending;
  s.accepting = network_browser_accepting;
  s.set_cloud_peer = set_cloud_peer;
  s.process_ftr_request_async = process_ftr_request_async;
  s.release_pending_ftr_responses = release_pending_ftr_responses;
  s.starting_up_pause = default_pause;
  // Fills in entries not assigned above, such as set_preferred_endpoint, which
  // connect_to_host_port calls. Until then they are null from the s{} initialisation.
  peer_lifecycle_default_services(&s);
  return s;
}

const peer_connection_services& peer_connection_current_services() {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid.
  static const peer_connection_services kDefault = peer_connection_default_services();
  const peer_connection_services* s = g_services.load();
  return s != nullptr ? *s : kDefault;
}

// Stores the pointer without copying the table; null brings the defaults back.
void peer_connection_set_services(const peer_connection_services* s) { g_services.store(s); }

// ---- Who connects ----

bool should_connect(ovd_state* ovd, const uint8_t uuid[16], const char* endpoint, int force) {
  if (ovd_is_stopping(ovd)) return false;
  if (std::memcmp(uuid, ovd->this_peer->uuid, 16) == 0) {
    OVLOG_ERR("ignoring request to connect to ourself at %s\n", endpoint != nullptr ? endpoint : "");
    return false;
  }
  // Of two devices that discover each other, the one with the larger uuid dials, which avoids two
  // crossing connections. If ours starts with 0x80 and theirs with 0x20, memcmp is negative here
  // and we connect; on their side it is positive and they wait, unless force is set. Force
  // overrides neither shutdown nor our own uuid.
  if (std::memcmp(uuid, ovd->this_peer->uuid, 16) < 0) return true;
  return force != 0;
}

// Stops after the handshake, with no init. The local token copy is wiped on return, but the peer
// record keeps its own token and binding for later requests.
int handshake_with_endpoint(ovd_state* ovd, const char* endpoint, const uint8_t* expected_uuid,
                            uint8_t* out_uuid) {
  handshake_result hs;
  if (run_client_handshake(ovd, endpoint, expected_uuid, &hs) != 0) return -1;
  if (out_uuid != nullptr) std::memcpy(out_uuid, hs.uuid, 16);
  return 0;
}

int connect_to_endpoint(ovd_state* ovd, const char* endpoint, int mode,
                        const uint8_t* expected_uuid) {
  peer_state* peer = nullptr;
  return connect_with_peer(ovd, endpoint, mode, expected_uuid, &peer);
}

// Blocks the calling thread through the start-up wait and all requests. A return of 0 can come
// with a null *out_peer, when the peer was already connected, so callers must test it.
int connect_with_peer(ovd_state* ovd, const char* endpoint, int mode, const uint8_t* expected_uuid,
                      peer_state** out_peer) {
  if (ovd->config_only) {
    OVLOG_ERR("*** ovd running in config only mode.  can not connect to anyone.\n");
    return -1;
  }
  // Shutdown also ends the wait; connect_steps then refuses on its first check.
  while (ovd->starting_up.load() && !ovd_is_stopping(ovd)) {
    OVLOG_DEBUG("deferring connect because ovd is starting up.\n");
    services().starting_up_pause(ovd, kStartingUpStep);
  }
  const bool cloud = (mode & kConnectCloud) != 0;
  const char* saved_name = omnivel::log_get_thread_name();
  // Copied before the name is replaced, since the returned pointer may not outlast that.
  const std::string saved = saved_name != nullptr ? saved_name : "";
  char name[64];
  // The random suffix tells apart the log lines of parallel connects to one endpoint. The buffer
  // holds 63 characters: 8 for the prefix, 1 for the dash and up to 8 hex digits leave 46 for the
  // endpoint, and a longer one cuts into the suffix.
  std::snprintf(name, sizeof name, "connect-%s-%x", endpoint != nullptr ? endpoint : "nbl",
                static_cast<unsigned>(std::random_device{}()));
  omnivel::log_set_thread_name(name);
  peer_state* peer = nullptr;
  const int rc = connect_steps(ovd, endpoint, mode, expected_uuid, &peer);
  // Transfers queued for the cloud cannot proceed without it. peer is null here if the failure
  // came before the init gave a uuid.
  if (rc != 0 && cloud) cancel_cloud_transfers(ovd, peer);
  restore_thread_name(saved);
  *out_peer = rc == 0 ? peer : nullptr;
  return rc;
}

// Picks the route by the record's flags: a cloud connect for the cloud, a forced connect with init
// for a server, and for other peers just the handshake.
int handshake_with_peer(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  uint64_t flags;
  {
    // Copied out because the calls below lock the same record again, and this mutex is not
    // recursive.
    std::lock_guard<std::mutex> g(peer->lock);
    flags = peer->flags;
  }
  if (flags & kPeerNimbrel) return connect_to_endpoint(ovd, nullptr, kConnectCloud, nullptr);
  const std::string endpoint = services().copy_preferred_endpoint_url(ovd, peer->uuid);
  if (endpoint.empty()) {
    OVLOG_DEBUG("no endpoint for peer 0x%04x\n", peer->alias);
    return -1;
  }
  if (flags & kPeerServer) return connect_to_endpoint(ovd, endpoint.c_str(), kConnectForced, peer->uuid);
  return handshake_with_endpoint(ovd, endpoint.c_str(), peer->uuid, nullptr);
}

// Asks the other side to start a handshake towards us. Success means the request was answered with
// status 200, not that its handshake has arrived.
int request_handshake(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  const std::string endpoint = services().copy_preferred_endpoint_url(ovd, peer->uuid);
  if (endpoint.empty()) {
    OVLOG_ERR("can't request a handshake because we don't have an endpoint for peer 0x%04x\n",
              peer->alias);
    return -1;
  }
  std::vector<std::pair<const char*, std::string>> headers;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    // A peer for which we hold no token yet is asked without the header.
    if (peer->has_held_token)
      headers.emplace_back(kTokenHeader, hex_encode(peer->held_token, kPeerTokenLength));
  }
  basalt::BSData* d = post_bound(ovd, endpoint + "/request_handshake/", values(ovd).hello_body,
                                 headers, nullptr, nullptr, 0, nullptr);
  // The hex text is a second copy of the token and is wiped whether or not the request succeeded.
  for (auto& h : headers) OPENSSL_cleanse(h.second.data(), h.second.size());
  if (d == nullptr) {
    OVLOG_ERR("request for handshake from peer 0x%04x failed\n", peer->alias);
    return -1;
  }
  basalt::bs_release(d);
  return 0;
}

int connect_to_host_port(ovd_state* ovd, const char* host, int port) {
  char endpoint[512];
  std::snprintf(endpoint, sizeof endpoint, "%s://%s:%d", ovd->nossl ? "http" : "https", host, port);
  peer_state* peer = nullptr;
  if (connect_with_peer(ovd, endpoint, 3, nullptr, &peer) != 0) return -1;
  // A peer connected by hand is not advertised: discovery learns its endpoint from us, so that
  // it counts as online and can be addressed.
  if (peer != nullptr) services().set_preferred_endpoint(ovd, peer->uuid, endpoint);
  return 0;
}

void connect_to_nbl_if_accepting(ovd_state* ovd) {
  // The result can be dropped: a failed cloud connect has already cancelled its transfers in
  // connect_with_peer.
  if (services().accepting(ovd)) connect_to_endpoint(ovd, nullptr, kConnectCloud, nullptr);
}

// ---- Init exchange ----

int format_init_message(char* buf, size_t size, const uint8_t uuid[16], uint64_t flags,
                        const char* computer_name, uint64_t reset_token) {
  // The name is bounded by the whole line: escaped, it must leave the line within size.
  char escaped[kInitMessageBuffer];
  // The name is placed between quotes, so it has to be escaped or a quote or line break in it
  // would end the field early.
  if (escape_string(computer_name, escaped, sizeof escaped) < 0) {
    OVLOG_ERR("failed writing init-cmd; needs %d-byte buffer, has %d",
              static_cast<int>(escaped_length(computer_name) + 1), static_cast<int>(size));
    return -1;
  }
  // The flags are cut to 32 bits, which keeps our transient bits local: 0x1000000000005 is sent as
  // 0x5. The empty line ends the message.
  const int n = std::snprintf(buf, size, "init %36s %u %u 0x%llx \"%s\" %llu\n\n",
                              uuid_text(uuid).c_str(), kProtocolMajor, kProtocolMinor,
                              static_cast<ull>(flags & 0xFFFFFFFFULL), escaped,
                              static_cast<ull>(reset_token));
  // snprintf returns the length the full text needs without its NUL, so n equal to size is already
  // truncated: with size 100, 99 characters fit and 100 do not.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    OVLOG_ERR("failed writing init-cmd; needs %d-byte buffer, has %d", n + 1,
              static_cast<int>(size));
    return -1;
  }
  return n;
}

// Reads the first line as five words: init-reply, uuid, reset token, flags, name. The token comes
// before the flags, the reverse of the init message. The outputs are written once everything has
// parsed, so a failure leaves them as they were. The uuid is returned as text and must be checked
// by the caller.
int parse_init_reply(const uint8_t* data, size_t length, std::string* uuid_text_out,
                     uint64_t* reset_token, uint64_t* flags, std::string* name) {
  if (data == nullptr || length == 0) {
    OVLOG_ERR("error reading init response.\n");
    return -1;
  }
  const void* lf = std::memchr(data, '\n', length);
  if (lf == nullptr) {
    // The reply has no terminator and can be long, so at most 256 bytes of it are copied for the
    // log.
    const std::string shown(reinterpret_cast<const char*>(data), std::min<size_t>(length, 256));
    OVLOG_ERR("no line break in '%s'\n", shown.c_str());
    return -1;
  }
  std::string line(reinterpret_cast<const char*>(data),
                   static_cast<const uint8_t*>(lf) - data);
  // A quick prefix test for anything that is not a reply; a word such as "init-replyX" passes it
  // and is refused by the strcmp below.
  if (line.compare(0, 10, "init-reply") != 0) {
    OVLOG_ERR("bogus init response %s\n", line.c_str());
    return -1;
  }
  // The splitter takes a writable, terminated buffer. buf has to live until the words are copied
  // to the outputs.
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  int argc = 0;
  char** argv = split_line_into_words_n(buf.data(), buf.size(), &argc);
  // Words after the fifth are ignored, so a longer reply is still accepted.
  if (argv == nullptr || argc < 5) {
    OVLOG_ERR("bad init message reply (args: %s, argc %d)\n", line.c_str(), argc);
    std::free(argv);
    return -1;
  }
  uint64_t token = 0;
  uint64_t f = 0;
  const bool ok = std::strcmp(argv[0], "init-reply") == 0 &&
                  parse_line_u64(argv[2], UINT64_MAX, &token) == 0 &&
                  parse_line_u64(argv[3], UINT64_MAX, &f) == 0;
  if (!ok) {
    OVLOG_ERR("bad init message reply (args: %s, argc %d)\n", line.c_str(), argc);
    std::free(argv);
    return -1;
  }
  *uuid_text_out = argv[1];
  *reset_token = token;
  *flags = f & 0xFFFFFFFFULL;
  *name = argv[4];
  std::free(argv);
  return 0;
}

// Sends our uuid, flags, name and reset token, and takes the same from the reply. A return of -1
// can come after *out_flags and *out_name were written, so the outputs count only when it is 0.
int send_init_command(ovd_state* ovd, const char* url, int to_cloud, uint8_t out_uuid[16],
                      uint64_t* out_flags, std::string* out_name,
                      net::BSConnectionBinding* binding, const uint8_t* token) {
  peer_state* me = ovd->this_peer;
  if (me == nullptr) {
    OVLOG_ERR("ovd->this_peer pointer is null\n");
    return -1;
  }
  OVLOG_DEBUG("sending an init message to url %s\n", url);
  uint64_t flags;
  uint64_t reset_token;
  std::string name;
  {
    // Flags, token and name are read in one locked step so that the message describes one state.
    // The daemon's name stands in when the record has none.
    std::lock_guard<std::mutex> g(me->lock);
    flags = me->flags;
    reset_token = me->reset_token;
    name = me->computer_name ? *me->computer_name : ovd->computer_name;
  }
  char msg[kInitMessageBuffer];
  const int n = format_init_message(msg, sizeof msg, me->uuid, flags, name.c_str(), reset_token);
  if (n < 0) return -1;
  basalt::BSData* body = basalt::bs_data_create(basalt::kBSAllocatorDefault, msg, static_cast<size_t>(n));
  peer_connection_values& v = values(ovd);
  basalt::BSData* reply = nullptr;
  // The cloud is reached by the general request function, without binding or session token; a peer
  // gets both when the caller has them.
  if (to_cloud) {
    basalt::BSString* s = basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, url);
    basalt::BSURL* u = basalt::bs_url_create_with_string(basalt::kBSAllocatorDefault, s, nullptr);
    basalt::bs_release(s);
    if (u != nullptr)
      reply = _perform_synchronous_request(nullptr, ovd, u, 1, body, v.init_headers, nullptr,
                                           nullptr, nullptr, 0);
    basalt::bs_release(u);
  } else {
    std::vector<std::pair<const char*, std::string>> headers;
    if (token != nullptr) headers.emplace_back(kTokenHeader, hex_encode(token, kPeerTokenLength));
    reply = post_bound(ovd, url, body, headers, v.init_headers, binding, 0, nullptr);
    for (auto& h : headers) OPENSSL_cleanse(h.second.data(), h.second.size());
  }
  basalt::bs_release(body);
  if (reply == nullptr) {
    OVLOG_ERR("perform_synchronous_anon_request to %s failed\n", url);
    return -1;
  }
  std::string uuid_str;
  uint64_t their_token = 0;
  const int prc = parse_init_reply(basalt::bs_data_get_bytes(reply), basalt::bs_data_get_length(reply),
                                   &uuid_str, &their_token, out_flags, out_name);
  basalt::bs_release(reply);
  if (prc != 0) return -1;
  if (!parse_uuid_text(uuid_str.c_str(), out_uuid)) {
    OVLOG_ERR("bad peer-uuid: %s\n", uuid_str.c_str());
    return -1;
  }
  // The reset token counts only as far as its sender is trusted: the server's own record (the
  // one its handshake proved), none for the cloud.
  peer_state* sender = nullptr;
  // The final 0 looks up an existing record: the handshake should already have made one for this
  // uuid.
  if (!to_cloud && (get_peer_for_uuid(ovd, out_uuid, &sender, 0) != 0 || sender == nullptr)) {
    OVLOG_ERR("no record of the peer %s that answered the init\n", uuid_str.c_str());
    return -1;
  }
  // A reset token that cannot be handled fails the whole init, and the connect with it.
  if (handle_reset_token(ovd, to_cloud ? nullptr : sender, uuid_str.c_str(), their_token) != 0)
    return -1;
  return 0;
}

// The receiving side of an init: it marks the sender connected. Old transfers and pending
// responses are dropped before that, so they do not carry over into the new session.
int peer_handle_init(ovd_state* ovd, const uint8_t uuid[16], uint64_t flags,
                     const char* computer_name) {
  peer_state* peer = nullptr;
  if (get_peer_for_uuid(ovd, uuid, &peer, 1) != 0 || peer == nullptr) {
    OVLOG_ERR("couldn't insert peer %s\n", uuid_text(uuid).c_str());
    return -1;
  }
  const peer_connection_services& s = services();
  s.shutdown_file_transfers(peer);
  const int dropped = s.release_pending_ftr_responses(peer);
  if (dropped > 0)
    OVLOG_DEBUG("releasing %d pending ftr responses for peer 0x%04x\n", dropped, peer->alias);
  wake_main_loop(ovd);
  OVLOG_DEBUG("incoming init FROM peer_id 0x%04x named %s w/flags (0x%llx)\n", peer->alias,
              computer_name != nullptr ? computer_name : "", static_cast<ull>(flags));
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->flags &= ~kPeerDisconnected;
    // The remote flags go in first and the forbidden bits are cleared after them; in the opposite
    // order kPeerNimbrel from the message would stick.
    peer->flags |= flags & 0xFFFFFFFFULL;
    peer->flags &= ~kPeerNimbrel;  // a peer never becomes the cloud through its init
    peer->flags &= ~kTransientFlags;
    peer->flags |= kPeerNeedsAliasMap;
  }
  set_computer_name(peer, computer_name);
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    signal_flusher_locked(ovd);
  }
  return 0;
}

// ---- Online tests ----

int peer_is_online(peer_state* peer) {
  // Answers 1 for a peer worth talking to now. It is not a plain query: it may send a request for
  // the missing handshake and wait for the reply.
  ovd_state* ovd = peer->daemon;
  const peer_connection_services& s = services();
  uint64_t flags;
  uint8_t sent;
  uint8_t received;
  {
    // A snapshot, because request_handshake takes this lock itself and the tests below may block.
    std::lock_guard<std::mutex> g(peer->lock);
    flags = peer->flags;
    sent = peer->sent_handshake;
    received = peer->received_handshake;
  }
  if (flags & kPeerNimbrel) {
    if (s.nbl_reconnect_pending(ovd)) {
      OVLOG_DEBUG("NBL has asked us not to come back until a pending reconnection. Not retrying now.\n");
      return 0;
    }
    return nbl_peer_is_online_or_reconnecting(peer) ? 1 : 0;
  }
  // Without an advertisement there is no reason to try a request, whatever the stored flags say.
  if (!s.uuid_online(ovd, peer->uuid)) {
    OVLOG_DEBUG("no peerlume advertisement for peer 0x%04x\n", peer->alias);
    return 0;
  }
  if (!sent) {
    OVLOG_DEBUG("we haven't sent a handshake to peer 0x%04x yet\n", peer->alias);
    return 0;
  }
  // The peer is asked to complete its half. A successful request is enough to go on;
  // received_handshake is not read again.
  if (!received) {
    OVLOG_DEBUG("requesting handshake from peer 0x%04x\n", peer->alias);
    if (request_handshake(peer) != 0) {
      OVLOG_ERR("handshake request from peer 0x%04x failed\n", peer->alias);
      return 0;
    }
  }
  // Read afresh, since the flags copied at the top may be out of date after a network request.
  std::lock_guard<std::mutex> g(peer->lock);
  return (peer->flags & kPeerDisconnected) ? 0 : 1;
}

bool nbl_peer_is_online_or_reconnecting(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  const uint32_t failures = ovd->nbl_auth_failures.load();
  // One failure still permits another attempt: 0 and 1 pass, 2 and more are refused until the
  // counter is reset. The function tests whether trying makes sense, not whether a connection
  // exists.
  if (failures > 1) {
    OVLOG_ERR("We can't authentify with NBL, Not retrying (retry count:%d)\n",
              static_cast<int>(failures));
    return false;
  }
  if (!ovd->network_up.load()) {
    OVLOG_ERR("Network is down, we should not attempt to connect to nbl.\n");
    return false;
  }
  return true;
}

// For the cloud and for servers kPeerDisconnected decides. Any other peer needs a new connection
// unless our handshake was sent and expected_cert is set; run_client_handshake resets that field,
// so its success alone still gives 1.
int peer_needs_new_connection(peer_state* peer) {
  std::lock_guard<std::mutex> g(peer->lock);
  if (peer->flags & kPeerNimbrel) return (peer->flags & kPeerDisconnected) ? 1 : 0;
  if ((peer->flags & kPeerServer) && (peer->flags & kPeerDisconnected)) return 1;
  if (peer->flags & kPeerServer) return 0;
  return peer->sent_handshake && peer->expected_cert != nullptr ? 0 : 1;
}

int send_push_to_peer(peer_state* peer, uint32_t flags) {
  // The body is just the constant greeting; any reply counts as delivered and its content is
  // ignored.
  basalt::BSData* reply = send_message_to_peer(peer, kMsgKindPush, 0, values(peer->daemon).hello_body,
                                               nullptr, flags);
  if (reply == nullptr) return -1;
  basalt::bs_release(reply);
  return 0;
}

// The caller holds peer->lock, as connect_steps does, since flags and both handshake marks are
// read without taking it. For that reason the push is queued and not handled on the spot. Peers
// without kPeerServer are ignored.
void update_connected_state(peer_state* peer) {
  if (!(peer->flags & kPeerServer)) return;
  const std::string name = uuid_text(peer->uuid);
  if (peer->sent_handshake && peer->received_handshake) {
    OVLOG_DEBUG("both handshakes to %s have been completed\n", name.c_str());
    services().queue_push_notification(peer);
  } else if (peer->sent_handshake) {
    OVLOG_DEBUG("outgoing handshake to %s completed\n", name.c_str());
  } else if (peer->received_handshake) {
    OVLOG_DEBUG("incoming handshake to %s completed\n", name.c_str());
  } else {
    OVLOG_DEBUG("neither handshake to %s has been completed\n", name.c_str());
  }
}

// Makes the other peers due to receive identities again after those of changed were altered. The
// changed peer and our own record are skipped, and one peer lock is held at a time. A null
// argument does nothing.
int clear_sent_identities_on_peers(peer_state* changed) {
  ovd_state* ovd = changed != nullptr ? changed->daemon : nullptr;
  if (ovd == nullptr) return 0;
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (p == changed || p == ovd->this_peer) continue;
    std::lock_guard<std::mutex> g(p->lock);
    p->flags &= ~kPeerSentIdentities;
  }
  return 0;
}

void add_peer_token_header(peer_state* peer, net::BSURLRequest* request) {
  if (peer == nullptr || request == nullptr) return;
  std::string text;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    // Without a token the request is left as it is, with no header.
    if (!peer->has_held_token) return;
    text = hex_encode(peer->held_token, kPeerTokenLength);
  }
  // Set after the lock is released, from a local copy that is wiped right after use.
  net::bs_url_request_set_header(request, kTokenHeader, text.c_str());
  OPENSSL_cleanse(text.data(), text.size());
}

// Ends the token session in both directions. Bytes and has_ marks change under one lock, so a
// reader that takes it cannot find a mark set over wiped bytes. The handshake marks stay as they
// are.
void peer_drop_tokens(peer_state* peer) {
  const void* binding = nullptr;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    OPENSSL_cleanse(peer->issued_token, sizeof peer->issued_token);
    OPENSSL_cleanse(peer->held_token, sizeof peer->held_token);
    peer->has_issued_token = 0;
    peer->has_held_token = 0;
    binding = peer->handshake_binding;
    peer->handshake_binding = nullptr;
  }
  // Released outside the lock, as in run_client_handshake, because this may be the last reference.
  basalt::bs_release(binding);
}

}  // namespace ovd
