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

namespace ovd {
int network_browser_init(ovd_state*) {
  OVLOG_NOTICE("peer discovery is not available yet\n");
  return 0;
}
int network_browser_parse_argv(char**, int, int*, ovd_state*) { return 0; }
void OVPeerlumeSuspend(const char*) {}
void OVPeerlumeRemoveClient(const char*) {}
}  // namespace ovd
