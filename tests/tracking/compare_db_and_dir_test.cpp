/*
 * Runs the directory scanner and the fsevent entry point against real temporary folders and a real
 * item database, and checks the rows and the recorded service calls that result. Most tests hand a
 * scenario to run(), which sets up the disk, loads the root, clears the recorder, makes a change,
 * scans and checks. The recorder g_scan and the hooks for opening files are global, so a test that
 * swaps a hook has to put it back. Tests that need to reopen the db, fork or look at locks drive
 * the scanner directly instead. The last tests cover the small comparison helpers without a scan.
 */
#include "tracking/compare_db_and_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "itemdb/iidb_iter.h"
#include "port/wall_clock.h"
#include "support/log_capture.h"
#include "tracking/checksum.h"
#include "tracking/item_lock.h"
#include "tracking/scan_fixture.h"

namespace ovd {
namespace {

using testing::LogCapture;
using testing::owned_item;
using testing::ScanTest;
using testing::g_scan;
using testing::kRootId;

constexpr uint32_t kFileLevel = kScanFileLevel;
constexpr uint32_t kDeep = kScanDeepScan;

// One situation: what is on disk and in the db, what changes, the scan that sees it, and what
// the rows and the recorded calls must then say. ids remembers item ids across the steps.
struct scenario {
  const char* name;
  std::function<void()> setup;   // after it, the root is loaded
  // Runs after the recorder is cleared, so an event fired in here is recorded together with those
  // of the scan that follows, unless the step clears g_scan itself.
  std::function<void()> act;
  // Returns the result code of the scan under test; run() expects 0, so a scan meant to fail can't
  // be written as a scenario.
  std::function<int()> scan;
  std::function<void()> check;
};

// gtest builds a new fixture object for each test, so ids starts empty; the lambdas of a scenario
// capture this and reach ids and the helpers through it.
class ScanScenarios : public ScanTest {
 protected:
  // The order is fixed: remembered ids can only be read once the root is loaded, and the change
  // has to come after that load or the scan would find nothing new. An ASSERT inside one of the
  // lambdas leaves that lambda only; run() still goes on to the next step and the test is reported
  // as failed.
  void run(const scenario& s) {
    SCOPED_TRACE(s.name);
    s.setup();
    ASSERT_EQ(initial_scan(), 0);
    // Drops what the first load recorded, so kills, charges and reads seen in check come from act
    // and scan. It also empties pending_writes, which is why a scenario has to fill that set in
    // act and not in setup.
    g_scan = testing::scan_calls{};
    s.act();
    EXPECT_EQ(s.scan(), 0);
    s.check();
  }
  // Looks at dead rows as well, so the value can be followed past a deletion. A result of 0 means
  // that no row was found.
  uint64_t change_id_of(uint64_t id) {
    owned_item it;
    return get_by_id(id, it, IIDB_WITH_DEAD) == 0 ? it->change_id : 0;
  }
  // A load of the root as a coordinated read makes it: packages go in only under one.
  int coordinated_scan() {
    // The root must already have a row, as its item is what scan_dir is given to compare with the
    // folder; without one the result is -1 and nothing is scanned.
    owned_item root;
    if (get_by_id(kRootId, root) != 0) return -1;
    return scan_dir(&ovd_, &root_, root.get(), root_dir_.c_str(), nullptr,
                    kDeep | kScanHasCoordination, nullptr, nullptr);
  }
  // Tells whether a kill was asked for, which is a different question from is_dead(): that one
  // looks at the row. Tests that must rule out a kill often check both.
  bool killed(uint64_t id) {
    for (uint64_t k : g_scan.kills)
      if (k == id) return true;
    return false;
  }
  // Holds change ids as well as item ids, under keys such as "cid". Reading a key that was never
  // set gives 0 and adds it, so a misspelt key compares as 0 instead of failing.
  std::map<std::string, uint64_t> ids;
};

// Each scenario runs in a fresh root (one per test case below, grouped by theme).
TEST_F(ScanScenarios, NewChangedAndDeletedFiles) {
  run({"a new file is inserted with its size and checksum",
       [] {}, [&] { write("n", "hello"); }, [&] { return event("n", kFileLevel); },
       [&] {
         owned_item it;
         ASSERT_TRUE(item_at("n", it));
         EXPECT_EQ(it->size, 5u);
         EXPECT_EQ(it->file_id, inode("n"));
         EXPECT_NE(it->btime_ns, 0);
         EXPECT_FALSE(checksum_is_zero(it->checksum));
         EXPECT_EQ(it->parent_id, kRootId);
       }});
}

TEST_F(ScanScenarios, EditKeepsTheIdAndTakesANewChecksum) {
  run({"an edited file keeps its id and gets a new checksum and change id",
       [&] { write("e", "one"); },
       [&] {
         ids["e"] = id_at("e");
         ids["cid"] = change_id_of(ids["e"]);
         // The name stays and the content grows from 3 to 14 bytes, so the row has to be found
         // again by what it already knows and then refreshed.
         write("e", "second version");
       },
       [&] { return event("e", kFileLevel | kScanMetadataMod); },
       [&] {
         owned_item it;
         ASSERT_TRUE(item_at("e", it));
         EXPECT_EQ(it->item_id, ids["e"]);
         EXPECT_EQ(it->size, 14u);
         EXPECT_NE(it->change_id, ids["cid"]);
       }});
}

TEST_F(ScanScenarios, FileLevelEventForADeletedFileKillsIt) {
  // The id is taken before the event runs, while the row is still live under its name; afterwards
  // the test needs the id to find the dead row.
  run({"a deleted file dies (ENOENT of the one-file snapshot is no error)",
       [&] { write("gone", "x"); }, [&] { ids["g"] = id_at("gone"); remove("gone"); },
       [&] { return event("gone", kFileLevel); },
       [&] {
         EXPECT_TRUE(killed(ids["g"]));
         EXPECT_TRUE(is_dead(ids["g"]));
       }});
}

TEST_F(ScanScenarios, TheRealKillsTurnDeletedFilesAndFoldersIntoTombstones) {
  // The scanner's own kill services, not the recorders: what a deletion leaves in the db.
  scan_services s = scan_default_services();
  // Starts from the default services and replaces four of them with recorders. The kill services
  // stay the real ones, and since they are set before run(), the first load uses them too.
  s.schedule_fsevent_in_coordinated_read = testing::rec_read;
  s.pending_coordinated_io_kind = testing::rec_pending;
  s.ftr_del = testing::rec_ftr_del;
  s.track_file_change = testing::rec_quota;
  scan_set_services(&s);
  run({"a deleted file and a deleted folder with a file in it die, the rest lives",
       [&] {
         write("keep", "k");
         write("gone", "x");
         mkdir("d");
         write("d/inner", "y");
       },
       [&] {
         ids["k"] = id_at("keep");
         ids["g"] = id_at("gone");
         ids["d"] = id_at("d");
         ids["i"] = id_at("d/inner");
         remove("gone");
         remove("d");
       },
       [&] { return event("", 0); },
       [&] {
         // Asks the rows and not killed(), as the recording kill service isn't installed here.
         EXPECT_TRUE(is_dead(ids["g"]));
         EXPECT_TRUE(is_dead(ids["d"]));
         EXPECT_TRUE(is_dead(ids["i"]));
         EXPECT_FALSE(is_dead(ids["k"]));
       }});
}

TEST_F(ScanScenarios, RenameWithinAFolderKeepsTheId) {
  run({"rename", [&] { write("old", "data"); },
       [&] {
         ids["x"] = id_at("old");
         ids["cid"] = change_id_of(ids["x"]);
         move("old", "new");
       },
       [&] { return event("", kDeep); },
       [&] {
         EXPECT_EQ(id_at("new"), ids["x"]);
         // The id stays but the row was written, since its name is new; a changed change id is how
         // the test sees that write.
         EXPECT_NE(change_id_of(ids["x"]), ids["cid"]);
         EXPECT_TRUE(g_scan.kills.empty());
         // Only the renamed file counts: the root isn't part of live_items(), and a result of 2
         // would mean that the rename had left a second row behind.
         EXPECT_EQ(live_items(), 1);
       }});
}

TEST_F(ScanScenarios, SaveByReplaceKeepsTheIdAndKillsTheStaleHolderOfTheNewInode) {
  run({"b renamed over a: a keeps its id with b's inode, b dies",
       [&] {
         write("a", "A");
         write("b", "BBB");
       },
       [&] {
         ids["a"] = id_at("a");
         ids["b"] = id_at("b");
         // The path a now leads to b's inode, while b's row still claims that inode too. The scan
         // has to match by path for a and let go of the other row.
         move("b", "a");
       },
       [&] { return event("", kDeep); },
       [&] {
         owned_item it;
         ASSERT_TRUE(item_at("a", it));
         EXPECT_EQ(it->item_id, ids["a"]);
         EXPECT_EQ(it->file_id, inode("a"));
         // 3 is the length of "BBB", where the row held 1 for "A": the row that kept its id took
         // the content of the file moved over it.
         EXPECT_EQ(it->size, 3u);
         EXPECT_TRUE(is_dead(ids["b"]));
         EXPECT_FALSE(is_dead(ids["a"]));
       }});
}

TEST_F(ScanScenarios, AnIgnoredHolderOfTheSameInodeDropsTheEntryAndWritesNeither) {
  run({"ignored duplicate", [&] {
         write("a", "A");
         write("b", "B");
       },
       [&] {
         ids["a"] = id_at("a");
         ids["b"] = id_at("b");
         remove("b");
         // Puts a new inode under the name, so a's row no longer matches the file by inode and the
         // row found by inode is b's, once the update below has run.
         replace("a", "A, saved again");
         // More entries than db rows, so that no entry index can stand for a db row.
         for (const char* n : {"n1", "n2", "n3", "n4"}) write(n, n);
         ovd_stat st{};
         ASSERT_EQ(OV_LSTAT(abs("a").c_str(), &st), 0);
         // Adds the ignored bit without touching the other state bits, and gives b's row the inode
         // and birth time that a has on disk. Both are needed, because a differing birth time
         // would make it another file.
         ASSERT_EQ(exec("update item_table set state = state | " + std::to_string(kStateIgnored) +
                        ", file_id = " + std::to_string(st.st_ino) +
                        ", btime = " + std::to_string(st.st_birth_ns) +
                        " where item_id = " + std::to_string(ids["b"]) + ";"),
                   SQLITE_OK);
         // Read after the update, so that the comparison in check covers just what the scan
         // writes.
         ids["acid"] = change_id_of(ids["a"]);
         ids["bcid"] = change_id_of(ids["b"]);
       },
       [&] { return event("", kDeep); },
       [&] {
         EXPECT_EQ(change_id_of(ids["a"]), ids["acid"]);
         EXPECT_EQ(change_id_of(ids["b"]), ids["bcid"]);
         EXPECT_TRUE(g_scan.kills.empty());
         EXPECT_EQ(id_at("a"), ids["a"]);
         // Six rows are a, b and n1 to n4. b still counts although its file is gone, since an
         // ignored row is neither killed nor rewritten here.
         EXPECT_EQ(live_items(), 6);
       }});
}

TEST_F(ScanScenarios, MoveBetweenFoldersKeepsTheId) {
  run({"moved into another folder", [&] {
         mkdir("d1");
         mkdir("d2");
         write("d1/f", "moving");
       },
       [&] {
         ids["f"] = id_at("d1/f");
         move("d1/f", "d2/f");
       },
       [&] { return event("", kDeep); },
       [&] {
         owned_item it;
         ASSERT_TRUE(item_at("d2/f", it));
         EXPECT_EQ(it->item_id, ids["f"]);
         // The parent is looked up after the scan through its path, so this holds only if the row
         // was moved under d2 and not merely renamed.
         EXPECT_EQ(it->parent_id, id_at("d2"));
         EXPECT_FALSE(is_dead(ids["f"]));
       }});
}

TEST_F(ScanScenarios, AMoveIntoASubFolderFoundByTheDeepScanLeavesTheItemLive) {
  // The sub-folder's scan takes the item in before the outer folder's second pass, whose list
  // still holds it under the old parent.
  run({"moved from a folder into its sub-folder", [&] {
         mkdir("a");
         write("top", "moving down");
       },
       [&] {
         ids["f"] = id_at("top");
         ids["cid"] = change_id_of(ids["f"]);
         move("top", "a/top2");
       },
       [&] { return event("", kDeep); },
       [&] {
         owned_item it;
         ASSERT_TRUE(item_at("a/top2", it));
         EXPECT_EQ(it->item_id, ids["f"]);
         EXPECT_EQ(it->parent_id, id_at("a"));
         EXPECT_NE(it->change_id, ids["cid"]);
         EXPECT_FALSE(is_dead(ids["f"]));
         // Checked beside is_dead(), because a kill that was asked for and then undone by a later
         // write would leave the row live and go unseen.
         EXPECT_FALSE(killed(ids["f"]));
       }});
}

TEST_F(ScanScenarios, AFolderWhoseOnlyChangeIsItsTimeIsNotWritten) {
  run({"folder mtime only", [&] { mkdir("dir"); },
       [&] {
         ids["d"] = id_at("dir");
         ids["cid"] = change_id_of(ids["d"]);
         // The first entry is the access time and the second the modification time, both set to
         // 1000 seconds after the epoch, so the folder's time surely differs from the one stored.
         struct timespec ts[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, abs("dir").c_str(), ts, 0), 0);
       },
       [&] { return event("dir", kFileLevel); },
       [&] { EXPECT_EQ(change_id_of(ids["d"]), ids["cid"]); }});
}

TEST_F(ScanScenarios, ADeadItemWhoseFileReappearsIsRevivedWithItsOldId) {
  run({"revival", [&] { write("r", "12345"); },
       [&] {
         ids["r"] = id_at("r");
         remove("r");
         // Kills the item inside act, so that the scan under test starts from a dead row instead
         // of a live one.
         ASSERT_EQ(event("r", kFileLevel), 0);
         ASSERT_TRUE(is_dead(ids["r"]));
         // Clears what the deletion recorded; otherwise its charges could mix with those of the
         // revival in the sum below.
         g_scan = testing::scan_calls{};
         write("r", "12345");
       },
       [&] { return event("", kDeep); },
       [&] {
         EXPECT_EQ(id_at("r"), ids["r"]);
         EXPECT_FALSE(is_dead(ids["r"]));
         // Adds up the item's charges instead of looking for one entry. "12345" is 5 bytes, so a
         // revival charged twice would give 10 and one not charged would give 0.
         int64_t charged = 0;
         for (const auto& c : g_scan.charges)
           if (c.item_id == ids["r"]) charged += c.used;
         EXPECT_EQ(charged, 5);
       }});
}

// Inode numbers are handed out again at once: the birth time tells a new file from the old.
TEST_F(ScanScenarios, AnInodeReusedUnderAnotherBirthTimeIsANewItemAndTheOldOneDies) {
  run({"inode reuse", [&] { write("old", "old data"); },
       [&] {
         ids["old"] = id_at("old");
         remove("old");
         write("fresh", "new data");
         owned_item fresh_on_disk;
         ovd_stat st{};
         ASSERT_EQ(OV_LSTAT(abs("fresh").c_str(), &st), 0);
         // A birth time of 0 means unknown, and two items are then compared by inode alone. The
         // scenario would no longer tell the two files apart, so it stops here.
         ASSERT_NE(st.st_birth_ns, 0);
         // As if the old file had had the inode the new one now has.
         ASSERT_EQ(exec("update item_table set file_id = " + std::to_string(st.st_ino) +
                        ", btime = " + std::to_string(st.st_birth_ns - 5000000000LL) +
                        " where item_id = " + std::to_string(ids["old"]) + ";"),
                   SQLITE_OK);
       },
       [&] { return event("", kDeep); },
       [&] {
         const uint64_t fresh = id_at("fresh");
         EXPECT_NE(fresh, 0u);
         EXPECT_NE(fresh, ids["old"]);
         EXPECT_TRUE(is_dead(ids["old"]));
       }});
}

// A refresh that fails for any reason but "nothing is there" must not become a delete.
int g_failing_open_calls = 0;
int failing_open(const char*) {
  ++g_failing_open_calls;
  // EIO is chosen because it says nothing about whether the file exists; ENOENT would stand for a
  // file that is really gone.
  errno = EIO;
  return -1;
}

TEST_F(ScanScenarios, AFileThatCannotBeReadIsNotKilled) {
  run({"renamed and edited, then its checksum fails", [&] { write("u", "first"); },
       [&] {
         ids["u"] = id_at("u");
         move("u", "u2");
         write("u2", "edited content");
         // Set only now, since the first load has to read the file to give it a row.
         checksum_set_open(failing_open);
       },
       [&] { return event("", kDeep); },
       [&] {
         // Comes first in this step because the second event below has to open the file for real,
         // and because the hook is global and would reach later tests.
         checksum_set_open(nullptr);
         // Without this the test would also pass if the scan had never tried to read the file.
         EXPECT_GT(g_failing_open_calls, 0);
         EXPECT_FALSE(killed(ids["u"]));
         EXPECT_FALSE(is_dead(ids["u"]));
         // Left as it was: the next event brings the rename and the edit.
         EXPECT_EQ(id_at("u"), ids["u"]);
         EXPECT_EQ(event("", kDeep), 0);
         EXPECT_EQ(id_at("u2"), ids["u"]);
       }});
}

TEST_F(ScanScenarios, AHardLinkedFileEditedTwiceChargesItsSiblingOnce) {
  run({"hard links", [&] {
         write("h1", "linked");
         ASSERT_EQ(::link(abs("h1").c_str(), abs("h2").c_str()), 0);
       },
       [&] {
         ids["h1"] = id_at("h1");
         ids["h2"] = id_at("h2");
         owned_item a, b;
         ASSERT_TRUE(item_at("h1", a));
         ASSERT_TRUE(item_at("h2", b));
         // A hardlink_id of 0 marks a file without siblings; the two names must share one that
         // isn't 0, or the rest of the scenario would test two unrelated files.
         ASSERT_NE(a->hardlink_id, 0u);
         ASSERT_EQ(a->hardlink_id, b->hardlink_id);
         write("h1", "linked, edited once");
         // Refreshes h1 alone. h2's row keeps its old size of 6, although both names lead to the
         // same longer file.
         ASSERT_EQ(event("h1", kFileLevel | kScanMetadataMod), 0);
         write("h1", "linked, edited twice, longer");
       },
       [&] { return event("h2", kFileLevel | kScanMetadataMod); },
       [&] {
         // Each refresh charges its own item's size change; nothing charges the sibling again.
         int64_t h1 = 0, h2 = 0;
         for (const auto& c : g_scan.charges) {
           if (c.item_id == ids["h1"]) h1 += c.used;
           if (c.item_id == ids["h2"]) h2 += c.used;
         }
         // From 6 bytes to 28 makes 22 for h2, which skipped the first edit. h1 went from 6 to 19
         // and so has 13; a second charge through the sibling would raise one of these sums.
         const int64_t grown = static_cast<int64_t>(std::strlen("linked, edited twice, longer") -
                                                    std::strlen("linked"));
         EXPECT_EQ(h1, static_cast<int64_t>(std::strlen("linked, edited once") -
                                            std::strlen("linked")));
         EXPECT_EQ(h2, grown);
       }});
}

TEST_F(ScanScenarios, AnItemIsFoundByItsLocalFilename) {
  run({"local filename", [&] {
         write("b", "b");
         write("c", "c");
         write("a-local", "a");
       },
       [&] {
         ids["a"] = id_at("a-local");
         // Synced as "zz", named "a-local" on this disk: by synced name it comes last, by the
         // name on disk first.
         ASSERT_EQ(exec("update item_table set filename = 'zz', local_filename = 'a-local' "
                        "where item_id = " +
                        std::to_string(ids["a"]) + ";"),
                   SQLITE_OK);
         // A new inode rules out a match by file id, so the row can be found only through its name
         // on this disk.
         replace("a-local", "a, saved again");
       },
       [&] { return event("", kDeep); },
       [&] {
         owned_item it;
         ASSERT_TRUE(item_at("a-local", it));
         EXPECT_EQ(it->item_id, ids["a"]);
         EXPECT_EQ(it->file_id, inode("a-local"));
         EXPECT_FALSE(killed(ids["a"]));
         // Three rows are b, c and a-local. A fourth would mean the file had been taken for a new
         // one beside the row synced as "zz".
         EXPECT_EQ(live_items(), 3);
       }});
}

TEST_F(ScanScenarios, LinksFifosAndUnusableNamesAreLeftOut) {
  // Stands before run() so that it also catches the messages of the first load, which is the first
  // scan to meet these entries.
  LogCapture log;
  run({"left out", [&] {
         write("plain", "p");
         ASSERT_EQ(::symlink("plain", abs("link").c_str()), 0);
         ASSERT_EQ(::mkfifo(abs("fifo").c_str(), 0644), 0);
         // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so the name can't be stored as a
         // filename in the db.
         write(std::string("bad\xff\xfename"), "x");
         write("nomode", "m");
         // Takes every permission from the owner and leaves reading to group and others.
         ASSERT_EQ(::chmod(abs("nomode").c_str(), 0044), 0);
       },
       [] {}, [&] { return event("", kDeep); },
       [&] {
         EXPECT_NE(id_at("plain"), 0u);
         EXPECT_EQ(id_at("link"), 0u);
         EXPECT_EQ(id_at("fifo"), 0u);
         EXPECT_EQ(id_at("nomode"), 0u);
         // The one live item is plain, which also covers the badly encoded name that has no lookup
         // of its own above.
         EXPECT_EQ(live_items(), 1);
         EXPECT_TRUE(log.contains("not UTF-8"));
       }});
}

TEST_F(ScanScenarios, APathTooLongIsSkippedNotCut) {
  LogCapture log;
  std::string deep;  // relative path of the deepest folder
  run({"path too long", [&] {
         // Folders down to a path of 3960 bytes: it fits, one more name of 200 does not.
         int fd = ::open(root_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         for (;;) {
           const size_t now = root_dir_.size() + 1 + deep.size();
           if (now >= 3960) break;
           // The part is cut so that the path ends at exactly 3960 bytes, with 1 taken off for the
           // slash. At now = 3900 it is 59 bytes long, and 3900 + 1 + 59 = 3960.
           const std::string part(std::min<size_t>(200, 3960 - now - 1), 'd');
           ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
           int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           ::close(fd);
           ASSERT_GE(next, 0);
           fd = next;
           deep += (deep.empty() ? "" : "/") + part;
         }
         // With the slash and these 200 bytes the path comes to 4161, beyond the 4096 of Linux's
         // PATH_MAX, though the name alone is a legal one.
         const std::string name(200, 'f');
         int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(f, 0);
         ::close(f);
         ::close(fd);
       },
       [] {}, [&] { return event("", kDeep); },
       [&] {
         // Shows that the limit isn't applied too early: the folder at 3960 bytes is in the db,
         // and only the file below it is skipped.
         EXPECT_NE(id_at(deep), 0u);
         EXPECT_TRUE(log.contains("path too long"));
       }});
}

TEST_F(ScanScenarios, FileLevelEventsInAPackageWaitForACoordinatedRead) {
  run({"package member", [&] {
         mkdir("Doc.sld");
         write("Doc.sld/page", "p1");
         // Needed before the plain load in run(), which wouldn't bring the package in by itself;
         // without it there would be no package row to take an id from.
         ASSERT_EQ(coordinated_scan(), 0);
       },
       [&] {
         ids["pkg"] = id_at("Doc.sld");
         ids["cid"] = change_id_of(id_at("Doc.sld/page"));
         write("Doc.sld/page", "page changed");
         write("Doc.sld/extra", "new member");
       },
       [&] { return event("Doc.sld/page", kFileLevel | kScanMetadataMod); },
       [&] {
         // The event turns into one scheduled read that names the package and the changed member,
         // and the scan writes no row of its own.
         ASSERT_EQ(g_scan.reads.size(), 1u);
         EXPECT_EQ(g_scan.reads[0].pkg_id, ids["pkg"]);
         EXPECT_EQ(g_scan.reads[0].path, abs("Doc.sld/page"));
         EXPECT_EQ(change_id_of(id_at("Doc.sld/page")), ids["cid"]);
         // The event was for page, and its package is left to the later read, so the new neighbour
         // isn't picked up on the side.
         EXPECT_EQ(id_at("Doc.sld/extra"), 0u);
         owned_item pkg;
         ASSERT_TRUE(item_at("Doc.sld", pkg));
         EXPECT_TRUE(pkg->state & kStatePkgRoot);
       }});
}

TEST_F(ScanScenarios, ADeletedPackageRootIsDeferredToACoordinatedRead) {
  run({"deleted package", [&] {
         mkdir("Gone.app");
         write("Gone.app/bin", "b");
         ASSERT_EQ(coordinated_scan(), 0);
       },
       [&] {
         ids["pkg"] = id_at("Gone.app");
         remove("Gone.app");
       },
       [&] { return event("", kDeep); },
       [&] {
         // The missing folder alone doesn't kill a package: the scan passes the question on as a
         // read, and the row stays until that read has been made.
         EXPECT_FALSE(killed(ids["pkg"]));
         ASSERT_EQ(g_scan.reads.size(), 1u);
         EXPECT_EQ(g_scan.reads[0].pkg_id, ids["pkg"]);
       }});
}

TEST_F(ScanScenarios, AnItemWithAPendingCoordinatedWriteIsLeftAlone) {
  run({"pending write", [&] { write("w", "w"); },
       [&] {
         ids["w"] = id_at("w");
         // Has to be done here, after run() has replaced g_scan. The file is then removed, which
         // would kill the item if no write were pending.
         g_scan.pending_writes.insert(ids["w"]);
         remove("w");
       },
       [&] { return event("", kDeep); },
       [&] {
         EXPECT_FALSE(killed(ids["w"]));
         EXPECT_FALSE(is_dead(ids["w"]));
       }});
}

TEST_F(ScanScenarios, AFaultBeingFilledInIsIgnored) {
  run({"fault", [&] { write("f", "partial"); },
       [&] {
         ids["f"] = id_at("f");
         // Adds the bit to the state and keeps the others, then the change id is read, so this
         // update itself can't look like a write by the scan.
         ASSERT_EQ(exec("update item_table set state = state | " + std::to_string(kStateFault) +
                        " where item_id = " + std::to_string(ids["f"]) + ";"),
                   SQLITE_OK);
         ids["cid"] = change_id_of(ids["f"]);
         write("f", "partial, more bytes");
       },
       [&] { return event("f", kFileLevel); },
       [&] { EXPECT_EQ(change_id_of(ids["f"]), ids["cid"]); }});
}

TEST_F(ScanScenarios, AnItemWithoutAFileIdTakesItWithoutANewChangeId) {
  run({"file id only", [&] { write("i", "i"); },
       [&] {
         ids["i"] = id_at("i");
         // Here 0 stands for an inode not known yet. Name, size and content still agree with the
         // disk, so the file id is the one thing left to fill in.
         ASSERT_EQ(exec("update item_table set file_id = 0 where item_id = " +
                        std::to_string(ids["i"]) + ";"),
                   SQLITE_OK);
         ids["cid"] = change_id_of(ids["i"]);
       },
       [&] { return event("i", kFileLevel); },
       [&] {
         owned_item it;
         ASSERT_TRUE(item_at("i", it));
         EXPECT_EQ(it->file_id, inode("i"));
         // Filling in the inode is written to the row, as the line above shows, yet it doesn't
         // count as a change of the item.
         EXPECT_EQ(it->change_id, ids["cid"]);
       }});
}

TEST_F(ScanScenarios, ADeadItemAtThePathIsParkedForTheLiveItemThatMovedThere) {
  run({"dead item parked", [&] {
         write("spot", "first");
         mkdir("sub");
         write("sub/mover", "mover");
       },
       [&] {
         ids["spot"] = id_at("spot");
         ids["mover"] = id_at("sub/mover");
         remove("spot");
         // Leaves a dead row that still occupies the name, so that the file moved there next meets
         // it.
         ASSERT_EQ(event("spot", kFileLevel), 0);
         ASSERT_TRUE(is_dead(ids["spot"]));
         move("sub/mover", "spot");
       },
       [&] { return event("spot", kFileLevel); },
       [&] {
         owned_item dead;
         ASSERT_EQ(get_by_id(ids["spot"], dead, IIDB_WITH_DEAD), 0);
         EXPECT_EQ(dead->parent_id, kDeadItemsParentId);
         char want[64];
         // The name is built from the id, padded to 16 hex digits, so parked items can't collide:
         // id 5 gives dead-0x0000000000000005.
         std::snprintf(want, sizeof want, "dead-0x%016llx",
                       static_cast<unsigned long long>(ids["spot"]));
         EXPECT_STREQ(dead->filename, want);
       }});
}

// A db file from before the birth-time column: it opens, gains the column, and its rows still
// match their files by inode until they are written again.
TEST_F(ScanScenarios, ADbFileWithoutBirthTimesOpensAndItsRowsMatch) {
  write("kept", "k");
  mkdir("dir");
  write("dir/edited", "e");
  ASSERT_EQ(initial_scan(), 0);
  const uint64_t kept = id_at("kept");
  const uint64_t edited = id_at("dir/edited");
  // Takes the column out of both tables to get the older layout; opening the db again then has to
  // add it to each.
  ASSERT_EQ(exec("alter table item_table drop column btime;"), SQLITE_OK);
  ASSERT_EQ(exec("alter table shadow_table drop column btime;"), SQLITE_OK);
  iidb_close(&ovd_);
  ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
  EXPECT_EQ(query_int("select count(*) from pragma_table_info('item_table') where name = "
                      "'btime';"),
            1);
  EXPECT_EQ(query_int("select count(*) from pragma_table_info('shadow_table') where name = "
                      "'btime';"),
            1);
  owned_item row;
  ASSERT_TRUE(item_at("kept", row));
  // Rows that existed before the column was added read as 0, which means unknown, and so are
  // matched by inode alone.
  EXPECT_EQ(row->btime_ns, 0);

  g_scan = testing::scan_calls{};
  // The new inode leaves only the path to match by. After the scan this row has a birth time as
  // well, because it was written again.
  replace("dir/edited", "edited under a new inode");
  ASSERT_EQ(event("", kDeep), 0);
  EXPECT_TRUE(g_scan.kills.empty());
  EXPECT_EQ(id_at("kept"), kept);
  EXPECT_EQ(id_at("dir/edited"), edited);
  EXPECT_EQ(live_items(), 3);
  owned_item now;
  ASSERT_TRUE(item_at("dir/edited", now));
  EXPECT_EQ(now->file_id, inode("dir/edited"));
  EXPECT_NE(now->btime_ns, 0);
}

// ---- New files: one open each ----

int g_opens = 0;
// The scan's open of a file, counted; a name beginning with "locked" is refused.
int counting_open(const char* path) {
  ++g_opens;
  const char* slash = std::strrchr(path, '/');
  // Looks at the last component only, as a folder further up may have such a name; a path without
  // a slash is compared from its start.
  if (std::strncmp(slash != nullptr ? slash + 1 : path, "locked", 6) == 0) {
    errno = EACCES;
    return -1;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

TEST_F(ScanTest, ANewFileIsReadThroughItsOneOpenAndOneThatCannotBeOpenedWaits) {
  write("a", "1");
  write("b", "22");
  write("locked", "333");
  mkdir("d");
  write("d/c", "4444");
  g_opens = 0;
  checksum_set_open(counting_open);
  // The result is kept and the hook removed before the ASSERT, which could leave the test with the
  // global hook still set.
  const int rc = initial_scan();
  checksum_set_open(nullptr);
  ASSERT_EQ(rc, 0);
  // Four opens for a, b, d/c and locked: the refused one counts too, and a second open for a
  // checksum or a stat would raise the number.
  EXPECT_EQ(g_opens, 4);
  EXPECT_EQ(id_at("locked"), 0u);
  // The folder d counts as an item beside the three files that could be read.
  EXPECT_EQ(live_items(), 4);
  for (const char* rel : {"a", "b", "d/c"}) {
    SCOPED_TRACE(rel);
    owned_item row;
    ASSERT_TRUE(item_at(rel, row));
    owned_item fresh;
    // Reads the file again through the default open, as a value to hold the stored checksum, size
    // and inode against.
    ASSERT_EQ(ovd_checksum_file(abs(rel).c_str(), fresh.get(), nullptr), 0);
    EXPECT_EQ(std::memcmp(row->checksum, fresh->checksum, kChecksumBytes), 0);
    EXPECT_EQ(row->size, fresh->size);
    EXPECT_EQ(row->file_id, inode(rel));
    EXPECT_EQ(row->mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
  }

  ASSERT_EQ(initial_scan(), 0);
  owned_item later;
  ASSERT_TRUE(item_at("locked", later)) << "the next scan brings it in";
  EXPECT_EQ(later->size, 3u);
  EXPECT_FALSE(checksum_is_zero(later->checksum));
  EXPECT_TRUE(g_scan.kills.empty());
}

// ---- Loads that die half-way ----

int g_files_left = 0;
// Ends the process when the refresh of the next new file after g_files_left reaches the quota.
int die_after_files(ovd_state*, const item_info*, int64_t, int64_t, int64_t) {
  // _exit runs no destructors and no exit handlers, so the db isn't closed and changes not yet
  // committed are lost, as in a crash. Status 0 tells the parent that the process ended here.
  if (--g_files_left == 0) ::_exit(0);
  return 0;
}

// A deep scan commits in bulk; one that dies leaves what it last committed, and the next scan
// goes on from there: no orphan, no duplicate, the committed items keep their ids.
TEST_F(ScanTest, ALoadThatDiesHalfWayIsCompletedByTheNextScan) {
  constexpr int kFolders = 3;
  constexpr int kFiles = 30;
  constexpr long long kTotal = kFolders * (kFiles + 1);
  for (int d = 0; d < kFolders; ++d) {
    mkdir("d" + std::to_string(d));
    for (int f = 0; f < kFiles; ++f)
      write("d" + std::to_string(d) + "/f" + std::to_string(f), "data " + std::to_string(f));
  }
  // An SQLite connection must not be carried across a fork, so the parent closes its own and the
  // child opens a new one.
  iidb_close(&ovd_);
  ovd_.db.reset();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (iidb_open(&ovd_, dir_.path().c_str()) != 0) ::_exit(2);
    // A commit every 40 changes, with the end at the 70th file, makes sure that something has been
    // committed and something has not.
    ovd_.db->bulk_changes_per_commit = 40;
    g_files_left = 2 * kFiles + 10;
    // The third service is the one called with a file's charge, so the process ends in the middle
    // of a load and not between two of them.
    fsinfo_services f{testing::rec_ftr_add, testing::rec_ftr_del, die_after_files};
    fsinfo_set_services(&f);
    initial_scan();
    ::_exit(3);  // the scan was to die before its end
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 2 would mean the child couldn't open the db, and 3 that the scan ran to its end; only 0 comes
  // from the planned death.
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
  {
    // A restart takes its counters from the db; past the dead process's ones will do here.
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    ovd_.max_change_id += 1u << 20;
    ovd_.max_local_rank += 1u << 20;
  }
  // Counts rows whose parent has no row. The root is left out because its parent isn't expected in
  // the table.
  const std::string orphans =
      "select count(*) from item_table c where c.item_id != " + std::to_string(kRootId) +
      " and not exists (select 1 from item_table p where p.item_id = c.parent_id);";
  const long long committed = live_items();
  EXPECT_GT(committed, 0) << "the bulk commit came before the death";
  EXPECT_LT(committed, 2 * kFiles + 10) << "the rows after the last commit are gone";
  EXPECT_EQ(query_int(orphans), 0);
  std::map<std::string, uint64_t> kept;
  for (int d = 0; d < kFolders; ++d) {
    // The pass with f = -1 stands for the folder itself, giving "d0" before "d0/f0".
    for (int f = -1; f < kFiles; ++f) {
      const std::string rel =
          "d" + std::to_string(d) + (f < 0 ? "" : "/f" + std::to_string(f));
      if (const uint64_t id = id_at(rel); id != 0) kept[rel] = id;
    }
  }
  // Equal numbers mean that each committed row was found under a path that exists on disk, so no
  // row has a wrong name or parent.
  EXPECT_EQ(static_cast<long long>(kept.size()), committed);

  ASSERT_EQ(initial_scan(), 0);
  EXPECT_TRUE(g_scan.kills.empty());
  EXPECT_EQ(live_items(), kTotal);
  EXPECT_EQ(query_int(orphans), 0);
  // Groups by parent and name, so a file inserted a second time by the completing scan shows up as
  // a group of two.
  EXPECT_EQ(query_int("select count(*) from (select 1 from item_table group by parent_id, "
                      "filename having count(*) > 1);"),
            0);
  for (const auto& [rel, id] : kept) EXPECT_EQ(id_at(rel), id) << rel;
  owned_item last;
  ASSERT_TRUE(item_at("d2/f29", last));
  // A checksum that isn't zero shows that the file was really read and not just listed.
  EXPECT_FALSE(checksum_is_zero(last->checksum));
}

// ---- fsevent: paths, drops and the locks ----

class FseventTest : public ScanTest {
 protected:
  // Neither the coordination lock nor any item lock is held after a return.
  void expect_locks_free() {
    // try_lock has to come from another thread: calling it on a std::mutex the same thread already
    // holds is undefined behaviour.
    std::thread t([&] {
      const bool got = ovd_.coord_task_lock.try_lock();
      EXPECT_TRUE(got) << "coord_task_lock still held";
      if (got) ovd_.coord_task_lock.unlock();
    });
    t.join();
    EXPECT_EQ(ovd_.num_item_locks, 0);
  }
};

TEST_F(FseventTest, EveryReturnReleasesTheCoordinationLockAndItemLocks) {
  write("f", "f");
  mkdir("d");
  ASSERT_EQ(initial_scan(), 0);
  // Made after the load, so the db has no row for either folder and an event below them finds no
  // parent to attach to.
  mkdir("unscanned/deeper");
  write("unscanned/deeper/x", "x");
  struct event_case {
    const char* name;
    std::string path;
    uint32_t flags;
    int result;
  };
  const event_case cases[] = {
      {"folder not in the db yet", abs("unscanned/deeper/x"), kFileLevel, -1},
      {"a deep event on an unscanned folder", abs("unscanned/deeper"), kDeep, -1},
      {"a file", abs("f"), kFileLevel, 0},
      {"a trailing slash", abs("d") + "/", kDeep, 0},
      {"the root, file-level", root_dir_, kFileLevel, 0},
      {"the root with a slash", root_dir_ + "/", kDeep, 0},
      {"excluded private folder", abs(".ovd/x"), kFileLevel, -1},
      {"outside the root", base_ + "/elsewhere", kFileLevel, -1},
  };
  for (const event_case& c : cases) {
    SCOPED_TRACE(c.name);
    // fsevent gets a buffer it may write to, since it takes a trailing slash off in place; the
    // zero byte is added because the vector holds only the characters.
    std::vector<char> buf(c.path.begin(), c.path.end());
    buf.push_back('\0');
    EXPECT_EQ(fsevent(&ovd_, &root_, buf.data(), c.flags, nullptr, nullptr), c.result);
    expect_locks_free();
  }
  // A caller that holds the lock says so and keeps it.
  std::string p = abs("f");
  std::lock_guard<std::mutex> held(ovd_.coord_task_lock);
  // The flag keeps fsevent from locking a mutex this thread already holds. expect_locks_free()
  // can't be used here, as the lock is meant to stay taken, so only the item locks are checked.
  EXPECT_EQ(fsevent(&ovd_, &root_, p.data(), kFileLevel | kScanRemapLockTaken, nullptr, nullptr),
            0);
  EXPECT_EQ(ovd_.num_item_locks, 0);
}

// Only an event that changed what the db holds holds back the next sync: the daemon's own
// writes of arrived files fire events that find nothing new, and must not delay the next batch.
TEST_F(FseventTest, OnlyAnEventThatChangedSomethingSetsTheTimeOfTheLastLocalEvent) {
  write("t", "t");
  ASSERT_EQ(initial_scan(), 0);
  const int64_t unchanged = last_local_event_time(&ovd_);
  EXPECT_EQ(event("t", kFileLevel), 0);
  EXPECT_EQ(last_local_event_time(&ovd_), unchanged) << "nothing changed on disk";
  // Taken before the edit, so that the event's time can be held between this reading and one made
  // after it.
  const int64_t before = wall_clock_milliseconds();
  write("t", "edited");
  EXPECT_EQ(event("t", kFileLevel), 0);
  const int64_t edited = last_local_event_time(&ovd_);
  EXPECT_GE(edited, before);
  EXPECT_LE(edited, wall_clock_milliseconds());
  write("new", "n");
  // The clock counts milliseconds and the check below wants a strictly later time, so two events
  // must not fall into the same one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(event("new", kFileLevel), 0);
  EXPECT_GT(last_local_event_time(&ovd_), edited) << "a new file";
  const int64_t created = last_local_event_time(&ovd_);
  ASSERT_EQ(::unlink(abs("new").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(event("new", kFileLevel), 0);
  EXPECT_GT(last_local_event_time(&ovd_), created) << "a file deleted";
}

TEST_F(FseventTest, AFolderEventWithATrailingSlashIsTheSameAsWithout) {
  mkdir("s");
  ASSERT_EQ(initial_scan(), 0);
  write("s/new", "n");
  std::string p = abs("s") + "/";
  EXPECT_EQ(fsevent(&ovd_, &root_, p.data(), kDeep, nullptr, nullptr), 0);
  // The slash was removed in the caller's own buffer, which is why p is passed as writable data.
  EXPECT_STREQ(p.c_str(), abs("s").c_str());
  EXPECT_NE(id_at("s/new"), 0u);
}

// ---- Helpers ----

TEST(DirIsEmpty, TellsEmptyFullAndMissing) {
  testing::TempDir t;
  // The result is an errno value and not a yes or no: 0 means empty, and both a full and a missing
  // folder give something else.
  EXPECT_EQ(dir_is_empty(t.path().c_str()), 0);
  t.write_file("x", "1");
  EXPECT_EQ(dir_is_empty(t.path().c_str()), ENOTEMPTY);
  EXPECT_EQ(dir_is_empty(t.sub("missing").c_str()), ENOENT);
}

TEST(CompareItems, NamesCompareAsUnsignedBytesAndRootsByTheirLastComponent) {
  owned_item a, b, r;
  testing::make_file(a, 1, 0, "a");
  // é is the two bytes c3 a9. As a signed char c3 would be negative and sort before "a"; as an
  // unsigned byte it is 195 and comes after 97.
  testing::make_file(b, 2, 0, "\xc3\xa9");
  testing::make_file(r, 3, 0, "x", kStateRootDir);
  r.set_local_name("/vol/zz");
  EXPECT_EQ(compare_items_by_name(a.get(), b.get()), -1);
  EXPECT_EQ(compare_items_by_name(b.get(), a.get()), 1);
  EXPECT_EQ(compare_items_by_name(a.get(), a.get()), 0);
  EXPECT_EQ(compare_items_by_name(r.get(), b.get()), -1);  // "zz" < "é"
  a->file_id = 5;
  // The largest unsigned value; compared as signed it would be -1 and sort before 5.
  b->file_id = ~0ULL;
  EXPECT_EQ(compare_items_by_file_id(a.get(), b.get()), -1);
  // The same inode is the same file only under the same birth time, where both know one.
  b->file_id = 5;
  a->btime_ns = 10;
  b->btime_ns = 0;
  EXPECT_TRUE(same_file_identity(a.get(), b.get()));
  b->btime_ns = 11;
  EXPECT_FALSE(same_file_identity(a.get(), b.get()));
  // Both inodes are 5, yet the file id is reported as differing, because birth times of 10 and 11
  // make them two files.
  EXPECT_EQ(early_diffed_fields(a.get(), b.get()) & kFieldFileId, kFieldFileId);
}

}  // namespace
}  // namespace ovd
