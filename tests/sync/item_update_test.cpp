/*
 * Writes item records as message text with send_item_update() and feeds that text, or an altered
 * variant, back to the receiving side to see what reaches the apply. item() builds a record in the
 * peer's aliases, wire() turns it into text and run() dispatches it. wire_calls() supplies the
 * plan and collects applied items and fetched keys; it is shared, so tests with several rounds
 * reset it. A result counts handled commands, dropped items included, while -1 means that the
 * message failed.
 */
#include "sync/item_update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "itemdb/iidb_xattr.h"
#include "sync/collection.h"
#include "sync/sync_request.h"
#include "sync/wire_fakes.h"

namespace ovd::testing {
namespace {

// Collections as the peer names them (it calls us 2) and as we do.
constexpr uint64_t kColSent = (2ULL << 48) | 0x10;
constexpr uint64_t kCol = (1ULL << 48) | 0x10;
constexpr uint64_t kCol2Sent = (2ULL << 48) | 0x11;
constexpr uint64_t kCol3Sent = (2ULL << 48) | 0x12;

class ItemUpdateTest : public WireWorld {
 protected:
  void SetUp() override {
    WireWorld::SetUp();
    // The first entry is for alias 1, so the peer's 1 becomes our 2 and its 2 becomes our 1. Thus
    // id(1, 0x20) arrives as id(2, 0x20), and kColSent as kCol.
    peer_->alias_map = {2, 1};  // the peer calls itself 1 and us 2
    peer_->flags |= kPeerSentSyncRequest;  // the headers of this exchange went already
  }
  // A record of the peer's item (its own aliases), with memberships as it writes them.
  static item_info item(uint64_t counter, uint64_t state, std::vector<uint64_t> added = {},
                        std::vector<uint64_t> removed = {}) {
    item_info ii{};
    ii.item_id = id(1, counter);
    ii.change_id = id(1, counter + 0x1000);
    ii.parent_id = id(1, 3);
    ii.root_id = id(1, 3);
    ii.mode = 0x81a4;
    ii.type_id = 1;
    ii.state = state;
    ii.filename = ::strdup(("f" + std::to_string(counter)).c_str());
    for (uint64_t c : added) EXPECT_EQ(add_item_to_collection(&ii, c), 0);
    for (uint64_t c : removed) {
      // A removal is recorded on an existing membership, so the collection is added first.
      EXPECT_EQ(add_item_to_collection(&ii, c), 0);
      EXPECT_EQ(remove_item_from_collection(&ii, c), 0);
    }
    return ii;
  }
  // The item-file command of the record as the sender writes it.
  std::string wire(item_info ii) {
    msg_context_ptr out = reply_msg(peer_);
    item_filter_ctx ctx{&ovd_, peer_, out.get(), 0, 0};
    EXPECT_EQ(send_item_update(&ii, &ctx), 0);
    // Passing a record to wire() hands over its heap fields, such as the strdup'ed filename; the
    // caller must not free them again.
    free_item_info_fields(&ii);
    return body_of(out.get());
  }
  // The rights belong to the collection's single member. They bear on the peer's updates when that
  // member is the peer's identity.
  void add_local(uint64_t cl_id, const char* member, uint32_t rights) {
    auto cl = std::unique_ptr<collection_info, collection_info_deleter>(new collection_info);
    cl->id = cl_id;
    cl->name = "c";
    cl->flags = kCollectionSyncEnabled;
    cl->identities.push_back(PeerDbWorld::member(member, "bob-secret", rights));
    ovd_.collections.push_back(std::move(cl));
  }
  size_t applied() {
    std::lock_guard<std::mutex> g(wire_calls().mu);
    return wire_calls().applied.size();
  }
};

// Added memberships are written in ascending order: 0x11 and then 0x10 go out as 0x10, 0x11,
// followed by the removed 0x12.
TEST_F(ItemUpdateTest, MembershipLinesFollowTheItemLineAddedFirst) {
  struct Case {
    const char* name;
    std::vector<uint64_t> added, removed;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"one", {kColSent}, {}, {"0x0002000000000010"}},
      {"two added, one removed", {kCol2Sent, kColSent}, {kCol3Sent},
       {"0x0002000000000010", "0x0002000000000011", "0x0002000000000012"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = wire(item(0x20, 0, c.added, c.removed));
    ASSERT_EQ(body.rfind("item-file ", 0), 0u);
    std::vector<std::string> lines;
    size_t at = body.find('\n') + 1;
    while (at < body.size()) {
      const size_t end = body.find('\n', at);
      lines.push_back(body.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(lines, c.lines);
    // Received back: the same memberships reach the apply, in our aliases.
    wire_calls().reset();
    make_in_network(true);
    // The extra newline makes a blank line, which ends the commands.
    ASSERT_EQ(run(body + "\n"), 1);
    ASSERT_EQ(applied(), 1u);
    EXPECT_EQ(wire_calls().applied[0].item_id, id(2, 0x20));
    EXPECT_EQ(wire_calls().applied[0].memberships, c.lines.size());
  }
}

// The blob follows its item-meta line as raw bytes with no newline after it, so the receiver
// relies on the announced 3000 to find the next command. The local-rank line right behind it tests
// this: a miscounted byte would spoil that command and the result would not be 2.
TEST_F(ItemUpdateTest, AMetadataBlobTravelsAfterItsLine) {
  const std::string blob(3000, 'm');
  const uint8_t sum[21] = {1};
  const uint64_t item_id = id(1, 0x30);
  ASSERT_EQ(iidb_store_xattr_blob(&ovd_, &item_id, blob.data(), blob.size(), sum, 0), 0);
  item_info ii = item(0x30, kStateMeta | kStateNeedsFtr);
  ii.xattr_size = blob.size();
  const std::string body = wire(ii);
  EXPECT_NE(body.find("\nitem-meta 3000\n" + blob), std::string::npos);
  // kStateNeedsFtr on the sending side is counted here and reaches the receiver as
  // kStateNotReadyForFtr.
  EXPECT_EQ(peer_->sent_ftr_not_ready.load(), 1);
  make_in_network(true);
  ASSERT_EQ(run(body + "local-rank 1\n\n"), 2);
  ASSERT_EQ(applied(), 1u);
  EXPECT_EQ(wire_calls().applied[0].xattr_size, 3000u);
  EXPECT_TRUE(wire_calls().applied[0].state & kStateNotReadyForFtr);

  // Marked with metadata but none stored: sent without.
  const std::string none = wire(item(0x31, kStateMeta));
  EXPECT_EQ(none.find("item-meta"), std::string::npos);
}

// Malformed blob or membership lines fail the message with -1 before anything is applied. A
// missing blob, or one whose size differs from the item line, is accepted.
TEST_F(ItemUpdateTest, ReceivedLinesThatFailOrResync) {
  make_in_network(true);
  const std::string plain = wire(item(0x40, 0));
  // The line claims a blob of 4 bytes.
  item_info claims = item(0x41, kStateMeta, {kColSent});
  // No blob is stored for this item, so the line is serialized by hand with a claim of 4. An
  // item-meta line of size 3 overrides the claim; without one the item is applied with 4, and the
  // line found in its place runs as the next command.
  claims.xattr_size = 4;
  char line[kItemLineSize];
  ASSERT_GT(serialize_item_info(&claims, line), 0);
  free_item_info_fields(&claims);
  const std::string head = std::string("item-file ") + line + "0x0002000000000010\n";
  const std::string two = wire(item(0x42, 0, {kColSent, kCol2Sent}));
  // Keeps the item line, which announces two memberships, and cuts off their lines so that the
  // cases can supply their own. Those must be two, strictly ascending, one word each and of a
  // known alias; alias 9 is not in the map.
  const std::string two_head = two.substr(0, two.find('\n') + 1);
  struct Case {
    const char* name;
    std::string body;
    int result;
    size_t applied;
    uint64_t blob_size;  // of the first applied item
  };
  const Case cases[] = {
      {"blob read", head + "item-meta 4\nabcd" + plain + "\n", 2, 2, 4},
      {"size differs from the line's", head + "item-meta 3\nabc\n", 1, 1, 3},
      {"no item-meta: the next command is dispatched", head + plain + "\n", 2, 2, 4},
      {"blob too large", head + "item-meta 524289\n\n", -1, 0, 0},
      {"blob of size 0", head + "item-meta 0\n\n", -1, 0, 0},
      {"blob cut short", head + "item-meta 9\nab", -1, 0, 0},
      {"memberships out of order",
       two_head + "0x0002000000000011\n0x0002000000000010\n\n", -1, 0, 0},
      {"a membership repeated", two_head + "0x0002000000000010\n0x0002000000000010\n\n", -1, 0,
       0},
      {"membership line missing", two_head + "0x0002000000000010\n\n", -1, 0, 0},
      {"membership of two words", two_head + "0x0002000000000010 1\n0x0002000000000011\n\n", -1,
       0, 0},
      {"membership alias unknown", two_head + "0x0002000000000010\n0x0009000000000011\n\n", -1,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire_calls().reset();
    EXPECT_EQ(run(c.body), c.result);
    ASSERT_EQ(applied(), c.applied);
    if (c.applied > 0) {
      EXPECT_EQ(wire_calls().applied[0].xattr_size, c.blob_size);
    }
  }
}

// A peer of another network needs the item to be in a collection where it is a member with
// sufficient rights: read-only drops the item, ignore-delete drops it just when it is dead. In our
// own network neither the read-only right nor a missing collection stops it.
TEST_F(ItemUpdateTest, TheSendersRightsInTheItemsCollections) {
  struct Case {
    const char* name;
    bool in_network;
    uint32_t rights;  // of the peer's identity in kCol
    uint64_t state;
    bool member;  // the item is in kCol (else in no collection)
    bool applied;
  };
  const Case cases[] = {
      {"member, plain rights", false, 0, 0, true, true},
      {"read-only", false, kRightsReadOnly, 0, true, false},
      {"ignore-delete, update", false, kRightsIgnoreDelete, 0, true, true},
      {"ignore-delete, delete", false, kRightsIgnoreDelete, kStateDead, true, false},
      {"no collection, another network", false, 0, 0, false, false},
      {"no collection, our network", true, 0, 0, false, true},
      {"read-only, our network", true, kRightsReadOnly, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovd_.collections.clear();
    wire_calls().reset();
    make_in_network(c.in_network);
    add_local(kCol, c.in_network ? "me@home" : "bob@away", c.rights);
    std::vector<uint64_t> cols;
    if (c.member) cols.push_back(kColSent);
    // A dropped item is still a handled command, so the result is 1 even where nothing is applied.
    ASSERT_EQ(run(wire(item(0x50, c.state, cols)) + "\n"), 1);
    EXPECT_EQ(applied(), c.applied ? 1u : 0u);
  }
  // Not being a member of the collection at all drops it too.
  ovd_.collections.clear();
  wire_calls().reset();
  make_in_network(false);
  add_local(kCol, "carol@else", 0);
  ASSERT_EQ(run(wire(item(0x51, 0, {kColSent})) + "\n"), 1);
  EXPECT_EQ(applied(), 0u);
}

TEST_F(ItemUpdateTest, APackageOpensAtItsRootAndClosesAtItsSecondSending) {
  make_in_network(true);
  wire_calls().plan = kPlanPkgUpdate;
  const std::string root = wire(item(0x60, kStatePkgRoot));
  const std::string member1 = wire(item(0x61, kStateInPkg));
  const std::string member2 = wire(item(0x62, kStateInPkg));
  const std::string stray = wire(item(0x63, kStateInPkg));
  const std::string plain = wire(item(0x64, 0));

  // A member outside any package is ignored.
  ASSERT_EQ(run(stray + "\n"), 1);
  EXPECT_EQ(applied(), 0u);

  // The first root opens the package and the second closes it, which makes it live once and adds
  // no applied entry. The refused plain item counts among the five handled commands.
  ASSERT_EQ(run(root + member1 + member2 + plain + root + "\n"), 5);
  std::vector<uint64_t> ids;
  for (const applied_item& a : wire_calls().applied) ids.push_back(a.item_id);
  // The item that does not belong to the package is refused inside it.
  EXPECT_EQ(ids, (std::vector<uint64_t>{id(2, 0x60), id(2, 0x61), id(2, 0x62)}));
  EXPECT_EQ(ovd_.pkg_txn.root_id, 0u);
  EXPECT_EQ(wire_calls().made_live, 1);
  // The remap lock is free again.
  ASSERT_TRUE(ovd_.coord_task_lock.try_lock());
  // try_lock() takes the lock as well as testing it, so it has to be given back for the next
  // round.
  ovd_.coord_task_lock.unlock();

  // A root whose plan is empty is skipped with its members.
  wire_calls().reset();
  wire_calls().plan = 0;
  ASSERT_EQ(run(root + member1 + root + "\n"), 3);
  // The one entry is the root, whose apply returned the empty plan; the member was skipped. The
  // second root must still end the package, or its id and the lock would linger.
  EXPECT_EQ(applied(), 1u);
  EXPECT_EQ(ovd_.pkg_txn.root_id, 0u);
  ASSERT_TRUE(ovd_.coord_task_lock.try_lock());
  ovd_.coord_task_lock.unlock();
}

// With a cache present, items are parsed and queued and their keys fetched, but not applied. The
// body has no local-rank line, so the test calls process_preparsed_items() itself.
TEST_F(ItemUpdateTest, WithTheItemCacheItemsWaitForTheLocalRankLine) {
  make_in_network(true);
  ovd_.item_cache = reinterpret_cast<iiproxy*>(&ovd_);  // only its presence is looked at
  const std::string body = wire(item(0x70, kStateRootDir, {kColSent})) + wire(item(0x71, 0));
  msg_context_ptr in = received_msg(body + "\n", peer_);
  reply_ = reply_msg(peer_);
  const int n = dispatch_commands(nullptr, peer_, in.get(), reply_.get(), sync_command_table,
                                  kSyncCommandCount);
  // Taken out before the first ASSERT, which on failure would leave the test with this false
  // pointer still set.
  ovd_.item_cache = nullptr;
  ASSERT_EQ(n, 2);
  EXPECT_EQ(applied(), 0u);
  ASSERT_EQ(ovd_.preparsed_items.size(), 2u);
  // The keys are already in our aliases, and the parent shared by both items is listed twice.
  const std::vector<uint64_t> keys = wire_calls().fetch_ids;
  // Parent, item and collection of the first; parent and item of the second.
  EXPECT_EQ(keys, (std::vector<uint64_t>{id(2, 3), id(2, 0x70), kCol, id(2, 3), id(2, 0x71)}));
  process_preparsed_items(peer_);
  EXPECT_TRUE(ovd_.preparsed_items.empty());
  ASSERT_EQ(applied(), 2u);
  EXPECT_EQ(wire_calls().applied[0].item_id, id(2, 0x70));
}

}  // namespace
}  // namespace ovd::testing
