/*
 * Feeds message bodies to the peer command dispatcher and checks what they change in the peer's
 * record, the alias table, the knowledge vectors and the replies. In these tests run gives -1 for
 * a failed command and otherwise the number of commands dispatched, so a 2 shows that the command
 * after a list was reached. What a peer may change or be told depends largely on whether it is in
 * our network, which make_in_network sets. Cases in one table share the fixture's me_, peer_ and
 * ovd_, so the loops first reset the state a case depends on.
 */
#include "sync/peer_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "port/uuid.h"
#include "support/log_capture.h"
#include "sync/collection.h"
#include "sync/knowledge.h"
#include "sync/wire_fakes.h"

namespace ovd::testing {
namespace {

class PeerInfoTest : public WireWorld {};

TEST_F(PeerInfoTest, CloudMarksAreOnlyKeptNeverGained) {
  struct Case {
    const char* name;
    bool we_are_cloud;
    // A claimed cloud mark survives only if it is already here. With 0 recorded, a claim of
    // kPeerNimbrel and kPeerReadOnly leaves just kPeerReadOnly.
    uint64_t recorded;  // cloud marks already on the peer's record
    uint64_t claimed;
    uint64_t expect;  // the record's low flags afterwards
  };
  const uint64_t ro = kPeerReadOnly;
  const Case cases[] = {
      {"ordinary flags taken", false, 0, ro, ro},
      {"nimbrel claimed", false, 0, kPeerNimbrel | ro, ro},
      {"fake-nbl claimed", false, 0, kPeerFakeNbl | ro, ro},
      {"nimbrel confirmed", false, kPeerNimbrel, kPeerNimbrel, kPeerNimbrel},
      {"fake-nbl confirmed", false, kPeerFakeNbl, kPeerFakeNbl, kPeerFakeNbl},
      {"to the cloud nobody is cloud", true, kPeerNimbrel | kPeerFakeNbl,
       kPeerNimbrel | kPeerFakeNbl | ro, ro},
      {"high half ignored", false, 0, (1ULL << 40) | ro, ro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When this device is itself marked as the cloud, even marks already on the peer's record are
    // dropped.
    me_->flags = kPeerMe | (c.we_are_cloud ? kPeerNimbrel : 0);
    // Replaces only the low 32 bits, the half a peer-info line may set, and wipes what the case
    // before left there.
    peer_->flags = (peer_->flags & ~0xFFFFFFFFULL) | c.recorded;
    char body[128];
    std::snprintf(body, sizeof body, "peer-info 0x%llx 0x0\n\n",
                  static_cast<unsigned long long>(c.claimed));
    ASSERT_EQ(run(body), 1);
    EXPECT_EQ(peer_->flags & 0xFFFFFFFFULL, c.expect);
    // The shift binds tighter than the mask, so this looks at bits 32 to 47. The claimed bit 40
    // would show up here as 0x100.
    EXPECT_EQ(peer_->flags >> 32 & 0xFFFF, 0u);
  }
}

TEST_F(PeerInfoTest, OverQuotaNewsComesOnlyFromTrustedPeersAndOnlyWhenNewer) {
  struct Case {
    const char* name;
    bool in_network;
    uint64_t stored_id;
    const char* line;
    bool over_quota;  // our mark afterwards
    uint64_t id_after;
    int notified;
  };
  // The change id decides: 9 is newer than 5, so the mark is set, the id stored and one notice
  // sent. Against a stored 12, or from another network, the same line is accepted but has no
  // effect.
  const Case cases[] = {
      {"newer from our network", true, 5, "peer-info 0x1000 0x9", true, 9, 1},
      {"older from our network", true, 12, "peer-info 0x1000 0x9", false, 12, 0},
      {"no change id", true, 5, "peer-info 0x1000", false, 5, 0},
      {"newer from another network", false, 5, "peer-info 0x1000 0x9", false, 5, 0},
      {"bad change id", true, 5, "peer-info 0x1000 nine", false, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire_calls().reset();
    make_in_network(c.in_network);
    // The mark sits on our own record, not the peer's, and would otherwise carry over from the
    // first case.
    me_->flags &= ~kPeerNblOverQuota;
    ovd_.nbl_over_quota_change_id = c.stored_id;
    const int rc = run(std::string(c.line) + "\n\n");
    // The expected result hangs on the case's name, so renaming that row changes what is expected
    // of it.
    EXPECT_EQ(rc, std::string(c.name) == "bad change id" ? -1 : 1);
    EXPECT_EQ((me_->flags & kPeerNblOverQuota) != 0, c.over_quota);
    EXPECT_EQ(ovd_.nbl_over_quota_change_id, c.id_after);
    EXPECT_EQ(wire_calls().notified, c.notified);
  }
}

// ---- identity-list ----

std::string identity_line(uint32_t type, const char* name, const std::string& token,
                          const char* length = nullptr) {
  // The length is normally the token's size; passing another one lets a case declare a size that
  // does not match the bytes. The token follows the line feed directly and has none after it, so
  // the next line starts right behind its last byte.
  const std::string n = length != nullptr ? length : std::to_string(token.size());
  return std::to_string(type) + " \"" + name + "\" " + n + "\n" + token;
}

class IdentityListTest : public WireWorld {};

TEST_F(IdentityListTest, TokenSizesAndTypes) {
  struct Case {
    const char* name;
    std::string list;
    // 2 stands for identity-list and the local-rank after it, which is reached only if the list
    // was consumed exactly up to its end marker.
    int result;            // of the dispatcher
    const char* added;     // identity the peer holds afterwards
  };
  const std::string t1024(1024, 'k');
  const std::string t1025(1025, 'k');
  // The certificate declares 77 bytes but none follow, so skipping by the declared length would
  // eat the lines after it. In the last row 50 bytes are declared while only 30 are left: "abc",
  // the two lines after it and the empty line.
  const Case cases[] = {
      {"1024-byte token", identity_line(1, "big@home", t1024), 2, "big@home"},
      {"1025-byte token", identity_line(1, "big@home", t1025), -1, nullptr},
      {"negative length", identity_line(1, "neg@home", "", "-1"), -1, nullptr},
      {"huge length", identity_line(1, "neg@home", "", "4294967295"), -1, nullptr},
      {"certificate skipped unread", identity_line(2, "cert@home", "", "77"), 2, nullptr},
      {"unknown type", identity_line(9, "odd@home", "xy"), -1, nullptr},
      {"token cut by the end", "1 \"cut@home\" 50\nabc", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_in_network(true);
    const int rc = run("identity-list\n" + c.list + "end-identity\nlocal-rank 3\n\n");
    EXPECT_EQ(rc, c.result);
    if (c.added != nullptr) {
      EXPECT_TRUE(holds(peer_, c.added));
      EXPECT_EQ(peer_->flags & kPeerInNetwork, kPeerInNetwork);
    }
  }
}

TEST_F(IdentityListTest, AnUntrustedPeersListIsReadToItsEndAndAddsNothing) {
  // The untrusted pass comes first, before the trusted one gives extra@home to the peer.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "in network" : "another network");
    make_in_network(trusted);
    const size_t before = identity_count(peer_);
    // A list claiming our first identity with a guessed token, then a second one.
    const std::string body = "identity-list\n" + identity_line(1, "me@home", "guess") +
                             identity_line(1, "extra@home", "t2") +
                             "end-identity\nlocal-rank 3\n\n";
    ASSERT_EQ(run(body), 2);  // the line after the list is dispatched
    EXPECT_EQ(holds(peer_, "extra@home"), trusted);
    if (!trusted) {
      EXPECT_EQ(identity_count(peer_), before);
      // Naming our identity is not enough to join the network, since the token was a guess.
      EXPECT_EQ(peer_->flags & kPeerInNetwork, 0u);
    }
  }
}

TEST_F(IdentityListTest, AForeignPeerIsSentOnlyTheIdentitiesItHolds) {
  // We now hold two identities, so a reply can show whether one is sent without the other.
  give_identity(me_, "second@home", "second-secret");
  struct Case {
    const char* name;
    int kind;  // 0 another network holding our second identity, 1 our network, 2 the cloud
    std::vector<std::string> sent;
    std::vector<std::string> withheld;
  };
  // A foreign peer gets only the identity it already shares with us, and our own network gets
  // both. For the cloud only the token my-secret is checked as withheld, not the name that goes
  // with it.
  const Case cases[] = {
      {"another network", 0, {"second-secret"}, {"my-secret", "me@home"}},
      {"our network", 1, {"my-secret", "second-secret"}, {}},
      {"the cloud", 2, {"person-42", "cloud-token", "second-secret"}, {"my-secret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Identities and marks from the case before would widen what the peer may be sent, so each
    // case starts from a peer with neither.
    free_peer_identities(peer_);
    peer_->flags &= ~(kPeerInNetwork | kPeerNimbrel);
    if (c.kind == 0) give_identity(peer_, "second@home", "second-secret");
    if (c.kind == 1) make_in_network(true);
    if (c.kind == 2) {
      peer_->flags |= kPeerNimbrel;
      ovd_.nbl_personid = "person-42";
      ovd_.nbl_placeholder_token = "cloud-token";
    }
    msg_context_ptr out = reply_msg(peer_);
    ASSERT_EQ(send_identity_list(peer_, out.get()), 0);
    const std::string body = body_of(out.get());
    for (const std::string& s : c.sent) EXPECT_NE(body.find(s), std::string::npos) << s;
    for (const std::string& s : c.withheld) EXPECT_EQ(body.find(s), std::string::npos) << s;
    EXPECT_TRUE(peer_->flags & kPeerSentIdentities);
    EXPECT_TRUE(peer_->flags & kPeerMustSendMsg);
    if (c.kind == 2) {
      // The placeholder goes with its terminator counted.
      EXPECT_NE(body.find("1 \"person-42\" 12\ncloud-token"), std::string::npos) << body;
    }
  }
}

TEST_F(IdentityListTest, TheBuiltInCloudTokenIsElevenCharactersAndNeverLogged) {
  // Capturing starts before the send, so whatever is logged while the list is built is checked
  // too.
  LogCapture log;
  peer_->flags |= kPeerNimbrel;
  // No placeholder token is set here, unlike in the test before, so the built-in one is used.
  ovd_.nbl_personid = "person-42";
  msg_context_ptr out = reply_msg(peer_);
  ASSERT_EQ(send_identity_list(peer_, out.get()), 0);
  const std::string body = body_of(out.get());
  const std::string head = "1 \"person-42\" 12\n";
  // Must be a fatal check: with npos the offset for the substr below would wrap around.
  const size_t at = body.find(head);
  ASSERT_NE(at, std::string::npos) << body;
  // Takes the twelve raw bytes after the line feed. The checks that follow want the only zero byte
  // at the end, at index 11.
  const std::string token = body.substr(at + head.size(), 12);
  EXPECT_EQ(token.size(), 12u);
  EXPECT_EQ(token[11], '\0');
  EXPECT_EQ(std::strlen(token.c_str()), 11u);
  // Searches for the token as a C string; with the zero byte included it would hardly match a line
  // of text, and the check would prove nothing.
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find(token.c_str()), std::string::npos) << line;
}

// ---- alias-map ----

class AliasMapTest : public WireWorld {
 protected:
  // Counts the rows in the database itself, so a test can tell what was stored from what the
  // record in memory holds.
  long long stored_rows() {
    return query("select count(*) from alias_table where peer_id = 2");
  }
  // One line of an alias map: the uuid, the sender's alias for it and the quoted name. entry(0xC1,
  // 3) gives the uuid made of C1 bytes, then 0x0003 and "host".
  std::string entry(uint8_t b, unsigned remote, const char* name = "host") {
    char uuid[kUUIDTextSize];
    const std::vector<uint8_t> u = uuid_of(b);
    uuid_unparse_upper(u.data(), uuid);
    char line[128];
    std::snprintf(line, sizeof line, "%s 0x%04x \"%s\"\n", uuid, remote, name);
    return line;
  }
};

TEST_F(AliasMapTest, ABadEntryLeavesTheStoredMapAndTheRecordAsTheyWere) {
  make_in_network(true);
  // The header gives the number of entries and the map's token.
  ASSERT_EQ(run("alias-map 2 0x10\n" + entry(0xC1, 1) + entry(0xC2, 2) + "end-alias-map\n\n"), 1);
  ASSERT_EQ(stored_rows(), 2);
  const std::vector<uint16_t> map = peer_->alias_map;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_NE(map[0], 0);
  EXPECT_EQ(peer_->alias_map_token, 0x10u);

  struct Case {
    const char* name;
    std::string entries;
  };
  // In each row the first entry is good and what follows fails, so anything already done for the
  // first must be undone or held back. Alias 4 is refused because the header announces only 3, and
  // aliases start at 1.
  const Case cases[] = {
      {"remote alias 0", entry(0xC3, 1) + entry(0xC4, 0)},
      {"remote alias above the count", entry(0xC3, 1) + entry(0xC4, 4)},
      {"bad uuid", entry(0xC3, 1) + "NOT-A-UUID 0x0002 \"x\"\n"},
      {"one word", entry(0xC3, 1) + "lonely\n"},
      {"end marker with words", entry(0xC3, 1) + "end-alias-map now\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("alias-map 3 0x20\n" + c.entries + "end-alias-map\n\n"), -1);
    EXPECT_EQ(stored_rows(), 2);
    EXPECT_EQ(peer_->alias_map, map);
    // The old token has to stay: a repeated token is taken as a map already known, so keeping 0x20
    // after a failure would make a corrected resend be ignored.
    EXPECT_EQ(peer_->alias_map_token, 0x10u);
  }
}

TEST_F(AliasMapTest, SameMapAgainAndAMapFromAnUntrustedPeerChangeNothing) {
  make_in_network(true);
  ASSERT_EQ(run("alias-map 1 0x10\n" + entry(0xC1, 1) + "end-alias-map\n\n"), 1);
  EXPECT_TRUE(me_->flags & kPeerShouldPush);
  me_->flags &= ~kPeerShouldPush;
  // The entry differs but count and token are the same, so the map is taken as already known:
  // nothing is stored and no push is asked for. A sender must therefore change the token when its
  // map changes.
  ASSERT_EQ(run("alias-map 1 0x10\n" + entry(0xC9, 1) + "end-alias-map\n\n"), 1);
  EXPECT_FALSE(me_->flags & kPeerShouldPush);
  EXPECT_EQ(stored_rows(), 1);

  // Another network's peer: its map is read and no alias is made for it.
  make_in_network(false);
  // The counter also includes the maps read above, so only its change matters.
  const int aliases_before = fake_world().insert_alias_calls;
  ASSERT_EQ(run("alias-map 2 0x30\n" + entry(0xD1, 1) + entry(0xD2, 2) + "end-alias-map\n" +
                "local-rank 1\n\n"),
            2);
  EXPECT_EQ(fake_world().insert_alias_calls, aliases_before);
  // Still the token of the map taken while the peer was in our network, not 0x30.
  EXPECT_EQ(peer_->alias_map_token, 0x10u);
  EXPECT_EQ(stored_rows(), 1);
}

TEST_F(AliasMapTest, NamesGoToOtherPeersNeverToThisDevice) {
  make_in_network(true);
  ovd_.computer_name = "my-box";
  // The first entry carries this device's own uuid with another name, which must not rename it.
  // The third has the text (null) for a name, which counts as no name and is not stored.
  ASSERT_EQ(run("alias-map 3 0x10\n" + entry(0xAA, 1, "renamed-me") + entry(0xC1, 2, "other") +
                entry(0xC2, 3, "(null)") + "end-alias-map\n\n"),
            1);
  EXPECT_EQ(ovd_.computer_name, "my-box");
  EXPECT_FALSE(me_->computer_name.has_value() && *me_->computer_name == "renamed-me");
  const std::vector<uint8_t> other = uuid_of(0xC1);
  const std::vector<uint8_t> nameless = uuid_of(0xC2);
  EXPECT_EQ(fake_world().names[uuid_key(other.data())], "other");
  EXPECT_EQ(fake_world().names.count(uuid_key(nameless.data())), 0u);
  EXPECT_EQ(fake_world().names.count(uuid_key(me_->uuid)), 0u);
  // Each sender's alias resolves to ours for that uuid; our own uuid to our own alias.
  ASSERT_EQ(peer_->alias_map.size(), 3u);
  // Slot 0 belongs to the sender's alias 1: an alias n is looked up at index n - 1, and the slot
  // holds our alias for the same uuid.
  EXPECT_EQ(peer_->alias_map[0], me_->alias);
}

TEST_F(AliasMapTest, AcknowledgementsMatchOrMarkTheMapForResending) {
  me_->alias_map = {1, 2};
  me_->alias_map_token = 0x55;
  struct Case {
    const char* line;
    bool matches;
  };
  // Our map has two entries and token 0x55. Both numbers must agree; if either differs, the peer
  // is marked to get the map again.
  const Case cases[] = {
      {"alias-map-info 2 0x55", true},
      {"alias-map-info 2 0x54", false},
      {"alias-map-info 3 0x55", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(run(std::string(c.line) + "\n\n"), 1);
    EXPECT_EQ((peer_->flags & kPeerAliasMapMatches) != 0, c.matches);
    EXPECT_EQ((peer_->flags & kPeerNeedsAliasMap) != 0, !c.matches);
  }
  // Without a token there is nothing to compare, so the command fails instead of counting as a
  // mismatch.
  EXPECT_EQ(run("alias-map-info 2\n\n"), -1);
}

TEST_F(AliasMapTest, OurMapIsSentFromItsRows) {
  // Puts a row under our own alias into the table, because the sent entries come from there and
  // not from the vector set below.
  ASSERT_EQ(peerdb_update_alias_map(&ovd_, me_->alias, uuid_of(0xC1).data(), 3, 3), 0);
  me_->alias_map = {1, 2, 3};
  me_->alias_map_token = 0x77;
  peer_->flags |= kPeerNeedsAliasMap;
  msg_context_ptr out = reply_msg(peer_);
  ASSERT_EQ(send_alias_map_msg(peer_, out.get()), 0);
  const std::string body = body_of(out.get());
  // Searching backwards from position 0 finds a match only at the very start, so this checks that
  // the body begins with the header.
  EXPECT_EQ(body.rfind("alias-map 3 0x0000000000000077\n", 0), 0u) << body;
  EXPECT_NE(body.find("C1C1C1C1-C1C1-C1C1-C1C1-C1C1C1C1C1C1 0x0003 \""), std::string::npos)
      << body;
  EXPECT_NE(body.find("end-alias-map\n"), std::string::npos);
  EXPECT_TRUE(out->has_item_updates);
  // Sending clears the request, so the map does not go out again until something asks for it.
  EXPECT_FALSE(peer_->flags & kPeerNeedsAliasMap);
}

// ---- knowledge ----

class KnowledgeTest : public WireWorld {
 protected:
  // Looks up without creating, so a section that left no entry gives null here.
  const knowledge_entry* entry(uint64_t cl_id) {
    return get_collection_knowledge(&peer_->col_knowledge, cl_id, 0);
  }
};

TEST_F(KnowledgeTest, SectionsFromThePeer) {
  // The sender's alias 1 becomes our 2 and its alias 2 becomes our 1.
  peer_->alias_map = {2, 1};  // the peer calls itself 1 and us 2
  struct Case {
    const char* name;
    bool in_network;
    std::string body;
    int result;
    uint64_t cl_id;
    uint32_t flags;
    std::vector<uint64_t> known;
  };
  // The header holds the collection id, the local rank and the flags. In the first row the
  // sender's 1:0x10 becomes id(2, 0x10) and its 2:0x20 becomes id(1, 0x20), so their order turns
  // round; a collection id is translated the same way. Alias 9 has no slot in a map of two and
  // fails.
  const Case cases[] = {
      {"entries realiased", true, "knowledge 0x0 5 8\n0x0001000000000010\n0x0002000000000020\n",
       1, 0, 8, {id(1, 0x20), id(2, 0x10)}},
      {"no flags: sync enabled", false, "knowledge 0x0001000000000077 5\n", 1, id(2, 0x77), 8, {}},
      {"default collection kept on", true, "knowledge 0x0 5 0\n", 1, 0, 8, {}},
      {"another network may turn it off", false, "knowledge 0x0 5 0\n", 1, 0, 0, {}},
      {"change id 0", true, "knowledge 0x0 5 8\n0x0\n", -1, 0, 8, {}},
      {"alias beyond the map", true, "knowledge 0x0 5 8\n0x0009000000000010\n", -1, 0, 8, {}},
      {"not a number", true, "knowledge 0x0 5 8\nzz\n", -1, 0, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->col_knowledge.entries.clear();
    make_in_network(c.in_network);
    // A failing section stops at its bad entry, so no end marker is needed.
    const std::string end = c.result < 0 ? "" : "end-knowledge\n";
    EXPECT_EQ(run(c.body + end + "\n"), c.result);
    // For these rows only the result counts; their other expected columns are not looked at.
    if (c.result < 0) continue;
    const knowledge_entry* e = entry(c.cl_id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->local_rank, 5u);
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_EQ(e->kv.entries, c.known);
  }
}

TEST_F(KnowledgeTest, OwnEntriesAreCappedBelowThePendingChange) {
  struct Case {
    uint64_t pending;
    uint64_t sent;
  };
  // With 0x40 pending our own entry is sent as 0x3f, because an entry covers all lower counters
  // and 0x50 would claim the pending change as well. A pending 0x60 lies above 0x50 and changes
  // nothing, and 0 means no change is pending.
  const Case cases[] = {{0, id(1, 0x50)}, {id(1, 0x40), id(1, 0x3f)}, {id(1, 0x60), id(1, 0x50)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    knowledge kv;
    ASSERT_EQ(update_knowledge(&kv, id(1, 0x50)), 0);
    // An entry of another alias is sent as it is, even though 0x90 is above each pending counter
    // tried.
    ASSERT_EQ(update_knowledge(&kv, id(2, 0x90)), 0);
    ovd_.pending_change_id = c.pending;
    msg_context_ptr out = reply_msg(peer_);
    ASSERT_EQ(send_collection_knowledge(&kv, peer_, out.get(), 0, 7, 8), 0);
    char expect[160];
    std::snprintf(expect, sizeof expect,
                  "knowledge 0x0000000000000000 7 8\n0x%016llx\n0x%016llx\nend-knowledge\n",
                  static_cast<unsigned long long>(c.sent),
                  static_cast<unsigned long long>(id(2, 0x90)));
    EXPECT_EQ(body_of(out.get()), expect);
  }
}

TEST_F(KnowledgeTest, SentOnlyForSyncedCollectionsThePeerHoldsAnIdentityIn) {
  make_in_network(false);
  struct Local {
    uint64_t id;
    uint32_t flags;
    const char* member;
  };
  // The first row meets all the conditions. Each of the others breaks one: a member the peer does
  // not hold, sync switched off, or a tombstone.
  const Local locals[] = {
      {id(1, 0x10), kCollectionSyncEnabled, "bob@away"},
      {id(1, 0x11), kCollectionSyncEnabled, "carol@else"},
      {id(1, 0x12), 0, "bob@away"},
      {id(1, 0x13), kCollectionSyncEnabled | kCollectionTombstone, "bob@away"},
  };
  for (const Local& l : locals) {
    auto cl = std::unique_ptr<collection_info, collection_info_deleter>(new collection_info);
    cl->id = l.id;
    cl->name = "c";
    cl->flags = l.flags;
    cl->identities.push_back(member(l.member, l.member == std::string("bob@away") ? "bob-secret"
                                                                                 : "other"));
    ovd_.collections.push_back(std::move(cl));
  }
  msg_context_ptr out = reply_msg(peer_);
  ASSERT_EQ(send_knowledge_update(peer_, out.get()), 0);
  const std::string body = body_of(out.get());
  // The blank after the id ties the match to a section header, where the rank follows.
  EXPECT_NE(body.find("knowledge 0x0001000000000010 "), std::string::npos) << body;
  for (uint64_t skipped : {id(1, 0x11), id(1, 0x12), id(1, 0x13)}) {
    char word[32];
    std::snprintf(word, sizeof word, "0x%016llx", static_cast<unsigned long long>(skipped));
    EXPECT_EQ(body.find(word), std::string::npos) << word;
  }
  // Our knowledge of it was empty: the peer is asked again from the start.
  EXPECT_EQ(peer_->sent_local_rank, ~0ULL);
  EXPECT_TRUE(peer_->flags & kPeerMustSendMsg);
}

}  // namespace
}  // namespace ovd::testing
