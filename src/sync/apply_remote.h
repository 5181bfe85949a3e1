// Applying remote items: the checks that run on items the sync engine received.
//
// Not built yet: the calls below log that they are not available and fail.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

// Matches a received item with its local version, decides and carries out the update.
// *plan_flags is read on entry and receives the update plan's flags. 0, or -1.
int apply_remote_item(ovd_state* ovd, peer_state* peer, item_info* ii, uint32_t* plan_flags);

// Iteration callback over the items marked is-dup: validates one of them. 0 to go on.
int validate_item_cb(void* ctx, item_info* ii);

// After a message that marked items is-dup: checks each of them against the peer's versions.
// 0, or -1.
int validate_duplicates(peer_state* peer);

}  // namespace ovd
