// The message context: one metadata message going out to a peer (its body and extra headers)
// and the bytes that came back (a reply, or on the server side the posted request body), with
// the byte readers that the sync engine's line reader works through.
//
// A context is a reference-counted value ("struct msg_context"); whoever creates or retains it
// gives it back with msg_context_release, and the last release frees everything it holds.
//
// Below the context: the HTTP client side of every message to a peer or to the cloud service.
// Each message is a POST with this daemon's common headers; a synchronous request retries after
// a new handshake when a peer answers 400, and a request that gets no reply closes (or marks)
// the peer's connection. Cloud failures schedule a reconnect after a growing delay. Transfer
// messages go out asynchronously, at most kAsyncRequestsPerPeer at a time per peer, and every
// request in flight to a peer is tracked so that closing the connection can cancel it.
//
// Nothing secret is logged here: request lines name the URL and the request UUID only, never a
// header value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/basalt/values.h"
#include "platform/basaltnet/http_message.h"

namespace ovd {

struct OVAsyncRequest;
struct ovd_state;
struct peer_state;

enum : uint32_t {
  kMsgKindMetadata = 1,
  kMsgKindPush = 2,
  kMsgKindTransfer = 3,
};

// The path segment of a message kind: "metadata", "push", "ftr", or "unknown".
const char* msg_kind_path(uint32_t kind);

// Caller flag: the caller holds item locks, so a peer that must be disconnected is only marked
// (needs-disconnect) and closed later by whoever sees the mark.
constexpr uint32_t kHoldingItemLocks = 0x400;

// Peer flag set when a cloud request failed: transfers that wait on download tokens are
// cancelled by the transfer code.
constexpr uint64_t kPeerCancelDltokenFtrs = 1ULL << 51;

constexpr double kRequestTimeoutSeconds = 30.0;
constexpr int kSyncRequestAttempts = 5;
constexpr size_t kAsyncRequestsPerPeer = 8;
// The longest reply body a message request accepts; a longer one fails as no reply does.
constexpr uint64_t kMessageMaxReplyLength = 64ull << 20;
// Cloud back-off: the first delay, its cap, and the longer wait once kNblLongRetryCount
// retries have failed with the service unavailable (seconds).
constexpr uint32_t kNblFirstRetryDelay = 5;
constexpr uint32_t kNblMaxRetryDelay = 300;
constexpr uint32_t kNblLongRetryDelay = 120;
constexpr uint32_t kNblLongRetryCount = 5;

struct msg_context {
  basalt::BSObject* object;  // the value that carries this record (retain and release go to it)
  uint8_t is_empty;          // set at creation and by the sync composer, cleared by every append
  uint8_t has_item_updates;  // set once an item update has been appended
  peer_state* peer;          // the peer the message goes to or came from (not retained)
  uint32_t kind;             // kMsgKindMetadata
  basalt::BSDictionary* headers;  // extra request headers, made on first use
  basalt::BSData* body;           // outgoing body, made on first append
  basalt::BSData* response;       // received bytes (retained); read in place, so writable
  uint8_t* read_ptr;              // first unread byte of response, null without data
  uint64_t remaining;             // unread bytes after read_ptr
  const basalt::BSDictionary* request_headers;  // header values of a received request (retained)
};

// A new outgoing context for peer: empty, of kind metadata. 0, or ENOMEM (*out is then null).
int msg_context_create(msg_context** out, peer_state* peer);

// A context over a received request: data is its body (retained, may be null for none) and
// request_headers its header values (retained, may be null). Null when it cannot be made.
msg_context* msg_context_create_from_request(basalt::BSData* data, peer_state* peer,
                                             const basalt::BSDictionary* request_headers);
// The same over the server's request, whose header values the context keeps.
msg_context* msg_context_create_from_request(basalt::BSData* data, peer_state* peer,
                                             const basaltnet::BSHTTPServerRequest* request);
// A context without received headers.
msg_context* msg_context_create_from_request(basalt::BSData* data, peer_state* peer,
                                             std::nullptr_t);

// Both accept null.
msg_context* msg_context_retain(msg_context* m);
void msg_context_release(msg_context* m);

struct msg_context_releaser {
  void operator()(msg_context* m) const { msg_context_release(m); }
};
using msg_context_ptr = std::unique_ptr<msg_context, msg_context_releaser>;

// Sets one extra header. Names compare without regard to case: a new spelling replaces the old
// entry. 0, EINVAL (null or non-UTF-8 text) or ENOMEM.
int msg_context_set_header(msg_context* m, const char* name, const char* value);
// The extra header's value, or null. Not retained for the caller.
const basalt::BSString* msg_context_get_header(const msg_context* m, const char* name);
// A header of the received request (any spelling of the name), or null when it is absent or is
// not text. Not retained for the caller.
const basalt::BSString* msg_context_get_request_header(const msg_context* m, const char* name);

// Appends raw bytes to the outgoing body and clears is_empty. 0, or ENOMEM (nothing appended).
int msg_context_append_body(msg_context* m, const void* bytes, size_t length);

// The unread bytes, without consuming them, and their count in *length. Null with a count of 0
// when nothing is left; null (and "no responseBytes") when the context holds no data.
uint8_t* msggetbytes(msg_context* m, size_t* length);
// Consumes n bytes. More than are unread is refused and nothing changes. 0 or -1.
int msgreleasebytes(msg_context* m, uint64_t n);
// Copies up to n unread bytes into buffer and consumes them: the count, 0 at the end of the
// data, -1 when the context holds no data.
int64_t msgread(msg_context* m, void* buffer, size_t n);

// Sends the context's body with its extra headers to its peer as a message of its kind (to the
// cloud's read-write URL once it holds item updates). 0 with the reply in response, read_ptr
// and remaining covering all of it; -1 when no reply came.
int send_msg_context(msg_context* m);

// ---- Received requests ----

// The header values of a received request (retained for the caller), or null.
const basalt::BSDictionary* copy_request_header_values(
    const basaltnet::BSHTTPServerRequest* request);
// One header value (any spelling of the name; retained for the caller), or null.
const basalt::BSString* copy_request_header_value(const basaltnet::BSHTTPServerRequest* request,
                                                  const char* name);
// The value as a new NUL-terminated text (the caller frees it with free), or null.
char* copy_request_header_cstr(const basaltnet::BSHTTPServerRequest* request, const char* name);

// ---- Requests ----

// A new POST of body to url with the common headers, then the extra ones (which may replace
// them), and for the cloud the push token and authorization value; every request gets a fresh
// "X-Zarvin-Request-UUID". Peer requests do not check the server's certificate. Null when the
// request cannot be made.
basaltnet::BSURLRequest* _CreateRequestFromData(const basalt::BSURL* url, ovd_state* ovd,
                                                const basalt::BSData* body,
                                                const basalt::BSDictionary* extra_headers,
                                                int to_cloud);

// The headers every request carries, made from the daemon's state at its first request and
// kept unchanged for the daemon's life. Not retained for the caller.
const basalt::BSDictionary* copy_common_request_headers(ovd_state* ovd);

// The URL of a message of the kind to the peer (retained for the caller), or null when the peer
// is not online or has no URL. *out_held gets the peer's expected server certificate (retained,
// may be null) and *out_to_cloud whether the peer is the cloud service.
basalt::BSURL* _CreateURLForMessage(peer_state* peer, uint32_t kind, int read_write,
                                    basalt::BSTypeRef* out_held, int* out_to_cloud);

// Sends body and waits for the reply: the reply data (retained for the caller) or null. peer may
// be null (a request that belongs to no peer yet). Up to kSyncRequestAttempts attempts, each
// after a new handshake when the peer asked for one (a 400, or peer_needs_new_connection); no
// attempt while the daemon is stopping. out_response_headers and out_certificate may be null;
// flags may hold kHoldingItemLocks.
basalt::BSData* _perform_synchronous_request(peer_state* peer, ovd_state* ovd,
                                             const basalt::BSURL* url, int to_cloud,
                                             const basalt::BSData* body,
                                             const basalt::BSDictionary* extra_headers,
                                             basalt::BSDictionary** out_response_headers,
                                             basalt::BSTypeRef held,
                                             basalt::BSTypeRef* out_certificate, uint32_t flags);

// A message of the kind to the peer, waited for: the reply data (retained) or null. A peer of an
// incompatible protocol gets nothing.
basalt::BSData* send_message_to_peer(peer_state* peer, uint32_t kind, int has_item_updates,
                                     const basalt::BSData* body,
                                     const basalt::BSDictionary* extra_headers, uint32_t flags);

// Posts a transfer message to the peer and returns without waiting for the reply (only for a
// free slot: kAsyncRequestsPerPeer may be in flight per peer). Failures are logged only.
void perform_asynchronous_peer_request(peer_state* peer, const basalt::BSData* body);

// What a failed cloud request leads to: an authentication failure (330, 4xx) fetches the account
// anew the first time and stops reconnecting after that; the service unavailable (5xx) backs
// off; the peer's connection is closed (or marked) and a reconnect scheduled. A reply body
// "Reset-Token-Out-Of-Date:<number>" hands the service's reset token on.
void _handle_nbl_http_error(ovd_state* ovd, peer_state* peer, long status, uint32_t flags,
                            const basalt::BSData* data, const basaltnet::BSURLResponse* response);
// What a failed peer request leads to: the reply's "Server-Reset-Token" is handed on with the
// peer's record, which decides whether it may count.
void _handle_p2p_http_error(peer_state* peer, ovd_state* ovd,
                            const basaltnet::BSURLResponse* response);

// The next cloud reconnect delay: 5 s, then doubled up to 300 s; counts the retry.
uint32_t next_nbl_retry_delay(ovd_state* ovd);

// ---- Requests in flight ----

// Adds the request to the peer's synchronous set (done 0) or takes it out (done 1).
void peer_track_request(OVAsyncRequest* request, peer_state* peer, int done);
// Takes both sets of requests out of the peer and cancels every request in them that has not
// finished (it completes with the cancelled error), waiting for each.
void peer_cancel_outstanding_requests(peer_state* peer);

// ---- Services of other modules, and test settings ----

// The calls made into the connections, discovery, account and push modules, gathered so that
// tests can put fakes in their place.
struct http_services {
  int (*peer_is_online)(peer_state* peer);
  int (*peer_needs_new_connection)(peer_state* peer);
  int (*handshake_with_peer)(peer_state* peer);
  void (*close_connection_to_peer)(peer_state* peer, int reconnect);
  void (*deferred_connect_to_nbl)(ovd_state* ovd, uint32_t seconds);
  std::string (*copy_preferred_endpoint_url)(ovd_state* ovd, const uint8_t uuid[16]);
  std::string (*copy_push_token)(ovd_state* ovd);
  std::string (*copy_nbl_client_info)(ovd_state* ovd);
  void (*clear_nbl_configuration)(ovd_state* ovd);
  basalt::BSDictionary* (*copy_nbl_bag)(int refresh);
  int (*apply_nbl_bag)(ovd_state* ovd, const basalt::BSDictionary* bag, int reconnect);
};

// The real services.
http_services http_default_services();
// The table in use.
const http_services& http_current_services();
// Replaces the table (null: back to the real services). Not while requests are under way.
void http_set_services(const http_services* services);

// Replaces the reply limit of message requests; returns the previous one.
uint64_t http_set_max_reply_length(uint64_t limit);

}  // namespace ovd
