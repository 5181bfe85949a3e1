// The emulated cloud's store: which work files it takes in, how it names and guards them, and
// that the daemon's work-path callback builds incoming data there instead of in a root.
#include "transfer/emulated_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "support/temp_dir.h"
#include "sync/peer.h"
#include "transfer/ftr_callbacks.h"

namespace ovd::testing {
namespace {

// Gives each test an open item db and makes this device the emulated cloud through the flags of
// its own peer. The store lies in a data folder below the temp folder.
class EmulatedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ovd_.data_dir = dir_.sub("data");
    ASSERT_EQ(::mkdir(ovd_.data_dir.c_str(), 0700), 0);
    ovd_.unittests = 1;
    ovd_.data_protection_dir = dir_.sub("keys");
    ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
    uint8_t uuid[16];
    std::memset(uuid, 0x21, sizeof uuid);
    ASSERT_EQ(get_peer_for_uuid(&ovd_, uuid, &ovd_.this_peer, 1), 0);
    ovd_.this_peer->flags |= kPeerMe | kPeerNimbrel | kPeerFakeNbl;
    // The bytes run from 0xa0 to 0xb4. They must not all be zero, since that counts as no
    // checksum.
    for (int i = 0; i < 21; ++i) sum_[i] = static_cast<uint8_t>(0xa0 + i);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then the db may not be open.
    if (ovd_.db) iidb_close(&ovd_);
  }
  // Spelled out here rather than asked of emulated_store_dir, so the tests also fix where the
  // store lies.
  std::string store() const { return ovd_.data_dir + "/emulated-store"; }

  TempDir dir_;
  ovd_state ovd_;
  uint8_t sum_[21];
};

TEST_F(EmulatedStore, WorkPathsLeadIntoThePrivateStoreFolder) {
  EXPECT_TRUE(emulated_store_active(&ovd_));
  char buf[4096];
  // The result is the length without the final null. A buffer that can't hold the path gives -1,
  // as the tiny one shows.
  const int n = ftr_get_workpath_cb(&ovd_, 0x42, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), store());
  struct ::stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char tiny[8];
  EXPECT_EQ(ftr_get_workpath_cb(&ovd_, 0x42, tiny, sizeof tiny, 0), -1);

  // The role is read from the flags on each call, so clearing the bit takes effect at once.
  ovd_.this_peer->flags &= ~kPeerFakeNbl;
  EXPECT_FALSE(emulated_store_active(&ovd_));
  EXPECT_EQ(ftr_get_workpath_cb(&ovd_, 0x42, buf, sizeof buf, 0), -1) << "a device needs a root";
}

TEST_F(EmulatedStore, OnlyWholeWorkFilesOfTheStoreFolderAreKept) {
  char buf[4096];
  ASSERT_GT(emulated_store_dir(&ovd_, buf, sizeof buf), 0);
  ASSERT_EQ(::mkdir((store() + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((store() + "/part-dir").c_str(), 0700), 0);
  static const uint8_t kZero[21] = {};
  // The look-alike folder is called emulated-store-other, which a plain prefix comparison would
  // let through. Nothing is written there, so -EXDEV instead of -ENOENT shows that the place is
  // checked before the file.
  const struct {
    const char* what;
    std::string path;  // written with "bytes" first unless it names a folder or nothing
    bool write;
    const uint8_t* checksum;
    int rc;
  } rows[] = {
      {"a work file of the store", store() + "/part-1", true, sum_, 0},
      {"a file elsewhere", dir_.sub("outside"), true, sum_, -EXDEV},
      {"a file in a folder below the store", store() + "/sub/part-2", true, sum_, -EXDEV},
      {"a look-alike prefix", store() + "-other/part-3", false, sum_, -EXDEV},
      {"no checksum", store() + "/part-4", true, kZero, -EINVAL},
      {"nothing there", store() + "/part-5", false, sum_, -ENOENT},
      {"a folder", store() + "/part-dir", false, sum_, -EINVAL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string file;
    // Removes what an earlier row kept, because the rows look under the same name and would
    // otherwise find the old file.
    if (emulated_store_file(&ovd_, sum_, &file) == 0) ::unlink(file.c_str());
    if (r.write) {
      FILE* f = std::fopen(r.path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("bytes", f);
      std::fclose(f);
    }
    EXPECT_EQ(emulated_store_keep(&ovd_, r.checksum, r.path.c_str()), r.rc);
    ASSERT_EQ(emulated_store_file(&ovd_, sum_, &file), 0);
    struct ::stat st {};
    const bool kept = ::stat(file.c_str(), &st) == 0;
    EXPECT_EQ(kept, r.rc == 0);
    if (kept) {
      // The mode is set when the file is kept; fopen made it with whatever the umask allowed.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(read_file(file), "bytes");
      EXPECT_NE(::access(r.path.c_str(), F_OK), 0);
    } else if (r.write) {
      EXPECT_EQ(read_file(r.path), "bytes") << "a refused file is left alone";
    }
  }
}

TEST_F(EmulatedStore, DataIsFoundByTheItemsChecksum) {
  char buf[4096];
  ASSERT_GT(emulated_store_dir(&ovd_, buf, sizeof buf), 0);
  const std::string work = store() + "/part-7";
  FILE* f = std::fopen(work.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("stored bytes", f);
  std::fclose(f);
  ASSERT_EQ(emulated_store_keep(&ovd_, sum_, work.c_str()), 0);
  item_info ii{};
  ii.item_id = 7;
  std::memcpy(ii.checksum, sum_, 21);
  int fd = -1;
  ASSERT_EQ(emulated_store_open(&ovd_, &ii, &fd), 0);
  char got[32] = {};
  // "stored bytes" has 12 characters, and reading at most 31 leaves a null at the end for the
  // string comparison.
  EXPECT_EQ(::read(fd, got, sizeof got - 1), 12);
  EXPECT_STREQ(got, "stored bytes");
  ::close(fd);
  // One changed bit, 0xa3 to 0xa2, names another file. The failed open must also reset fd, which
  // still holds the number of the closed descriptor.
  ii.checksum[3] ^= 1;
  EXPECT_EQ(emulated_store_open(&ovd_, &ii, &fd), -1);
  EXPECT_EQ(fd, -1);
  std::memset(ii.checksum, 0, 21);
  EXPECT_EQ(emulated_store_open(&ovd_, &ii, &fd), -1);
}

}  // namespace
}  // namespace ovd::testing
