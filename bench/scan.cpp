// The scanner on a tree of 10,000 small files in 100 folders, against a real item-info db: the
// first load of the root (every file read for its checksum) and the rescan of the unchanged
// tree (no file read), each in items per second and beside `find` over the same tree in the
// same run (vs_find: the scan's rate divided by find's).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "sync/id_counters.h"
#include "tracking/checksum.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/fsinfo.h"
#include "tracking/roots.h"

namespace {

constexpr uint64_t kRootId = 0x0001000000000010;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
// Each folder counts as an item beside its files: 100 * (100 + 1) = 10,100. The root itself is
// left out, so code that counts it adds 1.
constexpr int kItems = kFolders * (kFilesPerFolder + 1);

int g_files_opened = 0;
// Counts the files the rescan would read, and refuses them.
int counting_open(const char*) {
  // Plain int, not atomic: BM_RescanUnchanged zeroes it, installs the hook, and reads it after the
  // last scan.
  ++g_files_opened;
  errno = EACCES;
  return -1;
}

int no_quota(ovd::ovd_state*, const ovd::item_info*, int64_t, int64_t, int64_t) { return 0; }
int no_ftr_add(ovd::omnivel::ftr_engine*, uint64_t, const uint8_t*) { return 0; }
int no_ftr_del(ovd::omnivel::ftr_engine*, uint64_t) { return 0; }

struct tree {
  std::string base;
  std::string root;

  tree() {
    char tmpl[] = "/tmp/ovd-bench-scan-XXXXXX";
    // On failure base stays empty, which the destructor takes as the sign that there is nothing to
    // remove.
    if (::mkdtemp(tmpl) == nullptr) return;
    base = tmpl;
    // The scanned root lies one level below base, so that the db folders scanner makes in base
    // stay outside the tree being scanned.
    root = base + "/R";
    for (int d = 0; d < kFolders; ++d) {
      const std::string dir = root + "/folder" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f)
        std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << "file " << d << "/" << f;
    }
  }
  ~tree() {
    if (!base.empty()) std::filesystem::remove_all(base);
  }
};

tree& the_tree() {
  // Built on the first call and shared by both benchmarks, so the files are written once; the
  // destructor removes them at program exit.
  static tree t;
  return t;
}

// A db with the root in it and the paths map that knows the root.
struct scanner {
  std::string data;
  std::unique_ptr<ovd::ovd_state> ovd = std::make_unique<ovd::ovd_state>();
  ovd::root_info root;
  // Becomes true only as the last step of the constructor, so an early return anywhere in it
  // leaves the scanner marked unusable.
  bool ok = false;

  explicit scanner(const tree& t) {
    // Process id plus clock reading give each scanner a folder of its own, so every initial scan
    // starts from an empty db.
    data = t.base + "/data-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(data);
    ovd->data_dir = data;
    ovd->personid = "bench";
    if (ovd::iidb_open(ovd.get(), data.c_str()) != 0) return;
    ovd::init_id_counters(ovd.get(), 1);
    if (ovd::init_paths_map(ovd.get(), nullptr) != 0) return;
    ovd::item_info r{};
    r.item_id = kRootId;
    r.change_id = kRootId;
    r.local_rank = ovd::next_local_rank(ovd.get());
    r.root_id = kRootId;
    r.mode = 0x41ed;
    r.type_id = 1;
    r.state = ovd::kStateRootDir;
    r.filename = ::strdup("/R/");
    r.local_filename = ::strdup((t.root + "/").c_str());
    const int rc = ovd::insert_item(ovd.get(), &r, 0, ovd::IIDB_NO_STATUS_NOTE);
    // Frees the two strdup copies made above; it comes before the check of rc so that a failed
    // insert releases them too.
    ovd::free_item_info_fields(&r);
    if (rc != 0) return;
    ok = ovd::add_root_path_in_trie(ovd.get(), &root, (t.root + "/").c_str(), kRootId) == 0;
  }
  ~scanner() {
    // The db is closed before its folder is deleted. The test covers a constructor that returned
    // before a db was open.
    if (ovd->db) ovd::iidb_close(ovd.get());
    std::filesystem::remove_all(data);
  }

  int scan() {
    ovd::item_info r{};
    r.item_id = kRootId;
    // The root item is read afresh for each scan, so a rescan works from what the previous scan
    // left in the db rather than from a stale copy.
    if (ovd::iidb_get_item(ovd.get(), ovd::IIDB_KEY_ITEM_ID, &r, 0) != 0) return -1;
    const int rc = ovd::scan_root_dir(ovd.get(), &r, &root);
    ovd::free_item_info_fields(&r);
    return rc;
  }
};

void quiet_services() {
  // Starts from the defaults and replaces two entries, so the rest of the scan runs the real code.
  ovd::scan_services s = ovd::scan_default_services();
  s.track_file_change = no_quota;
  s.ftr_del = no_ftr_del;
  ovd::scan_set_services(&s);
  ovd::fsinfo_services f{no_ftr_add, no_ftr_del, no_quota};
  ovd::fsinfo_set_services(&f);
}

// Items per second of `find` over the tree, timed once.
double find_rate(const tree& t) {
  const std::string cmd = "find '" + t.root + "' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // find prints the root as well, hence 10,101 entries. A failed command or a zero time gives 0,
  // which report turns into a vs_find of 0 rather than a division by zero.
  return secs > 0 ? (kItems + 1) / secs : 0;
}

void report(benchmark::State& state, const tree& t, double seconds) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
  // The rate uses the seconds the caller summed itself. Three iterations of 10,100 items in 1.5 s
  // give 20,200 items per second.
  const double rate = seconds > 0 ? kItems * static_cast<double>(state.iterations()) / seconds : 0;
  const double find = find_rate(t);
  state.counters["scan_items_per_s"] = rate;
  state.counters["find_items_per_s"] = find;
  state.counters["vs_find"] = find > 0 ? rate / find : 0;
}

void BM_InitialScan(benchmark::State& state) {
  tree& t = the_tree();
  quiet_services();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new scanner for each iteration, made with the timer paused: a second scan on the same db
    // would be a rescan, not a first load.
    auto s = std::make_unique<scanner>(t);
    if (!s->ok) {
      state.SkipWithError("set-up failed");
      break;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (s->scan() != 0) state.SkipWithError("scan failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // Closing the db and deleting its folder also happen off the clock.
    s.reset();
    state.ResumeTiming();
  }
  report(state, t, seconds);
}
BENCHMARK(BM_InitialScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RescanUnchanged(benchmark::State& state) {
  tree& t = the_tree();
  quiet_services();
  scanner s(t);
  // This first scan fills the db and must read the files, so it runs before counting_open is
  // installed and is not timed.
  if (!s.ok || s.scan() != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  double seconds = 0;
  g_files_opened = 0;
  ovd::checksum_set_open(counting_open);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (s.scan() != 0) state.SkipWithError("scan failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The hook is process-wide, so it is taken out again before anything else can compute a
  // checksum.
  ovd::checksum_set_open(nullptr);
  state.counters["files_read"] = g_files_opened;
  report(state, t, seconds);
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
