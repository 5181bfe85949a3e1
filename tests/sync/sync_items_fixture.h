// A daemon with this device (alias 1), a sending peer (alias 2), the cloud peer (alias 3) and a
// fourth device (alias 4) on a real item-info db, one collection that every test item belongs to,
// and builders of item records and of knowledge: for the tests of the conflict rules and of the
// matcher of received items.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "sync/collection.h"
#include "sync/knowledge.h"
#include "sync/peer_fakes.h"

namespace ovd::testing {

constexpr uint64_t kDocs = id(1, 0x50);  // the collection of every test item
constexpr uint64_t kRoot = id(1, 0x10);  // root folder of the tree, in the db
constexpr uint64_t kDir = id(1, 0x11);   // a folder in the root, in the db
constexpr uint32_t kFileMode = 0x81a4;
constexpr uint32_t kDirMode = 0x41ed;

// A record that owns its fields (a lock too) and frees them when it goes.
struct test_item {
  item_info ii{};
  test_item() = default;
  test_item(const test_item&) = delete;
  test_item& operator=(const test_item&) = delete;
  ~test_item() { free_item_info_fields(&ii); }
  item_info* operator->() { return &ii; }
  item_info* get() { return &ii; }
  void name(const char* n) {
    std::free(ii.filename);
    ii.filename = n != nullptr ? ::strdup(n) : nullptr;
  }
};

// A file in kDir of collection kDocs; the change is also the last edit.
inline void make_item(test_item& t, uint64_t item_id, uint64_t change_id, const char* name,
                      uint64_t state = 0, uint32_t mode = kFileMode, int64_t mtime = 1000,
                      uint64_t parent = kDir) {
  free_item_info_fields(&t.ii);
  std::memset(&t.ii, 0, sizeof t.ii);
  t->item_id = item_id;
  t->change_id = change_id;
  t->last_editor_id = change_id;
  t->parent_id = parent;
  t->root_id = kRoot;
  t->state = state;
  t->mode = mode;
  t->mtime = mtime;
  t->type_id = 1;
  t->owner_id = 1;
  t->pos_membership_count = 1;
  t->membership = kDocs;
  t.name(name);
}

class SyncItemsWorld : public PeerDbWorld {
 protected:
  void SetUp() override {
    PeerDbWorld::SetUp();
    sender_ = add_peer(2, 0xBB);
    cloud_ = add_peer(3, 0xCC);
    cloud_->flags |= kPeerNimbrel;
    fourth_ = add_peer(4, 0x11);
    ASSERT_EQ(add_collection(&ovd_, record(kDocs, "docs"), 0, 1), 0);
    test_item root;
    make_item(root, kRoot, id(1, 0x110), "/home/docs", kStateRootDir, kDirMode, 10, 0);
    put(root);
    test_item dir;
    make_item(dir, kDir, id(1, 0x111), "dir", 0, kDirMode, 10, kRoot);
    put(dir);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> g(ovd_.state_lock);
      ovd_.pkg_txn = pkg_txn_state{};
    }
    PeerDbWorld::TearDown();
  }

  // Inserts the record as a row, with a local rank of its own.
  void put(test_item& t) {
    if (t->local_rank == 0) t->local_rank = ++last_rank_;
    ASSERT_EQ(insert_item(&ovd_, t.get(), 0, IIDB_NO_STATUS_NOTE), 0);
  }

  // The peer has seen these changes in kDocs.
  void learn(peer_state* p, std::initializer_list<uint64_t> changes) {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    knowledge_entry* e = get_collection_knowledge(&p->col_knowledge, kDocs, 1);
    ASSERT_NE(e, nullptr);
    for (uint64_t c : changes) ASSERT_EQ(update_knowledge(&e->kv, c), 0);
  }
  bool known_here(uint64_t change) {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    const knowledge_entry* e = get_collection_knowledge(&me_->col_knowledge, kDocs, 0);
    return e != nullptr && knowledge_includes_change(&e->kv, change);
  }
  void set_root_plan(uint32_t flags) {
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    ovd_.pkg_txn.root_plan_flags = flags;
  }

  peer_state* sender_ = nullptr;
  peer_state* cloud_ = nullptr;
  peer_state* fourth_ = nullptr;
  uint64_t last_rank_ = 1000000;  // above the ranks the counter hands out
};

}  // namespace ovd::testing
