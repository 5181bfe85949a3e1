/*
 * Checks how item rows are updated, deleted and shadowed, by writing through the daemon's calls
 * and reading the rows back. A field mask picks the columns an update writes; tests compare the
 * row with an expected record as text, or query a column directly. update_item_unsafe runs under a
 * db lock taken by the caller, while iidb_update_item is called without it unless IIDB_LOCK_HELD
 * is passed. Later tests cover local ranks during the write-back, the observer told of visible
 * changes, and two threads at work on one database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/item_status.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item_rows_fixture.h"
#include "platform/omnivel/test_hooks.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace ovd {
namespace {

using testing::ItemRowsTest;
using testing::make_file;
using testing::owned_item;

constexpr uint64_t kParent = 0x0001000000000005;
// Every field bit that names a column.
constexpr uint64_t kAllColumns = 0x0FFFFE;

// Every stored column of a record, as text, so that a difference names the column.
std::string row_text(const item_info& ii) {
  // A text too long for the buffer is cut at its end, where the membership ids stand. The rows
  // here are far shorter.
  char buf[1024];
  std::string members;
  const uint64_t* ids = item_membership_ids(&ii);
  // The ids may be absent, and the total covers both counts: 2 and 1 in the changed record give
  // three ids.
  for (uint32_t i = 0; ids != nullptr && i < item_membership_total(&ii); ++i)
    members += std::to_string(ids[i]) + ",";
  std::snprintf(buf, sizeof buf,
                "change=%llx rank=%llu parent=%llx root=%llx file=%llx owner=%u editor=%llx "
                "size=%llu ea=%llu name=%s local=%s sum0=%u state=%llx type=%d mtime=%lld "
                "mode=%o pkg=%llx hard=%llx members=%u/%u:%s",
                (unsigned long long)ii.change_id, (unsigned long long)ii.local_rank,
                (unsigned long long)ii.parent_id, (unsigned long long)ii.root_id,
                (unsigned long long)ii.file_id, ii.owner_id, (unsigned long long)ii.last_editor_id,
                (unsigned long long)ii.size, (unsigned long long)ii.xattr_size,
                ii.filename ? ii.filename : "(none)", ii.local_filename ? ii.local_filename : "(none)",
                ii.checksum[0], (unsigned long long)ii.state, ii.type_id, (long long)ii.mtime,
                ii.mode, (unsigned long long)ii.pkg_root_id, (unsigned long long)ii.hardlink_id,
                ii.pos_membership_count, ii.rem_membership_count, members.c_str());
  return buf;
}

// The base row and a version in which every field differs.
void make_base(owned_item& b) {
  // The item id and the parent are the same in every use of the base row; make_changed keeps the
  // id, since that is what finds the row, and moves the parent by one.
  make_file(b, 0x200, kParent, "base");
  b.set_local_name("base-local");
  b->size = 10;
  b->xattr_size = 1;
  b->checksum[0] = 1;
  b->mtime = 100;
  b->pos_membership_count = 1;
  // A single membership is stored in the record itself; the changed record's three need an array.
  // An update of the memberships thus also goes from one form to the other.
  b->membership = 0x11;
}

void make_changed(owned_item& m) {
  make_file(m, 0x200, kParent + 1, "changed");
  m->change_id = 0x9999;
  m->local_rank = 0x777;
  m->root_id = 0x33;
  m->file_id = 0x44;
  m->owner_id = 9;
  m->last_editor_id = 0x0002000000000001;
  m->size = 20;
  m->xattr_size = 2;
  m.set_local_name("changed-local");
  // row_text prints only the first checksum byte, so that is the byte which has to differ.
  m->checksum[0] = 2;
  m->state = kStateFault | kStateMeta;
  m->type_id = 3;
  m->mtime = 200;
  // Printed in octal by row_text, this is 40755, a directory's mode.
  m->mode = 0x41ed;
  m->pkg_root_id = 0x55;
  m->hardlink_id = 0x66;
  m->pos_membership_count = 2;
  m->rem_membership_count = 1;
  // Room for the three ids that the two counts above add up to, at 8 bytes each. The record keeps
  // the pointer, so the array must outlive this function.
  auto* ids = static_cast<uint64_t*>(std::malloc(3 * 8));
  ids[0] = 0x21;
  ids[1] = 0x22;
  ids[2] = 0x23;
  m->membership_array = ids;
}

class ItemUpdates : public ItemRowsTest {
 protected:
  // Puts the base row back as it was.
  void reset_row(owned_item& base) {
    // The row is deleted and inserted anew, so columns written under one mask can't hide a mistake
    // under the next.
    ASSERT_EQ(delete_item(&ovd_, 0x200, 0, 0), 0);
    put(base.get());
  }
  // The default flags ask for the row of the item table even when its state bits would make a
  // plain lookup hide it or answer with a shadow.
  std::string read_back(uint64_t id, int flags = IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW) {
    owned_item r;
    EXPECT_EQ(get_by_id(id, r, flags), 0);
    return row_text(r.ii);
  }
};

TEST_F(ItemUpdates, EachFieldAloneAndAllTogetherReadBackEqual) {
  owned_item base;
  make_base(base);
  owned_item changed;
  make_changed(changed);
  put(base.get());

  const uint64_t fields[] = {
      kFieldChangeId,   kFieldLocalRank, kFieldParentId,    kFieldFileId,      kFieldOwnerId,
      kFieldSize,       kFieldFilename,  kFieldLocalFilename, kFieldChecksum,  kFieldTypeId,
      kFieldState,      kFieldModTime,   kFieldMode,        kFieldPkgRootId,   kFieldHardlinkId,
      kFieldMemberships, kFieldLastEditorId, kFieldRootId,  kFieldEaSize,
      kFieldParentId | kFieldFilename | kFieldMemberships | kFieldState,
      kAllColumns,
  };
  for (uint64_t mask : fields) {
    SCOPED_TRACE(mask);
    reset_row(base);
    owned_item expected;
    ASSERT_EQ(copy_item_info(expected.get(), base.get()), 0);
    // The expected record is the base with only the masked fields taken from the changed one. With
    // kFieldSize, size becomes 20 and the name stays "base"; an update that wrote one column too
    // many or too few gives a different text.
    ASSERT_EQ(copy_item_info_fields(mask, changed.get(), expected.get()), 0);
    {
      // The caller has to hold the db lock for update_item_unsafe, which does not get a flag for
      // it. The block ends the lock before the row is read back.
      iidb_lock_guard g(&ovd_, 0);
      ASSERT_EQ(update_item_unsafe(changed.get(), &ovd_, mask, 0, IIDB_NO_STATUS_NOTE), 0);
    }
    EXPECT_EQ(read_back(0x200), row_text(expected.ii));
  }
}

TEST_F(ItemUpdates, MasksWithoutColumnsWriteNothing) {
  owned_item base;
  make_base(base);
  put(base.get());
  const std::string before = read_back(0x200);
  owned_item changed;
  make_changed(changed);
  size_t built = 0;
  {
    iidb_lock_guard g(&ovd_, 0);
    // Built UPDATE statements are kept in update_stmts. An unchanged size shows that these masks
    // return before any SQL is made, which an unchanged row alone would not show.
    built = ovd_.db->update_stmts.size();
    for (uint64_t mask : {uint64_t{0}, kFieldItemId, kFieldBlob, kFieldStoredState,
                          kFieldItemId | kFieldBlob | kFieldStoredState})
      EXPECT_EQ(update_item_unsafe(changed.get(), &ovd_, mask, 0, 0), 0);
    EXPECT_EQ(ovd_.db->update_stmts.size(), built) << "no UPDATE statement was built";
  }
  EXPECT_EQ(read_back(0x200), before);
}

TEST_F(ItemUpdates, NewChangeIdBringsANewLocalRank) {
  owned_item it;
  make_base(it);
  put(it.get());
  it->change_id = 0x5000;
  // max_local_rank is the next rank to be given out, so it is read before the update and expected
  // in the record afterwards.
  const uint64_t next = ovd_.max_local_rank;
  ASSERT_EQ(iidb_update_item(&ovd_, it.get(), kFieldChangeId, 0), 0);
  EXPECT_EQ(it->local_rank, next);
  owned_item r;
  ASSERT_EQ(get_by_id(0x200, r), 0);
  EXPECT_EQ(r->change_id, 0x5000u);
  EXPECT_EQ(r->local_rank, next) << "the mask gained the local rank";

  // The write-back (db lock held, cache suspended) keeps a record's rank; one without gets one.
  {
    iidb_lock_guard g(&ovd_, 0);
    // The held db lock and the suspended cache together are how the write-back looks to
    // iidb_update_item.
    ovd_.item_cache_suspended = true;
    it->change_id = 0x5001;
    it->local_rank = 0x4242;
    ASSERT_EQ(iidb_update_item(&ovd_, it.get(), kFieldChangeId, IIDB_LOCK_HELD), 0);
    EXPECT_EQ(it->local_rank, 0x4242u);
    it->change_id = 0x5002;
    it->local_rank = 0;
    ASSERT_EQ(iidb_update_item(&ovd_, it.get(), kFieldChangeId, IIDB_LOCK_HELD), 0);
    // next + 1 and not next + 2: keeping 0x4242 above did not use up a rank.
    EXPECT_EQ(it->local_rank, next + 1);
    ovd_.item_cache_suspended = false;
  }
  ASSERT_EQ(get_by_id(0x200, r), 0);
  EXPECT_EQ(r->local_rank, next + 1);
}

// Another thread's change made while the write-back runs is a new change: it needs a new rank.
TEST_F(ItemUpdates, ChangeFromAnotherThreadDuringWriteBackGetsANewRank) {
  owned_item it;
  make_base(it);
  put(it.get());
  // A rank that is not zero would be kept if this update were taken for the write-back's own, so 7
  // must be replaced.
  it->local_rank = 7;
  std::atomic<bool> reached{false};
  omnivel::set_test_hook_receiver([&](std::string_view t) {
    if (t.find("about-to-update") != std::string_view::npos) reached = true;
  });
  std::thread other;
  uint64_t next = 0;
  {
    // What the write-back holds while it runs.
    iidb_lock_guard g(&ovd_, 0);
    ovd_.item_cache_suspended = true;
    next = ovd_.max_local_rank;
    // From here until the join the record belongs to the other thread. Its call passes no
    // IIDB_LOCK_HELD, so it must wait for the db lock held here.
    other = std::thread([this, &it] {
      it->change_id = 0x7000;
      EXPECT_EQ(iidb_update_item(&ovd_, it.get(), kFieldChangeId, 0), 0);
    });
    ASSERT_TRUE(testing::wait_until([&] { return reached.load(); }));
    // The other thread decides on its rank before it waits for the db lock: once it has taken
    // one, the write-back may end.
    ASSERT_TRUE(testing::wait_until([&] {
      // max_local_rank is read under state_lock because the other thread changes it meanwhile.
      std::lock_guard<std::mutex> sg(ovd_.state_lock);
      return ovd_.max_local_rank != next;
    }));
    // The mark is taken back while the db lock is still held, so the waiting update runs after the
    // suspension has ended.
    ovd_.item_cache_suspended = false;
  }
  other.join();
  // The receiver holds a reference to reached, so it is removed before that variable goes away.
  omnivel::set_test_hook_receiver({});
  EXPECT_EQ(it->local_rank, next);
  owned_item r;
  ASSERT_EQ(get_by_id(0x200, r), 0);
  EXPECT_EQ(r->local_rank, next);
}

TEST_F(ItemUpdates, UpdatesCountAndUnlockedRecordsAreWrittenWithAWarning) {
  owned_item it;
  make_base(it);
  put(it.get());
  testing::LogCapture log;
  const int before = ovd_.db->changes;
  it->size = 77;
  // No item lock was taken for the record. That only adds the warning; the row is still written
  // and counted.
  ASSERT_EQ(iidb_update_item(&ovd_, it.get(), kFieldSize, 0), 0);
  EXPECT_EQ(ovd_.db->changes, before + 1);
  EXPECT_TRUE(log.contains("unlocked! fields (")) << "the record holds no item lock";
  owned_item r;
  ASSERT_EQ(get_by_id(0x200, r), 0);
  EXPECT_EQ(r->size, 77u);
}

TEST_F(ItemUpdates, StateBitsChangeInTheRowOnly) {
  owned_item it;
  make_file(it, 0x210, kParent, "s", kStateFault | kStateNeedsFtr);
  put(it.get());
  struct state_case {
    const char* what;
    uint64_t clear, set, expect;
  };
  // The cases build on each other, each starting from the state the one before left. After "set
  // one" the row holds fault and in-ftr; "clear and set" removes both and leaves only staged.
  const state_case cases[] = {
      {"nothing", 0, 0, kStateFault | kStateNeedsFtr},
      {"clear one", kStateNeedsFtr, 0, kStateFault},
      {"set one", 0, kStateInFtr, kStateFault | kStateInFtr},
      {"clear and set", kStateFault | kStateInFtr, kStateStaged, kStateStaged},
      {"transient bits are not filtered", 0, kStateScanned, kStateStaged | kStateScanned},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = ovd_.db->changes;
    ASSERT_EQ(iidb_update_item_state(&ovd_, 0x210, c.clear, c.set, 0), 0);
    EXPECT_EQ(ovd_.db->changes, before) << "not counted";
    // 528 is 0x210 in decimal. The column is read directly, so no reading code can filter the
    // bits.
    EXPECT_EQ(query_int("select state from item_table where item_id = 528;"),
              static_cast<long long>(c.expect));
  }
}

TEST_F(ItemUpdates, DeleteRemovesOneRowAndCounts) {
  put_file(0x220, kParent, "x");
  put_file(0x221, kParent, "y");
  const int before = ovd_.db->changes;
  ASSERT_EQ(iidb_delete_item(&ovd_, 0x220, 0), 0);
  EXPECT_EQ(ovd_.db->changes, before + 1);
  owned_item r;
  // Tombstones are asked for as well, so ENOENT means the row is gone and not just marked dead.
  EXPECT_EQ(get_by_id(0x220, r, IIDB_WITH_DEAD), ENOENT);
  EXPECT_EQ(get_by_id(0x221, r), 0);
  EXPECT_EQ(iidb_delete_item(&ovd_, 0x220, 0), 0) << "deleting a missing row is no failure";
}

TEST_F(ItemUpdates, ShadowRowsLiveBesideTheLiveRow) {
  owned_item live;
  make_file(live, 0x230, kParent, "live");
  put(live.get());
  owned_item shadow;
  make_file(shadow, 0x230, kParent, "shadow copy");
  // The insert sets the shadowed bit in the shadow's record only. The live row has to be marked
  // separately, as done next, before lookups by id are expected to answer with the shadow.
  ASSERT_EQ(iidb_insert_shadow_item(&ovd_, shadow.get()), 0);
  EXPECT_TRUE(shadow->state & kStateShadowed);
  live->state |= kStateShadowed;
  ASSERT_EQ(iidb_update_item(&ovd_, live.get(), kFieldState, 0), 0);

  owned_item r;
  ASSERT_EQ(get_by_id(0x230, r), 0);
  EXPECT_STREQ(r->filename, "shadow copy");

  shadow->size = 4444;
  shadow.set_name("renamed shadow");
  ASSERT_EQ(iidb_update_shadow_item(&ovd_, shadow.get(), kFieldSize | kFieldFilename, 0), 0);
  ASSERT_EQ(get_by_id(0x230, r), 0);
  EXPECT_STREQ(r->filename, "renamed shadow");
  EXPECT_EQ(r->size, 4444u);
  // With IIDB_KEEP_LIVE_ROW the lookup stays with the live row, which proves that the shadow's
  // update did not reach it although both have the same id.
  ASSERT_EQ(get_by_id(0x230, r, IIDB_KEEP_LIVE_ROW), 0);
  EXPECT_STREQ(r->filename, "live") << "the live row is untouched";

  ASSERT_EQ(iidb_delete_shadow_item(shadow.get(), 0, &ovd_), 0);
  EXPECT_FALSE(shadow->state & kStateShadowed);
  EXPECT_EQ(query_int("select count(*) from shadow_table;"), 0);
  // The live row still says shadowed until its owner writes it: it is read as it is.
  ASSERT_EQ(get_by_id(0x230, r), 0);
  EXPECT_STREQ(r->filename, "live");
}

std::vector<uint64_t> g_noted;
void note_id(ovd_state*, const item_info* ii, int) { g_noted.push_back(ii->item_id); }

TEST_F(ItemUpdates, ClientsHearOfVisibleChangesOfLiveRows) {
  owned_item it;
  make_file(it, 0x240, kParent, "n");
  put(it.get());
  owned_item orphan;
  make_file(orphan, 0x241, kParent, "o", kStateOrphan);
  put(orphan.get());
  g_noted.clear();
  // Set only after both rows are stored, so their inserts are not among the noted ids.
  set_item_status_observer(note_id);
  struct note_case {
    const char* what;
    item_info* ii;
    uint64_t mask;
    int shadow;
    int flags;
    bool told;
  };
  // A change of name, parent or state is told, a change of size is not. The last two rows show
  // that the quiet flag and an orphaned item each silence a state change that would otherwise be
  // told.
  const note_case cases[] = {
      {"size only", it.get(), kFieldSize, 0, 0, false},
      {"name", it.get(), kFieldFilename, 0, 0, true},
      {"parent", it.get(), kFieldParentId, 0, 0, true},
      {"state", it.get(), kFieldState, 0, 0, true},
      {"quiet flag", it.get(), kFieldState, 0, IIDB_NO_STATUS_NOTE, false},
      {"orphan", orphan.get(), kFieldState, 0, 0, false},
  };
  for (const note_case& c : cases) {
    SCOPED_TRACE(c.what);
    g_noted.clear();
    iidb_lock_guard g(&ovd_, 0);
    ASSERT_EQ(update_item_unsafe(c.ii, &ovd_, c.mask, c.shadow, c.flags), 0);
    EXPECT_EQ(g_noted.size(), c.told ? 1u : 0u);
  }
  // The observer is global and would otherwise go on hearing changes in later tests.
  set_item_status_observer(nullptr);
}

// An observer that writes the same fields of another item uses the same built statement: the
// outer update must have handed it back first.
item_info* g_nested = nullptr;
// No expected result has this value, so finding 0 afterwards also proves that the observer ran.
int g_nested_rc = -100;
void update_nested(ovd_state* ovd, const item_info* ii, int flags) {
  // The nested update calls the observer again, this time with g_nested itself. Returning here
  // ends the recursion after one level.
  if (g_nested == nullptr || ii == g_nested) return;
  g_nested_rc = update_item_unsafe(g_nested, ovd, kFieldState, 0, flags);
}

TEST_F(ItemUpdates, ObserverMayUpdateWithTheSameFields) {
  owned_item outer;
  make_file(outer, 0x242, kParent, "outer");
  put(outer.get());
  owned_item inner;
  make_file(inner, 0x243, kParent, "inner");
  put(inner.get());
  // The two items get different bits, so values bound for the wrong update would show up in the
  // rows.
  outer->state |= kStateFault;
  inner->state |= kStateNeedsFtr;
  g_nested = inner.get();
  set_item_status_observer(update_nested);
  int rc;
  {
    iidb_lock_guard g(&ovd_, 0);
    // Flags of 0 leave the status note on; with IIDB_NO_STATUS_NOTE the observer would not be
    // called and nothing would nest.
    rc = update_item_unsafe(outer.get(), &ovd_, kFieldState, 0, 0);
  }
  set_item_status_observer(nullptr);
  g_nested = nullptr;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_nested_rc, 0);
  owned_item r;
  ASSERT_EQ(get_by_id(0x243, r), 0);
  EXPECT_TRUE(r->state & kStateNeedsFtr);
  ASSERT_EQ(get_by_id(0x242, r), 0);
  EXPECT_TRUE(r->state & kStateFault);
}

TEST_F(ItemUpdates, WriteBackWithoutACacheWritesNothing) {
  put_file(0x250, kParent, "w");
  testing::LogCapture log;
  const long long rows = query_int("select count(*) from item_table;");
  EXPECT_EQ(iidb_flush_items(&ovd_, 0), 0);
  // The write-back succeeds and still logs its counts, both zero, and the number of rows stays the
  // same.
  EXPECT_TRUE(log.contains("inserted 0 and updated 0 items from proxy to iidb"));
  EXPECT_EQ(query_int("select count(*) from item_table;"), rows);
  EXPECT_FALSE(ovd_.item_cache_suspended) << "the suspension ends with the write-back";
}

// The write-back marks the cache suspended under the db lock while other threads, which do not
// hold it, read the mark on their way in.
TEST_F(ItemUpdates, WriteBackBesideAnUpdatingThread) {
  owned_item it;
  make_base(it);
  put(it.get());
  // The writer has the record to itself until the join, while this thread only starts write-backs.
  // The 200 updates and 200 write-backs may mix in any order.
  std::thread writer([this, &it] {
    for (int i = 0; i < 200; ++i) {
      it->change_id = 0x6000 + static_cast<uint64_t>(i);
      EXPECT_EQ(iidb_update_item(&ovd_, it.get(), kFieldChangeId, 0), 0);
    }
  });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(iidb_flush_items(&ovd_, 0), 0);
  writer.join();
  owned_item r;
  ASSERT_EQ(get_by_id(0x200, r), 0);
  // Whatever the order, the last update must win: 0x6000 + 199 is 0x60c7.
  EXPECT_EQ(r->change_id, 0x6000u + 199);
}

}  // namespace
}  // namespace ovd
