// Small helpers the item-row modules share: binding parameters in order with the failure logged
// once, and handing a fixed statement back when a scope ends.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

// Binds parameters 1, 2, ... in call order. The first failure is logged with the bind call's name
// and the statement's SQL, as the routine that made the binder (a helper passes the name of the
// routine it works for); later binds are skipped and ok() stays false.
class iidb_binder {
 public:
  // With owned_log, failures are logged with the db lock's owner (as for one-off statements).
  explicit iidb_binder(sqlite3_stmt* stmt, iidb_handle* owned_log = nullptr,
                       const char* routine = __builtin_FUNCTION())
      : stmt_(stmt), owned_log_(owned_log), routine_(routine) {}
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
    if (owned_log_ != nullptr)
      iidb_log_owned_error(owned_log_, call, sqlite3_sql(stmt_), rc, routine_);
    else
      iidb_log_error(sqlite3_db_handle(stmt_), call, sqlite3_sql(stmt_), rc, routine_);
    ok_ = false;
  }
  sqlite3_stmt* stmt_;
  iidb_handle* owned_log_;
  const char* routine_;
  int n_ = 0;
  bool ok_ = true;
};

// A fixed statement got for one use, released (reset, bindings cleared) when the scope ends. A
// statement that cannot be had is logged as the given routine.
class iidb_stmt_use {
 public:
  iidb_stmt_use(ovd_state* ovd, int sid, const char* routine = __builtin_FUNCTION()) : sid_(sid) {
    if (iidb_get_stmt(&stmt_, ovd, sid) != 0) {
      stmt_ = nullptr;
      OVLOG_DIAG_AS(routine, omnivel::kLogErr, "### failed to get statment id %d\n", sid);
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

// A statement prepared for one call, outside the statement table, and finalized when the scope
// ends (or by finalize). Failures are logged with the db lock's owner, as the given routine. The
// caller holds the lock.
class iidb_oneoff_stmt {
 public:
  iidb_oneoff_stmt(ovd_state* ovd, const char* sql, const char* routine = __builtin_FUNCTION());
  ~iidb_oneoff_stmt() { finalize(); }
  iidb_oneoff_stmt(const iidb_oneoff_stmt&) = delete;
  iidb_oneoff_stmt& operator=(const iidb_oneoff_stmt&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  iidb_handle* db() const { return db_; }
  // The routine its failures are logged as.
  const char* routine() const { return routine_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  // Steps once expecting done. 0 or -1.
  int step_done();
  // 0, or -1 when finalizing reported a failure (also a failure of the last step).
  int finalize();

 private:
  iidb_handle* db_;
  const char* sql_;
  const char* routine_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Logs a failed step as the calling routine and resets the statement, so that the release that
// follows does not report the same failure again.
void iidb_step_failed(sqlite3_stmt* stmt, int rc, const char* routine = __builtin_FUNCTION());
// Steps once for a row: 0 on a row, ENOENT when there is none, -1 on a failure (logged as the
// calling routine).
int iidb_step_row(sqlite3_stmt* stmt, const char* routine = __builtin_FUNCTION());
// Steps once expecting done; anything else is logged as the step's failure. 0 or -1.
int iidb_step_done(sqlite3_stmt* stmt, const char* routine = __builtin_FUNCTION());

// Steps the statement, reading each row into a record for on_row, which returns 0 to go on.
// 0 when done, on_row's value when it stopped, -1 when a step failed (logged as routine) or a
// row could not be read.
template <typename OnRow>
int iidb_step_rows(iidb_handle* db, sqlite3_stmt* s, OnRow&& on_row,
                   const char* routine = __builtin_FUNCTION()) {
  for (;;) {
    iidb_check_owner(db);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) {
      iidb_step_failed(s, rc, routine);
      return -1;
    }
    item_info ii{};
    if (extract_item_info_from_sqlite_result(&ii, s) != 0) return -1;
    const int v = on_row(&ii);
    free_item_info_fields(&ii);
    if (v != 0) return v;
  }
}

// Runs a fixed statement once with the parameters bind gives it, expecting done. 0 or -1.
template <typename Bind>
int iidb_run_stmt(ovd_state* ovd, int sid, Bind bind, const char* routine = __builtin_FUNCTION()) {
  iidb_stmt_use s(ovd, sid, routine);
  if (!s) return -1;
  iidb_binder b(s.get(), nullptr, routine);
  bind(b);
  if (!b.ok()) return -1;
  return iidb_step_done(s.get(), routine);
}

// The bytes of a blob column (none for null or empty).
inline std::vector<uint8_t> iidb_column_bytes(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, col));
  const int n = sqlite3_column_bytes(s, col);
  return p != nullptr && n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// Knowledge blobs: 8 bytes per change id, little-endian, in vector order, no header.
inline std::vector<uint8_t> iidb_knowledge_blob(const std::vector<uint64_t>& entries) {
  std::vector<uint8_t> blob(entries.size() * 8);
  for (size_t i = 0; i < entries.size(); ++i)
    for (int b = 0; b < 8; ++b) blob[i * 8 + b] = static_cast<uint8_t>(entries[i] >> (8 * b));
  return blob;
}
inline uint64_t iidb_knowledge_blob_entry(const uint8_t* p) {
  uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = (v << 8) | p[b];
  return v;
}

}  // namespace ovd
