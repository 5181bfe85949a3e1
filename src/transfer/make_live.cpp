/*
 * Puts received items in place: a staged download is renamed to its live path and the item's row
 * is updated to match. If the file there was edited locally in the meantime, one version stays the
 * item and the other becomes a conflict loser in the generation store. make_items_live_for_master
 * drives one item through loading the local record, comparing it with the disk, resolving a
 * conflict, placing the item and inserting the loser, with a go_live record carrying the state
 * between steps. make_item_live_if_ready just schedules work. Several calls to other parts of the
 * daemon go through the replaceable table g_services, and db_flags travels along so that nested db
 * calls know whether the db lock is held.
 */
#include "transfer/make_live.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/file_ops_live.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/ovd_files.h"
#include "port/xattr.h"
#include "sync/conflict_losers.h"
#include "sync/id_counters.h"
#include "sync/kill.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/coordinated_io.h"
#include "tracking/fs_remove.h"
#include "tracking/fs_update.h"
#include "tracking/fsinfo.h"
#include "tracking/genstore.h"
#include "tracking/item_lock.h"
#include "tracking/purgatory.h"
#include "tracking/roots.h"
#include "tracking/transaction.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer.h"
#include "transfer/file_transfer_services.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using ll = long long;

// Adapts make_pkg_live to the table's signature; the peer is dropped because make_pkg_live takes
// none.
int pkg_live(ovd_state* ovd, peer_state*, item_info* root, const char* live_path, int db_flags) {
  return make_pkg_live(ovd, root, live_path, db_flags);
}
int engine_add(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]) {
  return omnivel::ftr_add(ovd->ftr_engine, item_id, checksum);
}
int engine_del(ovd_state* ovd, uint64_t item_id) {
  return omnivel::ftr_del(ovd->ftr_engine, item_id);
}
// The file-transfer table is looked up at call time, so a replacement made there takes effect here
// too.
int sync_with(ovd_state* ovd, peer_state* peer, int db_flags) {
  return file_transfer_current_services().schedule_sync(ovd, peer, db_flags);
}

// Read through svc() without a lock, so the table may be replaced only while no thread is making
// items live.
make_live_services g_services = make_live_default_services();
const make_live_services& svc() { return g_services; }

// Passes on the lock-held bit alone, so that other bits in a caller's db_flags do not change what
// a db call reads or writes.
int lock_flag(int db_flags) { return db_flags & IIDB_LOCK_HELD; }

// Any one of these bits gives make_items_live_for_master something to place; an item with none of
// them counts as live already. kStateNeedsFtr is not among them, so on its own it does not make an
// item count as not live.
constexpr uint64_t kNotLive = kStateLostConflict | kStateNotLiveYet | kStateShadowed |
                              kStateWeakPkg | kStatePendingFault | kStateFault | kStateStaged |
                              kStatePendingRename;
// The bits that end when an item is in place. kStateShadowed is left out because
// update_file_after_it_was_made_live must still see it to delete the shadow row, and
// kStateConflicted stays because the item keeps its losers.
constexpr uint64_t kLiveClears = kStateLostConflict | kStateNotLiveYet | kStateInFtr |
                                 kStateHasLocalEdit | kStateBlockFtr | kStateNeedsFtr |
                                 kStateFailedFtr | kStateForceConflict | kStatePendingFault |
                                 kStateFault | kStateStaged;

bool is_folder(const item_info* ii) { return S_ISDIR(ii->mode); }
bool is_pkg_root(const item_info* ii) { return (ii->state & kStatePkgRoot) != 0; }

int write_fields(ovd_state* ovd, item_info* ii, uint64_t fields, int db_flags) {
  return iidb_update_item(ovd, ii, fields, lock_flag(db_flags));
}

// Returns a copy made under the peer's lock, so callers can log the name after the lock is gone.
// Empty for a null peer or one without a name.
std::string peer_name(peer_state* peer) {
  if (peer == nullptr) return {};
  std::lock_guard<std::mutex> g(peer->lock);
  return peer->computer_name.value_or("");
}

// Reads the item's row again (keeping the record's lock). 0, or -1.
int reread(ovd_state* ovd, item_info* ii, int db_flags) {
  item_info fresh{};
  fresh.item_id = ii->item_id;
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &fresh, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW |
                                                       lock_flag(db_flags)) != 0) {
    // On failure ii has not been touched, so the caller still holds its old, complete record.
    free_item_info_fields(&fresh);
    return -1;
  }
  // The lock is set apart before the old fields are freed and put back after the overwrite. The
  // assignment is shallow: ii takes over the strings of fresh, which therefore must not be freed
  // here.
  item_lock_record* lock = ii->lock;
  ii->lock = nullptr;
  free_item_info_fields(ii);
  *ii = fresh;
  ii->lock = lock;
  return 0;
}

// The item's shadow row. 0, or non-zero when it has none.
int read_shadow(ovd_state* ovd, item_info* out, int db_flags) {
  // The guard spans the read below and is given the lock-held bit, so this works both inside and
  // outside the db lock.
  iidb_lock_guard g(ovd, lock_flag(db_flags));
  if (!g.open()) return -1;
  return get_item(ovd, out, 1, IIDB_KEY_ITEM_ID);
}

}  // namespace

// A new member of the table has to be filled in here as well: the initializer leaves it null, and
// the code below calls through the pointers without testing them.
make_live_services make_live_default_services() {
  make_live_services s{};
  s.schedule_file_update = schedule_file_update_in_coordinated_write;
  s.schedule_rename = schedule_coordinated_rename;
  s.has_pending_coordinated_read = has_pending_coordinated_read;
  s.schedule_fsevent_in_coordinated_read = schedule_fsevent_in_coordinated_read;
  s.ftr_schedule_get = ftr_schedule_get;
  s.schedule_sync = sync_with;
  s.related_file_pending_ftr = related_file_pending_ftr;
  s.ftr_add = engine_add;
  s.ftr_del = engine_del;
  s.make_pkg_live = pkg_live;
  s.track_file_change = track_file_change;
  s.kill_children_of_dir = kill_children_of_dir;
  s.update_file_attributes = update_file_attributes;
  return s;
}

// The table is copied, so the caller's struct need not outlive the call; null brings the defaults
// back. To replace a single service, start from make_live_default_services, as the whole table is
// overwritten.
void make_live_set_services(const make_live_services* services) {
  g_services = services != nullptr ? *services : make_live_default_services();
}

// ---- moving files aside ----

int ftr_remove_item_id(ovd_state* ovd, uint64_t item_id, const char* path) {
  item_info ii{};
  ii.item_id = item_id;
  // Id 0 is refused without a lookup. Dead rows are accepted, since a file can still need moving
  // after its item was deleted. No lock-held bit is passed, so this is for callers outside the db
  // lock.
  if (item_id == 0 || iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, IIDB_WITH_DEAD) != 0) {
    free_item_info_fields(&ii);
    OVLOG_ERR("no item 0x%016llx to move \"%s\" aside for: left where it is\n",
              static_cast<unsigned long long>(item_id), path);
    return -1;
  }
  const int rc = ftr_remove(ovd, &ii, path);
  free_item_info_fields(&ii);
  return rc;
}

// Moves what is at path to the item's purgatory name, or unlinks it when the bytes need no keeping
// here. With a purgatory name, a live item's file with 1 link is renamed; with 2 links it is
// unlinked, because the other link keeps the bytes; the file of an item that is not live yet is
// unlinked whatever its link count. Folders are renamed or refused, not unlinked.
int ftr_remove(ovd_state* ovd, item_info* ii, const char* path) {
  char purg[OVD_PATH_MAX];
  const bool named = purgatory_path_for_item(ovd, ii, purg, sizeof purg, 0) == 0;
  struct ::stat st {};
  const bool stated = ::lstat(path, &st) == 0;
  const bool live = !(ii->state & kStateNotLiveYet);
  // A path that cannot be stated also takes this branch, so the rename itself reports why, and st,
  // which is all zeros then, is not used to choose an unlink.
  if (named && (!stated || S_ISDIR(st.st_mode) || (live && st.st_nlink < 2))) {
    OVLOG_DEBUG("moving aside '%s' to '%s'\n", path, purg);
    // A file with the same checksum there holds the same bytes: it may be replaced.
    const int rc = (stated && S_ISREG(st.st_mode)) ? omnivel::OVRenameReplacingFile(path, purg)
                                                  : omnivel::OVRename(path, purg);
    if (rc != 0) {
      // errno is saved first because logging may change it. A missing file is logged at debug
      // level only, yet the caller still gets -1 since nothing was moved.
      const int e = errno;
      if (e == ENOENT) OVLOG_DEBUG("failed to move \"%s\" (%s)\n", path, std::strerror(e));
      else OVLOG_ERR("failed to move \"%s\" (%s)\n", path, std::strerror(e));
      return -1;
    }
    // Done on the new name and after the rename succeeded, so a file that could not be moved keeps
    // its attributes.
    if (!S_ISDIR(st.st_mode)) strip_xattrs(purg);
    return 0;
  }
  if (named)
    OVLOG_DEBUG("item 0x%016llx has more than one link (%d) or not live yet.  removing %s\n",
                ull{ii->item_id}, static_cast<int>(st.st_nlink), path);
  if (stated && S_ISDIR(st.st_mode)) {
    // A folder may hold what the db never saw: it is never removed without a place aside.
    OVLOG_ERR("failed to move \"%s\" (%s)\n", path, std::strerror(EINVAL));
    return -1;
  }
  // Reached by anything but a folder that has no purgatory name, has other links or belongs to an
  // item not live yet. The result of the unlink is the result of the call.
  return omnivel::OVUnlink(path);
}

// Keeps the bytes of a regular file in purgatory while path stays in use. A missing path, a folder
// or a symlink leaves nothing to save and counts as success.
int ftr_save_with_link(item_info* ii, const char* path, ovd_state* ovd) {
  struct ::stat st {};
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char purg[OVD_PATH_MAX];
  if (purgatory_path_for_item(ovd, ii, purg, sizeof purg, 0) != 0) return omnivel::OVUnlink(path);
  OVLOG_DEBUG("hardlinking '%s' to '%s'\n", path, purg);
  // A second link copies no data, and when a later rename replaces path, that drops one name while
  // the purgatory name still holds the old bytes. It also raises the link count to 2, so
  // ftr_remove on a live item's path then unlinks instead of moving.
  if (omnivel::OVLink(path, purg) != 0) {
    if (errno == EEXIST) return 0;  // the same checksum is kept there already
    OVLOG_ERR("failed to link \"%s\" (%s)\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

// ---- hard-link siblings ----

int get_sibling_hardlinks_that_need_create(void* ctx, item_info* ii) {
  auto* walk = static_cast<sibling_hardlinks*>(ctx);
  // Wanted are the other living members of the link group that still wait for their file; 0 skips
  // this one and goes on with the walk.
  if (ii->item_id == walk->self || (ii->state & kStateDead) ||
      !(ii->state & (kStateNeedsCreation | kStateNotLiveYet)))
    return 0;
  // Non-zero ends the walk. The ids gathered so far stay in the list and link_siblings still links
  // them.
  if (walk->ids.size() >= kMaxSiblingHardlinks) {
    OVLOG_ERR("no room to record item-id 0x%016llx\n", ull{ii->item_id});
    return 1;
  }
  walk->ids.push_back(ii->item_id);
  return 0;
}

namespace {

// Once one member of a link group has its file, the waiting members get theirs as links to it,
// without a transfer of their own. Failures are logged per sibling and do not reach the caller: a
// sibling that fails keeps its waiting bits and the next one is tried.
void link_siblings(ovd_state* ovd, item_info* ii, const char* live_path, int db_flags) {
  // The lock on ii is given up here and not taken again, so a caller must not count on holding it
  // once a hard-linked item has gone live.
  release_item_lock(ii);
  sibling_hardlinks walk;
  walk.self = ii->item_id;
  // Ids are collected first and worked on afterwards, so no row is changed while the iteration
  // runs.
  iidb_iterate_hardlinks_to_create(ovd, ii->hardlink_id, &walk, lock_flag(db_flags));
  for (uint64_t id : walk.ids) {
    item_info sib{};
    sib.item_id = id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &sib, lock_flag(db_flags)) != 0) {
      OVLOG_ERR("failed to get sibling hardlink w/item-id 0x%016llx\n", ull{id});
      free_item_info_fields(&sib);
      continue;
    }
    char path[OVD_PATH_MAX];
    if (iidb_get_path_for_item(&sib, path, ovd, 0, nullptr, lock_flag(db_flags)) <= 0) {
      OVLOG_ERR("failed to get sibling hardlink w/item-id 0x%016llx\n", ull{id});
      free_item_info_fields(&sib);
      continue;
    }
    struct ::stat st {};
    if (::lstat(path, &st) == 0) {
      // Whatever is there now is local data the group never had: it stays.
      OVLOG_ERR("sibling hardlink: failed to link %s to %s (%s)\n", path, live_path,
                std::strerror(EEXIST));
      free_item_info_fields(&sib);
      continue;
    }
    if (omnivel::OVLink(live_path, path) != 0) {
      OVLOG_ERR("sibling hardlink: failed to link %s to %s (%s)\n", path, live_path,
                std::strerror(errno));
      free_item_info_fields(&sib);
      continue;
    }
    OVLOG_DEBUG("sibling hardlink: linked %s to %s\n", path, live_path);
    struct ::stat now {};
    // The new name shares the inode of live_path. If this lstat fails the old file_id is written
    // back, but the sibling still counts as live.
    if (::lstat(path, &now) == 0) sib.file_id = now.st_ino;
    sib.state &= ~(kStateNotLiveYet | kStateNeedsCreation | kStateBlockFtr);
    write_fields(ovd, &sib, kFieldState | kFieldFileId, db_flags);
    svc().track_file_change(ovd, &sib, static_cast<int64_t>(sib.size), 0,
                            static_cast<int64_t>(sib.size));
    // Changes the record in memory only; the row of ii was saved before the siblings were linked.
    ii->file_id = sib.file_id;
    free_item_info_fields(&sib);
  }
}

}  // namespace

// The common last step for a placed item: clears the waiting bits, records the new inode and saves
// the row. It returns -1 only when the row cannot be saved, and then no siblings are linked. An
// unreadable live_path is no failure; file_id just keeps its old value.
int update_file_after_it_was_made_live(ovd_state* ovd, const char* live_path, int db_flags,
                                       item_info* ii, peer_state* peer) {
  ii->state &= ~kLiveClears;
  if (ii->state & kStateShadowed) {
    // The shadow row goes before the bit is cleared and before the item is saved, so the saved
    // state no longer points to a shadow.
    iidb_delete_shadow_item(ii, lock_flag(db_flags), ovd);
    ii->state &= ~kStateShadowed;
  }
  struct ::stat st {};
  if (!is_folder(ii) && ::lstat(live_path, &st) == 0) ii->file_id = st.st_ino;
  if (write_fields(ovd, ii, kFieldState | kFieldFileId, db_flags) != 0) {
    OVLOG_ERR("item 0x%016llx failed to resave in db (\"%s\")\n", ull{ii->item_id}, live_path);
    return -1;
  }
  const bool generation = is_generation_item(ii);
  // Package roots and members are not logged one by one; make_items_live_for_master writes a
  // single line for the whole package.
  if (!is_pkg_root(ii) && !(ii->state & kStateInPkg)) {
    const std::string from = peer_name(peer);
    if (generation)
      OVLOG(6, 6, "downloaded file from '%s' to '%s' in generation store (%llu bytes)\n",
                     from.c_str(), item_display_name(ii), ull{ii->size});
    else
      OVLOG(6, 6, "downloaded file from '%s' to '%s' (%llu bytes)\n", from.c_str(),
                     live_path, ull{ii->size});
  }
  // In a generation item hardlink_id holds the id of the original (see needs_conflict_loser), not
  // a link group. Without the test, the store file would be handed out as if it belonged to such a
  // group.
  if (!generation && ii->hardlink_id != 0) link_siblings(ovd, ii, live_path, db_flags);
  return 0;
}

// ---- conflict losers ----

namespace {

// Collects the members first: deleting while the iteration runs would pull rows from under it.
int delete_pkg_items_cb(void* ctx, item_info* ii) {
  static_cast<std::vector<uint64_t>*>(ctx)->push_back(ii->item_id);
  return 0;
}

// A member that cannot be deleted is logged and the rest are still tried; the caller is not told.
void delete_pkg_items(ovd_state* ovd, uint64_t pkg, int db_flags) {
  std::vector<uint64_t> members;
  iidb_iterate_pkg_contents(ovd, pkg, 0, ~0ULL, delete_pkg_items_cb, &members,
                            lock_flag(db_flags));
  for (uint64_t id : members) {
    OVLOG_DEBUG("deleting item 0x%016llx in pkg 0x%016llx\n", ull{id}, ull{pkg});
    if (iidb_delete_item(ovd, id, lock_flag(db_flags)) != 0)
      OVLOG_ERR("failed to delete item 0x%016llx in pkg 0x%016llx\n", ull{id}, ull{pkg});
  }
}

}  // namespace

// Tells whether the version in ii has to be saved as a new loser: 0 when it equals the other
// version or a usable loser with this checksum exists, 1 otherwise. It is more than a query: an
// existing loser that may not stand in for a lost-conflict version is killed on the way, so call
// it only when the answer will be acted on.
int needs_conflict_loser(ovd_state* ovd, int db_flags, item_info* ii,
                         const uint8_t* other_checksum) {
  // All 21 bytes must match. A null other_checksum skips this test and leaves the decision to the
  // db.
  if (other_checksum != nullptr && std::memcmp(other_checksum, ii->checksum, 21) == 0) return 0;
  // Losers are filed under the original's id, which a generation item carries in hardlink_id.
  const uint64_t original = is_generation_item(ii) ? ii->hardlink_id : ii->item_id;
  uint64_t loser_id = 0;
  const int rc = iidb_get_loser_id_for_original_and_checksum(ovd, original, ii->checksum,
                                                             &loser_id, lock_flag(db_flags));
  // No loser found and a failed lookup are treated alike: an extra loser is preferred to a lost
  // version.
  if (rc != 0) return 1;
  item_info loser{};
  loser.item_id = loser_id;
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &loser, IIDB_WITH_DEAD | lock_flag(db_flags)) != 0) {
    free_item_info_fields(&loser);
    return 1;
  }
  // The top 16 bits of an item id are compared with this device's alias. For id 0x0003000000000012
  // the shift gives 3, so the loser is ours when our alias is 3.
  const bool ours = ovd->this_peer != nullptr &&
                    static_cast<uint16_t>(loser_id >> 48) == ovd->this_peer->alias;
  // A living loser serves as the saved copy, except when ii lost the conflict and the loser
  // carries another device's alias; that one is killed below and the caller makes its own.
  if ((loser.state & kStateDead) == 0 && (!(ii->state & kStateLostConflict) || ours)) {
    free_item_info_fields(&loser);
    return 0;
  }
  // A dead loser no longer stands for the bytes, so a new one is needed; it is dead already and
  // nothing has to be cleaned up.
  if (loser.state & kStateDead) {
    free_item_info_fields(&loser);
    return 1;
  }
  OVLOG_NOTICE("killing non-local loser 0x%016llx because 0x%016llx is lost-conflict.\n",
               ull{loser_id}, ull{ii->item_id});
  // With any of these bits the clean-up is the shadow row; without them the loser's file is taken
  // out of the store, which needs its filename.
  if (loser.state & (kStateNotLiveYet | kStateShadowed | kStateStaged))
    iidb_delete_shadow_item(&loser, lock_flag(db_flags), ovd);
  else if (loser.filename != nullptr)
    remove_from_genstore(ovd, original, loser.filename, lock_flag(db_flags));
  if (loser.state & kStatePkgRoot) delete_pkg_items(ovd, loser_id, db_flags);
  // The loser's own row stays, marked dead under a new change id, while the package members above
  // are deleted outright.
  loser.state |= kStateDead;
  loser.change_id = next_change_id(ovd);
  write_fields(ovd, &loser, kFieldState | kFieldChangeId, db_flags);
  set_last_valid_change_id(ovd, loser);
  free_item_info_fields(&loser);
  return 1;
}

// Puts a staged download into the store as a loser. Attributes are set on the staged file first,
// since the move takes the file away from that path. On -1 the caller must leave the item's state
// as it is, so that the staged download still counts as waiting.
int move_downloaded_file_to_genstore(ovd_state* ovd, int db_flags, item_info* loser,
                                     const char* staged_path) {
  svc().update_file_attributes(ovd, staged_path, db_flags, loser);
  char editor[256];
  get_computer_name_for_item(ovd, loser, editor, sizeof editor);
  if (put_file_in_gen_store(ovd, loser, staged_path, loser->filename, editor, loser->mtime,
                            kGenStoreMove) != 0) {
    OVLOG_ERR("item 0x%016llx (original 0x%016llx) failed to copy temp \"%s\" to gen store\n",
              ull{loser->item_id}, ull{loser->hardlink_id}, staged_path);
    return -1;
  }
  OVLOG_DEBUG("moved item 0x%016llx (original 0x%016llx) named \"%s\" to gen store\n",
              ull{loser->item_id}, ull{loser->hardlink_id}, item_display_name(loser));
  return 0;
}

// ---- one item in place ----

namespace {

// The item cannot go live where it belongs: orphaned, or fetched again.
void recover(ovd_state* ovd, peer_state* peer, item_info* ii, const char* staged_path,
             int db_flags, bool dest_missing) {
  struct ::stat st {};
  const bool staged_here = staged_path != nullptr && ::lstat(staged_path, &st) == 0;
  // For an item marked staged whose staged file exists, or whose destination is known to be
  // missing, a new transfer would not help, so it becomes an orphan. With a null staged_path and
  // dest_missing false, as make_item_live can pass, the item is fetched again below.
  if ((ii->state & kStateStaged) && (staged_here || dest_missing)) {
    OVLOG_ERR("item 0x%016llx %s is staged but the destination path is missing: orphaning\n",
              ull{ii->item_id}, item_display_name(ii));
    // Must run before the bits change: ftr_remove reads kStateNotLiveYet to choose between
    // purgatory and unlinking, and that bit is set two lines further down.
    if (staged_here) ftr_remove(ovd, ii, staged_path);
    ii->state &= ~(kStateInFtr | kStateNeedsFtr | kStateFailedFtr | kStateStaged);
    ii->state |= kStateOrphan | kStateNotLiveYet;
    write_fields(ovd, ii, kFieldState, db_flags);
    return;
  }
  OVLOG_ERR("item 0x%016llx %s doesn't seem to be staged at \"%s\", it needs transferring\n",
            ull{ii->item_id}, item_display_name(ii), staged_path ? staged_path : "");
  ii->state &= ~kStateStaged;
  ii->state |= kStateNeedsFtr;
  // Saved before the transfer is scheduled, so that the row still says the item needs one if the
  // scheduling fails.
  write_fields(ovd, ii, kFieldState, db_flags);
  if (svc().ftr_schedule_get(ovd, peer, ii, db_flags) == 0) {
    if (peer != nullptr) svc().schedule_sync(ovd, peer, db_flags);
  } else {
    OVLOG_ERR("failed recovering by scheduling ftr for 0x%016llx\n", ull{ii->item_id});
  }
}

// A folder where the file goes moves to a dead name in the root's ftr folder, where the purge
// finds it: it may hold files the db never saw. 0, or -1.
int move_folder_aside(ovd_state* ovd, const item_info* ii, const char* live_path) {
  // Builds the dead name in place: ftr_dir_for_root leaves the folder's path in dead and returns
  // its length, and the suffix is written right behind it.
  char dead[OVD_PATH_MAX];
  const int len = ftr_dir_for_root(ovd, ii->root_id, dead, sizeof dead);
  if (len < 0) {
    OVLOG_ERR("Couldn't find ftr_dir for root 0x%016llx\n", ull{ii->root_id});
    return -1;
  }
  const int n = std::snprintf(dead + len, sizeof dead - static_cast<size_t>(len),
                              "/dead-0x%016llx", ull{ii->item_id});
  // snprintf returns the length it wanted to write, so a cut-off name shows here. Item 0x2a needs
  // 24 more characters, "/dead-0x000000000000002a", besides the terminating zero.
  if (n < 0 || static_cast<size_t>(len + n) >= sizeof dead) return -1;
  std::random_device rd;
  // The loop relies on the rename failing with EEXIST instead of replacing an older dead entry.
  // Other errors end it at once; with EEXIST it gives up when tries reaches 17, that is after 18
  // attempts.
  for (int tries = 0; OV_RENAME(live_path, dead) != 0; ++tries) {
    if (errno != EEXIST || tries > 16) {
      OVLOG_ERR("failed to remove old dir 0x%016llx from \"%s\" to \"%s\" (%s)\n",
                ull{ii->item_id}, live_path, dead, std::strerror(errno));
      return -1;
    }
    // The older dead entry takes a numbered name, so that this one gets the plain name.
    char older[OVD_PATH_MAX];
    const int m = std::snprintf(older, sizeof older, "%s.0x%.8lx", dead,
                                static_cast<unsigned long>(rd()));
    if (m < 0 || static_cast<size_t>(m) >= sizeof older) return -1;
    // The result is not needed: if this fails, the next attempt meets EEXIST again and the count
    // of tries bounds the loop.
    OV_RENAME(dead, older);
  }
  return 0;
}

// Asks the db because ii already describes the file while the row may still describe the folder.
// The caller frees out whether the answer is true or false.
bool db_holds_folder(ovd_state* ovd, uint64_t item_id, int db_flags, item_info* out) {
  out->item_id = item_id;
  return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, out, IIDB_KEEP_LIVE_ROW | lock_flag(db_flags)) ==
             0 &&
         S_ISDIR(out->mode);
}

}  // namespace

// Places one item that is not a package, or just finishes its record when there is no file to
// move. The return value is 0 on each path; success or failure shows in ii->state, which recover
// rewrites when the file cannot go in place.
int make_item_live(ovd_state* ovd, peer_state* peer, item_info* ii, const char* live_path,
                   int db_flags, const char* staged_path) {
  if (is_folder(ii)) {
    // Only a weak package has its folder made here, and one that exists already is fine.
    if ((ii->state & kStateWeakPkg) && OV_MKDIR(live_path, 0755) != 0 && errno != EEXIST)
      OVLOG_ERR("failed to create \"%s\" (%s)\n", live_path, std::strerror(errno));
    svc().update_file_attributes(ovd, live_path, db_flags, ii);
    update_file_after_it_was_made_live(ovd, live_path, db_flags, ii, peer);
    return 0;
  }
  // Such an item has no bytes to place, so its state is left as it is.
  if ((ii->state & kStateFault) && !(ii->state & kStateStaged)) {
    OVLOG_NOTICE("fault item 0x%016llx is not staged.\n", ull{ii->item_id});
    return 0;
  }
  // Without a staged file the content at live_path is already right and just its attributes are
  // brought up to date.
  if (!(ii->state & kStateStaged)) {
    OVLOG_DEBUG("updating mtime to %llu at \"%s\"\n", ull(ii->mtime), live_path);
    svc().update_file_attributes(ovd, live_path, db_flags, ii);
    update_file_after_it_was_made_live(ovd, live_path, db_flags, ii, peer);
    return 0;
  }
  if (staged_path == nullptr) {
    recover(ovd, peer, ii, staged_path, db_flags, false);
    return 0;
  }
  // Set before the rename, so the file shows up under its live name complete with its attributes,
  // and its mtime does not look like a local edit later.
  svc().update_file_attributes(ovd, staged_path, db_flags, ii);
  if (omnivel::OVRenameReplacingFile(staged_path, live_path) == 0) {
    OVLOG_DEBUG("item 0x%016llx renamed staged \"%s\" to \"%s\"\n", ull{ii->item_id},
                staged_path, live_path);
    update_file_after_it_was_made_live(ovd, live_path, db_flags, ii, peer);
    return 0;
  }
  // Saved because the log call may change errno, and both the EISDIR test and the last recover
  // depend on it.
  const int e = errno;
  OVLOG_ERR("item 0x%016llx failed to rename temp \"%s\" to \"%s\" (%s)\n", ull{ii->item_id},
            staged_path, live_path, std::strerror(e));
  // A folder stands where the file goes, and a rename cannot put a file over it. It is moved aside
  // whole, then the rename is tried once more.
  if (e == EISDIR) {
    if (move_folder_aside(ovd, ii, live_path) != 0) {
      recover(ovd, peer, ii, staged_path, db_flags, false);
      return 0;
    }
    if (omnivel::OVRenameReplacingFile(staged_path, live_path) != 0) {
      OVLOG_ERR("failed to rename 0x%016llx from \"%s\" to \"%s\" (%s), even after we moved the "
                "old dir out of the way\n",
                ull{ii->item_id}, staged_path, live_path, std::strerror(errno));
      recover(ovd, peer, ii, staged_path, db_flags, false);
      return 0;
    }
    OVLOG_DEBUG("item 0x%016llx renamed staged \"%s\" to \"%s\" and got rid of the old dir\n",
                ull{ii->item_id}, staged_path, live_path);
    item_info was{};
    // Done after the file is in place: each failure above returns earlier, so the rows of the
    // folder's children are not killed for a move that did not happen.
    if (db_holds_folder(ovd, ii->item_id, db_flags, &was)) {
      OVLOG_NOTICE("killing descendants of 0x%016llx transmogrified from a folder to a file\n",
                   ull{ii->item_id});
      svc().kill_children_of_dir(&was, ovd, 0, nullptr);
    }
    // Needed in both cases, as the lookup may have filled the record even when it is no folder.
    free_item_info_fields(&was);
    update_file_after_it_was_made_live(ovd, live_path, db_flags, ii, peer);
    return 0;
  }
  // ENOENT from a rename whose source exists means that a folder on the way to live_path is
  // missing; that is what the last argument tells recover. If the staged file itself is gone, the
  // item is fetched again.
  struct ::stat st {};
  const bool staged_here = ::lstat(staged_path, &st) == 0;
  recover(ovd, peer, ii, staged_path, db_flags, e == ENOENT && staged_here);
  return 0;
}

// ---- the go-live core ----

namespace {

// The working state of one make_items_live_for_master call. The pointers are borrowed from the
// caller and must outlive it; local and loser are owned and freed by the destructor.
struct go_live {
  ovd_state* ovd;
  item_info* ii;
  const char* live_path;
  int db_flags;
  peer_state* peer;
  const char* staged_path;
  item_info local{};        // the local record: shadow row or a copy of the item
  // Set when local is filled; without it neither side of the conflict handling runs.
  bool have_local = false;
  bool from_shadow = false;
  // The live file differs from local, so the user's version is at stake. It is decided from stat
  // data alone; the checksum is compared later.
  bool local_edit = false;
  // Tells the caller to save the state: check_local_edit has by then cleared kStateHasLocalEdit in
  // memory, so the bit itself no longer shows that a write is due.
  bool pkg_unchanged = false;
  item_info loser{};        // a loser made here, inserted at the end
  // Set after the loser's file has reached the store, so insert_loser does not add a row without
  // its file.
  bool have_loser = false;
  // The file at live_path stays the item, so nothing may be placed over it.
  bool kept_local_file = false;

  // Runs on every return of make_items_live_for_master, so the early returns need no clean-up of
  // their own.
  ~go_live() {
    free_item_info_fields(&local);
    release_item_lock(&loser);
    free_item_info_fields(&loser);
  }
};

// Finds the record that describes what should be on disk now. For a shadowed item that is the
// shadow row, since ii describes the incoming version; otherwise it is a copy of ii.
void load_local_record(go_live& g) {
  item_info* ii = g.ii;
  if (ii->state & kStateShadowed) {
    g.local.item_id = ii->item_id;
    if (read_shadow(g.ovd, &g.local, g.db_flags) == 0) {
      g.have_local = true;
      g.from_shadow = true;
    }
    return;
  }
  copy_item_info(&g.local, ii);
  // The lock belongs to ii alone; a second pointer to it in the copy could be taken for one that
  // local owns.
  g.local.lock = nullptr;
  g.have_local = true;
}

// Step 2: whether the live file changed since the local record was taken.
int check_local_edit(go_live& g) {
  // Returns 1 when no live file is there and the item can go straight in place, else 0 with the
  // finding in g.local_edit.
  item_info* ii = g.ii;
  struct ::stat st {};
  if (::lstat(g.live_path, &st) != 0) {
    OVLOG_DEBUG("failed stating '%s' (%s)\n", g.live_path, std::strerror(errno));
    // A local edit of a file that no longer exists has nothing to protect, so the stale mark goes.
    // The row is written only if the mark was set.
    if (ii->state & kStateHasLocalEdit) {
      ii->state &= ~kStateHasLocalEdit;
      write_fields(g.ovd, ii, kFieldState, g.db_flags);
    }
    return 1;  // nothing to keep: straight live
  }
  // An item that has no shadow and is not marked as not live yet is not compared; its local
  // version then counts as unedited.
  const bool checked = g.from_shadow || (ii->state & kStateNotLiveYet);
  if (!checked) return 0;
  if (is_pkg_root(ii)) {
    // For a package root these three values of its folder stand for the whole package; size is not
    // compared.
    const bool same = st.st_mtime == g.local.mtime && st.st_ino == g.local.file_id &&
                      st.st_mode == g.local.mode;
    if (same) {
      if (ii->state & kStateHasLocalEdit)
        OVLOG_NOTICE("pkg 0x%016llx marked LOCAL_EDIT but it didn't really change.\n",
                     ull{ii->item_id});
      ii->state &= ~kStateHasLocalEdit;
      g.pkg_unchanged = true;
    } else if (ii->state & kStateLostConflict) {
      // local_edit stays false here, so the caller goes on to save_local_as_loser and keeps the
      // local version as the loser.
      OVLOG_NOTICE("taking lost-conflict over local-edit for 0x%016llx\n", ull{ii->item_id});
    } else {
      OVLOG_WARN("pkg root 0x%016llx changed!  (mtime: %lld / %lld; ino %lld / %lld; mode "
                    "%05o / %05o)\n",
                    ull{ii->item_id}, ll{st.st_mtime}, ll{g.local.mtime}, ll(st.st_ino),
                    ll(g.local.file_id), static_cast<unsigned>(st.st_mode), g.local.mode);
      // The two marks exclude each other from here on: with the edit recorded, the caller takes
      // the local-edit path instead of the lost-conflict one.
      ii->state |= kStateHasLocalEdit;
      ii->state &= ~kStateLostConflict;
      g.local_edit = true;
    }
    return 0;
  }
  if (is_folder(ii)) return 0;
  // Times are whole seconds: a save that replaces the file in the same second shows by its
  // new inode.
  const bool changed = static_cast<uint64_t>(st.st_size) != g.local.size ||
                       st.st_mtime != g.local.mtime ||
                       (g.local.file_id != 0 && st.st_ino != g.local.file_id);
  // With size 10, mtime 100 and inode 7 on record, a replacing save in that same second that again
  // gives 10 bytes shows by an inode of 8. A recorded file_id of 0 means that no inode is known,
  // and then size and mtime decide alone.
  if (changed) {
    OVLOG_DEBUG("ii 0x%016llx (is-dir-ii:%s, is-dir-shadow:%s) looks changed: size %lld / %lld, "
                "mtime %lld / %lld\n",
                ull{ii->item_id}, is_folder(ii) ? "yes" : "no",
                S_ISDIR(g.local.mode) ? "yes" : "no", ll(st.st_size), ll(g.local.size),
                ll{st.st_mtime}, ll{g.local.mtime});
    ii->state |= kStateHasLocalEdit;
    g.local_edit = true;
  }
  return 0;
}

// Step 3 for a lost conflict: the local version becomes a loser. 0 to go live, -1 to keep
// everything as it is (the local version could not be kept).
int save_local_as_loser(go_live& g) {
  // Keeps the live file in the store before the incoming version replaces it. Up to the copy into
  // the store, each failure returns -1 with the state of ii unchanged, and the caller then stops
  // before placing anything.
  item_info* ii = g.ii;
  ovd_state* ovd = g.ovd;
  if (!g.from_shadow) {
    // A copy of ii also carries the editor of ii; the fresh id sets the kept version apart. A
    // shadow row keeps the editor it has.
    g.local.last_editor_id = next_change_id(ovd);
    OVLOG_DEBUG("forcing last_editor_id on item 0x%016llx to be 0x%016llx\n", ull{ii->item_id},
                ull{g.local.last_editor_id});
  }
  OVLOG_DEBUG("creating conflict loser for 0x%016llx with cksum: 0x%.8x\n", ull{ii->item_id},
              (unsigned{g.local.checksum[1]} << 24) | (unsigned{g.local.checksum[2]} << 16) |
                  (unsigned{g.local.checksum[3]} << 8) | g.local.checksum[4]);
  // The incoming checksum is the other version here, so equal bytes make no loser. A shadow row is
  // left alone; update_file_after_it_was_made_live deletes it once the item is in place.
  if (!needs_conflict_loser(ovd, g.db_flags, &g.local, ii->checksum)) {
    OVLOG_DEBUG("no need to create conflict loser for 0x%016llx\n", ull{ii->item_id});
    ii->state &= ~(kStateHasLocalEdit | kStateLostConflict);
    write_fields(ovd, ii, kFieldState, g.db_flags);
    return 0;
  }
  if (create_conflict_loser(&g.loser, &g.local, ovd, ii->item_id, lock_flag(g.db_flags)) != 0) {
    OVLOG_ERR("failed creating conflict loser for 0x%016llx\n", ull{ii->item_id});
    return -1;
  }
  // The loser must describe the file as it is on disk now, since its size and mtime are used for
  // the store and the tracking below.
  if (update_item_fsinfo(ovd, &g.loser, nullptr, nullptr, g.live_path, nullptr) != 0) {
    OVLOG_ERR("failed to update the fsinfo for 0x%016llx @ %s\n", ull{g.loser.item_id},
              g.live_path);
    return -1;
  }
  char editor[256];
  get_computer_name_for_item(ovd, &g.local, editor, sizeof editor);
  // A copy and not a move: the live file stays readable until the rename of the download replaces
  // it.
  if (put_file_in_gen_store(ovd, &g.loser, g.live_path, g.loser.filename, editor,
                            g.loser.mtime, kGenStoreCopy) != 0) {
    OVLOG_ERR("item 0x%016llx (original 0x%016llx) failed to copy from live \"%s\" to gen "
              "store\n",
              ull{g.loser.item_id}, ull{ii->item_id}, g.live_path);
    return -1;
  }
  svc().track_file_change(ovd, &g.loser, static_cast<int64_t>(g.loser.size), 0,
                          static_cast<int64_t>(g.loser.size));
  svc().ftr_add(ovd, g.loser.item_id, g.loser.checksum);
  ii->state &= ~(kStateHasLocalEdit | kStateLostConflict);
  // The shadow row describes the local version, so it goes only after that version is in the
  // store.
  if (g.from_shadow) {
    iidb_delete_shadow_item(ii, lock_flag(g.db_flags), ovd);
    ii->state &= ~kStateShadowed;
  }
  uint64_t fields = kFieldState;
  // The change id is renewed only when the item first becomes conflicted; a further loser does not
  // announce the original again.
  if (!(ii->state & kStateConflicted)) {
    ii->state |= kStateConflicted;
    ii->change_id = next_change_id(ovd);
    fields |= kFieldChangeId;
  }
  write_fields(ovd, ii, fields, g.db_flags);
  // The loser's row is inserted at the end by insert_loser, after the original is settled.
  g.have_loser = true;
  return 0;
}

// Step 4 with a changed file: the local edit stays the item and the download becomes a loser.
// 0 when done (nothing else goes live), 1 to go live, -1 to keep the item staged.
int keep_local_edit(go_live& g, uint64_t mask) {
  item_info* ii = g.ii;
  ovd_state* ovd = g.ovd;
  OVLOG_NOTICE("additional quota change for item 0x%016llx (z:%lld) (from shadow 0x%016llx "
               "(z:%lld))\n",
               ull{ii->item_id}, ll(ii->size), ull{g.local.item_id}, ll(g.local.size));
  // The roles are the reverse of save_local_as_loser: ii, the download, may become the loser, and
  // the local file is the version it is compared with.
  const bool loser_needed = needs_conflict_loser(ovd, g.db_flags, ii, g.local.checksum) != 0;
  if (!loser_needed) {
    OVLOG_DEBUG("no need to create conflict loser for 0x%016llx\n", ull{ii->item_id});
  } else {
    // The download goes to the store first: when it cannot, nothing is written and both
    // versions stay where they are.
    if (create_conflict_loser(&g.loser, ii, ovd, ii->item_id, lock_flag(g.db_flags)) != 0) {
      OVLOG_ERR("failed creating conflict loser for 0x%016llx\n", ull{ii->item_id});
      return -1;
    }
    if (g.staged_path == nullptr ||
        move_downloaded_file_to_genstore(ovd, g.db_flags, &g.loser, g.staged_path) != 0) {
      OVLOG_ERR("failed moving conflict loser for 0x%016llx to gen store\n", ull{ii->item_id});
      // Cleared by hand and zeroed, so that the destructor of go_live does not release the same
      // lock and fields a second time.
      release_item_lock(&g.loser);
      free_item_info_fields(&g.loser);
      std::memset(&g.loser, 0, sizeof g.loser);
      return -1;
    }
  }
  const uint64_t change = next_change_id(ovd);
  // The local record takes over the bits of ii except those about staging, shadow and conflict
  // handling. If ii has not-live-yet, staged and local-edit set and a loser is needed, local ends
  // up with just kStateConflicted.
  g.local.state = (ii->state & ~(kStateHasLocalEdit | kStateLostConflict | kStateForceConflict |
                                 kStateShadowed | kStateStaged | kStateInFtr | kStateNotLiveYet)) |
                  (loser_needed ? kStateConflicted : 0);
  // One id serves as both change and last editor, which makes this edit the newest change of the
  // item.
  g.local.change_id = change;
  g.local.last_editor_id = change;
  g.local.owner_id = ovd->this_peer != nullptr ? ovd->this_peer->alias : 0;
  // mask names the fields update_item_fsinfo found different on disk; the rest are the fields set
  // just above and the inode.
  const uint64_t fields = mask | kFieldChangeId | kFieldOwnerId | kFieldState |
                          kFieldLastEditorId | kFieldFileId;
  if (iidb_update_item(ovd, &g.local, fields, lock_flag(g.db_flags)) != 0) {
    OVLOG_ERR("failed to update the local edit item 0x%016llx\n", ull{ii->item_id});
    return 1;
  }
  // Follows the successful update of the item's row, so a failed update leaves the shadow row as
  // the record of the local version.
  if (g.from_shadow) iidb_delete_shadow_item(&g.local, lock_flag(g.db_flags), ovd);
  if (!loser_needed) {
    // The download is kept already (or is the same bytes): aside under its own checksum.
    if (g.staged_path != nullptr) ftr_remove(ovd, ii, g.staged_path);
    // Has to come after ftr_remove, which needs ii to still describe the download. From here on ii
    // describes the local file, and the checksum added below is the local one.
    if (reread(ovd, ii, g.db_flags) != 0)
      OVLOG_ERR("failed to refresh the local item 0x%016llx\n", ull{ii->item_id});
    svc().ftr_add(ovd, ii->item_id, ii->checksum);
    g.kept_local_file = true;
    return 0;
  }
  svc().track_file_change(ovd, &g.loser, static_cast<int64_t>(g.loser.size), 0,
                          static_cast<int64_t>(g.loser.size));
  svc().ftr_add(ovd, g.loser.item_id, g.loser.checksum);
  // ii becomes the local version but keeps the lock its caller holds. The fields are copied, not
  // taken over as in reread, because the destructor still frees local.
  item_lock_record* lock = ii->lock;
  ii->lock = nullptr;
  free_item_info_fields(ii);
  copy_item_info(ii, &g.local);
  ii->lock = lock;
  svc().ftr_add(ovd, ii->item_id, ii->checksum);
  g.have_loser = true;
  g.kept_local_file = true;
  return 0;
}

// Brings losers of this item that arrived earlier, and are still waiting, into the store. It runs
// for an item that is live already too, and its failures do not change the result for the
// original.
void move_staged_losers(go_live& g) {
  ovd_state* ovd = g.ovd;
  item_info* ii = g.ii;
  std::vector<uint64_t> ids;
  if (iidb_get_loser_ids_for_original(
          ovd, ii->item_id,
          kStateNotLiveYet | kStateShadowed | kStatePendingFault | kStateFault | kStateStaged,
          kStateOrphan | kStateDead | kStateLacksPerms, &ids, lock_flag(g.db_flags)) != 0) {
    OVLOG_ERR("iidb_get_loser_ids_for_original() failed for 0x%016llx\n", ull{ii->item_id});
    return;
  }
  for (uint64_t id : ids) {
    item_info loser{};
    loser.item_id = id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &loser, lock_flag(g.db_flags)) != 0) {
      OVLOG_ERR("can't get loser 0x%016llx for original 0x%016llx\n", ull{id}, ull{ii->item_id});
      free_item_info_fields(&loser);
      continue;
    }
    // Ends the whole walk, not just this loser. The remaining ones keep their waiting bits, so the
    // same query can find them again.
    if (svc().related_file_pending_ftr(ovd, &loser, g.db_flags)) {
      OVLOG_NOTICE("suddenly we have related ftrs for 0x%016llx\n", ull{ii->item_id});
      free_item_info_fields(&loser);
      return;
    }
    int rc = -1;
    if (is_pkg_root(ii)) {
      rc = svc().make_pkg_live(ovd, g.peer, &loser, g.live_path, g.db_flags);
    } else {
      char stage[OVD_PATH_MAX];
      // A result of 0 or less means no path; rc then stays -1 and the loser keeps its state.
      if (ftr_stage_path(ovd, loser.item_id, loser.root_id, stage, sizeof stage) <= 0) {
        OVLOG_ERR("can't get stage path for loser 0x%016llx\n", ull{id});
      } else {
        OVLOG_DEBUG("moving loser 0x%016llx from '%s' to gen store in coordinated write to "
                    "original 0x%016llx at '%s'\n",
                    ull{id}, stage, ull{ii->item_id}, g.live_path);
        rc = move_downloaded_file_to_genstore(ovd, g.db_flags, &loser, stage);
      }
    }
    // Only a loser that was moved is marked live; otherwise its row would claim a store file that
    // is not there.
    if (rc == 0) update_file_after_it_was_made_live(ovd, g.live_path, g.db_flags, &loser, g.peer);
    free_item_info_fields(&loser);
  }
}

// Adds the row of a loser made in this run, whose file is in the store by now, so the waiting and
// transfer bits are taken off first. The change id is drawn here, at the time of the insert.
void insert_loser(go_live& g) {
  ovd_state* ovd = g.ovd;
  g.loser.change_id = next_change_id(ovd);
  g.loser.state &= ~(kStateNotLiveYet | kStateStaged | kStateInFtr | kStateNeedsFtr);
  if (iidb_insert_item(ovd, &g.loser) != 0) {
    OVLOG_ERR("failed inserting conflict loser 0x%016llx\n", ull{g.loser.item_id});
    return;
  }
  // Reached only after a successful insert, so the mark does not move to a change that has no row.
  set_last_valid_change_id(ovd, g.loser);
  OVLOG(6, 6, "saved conflict loser '%s' for file at '%s'\n",
                 item_display_name(&g.loser), g.live_path);
}

}  // namespace

// Settles the local version first and places the incoming one after it, since placing overwrites
// the live file. Returns -1 when one of the versions could not be kept or a package failed,
// leaving the item staged. 0 also covers a changed package that waits for a rescan and a single
// item that make_item_live had to give up on.
int make_items_live_for_master(ovd_state* ovd, item_info* ii, const char* live_path,
                               int db_flags, peer_state* peer, const char* staged_path) {
  go_live g{ovd, ii, live_path, db_flags, peer, staged_path};
  bool already_live = false;
  if (!(ii->state & kNotLive)) {
    OVLOG_DEBUG("original already live: %s\n", live_path);
    already_live = true;
  } else {
    // Weak packages, and items that are merely staged or in fault, skip the comparison and go
    // straight to placing.
    const bool check = !(ii->state & kStateWeakPkg) &&
                       (ii->state & (kStateLostConflict | kStateNotLiveYet | kStateShadowed |
                                     kStatePendingRename));
    bool straight = false;
    if (check) {
      load_local_record(g);
      if (g.have_local) straight = check_local_edit(g) != 0;
    }
    if (!straight && g.have_local && !g.local_edit) {
      if (!(ii->state & kStateLostConflict)) {
        // pkg_unchanged stands in for a bit that check_local_edit has cleared in memory but not
        // saved.
        const bool was = (ii->state & kStateHasLocalEdit) || g.pkg_unchanged;
        ii->state &= ~kStateHasLocalEdit;
        if (was) write_fields(ovd, ii, kFieldState, db_flags);
      } else if (save_local_as_loser(g) != 0) {
        return -1;  // the local version stays live and the item staged
      }
    } else if (!straight && g.local_edit) {
      uint8_t before[21];
      // Taken before update_item_fsinfo overwrites the checksum in g.local with that of the file
      // on disk.
      std::memcpy(before, g.local.checksum, sizeof before);
      if (is_folder(&g.local) && !is_pkg_root(&g.local)) std::memset(before, 0, sizeof before);
      uint64_t mask = 0;
      const int refreshed = update_item_fsinfo(ovd, &g.local, &mask, nullptr, live_path, nullptr);
      const bool same = std::memcmp(before, g.local.checksum, sizeof before) == 0;
      if (refreshed != 0) {
        // Nothing readable of the same kind is there (gone, or a folder where the file was):
        // going live handles what stands in the way.
        OVLOG_NOTICE("failed to update the fsinfo for 0x%016llx @ %s\n", ull{ii->item_id},
                     live_path);
        ii->state &= ~kStateHasLocalEdit;
      } else if (S_ISREG(g.local.mode) && same) {
        OVLOG_DEBUG("item 0x%016llx didn't really change from its shadow (diffs: 0x%llx)\n",
                    ull{ii->item_id}, ull{mask});
        // The file was touched but not changed, say mtime 100 became 105 with equal checksums.
        // There is nothing to keep, so the download goes live; the cleared bits are saved together
        // with the placing.
        ii->state &= ~(kStateHasLocalEdit | kStateLostConflict);
      } else if (is_pkg_root(ii)) {
        OVLOG_NOTICE("item 0x%016llx at '%s' changed from shadow (mtime:%llu->%llu; "
                     "size:%llu->%llu)\n",
                     ull{ii->item_id}, live_path, ull(ii->mtime), ull(g.local.mtime),
                     ull{ii->size}, ull{g.local.size});
        // A changed package is not settled here: it is read again under coordination, unless such
        // a read is pending already, and until then nothing is placed.
        if (!svc().has_pending_coordinated_read(ii->item_id)) {
          OVLOG_WARN("no pending coordinated read for 0x%016llx\n", ull{ii->item_id});
          root_info root;
          if (find_root_info(ovd, ii->root_id, nullptr, &root) == 0)
            svc().schedule_fsevent_in_coordinated_read(ovd, ii->item_id, &root, live_path, 0x11,
                                                       db_flags);
        }
        // Returns ahead of the losers and the test hook, because the item is not done.
        return 0;
      } else {
        OVLOG_NOTICE("item 0x%016llx at '%s' changed from shadow (mtime:%llu->%llu; "
                     "size:%llu->%llu)\n",
                     ull{ii->item_id}, live_path, ull(ii->mtime), ull(g.local.mtime),
                     ull{ii->size}, ull{g.local.size});
        const int rc = keep_local_edit(g, mask);
        // Stop before placing: the download could not be stored as a loser, and putting it in
        // place would overwrite the local edit.
        if (rc < 0) return -1;
      }
    }
    if (!g.kept_local_file) {
      if (is_pkg_root(ii)) {
        const bool weak = ii->state & kStateWeakPkg;
        OVLOG_DEBUG("making %s 0x%016llx %s live from \"%s\"\n", weak ? "weakpkg" : "pkg",
                    ull{ii->item_id}, live_path, staged_path ? staged_path : "");
        if (svc().make_pkg_live(ovd, peer, ii, live_path, db_flags) != 0) {
          OVLOG_ERR("failed to make pkg 0x%016llx live\n", ull{ii->item_id});
          return -1;
        }
        const std::string from = peer_name(peer);
        if (weak)
          OVLOG(6, 6, "downloaded files from '%s' to '%s'\n", from.c_str(), live_path);
        else if (is_generation_item(ii))
          OVLOG(6, 6, "downloaded package from '%s' to '%s' in generation store\n",
                         from.c_str(), item_display_name(ii));
        else
          OVLOG(6, 6, "downloaded package from '%s' to '%s'\n", from.c_str(),
                         live_path);
      } else {
        // The result is not looked at because it is 0 on each path; what went wrong is in the
        // item's saved state.
        make_item_live(ovd, peer, ii, live_path, db_flags, staged_path);
      }
    }
  }
  // Runs before insert_loser, so the query cannot meet the loser made in this run, which is in the
  // store already.
  move_staged_losers(g);
  // make_item_live does this itself for an item it places. These two cases went past it, and their
  // state still has to be cleared and saved.
  if (already_live || g.kept_local_file)
    update_file_after_it_was_made_live(ovd, live_path, db_flags, ii, peer);
  if (g.have_loser) insert_loser(g);
  char hook[OVD_NAME_MAX + 64];
  const int n = std::snprintf(hook, sizeof hook, "sync file-done filename:%s\n",
                              item_display_name(ii));
  // snprintf returns the full length even when the name was cut, so the length sent is capped at
  // the characters that are really in the buffer.
  if (n > 0) omnivel::send_test_hook(hook, std::min(static_cast<size_t>(n), sizeof hook - 1));
  return 0;
}

// Schedules the work and places nothing itself. A fault item that just waits for a rename has no
// bytes to move from staging, so its present file is renamed; other items, and a rename that
// cannot be scheduled, get a file update.
int make_item_live_if_ready(ovd_state* ovd, peer_state* peer, item_info* ii, int flags) {
  if ((ii->state & kStateFault) && (ii->state & kStatePendingRename) &&
      !(ii->state & kStateInFtr)) {
    item_info shadow{};
    shadow.item_id = ii->item_id;
    char from[OVD_PATH_MAX];
    char to[OVD_PATH_MAX];
    int rc = -1;
    // The shadow row still has the old name and so gives the source path, while ii gives the
    // destination. If any step of the chain fails, rc stays -1.
    if (read_shadow(ovd, &shadow, flags) != 0) {
      OVLOG_ERR("can't get shadow item for 0x%016llx\n", ull{ii->item_id});
    } else if (iidb_get_path_for_item(&shadow, from, ovd, 0, nullptr, lock_flag(flags)) <= 0) {
      OVLOG_ERR("can't get src path for 0x%016llx\n", ull{ii->item_id});
    } else if (iidb_get_path_for_item(ii, to, ovd, 0, nullptr, lock_flag(flags)) <= 0) {
      OVLOG_ERR("can't get dst path for 0x%016llx\n", ull{ii->item_id});
    } else {
      OVLOG_DEBUG("scheduling a rename of fault item 0x%016llx from %s to %s\n",
                  ull{ii->item_id}, from, to);
      rc = svc().schedule_rename(ovd, ii, from, to);
    }
    free_item_info_fields(&shadow);
    if (rc == 0) return 0;
  }
  return svc().schedule_file_update(ovd, ii, peer, flags);
}

}  // namespace ovd
