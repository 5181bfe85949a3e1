#include <atomic>

#include "tracking/fsevents.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "tracking/roots.h"

namespace ovd {

namespace {

// Suffixes (from the last '.') that make a folder a package, compared ignoring case.
const char* const kPackageExtensions[] = {
    ".sld", ".sld-tef", ".leafwrite", ".leafwrite-tef", ".tallyon", ".tallyon-tef",
    ".rtfd", ".app", ".bundle",
};

}  // namespace

bool is_package_name(const char* name, int* weak) {
  if (weak != nullptr) *weak = 0;
  if (name == nullptr) return false;
  if (std::strstr(name, ".weakpkg") != nullptr) {
    if (weak != nullptr) *weak = 1;
    return true;
  }
  if (std::strncmp(name, "com.", 4) == 0 || std::strncmp(name, "org.", 4) == 0) return false;
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  for (const char* ext : kPackageExtensions)
    if (::strcasecmp(dot, ext) == 0) return true;
  return false;
}

bool path_is_unreadable(const char* path) {
  ovd_stat st{};
  if (path == nullptr || OV_LSTAT(path, &st) != 0) return true;
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (S_ISDIR(st.st_mode)) flags |= O_DIRECTORY;
  const int fd = ::open(path, flags);
  if (fd < 0) return errno != ENOENT;
  ::close(fd);
  return false;
}

int start_fsevent_monitor(const root_info* root, ovd_state*, item_info*, uint64_t) {
  OVLOG_ERR("directory watchers are not available (root 0x%016llx)\n",
            static_cast<unsigned long long>(root ? root->root_id : 0));
  return EINVAL;
}

void set_fsevent_monitor_root_id(const root_info* root) {
  OVLOG_ERR("directory watchers are not available (root 0x%016llx)\n",
            static_cast<unsigned long long>(root ? root->root_id : 0));
}

}  // namespace ovd

namespace ovd {
namespace {
std::atomic<int> g_fsevent_stop{0};
}
void set_fsevent_stop_flag(ovd_state*) { g_fsevent_stop.store(1); }
void wait_for_initial_dir_loads(ovd_state*) {}
void stop_fsevent_monitors(ovd_state*) {}
}  // namespace ovd
