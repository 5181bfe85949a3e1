// The daemon in the role of the emulated cloud peer: what start-up does once the daemon state's
// emulated-cloud flag is set.
#pragma once

namespace ovd {

struct ovd_state;

// Nothing (0) while the flag is clear. Otherwise this device's peer record gets the nimbrel and
// fake-nbl flags and, unless OVD_NO_IIPROXY is set in the environment, the item cache is made.
// With run_self_test the cache's built-in test runs afterwards (on a db of its own) and its
// result is returned: 0, or -1. -1 also when this device has no peer record or the cache cannot
// be made.
int ovd_start_emulated_cloud(ovd_state* ovd, bool run_self_test);

}  // namespace ovd
