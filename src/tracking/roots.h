// Roots and their paths on this device: the paths map (the roots table, the path rules and the
// path trie that answers which root a path lies in and whether it is excluded), the abstract
// paths by which roots are known across devices, the private folders inside every root, and
// how roots are loaded from the db and added at a local path.
//
// Every root R (its path ends in '/') holds R.ovd, the daemon's private folder, which is always
// excluded; in it R.ovd/D is this device's folder (D: the last component of the data directory),
// with R.ovd/D/stage and R.ovd/D/ftr.
//
// Lock order: the paths-map mutex guards the rules, the roots table, the generator and the trie.
// Nothing holding it calls the db, the scanner or the watchers: the routines copy what they need
// out and call after releasing it. The db layer may call in here while it holds the db lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tracking/path_rules.h"
#include "tracking/trove_path_filter.h"

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;
struct scan_counters;

// A root's record. The table's records and every copy handed out own their path, so a copy
// stays valid when the root moves.
struct root_info {
  uint64_t root_id = 0;
  std::string path;  // the root's internal path; it ends in '/'
  // Device number of R.ovd/D/ftr; filled only in the copy add_root_path_in_trie hands back
  // (0 when the status query failed).
  uint64_t volume_id = 0;
};

struct paths_map {
  std::mutex mutex;
  // Path trie: the generator, the trie compiled from it, and whether the generator changed since.
  std::unique_ptr<TrovePathFilterGenerator> generator;
  std::unique_ptr<TrovePathFilter> trie;
  bool trie_dirty = false;
  std::vector<path_rule> rules;
  std::vector<root_info> roots;  // never shrunk or reordered
  std::string unit_test_root;    // real path of the unit-test folder, empty for none
};

// The abstract prefixes.
inline constexpr char kAbstractHome[] = "$HOME";
inline constexpr char kAbstractDesktop[] = "$DESKTOP";
inline constexpr char kAbstractUnitTests[] = "$UNITTESTS";
// The extended attribute on every root folder: the account's person id, or "dummy".
inline constexpr char kRootPersonIdXattr[] = "com.zarvin.ovd.prsid";

// Makes the paths map (replacing one there may be). With a unit-test root: creates that folder
// and keeps its real path. Then loads the path rules and adds the default rule {1, 2, ".nosync"}.
// 0 or -1 (logged).
int init_paths_map(ovd_state* ovd, const char* unit_test_root);

// The caller holds the paths-map mutex. Copies the record of root_id into *out. A root not in the
// table is appended when a path is given (else -1); a root whose path differs from the given one
// takes the new path, and *old_path (optional) gets the path it had (empty when unchanged).
// 0, or -1 (logged).
int find_root_info(ovd_state* ovd, uint64_t root_id, const char* path, root_info* out,
                   std::string* old_path = nullptr);

// Puts the root into the table and the trie (an indexed rule with the root id on the path
// without its final '/', and R.ovd excluded; a root that moved loses its rule at the old path),
// writes the person-id attribute on the folder (making it when missing) and makes the private
// folders. *out gets the record with the volume id. 0, or -1 (logged).
int add_root_path_in_trie(ovd_state* ovd, root_info* out, const char* path, uint64_t root_id);

// Copies the root's path into buf (cut to size, NUL-terminated when size > 0). The length of
// the whole path: a result of size or more means it was cut and buf must not be used. -1 ("can't
// find path for root 0x%016llx\n") when the id names no root.
int path_for_root_id(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);

// The root's path followed by ".ovd/D/ftr" (no final '/') or ".ovd/D/stage/". The length of the
// whole text (size or more: it was cut, and buf holds nothing usable), or -1 when the id names no
// root or there is no data directory.
int ftr_dir_for_root(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);
int stage_dir_for_root(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);

// The local folder (ending in '/') of a root known by its abstract path. owner is the peer that
// owns the collection, null for the user's own roots. An abstract path with an empty, "." or ".."
// component is refused, and so are a last component or an owner's display name that are not
// one valid component. The length, or -1 (logged; buf then holds "" when size > 0).
int local_path_from_abstract(ovd_state* ovd, peer_state* owner, const char* abstract, char* buf,
                             size_t size);

// The abstract path of a local path (one trailing '/' removed). The length, or -1 when it does
// not fit (logged).
int abstract_path_from_local(ovd_state* ovd, const char* local, char* buf, size_t size);

// The part of abs_path after the root's path without its final '/': it begins with '/' or is
// empty. Null (logged) when the root's path is not a prefix of abs_path at a component boundary.
const char* get_root_rel_path(const char* root_path, const char* abs_path);

// Puts a root item into the trie and starts its watcher (last_event_id 1: the root has one, and
// only its root id is refreshed). Failures are logged. 0.
int start_root(ovd_state* ovd, item_info* root, uint64_t last_event_id);
// Puts a root nested in another root into the trie; the outer root's watcher covers it. 0.
int add_nested_root(ovd_state* ovd, item_info* root, const char* path);

// Puts every live root of the db into the trie, outer roots before the roots nested in them; a
// second root at the same path is dropped. 0.
int load_roots_from_iidb(ovd_state* ovd);

// Makes the folder at path a root: an existing root's id is handed back (giving it and its items
// the collection's membership when collection_id is not 0); a folder the db knows inside a root is
// promoted to a nested root; a folder in no root becomes a new top-level root, which is started.
// A folder inside a root that the db does not know yet is refused: once the folder has been
// scanned, a later call promotes it. *root_id (optional) gets the id. 0, or -1 (logged).
int add_root_at_path(ovd_state* ovd, const char* path, uint64_t* root_id, uint64_t collection_id);
// The root item and everything below it join the collection (each with a new change id); a root
// that is a member already is left alone. 0, or -1 (logged).
int add_root_to_collection(ovd_state* ovd, item_info* root, uint64_t collection_id);

// The last component of the data directory (D in the private folders); empty when none is set.
std::string data_dir_name(const ovd_state* ovd);

// The services of other subsystems that the paths map calls, so that tests can record them.
struct paths_map_services {
  int (*start_fsevent_monitor)(const root_info* root, ovd_state* ovd, item_info* ii,
                               uint64_t last_event_id);
  void (*set_fsevent_monitor_root_id)(const root_info* root);
  int (*scan_dir)(ovd_state* ovd, const root_info* root, item_info* parent, const char* path,
                  const char* relpath, uint32_t flags, scan_counters* counters,
                  int64_t* quota_delta);
  void (*notify_collection_members_added)(ovd_state* ovd);
};

paths_map_services paths_map_default_services();
const paths_map_services& paths_map_current_services();
// Replaces the table (null: back to the real services). Not for use while roots are added.
void paths_map_set_services(const paths_map_services* services);

}  // namespace ovd
