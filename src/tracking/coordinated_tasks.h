// The tasks the coordinated-I/O scheduler runs once the coordination lock for a request's path is
// granted, always with the daemon's coord_task_lock held: the read task replays a package's
// recorded events, the write task makes a staged item live, the delete task removes what an item
// that died left on disk, and the rename task moves an item from where its file still is to where
// the db now puts it, keeping whatever stood in the way as a conflict loser.
//
// Every task takes its request's context: it frees it, or hands it to the request it schedules
// again. Before any file call a task checks that its paths lie under the item's root and outside
// the root's ".ovd" folder; a request that fails the check is dropped with a logged error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;
struct root_info;

// The scheduler's task signature: (daemon, item id, path, dst path or null, ctx). The read
// task's ctx is a coordinated_read_data, the write task's a file_update_data, the delete and
// rename tasks' a coordinated_retry_record (coordinated_io.h).
void handle_fsevent_in_coordinated_read(ovd_state* ovd, uint64_t pkg_id, const char* path,
                                        const char* dst_path, void* ctx);
void file_update_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path,
                                      const char* dst_path, void* ctx);
void file_delete_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path,
                                      const char* dst_path, void* ctx);
void file_rename_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path,
                                      const char* dst_path, void* ctx);

// Clears a pending delete of the item and scans its path again. 0, or -1 when its root is not
// watched.
int rescan_item_with_pending_delete(ovd_state* ovd, const char* path, item_info* ii);
// Applies again the orphaned children of the parent that came from elsewhere (or lie in a
// package), descending into plain folders. 0, or -1 when it has no children.
int refresh_orphans_of_item(ovd_state* ovd, uint64_t parent_id);
// Logs each entry of the folder at path (at most 50, then how many it stopped after), to show
// what kept a removal from succeeding.
void dump_dir(const char* path);
// Keeps the object that stood in a rename's way (now at saved_path) as a conflict loser of the
// item. 0, or -1 (the object stays at saved_path).
int add_saved_file_to_gen_store(ovd_state* ovd, item_info* ii, const char* saved_path);

// The scheduler's half of the contexts and the services of other modules the tasks call, so
// that tests can put fakes in their place.
struct coordinated_tasks_services {
  // The scheduler: a delete or rename scheduled again with its retry record, the retry record
  // freed, the peer of a write's data and its release, a write scheduled anew (now, or one
  // second later through the main queue), and the removal of a package's pending read whose
  // path is gone.
  void (*reschedule_delete)(uint64_t item_id, const char* path, void* retry);
  void (*reschedule_rename)(uint64_t item_id, const char* src, const char* dst, void* retry);
  void (*free_retry_record)(void* retry);
  peer_state* (*update_data_peer)(void* data);
  void (*free_update_data)(void* data);
  int (*schedule_file_update)(ovd_state* ovd, item_info* ii, peer_state* peer, int db_flags);
  void (*reschedule_update_later)(ovd_state* ovd, uint64_t item_id, peer_state* peer);
  int (*remove_pending_read)(uint64_t pkg_id, int force);
  // The package transaction the read task runs.
  void (*coordinated_fsevent)(ovd_state* ovd, std::vector<std::string>& paths,
                              const root_info* root, uint64_t pkg_id,
                              std::vector<uint32_t>& flags);
  // Going live and transfers.
  int (*related_file_pending_ftr)(ovd_state* ovd, item_info* ii, int db_flags);
  int (*make_items_live_for_master)(ovd_state* ovd, item_info* ii, const char* live_path,
                                    int db_flags, peer_state* peer, const char* staged_path);
  int (*ftr_add)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
  int (*ftr_del)(ovd_state* ovd, uint64_t item_id);
  // Removal on disk, the package stage and the scanner.
  int (*orphan_children)(ovd_state* ovd, uint64_t parent_id, int kill, const char* path);
  int (*revive_parent_chain)(ovd_state* ovd, item_info* ii);
  int (*remove_fs_item)(ovd_state* ovd, item_info* ii, const char* path, int is_pkg);
  int (*remove_shadow_and_staged_item)(ovd_state* ovd, item_info* ii);
  int (*fsevent)(ovd_state* ovd, const root_info* root, char* path, uint32_t flags);
  // Clients, and the sync engine's re-apply of a local item.
  void (*note_status)(ovd_state* ovd, const item_info* ii, int flags);
  int (*apply_remote_item)(ovd_state* ovd, peer_state* peer, item_info* ii, uint32_t* flags);
  int (*make_item_live_if_ready)(ovd_state* ovd, peer_state* peer, item_info* ii, int flags);
};
coordinated_tasks_services coordinated_tasks_default_services();
// Replaces the table (null: back to the real services). Not for use while tasks run.
void coordinated_tasks_set_services(const coordinated_tasks_services* services);

}  // namespace ovd
