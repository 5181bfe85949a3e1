// Writing and reading item lines, the bulk of every sync message: lines per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "itemdb/item.h"
#include "sync/http_shared.h"

namespace {

// The records point at name, which must outlive them.
std::vector<ovd::item_info> sample_items(const char* name) {
  std::vector<ovd::item_info> items(64);
  for (size_t i = 0; i < items.size(); ++i) {
    ovd::item_info& ii = items[i];
    // Clears the fields that are not set below, pointers included.
    std::memset(&ii, 0, sizeof(ii));
    ii.item_id = 0x0001000000000100 + i;
    ii.change_id = 0x0002000000001000 + 3 * i;
    ii.parent_id = 0x0001000000000100;
    ii.root_id = 0x0001000000000001;
    ii.type_id = 1;
    ii.mtime = 1700000000 + static_cast<int64_t>(i);
    ii.size = 4096 * i;
    // Every eighth record is a folder (0x41ED is 040755) and the rest are plain files (0x81A4 is
    // 0100644), so 8 of the 64 are folders.
    ii.mode = i % 8 == 0 ? 0x41ED : 0x81A4;
    ii.state = ovd::kStateMeta | ovd::kStateInCloud;
    ii.owner_id = 1;
    ii.last_editor_id = 0x0002000000000001;
    // Borrowed, not copied, so these records must not be given to free_item_info_fields.
    ii.filename = const_cast<char*>(name);
    // Differs from record to record and wraps at 256: record 9 starts with 279 - 256 = 23.
    for (size_t b = 0; b < sizeof(ii.checksum); ++b) ii.checksum[b] = static_cast<uint8_t>(i * 31 + b);
    ii.pos_membership_count = 1;
  }
  return items;
}

void BM_WriteItemLine(benchmark::State& state, const char* name) {
  const std::vector<ovd::item_info> items = sample_items(name);
  char line[ovd::kItemLineSize];
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the 64 records and writes over the same buffer, so no allocation for the line
    // is timed.
    const int n = ovd::serialize_item_info(&items[i++ % items.size()], line);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ReadItemLine(benchmark::State& state, const char* name) {
  const std::vector<ovd::item_info> items = sample_items(name);
  std::vector<std::string> lines;
  // The lines are written before the timed loop, which leaves only reading to be measured.
  for (const ovd::item_info& ii : items) {
    char line[ovd::kItemLineSize];
    if (ovd::serialize_item_info(&ii, line) < 0) state.SkipWithError("could not write a line");
    lines.push_back(std::string("item-file ") + line);
  }
  // The 16 spare bytes hold the ten characters of "item-file " put before the line.
  std::vector<char> work(ovd::kItemLineSize + 16);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ % lines.size()];
    // Each round needs an unsplit copy, and the + 1 brings the terminator along. The copying is
    // part of the measured time.
    std::memcpy(work.data(), l.c_str(), l.size() + 1);  // splitting works in place
    int argc = 0;
    char** argv = ovd::split_line_into_words(work.data(), &argc);
    ovd::item_info ii;
    // Zeroed first, so that freeing the fields does not meet uninitialised pointers when the split
    // fails or parsing stops early.
    std::memset(&ii, 0, sizeof(ii));
    if (argv == nullptr || ovd::deserialize_item_info(argc, argv, &ii) != 0)
      state.SkipWithError("could not read a line");
    ovd::free_item_info_fields(&ii);
    std::free(argv);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK_CAPTURE(BM_WriteItemLine, plain_name, "quarterly report.txt");
// Quotes, a backslash and a newline in the name bring in the cost of escaping, to set beside the
// plain name.
BENCHMARK_CAPTURE(BM_WriteItemLine, escaped_name, "a \"quoted\" name\\with\nfeeds \"and\" more");
BENCHMARK_CAPTURE(BM_ReadItemLine, plain_name, "quarterly report.txt");
BENCHMARK_CAPTURE(BM_ReadItemLine, escaped_name, "a \"quoted\" name\\with\nfeeds \"and\" more");

}  // namespace
