/*
 * Runs one transfer engine on stub callbacks, so that a test can feed it packets and inspect what
 * it sends. An outgoing packet is built in scratch between get_buf and buf_done, with mu held
 * across the pair, and lands in the outbox that take_outbox empties. Callbacks without a context
 * argument find the object through LoneEngine::current, so one LoneEngine may live at a time. A
 * second mutex, gate_mu, guards the budget and the hold flag with which a test stalls the engine's
 * threads.
 */
#include "support/ftr_packets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/slivren/slivren.h"
#include "support/wait.h"
#include "transfer/ftr_callbacks.h"

namespace ovd::testing {

std::string signature_of(const std::string& content) {
  if (content.empty()) return std::string(21, '\0');
  char name[] = "/tmp/ovd-sig-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  uint8_t sig[21] = {};
  EXPECT_EQ(slivren::SLCalculateFileSignature(fd, sig, nullptr), 0);
  ::close(fd);
  ::unlink(name);
  // The length is given because a signature may contain zero bytes.
  return std::string(reinterpret_cast<char*>(sig), 21);
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // A xorshift state of zero would stay zero, hence the + 1: seed 0 starts at x = 1, and its first
  // round gives 0x42021, so the first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

LoneEngine* LoneEngine::current = nullptr;

namespace {

int workpath(void* ctx, uint64_t, char* buf, size_t size, int) {
  auto* f = static_cast<LoneEngine*>(ctx);
  return std::snprintf(buf, size, "%s", f->work_dir.c_str());
}

int get_fd(void* ctx, peer_state* peer, uint64_t id, int, int* fd) {
  auto* f = static_cast<LoneEngine*>(ctx);
  std::string path;
  {
    // The lookup is done under mu and the open after it. A refused peer is turned away before the
    // id is looked up, so it gets the refusal even for an id that has no file.
    std::lock_guard<std::mutex> g(f->mu);
    for (peer_state* r : f->refused)
      if (r == peer) return omnivel::kFtrFdRefused;
    auto it = f->files.find(id);
    if (it == f->files.end()) return -1;
    path = it->second;
  }
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return *fd >= 0 ? 0 : -1;
}

uint8_t* get_buf(peer_state*, uint32_t needed, uint32_t* available) {
  LoneEngine* f = LoneEngine::current;
  if (std::this_thread::get_id() != f->test_thread) {
    std::unique_lock<std::mutex> g(f->gate_mu);
    f->gate_cv.wait(g, [f] { return f->budget != 0; });
    // A budget of 2 lets two packets through and stops the third at 0; a negative budget is not
    // counted down.
    if (f->budget > 0) --f->budget;
  }
  f->mu.lock();  // held until buf_done, as the daemon's buffer lock is
  EXPECT_FALSE(f->in_packet);
  f->in_packet = true;
  // A small room, so that streaming takes several packets.
  *available = std::max<uint32_t>(needed, 4096 + omnivel::kFtrDataHeaderSize);
  return f->scratch;
}

void buf_done(peer_state* peer, uint8_t* packet, uint32_t length) {
  LoneEngine* f = LoneEngine::current;
  // The bytes are copied before mu is released, since the next packet reuses scratch. This has to
  // run on the thread that called get_buf, as that thread owns the mutex.
  f->outbox.emplace_back(peer, bytes(packet, packet + length));
  f->in_packet = false;
  f->mu.unlock();
}

int remap(peer_state* peer, uint64_t* id) {
  LoneEngine* f = LoneEngine::current;
  {
    std::unique_lock<std::mutex> g(f->gate_mu);
    ++f->remaps_waiting;
    f->gate_cv.wait(g, [f] { return !f->held; });
    --f->remaps_waiting;
  }
  // Counted after the gate, so a translation that is still held shows up in remaps_waiting and not
  // here.
  ++f->remaps;
  return remap_item_id_peer_alias(peer, id);
}

void complete(peer_state* peer, uint64_t id, const uint8_t* sum, const char* path, int flags) {
  LoneEngine* f = LoneEngine::current;
  // The file is read during the callback, before mu is taken, so content keeps what the path held
  // then even if the file is later moved or changed.
  completion c{peer, id, sum != nullptr,
               sum != nullptr ? std::string(reinterpret_cast<const char*>(sum), 21) : "",
               path != nullptr ? path : "", path != nullptr ? read_file(path) : "", flags};
  std::lock_guard<std::mutex> g(f->mu);
  f->done.push_back(std::move(c));
}

}  // namespace

LoneEngine::LoneEngine() {
  // Set before open(), because get_buf, buf_done, remap and complete all go through it.
  current = this;
  ovd.unittests = 1;
  work_dir = dir.sub("work");
  ::mkdir(work_dir.c_str(), 0700);
  ::mkdir(dir.sub("data").c_str(), 0700);
  peer_state_ptr a = create_peer_state(&ovd);
  peer_state_ptr b = create_peer_state(&ovd);
  a->alias = 2;
  b->alias = 3;
  p1 = append_peer(&ovd, std::move(a));
  p2 = append_peer(&ovd, std::move(b));
  open();
}

// Kept apart from the constructor because ASSERT_EQ returns from the function and so needs one
// that returns void.
void LoneEngine::open() {
  ASSERT_EQ(omnivel::ftr_engine_create(&engine, dir.sub("data").c_str(), workpath, get_fd,
                                       get_buf, buf_done, complete, nullptr, remap, nullptr,
                                       this),
            0);
  // Time stands still until the test stores a new value in clock. The hook belongs to the engine,
  // so it is set again after a reopen.
  omnivel::ftr_set_clock(engine, [this] { return clock.load(); });
}

void LoneEngine::reopen() {
  omnivel::ftr_engine_close(engine);
  engine = nullptr;
  open();
}

LoneEngine::~LoneEngine() {
  // Closed while current is still set, so that a callback made during the close finds this object.
  omnivel::ftr_engine_close(engine);
  current = nullptr;
}

std::vector<std::pair<peer_state*, bytes>> LoneEngine::take_outbox() {
  std::lock_guard<std::mutex> g(mu);
  auto out = std::move(outbox);
  // A moved-from vector has no specified content, so it is emptied explicitly.
  outbox.clear();
  return out;
}

std::vector<std::pair<peer_state*, bytes>> LoneEngine::wait_outbox(size_t count) {
  std::vector<std::pair<peer_state*, bytes>> got;
  EXPECT_TRUE(wait_until([&] {
    auto more = take_outbox();
    // Each poll empties the outbox, so packets add up here across polls. The result can hold more
    // than count, or fewer after a timeout, which is recorded as a test failure.
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= count;
  })) << "only " << got.size() << " packets of " << count;
  return got;
}

void LoneEngine::hold_packets(bool on) {
  std::lock_guard<std::mutex> g(gate_mu);
  held = on;
  // Budget waiters and held translations share gate_cv, so all are woken and each checks its own
  // condition.
  gate_cv.notify_all();
}

void LoneEngine::set_budget(int n) {
  std::lock_guard<std::mutex> g(gate_mu);
  // Replaces what was left of the old budget and does not add to it.
  budget = n;
  gate_cv.notify_all();
}

std::vector<completion> LoneEngine::completions() {
  std::lock_guard<std::mutex> g(mu);
  return done;
}

std::string LoneEngine::work_file(uint64_t id, const std::string& sum) const {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // The unsigned type keeps the shift in range for bytes from 0x80 up: 0xAB becomes "ab". With id
  // 42 the name ends in "-0x000000000000002a".
  for (unsigned char c : sum) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  char tail[32];
  std::snprintf(tail, sizeof tail, "-0x%016llx", static_cast<unsigned long long>(id));
  return work_dir + "/part-" + text + tail;
}

}  // namespace ovd::testing
