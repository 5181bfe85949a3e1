#include "sync/peer_commands.h"

#include "platform/omnivel/log.h"

namespace ovd {

namespace {

int unavailable(const char* what) {
  OVLOG_ERR("%s is not available\n", what);
  return -1;
}

}  // namespace

int send_peer_info(peer_state*, msg_context*) { return unavailable("peer-info"); }

int send_identity_list(peer_state*, msg_context*) { return unavailable("identity-list"); }

int send_alias_map_msg(peer_state*, msg_context*) { return unavailable("alias-map"); }

int send_knowledge_update(peer_state*, msg_context*) { return unavailable("knowledge"); }

int handle_peer_info(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("peer-info");
}

int handle_identity_list(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("identity-list");
}

int handle_alias_map(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("alias-map");
}

int handle_alias_map_info(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("alias-map-info");
}

int handle_knowledge_update(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("knowledge");
}

}  // namespace ovd
