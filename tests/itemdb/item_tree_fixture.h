// A small tree of items in a fresh item-info db, for the set queries and the path routines:
//
//   R  (root "/vol/R/")
//   |- a                    file, 100 bytes; its conflict generation "a (conflict)" lives apart
//   |- b/ b1, s (shadowed, shadow row "s-shadow"), t (shadowed, no shadow row)
//   |- c                    file named "c.local" on disk
//   |- d/ d1, e/ e1
//   |- Q.pkg/ q1, q2, P.pkg/ f   packages (P nested in Q), every member in the cloud
//   |- W.pkg/ w1            weak package
//   |- m                    remap entry, with mc below it
//   `- z                    dead file
//
// and fakes for the services of other subsystems, which record what they were asked.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_services.h"
#include "itemdb/item_rows_fixture.h"

namespace ovd::testing {

constexpr uint32_t kDir = 0x41ed;
constexpr uint32_t kFile = 0x81a4;

// Ids of the tree.
enum : uint64_t {
  R = 0x10,
  A = 0x20,
  B = 0x21,
  C = 0x22,
  D = 0x23,
  Q = 0x24,
  Z = 0x25,
  GEN = 0x26,
  M = 0x27,
  S = 0x28,
  T = 0x29,
  DEADGEN = 0x2A,
  W = 0x2B,
  B1 = 0x30,
  D1 = 0x31,
  E = 0x32,
  Q1 = 0x33,
  P = 0x34,
  Q2 = 0x35,
  W1 = 0x36,
  E1 = 0x40,
  F = 0x41,
  MC = 0x42,
};
constexpr uint64_t kGenParent = 0x0002000000000001;

struct tree_node {
  uint64_t id;
  uint64_t parent;
  const char* name;
  const char* local;  // local filename, or null
  uint32_t mode;
  uint64_t state;
  uint64_t pkg_root;
  uint64_t size;
  uint64_t rank;
  uint64_t hardlink;
};

// Ranks follow the order of the rows.
inline const std::vector<tree_node>& tree_nodes() {
  static const std::vector<tree_node> nodes = {
      {R, 0, "/R/", "/vol/R/", kDir, kStateRootDir, 0, 0, 1, 0},
      {A, R, "a", nullptr, kFile, kStateConflicted, 0, 100, 2, 0},
      {B, R, "b", nullptr, kDir, 0, 0, 0, 3, 0},
      {B1, B, "b1", nullptr, kFile, 0, 0, 1, 4, 0},
      {C, R, "c", "c.local", kFile, 0, 0, 2, 5, 0},
      {D, R, "d", nullptr, kDir, 0, 0, 0, 6, 0},
      {D1, D, "d1", nullptr, kFile, 0, 0, 3, 7, 0},
      {E, D, "e", nullptr, kDir, 0, 0, 0, 8, 0},
      {E1, E, "e1", nullptr, kFile, 0, 0, 4, 9, 0},
      {Q, R, "Q.pkg", nullptr, kDir, kStatePkgRoot | kStateInCloud, 0, 0, 10, 0},
      {Q1, Q, "q1", nullptr, kFile, kStateInPkg | kStateInCloud, Q, 1000, 11, 0},
      {P, Q, "P.pkg", nullptr, kDir, kStatePkgRoot | kStateInCloud, Q, 0, 12, 0},
      {F, P, "f", nullptr, kFile, kStateInPkg | kStateInCloud, P, 10, 13, 0},
      {Z, R, "z", nullptr, kFile, kStateDead, 0, 5, 14, 0},
      {GEN, kGenParent, "a (conflict)", nullptr, kFile, 0, 0, 90, 15, A},
      {M, R, "m", nullptr, kFile, kStateRemapEntry, 0, 0, 16, 0x99},
      {MC, M, "mc", nullptr, kFile, 0, 0, 0, 17, 0},
      {Q2, Q, "q2", nullptr, kFile, kStateInPkg | kStateInCloud, Q, 50, 18, 0},
      {S, B, "s", nullptr, kFile, kStateShadowed, 0, 6, 19, 0},
      {T, B, "t", nullptr, kFile, kStateShadowed, 0, 7, 20, 0},
      {DEADGEN, kGenParent, "a (old)", nullptr, kFile, kStateDead, 0, 1, 21, A},
      {W, R, "W.pkg", nullptr, kDir, kStatePkgRoot | kStateWeakPkg, 0, 0, 22, 0},
      {W1, W, "w1", nullptr, kFile, kStateInPkg, W, 8, 23, 0},
  };
  return nodes;
}

inline void fill_node(owned_item& it, const tree_node& n, uint64_t root = R) {
  make_file(it, n.id, n.parent, n.name, n.state);
  it.set_local_name(n.local);
  it->mode = n.mode;
  it->pkg_root_id = n.pkg_root;
  it->size = n.size;
  it->local_rank = n.rank;
  it->hardlink_id = n.hardlink;
  it->root_id = root;
}

// What the fake services were asked and what they answer.
struct fake_services {
  std::vector<uint64_t> ftr;        // item_needing_ftr
  std::vector<uint64_t> dltoken;    // item_needing_ftr_dltoken
  std::vector<uint64_t> faults;     // restart_fault
  std::vector<uint64_t> siblings;   // sibling_hardlinks
  std::vector<uint64_t> dups;       // validate_item
  std::vector<uint64_t> resched;    // reschedule_coordinated_io
  int stop_after = 0;               // the item callbacks stop (with 7) after this many, 0: never
  std::string stage_dir = "/vol/R/.ovd/data/stage/";
  std::string genstore_dir = "/gs/";
  std::vector<std::string> genstore_asked;
  // The generation store writes what fits (cut and terminated) and returns the whole length.
  bool genstore_cuts = false;
  int cache_answer = 2;             // what every cache twin answers
  int cache_calls = 0;

  static fake_services*& current() {
    static fake_services* f = nullptr;
    return f;
  }
  static int collect(std::vector<uint64_t> fake_services::*list, item_info* ii) {
    fake_services* f = current();
    (f->*list).push_back(ii->item_id);
    return (f->stop_after != 0 && static_cast<int>((f->*list).size()) >= f->stop_after) ? 7 : 0;
  }
  static int ftr_cb(void*, item_info* ii) { return collect(&fake_services::ftr, ii); }
  static int dltoken_cb(void*, item_info* ii) { return collect(&fake_services::dltoken, ii); }
  static int fault_cb(void*, item_info* ii) { return collect(&fake_services::faults, ii); }
  static int sibling_cb(void*, item_info* ii) { return collect(&fake_services::siblings, ii); }
  static int dup_cb(void*, item_info* ii) { return collect(&fake_services::dups, ii); }
  static int resched_cb(ovd_state*, item_info* ii) {
    return collect(&fake_services::resched, ii);
  }
  static int stage(ovd_state*, uint64_t root, char* buf, size_t size) {
    if (root != R) return -1;
    const std::string& d = current()->stage_dir;
    if (d.size() < size) std::memcpy(buf, d.c_str(), d.size() + 1);
    return static_cast<int>(d.size());
  }
  static int genstore(ovd_state*, uint64_t original, const char* name, char* buf, size_t size,
                      int flags) {
    fake_services* f = current();
    f->genstore_asked.push_back(name);
    EXPECT_TRUE(flags & IIDB_LOCK_HELD);
    std::string p = f->genstore_dir + std::to_string(original) + "/" + name;
    if (p.size() >= size) {
      if (!f->genstore_cuts) return -1;
      if (size > 0) {
        std::memcpy(buf, p.c_str(), size - 1);
        buf[size - 1] = '\0';
      }
      return static_cast<int>(p.size());
    }
    std::memcpy(buf, p.c_str(), p.size() + 1);
    return static_cast<int>(p.size());
  }
  // Paths under "/vol/R/" lie in R; anything under "/excluded/" is excluded.
  static int excluded(const char* path, ovd_state*, uint64_t* root, const char** rel) {
    *root = 0;
    *rel = nullptr;
    if (std::strncmp(path, "/excluded/", 10) == 0) return 1;
    if (std::strncmp(path, "/vol/R/", 7) == 0) {
      *root = R;
      *rel = path + 6;
    }
    return 0;
  }
  static int twin(ovd_state*) {
    ++current()->cache_calls;
    return current()->cache_answer;
  }
  static int match_twin(ovd_state* o, uint64_t, uint64_t, const char*, item_info*, item_info*,
                        int) {
    return twin(o);
  }
  static int roots_twin(ovd_state* o, uint64_t, iidb_root_cb, void*, int) { return twin(o); }
  static int children_twin(ovd_state* o, uint64_t, iidb_item_cb, void*, int) { return twin(o); }
  static int pkg_twin(ovd_state* o, uint64_t, uint64_t, uint64_t, iidb_item_cb, void*) {
    return twin(o);
  }
  static int range_twin(ovd_state* o, uint64_t, uint64_t, iidb_item_cb, void*) {
    return twin(o);
  }
  static int by_state_twin(ovd_state* o, uint64_t, iidb_item_cb, void*) { return twin(o); }
  static int pending_twin(ovd_state* o, uint64_t, uint64_t* id) {
    *id = 0;
    return twin(o);
  }

  iidb_services table() const {
    iidb_services s = iidb_default_services();
    s.match_for_item = match_twin;
    s.collection_roots = roots_twin;
    s.children = children_twin;
    s.pkg_contents = pkg_twin;
    s.changes_in_local_range = range_twin;
    s.by_state = by_state_twin;
    s.pending_ftr_in_pkg = pending_twin;
    s.item_needing_ftr = ftr_cb;
    s.item_needing_ftr_dltoken = dltoken_cb;
    s.restart_fault = fault_cb;
    s.sibling_hardlinks = sibling_cb;
    s.validate_item = dup_cb;
    s.reschedule_coordinated_io = resched_cb;
    s.stage_dir_for_root = stage;
    s.get_path_in_gen_store = genstore;
    s.fullpath_is_excluded = excluded;
    return s;
  }
};

// Stands in for an active item cache: never dereferenced, only tested for presence.
inline iiproxy* fake_cache() {
  static int marker;
  return reinterpret_cast<iiproxy*>(&marker);
}

class ItemTreeTest : public ItemRowsTest {
 protected:
  void SetUp() override {
    ItemRowsTest::SetUp();
    fake_services::current() = &fakes_;
    iidb_services table = fakes_.table();
    iidb_set_services(&table);
    for (const tree_node& n : tree_nodes()) put_node(n);
    // The shadow copy of s, under another name.
    owned_item sh;
    fill_node(sh, {S, B, "s-shadow", nullptr, kFile, kStateShadowed, 0, 66, 1019, 0});
    sh->change_id = 0x9028;
    put(sh.get(), 1);
  }
  void TearDown() override {
    ovd_.item_cache = nullptr;
    iidb_set_services(nullptr);
    fake_services::current() = nullptr;
    ItemRowsTest::TearDown();
  }
  void put_node(const tree_node& n, uint64_t root = R) {
    owned_item it;
    fill_node(it, n, root);
    put(it.get());
  }

  fake_services fakes_;
};

// Collects the ids an iteration hands over, in order.
struct id_collector {
  std::vector<uint64_t> ids;
  std::vector<std::string> names;
  std::vector<uint64_t> states;
  int stop_after = 0;  // stop (with 5) after this many; 0: never
  int take(item_info* ii) {
    ids.push_back(ii->item_id);
    names.push_back(ii->filename ? ii->filename : "");
    states.push_back(ii->state);
    return (stop_after != 0 && static_cast<int>(ids.size()) >= stop_after) ? 5 : 0;
  }
  static int cb(void* c, item_info* ii) { return static_cast<id_collector*>(c)->take(ii); }
  static int root_cb(ovd_state*, item_info* ii, void* c) {
    return static_cast<id_collector*>(c)->take(ii);
  }
};

}  // namespace ovd::testing
