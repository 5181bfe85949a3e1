/*
 * Tests how collections, their members and the knowledge peers hold about them change together in
 * memory and in the item database. Each test starts from a world with this device (me_) and a
 * second peer (other_) that shares no identity with it until a test hands some out. Actions go
 * through the sync functions, and results are read back from the shared ovd_ state, from call
 * counters in the fake world, or from database rows. Several tests walk a table of cases over the
 * same state, so counters, flags or lists are reset before the step being measured. Two tests look
 * at locking: one through a commit hook, the other by running lookups against a second thread.
 */
#include "sync/collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "itemdb/collection_db.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "support/log_capture.h"
#include "sync/peer_fakes.h"

namespace ovd {
namespace {

using testing::fake_world;
using testing::id;
using testing::PeerDbWorld;

// The first argument of id() ends up in the top 16 bits, so kA is 0x0001000000000050, as the log
// text checked below shows. kA sorts before kB, which the rank ordering test relies on.
constexpr uint64_t kA = id(1, 0x50);
constexpr uint64_t kB = id(1, 0x60);

class Collections : public PeerDbWorld {
 protected:
  void SetUp() override {
    PeerDbWorld::SetUp();
    other_ = add_peer(2, 0x22);
  }
  // Returns the stored record, not the local one, so tests can watch it change. The check is an
  // EXPECT because the fatal ASSERT macros work only in functions returning void; after a failed
  // add the caller gets whatever the lookup finds.
  collection_info* add(uint64_t cl_id, const char* name, uint32_t flags = 0) {
    collection_info rec = record(cl_id, name, flags);
    EXPECT_EQ(add_collection(&ovd_, rec, 0, 1), 0);
    return collection_by_id(&ovd_, cl_id);
  }
  peer_state* other_ = nullptr;
};

// A successful add must also leave this device and the peer marked for a new round of sending, and
// must create the knowledge entry that later merges go into.
TEST_F(Collections, AddRefusesOnlySameNameAndIdAndPreparesKnowledge) {
  collection_info* a = add(kA, "docs", kCollectionSyncEnabled);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(fake_world().publish_collection, 1);
  EXPECT_TRUE(me_->flags & kPeerResendIdentities);
  EXPECT_EQ(other_->flags & (kPeerSyncMeta | kPeerMustSendMsg), kPeerSyncMeta | kPeerMustSendMsg);
  EXPECT_EQ(other_->sent_local_rank, ~0ULL);
  // The final 0 asks for a lookup without creating an entry, so a non-null result proves that
  // add_collection made it. Passing 1, as other tests do, creates a missing entry.
  const knowledge_entry* e = get_collection_knowledge(&me_->col_knowledge, kA, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags, kCollectionSyncEnabled);

  // Only the pair of name and id has to be unique. The refused add leaves no record behind, hence
  // two collections and not three afterwards.
  EXPECT_EQ(add_collection(&ovd_, record(kA, "docs"), 0, 1), EEXIST);
  EXPECT_EQ(add_collection(&ovd_, record(kB, "docs"), 0, 1), 0) << "same name, other id";
  EXPECT_EQ(ovd_.collections.size(), 2u);

  // While a message is handled, the deferred set gets its entry too.
  start_deferring_knowledge(&ovd_);
  ASSERT_EQ(add_collection(&ovd_, record(id(1, 0x70), "later", 0x80), 0, 1), 0);
  {
    // The entry belongs to the deferred set, so the pointer is used only while the lock is held
    // and before the set is dropped.
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    const knowledge_entry* d = get_collection_knowledge(ovd_.deferred_knowledge.get(), id(1, 0x70), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags, 0x80u);
  }
  drop_deferred_knowledge(&ovd_);
}

// Names are not unique, so lookup by name has to choose: a live collection wins, and a tombstone
// is returned only when no live one has that name.
TEST_F(Collections, ByNameLiveWinsOverTombstoneWhichIsStillFound) {
  add(kA, "old");
  ASSERT_EQ(remove_collection(&ovd_, kA), 0);
  testing::LogCapture log;
  EXPECT_EQ(collection_by_name(&ovd_, "old"), collection_by_id(&ovd_, kA));
  EXPECT_TRUE(log.contains("ignoring tombstone collection: 0x0001000000000050 (old)"));
  // Both records now carry the name "old", and the tombstone kA was added first. Returning the
  // first match would therefore fail here.
  add(kB, "old");
  EXPECT_EQ(collection_by_name(&ovd_, "old"), collection_by_id(&ovd_, kB));
  EXPECT_EQ(collection_by_name(&ovd_, "none"), nullptr);
}

// Removal keeps the record at the same address and empties it, so pointers held by callers stay
// usable and the id can still be found.
TEST_F(Collections, RemovedStaysAsMemberlessTombstone) {
  collection_info* a = add(kA, "docs", kCollectionSyncEnabled);
  add_identity_to_collection(member("ann", "T1"), &ovd_, a);
  // Set to zero after the member was added, so that the count of 1 below covers the removal alone.
  fake_world().notify_config = 0;
  EXPECT_EQ(remove_collection(&ovd_, kA), 0);
  // Compared for equality, not as a bit test: the sync-enabled flag must be gone, not merely
  // joined by the tombstone flag.
  EXPECT_EQ(a->flags, kCollectionTombstone);
  EXPECT_TRUE(a->identities.empty());
  EXPECT_EQ(collection_by_id(&ovd_, kA), a);
  EXPECT_EQ(fake_world().withdraw_collection, 1);
  EXPECT_EQ(fake_world().notify_config, 1);
  EXPECT_EQ(remove_collection(&ovd_, kB), ENOENT);

  add_identity_to_collection(member("bob", "T2"), &ovd_, a);
  EXPECT_TRUE(a->identities.empty()) << "a tombstone takes no members";
}

TEST_F(Collections, MemberTable) {
  // Each row stores "ann" with token T1 and stored_rights, then adds her again with token and
  // rights. Token and rights are settled separately: in the trusted-against-foreign row T2
  // replaces T1 while the rights stay 0x1 with the trusted mark. In the first row the extra bit
  // 0x100000 neither counts as a change nor gets stored.
  struct Case {
    const char* what;
    uint32_t stored_rights;
    const char* token;
    uint32_t rights;
    uint32_t want_rights;
    const char* want_token;
    bool notified;
  };
  const Case cases[] = {
      {"same token, same low rights", 0x1, "T1", 0x1 | 0x100000, 0x1, "T1", false},
      {"new token", 0x1, "T2", 0x1, 0x1, "T2", true},
      {"new low rights", 0x1, "T1", 0x3, 0x3, "T1", true},
      {"trusted rights kept against foreign ones", 0x1 | kRightsSetByTrusted, "T2",
       0x3 | kRightsFromForeignPeer, 0x1 | kRightsSetByTrusted, "T2", true},
      {"foreign rights replace untrusted ones", 0x1, "T2", 0x3 | kRightsFromForeignPeer,
       0x3 | kRightsFromForeignPeer, "T2", true},
      {"trusted rights give way to trusted ones", 0x1 | kRightsSetByTrusted, "T1", 0x3, 0x3, "T1",
       true},
  };
  collection_info* a = add(kA, "docs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a->identities.clear();
    add_identity_to_collection(member("ann", "T1", c.stored_rights), &ovd_, a);
    // Reset after the first add, so that the counters and the peer's flag show only what the
    // second add caused.
    fake_world().notify_config = fake_world().publish_collection = 0;
    other_->flags = 0;
    add_identity_to_collection(member("ann", c.token, c.rights), &ovd_, a);
    ASSERT_EQ(a->identities.size(), 1u);
    EXPECT_EQ(a->identities[0].rights, c.want_rights);
    EXPECT_EQ(std::string(a->identities[0].auth_token.begin(), a->identities[0].auth_token.end()),
              c.want_token);
    EXPECT_EQ(fake_world().notify_config, c.notified ? 1 : 0);
    EXPECT_EQ(fake_world().publish_collection, c.notified ? 1 : 0);
    EXPECT_EQ((other_->flags & kPeerSyncMeta) != 0, c.notified);
  }
  // Members are matched by name: "ann" stayed a single entry through two adds, while a new name
  // adds a second one.
  add_identity_to_collection(member("bob", "T3"), &ovd_, a);
  EXPECT_EQ(a->identities.size(), 2u);
}

// The third argument decides whether a missing entry is created; the optional last one reports
// whether that happened. kB is inserted before kA on purpose, so finding kA at index 0 shows
// ordering by id and not by arrival.
TEST_F(Collections, RankEntriesStayOrderedAndTellWhenARowIsDue) {
  int inserted = 0;
  ASSERT_NE(get_local_rank_for_col(other_, kB, 1, &inserted), nullptr);
  EXPECT_EQ(inserted, 1);
  ASSERT_NE(get_local_rank_for_col(other_, kA, 1, &inserted), nullptr);
  ASSERT_NE(get_local_rank_for_col(other_, kA, 1, &inserted), nullptr);
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(get_local_rank_for_col(other_, id(1, 0x99), 0), nullptr);
  ASSERT_EQ(other_->col_ranks.size(), 2u);
  EXPECT_EQ(other_->col_ranks[0].collection_id, kA);
  EXPECT_EQ(other_->col_ranks[1].collection_id, kB);
}

TEST_F(Collections, PeerRanksTable) {
  // told is the rank passed in for the peer. With a request sent, stored 5 and told 9 give 9 and
  // the request state returns to 0; stored 9 and told 5 keep 9 but still clear the request.
  // Without the sync-enabled flag the knowledge is merged, yet rank 5 and request state 1 stay.
  struct Case {
    const char* what;
    uint32_t sent;
    uint32_t flags;
    uint64_t stored;
    uint64_t told;
    bool merged;
    uint64_t want_rank;
    uint32_t want_sent;
  };
  const Case cases[] = {
      {"nothing sent", kSentSyncRequestNone, kCollectionSyncEnabled, 5, 9, false, 5, 0},
      {"needs initial sync", kNeedsInitialSync, kCollectionSyncEnabled, 5, 9, false, 5, 2},
      {"sent: merged and raised", kSentSyncRequestSent, kCollectionSyncEnabled, 5, 9, true, 9, 0},
      {"never lowered", kSentSyncRequestSent, kCollectionSyncEnabled, 9, 5, true, 9, 0},
      {"not sync-enabled: merged only", kSentSyncRequestSent, 0, 5, 9, true, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    other_->col_ranks.clear();
    other_->col_knowledge.entries.clear();
    me_->col_knowledge.entries.clear();
    col_rank_entry* r = get_local_rank_for_col(other_, kA, 1);
    r->local_rank = c.stored;
    r->sent_sync_request = c.sent;
    // The row is rebuilt with the same rank as the entry in memory. Cases that must write nothing
    // then still find want_rank in the database, and cases that raise it must have updated both
    // places.
    ASSERT_EQ(exec("delete from collection_ranks;"), SQLITE_OK);
    ASSERT_EQ(iidb_insert_collection_rank(&ovd_, 2, kA, 0), 0);
    ASSERT_EQ(iidb_update_collection_rank(&ovd_, 2, kA, c.stored, 0), 0);
    knowledge_entry* theirs = get_collection_knowledge(&other_->col_knowledge, kA, 1);
    theirs->flags = c.flags;
    // This change is put only into the peer's knowledge, and this device's entries were cleared
    // above, so finding it on our side proves the merge.
    update_knowledge(&theirs->kv, id(2, 0x40));

    ASSERT_EQ(update_local_ranks_for_cols(other_, c.told), 0);
    const knowledge_entry* ours = get_collection_knowledge(&me_->col_knowledge, kA, 0);
    // Our entry may be missing altogether when nothing was merged, since the lookup does not
    // create one; that counts as not merged.
    EXPECT_EQ(ours != nullptr && knowledge_includes_change(&ours->kv, id(2, 0x40)), c.merged);
    EXPECT_EQ(other_->col_ranks[0].local_rank, c.want_rank);
    EXPECT_EQ(other_->col_ranks[0].sent_sync_request, c.want_sent);
    EXPECT_EQ(query("select local_rank from collection_ranks where peer_id = 2;"),
              static_cast<long long>(c.want_rank));
  }
}

// Writes that end in a commit run the commit's hooks; those take the knowledge lock, so a writer
// that still held it (or the collections lock) would deadlock. The hook records what it found.
std::atomic<int> g_hook_calls{0};
std::atomic<int> g_hook_found_locked{0};
int watching_hook(ovd_state* ovd) {
  ++g_hook_calls;
  std::unique_lock<std::mutex> k(ovd->deferred_knowledge_lock, std::try_to_lock);
  std::unique_lock<std::mutex> c(ovd->collections_lock, std::try_to_lock);
  if (!k.owns_lock() || !c.owns_lock()) ++g_hook_found_locked;
  return 0;
}

TEST_F(Collections, NoDbWriteWhileKnowledgeOrCollectionsAreLocked) {
  ovd_.db->hooks.save_collection_knowledge = watching_hook;
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"peer ranks",
       [&] {
         col_rank_entry* r = get_local_rank_for_col(other_, kA, 1);
         r->sent_sync_request = kSentSyncRequestSent;
         get_collection_knowledge(&other_->col_knowledge, kA, 1)->flags = kCollectionSyncEnabled;
         // Passes a rank ten above the stored one, so the rank has to be raised and written to the
         // database.
         update_local_ranks_for_cols(other_, ++r->local_rank + 10);
       }},
      {"peer knowledge rows", [&] { free_peer_knowledge_data(other_, &ovd_, 1); }},
      {"new collection", [&] { add_collection(&ovd_, record(id(1, 0x80 + g_hook_calls), "n"), 0, 1); }},
      {"removed collection", [&] { remove_collection(&ovd_, kA); }},
  };
  add(kA, "docs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_hook_calls = 0;
    g_hook_found_locked = 0;
    // Brings the change counter to one below the commit limit; otherwise a single write would
    // usually not commit and the hook would not run.
    ovd_.db->changes = kIidbChangesPerCommit - 1;  // the next counted write commits
    c.run();
    // Without this check a case that never committed would pass, because the count of locks found
    // held would simply stay 0.
    EXPECT_GE(g_hook_calls.load(), 1) << "the write did not commit";
    EXPECT_EQ(g_hook_found_locked.load(), 0);
  }
}

TEST_F(Collections, PeerKnowledgeIncludesTable) {
  // Sharing "ann" with token T1 puts this peer in the same network as this device; other_ holds
  // only "eve" and counts as foreign.
  peer_state* friendly = add_peer(3, 0x33);
  give_identity(me_, "ann", "T1");
  give_identity(friendly, "ann", "T1");
  give_identity(other_, "eve", "T9");
  // Both peers get identical knowledge, so differing results come from the network relation or the
  // item's memberships. Collection id 0 is the default entry, known up to 0x10; kA is known up to
  // 0x20. Change 0x15 in kA is thus included although it lies beyond the default entry, and 0x11
  // without memberships is not.
  for (peer_state* p : {friendly, other_}) {
    update_knowledge(&get_collection_knowledge(&p->col_knowledge, 0, 1)->kv, id(5, 0x10));
    update_knowledge(&get_collection_knowledge(&p->col_knowledge, kA, 1)->kv, id(5, 0x20));
  }
  struct Case {
    const char* what;
    peer_state* peer;
    uint64_t member;  // 0: none
    uint64_t change;
    uint64_t which;
    bool includes;
  };
  const Case cases[] = {
      {"in network, no memberships, known in default", friendly, 0, id(5, 0x10), kKnowsChangeId, true},
      {"in network, no memberships, newer", friendly, 0, id(5, 0x11), kKnowsChangeId, false},
      {"foreign, no memberships", other_, 0, id(5, 0x10), kKnowsChangeId, false},
      {"foreign, member of known collection", other_, kA, id(5, 0x20), kKnowsChangeId, true},
      {"foreign, member, newer", other_, kA, id(5, 0x21), kKnowsChangeId, false},
      {"foreign, member of unknown collection", other_, kB, id(5, 0x01), kKnowsChangeId, false},
      {"in network with memberships uses them", friendly, kA, id(5, 0x15), kKnowsChangeId, true},
      {"item id", other_, kA, id(5, 0x20), kKnowsItemId, true},
      {"last editor id", other_, kA, id(5, 0x20), kKnowsLastEditorId, true},
      {"other selector", other_, kA, id(5, 0x20), 0x4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    item_info ii{};
    // Neither peer knows anything from id(9, ...), so a lookup that reads the wrong field yields
    // false. For selector 0x4 the change id is set to a known value, so false there comes from the
    // selector and not from the id.
    ii.item_id = ii.change_id = ii.last_editor_id = id(9, 0xFFFF);
    if (c.which == kKnowsItemId) ii.item_id = c.change;
    if (c.which == kKnowsChangeId || c.which == 0x4) ii.change_id = c.change;
    if (c.which == kKnowsLastEditorId) ii.last_editor_id = c.change;
    if (c.member != 0) add_item_to_collection(&ii, c.member);
    EXPECT_EQ(peer_knowledge_includes(c.peer, &ii, c.which), c.includes);
    free_item_info_fields(&ii);
  }
}

// A foreign peer must match a member by both name and token. A peer in the network is answered
// with this device's own first identity, even though "ann" is not a member of this collection.
TEST_F(Collections, PeerIdentityForCollectionComesFromItsProvedIdentities) {
  collection_info* a = add(kA, "docs");
  add_identity_to_collection(member("bob", "T2", 0x3), &ovd_, a);
  give_identity(me_, "ann", "T1");
  identity got;
  // Foreign peer without a member identity.
  give_identity(other_, "eve", "T9");
  EXPECT_EQ(get_identity_from_peer_for_collection(other_, &got, a), 0);
  // With one: it takes the member's rights, keeping its own ignore-delete bit.
  give_identity(other_, "bob", "T2", kRightsIgnoreDelete);
  ASSERT_EQ(get_identity_from_peer_for_collection(other_, &got, a), 1);
  EXPECT_EQ(got.name(), "bob");
  EXPECT_EQ(got.rights, 0x3u | kRightsIgnoreDelete);
  // The combined rights are also written back to the peer's own identity, not just to the returned
  // copy. Index 1 is "bob", since "eve" was given first.
  EXPECT_EQ(other_->identities[1].rights, 0x3u | kRightsIgnoreDelete);
  // A claimed name with another secret is no member.
  peer_state* liar = add_peer(4, 0x44);
  give_identity(liar, "bob", "forged");
  EXPECT_EQ(get_identity_from_peer_for_collection(liar, &got, a), 0);
  // In the network: this device's first identity.
  peer_state* friendly = add_peer(3, 0x33);
  give_identity(friendly, "ann", "T1");
  ASSERT_EQ(get_identity_from_peer_for_collection(friendly, &got, a), 1);
  EXPECT_EQ(got.name(), "ann");
}

// One thread replaces the peer's identity array while the other searches it and copies out a
// match. "bob" is in each installed array, so a lookup that misses him has seen an inconsistent
// array.
TEST_F(Collections, RightsAreCopiedUnderThePeersIdentitiesLock) {
  collection_info* a = add(kA, "docs");
  add_identity_to_collection(member("bob", "T2", 0x3), &ovd_, a);
  // The member is the last of many, so that looking for it takes a while.
  auto proved = [](int extra) {
    std::vector<identity> ids;
    for (int i = 0; i < 40 + extra; ++i) ids.push_back(member(("u" + std::to_string(i)).c_str(), "x"));
    ids.push_back(member("bob", "T2"));
    return ids;
  };
  // Installed before the thread starts, so even the first lookup has "bob" to find.
  set_peer_identities(other_, proved(0));
  std::atomic<bool> stop{false};
  // The handshake keeps installing new arrays (one identity more or less each time).
  std::thread installer([&] {
    for (int i = 0; !stop; ++i) set_peer_identities(other_, proved(i % 2));
  });
  int matched = 0;
  for (int i = 0; i < 5000; ++i) {
    identity got;
    // The function returns 1 for a match and 0 for none, so the sum counts the matches.
    matched += get_identity_from_peer_for_collection(other_, &got, a);
  }
  stop = true;
  // The thread uses stop, proved and the peer by reference, so it has to end before this function
  // returns.
  installer.join();
  EXPECT_EQ(matched, 5000);
}

// Remapping must reach the whole tree under a root, not only the root itself, and must leave a
// root of another collection alone.
TEST_F(Collections, RemapMovesASmallTreeToTheNewId) {
  const uint64_t root = id(1, 0x1000), dir = id(1, 0x1001), file = id(1, 0x1002),
                 outside = id(1, 0x1003);
  // Stores one item whose rank is the low 16 bits of its id, so the root starts at rank 0x1000. A
  // parent of 0 makes the item a root with no root_id; other items point to the one root of this
  // test.
  auto put = [&](uint64_t item, uint64_t parent, uint32_t mode, uint64_t state, uint64_t cl) {
    item_info ii{};
    ii.item_id = item;
    ii.change_id = item;
    ii.local_rank = item & 0xFFFF;
    ii.parent_id = parent;
    ii.root_id = parent == 0 ? 0 : root;
    ii.mode = mode;
    ii.state = state;
    ii.type_id = 1;
    ii.owner_id = 1;
    std::string name = "n" + std::to_string(item & 0xFFFF);
    // Copied to the heap because name is a local string, while the item's fields are released by
    // free_item_info_fields.
    ii.filename = ::strdup(name.c_str());
    if (cl != 0) add_item_to_collection(&ii, cl);
    EXPECT_EQ(insert_item(&ovd_, &ii, 0, IIDB_NO_STATUS_NOTE), 0);
    free_item_info_fields(&ii);
  };
  put(root, 0, 0x41ed, kStateRootDir, kA);
  put(dir, root, 0x41ed, 0, kA);
  put(file, dir, 0x81a4, 0, kA);
  put(outside, 0, 0x41ed, kStateRootDir, kB);
  // Far above the stored ranks 0x1000 to 0x1003, so the root's expected rank of 0x5000 cannot be a
  // leftover from its insertion.
  ovd_.max_local_rank = 0x5000;
  ASSERT_EQ(remap_collection_ids(&ovd_, kA, id(2, 0x50)), 0);
  for (uint64_t item : {root, dir, file, outside}) {
    item_info ii{};
    ii.item_id = item;
    ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, &ii, 0), 0);
    const bool moved = item != outside;
    EXPECT_EQ(item_is_in_collection(&ii, id(2, 0x50)), moved) << std::hex << item;
    // Holds for the outside item too, which was only ever in kB. For the moved ones it shows that
    // the new id replaced the old one and was not just added beside it.
    EXPECT_EQ(item_is_in_collection(&ii, kA), false) << std::hex << item;
    if (item == root) {
      EXPECT_EQ(ii.local_rank, 0x5000u) << "the root is sent again";
    }
    free_item_info_fields(&ii);
  }
}

}  // namespace
}  // namespace ovd
