// Id counters and deferred knowledge.
//
// Item ids and change ids come from one counter of the daemon state (this device's alias in the
// top 16 bits, a 48-bit count below), local ranks from a second one. The daemon also tracks which
// local changes are complete ("valid") and may be sent, and while a message is composed or
// handled it collects changes of its knowledge in a deferred set that is merged when the message
// ends, or dropped when it fails.
//
// Locks: the counters are guarded by state_lock alone; the rest by state_lock and then
// deferred_knowledge_lock. None of these may be held while a db routine is called (the db lock
// comes first in the lock order).
#pragma once

#include <cstdint>

#include "sync/knowledge.h"
#include "tracking/fsevents.h"  // wake_main_loop

namespace ovd {

struct ovd_state;

// Largest 48-bit count an id may carry; the counter never hands it out, so that it never carries
// into the alias bits.
constexpr uint64_t kIdCounterLimit = 0xFFFFFFFFFFFFULL;

// First run: ids start at (own alias << 48) | 0x100, local ranks at 1.
void init_id_counters(ovd_state* ovd, uint16_t own_alias);

// Each returns the counter and then adds 1; they wake the main loop when it sleeps. An id counter
// whose 48-bit count is exhausted is logged and ends the process: handing out the next value
// would give an id of another device.
uint64_t next_change_id(ovd_state* ovd);
uint64_t next_local_rank(ovd_state* ovd);
// next_local_rank that also becomes the last valid local rank (for changes that are not items).
uint64_t bump_last_valid_local_rank(ovd_state* ovd);

// Records an own change that is being processed.
void set_pending_change_id(ovd_state* ovd, const item_info& item);
// Declares the item's change complete. Returns 0.
int set_last_valid_change_id(ovd_state* ovd, const item_info& item);

// Starts deferral (a second start while deferring is a programming error that ends the process),
// commits the item-info db, and returns the last valid local rank as it stood at the start.
uint64_t start_deferring_knowledge(ovd_state* ovd);
// Ends deferral: merges the deferred set unless a local package transaction is still under way
// (that transaction's completion merges it).
void stop_deferring_knowledge(ovd_state* ovd);
// Ends deferral after a failure: the deferred set and the pending ranks are discarded.
void drop_deferred_knowledge(ovd_state* ovd);
// Merges the deferred set into this device's knowledge (default collection and sync-enabled
// collections only) and frees it. The caller holds state_lock and deferred_knowledge_lock.
void update_local_knowledge_with_deferred_knowledge(ovd_state* ovd);

}  // namespace ovd
