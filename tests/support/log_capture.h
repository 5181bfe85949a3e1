// Collects the log lines written while it lives, with every facility at debug level.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace ovd::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line contains text.
  bool contains(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int saved_levels_[8];
};

}  // namespace ovd::testing
