/*
 * Runs iidb_save_xattr_if_needed on records with and without the meta state, the blob and the
 * checksum, then reads the checksum back to see whether a blob was stored. A record without the
 * meta state is a success that stores nothing, even if it carries a blob.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "itemdb/iidb_xattr.h"
#include "itemdb/item_rows_fixture.h"
#include "support/log_capture.h"

namespace ovd {
namespace {

using testing::ItemRowsTest;
using testing::LogCapture;
using testing::owned_item;

// Allocates one byte for an empty vector, since malloc(0) may return null and that would look like
// a missing blob.
uint8_t* copy_of(const std::vector<uint8_t>& v) {
  auto* p = static_cast<uint8_t*>(std::malloc(v.empty() ? 1 : v.size()));
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  return p;
}

TEST_F(ItemRowsTest, SaveXattrIfNeeded) {
  struct Case {
    const char* name;
    uint64_t state;
    bool blob, checksum;
    uint64_t size;  // the record's xattr size
    int result;
    bool stored;
    const char* logged;
  };
  const Case cases[] = {
      {"meta with blob and checksum", kStateMeta, true, true, 4, 0, true, nullptr},
      {"no meta", 0, true, true, 4, 0, false, nullptr},
      {"meta without blob", kStateMeta, false, true, 4, -1, false,
       "is marked has-meta but has no xattr blob"},
      {"meta without checksum", kStateMeta, true, false, 4, -1, false,
       "is marked has-meta but has no xattr blob"},
      {"blob the db refuses", kStateMeta, true, true, 600000, -1, false,
       "failed storing xattr blob of 600000 for 0x"},
  };
  uint64_t id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owned_item it;
    // Each case gets a new id, so a blob stored by an earlier case can't be found by the
    // read-back.
    testing::make_file(it, ++id, 5, "f", c.state);
    it->xattr_size = c.size;
    if (c.blob) it->xattr_blob = copy_of(std::vector<uint8_t>(c.size, 0x42));
    if (c.checksum) it->xattr_checksum = copy_of(std::vector<uint8_t>(21, 0x01));
    LogCapture cap;
    EXPECT_EQ(iidb_save_xattr_if_needed(&ovd_, it.get()), c.result);
    uint8_t sum[21];
    uint64_t size = 0;
    EXPECT_EQ(iidb_copy_xattr_checksum(&ovd_, it.get(), &size, sum) == 0, c.stored);
    if (c.stored) {
      EXPECT_EQ(size, c.size);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(cap.contains(c.logged));
    }
  }
}

}  // namespace
}  // namespace ovd
