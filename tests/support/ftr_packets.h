// Transfer packets built and read by tests, and an engine whose packets go to an outbox.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "platform/omnivel/ftr.h"
#include "sync/peer.h"
#include "support/temp_dir.h"

namespace ovd::testing {

using bytes = std::vector<uint8_t>;

inline void le32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void le64(bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t rd32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t rd64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline bytes get_packet(uint64_t tag, uint32_t serial, uint64_t offset, const uint8_t* sum,
                        uint32_t flags = 0) {
  bytes b{omnivel::kFtrPacketGet};
  le32(b, flags);
  le32(b, serial);
  le64(b, tag);
  le64(b, offset);
  b.insert(b.end(), sum, sum + 21);
  return b;
}
inline bytes data_packet(uint64_t tag, uint32_t serial, uint64_t offset, uint64_t total,
                         const std::string& payload) {
  bytes b{omnivel::kFtrPacketData};
  le32(b, serial);
  le64(b, tag);
  le64(b, offset);
  le64(b, total);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
inline bytes end_packet(uint64_t tag, uint32_t serial, uint32_t code) {
  bytes b{omnivel::kFtrPacketEnd};
  le32(b, code);
  le32(b, serial);
  le64(b, tag);
  return b;
}
inline bytes cancel_packet(uint64_t tag, uint32_t serial) {
  bytes b{omnivel::kFtrPacketCancel};
  le32(b, serial);
  le64(b, tag);
  return b;
}
inline bytes offer_packet(uint64_t tag, const uint8_t* sum) {
  bytes b{omnivel::kFtrPacketOffer};
  le32(b, 0);
  le64(b, tag);
  b.insert(b.end(), sum, sum + 21);
  return b;
}

// The file signature of the text (as the engine computes it), all zero for "".
std::string signature_of(const std::string& content);
// A deterministic text of n bytes.
std::string pattern(size_t n, uint32_t seed);

// What an engine's completion callback was given.
struct completion {
  peer_state* peer;
  uint64_t item_id;
  bool has_checksum;
  std::string checksum;
  std::string path;
  std::string content;  // of path at the time of the call
  int flags;
};

// One engine whose outgoing packets are captured, with two peer records. Its work path is one
// folder; the descriptor callback serves the files named in `files`, refusing the peers in
// `refused`.
class LoneEngine {
 public:
  LoneEngine();
  ~LoneEngine();
  omnivel::ftr_engine* engine = nullptr;
  ovd_state ovd;
  peer_state* p1 = nullptr;
  peer_state* p2 = nullptr;
  TempDir dir;
  std::string work_dir;
  std::map<uint64_t, std::string> files;  // item id -> path served
  std::vector<peer_state*> refused;
  std::atomic<int64_t> clock{1000};

  // Reopens the engine on the same data folder.
  void reopen();
  // Packets sent so far, each with the peer it went to; taking them clears the outbox.
  std::vector<std::pair<peer_state*, bytes>> take_outbox();
  std::vector<completion> completions();
  std::string work_file(uint64_t id, const std::string& sum) const;
  int feed(peer_state* p, const bytes& b) {
    return omnivel::ftr_process_packet(engine, p, b.data(), b.size());
  }
  // Waits for the sender threads to send count packets (collected in order).
  std::vector<std::pair<peer_state*, bytes>> wait_outbox(size_t count);

  // Packets the sender threads may still send (-1: any number); a sender waits at 0. The
  // test's own thread never waits.
  void set_budget(int n);

  // While held, the engine's id translations wait (a worker stuck in a packet); counted.
  void hold_packets(bool on);
  std::atomic<int> remaps{0};
  std::atomic<int> remaps_waiting{0};
  bool held = false;

  static LoneEngine* current;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int budget = -1;
  std::thread::id test_thread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::pair<peer_state*, bytes>> outbox;
  std::vector<completion> done;
  uint8_t scratch[0x40000];
  bool in_packet = false;

 private:
  void open();
};

}  // namespace ovd::testing
