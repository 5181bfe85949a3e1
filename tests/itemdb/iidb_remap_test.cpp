/*
 * Checks how references to an item move when its id changes, in item_table, in shadow_table and
 * for its xattr blob, and which rows the sibling lookups and the local rank search return. The
 * remap tests store rows through add, call iidb_remap_item_id once and read single columns back
 * with col. The remap covers the references to an item only: the item's own row and the parent ids
 * of its children are left to the caller.
 */
#include "itemdb/iidb_remap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "itemdb/iidb_xattr.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item_rows_fixture.h"

namespace ovd {
namespace {

using testing::ItemRowsTest;
using testing::make_file;
using testing::owned_item;

// Both ids need more than 32 bits, so an id cut to 32 bits on its way to the db would show up in
// the comparisons.
constexpr uint64_t kOld = 0x0002000000000100;
constexpr uint64_t kNew = 0x0001000000000200;
constexpr uint64_t kGenParent = 0x0002000000000001;

class Remap : public ItemRowsTest {
 protected:
  // Sets the three columns that can refer to the remapped item. With shadow = 1 the row goes to
  // shadow_table, which lets one id have a row in each table.
  void add(uint64_t id, uint64_t parent, const char* name, uint64_t state, uint64_t hardlink,
           uint64_t root, uint64_t pkg, int shadow = 0) {
    owned_item it;
    make_file(it, id, parent, name, state);
    it->hardlink_id = hardlink;
    it->root_id = root;
    it->pkg_root_id = pkg;
    put(it.get(), shadow);
  }
  // Reads the stored column with plain SQL. Loading the item instead could return its shadow row
  // in place of the row being checked.
  long long col(const char* table, const char* column, uint64_t id) {
    return query_int(std::string("select ") + column + " from " + table +
                     " where item_id = " + std::to_string(id) + ";");
  }
};

TEST_F(Remap, EveryReferenceFollowsTheNewId) {
  // The item itself (its own row is the caller's), two losers, a remap entry pointing at it,
  // members under it as root and package, a shadow row of a member, and its blob.
  add(kOld, 5, "it", kStateRootDir | kStatePkgRoot, 0, 0, 0);
  add(0x301, kGenParent, "it (1)", 0, kOld, 0, 0);
  add(0x302, kGenParent, "it (2)", kStateDead, kOld, 0, 0);
  add(0x303, 5, "", kStateRemapEntry | kStateDead, kOld, kOld, kOld);
  add(0x304, kOld, "member", kStateInPkg | kStateShadowed, 0, kOld, kOld);
  add(0x304, kOld, "member shadow", kStateInPkg | kStateShadowed, kOld, kOld, kOld, 1);
  // None of its references is kOld, so this row must come out unchanged. It catches an update
  // whose condition is too wide.
  add(0x305, 5, "elsewhere", 0, 0x999, 0x998, 0x997);
  uint8_t sum[21] = {4};
  const uint8_t blob[] = {1, 2};
  uint64_t old_id = kOld;
  ASSERT_EQ(iidb_store_xattr_blob(&ovd_, &old_id, blob, sizeof blob, sum, 0), 0);

  // The state argument tells which references have to be searched: the root and package bits bring
  // in root_id and pkg_root_id, and hardlink_id follows in either case.
  ASSERT_EQ(iidb_remap_item_id(&ovd_, kOld, kNew, kStateRootDir | kStatePkgRoot, 0), 0);

  struct expect_case {
    const char* table;
    const char* column;
    uint64_t id;
    uint64_t value;
  };
  // The remap entry 0x303 refers to kOld in all three columns, yet only its root id changes.
  // Rewriting its hardlink id would make the entry point at the new id and lose the old one it
  // records.
  const expect_case cases[] = {
      {"item_table", "hardlink_id", 0x301, kNew},
      {"item_table", "hardlink_id", 0x302, kNew},
      {"item_table", "hardlink_id", 0x303, kOld},  // a remap entry keeps its target
      {"item_table", "root_id", 0x303, kNew},      // root ids follow for every row
      {"item_table", "pkg_root_id", 0x303, kOld},  // but not a remap entry's package
      {"item_table", "root_id", 0x304, kNew},
      {"item_table", "pkg_root_id", 0x304, kNew},
      {"item_table", "parent_id", 0x304, kOld},  // children are moved by the caller
      {"shadow_table", "root_id", 0x304, kNew},
      {"shadow_table", "pkg_root_id", 0x304, kNew},
      {"shadow_table", "hardlink_id", 0x304, kNew},
      {"item_table", "hardlink_id", 0x305, 0x999},
      {"item_table", "root_id", 0x305, 0x998},
      {"item_table", "pkg_root_id", 0x305, 0x997},
      {"item_table", "item_id", kOld, kOld},  // the item's own row is the caller's
  };
  for (const expect_case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column + " of " + std::to_string(c.id));
    EXPECT_EQ(col(c.table, c.column, c.id), static_cast<long long>(c.value));
  }
  uint64_t size = 0;
  uint64_t new_id = kNew;
  uint8_t got[21];
  // The blob comes back as an allocated copy that the caller must free.
  uint8_t* moved = iidb_copy_xattr_blob(&ovd_, &new_id, got, &size, 0);
  ASSERT_NE(moved, nullptr) << "the blob row moved to the new id";
  EXPECT_EQ(size, 2u);
  std::free(moved);

  // Looked up under the new id: the losers and the members.
  owned_item loser;
  ASSERT_EQ(iidb_get_item_by_hardlink_and_name(&ovd_, "it (1)", kNew, loser.get()), 0);
  EXPECT_EQ(loser->item_id, 0x301u);
  owned_item member;
  // The member is marked as shadowed, so loading it by id gives the row of shadow_table. Had the
  // remap updated item_table alone, readers would still meet the old id here.
  ASSERT_EQ(get_by_id(0x304, member), 0);
  EXPECT_STREQ(member->filename, "member shadow");
  EXPECT_EQ(member->pkg_root_id, kNew) << "the shadow row substituted carries the new ids";
  EXPECT_EQ(member->root_id, kNew);
}

TEST_F(Remap, PlainFileMovesOnlyHardlinkIds) {
  add(0x310, kGenParent, "f (1)", 0, kOld, kOld, kOld);
  // State 0 says that the item is neither a root nor a package, so the root and package columns
  // keep kOld even though they hold the very id being remapped.
  ASSERT_EQ(iidb_remap_item_id(&ovd_, kOld, kNew, 0, 0), 0);
  EXPECT_EQ(col("item_table", "hardlink_id", 0x310), static_cast<long long>(kNew));
  EXPECT_EQ(col("item_table", "root_id", 0x310), static_cast<long long>(kOld));
  EXPECT_EQ(col("item_table", "pkg_root_id", 0x310), static_cast<long long>(kOld));
}

TEST_F(Remap, ABlobAlreadyUnderTheNewIdIsKept) {
  uint8_t sum[21] = {};
  // The two blobs differ in size so that xattr_size shows which one survived: 2 is the blob that
  // was already under kNew, 1 would be the one moved over it.
  const uint8_t a[] = {1};
  const uint8_t b[] = {2, 2};
  uint64_t o = kOld;
  uint64_t n = kNew;
  ASSERT_EQ(iidb_store_xattr_blob(&ovd_, &o, a, sizeof a, sum, 0), 0);
  ASSERT_EQ(iidb_store_xattr_blob(&ovd_, &n, b, sizeof b, sum, 0), 0);
  ASSERT_EQ(iidb_remap_item_id(&ovd_, kOld, kNew, 0, 0), 0);
  EXPECT_EQ(query_int("select xattr_size from xattr_blobs where item_id = " +
                      std::to_string(kNew) + ";"),
            2);
}

TEST_F(Remap, SiblingLookups) {
  // Same file id in root 3: the asker, a live sibling, a package member, staged and dead rows.
  struct row {
    uint64_t id;
    uint64_t state;
    uint64_t pkg;
    uint64_t hardlink;
  };
  // All rows but 0x326 get file id 42. The rows 0x321 to 0x323 come before 0x324, so a lookup that
  // failed to skip one of them could return it instead.
  const row rows[] = {
      {0x320, 0, 0, 0x50},           {0x321, kStateStaged, 0, 0x50},
      {0x322, kStateDead, 0, 0x50},  {0x323, kStateInPkg, 0x9, 0x51},
      {0x324, 0, 0, 0x51},           {0x325, kStateNeedsCreation, 0, 0x51},
      {0x326, 0, 0, 0x52},
  };
  for (const row& r : rows) {
    owned_item it;
    make_file(it, r.id, 5, "s", r.state);
    it->file_id = r.id == 0x326 ? 0 : 42;
    it->pkg_root_id = r.pkg;
    it->hardlink_id = r.hardlink;
    put(it.get());
  }
  owned_item out;
  EXPECT_EQ(iidb_get_sibling_by_file_id(&ovd_, 0x324, 3, 42, out.get()), 0);
  EXPECT_EQ(out->item_id, 0x320u);
  // out is used again for the next lookup, so the fields of the last hit are released first.
  free_item_info_fields(out.get());
  // Staged, dead and package rows with the same file id are passed over, which leaves 0x324.
  EXPECT_EQ(iidb_get_sibling_by_file_id(&ovd_, 0x320, 3, 42, out.get()), 0);
  EXPECT_EQ(out->item_id, 0x324u);
  free_item_info_fields(out.get());
  EXPECT_EQ(iidb_get_sibling_by_file_id(&ovd_, 0x320, 4, 42, out.get()), ENOENT) << "other root";

  // Hard-link group 0x50: only the asker is live; group 0x51: a member needing creation is
  // skipped.
  free_item_info_fields(out.get());
  EXPECT_EQ(iidb_get_sibling_by_hardlink_id(&ovd_, 0x320, 0x50, out.get()), 0)
      << "a staged member is still a hard-link sibling";
  EXPECT_EQ(out->item_id, 0x321u);
  free_item_info_fields(out.get());
  // The hard-link lookup has looser rules than the one by file id: 0x323 is found although it is a
  // package member.
  EXPECT_EQ(iidb_get_sibling_by_hardlink_id(&ovd_, 0x324, 0x51, out.get()), 0);
  EXPECT_EQ(out->item_id, 0x323u);
  free_item_info_fields(out.get());
  // The group holds only the asker, which is never its own sibling.
  EXPECT_EQ(iidb_get_sibling_by_hardlink_id(&ovd_, 0x326, 0x52, out.get()), ENOENT);
}

TEST(LocalRankIndex, SearchGivesTheEntryOrItsInsertionPoint) {
  iiproxy_rank_entry entries[] = {{10, nullptr}, {20, nullptr}, {30, nullptr}};
  struct search_case {
    uint32_t count;
    uint64_t key;
    bool found;
    uint32_t index;
  };
  // The entries must be sorted by rank. On a miss the index is the place that keeps them sorted:
  // 25 belongs between 20 and 30, so it gives 2. For a key above all entries it equals the count
  // and is no valid entry. The largest 64-bit key must land at the end, where a signed comparison
  // would put it first.
  const search_case cases[] = {
      {3, 20, true, 1},  {3, 25, false, 2}, {3, 5, false, 0},   {3, 35, false, 3},
      {3, 10, true, 0},  {3, 30, true, 2},  {0, 10, false, 0},  {1, 10, true, 0},
      {2, 15, false, 1}, {3, 0xFFFFFFFFFFFFFFFF, false, 3},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.key);
    // 99 is no possible answer, so the check shows that the index is written on a hit and on a
    // miss alike.
    uint32_t index = 99;
    iiproxy_rank_entry* e = find_local_rank_entry(c.count, c.key, entries, &index);
    EXPECT_EQ(e != nullptr, c.found);
    if (e != nullptr) {
      EXPECT_EQ(e->local_rank, c.key);
    }
    EXPECT_EQ(index, c.index);
  }
}

}  // namespace
}  // namespace ovd
