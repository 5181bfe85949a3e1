// A device that speaks the peer protocol to a real ovd on loopback and can send it anything: an
// in-process daemon state (its own temp data folder, item db, this device's record with one
// password identity, the default collection and a peer server on 127.0.0.1) that finds the real
// daemon in a discovery registry folder, announces itself beside it, and talks to it through
// the daemon's own client code: the handshake and init, honest metadata exchanges composed and
// applied by the sync engine, and raw requests whose bodies the test writes byte by byte.
//
// The sync engine's outside services (transfers, the file-system hand-off, the network's
// lifecycle) are fakes for the life of the object, so only one may exist at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/item.h"
#include "support/temp_dir.h"

namespace ovd::testing {

// What a request got back: status 0 when no reply came.
struct raw_reply {
  long status = 0;
  std::string body;
  std::string token;  // the "X-Ovd-Token" header, when the reply had one
};

class HostilePeer {
 public:
  // uuid: 16 bytes of uuid_byte (larger than the daemon's, so that this side is the client).
  // The identity user/secret is the one this device holds and proves where it can.
  HostilePeer(const std::string& registry, uint8_t uuid_byte, const char* user,
              const char* secret);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // Waits until the registry holds a daemon's file (the one of that uuid text, upper case, when
  // given), and takes its uuid and port.
  bool find_daemon(const std::string& uuid = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Writes this device's registry file: its uuid and port with the daemon's identity hashes
  // and network names, so that the daemon counts it online and handshakes back.
  bool announce();
  // Removes that file: the daemon sees this device leave.
  void withdraw();
  std::string daemon_endpoint() const;
  const uint8_t* daemon_uuid() const { return daemon_uuid_; }

  // The handshake and init with the daemon through the client code. 0 or -1.
  int connect();
  // Metadata exchanges, composed and applied by this side's sync engine, until the daemon's
  // answer is empty. Empty, or what failed.
  std::string sync(int max_rounds = 40);

  // The handshake's three requests sent by hand on one connection, on to "/hello2/" whatever
  // the server proved, with client_uuid as the "Client-Uuid" header (empty: this device's). The
  // last reply (that of "/hello2/" when the earlier ones were answered).
  raw_reply forced_handshake(const std::string& client_uuid = "");
  // A POST of body to the daemon's path ("/metadata/", "/ftr/" ...) with the common headers,
  // the token header when token is not empty, and the init header when init is set.
  raw_reply post(const std::string& path, const std::string& body, const std::string& token,
                 bool init = false, const std::string& client_uuid = "");
  // The token the daemon gave this device's last proved handshake (empty before connect).
  std::string held_token();
  // A metadata message with the held token; the body is sent exactly as given.
  raw_reply post_metadata(const std::string& body) { return post("/metadata/", body, held_token()); }
  // Transfer packets, each framed with its 4-byte length, in one "/ftr/" body with the token.
  raw_reply post_ftr(const std::vector<std::vector<uint8_t>>& packets);

  // ---- Items in this device's numbering ----
  // A fresh id (item or change id) of this device.
  uint64_t new_id();
  // This side's id of the daemon's root folder (after a sync), or 0.
  uint64_t daemon_root_id();
  // The id of the live row named name under parent here, or 0.
  uint64_t item_named(uint64_t parent, const std::string& name);
  // The 21-byte checksum of that row, empty when none.
  std::string checksum_of(uint64_t item_id);
  // A new folder (or file, with a checksum) record under parent, its ids fresh; the caller
  // frees it with free_item_info_fields.
  item_info new_item(uint64_t parent, const std::string& name, bool folder = true);
  // "item-file " and the item's line, as the sync engine writes it.
  std::string item_line(const item_info& ii);
  // This device's own alias and its alias of the daemon.
  uint16_t own_alias() const;
  uint16_t daemon_alias();

  // Transfer bodies the daemon posted to this device's "/ftr/", each split into packets.
  std::vector<std::vector<uint8_t>> received_ftr_packets();

  struct fakes;  // the services of the daemon's other modules while this side exists

 private:
  TempDir dir_;
  std::string registry_;
  ovd_state ovd_;
  uint8_t uuid_[16];
  uint8_t daemon_uuid_[16] = {};
  int daemon_port_ = 0;
  peer_state* daemon_ = nullptr;
  std::unique_ptr<fakes> fakes_;
  std::mutex ftr_mu_;
  std::vector<std::vector<uint8_t>> ftr_bodies_;
};

}  // namespace ovd::testing
