#include "e2e/devices.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "support/temp_dir.h"

namespace ovd::testing {

namespace {

std::map<std::string, std::string> user_xattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  const ssize_t len = ::llistxattr(path.c_str(), nullptr, 0);
  if (len <= 0) return out;
  std::string names(static_cast<size_t>(len), '\0');
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    const ssize_t vlen = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(vlen > 0 ? static_cast<size_t>(vlen) : 0, '\0');
    if (vlen > 0) ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    out[name] = value;
  }
  return out;
}

void walk(const std::string& root, const std::string& rel, bool with_digests,
          std::map<std::string, disk_entry>* out) {
  DIR* d = ::opendir(rel.empty() ? root.c_str() : (root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (rel.empty() && name == ".ovd") continue;
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + sub;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone while we looked
    disk_entry entry;
    entry.mode = st.st_mode & 07777;
    entry.xattrs = user_xattrs(path);
    if (S_ISDIR(st.st_mode)) {
      entry.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.type = 'l';
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      entry.digest.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      entry.type = 'f';
      entry.size = st.st_size;
      entry.mtime = st.st_mtim.tv_sec;
      if (with_digests) entry.digest = std::to_string(std::hash<std::string>{}(read_file(path)));
    }
    (*out)[sub] = entry;
    if (entry.type == 'd') walk(root, sub, with_digests, out);
  }
  ::closedir(d);
}

std::string describe(const disk_entry& e) {
  std::ostringstream s;
  s << e.type << " size " << e.size << " mode " << std::oct << e.mode << std::dec << " mtime "
    << e.mtime << " xattrs " << e.xattrs.size() << " digest " << e.digest;
  return s.str();
}

}  // namespace

std::map<std::string, disk_entry> disk_tree(const std::string& root, bool with_digests) {
  std::map<std::string, disk_entry> out;
  walk(root, "", with_digests, &out);
  return out;
}

std::string tree_difference(const std::map<std::string, disk_entry>& a,
                            const std::map<std::string, disk_entry>& b) {
  std::string out;
  for (const auto& [rel, entry] : a) {
    auto it = b.find(rel);
    if (it == b.end())
      out += "only in the first: " + rel + "\n";
    else if (!(it->second == entry))
      out += rel + ": " + describe(entry) + " / " + describe(it->second) + "\n";
  }
  for (const auto& [rel, entry] : b)
    if (a.find(rel) == a.end()) out += "only in the second: " + rel + "\n";
  return out;
}

DeviceSet::DeviceSet(int count) : running_(count, false) {
  for (int i = 0; i < count; ++i) {
    devices_.push_back(std::make_unique<OvdProcess>());
    devices_.back()->set_env("OVD_DISCOVERY_DIR", registry_.path());
    ::mkdir(root(i).c_str(), 0755);
  }
}

std::string DeviceSet::root(int i) const { return devices_[i]->home() + "/root"; }

std::vector<std::string> DeviceSet::args(int i) const {
  std::vector<std::string> a = devices_[i]->unit_test_args("e2e");
  a.insert(a.end(), {"-pass", "shared-secret", "-computername", "device-" + std::to_string(i),
                     "-root", root(i)});
  return a;
}

bool DeviceSet::start(int i, const std::vector<std::string>& extra) {
  std::vector<std::string> a = args(i);
  a.insert(a.end(), extra.begin(), extra.end());
  if (!devices_[i]->start(a)) return false;
  running_[i] = true;
  return devices_[i]->wait_for(kOvdUp);
}

bool DeviceSet::start_all() {
  for (int i = 0; i < size(); ++i)
    if (!start(i)) return false;
  return true;
}

bool DeviceSet::stop(int i) {
  if (!running_[i]) return true;
  running_[i] = false;
  return devices_[i]->signal(SIGTERM) && devices_[i]->exit_code(std::chrono::seconds(60)) == 0;
}

bool DeviceSet::stop_all() {
  bool ok = true;
  for (int i = 0; i < size(); ++i) ok = stop(i) && ok;
  return ok;
}

bool DeviceSet::wait_trees_equal(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Sizes and times first: digests only once those agree.
    bool equal = true;
    for (int pass = 0; pass < 2 && equal; ++pass) {
      const auto first = disk_tree(root(0), pass == 1);
      for (int i = 1; i < size() && equal; ++i)
        if (running_[i] && disk_tree(root(i), pass == 1) != first) equal = false;
    }
    if (equal) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string DeviceSet::outputs() const {
  std::string all;
  for (int i = 0; i < size(); ++i)
    all += "---- device " + std::to_string(i) + "\n" + devices_[i]->output() + "\n";
  return all;
}

}  // namespace ovd::testing
