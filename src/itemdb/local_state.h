// The daemon's persistent state in the item-info db: the one local_state row (the id and
// local-rank counters, the highest alias, the quota block, this device's reset token) and this
// device's identities in local_identities, whose auth tokens are stored protected by the per-user
// data protection, never in readable form.
//
// init, load and save take the db lock themselves; the _unsafe routines expect it held.
#pragma once

#include <cerrno>
#include <cstdint>
#include <vector>

namespace ovd {

struct ovd_state;

// load_local_state's answer when the db has no local-state row (a first start).
constexpr int kLocalStateNoRow = ENOENT;

// A stored identity whose token could not be unprotected (its key file lost or refused): kept as
// stored, so that saving writes it back unchanged instead of dropping the only copy.
struct unreadable_identity_row {
  uint32_t auth_type = 0;
  uint32_t rights = 0;
  std::vector<uint8_t> user_id;
  uint32_t auth_token_size = 0;
  std::vector<uint8_t> stored_token;
};

// Inserts the row of a first start: max event id 0, both id columns max_id, the local rank, the
// highest alias, the quota block and this_peer's reset token. 0, or -1.
int init_local_state(ovd_state* ovd, uint64_t max_id, uint64_t max_local_rank,
                     uint16_t max_peer_id);
// Reads the row into the outputs, the quota block, the over-quota change id and this_peer's reset
// token; repairs the counters and quota after a shutdown that did not save; loads the identities.
// 0; kLocalStateNoRow when there is no row (nothing is filled); -1 when reading the row fails;
// otherwise the outputs hold the stored counters and the result is the repair's, or else the
// identity load's.
int load_local_state(ovd_state* ovd, uint64_t* max_event_id, uint64_t* max_id,
                     uint64_t* max_local_rank, uint16_t* max_peer_id, uint16_t own_alias);
// Writes the counters given (the id counter into both id columns), the highest alias and the
// quota block into the row, then replaces the stored identities by this_peer's password
// identities: every token is protected first, and the delete and the inserts land together or
// not at all. Counted. 0, or -1.
int save_local_state(ovd_state* ovd, uint64_t max_event_id, uint64_t max_id,
                     uint64_t max_local_rank, uint16_t max_peer_id);
// Appends the stored password identities to this_peer's. An identity whose token cannot be
// unprotected is reported by its user id and skipped (kept for the next save as it is stored).
// 0, or -1 on a db failure (this_peer keeps the identities it held before).
int load_local_identities_unsafe(ovd_state* ovd);
// After a shutdown that did not save: clears was-fault marks, recomputes the used and total
// quota from the item rows and moves the id counter past the highest item id and change id of
// this device's range. 0, or -1.
int repair_local_state_after_dirty_shutdown_unsafe(ovd_state* ovd, uint16_t own_alias,
                                                   uint64_t* max_id);

// The start of the daemon's counters: load; only a db without a row is seeded (max event id all
// ones, ids from (alias << 48) | 0x100, local ranks from 1) and gets its row. The loaded or seeded
// values go into the daemon state. 0; -1 when the row cannot be made ("***** failed to init local
// state."); else load_local_state's failure, with the stored counters kept.
int start_local_state(ovd_state* ovd, uint16_t own_alias);

}  // namespace ovd
