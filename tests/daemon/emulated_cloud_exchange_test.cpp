// A device and a daemon made the emulated cloud peer bring each other into agreement through the
// real message path, with the item cache in front of the cloud's db and without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/emulated_cloud.h"
#include "itemdb/iiproxy.h"
#include "support/sync_exchange.h"

namespace ovd::testing {
namespace {

constexpr uint32_t kDir = 0x41ed;
constexpr uint32_t kFile = 0x81a4;

class EmulatedCloudExchange : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      unsetenv("OVD_NO_IIPROXY");
    } else {
      setenv("OVD_NO_IIPROXY", "1", 1);
    }
    std::string why;
    ASSERT_EQ(device_.open(0xAA, 0xBB, true, &why), 0) << why;
    ASSERT_EQ(cloud_.open(0xBB, 0xAA, false, &why), 0) << why;
    // As the start-up does once the flag is read; the device knows the cloud by its init reply.
    cloud_.ovd.emulated_cloud = 1;
    ASSERT_EQ(ovd_start_emulated_cloud(&cloud_.ovd, false), 0);
    ASSERT_EQ(cloud_.ovd.item_cache != nullptr, GetParam());
    std::lock_guard<std::mutex> g(device_.other->lock);
    device_.other->flags |= kPeerNimbrel | kPeerFakeNbl;
  }
  void TearDown() override { unsetenv("OVD_NO_IIPROXY"); }

  void converge_same() {
    const exchange_result r = converge(device_, cloud_);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(device_.items(), cloud_.items());
  }
  // An id of the device as the cloud knows it.
  uint64_t at_cloud(uint64_t id) {
    return (cloud_.alias_of(0xAA) << 48) | (id & 0xFFFFFFFFFFFFULL);
  }
  const synced_item* find(const std::vector<synced_item>& items, const std::string& id) {
    for (const synced_item& it : items)
      if (it.item_id == id) return &it;
    return nullptr;
  }

  sync_side device_, cloud_;
  exchange_services services_;
};

TEST_P(EmulatedCloudExchange, TheCloudAndADeviceConverge) {
  const uint64_t root = device_.create(0, 0, "/home/docs", kDir, 0, kStateRootDir);
  const uint64_t dir = device_.create(root, root, "papers", kDir, 0);
  const uint64_t kept = device_.create(dir, root, "kept.txt", kFile, 0x11);
  const uint64_t gone = device_.create(dir, root, "gone.txt", kFile, 0x12);
  const uint64_t edited = device_.create(dir, root, "edited.txt", kFile, 0x13);
  const uint64_t pkg = device_.create(dir, root, "album.pkg", kDir, 0, kStatePkgRoot);
  const uint64_t member = device_.create(pkg, root, "photo.jpg", kFile, 0x14, kStateInPkg, pkg);
  ASSERT_NE(kept * gone * edited * pkg * member, 0u);
  converge_same();
  ASSERT_EQ(cloud_.items().size(), 7u);

  // Changes on both sides, one of them concurrent.
  ASSERT_EQ(cloud_.change(at_cloud(kept), "renamed.txt", -1), 0);
  ASSERT_EQ(device_.remove(gone), 0);
  ASSERT_EQ(device_.change(edited, nullptr, 0x21), 0);
  ASSERT_EQ(cloud_.change(at_cloud(edited), nullptr, 0x22), 0);
  const uint64_t up = cloud_.create(at_cloud(dir), at_cloud(root), "from-cloud.txt", kFile, 0x15);
  ASSERT_NE(up, 0u);
  converge_same();

  const auto items = device_.items();
  ASSERT_NE(find(items, device_.global_id(kept)), nullptr);
  EXPECT_EQ(find(items, device_.global_id(kept))->name, "renamed.txt");
  ASSERT_NE(find(items, device_.global_id(gone)), nullptr);
  EXPECT_TRUE(find(items, device_.global_id(gone))->dead);
  int generations = 0;
  for (const synced_item& it : items)
    generations += it.parent_id == "generations" && it.hardlink_id == device_.global_id(edited);
  EXPECT_EQ(generations, 1);
  bool cloud_item = false;
  for (const synced_item& it : items) cloud_item = cloud_item || it.name == "from-cloud.txt";
  EXPECT_TRUE(cloud_item);
}

INSTANTIATE_TEST_SUITE_P(CacheOrNot, EmulatedCloudExchange, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("WithCache") : std::string("NoCache");
                         });

}  // namespace
}  // namespace ovd::testing
