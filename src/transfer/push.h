// Push notifications from the cloud.
//
// Not available yet: the set-up logs so and succeeds without push.
#pragma once

namespace ovd {
struct ovd_state;
int push_init(ovd_state* ovd);
}  // namespace ovd
