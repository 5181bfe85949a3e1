// Path rules: which paths under the roots are left out of syncing.
//
// The rules are not built yet: the call below logs that it is not available and answers that the
// path is excluded, so that nothing acts on a path the rules were not asked about.
#pragma once

#include <cstdint>

namespace ovd {

struct ovd_state;

// Non-zero when the rules exclude the absolute path. Otherwise 0, with *root_id the root the path
// lies under (0 for none) and *relpath pointing into path at the '/' that begins the path
// relative to that root.
int fullpath_is_excluded(const char* path, ovd_state* ovd, uint64_t* root_id,
                         const char** relpath);

}  // namespace ovd
