// Carrying a received change out on disk: the file-system consequences of an update plan
// (renames, new folders, deletions, hard links, conflict generations into their store).
//
// Not built yet: the call below logs that it is not available and fails.
#pragma once

namespace ovd {

struct item_info;
struct item_update_plan;
struct ovd_state;
struct peer_state;

// Carries out the plan's file-system work for newii, received from peer; may adjust newii and
// the plan so that the caller writes the right fields afterwards. 0, or non-zero on failure.
int handle_updated_fields(ovd_state* ovd, peer_state* peer, item_info* newii,
                          item_update_plan* plan);

}  // namespace ovd
