// Path-filter queries, asked for every scanned file and every event: queries per second over a
// trie of a few hundred roots with their private folders and some exclusions; and the rebuild
// after a rule change (serialise and compile).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tracking/trove_path_filter.h"

namespace {

std::unique_ptr<ovd::TrovePathFilterGenerator> sample_generator() {
  auto g = ovd::TrovePathFilterGeneratorCreate(ovd::kTroveFieldRuleIndex);
  // Gives 660 rules: 300 indexed roots, a ".ovd" exclusion for each, and a "build" exclusion for
  // every fifth. The roots are spread over seven users, so share10 lies under user3.
  for (int i = 0; i < 300; ++i) {
    const std::string root =
        "/home/user" + std::to_string(i % 7) + "/Documents/share" + std::to_string(i);
    // Each root gets an index of its own, from 0x10000 upwards.
    ovd::TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), 0x10000 + i, root.c_str());
    ovd::TrovePathFilterGeneratorAddRuleCPath(g.get(), ovd::kTroveFieldExcluded, 1,
                                              (root + "/.ovd").c_str());
    if (i % 5 == 0)
      ovd::TrovePathFilterGeneratorAddRuleCPath(g.get(), ovd::kTroveFieldExcluded, 1,
                                                (root + "/build").c_str());
  }
  return g;
}

void BM_Query(benchmark::State& state) {
  auto g = sample_generator();
  // Declared ahead of f and so destroyed after it; the serialised bytes stay alive as long as the
  // filter made from them.
  std::vector<uint8_t> blob;
  std::unique_ptr<ovd::TrovePathFilter> f;
  if (ovd::TrovePathFilterGeneratorCreateData(g.get(), &blob) != 0 ||
      ovd::TrovePathFilterCreateWithData(blob.data(), blob.size(), {}, &f) != 0) {
    state.SkipWithError("could not build the filter");
    return;
  }
  // Built ahead of the loop so that string work is not timed. Paths whose i is a multiple of 3 end
  // in "/build/out.o", the others in a report name.
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i)
    paths.push_back("/home/user" + std::to_string(i % 7) + "/Documents/share" +
                    std::to_string(i * 4) +
                    (i % 3 ? "/reports/2024/q" + std::to_string(i % 4) + ".txt" : "/build/out.o"));
  size_t i = 0;
  for (auto _ : state) {
    // The paths are taken in turn and start again after the 64th.
    const ovd::TrovePathFilterAnswer a =
        ovd::TrovePathFilterQueryCPath(f.get(), paths[i++ % paths.size()].c_str());
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Query);

void BM_Rebuild(benchmark::State& state) {
  // The rules are set up once, outside the timing; a round covers serialising them and compiling
  // the result.
  auto g = sample_generator();
  for (auto _ : state) {
    // Both are new in every round, so allocating and releasing the data and the filter count
    // towards the time.
    std::vector<uint8_t> blob;
    std::unique_ptr<ovd::TrovePathFilter> f;
    if (ovd::TrovePathFilterGeneratorCreateData(g.get(), &blob) != 0 ||
        ovd::TrovePathFilterCreateWithData(blob.data(), blob.size(), {}, &f) != 0)
      state.SkipWithError("could not build the filter");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_Rebuild);

}  // namespace
