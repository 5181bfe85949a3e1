/*
 * Exercises path rules end to end on real temp folders: loading from and saving to a file, adding,
 * merging, matching and removing. Rules are built as fixed-size records and reach the code either
 * as raw file bytes or through the add and remove calls; the outcome is read from the in-memory
 * table or by asking whether a path is excluded. The fixture's init has already put a default rule
 * in the table, so tests compare sizes with an earlier count or clear the table first. Removal
 * tests also read the recorded scans, which start empty for each test.
 */
#include "tracking/path_rules.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tracking/paths_map_fixture.h"

namespace ovd {
namespace {

using testing::LogCapture;
using testing::PathsMapTest;

// The zeroed record and the size - 1 limit keep the path NUL-terminated; a longer path is cut
// silently, so tests that need a full or unterminated field fill it themselves.
path_rule make_rule(uint32_t flags, int32_t kind, const std::string& path) {
  path_rule r{};
  r.flags = flags;
  r.match_kind = kind;
  std::strncpy(r.path, path.c_str(), sizeof r.path - 1);
  return r;
}

std::string rules_file(const ovd_state& ovd) { return ovd.data_dir + "/path_rules_v1"; }

// A failed ASSERT returns from this helper only, so the calling test carries on after it.
void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The file has no header: it is the records' memory image back to back, so any change to the
// record layout changes the format too.
std::string as_bytes(const std::vector<path_rule>& rules) {
  return std::string(reinterpret_cast<const char*>(rules.data()), rules.size() * sizeof(path_rule));
}

// Substring rules named r0, r1, ... of kind 2.
std::vector<path_rule> numbered_rules(size_t n) {
  std::vector<path_rule> v;
  for (size_t i = 0; i < n; ++i) v.push_back(make_rule(1, 2, "r" + std::to_string(i)));
  return v;
}

class PathRulesTest : public PathsMapTest {
 protected:
  // The table as loaded from the file alone (without the default rule).
  std::vector<path_rule> load_only() {
    // A new map drops the default rule from the fixture's init, so what remains comes from the
    // file. The new map stays in place for later calls in the test.
    ovd_.paths_map.reset(new paths_map());
    EXPECT_EQ(load_path_rules(&ovd_), 0);
    return ovd_.paths_map->rules;
  }
  std::vector<path_rule>& rules() { return ovd_.paths_map->rules; }
};

TEST_F(PathRulesTest, LoadKeepsWholeRecordsAndCapsTheCount) {
  struct load_case {
    size_t records;
    size_t extra_bytes;
    size_t want;
    const char* warning;  // or null
  };
  // The second case is 10 * 268 + 1 = 2681 bytes: the odd byte is dropped with a warning and the
  // ten whole records are kept. The third is one record over the limit of 1000, and the first 1000
  // survive.
  const load_case cases[] = {
      {10, 0, 10, nullptr},
      {10, 1, 10, "not an even multiple of 268"},
      {1001, 0, 1000, "too many path rules! (1001,"},
  };
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.records);
    std::string bytes = as_bytes(numbered_rules(c.records)) + std::string(c.extra_bytes, 'z');
    write_bytes(rules_file(ovd_), bytes);
    // One capture per case, so a warning cannot count for the next one.
    LogCapture log;
    std::vector<path_rule> got = load_only();
    ASSERT_EQ(got.size(), c.want);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_STREQ(got[i].path, ("r" + std::to_string(i)).c_str());
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning));
    }
  }
}

TEST_F(PathRulesTest, LoadDropsBadRecordsInOrderAndCompilesAbsoluteOnes) {
  const std::string dir = make_dir("ex");
  std::vector<path_rule> file = {
      make_rule(1, 2, "a"), make_rule(1, 5, "bad-kind"), make_rule(4, 2, "bad-flags"),
      make_rule(1, 1, dir), make_rule(3, 4, "b"),
  };
  // A path field without its NUL is cut at the last byte.
  std::memset(file[4].path, 'b', sizeof file[4].path);
  write_bytes(rules_file(ovd_), as_bytes(file));
  LogCapture log;
  std::vector<path_rule> got = load_only();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_STREQ(got[0].path, "a");
  EXPECT_STREQ(got[1].path, dir.c_str());
  EXPECT_EQ(std::strlen(got[2].path), sizeof got[2].path - 1);
  // Each bad record is named by its place once those before it are gone.
  int dropped = 0;
  // Dropping "bad-kind" at index 1 moves "bad-flags" from 2 to 1, so both messages name entry 1.
  // The folder's rule then ends at index 1 and the last record at 2.
  for (const std::string& line : log.lines())
    if (line.find("bad path rule on entry 1. ignoring.") != std::string::npos) ++dropped;
  EXPECT_EQ(dropped, 2);
  // Being listed in the table is not enough: the load must also make the absolute rule effective
  // for paths below its folder.
  EXPECT_EQ(excluded(dir + "/x").rc, 1);
}

// A rule is identified by kind and stored path, so the second add finds the first rule and ORs its
// flags in: 1 | 2 = 3, with one new entry instead of two.
TEST_F(PathRulesTest, AddMergesFlagsIntoTheSameRule) {
  const std::string dir = make_dir("m");
  const size_t before = rules().size();
  path_rule first = make_rule(1, 1, dir + "/");  // stored as its real path, without the '/'
  path_rule second = make_rule(2, 1, dir);
  ASSERT_EQ(add_path_rule(&first, &ovd_), 0);
  ASSERT_EQ(add_path_rule(&second, &ovd_), 0);
  ASSERT_EQ(rules().size(), before + 1);
  EXPECT_EQ(rules().back().flags, 3u);
  EXPECT_STREQ(rules().back().path, dir.c_str());
}

TEST_F(PathRulesTest, AddRefusesBadRules) {
  const std::string dir = make_dir("d");
  std::string long_dir = base_;
  while (long_dir.size() < 300) long_dir += "/" + std::string(40, 'l');
  std::filesystem::create_directories(long_dir);
  path_rule unterminated = make_rule(1, 2, "");
  std::memset(unterminated.path, 'u', sizeof unterminated.path);
  path_rule long_real = make_rule(1, 1, "");
  // A path that fits the field but whose real path does not.
  std::filesystem::create_directory_symlink(long_dir, base_ + "/s");
  std::strcpy(long_real.path, (base_ + "/s").c_str());
  // Kind 1 needs an absolute path that exists, while the substring kinds take any text that is not
  // empty and fits with its NUL. Each refusal must leave the table as it was.
  const path_rule bad[] = {
      make_rule(1, 5, "x"),          make_rule(4, 2, "x"),    make_rule(1, 1, "rel/path"),
      make_rule(1, 1, dir + "/gone"), make_rule(1, 2, ""),     unterminated,
      long_real,
  };
  const size_t before = rules().size();
  for (const path_rule& r : bad) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(add_path_rule(&r, &ovd_), -1);
  }
  EXPECT_EQ(rules().size(), before);
}

TEST_F(PathRulesTest, SubstringRulesExcludeByKind) {
  struct exclusion_case {
    int32_t kind;
    const char* text;
    const char* path;
    int want;
  };
  // Kind 2 matches anywhere, kind 3 only where the text follows a '/', and kind 4 only where it is
  // followed by '/' or the end. In "/r/ax/x" the first "x" is at index 4, after 'a', so kind 3
  // fails without trying the one at index 6.
  const exclusion_case cases[] = {
      {2, ".nosync", "/r/a.nosync/b", 1},
      {2, ".nosync", "/r/a/b", 0},
      {3, "tmp", "/r/a/tmpfile", 1},
      {3, "tmp", "/r/a/xtmp", 0},
      {4, "build", "/r/a/build", 1},
      {4, "build", "/r/a/build/x", 1},
      {4, "build", "/r/a/buildx", 0},
      {3, "x", "/r/ax/x", 0},  // only the first occurrence counts
  };
  for (const exclusion_case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.path);
    // Otherwise the default rule or the previous case's rule could decide the answer.
    ovd_.paths_map->rules.clear();
    path_rule r = make_rule(1, c.kind, c.text);
    ASSERT_EQ(add_path_rule(&r, &ovd_), 0);
    PathsMapTest::exclusion e = excluded(c.path);
    EXPECT_EQ(e.rc, c.want);
    EXPECT_EQ(e.root_id, 0u);
    EXPECT_EQ(e.rel, c.path);  // in no root: the whole path
  }
  // A rule without the exclude flag, and one of an unknown kind, exclude nothing; the unknown
  // kind is reported once.
  ovd_.paths_map->rules.clear();
  path_rule flag2 = make_rule(2, 2, "a");
  // Unlike kind 5, kind 0 is accepted by the add and only found to be unknown when a path is
  // tested.
  path_rule kind0 = make_rule(1, 0, "a");
  ASSERT_EQ(add_path_rule(&flag2, &ovd_), 0);
  ASSERT_EQ(add_path_rule(&kind0, &ovd_), 0);
  // Started after both adds, so the count covers just the two lookups.
  LogCapture log;
  EXPECT_EQ(excluded("/r/a").rc, 0);
  EXPECT_EQ(excluded("/r/a").rc, 0);
  int reports = 0;
  for (const std::string& line : log.lines())
    if (line.find("bogus looking path match type: 0 (a)") != std::string::npos) ++reports;
  EXPECT_EQ(reports, 1);
}

class PathRulesInRootTest : public PathRulesTest {
 protected:
  void SetUp() override {
    PathRulesTest::SetUp();
    root_ = make_dir("r");
    make_dir("r/a/b");
    put_root(kRoot, root_ + "/", "$UNIT/r");
    // Folder "a" gets a row because the rescan after a removal is given the parent folder's item.
    // "b" exists on disk only.
    put_folder(kA, kRoot, kRoot, "a");
    root_info rec;
    ASSERT_EQ(add_root_path_in_trie(&ovd_, &rec, (root_ + "/").c_str(), kRoot), 0);
  }
  static constexpr uint64_t kRoot = 0x100;
  static constexpr uint64_t kA = 0x101;
  std::string root_;
};

TEST_F(PathRulesInRootTest, RemovingFlagsKeepsOrDeletesTheRuleAndRescansTheParent) {
  const std::string b = root_ + "/a/b";
  path_rule both = make_rule(3, 1, b);
  ASSERT_EQ(add_path_rule(&both, &ovd_), 0);
  const size_t with_rule = rules().size();
  EXPECT_EQ(excluded(b + "/x").rc, 1);
  EXPECT_EQ(excluded(b + "/x").root_id, kRoot);

  path_rule exclude = make_rule(1, 1, b);
  // Flags 3 without 1 leave 2, so the rule stays in the table but no longer excludes.
  ASSERT_EQ(remove_path_rule(&exclude, &ovd_), 0);
  ASSERT_EQ(rules().size(), with_rule);
  EXPECT_EQ(rules().back().flags, 2u);
  EXPECT_EQ(excluded(b + "/x").rc, 0);
  // What was hidden under "b" has to be picked up again, so its parent "a" is scanned, with that
  // folder's own item as the parent.
  ASSERT_EQ(testing::g_calls.scans.size(), 1u);
  EXPECT_EQ(testing::g_calls.scans[0].path, root_ + "/a");
  EXPECT_EQ(testing::g_calls.scans[0].parent_id, kA);
  EXPECT_EQ(testing::g_calls.scans[0].root_id, kRoot);

  path_rule flag2 = make_rule(2, 1, b);
  // This takes the last flag, so the entry itself goes; the parent is scanned again even though
  // nothing was excluded any more.
  ASSERT_EQ(remove_path_rule(&flag2, &ovd_), 0);
  EXPECT_EQ(rules().size(), with_rule - 1);
  EXPECT_EQ(testing::g_calls.scans.size(), 2u);
  // The scan must run after the paths-map mutex is released, since a scan that needs the map would
  // wait on it.
  EXPECT_FALSE(testing::g_calls.mutex_was_held);
  EXPECT_EQ(remove_path_rule(&flag2, &ovd_), -1);
}

TEST_F(PathRulesInRootTest, ARemovedRuleUnderAnExcludedFolderKeepsItExcluded) {
  path_rule outer = make_rule(1, 1, root_ + "/a");
  path_rule inner = make_rule(1, 1, root_ + "/a/b");
  ASSERT_EQ(add_path_rule(&outer, &ovd_), 0);
  ASSERT_EQ(add_path_rule(&inner, &ovd_), 0);
  ASSERT_EQ(remove_path_rule(&inner, &ovd_), 0);
  // The answer now has to come from the outer rule on "a"; removing the inner one must not clear
  // exclusion for the whole subtree.
  EXPECT_EQ(excluded(root_ + "/a/b/x").rc, 1);
}

TEST_F(PathRulesInRootTest, ARuleForAFolderThatIsGoneCanBeRemoved) {
  const std::string b = root_ + "/a/b";
  path_rule r = make_rule(1, 1, b);
  ASSERT_EQ(add_path_rule(&r, &ovd_), 0);
  // With the folder gone its real path cannot be resolved, so removal has to work from the path as
  // stored. An add of such a path is refused.
  std::filesystem::remove(b);
  const size_t with_rule = rules().size();
  ASSERT_EQ(remove_path_rule(&r, &ovd_), 0);
  EXPECT_EQ(rules().size(), with_rule - 1);
}

TEST_F(PathRulesTest, SaveWritesTheTableAndAnEmptyTableRemovesTheFile) {
  const std::string file = rules_file(ovd_);
  // The table holds just the default rule here, so one record is written.
  ASSERT_EQ(save_path_rules(&ovd_), 0);
  EXPECT_EQ(testing::read_file(file), as_bytes(rules()));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<path_rule> back = load_only();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_STREQ(back[0].path, ".nosync");

  ovd_.paths_map->rules.clear();
  // Saving no rules deletes the file rather than leaving an empty one.
  ASSERT_EQ(save_path_rules(&ovd_), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Nothing is left beside it either.
  for (const auto& e : std::filesystem::directory_iterator(ovd_.data_dir))
    EXPECT_EQ(e.path().filename().string().find("path_rules_v1"), std::string::npos);
}

TEST_F(PathRulesTest, AFailedSaveLeavesTheOldFile) {
  const std::string file = rules_file(ovd_);
  ASSERT_EQ(save_path_rules(&ovd_), 0);
  const std::string old = testing::read_file(file);
  ASSERT_EQ(old.size(), sizeof(path_rule));
  // The old file is one record of 268 bytes, under the child's limit; ten records need 2680 and
  // must fail partway.
  ovd_.paths_map->rules = numbered_rules(10);
  // The child can write no file beyond 1000 bytes, as on a full disk.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit is set in a child because a lowered hard limit cannot normally be raised again and
  // would hit later tests. _exit skips the exit handlers and buffered output inherited from the
  // parent.
  if (pid == 0) {
    // By default this signal kills the process at the limit; ignored, the write fails with an
    // error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(save_path_rules(&ovd_) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not report its failure";
  EXPECT_EQ(testing::read_file(file), old);
  // The failed save must also clean up any partial file whose name contains that of the rules
  // file.
  for (const auto& e : std::filesystem::directory_iterator(ovd_.data_dir))
    EXPECT_TRUE(e.path() == file || e.path().filename().string().find("path_rules_v1") ==
                                        std::string::npos)
        << e.path();
}

TEST_F(PathRulesTest, InitAddsTheDefaultRuleOnceToWhatTheFileHeld) {
  ASSERT_EQ(save_path_rules(&ovd_), 0);
  // The file already holds the default rule, so init's own add must merge with the loaded one:
  // still one entry, flags 1 | 1 = 1.
  ASSERT_EQ(init_paths_map(&ovd_, nullptr), 0);
  ASSERT_EQ(rules().size(), 1u);
  EXPECT_EQ(rules()[0].flags, 1u);
  EXPECT_EQ(rules()[0].match_kind, 2);
  EXPECT_EQ(excluded(base_ + "/x.nosync/y").rc, 1);
}

}  // namespace
}  // namespace ovd
