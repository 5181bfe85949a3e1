#include "itemdb/iidb_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "daemon/ovd_state.h"
#include <sqlite3.h>

#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_query.h"
#include "itemdb/iiproxy.h"
#include "platform/omnivel/log.h"
#include "tracking/checksum.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using omnivel::kLogDebug;
using omnivel::kLogErr;

constexpr int kSidItemByParentAndName = 10;
constexpr uint64_t kPendingFtrStates = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
// The descendants are loaded as the db holds them: dead ones too, and item rows, not their
// shadow copies.
constexpr int kDescendantFlags = IIDB_LOCK_HELD | IIDB_ITER_WITH_DEAD | IIDB_ITER_LIVE_ROWS;

// The collecting callbacks of the pass, which remember that a row could not be kept.
struct collector {
  item_record_array* arr;
  int failure = 0;
};

int collect(collector* c, const item_info* ii) {
  int r = append_to_array(c->arr, ii);
  if (r == ENOMEM) c->failure = ENOMEM;
  return r;
}

int collect_item_cb(void* c, item_info* ii) { return collect(static_cast<collector*>(c), ii); }
int collect_root_cb(ovd_state*, item_info* ii, void* c) {
  return collect(static_cast<collector*>(c), ii);
}
int collect_descendant_cb(void* c, const char*, item_info* ii) {
  return collect(static_cast<collector*>(c), ii);
}

uint64_t last_valid_local_rank(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->last_valid_local_rank;
}

// One row by key into the array: 0 found, 2 absent, 12 when it cannot be kept, else the lookup's
// failure. key is used up.
int fetch_one(collector* c, item_info* key, uint32_t kind) {
  int r = get_item(c->arr->ovd, key, 0, kind);
  if (r == 0) {
    int a = collect(c, key);
    if (a == ENOMEM) r = ENOMEM;
  }
  free_item_info_fields(key);
  return r;
}

// Every row under the parent and name: a name is answered by one of them, and a match or a
// lookup of dead items may be answered by another. 0 (none found included), 12 when a row cannot
// be kept, -1 on a failure.
int fetch_name(collector* c, uint64_t parent_id, const char* filename) {
  ovd_state* ovd = c->arr->ovd;
  iidb_stmt_use s(ovd, kSidItemByParentAndName);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(parent_id);
  b.text(filename);
  b.i64(kParentNameExcludedStates);
  if (!b.ok()) return -1;
  return iidb_step_rows(ovd->db.get(), s.get(),
                        [c](item_info* row) { return collect(c, row) == ENOMEM ? ENOMEM : 0; });
}

int fetch_pkg_into(collector* c, uint64_t pkg_root_id) {
  item_info root{};
  root.item_id = pkg_root_id;
  int r = fetch_one(c, &root, IIDB_KEY_ITEM_ID);
  if (r != 0 && r != 2) return r;
  r = iidb_iterate_pkg_contents(c->arr->ovd, pkg_root_id, 0, last_valid_local_rank(c->arr->ovd),
                                collect_item_cb, c, IIDB_LOCK_HELD);
  if (c->failure != 0) return ENOMEM;
  return r;
}

// Steps 1 to 9 of the pass: each kind of key in the iterator's order. 0 or -1 (logged).
int load_keys(ovd_state* ovd, item_key_iterator* it, item_record_array* arr, collector* col) {
  const char* const kRoutine = "iidb_fetch_items";
  uint64_t rank = 0;
  while (next_min_local_rank(it, &rank) == 0) {
    OVLOG_DIAG_AS(kRoutine, kLogDebug, "iidb_find_changes_in_local_range(%llu)\n", ull{rank});
    int r = iidb_find_changes_in_local_range(ovd, rank, 0, collect_item_cb, col, IIDB_LOCK_HELD);
    if (r != 0 || col->failure != 0) {
      OVLOG_DIAG_AS(kRoutine, kLogErr, "failed finding changes above local rank 0x%llu\n",
                    ull{rank});
      return -1;
    }
  }
  uint64_t id = 0;
  while (next_item_id(it, &id) == 0) {
    item_info key{};
    key.item_id = id;
    int r = fetch_one(col, &key, IIDB_KEY_ITEM_ID);
    if (r != 0 && r != 2) {
      OVLOG_DIAG_AS(kRoutine, kLogErr, "failed getting item by item-id 0x%016llx\n", ull{id});
      return -1;
    }
  }
  uint64_t parent = 0;
  while (next_parent_id(it, &parent) == 0) {
    const char* name = nullptr;
    while (next_filename(it, &name) == 0) {
      int r = fetch_name(col, parent, name);
      if (r != 0) {
        OVLOG_DIAG_AS(kRoutine, kLogErr,
                      "failed getting item by parent-id 0x%016llx and filename \"%s\"\n",
                      ull{parent}, name);
        return -1;
      }
    }
  }
  uint64_t root = 0;
  while (next_rec_query_root(it, &root) == 0) {
    // Its result is not examined: a subtree with an unusable name still loads the rest.
    iidb_iterate_descendants(ovd, root, nullptr, collect_descendant_cb, col, kDescendantFlags);
    if (col->failure != 0) {
      OVLOG_DIAG_AS(kRoutine, kLogErr, "failed getting descendants of 0x%016llx\n", ull{root});
      return -1;
    }
  }
  uint8_t sum[kChecksumBytes];
  while (next_checksum(it, sum) == 0) {
    int r = iidb_iterate_by_state_and_checksum(ovd, kPendingFtrStates, sum, collect_item_cb, col,
                                               IIDB_LOCK_HELD);
    if (r != 0 || col->failure != 0) {
      char text[64];
      describe_checksum(text, sizeof text, sum);
      OVLOG_DIAG_AS(kRoutine, kLogErr, "failed getting items pending transfer with checksum %s\n",
                    text);
      return -1;
    }
  }
  uint64_t col_id = 0;
  while (next_col_id(it, &col_id) == 0) {
    int r = iidb_iterate_collection_roots(ovd, col_id, collect_root_cb, col, IIDB_LOCK_HELD);
    if (r != 0 || col->failure != 0) {
      OVLOG_DIAG_AS(kRoutine, kLogErr, "failed iterating roots for collection 0x%016llx\n",
                    ull{col_id});
      return -1;
    }
  }
  uint64_t state = 0;
  uint32_t max_count = 0;
  while (next_state_bitmap(it, &state, &max_count) == 0) {
    char names[512];
    describe_item_state(names, sizeof names, state);
    OVLOG_DIAG_AS(kRoutine, kLogDebug, "fetching up to %u items with state %s\n", max_count,
                  names);
    arr->max_added = max_count;
    arr->added = 0;
    int last = 0;
    int r = iidb_iterate_by_state(ovd, state, collect_item_cb, col, IIDB_LOCK_HELD, &last);
    if (r != 0 || col->failure != 0) {
      OVLOG_DIAG_AS(kRoutine, kLogErr, "failed getting at most %u items with state %s\n",
                    max_count, names);
      return -1;
    }
  }
  arr->max_added = 0;
  arr->added = 0;
  arr->collect_pkg_roots = 0;

  std::vector<uint64_t> pkgs;
  uint64_t pkg = 0;
  while (next_pkg_id(it, &pkg) == 0) {
    try {
      pkgs.push_back(pkg);
    } catch (const std::bad_alloc&) {
      OVLOG_DIAG_AS(kRoutine, kLogErr, "*alloc failed (%s)\n", std::strerror(ENOMEM));
      return -1;
    }
  }
  const size_t queued = pkgs.size();
  for (uint64_t p : arr->pkg_root_ids) {
    if (std::find(pkgs.begin(), pkgs.begin() + static_cast<std::ptrdiff_t>(queued), p) !=
        pkgs.begin() + static_cast<std::ptrdiff_t>(queued))
      continue;
    try {
      pkgs.push_back(p);
    } catch (const std::bad_alloc&) {
      OVLOG_DIAG_AS(kRoutine, kLogErr, "*alloc failed (%s)\n", std::strerror(ENOMEM));
      return -1;
    }
  }
  for (uint64_t p : pkgs) {
    int r = fetch_pkg_into(col, p);
    if (r == 0) continue;
    OVLOG_DIAG_AS(kRoutine, kLogErr, "failed getting items in pkg 0x%016llx (%d)\n", ull{p}, r);
    // A member that could not be kept would leave the package half loaded yet marked fetched.
    if (col->failure != 0) return -1;
  }
  return 0;
}

}  // namespace

int append_to_array_item_cb(void* arr, item_info* ii) {
  return append_to_array(static_cast<item_record_array*>(arr), ii);
}

int fetch_pkg(item_record_array* arr, uint64_t pkg_root_id) {
  collector c{arr};
  return fetch_pkg_into(&c, pkg_root_id);
}

int iidb_fetch_items(ovd_state* ovd, item_key_iterator* it, int flags) {
  item_record_array arr(ovd);
  try {
    arr.items.reserve(4);
    arr.pkg_root_ids.reserve(4);
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
    return -1;
  }
  arr.collect_pkg_roots = 1;
  if (!iidb_db_open(ovd)) return -1;

  iidb_lock_guard g(ovd, flags);
  const bool active = it->cache != nullptr && ovd->item_cache == it->cache &&
                      !ovd->item_cache_suspended;
  const bool was_suspended = ovd->item_cache_suspended;
  if (active) ovd->item_cache_suspended = true;
  collector col{&arr};
  int rc = load_keys(ovd, it, &arr, &col);
  ovd->item_cache_suspended = was_suspended;
  if (rc != 0) return -1;  // what was read is released with the array

  OVLOG_DEBUG("fetched %u items from the iidb%s\n", arr.count, active ? " for the iiproxy" : "");
  // Offered while the db lock is still held: the cache is only ever touched under it.
  if (active)
    for (uint32_t i = 0; i < arr.count; ++i) iiproxy_put_or_get_item(ovd, &arr.items[i]);
  return 0;
}

}  // namespace ovd
