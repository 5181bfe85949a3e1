// Package transactions through the stage.
//
// Not available yet: importing a package from the generational store fails.
#pragma once

#include "tracking/fsinfo.h"

namespace ovd {

struct item_info;
struct ovd_state;

// Puts the members of the package folder at path (a generation in the store) into the db under
// the package root record. flags: db flags; stat_cb: the status call for paths in the store
// (null: the checked one). 0, or -1.
int import_pkg_from_gen_store(ovd_state* ovd, const char* path, item_info* root, int flags,
                              fsinfo_stat_cb stat_cb);

}  // namespace ovd
