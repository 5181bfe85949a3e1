/*
 * Keeps the table of roots and their path rules in step with the db, and turns paths into roots at
 * startup or on request. At startup load_roots_from_iidb first gathers and sorts the roots, then
 * hands top-level ones to start_root and nested ones to add_nested_root; both go through
 * add_root_path_in_trie, which records the path, its trie rules and the private folders.
 * add_root_at_path resolves a folder and chooses between creating a top-level root, reusing a root
 * and promoting a known folder. The shared state is the paths map behind its mutex, which is held
 * for table and rule work and released before db, watcher or folder calls. Results leave as copies
 * for that reason. init_paths_map has to run first, since without a map no root can be recorded or
 * found.
 */
#include "tracking/roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "daemon/notifications.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"
#include "port/user_dirs.h"
#include "port/xattr.h"
#include "sync/id_counters.h"
#include "sync/peer.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/fsevents.h"
#include "tracking/fsinfo.h"
#include "tracking/item_lock.h"

namespace ovd {

// Defined out of line, where paths_map is a complete type, so code that has only a forward
// declaration can still own a map through this deleter.
void paths_map_deleter::operator()(paths_map* map) const noexcept { delete map; }

namespace {

using ull = unsigned long long;

constexpr size_t kRootsTableGrowth = 8;
constexpr char kLibraryComponent[] = "/Library";

// The one table through which watchers are started and clients told. It has no lock, so it must
// not be swapped while another thread may be adding or starting roots.
paths_map_services g_services = paths_map_default_services();

const paths_map_services& svc() { return g_services; }

// A plain prefix test would take "/a/bc" to lie inside "/a/b". Here the character after the prefix
// has to be '/' or the end, so "/a/b" and "/a/b/c" match and "/a/bc" does not. The prefix is
// expected without a final '/'.
bool has_prefix_at_boundary(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix &&
         (s.size() == prefix.size() || s[prefix.size()] == '/');
}

// Takes off one slash at most and leaves "/" alone, so the file system root never turns into an
// empty path.
std::string without_final_slash(std::string p) {
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Adds a slash only when none is there, so applying it twice changes nothing. An empty string
// becomes "/".
std::string with_final_slash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// The real path of p when it resolves, else p itself.
std::string real_or_same(const std::string& p) {
  char buf[OVD_PATH_MAX];
  if (!p.empty() && ovd::realpath(p.c_str(), buf, sizeof buf) != nullptr) return buf;
  return p;
}

// The real path of path into out, or false with errno and, in *blocked, the first leading part
// of the path that does not resolve.
bool real_path_or_blocked(const char* path, char* out, size_t size, std::string* blocked) {
  if (ovd::realpath(path, out, size) != nullptr) return true;
  // The probing below makes further calls that overwrite errno. The first failure is kept and put
  // back at the end, so the caller logs the cause of the real call and not that of a probe.
  const int err = errno;
  const std::string p(path);
  *blocked = p;
  char buf[OVD_PATH_MAX];
  // Starting at 1 steps over the leading '/'. For "/a/b/c" the probes are "/a", "/a/b" and
  // "/a/b/c"; if "b" is missing, the second fails and *blocked becomes "/a/b". If every probe
  // succeeds, *blocked keeps the whole path.
  for (size_t i = 1; i <= p.size();) {
    size_t next = p.find('/', i);
    if (next == std::string::npos) next = p.size();
    const std::string part = p.substr(0, next);
    if (ovd::realpath(part.c_str(), buf, sizeof buf) == nullptr) {
      *blocked = part;
      break;
    }
    i = next + 1;
  }
  errno = err;
  return false;
}

// Makes the folder and its missing parents. 0, or -1 with errno.
int make_dirs(const std::string& path) {
  // Set beforehand, so that a failure which leaves errno alone is still logged with a cause and
  // not with a stale value.
  errno = ENOENT;
  return ovd_mkdir_parents(path.c_str());
}

// One private folder. 0 (made or already there), or -1 with its failure line.
int make_private_dir(const std::string& path, const char* what, uint64_t root_id, bool log_new) {
  // Makes a single level, so the parent has to exist already. A folder that is there counts as
  // success, which lets a root be put into the map again at each start.
  if (OV_MKDIR(path.c_str(), 0777) == 0) {
    if (log_new)
      OVLOG_DEBUG("created data dir \"%s\" for root 0x%016llx\n", path.c_str(), ull{root_id});
    return 0;
  }
  if (errno == EEXIST) return 0;
  OVLOG_ERR("failed creating %s \"%s\" (%s)\n", what, path.c_str(), std::strerror(errno));
  return -1;
}

// An abstract path whose components are all real names: one leading and one trailing '/' are
// allowed, no empty, "." or ".." component.
bool abstract_components_ok(std::string_view s) {
  // Only one slash is dropped at each end, so a doubled one still shows up as an empty component:
  // "$HOME/a/" is checked as "$HOME" and "a", while "//a" leaves "/a", whose first component is
  // empty. A lone "/" has nothing left and is refused.
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return false;
  for (;;) {
    const size_t slash = s.find('/');
    const std::string_view c = s.substr(0, slash);
    if (!item_name_is_component(c.data(), c.size())) return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

// Final slashes are dropped first, so "/a/b/" gives "b". A text without a slash is returned whole,
// and "/" gives an empty string, which callers have to treat as no name.
std::string last_component(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const size_t slash = s.find_last_of('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

struct abstract_entry {
  std::string local;
  const char* abstract;
};

// The prefixes of this device, in descending byte order of their local paths.
std::vector<abstract_entry> build_path_map(ovd_state* ovd) {
  std::vector<abstract_entry> map;
  const std::string home = get_home_dir_path();
  if (!home.empty()) {
    // Roots are recorded under real paths, so the home folder has to be resolved as well; behind a
    // symbolic link its unresolved path would not be a prefix of them.
    const std::string real_home = real_or_same(home);
    map.push_back({real_home + "/Desktop", kAbstractDesktop});
    map.push_back({real_home, kAbstractHome});
  }
  if (paths_map* pm = ovd->paths_map.get()) {
    // Takes the paths-map mutex, which is not recursive. Hence neither this function nor the two
    // abstract path conversions that use it may be called by code already holding the mutex.
    std::lock_guard<std::mutex> g(pm->mutex);
    if (!pm->unit_test_root.empty())
      map.push_back({without_final_slash(pm->unit_test_root), kAbstractUnitTests});
  }
  // The first matching entry wins in the callers, and a longer path sorts after its own prefix.
  // Descending order therefore tries "/Users/x/Desktop" before "/Users/x"; the other way round a
  // folder on the desktop would come out under $HOME.
  std::sort(map.begin(), map.end(),
            [](const abstract_entry& a, const abstract_entry& b) { return a.local > b.local; });
  return map;
}

std::string unit_test_root_of(ovd_state* ovd) {
  paths_map* pm = ovd->paths_map.get();
  if (pm == nullptr) return {};
  std::lock_guard<std::mutex> g(pm->mutex);
  return pm->unit_test_root;
}

// The root's path, copied under the mutex. 0, or -1 (logged) when the id names no root.
int root_path_copy(ovd_state* ovd, uint64_t root_id, std::string* out) {
  paths_map* map = ovd->paths_map.get();
  if (map != nullptr) {
    // find_root_info needs the mutex held by its caller. The record it fills is a copy, so the
    // path can be moved out of it without touching the table.
    std::lock_guard<std::mutex> g(map->mutex);
    root_info r;
    if (find_root_info(ovd, root_id, nullptr, &r) == 0) {
      *out = std::move(r.path);
      return 0;
    }
  }
  OVLOG_ERR("can't find path for root 0x%016llx\n", ull{root_id});
  return -1;
}

// Copies text into buf when it fits with its NUL; else buf holds "" (when size > 0). The length
// of text either way.
int copy_out(const std::string& text, char* buf, size_t size) {
  // The length must be strictly below size to leave room for the NUL: with size 4, "abc" is
  // copied, while "abcd" leaves "" and returns 4. Callers detect the misfit by a result of size or
  // more, and never see a shortened path.
  if (text.size() < size) {
    std::memcpy(buf, text.c_str(), text.size() + 1);
  } else if (size > 0) {
    buf[0] = '\0';
  }
  return static_cast<int>(text.size());
}

int private_dir_for_root(ovd_state* ovd, uint64_t root_id, const char* leaf, char* buf,
                         size_t size) {
  const std::string d = data_dir_name(ovd);
  if (d.empty()) {
    OVLOG_ERR("no data directory for the private folders of root 0x%016llx\n", ull{root_id});
    return -1;
  }
  std::string path;
  if (root_path_copy(ovd, root_id, &path) != 0) return -1;
  // The stored path ends in '/', so ".ovd/" follows directly. With path "/a/", D "dev" and leaf
  // "/ftr" the result is "/a/.ovd/dev/ftr".
  return copy_out(path + ".ovd/" + d + leaf, buf, size);
}

bool is_absolute(const char* p) { return p != nullptr && p[0] == '/'; }

// ---- Loading roots from the db ----

struct loaded_root {
  uint64_t id;
  std::string path;  // ends in '/'
  // Tells load_roots_from_iidb whether to start a watcher (true) or only add the path to the trie
  // (false).
  bool absolute;     // its local filename is its path: a top-level root
};

struct load_roots_ctx {
  std::vector<loaded_root> roots;  // ascending by path
};

// Runs for each root while the db lock is held, so it only collects; starting roots here would
// call the watchers and the db under that lock. It returns 0 on every path, so a dead,
// unresolvable or duplicate root is skipped without being reported as an error of the iteration.
int load_root_cb(ovd_state* ovd, item_info* ii, void* ctx) {
  auto* c = static_cast<load_roots_ctx*>(ctx);
  if (ii->state & kStateDead) return 0;
  loaded_root r{ii->item_id, {}, is_absolute(ii->local_filename)};
  if (r.absolute) {
    r.path = with_final_slash(ii->local_filename);
  } else {
    // A nested root stores only a name as its local filename, so its full path is built from the
    // db. IIDB_LOCK_HELD says that the lock is already taken.
    char buf[OVD_PATH_MAX];
    if (iidb_get_path_for_item(ii, buf, ovd, 0, nullptr, IIDB_LOCK_HELD) <= 0) {
      OVLOG_ERR("can't find absolute path for root 0x%016llx\n", ull{ii->item_id});
      return 0;
    }
    r.path = with_final_slash(buf);
  }
  // Inserting in sorted place puts an outer root before the roots inside it, since "/a/" sorts
  // before "/a/b/". The same search finds a duplicate path, in which case the root met first
  // stays.
  auto at = std::lower_bound(c->roots.begin(), c->roots.end(), r.path,
                             [](const loaded_root& a, const std::string& p) { return a.path < p; });
  if (at != c->roots.end() && at->path == r.path) {
    OVLOG_ERR("roots 0x%016llx and 0x%016llx have same path '%s': ignoring the later\n",
              ull{at->id}, ull{r.id}, r.path.c_str());
    return 0;
  }
  try {
    c->roots.insert(at, std::move(r));
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("*alloc failed (%s)\n", std::strerror(ENOMEM));
  }
  return 0;
}

// ---- Adding roots ----

struct promote_ctx {
  ovd_state* ovd;
  uint64_t collection_id;
  // Counts the descendants that could not be added, so that one bad item does not end the walk but
  // the join still reports failure.
  int failures;
};

// Gives one descendant of a root the collection's membership.
int promote_descendant_cb(void* ctx, const char*, item_info* ii) {
  auto* c = static_cast<promote_ctx*>(ctx);
  if (item_is_in_collection(ii, c->collection_id)) return 0;
  if (add_item_to_collection(ii, c->collection_id) != 0) {
    ++c->failures;
    return 0;
  }
  // A fresh change id is written together with the new membership. It is passed to
  // set_last_valid_change_id only once the db has taken the update, so a failed write is not
  // announced as valid.
  ii->change_id = next_change_id(c->ovd);
  if (iidb_update_item(c->ovd, ii, kFieldChangeId | kFieldMemberships, IIDB_LOCK_HELD) != 0) {
    OVLOG_ERR("failed adding item 0x%016llx to collection 0x%016llx\n", ull{ii->item_id},
              ull{c->collection_id});
    ++c->failures;
    return 0;
  }
  set_last_valid_change_id(c->ovd, *ii);
  return 0;
}

// An item record that frees its fields (and so its item lock) when it goes.
struct scoped_item {
  item_info ii{};
  ~scoped_item() { free_item_info_fields(&ii); }
};

// The folder at a real path is a root already, nested in another: it and everything below it
// join the collection.
int join_collection(ovd_state* ovd, item_info* ii, uint64_t collection_id) {
  // Membership of the root stands for that of its descendants: when the root is a member already,
  // they are not visited. With collection id 0 there is nothing to join and the call succeeds.
  if (collection_id == 0 || item_is_in_collection(ii, collection_id)) return 0;
  if (add_item_to_collection(ii, collection_id) != 0) return -1;
  ii->change_id = next_change_id(ovd);
  if (iidb_update_item(ovd, ii, kFieldChangeId | kFieldMemberships, 0) != 0) {
    OVLOG_ERR("failed adding root 0x%016llx to collection 0x%016llx\n", ull{ii->item_id},
              ull{collection_id});
    return -1;
  }
  set_last_valid_change_id(ovd, *ii);
  OVLOG_DEBUG("iterating descendants of 0x%016llx\n", ull{ii->item_id});
  promote_ctx c{ovd, collection_id, 0};
  const int rc = iidb_iterate_descendants(ovd, ii->item_id, nullptr, promote_descendant_cb, &c, 0);
  // EINVAL and ENAMETOOLONG from the walk do not count as failure by themselves; any other nonzero
  // result does, and so does a single descendant that could not be updated.
  return (rc == 0 || rc == EINVAL || rc == ENAMETOOLONG) && c.failures == 0 ? 0 : -1;
}

// Makes a folder the db knows inside a root a root nested in it.
int promote_to_nested_root(ovd_state* ovd, item_info* ii, const std::string& real,
                           uint64_t outer_id) {
  char abstract[OVD_PATH_MAX];
  const bool folder = S_ISDIR(ii->mode);
  // Only a folder can become a root; anything else gets the same failure as a path that cannot be
  // converted. The item is not changed until the new name has been made.
  const int alen = folder ? abstract_path_from_local(ovd, real.c_str(), abstract, sizeof abstract)
                          : -1;
  char* name = alen >= 0 ? ::strdup(abstract) : nullptr;
  if (name == nullptr) {
    OVLOG_ERR("failed promoting item 0x%016llx at path \"%s\" (%s) to a root nested under root "
              "0x%016llx\n",
              ull{ii->item_id}, real.c_str(), item_display_name(ii), ull{outer_id});
    return -1;
  }
  uint64_t mask = kFieldChangeId | kFieldFilename | kFieldState;
  // The abstract path takes over filename, so the old name has to live on in local_filename.
  // "Photos" in the home folder ends with filename "$HOME/Photos" and local_filename "Photos". The
  // pointer is handed over, not copied, so the old filename must not be freed here. An item that
  // already has a local filename keeps it, and its old filename is freed instead. As "Photos" is
  // not absolute, load_root_cb later takes the root for a nested one.
  if (ii->local_filename == nullptr || ii->local_filename[0] == '\0') {
    std::free(ii->local_filename);
    ii->local_filename = ii->filename;
    mask |= kFieldLocalFilename;
  } else {
    std::free(ii->filename);
  }
  ii->filename = name;
  ii->state |= kStateRootDir;
  ii->change_id = next_change_id(ovd);
  if (iidb_update_item(ovd, ii, mask, 0) != 0) {
    OVLOG_ERR("failed promoting item 0x%016llx at path \"%s\" (%s) to a root nested under root "
              "0x%016llx\n",
              ull{ii->item_id}, real.c_str(), ii->filename, ull{outer_id});
    return -1;
  }
  OVLOG_DEBUG("item 0x%016llx at path \"%s\" (%s) is being promoted to a root nested under root "
              "0x%016llx\n",
              ull{ii->item_id}, real.c_str(), ii->filename, ull{outer_id});
  set_last_valid_change_id(ovd, *ii);
  add_nested_root(ovd, ii, real.c_str());
  return 0;
}

// A new top-level root item for the folder at a real path.
int create_top_level_root(ovd_state* ovd, const std::string& real, uint64_t collection_id,
                          uint64_t* root_id) {
  // Owns the strings duplicated below, so every early return frees them.
  scoped_item it;
  item_info* ii = &it.ii;
  const std::string bare = without_final_slash(real);
  char abstract[OVD_PATH_MAX];
  if (update_item_fsinfo(ovd, ii, nullptr, nullptr, bare.c_str(), nullptr) != 0 ||
      abstract_path_from_local(ovd, real.c_str(), abstract, sizeof abstract) < 0) {
    OVLOG_ERR("can't create new root at \"%s\"\n", real.c_str());
    return -1;
  }
  ii->state = kStateRootDir;
  ii->filename = ::strdup(abstract);
  // The absolute path is what marks the item as a top-level root: load_root_cb and start_root both
  // test for the leading '/'.
  ii->local_filename = ::strdup(real.c_str());
  const uint64_t id = next_change_id(ovd);
  // A new root is its own root, so one fresh change id serves as item id, root id, change id and
  // last editor id.
  ii->item_id = ii->change_id = ii->last_editor_id = ii->root_id = id;
  ii->type_id = 1;
  if (ii->filename == nullptr || ii->local_filename == nullptr ||
      (collection_id != 0 && add_item_to_collection(ii, collection_id) != 0)) {
    OVLOG_ERR("can't create new root at \"%s\"\n", real.c_str());
    return -1;
  }
  if (iidb_insert_item(ovd, ii) != 0) {
    OVLOG_ERR("failed inserting new root 0x%016llx at path \"%s\" (%s) in db\n", ull{id},
              real.c_str(), ii->filename);
    return -1;
  }
  set_last_valid_change_id(ovd, *ii);
  // Released by hand, because the record lives to the end of the function and start_root would
  // otherwise run with this item still locked.
  release_item_lock(ii);
  OVLOG_INFO("created new root 0x%016llx at path \"%s\" (%s)\n", ull{id}, real.c_str(),
             ii->filename);
  start_root(ovd, ii, ~0ull);
  svc().notify_collection_members_added(ovd);
  if (root_id != nullptr) *root_id = id;
  return 0;
}

}  // namespace

// ---- Services ----

paths_map_services paths_map_default_services() {
  paths_map_services s{};
  s.start_fsevent_monitor = start_fsevent_monitor;
  s.set_fsevent_monitor_root_id = set_fsevent_monitor_root_id;
  s.scan_dir = scan_dir;
  s.notify_collection_members_added = notify_all_clients_collection_members_added;
  return s;
}

const paths_map_services& paths_map_current_services() { return g_services; }

void paths_map_set_services(const paths_map_services* services) {
  // The table is copied, so the caller's need not outlive the call. Entries are called without a
  // null test, so a replacement has to fill in those its roots will reach.
  g_services = services ? *services : paths_map_default_services();
}

std::string data_dir_name(const ovd_state* ovd) {
  return last_component(ovd->data_dir == "/" ? std::string_view() : ovd->data_dir);
}

// ---- The map ----

int init_paths_map(ovd_state* ovd, const char* unit_test_root) {
  ovd->paths_map.reset(new (std::nothrow) paths_map());
  if (!ovd->paths_map) {
    OVLOG_ERR("could not allocate the paths map\n");
    return -1;
  }
  if (unit_test_root != nullptr && unit_test_root[0] != '\0') {
    // The folder is made first because a real path can only be found for something that exists.
    if (make_dirs(unit_test_root) != 0) {
      OVLOG_ERR("can't mkdir unit-test-root \"%s\" (%s)\n", unit_test_root, std::strerror(errno));
      return -1;
    }
    char real[OVD_PATH_MAX];
    std::string blocked;
    if (!real_path_or_blocked(unit_test_root, real, sizeof real, &blocked)) {
      OVLOG_ERR("could not find realpath for unit-test-root \"%s\", was blocked at \"%s\" (%s)\n",
                unit_test_root, blocked.c_str(), std::strerror(errno));
      return -1;
    }
    ovd->paths_map->unit_test_root = real;
  }
  if (load_path_rules(ovd) != 0) return -1;
  path_rule nosync{kPathRuleExclude, kPathRuleSubstring, ".nosync"};
  return add_path_rule(&nosync, ovd) == 0 ? 0 : -1;
}

int find_root_info(ovd_state* ovd, uint64_t root_id, const char* path, root_info* out,
                   std::string* old_path) {
  // Cleared before anything can fail, so a caller that finds it non-empty knows that the root has
  // moved.
  if (old_path != nullptr) old_path->clear();
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return -1;
  for (root_info& r : map->roots) {
    if (r.root_id != root_id) continue;
    try {
      // For a root recorded at "/a/" and a path of "/b/", the record changes to "/b/" and
      // *old_path gets "/a/". The comparison is by bytes, so paths must come in with their final
      // '/', or the same folder would look like a move.
      if (path != nullptr && r.path != path) {
        // The root moved: the record follows it, or every path under the new place would be
        // answered with a root whose path is not a prefix of it.
        std::string old = std::move(r.path);
        r.path = path;
        if (old_path != nullptr) *old_path = std::move(old);
      }
      *out = r;
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("strdup failed (%s)\n", std::strerror(ENOMEM));
      return -1;
    }
    return 0;
  }
  if (path == nullptr) return -1;
  try {
    // Grows by eight places at a time: a first root reserves room for 8, and a ninth has room for
    // 16 reserved.
    if (map->roots.size() == map->roots.capacity())
      map->roots.reserve(map->roots.size() + kRootsTableGrowth);
    map->roots.push_back(root_info{root_id, path, 0});
    *out = map->roots.back();
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("realloc failed (%s)\n", std::strerror(ENOMEM));
    return -1;
  }
  OVLOG_DEBUG("inserted %uth root 0x%016llx at '%s'\n", static_cast<unsigned>(map->roots.size()),
              ull{root_id}, path);
  return 0;
}

int add_root_path_in_trie(ovd_state* ovd, root_info* out, const char* path, uint64_t root_id) {
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr || path == nullptr) return -1;
  const std::string root_path = with_final_slash(path);
  const std::string d = data_dir_name(ovd);
  const std::string ovd_dir = without_final_slash(root_path) + "/.ovd";
  const std::string own_dir = ovd_dir + "/" + d;
  const std::string ftr_dir = own_dir + "/ftr";
  // This check and the next stand before the mutex is taken, so a root refused by them leaves the
  // table and the trie as they were.
  if (ftr_dir.size() >= OVD_PATH_MAX) {
    OVLOG_ERR("path buffer too small. need %d bytes have %d", static_cast<int>(ftr_dir.size() + 1),
              static_cast<int>(OVD_PATH_MAX));
    return -1;
  }
  // An empty name would put stage and ftr directly into the .ovd folder, which is shared by
  // devices, and not into this device's own folder.
  if (d.empty()) {
    OVLOG_ERR("no data directory for the private folders of root 0x%016llx\n", ull{root_id});
    return -1;
  }
  const std::string bare = without_final_slash(root_path);
  {
    std::lock_guard<std::mutex> g(map->mutex);
    std::string old;
    if (find_root_info(ovd, root_id, root_path.c_str(), out, &old) != 0) return -1;
    TrovePathFilterGenerator* gen = path_filter_generator(ovd);
    if (gen == nullptr) return -1;
    // Set before the first rule is changed, so the compiled trie counts as out of date even when
    // one of the steps below fails halfway.
    map->trie_dirty = true;
    // Without this the old place would still answer with the id of a root that has moved away.
    if (!old.empty()) {
      const std::string old_bare = without_final_slash(old);
      TrovePathFilterGeneratorRemoveRuleCPath(gen, kTroveFieldRuleIndex, old_bare.c_str());
    }
    int rc = TrovePathFilterGeneratorAddIndexedRuleCPath(gen, root_id, bare.c_str());
    // Runs only when the root's own rule went in. The exclusion covers the daemon's private
    // folder, so that its files are not tracked as part of the root.
    if (rc >= 0) rc = TrovePathFilterGeneratorAddRuleCPath(gen, kTroveFieldExcluded, 1,
                                                           ovd_dir.c_str());
    if (rc < 0) {
      OVLOG_ERR("could not put root 0x%016llx at \"%s\" into the path trie (%s)\n", ull{root_id},
                bare.c_str(), std::strerror(-rc));
      return -1;
    }
  }

  // Outside the mutex from here: only the folders.
  ovd_stat st{};
  bool have_dir = OV_STAT(bare.c_str(), &st) == 0;
  // Only a missing folder is made. With any other stat error, have_dir stays false and the
  // attribute is skipped, and the private folders below decide whether the call fails.
  if (!have_dir && errno == ENOENT) {
    have_dir = make_dirs(bare) == 0;
    if (!have_dir)
      OVLOG_ERR("failed to create root dir: '%s' (%d / %s)\n", bare.c_str(), errno,
                std::strerror(errno));
  }
  if (have_dir) {
    const std::string& pid = ovd->personid.empty() ? std::string("dummy") : ovd->personid;
    // A failure here is only logged, since the root can be recorded without the attribute. A file
    // system that has no support for attributes gives a warning instead of an error.
    if (ovd::setxattr(bare.c_str(), kRootPersonIdXattr, pid.data(), pid.size()) != 0) {
      if (errno == ENOTSUP)
        OVLOG_WARN("can't set %s on root \"%s\" (%s)\n", kRootPersonIdXattr, bare.c_str(),
                   std::strerror(errno));
      else
        OVLOG_ERR("can't set %s on root \"%s\" (%s)\n", kRootPersonIdXattr, bare.c_str(),
                  std::strerror(errno));
    }
  }
  // The order matters, as each call makes one level: .ovd, then the device's folder, then stage
  // and ftr in it. The first failure ends the chain, but the table and trie entries made above
  // remain.
  if (make_private_dir(ovd_dir, "data dir", root_id, true) != 0 ||
      make_private_dir(own_dir, "data dir", root_id, true) != 0 ||
      make_private_dir(own_dir + "/stage", "stage dir", root_id, false) != 0 ||
      make_private_dir(ftr_dir, "work dir", root_id, false) != 0)
    return -1;
  if (OV_STAT(ftr_dir.c_str(), &st) == 0) {
    // Written to the caller's copy only; the record in the table keeps 0. A failed stat also gives
    // 0 and does not fail the call.
    out->volume_id = st.st_dev;
  } else {
    OVLOG_ERR("failed stat at '%s' (%s)\n", ftr_dir.c_str(), std::strerror(errno));
    out->volume_id = 0;
  }
  return 0;
}

int path_for_root_id(ovd_state* ovd, uint64_t root_id, char* buf, size_t size) {
  std::string path;
  if (root_path_copy(ovd, root_id, &path) != 0) return -1;
  if (size > 0) {
    // Unlike the private folder functions, this one writes a shortened text: "/abc/" with size 4
    // gives "/ab" and returns 5. Callers must compare the result with size before using buf.
    const size_t n = std::min(path.size(), size - 1);
    std::memcpy(buf, path.data(), n);
    buf[n] = '\0';
  }
  return static_cast<int>(path.size());
}

int ftr_dir_for_root(ovd_state* ovd, uint64_t root_id, char* buf, size_t size) {
  return private_dir_for_root(ovd, root_id, "/ftr", buf, size);
}

int stage_dir_for_root(ovd_state* ovd, uint64_t root_id, char* buf, size_t size) {
  return private_dir_for_root(ovd, root_id, "/stage/", buf, size);
}

const char* get_root_rel_path(const char* root_path, const char* abs_path) {
  size_t n = std::strlen(root_path);
  // The root's final '/' is left out of the comparison so that the result keeps its own: "/a/" and
  // "/a/b" give "/b", and "/a/" with "/a" gives an empty string. The result points into abs_path
  // and lives only as long as it does.
  if (n > 0 && root_path[n - 1] == '/') --n;
  if (std::strncmp(abs_path, root_path, n) == 0 && (abs_path[n] == '\0' || abs_path[n] == '/'))
    return abs_path + n;
  OVLOG_ERR("root's path \"%s\" was not a prefix of absolute path \"%s\"!\n", root_path,
            abs_path);
  return nullptr;
}

// ---- Abstract paths ----

int local_path_from_abstract(ovd_state* ovd, peer_state* owner, const char* abstract, char* buf,
                             size_t size) {
  // Emptied at once, so each failure return below leaves "" without further care.
  if (size > 0) buf[0] = '\0';
  if (abstract == nullptr || abstract[0] == '\0') {
    OVLOG_ERR("no abstract path\n");
    return -1;
  }
  // The abstract path is about to be joined to a local folder, where a ".." could lead out of it.
  if (!abstract_components_ok(abstract)) {
    OVLOG_ERR("refusing abstract path \"%s\": it has an empty, \".\" or \"..\" component\n",
              abstract);
    return -1;
  }
  const std::string last = last_component(abstract);
  std::string local;
  const std::string unit_test_root = unit_test_root_of(ovd);
  if (!unit_test_root.empty()) {
    // A unit-test root takes precedence over owner and prefix, and only the last component is
    // used: "$HOME/a/b" becomes the folder "b" directly under it.
    local = without_final_slash(unit_test_root) + "/" + last + "/";
  } else if (owner != nullptr) {
    char name[OVD_NAME_MAX + 1];
    const int n = user_display_name_for_peer(owner, name, sizeof name);
    if (n <= 0) {
      OVLOG_ERR("can't make local path for \"%s\": peer has no user name\n", abstract);
      return -1;
    }
    // The peer's name becomes one folder under Collections, so it has to be a single component; a
    // name that did not fit the buffer is refused too, as it may be incomplete.
    if (static_cast<size_t>(n) >= sizeof name || !item_name_is_component(name)) {
      OVLOG_ERR("can't make local path for \"%s\": the peer's user name \"%s\" is not a folder "
                "name\n",
                abstract, name);
      return -1;
    }
    local = get_home_dir_path() + "/Collections/" + name + "/" + last + "/";
  } else {
    const std::string_view a(abstract);
    bool matched = false;
    for (const abstract_entry& e : build_path_map(ovd)) {
      if (!has_prefix_at_boundary(a, e.abstract)) continue;
      std::string_view rest = a.substr(std::strlen(e.abstract));
      // The library folder comes from the system and need not lie at home plus "/Library".
      // "$HOME/Library/Foo" therefore becomes get_lib_path() plus "/Foo", while "$HOME/Library2"
      // fails the boundary test and stays under home.
      if (std::strcmp(e.abstract, kAbstractHome) == 0 &&
          has_prefix_at_boundary(rest, kLibraryComponent)) {
        rest.remove_prefix(std::strlen(kLibraryComponent));
        local = get_lib_path();
      } else {
        local = e.local;
      }
      local.append(rest);
      matched = true;
      break;
    }
    if (!matched) {
      // An unknown prefix names nothing here: used as it is, it would be a path relative to
      // wherever the daemon happens to run.
      if (abstract[0] != '/') {
        OVLOG_ERR("refusing abstract path \"%s\": no known prefix and not absolute\n", abstract);
        return -1;
      }
      local = abstract;
    }
    local += '/';
    // An absolute abstract path may already end in '/': "/a/" became "/a//" above and goes back to
    // "/a/".
    if (local.size() > 1 && local[local.size() - 2] == '/') local.pop_back();
  }
  // Checked before any folder is made, so a path that cannot be returned leaves nothing on disk.
  if (local.size() >= size) {
    OVLOG_ERR("buffer is too short (needs %u, has %u): %s\n",
              static_cast<unsigned>(local.size() + 1), static_cast<unsigned>(size), local.c_str());
    return -1;
  }
  if (!unit_test_root.empty()) {
    if (OV_MKDIR(local.c_str(), 0777) != 0 && errno != EEXIST)
      OVLOG_ERR("can't mkdir \"%s\" (%s)\n", local.c_str(), std::strerror(errno));
  } else if (owner != nullptr) {
    // The three folders: Collections, the owner's, the collection's.
    const std::string home = get_home_dir_path();
    // Begins just past the slash after home and makes a folder at each later slash, parents first.
    // With home "/Users/x" these are "/Users/x/Collections", then the owner's folder in it, then
    // the collection's. Existing ones are accepted.
    for (size_t at = home.size() + 1; at < local.size(); ++at) {
      if (local[at] != '/') continue;
      const std::string dir = local.substr(0, at);
      if (OV_MKDIR(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        OVLOG_ERR("can't make \"%s\" (%s) to put collection \"%s\" in\n", dir.c_str(),
                  std::strerror(errno), abstract);
        return -1;
      }
    }
  }
  std::memcpy(buf, local.c_str(), local.size() + 1);
  OVLOG_DEBUG("local path is \"%s\" for abstract \"%s\"\n", buf, abstract);
  return static_cast<int>(local.size());
}

int abstract_path_from_local(ovd_state* ovd, const char* local, char* buf, size_t size) {
  const std::string_view l(local);
  std::string out;
  const std::string lib = real_or_same(get_lib_path());
  // Tested before the prefixes because the library folder may lie outside home, where no prefix
  // would match it. It is the reverse of the library case in local_path_from_abstract.
  if (!lib.empty() && has_prefix_at_boundary(l, lib)) {
    out = std::string(kAbstractHome) + kLibraryComponent;
    out.append(l.substr(lib.size()));
  } else {
    bool matched = false;
    for (const abstract_entry& e : build_path_map(ovd)) {
      if (!has_prefix_at_boundary(l, e.local)) continue;
      out = e.abstract;
      out.append(l.substr(e.local.size()));
      matched = true;
      break;
    }
    // A path under no known prefix is its own abstract path, for example "/Volumes/d/p"; the
    // reverse conversion accepts it because it is absolute.
    if (!matched) out = local;
  }
  out = without_final_slash(std::move(out));
  if (out.size() >= size) {
    OVLOG_ERR("buffer is too short (needs %u, has %u): %s\n",
              static_cast<unsigned>(out.size() + 1), static_cast<unsigned>(size), out.c_str());
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  std::memcpy(buf, out.c_str(), out.size() + 1);
  OVLOG_DEBUG("abstract path is \"%s\" for local \"%s\"\n", buf, local);
  return static_cast<int>(out.size());
}

// ---- Starting roots ----

int start_root(ovd_state* ovd, item_info* root, uint64_t last_event_id) {
  const char* path = root->local_filename;
  if (!is_absolute(path)) {
    OVLOG_ERR("invalid path for root 0x%016llx: '%s'\n", ull{root->item_id}, path ? path : "");
    return 0;
  }
  root_info rec;
  // rec is a copy, so it can be passed to the watcher functions below after the mutex has been
  // released.
  if (add_root_path_in_trie(ovd, &rec, path, root->item_id) != 0) {
    OVLOG_ERR("failed adding root 0x%016llx at \"%s\" (%s)\n", ull{root->item_id}, path,
              std::strerror(errno));
    return 0;
  }
  if (last_event_id == 1) {
    svc().set_fsevent_monitor_root_id(&rec);
    return 0;
  }
  const int rc = svc().start_fsevent_monitor(&rec, ovd, root, last_event_id);
  if (rc != 0)
    OVLOG_ERR("failed monitoring root 0x%016llx at \"%s\" (%s)\n", ull{root->item_id}, path,
              std::strerror(rc));
  return 0;
}

// The path comes as an argument because a nested root's local_filename is normally just its name.
// No watcher is started, and a failure is logged without stopping the caller.
int add_nested_root(ovd_state* ovd, item_info* root, const char* path) {
  if (!is_absolute(path)) {
    OVLOG_ERR("invalid path for root 0x%016llx: '%s'\n", ull{root->item_id}, path ? path : "");
    return 0;
  }
  root_info rec;
  if (add_root_path_in_trie(ovd, &rec, path, root->item_id) != 0)
    OVLOG_ERR("failed adding root 0x%016llx at \"%s\" (%s)\n", ull{root->item_id}, path,
              std::strerror(errno));
  return 0;
}

int load_roots_from_iidb(ovd_state* ovd) {
  const uint64_t max_event_id = ovd->max_event_id;
  load_roots_ctx ctx;
  if (iidb_iterate_roots(ovd, load_root_cb, &ctx, 0) < 0)
    OVLOG_ERR("could not read every root from the db\n");
  // The db iteration is over by now, so each item can be fetched anew by its id without its lock
  // held. A root that cannot be fetched is skipped and the rest are still loaded.
  for (const loaded_root& r : ctx.roots) {
    scoped_item it;
    it.ii.item_id = r.id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &it.ii, 0) != 0) {
      OVLOG_ERR("couldn't get root 0x%016llx at '%s'\n", ull{r.id}, r.path.c_str());
      continue;
    }
    if (r.absolute)
      start_root(ovd, &it.ii, max_event_id);
    else
      add_nested_root(ovd, &it.ii, r.path.c_str());
  }
  return 0;
}

int add_root_at_path(ovd_state* ovd, const char* path, uint64_t* root_id, uint64_t collection_id) {
  if (root_id != nullptr) *root_id = 0;
  if (path == nullptr || path[0] == '\0') return -1;
  ovd_stat st{};
  // The result is not tested here: if the folder could not be made, the real path lookup below
  // fails and names the part that blocks it.
  if (OV_STAT(path, &st) != 0 && errno == ENOENT) make_dirs(path);
  char real_buf[OVD_PATH_MAX];
  std::string blocked;
  if (!real_path_or_blocked(path, real_buf, sizeof real_buf, &blocked)) {
    OVLOG_ERR("could not find realpath for root dir \"%s\", was blocked at \"%s\" (%s)\n", path,
              blocked.c_str(), std::strerror(errno));
    return -1;
  }
  const std::string real = with_final_slash(real_buf);
  const std::string bare = without_final_slash(real);

  uint64_t outer = 0;
  const char* rel_in = nullptr;
  // Asks the trie which root holds the folder. Any nonzero answer drops that root's id below, so
  // the call goes on to create a top-level root; only a folder that is not excluded can be matched
  // to an existing root or promoted.
  const int excluded = fullpath_is_excluded(bare.c_str(), ovd, &outer, &rel_in);
  const std::string rel = excluded == 0 && rel_in != nullptr ? rel_in : "";
  if (excluded != 0) {
    if (excluded == 1 && outer != 0)
      OVLOG_ERR("new root \"%s\" is excluded and nested under root 0x%016llx\n", real.c_str(),
                ull{outer});
    outer = 0;
  }
  if (outer == 0) return create_top_level_root(ovd, real, collection_id, root_id);

  if (rel.empty() || rel == "/") {
    OVLOG_DEBUG("root 0x%016llx at \"%s\" is already monitored\n", ull{outer}, real.c_str());
    if (root_id != nullptr) *root_id = outer;
    return 0;
  }
  scoped_item it;
  const int rc = iidb_get_item_for_path(&it.ii, ovd, outer, rel.c_str(), IIDB_TAKE_ITEM_LOCK);
  if (rc == 0 && (it.ii.state & kStateDead) == 0) {
    item_info* ii = &it.ii;
    if (root_id != nullptr) *root_id = ii->item_id;
    // Being in the db is not enough to be a root: an item with the root flag is reused and joins
    // the collection, while a plain folder goes on to promotion.
    if (ii->state & kStateRootDir) {
      OVLOG_DEBUG("loaded root 0x%016llx at path \"%s\" (%s)\n", ull{ii->item_id}, real.c_str(),
                  ii->filename ? ii->filename : "");
      return join_collection(ovd, ii, collection_id);
    }
    if (promote_to_nested_root(ovd, ii, real, outer) != 0) {
      // The id was handed out before the promotion was tried, so it is taken back on failure and
      // the caller does not keep the id of a folder that is not a root.
      if (root_id != nullptr) *root_id = 0;
      return -1;
    }
    return 0;
  }
  // Two cases end here: the lookup found only a dead item (0), or it gave 2.
  if (rc == 0 || rc == 2) {
    // A root recorded here would be taken for a top-level root at the next start, and both
    // roots would then track the same files.
    OVLOG_ERR("can't add a root at \"%s\" inside root 0x%016llx before that folder is scanned\n",
              real.c_str(), ull{outer});
    return -1;
  }
  OVLOG_ERR("could not look up \"%s\" in root 0x%016llx (%d)\n", rel.c_str(), ull{outer}, rc);
  return -1;
}

int add_root_to_collection(ovd_state* ovd, item_info* root, uint64_t collection_id) {
  return join_collection(ovd, root, collection_id);
}

}  // namespace ovd
