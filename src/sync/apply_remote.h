// Applying remote items: the checks that run on items the sync engine received.
//
// Not built yet: the calls below log that they are not available and fail.
#pragma once

namespace ovd {

struct item_info;
struct peer_state;

// Iteration callback over the items marked is-dup: validates one of them. 0 to go on.
int validate_item_cb(void* ctx, item_info* ii);

// After a message that marked items is-dup: checks each of them against the peer's versions.
// 0, or -1.
int validate_duplicates(peer_state* peer);

}  // namespace ovd
