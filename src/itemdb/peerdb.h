// Peers and alias maps in the item-info db.
//
// Uuids are 16 raw bytes here; rows hold them as upper-case text. Routines with a flags argument
// take the db lock unless it carries IIDB_LOCK_HELD; the others take it themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ovd {

struct ovd_state;
struct peer_state;
struct peer_state_deleter {
  void operator()(peer_state* peer) const noexcept;
};
using peer_state_ptr = std::unique_ptr<peer_state, peer_state_deleter>;

// Not available yet: every routine below but update_knowledge_unsafe logs so and returns -1
// without touching the db (they come with peer persistence).

// Writes the peer's row (alias map token, flags, known local rank, last sync time). The caller
// holds the db lock; with count_flag the write is counted. 0, or -1.
int update_knowledge_unsafe(ovd_state* ovd, peer_state* peer, int count_flag);
// update_knowledge_unsafe under the lock, counted. 0, or -1.
int peerdb_update_knowledge(ovd_state* ovd, peer_state* peer);
// The computer name of a uuid. 0, or -1.
int peerdb_set_peer_name(ovd_state* ovd, const uint8_t uuid[16], const char* name);
// 0 with the name in buf (cut to size); -1 when absent or on a failure.
int peerdb_get_peer_name(ovd_state* ovd, const uint8_t uuid[16], char* buf, size_t size,
                         int flags);
// A new peer row for the alias. 0, or -1.
int peerdb_insert_peer(ovd_state* ovd, uint16_t alias, int flags);
// 0 with a new record loaded from the rows of the alias; 1 when it has no peer row; -1.
int peerdb_select_peer(ovd_state* ovd, uint16_t alias, peer_state_ptr* out, int flags);
// The uuid that the map of owner gives remote_alias: 0; 1 when there is no row; -1.
int peerdb_select_uuid(ovd_state* ovd, uint16_t owner, uint16_t remote_alias, uint8_t uuid[16],
                       int flags);
// This device's alias for the uuid: 0; 1 with alias 0 when it has none; -1.
int peerdb_select_alias(ovd_state* ovd, const uint8_t uuid[16], uint16_t* alias);
// The alias row of a new alias in this device's own map. 0, or -1.
int peerdb_insert_alias(ovd_state* ovd, const uint8_t uuid[16], uint16_t alias, int flags);
// Marks every remote peer's row as needing this device's alias map. 0, or -1.
int peerdb_add_flags_to_all_peers(ovd_state* ovd, int flags);

// Writes the daemon's counters and highest alias into the local-state row. 0, or -1.
int save_local_state(ovd_state* ovd, uint64_t max_event_id, uint64_t max_id,
                     uint64_t max_local_rank, uint16_t max_peer_id);

}  // namespace ovd
