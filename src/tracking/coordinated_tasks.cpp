/*
 * Runs the work of a granted coordination lock: replaying a package's events, making a received
 * version live, deleting a file and renaming one. The update, delete and rename tasks reload the
 * item first, because the db may have moved on while the request waited, and compare its present
 * path with the locked one; on a mismatch they queue the work again at the new path. Deletes and
 * renames start from the shadow row, which describes the file on disk, updates from the live row.
 * Pending work is tracked by state bits in the db, and most calls into other modules go through
 * the replaceable table g_services.
 */
#include "tracking/coordinated_tasks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/item_status.h"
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
#include "sync/conflict_losers.h"
#include "sync/apply_remote.h"
#include "sync/id_counters.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "sync/update_plan.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/coordinated_fsevent.h"
#include "tracking/coordinated_io.h"
#include "tracking/fs_remove.h"
#include "tracking/fs_update.h"
#include "tracking/fsinfo.h"
#include "tracking/genstore.h"
#include "tracking/item_lock.h"
#include "tracking/path_rules.h"
#include "tracking/purgatory.h"
#include "tracking/roots.h"
#include "tracking/transaction.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer.h"
#include "transfer/make_live.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using ll = long long;

// These small wrappers give the service table uniform signatures: the tasks handle their context
// only as void*, and the casts to the concrete record types are confined to here. A context must
// therefore come from the matching kind, a retry record for deletes and renames and a
// file_update_data for updates.
void reschedule_delete(uint64_t id, const char* path, void* retry) {
  reschedule_file_delete_in_coordinated_write(id, path,
                                              static_cast<coordinated_retry_record*>(retry));
}
void reschedule_rename(uint64_t id, const char* src, const char* dst, void* retry) {
  reschedule_file_rename_in_coordinated_write(id, src, dst,
                                              static_cast<coordinated_retry_record*>(retry));
}
void free_retry(void* retry) { delete static_cast<coordinated_retry_record*>(retry); }
// Yields null for an update queued without context. The pointer is only read out of the context,
// so it stays usable after free_data has deleted the file_update_data.
peer_state* data_peer(void* data) {
  return data != nullptr ? static_cast<file_update_data*>(data)->peer : nullptr;
}
void free_data(void* data) { delete static_cast<file_update_data*>(data); }
// The one-second delay keeps an update that is blocked by another item from being queued again at
// once in a tight loop.
void update_later(ovd_state* ovd, uint64_t id, peer_state* peer) {
  reschedule_update_after(ovd, id, peer, std::chrono::seconds(1));
}
int unstage(ovd_state* ovd, item_info* ii) {
  return remove_shadow_and_staged_item(ovd, ii, 0, nullptr);
}
int engine_add(ovd_state* ovd, uint64_t id, const uint8_t checksum[21]) {
  return omnivel::ftr_add(ovd->ftr_engine, id, checksum);
}
int engine_del(ovd_state* ovd, uint64_t id) { return omnivel::ftr_del(ovd->ftr_engine, id); }
// The table's order is path then kill, whereas remove_fs_item takes kill before path; this wrapper
// swaps them.
int remove_item(ovd_state* ovd, item_info* ii, const char* path, int kill) {
  return remove_fs_item(ovd, ii, kill, path);
}
// path is a mutable buffer because fsevent takes it that way, so callers pass a copy of their own.
int scan(ovd_state* ovd, const root_info* root, char* path, uint32_t flags) {
  return fsevent(ovd, root, path, flags, nullptr, nullptr);
}

// Shared by all the tasks and read afresh through svc() on each call, so a replacement also takes
// effect in the guards' destructors.
coordinated_tasks_services g_services = coordinated_tasks_default_services();
const coordinated_tasks_services& svc() { return g_services; }

// Frees a record's fields on every way out.
struct record {
  item_info ii{};
  // A record must not be copied: both copies would free the same fields. Use copy_item_info
  // between two records instead, as the delete task and the loser code do.
  ~record() { free_item_info_fields(&ii); }
  item_info* operator->() { return &ii; }
  item_info* get() { return &ii; }
};

// 0 on success. The id is stored in the record first, since the lookup by IIDB_KEY_ITEM_ID takes
// its key from there.
int load(ovd_state* ovd, uint64_t id, record& r, int flags) {
  r.ii.item_id = id;
  return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, r.get(), flags);
}
// The shadow row's fields with the live row's state: the sync engine marks the pending work on the
// live row, and the shadow keeps the state the file on disk had.
int load_shadow(ovd_state* ovd, uint64_t id, record& r) {
  // Dead rows are included because a pending delete normally concerns an item already marked dead,
  // which the delete task has to see.
  return load(ovd, id, r, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_STATE);
}
// buf must hold OVD_PATH_MAX bytes; its size is not passed on. Which path comes out depends on the
// row given: a shadow row gives the place on disk, the live row the place the item should have.
bool path_of(ovd_state* ovd, const item_info* ii, char* buf) {
  return iidb_get_path_for_item(ii, buf, ovd, 0, nullptr, 0) > 0;
}
// lstat does not follow links, so a dangling symlink counts as existing. Every lstat failure, not
// just ENOENT, reads as absent.
bool exists(const char* path) {
  struct ::stat st {};
  return ::lstat(path, &st) == 0;
}
// Clears before it sets, so a bit in both masks ends up set. The record and the db are changed
// together, and the db call receives the masks rather than the record's whole state, unlike the
// iidb_update_item calls below.
void set_state_in_db(ovd_state* ovd, item_info* ii, uint64_t clear, uint64_t set) {
  ii->state = (ii->state & ~clear) | set;
  iidb_update_item_state(ovd, ii->item_id, clear, set, 0);
}

// Whether the path lies under the item's root and outside the root's private folder.
bool task_path_ok(ovd_state* ovd, const item_info* ii, const char* path) {
  if (path == nullptr) return true;
  root_info root;
  // An unknown root is treated like a path outside it: without the root there is nothing to check
  // the path against, so the work is dropped.
  if (find_root_info(ovd, ii->root_id, nullptr, &root) != 0 ||
      !path_is_under_root(root.path.c_str(), path)) {
    OVLOG_ERR("dropping coordinated i/o for 0x%016llx: \"%s\" is not under its root\n",
              ull{ii->item_id}, path);
    return false;
  }
  const char* rel = path + root.path.size();
  // Looks at the character after the four letters, so \".ovd\" and \".ovd/x\" are refused while
  // \".ovdata\" passes.
  if (std::strncmp(rel, ".ovd", 4) == 0 && (rel[4] == '\0' || rel[4] == '/')) {
    OVLOG_ERR("dropping coordinated i/o for 0x%016llx: \"%s\" is in the private folder\n",
              ull{ii->item_id}, path);
    return false;
  }
  return true;
}

// inner is outer or lies below it.
bool path_has_prefix(const char* inner, const char* outer) {
  const size_t n = std::strlen(outer);
  // The character after the prefix must end a path component: for outer \"/r/a\", \"/r/a\" and
  // \"/r/a/x\" match but \"/r/ab\" does not. An outer that ends in a slash, such as \"/r/\", has
  // already consumed the separator, so whatever follows is accepted.
  return std::strncmp(inner, outer, n) == 0 &&
         (inner[n] == '\0' || inner[n] == '/' || (n > 0 && outer[n - 1] == '/'));
}

}  // namespace

coordinated_tasks_services coordinated_tasks_default_services() {
  coordinated_tasks_services s{};
  s.reschedule_delete = reschedule_delete;
  s.reschedule_rename = reschedule_rename;
  s.free_retry_record = free_retry;
  s.update_data_peer = data_peer;
  s.free_update_data = free_data;
  s.schedule_file_update = schedule_file_update_in_coordinated_write;
  s.reschedule_update_later = update_later;
  s.remove_pending_read = remove_pending_coordinated_read_by_pkg_id;
  s.coordinated_fsevent = coordinated_fsevent;
  s.related_file_pending_ftr = related_file_pending_ftr;
  s.make_items_live_for_master = make_items_live_for_master;
  s.ftr_add = engine_add;
  s.ftr_del = engine_del;
  s.orphan_children = orphan_children_after_parent_died;
  s.revive_parent_chain = revive_parent_chain;
  s.remove_fs_item = remove_item;
  s.remove_shadow_and_staged_item = unstage;
  s.fsevent = scan;
  s.note_status = note_item_status_change;
  s.apply_remote_item = apply_remote_item;
  s.make_item_live_if_ready = make_item_live_if_ready;
  return s;
}

// Null restores the defaults. The table is copied, so the caller's struct need not outlive the
// call, but every entry the tasks use has to be filled in.
void coordinated_tasks_set_services(const coordinated_tasks_services* services) {
  g_services = services != nullptr ? *services : coordinated_tasks_default_services();
}

// Gives up a planned delete and lets a deep scan of path decide what the item is now. Returns -1
// when the root is unknown, with nothing changed, else the scan's result.
int rescan_item_with_pending_delete(ovd_state* ovd, const char* path, item_info* ii) {
  root_info root;
  if (find_root_info(ovd, ii->root_id, nullptr, &root) != 0) {
    OVLOG_ERR("Invalid root for 0x%016llx\n", ull{ii->item_id});
    return -1;
  }
  // Has to come before the state change below, which clears the very bit tested here.
  if (ii->state & kStateShadowed) svc().remove_shadow_and_staged_item(ovd, ii);
  // All three bits go before the scan starts, so the scan meets an item without a planned delete,
  // local edit or shadow.
  set_state_in_db(ovd, ii, kStateShadowed | kStateHasLocalEdit | kStatePendingDelete, 0);
  release_item_lock(ii);
  OVLOG_DEBUG("triggering fsevents on 0x%016llx at \"%s\"\n", ull{ii->item_id}, path);
  // The scan takes a mutable path, while path belongs to the caller.
  std::string copy = path;
  return svc().fsevent(ovd, &root, copy.data(),
                       kScanDeepScan | kScanFileLevel | kScanRemapLockTaken);
}

// Replays the recorded events of a package under its read lock. It owns ctx through rd, so the
// events and the root handed to coordinated_fsevent live until the replay has returned.
void handle_fsevent_in_coordinated_read(ovd_state* ovd, uint64_t pkg_id, const char* path,
                                        const char*, void* ctx) {
  std::unique_ptr<coordinated_read_data, void (*)(coordinated_read_data*)> rd(
      static_cast<coordinated_read_data*>(ctx), free_coordinated_read_data);
  if (rd != nullptr && !rd->paths.empty()) {
    // The root may have been mapped onto a peer's root since the events were recorded: the
    // replay looks items up under the root's current id.
    uint64_t current = 0;
    const char* rel = nullptr;
    // The first path stands for all of them, as it is the package root's. A path that is now
    // excluded, or that yields no root id, keeps the recorded root.
    if (fullpath_is_excluded(rd->paths[0].c_str(), ovd, &current, &rel) == 0 && current != 0)
      rd->root.root_id = current;
  }
  if (rd == nullptr || rd->paths.empty()) {
    OVLOG_ERR("no events for pkg 0x%016llx at '%s', ignoring coordinated read", ull{pkg_id},
              path);
  } else if (path_has_prefix(rd->paths[0].c_str(), path)) {
    // The recorded events still lie at or below the locked path, so they are replayed one by one
    // with their own flags. With the lock on \"/r/a.pkg\", a first path of \"/r/a.pkg\" qualifies.
    svc().coordinated_fsevent(ovd, rd->paths, &rd->root, pkg_id, rd->flags);
  } else {
    OVLOG_DEBUG("pkg 0x%016llx moved: event-path '%s', coordinated path '%s'\n", ull{pkg_id},
                rd->paths[0].c_str(), path);
    // The recorded paths name the old place and would find nothing useful, so a single deep scan
    // of the locked path replaces them. Both vectors hold one entry because flags run parallel to
    // paths.
    std::vector<std::string> one{path};
    std::vector<uint32_t> flags{kScanDeepScan | kScanFileLevel | kScanNeedsCoordination |
                                kScanHasCoordination | kScanRemapLockTaken};
    svc().coordinated_fsevent(ovd, one, &rd->root, pkg_id, flags);
  }
  // Only now may the events go, since the root passed to the scan lies inside them. The call after
  // it drops further queued reads of the package whose path has vanished, leaving others because
  // force is 0.
  rd.reset();
  svc().remove_pending_read(pkg_id, 0);
}

// Makes the item's received version live at its present path. An early return without a new
// request leaves the staged data where it is.
void file_update_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path, const char*,
                                      void* ctx) {
  // Frees the context on every return. The requeued updates below take only the peer, not this
  // context, so unlike the delete task nothing has to be disarmed.
  struct data_guard {
    void* d;
    ~data_guard() { svc().free_update_data(d); }
  } guard{ctx};
  peer_state* peer = svc().update_data_peer(ctx);
  record r;
  // The live row: it is the version that goes live; a shadow row is the one it replaces.
  if (load(ovd, item_id, r, IIDB_KEEP_LIVE_ROW) != 0) {
    OVLOG_ERR("can't get item 0x%016llx to make it live at \"%s\"\n", ull{item_id}, path);
    return;
  }
  char live[OVD_PATH_MAX];
  if (!path_of(ovd, r.get(), live)) {
    OVLOG_ERR("can't get live-path for item 0x%016llx to make it live at \"%s\"\n", ull{item_id},
              path);
    return;
  }
  if (!task_path_ok(ovd, r.get(), live)) return;
  // The lock covers only path, so nothing may be written at a different live path. The new request
  // obtains the lock of the right place first.
  if (std::strcmp(live, path) != 0) {
    OVLOG_DEBUG("acquired coordinated write at \"%s\" to make 0x%016llx live but it moved to "
                "\"%s\".  rescheduling coordinate i/o at new path.\n",
                path, ull{item_id}, live);
    svc().schedule_file_update(ovd, r.get(), peer, 0);
    return;
  }
  // Another item may still occupy this path while its own delete or rename waits. Writing now
  // would hit that item's file, so the update comes back a second later until the place is empty.
  // The bit is then cleared in the record, which is handed on to make_items_live_for_master.
  if (r->state & kStateIsDup) {
    if (exists(live)) {
      OVLOG_DEBUG("0x%016llx coordinated write at %s but there's another item still there "
                  "awaiting action. rescheduling.\n",
                  ull{item_id}, live);
      svc().reschedule_update_later(ovd, item_id, peer);
      return;
    }
    r->state &= ~kStateIsDup;
  }
  char stage[OVD_PATH_MAX];
  if (ftr_stage_path(ovd, item_id, r->root_id, stage, sizeof stage) <= 0) {
    OVLOG_ERR("can't get stage-path for item 0x%016llx under root 0x%016llx to make it live\n",
              ull{item_id}, ull{r->root_id});
    return;
  }
  if (!task_path_ok(ovd, r.get(), live)) return;
  // No new request is made here: the item simply stays staged, with its lock not yet taken.
  if (svc().related_file_pending_ftr(ovd, r.get(), 0)) {
    OVLOG_DEBUG("leaving item 0x%016llx in stage until all related files transfer\n",
                ull{item_id});
    return;
  }
  // The item is locked only after all checks have passed, directly before the step that changes
  // files.
  take_item_lock(ovd, r.get());
  svc().make_items_live_for_master(ovd, r.get(), live, 0, peer, stage);
}

// Removes the file of a dead item, or one without permissions, after checking that the object on
// disk is still the one the row describes. If anything differs, it rescans, revives, requeues or
// leaves the file alone instead.
void file_delete_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path, const char*,
                                      void* ctx) {
  // Frees the retry record unless it was handed to a new request. Whoever reschedules must set r
  // to null right afterwards, or the record would be freed while the request still uses it.
  struct retry_guard {
    void* r;
    ~retry_guard() {
      if (r != nullptr) svc().free_retry_record(r);
    }
  } retry{ctx};
  record r;
  if (load_shadow(ovd, item_id, r) != 0) {
    OVLOG_ERR("can't get item 0x%016llx to delete it at \"%s\"\n", ull{item_id}, path);
    return;
  }
  if (!task_path_ok(ovd, r.get(), path)) return;
  if (!(r->state & kStatePendingDelete)) {
    OVLOG_ERR("item 0x%016llx %s is no longer pending delete, scheduling a read.\n",
              ull{item_id}, item_display_name(r.get()));
    // What the scan revives must not be removed below.
    rescan_item_with_pending_delete(ovd, path, r.get());
    return;
  }
  // A pending delete on an item that is neither dead nor without permissions must not reach the
  // disk. Both branches only clear the pending state in the db and leave the file as it is.
  if (!(r->state & (kStateDead | kStateLacksPerms))) {
    if (r->state & kStateDataDropped) {
      OVLOG_DEBUG("dropping data on item 0x%016llx %s\n", ull{item_id}, item_display_name(r.get()));
      r->state &= ~(kStatePendingDelete | kStateDataDropped);
      iidb_update_item(ovd, r.get(), kFieldState, 0);
    } else {
      OVLOG_ERR("item 0x%016llx %s is pending delete but not dead!\n", ull{item_id},
                item_display_name(r.get()));
      set_state_in_db(ovd, r.get(), kStatePendingDelete, 0);
    }
    return;
  }
  char disk[OVD_PATH_MAX];
  if (!path_of(ovd, r.get(), disk)) {
    OVLOG_ERR("can't get live-path for item 0x%016llx to delete it at \"%s\"\n", ull{item_id},
              path);
    return;
  }
  // The lock held is for the old place. The retry record travels along, so its retry count and
  // last time carry over to the request for the new path.
  if (std::strcmp(disk, path) != 0) {
    if (!task_path_ok(ovd, r.get(), disk)) return;
    OVLOG_DEBUG("acquired coordinated delete at \"%s\" to delete 0x%016llx but it moved to "
                "\"%s\".  cancelling.\n",
                path, ull{item_id}, disk);
    svc().reschedule_delete(item_id, disk, retry.r);
    retry.r = nullptr;
    return;
  }
  const bool pkg = (r->state & kStatePkgRoot) != 0;
  struct ::stat st {};
  // When lstat finds nothing, the whole block is skipped and only the db is brought up to date at
  // the end.
  if (::lstat(path, &st) == 0) {
    bool removable = true;
    if (S_ISDIR(st.st_mode)) {
      OVLOG_DEBUG("orphaning children of 0x%016llx\n", ull{item_id});
      // Runs before any removal, because a directory may hold files created locally that the db's
      // delete knows nothing of. EEXIST reports those, and then the directory and its parents are
      // revived instead of being removed.
      if (svc().orphan_children(ovd, item_id, pkg ? 1 : 0, path) == EEXIST) {
        OVLOG_DEBUG("locally created files exist in %s.  reviving the parent chain.\n", path);
        svc().revive_parent_chain(ovd, r.get());
        return;
      }
    }
    record now;
    // Another item may have taken over the same parent and name. The object at path then belongs
    // to that item, so it must not be removed, although this item's own row is still finished off
    // below.
    if (r->filename != nullptr &&
        iidb_get_item_by_parent_and_name(ovd, r->filename, r->parent_id, now.get(), 0) == 0 &&
        now->item_id != item_id) {
      OVLOG_DEBUG("skipping removal of 0x%016llx n:'%s' because it was replaced by 0x%016llx "
                  "n:'%s'\n",
                  ull{item_id}, item_display_name(r.get()), ull{now->item_id},
                  item_display_name(now.get()));
      // The file of the deleted item is still on disk while its successor is not live yet. The
      // successor gets a shadow row with its own name and parent but this item's file id, size,
      // checksum and mtime, so its shadow describes the object that is really there.
      if ((r->state & kStateShadowed) && (now->state & kStateNotLiveYet) &&
          !(now->state & kStateShadowed)) {
        record shadow;
        copy_item_info(shadow.get(), now.get());
        shadow->file_id = r->file_id;
        shadow->size = r->size;
        std::memcpy(shadow->checksum, r->checksum, sizeof shadow->checksum);
        shadow->mtime = r->mtime;
        shadow->state = r->state & kSyncedStateMask & ~kStateDead;
        iidb_insert_shadow_item(ovd, shadow.get());
        // Done after the shadow row is inserted, so the live row is not marked as shadowed before
        // that row exists.
        set_state_in_db(ovd, now.get(), kStateNotLiveYet, kStateShadowed);
      }
      if (r->state & kStateDeadIdmatch) svc().ftr_del(ovd, item_id);
      removable = false;
    }
    if (removable) {
      // A changed inode, mode or mtime means the user touched the object after the delete was
      // planned. A plain directory's mtime is ignored, as it changes whenever an entry is added or
      // removed, for instance when its children are deleted first. A file recorded with mtime 100
      // and found with 105 is rescanned, not removed.
      const bool changed = st.st_ino != r->file_id || st.st_mode != r->mode ||
                           ((pkg || !S_ISDIR(st.st_mode)) && st.st_mtime != r->mtime);
      if (changed) {
        OVLOG_WARN("%s 0x%016llx changed!  (mtime: %lld / %lld; ino %lld / %lld; mode %05o / "
                   "%05o)\n",
                   pkg ? "pkg root" : "item", ull{item_id}, ll{st.st_mtime}, ll{r->mtime},
                   ll(st.st_ino), ll(r->file_id), static_cast<unsigned>(st.st_mode), r->mode);
        rescan_item_with_pending_delete(ovd, path, r.get());
        return;
      }
      r->state &= ~kStateHasLocalEdit;
      if (svc().remove_fs_item(ovd, r.get(), path, pkg ? 1 : 0) != 0) {
        OVLOG_ERR("failed removing 0x%016llx at \"%s\"\n", ull{item_id}, path);
        OVLOG_DEBUG("directory contents:\n");
        dump_dir(path);
        // The path is still right, so the same request is queued again with its retry record.
        // Returning here also keeps the pending bit in the db, which the next run checks.
        svc().reschedule_delete(item_id, path, retry.r);
        retry.r = nullptr;
        return;
      }
    }
  }
  // Reached when the file was removed, was already gone, or now belongs to a successor. The shadow
  // row has no object left to describe, and only the bits in kSyncedStateMask remain in the state.
  iidb_delete_shadow_item(r.get(), 0, ovd);
  r->state &= kSyncedStateMask;
  iidb_update_item(ovd, r.get(), kFieldState, 0);
}

// ---- rename ----

namespace {

// The apply option of a local re-apply: the item's children are replayed too.
constexpr uint32_t kApplyLocalRefresh = kPlanReplayChildren;

// 0 when the daemon has no peer entry for itself yet.
uint16_t own_alias(ovd_state* ovd) { return ovd->this_peer != nullptr ? ovd->this_peer->alias : 0; }

// The id of the db's item at the absolute path; 0 when the path is excluded or holds none.
uint64_t item_at_path(ovd_state* ovd, const char* path) {
  uint64_t root_id = 0;
  const char* rel = nullptr;
  // Maps the absolute path to a root and a path relative to it before asking the db, which is
  // keyed by that pair.
  if (fullpath_is_excluded(path, ovd, &root_id, &rel) != 0 || root_id == 0 || rel == nullptr)
    return 0;
  uint64_t id = 0;
  return iidb_get_item_id_for_path(&id, ovd, root_id, rel, 0) == 0 ? id : 0;
}

// Feeds a row already in the db through the same code as a version from another peer, with this
// daemon as the sender. The refresh bit is set in the record only.
int reapply(ovd_state* ovd, item_info* ii) {
  ii->state |= kStateNeedsRefresh;
  uint32_t flags = kApplyLocalRefresh;
  return svc().apply_remote_item(ovd, ovd->this_peer, ii, &flags);
}

}  // namespace

// Walks the item's children and applies the orphaned ones again, descending into plain directories
// that are not orphans themselves. Returns -1 when there are no children, else 0, whatever
// happened to single children.
int refresh_orphans_of_item(ovd_state* ovd, uint64_t parent_id) {
  uint32_t count = 0;
  item_info* kids = get_children_of_parent_id(ovd, parent_id, IIDB_ITER_WITH_DEAD, &count);
  if (count == 0) {
    OVLOG_DEBUG("no children of 0x%016llx\n", ull{parent_id});
    free_item_list(kids, count);
    return -1;
  }
  OVLOG_DEBUG("replaying %d children of 0x%016llx\n", static_cast<int>(count), ull{parent_id});
  for (uint32_t i = 0; i < count; ++i) {
    item_info* child = &kids[i];
    const bool in_strong_pkg = (child->state & kStateInPkg) && !(child->state & kStateWeakPkg);
    // The top 16 bits of a change id are the alias of the peer that made it: 0x0003000000000010
    // gives 3, which is foreign to a daemon with alias 5.
    const bool foreign = static_cast<uint16_t>(child->change_id >> 48) != own_alias(ovd);
    // Children last changed here are skipped unless they sit in a package that is not weak. This
    // applies to directories too, so nothing below a skipped directory is visited.
    if (!(in_strong_pkg || foreign) || (child->state & kStateDead)) continue;
    if (child->state & kStateOrphan) {
      OVLOG_DEBUG("refreshing child 0x%016llx of 0x%016llx\n", ull{child->item_id},
                  ull{parent_id});
      // The row is read again because replaying an earlier child may have altered or removed this
      // one since the list was fetched.
      record fresh;
      if (load(ovd, child->item_id, fresh, IIDB_KEEP_LIVE_ROW) != 0) {
        OVLOG_DEBUG("Can no longer find child 0x%016llx of parent 0x%016llx\n",
                    ull{child->item_id}, ull{parent_id});
        continue;
      }
      reapply(ovd, fresh.get());
      if (fresh->state & kStatePkgRoot)
        svc().make_item_live_if_ready(ovd, ovd->this_peer, fresh.get(), 0);
    } else if (S_ISDIR(child->mode) && !(child->state & (kStatePkgRoot | kStateWeakPkg))) {
      refresh_orphans_of_item(ovd, child->item_id);
    }
  }
  free_item_list(kids, count);
  return 0;
}

// Files the occupant moved out of a rename's way as a conflict loser of ii, moving saved_path into
// the generation store. Returns 0 on success and -1 otherwise; the caller then tries to put the
// file back.
int add_saved_file_to_gen_store(ovd_state* ovd, item_info* ii, const char* saved_path) {
  struct ::stat st {};
  if (!S_ISREG(ii->mode) && !(S_ISDIR(ii->mode) && (ii->state & kStatePkgRoot))) {
    OVLOG_DEBUG("not saving a loser for 0x%016llx because it's either a directory or symlink\n",
                ull{ii->item_id});
    return -1;
  }
  // Even for a package item, the saved object itself must be a regular file; a directory or
  // symlink is refused.
  if (::lstat(saved_path, &st) != 0 || !S_ISREG(st.st_mode)) {
    OVLOG_ERR("failed\n");
    return -1;
  }
  OVLOG_DEBUG("saving loser item 0x%016llx\n", ull{ii->item_id});
  // Works on a copy because the next call overwrites size, times and the like with those of the
  // saved file, which must not leak into the caller's item.
  record losing;
  copy_item_info(losing.get(), ii);
  if (update_item_fsinfo(ovd, losing.get(), nullptr, nullptr, saved_path, nullptr) != 0) {
    OVLOG_ERR("failed\n");
    return -1;
  }
  record gen;
  if (create_conflict_loser(gen.get(), losing.get(), ovd, ii->item_id, 0) != 0) {
    OVLOG_ERR("failed creating conflict loser for 0x%016llx\n", ull{ii->item_id});
    return -1;
  }
  // Two change ids are drawn: the first also becomes the last editor id, while the row is inserted
  // with the second one, taken after the file is stored and announced to the transfer engine.
  gen->change_id = next_change_id(ovd);
  gen->last_editor_id = gen->change_id;
  char editor[260];
  get_computer_name_for_item(ovd, gen.get(), editor, sizeof editor);
  if (put_file_in_gen_store(ovd, gen.get(), saved_path, gen->filename, editor, gen->mtime,
                            kGenStoreMove) != 0) {
    OVLOG_ERR("failed\n");
    return -1;
  }
  track_file_change(ovd, gen.get(), static_cast<int64_t>(gen->size), 0,
                    static_cast<int64_t>(gen->size));
  svc().ftr_add(ovd, gen->item_id, gen->checksum);
  gen->change_id = next_change_id(ovd);
  if (iidb_insert_item(ovd, gen.get()) != 0) return -1;
  // Only after the row is in the db is its change id recorded as valid.
  set_last_valid_change_id(ovd, gen.ii);
  return 0;
}

namespace {

// Puts the saved occupant back at dst; when that place is taken, beside it under a loser name.
void put_back(const char* saved, const char* dst, uint64_t revision) {
  if (omnivel::OVRename(saved, dst) == 0) {
    OVLOG_DEBUG("putting back what we moved out of the way (%s)!\n", dst);
    return;
  }
  // Splits at the last slash, keeping it in dir: \"/r/d/a.txt\" becomes \"/r/d/\" and \"a.txt\".
  // Without a slash, npos + 1 wraps to 0, so dir ends up empty and name is the whole path.
  std::string dir = dst;
  const size_t slash = dir.rfind('/');
  const std::string name = dir.substr(slash + 1);
  dir.resize(slash + 1);
  char loser[OVD_NAME_MAX + 1];
  if (omnivel::OVMakeRevisionLoserName(name.c_str(), revision, loser, sizeof loser) == 0 ||
      omnivel::OVRename(saved, (dir + loser).c_str()) != 0)
    OVLOG_ERR("could not rename %s to %s\n", saved, (dir + loser).c_str());
  else
    OVLOG_DEBUG("putting back something else... (%s)\n", (dir + loser).c_str());
}

}  // namespace

namespace {

// After a rename, whatever the db puts at the old place is applied again, or orphaned when
// nothing is there. saved: the occupant moved out of the destination's way, when it is still in
// purgatory.
void refresh_source(ovd_state* ovd, uint64_t item_id, const char* src, const std::string& saved) {
  const uint64_t other = item_at_path(ovd, src);
  // Nothing belongs at the old place, so leaving it empty is right.
  if (other == 0) return;
  if (other == item_id) {
    OVLOG_ERR("item 0x%016llx seems to still be at path \"%s\"\n", ull{item_id}, src);
    return;
  }
  record o;
  if (load(ovd, other, o, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW) != 0) {
    OVLOG_ERR("failed to refetch item 0x%016llx which replaced 0x%016llx at '%s'\n", ull{other},
              ull{item_id}, src);
    return;
  }
  if (o->state & kStateLostConflict) {
    OVLOG_DEBUG("turning lost-conflict off on 0x%016llx because it was already dealt with.\n",
                ull{other});
    set_state_in_db(ovd, o.get(), kStateLostConflict, 0);
  }
  // Dead items and those without permissions need no file here. One that waits for its own rename
  // can get its file back, but only while saved still exists; the string outlives the file, which
  // the caller may have moved elsewhere by now.
  if (o->state & (kStateDead | kStateLacksPerms | kStatePendingRename)) {
    if (!(o->state & kStatePendingRename) || saved.empty() || !exists(saved.c_str())) return;
    OVLOG_DEBUG("replacement item 0x%016llx is also pending rename.\n", ull{other});
    OVLOG_DEBUG("renaming %s to %s\n", saved.c_str(), src);
    if (omnivel::OVRename(saved.c_str(), src) != 0) {
      OVLOG_ERR("uh oh... couldn't rename %s -> %s for 0x%016llx.  bad things will result.\n",
                saved.c_str(), src, ull{other});
      return;
    }
    // With its file in place at src, the item needs neither its shadow nor its rename any more.
    iidb_delete_shadow_item(o.get(), 0, ovd);
    o->state &= ~(kStatePendingRename | kStateShadowed);
    iidb_update_item(ovd, o.get(), kFieldState, 0);
    // A plain item_info, not a record: its pointers still belong to o, and freeing them twice must
    // be avoided.
    item_info note = o.ii;
    note.state |= kStateMoved;
    svc().note_status(ovd, &note, 0);
    OVLOG_DEBUG("refreshing orphaned children of 0x%016llx\n", ull{other});
    refresh_orphans_of_item(ovd, other);
    return;
  }
  // An item already marked as orphan is applied again at once. Otherwise an object at src means
  // there is nothing to rebuild, and related files still in transfer postpone it; only then is the
  // record marked as orphan for the replay.
  if (!(o->state & kStateOrphan)) {
    if (exists(src)) {
      OVLOG_DEBUG("we thought we had to refresh 0x%016llx but it reappeared\n", ull{other});
      return;
    }
    if (svc().related_file_pending_ftr(ovd, o.get(), 0)) return;
    o->state |= kStateOrphan;
  }
  OVLOG_DEBUG("now that we renamed 0x%016llx from '%s', we need to refresh 0x%016llx at the src "
              "path",
              ull{item_id}, src, ull{other});
  OVLOG_DEBUG("applying remote item 0x%016llx (orig item id: 0x%016llx; %s)\n", ull{other},
              ull{item_id}, item_display_name(o.get()));
  reapply(ovd, o.get());
}

}  // namespace

// Moves the item's file from the shadow row's path to the live row's path, then settles everything
// the move touched: an occupant of the destination, the shadow row, staged data, the item now due
// at the source, and orphaned children.
void file_rename_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path, const char* dst_path,
                                      void* ctx) {
  std::string src = path != nullptr ? path : "";
  std::string dst = dst_path != nullptr ? dst_path : "";
  bool reschedule = false;
  bool shadow_dir = false;
  // Decides the retry record's fate on every return: handed to a new request when reschedule is
  // set, freed otherwise. It holds references, so later changes to src, dst and reschedule count,
  // and it must be declared after them so that they still exist when it runs.
  struct finish {
    uint64_t id;
    std::string& src;
    std::string& dst;
    bool& again;
    void* retry;
    ~finish() {
      if (again) svc().reschedule_rename(id, src.c_str(), dst.c_str(), retry);
      else svc().free_retry_record(retry);
    }
  } end{item_id, src, dst, reschedule, ctx};

  record shadow;
  if (load_shadow(ovd, item_id, shadow) != 0) {
    OVLOG_ERR("can't get shadow item 0x%016llx to rename it from \"%s\" to \"%s\"\n",
              ull{item_id}, src.c_str(), dst.c_str());
    return;
  }
  if (!task_path_ok(ovd, shadow.get(), src.c_str()) ||
      !task_path_ok(ovd, shadow.get(), dst.c_str()))
    return;
  if (!(shadow->state & kStatePendingRename)) {
    OVLOG_ERR("item 0x%016llx %s is no longer pending rename\n", ull{item_id},
              item_display_name(shadow.get()));
    return;
  }
  if (!(shadow->state & kStateShadowed))
    OVLOG_ERR("item 0x%016llx %s is no longer shadowed\n", ull{item_id},
              item_display_name(shadow.get()));
  if (shadow->state & (kStateDead | kStateLacksPerms)) {
    OVLOG_ERR("item 0x%016llx %s is pending rename but dead!\n", ull{item_id},
              item_display_name(shadow.get()));
    set_state_in_db(ovd, shadow.get(), kStatePendingRename, 0);
    return;
  }
  shadow_dir = S_ISDIR(shadow->mode);
  char buf[OVD_PATH_MAX];
  if (!path_of(ovd, shadow.get(), buf)) {
    OVLOG_ERR("can't get shadow-path for item 0x%016llx to rename it from \"%s\" to \"%s\"\n",
              ull{item_id}, src.c_str(), dst.c_str());
    return;
  }
  // The file is somewhere else than the locked source. The request is repeated from there, but
  // only if that path is allowed for the item; if not, the retry record is freed and the rename is
  // dropped.
  if (src != buf) {
    OVLOG_DEBUG("acquired coordinated rename from \"%s\" to rename 0x%016llx but it moved to "
                "\"%s\".  cancelling.\n",
                src.c_str(), ull{item_id}, buf);
    src = buf;
    reschedule = task_path_ok(ovd, shadow.get(), buf);
    return;
  }
  record r;
  if (load(ovd, item_id, r, IIDB_KEEP_LIVE_ROW) != 0) {
    OVLOG_ERR("can't get item 0x%016llx to rename it from \"%s\" to \"%s\"\n", ull{item_id},
              src.c_str(), dst.c_str());
    return;
  }
  // Faults skip this wait here; the one below, before the item is made live, covers those with
  // kStateFault.
  if (!(r->state & (kStateFault | kStatePendingFault)) &&
      svc().related_file_pending_ftr(ovd, r.get(), 0)) {
    OVLOG_DEBUG("leaving item 0x%016llx at the old path until all related files transfer\n",
                ull{item_id});
    return;
  }
  if (!path_of(ovd, r.get(), buf)) {
    OVLOG_ERR("can't get live-path for item 0x%016llx to rename it from \"%s\" to \"%s\"\n",
              ull{item_id}, src.c_str(), dst.c_str());
    reschedule = true;
    return;
  }
  // The item was renamed again while this request waited, so the file goes straight to the newest
  // destination under a new lock.
  if (dst != buf) {
    OVLOG_DEBUG("acquired coordinated rename to \"%s\" to rename 0x%016llx but it moved to "
                "\"%s\".  cancelling.\n",
                dst.c_str(), ull{item_id}, buf);
    dst = buf;
    reschedule = task_path_ok(ovd, r.get(), buf);
    return;
  }
  // Stays true only when a rename really takes place; it later decides on the second status note
  // and on refreshing the source.
  bool moved = true;
  std::string saved;
  bool taken_at_source = false;
  if (const uint64_t other = item_at_path(ovd, src.c_str()); other != 0 && other != item_id) {
    record o;
    if (load(ovd, other, o, IIDB_KEEP_LIVE_ROW) != 0) {
      // An item with none of these bits is settled at the source, so the file there is its own and
      // moving it would take it away. With src \"/r/a\" now held by such an item, only this item's
      // pending bits are cleared.
      OVLOG_ERR("failed to refetch item 0x%016llx which looked like it wsa replacing 0x%016llx "
                "at '%s'\n",
                ull{other}, ull{item_id}, src.c_str());
    } else if (!(o->state & (kStateOrphan | kStateNotLiveYet | kStateDead | kStateLacksPerms |
                             kStatePendingRename))) {
      OVLOG_DEBUG("no need to rename 0x%016llx because a new item-id 0x%016llx exists at %s\n",
                  ull{item_id}, ull{other}, src.c_str());
      r->state &= ~(kStateLostConflict | kStatePendingRename);
      moved = false;
      taken_at_source = true;
    }
  }
  if (taken_at_source) {
    // The file at the source is the other item's: nothing moves.
  } else if (src == dst) {
    OVLOG_DEBUG("no-op rename : %s is the source and dest.\n", src.c_str());
    moved = false;
  } else {
    char purg[OVD_PATH_MAX];
    // Purgatory keeps the occupant until the rename's outcome is known: on failure it goes back,
    // on success it is filed as a conflict loser.
    if (exists(dst.c_str()) && purgatory_path_for_item(ovd, r.get(), purg, sizeof purg, 0) == 0) {
      // ENOENT means the occupant vanished between the check and the rename, which leaves the
      // destination free and is no error.
      if (omnivel::OVRename(dst.c_str(), purg) == 0) {
        OVLOG_DEBUG("saved item at dst \"%s\" to \"%s\"\n", dst.c_str(), purg);
        saved = purg;
        r->state &= ~kStateLostConflict;
      } else if (errno != ENOENT) {
        OVLOG_ERR("failed saving item at dst \"%s\" to \"%s\" (%s)\n", dst.c_str(), purg,
                  std::strerror(errno));
      }
    }
    item_info note = shadow.ii;
    note.state |= kStateMoved;
    svc().note_status(ovd, &note, 0);
    if (omnivel::OVRename(src.c_str(), dst.c_str()) != 0) {
      // Saved at once, since logging and the later calls may overwrite errno.
      const int e = errno;
      OVLOG_ERR("failed renaming 0x%016llx from \"%s\" to \"%s\" (%s)\n", ull{item_id},
                src.c_str(), dst.c_str(), std::strerror(e));
      // The occupant goes back first: a saved object left in purgatory would be purged.
      if (!saved.empty() && exists(saved.c_str())) put_back(saved.c_str(), dst.c_str(), r->change_id);
      // Tries again unless the source is gone, the error was ENOENT and an occupant had been
      // saved. A permission error is retried, for example, and so is ENOENT when the destination
      // was empty.
      if (exists(src.c_str()) || e != ENOENT || saved.empty()) reschedule = true;
      return;
    }
    OVLOG_DEBUG("renamed 0x%016llx %s from \"%s\" to \"%s\"\n", ull{item_id},
                item_display_name(r.get()), src.c_str(), dst.c_str());
  }
  // Same checksum and no local edit: the moved file already is the latest version, so shadow and
  // staged data have done their duty.
  if (!(r->state & kStateHasLocalEdit) &&
      std::memcmp(shadow->checksum, r->checksum, sizeof r->checksum) == 0) {
    svc().remove_shadow_and_staged_item(ovd, r.get());
  } else {
    OVLOG_DEBUG("keep shadow because its checksum is old, last-editor-ids are "
                "shadow:0x%016llx / latest:0x%016llx\n",
                ull{shadow->last_editor_id}, ull{r->last_editor_id});
    // The file moved, but its content is still the old version. The shadow row keeps the old
    // checksum and gets the new parent and names, so that it again points at the object on disk.
    copy_item_info_fields(kFieldParentId | kFieldFilename | kFieldLocalFilename, r.get(),
                          shadow.get());
    iidb_update_shadow_item(ovd, shadow.get(),
                            kFieldParentId | kFieldFilename | kFieldLocalFilename, 0);
  }
  char stage[OVD_PATH_MAX];
  if (ftr_stage_path(ovd, item_id, r->root_id, stage, sizeof stage) <= 0) {
    OVLOG_ERR("can't get stage-path for item 0x%016llx under root 0x%016llx to make it live\n",
              ull{item_id}, ull{r->root_id});
  } else if (!(r->state & kStateDataDropped) || (r->state & kStateStaged)) {
    if ((r->state & kStateFault) && svc().related_file_pending_ftr(ovd, r.get(), 0))
      OVLOG_DEBUG("fault item 0x%016llx not yet ready to be made live.\n", ull{item_id});
    else if (svc().make_items_live_for_master(ovd, r.get(), dst.c_str(),
                                              kLiveFromCoordinatedWrite, nullptr, stage) != 0)
      OVLOG_ERR("failed making item live");
  }
  // Cleared only after the file is in place, so an earlier return leaves the bit set and the item
  // still counts as pending rename.
  set_state_in_db(ovd, r.get(), kStatePendingRename, 0);
  if (moved) {
    item_info note = r.ii;
    note.state |= kStateMoved;
    svc().note_status(ovd, &note, 0);
  }
  if (!saved.empty()) {
    if (add_saved_file_to_gen_store(ovd, r.get(), saved.c_str()) == 0) {
      // The item is marked as conflicted under a new change id once only; a further loser leaves
      // the id alone.
      if (!(r->state & kStateConflicted)) {
        r->state |= kStateConflicted;
        r->change_id = next_change_id(ovd);
        iidb_update_item(ovd, r.get(), kFieldChangeId | kFieldState, 0);
        set_last_valid_change_id(ovd, r.ii);
      }
      if (S_ISREG(r->mode)) svc().ftr_add(ovd, item_id, r->checksum);
    } else {
      OVLOG_ERR("failed\n");
      // A refused or failed save keeps the occupant in the user's folder, beside the item.
      put_back(saved.c_str(), dst.c_str(), r->change_id);
    }
  }
  // Comes after the occupant was dealt with, so refresh_source sees whether the saved file is
  // still in purgatory.
  if (moved) refresh_source(ovd, item_id, src.c_str(), saved);
  // Taken from the shadow row's mode, the kind of object that was on disk, and done even if
  // nothing moved, since children may have been waiting for their parent's new path.
  if (shadow_dir) {
    OVLOG_DEBUG("refreshing orphaned children of 0x%016llx\n", ull{item_id});
    refresh_orphans_of_item(ovd, item_id);
  }
}

// Lists a directory that could not be removed, to show in the log what is still in it. A path that
// cannot be opened as a directory is silently skipped.
void dump_dir(const char* path) {
  constexpr int kMaxListed = 50;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path), ::closedir);
  if (!d) return;
  int listed = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Tested before printing, so the message appears only if there is a 51st entry; exactly 50 are
    // listed without it.
    if (listed == kMaxListed) {
      OVLOG_DEBUG("stopping after %d items\n", kMaxListed);
      return;
    }
    OVLOG_DEBUG("found %s in %s\n", e->d_name, path);
    ++listed;
  }
}

}  // namespace ovd
