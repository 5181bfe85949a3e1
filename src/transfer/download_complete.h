// What happens once file data has arrived: checking it, staging it with its metadata, and the
// question whether an item and everything related to it has finished transferring.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// 1 while the item's master (the original of a generation, the root of a package member, else
// the item) or a related item still transfers, or the master is not found; 0 when all finished.
// *master_id gets the master's id, *aggregate_state (when given) the aggregate state: not-live-yet
// when a related item is not live yet, pending-rename when the master has it.
int item_has_related_file_pending_ftr(ovd_state* ovd, item_info* ii, uint64_t* master_id,
                                      uint64_t* aggregate_state, int db_flags);

}  // namespace ovd
