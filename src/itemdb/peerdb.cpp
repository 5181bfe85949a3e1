#include "itemdb/peerdb.h"

#include <atomic>

#include "platform/omnivel/log.h"

namespace ovd {

// Temporary until peer rows are stored: a commit goes on without this device's peer row.
int update_knowledge_unsafe(ovd_state*, peer_state*, int) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) OVLOG_WARN("peer rows are not available\n");
  return -1;
}

}  // namespace ovd
