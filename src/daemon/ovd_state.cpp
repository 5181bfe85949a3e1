/*
 * Finishes the set-up of a fresh daemon record, passes activity on to the main loop and writes a
 * debug dump of identities and collections. The dump lets go of this device's identities_lock
 * before it takes collections_lock, so it never holds the two together.
 */
#include "daemon/ovd_state.h"

#include "daemon/item_status.h"
#include "platform/omnivel/log.h"
#include "sync/collection.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/peer.h"

namespace ovd {

std::atomic<ovd_state*> ovd_state_ptr{nullptr};

void init_ovd_state(ovd_state* ovd) {
  ovd->starting_up = 1;
  ovd->autodownload = 1;
  ovd->nossl = 1;
  ovd->network_up = 1;
  item_status_init(ovd);
}

void note_activity(ovd_state* ovd) { wake_main_loop(ovd); }

namespace {
// Walks the vector in place, so the caller must hold the lock that guards it: identities_lock for
// a peer's, collections_lock for a collection's members.
void print_identities(const std::vector<identity>& ids, const char* indent) {
  for (size_t i = 0; i < ids.size(); i++)
    OVLOG_DEBUG("%sid %u: '%s' type %u rights %x\n", indent, static_cast<unsigned>(i),
                ids[i].name().c_str(), ids[i].type, ids[i].rights);
}
}  // namespace

void debug_print_ovd_state(ovd_state* ovd) {
  OVLOG_DEBUG("local identities:\n");
  if (ovd->this_peer != nullptr) {
    std::lock_guard<std::mutex> g(ovd->this_peer->identities_lock);
    print_identities(ovd->this_peer->identities, "\t");
  }
  OVLOG_DEBUG("local collections:\n");
  // Held to the end of the function, because cl and its member array are read directly.
  std::lock_guard<std::mutex> g(ovd->collections_lock);
  for (size_t i = 0; i < ovd->collections.size(); i++) {
    const collection_info* cl = ovd->collections[i].get();
    OVLOG_DEBUG("\tcolection %u: '%s' id %llu flags %u change_id %llu\n",
                static_cast<unsigned>(i), cl->name.c_str(), static_cast<unsigned long long>(cl->id),
                cl->flags, static_cast<unsigned long long>(cl->member_change_id));
    OVLOG_DEBUG("\tidentities:\n");
    print_identities(cl->identities, "\t\t");
  }
}

}  // namespace ovd
