// Small helpers the item-row modules share: binding parameters in order with the failure logged
// once, and handing a fixed statement back when a scope ends.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "itemdb/iidb.h"
#include "platform/omnivel/log.h"

namespace ovd {

// Binds parameters 1, 2, ... in call order. The first failure is logged with the bind call's name
// and the statement's SQL; later binds are skipped and ok() stays false.
class iidb_binder {
 public:
  explicit iidb_binder(sqlite3_stmt* stmt) : stmt_(stmt) {}
  void i64(uint64_t v) {
    if (ok_) check(sqlite3_bind_int64(stmt_, ++n_, static_cast<sqlite3_int64>(v)),
                   "sqlite3_bind_int64");
  }
  void i32(int v) {
    if (ok_) check(sqlite3_bind_int(stmt_, ++n_, v), "sqlite3_bind_int");
  }
  // Null binds SQL null. The text must outlive the step.
  void text(const char* t) {
    if (!ok_) return;
    if (t == nullptr)
      check(sqlite3_bind_null(stmt_, ++n_), "sqlite3_bind_null");
    else
      check(sqlite3_bind_text(stmt_, ++n_, t, -1, SQLITE_STATIC), "sqlite3_bind_text");
  }
  // Null binds SQL null. The bytes must outlive the step.
  void blob(const void* p, int len) {
    if (!ok_) return;
    if (p == nullptr)
      check(sqlite3_bind_null(stmt_, ++n_), "sqlite3_bind_null");
    else
      check(sqlite3_bind_blob(stmt_, ++n_, p, len, SQLITE_STATIC), "sqlite3_bind_blob");
  }
  bool ok() const { return ok_; }

 private:
  void check(int rc, const char* call) {
    if (rc == SQLITE_OK) return;
    iidb_log_error(sqlite3_db_handle(stmt_), call, sqlite3_sql(stmt_), rc);
    ok_ = false;
  }
  sqlite3_stmt* stmt_;
  int n_ = 0;
  bool ok_ = true;
};

// A fixed statement got for one use, released (reset, bindings cleared) when the scope ends.
class iidb_stmt_use {
 public:
  iidb_stmt_use(ovd_state* ovd, int sid) : sid_(sid) {
    if (iidb_get_stmt(&stmt_, ovd, sid) != 0) {
      stmt_ = nullptr;
      OVLOG_ERR("### failed to get statment id %d\n", sid);
    }
  }
  ~iidb_stmt_use() { iidb_release_stmt(stmt_, sid_); }
  iidb_stmt_use(const iidb_stmt_use&) = delete;
  iidb_stmt_use& operator=(const iidb_stmt_use&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int sid_;
};

// Logs a failed step and resets the statement, so that the release that follows does not
// report the same failure again.
void iidb_step_failed(sqlite3_stmt* stmt, int rc);
// Steps once expecting done; anything else is logged as the step's failure. 0 or -1.
int iidb_step_done(sqlite3_stmt* stmt);

}  // namespace ovd
