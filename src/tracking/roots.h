// Roots and their paths on this device: the paths map from root ids to the folders they are
// registered at, and the private folders inside each root.
//
// The paths map is not built yet: both calls below log that they are not available and fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct ovd_state;

// Copies the root's path (it ends with '/') into buf, cut to size. The length of the path, or -1
// ("can't find path for root 0x%016llx\n") when the id names no root.
int path_for_root_id(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);

// Writes the root's path followed by ".ovd/<last component of the data directory>/stage/" into
// buf. The length the whole text needs (at least size when it was cut), or -1 when the id names
// no root.
int stage_dir_for_root(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);

}  // namespace ovd
