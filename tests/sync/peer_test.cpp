/*
 * Checks how peer records translate another device's aliases and ids, create new aliases, remap
 * ids, work out the rank already sent, name computers and get marked for resync. Most tests build
 * records in memory with add_peer and run the peer code against the fake services, whose shared
 * state the base SetUp resets. Tests then read results from the records, the captured log and the
 * fake tables. The Aliases fixture adds a db file on disk, because a failed alias has to leave no
 * row behind.
 */
#include "sync/peer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "itemdb/iidb.h"
#include "itemdb/item.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/collection.h"
#include "sync/peer_fakes.h"

namespace ovd {
namespace {

using testing::fake_world;
using testing::id;
using testing::PeerWorld;

// Lets the tables below compare whole strings. An empty vector passes a count of 0, so its data
// pointer needs no valid target.
std::string map_text(const std::vector<uint16_t>& m, size_t size = 512) {
  std::vector<char> buf(size);
  describe_alias_map(buf.data(), size, m.data(), m.size());
  return buf.data();
}

TEST(AliasMapText, EntriesInOrderAndCut) {
  EXPECT_EQ(map_text({}), "[]");
  EXPECT_EQ(map_text({1, 4}), "[1->1, 2->4]");
  EXPECT_EQ(map_text({1, 0, 7}), "[1->1, 2->0, 3->7]");
  char small[8];
  const uint16_t m[] = {1, 4, 5};
  // The text is cut to what fits: seven characters and the terminator fill the eight bytes. The
  // result is the length written, not the length the full text would have had.
  EXPECT_EQ(describe_alias_map(small, sizeof small, m, 3), 7);
  EXPECT_EQ(std::string(small), "[1->1, ");
}

// A remote peer (alias 2) whose map says: its alias 1 is our 3, its alias 2 is us (1), its alias
// 3 is not resolved yet (the db knows its uuid), its alias 4 is not resolved and unknown.
class Realias : public PeerWorld {
 protected:
  void SetUp() override {
    PeerWorld::SetUp();
    add_peer(3, 0x33);
    sender_ = add_peer(2, 0x22);
    ovd_.max_peer_id = 3;
    // The index is the sender's alias minus 1, so slot 0 holds our 3 for its alias 1. A 0 marks an
    // alias that is not resolved yet.
    sender_->alias_map = {3, 1, 0, 0};
    // Resolving the sender's alias 3 takes two lookups: map_uuids gives the uuid for {2, 3}, and
    // aliases turns that uuid into our 3. There is no {2, 4} entry, so alias 4 fails at the first
    // lookup.
    fake_world().aliases[testing::uuid_key(testing::uuid_of(0x33).data())] = 3;
    fake_world().map_uuids[{2, 3}] = testing::uuid_key(testing::uuid_of(0x33).data());
  }
  peer_state* sender_ = nullptr;
};

// The cases share one sender and run in order. Alias 0 passes through, 1 and 2 come from the map,
// 3 is looked up, 4 has no uuid, and 5 lies beyond the four slots.
TEST_F(Realias, AliasTable) {
  struct Case {
    uint16_t remote;
    int result;
    uint16_t local;
    const char* log;
  };
  const Case cases[] = {
      {0, 0, 0, nullptr},
      {1, 0, 3, nullptr},
      {2, 0, 1, nullptr},
      {3, 0, 3, nullptr},  // resolved from the db and remembered
      {4, -1, 4, "can't find uuid for alias 0x0004"},
      {5, -1, 5, "can't realias 0x0005 from peer 0x0002 (count:4; token:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    testing::LogCapture log;
    // The alias is translated in place, so each case works on a copy. On failure the copy must
    // still hold the sender's number.
    uint16_t a = c.remote;
    EXPECT_EQ(realias_peer_id(sender_, &a), c.result);
    EXPECT_EQ(a, c.local);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
  // Slot 2 went from 0 to 3, so the next translation needs no db. Slot 3 stays 0, since a failed
  // lookup is not remembered as an alias.
  EXPECT_EQ(sender_->alias_map, (std::vector<uint16_t>{3, 1, 3, 0}));
}

TEST_F(Realias, IdsKeepTheirLowBitsAndFailuresLeaveThemAlone) {
  // The top 16 bits are 0, which counts as no alias: the id is accepted unchanged and no map slot
  // is consulted.
  uint64_t plain = 0x1234;
  uint64_t mapped = id(1, 0x55);
  uint64_t unknown = id(9, 0x55);
  EXPECT_EQ(realias_id(sender_, &plain), 0);
  EXPECT_EQ(plain, 0x1234u);
  EXPECT_EQ(realias_id(sender_, &mapped), 0);
  // Only the top 16 bits change: 0x0001000000000055 becomes 0x0003000000000055.
  EXPECT_EQ(mapped, id(3, 0x55));
  EXPECT_EQ(realias_id(sender_, &unknown), -1);
  EXPECT_EQ(unknown, id(9, 0x55));
}

TEST_F(Realias, AnyUntranslatableIdFailsTheItem) {
  struct Case {
    const char* what;
    // A pointer to the member lets each row spoil one field of an otherwise translatable item.
    // Null leaves them all good, which also serves the owner case, where the bad value is the
    // owner itself.
    uint64_t item_info::*field;
    uint16_t owner;
    bool ok;
  };
  const Case cases[] = {
      {"all translatable", nullptr, 2, true},
      {"parent id", &item_info::parent_id, 2, false},
      {"root id", &item_info::root_id, 2, false},
      {"package root id", &item_info::pkg_root_id, 2, false},
      {"hardlink id", &item_info::hardlink_id, 2, false},
      {"last editor id", &item_info::last_editor_id, 2, false},
      {"owner alias", nullptr, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    item_info ii{};
    ii.item_id = id(1, 0x10);
    ii.change_id = id(2, 0x11);
    ii.parent_id = id(1, 0x12);
    ii.root_id = 5;  // alias 0: left alone
    ii.last_editor_id = id(2, 0x13);
    ii.owner_id = c.owner;
    // Alias 6 is past the end of the sender's four-slot map, so no lookup can resolve it.
    if (c.field != nullptr) ii.*c.field = id(6, 0x99);
    testing::LogCapture log;
    EXPECT_EQ(realias_item_info(sender_, &ii), c.ok ? 0 : -1);
    // The item and change ids are translated even when a later field fails, so a failed item is
    // left half translated and must not be used as if it were untouched.
    EXPECT_EQ(ii.item_id, id(3, 0x10));
    EXPECT_EQ(ii.change_id, id(1, 0x11));
    if (c.ok) {
      EXPECT_EQ(ii.parent_id, id(3, 0x12));
      EXPECT_EQ(ii.root_id, 5u);
      EXPECT_EQ(ii.owner_id, 1);
    } else {
      // The item id in the message is already the translated one. The map still shows 3->0,
      // because no id in these items made the sender's alias 3 resolve.
      EXPECT_TRUE(log.contains("can't realias item 0x0003000000000010 with peer 0x0002's map "
                               "[1->3, 2->1, 3->0, 4->0]"));
    }
  }
}

TEST_F(Realias, MembershipsAreTranslatedAndSortedAgain) {
  item_info ii{};
  ASSERT_EQ(add_item_to_collection(&ii, id(1, 0x9)), 0);
  ASSERT_EQ(add_item_to_collection(&ii, id(2, 0x1)), 0);
  ASSERT_EQ(add_item_to_collection(&ii, id(1, 0x5)), 0);
  // Removing id(1, 0x5) does not drop it: it stays as a removed membership, which is why the total
  // is 3. Removed ones are listed after the positive ones.
  ASSERT_EQ(remove_item_from_collection(&ii, id(1, 0x5)), 0);
  ASSERT_EQ(item_membership_total(&ii), 3u);
  ASSERT_EQ(realias_memberships(sender_, &ii), 0);
  const uint64_t* ids = item_membership_ids(&ii);
  ASSERT_NE(ids, nullptr);
  // 1 -> 3 and 2 -> 1 swap the order of the positive ones.
  EXPECT_EQ(std::vector<uint64_t>(ids, ids + 3),
            (std::vector<uint64_t>{id(1, 0x1), id(3, 0x9), id(3, 0x5)}));
  free_item_info_fields(&ii);
}

// Capacity doubles from 64 to 1024 and then grows by 1024. The step from 2048 to 3072 tells the
// two rules apart, since doubling would give 4096.
TEST_F(PeerWorld, RemapArrayGrowsBy64ThenDoublingUpTo1024AtATime) {
  peer_state* p = add_peer(2, 0x22);
  std::vector<int32_t> seen;
  for (uint64_t i = 0; i < 3072; ++i) {
    ASSERT_EQ(add_remap_entry(p, i, i + 1), 0);
    if (seen.empty() || seen.back() != p->remap_capacity) seen.push_back(p->remap_capacity);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{64, 128, 256, 512, 1024, 2048, 3072}));
  // The 3072 entries above fill the array exactly, so this one more entry forces the next step, to
  // 4096.
  ASSERT_EQ(add_remap_entry(p, 5000, 5001), 0);
  EXPECT_EQ(p->remap_capacity, 4096);
  EXPECT_EQ(p->remap_entries.size(), 3073u);
}

// For an item in the dead idmatch state only item_id is exempt. Its parent, root, hardlink and
// package root ids and its memberships still move from id(2, 0x40) to id(1, 0x40).
TEST_F(PeerWorld, DeadIdmatchKeepsItsOwnIdWhileTheRestIsRemapped) {
  peer_state* p = add_peer(2, 0x22);
  const uint64_t old_id = id(2, 0x40), new_id = id(1, 0x40);
  ASSERT_EQ(add_remap_entry(p, old_id, new_id), 0);
  for (bool dead : {false, true}) {
    SCOPED_TRACE(dead);
    item_info ii{};
    ii.state = dead ? kStateDeadIdmatch : 0;
    ii.item_id = ii.parent_id = ii.root_id = ii.hardlink_id = ii.pkg_root_id = old_id;
    ASSERT_EQ(add_item_to_collection(&ii, old_id), 0);
    remap_item_ids(&ovd_, p, 0, &ii);
    EXPECT_EQ(ii.item_id, dead ? old_id : new_id);
    EXPECT_EQ(ii.parent_id, new_id);
    EXPECT_EQ(ii.root_id, new_id);
    EXPECT_EQ(ii.hardlink_id, new_id);
    EXPECT_EQ(ii.pkg_root_id, new_id);
    EXPECT_TRUE(item_is_in_collection(&ii, new_id));
    EXPECT_FALSE(item_is_in_collection(&ii, old_id));
  }
}

class SentRank : public PeerWorld {
 protected:
  void SetUp() override {
    PeerWorld::SetUp();
    peer_ = add_peer(2, 0x22);
    // The last SentRank test copies this identity to the peer, which is what puts the peer in the
    // network.
    give_identity(me_, "ann", "tok");
  }
  void collection(uint64_t cl_id, uint32_t flags) {
    auto cl = std::unique_ptr<collection_info, collection_info_deleter>(new collection_info);
    cl->id = cl_id;
    cl->flags = flags;
    ovd_.collections.push_back(std::move(cl));
  }
  // The rank goes on the peer's knowledge entry, peer_has into that same entry, and we_have into
  // this device's entry for the collection. Empty lists still create both entries.
  void sent(uint64_t cl_id, uint64_t rank, std::vector<uint64_t> peer_has,
            std::vector<uint64_t> we_have) {
    knowledge_entry* e = get_collection_knowledge(&peer_->col_knowledge, cl_id, 1);
    e->local_rank = rank;
    for (uint64_t c : peer_has) update_knowledge(&e->kv, c);
    knowledge_entry* m = get_collection_knowledge(&me_->col_knowledge, cl_id, 1);
    for (uint64_t c : we_have) update_knowledge(&m->kv, c);
  }
  peer_state* peer_ = nullptr;
};

// Each of the three collections is left out for a different reason, so no rank is usable and the
// answer is 0. knows_all starts at 1 to show that it is really written: having nothing to compare
// must not read as the peer having everything.
TEST_F(SentRank, NoEnabledCollectionGivesZeroAndNotEverything) {
  const uint64_t a = id(1, 0x50), b = id(1, 0x60);
  collection(a, 0);  // known, not enabled
  collection(0, kCollectionSyncEnabled);
  sent(a, 7, {id(1, 5)}, {id(1, 5)});
  sent(b, 9, {}, {});                // unknown here
  sent(0, 11, {id(1, 5)}, {id(1, 5)});  // default, but the peer is not in the network
  peer_->flags |= kPeerInNetwork;       // a flag it claimed proves nothing
  testing::LogCapture log;
  int knows_all = 1;
  EXPECT_EQ(latest_local_rank_sent_to_peer(peer_, &knows_all), 0u);
  EXPECT_EQ(knows_all, 0);
  EXPECT_TRUE(log.contains("because it is not enabled for sync locally"));
  EXPECT_TRUE(log.contains("because we don't know about it"));
}

TEST_F(SentRank, LowestRankOverEnabledCollectionsAndWhetherThePeerHasAll) {
  const uint64_t a = id(1, 0x50), b = id(1, 0x60);
  collection(a, kCollectionSyncEnabled);
  collection(b, kCollectionSyncEnabled);
  // The peer also has id(3, 2), which we lack. That does no harm, since the question is only
  // whether it has all that we have.
  sent(a, 40, {id(1, 9), id(3, 2)}, {id(1, 9)});
  sent(b, 30, {id(1, 4)}, {id(1, 4)});
  int knows_all = 0;
  // The lower of 40 and 30 is the rank up to which both collections have been sent.
  EXPECT_EQ(latest_local_rank_sent_to_peer(peer_, &knows_all), 30u);
  EXPECT_EQ(knows_all, 1);

  update_knowledge(&get_collection_knowledge(&me_->col_knowledge, b, 0)->kv, id(1, 5));
  EXPECT_EQ(latest_local_rank_sent_to_peer(peer_, &knows_all), 30u);
  EXPECT_EQ(knows_all, 0) << "we have a change of b the peer lacks";

  update_knowledge(&get_collection_knowledge(&peer_->col_knowledge, b, 0)->kv, id(1, 5));
  // The line above gave the peer the missing change, so only the pending rank can now hold
  // knows_all at 0.
  ovd_.pending_local_rank = 99;
  EXPECT_EQ(latest_local_rank_sent_to_peer(peer_, &knows_all), 30u);
  EXPECT_EQ(knows_all, 0) << "pending local changes";
  ovd_.pending_local_rank = 0;

  // In the network, the default collection counts too.
  collection(0, kCollectionSyncEnabled);
  sent(0, 12, {}, {});
  std::vector<identity> proved;
  proved.emplace_back();
  ASSERT_EQ(copy_identity(&proved.back(), me_->identities[0]), 0);
  // Membership of the network comes from the identity the peer now shares with us. The default
  // collection then joins the others, and the lowest of 40, 30 and 12 is 12. Its empty knowledge
  // on both sides leaves nothing for the peer to lack.
  set_peer_identities(peer_, std::move(proved));
  EXPECT_EQ(latest_local_rank_sent_to_peer(peer_, &knows_all), 12u);
  EXPECT_EQ(knows_all, 1);
}

// Alias creation on a real db; the db side of peers is faked apart from the rows a test writes.
class Aliases : public PeerWorld {
 protected:
  void SetUp() override {
    PeerWorld::SetUp();
    ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // Closed here because dir_ is destroyed before the ovd_ of the base, and the db file lies in
    // that folder.
    if (ovd_.db) iidb_close(&ovd_);
    PeerWorld::TearDown();
  }
  // Holds the db lock while it uses the shared connection. A statement that can't be prepared
  // stays null, and sqlite then refuses the step, so the result is -1 and can't be mistaken for an
  // empty table.
  int count_rows(const char* table) {
    iidb_lock_guard g(&ovd_, 0);
    sqlite3_stmt* s = nullptr;
    std::string sql = std::string("select count(*) from ") + table + ";";
    sqlite3_prepare_v2(ovd_.db->conn, sql.c_str(), -1, &s, nullptr);
    int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }
  testing::TempDir dir_;
};

TEST_F(Aliases, NewAliasMarksEveryOtherPeerAndRenewsOurMapToken) {
  peer_state* other = add_peer(5, 0x55);
  other->flags = kPeerAliasMapMatches;
  ovd_.max_peer_id = 5;
  const uint64_t token = me_->alias_map_token;
  uint16_t alias = 0;
  ASSERT_EQ(get_peer_id_for_uuid(&ovd_, testing::uuid_of(0x66).data(), &alias, 1), 0);
  EXPECT_EQ(alias, 6);
  EXPECT_EQ(ovd_.max_peer_id, 6);
  // The other peer loses its match flag and gains the two marks, because the map it was last told
  // of no longer covers alias 6.
  EXPECT_EQ(other->flags & (kPeerSyncMeta | kPeerNeedsAliasMap | kPeerAliasMapMatches),
            kPeerSyncMeta | kPeerNeedsAliasMap);
  EXPECT_FALSE(me_->flags & kPeerNeedsAliasMap);
  // Our own map has grown by the new alias, so its token has to differ from the one peers may have
  // seen before.
  EXPECT_NE(me_->alias_map_token, token);
  EXPECT_EQ(me_->alias_map.back(), 6);

  // Known (here: in the db) gives the same alias, never a second one.
  uint16_t again = 0;
  ASSERT_EQ(get_peer_id_for_uuid(&ovd_, testing::uuid_of(0x66).data(), &again, 1), 0);
  EXPECT_EQ(again, 6);
  // No record for 0x66 is in the list, so the second request was answered by select_alias. The
  // count still being 1 proves that nothing was inserted again.
  EXPECT_EQ(fake_world().insert_alias_calls, 1);
  // Known from the list.
  ASSERT_EQ(get_peer_id_for_uuid(&ovd_, testing::uuid_of(0x55).data(), &again, 0), 0);
  EXPECT_EQ(again, 5);
  // Unknown without create.
  ASSERT_EQ(get_peer_id_for_uuid(&ovd_, testing::uuid_of(0x77).data(), &again, 0), 0);
  EXPECT_EQ(again, 0);
  testing::LogCapture log;
  EXPECT_EQ(get_peer_id_for_uuid(&ovd_, nullptr, &again, 1), -1);
  EXPECT_TRUE(log.contains("null uuid"));
}

TEST_F(Aliases, TheLastAliasIsHandedOutThenTheyAreUsedUp) {
  ovd_.max_peer_id = kMaxPeerAlias - 1;
  uint16_t alias = 0;
  ASSERT_EQ(get_peer_id_for_uuid(&ovd_, testing::uuid_of(0x66).data(), &alias, 1), 0);
  EXPECT_EQ(alias, kMaxPeerAlias);
  testing::LogCapture log;
  // With max_peer_id at kMaxPeerAlias, one more would wrap a 16-bit alias to 0, the value that
  // means no alias.
  EXPECT_EQ(get_peer_id_for_uuid(&ovd_, testing::uuid_of(0x67).data(), &alias, 1), -1);
  EXPECT_TRUE(log.contains("used up all the aliases"));
}

TEST_F(Aliases, TwoThreadsAskingForOneUuidGetOneAlias) {
  uint16_t a = 0, b = 0;
  int ra = -1, rb = -1;
  const std::vector<uint8_t> uuid = testing::uuid_of(0x66);
  std::thread t1([&] { ra = get_peer_id_for_uuid(&ovd_, uuid.data(), &a, 1); });
  std::thread t2([&] { rb = get_peer_id_for_uuid(&ovd_, uuid.data(), &b, 1); });
  t1.join();
  t2.join();
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
  // Had both threads missed in the lookup before either inserted, the count would be 2, which the
  // alias table alone would hide.
  EXPECT_EQ(fake_world().insert_alias_calls, 1);
  EXPECT_EQ(ovd_.max_peer_id, 2);
}

TEST_F(Aliases, FailedPeerRowLeavesNoAliasRowAndTheAliasIsNotBurnt) {
  // Alias rows go to the real table; the peer row is refused once.
  services_.insert_alias = [](ovd_state* ovd, const uint8_t*, uint16_t alias, int) {
    std::string sql = "insert into alias_table(peer_id, uuid, remote_alias, local_alias) values "
                      "(1, 'u', " + std::to_string(alias) + ", " + std::to_string(alias) + ");";
    return sqlite3_exec(ovd->db->conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0
                                                                                           : -1;
  };
  peer_set_services(&services_);
  fake_world().insert_peer_result = -1;
  const uint64_t token = me_->alias_map_token;
  uint16_t alias = 0;
  EXPECT_EQ(get_peer_id_for_uuid(&ovd_, testing::uuid_of(0x66).data(), &alias, 1), -1);
  EXPECT_EQ(count_rows("alias_table"), 0);
  EXPECT_EQ(ovd_.max_peer_id, 1);
  EXPECT_EQ(me_->alias_map_token, token);
  // A flush commits pending work, so a row left waiting in an open transaction would be kept from
  // here on. The count after it must still be 0.
  ASSERT_EQ(iidb_flush(0, &ovd_), 0);
  EXPECT_EQ(count_rows("alias_table"), 0) << "nothing of the failed alias is committed later";

  fake_world().insert_peer_result = 0;
  ASSERT_EQ(get_peer_id_for_uuid(&ovd_, testing::uuid_of(0x66).data(), &alias, 1), 0);
  // max_peer_id stayed at 1 after the failure, so the same number 2 is handed out again and no gap
  // is left.
  EXPECT_EQ(alias, 2);
  EXPECT_EQ(count_rows("alias_table"), 1);
}

TEST_F(PeerWorld, LoadedPeerIsServerOrClientByUuidOrderAndJoinsTheListOnce) {
  // Answers for any alias: 7 gets a uuid below ours, every other one a uuid above. The record is
  // handed over through the owning pointer, and the lookup adds it to the list.
  services_.select_peer = [](ovd_state* ovd, uint16_t alias, peer_state_ptr* out, int) {
    *out = create_peer_state(ovd);
    (*out)->alias = alias;
    std::memset((*out)->uuid, alias == 7 ? 0x11 : 0xEE, 16);  // ours is 0xAA
    return 0;
  };
  peer_set_services(&services_);
  peer_state* lower = nullptr;
  peer_state* higher = nullptr;
  ASSERT_EQ(get_peer_for_peer_id(&ovd_, 7, &lower), 0);
  ASSERT_EQ(get_peer_for_peer_id(&ovd_, 8, &higher), 0);
  EXPECT_TRUE(lower->flags & kPeerServer);
  EXPECT_FALSE(higher->flags & kPeerServer);
  EXPECT_TRUE(lower->flags & kPeerDisconnected);
  peer_state* again = nullptr;
  ASSERT_EQ(get_peer_for_peer_id(&ovd_, 7, &again), 0);
  // The same pointer shows that the second lookup used the listed record. The list then holds
  // three: this device, 7 and 8.
  EXPECT_EQ(again, lower);
  EXPECT_EQ(ovd_.peer_records.size(), 3u);
}

}  // namespace
}  // namespace ovd

namespace ovd {
namespace {

TEST_F(PeerWorld, ComputerNameOfAnItemComesFromTheFirstPeerThatHasOne) {
  ovd_.computer_name = "this-box";
  peer_state* named = add_peer(2, 0x22);
  peer_state* stored = add_peer(3, 0x33);
  add_peer(4, 0x44);  // no name anywhere
  named->computer_name = "laptop";
  // Peer 3 has its name only in the fake table and none in its record, so finding it requires the
  // call to get_peer_name.
  fake_world().names[testing::uuid_key(stored->uuid)] = "desktop";
  struct Case {
    const char* what;
    uint64_t last_editor;
    uint16_t owner;
    uint64_t change;
    const char* want;
  };
  // The candidates are tried in the order last editor, owner, change id. In the own-alias row the
  // last editor is 0 and the owner is this device, so the change by peer 2 is not reached.
  const Case cases[] = {
      {"last editor first", id(2, 1), 3, id(3, 1), "laptop"},
      {"no name in the record: the db", id(3, 1), 2, id(2, 1), "desktop"},
      {"nameless peer skipped", id(4, 1), 4, id(2, 1), "laptop"},
      {"own alias", 0, 1, id(2, 1), "this-box"},
      {"unknown peers only", id(9, 1), 9, id(9, 2), "this-box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    item_info ii{};
    ii.last_editor_id = c.last_editor;
    ii.owner_id = c.owner;
    ii.change_id = c.change;
    char buf[7];  // "desktop" does not fit: cut and terminated
    get_computer_name_for_item(&ovd_, &ii, buf, sizeof buf);
    // Six characters fit beside the terminator: "desktop" becomes "deskto" and "this-box" becomes
    // "this-b", while "laptop" just fits.
    EXPECT_EQ(std::string(buf), std::string(c.want).substr(0, sizeof buf - 1));
  }
}

TEST_F(PeerWorld, ComputerNameIsStoredOnlyWhenItChanges) {
  peer_state* p = add_peer(2, 0x22);
  set_computer_name(p, "laptop");
  EXPECT_EQ(p->computer_name, std::optional<std::string>("laptop"));
  EXPECT_EQ(fake_world().names[testing::uuid_key(p->uuid)], "laptop");
  // Emptying the table makes a repeated write visible: if the unchanged name were stored again,
  // the table would no longer be empty.
  fake_world().names.clear();
  set_computer_name(p, "laptop");
  EXPECT_TRUE(fake_world().names.empty());
  testing::LogCapture log;
  set_computer_name(p, "notebook");
  EXPECT_TRUE(log.contains("changing computer_name for 0x0002 from laptop to notebook"));
  EXPECT_EQ(fake_world().names[testing::uuid_key(p->uuid)], "notebook");
}

TEST_F(PeerWorld, ResyncMarks) {
  peer_state* a = add_peer(2, 0x22);
  peer_state* cloud = add_peer(3, 0x33);
  // This flag alone makes find_server_peer choose the record, although the other peer comes
  // earlier in the list.
  cloud->flags = kPeerNimbrel;
  cloud->sent_local_rank = 77;
  EXPECT_EQ(find_server_peer(&ovd_), cloud);
  request_server_metadata_sync(&ovd_);
  EXPECT_TRUE(cloud->flags & kPeerSyncMeta);
  // A metadata request to the server starts again from rank 0, whereas the resync of all peers
  // below sets the rank to its highest value, ~0.
  EXPECT_EQ(cloud->sent_local_rank, 0u);
  EXPECT_EQ(cloud->check_for_ftrs, 1);

  mark_all_peers_for_resync(&ovd_);
  for (peer_state* p : {a, cloud}) {
    EXPECT_EQ(p->flags & (kPeerSyncMeta | kPeerMustSendMsg), kPeerSyncMeta | kPeerMustSendMsg);
    EXPECT_EQ(p->sent_local_rank, ~0ULL);
  }
  EXPECT_FALSE(me_->flags & kPeerMustSendMsg) << "never this device";

  // Cleared so that the comparison for equality shows exactly which marks are set. Marking a given
  // list also adds kPeerSyncScheduled.
  a->flags = 0;
  peer_state* list[] = {a};
  mark_peers_for_resync(list, 1);
  EXPECT_EQ(a->flags, kPeerSyncMeta | kPeerSyncScheduled | kPeerMustSendMsg);
}

}  // namespace
}  // namespace ovd
