/*
 * Carries messages to peers and to the cloud service over HTTP, and holds the message record whose
 * reply is read back piece by piece. A send picks a URL, builds a request with the common and
 * per-message headers, and runs it either synchronously, with a new handshake and another try when
 * a peer answers 400, or asynchronously within a per-peer limit. Failures set flags on the peer,
 * close its connection or schedule a delayed reconnect. Requests in flight sit in sets under the
 * peer's request_lock, so they can be cancelled together. Calls into other modules go through a
 * replaceable table of functions.
 */
#include "transfer/http.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <type_traits>

#include "daemon/ovd_state.h"
#include "itemdb/item_flags.h"
#include "platform/basaltnet/url_connection.h"
#include "platform/omnivel/log.h"
#include "port/runloop_thread.h"
#include "port/uuid.h"
#include "sync/flusher.h"
#include "sync/http_shared.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "transfer/nbl_account.h"
#include "transfer/network_browser.h"
#include "transfer/peer_connection.h"
#include "transfer/push.h"
#include "transfer/url_connection.h"

namespace ovd {
namespace {

// The finalizer releases the fields but runs no destructor, so a member with one of its own would
// leak. The record is also built by placement new in memory from the runtime, hence the limit on
// its alignment.
static_assert(std::is_trivially_destructible_v<msg_context>);
static_assert(alignof(msg_context) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

msg_context* record_of(basalt::BSTypeRef value) {
  return static_cast<msg_context*>(basalt::bs_runtime_instance_bytes(value));
}

// Runs when the last reference to the runtime object goes. The peer is not released, because the
// record takes no reference to it, and read_ptr ends with the response it points into.
void finalize_msg_context(basalt::BSTypeRef value) {
  msg_context* m = record_of(value);
  basalt::bs_release(m->headers);
  basalt::bs_release(m->body);
  basalt::bs_release(m->response);
  basalt::bs_release(m->request_headers);
}

msg_context* new_context(peer_state* peer) {
  basalt::BSObject* object =
      OVRuntimeCreateInstance(basalt::bs_string_constant("struct msg_context"),
                              "struct msg_context", finalize_msg_context, sizeof(msg_context));
  if (object == nullptr) return nullptr;
  auto* m = new (basalt::bs_runtime_instance_bytes(object)) msg_context{};
  // The record points back to the object that contains it, without a reference of its own: one
  // would keep the object alive for good. Retain and release go through this pointer.
  m->object = object;
  m->is_empty = 1;
  m->peer = peer;
  m->kind = kMsgKindMetadata;
  return m;
}

// name is the input, key and value the result, both borrowed from the dictionary. The stored key
// is returned as well because its spelling may differ from name, and removing the entry needs the
// stored one.
struct header_search {
  const char* name;
  const void* key;
  const void* value;
};

// The entry whose name equals name without regard to case (HTTP field names are ASCII).
header_search find_header(const basalt::BSDictionary* d, const char* name) {
  header_search s{name, nullptr, nullptr};
  if (d == nullptr || name == nullptr) return s;
  basalt::bs_dictionary_apply_function(
      d,
      [](const void* key, const void* value, void* ctx) {
        auto* s = static_cast<header_search*>(ctx);
        // The walk goes on after a match, so later entries are skipped here and the first match
        // stands.
        if (s->key != nullptr || basalt::bs_get_type_id(key) != basalt::kBSStringTypeID) return;
        const char* k = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(key));
        if (::strcasecmp(k, s->name) == 0) {
          s->key = key;
          s->value = value;
        }
      },
      &s);
  return s;
}

const basalt::BSString* as_string(const void* value) {
  if (value == nullptr || basalt::bs_get_type_id(value) != basalt::kBSStringTypeID) return nullptr;
  return static_cast<const basalt::BSString*>(value);
}

// Tells a record without any reply, which is an error for the readers below, from one whose reply
// is used up, which is plain end of data.
bool has_data(const msg_context* m) {
  if (m->response != nullptr) return true;
  OVLOG_ERR("no responseBytes\n");
  return false;
}

}  // namespace

int msg_context_create(msg_context** out, peer_state* peer) {
  *out = new_context(peer);
  return *out == nullptr ? ENOMEM : 0;
}

// The reply bytes are not copied: the record retains data and reads in place, so the caller may
// drop its own reference but should not change the bytes while they are being read. With null data
// the record is still made, and reading from it fails.
msg_context* msg_context_create_from_request(basalt::BSData* data, peer_state* peer,
                                             const basalt::BSDictionary* request_headers) {
  msg_context* m = new_context(peer);
  if (m == nullptr) return nullptr;
  if (data != nullptr) {
    m->response = static_cast<basalt::BSData*>(const_cast<void*>(basalt::bs_retain(data)));
    m->read_ptr = basalt::bs_data_get_mutable_bytes(data);
    m->remaining = basalt::bs_data_get_length(data);
  }
  if (request_headers != nullptr)
    m->request_headers =
        static_cast<const basalt::BSDictionary*>(basalt::bs_retain(request_headers));
  return m;
}

msg_context* msg_context_create_from_request(basalt::BSData* data, peer_state* peer,
                                             const basaltnet::BSHTTPServerRequest* request) {
  return msg_context_create_from_request(
      data, peer, basaltnet::bs_http_server_request_get_header_fields(request));
}

// A literal nullptr would fit both pointer overloads equally well and not compile; this overload
// settles the choice.
msg_context* msg_context_create_from_request(basalt::BSData* data, peer_state* peer,
                                             std::nullptr_t) {
  return msg_context_create_from_request(data, peer,
                                         static_cast<const basalt::BSDictionary*>(nullptr));
}

msg_context* msg_context_retain(msg_context* m) {
  if (m != nullptr) basalt::bs_retain(m->object);
  return m;
}

void msg_context_release(msg_context* m) {
  if (m != nullptr) basalt::bs_release(m->object);
}

// Returns 0, EINVAL for a null argument or a string that cannot be made, or ENOMEM. Setting "X-Id"
// and then "x-id" leaves one entry, under the newer spelling.
int msg_context_set_header(msg_context* m, const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return EINVAL;
  basalt::BSString* key = basalt::bs_string_create_with_cstring(nullptr, name);
  basalt::BSString* text = basalt::bs_string_create_with_cstring(nullptr, value);
  int rc = 0;
  if (key == nullptr || text == nullptr) {
    rc = EINVAL;
  } else {
    if (m->headers == nullptr)
      m->headers = basalt::bs_dictionary_create_mutable(
          basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
    if (m->headers == nullptr) {
      rc = ENOMEM;
    } else {
      const header_search old = find_header(m->headers, name);
      // The old entry goes first under its own spelling, otherwise two spellings of one field
      // could both be sent.
      if (old.key != nullptr) basalt::bs_dictionary_remove_value(m->headers, old.key);
      basalt::bs_dictionary_set_value(m->headers, key, text);
    }
  }
  basalt::bs_release(key);
  basalt::bs_release(text);
  return rc;
}

// The string is borrowed from the record's dictionary: retain it to keep it past a replacement of
// the header or the end of the record. A value that is not a string reads as missing.
const basalt::BSString* msg_context_get_header(const msg_context* m, const char* name) {
  return as_string(find_header(m->headers, name).value);
}

const basalt::BSString* msg_context_get_request_header(const msg_context* m, const char* name) {
  return as_string(find_header(m->request_headers, name).value);
}

// The body is created on the first append, so a record never appended to is sent with a null body.
// Appending zero bytes also clears is_empty.
int msg_context_append_body(msg_context* m, const void* bytes, size_t length) {
  if (m->body == nullptr) {
    m->body = basalt::bs_data_create_mutable(basalt::kBSAllocatorDefault, 0);
    if (m->body == nullptr) return ENOMEM;
  }
  if (basalt::bs_data_append_bytes(m->body, bytes, length) != 0) return ENOMEM;
  m->is_empty = 0;
  return 0;
}

// Shows the unread bytes without consuming them; msgreleasebytes moves past what the caller has
// used. Null with length 0 means either that there is no reply, which is logged, or that all of it
// has been read.
uint8_t* msggetbytes(msg_context* m, size_t* length) {
  *length = 0;
  if (!has_data(m)) return nullptr;
  if (m->remaining == 0) return nullptr;
  *length = static_cast<size_t>(m->remaining);
  return m->read_ptr;
}

// With 10 bytes left, releasing 4 leaves 6; releasing 7 after that is refused with -1 and moves
// nothing.
int msgreleasebytes(msg_context* m, uint64_t n) {
  if (!has_data(m)) return -1;
  if (n > m->remaining) {
    OVLOG_ERR("releasing too many bytes (%lld > %lld)\n", static_cast<long long>(n),
              static_cast<long long>(m->remaining));
    return -1;
  }
  m->read_ptr += n;
  m->remaining -= n;
  return 0;
}

// Reads may come up short: asking for 8 bytes with 3 left copies 3 and returns 3, and the next
// call returns 0. Without a reply the result is -1.
int64_t msgread(msg_context* m, void* buffer, size_t n) {
  if (!has_data(m)) return -1;
  const size_t count = n < m->remaining ? n : static_cast<size_t>(m->remaining);
  if (count == 0) return 0;
  std::memcpy(buffer, m->read_ptr, count);
  m->read_ptr += count;
  m->remaining -= count;
  return static_cast<int64_t>(count);
}

// ---- Received requests ----

const basalt::BSDictionary* copy_request_header_values(
    const basaltnet::BSHTTPServerRequest* request) {
  return static_cast<const basalt::BSDictionary*>(
      basalt::bs_retain(basaltnet::bs_http_server_request_get_header_fields(request)));
}

// The caller gets a reference of its own and must release it, so the value can outlive the
// request.
const basalt::BSString* copy_request_header_value(const basaltnet::BSHTTPServerRequest* request,
                                                  const char* name) {
  return static_cast<const basalt::BSString*>(
      basalt::bs_retain(basaltnet::bs_http_server_request_get_header(request, name)));
}

// The caller frees the text with free(); null when the request lacks the header.
char* copy_request_header_cstr(const basaltnet::BSHTTPServerRequest* request, const char* name) {
  const basalt::BSString* v = basaltnet::bs_http_server_request_get_header(request, name);
  return v == nullptr ? nullptr : ::strdup(basalt::bs_string_get_cstring(v));
}

// ---- Services ----

namespace {

namespace net = basaltnet;

using ull = unsigned long long;

const http_services& default_services() {
  static const http_services services = http_default_services();
  return services;
}
// Null selects the default table, so the table needs no set-up before first use.
std::atomic<const http_services*> g_services{nullptr};
std::atomic<uint64_t> g_max_reply_length{kMessageMaxReplyLength};

const char* url_text(const basalt::BSURL* url) {
  return url == nullptr ? "(null)" : basalt::bs_string_get_cstring(basalt::bs_url_get_string(url));
}

// The description of a value, for the log.
std::string describe(basalt::BSTypeRef value) {
  if (value == nullptr) return "(null)";
  basalt::BSString* d = basalt::bs_copy_description(value);
  std::string text = d != nullptr ? basalt::bs_string_get_cstring(d) : "(null)";
  basalt::bs_release(d);
  return text;
}

std::string string_or_null(const basalt::BSString* s) {
  return s == nullptr ? "(null)" : basalt::bs_string_get_cstring(s);
}

// Reads one whole unsigned number, with blanks around it allowed, from a bounded copy of the
// bytes: anything else, or a text too long for any number, gives false.
bool parse_reply_number(const char* bytes, size_t length, uint64_t max, uint64_t* out) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (length > 0 && blank(bytes[0])) {
    ++bytes;
    --length;
  }
  while (length > 0 && blank(bytes[length - 1])) --length;
  // Reply bodies carry no terminating NUL, so the number is parsed from a terminated copy. Up to
  // 63 characters fit, well above the 20 digits of the largest 64-bit value.
  char word[64];
  if (length == 0 || length >= sizeof word) return false;
  std::memcpy(word, bytes, length);
  word[length] = '\0';
  // Without this check the bytes "12", NUL, "9" would pass as 12.
  if (std::strlen(word) != length) return false;  // a NUL inside
  return parse_line_u64(word, max, out) == 0;
}

// False covers a missing header as well as an unreadable one; a caller that must tell them apart
// looks the header up again.
bool parse_header_number(const net::BSURLResponse* response, const char* name, uint64_t max,
                         uint64_t* out) {
  const basalt::BSString* v = net::bs_url_response_get_header(response, name);
  if (v == nullptr) return false;
  return parse_reply_number(basalt::bs_string_get_cstring(v), basalt::bs_string_get_length(v), max,
                            out);
}

// A hex and text dump of the first bytes of a reply body, at debug level.
void dump_body(const basalt::BSData* data) {
  if (data == nullptr || !debug_on()) return;
  constexpr size_t kDumpLimit = 256;
  const uint8_t* p = basalt::bs_data_get_bytes(data);
  const size_t length = basalt::bs_data_get_length(data);
  const size_t shown = length < kDumpLimit ? length : kDumpLimit;
  for (size_t off = 0; off < shown; off += 16) {
    // Three characters for each of 16 bytes, plus the NUL. A body of 40 bytes gives lines at 0000,
    // 0010 and 0020, the last with 8 bytes padded to the full column width.
    char hex[16 * 3 + 1] = {};
    char text[17] = {};
    for (size_t i = 0; i < 16 && off + i < shown; ++i) {
      const uint8_t c = p[off + i];
      std::snprintf(hex + i * 3, 4, "%02x ", c);
      text[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    OVLOG_DEBUG("%04zx: %-48s %s\n", off, hex, text);
  }
  if (shown < length) OVLOG_DEBUG("(%zu more bytes)\n", length - shown);
}

// Takes peer->lock, which is not recursive, so the caller must not hold it.
void set_peer_flags(peer_state* peer, uint64_t bits) {
  std::lock_guard<std::mutex> g(peer->lock);
  peer->flags |= bits;
}


void log_deferred_disconnect(peer_state* peer) {
  OVLOG_ERR("need to disconnect peer 0x%04x but have to defer doing it because we're holding "
            "item locks.\n",
            peer->alias);
}

// Entries that are not string pairs are passed over, and a refused header is logged without
// stopping the rest.
void apply_header_cb(const void* key, const void* value, void* ctx) {
  if (basalt::bs_get_type_id(key) != basalt::kBSStringTypeID ||
      basalt::bs_get_type_id(value) != basalt::kBSStringTypeID)
    return;
  const char* name = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(key));
  const char* text = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(value));
  if (net::bs_url_request_set_header(static_cast<net::BSURLRequest*>(ctx), name, text) != 0)
    OVLOG_ERR("header %s refused\n", name);
}

void set_text_header(basalt::BSDictionary* d, const char* name, const std::string& value) {
  basalt::BSString* v = basalt::bs_string_create_with_cstring(nullptr, value.c_str());
  if (v == nullptr) return;
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(name), v);
  basalt::bs_release(v);
}

void log_sending(const net::BSURLRequest* request, const basalt::BSURL* url) {
  bool found = false;
  const std::string uuid = net::bs_url_request_copy_header(request, "X-Zarvin-Request-UUID", &found);
  if (found) {
    OVLOG_DEBUG("sending request-uuid %s for %s\n", uuid.c_str(), url_text(url));
  } else {
    OVLOG_DEBUG("sending request for %s\n", url_text(url));
  }
}

void track_hook(OVAsyncRequest* request, void* peer, int done) {
  peer_track_request(request, static_cast<peer_state*>(peer), done);
}

}  // namespace

http_services http_default_services() {
  http_services s{};
  s.peer_is_online = peer_is_online;
  s.peer_needs_new_connection = peer_needs_new_connection;
  s.handshake_with_peer = handshake_with_peer;
  s.close_connection_to_peer = close_connection_to_peer;
  s.deferred_connect_to_nbl = deferred_connect_to_nbl;
  s.copy_preferred_endpoint_url = copy_preferred_endpoint_url;
  s.copy_push_token = copy_push_token;
  s.copy_nbl_client_info = copy_nbl_client_info;
  s.clear_nbl_configuration = clear_nbl_configuration;
  s.copy_nbl_bag = copy_nbl_bag;
  s.apply_nbl_bag = apply_nbl_bag;
  return s;
}

const http_services& http_current_services() {
  const http_services* s = g_services.load();
  return s != nullptr ? *s : default_services();
}

// Stores the pointer and not a copy, so the table must stay valid as long as it is installed or a
// caller may still be using it. Null restores the defaults.
void http_set_services(const http_services* services) { g_services.store(services); }

// Returns the former limit so that it can be put back. The new one applies to requests created
// from now on.
uint64_t http_set_max_reply_length(uint64_t limit) { return g_max_reply_length.exchange(limit); }

http_client_values::~http_client_values() { basalt::bs_release(common_headers.load()); }

const char* msg_kind_path(uint32_t kind) {
  switch (kind) {
    case kMsgKindMetadata:
      return "metadata";
    case kMsgKindPush:
      return "push";
    case kMsgKindTransfer:
      return "ftr";
    default:
      return "unknown";
  }
}

// ---- Requests ----

const basalt::BSDictionary* copy_common_request_headers(ovd_state* ovd) {
  // Once published the dictionary is shared between threads without a lock, so it must not be
  // changed. The daemon keeps the reference: despite the name, a caller does not release the
  // result.
  basalt::BSDictionary* current = ovd->http.common_headers.load(std::memory_order_acquire);
  if (current != nullptr) return current;

  basalt::BSDictionary* d = basalt::bs_dictionary_create_mutable(
      basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  if (d == nullptr) return nullptr;
  uint8_t uuid[kUUIDLength] = {};
  uint64_t token = 0;
  if (peer_state* me = ovd->this_peer) {
    // Both values are copied under one lock so that they belong together; the lock is gone before
    // the service call below.
    std::lock_guard<std::mutex> g(me->lock);
    std::memcpy(uuid, me->uuid, sizeof uuid);
    token = me->reset_token;
  }
  if (ovd->nossl) {
    char text[kUUIDTextSize];
    uuid_unparse_upper(uuid, text);
    set_text_header(d, "Client-Uuid", text);
  }
  set_text_header(d, "Content-Type", "application/x-zarvin-omnivel");
  set_text_header(d, "Client-Reset-Token", std::to_string(static_cast<ull>(token)));
  const std::string client_info = http_current_services().copy_nbl_client_info(ovd);
  if (!client_info.empty()) set_text_header(d, "X-Nbl-Client-Info", client_info);
  char version[32];
  std::snprintf(version, sizeof version, "%u.%u", 17u, 2u);
  set_text_header(d, "X-Zarvin-Omnivel-Proto-Version", version);

  basalt::BSDictionary* expected = nullptr;
  // Two threads may build the headers at the same time. The one that loses the exchange releases
  // its own dictionary and returns the winner's, which the failed exchange has left in expected.
  if (!ovd->http.common_headers.compare_exchange_strong(expected, d, std::memory_order_acq_rel)) {
    basalt::bs_release(d);
    return expected;
  }
  return d;
}

// Returns a request the caller releases, or null. The caller still has to add the peer's token
// header for a request that does not go to the cloud.
net::BSURLRequest* _CreateRequestFromData(const basalt::BSURL* url, ovd_state* ovd,
                                          const basalt::BSData* body,
                                          const basalt::BSDictionary* extra_headers, int to_cloud) {
  net::BSURLRequest* request = net::bs_url_request_create_mutable(url, kRequestTimeoutSeconds);
  if (request == nullptr) return nullptr;
  // Peers are reached without a client certificate, and their server certificates are not
  // checked (requests to them go in the clear).
  std::call_once(ovd->http.request_once, [] {
    OVLOG_ERR("we couldn't create a self-signed certificate; networking will not work!\n");
  });
  if (!to_cloud) net::bs_url_request_set_validates_certificate_chain(request, false);
  net::bs_url_request_set_max_reply_length(request, g_max_reply_length.load());
  net::bs_url_request_set_method(request, "POST");
  net::bs_url_request_set_body(request, body);

  if (const basalt::BSDictionary* common = copy_common_request_headers(ovd))
    basalt::bs_dictionary_apply_function(common, apply_header_cb, request);
  // Applied after the common headers, so that a message's own headers are set last.
  if (extra_headers != nullptr)
    basalt::bs_dictionary_apply_function(extra_headers, apply_header_cb, request);

  if (to_cloud) {
    const std::string token = http_current_services().copy_push_token(ovd);
    // A missing push token is logged, but the request still goes out without it.
    if (token.empty()) {
      OVLOG_ERR("failed to copy push token\n");
    } else {
      net::bs_url_request_set_header(request, "X-ZARVIN-OV-PUSHTOKEN", token.c_str());
    }
    std::string authorization;
    {
      // Only the copy is made under account_lock, which keeps the lock out of the calls on the
      // request.
      std::lock_guard<std::mutex> g(ovd->account_lock);
      authorization = ovd->authorization;
    }
    if (!authorization.empty())
      net::bs_url_request_set_header(request, "Authorization", authorization.c_str());
  }

  // Every request gets a fresh id. A retry builds a new request, so the attempts of one message
  // can be told apart in the log.
  uint8_t uuid[kUUIDLength];
  uuid_generate_random(uuid);
  char text[kUUIDTextSize];
  uuid_unparse_upper(uuid, text);
  net::bs_url_request_set_header(request, "X-Zarvin-Request-UUID", text);
  return request;
}

// On success the caller owns both the URL and *out_held; on any failure both are null. For a peer
// with endpoint E and kMsgKindTransfer the result is E/ftr/. For the cloud the kind plays no part,
// and read_write picks one of the two account URLs.
basalt::BSURL* _CreateURLForMessage(peer_state* peer, uint32_t kind, int read_write,
                                    basalt::BSTypeRef* out_held, int* out_to_cloud) {
  *out_held = nullptr;
  *out_to_cloud = 0;
  ovd_state* ovd = peer->daemon;
  uint8_t uuid[kUUIDLength];
  int to_cloud;
  basalt::BSTypeRef held;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    // The route, certificate and uuid are taken in one locked step, so they describe the same
    // moment. A peer with both kPeerNimbrel and kPeerFakeNbl is reached at its endpoint, like an
    // ordinary peer.
    to_cloud = (peer->flags & kPeerNimbrel) != 0 && (peer->flags & kPeerFakeNbl) == 0;
    held = basalt::bs_retain(peer->expected_cert);
    std::memcpy(uuid, peer->uuid, sizeof uuid);
  }
  // Asked without the peer's lock: the test may ask the peer for a handshake, and the answer
  // to that needs the lock.
  if (!http_current_services().peer_is_online(peer)) {
    if (debug_on()) {
      std::lock_guard<std::mutex> g(peer->lock);
      OVLOG_DEBUG("peer 0x%04x is not online (sent handshake: %d /received handshake: %d; "
                  "discon flag: %s\n",
                  peer->alias, peer->sent_handshake, peer->received_handshake,
                  (peer->flags & kPeerDisconnected) != 0 ? "ON" : "OFF");
    }
    basalt::bs_release(held);
    return nullptr;
  }

  basalt::BSURL* url = nullptr;
  if (to_cloud) {
    std::string text;
    {
      std::lock_guard<std::mutex> g(ovd->account_lock);
      text = read_write ? ovd->rw_url : ovd->ro_url;
    }
    if (!text.empty()) url = create_url_with_format("%s", text.c_str());
  } else {
    const std::string endpoint = http_current_services().copy_preferred_endpoint_url(ovd, uuid);
    if (endpoint.empty()) {
      OVLOG_ERR("no endpoint for peer 0x%04x\n", peer->alias);
    } else {
      url = create_url_with_format("%s/%s/", endpoint.c_str(), msg_kind_path(kind));
    }
  }
  if (url == nullptr) {
    basalt::bs_release(held);
    return nullptr;
  }
  *out_held = held;
  *out_to_cloud = to_cloud;
  return url;
}

// With a first delay of f, successive calls give f, 2f, 4f and so on up to the maximum. A 200
// reply from the cloud sets the delay and the count back to 0.
uint32_t next_nbl_retry_delay(ovd_state* ovd) {
  uint32_t current = ovd->nbl_retry_delay.load();
  uint32_t next;
  do {
    next = current == 0 ? kNblFirstRetryDelay : current * 2;
    if (next > kNblMaxRetryDelay) next = kNblMaxRetryDelay;
  } while (!ovd->nbl_retry_delay.compare_exchange_weak(current, next));
  ovd->nbl_retry_count.fetch_add(1);
  return next;
}

// Sorts cloud replies: 330 and 400 to 499 are authorization failures, 500 and up mean the service
// is unavailable, and both can lead to a delayed reconnect. Any other status, such as 302, skips
// that part. In every case the body is then checked for a notice that this device's reset token is
// out of date. peer and data may be null.
void _handle_nbl_http_error(ovd_state* ovd, peer_state* peer, long status, uint32_t flags,
                            const basalt::BSData* data, const net::BSURLResponse* response) {
  const http_services& svc = http_current_services();
  const bool auth_failure = (status >= 400 && status <= 499) || status == 330;
  const bool unavailable = status >= 500;
  if (auth_failure || unavailable) {
    uint32_t delay = 0;
    bool reconnect = true;
    if (auth_failure) {
      // fetch_add gives the old value, so only the first failure since the last 200 reply fetches
      // the configuration again, even when several threads fail together. Later ones do not ask
      // for a reconnect, which keeps a rejected account from looping.
      if (ovd->nbl_auth_failures.fetch_add(1) + 1 == 1) {
        svc.clear_nbl_configuration(ovd);
        basalt::BSDictionary* bag = svc.copy_nbl_bag(1);
        svc.apply_nbl_bag(ovd, bag, 0);
        basalt::bs_release(bag);
      } else {
        OVLOG_DEBUG("ignoring auth failure, we'll wait for next account change before attempting "
                    "to reconnect...\n");
        reconnect = false;
      }
    } else {
      OVLOG_ERR("Got NBL Service Unavailable, retrying connection after delay\n");
      // A delay chosen here or from Retry-After bypasses next_nbl_retry_delay, so neither the
      // back-off nor the count moves on.
      if (ovd->nbl_retry_count.load() >= kNblLongRetryCount) {
        delay = kNblLongRetryDelay;
        OVLOG_DEBUG("NBL retry back-off going to longer sleep time (%u sec).\n", delay);
      }
      uint64_t retry_after = 0;
      // The server's wish comes last and wins: "Retry-After: 120" gives 120 even after the long
      // delay was picked. Zero, a date or a number above 32 bits leaves the delay as it was.
      if (parse_header_number(response, "Retry-After", UINT32_MAX, &retry_after) &&
          retry_after > 0)
        delay = static_cast<uint32_t>(retry_after);
    }
    if (delay == 0) delay = next_nbl_retry_delay(ovd);

    if (peer != nullptr) {
      // With item locks held the connection is not closed here. The flags record the need, so that
      // the disconnect can be done later without those locks.
      if (flags & kHoldingItemLocks) {
        log_deferred_disconnect(peer);
        std::lock_guard<std::mutex> g(peer->lock);
        peer->flags |= kPeerNeedsDisconnect;
        OVLOG_DEBUG("setting CANCEL_DLTOKEN_FTRS\n");
        peer->flags |= kPeerCancelDltokenFtrs;
      } else {
        OVLOG_DEBUG("setting CANCEL_DLTOKEN_FTRS\n");
        set_peer_flags(peer, kPeerCancelDltokenFtrs);
        svc.close_connection_to_peer(peer, 0);
      }
      if (peer_flags(peer) & kPeerIncompatibleProtocol) reconnect = false;
    }
    if (reconnect) svc.deferred_connect_to_nbl(ovd, delay);
  }

  OVLOG_DEBUG("Got reply headers %s\n",
              describe(response != nullptr ? net::bs_url_response_get_header_fields(response)
                                           : nullptr)
                  .c_str());
  dump_body(data);
  static constexpr char kOutOfDate[] = "Reset-Token-Out-Of-Date:";
  // The length without the terminating NUL, which the body does not contain. The check on length
  // keeps memcmp within the data. "Reset-Token-Out-Of-Date: 42" leaves " 42", read as 42.
  constexpr size_t kPrefix = sizeof kOutOfDate - 1;
  const size_t length = data != nullptr ? basalt::bs_data_get_length(data) : 0;
  if (length < kPrefix) return;
  const char* bytes = reinterpret_cast<const char*>(basalt::bs_data_get_bytes(data));
  if (std::memcmp(bytes, kOutOfDate, kPrefix) != 0) return;
  uint64_t token = 0;
  if (!parse_reply_number(bytes + kPrefix, length - kPrefix, UINT64_MAX, &token)) {
    OVLOG_ERR("unreadable reset token from the service ignored\n");
    return;
  }
  uint64_t ours = 0;
  char name[kUUIDTextSize] = "";
  {
    std::lock_guard<std::mutex> g(ovd->this_peer->lock);
    ours = ovd->this_peer->reset_token;
  }
  if (peer != nullptr) uuid_unparse_upper(peer->uuid, name);
  OVLOG_ERR("our reset token is out of date! (me: %lld them: %lld)\n", static_cast<long long>(ours),
            static_cast<long long>(token));
  // No peer is passed because the notice comes from the service; _handle_p2p_http_error passes the
  // peer whose reply carried the token.
  handle_reset_token(ovd, nullptr, name, token);
  OVLOG_DEBUG("done handling reset token.\n");
}

void _handle_p2p_http_error(peer_state* peer, ovd_state* ovd, const net::BSURLResponse* response) {
  OVLOG_ERR("response headers:\n%s\n",
            describe(net::bs_url_response_get_header_fields(response)).c_str());
  uint64_t token = 0;
  if (!parse_header_number(response, "Server-Reset-Token", UINT64_MAX, &token)) {
    // The number is also refused when the header is absent, which is normal, so only a header that
    // is present but unreadable is logged.
    if (net::bs_url_response_get_header(response, "Server-Reset-Token") != nullptr)
      OVLOG_ERR("unreadable Server-Reset-Token from peer 0x%04x ignored\n", peer->alias);
    return;
  }
  char name[kUUIDTextSize];
  uuid_unparse_upper(peer->uuid, name);
  // The peer's own record: what an unproved peer claims changes nothing.
  handle_reset_token(ovd, peer, name, token);
}

namespace {

// One attempt: the reply data or null; *needs_reauth is set when the peer asks for a new
// handshake first.
basalt::BSData* perform_one_synchronous_request(peer_state* peer, ovd_state* ovd,
                                                const basalt::BSURL* url, int to_cloud,
                                                const basalt::BSData* body,
                                                const basalt::BSDictionary* extra_headers,
                                                basalt::BSDictionary** out_response_headers,
                                                basalt::BSTypeRef held,
                                                basalt::BSTypeRef* out_certificate,
                                                uint32_t flags, int* needs_reauth) {
  if (out_certificate != nullptr) *out_certificate = nullptr;
  // Built anew for each attempt, so headers that a handshake has changed are picked up.
  net::BSURLRequest* request = _CreateRequestFromData(url, ovd, body, extra_headers, to_cloud);
  if (request == nullptr) return nullptr;
  if (!to_cloud) add_peer_token_header(peer, request);
  log_sending(request, url);

  net::BSURLResponse* response = nullptr;
  basalt::BSError* error = nullptr;
  basalt::BSTypeRef certificate = nullptr;
  // With a peer, the hook enters the request in the peer's set for the time it runs, which lets
  // peer_cancel_outstanding_requests end the wait from another thread.
  basalt::BSData* data = OVConnectionSynchronousRequest(
      request, &response, &error, peer != nullptr ? track_hook : nullptr, peer, held,
      &certificate, static_cast<uint32_t>(to_cloud));
  basalt::bs_release(request);
  const long status = response != nullptr ? net::bs_url_response_get_status_code(response) : 400;
  const http_services& svc = http_current_services();

  // A reply with any status shows that the peer can be reached, so its disconnected flag is
  // cleared even when the request itself failed.
  if (data != nullptr && response != nullptr) {
    if (peer != nullptr) {
      std::lock_guard<std::mutex> g(peer->lock);
      peer->flags &= ~kPeerDisconnected;
    }
    bool failed = true;
    if (error != nullptr) {
      OVLOG_ERR("error for %s: %s, status %ld\n", url_text(url), describe(error).c_str(), status);
    } else if (status != 200) {
      OVLOG_ERR("error for %s: status %ld\n", url_text(url), status);
    } else {
      failed = false;
    }
    if (!failed) {
      // One good reply ends the back-off: the next failure starts from the first delay again, and
      // the next authorization failure may fetch the configuration again.
      if (to_cloud) {
        ovd->nbl_retry_delay.store(0);
        ovd->nbl_retry_count.store(0);
        ovd->nbl_auth_failures.store(0);
      }
      if (debug_on()) {
        OVLOG_DEBUG("response for %s: %s\n", url_text(url), describe(response).c_str());
        if (const basalt::BSString* stats =
                net::bs_url_response_get_header(response, "X-Zarvin-Request-Statistics"))
          OVLOG_DEBUG("statistics for \"%s\": %s\n", url_text(url),
                      basalt::bs_string_get_cstring(stats));
      }
      // Retained for the caller because the response that owns the fields is released just below.
      if (out_response_headers != nullptr)
        *out_response_headers = static_cast<basalt::BSDictionary*>(const_cast<void*>(
            basalt::bs_retain(net::bs_url_response_get_header_fields(response))));
      // The certificate reference goes to the caller that asked for it, otherwise it is dropped
      // here.
      if (out_certificate != nullptr) {
        *out_certificate = certificate;
      } else {
        basalt::bs_release(certificate);
      }
      basalt::bs_release(response);
      basalt::bs_release(error);
      return data;
    }
    if (to_cloud) {
      _handle_nbl_http_error(ovd, peer, status, flags, data, response);
    } else if (peer != nullptr) {
      // From a peer, 400 asks for a new handshake. It is only reported here;
      // _perform_synchronous_request does the handshake and tries again.
      if (status == 400) {
        *needs_reauth = 1;
      } else {
        _handle_p2p_http_error(peer, ovd, response);
      }
    }
    basalt::bs_release(data);
    basalt::bs_release(certificate);
    basalt::bs_release(response);
    basalt::bs_release(error);
    return nullptr;
  }

  // No reply: the connection failed, or the wait ran out.
  basalt::bs_release(data);
  basalt::bs_release(certificate);
  basalt::bs_release(response);
  basalt::bs_release(error);
  // With the network down the connection is still closed, but no reconnect is asked for, since it
  // could not succeed.
  const int reconnect = ovd->network_up.load() != 0;
  if (!reconnect)
    OVLOG_DEBUG("network is not reachable. we will not attempt to reconnect.");
  if (peer != nullptr) {
    if (flags & kHoldingItemLocks) {
      log_deferred_disconnect(peer);
      // The close is put off, so the choice to reconnect is kept in kPeerAutoReconnect in place of
      // the argument used below.
      set_peer_flags(peer, kPeerNeedsDisconnect | (reconnect ? kPeerAutoReconnect : 0));
    } else {
      svc.close_connection_to_peer(peer, reconnect);
    }
  } else if (to_cloud && reconnect) {
    svc.deferred_connect_to_nbl(ovd, next_nbl_retry_delay(ovd));
  }
  return nullptr;
}

}  // namespace

// Returns the data of a 200 reply, owned by the caller, or null. If the first attempt gets 400, a
// handshake follows and a second attempt is made, up to kSyncRequestAttempts in all. Any other
// failure ends the loop at once, since its handling has already been done. The out values start as
// null and are filled only on success.
basalt::BSData* _perform_synchronous_request(peer_state* peer, ovd_state* ovd,
                                             const basalt::BSURL* url, int to_cloud,
                                             const basalt::BSData* body,
                                             const basalt::BSDictionary* extra_headers,
                                             basalt::BSDictionary** out_response_headers,
                                             basalt::BSTypeRef held,
                                             basalt::BSTypeRef* out_certificate, uint32_t flags) {
  if (out_response_headers != nullptr) *out_response_headers = nullptr;
  if (out_certificate != nullptr) *out_certificate = nullptr;
  const http_services& svc = http_current_services();
  // A peer known to need a new connection gets its handshake before the first attempt, which saves
  // a request that would be turned down.
  int needs_reauth = peer != nullptr && svc.peer_needs_new_connection(peer) ? 1 : 0;
  for (int attempt = 0; attempt < kSyncRequestAttempts; ++attempt) {
    if (ovd_is_stopping(ovd)) return nullptr;
    if (needs_reauth) {
      OVLOG_DEBUG("trying to reauth with peer 0x%04x\n", peer->alias);
      if (svc.handshake_with_peer(peer) != 0) {
        OVLOG_ERR("reauth with peer 0x%04x failed\n", peer->alias);
        return nullptr;
      }
    }
    // Cleared for each attempt: left set, it would make any later failure look like another
    // request for a handshake.
    needs_reauth = 0;
    basalt::BSData* data =
        perform_one_synchronous_request(peer, ovd, url, to_cloud, body, extra_headers,
                                        out_response_headers, held, out_certificate, flags,
                                        &needs_reauth);
    if (data != nullptr) return data;
    if (!needs_reauth) return nullptr;
  }
  return nullptr;
}

// The reply belongs to the caller. Null stands for every kind of failure, including a peer with an
// incompatible protocol, which is not contacted at all.
basalt::BSData* send_message_to_peer(peer_state* peer, uint32_t kind, int has_item_updates,
                                     const basalt::BSData* body,
                                     const basalt::BSDictionary* extra_headers, uint32_t flags) {
  if (peer_flags(peer) & kPeerIncompatibleProtocol) return nullptr;
  basalt::BSTypeRef held = nullptr;
  int to_cloud = 0;
  basalt::BSURL* url = _CreateURLForMessage(peer, kind, has_item_updates, &held, &to_cloud);
  if (url == nullptr) return nullptr;
  basalt::BSData* data = _perform_synchronous_request(peer, peer->daemon, url, to_cloud, body,
                                                      extra_headers, nullptr, held, nullptr, flags);
  basalt::bs_release(url);
  basalt::bs_release(held);
  return data;
}

int send_msg_context(msg_context* m) {
  if (m->peer == nullptr) return -1;
  basalt::BSData* data =
      send_message_to_peer(m->peer, m->kind, m->has_item_updates, m->body, m->headers, 0);
  if (data == nullptr) return -1;
  // Replaced only after a successful send, so a failed one leaves the earlier reply and its read
  // position intact. The read pointer must move along with it, as it pointed into the data
  // released here.
  basalt::bs_release(m->response);
  m->response = data;
  m->read_ptr = basalt::bs_data_get_mutable_bytes(data);
  m->remaining = basalt::bs_data_get_length(data);
  return 0;
}

// ---- Asynchronous peer requests ----

namespace {

// Handed to the completion, which frees it. The peer is held without a reference, so it has to
// outlive its requests; the URL is kept for the log.
struct async_request_ctx {
  peer_state* peer;
  basalt::BSURL* url;  // retained
};

void async_request_cb(void* arg, OVAsyncRequest* request, basalt::BSData*, basalt::BSTypeRef,
                      net::BSURLResponse* response, basalt::BSError* error) {
  std::unique_ptr<async_request_ctx> record(static_cast<async_request_ctx*>(arg));
  peer_state* peer = record->peer;
  bool owned = false;
  {
    std::lock_guard<std::mutex> g(peer->request_lock);
    // Whether the request was still in the set decides who releases that reference. After
    // peer_cancel_outstanding_requests has taken the set, nothing is erased here and the release
    // is left to that method.
    if (peer->async_requests != nullptr) owned = peer->async_requests->erase(request) != 0;
    // The request has left the set, so a sender waiting for a slot can go on.
    peer->request_cond.notify_all();
  }
  // The set's reference; whoever delivers the completion holds one of its own.
  if (owned) ov_async_request_release(request);

  const long status = response != nullptr ? net::bs_url_response_get_status_code(response) : 400;
  const std::string uuid =
      string_or_null(net::bs_url_response_get_header(response, "X-Zarvin-Request-UUID"));
  if (error != nullptr) {
    OVLOG_ERR("error for %s: %s, status %ld, request-uuid %s\n", url_text(record->url),
              describe(error).c_str(), status, uuid.c_str());
  } else if (status != 200) {
    OVLOG_ERR("error for %s: status %ld, request-uuid %s\n", url_text(record->url), status,
              uuid.c_str());
  }
  basalt::bs_release(record->url);
}

// Call with request_lock held. No set yet means no requests in flight.
bool async_slot_free(peer_state* peer) {
  return peer->async_requests == nullptr || peer->async_requests->size() < kAsyncRequestsPerPeer;
}

}  // namespace

// Blocks the caller while kAsyncRequestsPerPeer requests to the peer are in flight, which holds
// back a fast producer. Nothing is returned: a failure to send or an error reply appears only in
// the log.
void perform_asynchronous_peer_request(peer_state* peer, const basalt::BSData* body) {
  if (peer_flags(peer) & kPeerIncompatibleProtocol) return;
  ovd_state* ovd = peer->daemon;
  basalt::BSTypeRef held = nullptr;
  int to_cloud = 0;
  basalt::BSURL* url = _CreateURLForMessage(peer, kMsgKindTransfer, 1, &held, &to_cloud);
  if (url == nullptr) return;
  net::BSURLRequest* request = nullptr;
  // When the daemon is stopping, request stays null, the loop is skipped and the releases at the
  // end still run.
  if (!ovd_is_stopping(ovd)) request = _CreateRequestFromData(url, ovd, body, nullptr, to_cloud);
  if (request != nullptr && !to_cloud) add_peer_token_header(peer, request);
  if (request != nullptr) log_sending(request, url);

  const http_services& svc = http_current_services();
  while (request != nullptr) {
    {
      std::unique_lock<std::mutex> lock(peer->request_lock);
      peer->request_cond.wait(lock, [peer] { return async_slot_free(peer); });
    }
    // Online is asked without request_lock: it may send a synchronous request to the peer,
    // which is tracked under that lock.
    if (ovd_is_stopping(ovd) || !svc.peer_is_online(peer)) {
      OVLOG_DEBUG("not sending the request for %s because our remote peer went offline or we "
                  "are going offline\n",
                  url_text(url));
      break;
    }
    std::lock_guard<std::mutex> lock(peer->request_lock);
    // The lock was dropped for the online test, so another sender may have used the slot in
    // between; without this second look the limit could be exceeded.
    if (!async_slot_free(peer)) continue;  // taken meanwhile: wait again
    auto record = std::make_unique<async_request_ctx>();
    record->peer = peer;
    record->url = static_cast<basalt::BSURL*>(const_cast<void*>(basalt::bs_retain(url)));
    net::BSURLConnection* connection = nullptr;
    OVAsyncRequest* r = OVConnectionAsynchronousRequest(
        request, &connection, async_request_cb, record.get(), static_cast<uint32_t>(to_cloud), held);
    // No request means no completion, so the record is still owned here: the unique_ptr frees it,
    // and its URL reference is dropped by hand.
    if (r == nullptr) {
      OVLOG_ERR("couldn't create the request for %s\n", url_text(url));
      basalt::bs_release(record->url);
      break;
    }
    record.release();  // freed by the completion
    if (peer->async_requests == nullptr)
      peer->async_requests = std::make_unique<std::set<OVAsyncRequest*>>();
    // Must come before the start: a completion that ran first would find nothing to erase, and the
    // finished request would hold its slot. Since request_lock is held across both steps, a
    // completion on another thread waits until the set is in order.
    peer->async_requests->insert(r);  // takes the creator's reference
    net::bs_url_connection_start(connection);
    basalt::bs_release(connection);
    break;
  }
  basalt::bs_release(request);
  basalt::bs_release(url);
  basalt::bs_release(held);
}

// ---- Requests in flight ----

void peer_track_request(OVAsyncRequest* request, peer_state* peer, int done) {
  std::lock_guard<std::mutex> g(peer->request_lock);
  if (!done) {
    if (peer->sync_requests == nullptr)
      peer->sync_requests = std::make_unique<std::set<OVAsyncRequest*>>();
    // The set holds one reference per request; a request reported twice is not inserted again and
    // so not retained again.
    if (peer->sync_requests->insert(request).second) ov_async_request_retain(request);
    return;
  }
  // Nothing is released when the request is no longer in the set, because
  // peer_cancel_outstanding_requests then owns that reference.
  if (peer->sync_requests != nullptr && peer->sync_requests->erase(request) != 0)
    ov_async_request_release(request);
}

// Cancels what is in flight at the time of the call; it does not stop new requests, which start
// fresh sets.
void peer_cancel_outstanding_requests(peer_state* peer) {
  std::unique_ptr<std::set<OVAsyncRequest*>> sync_set;
  std::unique_ptr<std::set<OVAsyncRequest*>> async_set;
  {
    std::lock_guard<std::mutex> g(peer->request_lock);
    // The sets are moved out so that cancelling runs without request_lock, which the completion
    // and the tracking hook both take. Late completions then find no entry, and each reference is
    // released once, in the loop below.
    sync_set = std::move(peer->sync_requests);
    async_set = std::move(peer->async_requests);
    // With the set gone all slots count as free, so waiting senders wake and check again whether
    // the peer is online.
    peer->request_cond.notify_all();
  }
  for (auto* set : {sync_set.get(), async_set.get()}) {
    if (set == nullptr) continue;
    for (OVAsyncRequest* r : *set) {
      _OVAsyncRequestCancel(r);
      ov_async_request_release(r);
    }
  }
}


}  // namespace ovd
