/*
 * Opens and closes the item db and keeps its connection inside one long transaction that is
 * committed in batches. Whoever takes the lock is recorded as owner, and the routines that touch
 * the connection check that. Writes are counted; once enough have gathered and no caller's txn is
 * open, flush_db saves the knowledge, ends the transaction and begins the next. iidb_begin_txn and
 * iidb_end_txn move a depth counter that holds those commits back. Prepared statements are cached
 * per sid, or per column mask for updates. If SQLite rolls back on its own, keep_in_txn begins
 * again and marks an open txn as failed.
 */
#include "itemdb/iidb.h"

#include "itemdb/item_flags.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "daemon/ovd_state.h"
#include "itemdb/collection_db.h"
#include "itemdb/peerdb.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"

namespace ovd {

namespace {

using ull = unsigned long long;

constexpr const char* kDbFileName = "item-info.db";
// Twelve attempts make ten short waits and one long one: 10 * 30 s + 5 min, so about ten minutes
// pass before a busy db is given up, besides the busy timeout of each check.
constexpr int kOpenAttempts = 12;
constexpr int kBusyShortWaitSeconds = 30;
constexpr int kBusyLongWaitMinutes = 5;
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;  // 6


// Extended codes carry the primary code in their low byte: SQLITE_IOERR_READ is 266, and 266 &
// 0xFF is 10, SQLITE_IOERR.
int primary(int rc) { return rc & 0xFF; }

// Codes that say the file itself is unreadable as a db. Everything else (busy, locked, out of
// memory, disk full, read-only, lock and write errors of the file layer) leaves the file alone.
bool looks_damaged(int rc) {
  switch (primary(rc)) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    case SQLITE_IOERR:
      // Compares the full code, because only failures of reading point at the file: 266 counts as
      // damage, while SQLITE_IOERR_WRITE (778) has the same primary code 10 and does not.
      return rc == SQLITE_IOERR || rc == SQLITE_IOERR_READ || rc == SQLITE_IOERR_SHORT_READ ||
             rc == SQLITE_IOERR_CORRUPTFS;
    default:
      return false;
  }
}

// The damaged codes are reported by their primary code (10, 11, 26), the others unchanged.
int open_result(int rc) { return looks_damaged(rc) ? primary(rc) : rc; }

void* thread_ptr(pthread_t t) { return reinterpret_cast<void*>(t); }

void become_owner(iidb_handle* db) { db->owner.store(pthread_self()); }

void give_up_owner(iidb_handle* db) {
  iidb_check_owner(db);
  db->owner.store(0);
}

// Sleeps in slices of at most 100 ms so that a shutdown is noticed soon, even in the middle of a
// wait of several minutes.
void wait_alertable(ovd_state* ovd, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!ovd->time_to_die.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
  }
}

int exec_pragma(sqlite3* conn, const char* sql, char** errmsg) {
  return sqlite3_exec(conn, sql, nullptr, nullptr, errmsg);
}

// sqlite3_errcode and sqlite3_errmsg describe the latest call on the connection, so this has to
// run before anything else uses it.
void log_owned_error(iidb_handle* db, const char* call, const char* sql, int rc,
                     const char* routine = __builtin_FUNCTION()) {
  OVLOG_DIAG_AS(routine, omnivel::kLogErr,
              "error in %s \"%s\" (rc %d, error %d: %s) (owner: %p me: %p)\n", call, sql, rc,
              sqlite3_errcode(db->conn), sqlite3_errmsg(db->conn), thread_ptr(db->owner.load()),
              thread_ptr(pthread_self()));
}

// After SQLite rolled the transaction back on its own, the connection would commit every later
// write at once: a transaction begins again before anything else runs. The caller holds the lock.
void keep_in_txn(iidb_handle* db, const char* routine = __builtin_FUNCTION()) {
  // Autocommit is on when no transaction is open. While flush_db is between its end and its begin
  // that is expected, hence the flushing test; before the open has finished and during the close
  // in_txn is false.
  if (!db->in_txn || db->flushing || db->conn == nullptr || !sqlite3_get_autocommit(db->conn))
    return;
  OVLOG_DIAG_AS(routine, omnivel::kLogErr,
              "the transaction was rolled back after a failed write: %d pending changes lost%s\n",
              db->changes, db->depth > 0 ? ", the open txn fails" : "");
  // The txn's earlier writes are gone, so iidb_end_txn must not commit the later ones alone. The
  // mark makes it discard them and return -1.
  if (db->depth > 0) db->txn_failed = true;
  db->changes = 0;
  // SQLite's change counter does not go back on a rollback. Without a new baseline flush_db would
  // take the lost writes for pending ones.
  db->committed_total_changes = sqlite3_total_changes64(db->conn);
  int rc = sqlite3_exec(db->conn, iidb_fixed_sql(SID_BEGIN_TXN), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    iidb_log_error(db->conn, "sqlite3_exec", iidb_fixed_sql(SID_BEGIN_TXN), rc, routine);
}

// sqlite3_finalize also repeats the error of a statement's last step, so -1 can stem from an
// earlier failure; the statement is freed either way. Sids handed out by iidb_get_update_stmt are
// void afterwards, since they are positions in the list cleared here.
int cleanup_stmts(iidb_handle* db, const char* routine = __builtin_FUNCTION()) {
  int result = 0;
  int cleaned = 0;
  for (size_t sid = 0; sid < db->stmts.size(); ++sid) {
    for (sqlite3_stmt* s : db->stmts[sid]) {
      int rc = sqlite3_finalize(s);
      if (rc != SQLITE_OK) {
        OVLOG_DIAG_AS(routine, omnivel::kLogErr,
                    "error finalizing static prepared stmt %d: %s (%d)\n", static_cast<int>(sid),
                    sqlite3_errmsg(db->conn), rc);
        result = -1;
      }
      ++cleaned;
    }
    db->stmts[sid].clear();
  }
  // The update list has a lock of its own because iidb_stmt_sql reads it without checking for the
  // db lock.
  std::lock_guard<std::mutex> g(db->update_stmts_lock);
  for (size_t i = 0; i < db->update_stmts.size(); ++i) {
    int rc = sqlite3_finalize(db->update_stmts[i].stmt);
    if (rc != SQLITE_OK) {
      OVLOG_DIAG_AS(routine, omnivel::kLogErr, "error finalizing dynamic prepared stmt %d: %s (%d)\n",
                  static_cast<int>(i), sqlite3_errmsg(db->conn), rc);
      result = -1;
    }
    ++cleaned;
  }
  db->update_stmts.clear();
  OVLOG_DIAG_AS(routine, omnivel::kLogDebug, "cleaned %d statements.\n", cleaned);
  return result;
}

void close_connection(iidb_handle* db, const char* routine = __builtin_FUNCTION()) {
  if (db->conn == nullptr) return;
  // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is still prepared.
  cleanup_stmts(db, routine);
  int rc = sqlite3_close(db->conn);
  if (rc != SQLITE_OK) OVLOG_DIAG_AS(routine, omnivel::kLogErr, "error closing iidb, %d", rc);
  // Cleared even when the close failed, since a null conn is how the other routines recognise a
  // closed db.
  db->conn = nullptr;
}

// Runs the creation statements; on failure *rc_out holds the SQLite result.
int create_tables(ovd_state* ovd, int* rc_out, const char* routine = __builtin_FUNCTION()) {
  iidb_handle* db = ovd->db.get();
  size_t count = 0;
  const char* const* sql = iidb_creation_sql(&count);
  *rc_out = SQLITE_OK;
  // During the open no transaction is running yet, so the statements before a failing one stay in
  // the file. That is why open_locked turns a generic error from here into SQLITE_CORRUPT.
  for (size_t i = 0; i < count; ++i) {
    sqlite3_stmt* s = nullptr;
    iidb_check_owner(db);
    int rc = sqlite3_prepare_v2(db->conn, sql[i], -1, &s, nullptr);
    iidb_check_owner(db);
    if (rc != SQLITE_OK) {
      log_owned_error(db, "sqlite3_prepare", sql[i], rc, routine);
      *rc_out = rc;
      return -1;
    }
    rc = sqlite3_step(s);
    iidb_check_owner(db);
    if (rc != SQLITE_DONE) {
      log_owned_error(db, "sqlite3_step", sql[i], rc, routine);
      sqlite3_finalize(s);
      *rc_out = rc;
      return -1;
    }
    rc = sqlite3_finalize(s);
    if (rc != SQLITE_OK) {
      log_owned_error(db, "sqlite3_finalize", sql[i], rc, routine);
      *rc_out = rc;
      return -1;
    }
  }
  return 0;
}

// The routine the integrity check's callbacks and queries log for.
constexpr const char* kCheck = "check_db_integrity";

// check_db_integrity fills this by position, so the order of the fields matters.
struct exec_context {
  uint64_t value = 0;
  int min_columns = 0;
  bool local_state = false;  // which table the column count is checked for
};

int count_cb(void* p, int argc, char** argv, char**) {
  auto* c = static_cast<exec_context*>(p);
  if (argc != 1) {
    OVLOG_DIAG_AS(kCheck, omnivel::kLogErr,
                "unexpected number of results for SELECT COUNT! (argc %d)\n", argc);
    return 0;
  }
  c->value = argv[0] ? std::strtoull(argv[0], nullptr, 10) : 0;
  return 0;
}

// Called once per row, so an empty table passes without a check. Too few columns are only logged:
// a nonzero return would make sqlite3_exec stop with SQLITE_ABORT and fail the whole check.
int columns_cb(void* p, int argc, char**, char**) {
  auto* c = static_cast<exec_context*>(p);
  if (argc >= c->min_columns) return 0;
  if (c->local_state)
    OVLOG_DIAG_AS(kCheck, omnivel::kLogErr,
                "unexpected number of results for local state test (argc %d)\n", argc);
  else
    OVLOG_DIAG_AS(kCheck, omnivel::kLogErr,
                "unexpected number of results for peer table test! (argc %d)\n", argc);
  return 0;
}

// Runs one query of the check; a failure is logged as "<what> sqlite exec failed" at the level
// given, except a generic error when tolerated (a file without tables gives one).
int run_check_query(sqlite3* conn, const char* sql, int (*cb)(void*, int, char**, char**),
                    exec_context* ctx, int level, const char* what, bool tolerate_generic) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn, sql, cb, ctx, &err);
  // Tolerating the generic error only keeps it out of the log; the code is still returned, and
  // open_locked decides by it whether to create the tables.
  if (rc != SQLITE_OK && !(tolerate_generic && primary(rc) == SQLITE_ERROR))
    OVLOG_DIAG_AS(kCheck, level, "%s sqlite exec failed: (rc %d) %s\n", what, rc, err ? err : "");
  sqlite3_free(err);
  return rc;
}

}  // namespace

// ---- Hooks ----

iidb_flush_hooks iidb_default_flush_hooks() {
  // By position: the transfer flush, the collection knowledge and the peer knowledge, which
  // flush_db calls in this order before it commits.
  return iidb_flush_hooks{omnivel::ftr_flush, iidb_update_local_collection_knowledge,
                          update_knowledge_unsafe};
}

void iidb_handle_deleter::operator()(iidb_handle* db) const noexcept {
  if (db == nullptr) return;
  // A handle dropped while open loses its uncommitted writes, as a crash would.
  close_connection(db);
  std::default_delete<iidb_handle>()(db);
}

// ---- Lock and owner ----

void iidb_check_owner(iidb_handle* db) {
  // An owner of 0 means that nobody holds the lock. Going on without it could corrupt the
  // statement caches and counters, so the process stops, after flushing the log that abort would
  // not write out.
  pthread_t owner = db->owner.load();
  pthread_t me = pthread_self();
  if (owner == 0 || !pthread_equal(owner, me)) {
    OVLOG_ERR("db owner thread %p different than me %p\n", thread_ptr(owner), thread_ptr(me));
    omnivel::log_flush();
    std::abort();
  }
}

iidb_lock_guard::iidb_lock_guard(ovd_state* ovd, int flags, const char* routine)
    : db_(ovd->db.get()), took_(db_ != nullptr && !(flags & IIDB_LOCK_HELD)), routine_(routine) {
  if (db_ == nullptr) {
    OVLOG_DIAG_AS(routine_, omnivel::kLogErr, "no db\n");
    return;
  }
  if (took_) {
    db_->lock.lock();
    become_owner(db_);
    // A call that raced the close: the caller finds no connection and fails.
    if (db_->conn.load() == nullptr) OVLOG_DIAG_AS(routine_, omnivel::kLogErr, "no db\n");
  } else {
    // With IIDB_LOCK_HELD nothing is taken, but the claim is checked: a caller that passes the
    // flag without being the owner aborts here.
    iidb_check_owner(db_);
  }
}

iidb_lock_guard::~iidb_lock_guard() {
  if (db_ == nullptr) return;
  if (took_) {
    // Still under the lock, so that a write that made SQLite roll back cannot leave the next
    // holder outside a transaction.
    keep_in_txn(db_, routine_);
    // Cleared before the unlock; afterwards it could wipe the entry of the thread that has just
    // taken the lock.
    give_up_owner(db_);
    db_->lock.unlock();
  } else {
    iidb_check_owner(db_);
  }
}

// ---- Opening and closing ----

bool iidb_result_is_damaged(int rc) {
  // The plain codes are enough for a result of iidb_open, which has already reduced the damaged
  // ones: a 266 arrives as 10 and gives true, a 778 arrives unchanged and gives false.
  return rc == SQLITE_IOERR || rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

int check_db_integrity(ovd_state* ovd, int* empty) {
  sqlite3* conn = ovd->db->conn;
  *empty = 1;
  // Only the first query waits for another process's lock; after it the timeout is 0 again, and
  // further waiting is left to the retries of open_locked.
  sqlite3_busy_timeout(conn, ovd->db->busy_timeout_ms);
  exec_context count;
  int rc = run_check_query(conn, "select count(*) from item_table;", count_cb, &count,
                           omnivel::kLogErr, "item-count", true);
  // Reset before the result is looked at, so that each way out of the check leaves the connection
  // without a timeout.
  sqlite3_busy_timeout(conn, 0);
  // A generic error here is a file without tables (a new one): the open creates them.
  if (rc != SQLITE_OK) return rc;
  if (count.value > 0) *empty = 0;

  char sql[1024];
  // The bounds are 2^48 and 2^49 - 1. No callback receives the maximum: the query counts only by
  // whether it runs.
  ovd_snprintf(sql, sizeof sql,
               "select max(item_id) from item_table where item_id >= %lld and item_id <= %lld;",
               281474976710656LL, 562949953421311LL);
  exec_context unused;
  rc = run_check_query(conn, sql, nullptr, &unused, omnivel::kLogWarning, "max item-id", false);
  if (rc != SQLITE_OK) return rc;

  exec_context peers{0, 5, false};
  rc = run_check_query(conn, "select * from peer_table;", columns_cb, &peers, omnivel::kLogErr,
                       "peer count", false);
  if (rc != SQLITE_OK) return rc;
  exec_context local{0, 8, true};
  return run_check_query(conn, "select * from local_state;", columns_cb, &local,
                         omnivel::kLogErr, "peer count", false);
}

namespace {

void log_in_use(const std::string& path) {
  OVLOG_DIAG_AS("iidb_open", omnivel::kLogErr,
              "%s is in use by another process (another daemon on this data directory?)\n",
              path.c_str());
}

// Lookups of files made before an index existed still work without it, only slower: a failure
// to add one is logged and the open goes on.
void add_missing_indexes(sqlite3* conn) {
  size_t count = 0;
  const char* const* sql = iidb_added_index_sql(&count);
  for (size_t i = 0; i < count; ++i) {
    int rc = sqlite3_exec(conn, sql[i], nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) iidb_log_error(conn, "sqlite3_exec", sql[i], rc, "iidb_open");
  }
}

// The attempts of an open, with the handle locked and owned; the caller cleans up on failure.
constexpr const char* kOpen = "iidb_open";

// Returns 0 with the first transaction open, or a SQLite code. On failure the connection may still
// be open, and iidb_open closes it.
int open_locked(ovd_state* ovd, const char* data_dir, const iidb_open_options& opts) {
  iidb_handle* db = ovd->db.get();
  std::string path = std::string(data_dir) + "/" + kDbFileName;
  if (path.size() >= OVD_PATH_MAX) {
    OVLOG_DIAG_AS(kOpen, omnivel::kLogErr, "sqlite3 open of %s failed\n", path.c_str());
    return SQLITE_CANTOPEN;
  }
  OVLOG_DIAG_AS(kOpen, omnivel::kLogDebug, "attempting to open \"%s\" flags %d\n", path.c_str(),
              kOpenFlags);

  // One turn is one connection. Only a busy check leads to another turn; other results leave the
  // loop or the function.
  for (int left = kOpenAttempts; left >= 1; --left) {
    ovd->no_collections = 0;
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &conn, kOpenFlags, nullptr);
    db->conn.store(conn);  // closed by the caller on failure too
    if (rc != SQLITE_OK) {
      OVLOG_DIAG_AS(kOpen, omnivel::kLogErr, "sqlite3 open of %s failed\n", path.c_str());
      return open_result(rc);
    }
    // Must come before the check: without extended codes a failed read and a failed write both
    // arrive as 10, and looks_damaged could not tell them apart.
    sqlite3_extended_result_codes(db->conn, 1);
    // SQLite falls back to read-only access when the file cannot be opened for writing, and the
    // open still succeeds, so this has to be asked for.
    if (sqlite3_db_readonly(db->conn, "main") == 1) {
      OVLOG_DIAG_AS(kOpen, omnivel::kLogErr,
                  "%s can only be opened read-only: the item db must be writable\n", path.c_str());
      return SQLITE_READONLY;
    }
    // Functions belong to the connection, so each retry with a new connection registers them
    // again.
    rc = iidb_register_aggregates(db->conn);
    if (rc != SQLITE_OK) {
      iidb_log_error(db->conn, "sqlite3_create_function", "bitwise_or64/bitwise_and64", rc, kOpen);
      return rc;
    }

    int empty = 1;
    rc = opts.check(ovd, &empty);
    if (rc == SQLITE_OK) break;

    if (primary(rc) == SQLITE_BUSY) {
      // Closed before the wait, as the next turn opens a new connection and stores it over this
      // one. The shutdown flag is tested before and after the wait, which it may have cut short.
      close_connection(db, kOpen);
      if (ovd->time_to_die.load()) return SQLITE_BUSY;
      if (left >= 3) {
        OVLOG_DIAG_AS(kOpen, omnivel::kLogDebug, "sqlite db is busy, will retry in %d seconds",
                    kBusyShortWaitSeconds);
        opts.wait(ovd, kBusyShortWaitSeconds);
      } else if (left == 2) {
        OVLOG_DIAG_AS(kOpen, omnivel::kLogDebug, "sqlite db is busy, sleeping for %d minutes",
                    kBusyLongWaitMinutes);
        opts.wait(ovd, kBusyLongWaitMinutes * 60);
      } else {
        OVLOG_DIAG_AS(kOpen, omnivel::kLogDebug, "retries up, leaving...");
        log_in_use(path);
        return SQLITE_BUSY;
      }
      if (ovd->time_to_die.load()) return SQLITE_BUSY;
      continue;
    }
    if (looks_damaged(rc)) return primary(rc);
    if (primary(rc) != SQLITE_ERROR) {
      // A failure of the moment (locked, out of memory, disk full, read-only, ...): the file
      // may well be healthy, so it is neither rebuilt nor reported as damaged.
      return rc;
    }
    // A new file lands here: the count fails with the generic error because item_table does not
    // exist, and empty keeps its initial 1.
    if (empty) {
      int crc = SQLITE_OK;
      if (create_tables(ovd, &crc, kOpen) != 0) {
        // Tables that exist in part mean a damaged file; a failure of the moment is itself.
        return looks_damaged(crc) || primary(crc) == SQLITE_ERROR ? SQLITE_CORRUPT : crc;
      }
    } else {
      OVLOG_DIAG_AS(kOpen, omnivel::kLogErr,
                  "strange.... db is not empty (%d) but check_db_integrity returned %d\n", 0, rc);
    }
    break;
  }

  char* err = nullptr;
  // Has to precede the first transaction, which then keeps its file lock after each commit. A
  // failure is only logged, while one of the journal mode below ends the open.
  int rc = opts.exec_pragma(db->conn, "PRAGMA locking_mode = EXCLUSIVE;", &err);
  if (rc != SQLITE_OK)
    OVLOG_DIAG_AS(kOpen, omnivel::kLogErr, "failed to set locking_mode on db (%s)\n",
                err ? err : sqlite3_errmsg(db->conn));
  sqlite3_free(err);
  err = nullptr;
  // With PERSIST the journal file stays in place between transactions instead of being deleted
  // after each commit. It is set here because SQLite does not change the mode inside a
  // transaction.
  rc = opts.exec_pragma(db->conn, "PRAGMA journal_mode = PERSIST;", &err);
  if (rc != SQLITE_OK) {
    OVLOG_DIAG_AS(kOpen, omnivel::kLogErr, "setting the journal mode failed (%s).\n",
                err ? err : sqlite3_errmsg(db->conn));
    sqlite3_free(err);
    // The handle is closed before the failure is reported, so that the caller may move the file.
    return open_result(rc);
  }
  sqlite3_free(err);
  // Statements name every column of a row: a file that cannot gain one cannot be used.
  rc = iidb_add_missing_columns(db->conn);
  if (rc != SQLITE_OK) {
    iidb_log_error(db->conn, "sqlite3_exec", "add missing columns", rc, kOpen);
    return open_result(rc);
  }
  add_missing_indexes(db->conn);

  // The first transaction takes the file's lock for good (exclusive locking mode): no other
  // process can open the db, and none may have it open, while this one does.
  sqlite3_busy_timeout(db->conn, opts.busy_timeout_ms);
  rc = sqlite3_exec(db->conn, "begin exclusive transaction;", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db->conn, 0);
  if (primary(rc) == SQLITE_BUSY) {
    log_in_use(path);
    return SQLITE_BUSY;
  }
  if (rc != SQLITE_OK) {
    iidb_log_error(db->conn, "sqlite3_exec", "begin exclusive transaction;", rc, kOpen);
    OVLOG_DIAG_AS(kOpen, omnivel::kLogErr, "failed to create the initial transaction!\n");
    return SQLITE_ERROR;
  }
  // The baseline for flush_db: rows changed while the tables and columns were set up are already
  // committed and must not look pending. Once in_txn is set, keep_in_txn starts to guard the
  // transaction.
  db->committed_total_changes = sqlite3_total_changes64(db->conn);
  db->in_txn = true;
  return 0;
}

}  // namespace

int iidb_open(ovd_state* ovd, const char* data_dir, const iidb_open_options* options) {
  iidb_open_options opts = options ? *options : iidb_open_options{};
  if (opts.wait == nullptr) opts.wait = wait_alertable;
  if (opts.check == nullptr) opts.check = check_db_integrity;
  if (opts.exec_pragma == nullptr) opts.exec_pragma = exec_pragma;

  try {
    ovd->db.reset(std::make_unique<iidb_handle>().release());
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("iidb open failed.  returning %d\n", -1);
    return -1;
  }
  iidb_handle* db = ovd->db.get();
  db->busy_timeout_ms = opts.busy_timeout_ms;
  // Nobody else is expected to use the new handle yet, but create_tables and the statement
  // routines abort unless the calling thread is the owner.
  db->lock.lock();
  become_owner(db);
  int rc = open_locked(ovd, data_dir, opts);
  // On failure the connection is closed while the lock is held, and the handle is dropped only
  // after the unlock, since destroying a locked mutex is undefined.
  if (rc != 0) close_connection(db);
  give_up_owner(db);
  db->lock.unlock();
  if (rc != 0) {
    OVLOG_ERR("iidb open failed.  returning %d\n", rc);
    ovd->db.reset();
  }
  return rc;
}


int move_aside_bad_db(const char* data_dir) {
  char from[OVD_PATH_MAX];
  char to[OVD_PATH_MAX];
  if (ovd_snprintf(from, sizeof from, "%s/%s", data_dir, kDbFileName) >=
      static_cast<int>(sizeof from)) {
    OVLOG_ERR("path too long for %s/%s\n", data_dir, kDbFileName);
    return -1;
  }
  // Takes the first free name from bad-00 to bad-09. If bad-00 and bad-01 exist, the file becomes
  // item-info.db.bad-02; if all ten do, the path in to is still that of bad-09.
  bool all_taken = true;
  for (int n = 0; n < 10; ++n) {
    ovd_snprintf(to, sizeof to, "%s/%s.bad-%.2d", data_dir, kDbFileName, n);
    if (::access(to, F_OK) != 0) {
      all_taken = false;
      break;
    }
  }
  // With every name taken the last one is replaced (the rename refuses an existing target).
  if (all_taken) OV_UNLINK(to);
  int result = 0;
  if (OV_RENAME(from, to) != 0) {
    OVLOG_ERR("can't move %s aside to %s (%s)\n", from, to, std::strerror(errno));
    result = -1;
  }
  // SQLite finds a journal by the db's name, so one left behind could be rolled into a new db
  // created under that name.
  char journal[OVD_PATH_MAX];
  ovd_snprintf(journal, sizeof journal, "%s/%s-journal", data_dir, kDbFileName);
  if (::access(journal, F_OK) == 0) OV_UNLINK(journal);
  return result;
}

int iidb_close(ovd_state* ovd) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return 0;
  // One hold of the lock from the last commit to the closed connection: nothing can slip in
  // between, and whoever waits for the lock finds the handle closed.
  iidb_lock_guard g(ovd, 0);
  // The test above ran without the lock, and another thread may have closed the db since.
  if (!g.open()) return 0;
  flush_db(ovd);
  // Cleared before the last commit, so that the missing transaction after it is not taken for a
  // rollback and begun again.
  db->in_txn = false;
  if (iidb_execute_stmt(ovd, SID_END_TXN) != 0) OVLOG_ERR("error ending last transaction\n");
  close_connection(db);
  db->changes = 0;
  db->depth = 0;
  db->bulk_loads = 0;
  return 0;
}

int iidb_create_tables(ovd_state* ovd) {
  int rc = SQLITE_OK;
  return create_tables(ovd, &rc);
}

// ---- Statements ----

void iidb_log_error(sqlite3* conn, const char* call, const char* sql, int rc, const char* routine) {
  OVLOG_DIAG_AS(routine, omnivel::kLogErr, "error in %s \"%s\" (rc %d, error %d: %s)\n", call,
              sql ? sql : "", rc, conn ? sqlite3_errcode(conn) : rc,
              conn ? sqlite3_errmsg(conn) : "no connection");
}

void iidb_log_owned_error(iidb_handle* db, const char* call, const char* sql, int rc,
                          const char* routine) {
  log_owned_error(db, call, sql, rc, routine);
}

const char* iidb_stmt_sql(int sid, ovd_state* ovd, char* buf, size_t size) {
  if (sid < 0) {
    OVLOG_ERR("no sql for sid %d\n", sid);
    return nullptr;
  }
  // Fixed statements return the table's own text and leave buf alone; only update statements are
  // written into buf.
  if (sid < kIidbFirstUpdateSid) return iidb_fixed_sql(sid);
  iidb_handle* db = ovd->db.get();
  if (db == nullptr) return nullptr;
  uint64_t mask;
  int shadow;
  {
    std::lock_guard<std::mutex> g(db->update_stmts_lock);
    size_t i = static_cast<size_t>(sid - kIidbFirstUpdateSid);
    if (i >= db->update_stmts.size()) return nullptr;
    mask = db->update_stmts[i].mask;
    shadow = db->update_stmts[i].shadow;
  }
  return iidb_update_stmt_sql(buf, mask, shadow, size) == 0 ? buf : nullptr;
}

// Hands out a cached copy of the fixed statement, or prepares one more when the others are being
// stepped, so that nested iterations over one sid do not disturb each other. A copy that was not
// stepped yet counts as free, so step it before asking for the same sid again.
int iidb_get_stmt(sqlite3_stmt** stmt, ovd_state* ovd, int sid) {
  *stmt = nullptr;
  // Update statements are found by mask and shadow and come from iidb_get_update_stmt.
  if (sid >= kIidbFirstUpdateSid) {
    OVLOG_ERR("%d out of range\n", sid);
    return -1;
  }
  const char* sql = iidb_fixed_sql(sid);
  if (sql == nullptr) {
    OVLOG_ERR("no sql for sid %d\n", sid);
    return -1;
  }
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_check_owner(db);
  // The transaction statements are left out: iidb_rollback_txn has no transaction between its
  // rollback and its begin, and one begun here would make its own begin fail.
  if (sid > SID_ROLLBACK_TXN) keep_in_txn(db);
  std::vector<sqlite3_stmt*>& copies = db->stmts[static_cast<size_t>(sid)];
  // A copy that is being stepped belongs to a running iteration: leave it alone.
  for (sqlite3_stmt* s : copies) {
    if (!sqlite3_stmt_busy(s)) {
      *stmt = s;
      return 0;
    }
  }
  // A bound on the copies: callers that keep iterations open and never release them get an error
  // instead of a cache that grows without end.
  if (copies.size() >= kIidbMaxStmtCopies) {
    OVLOG_ERR("statement %d is in use %zu times already\n", sid, copies.size());
    return -1;
  }
  sqlite3_stmt* s = nullptr;
  iidb_check_owner(db);
  int rc = sqlite3_prepare_v2(db->conn, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    iidb_log_error(db->conn, "sqlite3_prepare", sql, rc);
    return -1;
  }
  try {
    copies.push_back(s);
  } catch (const std::bad_alloc&) {
    // A copy that is not in the cache would not be finalized by cleanup_stmts, and sqlite3_close
    // would then refuse.
    sqlite3_finalize(s);
    return -1;
  }
  *stmt = s;
  return 0;
}

// One statement is kept per pair of mask and shadow. The sid is kIidbFirstUpdateSid plus the
// position in the cache, and entries are only appended, so it stays valid until the cleanup.
int iidb_get_update_stmt(ovd_state* ovd, uint64_t mask, int shadow, int* sid,
                         sqlite3_stmt** stmt) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_check_owner(db);
  keep_in_txn(db);
  // Any nonzero shadow becomes 1, so that 1 and 2 find the same entry.
  uint8_t shadow_flag = shadow ? 1 : 0;
  std::lock_guard<std::mutex> g(db->update_stmts_lock);
  std::vector<iidb_update_stmt_entry>& cache = db->update_stmts;
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].mask == mask && cache[i].shadow == shadow_flag) {
      *sid = kIidbFirstUpdateSid + static_cast<int>(i);
      *stmt = cache[i].stmt;
      return 0;
    }
  }
  // Room is made before the statement is prepared, so that the push_back below cannot throw and
  // lose it.
  if (cache.size() == cache.capacity()) {
    try {
      cache.reserve(cache.capacity() + 4);
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("realloc error %s\n", std::strerror(ENOMEM));
      return -1;
    }
  }
  char sql[512];
  if (iidb_update_stmt_sql(sql, mask, shadow_flag, sizeof sql) != 0) {
    OVLOG_ERR("can't generate sql for bitmap 0x%16llx\n", static_cast<ull>(mask));
    return -1;
  }
  sqlite3_stmt* s = nullptr;
  iidb_check_owner(db);
  int rc = sqlite3_prepare_v2(db->conn, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    OVLOG_ERR("error in sqlite3_prepare \"%s\" (error %d: %s)\n", sql, rc,
              sqlite3_errmsg(db->conn));
    return -1;
  }
  int id = kIidbFirstUpdateSid + static_cast<int>(cache.size());
  cache.push_back(iidb_update_stmt_entry{mask, shadow_flag, s});
  OVLOG_DEBUG("prepared dynamic stmt #%d: \"%s\"\n", id, sql);
  *sid = id;
  *stmt = s;
  return 0;
}

// Makes a statement free for its next user; null is accepted. sqlite3_reset repeats the error of
// the last step, so after a failed step this logs and returns -1 too. The bindings are cleared so
// that no old value carries over.
int iidb_release_stmt(sqlite3_stmt* stmt, int) {
  if (stmt == nullptr) return 0;
  int result = 0;
  int rc = sqlite3_reset(stmt);
  if (rc != SQLITE_OK) {
    iidb_log_error(sqlite3_db_handle(stmt), "sqlite3_reset", sqlite3_sql(stmt), rc);
    result = -1;
  }
  rc = sqlite3_clear_bindings(stmt);
  if (rc != SQLITE_OK) {
    iidb_log_error(sqlite3_db_handle(stmt), "sqlite3_clear_bindings", sqlite3_sql(stmt), rc);
    result = -1;
  }
  return result;
}

// For statements without parameters or result rows: a step that yields a row is treated as an
// error, since only SQLITE_DONE passes.
int iidb_execute_stmt(ovd_state* ovd, int sid) {
  sqlite3_stmt* s = nullptr;
  if (iidb_get_stmt(&s, ovd, sid) != 0) {
    OVLOG_ERR("### failed to get statment id %d\n", sid);
    return -1;
  }
  iidb_handle* db = ovd->db.get();
  iidb_check_owner(db);
  int rc = sqlite3_step(s);
  iidb_check_owner(db);
  if (rc != SQLITE_DONE) {
    iidb_log_error(db->conn, "sqlite3_step", sqlite3_sql(s), rc);
    sqlite3_reset(s);  // the step's error is reported once, above
    sqlite3_clear_bindings(s);
    return -1;
  }
  return iidb_release_stmt(s, sid);
}

int iidb_cleanup_prepared_stmts(ovd_state* ovd) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr) return 0;
  return cleanup_stmts(db);
}

// ---- Commits and transactions ----

int flush_db(ovd_state* ovd) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_check_owner(db);
  // Inside a caller's txn nothing is committed and the result is still 0, so success here does not
  // mean that the data is on disk.
  if (db->depth != 0) return 0;
  // A write that was not counted still has to be committed.
  bool pending = db->changes != 0 || sqlite3_total_changes64(db->conn) != db->committed_total_changes;
  // The total catches writes that went past iidb_count_write_unsafe, such as the update in
  // iidb_mark_incomplete_ftr_failed.
  if (!pending) return 0;
  // The knowledge saved below counts its own writes; they join this commit.
  if (db->flushing) return 0;
  // The hooks below write and count, and the count may call flush_db again. The flag makes that
  // inner call return at once instead of ending the transaction halfway through the saving.
  db->flushing = true;

  if (ovd->ftr_engine != nullptr && db->hooks.ftr_flush) db->hooks.ftr_flush(ovd->ftr_engine);
  OVLOG_DEBUG("flushing db (num changes: %d).\n", db->changes);
  // Knowledge is saved before the transaction ends, so that it reaches the disk together with the
  // changes it covers.
  if (db->hooks.save_collection_knowledge) db->hooks.save_collection_knowledge(ovd);
  if (ovd->this_peer != nullptr && db->hooks.save_peer_knowledge)
    db->hooks.save_peer_knowledge(ovd, ovd->this_peer, 0);

  int result = 0;
  if (iidb_execute_stmt(ovd, SID_END_TXN) != 0) {
    OVLOG_ERR("error ending transaction\n");
    result = -1;
    // Autocommit still off means that the transaction survived the failed commit. The counters
    // stay as they are, which keeps the writes pending for the next flush.
    if (!sqlite3_get_autocommit(db->conn)) {
      // Still inside the transaction: nothing is lost yet, the next flush tries again.
      db->flushing = false;
      return -1;
    }
    // SQLite rolled the transaction back: what was pending is gone, and that is reported.
  }
  db->changes = 0;
  db->committed_total_changes = sqlite3_total_changes64(db->conn);
  // If this fails, in_txn is still set, and keep_in_txn tries again before the next ordinary
  // statement.
  if (iidb_execute_stmt(ovd, SID_BEGIN_TXN) != 0) {
    OVLOG_ERR("error starting transaction\n");
    result = -1;
  }
  db->flushing = false;
  return result;
}

int iidb_flush(int flags, ovd_state* ovd) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_lock_guard g(ovd, flags);
  if (!g.open()) return -1;
  return flush_db(ovd);
}

int iidb_count_write_unsafe(ovd_state* ovd, const char* routine) {
  iidb_handle* db = ovd->db.get();
  iidb_check_owner(db);
  // Runs before the increment, because it sets the count to 0 when the transaction was lost.
  keep_in_txn(db, routine);  // the write being counted may have failed
  ++db->changes;
  // During a bulk load the limit is the larger of the two, so a small bulk setting cannot make
  // commits more frequent than usual. An open txn holds the commit back however many changes
  // gather.
  const int per_commit = db->bulk_loads > 0
                             ? std::max(db->bulk_changes_per_commit, kIidbChangesPerCommit)
                             : kIidbChangesPerCommit;
  if (db->changes >= per_commit && db->depth == 0) return flush_db(ovd);
  return 0;
}

int iidb_begin_bulk_load(ovd_state* ovd) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_lock_guard g(ovd, 0);
  // A counter and not a flag, as loads may overlap: the higher limit applies until the last one
  // ends.
  ++db->bulk_loads;
  return 0;
}

int iidb_end_bulk_load(ovd_state* ovd) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_lock_guard g(ovd, 0);
  if (db->bulk_loads <= 0) {
    OVLOG_ERR("iidb ended a bulk load that was not begun\n");
    db->bulk_loads = 0;
    return 0;
  }
  // The backlog that the higher limit allowed is committed when the last load ends, unless a txn
  // is open; a smaller rest waits for the usual count.
  if (--db->bulk_loads == 0 && db->changes >= kIidbChangesPerCommit && db->depth == 0)
    return flush_db(ovd);
  return 0;
}

int iidb_begin_txn(ovd_state* ovd, const char* name) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_lock_guard g(ovd, 0);
  if (!g.open()) return -1;
  if (db->depth == 0) {
    // Commits what was pending before the outermost txn starts, so that a later rollback takes
    // back only what came after this point.
    int rc = flush_db(ovd);
    if (rc != 0) {
      OVLOG_ERR("can't start txn (%s)\n", name);
      return rc;
    }
  }
  ++db->depth;
  OVLOG_DEBUG("iidb started txn %i (%s)\n", db->depth, name);
  return 0;
}

int iidb_end_txn(ovd_state* ovd, const char* name) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_lock_guard g(ovd, 0);
  if (!g.open()) return -1;
  // Txns nest by count alone: with depth 2 the inner end goes to 1 and flush_db does nothing, the
  // outer end goes to 0 and commits. An end too many is logged and the depth is held at 0.
  if (--db->depth < 0) {
    OVLOG_ERR("iidb closed too many txns\n");
    db->depth = 0;
  }
  keep_in_txn(db);
  // Tested at depth 0 only, so after a loss inside nested txns it is the outermost end that
  // discards the rest and reports -1.
  if (db->depth == 0 && db->txn_failed) {
    // Its earlier writes are gone: the rest is not committed on its own.
    db->txn_failed = false;
    OVLOG_ERR("txn (%s) lost writes: discarding the rest\n", name);
    if (iidb_execute_stmt(ovd, SID_ROLLBACK_TXN) != 0)
      OVLOG_ERR("error rolling back transaction\n");
    db->changes = 0;
    db->committed_total_changes = sqlite3_total_changes64(db->conn);
    if (iidb_execute_stmt(ovd, SID_BEGIN_TXN) != 0) OVLOG_ERR("error starting transaction\n");
    return -1;
  }
  int rc = flush_db(ovd);
  if (rc == 0) OVLOG_DEBUG("iidb ended txn %i (%s)\n", db->depth, name);
  return rc;
}

// Ends all nested levels at once: from depth 2 it goes straight to 0, and the outer caller must
// not end its txn as well.
int iidb_rollback_txn(ovd_state* ovd) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  iidb_lock_guard g(ovd, 0);
  if (!g.open()) return -1;
  if (db->depth < 0) {
    OVLOG_ERR("iidb closed too many txns\n");
    db->depth = 0;
  }
  if (db->depth == 0) {
    OVLOG_ERR("there isn't any transaction to rollback\n");
    return -1;
  }
  keep_in_txn(db);
  // The loss no longer matters, since everything is being discarded; left set, the mark would make
  // the next txn fail.
  db->txn_failed = false;
  int result = 0;
  if (iidb_execute_stmt(ovd, SID_ROLLBACK_TXN) != 0) {
    OVLOG_ERR("error rolling back transaction\n");
    result = -1;
  } else {
    OVLOG_DEBUG("rolled back all pending txns and %d pending changes (%s)\n", db->changes,
                "handle_msg");
    // The discarded rows still count in SQLite's total, so the baseline moves up to it, or
    // flush_db would see pending writes.
    db->committed_total_changes = sqlite3_total_changes64(db->conn);
  }
  db->changes = 0;
  if (iidb_execute_stmt(ovd, SID_BEGIN_TXN) != 0) {
    OVLOG_ERR("error starting transaction\n");
    result = -1;
  }
  db->depth = 0;
  return result;
}

// Takes the transferring bits out of the state and sets the failed bit, for rows with at least one
// of those bits and without kStatePkgRoot. An item with kStateInFtr and kStateUploading loses both
// and gains kStateFailedFtr; its other bits stay.
int iidb_mark_incomplete_ftr_failed(ovd_state* ovd) {
  iidb_handle* db = ovd->db.get();
  if (db == nullptr || db->conn == nullptr) return -1;
  static const char kSql[] =
      "update item_table set state = ((state & ?) | ?) where ((state & ?) != 0) and ((state & "
      "?) == 0);";
  const uint64_t transferring = kStateInFtr | kStatePendingFault | kStateUploading;
  iidb_lock_guard g(ovd, 0);
  if (!g.open()) return -1;
  sqlite3_stmt* s = nullptr;
  iidb_check_owner(db);
  int rc = sqlite3_prepare_v2(db->conn, kSql, -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    log_owned_error(db, "sqlite3_prepare", kSql, rc);
    return -1;
  }
  // The parameters are bound by position: the mask of bits to keep, the bit to add, the bits that
  // select a row and the bit that excludes it.
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(~transferring));
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(kStateFailedFtr));
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(transferring));
  sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(kStatePkgRoot));
  iidb_check_owner(db);
  rc = sqlite3_step(s);
  int result = 0;
  if (rc != SQLITE_DONE) {
    log_owned_error(db, "sqlite3_step", kSql, rc);
    result = -1;
  }
  iidb_check_owner(db);
  // Prepared outside the caches, so it has to be finalized here or the later close would be
  // refused. The write is not counted; the next flush finds it through the change total.
  sqlite3_finalize(s);
  return result;
}

}  // namespace ovd
