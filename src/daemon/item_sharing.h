// Sharing an item: a public link to a document in a synced folder, with its expiration date, as
// the cloud service publishes it.
//
// The item must be a file or a package (a plain folder is refused). The request is
//   POST <account base URL>/publish?item_path=<collection-relative path>&signature=<checksum>
//        &collection_id=<16 hex digits>
// with the account's "Authorization" value, over HTTPS with the server's certificate checked (a
// plain http base URL only on loopback). It runs synchronously on the calling thread's run loop,
// and fails after a spell without network activity (30 s unless changed). Redirects are
// followed only within the same scheme, host and port: the Authorization value never goes
// anywhere else. The answer's body holds tokens between double quotes and commas: the token after
// one containing "url:" is the link, the token after one containing "expiration:" the date,
// "yyyy-MM-dd HH:mm:ss +hhmm".
//
// Errors go to the client as dictionaries {"domain": kOVErrorDomain, "code": n, "description":
// text}; the code is 0 except kSharingErrorSyncRequired (4) for an answer 404 or 409.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/basalt/values.h"

namespace ovd {

struct ovd_state;

inline constexpr const char* kOVErrorDomain = "OVErrorDomain";
constexpr int kSharingErrorSyncRequired = 4;

// What a sharing request yields; each part may be absent.
struct sharing_result {
  std::string url;                      // empty: none
  bool has_expiration = false;
  double expiration = 0;                // seconds since 1970-01-01 UTC
  basalt::BSDictionary* error = nullptr;  // owned: the caller releases it
};

// Asks for the link of the item at path. Fills what the answer has. Blocks the calling thread,
// which must not be running its own run loop already.
void copy_sharing_url_for_path(ovd_state* ovd, const char* path, sharing_result* out);

// ---- Parts, for tests ----

// A failure: the description the client sees and its code.
struct sharing_error {
  int code = 0;
  std::string text;
};

// The item list and the collection-relative path, from the service operations in this process.
struct item_sharing_services {
  basalt::BSArray* (*copy_items_for_path)(ovd_state* ovd, const char* path, uint32_t flags);
  bool (*get_collection_relative_path)(ovd_state* ovd, const char* path, std::string* relpath,
                                       uint64_t* collection_id);
};
item_sharing_services item_sharing_default_services();
// Null: back to the real services. Not while requests run.
void item_sharing_set_services(const item_sharing_services* services);

// The longest spell without network activity a request waits; returns the previous value.
constexpr std::chrono::milliseconds kSharingInactivityDefault{30000};
std::chrono::milliseconds item_sharing_set_inactivity_limit(std::chrono::milliseconds limit);

// Percent escapes of UTF-8 text for a query value: every byte but letters, digits, "-._~" and
// '/' becomes %XX, so a name cannot add or end a parameter.
std::string sharing_escape(std::string_view text);

// The publish URL for the item at path under the base URL: true, or false with *error.
bool _CopyRequestUrlForItemAtPath(ovd_state* ovd, const std::string& base, const char* path,
                                  std::string* url, sharing_error* error);

// Reads "yyyy-MM-dd HH:mm:ss +hhmm" (or -hhmm): seconds since 1970-01-01 UTC.
bool parse_publish_date(std::string_view text, double* out);
// The link and the date of an answer body; false when either is missing or malformed.
bool parse_publish_response(std::string_view body, std::string* url, double* expiration);

// The request as it is to be sent.
struct publish_request {
  std::string url;
  std::string authorization;  // a secret: never logged
};
// Sends it and reads the answer on the calling thread's run loop: true with the link and date,
// or false with *error.
bool perform_publish_request(const publish_request& request, std::string* url,
                             double* expiration, sharing_error* error);

}  // namespace ovd
