// Quota accounting: the running account of the space the synced items take (used, reserved
// for transfers, total), against the account's limit and warning level.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// Applies signed deltas (used, reserved, total) for the item. 0, or 28 (ENOSPC) when a
// reservation is refused. Not available yet: -1.
int track_file_change(ovd_state* ovd, const item_info* item, int64_t delta_used,
                      int64_t delta_reserved, int64_t delta_total);

}  // namespace ovd
