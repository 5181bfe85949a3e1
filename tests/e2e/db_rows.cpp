/*
 * Reads tables of a daemon's item db into plain vectors for the tests. Both readers pass a query
 * and a lambda to each_row, which opens the db, steps through the result and hands over the
 * statement at its current row. An empty vector can mean an empty table or a failed open or
 * prepare, which the running test then shows as a failure.
 */
#include "e2e/db_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace ovd::testing {

namespace {

// Runs sql read-only on the db, row by row; a failure is reported to the running test.
template <typename F>
void each_row(const std::string& db_path, const char* sql, F row) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    // SQLite normally hands out a handle even when the open fails, and it has to be closed too.
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace

std::vector<int64_t> read_peer_flags(const std::string& db_path) {
  std::vector<int64_t> flags;
  each_row(db_path, "select flags from peer_table",
           [&](sqlite3_stmt* st) { flags.push_back(sqlite3_column_int64(st, 0)); });
  return flags;
}

std::vector<db_row> read_item_rows(const std::string& db_path) {
  std::vector<db_row> rows;
  const char* sql =
      "select item_id, change_id, parent_id, filename, size, checksum, state from item_table";
  each_row(db_path, sql, [&](sqlite3_stmt* st) {
    db_row r;
    r.item_id = sqlite3_column_int64(st, 0);
    r.change_id = sqlite3_column_int64(st, 1);
    r.parent_id = sqlite3_column_int64(st, 2);
    // A NULL filename comes back as a null pointer; the row then keeps its empty string.
    if (const unsigned char* t = sqlite3_column_text(st, 3))
      r.filename = reinterpret_cast<const char*>(t);
    r.size = sqlite3_column_int64(st, 4);
    // A checksum may contain zero bytes, so its length comes from SQLite and not from a
    // terminator.
    if (const void* b = sqlite3_column_blob(st, 5))
      r.checksum.assign(static_cast<const char*>(b),
                        static_cast<size_t>(sqlite3_column_bytes(st, 5)));
    r.state = sqlite3_column_int64(st, 6);
    rows.push_back(r);
  });
  return rows;
}

}  // namespace ovd::testing
