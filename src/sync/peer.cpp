#include "sync/peer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"

namespace ovd {

void peer_state_deleter::operator()(peer_state* peer) const noexcept { free_peer_state(peer); }

peer_state_ptr create_peer_state(ovd_state* ovd) {
  try {
    peer_state_ptr peer(new peer_state);
    peer->daemon = ovd;
    return peer;
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("calloc failed (%s)\n", std::strerror(ENOMEM));
    return nullptr;
  }
}

void free_peer_state(peer_state* peer) {
  if (peer == nullptr) return;
  free_peer_identities(peer);
  std::unique_ptr<peer_state> owned(peer);
}

peer_state* append_peer(ovd_state* ovd, peer_state_ptr peer) {
  peer_state* p = peer.get();
  std::lock_guard<std::mutex> g(ovd->peer_list_lock);
  ovd->peer_records.push_back(std::move(peer));
  if (ovd->peer_list_tail != nullptr)
    ovd->peer_list_tail->next = p;
  else
    ovd->peer_list_head = p;
  ovd->peer_list_tail = p;
  return p;
}

peer_state* first_peer(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->peer_list_lock);
  return ovd->peer_list_head;
}

peer_state* next_peer(ovd_state* ovd, peer_state* peer) {
  std::lock_guard<std::mutex> g(ovd->peer_list_lock);
  return peer->next;
}

}  // namespace ovd
