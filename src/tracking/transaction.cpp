#include "tracking/transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "sync/id_counters.h"
#include "sync/quota.h"
#include "daemon/ovd_state.h"
#include "platform/omnivel/ftr.h"
#include "tracking/roots.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Empties the folder open at dfd (entries only), never through a link.
void cleanup_at(int dfd, const std::string& path) {
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    OVLOG_ERR("failed to opendir %s (%s)\n", path.c_str(), std::strerror(errno));
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string child = path + "/" + e->d_name;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int cfd = ::openat(::dirfd(d), e->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd >= 0) cleanup_at(cfd, child);
      ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR);
    } else {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

int engine_add(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]) {
  return omnivel::ftr_add(ovd->ftr_engine, item_id, checksum);
}

transaction_services g_svc = transaction_default_services();

struct import_ctx {
  ovd_state* ovd;
  item_info* loser;
  int db_flags;
  fsinfo_stat_cb stat_cb;
  uint64_t total = 0;
};

int import_dir_from_gen_store(import_ctx& c, const std::string& dir, uint64_t parent_id) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    OVLOG_ERR("failed to open \"%s\" (%s)\n", dir.c_str(), std::strerror(errno));
    return -1;
  }
  int rc = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    item_info ii{};
    ii.item_id = next_change_id(c.ovd);
    ii.filename = ::strdup(e->d_name);
    ii.parent_id = parent_id;
    ii.pkg_root_id = c.loser->item_id;
    ii.state = kStateInPkg;
    ii.type_id = 1;
    if (ii.filename == nullptr ||
        copy_item_info_fields(kFieldMemberships, c.loser, &ii) != 0) {
      free_item_info_fields(&ii);
      rc = -1;
      break;
    }
    OVLOG_DEBUG("created item 0x%016llx named \"%s\" in pkg loser 0x%016llx\n", ull{ii.item_id},
                e->d_name, ull{c.loser->item_id});
    const std::string p = dir + "/" + e->d_name;
    if (update_item_fsinfo(c.ovd, &ii, nullptr, nullptr, p.c_str(), c.stat_cb) != 0) {
      OVLOG_ERR("failed updating fsinfo for 0x%016llx at \"%s\"", ull{ii.item_id}, p.c_str());
      free_item_info_fields(&ii);
      continue;
    }
    c.total += ii.size;
    OVLOG_DEBUG("updated 0x%016llx with size %llu at \"%s\"\n", ull{ii.item_id}, ull{ii.size},
                p.c_str());
    const bool is_dir = (ii.mode & kModeTypeMask) == kModeDir;
    if (!is_dir || (ii.state & kStatePkgRoot)) ii.owner_id = c.loser->owner_id;
    ii.last_editor_id = c.loser->last_editor_id;
    ii.root_id = c.loser->root_id;
    ii.change_id = ii.item_id;
    if (iidb_insert_item(c.ovd, &ii) == 0) {
      set_last_valid_change_id(c.ovd, ii);
      if (!is_dir) g_svc.ftr_add(c.ovd, ii.item_id, ii.checksum);
      if (is_dir) import_dir_from_gen_store(c, p, ii.item_id);
    }
    free_item_info_fields(&ii);
  }
  ::closedir(d);
  return rc;
}

}  // namespace

transaction_services transaction_default_services() {
  transaction_services s{};
  s.ftr_add = engine_add;
  return s;
}

void transaction_set_services(const transaction_services* s) {
  g_svc = s != nullptr ? *s : transaction_default_services();
}

void cleanup_dir(const char* path) {
  OVLOG_DEBUG("cleaning up %s\n", path);
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    OVLOG_ERR("failed to opendir %s (%s)\n", path, std::strerror(errno));
    // A link in the place of the folder goes itself; what it points at stays.
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) omnivel::OVUnlink(path);
    return;
  }
  cleanup_at(fd, path);
  omnivel::OVRmdir(path);
}

int locate_moved_item(ovd_state* ovd, const item_info* ii) {
  char root[OVD_PATH_MAX];
  if (path_for_root_id(ovd, ii->root_id, root, sizeof root) <= 0) {
    OVLOG_ERR("can't locate 0x%016llx: can't get path for root 0x%016llx\n", ull{ii->item_id},
              ull{ii->root_id});
    return -1;
  }
  struct stat st;
  if (::stat(root, &st) != 0) {
    OVLOG_ERR("can't locate 0x%016llx: can't stat root 0x%016llx at '%s' (%s)\n",
              ull{ii->item_id}, ull{ii->root_id}, root, std::strerror(errno));
    return -1;
  }
  errno = ENOENT;
  OVLOG_DEBUG("can't locate 0x%016llx (%s)\n", ull{ii->item_id}, std::strerror(errno));
  return -1;
}

int import_pkg_from_gen_store(ovd_state* ovd, const char* path, item_info* root, int db_flags,
                              fsinfo_stat_cb stat_cb) {
  import_ctx c{ovd, root, db_flags, stat_cb};
  if (import_dir_from_gen_store(c, path, root->item_id) != 0) return -1;
  if (c.total != 0) {
    root->size = c.total;
    track_file_change(ovd, root, static_cast<int64_t>(c.total), 0,
                      static_cast<int64_t>(c.total));
  }
  return 0;
}

}  // namespace ovd
