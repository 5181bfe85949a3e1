// The daemon's start-up, preferences, main loop and relaunch.
//
// Not built yet: the call below logs that it is not available and fails.
#pragma once

#include <cstdint>

namespace ovd {

// Stores this device's reset token for the account's person id (none: the device's own key),
// for the next start. 0, or -1.
int set_reset_token(const char* person_id, uint64_t token);

}  // namespace ovd
