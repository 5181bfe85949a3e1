/*
 * Stores, reads, replaces and removes xattr blobs through the item db routines, then damages
 * stored rows with SQL to see that reads refuse them. The fixture's store and copy helpers fill
 * the checksum and output buffers with known bytes, so a test can tell which call wrote them, or
 * that none did. Reads hand back a heap buffer that the caller must free, which blob_copy does.
 */
#include "itemdb/iidb_xattr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "itemdb/item_rows_fixture.h"
#include "port/metadata_blob.h"

namespace ovd {
namespace {

using testing::ItemRowsTest;
using testing::owned_item;

struct blob_copy {
  uint8_t* bytes = nullptr;
  // Starts at a size that no test stores, so a 0 after a read was written by the routine.
  uint64_t size = 99;
  uint8_t sum[21];
  ~blob_copy() { std::free(bytes); }
};

class XattrBlobs : public ItemRowsTest {
 protected:
  void copy(uint64_t id, blob_copy& out) {
    // One blob_copy can serve several reads: the former buffer is freed first. The size is not
    // reset and keeps the last value until the routine writes it.
    std::free(out.bytes);
    std::memset(out.sum, 0xEE, sizeof out.sum);
    out.bytes = iidb_copy_xattr_blob(&ovd_, &id, out.sum, &out.size, 0);
  }
  int store(uint64_t id, const std::vector<uint8_t>& blob, uint8_t tag) {
    uint8_t sum[21];
    // All 21 bytes carry the tag, so checking any one of them tells which store the checksum came
    // from.
    std::memset(sum, tag, sizeof sum);
    return iidb_store_xattr_blob(&ovd_, &id, blob.data(), blob.size(), sum, 0);
  }
};

TEST_F(XattrBlobs, StoredReadReplacedAndDeleted) {
  ASSERT_EQ(store(7, {1, 2, 3}, 0xA1), 0);
  blob_copy c;
  copy(7, c);
  ASSERT_NE(c.bytes, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + c.size), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(c.sum[0], 0xA1);

  ASSERT_EQ(store(7, {9, 9, 9, 9, 9}, 0xB2), 0);
  EXPECT_EQ(query_int("select count(*) from xattr_blobs;"), 1) << "storing again replaces";
  copy(7, c);
  ASSERT_NE(c.bytes, nullptr);
  EXPECT_EQ(c.size, 5u);
  EXPECT_EQ(c.sum[20], 0xB2);

  owned_item rec;
  // The checksum lookup is given a record with only its id filled in.
  rec->item_id = 7;
  uint64_t size = 0;
  uint8_t sum[21] = {};
  EXPECT_EQ(iidb_copy_xattr_checksum(&ovd_, rec.get(), &size, sum), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(sum[3], 0xB2);

  uint64_t id = 7;
  ASSERT_EQ(iidb_remove_xattr_blob(&ovd_, &id, 0), 0);
  copy(7, c);
  EXPECT_EQ(c.bytes, nullptr);
  EXPECT_EQ(c.size, 0u);
  EXPECT_EQ(c.sum[0], 0xEE) << "no row leaves the checksum output alone";
  EXPECT_EQ(iidb_copy_xattr_checksum(&ovd_, rec.get(), &size, sum), ENOENT);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(iidb_remove_xattr_blob(&ovd_, &id, 0), 0) << "removing nothing succeeds";
}

TEST_F(XattrBlobs, EmptyBlobCopiesAsAnEmptyBuffer) {
  // An empty blob must differ from a missing row: both have size 0, but only the missing row gives
  // a null pointer.
  ASSERT_EQ(store(8, {}, 0x01), 0);
  blob_copy c;
  copy(8, c);
  EXPECT_NE(c.bytes, nullptr);
  EXPECT_EQ(c.size, 0u);
}

TEST_F(XattrBlobs, DamagedRowsAndOversizedBlobsAreRefused) {
  std::vector<uint8_t> too_big(static_cast<size_t>(kMetadataBlobMax) + 1, 7);
  // One byte over the limit is refused and leaves no row; exactly the limit is accepted just
  // below.
  EXPECT_EQ(store(9, too_big, 1), EINVAL);
  EXPECT_EQ(query_int("select count(*) from xattr_blobs;"), 0);
  std::vector<uint8_t> largest(static_cast<size_t>(kMetadataBlobMax), 7);
  ASSERT_EQ(store(9, largest, 1), 0);
  blob_copy c;
  copy(9, c);
  EXPECT_EQ(c.size, largest.size());

  struct damage {
    const char* what;
    const char* sql;
  };
  const damage cases[] = {
      {"size beyond the stored bytes", "update xattr_blobs set xattr_size = 4 where item_id = 10;"},
      {"size beyond the limit", "update xattr_blobs set xattr_size = 524289 where item_id = 10;"},
      {"negative size", "update xattr_blobs set xattr_size = -1 where item_id = 10;"},
      {"short checksum", "update xattr_blobs set checksum = x'01' where item_id = 10;"},
      {"null blob", "update xattr_blobs set xattr_blob = null where item_id = 10;"},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    // Storing again replaces the row damaged by the case before, so each case starts from three
    // good bytes. The first case then claims a size of 4 for them.
    ASSERT_EQ(store(10, {1, 2, 3}, 5), 0);
    ASSERT_EQ(exec(d.sql), SQLITE_OK);
    // On the first round c still holds the size of the largest blob, so the 0 expected below must
    // come from this read.
    copy(10, c);
    EXPECT_EQ(c.bytes, nullptr);
    EXPECT_EQ(c.size, 0u);
  }
}

}  // namespace
}  // namespace ovd
