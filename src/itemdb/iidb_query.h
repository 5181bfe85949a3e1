// Small helpers the query modules share: the open-db check and queries that read one value.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace ovd {

struct ovd_state;

// False (logged) when the daemon has no open item db.
bool iidb_db_open(ovd_state* ovd);

// Binds the values to the fixed statement in order and steps it once, under the db lock unless
// flags carry IIDB_LOCK_HELD. 0 with *found set and, on a row, its first column in *value (0
// without a row); -1 on a failure.
int iidb_query_first_u64(ovd_state* ovd, int sid, int flags,
                         std::initializer_list<uint64_t> values, uint64_t* value, bool* found);

}  // namespace ovd
