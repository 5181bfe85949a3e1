/*
 * Exercises the item database through opening, committing, nested transactions, bulk loads, flush
 * hooks and cached statements, then compares the rows that really reached the file. Tests write
 * through insert_row, drop the connection with crash or close it, and read the ids back over a
 * second connection. The daemon's connection holds the file exclusively, so it has to be gone
 * before ids_on_disk is called. Injected callbacks are plain functions, so they share data with
 * their test through globals that the test sets before the call and that must not outlive what
 * they point at.
 */
#include "itemdb/iidb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/peer.h"

namespace ovd {
namespace {

using testing::crash;
using testing::id_range;
using testing::ids_on_disk;
using testing::insert_row;
using testing::path_exists;
using testing::row;

// The other fields keep row's defaults: parent 1, state 0 and the mode of a regular file.
row item(uint64_t id) {
  row r;
  r.item_id = id;
  return r;
}

// gtest builds a new fixture for each test, so no rows, leftover files or stop flag carry over
// from one to the next.
class IidbTest : public ::testing::Test {
 protected:
  std::string db_path() const { return dir_.sub("item-info.db"); }
  int open(const iidb_open_options* opts = nullptr) {
    return iidb_open(&ovd_, dir_.path().c_str(), opts);
  }
  // With count set, each row goes through the count rule, so a long range may commit part way. A
  // failed ASSERT leaves only this helper; the calling test runs on.
  void insert_ids(uint64_t first, uint64_t last, bool count = true) {
    for (uint64_t id = first; id <= last; ++id) ASSERT_EQ(insert_row(&ovd_, item(id), count), 0);
  }
  // A db with items 1..3 committed and closed.
  void make_healthy_db() {
    ASSERT_EQ(open(), 0);
    insert_ids(1, 3);
    iidb_close(&ovd_);
    // Later checks expect a null db after a refused open, so no old handle may remain here to
    // confuse them.
    ovd_.db.reset();
  }

  // Members are destroyed in reverse order, so ovd_ and its connection go before the directory
  // that holds the file.
  testing::TempDir dir_;
  ovd_state ovd_;
};

// ---- Opening ----

TEST_F(IidbTest, CreatesThenReopensWithTheRowsKept) {
  ASSERT_EQ(open(), 0);
  ASSERT_NE(ovd_.db, nullptr);
  // sqlite3_get_autocommit gives 0 while a transaction is open, so false here means that one is
  // running.
  EXPECT_FALSE(sqlite3_get_autocommit(ovd_.db->conn)) << "open leaves a transaction running";
  insert_ids(1, 5);
  EXPECT_EQ(iidb_close(&ovd_), 0);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 5));

  ASSERT_EQ(open(), 0);
  insert_ids(6, 6);
  EXPECT_EQ(iidb_close(&ovd_), 0);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 6));
}

TEST_F(IidbTest, NonDatabaseIsMovedAsideUnderTheNextFreeNumber) {
  // Two pages' worth of plain text has no SQLite header, which is what makes SQLite answer
  // SQLITE_NOTADB instead of a corruption code.
  dir_.write_file("item-info.db", std::string(8192, 'x'));
  dir_.write_file("item-info.db-journal", "old journal");
  // Number 00 is taken, so the bad file has to become 01 and this one must keep its content.
  dir_.write_file("item-info.db.bad-00", "an earlier one");
  ASSERT_EQ(open(), SQLITE_NOTADB);
  EXPECT_EQ(ovd_.db, nullptr);
  EXPECT_TRUE(iidb_result_is_damaged(SQLITE_NOTADB));

  // The open only reports the damage and leaves db null; the rename is this separate call, which
  // the caller makes after seeing the code.
  EXPECT_EQ(move_aside_bad_db(dir_.path().c_str()), 0);
  EXPECT_FALSE(path_exists(db_path()));
  // A journal left behind under the old name could be taken by SQLite for the unfinished work of
  // the new file and played back into it.
  EXPECT_FALSE(path_exists(db_path() + "-journal"));
  EXPECT_EQ(testing::read_file(dir_.sub("item-info.db.bad-00")), "an earlier one");
  EXPECT_EQ(testing::read_file(dir_.sub("item-info.db.bad-01")), std::string(8192, 'x'));

  ASSERT_EQ(open(), 0);
  insert_ids(1, 1);
  iidb_close(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 1));
}

TEST_F(IidbTest, MovingAsideWithEveryNameTakenReplacesTheLast) {
  // Takes 00 to 09, every name there is. The newest bad file then overwrites 09, while 08 shows
  // that the earlier ones are left alone.
  for (int n = 0; n < 10; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "item-info.db.bad-%02d", n);
    dir_.write_file(name, "old");
  }
  dir_.write_file("item-info.db", "newest bad");
  EXPECT_EQ(move_aside_bad_db(dir_.path().c_str()), 0);
  EXPECT_FALSE(path_exists(db_path()));
  EXPECT_EQ(testing::read_file(dir_.sub("item-info.db.bad-09")), "newest bad");
  EXPECT_EQ(testing::read_file(dir_.sub("item-info.db.bad-08")), "old");
}

// Records how long each wait was asked to be. The default stop_after of -1 never equals a count of
// waits, so it means never stop.
struct wait_log {
  std::vector<int> seconds;
  int stop_after = -1;  // sets time_to_die after this many waits
};
// The wait callback has no argument for user data, so it finds its log here. It points at a local
// of the running test and is cleared before that local goes away.
wait_log* g_waits = nullptr;

// Returns without sleeping, so waits that add up to ten minutes cost the test no time.
void record_wait(ovd_state* ovd, int seconds) {
  g_waits->seconds.push_back(seconds);
  if (static_cast<int>(g_waits->seconds.size()) == g_waits->stop_after) ovd->time_to_die = 1;
}

// Holds the db file locked from another connection, as another process would.
class FileHolder {
 public:
  // The begin exclusive takes the lock at once instead of at the first write. SQLite keeps track
  // of locks between connections of one process too, so no second process is needed for a busy
  // result.
  explicit FileHolder(const std::string& path) {
    sqlite3_open(path.c_str(), &conn_);
    sqlite3_exec(conn_, "PRAGMA locking_mode = EXCLUSIVE; begin exclusive;", nullptr, nullptr,
                 nullptr);
  }
  // In exclusive locking mode the rollback alone does not give up the file lock; closing the
  // connection does.
  ~FileHolder() {
    sqlite3_exec(conn_, "rollback;", nullptr, nullptr, nullptr);
    sqlite3_close(conn_);
  }

 private:
  sqlite3* conn_ = nullptr;
};

TEST_F(IidbTest, BusyFileIsRetriedThenGivenUpAndKept) {
  make_healthy_db();
  struct case_ {
    int stopping;    // the daemon is stopping already
    int stop_after;  // it is told to stop during this wait
    std::vector<int> waits;
  };
  // The full schedule is ten waits of 30 seconds and a last one of 300, which makes eleven waits
  // and 600 seconds before the open gives up.
  std::vector<int> all(10, 30);
  all.push_back(300);
  // In turn: nobody stops the daemon, so the whole schedule runs; the stop comes during the second
  // wait, so there is no third; the daemon is stopping from the start, so it does not wait at all.
  const case_ cases[] = {{0, -1, all}, {0, 2, {30, 30}}, {1, -1, {}}};
  for (const case_& c : cases) {
    wait_log waits;
    waits.stop_after = c.stop_after;
    g_waits = &waits;
    // Set for each case, because record_wait leaves it at 1 after the second one.
    ovd_.time_to_die = c.stopping;
    {
      // The inner scope drops the lock before ids_on_disk reads the file; while it was held, the
      // read would come back empty.
      FileHolder holder(db_path());
      iidb_open_options opts;
      // Keeps SQLite's own waiting short on each attempt, since the lock is not released until the
      // open has given up.
      opts.busy_timeout_ms = 5;
      opts.wait = record_wait;
      EXPECT_EQ(open(&opts), SQLITE_BUSY);
    }
    g_waits = nullptr;
    EXPECT_EQ(waits.seconds, c.waits);
    EXPECT_EQ(ovd_.db, nullptr);
    EXPECT_FALSE(iidb_result_is_damaged(SQLITE_BUSY));
    EXPECT_FALSE(path_exists(db_path() + ".bad-00"));
    EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 3));
  }
}

struct check_result {
  int rc;
  int empty;
};
// What injected_check hands back, set anew for each case since the callback takes no user data.
check_result g_check;
int injected_check(ovd_state*, int* empty) {
  *empty = g_check.empty;
  return g_check.rc;
}

// A failure of the moment while checking must neither rebuild nor discard a healthy db; only
// the damage codes ask for the file to be moved aside.
TEST_F(IidbTest, OnlyDamageIsReportedAsDamage) {
  make_healthy_db();
  struct case_ {
    int injected;
    int want;
    bool damaged;
  };
  // An extended code carries its primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 &
  // 0xff is 10, SQLITE_IOERR. The damage codes come back as their primary code, while I/O errors
  // about memory, locks or syncing keep the extended code, which is how the caller can tell them
  // from failed reads.
  const case_ cases[] = {
      {SQLITE_LOCKED, SQLITE_LOCKED, false},
      {SQLITE_NOMEM, SQLITE_NOMEM, false},
      {SQLITE_READONLY, SQLITE_READONLY, false},
      {SQLITE_FULL, SQLITE_FULL, false},
      {SQLITE_CANTOPEN, SQLITE_CANTOPEN, false},
      {SQLITE_PERM, SQLITE_PERM, false},
      {SQLITE_IOERR_NOMEM, SQLITE_IOERR_NOMEM, false},
      {SQLITE_IOERR_LOCK, SQLITE_IOERR_LOCK, false},
      {SQLITE_IOERR_FSYNC, SQLITE_IOERR_FSYNC, false},
      {SQLITE_CORRUPT, SQLITE_CORRUPT, true},
      {SQLITE_CORRUPT_INDEX, SQLITE_CORRUPT, true},
      {SQLITE_NOTADB, SQLITE_NOTADB, true},
      {SQLITE_IOERR_SHORT_READ, SQLITE_IOERR, true},
      {SQLITE_IOERR_READ, SQLITE_IOERR, true},
  };
  iidb_open_options opts;
  opts.check = injected_check;
  for (const case_& c : cases) {
    // The check claims an empty file along with its failure. The rows read back below show that
    // the claim is not acted on when the check itself failed.
    g_check = {c.injected, 1};
    int rc = open(&opts);
    EXPECT_EQ(rc, c.want) << c.injected;
    EXPECT_EQ(iidb_result_is_damaged(rc), c.damaged) << c.injected;
    EXPECT_EQ(ovd_.db, nullptr);
    EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 3)) << c.injected;
  }
  // A plain open still finds everything.
  ASSERT_EQ(open(), 0);
  iidb_close(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 3));
}

int g_pragma_failure = 0;
int failing_journal_pragma(sqlite3* conn, const char* sql, char** err) {
  if (std::string(sql).find("journal_mode") != std::string::npos) return g_pragma_failure;
  return sqlite3_exec(conn, sql, nullptr, nullptr, err);
}

TEST_F(IidbTest, JournalModeFailureClosesBeforeReporting) {
  make_healthy_db();
  // One code that does not mean damage and one that does: both have to take the same closing path.
  for (int failure : {SQLITE_FULL, SQLITE_CORRUPT}) {
    g_pragma_failure = failure;
    iidb_open_options opts;
    opts.exec_pragma = failing_journal_pragma;
    EXPECT_EQ(open(&opts), failure);
    EXPECT_EQ(ovd_.db, nullptr);
  }
  // Nothing still holds the file: a new open can write and commit at once.
  ASSERT_EQ(open(), 0);
  insert_ids(4, 4);
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  // Dropping the connection instead of closing it shows that row 4 was stored by the flush and not
  // by a commit at close.
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 4));
}

void no_wait(ovd_state*, int) {}

// What an open in a child process gave, and whether it said why.
struct child_open {
  // Not an SQLite result, so a message that never arrives cannot pass for SQLITE_BUSY.
  int rc = -100;
  int clear_error = 0;
};

// A second daemon on the same data directory is refused by its open, and the first one keeps
// committing.
TEST_F(IidbTest, SecondProcessIsRefusedAndTheFirstKeepsCommitting) {
  ASSERT_EQ(open(), 0);
  insert_ids(1, 1);
  // The first pipe carries the child's findings to the parent; the second tells the child that the
  // parent has committed and it may leave.
  int result[2];
  int resume[2];
  ASSERT_EQ(::pipe(result), 0);
  ASSERT_EQ(::pipe(resume), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child inherits ovd_ with its open connection. It works on an ovd_state of its own and
  // leaves through _exit, so no destructor ever closes the inherited one.
  if (pid == 0) {
    ::close(result[0]);
    ::close(resume[1]);
    child_open out;
    {
      testing::LogCapture log;
      ovd_state second;
      iidb_open_options opts;
      opts.busy_timeout_ms = 5;
      opts.wait = no_wait;
      out.rc = iidb_open(&second, dir_.path().c_str(), &opts);
      out.clear_error = log.contains("iidb_open: " + db_path() + " is in use by another process");
      ssize_t n = ::write(result[1], &out, sizeof out);
      (void)n;
      // Kept open (when it was opened) until the first process has committed.
      char c;
      // The child has closed its own copy of the write end, so this read also returns, with 0, if
      // the parent dies early.
      n = ::read(resume[0], &c, 1);
      (void)n;
    }
    ::_exit(0);
  }
  ::close(result[1]);
  ::close(resume[0]);
  child_open got;
  // Blocks until the child's open has returned, so the parent's next write is sure to come after
  // the attempt.
  EXPECT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.rc, SQLITE_BUSY);
  EXPECT_TRUE(got.clear_error);
  insert_ids(2, 2);
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  // The byte's value does not matter; its arrival ends the child's read.
  ASSERT_EQ(::write(resume[1], "x", 1), 1);
  ::close(result[0]);
  ::close(resume[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 2));
}

// A file this process may only read (here: a user other than its owner) is refused: every
// commit would fail.
TEST_F(IidbTest, ReadOnlyFileIsRefused) {
  // File modes do not bind root, and only root can switch to another user, so the test needs both
  // a root parent and an unprivileged child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  make_healthy_db();
  // The other user must be able to enter the directory and read the file, so that the refusal
  // comes from the missing write permission alone.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const uid_t nobody = 65534;
    // The group has to change first: once the user id is dropped, the process may no longer change
    // its group. Exit status 2 marks a failed switch, 1 a wrong answer from the open and 0
    // success.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    testing::LogCapture log;
    ovd_state reader;
    iidb_open_options opts;
    opts.wait = no_wait;
    int rc = iidb_open(&reader, dir_.path().c_str(), &opts);
    bool said = log.contains("can only be opened read-only");
    ::_exit(rc == SQLITE_READONLY && reader.db == nullptr && said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 3));
}

TEST_F(IidbTest, NewFileOpensWithoutWarnings) {
  testing::LogCapture log;
  ASSERT_EQ(open(), 0);
  EXPECT_FALSE(log.contains("sqlite exec failed"));
  EXPECT_FALSE(log.contains("<warn>"));
  EXPECT_FALSE(log.contains("<error>"));
}

// A count query gives one row even when nothing matches, so the value decides, not the presence of
// a row. If the prepare fails, the statement stays null, the step does not return SQLITE_ROW and
// the answer is false.
bool has_index(sqlite3* conn, const char* name) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(conn, "select count(*) from sqlite_master where type = 'index' and name = ?;",
                     -1, &s, nullptr);
  sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
  bool found = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
  sqlite3_finalize(s);
  return found;
}

// A file made before the index of names on disk gains it on open.
TEST_F(IidbTest, OlderFileGainsTheIndexOfNamesOnDisk) {
  make_healthy_db();
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &c), SQLITE_OK);
  // Shows that a fresh file has the index, so that finding it after the drop and the reopen can
  // only mean that the open made it again.
  ASSERT_TRUE(has_index(c, "local_path_idx"));
  ASSERT_EQ(sqlite3_exec(c, "drop index local_path_idx;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(c);
  ASSERT_EQ(open(), 0);
  EXPECT_TRUE(has_index(ovd_.db->conn, "local_path_idx"));
  iidb_close(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 3));
}

// ---- Commits ----

TEST_F(IidbTest, ThirtyTwoCountedWritesCommit) {
  ASSERT_EQ(open(), 0);
  // One short of the limit of 32, so nothing is committed and the crash takes all 31 rows.
  insert_ids(1, 31);
  crash(&ovd_);
  EXPECT_TRUE(ids_on_disk(db_path()).empty());

  ASSERT_EQ(open(), 0);
  insert_ids(1, 32);
  EXPECT_EQ(ovd_.db->changes, 0);
  EXPECT_FALSE(sqlite3_get_autocommit(ovd_.db->conn)) << "a new transaction follows the commit";
  // These two belong to the transaction begun after the commit, so the crash loses them and the
  // file ends at 32.
  insert_ids(33, 34);
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 32));
}

// The crash is real here: a child process writes and dies without closing the db.
TEST_F(IidbTest, CrashLosesNothingThatFlushReportedCommitted) {
  // Forks before this process opens the file, so the child inherits no connection.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ovd_state child;
    int ok = iidb_open(&child, dir_.path().c_str()) == 0;
    for (uint64_t id = 1; id <= 5; ++id) ok &= insert_row(&child, item(id)) == 0;
    ok &= iidb_flush(0, &child) == 0;
    // Writes the count rule leaves out still reach the disk at the next flush.
    ok &= testing::set_state_uncounted(&child, 2, 0x40000) == 0;
    ok &= insert_row(&child, item(6), false) == 0;
    // Neither the state change nor row 6 was counted, so the flush cannot go by the change count
    // alone to decide whether there is something to commit.
    ok &= iidb_flush(0, &child) == 0;
    // Three counted writes are far from the limit, so these rows are lost when the child exits.
    for (uint64_t id = 7; id <= 9; ++id) ok &= insert_row(&child, item(id)) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 6));
  std::vector<uint64_t> states = testing::column_on_disk(db_path(), "state");
  ASSERT_EQ(states.size(), 6u);
  // Rows come back in id order from 1, so index 1 is item 2, the one whose state was set.
  EXPECT_EQ(states[1], 0x40000u);

  ASSERT_EQ(open(), 0);
  insert_ids(7, 7);
  iidb_close(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 7));
}

// A commit hook that returns nonzero makes SQLite turn the commit into a rollback.
int fail_every_commit(void*) { return 1; }

TEST_F(IidbTest, FailedCommitIsReportedAsFailure) {
  ASSERT_EQ(open(), 0);
  sqlite3_commit_hook(ovd_.db->conn, fail_every_commit, nullptr);
  insert_ids(1, 31);
  EXPECT_EQ(insert_row(&ovd_, item(32)), -1) << "the write that triggered the commit";
  // A pending write that is not counted: the flush still has to try the commit, and so report its
  // failure.
  insert_ids(40, 40, false);
  EXPECT_EQ(iidb_flush(0, &ovd_), -1);
  insert_ids(41, 41, false);
  EXPECT_EQ(iidb_begin_txn(&ovd_, "test"), -1) << "a logical transaction needs the commit first";
  EXPECT_EQ(ovd_.db->depth, 0);

  sqlite3_commit_hook(ovd_.db->conn, nullptr, nullptr);
  EXPECT_FALSE(sqlite3_get_autocommit(ovd_.db->conn)) << "a transaction is running again";
  insert_ids(50, 50);
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  crash(&ovd_);
  // Rows 1 to 32, then 40, then 41 were each rolled back by their failed commit; only the row
  // written after the hook was removed is left.
  EXPECT_EQ(ids_on_disk(db_path()), std::vector<uint64_t>{50});
}

TEST_F(IidbTest, FlushWithNothingWrittenCommitsNothing) {
  ASSERT_EQ(open(), 0);
  testing::LogCapture log;
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  EXPECT_FALSE(log.contains("flushing db"));
  // Uncounted, so the flush commits one row and yet logs 0 changes.
  insert_ids(1, 1, false);
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  EXPECT_TRUE(log.contains("flushing db (num changes: 0)."));
}

// ---- Logical transactions ----

TEST_F(IidbTest, OutermostLogicalTransactionCommitsAsOne) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(iidb_begin_txn(&ovd_, "outer"), 0);
  ASSERT_EQ(iidb_begin_txn(&ovd_, "inner"), 0);
  insert_ids(1, 100);
  ASSERT_EQ(iidb_end_txn(&ovd_, "inner"), 0);
  EXPECT_EQ(ovd_.db->changes, 100) << "the inner end commits nothing";
  ASSERT_EQ(iidb_end_txn(&ovd_, "outer"), 0);
  EXPECT_EQ(ovd_.db->changes, 0);
  // Comes after the outer commit and is only one change, so it is still pending at the crash and
  // is missing from the file.
  insert_ids(101, 101);
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 100));
}

TEST_F(IidbTest, UnfinishedLogicalTransactionIsLostInACrash) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(iidb_begin_txn(&ovd_, "t"), 0);
  insert_ids(1, 100);
  crash(&ovd_);
  EXPECT_TRUE(ids_on_disk(db_path()).empty());
}

TEST_F(IidbTest, RollbackDiscardsNestedWorkButKeepsWhatCameBefore) {
  ASSERT_EQ(open(), 0);
  insert_ids(1, 3);  // committed by the begin below
  ASSERT_EQ(iidb_begin_txn(&ovd_, "handle_msg"), 0);
  ASSERT_EQ(iidb_begin_txn(&ovd_, "process_item_update"), 0);
  insert_ids(10, 20);
  // Rolled back with the others but not counted: twelve rows go, while the log speaks of the 11
  // counted ones, ids 10 to 20.
  insert_ids(21, 21, false);
  testing::LogCapture log;
  // One call undoes both levels, which is why the depth falls from 2 to 0 and the log names the
  // outermost transaction.
  ASSERT_EQ(iidb_rollback_txn(&ovd_), 0);
  EXPECT_TRUE(log.contains("rolled back all pending txns and 11 pending changes (handle_msg)"));
  EXPECT_EQ(ovd_.db->depth, 0);
  EXPECT_EQ(ovd_.db->changes, 0);
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  insert_ids(30, 30);
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), (std::vector<uint64_t>{1, 2, 3, 30}));
}

// Caps the file at its present size: a write that needs another page fails with "disk full",
// and SQLite then rolls the whole transaction back itself.
void fill_disk(sqlite3* conn) {
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn, "pragma page_count;", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  const std::string cap = "pragma max_page_count = " + std::to_string(sqlite3_column_int(s, 0));
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_exec(conn, cap.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

// Writes new ids from first on until one fails; returns that id (0 when none failed).
uint64_t write_until_full(ovd_state* ovd, uint64_t first) {
  // The bound ends the loop should the cap never take effect; the caller then sees 0 and fails.
  for (uint64_t id = first; id < first + 5000; ++id)
    if (insert_row(ovd, item(id)) != 0) return id;
  return 0;
}

TEST_F(IidbTest, DiskFullFailsTheLogicalTransactionAndTheConnectionStaysInOne) {
  ASSERT_EQ(open(), 0);
  insert_ids(1, 3);
  // Commits the first rows before the cap is set, so the failures below cannot take them along.
  ASSERT_EQ(iidb_flush(0, &ovd_), 0);
  fill_disk(ovd_.db->conn);

  struct full_case {
    const char* what;
    bool rollback;  // the failed message is rolled back; else it is ended as if it succeeded
  };
  for (const full_case& c : {full_case{"rolled back", true}, full_case{"ended", false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(iidb_begin_txn(&ovd_, "handle_msg"), 0);
    ASSERT_EQ(iidb_begin_txn(&ovd_, "process_item_update"), 0);
    const uint64_t failed = write_until_full(&ovd_, 100);
    ASSERT_NE(failed, 0u);
    // SQLite ended the transaction when the disk was full, so an open one here is a new one, begun
    // after the failure while the logical depth stayed at 2.
    EXPECT_FALSE(sqlite3_get_autocommit(ovd_.db->conn)) << "a transaction is running again";
    // The message goes on writing after its failed write: nothing of it may reach the disk.
    const uint64_t later = c.rollback ? 9000 : 9001;
    ASSERT_EQ(insert_row(&ovd_, item(later)), 0);
    EXPECT_EQ(iidb_end_txn(&ovd_, "process_item_update"), 0) << "an inner end commits nothing";
    if (c.rollback) {
      EXPECT_EQ(iidb_rollback_txn(&ovd_), 0);
    } else {
      // Committing here would store row 9001 without the rows written before it, half a message,
      // so the end has to fail and discard it.
      EXPECT_EQ(iidb_end_txn(&ovd_, "handle_msg"), -1) << "its earlier writes are gone";
    }
    EXPECT_EQ(ovd_.db->depth, 0);
    EXPECT_FALSE(sqlite3_get_autocommit(ovd_.db->conn));
  }
  // The next message starts clean and commits.
  ASSERT_EQ(iidb_begin_txn(&ovd_, "handle_msg"), 0);
  ASSERT_EQ(insert_row(&ovd_, item(4)), 0);
  EXPECT_EQ(iidb_end_txn(&ovd_, "handle_msg"), 0);
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 4));
}

TEST_F(IidbTest, UnbalancedTransactionCallsAreRefused) {
  ASSERT_EQ(open(), 0);
  testing::LogCapture log;
  EXPECT_EQ(iidb_rollback_txn(&ovd_), -1);
  EXPECT_TRUE(log.contains("there isn't any transaction to rollback"));
  // Unlike the rollback, an end too many returns 0 and shows only in the log.
  EXPECT_EQ(iidb_end_txn(&ovd_, "never begun"), 0);
  EXPECT_TRUE(log.contains("iidb closed too many txns"));
  EXPECT_EQ(ovd_.db->depth, 0);
  // The depth was clamped, so the next write past 32 commits again.
  insert_ids(1, 32);
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 32));
}

// ---- Bulk loads ----

TEST_F(IidbTest, BulkLoadDelaysOnlyTheCountCommit) {
  ASSERT_EQ(open(), 0);
  // Lowers the bulk limit so that a hundred rows are enough to reach it.
  ovd_.db->bulk_changes_per_commit = 100;
  ASSERT_EQ(iidb_begin_bulk_load(&ovd_), 0);
  ASSERT_EQ(iidb_begin_bulk_load(&ovd_), 0);
  insert_ids(1, 99);
  EXPECT_EQ(ovd_.db->changes, 99) << "32 writes do not commit during a bulk load";
  insert_ids(100, 100);
  EXPECT_EQ(ovd_.db->changes, 0) << "the hundredth does";
  insert_ids(101, 110);
  // An explicit flush commits during a bulk load too, here with ten changes pending.
  ASSERT_EQ(iidb_flush(0, &ovd_), 0);
  ASSERT_EQ(iidb_begin_txn(&ovd_, "t"), 0);
  insert_ids(111, 120);
  ASSERT_EQ(iidb_end_txn(&ovd_, "t"), 0);
  EXPECT_EQ(ovd_.db->changes, 0) << "a logical transaction still commits at its end";
  // Forty changes lie between the usual limit of 32 and the bulk limit of 100, so they wait until
  // the last end and are committed there.
  insert_ids(121, 160);
  ASSERT_EQ(iidb_end_bulk_load(&ovd_), 0);
  EXPECT_EQ(ovd_.db->changes, 40) << "an inner end commits nothing";
  ASSERT_EQ(iidb_end_bulk_load(&ovd_), 0);
  EXPECT_EQ(ovd_.db->changes, 0) << "the last end commits what the usual rule would have";
  insert_ids(161, 170);
  ASSERT_EQ(iidb_begin_bulk_load(&ovd_), 0);
  ASSERT_EQ(iidb_end_bulk_load(&ovd_), 0);
  EXPECT_EQ(ovd_.db->changes, 10) << "fewer than 32 wait, as they would without a bulk load";
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 160));

  ASSERT_EQ(open(), 0);
  testing::LogCapture log;
  EXPECT_EQ(iidb_end_bulk_load(&ovd_), 0);
  EXPECT_TRUE(log.contains("iidb ended a bulk load that was not begun"));
  // Exactly 32 rows: they reach the disk only if the surplus end left the usual limit in force.
  insert_ids(200, 231);
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()).size(), 160u + 32u) << "and the count rule is back at 32";
}

// ---- Flush hooks ----

struct hook_calls {
  // The flag starts at -1 so that a hook that was never called differs from one called with 0, and
  // next_id starts above the item ids the test inserts.
  int ftr = 0;
  int collections = 0;
  int peer = 0;
  int peer_count_flag = -1;
  int writes_per_save = 0;
  uint64_t next_id = 1000;
};
hook_calls* g_hooks = nullptr;

int fake_ftr_flush(omnivel::ftr_engine*) { return ++g_hooks->ftr, 0; }
int fake_save_collections(ovd_state*) { return ++g_hooks->collections, 0; }
// Counts its own writes, as the real peer-row write does with its count flag set.
int fake_save_peer(ovd_state* ovd, peer_state*, int count_flag) {
  ++g_hooks->peer;
  g_hooks->peer_count_flag = count_flag;
  for (int i = 0; i < g_hooks->writes_per_save; ++i) {
    row r = item(g_hooks->next_id++);
    // The commit calls this hook with the db lock already taken, so the guard is told so.
    iidb_lock_guard g(ovd, IIDB_LOCK_HELD);
    sqlite3_stmt* s = nullptr;
    iidb_get_stmt(&s, ovd, SID_UPDATE_ITEM_STATE);
    // No item has an id from 1000 up, so the update matches no row. It still counts as a write,
    // which is all the test needs, and leaves the ids on disk unchanged.
    sqlite3_bind_int64(s, 1, 0);
    sqlite3_bind_int64(s, 2, 1);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(r.item_id));
    sqlite3_step(s);
    iidb_release_stmt(s, SID_UPDATE_ITEM_STATE);
    iidb_count_write_unsafe(ovd);
  }
  return 0;
}

TEST_F(IidbTest, CommitSavesKnowledgeWithoutFlushingAgain) {
  ASSERT_EQ(open(), 0);
  hook_calls calls;
  // Forty counted writes inside a commit pass the limit of 32; if they set off a commit of their
  // own, the hooks would be called again.
  calls.writes_per_save = 40;  // more than one commit's worth
  g_hooks = &calls;
  ovd_.db->hooks = {fake_ftr_flush, fake_save_collections, fake_save_peer};
  peer_state me;
  me.alias = 1;
  ovd_.this_peer = &me;

  insert_ids(1, 32);
  EXPECT_EQ(calls.ftr, 0) << "no transfer engine";
  EXPECT_EQ(calls.collections, 1);
  EXPECT_EQ(calls.peer, 1);
  EXPECT_EQ(calls.peer_count_flag, 0);
  EXPECT_EQ(ovd_.db->changes, 0) << "the save's own writes joined the commit";

  // Only has to be non-null: the fake flush never looks at the engine.
  ovd_.ftr_engine = reinterpret_cast<omnivel::ftr_engine*>(&calls);
  calls.writes_per_save = 0;
  insert_ids(33, 33);
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  EXPECT_EQ(calls.ftr, 1);
  EXPECT_EQ(calls.peer, 2);
  // The engine, peer and hook pointers refer to locals of this test, so they are cleared before
  // the connection and the fixture are torn down.
  ovd_.ftr_engine = nullptr;
  ovd_.this_peer = nullptr;
  g_hooks = nullptr;
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, 33));
}

// ---- Statements ----

// A callback that runs the query it is called from must get a copy of its own; sharing the one
// statement would reset the outer iteration and repeat or skip rows.
TEST_F(IidbTest, NestedUseOfOneStatementGetsASecondCopy) {
  ASSERT_EQ(open(), 0);
  for (uint64_t id = 10; id <= 13; ++id) {
    row r = item(id);
    r.parent_id = 5;
    ASSERT_EQ(insert_row(&ovd_, r), 0);
  }
  constexpr int kChildren = 24;
  // Held to the end of the test, since each iidb_get_stmt call requires the calling thread to own
  // the db lock.
  iidb_lock_guard g(&ovd_, 0);
  sqlite3_stmt* outer = nullptr;
  ASSERT_EQ(iidb_get_stmt(&outer, &ovd_, kChildren), 0);
  sqlite3_bind_int64(outer, 1, 5);
  sqlite3_bind_int64(outer, 2, 0);
  std::vector<uint64_t> seen;
  while (sqlite3_step(outer) == SQLITE_ROW) {
    seen.push_back(static_cast<uint64_t>(sqlite3_column_int64(outer, 0)));
    sqlite3_stmt* inner = nullptr;
    ASSERT_EQ(iidb_get_stmt(&inner, &ovd_, kChildren), 0);
    EXPECT_NE(inner, outer);
    sqlite3_bind_int64(inner, 1, 5);
    sqlite3_bind_int64(inner, 2, 0);
    int rows = 0;
    while (sqlite3_step(inner) == SQLITE_ROW) ++rows;
    EXPECT_EQ(rows, 4);
    iidb_release_stmt(inner, kChildren);
    // With four matching rows the loop ends by itself; an outer statement reset by the inner query
    // would go round for ever.
    ASSERT_LT(seen.size(), 10u) << "the outer iteration restarted";
  }
  iidb_release_stmt(outer, kChildren);
  EXPECT_EQ(seen, id_range(10, 13));
  sqlite3_stmt* after = nullptr;
  ASSERT_EQ(iidb_get_stmt(&after, &ovd_, kChildren), 0);
  EXPECT_EQ(after, outer) << "a released copy is used again";
  iidb_release_stmt(after, kChildren);
}

TEST_F(IidbTest, InterruptedTransfersAreMarkedFailed) {
  ASSERT_EQ(open(), 0);
  constexpr uint64_t kInFtr = 0x40, kPendingFault = 0x40000000, kUploading = 0x80000000000;
  constexpr uint64_t kFailedFtr = 0x40000, kPkgRoot = 0x200, kInCloud = 0x100000;
  struct case_ {
    uint64_t before, after;
  };
  // Any of the three transfer bits is replaced by the failed bit and the other bits stay:
  // 0x40100000 becomes 0x140000. A package root is left alone even with a transfer bit set, so
  // 0x240 stays 0x240.
  const case_ cases[] = {
      {kInFtr, kFailedFtr},
      {kPendingFault | kInCloud, kFailedFtr | kInCloud},
      {kUploading | kInFtr, kFailedFtr},
      {kInFtr | kPkgRoot, kInFtr | kPkgRoot},
      {kInCloud, kInCloud},
      {0, 0},
  };
  uint64_t id = 1;
  for (const case_& c : cases) {
    row r = item(id++);
    r.state = c.before;
    ASSERT_EQ(insert_row(&ovd_, r), 0);
  }
  ASSERT_EQ(iidb_mark_incomplete_ftr_failed(&ovd_), 0);
  ASSERT_EQ(iidb_flush(0, &ovd_), 0);
  crash(&ovd_);
  std::vector<uint64_t> states = testing::column_on_disk(db_path(), "state");
  ASSERT_EQ(states.size(), std::size(cases));
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], cases[i].after) << i;
}

// Writers on several threads share the one connection through the db lock.
TEST_F(IidbTest, ConcurrentWritersAreSerialised) {
  ASSERT_EQ(open(), 0);
  // Each thread has its own block of ids, 1 to 50 for the first and 151 to 200 for the last, so no
  // insert can clash. The 200 writes make six commits of 32 on the way and leave eight for the
  // flush.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kEach; ++i)
        if (insert_row(&ovd_, item(static_cast<uint64_t>(t * kEach + i + 1))) != 0) ++failures;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(iidb_flush(0, &ovd_), 0);
  crash(&ovd_);
  EXPECT_EQ(ids_on_disk(db_path()), id_range(1, kThreads * kEach));
}

// ---- Owner rule ----

using IidbDeathTest = IidbTest;

// gtest runs suites whose names end in DeathTest before the others, ahead of tests that start
// threads.
TEST_F(IidbDeathTest, StatementWithoutTheLockEndsTheProcess) {
  // In this style the child starts the test program anew and runs this test up to the death
  // statement, instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(open(), 0);
  // The flag claims a lock that nobody holds, so the owner is null, which glibc prints as (nil).
  EXPECT_DEATH(iidb_flush(IIDB_LOCK_HELD, &ovd_), "db owner thread \\(nil\\) different than me");
  EXPECT_DEATH(
      {
        iidb_lock_guard held(&ovd_, 0);
        std::thread other([this] {
          // The lock is held, but by the thread that started this one. Ownership goes by thread,
          // so the message shows two real thread values.
          sqlite3_stmt* s = nullptr;
          iidb_get_stmt(&s, &ovd_, SID_ITEM_BY_ID);
        });
        other.join();
      },
      "db owner thread 0x[0-9a-f]+ different than me 0x[0-9a-f]+");
}

}  // namespace
}  // namespace ovd
