/*
 * Follows change ids and local ranks from the moment they are handed out until they count as
 * known. set_last_valid_change_id completes a change: outside a message it enters the device's
 * knowledge at once, and between start_deferring_knowledge and its counterpart it goes into a
 * deferred set. Stopping merges that set and dropping discards it, while an open package holds it
 * back beyond the end of the message. The fixture gives each test a fresh daemon that knows three
 * collections, and the last test takes the counters through the database.
 */
#include "sync/id_counters.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/item_records.h"
#include <unistd.h>

#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_test_util.h"
#include "support/temp_dir.h"
#include "sync/peer.h"

namespace ovd {
namespace {

constexpr uint16_t kMe = 1;
constexpr uint16_t kOther = 2;
constexpr uint64_t kSynced = 0x0001000000000040ULL;    // a sync-enabled collection
constexpr uint64_t kUnsynced = 0x0001000000000050ULL;  // one that is not

// The alias fills the top 16 bits and the counter the low 48: id(1, 0x100) is 0x0001000000000100.
constexpr uint64_t id(uint16_t alias, uint64_t counter) {
  return (static_cast<uint64_t>(alias) << 48) | counter;
}

class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    me_.alias = kMe;
    ovd_.this_peer = &me_;
    init_id_counters(&ovd_, kMe);
    // Passing 1 as the last argument adds the missing entry, while local() passes 0 to look
    // without adding. Collection 0 and the two named ones make up the three entries that a
    // deferral later starts with.
    get_collection_knowledge(&me_.col_knowledge, 0, 1);
    get_collection_knowledge(&me_.col_knowledge, kSynced, 1)->flags = kCollectionSyncEnabled;
    get_collection_knowledge(&me_.col_knowledge, kUnsynced, 1);
  }
  // A collection without an entry reads as empty, just like one whose entry holds no changes.
  std::vector<uint64_t> local(uint64_t cl) {
    knowledge_entry* e = get_collection_knowledge(&me_.col_knowledge, cl, 0);
    return e ? e->kv.entries : std::vector<uint64_t>{};
  }
  // An own change of an item in both collections, with a fresh change id and local rank.
  item_info own_change(uint64_t state = 0) {
    // Each own change uses two ids, first the item's and then the change's. In a fresh daemon the
    // first change therefore gets item 0x100 and change 0x101.
    uint64_t item_id = next_change_id(&ovd_);
    uint64_t change_id = next_change_id(&ovd_);
    return testing::item_change(item_id, change_id, next_local_rank(&ovd_), state, 2, 0, members_);
  }
  // The other device's alias marks the change as foreign. The caller passes the rank, because
  // ranks are local and come from this daemon's counter.
  item_info remote_change(uint64_t counter, uint64_t rank) {
    return testing::item_change(id(kOther, counter), id(kOther, counter), rank, 0, 2, 0, members_);
  }

  const uint64_t members_[2] = {kSynced, kUnsynced};
  ovd_state ovd_;
  peer_state me_;
};

TEST_F(Counters, FirstValuesAndIncrements) {
  EXPECT_EQ(next_change_id(&ovd_), id(kMe, 0x100));
  EXPECT_EQ(next_change_id(&ovd_), id(kMe, 0x101));
  EXPECT_EQ(next_local_rank(&ovd_), 1u);
  EXPECT_EQ(next_local_rank(&ovd_), 2u);
  // Takes a new rank and makes it the last valid one in a single step. The max fields hold the
  // next value to hand out, so after rank 3 max_local_rank is 4.
  EXPECT_EQ(bump_last_valid_local_rank(&ovd_), 3u);
  EXPECT_EQ(ovd_.last_valid_local_rank, 3u);
  EXPECT_EQ(ovd_.max_local_rank, 4u);
  EXPECT_EQ(ovd_.max_change_id, id(kMe, 0x102));
}

TEST_F(Counters, WakeTheSleepingMainLoop) {
  int fds[2];
  // Non-blocking, so a read from the empty pipe returns -1 and does not hang the test.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ovd_.wake_pipe_fd = fds[1];
  uint32_t word = 1;

  ovd_.main_loop_asleep = 1;
  next_change_id(&ovd_);
  EXPECT_EQ(ovd_.main_loop_asleep, 0);
  EXPECT_EQ(::read(fds[0], &word, sizeof word), 4);
  // The word started as 1, so reading 0 shows that its four bytes came from the pipe.
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(ovd_.event_counter, 0) << "the counters count no event";

  next_local_rank(&ovd_);  // awake already: nothing written
  EXPECT_EQ(::read(fds[0], &word, sizeof word), -1);

  ovd_.main_loop_asleep = 1;
  // The argument is evaluated first, and its next_change_id already wakes the loop. The single
  // event comes from completing the change.
  set_last_valid_change_id(&ovd_, own_change());
  EXPECT_EQ(ovd_.event_counter, 1);
  EXPECT_EQ(::read(fds[0], &word, sizeof word), 4);
  // Cleared before the descriptors are closed, so that no later wake can write to a closed one.
  ovd_.wake_pipe_fd = -1;
  ::close(fds[0]);
  ::close(fds[1]);
}

using CountersDeathTest = Counters;

TEST_F(CountersDeathTest, ExhaustedIdCounterNeverSpillsIntoTheAlias) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One below the limit is the last id that can be handed out. After it the counter rests at the
  // limit, and another step would carry into the bits of the alias.
  ovd_.max_change_id = id(kMe, kIdCounterLimit - 1);
  EXPECT_EQ(next_change_id(&ovd_), id(kMe, kIdCounterLimit - 1));
  EXPECT_DEATH(next_change_id(&ovd_), "id counter 0x0001ffffffffffff is exhausted");
  // The death test runs in a child process, so this reads the parent's counter, which the fatal
  // call never touched.
  EXPECT_EQ(ovd_.max_change_id, id(kMe, kIdCounterLimit));
}

TEST_F(CountersDeathTest, SecondStartOfDeferralEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start_deferring_knowledge(&ovd_);
  EXPECT_DEATH(start_deferring_knowledge(&ovd_), "deferring knowledge is already set!");
  // The parent's own deferral is still open after the child has died, so it is ended here.
  drop_deferred_knowledge(&ovd_);
}

TEST_F(Counters, CompletedChangeOutsideDeferralIsKnownAtOnce) {
  item_info c = own_change();
  // Marks the change as started. Completing it below clears both pending fields.
  set_pending_change_id(&ovd_, c);
  EXPECT_EQ(ovd_.pending_local_rank, c.local_rank);
  EXPECT_EQ(ovd_.pending_change_id, c.change_id);
  ASSERT_EQ(set_last_valid_change_id(&ovd_, c), 0);
  EXPECT_EQ(local(0), std::vector<uint64_t>{c.change_id});
  EXPECT_EQ(local(kSynced), std::vector<uint64_t>{c.change_id});
  EXPECT_EQ(ovd_.last_valid_change_id, c.change_id);
  EXPECT_EQ(ovd_.last_valid_local_rank, c.local_rank);
  EXPECT_EQ(ovd_.pending_local_rank, 0u);
  EXPECT_EQ(ovd_.pending_change_id, 0u);

  // Someone else's change is known too but moves only the rank.
  item_info r = remote_change(9, next_local_rank(&ovd_));
  set_pending_change_id(&ovd_, r);
  EXPECT_EQ(ovd_.pending_change_id, 0u) << "only own changes are pending";
  set_last_valid_change_id(&ovd_, r);
  // The last valid change id follows only this device's own changes, whereas the rank moves with
  // any completed change.
  EXPECT_EQ(ovd_.last_valid_change_id, c.change_id);
  EXPECT_EQ(ovd_.last_valid_local_rank, r.local_rank);
  EXPECT_EQ(local(0), (std::vector<uint64_t>{c.change_id, r.change_id}));
}

TEST_F(Counters, DroppedMessageLeavesKnowledgeAsBefore) {
  set_last_valid_change_id(&ovd_, own_change());
  std::vector<uint64_t> before = local(0);
  uint64_t rank_before = ovd_.last_valid_local_rank;

  // Returns the last valid rank as it stood before the message.
  EXPECT_EQ(start_deferring_knowledge(&ovd_), rank_before);
  ASSERT_NE(ovd_.deferred_knowledge, nullptr);
  EXPECT_EQ(ovd_.deferred_knowledge->entries.size(), 3u) << "an entry per local collection";
  set_last_valid_change_id(&ovd_, own_change());
  set_last_valid_change_id(&ovd_, remote_change(3, next_local_rank(&ovd_)));
  // While the deferral lasts, completed changes leave both the visible knowledge and the last
  // valid rank alone.
  EXPECT_EQ(local(0), before);
  EXPECT_EQ(ovd_.last_valid_local_rank, rank_before);

  drop_deferred_knowledge(&ovd_);
  EXPECT_EQ(ovd_.deferred_knowledge, nullptr);
  EXPECT_EQ(ovd_.deferring_knowledge, 0);
  EXPECT_EQ(local(0), before);
  EXPECT_EQ(local(kSynced), before);
  EXPECT_EQ(ovd_.last_valid_local_rank, rank_before);
  // The deferred and pending ranks are cleared as well, so nothing of the dropped message reaches
  // the next one.
  EXPECT_EQ(ovd_.deferred_local_rank, 0u);
  EXPECT_EQ(ovd_.pending_local_rank, 0u);
}

TEST_F(Counters, FinishedMessageMergesIntoSyncedCollectionsOnly) {
  uint64_t rank_before = ovd_.last_valid_local_rank;
  EXPECT_EQ(start_deferring_knowledge(&ovd_), rank_before);
  item_info mine = own_change();
  item_info theirs = remote_change(4, next_local_rank(&ovd_));
  set_last_valid_change_id(&ovd_, mine);
  set_last_valid_change_id(&ovd_, theirs);
  // Both changes are complete, yet collection 0 shows nothing until the deferral stops.
  EXPECT_TRUE(local(0).empty());

  stop_deferring_knowledge(&ovd_);
  EXPECT_EQ(ovd_.deferred_knowledge, nullptr);
  std::vector<uint64_t> both{mine.change_id, theirs.change_id};
  EXPECT_EQ(local(0), both);
  // Both changes carry both collections as members, so only the sync flag explains why this one
  // has them and the other stays empty.
  EXPECT_EQ(local(kSynced), both);
  EXPECT_TRUE(local(kUnsynced).empty()) << "not sync-enabled: its deferred knowledge is dropped";
  EXPECT_EQ(ovd_.last_valid_local_rank, theirs.local_rank);
}

TEST_F(Counters, PendingPackageKeepsDeferredKnowledgeUntilItCompletes) {
  start_deferring_knowledge(&ovd_);
  // Counts the open package transactions. While it is above 0, stopping the deferral does not
  // merge the deferred set.
  ovd_.pending_pkg_txn_count = 1;
  item_info member = own_change(kStateInPkg);
  set_last_valid_change_id(&ovd_, member);
  stop_deferring_knowledge(&ovd_);
  ASSERT_NE(ovd_.deferred_knowledge, nullptr) << "kept for the package";
  EXPECT_TRUE(local(0).empty());

  // Once the message is over, a change completed while the package is still open is known at
  // once, but the ranks and the deferred set wait for the package.
  uint64_t rank_before = ovd_.last_valid_local_rank;
  // The message is over but the package is not, so this change goes into the visible knowledge
  // while the member's change stays in the deferred set.
  item_info root = own_change(kStatePkgRoot);
  set_last_valid_change_id(&ovd_, root);
  EXPECT_EQ(local(0), std::vector<uint64_t>{root.change_id});
  EXPECT_EQ(ovd_.last_valid_local_rank, rank_before);
  ASSERT_NE(ovd_.deferred_knowledge, nullptr);

  // Lowering the count does nothing by itself; the next completed change merges the deferred set.
  ovd_.pending_pkg_txn_count = 0;
  item_info after = own_change();
  set_last_valid_change_id(&ovd_, after);
  EXPECT_EQ(ovd_.deferred_knowledge, nullptr);
  // The three own changes have the counters 0x101, 0x103 and 0x105. Knowledge keeps one entry per
  // alias with the highest counter, so only 0x105 is listed and the member's 0x101 is included
  // through it.
  EXPECT_EQ(local(0), std::vector<uint64_t>{after.change_id})
      << "one alias: the newest change of this device covers the package";
  EXPECT_TRUE(knowledge_includes_change(&get_collection_knowledge(&me_.col_knowledge, 0, 0)->kv,
                                        member.change_id));
}

// How the ranks move for changes completed while a message is handled.
TEST_F(Counters, RankBookkeepingWhileDeferring) {
  struct case_ {
    const char* name;
    bool own;
    uint64_t state;
    int pkg_txns;
    uint64_t pending_before, rank;
    uint64_t want_pending, want_deferred;
  };
  // An own change clears the pending rank and defers the larger of the two: 5 and 7 give 7, 9 and
  // 7 give 9. With a package open, a member leaves the pending rank at 5 and defers nothing. A
  // remote change defers its rank if nothing is pending; otherwise it raises the pending rank from
  // 5 to 7, and the own change still under way carries it.
  const case_ cases[] = {
      {"own plain change", true, 0, 0, 5, 7, 0, 7},
      {"own plain change, older pending", true, 0, 0, 9, 7, 0, 9},
      {"own package member with pending rank", true, kStateInPkg, 1, 5, 7, 5, 0},
      {"own package root, deferral only", true, kStatePkgRoot, 0, 5, 7, 0, 7},
      {"remote change, nothing pending", false, 0, 0, 0, 7, 0, 7},
      {"remote change while own pending", false, 0, 0, 5, 7, 7, 0},
  };
  for (const case_& c : cases) {
    // A new daemon for each case, so no rank is left over from the case before.
    ovd_state ovd;
    peer_state me;
    me.alias = kMe;
    ovd.this_peer = &me;
    init_id_counters(&ovd, kMe);
    start_deferring_knowledge(&ovd);
    ovd.pending_pkg_txn_count = c.pkg_txns;
    ovd.pending_local_rank = c.pending_before;
    uint64_t change_id = c.own ? id(kMe, 0x300) : id(kOther, 0x300);
    item_info item = testing::item_change(change_id, change_id, c.rank, c.state);
    set_last_valid_change_id(&ovd, item);
    EXPECT_EQ(ovd.pending_local_rank, c.want_pending) << c.name;
    EXPECT_EQ(ovd.deferred_local_rank, c.want_deferred) << c.name;
    // Whatever the case, the last valid rank must not move before the deferral ends.
    EXPECT_EQ(ovd.last_valid_local_rank, 0u) << c.name;
    ovd.pending_pkg_txn_count = 0;
    drop_deferred_knowledge(&ovd);
  }
}

TEST_F(Counters, MessageRankIsTheOneBeforeTheMessage) {
  set_last_valid_change_id(&ovd_, own_change());
  uint64_t before = ovd_.last_valid_local_rank;
  uint64_t limit = start_deferring_knowledge(&ovd_);
  // Takes a rank while the message is open. The limit returned at the start stays at the value
  // from before the message.
  bump_last_valid_local_rank(&ovd_);
  set_last_valid_change_id(&ovd_, own_change());
  EXPECT_EQ(limit, before);
  stop_deferring_knowledge(&ovd_);
  EXPECT_GT(ovd_.last_valid_local_rank, before);
}

// The counters survive a save into the local state row and a reload from it; deferral commits.
TEST(CountersInDb, SurviveSaveAndReload) {
  testing::TempDir dir;
  // Declared outside the block, so that the values outlive the first daemon.
  uint64_t saved_id = 0, saved_rank = 0;
  {
    ovd_state ovd;
    peer_state me;
    me.alias = 3;
    ovd.this_peer = &me;
    init_id_counters(&ovd, 3);
    ASSERT_EQ(iidb_open(&ovd, dir.path().c_str()), 0);
    for (int i = 0; i < 5; ++i) next_change_id(&ovd);
    for (int i = 0; i < 7; ++i) next_local_rank(&ovd);
    saved_id = ovd.max_change_id;
    saved_rank = ovd.max_local_rank;
    {
      iidb_lock_guard g(&ovd, 0);
      // The statement used next is an update, so the row has to exist first.
      ASSERT_EQ(sqlite3_exec(ovd.db->conn, "insert into local_state(max_event_id) values (0);",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(iidb_get_stmt(&s, &ovd, SID_UPDATE_LOCAL_STATE), 0);
      const uint64_t values[12] = {0, saved_id, saved_id, saved_rank, 3, 0, 0, 0, 0, 0, 0, 0};
      for (int p = 0; p < 12; ++p)
        sqlite3_bind_int64(s, p + 1, static_cast<sqlite3_int64>(values[p]));
      ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
      iidb_release_stmt(s, SID_UPDATE_LOCAL_STATE);
      // The statement was stepped by hand here, so the write has to be counted by hand as well.
      iidb_count_write_unsafe(&ovd);
    }
    // Starting a message commits what was written before it.
    start_deferring_knowledge(&ovd);
    drop_deferred_knowledge(&ovd);
    // The first daemon does not end through iidb_close, so what the second one reads must have
    // been committed by the start of the deferral.
    testing::crash(&ovd);
  }
  ovd_state ovd;
  ASSERT_EQ(iidb_open(&ovd, dir.path().c_str()), 0);
  {
    iidb_lock_guard g(&ovd, 0);
    sqlite3_stmt* s = nullptr;
    // Prepared directly with SQLite and not taken from iidb_get_stmt, so it is finalized here and
    // not released.
    ASSERT_EQ(sqlite3_prepare_v2(ovd.db->conn,
                                 "select max_change_id, max_local_rank from local_state;", -1,
                                 &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    ovd.max_change_id = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    ovd.max_local_rank = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
    sqlite3_finalize(s);
  }
  // The saved value is the next id, not the last one used. Five ids, 0x100 to 0x104, leave 0x105
  // in the row; the reloaded daemon hands out 0x105 and moves on to 0x106. No id is skipped or
  // given twice.
  EXPECT_EQ(next_change_id(&ovd), saved_id);
  EXPECT_EQ(next_local_rank(&ovd), saved_rank);
  EXPECT_EQ(ovd.max_change_id, id(3, 0x106));
  iidb_close(&ovd);
}

}  // namespace
}  // namespace ovd
