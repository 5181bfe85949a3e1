// Package transactions through the stage: removing trees left in the stage, and turning a loser
// package kept in the generational store into items.
//
// Not built yet: building a package's next version in the stage and swapping it in, and the
// unstaging of members when a transaction ends.
#pragma once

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

// Services of other modules, replaceable by tests.
struct transaction_services {
  int (*ftr_add)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
};
transaction_services transaction_default_services();
// Replaces the table (null: the real services).
void transaction_set_services(const transaction_services* s);

}  // namespace ovd
