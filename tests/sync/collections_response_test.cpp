/*
 * Feeds the text of collections responses through the message dispatcher and compares the
 * resulting collections, remap entries and rank entries with a table of expectations; two tests go
 * the other way and look at what is sent. member_line, block and response nest to build the text,
 * and the tests add the empty line that ends the message. The fixture's alias map makes ids in the
 * text differ from the stored ones, so tests write the Sent constants and look up the others.
 * Outcomes depend on whether the peer is in our network and on the identities it holds. Loops over
 * cases share one fixture and reset the state they depend on.
 */
#include "sync/collections_response.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sync/collection.h"
#include "sync/http_shared.h"
#include "sync/knowledge.h"
#include "sync/wire_fakes.h"

namespace ovd::testing {
namespace {

// Sixteen zero-padded digits after the 0x make 18 characters, which fit buf with their terminator:
// (2 << 48) | 0x10 becomes 0x0002000000000010.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Builds a line of seven words; the reader skips one that has six. The token goes through c_str(),
// so it ends at its first terminator and a terminator stored at the end of the string is not
// written.
std::string member_line(uint64_t cl_sent, const char* user, const std::string& token,
                        uint32_t rights = 0) {
  char escaped[2100];
  EXPECT_GE(escape_string(token.c_str(), escaped, sizeof escaped), 0);
  return "collection-member " + hex(cl_sent) + " 0x0 0x" + std::to_string(rights) + " 1 \"" +
         user + "\" \"" + escaped + "\"\n";
}

// Keep name short: snprintf cuts whatever passes the 160 bytes of head, and the line break that
// separates the header from the members would be the first thing lost.
std::string block(uint64_t cl_sent, const char* name, uint32_t flags,
                  const std::string& members) {
  char head[160];
  std::snprintf(head, sizeof head, "collection-info %s 0x%x \"%s\" \"digest-of-identity-list\"\n",
                hex(cl_sent).c_str(), flags, name);
  return head + members + "end-collection-members\n";
}

// count is written as given and not derived from blocks, so a caller that passes more than one
// block has to set it.
std::string response(const std::string& blocks, int count = 1) {
  return "collections-response " + std::to_string(count) + " 0x0\n" + blocks +
         "end-collection-response\n";
}

class CollectionsTest : public WireWorld {
 protected:
  void SetUp() override {
    WireWorld::SetUp();
    third_ = add_peer(3, 0x11);  // smaller uuid than ours (0xAA) and the peer's (0xBB)
    third_->flags |= kPeerInNetwork;
    ovd_.max_peer_id = 3;
    // The peer calls itself 1, us 2 and the third device 3.
    peer_->alias_map = {2, 1, 3};
  }
  // The returned pointer belongs to the list in ovd_ and dangles once a test clears that list. A
  // failed insert is reported with EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  collection_info* local(uint64_t cl_id, const char* name, uint32_t flags,
                         std::vector<std::pair<const char*, std::string>> members = {}) {
    collection_info rec = record(cl_id, name, flags);
    for (auto& [user, token] : members) rec.identities.push_back(member(user, token));
    EXPECT_EQ(add_collection(&ovd_, rec, 0, 1), 0);
    return collection_by_id(&ovd_, cl_id);
  }
  // Null means either that the collection is absent or that it lacks the user, so tests that care
  // about the difference look up the collection as well.
  const identity* member_of(uint64_t cl_id, const char* user) {
    collection_info* cl = collection_by_id(&ovd_, cl_id);
    if (cl == nullptr) return nullptr;
    for (const identity& m : cl->identities)
      if (m.name() == user) return &m;
    return nullptr;
  }
  // Copies the bytes by range instead of reading a C string, so a stored terminator stays in the
  // result and counts in comparisons. A missing member gives the empty string.
  static std::string token_of(const identity* m) {
    return m == nullptr ? "" : std::string(m->auth_token.begin(), m->auth_token.end());
  }
  // Tokens as the wire carries them in member lines: with their terminator.
  static std::string tok(const char* t) { return std::string(t) + std::string(1, '\0'); }
  // Both lengths include the terminator, so the token held for the peer is one byte longer than
  // its text. The tests that compare such tokens with stored ones build the latter with tok.
  static void prove(peer_state* p, const char* user, const char* token) {
    ASSERT_EQ(add_identity_to_peer(p, kIdentityPassword, 0, user,
                                   static_cast<uint32_t>(std::strlen(user) + 1), token,
                                   static_cast<uint32_t>(std::strlen(token) + 1), nullptr,
                                   nullptr),
              0);
  }
  // 99 marks a peer that has no rank entry for the collection, so a comparison fails with a
  // readable number instead of reading through null.
  uint32_t rank_word(uint64_t cl_id) {
    const col_rank_entry* e = get_local_rank_for_col(peer_, cl_id, 0);
    return e == nullptr ? 99 : e->sent_sync_request;
  }

  peer_state* third_ = nullptr;
};

// Ids as the peer writes them (its aliases) and as we hold them.
constexpr uint64_t kByUsSent = (2ULL << 48) | 0x10;
constexpr uint64_t kByUs = (1ULL << 48) | 0x10;
// The top 16 bits are the alias of the creating device and alias_map[n - 1] translates alias n.
// The peer's alias 1 is itself, our 2, so 0x0001000000000020 in the text is stored as
// 0x0002000000000020. The third device is 3 on both sides, so its id does not change.
constexpr uint64_t kByPeerSent = (1ULL << 48) | 0x20;
constexpr uint64_t kByPeer = (2ULL << 48) | 0x20;
constexpr uint64_t kByThirdSent = (3ULL << 48) | 0x30;
constexpr uint64_t kByThird = (3ULL << 48) | 0x30;

TEST_F(CollectionsTest, TheSameNameUnderTwoIdsKeepsTheIdOfTheSmallerCreatorUuid) {
  struct Case {
    const char* name;
    uint64_t sent;      // the peer's id for the collection
    uint64_t received;  // that id here
    bool ours_wins;
  };
  // Our uuid is 0xAA. The peer's 0xBB is greater, so our id survives; the third device's 0x11 is
  // smaller, so its id wins even though it is the peer that passes it on.
  const Case cases[] = {
      {"the peer's uuid is greater: ours stays", kByPeerSent, kByPeer, true},
      {"the creator's uuid is smaller: theirs wins", kByThirdSent, kByThird, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without these resets the second case would find the collection and the remap entry left by
    // the first, and its check for an empty remap list would fail.
    ovd_.collections.clear();
    peer_->remap_entries.clear();
    peer_->col_ranks.clear();
    make_in_network(true);
    local(kByUs, "photos", kCollectionSyncEnabled, {{"me@home", "my-secret"}});
    // run gives the number of commands the dispatcher handled. The result is 1 because the
    // response handler reads its members and end lines itself.
    ASSERT_EQ(run(response(block(c.sent, "photos", kCollectionSyncEnabled,
                                 member_line(c.sent, "me@home", "my-secret"))) +
                  "\n"),
              1);
    collection_info* ours = collection_by_id(&ovd_, kByUs);
    collection_info* theirs = collection_by_id(&ovd_, c.received);
    // Our record is expected in both cases: losing marks it as a tombstone but does not take it
    // out of the list.
    ASSERT_NE(ours, nullptr);
    if (c.ours_wins) {
      EXPECT_FALSE(ours->flags & kCollectionTombstone);
      EXPECT_EQ(theirs, nullptr);
      // The entry ties the peer's id, already translated to our alias, to the id we kept. In the
      // other case we take over the peer's id, so there is nothing to map.
      ASSERT_EQ(peer_->remap_entries.size(), 1u);
      EXPECT_EQ(peer_->remap_entries[0].old_id, c.received);
      EXPECT_EQ(peer_->remap_entries[0].new_id, kByUs);
      EXPECT_EQ(rank_word(kByUs), kNeedsInitialSync);
    } else {
      EXPECT_TRUE(ours->flags & kCollectionTombstone);
      ASSERT_NE(theirs, nullptr);
      EXPECT_EQ(theirs->name, "photos");
      EXPECT_TRUE(theirs->flags & kCollectionSyncEnabled);
      EXPECT_TRUE(peer_->remap_entries.empty());
      // The initial sync is asked for under the id that survived, which here is the received one
      // and in the other case ours.
      EXPECT_EQ(rank_word(c.received), kNeedsInitialSync);
      EXPECT_NE(member_of(c.received, "me@home"), nullptr);
    }
  }
}

// The message names the collection as kByUsSent, which the alias map turns into kByUs, so a block
// can meet our own collection or, with local_flags 0, create it anew under that id.
TEST_F(CollectionsTest, BlocksFromOurNetwork) {
  struct Case {
    const char* name;
    std::string members;
    uint32_t local_flags;  // of our collection kByUs (0: none here)
    uint32_t sent_flags;
    const char* expect_name;
    uint32_t expect_set;    // flags set afterwards
    uint32_t expect_clear;  // flags clear afterwards
    size_t expect_members;
  };
  const std::string me = member_line(kByUsSent, "me@home", "my-secret");
  // Six words, because the token is missing. The complete line that follows it in the case must
  // still be stored, which shows that skipping one member does not end the list.
  const std::string six_words = "collection-member " + hex(kByUsSent) + " 0x0 0x0 1 \"x@y\"\n";
  const Case cases[] = {
      {"renamed", me, kCollectionSyncEnabled, kCollectionSyncEnabled, "new-name",
       kCollectionSyncEnabled, 0, 1},
      {"new, no auto sync", me, 0, kCollectionSyncEnabled | kCollectionNoAutoSync, "new-name",
       kCollectionNoAutoSync, kCollectionSyncEnabled, 1},
      {"enabled locally is never taken", me, 0, kCollectionSyncEnabled | kCollectionEnabledLocally,
       "new-name", kCollectionSyncEnabled, kCollectionEnabledLocally, 1},
      {"six-word member skipped", six_words + member_line(kByUsSent, "al@x", "t"), 0,
       kCollectionSyncEnabled, "new-name", 0, 0, 1},
      {"tombstone: members consumed", me, kCollectionTombstone, kCollectionSyncEnabled, "old",
       kCollectionTombstone, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovd_.collections.clear();
    make_in_network(true);
    if (c.local_flags != 0) local(kByUs, "old", c.local_flags);
    // The local-rank line is the second command counted. A result of 2 shows that the handler
    // stopped exactly at the end of its response, also for a tombstone, whose member lines have to
    // be read although nobody is stored.
    ASSERT_EQ(run(response(block(kByUsSent, "new-name", c.sent_flags, c.members)) +
                  "local-rank 1\n\n"),
              2);
    collection_info* cl = collection_by_id(&ovd_, kByUs);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->name, c.expect_name);
    // Comparing with the whole mask demands that all the named flags are set. A mask of 0 makes
    // the check pass for whatever flags the collection has.
    EXPECT_EQ(cl->flags & c.expect_set, c.expect_set);
    EXPECT_EQ(cl->flags & c.expect_clear, 0u);
    EXPECT_EQ(cl->identities.size(), c.expect_members);
  }
}

TEST_F(CollectionsTest, ALongMemberListStopsAtItsLimitAndTheRestReachesTheDispatcher) {
  make_in_network(true);
  // The collection starts without members and the 600 names differ, so each stored member comes
  // from the message and none can merge with another.
  local(kByUs, "big", kCollectionSyncEnabled);
  std::string members;
  for (int i = 0; i < 600; ++i)
    members += member_line(kByUsSent, ("u" + std::to_string(i) + "@x").c_str(), "t");
  // 89 member lines, the end of the members and the end of the response go to the dispatcher.
  ASSERT_EQ(run(response(block(kByUsSent, "big", kCollectionSyncEnabled, members)) + "\n"),
            1 + 89 + 2);
  // 600 lines less the 511 stored leave the 89 that the dispatcher sees. The table must hold the
  // same number as the list in memory.
  EXPECT_EQ(collection_by_id(&ovd_, kByUs)->identities.size(), 511u);
  EXPECT_EQ(query("select count(*) from collection_member"), 511);
}

// Each row of the table expects a refusal: no member added, no token replaced, no collection
// created and none of ours turned into a tombstone. The message itself is still handled and counts
// as 1.
TEST_F(CollectionsTest, APeerOfAnotherNetworkSpeaksOnlyForIdentitiesItHolds) {
  struct Case {
    const char* name;
    bool proved;  // the peer holds bob@away and carol@x (with a new token)
    std::string blocks;
    bool has_mallory;  // in our collection "shared" afterwards
    bool new_collection;
  };
  const std::string bob = member_line(kByUsSent, "bob@away", "bob-secret");
  const Case cases[] = {
      {"proved nothing", false,
       block(kByUsSent, "shared", 8, bob + member_line(kByUsSent, "mallory@x", "m")), false,
       false},
      {"cannot add an identity it does not hold", true,
       block(kByUsSent, "shared", 8, bob + member_line(kByUsSent, "mallory@x", "m")), false,
       false},
      {"cannot replace a stored token", true,
       block(kByUsSent, "shared", 8, member_line(kByUsSent, "carol@x", "carol-new")), false,
       false},
      {"a new collection without a shared member", true,
       block(kByPeerSent, "theirs", 8, member_line(kByPeerSent, "bob@away", "bob-secret")),
       false, false},
      {"cannot make us remap", true,
       block(kByThirdSent, "mine", 8, member_line(kByThirdSent, "bob@away", "bob-secret")),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovd_.collections.clear();
    peer_->col_knowledge.entries.clear();
    // Identities and the network flag survive from the previous case, so both are dropped before
    // the case decides what the peer holds.
    free_peer_identities(peer_);
    peer_->flags &= ~kPeerInNetwork;
    if (c.proved) {
      prove(peer_, "bob@away", "bob-secret");
      prove(peer_, "carol@x", "carol-new");
    }
    // carol@x is stored with the old token while the peer holds, and in one case sends, the new
    // one. Holding the new token is not enough to overwrite ours.
    local(kByUs, "shared", kCollectionSyncEnabled,
          {{"bob@away", tok("bob-secret")}, {"carol@x", tok("carol-old")}});
    // The remap case sends the same name under the id of the third device, whose smaller uuid
    // would win if the peer were in our network. From this peer our collection has to stay alive
    // and the other id must not appear.
    local(id(1, 0x40), "mine", kCollectionSyncEnabled, {{"me@home", "my-secret"}});
    // Counted before the message because naming a user and token in a member line must not add to
    // the identities the peer holds.
    const size_t peer_ids = identity_count(peer_);
    ASSERT_EQ(run(response(c.blocks) + "\n"), 1);
    EXPECT_EQ(member_of(kByUs, "mallory@x") != nullptr, c.has_mallory);
    EXPECT_EQ(token_of(member_of(kByUs, "carol@x")), tok("carol-old"));
    EXPECT_EQ(collection_by_id(&ovd_, kByPeer) != nullptr, c.new_collection);
    EXPECT_EQ(collection_by_id(&ovd_, kByThird), nullptr);
    EXPECT_FALSE(collection_by_id(&ovd_, id(1, 0x40))->flags & kCollectionTombstone);
    EXPECT_EQ(identity_count(peer_), peer_ids);
    // A peer that proved nothing must not even leave a knowledge entry behind. The other cases
    // make no statement about it.
    if (!c.proved) {
      EXPECT_TRUE(peer_->col_knowledge.entries.empty());
    }
  }
}

TEST_F(CollectionsTest, APeerOfAnotherNetworkSharesACollectionThroughAnIdentityWeBothHold) {
  // We and the peer hold the same user with the same token, and that shared member is what lets
  // the block create a collection here.
  prove(me_, "team@shared", "team-secret");
  free_peer_identities(peer_);
  prove(peer_, "team@shared", "team-secret");
  prove(peer_, "bob@away", "bob-secret");
  ASSERT_EQ(run(response(block(kByPeerSent, "team", kCollectionSyncEnabled,
                               member_line(kByPeerSent, "team@shared", "team-secret", 1) +
                                   member_line(kByPeerSent, "bob@away", "bob-secret") +
                                   member_line(kByPeerSent, "eve@x", "e"))) +
                "\n"),
            1);
  collection_info* cl = collection_by_id(&ovd_, kByPeer);
  ASSERT_NE(cl, nullptr);
  // team@shared and bob@away are taken because the peer holds both, although we do not need to
  // hold bob. eve@x is dropped, which makes 2 of 3.
  EXPECT_EQ(cl->identities.size(), 2u);
  const identity* team = member_of(kByPeer, "team@shared");
  ASSERT_NE(team, nullptr);
  // The rights arrive as 1 and are stored with an extra mark that shows they came from a peer of
  // another network.
  EXPECT_EQ(team->rights, 1u | kRightsFromForeignPeer);
  EXPECT_EQ(member_of(kByPeer, "eve@x"), nullptr);
  // The same block again, now that the collection exists, adds nobody either.
  ASSERT_EQ(run(response(block(kByPeerSent, "team", kCollectionSyncEnabled,
                               member_line(kByPeerSent, "eve@x", "e"))) +
                "\n"),
            1);
  EXPECT_EQ(collection_by_id(&ovd_, kByPeer)->identities.size(), 2u);
}

TEST_F(CollectionsTest, AFailedRemapKeepsOurCollection) {
  make_in_network(true);
  local(kByUs, "photos", kCollectionSyncEnabled, {{"me@home", "my-secret"}});
  // The third device's id wins here, so the items have to move to it. Without their table that
  // step fails, and the failure has to show before our collection becomes a tombstone or the new
  // one is added.
  ASSERT_EQ(exec("drop table item_table"), SQLITE_OK);
  EXPECT_EQ(run(response(block(kByThirdSent, "photos", kCollectionSyncEnabled,
                               member_line(kByThirdSent, "me@home", "my-secret"))) +
                "\n"),
            -1);
  EXPECT_FALSE(collection_by_id(&ovd_, kByUs)->flags & kCollectionTombstone);
  EXPECT_EQ(collection_by_id(&ovd_, kByThird), nullptr);
}

TEST_F(CollectionsTest, MemberTokensTravelWholeOrTheSendFails) {
  struct Case {
    const char* name;
    std::string token;  // the stored token, terminator included
    int result;
  };
  std::string hard(1023, 'q');
  // Indexes 0, 3, 6 and so on alternate between a backslash and a quote, 341 of the 1023
  // characters. With the terminator the token is 1024 bytes, the same length as the unescaped case
  // below it.
  for (size_t i = 0; i < hard.size(); i += 3) hard[i] = (i % 2) ? '"' : '\\';
  const Case cases[] = {
      {"1024 bytes, every third escaped", hard + std::string(1, '\0'), 0},
      {"1024 characters", std::string(1024, 'z'), 0},
      {"too long", std::string(1500, 'z'), -1},
      {"a terminator inside", std::string("ab\0cd", 5), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovd_.collections.clear();
    make_in_network(true);
    local(kByUs, "photos", kCollectionSyncEnabled, {{"me@home", c.token}});
    msg_context_ptr out = reply_msg(peer_);
    ASSERT_EQ(send_collections_response_msg(peer_, out.get()), c.result);
    // A refused send leaves no complete message to read back.
    if (c.result != 0) continue;
    const std::string sent = body_of(out.get());
    // Received back, as our peer would read it, under the peer's own id for us.
    ovd_.collections.clear();
    // The text was written by us, so alias 1 in it is our own and has to map to 1. The usual map
    // would turn our id into one of the peer's.
    peer_->alias_map = {1};
    local(kByUs, "photos", kCollectionSyncEnabled);
    ASSERT_EQ(run(sent + "\n"), 1) << sent.substr(0, 200);
    const identity* m = member_of(kByUs, "me@home");
    ASSERT_NE(m, nullptr);
    std::string expect = c.token;
    // The reader stores a terminator even when the sender's token had none, so 1024 characters
    // come back as 1025 bytes.
    if (expect.back() != '\0') expect.push_back('\0');
    EXPECT_EQ(token_of(m), expect);
    // Put back for the next case, which starts again with the fixture's map.
    peer_->alias_map = {2, 1, 3};
  }
}

TEST_F(CollectionsTest, APeerOfAnotherNetworkIsSentOnlyWhatItHolds) {
  free_peer_identities(peer_);
  give_identity(peer_, "bob@away", "bob-secret");
  local(kByUs, "shared", kCollectionSyncEnabled,
        {{"bob@away", "bob-secret"}, {"me@home", "my-secret"}});
  local(id(1, 0x41), "private", kCollectionSyncEnabled, {{"me@home", "my-secret"}});
  msg_context_ptr out = reply_msg(peer_);
  ASSERT_EQ(send_collections_response_msg(peer_, out.get()), 0);
  const std::string body = body_of(out.get());
  // The count in the header is 2 although the private collection is left out of the body, so it is
  // not the number of blocks that follow.
  EXPECT_EQ(body.rfind("collections-response 2 0x0\n", 0), 0u) << body;
  EXPECT_NE(body.find("\"shared\""), std::string::npos);
  EXPECT_EQ(body.find("\"private\""), std::string::npos);
  // Filtering happens per member too: within the shared collection the peer gets the token it
  // already holds and not the one of me@home.
  EXPECT_NE(body.find("bob-secret"), std::string::npos);
  EXPECT_EQ(body.find("my-secret"), std::string::npos);
  // We created it: members carry rights 2.
  EXPECT_NE(body.find(" 0x2 1 \"bob@away\""), std::string::npos) << body;
}

}  // namespace
}  // namespace ovd::testing
