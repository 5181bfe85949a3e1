#include "itemdb/item_queries.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iidb_services.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Losers that do not make the original locally conflicted.
constexpr uint64_t kLoserExcludedStates =
    kStateNotLiveYet | kStateDead | kStateStaged | kStateSavedConflict;

// A one-record array holding ii's fields (moved), or null (logged as routine).
item_info* single_item_list(item_info* ii, uint32_t* count,
                            const char* routine = __builtin_FUNCTION()) {
  auto* list = static_cast<item_info*>(std::malloc(sizeof(item_info)));
  if (list == nullptr) {
    OVLOG_DIAG_AS(routine, omnivel::kLogErr, "malloc failed (%s)\n", std::strerror(errno));
    free_item_info_fields(ii);
    return nullptr;
  }
  list[0] = *ii;
  std::memset(ii, 0, sizeof *ii);
  *count = 1;
  return list;
}

}  // namespace

bool is_locally_conflicted(ovd_state* ovd, const item_info* ii) {
  if (!(ii->state & kStateConflicted)) return false;
  bool found = false;
  if (iidb_original_item_has_losers(ovd, ii->item_id, kLoserExcludedStates, &found) != 0) {
    OVLOG_ERR("could not find losers for the item 0x%016llx\n", ull{ii->item_id});
    return false;
  }
  return found;
}

item_info* get_item_list_for_path(ovd_state* ovd, const char* path, uint32_t* count, int flags) {
  *count = 0;
  const int db_flags = flags & IIDB_LOCK_HELD;
  uint64_t root_id = 0;
  const char* relpath = path;
  if (flags & kItemListDefaultRoot) {
    root_for_collection want{0, &root_id};
    if (iidb_iterate_roots(ovd, match_root_for_collection_cb, &want, db_flags) < 0) return nullptr;
    if (root_id == 0) {
      OVLOG_ERR("did not find a root-id for collection id 0x%016llx\n", 0ULL);
      return nullptr;
    }
  } else {
    if (iidb_current_services().fullpath_is_excluded(path, ovd, &root_id, &relpath) != 0) {
      OVLOG_ERR("asked to get children of a path which is excluded (%s)\n", path);
      return nullptr;
    }
    if (root_id == 0) {
      OVLOG_ERR("unable to get a root id for path %s\n", path);
      return nullptr;
    }
  }
  item_info ii{};
  if (iidb_get_item_for_path(&ii, ovd, root_id, relpath, db_flags) != 0) {
    OVLOG_ERR("no item exists for relative path %s\n", relpath ? relpath : "");
    free_item_info_fields(&ii);
    return nullptr;
  }
  const bool folder = (ii.mode & kModeTypeMask) == kModeDir;
  const bool children = !(flags & kItemListFolderItself) &&
                        ((folder && !(ii.state & kStatePkgRoot)) || (ii.state & kStateWeakPkg));
  if (!children) return single_item_list(&ii, count);
  const uint64_t folder_id = ii.item_id;
  free_item_info_fields(&ii);
  return get_children_of_parent_id(ovd, folder_id, db_flags, count);
}

int match_root_for_collection_cb(ovd_state*, item_info* root, void* ctx) {
  auto* want = static_cast<root_for_collection*>(ctx);
  const bool match = want->collection_id == 0 ? item_membership_total(root) == 0
                                              : item_is_in_collection(root, want->collection_id);
  if (!match) return 0;
  *want->root_id = root->item_id;
  return 1;
}

}  // namespace ovd
