// The item-info db handle: opening (busy retries, integrity check, damaged files moved aside),
// the db lock and its owner-thread rule, the prepared statements, the one long transaction with
// its periodic commits and nested logical transactions, rollback and closing.
//
// Locking. One non-recursive db lock serialises every statement. A db routine takes it for its
// own call unless its flags carry IIDB_LOCK_HELD (8): then its caller holds it. Routines named
// _unsafe always expect it held. Item locks are taken before the db lock, never while holding it;
// the db lock is taken before the daemon's state_lock and knowledge locks.
//
// Transactions. The connection is always inside one SQLite transaction. It is committed (and a new
// one begun at once) when no logical transaction is open and either 32 counted writes have
// accumulated or iidb_flush is called; ending the outermost logical transaction commits too.
// Writes that are not counted are still committed by the next flush: iidb_flush returning 0
// with no logical transaction open means that everything written so far is on disk (inside one,
// it commits nothing and the end of the outermost commits).
//
// Bulk loads. While one is open (iidb_begin_bulk_load, for a scan that loads a folder tree and
// writes a row per file), the count commit comes every bulk_changes_per_commit counted writes
// instead of 32: committing every 32 rows spends most of a first scan in syncing the file. Only
// that commit waits; iidb_flush, logical transactions and the close commit as always, so what
// the db reports committed still is. A crash loses at most that many writes that nobody was
// told were committed, and what was committed is a prefix of what was written, as before.
//
// Some failures (disk full, out of memory, I/O errors) make SQLite roll the whole transaction
// back itself. The next statement handed out, the count of the failed write and the end of the
// routine that holds the lock each notice it: a new transaction begins at once, the lost count is
// logged, and an open logical transaction is marked failed (its end returns -1 and discards
// what it wrote after the loss; a rollback works as usual).
//
// Known limit: the transaction belongs to the connection, not to a thread. A rollback (a message
// that failed) discards everything written since the last commit, including what other threads
// wrote meanwhile. Beginning the outermost logical transaction commits first, so what is lost is
// at most the other threads' writes made while that logical transaction was open.
#pragma once

#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "itemdb/iidb_schema.h"
#include "platform/omnivel/log.h"

namespace ovd {

struct ovd_state;
struct peer_state;
namespace omnivel {
struct ftr_engine;
}

// Flags word bit: the caller already holds the db lock and is its owner.
constexpr int IIDB_LOCK_HELD = 8;
// Counted writes that trigger a commit when no logical transaction is open.
constexpr int kIidbChangesPerCommit = 32;
// The same while a bulk load is open (the default of iidb_handle::bulk_changes_per_commit).
constexpr int kIidbBulkChangesPerCommit = 1024;
// Copies of one fixed statement that may be in use at once (an iteration whose callback runs the
// same query again gets a second copy).
constexpr size_t kIidbMaxStmtCopies = 8;

// What a commit saves and flushes in the other subsystems; replaceable so that tests can watch.
struct iidb_flush_hooks {
  int (*ftr_flush)(omnivel::ftr_engine* engine);
  int (*save_collection_knowledge)(ovd_state* ovd);
  int (*save_peer_knowledge)(ovd_state* ovd, peer_state* peer, int count_flag);
};
// The hooks a new handle starts with.
iidb_flush_hooks iidb_default_flush_hooks();

struct iidb_update_stmt_entry {
  uint64_t mask;
  uint8_t shadow;
  sqlite3_stmt* stmt;
};

struct iidb_handle {
  // Null before the open and from the close on; the handle itself stays until the record goes.
  // Quick checks read it without the lock; under the lock it stays as found until released.
  std::atomic<sqlite3*> conn{nullptr};
  std::mutex lock;
  std::atomic<pthread_t> owner{0};  // 0: nobody holds the lock
  // Fixed statements by id; each holds the copies prepared so far.
  std::array<std::vector<sqlite3_stmt*>, kIidbFixedStmtCount> stmts;
  // Built UPDATE statements: entry i has statement id 91 + i.
  std::vector<iidb_update_stmt_entry> update_stmts;
  std::mutex update_stmts_lock;
  int changes = 0;  // counted writes since the last commit
  int depth = 0;    // open logical transactions
  int bulk_loads = 0;  // open bulk loads
  // Counted writes per commit while a bulk load is open; kIidbChangesPerCommit turns bulk loads
  // into ordinary writing.
  int bulk_changes_per_commit = kIidbBulkChangesPerCommit;
  // Rows changed on the connection as of the last commit or rollback: a difference means that
  // some write is not committed yet, counted or not.
  sqlite3_int64 committed_total_changes = 0;
  bool flushing = false;
  // Set once the open has begun the first transaction, cleared by the close: from then on the
  // connection must always be inside one.
  bool in_txn = false;
  // The open logical transaction lost its earlier writes (SQLite rolled the transaction back
  // after a failed write): ending it fails and discards the rest.
  bool txn_failed = false;
  int busy_timeout_ms = 1000;  // of the integrity check's first query
  iidb_flush_hooks hooks = iidb_default_flush_hooks();
};

// How an open waits while another process holds the file. Tests shorten the waits.
struct iidb_open_options {
  int busy_timeout_ms = 1000;  // of the first query of each attempt
  // Waits the given seconds between busy attempts; the default ends early when the daemon stops.
  void (*wait)(ovd_state* ovd, int seconds) = nullptr;
  // Runs the integrity check (check_db_integrity unless replaced).
  int (*check)(ovd_state* ovd, int* empty) = nullptr;
  // Runs one pragma (sqlite3_exec unless replaced).
  int (*exec_pragma)(sqlite3* conn, const char* sql, char** errmsg) = nullptr;
};

// ---- Opening and closing ----

// 0: the handle is in ovd->db, the lock is free and the connection inside a transaction. Else an
// SQLite result and no handle: exactly 10, 11 or 26 when the file is damaged (move it aside and
// open again); any other code (busy, locked, out of memory, disk full, read-only, ...) is that
// failure, and the file must be kept.
int iidb_open(ovd_state* ovd, const char* data_dir, const iidb_open_options* options = nullptr);
// True for the results of iidb_open that mean a damaged file.
bool iidb_result_is_damaged(int rc);
// 0 or an SQLite result; clears *empty when the item table has rows.
int check_db_integrity(ovd_state* ovd, int* empty);
// Renames "item-info.db" to the first free "item-info.db.bad-NN" (00..09; 09 is replaced when all
// exist) and deletes its journal. 0, or -1 when the file could not be renamed.
int move_aside_bad_db(const char* data_dir);
// Commits, ends the transaction, finalizes every statement and closes the connection, all under
// one hold of the lock. 0. A db routine waiting for the lock meanwhile, and every one after,
// finds no connection and fails (logged "no db").
int iidb_close(ovd_state* ovd);
// Runs the creation statements on the open connection. 0, or -1 after the first that failed.
int iidb_create_tables(ovd_state* ovd);

// ---- Lock and owner ----

// Takes the db lock unless flags carry IIDB_LOCK_HELD, and checks the owner either way; releases
// what it took. A check that fails logs, flushes the log and ends the process. Taking the lock of
// a closed handle logs "no db" as the routine; without any handle nothing is taken.
class iidb_lock_guard {
 public:
  iidb_lock_guard(ovd_state* ovd, int flags, const char* routine = __builtin_FUNCTION());
  ~iidb_lock_guard();
  iidb_lock_guard(const iidb_lock_guard&) = delete;
  iidb_lock_guard& operator=(const iidb_lock_guard&) = delete;
  // Whether the connection is open; it stays so while the guard lives.
  bool open() const { return db_ != nullptr && db_->conn.load() != nullptr; }

 private:
  iidb_handle* db_;
  bool took_;
  const char* routine_;  // the routine that holds it, for the log
};
// Ends the process unless the calling thread holds the db lock.
void iidb_check_owner(iidb_handle* db);

// ---- Statements ----

// The SQL of a statement id: the fixed text for 0..90, the built UPDATE (rebuilt into buf) from 91.
// Null for an unknown id.
const char* iidb_stmt_sql(int sid, ovd_state* ovd, char* buf, size_t size);
// A prepared fixed statement, prepared on first use. A statement that is still being stepped
// (an iteration whose callback asks for the same id) is not handed out again: another copy is.
// 0, or -1. The caller holds the lock.
int iidb_get_stmt(sqlite3_stmt** stmt, ovd_state* ovd, int sid);
// The built UPDATE statement for the mask and table, built and prepared on first use. 0 or -1.
int iidb_get_update_stmt(ovd_state* ovd, uint64_t mask, int shadow, int* sid,
                         sqlite3_stmt** stmt);
// Resets the statement and clears its bindings. 0, or -1. A null statement is accepted.
int iidb_release_stmt(sqlite3_stmt* stmt, int sid);
// Runs a statement without parameters or results to completion. 0, or -1.
int iidb_execute_stmt(ovd_state* ovd, int sid);
// Finalizes every prepared statement. 0, or -1 when one failed to finalize.
int iidb_cleanup_prepared_stmts(ovd_state* ovd);
// Logs "error in <call> \"<sql>\" (rc, error, message)" with the connection's error, as the
// calling routine.
void iidb_log_error(sqlite3* conn, const char* call, const char* sql, int rc,
                    const char* routine = __builtin_FUNCTION());
// The same with the db lock's owner thread and the calling thread appended.
void iidb_log_owned_error(iidb_handle* db, const char* call, const char* sql, int rc,
                          const char* routine = __builtin_FUNCTION());

// ---- Commits and transactions ----

// Commits everything pending when no logical transaction is open (with one open it does nothing
// and returns 0). 0, or -1 when the commit failed
// (what was pending may then be lost; with the connection still in its transaction the count is
// kept so that the next flush tries again). The caller holds the lock.
int flush_db(ovd_state* ovd);
// flush_db under the lock (taken unless flags carry IIDB_LOCK_HELD). -1 without an open db.
int iidb_flush(int flags, ovd_state* ovd);
// Ends a counted write: adds one to the change count and commits when 32 are pending (during a
// bulk load, bulk_changes_per_commit) and no logical transaction is open. 0, or the failed
// commit's -1. The caller holds the lock.
int iidb_count_write_unsafe(ovd_state* ovd, const char* routine = __builtin_FUNCTION());
// Bulk loads (see above); they nest. Begin: 0, or -1 without an open db. End: when the last one
// ends with 32 or more counted writes pending and no logical transaction open, it commits them,
// as a write would have; 0, or that commit's -1.
int iidb_begin_bulk_load(ovd_state* ovd);
int iidb_end_bulk_load(ovd_state* ovd);
// Logical transactions: nested, named for the log. Begin commits first at depth 0; end commits
// when it closes the outermost. 0, or the commit's error; -1 from the outermost end of a logical
// transaction that lost writes (see above).
int iidb_begin_txn(ovd_state* ovd, const char* name);
int iidb_end_txn(ovd_state* ovd, const char* name);
// Discards everything written since the last commit and closes every logical transaction.
// 0, or -1 (also when none is open).
int iidb_rollback_txn(ovd_state* ovd);
// Start-up: items that were being transferred lose those bits and get failed-ftr (package roots
// excepted). 0, or -1.
int iidb_mark_incomplete_ftr_failed(ovd_state* ovd);

}  // namespace ovd
