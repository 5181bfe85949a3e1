/*
 * Hooks the process-wide log observer and raises every level while the object lives, then restores
 * the saved levels.
 */
#include "support/log_capture.h"

#include "platform/omnivel/log.h"

namespace ovd::testing {

LogCapture::LogCapture() {
  for (int f = 0; f < omnivel::kLogFacilityCount; ++f) saved_levels_[f] = omnivel::gLogLevels[f];
  omnivel::log_set_all_levels(omnivel::kLogDebug);
  omnivel::log_set_observer([this](int, int, std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    // The view is copied, as the line has to outlast the call.
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  // Removed before the members go, because the observer captures this. Lines logged while the
  // levels are restored are not collected.
  omnivel::log_set_observer({});
  for (int f = 0; f < omnivel::kLogFacilityCount; ++f) omnivel::log_set_level(f, saved_levels_[f]);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace ovd::testing
