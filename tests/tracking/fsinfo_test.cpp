#include "tracking/fsinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "itemdb/iidb_xattr.h"
#include "itemdb/item_rows_fixture.h"
#include "platform/slivren/slivren.h"
#include "port/crypto.h"
#include "port/xattr_helpers.h"
#include "support/log_capture.h"
#include "sync/peer.h"
#include "tracking/checksum.h"

namespace ovd {
namespace {

using testing::ItemRowsTest;
using testing::LogCapture;
using testing::owned_item;
using testing::TempDir;
using bytes = std::vector<uint8_t>;

constexpr uint64_t kId = 0x0001000000000200;
constexpr uint16_t kOwnAlias = 1;
constexpr int64_t kT0 = 1600000000;
constexpr char kAttr[] = "com.zarvin.ovtest.tag";

// What the refresh asked of the transfer engine and the quota.
struct recorder {
  std::vector<std::pair<uint64_t, bytes>> adds;
  std::vector<uint64_t> dels;
  struct quota_call {
    uint64_t item_id;
    int64_t used, reserved, total;
  };
  std::vector<quota_call> quota;
  void clear() { *this = recorder{}; }
};
recorder g_rec;

int rec_ftr_add(omnivel::ftr_engine*, uint64_t id, const uint8_t checksum[21]) {
  g_rec.adds.emplace_back(id, bytes(checksum, checksum + 21));
  return 0;
}
int rec_ftr_del(omnivel::ftr_engine*, uint64_t id) {
  g_rec.dels.push_back(id);
  return 0;
}
int rec_quota(ovd_state*, const item_info* ii, int64_t used, int64_t reserved, int64_t total) {
  g_rec.quota.push_back({ii->item_id, used, reserved, total});
  return 0;
}

bytes signature_of(const std::string& data) {
  unsigned char digest[kSha256DigestLength];
  EXPECT_EQ(sha256(data.data(), data.size(), digest), 0);
  bytes sig{0x02};
  sig.insert(sig.end(), digest, digest + 20);
  return sig;
}

void set_mtime(const std::string& path, int64_t t) {
  struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

void write_content(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Points the blob maker's temporary folder at nothing while it lives.
struct no_temp_folder {
  std::string saved;
  bool had;
  explicit no_temp_folder(const std::string& missing) {
    const char* v = std::getenv("TMPDIR");
    had = v != nullptr;
    if (had) saved = v;
    ::setenv("TMPDIR", missing.c_str(), 1);
  }
  ~no_temp_folder() {
    if (had) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

class Fsinfo : public ItemRowsTest {
 public:
  long long blob_rows() {
    return query_int("select count(*) from xattr_blobs where item_id = " + std::to_string(kId) +
                     ";");
  }

 protected:
  void SetUp() override {
    ItemRowsTest::SetUp();
    peer_.alias = kOwnAlias;
    ovd_.this_peer = &peer_;
    fsinfo_services s{rec_ftr_add, rec_ftr_del, rec_quota};
    fsinfo_set_services(&s);
    g_rec.clear();
    xattrs_ = testing::user_xattrs_work(files_.path(), 64);
  }
  void TearDown() override {
    fsinfo_set_services(nullptr);
    slivren::sl_set_io(nullptr);
    ovd_.this_peer = nullptr;
    ItemRowsTest::TearDown();
  }
  // A record as the scanner makes one for a new item.
  void new_record(owned_item& it) {
    testing::make_file(it, kId, 5, "f");
    it->mode = 0;
    it->owner_id = 0;
  }
  bytes stored_blob_checksum(const item_info* ii) {
    uint64_t size = 0;
    uint8_t sum[21];
    if (iidb_copy_xattr_checksum(&ovd_, ii, &size, sum) != 0) return {};
    return bytes(sum, sum + 21);
  }

  TempDir files_;
  peer_state peer_;
  bool xattrs_ = false;
};

enum class editor { kept, item_id, new_id };
enum class ftr { none, add, del };

struct refresh_case {
  const char* name;
  bool folder;
  std::string content;
  const char* attr_before;   // value of the synced attribute before, or none
  bool fresh;                // a new record, never refreshed
  std::function<void(item_info&)> record;       // adjusts the record before the refresh
  std::function<void(const std::string&)> change;  // what happens to the file
  uint64_t mask_in;
  uint64_t want_mask;
  editor want_editor;
  ftr want_ftr;
  int64_t want_quota;  // used and total delta; 0 for no change
  bool into_delta;     // the caller collects the quota change
  std::function<void(Fsinfo&, item_info&)> check;
};

TEST_F(Fsinfo, RefreshTable) {
  const auto touch = [](const std::string& p) { set_mtime(p, kT0 + 10); };
  const auto same = [](const std::string&) {};
  const uint64_t kNewFile = kFieldItemId | kFieldFileId | kFieldSize | kFieldChecksum |
                            kFieldMode | kFieldModTime | kFieldOwnerId | kFieldLastEditorId;
  const std::vector<refresh_case> cases = {
      {"new file", false, "hello", nullptr, true, nullptr, same, kFieldItemId, kNewFile,
       editor::item_id, ftr::add, 5, false,
       [](Fsinfo&, item_info& ii) {
         EXPECT_EQ(ii.owner_id, kOwnAlias);
         EXPECT_EQ(bytes(ii.checksum, ii.checksum + 21), signature_of("hello"));
         EXPECT_EQ(ii.mode, 0100644u);
         EXPECT_EQ(ii.mtime, kT0);
       }},
      {"touch without change", false, "abc", nullptr, false, nullptr, touch, 0, kFieldModTime,
       editor::kept, ftr::none, 0, false, nullptr},
      {"edit", false, "abc", nullptr, false,
       [](item_info& ii) { ii.state |= kStateInCloud; },
       [](const std::string& p) {
         write_content(p, "xyz");
         set_mtime(p, kT0 + 10);
       },
       0, kFieldModTime | kFieldChecksum | kFieldState | kFieldLastEditorId, editor::new_id,
       ftr::add, 0, false,
       [](Fsinfo&, item_info& ii) {
         EXPECT_FALSE(ii.state & kStateInCloud);
         EXPECT_EQ(bytes(ii.checksum, ii.checksum + 21), signature_of("xyz"));
       }},
      {"truncated to nothing", false, "abcdef", nullptr, false, nullptr,
       [](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), 0), 0);
         set_mtime(p, kT0 + 10);
       },
       0, kFieldModTime | kFieldSize | kFieldChecksum | kFieldLastEditorId, editor::new_id,
       ftr::del, -6, false,
       [](Fsinfo&, item_info& ii) {
         EXPECT_TRUE(checksum_is_zero(ii.checksum));
         EXPECT_EQ(ii.size, 0u);
       }},
      {"truncated, the caller collecting the quota", false, "abcdef", nullptr, false, nullptr,
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, 0,
       kFieldModTime | kFieldSize | kFieldChecksum | kFieldLastEditorId, editor::new_id,
       ftr::del, -6, true, nullptr},
      {"emptied after the caller reset the size", false, "abcdef", nullptr, false,
       [](item_info& ii) { ii.size = 0; },
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, 0,
       kFieldModTime | kFieldChecksum | kFieldLastEditorId, editor::new_id, ftr::del, 0, false,
       [](Fsinfo&, item_info& ii) { EXPECT_TRUE(checksum_is_zero(ii.checksum)); }},
      {"owner 0 takes our alias", false, "abc", nullptr, false,
       [](item_info& ii) { ii.owner_id = 0; }, same, 0, kFieldOwnerId, editor::kept, ftr::none,
       0, false, [](Fsinfo&, item_info& ii) { EXPECT_EQ(ii.owner_id, kOwnAlias); }},
      {"new plain folder", true, "", nullptr, true, nullptr, same, kFieldItemId,
       kFieldItemId | kFieldFileId | kFieldMode | kFieldModTime, editor::kept, ftr::none, 0,
       false,
       [](Fsinfo&, item_info& ii) {
         EXPECT_EQ(ii.size, 0u);
         EXPECT_EQ(ii.owner_id, 0);
         EXPECT_TRUE(checksum_is_zero(ii.checksum));
       }},
      {"plain folder whose time changed", true, "", nullptr, false, nullptr, touch, 0, 0,
       editor::kept, ftr::none, 0, false, nullptr},
      {"package root keeps its size", true, "", nullptr, true,
       [](item_info& ii) {
         ii.mode = 040755;
         ii.size = 12345;
         ii.state |= kStatePkgRoot;
       },
       same, 0, kFieldFileId | kFieldOwnerId, editor::kept, ftr::none, 0, false,
       [](Fsinfo&, item_info& ii) {
         EXPECT_EQ(ii.size, 12345u);
         EXPECT_EQ(ii.owner_id, kOwnAlias);
       }},
      {"attribute added", false, "abc", nullptr, false, nullptr,
       [](const std::string& p) { ASSERT_EQ(testing::set_attr(p, kAttr, "aaaa"), 0); }, 0,
       kFieldState | kFieldEaSize, editor::kept, ftr::none, 0, false,
       [](Fsinfo& f, item_info& ii) {
         EXPECT_TRUE(ii.state & kStateMeta);
         EXPECT_GT(ii.xattr_size, 0u);
         EXPECT_EQ(f.blob_rows(), 1);
       }},
      {"attribute removed", false, "abc", "aaaa", false, nullptr,
       [](const std::string& p) { ASSERT_EQ(ovd::removexattr(p.c_str(), kAttr), 0); }, 0,
       kFieldState | kFieldEaSize | kFieldChecksum | kFieldLastEditorId, editor::new_id,
       ftr::add, 0, false,
       [](Fsinfo& f, item_info& ii) {
         EXPECT_FALSE(ii.state & kStateMeta);
         EXPECT_EQ(ii.xattr_size, 0u);
         EXPECT_EQ(f.blob_rows(), 0);
       }},
      {"attribute changed at the same size", false, "abc", "aaaa", false, nullptr,
       [](const std::string& p) { ASSERT_EQ(testing::set_attr(p, kAttr, "bbbb"), 0); }, 0,
       kFieldEaSize, editor::kept, ftr::none, 0, false, nullptr},
      {"attribute untouched", false, "abc", "aaaa", false, nullptr, touch, 0, kFieldModTime,
       editor::kept, ftr::none, 0, false,
       [](Fsinfo& f, item_info&) { EXPECT_EQ(f.blob_rows(), 1); }},
  };

  int n = 0;
  for (const refresh_case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.attr_before != nullptr || std::string(c.name).find("attribute") == 0) && !xattrs_) {
      continue;  // the file system refuses user attributes
    }
    const std::string path = files_.sub("item" + std::to_string(++n));
    if (c.folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      files_.write_file("item" + std::to_string(n), c.content);
    }
    if (c.attr_before != nullptr) {
      ASSERT_EQ(testing::set_attr(path, kAttr, c.attr_before), 0);
    }
    set_mtime(path, kT0);
    ASSERT_EQ(exec("delete from xattr_blobs;"), SQLITE_OK);

    owned_item it;
    new_record(it);
    if (!c.fresh) {
      uint64_t first = kFieldItemId;
      ASSERT_EQ(update_item_fsinfo(&ovd_, it.get(), &first, nullptr, path.c_str(), nullptr), 0);
    }
    if (c.record) c.record(it.ii);
    c.change(path);
    g_rec.clear();
    const bytes before_blob = stored_blob_checksum(it.get());
    const uint64_t editor_before = it->last_editor_id;

    uint64_t mask = c.mask_in;
    int64_t delta = 0;
    ASSERT_EQ(update_item_fsinfo(&ovd_, it.get(), &mask, c.into_delta ? &delta : nullptr,
                                 path.c_str(), nullptr),
              0);
    char got[256], want[256];
    describe_item_fields(got, sizeof got, mask);
    describe_item_fields(want, sizeof want, c.want_mask);
    EXPECT_EQ(mask, c.want_mask) << got << " instead of " << want;

    switch (c.want_editor) {
      case editor::kept:
        EXPECT_EQ(it->last_editor_id, editor_before);
        break;
      case editor::item_id:
        EXPECT_EQ(it->last_editor_id, kId);
        break;
      case editor::new_id:
        EXPECT_NE(it->last_editor_id, editor_before);
        EXPECT_NE(it->last_editor_id, kId);
        EXPECT_EQ(it->last_editor_id >> 48, kOwnAlias);
        break;
    }
    EXPECT_EQ(g_rec.adds.size(), c.want_ftr == ftr::add ? 1u : 0u);
    if (c.want_ftr == ftr::add && !g_rec.adds.empty()) {
      EXPECT_EQ(g_rec.adds[0].first, kId);
      EXPECT_EQ(g_rec.adds[0].second, bytes(it->checksum, it->checksum + 21));
    }
    EXPECT_EQ(g_rec.dels, c.want_ftr == ftr::del ? std::vector<uint64_t>{kId}
                                                 : std::vector<uint64_t>{});
    if (c.into_delta) {
      EXPECT_EQ(delta, c.want_quota);
      EXPECT_TRUE(g_rec.quota.empty());
    } else if (c.want_quota == 0) {
      EXPECT_TRUE(g_rec.quota.empty());
    } else {
      ASSERT_EQ(g_rec.quota.size(), 1u);
      EXPECT_EQ(g_rec.quota[0].item_id, kId);
      EXPECT_EQ(g_rec.quota[0].used, c.want_quota);
      EXPECT_EQ(g_rec.quota[0].reserved, 0);
      EXPECT_EQ(g_rec.quota[0].total, c.want_quota);
    }
    if (c.want_mask & kFieldEaSize && it->state & kStateMeta) {
      EXPECT_NE(stored_blob_checksum(it.get()), before_blob) << "the new blob is stored";
    }
    if (c.check) c.check(*this, it.ii);
  }
}

int refuse_stat(const char*, ovd_stat*) {
  errno = EIO;
  return -1;
}

// Given a descriptor, the refresh reads the file it holds (status, attributes, content), even
// when the path names another file by now, and never asks for the path's status.
TEST_F(Fsinfo, ADescriptorIsReadRatherThanThePath) {
  const std::string path = files_.write_file("f", "opened");
  if (xattrs_) {
    ASSERT_EQ(testing::set_attr(path, kAttr, "aaaa"), 0);
  }
  const int fd = checksum_open(path.c_str());
  ASSERT_GE(fd, 0);
  struct ::stat opened {};
  ASSERT_EQ(::fstat(fd, &opened), 0);
  const std::string other = files_.write_file("g", "put in its place");
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);

  owned_item it;
  new_record(it);
  uint64_t mask = kFieldItemId;
  const int rc =
      update_item_fsinfo(&ovd_, it.get(), &mask, nullptr, path.c_str(), refuse_stat, fd);
  ::close(fd);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(it->file_id, opened.st_ino);
  EXPECT_EQ(it->size, 6u);
  EXPECT_EQ(bytes(it->checksum, it->checksum + 21), signature_of("opened"));
  if (xattrs_) {
    EXPECT_TRUE(it->state & kStateMeta);
    EXPECT_TRUE(mask & kFieldEaSize);
    EXPECT_EQ(blob_rows(), 1);
  }
}

TEST_F(Fsinfo, TouchWithoutChangeSaysItWasForNoReason) {
  const std::string path = files_.write_file("f", "abc");
  set_mtime(path, kT0);
  owned_item it;
  new_record(it);
  uint64_t mask = kFieldItemId;
  ASSERT_EQ(update_item_fsinfo(&ovd_, it.get(), &mask, nullptr, path.c_str(), nullptr), 0);
  set_mtime(path, kT0 + 1);
  LogCapture cap;
  mask = 0;
  ASSERT_EQ(update_item_fsinfo(&ovd_, it.get(), &mask, nullptr, path.c_str(), nullptr), 0);
  char line[160];
  std::snprintf(line, sizeof line,
                "we checksummed 3-byte file 0x%016llx for no reason: only (mod-time) changed",
                static_cast<unsigned long long>(kId));
  EXPECT_TRUE(cap.contains(line));
}

TEST_F(Fsinfo, BlobThatCannotBeMadeKeepsMetaAndTheStoredBlob) {
  if (!xattrs_) GTEST_SKIP() << "user attributes are refused here";
  const std::string path = files_.write_file("f", "abc");
  ASSERT_EQ(testing::set_attr(path, kAttr, "aaaa"), 0);
  owned_item it;
  new_record(it);
  uint64_t mask = kFieldItemId;
  ASSERT_EQ(update_item_fsinfo(&ovd_, it.get(), &mask, nullptr, path.c_str(), nullptr), 0);
  ASSERT_TRUE(it->state & kStateMeta);
  const bytes stored = stored_blob_checksum(it.get());
  const uint64_t ea_size = it->xattr_size;
  ASSERT_FALSE(stored.empty());

  ASSERT_EQ(testing::set_attr(path, kAttr, "bbbb"), 0);
  LogCapture cap;
  mask = 0;
  {
    no_temp_folder guard(files_.sub("missing"));
    ASSERT_EQ(update_item_fsinfo(&ovd_, it.get(), &mask, nullptr, path.c_str(), nullptr), 0);
  }
  EXPECT_TRUE(it->state & kStateMeta);
  EXPECT_EQ(it->xattr_size, ea_size);
  EXPECT_EQ(stored_blob_checksum(it.get()), stored);
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(cap.contains("failed to make the xattr blob"));
}

ssize_t failing_pread(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

TEST_F(Fsinfo, FailuresLeaveTheMaskAndTheData) {
  const std::string path = files_.write_file("f", "abc");
  set_mtime(path, kT0);
  owned_item it;
  new_record(it);
  uint64_t mask = kFieldItemId;
  ASSERT_EQ(update_item_fsinfo(&ovd_, it.get(), &mask, nullptr, path.c_str(), nullptr), 0);
  it->state |= kStateInCloud;
  const uint64_t editor_before = it->last_editor_id;

  // The content cannot be read: a failure, not new content of no data.
  write_content(path, "xyz");
  set_mtime(path, kT0 + 10);
  g_rec.clear();
  slivren::sl_io io{failing_pread};
  slivren::sl_set_io(&io);
  mask = kFieldLocalRank;
  errno = 0;
  EXPECT_EQ(update_item_fsinfo(&ovd_, it.get(), &mask, nullptr, path.c_str(), nullptr), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(mask, kFieldLocalRank);
  EXPECT_TRUE(checksum_is_zero(it->checksum));
  EXPECT_EQ(it->last_editor_id, editor_before);
  EXPECT_TRUE(it->state & kStateInCloud);
  EXPECT_TRUE(g_rec.adds.empty() && g_rec.dels.empty() && g_rec.quota.empty());
  slivren::sl_set_io(nullptr);

  // Nothing is there any more.
  owned_item gone;
  new_record(gone);
  LogCapture cap;
  const std::string missing = files_.sub("gone");
  mask = 0;
  errno = 0;
  EXPECT_EQ(update_item_fsinfo(&ovd_, gone.get(), &mask, nullptr, missing.c_str(), nullptr),
            ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(cap.contains("failed to stat 0x"));
}

}  // namespace
}  // namespace ovd
