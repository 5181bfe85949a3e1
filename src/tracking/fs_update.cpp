/*
 * Applies one received item version to the local disk, ahead of the caller's use of the changed
 * record and plan. handle_updated_fields() wraps the record, the plan and the local version in one
 * struct, and run() passes it through fixed steps: special items first, then paths, then rename,
 * folder, hard link and attributes. The steps share no return data: they talk through state bits
 * in the record, plan flags and the changed-field mask, so their order matters. Before an old
 * version is replaced, shadow_item() stores it as a shadow row. Paths built here are checked
 * against the item's root before they reach file calls or delete and rename scheduling.
 */
#include "tracking/fs_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iidb_remap.h"
#include "itemdb/item.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/log.h"
#include "port/container.h"
#include "port/ovd_files.h"
#include "sync/id_counters.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "sync/update_plan.h"
#include "tracking/fs_update_services.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using omnivel::OVLink;
using omnivel::OVMkdir;
using omnivel::OVRename;
using omnivel::OVUnlink;

// Asked for at every use and not kept in a variable, so a change of the current services takes
// effect at the next call.
const fs_update_services& svc() { return fs_update_current_services(); }

// Used as "any of these bits": one set bit is enough to count as having transfer business, or as
// having no usable place on disk.
constexpr uint64_t kFtrStates = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
constexpr uint64_t kGone = kStateOrphan | kStateDead | kStateLacksPerms;


// Returns its own string, so several results can appear in one log call without sharing a buffer.
std::string state_text(uint64_t state) {
  char buf[1024];
  describe_item_state(buf, sizeof buf, state);
  return buf;
}

bool is_dir(const item_info* ii) { return S_ISDIR(ii->mode); }
bool is_file(const item_info* ii) { return S_ISREG(ii->mode); }
// A weak package member also has kStateInPkg, so that bit alone does not tell the two kinds apart.
bool in_strong_pkg(const item_info* ii) {
  return (ii->state & kStateInPkg) && !(ii->state & kStateWeakPkg);
}

// Reads the row of the id into out (zeroed first). 0, or the lookup's result.
int load_item(ovd_state* ovd, uint64_t item_id, item_info* out, int flags = 0) {
  // The memset drops pointers without freeing them, so out must not own strings yet. The caller
  // releases the fields with free_item_info_fields(), also after a failed lookup.
  std::memset(out, 0, sizeof *out);
  out->item_id = item_id;
  return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, out, flags);
}

// The old string is freed before the new one is copied, so value must not point into *field. A
// null value, or a failed copy, leaves the field null.
void set_string(char** field, const char* value, size_t len) {
  std::free(*field);
  *field = value != nullptr ? ovd::strndup(value, len) : nullptr;
}

// One update in progress: the records, the plan and the paths found so far.
struct update {
  // The pointers are borrowed: changes to n, plan and my are made in the caller's objects and are
  // how the results get back.
  ovd_state* ovd;
  peer_state* peer;
  item_info* n;  // newii
  item_update_plan* plan;
  item_info* my;  // the local version (item id 0 when none)
  char new_path[OVD_PATH_MAX] = "";
  char* new_rel = nullptr;
  bool have_new = false;
  char old_path[OVD_PATH_MAX] = "";
  bool have_old = false;

  // These return references, so a write through them lands in the caller's plan and is seen by the
  // steps that follow.
  uint32_t& flags() { return plan->flags; }
  uint64_t& mask() { return plan->changed_fields; }
  // The tests read the flags afresh. Their answers can change during an update, for example when a
  // step clears kPlanNeedsFtr because a hard link supplied the data.
  bool is_new() const { return plan->flags & kPlanNew; }
  bool needs_update() const { return plan->flags & kPlanNeedsUpdate; }
  bool needs_ftr() const { return plan->flags & kPlanNeedsFtr; }
};

// The second guard on every path handed to a file call: it must lie under the item's root as
// this device knows it. A path that leaves it is logged and treated as one that cannot be built.
bool path_in_root(ovd_state* ovd, uint64_t root_id, const char* path, uint64_t item_id) {
  // Zeroed here so that the fields can be freed below whichever of the checks fails first.
  item_info root{};
  char root_path[OVD_PATH_MAX];
  // The root's own row must load, be marked as a root and yield a path before the comparison
  // counts. A missing root therefore refuses the path instead of letting it through.
  bool ok = load_item(ovd, root_id, &root) == 0 && (root.state & kStateRootDir) &&
            iidb_get_path_for_item(&root, root_path, ovd, 0, nullptr, 0) > 0 &&
            path_is_under_root(root_path, path);
  free_item_info_fields(&root);
  if (!ok)
    OVLOG_ERR("refusing path \"%s\" for item 0x%016llx: it is not under root 0x%016llx\n", path,
              ull{item_id}, ull{root_id});
  return ok;
}

// The new path of newii, checked. 0, EINVAL (none can be built or it leaves the root), ELOOP.
int new_path_for(update& u) {
  // compute_current_path() can rewrite n->parent_id while it follows remap entries, so the record
  // may leave here with another parent. On failure the buffer is emptied, so later log lines print
  // "" and not a rejected path.
  int rc = compute_current_path(u.ovd, u.n, u.new_path, u.peer, &u.new_rel);
  if (rc == 0 && !path_in_root(u.ovd, u.n->root_id, u.new_path, u.n->item_id)) rc = EINVAL;
  u.have_new = rc == 0;
  if (!u.have_new) u.new_path[0] = '\0';
  return rc;
}

// ---- Steps before the paths ----

// A conflict generation follows its store. Always ends the update.
void handle_generation(update& u) {
  item_info* n = u.n;
  OVLOG_DEBUG("item 0x%016llx orig:0x%016llx s:%s is in genstore\n", ull{n->item_id},
              ull{n->hardlink_id}, state_text(n->state).c_str());
  // Generations follow state changes only. An update that leaves kFieldState out of the mask has
  // nothing to do here.
  if (!u.needs_update() || !(u.mask() & kFieldState)) return;
  // The name is handed to the genstore services below, so it has to be a single path component
  // before either of them sees it.
  if (n->filename == nullptr || !item_name_is_component(n->filename)) {
    OVLOG_ERR("refusing the generation name of item 0x%016llx\n", ull{n->item_id});
    return;
  }
  if (!(n->state & kStateDead)) {
    // The XOR finds a changed saved bit: saved in n but not in my gives 1 and calls the service
    // with 1, the reverse calls it with 0, and equal bits make no call.
    if ((n->state ^ u.my->state) & kStateSavedConflict)
      svc().set_generation_saved_state(u.ovd, n->hardlink_id, n->filename,
                                       (n->state & kStateSavedConflict) ? 1 : 0);
    return;
  }
  if (u.my->state & kFtrStates) svc().remove_failed_transfer(u.ovd, u.my, nullptr);
  // When the local version was already dead, its stored generation is not removed a second time.
  if (!(u.my->state & kStateDead)) {
    svc().remove_from_genstore(u.ovd, n->hardlink_id, n->filename, 0);
    svc().ftr_del(u.ovd, n->item_id);
  }
}

// Must run before handle_loser(), which reads the kStateLostConflict bit that is set or cleared
// here.
void handle_pkg_root_txn(update& u) {
  item_info* n = u.n;
  if (!(n->state & kStatePkgRoot)) return;
  uint64_t open_root;
  {
    // The lock covers just the copy of the id. Logging and the service call below run without it.
    std::lock_guard<std::mutex> g(u.ovd->state_lock);
    open_root = u.ovd->pkg_txn.root_id;
  }
  if (open_root != 0 && open_root == n->item_id) {
    OVLOG_DEBUG("local txn already happening for pkg root 0x%016llx.  marking it lost-conflict.\n",
                ull{n->item_id});
    // The package is being changed locally under an open transaction, so the received version is
    // made the losing side.
    n->state |= kStateLostConflict;
  } else if ((n->state & kStateLostConflict) && svc().has_pending_coordinated_read(n->item_id)) {
    OVLOG_DEBUG("turning lost-conflict OFF because there's a pending coordinated read for this "
                "0x%016llx\n",
                ull{n->item_id});
    n->state &= ~kStateLostConflict;
  }
}

// Works by who the loser is. With n = 5 and my = 7, a loser 9 takes the first branch unless
// kPlanPathIdMixup is set, a loser 7 takes the second if n is lost-conflict, and a loser 5 takes
// neither.
void handle_loser(update& u) {
  if (!(u.flags() & kPlanLoserWorthSaving)) return;
  const uint64_t loser = u.plan->loser_id;
  if (!(u.flags() & kPlanPathIdMixup) && loser != 0 && loser != u.n->item_id &&
      loser != u.my->item_id) {
    OVLOG_DEBUG("setting MARK_LOSER_DEAD and cleared LOSER_NEEDS_DELETE | LOSER_NEEDS_REMAP\n");
    // With these flags gone, later steps such as shadow_item() and remap_engine_records() no
    // longer treat the update as a remap; the loser is marked dead instead.
    u.flags() &= ~(kPlanNeedsDelete | kPlanNeedsRemap);
    u.flags() |= kPlanIdmatchMarkLoserDead;
    svc().ftr_del(u.ovd, loser);
  } else if (loser != 0 && loser == u.my->item_id && loser != u.n->item_id &&
             (u.n->state & kStateLostConflict)) {
    // Stores the local version as the shadow while n becomes the conflicted one. A coordinated
    // read still pending for the local item is dropped, as the log line says, because n lost.
    shadow_item(u.ovd, u.n, u.plan);
    u.n->state |= kStateConflicted;
    if (svc().has_pending_coordinated_read(u.my->item_id)) {
      OVLOG_DEBUG("ditching coordinated read for 0x%016llx because 0x%016llx is lost-conflict.\n",
                  ull{u.my->item_id}, ull{u.n->item_id});
      svc().remove_pending_coordinated_read(u.ovd, u.my->item_id);
    }
    u.mask() |= kFieldState;
  }
}

// The local version is deleted through a coordinated delete. Always ends the update.
void handle_coordinated_delete(update& u) {
  item_info local{};
  // Works on a row freshly read from the db, under n's id, so the state bits set below go to this
  // copy and not to n or my.
  const int rc = load_item(u.ovd, u.n->item_id, &local);
  // A lookup can return -1, which is no errno code, so it is turned into EIO before strerror()
  // gets it.
  if (rc != 0) {
    OVLOG_ERR("could not load local version of 0x%016llx (%s)\n", ull{u.n->item_id},
              std::strerror(rc == -1 ? EIO : rc));
    free_item_info_fields(&local);
    return;
  }
  OVLOG_DEBUG("we need a coordinated delete for newii:0x%016llx myii:0x%016llx\n",
              ull{u.n->item_id}, ull{u.my->item_id});
  char path[OVD_PATH_MAX];
  // The path is worked out before the pending-delete bit is set and the generation is killed,
  // while the record is still as stored. If it cannot be built or leaves the root, no delete is
  // scheduled.
  const bool have_path = compute_current_path(u.ovd, &local, path, u.peer, nullptr) == 0 &&
                         path_in_root(u.ovd, local.root_id, path, local.item_id);
  // The saved shadow is a copy of plan->myii. From local, shadow_item() takes just the state bits
  // that decide whether one is needed.
  shadow_item(u.ovd, &local, u.plan);
  local.state |= kStatePendingDelete;
  svc().kill_generation(u.ovd, &local);
  set_last_valid_change_id(u.ovd, local);
  if (have_path) svc().schedule_delete(u.ovd, &local, path);
  free_item_info_fields(&local);
}

// What the apply still does to the loser once newii's row is written: a local root taken over
// by a peer's root at the same path must become a remap entry and hand its items over, or the
// folder would be watched and scanned under two root ids.
constexpr uint32_t kPlanLoserWork = kPlanNeedsDelete | kPlanNeedsRemap | kPlanLostConflict |
                                    kPlanWonConflict | kPlanIdmatchMarkLoserDead;

// Inserts newii at once when the plan still has the insert pending; the rest is an update.
void insert_now(update& u) {
  // On success the new row already holds the fields, so the mask is emptied and only the loser's
  // work stays: insert, remap and transfer flags become update and remap. On failure flags and
  // mask are untouched and the insert is still pending. Flags meant to survive must be set after
  // this call.
  if (!(u.flags() & kPlanNeedsInsert)) return;
  if (iidb_insert_item(u.ovd, u.n) == 0) {
    u.flags() = kPlanNeedsUpdate | (u.flags() & kPlanLoserWork);
    u.mask() = 0;
  }
}

// run() ends the update on stop and carries on after the other two values.
enum class step { go_on, stop, skip_roots };

// Roots announced by a peer.
step handle_root(update& u) {
  item_info* n = u.n;
  // A local name that is already set skips the search and goes straight to the takeover check at
  // the end.
  if (n->local_filename == nullptr) {
    // A local name has to be found for a new root, for one that moved or was renamed, and when the
    // local version has none to pass on. Otherwise the stored name is copied further down.
    if (u.is_new() || (u.mask() & (kFieldParentId | kFieldFilename)) ||
        u.my->local_filename == nullptr) {
      item_info parent{};
      // A parent that can be loaded means this root lies inside a folder known here, so its last
      // name part is enough. Without one, a full local path must be derived from the abstract
      // name.
      const bool parent_known = n->parent_id != 0 && load_item(u.ovd, n->parent_id, &parent) == 0;
      free_item_info_fields(&parent);
      if (parent_known) {
        // Takes what follows the last slash: "a/b/Photos" gives "Photos", and "Photos" without a
        // slash stays as it is. A null name becomes "" and is left to the component check.
        const char* abstract = n->filename != nullptr ? n->filename : "";
        const char* slash = std::strrchr(abstract, '/');
        const char* base = slash != nullptr ? slash + 1 : abstract;
        if (!item_name_is_component(base)) {
          OVLOG_ERR("can't find local path for root 0x%016llx at \"%s\"\n", ull{n->item_id},
                    abstract);
          return step::stop;
        }
        OVLOG_DEBUG("using basename \"%s\" as local name for abstract \"%s\" because parent "
                    "0x%016llx is known\n",
                    base, abstract, ull{n->parent_id});
        set_string(&n->local_filename, base, std::strlen(base));
        u.mask() |= kFieldLocalFilename;
        char path[OVD_PATH_MAX];
        const int len = iidb_get_path_for_item(n, path, u.ovd, 0, nullptr, 0);
        // The extra 1 leaves room for the slash appended below. A path that fills the buffer is
        // not registered as a nested root, though the update goes on.
        if (len > 0 && static_cast<size_t>(len) + 1 < sizeof path &&
            path_in_root(u.ovd, n->root_id, path, n->item_id)) {
          strlcat_max_path(path, "/");
          svc().add_nested_root(u.ovd, n, path);
        }
      } else {
        // The peer is passed to the path lookup only when its flags lack kPeerInNetwork.
        const bool in_network = peer_flags(u.peer) & kPeerInNetwork;
        char local[OVD_PATH_MAX];
        if (n->filename == nullptr ||
            svc().local_path_from_abstract(u.ovd, in_network ? nullptr : u.peer, n->filename,
                                           local, sizeof local) < 0) {
          OVLOG_ERR("can't find local path for root 0x%016llx at \"%s\"\n", ull{n->item_id},
                    n->filename != nullptr ? n->filename : "");
          svc().notify_config_activity(u.ovd);
          return step::stop;
        }
        set_string(&n->local_filename, local, std::strlen(local));
        // Cleared before insert_now(), so that the row is written as live and with its local name
        // before start_root() is called.
        n->state &= ~kStateNotLiveYet;
        u.mask() |= kFieldLocalFilename | kFieldState;
        insert_now(u);
        std::string name;
        if (u.peer != nullptr) {
          // The name is copied under the peer's lock, and the logging happens after the lock is
          // released.
          std::lock_guard<std::mutex> g(u.peer->lock);
          name = u.peer->computer_name.value_or("");
        }
        OVLOG(omnivel::kLogFacilityDownloads, omnivel::kLogInfo,
              "start syncing files from '%s' to '%s'\n", name.c_str(), local);
        svc().start_root(u.ovd, n, ~0ULL);
        // Set after insert_now(), which rebuilds the flags on success and would drop this one.
        u.flags() |= kPlanReplayChildren;
        svc().notify_config_activity(u.ovd);
        return step::stop;
      }
    } else {
      // Each record frees its own strings, so n needs a copy; sharing my's pointer would free it
      // twice.
      n->local_filename = ::strdup(u.my->local_filename);
      if (n->local_filename == nullptr) {
        OVLOG_ERR("strdup failed (%s)\n", std::strerror(errno));
        return step::skip_roots;
      }
    }
  }
  // A received root that still has to be inserted and replaces a loser. It is started only when
  // its local name is a full path, one that begins with a slash; a nested root with a bare name is
  // not started here.
  if ((u.flags() & kPlanNeedsInsert) && (u.flags() & (kPlanNeedsDelete | kPlanNeedsRemap))) {
    if (n->local_filename != nullptr && n->local_filename[0] == '/') {
      n->state &= ~kStateNotLiveYet;
      insert_now(u);
      svc().start_root(u.ovd, n, 1);
      u.flags() |= kPlanReplayChildren;
    }
    svc().notify_config_activity(u.ovd);
    return step::stop;
  }
  return step::go_on;
}

// Members of a strong or weak package, rebuilt through the package's stage.
void handle_pkg_member(update& u) {
  item_info* n = u.n;
  bool failed = false;
  // The stage must hold the complete new package, so a file whose data did not change is hard
  // linked into it from its live place instead of being fetched again.
  if (is_file(n) && !(n->state & kStateStaged) && !u.needs_ftr() && !(n->state & kStateWeakPkg)) {
    char stage[OVD_PATH_MAX];
    char live[OVD_PATH_MAX];
    // The live file still sits where the stored version says. n may already carry a new name or
    // parent, under which nothing exists yet, so n is used only when there is no local version.
    const item_info* stored = u.my->item_id != 0 ? u.my : n;
    const int slen = svc().ftr_stage_path(u.ovd, n->item_id, n->root_id, stage, sizeof stage);
    if (slen <= 0 || static_cast<size_t>(slen) >= sizeof stage) {
      OVLOG_ERR("can't get stage path for item 0x%016llx in pkg 0x%016llx\n", ull{n->item_id},
                ull{n->pkg_root_id});
      failed = true;
    } else if (iidb_get_path_for_item(stored, live, u.ovd, 0, nullptr, 0) <= 0 ||
               !path_in_root(u.ovd, stored->root_id, live, n->item_id)) {
      OVLOG_ERR("can't get live path for item 0x%016llx in pkg 0x%016llx\n", ull{n->item_id},
                ull{n->pkg_root_id});
      failed = true;
    } else if (!path_in_root(u.ovd, n->root_id, stage, n->item_id)) {
      failed = true;
    } else if (OVLink(live, stage) == 0 || errno == EEXIST) {
      // An existing stage file (EEXIST) counts as success too, so running the same update twice is
      // harmless for this step.
      OVLOG_DEBUG("unchanged item 0x%016llx in pkg 0x%016llx hardlinked from '%s' to '%s' "
                  "f:%llu\n",
                  ull{n->item_id}, ull{n->pkg_root_id}, live, stage, ull{n->file_id});
      n->state |= kStateStaged;
      u.mask() |= kFieldState;
    } else {
      OVLOG_ERR("can't hardlink item 0x%016llx in pkg 0x%016llx from '%s' to '%s' file-id:%llu "
                "(%s)\n",
                ull{n->item_id}, ull{n->pkg_root_id}, live, stage, ull{n->file_id},
                std::strerror(errno));
      failed = true;
    }
  }
  // A renamed or moved weak member is only marked here; no file is renamed in this function.
  if ((n->state & kStateWeakPkg) && (u.mask() & (kFieldParentId | kFieldFilename)) &&
      !(u.flags() & kPlanNeedsInsert)) {
    OVLOG_DEBUG("marking weakpkg item 0x%016llx PENDING-RENAME\n", ull{n->item_id});
    n->state |= kStatePendingRename;
    u.mask() |= kFieldState;
    if (!(n->state & kStateShadowed) && u.my->item_id != 0) {
      // The force flag is meant for one shadow_item() call, so the flags are put back. The mask is
      // not restored, because shadow_item() may have added kFieldState to it.
      const uint32_t saved = u.flags();
      u.flags() |= kPlanForceShadow;
      shadow_item(u.ovd, u.my, u.plan);
      u.flags() = saved;
      // shadow_item() marks the record it was given, here my, so n needs the bit set by hand. It
      // also stops a second shadow further down.
      n->state |= kStateShadowed;
    }
  }
  // New data is on its way, so a copy staged earlier is out of date and must not end up in the
  // rebuilt package.
  if (is_file(n) && (n->state & kStateStaged) && u.needs_ftr()) kill_staged_item(u.ovd, n, u.plan);
  if (!((n->state & kStateWeakPkg) && !u.needs_ftr())) shadow_item(u.ovd, n, u.plan);
  // Falls back to fetching the data when the link could not be made. This comes after
  // shadow_item(), which refuses a shadow, unless forced, once the record has a transfer bit.
  if (failed) {
    n->state &= ~kStateOrphan;
    n->state |= kStateNeedsFtr;
    u.flags() |= kPlanNeedsFtr;
    u.mask() |= kFieldState;
  }
}

// ---- Paths ----

void find_old_path(update& u) {
  // Three ways to the old path: a full computation when the parent changed or no new path exists,
  // a swap of the last component for a plain rename, and a copy of the new path when neither
  // changed.
  item_info* my = u.my;
  if (u.is_new() || my->item_id == 0 || (my->state & kGone)) return;
  if (!u.have_new || (u.mask() & kFieldParentId)) {
    // compute_current_path() may rewrite the parent id of the record it gets. A copy keeps the
    // local version as stored, since shadow_item() copies it later.
    item_info copy{};
    if (copy_item_info(&copy, my) != 0) return;
    u.have_old = compute_current_path(u.ovd, &copy, u.old_path, u.peer, nullptr) == 0 &&
                 path_in_root(u.ovd, copy.root_id, u.old_path, my->item_id);
    free_item_info_fields(&copy);
  } else if (u.mask() & kFieldFilename) {
    char* slash = std::strrchr(u.new_path, '/');
    if (slash == nullptr) {
      OVLOG_ERR("malformed path \"%s\"\n", u.new_path);
      return;
    }
    const char* name = item_display_name(my);
    if (!item_name_is_component(name)) {
      OVLOG_ERR("refusing the old name of item 0x%016llx\n", ull{my->item_id});
      return;
    }
    // Includes the slash. For "/r/a/new.txt" and the old name "old" it is 5, which keeps "/r/a/"
    // and gives "/r/a/old".
    const size_t dir_len = static_cast<size_t>(slash - u.new_path) + 1;
    // Uses >= to leave a byte for the terminator: 5 + 3 characters need a buffer of at least 9.
    if (dir_len + std::strlen(name) >= sizeof u.old_path) {
      OVLOG_ERR("path is too long\n");
      return;
    }
    std::memcpy(u.old_path, u.new_path, dir_len);
    std::strcpy(u.old_path + dir_len, name);
    u.have_old = true;
  } else {
    // Neither name nor parent changed, so both paths are the same.
    std::strcpy(u.old_path, u.new_path);
    u.have_old = true;
  }
  if (!u.have_old) u.old_path[0] = '\0';
}

// Finds the old path, then deals with an item that has a place to go but none it comes from. Must
// follow new_path_for(), since it relies on have_new and new_path.
void check_paths(update& u) {
  item_info* n = u.n;
  item_info* my = u.my;
  find_old_path(u);
  const uint64_t parked = kStateOrphan | kStateNotLiveYet | kStateShadowed;
  if (u.have_new && !u.have_old && !u.is_new() && (n->state & parked) != parked &&
      !(my->state & (kStateDead | kStateLacksPerms))) {
    OVLOG_ERR("old item 0x%016llx was an orphan but update goes to \"%s\"\n", ull{my->item_id},
              u.new_path);
    n->state &= ~kStateOrphan;
    // An item that never went live has no data on disk, so it must be fetched. A folder has no
    // data and is simply created later.
    if ((n->state & kStateNotLiveYet) && !is_dir(n)) n->state |= kStateNeedsFtr;
    if (n->state & kStateShadowed) {
      if (my->state & kStateOrphan) OVLOG_DEBUG("myii 0x%016llx is an ORPHAN\n", ull{my->item_id});
      OVLOG_DEBUG("removing the non-useful shadow of 0x%016llx\n", ull{n->item_id});
      // The row goes before the bit is cleared, and kFieldState below has the new state written,
      // so the record and the shadow table agree.
      iidb_delete_shadow_item(n, 0, u.ovd);
      n->state &= ~kStateShadowed;
    }
    u.mask() |= kFieldState;
  }
  if (u.have_new && u.have_old && (u.mask() & (kFieldParentId | kFieldFilename))) {
    const std::string was = state_text(my->state);
    // The format builds the verb: "re" + "parent" + "ed" gives "reparented", and "re" + "nam" +
    // "ed" gives "renamed".
    OVLOG_DEBUG("re%sed item i:0x%016llx n:'%s' p:0x%016llx s:%s was n:'%s' p:0x%016llx s:%s\n",
                (u.mask() & kFieldParentId) ? "parent" : "nam", ull{n->item_id},
                item_display_name(n), ull{n->parent_id}, state_text(n->state).c_str(),
                item_display_name(my), ull{my->parent_id}, was.c_str());
  }
}

// The transfer record kept under the losing id is dropped and, for a file that has content, one is
// added under the winner's id. An empty file has nothing to fetch and gets none.
void remap_engine_records(update& u) {
  if (!(u.flags() & kPlanNeedsRemap)) return;
  OVLOG_DEBUG("remapping ftr db for idmatch loser 0x%016llx (0x%016llx)\n",
              ull{u.plan->loser_id}, ull{u.plan->winner_id});
  svc().ftr_del(u.ovd, u.plan->loser_id);
  if (is_file(u.n) && u.n->size != 0) {
    // The checksum must belong to the winning side: n's own when n wins, otherwise that of the
    // local version.
    const bool n_wins = u.plan->winner_id == u.n->item_id;
    svc().ftr_add(u.ovd, u.plan->winner_id, n_wins ? u.n->checksum : u.my->checksum);
  }
}

// newii is gone: the local version is deleted through a coordinated delete. Always ends.
void handle_gone(update& u) {
  item_info* n = u.n;
  // Nothing is fetched for an item that goes away. Clearing these bits also matters further down,
  // because shadow_item() refuses a record with transfer bits.
  n->state &= ~(kStateNeedsFtr | kStateFailedFtr);
  u.mask() |= kFieldState;
  if (u.my->item_id != 0 && (u.my->state & kFtrStates))
    svc().remove_failed_transfer(u.ovd, u.my, nullptr);
  if (u.is_new()) return;
  // A delete is needed only if something is on disk to delete: the local version must not itself
  // be gone, and its old path must be known. Members of a strong package are left out.
  if (!in_strong_pkg(n) && u.needs_update() && !(u.my->state & kGone) && u.have_old) {
    OVLOG_DEBUG("we need a coordinated delete for newii:0x%016llx myii:0x%016llx\n",
                ull{n->item_id}, ull{u.my->item_id});
    // Set before shadow_item(), which gives a dead item a shadow only if it is also pending
    // delete. The other way round the old version would not be kept.
    n->state |= kStatePendingDelete;
    u.mask() |= kFieldState;
    shadow_item(u.ovd, n, u.plan);
    // A plain weak package member is marked and shadowed but gets no delete of its own; a package
    // root does.
    if (!((n->state & kStateWeakPkg) && !(n->state & kStatePkgRoot))) {
      OVLOG_DEBUG("scheduling file delete for 0x%016llx (newii 0x%016llx)\n", ull{u.my->item_id},
                  ull{n->item_id});
      svc().schedule_delete(u.ovd, u.my, u.old_path);
    }
  }
}

// ---- Disk work ----

// A rename or reparent. true when the update ends here.
bool handle_rename(update& u) {
  item_info* n = u.n;
  item_info* my = u.my;
  if (!u.needs_update() || !(u.mask() & (kFieldParentId | kFieldFilename))) return false;
  if (!is_file(n) && !is_dir(n)) return false;
  // A local version that counts as gone normally has nothing to rename. A fault whose data was
  // dropped is the exception and is still renamed.
  const bool dropped_fault = (my->state & kStateFault) && (my->state & kStateDataDropped);
  if ((my->state & kGone) && !dropped_fault) return false;
  // A file that turned into a folder needs no data any more, so its transfer record goes.
  if (is_dir(n) && !is_dir(my)) svc().ftr_del(u.ovd, my->item_id);
  if (!u.have_old || !u.have_new) {
    OVLOG_ERR("can't rename 0x%016llx from '%s' to '%s': invalid paths\n", ull{n->item_id},
              u.old_path, u.new_path);
    return false;
  }
  // The mask says the name or parent changed, yet both paths came out the same, so there is
  // nothing to move.
  if (std::strcmp(u.old_path, u.new_path) == 0) {
    OVLOG_ERR("can't rename 0x%016llx from '%s' to '%s': identical paths\n", ull{n->item_id},
              u.old_path, u.new_path);
    return false;
  }
  // Outside packages the rename is only scheduled, and the update ends with the item marked
  // pending. Items in a package are renamed directly below.
  if (n->pkg_root_id == 0) {
    OVLOG_DEBUG("scheduling rename of 0x%016llx from \"%s\" to \"%s\"\n", ull{n->item_id},
                u.old_path, u.new_path);
    n->state |= kStatePendingRename;
    u.mask() |= kFieldState;
    if (!(n->state & kStateShadowed)) {
      // Forces a shadow so that the old version stays on record while the rename is pending. The
      // other plan flags are restored after the call.
      const uint32_t saved = u.flags();
      u.flags() |= kPlanForceShadow;
      shadow_item(u.ovd, n, u.plan);
      u.flags() = saved;
    }
    if (is_dir(n) && u.plan->loser_id != 0 && u.plan->loser_id != u.plan->winner_id) {
      OVLOG_DEBUG("clearing LOSER_NEEDS_REMAP and NEEDS_DELETE\n");
      // The folder is to be renamed in place, so the later remapping and deletion of the loser
      // must not happen.
      u.flags() &= ~(kPlanNeedsRemap | kPlanNeedsDelete);
    }
    svc().schedule_rename(u.ovd, n, u.old_path, u.new_path);
    return true;
  }
  if (OVRename(u.old_path, u.new_path) != 0) {
    OVLOG_ERR("failed to rename \"%s\" to \"%s\" (%s): turning 0x%016llx into an orphan\n",
              u.old_path, u.new_path, std::strerror(errno), ull{n->item_id});
    n->state |= kStateOrphan;
    u.mask() |= kFieldState;
    // The item has no place on disk now, so neither a fetch nor a replay of its children makes
    // sense.
    u.flags() &= ~(kPlanNeedsFtr | kPlanReplayChildren);
    // The old path is passed because the rename failed and whatever is on disk is still there.
    svc().orphan_children(u.ovd, n->item_id, 1, u.old_path);
    track_file_deletion(u.ovd, n);
    svc().ftr_remove(u.ovd, n->item_id, u.old_path);
    return true;
  }
  OVLOG_DEBUG("renamed \"%s\" to \"%s\"\n", u.old_path, u.new_path);
  // Content, time and mode are unchanged, so the moved file is already right: its file id carries
  // over and the fetch is cancelled.
  if (!(u.mask() & (kFieldChecksum | kFieldModTime | kFieldMode))) {
    OVLOG_DEBUG("no ftr needed for 0x%016llx\n", ull{n->item_id});
    n->file_id = my->file_id;
    u.flags() &= ~kPlanNeedsFtr;
  }
  // The shadow has served its purpose once the rename is done, unless data still has to arrive or
  // waits in the stage.
  if ((n->state & kStateShadowed) && !(u.mask() & kFieldChecksum) &&
      !(n->state & (kFtrStates | kStateStaged))) {
    OVLOG_DEBUG("removing shadow for 0x%016llx\n", ull{n->item_id});
    iidb_delete_shadow_item(n, 0, u.ovd);
    n->state &= ~kStateShadowed;
  }
  u.mask() |= kFieldParentId | kFieldFilename | kFieldModTime | kFieldState;
  if (n->state & kStateWasFault) {
    OVLOG_DEBUG("clearing was-fault bit for 0x%016llx\n", ull{n->item_id});
    n->state &= ~kStateWasFault;
  }
  return false;
}

// The folder waits, as an orphan not live yet, until what is in its way has gone.
void wait_for_folder(update& u) {
  // The transfer bits go because a waiting folder has no data to fetch. kFieldState makes sure
  // that the waiting state is written.
  u.n->state |= kStateOrphan | kStateNotLiveYet;
  u.n->state &= ~kFtrStates;
  u.mask() |= kFieldState;
}

// Something other than a folder is where the folder goes. true when it has been moved aside (try
// the create again); false when the folder must wait (done here).
bool clear_the_way(update& u, const struct ::stat& st) {
  item_info* n = u.n;
  // With no loser in the plan, the db is asked whether another item owns this path. If one does,
  // the folder waits for it to move, and that item's file is left alone.
  if (u.plan->loser_id == 0 && u.new_rel != nullptr) {
    uint64_t other = 0;
    if (iidb_get_item_id_for_path(&other, u.ovd, n->root_id, u.new_rel, 0) == 0 && other != 0 &&
        other != n->item_id) {
      item_info it{};
      load_item(u.ovd, other, &it);
      OVLOG_DEBUG("we can't mkdir 0x%016llx until we've moved 0x%016llx %s somewhere else\n",
                  ull{n->item_id}, ull{other}, item_display_name(&it));
      free_item_info_fields(&it);
      wait_for_folder(u);
      return false;
    }
  }
  OVLOG_DEBUG("there's a %llu-byte file where we tried to mkdir for 0x%016llx\n",
              ull(st.st_size), ull{n->item_id});
  // The file may be a user's the scanner has not seen yet: it is never unlinked, only moved
  // aside when a loser stands for it.
  if (u.plan->loser_id != 0 && svc().ftr_remove(u.ovd, u.plan->loser_id, u.new_path) == 0)
    return true;
  OVLOG_NOTICE("keeping the file at \"%s\": folder 0x%016llx waits until it has gone\n",
               u.new_path, ull{n->item_id});
  wait_for_folder(u);
  return false;
}

// A received folder. true when the update ends here.
bool handle_folder(update& u) {
  item_info* n = u.n;
  const bool updates = u.needs_update();
  // A package root is not created here. Its local version is shadowed if that has not been done
  // yet, and the update goes on.
  if (n->state & kStatePkgRoot) {
    if (!(n->state & (kStateShadowed | kStateWasFault)) && updates) shadow_item(u.ovd, n, u.plan);
    return false;
  }
  if (!(u.flags() & (kPlanNeedsInsert | kPlanNeedsUpdate)) || !u.have_new) return false;
  const char* verb = u.is_new() ? "create" : "mkdir";
  bool created = false;
  // Bounded, because something may keep coming back at the path. A try is repeated only when the
  // obstacle vanished or was moved aside.
  for (int attempt = 0; attempt < 3 && !created; ++attempt) {
    // Only the owner's bits are used at first: 0755 creates the folder as 0700. The full mode is
    // left to the attribute step, which the mask set further down asks for.
    if (OVMkdir(u.new_path, n->mode & 0700) == 0) {
      created = true;
      break;
    }
    // Saved at once, because the lstat() calls below can overwrite errno.
    const int err = errno;
    struct ::stat st {};
    if (err == EEXIST) {
      if (::lstat(u.new_path, &st) != 0) continue;  // vanished meanwhile: create it again
      // A folder that is already there is taken over as if it had just been created.
      if (S_ISDIR(st.st_mode)) {
        created = true;
        break;
      }
      if (clear_the_way(u, st)) continue;
      return true;
    }
    OVLOG_ERR("failed to %s dir 0x%016llx at \"%s\" (%s)\n", verb, ull{n->item_id}, u.new_path,
              std::strerror(err));
    // The result on disk counts more than the error: if a folder exists there after all, the
    // update goes on with it.
    if (::lstat(u.new_path, &st) == 0 && S_ISDIR(st.st_mode)) {
      OVLOG_ERR("OVMkdir says it failed but %s exists.\n", u.new_path);
      created = true;
    }
    break;
  }
  // Also reached when the three attempts ran out. Replaying children and reading the file id are
  // skipped, since there is no folder.
  if (!created) {
    if (n->state & kStateInPkg) shadow_item(u.ovd, n, u.plan);
    return false;
  }
  OVLOG_DEBUG("%s dir 0x%016llx at \"%s\"\n", verb, ull{n->item_id}, u.new_path);
  constexpr uint64_t meta = kStateMeta | kStateHiddenExt;
  // The local version had metadata and the new one has none, so what is left on the folder has to
  // be removed.
  if ((u.my->state & meta) && !(n->state & meta)) {
    OVLOG_DEBUG("getting rid of xattrs and acls on %s for 0x%016llx\n", u.new_path,
                ull{n->item_id});
    svc().strip_xattrs(u.new_path);
  }
  if (n->state & kStateMeta) {
    OVLOG_DEBUG("applying dir metadata on 0x%016llx @ %s\n", ull{n->item_id}, u.new_path);
    // Stripped before the new blob is applied, so attributes missing from the new version do not
    // linger.
    svc().strip_xattrs(u.new_path);
    svc().apply_metadata_blob(u.ovd, n, u.new_path);
    svc().update_file_attributes(u.ovd, u.new_path, 0, n);
  }
  // Children that could not be placed while the folder was missing get another pass.
  if (!(n->state & (kStateDead | kStatePkgRoot | kStateInPkg))) u.flags() |= kPlanReplayChildren;
  OVLOG_DEBUG("%sd dir item 0x%016llx at \"%s\"\n", u.is_new() ? "create" : "revive",
              ull{n->item_id}, u.new_path);
  if (!(n->state & kStateWeakPkg)) n->state &= ~kStateNotLiveYet;
  // With the time and mode in the mask, the last step of run() writes them to a folder outside a
  // package.
  u.mask() |= kFieldState | kFieldModTime | kFieldMode;
  if (!(n->state & kStateInPkg)) {
    if (n->state & kStateShadowed) {
      // Outside a package the folder is in place at once, so the old version no longer needs to be
      // kept. Inside one, an update takes a shadow instead.
      iidb_delete_shadow_item(n, 0, u.ovd);
      n->state &= ~kStateShadowed;
    }
  } else if (updates) {
    shadow_item(u.ovd, n, u.plan);
  }
  // Can only be read now that the folder exists; the id stored before may belong to an earlier
  // folder.
  n->file_id = get_file_index(u.new_path);
  u.mask() |= kFieldFileId;
  return false;
}

// Tries to create the file as a link to another item with the same hardlink id, which saves a
// fetch when the checksums match. Needs a valid new_path and a non-zero hardlink id.
void link_to_sibling(update& u) {
  item_info* n = u.n;
  item_info sib{};
  const int rc = iidb_get_sibling_by_hardlink_id(u.ovd, n->item_id, n->hardlink_id, &sib);
  // No other item shares the id, so this one has to get the data itself.
  if (rc != 0) {
    OVLOG_DEBUG("found the first instance of a hardlink (item-id 0x%016llx / %s).  need to get "
                "the data for it.\n",
                ull{n->item_id}, item_display_name(n));
    free_item_info_fields(&sib);
    return;
  }
  // The sibling's data is not complete yet. This item is marked for creation later, and its own
  // fetch is cancelled so that the same data is not transferred twice.
  if (sib.state & kFtrStates) {
    OVLOG_DEBUG("sibling w/id 0x%016llx is transferring: deferring creation of item-id "
                "0x%016llx\n",
                ull{sib.item_id}, ull{n->item_id});
    n->state |= kStateNeedsCreation;
    n->state &= ~kStateInFtr;
    u.mask() |= kFieldState;
    u.flags() &= ~kPlanNeedsFtr;
    free_item_info_fields(&sib);
    return;
  }
  struct ::stat st {};
  // Goes on only if the path is surely free. An existing file, or an error other than ENOENT,
  // leaves the path as it is.
  if (::lstat(u.new_path, &st) == 0 || errno != ENOENT) {
    free_item_info_fields(&sib);
    return;
  }
  const bool same_data = std::memcmp(sib.checksum, n->checksum, sizeof n->checksum) == 0;
  if (same_data) u.flags() &= ~kPlanNeedsFtr;
  char from[OVD_PATH_MAX];
  // A sibling inside a package is linked from its stage file, other siblings from their live path.
  const int len = (sib.state & kStateInPkg)
                      ? svc().ftr_stage_path(u.ovd, sib.item_id, sib.root_id, from, sizeof from)
                      : iidb_get_path_for_item(&sib, from, u.ovd, 0, nullptr, 0);
  // A length at or above the buffer size means a cut-off path, which could name another file, so
  // it is refused like a failed lookup.
  if (len <= 0 || static_cast<size_t>(len) >= sizeof from ||
      !path_in_root(u.ovd, sib.root_id, from, sib.item_id)) {
    free_item_info_fields(&sib);
    return;
  }
  if (OVLink(from, u.new_path) == 0) {
    OVLOG_DEBUG("hardlinked \"%s\" to \"%s\"\n", from, u.new_path);
    n->state &= ~kStateNotLiveYet;
    // Both names now refer to the same file on disk, so they share its file id.
    n->file_id = sib.file_id;
    u.mask() |= kFieldState | kFieldFileId;
    // A link to data with another checksum is only a place holder: the data is still fetched.
    if (same_data) u.flags() &= ~kPlanNeedsFtr;
    track_file_change(u.ovd, n, static_cast<int64_t>(n->size), 0, 0);
  } else if (errno == ENOENT) {
    OVLOG_DEBUG("found the first instance of a hardlink (item 0x%016llx \"%s\").  need to get "
                "the data for it.\n",
                ull{n->item_id}, item_display_name(n));
  } else {
    OVLOG_ERR("failed to hardlink \"%s\" to \"%s\" (%s) (sibling id 0x%016llx; newii item-id "
              "0x%016llx)\n",
              from, u.new_path, std::strerror(errno), ull{sib.item_id}, ull{n->item_id});
    n->state |= kStateNeedsCreation;
    n->file_id = sib.file_id;
    u.mask() |= kFieldState | kFieldFileId;
  }
  free_item_info_fields(&sib);
}

// Brings the local version's hardlink id in line with n when a fetch is due. This happens before
// run() calls shadow_item(), so the shadow copied from it carries the new id.
void handle_hardlink(update& u) {
  item_info* n = u.n;
  bool became = false;
  if (u.needs_update() && u.needs_ftr()) {
    if (u.my->hardlink_id == 0 && n->hardlink_id != 0) {
      OVLOG_DEBUG("item-id 0x%016llx is now a hardlink!\n", ull{n->item_id});
      u.my->hardlink_id = n->hardlink_id;
      became = true;
    } else if (u.my->hardlink_id != 0 && n->hardlink_id == 0) {
      OVLOG_DEBUG("item-id 0x%016llx is no longer a hardlink!\n", ull{n->item_id});
      u.my->hardlink_id = 0;
    }
  }
  // An item that has just become a hard link is not linked here; its fetch goes ahead.
  if (!became && n->hardlink_id != 0 && is_file(n) && u.have_new) link_to_sibling(u);
}

// Runs the steps in order; several of them end the update by themselves. Later steps rely on bits,
// flags and paths left by earlier ones, so moving a step changes what the others see.
void run(update& u) {
  item_info* n = u.n;
  item_info* my = u.my;
  // An orphan that needs no refresh skips all of this and, having no new path, goes on to
  // handle_gone().
  if (!((n->state & kStateOrphan) && !(n->state & kStateNeedsRefresh))) {
    if (is_generation_item(n)) return handle_generation(u);
    // Done before the paths are computed, as it can give the item another local name.
    transform_filename_if_needed(&u.mask(), n);
    // The local version has a local name that this update does not mention, so the field is marked
    // changed.
    if (!(u.mask() & kFieldLocalFilename) && my->local_filename != nullptr) {
      OVLOG_DEBUG("dropping local filename on item 0x%016llx %s %s\n", ull{n->item_id},
                  item_display_name(n), my->local_filename);
      u.mask() |= kFieldLocalFilename;
    }
    handle_pkg_root_txn(u);
    handle_loser(u);
    if (u.flags() & kPlanWonLost) return handle_coordinated_delete(u);
    if (n->state & kStateRootDir) {
      const step s = handle_root(u);
      if (s == step::stop) return;
    }
    if ((n->state & (kStateOnlyEmbedded | kStateOnlyServer | kStateOnlyUnused)) &&
        !(n->state & kStateOnlyDesktop)) {
      OVLOG_DEBUG("item 0x%016llx not intended for %s devices.  not performing local fs ops.\n",
                  ull{n->item_id}, "desktop");
      return;
    }
    // Package members end here, since they are rebuilt through the stage. Dead ones go on to the
    // delete handling.
    if ((n->state & kStateInPkg) && !(n->state & kStateDead)) return handle_pkg_member(u);
    if (is_file(n) && (n->state & kStateStaged) && u.needs_ftr()) kill_staged_item(u.ovd, n, u.plan);
    if (!(n->state & kGone) && new_path_for(u) != 0) {
      OVLOG_INFO("item 0x%016llx is an orphan\n", ull{n->item_id});
      if (!(n->state & kStateDead)) {
        n->state |= kStateOrphan;
        // The need for data moves from the plan to the state: no fetch starts now, but the record
        // still says that one is due.
        if (u.needs_ftr()) n->state |= kStateNeedsFtr;
        u.flags() &= ~kPlanNeedsFtr;
        u.mask() |= kFieldState;
        shadow_item(u.ovd, n, u.plan);
      }
      return;
    }
  }
  check_paths(u);
  remap_engine_records(u);
  // Tested after the steps above, which may still change the state or the loser's transfer record.
  if (n->state & kGone) return handle_gone(u);
  if ((u.mask() & kFieldChecksum) && (n->state & kStateFault) && (n->state & kStateInFtr) &&
      n->hardlink_id == 0) {
    // The checksum changed while the fault is being transferred. The state bit records that
    // another fetch is due, in place of starting one from the plan.
    n->state |= kStateNeedsFtr;
    u.mask() |= kFieldState;
    u.flags() &= ~kPlanNeedsFtr;
  }
  if (n->item_id == u.plan->winner_id && (my->state & (kStateFault | kStatePendingFault))) {
    OVLOG_DEBUG("passing on file-id of existing fault 0x%016llx (%llu) to newii 0x%016llx\n",
                ull{my->item_id}, ull{my->file_id}, ull{n->item_id});
    // The fault's file stays on disk and now stands for n, so n must carry its file id.
    n->file_id = my->file_id;
    u.mask() |= kFieldFileId;
  }
  if (n->state & kStateNotLiveYet) u.mask() |= kFieldState;
  // Comes before the folder and hard link steps, which work at the new path; an item still at its
  // old path has to be moved first.
  if (handle_rename(u)) return;
  if (is_dir(n) && handle_folder(u)) return;
  handle_hardlink(u);
  // Asks again, because the rename or the hard link may have cancelled the fetch. Time and mode
  // are written here only when no transfer is due.
  if (u.needs_ftr()) {
    if (!((n->state & kStatePkgRoot) && (my->state & kStateFault))) shadow_item(u.ovd, n, u.plan);
  } else if ((u.mask() & (kFieldModTime | kFieldMode)) &&
             !(n->state & (kStatePkgRoot | kStateInPkg)) && u.have_new) {
    svc().update_file_attributes(u.ovd, u.new_path, 0, n);
  }
}

}  // namespace

// Compares text only and never touches the disk, so symbolic links are not resolved. With root
// "/a/b", the paths "/a/b" and "/a/b/c" pass, while "/a/bc" fails because "c" follows the prefix
// where a slash must be.
bool path_is_under_root(const char* root_path, const char* path) {
  if (root_path == nullptr || path == nullptr || root_path[0] != '/') return false;
  // Trailing slashes of the root are trimmed, so "/a/b/" counts as 4 characters. At least one
  // character is kept, so "/" stays "/".
  size_t rlen = std::strlen(root_path);
  while (rlen > 1 && root_path[rlen - 1] == '/') --rlen;
  if (std::strncmp(root_path, path, rlen) != 0) return false;
  const char* rest = path + rlen;
  if (*rest == '\0') return true;
  if (*rest != '/' && rlen > 1) return false;
  // The prefix "/" has eaten the slash that the loop expects: for "/x" rest would be "x", so it is
  // set back to the start.
  if (rlen == 1) rest = path;  // the root is "/"
  // Every component past the root must be a real name.
  while (*rest == '/') {
    const char* start = rest + 1;
    const char* end = std::strchr(start, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
    // "/a/b/c/" passes, but "/a/b//c" fails because its empty part is not the last one.
    if (len == 0) return end == nullptr;  // one trailing '/' names the folder itself
    if (!item_name_is_component(start, len)) return false;
    if (end == nullptr) return true;
    rest = end;
  }
  return false;
}

// Stores plan->myii, not ii, as the shadow row; ii supplies the state for the decision and gets
// kStateShadowed on success. The result is 0 even when nothing was stored, so callers must look at
// that bit.
int shadow_item(ovd_state* ovd, item_info* ii, item_update_plan* plan) {
  // One shadow per item is enough, and there must be a live local version worth keeping. These
  // conditions hold for a forced shadow too.
  if ((ii->state & kStateShadowed) || (plan->myii.state & kStateDead) ||
      (ii->state & kStateNotLiveYet) || !plan->has_local_version())
    return 0;
  bool shadow = false;
  if (plan->flags & kPlanForceShadow) {
    OVLOG_DEBUG("forcing shadow creation of 0x%016llx\n", ull{ii->item_id});
    shadow = true;
  } else if ((plan->flags & kPlanNeedsUpdate) ||
             ((plan->flags & kPlanNeedsInsert) &&
              (plan->flags & (kPlanNeedsDelete | kPlanNeedsRemap)))) {
    // A record with transfer bits gets no shadow here, and a dead one gets it only while its
    // delete is pending.
    shadow = !(ii->state & kFtrStates) &&
             !((ii->state & kStateDead) && !(ii->state & kStatePendingDelete));
  }
  if (!shadow) return 0;
  item_info copy{};
  if (copy_item_info(&copy, &plan->myii) != 0) return 0;
  // The local id is about to give way to the winner's, so the shadow is filed under the id that
  // stays: with local item 7 and winner 5 the row is stored as 5.
  if ((plan->flags & (kPlanNeedsDelete | kPlanNeedsRemap)) && plan->winner_id != 0 &&
      plan->winner_id != copy.item_id) {
    OVLOG_DEBUG("inserting a remapped shadow item 0x%016llx (0x%016llx)\n", ull{plan->winner_id},
                ull{copy.item_id});
    copy.item_id = plan->winner_id;
  }
  const int rc = iidb_insert_shadow_item(ovd, &copy);
  free_item_info_fields(&copy);
  if (rc != 0) {
    OVLOG_ERR("failed inserting the shadow of 0x%016llx\n", ull{ii->item_id});
    return 0;
  }
  // Set only after the insert worked; otherwise the record would point to a shadow row that does
  // not exist.
  ii->state |= kStateShadowed;
  plan->changed_fields |= kFieldState;
  return 0;
}

// Gives the item a local name if its xattr blob carries a valid preferred one. The synced filename
// is never changed, and a refused or overlong name leaves the local one as it was.
void transform_filename_if_needed(uint64_t* changed_fields, item_info* newii) {
  if (newii->filename == nullptr) return;
  const char* name = newii->filename;
  size_t len = std::strlen(name);
  bool preferred = false;
  if (newii->xattr_blob != nullptr && newii->xattr_size != 0) {
    size_t plen = 0;
    const char* p = find_preferred_name_in_blob(newii->xattr_blob, newii->xattr_size, &plen);
    if (p != nullptr) {
      OVLOG_DEBUG("a special local name was found on 0x%016llx\n", ull{newii->item_id});
      // The name comes from another device: only one valid component may name the file here.
      if (item_name_is_component(p, plen)) {
        name = p;
        len = plen;
        preferred = true;
      } else {
        OVLOG_ERR("refusing the preferred name of 0x%016llx: not a valid file name\n",
                  ull{newii->item_id});
      }
    }
  }
  if (len > OVD_NAME_MAX) {
    OVLOG_ERR("BSStringGetFileSystemRepresentation() failed\n");
    return;
  }
  if (!preferred) return;
  // Copied before the old name is freed, so a failed allocation keeps the record intact. The
  // length is passed because the name comes from inside the blob.
  char* copy = ovd::strndup(name, len);
  if (copy == nullptr) {
    OVLOG_ERR("failed: strndup()\n");
    return;
  }
  OVLOG_DEBUG("using local filename '%s' instead of synced filename '%s' for item 0x%016llx\n",
              copy, newii->filename, ull{newii->item_id});
  std::free(newii->local_filename);
  newii->local_filename = copy;
  *changed_fields |= kFieldLocalFilename;
}

// Removes the staged file and its transfer record so that the data can be fetched anew. A file
// that is already missing is no error, and the record and the staged bit go even if the unlink
// failed.
void kill_staged_item(ovd_state* ovd, item_info* ii, item_update_plan* plan) {
  OVLOG_DEBUG("a staged item exists but 0x%016llx needs transfer.  killing staged item.\n",
              ull{ii->item_id});
  char stage[OVD_PATH_MAX];
  const int len = svc().ftr_stage_path(ovd, ii->item_id, ii->root_id, stage, sizeof stage);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof stage) {
    OVLOG_ERR("can't get stage path for 0x%016llx\n", ull{ii->item_id});
  } else if (path_in_root(ovd, ii->root_id, stage, ii->item_id) && OVUnlink(stage) != 0 &&
             errno != ENOENT) {
    OVLOG_ERR("failed to unlink %s for 0x%016llx\n", stage, ull{ii->item_id});
  }
  svc().ftr_del(ovd, ii->item_id);
  ii->state &= ~kStateStaged;
  // With autodownload off the item is marked for a forced fetch, except when its data had been
  // dropped.
  if (!ovd->autodownload && !(ii->state & kStateDataDropped)) ii->state |= kStateForceFetch;
  plan->changed_fields |= kFieldState;
}

// Builds the path and, when that fails because the parent id was replaced, follows the remap
// entries one parent at a time. It can change ii->parent_id for good, so callers that must keep
// the record pass a copy. Returns 0, ELOOP or EINVAL.
int compute_current_path(ovd_state* ovd, item_info* ii, char* buf, peer_state* peer,
                         char** relpart) {
  for (unsigned hops = 0;; ++hops) {
    if (iidb_get_path_for_item(ii, buf, ovd, 0, relpart, IIDB_PATH_PREFER_SHADOW) > 0) return 0;
    // Stops entries that point at each other, or at themselves, from looping forever.
    if (hops >= kMaxRemapHops) {
      OVLOG_ERR("went through %u remap entries for 0x%016llx parented to 0x%016llx\n", hops,
                ull{ii->item_id}, ull{ii->parent_id});
      return ELOOP;
    }
    item_info parent{};
    const int rc = load_item(ovd, ii->parent_id, &parent, IIDB_WITH_DEAD);
    // In a remap entry hardlink_id holds the id that replaces this one. Zero means there is
    // nowhere to go on to.
    const bool remap = rc == 0 && (parent.state & kStateRemapEntry) && parent.hardlink_id != 0;
    const uint64_t target = parent.hardlink_id;
    if (rc != 0)
      OVLOG_DEBUG("can't get parent 0x%016llx for item 0x%016llx\n", ull{ii->parent_id},
                  ull{ii->item_id});
    free_item_info_fields(&parent);
    if (!remap) break;
    const uint64_t before = ii->parent_id;
    // Teaches the peer's table the replacement first, then has the record's ids translated through
    // it.
    if (peer != nullptr && add_remap_entry(peer, before, target) == 0)
      remap_item_ids(ovd, peer, 0, ii);
    // If there is no peer or the translation left the parent as it was, it is set directly, so the
    // next round does not look up the same entry.
    if (ii->parent_id == before) ii->parent_id = target;
  }
  // The parent is no remap entry, so one last attempt is made without preferring shadow rows.
  OVLOG_DEBUG("could not get path w/FORCE_SHADOW.  trying without.\n");
  return iidb_get_path_for_item(ii, buf, ovd, 0, relpart, 0) > 0 ? 0 : EINVAL;
}

// Returns 0 on every path. What happened shows only in newii, the plan's flags and the
// changed-field mask, which the caller must read afterwards.
int handle_updated_fields(ovd_state* ovd, peer_state* peer, item_info* newii,
                          item_update_plan* plan) {
  if (peer_flags(ovd->this_peer) & kPeerFakeNbl) return 0;
  OVLOG_DEBUG("idmatch loser: 0x%016llx winner: 0x%016llx newii 0x%016llx myii 0x%016llx\n",
              ull{plan->loser_id}, ull{plan->winner_id}, ull{newii->item_id},
              ull{plan->myii.item_id});
  // Compares the whole flag word: a single further flag means there is work. The state bits listed
  // also force a full run, since such an item has unfinished business even when no field changed.
  if (plan->flags == kPlanNeedsUpdate && plan->changed_fields == 0 &&
      !(newii->state &
        (kStateNotLiveYet | kStateInPkg | kStateNeedsFtr | kStateFailedFtr))) {
    OVLOG_DEBUG("nothing to do for 0x%016llx %s\n", ull{newii->item_id},
                item_display_name(newii));
    return 0;
  }
  if (in_strong_pkg(newii) && (newii->state & kStateDataDropped)) return 0;
  update u{ovd, peer, newii, plan, &plan->myii};
  run(u);
  return 0;
}

}  // namespace ovd
