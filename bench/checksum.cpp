// The file checksum against the system's sha256sum on the same file, both reading from the page
// cache: MB/s of each and their ratio (goal: at least 0.9).
//
// The file is 4 MiB by default so that a quick run stays cheap; OVD_BENCH_CHECKSUM_MIB=64 sets
// the size the goal is measured at. The counters name the size used.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "itemdb/item.h"
#include "tracking/checksum.h"

extern char** environ;

namespace {

size_t file_mib() {
  const char* v = std::getenv("OVD_BENCH_CHECKSUM_MIB");
  long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 && n <= 4096 ? static_cast<size_t>(n) : 4;
}

// A file of mib MiB of varied bytes in a fresh folder; removed with the folder.
struct bench_file {
  std::string dir, path;
  explicit bench_file(size_t mib) {
    std::string tmpl = "/tmp/ovd-bench-XXXXXX";
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/')
      tmpl = std::string(t) + "/ovd-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    path = dir + "/data";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      path.clear();
      return;
    }
    std::vector<uint32_t> block((1 << 20) / sizeof(uint32_t));
    uint32_t x = 12345;
    for (size_t m = 0; m < mib; ++m) {
      for (uint32_t& w : block) w = x = x * 1664525u + 1013904223u;
      if (::write(fd, block.data(), 1 << 20) != 1 << 20) path.clear();
    }
    ::close(fd);
  }
  ~bench_file() {
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

// Runs sha256sum on path with its output discarded; true when it succeeded.
bool run_sha256sum(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "sha256sum";
  std::string arg1 = path;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ChecksumBesideSha256sum(benchmark::State& state) {
  const size_t mib = file_mib();
  bench_file file(mib);
  if (file.path.empty()) {
    state.SkipWithError("could not write the test file");
    return;
  }
  ovd::item_info ii{};
  ii.mode = 0100644;
  // Both sides read from the page cache: one untimed pass of each first.
  if (ovd::ovd_checksum_file(file.path.c_str(), &ii, nullptr) != 0 ||
      !run_sha256sum(file.path)) {
    state.SkipWithError("the checksum or sha256sum failed");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (ovd::ovd_checksum_file(file.path.c_str(), &ii, nullptr) != 0) {
      state.SkipWithError("the checksum failed");
      return;
    }
    ours += seconds_since(t);
    t = std::chrono::steady_clock::now();
    if (!run_sha256sum(file.path)) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    theirs += seconds_since(t);
  }
  const double mb = static_cast<double>(mib << 20) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["file_MiB"] = static_cast<double>(mib);
  state.counters["ovd_MB/s"] = mb / ours;
  state.counters["sha256sum_MB/s"] = mb / theirs;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_ChecksumBesideSha256sum)->Unit(benchmark::kMillisecond);

}  // namespace
