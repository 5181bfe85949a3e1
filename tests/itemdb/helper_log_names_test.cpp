// Failures found by helpers (binders, steps, row readers, the copy engine's setup) are logged under
// the routine that was called, never under the helper's or a lambda's own name.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/item_rows_fixture.h"
#include "port/copyfile.h"
#include "port/file_shim.h"
#include "support/log_capture.h"

namespace ovd::testing {
namespace {

class HelperLogNamesTest : public ItemRowsTest {
 protected:
  // Texts and blobs longer than n bytes can no longer be bound on the daemon's connection (nor
  // statements that long prepared: each call runs once before, which prepares its statement).
  void limit_length(int n) { sqlite3_limit(ovd_.db->conn, SQLITE_LIMIT_LENGTH, n); }

  // What run writes to the log, one line after the other.
  static std::string logged(const std::function<void()>& run) {
    LogCapture cap;
    run();
    std::string all;
    for (const std::string& line : cap.lines()) all += line;
    return all;
  }
};

int count_cb(void* ctx, item_info*) {
  ++*static_cast<int*>(ctx);
  return 0;
}

TEST_F(HelperLogNamesTest, FailuresInHelpersNameThePublicRoutine) {
  const uint64_t kBlobItem = 0x51;
  const uint8_t sum[21] = {1, 2, 3};
  ASSERT_EQ(iidb_store_xattr_blob(&ovd_, &kBlobItem, "abc", 3, sum, 0), 0);
  const std::string src = dir_.write_file("src", "some data");
  const std::string dst = dir_.sub("dst");

  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* line;  // what the output must hold
  };
  const Case cases[] = {
      {"a bind in the path lookup's per-component lambda",
       [&] {
         uint64_t id = 0;
         EXPECT_EQ(iidb_get_item_id_for_path(&id, &ovd_, 3, "/none", 0), ENOENT);
         return logged([&] {
           limit_length(4);
           EXPECT_EQ(iidb_get_item_id_for_path(&id, &ovd_, 3, "/longer-than-four", 0), -1);
           limit_length(1 << 20);
         });
       },
       "iidb_get_item_id_for_path: error in sqlite3_bind_text"},
      {"a bind in the shared row-query frame",
       [&] {
         int n = 0;
         EXPECT_EQ(iidb_iterate_by_state_and_checksum(&ovd_, 0, sum, count_cb, &n, 0), 0);
         return logged([&] {
           limit_length(4);
           EXPECT_EQ(iidb_iterate_by_state_and_checksum(&ovd_, 0, sum, count_cb, &n, 0), -1);
           limit_length(1 << 20);
         });
       },
       "iidb_iterate_by_state_and_checksum: error in sqlite3_bind_blob"},
      {"a failed step in the step helper",
       [&] {
         return logged([&] {
           ASSERT_EQ(exec("create temp trigger refuse before insert on xattr_blobs "
                          "begin select raise(abort, 'refused'); end;"),
                     SQLITE_OK);
           const uint64_t other = 0x52;
           EXPECT_EQ(iidb_store_xattr_blob(&ovd_, &other, "x", 1, sum, 0), -1);
           ASSERT_EQ(exec("drop trigger refuse;"), SQLITE_OK);
         });
       },
       "iidb_store_xattr_blob: error in sqlite3_step"},
      {"a damaged row in the blob row reader",
       [&] {
         return logged([&] {
           ASSERT_EQ(exec("update xattr_blobs set xattr_size = -1 where item_id = 81;"), SQLITE_OK);
           uint8_t got[21];
           uint64_t size = 0;
           EXPECT_EQ(iidb_copy_xattr_blob(&ovd_, &kBlobItem, got, &size, 0), nullptr);
         });
       },
       "iidb_copy_xattr_blob: xattr blob of 0x0000000000000051 has a bad size -1"},
      {"the copy engine's setup at debug level",
       [&] {
         EXPECT_EQ(ovd_setenv("COPYFILE_DEBUG", "2"), 0);
         ::testing::internal::CaptureStdout();
         EXPECT_EQ(copyfile(src.c_str(), dst.c_str(), nullptr,
                            COPYFILE_OPT_DATA | COPYFILE_OPT_DEBUG),
                   0);
         std::string out = ::testing::internal::GetCapturedStdout();
         ::unsetenv("COPYFILE_DEBUG");
         return out;
       },
       ":copyfile() setting flags: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = c.run();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ovd::testing
