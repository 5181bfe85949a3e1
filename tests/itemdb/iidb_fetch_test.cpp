// The item cache's batch loader: what one pass over the queued keys loads, and what it hands to
// the cache when a key cannot be read.
#include "itemdb/iidb_fetch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "itemdb/iidb_xattr.h"
#include "itemdb/iiproxy_queries.h"
#include "itemdb/iiproxy_fixture.h"
#include "support/log_capture.h"

namespace ovd::testing {
namespace {

constexpr uint64_t kRoot = 0x10;
constexpr uint64_t kPkg = 0x12;

class BatchLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<item_row> rows = {
        {kRoot, 0, "/R/", kStateRootDir, kDirMode},
        {kPkg, kRoot, "p.pkg", kStatePkgRoot, kDirMode},
        {0x20, kPkg, "m1", kStateInPkg, kFileMode, kPkg},
        {0x21, kPkg, "m2", kStateInPkg, kFileMode, kPkg},
        {0x22, kPkg, "m3", kStateInPkg, kFileMode, kPkg},
        {0x23, kPkg, "late", kStateInPkg, kFileMode, kPkg, 0x500},  // above the valid rank
        // One place holding a live item, a tombstone and a duplicate.
        {0x30, kRoot, "x", 0},
        {0x31, kRoot, "x", kStateDead},
        {0x32, kRoot, "x", kStateIsDup},
        {0x33, kRoot, "meta", kStateMeta},
    };
    for (uint64_t i = 0; i < 10; ++i)
      rows.push_back({0x40 + i, kRoot, "w", kStateNeedsFtr});
    put_rows(db_.get(), rows);
    db_->last_valid_local_rank = 0x400;
    const uint64_t id = 0x33;
    uint8_t sum[21] = {1, 2, 3};
    ASSERT_EQ(iidb_store_xattr_blob(db_.get(), &id, "blob", 4, sum, 0), 0);
    db_->max_change_id = (uint64_t{1} << 48) | 0x100;
  }

  int probe_id(uint64_t id, owned_item* out = nullptr) {
    owned_item scratch;
    return iiproxy_probe_item_by_id(db_.get(), out ? out->get() : scratch.get(), id);
  }
  // The number the pass says it loaded.
  static int loaded(const LogCapture& log) {
    for (const std::string& l : log.lines()) {
      auto at = l.find("fetched ");
      if (at != std::string::npos && l.find("items from the iidb") != std::string::npos)
        return std::stoi(l.substr(at + 8));
    }
    return -1;
  }

  daemon_db db_{true};
};

TEST_F(BatchLoader, AStateKeyLoadsUpToItsMaximum) {
  ASSERT_EQ(iiproxy_prepare_fetch_by_state(db_.get(), kStateNeedsFtr, 3), 0);
  LogCapture log;
  ASSERT_EQ(iiproxy_fetch_items(db_.get(), 0), 0);
  EXPECT_EQ(loaded(log), 3);
  int cached = 0;
  for (uint64_t i = 0; i < 10; ++i) cached += probe_id(0x40 + i) == kIiproxyServed;
  EXPECT_EQ(cached, 3);
}

TEST_F(BatchLoader, AnAbsentIdLoadsNothingAndIsNoFailure) {
  ASSERT_EQ(iiproxy_prepare_fetch_by_id(db_.get(), 0x99), 0);
  LogCapture log;
  EXPECT_EQ(iiproxy_fetch_items(db_.get(), 0), 0);
  EXPECT_EQ(loaded(log), 0);
  EXPECT_EQ(probe_id(0x99), kIiproxyAbsent);
}

TEST_F(BatchLoader, AMemberBringsItsPackageWholeAndOnce) {
  ASSERT_EQ(iiproxy_prepare_fetch_by_id(db_.get(), 0x20), 0);
  ASSERT_EQ(iiproxy_prepare_fetch_by_id(db_.get(), 0x21), 0);
  LogCapture log;
  ASSERT_EQ(iiproxy_fetch_items(db_.get(), 0), 0);
  // The two by id, then the package once: its root and the members up to the valid rank.
  EXPECT_EQ(loaded(log), 2 + 1 + 3);
  for (uint64_t id : {kPkg, uint64_t{0x20}, uint64_t{0x21}, uint64_t{0x22}})
    EXPECT_EQ(probe_id(id), kIiproxyServed) << id;
  EXPECT_EQ(probe_id(0x23), kIiproxyNeedsFetch) << "above the last valid rank";
}

TEST_F(BatchLoader, AMetaItemComesWithItsBlob) {
  ASSERT_EQ(iiproxy_prepare_fetch_by_id(db_.get(), 0x33), 0);
  ASSERT_EQ(iiproxy_prepare_fetch_by_id(db_.get(), 0x30), 0);
  ASSERT_EQ(iiproxy_fetch_items(db_.get(), 0), 0);
  owned_item meta, plain;
  ASSERT_EQ(probe_id(0x33, &meta), kIiproxyServed);
  ASSERT_EQ(probe_id(0x30, &plain), kIiproxyServed);
  ASSERT_NE(meta->xattr_blob, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(meta->xattr_blob), meta->xattr_size), "blob");
  ASSERT_NE(meta->xattr_checksum, nullptr);
  EXPECT_EQ(meta->xattr_checksum[2], 3);
  EXPECT_EQ(plain->xattr_blob, nullptr);
  EXPECT_EQ(plain->xattr_checksum, nullptr);
}

// The db may hold several rows at one place: they all load, and the live one answers the name.
TEST_F(BatchLoader, RowsSharingAPlaceAllLoad) {
  const struct {
    const char* name;
    bool by_name;
  } cases[] = {{"by name", true}, {"as descendants", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(iiproxy_clear(db_.get()), 0);
    if (c.by_name)
      ASSERT_EQ(iiproxy_prepare_fetch_by_filename(db_.get(), kRoot, "x"), 0);
    else
      ASSERT_EQ(iiproxy_prepare_fetch_all_descendants(db_.get(), kRoot), 0);
    iiproxy_prepare_fetch_by_id(db_.get(), 0x32);
    ASSERT_EQ(iiproxy_fetch_items(db_.get(), 0), 0);
    for (uint64_t id : {0x30, 0x31, 0x32}) EXPECT_EQ(probe_id(id), kIiproxyServed) << id;
    owned_item at;
    ASSERT_EQ(iiproxy_probe_item_by_filename(db_.get(), at.get(), kRoot, "x"), kIiproxyServed);
    EXPECT_EQ(at->item_id, 0x30u);
    collected kids;
    EXPECT_EQ(iiproxy_iterate_children(db_.get(), kRoot, collected::cb, &kids,
                                       IIDB_ITER_WITH_DEAD),
              kIiproxyServed);
    collected db_kids;
    iiproxy* keep = db_->item_cache;
    db_->item_cache = nullptr;
    EXPECT_EQ(iidb_iterate_children(db_.get(), kRoot, collected::cb, &db_kids,
                                    IIDB_ITER_WITH_DEAD),
              0);
    db_->item_cache = keep;
    EXPECT_EQ(kids.by_name(), db_kids.by_name()) << "the tombstone among them";
  }
}

// While the pass reads the db, the cache is not asked: it holds work the db does not have yet.
TEST_F(BatchLoader, ThePassReadsTheDbNotTheCache) {
  ASSERT_EQ(iiproxy_prepare_fetch_all_descendants(db_.get(), kRoot), 0);
  ASSERT_EQ(iiproxy_fetch_items(db_.get(), 0), 0);
  owned_item it;
  fill_row(it, {(uint64_t{1} << 48) | 0x200, kRoot, "unwritten"});
  ASSERT_EQ(iiproxy_insert_item(db_.get(), it.get()), 0);
  ASSERT_EQ(iiproxy_prepare_fetch_all_descendants(db_.get(), kRoot), 0);
  LogCapture log;
  ASSERT_EQ(iiproxy_fetch_items(db_.get(), 0), 0);
  // Every row below the root but the duplicate (never a child), then the package its members
  // belong to (its root and three members) again; an item read from the cache would be one more.
  EXPECT_EQ(loaded(log), static_cast<int>(db_rows(db_.get()).size()) - 2 + 4);
  EXPECT_TRUE(log.contains("for the iiproxy"));
}

TEST_F(BatchLoader, AKeyThatCannotBeReadHandsNothingToTheCache) {
  {
    // A damaged row: its checksum column is gone.
    iidb_lock_guard g(db_.get(), 0);
    ASSERT_EQ(sqlite3_exec(db_->db->conn, "update item_table set checksum = null where item_id = 34;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_EQ(iiproxy_prepare_fetch_by_id(db_.get(), 0x30), 0);
  ASSERT_EQ(iiproxy_prepare_fetch_by_id(db_.get(), 0x22), 0);  // row 34
  LogCapture log;
  EXPECT_EQ(iiproxy_fetch_items(db_.get(), 0), -1);
  EXPECT_TRUE(log.contains("failed getting item by item-id 0x0000000000000022"));
  EXPECT_EQ(probe_id(0x30), kIiproxyNeedsFetch) << "read before the failure, yet not kept";
  EXPECT_FALSE(db_->item_cache_suspended) << "the cache is back";
}

}  // namespace
}  // namespace ovd::testing
