// An item's file-system info: the one routine that brings an item record in line with the file
// at a path (status, synced extended attributes, content checksum), and keeps what hangs on the
// item's data in step with it: the last-editor id, the transfer engine's list of servable data
// and the quota. Also the item's extended-attribute blob in the db.
#pragma once

#include <cstdint>

#include "port/ovd_files.h"

namespace ovd {

struct item_info;
struct ovd_state;
namespace omnivel {
struct ftr_engine;
}

// Status of a path; 0, or -1 with errno.
using fsinfo_stat_cb = int (*)(const char* path, ovd_stat* st);

// The default status callback: the checked status call that does not follow links.
int compare_lstat_cb(const char* path, ovd_stat* st);

// Refreshes ii from the file at path and ORs the changed-field bits it found into *mask (mask
// may be null). A size change goes into *quota_delta when given, else to the quota. stat_cb
// null means compare_lstat_cb. 0; the errno of a failed status call; the result of a failed
// checksum (-1, or EISDIR for a folder where a file was expected). On failure errno says why
// (ENOENT: nothing is there any more), the checksum is zero, *mask is untouched and the record
// may be partly refreshed.
// fd, when not -1, is a descriptor of the file at path that the caller opened (checksum_open)
// and closes: the status, the attribute test and the content are then read from it, and
// stat_cb is not used.
int update_item_fsinfo(ovd_state* ovd, item_info* ii, uint64_t* mask, int64_t* quota_delta,
                       const char* path, fsinfo_stat_cb stat_cb, int fd = -1);

// Makes the item's blob from the file at path and stores it when it changed (mask gets
// ea-size); a file without synced attributes loses meta and its stored blob (mask gets state
// and ea-size). A blob that cannot be made is logged and changes nothing. fd, when not -1, is a
// descriptor of the file at path: the blob is made from it.
void update_metadata_blob_for_item(ovd_state* ovd, const char* path, uint64_t* mask,
                                   item_info* ii, int fd = -1);

// The services of other subsystems that the refresh calls, so that tests can record them.
struct fsinfo_services {
  int (*ftr_add)(omnivel::ftr_engine* engine, uint64_t item_id, const uint8_t checksum[21]);
  int (*ftr_del)(omnivel::ftr_engine* engine, uint64_t item_id);
  int (*track_file_change)(ovd_state* ovd, const item_info* item, int64_t delta_used,
                           int64_t delta_reserved, int64_t delta_total);
};

fsinfo_services fsinfo_default_services();
// Replaces the table (null: back to the real services). Not for use while refreshes run.
void fsinfo_set_services(const fsinfo_services* services);

}  // namespace ovd
