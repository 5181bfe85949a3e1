// Going live on a temp root with a real db and generational store, fakes for coordinated I/O and
// the transfer engine: the local-edit decision, losers in both roles (and a store that refuses
// them), a folder in the way, the recovery paths, moving files aside and hard-link siblings.
#include "transfer/make_live.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <sstream>

#include "itemdb/iidb_items.h"
#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "sync/peer.h"
#include "tracking/checksum.h"
#include "tracking/genstore.h"
#include "tracking/purgatory.h"
#include "tracking/store_scan_fixture.h"

namespace ovd::testing {
namespace {

namespace fs = std::filesystem;

// What the fake services were asked to do, mostly as item ids in call order. The fakes are lambdas
// without captures, so they can reach this record only through the global g_live.
struct live_calls {
  std::vector<uint64_t> updates;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<uint64_t> gets;
  // The value the faked ftr_schedule_get returns; 0 lets the request succeed.
  int get_result = 0;
  std::vector<uint64_t> adds;
  std::vector<uint64_t> child_kills;
  std::vector<uint64_t> pkg_lives;
};
live_calls g_live;

// Starts from the default services and replaces the ones listed here, so any service not named
// keeps its real behaviour.
make_live_services fakes() {
  make_live_services s = make_live_default_services();
  s.schedule_file_update = [](ovd_state*, item_info* ii, peer_state*, int) {
    g_live.updates.push_back(ii->item_id);
    return 0;
  };
  s.schedule_rename = [](ovd_state*, item_info*, const char* from, const char* to) {
    g_live.renames.emplace_back(from, to);
    return 0;
  };
  // No coordinated read is ever pending in these tests, so going live is not held up by one.
  s.has_pending_coordinated_read = [](uint64_t) { return 0; };
  s.schedule_fsevent_in_coordinated_read = rec_read;
  s.ftr_schedule_get = [](ovd_state*, peer_state*, item_info* ii, int) {
    g_live.gets.push_back(ii->item_id);
    return g_live.get_result;
  };
  s.schedule_sync = [](ovd_state*, peer_state*, int) { return 0; };
  s.related_file_pending_ftr = [](ovd_state*, item_info*, int) { return 0; };
  s.ftr_add = [](ovd_state*, uint64_t id, const uint8_t*) {
    g_live.adds.push_back(id);
    return 0;
  };
  s.ftr_del = [](ovd_state*, uint64_t) { return 0; };
  s.make_pkg_live = [](ovd_state*, peer_state*, item_info* root, const char*, int) {
    g_live.pkg_lives.push_back(root->item_id);
    return 0;
  };
  s.track_file_change = rec_quota;
  s.kill_children_of_dir = [](item_info* dir, ovd_state*, uint32_t, int64_t*) {
    g_live.child_kills.push_back(dir->item_id);
    return 0;
  };
  s.update_file_attributes = [](ovd_state*, const char*, int, item_info*) { return 0; };
  return s;
}


// Ids beginning with 0x0001 count as made on this machine and those beginning with 0x0002 as made
// elsewhere; the loser table further down turns on this.
constexpr uint64_t kItem = 0x0001000000000040;
constexpr uint64_t kCollection = 0x0001000000000077;

// Uses lstat, so a symbolic link would be reported itself and not its target. The check is an
// EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
struct ::stat stat_of(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}
// Sets access and modification time to a whole second, which lets a test give two versions of a
// file the same time.
void set_mtime(const std::string& path, time_t t) {
  struct ::utimbuf u {t, t};
  ASSERT_EQ(::utime(path.c_str(), &u), 0);
}

class MakeLiveTest : public StoreScanTest {
 protected:
  void SetUp() override {
    StoreScanTest::SetUp();
    // The record is global and would otherwise carry calls over from the previous test.
    g_live = live_calls{};
    make_live_services s = fakes();
    make_live_set_services(&s);
    ftr_ = root_dir_ + "/.ovd/" + data_dir_name(&ovd_) + "/ftr";
    ASSERT_TRUE(fs::is_directory(ftr_));
  }
  void TearDown() override {
    // The fakes are taken out before the base fixture is torn down, so later tests in the process
    // do not inherit them.
    make_live_set_services(nullptr);
    StoreScanTest::TearDown();
  }

  // Writes the download under one fixed name that carries kItem's id. A second call truncates and
  // replaces the earlier download.
  std::string staged(const std::string& data) {
    const std::string p = ftr_ + "/stage-0x0001000000000040";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  }
  static void checksum_of(const std::string& path, uint8_t out[21]) {
    item_info tmp{};
    tmp.mode = 0x81a4;
    uint64_t mask = 0;
    ASSERT_EQ(ovd_checksum_file(path.c_str(), &tmp, &mask), 0) << path;
    // The size comes from tmp.checksum, since out is really a pointer here and its sizeof would be
    // that of a pointer.
    std::memcpy(out, tmp.checksum, sizeof tmp.checksum);
    free_item_info_fields(&tmp);
  }

  // The live file doc.txt (as the local record saw it), its shadow row, and the item row for the
  // downloaded version staged beside it.
  void received_over_local(const std::string& local, const std::string& remote,
                           uint64_t extra_state = 0) {
    write("doc.txt", local);
    // Must come before the stat below, so the shadow row records this fixed time and a later
    // set_mtime can reproduce it exactly.
    set_mtime(abs("doc.txt"), 1700000000);
    const struct ::stat st = stat_of(abs("doc.txt"));
    owned_item shadow;
    make_file(shadow, kItem, kRootId, "doc.txt");
    shadow->root_id = kRootId;
    shadow->size = local.size();
    shadow->mtime = st.st_mtime;
    // The inode goes into the shadow row; it is what gives away a file replaced by one of the same
    // size and time.
    shadow->file_id = st.st_ino;
    checksum_of(abs("doc.txt"), shadow->checksum);
    ASSERT_EQ(add_item_to_collection(shadow.get(), kCollection), 0);
    // The second argument sends the row to the shadow table; the put at the end of this method
    // writes the item row.
    put(shadow.get(), 1);
    staged_path_ = staged(remote);
    owned_item item;
    // Both rows begin with the same id, parent and name; the lines below change what belongs to
    // the remote version: size, time, editor, owner, state and checksum.
    copy_item_info(item.get(), shadow.get());
    item->size = remote.size();
    item->mtime = 1700000100;
    item->change_id = 0x0002000000000900;
    item->last_editor_id = 0x0002000000000900;
    item->owner_id = 2;
    item->state = kStateStaged | kStateShadowed | extra_state;
    checksum_of(staged_path_, item->checksum);
    put(item.get());
  }
  // Reads the item back from the db, so the call works on the stored state and not on a struct the
  // test still holds. It needs staged_path_ to be set first.
  int go_live() {
    owned_item it;
    EXPECT_EQ(get_by_id(kItem, it, IIDB_KEEP_LIVE_ROW), 0);
    return make_items_live_for_master(&ovd_, it.get(), abs("doc.txt").c_str(), 0, nullptr,
                                      staged_path_.c_str());
  }
  // Dead rows are included so that the state can be read even after the item was killed.
  uint64_t state_of(uint64_t id) {
    owned_item it;
    EXPECT_EQ(get_by_id(id, it, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW), 0);
    return it->state;
  }
  // A loser is a row whose hardlink_id names the item it lost to; the test on bit 8 leaves dead
  // rows out. The id is printed as a signed number to match the stored integer.
  long long losers() {
    return query_int("select count(*) from item_table where hardlink_id = " +
                     std::to_string(static_cast<long long>(kItem)) + " and (state & 8) = 0;");
  }
  long long shadows() { return query_int("select count(*) from shadow_table;"); }
  // The bytes of the item's one live loser, found through the store's own lookup.
  std::string store_bytes() {
    // Goes from the loser's row to its filename and then to the store's path. Each failure yields
    // "", so a missing loser fails a comparison with the expected bytes.
    owned_item loser;
    const long long id = query_int("select item_id from item_table where hardlink_id = " +
                                   std::to_string(static_cast<long long>(kItem)) +
                                   " and (state & 8) = 0;");
    if (id <= 0 || get_by_id(static_cast<uint64_t>(id), loser) != 0) return "";
    char path[OVD_PATH_MAX];
    if (get_path_in_gen_store(&ovd_, kItem, loser->filename, path, sizeof path, 0) <= 0) return "";
    return read_file(path);
  }
  // Forgets the item's rows (its losers stay), as before a second update arrives.
  void forget_item() {
    // Losers have item ids of their own and refer to kItem only by hardlink_id, so this delete
    // does not touch them.
    exec("delete from item_table where item_id = " +
         std::to_string(static_cast<long long>(kItem)) + ";");
    exec("delete from shadow_table;");
  }
  // Makes the store's base unusable: nothing can be kept there.
  void break_store() {
    // The base is placed below a regular file, so no directory can be created there. The setting
    // lasts until reset() points the store at a usable folder.
    const std::string blocker = dir_.write_file("not-a-folder", "x");
    gen_store_set_base(blocker + "/genstore");
  }

  // Back to an empty root, db and store for the next row of a table.
  void reset() {
    // The root's row stays because the items made afterwards use it as their parent.
    exec("delete from item_table where item_id != " + std::to_string(kRootId) + ";");
    exec("delete from shadow_table;");
    // The .ovd folder is kept, since ftr_ lies inside it; only the contents of ftr_ are cleared
    // below.
    for (const auto& e : fs::directory_iterator(root_dir_))
      if (e.path().filename() != ".ovd") fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(ftr_)) fs::remove_all(e.path());
    fs::remove_all(dir_.sub("genstore"));
    // Set again on each reset because break_store may have moved the base.
    gen_store_set_base(dir_.sub("genstore"));
    g_live = live_calls{};
  }

  std::string ftr_;
  // Where the current download lies; go_live passes it on, and the tests check whether it was
  // consumed.
  std::string staged_path_;
};

// What the live path holds afterwards, and whether the downloaded version was kept as a loser.
TEST_F(MakeLiveTest, LocalEditDecisionTable) {
  enum edit { kNone, kAppend, kSameSizeNewInode, kSameSizeSameInode };
  struct row {
    const char* what;
    edit change;
    bool local_stays;
  };
  // The shadow row is what the live file is compared with. If they agree, the download replaces
  // the file; if not, the local file stays and the download becomes the loser.
  const row rows[] = {
      {"unchanged local file goes live", kNone, false},
      {"a longer local file is an edit", kAppend, true},
      {"a same-size save in the same second that replaced the file", kSameSizeNewInode, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    received_over_local("local v1", "remote v2!");
    const std::string before = "local v1";
    std::string now = before;
    if (r.change == kAppend) {
      now = before + " more";
      write("doc.txt", now);
    } else if (r.change == kSameSizeNewInode) {
      // As long as "local v1", 8 bytes, so the size gives no hint of the edit.
      now = "LOCAL V1";
      replace("doc.txt", now);
    }
    // Puts the recorded time back after the edit. The longer file is then recognised with 13 bytes
    // against 8, and the replaced one without any help from size or time.
    set_mtime(abs("doc.txt"), 1700000000);
    ASSERT_EQ(go_live(), 0);
    if (r.local_stays) {
      EXPECT_EQ(read_file(abs("doc.txt")), now);
      // The roles are turned round here: the remote version is the one kept in the store.
      EXPECT_EQ(store_bytes(), "remote v2!");
      EXPECT_EQ(losers(), 1);
      const uint64_t st = state_of(kItem);
      EXPECT_TRUE(st & kStateConflicted);
      EXPECT_FALSE(st & (kStateStaged | kStateShadowed | kStateHasLocalEdit));
    } else {
      EXPECT_EQ(read_file(abs("doc.txt")), "remote v2!");
      EXPECT_EQ(losers(), 0);
      EXPECT_FALSE(state_of(kItem) & (kStateStaged | kStateShadowed | kStateConflicted));
    }
    // Both outcomes use up the staged file and the shadow row, so nothing is left to be applied
    // twice.
    EXPECT_FALSE(path_exists(staged_path_));
    EXPECT_EQ(shadows(), 0);
  }
}

// With kStateLostConflict set the local version is the loser: its bytes must reach the store
// before the download takes its place.
TEST_F(MakeLiveTest, LostConflictSavesLocalCopyOnce) {
  received_over_local("mine", "theirs", kStateLostConflict);
  ASSERT_EQ(go_live(), 0);
  EXPECT_EQ(read_file(abs("doc.txt")), "theirs");
  EXPECT_EQ(store_bytes(), "mine");
  EXPECT_EQ(losers(), 1);
  EXPECT_TRUE(state_of(kItem) & kStateConflicted);
  // The same local version lost again: the loser it already has is enough.
  forget_item();
  // The local bytes are "mine" again and so have the checksum of the loser already kept; the count
  // must stay at 1.
  received_over_local("mine", "theirs again", kStateLostConflict);
  ASSERT_EQ(go_live(), 0);
  EXPECT_EQ(read_file(abs("doc.txt")), "theirs again");
  EXPECT_EQ(losers(), 1);
}

// A loser made elsewhere of an item that lost the conflict is killed; a package loser takes its
// members with it, or they would stay behind as rows of a package that no longer exists.
TEST_F(MakeLiveTest, ANonLocalLoserOfALostConflictIsKilledWithItsMembers) {
  constexpr uint64_t kGenParent = 0x0002000000000001;
  struct row {
    const char* what;
    uint64_t loser_id;
    uint64_t loser_state;
    uint64_t item_state;
    int result;
    bool killed;
  };
  // Two conditions must hold together for a kill and a result of 1: the loser's id begins with
  // 0x0002 and the item is marked as having lost. The last two rows each break one of them.
  const row rows[] = {
      {"a package made elsewhere", 0x0002000000000500, kStatePkgRoot, kStateLostConflict, 1, true},
      {"a file made elsewhere", 0x0002000000000600, 0, kStateLostConflict, 1, true},
      {"a package made here", 0x0001000000000700, kStatePkgRoot, kStateLostConflict, 0, false},
      {"the item did not lose", 0x0002000000000800, kStatePkgRoot, 0, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row uses kItem again, so the rows of the previous pass have to go first.
    exec("delete from item_table where item_id != " + std::to_string(kRootId) + ";");
    owned_item item;
    make_file(item, kItem, kRootId, "doc.pkg", r.item_state);
    for (int i = 0; i < 21; ++i) item->checksum[i] = static_cast<uint8_t>(i + 1);
    put(item.get());
    owned_item loser;
    make_file(loser, r.loser_id, kGenParent, "doc (laptop).pkg", r.loser_state);
    loser->hardlink_id = kItem;
    // The loser carries the item's own checksum and points to it through hardlink_id, so it is a
    // loser of exactly this version.
    std::memcpy(loser->checksum, item->checksum, sizeof loser->checksum);
    put(loser.get());
    // Two members are added in every row, even under the plain file, so the count below can show
    // that only a killed package loses them.
    for (uint64_t m = 1; m <= 2; ++m) {
      owned_item member;
      make_file(member, r.loser_id + m, r.loser_id, m == 1 ? "a" : "b", kStateInPkg);
      member->pkg_root_id = r.loser_id;
      put(member.get());
    }
    const std::string members = "select count(*) from item_table where pkg_root_id = " +
                                std::to_string(static_cast<long long>(r.loser_id)) + ";";
    EXPECT_EQ(needs_conflict_loser(&ovd_, 0, item.get(), nullptr), r.result);
    EXPECT_EQ(is_dead(r.loser_id), r.killed);
    // The condition reads as (killed and package) ? 0 : 2. The killed file therefore still expects
    // 2 rows, as does the package that was spared.
    EXPECT_EQ(query_int(members), r.killed && (r.loser_state & kStatePkgRoot) ? 0 : 2);
  }
}

// A loser that cannot be kept leaves both versions where they were and the item staged.
TEST_F(MakeLiveTest, StoreRefusingEitherLoserKeepsBothVersions) {
  struct row {
    const char* what;
    uint64_t state;
    bool edit;
  };
  // One row for each role: first the local file would have to go into the store, then the
  // download.
  const row rows[] = {
      {"the local version lost", kStateLostConflict, false},
      {"the download lost to a local edit", 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    received_over_local("mine", "theirs", r.state);
    if (r.edit) write("doc.txt", "mine, edited");
    // Read after the optional edit, so it holds whichever local version must survive: "mine" or
    // "mine, edited".
    const std::string local = read_file(abs("doc.txt"));
    // Comes after the rows and files are in place, so going live fails at keeping the loser and
    // not during preparation.
    break_store();
    EXPECT_NE(go_live(), 0);
    EXPECT_EQ(read_file(abs("doc.txt")), local);
    EXPECT_EQ(read_file(staged_path_), "theirs");
    // The staged mark has to survive the failure, because it records that the download still waits
    // to go live.
    EXPECT_TRUE(state_of(kItem) & kStateStaged);
    EXPECT_EQ(losers(), 0);
  }
}

TEST_F(MakeLiveTest, FolderInTheWayWaitsUnderItsDeadNameForThePurge) {
  const std::string dead = ftr_ + "/dead-0x0001000000000040";
  // Two passes with the same item id, so the second folder meets a dead name that is already
  // taken.
  for (const char* unknown : {"unknown.txt", "second.txt"}) {
    SCOPED_TRACE(unknown);
    forget_item();
    owned_item it;
    make_file(it, kItem, kRootId, "doc.txt", kStateStaged | kStateInFtr);
    it->root_id = kRootId;
    staged_path_ = staged(std::string("the file for ") + unknown);
    checksum_of(staged_path_, it->checksum);
    put(it.get());
    // On the second pass this clears the file that went live in the first, making room for a new
    // folder.
    remove("doc.txt");
    mkdir("doc.txt");
    // No row is made for this file, so the db knows nothing of it; the folder must be moved with
    // its contents and not deleted.
    write(std::string("doc.txt/") + unknown, "never scanned");
    ASSERT_EQ(go_live(), 0);
    EXPECT_EQ(read_file(abs("doc.txt")), std::string("the file for ") + unknown);
    EXPECT_EQ(read_file(dead + "/" + unknown), "never scanned");
    EXPECT_FALSE(state_of(kItem) & kStateStaged);
  }
  // The second folder took the plain dead name: the first stepped aside under a numbered one.
  int numbered = 0;
  for (const auto& e : fs::directory_iterator(ftr_)) {
    const std::string name = e.path().filename().string();
    // The ".0x" after the id matches numbered names only, so the plain dead folder is not counted.
    if (name.rfind("dead-0x0001000000000040.0x", 0) == 0) {
      ++numbered;
      EXPECT_EQ(read_file(e.path().string() + "/unknown.txt"), "never scanned");
    }
  }
  EXPECT_EQ(numbered, 1);
}

// The local file became a folder after the remote update arrived: no local edit of a file can be
// kept, the download goes live and the folder waits for the purge.
TEST_F(MakeLiveTest, ShadowedFileReplacedByAFolderGoesLive) {
  // The shadow row describes a file, but a folder stands at its path when the item goes live.
  received_over_local("local", "remote");
  remove("doc.txt");
  mkdir("doc.txt");
  write("doc.txt/inside", "unknown");
  ASSERT_EQ(go_live(), 0);
  EXPECT_EQ(read_file(abs("doc.txt")), "remote");
  EXPECT_EQ(read_file(ftr_ + "/dead-0x0001000000000040/inside"), "unknown");
  EXPECT_EQ(losers(), 0);
  EXPECT_FALSE(state_of(kItem) & (kStateStaged | kStateShadowed | kStateHasLocalEdit));
}

TEST_F(MakeLiveTest, RecoveryOrphansOrFetchesAgain) {
  // The staged file is there but its folder is gone: an orphan, the data aside.
  {
    owned_item it;
    make_file(it, kItem, kRootId, "doc.txt", kStateStaged | kStateInFtr);
    it->root_id = kRootId;
    staged_path_ = staged("data");
    checksum_of(staged_path_, it->checksum);
    put(it.get());
    // The folder "gone" was never created, so the file has no place to go live although its data
    // is present.
    ASSERT_EQ(make_item_live(&ovd_, nullptr, it.get(), abs("gone/doc.txt").c_str(), 0,
                             staged_path_.c_str()),
              0);
    const uint64_t st = state_of(kItem);
    EXPECT_TRUE(st & kStateOrphan);
    EXPECT_TRUE(st & kStateNotLiveYet);
    EXPECT_FALSE(st & (kStateStaged | kStateInFtr));
    EXPECT_FALSE(path_exists(staged_path_));
    char purg[OVD_PATH_MAX];
    ASSERT_EQ(purgatory_path_for_item(&ovd_, it.get(), purg, sizeof purg, 0), 0);
    EXPECT_EQ(read_file(purg), "data");
    // The data was at hand and has only been moved aside, so nothing may be fetched again.
    EXPECT_TRUE(g_live.gets.empty());
  }
  // The staged file vanished: fetched again.
  {
    // Clears the whole table, the root's row included; make_item_live is given its path directly
    // below.
    exec("delete from item_table;");
    owned_item it;
    make_file(it, kItem, kRootId, "doc.txt", kStateStaged);
    it->root_id = kRootId;
    put(it.get());
    ASSERT_EQ(make_item_live(&ovd_, nullptr, it.get(), abs("doc.txt").c_str(), 0,
                             (ftr_ + "/stage-missing").c_str()),
              0);
    const uint64_t st = state_of(kItem);
    EXPECT_TRUE(st & kStateNeedsFtr);
    EXPECT_FALSE(st & kStateStaged);
    // The record was still empty after the first block, so this one entry comes from the missing
    // staged file.
    EXPECT_EQ(g_live.gets, std::vector<uint64_t>{kItem});
  }
}

TEST_F(MakeLiveTest, FtrRemoveByLinkCountAndLiveness) {
  struct row {
    const char* what;
    uint64_t state;
    bool second_link;
    bool aside;
  };
  // Only the last link of a live file is worth moving aside. With a second link the data survives
  // under the other name, and an item that was never live has no data here to keep.
  const row rows[] = {
      {"one link, live: moved aside", 0, false, true},
      {"two links: unlinked", 0, true, false},
      {"not live yet: unlinked", kStateNotLiveYet, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The text differs in each row and so does the checksum, which is part of what the purgatory
    // path is worked out from.
    write("gone.txt", std::string("bytes of ") + r.what);
    if (r.second_link) {
      ASSERT_EQ(::link(abs("gone.txt").c_str(), abs("other").c_str()), 0);
    }
    owned_item it;
    make_file(it, kItem, kRootId, "gone.txt", r.state);
    it->root_id = kRootId;
    checksum_of(abs("gone.txt"), it->checksum);
    char purg[OVD_PATH_MAX];
    // Worked out before the removal, so the same path can be checked whether or not the file was
    // moved there.
    ASSERT_EQ(purgatory_path_for_item(&ovd_, it.get(), purg, sizeof purg, 0), 0);
    EXPECT_EQ(ftr_remove(&ovd_, it.get(), abs("gone.txt").c_str()), 0);
    EXPECT_FALSE(path_exists(abs("gone.txt")));
    EXPECT_EQ(path_exists(purg), r.aside);
    if (r.aside) {
      EXPECT_EQ(read_file(purg), std::string("bytes of ") + r.what);
    }
    ::unlink(purg);
    ::unlink(abs("other").c_str());
  }
}

TEST_F(MakeLiveTest, SaveWithLinkKeepsTheDataInPurgatory) {
  write("kept.txt", "keep me");
  owned_item it;
  make_file(it, kItem, kRootId, "kept.txt");
  it->root_id = kRootId;
  checksum_of(abs("kept.txt"), it->checksum);
  ASSERT_EQ(ftr_save_with_link(it.get(), abs("kept.txt").c_str(), &ovd_), 0);
  char purg[OVD_PATH_MAX];
  ASSERT_EQ(purgatory_path_for_item(&ovd_, it.get(), purg, sizeof purg, 0), 0);
  // The same inode under both names shows a hard link, not a copy, and that the original stayed in
  // place.
  EXPECT_EQ(stat_of(purg).st_ino, stat_of(abs("kept.txt")).st_ino);
  // Already there under that checksum: nothing more to do.
  EXPECT_EQ(ftr_save_with_link(it.get(), abs("kept.txt").c_str(), &ovd_), 0);
}

TEST_F(MakeLiveTest, SiblingHardlinksAreLinkedUpToTheLimitAndOccupiedPathsKept) {
  constexpr uint64_t kGroup = 0x0002000000000700;
  // Three more than the limit, so that the collecting step runs out of room and has to log it.
  const size_t count = kMaxSiblingHardlinks + 3;
  for (size_t i = 0; i < count; ++i) {
    owned_item sib;
    // Sibling i gets the id kGroup + 1 + i and the name "sib" plus i; the checks at the end rely
    // on this to find sib0 and sib1.
    make_file(sib, kGroup + 1 + i, kRootId, ("sib" + std::to_string(i)).c_str(),
              kStateNeedsCreation | kStateNotLiveYet);
    sib->root_id = kRootId;
    sib->hardlink_id = kGroup;
    sib->size = 4;
    put(sib.get());
  }
  write("sib0", "mine");  // something the user put there meanwhile
  write("main.txt", "data");
  owned_item it;
  // The item made live has the group's own id, and the siblings find it through their hardlink_id.
  make_file(it, kGroup, kRootId, "main.txt");
  it->root_id = kRootId;
  it->hardlink_id = kGroup;
  put(it.get());
  LogCapture log;
  ASSERT_EQ(update_file_after_it_was_made_live(&ovd_, abs("main.txt").c_str(), 0, it.get(),
                                               nullptr),
            0);
  EXPECT_EQ(read_file(abs("sib0")), "mine");
  // Equal bytes would not prove enough; the different inode shows that the user's file was not
  // replaced by a link.
  EXPECT_NE(stat_of(abs("sib0")).st_ino, stat_of(abs("main.txt")).st_ino);
  // A path counts as linked only when it shares main.txt's inode, so the user's own sib0 is left
  // out.
  size_t linked = 0;
  for (size_t i = 0; i < count; ++i)
    if (path_exists(abs("sib" + std::to_string(i))) &&
        stat_of(abs("sib" + std::to_string(i))).st_ino == stat_of(abs("main.txt")).st_ino)
      ++linked;
  EXPECT_EQ(linked, kMaxSiblingHardlinks - 1);  // 128 collected, the occupied one skipped
  EXPECT_TRUE(log.contains("no room to record item-id"));
  // This is sib0, whose path was occupied: it still waits to be created. The next line is sib1,
  // which was linked and has lost both waiting marks.
  EXPECT_TRUE(state_of(kGroup + 1) & kStateNeedsCreation);
  EXPECT_FALSE(state_of(kGroup + 2) & (kStateNeedsCreation | kStateNotLiveYet));
}

TEST_F(MakeLiveTest, ReadyItemsAreScheduled) {
  owned_item it;
  make_file(it, kItem, kRootId, "doc.txt", kStateStaged);
  it->root_id = kRootId;
  put(it.get());
  // A staged item without a pending rename must lead to one file update and no rename.
  ASSERT_EQ(make_item_live_if_ready(&ovd_, nullptr, it.get(), 0), 0);
  EXPECT_EQ(g_live.updates, std::vector<uint64_t>{kItem});
  EXPECT_TRUE(g_live.renames.empty());
  // A fault waiting to be renamed goes from its shadow row's path to its own.
  owned_item shadow;
  make_file(shadow, kItem, kRootId, "old.txt");
  shadow->root_id = kRootId;
  put(shadow.get(), 1);
  it->state = kStateFault | kStatePendingRename | kStateShadowed;
  // Frees the fields that the first make_file filled before the struct is filled again.
  free_item_info_fields(it.get());
  make_file(it, kItem, kRootId, "doc.txt", kStateFault | kStatePendingRename | kStateShadowed);
  it->root_id = kRootId;
  ASSERT_EQ(make_item_live_if_ready(&ovd_, nullptr, it.get(), 0), 0);
  ASSERT_EQ(g_live.renames.size(), 1u);
  // The source path comes from the shadow row's name and the target from the item's own; swapped,
  // the rename would look for a file that is not there.
  EXPECT_EQ(g_live.renames[0].first, abs("old.txt"));
  EXPECT_EQ(g_live.renames[0].second, abs("doc.txt"));
}

}  // namespace
}  // namespace ovd::testing
