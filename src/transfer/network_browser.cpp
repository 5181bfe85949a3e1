#include "transfer/network_browser.h"

#include "platform/omnivel/log.h"

namespace ovd {

int network_browser_publish_identity(ovd_state*, const identity&) {
  OVLOG_WARN("peer discovery is not available\n");
  return -1;
}

int network_browser_unpublish_identity(ovd_state*, const identity&) {
  OVLOG_WARN("peer discovery is not available\n");
  return -1;
}

int publish_collection_identities(const collection_info*, ovd_state*) {
  OVLOG_WARN("peer discovery is not available\n");
  return -1;
}

int withdraw_collection_identities(const char*, uint32_t, ovd_state*, const identity*) {
  OVLOG_WARN("peer discovery is not available\n");
  return -1;
}

std::string copy_preferred_endpoint_url(ovd_state*, const uint8_t*) {
  OVLOG_WARN("peer discovery is not available: no endpoint\n");
  return std::string();
}

}  // namespace ovd
