// The cloud account: the person id, the service's URLs and the authorization value, read from
// the account's information and kept in the daemon state under account_lock (its fields
// there are named in daemon/ovd_state.h).
//
// Not available yet: there is no account, so there is no person id and the account is never
// configured.
#pragma once

#include <string>

#include "platform/basalt/values.h"

namespace ovd {

struct ovd_state;
struct peer_state;

// True with the person id of the account; false when there is none.
bool copy_personid_cstr(ovd_state* ovd, std::string* out);
// Reads the account information again. 0, or -1.
int nbl_refresh_account(ovd_state* ovd);
// Whether the account is configured for the cloud.
bool nbl_is_configured(ovd_state* ovd);
// The default endpoints from -nblserver and -ftrserver.
void nbl_set_default_endpoints(ovd_state* ovd, const char* nbl_server, const char* ftr_server);
// Makes the peer the cloud peer.
void set_cloud_peer(ovd_state* ovd, peer_state* peer);

// Forgets the service's URLs and the authorization value.
// Not available yet: logs so and changes nothing (comes with the cloud account).
void clear_nbl_configuration(ovd_state* ovd);

// The account's information (the caller releases it), refreshed first when refresh is set, or
// null. Not available yet: logs so and answers null (comes with the cloud account).
basalt::BSDictionary* copy_nbl_bag(int refresh);

// Takes the URLs and the authorization value from the account's information, reconnecting to
// the service when reconnect is set. 0, or -1.
// Not available yet: logs so and fails (comes with the cloud account).
int apply_nbl_bag(ovd_state* ovd, const basalt::BSDictionary* bag, int reconnect);

// The text that describes this client to the service, or "" for none.
// Not available yet: logs so and answers "" at once (comes with the cloud account).
std::string copy_nbl_client_info(ovd_state* ovd);

// Signs in to the account with a user name and password (the password is never logged). The
// account operation's result: 0, or non-zero. Not available yet: logs so and answers -1.
int add_zarvinid_account(ovd_state* ovd, const char* username, const char* password);
// Whether the account's credentials are valid (read under account_lock). Not available yet:
// false.
bool nbl_credentials_valid(ovd_state* ovd);

}  // namespace ovd
