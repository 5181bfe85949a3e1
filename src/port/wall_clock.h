// Whole seconds of the wall clock, read precisely. time() may be served by a coarse clock that
// runs a few milliseconds behind: just after a second begins it still gives the previous one,
// which a deadline placed on that second would miss.
#pragma once

#include <cstdint>

namespace ovd {

// Seconds since 1970 of the system clock, truncated.
uint64_t wall_clock_seconds();
// Milliseconds since 1970 of the system clock.
int64_t wall_clock_milliseconds();

}  // namespace ovd
