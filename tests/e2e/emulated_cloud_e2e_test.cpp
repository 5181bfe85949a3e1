// Two devices of one person that never run at the same time meet only through a daemon playing
// the emulated cloud: what one made reaches the cloud, the other takes it from there, and the
// other's edit and delete come back to the first the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "e2e/db_rows.h"
#include "e2e/devices.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

constexpr int kCloud = 0;
constexpr int kA = 1;
constexpr int kB = 2;

// The cloud stored an item of that name (its cache or its db wrote the row).
bool cloud_stored(const DeviceSet& d, const std::string& name) {
  const std::string out = d[kCloud].output();
  const std::string named = "n:\"" + name + "\"";
  return has_line_with(out, {"inserting ", named}) || has_line_with(out, {"insert into item-table", named});
}

class EmulatedCloudE2e : public ::testing::Test {
 protected:
  EmulatedCloudE2e() : d_(3) {
    d_[kCloud].set_env("OVD_EMULATED_CLOUD", "1");
  }
  // The cloud has the smallest uuid, so both devices connect to it as their server.
  bool start(int i) {
    static const char* const kIds[] = {"1", "33", "49"};
    return d_.start(i, {"-remap_id", kIds[i]});
  }
  DeviceSet d_;
};

// Whether the cloud's store holds, whole, the bytes of every file of tree.
bool store_holds_files_of(const std::string& store, const std::map<std::string, disk_entry>& tree) {
  std::set<std::string> kept;
  for (const auto& [name, e] : disk_tree(store)) {
    if (name.rfind("part-", 0) != 0) kept.insert(e.digest);
  }
  for (const auto& [name, e] : tree) {
    if (e.type == 'f' && kept.count(e.digest) == 0) return false;
  }
  return true;
}

TEST_F(EmulatedCloudE2e, DevicesThatNeverMeetSyncThroughTheCloud) {
  ASSERT_TRUE(start(kCloud)) << d_.outputs();
  ASSERT_TRUE(start(kA)) << d_.outputs();
  const std::string a = d_.root(kA);
  const std::string store = d_[kCloud].data_dir() + "/emulated-store";
  ASSERT_EQ(::mkdir((a + "/album").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/album/inner").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/album/old").c_str(), 0755), 0);
  std::ofstream(a + "/album/inner/photo.txt") << "made on A";
  // Larger than one data packet, so that it arrives in pieces.
  std::string notes;
  for (int i = 0; notes.size() < 300000; ++i) notes += "line " + std::to_string(i) + " of the notes\n";
  std::ofstream(a + "/album/notes.txt") << notes;
  ASSERT_TRUE(wait_until(
      [&] {
        return cloud_stored(d_, "inner") && cloud_stored(d_, "old") &&
               cloud_stored(d_, "photo.txt") && cloud_stored(d_, "notes.txt");
      },
      std::chrono::seconds(120)))
      << d_.outputs();
  // The bytes went up too, into the cloud's store (and nowhere in its root).
  const auto made_on_a = disk_tree(a);
  ASSERT_TRUE(wait_until([&] { return store_holds_files_of(store, made_on_a); },
                         std::chrono::seconds(120)))
      << d_.outputs();
  // The cloud asked for them, and A offered them.
  EXPECT_TRUE(has_line_with(d_[kCloud].output(), {"sending an upload-items request"}));
  EXPECT_TRUE(has_line_with(d_[kA].output(), {"pushing 0x", "to fake-nbl peer"}));
  ASSERT_TRUE(d_.stop(kA)) << d_.outputs();

  // B takes A's tree, bytes and all, from the cloud, then changes it.
  ASSERT_TRUE(start(kB)) << d_.outputs();
  ASSERT_TRUE(d_.wait_tree(kB, [&](const auto& t) { return t == made_on_a; }))
      << tree_difference(made_on_a, disk_tree(d_.root(kB))) << d_.outputs();
  const std::string b = d_.root(kB);
  ASSERT_EQ(::chmod((b + "/album/inner").c_str(), 0700), 0);
  ASSERT_EQ(::rmdir((b + "/album/old").c_str()), 0);
  ASSERT_EQ(::unlink((b + "/album/notes.txt").c_str()), 0);
  std::ofstream(b + "/album/inner/photo.txt", std::ios::trunc) << "edited on B, and longer";
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string out = d_[kCloud].output();
        return has_line_with(out, {"n:\"inner\"", "md:0700"}) &&
               has_line_with(out, {"n:\"old\"", "s:(dead"}) &&
               has_line_with(out, {"n:\"notes.txt\"", "s:(dead"}) &&
               store_holds_files_of(store, disk_tree(b));
      },
      std::chrono::seconds(120)))
      << d_.outputs();
  const auto changed_on_b = disk_tree(b);
  EXPECT_TRUE(has_line_with(d_[kB].output(), {"pushing 0x", "to fake-nbl peer"}));
  ASSERT_TRUE(d_.stop(kB)) << d_.outputs();

  // A, back, receives B's edit and deletes.
  ASSERT_TRUE(start(kA)) << d_.outputs();
  ASSERT_TRUE(d_.wait_tree(kA, [&](const auto& t) { return t == changed_on_b; }))
      << tree_difference(changed_on_b, disk_tree(a)) << d_.outputs();
  ASSERT_TRUE(d_.stop_all()) << d_.outputs();

  // The file's row is the same on all three; the cloud's root was never written.
  std::vector<db_row> rows[3];
  for (int i = 0; i < 3; ++i) rows[i] = read_item_rows(d_[i].data_dir() + "/item-info.db");
  const tree_view on_a(rows[kA], "root");
  const db_row* fa = on_a.live("album/inner/photo.txt");
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(on_a.live("album/old"), nullptr);
  EXPECT_NE(on_a.dead("album/old"), nullptr);
  for (int i : {kCloud, kB}) {
    bool found = false;
    for (const db_row& r : rows[i]) {
      if (r.filename == "photo.txt" && (r.state & kDeadState) == 0) {
        found = true;
        EXPECT_EQ(r.size, fa->size) << i;
        EXPECT_EQ(r.checksum, fa->checksum) << i;
      }
    }
    EXPECT_TRUE(found) << "device " << i;
  }
  EXPECT_TRUE(disk_tree(d_.root(kCloud)).empty());
}

}  // namespace
}  // namespace ovd::testing
