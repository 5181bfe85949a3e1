// Running a check as an unprivileged user: the tests run as root, for whom permission bits
// stop nothing.
#pragma once

#include <functional>
#include <string>

namespace ovd::testing {

struct UnprivilegedRun {
  bool ran = false;    // false: no unprivileged user could be had (see output)
  std::string output;  // what the check returned, or why it did not run or did not finish
};

// Runs check in a forked child. A root process drops to the user and group "nobody" (65534)
// there first; any other process runs the check as itself. A check that does not finish within
// the limit, or a gtest failure inside the child, shows in output.
UnprivilegedRun run_unprivileged(const std::function<std::string()>& check,
                                 unsigned limit_seconds = 20);

// The same with only the effective uid changed: a root process keeps its real and saved uid 0
// and file access as root (the file-system uid), so that what it reaches is decided by whoever
// checks the effective uid, not by permission bits. Any other process runs the check as itself.
UnprivilegedRun run_with_other_effective_uid(const std::function<std::string()>& check,
                                             unsigned limit_seconds = 20);

}  // namespace ovd::testing
