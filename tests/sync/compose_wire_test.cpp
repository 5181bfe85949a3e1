// The composer and handle_msg with the real senders of the command modules.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "sync/collection.h"
#include "sync/collections_response.h"
#include "sync/item_update.h"
#include "sync/knowledge.h"
#include "sync/peer_commands.h"
#include "sync/sync_request.h"
#include "sync/wire_fakes.h"

namespace ovd::testing {
namespace {

// Plugs the real senders of the command modules into the service table, while item updates still
// go to a fake that records them in sync_calls(). The tombstone test swaps in the real item sender
// and calls use_services again after the change.
class ComposeWireTest : public WireWorld {
 protected:
  void SetUp() override {
    WireWorld::SetUp();
    sync_services_.send_peer_info = send_peer_info;
    sync_services_.send_knowledge_update = send_knowledge_update;
    sync_services_.send_collections_response_msg = send_collections_response_msg;
    sync_services_.send_identity_list = send_identity_list;
    use_services();
    make_in_network(true);
    peer_->flags |= kPeerSentIdentities | kPeerAliasMapMatches;
    {
      std::lock_guard<std::mutex> g(ovd_.state_lock);
      // This is the 100 that the tests look for in the local-rank line of a composed body.
      ovd_.last_valid_local_rank = 100;
    }
    auto cl = std::unique_ptr<collection_info, collection_info_deleter>(new collection_info);
    cl->id = 0;
    cl->name = "default";
    cl->flags = kCollectionSyncEnabled;
    ovd_.collections.push_back(std::move(cl));
    // Guards the knowledge entries until SetUp returns. The state lock was released with its own
    // block, so the two are not held together.
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    knowledge_entry* ours = get_collection_knowledge(&me_->col_knowledge, 0, 1);
    ours->flags = kCollectionSyncEnabled;
    // We claim to know our own changes up to 0x900, and this value appears in the knowledge
    // section of the composed body.
    ASSERT_EQ(update_knowledge(&ours->kv, id(1, 0x900)), 0);
  }
  // Clearing the flags first lets a test compose several times as if nothing had been sent yet.
  // empty reports the message's own mark, which can be set although the body has lines in it.
  std::string compose(bool* empty) {
    peer_->flags &= ~(kPeerSentSyncRequest | kPeerHasNewIdentities | kPeerResendIdentities);
    msg_context_ptr out = reply_msg(peer_);
    EXPECT_EQ(send_sync_request(peer_, out.get()), 0);
    *empty = out->is_empty != 0;
    return body_of(out.get());
  }
  // A change of 0 leaves the peer's knowledge empty. Tests pass rank 10, below the ranks 50 to 70
  // of the rows they insert.
  void peer_knows(uint64_t change, uint64_t rank) {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    knowledge_entry* e = get_collection_knowledge(&peer_->col_knowledge, 0, 1);
    e->flags = 0x8;
    e->local_rank = rank;
    if (change != 0) {
      ASSERT_EQ(update_knowledge(&e->kv, change), 0);
    }
  }
  // The change id equals the item id, so knowledge of id(1, 0x900) covers the row 0x900. The name
  // is allocated with strdup and belongs to the record, which insert frees.
  item_info row(uint64_t item_id, uint64_t rank, uint64_t state, uint32_t mode, uint64_t size,
                uint64_t parent, uint64_t pkg) {
    item_info ii{};
    ii.item_id = item_id;
    ii.change_id = item_id;
    ii.local_rank = rank;
    ii.parent_id = parent;
    ii.root_id = 3;
    ii.pkg_root_id = pkg;
    ii.mode = mode;
    ii.size = size;
    ii.type_id = 1;
    ii.state = state;
    ii.filename = ::strdup(("n" + std::to_string(item_id & 0xFFFF)).c_str());
    return ii;
  }
  // The record arrives by value but shares its pointers with the caller's, so after this call the
  // caller must neither read nor free its copy.
  void insert(item_info ii) {
    ASSERT_EQ(insert_item(&ovd_, &ii, 0, 0), 0);
    free_item_info_fields(&ii);
  }
};

TEST_F(ComposeWireTest, APeerThatKnowsEverythingGetsOnlyTheLocalRank) {
  struct Case {
    const char* name;
    uint64_t peer_change;  // what the peer's knowledge holds of our alias
    bool item_sent;
    bool empty;
  };
  // Both cases use rank 10 against a row of rank 50, so the difference comes from the change ids
  // alone: 0x900 covers the row and 0x100 does not.
  const Case cases[] = {
      {"knows everything", id(1, 0x900), false, true},
      {"lacks our change", id(1, 0x100), true, false},
  };
  insert(row(id(1, 0x900), 50, 0, 0x81a4, 5, 3, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_calls().reset();
    // peer_knows updates an existing entry, so the wider knowledge of the first case has to go or
    // the second would still count the change as known.
    peer_->col_knowledge.entries.clear();
    peer_knows(c.peer_change, 10);
    bool empty = false;
    const std::string body = compose(&empty);
    EXPECT_EQ(!sync_calls().items.empty(), c.item_sent) << body;
    EXPECT_EQ(empty, c.empty) << body;
    // The rank and our knowledge are written in both cases, including the one whose message is
    // marked empty.
    EXPECT_NE(body.find("\nlocal-rank 100\n"), std::string::npos) << body;
    EXPECT_NE(body.find(" 8\n0x0001000000000900\nend-knowledge\n"), std::string::npos) << body;
  }
}

TEST_F(ComposeWireTest, APackageGoesRootMembersRootWithItsRootCorrected) {
  const uint64_t root = id(1, 0x500);
  // The stored size 7 does not match the members, whose sizes 100 and 200 give the 300 expected at
  // the end.
  insert(row(root, 60, kStatePkgRoot, 0x41ed, 7, 3, 0));
  insert(row(id(1, 0x501), 61, kStateInPkg, 0x81a4, 100, root, root));
  insert(row(id(1, 0x502), 62, kStateInPkg, 0x81a4, 200, root, root));
  peer_knows(0, 10);
  bool empty = true;
  compose(&empty);
  std::vector<uint64_t> sent;
  for (const sent_item& s : sync_calls().items) sent.push_back(s.item_id);
  // Four updates for three rows, since the root goes out before its members and again after them.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.front(), root);
  EXPECT_EQ(sent.back(), root);
  EXPECT_EQ((std::vector<uint64_t>{sent[1], sent[2]}),
            (std::vector<uint64_t>{id(1, 0x501), id(1, 0x502)}));
  EXPECT_FALSE(empty);
  item_info stored{};
  stored.item_id = root;
  // Read from the database to show that the corrected root was stored and not merely sent.
  ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, &stored, 0), 0);
  EXPECT_EQ(stored.size, 300u);
  EXPECT_EQ(stored.checksum[0], 0x0B);
  free_item_info_fields(&stored);
}

TEST_F(ComposeWireTest, TheFilterSendsTombstonesWithTheRealSender) {
  sync_services_.send_item_update = send_item_update;
  use_services();
  auto cl = std::unique_ptr<collection_info, collection_info_deleter>(new collection_info);
  cl->id = id(1, 0x77);
  cl->name = "shared";
  cl->flags = kCollectionSyncEnabled;
  cl->identities.push_back(member("bob@away", "bob-secret"));
  ovd_.collections.push_back(std::move(cl));
  // Only a peer of another network is sent the removal as a tombstone.
  make_in_network(false);
  {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    get_collection_knowledge(&peer_->col_knowledge, id(1, 0x77), 1)->flags = 0x8;
  }
  item_info ii = row(id(1, 0x910), 70, 0, 0x81a4, 9, 3, 0);
  ASSERT_EQ(add_item_to_collection(&ii, id(1, 0x77)), 0);
  // Adding and then removing leaves the item with one removed membership, the record that the peer
  // has to be told about.
  ASSERT_EQ(remove_item_from_collection(&ii, id(1, 0x77)), 0);
  insert(ii);
  peer_knows(0, 10);
  bool empty = true;
  const std::string body = compose(&empty);
  // Other sections come before the item, so the body is cut here to let the reader start at the
  // item's line.
  const size_t at = body.find("item-file ");
  ASSERT_NE(at, std::string::npos) << body;
  // Read back: a record with only its ids, mode and memberships, lacking permissions.
  msg_context_ptr in = received_msg(body.substr(at) + "\n", peer_);
  msg_reader r;
  r.message = in.get();
  ASSERT_EQ(msg_get_next_line(&r), 0);
  item_info back{};
  ASSERT_EQ(deserialize_item_info(r.argc, r.argv, &back), 0);
  EXPECT_EQ(back.item_id, id(1, 0x910));
  EXPECT_TRUE(back.state & kStateLacksPerms);
  EXPECT_EQ(back.rem_membership_count, 1u);
  // The row was inserted with size 9; a tombstone does not carry it.
  EXPECT_EQ(back.size, 0u);
  free_item_info_fields(&back);
  msg_release_current(&r);
}

TEST_F(ComposeWireTest, HandleMsgAnswersAMessageOfHeadersAndKnowledge) {
  peer_->flags &= ~kPeerSentSyncRequest;
  // The identity's 9 is the byte length of my-secret. The token is raw bytes with no line break
  // after it, so end-identity follows directly. The last empty line ends the message.
  const std::string body =
      "alias-map-info 0 0x0\n"
      "peer-info 0x8 0x0\n"
      "identity-list\n1 \"me@home\" 9\nmy-secretend-identity\n"
      "alias-map 1 0x44\nAAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA 0x0001 \"box\"\nend-alias-map\n"
      "knowledge 0x0 0 8\n0x0001000000000005\nend-knowledge\n"
      "local-rank 7\n\n";
  msg_context_ptr in = received_msg(body, peer_);
  msg_context_ptr out = reply_msg(peer_);
  ASSERT_EQ(handle_msg(peer_, in.get(), out.get()), 0);
  const std::string reply = body_of(out.get());
  // The reply opens by confirming the alias map it has just read, with the same count 1 and number
  // 0x44.
  EXPECT_EQ(reply.rfind("alias-map-info 1 0x0000000000000044\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("peer-info 0x"), std::string::npos) << reply;
  EXPECT_NE(reply.find("knowledge 0x0000000000000000 "), std::string::npos) << reply;
  EXPECT_NE(reply.find("\nlocal-rank 100\n"), std::string::npos) << reply;
  EXPECT_EQ(peer_->flags & kPeerReadOnly, kPeerReadOnly);
  EXPECT_TRUE(peer_->flags & kPeerInNetwork);
  ASSERT_EQ(peer_->alias_map.size(), 1u);
  // The map's single entry gives our uuid the alias 1, so slot 0 has to hold our own alias.
  EXPECT_EQ(peer_->alias_map[0], me_->alias);
  const knowledge_entry* e = get_collection_knowledge(&peer_->col_knowledge, 0, 0);
  ASSERT_NE(e, nullptr);
  // The 5 under the peer's alias 1 is a change of ours, so after translation it is still filed
  // under alias 1.
  EXPECT_EQ(knowledge_change_for_alias(1, &e->kv), id(1, 5));
  EXPECT_EQ(query("select count(*) from alias_table where peer_id = 2"), 1);
}

}  // namespace
}  // namespace ovd::testing
