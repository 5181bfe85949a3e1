#include "transfer/http.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/omnivel/log.h"
#include "port/runloop_thread.h"

namespace ovd {
namespace {

static_assert(std::is_trivially_destructible_v<msg_context>);
static_assert(alignof(msg_context) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

msg_context* record_of(basalt::BSTypeRef value) {
  return static_cast<msg_context*>(basalt::bs_runtime_instance_bytes(value));
}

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
  m->object = object;
  m->is_empty = 1;
  m->peer = peer;
  m->kind = kMsgKindMetadata;
  return m;
}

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

msg_context* msg_context_retain(msg_context* m) {
  if (m != nullptr) basalt::bs_retain(m->object);
  return m;
}

void msg_context_release(msg_context* m) {
  if (m != nullptr) basalt::bs_release(m->object);
}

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
      if (old.key != nullptr) basalt::bs_dictionary_remove_value(m->headers, old.key);
      basalt::bs_dictionary_set_value(m->headers, key, text);
    }
  }
  basalt::bs_release(key);
  basalt::bs_release(text);
  return rc;
}

const basalt::BSString* msg_context_get_header(const msg_context* m, const char* name) {
  return as_string(find_header(m->headers, name).value);
}

const basalt::BSString* msg_context_get_request_header(const msg_context* m, const char* name) {
  return as_string(find_header(m->request_headers, name).value);
}

int msg_context_append_body(msg_context* m, const void* bytes, size_t length) {
  if (m->body == nullptr) {
    m->body = basalt::bs_data_create_mutable(basalt::kBSAllocatorDefault, 0);
    if (m->body == nullptr) return ENOMEM;
  }
  if (basalt::bs_data_append_bytes(m->body, bytes, length) != 0) return ENOMEM;
  m->is_empty = 0;
  return 0;
}

uint8_t* msggetbytes(msg_context* m, size_t* length) {
  *length = 0;
  if (!has_data(m)) return nullptr;
  if (m->remaining == 0) return nullptr;
  *length = static_cast<size_t>(m->remaining);
  return m->read_ptr;
}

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

int64_t msgread(msg_context* m, void* buffer, size_t n) {
  if (!has_data(m)) return -1;
  const size_t count = n < m->remaining ? n : static_cast<size_t>(m->remaining);
  if (count == 0) return 0;
  std::memcpy(buffer, m->read_ptr, count);
  m->read_ptr += count;
  m->remaining -= count;
  return static_cast<int64_t>(count);
}

}  // namespace ovd
