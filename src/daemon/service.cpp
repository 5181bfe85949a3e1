/*
 * Carries out client requests on the daemon record: path status, scans, item listings, identities,
 * peers, path rules, quota and conflict figures. Several path requests begin with resolve_path,
 * which yields the real path, its root and the part after the root; the item is then looked up by
 * root and relative path. Setting a status holds the item's lock while it edits, saves and
 * fetches, and cancels transfers only after that. Transfers, file events, store changes and
 * notifications are reached through one replaceable table of functions, g_current. Dictionaries
 * and arrays that a call returns belong to its caller.
 */
#include "daemon/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/item_status.h"
#include "daemon/options.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "itemdb/item_queries.h"
#include "platform/basalt/notify.h"
#include "platform/basalt/prefs.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"
#include "port/uuid.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/checksum.h"
#include "tracking/genstore.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/fs_remove.h"
#include "tracking/fsinfo.h"
#include "tracking/path_rules.h"
#include "tracking/roots.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer.h"
#include "transfer/make_live.h"
#include "transfer/peer_connection.h"

namespace ovd {

using basalt::BSArray;
using basalt::BSDictionary;
using basalt::BSTypeRef;
using omnivel::sr_number_create_i64;
using omnivel::sr_number_create_u64;

// ---- The calls into other subsystems ----

namespace {

// Swaps the arguments: callers of the table give the item before the peer, ftr_schedule_get wants
// the peer first. The null peer passed further down names no particular source.
int real_ftr_schedule_get(ovd_state* ovd, item_info* ii, peer_state* peer) {
  return ftr_schedule_get(ovd, peer, ii, 0);
}
int engine_cancel(ovd_state* ovd, peer_state* peer) {
  return ovd->ftr_engine != nullptr ? omnivel::ftr_cancel(ovd->ftr_engine, peer) : 0;
}
// A folder's stored metadata replaces whatever attributes it has on disk.
int real_apply_dir_metadata(ovd_state* ovd, item_info* ii, const char* path) {
  strip_xattrs(path);
  const int r = apply_metadata_blob_to_item(ovd, ii, path, 0);
  // Runs even when the metadata blob failed, and the blob's error wins: r = -1 with a = 0 gives
  // -1, r = 0 with a = -1 also gives -1.
  const int a = update_file_attributes(ovd, path, 0, ii);
  return r != 0 ? r : a;
}
int real_gen_store_path(ovd_state* ovd, uint64_t item_id, char* buf, size_t size) {
  return gen_store_path_for_item_id(ovd, item_id, buf, size);
}
int real_note_gen_store_change(ovd_state* ovd, const char* name, item_info* ii, int op) {
  return note_gen_store_change(op, ovd, name, ii);
}
int real_update_conflicted_state(ovd_state* ovd, item_info* ii) {
  return update_original_item_conflicted_state(ovd, ii->item_id);
}
// Writes the three outputs only on success, so a caller's own start values survive a failure.
int real_gather_gen_store_statistics(ovd_state* ovd, uint64_t* stores, uint64_t* versions,
                                     uint64_t* bytes) {
  gen_store_stats st;
  if (gather_gen_store_statistics(ovd, &st) != 0) return -1;
  *stores = st.libraries;
  *versions = st.generations;
  *bytes = st.bytes;
  return 0;
}

// The path is a plain char pointer, not const, so the caller must hand over a writable buffer of
// its own.
int real_fsevent(ovd_state* ovd, const root_info* root, char* path, uint32_t flags) {
  return fsevent(ovd, root, path, flags, nullptr, nullptr);
}
void real_post(const char* name) { basalt::bs_notification_post(name); }

// The table in use, held by value, so the one given to service_set_services need not outlive that
// call. No lock guards it: replace it only while no other thread is inside these routines.
service_services g_current = service_default_services();

const service_services& svc() { return g_current; }

}  // namespace

service_services service_default_services() {
  service_services s{};
  s.ftr_schedule_get = real_ftr_schedule_get;
  s.ftr_cancel = engine_cancel;
  s.do_nbl_ftr_cancel = do_nbl_ftr_cancel;
  s.make_item_live_if_ready = make_item_live_if_ready;
  s.apply_dir_metadata = real_apply_dir_metadata;
  s.fsevent = real_fsevent;
  s.connect_to_host_port = connect_to_host_port;
  s.gen_store_path_for_item_id = real_gen_store_path;
  s.note_gen_store_change = real_note_gen_store_change;
  s.update_original_item_conflicted_state = real_update_conflicted_state;
  s.gather_gen_store_statistics = real_gather_gen_store_statistics;
  s.post_notification = real_post;
  return s;
}

const service_services& service_current_services() { return g_current; }

// Null puts the default table back. The entries are called without a null check, so a replacement
// must fill in each one that will be reached.
void service_set_services(const service_services* services) {
  g_current = services != nullptr ? *services : service_default_services();
}

// ---- Common helpers ----

namespace {

// An item record that frees its fields (and so its lock) when it goes.
struct held_item {
  // Zeroed at construction because the destructor frees the fields on each way out, including
  // those where the record was never filled. Where the item was read with IIDB_TAKE_ITEM_LOCK, the
  // life of this object is also the time the lock is held.
  item_info ii{};
  held_item() { std::memset(&ii, 0, sizeof ii); }
  ~held_item() { free_item_info_fields(&ii); }
  held_item(const held_item&) = delete;
  held_item& operator=(const held_item&) = delete;
};

// A path resolved to its real form, whether the rules exclude it, its root and the part of the
// real path after the root.
struct resolved_path {
  // relpath points into this buffer once a root is found. A copy of the struct would still point
  // into the old buffer, so it is passed by pointer and not copied.
  char real[OVD_PATH_MAX];
  bool excluded = false;
  uint64_t root_id = 0;
  const char* relpath = "";
};

// 0, or the errno of the failed real-path call.
int resolve_path(ovd_state* ovd, const char* path, resolved_path* out) {
  // EIO stands in when the call fails without setting errno; otherwise the failure would be
  // returned as 0 and taken for success.
  if (ovd::realpath(path, out->real, sizeof out->real) == nullptr) return errno != 0 ? errno : EIO;
  const char* rel = nullptr;
  // Only the answer 1 counts as excluded. A negative answer clears the root id instead, so callers
  // recognise a path outside the roots by root_id 0, and a null relative path becomes an empty
  // string.
  const int ex = fullpath_is_excluded(out->real, ovd, &out->root_id, &rel);
  out->excluded = ex == 1;
  if (ex < 0) out->root_id = 0;
  out->relpath = rel != nullptr ? rel : "";
  return 0;
}

std::string state_text(uint64_t state) {
  char buf[1024];
  describe_item_state(buf, sizeof buf, state);
  return buf;
}
std::string status_text(uint64_t status) {
  char buf[1024];
  describe_client_status(buf, sizeof buf, status);
  return buf;
}

// The number is released as soon as it is stored; from then on the dictionary keeps it alive. The
// other setters follow the same pattern.
void dict_set_u64(BSDictionary* d, const char* key, uint64_t v) {
  auto* n = sr_number_create_u64(v);
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), n);
  basalt::bs_release(n);
}
void dict_set_i64(BSDictionary* d, const char* key, int64_t v) {
  auto* n = sr_number_create_i64(v);
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), n);
  basalt::bs_release(n);
}
void dict_set_str(BSDictionary* d, const char* key, const char* text) {
  basalt::BSString* s = basalt::bs_string_create_with_cstring(nullptr, text);
  // Text that cannot be turned into a string leaves the key out, and the rest of the dictionary is
  // still filled.
  if (s == nullptr) return;
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), s);
  basalt::bs_release(s);
}
BSDictionary* new_dict() {
  return basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                              basalt::BSCallbacks::kValues);
}
// A borrowed pointer, null when the key is absent; callers do not release it.
const void* dict_get(const BSDictionary* d, const char* key) {
  return basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(key));
}

}  // namespace

// ---- Transfer notes ----

void service_note_transfer_begin(ovd_state* ovd, uint64_t item_id) {
  OVLOG_DEBUG("item: 0x%016llx\n", static_cast<unsigned long long>(item_id));
  {
    std::lock_guard<std::mutex> g(ovd->downloads_noted_lock);
    // A repeated begin for the same item stops here. begin(7), begin(7), end(7) takes the counter
    // to 1, leaves it at 1 and brings it back to 0.
    if (!ovd->downloads_noted.insert(item_id).second) return;
  }
  // fetch_add returns the count before the addition, so 0 marks the first of a group of
  // overlapping transfers. Later ones post nothing, and the start is announced under both
  // notification names.
  if (ovd->downloads_in_progress.fetch_add(1) == 0) {
    svc().post_notification(OVServiceNotificationDownloadStarted);
    svc().post_notification(kOVServiceNotificationDownloadStarted);
  }
}

void service_note_transfer_end(ovd_state* ovd, uint64_t item_id) {
  OVLOG_DEBUG("item: 0x%016llx\n", static_cast<unsigned long long>(item_id));
  {
    std::lock_guard<std::mutex> g(ovd->downloads_noted_lock);
    if (ovd->downloads_noted.erase(item_id) == 0) return;
  }
  // fetch_sub returns the count before the subtraction, so 1 marks the last transfer. With items 7
  // and 9 under way, the end of 7 sees 2 and stays silent; the end of 9 sees 1 and posts.
  if (ovd->downloads_in_progress.fetch_sub(1) == 1) {
    svc().post_notification(OVServiceNotificationDownloadCompleted);
    svc().post_notification(kOVServiceNotificationDownloadCompleted);
  }
}

// ---- Quota options ----

namespace {

// False for a value that is not a number or cannot be read as 64 bits. When the cast gives null,
// out keeps what it held, which is why callers start it at 0.
bool read_i64(const void* v, int64_t* out) {
  const omnivel::SRNumber* n = omnivel::sr_number_cast(v);
  return n != nullptr && omnivel::sr_number_get_i64(n, out);
}

}  // namespace

// Applies the limits first and then checks whether usage has crossed the warning limit. Limits,
// usage and peer flags are handled under this_peer's lock; the new change id and rank are taken
// after it is released. An option that is missing or unreadable leaves its value as it was.
void service_set_options(ovd_state* ovd, const BSDictionary* options) {
  if (options == nullptr || ovd->this_peer == nullptr) return;
  peer_state* me = ovd->this_peer;
  bool changed = false;
  std::unique_lock<std::mutex> g(me->lock);
  quota_block& q = ovd->quota;
  if (const void* v = dict_get(options, kOVServiceOptionQuota); v != nullptr) {
    int64_t limit = 0;
    if (!read_i64(v, &limit)) {
      OVLOG_ERR("could not extract the quota\n");
    } else if (static_cast<uint64_t>(limit) != q.limit) {
      changed = true;
      q.limit = static_cast<uint64_t>(limit);
      // A warning limit that still lies between 1 and the quota is kept, any other is moved to the
      // quota. With a warning of 80, lowering the quota to 50 gives 50 and 50. A quota of 0 also
      // sets the warning to 0, which turns the check off.
      if (!(q.limit != 0 && q.warning != 0 && q.warning <= q.limit)) q.warning = q.limit;
    }
  }
  // Handled after the quota, so a request with both ends with the warning it asked for. Starting
  // from 0 and 0, quota 100 first gives 100 and 100, then warning 80 gives 100 and 80.
  if (const void* v = dict_get(options, kOVServiceOptionQuotaWarningLimit); v != nullptr) {
    int64_t warning = 0;
    if (!read_i64(v, &warning)) {
      OVLOG_ERR("could not extract the quota warning limit.\n");
    } else if (static_cast<uint64_t>(warning) != q.warning) {
      changed = true;
      q.warning = static_cast<uint64_t>(warning);
      // Keeps the warning from exceeding the quota. A warning of 0 removes the quota as well; a
      // quota of 50 with a new warning of 80 becomes 80 and 80.
      if (q.warning == 0) {
        q.limit = 0;
      } else if (q.limit < q.warning) {
        q.limit = q.warning;
      }
    }
  }
  // Values equal to the stored ones end here, before the over-quota flags are looked at. The lock
  // is released by its guard.
  if (!changed) return;
  char text[256];
  describe_quota(text, sizeof text, &q);
  OVLOG_DEBUG("ovd quota: %s\n", text);

  const bool nimbrel = (me->flags & kPeerNimbrel) != 0;
  const uint64_t in_use = q.used + q.reserved;
  const bool over = (me->flags & kPeerOverQuota) != 0;
  int transition = 0;  // 1 now over, -1 back under
  // Acts only on a crossing. Used 70 plus reserved 15 makes 85, so a warning of 80 sets the flag
  // and transition 1; if a later change leaves usage above the limit, over is already true and
  // transition stays 0. Usage equal to the limit counts as over.
  if (!over && q.warning != 0 && in_use >= q.warning) {
    me->flags |= kPeerOverQuota | (nimbrel ? kPeerNblOverQuota : 0);
    transition = 1;
  } else if (over && (q.warning == 0 || in_use < q.warning)) {
    me->flags &= ~(kPeerOverQuota | (nimbrel ? kPeerNblOverQuota : 0));
    transition = -1;
  }
  // Released before the calls that take a change id and raise the local rank, so they run without
  // the peer's lock. What they need is already held in the locals nimbrel, transition and text.
  g.unlock();
  if (transition == 0) return;
  // A change id is taken only when this device is itself the kPeerNimbrel peer. Otherwise the log
  // lines below print the id that was stored before.
  if (nimbrel) ovd->nbl_over_quota_change_id = next_change_id(ovd);
  bump_last_valid_local_rank(ovd);
  if (transition > 0) {
    OVLOG_ERR("we're now over quota: %s with change-id 0x%016llx\n", text,
              static_cast<unsigned long long>(ovd->nbl_over_quota_change_id));
  } else {
    OVLOG_DEBUG("we're now back under quota: %s with change-id 0x%016llx\n", text,
                static_cast<unsigned long long>(ovd->nbl_over_quota_change_id));
  }
}

BSDictionary* service_copy_options(ovd_state* ovd) {
  uint64_t limit = 0, warning = 0;
  // Both limits are copied under one hold of the lock, so they belong together. Without a peer
  // record there is no lock to take, and they are read directly.
  if (ovd->this_peer != nullptr) {
    std::lock_guard<std::mutex> g(ovd->this_peer->lock);
    limit = ovd->quota.limit;
    warning = ovd->quota.warning;
  } else {
    limit = ovd->quota.limit;
    warning = ovd->quota.warning;
  }
  BSDictionary* d = new_dict();
  dict_set_u64(d, kOVServiceOptionQuota, limit);
  dict_set_u64(d, kOVServiceOptionQuotaWarningLimit, warning);
  return d;
}

// ---- Paths ----

int service_get_gen_store_path(ovd_state* ovd, const char* path, char* buf, size_t size) {
  resolved_path r;
  if (resolve_path(ovd, path, &r) != 0) {
    OVLOG_ERR("Realpath failed at \"%s\" for path \"%s\"\n", r.real, path);
    return -1;
  }
  if (r.excluded) {
    OVLOG_ERR("path \"%s\" is excluded.  no gen store available\n", r.real);
    return -1;
  }
  uint64_t id = 0;
  // The order of the tests matters: a path outside the roots has root_id 0 and must not reach the
  // lookup. Both cases return -1 without a log line.
  if (r.root_id == 0 || iidb_get_item_id_for_path(&id, ovd, r.root_id, r.relpath, 0) != 0) {
    return -1;
  }
  if (svc().gen_store_path_for_item_id(ovd, id, buf, size) < 0) {
    OVLOG_ERR("couldn't get gen store for item 0x%016llx\n", static_cast<unsigned long long>(id));
    return -1;
  }
  return 0;
}

// Writes relpath and collection_id only when it returns true. The item is read without taking its
// lock, as nothing is changed.
bool service_get_collection_relative_path(ovd_state* ovd, const char* path, std::string* relpath,
                                          uint64_t* collection_id) {
  resolved_path r;
  if (const int err = resolve_path(ovd, path, &r); err != 0) {
    OVLOG_ERR("cannot find realpath for \"%s\" (%s)\n", path, std::strerror(err));
    return false;
  }
  if (r.excluded || r.root_id == 0) {
    OVLOG_DEBUG("Path \"%s\" is excluded, or root_id is 0 (0x%016llx). \n", r.real,
                static_cast<unsigned long long>(r.root_id));
    return false;
  }
  held_item it;
  if (iidb_get_item_for_path(&it.ii, ovd, r.root_id, r.relpath, 0) != 0) {
    OVLOG_DEBUG("Failed to get item for path \"%s\" root_id: 0x%016llx .\n", r.real,
                static_cast<unsigned long long>(r.root_id));
    return false;
  }
  *relpath = r.relpath;
  // The number of memberships decides where the id is kept: none gives 0, exactly one is stored in
  // membership itself, and with two or more the first entry of membership_array is taken.
  const uint32_t total = item_membership_total(&it.ii);
  *collection_id = total == 0 ? 0 : total == 1 ? it.ii.membership : it.ii.membership_array[0];
  return true;
}

// Excluded paths and paths outside the roots are reported only when the caller asked for that bit;
// otherwise the answer is 0, no status. A path that cannot be resolved or looked up gives
// kClientStatusUnavailable, whatever was requested.
uint64_t service_get_requested_path_status(ovd_state* ovd, const char* path, uint64_t requested) {
  resolved_path r;
  if (const int err = resolve_path(ovd, path, &r); err != 0) {
    OVLOG_ERR("cannot find realpath for \"%s\" (%s)\n", path, std::strerror(err));
    return kClientStatusUnavailable;
  }
  if (r.excluded) {
    if ((requested & kClientExcluded) == 0) return 0;
    OVLOG_DEBUG("path '%s' is excluded\n", r.real);
    return kClientExcluded;
  }
  if (r.root_id == 0) {
    if ((requested & kClientNotShared) == 0) return 0;
    OVLOG_DEBUG("can't find root for path '%s'\n", r.real);
    return kClientNotShared;
  }
  uint64_t id = 0, state = 0, total = 0;
  if (iidb_get_aggregate_state_for_path(&id, ovd, r.root_id, r.relpath, &state, &total) != 0) {
    OVLOG_ERR("can't find item for path '%s'\n", r.real);
    return kClientStatusUnavailable;
  }
  uint64_t status = compute_client_status(state, state, requested);
  // The state bits only say that the item is conflicted. The flag is kept only if the db also
  // finds a loser outside the excluded states, so a client is not offered versions that are not
  // here yet.
  if ((status & kClientHasRevisions) != 0) {
    uint64_t excluded = kStateDead | kStateInFtr | kStateSavedConflict;
    // With autodownload on, losers that are not live yet or still need a transfer do not count
    // either, so the flag shows up once one has arrived. With it off they do count.
    if (ovd->autodownload) excluded |= kStateNotLiveYet | kStateNeedsFtr;
    bool has = false;
    if (iidb_original_item_has_losers(ovd, id, excluded, &has) != 0) {
      OVLOG_ERR("can't get loser status for item 0x%016llx at path '%s'\n",
                static_cast<unsigned long long>(id), r.real);
      return kClientStatusUnavailable;
    }
    if (!has) {
      OVLOG_DEBUG(
          "stripping HasRevisions flag for path '%s' as we don't have any loser currently in "
          "the genstore\n",
          r.real);
      status &= ~kClientHasRevisions;
    }
  }
  OVLOG_DEBUG("status is %s aka (%s) at '%s'\n", state_text(state).c_str(),
              status_text(status).c_str(), r.real);
  return status;
}

namespace {

constexpr int kMaxParentDirs = 32;

// Re-creates the folders above ii that are not on disk yet, topmost first.
void make_sure_parents_are_present(ovd_state* ovd, const item_info* ii) {
  // Two passes. The first climbs from the item and collects missing folders from the bottom up;
  // the second walks the list backwards, because mkdir needs the parent to exist. For a/b/c with
  // only a on disk, missing holds c, b and the folders are made as b, then c.
  std::vector<uint64_t> missing;
  uint64_t parent = ii->parent_id;
  while (parent != 0) {
    held_item p;
    p.ii.item_id = parent;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &p.ii, 0) != 0) {
      OVLOG_ERR("can't get parent item 0x%016llx\n", static_cast<unsigned long long>(parent));
      break;
    }
    // The first ancestor that is on disk ends the climb; what lies above it is taken to be
    // present.
    if ((p.ii.state & (kStateNotLiveYet | kStateDataDropped)) == 0) break;
    if ((p.ii.state & kStateRootDir) != 0) {
      OVLOG_DEBUG("reached the root item 0x%016llx\n", static_cast<unsigned long long>(parent));
      break;
    }
    // The climb stops when a 33rd missing folder turns up. The limit also ends it when parent
    // links form a circle.
    if (static_cast<int>(missing.size()) >= kMaxParentDirs) {
      OVLOG_ERR("too many parent directories! (max %d)\n", kMaxParentDirs);
      break;
    }
    missing.push_back(parent);
    parent = p.ii.parent_id;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    held_item p;
    p.ii.item_id = *it;
    // Read again, this time with the item lock, since the state is about to change. Any failure in
    // this pass ends it, because the folders further down need this one.
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &p.ii, IIDB_TAKE_ITEM_LOCK) != 0) break;
    char path[OVD_PATH_MAX];
    if (iidb_get_path_for_item(&p.ii, path, ovd, 0, nullptr, 0) < 0) {
      OVLOG_ERR("can't get path for parent dir 0x%016llx\n", static_cast<unsigned long long>(*it));
      break;
    }
    // Only the owner's bits are used, so a mode of 0755 creates the folder as 0700. A folder that
    // already exists is accepted, and its metadata and state are still brought up to date.
    if (::mkdir(path, p.ii.mode & 0700) != 0 && errno != EEXIST) {
      OVLOG_ERR("failed to make dir in staging area (%s / %s)\n", path, std::strerror(errno));
      break;
    }
    OVLOG_DEBUG("created dir %s\n", path);
    if ((p.ii.state & kStateMeta) != 0) {
      OVLOG_DEBUG("applying dir metadata on 0x%016llx @ %s\n",
                  static_cast<unsigned long long>(*it), path);
      svc().apply_dir_metadata(ovd, &p.ii, path);
    }
    // Cleared only after the folder exists. If a step above ends the pass, the item keeps its
    // missing marks and a later request tries again.
    iidb_update_item_state(ovd, *it, kStateNotLiveYet | kStateDataDropped, 0, 0);
  }
}

// Schedules the fetch of a regular file and marks it force-fetch.
void fetch_file(ovd_state* ovd, item_info* ii) {
  // Changed in the record before scheduling, so that the scheduler sees the item as wanted even
  // while autodownload is off.
  ii->state = (ii->state & ~kStateDataDropped) | kStateForceFetch;
  svc().ftr_schedule_get(ovd, ii, nullptr);
  // The record is looked at again after the scheduling call. If the item is neither in transfer
  // nor staged, the force-fetch mark is saved to the db; otherwise the wish would end with this
  // record.
  if ((ii->state & (kStateInFtr | kStateStaged)) == 0) {
    if (iidb_update_item_state(ovd, ii->item_id, 0, kStateForceFetch, 0) != 0) {
      OVLOG_ERR("failed to make mark item 0x%016llx as force-fetch.\n",
                static_cast<unsigned long long>(ii->item_id));
    }
  }
}

// States in which an item's content is not here in full. A get-data request for an item with none
// of these, and no conflict, is answered as already local.
constexpr uint64_t kNeedsDataStates =
    kStateNotLiveYet | kStateShadowed | kStatePendingFault | kStateFault;

// Collects ids only, so the fetches start after the db iteration is over and not inside it.
// Regular files that need or failed a transfer are taken as well, which gives failed members
// another try. Returning 0 keeps the iteration going.
int collect_pkg_member_cb(void* ctx, item_info* ii) {
  constexpr uint64_t kWanted = kStateNotLiveYet | kStateNeedsFtr | kStateFailedFtr |
                               kStateShadowed | kStatePendingFault | kStateFault;
  if (S_ISREG(ii->mode) && (ii->state & kWanted) != 0) {
    static_cast<std::vector<uint64_t>*>(ctx)->push_back(ii->item_id);
  }
  return 0;
}

// Ten waits of 10 ms, about 100 ms in all. If the package is still being received after that, the
// fetch goes ahead regardless.
constexpr int kPkgBusyWaits = 10;
constexpr auto kPkgBusyWait = std::chrono::milliseconds(10);

void fetch_pkg_contents(ovd_state* ovd, const item_info* pkg) {
  // The sync engine may be applying an update of this very package: give it a moment.
  for (int i = 0; i < kPkgBusyWaits; ++i) {
    {
      // Held for the comparison only and released before the sleep, so the thread receiving the
      // package can take it and finish.
      std::lock_guard<std::mutex> g(ovd->state_lock);
      if (ovd->pkg_txn.root_id != pkg->item_id) break;
    }
    OVLOG_DEBUG("currently processing pkg root 0x%016llx. delaying\n",
                static_cast<unsigned long long>(pkg->item_id));
    std::this_thread::sleep_for(kPkgBusyWait);
  }
  std::vector<uint64_t> ids;
  iidb_iterate_pkg_contents(ovd, pkg->item_id, 0, UINT64_MAX, collect_pkg_member_cb, &ids, 0);
  OVLOG_DEBUG("found %u items in pkg 0x%016llx\n", static_cast<unsigned>(ids.size()),
              static_cast<unsigned long long>(pkg->item_id));
  for (uint64_t id : ids) {
    held_item m;
    m.ii.item_id = id;
    // The item is read afresh, because its state may have changed since the ids were collected.
    // One that cannot be read is skipped, and the others are still fetched.
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &m.ii, 0) != 0) {
      OVLOG_ERR("failed to fetch item 0x%016llx in pkg 0x%016llx\n",
                static_cast<unsigned long long>(id), static_cast<unsigned long long>(pkg->item_id));
      continue;
    }
    if ((m.ii.state & kStateDead) != 0) continue;
    fetch_file(ovd, &m.ii);
  }
  // Removes the mark in the db only; pkg is const, so the caller's record still shows the bit
  // afterwards.
  if ((pkg->state & kStateDataDropped) != 0 &&
      iidb_update_item_state(ovd, pkg->item_id, kStateDataDropped, 0, 0) != 0) {
    OVLOG_ERR("failed to remove data-dropped from the pkg-root 0x%016llx.\n",
              static_cast<unsigned long long>(pkg->item_id));
  }
}

// Fetches the data of the other versions of a conflicted item. The first mask names the states of
// interest, the second the losers to leave out. Staged losers are asked for too, but the loop only
// logs them. A loser that cannot be read does not stop the rest.
void fetch_losers(ovd_state* ovd, const item_info* original) {
  std::vector<uint64_t> ids;
  if (iidb_get_loser_ids_for_original(
          ovd, original->item_id, kStateNotLiveYet | kStateShadowed | kStatePendingFault | kStateStaged,
          kStateOrphan | kStateDead | kStateLacksPerms, &ids, 0) != 0) {
    OVLOG_ERR("iidb_get_conflicted_items_for_original() failed for 0x%016llx\n",
              static_cast<unsigned long long>(original->item_id));
    return;
  }
  for (uint64_t id : ids) {
    held_item l;
    l.ii.item_id = id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &l.ii, 0) != 0) {
      OVLOG_ERR("failed to get loser item 0x%016llx\n", static_cast<unsigned long long>(id));
      continue;
    }
    if ((l.ii.state & kStateStaged) != 0) {
      OVLOG_DEBUG("NOT fetching conflict-loser 0x%016llx (orig: 0x%016llx) because it's staged\n",
                  static_cast<unsigned long long>(id),
                  static_cast<unsigned long long>(original->item_id));
    } else if (S_ISREG(l.ii.mode)) {
      OVLOG_DEBUG("asked to fetch the data for loser 0x%016llx\n",
                  static_cast<unsigned long long>(id));
      // Changes the record in memory only. Unlike fetch_file, this neither sets nor saves a
      // force-fetch mark.
      l.ii.state &= ~kStateDataDropped;
      svc().ftr_schedule_get(ovd, &l.ii, nullptr);
    } else if ((original->state & kStatePkgRoot) != 0) {
      OVLOG_DEBUG("asking to get the contents of conflict loser pkg 0x%016llx\n",
                  static_cast<unsigned long long>(id));
      // A package loser has two parts: its own metadata, scheduled here with force-fetch set, and
      // its member files, fetched by the call after it. Whether losers are treated as packages is
      // decided by the original's state, not the loser's.
      if ((l.ii.state & kStateMeta) != 0) {
        l.ii.state |= kStateForceFetch;
        svc().ftr_schedule_get(ovd, &l.ii, nullptr);
      }
      fetch_pkg_contents(ovd, &l.ii);
    }
  }
}

// Works per peer, not per item: item_id appears only in the log, and transfers of other items with
// the same peers are cancelled too. This device's own record is passed over.
void cancel_all_transfers(ovd_state* ovd, uint64_t item_id) {
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (p == ovd->this_peer) continue;
    OVLOG_DEBUG("cancelling ALL transfers to peer 0x%04x on behalf of 0x%016llx\n", p->alias,
                static_cast<unsigned long long>(item_id));
    uint64_t flags;
    {
      // The flags are copied so that the peer's lock is free again before either cancel routine is
      // called.
      std::lock_guard<std::mutex> g(p->lock);
      flags = p->flags;
    }
    // A real cloud peer has its own cancel routine. An emulated one carries kPeerFakeNbl and is
    // handled by the transfer engine like an ordinary peer.
    if ((flags & kPeerNimbrel) != 0 && (flags & kPeerFakeNbl) == 0) {
      svc().do_nbl_ftr_cancel(p, 1);
    } else {
      svc().ftr_cancel(ovd, p);
    }
  }
}

}  // namespace

// Works in a fixed order: flag edits, one db write, the data fetch and last the cancelling. The
// result carries the ignored and has-revisions bits that this call newly set, so clearing a bit,
// or setting one already set, adds nothing. kClientStatusUnavailable is returned for a path or
// item that cannot be handled.
uint64_t service_set_requested_path_status(ovd_state* ovd, const char* path, uint64_t mask,
                                           bool clear) {
  resolved_path r;
  if (const int err = resolve_path(ovd, path, &r); err != 0) {
    OVLOG_ERR("cannot find realpath for \"%s\" (%s)\n", path, std::strerror(err));
    return kClientStatusUnavailable;
  }
  if (r.excluded) {
    OVLOG_ERR("path \"%s\" is excluded.  no info available\n", r.real);
    return kClientStatusUnavailable;
  }
  if (r.root_id == 0) {
    OVLOG_ERR("file %s is not within a omnivel root\n", r.real);
    return kClientStatusUnavailable;
  }
  uint64_t result = 0;
  bool in_ftr = false;
  uint64_t item_id = 0;
  {
    held_item it;
    // The item lock is taken with the read and kept until held_item goes, so that reading,
    // editing, saving and scheduling work on one state of the item.
    if (iidb_get_item_for_path(&it.ii, ovd, r.root_id, r.relpath, IIDB_TAKE_ITEM_LOCK) != 0) {
      OVLOG_ERR("file %s cannot be found in the db\n", r.real);
      return kClientStatusUnavailable;
    }
    item_info& ii = it.ii;
    item_id = ii.item_id;
    OVLOG_DEBUG("setting status on \"%s\" requested: (%s) (clear: %s)\n", r.real,
                status_text(mask).c_str(), clear ? "yes" : "no");
    // Members of a package are refused, as the package is handled as a whole through its root.
    // Members marked as belonging to a weak package are accepted.
    if ((ii.state & kStateInPkg) != 0 && (ii.state & kStateWeakPkg) == 0) {
      OVLOG_ERR("can't set status on 0x%016llx which is inside of pkg 0x%016llx\n",
                static_cast<unsigned long long>(ii.item_id),
                static_cast<unsigned long long>(ii.pkg_root_id));
      return kClientStatusUnavailable;
    }
    uint64_t changed = 0;
    // Tells whether anything has to be written; changed tells which fields. Each edit below sets
    // both.
    bool counted = false;
    const auto id_text = static_cast<unsigned long long>(ii.item_id);
    if ((mask & kClientIgnored) != 0) {
      if (clear && (ii.state & kStateIgnored) != 0) {
        OVLOG_DEBUG("clearing IGNORED bit on 0x%016llx\n", id_text);
        ii.state &= ~kStateIgnored;
        // The record is refreshed from disk before the item takes part again, since the file may
        // have changed while it was ignored. The fields listed next are then written whether or
        // not a difference was found.
        update_item_fsinfo(ovd, &ii, &changed, nullptr, r.real, nullptr);
        changed |= kFieldChangeId | kFieldFileId | kFieldSize | kFieldChecksum | kFieldState |
                   kFieldModTime | kFieldMode;
        counted = true;
      } else if (!clear && (ii.state & kStateIgnored) == 0) {
        OVLOG_DEBUG("setting IGNORED bit on 0x%016llx\n", id_text);
        ii.state |= kStateIgnored;
        changed |= kFieldChangeId | kFieldState;
        result |= kClientIgnored;
        counted = true;
      }
    }
    if ((mask & kClientHasRevisions) != 0) {
      if (clear && (ii.state & kStateConflicted) != 0) {
        OVLOG_DEBUG("clearing CONFLICTED bit on 0x%016llx\n", id_text);
        ii.state &= ~kStateConflicted;
        changed |= kFieldChangeId | kFieldState;
        counted = true;
      } else if (!clear && (ii.state & kStateConflicted) == 0) {
        OVLOG_DEBUG("setting CONFLICTED bit on 0x%016llx\n", id_text);
        ii.state |= kStateConflicted;
        changed |= kFieldChangeId | kFieldState;
        result |= kClientHasRevisions;
        counted = true;
      }
    }
    // The restriction bits exclude one another, so each step clears the whole group before setting
    // its own. If the mask asks for both embedded and desktop, the desktop step comes later and
    // wins.
    constexpr uint64_t kOnly =
        kStateOnlyEmbedded | kStateOnlyDesktop | kStateOnlyServer | kStateOnlyUnused;
    if ((mask & kClientEmbedded) != 0) {
      OVLOG_DEBUG("asked to mark item 0x%016llx embedded-only\n", id_text);
      ii.state = (ii.state & ~kOnly) | kStateOnlyEmbedded;
      changed |= kFieldChangeId | kFieldState;
      counted = true;
    }
    if ((mask & kClientDesktop) != 0) {
      ii.state = (ii.state & ~kOnly) | kStateOnlyDesktop;
      changed |= kFieldChangeId | kFieldState;
      counted = true;
    }
    if ((mask & kClientDataNotPresent) != 0) {
      OVLOG_DEBUG("asked to drop data on item 0x%016llx\n", id_text);
    }
    const bool get_data = (mask & kClientGetData) != 0;
    // Both bits must be set: the data was to be dropped, but the removal is still pending. Asking
    // for the data calls it off. Only kFieldState is added, so this edit by itself is saved
    // without a new change id.
    if (get_data && (ii.state & (kStateFault | kStateDead)) == 0 &&
        (ii.state & (kStatePendingDelete | kStateDataDropped)) ==
            (kStatePendingDelete | kStateDataDropped)) {
      OVLOG_DEBUG("removing requested fault for item 0x%016llx because we received a get data\n",
                  id_text);
      ii.state &= ~(kStatePendingDelete | kStateDataDropped);
      changed |= kFieldState;
      counted = true;
    }
    if (counted) {
      const bool new_change = (changed & kFieldChangeId) != 0;
      // One id covers all the edits of this call and is taken before the write, because it is
      // stored with them. The last valid change id moves on only after the write succeeded, so it
      // does not name a change the db lacks.
      if (new_change) ii.change_id = next_change_id(ovd);
      if (iidb_update_item(ovd, &ii, changed, 0) == 0 && new_change) {
        set_last_valid_change_id(ovd, ii);
      }
    }
    if (get_data) {
      // A conflicted item goes on even when its own data is all here, because its losers may still
      // need fetching.
      if ((ii.state & kNeedsDataStates) == 0 && (ii.state & kStateConflicted) == 0) {
        OVLOG_ERR("asked to get data for 0x%016llx %s but it should already be local\n", id_text,
                  r.real);
      } else if ((ii.state & kStateDead) != 0) {
        result = kClientStatusUnavailable;
      } else {
        // The folders must exist before a fetched file can be put in its place. Runs while the
        // item lock is held and takes the lock of each missing parent in turn.
        make_sure_parents_are_present(ovd, &ii);
        if ((ii.state & kStateStaged) != 0) {
          OVLOG_DEBUG("NOT fetching item 0x%016llx because it's staged\n", id_text);
        } else if ((ii.state & kNeedsDataStates) != 0) {
          if (S_ISREG(ii.mode) || S_ISLNK(ii.mode)) {
            OVLOG_DEBUG("asked to fetch the data for 0x%016llx\n", id_text);
            fetch_file(ovd, &ii);
          } else if ((ii.state & kStatePkgRoot) != 0) {
            OVLOG_DEBUG("asking to get the contents of pkg 0x%016llx\n", id_text);
            fetch_pkg_contents(ovd, &ii);
            // Tried at once, because a package whose members are all here already has no fetch
            // left to wait for. An answer of 0 only adds a log line.
            if (svc().make_item_live_if_ready(ovd, nullptr, &ii, 0) == 0) {
              OVLOG_DEBUG("all items for 0x%016llx completed and so it should be made live.\n",
                          id_text);
            }
          } else {
            OVLOG_ERR(
                "asked to transfer something that is not a file, symlink or pkg-root (0x%016llx "
                "/ 0x%x)\n",
                id_text, ii.mode);
          }
        }
        // Reached from each branch above, so losers are fetched even when the item itself is
        // staged, already present or of a kind that cannot be transferred.
        fetch_losers(ovd, &ii);
      }
    }
    // Copied out because the record is gone after the closing brace. It is read after the fetch
    // steps, so a transfer that this same call started can count as well.
    in_ftr = (ii.state & kStateInFtr) != 0;
  }  // the item lock goes here
  // Comes after the item lock is released, so the peers' locks are not taken while it is held. An
  // item that was not in transfer cancels nothing.
  if ((mask & kClientCancelTransfers) != 0 && in_ftr) cancel_all_transfers(ovd, item_id);
  return result;
}

// Turns a scan request into a file event for the path, handled as if the file system had reported
// it. The caller gets no result.
void service_scan_path(ovd_state* ovd, const char* path, uint32_t scan_flags) {
  resolved_path r;
  if (const int err = resolve_path(ovd, path, &r); err != 0) {
    OVLOG_ERR("cannot find realpath for \"%s\" (%s)\n", path, std::strerror(err));
    return;
  }
  if (r.excluded) {
    OVLOG_ERR("path \"%s\" is excluded.  no info available\n", r.real);
    return;
  }
  if (r.root_id == 0) {
    OVLOG_ERR("path %s is not within a omnivel root\n", r.real);
    return;
  }
  struct ::stat st {};
  if (::lstat(r.real, &st) != 0) {
    OVLOG_ERR("can't stat %s (%s)\n", r.real, std::strerror(errno));
    return;
  }
  root_info root;
  if (ovd->paths_map == nullptr) return;
  {
    // The mutex is needed for the lookup alone; the scan works on the local root and runs without
    // it.
    std::lock_guard<std::mutex> g(ovd->paths_map->mutex);
    if (find_root_info(ovd, r.root_id, nullptr, &root) != 0) return;
  }
  uint32_t options;
  // The first flag that matches in this order decides, so a request with both the folder and the
  // deep flag gets the plain folder event. With none of them the scan is file-level.
  // kScanStaticRoot is added in all cases.
  if ((scan_flags & kServiceScanDir) != 0) {
    options = 0;
  } else if ((scan_flags & kServiceScanDeep) != 0) {
    options = kScanDeepScan;
  } else if ((scan_flags & kServiceScanFileMeta) != 0) {
    options = kScanFileLevel | kScanMetadataMod;
  } else {
    options = kScanFileLevel;
  }
  options |= kScanStaticRoot;
  // relpath points into r.real, so the distance between them is the length of the root part. If
  // relpath starts at a.txt in /data/docs/a.txt, the distance is 11 and the root is /data/docs/.
  const std::string root_path(r.real, static_cast<size_t>(r.relpath - r.real));
  OVLOG_DEBUG("performing a scan (%s) of %s (root: %s / 0x%016llx; dev %d)\n",
              (scan_flags & kServiceScanDeep) != 0 ? "deep" : "single-file", r.real,
              root_path.c_str(), static_cast<unsigned long long>(r.root_id),
              static_cast<int>(st.st_dev));
  std::string buf(r.real);
  // Only a failed deep scan is tried again, as a file-level event. The buffer is filled anew
  // first, because fsevent gets it writable and may have altered it. The result of the second try
  // is not looked at.
  if (svc().fsevent(ovd, &root, buf.data(), options) != 0 && (options & kScanDeepScan) != 0) {
    OVLOG_ERR("fsevent on '%s' failed.  retrying as a file level event.\n", r.real);
    buf = r.real;
    svc().fsevent(ovd, &root, buf.data(), kScanFileLevel | kScanStaticRoot);
  }
}

// Null means that the path could not be resolved or no list was made. The list from
// get_item_list_for_path belongs to this function and is freed at the end, so a return added
// inside the loop would have to free it too.
BSArray* service_copy_items_for_path(ovd_state* ovd, const char* path, uint32_t flags) {
  char real[OVD_PATH_MAX];
  if (ovd::realpath(path, real, sizeof real) == nullptr) {
    OVLOG_ERR("cannot find realpath for \"%s\" (%s)\n", path, std::strerror(errno));
    return nullptr;
  }
  uint32_t count = 0;
  item_info* list = get_item_list_for_path(
      ovd, real, &count, (flags & kServiceItemsSelf) != 0 ? kItemListFolderItself : 0);
  if (list == nullptr) return nullptr;
  BSArray* out = basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  for (uint32_t i = 0; i < count; ++i) {
    item_info& ii = list[i];
    // local_filename is preferred to filename; an item with neither is listed with an empty name.
    std::string name = ii.local_filename != nullptr ? ii.local_filename
                       : ii.filename != nullptr     ? ii.filename
                                                    : "";
    // A root's name is a path, and clients get its last component: /data/docs/ loses its closing
    // slash and then becomes docs.
    if ((ii.state & kStateRootDir) != 0) {
      while (name.size() > 1 && name.back() == '/') name.pop_back();
      const size_t slash = name.rfind('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
    }
    // Copies, so that the corrections below affect what is reported and not the record.
    uint64_t state = ii.state, size = ii.size;
    if ((ii.state & kStatePkgRoot) != 0 &&
        iidb_get_aggregate_state_for_item_id(ovd, ii.item_id, &state, &size, nullptr, nullptr,
                                             0) != 0) {
      // When a package's combined figures cannot be read, it is listed with no state and size 0,
      // not with the root item's own values.
      state = 0;
      size = 0;
    }
    if ((state & kStateConflicted) != 0 && !is_locally_conflicted(ovd, &ii)) {
      state &= ~kStateConflicted;
    }
    if ((flags & kServiceItemsWithRevisions) != 0) {
      OVLOG_DEBUG("adding in sizes of revisions for 0x%016llx.\n",
                  static_cast<unsigned long long>(ii.item_id));
      std::vector<uint64_t> losers;
      // No state is required and only dead losers are left out. An item of 100 bytes with losers
      // of 40 and 60 is listed with 200; a loser that cannot be read is missing from the sum.
      iidb_get_loser_ids_for_original(ovd, ii.item_id, 0, kStateDead, &losers, 0);
      for (uint64_t lid : losers) {
        held_item l;
        l.ii.item_id = lid;
        if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &l.ii, 0) != 0) {
          OVLOG_ERR("failed to get item size for loser 0x%016llx\n",
                    static_cast<unsigned long long>(lid));
          continue;
        }
        OVLOG_DEBUG("adding in size %lld from loser item 0x%016llx\n",
                    static_cast<long long>(l.ii.size), static_cast<unsigned long long>(lid));
        size += l.ii.size;
      }
    }
    char checksum[64];
    make_checksum_string_from_sha1(ii.checksum, checksum);
    BSDictionary* d = new_dict();
    dict_set_str(d, "ItemName", name.c_str());
    dict_set_u64(d, "ItemStatus", compute_client_status(state, state, ~uint64_t{0}));
    dict_set_u64(d, "ItemSize", size);
    dict_set_i64(d, "ModTime", ii.mtime);
    dict_set_i64(d, "ModeBits", static_cast<int32_t>(ii.mode));
    dict_set_str(d, "Checksum", checksum);
    basalt::bs_array_append_value(out, d);
    basalt::bs_release(d);
  }
  free_item_list(list, count);
  return out;
}

basalt::BSString* service_copy_last_editor_name_for_path(ovd_state* ovd, const char* path) {
  char real[OVD_PATH_MAX];
  if (ovd::realpath(path, real, sizeof real) == nullptr) {
    OVLOG_ERR("cannot find realpath for \"%s\" (%s)\n", path, std::strerror(errno));
    return nullptr;
  }
  held_item it;
  if (item_status_get_item_for_path(ovd, real, &it.ii) != 0) return nullptr;
  char name[256] = {};
  get_computer_name_for_item(ovd, &it.ii, name, sizeof name);
  // A name that could not be found is reported as null, so the caller never gets an empty string.
  if (name[0] == '\0') return nullptr;
  return basalt::bs_string_create_with_cstring(nullptr, name);
}

// ---- Identities ----

bool service_identity_from_value(BSTypeRef value, service_identity* out) {
  // The type is checked before the cast. Each field is checked before out is written, so a bad
  // field leaves out untouched; only an empty user id returns false after filling it.
  if (value == nullptr || basalt::bs_get_type_id(value) != basalt::kBSDictionaryTypeID) return false;
  const auto* d = static_cast<const BSDictionary*>(value);
  int64_t type = 0, rights = 0;
  const void* user = dict_get(d, "userID");
  const void* secret = dict_get(d, "secret");
  // The ranges are checked before the values are narrowed to 32 bits: 4294967295 passes,
  // 4294967296 and -1 do not. The secret may be absent and is then empty, but if present it must
  // be a string.
  if (!read_i64(dict_get(d, "type"), &type) || !read_i64(dict_get(d, "rights"), &rights) ||
      user == nullptr || basalt::bs_get_type_id(user) != basalt::kBSStringTypeID ||
      (secret != nullptr && basalt::bs_get_type_id(secret) != basalt::kBSStringTypeID) ||
      type < 0 || type > UINT32_MAX || rights < 0 || rights > UINT32_MAX) {
    return false;
  }
  out->type = static_cast<uint32_t>(type);
  out->rights = static_cast<uint32_t>(rights);
  out->user_id = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(user));
  out->secret = secret != nullptr
                    ? basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(secret))
                    : "";
  return !out->user_id.empty();
}

// The secret is left out of the dictionary, so a list of identities handed to a client carries
// none.
BSDictionary* service_identity_create_value(const identity& id) {
  BSDictionary* d = new_dict();
  dict_set_i64(d, "type", id.type);
  dict_set_i64(d, "rights", id.rights);
  std::string user(id.user_id.begin(), id.user_id.end());
  // Ids are stored with their closing zero byte, as service_add_identity counts it in. The six
  // stored bytes of guest become the five-letter text again.
  if (!user.empty() && user.back() == '\0') user.pop_back();
  dict_set_str(d, "userID", user.c_str());
  return d;
}

namespace {

// Converts the value; false (logged) when it is not an identity or there is no peer record.
bool identity_for_change(ovd_state* ovd, BSTypeRef value, const char* verb,
                         service_identity* out) {
  if (!service_identity_from_value(value, out)) {
    // The value is not printed: it may carry a secret.
    OVLOG_ERR("trying to %s identity %s but OVIdentityPopulateOVDIdentity failed!\n", verb,
              "(unreadable)");
    return false;
  }
  if (ovd->this_peer == nullptr) {
    OVLOG_ERR("trying to %s identity %s but ovd->this_peer not initialized!\n", verb,
              out->user_id.c_str());
    return false;
  }
  // Adding and removing are limited to password identities, which is why both callers can pass
  // kIdentityPassword as a constant.
  if (out->type != kIdentityPassword) {
    OVLOG_ERR("ignoring identity %s of type %d!\n", out->user_id.c_str(),
              static_cast<int>(out->type));
    return false;
  }
  return true;
}

}  // namespace

void service_add_identity(ovd_state* ovd, BSTypeRef value) {
  service_identity id;
  if (!identity_for_change(ovd, value, "add", &id)) return;
  const uint32_t rights = id.rights | kRightsSetByTrusted;
  // The user id's length includes its closing zero byte, the secret's does not. For guest the size
  // is 6, and removal must pass the same size to name the same entry.
  const int rc = add_identity_to_peer(ovd->this_peer, kIdentityPassword, rights, id.user_id.c_str(),
                                      static_cast<uint32_t>(id.user_id.size() + 1),
                                      id.secret.data(), static_cast<uint32_t>(id.secret.size()),
                                      nullptr, nullptr);
  if (rc != 0) {
    OVLOG_ERR("failed to add identity %s to our identity list.\n", id.user_id.c_str());
  } else {
    OVLOG_DEBUG("added identity %s w/rights 0x%x to our list of identities. Triggering sync\n",
                id.user_id.c_str(), rights);
    // signal_flusher_locked requires state_lock. The pass it asks for lets the new identity take
    // effect without waiting for other activity.
    std::lock_guard<std::mutex> g(ovd->state_lock);
    signal_flusher_locked(ovd);
  }
  // Overwrites this copy of the secret after a successful and a failed add alike, before the
  // string gives its memory back.
  std::fill(id.secret.begin(), id.secret.end(), '\0');
}

void service_remove_identity(ovd_state* ovd, BSTypeRef value) {
  service_identity id;
  if (!identity_for_change(ovd, value, "remove", &id)) return;
  if (remove_identity_from_peer(ovd->this_peer, kIdentityPassword, id.user_id.c_str(),
                                static_cast<uint32_t>(id.user_id.size() + 1)) != 0) {
    OVLOG_ERR("failed to remove identity %s to our identity list.\n", id.user_id.c_str());
  } else {
    OVLOG_DEBUG("removed identity %s to our list of identities\n", id.user_id.c_str());
  }
}

BSArray* service_copy_identities(ovd_state* ovd) {
  if (ovd->this_peer == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(ovd->this_peer->identities_lock);
  // An empty list is reported as null, just like a missing peer record, so callers need only one
  // test for no identities.
  if (ovd->this_peer->identities.empty()) return nullptr;
  BSArray* out = basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  for (const identity& id : ovd->this_peer->identities) {
    BSDictionary* d = service_identity_create_value(id);
    basalt::bs_array_append_value(out, d);
    basalt::bs_release(d);
  }
  return out;
}

// ---- Peers ----

uint64_t peer_info_flags_from_peer_flags(uint64_t flags) {
  // Pairs of public bit and internal flag. The two numberings are independent, so an internal flag
  // may change its value without clients noticing, while the left column must stay as it is.
  static constexpr struct {
    uint64_t pub, peer;
  } kMap[] = {
      {0x1, kPeerNimbrel},       {0x2, kPeerOverQuota},        {0x4, kPeerLowRes},
      {0x8, kPeerLowCapacity},   {0x10, kPeerReadOnly},        {0x20, kPeerStoreEverything},
      {0x40, kPeerLowPower},     {0x80, kPeerEncryptFtr},      {0x200, kPeerInNetwork},
      {0x400, kPeerMe},          {0x800, kPeerNblOverQuota},
  };
  // Bit 0x100 is not in the table because it is the reverse of a flag: it is set when
  // kPeerDisconnected is absent. A connected peer with only kPeerMe and kPeerLowPower gives 0x100,
  // 0x400 and 0x40, together 0x540.
  uint64_t out = (flags & kPeerDisconnected) == 0 ? 0x100 : 0;
  for (const auto& m : kMap) {
    if ((flags & m.peer) != 0) out |= m.pub;
  }
  return out;
}

BSDictionary* copy_peer_info_dict(ovd_state* ovd, peer_state* peer, uint64_t fields) {
  BSDictionary* d = new_dict();
  uint64_t flags;
  std::string name;
  {
    // Flags and name are copied in one hold of the lock, so they match each other, and the
    // dictionary is built without it.
    std::lock_guard<std::mutex> g(peer->lock);
    flags = peer->flags;
    if (peer->computer_name.has_value()) name = *peer->computer_name;
  }
  if ((fields & kPeerInfoFieldUUID) != 0) {
    char text[40];
    uuid_unparse_upper(peer->uuid, text);
    dict_set_str(d, kOVPeerInfoUUID, text);
  }
  if ((fields & kPeerInfoFieldName) != 0) {
    // This device's own record may carry no name, and the daemon's computer_name then fills in.
    // Another peer without a name simply has no name entry.
    if (name.empty() && (flags & kPeerMe) != 0) name = ovd->computer_name;
    if (!name.empty()) dict_set_str(d, kOVPeerInfoName, name.c_str());
  }
  if ((fields & kPeerInfoFieldFlags) != 0) {
    dict_set_u64(d, kOVPeerInfoFlags, peer_info_flags_from_peer_flags(flags));
  }
  return d;
}

BSArray* service_copy_peer_info(ovd_state* ovd, BSTypeRef fields_value) {
  int64_t fields = 0;
  if (!read_i64(fields_value, &fields)) {
    OVLOG_ERR("Could not convert requested flags.\n");
    return nullptr;
  }
  uint16_t max_alias;
  {
    // Takes the highest alias once. Peers that get an alias after this are not in the answer.
    std::lock_guard<std::mutex> g(ovd->alias_lock);
    max_alias = ovd->max_peer_id;
  }
  BSArray* out = basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  // The counter is wider than the 16-bit alias on purpose: with max_alias 65535 a 16-bit counter
  // would wrap to 0 and the loop would not end. Aliases start at 1, and one without a record is
  // logged and skipped.
  for (uint32_t alias = 1; alias <= max_alias; ++alias) {
    peer_state* p = nullptr;
    if (get_peer_for_peer_id(ovd, static_cast<uint16_t>(alias), &p) != 0 || p == nullptr) {
      OVLOG_ERR("could not get peer state for peer-id 0x%04x\n", alias);
      continue;
    }
    BSDictionary* d = copy_peer_info_dict(ovd, p, static_cast<uint64_t>(fields));
    basalt::bs_array_append_value(out, d);
    basalt::bs_release(d);
  }
  return out;
}

// ---- Path rules ----

int service_add_path_rule(ovd_state* ovd, const path_rule* rule) {
  const int rc = add_path_rule(rule, ovd);
  if (rc != 0) {
    OVLOG_ERR("failed to add path rule (type: %d / match: %d / path: \"%s\")\n",
              static_cast<int>(rule->flags), rule->match_kind, rule->path);
  }
  return rc;
}

int service_remove_path_rule(ovd_state* ovd, const path_rule* rule) {
  const int rc = remove_path_rule(rule, ovd);
  if (rc != 0) {
    OVLOG_ERR("failed to remove path rule (type: %d / match: %d / path: \"%s\")\n",
              static_cast<int>(rule->flags), rule->match_kind, rule->path);
  }
  return rc;
}

// ---- Connecting to a host ----

int service_parse_port(const char* text, int* port) {
  // Signs are refused up front because strtoull accepts them and wraps negative numbers:
  // -18446744073709551535 would come out as 81.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') return -1;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the notation: 80 and 0x50 both give 80, while 010 is octal and
  // gives 8.
  const unsigned long long v = std::strtoull(text, &end, 0);
  // errno catches numbers too large for 64 bits, and the end pointer catches trailing text such as
  // 80x. 65535 is the highest port accepted. 0 passes too and is left to the caller; port is
  // written only on success.
  if (errno != 0 || end == text || *end != '\0' || v > 65535) return -1;
  *port = static_cast<int>(v);
  return 0;
}

int service_connect_to_peer(ovd_state* ovd, const BSDictionary* request) {
  const void* host = request != nullptr ? dict_get(request, "hostname") : nullptr;
  const void* port_text = request != nullptr ? dict_get(request, "portnum") : nullptr;
  // The port must arrive as text, not as a number, since service_parse_port does the range check.
  if (host == nullptr || port_text == nullptr ||
      basalt::bs_get_type_id(host) != basalt::kBSStringTypeID ||
      basalt::bs_get_type_id(port_text) != basalt::kBSStringTypeID) {
    OVLOG_ERR("need both a host and a port number to connect to.\n");
    return -1;
  }
  const char* h = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(host));
  const char* p = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(port_text));
  int port = 0;
  if (service_parse_port(p, &port) != 0) {
    OVLOG_ERR("refusing port num \"%s\" for host %s: not a port number\n", p, h);
    return -1;
  }
  if (port == 0) OVLOG_ERR("bad looking port num (0) for host %s\n", h);
  OVLOG_DEBUG("attempting to connect to %s (port %d)\n", h, port);
  // The outcome is not passed on: 0 from this function means that the request was well formed and
  // an attempt was made, not that a connection exists.
  svc().connect_to_host_port(ovd, h, port);
  return 0;
}

// ---- Syncing switch ----

bool service_sync_enabled() {
  // A preference that was never written counts as off.
  auto v = basalt::bs_prefs_get_bool(ovd_prefs_domain(), kPrefSyncEnabled);
  const bool on = v.has_value() && *v;
  OVLOG_INFO(on ? "Syncing is enabled\n" : "Syncing is disabled\n");
  return on;
}

int _service_sync_set(ovd_state* ovd, bool enabled) {
  OVLOG_INFO("%s syncing...\n", enabled ? "Enabling" : "Disabling");
  // Written before the flag is raised, so a thread that sees the flag finds the new value. A null
  // record is allowed and skips only the flag. The result is that of the final synchronize.
  basalt::bs_prefs_set_bool(ovd_prefs_domain(), kPrefSyncEnabled, enabled);
  if (ovd != nullptr) ovd->sync_setting_changed.store(1);
  return ovd_prefs_synchronize();
}

// ---- Conflict versions ----

namespace {

// A generation name from a client names one entry of the item's store: one plain component.
bool plain_name(const std::string& n) {
  // The dot names and a slash would lead out of the one entry meant: v1.txt passes, while .. and
  // a/b are refused. The longest name accepted has 255 bytes.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.size() <= 255;
}

}  // namespace

int service_notify_generations(ovd_state* ovd, const char* original,
                               const std::vector<std::string>& names, int op) {
  // An excluded path or one outside the roots returns 0, since there is nothing to record for it.
  // A path that cannot be resolved, or has no item in the db, returns -1.
  resolved_path r;
  if (resolve_path(ovd, original, &r) != 0) {
    OVLOG_ERR("Realpath failed at \"%s\" for path \"%s\"\n", r.real, original);
    return -1;
  }
  if (r.excluded) {
    OVLOG_DEBUG("path \"%s\" is excluded; nothing more to do.\n", r.real);
    return 0;
  }
  if (r.root_id == 0) {
    OVLOG_DEBUG("File \"%s\" is not within a omnivel root.\n", r.real);
    return 0;
  }
  held_item it;
  if (iidb_get_item_for_path(&it.ii, ovd, r.root_id, r.relpath, 0) != 0) {
    OVLOG_DEBUG("Failed to get item for path \"%s\".\n", r.real);
    return -1;
  }
  int result = 0;
  // One refused or failed name makes the result -1, but the names after it are still handled.
  for (const std::string& name : names) {
    if (!plain_name(name)) {
      OVLOG_ERR("refusing generation name \"%s\"\n", name.c_str());
      result = -1;
      continue;
    }
    if (svc().note_gen_store_change(ovd, name.c_str(), &it.ii, op) != 0) result = -1;
  }
  // Refreshed once after all names, and only if each of them succeeded; an empty list of names
  // also gets here.
  if (result == 0) svc().update_original_item_conflicted_state(ovd, &it.ii);
  return result;
}

void _service_gather_conflict_stats(ovd_state* ovd, const BSArray* keys, BSDictionary* out) {
  // Without a list of keys, each figure is wanted. A key in the list that matches none of the
  // known ones is ignored.
  auto wanted = [keys](const char* key) {
    if (keys == nullptr) return true;
    for (size_t i = 0; i < basalt::bs_array_get_count(keys); ++i) {
      if (basalt::bs_equal(basalt::bs_array_get_value_at_index(keys, i),
                           basalt::bs_string_constant(key))) {
        return true;
      }
    }
    return false;
  };
  // Count and size come from the same query, so it runs once if either is wanted and not at all
  // otherwise. When it fails, its keys stay out of the dictionary and the next group is still
  // tried.
  if (wanted(kOVServiceStatsTotalConflictCount) || wanted(kOVServiceStatsTotalConflictSizeBytes)) {
    uint64_t count = 0, size = 0;
    if (iidb_get_loser_count_and_size(ovd, 0, &count, &size) != 0) {
      OVLOG_ERR("Failed to get loser total count and size from iidb\n");
    } else {
      if (wanted(kOVServiceStatsTotalConflictCount)) {
        dict_set_u64(out, kOVServiceStatsTotalConflictCount, count);
      }
      if (wanted(kOVServiceStatsTotalConflictSizeBytes)) {
        dict_set_u64(out, kOVServiceStatsTotalConflictSizeBytes, size);
      }
    }
  }
  if (wanted(kOVServiceStatsTotalUnresolvedConflictCount) ||
      wanted(kOVServiceStatsTotalUnresolvedConflictSizeBytes)) {
    uint64_t count = 0, size = 0;
    // The same query as above, this time leaving out losers in the saved-conflict state, so that
    // what remains is the unresolved part.
    if (iidb_get_loser_count_and_size(ovd, kStateSavedConflict, &count, &size) != 0) {
      OVLOG_ERR("Failed to get unresolved loser count and size from iidb\n");
    } else {
      if (wanted(kOVServiceStatsTotalUnresolvedConflictCount)) {
        dict_set_u64(out, kOVServiceStatsTotalUnresolvedConflictCount, count);
      }
      if (wanted(kOVServiceStatsTotalUnresolvedConflictSizeBytes)) {
        dict_set_u64(out, kOVServiceStatsTotalUnresolvedConflictSizeBytes, size);
      }
    }
  }
  if (wanted(kOVServiceStatsLocalConflictCount) || wanted(kOVServiceStatsLocalConflictSizeBytes) ||
      wanted(kOVServiceStatsLocalConflictGenstoreCount)) {
    // These figures come from the generation stores on this device, not from the item db, so they
    // can differ from the totals above.
    uint64_t stores = 0, versions = 0, bytes = 0;
    if (svc().gather_gen_store_statistics(ovd, &stores, &versions, &bytes) != 0) {
      OVLOG_ERR("Failed to gather local genstore statistics\n");
      // This is the last group, so nothing else is lost by returning; a group added below would be
      // skipped after a failure here.
      return;
    }
    if (wanted(kOVServiceStatsLocalConflictCount)) {
      dict_set_u64(out, kOVServiceStatsLocalConflictCount, versions);
    }
    if (wanted(kOVServiceStatsLocalConflictSizeBytes)) {
      dict_set_u64(out, kOVServiceStatsLocalConflictSizeBytes, bytes);
    }
    if (wanted(kOVServiceStatsLocalConflictGenstoreCount)) {
      dict_set_u64(out, kOVServiceStatsLocalConflictGenstoreCount, stores);
    }
  }
}

}  // namespace ovd
