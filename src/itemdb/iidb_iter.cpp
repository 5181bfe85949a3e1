/*
 * Walks item rows: a prepared statement is picked by id, its values are bound, and records go to a
 * callback while the db lock is held. Several walks ask the item cache first and turn to the db
 * only when it answers kIiproxyNeedsFetch. run_rows carries the plain queries; the children loop
 * steps its own statement so that it can swap in shadow rows, and the descendant walk is a stack
 * built on that loop. A nonzero callback result ends a walk, but routines report it differently:
 * as the value itself, as kIidbIterStopped, or as 0 with the value in an output.
 */
#include "itemdb/iidb_iter.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iidb_query.h"
#include "itemdb/iidb_services.h"
#include "itemdb/iiproxy.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "tracking/item_lock.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// These ids are handed to iidb_stmt_use. The binds of a routine must fit the parameters of its
// statement in number and order, so an id and the bind lambda beside it have to change together.
constexpr int kSidMatch = 6;
constexpr int kSidByState = 12;
constexpr int kSidCoordinatedIo = 13;
constexpr int kSidLocalRange = 19;
constexpr int kSidChildren = 24;
constexpr int kSidChildrenByName = 25;
constexpr int kSidPkgContents = 34;
constexpr int kSidPkgMemberWithState = 37;
constexpr int kSidShadowByStateAndChecksum = 41;
constexpr int kSidShadowByChecksum = 42;
constexpr int kSidByStateAndChecksum = 43;
constexpr int kSidByChecksum = 44;
constexpr int kSidRoots = 47;
constexpr int kSidHardlinkGroup = 50;

// Rows a children iteration and a match by path leave out.
constexpr uint64_t kChildExcludedStates = kStateDeadIdmatch | kStateIsDup;
// Waiting for a coordinated write, delete or rename.
constexpr uint64_t kCoordinatedIoStates = kStateStaged | kStatePendingDelete | kStatePendingRename;
constexpr uint64_t kPkgRootNotLive = kStateNotLiveYet | kStatePkgRoot;
constexpr uint64_t kPendingFtrStates = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
constexpr int kChildListStep = 32;
constexpr size_t kWalkStackStep = 32;
// The descendant walk cuts its caller's flags down to these before it reads children;
// IIDB_ITER_FOLDERS_LAST concerns the walk alone and stops there.
constexpr int kChildFlagsPassedOn =
    IIDB_ITER_LIVE_ROWS | IIDB_ITER_WITH_DEAD | IIDB_ITER_BY_FILENAME | IIDB_ITER_KEEP_LIVE_STATE;

const iidb_services& svc() { return iidb_current_services(); }

bool is_folder(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeDir; }

// Ranks are stored as signed 64-bit values: a bound above the largest one means "no bound".
uint64_t rank_bound(uint64_t rank) {
  // Without the clamp an upper bound of ~0 would be bound as -1 and lie below every positive rank,
  // so a range meant to be open would match nothing. A bound of 5 stays 5; ~0 becomes
  // 0x7FFFFFFFFFFFFFFF.
  constexpr uint64_t kMax = 0x7FFFFFFFFFFFFFFF;
  return rank > kMax ? kMax : rank;
}

// The frame every row query shares: the db lock (unless held), the statement, its values, the
// rows. bind gets the binder; on_row each record. Failures are logged as routine.
template <typename Bind, typename OnRow>
int run_rows(ovd_state* ovd, int sid, int flags, Bind&& bind, OnRow&& on_row,
             const char* routine = __builtin_FUNCTION()) {
  if (!iidb_db_open(ovd)) return -1;
  // The guard is made before the statement, so on return the statement is given up first and the
  // lock last. Both live until the rows are done: on_row runs under the db lock and may not wait
  // for an item lock there.
  iidb_lock_guard g(ovd, flags, routine);
  iidb_stmt_use s(ovd, sid, routine);
  if (!s) return -1;
  iidb_binder b(s.get(), nullptr, routine);
  bind(b);
  // The binder gathers failures, so one check after all the binds is enough, and no row is stepped
  // with a value left unbound.
  if (!b.ok()) return -1;
  return iidb_step_rows(ovd->db.get(), s.get(), on_row, routine);
}

// run_rows with a plain callback; a stop is logged at debug level when log_stop is set.
template <typename Bind>
int run_item_cb(ovd_state* ovd, int sid, int flags, Bind&& bind, iidb_item_cb cb, void* ctx,
                bool log_stop, const char* routine = __builtin_FUNCTION()) {
  bool stopped = false;
  int rc = run_rows(
      ovd, sid, flags, bind,
      [&](item_info* ii) {
        int v = cb(ctx, ii);
        stopped = v != 0;
        return v;
      },
      routine);
  if (stopped && log_stop)
    OVLOG_DIAG_AS(routine, omnivel::kLogDebug, "iteration interrupted by callback\n");
  return rc;
}

// run_rows over the root items with a root callback; a stop is logged at debug level. keep
// decides which roots are handed over: 0 to hand over, 1 to skip, -1 to fail.
template <typename Keep>
int run_roots(ovd_state* ovd, int flags, iidb_root_cb cb, void* ctx, Keep&& keep,
              const char* routine = __builtin_FUNCTION()) {
  bool stopped = false;
  int rc = run_rows(
      ovd, kSidRoots, flags, [](iidb_binder& b) { b.i64(kStateRootDir); },
      [&](item_info* root) -> int {
        int k = keep(root);
        // A skip becomes 0 so that the rows go on, while -1 passes through and ends the query as a
        // failure. Neither sets stopped, so the message below is logged for a stop by cb only.
        if (k != 0) return k < 0 ? k : 0;
        int v = cb(ovd, root, ctx);
        stopped = v != 0;
        return v;
      },
      routine);
  if (stopped) OVLOG_DIAG_AS(routine, omnivel::kLogDebug, "iteration interrupted by callback\n");
  return rc;
}

// What a cache-first operation does with the cache's answer: the call's result when the cache
// answered it, none when the db has to. A miss and a failure are logged with the key.
std::optional<int> cache_first(int answer, const char* miss_key, const char* fail_key,
                               const char* routine = __builtin_FUNCTION()) {
  // An absent item counts as answered: there is nothing to hand over and the db is not asked.
  // Callers test the optional first and its value second, since an optional holding 0 is still
  // true.
  if (answer == kIiproxyServed || answer == kIiproxyAbsent) return 0;
  if (answer == kIiproxyNeedsFetch) {
    OVLOG_DIAG_AS(routine, omnivel::kLogErr, "iiproxy cache miss for %s\n", miss_key);
    return std::nullopt;
  }
  OVLOG_DIAG_AS(routine, omnivel::kLogErr, "iiproxy lookup failed for %s\n", fail_key);
  return -1;
}

// A callback handed to a cache twin, remembering its stop: the twin answers "served", the
// routine then gives what its db query gives for a stop.
struct stop_seen {
  iidb_item_cb cb;
  void* ctx;
  int value = 0;
  static int item(void* p, item_info* ii) {
    auto* s = static_cast<stop_seen*>(p);
    s->value = s->cb(s->ctx, ii);
    return s->value;
  }
};

struct root_stop_seen {
  iidb_root_cb cb;
  void* ctx;
  int value = 0;
  static int root(ovd_state* ovd, item_info* ii, void* p) {
    auto* s = static_cast<root_stop_seen*>(p);
    s->value = s->cb(ovd, ii, s->ctx);
    return s->value;
  }
};

}  // namespace

// ---- By state, by checksum ----

int iidb_iterate_by_state(ovd_state* ovd, uint64_t bits, iidb_item_cb cb, void* ctx, int flags,
                          int* last) {
  int scratch = 0;
  if (last == nullptr) last = &scratch;
  *last = 0;
  bool stopped = false;
  int rc = run_rows(
      ovd, kSidByState, flags,
      [&](iidb_binder& b) {
        b.i64(bits);
        b.i64(bits);
      },
      [&](item_info* ii) {
        *last = cb(ctx, ii);
        stopped = *last != 0;
        return *last;
      });
  // A stop is no failure here: a callback that returns 7 gives a result of 0 with *last set to 7,
  // while a failed query gives its own code. A caller that chains passes has to look at both.
  return stopped ? 0 : rc;
}

// The mask selects one of four statements. Zero looks by checksum alone; a mask without
// kStateShadowed adds the state test; kStateShadowed by itself turns to the shadow statement by
// checksum and is not bound; kStateShadowed with further bits uses the shadow statement with the
// state test and binds the whole mask, the shadowed bit included.
int iidb_iterate_by_state_and_checksum(ovd_state* ovd, uint64_t mask, const uint8_t checksum[21],
                                       iidb_item_cb cb, void* ctx, int flags) {
  int sid;
  bool bind_mask = true;
  if (mask == 0) {
    sid = kSidByChecksum;
    bind_mask = false;
  } else if (!(mask & kStateShadowed)) {
    sid = kSidByStateAndChecksum;
  } else if (mask == kStateShadowed) {
    sid = kSidShadowByChecksum;
    bind_mask = false;
  } else {
    sid = kSidShadowByStateAndChecksum;
  }
  return run_item_cb(
      ovd, sid, flags,
      [&](iidb_binder& b) {
        // The mask comes before the checksum in the statements that take both; the two without a
        // state test have the checksum as their sole parameter.
        if (bind_mask) b.i64(mask);
        b.blob(checksum, 21);
      },
      cb, ctx, true);
}

// ---- Roots ----

int iidb_iterate_roots(ovd_state* ovd, iidb_root_cb cb, void* ctx, int flags) {
  return run_roots(ovd, flags, cb, ctx, [](item_info*) { return 0; });
}

// Hands over the roots of a collection that do not lie directly in another member of it. A root
// with parent id 0 is handed over, and so is one whose parent is not found or belongs elsewhere; a
// root whose parent is also in the collection is skipped. Only the immediate parent is looked at.
// Collection id 0 drops the filter and gives all roots.
int iidb_iterate_collection_roots(ovd_state* ovd, uint64_t collection_id, iidb_root_cb cb,
                                  void* ctx, int flags) {
  if (iiproxy_active(ovd)) {
    char key[40];
    ovd_snprintf(key, sizeof key, "col-id 0x%016llx", ull{collection_id});
    root_stop_seen seen{cb, ctx};
    if (auto r = cache_first(
            svc().collection_roots(ovd, collection_id, root_stop_seen::root, &seen, flags), key,
            key))
      return *r == 0 ? seen.value : *r;
  }
  if (collection_id == 0) return iidb_iterate_roots(ovd, cb, ctx, flags);

  // The parent is read from inside the row query, where the db lock is already held.
  // IIDB_TAKE_ITEM_LOCK has to go, because iidb_get_item answers EINVAL when it comes together
  // with IIDB_LOCK_HELD.
  const int parent_flags = (flags & ~IIDB_TAKE_ITEM_LOCK) | IIDB_LOCK_HELD;
  return run_roots(ovd, flags, cb, ctx, [&](item_info* root) -> int {
    if (!item_is_in_collection(root, collection_id)) return 1;
    if (root->parent_id == 0) return 0;
    item_info parent{};
    parent.item_id = root->parent_id;
    int prc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &parent, parent_flags);
    const bool parent_member = prc == 0 && item_is_in_collection(&parent, collection_id);
    free_item_info_fields(&parent);
    if (prc == -1) return -1;  // a failed read is not a missing parent
    if (!parent_member) return 0;
    // The routine name is spelled out because __builtin_FUNCTION() inside a lambda names the
    // lambda's call operator, not the enclosing routine.
    OVLOG_DIAG_AS(
        "iidb_iterate_collection_roots", omnivel::kLogDebug,
        "skipping root 0x%016llx in col 0x%016llx because parent 0x%016llx is also in col\n",
        ull{root->item_id}, ull{collection_id}, ull{root->parent_id});
    return 1;
  });
}

// ---- Children ----

int iidb_iterate_children(ovd_state* ovd, uint64_t parent_id, iidb_item_cb cb, void* ctx,
                          int flags) {
  if (iiproxy_active(ovd)) {
    char key[40];
    ovd_snprintf(key, sizeof key, "parent-id 0x%016llx", ull{parent_id});
    // Unlike the root and package walks, which return the callback's own value, a stop becomes
    // kIidbIterStopped here on the cache path as well as on the db path, so callers see one code
    // whichever source answered.
    stop_seen seen{cb, ctx};
    if (auto r = cache_first(svc().children(ovd, parent_id, stop_seen::item, &seen, flags), key,
                             key))
      return *r == 0 && seen.value != 0 ? kIidbIterStopped : *r;
  }
  if (!iidb_db_open(ovd)) return -1;
  // Held over the whole loop and not just one step: get_item, used below for shadow rows, expects
  // its caller to hold the db lock.
  iidb_lock_guard g(ovd, flags);
  const int sid = (flags & IIDB_ITER_BY_FILENAME) ? kSidChildrenByName : kSidChildren;
  iidb_stmt_use s(ovd, sid);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(parent_id);
  b.i64(kChildExcludedStates);
  if (!b.ok()) return -1;

  for (;;) {
    iidb_check_owner(ovd->db.get());
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) {
      iidb_step_failed(s.get(), rc);
      return -1;
    }
    // The state is read straight from the statement, so a dead row is dropped before a record is
    // built for it and this continue has nothing to free. The index has to follow the column order
    // of both children statements.
    const uint64_t row_state = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 11));
    if ((row_state & kStateDead) && !(flags & IIDB_ITER_WITH_DEAD)) continue;
    item_info ii{};
    // A damaged row costs only that child: it is logged and the loop goes on. The failed
    // extraction has already freed the fields, so nothing is released here.
    if (extract_item_info_from_sqlite_result(&ii, s.get()) != 0) {
      OVLOG_ERR("unable to extract item_info for child 0x%016llx of 0x%016llx\n",
                static_cast<ull>(sqlite3_column_int64(s.get(), 0)), ull{parent_id});
      continue;
    }
    // A shadowed child is handed over as its shadow row unless live rows were asked for. With
    // IIDB_ITER_KEEP_LIVE_STATE the fields come from the shadow row while state and stored_state
    // stay those of the live one. If the shadow row is missing, the live row is handed over
    // instead, by default with the shadowed bit cleared in state; any other failure ends the
    // iteration with -1.
    if ((ii.state & kStateShadowed) && !(flags & IIDB_ITER_LIVE_ROWS)) {
      item_info shadow{};
      shadow.item_id = ii.item_id;
      int src = get_item(ovd, &shadow, 1, IIDB_KEY_ITEM_ID);
      if (src == 0) {
        if (flags & IIDB_ITER_KEEP_LIVE_STATE) {
          shadow.state = ii.state;
          shadow.stored_state = ii.stored_state;
        }
        free_item_info_fields(&ii);
        // A plain copy that passes ownership: the fields now belong to ii, which is why shadow is
        // not freed after this.
        ii = shadow;
      } else if (src == ENOENT) {
        char names[512];
        describe_item_state(names, sizeof names, ii.state);
        OVLOG_ERR("item 0x%016llx marked %s but no shadow entry found\n", ull{ii.item_id},
                  names);
        if (!(flags & IIDB_ITER_KEEP_LIVE_STATE)) ii.state &= ~kStateShadowed;
      } else {
        free_item_info_fields(&ii);
        return -1;
      }
    }
    // The id is saved for the log message, as a callback that keeps the record zeroes it.
    const uint64_t child_id = ii.item_id;
    int v = cb(ctx, &ii);
    // Releases whatever the callback left behind. A callback that wants to keep the fields must
    // copy the record and zero this one, as move_into_child_list and walk_child_step do; otherwise
    // its copy would point at freed memory.
    free_item_info_fields(&ii);
    if (v != 0) {
      OVLOG_DEBUG("iteration of children of 0x%016llx interrupted by caller with %d after child "
                  "0x%016llx",
                  ull{parent_id}, v, ull{child_id});
      return kIidbIterStopped;
    }
  }
}

namespace {

// A growing array in malloc storage, as free_item_list ends with free(). The first count slots own
// their fields; the slots from count up to room hold nothing to release.
struct child_list {
  item_info* items = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;
};

// Takes the record over instead of copying its fields, then zeroes the source so that the children
// loop has nothing to free. The array grows by 32 slots when full: the 33rd child takes room from
// 32 to 64. If realloc fails, the old array is still valid and keeps the children gathered so far,
// and ENOMEM stops the iteration.
int move_into_child_list(void* p, item_info* ii) {
  auto* list = static_cast<child_list*>(p);
  if (list->count == list->room) {
    const size_t room = size_t{list->room} + kChildListStep;
    void* grown = std::realloc(list->items, room * sizeof(item_info));
    if (grown == nullptr) {
      OVLOG_DIAG_AS("get_children_of_parent_id", omnivel::kLogErr,
                  "realloc of %lu bytes failed (%s)\n",
                  static_cast<unsigned long>(room * sizeof(item_info)), std::strerror(errno));
      return ENOMEM;
    }
    list->items = static_cast<item_info*>(grown);
    list->room = static_cast<uint32_t>(room);
  }
  list->items[list->count++] = *ii;
  std::memset(ii, 0, sizeof *ii);
  return 0;
}

}  // namespace

// Collects the children into an array the caller releases with free_item_list, passing the count
// given here. A null result means the first allocation failed; a folder without children gives a
// non-null array with one zeroed slot and a count of 0, so it must be freed too.
item_info* get_children_of_parent_id(ovd_state* ovd, uint64_t parent_id, int flags,
                                     uint32_t* count) {
  *count = 0;
  child_list list;
  list.items = static_cast<item_info*>(std::calloc(kChildListStep, sizeof(item_info)));
  if (list.items == nullptr) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(errno));
    return nullptr;
  }
  list.room = kChildListStep;
  iidb_iterate_children(ovd, parent_id, move_into_child_list, &list, flags);
  *count = list.count;
  if (list.count == 0) std::memset(&list.items[0], 0, sizeof(item_info));
  return list.items;
}

void free_item_list(item_info* list, uint32_t count) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) free_item_info_fields(&list[i]);
  std::free(list);
}

// ---- Descendants ----

namespace {

// The routine the walk's helpers log for.
constexpr const char* kWalk = "iidb_iterate_descendants";

// A folder waiting on the stack. It owns its record, and it remembers parent_len because the
// shared path buffer is overwritten by its siblings and their contents before its turn comes.
// expanded is set just before its children are read; an expanded entry is a folder the walk is
// inside.
struct walk_entry {
  item_info ii;
  uint32_t depth;
  bool expanded;
  size_t parent_len;  // length of the path of the folder it lies in
};

// The child_* fields are set just before each children iteration and read by walk_child_step. The
// destructor frees records still on the stack, so the walk can return early from any point without
// a cleanup of its own.
struct walk_state {
  ovd_state* ovd = nullptr;
  uint64_t root_id = 0;
  char* path = nullptr;  // the caller's buffer, or null
  int flags = 0;
  iidb_descendant_cb cb = nullptr;
  void* ctx = nullptr;
  std::vector<walk_entry> stack;
  // The folder being enumerated: its path length, whether children need a '/' first, depth.
  size_t child_parent_len = 0;
  bool child_sep = false;
  uint32_t child_depth = 0;
  bool out_of_memory = false;
  int left_out = 0;  // EINVAL or ENAMETOOLONG for the first branch left out

  ~walk_state() {
    for (walk_entry& e : stack) free_item_info_fields(&e.ii);
  }
};

// Writes the path of ii, lying in a folder whose path has parent_len bytes (a '/' between them
// when sep). Without a buffer there is nothing to write. False when ii's name is no component or
// the path would not fit: the branch is left out (logged).
bool set_walk_path(walk_state& w, size_t parent_len, bool sep, const item_info* ii) {
  if (w.path == nullptr) return true;
  const char* name = ii->filename;
  if (!item_name_is_component(name)) {
    OVLOG_DIAG_AS(kWalk, omnivel::kLogErr,
                "refusing the name \"%s\" of item 0x%016llx below 0x%016llx\n", name ? name : "",
                ull{ii->item_id}, ull{w.root_id});
    if (w.left_out == 0) w.left_out = EINVAL;
    return false;
  }
  const size_t n = std::strlen(name);
  const size_t at = parent_len + (sep ? 1 : 0);
  // The 1 is the terminating NUL: a path that fills OVD_PATH_MAX bytes with its NUL still passes.
  // The caller's buffer must therefore hold that many bytes.
  if (at + n + 1 > OVD_PATH_MAX) {
    OVLOG_DIAG_AS(kWalk, omnivel::kLogErr, "ctxt->relpath_len is greater than PATH_MAX");
    if (w.left_out == 0) w.left_out = ENAMETOOLONG;
    return false;
  }
  // Only bytes from parent_len on are written, so the folder's own prefix survives. For folder "b"
  // in "a", parent_len is 1: the '/' goes to index 1 and the name to index 2, giving "a/b".
  if (sep) w.path[parent_len] = '/';
  std::memcpy(w.path + at, name, n + 1);
  return true;
}

size_t walk_path_len(const walk_state& w) { return w.path ? std::strlen(w.path) : 0; }

// Files go to the callback at once; folders are moved onto the stack and visited later. So the
// files of a folder are handed over before anything inside its subfolders, and sibling folders
// come off the stack in the reverse of the order they were read. A file whose path cannot be built
// is skipped with 0, which lets its siblings go on.
int walk_child_step(void* p, item_info* ii) {
  auto& w = *static_cast<walk_state*>(p);
  if (!is_folder(ii)) {
    if (!set_walk_path(w, w.child_parent_len, w.child_sep, ii)) return 0;
    return w.cb(w.ctx, w.path, ii);
  }
  // Room is reserved before the record is taken over, so the push_back below cannot throw. If the
  // reservation fails, ii still owns its fields and the children loop frees them.
  if (w.stack.size() == w.stack.capacity()) {
    try {
      w.stack.reserve(w.stack.capacity() + kWalkStackStep);
    } catch (const std::bad_alloc&) {
      OVLOG_DIAG_AS(kWalk, omnivel::kLogErr, "realloc failed (%s)\n", std::strerror(ENOMEM));
      w.out_of_memory = true;
      return ENOMEM;
    }
  }
  walk_entry e{};
  e.ii = *ii;
  std::memset(ii, 0, sizeof *ii);
  e.depth = w.child_depth;
  e.parent_len = w.child_parent_len;
  w.stack.push_back(e);
  return 0;
}

}  // namespace

// Depth-first walk without recursion. Since subfolders are stacked and entered only after their
// parent's children query has ended, the walk never has two of its children queries open at once.
// The root's own record is not handed over, only what lies below it, and relpath is relative to
// it. The db lock is held from the first query to the end, callbacks included.
int iidb_iterate_descendants(ovd_state* ovd, uint64_t root_id, char* relpath,
                             iidb_descendant_cb cb, void* ctx, int flags) {
  if (!iidb_db_open(ovd)) return -1;
  walk_state w;
  w.ovd = ovd;
  w.root_id = root_id;
  w.path = relpath;
  w.flags = flags;
  w.cb = cb;
  w.ctx = ctx;
  try {
    w.stack.reserve(kWalkStackStep);
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
    return ENOMEM;
  }
  if (relpath != nullptr) relpath[0] = '\0';
  // The root entry carries just an id, has depth 0 and stays at index 0 until the walk ends, which
  // is how is_root recognises it.
  walk_entry root{};
  root.ii.item_id = root_id;
  w.stack.push_back(root);

  const bool folders_last = flags & IIDB_ITER_FOLDERS_LAST;
  const int child_flags = (flags & kChildFlagsPassedOn) | IIDB_LOCK_HELD;
  iidb_lock_guard g(ovd, flags);

  while (!w.stack.empty()) {
    const size_t top = w.stack.size() - 1;
    const bool is_root = top == 0;
    walk_entry& e = w.stack[top];
    // A folder is handed over when it reaches the top, or after its contents with folders last.
    const bool call = !is_root && folders_last == e.expanded;
    // The path is written afresh both before a folder is expanded and before a late hand-over,
    // when its contents have overwritten the buffer. An expanded folder that was already handed
    // over is merely popped and needs no path. Depth 1 gets no '/', as its parent path is empty.
    if (!is_root && (call || !e.expanded) &&
        !set_walk_path(w, e.parent_len, e.depth > 1, &e.ii)) {
      // Its name cannot be in a path, or its path does not fit: it is left out with its contents.
      free_item_info_fields(&e.ii);
      w.stack.pop_back();
      continue;
    }
    // The callback may move the record out: its id is read first.
    const uint64_t folder_id = e.ii.item_id;
    if (call) {
      int v = cb(ctx, relpath, &e.ii);
      if (v != 0) {
        OVLOG_DEBUG("iteration of descendants of 0x%016llx interrupted by caller with %d after "
                    "dir 0x%016llx",
                    ull{root_id}, v, ull{folder_id});
        return kIidbIterStopped;
      }
    }
    // Second visit: the entry is on top again because everything pushed above it has been dealt
    // with, so its contents are done.
    if (e.expanded) {
      free_item_info_fields(&e.ii);
      w.stack.pop_back();
      continue;
    }
    // Parent ids come from peers: a folder that is its own ancestor would be walked for ever.
    // The expanded entries below the top are the folders the walk is inside.
    for (size_t i = 0; !is_root && i < top; ++i) {
      if (w.stack[i].expanded && w.stack[i].ii.item_id == folder_id) {
        OVLOG_ERR("folder 0x%016llx below 0x%016llx is its own ancestor: walk ended\n",
                  ull{folder_id}, ull{root_id});
        return ELOOP;
      }
    }
    e.expanded = true;
    // The length is taken from the buffer, which at this point holds this folder's path: nothing
    // but the callback has run since set_walk_path wrote it.
    w.child_parent_len = is_root ? 0 : walk_path_len(w);
    w.child_sep = !is_root;
    w.child_depth = e.depth + 1;
    OVLOG_DEBUG("descendants of 0x%016llx at depth %u: enumerating children of 0x%016llx%s\n",
                ull{root_id}, e.depth + 1, ull{folder_id},
                (flags & IIDB_ITER_BY_FILENAME) ? " in lexicographic order" : "");
    // e may move while the children are pushed: only indexes are used from here on.
    int rc = iidb_iterate_children(ovd, folder_id, walk_child_step, &w, child_flags);
    // Checked before rc because the children loop turns the ENOMEM of walk_child_step into
    // kIidbIterStopped, which would look like a stop by the caller.
    if (w.out_of_memory) return ENOMEM;
    if (rc != 0) {
      OVLOG_DEBUG("iteration of descendants of 0x%016llx interrupted when iteratng children of "
                  "dir 0x%016llx (%s)",
                  ull{root_id}, ull{folder_id}, std::strerror(rc < 0 ? EIO : rc));
      return rc;
    }
  }
  // The walk went through to the end, yet a branch may have been skipped: the result is then
  // EINVAL for a refused name or ENAMETOOLONG for a long path, whichever came first, and 0 when
  // nothing was left out.
  return w.left_out;
}

// ---- Package contents, local-rank range, hard links ----

int iidb_iterate_pkg_contents(ovd_state* ovd, uint64_t pkg_root_id, uint64_t low_rank,
                              uint64_t high_rank, iidb_item_cb cb, void* ctx, int flags) {
  if (iiproxy_active(ovd)) {
    char key[40];
    ovd_snprintf(key, sizeof key, "pkg-root-id 0x%016llx", ull{pkg_root_id});
    stop_seen seen{cb, ctx};
    if (auto r = cache_first(svc().pkg_contents(ovd, pkg_root_id, low_rank, high_rank,
                                                stop_seen::item, &seen),
                             key, key))
      return *r == 0 ? seen.value : *r;
  }
  int handed = 0;
  bool stopped = false;
  int rc = run_rows(
      ovd, kSidPkgContents, flags,
      [&](iidb_binder& b) {
        b.i64(pkg_root_id);
        b.i64(rank_bound(low_rank));
        b.i64(rank_bound(high_rank));
      },
      [&](item_info* ii) {
        ++handed;
        int v = cb(ctx, ii);
        stopped = v != 0;
        return v;
      });
  if (stopped)
    OVLOG_DEBUG("iteration interrupted by callback after %d results with err %d\n", handed, rc);
  return rc;
}

int iidb_find_changes_in_local_range(ovd_state* ovd, uint64_t low_rank, uint64_t high_rank,
                                     iidb_item_cb cb, void* ctx, int flags) {
  if (iiproxy_active(ovd)) {
    char miss[64];
    // Large enough for two ranks of 20 digits: 12 characters of text, 20, a dash, 20 and the NUL
    // make 54 bytes.
    char fail[64];
    ovd_snprintf(miss, sizeof miss, "rank %llu-%llu", ull{low_rank}, ull{high_rank});
    ovd_snprintf(fail, sizeof fail, "pkg-root-id %llu-%llu", ull{low_rank}, ull{high_rank});
    stop_seen seen{cb, ctx};
    if (auto r = cache_first(
            svc().changes_in_local_range(ovd, low_rank, high_rank, stop_seen::item, &seen), miss,
            fail))
      return *r == 0 ? seen.value : *r;
  }
  // A high rank of 0 means no upper bound, so it becomes the largest signed value. The cache above
  // gets the ranks as the caller gave them, and has to read 0 for itself.
  const uint64_t high = high_rank == 0 ? rank_bound(~0ULL) : rank_bound(high_rank);
  return run_item_cb(
      ovd, kSidLocalRange, flags,
      [&](iidb_binder& b) {
        b.i64(rank_bound(low_rank));
        b.i64(high);
        b.i64(kStateRemapEntry);
      },
      cb, ctx, false);
}

// The callback is not the caller's: the sibling_hardlinks service gets each row of the group
// together with ctx.
int iidb_iterate_hardlinks_to_create(ovd_state* ovd, uint64_t hardlink_id, void* ctx,
                                     int flags) {
  return run_item_cb(
      ovd, kSidHardlinkGroup, flags, [&](iidb_binder& b) { b.i64(hardlink_id); },
      svc().sibling_hardlinks, ctx, false);
}

// ---- Transfers, faults, duplicates, coordinated I/O ----

namespace {

// What the cache hands over for a needed-transfer pass, held to the bits the db pass asks for.
struct ftr_pass {
  iidb_item_cb cb;
  void* ctx;
  uint64_t bits;
  bool stopped = false;
  static int call(void* p, item_info* ii) {
    auto* f = static_cast<ftr_pass*>(p);
    if ((ii->state & f->bits) != f->bits) return 0;
    int v = f->cb(f->ctx, ii);
    f->stopped = v != 0;
    return v;
  }
};

}  // namespace

// Two passes with one callback: items that need a transfer, then items whose transfer failed.
// only_in_cloud narrows both to in-cloud items. Without autodownload the first pass also demands
// kStateForceFetch, so an item with just kStateNeedsFtr is passed over; the second pass has no
// such demand. A stop in the first pass prevents the second and still gives 0.
int iidb_iterate_needed_ftrs(ovd_state* ovd, int only_in_cloud, void* ctx) {
  const iidb_item_cb cb = svc().item_needing_ftr;
  const uint64_t cloud = only_in_cloud ? kStateInCloud : 0;
  uint64_t needs_bits = kStateNeedsFtr | cloud;
  if (!ovd->autodownload) needs_bits |= kStateForceFetch;
  const uint64_t failed_bits = kStateFailedFtr | cloud;
  bool needs_pass = true;
  if (iiproxy_active(ovd)) {
    ftr_pass needs{cb, ctx, needs_bits};
    int a = svc().by_state(ovd, kStateNeedsFtr, ftr_pass::call, &needs);
    if (a == kIiproxyServed) {
      if (needs.stopped) return 0;
      // The first pass is done: whatever happens to the second, it is not run again.
      needs_pass = false;
      ftr_pass failed{cb, ctx, failed_bits};
      a = svc().by_state(ovd, kStateFailedFtr, ftr_pass::call, &failed);
      if (a == kIiproxyServed) return 0;
    }
    if (a == kIiproxyAbsent) return ENOENT;
    if (a != kIiproxyNeedsFetch) {
      OVLOG_ERR("iiproxy lookup failed for items needing ftr\n");
      return EINVAL;
    }
    OVLOG_ERR("iiproxy cache miss for items needing ftr!\n");
  }
  if (!iidb_db_open(ovd)) return -1;
  // One lock covers both passes, which is why they are called with IIDB_LOCK_HELD.
  iidb_lock_guard g(ovd, 0);
  int last = 0;
  int rc = 0;
  if (needs_pass) rc = iidb_iterate_by_state(ovd, needs_bits, cb, ctx, IIDB_LOCK_HELD, &last);
  // rc alone does not reveal a stop, because iidb_iterate_by_state answers 0 for it; last does.
  if (rc == 0 && last == 0)
    rc = iidb_iterate_by_state(ovd, failed_bits, cb, ctx, IIDB_LOCK_HELD, &last);
  return rc;
}

int iidb_get_item_in_pkg_with_state(ovd_state* ovd, uint64_t pkg_root_id, uint64_t mask,
                                    int flags, uint64_t* item_id) {
  *item_id = 0;
  // The cache is asked only for exactly this set of three bits; other masks go straight to the db.
  if (mask == kPendingFtrStates && iiproxy_active(ovd)) {
    int a = svc().pending_ftr_in_pkg(ovd, pkg_root_id, item_id);
    if (a == kIiproxyServed) return 0;
    if (a != kIiproxyNeedsFetch) {
      OVLOG_ERR("iiproxy lookup failed for items needing ftr in pkg 0x%016llx!\n",
                ull{pkg_root_id});
      return EINVAL;
    }
    OVLOG_ERR("iiproxy cache miss for items needing ftr in pkg 0x%016llx!\n", ull{pkg_root_id});
    *item_id = 0;
  }
  // Whether a row was found is not passed on: a caller has only the id to go by, which starts out
  // as 0.
  bool found = false;
  return iidb_query_first_u64(ovd, kSidPkgMemberWithState, flags, {pkg_root_id, mask}, item_id,
                              &found);
}

namespace {

// A by-state walk with a fixed callback under the db lock: the callback's last result, or -1.
int walk_state_bits(ovd_state* ovd, uint64_t bits, iidb_item_cb cb, void* ctx,
                    const char* routine = __builtin_FUNCTION()) {
  if (!iidb_db_open(ovd)) return -1;
  iidb_lock_guard g(ovd, 0, routine);
  int last = 0;
  // 1 besides the lock bit, as the other callers of the by-state walk pass it.
  if (iidb_iterate_by_state(ovd, bits, cb, ctx, IIDB_LOCK_HELD | 1, &last) != 0) return -1;
  return last;
}

}  // namespace

int iidb_iterate_dltoken_ftrs(ovd_state* ovd, void* ctx) {
  OVLOG_DEBUG("iterating all ftr-dltoken items.\n");
  return walk_state_bits(ovd, kStateFtrDltoken, svc().item_needing_ftr_dltoken, ctx);
}

int iidb_iterate_all_faults(ovd_state* ovd, void* ctx) {
  OVLOG_DEBUG("iterating all is-fault items.\n");
  return walk_state_bits(ovd, kStateFault, svc().restart_fault, ctx);
}

int iidb_iterate_duplicates(ovd_state* ovd, void* ctx) {
  return walk_state_bits(ovd, kStateIsDup, svc().validate_item, ctx);
}

// Takes the db lock itself, as there is no flags parameter through which a caller could say it
// holds it, and keeps it while the service reschedules each item.
int iidb_iterate_items_needing_coordinated_io(ovd_state* ovd) {
  uint64_t at = 0;
  int rc = run_rows(
      ovd, kSidCoordinatedIo, 0,
      [](iidb_binder& b) {
        b.i64(kCoordinatedIoStates);
        b.i64(kPkgRootNotLive);
        b.i64(kPkgRootNotLive);
      },
      [&](item_info* ii) {
        at = ii->item_id;
        return svc().reschedule_coordinated_io(ovd, ii);
      });
  if (rc != 0) OVLOG_ERR("callback interrupted iteration after 0x%016llx\n", ull{at});
  return rc;
}

// ---- Matching a received item ----

int iidb_find_matching_item(ovd_state* ovd, uint64_t item_id, uint64_t parent_id,
                            const char* filename, item_info* by_id, item_info* by_path,
                            int flags) {
  // by_id keeps a lock it holds only when it is the one this call would take.
  item_lock_record* keep = nullptr;
  // The lock is detached before the record is freed so that it outlives the reset, and is put back
  // afterwards. A lock on another item is not kept, as the caller asked for the one on item_id.
  if ((flags & IIDB_ITER_TAKE_ITEM_LOCK) && by_id->lock != nullptr &&
      by_id->lock->item_id == item_id) {
    keep = by_id->lock;
    by_id->lock = nullptr;
  }
  free_item_info_fields(by_id);
  std::memset(by_id, 0, sizeof *by_id);
  by_id->lock = keep;
  free_item_info_fields(by_path);
  std::memset(by_path, 0, sizeof *by_path);
  if ((flags & IIDB_ITER_TAKE_ITEM_LOCK) && (flags & IIDB_LOCK_HELD)) {
    // Waiting for the item lock under the db lock would invert the lock order.
    OVLOG_ERR("can't take the item lock of 0x%016llx while holding the db lock\n", ull{item_id});
    return EINVAL;
  }
  const bool cache = iiproxy_active(ovd);
  if (cache) {
    // The fixed text, two 16-digit ids and the NUL take 71 bytes, so a name of OVD_NAME_MAX bytes
    // still fits whole.
    char key[OVD_NAME_MAX + 96];
    ovd_snprintf(key, sizeof key, "item-id 0x%016llx, parent_id 0x%016llx, filename '%s'!",
                 ull{item_id}, ull{parent_id}, filename ? filename : "");
    if (auto r = cache_first(
            svc().match_for_item(ovd, item_id, parent_id, filename, by_id, by_path, flags), key,
            key))
      return *r;
  }
  if (!iidb_db_open(ovd)) return -1;
  if ((flags & IIDB_ITER_TAKE_ITEM_LOCK) && by_id->lock == nullptr) {
    // The item lock comes before the db lock.
    by_id->item_id = item_id;
    if (take_item_lock(ovd, by_id) != 0) {
      free_item_info_fields(by_id);
      std::memset(by_id, 0, sizeof *by_id);
      return -1;
    }
    // Set only so that take_item_lock knew which item to lock. An item_id of 0 is how the row
    // handler below recognises that no match by id has been stored, so leaving it set would make
    // the first match look like a second.
    by_id->item_id = 0;
  }
  auto fail = [&]() {
    free_item_info_fields(by_id);
    std::memset(by_id, 0, sizeof *by_id);
    free_item_info_fields(by_path);
    std::memset(by_path, 0, sizeof *by_path);
    return -1;
  };
  int rc = run_rows(
      ovd, kSidMatch, flags,
      [&](iidb_binder& b) {
        b.i64(item_id);
        b.i64(parent_id);
        b.text(filename);
        b.i64(kChildExcludedStates);
      },
      [&](item_info* row) -> int {
        // The id is tested first, so a row that matches by id and by path goes to by_id alone and
        // by_path stays empty.
        if (row->item_id == item_id) {
          if (by_id->item_id != 0) {
            OVLOG_DIAG_AS("iidb_find_matching_item", omnivel::kLogErr,
                        "two matches for the same item-id 0x%016llx\n", ull{item_id});
            return -1;
          }
          // The copy would overwrite the lock taken before the query, so the pointer is set aside
          // and restored. Zeroing row then leaves by_id as the single owner of the fields.
          item_lock_record* held = by_id->lock;
          *by_id = *row;
          by_id->lock = held;
          std::memset(row, 0, sizeof *row);
          if (cache) iiproxy_put_or_get_item(ovd, by_id);
          return 0;
        }
        // A path match. A tombstone may share the place with a live item: the live one counts.
        if (by_path->item_id != 0) {
          const bool have_live = !(by_path->state & kStateDead);
          const bool row_live = !(row->state & kStateDead);
          if (have_live && row_live) {
            OVLOG_DIAG_AS("iidb_find_matching_item", omnivel::kLogErr,
                        "two matches by path for item-id 0x%016llx\n", ull{item_id});
            return -1;
          }
          // With a dead row stored, a live one replaces it and a second dead one is ignored. With
          // a live row stored, a dead one is ignored. Two live rows have already ended the query
          // above.
          if (have_live || !row_live) return 0;
          free_item_info_fields(by_path);
        }
        *by_path = *row;
        std::memset(row, 0, sizeof *row);
        if (cache) iiproxy_put_or_get_item(ovd, by_path);
        return 0;
      });
  // Finding no match is not an error: the result is 0 and the item_id of each record tells whether
  // it was filled. On a failure both records are emptied, and by_id gives up its lock with its
  // fields.
  if (rc != 0) return fail();
  return 0;
}

// ---- Package size and state ----

int iidb_get_pkg_size(ovd_state* ovd, uint64_t pkg_root_id, uint64_t excluded_mask,
                      uint64_t required_mask, uint64_t* size, uint64_t* state, int flags) {
  // Every failure path goes through here, so a caller never sees a stale size or state beside -1.
  auto fail = [&]() {
    *size = 0;
    *state = 0;
    return -1;
  };
  if (!iidb_db_open(ovd)) return fail();
  iidb_lock_guard g(ovd, flags);
  // A required_mask of 0 selects the statement without that condition, which takes two values
  // instead of three; the bind below follows the same test.
  const int sid = required_mask ? SID_PKG_AGGREGATE_MASKED : SID_PKG_AGGREGATE;
  iidb_stmt_use s(ovd, sid);
  if (!s) return fail();
  iidb_binder b(s.get());
  b.i64(pkg_root_id);
  b.i64(excluded_mask);
  if (required_mask) b.i64(required_mask);
  if (!b.ok()) return fail();
  iidb_check_owner(ovd->db.get());
  int rc = sqlite3_step(s.get());
  // An aggregate query is expected to give one row, so SQLITE_DONE at the first step is treated as
  // a failure too, not as an empty package.
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE)
      OVLOG_ERR("no aggregate row for package 0x%016llx\n", ull{pkg_root_id});
    else
      iidb_step_failed(s.get(), rc);
    return fail();
  }
  // sqlite3_column_int64 reads a NULL aggregate as 0, so a NULL sum gives a size of 0.
  const uint64_t sum = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  const uint64_t any = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1)) & kLoadStateMask;
  const uint64_t all = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 2));
  *size = sum;
  // *state is input as well as output: bits from the second column are added to what the caller
  // passed, while *size is simply overwritten. kStateInCloud works the other way round: it is
  // never set here, only cleared when the third column lacks it. A caller that starts with the bit
  // set keeps it only if that column has it too, and one that starts with 0 does not get it.
  if (!(all & kStateInCloud)) *state &= ~kStateInCloud;
  *state |= any & ~kStateInCloud;
  return 0;
}

}  // namespace ovd
