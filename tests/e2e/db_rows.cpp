#include "e2e/db_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace ovd::testing {

std::vector<db_row> read_item_rows(const std::string& db_path) {
  std::vector<db_row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "select item_id, change_id, parent_id, filename, size, checksum, state from item_table";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      db_row r;
      r.item_id = sqlite3_column_int64(st, 0);
      r.change_id = sqlite3_column_int64(st, 1);
      r.parent_id = sqlite3_column_int64(st, 2);
      if (const unsigned char* t = sqlite3_column_text(st, 3))
        r.filename = reinterpret_cast<const char*>(t);
      r.size = sqlite3_column_int64(st, 4);
      if (const void* b = sqlite3_column_blob(st, 5))
        r.checksum.assign(static_cast<const char*>(b),
                          static_cast<size_t>(sqlite3_column_bytes(st, 5)));
      r.state = sqlite3_column_int64(st, 6);
      rows.push_back(r);
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace ovd::testing
