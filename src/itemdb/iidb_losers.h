// Conflict losers in the db: the losing versions of conflicts, kept as rows whose parent is a
// generation parent (low 48 bits 1, any alias) and whose hardlink id is their original's id.
// None of these consults the item cache.
#pragma once

#include <cstdint>
#include <vector>

namespace ovd {

struct ovd_state;

// The ids of the original's losers having none of the excluded bits and, with a required mask,
// at least one of its bits. 0, ENOMEM or -1; ids holds what was read in every case.
// Flags: IIDB_LOCK_HELD.
int iidb_get_loser_ids_for_original(ovd_state* ovd, uint64_t original_id, uint64_t required,
                                    uint64_t excluded, std::vector<uint64_t>* ids, int flags);
// The loser of the original holding the checksum (dead ones too). 0, ENOENT (none) or -1.
int iidb_get_loser_id_for_original_and_checksum(ovd_state* ovd, uint64_t original_id,
                                                const uint8_t checksum[21], uint64_t* loser_id,
                                                int flags);
// Whether the original has a loser without the excluded bits. 0 or -1. Takes the db lock.
int iidb_original_item_has_losers(ovd_state* ovd, uint64_t original_id, uint64_t excluded,
                                  bool* has_losers);
// Every loser without the excluded bits: their count and total size. 0, ENOENT or -1. Takes the db
// lock.
int iidb_get_loser_count_and_size(ovd_state* ovd, uint64_t excluded, uint64_t* count,
                                  uint64_t* total_size);

}  // namespace ovd
