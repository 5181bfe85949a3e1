// Bodies from a peer, record by record, into the transfer engine with gets under way and one
// servable item: nothing may crash or overrun, a work file never grows past what a data packet
// announced as the total, and every get queued ends in exactly one completion.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/ovd_state.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "sync/peer.h"
#include "transfer/ftr_callbacks.h"

namespace {

using namespace ovd;

ovd_state* g_ovd = nullptr;
peer_state* g_peer = nullptr;
omnivel::ftr_engine* g_engine = nullptr;
std::string g_dir;
std::mutex g_out_mu;
uint8_t g_out[0x40000];
long g_queued = 0;
long g_completed = 0;
std::mutex g_count_mu;

int workpath(void*, uint64_t, char* buf, size_t size, int) {
  return std::snprintf(buf, size, "%s/work", g_dir.c_str());
}

int get_fd(void*, peer_state*, uint64_t id, int, int* fd) {
  if (id != 1) return id == 2 ? omnivel::kFtrFdRefused : -1;
  *fd = ::open((g_dir + "/served").c_str(), O_RDONLY | O_CLOEXEC);
  return *fd >= 0 ? 0 : -1;
}

uint8_t* get_buf(peer_state*, uint32_t needed, uint32_t* available) {
  if (needed > sizeof g_out - 4) abort();
  g_out_mu.lock();
  *available = sizeof g_out - 4;
  return g_out + 4;
}

void buf_done(peer_state*, uint8_t* packet, uint32_t length) {
  if (packet != g_out + 4 || length > sizeof g_out - 4) abort();
  g_out_mu.unlock();
}

void complete(peer_state*, uint64_t, const uint8_t*, const char*, int) {
  std::lock_guard<std::mutex> g(g_count_mu);
  ++g_completed;
}

void setup() {
  omnivel::log_set_all_levels(omnivel::kLogEmerg);
  char tmpl[] = "/tmp/ovd-fuzz-ftr-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  ::mkdir((g_dir + "/work").c_str(), 0700);
  const int fd = ::open((g_dir + "/served").c_str(), O_WRONLY | O_CREAT, 0600);
  const std::string content(70000, 'q');
  if (fd < 0 || ::write(fd, content.data(), content.size()) != 70000) abort();
  ::close(fd);
  g_ovd = new ovd_state();
  peer_state_ptr p = create_peer_state(g_ovd);
  p->alias = 2;
  g_peer = append_peer(g_ovd, std::move(p));
  if (omnivel::ftr_engine_create(&g_engine, g_dir.c_str(), workpath, get_fd, get_buf, buf_done,
                                 complete, nullptr, remap_item_id_peer_alias, nullptr,
                                 g_ovd) != 0)
    abort();
  uint8_t sum[21] = {0x02, 0x11};
  omnivel::ftr_add(g_engine, 1, sum);
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_engine == nullptr) setup();
  uint8_t sum[21] = {0x02, 0x22};
  // Gets of items 7 and 8 (serials follow from the engine's counter; the corpus guesses them).
  for (uint64_t id = 7; id <= 8; ++id) {
    if (omnivel::ftr_get(g_engine, g_peer, id, sum, id == 8 ? omnivel::kFtrWholeFile : 0) == 0) {
      std::lock_guard<std::mutex> g(g_count_mu);
      ++g_queued;
    }
  }
  size_t at = 0;
  while (at + 4 <= size) {
    const uint32_t n = le32(data + at);
    at += 4;
    if (n > size - at) break;
    if (omnivel::ftr_process_packet(g_engine, g_peer, data + at, n) < 0) break;
    at += n;
  }
  // A work file never holds more than a total may announce.
  const off_t limit = static_cast<off_t>(omnivel::kFtrMaxFileSize);
  for (const char* name : {"/work/part-022200000000000000000000000000000000000000-0x0000000000000007",
                           "/work/part-022200000000000000000000000000000000000000-0x0000000000000008"})
    if (file_size(g_dir + name) > limit) abort();
  omnivel::ftr_cancel(g_engine, g_peer);
  std::lock_guard<std::mutex> g(g_count_mu);
  if (g_completed != g_queued) abort();
  return 0;
}
