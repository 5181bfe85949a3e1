// Collection configuration.
//
// Not available yet: the call logs so and fails.
#pragma once

namespace ovd {
struct ovd_state;
// Recreates the default collection on the documents folder. 0, or -1.
int resetup_default_collection(ovd_state* ovd);
}  // namespace ovd
