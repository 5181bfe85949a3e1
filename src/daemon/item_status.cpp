/*
 * Tells clients about the status of items they registered for, singly or through a container. A
 * note of a changed state or of transfer progress becomes a queued change, and changes without a
 * path merge per item while they wait. A job on the notification queue then loads the item, swaps
 * it for its package root or conflict original, adds up states and bytes, and decides per instance
 * whether to post a message. Registrations, queue, progress and cached aggregates have separate
 * locks; where they nest, registrations_lock comes first, then queue_lock, then one cache lock.
 */
#include "daemon/item_status.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "daemon/notifications.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_queries.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "platform/quenta/queue.h"
#include "port/ovd_files.h"
#include "tracking/genstore.h"
#include "tracking/path_rules.h"

#include "platform/omnivel/log.h"

namespace ovd {

using omnivel::SRClient;

namespace {

std::atomic<item_status_observer> g_observer{nullptr};
std::atomic<item_status_client_observer> g_client_observer{nullptr};
// A plain struct read without a lock, so it may be replaced only while no other thread calls
// through it.
item_status_services g_services = item_status_default_services();

const item_status_services& svc() { return g_services; }

// Bits of the state the db does not keep, carried with a queued change.
constexpr uint64_t kTransientBits = kStateFailedFtr | kStateNotReadyForFtr | kStateScanned |
                                    kStateNeedsRefresh | kStateMoved | kStateUpdated |
                                    kStateFailedUpload;
// Bits whose change matters for a package member: the rest is hidden in its package.
constexpr uint64_t kTransferBits = kStateInFtr | kStateNeedsFtr | kStateFailedFtr | kStateInCloud |
                                   kStateStaged | kStateUploading | kStateFailedUpload;
// Sent when an item cannot be had. As it includes kClientNotShared, send_initial can use that one
// bit to tell that no item was loaded.
constexpr uint64_t kUnavailable = kClientStatusUnavailable | kClientNotShared;

using ull = unsigned long long;

// Made as a temporary inside a log call, its buffer lasts until that call returns. The larger uses
// sit behind debug_on(), which spares the formatting when nothing is logged.
struct state_text {
  char buf[640];
  explicit state_text(uint64_t state) { describe_item_state(buf, sizeof buf, state); }
};
struct status_text {
  char buf[400];
  explicit status_text(uint64_t status) { describe_client_status(buf, sizeof buf, status); }
};

// An item record that frees its fields when it goes.
struct record {
  // Starts zeroed, so the destructor can run even if no item was ever loaded. Copying is ruled out
  // because two records would free the same fields.
  item_info ii{};
  record() = default;
  record(const record&) = delete;
  record& operator=(const record&) = delete;
  ~record() { free_item_info_fields(&ii); }
};

// Client references given back after the registration lock is released: a last reference
// ends the client's connection record, which is no work for under a lock.
struct client_releases {
  std::vector<SRClient*> clients;
  ~client_releases() {
    for (SRClient* c : clients) basalt::bs_release(c);
  }
};

// An instance token as a number for the log: its first 8 bytes, little-endian.
ull token_word(const std::string& token) {
  ull v = 0;
  for (size_t i = 0; i < token.size() && i < 8; ++i)
    v |= ull{static_cast<unsigned char>(token[i])} << (8 * i);
  return v;
}

// Marked by a parent id whose top 16 bits are not all zero and whose part under
// kGenerationParentMask is 1. For such a record hardlink_id names the original.
bool is_conflict_version(const item_info* ii) {
  return (ii->parent_id >> 48) != 0 && (ii->parent_id & kGenerationParentMask) == 1;
}

// A member of a weak package counts as an ordinary item, with notifications of its own.
bool in_package(const item_info* ii) {
  return (ii->state & kStateInPkg) && !(ii->state & kStateWeakPkg);
}

// The package the sync engine is applying right now (0: none).
uint64_t package_being_applied(ovd_state* ovd) {
  // Gives a snapshot: the lock is dropped on return, so the sync engine may have moved on by the
  // time the caller compares the id.
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->pkg_txn.root_id;
}

// Another thread can change owner meanwhile, but the comparison asks only whether this thread is
// the owner. Without an open db the answer is false.
bool db_lock_held_here(ovd_state* ovd) {
  if (!ovd->db) return false;
  pthread_t owner = ovd->db->owner.load();
  return owner != 0 && pthread_equal(owner, pthread_self());
}

int load_by_id(ovd_state* ovd, uint64_t id, item_info* ii, int flags) {
  // The id in the record is the search key. Dead items are loaded too, or a deletion could not be
  // reported, and of the caller's flags only IIDB_LOCK_HELD is passed on.
  ii->item_id = id;
  return svc().get_item(ovd, IIDB_KEY_ITEM_ID, ii, IIDB_WITH_DEAD | (flags & IIDB_LOCK_HELD));
}

// ---- Progress caches (under progress_lock) ----

std::map<uint64_t, int64_t>* by_item(item_status_state* st, int kind) {
  // Null for an unknown kind. The callers test this before they take the lock, and by_root accepts
  // the same kinds, so one test covers both maps.
  if (kind == kTransferDownload) return &st->download_progress_by_item;
  if (kind == kTransferUpload) return &st->upload_progress_by_item;
  return nullptr;
}
std::map<uint64_t, std::map<uint64_t, int64_t>>* by_root(item_status_state* st, int kind) {
  if (kind == kTransferDownload) return &st->download_progress_by_root;
  if (kind == kTransferUpload) return &st->upload_progress_by_root;
  return nullptr;
}
const char* kind_name(int kind) {
  return kind == kTransferDownload ? "download" : kind == kTransferUpload ? "upload" : "UNKNOWN";
}

template <typename Map>
void move_key(Map& m, uint64_t old_id, uint64_t new_id) {
  auto it = m.find(old_id);
  if (it == m.end()) return;
  // The value is moved out before the erase destroys its node. What new_id held before is
  // replaced, not merged.
  auto value = std::move(it->second);
  m.erase(it);
  m[new_id] = std::move(value);
}

void rekey_caches(item_status_state* st, uint64_t old_id, uint64_t new_id) {
  {
    std::lock_guard<std::mutex> g(st->progress_lock);
    for (auto* roots : {&st->download_progress_by_root, &st->upload_progress_by_root}) {
      // An id that is an aggregation root moves as a key with its members intact. Otherwise it may
      // be a member under some root, so the inner maps are searched.
      if (roots->count(old_id) != 0) {
        move_key(*roots, old_id, new_id);
      } else {
        for (auto& [target, items] : *roots) move_key(items, old_id, new_id);
      }
    }
    move_key(st->download_progress_by_item, old_id, new_id);
    move_key(st->upload_progress_by_item, old_id, new_id);
  }
  // The block above has released progress_lock by now, so the two cache locks are not held
  // together.
  std::lock_guard<std::mutex> g(st->cached_aggregates_lock);
  move_key(st->cached_aggregates, old_id, new_id);
}

// Clears the caches when the last registration has gone. Under registrations_lock.
void reset_when_empty(item_status_state* st) {
  if (!st->item_registrations.empty() || !st->container_registrations.empty()) return;
  // The step from 1 to 0 succeeds once per active spell, so the caches are cleared only then.
  // Notes that see active at 0 return early and put nothing new in.
  int expected = 1;
  if (!st->active.compare_exchange_strong(expected, 0)) return;
  {
    std::lock_guard<std::mutex> g(st->progress_lock);
    st->download_progress_by_item.clear();
    st->upload_progress_by_item.clear();
    st->download_progress_by_root.clear();
    st->upload_progress_by_root.clear();
  }
  std::lock_guard<std::mutex> g(st->cached_aggregates_lock);
  st->cached_aggregates.clear();
}

// ---- Registrations (under registrations_lock) ----

item_status_entry& entry_for(item_status_registrations& regs, uint64_t id, SRClient* client,
                             const std::string& instance) {
  item_status_clients& clients = regs[id];
  auto it = clients.find(client);
  if (it == clients.end()) {
    // One reference is taken per id and client, however many instances register. remove_instance
    // gives it back with the last instance, so the two must stay in step.
    basalt::bs_retain(client);
    it = clients.emplace(client, item_status_instances{}).first;
  }
  // A token that is new gets an empty entry here; a known token gives back its present entry,
  // which the caller may overwrite.
  return it->second[instance];
}

// Takes the instance's registration of id out; true when there was one.
bool remove_instance(item_status_registrations& regs, uint64_t id, SRClient* client,
                     const std::string& instance, client_releases* rel) {
  auto it = regs.find(id);
  if (it == regs.end()) return false;
  auto cit = it->second.find(client);
  if (cit == it->second.end()) return false;
  bool removed = cit->second.erase(instance) != 0;
  if (cit->second.empty()) {
    // The reference is handed over, not released. rel must be declared before the lock guard in
    // the caller, so that it is destroyed after the lock is released.
    rel->clients.push_back(cit->first);
    it->second.erase(cit);
  }
  if (it->second.empty()) regs.erase(it);
  return removed;
}

void add_unique(std::vector<SRClient*>* v, SRClient* c) {
  if (std::find(v->begin(), v->end(), c) == v->end()) v->push_back(c);
}

// The bodies of the public aggregate and progress calls, given the record: queued jobs never read
// it through the daemon state, which is cleared while they drain at the end.
void aggregate_status(ovd_state* ovd, item_status_state* st, item_info* ii, bool use_cache,
                      int64_t* downloaded, int64_t* uploaded, int64_t* total);
int64_t transfer_progress(item_status_state* st, uint64_t item_id, int kind, int64_t start);

// ---- Queue ----

void drain_one(ovd_state* ovd, item_status_state* st);

void queue_change(ovd_state* ovd, item_status_state* st, item_status_change change) {
  std::lock_guard<std::mutex> g(st->queue_lock);
  // A drain job is posted when the queue goes from empty to non-empty; drain_one posts the
  // follow-ups. Posting before the push is harmless, as the job needs queue_lock and so cannot
  // look before the change is in.
  if (st->pending_changes.empty())
    quenta::async(st->notification_queue, [ovd, st] { drain_one(ovd, st); });
  if (!change.has_path) {
    auto it = st->pending_by_item.find(change.item_id);
    if (it != st->pending_by_item.end()) {
      // Merges into the waiting change. The extra bits add up, and one real state change clears
      // progress: a progress note followed by a finished transfer gives one delivery that
      // recomputes the aggregate instead of using the cache.
      it->second->extra_state |= change.extra_state;
      if (!change.progress) it->second->progress = false;
      return;
    }
    st->pending_changes.push_back(std::move(change));
    // The index keeps an iterator to the queued change, so the container must keep iterators valid
    // across pushes at the back and removals at the front.
    st->pending_by_item[st->pending_changes.back().item_id] = std::prev(st->pending_changes.end());
    return;
  }
  // A change with a path is a move and is neither merged nor indexed, so two moves in a row are
  // delivered separately, each with its own path.
  st->pending_changes.push_back(std::move(change));
}

// ---- Delivery ----

struct delivery {
  // Borrowed from a record on the stack of do_item_status_change and valid during that one
  // delivery. Its state already holds the aggregate and the transient bits.
  const item_info* target;
  bool progress;
  int64_t downloaded, uploaded, total;
};

// Decides for one instance; the faked transfer states apply to this instance's copy only.
bool decide(ovd_state* ovd, const std::string& token, item_status_entry& entry,
            const delivery& d, uint64_t* sent) {
  const uint64_t mask = entry.interested;
  const uint64_t id = d.target->item_id;
  auto lit = entry.last_states.find(id);
  const bool has_last = lit != entry.last_states.end();
  const uint64_t last = has_last ? lit->second : 0;
  const ull inst = token_word(token);
  uint64_t state = d.target->state;
  // What the instance was last told, worked out again from the stored state under its present
  // mask. Passing last twice leaves out the kClientNew cases that compare a before with an after.
  const uint64_t old = has_last ? compute_client_status(last, last, mask) : 0;
  // Keeps the status steady between two parts of a download. With 300 of 1000 bytes there, the
  // last status downloading and the item waiting for its next transfer, the instance still sees
  // downloading, provided automatic download is on or the fetch is forced.
  if ((old & kClientDownloading) && !(state & kStateInFtr) && (state & kStateNeedsFtr) &&
      d.downloaded < d.total && (ovd->autodownload != 0 || (state & kStateForceFetch))) {
    OVLOG_DEBUG("faking transferring status for item 0x%016llx for instance 0x%llx\n", ull(id),
                inst);
    state |= kStateInFtr;
  }
  if ((old & kClientUploading) && !(state & (kStateUploading | kStateInCloud)) &&
      d.uploaded < d.total) {
    OVLOG_DEBUG("faking upload status for item 0x%016llx for instance 0x%llx\n", ull(id), inst);
    state |= kStateUploading;
  }
  const uint64_t now = compute_client_status(state, last, mask);
  if (debug_on()) {
    OVLOG_DEBUG(
        "Is instance 0x%llx interested in new status (%s) for item 0x%016llx? Was last sent "
        "status (%s), interested in status (%s).\n",
        inst, status_text(now).buf, ull(id), status_text(old).buf, status_text(mask).buf);
  }
  // Some statuses go out even when no bit differs from the last one: a failed download, a move,
  // and progress during a transfer, where the bytes have changed but the bits have not. now holds
  // only bits from the mask, so these exceptions need the matching bit in it.
  const bool interested = ((now ^ old) & mask) != 0 || (now & kClientFailedDownload) ||
                          (d.progress && (now & (kClientDownloading | kClientUploading))) ||
                          (now & kClientMoved);
  if (!interested) return false;
  if (debug_on()) {
    OVLOG_DEBUG("Instance 0x%llx is interested in new status %s for item 0x%016llx\n", inst,
                status_text(now).buf, ull(id));
  }
  *sent = now & mask;
  // Stores the state with any faked transfer bit, which lets the next decision carry the fake on.
  // It is updated only when a status is sent, so later changes are measured against what the
  // instance knows.
  entry.last_states[id] = state;
  return true;
}

// Under registrations_lock: posts one message per client with the instances that take it.
void notify_clients(ovd_state* ovd, item_status_clients& clients, uint64_t registered_id,
                    bool is_container, const delivery& d, const std::string& path,
                    const basalt::BSDictionary* progress) {
  // Instances of one client may get different status bits, but they share one message, one path
  // and one progress dictionary. A client with no interested instance gets no message.
  for (auto& [client, instances] : clients) {
    instance_statuses out;
    for (auto& [token, entry] : instances) {
      uint64_t sent = 0;
      if (decide(ovd, token, entry, d, &sent)) out.emplace_back(token, sent);
    }
    if (!out.empty())
      IPCNotifyItemStatusChanged(ovd, client, out, &registered_id, is_container, path.c_str(),
                                 progress);
  }
}

void do_item_status_change(ovd_state* ovd, item_status_state* st,
                           const item_status_change& change) {
  record item, pkg_root, original;
  // Target points into one of the three records, or is null. All three live until the function
  // returns, which covers the whole delivery.
  item_info* target =
      _get_agg_chain_for_item_id(ovd, change.item_id, 0, &item.ii, &pkg_root.ii, &original.ii);
  if (target == nullptr) return;
  std::string path = change.path;
  if (!change.has_path) {
    char buf[OVD_PATH_MAX];
    if (svc().get_path(target, buf, ovd, 0, nullptr, 0) < 0) {
      OVLOG_ERR("Failed to get path for status change item id 0x%016llx\n",
                ull(target->item_id));
      return;
    }
    path = buf;
  }
  delivery d{target, change.progress, 0, 0, 0};
  // A progress change may use the cached aggregate, while others recompute it. The call also
  // overwrites target->state with the aggregate, so the transient bits can be added only
  // afterwards.
  aggregate_status(ovd, st, target, change.progress, &d.downloaded, &d.uploaded, &d.total);
  target->state |= change.extra_state;
  // The conflict bit survives only if the item is also conflicted locally; otherwise
  // kClientHasRevisions would be reported from the aggregate alone.
  if ((target->state & kStateConflicted) && !svc().locally_conflicted(ovd, target))
    target->state &= ~kStateConflicted;
  if (debug_on()) {
    OVLOG_DEBUG(
        "About to run callbacks for item 0x%016llx, agg state [%s / %s], downloaded %lld / "
        "uploaded %lld / %lld total bytes\n",
        ull(target->item_id), state_text(target->state).buf,
        state_text(target->stored_state).buf, static_cast<long long>(d.downloaded),
        static_cast<long long>(d.uploaded), static_cast<long long>(d.total));
  }
  // The string serves as a test that the path can be represented as text, and is released at once.
  // On failure nothing is posted for this change.
  basalt::BSString* as_text = basalt::bs_string_create_with_cstring(nullptr, path.c_str());
  if (as_text == nullptr) {
    OVLOG_ERR(
        "Failed to create BS string from path \"%s\"; failing to notify clients of status "
        "change for item 0x%016llx parent 0x%016llx\n",
        path.c_str(), ull(target->item_id), ull(target->parent_id));
    return;
  }
  basalt::bs_release(as_text);
  // Computed with a full mask because one progress dictionary serves instances with different
  // masks. The per-instance bits are worked out later in decide.
  const uint64_t full = compute_client_status(target->state, target->stored_state, ~uint64_t{0});
  basalt::BSDictionary* progress =
      notification_dictionary_for_status(full, d.downloaded, d.uploaded, d.total);
  {
    // Taken after the db work above. The messages are posted under it, so registrations and id
    // changes cannot slip in between deciding and posting.
    std::lock_guard<std::mutex> g(st->registrations_lock);
    // The container is looked up by the target's parent, which after the swap is the parent of the
    // package or of the original. A client registered for both container and item can get two
    // messages.
    auto cit = st->container_registrations.find(target->parent_id);
    if (cit != st->container_registrations.end())
      notify_clients(ovd, cit->second, target->parent_id, true, d, path, progress);
    auto iit = st->item_registrations.find(target->item_id);
    if (iit != st->item_registrations.end())
      notify_clients(ovd, iit->second, target->item_id, false, d, path, progress);
  }
  basalt::bs_release(progress);
}

// Handles one change per job. With three changes waiting, the first job posts the second and the
// second the third; the third sees a size of 1 and posts none, and the next queue_change finds the
// queue empty and starts again.
void drain_one(ovd_state* ovd, item_status_state* st) {
  item_status_change change;
  {
    std::lock_guard<std::mutex> g(st->queue_lock);
    if (st->pending_changes.size() > 1)
      quenta::async(st->notification_queue, [ovd, st] { drain_one(ovd, st); });
    if (st->pending_changes.empty()) {
      OVLOG_ERR("Notification queue was unexpectedly empty!\n");
      return;
    }
    auto first = st->pending_changes.begin();
    if (!first->has_path) {
      auto it = st->pending_by_item.find(first->item_id);
      // The index may point at another change for the same id, since note_item_id_change can leave
      // two changes with one id. Comparing the iterators keeps that other entry in place.
      if (it != st->pending_by_item.end() && it->second == first) st->pending_by_item.erase(it);
    }
    change = std::move(*first);
    st->pending_changes.pop_front();
    // Raised under the same lock as the removal, so wait_for_changes cannot find the queue empty
    // while this change is still being delivered.
    ++st->delivering;
  }
  // Runs without queue_lock. Delivery takes registrations_lock, and note_item_id_change takes
  // queue_lock while holding that one; the opposite order here could deadlock.
  do_item_status_change(ovd, st, change);
  std::lock_guard<std::mutex> g(st->queue_lock);
  --st->delivering;
}

void wait_for_changes(item_status_state* st) {
  // One drain is not taken as proof, as a delivery may be under way or new changes may have
  // arrived. The loop ends only when, under the lock, nothing is queued and nothing is being
  // delivered.
  for (;;) {
    quenta::drain(st->notification_queue);
    std::lock_guard<std::mutex> g(st->queue_lock);
    if (st->pending_changes.empty() && st->delivering == 0) return;
  }
}

// Initial status of one item for one instance (under registrations_lock). True when the item
// could be had and the message was posted.
bool send_initial(ovd_state* ovd, SRClient* client, const std::string& instance, uint64_t id,
                  uint64_t mask, item_status_entry* entry) {
  OVLOG_DEBUG("Running initial callbacks for client 0x%p for item 0x%016llx\n",
              static_cast<void*>(client), ull(id));
  record rec;
  char path[OVD_PATH_MAX];
  uint64_t status = kUnavailable;
  int64_t down = 0, up = 0, total = 0;
  if (load_by_id(ovd, id, &rec.ii, 0) == 0 && svc().get_path(&rec.ii, path, ovd, 0, nullptr, 0) >= 0) {
    _GetAggregateStatusForItem(ovd, &rec.ii, false, &down, &up, &total);
    status = compute_client_status(rec.ii.state, 0, mask);
  }
  // The bit is still set only if the item or its path could not be had. The path buffer has no
  // usable content then, so this must come before its first use.
  if (status & kClientNotShared) return false;
  if (debug_on()) {
    OVLOG_DEBUG(
        "Sending instance 0x%llx initial status (%s) for item 0x%016llx, interested in status "
        "(%s).\n",
        token_word(instance), status_text(status).buf, ull(id),
        status_text(mask).buf);
  }
  basalt::BSDictionary* progress = notification_dictionary_for_status(status, down, up, total);
  IPCNotifyItemStatusChanged(ovd, client, {{instance, status & mask}}, &id, false, path, progress);
  basalt::bs_release(progress);
  // The state kept is the aggregate that _GetAggregateStatusForItem wrote into the record, the
  // same kind of value that decide compares later.
  entry->last_states[id] = rec.ii.state;
  return true;
}

void send_initial_children(ovd_state* ovd, SRClient* client, const std::string& instance,
                           uint64_t container_id, uint64_t mask, item_status_entry* entry) {
  OVLOG_DEBUG("Running initial callbacks for client 0x%p for container 0x%016llx\n",
              static_cast<void*>(client), ull(container_id));
  uint32_t count = 0;
  item_info* children = svc().children(ovd, container_id, 0, &count);
  for (uint32_t i = 0; i < count; ++i) {
    item_info* child = &children[i];
    int64_t down = 0, up = 0, total = 0;
    _GetAggregateStatusForItem(ovd, child, false, &down, &up, &total);
    // A previous state of 0 makes a child that is not dead count as new, so an instance that asks
    // for kClientNew gets that bit in its initial status.
    const uint64_t status = compute_client_status(child->state, 0, mask);
    char path[OVD_PATH_MAX];
    if (svc().get_path(child, path, ovd, 0, nullptr, 0) < 0) {
      OVLOG_ERR("Failed to get path for item id 0x%016llx\n", ull(child->item_id));
      // A child without a path is skipped but the registration stays. With no last state stored,
      // its next change is compared with an empty status.
      continue;
    }
    if (debug_on()) {
      OVLOG_DEBUG(
          "Container 0x%016llx: Sending instance 0x%llx initial status (%s) for item 0x%016llx, "
          "interested in status (%s).\n",
          ull(container_id), token_word(instance), status_text(status).buf,
          ull(child->item_id), status_text(mask).buf);
    }
    basalt::BSDictionary* progress = notification_dictionary_for_status(status, down, up, total);
    IPCNotifyItemStatusChanged(ovd, client, {{instance, status & mask}}, &container_id, true,
                               path, progress);
    basalt::bs_release(progress);
    entry->last_states[child->item_id] = child->state;
  }
  if (children != nullptr) free_item_list(children, count);
}

// A path as a client sent it, when it can be one.
bool convertible_path(const std::string& p) {
  // The size must leave room for the terminating zero, and a zero byte inside would cut the path
  // short at c_str(), so that it named another item.
  return !p.empty() && p.size() < OVD_PATH_MAX && p.find('\0') == std::string::npos;
}

}  // namespace

// ---- Status computation ----

uint64_t compute_client_status(uint64_t state, uint64_t previous, uint64_t mask) {
  // Translates state bits into client bits, limited to the mask. The previous state matters only
  // for kClientNew, and through it for kClientUpdated.
  uint64_t r = 0;
  auto put = [&](uint64_t bit, bool cond) {
    if ((mask & bit) && cond) r |= bit;
  };
  put(kClientDataNotPresent, state & (kStatePendingFault | kStateFault));
  put(kClientHasRevisions, state & kStateConflicted);
  put(kClientDownloading, state & kStateInFtr);
  put(kClientFailedDownload, state & kStateFailedFtr);
  put(kClientIgnored, state & kStateIgnored);
  // New means the item came to life since the previous state: it was not live yet, dead or
  // orphaned and is so no longer, or there was no previous state at all and it is not dead.
  const bool is_new = ((previous & kStateNotLiveYet) && !(state & kStateNotLiveYet)) ||
                      (previous == 0 && !(state & kStateDead)) ||
                      ((previous & kStateDead) && !(state & kStateDead)) ||
                      ((previous & kStateOrphan) && !(state & kStateOrphan));
  put(kClientNew, is_new);
  put(kClientCurrent, !(state & (kStateNotLiveYet | kStateInFtr | kStateShadowed | kStateNeedsFtr |
                                 kStateFailedFtr | kStatePendingFault | kStateFault)));
  put(kClientStoredInCloud, state & kStateInCloud);
  put(kClientDeleted, state & kStateDead);
  put(kClientMoved, state & kStateMoved);
  // Reads r, so it must come after the line for kClientNew. A new item is not also called updated,
  // but if the mask leaves out kClientNew, r lacks that bit and updated can be set.
  put(kClientUpdated, (state & kStateUpdated) && !(r & kClientNew));
  put(kClientUploading, state & kStateUploading);
  put(kClientFailedUpload, state & kStateFailedUpload);
  return r;
}

basalt::BSDictionary* notification_dictionary_for_status(uint64_t status, int64_t downloaded,
                                                         int64_t uploaded, int64_t total) {
  // Holds byte counts only for the transfers under way. A downloading item with 300 of 1000 bytes
  // gets the downloaded and total keys; an item at rest gets an empty dictionary. The caller
  // releases it.
  basalt::BSDictionary* d = basalt::bs_dictionary_create_mutable(
      nullptr, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  auto put = [d](const char* key, int64_t v) {
    omnivel::SRNumber* n = omnivel::sr_number_create_i64(v);
    basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), n);
    basalt::bs_release(n);
  };
  if (status & kClientDownloading) put(kOVItemStatusNotificationDownloadedBytesKey, downloaded);
  if (status & kClientUploading) put(kOVItemStatusNotificationUploadedBytesKey, uploaded);
  if (status & (kClientDownloading | kClientUploading))
    put(kOVItemStatusNotificationTotalBytesKey, total);
  return d;
}

// Returns 0 with the id set, or the status bits to report with the id at 0. An excluded path is
// told apart from one outside any synced root, and that from one inside a root with no item.
uint64_t item_status_get_item_id_for_path(ovd_state* ovd, const char* path, uint64_t* item_id) {
  *item_id = 0;
  uint64_t root_id = 0;
  const char* rel = nullptr;
  int excluded = svc().fullpath_is_excluded(path, ovd, &root_id, &rel);
  if (excluded == 1) return kClientExcluded | kClientNotShared;
  if (excluded < 0 || root_id == 0 || rel == nullptr) return kClientNotShared;
  if (svc().item_id_for_path(item_id, ovd, root_id, rel, 0) != 0 || *item_id == 0) {
    *item_id = 0;
    return kUnavailable;
  }
  return 0;
}

uint64_t item_status_get_item_for_path(ovd_state* ovd, const char* path, item_info* ii) {
  uint64_t id = 0;
  uint64_t r = item_status_get_item_id_for_path(ovd, path, &id);
  if (r != 0) return r;
  // The record's old fields are freed first, so the caller must pass an initialised one. If the
  // path had no item, it was left untouched above.
  free_item_info_fields(ii);
  std::memset(ii, 0, sizeof *ii);
  if (load_by_id(ovd, id, ii, 0) != 0) return kUnavailable;
  return 0;
}

namespace {

// A conflict version's status is its original's: loads that into original.
item_info* load_original_of_version(ovd_state* ovd, const item_info* version, uint64_t item_id,
                                    int flags, item_info* original, const char* what) {
  if (load_by_id(ovd, version->hardlink_id, original, flags) != 0) {
    OVLOG_ERR("failed to get %s 0x%016llx of item 0x%016llx\n", what, ull(version->hardlink_id),
              ull(item_id));
    return nullptr;
  }
  OVLOG_DEBUG(
      "repurposed item status notification to run for for original item 0x%016llx of item "
      "0x%016llx in genstore instead of for that item\n",
      ull(original->item_id), ull(item_id));
  return original;
}

}  // namespace

item_info* _get_agg_chain_for_item_id(ovd_state* ovd, uint64_t item_id, int flags,
                                      item_info* item, item_info* pkg_root,
                                      item_info* original) {
  // On success the result points into whichever of the caller's three records applies, so these
  // must outlive it. The records loaded on the way stay filled; note_item_transfer_progress reads
  // item after the call.
  if (load_by_id(ovd, item_id, item, flags) != 0) {
    OVLOG_ERR("Failed to get item for ID 0x%016llx\n", ull(item_id));
    return nullptr;
  }
  // The package is checked before the item's own version mark. A member of a conflict version of a
  // package thus leads through the package root to the original package in one call.
  if (in_package(item)) {
    if (load_by_id(ovd, item->pkg_root_id, pkg_root, flags) != 0) {
      OVLOG_ERR("failed to get pkg root 0x%016llx of item 0x%016llx\n", ull(item->pkg_root_id),
                ull(item_id));
      return nullptr;
    }
    if (is_conflict_version(pkg_root))
      return load_original_of_version(ovd, pkg_root, item_id, flags, original, "original pkg root");
    OVLOG_DEBUG(
        "repurposed item status notification to run for for pkg root 0x%016llx of item "
        "0x%016llx instead of for that item\n",
        ull(pkg_root->item_id), ull(item_id));
    return pkg_root;
  }
  if (is_conflict_version(item))
    return load_original_of_version(ovd, item, item_id, flags, original, "original");
  return item;
}

void _GetAggregateStatusForItem(ovd_state* ovd, item_info* ii, bool use_cache,
                                int64_t* downloaded, int64_t* uploaded, int64_t* total) {
  aggregate_status(ovd, ovd->item_status.get(), ii, use_cache, downloaded, uploaded, total);
}

namespace {

void aggregate_status(ovd_state* ovd, item_status_state* st, item_info* ii, bool use_cache,
                      int64_t* downloaded, int64_t* uploaded, int64_t* total) {
  const uint64_t id = ii->item_id;
  uint64_t state = ii->state;
  // For a single item the size is the total and both byte counts start at 0; they become the full
  // size below if the transfer is over. A package takes its figures from the db instead.
  int64_t t = static_cast<int64_t>(ii->size), d = 0, u = 0;
  auto trace = [&](const char* tag, bool cached) {
    if (!debug_on()) return;
    OVLOG_DEBUG("%s0x%016llx + [%s]: up: %lld, down: %lld; total: %lld; status (%s)\n",
                cached ? "[CACHED] " : "", ull(id), tag, static_cast<long long>(u),
                static_cast<long long>(d), static_cast<long long>(t), state_text(state).buf);
  };
  bool cached = false;
  if (use_cache && st != nullptr) {
    std::lock_guard<std::mutex> g(st->cached_aggregates_lock);
    auto it = st->cached_aggregates.find(id);
    if (it != st->cached_aggregates.end()) {
      state = it->second.state;
      t = it->second.total;
      d = it->second.downloaded;
      u = it->second.uploaded;
      cached = true;
    }
  }
  if (cached) {
    trace("l ", true);
  } else {
    // Not fatal: a progress change without a cached aggregate is logged and then computed from the
    // db like any other.
    if (use_cache) {
      OVLOG_ERR(
          "Failed to get cached item state and total size for item 0x%016llx; did we get a "
          "progress update for an item before it was transferring?\n",
          ull(id));
    }
    if (ii->state & kStatePkgRoot) {
      uint64_t as = 0, at = 0, ap = 0, ac = 0;
      if (svc().aggregate_state(ovd, id, &as, &at, &ap, &ac, 0) != 0) {
        *downloaded = 0;
        *uploaded = 0;
        *total = t;
        // If the package cannot be summed up, both byte counts are 0, and ii->state and the cache
        // stay as they were.
        return;
      }
      state = as;
      t = static_cast<int64_t>(at);
      d = static_cast<int64_t>(ap);
      u = static_cast<int64_t>(ac);
    } else {
      // Content that neither is in transfer, awaits it nor failed counts as fully downloaded.
      // Content in the cloud with no upload running or failed counts as fully uploaded.
      if (!(state & (kStateInFtr | kStateNeedsFtr | kStateFailedFtr))) d = t;
      if ((state & kStateInCloud) && !(state & (kStateUploading | kStateFailedUpload))) u = t;
    }
    trace("  ", false);
    std::vector<uint64_t> losers;
    // Conflict losers are reported under their original, so their bytes and states are added to
    // it. A loser that cannot be read is left out.
    svc().loser_ids(ovd, id, 0, kStateDead, &losers, 0);
    bool all_in_cloud = true;
    for (uint64_t loser : losers) {
      uint64_t ls = 0, lt = 0, lp = 0, lc = 0;
      if (svc().aggregate_state(ovd, loser, &ls, &lt, &lp, &lc, 0) != 0) continue;
      t += static_cast<int64_t>(lt);
      d += static_cast<int64_t>(lp);
      u += static_cast<int64_t>(lc);
      // The other bits join by OR, but kStateInCloud needs everyone: it remains only if the item
      // has it and no loser that was read lacks it. Hence it is masked here and may be cleared
      // after the loop.
      state |= ls & ~kStateInCloud;
      if (!(ls & kStateInCloud)) all_in_cloud = false;
    }
    if (!all_in_cloud) state &= ~kStateInCloud;
    trace("l ", false);
    if (st != nullptr) {
      std::lock_guard<std::mutex> g(st->cached_aggregates_lock);
      // Cached only while a transfer runs, and without the progress of running transfers, which is
      // added below on each call. If progress went into the cache, 250 bytes of progress would
      // count again at the next call.
      if (state & (kStateInFtr | kStateUploading)) {
        st->cached_aggregates[id] = cached_aggregate{state, t, d, u};
      } else {
        st->cached_aggregates.erase(id);
      }
    }
  }
  if (state & kStateInFtr) d = transfer_progress(st, id, kTransferDownload, d);
  if (state & kStateUploading) u = transfer_progress(st, id, kTransferUpload, u);
  trace("lp", cached);
  // The base figures and the progress are read at different times, so their sum can pass the
  // total. With 1200 of 1000 bytes the client is told 1000.
  if (d > t) {
    OVLOG_ERR(
        "Bytes downloaded (%lld) was calculated to be greater than total bytes (%lld) for item "
        "0x%016llx! Capping.",
        static_cast<long long>(d), static_cast<long long>(t), ull(id));
    d = t;
  }
  if (u > t) {
    OVLOG_ERR(
        "Bytes uploaded (%lld) was calculated to be greater than total bytes (%lld) for item "
        "0x%016llx! Capping.",
        static_cast<long long>(u), static_cast<long long>(t), ull(id));
    u = t;
  }
  // The caller's record now carries the aggregate state. stored_state is left alone, and
  // do_item_status_change uses it as the previous state.
  ii->state = state;
  *downloaded = d;
  *uploaded = u;
  *total = t;
}

int64_t transfer_progress(item_status_state* st, uint64_t item_id, int kind, int64_t start) {
  OVLOG_DEBUG("Gathering cached %s progress for item 0x%016llx.\n", kind_name(kind),
              ull(item_id));
  if (st == nullptr || by_item(st, kind) == nullptr) return start;
  int64_t sum = start;
  std::lock_guard<std::mutex> g(st->progress_lock);
  auto* roots = by_root(st, kind);
  auto rit = roots->find(item_id);
  if (rit != roots->end()) {
    // Adds the members filed under this root, then the item's own bytes. With a start of 500,
    // members at 100 and 50 and nothing of its own, the result is 650.
    for (const auto& [member, bytes] : rit->second) {
      OVLOG_DEBUG("Adding in %lld bytes for transferring item 0x%016llx\n",
                  static_cast<long long>(bytes), ull(member));
      sum += bytes;
    }
  }
  auto* items = by_item(st, kind);
  auto iit = items->find(item_id);
  if (iit != items->end()) sum += iit->second;
  return sum;
}

}  // namespace

void _SetTransferProgressForItem(ovd_state* ovd, uint64_t item_id, uint64_t target_id, int kind,
                                 int64_t bytes) {
  OVLOG_DEBUG("Setting cached %s progress for item 0x%016llx / aggregation root 0x%016llx.\n",
              kind_name(kind), ull(item_id), ull(target_id));
  item_status_state* st = ovd->item_status.get();
  if (st == nullptr || by_item(st, kind) == nullptr) return;
  std::lock_guard<std::mutex> g(st->progress_lock);
  // An item that is its own target is filed only by item. Filed under both, its 250 bytes would be
  // added twice by transfer_progress. Values are running totals that replace the last one, not
  // increments.
  if (item_id != target_id) (*by_root(st, kind))[target_id][item_id] = bytes;
  (*by_item(st, kind))[item_id] = bytes;
}

int64_t _GetTransferProgressForItem(ovd_state* ovd, uint64_t item_id, int kind, int64_t start) {
  return transfer_progress(ovd->item_status.get(), item_id, kind, start);
}

void _RemoveTransferProgressForItem(ovd_state* ovd, uint64_t item_id, int kind) {
  OVLOG_DEBUG("Clearing cached %s progress for item 0x%016llx.\n", kind_name(kind), ull(item_id));
  item_status_state* st = ovd->item_status.get();
  if (st == nullptr || by_item(st, kind) == nullptr) return;
  std::lock_guard<std::mutex> g(st->progress_lock);
  auto* roots = by_root(st, kind);
  // The caller gives no root, so the item is removed from whichever roots list it. Roots left
  // empty are dropped as well.
  for (auto it = roots->begin(); it != roots->end();) {
    it->second.erase(item_id);
    it = it->second.empty() ? roots->erase(it) : std::next(it);
  }
  by_item(st, kind)->erase(item_id);
}

// ---- Services ----

item_status_services item_status_default_services() {
  // Filled only with function addresses, so the static g_services can be initialised from it
  // before anything else is set up.
  item_status_services s{};
  s.get_item = iidb_get_item;
  s.get_path = iidb_get_path_for_item;
  s.aggregate_state = iidb_get_aggregate_state_for_item_id;
  s.loser_ids = iidb_get_loser_ids_for_original;
  s.locally_conflicted = is_locally_conflicted;
  s.children = get_children_of_parent_id;
  s.fullpath_is_excluded = fullpath_is_excluded;
  s.item_id_for_path = iidb_get_item_id_for_path;
  s.move_gen_store = move_gen_store_for_id_remap;
  return s;
}

const item_status_services& item_status_current_services() { return g_services; }

void item_status_set_services(const item_status_services* services) {
  g_services = services ? *services : item_status_default_services();
}

// ---- Life ----

void item_status_state_deleter::operator()(item_status_state* st) const noexcept {
  // The queue is null when item_status_init failed to create it. Otherwise the queued jobs use st
  // directly and must be finished before it is deleted.
  if (st->notification_queue != nullptr) {
    wait_for_changes(st);
    quenta::queue_release(st->notification_queue);
  }
  for (auto* regs : {&st->item_registrations, &st->container_registrations}) {
    for (auto& [id, clients] : *regs) {
      // One release per id and client, matching the one reference that entry_for took.
      for (auto& [client, instances] : clients) basalt::bs_release(client);
    }
  }
  delete st;
}

int item_status_init(ovd_state* ovd) {
  // A second call does nothing. The state is built aside and moved in at the end, so after a
  // failure ovd->item_status is still null and the other functions treat it as not set up.
  if (ovd->item_status) return 0;
  if (client_notify_init(ovd) != 0) return -1;
  std::unique_ptr<item_status_state, item_status_state_deleter> st(new item_status_state);
  st->notification_queue = quenta::queue_create("com.zarvin.ovd.item_status.notificationQueue");
  if (st->notification_queue == nullptr) {
    OVLOG_ERR("could not create the item status notification queue\n");
    return -1;
  }
  ovd->item_status = std::move(st);
  return 0;
}

void item_status_wait_for_deliveries(ovd_state* ovd) {
  // The queue goes first, as its deliveries produce the client messages that the second wait
  // covers.
  if (ovd->item_status) wait_for_changes(ovd->item_status.get());
  client_notify_wait(ovd);
}

// ---- Registrations ----

void register_items_for_status(ovd_state* ovd, SRClient* client, const std::string& instance,
                               bool is_container,
                               const std::vector<std::pair<uint64_t, uint64_t>>& items,
                               std::vector<std::pair<uint64_t, uint64_t>>* accepted) {
  OVLOG_DEBUG("registering items for status: %zu items\n", items.size());
  accepted->clear();
  item_status_state* st = ovd->item_status.get();
  if (st == nullptr) {
    OVLOG_ERR("item status was never set up: no registration taken\n");
    return;
  }
  if (items.empty()) return;
  // Declared before the lock guard so that it is destroyed after it, which puts the releases
  // outside the lock.
  client_releases rel;
  std::lock_guard<std::mutex> g(st->registrations_lock);
  int expected = 0;
  // Set before the initial statuses are gathered, so a change noted meanwhile is queued rather
  // than dropped. Its delivery waits for registrations_lock and comes after the initial message.
  // If active was 1 already, nothing happens.
  st->active.compare_exchange_strong(expected, 1);
  item_status_registrations& regs =
      is_container ? st->container_registrations : st->item_registrations;
  for (const auto& [id, mask] : items) {
    if (id == 0) {
      OVLOG_ERR("Failed to get item ID from BSNumber\n");
      continue;
    }
    item_status_entry& entry = entry_for(regs, id, client, instance);
    // Registering again replaces the mask and forgets the last states. For an id listed twice in
    // one call, the later mask stands.
    entry = item_status_entry{mask, {}};
    if (is_container) {
      // A container is accepted even if it has no children or some have no path, whereas a single
      // item must be loadable.
      send_initial_children(ovd, client, instance, id, mask, &entry);
      accepted->emplace_back(id, mask);
    } else if (send_initial(ovd, client, instance, id, mask, &entry)) {
      accepted->emplace_back(id, mask);
    } else {
      // The entry was made before the item was tried, so it is taken out again. An earlier
      // registration of the same instance for this id goes with it.
      remove_instance(regs, id, client, instance, &rel);
    }
  }
  // If no item was accepted and no older registration exists, this turns active off again.
  reset_when_empty(st);
}

int register_paths_for_status(ovd_state* ovd, SRClient* client, const std::string& instance,
                              bool is_container,
                              const std::vector<std::pair<std::string, uint64_t>>& paths,
                              std::vector<std::pair<uint64_t, uint64_t>>* accepted) {
  OVLOG_DEBUG("registering paths for status: %zu paths\n", paths.size());
  accepted->clear();
  std::vector<std::pair<uint64_t, uint64_t>> items;
  for (const auto& [path, mask] : paths) {
    uint64_t id = 0;
    uint64_t result = convertible_path(path)
                          ? item_status_get_item_id_for_path(ovd, path.c_str(), &id)
                          : kUnavailable;
    if (result == 0) {
      items.emplace_back(id, mask);
      continue;
    }
    // A path that leads to no item gets one message with the reason and no id, since there is
    // nothing to register. The bits are sent without applying the mask.
    basalt::BSDictionary* progress = notification_dictionary_for_status(result, 0, 0, 0);
    IPCNotifyItemStatusChanged(ovd, client, {{instance, result}}, nullptr, is_container,
                               path.c_str(), progress);
    basalt::bs_release(progress);
  }
  // ENOENT means that no path led to an item. With at least one the result is 0, even if the item
  // is then refused, so accepted tells what was registered.
  if (items.empty()) return ENOENT;
  register_items_for_status(ovd, client, instance, is_container, items, accepted);
  return 0;
}

void unregister_items_for_status(ovd_state* ovd, SRClient* client, const std::string& instance,
                                 bool is_container, const std::vector<uint64_t>& ids,
                                 std::vector<uint64_t>* removed) {
  OVLOG_DEBUG("unregistering items for status: %zu items\n", ids.size());
  removed->clear();
  item_status_state* st = ovd->item_status.get();
  if (st == nullptr) return;
  client_releases rel;
  std::lock_guard<std::mutex> g(st->registrations_lock);
  item_status_registrations& regs =
      is_container ? st->container_registrations : st->item_registrations;
  for (uint64_t id : ids) {
    // Only ids that this instance had registered are reported, so unknown ids and repeats in the
    // list are left out.
    if (remove_instance(regs, id, client, instance, &rel)) removed->push_back(id);
  }
  reset_when_empty(st);
}

void unregister_paths_for_status(ovd_state* ovd, SRClient* client, const std::string& instance,
                                 bool is_container, const std::vector<std::string>& paths,
                                 std::vector<uint64_t>* removed) {
  OVLOG_DEBUG("unregistering paths for status: %zu paths\n", paths.size());
  std::vector<uint64_t> ids;
  for (const std::string& path : paths) {
    if (!convertible_path(path)) {
      OVLOG_ERR("Failed to get filesystem representation from path.\n");
      continue;
    }
    uint64_t id = 0;
    // The path is resolved as it stands now. If the item has since moved or gone, the registration
    // cannot be found this way and has to be removed by id.
    if (item_status_get_item_id_for_path(ovd, path.c_str(), &id) != 0) {
      OVLOG_ERR("Failed to get item id for path.\n");
      continue;
    }
    ids.push_back(id);
  }
  unregister_items_for_status(ovd, client, instance, is_container, ids, removed);
}

void item_status_remove_client(ovd_state* ovd, SRClient* client) {
  item_status_client_observer o = g_client_observer.load();
  // The observer is told before the state is looked at, so it hears of the client even if item
  // status was never set up.
  if (o != nullptr) o(ovd, client);
  item_status_state* st = ovd->item_status.get();
  if (st == nullptr) return;
  client_releases rel;
  std::lock_guard<std::mutex> g(st->registrations_lock);
  // Registrations are keyed by id and not by client, so both maps are searched in full. One
  // reference is collected for each id under which the client is found.
  for (auto* regs : {&st->container_registrations, &st->item_registrations}) {
    for (auto it = regs->begin(); it != regs->end();) {
      auto cit = it->second.find(client);
      if (cit != it->second.end()) {
        rel.clients.push_back(cit->first);
        it->second.erase(cit);
      }
      it = it->second.empty() ? regs->erase(it) : std::next(it);
    }
  }
  reset_when_empty(st);
}

// ---- Notes ----

void note_item_status_change(ovd_state* ovd, const item_info* ii, int flags) {
  item_status_observer o = g_observer.load();
  if (o != nullptr) o(ovd, ii, flags);
  item_status_state* st = ovd->item_status.get();
  // The usual early way out: without registrations a note costs no more than the observer call and
  // this check.
  if (st == nullptr || st->active.load() == 0) return;
  const uint64_t stored = ii->stored_state;
  const uint64_t state = ii->state;
  if (debug_on()) {
    OVLOG_DEBUG("item 0x%016llx s:%s orig-s:%s\n", ull(ii->item_id), state_text(state).buf,
                state_text(stored).buf);
  }
  // The transfer ended or failed, so its running bytes go. Left in place, they would still be
  // added to a package whose other members are in transfer, on top of what the db then counts for
  // this one.
  if ((stored & kStateInFtr) && (!(state & kStateInFtr) || (state & kStateFailedFtr)))
    _RemoveTransferProgressForItem(ovd, ii->item_id, kTransferDownload);
  if ((stored & kStateUploading) && (!(state & kStateUploading) || (state & kStateFailedUpload)))
    _RemoveTransferProgressForItem(ovd, ii->item_id, kTransferUpload);
  if (in_package(ii)) {
    const uint64_t applying = package_being_applied(ovd);
    // While a package is being applied its members change one by one, and reporting each would
    // show it half done. The progress entries were cleared above, so that step is not skipped.
    if (applying != 0 && applying == ii->pkg_root_id) {
      OVLOG_DEBUG(
          "Skipping notifications for item 0x%016llx because it's in the package currently "
          "being updated (0x%016llx)\n",
          ull(ii->item_id), ull(applying));
      return;
    }
    if (((stored ^ state) & kTransferBits) == 0) {
      OVLOG_DEBUG(
          "Skipping item status change for item 0x%016llx because it's in a package and the "
          "state related to transferring has not changed.\n",
          ull(ii->item_id));
      return;
    }
  }
  item_status_change change;
  change.item_id = ii->item_id;
  // The delivery loads the item from the db again later, so these bits would be lost unless they
  // travel with the change.
  change.extra_state = state & kTransientBits;
  if (state & kStateMoved) {
    OVLOG_DEBUG("item 0x%016llx moved (parent: 0x%016llx name: %s)\n", ull(ii->item_id),
                ull(ii->parent_id), ii->filename ? ii->filename : "(none)");
    // Taken before the queue lock: no db call is made under it.
    char buf[OVD_PATH_MAX];
    // The path is taken now, so the message names the place of this move even if the item moves
    // again before delivery. IIDB_LOCK_HELD is passed on because the caller may already hold the
    // db lock.
    if (svc().get_path(ii, buf, ovd, 0, nullptr, flags & IIDB_LOCK_HELD) < 0) {
      OVLOG_ERR("Failed to get path for status change item id 0x%016llx\n", ull(ii->item_id));
      return;
    }
    change.has_path = true;
    change.path = buf;
  }
  queue_change(ovd, st, std::move(change));
}

void note_item_transfer_progress(ovd_state* ovd, uint64_t item_id, int kind, int flags,
                                 double fraction) {
  item_status_state* st = ovd->item_status.get();
  if (st == nullptr || st->active.load() == 0) return;
  OVLOG_DEBUG("Called for item 0x%016llx, %s progress %f\n", ull(item_id), kind_name(kind),
              fraction);
  if (kind != kTransferDownload && kind != kTransferUpload) return;
  record item, pkg_root, original;
  item_info* target =
      _get_agg_chain_for_item_id(ovd, item_id, flags, &item.ii, &pkg_root.ii, &original.ii);
  if (target == nullptr) return;
  // Checks the item itself and not target, whose state is that of the package or the original.
  // Late progress for a finished transfer is thus dropped before it reaches the cache.
  if (kind == kTransferUpload && !(item.ii.state & kStateUploading)) {
    OVLOG_ERR("Got upload progress for item 0x%016llx but it wasn't marked as uploading!\n",
              ull(item_id));
    return;
  }
  if (kind == kTransferDownload && !(item.ii.state & kStateInFtr)) {
    OVLOG_ERR("Got download progress for item 0x%016llx but it wasn't marked as transferring!\n",
              ull(item_id));
    return;
  }
  // The fraction becomes bytes of this item: 0.25 of 1000 gives 250. A package adds up such
  // figures from its members.
  const int64_t bytes = static_cast<int64_t>(static_cast<double>(item.ii.size) * fraction);
  // Stored before the package check below, so progress made while the package is being applied
  // still counts in the next status that is sent.
  _SetTransferProgressForItem(ovd, item_id, target->item_id, kind, bytes);
  if (in_package(&item.ii)) {
    const uint64_t applying = package_being_applied(ovd);
    if (applying != 0 && applying == item.ii.pkg_root_id) {
      OVLOG_DEBUG(
          "Skipping notifications for item 0x%016llx because it's in the package currently "
          "being updated (0x%016llx)\n",
          ull(item_id), ull(applying));
      return;
    }
  }
  item_status_change change;
  // Queued under the item's own id, not the target's; the delivery looks up the target again.
  // Progress for several members of one package is therefore merged per member.
  change.item_id = item_id;
  change.progress = true;
  queue_change(ovd, st, std::move(change));
}

int note_item_id_change(ovd_state* ovd, uint64_t old_id, uint64_t new_id) {
  if (old_id == new_id) return 0;
  // Holders of registrations_lock make db calls, as send_initial does. Waiting for that lock with
  // the db lock held could deadlock, so the call is refused before anything is changed.
  if (db_lock_held_here(ovd)) {
    OVLOG_ERR("item id change 0x%016llx -> 0x%016llx noted with the db lock held; ignored\n",
              ull(old_id), ull(new_id));
    return EDEADLK;
  }
  // A failure here is logged and the rest goes on, since registrations and caches must follow the
  // new id in any case.
  if (svc().move_gen_store(ovd, old_id, new_id) != 0)
    OVLOG_ERR("Couldn't remap the client_managed genstore. Possibly lost generations\n");
  item_status_state* st = ovd->item_status.get();
  if (st == nullptr) return 0;
  // Both locks are held to the end, so neither a delivery nor a new note sees some of the tables
  // under the old id and others under the new.
  std::lock_guard<std::mutex> rg(st->registrations_lock);
  std::lock_guard<std::mutex> qg(st->queue_lock);
  rekey_caches(st, old_id, new_id);

  std::vector<SRClient*> told;
  // Moves the registrations of old_id to new_id, merging with any already there.
  auto move_registrations = [&](item_status_registrations& regs) {
    auto it = regs.find(old_id);
    if (it == regs.end()) return;
    item_status_clients moved = std::move(it->second);
    regs.erase(it);
    item_status_clients& dst = regs[new_id];
    for (auto& [client, instances] : moved) {
      // A client with both container and item registrations for the old id is told once. These
      // pointers carry no reference; the registrations keep the clients alive while the lock is
      // held.
      add_unique(&told, client);
      auto [dit, inserted] = dst.try_emplace(client);
      // dst holds its own reference already: this one is never the last.
      if (!inserted) basalt::bs_release(client);
      // If the same token was registered under both ids, the entry from the old id wins, with its
      // mask and last states.
      for (auto& [token, entry] : instances) dit->second[token] = std::move(entry);
    }
  };
  auto rekey_last = [&](item_status_clients& clients) {
    for (auto& [client, instances] : clients) {
      for (auto& [token, entry] : instances) move_key(entry.last_states, old_id, new_id);
    }
  };
  move_registrations(st->container_registrations);
  // An item can be among the last states of its container's entry, filed under another id, so the
  // entries of all containers are searched. Item registrations hold last states for their own id,
  // so only new_id's need it.
  for (auto& [id, clients] : st->container_registrations) rekey_last(clients);
  move_registrations(st->item_registrations);
  auto iit = st->item_registrations.find(new_id);
  if (iit != st->item_registrations.end()) rekey_last(iit->second);
  // Posted while registrations_lock is held, so a client's message about the new id goes out
  // before a status delivery can use that id.
  for (SRClient* c : told) IPCNotifyItemIDChanged(ovd, c, old_id, new_id);

  auto pit = st->pending_by_item.find(old_id);
  if (pit != st->pending_by_item.end()) {
    // Only the key changes; the change stays in its place in the queue. If new_id already has a
    // waiting change, emplace keeps that one in the index and this one is delivered by itself.
    auto rec = pit->second;
    st->pending_by_item.erase(pit);
    st->pending_by_item.emplace(new_id, rec);
  }
  // Goes through the whole queue because changes with a path are not in the index.
  for (item_status_change& c : st->pending_changes) {
    if (c.item_id == old_id) c.item_id = new_id;
  }
  return 0;
}

void set_item_status_observer(item_status_observer observer) { g_observer.store(observer); }

void set_item_status_remove_client_observer(item_status_client_observer observer) {
  g_client_observer.store(observer);
}

}  // namespace ovd
