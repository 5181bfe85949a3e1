// Directory-change watchers: one monitor per started root turns the system's change notices into
// path events for the scanner.
//
// The watchers are not built yet: starting a monitor and refreshing its root id log that they
// are not available; starting a monitor fails. The package-name and unreadable-path tests are
// built.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct root_info;

// Starts watching the root (last_event_id all ones: load the root first; 0: rescan it; any other
// value: no load). 0 (started, or syncing is off), 12 (no memory), 22 (any other failure).
int start_fsevent_monitor(const root_info* root, ovd_state* ovd, item_info* ii,
                          uint64_t last_event_id);

// Gives the monitor watching the root's path the record's root id; nothing when none watches it.
void set_fsevent_monitor_root_id(const root_info* root);

// Whether a file name marks a package (a folder handled as one document). *weak (optional) is
// set to 1 for a weak package, else 0.
bool is_package_name(const char* name, int* weak);

// Whether the path cannot be read now: its status cannot be had, or it cannot be opened for
// reading (a path that vanishes between the two counts as readable). The open never blocks,
// also on a FIFO.
bool path_is_unreadable(const char* path);

}  // namespace ovd

namespace ovd {
// The watchers' life. Not available yet: no watcher starts, so the initial loads are done at
// once and there is nothing to stop; the stop flag is still kept.
void set_fsevent_stop_flag(ovd_state* ovd);
void wait_for_initial_dir_loads(ovd_state* ovd);
void stop_fsevent_monitors(ovd_state* ovd);
}  // namespace ovd
