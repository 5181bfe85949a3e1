// Waiting for a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace ovd::testing {

// Polls cond every millisecond until it holds (true) or the limit has passed (false).
template <typename F>
bool wait_until(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ovd::testing
