/*
 * Holds the messages of the network layer as reference-counted objects, along with an error
 * factory and a process-wide trust file path. A request is built through setters that each take
 * its mutex, and its changeable fields are read back under the same mutex. Responses and server
 * requests are instead filled once, inside their create functions, and are then read without a
 * lock. Both put their header pairs through add_fields, which merges repeated names, and look them
 * up with find_field. Pointers returned by the get functions stay owned by the object, while the
 * copy functions give the caller a value or reference of its own.
 */
#include "platform/basaltnet/http_message.h"

#include <strings.h>

#include <cerrno>

#include <memory>
#include <mutex>

#include "platform/basaltnet/net_types.h"

namespace ovd::basaltnet {

using basalt::BSObject;

// ---- Errors ----

const basalt::BSString* bs_net_error_domain() {
  // The static local is made on the first call, and C++ runs that initialisation once even when
  // several threads arrive together.
  static const basalt::BSString* domain = basalt::bs_string_constant("BSNetErrorDomain");
  return domain;
}

basalt::BSError* bs_net_error_create(long code, const char* description) {
  // Without a description the error gets no info dictionary at all, rather than an empty one.
  if (description == nullptr)
    return basalt::bs_error_create(basalt::kBSAllocatorDefault, bs_net_error_domain(), code, nullptr);
  basalt::BSDictionary* info = basalt::bs_dictionary_create_mutable(
      basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  // If no string can be made from the text, the error is still created with its code and an empty
  // dictionary.
  if (basalt::BSString* s = basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, description)) {
    basalt::bs_dictionary_set_value(info, basalt::bs_error_description_key(), s);
    basalt::bs_release(s);
  }
  basalt::BSError* e =
      basalt::bs_error_create(basalt::kBSAllocatorDefault, bs_net_error_domain(), code, info);
  basalt::bs_release(info);
  return e;
}

// ---- Shared settings ----

namespace {
std::mutex g_settings_mutex;
// The string is allocated on first use and is not destroyed at exit, so a thread still running
// then finds it alive. Callers must hold g_settings_mutex for as long as they use the reference.
std::string& extra_trust_file() {
  static auto& path = *std::make_unique<std::string>().release();
  return path;
}
}  // namespace

void bs_net_set_extra_trust_file(const char* path) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  extra_trust_file() = path != nullptr ? path : "";
}

std::string bs_net_copy_extra_trust_file() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return extra_trust_file();
}

// ---- URL requests ----

struct BSURLRequest final : BSObject {
  BSURLRequest(const basalt::BSURL* u, double t)
      : BSObject(net_type_id(kNetTypeURLRequest)), url(u), timeout(t) {
    basalt::bs_retain(url);
  }
  ~BSURLRequest() override {
    basalt::bs_release(url);
    basalt::bs_release(body);
    basalt::bs_release(binding);
  }
  std::string description() const override {
    return "<url request " + std::string(basalt::bs_string_get_cstring(basalt::bs_url_get_string(url))) + ">";
  }

  const basalt::BSURL* const url;
  const double timeout;
  // Guards the fields below. It is mutable so that getters taking a const request can lock it; url
  // and timeout are const and are read without it.
  mutable std::mutex mu;
  std::string method = "GET";
  const basalt::BSData* body = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  bool validates_chain = true;
  // 0 means that no limit was set; bs_url_request_get_max_reply_length turns it into the default.
  uint64_t max_reply = 0;
  basalt::BSTypeRef binding = nullptr;
};

// The reference is taken while the lock is held. Otherwise net_request_set_binding on another
// thread could drop the last one between the read and the retain. The caller releases the result.
basalt::BSTypeRef net_request_copy_binding(const BSURLRequest* r) {
  std::lock_guard<std::mutex> lock(r->mu);
  return basalt::bs_retain(r->binding);
}

void net_request_set_binding(BSURLRequest* r, basalt::BSTypeRef binding) {
  // Retaining the new object before the old one is released means that setting the same binding
  // again can't destroy it midway.
  basalt::bs_retain(binding);
  basalt::BSTypeRef old;
  {
    std::lock_guard<std::mutex> lock(r->mu);
    old = r->binding;
    r->binding = binding;
  }
  // Released after the lock is gone, because dropping the last reference runs a destructor, which
  // must not run with mu held.
  basalt::bs_release(old);
}

namespace {

// A CR or LF inside a name or value would end its line in the HTTP message and turn the rest into
// a line of its own, so "a\r\nb" is refused at its second character. s must not be null.
bool clean_field_text(const char* s) {
  for (; *s != '\0'; ++s)
    if (*s == '\r' || *s == '\n') return false;
  return true;
}

}  // namespace

BSURLRequest* bs_url_request_create_mutable(const basalt::BSURL* url, double timeout_seconds) {
  if (url == nullptr) return nullptr;
  return std::make_unique<BSURLRequest>(url, timeout_seconds).release();
}

const basalt::BSURL* bs_url_request_get_url(const BSURLRequest* r) { return r->url; }

void bs_url_request_set_method(BSURLRequest* r, const char* method) {
  // A refused method is dropped without an error and the former one stays, so a fresh request
  // remains a "GET".
  if (method == nullptr || *method == '\0' || !clean_field_text(method)) return;
  std::lock_guard<std::mutex> lock(r->mu);
  r->method = method;
}

std::string bs_url_request_copy_method(const BSURLRequest* r) {
  std::lock_guard<std::mutex> lock(r->mu);
  return r->method;
}

void bs_url_request_set_body(BSURLRequest* r, const basalt::BSData* body) {
  // Follows the same order as net_request_set_binding: retain the new body, swap under the lock,
  // release the old one outside it.
  basalt::bs_retain(body);
  const basalt::BSData* old;
  {
    std::lock_guard<std::mutex> lock(r->mu);
    old = r->body;
    r->body = body;
  }
  basalt::bs_release(old);
}

const basalt::BSData* bs_url_request_get_body(const BSURLRequest* r) {
  std::lock_guard<std::mutex> lock(r->mu);
  return r->body;
}

int bs_url_request_set_header(BSURLRequest* r, const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || !clean_field_text(name) ||
      (value != nullptr && !clean_field_text(value)))
    return EINVAL;
  std::lock_guard<std::mutex> lock(r->mu);
  // Keeps at most one entry for a name in any spelling. With "Accept" stored, setting "accept"
  // overwrites both the spelling and the value in place, so the order of the headers doesn't
  // change.
  for (auto it = r->headers.begin(); it != r->headers.end(); ++it) {
    if (::strcasecmp(it->first.c_str(), name) != 0) continue;
    if (value == nullptr) {
      // Erasing makes the iterator invalid, so the return below must come before the loop could
      // advance it.
      r->headers.erase(it);
    } else {
      it->first = name;
      it->second = value;
    }
    return 0;
  }
  if (value != nullptr) r->headers.emplace_back(name, value);
  // Also reached when a header that isn't set is removed, which counts as success.
  return 0;
}

std::string bs_url_request_copy_header(const BSURLRequest* r, const char* name, bool* found) {
  // Cleared before the name is checked, so the caller gets a defined answer for a null name too.
  if (found != nullptr) *found = false;
  if (name == nullptr) return {};
  std::lock_guard<std::mutex> lock(r->mu);
  for (const auto& h : r->headers) {
    if (::strcasecmp(h.first.c_str(), name) != 0) continue;
    if (found != nullptr) *found = true;
    return h.second;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> bs_url_request_copy_headers(const BSURLRequest* r) {
  std::lock_guard<std::mutex> lock(r->mu);
  return r->headers;
}

double bs_url_request_get_timeout(const BSURLRequest* r) { return r->timeout; }

void bs_url_request_set_validates_certificate_chain(BSURLRequest* r, bool validates) {
  std::lock_guard<std::mutex> lock(r->mu);
  r->validates_chain = validates;
}

bool bs_url_request_validates_certificate_chain(const BSURLRequest* r) {
  std::lock_guard<std::mutex> lock(r->mu);
  return r->validates_chain;
}

void bs_url_request_set_max_reply_length(BSURLRequest* r, uint64_t limit) {
  std::lock_guard<std::mutex> lock(r->mu);
  r->max_reply = limit;
}

uint64_t bs_url_request_get_max_reply_length(const BSURLRequest* r) {
  std::lock_guard<std::mutex> lock(r->mu);
  return r->max_reply != 0 ? r->max_reply : kBSNetDefaultMaxReplyLength;
}

// ---- URL responses ----

namespace {

// Carries the wanted name into the dictionary walk and the match back out. A null key afterwards
// means that nothing matched.
struct name_search {
  const char* name;
  const void* key;
  const void* value;
};

// Compares against each key in turn because header names ignore case, which a plain lookup by key
// would not. The key and value found are borrowed from d.
name_search find_field(const basalt::BSDictionary* d, const char* name) {
  name_search s{name, nullptr, nullptr};
  basalt::bs_dictionary_apply_function(
      d,
      [](const void* key, const void* value, void* ctx) {
        auto* s = static_cast<name_search*>(ctx);
        // The callback returns nothing and so can't end the walk; after the first match it skips
        // the remaining entries.
        if (s->key != nullptr) return;
        const char* k = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(key));
        if (::strcasecmp(k, s->name) == 0) {
          s->key = key;
          s->value = value;
        }
      },
      &s);
  return s;
}

// Adds the fields to d, joining the values of a repeated name.
void add_fields(basalt::BSDictionary* d,
                const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    basalt::BSString* v =
        basalt::bs_string_create_with_bytes(basalt::kBSAllocatorDefault, value.data(), value.size());
    if (v == nullptr) continue;  // not UTF-8: not offered as text
    name_search s = find_field(d, name.c_str());
    if (s.key != nullptr) {
      // Joins in the order received: "Via: a" followed by "via: b" leaves one entry, "Via" with
      // "a, b".
      std::string joined = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(s.value));
      joined += ", ";
      joined += basalt::bs_string_get_cstring(v);
      basalt::bs_release(v);
      v = basalt::bs_string_create_with_bytes(basalt::kBSAllocatorDefault, joined.data(), joined.size());
      // Storing under the key already in the dictionary keeps the first spelling and avoids a
      // second entry that differs in case alone.
      basalt::bs_dictionary_set_value(d, s.key, v);
    } else if (basalt::BSString* k = basalt::bs_string_create_with_bytes(
                   basalt::kBSAllocatorDefault, name.data(), name.size())) {
      basalt::bs_dictionary_set_value(d, k, v);
      basalt::bs_release(k);
    }
    // Balances the creation of v, whether it is the single value or the joined one; the dictionary
    // holds its own reference.
    basalt::bs_release(v);
  }
}

basalt::BSDictionary* create_fields_dictionary() {
  return basalt::bs_dictionary_create_mutable(
      basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
}

}  // namespace

struct BSURLResponse final : BSObject {
  BSURLResponse(const basalt::BSURL* u, long s, bool tls)
      : BSObject(net_type_id(kNetTypeURLResponse)), url(u), status(s), over_tls(tls) {
    basalt::bs_retain(url);
    fields = create_fields_dictionary();
  }
  ~BSURLResponse() override {
    basalt::bs_release(url);
    basalt::bs_release(fields);
  }
  std::string description() const override {
    return "<url response " + std::to_string(status) + ">";
  }

  const basalt::BSURL* const url;
  const long status;
  const bool over_tls;
  basalt::BSDictionary* fields;
};

BSURLResponse* bs_url_response_create(const basalt::BSURL* url, long status,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      bool over_tls) {
  // The unique_ptr destroys the half-built response if add_fields throws; release then passes the
  // creation reference to the caller.
  auto r = std::make_unique<BSURLResponse>(url, status, over_tls);
  add_fields(r->fields, fields);
  return r.release();
}

const basalt::BSURL* bs_url_response_get_url(const BSURLResponse* r) { return r->url; }
long bs_url_response_get_status_code(const BSURLResponse* r) { return r->status; }
const basalt::BSDictionary* bs_url_response_get_header_fields(const BSURLResponse* r) {
  return r->fields;
}

const basalt::BSString* bs_url_response_get_header(const BSURLResponse* r, const char* name) {
  if (r == nullptr || name == nullptr) return nullptr;
  // When there is no match the search's value is still null, and that is what the caller gets.
  return static_cast<const basalt::BSString*>(find_field(r->fields, name).value);
}

bool bs_url_response_has_peer_trust(const BSURLResponse* r) { return r != nullptr && r->over_tls; }

// ---- Server requests ----

struct BSHTTPServerRequest final : BSObject {
  BSHTTPServerRequest(std::string m, std::string p)
      : BSObject(net_type_id(kNetTypeServerRequest)), method(std::move(m)), path(std::move(p)),
        fields(create_fields_dictionary()) {}
  ~BSHTTPServerRequest() override { basalt::bs_release(fields); }
  std::string description() const override { return "<server request " + method + " " + path + ">"; }

  const std::string method;
  const std::string path;
  // Filled by bs_http_server_request_create before the object is handed out and not changed by
  // this code afterwards.
  basalt::BSDictionary* const fields;
};

BSHTTPServerRequest* bs_http_server_request_create(
    const char* method, const char* path,
    const std::vector<std::pair<std::string, std::string>>& fields) {
  // A null method or path becomes an empty string, since std::string can't be built from a null
  // pointer.
  auto r = std::make_unique<BSHTTPServerRequest>(method != nullptr ? method : "",
                                                 path != nullptr ? path : "");
  add_fields(r->fields, fields);
  return r.release();
}

std::string bs_http_server_request_copy_method(const BSHTTPServerRequest* r) { return r->method; }
std::string bs_http_server_request_copy_path(const BSHTTPServerRequest* r) { return r->path; }

const basalt::BSDictionary* bs_http_server_request_get_header_fields(const BSHTTPServerRequest* r) {
  return r != nullptr ? r->fields : nullptr;
}

const basalt::BSString* bs_http_server_request_get_header(const BSHTTPServerRequest* r,
                                                          const char* name) {
  if (r == nullptr || name == nullptr) return nullptr;
  return static_cast<const basalt::BSString*>(find_field(r->fields, name).value);
}

}  // namespace ovd::basaltnet
