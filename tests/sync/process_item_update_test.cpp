// Received items through process_item_update with the real apply on a real db: the sender's
// rights, the package transaction around a package's members, and whole messages through
// handle_msg whose rows are checked after the db is opened again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "support/log_capture.h"
#include "sync/apply_fakes.h"
#include "sync/item_update.h"
#include "sync/sync.h"
#include "sync/sync_fakes.h"
#include "sync/sync_request.h"

namespace ovd {
namespace {

using testing::apply_world;
using testing::id;
using testing::kDir;
using testing::kDirMode;
using testing::kDocs;
using testing::kFileMode;
using testing::make_item;
using testing::recorded;
using testing::test_item;

constexpr uint64_t kItem = id(2, 0x900);

class Process : public testing::ApplyWorld {
 protected:
  void SetUp() override {
    ApplyWorld::SetUp();
    testing::sync_calls().reset();
    sync_ = testing::fake_sync_services();
    // Making items live and the purgatory are recorded as the apply's own calls are.
    sync_.make_item_live_if_ready = services_.make_item_live_if_ready;
    sync_.ftr_save_with_link = services_.ftr_save_with_link;
    sync_set_services(&sync_);
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    ovd_.max_local_rank = 2000000;  // above the ranks of the rows put in place
  }
  void TearDown() override {
    sync_set_services(nullptr);
    ApplyWorld::TearDown();
  }
  // A file version with a data checksum whose second byte is sum.
  static void version(test_item& t, uint64_t item_id, uint64_t change, const char* name,
                      uint8_t sum, uint64_t state = 0, uint32_t mode = kFileMode,
                      uint64_t parent = kDir) {
    make_item(t, item_id, change, name, state, mode, 1000, parent);
    if ((mode & kModeTypeMask) != kModeDir) {
      t->checksum[0] = 2;
      t->checksum[1] = sum;
      t->size = 10 + sum;
    }
  }
  // Hands the record to process_item_update, which frees its fields.
  void process(test_item& t) { EXPECT_EQ(process_item_update(sender_, t.get()), 0); }
  bool remap_lock_free() {
    if (!ovd_.coord_task_lock.try_lock()) return false;
    ovd_.coord_task_lock.unlock();
    return true;
  }

  sync_services sync_{};
};

// ---- The sender's rights ----

class Rights : public Process {
 protected:
  // The sender proves one identity, which has these rights in kDocs. (The sender's record keeps
  // ignore-delete once it had it, so each case starts from a new proof.)
  void grant(uint32_t rights) {
    free_peer_identities(sender_);
    give_identity(sender_, "bob@away", "bob-secret");
    std::lock_guard<std::mutex> g(ovd_.collections_lock);
    collection_info* cl = collection_by_id(&ovd_, kDocs);
    ASSERT_NE(cl, nullptr);
    cl->identities.clear();
    cl->identities.push_back(member("bob@away", "bob-secret", rights));
  }
  // This device's version of kItem, last changed by the sender in a change it has seen.
  void local() {
    exec("delete from item_table where item_id = " + std::to_string(kItem) + ";");
    test_item mine;
    version(mine, kItem, id(2, 0x20), "a.txt", 1);
    put(mine);
    learn(me_, {id(2, 0x20)});
    learn(sender_, {id(2, 0x20)});
  }
};

TEST_F(Rights, TheSendersIdentityDecidesWhatIsApplied) {
  struct Case {
    const char* name;
    bool in_network;
    uint32_t rights;
    bool dead;     // the sender deletes the item, else edits it
    bool applied;  // the row takes the sender's version
  };
  const Case cases[] = {
      {"plain rights, edit", false, 0, false, true},
      {"plain rights, delete", false, 0, true, true},
      {"read-only, edit", false, kRightsReadOnly, false, false},
      {"read-only, delete", false, kRightsReadOnly, true, false},
      {"ignore-delete, delete", false, kRightsIgnoreDelete, true, false},
      {"ignore-delete, edit", false, kRightsIgnoreDelete, false, true},
      {"other rights, delete", false, 0x2, true, true},
      {"read-only, our own network", true, kRightsReadOnly, true, true},
  };
  uint64_t change = id(2, 0x100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local();
    grant(c.rights);
    if (c.in_network)
      sender_->flags |= kPeerInNetwork;
    else
      sender_->flags &= ~kPeerInNetwork;
    ++change;
    test_item t;
    version(t, kItem, change, "a.txt", 2, c.dead ? kStateDead : 0);
    process(t);
    test_item r;
    ASSERT_TRUE(row(kItem, r));
    EXPECT_EQ(r->change_id, c.applied ? change : id(2, 0x20));
    EXPECT_EQ((r->state & kStateDead) != 0, c.applied && c.dead);
    if (!c.dead) {
      EXPECT_EQ(r->checksum[1], c.applied ? 2 : 1);
    }
    EXPECT_EQ(known_here(change), c.applied) << "only an applied change becomes known";
    EXPECT_TRUE(remap_lock_free());
    EXPECT_EQ(locks(), 0);
  }
}

// ---- Packages ----

// A strong package in a tree on disk, last changed by the sender in changes both sides have
// seen: its root, a file received again, a file and a folder with a file in it that the next
// sending leaves out (their data is on disk), and the root's rank above the members'.
class Package : public Process {
 protected:
  static constexpr uint64_t kTree = id(1, 0x20);
  static constexpr uint64_t kPkg = id(2, 0x700);
  static constexpr uint64_t kKept = id(2, 0x701);
  static constexpr uint64_t kOld = id(2, 0x702);
  static constexpr uint64_t kSub = id(2, 0x703);
  static constexpr uint64_t kGone = id(2, 0x704);
  static constexpr uint64_t kNew = id(2, 0x705);

  void SetUp() override {
    Process::SetUp();
    sender_->flags |= kPeerInNetwork;
    tree_ = dir_.sub("tree");
    ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree_ + "/pkg").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree_ + "/pkg/sub").c_str(), 0755), 0);
    test_item root;
    make_item(root, kTree, id(1, 0x120), "tree", kStateRootDir, kDirMode, 10, 0);
    root->root_id = kTree;
    root->local_filename = ::strdup(tree_.c_str());
    put(root);
    member(kKept, id(2, 0x601), "kept.txt", kPkg, 1);
    member(kOld, id(2, 0x602), "old.txt", kPkg, 2, "/pkg/old.txt");
    member(kSub, id(2, 0x603), "sub", kPkg, 0);
    member(kGone, id(2, 0x604), "gone.txt", kSub, 3, "/pkg/sub/gone.txt");
    test_item pkg;
    package_root(pkg, id(2, 0x600), 0);
    put(pkg);
    learn(me_, {id(2, 0x600), id(2, 0x601), id(2, 0x602), id(2, 0x603), id(2, 0x604)});
    learn(sender_, {id(2, 0x600), id(2, 0x601), id(2, 0x602), id(2, 0x603), id(2, 0x604)});
  }
  void package_root(test_item& t, uint64_t change, uint64_t state, int64_t mtime = 1000) {
    make_item(t, kPkg, change, "pkg", kStatePkgRoot | state, kDirMode, mtime, kTree);
    t->root_id = kTree;
  }
  // A member of kPkg (sum 0: a folder); with a path, its data is on disk there.
  void member(uint64_t item_id, uint64_t change, const char* name, uint64_t parent, uint8_t sum,
              const char* path = nullptr) {
    test_item t;
    member_version(t, item_id, change, name, parent, sum);
    if (path != nullptr) {
      const std::string file = dir_.write_file(std::string("tree") + path, "data");
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      t->mtime = st.st_mtime;
      t->file_id = st.st_ino;
    }
    put(t);
  }
  void member_version(test_item& t, uint64_t item_id, uint64_t change, const char* name,
                      uint64_t parent, uint8_t sum, uint64_t state = 0) {
    version(t, item_id, change, name, sum, kStateInPkg | state, sum == 0 ? kDirMode : kFileMode,
            parent);
    t->root_id = kTree;
    t->pkg_root_id = kPkg;
  }
  bool exists(uint64_t item_id) {
    return rows_where("item_id = " + std::to_string(item_id)) == 1;
  }
  uint64_t change_of(uint64_t item_id) {
    test_item r;
    return row(item_id, r) ? r->change_id : 0;
  }
  pkg_txn_state txn() {
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    return ovd_.pkg_txn;
  }

  std::string tree_;
};

TEST_F(Package, TheSecondRootDeletesTheMembersNotReceivedFilesFirst) {
  // Outside a transaction a member is not applied.
  {
    test_item stray;
    member_version(stray, kKept, id(2, 0x611), "kept.txt", kPkg, 9);
    testing::LogCapture log;
    process(stray);
    EXPECT_TRUE(log.contains("ignoring unexpected pkg-item 0x0002000000000701 outside a pkg-root"));
    EXPECT_EQ(change_of(kKept), id(2, 0x601));
    EXPECT_TRUE(remap_lock_free());
  }

  test_item root;
  package_root(root, id(2, 0x610), 0);
  process(root);
  EXPECT_EQ(txn().root_id, kPkg);
  EXPECT_EQ(txn().root_plan_flags & kPlanPkgUpdate, kPlanPkgUpdate);
  EXPECT_FALSE(remap_lock_free()) << "the lock is held across the package";
  test_item kept;
  member_version(kept, kKept, id(2, 0x611), "kept.txt", kPkg, 9);
  process(kept);
  test_item added;
  member_version(added, kNew, id(2, 0x612), "new.txt", kPkg, 4);
  process(added);
  // A plain item does not belong inside the package.
  test_item plain;
  version(plain, id(2, 0x950), id(2, 0x613), "plain.txt", 5);
  process(plain);
  EXPECT_FALSE(exists(id(2, 0x950)));
  EXPECT_TRUE(exists(kOld)) << "nothing goes before the package is complete";

  test_item again;
  package_root(again, id(2, 0x610), 0);
  testing::LogCapture log;
  process(again);
  EXPECT_EQ(txn().root_id, 0u);
  EXPECT_TRUE(remap_lock_free());
  EXPECT_EQ(ovd_.db->depth, 0);

  EXPECT_EQ(change_of(kPkg), id(2, 0x610));
  EXPECT_TRUE(recorded(apply_world().made_live, kPkg));
  test_item r;
  ASSERT_TRUE(row(kKept, r));
  EXPECT_EQ(r->checksum[1], 9);
  EXPECT_TRUE(exists(kNew));
  for (uint64_t stale : {kOld, kSub, kGone}) {
    EXPECT_FALSE(exists(stale)) << std::hex << stale;
  }
  // A file's data is kept only while its folder is there to give its path.
  EXPECT_TRUE(recorded(apply_world().saved_with_link, kOld));
  EXPECT_TRUE(recorded(apply_world().saved_with_link, kGone));
  EXPECT_FALSE(recorded(apply_world().saved_with_link, kSub));
  EXPECT_TRUE(known_here(id(2, 0x610)));
  EXPECT_EQ(locks(), 0);
}

TEST_F(Package, AnInCloudMarkOnTheRootTakesOnlyMarksAndChangeIdsForTheWholePackage) {
  struct sent {
    uint64_t item_id;
    const char* name;
    uint64_t parent;
    uint8_t sum;  // as here, except kKept's, which the sender has different
  };
  const sent members[] = {{kKept, "kept.txt", kPkg, 9},
                          {kOld, "old.txt", kPkg, 2},
                          {kSub, "sub", kPkg, 0},
                          {kGone, "gone.txt", kSub, 3}};
  test_item root;
  package_root(root, id(2, 0x730), kStateInCloud);
  root->last_editor_id = id(2, 0x600);  // the edit this device has
  process(root);
  EXPECT_EQ(txn().root_plan_flags, APPLY_FLAGS);
  uint64_t change = id(2, 0x731);
  for (const sent& m : members) {
    test_item t;
    member_version(t, m.item_id, change++, m.name, m.parent, m.sum, kStateInCloud);
    process(t);
  }
  test_item again;
  package_root(again, id(2, 0x730), kStateInCloud);
  again->last_editor_id = id(2, 0x600);
  process(again);
  EXPECT_EQ(txn().root_id, 0u);
  EXPECT_TRUE(remap_lock_free());

  EXPECT_TRUE(apply_world().handled.empty()) << "nothing to do on disk";
  test_item r;
  ASSERT_TRUE(row(kPkg, r));
  EXPECT_EQ(r->change_id, id(2, 0x730));
  EXPECT_TRUE(r->state & kStateInCloud);
  EXPECT_EQ(r->last_editor_id, id(2, 0x600));
  change = id(2, 0x731);
  for (const sent& m : members) {
    SCOPED_TRACE(m.name);
    ASSERT_TRUE(row(m.item_id, r));
    EXPECT_EQ(r->change_id, change++);
    EXPECT_TRUE(r->state & kStateInCloud);
    EXPECT_EQ(r->last_editor_id, id(2, 0x601 + (m.item_id - kKept)));
  }
  ASSERT_TRUE(row(kKept, r));
  EXPECT_EQ(r->checksum[1], 1) << "the data stays as it is here";
  EXPECT_TRUE(known_here(id(2, 0x730)));
  EXPECT_EQ(locks(), 0);
}

// A weak package in kDir whose members the sender has seen up to a local rank between the first
// member's and the second's.
class WeakPackage : public Process {
 protected:
  static constexpr uint64_t kWeak = id(2, 0x800);
  static constexpr uint64_t kSeen = id(2, 0x801);     // below the rank the sender saw
  static constexpr uint64_t kUnseen = id(2, 0x802);   // above it
  static constexpr uint64_t kChanged = id(2, 0x803);  // received again
  static constexpr uint64_t kSentRank = 1000015;

  void SetUp() override {
    Process::SetUp();
    sender_->flags |= kPeerInNetwork;
    {
      std::lock_guard<std::mutex> g(ovd_.collections_lock);
      collection_by_id(&ovd_, kDocs)->flags |= kCollectionSyncEnabled;
    }
    weak_member(kSeen, id(2, 0x6a1), "seen.txt", 1, 1000010);
    weak_member(kUnseen, id(2, 0x6a2), "unseen.txt", 2, 1000020);
    weak_member(kChanged, id(2, 0x6a3), "changed.txt", 3, 1000030);
    test_item root;
    weak_root(root, id(2, 0x6a0));
    root->local_rank = 1000040;
    put(root);
    const std::initializer_list<uint64_t> seen = {id(2, 0x6a0), id(2, 0x6a1), id(2, 0x6a2),
                                                  id(2, 0x6a3)};
    learn(me_, seen);
    learn(sender_, seen);
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    get_collection_knowledge(&sender_->col_knowledge, kDocs, 0)->local_rank = kSentRank;
  }
  static void weak_root(test_item& t, uint64_t change) {
    make_item(t, kWeak, change, "wpkg", kStatePkgRoot | kStateWeakPkg, kDirMode);
  }
  static void weak_version(test_item& t, uint64_t item_id, uint64_t change, const char* name,
                           uint8_t sum) {
    version(t, item_id, change, name, sum, kStateInPkg | kStateWeakPkg, kFileMode, kWeak);
    t->pkg_root_id = kWeak;
  }
  void weak_member(uint64_t item_id, uint64_t change, const char* name, uint8_t sum,
                   uint64_t rank) {
    test_item t;
    weak_version(t, item_id, change, name, sum);
    t->local_rank = rank;
    put(t);
  }
  uint64_t change_of(uint64_t item_id) {
    test_item r;
    return row(item_id, r) ? r->change_id : 0;
  }
};

struct WeakCase {
  const char* name;
  uint8_t sum;  // of the member received again (3: its data as it is here)
  bool same_editor;
  bool rebumped;
};

class WeakPackageCases : public WeakPackage, public ::testing::WithParamInterface<WeakCase> {};

TEST_P(WeakPackageCases, AMeaningfulChangeGivesTheMembersTheSenderHasNotSeenNewChanges) {
  const WeakCase& c = GetParam();
  test_item root;
  weak_root(root, id(2, 0x810));
  process(root);
  test_item changed;
  weak_version(changed, kChanged, id(2, 0x811), "changed.txt", c.sum);
  if (c.same_editor) changed->last_editor_id = id(2, 0x6a3);
  process(changed);
  test_item again;
  weak_root(again, id(2, 0x810));
  process(again);
  EXPECT_EQ(ovd_.pkg_txn.root_id, 0u);
  EXPECT_TRUE(remap_lock_free());

  EXPECT_EQ(change_of(kSeen), id(2, 0x6a1)) << "the sender has this one";
  for (uint64_t member : {kUnseen, kChanged}) {
    const uint64_t change = change_of(member);
    EXPECT_EQ(change_id_alias(change) == 1, c.rebumped) << std::hex << member << " " << change;
  }
  const uint64_t root_change = change_of(kWeak);
  if (c.rebumped) {
    EXPECT_EQ(change_id_alias(root_change), 1) << "the package as a whole changed here";
  } else {
    EXPECT_EQ(root_change, id(2, 0x810));
    EXPECT_EQ(change_of(kUnseen), id(2, 0x6a2));
  }
  EXPECT_EQ(locks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Members, WeakPackageCases,
                         ::testing::Values(WeakCase{"new data in a member", 9, false, true},
                                           WeakCase{"only a new change id", 3, true, false}),
                         [](const auto& info) {
                           return info.param.rebumped ? "NewData" : "ChangeIdOnly";
                         });

// ---- Whole messages ----

// Package with the items on the wire and handed to handle_msg, whose db work is checked on disk.
class PackageMessage : public Package {
 protected:
  static constexpr uint64_t kPlain = id(2, 0x950);

  void SetUp() override {
    Package::SetUp();
    sender_->alias_map = {1, 2, 3, 4};  // the sender's aliases are ours
    sender_->flags |= kPeerSentIdentities | kPeerAliasMapMatches;
  }
  // The item-file command of the record, as the sender writes it.
  std::string wire(test_item& t) {
    msg_context_ptr out = testing::reply_msg(sender_);
    item_filter_ctx ctx{&ovd_, sender_, out.get(), 0, 0};
    EXPECT_EQ(send_item_update(t.get(), &ctx), 0);
    return testing::body_of(out.get());
  }
  int handle(const std::string& body) {
    msg_context_ptr in = testing::received_msg(body, sender_);
    msg_context_ptr reply = testing::reply_msg(sender_);
    return handle_msg(sender_, in.get(), reply.get());
  }
  std::string root_line(uint64_t change, int64_t mtime = 1000) {
    test_item t;
    package_root(t, change, 0, mtime);
    return wire(t);
  }
  std::string kept_line() {
    test_item t;
    member_version(t, kKept, id(2, 0x711), "kept.txt", kPkg, 9);
    return wire(t);
  }
  std::string plain_line() {
    test_item t;
    version(t, kPlain, id(2, 0x712), "plain.txt", 5);
    return wire(t);
  }
  // Whether this device's knowledge of all collections has the change.
  bool known_anywhere(uint64_t change) {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    const knowledge_entry* e = get_collection_knowledge(&me_->col_knowledge, 0, 0);
    return e != nullptr && knowledge_includes_change(&e->kv, change);
  }
  void expect_released() {
    EXPECT_EQ(txn().root_id, 0u);
    EXPECT_TRUE(remap_lock_free());
    EXPECT_EQ(ovd_.db->depth, 0);
    EXPECT_EQ(ovd_.deferring_knowledge, 0);
    EXPECT_EQ(locks(), 0);
  }
};

struct MessageCase {
  const char* name;
  bool second_root;  // the message closes the package
};

class MessageCases : public PackageMessage, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageCases, OnlyAClosedPackageIsCommittedWithItsMessage) {
  const bool closed = GetParam().second_root;
  std::string body = plain_line() + root_line(id(2, 0x710)) + kept_line();
  if (closed) body += root_line(id(2, 0x710));
  EXPECT_EQ(handle(body + "\n"), closed ? 0 : -1);
  expect_released();
  // Knowledge is what the message leaves in memory; rows are what it left on disk.
  for (uint64_t change : {id(2, 0x710), id(2, 0x712)}) {
    EXPECT_EQ(known_anywhere(change), closed) << std::hex << change;
  }
  reopen();
  EXPECT_EQ(exists(kPlain), closed);
  EXPECT_EQ(change_of(kPkg), closed ? id(2, 0x710) : id(2, 0x600));
  EXPECT_EQ(change_of(kKept), closed ? id(2, 0x711) : id(2, 0x601));
  EXPECT_EQ(exists(kOld), !closed);
}

INSTANTIATE_TEST_SUITE_P(Package, MessageCases,
                         ::testing::Values(MessageCase{"closed", true},
                                           MessageCase{"left open", false}),
                         [](const auto& info) {
                           return info.param.second_root ? "Closed" : "LeftOpen";
                         });

TEST_F(PackageMessage, APartialRollbackOfTheLocalPackageAbortsItAndItsDbWork) {
  // The package was edited here since the sender saw it: the live root row is this device's
  // version, the shadow row the one both sides had; a member's data waits in the stage, which
  // cannot be reached now (no stage paths), so rolling the package back stays partial.
  exec("delete from item_table where item_id = " + std::to_string(kPkg) + ";");
  test_item mine;
  package_root(mine, id(1, 0x650), kStateShadowed);
  mine->local_rank = 1000050;
  put(mine);
  test_item shadow;
  package_root(shadow, id(2, 0x600), 0);
  shadow->local_rank = 1000051;
  ASSERT_EQ(iidb_insert_shadow_item(&ovd_, shadow.get()), 0);
  learn(me_, {id(1, 0x650)});
  exec("update item_table set state = state | " + std::to_string(kStateStaged) +
       " where item_id = " + std::to_string(kKept) + ";");
  const long long rows_before = rows_where("1");
  reopen();

  testing::LogCapture log;
  const std::string body = plain_line() + root_line(id(2, 0x720), 3000) + kept_line() +
                           root_line(id(2, 0x720), 3000);
  handle(body + "\n");
  EXPECT_TRUE(log.contains("rolling back pkg 0x0002000000000700 failed"));
  expect_released();
  EXPECT_FALSE(known_anywhere(id(2, 0x712))) << "the message is taken again";
  reopen();
  EXPECT_EQ(rows_where("hardlink_id = " + std::to_string(kPkg)), 0) << "no loser package";
  EXPECT_EQ(rows_where("1"), rows_before);
  test_item r;
  ASSERT_TRUE(row(kPkg, r));
  EXPECT_EQ(r->change_id, id(1, 0x650)) << "the local version stays as it was";
  EXPECT_TRUE(r->state & kStateShadowed);
  EXPECT_EQ(shadow_rows(kPkg), 1);
  EXPECT_EQ(change_of(kKept), id(2, 0x601));
}

}  // namespace
}  // namespace ovd
