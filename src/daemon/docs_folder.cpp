#include "daemon/docs_folder.h"

#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "itemdb/iidb.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"

namespace ovd {

bool dir_is_effectively_empty(const char* path, bool ignore_do_not_delete) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 ||
        std::strcmp(n, ".localized") == 0 || std::strcmp(n, ".ovd") == 0)
      continue;
    if (ignore_do_not_delete && std::strcmp(n, ".do-not-delete") == 0) continue;
    empty = false;
    break;
  }
  ::closedir(d);
  return empty;
}

int validate_root_cb(ovd_state* ovd, item_info* root, void* ctx) {
  int* ok = static_cast<int*>(ctx);
  if (root->state & kStateDead) return 0;
  const char* local = root->local_filename;
  if (local != nullptr && local[0] == '/') {
    OVLOG_DEBUG("examining top level root dir: %s\n", local);
    if (!dir_is_effectively_empty(local, true)) return 0;
    uint32_t count = 0;
    item_info* children = get_children_of_parent_id(ovd, root->item_id, IIDB_LOCK_HELD, &count);
    int expected = 0;
    for (uint32_t i = 0; i < count; i++) {
      const char* n = children[i].filename;
      if (n == nullptr) continue;
      if (std::strcmp(n, ".do-not-delete") == 0 || std::strcmp(n, ".localized") == 0) continue;
      expected++;
    }
    if (children != nullptr) free_item_list(children, count);
    if (expected > 0) {
      OVLOG_DEBUG("root dir %s is empty. but there should be %d items in the root dir!\n", local,
                  expected);
      *ok = 0;
      return -1;
    }
    OVLOG_DEBUG("root dir %s is empty and there are no items that should be in it.\n", local);
    return 0;
  }
  char path[OVD_PATH_MAX];
  if (iidb_get_path_for_item(root, path, ovd, 0, nullptr, IIDB_LOCK_HELD) < 0) {
    OVLOG_ERR("can't find absolute path for root 0x%016llx\n",
              static_cast<unsigned long long>(root->item_id));
    return 0;
  }
  OVLOG_DEBUG("ignoring non-top-level root: %s/\n", path);
  return 0;
}

void rename_default_collection_dir(const char*) {}

void ensure_default_collection_is_tagged(ovd_state*) {}

void recover_deleted_data(ovd_state*) {}

}  // namespace ovd
