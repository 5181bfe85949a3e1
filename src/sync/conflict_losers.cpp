/*
 * Turns losing versions into items of their own and undoes local package changes from shadow rows.
 * A single version becomes a conflict generation, prepared in memory and left for the caller to
 * insert. A package is walked depth first with the folder stack: a member is first copied under a
 * new id, then its live row is restored. That order matters, because the copy reads the live row
 * and takes over its staged data, and the restore overwrites or clears both. A failed step on a
 * member is counted in the shared rollback_ctx and the walk goes on.
 */
#include "sync/conflict_losers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_xattr.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/log.h"
#include "port/metadata_blob.h"
#include "sync/apply_services.h"
#include "sync/id_counters.h"
#include "sync/knowledge.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/item_lock.h"

namespace ovd {

using ull = unsigned long long;

namespace {

// The state bits a generation keeps of its losing version (package placement, in-cloud, only-*).
constexpr uint64_t kLoserKeptState = 0x0F101600;
static_assert(kLoserKeptState == (kStatePkgRoot | kStateInPkg | kStateWeakPkg | kStateInCloud |
                                  kStateOnlyMask));
// What a rolled-back copy keeps of its item.
constexpr uint64_t kCopyKeptState = kStateMeta | kStateInCloud | kStateOnlyMask | kStateHiddenExt;
// The transfer bits a restored row keeps of the live one.
constexpr uint64_t kRestoreKeptState = kStateInFtr | kStateNeedsFtr | kStateFailedFtr |
                                       kStateUploading;
// Work a row had under way. restore_item clears these bits last, after stopping a running
// transfer. Staged is here but not in kRestoreKeptState, so a restored row does not inherit it
// from the live one.
constexpr uint64_t kUnfinishedState = kStateNotLiveYet | kStateInFtr | kStateNeedsFtr |
                                      kStateFailedFtr | kStateStaged;

bool is_dir(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeDir; }

uint16_t own_alias(ovd_state* ovd) { return ovd->this_peer != nullptr ? ovd->this_peer->alias : 0; }
// Puts the alias in the top 16 bits: alias 0x0003 gives 0x0003000000000000 | kGenerationParent, so
// devices with different aliases have different generation parents. The cast must precede the
// shift, since the alias would only be promoted to int, too narrow to shift by 48.
uint64_t generation_parent(ovd_state* ovd) {
  return (static_cast<uint64_t>(own_alias(ovd)) << 48) | kGenerationParent;
}

void clear_record(item_info* ii) {
  free_item_info_fields(ii);
  std::memset(ii, 0, sizeof *ii);
}

// The loser name of a version, or false (logged).
bool make_loser_name(const item_info* ii, char* out, size_t size) {
  const char* name = ii->filename != nullptr ? ii->filename : "";
  const size_t n = omnivel::OVMakeRevisionLoserName(name, ii->change_id, out, size);
  if (n == 0) {
    OVLOG_ERR("couldn't create loser name for 0x%016llx \"%s\"\n", ull{ii->item_id}, name);
    return false;
  }
  return true;
}

// Gives gen the losing version's blob (read from the db when the record lacks it).
void copy_meta(item_info* gen, const item_info* losing, ovd_state* ovd, int db_flags) {
  // Both buffers end up owned by gen, so the record's own blob is duplicated, not shared. The meta
  // bit is set last, once blob and checksum are both there; otherwise the generation goes without
  // metadata and its creation continues.
  uint8_t* blob = nullptr;
  uint8_t* sum = nullptr;
  uint64_t size = 0;
  if (losing->xattr_blob == nullptr || losing->xattr_checksum == nullptr) {
    OVLOG_DEBUG("need to lookup meta data for 0x%016llx\n", ull{losing->item_id});
    sum = static_cast<uint8_t*>(std::calloc(1, 21));
    if (sum != nullptr) blob = iidb_copy_xattr_blob(ovd, &losing->item_id, sum, &size, db_flags);
  } else {
    // A size of 0 still asks for one byte, so a null result can only mean a failed allocation.
    blob = static_cast<uint8_t*>(std::malloc(losing->xattr_size > 0 ? losing->xattr_size : 1));
    sum = static_cast<uint8_t*>(std::malloc(21));
    if (blob != nullptr && sum != nullptr) {
      std::memcpy(blob, losing->xattr_blob, losing->xattr_size);
      std::memcpy(sum, losing->xattr_checksum, 21);
      size = losing->xattr_size;
    }
  }
  if (blob == nullptr || sum == nullptr) {
    OVLOG_ERR("ii has meta but no xattr\n");
    std::free(blob);
    std::free(sum);
    return;
  }
  OVLOG_DEBUG("copying meta data for 0x%016llx to loser\n", ull{losing->item_id});
  gen->xattr_blob = blob;
  gen->xattr_checksum = sum;
  gen->xattr_size = size;
  gen->state |= kStateMeta;
}

}  // namespace

// ---- Conflict generations ----

int create_conflict_loser(item_info* gen, const item_info* losing, ovd_state* ovd,
                          uint64_t original_id, int db_flags) {
  const int lock_flag = db_flags & IIDB_LOCK_HELD;
  if (losing->state & kStateLacksPerms) return -1;
  // A package root id or the in-package bit alone is enough to refuse. A weak package's member
  // passes and loses both package bits further down, so the generation stands outside the package.
  if ((losing->pkg_root_id != 0 || (losing->state & kStateInPkg)) &&
      !(losing->state & kStateWeakPkg)) {
    OVLOG_ERR("can't create a conflict loser for 0x%016llx in non-weak package 0x%016llx\n",
              ull{losing->item_id}, ull{losing->pkg_root_id});
    return -1;
  }
  if (is_dir(losing) && !(losing->state & kStatePkgRoot)) {
    OVLOG_ERR("can't create a conflict loser for folder 0x%016llx\n", ull{losing->item_id});
    return -1;
  }
  char name[OVD_NAME_MAX + 1];
  if (!make_loser_name(losing, name, sizeof name)) return -1;
  {
    item_info existing{};
    existing.hardlink_id = original_id;
    existing.filename = ::strdup(name);
    // ENOENT is the one result that lets the work go on. A hit means the original already has a
    // generation of this name, and after any other error the name could still be in use.
    const int rc = existing.filename != nullptr
                       ? iidb_get_item(ovd, IIDB_KEY_HARDLINK_AND_NAME, &existing, lock_flag)
                       : -1;
    clear_record(&existing);
    if (rc == 0) {
      OVLOG_ERR("can't create a second generation named '%s' for 0x%016llx, dropping this one.\n",
                name, ull{original_id});
      return -1;
    }
    if (rc != ENOENT) return -1;
  }
  // Built in a local record and handed over by plain assignment at the end, which passes ownership
  // of the name, memberships and blob. Earlier exits clear g once it owns something, so gen is
  // untouched on failure.
  item_info g{};
  g.filename = ::strdup(name);
  if (g.filename == nullptr) return -1;
  if (losing->pos_membership_count > 0 && copy_collection_memberships(losing, &g, 1) != 0) {
    OVLOG_ERR("can't copy %u collection memberships from 0x%016llx\n",
              unsigned{losing->pos_membership_count}, ull{losing->item_id});
    clear_record(&g);
    return -1;
  }
  g.parent_id = generation_parent(ovd);
  g.hardlink_id = original_id;
  g.owner_id = own_alias(ovd);
  g.last_editor_id = losing->last_editor_id;
  g.size = losing->size;
  g.root_id = losing->root_id;
  g.type_id = losing->type_id;
  g.mtime = losing->mtime;
  g.ct = losing->ct;
  g.mode = losing->mode;
  std::memcpy(g.checksum, losing->checksum, sizeof g.checksum);
  g.state = (losing->state & kLoserKeptState) | (losing->state & kStateHiddenExt);
  if ((g.state & kStateInPkg) && (g.state & kStateWeakPkg)) g.state &= ~(kStateInPkg | kStateWeakPkg);
  if (!(g.state & kStateInPkg)) g.pkg_root_id = 0;
  if (losing->state & kStateMeta) copy_meta(&g, losing, ovd, lock_flag);
  g.item_id = next_change_id(ovd);
  g.change_id = g.item_id;
  if (take_item_lock(ovd, &g) != 0) {
    clear_record(&g);
    return -1;
  }
  OVLOG_DEBUG("created loser 0x%016llx for original item 0x%016llx named \"%s\"\n",
              ull{g.item_id}, ull{original_id}, g.filename);
  *gen = g;
  return 0;
}

// ---- Folder stack ----

dir_stack::~dir_stack() {
  // Frames left by an abandoned walk still own their folder copy and child list. current needs no
  // release of its own, since it points into one of those lists.
  for (dir_stack_frame& f : frames) {
    free_item_info_fields(&f.folder);
    if (f.children != nullptr) free_item_list(f.children, f.count);
  }
}

int push_dir_on_stack(ovd_state* ovd, const item_info* folder, const char* base_path,
                      uint64_t value, int flags, dir_stack* stack) {
  // Capacity is secured before the frame owns anything, so the push_back at the end cannot throw
  // and leak the frame's raw pointers. With a capacity of 8, the ninth frame asks for 12.
  if (stack->frames.size() == stack->frames.capacity()) {
    try {
      stack->frames.reserve(stack->frames.size() + 4);
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("realloc failed (%s)\n", std::strerror(ENOMEM));
      return -1;
    }
  }
  dir_stack_frame f;
  if (stack->frames.empty() && base_path != nullptr) {
    stack->path_mode = true;
    strlcpy(stack->path, base_path, sizeof stack->path);
    f.path_len = std::strlen(stack->path);
  } else if (stack->path_mode) {
    const size_t parent = stack->frames.empty() ? 0 : stack->frames.back().path_len;
    const char* name = item_display_name(folder);
    // Counts the slash but not the terminator, so it must stay below OVD_PATH_MAX. Parent "/a/b"
    // and name "cd" need 4 + 1 + 2 = 7: slash at index 4, name from 5, terminator at 7.
    const size_t need = parent + 1 + std::strlen(name);
    if (parent >= OVD_PATH_MAX || need >= OVD_PATH_MAX) {
      OVLOG_ERR("path is too long: can't append '%s' to '%s'\n", name, stack->path);
      if (parent < OVD_PATH_MAX) stack->path[parent] = '\0';
      return -1;
    }
    stack->path[parent] = '/';
    std::memcpy(stack->path + parent + 1, name, std::strlen(name) + 1);
    f.path_len = need;
  }
  f.value = value;
  if (copy_item_info(&f.folder, folder) != 0) return -1;
  f.children = get_children_of_parent_id(ovd, folder->item_id, flags, &f.count);
  if (f.children == nullptr) {
    OVLOG_ERR("could not get children of 0x%016llx\n", ull{folder->item_id});
    // The frame is not on the stack yet, so the destructor would not free this copy.
    free_item_info_fields(&f.folder);
    if (stack->path_mode && !stack->frames.empty())
      stack->path[stack->frames.back().path_len] = '\0';
    return -1;
  }
  stack->frames.push_back(f);
  return 0;
}

// When the caller pushes the folder it was just given, the next call finds that frame on top and
// serves its children before the folder's siblings. The returned record lives in a frame's child
// array, which stays in place when the frames vector grows.
item_info* next_item_on_stack(dir_stack* stack, char** path, uint64_t* value, int* pops) {
  if (stack->current != nullptr) {
    free_item_info_fields(stack->current);
    // Zeroed as well as freed, because free_item_list later receives the whole list, this entry
    // included.
    std::memset(stack->current, 0, sizeof *stack->current);
    stack->current = nullptr;
  }
  while (!stack->frames.empty()) {
    dir_stack_frame& f = stack->frames.back();
    // f is dangling after pop_back, so nothing may use it from there to the continue. pops is
    // added to and never reset here, so the caller sets its starting value.
    if (f.next >= f.count) {
      free_item_info_fields(&f.folder);
      free_item_list(f.children, f.count);
      stack->frames.pop_back();
      if (stack->path_mode)
        stack->path[stack->frames.empty() ? 0 : stack->frames.back().path_len] = '\0';
      if (pops != nullptr) ++*pops;
      continue;
    }
    // next moves on before the length check, so a child skipped for its long path is not offered
    // again.
    item_info* child = &f.children[f.next++];
    if (stack->path_mode) {
      const char* name = item_display_name(child);
      const size_t need = f.path_len + 1 + std::strlen(name);
      stack->path[f.path_len] = '\0';
      if (need >= OVD_PATH_MAX) {
        OVLOG_ERR("path is too long: can't append '%s' to '%s', skipping 0x%016llx\n", name,
                  stack->path, ull{child->item_id});
        free_item_info_fields(child);
        std::memset(child, 0, sizeof *child);
        continue;
      }
      stack->path[f.path_len] = '/';
      std::memcpy(stack->path + f.path_len + 1, name, std::strlen(name) + 1);
      if (path != nullptr) *path = stack->path;
    }
    if (value != nullptr) *value = f.value;
    stack->current = child;
    return child;
  }
  return nullptr;
}

// ---- Package rollback ----

namespace {

// Shared by the steps of one rollback. loser_name points into a local buffer of rollback_pkg, so
// the context must not outlive that call; failures feeds its return value.
struct rollback_ctx {
  ovd_state* ovd;
  const item_info* root;
  uint64_t loser_id;
  const char* loser_name;
  uint32_t mode;
  int failures = 0;
};

// The staged data of item goes to the copy: moved when the stage file is its only name, dropped
// when the data lives on under other names.
void move_staged_data(rollback_ctx* c, const item_info* item, item_info* copy) {
  const apply_services& svc = apply_current_services();
  char from[OVD_PATH_MAX];
  if (svc.ftr_stage_path(c->ovd, item->item_id, item->root_id, from, sizeof from) <= 0) {
    OVLOG_ERR("can't get stage-path for item 0x%016llx\n", ull{item->item_id});
    ++c->failures;
    return;
  }
  ovd_stat st{};
  if (OV_LSTAT(from, &st) != 0) {
    OVLOG_ERR("can't stat stage-path '%s' for item 0x%016llx (%s)\n", from, ull{item->item_id},
              std::strerror(errno));
    ++c->failures;
    return;
  }
  // With two or more links the bytes live on under another name, so only the stage name goes and
  // the copy is not marked staged. With one link this name is the data's last, and the rename
  // below hands it to the copy.
  if (st.st_nlink >= 2) {
    if (omnivel::OVUnlink(from) != 0) {
      OVLOG_ERR("can't delete hardlink at stage-path '%s' for item 0x%016llx (%s)\n", from,
                ull{item->item_id}, std::strerror(errno));
      ++c->failures;
    } else {
      OVLOG_DEBUG("deleted hardlink at stage-path '%s' for item 0x%016llx\n", from,
                  ull{item->item_id});
    }
    return;
  }
  char to[OVD_PATH_MAX];
  if (svc.ftr_stage_path(c->ovd, copy->item_id, copy->root_id, to, sizeof to) <= 0) {
    OVLOG_ERR("can't get stage-path for loser 0x%016llx: unlinking staged item 0x%016llx\n",
              ull{copy->item_id}, ull{item->item_id});
    if (omnivel::OVUnlink(from) != 0) ++c->failures;
    return;
  }
  if (omnivel::OVRename(from, to) != 0) {
    // The copy keeps needs-ftr: it has no data of its own.
    OVLOG_ERR("failed renaming from '%s' to '%s' (%s)\n", from, to, std::strerror(errno));
    ++c->failures;
    return;
  }
  OVLOG_DEBUG("renamed '%s' to '%s'\n", from, to);
  copy->state &= ~kStateNeedsFtr;
  copy->state |= kStateStaged;
  if (!is_dir(copy)) svc.ftr_add(c->ovd, copy->item_id, copy->checksum);
}

// Builds and inserts the copy of item; a folder's copy id comes back in *copy_id. false when it
// could not be inserted.
bool insert_copy(rollback_ctx* c, const item_info* item, uint64_t parent_copy, uint64_t* copy_id) {
  ovd_state* ovd = c->ovd;
  const apply_services& svc = apply_current_services();
  // The root is recognised by address, so the caller must pass the very record stored in the
  // context; a duplicate would be treated as a member.
  const bool is_root = item == c->root;
  item_info x{};
  if (is_root) {
    // The root uses the id drawn beforehand, because members name it in pkg_root_id. It hangs
    // under the generation parent, with the original's id as hardlink id, while members hang under
    // the copies of their own folders.
    x.item_id = c->loser_id;
    x.parent_id = generation_parent(ovd);
    x.hardlink_id = item->item_id;
    x.filename = ::strdup(c->loser_name);
    x.state = kStatePkgRoot;
  } else {
    x.item_id = next_change_id(ovd);
    x.parent_id = parent_copy;
    x.filename = item->filename != nullptr ? ::strdup(item->filename) : nullptr;
    if (item->local_filename != nullptr) x.local_filename = ::strdup(item->local_filename);
    x.pkg_root_id = c->loser_id;
    x.state = kStateInPkg;
    take_item_lock(ovd, &x);
  }
  x.change_id = x.item_id;
  x.mtime = item->mtime;
  x.ct = item->ct;
  x.size = item->size;
  x.type_id = item->type_id;
  x.mode = item->mode;
  std::memcpy(x.checksum, item->checksum, sizeof x.checksum);
  x.state |= item->state & kCopyKeptState;
  if (!(c->mode & kRollbackDataLocal)) x.state |= kStateNotLiveYet;
  x.owner_id = item_has_content(item) ? change_id_alias(c->root->last_editor_id) : own_alias(ovd);
  x.last_editor_id = c->root->last_editor_id;
  x.root_id = c->root->root_id;
  if (item->pos_membership_count > 0) copy_collection_memberships(item, &x, 1);
  // The blob is stored again under the copy's id. If it is missing or the store fails, the meta
  // bit is dropped so that the row does not claim metadata it lacks; only the failed store counts
  // as a failure.
  if (x.state & kStateMeta) {
    uint8_t sum[21] = {};
    uint64_t size = 0;
    uint8_t* blob = iidb_copy_xattr_blob(ovd, &item->item_id, sum, &size, 0);
    if (blob == nullptr) {
      OVLOG_ERR("item 0x%016llx marked has-meta but no metadata found!\n", ull{item->item_id});
      x.state &= ~kStateMeta;
    } else {
      if (size > static_cast<uint64_t>(kMetadataBlobMax)) size = static_cast<uint64_t>(kMetadataBlobMax);
      if (iidb_store_xattr_blob(ovd, &x.item_id, blob, size, sum, 0) != 0) {
        OVLOG_ERR("failed to store xattr blob for 0x%016llx (%lld bytes)\n", ull{x.item_id},
                  static_cast<long long>(size));
        x.state &= ~kStateMeta;
        ++c->failures;
      } else {
        x.xattr_size = size;
      }
      std::free(blob);
    }
  }
  // Must precede the staged step, since move_staged_data clears this bit when the copy receives
  // the data. With mode 0, a 10-byte staged file that is its only link gets needs-ftr here, then
  // staged instead if the rename works; if it fails, needs-ftr stays.
  if (!(c->mode & kRollbackDataLocal) && !is_dir(&x) && x.size > 0) x.state |= kStateNeedsFtr;
  if (item->state & kStateStaged) {
    move_staged_data(c, item, &x);
  } else {
    if ((!(c->mode & kRollbackDataLocal) || is_dir(item)) && ovd->autodownload == 0 &&
        (item->state & (kStateNeedsFtr | kStateFailedFtr))) {
      OVLOG_DEBUG("forcing fetch of 0x%016llx in pkg 0x%016llx\n", ull{x.item_id},
                  ull{c->loser_id});
      x.state |= kStateForceFetch;
    }
    if ((c->mode & kRollbackDataLocal) && !is_dir(&x)) svc.ftr_add(ovd, x.item_id, x.checksum);
  }
  const int rc = iidb_insert_item(ovd, &x);
  if (rc != 0) {
    char desc[1024];
    describe_item_info(desc, sizeof desc, &x);
    OVLOG_ERR("failed inserting %s\n", desc);
    ++c->failures;
  }
  *copy_id = x.item_id;
  clear_record(&x);
  return rc == 0;
}

// Restores item's row from its shadow row and clears what it had not finished.
void restore_item(rollback_ctx* c, item_info* item) {
  ovd_state* ovd = c->ovd;
  const apply_services& svc = apply_current_services();
  uint64_t fields = 0;
  if (item->state & kStateShadowed) {
    item_info shadow{};
    shadow.item_id = item->item_id;
    int rc;
    {
      iidb_lock_guard g(ovd, 0);
      rc = get_item(ovd, &shadow, 1, IIDB_KEY_ITEM_ID);
    }
    if (rc == 0) {
      char desc[1024];
      describe_item_info(desc, sizeof desc, &shadow);
      OVLOG_DEBUG("rolling back %s to orig-c:0x%016llx\n", desc, ull{shadow.change_id});
      if (item->state & (kStateNeedsFtr | kStateFailedFtr)) {
        OVLOG_DEBUG("removing failed transfers for 0x%016llx\n", ull{item->item_id});
        svc.remove_failed_transfer(ovd, item, nullptr);
      }
      // Strong package members are left out of the size tracking. For other items the change is
      // shadow minus live: 100 bytes restored over 140 gives -40, hence the casts to signed.
      if (!((item->state & kStateInPkg) && !(item->state & kStateWeakPkg))) {
        const int64_t delta = static_cast<int64_t>(shadow.size) - static_cast<int64_t>(item->size);
        track_file_change(ovd, &shadow, delta, 0, delta);
      }
      // The live row's transfer bits are carried over because later steps need them: without
      // in-ftr, ftr_stop would not be called for a running transfer.
      shadow.state = (shadow.state & ~kRestoreKeptState) | (item->state & kRestoreKeptState);
      item_lock_record* lock = item->lock;
      // The lock record is taken out before clear_record wipes the item and put back after the
      // shadow is assigned. That assignment also moves the shadow's pointers into item, so shadow
      // must not be cleared on this path.
      item->lock = nullptr;
      clear_record(item);
      *item = shadow;
      item->lock = lock;
      if (!(c->mode & kRollbackKeepShadows)) {
        if (iidb_delete_shadow_item(item, 0, ovd) != 0) ++c->failures;
      } else {
        OVLOG_DEBUG("NOT killing shadow for 0x%016llx\n", ull{item->item_id});
      }
      fields = kAllFieldsMask & ~(kFieldItemId | kFieldBlob | kFieldStoredState);
    } else {
      char desc[1024];
      describe_item_info(desc, sizeof desc, item);
      OVLOG_ERR("can't get shadow item for %s\n", desc);
      clear_record(&shadow);
      if (!(c->mode & kRollbackKeepShadows)) {
        item->state &= ~kStateShadowed;
        fields |= kFieldState;
      }
    }
  }
  // The ids are compared too, because rollback_pkg passes a copy of the root here.
  if (item == c->root || item->item_id == c->root->item_id) {
    item->state |= kStateConflicted;
    fields |= kFieldState;
  }
  // An item still not live after the restore has no earlier version to return to, so it becomes a
  // tombstone. This must come before the clearing below, which removes the bit tested here.
  if ((item->state & kStateNotLiveYet) && !(item->state & kStatePkgRoot)) {
    item->state |= kStateDead;
    item->file_id = 0;
    fields |= kFieldState | kFieldFileId;
  }
  if (item->state & kUnfinishedState) {
    if (item->state & kStateInFtr) svc.ftr_stop(ovd, item->item_id);
    if (debug_on()) {
      char before[512];
      char after[512];
      describe_item_state(before, sizeof before, item->state);
      describe_item_state(after, sizeof after, item->state & ~kUnfinishedState);
      OVLOG_DEBUG("clearing staged/ftr state for 0x%016llx: %s -> %s\n", ull{item->item_id},
                  before, after);
    }
    item->state &= ~kUnfinishedState;
    fields |= kFieldState;
  }
  // Nothing is written when nothing changed. A failed write returns before the transfer
  // registration, which then stays as it was.
  if (fields != 0 && iidb_update_item(ovd, item, fields, 0) != 0) {
    OVLOG_ERR("failed to rollback 0x%016llx\n", ull{item->item_id});
    ++c->failures;
    return;
  }
  if (is_dir(item)) return;
  if (item->state & kStateDead)
    svc.ftr_del(ovd, item->item_id);
  else
    svc.ftr_add(ovd, item->item_id, item->checksum);
}

}  // namespace

int rollback_pkg(uint64_t* loser_id, ovd_state* ovd, const item_info* root, uint32_t mode) {
  *loser_id = 0;
  if (!(root->state & kStatePkgRoot)) return 0;
  char name[OVD_NAME_MAX + 1];
  if (!make_loser_name(root, name, sizeof name)) return -1;
  rollback_ctx c{ovd, root, next_change_id(ovd), name, mode};
  OVLOG_DEBUG("rolling back pkg 0x%016llx from shadow and creating loser 0x%016llx last edited on "
              "peer 0x%04x (change-id:0x%016llx) and named '%s'\n",
              ull{root->item_id}, ull{c.loser_id}, change_id_alias(root->last_editor_id),
              ull{root->change_id}, name);
  {
    // state_lock comes before deferred_knowledge_lock, as in conflict_rules.cpp; reversing the
    // order in one place could deadlock two threads.
    std::lock_guard<std::mutex> sg(ovd->state_lock);
    std::lock_guard<std::mutex> kg(ovd->deferred_knowledge_lock);
    update_local_knowledge_with_item(ovd, *root);
  }
  dir_stack stack;
  // The root: its copy heads the loser package, its row is restored like any member's.
  uint64_t copy_id = 0;
  insert_copy(&c, root, 0, &copy_id);
  item_info root_copy{};
  if (copy_item_info(&root_copy, root) != 0) {
    ++c.failures;
  } else {
    restore_item(&c, &root_copy);
    clear_record(&root_copy);
  }
  if (push_dir_on_stack(ovd, root, nullptr, c.loser_id, 0, &stack) != 0) {
    OVLOG_ERR("failed pushing dir 0x%016llx to rollback pkg 0x%016llx\n", ull{root->item_id},
              ull{root->item_id});
    return c.failures + 1;
  }
  uint64_t parent_copy = 0;
  int pops = 0;
  while (item_info* child = next_item_on_stack(&stack, nullptr, &parent_copy, &pops)) {
    item_info item{};
    item.item_id = child->item_id;
    // The child list is a snapshot taken at the push, so the row is read again before it is copied
    // and restored.
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &item, IIDB_TAKE_ITEM_LOCK | IIDB_KEEP_LIVE_ROW) != 0) {
      OVLOG_ERR("failed to re-fetch item 0x%016llx\n", ull{child->item_id});
      clear_record(&item);
      ++c.failures;
      continue;
    }
    if (item.state & (kStateOrphan | kStateDead | kStateLacksPerms)) {
      clear_record(&item);
      continue;
    }
    const bool inserted = insert_copy(&c, &item, parent_copy, &copy_id);
    // A folder is entered only when its copy was inserted, since its children's copies name that
    // copy as parent. copy_id is pushed as the frame's value and comes back as parent_copy for
    // those children.
    if (is_dir(&item) && inserted &&
        push_dir_on_stack(ovd, &item, nullptr, copy_id, 0, &stack) != 0) {
      OVLOG_ERR("failed pushing dir 0x%016llx to rollback pkg 0x%016llx\n", ull{item.item_id},
                ull{root->item_id});
      ++c.failures;
    }
    restore_item(&c, &item);
    clear_record(&item);
  }
  *loser_id = c.loser_id;
  return c.failures;
}

}  // namespace ovd
