#include "port/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/wait.h"

namespace ovd::testing {
namespace {

uint64_t precise_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Right after a second of the precise clock begins, the seconds read already name it: a deadline
// placed just after the boundary sees the new second. A coarse clock would still give the old
// one for a few milliseconds.
TEST(WallClockTest, ANewSecondIsSeenAsSoonAsItBegins) {
  // Three boundaries: a coarse clock lags at most of them.
  for (int round = 0; round < 3; ++round) {
    const uint64_t start = precise_seconds();
    uint64_t precise = 0;
    ASSERT_TRUE(wait_until([&] { return (precise = precise_seconds()) > start; },
                           std::chrono::seconds(5)));
    // Read after the precise clock crossed: the reading may not name an earlier second.
    EXPECT_GE(wall_clock_seconds(), precise);
  }
}

}  // namespace
}  // namespace ovd::testing
