/*
 * Checks the loser queries against a small set of item rows that SetUp inserts afresh for each
 * test. The rows differ in parent, state bits and original, so a query that drops one of its
 * filters returns a wrong id, count or size.
 */
#include "itemdb/iidb_losers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "itemdb/item_rows_fixture.h"

namespace ovd {
namespace {

using testing::ItemRowsTest;
using testing::make_file;
using testing::owned_item;

constexpr uint64_t kOriginal = 0x0001000000000400;

class Losers : public ItemRowsTest {
 protected:
  void loser(uint64_t id, uint64_t parent, uint64_t state, uint8_t sum, uint64_t size,
             uint64_t original = kOriginal) {
    owned_item it;
    make_file(it, id, parent, "loser", state);
    it->hardlink_id = original;
    it->checksum[0] = sum;
    it->size = size;
    put(it.get());
  }
  void SetUp() override {
    ItemRowsTest::SetUp();
    // Sizes are distinct multiples of ten and checksums differ in their first byte, so a sum or a
    // lookup shows which rows were used.
    loser(0x401, 0x0002000000000001, 0, 1, 10);
    loser(0x402, 1, kStateFault, 2, 20);                  // alias 0 is a generation parent too
    loser(0x403, 0x0003000000000001, kStateDead, 3, 30);  // dead
    loser(0x404, 0x0001000000000002, 0, 4, 40);           // not a generation parent
    loser(0x405, 0x0002000000000001, kStateStaged, 5, 50, 0x999);  // another original
  }
};

TEST_F(Losers, ListingByRequiredAndExcludedBits) {
  struct list_case {
    const char* what;
    uint64_t required, excluded;
    std::vector<uint64_t> ids;
  };
  // Required bits match if at least one is set, and 0 requires nothing: 0x402 has only the fault
  // bit yet satisfies fault or dead.
  const list_case cases[] = {
      {"everything", 0, 0, {0x401, 0x402, 0x403}},
      {"dead excluded", 0, kStateDead, {0x401, 0x402}},
      {"fault required", kStateFault, 0, {0x402}},
      {"fault or dead required, dead excluded", kStateFault | kStateDead, kStateDead, {0x402}},
      {"nothing matches", kStateStaged, 0, {}},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stale entry proves that the call replaces the vector's contents, even when nothing
    // matches.
    std::vector<uint64_t> ids{0xBAD};
    ASSERT_EQ(iidb_get_loser_ids_for_original(&ovd_, kOriginal, c.required, c.excluded, &ids, 0),
              0);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Losers, SeventeenLosersAreAllListed) {
  // A separate original keeps the rows from SetUp out of the count.
  for (uint64_t i = 0; i < 17; ++i) loser(0x500 + i, 0x0002000000000001, 0, 9, 1, 0x777);
  std::vector<uint64_t> ids;
  ASSERT_EQ(iidb_get_loser_ids_for_original(&ovd_, 0x777, 0, kStateDead, &ids, 0), 0);
  EXPECT_EQ(ids.size(), 17u);
}

TEST_F(Losers, PointQueries) {
  uint8_t sum[21] = {3};
  uint64_t id = 1;
  EXPECT_EQ(iidb_get_loser_id_for_original_and_checksum(&ovd_, kOriginal, sum, &id, 0), 0);
  EXPECT_EQ(id, 0x403u) << "a dead loser is found by its checksum";
  // Checksum 4 belongs to 0x404, which has this original but no generation parent, so the lookup
  // misses and resets id to 0.
  sum[0] = 4;
  EXPECT_EQ(iidb_get_loser_id_for_original_and_checksum(&ovd_, kOriginal, sum, &id, 0), ENOENT);
  EXPECT_EQ(id, 0u);

  bool has = true;
  ASSERT_EQ(iidb_original_item_has_losers(&ovd_, kOriginal, kStateDead, &has), 0);
  EXPECT_TRUE(has);
  // The only loser of 0x999 is staged, so excluding that bit leaves none.
  ASSERT_EQ(iidb_original_item_has_losers(&ovd_, 0x999, kStateStaged, &has), 0);
  EXPECT_FALSE(has);

  uint64_t count = 0;
  uint64_t size = 0;
  ASSERT_EQ(iidb_get_loser_count_and_size(&ovd_, kStateDead, &count, &size), 0);
  EXPECT_EQ(count, 3u);  // 0x401, 0x402 and 0x405
  // 10 + 20 + 50, across both originals.
  EXPECT_EQ(size, 80u);
  // The mask keeps the low 48 bits, so parents 1 and 0x0002000000000001 both match; 0x404 stays
  // but is not counted.
  ASSERT_EQ(exec("delete from item_table where (parent_id & 281474976710655) == 1;"), SQLITE_OK);
  ASSERT_EQ(iidb_get_loser_count_and_size(&ovd_, 0, &count, &size), 0);
  EXPECT_EQ(count, 0u) << "no losers: nothing counted, sum 0";
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace ovd
