/*
 * Brackets writes in an SQLite savepoint and counts it in the handle's depth while it is open,
 * until it is kept, dropped or destroyed.
 */
#include "itemdb/iidb_savepoint.h"

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"

namespace ovd {

namespace {

int run(ovd_state* ovd, const char* sql, const char* routine) {
  iidb_oneoff_stmt s(ovd, sql, routine);
  if (!s) return -1;
  if (s.step_done() != 0) return -1;
  return s.finalize();
}

}  // namespace

iidb_write_group::iidb_write_group(ovd_state* ovd, const char* routine)
    : ovd_(ovd), routine_(routine) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return;
  iidb_check_owner(db);
  if (run(ovd, "savepoint ovd_write_group;", routine_) != 0) return;
  ++db->depth;
  open_ = true;
}

iidb_write_group::~iidb_write_group() {
  if (open_) drop();
}

int iidb_write_group::keep() {
  if (!open_) return -1;
  if (run(ovd_, "release ovd_write_group;", routine_) != 0) {
    drop();
    return -1;
  }
  open_ = false;
  --ovd_->db->depth;
  return 0;
}

int iidb_write_group::drop() {
  if (!open_) return -1;
  // Cleared before the statements run, so that the destructor does not repeat a drop that failed.
  open_ = false;
  --ovd_->db->depth;
  int rc = run(ovd_, "rollback to ovd_write_group;", routine_);
  // Rolling back to a savepoint leaves it on SQLite's stack, so it still has to be released.
  if (run(ovd_, "release ovd_write_group;", routine_) != 0) rc = -1;
  return rc;
}

}  // namespace ovd
