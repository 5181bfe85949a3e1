// File data between two transfer engines on loopback, over the real peer server and "/ftr/"
// requests: one large file, and many small files. Beside each, in the same run, the same files
// sent as a tar stream through a loopback TCP connection and written out on the other side.
// Counters: MB/s and files/s of the engines and of the tar stream, and ratio = engine time / tar
// time (the goal is at most 2).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/slivren/slivren.h"
#include "support/peer_pair.h"
#include "support/temp_dir.h"
#include "transfer/ftr_callbacks.h"
#include "transfer/ftr_requests.h"
#include "transfer/peer_connection.h"

namespace {

using namespace ovd;
using clock_type = std::chrono::steady_clock;

// The files of one benchmark. The tar stream walks items and the engines walk sums, which maps an
// id to its 21-byte signature; ids are handed out in rising order, so both sides take the files in
// the same order.
struct bench_files {
  std::string dir;
  std::vector<std::pair<uint64_t, std::string>> items;  // id, path
  std::map<uint64_t, std::string> sums;
  uint64_t bytes = 0;
};

// State shared between the engine callbacks and the benchmark thread. mu guards served, arrived,
// done and failed. The work paths and a are set before the engines are created and read without
// the lock.
struct world {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::string> served;
  std::vector<std::string> arrived;
  std::string work_a, work_b;
  ovd_state* a = nullptr;
  long done = 0;
  long failed = 0;
};
// The callbacks reach the world through this pointer, so one EnginePair may exist at a time. Its
// constructor sets the pointer before an engine exists, and its destructor clears it after both
// are closed.
world* g = nullptr;

// ctx is the ovd_state given to ftr_engine_create; a state other than a's gets the work path of b.
// The return value is snprintf's, the length of the path without its terminator.
int workpath(void* ctx, uint64_t, char* buf, size_t size, int) {
  return std::snprintf(buf, size, "%s",
                       (static_cast<ovd_state*>(ctx) == g->a ? g->work_a : g->work_b).c_str());
}

// Holds the lock for the lookup alone, so that opening a file does not hold up complete(). An
// unknown id and a failed open both give -1. The open descriptor passes to the caller.
int get_fd(void*, peer_state*, uint64_t id, int, int* fd) {
  std::string path;
  {
    std::lock_guard<std::mutex> l(g->mu);
    auto it = g->served.find(id);
    if (it == g->served.end()) return -1;
    path = it->second;
  }
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return *fd >= 0 ? 0 : -1;
}

// A failed file counts in done as well as in failed, so done still reaches the number of files and
// transfer_seconds can end its loop.
void complete(peer_state*, uint64_t, const uint8_t* sum, const char* path, int) {
  std::lock_guard<std::mutex> l(g->mu);
  // Removed once the clock has stopped, as the tar stream's output is.
  if (path != nullptr) g->arrived.emplace_back(path);
  ++g->done;
  if (sum == nullptr) ++g->failed;
  g->cv.notify_all();
}

void write_file(const std::string& path, size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The + 1 keeps a seed of 0 from starting the xorshift at zero, a state it would never leave.
  // The same seed gives the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::perror("write");
    ::close(fd);
  }
}

// File first_id + i is named "f" plus its id, the name tar_seconds rebuilds for its headers and
// for removing the output. The signatures are worked out here, ahead of any timing.
bench_files make_files(const std::string& dir, size_t count, size_t size, uint64_t first_id) {
  bench_files f;
  f.dir = dir;
  ::mkdir(dir.c_str(), 0700);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t id = first_id + i;
    const std::string path = dir + "/f" + std::to_string(id);
    write_file(path, size, static_cast<uint32_t>(id));
    const int fd = ::open(path.c_str(), O_RDONLY);
    uint8_t sig[21] = {};
    slivren::SLCalculateFileSignature(fd, sig, nullptr);
    ::close(fd);
    f.items.emplace_back(id, path);
    // The length is passed because a signature may hold zero bytes, at which a C string would end.
    f.sums[id] = std::string(reinterpret_cast<char*>(sig), 21);
    f.bytes += size;
  }
  return f;
}

// ---- The tar stream ----

bool write_all(int fd, const char* p, size_t n) {
  // One write to a socket may take only part of the data, hence the loop. With n of 0 it succeeds
  // without a call, which is the case of a file that needs no padding.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
// End of stream gives false too, even after part of the n bytes has arrived.
bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A ustar header for a regular file.
void tar_header(char h[512], const std::string& name, uint64_t size) {
  std::memset(h, 0, 512);
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0600);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Eleven octal digits and a terminator: 64 MiB, or 67108864 bytes, becomes 00400000000.
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The format sums the header with its checksum field read as spaces, so the spaces go in before
  // the sum is taken and after the other fields are filled.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  // Six digits and a NUL overwrite seven of the eight spaces; the last space stays, as ustar has
  // it. The sum is at most 512 * 255 = 130560, which fits in six octal digits.
  std::snprintf(h + 148, 8, "%06o", sum);
}

double tar_seconds(const bench_files& f, const std::string& out_dir) {
  ::mkdir(out_dir.c_str(), 0700);
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname then writes it into addr, which
  // the connect below uses.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(ls, 1);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto start = clock_type::now();
  std::thread receiver([&] {
    const int c = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    char h[512];
    // A header whose name starts with NUL is the zero block that ends the archive. A closed
    // connection ends the loop as well.
    while (read_all(c, h, 512) && h[0] != '\0') {
      const uint64_t size = std::strtoull(h + 124, nullptr, 8);
      const int fd = ::open((out_dir + "/" + h).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Data comes in whole 512-byte blocks: a size of 5000 means reading 5120 bytes, while 4096
      // stays 4096. data_left keeps the padding out of the written file.
      uint64_t left = (size + 511) / 512 * 512;
      uint64_t data_left = size;
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (!read_all(c, buf.data(), n)) break;
        const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, data_left));
        if (keep > 0 && ::write(fd, buf.data(), keep) != static_cast<ssize_t>(keep)) break;
        data_left -= keep;
        left -= n;
      }
      ::close(fd);
    }
    ::close(c);
  });
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<char> buf(1 << 20);
  for (const auto& [id, path] : f.items) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    char h[512];
    tar_header(h, "f" + std::to_string(id), static_cast<uint64_t>(st.st_size));
    write_all(s, h, 512);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t r;
    uint64_t sent = 0;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0) {
      write_all(s, buf.data(), static_cast<size_t>(r));
      sent += static_cast<uint64_t>(r);
    }
    ::close(fd);
    // The outer modulo turns a full block of padding into none: 5000 bytes need 120 more, 4096
    // need 0.
    const size_t pad = static_cast<size_t>((512 - sent % 512) % 512);
    std::memset(buf.data(), 0, 1024);
    write_all(s, buf.data(), pad);
  }
  std::memset(buf.data(), 0, 1024);
  write_all(s, buf.data(), 1024);
  ::close(s);
  // Joined before the clock is read, so that the time covers writing the files out and not just
  // sending them.
  receiver.join();
  ::close(ls);
  const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  for (const auto& [id, path] : f.items) ::unlink((out_dir + "/f" + std::to_string(id)).c_str());
  return secs;
}

// ---- The engines ----

class EnginePair {
 public:
  static constexpr long kWindow = 512;
  // The work paths, the peer record and the two ftr services are in place before either engine is
  // opened, because the callbacks use them.
  EnginePair() {
    g = &w;
    w.a = pair.a.ovd();
    uint8_t seen[16];
    handshake_with_endpoint(pair.b.ovd(), pair.a.endpoint().c_str(), pair.a.uuid(), seen);
    connect_to_endpoint(pair.a.ovd(), pair.b.endpoint().c_str(), 0, pair.b.uuid());
    a_on_b = pair.b.record_of(pair.a);
    // Starts from the services in force and replaces two entries, so the others keep their values.
    pc = peer_connection_current_services();
    pc.process_ftr_request_async = process_ftr_request_async;
    pc.release_pending_ftr_responses = release_pending_ftr_responses;
    peer_connection_set_services(&pc);
    w.work_a = dir.sub("work-a");
    w.work_b = dir.sub("work-b");
    for (const std::string& d : {w.work_a, w.work_b, dir.sub("data-a"), dir.sub("data-b")})
      ::mkdir(d.c_str(), 0700);
    open_engine(pair.a.ovd(), dir.sub("data-a"));
    open_engine(pair.b.ovd(), dir.sub("data-b"));
  }
  ~EnginePair() {
    // Neither engine is closed until both sides report no running threads.
    while (ftr_threads_running(pair.a.ovd()) != 0 || ftr_threads_running(pair.b.ovd()) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (ovd_state* o : {pair.a.ovd(), pair.b.ovd()}) {
      omnivel::ftr_engine* e = o->ftr_engine;
      // The state lets go of the engine before it is closed, so later readers of the state find
      // null.
      o->ftr_engine = nullptr;
      omnivel::ftr_engine_close(e);
    }
    peer_connection_set_services(nullptr);
    g = nullptr;
  }
  void open_engine(ovd_state* o, const std::string& data) {
    omnivel::ftr_engine* e = nullptr;
    omnivel::ftr_engine_create(&e, data.c_str(), workpath, get_fd, get_ftr_buf, ftr_buf_done_cb,
                               complete, nullptr, remap_item_id_peer_alias,
                               flush_peer_ftr_buffer, o);
    o->ftr_engine = e;
  }
  // Serves the files from a and fetches them all on b: seconds, or -1 when one failed.
  double transfer_seconds(const bench_files& f) {
    {
      std::lock_guard<std::mutex> l(w.mu);
      // Filled before ftr_add, so that get_fd can find every id that has been announced.
      // Announcing falls outside the timed part.
      for (const auto& [id, path] : f.items) w.served[id] = path;
      w.done = 0;
      w.failed = 0;
    }
    for (const auto& [id, sum] : f.sums)
      omnivel::ftr_add(pair.a.ovd()->ftr_engine, id, reinterpret_cast<const uint8_t*>(sum.data()));
    const auto start = clock_type::now();
    // As the scheduler does: a window of gets under way, refilled as they end.
    auto next = f.sums.begin();
    long issued = 0;
    bool all = true;
    std::unique_lock<std::mutex> l(w.mu);
    while (all && w.done < static_cast<long>(f.items.size())) {
      // At most kWindow gets are under way: of 2000 files, 512 are issued at first, and once 100
      // have ended, up to 612.
      while (next != f.sums.end() && issued - w.done < kWindow) {
        // complete() takes the same mutex, so it is released around the call; otherwise a file
        // ending meanwhile would have to wait for it.
        l.unlock();
        omnivel::ftr_get(pair.b.ovd()->ftr_engine, a_on_b, next->first,
                         reinterpret_cast<const uint8_t*>(next->second.data()),
                         omnivel::kFtrAlwaysSet);
        ++next;
        ++issued;
        l.lock();
      }
      l.unlock();
      flush_peer_ftr_buffer(a_on_b, 0);
      l.lock();
      const long seen = w.done;
      all = w.cv.wait_for(l, std::chrono::minutes(1), [&] { return w.done > seen; });
    }
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    // The lock is still held here, which arrived needs. The clock has already been read, so
    // removal is not timed.
    for (const std::string& path : w.arrived) ::unlink(path.c_str());
    w.arrived.clear();
    // A wait that timed out or a single failed file gives -1, and run() then skips the benchmark.
    return all && w.failed == 0 ? secs : -1;
  }

  world w;
  ovd::testing::PeerPair pair;
  ovd::testing::TempDir dir;
  peer_connection_services pc{};
  peer_state* a_on_b = nullptr;
};

void run(benchmark::State& state, size_t count, size_t size) {
  omnivel::log_set_all_levels(omnivel::kLogWarning);
  EnginePair ep;
  // Made once, with ids from 1000; every round moves the same files.
  const bench_files f = make_files(ep.dir.sub("files"), count, size, 1000);
  double engine = 0, tar = 0;
  int rounds = 0;
  for (auto _ : state) {
    const double e = ep.transfer_seconds(f);
    if (e < 0) {
      state.SkipWithError("a transfer failed");
      return;
    }
    engine += e;
    tar += tar_seconds(f, ep.dir.sub("tar-out"));
    ++rounds;
    // Only the engines' time is reported as the benchmark's time. The tar time shows up in the
    // counters alone.
    state.SetIterationTime(e);
  }
  // Without a finished round the divisions below would have zero times under them.
  if (rounds == 0) return;
  const double mb = static_cast<double>(f.bytes) / 1e6;
  state.counters["MB_per_s"] = mb * rounds / engine;
  state.counters["files_per_s"] = static_cast<double>(count) * rounds / engine;
  state.counters["tar_MB_per_s"] = mb * rounds / tar;
  state.counters["tar_files_per_s"] = static_cast<double>(count) * rounds / tar;
  state.counters["ratio"] = engine / tar;
}

// 64u << 20 is 67108864 bytes, which the counters, dividing by 1e6, treat as 67.1 MB.
void BM_OneLargeFile(benchmark::State& state) { run(state, 1, 64u << 20); }
void BM_ManySmallFiles(benchmark::State& state) { run(state, 2000, 4096); }

BENCHMARK(BM_OneLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManySmallFiles)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
