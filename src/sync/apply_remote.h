// Applying remote items: carrying out the decision about one received item version in the item
// db (conflict losers, deletions, dead entries, remap entries, inserts and updates, xattr blobs,
// quota), after handing its file-system work to file tracking; and, after a message, re-applying
// the duplicates it brought in.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

// Applies one item version received from peer: matches it, settles conflicts and writes the
// outcome. *update_flags gives the plan's first flags and receives its final ones. On return the
// item's lock has been given back and newii carries its new ids, state and ranks. 0, or -1 when
// the item is refused, cannot be matched, or a db or file-system step fails (a package being
// received must then be aborted so that its db work is rolled back).
int apply_remote_item(ovd_state* ovd, peer_state* peer, item_info* newii, uint32_t* update_flags);

// Package-content callback (context: the daemon state): deletes one member. Always 0.
int delete_pkg_items(void* ctx, item_info* member);

// Iteration callback over the items marked is-dup (context: the walk's list): lists a duplicate
// that shares its place with another item. 0 to go on.
int validate_item_cb(void* ctx, item_info* ii);

// After a message that marked items is-dup: each duplicate that shares its place with another
// item is applied again as a refresh, which remaps it onto the item at its place. 0, or -1 when
// the duplicates could not be read.
int validate_duplicates(peer_state* peer);

}  // namespace ovd
