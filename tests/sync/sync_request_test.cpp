/*
 * Composes whole messages for one peer through send_sync_request, over a real item table but with
 * fake senders that record their calls, and checks what went out. A test first arranges
 * identities, collections, knowledge entries on both sides and item rows, then calls compose() and
 * looks at the returned body, the recorded items or the peer's sent rank. The record of the fakes
 * is one object shared by the whole process, so the loops over cases reset it before each case.
 */
#include "sync/sync_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "sync/collection.h"
#include "sync/knowledge.h"
#include "sync/sync_fakes.h"

namespace ovd::testing {
namespace {

constexpr uint64_t kShared = id(1, 0x77);  // a collection of this device

// This device has one identity and the peer begins with kPeerSentIdentities and
// kPeerAliasMapMatches set, so a test has to clear or add flags to make identities due.
class ComposeTest : public SyncWorld {
 protected:
  void SetUp() override {
    SyncWorld::SetUp();
    give_identity(me_, "me@home", "my-secret");
    peer_->flags |= kPeerSentIdentities | kPeerAliasMapMatches;
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    // The rank that a composed message announces in its local-rank line; the tests of sent ranks
    // count on this 100.
    ovd_.last_valid_local_rank = 100;
  }
  // One message composed for the peer: its body, and whether it was left marked empty.
  std::string compose(bool* empty = nullptr) {
    // Cleared on each call, so that a case does not start with what the message of the case before
    // left in this flag.
    peer_->flags &= ~kPeerSentSyncRequest;
    msg_context_ptr out = reply_msg(peer_);
    // EXPECT rather than ASSERT, because the fatal gtest macros can only be used in functions
    // returning void.
    EXPECT_EQ(send_sync_request(peer_, out.get()), 0);
    if (empty != nullptr) *empty = out->is_empty != 0;
    return body_of(out.get());
  }
  void add_local_collection(uint64_t cl_id, uint32_t flags, const char* member) {
    auto cl = std::unique_ptr<collection_info, collection_info_deleter>(new collection_info);
    cl->id = cl_id;
    cl->name = "shared";
    cl->flags = flags;
    // The parameter hides the base class function of the same name, hence the qualified call. The
    // token is the one the out-of-network peer is given with "bob@away", so with "carol@else" it
    // is the name alone that fails to match.
    if (member != nullptr) cl->identities.push_back(PeerDbWorld::member(member, "tok-m"));
    ovd_.collections.push_back(std::move(cl));
  }
  // The peer's knowledge entry for the collection (sync-enabled unless told), and ours with a
  // change of this device that the peer lacks.
  void add_entries(uint64_t cl_id, uint32_t peer_flags, uint64_t peer_knows) {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    // The last argument 1 asks for the entry to be created when there is none; both entries are
    // changed under the one lock that guards knowledge.
    knowledge_entry* theirs = get_collection_knowledge(&peer_->col_knowledge, cl_id, 1);
    theirs->flags = peer_flags;
    if (peer_knows != 0) {
      ASSERT_EQ(update_knowledge(&theirs->kv, peer_knows), 0);
    }
    knowledge_entry* ours = get_collection_knowledge(&me_->col_knowledge, cl_id, 1);
    ASSERT_EQ(update_knowledge(&ours->kv, id(1, 0x900)), 0);
  }
  void add_item(uint64_t item_id, uint64_t rank, std::vector<uint64_t> added,
                std::vector<uint64_t> removed = {}) {
    item_info ii{};
    ii.item_id = item_id;
    // The change id equals the item id, so a peer whose knowledge holds id(2, 0x900) already knows
    // the item of that id.
    ii.change_id = item_id;
    ii.local_rank = rank;
    ii.parent_id = 3;
    ii.root_id = 3;
    ii.mode = 0x81a4;
    ii.type_id = 1;
    // Allocated with strdup because free_item_info_fields releases the name at the end.
    ii.filename = ::strdup(("f" + std::to_string(rank)).c_str());
    for (uint64_t c : added) ASSERT_EQ(add_item_to_collection(&ii, c), 0);
    for (uint64_t c : removed) {
      // Adding before removing leaves a membership that has ended, which differs from an item that
      // was never in the collection.
      ASSERT_EQ(add_item_to_collection(&ii, c), 0);
      ASSERT_EQ(remove_item_from_collection(&ii, c), 0);
    }
    ASSERT_EQ(insert_item(&ovd_, &ii, 0, 0), 0);
    free_item_info_fields(&ii);
  }
};

// The sent rank starts at 40 and normally ends at the announced 100. When it is set to all ones in
// the middle of composition it must end at 0, since storing 100 would wipe out the push.
TEST_F(ComposeTest, APushDuringCompositionLeavesTheSentRankZero) {
  for (bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "no push");
    sync_calls().reset();
    give_identity(peer_, "me@home", "my-secret");
    peer_->sent_local_rank = 40;
    if (push)
      sync_calls().during_knowledge = [](peer_state* p) {
        // This lock is not recursive, so the hook depends on the composer calling the knowledge
        // sender without holding it.
        std::lock_guard<std::mutex> g(p->lock);
        p->sent_local_rank = ~0ULL;
      };
    const std::string body = compose();
    EXPECT_NE(body.find("local-rank 100\n"), std::string::npos) << body;
    EXPECT_EQ(peer_->sent_local_rank, push ? 0u : 100u);
  }
}

// The peer holds no identity here. With ours sent and nothing new on either side the message stays
// marked empty; each of the other flag sets makes it non-empty, still without knowledge.
TEST_F(ComposeTest, APeerWithoutIdentitiesIsAnsweredOnlyWhileIdentitiesAreDue) {
  struct Case {
    const char* name;
    uint64_t flags;
    bool empty;
  };
  const Case cases[] = {
      {"identities sent", kPeerSentIdentities, true},
      {"identities not sent yet", 0, false},
      {"ours changed since", kPeerSentIdentities | kPeerResendIdentities, false},
      {"the peer has new ones", kPeerSentIdentities | kPeerHasNewIdentities, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_calls().reset();
    // The fake identity sender changes these same bits, kPeerMustSendMsg included, so all four are
    // cleared before the flags of the case go in.
    peer_->flags = (peer_->flags & ~(kPeerSentIdentities | kPeerResendIdentities |
                                     kPeerHasNewIdentities | kPeerMustSendMsg)) |
                   c.flags;
    bool empty = false;
    const std::string body = compose(&empty);
    EXPECT_EQ(empty, c.empty) << body;
    EXPECT_EQ(body.find("knowledge"), std::string::npos);
  }
  // The cloud peer gets knowledge without identities.
  peer_->flags |= kPeerNimbrel;
  EXPECT_NE(compose().find("knowledge\n"), std::string::npos);
}

TEST_F(ComposeTest, ItemsReachAPeerOfAnotherNetworkOnlyThroughItsOwnCollections) {
  constexpr uint64_t kOther = id(1, 0x78);
  struct Case {
    const char* name;
    bool in_network;
    const char* member;        // the identity that is a member of kShared
    uint32_t local_flags;      // of kShared here
    uint32_t peer_entry_flags; // of the peer's entry for kShared
    uint64_t peer_knows;       // a change the peer's entry holds
    bool removed;              // the item left kShared
    bool also_in_other;        // the item is in kOther too, where the peer holds an identity
    uint64_t expect_state;     // 0: not sent
  };
  constexpr uint32_t kOn = kCollectionSyncEnabled;
  // Only two things about this value matter: it is not 0, and it lacks the kStateLacksPerms bit
  // that is compared below.
  constexpr uint64_t kSent = 1;
  const Case cases[] = {
      {"member of the collection", false, "bob@away", kOn, 0x8, 0, false, false, kSent},
      {"entry but no identity in it", false, "carol@else", kOn, 0x8, 0, false, false, 0},
      {"through a second collection", false, "carol@else", kOn, 0x8, 0, false, true, kSent},
      {"this network, no identity needed", true, "carol@else", kOn, 0x8, 0, false, false, kSent},
      {"left the collection", false, "bob@away", kOn, 0x8, 0, true, false, kStateLacksPerms},
      {"peer does not sync it", false, "bob@away", kOn, 0x0, 0, false, false, 0},
      {"not synced here", false, "bob@away", 0, 0x8, 0, false, false, 0},
      {"a tombstone here", false, "bob@away", kOn | kCollectionTombstone, 0x8, 0, false, false,
       0},
      {"peer knows the change", false, "bob@away", kOn, 0x8, id(2, 0x900), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_calls().reset();
    // Each case inserts the same item id, so the row, collections, knowledge and identities of the
    // previous case must go first.
    ASSERT_EQ(exec("delete from item_table"), SQLITE_OK);
    ovd_.collections.clear();
    peer_->col_knowledge.entries.clear();
    me_->col_knowledge.entries.clear();
    free_peer_identities(peer_);
    if (c.in_network) {
      give_identity(peer_, "me@home", "my-secret");
      peer_->flags |= kPeerInNetwork;
    } else {
      give_identity(peer_, "bob@away", "tok-m");
      peer_->flags &= ~kPeerInNetwork;
    }
    add_local_collection(kShared, c.local_flags, c.member);
    add_entries(kShared, c.peer_entry_flags, c.peer_knows);
    std::vector<uint64_t> added{kShared};
    if (c.also_in_other) {
      add_local_collection(kOther, kOn, "bob@away");
      add_entries(kOther, 0x8, 0);
      added.push_back(kOther);
    }
    const uint64_t item = id(2, 0x900);
    if (c.removed)
      add_item(item, 7, {}, {kShared});
    else
      add_item(item, 7, added);
    const std::string body = compose();
    if (c.expect_state == 0) {
      EXPECT_TRUE(sync_calls().items.empty()) << body;
    } else {
      ASSERT_EQ(sync_calls().items.size(), 1u) << body;
      EXPECT_EQ(sync_calls().items[0].item_id, item);
      // An item that left the collection is still sent, but marked with kStateLacksPerms; the
      // other state bits are not compared.
      EXPECT_EQ(sync_calls().items[0].state & kStateLacksPerms, c.expect_state & kStateLacksPerms);
    }
  }
}

TEST_F(ComposeTest, AnItemWithoutCollectionsGoesOnlyToThisNetwork) {
  for (bool in_network : {false, true}) {
    SCOPED_TRACE(in_network ? "in network" : "out of network");
    sync_calls().reset();
    ASSERT_EQ(exec("delete from item_table"), SQLITE_OK);
    free_peer_identities(peer_);
    give_identity(peer_, in_network ? "me@home" : "bob@away", in_network ? "my-secret" : "t");
    if (in_network)
      peer_->flags |= kPeerInNetwork;
    else
      peer_->flags &= ~kPeerInNetwork;
    // Collection id 0 stands for items in no collection. The peer's entry is enabled in both runs,
    // so only the network decides.
    add_entries(0, 0x8, 0);
    add_item(id(2, 0x901), 8, {});
    compose();
    EXPECT_EQ(sync_calls().items.size(), in_network ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ovd::testing
