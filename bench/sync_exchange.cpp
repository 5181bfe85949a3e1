// Two daemon states exchanging metadata in memory: 10,000 new items made on one side reach the
// other through the real message path. Counted: items applied per second, beside a plain
// baseline in the same run: the same rows written by bare SQLite inserts in one transaction into
// a table of their own (vs_plain_insert: the exchange's rate divided by the baseline's).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "support/sync_exchange.h"

namespace {

using ovd::testing::sync_side;

constexpr int kItems = 10000;
// 10,000 files at 500 per folder make 20 folders. The folders cross in the exchange too but are
// not counted in its rate.
constexpr int kPerFolder = 500;

// Rows per second of bare inserts of the same names into a fresh db file; 0 when it fails.
double plain_insert_rate() {
  char dir[] = "/tmp/ovd-bench-insert-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 0;
  const std::string path = std::string(dir) + "/plain.db";
  double rate = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db,
                   "CREATE TABLE items(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT, "
                   "mode INTEGER, checksum BLOB)",
                   nullptr, nullptr, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // The clock covers BEGIN, the prepare, the inserts and COMMIT, so the cost of getting the
    // transaction to disk is part of the baseline.
    const auto start = std::chrono::steady_clock::now();
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?, ?, ?, ?, ?)", -1, &st,
                                 nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < kItems; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file-%05d.txt", i);
      // The | 1 keeps the first byte from being zero: i = 0 gives 1, and i = 256 gives 257, cut to
      // 1. The other 20 bytes are zero.
      const unsigned char sum[21] = {static_cast<unsigned char>(i | 1)};
      sqlite3_bind_int64(st, 1, i + 1);
      // Rows 0 to 499 get parent 1 and row 9,999 gets parent 20, the same grouping as the folders
      // of the exchange.
      sqlite3_bind_int64(st, 2, i / kPerFolder + 1);
      // SQLITE_TRANSIENT makes SQLite take its own copy, since name and sum last only for this
      // pass of the loop.
      sqlite3_bind_text(st, 3, name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 4, 0x81a4);
      sqlite3_bind_blob(st, 5, sum, sizeof sum, SQLITE_TRANSIENT);
      // The reset readies the statement for the next row's values; the first failure ends the loop
      // through ok.
      ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
    }
    // Finalizing a null statement does nothing, so this also fits the case where BEGIN or the
    // prepare failed.
    sqlite3_finalize(st);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ok && secs > 0) rate = kItems / secs;
  }
  // Closed even when the open failed, because SQLite can hand back a handle in that case that
  // still has to be released.
  sqlite3_close(db);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rate;
}

void BM_ExchangeNewItems(benchmark::State& state) {
  // Only errors are logged, so that writing log lines for thousands of items does not weigh on the
  // measured time.
  ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogErr);
  ovd::testing::exchange_services services;
  double exchange_secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = std::make_unique<sync_side>();
    auto b = std::make_unique<sync_side>();
    std::string why;
    // The two sides are opened with mirrored ids, each naming the other, and only the first passes
    // true.
    if (a->open(0xAA, 0xBB, true, &why) != 0 || b->open(0xBB, 0xAA, false, &why) != 0) {
      state.SkipWithError(why.c_str());
      return;
    }
    const uint64_t root = a->create(0, 0, "/bench/root", 0x41ed, 0, ovd::kStateRootDir);
    uint64_t folder = 0;
    for (int i = 0; i < kItems; ++i) {
      // A new folder starts at i = 0, 500, 1,000 and so on up to 9,500, which makes d0 to d19.
      if (i % kPerFolder == 0) {
        folder = a->create(root, root, ("d" + std::to_string(i / kPerFolder)).c_str(), 0x41ed, 0);
      }
      char name[32];
      std::snprintf(name, sizeof name, "file-%05d.txt", i);
      if (a->create(folder, root, name, 0x81a4, static_cast<uint8_t>(i | 1)) == 0) {
        state.SkipWithError("create");
        return;
      }
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // Only this call is timed. Opening the sides and creating the items lie before it, with the
    // benchmark's timer paused.
    const ovd::testing::exchange_result r = ovd::testing::converge(*a, *b, 100000);
    exchange_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    // Equal item counts are the check that everything arrived; a partial exchange would otherwise
    // be reported as a fast one.
    if (b->items().size() != a->items().size()) {
      state.SkipWithError("the sides differ");
      return;
    }
    b.reset();
    a.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  // Measured after the loop in the same process, so both rates come from the same machine under
  // much the same load.
  const double plain = plain_insert_rate();
  // Both values are divisors or depend on one, so a zero ends the run with an error instead of a
  // meaningless ratio.
  if (plain <= 0 || exchange_secs <= 0) {
    state.SkipWithError("the baseline failed");
    return;
  }
  const double rate = static_cast<double>(state.iterations() * kItems) / exchange_secs;
  state.counters["exchange_items_per_s"] = rate;
  state.counters["plain_insert_rows_per_s"] = plain;
  state.counters["vs_plain_insert"] = rate / plain;
}
BENCHMARK(BM_ExchangeNewItems)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
