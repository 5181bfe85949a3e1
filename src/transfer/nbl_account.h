// The cloud account: the person id and the account's endpoints.
//
// Not available yet: there is no account, so there is no person id and the account is never
// configured.
#pragma once

#include <string>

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

}  // namespace ovd
