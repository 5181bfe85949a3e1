#include "itemdb/peerdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "itemdb/iidb.h"
#include "port/uuid.h"
#include "support/log_capture.h"
#include "sync/peer_fakes.h"

namespace ovd {
namespace {

using testing::LogCapture;
using testing::uuid_of;

std::string text_of(uint8_t b) {
  char t[kUUIDTextSize];
  uuid_unparse_upper(uuid_of(b).data(), t);
  return t;
}

// Peer rows on a real db, through the real peer services.
class PeerDb : public testing::PeerDbWorld {
 protected:
  void SetUp() override {
    PeerDbWorld::SetUp();
    peer_set_services(nullptr);
  }
  // A stored peer: its alias in this device's own map and its peer row.
  void store_peer(uint16_t alias, uint8_t uuid_byte) {
    ASSERT_EQ(peerdb_insert_alias(&ovd_, uuid_of(uuid_byte).data(), alias, 0), 0);
    ASSERT_EQ(peerdb_insert_peer(&ovd_, alias, 0), 0);
  }
  void ranks_row(uint16_t peer, uint64_t cl, uint64_t rank, int len, const std::string& blob) {
    iidb_lock_guard g(&ovd_, 0);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(ovd_.db->conn,
                                 "insert into collection_ranks(peer_id, col_id, local_rank, "
                                 "knowledge_len, knowledge) values (?, ?, ?, ?, ?);",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(s, 1, peer);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(cl));
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(rank));
    sqlite3_bind_int(s, 4, len);
    sqlite3_bind_blob(s, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  peer_state_ptr load(uint16_t alias, int want = 0) {
    peer_state_ptr rec;
    EXPECT_EQ(peerdb_select_peer(&ovd_, alias, &rec, 0), want);
    return rec;
  }
};

TEST_F(PeerDb, StoredFlagsLoseTheTransientBitsAndInNetwork) {
  store_peer(2, 0x22);
  peer_state* p = add_peer(2, 0x22);
  const uint64_t kept = kPeerNimbrel | kPeerOverQuota | kPeerServer | kPeerNeedsAliasMap |
                        0x0000800000000001ULL;
  p->flags = kept | kPeerInNetwork | kPeerShouldPush | kPeerMustSendMsg | kPeerHasNewIdentities;
  p->alias_map_token = 0x0001000000000777;
  p->known_local_rank = 91;
  p->last_sync_time = 1700000000;
  const int changes = ovd_.db->changes;
  ASSERT_EQ(peerdb_update_knowledge(&ovd_, p), 0);
  EXPECT_EQ(ovd_.db->changes, changes + 1) << "a counted write";
  EXPECT_EQ(static_cast<uint64_t>(query("select flags from peer_table where alias = 2;")),
            kept | kPeerInNetwork);

  peer_state_ptr rec = load(2);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->flags, kept) << "in-network comes only from proved identities";
  EXPECT_EQ(rec->alias_map_token, 0x0001000000000777u);
  EXPECT_EQ(rec->known_local_rank, 91u);
  EXPECT_EQ(rec->last_sync_time, 1700000000u);
  EXPECT_EQ(std::vector<uint8_t>(rec->uuid, rec->uuid + 16), uuid_of(0x22));
  EXPECT_FALSE(rec->computer_name);
}

TEST_F(PeerDb, ANewPeerRowOnlyNeedsTheAliasMap) {
  ASSERT_EQ(peerdb_insert_peer(&ovd_, 4, 0), 0);
  EXPECT_EQ(query("select flags from peer_table where alias = 4;"), 0x1000000000LL);
  EXPECT_EQ(query("select alias_map_token + known_local_rank + last_sync_time from peer_table "
                  "where alias = 4;"),
            0);
  EXPECT_EQ(peerdb_insert_peer(&ovd_, 4, 0), -1) << "one row per alias";
}

TEST_F(PeerDb, LoadsThatFindNothingOrBrokenRows) {
  ASSERT_EQ(peerdb_insert_peer(&ovd_, 5, 0), 0);  // a row without an own-map entry
  ASSERT_EQ(peerdb_insert_peer(&ovd_, 6, 0), 0);
  ASSERT_EQ(exec("insert into alias_table(peer_id, uuid, remote_alias, local_alias) values "
                 "(1, 'not-a-uuid', 6, 6);"),
            SQLITE_OK);
  struct Case {
    uint16_t alias;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {9, 1, nullptr},
      {5, -1, "error in sqlite3_step \"select uuid from alias_table where peer_id = ? and "
              "remote_alias = ?;\" (rc 101"},
      {6, -1, "malformed uuid not-a-uuid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    LogCapture log;
    peer_state_ptr rec = load(c.alias, c.result);
    EXPECT_FALSE(rec);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

TEST_F(PeerDb, AliasMapLoadStopsAtAnAliasBeyondItsCountAndKeepsThePeer) {
  store_peer(3, 0x33);
  for (auto [remote, local, b] : {std::tuple<int, int, uint8_t>{1, 1, 0xAA}, {2, 3, 0x33},
                                  {7, 0, 0x77}, {3, 4, 0x44}}) {
    ASSERT_EQ(peerdb_update_alias_map(&ovd_, 3, uuid_of(b).data(), static_cast<uint16_t>(remote),
                                      static_cast<uint16_t>(local)),
              0);
  }
  LogCapture log;
  peer_state_ptr rec = load(3);
  ASSERT_TRUE(rec);
  // Rows come in remote-alias order: 1, 2, 3, then 7, which is beyond the count of 4.
  EXPECT_EQ(rec->alias_map, (std::vector<uint16_t>{1, 3, 4, 0}));
  EXPECT_TRUE(log.contains("peer-id 0x0007 is greater than count 00004"));
}

TEST_F(PeerDb, CollectionRanksAndLittleEndianKnowledge) {
  store_peer(2, 0x22);
  // Three change ids, least significant byte first, and one extra byte that is no entry.
  const std::string blob = std::string("\x05\x00\x00\x00\x00\x00\x01\x00", 8) +
                           std::string("\x09\x01\x00\x00\x00\x00\x02\x00", 8) +
                           std::string("\x01\x00\x00\x00\x00\x00\x07\x00", 8) + "\xff";
  ranks_row(2, 0x0001000000000050, 10, 3, blob);
  ranks_row(2, 0x0001000000000030, 20, 0, "");
  ranks_row(2, 0x0001000000000070, 30, 5, blob.substr(0, 8));  // cut short: one entry
  ranks_row(4, 0x0001000000000030, 99, 0, "");                  // another peer's
  peer_state_ptr rec = load(2);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->col_ranks.size(), 3u);
  EXPECT_EQ(rec->col_ranks[0].collection_id, 0x0001000000000030u);
  EXPECT_EQ(rec->col_ranks[0].local_rank, 20u);
  EXPECT_EQ(rec->col_ranks[1].local_rank, 10u);
  EXPECT_EQ(rec->col_ranks[2].local_rank, 30u);
  EXPECT_EQ(get_collection_knowledge(&rec->col_knowledge, 0x0001000000000030, 0), nullptr);
  const knowledge_entry* k = get_collection_knowledge(&rec->col_knowledge, 0x0001000000000050, 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->kv.entries,
            (std::vector<uint64_t>{0x0001000000000005, 0x0002000000000109, 0x0007000000000001}));
  k = get_collection_knowledge(&rec->col_knowledge, 0x0001000000000070, 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->kv.entries, (std::vector<uint64_t>{0x0001000000000005}));
}

TEST_F(PeerDb, UuidsAliasesAndNames) {
  store_peer(2, 0x22);
  ASSERT_EQ(peerdb_update_alias_map(&ovd_, 2, uuid_of(0x55).data(), 4, 0), 0);
  ASSERT_EQ(exec("insert into alias_table(peer_id, uuid, remote_alias, local_alias) values "
                 "(2, 'garbage', 5, 0), (2, null, 6, 0);"),
            SQLITE_OK);
  struct Case {
    uint16_t owner, remote;
    int result;
    uint8_t uuid;
    const char* log;
  };
  const Case cases[] = {
      {1, 2, 0, 0x22, nullptr},
      {2, 4, 0, 0x55, nullptr},
      {2, 9, 1, 0, nullptr},
      {2, 5, -1, 0, "malformed uuid in db; garbage"},
      {2, 6, -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    LogCapture log;
    uint8_t uuid[16] = {};
    EXPECT_EQ(peerdb_select_uuid(&ovd_, c.owner, c.remote, uuid, 0), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::vector<uint8_t>(uuid, uuid + 16), uuid_of(c.uuid));
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }

  uint16_t alias = 77;
  EXPECT_EQ(peerdb_select_alias(&ovd_, uuid_of(0x22).data(), &alias), 0);
  EXPECT_EQ(alias, 2);
  EXPECT_EQ(peerdb_select_alias(&ovd_, uuid_of(0x55).data(), &alias), 1)
      << "other maps give no alias of this device";
  EXPECT_EQ(alias, 0);

  // A new alias reaches the rows of other maps that name the same uuid.
  ASSERT_EQ(peerdb_insert_alias(&ovd_, uuid_of(0x55).data(), 3, 0), 0);
  EXPECT_EQ(query("select local_alias from alias_table where peer_id = 2 and remote_alias = 4;"),
            3);

  char name[8];
  LogCapture log;
  EXPECT_EQ(peerdb_get_peer_name(&ovd_, uuid_of(0x22).data(), name, sizeof name, 0), -1);
  EXPECT_TRUE(log.contains("did not find peer with uuid " + text_of(0x22) + " in db."));
  ASSERT_EQ(peerdb_set_peer_name(&ovd_, uuid_of(0x22).data(), "workstation"), 0);
  ASSERT_EQ(peerdb_set_peer_name(&ovd_, uuid_of(0x22).data(), "laptop-of-someone"), 0);
  EXPECT_EQ(peerdb_get_peer_name(&ovd_, uuid_of(0x22).data(), name, sizeof name, 0), 0);
  EXPECT_EQ(std::string(name), "laptop-");
  peer_state_ptr rec = load(2);
  ASSERT_TRUE(rec && rec->computer_name);
  EXPECT_EQ(*rec->computer_name, "laptop-of-someone");
}

TEST_F(PeerDb, SeveralCloudPeersAnswerTheLowestAliasWithAnError) {
  uint16_t alias = 9;
  EXPECT_EQ(peerdb_select_nimbrel_alias(&ovd_, &alias), 1);
  EXPECT_EQ(alias, 0);
  for (uint16_t a : {7, 4, 5}) ASSERT_EQ(peerdb_insert_peer(&ovd_, a, 0), 0);
  ASSERT_EQ(exec("update peer_table set flags = 512 where alias = 7;"), SQLITE_OK);
  {
    LogCapture log;
    EXPECT_EQ(peerdb_select_nimbrel_alias(&ovd_, &alias), 0);
    EXPECT_EQ(alias, 7);
    EXPECT_FALSE(log.contains("flagged as the cloud peer"));
  }
  ASSERT_EQ(exec("update peer_table set flags = 513 where alias = 4;"), SQLITE_OK);
  LogCapture log;
  EXPECT_EQ(peerdb_select_nimbrel_alias(&ovd_, &alias), 0);
  EXPECT_EQ(alias, 4);
  EXPECT_TRUE(log.contains("2 stored peers are flagged as the cloud peer (0x0004, 0x0007)"));
}

TEST_F(PeerDb, OwnMapIterationInAliasOrderAndItsInterruption) {
  for (auto [a, b] : {std::pair<uint16_t, uint8_t>{4, 0x44}, {2, 0x22}, {3, 0x33}})
    ASSERT_EQ(peerdb_insert_alias(&ovd_, uuid_of(b).data(), a, 0), 0);
  ASSERT_EQ(peerdb_update_alias_map(&ovd_, 2, uuid_of(0x99).data(), 1, 0), 0);  // not ours
  ASSERT_EQ(peerdb_set_peer_name(&ovd_, uuid_of(0x33).data(), "box-3"), 0);
  struct seen {
    std::vector<std::string> rows;
    int stop_at = 0;
  };
  auto cb = [](void* ctx, const uint8_t* uuid, uint16_t alias, const char* name) {
    auto* s = static_cast<seen*>(ctx);
    s->rows.push_back(std::to_string(alias) + ":" + std::to_string(uuid[0]) + ":" +
                      (name != nullptr ? name : "-"));
    return alias == s->stop_at ? 42 : 0;
  };
  seen all;
  EXPECT_EQ(peerdb_iterate_alias_map(&ovd_, cb, &all), 0);
  EXPECT_EQ(all.rows, (std::vector<std::string>{"2:34:-", "3:51:box-3", "4:68:-"}));

  seen cut;
  cut.stop_at = 3;
  LogCapture log;
  EXPECT_EQ(peerdb_iterate_alias_map(&ovd_, cb, &cut), 42);
  EXPECT_EQ(cut.rows.size(), 2u);
  EXPECT_TRUE(log.contains("interrupted iteration after peer 0x0003 " + text_of(0x33)));
}

TEST_F(PeerDb, ClearingAMapAndMarkingEveryRemotePeer) {
  ASSERT_EQ(peerdb_update_alias_map(&ovd_, 2, uuid_of(0x99).data(), 1, 0), 0);
  ASSERT_EQ(peerdb_update_alias_map(&ovd_, 3, uuid_of(0x99).data(), 1, 0), 0);
  ASSERT_EQ(peerdb_clear_alias_map(&ovd_, 2), 0);
  EXPECT_EQ(query("select count(*) from alias_table where peer_id = 2;"), 0);
  EXPECT_EQ(query("select count(*) from alias_table where peer_id = 3;"), 1);

  for (uint16_t a : {1, 2, 3}) ASSERT_EQ(peerdb_insert_peer(&ovd_, a, 0), 0);
  ASSERT_EQ(exec("update peer_table set flags = 1;"), SQLITE_OK);
  ASSERT_EQ(peerdb_add_flags_to_all_peers(&ovd_, 0), 0);
  EXPECT_EQ(query("select flags from peer_table where alias = 1;"), 1);
  EXPECT_EQ(query("select count(*) from peer_table where flags = 0x1000000001;"), 2);
}

TEST_F(PeerDb, ACommitStoresThisDevicesRowUncounted) {
  store_peer(1, 0xAA);
  me_->known_local_rank = 12;
  me_->flags |= kPeerOverQuota;
  ASSERT_EQ(iidb_flush(0, &ovd_), 0);
  EXPECT_EQ(ovd_.db->changes, 0);
  reopen();
  EXPECT_EQ(query("select known_local_rank from peer_table where alias = 1;"), 12);
  EXPECT_EQ(query("select flags from peer_table where alias = 1;"),
            static_cast<long long>(kPeerMe | kPeerOverQuota));
}

}  // namespace
}  // namespace ovd
