// The item cache's batch loader: every key the cache has queued is run against the db in one
// pass under one db lock, with the cache suspended so that the queries go to the db, and every
// row found is offered to the cache. A package touched by a loaded row is loaded whole: its root
// and its members up to the daemon's last valid local rank.
#pragma once

#include <cstdint>

#include "itemdb/iidb_items.h"

namespace ovd {

struct item_key_iterator;
struct ovd_state;

// Reads the keys from it (phase 1 to the end) and offers every row found to it's cache under
// the db lock (taken unless flags carry IIDB_LOCK_HELD). 0; -1 when a key could not be read or a
// row could not be kept (nothing then reaches the cache). Failures inside the package phase are
// logged and the next package follows.
int iidb_fetch_items(ovd_state* ovd, item_key_iterator* it, int flags);

// Loads a package into the array: its root by id and every member with a local rank up to the
// last valid one. 0, an absent root included; the failure of the root lookup or of the member
// iteration; 12 when no slot can be had. The caller holds the db lock.
int fetch_pkg(item_record_array* arr, uint64_t pkg_root_id);

// append_to_array in the (context, record) shape of the set queries.
int append_to_array_item_cb(void* arr, item_info* ii);

}  // namespace ovd
