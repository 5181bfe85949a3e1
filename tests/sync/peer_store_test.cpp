// Peer records and aliases with their rows in a real db, through the real peer services.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "itemdb/peerdb.h"
#include "port/uuid.h"
#include "support/log_capture.h"
#include "sync/peer.h"
#include "sync/peer_fakes.h"

namespace ovd {
namespace {

using testing::uuid_of;

// Keeps the db and daemon state of PeerDbWorld but drops its fakes, so aliases and peer rows go
// through the tables that the queries below read.
class StoredPeers : public testing::PeerDbWorld {
 protected:
  void SetUp() override {
    PeerDbWorld::SetUp();
    // Has to follow the base SetUp, which installs the fakes; null brings back the default
    // services. This device's own rows are then written, as the fakes stored none.
    peer_set_services(nullptr);
    ASSERT_EQ(peerdb_insert_alias(&ovd_, me_->uuid, 1, 0), 0);
    ASSERT_EQ(peerdb_insert_peer(&ovd_, 1, 0), 0);
  }
  // Writes rows only and adds no record to the list. The flags are forced to 0 so that a value
  // read later was put there by the call under test.
  void store_peer(uint16_t alias, uint8_t uuid_byte) {
    ASSERT_EQ(peerdb_insert_alias(&ovd_, uuid_of(uuid_byte).data(), alias, 0), 0);
    ASSERT_EQ(peerdb_insert_peer(&ovd_, alias, 0), 0);
    ASSERT_EQ(exec("update peer_table set flags = 0 where alias = " + std::to_string(alias) + ";"),
              SQLITE_OK);
  }
  // Uuids are matched as upper-case text, 36 characters plus the terminator. Filtering on peer_id
  // 1 counts our own aliases and leaves out rows of other peers' maps.
  long long rows_for(const uint8_t* uuid) {
    char text[40];
    uuid_unparse_upper(uuid, text);
    return query(std::string("select count(*) from alias_table where peer_id = 1 and uuid = '") +
                 text + "';");
  }
};

TEST_F(StoredPeers, TheLastAliasIsHandedOutAndTheNextRefused) {
  // One alias is left: the first request takes 65535, and the second has to fail without a row and
  // without moving the counter.
  ovd_.max_peer_id = kMaxPeerAlias - 1;
  uint16_t alias = 0;
  ASSERT_EQ(get_peer_id_for_uuid(&ovd_, uuid_of(0x66).data(), &alias, 1), 0);
  EXPECT_EQ(alias, kMaxPeerAlias);
  EXPECT_EQ(query("select remote_alias from alias_table where local_alias = 65535;"), 65535);
  EXPECT_EQ(query("select flags from peer_table where alias = 65535;"), 0x1000000000LL);
  testing::LogCapture log;
  EXPECT_EQ(get_peer_id_for_uuid(&ovd_, uuid_of(0x67).data(), &alias, 1), -1);
  EXPECT_TRUE(log.contains("used up all the aliases"));
  EXPECT_EQ(rows_for(uuid_of(0x67).data()), 0);
  EXPECT_EQ(ovd_.max_peer_id, kMaxPeerAlias);
}

TEST_F(StoredPeers, OneUuidAskedForByTwoThreadsGetsOneAlias) {
  const std::vector<uint8_t> uuid = uuid_of(0x66);
  uint16_t a = 0, b = 0;
  int ra = -1, rb = -1;
  std::thread t1([&] { ra = get_peer_id_for_uuid(&ovd_, uuid.data(), &a, 1); });
  std::thread t2([&] { rb = get_peer_id_for_uuid(&ovd_, uuid.data(), &b, 1); });
  t1.join();
  t2.join();
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(rows_for(uuid.data()), 1);
  // Two rows are this device and the new peer. A lookup and insert that were not one step could
  // give the threads aliases 2 and 3.
  EXPECT_EQ(query("select count(*) from peer_table;"), 2);
  EXPECT_EQ(ovd_.max_peer_id, 2);
}

TEST_F(StoredPeers, ANewAliasMarksEveryOtherPeerInMemoryAndInTheDb) {
  store_peer(2, 0x22);
  store_peer(3, 0x33);
  // Alias 2 has both a row and a record, while alias 3 has only a row, so the marking in the db
  // can't depend on a loaded record.
  peer_state* listed = add_peer(2, 0x22);
  listed->flags = kPeerAliasMapMatches;
  ovd_.max_peer_id = 3;
  uint16_t alias = 0;
  ASSERT_EQ(get_peer_id_for_uuid(&ovd_, uuid_of(0x44).data(), &alias, 1), 0);
  EXPECT_EQ(alias, 4);
  // Masking two flags and comparing with one checks both halves: the need for a map is set and the
  // old match is cleared.
  EXPECT_EQ(listed->flags & (kPeerNeedsAliasMap | kPeerAliasMapMatches), kPeerNeedsAliasMap);
  EXPECT_EQ(query("select count(*) from peer_table where alias in (2, 3) and flags = "
                  "0x1000000000;"),
            2);
  EXPECT_EQ(query("select flags & 0x1000000000 from peer_table where alias = 1;"), 0)
      << "this device's own row is not marked";
  // The record of the new peer is loaded from its rows on first use.
  peer_state* fresh = nullptr;
  ASSERT_EQ(get_peer_for_uuid(&ovd_, uuid_of(0x44).data(), &fresh, 0), 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->alias, 4);
  EXPECT_TRUE(fresh->flags & kPeerNeedsAliasMap);
}

TEST_F(StoredPeers, APeerLoadedByAliasIsServerOrClientByUuidOrder) {
  store_peer(7, 0x11);  // below ours (0xAA)
  store_peer(8, 0xEE);
  // Gives the higher uuid a stored flag that contradicts the order. 0x11 sorts below our 0xAA and
  // makes that peer the server; 0xEE sorts above and does not.
  ASSERT_EQ(exec("update peer_table set flags = 0x200000000 where alias = 8;"), SQLITE_OK);
  peer_state* lower = nullptr;
  peer_state* higher = nullptr;
  ASSERT_EQ(get_peer_for_peer_id(&ovd_, 7, &lower), 0);
  ASSERT_EQ(get_peer_for_peer_id(&ovd_, 8, &higher), 0);
  EXPECT_TRUE(lower->flags & kPeerServer);
  EXPECT_FALSE(higher->flags & kPeerServer) << "a stored server flag gives way to the order";
  EXPECT_TRUE(higher->flags & kPeerDisconnected);
  EXPECT_EQ(std::vector<uint8_t>(higher->uuid, higher->uuid + 16), uuid_of(0xEE));
  peer_state* none = nullptr;
  // Alias 9 has no row, and a lookup by alias reports that as a failure instead of creating a
  // peer.
  EXPECT_EQ(get_peer_for_peer_id(&ovd_, 9, &none), -1);
}

TEST_F(StoredPeers, AnUnresolvedAliasMapEntryIsResolvedFromTheDb) {
  store_peer(2, 0x22);
  store_peer(3, 0x33);
  peer_state* sender = add_peer(2, 0x22);
  ovd_.max_peer_id = 3;
  // The sender calls 0x33 its alias 1 and 0x55 (new to us) its alias 2.
  sender->alias_map = {0, 0};
  ASSERT_EQ(peerdb_update_alias_map(&ovd_, 2, uuid_of(0x33).data(), 1, 0), 0);
  ASSERT_EQ(peerdb_update_alias_map(&ovd_, 2, uuid_of(0x55).data(), 2, 0), 0);
  // Slot 0 stands for the sender's alias 1. Its 0 means unresolved, so the uuid is read from the
  // map row and gives our alias 3.
  uint16_t a = 1;
  ASSERT_EQ(realias_peer_id(sender, &a), 0);
  EXPECT_EQ(a, 3);
  uint16_t b = 2;
  ASSERT_EQ(realias_peer_id(sender, &b), 0);
  EXPECT_EQ(b, 4) << "a uuid without an alias gets a new one";
  EXPECT_EQ(sender->alias_map, (std::vector<uint16_t>{3, 4}));
  // The alias created on the way is written back to the sender's row too, and not just to the map
  // in memory.
  EXPECT_EQ(query("select local_alias from alias_table where peer_id = 2 and remote_alias = 2;"),
            4);
}

}  // namespace
}  // namespace ovd
