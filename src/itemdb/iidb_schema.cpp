/*
 * Supplies the SQL text of the item db: how a new file is laid out, how an older one is brought up
 * to date, and what runs on it afterwards. The lists are constant; callers fetch SQL from them by
 * position or have an update composed from a mask of changed fields. Row statements share macros,
 * so that a whole row is written and read with its columns in one order. A connection needs the
 * missing columns added and the aggregates registered before statements that name them are
 * prepared.
 */
#include "itemdb/iidb_schema.h"

#include "itemdb/item_flags.h"

#include <cstring>

#include "platform/omnivel/log.h"

namespace ovd {

namespace {

// Shared by the item and shadow tables, so that both have the same columns. The order here is not
// the order in which rows are read: root_id is fifth here but twentieth in ROW, so row statements
// have to name their columns. The birth time stands last, where "alter table add column" puts it
// in an older file.
#define ITEM_COLUMNS                                                                           \
  "(item_id integer primary key unique,change_id integer unique,local_rank integer "           \
  "unique,parent_id integer,root_id integer,file_id integer,owner_id integer,last_editor_id "  \
  "integer,size integer,xattr_size integer,filename text,local_filename text,checksum "        \
  "binary(21),state integer,type_id integer,mtime integer,mode integer,pkg_root_id "           \
  "integer,hardlink_id integer,membership_count integer,memberships blob,btime integer);"

// Order matters. The page size has to be set before anything is written to the new file, and
// outside a transaction. The tables and indexes then go in as one transaction, so that an
// interrupted creation does not leave half a schema behind.
const char* const kCreationSql[] = {
    "pragma page_size = 4096;",
    "begin transaction;",
    "create table item_table" ITEM_COLUMNS,
    "create index parent_id_idx on item_table(parent_id);",
    "create index pkg_root_id_idx on item_table(pkg_root_id);",
    "create index file_id_idx on item_table(file_id);",
    "create index checksum_idx on item_table(checksum);",
    "create index path_idx on item_table(parent_id, filename);",
    "create index hardlink_idx on item_table(hardlink_id);",
    "create table shadow_table" ITEM_COLUMNS,
    "create index parent_id_shadow_idx on shadow_table(parent_id);",
    "create index pkg_root_id_shadow_idx on shadow_table(pkg_root_id);",
    "create index file_id_shadow_idx on shadow_table(file_id);",
    "create index checksum_shadow_idx on shadow_table(checksum);",
    "create index path_shadow_idx on shadow_table(parent_id, filename);",
    "create index hardlink_shadow_idx on shadow_table(hardlink_id);",
    "create table peer_table(alias integer primary key unique,alias_map_token integer,flags "
    "integer,known_local_rank integer,last_sync_time integer);",
    "create table peer_names(uuid string primary key unique,name text);",
    "create table alias_table(peer_id integer,uuid string,remote_alias integer,local_alias "
    "integer);",
    "create table local_state(max_event_id integer,max_item_id integer,max_change_id "
    "integer,max_local_rank integer,max_peer_id integer,nbl_over_quota_change_id "
    "integer,quota_limit integer,quota_warning integer,quota_used integer,quota_reserved "
    "integer,quota_total integer,quota_sync_below integer,startup_flags integer,reset_token "
    "integer);",
    "create table local_identities(auth_type integer,rights integer,user_id_size "
    "integer,user_id blob primary key unique,auth_token_size integer,auth_token blob);",
    "create table collection(cl_id integer primary key unique,name text,flags "
    "integer,knowledge_len integer,knowledge blob);",
    "create table collection_member(cl_id integer,change_id integer,rights integer,auth_type "
    "integer,user_id_size integer,user_id blob,auth_token_size integer,auth_token "
    "blob,primary key (cl_id, user_id));",
    "create table collection_ranks(peer_id integer,col_id integer,local_rank "
    "integer,knowledge_len integer,knowledge blob,primary key (peer_id, col_id));",
    "create table xattr_blobs(item_id integer primary key unique,xattr_size integer,checksum "
    "binary(21),xattr_blob blob);",
    "create index item_id_idx on xattr_blobs(item_id);",
    "end transaction;",
};

#undef ITEM_COLUMNS

// Columns that files made before them lack.
struct added_column {
  // This name is bound as a value when the column is looked up, while the sql field spells it out
  // again. The three fields of an entry have to agree, or the check would look at one column and
  // the statement add another.
  const char* table;
  const char* column;
  const char* sql;
};
// Both tables need an entry, because ROW names btime for both: without the shadow entry, the
// shadow row statements could not be prepared on an older file. The type given here should stay
// the same as in ITEM_COLUMNS.
const added_column kAddedColumns[] = {
    {"item_table", "btime", "alter table item_table add column btime integer;"},
    {"shadow_table", "btime", "alter table shadow_table add column btime integer;"},
};

// Indexes that files made before them lack.
const char* const kAddedIndexSql[] = {
    "create index if not exists local_path_idx on item_table(parent_id, local_filename) where "
    "local_filename is not null;",
};

// The one column order for whole rows. The inserts bind by it and the selects return by it, so
// code that handles rows by position depends on it: parameter 12 of an insert is state, and so is
// result column 11, counted from 0. A column added here also needs another question mark in
// VALUES22 and a new kItemRowColumns.
#define ROW                                                                                    \
  "item_id, change_id, local_rank, parent_id, file_id, owner_id, last_editor_id, size, "       \
  "filename, local_filename, checksum, state, type_id, mtime, mode, pkg_root_id, "             \
  "hardlink_id, membership_count, memberships, root_id, xattr_size, btime"
// The trailing space matters: the compiler joins this literal directly to the "where" that follows
// it.
#define ITEM_ROW "select " ROW " from item_table "
#define SHADOW_ROW "select " ROW " from shadow_table "
// Has to hold as many question marks as ROW has names; SQLite refuses to prepare an insert whose
// counts differ.
#define VALUES22                                                                               \
  "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);"

// State tests come in three forms. "(state & ?) == 0" drops rows that have any bit of the mask,
// "(state & ?) != 0" takes rows with at least one, and "(state & ?) == ?" with the mask bound
// twice wants them all. For mask 5 and state 4, the first rejects the row, the second accepts it
// and the third rejects it, as 4 is not 5. Statement 26 joins its halves with "union all", so a
// row whose two names both match comes back twice.
const char* const kFixedSql[kIidbFixedStmtCount] = {
    /* 0 */ "begin transaction;",
    /* 1 */ "end transaction;",
    /* 2 */ "rollback transaction;",
    /* 3 */ "insert into item_table (" ROW ") " VALUES22,
    /* 4 */ "insert into shadow_table (" ROW ") " VALUES22,
    /* 5 */ "update item_table set state = ((state & ?) | ?) where (item_id = ?);",
    /* 6 */ ITEM_ROW
    "where item_id = ? or (parent_id = ? and filename = ? and ((state & ?) == 0));",
    /* 7 */ ITEM_ROW "where item_id = ?;",
    /* 8 */ ITEM_ROW "where change_id = ?;",
    /* 9 */ ITEM_ROW "where file_id = ? and root_id = ?;",
    /* 10 */ ITEM_ROW "where parent_id = ? and filename = ? and ((state & ?) == 0);",
    /* 11 */ ITEM_ROW "where filename = ? and hardlink_id = ? and (parent_id & ?) = ?;",
    /* 12 */ ITEM_ROW "where (state & ?) == ?;",
    /* 13 */ ITEM_ROW "where ((state & ?) != 0) or ((state & ?) == ?);",
    /* 14 */ SHADOW_ROW "where item_id = ?;",
    /* 15 */ SHADOW_ROW "where change_id = ?;",
    /* 16 */ SHADOW_ROW "where file_id = ? and root_id = ?;",
    /* 17 */ SHADOW_ROW "where parent_id = ? and filename = ? and ((state & ?) == 0);",
    /* 18 */ SHADOW_ROW "where filename = ? and hardlink_id = ? and (parent_id & ?) = ?;",
    /* 19 */ ITEM_ROW
    "where (local_rank > ? and local_rank <= ?) and (pkg_root_id == 0) and ((state & ?) == 0) "
    "order by local_rank;",
    /* 20 */
    "select local_rank from item_table where (change_id <= ?) and (change_id > ?) order by "
    "change_id desc;",
    /* 21 */
    "select parent_id, state, local_filename, filename, hardlink_id from item_table where "
    "item_id = ?;",
    /* 22 */ "select root_id from item_table where item_id = ?;",
    /* 23 */
    "select parent_id, state, local_filename, filename, hardlink_id from shadow_table where "
    "item_id = ?;",
    /* 24 */ ITEM_ROW "where parent_id = ? and ((state & ?) == 0);",
    // Sorted apart from the index, so that a callback renaming the row it was given cannot move
    // it ahead of the walk.
    /* 25 */ ITEM_ROW "where (parent_id = ? and ((state & ?) == 0)) order by +filename;",
    // Two indexed lookups, one per name; the state lets the caller prefer a live row.
    /* 26 */
    "select item_id, state from item_table where parent_id = ?1 and local_filename = ?2 and "
    "((state & ?4) == 0) union all select item_id, state from item_table where parent_id = ?1 "
    "and filename = ?3 and ((state & ?4) == 0);",
    /* 27 */
    "select item_id, state from shadow_table where parent_id = ? and (local_filename = ? or "
    "filename = ?) and ((state & ?) == 0);",
    /* 28 */ "select item_id from item_table where parent_id = ? and ((state & ?) == 0);",
    /* 29 */
    "update item_table set parent_id = ? where parent_id = ? and ((state & ?) == 0);",
    /* 30 */ "update item_table set root_id = ? where root_id = ?",
    /* 31 */ "update shadow_table set root_id = ? where root_id = ?",
    /* 32 */
    "update item_table set hardlink_id = ? where hardlink_id = ? and ((state & ?) == 0);",
    /* 33 */
    "update item_table set pkg_root_id = ? where pkg_root_id = ? and ((state & ?) == 0);",
    /* 34 */ ITEM_ROW
    "where (pkg_root_id = ?) and (local_rank > ?) and (local_rank <= ?) order by local_rank, "
    "item_id;",
    /* 35 */
    "select sum(size), bitwise_or64(state), bitwise_and64(state, mode, item_id) from "
    "item_table where (pkg_root_id = ?) and ((state & ?) == 0);",
    /* 36 */
    "select sum(size), bitwise_or64(state), bitwise_and64(state, mode, item_id) from "
    "item_table where (pkg_root_id = ?) and ((state & ?) == 0) and ((state & ?) != 0);",
    /* 37 */ "select item_id from item_table where (pkg_root_id = ?) and (state & ?) != 0;",
    /* 38 */
    "select item_id from item_table where (hardlink_id == ?) and ((state & ?) == 0) and "
    "((parent_id & ?) == ?);",
    /* 39 */
    "select item_id from item_table where (hardlink_id == ?) and ((state & ?) == 0) and "
    "((parent_id & ?) == ?) and ((state & ?) != 0);",
    /* 40 */
    "select item_id from item_table where (hardlink_id == ?) and (checksum == ?) and "
    "((parent_id & ?) == ?);",
    /* 41 */ SHADOW_ROW "where ((state & ?) != 0) and (checksum == ?);",
    /* 42 */ SHADOW_ROW "where (checksum == ?);",
    /* 43 */ ITEM_ROW "where ((state & ?) != 0) and (checksum == ?);",
    /* 44 */ ITEM_ROW "where (checksum == ?);",
    /* 45 */
    "select 1 from item_table where (hardlink_id == ?) and ((state & ?) == 0) and "
    "((parent_id & ?) == ?) limit 1;",
    /* 46 */
    "select count(item_id), sum(size) from item_table where ((state & ?) == 0) and "
    "((parent_id & ?) == ?);",
    /* 47 */ ITEM_ROW "where (state & ?) != 0 order by local_filename;",
    /* 48 */ ITEM_ROW
    "where file_id = ? and pkg_root_id = 0 and root_id = ? and ((item_id != ?) and ((state & "
    "?) == 0));",
    /* 49 */ ITEM_ROW "where hardlink_id = ? and ((item_id != ?) and ((state & ?) == 0));",
    /* 50 */ ITEM_ROW "where hardlink_id = ?;",
    /* 51 */ "delete from item_table where item_id = ?;",
    /* 52 */ "delete from shadow_table where item_id = ?;",
    /* 53 */ "insert or replace into peer_names(uuid, name) values (?, ?);",
    /* 54 */ "select name from peer_names where uuid = ?",
    /* 55 */ "insert into peer_table(alias, flags) values (?, ?);",
    /* 56 */
    "select alias_map_token, flags, known_local_rank, last_sync_time from peer_table where "
    "alias = ?;",
    /* 57 */
    "update peer_table set alias_map_token = ?, flags = ?, known_local_rank = ?, "
    "last_sync_time = ? where alias = ?;",
    /* 58 */ "select uuid from alias_table where peer_id = ? and remote_alias = ?;",
    /* 59 */ "select count(*) from alias_table where peer_id = ?;",
    /* 60 */
    "select uuid, remote_alias, local_alias from alias_table where peer_id = ? and "
    "remote_alias != 0 order by remote_alias;",
    /* 61 */ "delete from alias_table where peer_id = ?;",
    /* 62 */ "select remote_alias from alias_table where peer_id = 1 and uuid = ?;",
    /* 63 */ "select alias from peer_table where flags & 512 = 512;",
    /* 64 */
    "insert into alias_table(peer_id, uuid, remote_alias, local_alias) values(?, ?, ?, ?);",
    /* 65 */ "update alias_table set local_alias = ? where uuid = ?;",
    /* 66 */ "insert or ignore into collection(cl_id) values(?)",
    /* 67 */
    "insert or replace into collection_member(cl_id, change_id, rights, "
    "auth_type,user_id_size, user_id, auth_token_size, auth_token) values(?, ?, ?, ?, ?, ?, "
    "?, ?);",
    /* 68 */ "update collection set name = ?, flags = ? where cl_id = ?;",
    /* 69 */ "update collection set knowledge_len = ?, knowledge = ? where cl_id = ?;",
    /* 70 */ "insert into collection_ranks(peer_id, col_id) values (?, ?);",
    /* 71 */
    "update collection_ranks set local_rank = ? where (peer_id == ?) and (col_id == ?);",
    /* 72 */
    "update collection_ranks set knowledge_len = ?, knowledge = ? where (peer_id == ?) and "
    "(col_id == ?);",
    /* 73 */ "select cl_id, name, flags, knowledge_len, knowledge from collection;",
    /* 74 */
    "select change_id, rights, auth_type, user_id_size, user_id, auth_token_size, auth_token "
    "from collection_member where cl_id = ?;",
    /* 75 */
    "select col_id, local_rank, knowledge_len, knowledge from collection_ranks where peer_id "
    "= ?;",
    /* 76 */ "delete from collection_member where cl_id = ?;",
    /* 77 */ "delete from collection_ranks where col_id = ?;",
    /* 78 */ "insert or replace into collection(cl_id, name, flags) values (?, ?, ?);",
    /* 79 */ "select count(col_id) from collection_ranks where peer_id = ?;",
    /* 80 */
    "update local_state set max_event_id = ?, max_item_id = ?, max_change_id = ?, "
    "max_local_rank = ?, max_peer_id = ?, nbl_over_quota_change_id = ?, quota_limit = ?, "
    "quota_warning = ?, quota_used = ?, quota_reserved = ?, quota_total = ?, quota_sync_below "
    "= ? where 1;",
    /* 81 */ "delete from local_identities;",
    /* 82 */
    "insert or replace into local_identities(auth_type, rights, user_id_size, user_id, "
    "auth_token_size, auth_token) values(?, ?, ?, ?, ?, ?);",
    /* 83 */ "select count(*) from local_identities;",
    /* 84 */
    "select auth_type, rights, user_id_size, user_id, auth_token_size, auth_token from "
    "local_identities where 1;",
    /* 85 */ "select startup_flags from local_state",
    /* 86 */ "update local_state set startup_flags = ?",
    /* 87 */
    "insert or replace into xattr_blobs(item_id, xattr_size, checksum, xattr_blob) values (?, "
    "?, ?, ?);",
    /* 88 */ "delete from xattr_blobs where item_id = ?;",
    /* 89 */ "select xattr_size, checksum, xattr_blob from xattr_blobs where item_id = ?;",
    /* 90 */ "select xattr_size, checksum from xattr_blobs where item_id = ?;",
};

#undef ROW
#undef ITEM_ROW
#undef SHADOW_ROW
#undef VALUES22

// Assignments of a built UPDATE, in the order their parameters are bound.
struct update_assignment {
  // Two entries may carry the same bit, and one bit then writes two columns: bit 4 sets file_id
  // and btime, bit 16 the membership count and the memberships.
  uint64_t bit;
  // Ends in a comma in each entry; the builder relies on that when it joins the texts and
  // overwrites the last comma.
  const char* text;
};
// Binding code has to follow the order of this table, not that of the bit numbers: bit 18
// (root_id) comes between bits 3 and 4, and bit 11 (state) before bit 10 (type_id). Moving an
// entry without moving its bind would write values into the wrong columns.
const update_assignment kUpdateAssignments[] = {
    {1ULL << 1, "change_id = ?,"},
    {1ULL << 2, "local_rank = ?,"},
    {1ULL << 3, "parent_id = ?,"},
    {1ULL << 18, "root_id = ?,"},
    {1ULL << 4, "file_id = ?,"},
    {1ULL << 4, "btime = ?,"},
    {1ULL << 5, "owner_id = ?,"},
    {1ULL << 17, "last_editor_id = ?,"},
    {1ULL << 6, "size = ?,"},
    {1ULL << 19, "xattr_size = ?,"},
    {1ULL << 7, "filename = ?,"},
    {1ULL << 8, "local_filename = ?,"},
    {1ULL << 9, "checksum = ?,"},
    {1ULL << 11, "state = ?,"},
    {1ULL << 10, "type_id = ?,"},
    {1ULL << 12, "mtime = ?,"},
    {1ULL << 13, "mode = ?,"},
    {1ULL << 14, "pkg_root_id = ?,"},
    {1ULL << 15, "hardlink_id = ?,"},
    {1ULL << 16, "membership_count = ?,"},
    {1ULL << 16, "memberships = ?,"},
};


// Needs no setup for the first row: SQLite hands out the aggregate's memory zeroed, and 0 is the
// neutral start for an OR. States 4 and 1 give 5.
void bitwise_or64_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* acc = static_cast<uint64_t*>(sqlite3_aggregate_context(ctx, sizeof(uint64_t)));
  if (acc == nullptr) return;
  *acc |= static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
}

void bitwise_or64_final(sqlite3_context* ctx) {
  // A size of 0 asks for the existing memory without allocating any, so null here means that no
  // row was stepped, and the result is 0.
  auto* acc = static_cast<uint64_t*>(sqlite3_aggregate_context(ctx, 0));
  // SQLite integers are signed, so a state with the top bit set comes out negative; casting it
  // back to uint64_t restores the bits.
  sqlite3_result_int64(ctx, acc ? static_cast<sqlite3_int64>(*acc) : 0);
}

// Zeroed memory is the wrong start for an AND, since the result could never leave 0. The flag
// marks the first row, on which acc is set to all ones.
struct and64_context {
  uint64_t acc;
  int initialised;
};

// Takes state, mode and item id, in that order; the id serves the log line alone. As an
// illustration, let in-cloud be 2: a file with state 6, a folder with 4 and a file with 2 give 6,
// then 6 & (4 | 2) = 6, then 6 & 2 = 2. The package still counts as in the cloud although its
// folder lacks the bit.
void bitwise_and64_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* c = static_cast<and64_context*>(sqlite3_aggregate_context(ctx, sizeof(and64_context)));
  if (c == nullptr) return;
  if (!c->initialised) {
    c->acc = ~0ULL;
    c->initialised = 1;
  }
  uint64_t state = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
  uint32_t mode = static_cast<uint32_t>(sqlite3_value_int64(argv[1]));
  bool folder = (mode & kModeTypeMask) == kModeDir;
  // Has to be tested before acc is updated. Once a file has cleared the bit in acc the condition
  // no longer holds, so the line is logged at most once for an aggregate and names the first such
  // file.
  if ((c->acc & kStateInCloud) && !(state & kStateInCloud) && !folder) {
    // Any statement may run the aggregate: the line names it by its SQL name.
    OVLOG_DIAG_AS(
        "bitwise_and64", omnivel::kLogDebug,
        "Aggregate is not in-cloud because item 0x%016llx is not in-cloud (may be others "
        "too).\n",
        static_cast<unsigned long long>(sqlite3_value_int64(argv[2])));
  }
  // Folders never clear in-cloud: only their files say whether the package is in the cloud.
  c->acc &= folder ? (state | kStateInCloud) : state;
}

// Without rows the result is all ones, read as -1 when signed, so an empty package seems to have
// each flag set, in-cloud included. Statements 35 and 36 have no "group by" and return one row
// even when nothing matches: a NULL size, 0 and -1. A caller has to recognise that case before it
// trusts the bits.
void bitwise_and64_final(sqlite3_context* ctx) {
  auto* c = static_cast<and64_context*>(sqlite3_aggregate_context(ctx, 0));
  uint64_t result = (c != nullptr && c->initialised) ? c->acc : ~0ULL;
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(result));
}

}  // namespace

// The id is the position in kFixedSql, and the numbers in that table's comments are not checked by
// the compiler. An entry inserted in the middle, or a comma lost between two literals, shifts the
// statements after it away from the ids that callers use.
const char* iidb_fixed_sql(int sid) {
  // Ids of built updates, from 91 up, get null here as well; their text comes from
  // iidb_update_stmt_sql.
  if (sid < 0 || sid >= kIidbFixedStmtCount) return nullptr;
  return kFixedSql[sid];
}

const char* const* iidb_creation_sql(size_t* count) {
  *count = sizeof kCreationSql / sizeof kCreationSql[0];
  // Points at constant static data, which stays valid for the whole run and is not the caller's to
  // free.
  return kCreationSql;
}

// Asks SQLite for each listed column and adds it where the table exists without it. An item_table
// of 21 columns without btime yields (21, 0) and is altered; a current one yields (22, 1) and a
// missing table (0, 0), and both are skipped. It can therefore be repeated: after a failure
// partway, the next run passes over the columns already added.
int iidb_add_missing_columns(sqlite3* conn) {
  for (const added_column& c : kAddedColumns) {
    sqlite3_stmt* s = nullptr;
    // pragma_table_info takes its table as a bound value.
    int rc = sqlite3_prepare_v2(
        conn, "select count(*), count(case when name = ?2 then 1 end) from pragma_table_info(?1);",
        -1, &s, nullptr);
    // A failed prepare leaves the statement null, so there is nothing to finalize on this path.
    if (rc != SQLITE_OK) return rc;
    // SQLITE_STATIC makes no copy, which suits string literals that outlive the statement. The
    // parameters are numbered in the SQL, so the table is 1 although ?2 appears first in the text.
    sqlite3_bind_text(s, 1, c.table, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, c.column, -1, SQLITE_STATIC);
    // A count without "group by" gives exactly one row, even for an unknown table, so a result
    // other than SQLITE_ROW is an error.
    rc = sqlite3_step(s);
    // A table that is not there yet (a new file) is made with the column.
    const bool skip = rc == SQLITE_ROW &&
                      (sqlite3_column_int(s, 0) == 0 || sqlite3_column_int(s, 1) > 0);
    // The two counts had to be read before this, as column values are gone once the statement is
    // finalized. The check below uses the step's result, which this call leaves untouched.
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return rc;
    if (skip) continue;
    // Rows already in the table get NULL in the new column, which an integer read returns as 0.
    rc = sqlite3_exec(conn, c.sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    OVLOG_DIAG_AS("iidb_open", omnivel::kLogNotice, "added column %s to %s\n", c.column, c.table);
  }
  return SQLITE_OK;
}

// The listed index leaves out rows without a local filename. An equality test on local_filename,
// as in the first half of statement 26, can still use it, because such a test never matches NULL.
const char* const* iidb_added_index_sql(size_t* count) {
  *count = sizeof kAddedIndexSql / sizeof kAddedIndexSql[0];
  return kAddedIndexSql;
}

// Composes the text piece by piece and checks the room before each copy. A mask with bits 4 and 6
// gives "update item_table set file_id = ?,btime = ?,size = ? where item_id = ?;", so two bits
// need four binds, with the item id last. After a -1 the buffer may hold an unfinished statement
// and must not be prepared.
int iidb_update_stmt_sql(char* buf, uint64_t mask, int shadow, size_t size) {
  if (mask == 0) {
    OVLOG_WARN("update no field?\n");
    return -1;
  }
  const char* head = shadow ? "update shadow_table set " : "update item_table set ";
  size_t len = std::strlen(head);
  // The extra byte is for the terminator: the item head has 22 characters and needs 23 bytes.
  if (len + 1 > size) {
    OVLOG_ERR("buffer too small %llu\n", 0ULL);
    return -1;
  }
  std::memcpy(buf, head, len + 1);
  bool any = false;
  for (const update_assignment& p : kUpdateAssignments) {
    // Bits without an entry are passed over silently, so a mask that mixes them with known bits
    // still gives a valid statement.
    if (!(mask & p.bit)) continue;
    any = true;
    size_t n = std::strlen(p.text);
    if (len + n + 1 > size) {
      OVLOG_ERR("buffer too small %llu\n", static_cast<unsigned long long>(len));
      return -1;
    }
    // Copies the terminator along with the text, so len stays the index of the closing zero, where
    // the next piece begins.
    std::memcpy(buf + len, p.text, n + 1);
    len += n;
  }
  // Without this check the tail would overwrite the space after "set" and give a statement with no
  // assignment.
  if (!any) {
    // Only bits without a column (item id, blob, stored state): nothing to update.
    OVLOG_WARN("update no field?\n");
    return -1;
  }
  static const char kTail[] = " where item_id = ?;";
  // The tail replaces the final comma.
  if (len - 1 + sizeof kTail > size) {
    OVLOG_ERR("buffer too small, need %llu\n",
              static_cast<unsigned long long>(len - 1 + sizeof kTail));
    return -1;
  }
  // Starts on the last comma, and sizeof counts the terminator. For bit 6 alone, len is 22 + 9 =
  // 31 and the tail takes 20 bytes, so the statement needs 30 + 20 = 50 bytes including its zero.
  std::memcpy(buf + len - 1, kTail, sizeof kTail);
  return 0;
}

// SQLite keeps functions per connection, so each new connection needs this call before statements
// 35 and 36 are prepared; otherwise they fail on an unknown function.
int iidb_register_aggregates(sqlite3* conn) {
  int rc = sqlite3_create_function(conn, "bitwise_or64", 1, SQLITE_ANY, nullptr, nullptr,
                                   bitwise_or64_step, bitwise_or64_final);
  if (rc != SQLITE_OK) return rc;
  // The argument count is enforced by SQLite when a statement is prepared, which is why the step
  // functions index argv without looking at the count they are given.
  return sqlite3_create_function(conn, "bitwise_and64", 3, SQLITE_ANY, nullptr, nullptr,
                                 bitwise_and64_step, bitwise_and64_final);
}

}  // namespace ovd
