/*
 * Writes item rows through the fixture's put helpers or the insert calls, reads them back through
 * the lookup calls, and compares records, error codes, log hooks and lock counts. Most tests use
 * one record as both key and result: the key fields are filled in, the lookup runs, and the row it
 * found replaces them. Item locks are counted in ovd_.num_item_locks, so a lock lost or kept too
 * long by a read or a failed insert shows up as a wrong count. Status notes reach a plain observer
 * function, which leaves what it saw in a variable that must be cleared for each test.
 */
#include "itemdb/iidb_items.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/item_status.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/item_rows_fixture.h"
#include "platform/omnivel/test_hooks.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "tracking/item_lock.h"

namespace ovd {
namespace {

using testing::ItemRowsTest;
using testing::make_file;
using testing::owned_item;

// The top 16 bits hold the alias, here 1. The remaining bits are 5, so this is an ordinary folder
// and not a generation parent.
constexpr uint64_t kParent = 0x0001000000000005;
// A generation parent has 1 in the bits below the alias. 0x0002000000000001 therefore qualifies,
// and so does plain 1 under alias 0, while 0x0001000000000002 does not.
constexpr uint64_t kLoserParent = 0x0002000000000001;  // a generation parent of alias 2

// ---- Round trip of every field ----

struct roundtrip_case {
  const char* what;
  // The first pos entries of ids are positive memberships and the next rem entries are removed
  // ones, each group ascending as unsigned numbers. With pos 3 and rem 2, the ids 4 and 5 of the
  // last case are the removed pair.
  uint16_t pos;
  uint16_t rem;
  std::vector<uint64_t> ids;
  const char* local_name;
};

// Runs the same record through the table with different membership and local name shapes. Most
// values are chosen so that a narrowed, sign-changed or swapped column would show in the
// comparison.
TEST_F(ItemRowsTest, EveryFieldReadsBackAsWritten) {
  const roundtrip_case cases[] = {
      {"no memberships", 0, 0, {}, "local"},
      {"one membership", 1, 0, {0x77}, nullptr},
      {"one removed membership", 0, 1, {0x78}, ""},
      {"one positive, one removed", 1, 1, {0xA, 0xB}, "x"},
      {"many", 3, 2, {1, 0x0102030405060708, 0xFFFFFFFFFFFFFFF0, 4, 5}, "y"},
  };
  uint64_t id = 0x100;
  for (const roundtrip_case& c : cases) {
    SCOPED_TRACE(c.what);
    owned_item w;
    make_file(w, ++id, kParent, "name with ' quote");
    // Above the signed 64-bit range, so SQLite has to store it as a negative integer; the read
    // must turn it back into the same unsigned value.
    w->file_id = 0xFEDCBA9876543210;
    w->owner_id = 0xBEEF;
    w->last_editor_id = 0x0003000000000009;
    // More than 32 bits can hold, so a size cut to an int anywhere on the way would not compare
    // equal.
    w->size = 5'000'000'000ULL;
    w->xattr_size = 17;
    w->mtime = -12345;
    w->mode = 0x41ed;
    w->type_id = 7;
    w->pkg_root_id = 0x55;
    w->hardlink_id = 0x66;
    w->root_id = 0x44;
    // Gives 1, 12, 23 and so on up to 221. All 21 bytes differ and none is zero, so a shifted or
    // shortened checksum is noticed.
    for (int i = 0; i < 21; ++i) w->checksum[i] = static_cast<uint8_t>(i * 11 + 1);
    // Transient bits are not stored.
    w->state = kStateMeta | kStateDead | kStateScanned | kStateUpdated | 0x8000000000000000;
    w.set_local_name(c.local_name);
    w->pos_membership_count = c.pos;
    w->rem_membership_count = c.rem;
    // A single membership sits in the record itself, while two or more need an array.
    // item_membership_ids() hides that difference from the checks below.
    if (c.ids.size() == 1) {
      w->membership = c.ids[0];
    } else if (!c.ids.empty()) {
      // Allocated with malloc and not freed here: from the assignment on, the array belongs to the
      // record.
      auto* a = static_cast<uint64_t*>(std::malloc(c.ids.size() * 8));
      std::memcpy(a, c.ids.data(), c.ids.size() * 8);
      w->membership_array = a;
    }
    put(w.get());

    owned_item r;
    // The record carries kStateDead, and a plain lookup by id answers ENOENT for a dead row, so
    // the flag is needed to get it back.
    ASSERT_EQ(get_by_id(w->item_id, r, IIDB_WITH_DEAD), 0);
    EXPECT_EQ(r->change_id, w->change_id);
    EXPECT_EQ(r->local_rank, w->local_rank);
    EXPECT_EQ(r->parent_id, w->parent_id);
    EXPECT_EQ(r->file_id, w->file_id);
    EXPECT_EQ(r->owner_id, w->owner_id);
    EXPECT_EQ(r->last_editor_id, w->last_editor_id);
    EXPECT_EQ(r->size, w->size);
    EXPECT_EQ(r->xattr_size, w->xattr_size);
    EXPECT_EQ(r->mtime, w->mtime);
    EXPECT_EQ(r->mode, w->mode);
    EXPECT_EQ(r->type_id, w->type_id);
    EXPECT_EQ(r->pkg_root_id, w->pkg_root_id);
    EXPECT_EQ(r->hardlink_id, w->hardlink_id);
    EXPECT_EQ(r->root_id, w->root_id);
    EXPECT_EQ(0, std::memcmp(r->checksum, w->checksum, 21));
    EXPECT_STREQ(r->filename, w->filename);
    // An empty local name is not told apart from a missing one: both come back as null.
    if (c.local_name == nullptr || c.local_name[0] == '\0')
      EXPECT_EQ(r->local_filename, nullptr);
    else
      EXPECT_STREQ(r->local_filename, c.local_name);
    // The scanned and updated bits are gone, while the top bit survives although it makes the
    // stored integer negative.
    const uint64_t stored = kStateMeta | kStateDead | 0x8000000000000000;
    EXPECT_EQ(r->state, stored);
    // stored_state mirrors what the row holds, so right after a read it equals state.
    EXPECT_EQ(r->stored_state, stored);
    EXPECT_EQ(r->pos_membership_count, c.pos);
    EXPECT_EQ(r->rem_membership_count, c.rem);
    const uint64_t* got = item_membership_ids(r.get());
    if (c.ids.empty()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::vector<uint64_t>(got, got + c.ids.size()), c.ids);
    }
  }
}

// ---- Lookups by every key kind, with dead rows beside live ones ----

class LookupTest : public ItemRowsTest {
 protected:
  // Puts live rows, tombstones and rows with special states next to each other, so that a lookup
  // which picks the first match by table order gives a wrong answer.
  void SetUp() override {
    ItemRowsTest::SetUp();
    // An older tombstone under the same name as the live item, with the same file id: its lower
    // id puts it first in the table.
    add(0x10, kParent, "a", kStateDead, 77);
    add(0x20, kParent, "a", 0, 77);
    // This row and the next hold names that a lookup by name must not find, even when dead rows
    // are wanted.
    add(0x30, kParent, "dup", kStateIsDup, 0);
    add(0x31, kParent, "idmatch", kStateDeadIdmatch, 0);
    add(0x40, kParent, "gone", kStateDead, 88);
    // The last argument is the hard-link id. These three rows share 0x20 and differ in parent,
    // which decides whether a lookup by hard link and name accepts them.
    add(0x50, kLoserParent, "a (conflict)", 0, 0, 0x20);
    add(0x51, 0x0001000000000002, "b (conflict)", 0, 0, 0x20);  // not a generation parent
    add(0x52, 1, "c (conflict)", 0, 0, 0x20);                   // alias 0 still is one
  }
  // Every row goes through here so that file id and hard-link id are set before put() writes the
  // record; a change made afterwards would not reach the table.
  void add(uint64_t id, uint64_t parent, const char* name, uint64_t state, uint64_t file_id,
           uint64_t hardlink = 0) {
    owned_item it;
    make_file(it, id, parent, name, state);
    it->file_id = file_id;
    it->hardlink_id = hardlink;
    put(it.get());
  }
};

struct lookup_case {
  const char* what;
  uint32_t kind;
  // Just the fields that belong to the key kind are filled in, the others stay 0. For a file id
  // that means both file_id and root, since the same file id under root 4 is a miss.
  uint64_t id, change_id, parent, file_id, root, hardlink;
  const char* name;
  int flags;
  // Written as plain errno values: 2 is ENOENT and 22 is EINVAL. The found id is compared only
  // when the result is 0.
  int result;
  uint64_t found;
};

// A name or file id shared by a live row and a tombstone must give the live row, 0x20, although
// 0x10 comes first in the table. Asking for dead rows allows a tombstone as an answer but does not
// make it win over a live one.
TEST_F(LookupTest, EveryKeyKindFindsTheRightRow) {
  const lookup_case cases[] = {
      {"id", IIDB_KEY_ITEM_ID, 0x20, 0, 0, 0, 0, 0, nullptr, 0, 0, 0x20},
      {"missing id", IIDB_KEY_ITEM_ID, 0x99, 0, 0, 0, 0, 0, nullptr, 0, 2, 0},
      {"dead id", IIDB_KEY_ITEM_ID, 0x10, 0, 0, 0, 0, 0, nullptr, 0, 2, 0},
      {"dead id with dead wanted", IIDB_KEY_ITEM_ID, 0x10, 0, 0, 0, 0, 0, nullptr,
       IIDB_WITH_DEAD, 0, 0x10},
      {"change id", IIDB_KEY_CHANGE_ID, 0, 0x1020, 0, 0, 0, 0, nullptr, 0, 0, 0x20},
      {"missing change id", IIDB_KEY_CHANGE_ID, 0, 0x5555, 0, 0, 0, 0, nullptr, 0, 2, 0},
      {"name: live beats older tombstone", IIDB_KEY_PARENT_AND_NAME, 0, 0, kParent, 0, 0, 0,
       "a", 0, 0, 0x20},
      {"name: live also with dead wanted", IIDB_KEY_PARENT_AND_NAME, 0, 0, kParent, 0, 0, 0,
       "a", IIDB_WITH_DEAD, 0, 0x20},
      {"name: only a tombstone", IIDB_KEY_PARENT_AND_NAME, 0, 0, kParent, 0, 0, 0, "gone", 0,
       2, 0},
      {"name: only a tombstone, dead wanted", IIDB_KEY_PARENT_AND_NAME, 0, 0, kParent, 0, 0, 0,
       "gone", IIDB_WITH_DEAD, 0, 0x40},
      {"name: is-dup skipped", IIDB_KEY_PARENT_AND_NAME, 0, 0, kParent, 0, 0, 0, "dup",
       IIDB_WITH_DEAD, 2, 0},
      {"name: dead-idmatch skipped", IIDB_KEY_PARENT_AND_NAME, 0, 0, kParent, 0, 0, 0,
       "idmatch", IIDB_WITH_DEAD, 2, 0},
      {"name: other parent", IIDB_KEY_PARENT_AND_NAME, 0, 0, kParent + 1, 0, 0, 0, "a", 0, 2,
       0},
      {"file id: live beats tombstone", IIDB_KEY_FILE_ID, 0, 0, 0, 77, 3, 0, nullptr, 0, 0,
       0x20},
      {"file id: other root", IIDB_KEY_FILE_ID, 0, 0, 0, 77, 4, 0, nullptr, 0, 2, 0},
      {"file id: only a tombstone", IIDB_KEY_FILE_ID, 0, 0, 0, 88, 3, 0, nullptr, 0, 2, 0},
      {"hardlink and name", IIDB_KEY_HARDLINK_AND_NAME, 0, 0, 0, 0, 0, 0x20, "a (conflict)", 0,
       0, 0x50},
      {"hardlink and name: not a generation", IIDB_KEY_HARDLINK_AND_NAME, 0, 0, 0, 0, 0, 0x20,
       "b (conflict)", 0, 2, 0},
      {"hardlink and name: alias 0 generation", IIDB_KEY_HARDLINK_AND_NAME, 0, 0, 0, 0, 0,
       0x20, "c (conflict)", 0, 0, 0x52},
      {"bad kind", 3, 0x20, 0, 0, 0, 0, 0, nullptr, 0, 22, 0},
  };
  for (const lookup_case& c : cases) {
    SCOPED_TRACE(c.what);
    owned_item key;
    key->item_id = c.id;
    key->change_id = c.change_id;
    key->parent_id = c.parent;
    key->file_id = c.file_id;
    key->root_id = c.root;
    key->hardlink_id = c.hardlink;
    key.set_name(c.name);
    // The key record is also the output, so on success its item_id is the id of the row that was
    // found.
    ASSERT_EQ(get(c.kind, key.get(), c.flags), c.result);
    if (c.result == 0) {
      EXPECT_EQ(key->item_id, c.found);
    }
  }
}

TEST_F(LookupTest, NameHelpersCopyTheResultOutOnlyWhenFound) {
  // Unlike get(), these helpers take the key as arguments and fill a separate record. The same
  // record is used for a hit and then a miss, to show that the miss does not clear it.
  owned_item out;
  ASSERT_EQ(iidb_get_item_by_parent_and_name(&ovd_, "a", kParent, out.get(), 0), 0);
  EXPECT_EQ(out->item_id, 0x20u);
  EXPECT_STREQ(out->filename, "a");
  EXPECT_EQ(iidb_get_item_by_parent_and_name(&ovd_, "nothing", kParent, out.get(), 0), ENOENT);
  EXPECT_EQ(out->item_id, 0x20u) << "a miss leaves the output alone";

  owned_item loser;
  // No lock flag is passed here; this helper takes the item lock by itself, and the record gives
  // it back when it goes out of scope.
  ASSERT_EQ(iidb_get_item_by_hardlink_and_name(&ovd_, "a (conflict)", 0x20, loser.get()), 0);
  EXPECT_EQ(loser->item_id, 0x50u);
  EXPECT_NE(loser->lock, nullptr) << "the hard-link lookup returns the item locked";
}

// Each statement damages the row of item 0x20 (32 in the SQL) in one way. The read must answer -1,
// a failure, and not ENOENT, which would claim that the item does not exist.
TEST_F(LookupTest, DamagedRowsAreFailuresNotReadsPastTheirEnd) {
  struct damage {
    const char* what;
    const char* sql;
  };
  // membership_count packs the positive count into the upper 16 bits and the removed count into
  // the lower 16. So 65536 is one positive, 131072 two positive and 3 three removed ids, which
  // need 24 bytes where the blob has 8. 4294967298 is 2^32 + 2: cut to 32 bits it would pass for
  // two removed ids, 3 and 5, in good order, so the full value has to be checked.
  const damage cases[] = {
      {"null checksum", "update item_table set checksum = null where item_id = 32;"},
      {"short checksum", "update item_table set checksum = x'0102' where item_id = 32;"},
      {"null memberships", "update item_table set membership_count = 65536 where item_id = 32;"},
      {"short memberships",
       "update item_table set membership_count = 3, memberships = x'0102030405060708' where "
       "item_id = 32;"},
      {"positive memberships out of order",
       "update item_table set membership_count = 131072, "
       "memberships = x'09000000000000000300000000000000' where item_id = 32;"},
      {"removed memberships repeated",
       "update item_table set membership_count = 2, "
       "memberships = x'05000000000000000500000000000000' where item_id = 32;"},
      {"membership counts beyond their 32 bits",
       "update item_table set membership_count = 4294967298, "
       "memberships = x'03000000000000000500000000000000' where item_id = 32;"},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    // Puts the row back into a readable form first, so that one case's damage does not carry into
    // the next.
    ASSERT_EQ(exec("update item_table set checksum = zeroblob(21), membership_count = 0, "
                   "memberships = null where item_id = 32;"),
              SQLITE_OK);
    owned_item ok;
    // Shows that the repaired row reads well, which ties the -1 below to the damage of this case.
    ASSERT_EQ(get_by_id(0x20, ok), 0);
    ASSERT_EQ(exec(d.sql), SQLITE_OK);
    owned_item r;
    EXPECT_EQ(get_by_id(0x20, r), -1);
  }
}

// ---- Shadow substitution ----

TEST_F(ItemRowsTest, ShadowRowsAreSubstitutedAsTheFlagsSay) {
  // The live row has the fault bit and the shadow row the staged bit. Name and state together
  // therefore tell which row each part of the result came from.
  owned_item live;
  make_file(live, 0x70, kParent, "live", kStateShadowed | kStateFault);
  put(live.get());
  owned_item shadow;
  make_file(shadow, 0x70, kParent, "shadow", kStateShadowed | kStateStaged);
  shadow->size = 99;
  // The second argument sends the record to shadow_table; both rows share the id 0x70.
  put(shadow.get(), 1);

  struct shadow_case {
    const char* what;
    int flags;
    const char* name;
    uint64_t state;
  };
  // A live row marked shadowed is replaced by its shadow row unless a flag says otherwise. With
  // both flags of the last case, the shadow row wins over the wish to keep the live one.
  const shadow_case cases[] = {
      {"no flags: the shadow row", 0, "shadow", kStateShadowed | kStateStaged},
      {"keep live row", IIDB_KEEP_LIVE_ROW, "live", kStateShadowed | kStateFault},
      {"shadow fields, live state", IIDB_KEEP_LIVE_STATE, "shadow",
       kStateShadowed | kStateFault},
      {"shadow first", IIDB_SHADOW_FIRST | IIDB_KEEP_LIVE_ROW, "shadow",
       kStateShadowed | kStateStaged},
  };
  for (const shadow_case& c : cases) {
    SCOPED_TRACE(c.what);
    owned_item r;
    ASSERT_EQ(get_by_id(0x70, r, c.flags), 0);
    EXPECT_STREQ(r->filename, c.name);
    EXPECT_EQ(r->state, c.state);
  }
  // Shadow first falls back to item_table when there is no shadow row.
  put_file(0x71, kParent, "plain");
  owned_item r;
  ASSERT_EQ(get_by_id(0x71, r, IIDB_SHADOW_FIRST), 0);
  EXPECT_STREQ(r->filename, "plain");
}

// ---- Inserts ----

std::vector<uint64_t> g_noted_stored;
// The observer gets no context pointer, hence the variable outside it. It keeps stored_state as it
// is at the moment of the note, because the insert changes it afterwards.
void note_observer(ovd_state*, const item_info* ii, int flags) {
  EXPECT_TRUE(flags & IIDB_LOCK_HELD);
  g_noted_stored.push_back(ii->stored_state);
}

class StatusNotes : public ItemRowsTest {
 protected:
  void SetUp() override {
    ItemRowsTest::SetUp();
    // The vector outlives a single test, so notes from an earlier one would be counted here.
    g_noted_stored.clear();
    set_item_status_observer(note_observer);
  }
  void TearDown() override {
    // The observer is global to the process; left in place, it would also collect notes from tests
    // that do not expect it.
    set_item_status_observer(nullptr);
    ItemRowsTest::TearDown();
  }
};

TEST_F(StatusNotes, ClientsHearOfANewItemOnlyOnceItsRowIsIn) {
  owned_item a;
  make_file(a, 0x80, kParent, "a", kStateFault);
  // During the note stored_state still says not live yet, which marks the item as new. Once the
  // insert has returned, it holds the state that was written, kStateFault.
  ASSERT_EQ(insert_item(&ovd_, a.get(), 0, 0), 0);
  ASSERT_EQ(g_noted_stored, std::vector<uint64_t>{kStateNotLiveYet}) << "reported as new";
  EXPECT_EQ(a->stored_state, kStateFault);

  // The same change id again: the insert fails and nobody is told.
  owned_item dup;
  make_file(dup, 0x81, kParent, "b");
  // A change id may be stored once, so this insert fails although the item id 0x81 is new.
  dup->change_id = a->change_id;
  const int before = ovd_.db->changes;
  EXPECT_EQ(insert_item(&ovd_, dup.get(), 0, 0), -1);
  EXPECT_EQ(ovd_.db->changes, before + 1) << "a failed insert still counts";
  EXPECT_EQ(g_noted_stored.size(), 1u);

  struct quiet_case {
    const char* what;
    uint64_t state;
    int shadow;
    int flags;
  };
  // Three reasons for an insert to succeed in silence. The count of notes stays at the 1 left by
  // the first insert.
  const quiet_case quiet[] = {
      {"orphan", kStateOrphan, 0, 0},
      {"no-note flag", 0, 0, IIDB_NO_STATUS_NOTE},
      {"shadow row", 0, 1, 0},
  };
  uint64_t id = 0x90;
  for (const quiet_case& q : quiet) {
    SCOPED_TRACE(q.what);
    owned_item it;
    make_file(it, ++id, kParent, q.what, q.state);
    ASSERT_EQ(insert_item(&ovd_, it.get(), q.shadow, q.flags), 0);
    EXPECT_EQ(g_noted_stored.size(), 1u);
  }
}

TEST_F(ItemRowsTest, InsertItemChecksTheNameTakesTheLockAndARank) {
  owned_item nameless;
  make_file(nameless, 0xA0, kParent, nullptr);
  // A null name and an empty one are both refused before a lock is taken, as the lock count of 0
  // below shows.
  EXPECT_EQ(iidb_insert_item(&ovd_, nameless.get()), -1);
  nameless.set_name("");
  EXPECT_EQ(iidb_insert_item(&ovd_, nameless.get()), -1);
  EXPECT_EQ(ovd_.num_item_locks, 0);

  owned_item remap;
  // Remap entries are the exception to the name check and may be stored without one.
  make_file(remap, 0xA1, kParent, nullptr, kStateRemapEntry);
  // max_local_rank is the next rank to hand out, not the last one used: the new item gets exactly
  // this value.
  const uint64_t next_rank = ovd_.max_local_rank;
  ASSERT_EQ(iidb_insert_item(&ovd_, remap.get()), 0);
  EXPECT_EQ(remap->local_rank, next_rank);
  EXPECT_NE(remap->lock, nullptr) << "the record keeps the lock it took";

  // A failed insert gives back the lock it took.
  owned_item dup;
  make_file(dup, 0xA2, kParent, "dup");
  dup->change_id = remap->change_id;
  EXPECT_EQ(iidb_insert_item(&ovd_, dup.get()), -1);
  EXPECT_EQ(dup->lock, nullptr);
  // The one lock left belongs to remap, which is still in scope.
  EXPECT_EQ(ovd_.num_item_locks, 1);
}

TEST_F(ItemRowsTest, InsertsAndUpdatesReportTheirKillPoints) {
  std::vector<std::string> hooks;
  // The text arrives as a view, so it is copied. The receiver holds a reference to the local
  // vector and has to be removed before that goes away.
  omnivel::set_test_hook_receiver([&](std::string_view t) { hooks.emplace_back(t); });
  put_file(0xB0, kParent, "k");
  // With the switch on, an insert reports its source position, starting with "all ", in place of
  // the "kill db insert" line.
  omnivel::trelk_switch.store(1);
  put_file(0xB1, kParent, "l");
  omnivel::trelk_switch.store(0);
  owned_item u;
  make_file(u, 0xB0, kParent, "k");
  ASSERT_EQ(iidb_update_item(&ovd_, u.get(), kFieldSize, 0), 0);
  omnivel::set_test_hook_receiver({});
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[2], "iidb about-to-update filename:k\n");
  EXPECT_EQ(hooks[0], "kill db insert\n");
  EXPECT_EQ(hooks[1].rfind("all ", 0), 0u);
  EXPECT_NE(hooks[1].find("iidb_items.cpp:"), std::string::npos);
}

// ---- Item locks through reads ----

TEST_F(ItemRowsTest, ReadsKeepEveryItemLockAccountedFor) {
  put_file(0xC0, kParent, "c0");
  put_file(0xC1, kParent, "c1");

  owned_item r;
  // No db lock is really held here; the combination of flags is enough for the refusal. Waiting
  // for an item lock under the db lock could block against a holder that needs the db.
  EXPECT_EQ(get_by_id(0xC0, r, IIDB_TAKE_ITEM_LOCK | IIDB_LOCK_HELD), EINVAL)
      << "waiting for an item lock under the db lock is refused";

  ASSERT_EQ(get_by_id(0xC0, r, IIDB_TAKE_ITEM_LOCK), 0);
  ASSERT_NE(r->lock, nullptr);
  EXPECT_EQ(ovd_.num_item_locks, 1);
  // Reading the same item again into the locked record keeps its lock.
  ASSERT_EQ(get(IIDB_KEY_ITEM_ID, r.get()), 0);
  EXPECT_NE(r->lock, nullptr);
  // Another item read into it: the old lock is given back, not orphaned.
  r->item_id = 0xC1;
  // The record still carries the lock of 0xC0 when the row of 0xC1 is read into it. A lock must
  // match the item in its record, so it is released, and the count drops to 0.
  ASSERT_EQ(get(IIDB_KEY_ITEM_ID, r.get()), 0);
  EXPECT_EQ(r->lock, nullptr);
  EXPECT_EQ(ovd_.num_item_locks, 0);

  // A locked read by name finds the id, then locks it.
  owned_item key;
  key->parent_id = kParent;
  key.set_name("c1");
  // The lock is kept per item id and a name does not give one, so the id has to be looked up
  // before the lock can be taken.
  ASSERT_EQ(get(IIDB_KEY_PARENT_AND_NAME, key.get(), IIDB_TAKE_ITEM_LOCK), 0);
  EXPECT_EQ(key->item_id, 0xC1u);
  ASSERT_NE(key->lock, nullptr);
  EXPECT_EQ(key->lock->item_id, 0xC1u);

  // A locked read that finds nothing leaves no lock behind.
  owned_item none;
  EXPECT_EQ(get_by_id(0xCF, none, IIDB_TAKE_ITEM_LOCK), ENOENT);
  // This is the lock held by key; the failed read added none.
  EXPECT_EQ(ovd_.num_item_locks, 1);
}

TEST_F(ItemRowsTest, LockedReadWaitsForTheItemLockWithTheDbFree) {
  put_file(0xD0, kParent, "d0");
  put_file(0xD1, kParent, "d1");
  // A plain record, not an owned_item, so nothing releases its lock on scope exit;
  // release_item_lock() below does it by hand.
  item_info holder{};
  holder.item_id = 0xD0;
  ASSERT_EQ(take_item_lock(&ovd_, &holder), 0);

  // -100 means that the reader has not returned yet, and -200 that it returned success without a
  // lock. Neither can be mistaken for 0 or an errno value.
  std::atomic<int> result{-100};
  std::thread reader([&] {
    owned_item r;
    r->item_id = 0xD0;
    result = iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, r.get(), IIDB_TAKE_ITEM_LOCK);
    if (result == 0 && r->lock == nullptr) result = -200;
  });
  // The reader has joined the lock record: it waits for the item lock.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard<std::mutex> lg(ovd_.item_locks_lock);
    // One reference is the holder's, the second the waiting reader's. The count is read under
    // item_locks_lock because the other thread changes it.
    return holder.lock->refcount == 2;
  }));
  // While the reader waits for the item lock, the db stays usable.
  owned_item other;
  // If the reader waited with the db lock held, this read would block for good, since the holder
  // releases its lock only afterwards.
  EXPECT_EQ(get_by_id(0xD1, other), 0);
  EXPECT_EQ(result.load(), -100) << "the reader still waits";
  release_item_lock(&holder);
  reader.join();
  EXPECT_EQ(result.load(), 0);
  // The reader's record went out of scope when its thread ended, which gave back the second lock.
  EXPECT_EQ(ovd_.num_item_locks, 0);
}

// ---- Record arrays ----

TEST_F(ItemRowsTest, RecordArraysCollectCopiesBlobsAndPackageRoots) {
  owned_item meta;
  make_file(meta, 0xE0, kParent, "meta", kStateMeta);
  put(meta.get());
  const uint8_t blob[] = {9, 8, 7};
  uint8_t sum[21] = {1, 2, 3};
  ASSERT_EQ(iidb_store_xattr_blob(&ovd_, &meta->item_id, blob, sizeof blob, sum, 0), 0);

  item_record_array arr(&ovd_);
  arr.collect_pkg_roots = 1;
  arr.max_added = 10;
  {
    // The appends run with the db lock held, because the one for a meta item also reads its
    // attribute blob from the db.
    iidb_lock_guard g(&ovd_, 0);
    ASSERT_EQ(append_to_array(&arr, meta.get()), 0);
    owned_item pkg;
    make_file(pkg, 0xE1, kParent, "pkg", kStatePkgRoot);
    ASSERT_EQ(append_to_array_cb(&arr, "ignored", pkg.get()), 0);
    int last = 0;
    for (uint64_t i = 0; i < 8; ++i) {
      owned_item member;
      make_file(member, 0xF0 + i, 0xE1, "member", kStateInPkg);
      // Four members name 0xE1 as their package root and four name 0xE2. The array collects each
      // root id once, so eight members and the package itself leave just two ids.
      member->pkg_root_id = i < 4 ? 0xE1 : 0xE2;
      last = append_to_array_cb2(&ovd_, member.get(), &arr);
      if (i < 7) {
        ASSERT_EQ(last, 0);
      }
    }
    // Two records plus eight members make ten, the value of max_added. The append that reaches it
    // still stores its record, and returns a nonzero value to end the walk that feeds it.
    EXPECT_EQ(last, 24) << "the tenth record reaches the maximum";
  }
  ASSERT_EQ(arr.count, 10u);
  EXPECT_EQ(arr.pkg_root_ids, (std::vector<uint64_t>{0xE1, 0xE2}));
  const item_info& m = arr.items[0];
  ASSERT_NE(m.xattr_blob, nullptr);
  EXPECT_EQ(m.xattr_size, sizeof blob);
  EXPECT_EQ(0, std::memcmp(m.xattr_blob, blob, sizeof blob));
  ASSERT_NE(m.xattr_checksum, nullptr);
  EXPECT_EQ(0, std::memcmp(m.xattr_checksum, sum, 21));
  EXPECT_STREQ(arr.items[1].filename, "pkg");
  EXPECT_NE(arr.items[1].filename, nullptr);

  // A slot handed out and not counted is handed out again.
  item_info* slot = next_ii_in_array(&arr);
  // The slot lies past count, so it is not yet part of the array.
  ASSERT_NE(slot, nullptr);
  // Comes from strdup, because the array frees the fields of an uncounted slot when it hands it
  // out again.
  slot->filename = ::strdup("pending");
  item_info* again = next_ii_in_array(&arr);
  EXPECT_EQ(again, slot);
  EXPECT_EQ(again->filename, nullptr) << "zeroed (and its old fields freed)";
}

TEST_F(ItemRowsTest, MetaItemWithoutStoredBlobGetsNoChecksum) {
  owned_item meta;
  make_file(meta, 0xE5, kParent, "meta", kStateMeta);
  // A size that no stored blob backs up. The fetch must reset it to 0, or a reader would expect 40
  // bytes behind a null pointer.
  meta->xattr_size = 40;
  iidb_lock_guard g(&ovd_, 0);
  EXPECT_EQ(fetch_xattr_blob_for_item(&ovd_, meta.get()), nullptr);
  EXPECT_EQ(meta->xattr_checksum, nullptr);
  EXPECT_EQ(meta->xattr_size, 0u);
}

}  // namespace
}  // namespace ovd
