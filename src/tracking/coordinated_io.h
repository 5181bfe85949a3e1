// Coordinated I/O: reads of packages that are being edited, and writes, deletes and renames of
// items, each waiting for the file-coordination lock of its path. One table holds the pending
// requests (one per path, kind and task, sorted by path); a granted lock's request runs its task
// on the "coord_rl" thread under the daemon's coord_task_lock. Requests whose own test says "not
// yet" wait for a retry timer (1.5 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tracking/roots.h"

namespace ovd {

namespace basalt {
struct BSRunLoop;
}
namespace omnivel {
struct OVFileCoordinationLock;
struct OVFileCoordinationError;
using OVFileCoordinationCompletion = void (*)(OVFileCoordinationLock* lock, void* arg,
                                              void* context, const OVFileCoordinationError* error);
}  // namespace omnivel

struct item_info;
struct ovd_state;
struct peer_state;

// Request kinds; a lower priority number runs first.
constexpr uint16_t kCoordRead = 0;
constexpr uint16_t kCoordWrite = 1;
constexpr uint16_t kCoordDelete = 2;
constexpr uint16_t kCoordRename = 3;
constexpr uint16_t kCoordReadPriority = 1;
constexpr uint16_t kCoordWritePriority = 3;
// Failed acquisitions retried before a request is given up.
constexpr uint16_t kCoordMaxFailures = 4096;

// "read", "write", "delete", "rename", else "unknown".
const char* coordinated_io_kind_name(uint16_t kind);

// The task run under a granted lock; it owns ctx from then on.
using coordinated_io_task = void (*)(ovd_state* ovd, uint64_t item_id, const char* path,
                                     const char* dst_path, void* ctx);
// Non-zero when the request may go; phase 0 before the lock is asked for, 1 under it.
using coordinated_io_test = int (*)(ovd_state* ovd, uint64_t item_id, const char* path,
                                    void* ctx, int phase);
// Gives the request's new context from its current one (null at first) and the argument.
using coordinated_io_merge = void* (*)(const char* path, void* ctx, void* arg);

// Context of a read: the events recorded for one package, the package root's path first.
struct coordinated_read_data {
  uint64_t pkg_id = 0;
  uint64_t last_event_time = 0;  // seconds since 1970
  uint64_t last_touch_time = 0;  // seconds; when events were last added
  root_info root;
  std::vector<std::string> paths;  // sorted byte-wise
  std::vector<uint32_t> flags;     // scan flags, parallel to paths
};
// The merge argument of a read: one file event.
struct coordinated_read_event {
  uint64_t pkg_id = 0;
  const root_info* root = nullptr;
  const char* path = nullptr;
  uint32_t flags = 0;
};
// Context of a write: where the data came from and the checksum of the version to make live
// (all zero when the request was made for another item than the one that goes live).
struct file_update_data {
  peer_state* peer = nullptr;
  uint8_t checksum[21] = {};
};
// Context of deletes and renames.
struct coordinated_retry_record {
  uint64_t last_time = 0;  // seconds since 1970 of the last scheduling; 0 = never
  uint32_t retry_count = 0;
};

void free_coordinated_read_data(coordinated_read_data* rd);

// ---- Core ----

// Clears the scheduler and records the daemon. 0.
int init_io_coordinator(ovd_state* ovd);
// Drops every pending request and the timer and forgets the run loop (the daemon stops).
void stop_io_coordinator(ovd_state* ovd);
// Installs the scheduler on the "coord_rl" run loop (the first call for a loop; later calls
// with the same loop do nothing), then asks for every pending request. 0.
int add_coordinated_io_rlsource(ovd_state* ovd, basalt::BSRunLoop* rl);

// Inserts or updates the request for (path, kind, task) and asks for it when nothing of higher
// or equal priority waits for the path. path is canonicalised when it exists.
void schedule_coordinated_io(uint16_t kind, uint16_t priority, uint64_t item_id, const char* path,
                             const char* dst_path, coordinated_io_test test,
                             coordinated_io_task task, coordinated_io_merge merge, void* merge_arg);

// 1 when a read is pending for the item (0: any read), else 0.
int has_pending_coordinated_read(uint64_t item_id);
// The kind of the first pending request for the item that is no read (1 write, 2 delete,
// 3 rename), or 0.
int pending_coordinated_io_kind(ovd_state* ovd, uint64_t item_id);
// Removes pending reads of the package whose path is gone (all with force). 1 when one was.
int remove_pending_coordinated_read_by_pkg_id(uint64_t pkg_id, int force);
// Removes the first pending delete of the item. 1 when one was.
int remove_pending_coordinated_delete_by_pkg_id(uint64_t pkg_id);
// Number of pending requests; whether the retry timer exists. For tests and diagnostics.
int coordinated_io_pending_count();
bool coordinated_io_timer_running();
// Failures counted for the first request at path of the kind, or -1 when there is none.
int coordinated_io_failures(const char* path, uint16_t kind);

// ---- Entry points ----

// A file event inside a package (pkg_id 0: a bare path) is queued as a coordinated read. 0, or -1
// when no path is found.
int schedule_fsevent_in_coordinated_read(ovd_state* ovd, uint64_t pkg_id, const root_info* root,
                                         const char* path, uint32_t flags, int db_flags = 0);
// Queues making the item's received version live. 22 for a dead item, 11 while related files
// still transfer, 2 when no path is found, else 0.
int schedule_file_update_in_coordinated_write(ovd_state* ovd, item_info* ii, peer_state* peer,
                                              int db_flags);
// Queues the removal of the item's file where it still is on disk.
void schedule_file_delete_in_coordinated_write(ovd_state* ovd, uint64_t item_id, int db_flags);
// Queues the move of the item from src to dst.
void schedule_file_rename_in_coordinated_write(ovd_state* ovd, item_info* ii, const char* src,
                                               const char* dst, int db_flags);
// Start-up: queues again what the item's state calls for. Always 0 (go on).
int reschedule_coordinated_io(ovd_state* ovd, item_info* ii);
// Loads the item and queues its update again (the write task's retry).
void reschedule_update(ovd_state* ovd, uint64_t item_id, peer_state* peer);

// The tasks' retries: a delete or rename queued again with its retry record (the request owns
// it from then on), an update queued again after a delay through the main queue, and the
// rename of an item whose file is still at from (always 0).
void reschedule_file_delete_in_coordinated_write(uint64_t item_id, const char* path,
                                                 coordinated_retry_record* retry);
void reschedule_file_rename_in_coordinated_write(uint64_t item_id, const char* src,
                                                 const char* dst, coordinated_retry_record* retry);
void reschedule_update_after(ovd_state* ovd, uint64_t item_id, peer_state* peer,
                             std::chrono::milliseconds delay);
int schedule_coordinated_rename(ovd_state* ovd, item_info* ii, const char* from, const char* to);

// Tests and merges of the kinds.
int test_fsevent_timer(ovd_state* ovd, uint64_t item_id, const char* path, void* ctx, int phase);
int test_delete_timer(ovd_state* ovd, uint64_t item_id, const char* path, void* ctx, int phase);
int test_rename_timer(ovd_state* ovd, uint64_t item_id, const char* path, void* ctx, int phase);
void* add_event_path_to_coordinated_read(const char* path, void* ctx, void* arg);
void* file_update_data_merge(const char* path, void* ctx, void* arg);
void* note_coordinated_retry(const char* path, void* ctx, void* arg);

// ---- Services, replaceable by tests ----

struct coordinated_io_services {
  int (*acquire)(const char* path, omnivel::OVFileCoordinationCompletion completion, int read,
                 void* context, int options);
  void (*release)(omnivel::OVFileCoordinationLock* lock, int options);
  uint64_t (*now)();  // seconds since 1970
  std::chrono::milliseconds retry_interval;
  bool (*path_is_unreadable)(const char* path);
  int (*related_pending)(ovd_state* ovd, item_info* ii, uint64_t* master_id,
                         uint64_t* aggregate_state, int db_flags);
  coordinated_io_task read_task, write_task, delete_task, rename_task;
};
coordinated_io_services coordinated_io_default_services();
// Replaces the table (null: the real services). Only while nothing is pending.
void coordinated_io_set_services(const coordinated_io_services* s);

}  // namespace ovd
