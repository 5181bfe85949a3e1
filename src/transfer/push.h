// Push notifications from the cloud service, and the push token that cloud requests carry.
#pragma once

#include <string>

namespace ovd {

struct ovd_state;

// Sets up push notifications. Not available yet: logs so and succeeds without push.
int push_init(ovd_state* ovd);

// The push token as text, or "" when there is none (yet). Never waits without bound.
// Not available yet: logs so and answers "" at once (comes with push notifications).
std::string copy_push_token(ovd_state* ovd);

}  // namespace ovd
