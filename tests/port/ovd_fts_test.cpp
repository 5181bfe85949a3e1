/*
 * Walks real folder trees with fts_open, fts_read and fts_close and checks the kind, path, level
 * and error of the visits. walk() records a complete walk as a list of Visit, and check_nesting()
 * verifies the bracketing of folders in that list and reduces it to a map from path to kind.
 * Entries of one folder come in no promised order, so tests with several children compare maps or
 * search, and only unbranched trees or lists of roots are compared in sequence. Tests that alter
 * the tree or an entry between two reads call fts_read themselves.
 */
#include "port/ovd_fts.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "port/ovd_files.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace ovd {
namespace {

using ovd::testing::TempDir;

// A copy of the fields under test. Entries belong to the walk and can be changed by the next
// fts_read, so a list of fts_entry pointers would not keep what each visit said.
struct Visit {
  int kind;
  std::string path;
  int level;
  int err;
  bool operator==(const Visit& o) const {
    return kind == o.kind && path == o.path && level == o.level && err == o.err;
  }
};

// Used by gtest to print a failed comparison, and by describe() to turn a list into text.
std::ostream& operator<<(std::ostream& os, const Visit& v) {
  return os << "{" << v.kind << " " << v.path << " L" << v.level << " e" << v.err << "}";
}

// Walks to the end, with paths relative to base.
std::vector<Visit> walk(const std::vector<std::string>& roots, int options,
                        const std::string& base) {
  // Holds pointers into the strings of roots, which therefore must stay alive, and ends with the
  // null pointer that marks the end of the list.
  std::vector<const char*> argv;
  for (const auto& r : roots) argv.push_back(r.c_str());
  argv.push_back(nullptr);
  fts_handle* w = fts_open(argv.data(), options);
  EXPECT_NE(w, nullptr);
  std::vector<Visit> out;
  if (w == nullptr) return out;
  // Set to a wrong value before each read, so that the 0 checked after the loop can only come from
  // fts_read itself.
  errno = EBADF;
  while (fts_entry* e = fts_read(w)) {
    // Cuts base off the front, so expected paths don't depend on the name of the temporary folder.
    // A path that doesn't start with base is kept whole and shows up as a mismatch.
    std::string p = e->path.compare(0, base.size(), base) == 0 ? e->path.substr(base.size())
                                                              : e->path;
    out.push_back({e->kind, p, e->level, e->err});
    // Stops a walk that would never end, for instance one that follows root/a/loop. The read after
    // the loop then still returns an entry and fails the test.
    if (out.size() > 10000) break;
    errno = EBADF;
  }
  EXPECT_EQ(errno, 0) << "the end of a walk must not look like a failure";
  EXPECT_EQ(fts_read(w), nullptr) << "a finished walk starts again";
  fts_close(w);
  return out;
}

// Checks that each directory's first and last visit bracket exactly the entries below it,
// and returns path -> kind of the first visit.
std::map<std::string, int> check_nesting(const std::vector<Visit>& visits) {
  std::map<std::string, int> kinds;
  // Folders that still wait for their post-visit, with the index of their first visit.
  std::map<std::string, size_t> open_at;
  for (size_t i = 0; i < visits.size(); ++i) {
    const Visit& v = visits[i];
    if (v.kind == FTS_KIND_DIR_POST) {
      auto it = open_at.find(v.path);
      EXPECT_NE(it, open_at.end()) << "post-visit without a visit: " << v.path;
      if (it == open_at.end()) continue;
      // Everything between the two visits must start with the folder's path and a slash. The slash
      // counts: without it "root/ab" would pass as lying inside "root/a".
      for (size_t j = it->second + 1; j < i; ++j) {
        EXPECT_EQ(visits[j].path.compare(0, v.path.size() + 1, v.path + "/"), 0)
            << visits[j].path << " appears inside " << v.path;
      }
      // Removed once closed, so a second post-visit of the same folder is reported as well.
      open_at.erase(it);
      continue;
    }
    // Only a post-visit may repeat a path. A folder reported as unreadable comes after its own
    // first visit with the same path, so lists with such a folder don't belong here.
    EXPECT_TRUE(kinds.emplace(v.path, v.kind).second) << "visited twice: " << v.path;
    if (v.kind == FTS_KIND_DIR) open_at[v.path] = i;
  }
  EXPECT_TRUE(open_at.empty()) << "a directory without its post-visit";
  return kinds;
}

class Walk : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it. The leading :: is needed
  // to reach the system call, since the member has the same name.
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(tmp.sub(rel).c_str(), 0755), 0) << rel; }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), tmp.sub(rel).c_str()), 0) << rel;
  }
  // root/{a/{f1, b/{f2}}, c, e/, link-a -> a, dangling -> nowhere}, outside/{secret}
  void build_tree() {
    // Eleven entries lie at or below root, links included; the counts in the tests rest on this,
    // so a new entry here means new numbers there.
    mkdir("root");
    mkdir("root/a");
    mkdir("root/a/b");
    mkdir("root/e");
    mkdir("outside");
    tmp.write_file("root/a/f1", "1");
    tmp.write_file("root/a/b/f2", "22");
    tmp.write_file("root/c", "c");
    tmp.write_file("outside/secret", "s");
    link("a", "root/link-a");
    // The links cover different dangers: link-out leaves the tree, dangling has no target, and
    // loop leads from root/a back to root, so following it would never end.
    link(tmp.sub("outside"), "root/link-out");
    link("nowhere", "root/dangling");
    link("..", "root/a/loop");
  }
  // Ends in a slash, so that a path cut by it starts with "root" and not with "/root".
  std::string base() const { return tmp.path() + "/"; }
  TempDir tmp;
};

TEST_F(Walk, EmptySubdirectoryOrder) {
  mkdir("root");
  mkdir("root/sub");
  // With a single child there is only one valid order, so the whole sequence can be compared.
  std::vector<Visit> want = {
      {FTS_KIND_DIR, "root", 0, 0},
      {FTS_KIND_DIR, "root/sub", 1, 0},
      {FTS_KIND_DIR_POST, "root/sub", 1, 0},
      {FTS_KIND_DIR_POST, "root", 0, 0},
  };
  EXPECT_EQ(walk({tmp.sub("root")}, 0, base()), want);
  // A trailing separator on the root does not double the separator of its children.
  std::vector<Visit> got = walk({tmp.sub("root/")}, 0, base());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].path, "root/sub");
}

TEST_F(Walk, KindsLevelsAndLinksNeverFollowed) {
  build_tree();
  std::vector<Visit> visits = walk({tmp.sub("root")}, 0, base());
  std::map<std::string, int> kinds = check_nesting(visits);
  // A link is FTS_KIND_OTHER wherever it points: to a folder, outside the tree, or nowhere.
  std::map<std::string, int> want = {
      {"root", FTS_KIND_DIR},          {"root/a", FTS_KIND_DIR},
      {"root/a/b", FTS_KIND_DIR},      {"root/a/b/f2", FTS_KIND_FILE},
      {"root/a/f1", FTS_KIND_FILE},    {"root/a/loop", FTS_KIND_OTHER},
      {"root/c", FTS_KIND_FILE},       {"root/e", FTS_KIND_DIR},
      {"root/link-a", FTS_KIND_OTHER}, {"root/link-out", FTS_KIND_OTHER},
      {"root/dangling", FTS_KIND_OTHER},
  };
  EXPECT_EQ(kinds, want);
  for (const Visit& v : visits) {
    // With base cut off and the root at level 0, the level equals the number of slashes:
    // "root/a/b/f2" has three and lies at level 3.
    EXPECT_EQ(v.level, static_cast<int>(std::count(v.path.begin(), v.path.end(), '/')))
        << v.path;
  }
  EXPECT_EQ(visits.front(), (Visit{FTS_KIND_DIR, "root", 0, 0}));
  EXPECT_EQ(visits.back(), (Visit{FTS_KIND_DIR_POST, "root", 0, 0}));
}

TEST_F(Walk, StatusOfEntries) {
  build_tree();
  // The hard link gives root/c and root/e/c2 one inode with a link count of 2, a value that a
  // guessed count of 1 would miss.
  ASSERT_EQ(::link(tmp.sub("root/c").c_str(), tmp.sub("root/e/c2").c_str()), 0);
  std::string root = tmp.sub("root");
  const char* roots[] = {root.c_str(), nullptr};
  fts_handle* w = fts_open(roots, 0);
  ASSERT_NE(w, nullptr);
  int checked = 0;
  while (fts_entry* e = fts_read(w)) {
    struct ::stat st;
    // lstat and not stat, since the walk reports on a link itself and not on its target.
    ASSERT_EQ(::lstat(e->path.c_str(), &st), 0) << e->path;
    EXPECT_EQ(e->ino, st.st_ino) << e->path;
    // The entry keeps 32 bits of the device number, so the system's wider value is narrowed before
    // comparing.
    EXPECT_EQ(e->dev, static_cast<uint32_t>(st.st_dev)) << e->path;
    EXPECT_EQ(e->nlink, st.st_nlink) << e->path;
    if (e->name == "c2") {
      EXPECT_EQ(e->nlink, 2u);
    }
    std::string last = e->path.substr(e->path.rfind('/') + 1);
    EXPECT_EQ(e->name, last);
    ++checked;
  }
  fts_close(w);
  // The tree has eleven entries and c2 makes twelve. The count ensures that the checks in the loop
  // were not skipped by a walk that ended early.
  EXPECT_EQ(checked, 12 + 4);  // every entry, and the post-visits of root, a, b and e
}

TEST_F(Walk, Options) {
  build_tree();
  std::vector<Visit> no_stat = walk({tmp.sub("root")}, FTS_OPT_NO_STAT, base());
  std::map<std::string, int> kinds = check_nesting(no_stat);
  EXPECT_EQ(kinds["root"], FTS_KIND_DIR);
  EXPECT_EQ(kinds["root/a/b"], FTS_KIND_DIR);
  // Without status, a regular file is only known as skipped, while folders and links must still be
  // told apart, or the walk could not know what to enter.
  EXPECT_EQ(kinds["root/a/f1"], FTS_KIND_STAT_SKIPPED);
  EXPECT_EQ(kinds["root/c"], FTS_KIND_STAT_SKIPPED);
  EXPECT_EQ(kinds["root/link-a"], FTS_KIND_OTHER);
  EXPECT_EQ(kinds["root/link-out"], FTS_KIND_OTHER);
  EXPECT_EQ(kinds.size(), 11u);

  std::vector<Visit> dots = walk({tmp.sub("root")}, FTS_OPT_SEE_DOT, base());
  kinds = check_nesting(dots);
  for (const char* dir : {"root", "root/a", "root/a/b", "root/e"}) {
    EXPECT_EQ(kinds[std::string(dir) + "/."], FTS_KIND_DOT) << dir;
    EXPECT_EQ(kinds[std::string(dir) + "/.."], FTS_KIND_DOT) << dir;
  }
  // Each of the four folders adds "." and "..", eight entries on top of the eleven. They are only
  // reported, not entered, or check_nesting would see paths twice.
  EXPECT_EQ(kinds.size(), 11u + 8u);
}

TEST_F(Walk, RootsInOrderWithMissingAndLinkedRoots) {
  build_tree();
  mkdir("second");
  // Roots come in the order given, each at level 0. A missing root is reported with its errno and
  // does not end the walk.
  std::vector<Visit> want = {
      {FTS_KIND_DIR, "root/e", 0, 0},
      {FTS_KIND_DIR_POST, "root/e", 0, 0},
      {FTS_KIND_NO_STAT, "missing", 0, ENOENT},
      {FTS_KIND_OTHER, "root/link-a", 0, 0},  // a linked root is not followed either
      {FTS_KIND_FILE, "root/c", 0, 0},
      {FTS_KIND_DIR, "second", 0, 0},
      {FTS_KIND_DIR_POST, "second", 0, 0},
  };
  EXPECT_EQ(walk({tmp.sub("root/e"), tmp.sub("missing"), tmp.sub("root/link-a"),
                  tmp.sub("root/c"), tmp.sub("second")},
                 0, base()),
            want);

  errno = 0;
  EXPECT_EQ(fts_open(nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A list that holds nothing but its end marker is refused just like a null list.
  const char* none[] = {nullptr};
  EXPECT_EQ(fts_open(none, 0), nullptr);
  EXPECT_EQ(fts_read(nullptr), nullptr);
}

TEST_F(Walk, SameDeviceWalkEntersEveryLevelWithAndWithoutStatus) {
  mkdir("root");
  mkdir("root/a");
  mkdir("root/a/b");
  tmp.write_file("root/a/b/file", "x");
  // Staying on one device requires comparing device numbers even when status is not asked for. Two
  // levels below the root show that the combination doesn't stop the walk too early.
  for (int options : {FTS_OPT_SAME_DEV, FTS_OPT_SAME_DEV | FTS_OPT_NO_STAT}) {
    SCOPED_TRACE(::testing::Message() << "options=" << options);
    std::map<std::string, int> kinds = check_nesting(walk({tmp.sub("root")}, options, base()));
    std::map<std::string, int> want = {
        {"root", FTS_KIND_DIR},
        {"root/a", FTS_KIND_DIR},
        {"root/a/b", FTS_KIND_DIR},
        {"root/a/b/file",
         (options & FTS_OPT_NO_STAT) != 0 ? FTS_KIND_STAT_SKIPPED : FTS_KIND_FILE},
    };
    EXPECT_EQ(kinds, want);
  }
}

TEST_F(Walk, LinkedRootIsNeverEnteredHoweverItIsWritten) {
  build_tree();
  // To the system, a trailing slash means the folder behind the link, so even lstat would follow
  // it. The walk must recognise the link all the same and report the path as it was written.
  for (const char* written : {"root/link-a", "root/link-a/", "root/link-a//"}) {
    for (int options : {0, FTS_OPT_NO_STAT, FTS_OPT_SAME_DEV | FTS_OPT_NO_STAT}) {
      SCOPED_TRACE(::testing::Message() << written << " options=" << options);
      std::vector<Visit> want = {{FTS_KIND_OTHER, written, 0, 0}};
      EXPECT_EQ(walk({tmp.sub(written)}, options, base()), want);
    }
  }
}

TEST_F(Walk, ChildPathsAtTheLengthLimit) {
  // Folders deep enough that names below the last one reach OVD_PATH_MAX; made relative to
  // each other, since the whole path is too long for one call to take.
  mkdir("root");
  std::string deep = tmp.sub("root");
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string level(200, 'd');
  // Goes down while another level still leaves room for a slash and a name of 20 characters.
  // Afterwards between 20 and 220 characters remain for the name, which stays below the usual
  // Linux limit of 255.
  while (deep.size() + 1 + level.size() + 1 + 20 < OVD_PATH_MAX) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
    // Opens the next level relative to the current one before closing it, so the full path is
    // never handed to a system call.
    int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + level;
  }
  // The longest path that fits, counting its NUL, and one byte more.
  const std::string fits(OVD_PATH_MAX - 1 - deep.size() - 1, 'f');
  const std::string too_long(fits.size() + 1, 'g');
  for (const std::string& name : {fits, too_long}) {
    int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  ASSERT_EQ((deep + "/" + fits).size(), OVD_PATH_MAX - 1);

  for (int options : {0, FTS_OPT_NO_STAT}) {
    SCOPED_TRACE(::testing::Message() << "options=" << options);
    std::map<std::string, std::pair<int, int>> got;  // name -> kind, err
    for (const Visit& v : walk({tmp.sub("root")}, options, base())) {
      std::string name = v.path.substr(v.path.rfind('/') + 1);
      // Only the two files matter here; the folders above them are left out of the comparison.
      if (name == fits || name == too_long) got[name] = {v.kind, v.err};
    }
    std::map<std::string, std::pair<int, int>> want = {
        {fits, {options == 0 ? FTS_KIND_FILE : FTS_KIND_STAT_SKIPPED, 0}},
        {too_long, {FTS_KIND_NO_STAT, ENAMETOOLONG}},
    };
    EXPECT_EQ(got, want);
  }
  // Out of reach of a removal by full path.
  EXPECT_EQ(::unlinkat(fd, too_long.c_str(), 0), 0);
  ::close(fd);
}

// Steps a walk of root until the entry at rel is returned.
fts_entry* read_until(fts_handle* w, const std::string& path) {
  // The entry returned still belongs to the walk and is valid for inspection only until the next
  // read. A null result means the walk ended without reaching path.
  while (fts_entry* e = fts_read(w)) {
    if (e->path == path) return e;
  }
  return nullptr;
}

TEST_F(Walk, DirectoryRemovedMidWalkIsReportedUnreadable) {
  mkdir("root");
  mkdir("root/sub");
  mkdir("root/sub/inner");
  std::string root = tmp.sub("root");
  const char* roots[] = {root.c_str(), nullptr};
  fts_handle* w = fts_open(roots, 0);
  ASSERT_NE(w, nullptr);
  fts_entry* inner = read_until(w, tmp.sub("root/sub/inner"));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind, FTS_KIND_DIR);
  // At this point inner has been returned but its contents have not been read. Its next visit is
  // therefore the failed attempt to open it, which takes the place of the post-visit, and the
  // parents finish normally.
  ASSERT_EQ(::rmdir(tmp.sub("root/sub/inner").c_str()), 0);

  std::vector<Visit> rest;
  while (fts_entry* e = fts_read(w)) rest.push_back({e->kind, e->path.substr(base().size()),
                                                    e->level, e->err});
  fts_close(w);
  std::vector<Visit> want = {
      {FTS_KIND_DIR_UNREADABLE, "root/sub/inner", 2, ENOENT},
      {FTS_KIND_DIR_POST, "root/sub", 1, 0},
      {FTS_KIND_DIR_POST, "root", 0, 0},
  };
  EXPECT_EQ(rest, want);
}

TEST_F(Walk, DirectoryReplacedByALinkMidWalkIsNotEntered) {
  build_tree();
  mkdir("root/x");
  // outside needs its own b: once root/a is a link to outside, the path root/a/b leads to
  // outside/b and opening it by name would succeed. Only then does the test show that the walk
  // notices the exchange.
  mkdir("outside/b");
  mkdir("outside/x");
  tmp.write_file("outside/b/secret-b", "s");
  tmp.write_file("outside/x/secret-x", "s");
  // Once the walk has returned `stop`, `moved` is renamed away and a link to outside takes
  // its place: the walk must not list anything of outside.
  const struct {
    const char* what;
    const char* stop;
    const char* moved;
  } cases[] = {
      {"the directory itself", "root/x", "root/x"},
      {"a parent of the directory", "root/a/b", "root/a"},
  };
  std::string root = tmp.sub("root");
  const char* roots[] = {root.c_str(), nullptr};
  for (const auto& c : cases) {
    for (int options : {0, FTS_OPT_NO_STAT}) {
      SCOPED_TRACE(::testing::Message() << c.what << " options=" << options);
      fts_handle* w = fts_open(roots, options);
      ASSERT_NE(w, nullptr);
      fts_entry* stop = read_until(w, tmp.sub(c.stop));
      ASSERT_NE(stop, nullptr);
      ASSERT_EQ(stop->kind, FTS_KIND_DIR);
      ASSERT_EQ(::rename(tmp.sub(c.moved).c_str(), tmp.sub("moved").c_str()), 0);
      link(tmp.sub("outside"), c.moved);
      fts_entry* next = fts_read(w);
      ASSERT_NE(next, nullptr);
      // The walk hands out the same entry again with its kind and err changed, so a caller that
      // keeps the pointer sees the new state.
      EXPECT_EQ(next, stop);
      EXPECT_EQ(next->kind, FTS_KIND_DIR_UNREADABLE);
      EXPECT_NE(next->err, 0);
      // The rest of the walk may report errors of its own, but no path may contain "secret", the
      // name of the files planted in outside.
      while (fts_entry* e = fts_read(w)) {
        EXPECT_EQ(e->path.find("secret"), std::string::npos) << "walked through a link";
      }
      fts_close(w);
      // Removes the link and puts the folder back, so that the next round starts with the same
      // tree.
      ASSERT_EQ(::unlink(tmp.sub(c.moved).c_str()), 0);
      ASSERT_EQ(::rename(tmp.sub("moved").c_str(), tmp.sub(c.moved).c_str()), 0);
    }
  }
}

// run_unprivileged hands back a string, so the visits are flattened to text and compared in that
// form.
std::string describe(const std::vector<Visit>& visits) {
  std::ostringstream os;
  for (const Visit& v : visits) os << v;
  return os.str();
}

TEST_F(Walk, DirectoryWithoutReadPermission) {
  mkdir("root");
  mkdir("root/locked");
  tmp.write_file("root/locked/f", "x");
  // Lets the unprivileged user pass through the temporary folder, so that root/locked is the only
  // obstacle.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.sub("root/locked").c_str(), 0), 0);
  // The locked folder is first announced like any other. The failure shows only when it is opened,
  // and FTS_KIND_DIR_UNREADABLE then stands in for the post-visit.
  std::vector<Visit> want = {
      {FTS_KIND_DIR, "root", 0, 0},
      {FTS_KIND_DIR, "root/locked", 1, 0},
      {FTS_KIND_DIR_UNREADABLE, "root/locked", 1, EACCES},
      {FTS_KIND_DIR_POST, "root", 0, 0},
  };
  ovd::testing::UnprivilegedRun run =
      ovd::testing::run_unprivileged([&] { return describe(walk({tmp.sub("root")}, 0, base())); });
  if (!run.ran) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.output, describe(want));
}

TEST_F(Walk, SkipInstructionAndEarlyClose) {
  build_tree();
  std::string root = tmp.sub("root");
  const char* roots[] = {root.c_str(), nullptr};
  fts_handle* w = fts_open(roots, 0);
  ASSERT_NE(w, nullptr);
  std::vector<std::string> seen;
  while (fts_entry* e = fts_read(w)) {
    seen.push_back(e->path.substr(base().size()) + ":" + std::to_string(e->kind));
    // The instruction is written into the entry just returned and takes effect on the following
    // fts_read, so it has to be set before reading on.
    if (e->name == "a" && e->kind == FTS_KIND_DIR) e->instr = FTS_INSTR_SKIP;
  }
  fts_close(w);
  // rfind with position 0 tests for a prefix: it gives 0 only if the text starts with "root/a/".
  for (const auto& s : seen) EXPECT_NE(s.rfind("root/a/", 0), 0u) << "entered a skipped dir: " << s;
  // These two checks spell kinds as plain numbers, so they break when the values of the FTS_KIND
  // constants change.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "root/a:1"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "root/a:6"), seen.end());

  // Closed in the middle of a deep, wide tree, and right after opening: nothing may leak.
  for (int i = 0; i < 500; ++i) tmp.write_file("root/a/b/w" + std::to_string(i), "");
  // The tree now has more than 500 entries, so even after 300 reads the walk is still under way
  // when it is closed.
  for (int stop_after : {0, 1, 5, 300}) {
    fts_handle* part = fts_open(roots, 0);
    ASSERT_NE(part, nullptr);
    for (int i = 0; i < stop_after; ++i) ASSERT_NE(fts_read(part), nullptr);
    fts_close(part);
  }
  fts_close(nullptr);
}

TEST(WalkDevices, SameDeviceOptionStaysOnTheRootsDevice) {
  // /dev usually has other file systems mounted below it (pts, shm, mqueue).
  struct ::stat top;
  ASSERT_EQ(::lstat("/dev", &top), 0);
  std::string mounted;
  DIR* d = ::opendir("/dev");
  ASSERT_NE(d, nullptr);
  while (struct ::dirent* e = ::readdir(d)) {
    std::string p = std::string("/dev/") + e->d_name;
    struct ::stat st;
    // Skipping names that start with a dot leaves out "." and "..". A differing device number
    // marks a folder as the mount point of another file system.
    if (e->d_name[0] != '.' && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev != top.st_dev) {
      mounted = p;
      break;
    }
  }
  ::closedir(d);
  if (mounted.empty()) GTEST_SKIP() << "no other file system below /dev here";
  const char* roots[] = {"/dev", nullptr};
  fts_handle* w = fts_open(roots, FTS_OPT_SAME_DEV);
  ASSERT_NE(w, nullptr);
  bool saw_mount = false;
  while (fts_entry* e = fts_read(w)) {
    if (e->path == mounted) {
      saw_mount = true;
      // The mount point itself is still reported as a folder; the option only keeps the walk from
      // going below it.
      EXPECT_EQ(e->kind, FTS_KIND_DIR);
    }
    EXPECT_NE(e->path.rfind(mounted + "/", 0), 0u) << "crossed into " << e->path;
  }
  fts_close(w);
  // Without this, a walk that never came to the mount point would pass as one that stayed out of
  // it.
  EXPECT_TRUE(saw_mount);
}

}  // namespace
}  // namespace ovd
