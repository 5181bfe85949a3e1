// Small helpers for tests that put extended attributes on real files.
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "port/xattr.h"

namespace ovd::testing {

using attr_map = std::map<std::string, std::string>;

// True when the folder's file system keeps user attributes of the given size.
inline bool user_xattrs_work(const std::string& dir, size_t size = 16) {
  std::string probe = dir + "/.xattr-probe";
  FILE* f = std::fopen(probe.c_str(), "w");
  if (f == nullptr) return false;
  std::fclose(f);
  std::string value(size, 'p');
  bool ok = ::setxattr(probe.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
  std::remove(probe.c_str());
  return ok;
}

// Every attribute of a file, by name, read through the daemon's own calls.
inline attr_map read_attrs(const std::string& path) {
  attr_map out;
  ssize_t n = ovd::listxattr(path.c_str(), nullptr, 0);
  if (n <= 0) return out;
  std::vector<char> names(static_cast<size_t>(n));
  n = ovd::listxattr(path.c_str(), names.data(), names.size());
  for (ssize_t i = 0; i < n;) {
    std::string name(names.data() + i);
    ssize_t size = ovd::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) ovd::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    out[name] = value;
    i += static_cast<ssize_t>(name.size()) + 1;
  }
  return out;
}

inline int set_attr(const std::string& path, const std::string& name, const std::string& value) {
  return ovd::setxattr(path.c_str(), name.c_str(), value.data(), value.size());
}

}  // namespace ovd::testing
