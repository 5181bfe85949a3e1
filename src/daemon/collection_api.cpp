/*
 * Turns client requests about collections, given as dictionaries, into records in the daemon's
 * list and db, and turns those records back into dictionaries. A set-up request goes through
 * _setup_collection, which updates a collection whose name is known and otherwise adds a record
 * and then attaches its folders one by one. Queries first copy the record under collections_lock
 * and then walk the db without it. Set-up and delete run one at a time under sync_serializer,
 * which is taken before collections_lock.
 */
#include "daemon/collection_api.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "daemon/options.h"
#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "itemdb/collection_db.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/basalt/prefs.h"
#include "platform/dataprotect/dataprotect.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "port/user_dirs.h"
#include "port/xattr.h"
#include "sync/collection.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/kill.h"
#include "sync/knowledge.h"
#include "sync/peer.h"
#include "sync/peer_services.h"
#include "tracking/path_rules.h"
#include "tracking/roots.h"
#include "transfer/network_browser.h"

namespace ovd {

using basalt::BSArray;
using basalt::BSDictionary;
using basalt::BSString;
using basalt::BSTypeRef;
using ull = unsigned long long;

// These accessors give the dictionary keys shared with clients. Callers here use the strings as
// constants and do not release them.
const BSString* kOVCollectionID() { return basalt::bs_string_constant("kOVCollectionID"); }
const BSString* kOVCollectionName() { return basalt::bs_string_constant("kOVCollectionName"); }
const BSString* kOVCollectionUsers() { return basalt::bs_string_constant("kOVCollectionUsers"); }
const BSString* kOVCollectionIncludedPaths() {
  return basalt::bs_string_constant("kOVCollectionIncludedPaths");
}
const BSString* kOVCollectionExcludedPaths() {
  return basalt::bs_string_constant("kOVCollectionExcludedPaths");
}
const BSString* kOVCollectionFlags() { return basalt::bs_string_constant("kOVCollectionFlags"); }
// Uses the text of the preference key itself, so the config entry and the stored preference go by
// the same name.
const BSString* kOVCollectionTesselServerHostName() {
  return basalt::bs_string_constant(kPrefTesselServerHost);
}
const BSString* kOVCollectionNumItems() {
  return basalt::bs_string_constant("kOVCollectionNumItems");
}
const BSString* kOVCollectionNumFaults() {
  return basalt::bs_string_constant("kOVCollectionNumFaults");
}
const BSString* OVCollectionNumTransferring() {
  return basalt::bs_string_constant("OVCollectionNumTransferring");
}
const BSString* OVCollectionNumFailedTransfer() {
  return basalt::bs_string_constant("OVCollectionNumFailedTransfer");
}
const BSString* OVCollectionTotalDataSize() {
  return basalt::bs_string_constant("OVCollectionTotalDataSize");
}
const BSString* OVCollectionNumLocalDataSize() {
  return basalt::bs_string_constant("OVCollectionNumLocalDataSize");
}

namespace {

constexpr const char* kDefaultName = "default";
// Or-ed into the rights of identities that come from a users dictionary and into the copy of this
// device's own identity.
constexpr uint32_t kConfiguredRight = 0x1000000;
// Name of the extended attribute config_collection_root puts on a root folder; its value is the
// person id, or "dummy" when there is none.
constexpr const char* kPersonTag = "com.zarvin.ovd.prsid";
constexpr int kUserFacility = omnivel::kLogFacilityDownloads;  // lines the user sees

int default_raise_signal(int sig) { return ::raise(sig); }

// Holds the one outside action taken here, raising a signal, so that it can be replaced. It is
// swapped as a whole and without a lock.
collection_api_services g_services = collection_api_default_services();

BSDictionary* new_dict() {
  return basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                              basalt::BSCallbacks::kValues);
}
// The local reference is given up once the number is stored, so the caller has nothing to release.
void set_u64(BSDictionary* d, const BSString* key, uint64_t v) {
  auto* n = omnivel::sr_number_create_u64(v);
  basalt::bs_dictionary_set_value(d, key, n);
  basalt::bs_release(n);
}

// Checks the runtime type before the cast, because dictionary values come from a client and may be
// of any kind. A wrong type is treated like a missing value. The result is borrowed.
const BSString* as_string(const void* v) {
  return v != nullptr && basalt::bs_get_type_id(v) == basalt::kBSStringTypeID
             ? static_cast<const BSString*>(v)
             : nullptr;
}
// A non-empty string value of the dictionary, else "".
std::string get_text(const BSDictionary* d, const BSString* key) {
  const BSString* s = as_string(basalt::bs_dictionary_get_value(d, key));
  return s != nullptr ? basalt::bs_string_get_cstring(s) : "";
}
// Borrowed from the dictionary like the result of get_dict: valid while the dictionary keeps the
// entry, and not to be released.
const BSArray* get_array(const BSDictionary* d, const BSString* key) {
  const void* v = basalt::bs_dictionary_get_value(d, key);
  return v != nullptr && basalt::bs_get_type_id(v) == basalt::kBSArrayTypeID
             ? static_cast<const BSArray*>(v)
             : nullptr;
}
const BSDictionary* get_dict(const BSDictionary* d, const BSString* key) {
  const void* v = basalt::bs_dictionary_get_value(d, key);
  return v != nullptr && basalt::bs_get_type_id(v) == basalt::kBSDictionaryTypeID
             ? static_cast<const BSDictionary*>(v)
             : nullptr;
}
// The 32-bit flags number, or nothing.
bool get_flags(const BSDictionary* d, uint32_t* out) {
  const omnivel::SRNumber* n =
      omnivel::sr_number_cast(basalt::bs_dictionary_get_value(d, kOVCollectionFlags()));
  // Read as a signed 64-bit number and cut to its low 32 bits: 0x100000003 gives 3. When the read
  // fails out is left untouched, which is why callers start from 0.
  int64_t v = 0;
  if (n == nullptr || !omnivel::sr_number_get_i64(n, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Used for new records only; update_collection compares bit by bit instead, because it has to
// notice changes. A sync request sets two record bits, and request bits not listed here are
// dropped.
uint32_t record_flags_for_request(uint32_t request) {
  uint32_t f = 0;
  if (request & kOVCollectionRequestSync) f |= kCollectionSyncEnabled | kCollectionEnabledLocally;
  if (request & kOVCollectionRequestPublic) f |= kCollectionPublic;
  if (request & kOVCollectionRequestNoAutoSync) f |= kCollectionNoAutoSync;
  return f;
}

// The collection of that name, or null; the caller holds collections_lock.
collection_info* get_cl_info_for_name(ovd_state* ovd, const void* name) {
  // With no collections the name is not even looked at, so a value of the wrong type is logged
  // only when there is a list to search.
  if (ovd->collections.empty()) return nullptr;
  const BSString* s = as_string(name);
  if (s == nullptr) {
    OVLOG_ERR("collectionID passed is not a BSString!\n");
    return nullptr;
  }
  OVLOG_DEBUG("getting collection info for collection name: %s\n", basalt::bs_string_get_cstring(s));
  return collection_by_name(ovd, basalt::bs_string_get_cstring(s));
}

// The identities of a users dictionary, each with the configured right.
struct users_ctx {
  std::vector<identity> ids;
  // Borrowed for the log lines; it has to outlive the walk over the dictionary.
  const char* cl_name;
};
void add_user_cb(const void*, const void* value, void* context) {
  auto* c = static_cast<users_ctx*>(context);
  service_identity si;
  identity id;
  // One unreadable user is logged and skipped, and the others are still added. The id's length
  // includes its closing zero: "ann" is passed as 4 bytes.
  if (!service_identity_from_value(value, &si) ||
      make_identity(&id, si.type, si.rights | kConfiguredRight, si.user_id.c_str(),
                    static_cast<uint32_t>(si.user_id.size() + 1), si.secret.data(),
                    static_cast<uint32_t>(si.secret.size()), nullptr, nullptr) != 0) {
    // The value is not printed: it may carry a secret.
    OVLOG_ERR("failed to add identity %s to collection %s\n", "(unreadable)", c->cl_name);
    return;
  }
  OVLOG_DEBUG("added identity %s of type %d w/rights 0x%x to collection %s\n", id.name().c_str(),
              static_cast<int>(id.type), id.rights, c->cl_name);
  c->ids.push_back(std::move(id));
}

// The identities of the users dictionary; an empty dictionary gives -1.
int identities_from_users(const BSDictionary* users, const char* cl_name,
                          std::vector<identity>* out) {
  out->clear();
  if (users == nullptr || basalt::bs_dictionary_get_count(users) == 0) return -1;
  users_ctx c{{}, cl_name};
  // The result is 0 even if every value was unreadable, so a caller that needs at least one
  // identity must look at the vector, as _setup_collection does.
  basalt::bs_dictionary_apply_function(users, add_user_cb, &c);
  *out = std::move(c.ids);
  return 0;
}

// This device's first identity with the configured right, or false.
bool primary_identity(ovd_state* ovd, identity* out) {
  peer_state* me = ovd->this_peer;
  if (me == nullptr) return false;
  // The lock covers both the empty check and the copy, so the list cannot change between them for
  // others who take it.
  std::lock_guard<std::mutex> g(me->identities_lock);
  if (me->identities.empty() || copy_identity(out, me->identities.front()) != 0) return false;
  // Set on the copy; the peer's own identity keeps its rights as they were.
  out->rights |= kConfiguredRight;
  return true;
}

std::string canonical(const std::string& path) {
  // weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
  // folder that is yet to be created can be checked too. Trailing slashes are cut for is_within,
  // except that "/" stays "/". An error gives an empty string, which callers must handle.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return {};
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// a is b, or lies inside b (component boundaries).
bool is_within(const std::string& a, const std::string& b) {
  if (b.empty() || a.size() < b.size() || a.compare(0, b.size(), b) != 0) return false;
  // A common prefix is not enough: "/a/bc" begins with "/a/b", but the next character is 'c', so
  // it is outside, while "/a/b/c" is inside. "/" needs its own case because it already ends in the
  // separator.
  return a.size() == b.size() || b == "/" || a[b.size()] == '/';
}

// Nested under a component named ".ovd".
bool has_private_component(const std::string& p) {
  // Compares whole components, so "/x/.ovd/y" matches and "/x/.ovd2/y" does not.
  for (const auto& part : std::filesystem::path(p)) {
    if (part == ".ovd") return true;
  }
  return false;
}

std::string parent_of(const std::string& file) {
  const size_t slash = file.rfind('/');
  // "/var/log/x.log" gives "/var/log". A file directly under "/" gives an empty string, which
  // collection_root_is_refused skips; with "/" as one of the daemon's folders every root would be
  // refused.
  return slash == std::string::npos || slash == 0 ? std::string() : file.substr(0, slash);
}

// Step 4 of a new root: a folder in no root becomes one, one inside a root joins the collection.
int attach_root(ovd_state* ovd, const std::string& real, collection_info* cl) {
  // Makes or finds the root item for the folder and, for any collection but the default one, adds
  // that item to the collection. real must already be resolved, as config_collection_root does.
  uint64_t root_id = 0;
  if (add_root_at_path(ovd, real.c_str(), &root_id, cl->id) != 0) {
    OVLOG_ERR("unable to add root for dir \"%s\"\n", real.c_str());
    return -1;
  }
  // Id 0 is the default collection, for which no membership is added here.
  if (cl->id != 0) {
    // A folder promoted to a nested root has not joined yet: it and everything below it do now.
    item_info ii{};
    ii.item_id = root_id;
    int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, IIDB_TAKE_ITEM_LOCK);
    if (rc != 0) {
      OVLOG_ERR("failed to get the root item for dir %s (%d) in root_id 0x%016llx even though "
                "add_root succeeded\n",
                real.c_str(), rc, ull{root_id});
    } else {
      rc = add_root_to_collection(ovd, &ii, cl->id);
    }
    // Freed on both roads, before rc decides the result.
    free_item_info_fields(&ii);
    if (rc != 0) return -1;
  }
  OVLOG_DEBUG("created a root item (0x%016llx) for dir %s\n", ull{root_id}, real.c_str());
  return 0;
}

void notify_config_changed(ovd_state* ovd) {
  const peer_services& ps = peer_current_services();
  // The hook is optional; with none installed the change simply goes unannounced.
  if (ps.notify_config_activity != nullptr) ps.notify_config_activity(ovd);
}

void publish(ovd_state* ovd, const collection_info* cl) {
  const peer_services& ps = peer_current_services();
  if (ps.publish_collection_identities != nullptr) ps.publish_collection_identities(cl, ovd);
}

// update_collection: collections_lock and sync_serializer are held and released here, each
// exactly once on every road.
int update_collection(collection_info* cl, ovd_state* ovd, const BSDictionary* config,
                      std::unique_lock<std::mutex>& serial, std::unique_lock<std::mutex>& lock) {
  // Both locks arrive held, and sync_serializer is the outer one. Folders are attached first, then
  // flags and identities are changed in the listed record, and last a copy of it is written to the
  // db.
  OVLOG_DEBUG("updating cl: %s from config dict: %p\n", cl->name.c_str(),
              static_cast<const void*>(config));
  if (const BSArray* paths = get_array(config, kOVCollectionIncludedPaths())) {
    for (size_t i = 0; i < basalt::bs_array_get_count(paths); ++i) {
      const BSString* p = as_string(basalt::bs_array_get_value_at_index(paths, i));
      if (p == nullptr) continue;
      // config_collection_root touches the disk and the db, so collections_lock is let go around
      // it. sync_serializer stays held, which keeps delete_collection from running in the gap.
      lock.unlock();
      config_collection_root(ovd, basalt::bs_string_get_cstring(p), cl);
      lock.lock();
    }
  }
  // Becomes true when sync goes on or when no-auto-sync flips either way; the local rank is then
  // bumped after the db write.
  bool changed = false;
  uint32_t request = 0;
  // Without a flags number the flags stay as they are. With one it is the full wish: a bit missing
  // from the request is turned off, not left alone.
  if (get_flags(config, &request)) {
    OVLOG_DEBUG("got collection flags: 0x%x (current flags: 0x%x)\n", request, cl->flags);
    const char* name = cl->name.empty() ? "NO-NAME" : cl->name.c_str();
    if (request & kOVCollectionRequestSync) {
      if ((cl->flags & kCollectionSyncEnabled) == 0) {
        OVLOG_INFO("ENABLING sync on collection 0x%016llx (%s)\n", ull{cl->id}, name);
        cl->flags |= kCollectionSyncEnabled | kCollectionEnabledLocally;
        changed = true;
      }
      // Asking for sync brings a deleted collection back: without the tombstone bit
      // find_collection shows it to clients again. A no-auto-sync request does the same below.
      cl->flags &= ~kCollectionTombstone;
    } else if (cl->flags & kCollectionSyncEnabled) {
      OVLOG_INFO("DISABLING sync on collection 0x%016llx (%s)\n", ull{cl->id}, name);
      cl->flags &= ~(kCollectionSyncEnabled | kCollectionEnabledLocally);
    }
    if (request & kOVCollectionRequestPublic) cl->flags |= kCollectionPublic;
    else cl->flags &= ~kCollectionPublic;
    if (request & kOVCollectionRequestNoAutoSync) {
      if ((cl->flags & kCollectionNoAutoSync) == 0) {
        OVLOG_DEBUG("turning on no-auto-sync for clid 0x%016llx\n", ull{cl->id});
        cl->flags |= kCollectionNoAutoSync;
        changed = true;
      }
      cl->flags &= ~kCollectionTombstone;
    } else if (cl->flags & kCollectionNoAutoSync) {
      OVLOG_DEBUG("turning off no-auto-sync for clid 0x%016llx\n", ull{cl->id});
      cl->flags &= ~kCollectionNoAutoSync;
      changed = true;
    }
  }
  // No users entry leaves the identities alone. An empty dictionary is logged and also leaves them
  // alone; it does not clear the list, and the update carries on.
  if (const BSDictionary* users = get_dict(config, kOVCollectionUsers())) {
    std::vector<identity> ids;
    if (identities_from_users(users, cl->name.c_str(), &ids) != 0) {
      OVLOG_ERR("config_collection_identities failed for cl: %s\n", cl->name.c_str());
    } else {
      cl->identities = std::move(ids);
    }
  }
  // The db is written from a copy: collections_lock is never held across a db call.
  collection_info saved;
  saved.id = cl->id;
  saved.name = cl->name;
  saved.flags = cl->flags;
  saved.member_change_id = cl->member_change_id;
  for (const identity& id : cl->identities) {
    identity c;
    if (copy_identity(&c, id) == 0) saved.identities.push_back(std::move(c));
  }
  // The db write happens with collections_lock free but sync_serializer still held, so two updates
  // reach the db in the order in which they changed the record. Only then is the serializer
  // released, before the rank bump and the hooks.
  lock.unlock();
  iidb_update_collection_info(ovd, &saved, 0);
  serial.unlock();
  if (changed) bump_last_valid_local_rank(ovd);
  // Uses the copy, since without collections_lock the listed record may already be changing again.
  publish(ovd, &saved);
  // While the daemon is starting up no configuration change is announced from here.
  if (!ovd->starting_up.load()) notify_config_changed(ovd);
  return 0;
}

// Item ids collected by the walks of delete and the counts.
int collect_root_cb(ovd_state*, item_info* ii, void* ctx) {
  static_cast<std::vector<uint64_t>*>(ctx)->push_back(ii->item_id);
  return 0;
}
int collect_descendant_cb(void* ctx, const char*, item_info* ii) {
  static_cast<std::vector<uint64_t>*>(ctx)->push_back(ii->item_id);
  return 0;
}

// The default collection, id 0, takes every root in the db; any other takes just the roots found
// through its own id.
std::vector<uint64_t> roots_of(ovd_state* ovd, uint64_t cl_id) {
  std::vector<uint64_t> roots;
  if (cl_id == 0) iidb_iterate_roots(ovd, collect_root_cb, &roots, 0);
  else iidb_iterate_collection_roots(ovd, cl_id, collect_root_cb, &roots, 0);
  return roots;
}

// True when the item belongs to a collection other than gone that this device syncs.
bool member_of_synced_collection(ovd_state* ovd, const item_info* ii, uint64_t gone) {
  // A collection counts as synced when this device's knowledge has an entry for it. With
  // memberships {5, 9} and gone = 5 only 9 is looked up, because the collection being deleted must
  // not keep its own items alive.
  const uint64_t* ids = item_positive_memberships(ii);
  if (ids == nullptr || ovd->this_peer == nullptr) return false;
  // Guards this device's collection knowledge for the whole loop.
  std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
  for (uint32_t i = 0; i < ii->pos_membership_count; ++i) {
    if (ids[i] == gone) continue;
    if (get_collection_knowledge(&ovd->this_peer->col_knowledge, ids[i], 0) != nullptr) {
      OVLOG_DEBUG("item 0x%016llx still has a membership to synced col 0x%016llx\n",
                  ull{ii->item_id}, ull{ids[i]});
      return true;
    }
  }
  return false;
}

void drop_from_collection(ovd_state* ovd, uint64_t item_id, uint64_t cl_id) {
  item_info ii{};
  ii.item_id = item_id;
  // The item is read again under its item lock, since it may have changed after its id was
  // collected. Items already dead are passed over, and so are items another synced collection
  // still needs.
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, IIDB_TAKE_ITEM_LOCK) == 0 &&
      (ii.state & kStateDead) == 0 && !member_of_synced_collection(ovd, &ii, cl_id)) {
    OVLOG_DEBUG("dropping item 0x%016llx named \"%s\" in collection 0x%016llx\n", ull{item_id},
                item_display_name(&ii), ull{cl_id});
    kill_item(nullptr, ovd, &ii, kKillLacksPerms);
  }
  free_item_info_fields(&ii);
}

// Starts at zero and is summed over all roots of a collection by copy_collection_extended_info.
struct counts {
  uint64_t items = 0, faults = 0, transferring = 0, failed = 0, total = 0, local = 0;
};
// The groups may overlap: an item both faulted and in transfer adds one to each. Sizes count
// toward total always and toward local unless the item is marked not live yet: items of 100 and 40
// bytes, the second so marked, give total 140 and local 100.
int count_cb(void* ctx, const char*, item_info* ii) {
  auto* c = static_cast<counts*>(ctx);
  ++c->items;
  if (ii->state & (kStateFault | kStatePendingFault)) ++c->faults;
  if (ii->state & kStateInFtr) ++c->transferring;
  if (ii->state & kStateFailedFtr) ++c->failed;
  c->total += ii->size;
  if ((ii->state & kStateNotLiveYet) == 0) c->local += ii->size;
  return 0;
}

// Finds the collection by name: its id, name and flags under collections_lock. False when none.
bool find_collection(ovd_state* ovd, const BSString* name, collection_info* out,
                     bool with_identities) {
  // The record is copied out rather than returned by pointer, so callers can go on to slow db
  // walks without the lock and without seeing it change.
  std::lock_guard<std::mutex> g(ovd->collections_lock);
  collection_info* cl = get_cl_info_for_name(ovd, name);
  // A deleted collection stays listed as a tombstone; to clients it is gone.
  if (cl == nullptr || (cl->flags & kCollectionTombstone) != 0) return false;
  out->id = cl->id;
  out->name = cl->name;
  out->flags = cl->flags;
  // Copying identities is extra work that only copy_collection_config asks for.
  if (with_identities) {
    for (const identity& id : cl->identities) {
      identity c;
      if (copy_identity(&c, id) == 0) out->identities.push_back(std::move(c));
    }
  }
  return true;
}

}  // namespace

collection_api_services collection_api_default_services() {
  collection_api_services s{};
  s.raise_signal = default_raise_signal;
  return s;
}

// The struct is copied, so the caller's may go away afterwards. Null puts the defaults back.
void collection_api_set_services(const collection_api_services* services) {
  g_services = services != nullptr ? *services : collection_api_default_services();
}

std::string default_documents_folder() {
  const std::string lib = get_lib_path();
  // An empty library path gives an empty result, so that no folder is made up from the suffix
  // alone; resetup_default_collection then passes no root.
  return lib.empty() ? std::string() : lib + "/Rovane Documents";
}

// Returns 1 to refuse and 0 to allow. A root is refused if it cannot be resolved, has a ".ovd"
// component, or overlaps one of the daemon's folders in either direction. With a data folder
// "/srv/ovd/data", both "/srv" and "/srv/ovd/data/x" are refused and "/srv/other" is not.
int collection_root_is_refused(ovd_state* ovd, const char* real_path) {
  const std::string root = canonical(real_path);
  if (root.empty() || has_private_component(root)) return 1;
  // Syncing these folders would feed the daemon's own db, key and log writes back to it as file
  // changes. The list is built anew on each call, so it follows the current settings.
  std::vector<std::string> own = {get_lib_app_support_omnivel_path(), ovd->data_dir,
                                  ovd->data_protection_dir.empty() ? dataprotect_default_key_dir()
                                                                   : ovd->data_protection_dir,
                                  parent_of(omnivel::log_file_path())};
  for (const std::string& folder : own) {
    if (folder.empty()) continue;
    const std::string f = canonical(folder);
    if (f.empty()) continue;
    if (is_within(root, f) || is_within(f, root)) return 1;
  }
  return 0;
}

// Creates the folder if needed, resolves it, makes it a root and tags it. The caller must not hold
// collections_lock, because this works on the disk and the db; update_collection drops it for that
// reason.
int config_collection_root(ovd_state* ovd, const char* path, collection_info* cl) {
  if (ovd->config_only) {
    OVLOG_ERR("can not configure ovd while in config only mode\n");
    return -1;
  }
  // Checked before create_directories, so a refused path leaves no new folder behind.
  if (path == nullptr || path[0] != '/' || collection_root_is_refused(ovd, path)) {
    OVLOG_ERR("refusing collection root \"%s\": it holds or lies in the daemon's own folders\n",
              path != nullptr ? path : "");
    return -1;
  }
  std::error_code ec;
  // The error is not looked at here: if the folder is still missing, realpath below fails and
  // reports it.
  std::filesystem::create_directories(path, ec);
  char real_buf[OVD_PATH_MAX];
  if (::realpath(path, real_buf) == nullptr) {
    OVLOG_ERR("can't find real path for \"%s\"\n", path);
    return -1;
  }
  const std::string real = real_buf;
  // Checked again on the resolved path, because that path, not the one the client wrote, becomes
  // the root.
  if (collection_root_is_refused(ovd, real.c_str())) {
    OVLOG_ERR("refusing collection root \"%s\": it holds or lies in the daemon's own folders\n",
              real.c_str());
    return -1;
  }
  uint64_t root_id = 0;
  const char* rel = nullptr;
  // Also fills root_id and rel when the folder lies in a known root; the user's log line then
  // shows the relative path instead of the full one.
  if (fullpath_is_excluded(real.c_str(), ovd, &root_id, &rel) == 1) {
    OVLOG_ERR("collection root dir \"%s\" is excluded!\n", real.c_str());
    return -1;
  }
  OVLOG_DEBUG("marking \"%s\" as a member of collection-id 0x%016llx (root_id 0x%016llx; relpath "
              "\"%s\")\n",
              real.c_str(), ull{cl->id}, ull{root_id}, rel != nullptr ? rel : "");
  OVLOG(kUserFacility, omnivel::kLogInfo, "start syncing files at '%s' in collection '%s'\n",
                 rel != nullptr && root_id != 0 ? rel : real.c_str(), cl->name.c_str());
  if (attach_root(ovd, real, cl) != 0) return -1;
  const char* tag = ovd->personid.empty() ? "dummy" : ovd->personid.c_str();
  // The value is stored without a closing zero. A file system that refuses extended attributes
  // costs only the tag, since the root is already attached.
  if (setxattr(real.c_str(), kPersonTag, tag, std::strlen(tag)) != 0)
    OVLOG_ERR("could not tag \"%s\" (%s)\n", real.c_str(), std::strerror(errno));
  notify_config_changed(ovd);
  return 0;
}

// The order matters: known names go to update_collection, then the whole config is checked, and
// only after that is a record added and its folders attached. A bad path thus fails the request
// before the collection exists.
int _setup_collection(ovd_state* ovd, const BSDictionary* config) {
  // Held over the whole set-up, so two requests with the same name cannot both find it free.
  std::unique_lock<std::mutex> serial(ovd->sync_serializer);
  OVLOG_DEBUG("Will set up new collection with config %p\n", static_cast<const void*>(config));
  if (ovd->config_only) {
    OVLOG_ERR("can not configure ovd while in config only mode.  forcing a restart\n");
    ovd_syslog(LOG_ERR, "can not configure ovd while in config only mode. forcing a restart\n");
    // Nothing was configured: the client is told so, and the daemon starts again in full mode.
    ovd->sync_setting_changed.store(1);
    // Stored before the signal is raised, so the flags are already in place when its handler runs.
    ovd->relaunch.store(1);
    g_services.raise_signal(SIGINT);
    return -1;
  }
  const std::string name = get_text(config, kOVCollectionName());
  if (!name.empty()) {
    // Both locks are handed over by reference and come back released, so the destructors here have
    // nothing left to unlock.
    std::unique_lock<std::mutex> lock(ovd->collections_lock);
    if (collection_info* cl = collection_by_name(ovd, name.c_str()))
      return update_collection(cl, ovd, config, serial, lock);
  }
  const bool is_default = name == kDefaultName;
  const BSDictionary* users = get_dict(config, kOVCollectionUsers());
  // An empty users dictionary is treated like a missing one, so the fallback to this device's own
  // identity applies to both.
  if (users != nullptr && basalt::bs_dictionary_get_count(users) == 0) users = nullptr;
  std::vector<identity> ids;
  bool have_users = users != nullptr;
  // The default collection carries no identities, so it needs no fallback.
  if (!have_users && !is_default) {
    identity primary;
    if (!primary_identity(ovd, &primary)) {
      OVLOG_ERR("need a user name to setup a collection.\n");
      return -1;
    }
    ids.push_back(std::move(primary));
    have_users = true;
  }
  const BSArray* paths = get_array(config, kOVCollectionIncludedPaths());
  const BSString* first =
      paths != nullptr && basalt::bs_array_get_count(paths) > 0
          ? as_string(basalt::bs_array_get_value_at_index(paths, 0))
          : nullptr;
  // Only the first path has to be a string here; entries of another type further on are passed
  // over when the folders are attached.
  if (name.empty() || (!have_users && !is_default) || first == nullptr) {
    OVLOG_ERR("incorrect collection config.  need collection name, user, pass, and dir.\n");
    return -1;
  }
  const char* first_root = basalt::bs_string_get_cstring(first);
  // A refused root is refused before anything is made, so no empty collection is left behind.
  for (size_t i = 0; i < basalt::bs_array_get_count(paths); ++i) {
    const BSString* p = as_string(basalt::bs_array_get_value_at_index(paths, i));
    const char* text = p != nullptr ? basalt::bs_string_get_cstring(p) : nullptr;
    if (text != nullptr && (text[0] != '/' || collection_root_is_refused(ovd, text))) {
      OVLOG_ERR("refusing collection root \"%s\": it holds or lies in the daemon's own folders\n",
                text);
      return -1;
    }
  }
  const std::string tessel = get_text(config, kOVCollectionTesselServerHostName());
  if (!tessel.empty()) {
    OVLOG_DEBUG("Tessel server name is: %s\n", tessel.c_str());
    // The server name goes to the daemon's preferences, not into the collection record, so it
    // holds for the daemon as a whole.
    basalt::bs_prefs_set_string(ovd_prefs_domain(), kPrefTesselServerHost, tessel);
    ovd_prefs_synchronize();
  }
  OVLOG_DEBUG("setting up new collection: %s for dir '%s'\n", name.c_str(), first_root);
  uint32_t request = 0;
  if (get_flags(config, &request)) OVLOG_DEBUG("got collection flags: 0x%x\n", request);
  collection_info rec;
  rec.name = name;
  if (is_default) {
    rec.id = 0;
    // The default collection syncs whether or not the client asked for it.
    request |= kOVCollectionRequestSync;
  } else {
    rec.id = next_change_id(ovd);
  }
  // For a request with only the sync bit the record gets the inherited, sync-enabled and
  // enabled-locally bits.
  rec.flags = kCollectionInherited | record_flags_for_request(request);
  if (is_default) {
    if (users != nullptr) {
      OVLOG_ERR("can't add identities to default collection.\n");
      return -1;
    }
  } else {
    if (users != nullptr) identities_from_users(users, name.c_str(), &ids);
    // Catches a users dictionary that had entries of which none could be read.
    if (ids.empty()) {
      OVLOG_ERR("no valid identities for collection %s.\n", name.c_str());
      return -1;
    }
    rec.identities = std::move(ids);
  }
  rec.member_change_id = next_change_id(ovd);
  const int rc = add_collection(ovd, rec, 0, 1);
  if (rc != 0) {
    // 17 is the code for a name or id already taken; it gets its own message, and every code goes
    // back to the caller unchanged.
    if (rc == 17) OVLOG_ERR("collection %s already exists.\n", name.c_str());
    else
      OVLOG_ERR("failed to add collection %s (first root: %s) w/collection-id 0x%016llx (err %d)\n",
                name.c_str(), first_root, ull{rec.id}, rc);
    return rc;
  }
  OVLOG_DEBUG("added collection %s (first root: %s) w/collection-id 0x%016llx\n", name.c_str(),
              first_root, ull{rec.id});
  // rec is just the input to add_collection; the folders are attached using the record in the
  // daemon's list, found by id.
  collection_info* cl = nullptr;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    cl = collection_by_id(ovd, rec.id);
  }
  for (size_t i = 0; cl != nullptr && i < basalt::bs_array_get_count(paths); ++i) {
    const BSString* p = as_string(basalt::bs_array_get_value_at_index(paths, i));
    if (p == nullptr) {
      OVLOG_ERR("could not get collection-id 0x%016llx include-paths[%d]\n", ull{rec.id},
                static_cast<int>(i));
      continue;
    }
    // A folder that fails is logged inside this call and the next ones are still tried; the set-up
    // counts as done because the collection itself exists.
    config_collection_root(ovd, basalt::bs_string_get_cstring(p), cl);
  }
  return 0;
}

// The id entry only has to be present; the collection is found by its name entry. Whatever code
// the set-up returns, the caller sees -1.
int set_collection_config(ovd_state* ovd, const BSDictionary* config) {
  if (config == nullptr || basalt::bs_dictionary_get_value(config, kOVCollectionID()) == nullptr)
    return -1;
  if (_setup_collection(ovd, config) != 0) {
    OVLOG_ERR("set collection config: failed!\n");
    return -1;
  }
  OVLOG_DEBUG("set collection config: done.\n");
  return 0;
}

// Adds the default collection with fixed settings, without a client's config. A failed add gives
// 22 whatever the cause, with the real code in the log.
int resetup_default_collection_at(ovd_state* ovd, const char* root) {
  if (ovd->config_only) {
    OVLOG_ERR("can not configure ovd while in config only mode\n");
    return 0;
  }
  collection_info rec;
  rec.id = 0;
  rec.name = kDefaultName;
  rec.flags = kCollectionInherited | kCollectionSyncEnabled | kCollectionEnabledLocally;
  rec.member_change_id = next_change_id(ovd);
  const int rc = add_collection(ovd, rec, 0, 1);
  if (rc != 0) {
    if (rc == 17) OVLOG_ERR("default collection already exists.\n");
    else
      OVLOG_ERR("failed to add default collection (first root: %s) w/collection-id 0x%016llx (err "
                "%d)\n",
                root != nullptr ? root : "", ull{rec.id}, rc);
    return 22;
  }
  OVLOG_DEBUG("re-setup default collection w/root %s\n", root != nullptr ? root : "");
  collection_info* cl = nullptr;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    cl = collection_by_id(ovd, 0);
  }
  // With no root the collection is still made, just without a folder.
  if (cl != nullptr && root != nullptr) config_collection_root(ovd, root, cl);
  return 0;
}

int resetup_default_collection(ovd_state* ovd) {
  const std::string docs = default_documents_folder();
  return resetup_default_collection_at(ovd, docs.empty() ? nullptr : docs.c_str());
}

// The caller owns the returned dictionary; null means there is no such collection or it was
// deleted. Everything comes from the copy made by find_collection and from the db, so no
// collections_lock is held while paths are built.
BSDictionary* copy_collection_config(ovd_state* ovd, const BSString* name) {
  collection_info cl;
  if (!find_collection(ovd, name, &cl, true)) return nullptr;
  OVLOG_DEBUG("OVD sent config of existing collection with ID %s\n", cl.name.c_str());
  BSDictionary* d = new_dict();
  BSString* n = basalt::bs_string_create_with_cstring(nullptr, cl.name.c_str());
  // The id and the name are the same string, because clients address a collection by its name.
  basalt::bs_dictionary_set_value(d, kOVCollectionID(), n);
  basalt::bs_dictionary_set_value(d, kOVCollectionName(), n);
  basalt::bs_release(n);
  // The reverse of record_flags_for_request, so sending this config back asks for the same three
  // settings.
  uint32_t request = 0;
  if (cl.flags & kCollectionSyncEnabled) request |= kOVCollectionRequestSync;
  if (cl.flags & kCollectionPublic) request |= kOVCollectionRequestPublic;
  if (cl.flags & kCollectionNoAutoSync) request |= kOVCollectionRequestNoAutoSync;
  set_u64(d, kOVCollectionFlags(), request);
  // Without identities the users entry is left out entirely instead of being an empty dictionary.
  if (!cl.identities.empty()) {
    BSDictionary* users = new_dict();
    for (const identity& id : cl.identities) {
      const std::string typed =
          network_browser_typed_id(id.type, id.user_id.data(), id.user_id.size());
      BSString* key = basalt::bs_string_create_with_cstring(nullptr, typed.c_str());
      BSDictionary* value = service_identity_create_value(id);
      basalt::bs_dictionary_set_value(users, key, value);
      basalt::bs_release(value);
      basalt::bs_release(key);
    }
    basalt::bs_dictionary_set_value(d, kOVCollectionUsers(), users);
    basalt::bs_release(users);
  }
  BSArray* paths = basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  for (uint64_t root_id : roots_of(ovd, cl.id)) {
    item_info ii{};
    ii.item_id = root_id;
    char buf[OVD_PATH_MAX];
    // The path has to be built from the item, which is why the root is read first. A root whose
    // path cannot be built is logged and left out, so the list may be shorter than the set of
    // roots.
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, 0) == 0 &&
        iidb_get_path_for_item(&ii, buf, ovd, 0, nullptr, 0) > 0) {
      OVLOG_DEBUG("found cl root item 0x%016llx (%s)\n", ull{root_id}, buf);
      BSString* p = basalt::bs_string_create_with_cstring(nullptr, buf);
      basalt::bs_array_append_value(paths, p);
      basalt::bs_release(p);
    } else {
      OVLOG_ERR("found cl root item 0x%016llx but could not get its path! (%s / %s)\n",
                ull{root_id}, ii.filename ? ii.filename : "", ii.local_filename ? ii.local_filename : "");
    }
    free_item_info_fields(&ii);
  }
  basalt::bs_dictionary_set_value(d, kOVCollectionIncludedPaths(), paths);
  basalt::bs_release(paths);
  return d;
}

// Nothing is cached: each call walks all descendants of every root, so its cost grows with the
// size of the collection. The caller owns the result.
BSDictionary* copy_collection_extended_info(ovd_state* ovd, const BSString* name) {
  collection_info cl;
  if (!find_collection(ovd, name, &cl, false)) return nullptr;
  counts c;
  for (uint64_t root_id : roots_of(ovd, cl.id)) {
    OVLOG_DEBUG("found cl root item 0x%016llx\n", ull{root_id});
    iidb_iterate_descendants(ovd, root_id, nullptr, count_cb, &c, 0);
  }
  BSDictionary* d = new_dict();
  set_u64(d, kOVCollectionNumItems(), c.items);
  set_u64(d, kOVCollectionNumFaults(), c.faults);
  set_u64(d, OVCollectionNumTransferring(), c.transferring);
  set_u64(d, OVCollectionNumFailedTransfer(), c.failed);
  set_u64(d, OVCollectionTotalDataSize(), c.total);
  set_u64(d, OVCollectionNumLocalDataSize(), c.local);
  return d;
}

BSDictionary* copy_collection_ids_and_names(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->collections_lock);
  // No records at all gives null, while a list holding only deleted collections gives an empty
  // dictionary. Each name maps to itself, as id and name are the same for clients.
  if (ovd->collections.empty()) return nullptr;
  BSDictionary* d = new_dict();
  for (const auto& cl : ovd->collections) {
    if (cl->flags & kCollectionTombstone) continue;
    BSString* n = basalt::bs_string_create_with_cstring(nullptr, cl->name.c_str());
    basalt::bs_dictionary_set_value(d, n, n);
    basalt::bs_release(n);
  }
  OVLOG_DEBUG("OVD returning collection list %p\n", static_cast<const void*>(d));
  return d;
}

// Returns 0 when done, 2 when the name is unknown or already deleted, and 22 for the default
// collection, which cannot be removed.
int delete_collection(ovd_state* ovd, const BSString* name) {
  // Held to the end: an update of the same record runs wholly before or after the delete.
  std::lock_guard<std::mutex> serial(ovd->sync_serializer);
  collection_info cl;
  if (!find_collection(ovd, name, &cl, false)) {
    OVLOG_ERR("no collection found for name: %s\n",
              as_string(name) ? basalt::bs_string_get_cstring(name) : "(none)");
    return 2;
  }
  if (cl.id == 0) {
    OVLOG_ERR("removing the default collection not allowed!\n");
    return 22;
  }
  OVLOG_DEBUG("removing collection %s w/id 0x%016llx\n", cl.name.c_str(), ull{cl.id});
  // Collected before remove_collection, so the clean-up below does not depend on what the removal
  // leaves in the db.
  const std::vector<uint64_t> roots = roots_of(ovd, cl.id);
  remove_collection(ovd, cl.id);
  for (uint64_t root_id : roots) {
    // All ids of a root are gathered before the first item is dropped, so the walk is over by the
    // time the items it visits change. The root goes first.
    std::vector<uint64_t> items{root_id};
    iidb_iterate_descendants(ovd, root_id, nullptr, collect_descendant_cb, &items, 0);
    for (uint64_t id : items) drop_from_collection(ovd, id, cl.id);
  }
  return 0;
}

int reset_collection(ovd_state* ovd, const BSString* name) {
  collection_info cl;
  if (!find_collection(ovd, name, &cl, false)) return -1;
  OVLOG_DEBUG("Got request to reset collection with ID %s\n", cl.name.c_str());
  return 0;
}

// Returns 1 for an unknown collection, 2 when the default collection is over quota, and 0
// otherwise. The quota flag belongs to this device's peer record and is read under that record's
// lock; other collections are not checked for it.
int32_t get_collection_status(ovd_state* ovd, const BSString* name) {
  collection_info cl;
  if (!find_collection(ovd, name, &cl, false)) {
    OVLOG_ERR("no collection config found for %s\n",
              as_string(name) ? basalt::bs_string_get_cstring(name) : "(none)");
    return 1;
  }
  OVLOG_DEBUG("Got request for status of collection named %s\n", cl.name.c_str());
  if (cl.name == kDefaultName && ovd->this_peer != nullptr) {
    std::lock_guard<std::mutex> g(ovd->this_peer->lock);
    if (ovd->this_peer->flags & kPeerNblOverQuota) return 2;
  }
  return 0;
}

}  // namespace ovd
