// A package changes in the db as one unit: the events recorded inside it are replayed under the
// coordinated read as one transaction, and the package root takes one new change id.
//
// A package at a bare path (package id 0), or whose root is dead, is found by the file id of what
// lies there (a package moved), else under its parent by name (a dead root found again), else
// becomes a new package root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;
struct root_info;

// Replays the events (absolute paths with their scan flags; the first is the package root's
// path) of the package pkg_id under root as one transaction. May replace the first path and
// changes the flags. Runs on the coordinated-I/O thread.
void coordinated_fsevent(ovd_state* ovd, std::vector<std::string>& paths, const root_info* root,
                         uint64_t pkg_id, std::vector<uint32_t>& flags);

// The services of other modules the transaction calls, so that tests can record them.
struct coordinated_fsevent_services {
  // The scanner's entry for one event.
  int (*fsevent)(ovd_state* ovd, const root_info* root, char* path, uint32_t flags,
                 void* counters, int64_t* quota_delta);
  // Coordinated I/O: the read of the package scheduled again, a pending delete dropped.
  int (*schedule_read)(ovd_state* ovd, uint64_t pkg_id, const root_info* root, const char* path,
                       uint32_t flags);
  int (*remove_pending_delete)(uint64_t pkg_id);
  // The sync engine.
  int (*rollback_pkg)(uint64_t* loser_id, ovd_state* ovd, const item_info* root, uint32_t mode);
  int (*kill_item_and_descendants)(ovd_state* ovd, item_info* ii, uint32_t flags,
                                   int64_t* quota_acc);
  int (*track_file_change)(ovd_state* ovd, const item_info* item, int64_t delta_used,
                           int64_t delta_reserved, int64_t delta_total);
  int (*make_item_live_if_ready)(ovd_state* ovd, peer_state* peer, item_info* ii, int flags);
};
coordinated_fsevent_services coordinated_fsevent_default_services();
// Replaces the table (null: back to the real services). Not for use while transactions run.
void coordinated_fsevent_set_services(const coordinated_fsevent_services* services);

}  // namespace ovd
