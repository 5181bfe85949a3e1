// Two daemon states exchanging metadata in memory: 10,000 new items made on one side reach the
// other through the real message path. Counted: items applied per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "support/sync_exchange.h"

namespace {

using ovd::testing::sync_side;

constexpr int kItems = 10000;
constexpr int kPerFolder = 500;

void BM_ExchangeNewItems(benchmark::State& state) {
  ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogErr);
  ovd::testing::exchange_services services;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = std::make_unique<sync_side>();
    auto b = std::make_unique<sync_side>();
    std::string why;
    if (a->open(0xAA, 0xBB, true, &why) != 0 || b->open(0xBB, 0xAA, false, &why) != 0) {
      state.SkipWithError(why.c_str());
      return;
    }
    const uint64_t root = a->create(0, 0, "/bench/root", 0x41ed, 0, ovd::kStateRootDir);
    uint64_t folder = 0;
    for (int i = 0; i < kItems; ++i) {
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
    const ovd::testing::exchange_result r = ovd::testing::converge(*a, *b, 100000);
    state.PauseTiming();
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    if (b->items().size() != a->items().size()) {
      state.SkipWithError("the sides differ");
      return;
    }
    b.reset();
    a.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ExchangeNewItems)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
