#include "tracking/coordinated_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "platform/basalt/runloop.h"
#include "platform/omnivel/file_coordination.h"
#include "platform/omnivel/log.h"
#include "platform/quenta/queue.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"
#include "tracking/coordinated_tasks.h"
#include "tracking/fsevents.h"
#include "transfer/download_complete.h"

namespace ovd {

namespace {

using ull = unsigned long long;

struct coordinated_io_request {
  uint16_t kind = 0;
  uint16_t acquiring = 0;
  uint16_t priority = 0;
  uint16_t failures = 0;
  uint64_t item_id = 0;
  std::string path;
  bool has_dst = false;
  std::string dst_path;
  coordinated_io_task task = nullptr;
  coordinated_io_test test = nullptr;
  void* ctx = nullptr;
};

struct acquired_coordination {
  uint16_t kind = 0;
  std::string path;
  bool has_dst = false;
  std::string dst_path;
  omnivel::OVFileCoordinationLock* lock = nullptr;
};

// What the lock request carries to its completion.
struct acquisition_context {
  uint16_t kind = 0;
  std::string path;
  bool has_dst = false;
  std::string dst_path;
};

struct io_coordinator {
  ovd_state* ovd = nullptr;
  basalt::BSRunLoop* rl = nullptr;
  // Recursive: tests and merges start the timer while the table is held.
  std::recursive_mutex pending_mu;
  std::recursive_mutex acquired_mu;
  std::vector<coordinated_io_request> pending;
  std::vector<acquired_coordination> acquired;
  basalt::BSRunLoopTimer* timer = nullptr;
};

io_coordinator g_co;

uint64_t wall_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }

coordinated_io_services g_svc = coordinated_io_default_services();

void free_ctx(uint16_t kind, void* ctx) {
  if (ctx == nullptr) return;
  switch (kind) {
    case kCoordRead:
      free_coordinated_read_data(static_cast<coordinated_read_data*>(ctx));
      break;
    case kCoordWrite:
      delete static_cast<file_update_data*>(ctx);
      break;
    default:
      delete static_cast<coordinated_retry_record*>(ctx);
      break;
  }
}

// The canonical form of an existing path; the path itself when it does not exist (yet).
std::string canonical(const char* path) {
  char buf[OVD_PATH_MAX];
  if (ovd::realpath(path, buf, sizeof buf) != nullptr) return buf;
  return path;
}

// One path is the other or lies below it, at a '/' boundary.
bool path_is_within(const std::string& inner, const std::string& outer) {
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || (!outer.empty() && outer.back() == '/') ||
         inner[outer.size()] == '/';
}

// [first, end) of the requests at path, or the empty range at its insertion point.
std::pair<size_t, size_t> find_pending_range(const std::string& path) {
  auto& t = g_co.pending;
  auto lo = std::lower_bound(t.begin(), t.end(), path,
                             [](const coordinated_io_request& r, const std::string& p) {
                               return r.path < p;
                             });
  auto hi = std::upper_bound(lo, t.end(), path,
                             [](const std::string& p, const coordinated_io_request& r) {
                               return p < r.path;
                             });
  return {static_cast<size_t>(lo - t.begin()), static_cast<size_t>(hi - t.begin())};
}

void timer_cb(basalt::BSRunLoopTimer* timer, void*);

// With the table held.
void start_timer() {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  if (g_co.rl == nullptr || g_co.timer != nullptr) return;
  g_co.timer = basalt::bs_runloop_timer_create(g_svc.retry_interval, g_svc.retry_interval,
                                               timer_cb, nullptr);
  if (g_co.timer == nullptr) {
    OVLOG_ERR("failed starting fsevents timer\n");
    return;
  }
  basalt::bs_runloop_add_timer(g_co.rl, g_co.timer);
}

void stop_timer() {
  if (g_co.timer == nullptr) return;
  basalt::bs_runloop_timer_invalidate(g_co.timer);
  basalt::bs_release(g_co.timer);
  g_co.timer = nullptr;
}

void coordinator_cb(omnivel::OVFileCoordinationLock* lock, void*, void* context,
                    const omnivel::OVFileCoordinationError* error);

// With the table held. -1 for a request without path or one already being asked for.
int acquire_coordinated_io(coordinated_io_request& r) {
  if (r.path.empty() || r.acquiring != 0) return -1;
  r.acquiring = 1;
  auto* ac = new acquisition_context{r.kind, r.path, r.has_dst, r.dst_path};
  g_svc.acquire(r.path.c_str(), coordinator_cb, r.kind == kCoordRead ? 1 : 0, ac, 0);
  return 0;
}

// With the table held: true when the request was left waiting by its test.
bool try_acquire_one(coordinated_io_request& r) {
  if (r.test != nullptr && r.test(g_co.ovd, r.item_id, r.path.c_str(), r.ctx, 0) == 0)
    return true;
  acquire_coordinated_io(r);
  return false;
}

// With the table held: asks for the first askable request of every path. True when any request
// was left waiting.
bool try_acquire_all() {
  bool left = false;
  std::string kept;
  bool have_kept = false;
  // Asking may add requests (a test that schedules); walk by index.
  for (size_t i = 0; i < g_co.pending.size(); ++i) {
    coordinated_io_request& r = g_co.pending[i];
    if (r.acquiring != 0) {
      kept = r.path;
      have_kept = true;
      continue;
    }
    if (have_kept && r.path == kept) {
      left = true;
      continue;
    }
    if (r.test != nullptr && r.test(g_co.ovd, r.item_id, r.path.c_str(), r.ctx, 0) == 0) {
      left = true;
      continue;
    }
    kept = r.path;
    have_kept = true;
    acquire_coordinated_io(g_co.pending[i]);
  }
  return left;
}

void timer_cb(basalt::BSRunLoopTimer* timer, void*) {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  if (timer != g_co.timer) return;  // invalidated meanwhile
  if (!try_acquire_all()) {
    OVLOG_DEBUG("removing timer\n");
    stop_timer();
  }
}

void coordinated_io_cb();

void signal_source() {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  if (g_co.rl != nullptr) basalt::bs_runloop_perform(g_co.rl, [] { coordinated_io_cb(); });
}

void coordinator_cb(omnivel::OVFileCoordinationLock* lock, void*, void* context,
                    const omnivel::OVFileCoordinationError* error) {
  std::unique_ptr<acquisition_context> ac(static_cast<acquisition_context*>(context));
  const char* name = coordinated_io_kind_name(ac->kind);
  if (error != nullptr) {
    if (error->description != nullptr)
      OVLOG_ERR("failed getting coordinated %s (%d) at '%s' (%s)\n", name, ac->kind,
                ac->path.c_str(), error->description);
    else
      OVLOG_ERR("failed getting coordinated %s (%d) at '%s' (no error string)\n", name, ac->kind,
                ac->path.c_str());
    if (lock != nullptr) g_svc.release(lock, 0);
    std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
    auto [first, end] = find_pending_range(ac->path);
    for (size_t i = first; i < end; ++i) {
      coordinated_io_request& r = g_co.pending[i];
      if (r.kind != ac->kind || r.acquiring == 0) continue;
      if (r.failures++ < kCoordMaxFailures) {
        OVLOG_DEBUG("trying to reschedule coordinated %s (%d) for %s\n", name, ac->kind,
                    ac->path.c_str());
        r.acquiring = 0;
        start_timer();
      } else {
        // Left acquiring it would block its path for good; the item's state lets a later
        // trigger or the next start schedule it again.
        OVLOG_ERR("too many failures trying to reschedule a coordinated %s (%d) for %s. giving "
                  "up.\n",
                  name, ac->kind, ac->path.c_str());
        free_ctx(r.kind, r.ctx);
        g_co.pending.erase(g_co.pending.begin() + static_cast<std::ptrdiff_t>(i));
        // What waited behind it may go now.
        start_timer();
      }
      return;
    }
    OVLOG_ERR("did not find a coordinated io request for %s\n", ac->path.c_str());
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> g(g_co.acquired_mu);
    g_co.acquired.push_back({ac->kind, ac->path, ac->has_dst, ac->dst_path, lock});
  }
  if (ac->has_dst)
    OVLOG_DEBUG("acquired coordinated %s (%d) from '%s' to '%s': signaling run loop\n", name,
                ac->kind, ac->path.c_str(), ac->dst_path.c_str());
  else
    OVLOG_DEBUG("acquired coordinated %s (%d) at '%s': signaling run loop\n", name, ac->kind,
                ac->path.c_str());
  signal_source();
}

void coordinated_io_cb() {
  if (g_co.ovd != nullptr) wake_main_loop(g_co.ovd, false);
  std::vector<acquired_coordination> taken;
  {
    std::lock_guard<std::recursive_mutex> g(g_co.acquired_mu);
    taken.swap(g_co.acquired);
  }
  bool retry = false;
  for (acquired_coordination& a : taken) {
    a.path = canonical(a.path.c_str());
    coordinated_io_request run;
    bool have = false;
    {
      std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
      auto [first, end] = find_pending_range(a.path);
      OVLOG_DEBUG("working under acquired coordinated %s (%d) for 0x%016llx at '%s': found %d "
                  "pending\n",
                  coordinated_io_kind_name(a.kind), a.kind,
                  ull{first < end ? g_co.pending[first].item_id : 0}, a.path.c_str(),
                  static_cast<int>(end - first));
      if (first < end) {
        // The request this grant answered is asked for again whenever it does not run here;
        // left acquiring it would block its path for good.
        for (size_t i = first + 1; i < end; ++i) {
          if (g_co.pending[i].kind == a.kind && g_co.pending[i].acquiring != 0) {
            g_co.pending[i].acquiring = 0;
            retry = true;
            break;
          }
        }
        coordinated_io_request& r = g_co.pending[first];
        const char* rname = coordinated_io_kind_name(r.kind);
        if (r.kind != a.kind) {
          OVLOG_DEBUG("ignoring %s (%d) task at '%s' under coordinated %s (%d)\n", rname, r.kind,
                      r.path.c_str(), coordinated_io_kind_name(a.kind), a.kind);
          r.acquiring = 0;
          retry = true;
        } else if (r.test != nullptr &&
                   r.test(g_co.ovd, r.item_id, r.path.c_str(), r.ctx, 1) == 0) {
          OVLOG_DEBUG("ignoring %s (%d) task at '%s': test failed\n", rname, r.kind,
                      r.path.c_str());
          r.acquiring = 0;
          retry = true;
        } else if (r.kind == kCoordRename && (r.has_dst != a.has_dst || r.dst_path != a.dst_path)) {
          OVLOG_DEBUG("ignoring %s (%d) task from '%s' to '%s': doesn't match dst-path '%s'\n",
                      rname, r.kind, r.path.c_str(), r.dst_path.c_str(), a.dst_path.c_str());
          r.acquiring = 0;
          retry = true;
        } else {
          run = std::move(r);
          have = true;
          g_co.pending.erase(g_co.pending.begin() + static_cast<std::ptrdiff_t>(first));
          for (size_t i = first; i + 1 < end; ++i) {
            g_co.pending[i].acquiring = 0;
            retry = true;
          }
        }
      }
    }
    if (have) {
      std::lock_guard<std::mutex> task(g_co.ovd->coord_task_lock);
      run.task(g_co.ovd, run.item_id, run.path.c_str(), run.has_dst ? run.dst_path.c_str() : nullptr,
               run.ctx);
    }
    OVLOG_DEBUG("releasing coordinated %s (%d) at '%s', completed %d task\n",
                coordinated_io_kind_name(a.kind), a.kind, a.path.c_str(), have ? 1 : 0);
    g_svc.release(a.lock, 0);
  }
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  if (retry) start_timer();
}

// The item's path from the db (on_disk: where its file still is), or empty.
std::string item_path(ovd_state* ovd, uint64_t item_id, int db_flags, bool on_disk) {
  item_info ii{};
  ii.item_id = item_id;
  char buf[OVD_PATH_MAX];
  const int flags = (db_flags & IIDB_LOCK_HELD) | (on_disk ? IIDB_PATH_PREFER_SHADOW : 0);
  if (iidb_get_path_for_item(&ii, buf, ovd, 0, nullptr, flags) < 0) {
    OVLOG_ERR("can't get path for item 0x%016llx\n", ull{item_id});
    return {};
  }
  return buf;
}

std::string state_text(uint64_t state) {
  char buf[1024];
  describe_item_state(buf, sizeof buf, state);
  return buf;
}

// Whether fewer than span seconds passed since t (or t lies in the future).
bool too_recent(uint64_t now, uint64_t t, uint64_t span) { return now < t || now - t < span; }

int test_retry_timer(ovd_state* ovd, uint64_t item_id, const char* path, void* ctx, int phase,
                     uint16_t kind) {
  if (ovd != nullptr && ovd->sync_holder.load() != 0) return 0;
  auto* rr = static_cast<coordinated_retry_record*>(ctx);
  if (phase != 0 || rr == nullptr || rr->last_time == 0) return 1;
  const uint64_t now = g_svc.now();
  // A delete waits 2 s per retry; a rename at least until the next second.
  const bool wait = kind == kCoordDelete ? too_recent(now, rr->last_time, 2ull * rr->retry_count)
                                         : now <= rr->last_time;
  if (!wait) return 1;
  OVLOG_DEBUG("it's too soon to retry %s 0x%016llx at \"%s\" again, retry count: %u\n",
              coordinated_io_kind_name(kind), ull{item_id}, path, rr->retry_count);
  start_timer();
  return 0;
}

}  // namespace

const char* coordinated_io_kind_name(uint16_t kind) {
  switch (kind) {
    case kCoordRead: return "read";
    case kCoordWrite: return "write";
    case kCoordDelete: return "delete";
    case kCoordRename: return "rename";
    default: return "unknown";
  }
}

void free_coordinated_read_data(coordinated_read_data* rd) { delete rd; }

coordinated_io_services coordinated_io_default_services() {
  coordinated_io_services s{};
  s.acquire = omnivel::OVFileCoordinationAcquireLock;
  s.release = omnivel::OVFileCoordinationReleaseLock;
  s.now = wall_seconds;
  s.retry_interval = std::chrono::milliseconds(1500);
  s.path_is_unreadable = path_is_unreadable;
  s.related_pending = item_has_related_file_pending_ftr;
  s.read_task = handle_fsevent_in_coordinated_read;
  s.write_task = file_update_in_coordinated_write;
  s.delete_task = file_delete_in_coordinated_write;
  s.rename_task = file_rename_in_coordinated_write;
  return s;
}

void coordinated_io_set_services(const coordinated_io_services* s) {
  g_svc = s != nullptr ? *s : coordinated_io_default_services();
}

int init_io_coordinator(ovd_state* ovd) {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  for (auto& r : g_co.pending) free_ctx(r.kind, r.ctx);
  g_co.pending.clear();
  stop_timer();
  g_co.rl = nullptr;
  g_co.ovd = ovd;
  return 0;
}

void stop_io_coordinator(ovd_state*) {
  std::vector<acquired_coordination> left;
  {
    std::lock_guard<std::recursive_mutex> g(g_co.acquired_mu);
    left.swap(g_co.acquired);
  }
  for (auto& a : left) g_svc.release(a.lock, 0);
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  stop_timer();
  g_co.rl = nullptr;
  for (auto& r : g_co.pending) free_ctx(r.kind, r.ctx);
  g_co.pending.clear();
}

int add_coordinated_io_rlsource(ovd_state* ovd, basalt::BSRunLoop* rl) {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  if (rl == nullptr || g_co.rl == rl) return 0;
  if (g_co.ovd == nullptr) g_co.ovd = ovd;
  if (g_co.timer != nullptr) stop_timer();  // it belonged to a loop that is gone
  g_co.rl = rl;
  OVLOG_DEBUG("added rlsource for coordinated io\n");
  if (try_acquire_all()) start_timer();
  bool granted_waiting;
  {
    std::lock_guard<std::recursive_mutex> a(g_co.acquired_mu);
    granted_waiting = !g_co.acquired.empty();
  }
  // Locks granted before the source existed have waited without a signal.
  if (granted_waiting) signal_source();
  return 0;
}

void schedule_coordinated_io(uint16_t kind, uint16_t priority, uint64_t item_id, const char* path,
                             const char* dst_path, coordinated_io_test test,
                             coordinated_io_task task, coordinated_io_merge merge,
                             void* merge_arg) {
  if (path == nullptr || path[0] == '\0') return;
  // Grants come back canonical; a request kept in the same form is always found.
  const std::string p = canonical(path);
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  auto [first, end] = find_pending_range(p);
  size_t at = first;
  bool wait = false;
  bool found = false;
  for (size_t i = first; i < end; ++i) {
    coordinated_io_request& r = g_co.pending[i];
    if (r.kind == kind && r.task == task) {
      OVLOG_DEBUG("updating coordinated %s (%d) request #%u for 0x%016llx at \"%s\" (%s)\n",
                  coordinated_io_kind_name(kind), kind, static_cast<unsigned>(g_co.pending.size()),
                  ull{item_id}, p.c_str(), r.path.c_str());
      at = i;
      found = true;
      break;
    }
    if (r.priority <= priority) {
      at = i + 1;
      wait = true;
      OVLOG_DEBUG("a higher priority %s (%d) request is already pending for \"%s\"\n",
                  coordinated_io_kind_name(r.kind), r.kind, p.c_str());
    }
  }
  if (!found) {
    coordinated_io_request r;
    r.kind = kind;
    r.priority = priority;
    r.item_id = item_id;
    r.path = p;
    r.has_dst = dst_path != nullptr;
    if (dst_path != nullptr) r.dst_path = dst_path;
    r.task = task;
    r.test = test;
    g_co.pending.insert(g_co.pending.begin() + static_cast<std::ptrdiff_t>(at), std::move(r));
    OVLOG_DEBUG("inserting coordinated %s (%d) request #%u for 0x%016llx at \"%s\"\n",
                coordinated_io_kind_name(kind), kind, static_cast<unsigned>(g_co.pending.size()),
                ull{item_id}, p.c_str());
  }
  void* ctx = g_co.pending[at].ctx;
  void* merged = merge != nullptr ? merge(p.c_str(), ctx, merge_arg) : ctx;
  // A merge may have scheduled (and moved the table); find the request again.
  auto [f2, e2] = find_pending_range(p);
  for (size_t i = f2; i < e2; ++i) {
    coordinated_io_request& r = g_co.pending[i];
    if (r.kind != kind || r.task != task) continue;
    r.ctx = merged;
    if (wait) start_timer();
    else if (r.acquiring == 0 && try_acquire_one(r)) start_timer();
    return;
  }
}

int has_pending_coordinated_read(uint64_t item_id) {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  for (const auto& r : g_co.pending)
    if (r.kind == kCoordRead && (item_id == 0 || r.item_id == item_id)) return 1;
  return 0;
}

int pending_coordinated_io_kind(ovd_state*, uint64_t item_id) {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  for (const auto& r : g_co.pending)
    if (r.item_id == item_id && r.kind != kCoordRead) return r.kind;
  return 0;
}

int remove_pending_coordinated_read_by_pkg_id(uint64_t pkg_id, int force) {
  if (pkg_id == 0) return 0;
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  for (size_t i = 0; i < g_co.pending.size(); ++i) {
    coordinated_io_request& r = g_co.pending[i];
    if (r.item_id != pkg_id || r.kind != kCoordRead) continue;
    struct stat st;
    if (force != 0 || r.path.empty() || ::lstat(r.path.c_str(), &st) != 0) {
      OVLOG_DEBUG("removing coordinated read in slot %d for pkg id 0x%016llx / %s\n",
                  static_cast<int>(i), ull{pkg_id}, r.path.c_str());
      free_ctx(r.kind, r.ctx);
      g_co.pending.erase(g_co.pending.begin() + static_cast<std::ptrdiff_t>(i));
      return 1;
    }
    OVLOG_ERR("not removing coordinated read for 0x%016llx / %s because it still exists.\n",
              ull{pkg_id}, r.path.c_str());
  }
  return 0;
}

int remove_pending_coordinated_delete_by_pkg_id(uint64_t pkg_id) {
  if (pkg_id == 0) return 0;
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  for (size_t i = 0; i < g_co.pending.size(); ++i) {
    coordinated_io_request& r = g_co.pending[i];
    if (r.item_id != pkg_id || r.kind != kCoordDelete) continue;
    OVLOG_ERR("removing coordinated delete in slot %d for pkg 0x%016llx at '%s'\n",
              static_cast<int>(i), ull{pkg_id}, r.path.c_str());
    free_ctx(r.kind, r.ctx);
    g_co.pending.erase(g_co.pending.begin() + static_cast<std::ptrdiff_t>(i));
    return 1;
  }
  return 0;
}

int coordinated_io_pending_count() {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  return static_cast<int>(g_co.pending.size());
}

bool coordinated_io_timer_running() {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  return g_co.timer != nullptr;
}

int coordinated_io_failures(const char* path, uint16_t kind) {
  std::lock_guard<std::recursive_mutex> g(g_co.pending_mu);
  auto [first, end] = find_pending_range(canonical(path));
  for (size_t i = first; i < end; ++i)
    if (g_co.pending[i].kind == kind) return g_co.pending[i].failures;
  return -1;
}

// ---- Tests and merges ----

int test_fsevent_timer(ovd_state*, uint64_t item_id, const char* path, void* ctx, int) {
  auto* rd = static_cast<coordinated_read_data*>(ctx);
  if (rd == nullptr) return 1;
  const uint64_t now = g_svc.now();
  if (too_recent(now, rd->last_event_time, 2)) {
    OVLOG_DEBUG("pkg 0x%016llx at '%s' is not yet idle, has %u events (processing history: "
                "%s)\n",
                ull{item_id}, path, static_cast<unsigned>(rd->paths.size()), "no");
    start_timer();
    return 0;
  }
  const int idle = static_cast<int>(now - rd->last_event_time);
  if (g_svc.path_is_unreadable(path)) {
    OVLOG_ERR("path %s has been idle for %d seconds but is still marked busy.\n", path, idle);
    return 0;
  }
  if (rd->last_touch_time != 0 && too_recent(now, rd->last_touch_time, 2)) {
    OVLOG_DEBUG("path %s has been idle for %d seconds but coord read is not yet idle (%d).\n",
                path, idle, static_cast<int>(now - std::min(now, rd->last_touch_time)));
    return 0;
  }
  OVLOG_DEBUG("pkg 0x%016llx at '%s' has been idle for %ld seconds, has %u events\n",
              ull{item_id}, path, static_cast<long>(idle), static_cast<unsigned>(rd->paths.size()));
  return 1;
}

int test_delete_timer(ovd_state* ovd, uint64_t item_id, const char* path, void* ctx, int phase) {
  return test_retry_timer(ovd, item_id, path, ctx, phase, kCoordDelete);
}

int test_rename_timer(ovd_state* ovd, uint64_t item_id, const char* path, void* ctx, int phase) {
  return test_retry_timer(ovd, item_id, path, ctx, phase, kCoordRename);
}

namespace {

// The later of the path's and its parent's change times: those move with every write.
void touch_coordinated_read(const char* path, coordinated_read_data* rd) {
  const uint64_t now = g_svc.now();
  uint64_t t = now;
  struct stat st;
  if (::lstat(path, &st) == 0) {
    t = static_cast<uint64_t>(st.st_ctime);
    std::string parent(path);
    const size_t slash = parent.find_last_of('/');
    if (slash != std::string::npos) {
      parent.resize(slash == 0 ? 1 : slash);
      struct stat pst;
      if (::lstat(parent.c_str(), &pst) == 0 && static_cast<uint64_t>(pst.st_ctime) > t)
        t = static_cast<uint64_t>(pst.st_ctime);
    }
  }
  rd->last_event_time = std::max(rd->last_event_time, t);
  rd->last_touch_time = now;
}

std::string scan_text(uint32_t flags) {
  char buf[256];
  describe_scan_flags(buf, sizeof buf, flags);
  return buf;
}

}  // namespace

void* add_event_path_to_coordinated_read(const char* path, void* ctx, void* arg) {
  auto* ev = static_cast<coordinated_read_event*>(arg);
  auto* rd = static_cast<coordinated_read_data*>(ctx);
  bool created = false;
  if (rd == nullptr) {
    rd = new coordinated_read_data;
    rd->pkg_id = ev->pkg_id;
    if (ev->root != nullptr) rd->root = *ev->root;
    rd->paths.emplace_back(path);
    rd->flags.push_back(kScanFileLevel | kScanNeedsCoordination | kScanRemapLockTaken);
    created = true;
    OVLOG_DEBUG("adding default pkg root coordinated read at \"%s\" in pkg 0x%016llx\n", path,
                ull{ev->pkg_id});
  }
  const std::string ep = ev->path != nullptr ? ev->path : "";
  auto it = std::lower_bound(rd->paths.begin(), rd->paths.end(), ep);
  const size_t at = static_cast<size_t>(it - rd->paths.begin());
  if (it != rd->paths.end() && *it == ep) {
    if (rd->flags[at] == ev->flags) {
      OVLOG_DEBUG("dropping redundant read at \"%s\" with flags (%s) in pkg 0x%016llx at "
                  "\"%s\"\n",
                  ep.c_str(), scan_text(ev->flags).c_str(), ull{ev->pkg_id}, path);
    } else {
      OVLOG_DEBUG("adding flags (%s) to (%s) for coordinated read at \"%s\" in pkg 0x%016llx at "
                  "\"%s\"\n",
                  scan_text(ev->flags).c_str(), scan_text(rd->flags[at]).c_str(), ep.c_str(),
                  ull{ev->pkg_id}, path);
      rd->flags[at] |= ev->flags;
    }
  } else {
    rd->paths.insert(it, ep);
    rd->flags.insert(rd->flags.begin() + static_cast<std::ptrdiff_t>(at), ev->flags);
    OVLOG_DEBUG("scheduled read #%u in pkg 0x%016llx at \"%s\" with flags (%s)\n",
                static_cast<unsigned>(rd->paths.size()), ull{ev->pkg_id}, ep.c_str(),
                scan_text(ev->flags).c_str());
  }
  touch_coordinated_read(ep.c_str(), rd);
  if (created) start_timer();
  return rd;
}

void* file_update_data_merge(const char*, void* ctx, void* arg) {
  auto* cur = static_cast<file_update_data*>(ctx);
  auto* next = static_cast<const file_update_data*>(arg);
  static const uint8_t zero[21] = {};
  if (cur != nullptr && next != nullptr && std::memcmp(next->checksum, zero, 21) != 0 &&
      std::memcmp(next->checksum, cur->checksum, 21) == 0)
    return cur;
  delete cur;
  return next != nullptr ? new file_update_data(*next) : new file_update_data;
}

void* note_coordinated_retry(const char*, void* ctx, void* arg) {
  auto* rr = static_cast<coordinated_retry_record*>(ctx);
  auto* given = static_cast<coordinated_retry_record*>(arg);
  const bool again = rr != nullptr || given != nullptr;
  if (rr != nullptr) delete given;
  else rr = given != nullptr ? given : new coordinated_retry_record;
  if (again) {
    start_timer();
    if (rr->last_time != 0) rr->retry_count++;
  }
  rr->last_time = g_svc.now();
  return rr;
}

// ---- Entry points ----

int schedule_fsevent_in_coordinated_read(ovd_state* ovd, uint64_t pkg_id, const root_info* root,
                                         const char* path, uint32_t flags, int db_flags) {
  if (path == nullptr) return -1;
  if (flags & kScanStaticRoot) flags = (flags & ~kScanStaticRoot) | kScanFreeRoot;
  coordinated_read_event ev{pkg_id, root, path, flags | kScanRemapLockTaken};
  const std::string req = pkg_id != 0 ? item_path(ovd, pkg_id, db_flags, false) : path;
  if (req.empty()) return -1;
  schedule_coordinated_io(kCoordRead, kCoordReadPriority, pkg_id, req.c_str(), nullptr,
                          test_fsevent_timer, g_svc.read_task,
                          add_event_path_to_coordinated_read, &ev);
  if (pkg_id != 0 && !path_is_within(canonical(path), canonical(req.c_str()))) {
    OVLOG_DEBUG("scheduling another coordinated read because the event isn't in the package "
                "root\n");
    coordinated_read_event bare{0, root, path, ev.flags};
    schedule_coordinated_io(kCoordRead, kCoordReadPriority, 0, path, nullptr, test_fsevent_timer,
                            g_svc.read_task, add_event_path_to_coordinated_read, &bare);
  }
  return 0;
}

int schedule_file_update_in_coordinated_write(ovd_state* ovd, item_info* ii, peer_state* peer,
                                              int db_flags) {
  const uint64_t refused = kStateDead | kStateLacksPerms | kStateDataDropped;
  const bool generation = (ii->parent_id & 0xFFFFFFFFFFFFull) == 1;
  const bool fault_rename = (ii->state & kStateFault) && (ii->state & kStatePendingRename);
  if ((ii->state & refused) && !generation && !fault_rename) {
    OVLOG_ERR("item 0x%016llx is marked %s\n", ull{ii->item_id}, state_text(ii->state).c_str());
    return 22;
  }
  const int pending = pending_coordinated_io_kind(ovd, ii->item_id);
  if (pending == kCoordWrite || pending == kCoordRename) {
    OVLOG_DEBUG("item 0x%016llx %s is already pending a coordinated %s\n", ull{ii->item_id},
                state_text(ii->state).c_str(), coordinated_io_kind_name(static_cast<uint16_t>(pending)));
    return 0;
  }
  uint64_t master = ii->item_id;
  uint64_t aggregate = ii->state;
  if (g_svc.related_pending(ovd, ii, &master, &aggregate, db_flags) != 0) return 11;
  if (!(aggregate & (kStateNotLiveYet | kStatePendingRename))) {
    OVLOG_DEBUG("item 0x%016llx %s is already live\n", ull{ii->item_id},
                state_text(ii->state).c_str());
    return 0;
  }
  const std::string live = item_path(ovd, master, db_flags, false);
  if (live.empty()) {
    OVLOG_ERR("can't find path for 0x%016llx\n", ull{master});
    return 2;
  }
  if (aggregate & (kStatePendingDelete | kStatePendingRename)) {
    const std::string src = item_path(ovd, master, db_flags, true);
    if (src.empty()) {
      OVLOG_ERR("can't get src path to rename item 0x%016llx %s\n", ull{ii->item_id},
                state_text(ii->state).c_str());
    } else if (src != live) {
      schedule_coordinated_io(kCoordRename, kCoordWritePriority, master, src.c_str(), live.c_str(),
                              test_rename_timer, g_svc.rename_task, note_coordinated_retry,
                              nullptr);
      return 0;
    } else {
      OVLOG_ERR("can't rename \"%s\" to \"%s\": identical paths\n", src.c_str(), live.c_str());
    }
    ii->state &= ~kStatePendingRename;
    iidb_update_item_state(ovd, ii->item_id, kStatePendingRename, 0, db_flags & IIDB_LOCK_HELD);
    if (!(aggregate & kStateNotLiveYet)) {
      OVLOG_DEBUG("item 0x%016llx %s is already live\n", ull{ii->item_id},
                  state_text(ii->state).c_str());
      return 0;
    }
  }
  file_update_data d;
  d.peer = peer;
  if (master == ii->item_id) std::memcpy(d.checksum, ii->checksum, 21);
  OVLOG_DEBUG("scheduling a coordinated write for 0x%016llx with aggregate state %s\n",
              ull{master}, state_text(aggregate).c_str());
  schedule_coordinated_io(kCoordWrite, kCoordWritePriority, master, live.c_str(), nullptr, nullptr,
                          g_svc.write_task, file_update_data_merge, &d);
  return 0;
}

void schedule_file_delete_in_coordinated_write(ovd_state* ovd, uint64_t item_id, int db_flags) {
  const std::string path = item_path(ovd, item_id, db_flags, true);
  if (path.empty()) return;
  schedule_coordinated_io(kCoordDelete, kCoordWritePriority, item_id, path.c_str(), nullptr,
                          test_delete_timer, g_svc.delete_task, note_coordinated_retry,
                          new coordinated_retry_record);
}

void schedule_file_rename_in_coordinated_write(ovd_state* ovd, item_info* ii, const char* src,
                                               const char* dst, int db_flags) {
  if (src == nullptr || dst == nullptr) {
    OVLOG_ERR("can't rename \"%s\" to \"%s\": null paths\n", src ? src : "(null)",
              dst ? dst : "(null)");
    return;
  }
  if (std::strcmp(src, dst) == 0) {
    OVLOG_ERR("can't rename \"%s\" to \"%s\": identical paths\n", src, dst);
    return;
  }
  const int pending = pending_coordinated_io_kind(ovd, ii->item_id);
  if (pending == kCoordWrite || pending == kCoordRename) {
    OVLOG_DEBUG("item 0x%016llx %s is already pending a coordinated %s\n", ull{ii->item_id},
                state_text(ii->state).c_str(), coordinated_io_kind_name(static_cast<uint16_t>(pending)));
    return;
  }
  if (ii->state & (kStateFault | kStatePendingFault)) {
    OVLOG_DEBUG("fault rename from %s to %s\n", src, dst);
  } else {
    uint64_t master = 0, aggregate = 0;
    if (g_svc.related_pending(ovd, ii, &master, &aggregate, db_flags) != 0) return;
  }
  schedule_coordinated_io(kCoordRename, kCoordWritePriority, ii->item_id, src, dst,
                          test_rename_timer, g_svc.rename_task, note_coordinated_retry,
                          new coordinated_retry_record);
}

int reschedule_coordinated_io(ovd_state* ovd, item_info* ii) {
  if ((ii->state & kStateDead) && (ii->state & kStatePendingDelete)) {
    schedule_file_delete_in_coordinated_write(ovd, ii->item_id, IIDB_LOCK_HELD);
  } else if (ii->state & (kStateNotLiveYet | kStatePkgRoot | kStateStaged | kStatePendingRename)) {
    schedule_file_update_in_coordinated_write(ovd, ii, ovd->this_peer, IIDB_LOCK_HELD);
  } else {
    OVLOG_ERR("don't know what to do with item 0x%016llx\n", ull{ii->item_id});
  }
  return 0;  // the walk frees the record
}

void reschedule_update(ovd_state* ovd, uint64_t item_id, peer_state* peer) {
  OVLOG_DEBUG("rescheduling file update for 0x%016llx\n", ull{item_id});
  item_info ii{};
  ii.item_id = item_id;
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, 0) != 0) return;
  schedule_file_update_in_coordinated_write(ovd, &ii, peer, 0);
  free_item_info_fields(&ii);
}

void reschedule_file_delete_in_coordinated_write(uint64_t item_id, const char* path,
                                                 coordinated_retry_record* retry) {
  schedule_coordinated_io(kCoordDelete, kCoordWritePriority, item_id, path, nullptr,
                          test_delete_timer, g_svc.delete_task, note_coordinated_retry, retry);
}

void reschedule_file_rename_in_coordinated_write(uint64_t item_id, const char* src,
                                                 const char* dst, coordinated_retry_record* retry) {
  schedule_coordinated_io(kCoordRename, kCoordWritePriority, item_id, src, dst, test_rename_timer,
                          g_svc.rename_task, note_coordinated_retry, retry);
}

void reschedule_update_after(ovd_state* ovd, uint64_t item_id, peer_state* peer,
                             std::chrono::milliseconds delay) {
  quenta::after(delay, quenta::get_main_queue(),
                [ovd, item_id, peer] { reschedule_update(ovd, item_id, peer); });
}

int schedule_coordinated_rename(ovd_state* ovd, item_info* ii, const char* from, const char* to) {
  schedule_file_rename_in_coordinated_write(ovd, ii, from, to, 0);
  return 0;
}

}  // namespace ovd
