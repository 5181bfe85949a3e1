#include "tracking/fs_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "sync/id_counters.h"
#include "sync/quota.h"
#include "tracking/coordinated_io.h"
#include "tracking/fsinfo.h"
#include "tracking/genstore.h"
#include "tracking/item_lock.h"
#include "tracking/roots.h"
#include "transfer/make_live.h"

namespace ovd {

namespace {

using ull = unsigned long long;

int lock_flag(int db_flags) { return db_flags & IIDB_LOCK_HELD; }

const char* kind_of(mode_t mode) { return S_ISDIR(mode) ? "dir" : "file"; }

// A package root leaves for the purge under its dead name in the root's ftr folder; an older
// entry of that name steps aside first. 0, or an errno code.
int move_to_dead_name(ovd_state* ovd, const item_info* ii, const char* path, std::string* out) {
  char dead[OVD_PATH_MAX];
  const int len = ftr_dir_for_root(ovd, ii->root_id, dead, sizeof dead);
  if (len < 0) {
    OVLOG_ERR("Couldn't find ftr_dir for root 0x%016llx\n", ull{ii->root_id});
    return ENOENT;
  }
  const int n = std::snprintf(dead + len, sizeof dead - static_cast<size_t>(len),
                              "/dead-0x%016llx", ull{ii->item_id});
  if (n < 0 || static_cast<size_t>(len + n) >= sizeof dead) return ENAMETOOLONG;
  std::random_device rd;
  for (int tries = 0; OV_RENAME(path, dead) != 0; ++tries) {
    const int e = errno;
    if (e != EEXIST || tries > 16) {
      OVLOG_ERR("*** failed to remove item-id 0x%016llx from %s to %s (%s)\n", ull{ii->item_id},
                path, dead, std::strerror(e));
      return e;
    }
    char older[OVD_PATH_MAX];
    const int m = std::snprintf(older, sizeof older, "%s.0x%.8lx", dead,
                                static_cast<unsigned long>(rd()));
    if (m < 0 || static_cast<size_t>(m) >= sizeof older) return ENAMETOOLONG;
    OV_RENAME(dead, older);
  }
  OVLOG_DEBUG("moved item-id 0x%016llx from (%s -> %s).  now removing it.\n", ull{ii->item_id},
              path, dead);
  *out = dead;
  return 0;
}

bool in_private_folder(const char* path) { return std::strstr(path, "/.ovd/") != nullptr; }

}  // namespace

int update_file_attributes(ovd_state* ovd, const char* path, int db_flags, item_info* ii) {
  int fd = ovd_open_rw_or_ro(path, 0);
  bool opened_up = false;
  struct ::stat before {};
  if (fd < 0 && (errno == EACCES || errno == EPERM) && ::lstat(path, &before) == 0 &&
      ::chmod(path, 0700) == 0) {
    opened_up = true;
    fd = ovd_open_rw_or_ro(path, 0);
  }
  if (fd < 0) {
    const int e = errno;
    if (opened_up) ::chmod(path, before.st_mode & 07777);
    OVLOG_ERR("open 0x%016llx at '%s' failed (%s)\n", ull{ii->item_id}, path, std::strerror(e));
    return -1;
  }
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    OVLOG_ERR("stat 0x%016llx at '%s' failed (%s)\n", ull{ii->item_id}, path,
              std::strerror(errno));
    st.st_mode = 0;
  } else if (st.st_ino != ii->file_id) {
    ii->file_id = st.st_ino;
    if (iidb_update_item(ovd, ii, kFieldFileId, lock_flag(db_flags)) != 0)
      OVLOG_ERR("failed saving file-id %llu for 0x%016llx at '%s' to the iidb\n",
                ull{ii->file_id}, ull{ii->item_id}, path);
  }
  bool failed = false;
  struct ::timeval times[2] = {{static_cast<time_t>(ii->mtime), 0},
                               {static_cast<time_t>(ii->mtime), 0}};
  if (::futimes(fd, times) != 0) {
    OVLOG_ERR("futimes 0x%016llx at '%s' failed (%s)\n", ull{ii->item_id}, path,
              std::strerror(errno));
    failed = true;
  }
  // Only permission bits travel: set-id and sticky bits from a peer are never applied.
  const mode_t want = ii->mode & 0777;
  const mode_t had = (opened_up ? before.st_mode : st.st_mode) & 07777;
  if (want != (st.st_mode & 07777) || opened_up) {
    if (::fchmod(fd, want) != 0) {
      OVLOG_ERR("fchmod 0x%016llx at '%s' failed (%s)\n", ull{ii->item_id}, path,
                std::strerror(errno));
      failed = true;
    } else {
      char from[8], to[8];
      std::snprintf(from, sizeof from, "%04o", static_cast<unsigned>(had));
      std::snprintf(to, sizeof to, "%04o", static_cast<unsigned>(want));
      OVLOG_DEBUG("updated permissions from %s to %s and mtime to %llu on %s 0x%016llx at '%s' "
                  "f:%llu\n",
                  from, to, ull(ii->mtime), kind_of(st.st_mode), ull{ii->item_id}, path,
                  ull{ii->file_id});
    }
  }
  // The mode opened only so that the file could be written goes back when the update failed.
  if (failed && opened_up) ::fchmod(fd, before.st_mode & 07777);
  ::close(fd);
  return 0;
}

void remove_unsynced_turds(const char* path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path), ::closedir);
  if (!d) return;
  const int dfd = ::dirfd(d.get());
  while (dirent* de = ::readdir(d.get())) {
    if (std::strcmp(de->d_name, ".DS_Store") != 0) continue;
    struct ::stat st {};
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
      continue;
    OVLOG_DEBUG("removing non-synced turd: %s/%s\n", path, de->d_name);
    if (::unlinkat(dfd, de->d_name, 0) != 0)
      OVLOG_ERR("failed unlinking %s/%s (%s)\n", path, de->d_name, std::strerror(errno));
  }
}

int remove_fs_item(ovd_state* ovd, item_info* ii, int kill, const char* path) {
  if (ii->state & kStateRootDir) {
    OVLOG_WARN("asked to remove item 0x%016llx @ %s. refusing because it is a root!\n",
               ull{ii->item_id}, path);
    return EPERM;
  }
  if ((ii->state & kStateInPkg) && !in_private_folder(path)) {
    OVLOG_WARN("asked to remove item 0x%016llx @ %s. refusing because it is in a live pkg!\n",
               ull{ii->item_id}, path);
    return EPERM;
  }
  remove_all_generations(ovd, ii->item_id, 0);
  struct ::stat st {};
  if (::lstat(path, &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) {
    int rc = 0;
    if (ii->state & (kStateFault | kStateNeedsFtr | kStateFailedFtr)) {
      if (omnivel::OVUnlink(path) != 0) {
        rc = errno;
        OVLOG_ERR("failed unlinking 0x%016llx at \"%s\" (%s)\n", ull{ii->item_id}, path,
                  std::strerror(rc));
      }
    } else if (ftr_remove(ovd, ii, path) != 0) {
      rc = errno != 0 ? errno : EIO;
    }
    if (rc == 0) omnivel::ftr_del(ovd->ftr_engine, ii->item_id);
    return rc;
  }
  if (S_ISDIR(st.st_mode) && (ii->state & kStatePkgRoot)) {
    std::string dead;
    const int rc = move_to_dead_name(ovd, ii, path, &dead);
    if (rc != 0) return rc;
    orphan_children_after_parent_died(ovd, ii->item_id, 1, dead.c_str());
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    bool removed = ::rmdir(path) == 0;
    if (!removed) {
      remove_unsynced_turds(path);
      removed = ::rmdir(path) == 0;
    }
    if (!removed && errno == ENOTEMPTY) {
      orphan_children_after_parent_died(ovd, ii->item_id, kill, path);
      removed = ::rmdir(path) == 0;
    }
    if (!removed) {
      const int e = errno;
      OVLOG_ERR("failed to rmdir \"%s\" (%s)\n", path, std::strerror(e));
      return e;
    }
    OVLOG_DEBUG("removed directory \"%s\"\n", path);
    return 0;
  }
  OVLOG_ERR("don't know what to do with item-id 0x%016llx (it's not a file or dir: %s)\n",
            ull{ii->item_id}, path);
  return EINVAL;
}

int orphan_children_after_parent_died(ovd_state* ovd, uint64_t parent_id, int kill,
                                      const char* path) {
  uint32_t count = 0;
  // A child whose own delete is still to come is shadowed: its name and data are the shadow's,
  // but whether it is gone is the live row's to say.
  item_info* kids = get_children_of_parent_id(
      ovd, parent_id, IIDB_ITER_WITH_DEAD | IIDB_ITER_KEEP_LIVE_STATE, &count);
  int result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    item_info* child = &kids[i];
    const bool gone = child->state & (kStateDead | kStateLacksPerms);
    if (!kill && (((child->state & kStatePkgRoot) && has_pending_coordinated_read(child->item_id)) ||
                  !gone)) {
      result = EEXIST;
      continue;
    }
    if ((child->state & kStateDead) && !(child->state & kStatePendingDelete) &&
        !(child->state & (kStateOrphan | kStateLacksPerms)))
      continue;
    const char* name = child->local_filename != nullptr ? child->local_filename : child->filename;
    if (name == nullptr) continue;
    std::string p = std::string(path) + "/" + name;
    if (p.size() >= OVD_PATH_MAX) {
      OVLOG_ERR("0x%016llx's path is too long: %d needed, has %d: \"%s\"\n",
                ull{child->item_id}, static_cast<int>(p.size() + 1), static_cast<int>(OVD_PATH_MAX), p.c_str());
      result = ENAMETOOLONG;
      continue;
    }
    OVLOG_DEBUG("orphaning %s\n", p.c_str());
    take_item_lock(ovd, child);
    struct ::stat st {};
    int rc = 0;
    if (::lstat(p.c_str(), &st) == 0)
      rc = remove_fs_item(ovd, child, (kill || (child->state & kStatePkgRoot)) ? 1 : 0, p.c_str());
    if (rc != 0) {
      result = rc;
    } else {
      if (!(child->state & kStateDead)) {
        track_file_deletion(ovd, child);
        child->state |= kStateOrphan | kStateNotLiveYet;
        OVLOG_DEBUG("orphaning item 0x%016llx at \"%s\"\n", ull{child->item_id}, p.c_str());
      } else {
        child->state &= ~kStateDataDropped;
        OVLOG_DEBUG("finished killing item 0x%016llx at \"%s\"\n", ull{child->item_id},
                    p.c_str());
      }
      if (child->state & kStateShadowed) iidb_delete_shadow_item(child, 0, ovd);
      child->state &= ~(kStateShadowed | kStateNeedsFtr | kStateFailedFtr | kStateForceFetch |
                        kStatePendingDelete);
      iidb_update_item(ovd, child, kFieldState, 0);
    }
    release_item_lock(child);
  }
  free_item_list(kids, count);
  return result;
}

int revive_parent_chain(ovd_state* ovd, item_info* ii) {
  constexpr uint64_t kRevived = kStateOrphan | kStateNotLiveYet | kStateDead | kStateLacksPerms |
                                kStatePendingDelete | kStateDataDropped;
  std::vector<uint64_t> chain{ii->item_id};
  uint64_t parent = ii->parent_id;
  bool stopped = false;
  while (parent != 0) {
    item_info p{};
    p.item_id = parent;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &p, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW) != 0) {
      OVLOG_ERR("can't get parent item 0x%016llx\n", ull{parent});
      free_item_info_fields(&p);
      stopped = true;
      break;
    }
    const bool root = p.state & kStateRootDir;
    const bool wanted = (p.state & kRevived) != 0;
    parent = p.parent_id;
    free_item_info_fields(&p);
    if (root) break;
    if (!wanted) continue;
    if (static_cast<int>(chain.size()) - 1 >= kMaxReviveDepth) {
      OVLOG_ERR("too many parent directories! (max %d)\n", kMaxReviveDepth);
      stopped = true;
      break;
    }
    chain.push_back(p.item_id);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    item_info r{};
    r.item_id = *it;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &r, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW) != 0) {
      free_item_info_fields(&r);
      return -1;
    }
    char path[OVD_PATH_MAX];
    if (iidb_get_path_for_item(&r, path, ovd, 0, nullptr, 0) <= 0) {
      OVLOG_ERR("can't get path for parent dir 0x%016llx\n", ull{r.item_id});
      free_item_info_fields(&r);
      return -1;
    }
    if (r.state & kStatePendingDelete)
      OVLOG_DEBUG("clearing pending delete on parent 0x%016llx (%s) of 0x%016llx\n",
                  ull{r.item_id}, item_display_name(&r), ull{ii->item_id});
    r.state &= ~kRevived;
    if (r.state & kStateShadowed) {
      iidb_delete_shadow_item(&r, 0, ovd);
      r.state &= ~kStateShadowed;
    }
    uint64_t mask = 0;
    if (update_item_fsinfo(ovd, &r, &mask, nullptr, path, nullptr) == 0) {
      r.change_id = next_change_id(ovd);
      iidb_update_item(ovd, &r, mask | kFieldChangeId | kFieldState, 0);
      set_last_valid_change_id(ovd, r);
      OVLOG_DEBUG("updated parent 0x%016llx @ %s\n", ull{r.item_id}, path);
    } else {
      OVLOG_ERR("could not update fsinfo for 0x%016llx @ %s\n", ull{r.item_id}, path);
    }
    free_item_info_fields(&r);
  }
  return stopped ? -1 : 0;
}

}  // namespace ovd
