/*
 * Walks a small item tree through the iteration calls and compares ids, names, paths and return
 * values with tables of expected results. The fixture builds the tree, and the tests add nodes or
 * alter rows with SQL where they need a special case. Rows reach collecting callbacks, which copy
 * what they need and may ask the walk to stop. How a stop is reported differs between the calls:
 * some return a fixed code, some the callback's own value, and some return 0. Callbacks run with
 * the db lock held, so calls they make into the db pass IIDB_LOCK_HELD.
 */
#include "itemdb/iidb_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item_tree_fixture.h"
#include "port/ovd_files.h"
#include "support/log_capture.h"
#include "tracking/item_lock.h"

namespace ovd {
namespace {

using namespace testing;  // NOLINT: the tree's ids
using ids = std::vector<uint64_t>;

// For walks that promise no order: both sides are sorted, so that just the set of ids is compared.
// The argument is a copy, which leaves the collector's list as it was.
ids sorted(ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Children ----

struct children_case {
  const char* what;
  uint64_t parent;
  int flags;
  ids expect;              // in order with IIDB_ITER_BY_FILENAME, else as a set
  std::vector<std::string> names;  // names handed over, when checked
};

TEST_F(ItemTreeTest, ChildrenOrderAndContents) {
  // Names sort by byte value, which puts the capitals Q.pkg and W.pkg before a. An unknown folder
  // and a file are not errors: both give 0 and no children.
  const children_case cases[] = {
      {"root, live only", R, 0, {A, B, C, D, Q, M, W}, {}},
      {"root with dead", R, IIDB_ITER_WITH_DEAD, {A, B, C, D, Q, Z, M, W}, {}},
      {"root by name", R, IIDB_ITER_BY_FILENAME, {Q, W, A, B, C, D, M},
       {"Q.pkg", "W.pkg", "a", "b", "c", "d", "m"}},
      {"shadow rows substituted", B, IIDB_ITER_BY_FILENAME, {B1, S, T}, {"b1", "s-shadow", "t"}},
      {"live rows kept", B, IIDB_ITER_BY_FILENAME | IIDB_ITER_LIVE_ROWS, {B1, S, T},
       {"b1", "s", "t"}},
      {"package", Q, IIDB_ITER_BY_FILENAME, {P, Q1, Q2}, {"P.pkg", "q1", "q2"}},
      {"file has none", A, 0, {}, {}},
      {"unknown folder", 0x777, 0, {}, {}},
  };
  for (const children_case& c : cases) {
    SCOPED_TRACE(c.what);
    id_collector got;
    EXPECT_EQ(iidb_iterate_children(&ovd_, c.parent, id_collector::cb, &got, c.flags), 0);
    if (c.flags & IIDB_ITER_BY_FILENAME)
      EXPECT_EQ(got.ids, c.expect);
    else
      EXPECT_EQ(sorted(got.ids), sorted(c.expect));
    // An empty list of names means that the names are not checked, not that none are expected.
    if (!c.names.empty()) { EXPECT_EQ(got.names, c.names); }
  }
}

TEST_F(ItemTreeTest, ShadowedChildStates) {
  struct state_case {
    int flags;
    bool s_shadowed;  // the state handed over for s (from its shadow row) has shadowed
    bool t_shadowed;  // t has no shadow row
  };
  // For t, which is marked shadowed but has no shadow row, the walk takes the bit out of the state
  // it hands over. Keeping the live state leaves the bit in. The missing row is logged either way.
  const state_case cases[] = {
      {IIDB_ITER_BY_FILENAME, true, false},
      {IIDB_ITER_BY_FILENAME | IIDB_ITER_KEEP_LIVE_STATE, true, true},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.flags);
    LogCapture log;
    id_collector got;
    ASSERT_EQ(iidb_iterate_children(&ovd_, B, id_collector::cb, &got, c.flags), 0);
    // Has to hold before the checks below, which pick s and t by their positions 1 and 2.
    ASSERT_EQ(got.ids, (ids{B1, S, T}));
    EXPECT_EQ((got.states[1] & kStateShadowed) != 0, c.s_shadowed);
    EXPECT_EQ((got.states[2] & kStateShadowed) != 0, c.t_shadowed);
    EXPECT_TRUE(log.contains("item 0x0000000000000029 marked (shadowed) but no shadow entry found"));
  }
}

TEST_F(ItemTreeTest, ChildrenStopAndList) {
  id_collector got;
  // The collector answers with a nonzero value at the second child. This walk reports any such
  // stop as kIidbIterStopped and does not pass the value on.
  got.stop_after = 2;
  EXPECT_EQ(iidb_iterate_children(&ovd_, R, id_collector::cb, &got, IIDB_ITER_BY_FILENAME),
            kIidbIterStopped);
  EXPECT_EQ(got.ids, (ids{Q, W}));

  // A start value that no result here can have, so a count left unwritten would be noticed.
  uint32_t n = 99;
  item_info* list = get_children_of_parent_id(&ovd_, D, IIDB_ITER_BY_FILENAME, &n);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(list[0].item_id, D1);
  EXPECT_STREQ(list[1].filename, "e");
  free_item_list(list, n);

  list = get_children_of_parent_id(&ovd_, A, 0, &n);
  // Callers can tell an empty folder from a failure by the pointer. Even with n at 0 there is one
  // zeroed record to look at.
  ASSERT_NE(list, nullptr);  // an empty list, not none
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(list[0].item_id, 0u);
  free_item_list(list, n);
}

// A callback that renames the child it was given: each new name sorts after the old one, so a
// walk that followed the index would meet the child again.
struct renaming_visitor {
  ovd_state* ovd;
  ids seen;
  static int cb(void* c, item_info* ii) {
    auto* v = static_cast<renaming_visitor*>(c);
    // The id is noted before the rename, so a child that is visited twice appears twice in the
    // list.
    v->seen.push_back(ii->item_id);
    std::string renamed = std::string(ii->filename) + "~";
    // The record owns its name, so the old one is freed and the new one allocated the same way
    // before the row is written.
    std::free(ii->filename);
    ii->filename = ::strdup(renamed.c_str());
    // The walk that called back already holds the db lock, and the flag tells the update not to
    // take it again.
    EXPECT_EQ(iidb_update_item(v->ovd, ii, kFieldFilename, IIDB_LOCK_HELD), 0);
    return v->seen.size() > 50 ? 1 : 0;  // ends a walk that went astray
  }
};

// With the names c0 to c5, the first rename gives c0~, which sorts after c0 and before c1. A walk
// reading on along the index would find c0~ next, rename it to c0~~, and never get to c1. The
// order of the children must therefore be settled before the first callback.
TEST_F(ItemTreeTest, ChildrenByNameAreEachVisitedOnceWhileRenamed) {
  const uint64_t folder = 0x90;
  put_node({folder, R, "renamed", nullptr, kDir, 0, 0, 0, 0x90, 0});
  ids children;
  for (uint64_t i = 0; i < 6; ++i) {
    std::string name = "c" + std::to_string(i);
    put_node({0x91 + i, folder, name.c_str(), nullptr, kFile, 0, 0, 0, 0x91 + i, 0});
    children.push_back(0x91 + i);
  }
  renaming_visitor v{&ovd_, {}};
  EXPECT_EQ(iidb_iterate_children(&ovd_, folder, renaming_visitor::cb, &v, IIDB_ITER_BY_FILENAME),
            0);
  EXPECT_EQ(v.seen, children);
  id_collector got;
  ASSERT_EQ(iidb_iterate_children(&ovd_, folder, id_collector::cb, &got, IIDB_ITER_BY_FILENAME), 0);
  // One tilde each: no child was renamed twice and none was left out.
  EXPECT_EQ(got.names, (std::vector<std::string>{"c0~", "c1~", "c2~", "c3~", "c4~", "c5~"}));
}

TEST_F(ItemTreeTest, ChildListGrowsPastItsFirstRoom) {
  // E already has the child e1, so 70 new ones make 71. The set then proves that growing the list
  // neither lost nor repeated a record.
  for (uint64_t i = 0; i < 70; ++i) {
    std::string name = "n" + std::to_string(i);
    put_node({0x1000 + i, E, name.c_str(), nullptr, kFile, 0, 0, i, 0x1000 + i, 0});
  }
  uint32_t n = 0;
  item_info* list = get_children_of_parent_id(&ovd_, E, 0, &n);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(n, 71u);
  std::set<uint64_t> seen;
  for (uint32_t i = 0; i < n; ++i) seen.insert(list[i].item_id);
  EXPECT_EQ(seen.size(), 71u);
  free_item_list(list, n);
}

// ---- Descendants ----

struct walk_collector {
  std::vector<std::string> paths;
  ids seen;
  std::string stop_at;  // stop (with 9) at this path
  size_t stop_after = 0;  // stop (with 9) after this many; 0: never
  static int cb(void* c, const char* path, item_info* ii) {
    auto* w = static_cast<walk_collector*>(c);
    // The path is null when the walk was given no buffer, and a std::string must not be built from
    // null.
    w->paths.push_back(path ? path : "<none>");
    w->seen.push_back(ii->item_id);
    if (path) { EXPECT_LT(std::strlen(path), OVD_PATH_MAX); }
    // Any nonzero answer stops a walk. Both stops come after the item has been recorded, so the
    // item that caused the stop is the last one in the lists.
    if (w->stop_after != 0 && w->seen.size() >= w->stop_after) return 9;
    return (!w->stop_at.empty() && w->stop_at == (path ? path : "")) ? 9 : 0;
  }
};

// Paths are relative to the root of the walk, and the root itself is not handed over. In each
// folder the files come first by name, then the subfolders from the last name to the first: below
// R that is a, c, m, then d, b, W.pkg and Q.pkg.
TEST_F(ItemTreeTest, DescendantOrderAndPaths) {
  struct walk_case {
    const char* what;
    uint64_t root;
    int flags;
    std::vector<std::string> expect;
  };
  // Folders first hands over a folder before its contents, so d precedes d/d1. Folders last hands
  // it over after them, as a delete from the bottom up would need. The order among siblings is the
  // same in both.
  const walk_case cases[] = {
      {"folders first, by name", R, IIDB_ITER_BY_FILENAME,
       {"a", "c", "m", "d", "d/d1", "d/e", "d/e/e1", "b", "b/b1", "b/s-shadow", "b/t", "W.pkg",
        "W.pkg/w1", "Q.pkg", "Q.pkg/q1", "Q.pkg/q2", "Q.pkg/P.pkg", "Q.pkg/P.pkg/f"}},
      {"folders last, by name", R, IIDB_ITER_BY_FILENAME | IIDB_ITER_FOLDERS_LAST,
       {"a", "c", "m", "d/d1", "d/e/e1", "d/e", "d", "b/b1", "b/s-shadow", "b/t", "b", "W.pkg/w1",
        "W.pkg", "Q.pkg/q1", "Q.pkg/q2", "Q.pkg/P.pkg/f", "Q.pkg/P.pkg", "Q.pkg"}},
      {"below a folder", D, IIDB_ITER_BY_FILENAME, {"d1", "e", "e/e1"}},
      {"dead ones too", R, IIDB_ITER_BY_FILENAME | IIDB_ITER_WITH_DEAD,
       {"a", "c", "m", "z", "d", "d/d1", "d/e", "d/e/e1", "b", "b/b1", "b/s-shadow", "b/t",
        "W.pkg", "W.pkg/w1", "Q.pkg", "Q.pkg/q1", "Q.pkg/q2", "Q.pkg/P.pkg", "Q.pkg/P.pkg/f"}},
      {"a file has none", A, 0, {}},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.what);
    char path[OVD_PATH_MAX];
    walk_collector w;
    EXPECT_EQ(iidb_iterate_descendants(&ovd_, c.root, path, walk_collector::cb, &w, c.flags), 0);
    EXPECT_EQ(w.paths, c.expect);
  }
  // Without a buffer the same items come, without paths.
  walk_collector w;
  // The walk must still go down into e to find e1, so leaving out the buffer changes what is
  // handed over and not what is visited.
  EXPECT_EQ(iidb_iterate_descendants(&ovd_, D, nullptr, walk_collector::cb, &w,
                                     IIDB_ITER_BY_FILENAME),
            0);
  EXPECT_EQ(w.seen, (ids{D1, E, E1}));
  EXPECT_EQ(w.paths, (std::vector<std::string>{"<none>", "<none>", "<none>"}));
}

TEST_F(ItemTreeTest, DescendantWalkStops) {
  // A file, a folder that has not been entered yet, an item two levels down, and the last folder
  // in the order. In each case nothing may follow the item that asked for the stop.
  for (const char* at : {"c", "d", "d/e/e1", "Q.pkg"}) {
    SCOPED_TRACE(at);
    char path[OVD_PATH_MAX];
    walk_collector w;
    w.stop_at = at;
    EXPECT_EQ(iidb_iterate_descendants(&ovd_, R, path, walk_collector::cb, &w,
                                       IIDB_ITER_BY_FILENAME),
              kIidbIterStopped);
    EXPECT_EQ(w.paths.back(), at);
  }
}

// A callback may keep a record by moving it out (the walk's copy is then zeroed).
struct moving_collector {
  std::vector<std::string> paths;
  std::vector<item_info> kept;
  static int cb(void* c, const char* path, item_info* ii) {
    auto* m = static_cast<moving_collector*>(c);
    m->paths.push_back(path);
    // A plain copy takes over the pointers in the record, not the memory behind them. Zeroing the
    // walk's record next is what leaves a single owner; otherwise the name would be freed twice.
    m->kept.push_back(*ii);
    std::memset(ii, 0, sizeof *ii);
    return m->paths.size() > 50 ? 1 : 0;  // ends a walk that went astray
  }
  ~moving_collector() {
    // The records moved out belong to this collector, so their fields are freed here.
    for (item_info& ii : kept) free_item_info_fields(&ii);
  }
};

// A moved record has id 0 and no name, so the walk must have saved what it needs to enter the
// folder and build further paths before it calls back. The second walk leaves its records alone
// and gives the paths to compare with.
TEST_F(ItemTreeTest, DescendantWalkLetsCallbacksMoveRecords) {
  for (int flags : {IIDB_ITER_BY_FILENAME, IIDB_ITER_BY_FILENAME | IIDB_ITER_FOLDERS_LAST}) {
    SCOPED_TRACE(flags);
    char path[OVD_PATH_MAX];
    moving_collector m;
    EXPECT_EQ(iidb_iterate_descendants(&ovd_, R, path, moving_collector::cb, &m, flags), 0);
    walk_collector copied;
    EXPECT_EQ(iidb_iterate_descendants(&ovd_, R, path, walk_collector::cb, &copied, flags), 0);
    EXPECT_EQ(m.paths, copied.paths);
  }
}

// Parent ids come from peers and may form a cycle; a walk into one ends with an error.
TEST_F(ItemTreeTest, DescendantWalkEndsInACycleOfParents) {
  put_node({0xA0, 0xA0, "self", nullptr, kDir, 0, 0, 0, 0xA0, 0});
  put_node({0xA1, 0xA2, "one", nullptr, kDir, 0, 0, 0, 0xA1, 0});
  put_node({0xA2, 0xA1, "two", nullptr, kDir, 0, 0, 0, 0xA2, 0});
  put_node({0xA3, 0xA2, "file", nullptr, kFile, 0, 0, 0, 0xA3, 0});
  struct cycle_case {
    uint64_t root;
    bool buffer;
    ids before_end;  // handed over before the cycle shows
  };
  // From 0xA1 the walk meets its child 0xA2, then in that folder the file 0xA3 and the folder
  // 0xA1. The last one is handed over, and entering it is refused because it is already on the way
  // down. The runs without a buffer show that the cycle is noticed by id, not by a path that grows
  // too long.
  const cycle_case cases[] = {
      {0xA0, false, {0xA0}},
      {0xA0, true, {0xA0}},
      {0xA1, false, {0xA2, 0xA3, 0xA1}},
      {0xA1, true, {0xA2, 0xA3, 0xA1}},
  };
  for (const cycle_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.root) + (c.buffer ? " with a path" : " without a path"));
    LogCapture log;
    char path[OVD_PATH_MAX];
    walk_collector w;
    // Far above the three items expected, so a missed cycle fails the comparison instead of
    // running on forever.
    w.stop_after = 50;  // ends a walk that went astray
    EXPECT_EQ(iidb_iterate_descendants(&ovd_, c.root, c.buffer ? path : nullptr, walk_collector::cb,
                                       &w, IIDB_ITER_BY_FILENAME),
              ELOOP);
    EXPECT_EQ(w.seen, c.before_end);
    EXPECT_TRUE(log.contains("is its own ancestor"));
  }
}

TEST_F(ItemTreeTest, HostileNamesAreLeftOutOfTheWalk) {
  // Names that would lead out of the folder, stay in it, or add a level when joined into a path.
  const char* hostile[] = {"..", ".", "", "x/y", "../../etc"};
  uint64_t id = 0x500;
  // Values in braces are evaluated from left to right, so id has already moved on when it is used
  // again: the first folder has the id 0x500, and its later field is 0x501 + 0x500 = 0xA01.
  for (const char* name : hostile) put_node({id++, E, name, nullptr, kDir, 0, 0, 0, id + 0x500, 0});
  // Something below a refused folder is never reached.
  put_node({0x600, 0x500, "below", nullptr, kFile, 0, 0, 0, 0x600, 0});
  LogCapture log;
  char path[OVD_PATH_MAX];
  walk_collector w;
  // The refused names do not end the walk. The good items are still delivered, and the error comes
  // back at the end.
  EXPECT_EQ(iidb_iterate_descendants(&ovd_, D, path, walk_collector::cb, &w,
                                     IIDB_ITER_BY_FILENAME),
            EINVAL);
  EXPECT_EQ(w.paths, (std::vector<std::string>{"d1", "e", "e/e1"}));
  // Helpers log for the routine that was called.
  EXPECT_TRUE(log.contains(
      "iidb_iterate_descendants: refusing the name \"..\" of item 0x0000000000000500"));
}

TEST_F(ItemTreeTest, PathsTooLongEndTheirBranchOnly) {
  // 16 folders of 255-byte names make a relative path of exactly 4095 bytes; a file in the
  // deepest one would need more.
  uint64_t parent = E;
  std::vector<std::string> names;
  // 16 names of 255 bytes and 15 slashes between them make 4080 + 15 = 4095 bytes, which fills the
  // buffer together with the closing zero. Adding "/x" would take 4097.
  for (int i = 0; i < 16; ++i) {
    std::string name(255, static_cast<char>('a' + i));
    names.push_back(name);
    const uint64_t id = 0x700 + i;
    put_node({id, parent, name.c_str(), nullptr, kDir, 0, 0, 0, id, 0});
    // Each new folder becomes the parent of the next one, which makes a single chain below E.
    parent = id;
  }
  put_node({0x7F0, parent, "x", nullptr, kFile, 0, 0, 0, 0x7F0, 0});
  put_node({0x7F1, parent, "sub", nullptr, kDir, 0, 0, 0, 0x7F1, 0});
  put_node({0x7F2, 0x7F1, "y", nullptr, kFile, 0, 0, 0, 0x7F2, 0});

  LogCapture log;
  char path[OVD_PATH_MAX];
  walk_collector w;
  // As with refused names, the walk goes on with what still fits, and returns the error after
  // that.
  EXPECT_EQ(iidb_iterate_descendants(&ovd_, E, path, walk_collector::cb, &w,
                                     IIDB_ITER_BY_FILENAME),
            ENAMETOOLONG);
  EXPECT_TRUE(log.contains("iidb_iterate_descendants: ctxt->relpath_len is greater than PATH_MAX"));
  // e1, then every folder of the chain; never x, sub or y.
  ASSERT_EQ(w.seen.size(), 17u);
  EXPECT_EQ(w.seen.front(), E1);
  EXPECT_EQ(w.seen.back(), 0x70Fu);
  EXPECT_EQ(w.paths.back().size(), OVD_PATH_MAX - 1);
  for (uint64_t never : {0x7F0, 0x7F1, 0x7F2})
    EXPECT_EQ(std::count(w.seen.begin(), w.seen.end(), never), 0);
}

// ---- Local ranks and packages ----

TEST_F(ItemTreeTest, ChangesInLocalRangeBounds) {
  struct range_case {
    const char* what;
    uint64_t low, high;
    ids expect;
  };
  // The two large bounds turn negative when read as signed 64-bit numbers, which is how SQLite
  // compares them. As a low bound, 0x8000000000000000 would then let every rank through, and as a
  // high bound 0xFFFFFFFFFFFFFFFF would be -1 and let none through. The walk must treat them as
  // above all ranks.
  const range_case cases[] = {
      {"low excluded, high included", 5, 9, {D, D1, E, E1}},
      {"high 0 is no bound", 13, 0, {Z, GEN, MC, S, T, DEADGEN, W}},
      {"package members left out", 9, 13, {Q}},
      {"remap entry left out", 15, 17, {MC}},
      {"a dead item comes", 13, 14, {Z}},
      {"empty range", 16, 16, {}},
      {"low at the top", 23, 0, {}},
      {"low above every signed rank", 0x8000000000000000, 0, {}},
      {"high above every signed rank", 21, 0xFFFFFFFFFFFFFFFF, {W}},
      {"everything", 0, 0, {R, A, B, B1, C, D, D1, E, E1, Q, Z, GEN, MC, S, T, DEADGEN, W}},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.what);
    id_collector got;
    EXPECT_EQ(iidb_find_changes_in_local_range(&ovd_, c.low, c.high, id_collector::cb, &got, 0),
              0);
    EXPECT_EQ(got.ids, c.expect);
  }
  id_collector got;
  got.stop_after = 3;
  // Here the collector's own stop value, 5, comes back, unlike the fixed code from the walk over
  // children.
  EXPECT_EQ(iidb_find_changes_in_local_range(&ovd_, 0, 0, id_collector::cb, &got, 0), 5);
  EXPECT_EQ(got.ids, (ids{R, A, B}));
}

TEST_F(ItemTreeTest, PackageContentsBounds) {
  struct pkg_case {
    uint64_t pkg, low, high;
    ids expect;
  };
  // The bounds are ranks again, low excluded and high included: Q1 has rank 11, so it is in 10 to
  // 11 and not in 11 to 18. F belongs to the package P inside Q and is listed for P alone. A high
  // bound with all bits set must not be taken for -1.
  const pkg_case cases[] = {
      {Q, 0, 100, {Q1, P, Q2}}, {Q, 11, 18, {P, Q2}}, {Q, 10, 11, {Q1}},
      {Q, 12, 17, {}},          {P, 0, 13, {F}},      {P, 0, 12, {}},
      {W, 0, 0xFFFFFFFFFFFFFFFF, {W1}},
  };
  for (const pkg_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.expect));
    id_collector got;
    EXPECT_EQ(iidb_iterate_pkg_contents(&ovd_, c.pkg, c.low, c.high, id_collector::cb, &got, 0),
              0);
    EXPECT_EQ(got.ids, c.expect);
  }
}

TEST_F(ItemTreeTest, PackageSizeAndState) {
  struct size_case {
    const char* what;
    const char* sql;  // run first
    uint64_t pkg, excluded, required;
    uint64_t size;
    bool in_cloud;
    uint64_t gained;  // bits expected in the state besides the root's own
  };
  // The SQL changes stay in place from one case to the next, so the order counts. Item 51 starts
  // with 1000 bytes and item 53 with 50, together 1050. Once item 51 has 5368709120 the sum is
  // 5368709170, and when item 53 is marked dead and so excluded, its 50 bytes drop out again.
  const size_case cases[] = {
      {"all in the cloud", "", Q, kStateDead, 0, 1050, true, kStateInPkg | kStatePkgRoot},
      {"required bit", "", Q, kStateDead, kStateInPkg, 1050, true, kStateInPkg},
      {"one file not in the cloud", "update item_table set state = 1024 where item_id = 51;", Q,
       kStateDead, 0, 1050, false, kStateInPkg},
      {"5 GiB member", "update item_table set size = 5368709120 where item_id = 51;", Q,
       kStateDead, 0, 5368709170, false, kStateInPkg},
      {"excluded members", "update item_table set state = 1032 where item_id = 53;", Q,
       kStateDead, 0, 5368709120, false, kStateInPkg},
      {"no members", "", 0x999, 0, 0, 0, true, 0},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.sql) { ASSERT_EQ(exec(c.sql), SQLITE_OK); }
    // Starts at 1 so that the case without members shows the size being set to 0 and not merely
    // left alone.
    uint64_t size = 1;
    // The state goes in and comes out: bits found on members are added, and the in-cloud bit is
    // dropped as soon as one counted member lacks it. With no members it stays.
    uint64_t state = kStatePkgRoot | kStateInCloud;
    ASSERT_EQ(iidb_get_pkg_size(&ovd_, c.pkg, c.excluded, c.required, &size, &state, 0), 0);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ((state & kStateInCloud) != 0, c.in_cloud);
    EXPECT_EQ(state & c.gained, c.gained);
  }
}

TEST_F(ItemTreeTest, PackageMemberWithState) {
  // Finding no member is not an error. The call returns 0 and sets the id to 0, which the start
  // value of 1 makes visible.
  uint64_t id = 1;
  EXPECT_EQ(iidb_get_item_in_pkg_with_state(&ovd_, Q, kStateNeedsFtr, 0, &id), 0);
  EXPECT_EQ(id, 0u);
  // 131072 is the single bit 1 << 17, added with OR so that the other state bits of item 53, which
  // is Q2, stay as they are.
  ASSERT_EQ(exec("update item_table set state = state | 131072 where item_id = 53;"), SQLITE_OK);
  EXPECT_EQ(iidb_get_item_in_pkg_with_state(&ovd_, Q, kStateNeedsFtr | kStateInFtr, 0, &id), 0);
  EXPECT_EQ(id, Q2);
}

// ---- States, checksums, roots ----

TEST_F(ItemTreeTest, ByStateStopsWithZeroAndKeepsTheValue) {
  id_collector got;
  // The collector cannot answer -5, so the 0 seen later must have been written by the walk.
  int last = -5;
  EXPECT_EQ(iidb_iterate_by_state(&ovd_, kStateInCloud | kStateInPkg, id_collector::cb, &got, 0,
                                  &last),
            0);
  EXPECT_EQ(sorted(got.ids), (ids{Q1, Q2, F}));
  EXPECT_EQ(last, 0);
  id_collector stopped;
  stopped.stop_after = 1;
  // The return value tells just whether the query worked. To learn that a callback stopped the
  // walk, the caller has to look at last, which holds its answer of 5.
  EXPECT_EQ(iidb_iterate_by_state(&ovd_, kStateInCloud, id_collector::cb, &stopped, 0, &last), 0);
  EXPECT_EQ(stopped.ids.size(), 1u);
  EXPECT_EQ(last, 5);
}

TEST_F(ItemTreeTest, ByStateAndChecksum) {
  // The remaining 17 bytes are zero. All 21 are bound and compared.
  const uint8_t sum[21] = {0x0B, 1, 2, 3};
  // A table name cannot be bound as a parameter, so it is pasted into the SQL; the checksum and
  // the id are bound.
  auto set_sum = [&](const char* table, uint64_t id) {
    sqlite3_stmt* s = nullptr;
    // The statement runs directly on the shared connection, so the db lock is held until it has
    // been finalized.
    iidb_lock_guard g(&ovd_, 0);
    std::string sql = std::string("update ") + table + " set checksum = ? where item_id = ?;";
    ASSERT_EQ(sqlite3_prepare_v2(ovd_.db->conn, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_blob(s, 1, sum, 21, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(id));
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  };
  set_sum("item_table", A);   // conflicted
  set_sum("item_table", Q1);  // in-pkg, in-cloud
  set_sum("shadow_table", S);
  // A mask of 0 means no filter by state. Otherwise one common bit is enough: A is conflicted, Q1
  // is in a package, and the mask with both bits finds both. The shadowed bit moves the search to
  // shadow_table, where S has this checksum.
  const struct {
    uint64_t mask;
    ids expect;
  } cases[] = {
      {0, {A, Q1}},
      {kStateInCloud, {Q1}},
      {kStateConflicted | kStateInPkg, {A, Q1}},
      {kStateShadowed, {S}},
      {kStateShadowed | kStateInCloud, {S}},  // the mask is bound whole, shadowed included
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    id_collector got;
    EXPECT_EQ(iidb_iterate_by_state_and_checksum(&ovd_, c.mask, sum, id_collector::cb, &got, 0),
              0);
    EXPECT_EQ(sorted(got.ids), c.expect);
  }
}

TEST_F(ItemTreeTest, RootsAndCollectionRoots) {
  auto add_root = [&](uint64_t id, uint64_t parent, const char* local, uint64_t col) {
    owned_item it;
    fill_node(it, {id, parent, "/X/", local, kDir, kStateRootDir, 0, 0, id, 0}, id);
    // The membership is part of the row, so it must be added before put() writes it.
    if (col != 0) { ASSERT_EQ(add_item_to_collection(it.get(), col), 0); }
    put(it.get());
  };
  add_root(0x50, 0, "/vol/R2/", 7);
  add_root(0x51, 0x50, "R3", 7);       // nested in a member: not topmost
  add_root(0x52, R, "R4", 7);          // nested in a root that is not a member
  add_root(0x53, 0, "/vol/R5/", 8);
  add_root(0x54, 0x777, "/vol/R6/", 7);  // its parent is gone

  // Collection 0 means all roots, those at the top before those nested in another root. For
  // collection 7, 0x51 is left out because 0x50 above it is a member too, while 0x52 stays because
  // R above it is not. 0x54 counts as topmost, as its missing parent cannot lead to a member.
  const struct {
    uint64_t col;
    ids expect;
  } cases[] = {
      {0, {R, 0x50, 0x53, 0x54, 0x51, 0x52}},
      {7, {0x50, 0x54, 0x52}},
      {8, {0x53}},
      {9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.col);
    id_collector got;
    EXPECT_EQ(iidb_iterate_collection_roots(&ovd_, c.col, id_collector::root_cb, &got, 0), 0);
    EXPECT_EQ(got.ids, c.expect);
  }
}

// ---- Fixed-callback walks ----

TEST_F(ItemTreeTest, NeededTransfers) {
  const uint64_t nf = kStateNeedsFtr, ff = kStateFailedFtr, cl = kStateInCloud,
                 fo = kStateForceFetch;
  // One node for each combination that matters: needed or failed, in the cloud or not, and one
  // needed transfer that is forced.
  const tree_node extra[] = {
      {0x80, D, "n1", nullptr, kFile, nf, 0, 1, 0x80, 0},
      {0x81, D, "n2", nullptr, kFile, nf | cl, 0, 1, 0x81, 0},
      {0x82, D, "n3", nullptr, kFile, nf | fo, 0, 1, 0x82, 0},
      {0x83, D, "f1", nullptr, kFile, ff, 0, 1, 0x83, 0},
      {0x84, D, "f2", nullptr, kFile, ff | cl, 0, 1, 0x84, 0},
  };
  for (const tree_node& n : extra) put_node(n);
  struct ftr_case {
    const char* what;
    int autodownload, only_in_cloud, stop_after;
    ids expect;
  };
  // Turning auto-download off leaves out needed transfers unless they are forced, but failed ones
  // still come. Needed transfers are walked first and failed ones in a second pass, so a stop
  // after two items gives 0x80 and 0x81 and must also keep the second pass from starting.
  const ftr_case cases[] = {
      {"everything", 1, 0, 0, {0x80, 0x81, 0x82, 0x83, 0x84}},
      {"only in the cloud", 1, 1, 0, {0x81, 0x84}},
      {"auto-download off", 0, 0, 0, {0x82, 0x83, 0x84}},
      {"a stop in the first pass ends it", 1, 0, 2, {0x80, 0x81}},
  };
  for (const ftr_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fakes live as long as the test, so the ids from the previous case would be counted
    // again.
    fakes_.ftr.clear();
    fakes_.stop_after = c.stop_after;
    ovd_.autodownload = c.autodownload;
    // A stop is not reported here: the result is 0 in the last case as well.
    EXPECT_EQ(iidb_iterate_needed_ftrs(&ovd_, c.only_in_cloud, nullptr), 0);
    EXPECT_EQ(sorted(fakes_.ftr), c.expect);
  }
}

TEST_F(ItemTreeTest, FixedCallbackWalks) {
  // Each node carries the state that one of the walks looks for, so an id in the wrong list points
  // to a query that is too wide.
  const tree_node extra[] = {
      {0x90, D, "tok", nullptr, kFile, kStateFtrDltoken, 0, 1, 0x90, 0},
      {0x91, D, "flt", nullptr, kFile, kStateFault, 0, 1, 0x91, 0},
      {0x92, D, "dup", nullptr, kFile, kStateIsDup, 0, 1, 0x92, 0},
      {0x93, D, "stg", nullptr, kFile, kStateStaged, 0, 1, 0x93, 0},
      {0x94, D, "del", nullptr, kFile, kStatePendingDelete, 0, 1, 0x94, 0},
      {0x95, D, "pk", nullptr, kDir, kStatePkgRoot | kStateNotLiveYet, 0, 1, 0x95, 0},
      {0x96, D, "nl", nullptr, kFile, kStateNotLiveYet, 0, 1, 0x96, 0},  // not a package root
      {0x97, D, "h1", nullptr, kFile, kStateDead, 0, 1, 0x97, 0x4242},
      {0x98, D, "h2", nullptr, kFile, 0, 0, 1, 0x98, 0x4242},
  };
  for (const tree_node& n : extra) put_node(n);
  EXPECT_EQ(iidb_iterate_dltoken_ftrs(&ovd_, nullptr), 0);
  EXPECT_EQ(fakes_.dltoken, (ids{0x90}));
  EXPECT_EQ(iidb_iterate_all_faults(&ovd_, nullptr), 0);
  EXPECT_EQ(fakes_.faults, (ids{0x91}));
  EXPECT_EQ(iidb_iterate_duplicates(&ovd_, nullptr), 0);
  EXPECT_EQ(fakes_.dups, (ids{0x92}));
  // Collects staged items, pending deletes and package roots that are not live yet. 0x96 is not
  // live yet either, but without the package root bit it is left out.
  EXPECT_EQ(iidb_iterate_items_needing_coordinated_io(&ovd_), 0);
  EXPECT_EQ(sorted(fakes_.resched), (ids{0x93, 0x94, 0x95}));
  // Looks for the hard-link id 0x4242. The dead item 0x97 comes along with the live one.
  EXPECT_EQ(iidb_iterate_hardlinks_to_create(&ovd_, 0x4242, nullptr, 0), 0);
  EXPECT_EQ(sorted(fakes_.siblings), (ids{0x97, 0x98}));

  // A stop: the callback's value comes back and is logged.
  fakes_.stop_after = 1;
  fakes_.resched.clear();
  LogCapture log;
  // 7 is the fake callback's answer. The log text is compared without the last two hex digits of
  // the id, because the walk promises no order and any of the three items may come first.
  EXPECT_EQ(iidb_iterate_items_needing_coordinated_io(&ovd_), 7);
  EXPECT_TRUE(log.contains("callback interrupted iteration after 0x00000000000000"));
  fakes_.faults.clear();
  EXPECT_EQ(iidb_iterate_all_faults(&ovd_, nullptr), 7);
}

// ---- Matching a received item ----

TEST_F(ItemTreeTest, MatchingItem) {
  // A live item with the same parent and name as the dead Z, which has to win the match by path.
  put_node({0x60, R, "z", nullptr, kFile, 0, 0, 0, 0x60, 0});              // live beside dead z
  put_node({0x61, R, "dupd", nullptr, kFile, kStateIsDup, 0, 0, 0x61, 0});  // never by path
  put_node({0x62, R, "two", nullptr, kFile, 0, 0, 0, 0x62, 0});
  put_node({0x63, R, "two", nullptr, kFile, 0, 0, 0, 0x63, 0});
  struct match_case {
    const char* what;
    uint64_t id, parent;
    const char* name;
    int result;
    // 0 stands for no match, which is what the id of an untouched or cleared record reads as.
    uint64_t by_id, by_path;
  };
  // by_path is filled only when another item than the one matched by id holds the place: looking
  // for A under the name c gives A and C, under the name a just A. Two live items in one place
  // make the match ambiguous, and then both outputs stay empty, even when the id alone would have
  // matched.
  const match_case cases[] = {
      {"by id and by path", A, R, "c", 0, A, C},
      {"same item both ways", A, R, "a", 0, A, 0},
      {"by path only", 0x999, R, "a", 0, 0, A},
      {"neither", 0x999, R, "nothing", 0, 0, 0},
      {"is-dup holder not matched by path", A, R, "dupd", 0, A, 0},
      {"is-dup matched by id", 0x61, R, "x", 0, 0x61, 0},
      {"live path match over a tombstone", 0x999, R, "z", 0, 0, 0x60},
      {"two live path matches", 0x999, R, "two", -1, 0, 0},
      {"two live path matches and the id", A, R, "two", -1, 0, 0},
  };
  for (const match_case& c : cases) {
    SCOPED_TRACE(c.what);
    owned_item by_id, by_path;
    by_path.set_name("stale");  // released, not leaked
    EXPECT_EQ(iidb_find_matching_item(&ovd_, c.id, c.parent, c.name, by_id.get(), by_path.get(),
                                      0),
              c.result);
    EXPECT_EQ(by_id->item_id, c.by_id);
    EXPECT_EQ(by_path->item_id, c.by_path);
  }
  // A dead item alone at the path is still a path match.
  owned_item by_id, by_path;
  // 96 is 0x60, the live z added above. With it gone, the tombstone is the one item left at that
  // path.
  ASSERT_EQ(exec("delete from item_table where item_id = 96;"), SQLITE_OK);
  EXPECT_EQ(iidb_find_matching_item(&ovd_, 0x999, R, "z", by_id.get(), by_path.get(), 0), 0);
  EXPECT_EQ(by_path->item_id, Z);
}

TEST_F(ItemTreeTest, MatchingItemTakesTheItemLock) {
  owned_item by_id, by_path;
  EXPECT_EQ(iidb_find_matching_item(&ovd_, A, R, "c", by_id.get(), by_path.get(),
                                    IIDB_ITER_TAKE_ITEM_LOCK),
            0);
  // Only the item matched by id is locked. The item that merely holds the path comes back without
  // a lock.
  ASSERT_NE(by_id->lock, nullptr);
  EXPECT_EQ(by_id->lock->item_id, A);
  EXPECT_EQ(by_path->lock, nullptr);
  // Under the db lock the item lock may not be waited for.
  iidb_lock_guard g(&ovd_, 0);
  owned_item other, other_path;
  // The same refusal as for a locked lookup: 22 is EINVAL, returned at once instead of waiting for
  // an item lock while the db lock is held.
  EXPECT_EQ(iidb_find_matching_item(&ovd_, C, R, "a", other.get(), other_path.get(),
                                    IIDB_ITER_TAKE_ITEM_LOCK | IIDB_LOCK_HELD),
            22);
}

// ---- Callbacks that use the db ----

struct nested_ctx {
  // Passed through the callback's void pointer, because a lambda that captures variables could not
  // be handed over as a plain function pointer.
  ovd_state* ovd;
  ids outer;
  std::vector<uint32_t> inner_counts;
};

// Each callback starts the query that is calling it once more, for the same parent and for the
// child. If both shared one running statement, the inner walk would reset the outer one, which
// would then skip or repeat children.
TEST_F(ItemTreeTest, CallbacksRunTheSameQueryAgain) {
  nested_ctx ctx{&ovd_, {}, {}};
  auto cb = [](void* p, item_info* ii) {
    auto* c = static_cast<nested_ctx*>(p);
    c->outer.push_back(ii->item_id);
    uint32_t n = 0;
    // The running statement again, for the same parent and for the child.
    item_info* list = get_children_of_parent_id(c->ovd, R, IIDB_ITER_BY_FILENAME | IIDB_LOCK_HELD,
                                                &n);
    c->inner_counts.push_back(n);
    free_item_list(list, n);
    list = get_children_of_parent_id(c->ovd, ii->item_id, IIDB_ITER_BY_FILENAME | IIDB_LOCK_HELD,
                                     &n);
    free_item_list(list, n);
    char path[OVD_PATH_MAX];
    // Remap entries are left out of the path check, as they need not have a name to build one
    // from.
    if (!(ii->state & kStateRemapEntry)) {
      EXPECT_GT(iidb_get_path_for_item(ii, path, c->ovd, 0, nullptr, IIDB_LOCK_HELD), 0);
    }
    return 0;
  };
  EXPECT_EQ(iidb_iterate_children(&ovd_, R, cb, &ctx, IIDB_ITER_BY_FILENAME), 0);
  EXPECT_EQ(ctx.outer, (ids{Q, W, A, B, C, D, M}));
  // Seven entries of 7: every inner list was complete, no matter how far the outer walk had come.
  EXPECT_EQ(ctx.inner_counts, std::vector<uint32_t>(7, 7));

  // Roots inside roots.
  int outer_roots = 0;
  auto roots_cb = [](ovd_state* o, item_info*, void* p) {
    ++*static_cast<int*>(p);
    id_collector inner;
    EXPECT_EQ(iidb_iterate_roots(o, id_collector::root_cb, &inner, IIDB_LOCK_HELD), 0);
    // The nested walk sees the one root of the tree, and the outer count of 1 below shows that it
    // did not disturb the outer walk.
    EXPECT_EQ(inner.ids, (ids{R}));
    return 0;
  };
  EXPECT_EQ(iidb_iterate_roots(&ovd_, roots_cb, &outer_roots, 0), 0);
  EXPECT_EQ(outer_roots, 1);
}

TEST_F(ItemTreeTest, CommitsInsideAnIterationLoseNoRow) {
  // Counted writes are committed 32 at a time, so 40 rows put a commit in the middle of the walk,
  // with rows still to come.
  constexpr int kRows = 40;  // more than one commit's worth of counted writes
  for (uint64_t i = 0; i < kRows; ++i) {
    std::string name = "w" + std::to_string(i);
    put_node({0x2000 + i, E, name.c_str(), nullptr, kFile, kStateWasFault, 0, 0, 0x2000 + i, 0});
  }
  ASSERT_EQ(iidb_flush(0, &ovd_), 0);
  struct ctx_t {
    ovd_state* ovd;
    std::set<uint64_t> seen;
    int visits = 0;
  } ctx{&ovd_, {}, 0};
  auto cb = [](void* p, item_info* ii) {
    auto* c = static_cast<ctx_t*>(p);
    ++c->visits;
    c->seen.insert(ii->item_id);
    // Sets a bit that the walk does not select by, so the rows still ahead keep matching and a
    // missing one can be blamed on the commit.
    std::string sql = "update item_table set state = state | " +
                      std::to_string(kStateHiddenExt) + " where item_id = " +
                      std::to_string(ii->item_id) + ";";
    EXPECT_EQ(sqlite3_exec(c->ovd->db->conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The result is also the callback's answer: 0 lets the walk go on, and a failed commit would
    // stop it and show up in last.
    return iidb_count_write_unsafe(c->ovd);  // commits every 32
  };
  int last = 0;
  EXPECT_EQ(iidb_iterate_by_state(&ovd_, kStateWasFault, cb, &ctx, 0, &last), 0);
  EXPECT_EQ(last, 0);
  // Visits and distinct ids must both be 40. More visits than ids would mean that a row came twice
  // after the commit, and fewer that rows were lost.
  EXPECT_EQ(ctx.visits, kRows);
  EXPECT_EQ(ctx.seen.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(query_int("select count(*) from item_table where (state & " +
                      std::to_string(kStateHiddenExt) + ") != 0;"),
            kRows);
}

// ---- The item cache in front ----

TEST_F(ItemTreeTest, CacheAnswers) {
  ovd_.item_cache = fake_cache();
  struct cache_case {
    int answer;
    int children_result;
    bool children_from_db;
    int ftrs_result;
    int pkg_state_result;
    const char* log;
  };
  // Only the answer that a fetch is needed sends the walk on to the db. Served and absent end it
  // with 0 and nothing from the db, and a failure ends it with -1 without trying the db. The other
  // calls turn the same answers into their own codes, 2 or 22.
  const cache_case cases[] = {
      {kIiproxyServed, 0, false, 0, 0, ""},
      {kIiproxyAbsent, 0, false, 2, 22, ""},
      {kIiproxyNeedsFetch, 0, true, 0, 0,
       "iidb_iterate_children: iiproxy cache miss for parent-id 0x0000000000000023"},
      {kIiproxyFailure, -1, false, 22, 22, "iiproxy lookup failed for parent-id 0x0000000000000023"},
  };
  for (const cache_case& c : cases) {
    SCOPED_TRACE(c.answer);
    fakes_.cache_answer = c.answer;
    fakes_.cache_calls = 0;
    LogCapture log;
    id_collector got;
    EXPECT_EQ(iidb_iterate_children(&ovd_, D, id_collector::cb, &got, 0), c.children_result);
    EXPECT_EQ(got.ids.empty(), !c.children_from_db);
    if (*c.log) { EXPECT_TRUE(log.contains(c.log)); }
    EXPECT_EQ(iidb_iterate_needed_ftrs(&ovd_, 0, nullptr), c.ftrs_result);
    uint64_t id = 0;
    // This exact mask is the one that the cache is asked about.
    EXPECT_EQ(iidb_get_item_in_pkg_with_state(&ovd_, Q, 0x60040, 0, &id), c.pkg_state_result);
    // Any other mask goes to the db.
    EXPECT_EQ(iidb_get_item_in_pkg_with_state(&ovd_, Q, kStateInCloud, 0, &id), 0);
    EXPECT_EQ(id, Q1);
    id_collector range;
    EXPECT_EQ(iidb_find_changes_in_local_range(&ovd_, 5, 9, id_collector::cb, &range, 0),
              c.children_result);
    EXPECT_EQ(range.ids.empty(), !c.children_from_db);
    // The four calls are the children, the needed transfers, the package query with the special
    // mask, and the range of ranks.
    EXPECT_GE(fakes_.cache_calls, 4);
  }
}

// ---- Failed queries ----

TEST_F(ItemTreeTest, FailedQueriesAreFailures) {
  // Renaming the table makes each query on item_table fail, without touching the connection
  // itself.
  ASSERT_EQ(exec("alter table item_table rename to gone;"), SQLITE_OK);
  LogCapture log;
  id_collector got;
  EXPECT_EQ(iidb_iterate_children(&ovd_, R, id_collector::cb, &got, 0), -1);
  EXPECT_EQ(iidb_find_changes_in_local_range(&ovd_, 0, 0, id_collector::cb, &got, 0), -1);
  EXPECT_EQ(iidb_iterate_pkg_contents(&ovd_, Q, 0, 0, id_collector::cb, &got, 0), -1);
  EXPECT_EQ(iidb_iterate_roots(&ovd_, id_collector::root_cb, &got, 0), -1);
  int last = 0;
  EXPECT_EQ(iidb_iterate_by_state(&ovd_, kStateDead, id_collector::cb, &got, 0, &last), -1);
  EXPECT_EQ(iidb_iterate_all_faults(&ovd_, nullptr), -1);
  EXPECT_EQ(iidb_iterate_needed_ftrs(&ovd_, 0, nullptr), -1);
  char path[OVD_PATH_MAX];
  // The null context would crash the collector if it were called, so this also shows that no
  // callback runs once the query has failed.
  EXPECT_EQ(iidb_iterate_descendants(&ovd_, R, path, walk_collector::cb, nullptr, 0), -1);
  uint64_t size = 1, state = 1, id = 1;
  EXPECT_EQ(iidb_get_pkg_size(&ovd_, Q, 0, 0, &size, &state, 0), -1);
  // Both outputs went in as 1. They are cleared even when the call fails, so a caller that ignores
  // the result does not go on with old numbers.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(iidb_get_item_in_pkg_with_state(&ovd_, Q, kStateInPkg, 0, &id), -1);
  owned_item by_id, by_path;
  EXPECT_EQ(iidb_find_matching_item(&ovd_, A, R, "c", by_id.get(), by_path.get(), 0), -1);
  EXPECT_TRUE(got.ids.empty());
  EXPECT_TRUE(log.contains("error in "));
}

TEST_F(ItemTreeTest, UnreadableRowsAreFailures) {
  // A member root of collection 7 whose parent folder's row cannot be read, and an unreadable
  // file among d's children; a row without its checksum cannot be read.
  owned_item root;
  // Lies in the folder 0x56, which the walk over collection roots has to read to find out whether
  // a member lies above.
  fill_node(root, {0x50, 0x56, "/X/", "/vol/R2/", kDir, kStateRootDir, 0, 0, 0x50, 0}, 0x50);
  ASSERT_EQ(add_item_to_collection(root.get(), 7), 0);
  put(root.get());
  put_node({0x56, R, "holder", nullptr, kDir, kStateHiddenExt, 0, 0, 0x56, 0});
  // Named d0 so that it sorts before d1: the walk over d's children has to get past this row to
  // reach the others.
  put_node({0x57, D, "d0", nullptr, kFile, kStateHiddenExt, 0, 0, 0x57, 0});
  // 86 and 87 are 0x56 and 0x57 in decimal.
  ASSERT_EQ(exec("update item_table set checksum = null where item_id in (86, 87);"), SQLITE_OK);
  LogCapture log;
  id_collector roots;
  // An unreadable parent is not treated like a missing one. A missing parent makes the root
  // topmost, but here nobody can tell what lies above, so the walk fails and hands over nothing.
  EXPECT_EQ(iidb_iterate_collection_roots(&ovd_, 7, id_collector::root_cb, &roots, 0), -1);
  EXPECT_TRUE(roots.ids.empty());
  id_collector by_state;
  int last = 0;
  // Both rows with this state are unreadable, so the walk fails on the first and calls nobody.
  EXPECT_EQ(iidb_iterate_by_state(&ovd_, kStateHiddenExt, id_collector::cb, &by_state, 0, &last),
            -1);
  EXPECT_TRUE(by_state.ids.empty());
  // The children of a folder go on past a row they cannot read.
  id_collector children;
  // The odd one out: the damaged child is logged and left out, and the result is still 0. A caller
  // that needs the full list cannot tell from the return value that one is missing.
  EXPECT_EQ(iidb_iterate_children(&ovd_, D, id_collector::cb, &children, IIDB_ITER_BY_FILENAME),
            0);
  EXPECT_EQ(children.ids, (ids{D1, E}));
  EXPECT_TRUE(log.contains("unable to extract item_info for child 0x0000000000000057 of "
                           "0x0000000000000023"));
}

}  // namespace
}  // namespace ovd
