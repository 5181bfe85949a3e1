#include "transfer/nbl_account.h"

#include "platform/omnivel/log.h"

namespace ovd {

bool copy_personid_cstr(ovd_state*, std::string*) { return false; }

int nbl_refresh_account(ovd_state*) {
  OVLOG_DEBUG("the cloud account is not available yet\n");
  return -1;
}

bool nbl_is_configured(ovd_state*) { return false; }

void nbl_set_default_endpoints(ovd_state*, const char*, const char*) {}

void set_cloud_peer(ovd_state*, peer_state*) {}

void clear_nbl_configuration(ovd_state*) {
  OVLOG_WARN("the cloud account is not available: nothing to forget\n");
}

basalt::BSDictionary* copy_nbl_bag(int) {
  OVLOG_WARN("the cloud account is not available: no account information\n");
  return nullptr;
}

int apply_nbl_bag(ovd_state*, const basalt::BSDictionary*, int) {
  OVLOG_WARN("the cloud account is not available: nothing applied\n");
  return -1;
}

std::string copy_nbl_client_info(ovd_state*) {
  OVLOG_WARN("the cloud account is not available: no client info\n");
  return std::string();
}

int add_zarvinid_account(ovd_state*, const char*, const char*) {
  OVLOG_ERR("signing in to an account is not available yet\n");
  return -1;
}

bool nbl_credentials_valid(ovd_state*) { return false; }

}  // namespace ovd
