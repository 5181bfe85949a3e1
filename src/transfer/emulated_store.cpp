#include "transfer/emulated_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "daemon/ovd_state.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "sync/cloud_commands.h"
#include "sync/peer.h"

namespace ovd {

namespace {

using ull = unsigned long long;

std::string store_dir_path(const ovd_state* ovd) {
  return ovd->data_dir + "/" + kEmulatedStoreDir;
}

bool is_zero(const uint8_t* c) {
  for (int i = 0; i < 21; ++i)
    if (c[i] != 0) return false;
  return true;
}

}  // namespace

bool emulated_store_active(ovd_state* ovd) {
  peer_state* me = ovd != nullptr ? ovd->this_peer : nullptr;
  if (me == nullptr) return false;
  std::lock_guard<std::mutex> g(me->lock);
  return (me->flags & kPeerFakeNbl) != 0;
}

int emulated_store_dir(ovd_state* ovd, char* buf, size_t size) {
  if (ovd->data_dir.empty()) return -1;
  const std::string dir = store_dir_path(ovd);
  if (dir.size() >= size) return -1;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    OVLOG_ERR("can't make the store folder '%s' (%s)\n", dir.c_str(), std::strerror(errno));
    return -1;
  }
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    OVLOG_ERR("'%s' is not a folder\n", dir.c_str());
    return -1;
  }
  std::memcpy(buf, dir.c_str(), dir.size() + 1);
  return static_cast<int>(dir.size());
}

int emulated_store_file(ovd_state* ovd, const uint8_t checksum[21], std::string* out) {
  if (ovd->data_dir.empty() || checksum == nullptr || is_zero(checksum)) return -1;
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 21; ++i) {
    name.push_back(kHex[checksum[i] >> 4]);
    name.push_back(kHex[checksum[i] & 15]);
  }
  *out = store_dir_path(ovd) + "/" + name;
  return 0;
}

int emulated_store_keep(ovd_state* ovd, const uint8_t checksum[21], const char* path) {
  std::string target;
  if (path == nullptr || emulated_store_file(ovd, checksum, &target) != 0) return -EINVAL;
  // Only the engine's own work files, which it builds in the store folder, are taken in.
  const std::string dir = store_dir_path(ovd) + "/";
  if (std::strncmp(path, dir.c_str(), dir.size()) != 0 ||
      std::strchr(path + dir.size(), '/') != nullptr) {
    OVLOG_ERR("'%s' is not a work file of the store: not kept\n", path);
    return -EXDEV;
  }
  struct ::stat st {};
  if (::lstat(path, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (::chmod(path, 0600) != 0 || ::rename(path, target.c_str()) != 0) {
    const int err = errno;
    OVLOG_ERR("can't keep '%s' as '%s' (%s)\n", path, target.c_str(), std::strerror(err));
    return -err;
  }
  OVLOG_DEBUG("kept %llu bytes as '%s'\n", static_cast<ull>(st.st_size), target.c_str());
  return 0;
}

int emulated_store_open(ovd_state* ovd, const item_info* ii, int* fd) {
  *fd = -1;
  std::string file;
  if (emulated_store_file(ovd, ii->checksum, &file) != 0) {
    OVLOG_ERR("item 0x%016llx has no checksum to find its data by\n",
              static_cast<ull>(ii->item_id));
    return -1;
  }
  *fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (*fd < 0) {
    OVLOG_ERR("no stored data for 0x%016llx at '%s' (%s)\n", static_cast<ull>(ii->item_id),
              file.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

void emulated_store_transfer_ended(ovd_state* ovd, uint64_t item_id) {
  if (nbl_forget_wanted_item(ovd, item_id) == 0)
    OVLOG_DEBUG("freed the wanted slot of 0x%016llx\n", static_cast<ull>(item_id));
}

}  // namespace ovd
