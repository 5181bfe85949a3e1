// The generational store: where the conflict-loser generations of an item keep their data.
//
// The store is not built yet: the calls below log that it is not available and fail.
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

// Removes the generation named name from the original's store; flags are the kill flags of the
// caller. 0, or -1.
int remove_from_genstore(ovd_state* ovd, uint64_t original_id, const char* name, uint32_t flags);
// Removes every generation of the item. 0, or -1.
int remove_all_generations(ovd_state* ovd, uint64_t item_id, uint32_t flags);
// Moves the generations kept for old_id so that they belong to new_id (the item's id was
// replaced). 0, or -1.
int move_gen_store_for_id_remap(ovd_state* ovd, uint64_t old_id, uint64_t new_id);

}  // namespace ovd
