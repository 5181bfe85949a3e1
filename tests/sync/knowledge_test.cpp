/*
 * Checks the sorted vectors of change ids, the per-collection sets that hold them, their text
 * form, and how an item change reaches the local vectors. A change id carries its alias in the top
 * 16 bits and a counter in the low 48, so plain numeric order is also alias order. The vector
 * tests build their input through update_knowledge, so a fault there shows up in the later tests
 * too. The LocalKnowledge tests read results back with a lookup that creates nothing, which lets
 * them tell a missing collection from an empty one.
 */
#include "sync/knowledge.h"

#include <gtest/gtest.h>

#include "support/item_records.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "support/log_capture.h"
#include "sync/peer.h"

namespace ovd {
namespace {

// Example: id(2, 7) is 0x0002000000000007. The counter is not masked, so it must stay below 2^48
// or it would change the alias bits.
constexpr uint64_t id(uint16_t alias, uint64_t counter) {
  return (static_cast<uint64_t>(alias) << 48) | counter;
}

// Entries may come in any order, since update_knowledge sorts them and keeps one per alias. EXPECT
// is used because the fatal ASSERT macros do not compile in a function that returns a value; a
// refused entry fails the test but the vector is still returned.
knowledge make(std::vector<uint64_t> entries) {
  knowledge kv;
  for (uint64_t e : entries) EXPECT_EQ(update_knowledge(&kv, e), 0);
  return kv;
}

TEST(Knowledge, UpdateKeepsOneSortedEntryPerAlias) {
  struct case_ {
    const char* name;
    std::vector<uint64_t> updates;
    std::vector<uint64_t> want;
  };
  // Alias 0xFFFF sets the top bit of the id, so the last row holds only if ids are compared as
  // unsigned numbers; a signed comparison would put it before alias 1.
  const case_ cases[] = {
      {"inserted at their places", {id(5, 1), id(2, 1), id(9, 1)}, {id(2, 1), id(5, 1), id(9, 1)}},
      {"newer raises", {id(3, 4), id(3, 9)}, {id(3, 9)}},
      {"equal or older leaves it", {id(3, 9), id(3, 9), id(3, 2)}, {id(3, 9)}},
      {"highest alias", {id(0xFFFF, 7), id(1, 1)}, {id(1, 1), id(0xFFFF, 7)}},
  };
  for (const case_& c : cases) {
    knowledge kv = make(c.updates);
    EXPECT_EQ(kv.entries, c.want) << c.name;
  }
}

TEST(Knowledge, ChangeIdsOfAliasZeroAreRefused) {
  testing::LogCapture log;
  knowledge kv = make({id(4, 2)});
  // All three values lie below 2^48 and so have alias 0. The last one fills the whole counter,
  // which shows that the alias decides and not the size of the id.
  for (uint64_t bogus : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFFFFFFFFFF}}) {
    EXPECT_EQ(update_knowledge(&kv, bogus), EINVAL);
    EXPECT_EQ(kv.entries, std::vector<uint64_t>{id(4, 2)});
  }
  EXPECT_TRUE(log.contains("ignoring bogus looking change-id of 0x0000000000000001 for peer-id "
                           "0x0000."));
}

TEST(Knowledge, LookupAndCoverage) {
  knowledge kv = make({id(2, 7), id(5, 3)});
  EXPECT_EQ(knowledge_change_for_alias(2, &kv), id(2, 7));
  EXPECT_EQ(knowledge_change_for_alias(5, &kv), id(5, 3));
  // Without an entry the answer is the alias with counter 0, not a bare 0. Alias 3 falls between
  // two entries and alias 9 after the last, so both ways of missing are tried.
  EXPECT_EQ(knowledge_change_for_alias(3, &kv), id(3, 0));
  EXPECT_EQ(knowledge_change_for_alias(9, &kv), id(9, 0));
  struct case_ {
    uint64_t change;
    bool covered;
  };
  // Counter 0 counts as covered even for alias 3, which has no entry. This agrees with the lookup,
  // which gives id(3, 0) there: 0 is covered and 1 is not.
  const case_ cases[] = {
      {id(2, 7), true}, {id(2, 6), true}, {id(2, 8), false}, {id(5, 0), true},
      {id(3, 0), true}, {id(3, 1), false}, {id(9, 1), false},
  };
  for (const case_& c : cases)
    EXPECT_EQ(knowledge_includes_change(&kv, c.change), c.covered) << std::hex << c.change;
}

TEST(Knowledge, Containment) {
  struct case_ {
    const char* name;
    std::vector<uint64_t> covering, covered;
    int want;
  };
  // The answer is 1 when each covered entry finds its alias in the covering vector with a counter
  // at least as high. In the last row alias 4 is present, but 1 is below 2, so the answer is 0.
  const case_ cases[] = {
      {"empty covered", {id(1, 1)}, {}, 1},
      {"both empty", {}, {}, 1},
      {"equal", {id(1, 3), id(4, 2)}, {id(1, 3), id(4, 2)}, 1},
      {"subset of aliases", {id(1, 3), id(2, 1), id(4, 2)}, {id(1, 2), id(4, 2)}, 1},
      {"missing alias", {id(1, 3), id(4, 2)}, {id(1, 3), id(3, 1)}, 0},
      {"missing after the end", {id(1, 3)}, {id(1, 3), id(7, 1)}, 0},
      {"smaller counter", {id(1, 3), id(4, 1)}, {id(4, 2)}, 0},
  };
  for (const case_& c : cases) {
    knowledge covering = make(c.covering);
    knowledge covered = make(c.covered);
    EXPECT_EQ(knowledge_is_contained(&covering, &covered), c.want) << c.name;
  }
}

TEST(Knowledge, MergeTakesThePerAliasMaximum) {
  struct case_ {
    const char* name;
    std::vector<uint64_t> dst, src, want;
  };
  // In the row with runs, 2 and 3 go between the existing aliases, 5 rises from counter 1 to 9,
  // and 7 and 8 are appended after the last destination entry.
  const case_ cases[] = {
      {"interleaved",
       {id(2, 7), id(4, 3)},
       {id(1, 5), id(4, 2)},
       {id(1, 5), id(2, 7), id(4, 3)}},
      {"empty source", {id(2, 7)}, {}, {id(2, 7)}},
      {"empty destination", {}, {id(1, 1), id(3, 3)}, {id(1, 1), id(3, 3)}},
      {"runs in the middle and at the end",
       {id(1, 1), id(5, 1)},
       {id(2, 2), id(3, 3), id(5, 9), id(7, 7), id(8, 8)},
       {id(1, 1), id(2, 2), id(3, 3), id(5, 9), id(7, 7), id(8, 8)}},
      {"nothing new", {id(1, 9), id(2, 9)}, {id(1, 3), id(2, 10)}, {id(1, 9), id(2, 10)}},
  };
  for (const case_& c : cases) {
    knowledge dst = make(c.dst);
    knowledge src = make(c.src);
    EXPECT_EQ(merge_knowledge(&dst, &src), 0) << c.name;
    EXPECT_EQ(dst.entries, c.want) << c.name;
    EXPECT_EQ(src.entries, c.src) << c.name << ": the source is left alone";
  }
  // Source and destination may be the same object: the call must return and must not double the
  // entries.
  knowledge self = make({id(1, 1), id(2, 2)});
  EXPECT_EQ(merge_knowledge(&self, &self), 0);
  EXPECT_EQ(self.entries, (std::vector<uint64_t>{id(1, 1), id(2, 2)}));
}

// Two threads merging the same pair in opposite directions must not deadlock.
TEST(Knowledge, OppositeMergesDoNotDeadlock) {
  knowledge a = make({id(1, 1)});
  knowledge b = make({id(2, 1)});
  // Many rounds make it likely that the two threads overlap. A deadlock would show as a join that
  // does not return, not as a failed expectation.
  auto run = [](knowledge* dst, knowledge* src) {
    for (int i = 0; i < 2000; ++i) {
      merge_knowledge(dst, src);
      knowledge_is_contained(dst, src);
    }
  };
  std::thread t1(run, &a, &b);
  std::thread t2(run, &b, &a);
  t1.join();
  t2.join();
  // The outcome does not depend on timing. Merging removes nothing, so the first merge in each
  // direction already brings over the other side's id.
  EXPECT_EQ(a.entries, (std::vector<uint64_t>{id(1, 1), id(2, 1)}));
  EXPECT_EQ(b.entries, a.entries);
}

TEST(KnowledgeSet, EntriesStayInCollectionOrder) {
  knowledge_set set;
  // With 0 as the last argument a missing collection gives null; with 1 it is created. Asking for
  // 7 twice below therefore leaves three entries, not four.
  EXPECT_EQ(get_collection_knowledge(&set, 7, 0), nullptr);
  for (uint64_t cl : {uint64_t{7}, uint64_t{0}, id(3, 2), uint64_t{7}})
    ASSERT_NE(get_collection_knowledge(&set, cl, 1), nullptr);
  ASSERT_EQ(set.entries.size(), 3u);
  EXPECT_EQ(set.entries[0].collection_id, 0u);
  EXPECT_EQ(set.entries[1].collection_id, 7u);
  EXPECT_EQ(set.entries[2].collection_id, id(3, 2));
  // Entries move as the set grows; their vectors keep working.
  update_knowledge(&get_collection_knowledge(&set, 7, 0)->kv, id(1, 4));
  // Collection 5 sorts before 7, so inserting it shifts the entry just updated. That is why the
  // entry is looked up again instead of keeping a pointer across the call.
  get_collection_knowledge(&set, 5, 1);
  EXPECT_TRUE(knowledge_includes_change(&get_collection_knowledge(&set, 7, 0)->kv, id(1, 4)));
}

TEST(KnowledgeText, DescribesVectorsAndSets) {
  knowledge kv = make({id(1, 0x10), id(2, 3)});
  char buf[256];
  size_t n = describe_knowledge(buf, sizeof buf, &kv);
  EXPECT_EQ(n, std::strlen(buf));
  EXPECT_STREQ(buf, "{0x0001000000000010, 0x0002000000000003}");
  describe_knowledge(buf, sizeof buf, nullptr);
  EXPECT_STREQ(buf, "{}");
  knowledge empty;
  describe_knowledge(buf, sizeof buf, &empty);
  EXPECT_STREQ(buf, "{}");

  knowledge_set set;
  update_knowledge(&get_collection_knowledge(&set, 0, 1)->kv, id(1, 1));
  get_collection_knowledge(&set, 9, 1);
  describe_collection_knowledge(buf, sizeof buf, &set);
  EXPECT_STREQ(buf, "[0x0000000000000000:{0x0001000000000001}; 0x0000000000000009:{}]");
  describe_collection_knowledge(buf, sizeof buf, nullptr);
  EXPECT_STREQ(buf, "[]");

  // Ten bytes hold nine characters and the terminator. The return value is the length actually
  // written, not the length the full text would need, and a size of 0 gives 0.
  char small[10];
  EXPECT_EQ(describe_knowledge(small, sizeof small, &kv), sizeof small - 1);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
  EXPECT_EQ(describe_collection_knowledge(small, sizeof small, &set), sizeof small - 1);
  EXPECT_EQ(describe_knowledge(small, 0, &kv), 0u);
}

class LocalKnowledge : public ::testing::Test {
 protected:
  // Only kShared exists at the start. The default collection 0 and kUnknown do not, so a test can
  // see which of them an update creates.
  void SetUp() override {
    me_.alias = 1;
    ovd_.this_peer = &me_;
    get_collection_knowledge(&me_.col_knowledge, kShared, 1);
  }
  // A missing collection and an empty one both give an empty vector here; a test that must tell
  // them apart does the lookup itself.
  std::vector<uint64_t> local(uint64_t cl) {
    knowledge_entry* e = get_collection_knowledge(&me_.col_knowledge, cl, 0);
    return e ? e->kv.entries : std::vector<uint64_t>{};
  }

  static constexpr uint64_t kShared = id(1, 0x50);
  static constexpr uint64_t kUnknown = id(1, 0x60);
  ovd_state ovd_;
  peer_state me_;
};

TEST_F(LocalKnowledge, ItemChangeReachesDefaultAndKnownCollections) {
  // The caller holds this lock across update_local_knowledge_with_item. The mutex is not
  // recursive, so the function must not take it again.
  std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
  const uint64_t members[] = {kShared, kUnknown};
  item_info in_both = ovd::testing::item_change(id(1, 0x200), id(2, 5), 3, 0, 1, 1, members);
  ASSERT_EQ(update_local_knowledge_with_item(&ovd_, in_both), 0);
  EXPECT_EQ(local(0), std::vector<uint64_t>{id(2, 5)});
  EXPECT_EQ(local(kShared), std::vector<uint64_t>{id(2, 5)});
  EXPECT_EQ(get_collection_knowledge(&me_.col_knowledge, kUnknown, 0), nullptr)
      << "member collections are not created";

  item_info nowhere = ovd::testing::item_change(id(1, 0x201), id(3, 1), 4, 0, 0, 0, nullptr);
  ASSERT_EQ(update_local_knowledge_with_item(&ovd_, nowhere), 0);
  EXPECT_EQ(local(0), (std::vector<uint64_t>{id(2, 5), id(3, 1)}));
  EXPECT_EQ(local(kShared), std::vector<uint64_t>{id(2, 5)});

  // An item in this state is accepted with 0 but not recorded: id(4, 1) stays out of the default
  // collection.
  item_info hidden = ovd::testing::item_change(id(1, 0x202), id(4, 1), 5, kStateLacksPerms, 1, 0, members);
  ASSERT_EQ(update_local_knowledge_with_item(&ovd_, hidden), 0);
  EXPECT_EQ(local(0), (std::vector<uint64_t>{id(2, 5), id(3, 1)}));

  // Change id 7 has alias 0, so it meets the same refusal as in update_knowledge.
  item_info bogus = ovd::testing::item_change(id(1, 0x203), 7, 6, 0, 0, 0, nullptr);
  EXPECT_EQ(update_local_knowledge_with_item(&ovd_, bogus), EINVAL);
}

TEST_F(LocalKnowledge, DeferringWritesIntoTheDeferredSet) {
  std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
  ovd_.deferring_knowledge = 1;
  item_info change = ovd::testing::item_change(id(1, 0x200), id(2, 5), 3, 0, 0, 0, nullptr);
  // While deferring, the set has to exist before the first change arrives; otherwise the update
  // fails and does not fall back to the local vectors.
  EXPECT_EQ(update_local_knowledge_with_item(&ovd_, change), -1) << "no deferred set yet";
  ovd_.deferred_knowledge = std::make_unique<knowledge_set>();
  ASSERT_EQ(update_local_knowledge_with_item(&ovd_, change), 0);
  EXPECT_TRUE(local(0).empty());
  // The new set started empty, so the update itself created its default collection.
  EXPECT_EQ(get_collection_knowledge(ovd_.deferred_knowledge.get(), 0, 0)->kv.entries,
            std::vector<uint64_t>{id(2, 5)});
}

}  // namespace
}  // namespace ovd
