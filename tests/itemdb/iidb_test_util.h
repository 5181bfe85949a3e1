// Helpers for tests that write item rows through the statement table with raw binds.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"

namespace ovd::testing {

struct row {
  uint64_t item_id = 0;
  uint64_t parent_id = 1;
  uint64_t state = 0;
  uint32_t mode = 0x81a4;  // a regular file
  uint64_t size = 0;
  uint64_t pkg_root_id = 0;
};

// Inserts the row with statement 3 (change id and local rank follow the item id, so that they
// stay unique). With count, the write ends with the count rule; returns its result then.
inline int insert_row(ovd_state* ovd, const row& r, bool count = true) {
  iidb_lock_guard g(ovd, 0);
  sqlite3_stmt* s = nullptr;
  if (iidb_get_stmt(&s, ovd, SID_INSERT_ITEM) != 0) return -1;
  auto i64 = [](uint64_t v) { return static_cast<sqlite3_int64>(v); };
  // item_id, change_id, local_rank, parent_id, file_id, owner_id, last_editor_id, size, filename,
  // local_filename, checksum, state, type_id, mtime, mode, pkg_root_id, hardlink_id,
  // membership_count, memberships, root_id, xattr_size
  sqlite3_bind_int64(s, 1, i64(r.item_id));
  sqlite3_bind_int64(s, 2, i64(r.item_id));
  sqlite3_bind_int64(s, 3, i64(r.item_id));
  sqlite3_bind_int64(s, 4, i64(r.parent_id));
  sqlite3_bind_int64(s, 5, 0);
  sqlite3_bind_int(s, 6, 1);
  sqlite3_bind_int64(s, 7, 0);
  sqlite3_bind_int64(s, 8, i64(r.size));
  std::string name = "f" + std::to_string(r.item_id);
  sqlite3_bind_text(s, 9, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 10, "", -1, SQLITE_STATIC);
  static const unsigned char kZero[21] = {};
  sqlite3_bind_blob(s, 11, kZero, sizeof kZero, SQLITE_STATIC);
  sqlite3_bind_int64(s, 12, i64(r.state));
  sqlite3_bind_int(s, 13, 1);
  sqlite3_bind_int64(s, 14, 0);
  sqlite3_bind_int(s, 15, static_cast<int>(r.mode));
  sqlite3_bind_int64(s, 16, i64(r.pkg_root_id));
  sqlite3_bind_int64(s, 17, 0);
  sqlite3_bind_int(s, 18, 0);
  sqlite3_bind_null(s, 19);
  sqlite3_bind_int64(s, 20, 1);
  sqlite3_bind_int64(s, 21, 0);
  int rc = sqlite3_step(s);
  iidb_release_stmt(s, SID_INSERT_ITEM);
  int counted = count ? iidb_count_write_unsafe(ovd) : 0;
  if (rc != SQLITE_DONE) return -1;
  return counted;
}

// Sets an item's state with statement 5, a write the count rule leaves out.
inline int set_state_uncounted(ovd_state* ovd, uint64_t item_id, uint64_t state) {
  iidb_lock_guard g(ovd, 0);
  sqlite3_stmt* s = nullptr;
  if (iidb_get_stmt(&s, ovd, SID_UPDATE_ITEM_STATE) != 0) return -1;
  sqlite3_bind_int64(s, 1, 0);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(state));
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(item_id));
  int rc = sqlite3_step(s);
  iidb_release_stmt(s, SID_UPDATE_ITEM_STATE);
  return rc == SQLITE_DONE ? 0 : -1;
}

// Reads one column of every item row from the file with a connection of its own (the daemon's
// connection must be gone: it holds the file exclusively). Rows in item id order.
inline std::vector<uint64_t> column_on_disk(const std::string& db_path, const char* column) {
  std::vector<uint64_t> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    std::string sql = std::string("select ") + column + " from item_table order by item_id;";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back(static_cast<uint64_t>(sqlite3_column_int64(s, 0)));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(c);
  return out;
}

inline std::vector<uint64_t> ids_on_disk(const std::string& db_path) {
  return column_on_disk(db_path, "item_id");
}

// Ids first..last.
inline std::vector<uint64_t> id_range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> v;
  for (uint64_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// Drops the daemon's connection without committing, as a crash does.
inline void crash(ovd_state* ovd) { ovd->db.reset(); }

// Runs raw SQL on the daemon's connection under the db lock; the SQLite result.
inline int db_exec(ovd_state* ovd, const std::string& sql) {
  iidb_lock_guard g(ovd, 0);
  return sqlite3_exec(ovd->db->conn, sql.c_str(), nullptr, nullptr, nullptr);
}

// The first column of the first row of a query on the daemon's connection, or -1 when there is
// none.
inline long long db_query_int(ovd_state* ovd, const std::string& sql) {
  iidb_lock_guard g(ovd, 0);
  sqlite3_stmt* s = nullptr;
  long long v = -1;
  if (sqlite3_prepare_v2(ovd->db->conn, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

}  // namespace ovd::testing
