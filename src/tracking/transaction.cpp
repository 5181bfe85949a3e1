/*
 * Builds a package's next version in a stage folder and swaps it in for the live one with renames,
 * so the live path gets a complete tree. make_pkg_live drives this: build_package_in_stage walks
 * the member records, folders are made, and place_member moves, links or copies each file. A weak
 * package skips the build and has its members made live one by one in its existing folder. Members
 * then lose their staged and shadow state through real_unstage_item_cb. Import from the
 * generational store and discarding staged items are separate entry points. Calls to other modules
 * that tests may replace go through the shared table g_svc.
 */
#include "tracking/transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "port/xattr.h"
#include "sync/id_counters.h"
#include "sync/quota.h"
#include "daemon/ovd_state.h"
#include "platform/omnivel/ftr.h"
#include "tracking/roots.h"
#include "tracking/fs_remove.h"
#include "tracking/fs_update.h"
#include "tracking/genstore.h"
#include "daemon/item_status.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "port/copyfile.h"
#include "sync/conflict_losers.h"
#include "sync/peer.h"
#include "platform/omnivel/test_hooks.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer.h"
#include "transfer/make_live.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Empties the folder open at dfd (entries only), never through a link.
void cleanup_at(int dfd, const std::string& path) {
  // fdopendir takes over dfd on success, so the closedir at the end closes it. Only the failure
  // branch has to close it by hand. The path argument serves the log messages and is not used to
  // reach files.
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
    // Every lookup is relative to the open folder, so renaming a parent meanwhile cannot lead the
    // walk elsewhere. Not following links makes a link to a folder count as a plain entry, which
    // is unlinked itself.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers the gap since the status call: if the entry has become a link by now,
      // the open fails and nothing behind the link is emptied.
      const int cfd = ::openat(::dirfd(d), e->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The nested call owns cfd and closes it. It must empty the folder first, because
      // AT_REMOVEDIR fails on one that still has entries. One descriptor stays open for each level
      // of depth.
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
int engine_del(ovd_state* ovd, uint64_t item_id) {
  return omnivel::ftr_del(ovd->ftr_engine, item_id);
}
// Package members go live with no peer of their own.
int member_live(ovd_state* ovd, item_info* ii, const char* stage_path, const char* live_path,
                int db_flags) {
  return make_item_live(ovd, nullptr, ii, live_path, db_flags, stage_path);
}

// Read at each call, so a replaced table takes effect from the next call on. Code in this
// namespace should go through it for these operations, or a test can no longer make them fail.
transaction_services g_svc = transaction_default_services();

// Shared by all levels of one import. loser is the package root record that new items take their
// memberships, editor and root from, and total gathers sizes across the recursion.
struct import_ctx {
  ovd_state* ovd;
  item_info* loser;
  int db_flags;
  fsinfo_stat_cb stat_cb;
  uint64_t total = 0;
};

// Gives each entry of dir a record of its own and goes down into subfolders. parent_id changes
// with each level, while the package root id remains that of the loser at every depth.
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
    // The new id comes from the change counter and is used again below as the item's change_id, so
    // a new member starts with both equal.
    ii.item_id = next_change_id(c.ovd);
    ii.filename = ::strdup(e->d_name);
    ii.parent_id = parent_id;
    ii.pkg_root_id = c.loser->item_id;
    ii.state = kStateInPkg;
    ii.type_id = 1;
    // Running out of memory ends the walk of this folder with -1, unlike an entry whose file
    // information cannot be read, which is logged and passed over.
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
    // A plain folder does not get the loser's owner id. Files do, and so does a folder that is
    // itself a package root.
    if (!is_dir || (ii.state & kStatePkgRoot)) ii.owner_id = c.loser->owner_id;
    ii.last_editor_id = c.loser->last_editor_id;
    ii.root_id = c.loser->root_id;
    ii.change_id = ii.item_id;
    // The folder's row goes in before its contents are visited, so children never refer to a
    // parent id that failed to be inserted. Only entries that are not folders are handed to the
    // ftr service with their checksum.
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
  s.ftr_dir_for_root = ftr_dir_for_root;
  s.ftr_add = engine_add;
  s.ftr_del = engine_del;
  s.ftr_remove = ftr_remove_item_id;
  s.update_file_attributes = update_file_attributes;
  s.make_item_live = member_live;
  s.put_file_in_gen_store = put_file_in_gen_store;
  s.rename = omnivel::OVRename;
  s.link = omnivel::OVLink;
  return s;
}

void transaction_set_services(const transaction_services* s) {
  // The table is copied, so the caller's struct need not outlive the call.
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
  // cleanup_at takes over fd and closes it, hence no close here. The rmdir has to come last, since
  // it succeeds only once the folder is empty.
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
  // Set before the log call so that the message carries the same reason the caller is given.
  errno = ENOENT;
  OVLOG_DEBUG("can't locate 0x%016llx (%s)\n", ull{ii->item_id}, std::strerror(errno));
  return -1;
}

int import_pkg_from_gen_store(ovd_state* ovd, const char* path, item_info* root, int db_flags,
                              fsinfo_stat_cb stat_cb) {
  import_ctx c{ovd, root, db_flags, stat_cb};
  if (import_dir_from_gen_store(c, path, root->item_id) != 0) return -1;
  // A total of zero leaves the recorded size and the quota alone. Members adding up to 350 bytes
  // set the size to 350 and report 350, 0 and 350 to track_file_change.
  if (c.total != 0) {
    root->size = c.total;
    track_file_change(ovd, root, static_cast<int64_t>(c.total), 0,
                      static_cast<int64_t>(c.total));
  }
  return 0;
}

namespace {

std::string state_text(uint64_t state) {
  char buf[1024];
  describe_item_state(buf, sizeof buf, state);
  return buf;
}

// Reduces the caller's flags to the lock bit, so that db calls learn whether the lock is already
// held without receiving flags meant for something else.
int lock_flag(int db_flags) { return db_flags & IIDB_LOCK_HELD; }

// A copy of a record that frees its fields when it goes.
struct held_item {
  // Copying is disabled because the destructor frees the record's fields: two copies holding the
  // same pointers would free them twice.
  item_info ii{};
  held_item() = default;
  held_item(const held_item&) = delete;
  held_item& operator=(const held_item&) = delete;
  ~held_item() { free_item_info_fields(&ii); }
};

void send_hook(const char* format, const char* name) {
  char text[OVD_PATH_MAX + 64];
  const int n = std::snprintf(text, sizeof text, format, name);
  // snprintf returns the length it wanted, which can exceed the buffer. The cap keeps the hook
  // from reading past the text that was really written.
  if (n > 0) omnivel::send_test_hook(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

// Puts an unchanged member's live file at dst: a hard link, else a copy. false when neither.
bool place_unchanged(ovd_state* ovd, item_info* m, const char* from, const char* dst,
                     int db_flags) {
  // A link costs no data copy and leaves the live package intact until the swap. Both names then
  // share one inode, so attributes are applied only after a real copy, further down.
  if (g_svc.link(from, dst) == 0) {
    OVLOG_DEBUG("hardlinked item 0x%016llx from '%s' to '%s' f:%llu\n", ull{m->item_id}, from,
                dst, ull{m->file_id});
    return true;
  }
  OVLOG_ERR("failed to link item 0x%016llx from '%s' to '%s' (%s)\n", ull{m->item_id}, from, dst,
            std::strerror(errno));
  // Across file systems, or where links are refused, the member still arrives as a copy.
  copyfile_state* st = copyfile_state_alloc();
  // A copy state that could not be allocated counts as a failed copy, so both cases take the same
  // error path below.
  const int rc = st != nullptr
                     ? copyfile(from, dst, st,
                                COPYFILE_OPT_DATA | COPYFILE_OPT_XATTR | COPYFILE_OPT_NOFOLLOW_SRC |
                                    COPYFILE_OPT_EXCLUSIVE)
                     : -1;
  if (st != nullptr) copyfile_state_free(st);
  if (rc == 0) {
    g_svc.update_file_attributes(ovd, dst, db_flags, m);
    OVLOG_DEBUG("copied item 0x%016llx from '%s' to '%s'\n", ull{m->item_id}, from, dst);
    return true;
  }
  // Called for its log output alone; the member counts as not placed whatever it returns.
  locate_moved_item(ovd, m);
  OVLOG_ERR("failed to relocate or hardlink 0x%016llx to '%s' f:%llu\n", ull{m->item_id}, dst,
            ull{m->file_id});
  return false;
}

// One member, not a folder, at dst in the stage. false when it could not be placed.
bool place_member(ovd_state* ovd, item_info* m, const char* dst, int db_flags) {
  const bool regular = (m->mode & kModeTypeMask) == kModeRegular;
  // The staged test comes before the file type, so anything staged is moved in, while an unstaged
  // member that is not a regular file reports success without being placed.
  if (m->state & kStateStaged) {
    char staged[OVD_PATH_MAX];
    if (ftr_stage_path(ovd, m->item_id, m->root_id, staged, sizeof staged) <= 0) {
      OVLOG_ERR("can't get stage-path for item 0x%016llx\n", ull{m->item_id});
      return false;
    }
    if (g_svc.rename(staged, dst) != 0) {
      OVLOG_ERR("rename 0x%016llx in stage from '%s' to '%s' failed (%s)\n", ull{m->item_id},
                staged, dst, std::strerror(errno));
      return false;
    }
    g_svc.update_file_attributes(ovd, dst, db_flags, m);
    OVLOG_DEBUG("renamed 0x%016llx in stage from '%s' to '%s' f:%llu\n", ull{m->item_id}, staged,
                dst, ull{m->file_id});
    send_hook("sync file-done filename:%s\n", m->filename ? m->filename : "");
    return true;
  }
  if (!regular) return true;  // links are not carried into the stage
  char live[OVD_PATH_MAX];
  item_info by_id{};
  by_id.item_id = m->item_id;
  // A shadowed member is looked up with a record that holds just its id, so the name and parent in
  // m cannot shape the path. The lookup also asks for the shadow row, since the file is still at
  // its old place.
  const item_info* which = (m->state & kStateShadowed) ? &by_id : m;
  if (iidb_get_path_for_item(which, live, ovd, 0, nullptr,
                             lock_flag(db_flags) | IIDB_PATH_PREFER_SHADOW) < 0) {
    OVLOG_ERR((m->state & kStateShadowed) ? "can't get live-path for shadowed item 0x%016llx\n"
                                          : "can't get live-path for item 0x%016llx\n",
              ull{m->item_id});
    return false;
  }
  return place_unchanged(ovd, m, live, dst, db_flags);
}

// Runs after a folder's contents are in place, because adding entries changes its modification
// time and the final mode may forbid writing. The metadata blob goes on first and the recorded
// attributes last.
void finish_dir(ovd_state* ovd, item_info* d, const std::string& path, int db_flags) {
  if (d->state & kStateMeta) apply_metadata_blob_to_item(ovd, d, path.c_str(), db_flags);
  g_svc.update_file_attributes(ovd, path.c_str(), db_flags, d);
}

// Holds its own copy of the folder's record, because the walk has already dropped the frame by the
// time the folder is finished. The pointer lets the vector move entries although held_item itself
// cannot be moved.
struct open_dir {
  std::unique_ptr<held_item> item;
  std::string path;
};

}  // namespace

int build_package_in_stage(ovd_state* ovd, const char* stage_path, item_info* root,
                           int db_flags) {
  // Owner write and search are forced on so that members can be created inside: 0555 becomes 0755
  // while building. The recorded attributes are left to finish_dir. A folder that already exists
  // is accepted, so a stage kept from an earlier attempt is reused.
  const uint32_t root_mode = (root->mode & 07777) | 0300;
  if (omnivel::OVMkdir(stage_path, root_mode) != 0 && errno != EEXIST) {
    OVLOG_ERR("mkdir 0x%016llx at '%s' failed (%s)\n", ull{root->item_id}, stage_path,
              std::strerror(errno));
    return -1;
  }
  OVLOG_DEBUG("made dir 0x%016llx at '%s'\n", ull{root->item_id}, stage_path);
  dir_stack stack;
  if (push_dir_on_stack(ovd, root, stage_path, 0, lock_flag(db_flags), &stack) != 0) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
    return 12;
  }
  std::vector<open_dir> dirs;
  // dirs runs parallel to the walk's own stack, innermost folder last, and remembers the path each
  // folder was made at.
  auto keep = [&](const item_info* d, const char* path) {
    open_dir o{std::make_unique<held_item>(), path};
    if (copy_item_info(&o.item->ii, d) == 0) dirs.push_back(std::move(o));
  };
  keep(root, stage_path);
  bool failed = false;
  for (;;) {
    char* path = nullptr;
    uint64_t value = 0;
    int pops = 0;
    item_info* m = next_item_on_stack(&stack, &path, &value, &pops);
    // pops tells how many folders the walk left before reaching this item. With the root, a and
    // a/b open, going from a/b back to a member of the root gives 2: a/b is finished first, then
    // a. This precedes the null test so that folders closed at the end of the walk are finished
    // too.
    for (; pops > 0 && !dirs.empty(); --pops) {
      finish_dir(ovd, &dirs.back().item->ii, dirs.back().path, db_flags);
      dirs.pop_back();
    }
    if (m == nullptr) break;
    // Dead members are simply not put into the new tree, which is how a deletion takes effect at
    // the swap. Skipping is no failure, and a skipped folder is not pushed, so it is not descended
    // into.
    if (m->state & (kStateDead | kStateLacksPerms)) continue;
    if ((m->mode & kModeTypeMask) == kModeDir) {
      if (omnivel::OVMkdir(path, (m->mode & 07777) | 0300) != 0 && errno != EEXIST) {
        OVLOG_ERR("mkdir 0x%016llx at '%s' failed (%s)\n", ull{m->item_id}, path,
                  std::strerror(errno));
        // The walk goes on after a failure so that the remaining members are still tried and
        // logged; the flag alone makes the final result -1.
        failed = true;
        continue;
      }
      OVLOG_DEBUG("made dir 0x%016llx at '%s'\n", ull{m->item_id}, path);
      // The path is copied before the push, as the push changes the stack that produced it. For
      // the same reason the record is then taken from the new frame and not from m.
      const std::string here = path;
      if (push_dir_on_stack(ovd, m, nullptr, 0, lock_flag(db_flags), &stack) != 0) {
        OVLOG_ERR("failed pushing dir 0x%016llx to stage pkg 0x%016llx\n", ull{m->item_id},
                  ull{root->item_id});
        failed = true;
        continue;
      }
      keep(&stack.frames.back().folder, here.c_str());
      continue;
    }
    if (!place_member(ovd, m, path, db_flags)) failed = true;
  }
  // Finishes the folders still open, the root last, even when a member failed.
  for (; !dirs.empty(); dirs.pop_back()) finish_dir(ovd, &dirs.back().item->ii, dirs.back().path,
                                                     db_flags);
  // A package never goes live with members missing.
  return failed ? -1 : 0;
}

int remove_shadow_and_staged_item(ovd_state* ovd, item_info* ii, int db_flags, uint64_t* mask);

namespace {

struct unstage_ctx {
  ovd_state* ovd;
  int db_flags;
  // Null means the callback writes the cleared state bits to the db itself; otherwise it only
  // marks the field and leaves the write to the caller.
  uint64_t* mask;
  int failed = 0;
};

int unstage_item_cb(void* ctx, item_info* ii) {
  auto* c = static_cast<unstage_ctx*>(ctx);
  return real_unstage_item_cb(c->ovd, ii, c->db_flags | IIDB_LOCK_HELD);
}

int remove_shadow_and_staged_item_cb(void* ctx, item_info* ii) {
  auto* c = static_cast<unstage_ctx*>(ctx);
  // Only regular files have staged content to drop here. Folders and links go straight to the
  // shadow row and the state bits.
  if ((ii->mode & kModeTypeMask) == kModeRegular && (ii->state & kStateStaged)) {
    char staged[OVD_PATH_MAX];
    if (ftr_stage_path(c->ovd, ii->item_id, ii->root_id, staged, sizeof staged) <= 0) {
      OVLOG_ERR("can't get stage path for 0x%016llx\n", ull{ii->item_id});
    } else {
      OVLOG_DEBUG("removing staged item 0x%016llx\n", ull{ii->item_id});
      g_svc.ftr_remove(c->ovd, ii->item_id, staged);
    }
    // Without a shadow row the ftr entry is simply dropped. With one, the entry is kept if both
    // records have the same 21 checksum bytes, and otherwise replaced using the checksum in ii. A
    // failed lookup counts as different.
    if (!(ii->state & kStateShadowed)) {
      g_svc.ftr_del(c->ovd, ii->item_id);
    } else {
      held_item shadow;
      shadow.ii.item_id = ii->item_id;
      bool same;
      {
        // The lock covers just the lookup and is released before the ftr services are called.
        iidb_lock_guard g(c->ovd, lock_flag(c->db_flags));
        same = get_item(c->ovd, &shadow.ii, 1, IIDB_KEY_ITEM_ID) == 0 &&
               std::memcmp(shadow.ii.checksum, ii->checksum, 21) == 0;
      }
      if (same) {
        OVLOG_DEBUG("not touching the ftr state for 0x%016llx\n", ull{ii->item_id});
      } else {
        g_svc.ftr_del(c->ovd, ii->item_id);
        g_svc.ftr_add(c->ovd, ii->item_id, ii->checksum);
      }
    }
  }
  if ((ii->state & kStateShadowed) && iidb_delete_shadow_item(ii, lock_flag(c->db_flags), c->ovd) != 0)
    OVLOG_ERR("failed removing shadow item 0x%016llx\n", ull{ii->item_id});
  if (ii->state & (kStateShadowed | kStateStaged)) {
    // The bits are cleared in the caller's record in either case, so it agrees with what is
    // written to the db here or later by the caller.
    ii->state &= ~(kStateShadowed | kStateStaged);
    if (c->mask != nullptr) {
      *c->mask |= kFieldState;
    } else if (iidb_update_item_state(c->ovd, ii->item_id, kStateShadowed | kStateStaged, 0,
                                      lock_flag(c->db_flags)) != 0) {
      OVLOG_ERR("failed updating state of 0x%016llx\n", ull{ii->item_id});
    }
  }
  return 0;
}

bool same_file_as_recorded(const item_info* ii, const char* path) {
  struct stat st;
  // Compares the inode number and the modification time in whole seconds, without following a
  // link. A missing file counts as not the same, so the caller leaves the path alone.
  return ::lstat(path, &st) == 0 && static_cast<uint64_t>(st.st_ino) == ii->file_id &&
         static_cast<int64_t>(st.st_mtime) == ii->mtime;
}

void set_times(const char* path, int64_t mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(mtime);
  // Zero nanoseconds match the records, which keep whole seconds. Access and modification time get
  // the same value.
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) != 0)
    OVLOG_ERR("failed to set the timestamp on the package root %s (%s)\n", path,
              std::strerror(errno));
}

}  // namespace

// Takes one of three ways: a weak package's member gets its pending delete or rename carried out
// and is then made live, a shadowed one loses its shadow row, and the rest just drop their bits. A
// transfer state at this point is logged and does not stop the work.
int real_unstage_item_cb(ovd_state* ovd, item_info* ii, int db_flags) {
  OVLOG_DEBUG("about to unstage %s\n", ii->filename ? ii->filename : "");
  if (ii->state & (kStateInFtr | kStateNeedsFtr | kStateFailedFtr))
    OVLOG_ERR("package item 0x%016llx (state: 0x%llx) is transferring/failed-transfer but we're "
              "unshadowing it?!\n",
              ull{ii->item_id}, ull{ii->state});
  const int lf = lock_flag(db_flags);
  if (ii->state & kStateWeakPkg) {
    char live[OVD_PATH_MAX];
    if (iidb_get_path_for_item(ii, live, ovd, 0, nullptr, lf) < 0) {
      OVLOG_ERR("couldn't get live path for 0x%016llx in weakpkg 0x%016llx\n", ull{ii->item_id},
                ull{ii->pkg_root_id});
      return -1;
    }
    if ((ii->state & kStateDead) && (ii->state & kStatePendingDelete)) {
      // Only the file that was recorded goes; one that changed since is left for a rescan.
      if (same_file_as_recorded(ii, live)) {
        OVLOG_DEBUG("removing weakpkg item 0x%016llx @ %s\n", ull{ii->item_id}, live);
        omnivel::OVUnlink(live);
      }
      // The request is settled even if the file was left in place, so a later pass does not try
      // the delete again.
      ii->state &= ~kStatePendingDelete;
    }
    if (ii->state & kStatePendingRename) {
      char orig[OVD_PATH_MAX];
      // Same item, two paths: live comes from the current record, orig from the shadow row where
      // there is one. The rename goes from the latter to the former.
      if (iidb_get_path_for_item(ii, orig, ovd, 0, nullptr, lf | IIDB_PATH_PREFER_SHADOW) < 0) {
        OVLOG_ERR("couldn't get orig path for 0x%016llx in weakpkg 0x%016llx\n",
                  ull{ii->item_id}, ull{ii->pkg_root_id});
      } else {
        OVLOG_DEBUG("renaming weakpkg item 0x%016llx from %s to %s\n", ull{ii->item_id}, orig,
                    live);
        g_svc.rename(orig, live);
      }
      ii->state &= ~kStatePendingRename;
    }
    // The settled pending bits must reach the db before the member is made live; if the write
    // fails, the member stays as it is and -1 is returned.
    if (iidb_update_item(ovd, ii, kFieldState, lf) != 0) return -1;
    if (ii->state & (kStateNotLiveYet | kStateShadowed)) {
      char staged[OVD_PATH_MAX];
      if (ftr_stage_path(ovd, ii->item_id, ii->root_id, staged, sizeof staged) <= 0) {
        OVLOG_ERR("can't get stage-path for item 0x%016llx under root 0x%016llx\n",
                  ull{ii->item_id}, ull{ii->root_id});
        return -1;
      }
      g_svc.make_item_live(ovd, ii, staged, live, db_flags);
    }
    return 0;
  }
  if (ii->state & kStateShadowed) {
    iidb_delete_shadow_item(ii, lf, ovd);
    ii->state &= ~(kStateShadowed | kStateNotLiveYet | kStateStaged);
    if (iidb_update_item(ovd, ii, kFieldState, lf) != 0) return -1;
    OVLOG_DEBUG("unshadowed item 0x%016llx\n", ull{ii->item_id});
    return 0;
  }
  // Tested first so that a member with neither bit costs no db write.
  if (ii->state & (kStateNotLiveYet | kStateStaged)) {
    ii->state &= ~(kStateNotLiveYet | kStateStaged);
    if (iidb_update_item(ovd, ii, kFieldState, lf) != 0) return -1;
  }
  return 0;
}

int remove_shadow_and_staged_item(ovd_state* ovd, item_info* ii, int db_flags, uint64_t* mask) {
  // Members are handled first with a null mask, so each writes its own state. The caller's mask is
  // set only for the item itself, since it stands for that one record.
  unstage_ctx c{ovd, db_flags, nullptr};
  if (ii->state & kStatePkgRoot) {
    if (iidb_iterate_pkg_contents(ovd, ii->item_id, 0, UINT64_MAX,
                                  remove_shadow_and_staged_item_cb, &c,
                                  lock_flag(db_flags)) != 0)
      OVLOG_ERR("failed iterating pkg-contents for 0x%016llx\n", ull{ii->item_id});
  }
  c.mask = mask;
  return remove_shadow_and_staged_item_cb(&c, ii);
}

int make_pkg_live(ovd_state* ovd, item_info* root, const char* live_path, int db_flags) {
  if (root->state & kStateDead) {
    OVLOG_ERR("pkg 0x%016llx is dead\n", ull{root->item_id});
    return -1;
  }
  if (root->state & kStateDataDropped) {
    OVLOG_ERR("pkg 0x%016llx is data dropped\n", ull{root->item_id});
    return -1;
  }
  const int lf = lock_flag(db_flags);
  if (root->state & kStateWeakPkg) {
    if (root->state & kStateFault) OVLOG_DEBUG("%s is a fault.  clearing it.\n", live_path);
    struct stat st;
    // An existing folder has its flags and the decmpfs attribute removed before members are put
    // into it. A missing one is made with the owner bits only, so 0755 becomes 0700; the chmod at
    // the end uses the same mask.
    if (::lstat(live_path, &st) == 0) {
      OV_CHFLAGS(live_path, 0);
      ovd::removexattr(live_path, "com.zarvin.decmpfs");
    } else {
      omnivel::OVMkdir(live_path, root->mode & 0700);
    }
    root->state &= ~kStateFault;
    iidb_update_item_state(ovd, root->item_id, kStateFault, 0, lf);
    real_unstage_item_cb(ovd, root, db_flags);
  } else {
    OVLOG_DEBUG("pkg root 0x%016llx has state %s\n", ull{root->item_id},
                state_text(root->state).c_str());
    char ftr[OVD_PATH_MAX];
    if (g_svc.ftr_dir_for_root(ovd, root->root_id, ftr, sizeof ftr) <= 0) return -1;
    char stage[OVD_PATH_MAX];
    // The name depends on the id alone, so a later attempt finds the same folder: id 0x2a gives
    // pkg-0x000000000000002a. A returned length equal to the buffer size already means the text
    // was cut, hence the >= below.
    const int n = std::snprintf(stage, sizeof stage, "%s/pkg-0x%016llx", ftr, ull{root->item_id});
    if (n < 0 || static_cast<size_t>(n) >= sizeof stage) {
      OVLOG_ERR("stage path too long need %d bytes have %d", n, static_cast<int>(sizeof stage));
      return -1;
    }
    if (build_package_in_stage(ovd, stage, root, db_flags) != 0) {
      OVLOG_DEBUG("failed building pkg 0x%016llx in stage\n", ull{root->item_id});
      return -1;
    }
    if (is_generation_item(root)) {
      char computer[OVD_PATH_MAX];
      get_computer_name_for_item(ovd, root, computer, sizeof computer);
      if (g_svc.put_file_in_gen_store(ovd, root, stage, root->filename, computer, root->mtime,
                                      1) < 0) {
        OVLOG_ERR("failed to copy pkg 0x%016llx (original 0x%016llx) from stage \"%s\" to gen "
                  "store\n",
                  ull{root->item_id}, ull{root->hardlink_id}, stage);
        return -1;
      }
      OVLOG_DEBUG("moved pkg 0x%016llx (original 0x%016llx) named \"%s\" to gen store\n",
                  ull{root->item_id}, ull{root->hardlink_id}, root->filename ? root->filename : "");
    } else {
      // The old version waits in the ftr folder, where nothing is synced; beside the live
      // package only when the two are on different file systems.
      char idtext[24];
      std::snprintf(idtext, sizeof idtext, "0x%016llx", ull{root->item_id});
      std::string tmp_s = std::string(ftr) + "/swap-" + idtext;
      std::string parent(live_path);
      // "/a/b/Pkg" gives "/a/b". "/Pkg" gives an empty string, which is checked as "/" and still
      // yields a correct "/.swap-" path.
      parent.resize(parent.find_last_of('/') == std::string::npos ? 0 : parent.find_last_of('/'));
      struct stat fst, pst;
      // A rename cannot cross file systems, so the old version needs a place on the live package's
      // own. If either status call fails, the ftr folder stays the choice.
      if (::stat(ftr, &fst) == 0 && ::stat(parent.empty() ? "/" : parent.c_str(), &pst) == 0 &&
          fst.st_dev != pst.st_dev)
        tmp_s = parent + "/.swap-" + idtext;
      if (tmp_s.size() >= OVD_PATH_MAX) {
        OVLOG_ERR("path too long for %s\n", live_path);
        return -1;
      }
      const char* tmp = tmp_s.c_str();
      OVLOG_DEBUG("tmp_path: %s\n", tmp);
      OVLOG_DEBUG("live_path: %s\n", live_path);
      OVLOG_DEBUG("stage_path: %s\n", stage);
      struct stat left;
      // Must be gone before the rename below, which cannot replace a folder that has entries.
      if (::lstat(tmp, &left) == 0) cleanup_dir(tmp);  // from an attempt that died
      if (root->state & kStateNotLiveYet) {
        OVLOG_DEBUG("item 0x%016llx removing the 'brok' package place-holder @ %s\n",
                    ull{root->item_id}, live_path);
        omnivel::OVRmdir(live_path);
      }
      bool have_old = true;
      // ENOENT only means there is no old version to keep. Any other error stops here, with the
      // live package and the stage both still in place.
      if (g_svc.rename(live_path, tmp) != 0) {
        if (errno != ENOENT) {
          OVLOG_ERR("failed renaming original package from \"%s\" to \"%s\": %d / %s\n",
                    live_path, tmp, errno, std::strerror(errno));
          return -1;
        }
        have_old = false;
      }
      if (g_svc.rename(stage, live_path) != 0) {
        // Saved at once, because logging and the rename that puts the old version back can change
        // errno.
        const int err = errno;
        OVLOG_ERR("failed renaming staged package from \"%s\" to \"%s\": %d / %s\n", stage,
                  live_path, err, std::strerror(err));
        if (have_old && g_svc.rename(tmp, live_path) != 0)
          OVLOG_ERR("failed to rename \"%s\" to \"%s\": %d / %s\n", tmp, live_path, errno,
                    std::strerror(errno));
        return -1;
      }
      // Swapped: what follows is logged and goes on.
      set_times(live_path, root->mtime);
      struct stat st;
      if (::lstat(live_path, &st) == 0) {
        // The folder at live_path is the one built in the stage and has a new inode, so the record
        // must take its number. The not-live-yet and staged bits go only after the folder has been
        // seen at its place.
        root->file_id = static_cast<uint64_t>(st.st_ino);
        OVLOG_DEBUG("clearing (not-live-yet|staged) from pkg root 0x%016llx %s\n",
                    ull{root->item_id}, state_text(root->state).c_str());
        root->state &= ~(kStateNotLiveYet | kStateBlockFtr | kStatePendingFault | kStateFault |
                         kStateStaged);
        if (root->state & kStateShadowed) iidb_delete_shadow_item(root, lf, ovd);
        if (iidb_update_item(ovd, root, kFieldFileId | kFieldState, lf) != 0)
          OVLOG_ERR("failed to update item 0x%016llx\n", ull{root->item_id});
      }
      if (have_old) {
        const std::string old_s = std::string(stage) + ".old";
        const char* old = old_s.c_str();
        if (old_s.size() >= OVD_PATH_MAX) {
          OVLOG_ERR("path too long\n");
          cleanup_dir(tmp);
        } else {
          struct stat ost;
          if (::lstat(old, &ost) == 0) cleanup_dir(old);
          OVLOG_DEBUG("moving tmp package %s to %s and cleaning it up.\n", tmp, old);
          // Moving the old version next to the stage frees the swap name before the slow removal.
          // If it fails, a leftover at the target may be in the way, so that is cleared and the
          // rename tried once more. When the swap name lies on another file system, both tries
          // fail and the tree is removed where it is.
          if (g_svc.rename(tmp, old) != 0) {
            OVLOG_ERR("failed renaming old package from \"%s\" to \"%s\": %d / %s\n", tmp, old,
                      errno, std::strerror(errno));
            cleanup_dir(old);
            if (g_svc.rename(tmp, old) != 0) cleanup_dir(tmp);
          }
          cleanup_dir(old);
        }
      }
    }
  }
  set_last_valid_change_id(ovd, *root);
  // An item of 500 bytes still marked as in transfer reports 500 and -500, so the same amount is
  // taken off the second figure. Without that mark the second figure is 0.
  track_file_change(ovd, root, static_cast<int64_t>(root->size),
                    (root->state & kStateInFtr) ? -static_cast<int64_t>(root->size) : 0, 0);
  unstage_ctx c{ovd, db_flags, nullptr};
  // The range ends at the root's own local_rank, where remove_shadow_and_staged_item uses
  // UINT64_MAX to take in the whole package.
  iidb_iterate_pkg_contents(ovd, root->item_id, 0, root->local_rank, unstage_item_cb, &c, lf);
  if (root->state & kStateWeakPkg) {
    OVLOG_DEBUG("setting mtime (%lld) and mode on %s\n", static_cast<long long>(root->mtime),
                live_path);
    // Comes after the members, because placing files in the folder changes its modification time
    // again.
    set_times(live_path, root->mtime);
    ::chmod(live_path, root->mode & 0700);
    note_item_status_change(ovd, root, lf);
  }
  // Reached by a weak package, a stored generation and a swapped package alike; the error returns
  // above skip it.
  send_hook("txn-sync package is live filename:%s\n", root->filename ? root->filename : "");
  return 0;
}

}  // namespace ovd
