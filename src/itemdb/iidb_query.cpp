/*
 * Runs a prepared statement for a single number, so that callers need not repeat the open check,
 * locking, binding and row handling.
 */
#include "itemdb/iidb_query.h"

#include <sqlite3.h>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "platform/omnivel/log.h"

namespace ovd {

bool iidb_db_open(ovd_state* ovd) {
  if (ovd->db && ovd->db->conn) return true;
  OVLOG_ERR("item db is not open\n");
  return false;
}

int iidb_query_first_u64(ovd_state* ovd, int sid, int flags,
                         std::initializer_list<uint64_t> values, uint64_t* value, bool* found) {
  *value = 0;
  *found = false;
  if (!iidb_db_open(ovd)) return -1;
  iidb_lock_guard g(ovd, flags);
  iidb_stmt_use s(ovd, sid);
  if (!s) return -1;
  iidb_binder b(s.get());
  for (uint64_t v : values) b.i64(v);
  if (!b.ok()) return -1;
  iidb_check_owner(ovd->db.get());
  int rc = sqlite3_step(s.get());
  // A NULL first column also arrives here: SQLite reads it as 0, with *found true.
  if (rc == SQLITE_ROW) {
    *value = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
    *found = true;
    return 0;
  }
  // No row counts as success; *found, still false, tells it from a stored 0.
  if (rc == SQLITE_DONE) return 0;
  iidb_step_failed(s.get(), rc);
  return -1;
}

}  // namespace ovd
