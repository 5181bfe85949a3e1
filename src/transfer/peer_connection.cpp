#include "transfer/peer_connection.h"

#include "platform/omnivel/log.h"

namespace ovd {

int clear_sent_identities_on_peers(peer_state*) {
  OVLOG_WARN("peer connections are not available\n");
  return -1;
}

int peer_is_online(peer_state*) {
  OVLOG_DEBUG("peer connections are not available: no peer is online\n");
  return 0;
}

int peer_handle_init(ovd_state*, const uint8_t*, uint64_t, const char*) {
  OVLOG_ERR("peer connections are not available: no peer can be registered\n");
  return -1;
}

}  // namespace ovd

namespace ovd {
int accept_peer_connections(ovd_state*) {
  OVLOG_NOTICE("peer connections are not available yet\n");
  return -1;
}
void close_all_peer_connections(ovd_state*) {}
}  // namespace ovd
