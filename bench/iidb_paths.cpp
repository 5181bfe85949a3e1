// Paths resolved to item ids (found and missing), item paths built from their ancestors, and
// the children of a folder holding 100,000 items iterated, against a real item-info db.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "port/ovd_files.h"

namespace {

using ovd::item_info;

constexpr uint64_t kRoot = 0x10;
constexpr uint64_t kFolder = 0x11;
// File number i has id kFirstFile + i and the name "file-i". The path benchmark checks its answers
// by this rule.
constexpr uint64_t kFirstFile = 0x1000;
constexpr int kFiles = 100000;

void put(ovd::ovd_state* ovd, uint64_t id, uint64_t parent, const std::string& name,
         const char* local, uint32_t mode, uint64_t state) {
  item_info ii{};
  ii.item_id = id;
  ii.change_id = id;
  ii.local_rank = id;
  ii.parent_id = parent;
  ii.root_id = kRoot;
  ii.mode = mode;
  ii.state = state;
  ii.size = 4096;
  // Copied to the heap because free_item_info_fields releases the names below; a literal or the
  // string's own buffer must not end up there.
  ii.filename = ::strdup(name.c_str());
  ii.local_filename = local ? ::strdup(local) : nullptr;
  ovd::insert_item(ovd, &ii, 0, ovd::IIDB_NO_STATUS_NOTE);
  ovd::free_item_info_fields(&ii);
}

// One db for every benchmark: a root, a folder in it, 100,000 files in the folder.
struct big_folder {
  std::string dir;
  ovd::ovd_state ovd;
  // Turns true only when the closing transaction call has succeeded. The benchmarks check it
  // before they use the db.
  bool ok = false;

  big_folder() {
    char tmpl[] = "/tmp/ovd-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    if (ovd::iidb_open(&ovd, dir.c_str()) != 0) return;
    // A single transaction covers all 100,002 inserts, which spares a commit for each row.
    ovd::iidb_begin_txn(&ovd, "bench-fill");
    put(&ovd, kRoot, 0, "/R/", "/vol/R/", 0x41ed, ovd::kStateRootDir);
    put(&ovd, kFolder, kRoot, "big", nullptr, 0x41ed, 0);
    for (int i = 0; i < kFiles; ++i)
      put(&ovd, kFirstFile + i, kFolder, "file-" + std::to_string(i), nullptr, 0x81a4, 0);
    ok = ovd::iidb_end_txn(&ovd, "bench-fill") == 0;
  }
  ~big_folder() {
    // The constructor may have returned before the db was opened. An open db is closed before its
    // folder is deleted.
    if (ovd.db) ovd::iidb_close(&ovd);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

big_folder& db() {
  // Built on the first call and destroyed at program exit, so the long fill is paid once, ahead of
  // the timed loop of whichever benchmark runs first.
  static big_folder f;
  return f;
}

// ctx must point to an int64_t, as the caller's n is.
int count_cb(void* ctx, item_info*) {
  ++*static_cast<int64_t*>(ctx);
  return 0;
}

void BM_IterateChildrenOfBigFolder(benchmark::State& state) {
  big_folder& f = db();
  if (!f.ok) {
    state.SkipWithError("no db");
    return;
  }
  const int flags = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int64_t n = 0;
    // Comparing the count with kFiles makes an iteration that stops early fail instead of looking
    // fast.
    if (ovd::iidb_iterate_children(&f.ovd, kFolder, count_cb, &n, flags) != 0 || n != kFiles) {
      state.SkipWithError("wrong children");
      return;
    }
    benchmark::DoNotOptimize(n);
  }
  // Each pass counts as 100,000 items, so the rate is children per second, not passes.
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_IterateChildrenOfBigFolder)->Arg(0)->Arg(ovd::IIDB_ITER_BY_FILENAME)
    ->Unit(benchmark::kMillisecond);

// Arg 0: names that items have; arg 1: names that no item has, so that the live table and the
// shadow table are both asked.
void BM_ResolvePathInBigFolder(benchmark::State& state) {
  big_folder& f = db();
  if (!f.ok) {
    state.SkipWithError("no db");
    return;
  }
  const bool missing = state.range(0) != 0;
  int i = 0;
  for (auto _ : state) {
    std::string path = (missing ? "/big/absent-" : "/big/file-") + std::to_string(i);
    uint64_t id = 0;
    const int rc = ovd::iidb_get_item_id_for_path(&id, &f.ovd, kRoot, path.c_str(), 0);
    // Reads as missing ? (rc != ENOENT) : (rc != 0 || wrong id). An absent name must give exactly
    // ENOENT; other errors stop the run.
    if (missing ? rc != ENOENT : rc != 0 || id != kFirstFile + static_cast<uint64_t>(i)) {
      state.SkipWithError(missing ? "found a missing name" : "wrong id");
      return;
    }
    // 7919 shares no factor with 100,000, so all files come up before one repeats. The steps go 0,
    // 7919, up to 95028, then wrap to 2947.
    i = (i + 7919) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolvePathInBigFolder)->ArgName("missing")->Arg(0)->Arg(1);

void BM_PathOfItemInBigFolder(benchmark::State& state) {
  big_folder& f = db();
  if (!f.ok) {
    state.SkipWithError("no db");
    return;
  }
  int i = 0;
  char buf[ovd::OVD_PATH_MAX];
  for (auto _ : state) {
    // A fresh record each time, with the id alone filled in, so nothing from the previous round
    // can help the lookup.
    item_info ii{};
    ii.item_id = kFirstFile + i;
    // Success is a positive result; zero counts as a failure too.
    if (ovd::iidb_get_path_for_item(&ii, buf, &f.ovd, 0, nullptr, 0) <= 0) {
      state.SkipWithError("no path");
      return;
    }
    benchmark::DoNotOptimize(buf);
    i = (i + 7919) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathOfItemInBigFolder);

}  // namespace
