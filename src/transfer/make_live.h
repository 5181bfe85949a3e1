// Making received data the user's file: a staged download replaces the live file after a check
// for a local edit made meanwhile, whichever version loses is kept in the generational store, and
// files that are removed or replaced move aside into their root's purgatory.
//
// No version is lost on the way: when a losing version cannot be kept, nothing goes live and the
// item stays staged for a later coordinated write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;
struct root_info;

// Db flag of the coordinated write's go-live: the caller already decided about the shadow row.
constexpr int kLiveFromCoordinatedWrite = 0x800;
// Siblings of a hard-link group linked in one step.
constexpr size_t kMaxSiblingHardlinks = 128;

// Schedules the coordinated work that puts a received item in place on disk: a fault waiting for
// a rename is renamed from its shadow row's path, anything else gets a coordinated file update.
// 0 when scheduled, non-zero when scheduling failed.
int make_item_live_if_ready(ovd_state* ovd, peer_state* peer, item_info* ii, int flags);

// The go-live core for the master item ii at live_path, its data staged at staged_path (may be
// null when nothing is staged). 0 when the item is live or its local edit was kept; non-zero
// when nothing could go live without losing a version (the item stays staged).
int make_items_live_for_master(ovd_state* ovd, item_info* ii, const char* live_path,
                               int db_flags, peer_state* peer, const char* staged_path);

// Puts the item itself in place (a folder's attributes, a staged file renamed onto the live
// path). Failures recover the item (orphaned, or fetched again). Always 0.
int make_item_live(ovd_state* ovd, peer_state* peer, item_info* ii, const char* live_path,
                   int db_flags, const char* staged_path);

// Clears the transfer and conflict bits of an item now live, drops its shadow row, and links the
// siblings of its hard-link group that still need creating. 0, or -1 when the write failed.
int update_file_after_it_was_made_live(ovd_state* ovd, const char* live_path, int db_flags,
                                       item_info* ii, peer_state* peer);

// Whether the version of ii (with other_checksum when given, else its own) still has to be saved
// as a conflict loser of its original. 1 yes, 0 no.
int needs_conflict_loser(ovd_state* ovd, int db_flags, item_info* ii,
                         const uint8_t* other_checksum);

// Moves the staged file of the loser into its original's generational store. 0, or -1 (the
// staged file stays).
int move_downloaded_file_to_genstore(ovd_state* ovd, int db_flags, item_info* loser,
                                     const char* staged_path);

// The siblings of a hard-link group that still need creating, collected by
// get_sibling_hardlinks_that_need_create (an iteration callback over the group's rows).
struct sibling_hardlinks {
  uint64_t self = 0;
  std::vector<uint64_t> ids;
};
int get_sibling_hardlinks_that_need_create(void* ctx, item_info* ii);

// Moves the file at path aside into its root's purgatory (a file with other links, or one not
// live yet, is unlinked instead), then strips its extended attributes. 0, or -1.
int ftr_remove(ovd_state* ovd, item_info* ii, const char* path);
// The same for a file of the item with that id; without its row there is no purgatory name and
// the file stays where it is (-1).
int ftr_remove_item_id(ovd_state* ovd, uint64_t item_id, const char* path);
// Hard-links a regular file into its purgatory name so that its data outlives its replacement;
// without a purgatory name the path is unlinked. 0, or -1.
int ftr_save_with_link(item_info* ii, const char* path, ovd_state* ovd);

// The services of other subsystems that going live calls, so that tests can put fakes in place.
struct make_live_services {
  // Coordinated I/O.
  int (*schedule_file_update)(ovd_state* ovd, item_info* ii, peer_state* peer, int db_flags);
  int (*schedule_rename)(ovd_state* ovd, item_info* ii, const char* from, const char* to);
  int (*has_pending_coordinated_read)(uint64_t item_id);
  int (*schedule_fsevent_in_coordinated_read)(ovd_state* ovd, uint64_t pkg_id,
                                              const root_info* root, const char* path,
                                              uint32_t flags, int db_flags);
  // Transfers and the engine.
  int (*ftr_schedule_get)(ovd_state* ovd, peer_state* peer, item_info* ii, int db_flags);
  int (*schedule_sync)(ovd_state* ovd, peer_state* peer, int db_flags);
  int (*related_file_pending_ftr)(ovd_state* ovd, item_info* ii, int db_flags);
  int (*ftr_add)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
  int (*ftr_del)(ovd_state* ovd, uint64_t item_id);
  // Packages go live through their stage.
  int (*make_pkg_live)(ovd_state* ovd, peer_state* peer, item_info* root, const char* live_path,
                       int db_flags);
  // The sync engine and the file system updates.
  int (*track_file_change)(ovd_state* ovd, const item_info* item, int64_t delta_used,
                           int64_t delta_reserved, int64_t delta_total);
  int (*kill_children_of_dir)(item_info* folder, ovd_state* ovd, uint32_t flags,
                              int64_t* quota_acc);
  int (*update_file_attributes)(ovd_state* ovd, const char* path, int db_flags, item_info* ii);
};
make_live_services make_live_default_services();
// Replaces the table (null: back to the real services). Not for use while items go live.
void make_live_set_services(const make_live_services* services);

}  // namespace ovd
