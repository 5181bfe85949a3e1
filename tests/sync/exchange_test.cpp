// Two daemon states that bring each other into agreement through the real message path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sync_exchange.h"

namespace ovd::testing {
namespace {

constexpr uint32_t kDir = 0x41ed;
constexpr uint32_t kFile = 0x81a4;

std::string dump(const std::vector<synced_item>& items) {
  std::string s;
  for (const synced_item& it : items)
    s += it.item_id + " p:" + it.parent_id + " '" + it.name + "'" + (it.dead ? " dead" : "") +
         " " + it.checksum.substr(0, 6) + " m:" + it.memberships + " h:" + it.hardlink_id + "\n";
  return s;
}

// Only side A gets the root item, so B knows nothing until the first converge. A test has to
// converge before it uses on_b() on an item.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_EQ(a_.open(0xAA, 0xBB, true, &why), 0) << why;
    ASSERT_EQ(b_.open(0xBB, 0xAA, false, &why), 0) << why;
    root_ = a_.create(0, 0, "/home/docs", kDir, 0, kStateRootDir);
    ASSERT_NE(root_, 0u);
  }
  // A fatal assertion in here returns only from this helper; the calling test carries on with its
  // own checks.
  void converge_ok() {
    exchange_result r = converge(a_, b_);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_TRUE(r.quiet);
  }
  // The lists are compared as vectors, so both sides must list equal items in the same order.
  void expect_same() {
    const auto ia = a_.items(), ib = b_.items();
    EXPECT_EQ(ia, ib) << "A:\n" << dump(ia) << "B:\n" << dump(ib);
  }
  // A's id as B knows it.
  uint64_t on_b(uint64_t a_id) {
    // The top 16 bits of an id hold an alias that is local to each side, the low 48 bits a
    // counter. If B's alias for 0xAA were 2, A's id 0x0001000000000123 would become
    // 0x0002000000000123. This fits only items that A created.
    const uint64_t alias = b_.alias_of(0xAA);
    return (alias << 48) | (a_id & 0xFFFFFFFFFFFFULL);
  }

  exchange_services services_;
  sync_side a_, b_;
  uint64_t root_ = 0;
};

TEST_F(ExchangeTest, AConcurrentEditLeavesTheLosingVersionAsAConflictGeneration) {
  const uint64_t f = a_.create(root_, root_, "report.txt", kFile, 0x41);
  converge_ok();
  expect_same();
  // Neither side converges between these two changes, so each edit is made without knowledge of
  // the other.
  ASSERT_EQ(a_.change(f, nullptr, 0x51), 0);
  ASSERT_EQ(b_.change(on_b(f), nullptr, 0x52), 0);
  converge_ok();
  expect_same();
  const auto items = a_.items();
  int live = 0, generations = 0;
  std::vector<std::string> sums;
  for (const synced_item& it : items) {
    if (it.item_id == a_.global_id(f)) {
      ++live;
      sums.push_back(it.checksum);
    }
    // A generation is an item of its own: its parent is the literal "generations", and its
    // hardlink_id names the item it was split from.
    if (it.parent_id == "generations" && it.hardlink_id == a_.global_id(f)) {
      ++generations;
      sums.push_back(it.checksum);
    }
  }
  EXPECT_EQ(live, 1) << dump(items);
  EXPECT_EQ(generations, 1) << dump(items);
  // Both edits are kept: one as the item, the other as its generation.
  auto edit = [](uint8_t b) {
    // The expected checksum is "02" followed by the content byte twenty times, so edit(0x51) is 42
    // characters long.
    std::string s = "02";
    for (int i = 0; i < 20; ++i) s += b == 0x51 ? "51" : "52";
    return s;
  };
  // Sorting keeps the check independent of which edit won.
  std::sort(sums.begin(), sums.end());
  EXPECT_EQ(sums, (std::vector<std::string>{edit(0x51), edit(0x52)})) << dump(items);
}

TEST_F(ExchangeTest, MembersOfASharedCollectionKeepTheirMemberships) {
  // Both sides use the same device and collection number, and set the collection before the
  // creates below. The fixture's root was created earlier and is not a member.
  a_.new_item_collection = a_.add_shared_collection(0xAA, 0x50, "docs");
  b_.new_item_collection = b_.add_shared_collection(0xAA, 0x50, "docs");
  ASSERT_NE(a_.new_item_collection, 0u);
  ASSERT_NE(b_.new_item_collection, 0u);
  const uint64_t root = a_.create(0, 0, "/home/shared", kDir, 0, kStateRootDir);
  const uint64_t f = a_.create(root, root, "shared.txt", kFile, 0x71);
  ASSERT_NE(f, 0u);
  converge_ok();
  ASSERT_NE(b_.create(on_b(root), on_b(root), "answer.txt", kFile, 0x72), 0u);
  converge_ok();
  expect_same();
  int members = 0;
  for (const synced_item& it : b_.items())
    members += it.memberships.find(",aa:000000000050") != std::string::npos;
  // The three members are /home/shared, shared.txt and B's answer.txt.
  EXPECT_EQ(members, 3) << dump(b_.items());
}

TEST_F(ExchangeTest, APackageArrivesWhole) {
  const uint64_t pkg = a_.create(root_, root_, "bundle.pkg", kDir, 0, kStatePkgRoot);
  ASSERT_NE(pkg, 0u);
  const uint64_t inner = a_.create(pkg, root_, "Contents", kDir, 0, kStateInPkg, pkg);
  const uint64_t m1 = a_.create(inner, root_, "a.dat", kFile, 0x61, kStateInPkg, pkg);
  const uint64_t m2 = a_.create(inner, root_, "b.dat", kFile, 0x62, kStateInPkg, pkg);
  ASSERT_NE(inner * m1 * m2, 0u);
  converge_ok();
  expect_same();
  // Five items: the fixture's root, the package, Contents and the two files.
  EXPECT_EQ(b_.items().size(), 5u) << dump(b_.items());
}

TEST_F(ExchangeTest, CreateRenameAndDeleteReachTheOtherSide) {
  const uint64_t dir = a_.create(root_, root_, "folder", kDir, 0);
  const uint64_t f1 = a_.create(dir, root_, "one.txt", kFile, 0x31);
  const uint64_t f2 = a_.create(dir, root_, "two.txt", kFile, 0x32);
  ASSERT_NE(f1 * f2 * dir, 0u);
  converge_ok();
  expect_same();
  // The root, the folder and its two files.
  ASSERT_EQ(b_.items().size(), 4u) << dump(b_.items());

  // Changes made on the answering side travel back in its replies.
  const uint64_t f3 = b_.create(on_b(dir), on_b(root_), "three.txt", kFile, 0x33);
  ASSERT_NE(f3, 0u);
  ASSERT_EQ(a_.change(f1, "uno.txt", -1), 0);       // a rename
  ASSERT_EQ(b_.change(on_b(f2), nullptr, -1, on_b(root_)), 0);  // a move
  converge_ok();
  expect_same();
  const auto after = a_.items();
  auto named = [&](const char* n) {
    for (const synced_item& it : after)
      if (it.name == n) return it;
    // When no name matches, an empty item comes back, so an empty item_id below means that the old
    // name is gone.
    return synced_item{};
  };
  EXPECT_EQ(named("uno.txt").item_id, a_.global_id(f1));
  EXPECT_TRUE(named("one.txt").item_id.empty());
  EXPECT_EQ(named("two.txt").parent_id, a_.global_id(root_));
  EXPECT_EQ(named("three.txt").parent_id, a_.global_id(dir));

  ASSERT_EQ(b_.remove(on_b(f1)), 0);
  converge_ok();
  expect_same();
  // Starts as false, so an item that vanished from A's list fails the test too: a deleted item
  // must stay listed as dead.
  bool dead_on_a = false;
  for (const synced_item& it : a_.items())
    if (it.item_id == a_.global_id(f1)) dead_on_a = it.dead;
  EXPECT_TRUE(dead_on_a);
}
}  // namespace
}  // namespace ovd::testing
