/*
 * Answers the set queries from the item cache, so that the db is asked only when the cache cannot
 * tell. Each query takes the db lock and reads the cache's keys in a probe; all but the rank-range
 * query run it under a shared miss rule that flushes, fetches and probes a second time. The
 * iterations first gather private copies of the matching records, put them in the query's order
 * where the source list is not in it yet, and only then run the callback. A probe therefore
 * reports a miss before it adds any copy: the second run appends to the same list.
 */
#include "itemdb/iiproxy_queries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iiproxy.h"
#include "itemdb/iiproxy_internal.h"
#include "platform/omnivel/log.h"
#include "tracking/item_lock.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using omnivel::kLogDebug;
using omnivel::kLogErr;
using omnivel::kLogNotice;

// An item counts as pending from the need for a transfer through the transfer itself to its
// failure.
constexpr uint64_t kPendingFtrStates = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
// Leaves out kStateInFtr: the by-state iteration hands over items that still need a transfer, not
// those already in one.
constexpr uint64_t kNeedingFtr = kStateNeedsFtr | kStateFailedFtr;
// Upper bound on the items one by-state preparation asks for, so a served iteration may show only
// part of the items in that state.
constexpr uint32_t kStateFetchMax = 16;

// Copies handed to a callback: the cache may change while it runs.
class copies {
 public:
  copies() = default;
  // Every element owns its fields and the destructor frees them; a second list with the same
  // pointers would free them twice.
  copies(const copies&) = delete;
  copies& operator=(const copies&) = delete;
  ~copies() {
    for (item_info& ii : list_) free_item_info_fields(&ii);
  }
  // False when the copy could not be made.
  bool add(const iiproxy_record* rec) {
    try {
      // The empty element goes in first and is filled in place, so a failed allocation leaves no
      // filled record without an owner.
      list_.push_back(item_info{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (iiproxy_copy_out(rec, &list_.back()) != kIiproxyServed) {
      // A failed copy has already released its fields, so dropping the slot is enough and the list
      // keeps only complete copies.
      list_.pop_back();
      return false;
    }
    return true;
  }
  std::vector<item_info>& list() { return list_; }

 private:
  std::vector<item_info> list_;
};

// A null name sorts as an empty one. The id settles equal names, as with a tombstone beside its
// live item: "a" with id 5 comes before "a" with id 9.
bool by_name(const item_info& a, const item_info& b) {
  int c = std::strcmp(a.filename ? a.filename : "", b.filename ? b.filename : "");
  return c != 0 ? c < 0 : a.item_id < b.item_id;
}

// Runs probe; on a miss flushes, queues with queue, fetches and runs it once more.
template <typename Probe, typename Queue>
int with_miss_rule(ovd_state* ovd, Probe&& probe, Queue&& queue, const char* routine) {
  // The probe runs at most twice, so it must reset or leave untouched whatever it writes outside
  // itself before it reports a miss. A second miss is returned as it is, which sends the caller to
  // the db after the flush.
  int a = probe();
  if (a != kIiproxyNeedsFetch) return a;
  OVLOG_DIAG_AS(routine, kLogDebug, "gracefully handling cache miss\n");
  if (iiproxy_refetch(ovd, queue) != 0) return kIiproxyFailure;
  return probe();
}

void release_record(item_info* ii) {
  free_item_info_fields(ii);
  // Zeroing drops the freed pointers, so the caller may release the record again without harm.
  std::memset(ii, 0, sizeof *ii);
}

}  // namespace

int iiproxy_lookup_match_for_item(ovd_state* ovd, uint64_t item_id, uint64_t parent_id,
                                  const char* filename, item_info* by_id, item_info* by_path,
                                  int flags) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  // The item lock comes before the db lock, as on the db's own way.
  if ((flags & IIDB_ITER_TAKE_ITEM_LOCK) && !(flags & IIDB_LOCK_HELD) && by_id->lock == nullptr) {
    // take_item_lock is given only the record, so the id travels in by_id for the call and is
    // cleared again afterwards.
    by_id->item_id = item_id;
    int lrc = take_item_lock(ovd, by_id);
    by_id->item_id = 0;
    if (lrc != 0) return kIiproxyFailure;
  }
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  const iiproxy_record* id_rec = nullptr;
  const iiproxy_record* path_rec = nullptr;
  auto probe = [&]() -> int {
    // The fetch between two probes may replace records, so pointers from the first run must not
    // survive into the second.
    id_rec = nullptr;
    path_rec = nullptr;
    // With create, an unknown id gets a key marked needs-fetch. That mark is what the refetch
    // loads, which is why the queue step below has nothing to add.
    iiproxy_id_key* k = iiproxy_id_entry(c, item_id, true, __func__);
    if (k == nullptr) return kIiproxyFailure;
    if (k->needs_fetch) return kIiproxyNeedsFetch;
    // May be null: the id was fetched and no item has it. The answer is still served, and by_id
    // gets no data.
    id_rec = k->rec.get();
    if (filename == nullptr) return kIiproxyServed;
    iiproxy_name_key* n = iiproxy_name_entry(c, parent_id, filename, true, __func__);
    if (n == nullptr) return kIiproxyFailure;
    // A name key lives inside its parent key, so the parent exists once n does. Looking it up
    // without create also adds no key that could move n.
    const iiproxy_parent_key* p = iiproxy_parent_entry(c, parent_id, false, __func__);
    // Once the parent's children are all loaded, the tombstones are known too, and the name need
    // not be complete by itself.
    if (!n->complete && p->needs_fetch) {
      // A tombstone the cache has not seen may lie under the name.
      n->needs_fetch = true;
      return kIiproxyNeedsFetch;
    }
    if (n->needs_fetch) return kIiproxyNeedsFetch;
    // Every item at the place but the one with the id; a live one over a dead one.
    std::vector<const iiproxy_record*> at;
    if (n->rec != nullptr) at.push_back(n->rec);
    // Extras have no name key of their own, so they are matched by comparing names; a nameless
    // remap entry never matches.
    for (const iiproxy_record* e : p->extras)
      if (e->ii.filename != nullptr && std::strcmp(e->ii.filename, filename) == 0) at.push_back(e);
    for (const iiproxy_record* r : at) {
      // The item asked for by id often sits at this very place; it belongs in by_id and is no
      // rival for the path.
      if (r->ii.item_id == item_id) continue;
      if (path_rec == nullptr) {
        path_rec = r;
        continue;
      }
      // With live 12 and tombstones 7 and 9, 12 is taken first and stays, since a dead one never
      // displaces a live one. With only tombstones 9 and 7, in that order, 7 replaces 9 for its
      // lower id.
      const bool have_live = !(path_rec->ii.state & kStateDead);
      const bool r_live = !(r->ii.state & kStateDead);
      if (have_live && r_live) {
        OVLOG_DIAG_AS("iiproxy_lookup_match_for_item", kLogErr,
                      "two matches by path for item-id 0x%016llx\n", ull{item_id});
        return kIiproxyFailure;
      }
      // The db keeps the first of two tombstones, in id order.
      if (r_live || (!have_live && r->ii.item_id < path_rec->ii.item_id)) path_rec = r;
    }
    return kIiproxyServed;
  };
  int a = with_miss_rule(ovd, probe, [] { return 0; }, __func__);
  if (a == kIiproxyServed) {
    // iiproxy_copy_out zeroes its target first, which would lose the item lock in by_id. The lock
    // is set aside and put back on both ways out; on failure it must be back before release_record
    // runs.
    item_lock_record* held = by_id->lock;
    by_id->lock = nullptr;
    if ((id_rec != nullptr && iiproxy_copy_out(id_rec, by_id) != kIiproxyServed) ||
        (path_rec != nullptr && iiproxy_copy_out(path_rec, by_path) != kIiproxyServed)) {
      by_id->lock = held;
      a = kIiproxyFailure;
    } else {
      by_id->lock = held;
      return kIiproxyServed;
    }
  }
  if (a == kIiproxyFailure) {
    // As the db's way leaves them: nothing, and no item lock held.
    release_record(by_id);
    release_record(by_path);
  }
  // A needs-fetch answer skips the release, so an item lock taken above stays in by_id for the db
  // query that follows.
  return a;
}

int iiproxy_iterate_collection_roots(ovd_state* ovd, uint64_t collection_id, iidb_root_cb cb,
                                     void* ctx, int) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  if (collection_id == 0) {
    // Every root of every collection: the db answers, once it holds what the cache changed.
    if (iiproxy_flush_locked(ovd) != 0) return kIiproxyFailure;
    return kIiproxyNeedsFetch;
  }
  copies out;
  auto probe = [&]() -> int {
    // Made with create, so an unknown collection is marked needs-fetch and loaded by the refetch
    // without a queue step.
    iiproxy_list_key* k = iiproxy_list_entry(&c->cols, collection_id, true, __func__);
    if (k == nullptr) return kIiproxyFailure;
    if (k->needs_fetch) return kIiproxyNeedsFetch;
    for (const iiproxy_record* rec : k->recs) {
      // A root inside another root of the collection is reached through that one.
      if (rec->ii.parent_id != 0) {
        // If root 5 holds root 8 and both are in the collection, 8 is skipped here. The lookup
        // creates nothing: a parent the cache does not know leaves the record in the result as a
        // root.
        iiproxy_id_key* pk = iiproxy_id_entry(c, rec->ii.parent_id, false, __func__);
        if (pk != nullptr && pk->rec && item_is_in_collection(&pk->rec->ii, collection_id))
          continue;
      }
      if (!out.add(rec)) return kIiproxyFailure;
    }
    return kIiproxyServed;
  };
  int a = with_miss_rule(ovd, probe, [] { return 0; }, __func__);
  if (a != kIiproxyServed) return a;
  std::vector<item_info>& list = out.list();
  // Equal local filenames keep the order of the collection's list.
  std::stable_sort(list.begin(), list.end(), [](const item_info& x, const item_info& y) {
    return std::strcmp(x.local_filename ? x.local_filename : "",
                       y.local_filename ? y.local_filename : "") < 0;
  });
  for (item_info& ii : list) {
    // A stop by the callback still answers served; any other answer could make the caller run the
    // query again on the db.
    if (cb(ovd, &ii, ctx) != 0) {
      OVLOG_DEBUG("iteration interrupted by callback\n");
      break;
    }
  }
  return kIiproxyServed;
}

int iiproxy_iterate_children(ovd_state* ovd, uint64_t parent_id, iidb_item_cb cb, void* ctx,
                             int flags) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  copies out;
  auto probe = [&]() -> int {
    const iiproxy_parent_key* p = iiproxy_parent_entry(c, parent_id, false, __func__);
    // Nothing is created here, since a parent key alone would not bring in the children; the queue
    // step asks for all descendants instead.
    if (p == nullptr || p->needs_fetch) return kIiproxyNeedsFetch;
    // One name still waiting makes the list incomplete even when the parent itself is loaded. All
    // names are checked before the first copy is taken.
    for (const iiproxy_name_key& n : p->names)
      if (n.needs_fetch) return kIiproxyNeedsFetch;
    auto take = [&](const iiproxy_record* rec) {
      const item_info& ii = rec->ii;
      // Returning true means "go on": a skipped record is no failure, only a failed copy is.
      if (ii.item_id == 0 || ii.change_id == 0) return true;
      if ((ii.state & kStateDead) && !(flags & IIDB_ITER_WITH_DEAD)) return true;
      return out.add(rec);
    };
    for (const iiproxy_name_key& n : p->names)
      if (n.rec != nullptr && !take(n.rec)) return kIiproxyFailure;
    for (const iiproxy_record* e : p->extras)
      if (!take(e)) return kIiproxyFailure;
    return kIiproxyServed;
  };
  int a = with_miss_rule(
      ovd, probe, [&] { return iiproxy_prepare_fetch_all_descendants(ovd, parent_id); }, __func__);
  if (a != kIiproxyServed) return a;
  std::vector<item_info>& list = out.list();
  // Names come in order, but the extras were appended behind them. Names a and c with a tombstone
  // a give a, c, a, which the sort turns into a, a, c.
  std::stable_sort(list.begin(), list.end(), by_name);
  for (item_info& ii : list) {
    // Read before the call, because the callback gets a writable copy and may change its id.
    const uint64_t id = ii.item_id;
    if (cb(ctx, &ii) != 0) {
      OVLOG_DEBUG("iteration stopped by caller after 0x%016llx\n", ull{id});
      break;
    }
  }
  return kIiproxyServed;
}

int iiproxy_iterate_pkg_contents(ovd_state* ovd, uint64_t pkg_root_id, uint64_t low_rank,
                                 uint64_t high_rank, iidb_item_cb cb, void* ctx) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  copies out;
  auto probe = [&]() -> int {
    iiproxy_list_key* k = iiproxy_list_entry(&c->pkgs, pkg_root_id, false, __func__);
    if (k == nullptr || k->needs_fetch) return kIiproxyNeedsFetch;
    for (const iiproxy_record* rec : k->recs) {
      // Null slots are members that left. The list can also lag behind a record whose package
      // changed, so the record's own pkg_root_id decides.
      if (rec == nullptr || rec->ii.item_id == 0 || rec->ii.pkg_root_id != pkg_root_id) continue;
      const uint64_t r = rec->ii.local_rank;
      // The members the db gives: low < rank <= high.
      if (r <= low_rank || r > high_rank) continue;
      if (!out.add(rec)) return kIiproxyFailure;
    }
    return kIiproxyServed;
  };
  int a = with_miss_rule(
      ovd, probe,
      [&] { return pkg_root_id == 0 ? 0 : iiproxy_prepare_fetch_by_pkg_id(ovd, pkg_root_id); },
      __func__);
  if (a != kIiproxyServed) return a;
  std::vector<item_info>& list = out.list();
  // The id breaks ties between equal ranks, which keeps the order fixed although std::sort is not
  // stable.
  std::sort(list.begin(), list.end(), [](const item_info& x, const item_info& y) {
    return x.local_rank != y.local_rank ? x.local_rank < y.local_rank : x.item_id < y.item_id;
  });
  for (item_info& ii : list) {
    const uint64_t id = ii.item_id;
    if (cb(ctx, &ii) != 0) {
      OVLOG_DEBUG("iteration stopped by caller after 0x%016llx\n", ull{id});
      break;
    }
  }
  return kIiproxyServed;
}

int iiproxy_get_pending_ftr_in_pkg(ovd_state* ovd, uint64_t pkg_root_id, uint64_t* item_id) {
  *item_id = 0;
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  auto probe = [&]() -> int {
    // The first pending member in list order is enough, so no copies are made. Served with
    // *item_id left at 0 means that no cached member is pending.
    iiproxy_list_key* k = iiproxy_list_entry(&c->pkgs, pkg_root_id, false, __func__);
    if (k == nullptr || k->needs_fetch) {
      OVLOG_DIAG_AS("iiproxy_get_pending_ftr_in_pkg", kLogErr, "pkg 0x%016llx was not fetched\n",
                    ull{pkg_root_id});
      return kIiproxyNeedsFetch;
    }
    for (const iiproxy_record* rec : k->recs) {
      if (rec == nullptr || rec->ii.item_id == 0 || rec->ii.pkg_root_id != pkg_root_id) continue;
      if (rec->ii.state & kPendingFtrStates) {
        OVLOG_DIAG_AS("iiproxy_get_pending_ftr_in_pkg", kLogDebug,
                      "item 0x%016llx is still pending transfer in pkg 0x%016llx\n",
                      ull{rec->ii.item_id}, ull{pkg_root_id});
        *item_id = rec->ii.item_id;
        break;
      }
    }
    return kIiproxyServed;
  };
  return with_miss_rule(
      ovd, probe,
      [&] { return pkg_root_id == 0 ? 0 : iiproxy_prepare_fetch_by_pkg_id(ovd, pkg_root_id); },
      __func__);
}

int iiproxy_iterate_by_state(ovd_state* ovd, uint64_t bits, iidb_item_cb cb, void* ctx) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  copies out;
  char names[512] = "";
  describe_item_state(names, sizeof names, bits);
  auto probe = [&]() -> int {
    const iiproxy_state_map* map = nullptr;
    for (const iiproxy_state_map& m : c->state_maps)
      if (m.mask == bits) map = &m;
    if (map == nullptr) return kIiproxyNeedsFetch;
    const std::vector<uint64_t> ids = map->ids;
    for (uint64_t id : ids) {
      iiproxy_id_key* k = iiproxy_id_entry(c, id, false, __func__);
      // An id whose record is no longer cached is passed over rather than treated as a miss.
      if (k == nullptr || !k->rec) continue;
      if (!(k->rec->ii.state & kNeedingFtr)) {
        OVLOG_DIAG_AS("iiproxy_iterate_by_state", kLogErr,
                      "inconsistent state in iiproxy state_map\n");
        continue;
      }
      if (!out.add(k->rec.get())) return kIiproxyFailure;
    }
    return kIiproxyServed;
  };
  int a = with_miss_rule(
      ovd, probe,
      [&] {
        int r = iiproxy_prepare_fetch_by_state(ovd, bits, kStateFetchMax);
        // EALREADY means the state is prepared already, which is as good as success here; any
        // other non-zero result ends the query as a failure.
        return r == EALREADY ? 0 : r;
      },
      __func__);
  if (a != kIiproxyServed) return a;
  unsigned n = 0;
  // No sort is needed: the map's ids are ascending and the copies were made in that order.
  for (item_info& ii : out.list()) {
    OVLOG_DEBUG("iteration by state %s: result %u is 0x%016llx\n", names, n, ull{ii.item_id});
    // Counted before the call, so a stop at the second item logs "result 1" and then "after 2
    // callbacks".
    ++n;
    if (cb(ctx, &ii) != 0) {
      OVLOG_DEBUG("iteration interrupted by client after %u callbacks\n", n);
      break;
    }
  }
  return kIiproxyServed;
}

int iiproxy_iterate_changes_in_local_range(ovd_state* ovd, uint64_t low_rank,
                                           uint64_t high_rank, iidb_item_cb cb, void* ctx) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  // The cache is complete only from the lowest fetched rank upwards. With that at 100, a low rank
  // of 99 goes to the db and 100 is served. It starts at the highest value, so before any fetch
  // nearly every range is left to the db.
  if (low_rank < c->min_local_rank_fetched) {
    OVLOG_NOTICE("This is a cache_miss because %llu < %llu\n", ull{low_rank},
                 ull{c->min_local_rank_fetched});
    // The db answers this one: it must hold what the message changed so far.
    if (iiproxy_flush_locked(ovd) != 0) return kIiproxyFailure;
    return kIiproxyNeedsFetch;
  }
  const uint64_t high = high_rank == 0 ? ~0ULL : high_rank;
  // Finds the first entry above low_rank, which relies on the index being sorted by rank. For
  // ranks 5, 8, 8, 12 with low 5 and high 8, it starts at the first 8, takes both and stops at 12.
  auto at = std::upper_bound(
      c->ranks.begin(), c->ranks.end(), low_rank,
      [](uint64_t r, const iiproxy_rank_entry& e) { return r < e.local_rank; });
  OVLOG_DEBUG("Will iterate local ranks from %u to %u\n",
              static_cast<unsigned>(at - c->ranks.begin()), static_cast<unsigned>(c->ranks.size()));
  copies out;
  for (; at != c->ranks.end(); ++at) {
    if (at->local_rank > high) {
      // Nothing above the high rank is handed over, as the db does.
      OVLOG_DEBUG("Interrupting because %llu > %llu\n", ull{at->local_rank}, ull{high});
      break;
    }
    const iiproxy_record* rec = record_of(at->record);
    if (rec->ii.state & kStateRemapEntry) {
      OVLOG_DEBUG("skipping remap entry 0x%016llx\n", ull{rec->ii.item_id});
      continue;
    }
    // Package members are left out here; iiproxy_iterate_pkg_contents is the query that lists
    // them.
    if (rec->ii.pkg_root_id != 0) {
      OVLOG_DEBUG("ignoring item inside a package 0x%016llx\n", ull{rec->ii.item_id});
      continue;
    }
    if (!out.add(rec)) {
      OVLOG_NOTICE("copy_item_info_data failed\n");
      // The callback has not run yet at this point, so a failure never follows a partly delivered
      // range.
      return kIiproxyFailure;
    }
  }
  // The copies are already in rank order, taken straight from the index.
  for (item_info& ii : out.list()) {
    OVLOG_DEBUG("Iterating on 0x%016llx\n", ull{ii.item_id});
    if (cb(ctx, &ii) != 0) {
      OVLOG_DEBUG("iteration interrupted by callback\n");
      break;
    }
  }
  return kIiproxyServed;
}

}  // namespace ovd
