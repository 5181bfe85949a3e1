// Directory-change watchers: one monitor per started root turns the system's change notices into
// path events for the scanner. Each monitor has a reader thread ("read_directory_changes") that
// fills a ring of change slots from its source (inotify, fsevents_source.h) and a consumer
// thread ("fsevents") that hands every record to the scanner. Lost changes end, one rescan delay
// later, in a rescan sentinel: the whole root is scanned again.
//
// The module also owns the "coord_rl" run-loop thread that hosts the coordinated-I/O source, the
// count of initial root loads that the start-up waits for, the watchers' stop flag, and
// wake_main_loop.
//
// Locks: the monitor list's mutex guards the list and each monitor's root id; nothing holding it
// calls the scanner. A ring's mutex guards its two counters only.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "tracking/fsevents_source.h"
#include "tracking/roots.h"

namespace ovd {

namespace basalt {
struct BSRunLoop;
}

struct item_info;
struct ovd_state;
struct scan_counters;

// ---- Services used by the rest of the daemon ----

// Starts watching the root (last_event_id all ones: load the root first; 0: rescan it; any other
// value: no load). The root's folders are watched before the load, so that nothing changed
// during it is missed. 0 (started, or syncing is off), 12 (no memory), 22 (any other failure).
int start_fsevent_monitor(const root_info* root, ovd_state* ovd, item_info* ii,
                          uint64_t last_event_id);

// Gives the monitor watching the root's path the record's root id; nothing when none watches it.
void set_fsevent_monitor_root_id(const root_info* root);

// Copies the root record of the monitor of root_id into *out. 0, or -1 when none watches it.
int fsevent_info_for_root(uint64_t root_id, root_info* out);

// Sets the stop flag and stops the coord_rl run loop. Called by the main loop at shut-down.
void set_fsevent_stop_flag(ovd_state* ovd);
// Joins and frees every monitor and the coord_rl thread; afterwards the module is at rest (the
// stop flag is clear again). Called once by the main loop after set_fsevent_stop_flag.
void stop_fsevent_monitors(ovd_state* ovd);
// Not available on this platform: log "unimplemented" and change nothing.
void suspend_fsevent_monitors(ovd_state* ovd);
void resume_fsevent_monitors(ovd_state* ovd);

// When syncing is enabled, waits until every started root's initial load is done, then sets
// max_event_id to 0.
void wait_for_initial_dir_loads(ovd_state* ovd);

// Counts one event of activity (unless count_event is false) and wakes the main loop when it went
// idle: its asleep flag goes from 1 to 0 and a zero word is written to its wake pipe. Any thread;
// never fails.
void wake_main_loop(ovd_state* ovd, bool count_event = true);

// The coord_rl thread's run loop, null until the first monitor started it.
basalt::BSRunLoop* fsevent_coord_runloop();

// Whether a file name marks a package (a folder handled as one document). *weak (optional) is
// set to 1 for a weak package, else 0.
bool is_package_name(const char* name, int* weak);

// Whether the path cannot be read now: its status cannot be had, or it cannot be opened for
// reading (a path that vanishes between the two counts as readable). The open never blocks,
// also on a FIFO.
bool path_is_unreadable(const char* path);

// ---- The monitor's parts, for tests ----

// Waits of the watchers (defaults as named).
struct fse_timings {
  std::chrono::milliseconds rescan_delay{1000};      // lost changes to the rescan sentinel
  std::chrono::milliseconds full_ring_retry{50};     // a full ring's back-off
  std::chrono::milliseconds consumer_wait{1000};     // bounds how late stop is noticed
  std::chrono::milliseconds over_limit_rescan{std::chrono::minutes(10)};  // roots not all watched
  std::chrono::milliseconds load_poll{100};          // wait_for_initial_dir_loads
};

// The change ring shared by a monitor's two threads.
struct fse_ring {
  std::mutex mu;
  std::condition_variable cv;
  int first = 0;  // first filled slot
  int count = 0;  // filled slots
  std::array<uint32_t, kFseSlotCount> bytes{};
  struct alignas(4) slot {
    uint8_t data[kFseSlotSize];
  };
  std::array<slot, kFseSlotCount> slots{};
  int stop_fd = -1;  // eventfd: set by the consumer to end the reader
  std::atomic<int> quit{0};  // ends this monitor's consumer (the stop flag ends them all)
  fse_source* source = nullptr;
  std::unique_ptr<fse_timer> timer;
  std::string root_path;  // for log lines
  fse_timings timings;
  ~fse_ring();
};

// One started root.
struct fscb_info {
  ovd_state* owner = nullptr;
  root_info root;  // root_id guarded by the monitor list's mutex
  // The root folder's identity when watching began: events are dropped once another folder (or
  // a mount point's emptied folder) stands at the root's path.
  bool identity_known = false;
  dev_t root_dev = 0;
  ino_t root_ino = 0;
  std::unique_ptr<fse_source> source;  // null when it failed to open
  std::unique_ptr<fse_ring> ring;
  std::thread thread;                  // the consumer
};

// Fills owner, the root copy and the root's identity.
void fscb_info_init(fscb_info* m, ovd_state* ovd, const root_info& root);

// Hands every record of one slot to the scanner (fsevent): a path that exists with file-level,
// one that no longer does cut back to its nearest existing ancestor (never above the root) with
// deep-scan, metadata-mod added for a modification, the sentinel as the root's path with
// deep-scan. A path longer than OVD_PATH_MAX becomes a deep scan of its deepest ancestor that fits.
// A modification of a name in superseded (optional: modified again in a later slot) is skipped:
// the later event reads the file as it is then, so a file being written is read once it is quiet
// rather than once per write.
void handle_dir_changes_buffer(fscb_info* m, const uint8_t* slot, uint32_t bytes,
                               const std::unordered_set<std::string>* superseded = nullptr);

// The names modified in the slot (for superseded above), added to *out.
void fse_modified_names(const uint8_t* slot, uint32_t bytes, std::unordered_set<std::string>* out);

// Cuts path (absolute, under root_path) back to its nearest existing ancestor, never above
// root_path. True when nothing had to be cut.
bool trim_to_existing_path(std::string* path, const std::string& root_path);

// The pending initial loads (for tests).
int fsevent_pending_initial_loads();
// The number of listed monitors (for tests).
size_t fsevent_monitor_count();

// The calls the watchers make, so that tests can replace them.
struct fsevent_services {
  int (*fsevent)(ovd_state* ovd, const root_info* root, char* path, uint32_t flags,
                 scan_counters* counters, int64_t* quota_delta);
  int (*scan_root_dir)(ovd_state* ovd, item_info* root_item, const root_info* root);
  int (*open_source)(const char* root, std::unique_ptr<fse_source>* out);
  int (*make_timer)(std::unique_ptr<fse_timer>* out);
  fse_timings timings;
};

fsevent_services fsevent_default_services();
// Replaces the table (null: back to the real services). Not while monitors run.
void fsevent_set_services(const fsevent_services* services);

}  // namespace ovd
