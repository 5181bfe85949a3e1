#include "transfer/nbl_account.h"

#include "platform/omnivel/log.h"

namespace ovd {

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

}  // namespace ovd
