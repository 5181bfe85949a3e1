#include "transfer/peer_connection.h"

#include "platform/omnivel/log.h"

namespace ovd {

int clear_sent_identities_on_peers(peer_state*) {
  OVLOG_WARN("peer connections are not available\n");
  return -1;
}

}  // namespace ovd
