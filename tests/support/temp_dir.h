// A fresh folder per test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace ovd::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (creating it) with the given contents; returns its path.
  std::string write_file(const std::string& rel, const std::string& contents) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Whether anything (a dangling link too) stands at path.
bool path_exists(const std::string& path);

}  // namespace ovd::testing
