// The calls the peer, identity and collection code makes into the db side of peers and into the
// connections and client subsystems, gathered in one table so that tests can put fakes in their
// place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "itemdb/peerdb.h"

namespace ovd {

struct collection_info;
struct identity;

struct peer_services {
  // Peer rows (itemdb/peerdb.h).
  int (*select_alias)(ovd_state* ovd, const uint8_t uuid[16], uint16_t* alias);
  int (*insert_alias)(ovd_state* ovd, const uint8_t uuid[16], uint16_t alias, int flags);
  int (*insert_peer)(ovd_state* ovd, uint16_t alias, int flags);
  int (*add_flags_to_all_peers)(ovd_state* ovd, int flags);
  int (*select_peer)(ovd_state* ovd, uint16_t alias, peer_state_ptr* out, int flags);
  int (*select_uuid)(ovd_state* ovd, uint16_t owner, uint16_t remote_alias, uint8_t uuid[16],
                     int flags);
  int (*set_peer_name)(ovd_state* ovd, const uint8_t uuid[16], const char* name);
  int (*get_peer_name)(ovd_state* ovd, const uint8_t uuid[16], char* buf, size_t size,
                       int flags);
  int (*update_knowledge)(ovd_state* ovd, peer_state* peer);
  int (*save_local_state)(ovd_state* ovd, uint64_t max_event_id, uint64_t max_id,
                          uint64_t max_local_rank, uint16_t max_peer_id);

  // Peer discovery (transfer/network_browser.h).
  int (*publish_identity)(ovd_state* ovd, const identity& id);
  int (*unpublish_identity)(ovd_state* ovd, const identity& id);
  int (*publish_collection_identities)(const collection_info* cl, ovd_state* ovd);
  int (*withdraw_collection_identities)(const char* name, uint32_t count, ovd_state* ovd,
                                        const identity* ids);
  // Connections (transfer/peer_connection.h) and clients (daemon/notifications.h).
  int (*clear_sent_identities_on_peers)(peer_state* changed);
  int (*notify_config_activity)(ovd_state* ovd);
};

// The real services.
peer_services peer_default_services();
// The table in use.
const peer_services& peer_current_services();
// Replaces the table (null: back to the real services). Not for use while peers are in use.
void peer_set_services(const peer_services* services);

}  // namespace ovd
