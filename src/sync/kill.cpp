/*
 * Retires item rows: a kill rewrites the row as a tombstone, as data-dropped or as lacking
 * permissions, and clears local leftovers such as staged files. Control narrows from tree to row:
 * kill_item_and_descendants walks a folder's contents through kill_item_cb, kill_item adds
 * conflict losers, and kill_generation edits and writes one row. Losers re-enter at the tree
 * level, so the calls are mutually recursive. The flags choose the kind of kill and say whether
 * the db lock is held; a quota accumulator, when given, collects freed bytes for the caller.
 */
#include "sync/kill.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iidb_xattr.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "sync/apply_services.h"
#include "sync/conflict_rules.h"
#include "sync/id_counters.h"
#include "sync/peer.h"
#include "sync/quota.h"

namespace ovd {

using ull = unsigned long long;

namespace {

bool is_dir(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeDir; }
// A data-dropped row still counts as live here; only death or missing permissions end it.
bool is_live(const item_info* ii) { return !(ii->state & (kStateDead | kStateLacksPerms)); }
// Passes on the lock bit alone, so that other kill flags are not read as db flags.
int db_flags(uint32_t flags) { return static_cast<int>(flags & kKillLockHeld); }

void clear_record(item_info* ii) {
  free_item_info_fields(ii);
  std::memset(ii, 0, sizeof *ii);
}

// Reaches kill_item_cb as a void pointer and lives on kill_descendants' stack, so it is valid only
// during the walk. A null quota_acc makes each item's deletion tracked directly.
struct kill_walk {
  ovd_state* ovd;
  int64_t* quota_acc;
  uint32_t flags;
};

// A package root touched by a directory-change event is killed by the coordinated read that
// follows, not now. true when the kill is deferred.
bool defer_pkg_root_kill(ovd_state* ovd, item_info* ii, uint32_t flags) {
  const apply_services& svc = apply_current_services();
  // An already pending read is not scheduled twice. If no path can be found, no read can be
  // scheduled, so false lets the caller kill at once.
  if (!svc.has_pending_coordinated_read(ii->item_id)) {
    char path[OVD_PATH_MAX];
    if (iidb_get_path_for_item(ii, path, ovd, 0, nullptr, db_flags(flags)) < 0) {
      OVLOG_ERR("could not get path for 0x%016llx\n", ull{ii->item_id});
      return false;
    }
    OVLOG_DEBUG("pkg root 0x%016llx needs a coordinated read @ %s\n", ull{ii->item_id}, path);
    svc.schedule_coordinated_read(ovd, ii->item_id, ii->root_id, path, 0x10, db_flags(flags));
  }
  OVLOG_DEBUG("deferring kill of 0x%016llx until the coordinated read fires.\n",
              ull{ii->item_id});
  return true;
}

// Kills every descendant of the folder, summing their quota into quota_acc.
void kill_descendants(ovd_state* ovd, item_info* folder, uint32_t flags, int64_t* quota_acc) {
  kill_walk w{ovd, quota_acc, flags};
  iidb_iterate_descendants(ovd, folder->item_id, nullptr, kill_item_cb, &w,
                           db_flags(flags) | IIDB_ITER_LIVE_ROWS | IIDB_ITER_FOLDERS_LAST);
}

}  // namespace

// Updates the record in memory and then its row; -1 means the row write failed, though the record
// is already changed. Without a kind flag the result is a tombstone, and kKillDataDropped wins
// over kKillLacksPerms.
int kill_generation(int64_t* quota_acc, ovd_state* ovd, item_info* ii, uint32_t flags) {
  const apply_services& svc = apply_current_services();
  uint64_t add = kStateDead;
  if (flags & kKillDataDropped)
    add = kStateNotLiveYet | kStateDataDropped;
  else if (flags & kKillLacksPerms)
    add = kStateLacksPerms;
  uint64_t fields = kFieldState;
  if (debug_on()) {
    char added[256];
    char state[1024];
    describe_item_state(added, sizeof added, add);
    describe_item_state(state, sizeof state, ii->state);
    OVLOG_DEBUG("adding %s to %s 0x%016llx %s named \"%s\"\n", added, is_dir(ii) ? "dir" : "file",
                ull{ii->item_id}, state, item_display_name(ii));
  }
  // Collects the bits that must survive the clearing of local state further down.
  uint64_t keep = add | kStatePendingDelete;
  // A row already dead or lacking permissions was counted before, so killing it again changes no
  // quota. With an accumulator at 0, a live 4096-byte file leaves -4096.
  if (is_live(ii) && ii->size > 0) {
    if (quota_acc != nullptr)
      *quota_acc -= static_cast<int64_t>(ii->size);
    else
      track_file_deletion(ovd, ii);
    svc.ftr_del(ovd, ii->item_id);
    if ((flags & kKillDataDropped) && ovd->autodownload == 0) {
      ii->state |= kStateNeedsFtr;
      // Without this the mark just set could be wiped by the mask below.
      keep |= kStateNeedsFtr;
    }
  }
  if ((add & (kStateDead | kStateLacksPerms)) && (ii->state & kStateMeta)) {
    ii->state &= ~kStateMeta;
    ii->xattr_size = 0;
    fields |= kFieldEaSize;
    iidb_remove_xattr_blob(ovd, &ii->item_id, db_flags(flags));
  }
  // A generation keeps its hardlink_id, which names its original; kill_generation_if_necessary
  // still reads it after the kill. The filename is needed here, before the permissions branch
  // frees it.
  if (is_generation_item(ii)) {
    svc.remove_from_genstore(ovd, ii->hardlink_id, ii->filename, flags);
  } else if (ii->hardlink_id != 0) {
    ii->hardlink_id = 0;
    fields |= kFieldHardlinkId;
  }
  if (!(ii->state & kStatePendingDelete)) {
    ii->file_id = 0;
    fields |= kFieldFileId;
  }
  ii->state |= add;
  if (ii->state & kStateShadowed) {
    ii->state &= ~kStateShadowed;
    delete_item(ovd, ii->item_id, 1, db_flags(flags));
  }
  if (ii->state & kStateStaged) {
    OVLOG_DEBUG("killing staged item for 0x%016llx\n", ull{ii->item_id});
    char path[OVD_PATH_MAX];
    if (svc.ftr_stage_path(ovd, ii->item_id, ii->root_id, path, sizeof path) > 0) {
      if (omnivel::OVUnlink(path) != 0)
        OVLOG_ERR("failed to unlink %s for 0x%016llx\n", path, ull{ii->item_id});
    } else {
      OVLOG_ERR("can't get stage path for 0x%016llx\n", ull{ii->item_id});
    }
    svc.ftr_del(ovd, ii->item_id);
    track_file_change(ovd, ii, -static_cast<int64_t>(ii->size), 0, 0);
    ii->state &= ~kStateStaged;
  }
  // Clears the local bits not in keep: were the mask 0xF0 and keep 0x30, only 0xC0 would go.
  ii->state &= ~(kLocalStateKillMask & ~keep);
  if (!(flags & kKillDataDropped)) ii->state &= ~kStateInCloud;
  if (add & kStateLacksPerms) {
    std::free(ii->filename);
    // Nulling the pointer keeps a later clear_record from freeing the name twice.
    ii->filename = nullptr;
    std::free(ii->local_filename);
    ii->local_filename = nullptr;
    std::memset(ii->checksum, 0, sizeof ii->checksum);
    fields |= kFieldFilename | kFieldLocalFilename | kFieldChecksum;
  }
  if (add & kStateDead) {
    ii->change_id = next_change_id(ovd);
    ii->last_editor_id = ii->change_id;
    std::memset(ii->checksum, 0, sizeof ii->checksum);
    fields |= kFieldChangeId | kFieldChecksum | kFieldLastEditorId;
  }
  // A conflicted item keeps the mark in memory; the tombstone goes out without it.
  const uint64_t conflicted = (add & kStateDataDropped) ? 0 : (ii->state & kStateConflicted);
  ii->state &= ~conflicted;
  const int rc = iidb_update_item(ovd, ii, fields, db_flags(flags));
  ii->state |= conflicted;
  if (rc != 0) OVLOG_ERR("failed to write the killed item 0x%016llx\n", ull{ii->item_id});
  if ((fields & kFieldChangeId) && !(flags & kKillLockHeld) && !(ii->state & kStateInPkg))
    set_last_valid_change_id(ovd, *ii);
  return rc == 0 ? 0 : -1;
}

// The return value covers only the item's own row; trouble with losers is logged or skipped.
int kill_item(int64_t* quota_acc, ovd_state* ovd, item_info* ii, uint32_t flags) {
  const int rc = kill_generation(quota_acc, ovd, ii, flags);
  apply_current_services().remove_all_generations(ovd, ii->item_id, flags);
  std::vector<uint64_t> losers;
  if (iidb_get_loser_ids_for_original(ovd, ii->item_id, 0, kStateDead, &losers, db_flags(flags)) !=
      0) {
    OVLOG_ERR("failed getting losers for 0x%016llx\n", ull{ii->item_id});
  }
  OVLOG_DEBUG("got %u losers for 0x%016llx\n", static_cast<unsigned>(losers.size()),
              ull{ii->item_id});
  for (uint64_t id : losers) {
    item_info loser{};
    loser.item_id = id;
    // A loser may be a folder, so it takes the tree-level kill, which also reaches its own losers.
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &loser, db_flags(flags) | IIDB_KEEP_LIVE_ROW) == 0)
      kill_item_and_descendants(ovd, &loser, flags, quota_acc);
    clear_record(&loser);
  }
  if (!(flags & kKillDataDropped)) ii->state &= ~kStateConflicted;
  return rc;
}

// Returns 0 even when the kill is deferred or a row write fails.
int kill_item_and_descendants(ovd_state* ovd, item_info* ii, uint32_t flags, int64_t* quota_acc) {
  if (flags & kKillFromFsEvent) {
    OVLOG_DEBUG("we're processing an fsevent for 0x%016llx\n", ull{ii->item_id});
    if ((ii->state & kStatePkgRoot) && defer_pkg_root_kill(ovd, ii, flags)) return 0;
  }
  if (is_dir(ii)) {
    if ((ii->state & kStatePkgRoot) && !(ii->state & kStateWeakPkg)) {
      // The root's own size stands for its members.
      int64_t members = 0;
      // A separate total keeps members out of the caller's quota. For a root of size 300 with
      // members of 100 and 200, the caller sees -300 rather than -600.
      kill_descendants(ovd, ii, flags, &members);
      OVLOG_DEBUG("Dismissing quota change %lld for children of pkg root 0x%016llx\n",
                  static_cast<long long>(members), ull{ii->item_id});
    } else {
      kill_descendants(ovd, ii, flags, quota_acc);
    }
  }
  kill_item(quota_acc, ovd, ii, flags);
  // kill_generation makes this call only after assigning a new change id; this one also covers the
  // kills that assign none.
  if (!(ii->state & kStateInPkg) && !(flags & kKillLockHeld)) set_last_valid_change_id(ovd, *ii);
  return 0;
}

// Leaves the folder's own row alone. Member quota goes to quota_acc even for a package root.
int kill_children_of_dir(item_info* folder, ovd_state* ovd, uint32_t flags, int64_t* quota_acc) {
  if (is_dir(folder)) kill_descendants(ovd, folder, flags, quota_acc);
  return 0;
}

int kill_item_cb(void* ctx, const char*, item_info* ii) {
  kill_walk* w = static_cast<kill_walk*>(ctx);
  // Descendants run as lock-held, so they skip set_last_valid_change_id and leave it to the outer
  // call.
  const uint32_t flags = w->flags | kKillLockHeld;
  if (w->flags & kKillFromFsEvent) {
    if (ii->state & kStateInPkg) {
      OVLOG_DEBUG("ignoring premature kill of pkg item 0x%016llx\n", ull{ii->item_id});
      return 0;
    }
    if ((ii->state & kStatePkgRoot) && defer_pkg_root_kill(w->ovd, ii, flags)) return 0;
  }
  // No descent is needed for a folder here, since the walk itself visits its contents.
  kill_item(w->quota_acc, w->ovd, ii, flags);
  return 0;
}

// Returns 0 when the item has been dealt with, and -1 when it belongs to no generation, its
// package root can't be read, or its original is still live.
int kill_generation_if_necessary(item_info* ii, ovd_state* ovd) {
  item_info root{};
  const item_info* gen = nullptr;
  const bool in_pkg = !is_generation_item(ii) && (ii->state & kStateInPkg);
  if (is_generation_item(ii)) {
    gen = ii;
  } else if (in_pkg) {
    root.item_id = ii->pkg_root_id;
    // Dead rows are wanted too: when three members of one package fail, the first kills the
    // package and the others find a dead root and return 0.
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &root, IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW) != 0) {
      OVLOG_ERR("failed to fetch pkg root 0x%016llx for item 0x%016llx\n", ull{ii->pkg_root_id},
                ull{ii->item_id});
      clear_record(&root);
      return -1;
    }
    // gen may now point into root, so root must stay intact until the last use of gen.
    if (is_generation_item(&root)) gen = &root;
  }
  if (gen == nullptr) {
    clear_record(&root);
    return -1;
  }
  const uint16_t own = ovd->this_peer != nullptr ? ovd->this_peer->alias : 0;
  int result = 0;
  if (gen->owner_id == own && !(gen->state & kStateInCloud)) {
    OVLOG_ERR("item 0x%016llx is a conflict-loser of 0x%016llx that we should have but we don't "
              "so killing it.\n",
              ull{ii->item_id}, ull{gen->hardlink_id});
    if (!in_pkg) {
      kill_generation(nullptr, ovd, ii, 0);
    } else if (!(root.state & kStateDead)) {
      OVLOG_DEBUG("failed item 0x%016llx means we have to kill the corresponding pkg 0x%016llx\n",
                  ull{ii->item_id}, ull{root.item_id});
      kill_item_and_descendants(ovd, &root, 0, nullptr);
      bool has_losers = true;
      if (iidb_original_item_has_losers(ovd, root.hardlink_id, kStateDead, &has_losers) != 0) {
        OVLOG_ERR("could not find loser items for original item 0x%016llx\n",
                  ull{root.hardlink_id});
      } else if (!has_losers) {
        // With its last loser gone the original is no longer in conflict, so it gets a new change
        // id along with the cleared mark.
        item_info original{};
        original.item_id = root.hardlink_id;
        if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &original, IIDB_KEEP_LIVE_ROW) == 0) {
          original.state &= ~kStateConflicted;
          original.change_id = next_change_id(ovd);
          if (iidb_update_item(ovd, &original, kFieldChangeId | kFieldState, 0) == 0)
            set_last_valid_change_id(ovd, original);
          apply_current_services().make_item_live_if_ready(ovd, ovd->this_peer, &original, 0);
        }
        clear_record(&original);
      }
    }
  } else {
    // Made elsewhere or kept in the cloud: it stays while its original lives.
    item_info original{};
    original.item_id = gen->hardlink_id;
    const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &original, IIDB_KEEP_LIVE_ROW);
    // An original that can't be fetched counts as gone, which makes the loser an orphan.
    const bool original_live = rc == 0 && is_live(&original);
    clear_record(&original);
    if (original_live) {
      result = -1;
    } else {
      OVLOG_DEBUG("killing orphaned conflict loser 0x%016llx\n", ull{ii->item_id});
      kill_generation(nullptr, ovd, ii, 0);
    }
  }
  clear_record(&root);
  return result;
}

}  // namespace ovd
