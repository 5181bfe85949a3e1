// The calls that carrying received changes out on disk makes into coordinated I/O, the
// generational store, transfers, the transfer engine, roots and the daemon core, gathered in one
// table so that tests can put fakes in their place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

struct fs_update_services {
  // Coordinated I/O: a rename of the item from one path to another, a delete of the item at
  // path, the pending-read test and the removal of a pending read of a package. 0, or non-zero
  // when nothing was queued.
  int (*schedule_rename)(ovd_state* ovd, item_info* ii, const char* from, const char* to);
  int (*schedule_delete)(ovd_state* ovd, item_info* ii, const char* path);
  int (*has_pending_coordinated_read)(uint64_t item_id);
  int (*remove_pending_coordinated_read)(ovd_state* ovd, uint64_t pkg_root_id);
  // Generational store: the saved mark of a generation, and its removal.
  int (*set_generation_saved_state)(ovd_state* ovd, uint64_t original_id, const char* name,
                                    int saved);
  int (*remove_from_genstore)(ovd_state* ovd, uint64_t original_id, const char* name,
                              uint32_t flags);
  // Transfers: the failed-transfer table, stage paths, moving a file aside into purgatory (the
  // item the file belongs to, 0 when none is known), and the metadata of a received folder.
  int (*remove_failed_transfer)(ovd_state* ovd, const item_info* ii, peer_state* peer);
  int (*ftr_stage_path)(ovd_state* ovd, uint64_t item_id, uint64_t root_id, char* buf,
                        size_t size);
  int (*ftr_remove)(ovd_state* ovd, uint64_t item_id, const char* path);
  int (*strip_xattrs)(const char* path);
  int (*apply_metadata_blob)(ovd_state* ovd, item_info* ii, const char* path);
  // The transfer engine, on ovd->ftr_engine.
  int (*ftr_add)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
  int (*ftr_del)(ovd_state* ovd, uint64_t item_id);
  // The rest of this module: file attributes, and the orphaning of a dead folder's children.
  int (*update_file_attributes)(ovd_state* ovd, const char* path, int db_flags, item_info* ii);
  int (*orphan_children)(ovd_state* ovd, uint64_t parent_id, int kill, const char* path);
  // Roots and clients.
  int (*local_path_from_abstract)(ovd_state* ovd, peer_state* owner, const char* abstract,
                                  char* buf, size_t size);
  int (*start_root)(ovd_state* ovd, item_info* root, uint64_t last_event_id);
  int (*add_nested_root)(ovd_state* ovd, item_info* root, const char* path);
  int (*notify_config_activity)(ovd_state* ovd);
  // The sync engine: a generation of the item is dropped.
  int (*kill_generation)(ovd_state* ovd, item_info* ii);
};

// The real services.
fs_update_services fs_update_default_services();
// The table in use.
const fs_update_services& fs_update_current_services();
// Replaces the table (null: back to the real services). Not for use while updates run.
void fs_update_set_services(const fs_update_services* services);

}  // namespace ovd
