// HTTP messages of the network layer: URL requests as the daemon builds them, the responses that
// come back, the errors a connection reports and the settings every client connection shares
// (the reply size limit and the extra trust file for TLS).
//
// Requests and responses are reference-counted values (basalt::bs_retain / bs_release). A request
// is filled on one thread and then handed to a connection; a response is made by the connection
// and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/basalt/values.h"

namespace ovd::basaltnet {

// ---- Errors ----

// The domain of every error a connection reports.
const basalt::BSString* bs_net_error_domain();

enum : long {
  kBSNetErrorCancelled = -999,            // the request was cancelled before it finished
  kBSNetErrorTimedOut = -2001,            // nothing moved for the request's timeout
  kBSNetErrorUnsupportedURL = -2002,      // not an http or https URL we can send to
  kBSNetErrorCannotConnect = -2003,       // name lookup or TCP connect failed
  kBSNetErrorConnectionLost = -2004,      // the connection ended before the whole reply
  kBSNetErrorBadServerResponse = -2005,   // the reply is not HTTP/1.x
  kBSNetErrorReplyTooLarge = -2006,       // the reply body passes the request's limit
  kBSNetErrorSecureConnectionFailed = -2007,  // TLS handshake or TLS stream failure
  kBSNetErrorServerCertificateUntrusted = -2008,  // chain or host name not verified
  kBSNetErrorInsecureRequestRefused = -2009,  // https asked for without certificate checks
};

// A new error of the network domain with the code and, when given, a description.
basalt::BSError* bs_net_error_create(long code, const char* description);

// ---- Shared settings ----

// The largest reply body a request accepts unless it sets its own limit.
constexpr uint64_t kBSNetDefaultMaxReplyLength = 64ull << 20;

// A file of PEM certificates trusted for TLS besides the system's store; null or "" for none.
// Connections started afterwards use it.
void bs_net_set_extra_trust_file(const char* path);
// The current extra trust file ("" for none).
std::string bs_net_copy_extra_trust_file();

// ---- URL requests ----

struct BSURLRequest;

// A new request for url (retained) with the method "GET", no body, no headers and timeout_seconds
// as the longest time without progress (0 or less: no such limit). Null for a null url.
BSURLRequest* bs_url_request_create_mutable(const basalt::BSURL* url, double timeout_seconds);

const basalt::BSURL* bs_url_request_get_url(const BSURLRequest* r);
void bs_url_request_set_method(BSURLRequest* r, const char* method);
std::string bs_url_request_copy_method(const BSURLRequest* r);
// The body is retained; null for none.
void bs_url_request_set_body(BSURLRequest* r, const basalt::BSData* body);
const basalt::BSData* bs_url_request_get_body(const BSURLRequest* r);
// Sets a header; names compare without regard to case, and a later value replaces the earlier.
// A null value removes the header. Names or values holding CR, LF or NUL are refused (EINVAL).
int bs_url_request_set_header(BSURLRequest* r, const char* name, const char* value);
// The header's value, or "" with *found false when it is not set (found may be null).
std::string bs_url_request_copy_header(const BSURLRequest* r, const char* name,
                                       bool* found = nullptr);
std::vector<std::pair<std::string, std::string>> bs_url_request_copy_headers(
    const BSURLRequest* r);
double bs_url_request_get_timeout(const BSURLRequest* r);

// Certificate-chain checks for https (on by default). A request with them off is never sent
// over TLS: its connection fails with kBSNetErrorInsecureRequestRefused.
void bs_url_request_set_validates_certificate_chain(BSURLRequest* r, bool validates);
bool bs_url_request_validates_certificate_chain(const BSURLRequest* r);

// The longest reply body this request accepts (0: kBSNetDefaultMaxReplyLength).
void bs_url_request_set_max_reply_length(BSURLRequest* r, uint64_t limit);
uint64_t bs_url_request_get_max_reply_length(const BSURLRequest* r);

// ---- URL responses ----

struct BSURLResponse;

// A response as a connection makes it; fields are (name, value) pairs in the order received.
BSURLResponse* bs_url_response_create(const basalt::BSURL* url, long status,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      bool over_tls);

const basalt::BSURL* bs_url_response_get_url(const BSURLResponse* r);
// Always an HTTP response here: the status code of its status line.
long bs_url_response_get_status_code(const BSURLResponse* r);
// All header fields as a dictionary of strings; repeated names are joined with ", ". Not
// retained for the caller.
const basalt::BSDictionary* bs_url_response_get_header_fields(const BSURLResponse* r);
// One header's value (any spelling of the name), or null. Not retained for the caller.
const basalt::BSString* bs_url_response_get_header(const BSURLResponse* r, const char* name);
// True when the reply came over TLS, so that it carries the server's certificate context.
bool bs_url_response_has_peer_trust(const BSURLResponse* r);

// ---- Server requests ----

struct BSHTTPServerRequest;

// A request as a server received it: the method, the path of its target and its header fields,
// (name, value) pairs in the order received. Its body comes separately, through a read stream.
BSHTTPServerRequest* bs_http_server_request_create(
    const char* method, const char* path,
    const std::vector<std::pair<std::string, std::string>>& fields);

std::string bs_http_server_request_copy_method(const BSHTTPServerRequest* r);
std::string bs_http_server_request_copy_path(const BSHTTPServerRequest* r);
// The header fields as for responses: repeated names joined with ", ", values that are not
// UTF-8 left out. Not retained for the caller.
const basalt::BSDictionary* bs_http_server_request_get_header_fields(const BSHTTPServerRequest* r);
// One header's value (any spelling of the name), or null. Not retained for the caller.
const basalt::BSString* bs_http_server_request_get_header(const BSHTTPServerRequest* r,
                                                          const char* name);

}  // namespace ovd::basaltnet
