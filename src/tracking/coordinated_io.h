// Coordinated I/O: writes, deletes and renames of items that wait for their turn on disk.
//
// The scheduler is not built yet: the call below logs that it is not available and fails.
#pragma once

namespace ovd {

struct item_info;
struct ovd_state;

// Iteration callback at start-up: queues again the coordinated write, delete or rename that the
// item's state calls for. 0 to go on.
int reschedule_coordinated_io(ovd_state* ovd, item_info* ii);

}  // namespace ovd

namespace ovd {
// The coordinated-I/O scheduler's run loop. Not available yet: init logs so and fails, and
// nothing runs that could be stopped.
int init_io_coordinator(ovd_state* ovd);
void stop_io_coordinator(ovd_state* ovd);
}  // namespace ovd
