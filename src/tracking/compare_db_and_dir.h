// The scanner: compares a folder on disk with its rows in the db and writes the differences.
//
// The scanner is not built yet: scan_dir logs that it is not available and fails.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct root_info;

// Changes counted for a package transaction: of package roots, and inside packages.
struct scan_counters {
  uint32_t pkg_root_changes;
  uint32_t inner_changes;
};

// Scans the folder at path (with the file-level flag, the one file), whose item is parent, in
// the root. relpath (from the root, beginning with '/') is needed for file-level scans. Counters
// and quota_delta are optional. 0, or -1.
int scan_dir(ovd_state* ovd, const root_info* root, item_info* parent, const char* path,
             const char* relpath, uint32_t flags, scan_counters* counters, int64_t* quota_delta);

}  // namespace ovd
