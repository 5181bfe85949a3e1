// Coordinated I/O: writes, deletes and renames of items that wait for their turn on disk, and
// coordinated reads of packages that replay a file-system event as one package transaction.
//
// The scheduler is not built yet: the calls below log that they are not available; queueing
// fails and nothing is ever pending.
#pragma once

#include <cstdint>

namespace ovd {

namespace basalt {
struct BSRunLoop;
}

struct item_info;
struct ovd_state;
struct root_info;

// Iteration callback at start-up: queues again the coordinated write, delete or rename that the
// item's state calls for. 0 to go on.
int reschedule_coordinated_io(ovd_state* ovd, item_info* ii);

// Non-zero when a coordinated read is already pending for the package root.
int has_pending_coordinated_read(uint64_t item_id);

// Queues a coordinated read of the package pkg_id (0: the new package at path) under the root
// that replays the event at path (absolute) with the scan flags; a kill of the package waits for
// it. db_flags: IIDB_LOCK_HELD when the caller holds the db lock. 0, or -1.
int schedule_fsevent_in_coordinated_read(ovd_state* ovd, uint64_t pkg_id, const root_info* root,
                                         const char* path, uint32_t flags, int db_flags = 0);

// The kind of the coordinated request pending for the item (1 write, 2 delete, 3 rename), or 0
// when none (or only a read) is pending.
int pending_coordinated_io_kind(ovd_state* ovd, uint64_t item_id);

// The coordinated-I/O scheduler's run loop. Not available yet: init logs so and fails, and
// nothing runs that could be stopped.
int init_io_coordinator(ovd_state* ovd);
void stop_io_coordinator(ovd_state* ovd);

// Installs the coordinated-I/O source on the watchers' "coord_rl" run loop (once; again after the
// loop was stopped). Not available yet: logs so and fails.
int add_coordinated_io_rlsource(ovd_state* ovd, basalt::BSRunLoop* rl);

}  // namespace ovd
