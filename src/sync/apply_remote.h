// Applying remote items: the checks that run on items the sync engine received.
//
// Not built yet: the calls below log that they are not available and fail.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

// Applies one item version received from peer: matches it, settles conflicts and writes the
// outcome. *update_flags gives the plan's first flags and receives its final ones. On return the
// item's lock has been given back. 0, or -1 when the item is refused or a step fails.
int apply_remote_item(ovd_state* ovd, peer_state* peer, item_info* newii, uint32_t* update_flags);

// Iteration callback over the items marked is-dup: validates one of them. 0 to go on.
int validate_item_cb(void* ctx, item_info* ii);

// After a message that marked items is-dup: checks each of them against the peer's versions.
// 0, or -1.
int validate_duplicates(peer_state* peer);

}  // namespace ovd
