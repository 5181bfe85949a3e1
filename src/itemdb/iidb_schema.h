// The item-info db's schema, its table of fixed statements, the builder of the UPDATE statements
// that write the fields of a changed-field mask, and the two aggregates that sum up a package.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

namespace ovd {

// Statement ids 0..90 name fixed SQL; ids from 91 up name built UPDATE statements.
constexpr int kIidbFixedStmtCount = 91;
constexpr int kIidbFirstUpdateSid = kIidbFixedStmtCount;

// Statement ids used by name in the db core and its callers.
enum iidb_sid : int {
  SID_BEGIN_TXN = 0,
  SID_END_TXN = 1,
  SID_ROLLBACK_TXN = 2,
  SID_INSERT_ITEM = 3,
  SID_INSERT_SHADOW = 4,
  SID_UPDATE_ITEM_STATE = 5,
  SID_ITEM_BY_ID = 7,
  SID_ITEM_BY_CHANGE_ID = 8,
  SID_PKG_AGGREGATE = 35,
  SID_PKG_AGGREGATE_MASKED = 36,
  SID_DELETE_ITEM = 51,
  SID_UPDATE_PEER = 57,
  SID_UPDATE_LOCAL_STATE = 80,
};

// Columns of a whole item row, in the order every row statement reads and binds them.
// The last of them, the birth time, is missing from files made before it until they are opened.
constexpr int kItemRowColumns = 22;

// The fixed SQL of a statement id, or null when the id is not one of 0..90.
const char* iidb_fixed_sql(int sid);

// The creation statements of a new db, in the order they are run (the first sets the page size,
// the second begins the transaction, the last ends it).
const char* const* iidb_creation_sql(size_t* count);

// Adds the columns that older files lack (the items' birth time), run on every open before any
// statement is prepared. The SQLite result.
int iidb_add_missing_columns(sqlite3* conn);

// Indexes that older files lack, each created when missing ("if not exists"), run on every open.
const char* const* iidb_added_index_sql(size_t* count);

// Builds "update <table> set <col> = ?,... where item_id = ?;" for the mask into buf (size bytes).
// 0, or -1 for a mask of 0 or a buffer too small.
int iidb_update_stmt_sql(char* buf, uint64_t mask, int shadow, size_t size);

// Registers bitwise_or64 (1 argument) and bitwise_and64 (state, mode, item id) on a connection.
// Returns the SQLite result.
int iidb_register_aggregates(sqlite3* conn);

}  // namespace ovd
