// The coordinated tasks run directly with coord_task_lock held, on a temp root with a real db and
// generational store; the scheduler, the go-live core and removal on disk are recorded.
#include "tracking/coordinated_tasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "sync/peer.h"
#include "tracking/checksum.h"
#include "tracking/coordinated_io.h"
#include "tracking/genstore.h"
#include "tracking/store_scan_fixture.h"

namespace ovd::testing {
namespace {

namespace fs = std::filesystem;

// What the fakes were asked to do, one list per service group, in call order. The fakes capture
// nothing, so they write through the global g_task, and a test forgets earlier calls by assigning
// a fresh task_calls.
struct task_calls {
  // A request to run a task again. A delete has no destination and leaves dst empty; retry is the
  // pointer the task passed on, kept so a test can tell it from one that was freed.
  struct again {
    uint64_t id;
    std::string src, dst;
    void* retry;
  };
  std::vector<again> renames;
  std::vector<again> deletes;
  // Takes both retry records and update data, so a count here covers whichever of the two free
  // services a task uses.
  std::vector<void*> freed;
  std::vector<uint64_t> updates;
  std::vector<uint64_t> later;
  std::vector<std::string> scans;
  std::vector<uint64_t> removals;
  // What the fake removal returns. Any value but 0 also leaves the file on disk, as a removal that
  // failed would.
  int remove_result = 0;
  std::vector<uint64_t> lives;
  std::vector<uint64_t> live_sizes;  // of the records handed to going live
  std::vector<uint64_t> unstaged;
  std::vector<std::pair<uint64_t, uint64_t>> applied;  // id, state handed to the re-apply
};
task_calls g_task;

// Starts from the default services, so whatever is not replaced here keeps its default. It returns
// a copy, which lets a test swap in further fakes of its own before installing it.
coordinated_tasks_services fakes() {
  coordinated_tasks_services s = coordinated_tasks_default_services();
  s.reschedule_delete = [](uint64_t id, const char* p, void* r) {
    g_task.deletes.push_back({id, p, "", r});
  };
  s.reschedule_rename = [](uint64_t id, const char* a, const char* b, void* r) {
    g_task.renames.push_back({id, a, b, r});
  };
  s.free_retry_record = [](void* r) { g_task.freed.push_back(r); };
  s.free_update_data = [](void* r) { g_task.freed.push_back(r); };
  // The tests pass the address of a plain int as the update data, so this must answer without
  // looking inside it.
  s.update_data_peer = [](void*) -> peer_state* { return nullptr; };
  s.schedule_file_update = [](ovd_state*, item_info* ii, peer_state*, int) {
    g_task.updates.push_back(ii->item_id);
    return 0;
  };
  s.reschedule_update_later = [](ovd_state*, uint64_t id, peer_state*) {
    g_task.later.push_back(id);
  };
  s.related_file_pending_ftr = [](ovd_state*, item_info*, int) { return 0; };
  s.make_items_live_for_master = [](ovd_state*, item_info* ii, const char*, int, peer_state*,
                                    const char*) {
    g_task.lives.push_back(ii->item_id);
    g_task.live_sizes.push_back(ii->size);
    return 0;
  };
  s.ftr_add = [](ovd_state*, uint64_t, const uint8_t*) { return 0; };
  s.ftr_del = [](ovd_state*, uint64_t) { return 0; };
  s.orphan_children = [](ovd_state*, uint64_t, int, const char*) { return 0; };
  s.remove_fs_item = [](ovd_state*, item_info* ii, const char* path, int) {
    g_task.removals.push_back(ii->item_id);
    // The file really goes, so the tests can judge a delete by the disk as well as by the recorded
    // calls.
    if (g_task.remove_result == 0) fs::remove_all(path);
    return g_task.remove_result;
  };
  s.remove_shadow_and_staged_item = [](ovd_state* ovd, item_info* ii) {
    g_task.unstaged.push_back(ii->item_id);
    // The shadow row is really deleted, because the task and the checks after it read the db
    // again.
    return iidb_delete_shadow_item(ii, 0, ovd);
  };
  s.fsevent = [](ovd_state*, const root_info*, char* path, uint32_t) {
    g_task.scans.emplace_back(path);
    return 0;
  };
  s.note_status = [](ovd_state*, const item_info*, int) {};
  s.apply_remote_item = [](ovd_state*, peer_state*, item_info* ii, uint32_t*) {
    // The state is taken at the moment of the call, so the tests see exactly the flags that were
    // set before the re-apply.
    g_task.applied.emplace_back(ii->item_id, ii->state);
    return 0;
  };
  s.make_item_live_if_ready = [](ovd_state*, peer_state*, item_info*, int) { return 0; };
  return s;
}


constexpr uint64_t kItem = 0x0001000000000040;
constexpr uint64_t kFolder = 0x0001000000000041;
constexpr uint64_t kCollection = 0x0001000000000077;
int g_retry_record = 0;  // stands for the scheduler's retry record
void* const kRetry = &g_retry_record;


// Gives each test an empty call record and the fakes, on top of the root and db of the base
// fixture. The helpers build the rows a task expects to find and read back what it left in the db
// and the generational store.
class CoordinatedTasksTest : public StoreScanTest {
 protected:
  void SetUp() override {
    StoreScanTest::SetUp();
    // The record is global and outlives a test, so the calls of the previous one must go first.
    g_task = task_calls{};
    coordinated_tasks_services s = fakes();
    coordinated_tasks_set_services(&s);
  }
  void TearDown() override {
    coordinated_tasks_set_services(nullptr);
    StoreScanTest::TearDown();
  }

  // Fills the item's checksum data from the bytes now on disk, so it has to run before a test
  // changes the file. A failed ASSERT ends only this helper, not the test that called it.
  void sum(const std::string& path, item_info* ii) {
    uint64_t mask = 0;
    ASSERT_EQ(ovd_checksum_file(path.c_str(), ii, &mask), 0) << path;
  }
  // The item's file is still at from (its shadow row); the db now puts it at to. As the sync
  // engine leaves them: the shadow row keeps the state the file had, the live row carries the
  // pending rename.
  void pending_rename(const std::string& from, const std::string& to, uint64_t to_parent = 0,
                      uint64_t extra = 0) {
    owned_item shadow;
    make_file(shadow, kItem, kRootId, from.c_str(), kStateShadowed);
    shadow->root_id = kRootId;
    // A folder has no bytes to sum, so it gets a folder's mode instead.
    if (fs::is_directory(abs(from))) shadow->mode = S_IFDIR | 0755;
    else sum(abs(from), shadow.get());
    ASSERT_EQ(add_item_to_collection(shadow.get(), kCollection), 0);
    // The 1 sends this version to the shadow table; the put at the end of the helper, without it,
    // writes the live row under the same item id.
    put(shadow.get(), 1);
    owned_item item;
    copy_item_info(item.get(), shadow.get());
    // The copy has a name of its own, which is released before the new one takes its place; the
    // shadow keeps the old name.
    free(item->filename);
    item->filename = strdup(to.c_str());
    // A to_parent of 0 stands for the root, so only a move into another folder has to name its
    // parent.
    item->parent_id = to_parent != 0 ? to_parent : kRootId;
    item->state = kStatePendingRename | kStateShadowed | extra;
    put(item.get());
  }
  void run_rename(const std::string& from, const std::string& to) {
    // The task expects its caller to hold this lock. It is released on return, so the checks that
    // follow run without it.
    std::lock_guard<std::mutex> task(ovd_.coord_task_lock);
    file_rename_in_coordinated_write(&ovd_, kItem, from.c_str(), to.c_str(), kRetry);
  }
  uint64_t state_of(uint64_t id) {
    owned_item it;
    // Dead items must be found too, since the delete tests ask about one. For a shadowed item the
    // live row is wanted, because that is where pending_rename puts the pending flag.
    EXPECT_EQ(get_by_id(id, it, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW), 0);
    return it->state;
  }
  // Finds the loser's row through its hardlink_id, which names the item it lost to, then reads its
  // file from the generational store, where it lies under the winner's id and the loser's own
  // filename. Any step that fails gives an empty string, which cannot match the occupant's bytes.
  std::string loser_bytes() {
    const long long id = query_int("select item_id from item_table where hardlink_id = " +
                                   std::to_string(static_cast<long long>(kItem)) +
                                   " and (state & 8) = 0;");
    owned_item loser;
    if (id <= 0 || get_by_id(static_cast<uint64_t>(id), loser) != 0) return "";
    char path[OVD_PATH_MAX];
    if (get_path_in_gen_store(&ovd_, kItem, loser->filename, path, sizeof path, 0) <= 0) return "";
    return read_file(path);
  }
  // Exactly one release, and of the right pointer: an empty list would mean a leaked record, a
  // second entry a double free.
  bool freed_once() { return g_task.freed.size() == 1 && g_task.freed[0] == kRetry; }
};

// No row describes the occupant's bytes, so overwriting them would lose the only copy. They have
// to reach the store as a loser, the item is marked conflicted, and the finished rename drops its
// flag and frees its record.
TEST_F(CoordinatedTasksTest, RenameOntoOccupiedDestinationKeepsOccupantAsLoser) {
  write("a.txt", "mine");
  write("b.txt", "occupant");
  pending_rename("a.txt", "b.txt");
  run_rename(abs("a.txt"), abs("b.txt"));
  EXPECT_FALSE(path_exists(abs("a.txt")));
  EXPECT_EQ(read_file(abs("b.txt")), "mine");
  EXPECT_EQ(loser_bytes(), "occupant");
  const uint64_t st = state_of(kItem);
  EXPECT_TRUE(st & kStateConflicted);
  EXPECT_FALSE(st & kStatePendingRename);
  EXPECT_TRUE(g_task.renames.empty());
  EXPECT_TRUE(freed_once());
}

// The folder cannot move into itself: the rename fails with its source in place.
TEST_F(CoordinatedTasksTest, FailedRenameWithSourcePresentPutsOccupantBackFirst) {
  mkdir("a");
  write("a/x", "occupant");
  put_folder(kFolder, kRootId, kRootId, "a", kStateNotLiveYet);  // the file at a is not its
  // With kFolder as parent and x as name, the db puts the item at a/x, which matches the
  // destination of the run below. Otherwise the task would see an item that has moved.
  pending_rename("a", "x", kFolder);
  run_rename(abs("a"), abs("a/x"));
  EXPECT_TRUE(fs::is_directory(abs("a")));
  // The occupant has to make room before the rename is tried, so after the failure it must be
  // standing at its old path again.
  EXPECT_EQ(read_file(abs("a/x")), "occupant");
  ASSERT_EQ(g_task.renames.size(), 1u);
  // The record travels on with the scheduled rename. Freeing it here as well would leave the retry
  // with a dangling pointer.
  EXPECT_EQ(g_task.renames[0].retry, kRetry);
  EXPECT_TRUE(g_task.freed.empty());
  EXPECT_TRUE(state_of(kItem) & kStatePendingRename);
}

// When no loser can be made, the rename still goes through and the occupant survives under a
// revision name in the same folder.
TEST_F(CoordinatedTasksTest, RefusedLoserSaveKeepsOccupantBesideTheItem) {
  write("a.txt", "mine");
  ASSERT_EQ(::symlink("somewhere", abs("b.txt").c_str()), 0);  // no loser can be made of a link
  pending_rename("a.txt", "b.txt");
  run_rename(abs("a.txt"), abs("b.txt"));
  EXPECT_EQ(read_file(abs("b.txt")), "mine");
  int beside = 0;
  for (const auto& e : fs::directory_iterator(root_dir_)) {
    const std::string name = e.path().filename().string();
    // The link points at nothing, so the check must look at the link itself; is_symlink does not
    // follow it.
    if (name.rfind("b (revision ", 0) == 0 && fs::is_symlink(e.path())) ++beside;
  }
  EXPECT_EQ(beside, 1);
  // The conflict flag goes with a saved loser, and here there is none.
  EXPECT_FALSE(state_of(kItem) & kStateConflicted);
}

// A refused path is final: nothing moves, nothing is scheduled again, and the record is freed
// because no later run will need it.
TEST_F(CoordinatedTasksTest, PathsOutsideTheRootOrInItsPrivateFolderAreRefused) {
  write("a.txt", "mine");
  pending_rename("a.txt", "b.txt");
  const std::string outside = dir_.sub("elsewhere.txt");
  const std::string private_dir = root_dir_ + "/.ovd/b.txt";
  struct row {
    const char* what;
    std::string src, dst;
  };
  // The rows can share one a.txt because a refusal must leave it alone. The last destination
  // begins with the root's own path, so a bare prefix comparison would let it pass.
  const row rows[] = {
      {"destination outside", abs("a.txt"), outside},
      {"source outside", outside, abs("b.txt")},
      {"destination in the private folder", abs("a.txt"), private_dir},
      {"a dot-dot escape", abs("a.txt"), abs("../elsewhere.txt")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    g_task = task_calls{};
    LogCapture log;
    run_rename(r.src, r.dst);
    EXPECT_EQ(read_file(abs("a.txt")), "mine");
    EXPECT_FALSE(path_exists(outside));
    EXPECT_FALSE(path_exists(private_dir));
    EXPECT_TRUE(g_task.renames.empty());
    EXPECT_TRUE(freed_once());
    EXPECT_TRUE(log.contains("dropping coordinated i/o"));
  }
}

// What stood in a removal's way is listed, but a crowded folder only up to a bound.
TEST(DumpDirTest, ListsAFolderUpToFiftyEntries) {
  TempDir dir;
  // One count on each side of the bound: 3 entries are all listed, while of 52 only 50 are,
  // followed by the line that says so.
  for (int n : {3, 52}) {
    SCOPED_TRACE(n);
    const std::string sub = dir.sub("d" + std::to_string(n));
    std::filesystem::create_directories(sub);
    for (int i = 0; i < n; ++i)
      dir.write_file("d" + std::to_string(n) + "/f" + std::to_string(i), "x");
    LogCapture log;
    dump_dir(sub.c_str());
    int found = 0;
    // Each matching line adds 1. The files are all named f and a number, so the text cannot match
    // any other entry.
    for (const std::string& l : log.lines()) found += l.find("found f") != std::string::npos;
    EXPECT_EQ(found, std::min(n, 50));
    EXPECT_EQ(log.contains("stopping after 50 items"), n > 50);
    // A directory read also yields the folder itself and its parent; listed, they would use up two
    // of the fifty places.
    EXPECT_FALSE(log.contains("found . in") || log.contains("found .. in"));
  }
}

// The db has the item at c.txt while the task was queued for b.txt. Moving to the outdated place
// would be wrong, so the task asks for a new rename from the same source to the path the db gives
// now.
TEST_F(CoordinatedTasksTest, RenameWhoseItemMovedIsScheduledAtTheNewPlace) {
  write("a.txt", "mine");
  pending_rename("a.txt", "c.txt");
  run_rename(abs("a.txt"), abs("b.txt"));
  ASSERT_EQ(g_task.renames.size(), 1u);
  EXPECT_EQ(g_task.renames[0].src, abs("a.txt"));
  EXPECT_EQ(g_task.renames[0].dst, abs("c.txt"));
  EXPECT_TRUE(path_exists(abs("a.txt")));
}

// The db's item at the source path decides: a live one owns the file there (nothing moves); one
// from elsewhere that has no file there any more is re-applied as an orphan.
TEST_F(CoordinatedTasksTest, TheItemAtTheSourceOwnsItOrIsReapplied) {
  struct row {
    const char* what;
    uint64_t other_state;
    uint64_t other_change_id;
    bool moves;
  };
  const row rows[] = {
      {"a live new item at the source keeps its file", 0, 0x0001000000000900, false},
      {"a not-live-yet item at the source is refreshed", kStateNotLiveYet, 0x0002000000000900,
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Both rows of the table use the same item ids, so everything but the root is cleared, the
    // shadow rows included, before the state is built again.
    exec("delete from item_table where item_id != " + std::to_string(kRootId) + ";");
    exec("delete from shadow_table;");
    // The file ends up at either path depending on the row, so both are cleared.
    remove("a.txt");
    remove("b.txt");
    g_task = task_calls{};
    write("a.txt", "mine");
    pending_rename("a.txt", "b.txt");
    owned_item other;
    // A second item with the name a.txt in the root: its row now claims the path where the file of
    // kItem still lies.
    make_file(other, kItem + 7, kRootId, "a.txt", r.other_state);
    other->root_id = kRootId;
    other->change_id = r.other_change_id;
    put(other.get());
    run_rename(abs("a.txt"), abs("b.txt"));
    EXPECT_EQ(path_exists(abs("a.txt")), !r.moves);
    EXPECT_EQ(path_exists(abs("b.txt")), r.moves);
    // The flag goes in both cases, even when the file stays with the other item and nothing is
    // moved.
    EXPECT_FALSE(state_of(kItem) & kStatePendingRename);
    if (r.moves) {
      ASSERT_EQ(g_task.applied.size(), 1u);
      EXPECT_EQ(g_task.applied[0].first, kItem + 7);
      EXPECT_TRUE(g_task.applied[0].second & kStateNeedsRefresh);
      EXPECT_TRUE(g_task.applied[0].second & kStateOrphan);
    } else {
      EXPECT_TRUE(g_task.applied.empty());
    }
  }
}

// What a delete does with the file of a dead item, by what it finds.
TEST_F(CoordinatedTasksTest, DeleteDecisionTable) {
  // The situation the delete meets. kReplaced swaps the file after its checksum was recorded,
  // kNotPending leaves out the pending flag, and kRemovalFails makes the fake removal return -1.
  // Each has exactly one outcome: removed, scanned or scheduled again.
  enum disk { kSame, kReplaced, kNotPending, kRemovalFails };
  struct row {
    const char* what;
    disk d;
    bool removed;
    bool scanned;
    bool again;
  };
  const row rows[] = {
      {"unchanged file of a dead item is removed", kSame, true, false, false},
      {"a file replaced since is scanned, not removed", kReplaced, false, true, false},
      {"no longer pending: scanned, and nothing more", kNotPending, false, true, false},
      {"a failed removal is scheduled again", kRemovalFails, false, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    exec("delete from item_table where item_id = " + std::to_string(kItem) + ";");
    g_task = task_calls{};
    // Set after the reset above, which puts the result back to 0.
    g_task.remove_result = r.d == kRemovalFails ? -1 : 0;
    write("gone.txt", "old");
    owned_item it;
    make_file(it, kItem, kRootId, "gone.txt",
              r.d == kNotPending ? kStateDead : kStateDead | kStatePendingDelete);
    it->root_id = kRootId;
    sum(abs("gone.txt"), it.get());
    put(it.get());
    // The row was summed over the old bytes and stays as it is, so the task can notice that the
    // file is no longer the one that was deleted.
    if (r.d == kReplaced) replace("gone.txt", "new");
    {
      std::lock_guard<std::mutex> task(ovd_.coord_task_lock);
      file_delete_in_coordinated_write(&ovd_, kItem, abs("gone.txt").c_str(), nullptr, kRetry);
    }
    EXPECT_EQ(path_exists(abs("gone.txt")), !r.removed);
    EXPECT_EQ(g_task.scans.size(), r.scanned ? 1u : 0u);
    EXPECT_EQ(g_task.deletes.size(), r.again ? 1u : 0u);
    // The record ends in one place only: it goes along with the new schedule or it is freed.
    EXPECT_EQ(g_task.freed.size(), r.again ? 0u : 1u);
    if (r.d == kNotPending) {
      // The removal is not even attempted here, whereas a failed one would also be on this list.
      EXPECT_TRUE(g_task.removals.empty());
    }
    if (r.removed) {
      EXPECT_FALSE(state_of(kItem) & kStatePendingDelete);
    }
    remove("gone.txt");
  }
}

// The first run names a path the item has left, so the write is scheduled anew for the item. The
// second names the right path, but the item is flagged as a duplicate and is put off until later.
// Neither makes anything live, and each frees the record it was given.
TEST_F(CoordinatedTasksTest, WriteTaskFollowsMovesAndWaitsForDuplicates) {
  write("doc.txt", "here");
  owned_item it;
  make_file(it, kItem, kRootId, "doc.txt", kStateStaged | kStateIsDup);
  it->root_id = kRootId;
  put(it.get());
  std::lock_guard<std::mutex> task(ovd_.coord_task_lock);
  file_update_in_coordinated_write(&ovd_, kItem, abs("old.txt").c_str(), nullptr, kRetry);
  EXPECT_EQ(g_task.updates, std::vector<uint64_t>{kItem});
  EXPECT_TRUE(g_task.later.empty());
  file_update_in_coordinated_write(&ovd_, kItem, abs("doc.txt").c_str(), nullptr, kRetry);
  EXPECT_EQ(g_task.later, std::vector<uint64_t>{kItem});
  EXPECT_TRUE(g_task.lives.empty());
  EXPECT_EQ(g_task.freed.size(), 2u);
}

// A remote edit of a file on disk: the live row is the new version, the shadow row the old one.
// The write makes the new one live.
TEST_F(CoordinatedTasksTest, WriteTaskMakesTheNewVersionLiveNotTheShadow) {
  write("doc.txt", "old");
  owned_item shadow;
  make_file(shadow, kItem, kRootId, "doc.txt", kStateShadowed);
  shadow->root_id = kRootId;
  sum(abs("doc.txt"), shadow.get());
  put(shadow.get(), 1);
  owned_item item;
  copy_item_info(item.get(), shadow.get());
  // Both rows carry the same item id, so lives alone cannot tell them apart. The size of 41, set
  // only on the live row, shows in live_sizes which one was handed over.
  item->size = 41;
  item->state = kStateShadowed | kStateStaged;
  put(item.get());
  std::lock_guard<std::mutex> task(ovd_.coord_task_lock);
  file_update_in_coordinated_write(&ovd_, kItem, abs("doc.txt").c_str(), nullptr, kRetry);
  ASSERT_EQ(g_task.lives, std::vector<uint64_t>{kItem});
  EXPECT_EQ(g_task.live_sizes, std::vector<uint64_t>{41});
}

// Events recorded before the root was mapped onto a peer's root carry its old id; the replay
// runs under the root's current id.
TEST_F(CoordinatedTasksTest, ReadTaskReplaysUnderTheRootsCurrentId) {
  // Static because the fake below captures nothing and can still reach such variables.
  static uint64_t replayed_root = 0;
  static std::vector<std::string> replayed_paths;
  coordinated_tasks_services s = fakes();
  s.coordinated_fsevent = [](ovd_state*, std::vector<std::string>& paths, const root_info* root,
                             uint64_t, std::vector<uint32_t>&) {
    replayed_root = root->root_id;
    replayed_paths = paths;
  };
  s.remove_pending_read = [](uint64_t, int) { return 0; };
  coordinated_tasks_set_services(&s);
  mkdir("doc.rtfd");
  auto* rd = new coordinated_read_data;
  rd->root.root_id = kRootId + 0x55;  // the id the root had when the events came
  rd->root.path = root_dir_ + "/";
  rd->paths = {abs("doc.rtfd"), abs("doc.rtfd/text")};
  // One flag for each path, in the same order.
  rd->flags = {kScanFileLevel, kScanFileLevel};
  std::lock_guard<std::mutex> task(ovd_.coord_task_lock);
  handle_fsevent_in_coordinated_read(&ovd_, kItem, abs("doc.rtfd").c_str(), nullptr, rd);
  // The event data still says kRootId + 0x55, so this id can only come from the root as it is
  // known now; the paths must pass through unchanged.
  EXPECT_EQ(replayed_root, kRootId);
  EXPECT_EQ(replayed_paths, (std::vector<std::string>{abs("doc.rtfd"), abs("doc.rtfd/text")}));
}

}  // namespace
}  // namespace ovd::testing
