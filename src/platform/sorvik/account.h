// The account kit: the user's cloud account as the daemon sees it. One account per user, kept in
// "<$XDG_CONFIG_HOME or ~/.config>/ovd-account.json" (mode 0600, replaced whole by a rename), a
// JSON object:
//   "person_id"      string  the account's person id (required)
//   "service_url"    string  where the account signs in ("https://host[:port]"; "http://" only
//                            for a loopback address)
//   "email_verified" boolean the account is vetted (absent: true, the file is the user's own)
//   "sync_host", "content_host", "push_env"  strings: the account's service hosts and push
//                            environment, as the service last told them
//   "token"          data    the authentication token, protected (platform/dataprotect); its
//                            plain bytes are never in the file
// A file holding only the person id is a vetted account with nothing of the cloud.
//
// Signing in: POST <service_url>/signin with {"account": name, "password": password}; refreshing:
// POST <service_url>/refresh with {"person_id": id, "token": token}. Both over HTTPS with the
// server's certificate checked; a 200 reply is a JSON object with the fields above (token as a
// string), which replaces the file's. The password is sent once and never kept.
#pragma once

#include <string>

#include "platform/basalt/values.h"

namespace ovd::sorvik {

struct svk_account_record {
  std::string person_id;
  std::string service_url;
  bool email_verified = true;
  std::string sync_host;
  std::string content_host;
  std::string push_env;
  std::string token;  // plain, in memory only
};

// The account file's path; empty without a config folder.
std::string svk_account_file_path();
// 0; ENOENT without a file; EINVAL for a file that is not an account (logged, token never);
// EACCES for a token that cannot be unprotected.
int svk_read_account(svk_account_record* out);
// Replaces the file atomically (0600), the token protected. 0, or an errno code.
int svk_write_account(const svk_account_record& rec);

// True for an "https://" URL, or an "http://" one whose host is a loopback address.
bool svk_url_allowed(const std::string& url);
// True when the text is "host" or "host:port" (letters, digits, '-' and '.'; or "[v6]"), with an
// optional "http://" or "https://" in front that svk_url_allowed accepts.
bool svk_host_allowed(const std::string& text);

// The name of the account on this device (its person id), or false.
bool svk_copy_primary_account_name(std::string* out);

struct SVKAccount;
struct SVKTransaction;

// An account object for the name (password may be null: not signing in). Null for no name.
SVKAccount* SVKAccountCreate(basalt::BSAllocator* allocator, const char* name,
                             const char* password, int flags);
void SVKAccountRelease(SVKAccount* account);
// The account's information (the "bag", a new dictionary), or null when this device holds none
// for the account.
basalt::BSDictionary* SVKAccountCopyInfo(SVKAccount* account);
// Signs in (with the account's password) or refreshes (with the stored token) at the service;
// the transaction carries the outcome. Null when nothing could be tried (no service URL).
SVKTransaction* SVKAccountRefreshInfo(SVKAccount* account, int flags);
// Null for success, else the error (owned by the transaction).
const basalt::BSError* SVKTransactionGetError(const SVKTransaction* transaction);
void SVKTransactionRelease(SVKTransaction* transaction);

}  // namespace ovd::sorvik
