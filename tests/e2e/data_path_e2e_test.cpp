// File data between two real daemons of one person: what one device makes, renames, deletes or
// edits reaches the other with the same bytes, and a conflict keeps both versions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sqlite3.h>

#include "daemon/ovd_state.h"
#include "e2e/devices.h"
#include "itemdb/iidb.h"
#include "port/uuid.h"
#include "sync/peer.h"
#include "tracking/genstore.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes of a size that crosses no boundary of its own: enough to be more than one read.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The files under dir whose names begin with prefix and whose bytes are bytes.
int files_holding(const std::string& dir, const std::string& prefix, const std::string& bytes) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    if (read_file(it->path().string()) == bytes) ++n;
  }
  return n;
}

void set_mtime(const std::string& path, time_t t) {
  const struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// The bytes of every live conflict generation of a stopped device, as the daemon's own look-up
// of a generation's path finds them in its store.
std::vector<std::string> generation_bytes(const OvdProcess& p, const std::string& store) {
  std::vector<std::string> out;
  const std::string data = p.data_dir();
  // Generations hang below the store's pseudo parent (counter 1); dead ones are gone. Read
  // before the daemon's own open, which keeps the db to itself.
  std::vector<std::pair<int64_t, std::string>> generations;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data + "/item-info.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    const char* sql =
        "select hardlink_id, filename from item_table where (parent_id & 281474976710655) = 1 "
        "and (state & 8) = 0";
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK) {
      while (sqlite3_step(q) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(q, 1);
        generations.emplace_back(sqlite3_column_int64(q, 0),
                                 name != nullptr ? reinterpret_cast<const char*>(name) : "");
      }
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  const size_t at = data.rfind("/peer-");
  ovd_state st;
  st.data_dir = data;
  st.data_protection_dir = data + "/keys";
  if (at == std::string::npos || uuid_parse(data.substr(at + 6, 36).c_str(), st.uuid) != 0 ||
      iidb_open(&st, data.c_str()) != 0) {
    ADD_FAILURE() << "cannot open the db in " << data;
    return out;
  }
  peer_state* me = nullptr;
  if (get_peer_for_uuid(&st, st.uuid, &me, 0) == 0) st.this_peer = me;
  gen_store_set_base(store);
  for (const auto& [original, name] : generations) {
    char path[4096];
    const int n = get_path_in_gen_store(&st, static_cast<uint64_t>(original), name.c_str(), path,
                                        sizeof path, 0);
    if (n > 0 && static_cast<size_t>(n) < sizeof path) out.push_back(read_file(path));
  }
  gen_store_set_base("");
  iidb_close(&st);
  return out;
}

class DataPathE2e : public ::testing::Test {
 protected:
  DeviceSet devices_{2};
  std::string a(const std::string& rel) const { return devices_.root(0) + "/" + rel; }
  std::string b(const std::string& rel) const { return devices_.root(1) + "/" + rel; }
  // Where device i keeps the generations of its items.
  std::string gen_store(int i) { return devices_[i].home() + "/data/Zarvin Computer/Omnivel/genstore"; }
  void TearDown() override { EXPECT_TRUE(devices_.stop_all()) << devices_.outputs(); }
  ::testing::AssertionResult trees_equal() {
    if (devices_.wait_trees_equal()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << tree_difference(disk_tree(devices_.root(0)), disk_tree(devices_.root(1))) << "\n"
           << devices_.outputs();
  }
};

TEST_F(DataPathE2e, CreatedFilesAndAFolderTreeArriveWithEqualBytes) {
  ASSERT_EQ(::mkdir(a("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(a("docs/deep").c_str(), 0755), 0);
  write(a("top.txt"), "the first file");
  write(a("docs/empty.txt"), "");
  write(a("docs/deep/big.bin"), pattern(300 * 1024, 'a'));
  ASSERT_TRUE(devices_.start_all()) << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  EXPECT_EQ(read_file(b("docs/deep/big.bin")), pattern(300 * 1024, 'a'));
  EXPECT_EQ(read_file(b("top.txt")), "the first file");
}

// Renames on A move B's own files: the same inodes under the new names.
TEST_F(DataPathE2e, AFileAndAFolderRenamedMoveOnTheOtherSide) {
  ASSERT_EQ(::mkdir(a("old-folder").c_str(), 0755), 0);
  write(a("old-folder/inside.txt"), "inside the folder");
  write(a("old-name.txt"), "a file about to be renamed");
  ASSERT_TRUE(devices_.start_all()) << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  const ino_t file_ino = inode(b("old-name.txt"));
  const ino_t folder_ino = inode(b("old-folder"));
  const ino_t inside_ino = inode(b("old-folder/inside.txt"));
  ASSERT_NE(file_ino, 0u);
  ASSERT_EQ(std::rename(a("old-name.txt").c_str(), a("new-name.txt").c_str()), 0);
  ASSERT_EQ(std::rename(a("old-folder").c_str(), a("new-folder").c_str()), 0);
  ASSERT_TRUE(devices_.wait_tree(1, [](const std::map<std::string, disk_entry>& t) {
    return t.count("new-name.txt") && t.count("new-folder/inside.txt") && !t.count("old-name.txt") &&
           !t.count("old-folder");
  })) << tree_difference(disk_tree(devices_.root(0)), disk_tree(devices_.root(1)))
      << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  EXPECT_EQ(inode(b("new-name.txt")), file_ino);
  EXPECT_EQ(inode(b("new-folder")), folder_ino);
  EXPECT_EQ(inode(b("new-folder/inside.txt")), inside_ino);
}

// A delete on A removes B's copy from B's folder; its bytes wait in B's purgatory under the
// name made of their checksum.
TEST_F(DataPathE2e, ADeletedFileWaitsInTheOtherSidesPurgatory) {
  const std::string bytes = pattern(5000, 'd');
  write(a("doomed.txt"), bytes);
  write(a("kept.txt"), "stays");
  ASSERT_TRUE(devices_.start_all()) << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  ASSERT_EQ(::unlink(a("doomed.txt").c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return !path_exists(b("doomed.txt")); }, std::chrono::seconds(60)))
      << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  EXPECT_EQ(files_holding(devices_.root(1) + "/.ovd", "purg-", bytes), 1) << devices_.outputs();
}

// An edit made on B reaches A.
TEST_F(DataPathE2e, AnEditOnTheSecondDeviceReachesTheFirst) {
  write(a("shared.txt"), "version one");
  ASSERT_TRUE(devices_.start_all()) << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  write(b("shared.txt"), "version two, written on the second device");
  ASSERT_TRUE(wait_until(
      [&] { return read_file(a("shared.txt")) == "version two, written on the second device"; },
      std::chrono::seconds(60)))
      << devices_.outputs();
  ASSERT_TRUE(trees_equal());
}

// A package saved as several files arrives whole.
TEST_F(DataPathE2e, APackageSavedInSeveralFilesArrivesWhole) {
  // The devices have met and settled before the save.
  write(a("first.txt"), "settles the first exchange");
  ASSERT_TRUE(devices_.start_all()) << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  ASSERT_EQ(::mkdir(a("letter.rtfd").c_str(), 0755), 0);
  write(a("letter.rtfd/TXT.rtf"), "the text of the letter");
  write(a("letter.rtfd/picture.bin"), pattern(20000, 'p'));
  write(a("letter.rtfd/index.plist"), "an index");
  ASSERT_TRUE(wait_until([&] { return path_exists(b("letter.rtfd/index.plist")); },
                         std::chrono::seconds(60)))
      << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  EXPECT_EQ(read_file(b("letter.rtfd/picture.bin")), pattern(20000, 'p'));
}

// Both devices edit one file while apart. Once they meet again both show the same winner, and
// both keep the losing edit as a conflict generation.
TEST_F(DataPathE2e, EditsMadeApartEndWithOneWinnerAndTheLoserKeptOnBoth) {
  write(a("note.txt"), "the common version");
  ASSERT_TRUE(devices_.start_all()) << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  ASSERT_TRUE(devices_.stop_all()) << devices_.outputs();
  const std::string first = "edited on the first device";
  const std::string second = "edited on the second device, later";
  const time_t now = ::time(nullptr);
  write(a("note.txt"), first);
  set_mtime(a("note.txt"), now + 10);
  write(b("note.txt"), second);
  set_mtime(b("note.txt"), now + 20);
  ASSERT_TRUE(devices_.start_all()) << devices_.outputs();
  std::string winner, loser;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string on_a = read_file(a("note.txt"));
        if (on_a != read_file(b("note.txt")) || (on_a != first && on_a != second)) return false;
        winner = on_a;
        loser = on_a == first ? second : first;
        return files_holding(gen_store(0), "", loser) >= 1 &&
               files_holding(gen_store(1), "", loser) >= 1;
      },
      std::chrono::seconds(90)))
      << "first: " << read_file(a("note.txt")) << "\nsecond: " << read_file(b("note.txt"))
      << "\n" << devices_.outputs();
  ASSERT_TRUE(trees_equal());
  EXPECT_EQ(files_holding(gen_store(0), "", winner), 0);
  ASSERT_TRUE(devices_.stop_all()) << devices_.outputs();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(generation_bytes(devices_[i], gen_store(i)), std::vector<std::string>{loser}) << i;
}

}  // namespace
}  // namespace ovd::testing
