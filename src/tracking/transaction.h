// Package transactions through the stage: a package's next version is built in the root's ftr
// folder from its staged members and hard links of the unchanged live ones, then swapped in
// whole; the old version goes. Also the unstaging of members when a transaction ends, removing
// trees left in the stage, and turning a loser package kept in the generational store into items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracking/fsinfo.h"

namespace ovd {

struct item_info;
struct ovd_state;

// Puts the members of the package folder at path (a generation in the store) into the db under
// the package root record, whose size becomes their total (added to the quota). db_flags: db
// flags; stat_cb: the status call for paths in the store (null: the checked one). 0, or -1.
int import_pkg_from_gen_store(ovd_state* ovd, const char* path, item_info* root, int db_flags,
                              fsinfo_stat_cb stat_cb);

// Removes the tree at path. Links are never followed: a link inside is unlinked itself, and a
// link at path is no folder to clean. Individual failures are not reported.
void cleanup_dir(const char* path);

// Where an item's file went when it is not where the db says. No search is made: always -1
// with errno ENOENT (or the error of the root's status call).
int locate_moved_item(ovd_state* ovd, const item_info* ii);

// Makes the package live at live_path once all its members have arrived. A member that cannot
// be placed fails the build: the live version stays and the stage is kept for the next attempt.
// A conflict generation goes into the generational store instead. 0, or non-zero.
int make_pkg_live(ovd_state* ovd, item_info* root, const char* live_path, int db_flags);
// Builds the package's next version at stage_path. 0; 12 when the walk cannot start; -1 when a
// member could be neither linked, copied nor moved in.
int build_package_in_stage(ovd_state* ovd, const char* stage_path, item_info* root,
                           int db_flags);
// Ends a member's stay in the stage: shadow row, not-live-yet and staged go (a weak package's
// member is made live on its own). 0, or -1 when the state could not be written.
int real_unstage_item_cb(ovd_state* ovd, item_info* ii, int db_flags);
// Removes the staged file and shadow row of the item (of every member, for a package root).
// With a mask, the state field is marked in it for the caller to write. 0.
int remove_shadow_and_staged_item(ovd_state* ovd, item_info* ii, int db_flags, uint64_t* mask);

// Services of other modules, replaceable by tests.
struct transaction_services {
  int (*ftr_dir_for_root)(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);
  int (*ftr_add)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
  int (*ftr_del)(ovd_state* ovd, uint64_t item_id);
  int (*ftr_remove)(ovd_state* ovd, uint64_t item_id, const char* path);
  int (*update_file_attributes)(ovd_state* ovd, const char* path, int db_flags, item_info* ii);
  int (*make_item_live)(ovd_state* ovd, item_info* ii, const char* stage_path,
                        const char* live_path, int db_flags);
  int (*put_file_in_gen_store)(ovd_state* ovd, item_info* loser, const char* path,
                               const char* name, const char* computer_name, int64_t mtime,
                               int mode);
  // File operations, so that tests can make one fail.
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* existing, const char* new_name);
};
transaction_services transaction_default_services();
// Replaces the table (null: the real services).
void transaction_set_services(const transaction_services* s);

}  // namespace ovd
