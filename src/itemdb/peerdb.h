// Peers and alias maps in the item-info db: one peer_table row per alias (alias map token, the
// flags without the transient bits 48-63, known local rank, last sync time), computer names in
// peer_names, and the alias maps in alias_table, one set of rows per map owner. This device's own
// map has owner 1 and holds, for every uuid, the alias this device gave it (as both its remote
// and local alias). Per-collection ranks and knowledge are read from collection_ranks when a peer
// is loaded (their writer is collection_db).
//
// Uuids are 16 raw bytes here; rows hold them as 36 upper-case characters with hyphens, and every
// lookup binds the same form. Routines with a flags argument take the db lock unless it carries
// IIDB_LOCK_HELD; the others take it themselves and must not be called with it held. Writes are
// not counted (the next commit takes them), except peerdb_update_knowledge's.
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

// Flags stored with a peer row: bits 48-63 are never stored.
constexpr uint64_t kPeerStoredFlagsMask = 0x0000FFFFFFFFFFFFULL;

// Writes the peer's row (alias map token, flags, known local rank, last sync time). The caller
// holds the db lock; with count_flag the write is counted. A peer without a row is not stored
// (no row is made here). 0, or -1.
int update_knowledge_unsafe(ovd_state* ovd, peer_state* peer, int count_flag);
// update_knowledge_unsafe under the lock, counted. 0, or -1.
int peerdb_update_knowledge(ovd_state* ovd, peer_state* peer);
// The computer name of a uuid. 0, or -1.
int peerdb_set_peer_name(ovd_state* ovd, const uint8_t uuid[16], const char* name);
// 0 with the name in buf (cut to size); -1 when absent or on a failure.
int peerdb_get_peer_name(ovd_state* ovd, const uint8_t uuid[16], char* buf, size_t size,
                         int flags);
// A new peer row for the alias, flagged needs-alias-map and zero otherwise. 0, or -1.
int peerdb_insert_peer(ovd_state* ovd, uint16_t alias, int flags);
// 0 with a new record loaded from the rows of the alias (uuid from this device's own map, name,
// alias map, collection ranks and knowledge); 1 when it has no peer row; -1. in-network is never
// taken from a row: it comes from identities proved on a connection.
int peerdb_select_peer(ovd_state* ovd, uint16_t alias, peer_state_ptr* out, int flags);
// The uuid that the map of owner gives remote_alias: 0; 1 when there is no row; -1.
int peerdb_select_uuid(ovd_state* ovd, uint16_t owner, uint16_t remote_alias, uint8_t uuid[16],
                       int flags);
// This device's alias for the uuid: 0; 1 with alias 0 when it has none; -1.
int peerdb_select_alias(ovd_state* ovd, const uint8_t uuid[16], uint16_t* alias);
// The alias of the stored cloud peer (flag nimbrel): 0; 1 with alias 0 when there is none; -1.
// Several such rows answer the lowest alias, with an error logged.
int peerdb_select_nimbrel_alias(ovd_state* ovd, uint16_t* alias);
// The alias row of a new alias in this device's own map; the rows of other maps that name the
// uuid get it as their local alias. 0, or -1.
int peerdb_insert_alias(ovd_state* ovd, const uint8_t uuid[16], uint16_t alias, int flags);
// Deletes every row of owner's map. 0, or -1.
int peerdb_clear_alias_map(ovd_state* ovd, uint16_t owner);
// One row of owner's map: owner calls the uuid remote_alias, this device local_alias (0 while it
// has none). 0, or -1.
int peerdb_update_alias_map(ovd_state* ovd, uint16_t owner, const uint8_t uuid[16],
                            uint16_t remote_alias, uint16_t local_alias);

// Called per entry of this device's map, in ascending alias, with the db lock held; name (may be
// null) is valid only during the call. A non-zero return ends the iteration.
using peerdb_alias_map_cb = int (*)(void* context, const uint8_t uuid[16], uint16_t alias,
                                    const char* name);
// 0 after all rows; the callback's non-zero value; -1.
int peerdb_iterate_alias_map(ovd_state* ovd, peerdb_alias_map_cb cb, void* context);
// Marks every remote peer's row as needing this device's alias map. 0, or -1.
int peerdb_add_flags_to_all_peers(ovd_state* ovd, int flags);

}  // namespace ovd
