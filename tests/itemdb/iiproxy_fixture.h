// Daemon states on fresh dbs, with or without the item cache in front, and what the tests of the
// cache compare: the items as a lookup or the db's rows show them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"
#include "itemdb/item_rows_fixture.h"
#include "support/temp_dir.h"
#include "sync/id_counters.h"

namespace ovd::testing {

constexpr uint32_t kDirMode = 0x41ed;
constexpr uint32_t kFileMode = 0x81a4;

// A daemon state with its own db in its own folder; with_cache puts the item cache in front.
class daemon_db {
 public:
  explicit daemon_db(bool with_cache) {
    EXPECT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
    init_id_counters(&ovd_, 1);
    // Packages are loaded up to the last valid rank: every rank is valid here.
    ovd_.last_valid_local_rank = 0x7FFFFFFFFFFFFFFF;
    if (with_cache) {
      EXPECT_EQ(iiproxy_init(&ovd_), 0);
    }
  }
  ~daemon_db() {
    iiproxy_free(&ovd_);
    if (ovd_.db) iidb_close(&ovd_);
  }
  daemon_db(const daemon_db&) = delete;
  daemon_db& operator=(const daemon_db&) = delete;

  ovd_state* get() { return &ovd_; }
  ovd_state* operator->() { return &ovd_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ovd_state ovd_;
};

struct item_row {
  uint64_t id;
  uint64_t parent;
  const char* name;
  uint64_t state = 0;
  uint32_t mode = kFileMode;
  uint64_t pkg_root = 0;
  uint64_t rank = 0;  // 0: the id
};

inline void fill_row(owned_item& it, const item_row& s) {
  make_file(it, s.id, s.parent, s.name, s.state);
  it->mode = s.mode;
  it->pkg_root_id = s.pkg_root;
  it->local_rank = s.rank ? s.rank : s.id;
  it->root_id = 0x10;
}

// Writes the rows straight into the db, as a former run would have left them.
inline void put_rows(ovd_state* ovd, const std::vector<item_row>& rows) {
  for (const item_row& s : rows) {
    owned_item it;
    fill_row(it, s);
    ASSERT_EQ(insert_item(ovd, it.get(), 0, IIDB_NO_STATUS_NOTE), 0) << s.name;
  }
}

// The fields a caller sees of an item.
struct item_view {
  uint64_t id, parent, change, rank, state, pkg, size, ea;
  std::string name;
  auto key() const { return std::tie(id, parent, change, rank, state, pkg, size, ea, name); }
  bool operator==(const item_view& o) const { return key() == o.key(); }
};

inline item_view view_of(const item_info* ii) {
  return {ii->item_id,      ii->parent_id,   ii->change_id,
          ii->local_rank,   ii->state & kLoadStateMask,
          ii->pkg_root_id,  ii->size,        ii->xattr_size,
          ii->filename ? ii->filename : "(none)"};
}

inline std::ostream& operator<<(std::ostream& os, const item_view& v) {
  return os << "{0x" << std::hex << v.id << " p:0x" << v.parent << " c:0x" << v.change
            << std::dec << " r:" << v.rank << " s:0x" << std::hex << v.state << " pkg:0x" << v.pkg
            << std::dec << " sz:" << v.size << " ea:" << v.ea << " '" << v.name << "'}";
}

// Every row of item_table as the db holds it, by id.
inline std::vector<item_view> db_rows(ovd_state* ovd) {
  std::vector<item_view> out;
  iidb_lock_guard g(ovd, 0);
  sqlite3_stmt* s = nullptr;
  const char* sql =
      "select item_id, parent_id, change_id, local_rank, state, pkg_root_id, size, xattr_size, "
      "filename from item_table order by item_id;";
  if (sqlite3_prepare_v2(ovd->db->conn, sql, -1, &s, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto u = [s](int c) { return static_cast<uint64_t>(sqlite3_column_int64(s, c)); };
    const unsigned char* n = sqlite3_column_text(s, 8);
    out.push_back({u(0), u(1), u(2), u(3), u(4) & kLoadStateMask, u(5), u(6), u(7),
                   n ? reinterpret_cast<const char*>(n) : "(none)"});
  }
  sqlite3_finalize(s);
  return out;
}

// What an iteration hands over.
struct collected {
  std::vector<item_view> items;
  int stop_after = 0;  // stop (with 9) after this many; 0: never
  static int cb(void* p, item_info* ii) {
    auto* c = static_cast<collected*>(p);
    c->items.push_back(view_of(ii));
    return c->stop_after != 0 && static_cast<int>(c->items.size()) >= c->stop_after ? 9 : 0;
  }
  static int root_cb(ovd_state*, item_info* ii, void* p) { return cb(p, ii); }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> v;
    for (const item_view& i : items) v.push_back(i.id);
    return v;
  }
  // By name, then id: the order the db gives children in is its own.
  std::vector<item_view> by_name() const {
    std::vector<item_view> v = items;
    std::sort(v.begin(), v.end(), [](const item_view& a, const item_view& b) {
      return std::tie(a.name, a.id) < std::tie(b.name, b.id);
    });
    return v;
  }
};

}  // namespace ovd::testing
