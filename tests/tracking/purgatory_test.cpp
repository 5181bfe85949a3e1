// The purgatory: death ages by name, which items keep their transfer temporaries, the purge pass
// on a real root with an injected clock, and finding a deleted item's copy again.
#include "tracking/purgatory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <ctime>

#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "tracking/checksum.h"
#include "tracking/scan_fixture.h"

namespace ovd::testing {
namespace {

int64_t g_now = 0;
int64_t fake_now() { return g_now; }

int64_t ctime_of(const std::string& path) {
  struct ::statx sx {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &sx), 0) << path;
  return sx.stx_ctime.tv_sec;
}

class PurgatoryTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    purgatory_reset_bookkeeping();
    purgatory_set_clock(fake_now);
    ftr_ = root_dir_ + "/.ovd/" + data_dir_name(&ovd_) + "/ftr";
    ASSERT_TRUE(std::filesystem::is_directory(ftr_)) << ftr_;
  }
  void TearDown() override {
    purgatory_set_clock(nullptr);
    purgatory_reset_bookkeeping();
    ovd_.run_state = 0;
    ScanTest::TearDown();
  }

  // Makes a file outside the ftr folder and moves it in under name: its clock starts at the move.
  std::string move_in(const std::string& name, const std::string& data = "bytes") {
    const std::string src = dir_.write_file("src-" + name, data);
    const std::string dst = ftr_ + "/" + name;
    EXPECT_EQ(::rename(src.c_str(), dst.c_str()), 0) << name;
    return dst;
  }
  void pass_at(int64_t now, bool low = false) {
    g_now = now;
    ovd_.run_state = low ? 1 : 0;
    purge_purgatory(&ovd_);
  }
  void put_item(uint64_t id, uint64_t state) {
    owned_item it;
    make_file(it, id, kRootId, ("f" + std::to_string(id)).c_str(), state);
    it->root_id = kRootId;
    put(it.get());
  }

  std::string ftr_;
};

constexpr char kSum[] = "purg-02aabbccddeeff00112233445566778899aabbcc";
constexpr uint64_t kBusy = 0x0001000000000123;  // an item still waiting for its data
constexpr uint64_t kClean = 0x0001000000000124;

TEST_F(PurgatoryTest, DeathAgeTableByName) {
  put_item(kBusy, kStateNeedsFtr);
  put_item(kClean, 0);
  put_item(291, kStateNeedsFtr);  // 291 = 0x123: the decimal form names it too
  struct row {
    const char* name;
    int64_t normal;
    int64_t low;
    bool logged_unknown;
  };
  const row rows[] = {
      {kSum, 86400, 600, false},
      // Prefixes are tested before the trailing number.
      {"purg-dir-0x0001000000000123", 86400, 600, false},
      {"dead-0x0001000000000123", 3600, 60, false},
      {"dead-0x0001000000000123.0x1a2b3c4d", 3600, 60, false},
      {"dropped-0x0001000000000123", 3600, 60, false},
      // Temporaries by their item: "stage-0x..." ends in its item's id.
      {"stage-0x0001000000000123", -1, -1, false},
      {"stage-0x0001000000000124", 86400, 3600, false},
      {"revive-0x0001000000000777", 86400, 3600, false},  // no such item
      {"part-291", -1, -1, false},
      {"part-0443", -1, -1, false},  // octal: 0443 is 291
      {"part-0444", 86400, 3600, false},  // 292: no such item
      {".hidden-0x0001000000000124", -1, -1, false},
      {".", -1, -1, false},
      {"..", -1, -1, false},
      {"no-number-here", -1, -1, true},
      {"nodash", -1, -1, true},
      {"zero-0", -1, -1, true},
      {"trailing-12abc", -1, -1, true},
      {"empty-", -1, -1, true},
  };
  for (const row& r : rows) {
    for (bool low : {false, true}) {
      LogCapture log;
      EXPECT_EQ(death_age_from_file_name(r.name, low, &ovd_), low ? r.low : r.normal)
          << r.name << " low " << low;
      EXPECT_EQ(log.contains("does not match any known temp file"), r.logged_unknown) << r.name;
    }
  }
}

TEST_F(PurgatoryTest, ItemAllowsPurgeOverEveryStateBit) {
  // The states that keep an item's temporaries, written out here as the table gives them.
  constexpr uint64_t kKeep = 0x00005FB6F04E29D7ULL;
  EXPECT_TRUE(item_allows_ftr_file_purge(&ovd_, 0x0001000000000fff));  // no such item
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t state = uint64_t{1} << bit;
    // Bits the db does not keep cannot be seen through it.
    if ((state & kLoadStateMask) == 0) continue;
    const uint64_t id = 0x0001000000000200 + static_cast<uint64_t>(bit);
    put_item(id, state);
    owned_item back;
    ASSERT_EQ(get_by_id(id, back, IIDB_WITH_DEAD), 0);
    ASSERT_EQ(back->state & state, state) << bit;
    EXPECT_EQ(item_allows_ftr_file_purge(&ovd_, id), (kKeep & state) == 0) << "bit " << bit;
  }
}

TEST_F(PurgatoryTest, PurgFileGoesAtItsDeathAgeAndSoonerWhenDiskIsLow) {
  const std::string a = move_in(kSum);
  const int64_t c = ctime_of(a);
  pass_at(c + 86399);
  EXPECT_TRUE(path_exists(a));
  pass_at(c + 86400);
  EXPECT_FALSE(path_exists(a));

  const std::string b = move_in("purg-dir-0x0001000000000050");
  const int64_t cb = ctime_of(b);
  pass_at(cb + 599, true);
  EXPECT_TRUE(path_exists(b));
  pass_at(cb + 600, true);
  EXPECT_FALSE(path_exists(b));
}

TEST_F(PurgatoryTest, RemovedPackageRootGoesAsATree) {
  for (bool low : {false, true}) {
    purgatory_reset_bookkeeping();
    const std::string pkg = dir_.sub(low ? "pkg-low" : "pkg");
    std::filesystem::create_directories(pkg + "/Contents/deep");
    dir_.write_file((low ? "pkg-low" : "pkg") + std::string("/Contents/deep/f"), "x");
    // A link inside the tree must be removed, not followed.
    const std::string outside = dir_.write_file(low ? "keep-low" : "keep", "outside");
    ASSERT_EQ(::symlink(outside.c_str(), (pkg + "/Contents/link").c_str()), 0);
    const std::string dead = ftr_ + (low ? "/dead-0x0001000000000061" : "/dead-0x0001000000000060");
    ASSERT_EQ(::rename(pkg.c_str(), dead.c_str()), 0);
    const int64_t c = ctime_of(dead);
    const int64_t age = low ? 60 : 3600;
    pass_at(c + age - 1, low);
    EXPECT_TRUE(path_exists(dead + "/Contents/deep/f"));
    pass_at(c + age, low);
    EXPECT_FALSE(path_exists(dead)) << low;
    EXPECT_EQ(read_file(outside), "outside");
  }
}

TEST_F(PurgatoryTest, TemporaryStaysWhileItsItemNeedsItThenGoes) {
  put_item(kBusy, kStateNeedsFtr);
  const std::string t = move_in("get-0x0001000000000123");
  const int64_t c = ctime_of(t);
  pass_at(c + 10 * 86400);
  pass_at(c + 10 * 86400, true);
  EXPECT_TRUE(path_exists(t));
  ASSERT_EQ(iidb_update_item_state(&ovd_, kBusy, kStateNeedsFtr, 0, 0), 0);
  pass_at(c + 3599, true);
  EXPECT_TRUE(path_exists(t));
  pass_at(c + 3600, true);
  EXPECT_FALSE(path_exists(t));

  // Once the item is gone, the normal age applies.
  const std::string u = move_in("get-0x0001000000000999");
  const int64_t cu = ctime_of(u);
  purgatory_reset_bookkeeping();
  pass_at(cu + 86399);
  EXPECT_TRUE(path_exists(u));
  pass_at(cu + 86400);
  EXPECT_FALSE(path_exists(u));
}

TEST_F(PurgatoryTest, DotNamesAndUnknownNamesStayAndUnknownIsLoggedOnEveryScan) {
  const std::string dot = move_in(".keep-0x0001000000000124");
  const std::string odd = move_in("strange-name");
  const int64_t c = ctime_of(odd);
  for (int i = 1; i <= 2; ++i) {
    LogCapture log;
    purgatory_reset_bookkeeping();  // a full scan each time
    pass_at(c + i * 100000, true);
    EXPECT_TRUE(log.contains("\"strange-name\" in our ftr directory")) << i;
    EXPECT_FALSE(log.contains(".keep-0x0001000000000124\" in our ftr")) << i;
  }
  EXPECT_TRUE(path_exists(dot));
  EXPECT_TRUE(path_exists(odd));
}

TEST_F(PurgatoryTest, UnchangedFolderIsSkippedUntilDiskRunsLow) {
  const std::string a = move_in(kSum);
  const int64_t c = ctime_of(a);
  pass_at(c + 1);  // young: the next full scan is due when it turns 86400 s old
  {
    LogCapture log;
    pass_at(c + 700);
    EXPECT_TRUE(log.contains("Nothing changed in"));
  }
  EXPECT_TRUE(path_exists(a));
  pass_at(c + 700, true);  // low disk: no skip, and the low age applies
  EXPECT_FALSE(path_exists(a));

  // After a pass that saw only entries that never go, later passes skip the folder.
  move_in("oddity");
  const int64_t d = ctime_of(ftr_);
  purgatory_reset_bookkeeping();  // the clock above ran ahead of the files' times
  {
    LogCapture log;
    pass_at(d + 5);
    EXPECT_TRUE(log.contains("\"oddity\" in our ftr directory"));
  }
  LogCapture log;
  pass_at(d + 6);
  EXPECT_TRUE(log.contains("Nothing changed in"));
  EXPECT_FALSE(log.contains("\"oddity\" in our ftr directory"));
}

TEST_F(PurgatoryTest, EntryMovedInDuringTheSecondOfThePassIsFound) {
  move_in(".keep");
  // Run a pass in this second, then move an entry in; try again until both fell in one second.
  std::string entry;
  int64_t second = 0;
  for (int attempt = 0; attempt < 50 && entry.empty(); ++attempt) {
    purgatory_reset_bookkeeping();
    second = static_cast<int64_t>(std::time(nullptr));
    pass_at(second);  // sees no young entry: next full scan far away
    const std::string e = move_in("purg-dir-0x00010000000000" + std::to_string(10 + attempt));
    if (ctime_of(ftr_) == second && ctime_of(e) == second) entry = e;
    else std::filesystem::remove(e);
  }
  ASSERT_FALSE(entry.empty()) << "no pass and move fell in one second";
  pass_at(second + 86400);
  EXPECT_FALSE(path_exists(entry));
}

TEST_F(PurgatoryTest, FileMovedInLongAfterItsCreationSurvivesTheNextPass) {
  const std::string src = dir_.write_file("old-file", "old bytes");
  // An old modification time, and a creation time at least one second before the move.
  struct ::utimbuf old_times {1000000000, 1000000000};
  ASSERT_EQ(::utime(src.c_str(), &old_times), 0);
  const int64_t made = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE(wait_until([&] { return static_cast<int64_t>(std::time(nullptr)) > made; }));
  const std::string dst = ftr_ + "/" + kSum;
  ASSERT_EQ(::rename(src.c_str(), dst.c_str()), 0);
  const int64_t moved = ctime_of(dst);
  ASSERT_GT(moved, made);
  pass_at(moved + 86399);
  EXPECT_TRUE(path_exists(dst));
}

class DeletedItemTest : public PurgatoryTest {
 protected:
  static constexpr uint64_t kRoot2 = 0x0001000000000020;
  void SetUp() override {
    PurgatoryTest::SetUp();
    root2_dir_ = make_dir("R2");
    put_root(kRoot2, root2_dir_ + "/", "/R2/");
    root_info r2;
    ASSERT_EQ(add_root_path_in_trie(&ovd_, &r2, (root2_dir_ + "/").c_str(), kRoot2), 0);
    ftr2_ = root2_dir_ + "/.ovd/" + data_dir_name(&ovd_) + "/ftr";
  }
  // A deleted file item of root 1 whose data is that of data.
  void deleted_file(owned_item& it, const std::string& data) {
    make_file(it, 0x0001000000000040, kRootId, "doc.txt", kStateDead);
    it->root_id = kRootId;
    const std::string probe = dir_.write_file("probe", data);
    ASSERT_EQ(ovd_checksum_file(probe.c_str(), it.get(), nullptr), 0);
  }
  std::string entry_name(const item_info* ii) {
    char text[kChecksumTextLen + 1];
    make_checksum_string_from_sha1(ii->checksum, text);
    return std::string("purg-") + text;
  }
  std::string root2_dir_;
  std::string ftr2_;
};

TEST_F(DeletedItemTest, RevivedFileIsFoundInAnotherRootsFtrFolderAndTakesItsInode) {
  owned_item it;
  deleted_file(it, "the deleted data");
  const std::string entry = ftr2_ + "/" + entry_name(it.get());
  {
    std::ofstream(entry, std::ios::binary) << "the deleted data";
  }
  struct ::stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  char buf[OVD_PATH_MAX];
  ASSERT_EQ(save_path_for_deleted_item(&ovd_, it.get(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), entry);
  EXPECT_EQ(it->file_id, st.st_ino);

  // The same name built for the item in its own root.
  char own[OVD_PATH_MAX];
  ASSERT_EQ(purgatory_path_for_item(&ovd_, it.get(), own, sizeof own, 0), 0);
  EXPECT_EQ(std::string(own), ftr_ + "/" + entry_name(it.get()));

  // Too small a buffer ends the search.
  LogCapture log;
  char tiny[16];
  EXPECT_EQ(save_path_for_deleted_item(&ovd_, it.get(), tiny, sizeof tiny), -1);
  EXPECT_TRUE(log.contains("buffer too small. need"));
}

TEST_F(DeletedItemTest, EntryWhoseBytesDifferFromTheChecksumIsNotAnswered) {
  owned_item it;
  deleted_file(it, "what the db saw");
  it->file_id = 77;
  std::ofstream(ftr_ + "/" + entry_name(it.get()), std::ios::binary) << "edited since the scan";
  char buf[OVD_PATH_MAX];
  EXPECT_EQ(save_path_for_deleted_item(&ovd_, it.get(), buf, sizeof buf), -1);
  EXPECT_EQ(it->file_id, 77u);
  // A true copy in the other root is still found.
  std::ofstream(ftr2_ + "/" + entry_name(it.get()), std::ios::binary) << "what the db saw";
  ASSERT_EQ(save_path_for_deleted_item(&ovd_, it.get(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), ftr2_ + "/" + entry_name(it.get()));
}

TEST_F(DeletedItemTest, FolderIsFoundByItsIdAndNamesFollowTheItemsState) {
  owned_item dir;
  make_file(dir, 0x0001000000000041, kRootId, "folder", kStateDead);
  dir->root_id = kRootId;
  dir->mode = 0x41ed;
  const std::string entry = ftr_ + "/purg-dir-0x0001000000000041";
  std::filesystem::create_directories(entry);
  char buf[OVD_PATH_MAX];
  ASSERT_EQ(save_path_for_deleted_item(&ovd_, dir.get(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), entry);
  ASSERT_EQ(purgatory_path_for_item(&ovd_, dir.get(), buf, sizeof buf, 0), 0);
  EXPECT_EQ(std::string(buf), entry);

  // A file whose data is not local has no purgatory name; a shadowed file without a row neither.
  owned_item f;
  make_file(f, 0x0001000000000042, kRootId, "f", kStateNeedsFtr);
  f->root_id = kRootId;
  EXPECT_EQ(purgatory_path_for_item(&ovd_, f.get(), buf, sizeof buf, 0), EINVAL);
  f->state = kStateFailedFtr;
  EXPECT_EQ(purgatory_path_for_item(&ovd_, f.get(), buf, sizeof buf, 0), EINVAL);
  f->state = kStateShadowed;
  EXPECT_EQ(purgatory_path_for_item(&ovd_, f.get(), buf, sizeof buf, 0), ENOENT);
  // A shadowed file takes the checksum of its row, not of the record.
  owned_item row;
  make_file(row, 0x0001000000000042, kRootId, "f");
  row->root_id = kRootId;
  row->checksum[0] = 0x02;
  row->checksum[20] = 0x5a;
  put(row.get());
  ASSERT_EQ(purgatory_path_for_item(&ovd_, f.get(), buf, sizeof buf, 0), 0);
  EXPECT_EQ(std::string(buf), ftr_ + "/" + entry_name(row.get()));
  // A root without an ftr folder.
  f->root_id = 0x0001000000000099;
  EXPECT_EQ(purgatory_path_for_item(&ovd_, f.get(), buf, sizeof buf, 0), EINVAL);
}

}  // namespace
}  // namespace ovd::testing
