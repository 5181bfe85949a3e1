/*
 * Covers the SQL layer of the item db: the text built for partial updates, the table of fixed
 * statements, the cache of built ones, and the SQL functions that sum up a package. An update is
 * described by a mask of fields and a choice of table, which iidb_update_stmt_sql turns into text
 * and iidb_get_update_stmt into a cached statement with an id after the fixed ones. The database
 * tests open a new db in a temporary directory and hold the db lock while they use statements.
 */
#include "itemdb/iidb_schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_test_util.h"
#include "itemdb/item_flags.h"
#include "support/temp_dir.h"

namespace ovd {
namespace {

using testing::insert_row;
using testing::row;

struct update_case {
  uint64_t mask;
  int shadow;
  const char* sql;  // null: refused
};

TEST(IidbUpdateSql, BuildsAssignmentsInBindOrder) {
  // Values are bound by position, so the column order decides which value lands where, and the
  // item id is bound last. One bit can stand for two columns: 0x10000 writes both the membership
  // count and the memberships. A mask that yields no column is refused, as the text would have no
  // assignment.
  const update_case cases[] = {
      {0x800, 0, "update item_table set state = ? where item_id = ?;"},
      {0x10008, 0,
       "update item_table set parent_id = ?,membership_count = ?,memberships = ? where item_id "
       "= ?;"},
      {0x800, 1, "update shadow_table set state = ? where item_id = ?;"},
      // root id and last-editor id go where the row order puts them, not by bit number
      {0x60046, 0,
       "update item_table set change_id = ?,local_rank = ?,root_id = ?,last_editor_id = ?,size "
       "= ? where item_id = ?;"},
      {0x80000 | 0x1000 | 0x2000, 0,
       "update item_table set xattr_size = ?,mtime = ?,mode = ? where item_id = ?;"},
      {0, 0, nullptr},
      // only bits without a column: item id, blob, stored state
      {0x1 | 0x100000 | 0x200000, 0, nullptr},
  };
  for (const update_case& c : cases) {
    char buf[512];
    int rc = iidb_update_stmt_sql(buf, c.mask, c.shadow, sizeof buf);
    if (c.sql == nullptr) {
      EXPECT_EQ(rc, -1) << std::hex << c.mask;
    } else {
      ASSERT_EQ(rc, 0) << std::hex << c.mask;
      EXPECT_STREQ(buf, c.sql);
    }
  }
}

TEST(IidbUpdateSql, RefusesBuffersTooSmall) {
  char full[512];
  ASSERT_EQ(iidb_update_stmt_sql(full, 0x3FFFFF, 0, sizeof full), 0);
  // The size includes the terminator: a buffer of exactly this size works and one byte less must
  // fail, rather than leave a cut statement. The sizes 30 and 10 end earlier, inside the text.
  size_t need = std::strlen(full) + 1;
  char buf[512];
  EXPECT_EQ(iidb_update_stmt_sql(buf, 0x3FFFFF, 0, need), 0);
  EXPECT_STREQ(buf, full);
  EXPECT_EQ(iidb_update_stmt_sql(buf, 0x3FFFFF, 0, need - 1), -1);
  EXPECT_EQ(iidb_update_stmt_sql(buf, 0x3FFFFF, 0, 30), -1);
  EXPECT_EQ(iidb_update_stmt_sql(buf, 0x800, 0, 10), -1);
}

class IidbSchemaDb : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0); }
  void TearDown() override { iidb_close(&ovd_); }

  // Declared before ovd_ and so destroyed after it. TearDown has closed the db by the time the
  // directory goes.
  testing::TempDir dir_;
  ovd_state ovd_;
};

TEST_F(IidbSchemaDb, EveryFixedStatementPrepares) {
  iidb_lock_guard g(&ovd_, 0);
  for (int sid = 0; sid < kIidbFixedStmtCount; ++sid) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(iidb_get_stmt(&s, &ovd_, sid), 0) << "statement " << sid;
    std::string sql = sqlite3_sql(s);
    // Statements that read or write whole rows are recognised by how their text begins. They must
    // all agree on the number of columns, so a column added to one list but not to the others
    // shows up here.
    if (sql.rfind("select item_id, change_id,", 0) == 0) {
      EXPECT_EQ(sqlite3_column_count(s), kItemRowColumns) << sid;
    }
    if (sql.rfind("insert into item_table (", 0) == 0 ||
        sql.rfind("insert into shadow_table (", 0) == 0) {
      EXPECT_EQ(sqlite3_bind_parameter_count(s), kItemRowColumns) << sid;
    }
    EXPECT_EQ(iidb_release_stmt(s, sid), 0);
  }
  sqlite3_stmt* s = nullptr;
  // Ids from here on belong to built statements, which this call doesn't serve. It must also leave
  // the pointer null.
  EXPECT_EQ(iidb_get_stmt(&s, &ovd_, kIidbFirstUpdateSid), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(iidb_fixed_sql(kIidbFixedStmtCount), nullptr);
  EXPECT_EQ(iidb_fixed_sql(-1), nullptr);
}

TEST_F(IidbSchemaDb, BuiltStatementsAreCachedPerMaskAndTable) {
  iidb_lock_guard g(&ovd_, 0);
  int a = 0, b = 0, c = 0;
  sqlite3_stmt *sa = nullptr, *sb = nullptr, *sc = nullptr;
  // The same mask and table give the same id and the same statement, while the same mask for the
  // shadow table is a separate entry with the next id.
  ASSERT_EQ(iidb_get_update_stmt(&ovd_, 0x800, 0, &a, &sa), 0);
  ASSERT_EQ(iidb_get_update_stmt(&ovd_, 0x800, 0, &b, &sb), 0);
  ASSERT_EQ(iidb_get_update_stmt(&ovd_, 0x800, 1, &c, &sc), 0);
  EXPECT_EQ(a, kIidbFirstUpdateSid);
  EXPECT_EQ(b, a);
  EXPECT_EQ(sb, sa);
  EXPECT_EQ(c, a + 1);
  EXPECT_NE(sc, sa);
  // More distinct masks than the first allocation holds keep their ids.
  for (uint64_t bit = 1; bit <= 9; ++bit) {
    int sid = 0;
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(iidb_get_update_stmt(&ovd_, 1ULL << bit, 0, &sid, &s), 0);
    // None of these masks is 0x800, so each one is new and takes the next id: bit 1 gives a + 2
    // and bit 9 gives a + 10.
    EXPECT_EQ(sid, a + 1 + static_cast<int>(bit));
    // The file id is written with its birth time.
    EXPECT_EQ(sqlite3_bind_parameter_count(s), (1ULL << bit) == kFieldFileId ? 3 : 2);
  }
  int again = 0;
  sqlite3_stmt* s = nullptr;
  // The entry made before the cache grew must still be found under its old id.
  ASSERT_EQ(iidb_get_update_stmt(&ovd_, 0x800, 1, &again, &s), 0);
  EXPECT_EQ(again, c);
  char buf[512];
  EXPECT_STREQ(iidb_stmt_sql(c, &ovd_, buf, sizeof buf),
               "update shadow_table set state = ? where item_id = ?;");
  EXPECT_EQ(iidb_stmt_sql(a + 100, &ovd_, buf, sizeof buf), nullptr);
  EXPECT_EQ(iidb_get_update_stmt(&ovd_, 0x200000, 0, &again, &s), -1);
}

struct aggregate_row {
  uint64_t state;
  uint32_t mode;
  uint64_t size;
};

struct aggregate_case {
  const char* name;
  std::vector<aggregate_row> rows;
  uint64_t sum, or_state, and_state;
};

constexpr uint64_t kInCloud = 0x100000;
constexpr uint32_t kFolder = 0x41ed;
constexpr uint32_t kFile = 0x81a4;

TEST_F(IidbSchemaDb, PackageAggregates) {
  // Folders don't count against the in-cloud bit. In the second case the folder has 0x200 and the
  // file has kInCloud | 0x400, and the and-state is still kInCloud, while 0x200 and 0x400 drop out
  // because each is in one row only. With no rows the and-state has all bits set.
  const aggregate_case cases[] = {
      {"no rows", {}, 0, 0, ~0ULL},
      {"folder without in-cloud keeps it", {{0x200, kFolder, 0}, {kInCloud | 0x400, kFile, 7}},
       7, kInCloud | 0x600, kInCloud},
      {"a file without in-cloud clears it", {{kInCloud, kFile, 2}, {0x400, kFile, 3}}, 5,
       kInCloud | 0x400, 0},
      {"all bits", {{~0ULL, kFile, 1}}, 1, ~0ULL, ~0ULL},
  };
  uint64_t next_id = 100;
  for (const aggregate_case& c : cases) {
    // A package root id of its own for each case keeps the rows of earlier cases out of the sums.
    uint64_t root = next_id++;
    for (const aggregate_row& r : c.rows) {
      row rr;
      rr.item_id = next_id++;
      rr.state = r.state;
      rr.mode = r.mode;
      rr.size = r.size;
      rr.pkg_root_id = root;
      ASSERT_EQ(insert_row(&ovd_, rr, false), 0);
    }
    iidb_lock_guard g(&ovd_, 0);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(iidb_get_stmt(&s, &ovd_, SID_PKG_AGGREGATE), 0);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(root));
    sqlite3_bind_int64(s, 2, 0);
    // An aggregate without grouping gives one row even when nothing matches, so the empty case
    // also expects SQLITE_ROW.
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << c.name;
    EXPECT_EQ(static_cast<uint64_t>(sqlite3_column_int64(s, 0)), c.sum) << c.name;
    EXPECT_EQ(static_cast<uint64_t>(sqlite3_column_int64(s, 1)), c.or_state) << c.name;
    EXPECT_EQ(static_cast<uint64_t>(sqlite3_column_int64(s, 2)), c.and_state) << c.name;
    iidb_release_stmt(s, SID_PKG_AGGREGATE);
  }
}

// The functions belong to each connection: a reopened db must have them too.
TEST(IidbAggregates, WorkAfterCloseAndReopen) {
  // Lives outside the loop, so the second and third rounds open the database that the first one
  // created.
  testing::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    ovd_state ovd;
    ASSERT_EQ(iidb_open(&ovd, dir.path().c_str()), 0);
    {
      // The inner block ends the guard before iidb_close runs.
      iidb_lock_guard g(&ovd, 0);
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(iidb_get_stmt(&s, &ovd, SID_PKG_AGGREGATE_MASKED), 0) << "round " << round;
      sqlite3_bind_int64(s, 1, 5);
      EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
      // With no rows the and-state has all bits set, which reads as -1 in SQLite's signed
      // integers.
      EXPECT_EQ(sqlite3_column_int64(s, 2), -1);
      iidb_release_stmt(s, SID_PKG_AGGREGATE_MASKED);
    }
    iidb_close(&ovd);
  }
}

}  // namespace
}  // namespace ovd
