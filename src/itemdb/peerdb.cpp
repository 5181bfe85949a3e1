#include "itemdb/peerdb.h"

#include <atomic>

#include "platform/omnivel/log.h"

namespace ovd {

namespace {

// Told once, as the first routine that found them missing.
int not_available(const char* routine = __builtin_FUNCTION()) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    OVLOG_DIAG_AS(routine, omnivel::kLogWarning, "peer rows are not available\n");
  return -1;
}

}  // namespace

// A commit goes on without this device's peer row until peer rows are stored.
int update_knowledge_unsafe(ovd_state*, peer_state*, int) { return not_available(); }
int peerdb_update_knowledge(ovd_state*, peer_state*) { return not_available(); }
int peerdb_set_peer_name(ovd_state*, const uint8_t*, const char*) { return not_available(); }
int peerdb_get_peer_name(ovd_state*, const uint8_t*, char*, size_t, int) {
  return not_available();
}
int peerdb_insert_peer(ovd_state*, uint16_t, int) { return not_available(); }
int peerdb_select_peer(ovd_state*, uint16_t, peer_state_ptr*, int) { return not_available(); }
int peerdb_select_uuid(ovd_state*, uint16_t, uint16_t, uint8_t*, int) { return not_available(); }
int peerdb_select_alias(ovd_state*, const uint8_t*, uint16_t* alias) {
  *alias = 0;
  return not_available();
}
int peerdb_insert_alias(ovd_state*, const uint8_t*, uint16_t, int) { return not_available(); }
int peerdb_add_flags_to_all_peers(ovd_state*, int) { return not_available(); }

int save_local_state(ovd_state*, uint64_t, uint64_t, uint64_t, uint16_t) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) OVLOG_WARN("the local-state row is not available\n");
  return -1;
}

}  // namespace ovd
