/*
 * Turns a batch of file-system events for one package into a single transaction on the package
 * root's row. It finds the root by id, file id or path, settles any pending delete, rename or
 * half-placed remote version, then scans the paths through fsevent with shared counters. If
 * anything changed, the root gets one new change id, and its size, times and checksum are written
 * in one update. The txn object brackets all this: it holds the remap lock and the count of
 * transactions under way, and a transaction that ends without a change wakes the main loop. The
 * root's item lock lives in a record, which is dropped before the scans and taken again after
 * them.
 */
#include "tracking/coordinated_fsevent.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "sync/conflict_losers.h"
#include "sync/id_counters.h"
#include "sync/kill.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/coordinated_io.h"
#include "tracking/fsevents.h"
#include "tracking/fsinfo.h"
#include "tracking/item_lock.h"
#include "tracking/path_rules.h"
#include "transfer/make_live.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using ll = long long;

// Adapter for the services table: counters travels as void* there, and must point to a
// scan_counters or be null.
int scan(ovd_state* ovd, const root_info* root, char* path, uint32_t flags, void* counters,
         int64_t* qd) {
  return fsevent(ovd, root, path, flags, static_cast<scan_counters*>(counters), qd);
}
// Adapter that fixes the db flags at 0, so the table's entry needs one argument less.
int read_again(ovd_state* ovd, uint64_t pkg_id, const root_info* root, const char* path,
               uint32_t flags) {
  return schedule_fsevent_in_coordinated_read(ovd, pkg_id, root, path, flags, 0);
}

// Replaced by plain assignment without a lock, so the table must not be swapped while a
// transaction runs.
coordinated_fsevent_services g_services = coordinated_fsevent_default_services();
const coordinated_fsevent_services& svc() { return g_services; }

// Frees the record (and gives back its lock) on every way out.
struct record {
  item_info ii{};
  ~record() { free_item_info_fields(&ii); }
  item_info* operator->() { return &ii; }
  item_info* get() { return &ii; }
  // Zeroes the struct after freeing, because the destructor frees the same fields again and must
  // not meet the old pointers. Any string or id still needed from the record has to be copied out
  // first.
  void reset() {
    free_item_info_fields(&ii);
    std::memset(&ii, 0, sizeof ii);
  }
};

// Reads the live row, dead items included, and takes the item lock, which r then holds until it is
// reset or destroyed. The old content of r is gone even when the read fails. Returns 0 when found.
int load_root(ovd_state* ovd, uint64_t id, record& r) {
  r.reset();
  r.ii.item_id = id;
  return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, r.get(),
                       IIDB_KEEP_LIVE_ROW | IIDB_WITH_DEAD | IIDB_TAKE_ITEM_LOCK);
}

// Replaces the whole batch with one event. path must not refer to an element of paths, since
// assign overwrites the elements it would be reading from; a caller that reuses paths[0] passes a
// copy.
void single_event(std::vector<std::string>& paths, std::vector<uint32_t>& flags,
                  const std::string& path, uint32_t f) {
  paths.assign(1, path);
  flags.assign(1, f);
}

// The bracket of a transaction: the count, the remap lock and the package id under way.
struct txn {
  ovd_state* ovd;
  std::unique_lock<std::mutex> coord;
  bool changed = false;
  bool counted = true;
  // The count goes up before the wait for the lock, so a transaction still waiting already counts
  // as under way. With locked set the caller holds coord_task_lock, and taking it again would
  // deadlock, as std::mutex is not recursive.
  explicit txn(ovd_state* o, bool locked) : ovd(o), coord(o->coord_task_lock, std::defer_lock) {
    ovd->pending_pkg_txn_count.fetch_add(1);
    if (!locked) coord.lock();
  }
  // Leaves the count of transactions under way (once).
  void leave() {
    // Runs once however often it is called: the normal end leaves early and the destructor calls
    // it again, and a second decrement would hide another transaction still under way.
    if (!counted) return;
    counted = false;
    ovd->txn_pkg_root.store(0);
    ovd->pending_pkg_txn_count.fetch_sub(1);
  }
  // The remap lock is released and the count lowered before anything else. If nothing changed, the
  // main loop is woken, and the last transaction out takes in the knowledge deferred meanwhile.
  // state_lock is taken before deferred_knowledge_lock.
  ~txn() {
    if (coord.owns_lock()) coord.unlock();
    leave();
    if (changed) return;
    wake_main_loop(ovd, false);
    std::lock_guard<std::mutex> state(ovd->state_lock);
    std::lock_guard<std::mutex> deferred(ovd->deferred_knowledge_lock);
    if (ovd->pending_pkg_txn_count.load() == 0 && !ovd->deferring_knowledge &&
        ovd->deferred_knowledge)
      update_local_knowledge_with_deferred_knowledge(ovd);
  }
};


// A package at a bare path: the item under its parent with its name, else a new package root.
// 0 with pkg holding it, -1 to end the transaction.
int find_new_package(ovd_state* ovd, std::vector<std::string>& paths,
                     std::vector<uint32_t>& flags, record& pkg, bool* revived,
                     bool* created) {
  // Works on paths[0] alone. Nothing is written to the db until the path has been confirmed to
  // exist, to carry a package name and to have a parent item there.
  const std::string& path = paths[0];
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    OVLOG_ERR("stat of '%s' returned %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  // Splits at the last slash: "/r/a/b" gives the name "b" and the parent path "/r/a".
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  int weak = 0;
  if (!is_package_name(name.c_str(), &weak)) {
    OVLOG_ERR("path \"%s\" is no longer in a pkg\n", path.c_str());
    return -1;
  }
  const std::string parent_path = path.substr(0, slash);
  uint64_t root_id = 0;
  const char* rel = nullptr;
  if (fullpath_is_excluded(parent_path.c_str(), ovd, &root_id, &rel) != 0 || root_id == 0) {
    OVLOG_DEBUG("path exclusion on: '%s'\n", parent_path.c_str());
    return -1;
  }
  uint64_t parent_id = 0;
  // An empty relative path means the parent is the root itself, whose item id is the root id. A
  // failed lookup leaves 0, which the test below treats like a missing parent.
  if (rel == nullptr || *rel == '\0') parent_id = root_id;
  else if (iidb_get_item_id_for_path(&parent_id, ovd, root_id, rel, 0) != 0) parent_id = 0;
  record parent;
  parent.ii.item_id = parent_id;
  if (parent_id == 0 || iidb_get_item(ovd, IIDB_KEY_ITEM_ID, parent.get(), 0) != 0) {
    OVLOG_ERR("can't find pkg-root's parent at '%s'\n", path.c_str());
    return -1;
  }
  pkg.reset();
  // Dead items are included, so that a row already holding this name is reused and not doubled.
  // The lock is taken because pkg goes back to the caller for the rest of the transaction.
  if (iidb_get_item_by_parent_and_name(ovd, name.c_str(), parent_id, pkg.get(),
                                       IIDB_WITH_DEAD | IIDB_TAKE_ITEM_LOCK) == 0) {
    OVLOG_DEBUG("found item 0x%016llx at '%s' where we thought we had a new pkg\n",
                ull{pkg->item_id}, path.c_str());
    // An item still on its way to being live is left untouched, and the transaction ends here.
    if (pkg->state & kStateNotLiveYet) {
      OVLOG_DEBUG("item 0x%016llx is not-live-yet: will deal with it in make_pkg_live()\n",
                  ull{pkg->item_id});
      return -1;
    }
    if (pkg->state & kStateDead) {
      OVLOG_NOTICE("item 0x%016llx is marked dead but clearly isn't\n", ull{pkg->item_id});
      // Clears the dead bit along with every other bit outside the revival mask. *revived then
      // keeps the caller from rolling back what has just come back to life.
      pkg->state &= kRevivalStateMask;
      iidb_update_item(ovd, pkg.get(), kFieldState, 0);
      *revived = true;
    }
    return 0;
  }
  pkg.reset();
  // One fresh number serves as item id, change id and last-editor id of the new root.
  const uint64_t id = next_change_id(ovd);
  pkg->item_id = id;
  pkg->change_id = id;
  pkg->last_editor_id = id;
  pkg->parent_id = parent_id;
  pkg->root_id = root_id;
  pkg->type_id = 1;
  pkg->filename = strdup(name.c_str());
  if (pkg->filename == nullptr) return -1;
  // This record was filled by hand and not by a read with IIDB_TAKE_ITEM_LOCK, so the lock is
  // taken explicitly; the record gives it back like any other.
  take_item_lock(ovd, pkg.get());
  if (update_item_fsinfo(ovd, pkg.get(), nullptr, nullptr, path.c_str(), nullptr) != 0 &&
      !S_ISDIR(pkg->mode)) {
    OVLOG_ERR("can't update new pkg root fsinfo at '%s'\n", path.c_str());
    return -1;
  }
  if (set_inherited_fields(pkg.get(), parent.get(), nullptr) != 0)
    OVLOG_ERR("can't set inherited fields to new pkg root 0x%016llx\n", ull{id});
  pkg->state |= kStatePkgRoot | (weak ? kStateWeakPkg : 0);
  if (pkg->owner_id == 0 && ovd->this_peer != nullptr) pkg->owner_id = ovd->this_peer->alias;
  if (iidb_insert_item(ovd, pkg.get()) != 0) {
    OVLOG_ERR("failed inserting new pkg root\n");
    return -1;
  }
  set_pending_change_id(ovd, pkg.ii);
  // The db knows nothing of the folder's content yet, so a file-level event becomes a deep scan.
  // *created makes the transaction count as a change even when the scan finds nothing inside to
  // report.
  flags[0] = (flags[0] & ~kScanFileLevel) | kScanDeepScan;
  *created = true;
  return 0;
}

// Finds the package at paths[0] by the file id of what is there: a dead root found again, a
// package moved, or else a new package. 0 when pkg holds the root to go on with (*moved set
// when it was found elsewhere), -1 to end.
int locate_package(ovd_state* ovd, const root_info* root, std::vector<std::string>& paths,
                   std::vector<uint32_t>& flags, uint64_t pkg_id, record& pkg, bool* moved,
                   bool* revived, bool* created) {
  struct ::stat st {};
  if (::lstat(paths[0].c_str(), &st) != 0) {
    // Saved at once, because the logging call may overwrite errno before it is tested.
    const int e = errno;
    OVLOG_ERR("stat of '%s' returned %s\n", paths[0].c_str(), std::strerror(e));
    // A known package that is gone: its deletion is handled with it.
    return e == ENOENT && pkg_id != 0 && pkg->change_id != 0 ? 0 : -1;
  }
  // The inode is looked up within one root: the given one, or else the root of the package already
  // loaded.
  record found;
  found->file_id = static_cast<uint64_t>(st.st_ino);
  found->root_id = root != nullptr ? root->root_id : pkg->root_id;
  // Read without its lock: the root is read again below with the lock it keeps.
  const bool by_file_id = iidb_get_item(ovd, IIDB_KEY_FILE_ID, found.get(), IIDB_KEEP_LIVE_ROW) == 0 &&
                          !(found->state & kStateDead) && (found->state & kStatePkgRoot);
  // No live package root has this inode: the name under the parent decides instead, which also
  // covers a dead row there.
  if (!by_file_id) return find_new_package(ovd, paths, flags, pkg, revived, created);
  const uint64_t found_id = found->item_id;
  char old_path[OVD_PATH_MAX];
  if (iidb_get_path_for_item(found.get(), old_path, ovd, 0, nullptr, 0) > 0) {
    // Checks whether another folder has taken the package's old place. Say the db has inode 50 at
    // /r/A, the event is for /r/B with inode 50, and /r/A now holds inode 70: the old item gives
    // up its file id and stays at /r/A, while /r/B is handled as a new package.
    struct ::stat at {};
    if (::lstat(old_path, &at) == 0 && S_ISDIR(at.st_mode) &&
        static_cast<uint64_t>(at.st_ino) != found->file_id) {
      OVLOG_NOTICE("pkg 0x%016llx moved from '%s' with file-id %llu, but was replaced with "
                   "file-id %llu: creating a new pkg\n",
                   ull{found_id}, old_path, ull{found->file_id}, ull{at.st_ino});
      found->file_id = 0;
      iidb_update_item(ovd, found.get(), kFieldFileId, 0);
      return find_new_package(ovd, paths, flags, pkg, revived, created);
    }
    OVLOG_DEBUG("stat for 0x%016llx failed at '%s' (%s)\n", ull{found_id}, old_path,
                std::strerror(errno));
    *moved = true;
    // The event named one item but the inode belongs to another. A dead row for the named item is
    // deleted to make way; a live one is only logged and stays. Either way the item found by inode
    // is the one carried on with.
    if (pkg_id != 0 && pkg_id != found_id) {
      if (pkg->state & kStateDead) {
        OVLOG_NOTICE("need to delete the dead item 0x%016llx for path %s\n", ull{pkg_id},
                     paths[0].c_str());
        iidb_delete_item(ovd, pkg_id, 0);
      } else {
        OVLOG_ERR("there are two items in the db for %s (0x%016llx and 0x%016llx)\n",
                  paths[0].c_str(), ull{pkg_id}, ull{found_id});
      }
    }
  } else {
    OVLOG_ERR("can't find path for 0x%016llx\n", ull{found_id});
  }
  found.reset();
  if (load_root(ovd, found_id, pkg) != 0) {
    OVLOG_ERR("can't get pkg-root 0x%016llx\n", ull{found_id});
    return -1;
  }
  // The locked read may show another inode than the lookup did. The batch then shrinks to one deep
  // scan of paths[0], as the other events speak of content that a deep scan covers.
  if (pkg->file_id != static_cast<uint64_t>(st.st_ino)) {
    OVLOG_NOTICE("The pkg_root ino changed from %llu to %llu, do a deep scan", ull{pkg->file_id},
                 ull{st.st_ino});
    single_event(paths, flags, std::string(paths[0]), flags[0] | kScanDeepScan);
  }
  return 0;
}

// A package moved while a remote rename of it is carried out: its shadow row follows the move,
// so that the rename, once done, does not put it back where it was.
void shadow_follows_move(ovd_state* ovd, record& pkg, const std::string& path) {
  // The new parent and name come from the path: a move to "/r/b/P" gives the parent item of "/r/b"
  // and the filename "P". If the parent cannot be resolved, the shadow row stays as it is.
  const size_t slash = path.rfind('/');
  const std::string parent_path = path.substr(0, slash);
  uint64_t root_id = 0;
  const char* rel = nullptr;
  if (fullpath_is_excluded(parent_path.c_str(), ovd, &root_id, &rel) != 0 || root_id == 0) {
    OVLOG_DEBUG("path exclusion on: '%s'\n", parent_path.c_str());
    return;
  }
  uint64_t parent_id = root_id;
  if (rel != nullptr && *rel != '\0' && iidb_get_item_id_for_path(&parent_id, ovd, root_id, rel, 0) != 0)
    parent_id = 0;
  if (parent_id == 0) {
    OVLOG_ERR("can't find pkg-root's parent at '%s'\n", path.c_str());
    return;
  }
  record shadow;
  shadow->item_id = pkg->item_id;
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, shadow.get(), IIDB_SHADOW_FIRST) != 0) return;
  const std::string name = path.substr(slash + 1);
  OVLOG_DEBUG("updating parent-id from 0x%016llx to 0x%016llx and filename from '%s' to '%s' in "
              "the shadow of 0x%016llx\n",
              ull{shadow->parent_id}, ull{parent_id}, shadow->filename ? shadow->filename : "",
              name.c_str(), ull{pkg->item_id});
  // Copied before the old name is freed, so that a failed allocation leaves the record whole.
  char* filename = strdup(name.c_str());
  if (filename == nullptr) return;
  std::free(shadow->filename);
  shadow->filename = filename;
  // The old local name goes too, or the shadow would pair it with the new filename. The mask below
  // must name this field for the clearing to reach the row.
  std::free(shadow->local_filename);
  shadow->local_filename = nullptr;
  shadow->parent_id = parent_id;
  iidb_update_shadow_item(ovd, shadow.get(), kFieldParentId | kFieldFilename | kFieldLocalFilename,
                          0);
}

}  // namespace

// The struct starts zeroed, so an entry added to the table but not filled in here would be a null
// call.
coordinated_fsevent_services coordinated_fsevent_default_services() {
  coordinated_fsevent_services s{};
  s.fsevent = scan;
  s.schedule_read = read_again;
  s.remove_pending_delete = remove_pending_coordinated_delete_by_pkg_id;
  s.rollback_pkg = rollback_pkg;
  s.kill_item_and_descendants = kill_item_and_descendants;
  s.track_file_change = track_file_change;
  s.make_item_live_if_ready = make_item_live_if_ready;
  return s;
}

// A null argument restores the real services. The table is copied, so the caller's struct need not
// outlive the call.
void coordinated_fsevent_set_services(const coordinated_fsevent_services* services) {
  g_services = services != nullptr ? *services : coordinated_fsevent_default_services();
}

// paths and flags run in parallel, one flag word per path, and both may be rewritten in place.
// pkg_id 0 means the package is not known yet and must be found from paths[0]. Nothing is
// returned: the outcome is in the db and in the services called.
void coordinated_fsevent(ovd_state* ovd, std::vector<std::string>& paths, const root_info* root,
                         uint64_t pkg_id, std::vector<uint32_t>& flags) {
  if (paths.empty() || flags.size() != paths.size()) return;
  // The first flag word decides for the whole batch whether the caller already holds the remap
  // lock.
  txn t(ovd, (flags[0] & kScanRemapLockTaken) != 0);
  if (t.coord.owns_lock()) OVLOG_DEBUG("grabbed the remap lock event_paths[0] is %s\n", paths[0].c_str());
  // From here on the lock is held, whoever took it. The nested fsevent calls must know this, or
  // they would try to take the same mutex and hang.
  for (uint32_t& f : flags) f |= kScanRemapLockTaken;

  // Declared after t and so destroyed before it: the item lock is given back while the remap lock
  // is still held.
  record pkg;
  bool revived = false;
  bool created = false;
  if (pkg_id != 0) {
    if (load_root(ovd, pkg_id, pkg) != 0) {
      OVLOG_ERR("can't get pkg-root 0x%016llx\n", ull{pkg_id});
      return;
    }
    if (pkg->state & kStatePendingDelete) {
      if (pkg->state & kStateDead) {
        struct ::stat st {};
        // A dead package waiting for its delete comes back only if the disk copy is strictly
        // newer: with a stored mtime of 1000, 1001 revives it, while 1000 leaves it to the
        // coordinated delete.
        if (::lstat(paths[0].c_str(), &st) == 0 && st.st_mtime > pkg->mtime) {
          OVLOG_NOTICE("pkg root 0x%016llx (%s) was dead but now it's got a newer timestamp "
                       "(%lld / %lld)!\n",
                       ull{pkg_id}, item_display_name(pkg.get()), ll{st.st_mtime}, ll{pkg->mtime});
          char p[OVD_PATH_MAX];
          if (iidb_get_path_for_item(pkg.get(), p, ovd, 0, nullptr, 0) > 0) {
            OVLOG_DEBUG("forcing event_path[0] to pkg root path %s\n", p);
            // The event may have named something inside the package, but a revived package has to
            // be scanned whole, from its root.
            paths[0] = p;
          }
          flags[0] |= kScanDeepScan;
          pkg->state &= ~(kStateDead | kStatePendingDelete);
          revived = true;
        } else {
          OVLOG_DEBUG("pkg 0x%016llx is pending-delete: waiting for coordinated delete\n",
                      ull{pkg_id});
          return;
        }
      } else if (!(pkg->state & kStateFault) && (pkg->state & kStateDataDropped)) {
        OVLOG_NOTICE("pkg 0x%016llx root is pending drop-data. Turning off the drop-data bits",
                     ull{pkg_id});
        // The package is alive and not a fault, so a local event calls off the pending drop of its
        // data.
        pkg->state &= ~(kStatePendingDelete | kStateDataDropped);
        iidb_update_item(ovd, pkg.get(), kFieldState, 0);
      } else {
        OVLOG_DEBUG("pkg 0x%016llx is pending-delete but not dead or pending drop-data, "
                    "proceeding normally\n",
                    ull{pkg_id});
      }
    }
  }
  bool moved = false;
  // A package revived above is no longer marked dead and skips this search.
  if (pkg_id == 0 || (pkg->state & kStateDead)) {
    if (locate_package(ovd, root, paths, flags, pkg_id, pkg, &moved, &revived, &created) != 0)
      return;
    pkg_id = pkg->item_id;
  }
  // A folder that is no package root, or an item inside a package, cannot carry a transaction. A
  // plain file outside packages passes this test.
  if (!(pkg->state & kStatePkgRoot) && (S_ISDIR(pkg->mode) || (pkg->state & kStateInPkg))) {
    OVLOG_ERR("item 0x%016llx is not a package root\n", ull{pkg_id});
    return;
  }
  // While a remote rename is pending nothing is scanned: the event is remembered only as the
  // has-local-edit bit, written when it is not set yet.
  if (pkg->state & kStatePendingRename) {
    OVLOG_NOTICE("pkg 0x%016llx is pending-rename: marking it with has-local-edit\n", ull{pkg_id});
    if (moved && (pkg->state & kStateShadowed)) shadow_follows_move(ovd, pkg, paths[0]);
    if (!(pkg->state & kStateHasLocalEdit)) {
      pkg->state |= kStateHasLocalEdit;
      iidb_update_item(ovd, pkg.get(), kFieldState, 0);
    }
    return;
  }
  ovd->txn_pkg_root.store(pkg_id);
  char pkg_path[OVD_PATH_MAX];
  if (iidb_get_path_for_item(pkg.get(), pkg_path, ovd, 0, nullptr, 0) <= 0) {
    OVLOG_ERR("can't find path for 0x%016llx\n", ull{pkg_id});
    return;
  }
  struct ::stat now {};
  const bool here = ::lstat(pkg_path, &now) == 0;
  // A lone shallow event on the package folder itself, with its inode unchanged, names no item
  // inside and is skipped. An event on an inner path, or on a folder whose inode was replaced,
  // goes on.
  if (paths.size() == 1 && !(flags[0] & kScanDeepScan)) {
    if (paths[0] == pkg_path && here && now.st_ino == pkg->file_id) {
      OVLOG_DEBUG("skipping file-level event for pkg root 0x%016llx\n", ull{pkg_id});
      return;
    }
    OVLOG_DEBUG("examining file-level event in pkg root 0x%016llx (\"%s\" / \"%s\")\n",
                ull{pkg_id}, paths[0].c_str(), pkg_path);
  }
  // The sync engine is placing a remote version of this very package: waiting here would hold
  // the lock it needs to finish, so the read comes back later instead.
  if (ovd->remote_update_item.load() == pkg_id) {
    OVLOG_DEBUG("deferring fsevent until current pkg root id 0x%016llx is cleared!\n",
                ull{pkg_id});
    // The lock flag set on entry is removed again, because the later read will not run under this
    // call's lock.
    for (size_t i = 0; i < paths.size(); ++i)
      svc().schedule_read(ovd, pkg_id, root, paths[i].c_str(), flags[i] & ~kScanRemapLockTaken);
    return;
  }
  // With the package gone from disk, events inside it have no meaning: they are replaced by one
  // file-level event at the package's own path. A root with file id 0 is exempt.
  if (pkg->file_id != 0 && !here && errno == ENOENT) {
    single_event(paths, flags, pkg_path, kScanFileLevel | kScanRemapLockTaken);
    OVLOG_DEBUG("pkg 0x%016llx appears dead: deep-scan needed at '%s'\n", ull{pkg_id}, pkg_path);
  }
  const bool weak = pkg->state & kStateWeakPkg;
  if ((pkg->state & kStateLostConflict) && !weak) {
    OVLOG_ERR("ignoring fsevent against pkg-root 0x%016llx because it's in the lost-conflict "
              "state.\n",
              ull{pkg_id});
    return;
  }
  if ((pkg->state & (kStateFault | kStateDataDropped)) && here && dir_is_empty(pkg_path) == 1) {
    OVLOG_DEBUG("ignoring update on empty/dataless pkg 0x%016llx\n", ull{pkg_id});
    return;
  }
  bool rolled_back = false;
  uint64_t loser_id = 0;
  // These states mark a package whose local copy is not complete or is shadowed. A local event on
  // it leads to a rollback before the scan, except for a weak or a just revived package.
  const bool placing =
      (pkg->state & (kStateFault | kStateShadowed | kStateNotLiveYet | kStateDataDropped)) != 0;
  if (!placing || weak || revived) {
    if ((pkg->state & kStateShadowed) && revived) {
      OVLOG_NOTICE("dead pkg root 0x%016llx got a local fsevent!  removing the shadow.\n",
                   ull{pkg_id});
      iidb_delete_shadow_item(pkg.get(), 0, ovd);
      iidb_update_item_state(ovd, pkg_id, kStateShadowed, 0, 0);
    }
  } else {
    OVLOG_NOTICE("we need to rollback %s\n", item_display_name(pkg.get()));
    rolled_back = true;
    svc().rollback_pkg(&loser_id, ovd, pkg.get(), 0);
    if (loser_id != 0) {
      // Kept in this inner scope so that the loser's item lock is given back before the scans
      // start.
      record loser;
      if (load_root(ovd, loser_id, loser) != 0) {
        OVLOG_ERR("can't fetch pkg loser 0x%016llx\n", ull{loser_id});
      } else {
        loser->change_id = next_change_id(ovd);
        iidb_update_item(ovd, loser.get(), kFieldChangeId, 0);
        pkg->state |= kStateConflicted;
      }
    }
  }
  // The scans may rewrite the root's row, so what is needed from before is copied out: the change
  // id here, beside the path and the flags. The record and its item lock are then dropped until
  // the reload.
  const uint64_t change_before = pkg->change_id;
  const bool fault = pkg->state & kStateFault;
  if (revived) iidb_update_item(ovd, pkg.get(), kFieldState, 0);
  pkg.reset();
  for (uint32_t& f : flags) {
    if (fault) f &= ~kScanDeepScan;
    if (rolled_back) f |= kScanIgnorePendingWrites;
  }
  if (fault)
    OVLOG_DEBUG("clearing DEEP_SCAN because we got an event on a pkg root that is a fault (%s).\n",
                pkg_path);
  OVLOG_DEBUG("*** NEW txn for pkg-root 0x%016llx, %u paths to scan\n", ull{pkg_id},
              static_cast<unsigned>(paths.size()));
  // A weak package draws its change id before the scans, any other one after them.
  const uint64_t weak_change = weak ? next_change_id(ovd) : 0;
  scan_counters counters{};
  int64_t qd = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    // fsevent may strip a trailing '/' in place, so it gets a copy. Its result is not checked: a
    // dropped path does not stop the rest. For a weak package no quota sum is collected, so qd
    // stays 0 and the root's size is left alone below.
    std::string p = paths[i];
    svc().fsevent(ovd, root, p.data(), flags[i] | kScanHasCoordination, &counters,
                  weak ? nullptr : &qd);
  }
  if (load_root(ovd, pkg_id, pkg) != 0) {
    OVLOG_ERR("pkg root 0x%016llx is no longer in the db\n", ull{pkg_id});
    return;
  }
  // A rollback or a newly made root counts as a change even when the counters are 0. Otherwise the
  // transaction ends with t.changed unset, and its destructor wakes the main loop.
  if (counters.pkg_root_changes == 0 && counters.inner_changes == 0 && !rolled_back &&
      !created) {
    OVLOG_DEBUG("*** NO change to pkg-root 0x%016llx\n", ull{pkg_id});
    if (qd != 0) OVLOG_ERR("quota_delta should be 0 if there was no change");
    return;
  }
  t.changed = true;
  // The mask gathers the fields to write as the checks below find them, so a normal end updates
  // the root's row once.
  uint64_t mask = kFieldChangeId | (loser_id != 0 ? kFieldState : 0);
  const uint16_t own = ovd->this_peer != nullptr ? ovd->this_peer->alias : 0;
  // The top 16 bits of a change id hold the alias of the peer that made it: 0x0003000000000010 >>
  // 48 is 3. If the id changed during the scans and the alias is not this peer's, someone else
  // wrote the row, and the package is marked conflicted. A new id of this peer's own is expected.
  if (pkg->change_id != change_before && static_cast<uint16_t>(pkg->change_id >> 48) != own) {
    OVLOG_WARN("pkg root 0x%016llx changed behind my back! (0x%016llx != 0x%016llx)\n",
               ull{pkg_id}, ull{pkg->change_id}, ull{change_before});
    pkg->state |= kStateConflicted;
    mask |= kFieldState;
  }
  pkg->change_id = weak ? weak_change : next_change_id(ovd);
  OVLOG_DEBUG("*** END txn for pkg-root 0x%016llx (%s%u inner changes, quota delta %lld "
              "change-id:0x%016llx)\n",
              ull{pkg_id}, counters.pkg_root_changes ? "root changed, " : "",
              counters.inner_changes, ll{qd}, ull{pkg->change_id});
  // A root that the scans marked dead has nothing on disk to compare with, but still gets its new
  // change id.
  if (!(pkg->state & kStateDead)) {
    struct ::stat st {};
    // The package vanished after the scans: it is killed with its content, and the gathered mask
    // is not written.
    if (::lstat(pkg_path, &st) != 0) {
      OVLOG_ERR("can't stat pkg-root 0x%016llx at \"%s\" anymore (%s)\n", ull{pkg_id}, pkg_path,
                std::strerror(errno));
      svc().kill_item_and_descendants(ovd, pkg.get(), 0, nullptr);
      return;
    }
    // A file has replaced the package folder. The children are killed and the row lives on as an
    // ordinary item without the pkg-root bit, or is marked dead if its details cannot be read.
    if (!S_ISDIR(st.st_mode)) {
      OVLOG_NOTICE("pkg-root 0x%016llx is no longer a directory!\n", ull{pkg_id});
      kill_children_of_dir(pkg.get(), ovd, 0, nullptr);
      pkg->mode = st.st_mode;
      pkg->state &= ~kStatePkgRoot;
      mask |= kFieldState | kFieldMode;
      if (update_item_fsinfo(ovd, pkg.get(), &mask, nullptr, pkg_path, nullptr) != 0) {
        OVLOG_ERR("can't update former pkg-root 0x%016llx at '%s', marking dead\n", ull{pkg_id},
                  pkg_path);
        pkg->state |= kStateDead;
      }
      iidb_update_item(ovd, pkg.get(), mask, 0);
      return;
    }
    if (st.st_mtime != pkg->mtime) {
      OVLOG_DEBUG("pkgroot 0x%016llx mtime is now: %d (was: %d) (0x%x / 0x%x)\n", ull{pkg_id},
                  static_cast<int>(st.st_mtime), static_cast<int>(pkg->mtime),
                  static_cast<unsigned>(st.st_mtime), static_cast<unsigned>(pkg->mtime));
      pkg->mtime = st.st_mtime;
      mask |= kFieldModTime | kFieldEaSize;
    }
    if (st.st_ino != pkg->file_id) {
      pkg->file_id = st.st_ino;
      mask |= kFieldFileId;
    }
    if (st.st_mode != pkg->mode) {
      pkg->mode = st.st_mode;
      mask |= kFieldMode;
    }
  }
  if (qd != 0) {
    OVLOG_DEBUG("pkg-root 0x%016llx reported quota delta %lld\n", ull{pkg_id}, ll{qd});
    // Keeps the unsigned size from wrapping below 0: with size 100 and a delta of -150 the delta
    // becomes -100 and the size 0. The quota is then told -100 too, so both stay in step.
    if (qd < 0 && static_cast<uint64_t>(-qd) > pkg->size) {
      OVLOG_ERR("pkg_root.size would go negative, will reset pkg size to 0 (%llu < %lld)",
                ull{pkg->size}, ll{-qd});
      qd = -static_cast<int64_t>(pkg->size);
    }
    pkg->size = static_cast<uint64_t>(static_cast<int64_t>(pkg->size) + qd);
    svc().track_file_change(ovd, pkg.get(), qd, 0, qd);
    mask |= kFieldSize;
  }
  OVLOG_DEBUG("pkg-root 0x%016llx txn complete at '%s' (pending txn count: %d)\n", ull{pkg_id},
              pkg_path, ovd->pending_pkg_txn_count.load());
  // Changed content makes the stored checksum and the in-cloud mark stale, and makes this change
  // the last edit. A change to the root alone leaves all three as they are.
  if (counters.inner_changes != 0) {
    mask |= kFieldLastEditorId | kFieldState | kFieldChecksum;
    pkg->state &= ~kStateInCloud;
    std::memset(pkg->checksum, 0, sizeof pkg->checksum);
    pkg->last_editor_id = pkg->change_id;
  }
  iidb_update_item(ovd, pkg.get(), mask, 0);
  // The change counts once no transaction is under way: advanced inside it, it would wait
  // among the deferred changes and no peer would hear of the package.
  t.leave();
  // The package has just been written with a local change, so a coordinated delete still pending
  // for it is dropped.
  svc().remove_pending_delete(pkg_id);
  set_last_valid_change_id(ovd, pkg.ii);
  // Reached with the remap lock still held, since only the count was given up above; the lock goes
  // with the destructor.
  if (rolled_back && loser_id != 0)
    svc().make_item_live_if_ready(ovd, ovd->this_peer, pkg.get(), 0);
}

}  // namespace ovd
