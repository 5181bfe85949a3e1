// Two daemon states in one process, each with its own temp data folder, item db, this device's
// record with a password identity (published for discovery) and a peer server on 127.0.0.1.
// The connections module's outside services are replaced by a fake that finds each side's
// endpoint by uuid and records pushes, transfer cancels and start-up pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "support/temp_dir.h"
#include "sync/peer.h"
#include "transfer/http.h"
#include "transfer/peer_connection.h"

namespace ovd::testing {

// What the fake services saw, per daemon state.
struct pair_fake_log {
  std::mutex mu;
  std::map<const ovd_state*, int> pushes_queued;
  std::map<const ovd_state*, int> pushes_handled;
  std::map<const ovd_state*, int> transfer_shutdowns;
  std::map<const ovd_state*, int> ftr_bodies;
  std::vector<std::chrono::milliseconds> pauses;
  int pauses_until_started = 0;  // after this many pauses the pausing state ends its start-up
};

// The end of a daemon state in a test, once its server has stopped: waits for the requests it
// posted (their completion takes their peer's request lock), drops the peers' tokens and
// releases the server connections they still hold, then closes the db.
void release_peers_and_close(ovd_state* ovd);

class PeerSide {
 public:
  // uuid: 16 bytes of b; identity user and secret (none when user is null).
  PeerSide(uint8_t b, const char* name, const char* user, const char* secret);
  ~PeerSide();
  PeerSide(const PeerSide&) = delete;
  PeerSide& operator=(const PeerSide&) = delete;

  ovd_state* ovd() { return &ovd_; }
  peer_state* me() { return ovd_.this_peer; }
  const uint8_t* uuid() const { return uuid_; }
  std::string endpoint() const;
  // This side's record of the other side (null when it has none).
  peer_state* record_of(const PeerSide& other);
  // This side's record of the device whose uuid is 16 bytes of b, made when missing, with its
  // flags set to flags.
  peer_state* make_peer(uint8_t b, uint64_t flags);
  // Adds and publishes another password identity.
  void add_identity(const char* user, const char* secret);
  // Stops the server and waits for its request threads (also done by the destructor).
  void stop();

 private:
  TempDir dir_;
  ovd_state ovd_;
  uint8_t uuid_[16];
  bool stopped_ = false;
};

// Puts the fake services in place for the life of the fixture; sides register themselves.
class PeerPairServices {
 public:
  PeerPairServices();
  ~PeerPairServices();
  static pair_fake_log& log();
  static void register_side(PeerSide* side);
  static void unregister_side(PeerSide* side);

 private:
  peer_connection_services pc_{};
  http_services http_{};
};

// The pair: a has the larger uuid (0xB0...), b the smaller (0x20...).
class PeerPair {
 public:
  // shared: both hold the identity "pair@example"; otherwise b holds another one.
  explicit PeerPair(bool shared = true);
  PeerPairServices services;
  PeerSide a;
  PeerSide b;
};

}  // namespace ovd::testing
