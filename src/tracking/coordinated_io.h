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
