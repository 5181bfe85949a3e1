// The cloud account: the person id, the service's URLs, the chunk-store URL, the push
// environment and the authorization value, read from the account's information (the "bag" of
// platform/sorvik) and kept in the daemon state under account_lock, account_cond broadcast on
// every change (the fields are named in daemon/ovd_state.h). An account whose bag names only a
// person id is vetted but has nothing of the cloud: it is never configured.
//
// The authorization value and the token are secrets: they never reach the log.
#pragma once

#include <string>

#include "platform/basalt/values.h"
#include "transfer/push.h"  // set_cloud_peer, for the callers that find it here

namespace ovd {

struct ovd_state;
struct peer_state;

// What a bag gives; empty texts for missing parts.
struct nbl_bag_parts {
  std::string sync_url;       // the sync host, as the bag gives it
  std::string cnx_url;        // the chunk-store host
  std::string personid;
  std::string authorization;  // "X-Nimbrel-AuthToken:" and base64 of "<person id>:<token>"
  std::string push_environment;
};

// Reads the bag (keys of the wrong type count as absent). The sync URL, person id and
// authorization come together or not at all, and only when the hosts pass svk_host_allowed and
// the person id is a plain token (nbl_personid_allowed); the push environment defaults to
// "development".
void parse_nbl_bag(const basalt::BSDictionary* bag, nbl_bag_parts* out);
// "X-Nimbrel-AuthToken:" followed by the base64 of "<person id>:<token>", without newlines.
std::string nbl_authorization_value(const std::string& personid, const std::string& token);
// No '/', "..", '?', '#', '%', space or control character, and not empty.
bool nbl_personid_allowed(const std::string& personid);

// True with the account's person id (the configured one, else the bag's); false for none.
bool copy_personid_cstr(ovd_state* ovd, std::string* out);
// The bag's person id, or false.
bool copy_personid_from_bag(std::string* out);
// copy_nbl_bag then apply_nbl_bag without reconnecting. 0, or -1 when nothing was applied.
int refresh_nbl_bag(ovd_state* ovd, int refresh);
// refresh_nbl_bag without a refresh (start-up).
int nbl_refresh_account(ovd_state* ovd);
// Whether the account is configured for the cloud.
bool nbl_is_configured(ovd_state* ovd);
// The endpoints from -nblserver and -ftrserver, with the current person id and the push
// environment "development".
void nbl_set_default_endpoints(ovd_state* ovd, const char* nbl_server, const char* ftr_server);

// Builds and stores the endpoints; the caller holds account_lock. 0, or -1 (the old
// configuration stays).
int set_nbl_endpoints_unlocked(ovd_state* ovd, const std::string& sync_url,
                               const std::string& cnx_url, const std::string& personid,
                               const std::string& push_environment);
// Under account_lock: the endpoints, then the authorization value and nbl_configured. 0, or -1.
int set_nbl_configuration(ovd_state* ovd, const nbl_bag_parts& parts);
// Forgets the URLs, person id and authorization value, and tells the clients registered for
// account callbacks that the authentication became invalid.
void clear_nbl_configuration(ovd_state* ovd);

// The bag of a vetted account (the caller releases it), refreshed first when refresh is set or
// when there is none yet, or null.
basalt::BSDictionary* copy_nbl_bag(int refresh);
// Takes the URLs and the authorization value from the bag, reconnecting to the service when
// reconnect is set. 0, or -1.
int apply_nbl_bag(ovd_state* ovd, const basalt::BSDictionary* bag, int reconnect);

// The text that describes this client to the service (made once).
std::string copy_nbl_client_info(ovd_state* ovd);

// Signs in to the account with a user name and password (sent once; never stored or logged).
// 0, or -1.
int add_zarvinid_account(ovd_state* ovd, const char* username, const char* password);
// The read-write or read-only sync URL, "" while there is none.
std::string copy_nbl_sync_url(ovd_state* ovd, int read_write);
// Whether the account has an authorization value (read under account_lock).
bool nbl_credentials_valid(ovd_state* ovd);

// The calls this module makes into other modules, so that tests can record them.
struct nbl_account_services {
  int (*notify_auth_invalidated)(ovd_state* ovd);
  void (*connect_to_nbl_if_accepting)(ovd_state* ovd);
  // The account has a push environment now (and the sync host that serves pushes).
  void (*push_environment_known)(ovd_state* ovd, const std::string& environment,
                                 const std::string& sync_host);
};
nbl_account_services nbl_account_default_services();
// Replaces the table (null: back to the defaults).
void nbl_account_set_services(const nbl_account_services* services);

}  // namespace ovd
