// The item cache on its own: the answers of its probes and lookups as keys are queued, fetched,
// changed and written back, and the protocol of its key iterator.
#include "itemdb/iiproxy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "itemdb/iidb_services.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/iiproxy_fixture.h"
#include "itemdb/iiproxy_queries.h"
#include "support/log_capture.h"

namespace ovd::testing {
namespace {

constexpr uint64_t kRoot = 0x10;
constexpr uint64_t kDir = 0x11;
constexpr uint64_t kPkg = 0x12;
constexpr uint64_t kOwn = uint64_t{1} << 48;  // this device's alias

// Each test gets a new object, and with it a new daemon state with the item cache in front of its
// db, so nothing queued or cached in one test reaches the next.
class IiproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows 0x20 to 0x22 give no rank, and the range test below finds them at ranks equal to their
    // ids. The package members have ranks 0x30 to 0x32 for ids 0x23 to 0x25, so a mix-up of id and
    // rank shows.
    put_rows(db_.get(), {
                            {kRoot, 0, "/R/", kStateRootDir, kDirMode},
                            {kDir, kRoot, "d", 0, kDirMode},
                            {kPkg, kRoot, "p.pkg", kStatePkgRoot, kDirMode, kPkg},
                            {0x20, kRoot, "a"},
                            {0x21, kRoot, "b"},
                            {0x22, kDir, "c"},
                            {0x23, kPkg, "m1", kStateInPkg, kFileMode, kPkg, 0x30},
                            {0x24, kPkg, "m2", kStateInPkg, kFileMode, kPkg, 0x31},
                            {0x25, kPkg, "m3", kStateInPkg, kFileMode, kPkg, 0x32},
                        });
    // The counters start above the highest row id 0x25 and the highest rank 0x32, so what is given
    // out during a test follows the rows.
    db_->max_change_id = kOwn | 0x100;
    db_->max_local_rank = 0x100;
  }

  // A probe answers from the cache as it stands: served, known absent or in need of a fetch.
  // Without out the item goes into scratch, which dies with the call.
  int probe_id(uint64_t id, owned_item* out = nullptr) {
    owned_item scratch;
    return iiproxy_probe_item_by_id(db_.get(), out ? out->get() : scratch.get(), id);
  }
  int probe_name(uint64_t parent, const char* name, owned_item* out = nullptr) {
    owned_item scratch;
    return iiproxy_probe_item_by_filename(db_.get(), out ? out->get() : scratch.get(), parent,
                                          name);
  }
  // Unlike a probe, a lookup that misses loads the key from the db, so it can end in served or
  // absent.
  int lookup_id(uint64_t id, owned_item* out = nullptr) {
    owned_item scratch;
    return iiproxy_lookup_item_by_id(db_.get(), out ? out->get() : scratch.get(), id);
  }
  int lookup_name(uint64_t parent, const char* name, owned_item* out = nullptr) {
    owned_item scratch;
    return iiproxy_lookup_item_by_filename(db_.get(), out ? out->get() : scratch.get(), parent,
                                           name);
  }
  // A new item of this device in the cache.
  uint64_t insert(uint64_t parent, const char* name, uint64_t state = 0) {
    owned_item it;
    fill_row(it, {next_change_id(db_.get()), parent, name, state});
    // A second number, so that the change id differs from the item id.
    it->change_id = next_change_id(db_.get());
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot stand
    // in a function that returns one.
    EXPECT_EQ(iiproxy_insert_item(db_.get(), it.get()), 0);
    return it->item_id;
  }
  int fetch() { return iiproxy_fetch_items(db_.get(), 0); }

  daemon_db db_{true};
};

// ---- Misses, known absence and the changes of a message ----

TEST_F(IiproxyTest, AnUnseenIdMissesAndTheLookupLoadsIt) {
  const struct {
    uint64_t id;
    int lookup;
  } cases[] = {{0x20, kIiproxyServed}, {0x99, kIiproxyAbsent}};
  // 0x20 is a stored row and 0x99 is not. The second probe must repeat the lookup's answer, so
  // absence is remembered just as an item is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(probe_id(c.id), kIiproxyNeedsFetch);
    LogCapture log;
    EXPECT_EQ(lookup_id(c.id), c.lookup);
    EXPECT_TRUE(log.contains("gracefully handling cache miss"));
    EXPECT_EQ(probe_id(c.id), c.lookup) << "known after the fetch";
  }
  EXPECT_EQ(iiproxy_clear(db_.get()), 0);
  EXPECT_EQ(probe_id(0x99), kIiproxyNeedsFetch) << "forgotten with the cache";
}

TEST_F(IiproxyTest, AGenerationMadeInTheCacheIsFoundByOriginalAndName) {
  // The cache has no index for this key: the db answers, with what the cache holds written back.
  owned_item gen;
  fill_row(gen, {next_change_id(db_.get()), kOwn | 1, "a (conflict)"});
  gen->change_id = next_change_id(db_.get());
  // The original's id is kept in hardlink_id, so this record is found by the pair of 0x20 and "a
  // (conflict)".
  gen->hardlink_id = 0x20;
  ASSERT_EQ(iiproxy_insert_item(db_.get(), gen.get()), 0);
  const struct {
    const char* name;
    uint64_t original;
    int result;
  } cases[] = {
      {"a (conflict)", 0x20, 0}, {"b (conflict)", 0x20, ENOENT}, {"a (conflict)", 0x21, ENOENT}};
  // Both halves of the key must match: changing just the name or just the original gives ENOENT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owned_item probe;
    probe->hardlink_id = c.original;
    probe->filename = ::strdup(c.name);
    EXPECT_EQ(iidb_get_item(db_.get(), IIDB_KEY_HARDLINK_AND_NAME, probe.get(), 0), c.result);
    if (c.result == 0) {
      EXPECT_EQ(probe->item_id, gen->item_id);
    }
  }
}

TEST_F(IiproxyTest, NamesUnderAFolderMadeSinceTheLastReadAreKnownAbsent) {
  ASSERT_EQ(fetch(), 0);  // the db was read: its last item id is known
  // The new folder's id lies above the last item id read from the db, so no stored row can name it
  // as parent. kDir is a stored row whose children were not loaded, so its answer stays open.
  const uint64_t fresh = insert(kRoot, "new-dir");
  EXPECT_EQ(probe_name(fresh, "x"), kIiproxyAbsent) << "no db pass needed";
  EXPECT_EQ(probe_name(kDir, "x"), kIiproxyNeedsFetch) << "a stored folder may hold it";
}

TEST_F(IiproxyTest, StateQueuesAreBounded) {
  EXPECT_EQ(iiproxy_prepare_fetch_by_state(db_.get(), kStateNeedsFtr, 2), 0);
  // A state already queued keeps its first limit of 2, and the 5 is turned down.
  EXPECT_EQ(iiproxy_prepare_fetch_by_state(db_.get(), kStateNeedsFtr, 5), EALREADY);
  ASSERT_EQ(fetch(), 0);
  std::vector<uint64_t> ids;
  // No stored row has this state, so the fetched map starts empty. Of the three inserts it takes
  // w1 and w2 and leaves out w3.
  for (const char* n : {"w1", "w2", "w3"}) ids.push_back(insert(kRoot, n, kStateNeedsFtr));
  collected got;
  EXPECT_EQ(iiproxy_iterate_by_state(db_.get(), kStateNeedsFtr, collected::cb, &got),
            kIiproxyServed);
  EXPECT_EQ(got.ids(), std::vector<uint64_t>(ids.begin(), ids.begin() + 2))
      << "a full map takes no more ids";
}

TEST_F(IiproxyTest, RenameDeleteAndInsertKeepNamesAnswerable) {
  iiproxy_prepare_fetch_all_descendants(db_.get(), kRoot);
  ASSERT_EQ(fetch(), 0);

  // A rename: the old name needs the db again, and so do the old folder's children.
  owned_item a;
  ASSERT_EQ(lookup_id(0x20, &a), kIiproxyServed);
  a->parent_id = kDir;
  a.set_name("a2");
  // The move changes both the folder and the name, so both bits belong in the mask.
  ASSERT_EQ(iiproxy_update_item(db_.get(), a.get(), kFieldParentId | kFieldFilename), 0);
  EXPECT_EQ(probe_name(kRoot, "a"), kIiproxyNeedsFetch);
  EXPECT_EQ(probe_name(kDir, "a2"), kIiproxyServed);
  {
    LogCapture log;
    collected kids;
    // The children of kRoot were loaded above, but the rename made that list stale, so this call
    // reads the db again before it serves.
    EXPECT_EQ(iiproxy_iterate_children(db_.get(), kRoot, collected::cb, &kids, 0),
              kIiproxyServed);
    EXPECT_TRUE(log.contains("gracefully handling cache miss"));
    EXPECT_EQ(lookup_name(kRoot, "a"), kIiproxyAbsent) << "the rename was written back first";
  }

  // A delete: the id is known absent and the deletion is written back.
  EXPECT_EQ(iiproxy_delete_item(db_.get(), 0x21), 0);
  EXPECT_EQ(probe_id(0x21), kIiproxyAbsent);
  // The loop below reads the rows of the db itself, so the deletion has to be flushed before it
  // can show there.
  ASSERT_EQ(iiproxy_flush_items(db_.get(), 0), 0);
  for (const item_view& r : db_rows(db_.get())) EXPECT_NE(r.id, 0x21u);
  EXPECT_EQ(lookup_name(kRoot, "b"), kIiproxyAbsent);

  // An insert where a live item answers for the name: logged, and the name is the new item's.
  LogCapture log;
  // Row 0x22 is a live "c" in kDir, so two items now claim one place. The insert still succeeds.
  const uint64_t twin = insert(kDir, "c");
  EXPECT_TRUE(log.contains("collision with existing item i:0x0000000000000022"));
  owned_item got;
  EXPECT_EQ(probe_name(kDir, "c", &got), kIiproxyServed);
  EXPECT_EQ(got->item_id, twin);
}

TEST_F(IiproxyTest, ABlobOfNoBytesIsRefused) {
  // The item is loaded first, so the refusal below comes from the length of 0 and not from a
  // missing item.
  ASSERT_EQ(lookup_id(0x20), kIiproxyServed);
  const uint64_t id = 0x20;
  uint8_t sum[21] = {1};
  EXPECT_EQ(iiproxy_store_xattr_blob(db_.get(), &id, "x", sum, 0), EINVAL);
  // Starting at 1 makes sure that the 0 checked below was written by the call.
  uint64_t size = 1;
  uint8_t out[21];
  EXPECT_EQ(iiproxy_copy_xattr_blob(db_.get(), &id, &size, out), nullptr);
  EXPECT_EQ(size, 0u);
  owned_item a;
  ASSERT_EQ(probe_id(0x20, &a), kIiproxyServed);
  EXPECT_FALSE(a->state & kStateMeta) << "nothing changed";
}

// The ranges the cache hands over are the db's: low < rank <= high.
TEST_F(IiproxyTest, RangesEndWhereTheDbsEnd) {
  // These two loads cover the ranges asked for below, which is why a range without items is still
  // served and not a miss.
  iiproxy_prepare_fetch_by_pkg_id(db_.get(), kPkg);
  iiproxy_prepare_find_changes_in_local_range(db_.get(), 0);
  ASSERT_EQ(fetch(), 0);
  struct case_t {
    bool pkg;
    uint64_t low, high;
    std::vector<uint64_t> ids;
  };
  // 0x30..0x31 skips 0x23 at rank 0x30 and gives 0x24 at 0x31. A high rank of 0 leaves the range
  // open, so 0x20..0 gives 0x21 and 0x22; the package members at 0x30 to 0x32 are not among the
  // local changes.
  const case_t cases[] = {
      {true, 0x30, 0x31, {0x24}},
      {true, 0x2F, 0x32, {0x23, 0x24, 0x25}},
      {true, 0x32, 0x40, {}},
      {false, 0x11, 0x20, {0x20}},  // not 0x21, above the high rank
      {false, 0x20, 0, {0x21, 0x22}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
    collected got;
    int a = c.pkg ? iiproxy_iterate_pkg_contents(db_.get(), kPkg, c.low, c.high, collected::cb,
                                                 &got)
                  : iiproxy_iterate_changes_in_local_range(db_.get(), c.low, c.high,
                                                           collected::cb, &got);
    EXPECT_EQ(a, kIiproxyServed);
    EXPECT_EQ(got.ids(), c.ids);
  }
}

// Below what was loaded the db answers the range, and it must see the message's changes.
TEST_F(IiproxyTest, ARangeLeftToTheDbSeesTheMessagesChanges) {
  // Changes are loaded from 0x20 up while the query starts at 0x10. The item made afterwards has
  // the highest rank and must come last.
  iiproxy_prepare_find_changes_in_local_range(db_.get(), 0x20);
  ASSERT_EQ(fetch(), 0);
  const uint64_t made = insert(kRoot, "made-now");
  collected got;
  EXPECT_EQ(iidb_find_changes_in_local_range(db_.get(), 0x10, 0, collected::cb, &got, 0), 0);
  // An ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(got.ids().empty());
  EXPECT_EQ(got.ids().back(), made);
}

// ---- The key iterator ----

TEST_F(IiproxyTest, KeyIteratorGivesEachPhaseInOrder) {
  ovd_state* d = db_.get();
  // The keys are queued in another order than the iterator gives them, and id 3 goes in before id
  // 1 but comes out after it.
  iiproxy_prepare_find_changes_in_local_range(d, 5);
  iiproxy_prepare_fetch_by_id(d, 3);
  iiproxy_prepare_fetch_by_id(d, 1);
  iiproxy_prepare_fetch_by_filename(d, kRoot, "a");
  iiproxy_prepare_fetch_all_descendants(d, kDir);
  iiproxy_prepare_fetch_by_col_id(d, 7);
  iiproxy_prepare_fetch_by_state(d, kStateNeedsFtr, 4);
  iiproxy_prepare_fetch_by_pkg_id(d, 9);

  item_key_iterator it;
  it.cache = d->item_cache;
  // Phase 1 is the first. A phase ends when its own call answers ENOENT, which moves the iterator
  // on; a call that belongs to another phase gets EINVAL and leaves the iterator where it was.
  it.phase = 1;
  uint64_t v = 99;
  uint32_t max = 0;
  const char* name = nullptr;
  uint8_t sum[21];
  EXPECT_EQ(next_item_id(&it, &v), EINVAL) << "not its phase";
  EXPECT_EQ(next_min_local_rank(&it, &v), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(next_min_local_rank(&it, &v), ENOENT);
  EXPECT_EQ(v, 0u) << "zeroed at the end of the phase";
  EXPECT_EQ(next_min_local_rank(&it, &v), EINVAL) << "the phase is over";
  for (uint64_t want : {1, 3}) {
    EXPECT_EQ(next_item_id(&it, &v), 0);
    EXPECT_EQ(v, want);
  }
  EXPECT_EQ(next_item_id(&it, &v), ENOENT);
  // Parents and names are nested: the names of one parent are read until ENOENT before the next
  // parent is asked for. kDir comes without names, because its descendants were queued and not a
  // name in it.
  EXPECT_EQ(next_parent_id(&it, &v), 0);
  EXPECT_EQ(v, kRoot);
  EXPECT_EQ(next_filename(&it, &name), 0);
  EXPECT_STREQ(name, "a");
  EXPECT_EQ(next_filename(&it, &name), ENOENT);
  EXPECT_EQ(next_parent_id(&it, &v), 0);
  EXPECT_EQ(v, kDir);
  EXPECT_EQ(next_filename(&it, &name), ENOENT);
  EXPECT_EQ(next_parent_id(&it, &v), ENOENT);
  EXPECT_EQ(next_rec_query_root(&it, &v), 0);
  EXPECT_EQ(v, kDir);
  EXPECT_EQ(next_rec_query_root(&it, &v), ENOENT);
  // A phase with nothing queued still has to be asked once, or the iterator would stay in it.
  EXPECT_EQ(next_checksum(&it, sum), ENOENT) << "nothing queues checksums";
  EXPECT_EQ(next_col_id(&it, &v), 0);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(next_col_id(&it, &v), ENOENT);
  EXPECT_EQ(next_state_bitmap(&it, &v, &max), 0);
  EXPECT_EQ(v, kStateNeedsFtr);
  EXPECT_EQ(max, 4u);
  EXPECT_EQ(next_state_bitmap(&it, &v, &max), ENOENT);
  EXPECT_EQ(next_pkg_id(&it, &v), 0);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(next_pkg_id(&it, &v), ENOENT);
  EXPECT_EQ(it.phase, 0) << "the end";
  // Deletions belong to the write-back iterator, so this one refuses the call even at its end.
  EXPECT_EQ(next_deleted_item(&it, &v), EINVAL);
}

TEST_F(IiproxyTest, WriteBackIteratorGivesDeletionsChangesAndRemaps) {
  ovd_state* d = db_.get();
  ASSERT_EQ(lookup_id(0x20), kIiproxyServed);
  ASSERT_EQ(lookup_id(0x21), kIiproxyServed);
  const uint64_t made = insert(kRoot, "n");
  ASSERT_EQ(iiproxy_update_item_state(d, 0x21, 0, kStateInCloud), 0);
  ASSERT_EQ(iiproxy_delete_item(d, 0x20), 0);
  // 0x21 is both changed and remapped, so it must show up in two phases, once as a record and once
  // as the pair 0x21 and 0x77.
  ASSERT_EQ(iiproxy_remap_item_id(d, 0x21, 0x77, kStateDead), 0);

  item_key_iterator it = iiproxy_flush_iterator(d);
  uint64_t v = 0, w = 0, s = 0;
  item_info* rec = nullptr;
  int is_new = 0;
  EXPECT_EQ(next_updated_item(&it, &rec, &is_new, &s), EINVAL);
  EXPECT_EQ(next_deleted_item(&it, &v), 0);
  EXPECT_EQ(v, 0x20u);
  EXPECT_EQ(next_deleted_item(&it, &v), ENOENT);
  // The records do not follow the order of the calls: made was inserted before 0x21 was updated,
  // yet 0x21, the lower id, comes first.
  EXPECT_EQ(next_updated_item(&it, &rec, &is_new, &s), 0);
  EXPECT_EQ(rec->item_id, 0x21u);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(s, kFieldState);
  EXPECT_EQ(next_updated_item(&it, &rec, &is_new, &s), 0);
  EXPECT_EQ(rec->item_id, made);
  EXPECT_EQ(is_new, 1);
  EXPECT_EQ(next_updated_item(&it, &rec, &is_new, &s), ENOENT);
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(next_item_id_remap(&it, &v, &w, &s), 0);
  EXPECT_EQ(std::vector<uint64_t>({v, w, s}), std::vector<uint64_t>({0x21, 0x77, kStateDead}));
  EXPECT_EQ(next_item_id_remap(&it, &v, &w, &s), ENOENT);
  EXPECT_EQ(it.phase, 0);
}

// A db side that reads no key at all.
int reads_nothing(ovd_state*, item_key_iterator*, int) { return 0; }

TEST_F(IiproxyTest, AnIncompleteIterationFails) {
  iiproxy_prepare_fetch_by_id(db_.get(), 0x20);
  // reads_nothing returns 0 as if all went well, so the -1 comes from the cache noticing that its
  // iterator was not read to the end.
  const iiproxy_db_side lazy{reads_nothing, reads_nothing};
  // The installed pointer refers to a local, so it has to be taken back before the test ends.
  iiproxy_set_db_side(&lazy);
  LogCapture log;
  EXPECT_EQ(fetch(), -1);
  EXPECT_EQ(iiproxy_flush_items(db_.get(), 0), -1);
  iiproxy_set_db_side(nullptr);
  EXPECT_TRUE(log.contains("improper use of the item_key_iterator (incomplete iteration)"));
  EXPECT_EQ(probe_id(0x20), kIiproxyNeedsFetch) << "the key was not loaded";
}

// ---- Needed transfers: the cache serves one pass, the db the other ----

struct ftr_fakes {
  static int& failed_answer() {
    static int a = kIiproxyNeedsFetch;
    return a;
  }
  // The cache knows the needs-ftr items (0x30) but misses on failed-ftr.
  static int by_state(ovd_state*, uint64_t bits, iidb_item_cb cb, void* ctx) {
    if (bits != kStateNeedsFtr) return failed_answer();
    // The record lives on the stack and is gone after the callback, so collect keeps just its id.
    item_info ii{};
    ii.item_id = 0x30;
    ii.state = kStateNeedsFtr;
    cb(ctx, &ii);
    return kIiproxyServed;
  }
  static int collect(void* ctx, item_info* ii) {
    static_cast<std::vector<uint64_t>*>(ctx)->push_back(ii->item_id);
    return 0;
  }
};

TEST(IiproxyNeededFtrs, EachItemIsHandedOverOnce) {
  daemon_db d(true);
  // Both items are in the db, but the fake cache hands over 0x30 itself and misses on the failed
  // state. The db must add just 0x31; if it ran both passes, 0x30 would come twice.
  put_rows(d.get(), {{0x30, 0x10, "n", kStateNeedsFtr}, {0x31, 0x10, "f", kStateFailedFtr}});
  iidb_services s = iidb_default_services();
  s.by_state = ftr_fakes::by_state;
  s.item_needing_ftr = ftr_fakes::collect;
  iidb_set_services(&s);
  std::vector<uint64_t> got;
  EXPECT_EQ(iidb_iterate_needed_ftrs(d.get(), 0, &got), 0);
  iidb_set_services(nullptr);
  EXPECT_EQ(got, std::vector<uint64_t>({0x30, 0x31}));
}

}  // namespace
}  // namespace ovd::testing
