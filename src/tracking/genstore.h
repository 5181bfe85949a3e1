// The generational store: where the conflict-loser generations of an item keep their data.
//
// The store is not built yet: the call below logs that it is not available and fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct ovd_state;

// Writes the file-system path of the generation named name of the original item into buf
// (size bytes). The path's length, or -1 when the original has no store or the generation no
// path. flags: db flags of the caller (8 when it holds the db lock).
int get_path_in_gen_store(ovd_state* ovd, uint64_t original_id, const char* name, char* buf,
                          size_t size, int flags);

}  // namespace ovd
