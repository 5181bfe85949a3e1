// A fresh item-info db with the id counters set up, and builders of whole item records, for the
// tests of item rows, blobs, remaps, losers and tombstones.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_test_util.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "support/temp_dir.h"
#include "sync/id_counters.h"

namespace ovd::testing {

// An item record that owns its fields and frees them when it goes.
struct owned_item {
  item_info ii{};
  owned_item() = default;
  owned_item(const owned_item&) = delete;
  owned_item& operator=(const owned_item&) = delete;
  ~owned_item() { free_item_info_fields(&ii); }
  item_info* operator->() { return &ii; }
  item_info* get() { return &ii; }
  void set_name(const char* name) {
    std::free(ii.filename);
    ii.filename = name ? ::strdup(name) : nullptr;
  }
  void set_local_name(const char* name) {
    std::free(ii.local_filename);
    ii.local_filename = name ? ::strdup(name) : nullptr;
  }
};

// A plain file record: change id and local rank follow the id so that they stay unique.
inline void make_file(owned_item& it, uint64_t id, uint64_t parent, const char* name,
                      uint64_t state = 0) {
  free_item_info_fields(&it.ii);
  std::memset(&it.ii, 0, sizeof it.ii);
  it.ii.item_id = id;
  it.ii.change_id = id + 0x1000;
  it.ii.local_rank = id;
  it.ii.parent_id = parent;
  it.ii.root_id = 3;
  it.ii.state = state;
  it.ii.mode = 0x81a4;
  it.ii.type_id = 1;
  it.ii.owner_id = 1;
  it.set_name(name);
}

class ItemRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
    init_id_counters(&ovd_, 1);
  }
  void TearDown() override {
    if (ovd_.db) iidb_close(&ovd_);
  }

  // Inserts a record as it is (its own local rank), under flags.
  void put(item_info* ii, int shadow = 0, int flags = IIDB_NO_STATUS_NOTE) {
    ASSERT_EQ(insert_item(&ovd_, ii, shadow, flags), 0);
  }
  void put_file(uint64_t id, uint64_t parent, const char* name, uint64_t state = 0) {
    owned_item it;
    make_file(it, id, parent, name, state);
    put(it.get());
  }
  int exec(const std::string& sql) { return db_exec(&ovd_, sql); }
  long long query_int(const std::string& sql) { return db_query_int(&ovd_, sql); }
  int get(uint32_t kind, item_info* ii, int flags = 0) {
    return iidb_get_item(&ovd_, kind, ii, flags);
  }
  int get_by_id(uint64_t id, owned_item& out, int flags = 0) {
    free_item_info_fields(&out.ii);
    std::memset(&out.ii, 0, sizeof out.ii);
    out->item_id = id;
    return get(IIDB_KEY_ITEM_ID, out.get(), flags);
  }

  TempDir dir_;
  ovd_state ovd_;
};

}  // namespace ovd::testing
