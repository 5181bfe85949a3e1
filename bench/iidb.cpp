// Item rows written and read through the statement table of the item-info db, per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"

namespace {

using ovd::iidb_lock_guard;
using ovd::ovd_state;

// A data directory of its own, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    char tmpl[] = "/tmp/ovd-bench-XXXXXX";
    // mkdtemp fills in the name in place. When it fails, path_ stays empty and the destructor
    // removes nothing.
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Binds a whole row (statement 3) with item id, change id and local rank all equal to id.
bool insert(ovd_state* ovd, uint64_t id) {
  // Held to the end of the function, so binding, stepping, releasing and counting the write happen
  // under one lock.
  iidb_lock_guard g(ovd, 0);
  sqlite3_stmt* s = nullptr;
  if (ovd::iidb_get_stmt(&s, ovd, ovd::SID_INSERT_ITEM) != 0) return false;
  auto v = static_cast<sqlite3_int64>(id);
  for (int p = 1; p <= 3; ++p) sqlite3_bind_int64(s, p, v);
  // Groups of 64 consecutive ids share a parent: ids 128 to 191 all get 3.
  sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(id / 64 + 1));  // parent
  sqlite3_bind_int64(s, 5, v);                                         // file id
  sqlite3_bind_int(s, 6, 1);
  sqlite3_bind_int64(s, 7, 0);
  sqlite3_bind_int64(s, 8, 4096);
  std::string name = "file-" + std::to_string(id);
  // SQLITE_TRANSIENT makes SQLite copy the name, because the string dies with this call. The
  // SQLITE_STATIC values have static storage and need no copy.
  sqlite3_bind_text(s, 9, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 10, "", -1, SQLITE_STATIC);
  static const unsigned char kChecksum[21] = {1};
  sqlite3_bind_blob(s, 11, kChecksum, sizeof kChecksum, SQLITE_STATIC);
  sqlite3_bind_int64(s, 12, 0x100000);
  sqlite3_bind_int(s, 13, 1);
  sqlite3_bind_int64(s, 14, 1700000000);
  sqlite3_bind_int(s, 15, 0x81a4);
  sqlite3_bind_int64(s, 16, 0);
  sqlite3_bind_int64(s, 17, 0);
  sqlite3_bind_int(s, 18, 0);
  sqlite3_bind_null(s, 19);
  sqlite3_bind_int64(s, 20, 1);
  sqlite3_bind_int64(s, 21, 0);
  // The result is kept instead of returned, so that the statement is released and the write
  // counted after a failed step too.
  bool ok = sqlite3_step(s) == SQLITE_DONE;
  ovd::iidb_release_stmt(s, ovd::SID_INSERT_ITEM);
  return ovd::iidb_count_write_unsafe(ovd) == 0 && ok;
}

bool lookup(ovd_state* ovd, uint64_t id) {
  iidb_lock_guard g(ovd, 0);
  sqlite3_stmt* s = nullptr;
  if (ovd::iidb_get_stmt(&s, ovd, ovd::SID_ITEM_BY_ID) != 0) return false;
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(id));
  // The column is read before the release, since its value is valid only while the statement
  // stands on the row.
  bool found = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) ==
                                                      static_cast<sqlite3_int64>(id);
  ovd::iidb_release_stmt(s, ovd::SID_ITEM_BY_ID);
  return found;
}

void BM_InsertItemRows(benchmark::State& state) {
  BenchDir dir;
  ovd_state ovd;
  if (ovd::iidb_open(&ovd, dir.path().c_str()) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  uint64_t id = 0x1000000000100ULL;
  for (auto _ : state) {
    if (!insert(&ovd, id++)) {
      state.SkipWithError("insert failed");
      // Leaves the loop instead of the function, so that the db is closed before BenchDir deletes
      // its folder.
      break;
    }
  }
  ovd::iidb_close(&ovd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertItemRows);

void BM_LookupItemById(benchmark::State& state) {
  BenchDir dir;
  ovd_state ovd;
  if (ovd::iidb_open(&ovd, dir.path().c_str()) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const uint64_t first = 0x1000000000100ULL;
  const uint64_t rows = static_cast<uint64_t>(state.range(0));
  // Filling the table comes before the timed loop, so only lookups are measured.
  for (uint64_t i = 0; i < rows; ++i) {
    if (!insert(&ovd, first + i)) {
      state.SkipWithError("insert failed");
      return;
    }
  }
  ovd::iidb_flush(0, &ovd);
  uint64_t i = 0;
  for (auto _ : state) {
    // 7919 is prime and shares no factor with 1000 or 10000, so every row is asked for once before
    // any repeats, in scattered order: with 1000 rows the offsets run 0, 919, 838.
    if (!lookup(&ovd, first + (i++ * 7919) % rows)) {
      state.SkipWithError("row not found");
      break;
    }
  }
  ovd::iidb_close(&ovd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupItemById)->Arg(1000)->Arg(10000);

}  // namespace
