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

int peer_needs_new_connection(peer_state*) {
  OVLOG_WARN("peer connections are not available\n");
  return 1;
}

int handshake_with_peer(peer_state*) {
  OVLOG_ERR("peer connections are not available: no handshake\n");
  return -1;
}

void close_connection_to_peer(peer_state*, int) {
  OVLOG_WARN("peer connections are not available: nothing to close\n");
}

void deferred_connect_to_nbl(ovd_state*, uint32_t) {
  OVLOG_WARN("peer connections are not available: no cloud reconnect\n");
}

int accept_peer_connections(ovd_state*) {
  OVLOG_NOTICE("peer connections are not available yet\n");
  return -1;
}
void close_all_peer_connections(ovd_state*) {}
}  // namespace ovd
