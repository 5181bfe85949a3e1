// The readers of the handshake's challenges and responses, and the init-reply parser, on
// arbitrary bytes. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "transfer/certs2.h"
#include "transfer/network_browser.h"
#include "transfer/peer_connection.h"

namespace {

// The daemon state the readers run against: one local peer with a single password identity,
// published to the network browser so that a challenge can be matched against an identity this
// side holds.
struct world {
  ovd::ovd_state ovd;
  ovd::peer_state_ptr me = ovd::create_peer_state(&ovd);
  world() {
    ovd.this_peer = me.get();
    const char user[] = "fuzz@example";
    const char secret[] = "fuzz-secret";
    // sizeof counts the closing NUL, so the user goes in as 13 bytes and the secret as 12.
    ovd::add_identity_to_peer(me.get(), ovd::kIdentityPassword, 2, user, sizeof user, secret,
                              sizeof secret, nullptr, nullptr);
    // The list is walked under its lock, which is held until the constructor returns.
    std::lock_guard<std::mutex> g(me->identities_lock);
    for (const ovd::identity& id : me->identities) ovd::network_browser_publish_identity(&ovd, id);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process, so what a reader changes in it is
  // still there for the next input.
  static world* w = new world();
  if (size == 0) return 0;
  const uint8_t which = data[0] % 4;
  // A copy without the selector byte. A one-byte input gives an empty body, so the readers also
  // meet length zero.
  const std::vector<uint8_t> body(data + 1, data + size);
  uint8_t cid[ovd::kCidLength] = {};
  switch (which) {
    case 0: {
      std::vector<uint8_t> out;
      const uint8_t* pos = body.data();
      size_t remaining = body.size();
      ovd::append_identity_challenge_response(&w->ovd, cid, sizeof cid, &out, &pos, &remaining,
                                              ovd::kDirectionClient);
      break;
    }
    case 1: {
      std::vector<ovd::identity> ids;
      ovd::extract_response_identities(&w->ovd, cid, sizeof cid, body, &ids);
      break;
    }
    case 2: {
      std::vector<ovd::identity> ids;
      uint32_t count = 0;
      ovd::process_challenge_response(&w->ovd, cid, sizeof cid, body, &ids, &count);
      break;
    }
    default: {
      std::string uuid, name;
      uint64_t token = 0, flags = 0;
      ovd::parse_init_reply(body.data(), body.size(), &uuid, &token, &flags, &name);
      break;
    }
  }
  return 0;
}
