/*
 * Checks how abstract and local paths map to each other, how a path is resolved to the root that
 * holds it, and how roots are loaded, added and started. RootsTest wraps the two mapping calls so
 * that a negative return becomes the text "<refused>", which lets whole tables of cases be
 * compared as strings. AddRootTest builds on it with a stored and loaded root, then clears the
 * recorded watcher calls so that its tests see just their own. Outcomes are read from three sides:
 * rows in the db, lookups through excluded(), and the calls collected in g_calls.
 */
#include "tracking/roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "port/xattr_helpers.h"
#include "support/log_capture.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "tracking/paths_map_fixture.h"

namespace ovd {
namespace {

using testing::g_calls;
using testing::LogCapture;
using testing::owned_item;
using testing::PathsMapTest;

namespace fs = std::filesystem;

class RootsTest : public PathsMapTest {
 protected:
  // Maps with a null owner to this user's own tree, or with a peer to that peer's collection
  // folder. The count handed back has to equal the string length, so it leaves out the terminator.
  std::string local(const char* abstract, peer_state* owner = nullptr) {
    char buf[OVD_PATH_MAX];
    int n = local_path_from_abstract(&ovd_, owner, abstract, buf, sizeof buf);
    if (n < 0) return "<refused>";
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
    return buf;
  }
  std::string abstract(const std::string& path) {
    char buf[OVD_PATH_MAX];
    int n = abstract_path_from_local(&ovd_, path.c_str(), buf, sizeof buf);
    if (n < 0) return "<refused>";
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
    return buf;
  }
  // Where $HOME/Library lands. The replacement applies to the whole component, so $HOME/LibraryX
  // stays an ordinary folder of home.
  std::string lib() { return home_ + "/appdata/Zarvin Computer"; }

  // Counts rows in any state, dead ones too, so an unchanged number shows that a call inserted
  // nothing.
  int64_t row_count() { return query_int("select count(*) from item_table;"); }
};

TEST_F(RootsTest, AbstractAndLocalPathsMapBothWays) {
  struct map_case {
    std::string abstract;
    std::string local;  // "<refused>" when the abstract path is refused
  };
  // An accepted result ends in one '/', whether or not the input did: /opt/x and /opt/x/ both give
  // /opt/x/. Components that are empty, "." or ".." are refused wherever they stand instead of
  // being normalised, so the result cannot climb out of its prefix.
  const map_case to_local[] = {
      {"$HOME/Library/Preferences", lib() + "/Preferences/"},
      {"$HOME/LibraryX", home_ + "/LibraryX/"},
      {"$DESKTOP/Work", home_ + "/Desktop/Work/"},
      {"$HOME/Desktops", home_ + "/Desktops/"},
      {"$HOME/a/", home_ + "/a/"},
      {"/opt/x", "/opt/x/"},
      {"/opt/x/", "/opt/x/"},
      // A prefix counts only when a '/' or the end follows it; a path with no known prefix
      // must be absolute.
      {"$HOMEX/a", "<refused>"},
      {"$DESKTOPS", "<refused>"},
      {"docs/a", "<refused>"},
      {"", "<refused>"},
      {"$HOME/../etc", "<refused>"},
      {"$HOME/./a", "<refused>"},
      {"$HOME//a", "<refused>"},
      {"$HOME/a/..", "<refused>"},
      {"/", "<refused>"},
  };
  for (const map_case& c : to_local) {
    SCOPED_TRACE(c.abstract);
    EXPECT_EQ(local(c.abstract.c_str()), c.local);
  }
  // In this direction the trailing slash is dropped, and the more specific prefix wins:
  // Desktop/Work below home becomes $DESKTOP/Work, not $HOME/Desktop/Work. A path that merely
  // begins with the characters of home, such as home_ + "x/y", comes back unchanged.
  const map_case to_abstract[] = {
      {"$HOME/Library/Preferences", lib() + "/Preferences"},
      {"$DESKTOP/Work", home_ + "/Desktop/Work"},
      {"$DESKTOP/Work", home_ + "/Desktop/Work/"},
      {"$HOME/Desktops", home_ + "/Desktops"},
      {"$HOME", home_},
      {"$HOME/x", home_ + "/x/"},
      {"/opt/x", "/opt/x/"},
      {home_ + "x/y", home_ + "x/y"},
      {"/", "/"},
  };
  for (const map_case& c : to_abstract) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(abstract(c.local), c.abstract);
  }
  // Eight bytes cannot hold the expanded path. The buffer must then hold an empty string, because
  // a cut path could name some other folder.
  char small[8];
  EXPECT_EQ(local_path_from_abstract(&ovd_, nullptr, "$HOME/abc", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

// With a unit-test root, just the last component of an abstract path is kept: $HOME/docs/Work
// becomes ut/Work/, and even the absolute /elsewhere/Tree/ becomes ut/Tree/. The mapping also
// creates the folder. A last component of ".." is still refused, since it would name the parent of
// the test root.
TEST_F(RootsTest, UnitTestModeMapsEveryAbstractPathBelowItsRoot) {
  const std::string ut = base_ + "/ut";
  ASSERT_EQ(init_paths_map(&ovd_, ut.c_str()), 0);
  EXPECT_EQ(ovd_.paths_map->unit_test_root, ut);
  EXPECT_EQ(local("$HOME/docs/Work"), ut + "/Work/");
  EXPECT_TRUE(fs::is_directory(ut + "/Work"));
  EXPECT_EQ(local("/elsewhere/Tree/"), ut + "/Tree/");
  EXPECT_EQ(local("$HOME/.."), "<refused>");
  EXPECT_EQ(abstract(ut + "/Work/"), "$UNITTESTS/Work");
}

// A peer's paths go below home_/Collections into a folder that carries the peer's user name, which
// the mapping creates. Until an identity supplies that name there is no place to map to, so the
// call refuses.
TEST_F(RootsTest, CollectionsOfOtherUsersNeedOneValidNamePerPart) {
  peer_state_ptr bob = create_peer_state(&ovd_);
  ASSERT_TRUE(bob);
  EXPECT_EQ(local("$HOME/Shared", bob.get()), "<refused>");  // no user name yet
  ASSERT_EQ(add_identity_to_peer(bob.get(), kIdentityPassword, 0, "bob", 4, "s", 1, nullptr, ""),
            0);
  EXPECT_EQ(local("$HOME/Shared", bob.get()), home_ + "/Collections/Ad-Hoc:bob/Shared/");
  EXPECT_TRUE(fs::is_directory(home_ + "/Collections/Ad-Hoc:bob/Shared"));

  peer_state_ptr evil = create_peer_state(&ovd_);
  // Joined after "Ad-Hoc:", this name would split into "Ad-Hoc:..", "..", ".." and ".config",
  // which leads from Collections up to home_/.config. The length passed with it counts the
  // terminator, as the 4 for "bob" does.
  const char name[] = "../../../.config";
  ASSERT_EQ(add_identity_to_peer(evil.get(), kIdentityPassword, 0, name, sizeof name, "s", 1,
                                 nullptr, ""),
            0);
  EXPECT_EQ(local("$HOME/Shared", evil.get()), "<refused>");
  // The refusal has to come before any folder is made, so not even the first component of the bad
  // name may be left on disk.
  EXPECT_FALSE(fs::exists(home_ + "/Collections/Ad-Hoc:.."));
  EXPECT_EQ(local("$HOME/..", bob.get()), "<refused>");
}

TEST_F(RootsTest, RelativePathsOfRoots) {
  struct rel_case {
    const char* root;
    const char* path;
    const char* rel;  // null: not inside
  };
  // An empty result and null mean different things: "/r" is the root itself and gives "", while
  // "/rx/a" lies outside and gives null. The slash that ends the root is kept at the start of the
  // result, so /r/a/b gives /a/b, and the root "/" gives /a for /a.
  const rel_case cases[] = {
      {"/r/", "/r/a/b", "/a/b"}, {"/r/", "/r", ""},     {"/r/", "/r/", "/"},
      {"/r/", "/rx/a", nullptr}, {"/r/", "/q/a", nullptr}, {"/", "/a", "/a"},
  };
  for (const rel_case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* rel = get_root_rel_path(c.root, c.path);
    if (c.rel == nullptr)
      EXPECT_EQ(rel, nullptr);
    else
      EXPECT_STREQ(rel, c.rel);
  }
}

TEST_F(RootsTest, ARootInTheTrieHasItsFoldersItsTagAndAnExcludedPrivateFolder) {
  const std::string r = base_ + "/new/root";  // made with its parents
  root_info rec;
  ASSERT_EQ(add_root_path_in_trie(&ovd_, &rec, r.c_str(), 0x77), 0);
  EXPECT_EQ(rec.root_id, 0x77u);
  EXPECT_EQ(rec.path, r + "/");
  const std::string own = r + "/.ovd/peer-T-v23";
  for (const std::string& d : {r, r + "/.ovd", own, own + "/stage", own + "/ftr"})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  struct ::stat st {};
  ASSERT_EQ(::stat((own + "/ftr").c_str(), &st), 0);
  // The volume id is the device number of the folder that holds ftr. Renames and hard links work
  // only within one device.
  EXPECT_EQ(rec.volume_id, static_cast<uint64_t>(st.st_dev));

  EXPECT_EQ(excluded(r).rc, 0);
  EXPECT_EQ(excluded(r).root_id, 0x77u);
  EXPECT_EQ(excluded(r + "/doc").rel, "/doc");
  // An rc of 1 marks the private folder and what lies in it as excluded, yet the root id is still
  // reported. A root id of 0 means that no root holds the path, as for the sibling whose name just
  // starts with the same characters.
  EXPECT_EQ(excluded(r + "/.ovd").rc, 1);
  EXPECT_EQ(excluded(own + "/ftr/x").rc, 1);
  EXPECT_EQ(excluded(own + "/ftr/x").root_id, 0x77u);
  EXPECT_EQ(excluded(r + "x/doc").root_id, 0u);

  // This stands last because a skip leaves the test, and the checks above do not depend on
  // extended attributes.
  if (!testing::user_xattrs_work(r)) {
    GTEST_SKIP() << "the file system refuses user extended attributes";
  }
  EXPECT_EQ(testing::read_attrs(r)["com.zarvin.ovd.prsid"], "person-7");
}

// The functions behave like snprintf: they return the full length even when the buffer is too
// small, so a return of at least the buffer size tells the caller that the text was cut. An
// unknown root id gives -1 instead.
TEST_F(RootsTest, PrivateFolderPathsHandBackTheLengthTheyNeed) {
  const std::string r = make_dir("r") + "/";
  root_info rec;
  ASSERT_EQ(add_root_path_in_trie(&ovd_, &rec, r.c_str(), 0x5), 0);
  const std::string ftr = r + ".ovd/peer-T-v23/ftr";
  const std::string stage = r + ".ovd/peer-T-v23/stage/";
  using fn = int (*)(ovd_state*, uint64_t, char*, size_t);
  struct dir_case {
    fn f;
    std::string want;
  };
  const dir_case cases[] = {{path_for_root_id, r}, {ftr_dir_for_root, ftr},
                            {stage_dir_for_root, stage}};
  for (const dir_case& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[OVD_PATH_MAX];
    // The first size just fits the text and its terminator, and the second is one byte short. The
    // third ends near the end of the root's own part, and the fourth cuts inside it.
    for (size_t size : {c.want.size() + 1, c.want.size(), r.size(), size_t{4}}) {
      SCOPED_TRACE(size);
      // With the buffer full of 'q', a missing terminator would let strlen run past size and fail
      // the check below.
      std::memset(buf, 'q', sizeof buf);
      const int n = c.f(&ovd_, 0x5, buf, size);
      ASSERT_EQ(n, static_cast<int>(c.want.size()));
      if (size > c.want.size())
        EXPECT_EQ(std::string(buf), c.want);
      else
        EXPECT_LT(std::strlen(buf), size);  // cut, never unterminated
    }
    EXPECT_EQ(c.f(&ovd_, 0x6, buf, sizeof buf), -1);
  }
}

TEST_F(RootsTest, ARenamedNestedRootStillResolvesItsPaths) {
  const std::string r = make_dir("r");
  root_info rec;
  ASSERT_EQ(add_root_path_in_trie(&ovd_, &rec, (r + "/").c_str(), 0x10), 0);
  ASSERT_EQ(add_root_path_in_trie(&ovd_, &rec, (r + "/sub/").c_str(), 0x11), 0);
  // Both roots contain this path; the deeper one must win.
  EXPECT_EQ(excluded(r + "/sub/f").root_id, 0x11u);
  // The nested root is renamed: put into the trie again at its new path.
  ASSERT_EQ(add_root_path_in_trie(&ovd_, &rec, (r + "/moved/").c_str(), 0x11), 0);
  EXPECT_EQ(rec.path, r + "/moved/");
  PathsMapTest::exclusion e = excluded(r + "/moved/f");
  EXPECT_EQ(e.rc, 0);
  EXPECT_EQ(e.root_id, 0x11u);
  EXPECT_EQ(e.rel, "/f");
  // The old entry must be gone from the trie, so a path below sub falls back to the outer root.
  // The record is replaced, not added, which is why two roots remain at the end.
  EXPECT_EQ(excluded(r + "/sub/f").root_id, 0x10u);
  char buf[OVD_PATH_MAX];
  ASSERT_GT(path_for_root_id(&ovd_, 0x11, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), r + "/moved/");
  EXPECT_EQ(ovd_.paths_map->roots.size(), 2u);
}

TEST_F(RootsTest, LoadingFromTheDbStartsOuterRootsFirstAndDropsDuplicates) {
  const std::string a = make_dir("a") + "/";
  const std::string b = make_dir("b") + "/";
  make_dir("a/sub/nest");
  // Loading hands this value to the watchers as the last event id.
  ovd_.max_event_id = 0x1234;
  put_root(0x30, b, "$HOME/b");
  put_root(0x31, a, "$HOME/a");
  put_root(0x32, a, "$HOME/a-again");
  put_root(0x33, base_ + "/dead/", "$HOME/dead", kStateDead);
  put_folder(0x40, 0x31, 0x31, "sub");
  // The nested root's row hangs under folder 0x40 and has just "nest" as its local name, so its
  // full path has to be put together from its parents: a, then sub, then nest.
  put_folder(0x41, 0x40, 0x41, "$HOME/a/sub/nest", kStateRootDir, "nest");
  LogCapture log;
  ASSERT_EQ(load_roots_from_iidb(&ovd_), 0);

  std::vector<uint64_t> order;
  for (const root_info& r : ovd_.paths_map->roots) order.push_back(r.root_id);
  // Of the two roots at a, the one the db hands over first wins.
  ASSERT_EQ(order.size(), 3u);
  const uint64_t winner = order[0];
  EXPECT_TRUE(winner == 0x31 || winner == 0x32);
  // The order follows the paths and not the ids: a, then a/sub/nest, then b, although b has the
  // lowest id, 0x30. An outer root is thus in place before the one nested in it.
  EXPECT_EQ(order, (std::vector<uint64_t>{winner, 0x41, 0x30}));
  EXPECT_TRUE(log.contains("have same path '" + a + "': ignoring the later"));
  ASSERT_EQ(g_calls.monitors.size(), 2u);  // the nested root has no watcher of its own
  EXPECT_EQ(g_calls.monitors[0].root_id, winner);
  EXPECT_EQ(g_calls.monitors[0].path, a);
  EXPECT_EQ(g_calls.monitors[0].last_event_id, 0x1234u);
  EXPECT_EQ(g_calls.monitors[1].root_id, 0x30u);
  EXPECT_FALSE(g_calls.mutex_was_held);
  EXPECT_EQ(excluded(a + "sub/nest/f").root_id, 0x41u);
  EXPECT_EQ(excluded(a + "sub/f").root_id, winner);
  EXPECT_FALSE(fs::exists(base_ + "/dead"));
}

// Gives each test a loaded root r whose rows describe known/deep/f.txt, while r/unknown exists on
// disk alone. Whether a folder inside a root has a row decides if it can be promoted or is
// refused.
class AddRootTest : public RootsTest {
 protected:
  void SetUp() override {
    RootsTest::SetUp();
    root_ = make_dir("r") + "/";
    make_dir("r/known/deep");
    make_dir("r/unknown");
    put_root(kRoot, root_, "$HOME/r");
    put_folder(kKnown, kRoot, kRoot, "known");
    put_folder(kDeep, kKnown, kRoot, "deep");
    owned_item f;
    testing::make_file(f, kFile, kDeep, "f.txt");
    f->root_id = kRoot;
    put(f.get());
    ASSERT_EQ(load_roots_from_iidb(&ovd_), 0);
    // Loading has started a watcher for the root. With the record cleared here, an empty monitors
    // list means that the test's own calls started none.
    g_calls = testing::paths_map_calls{};
  }
  // The stored record's state, names and collection memberships.
  struct stored {
    uint64_t state = 0, root_id = 0, change_id = 0;
    std::string filename, local;
    std::vector<uint64_t> collections;
    bool in(uint64_t c) const {
      return std::find(collections.begin(), collections.end(), c) != collections.end();
    }
  };
  // Copies the compared fields into strings and a vector, so the result outlives the item. Null
  // names become empty strings, and an item without memberships gives an empty list.
  stored read(uint64_t id) {
    owned_item it;
    stored s;
    EXPECT_EQ(get_by_id(id, it), 0);
    s.state = it->state;
    s.root_id = it->root_id;
    s.change_id = it->change_id;
    s.filename = it->filename ? it->filename : "";
    s.local = it->local_filename ? it->local_filename : "";
    if (const uint64_t* ids = item_positive_memberships(it.get()))
      s.collections.assign(ids, ids + it->pos_membership_count);
    return s;
  }
  static constexpr uint64_t kRoot = 0x50, kKnown = 0x51, kDeep = 0x52, kFile = 0x53;
  static constexpr uint64_t kShared = 0x54, kSharedDir = 0x55, kSharedFile = 0x56;
  std::string root_;
};

// The path is already a root, so its id comes back with no new row and no second watcher.
TEST_F(AddRootTest, AnExistingRootIsHandedBack) {
  const int64_t rows = row_count();
  uint64_t id = 0;
  ASSERT_EQ(add_root_at_path(&ovd_, root_.c_str(), &id, 0), 0);
  EXPECT_EQ(id, kRoot);
  EXPECT_EQ(row_count(), rows);
  EXPECT_TRUE(g_calls.monitors.empty());
}

// Promotion keeps the row and its id. The row gains the root bit, its filename becomes the
// abstract path, and the plain folder name is held in local_filename. Paths below it are from then
// on relative to the new root, so known/deep/f.txt gives /deep/f.txt. No watcher is started for a
// root nested in another.
TEST_F(AddRootTest, AKnownFolderIsPromotedToANestedRoot) {
  uint64_t id = 0;
  ASSERT_EQ(add_root_at_path(&ovd_, (root_ + "known").c_str(), &id, 0), 0);
  EXPECT_EQ(id, kKnown);
  stored k = read(kKnown);
  EXPECT_TRUE(k.state & kStateRootDir);
  EXPECT_EQ(k.filename, root_ + "known");  // its abstract path: outside home, itself
  EXPECT_EQ(k.local, "known");
  EXPECT_EQ(excluded(root_ + "known/deep/f.txt").root_id, kKnown);
  EXPECT_EQ(excluded(root_ + "known/deep/f.txt").rel, "/deep/f.txt");
  EXPECT_TRUE(g_calls.monitors.empty());
  // The same folder again is the root it now is.
  ASSERT_EQ(add_root_at_path(&ovd_, (root_ + "known/").c_str(), &id, 0), 0);
  EXPECT_EQ(id, kKnown);
}

TEST_F(AddRootTest, ANestedRootJoinsACollectionWithEverythingBelowIt) {
  // A nested root the db holds but the trie does not yet (as a remote update records one).
  put_folder(kShared, kRoot, kRoot, "$HOME/r/shared", kStateRootDir, "shared");
  put_folder(kSharedDir, kShared, kShared, "d");
  owned_item f;
  testing::make_file(f, kSharedFile, kSharedDir, "g.txt");
  f->root_id = kShared;
  put(f.get());
  make_dir("r/shared/d");
  constexpr uint64_t kCollection = 0x9000;
  uint64_t id = 0;
  ASSERT_EQ(add_root_at_path(&ovd_, (root_ + "shared").c_str(), &id, kCollection), 0);
  EXPECT_EQ(id, kShared);
  for (uint64_t member : {kShared, kSharedDir, kSharedFile}) {
    SCOPED_TRACE(member);
    stored m = read(member);
    EXPECT_TRUE(m.in(kCollection));
    EXPECT_GT(m.change_id, 0x1000u + member);  // a new change id, so that peers hear of it
  }
  // Membership spreads downwards from the added root; the outer root and the sibling folder stay
  // out.
  EXPECT_FALSE(read(kRoot).in(kCollection));
  EXPECT_FALSE(read(kKnown).in(kCollection));
  EXPECT_FALSE(g_calls.mutex_was_held);
}

TEST_F(AddRootTest, AFolderInNoRootBecomesANewStartedRoot) {
  const std::string top = base_ + "/top/fresh";  // made with its parents
  uint64_t id = 0;
  ASSERT_EQ(add_root_at_path(&ovd_, top.c_str(), &id, 0x9001), 0);
  ASSERT_NE(id, 0u);
  stored r = read(id);
  EXPECT_EQ(r.state, kStateRootDir);
  EXPECT_EQ(r.filename, top);  // outside home: itself
  // A root that lies in no other root stores its full path with a trailing slash here, unlike a
  // nested one, which stores its bare name.
  EXPECT_EQ(r.local, top + "/");
  EXPECT_EQ(r.root_id, id);
  EXPECT_EQ(r.change_id, id);
  EXPECT_TRUE(r.in(0x9001));
  ASSERT_EQ(g_calls.monitors.size(), 1u);
  EXPECT_EQ(g_calls.monitors[0].root_id, id);
  // A loaded root gets the stored max_event_id instead.
  EXPECT_EQ(g_calls.monitors[0].last_event_id, ~0ull);
  EXPECT_EQ(g_calls.member_notes, 1);
  EXPECT_FALSE(g_calls.mutex_was_held);
  EXPECT_EQ(excluded(top + "/x").root_id, id);

  const std::string in_home = home_ + "/Docs";
  ASSERT_EQ(add_root_at_path(&ovd_, in_home.c_str(), &id, 0), 0);
  EXPECT_EQ(read(id).filename, "$HOME/Docs");
}

TEST_F(AddRootTest, AFolderInsideARootThatTheDbDoesNotKnowIsRefused) {
  const int64_t rows = row_count();
  LogCapture log;
  // Starts at a value other than zero, so that the check below proves the refusal itself wrote 0.
  uint64_t id = 7;
  EXPECT_EQ(add_root_at_path(&ovd_, (root_ + "unknown").c_str(), &id, 0), -1);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(row_count(), rows);
  EXPECT_TRUE(g_calls.monitors.empty());
  EXPECT_TRUE(log.contains("before that folder is scanned"));
  // Once the scanner has it, the folder is promoted.
  put_folder(0x60, kRoot, kRoot, "unknown");
  ASSERT_EQ(add_root_at_path(&ovd_, (root_ + "unknown").c_str(), &id, 0), 0);
  EXPECT_EQ(id, 0x60u);
  EXPECT_TRUE(read(0x60).state & kStateRootDir);
}

// A root that already runs gets a refresh instead of a second watcher. For a plain folder, whose
// row gives no valid root path, start_root logs and still returns 0, so the log line and the empty
// monitors list are what shows that nothing was started.
TEST_F(AddRootTest, StartingARootAgainRefreshesItsWatcherOnly) {
  owned_item r;
  ASSERT_EQ(get_by_id(kRoot, r), 0);
  ASSERT_EQ(start_root(&ovd_, r.get(), 1), 0);
  EXPECT_TRUE(g_calls.monitors.empty());
  ASSERT_EQ(g_calls.refreshes.size(), 1u);
  EXPECT_EQ(g_calls.refreshes[0].root_id, kRoot);
  owned_item bad;
  ASSERT_EQ(get_by_id(kKnown, bad), 0);
  LogCapture log;
  ASSERT_EQ(start_root(&ovd_, bad.get(), 0), 0);
  EXPECT_TRUE(log.contains("invalid path for root 0x0000000000000051"));
  EXPECT_TRUE(g_calls.monitors.empty());
}

}  // namespace
}  // namespace ovd
