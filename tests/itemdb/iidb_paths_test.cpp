/*
 * Exercises the lookup from an item id up to a path on disk, the reverse lookup from a path down
 * to an id, and the queries built on the two: aggregates, local conflicts, item lists and roots.
 * The tests start from the tree of the fixture, in which R is the root at /vol/R/, and add rows
 * with put_node or change them with raw SQL. Most are tables of cases run in a loop, and where a
 * case changes the database, the cases and checks after it see that change. path_of is the shared
 * way into the upward walk, and it also checks the returned length on each success.
 */
#include "itemdb/iidb_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "itemdb/item_queries.h"
#include "itemdb/item_tree_fixture.h"
#include "port/ovd_files.h"
#include "support/log_capture.h"
#include "sync/peer.h"

namespace ovd {
namespace {

using namespace testing;  // NOLINT: the tree's ids

// The path of an item given by id only (the walk reads its row), or -1.
int path_of(ovd_state* ovd, uint64_t id, std::string* out, int stage = 0, int flags = 0,
            std::string* rel = nullptr) {
  // Only the id is set. With no filename in the record the walk has to start by reading the item's
  // row, so an unknown id fails at that first read.
  item_info ii{};
  ii.item_id = id;
  char buf[OVD_PATH_MAX];
  char* relpart = nullptr;
  int n = iidb_get_path_for_item(&ii, buf, ovd, stage, &relpart, flags);
  // On failure neither out nor rel is touched, so a caller that reuses its string still sees the
  // path of an earlier call.
  if (n > 0) {
    *out = buf;
    // The result counts the terminator: "/vol/R/a" has 8 characters and gives 9.
    EXPECT_EQ(static_cast<size_t>(n), out->size() + 1);
    if (rel) *rel = relpart;
  }
  return n;
}

std::string hex(uint64_t id) {
  // Two characters for "0x", 16 digits and the terminator make 19, so every 64-bit id fits without
  // being cut.
  char b[19];
  std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(id));
  return b;
}

// ---- Paths of items, and back ----

TEST_F(ItemTreeTest, PathsInEachFormAndBack) {
  const std::string stage = "/vol/R/.ovd/data/stage/";
  struct path_case {
    const char* what;
    uint64_t id;
    int stage;
    int flags;
    std::string path;
    std::string rel;  // the relative part the pointer shows; resolved back to id when it names it
    // False where the relative part names no item below R: staged paths use hex ids in place of
    // package names, and a generation lies outside the root.
    bool resolves;
  };
  // A staged path starts at the outermost package on the way up. For f in P in Q the folders above
  // Q are dropped, Q and P appear as their hex ids, and f keeps its name. An item with no package
  // above it gets its live path even when the stage is asked for.
  const path_case cases[] = {
      {"file", A, 0, 0, "/vol/R/a", "/a", true},
      {"deeper", E1, 0, 0, "/vol/R/d/e/e1", "/d/e/e1", true},
      {"local name on disk", C, 0, 0, "/vol/R/c.local", "/c.local", true},
      {"the root itself", R, 0, 0, "/vol/R/", "/", true},
      {"package member, live", F, 0, 0, "/vol/R/Q.pkg/P.pkg/f", "/Q.pkg/P.pkg/f", true},
      {"shadow row first", S, 0, IIDB_PATH_PREFER_SHADOW, "/vol/R/b/s-shadow", "/b/s-shadow",
       true},
      {"shadow row without it", S, 0, 0, "/vol/R/b/s", "/b/s", true},
      {"stage: no package on the way", A, 1, 0, "/vol/R/a", "/a", true},
      {"stage: file in P in Q", F, 1, 0, stage + hex(Q) + "/" + hex(P) + "/f",
       "/" + hex(Q) + "/" + hex(P) + "/f", false},
      {"stage: the package P", P, 1, 0, stage + hex(Q) + "/" + hex(P),
       "/" + hex(Q) + "/" + hex(P), false},
      {"stage: file in Q", Q1, 1, 0, stage + hex(Q) + "/q1", "/" + hex(Q) + "/q1", false},
      {"stage: weak package", W1, 1, 0, stage + hex(W) + "/w1", "/" + hex(W) + "/w1", false},
      {"stage: generation", GEN, 1, 0, stage + hex(GEN), "/" + hex(GEN), false},
      {"generation in the store", GEN, 0, 0, "/gs/32/a (conflict)", ")", false},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path, rel;
    ASSERT_GT(path_of(&ovd_, c.id, &path, c.stage, c.flags, &rel), 0);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(rel, c.rel);
    if (c.resolves) {
      uint64_t back = 0;
      // The relative part starts with a slash and is resolved from R, so this closes the circle
      // from id to path and back to the same id.
      EXPECT_EQ(iidb_get_item_id_for_path(&back, &ovd_, R, rel.c_str(), 0), 0);
      EXPECT_EQ(back, c.id);
    }
  }
  // GEN is in two cases, but the store is asked once: the staged path is built from the id alone.
  EXPECT_EQ(fakes_.genstore_asked, std::vector<std::string>{"a (conflict)"});
}

TEST_F(ItemTreeTest, PathResultCountsTheTerminator) {
  item_info none{};
  char buf[OVD_PATH_MAX];
  EXPECT_EQ(iidb_get_path_for_item(&none, buf, &ovd_, 0, nullptr, 0), 1);
  EXPECT_STREQ(buf, "/");
  // A record with a filename is its own first step: its name, not the row's, is used.
  owned_item rec;
  // The row of A is named "a" and lies directly in R. The record says parent B and another name,
  // and the result must follow the record for this first step and the rows from B upward.
  fill_node(rec, {A, B, "renamed", nullptr, kFile, 0, 0, 0, 0, 0});
  char* rel = nullptr;
  // "/vol/R/b/renamed" has 16 characters, and the terminator makes 17.
  EXPECT_EQ(iidb_get_path_for_item(rec.get(), buf, &ovd_, 0, &rel, 0), 17);
  EXPECT_STREQ(buf, "/vol/R/b/renamed");
  EXPECT_STREQ(rel, "/b/renamed");
}

TEST_F(ItemTreeTest, PathFailures) {
  // No row has the id 0x7777, so the walk from this item breaks off at its parent.
  put_node({0x70, 0x7777, "orphan", nullptr, kFile, 0, 0, 0, 0x70, 0});
  // A root-dir item that came with only a synced name: never a prefix.
  put_node({0x71, R, "/etc/", nullptr, kDir, kStateRootDir, 0, 0, 0x71, 0});
  put_node({0x72, 0x71, "passwd", nullptr, kFile, 0, 0, 0, 0x72, 0});
  // A registered root whose path climbs out.
  put_node({0x73, 0, "/X/", "/vol/../etc/", kDir, kStateRootDir, 0, 0, 0x73, 0}, 0x73);
  put_node({0x74, 0x73, "x", nullptr, kFile, 0, 0, 0, 0x74, 0}, 0x73);
  // A package whose ancestors never reach a root.
  put_node({0x7B, 0x7777, "pk", nullptr, kDir, kStatePkgRoot, 0, 0, 0x7B, 0});
  struct fail_case {
    const char* what;
    uint64_t id;
    int stage;
    const char* log;
  };
  // The logged id is the one at which the walk stopped, not always the one asked for. For 0x70 it
  // is the missing parent 0x7777, while for 0x7778 it is the item itself, because its own row is
  // the first one read.
  const fail_case cases[] = {
      {"below a remap entry", MC, 0, "iteration stopped at remap entry for 0x0000000000000027"},
      {"missing ancestor", 0x70, 0, "can't get parent 0x0000000000007777"},
      {"no such item", 0x7778, 0, "can't get parent 0x0000000000007778"},
      {"dead generation", DEADGEN, 0, "Asked for path for dead item 0x000000000000002a"},
      {"synced absolute name is no prefix", 0x72, 0, "refusing the name \"/etc/\""},
      {"escaping root path", 0x74, 0, "refusing the path \"/vol/../etc/\" of root"},
      {"stage walk without a root", 0x7B, 1,
       "can't walk up to the root passed 0x0000000000007777 from pkg-root 0x000000000000007b"},
  };
  for (const fail_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so that a message from an earlier case can't satisfy this
    // one.
    LogCapture log;
    std::string path;
    EXPECT_EQ(path_of(&ovd_, c.id, &path, c.stage), -1);
    EXPECT_TRUE(log.contains(c.log));
  }
  // An emulated cloud peer has no files at all.
  peer_state me;
  me.flags = kPeerFakeNbl;
  ovd_.this_peer = &me;
  std::string path;
  // The same item gives a path in the first test, so the peer's flag alone causes the failure.
  EXPECT_EQ(path_of(&ovd_, A, &path), -1);
  // ovd_ outlives the local peer, so the pointer is cleared before it would dangle.
  ovd_.this_peer = nullptr;
}

TEST_F(ItemTreeTest, HostileNamesAreRefused) {
  const std::string long_name(OVD_NAME_MAX + 1, 'n');
  const char* names[] = {"..", ".", "", "a/b", "/abs", long_name.c_str()};
  uint64_t id = 0x300;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Each bad name is tried twice: as the item's own name and, through the child at id + 0x80, as
    // a name further up. The six names use 0x300 to 0x305 and 0x380 to 0x385, so the two ranges
    // don't meet.
    put_node({id, R, name, nullptr, kFile, 0, 0, 0, id, 0});
    put_node({id + 0x80, id, "below", nullptr, kFile, 0, 0, 0, id + 0x80, 0});
    LogCapture log;
    std::string path;
    EXPECT_EQ(path_of(&ovd_, id, &path), -1);
    EXPECT_EQ(path_of(&ovd_, id + 0x80, &path), -1);
    EXPECT_TRUE(log.contains("refusing the name"));
    ++id;
  }
  // A name with a NUL inside it, and a hostile local name beside a harmless synced one.
  put_node({0x3F0, R, "okname", nullptr, kFile, 0, 0, 0, 0x3F0, 0});
  // The NUL is put in by SQL because a C string would end at it. The item is 0x3F0, 1008 in
  // decimal. Read as a C string the stored name would be a harmless "ok", so the check has to use
  // the stored length.
  ASSERT_EQ(exec("update item_table set filename = 'ok' || char(0) || '/../x' where item_id = "
                 "1008;"),
            SQLITE_OK);
  // The name on disk is the one that goes into the path, so it must be checked even though the
  // synced name is fine.
  put_node({0x3F1, R, "fine", "..", kFile, 0, 0, 0, 0x3F1, 0});
  for (uint64_t bad : {0x3F0, 0x3F1}) {
    std::string path;
    EXPECT_EQ(path_of(&ovd_, bad, &path), -1) << path;
  }
  // The limit is inclusive, and only "." and ".." are special among names made of dots. With the
  // explicit length of 3 the check sees the NUL after "a", which a search for the terminator would
  // take as the end of a valid name.
  EXPECT_TRUE(item_name_is_component("x"));
  EXPECT_TRUE(item_name_is_component(std::string(OVD_NAME_MAX, 'n').c_str()));
  EXPECT_TRUE(item_name_is_component("..."));
  EXPECT_FALSE(item_name_is_component(nullptr));
  EXPECT_FALSE(item_name_is_component("a\0b", 3));
}

TEST_F(ItemTreeTest, LongestPathFitsAndOneMoreByteFails) {
  // The prefix "/vol/R/" and a relative part of 4087 bytes make a path of 4093 characters, the
  // longest the buffer takes.
  uint64_t parent = R;
  // Each folder goes into the one before it. Fifteen levels of a slash and 255 bytes make 3840,
  // and the last slash with a name of 246 makes 247 more, 4087 in all. With the 6 characters of
  // "/vol/R" that is 4093. The sibling with 247 bytes is one over.
  for (int i = 0; i < 15; ++i) {
    const uint64_t id = 0x800 + i;
    put_node({id, parent, std::string(255, static_cast<char>('a' + i)).c_str(), nullptr, kDir, 0,
              0, 0, id, 0});
    parent = id;
  }
  put_node({0x8F0, parent, std::string(246, 'x').c_str(), nullptr, kFile, 0, 0, 0, 0x8F0, 0});
  put_node({0x8F1, parent, std::string(247, 'y').c_str(), nullptr, kFile, 0, 0, 0, 0x8F1, 0});
  std::string path;
  EXPECT_EQ(path_of(&ovd_, 0x8F0, &path), 4094);
  EXPECT_EQ(path.size(), 4093u);
  LogCapture log;
  EXPECT_EQ(path_of(&ovd_, 0x8F1, &path), -1);
  EXPECT_TRUE(log.contains("iidb_get_path_for_item: path too long"));
}

TEST_F(ItemTreeTest, GenerationPathsThatDoNotFitFail) {
  // GEN lies directly in the generation store: its path is the store's alone, and the buffer
  // holds at most OVD_PATH_MAX - 1 characters of it.
  fakes_.genstore_cuts = true;
  const std::string tail = "32/a (conflict)";
  // A path of OVD_PATH_MAX - 1 characters is refused although it would fit together with its
  // terminator. A longer path cut to the buffer has just that length too.
  const struct {
    size_t length;
    int result;
  } cases[] = {{OVD_PATH_MAX - 2, OVD_PATH_MAX - 1}, {OVD_PATH_MAX - 1, -1}, {OVD_PATH_MAX, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The two slashes, the run of g and the tail add up to exactly c.length.
    fakes_.genstore_dir = "/" + std::string(c.length - tail.size() - 2, 'g') + "/";
    std::string path;
    EXPECT_EQ(path_of(&ovd_, GEN, &path), c.result);
    if (c.result > 0) { EXPECT_EQ(path, fakes_.genstore_dir + tail); }
  }
}

// ---- Item ids of paths ----

TEST_F(ItemTreeTest, ItemIdsOfPaths) {
  // A name of exactly OVD_NAME_MAX bytes is found below, while the same name with one more byte is
  // an invalid path and not merely a missing item.
  const std::string at_limit(OVD_NAME_MAX, 'k');
  put_node({0x75, R, at_limit.c_str(), nullptr, kFile, 0, 0, 0, 0x75, 0});
  struct id_case {
    std::string path;
    int flags;
    int result;
    uint64_t id;
  };
  // Result 2 (ENOENT) means a well-formed path that names nothing, and 22 (EINVAL) a path that is
  // malformed. Empty components are skipped, so doubled and trailing slashes do no harm, but "."
  // and ".." are refused and never resolved: "/d/../a" fails although /a exists. A path other than
  // the empty one must begin with a slash.
  const id_case cases[] = {
      {"", 0, 0, R},
      {"/", 0, 0, R},
      {"/a", 0, 0, A},
      {"/a//", 0, 0, A},
      {"//d//e/e1/", 0, 0, E1},
      {"/c", 0, 0, C},
      {"/c.local", 0, 0, C},
      {"/b/s-shadow", 0, 0, S},  // only in the shadow table
      {"/" + at_limit, 0, 0, 0x75},
      {"/z", 0, 2, 0},
      {"/z", IIDB_PATH_WITH_DEAD, 0, Z},
      {"/nothing", 0, 2, 0},
      {"/a/under-a-file", 0, 2, 0},
      {"/A", 0, 2, 0},  // names match byte for byte
      {"a", 0, 22, 0},
      {"/" + at_limit + "k", 0, 22, 0},
      {"/..", 0, 22, 0},
      {"/d/../a", 0, 22, 0},
      {"/./a", 0, 22, 0},
  };
  for (const id_case& c : cases) {
    SCOPED_TRACE(c.path);
    uint64_t id = 0;
    EXPECT_EQ(iidb_get_item_id_for_path(&id, &ovd_, R, c.path.c_str(), c.flags), c.result);
    if (c.result == 0) { EXPECT_EQ(id, c.id); }
  }
  uint64_t id = 0;
  // Without a root the call is invalid, even for a path that would be found under R.
  EXPECT_EQ(iidb_get_item_id_for_path(&id, &ovd_, 0, "/a", 0), EINVAL);

  owned_item got;
  got.set_name("left over");  // released first
  // Unlike the id lookup, which gives 2 for "/z" unless IIDB_PATH_WITH_DEAD is passed, this one
  // returns the dead item with flags 0. Callers have to look at the state themselves.
  EXPECT_EQ(iidb_get_item_for_path(got.get(), &ovd_, R, "/z", 0), 0);
  EXPECT_EQ(got->item_id, Z);
  EXPECT_EQ(iidb_get_item_for_path(got.get(), &ovd_, R, "/d/e", 0), 0);
  EXPECT_STREQ(got->filename, "e");
  EXPECT_EQ(iidb_get_item_for_path(got.get(), &ovd_, R, "/none", 0), ENOENT);

  uint64_t root = 0;
  EXPECT_EQ(iidb_get_root_id_for_item_id(&ovd_, E1, &root, 0), 0);
  EXPECT_EQ(root, R);
  // An unknown item is no error here: the call succeeds and sets the root to 0, overwriting the R
  // left from the call before. Callers must test the root as well as the result.
  EXPECT_EQ(iidb_get_root_id_for_item_id(&ovd_, 0x7777, &root, 0), 0);
  EXPECT_EQ(root, 0u);
}

// A folder deleted and made again under the same name leaves its tombstone beside the new one;
// the tombstone comes first in the table.
TEST_F(ItemTreeTest, LiveItemWinsOverItsTombstone) {
  put_node({0x80, R, "x", nullptr, kDir, kStateDead, 0, 0, 0x80, 0});
  put_node({0x81, 0x80, "old", nullptr, kFile, kStateDead, 0, 0, 0x81, 0});
  put_node({0x82, R, "x", nullptr, kDir, 0, 0, 0, 0x82, 0});
  put_node({0x83, 0x82, "inner", nullptr, kFile, 0, 0, 0, 0x83, 0});
  // The same with the names on disk: the tombstone matches by name, the live one by its name on
  // disk.
  put_node({0x84, R, "y", nullptr, kFile, kStateDead, 0, 0, 0x84, 0});
  put_node({0x85, R, "y-synced", "y", kFile, 0, 0, 0, 0x85, 0});
  struct id_case {
    const char* path;
    int flags;
    int result;
    uint64_t id;
  };
  // The choice between live and dead is made at each component and isn't taken back. For "/x/old"
  // the live folder 0x82 is entered first, and since it has no "old" the lookup ends with 2,
  // although the tombstone 0x80 does have such a child.
  const id_case cases[] = {
      {"/x", 0, 0, 0x82},
      {"/x", IIDB_PATH_WITH_DEAD, 0, 0x82},
      {"/x/inner", 0, 0, 0x83},
      {"/x/inner", IIDB_PATH_WITH_DEAD, 0, 0x83},
      {"/x/old", IIDB_PATH_WITH_DEAD, 2, 0},
      {"/y", IIDB_PATH_WITH_DEAD, 0, 0x85},
      {"/z", IIDB_PATH_WITH_DEAD, 0, Z},  // a tombstone alone is still found
  };
  for (const id_case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
    uint64_t id = 0;
    EXPECT_EQ(iidb_get_item_id_for_path(&id, &ovd_, R, c.path, c.flags), c.result);
    if (c.result == 0) { EXPECT_EQ(id, c.id); }
  }
  owned_item got;
  // This lookup accepts dead items without a flag, so it too must be kept from entering the
  // tombstone of x.
  ASSERT_EQ(iidb_get_item_for_path(got.get(), &ovd_, R, "/x/inner", 0), 0);
  EXPECT_EQ(got->item_id, 0x83u);
}

// ---- Aggregates ----

TEST_F(ItemTreeTest, AggregateStates) {
  struct agg_case {
    const char* what;
    const char* sql;
    uint64_t id;
    int result;
    uint64_t total, present, in_cloud;
    bool has_in_cloud;
  };
  // The SQL of one case stays in force for the next ones. Q starts with members of 1000 bytes
  // (item 51) and 50 bytes. With 51 out of the cloud only 50 count as in the cloud, and while it
  // waits for data only 50 count as present. The 6 GiB member gives 6442450944 + 50, which a
  // 32-bit sum would lose.
  const agg_case cases[] = {
      {"file", "", A, 0, 100, 100, 0, false},
      {"package in the cloud", "", Q, 0, 1050, 1050, 1050, true},
      {"a member not in the cloud", "update item_table set state = 1024 where item_id = 51;", Q,
       0, 1050, 1050, 50, false},
      {"a member waiting for data", "update item_table set state = 1024 | 131072 where item_id = "
                                    "51;",
       Q, 0, 1050, 50, 50, false},
      {"6 GiB member", "update item_table set size = 6442450944, state = 1024 where item_id = 51;",
       Q, 0, 6442450994, 6442450994, 50, false},
      {"file in the cloud", "update item_table set state = 1048576 where item_id = 32;", A, 0, 100,
       100, 100, true},
      {"file being fetched", "update item_table set state = 1048576 | 64 where item_id = 32;", A,
       0, 100, 0, 100, true},
      {"no such item", "", 0x7777, 2, 0, 0, 0, false},
  };
  for (const agg_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.sql) { ASSERT_EQ(exec(c.sql), SQLITE_OK); }
    // state starts at 1 so that the check for 0 after a failure proves that the call cleared it.
    uint64_t state = 1, total = 0, present = 0, in_cloud = 0;
    ASSERT_EQ(iidb_get_aggregate_state_for_item_id(&ovd_, c.id, &state, &total, &present,
                                                   &in_cloud, 0),
              c.result);
    if (c.result != 0) {
      EXPECT_EQ(state, 0u);
      continue;
    }
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(in_cloud, c.in_cloud);
    // A package has the in-cloud bit only if no member lacks it. One member outside the cloud
    // clears it for the whole package.
    EXPECT_EQ((state & kStateInCloud) != 0, c.has_in_cloud);
  }
  uint64_t id = 9, state = 0, total = 0;
  EXPECT_EQ(iidb_get_aggregate_state_for_path(&id, &ovd_, R, "/Q.pkg", &state, &total), 0);
  EXPECT_EQ(id, Q);
  // The size set by the 6 GiB case of the loop is still in the table.
  EXPECT_EQ(total, 6442450994u);
  EXPECT_TRUE(state & kStatePkgRoot);
  // "/z" exists only as a dead item, which this query doesn't accept, and the id left from Q must
  // be reset to 0.
  EXPECT_EQ(iidb_get_aggregate_state_for_path(&id, &ovd_, R, "/z", &state, &total), ENOENT);
  EXPECT_EQ(id, 0u);
}

TEST_F(ItemTreeTest, FailedPathQueriesAreFailures) {
  // The shadow table is asked only when item_table has no such name.
  ASSERT_EQ(exec("drop table shadow_table;"), SQLITE_OK);
  uint64_t id = 0;
  EXPECT_EQ(iidb_get_item_id_for_path(&id, &ovd_, R, "/a", 0), 0);
  // The name isn't in item_table, so the missing shadow table is asked. The result must be -1 and
  // not ENOENT, or a caller would take a broken database for an absent item.
  EXPECT_EQ(iidb_get_item_id_for_path(&id, &ovd_, R, "/missing", 0), -1);
  ASSERT_EQ(exec("alter table item_table rename to gone;"), SQLITE_OK);
  uint64_t state = 0, total = 0;
  EXPECT_EQ(iidb_get_aggregate_state_for_item_id(&ovd_, Q, &state, &total, nullptr, nullptr, 0),
            -1);
  // An unknown item gives success with root 0, so a failed query needs a result of its own.
  EXPECT_EQ(iidb_get_root_id_for_item_id(&ovd_, A, &id, 0), -1);
  std::string path;
  EXPECT_EQ(path_of(&ovd_, A, &path), -1);
}

// ---- The item helpers that ask the db ----

TEST_F(ItemTreeTest, LocalConflicts) {
  put_node({0x76, R, "lonely", nullptr, kFile, kStateConflicted, 0, 0, 0x76, 0});
  put_node({0x77, R, "deadloser", nullptr, kFile, kStateConflicted, 0, 0, 0x77, 0});
  // The last field ties a generation to the item it lost to, here 0x77. As this one is dead, 0x77
  // no longer counts as conflicted.
  put_node({0x78, kGenParent, "gone", nullptr, kFile, kStateDead, 0, 0, 0x78, 0x77});
  put_node({0x79, R, "saved", nullptr, kFile, kStateConflicted, 0, 0, 0x79, 0});
  put_node({0x7A, 0x1, "alias0", nullptr, kFile, 0, 0, 0, 0x7A, 0x79});  // generation parent 1
  // The answer needs both the conflicted bit in the record passed in and a live loser in the db.
  // 0x76 has the bit but no loser at all.
  const struct {
    uint64_t id;
    uint64_t state;
    bool expect;
  } cases[] = {
      {A, kStateConflicted, true},  // GEN is its live loser
      {A, 0, false},                // not conflicted: the db is not asked
      {0x76, kStateConflicted, false},
      {0x77, kStateConflicted, false},
      {0x79, kStateConflicted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    item_info ii{};
    ii.item_id = c.id;
    ii.state = c.state;
    EXPECT_EQ(is_locally_conflicted(&ovd_, &ii), c.expect);
  }
}

TEST_F(ItemTreeTest, ItemListForPath) {
  struct list_case {
    const char* what;
    const char* path;
    int flags;
    std::vector<std::string> names;  // sorted
  };
  // A folder gives its direct children only: d lists "e" but not e1 below it. A package root
  // stands for itself, while a weak package is opened like a folder. With kItemListDefaultRoot the
  // path is relative to the root, and the name shown for S is that of its shadow row. The last
  // three cases all give an empty list, so a caller can't tell them apart.
  const list_case cases[] = {
      {"folder gives its children", "/vol/R/d", 0, {"d1", "e"}},
      {"folder itself", "/vol/R/d", kItemListFolderItself, {"d"}},
      {"file", "/vol/R/a", 0, {"a"}},
      {"package root", "/vol/R/Q.pkg", 0, {"Q.pkg"}},
      {"weak package gives its children", "/vol/R/W.pkg", 0, {"w1"}},
      {"weak package itself", "/vol/R/W.pkg", kItemListFolderItself, {"W.pkg"}},
      {"default root", "/b", kItemListDefaultRoot, {"b1", "s-shadow", "t"}},
      {"file deeper down", "/vol/R/d/e/e1", 0, {"e1"}},
      {"excluded", "/excluded/x", 0, {}},
      {"under no root", "/elsewhere/x", 0, {}},
      {"no such item", "/vol/R/nothing", 0, {}},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a wrong value because the count must be set to 0 when there is no list. Otherwise
    // the loop below would read through a null pointer.
    uint32_t n = 99;
    item_info* list = get_item_list_for_path(&ovd_, c.path, &n, c.flags);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n; ++i) names.push_back(list[i].filename);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    if (c.names.empty()) { EXPECT_EQ(list, nullptr); }
    free_item_list(list, n);
  }
}

TEST_F(ItemTreeTest, RootOfACollection) {
  owned_item member;
  fill_node(member, {0x55, 0, "/M/", "/vol/M/", kDir, kStateRootDir, 0, 0, 0x55, 0}, 0x55);
  // The membership goes into the record before it is written, so that the stored row carries it.
  ASSERT_EQ(add_item_to_collection(member.get(), 0x77), 0);
  put(member.get());
  const struct {
    uint64_t col;
    uint64_t root;
  } cases[] = {{0, R}, {0x77, 0x55}, {0x78, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.col);
    uint64_t root = 0;
    // The callback gets the collection to look for and the address for the answer, so root stays 0
    // unless a root matches.
    root_for_collection want{c.col, &root};
    // The result is 1 when a root matched and 0 when none did. Collection 0 gives the root R,
    // which was never put into a collection here.
    EXPECT_EQ(iidb_iterate_roots(&ovd_, match_root_for_collection_cb, &want, 0),
              c.root ? 1 : 0);
    EXPECT_EQ(root, c.root);
  }
}

}  // namespace
}  // namespace ovd
