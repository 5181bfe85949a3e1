/*
 * Both functions read the system clock and cut its time since the epoch to a whole unit, so
 * results can step backwards when it is adjusted.
 */
#include "port/wall_clock.h"

#include <chrono>

namespace ovd {

uint64_t wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

int64_t wall_clock_milliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace ovd
