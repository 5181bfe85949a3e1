// Two devices of one person that never run at the same time meet only through a daemon playing
// the emulated cloud: what one made reaches the cloud, the other takes it from there, and the
// other's edit and delete come back to the first the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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

TEST_F(EmulatedCloudE2e, DevicesThatNeverMeetSyncThroughTheCloud) {
  ASSERT_TRUE(start(kCloud)) << d_.outputs();
  ASSERT_TRUE(start(kA)) << d_.outputs();
  const std::string a = d_.root(kA);
  ASSERT_EQ(::mkdir((a + "/album").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/album/inner").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/album/old").c_str(), 0755), 0);
  std::ofstream(a + "/album/inner/photo.txt") << "made on A";
  ASSERT_TRUE(wait_until(
      [&] {
        return cloud_stored(d_, "inner") && cloud_stored(d_, "old") &&
               cloud_stored(d_, "photo.txt");
      },
      std::chrono::seconds(120)))
      << d_.outputs();
  ASSERT_TRUE(d_.stop(kA)) << d_.outputs();

  // B takes A's tree from the cloud, then changes it.
  ASSERT_TRUE(start(kB)) << d_.outputs();
  ASSERT_TRUE(d_.wait_tree(kB, [](const auto& t) {
    return t.count("album/inner") != 0 && t.count("album/old") != 0;
  })) << d_.outputs();
  const std::string b = d_.root(kB);
  ASSERT_EQ(::chmod((b + "/album/inner").c_str(), 0700), 0);
  ASSERT_EQ(::rmdir((b + "/album/old").c_str()), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string out = d_[kCloud].output();
        return has_line_with(out, {"n:\"inner\"", "md:0700"}) &&
               has_line_with(out, {"n:\"old\"", "s:(dead"});
      },
      std::chrono::seconds(120)))
      << d_.outputs();
  ASSERT_TRUE(d_.stop(kB)) << d_.outputs();

  // A, back, receives both.
  ASSERT_TRUE(start(kA)) << d_.outputs();
  ASSERT_TRUE(d_.wait_tree(kA, [](const auto& t) {
    auto inner = t.find("album/inner");
    return inner != t.end() && inner->second.mode == 0700 && t.count("album/old") == 0;
  })) << d_.outputs();
  ASSERT_TRUE(d_.stop_all()) << d_.outputs();

  // The file's row is the same on all three; the cloud's disk was never written.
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
