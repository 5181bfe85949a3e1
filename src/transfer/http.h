// The message context: one metadata message going out to a peer (its body and extra headers)
// and the bytes that came back (a reply, or on the server side the posted request body), with
// the byte readers that the sync engine's line reader works through.
//
// A context is a reference-counted value ("struct msg_context"); whoever creates or retains it
// gives it back with msg_context_release, and the last release frees everything it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/basalt/values.h"

namespace ovd {

struct peer_state;

enum : uint32_t {
  kMsgKindMetadata = 1,
};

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

}  // namespace ovd
