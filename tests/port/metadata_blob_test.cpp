#include "port/metadata_blob.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "port/xattr.h"
#include "port/xattr_helpers.h"
#include "support/temp_dir.h"

namespace ovd {
namespace {

using testing::attr_map;
using testing::read_attrs;
using testing::set_attr;

TEST(XattrNameIsSkipped, SyncedNames) {
  struct Case {
    const char* name;
    int skipped;
  };
  const Case cases[] = {
      {"com.zarvin.NavrelInfo", 0},
      {"com.zarvin.NavrelInfoX", 0},
      {"com.zarvin.metadata:kMDItemNavrelComment", 0},
      {"com.zarvin.quarantine", 0},
      {"com.zarvin.acl.text", 0},
      {"com.zarvin.metadata:kMDItemWhereFroms", 0},
      {"com.zarvin.metadata:kMDLabel_abc", 0},
      {"org.example.synced.x", 0},
      {"x.com.zarvin.Morvath.y", 0},
      {"x.com.zarvin.morvath", 0},
      {"com.zarvin.ovtest", 0},
      {"a.com.zarvin.ovd.test.b", 0},
      {"com.zarvin.other", 1},
      {"com.zarvin.ResourceFork", 1},
      {"com.zarvin.metadata:kMDLabel", 1},
      {"COM.ZARVIN.QUARANTINE", 1},
      {"synced", 1},
      {"", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(xattr_name_is_skipped(c.name), c.skipped) << c.name;
}

class MetadataBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::user_xattrs_work(dir_.path())) {
      GTEST_SKIP() << "user extended attributes are not supported in " << dir_.path();
    }
    // Temporary blob files go into a folder of the test's own, so that leftovers show.
    tmp_ = dir_.sub("tmp");
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(count_entries(tmp_), 0) << "a temporary blob file was left behind";
  }
  static int count_entries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.')) ++n;
    }
    ::closedir(d);
    return n;
  }

  testing::TempDir dir_;
  std::string tmp_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(MetadataBlobTest, HasMetadataOnlyForSyncedNames) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    int want;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"quarantine only", {"com.zarvin.quarantine"}, 1},
      {"unsynced only", {"com.zarvin.other", "user.thing"}, 0},
      {"mixed", {"com.zarvin.other", "a.synced"}, 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string f = dir_.write_file("f" + std::to_string(i++), "x");
    for (const std::string& n : c.names) ASSERT_EQ(set_attr(f, n, "v"), 0);
    EXPECT_EQ(file_has_metadata(f.c_str()), c.want) << c.what;
    int fd = ::open(f.c_str(), O_RDONLY);
    EXPECT_EQ(fd_has_metadata(fd), c.want) << c.what;
    ::close(fd);
  }
  // A listing that fails is a failure, never "no metadata".
  errno = 0;
  EXPECT_EQ(file_has_metadata(dir_.sub("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fd_has_metadata(-1), -1);
}

TEST_F(MetadataBlobTest, BlobHoldsOnlySyncedAttributesAndAppliesOntoAnotherFile) {
  std::string a = dir_.write_file("a", "data");
  ASSERT_EQ(set_attr(a, "com.zarvin.quarantine", "q"), 0);
  ASSERT_EQ(set_attr(a, "org.example.synced.x", "sx"), 0);
  ASSERT_EQ(set_attr(a, "com.zarvin.other", "private"), 0);
  ASSERT_EQ(set_attr(a, kNavrelInfoXattr, std::string(32, 'n')), 0);
  ASSERT_EQ(set_attr(a, kResourceForkXattr, "fork"), 0);
  int64_t len = -1;
  c_unique_ptr<uint8_t> blob = create_metadata_blob_from_file(a.c_str(), &len);
  ASSERT_NE(blob, nullptr) << std::strerror(errno);
  ASSERT_GT(len, 82);
  std::string bytes(reinterpret_cast<const char*>(blob.get()), static_cast<size_t>(len));
  EXPECT_EQ(bytes.find("private"), std::string::npos);
  EXPECT_EQ(bytes.find("fork"), std::string::npos);

  // Applied the way a receiving device does it: through a file, with the filter installed.
  std::string packed = dir_.write_file("packed", bytes);
  std::string b = dir_.write_file("b", "other");
  ASSERT_EQ(set_attr(b, "com.zarvin.mine", "local"), 0);
  copyfile_state* state = copyfile_state_alloc();
  ASSERT_EQ(set_xattr_copyfile_cb(state), 0);
  ASSERT_EQ(copyfile(packed.c_str(), b.c_str(), state, 0x408c0007), 0) << std::strerror(errno);
  copyfile_state_free(state);
  EXPECT_EQ(read_attrs(b), (attr_map{{"com.zarvin.quarantine", "q"},
                                     {"org.example.synced.x", "sx"},
                                     {kNavrelInfoXattr, std::string(32, 'n')}}));
}

TEST_F(MetadataBlobTest, BlobCases) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> attrs;
    int64_t want_len;  // 0: no blob
  };
  const Case cases[] = {
      {"browser info alone", {{kNavrelInfoXattr, std::string(32, 'b')}}, 82},
      {"nothing synced", {{"com.zarvin.other", "v"}}, 0},
      {"no attributes", {}, 0},
      {"one synced among others", {{"com.zarvin.other", "v"}, {"a.synced", "xyz"}}, 120 + 20 + 3},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = dir_.write_file("c" + std::to_string(i++), "");
    for (const auto& [n, v] : c.attrs) ASSERT_EQ(set_attr(f, n, v), 0);
    int64_t len = -1;
    errno = EBADF;
    c_unique_ptr<uint8_t> blob = create_metadata_blob_from_file(f.c_str(), &len);
    int err = errno;
    EXPECT_EQ(len, c.want_len);
    EXPECT_EQ(blob != nullptr, c.want_len > 0);
    if (c.want_len == 0) {
      EXPECT_EQ(err, 0) << "no metadata is not a failure";
    }
  }
}

TEST_F(MetadataBlobTest, MissingFileFailsWithoutBeingCreated) {
  std::string gone = dir_.sub("gone");
  int64_t len = -1;
  errno = 0;
  EXPECT_EQ(create_metadata_blob_from_file(gone.c_str(), &len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(::access(gone.c_str(), F_OK), 0);
}

TEST_F(MetadataBlobTest, CallbackSkipsUnsyncedNamesAtEveryStage) {
  copyfile_state* state = copyfile_state_alloc();
  ASSERT_EQ(set_xattr_copyfile_cb(state), 0);
  for (int stage : {COPYFILE_STAGE_START, COPYFILE_STAGE_FINISH, COPYFILE_STAGE_ERR,
                    COPYFILE_STAGE_PROGRESS}) {
    state->xattr_name = "com.zarvin.other";
    EXPECT_EQ(state->status_cb(COPYFILE_WHAT_XATTR, stage, state, nullptr, nullptr, nullptr),
              COPYFILE_SKIP);
    state->xattr_name = "com.zarvin.quarantine";
    EXPECT_EQ(state->status_cb(COPYFILE_WHAT_XATTR, stage, state, nullptr, nullptr, nullptr),
              COPYFILE_CONTINUE);
    state->xattr_name = "com.zarvin.other";
    EXPECT_EQ(state->status_cb(COPYFILE_WHAT_FILE, stage, state, nullptr, nullptr, nullptr),
              COPYFILE_CONTINUE);
  }
  copyfile_state_free(state);
  EXPECT_EQ(set_xattr_copyfile_cb(nullptr), -1);
}

}  // namespace
}  // namespace ovd
