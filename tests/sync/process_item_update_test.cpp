// Received items through process_item_update with the real apply on a real db: the sender's
// rights, and the package transaction around a package's members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "support/log_capture.h"
#include "sync/apply_fakes.h"
#include "sync/item_update.h"
#include "sync/sync_fakes.h"

namespace ovd {
namespace {

using testing::apply_world;
using testing::id;
using testing::kDir;
using testing::kDocs;
using testing::kFileMode;
using testing::make_item;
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

}  // namespace
}  // namespace ovd
