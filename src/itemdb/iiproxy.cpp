/*
 * Keeps copies of item rows in memory in front of the db and gathers changes until they are
 * written back together. An id key owns its record; the name, group and rank indexes hold plain
 * pointers to it, so a change must take the record out by its old values and file it again by the
 * new ones. Asking for an unknown key marks it, and the next fetch loads the marked keys in one
 * pass. Fetch and flush read the cache through an iterator whose phases run in a fixed order. The
 * db lock guards the cache, and calls may nest in the thread holding it.
 */
#include "itemdb/iiproxy.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_fetch.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iiproxy_internal.h"
#include "platform/omnivel/log.h"
#include "tracking/checksum.h"
#include "port/metadata_blob.h"
#include "sync/id_counters.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using omnivel::kLogDebug;
using omnivel::kLogErr;

// Limits for the state maps of iiproxy_prepare_fetch_pending: once a map holds this many ids,
// state_map_add ignores further ones.
constexpr uint32_t kPendingFtrMax = 16;
constexpr uint32_t kPendingPkgRootMax = 1000;
constexpr uint64_t kBlobFields = kFieldEaSize | kFieldBlob;
// State bits that decide whether a record answers for its name.
constexpr uint64_t kNameStates = kStateDead | kParentNameExcludedStates;

bool is_live(const item_info* ii) { return !(ii->state & kStateDead); }
// Rows the db never finds by parent and name, nor among a folder's children.
bool is_child(const item_info* ii) { return !(ii->state & kParentNameExcludedStates); }

const char* name_or_empty(const char* s) { return s ? s : ""; }

// Grows a vector when it is full: by step entries while small, then by half of what it holds,
// so that a message of thousands of items does not move its arrays a thousand times. False
// (logged) when memory runs out.
template <typename T>
bool make_room(std::vector<T>* v, size_t step, const char* routine) {
  if (v->size() < v->capacity()) return true;
  try {
    // With step 4 the room asked for goes 4, 8, 12, then 18 and 27, as half the capacity overtakes
    // the step; with step 1 it goes 1, 2, 3, 4, 6. After a true result the next single insertion
    // needs no memory, so callers make room before they change anything.
    v->reserve(std::max(v->capacity() + step, v->capacity() + v->capacity() / 2));
  } catch (const std::bad_alloc&) {
    OVLOG_DIAG_AS(routine, kLogErr, "*alloc failed (%s)\n", std::strerror(ENOMEM));
    return false;
  }
  return true;
}

void refresh_last_db_item_id(ovd_state* ovd, iiproxy* c) {
  // state_lock is taken here while the flush and fetch paths hold the db lock, so no code may take
  // the two in the opposite order.
  std::lock_guard<std::mutex> g(ovd->state_lock);
  const uint64_t counter = ovd->max_change_id;
  // The id just below the counter counts as the last one the db may hold. A counter without
  // counter bits gives 0, which parent_is_fresh takes as unknown.
  c->last_db_item_id = (counter & kIdCounterLimit) == 0 ? 0 : counter - 1;
}

// A parent made by this device after the db was last read: nothing under it can be stored.
bool parent_is_fresh(const iiproxy* c, uint64_t parent_id) {
  // Only ids with the same top 16 bits can be compared. With a last id of 0x0003000000000010,
  // parent 0x0003000000000011 is fresh, 0x0003000000000010 is not, and a parent starting with
  // 0x0004 never is.
  const uint64_t last = c->last_db_item_id;
  return last != 0 && (parent_id >> 48) == (last >> 48) && parent_id > last;
}

// ---- Names and children ----

// Of two items under one name, the one the db's lookup finds: a live one over a dead one, else
// the lower id (the order of the db's index).
bool answers_before(const item_info* a, const item_info* b) {
  // A live item 9 comes before a dead item 4, while of two dead or two live items 4 and 9, item 4
  // comes first.
  if (is_live(a) != is_live(b)) return is_live(a);
  return a->item_id < b->item_id;
}

// Where a record stands under its parent: the name key it answers for, or an extra.
void unlist_name(iiproxy* c, iiproxy_record* rec, bool known_absent, const char* routine) {
  // The key is looked up by the parent and name the record holds now, so this must run before
  // either of them changes.
  iiproxy_parent_key* p = iiproxy_parent_entry(c, rec->ii.parent_id, false, routine);
  if (p == nullptr) return;
  auto ex = std::find(p->extras.begin(), p->extras.end(), rec);
  // An extra does not answer for its name, so taking it out leaves the name key as it is.
  if (ex != p->extras.end()) {
    p->extras.erase(ex);
    return;
  }
  if (rec->ii.filename == nullptr) return;
  iiproxy_name_key* k = iiproxy_name_entry(c, rec->ii.parent_id, rec->ii.filename, false, routine);
  if (k == nullptr || k->rec != rec) return;
  // A tombstone kept beside it under the same name answers for the name from now on.
  iiproxy_record* heir = nullptr;
  for (iiproxy_record* e : p->extras) {
    if (e->ii.filename != nullptr && k->filename == e->ii.filename &&
        (heir == nullptr || answers_before(&e->ii, &heir->ii)))
      heir = e;
  }
  if (heir != nullptr) {
    p->extras.erase(std::find(p->extras.begin(), p->extras.end(), heir));
    k->rec = heir;
    // Unless every row under the name is known, the db may hold one that comes first.
    if (!k->complete && p->needs_fetch) k->needs_fetch = true;
    return;
  }
  k->rec = nullptr;
  // A name left by a rename may still be held in the db by an item the cache has not seen.
  k->needs_fetch = !known_absent;
}

// Files the record under its parent. 0; 1 when another live item already answered for the name
// (with prefer_new the record takes the name over, else it stays an extra); -1 on a failure.
int list_name(iiproxy* c, iiproxy_record* rec, bool prefer_new, const char* routine,
              iiproxy_record** other = nullptr) {
  // Records in an excluded state are not filed, which counts as success.
  if (!is_child(&rec->ii)) return 0;
  // Without a name there is no key to answer for; the record is still one of the parent's
  // children, so it goes to the extras.
  if (rec->ii.filename == nullptr) {
    iiproxy_parent_key* p = iiproxy_parent_entry(c, rec->ii.parent_id, true, routine);
    if (p == nullptr || !make_room(&p->extras, 4, routine)) return -1;
    p->extras.push_back(rec);
    return 0;
  }
  iiproxy_name_key* k = iiproxy_name_entry(c, rec->ii.parent_id, rec->ii.filename, true, routine);
  if (k == nullptr) return -1;
  if (k->rec == rec) return 0;
  iiproxy_parent_key* p = iiproxy_parent_entry(c, rec->ii.parent_id, false, routine);
  if (p == nullptr || !make_room(&p->extras, 4, routine)) return -1;
  if (k->rec == nullptr) {
    k->rec = rec;
    // A live item answers for its name; a tombstone only until the db says otherwise.
    if (is_live(&rec->ii)) k->needs_fetch = false;
    return 0;
  }
  iiproxy_record* held = k->rec;
  if (other != nullptr) *other = held;
  const bool held_live = is_live(&held->ii);
  const bool rec_live = is_live(&rec->ii);
  int result = held_live && rec_live ? 1 : 0;
  // Two live items under one name: the newcomer of an insert wins (as the write-back will have
  // it), a row from the db does not.
  const bool take = held_live && rec_live ? prefer_new : answers_before(&rec->ii, &held->ii);
  // With a live holder 5 and a live newcomer 9, prefer_new alone decides. A live newcomer replaces
  // a dead holder, and a dead one stays an extra beside a live holder. The loser is kept as an
  // extra, where unlist_name can find it as the heir.
  if (take) {
    p->extras.push_back(held);
    k->rec = rec;
    if (rec_live) k->needs_fetch = false;
  } else {
    p->extras.push_back(rec);
  }
  return result;
}

// ---- Package and collection lists ----

void unlist_groups(iiproxy* c, iiproxy_record* rec, const char* routine) {
  // Works from what list_groups noted in listed_pkg and listed_cols, not from the record's fields,
  // so it finds the right lists even after those fields changed.
  if (rec->listed_pkg != 0) {
    iiproxy_list_key* k = iiproxy_list_entry(&c->pkgs, rec->listed_pkg, false, routine);
    if (k == nullptr) {
      OVLOG_DIAG_AS(routine, kLogErr, "failed getting entry by pkg-id 0x%016llx\n",
                    ull{rec->listed_pkg});
    } else {
      // The slot is emptied rather than erased, so the other members keep their positions and
      // whoever walks a package list must skip null entries.
      for (iiproxy_record*& slot : k->recs)
        if (slot == rec) slot = nullptr;
    }
    rec->listed_pkg = 0;
  }
  for (uint64_t col : rec->listed_cols) {
    iiproxy_list_key* k = iiproxy_list_entry(&c->cols, col, false, routine);
    if (k == nullptr) continue;
    // Collection lists close up instead; they hold no null slots from here.
    k->recs.erase(std::remove(k->recs.begin(), k->recs.end(), rec), k->recs.end());
  }
  rec->listed_cols.clear();
}

int append_to_list(std::vector<iiproxy_list_key>* keys, uint64_t id, iiproxy_record* rec,
                   const char* routine) {
  iiproxy_list_key* k = iiproxy_list_entry(keys, id, true, routine);
  if (k == nullptr) {
    OVLOG_DIAG_AS(routine, kLogErr, "failed getting entry by key 0x%016llx\n", ull{id});
    return -1;
  }
  if (!make_room(&k->recs, 4, routine)) return -1;
  k->recs.push_back(rec);
  return 0;
}

// Every member of a package (the db finds them by their package root id) and every root of a
// collection it belongs to.
int list_groups(iiproxy* c, iiproxy_record* rec, const char* routine) {
  if (rec->ii.pkg_root_id != 0) {
    if (append_to_list(&c->pkgs, rec->ii.pkg_root_id, rec, routine) != 0) return -1;
    // Noted only after the append succeeded, so that unlist_groups does not look for a list the
    // record never joined.
    rec->listed_pkg = rec->ii.pkg_root_id;
  }
  if (rec->ii.state & kStateRootDir) {
    const uint64_t* ids = item_positive_memberships(&rec->ii);
    for (uint16_t i = 0; ids != nullptr && i < rec->ii.pos_membership_count; ++i) {
      if (append_to_list(&c->cols, ids[i], rec, routine) != 0) return -1;
      try {
        rec->listed_cols.push_back(ids[i]);
      } catch (const std::bad_alloc&) {
        OVLOG_DIAG_AS(routine, kLogErr, "*alloc failed (%s)\n", std::strerror(ENOMEM));
        return -1;
      }
    }
  }
  return 0;
}

// ---- Local-rank index ----

int rank_add(iiproxy* c, iiproxy_record* rec, uint64_t rank, const char* routine) {
  if (rank == 0) return 0;  // never in a range: ranges start above their low rank
  auto at = std::lower_bound(c->ranks.begin(), c->ranks.end(), rank,
                             [](const iiproxy_rank_entry& e, uint64_t r) { return e.local_rank < r; });
  // Two records cannot share a local rank: the newcomer stays out of the index and EINVAL tells
  // the caller.
  if (at != c->ranks.end() && at->local_rank == rank) return EINVAL;
  const size_t pos = static_cast<size_t>(at - c->ranks.begin());
  try {
    c->ranks.insert(c->ranks.begin() + static_cast<std::ptrdiff_t>(pos), {rank, &rec->ii});
  } catch (const std::bad_alloc&) {
    OVLOG_DIAG_AS(routine, kLogErr, "*alloc failed (%s)\n", std::strerror(ENOMEM));
    return ENOMEM;
  }
  return 0;
}

bool rank_remove(iiproxy* c, iiproxy_record* rec, uint64_t rank) {
  auto at = std::lower_bound(c->ranks.begin(), c->ranks.end(), rank,
                             [](const iiproxy_rank_entry& e, uint64_t r) { return e.local_rank < r; });
  // The entry must be this record's own. When rank_add refused a duplicate, the entry at that rank
  // belongs to the other record and has to stay.
  if (at == c->ranks.end() || at->local_rank != rank || at->record != &rec->ii) return false;
  c->ranks.erase(at);
  return true;
}

// ---- State maps ----

void state_map_add(iiproxy_state_map* m, uint64_t id, const char* routine) {
  // A maximum of 0 means no limit. A full map takes no more ids, whatever their order, until
  // state_map_remove frees a place.
  if (m->max_count != 0 && m->ids.size() >= m->max_count) return;
  auto at = std::lower_bound(m->ids.begin(), m->ids.end(), id);
  if (at != m->ids.end() && *at == id) return;
  const size_t pos = static_cast<size_t>(at - m->ids.begin());
  try {
    if (m->ids.size() == m->ids.capacity()) {
      size_t room = m->ids.capacity() + 4;
      // The capacity never goes past the limit on purpose: a map limited to 10 asks for room for
      // 4, then 8, then 10.
      if (m->max_count != 0) room = std::min<size_t>(room, m->max_count);
      m->ids.reserve(room);
    }
    m->ids.insert(m->ids.begin() + static_cast<std::ptrdiff_t>(pos), id);
  } catch (const std::bad_alloc&) {
    OVLOG_DIAG_AS(routine, kLogErr, "*alloc failed (%s)\n", std::strerror(ENOMEM));
    return;
  }
  if (debug_on()) {
    char names[512];
    describe_item_state(names, sizeof names, m->mask);
    OVLOG_DIAG_AS(routine, kLogDebug,
                  "inserted 0x%016llx in state-map for %s at pos %u, count is now %u\n", ull{id},
                  names, static_cast<unsigned>(pos), static_cast<unsigned>(m->ids.size()));
  }
}

void state_map_remove(iiproxy_state_map* m, uint64_t id, const char* routine) {
  auto at = std::lower_bound(m->ids.begin(), m->ids.end(), id);
  if (at == m->ids.end() || *at != id) return;
  const size_t pos = static_cast<size_t>(at - m->ids.begin());
  m->ids.erase(at);
  if (debug_on()) {
    char names[512];
    describe_item_state(names, sizeof names, m->mask);
    OVLOG_DIAG_AS(routine, kLogDebug,
                  "removed 0x%016llx from state-map for %s at pos %u, count is now %u\n", ull{id},
                  names, static_cast<unsigned>(pos), static_cast<unsigned>(m->ids.size()));
  }
}

void update_state_maps(iiproxy* c, iiproxy_record* rec, const char* routine) {
  // One shared bit is enough to belong to a map. For mask 0110, a record going to state 0010 is
  // added, and going on to 1000 it is removed, because its last indexed state still had a bit of
  // the mask. Call this after the new state is in the record.
  const uint64_t state = rec->ii.state;
  for (iiproxy_state_map& m : c->state_maps) {
    if (m.mask & state)
      state_map_add(&m, rec->ii.item_id, routine);
    else if (m.mask & rec->last_indexed_state)
      state_map_remove(&m, rec->ii.item_id, routine);
  }
  rec->last_indexed_state = state;
}

// ---- Records ----

// Files a record that its id key now owns in every index. prefer_new as for list_name; *other
// gets the item it collided with by name.
int index_record(iiproxy* c, iiproxy_record* rec, bool prefer_new, const char* routine,
                 int* collided, iiproxy_record** other) {
  *collided = 0;
  int n = list_name(c, rec, prefer_new, routine, other);
  if (n < 0) return -1;
  *collided = n;
  int r = rank_add(c, rec, rec->ii.local_rank, routine);
  if (r != 0) {
    OVLOG_DIAG_AS(routine, kLogErr, "failed to cache lr entry for 0x%016llx %lld\n",
                  ull{rec->ii.item_id}, static_cast<long long>(rec->ii.local_rank));
    // A duplicate rank does not stop the filing: the record is then found by id, name and groups,
    // but not by a rank range.
    if (r == ENOMEM) return ENOMEM;
  }
  if (list_groups(c, rec, routine) != 0) return -1;
  // The comparison starts from stored_state, so a map that shares a bit with it but not with the
  // current state drops the id.
  rec->last_indexed_state = rec->ii.stored_state;
  update_state_maps(c, rec, routine);
  return 0;
}

iiproxy_record_ptr new_record(const item_info* src, const char* routine) {
  // The record starts zeroed, because the reset after a failed copy runs the deleter over its
  // fields.
  iiproxy_record_ptr rec(new (std::nothrow) iiproxy_record{});
  if (!rec) {
    OVLOG_DIAG_AS(routine, kLogErr, "malloc failed (%s)\n", std::strerror(ENOMEM));
    return rec;
  }
  if (copy_item_info(&rec->ii, src) != 0) {
    OVLOG_DIAG_AS(routine, kLogErr, "malloc failed (%s)\n", std::strerror(ENOMEM));
    rec.reset();
  }
  return rec;
}

// Removes a record from every index and frees it; its id key becomes known absent. Its name is
// asked of the db again, which may hold a tombstone, or a live item beside a deleted tombstone,
// under it (unless nothing under the parent can be stored yet).
int drop_record(iiproxy* c, iiproxy_id_key* key, const char* routine) {
  // The indexes hold plain pointers and find the record by its own fields, so it must leave them
  // all before the reset frees it. State maps hold ids and are not touched here;
  // iiproxy_delete_item clears them.
  iiproxy_record* rec = key->rec.get();
  unlist_groups(c, rec, routine);
  unlist_name(c, rec, parent_is_fresh(c, rec->ii.parent_id), routine);
  rank_remove(c, rec, rec->ii.local_rank);
  key->rec.reset();
  // An id key without a record that needs no fetch means the item is known to be absent.
  key->needs_fetch = false;
  return 0;
}

// The record of the id, loading it once when the cache does not know it. Null when there is
// none (logged by the caller).
iiproxy_record* record_for(ovd_state* ovd, uint64_t item_id, const char* routine) {
  iiproxy* c = ovd->item_cache;
  iiproxy_id_key* k = iiproxy_id_entry(c, item_id, true, routine);
  if (k == nullptr) return nullptr;
  // Creating the key has already queued the load, since next_item_id hands out the keys that need
  // a fetch.
  if (k->needs_fetch) {
    OVLOG_DIAG_AS(routine, kLogDebug, "gracefully handling cache miss\n");
    if (iiproxy_refetch(ovd, [] { return 0; }) != 0) return nullptr;
    // Loading can insert keys and move the array, so the old pointer must not be used; the key is
    // found again.
    k = iiproxy_id_entry(c, item_id, false, routine);
    if (k == nullptr) return nullptr;
  }
  return k->rec.get();
}

// The two routines that move rows between cache and db; iiproxy_set_db_side replaces them.
iiproxy_db_side g_db_side{iidb_fetch_items, iidb_flush_items_from};

// Each next_ function works only in its own phase, so a caller that skips or repeats a step gets
// EINVAL instead of keys of another kind.
bool in_phase(item_key_iterator* it, int phase, const char* routine) {
  if (it->phase == phase) return true;
  OVLOG_DIAG_AS(routine, kLogErr, "improper use of the item_key_iterator\n");
  return false;
}

// The answer at the end of a phase.
int end_phase(item_key_iterator* it, int next) {
  // Reaching the end is what moves the iterator on, so a reader has to call each function until
  // ENOENT. A fetch goes through lowest rank, ids, names, recursive roots, checksums, collections,
  // states and packages; a flush through deletions, updates and remaps.
  it->index = 0;
  it->sub_index = 0;
  it->phase = next;
  return ENOENT;
}

}  // namespace

// ---- Shared with the set queries and the dumps ----

void iiproxy_record_deleter::operator()(iiproxy_record* rec) const noexcept {
  // The record owns its copied fields, which are released before the record itself.
  free_item_info_fields(&rec->ii);
  delete rec;
}

// Finds the key by binary search in an array sorted by id. With create, an unknown id gets a key
// that needs a fetch, so a mere question queues the id for the next load. The pointer is good only
// until the next key is inserted, since insertion shifts or moves the array; the records
// themselves stay where they are.
iiproxy_id_key* iiproxy_id_entry(iiproxy* c, uint64_t item_id, bool create, const char* routine) {
  auto at = std::lower_bound(c->ids.begin(), c->ids.end(), item_id,
                             [](const iiproxy_id_key& k, uint64_t id) { return k.item_id < id; });
  if (at != c->ids.end() && at->item_id == item_id) return &*at;
  if (!create) return nullptr;
  const size_t pos = static_cast<size_t>(at - c->ids.begin());
  if (!make_room(&c->ids, 4, routine)) return nullptr;
  c->ids.insert(c->ids.begin() + static_cast<std::ptrdiff_t>(pos),
                iiproxy_id_key{item_id, nullptr, true});
  return &c->ids[pos];
}

iiproxy_parent_key* iiproxy_parent_entry(iiproxy* c, uint64_t parent_id, bool create,
                                         const char* routine) {
  auto at = std::lower_bound(
      c->parents.begin(), c->parents.end(), parent_id,
      [](const iiproxy_parent_key& k, uint64_t id) { return k.parent_id < id; });
  if (at != c->parents.end() && at->parent_id == parent_id) return &*at;
  if (!create) return nullptr;
  const size_t pos = static_cast<size_t>(at - c->parents.begin());
  if (!make_room(&c->parents, 4, routine)) return nullptr;
  // A new parent starts out needing a fetch; only a load of all its descendants clears that.
  c->parents.insert(c->parents.begin() + static_cast<std::ptrdiff_t>(pos),
                    iiproxy_parent_key{parent_id, {}, {}, true});
  return &c->parents[pos];
}

// Names are sorted by strcmp under their parent, so creating a name may create the parent as well.
// A missing name gives null, logged only when a key was to be created.
iiproxy_name_key* iiproxy_name_entry(iiproxy* c, uint64_t parent_id, const char* filename,
                                     bool create, const char* routine) {
  if (filename == nullptr) {
    if (create) OVLOG_DIAG_AS(routine, kLogErr, "missing filename\n");
    return nullptr;
  }
  iiproxy_parent_key* p = iiproxy_parent_entry(c, parent_id, create, routine);
  if (p == nullptr) return nullptr;
  auto at = std::lower_bound(p->names.begin(), p->names.end(), filename,
                             [](const iiproxy_name_key& k, const char* n) {
                               return std::strcmp(k.filename.c_str(), n) < 0;
                             });
  if (at != p->names.end() && at->filename == filename) return &*at;
  if (!create) return nullptr;
  const size_t pos = static_cast<size_t>(at - p->names.begin());
  const uint64_t last = c->last_db_item_id;
  // Under a parent the db cannot hold yet, the new key needs no fetch and counts as complete: an
  // empty key there already means that no such item exists.
  const bool fresh_parent = parent_is_fresh(c, parent_id);
  if (fresh_parent)
    OVLOG_DIAG_AS(routine, kLogDebug,
                  "not a cache miss on 0x%016llx/'%s' because the parent isn't in the iidb yet "
                  "(0x%016llx)\n",
                  ull{parent_id}, filename, ull{last});
  else
    OVLOG_DIAG_AS(routine, kLogDebug,
                  "cache miss on 0x%016llx/'%s' because the parent is in the iidb (0x%016llx)\n",
                  ull{parent_id}, filename, ull{last});
  try {
    if (p->names.size() == p->names.capacity()) p->names.reserve(p->names.capacity() + 4);
    // The key notes the current epoch so that a fetch clears only older keys. A key made at epoch
    // 4 is settled by the fetch that raises the count to 5, while one made during that fetch notes
    // 5 and goes on waiting.
    p->names.insert(p->names.begin() + static_cast<std::ptrdiff_t>(pos),
                    iiproxy_name_key{filename, nullptr, !fresh_parent, c->fetch_epoch,
                                     fresh_parent});
  } catch (const std::bad_alloc&) {
    OVLOG_DIAG_AS(routine, kLogErr, "strdup failed (%s)\n", std::strerror(ENOMEM));
    return nullptr;
  }
  return &p->names[pos];
}

// Serves packages and collections alike, both sorted by id. A new list needs a fetch, and records
// filed in it before then are only part of its members.
iiproxy_list_key* iiproxy_list_entry(std::vector<iiproxy_list_key>* keys, uint64_t id, bool create,
                                     const char* routine) {
  auto at = std::lower_bound(keys->begin(), keys->end(), id,
                             [](const iiproxy_list_key& k, uint64_t v) { return k.id < v; });
  if (at != keys->end() && at->id == id) return &*at;
  if (!create) return nullptr;
  const size_t pos = static_cast<size_t>(at - keys->begin());
  if (!make_room(keys, 1, routine)) return nullptr;
  keys->insert(keys->begin() + static_cast<std::ptrdiff_t>(pos), iiproxy_list_key{id, {}, true});
  return &(*keys)[pos];
}

int iiproxy_copy_out(const iiproxy_record* rec, item_info* out) {
  // The target is cleared without releasing what it holds, so it must not own anything by then.
  std::memset(out, 0, sizeof *out);
  if (copy_item_info(out, &rec->ii) != 0) return kIiproxyFailure;
  return kIiproxyServed;
}

iiproxy_lock::iiproxy_lock(ovd_state* ovd, const char* routine) {
  // Without a cache or an open db no lock is taken, so callers have to ask usable() before they
  // touch the cache.
  if (ovd->item_cache == nullptr || !ovd->db) return;
  const pthread_t owner = ovd->db->owner.load();
  // Cache calls nest, as a lookup calls a probe while it holds the lock. When this thread owns the
  // db lock already, the guard is told so and does not take it a second time.
  const bool held = owner != 0 && pthread_equal(owner, pthread_self());
  guard_.emplace(ovd, held ? IIDB_LOCK_HELD : 0, routine);
  // The suspended mark is set and cleared under the db lock: only the thread that set it can
  // see it here, and that thread is reading the db for the cache.
  usable_ = !ovd->item_cache_suspended;
}

int iiproxy_flush_locked(ovd_state* ovd) {
  iiproxy* c = ovd->item_cache;
  // Taken before the write, so that parents with ids up to this point no longer count as unknown
  // to the db.
  refresh_last_db_item_id(ovd, c);
  item_key_iterator it;
  it.cache = c;
  it.phase = kKeyPhaseDeleted;
  if (g_db_side.flush(ovd, &it, IIDB_LOCK_HELD) != 0) return -1;
  // A reader that stopped early may have left changes unwritten, so the marks below are cleared
  // only when the iterator reached its end.
  if (it.phase != kKeyPhaseEnd) {
    OVLOG_DIAG_AS("iiproxy_flush_items", kLogErr,
                  "improper use of the item_key_iterator (incomplete iteration)\n");
    return -1;
  }
  // New and changed marks, deletions and remaps are dropped only now; after a failure they are all
  // kept and go out with the next flush.
  for (iiproxy_id_key& k : c->ids) {
    if (!k.rec) continue;
    k.rec->is_new = 0;
    k.rec->changed_fields = 0;
  }
  c->deleted_ids.clear();
  c->remaps.clear();
  return 0;
}

int iiproxy_fetch_locked(ovd_state* ovd) {
  iiproxy* c = ovd->item_cache;
  item_key_iterator it;
  it.cache = c;
  it.phase = kKeyPhaseMinRank;
  // Raised before the load starts, so that name keys made while it runs can be told from those it
  // was asked for.
  const uint64_t epoch = ++c->fetch_epoch;
  if (g_db_side.fetch(ovd, &it, IIDB_LOCK_HELD) != 0) return -1;
  if (it.phase != kKeyPhaseEnd) {
    OVLOG_DIAG_AS("iiproxy_fetch_items", kLogErr,
                  "improper use of the item_key_iterator (incomplete iteration)\n");
    return -1;
  }
  // Every waiting id was asked for, whether or not a row came back. One still without a record is
  // now known to be absent, and later probes answer that without another load.
  for (iiproxy_id_key& k : c->ids) k.needs_fetch = false;
  for (iiproxy_parent_key& p : c->parents)
    for (iiproxy_name_key& n : p.names)
      if (n.epoch < epoch) n.needs_fetch = false;
  // All descendants of these roots were loaded, so the list of children directly under each is
  // whole. Parents below them keep their own mark.
  for (uint64_t root : c->rec_query_roots) {
    iiproxy_parent_key* p = iiproxy_parent_entry(c, root, false, "iiproxy_fetch_items");
    if (p == nullptr) {
      OVLOG_DIAG_AS("iiproxy_fetch_items", kLogErr, "there must be a parent\n");
      return -1;
    }
    p->needs_fetch = false;
  }
  for (iiproxy_list_key& k : c->pkgs) k.needs_fetch = false;
  for (iiproxy_list_key& k : c->cols) k.needs_fetch = false;
  // Checksums and recursive roots are requests for one load, unlike state maps, which stay and are
  // offered to the next fetch again.
  c->checksums.clear();
  c->rec_query_roots.clear();
  // The fetched bound only goes down. After a load from rank 500, a request from 200 sets it to
  // 200, while one from 700 changes nothing because those ranks are already covered.
  if (c->pending_min_local_rank < c->min_local_rank_fetched) {
    OVLOG_DIAG_AS("iiproxy_fetch_items", kLogDebug,
                  "Setting min_local_rank_fetched from %llu to %llu\n",
                  ull{c->min_local_rank_fetched}, ull{c->pending_min_local_rank});
    c->min_local_rank_fetched = c->pending_min_local_rank;
  }
  // All bits set means that no range is wanted; next_min_local_rank skips the value.
  c->pending_min_local_rank = ~0ULL;
  refresh_last_db_item_id(ovd, c);
  return 0;
}

// ---- Presence ----

bool iiproxy_active(const ovd_state* ovd) {
  // The db routines use this to choose between cache and db. While the cache is suspended the
  // answer depends on the calling thread, so it must not be passed on to another one.
  if (ovd->item_cache == nullptr) return false;
  if (!ovd->item_cache_suspended) return true;
  // Suspended only for the thread that suspended it, which holds the db lock meanwhile; any
  // other thread waits for that lock in the cache and then finds it restored.
  if (!ovd->db) return true;
  const pthread_t owner = ovd->db->owner.load();
  return !(owner != 0 && pthread_equal(owner, pthread_self()));
}

bool iiproxy_suspended(const ovd_state* ovd) { return ovd->item_cache_suspended; }

// ---- Start and end ----

int iiproxy_init(ovd_state* ovd) {
  // A second call keeps the present cache and its unwritten changes.
  if (ovd->item_cache != nullptr) return 0;
  ovd->item_cache = new (std::nothrow) iiproxy{};
  if (ovd->item_cache == nullptr) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
    return -1;
  }
  return 0;
}

int iiproxy_clear(ovd_state* ovd) {
  iiproxy_lock g(ovd);
  // Looked at again under the lock, as the guard read the pointer before it had it. A suspended
  // cache is cleared too, since usable() is not asked. Unwritten changes go with the rest.
  if (ovd->item_cache == nullptr) return 0;
  *ovd->item_cache = iiproxy{};
  return 0;
}

void iiproxy_free(ovd_state* ovd) {
  {
    iiproxy_lock g(ovd);
    if (ovd->item_cache == nullptr) return;
    // Deleting the cache frees its records without writing anything back, so a flush has to come
    // first if the changes matter.
    delete ovd->item_cache;
    ovd->item_cache = nullptr;
  }
}

// ---- Queuing keys ----

int iiproxy_prepare_fetch_by_id(ovd_state* ovd, uint64_t item_id) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  // Creating the key is the whole request. An id that is already settled keeps its answer and is
  // not loaded again.
  return iiproxy_id_entry(ovd->item_cache, item_id, true, __func__) ? 0 : -1;
}

int iiproxy_prepare_fetch_by_filename(ovd_state* ovd, uint64_t parent_id, const char* filename) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  return iiproxy_name_entry(ovd->item_cache, parent_id, filename, true, __func__) ? 0 : -1;
}

int iiproxy_prepare_fetch_all_descendants(ovd_state* ovd, uint64_t parent_id) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  iiproxy* c = ovd->item_cache;
  auto& roots = c->rec_query_roots;
  // A root is queued once, however often it is asked for.
  if (std::find(roots.begin(), roots.end(), parent_id) == roots.end()) {
    if (!make_room(&roots, 1, __func__)) return ENOMEM;
    roots.push_back(parent_id);
  }
  // The fetch expects a parent entry for each queued root and fails without one, so it is made
  // here.
  return iiproxy_parent_entry(c, parent_id, true, __func__) ? 0 : -1;
}

int iiproxy_prepare_fetch_by_pkg_id(ovd_state* ovd, uint64_t pkg_root_id) {
  // A package root id of 0 means that the item is in no package.
  if (pkg_root_id == 0) return 0;
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  return iiproxy_list_entry(&ovd->item_cache->pkgs, pkg_root_id, true, __func__) ? 0 : -1;
}

int iiproxy_prepare_fetch_by_col_id(ovd_state* ovd, uint64_t collection_id) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  return iiproxy_list_entry(&ovd->item_cache->cols, collection_id, true, __func__) ? 0 : -1;
}

int iiproxy_prepare_fetch_by_state(ovd_state* ovd, uint64_t state, uint32_t max_count) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  iiproxy* c = ovd->item_cache;
  for (const iiproxy_state_map& m : c->state_maps) {
    // A map that has all the wanted bits serves the request too: with a map for 0110, asking for
    // 0010 gives EALREADY. The older map keeps its own limit, whatever max_count is asked for
    // here.
    if ((m.mask & state) == state) {
      char names[512];
      describe_item_state(names, sizeof names, state);
      OVLOG_DEBUG("fetch by state %s was already prepared\n", names);
      return EALREADY;
    }
  }
  if (!make_room(&c->state_maps, 1, __func__)) return ENOMEM;
  c->state_maps.push_back(iiproxy_state_map{state, {}, max_count});
  // Records cached already are not offered again by the fetch: they are filed now.
  iiproxy_state_map& m = c->state_maps.back();
  for (const iiproxy_id_key& k : c->ids)
    if (k.rec && (k.rec->ii.state & state)) state_map_add(&m, k.item_id, __func__);
  return 0;
}

int iiproxy_prepare_fetch_pending(ovd_state* ovd) {
  // Can be called repeatedly: once the maps exist, each of these calls ends with EALREADY.
  iiproxy_prepare_fetch_by_state(ovd, kStateNeedsFtr, kPendingFtrMax);
  iiproxy_prepare_fetch_by_state(ovd, kStateFailedFtr, kPendingFtrMax);
  iiproxy_prepare_fetch_by_state(ovd, kStatePkgRoot, kPendingPkgRootMax);
  return 0;
}

int iiproxy_prepare_find_changes_in_local_range(ovd_state* ovd, uint64_t local_rank) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  iiproxy* c = ovd->item_cache;
  // One load serves several requests, so the lowest rank wins: asking from 300 and then from 120
  // loads from 120.
  c->pending_min_local_rank = std::min(c->pending_min_local_rank, local_rank);
  return 0;
}

// ---- Loading and writing back ----

int iiproxy_fetch_items(ovd_state* ovd, int) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  return iiproxy_fetch_locked(ovd);
}

int iiproxy_flush_items(ovd_state* ovd, int) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  return iiproxy_flush_locked(ovd);
}

int iiproxy_flush_and_clear(ovd_state* ovd, int) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return -1;
  // The cache is emptied whatever the write-back returned, so rc is the caller's only word of a
  // failure.
  int rc = iiproxy_flush_locked(ovd);
  *ovd->item_cache = iiproxy{};
  return rc;
}

// Takes no lock, so set the routines before other threads use the cache.
void iiproxy_set_db_side(const iiproxy_db_side* side) {
  g_db_side = side ? *side : iiproxy_db_side{iidb_fetch_items, iidb_flush_items_from};
}

// ---- Lookups ----

int iiproxy_probe_item_by_id(ovd_state* ovd, item_info* out, uint64_t item_id) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  // Probing never reads the db, but it leaves a key behind: an unknown id answers that a fetch is
  // needed and is loaded by the next one.
  iiproxy_id_key* k = iiproxy_id_entry(ovd->item_cache, item_id, true, __func__);
  if (k == nullptr) return kIiproxyFailure;
  if (k->needs_fetch) return kIiproxyNeedsFetch;
  if (!k->rec) return kIiproxyAbsent;
  return iiproxy_copy_out(k->rec.get(), out);
}

int iiproxy_probe_item_by_filename(ovd_state* ovd, item_info* out, uint64_t parent_id,
                                   const char* filename) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy_name_key* k = iiproxy_name_entry(ovd->item_cache, parent_id, filename, true, __func__);
  // No key means that the name was null or memory ran out.
  if (k == nullptr) return kIiproxyFailure;
  // This is tested before the record, because a key may hold a tombstone while the db could still
  // have a live item under the name.
  if (k->needs_fetch) return kIiproxyNeedsFetch;
  if (k->rec == nullptr) return kIiproxyAbsent;
  return iiproxy_copy_out(k->rec, out);
}

int iiproxy_lookup_item_by_id(ovd_state* ovd, item_info* out, uint64_t item_id) {
  // Held over both probes and the load between them, so no other thread can change the answer in
  // the meantime. The probes take the lock again as nested calls.
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  int a = iiproxy_probe_item_by_id(ovd, out, item_id);
  if (a != kIiproxyNeedsFetch) return a;
  OVLOG_DEBUG("gracefully handling cache miss\n");
  if (iiproxy_refetch(ovd, [] { return 0; }) != 0) return kIiproxyFailure;
  return iiproxy_probe_item_by_id(ovd, out, item_id);
}

int iiproxy_lookup_item_by_filename(ovd_state* ovd, item_info* out, uint64_t parent_id,
                                    const char* filename) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  int a = iiproxy_probe_item_by_filename(ovd, out, parent_id, filename);
  if (a != kIiproxyNeedsFetch) return a;
  OVLOG_DEBUG("gracefully handling cache miss\n");
  // A single load has to do: the first probe queued the name, and the second reports whatever the
  // load left.
  if (iiproxy_refetch(ovd, [] { return 0; }) != 0) return kIiproxyFailure;
  return iiproxy_probe_item_by_filename(ovd, out, parent_id, filename);
}

// ---- Changes ----

int iiproxy_put_or_get_item(ovd_state* ovd, const item_info* ii) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  iiproxy_id_key* k = iiproxy_id_entry(c, ii->item_id, false, __func__);
  // The cached record stays, as it may carry changes the row from the db does not have yet.
  if (k != nullptr && k->rec) {
    OVLOG_DEBUG("we already have 0x%016llx in the iiproxy, ignoring the item", ull{ii->item_id});
    return 0;
  }
  // An item deleted here still has its row in the db until the flush. Without this test, reading
  // that row would bring the item back.
  if ((k != nullptr && !k->needs_fetch) ||
      std::find(c->deleted_ids.begin(), c->deleted_ids.end(), ii->item_id) != c->deleted_ids.end()) {
    // The cache already knows better: the item is gone (deleted here, not written back yet).
    OVLOG_DEBUG("0x%016llx is known absent in the iiproxy, ignoring the item\n", ull{ii->item_id});
    return 0;
  }
  k = iiproxy_id_entry(c, ii->item_id, true, __func__);
  if (k == nullptr) {
    OVLOG_ERR("failed getting entry by item-id 0x%016llx\n", ull{ii->item_id});
    return -1;
  }
  iiproxy_record_ptr rec = new_record(ii, __func__);
  if (!rec) return -1;
  // The earlier value of the mark is put back afterwards rather than false, since the caller may
  // have suspended the cache itself.
  if ((rec->ii.state & kStateMeta) && rec->ii.xattr_blob == nullptr) {
    // A row read outside a fetch comes without its blob: read it from the db (which the cache
    // stands in front of for everyone but the thread that holds the db lock and suspends it).
    const bool was = ovd->item_cache_suspended;
    ovd->item_cache_suspended = true;
    fetch_xattr_blob_for_item(ovd, &rec->ii);
    ovd->item_cache_suspended = was;
  }
  // Moving the pointer into the key hands over ownership only, so r goes on pointing at the same
  // record.
  iiproxy_record* r = rec.get();
  k->rec = std::move(rec);
  k->needs_fetch = false;
  int collided = 0;
  iiproxy_record* other = nullptr;
  // A row from the db does not displace a live item that already answers for the name, hence
  // false; iiproxy_insert_item passes true.
  if (index_record(c, r, false, __func__, &collided, &other) != 0) {
    OVLOG_ERR("failed getting entry by parent-id 0x%016llx and filename '%s'\n",
              ull{r->ii.parent_id}, name_or_empty(r->ii.filename));
    return -1;
  }
  if (collided) {
    // Kept by its id: the item that answered for the name goes on answering.
    OVLOG_ERR("put by parent-id 0x%016llx and filename '%s' failed: collision with existing item "
              "with item-id 0x%016llx\n",
              ull{r->ii.parent_id}, name_or_empty(r->ii.filename), ull{other->ii.item_id});
    return -1;
  }
  return 0;
}

// Files a new item that goes to the db with the next flush. The caller's record gets the new local
// rank as well. The id must not be cached yet; an id that was deleted earlier may come back, since
// the flush hands out deletions before new records.
int iiproxy_insert_item(ovd_state* ovd, item_info* ii) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  if (debug_on()) {
    char desc[260];
    describe_item_info(desc, sizeof desc, ii);
    OVLOG_DEBUG("inserting %s\n", desc);
  }
  iiproxy_id_key* k = iiproxy_id_entry(c, ii->item_id, true, __func__);
  if (k == nullptr) {
    OVLOG_ERR("failed getting entry by item-id 0x%016llx\n", ull{ii->item_id});
    return -1;
  }
  if (k->rec) {
    OVLOG_ERR("insert by item-id 0x%016llx failed: collision with existing item with parent-id "
              "0x%016llx and filename '%s'\n",
              ull{ii->item_id}, ull{k->rec->ii.parent_id}, name_or_empty(k->rec->ii.filename));
    return -1;
  }
  // The rank is drawn after the collision test, so a refused insert uses none up, and before the
  // copy, so the cached record has it too.
  ii->local_rank = next_local_rank(ovd);
  iiproxy_record_ptr rec = new_record(ii, __func__);
  if (!rec) return -1;
  // A new record is written as a whole row, whatever changed_fields says; see next_updated_item.
  rec->is_new = 1;
  iiproxy_record* r = rec.get();
  // Creating the record may have moved the keys.
  k = iiproxy_id_entry(c, ii->item_id, true, __func__);
  k->rec = std::move(rec);
  k->needs_fetch = false;
  int collided = 0;
  iiproxy_record* other = nullptr;
  if (index_record(c, r, true, __func__, &collided, &other) != 0) {
    OVLOG_ERR("failed getting entry by parent-id 0x%016llx and filename '%s'\n",
              ull{r->ii.parent_id}, name_or_empty(r->ii.filename));
    return -1;
  }
  // Only logged: the new item has taken over the name, the other one stays an extra, and the
  // insert counts as done.
  if (collided)
    OVLOG_ERR("insert i:0x%016llx by parent-id 0x%016llx and filename '%s' failed: collision with "
              "existing item i:0x%016llx\n",
              ull{r->ii.item_id}, ull{r->ii.parent_id}, name_or_empty(r->ii.filename),
              ull{other->ii.item_id});
  return 0;
}

int iiproxy_update_item(ovd_state* ovd, item_info* ii, uint64_t changed_fields) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  if (debug_on()) {
    char fields[512];
    char desc[260];
    describe_item_fields(fields, sizeof fields, changed_fields);
    describe_item_info(desc, sizeof desc, ii);
    OVLOG_DEBUG("updating (%s) of %s\n", fields, desc);
  }
  // Loads the item if the cache has not seen it; the fields left out of changed_fields have to
  // come from somewhere.
  iiproxy_record* rec = record_for(ovd, ii->item_id, __func__);
  if (rec == nullptr) {
    OVLOG_ERR("trying to update non-existing item 0x%016llx: did you mean insert?\n",
              ull{ii->item_id});
    return -1;
  }
  uint64_t mask = changed_fields;
  // An id equal to the record's own is no change, and the bit would otherwise be written back as
  // one.
  if (ii->item_id == rec->ii.item_id) mask &= ~kFieldItemId;

  // The caller brings its own local rank. The index entry moves first, because it is found by the
  // rank the record still holds.
  if ((mask & kFieldLocalRank) && !(mask & kFieldChangeId)) {
    if (!rank_remove(c, rec, rec->ii.local_rank))
      OVLOG_ERR("failed to remove lr entry for 0x%016llx w/lr %lld\n", ull{rec->ii.item_id},
                static_cast<long long>(rec->ii.local_rank));
    if (rank_add(c, rec, ii->local_rank, __func__) != 0)
      OVLOG_ERR("failed to cache lr entry for 0x%016llx %lld\n", ull{rec->ii.item_id},
                static_cast<long long>(ii->local_rank));
  }
  // A new change id always comes with a new local rank, drawn here and put into the caller's
  // record. Its field bit is added so that the copy below and the write-back include it. With both
  // bits set, the caller's rank is not used.
  if (mask & kFieldChangeId) {
    rank_remove(c, rec, rec->ii.local_rank);
    ii->local_rank = next_local_rank(ovd);
    if (rank_add(c, rec, ii->local_rank, __func__) != 0)
      OVLOG_ERR("failed to cache lr entry for 0x%016llx %lld\n", ull{rec->ii.item_id},
                static_cast<long long>(ii->local_rank));
    mask |= kFieldLocalRank;
  }
  const uint64_t old_state = rec->ii.state;
  const bool renamed = mask & (kFieldParentId | kFieldFilename);
  const bool name_state = (mask & kFieldState) && ((old_state ^ ii->state) & kNameStates);
  const bool regroup =
      (mask & (kFieldPkgRootId | kFieldMemberships)) ||
      ((mask & kFieldState) && ((old_state ^ ii->state) & kStateRootDir));
  // The record leaves its lists under the old values and joins them again after the copy. For a
  // rename from a to b, the key of a is released here and b is filed below; the other way round,
  // the key of a would keep pointing at the record.
  if (renamed || name_state) unlist_name(c, rec, false, __func__);
  if (regroup) unlist_groups(c, rec, __func__);

  // Bits add up over several updates until a flush clears them, so one write carries them all.
  rec->changed_fields |= mask;
  int result = 0;
  // The caller may pass the cached record itself, which must not be copied onto itself.
  if (ii != &rec->ii && copy_item_info_fields(mask, ii, &rec->ii) != 0) result = -1;

  // An update takes the name over from another live item, as an insert does, and that collision is
  // not reported.
  if ((renamed || name_state) && list_name(c, rec, true, __func__) < 0) {
    OVLOG_ERR("failed looking up new entry by parent-id 0x%016llx and filename '%s'\n",
              ull{rec->ii.parent_id}, name_or_empty(rec->ii.filename));
    result = -1;
  }
  if (regroup && list_groups(c, rec, __func__) != 0) result = -1;
  if (mask & kFieldState) update_state_maps(c, rec, __func__);
  return result;
}

int iiproxy_update_item_state(ovd_state* ovd, uint64_t item_id, uint64_t clear, uint64_t set) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  OVLOG_DEBUG("updating state of 0x%016llx\n", ull{item_id});
  // Answered before the record is looked up, so an empty change succeeds for an unknown id as well
  // and loads nothing.
  if (clear == 0 && set == 0) return 0;
  iiproxy* c = ovd->item_cache;
  iiproxy_record* rec = record_for(ovd, item_id, __func__);
  if (rec == nullptr) {
    std::printf("trying to update state of non-existing item 0x%016llx: did you mean insert?\n",
                ull{item_id});
    std::fflush(stdout);
    return -1;
  }
  const uint64_t old_state = rec->ii.state;
  // Bits are cleared before others are set, so a bit in both ends up set: 0110 with clear 0010 and
  // set 1000 gives 1100. No new local rank is drawn, unlike an update with a change id.
  const uint64_t state = (old_state & ~clear) | set;
  const bool name_state = (old_state ^ state) & kNameStates;
  const bool regroup = (old_state ^ state) & kStateRootDir;
  // The name is given up while the record still has its old state, and filed again once the new
  // one is in place.
  if (name_state) unlist_name(c, rec, false, __func__);
  if (regroup) unlist_groups(c, rec, __func__);
  rec->ii.state = state;
  rec->changed_fields |= kFieldState;
  int result = 0;
  if (name_state && list_name(c, rec, true, __func__) < 0) result = -1;
  if (regroup && list_groups(c, rec, __func__) != 0) result = -1;
  update_state_maps(c, rec, __func__);
  return result;
}

int iiproxy_delete_item(ovd_state* ovd, uint64_t item_id) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy* c = ovd->item_cache;
  OVLOG_DEBUG("deleting i:0x%016llx\n", ull{item_id});
  iiproxy_id_key* k = iiproxy_id_entry(c, item_id, true, __func__);
  if (k == nullptr) {
    OVLOG_ERR("failed getting entry by item-id 0x%016llx\n", ull{item_id});
    return -1;
  }
  // An item the cache never loaded is deleted too: there is no record to drop, but its id is
  // queued for the db all the same.
  if (k->rec) drop_record(c, k, __func__);
  // From here on lookups answer absent, although the db keeps the row until the next flush.
  k->needs_fetch = false;
  // Gone ids would take the room of items still waiting in a bounded state map.
  for (iiproxy_state_map& m : c->state_maps) state_map_remove(&m, item_id, __func__);
  if (!make_room(&c->deleted_ids, 1, __func__)) return -1;
  c->deleted_ids.push_back(item_id);
  return 0;
}

int iiproxy_remap_item_id(ovd_state* ovd, uint64_t old_id, uint64_t new_id, uint64_t state) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  if (debug_on()) {
    char names[512];
    describe_item_state(names, sizeof names, state);
    OVLOG_DEBUG("remapping item-id from 0x%016llx to 0x%016llx (%s)\n", ull{old_id}, ull{new_id},
                names);
  }
  iiproxy* c = ovd->item_cache;
  if (!make_room(&c->remaps, 4, __func__)) return ENOMEM;
  // Only queued: the cached record keeps its old id, and the flush hands the remap out after
  // deletions and updates.
  c->remaps.push_back({old_id, new_id, state});
  return 0;
}

int iiproxy_delete_stale_pkg_items(ovd_state* ovd, uint64_t pkg_root_id, uint64_t local_rank) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return 0;
  iiproxy* c = ovd->item_cache;
  OVLOG_DEBUG("deleting items in pkg:0x%016llx with local rank under rk:%llu\n",
              ull{pkg_root_id}, ull{local_rank});
  iiproxy_list_key* k = iiproxy_list_entry(&c->pkgs, pkg_root_id, false, __func__);
  if (k == nullptr) {
    OVLOG_ERR("failed getting entry by pkg-id 0x%016llx\n", ull{pkg_root_id});
    return 0;
  }
  // Ids first: deleting changes the lists.
  std::vector<uint64_t> stale;
  for (iiproxy_record* rec : k->recs) {
    if (rec == nullptr) continue;
    // Only what was neither added nor changed since the last flush may go. With a bound of 100, an
    // untouched item of rank 80 is deleted, one of rank 80 with changed fields stays, and so does
    // one of rank 100.
    const bool del =
        rec->ii.local_rank < local_rank && !rec->is_new && rec->changed_fields == 0;
    if (debug_on()) {
      char why[512] = "new item";
      if (!rec->is_new) describe_item_fields(why, sizeof why, rec->changed_fields);
      OVLOG_DEBUG("I will%s delete 0x%016llx \"%s\" with lr:%llu (%s)\n", del ? "" : " not",
                  ull{rec->ii.item_id}, name_or_empty(rec->ii.filename), ull{rec->ii.local_rank},
                  why);
    }
    if (del) stale.push_back(rec->ii.item_id);
  }
  // Each call takes the lock as a nested one and queues the deletion for the write-back. Ids
  // without a record by then would still be accepted.
  for (uint64_t id : stale) iiproxy_delete_item(ovd, id);
  return 0;
}

// ---- Extended-attribute blobs ----

uint8_t* iiproxy_copy_xattr_blob(ovd_state* ovd, const uint64_t* item_id, uint64_t* size,
                                 uint8_t checksum[21]) {
  if (size != nullptr) *size = 0;
  iiproxy_lock g(ovd);
  if (!g.usable()) return nullptr;
  iiproxy_record* rec = record_for(ovd, *item_id, __func__);
  if (rec == nullptr) {
    OVLOG_ERR("No iiproxy item for 0x%016llx", ull{*item_id});
    return nullptr;
  }
  const item_info& ii = rec->ii;
  // An empty blob counts as none here, whereas iidb_copy_xattr_blob gives an empty buffer when it
  // reads the db.
  if (ii.xattr_checksum == nullptr || ii.xattr_size == 0 || ii.xattr_blob == nullptr)
    return nullptr;
  // The caller gets its own copy to free, as the record may be changed or dropped once the lock is
  // released.
  auto* copy = static_cast<uint8_t*>(std::malloc(ii.xattr_size));
  if (copy == nullptr) {
    OVLOG_ERR("malloc failed");
    return nullptr;
  }
  std::memcpy(copy, ii.xattr_blob, ii.xattr_size);
  std::memcpy(checksum, ii.xattr_checksum, kChecksumBytes);
  *size = ii.xattr_size;
  return copy;
}

int iiproxy_store_xattr_blob(ovd_state* ovd, const uint64_t* item_id, const void* blob,
                             const uint8_t checksum[21], uint64_t size) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  // The cache takes no empty blobs, while the db routine stores them as an empty value.
  if (size == 0) {
    OVLOG_ERR("Invalid xattr size 0 for 0x%016llx", ull{*item_id});
    return EINVAL;
  }
  if (size > static_cast<uint64_t>(kMetadataBlobMax) || blob == nullptr) {
    // What the db would refuse is refused here, before it waits for the write-back.
    OVLOG_ERR("refusing xattr blob of %llu bytes for 0x%016llx\n", ull{size}, ull{*item_id});
    return EINVAL;
  }
  if (iiproxy_id_entry(ovd->item_cache, *item_id, true, __func__) == nullptr) {
    OVLOG_ERR("failed getting entry by item-id 0x%016llx\n", ull{*item_id});
    return ENOENT;
  }
  iiproxy_record* rec = record_for(ovd, *item_id, __func__);
  if (rec == nullptr) {
    OVLOG_ERR("No iiproxy item for 0x%016llx", ull{*item_id});
    return ENOENT;
  }
  // Both copies are made before the old blob is released, so running out of memory leaves the
  // record as it was.
  auto* copy = static_cast<uint8_t*>(std::malloc(size));
  auto* sum = static_cast<uint8_t*>(std::malloc(kChecksumBytes));
  if (copy == nullptr || sum == nullptr) {
    std::free(copy);
    std::free(sum);
    OVLOG_ERR("No memory left");
    return ENOMEM;
  }
  std::memcpy(copy, blob, size);
  std::memcpy(sum, checksum, kChecksumBytes);
  item_info& ii = rec->ii;
  std::free(ii.xattr_blob);
  std::free(ii.xattr_checksum);
  ii.xattr_blob = copy;
  ii.xattr_checksum = sum;
  ii.xattr_size = size;
  // Storing a blob makes the item one with meta, so the state is marked as changed and the state
  // maps are brought up to date along with it.
  ii.state |= kStateMeta;
  rec->changed_fields |= kBlobFields | kFieldState;
  update_state_maps(ovd->item_cache, rec, __func__);
  return 0;
}

int iiproxy_remove_xattr_blob(ovd_state* ovd, const uint64_t* item_id) {
  iiproxy_lock g(ovd);
  if (!g.usable()) return kIiproxyNeedsFetch;
  iiproxy_record* rec = record_for(ovd, *item_id, __func__);
  if (rec == nullptr) {
    OVLOG_ERR("No iiproxy item for 0x%016llx", ull{*item_id});
    return -1;
  }
  // Size 0 makes iiproxy_copy_xattr_blob report no blob from now on, and the field bits carry the
  // removal to the db.
  rec->ii.xattr_size = 0;
  std::free(rec->ii.xattr_blob);
  rec->ii.xattr_blob = nullptr;
  rec->changed_fields |= kBlobFields;
  return 0;
}

// ---- Key iterators ----

item_key_iterator iiproxy_flush_iterator(ovd_state* ovd) {
  // Starts a walk over the changes. The iterator owns nothing and reads the live cache, so the db
  // lock has to be held for as long as it is used.
  item_key_iterator it;
  it.cache = ovd->item_cache;
  it.phase = kKeyPhaseDeleted;
  return it;
}

int next_min_local_rank(item_key_iterator* it, uint64_t* local_rank) {
  *local_rank = 0;
  if (!in_phase(it, kKeyPhaseMinRank, __func__)) return EINVAL;
  // The index serves as a mark here: the single value is handed out at 0, and the next call ends
  // the phase.
  if (it->cache != nullptr && it->index == 0 && it->cache->pending_min_local_rank != ~0ULL) {
    it->index = 1;
    *local_rank = it->cache->pending_min_local_rank;
    return 0;
  }
  return end_phase(it, kKeyPhaseItemId);
}

int next_item_id(item_key_iterator* it, uint64_t* item_id) {
  *item_id = 0;
  if (!in_phase(it, kKeyPhaseItemId, __func__)) return EINVAL;
  if (it->cache != nullptr) {
    const auto& ids = it->cache->ids;
    // The position is an index, not a pointer, so it still works when the array is moved between
    // two calls. Settled keys are skipped.
    while (it->index < ids.size()) {
      const iiproxy_id_key& k = ids[it->index++];
      if (k.needs_fetch) {
        *item_id = k.item_id;
        return 0;
      }
    }
  }
  return end_phase(it, kKeyPhaseFilename);
}

int next_parent_id(item_key_iterator* it, uint64_t* parent_id) {
  *parent_id = 0;
  if (!in_phase(it, kKeyPhaseFilename, __func__)) return EINVAL;
  // Each parent is returned, even one without waiting names. The caller then runs next_filename to
  // its end before asking for the next parent.
  if (it->cache != nullptr && it->index < it->cache->parents.size()) {
    *parent_id = it->cache->parents[it->index++].parent_id;
    it->sub_index = 0;
    return 0;
  }
  return end_phase(it, kKeyPhaseRecRoot);
}

int next_filename(item_key_iterator* it, const char** filename) {
  *filename = nullptr;
  if (!in_phase(it, kKeyPhaseFilename, __func__)) return EINVAL;
  // The index already points past the current parent, so 0 means that next_parent_id has not been
  // called yet.
  if (it->cache == nullptr || it->index == 0 || it->index > it->cache->parents.size()) {
    OVLOG_ERR("improper use of the item_key_iterator\n");
    return EINVAL;
  }
  auto& names = it->cache->parents[it->index - 1].names;
  while (it->sub_index < names.size()) {
    iiproxy_name_key& k = names[it->sub_index++];
    if (k.needs_fetch) {
      // Every row under the name is loaded with it (the key needs no fetch only once it was).
      k.complete = true;
      *filename = k.filename.c_str();
      return 0;
    }
  }
  // The end of the names ends only this parent, not the phase; next_parent_id does that.
  it->sub_index = 0;
  return ENOENT;
}

int next_rec_query_root(item_key_iterator* it, uint64_t* parent_id) {
  *parent_id = 0;
  if (!in_phase(it, kKeyPhaseRecRoot, __func__)) return EINVAL;
  if (it->cache != nullptr && it->index < it->cache->rec_query_roots.size()) {
    *parent_id = it->cache->rec_query_roots[it->index++];
    return 0;
  }
  return end_phase(it, kKeyPhaseChecksum);
}

int next_checksum(item_key_iterator* it, uint8_t checksum[21]) {
  std::memset(checksum, 0, kChecksumBytes);
  if (!in_phase(it, kKeyPhaseChecksum, __func__)) return EINVAL;
  if (it->cache != nullptr && it->index < it->cache->checksums.size()) {
    std::memcpy(checksum, it->cache->checksums[it->index++].data(), kChecksumBytes);
    return 0;
  }
  return end_phase(it, kKeyPhaseColId);
}

namespace {

// The next key of a list that still needs its members.
int next_list_key(item_key_iterator* it, const std::vector<iiproxy_list_key>* keys, uint64_t* id,
                  int next) {
  // Shared by collections and packages; next is the phase that follows when no list is left. A
  // null keys pointer, for an iterator without a cache, counts as an empty list.
  while (keys != nullptr && it->index < keys->size()) {
    const iiproxy_list_key& k = (*keys)[it->index++];
    if (k.needs_fetch) {
      *id = k.id;
      return 0;
    }
  }
  return end_phase(it, next);
}

}  // namespace

int next_col_id(item_key_iterator* it, uint64_t* collection_id) {
  *collection_id = 0;
  if (!in_phase(it, kKeyPhaseColId, __func__)) return EINVAL;
  return next_list_key(it, it->cache ? &it->cache->cols : nullptr, collection_id, kKeyPhaseState);
}

int next_state_bitmap(item_key_iterator* it, uint64_t* state, uint32_t* max_count) {
  *state = 0;
  *max_count = 0;
  if (!in_phase(it, kKeyPhaseState, __func__)) return EINVAL;
  // State maps have no fetch mark, so each load asks for all of them again, with their limit.
  if (it->cache != nullptr && it->index < it->cache->state_maps.size()) {
    const iiproxy_state_map& m = it->cache->state_maps[it->index++];
    *state = m.mask;
    *max_count = m.max_count;
    return 0;
  }
  return end_phase(it, kKeyPhasePkgId);
}

int next_pkg_id(item_key_iterator* it, uint64_t* pkg_root_id) {
  *pkg_root_id = 0;
  if (!in_phase(it, kKeyPhasePkgId, __func__)) return EINVAL;
  return next_list_key(it, it->cache ? &it->cache->pkgs : nullptr, pkg_root_id, kKeyPhaseEnd);
}

int next_deleted_item(item_key_iterator* it, uint64_t* item_id) {
  *item_id = 0;
  if (!in_phase(it, kKeyPhaseDeleted, __func__)) return EINVAL;
  // Deletions are the first phase of a flush, so an id deleted and then inserted again ends up
  // stored.
  if (it->cache != nullptr && it->index < it->cache->deleted_ids.size()) {
    *item_id = it->cache->deleted_ids[it->index++];
    return 0;
  }
  return end_phase(it, kKeyPhaseUpdated);
}

int next_updated_item(item_key_iterator* it, item_info** record, int* is_new,
                      uint64_t* changed_fields) {
  *record = nullptr;
  *is_new = 0;
  *changed_fields = 0;
  if (!in_phase(it, kKeyPhaseUpdated, __func__)) return EINVAL;
  if (it->cache != nullptr) {
    const auto& ids = it->cache->ids;
    while (it->index < ids.size()) {
      iiproxy_record* rec = ids[it->index++].rec.get();
      if (rec == nullptr) continue;
      // A new record is reported as new even if it was updated since; changed_fields then stays 0,
      // as the whole row is to be written. The pointer leads to the cached record itself, not to a
      // copy.
      if (rec->is_new) {
        *record = &rec->ii;
        *is_new = 1;
        return 0;
      }
      if (rec->changed_fields != 0) {
        *record = &rec->ii;
        *changed_fields = rec->changed_fields;
        return 0;
      }
    }
  }
  return end_phase(it, kKeyPhaseRemap);
}

int next_item_id_remap(item_key_iterator* it, uint64_t* old_id, uint64_t* new_id,
                       uint64_t* state) {
  *old_id = 0;
  *new_id = 0;
  *state = 0;
  if (!in_phase(it, kKeyPhaseRemap, __func__)) return EINVAL;
  // Remaps come last, after the rows they may refer to have been handed out, and their end
  // completes the walk that iiproxy_flush_locked checks for.
  if (it->cache != nullptr && it->index < it->cache->remaps.size()) {
    const iiproxy_remap& r = it->cache->remaps[it->index++];
    *old_id = r.old_id;
    *new_id = r.new_id;
    *state = r.state;
    return 0;
  }
  return end_phase(it, kKeyPhaseEnd);
}

}  // namespace ovd
