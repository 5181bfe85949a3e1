// Coordinated I/O: writes, deletes and renames of items that wait for their turn on disk.
//
// The scheduler is not built yet: the calls below log that it is not available and fail.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// Iteration callback at start-up: queues again the coordinated write, delete or rename that the
// item's state calls for. 0 to go on.
int reschedule_coordinated_io(ovd_state* ovd, item_info* ii);

// Non-zero when a coordinated read is already pending for the package root.
int has_pending_coordinated_read(uint64_t item_id);
// Schedules a coordinated read of the package at path (absolute) under the root, with the event
// flags; a kill of the package waits for it. db_flags: 8 when the caller holds the db lock.
// 0, or -1.
int schedule_fsevent_in_coordinated_read(ovd_state* ovd, uint64_t pkg_root_id, uint64_t root_id,
                                         const char* path, uint32_t event_flags, int db_flags);

}  // namespace ovd

namespace ovd {
// The coordinated-I/O scheduler's run loop. Not available yet: init logs so and fails, and
// nothing runs that could be stopped.
int init_io_coordinator(ovd_state* ovd);
void stop_io_coordinator(ovd_state* ovd);
}  // namespace ovd
