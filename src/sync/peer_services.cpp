/*
 * Keeps one process-wide table of function pointers, filled at start-up with the real functions,
 * handed out by reference and replaced in place.
 */
#include "sync/peer_services.h"

#include "daemon/notifications.h"
#include "itemdb/local_state.h"
#include "transfer/network_browser.h"
#include "transfer/peer_connection.h"

namespace ovd {

namespace {

peer_services g_services = peer_default_services();

}  // namespace

peer_services peer_default_services() {
  // Value-initialised first, so an entry added to the struct but not assigned below is null, not
  // garbage.
  peer_services s{};
  s.select_alias = peerdb_select_alias;
  s.insert_alias = peerdb_insert_alias;
  s.insert_peer = peerdb_insert_peer;
  s.add_flags_to_all_peers = peerdb_add_flags_to_all_peers;
  s.select_peer = peerdb_select_peer;
  s.select_uuid = peerdb_select_uuid;
  s.set_peer_name = peerdb_set_peer_name;
  s.get_peer_name = peerdb_get_peer_name;
  s.update_knowledge = peerdb_update_knowledge;
  s.save_local_state = save_local_state;
  s.publish_identity = network_browser_publish_identity;
  s.unpublish_identity = network_browser_unpublish_identity;
  s.publish_collection_identities = publish_collection_identities;
  s.withdraw_collection_identities = withdraw_collection_identities;
  s.clear_sent_identities_on_peers = clear_sent_identities_on_peers;
  s.notify_config_activity = framework_notify_config_activity;
  return s;
}

const peer_services& peer_current_services() { return g_services; }

// Copies the whole table without a lock, and references already handed out see the new entries at
// once; hence no peer may be in use meanwhile.
void peer_set_services(const peer_services* services) {
  g_services = services ? *services : peer_default_services();
}

}  // namespace ovd
