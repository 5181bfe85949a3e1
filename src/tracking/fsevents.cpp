/*
 * Watches root folders and turns their change records into scan requests. Each monitor has a
 * reader thread that fills a ring of slots from its change source, and a consumer thread that
 * trims each path to what exists and calls the fsevent service. One further thread, shared by the
 * monitors, runs the loop for coordinated I/O. The stop flag is shared by all of these threads: it
 * is raised first, then the monitors are joined, and only then is it cleared.
 */
#include "tracking/fsevents.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "itemdb/item_flags.h"
#include "platform/basalt/runloop.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/coordinated_io.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Suffixes (from the last '.') that make a folder a package, compared ignoring case.
const char* const kPackageExtensions[] = {
    ".sld", ".sld-tef", ".leafwrite", ".leafwrite-tef", ".tallyon", ".tallyon-tef",
    ".rtfd", ".app", ".bundle",
};

// Read by every monitor and by the coord_rl thread. It goes back to 0 only after they have been
// joined, which allows a later start.
std::atomic<int> g_stop{0};
// Starts whose initial load has not ended; wait_for_initial_dir_loads polls it down to 0.
std::atomic<int> g_pending_loads{0};

// The monitor list, newest first, and the root ids in it.
std::mutex g_monitors_mu;
// Held by pointer, so that moving a monitor into the list leaves the address its threads use
// unchanged.
std::list<std::unique_ptr<fscb_info>> g_monitors;

// The coord_rl thread. g_coord_mu is the coord_rl mutex: held while the source is installed on
// the stopped loop; the thread takes it between runs.
std::mutex g_coord_mu;
std::mutex g_coord_start_mu;  // one start of the thread at a time
std::condition_variable g_coord_cv;
std::atomic<basalt::BSRunLoop*> g_coord_rl{nullptr};
// Stays joinable after its function has returned, which is how ensure_coord_runloop tells an ended
// thread from one never started.
std::thread g_coord_thread;

fsevent_services g_services = fsevent_default_services();

bool stopping() { return g_stop.load() != 0; }

bool sync_enabled(const ovd_state* ovd) {
  return ovd->unittests ? ovd->config_only == 0 : service_sync_enabled();
}

// ---- The reader ----

void publish(fse_ring* r) {
  // The slot's data and its byte count must be written before this call: from here on the consumer
  // may read them.
  std::lock_guard<std::mutex> g(r->mu);
  r->count++;
  r->cv.notify_one();
}

// True when the stop event is set within the wait.
bool wait_stop(const fse_ring* r, std::chrono::milliseconds limit) {
  // Both a timeout (0) and a poll error (-1) give false, so the caller simply tries again.
  pollfd p{r->stop_fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Picks the free slot after the filled ones, waits for stop, timer or changes, reads into the slot
// and publishes it. Only this thread writes to slots, and it never touches a filled one.
void rdcw_thread(fse_ring* r) {
  omnivel::log_set_thread_name("read_directory_changes");
  bool rescan_pending = false;
  bool warned_full = false;
  while (!stopping()) {
    int target = -1;
    {
      std::lock_guard<std::mutex> g(r->mu);
      // The consumer raises first and lowers count together, so their sum, and with it target,
      // stays right after the lock is released. In a ring of 4 with first 3 and count 2, the
      // target is 5 % 4 = 1.
      if (r->count < kFseSlotCount) target = (r->first + r->count) % kFseSlotCount;
    }
    if (target < 0) {
      // The system keeps queuing meanwhile; if its queue overflows, the rescan covers it.
      if (!warned_full)
        OVLOG_WARN("All of our ReadDirectoryChanges buffers are full! We may drop events\n");
      warned_full = true;
      // Waits on the stop event rather than sleeping, so a stop does not have to sit out the retry
      // interval.
      if (wait_stop(r, r->timings.full_ring_retry)) break;
      continue;
    }
    warned_full = false;
    uint8_t* slot = r->slots[static_cast<size_t>(target)].data;
    // The poll below has no timeout, so it is skipped while the source already holds something to
    // read.
    if (!r->source->pending()) {
      pollfd fds[3] = {{r->stop_fd, POLLIN, 0}, {r->timer->fd(), POLLIN, 0},
                       {r->source->fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        OVLOG_ERR("failed to wait for changes of '%s' (%s)\n", r->root_path.c_str(),
                  std::strerror(errno));
        break;
      }
      // Tested before the other two descriptors, so a stop wins over a due rescan or waiting
      // changes.
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        r->timer->ack();
        // The source is rearmed before the sentinel is published, so watching has resumed by the
        // time the consumer scans.
        r->source->rearm();
        r->bytes[static_cast<size_t>(target)] = fse_write_sentinel(slot);
        rescan_pending = false;
        publish(r);
        // This repeats the rescan for as long as the source stays over its limit. rescan_pending
        // stays false, so changes that do arrive in between are still published.
        if (r->source->over_limit()) r->timer->arm(r->timings.over_limit_rescan);
        continue;
      }
      if (fds[2].revents == 0) continue;
    }
    const int n = r->source->read(slot, kFseSlotSize);
    if (n == kFseReadLost) {
      OVLOG_DEBUG("Empty buffer returned, performing full scan in 1 second\n");
      // Armed on the first loss only: further losses before the timer fires must not push the
      // rescan back.
      if (!rescan_pending) r->timer->arm(r->timings.rescan_delay);
      rescan_pending = true;
      continue;
    }
    // Ends the reader alone. The consumer still handles the slots already published and then idles
    // until it is told to stop.
    if (n == kFseReadGone) break;
    if (n < 0) {
      OVLOG_ERR("failed to read changes of '%s' (%s)\n", r->root_path.c_str(),
                std::strerror(-n));
      break;
    }
    if (n == 0 || rescan_pending) continue;  // a pending rescan covers what was read
    r->bytes[static_cast<size_t>(target)] = static_cast<uint32_t>(n);
    publish(r);
  }
}

// ---- The consumer ----

void fse_thread(fscb_info* m) {
  if (m->source == nullptr) {
    OVLOG_ERR("dir_handle == INVALID_HANDLE_VALUE\n");
    return;
  }
  omnivel::log_set_thread_name("fsevents");
  fse_ring* r = m->ring.get();
  std::thread reader(rdcw_thread, r);
  // Slots still filled when the stop flag or quit is seen are left unhandled.
  while (!stopping() && r->quit.load() == 0) {
    {
      std::unique_lock<std::mutex> g(r->mu);
      // The wait is bounded because raising the stop flag does not signal this condition variable.
      // A timeout or spurious wake-up finds count still 0 and returns to the loop test.
      if (r->count == 0) r->cv.wait_for(g, r->timings.consumer_wait);
      if (r->count == 0) continue;
    }
    // Published slots stay as they are until consumed: the later ones can be read here.
    int filled;
    {
      std::lock_guard<std::mutex> g(r->mu);
      filled = r->count;
    }
    // Names modified again in later slots. If "a.txt" is modified in two filled slots, the record
    // in the first is skipped and the one in the second is handled. With one filled slot the set
    // stays empty.
    std::unordered_set<std::string> later;
    for (int k = 1; k < filled; ++k) {
      const size_t i = static_cast<size_t>((r->first + k) % kFseSlotCount);
      fse_modified_names(r->slots[i].data, r->bytes[i], &later);
    }
    handle_dir_changes_buffer(m, r->slots[static_cast<size_t>(r->first)].data,
                              r->bytes[static_cast<size_t>(r->first)], &later);
    {
      std::lock_guard<std::mutex> g(r->mu);
      // The slot is given up only after it has been handled; until then the reader cannot choose
      // it as a target.
      r->first = (r->first + 1) % kFseSlotCount;
      r->count--;
    }
    // Raises the flag for all monitors, not only this one.
    if (m->owner->time_to_die.load() != 0) g_stop.store(1);
    // Work that event handling placed on this thread's run loop, one handler, without waiting.
    if (basalt::BSRunLoop* rl = basalt::bs_runloop_peek_current())
      basalt::bs_runloop_io_context(rl).poll_one();
  }
  // The reader may be in a poll without a timeout and does not look at quit, so only this event is
  // sure to wake it. It must be joined before the ring and source are destroyed.
  const uint64_t one = 1;
  ssize_t w = ::write(r->stop_fd, &one, sizeof one);
  (void)w;  // an eventfd write fails only on overflow, which still leaves it readable
  reader.join();
}

// ---- The coord_rl thread ----

void coord_runloop_thread() {
  {
    std::lock_guard<std::mutex> g(g_coord_mu);
    // The loop is the calling thread's own, so this thread has to fetch it and publish the
    // pointer.
    g_coord_rl.store(basalt::bs_runloop_get_current());
  }
  g_coord_cv.notify_all();
  omnivel::log_set_thread_name("coord_rl");
  while (!stopping()) {
    basalt::bs_runloop_run();
    // A start that stopped the loop finishes installing its source before the loop runs again.
    std::lock_guard<std::mutex> g(g_coord_mu);
  }
  std::lock_guard<std::mutex> g(g_coord_mu);
  // Cleared under the mutex, so whoever holds g_coord_mu and finds the pointer set can use the
  // loop until releasing it.
  g_coord_rl.store(nullptr);
}

int ensure_coord_runloop(ovd_state* ovd) {
  std::unique_lock<std::mutex> start(g_coord_start_mu);
  if (g_coord_rl.load() != nullptr) return 0;
  if (g_coord_thread.joinable()) return 22;  // ended: the daemon is stopping
  try {
    g_coord_thread = std::thread(coord_runloop_thread);
  } catch (const std::system_error&) {
    return 22;
  }
  ovd->watchers_started.store(1);
  std::unique_lock<std::mutex> g(g_coord_mu);
  g_coord_cv.wait(g, [] { return g_coord_rl.load() != nullptr; });
  return 0;
}

void install_coordinated_io_source(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(g_coord_mu);
  basalt::BSRunLoop* rl = g_coord_rl.load();
  if (rl == nullptr) return;
  basalt::bs_runloop_stop(rl);
  add_coordinated_io_rlsource(ovd, rl);
}

int start_threads(fscb_info* m) {
  fse_ring* r = m->ring.get();
  // The ring only borrows the source, which the monitor owns. All that the threads read without a
  // lock is set before the thread is created.
  r->source = m->source.get();
  r->root_path = m->root.path;
  r->timings = g_services.timings;
  // Nothing reads this event back, so once written it stays readable and ends every later wait of
  // the reader.
  r->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->stop_fd < 0 || g_services.make_timer(&r->timer) != 0) return 22;
  try {
    m->thread = std::thread(fse_thread, m);
  } catch (const std::system_error&) {
    return 22;
  }
  return 0;
}

// Joining the consumer ends the reader too, since the consumer joins it. Must not be called with
// g_monitors_mu held: the consumer takes that mutex while handling a slot. A monitor whose thread
// never started passes straight through.
void end_threads(fscb_info* m) {
  {
    std::lock_guard<std::mutex> g(m->ring->mu);
    m->ring->quit = 1;
    m->ring->cv.notify_all();
  }
  if (m->thread.joinable()) m->thread.join();
}

}  // namespace

fse_ring::~fse_ring() {
  if (stop_fd >= 0) ::close(stop_fd);
}

// ---- Turning slots into events ----

void fscb_info_init(fscb_info* m, ovd_state* ovd, const root_info& root) {
  m->owner = ovd;
  m->root = root;
  ovd_stat st{};
  // Device and inode identify the folder itself, so another one later put at the same path is
  // noticed. When the lstat fails, the identity stays unknown and that test is skipped.
  m->identity_known = OV_LSTAT(root.path.c_str(), &st) == 0;
  m->root_dev = m->identity_known ? static_cast<dev_t>(st.st_dev) : 0;
  m->root_ino = m->identity_known ? static_cast<ino_t>(st.st_ino) : 0;
}

// Drops trailing components until lstat finds something, never going above the root; true when
// nothing was dropped. With root "/r/" and "/r/a" missing, "/r/a/b.txt" becomes "/r/a", then "/r",
// and the result is false. Errors other than ENOENT and ENOTDIR, such as EACCES, end the trimming
// and leave the path as it is.
bool trim_to_existing_path(std::string* path, const std::string& root_path) {
  std::string bare = root_path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  bool whole = true;
  ovd_stat st{};
  while (path->size() > bare.size() && OV_LSTAT(path->c_str(), &st) != 0 &&
         (errno == ENOENT || errno == ENOTDIR)) {
    const size_t slash = path->rfind('/');
    // With root "/" and path "/a" the slash is at 0, below the root's length of 1; cutting there
    // would leave an empty path, so the root is put back.
    if (slash == std::string::npos || slash < bare.size()) {
      *path = bare;
    } else {
      path->resize(slash);
    }
    whole = false;
  }
  return whole;
}

namespace {

// Calls fn(action, name) for each whole record of the slot, in order.
template <typename F>
void for_each_record(const uint8_t* slot, uint32_t bytes, F fn) {
  size_t at = 0;
  while (at + sizeof(fse_record_header) <= bytes) {
    fse_record_header h;
    // Copied out, so the record need not be aligned for the header type.
    std::memcpy(&h, slot + at, sizeof h);
    // A name that would run past the filled bytes is skipped without calling fn.
    if (at + sizeof h + h.name_length <= bytes)
      fn(h.action, std::string_view(reinterpret_cast<const char*>(slot + at + sizeof h),
                                    h.name_length));
    if (h.next_offset == 0) break;
    // The offset counts from the start of this record, not from the end of its name.
    at += h.next_offset;
  }
}

}  // namespace

void fse_modified_names(const uint8_t* slot, uint32_t bytes, std::unordered_set<std::string>* out) {
  for_each_record(slot, bytes, [&](uint32_t action, std::string_view name) {
    // Creations, removals and other actions are not collected, so a later slot never suppresses
    // them.
    if (action == kFseModified) out->emplace(name);
  });
}

void handle_dir_changes_buffer(fscb_info* m, const uint8_t* slot, uint32_t bytes,
                               const std::unordered_set<std::string>* superseded) {
  if (m == nullptr) {
    OVLOG_ERR("ASSERTION FAILURE: (!fscb_info)\n");
    std::abort();
  }
  if (m->root.path.empty()) {
    OVLOG_ERR("ASSERTION FAILURE: (!fscb_info->root.path)\n");
    std::abort();
  }
  root_info root;
  {
    // Copied under the lock because set_fsevent_monitor_root_id may change the root id while this
    // thread runs.
    std::lock_guard<std::mutex> g(g_monitors_mu);
    root = m->root;
  }
  if (m->identity_known) {
    ovd_stat st{};
    if (OV_LSTAT(root.path.c_str(), &st) != 0 || static_cast<dev_t>(st.st_dev) != m->root_dev ||
        static_cast<ino_t>(st.st_ino) != m->root_ino) {
      // Scanning what stands there now would kill the root's items on every device.
      OVLOG_NOTICE("'%s' is no longer the watched folder: ignoring its changes\n",
                   root.path.c_str());
      return;
    }
  }
  for_each_record(slot, bytes, [&](uint32_t action, std::string_view name) {
    // Stands for an unknown set of lost changes, so the whole root is scanned deeply.
    if (action == kFseSentinel) {
      OVLOG_WARN("ReadDirectoryChangesW() returned 0 bytes, we must rescan.\n");
      std::string p = root.path;
      g_services.fsevent(m->owner, &root, p.data(), kScanDeepScan, nullptr, nullptr);
      return;
    }
    if (action == kFseModified && superseded != nullptr &&
        superseded->count(std::string(name)) != 0)
      return;
    // No separator is added when the name is appended, so the root path has to end in '/'. The
    // name "." means the root itself.
    std::string path = root.path;
    bool fits = true;
    if (name != ".") {
      std::string_view rel = name;
      // Not cut inside a name: the deepest ancestor that fits is scanned instead.
      while (!rel.empty() && path.size() + rel.size() >= OVD_PATH_MAX) {
        // Cuts one component at a time: "a/b/c" becomes "a/b", then "a", then nothing, which
        // leaves the root. The >= above keeps room for the terminating null.
        const size_t slash = rel.rfind('/');
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
        fits = false;
      }
      if (!fits)
        OVLOG_ERR("event path too long under '%s': scanning '%.*s' instead\n", root.path.c_str(),
                  static_cast<int>(rel.size()), rel.data());
      path.append(rel);
    }
    const bool existed = trim_to_existing_path(&path, root.path);
    // A file-level scan is enough only when the named path itself is still there. If "/r/a/x" was
    // deleted, the path is now "/r/a" and must be scanned deeply to find what has gone.
    uint32_t flags = existed && fits && action != kFseSubtree ? kScanFileLevel : kScanDeepScan;
    if (action == kFseModified) flags |= kScanMetadataMod;
    g_services.fsevent(m->owner, &root, path.data(), flags, nullptr, nullptr);
  });
}

// ---- Starting and stopping ----

int start_fsevent_monitor(const root_info* root, ovd_state* ovd, item_info* ii,
                          uint64_t last_event_id) {
  // Disabled syncing counts as success: 0 is returned and no monitor is listed.
  if (!sync_enabled(ovd)) {
    OVLOG_DEBUG("syncing disabled.  not creating an fsevent monitor\n");
    return 0;
  }
  if (ovd->time_to_die.load() != 0) {
    OVLOG_NOTICE("not monitoring '%s': the daemon is stopping\n", root->path.c_str());
    return 22;
  }
  if (ensure_coord_runloop(ovd) != 0) return 22;
  std::unique_ptr<fscb_info> m;
  try {
    m = std::make_unique<fscb_info>();
    m->ring = std::make_unique<fse_ring>();
  } catch (const std::bad_alloc&) {
    return 12;
  }
  // Raised before the scan and lowered on its failure path as well; a missed decrement would keep
  // wait_for_initial_dir_loads waiting forever.
  g_pending_loads.fetch_add(1);
  OVLOG_DEBUG("monitoring '%s'\n", root->path.c_str());
  fscb_info_init(m.get(), ovd, *root);

  // Watching begins before the load, so that what changes during it is seen afterwards.
  const int open_rc = g_services.open_source(root->path.c_str(), &m->source);
  // Only 0 and all ones load the folder here; with any other event id the start goes on without a
  // scan.
  if (last_event_id == ~0ull || last_event_id == 0) {
    OVLOG_DEBUG(last_event_id == 0 ? "forcing rescan\n" : "initial load of dir: '%s'\n",
                root->path.c_str());
    if (g_services.scan_root_dir(ovd, ii, &m->root) != 0) {
      OVLOG_ERR("failed to load dir %s. Exiting.\n", root->path.c_str());
      g_pending_loads.fetch_sub(1);
      return 22;
    }
  }
  g_pending_loads.fetch_sub(1);

  int rc = 0;
  if (open_rc != 0) {
    // Listed without threads, so that its root is still found.
    OVLOG_ERR("dir_handle = %p\n", reinterpret_cast<void*>(-1));
    OVLOG_ERR("could not watch '%s' (%s)\n", root->path.c_str(), std::strerror(open_rc));
    m->source.reset();
    rc = 22;
  } else if ((rc = start_threads(m.get())) != 0) {
    OVLOG_ERR("failed to startup fsevents thread\n");
    m->source.reset();
  }
  {
    std::lock_guard<std::mutex> g(g_monitors_mu);
    // A stop that has taken the list already would never join this one.
    if (!stopping() && ovd->time_to_die.load() == 0) {
      g_monitors.push_front(std::move(m));
      ovd->watchers_started.store(1);
    }
  }
  // m is empty once it has been listed, so it is still set only when a stop was under way. Its
  // threads are ended here, after g_monitors_mu has been released.
  if (m != nullptr) {
    end_threads(m.get());
    return 22;
  }
  // A monitor without a working watch is reported as failed although it stays in the list.
  if (rc != 0) return rc;
  install_coordinated_io_source(ovd);
  return 0;
}

void set_fsevent_stop_flag(ovd_state* ovd) {
  // Set before the loop is stopped, so the coord_rl thread finds the flag when its run returns and
  // does not start another. Nothing is joined here.
  g_stop.store(1);
  if (!sync_enabled(ovd)) return;
  std::lock_guard<std::mutex> g(g_coord_mu);
  if (basalt::BSRunLoop* rl = g_coord_rl.load()) basalt::bs_runloop_stop(rl);
}

// Needs the stop flag raised beforehand, as set_fsevent_stop_flag does: otherwise the coord_rl
// thread would run its loop again and the join below would not return.
void stop_fsevent_monitors(ovd_state*) {
  std::list<std::unique_ptr<fscb_info>> all;
  {
    std::lock_guard<std::mutex> g(g_monitors_mu);
    // Taking the whole list out lets the joins run without the mutex that the consumers need.
    all.swap(g_monitors);
  }
  for (auto& m : all) end_threads(m.get());
  all.clear();
  {
    // Keeps a new start from creating the thread while this one is being joined.
    std::lock_guard<std::mutex> start(g_coord_start_mu);
    if (g_coord_thread.joinable()) {
      {
        std::lock_guard<std::mutex> g(g_coord_mu);
        if (basalt::BSRunLoop* rl = g_coord_rl.load()) basalt::bs_runloop_stop(rl);
      }
      g_coord_thread.join();
    }
  }
  g_stop.store(0);
}

void suspend_fsevent_monitors(ovd_state*) { OVLOG_ERR("unimplemented\n"); }
void resume_fsevent_monitors(ovd_state*) { OVLOG_ERR("unimplemented\n"); }

int fsevent_info_for_root(uint64_t root_id, root_info* out) {
  std::lock_guard<std::mutex> g(g_monitors_mu);
  // Newest first, so with duplicate root ids the latest monitor wins. When none matches, *out is
  // left untouched.
  for (const auto& m : g_monitors) {
    if (m->root.root_id != root_id) continue;
    *out = m->root;
    return 0;
  }
  return -1;
}

void set_fsevent_monitor_root_id(const root_info* root) {
  std::lock_guard<std::mutex> g(g_monitors_mu);
  for (auto& m : g_monitors)
    if (m->root.path == root->path) {
      // Matched by exact path text, and only the first match is changed; a path that is not listed
      // changes nothing.
      m->root.root_id = root->root_id;
      return;
    }
}

void wait_for_initial_dir_loads(ovd_state* ovd) {
  if (!sync_enabled(ovd)) return;
  while (g_pending_loads.load() != 0) std::this_thread::sleep_for(g_services.timings.load_poll);
  ovd->max_event_id = 0;
}

int fsevent_pending_initial_loads() { return g_pending_loads.load(); }

size_t fsevent_monitor_count() {
  std::lock_guard<std::mutex> g(g_monitors_mu);
  return g_monitors.size();
}

basalt::BSRunLoop* fsevent_coord_runloop() { return g_coord_rl.load(); }

void wake_main_loop(ovd_state* ovd, bool count_event) {
  if (count_event) ovd->event_counter.fetch_add(1);
  int asleep = 1;
  // Only the caller that turns 1 into 0 writes to the pipe. If two threads call while the loop
  // sleeps, the second finds 0 and writes nothing.
  if (ovd->main_loop_asleep.compare_exchange_strong(asleep, 0) && ovd->wake_pipe_fd >= 0) {
    uint32_t zero = 0;
    ssize_t n = ::write(ovd->wake_pipe_fd, &zero, sizeof zero);
    (void)n;  // a full pipe already holds a wake-up
  }
}

// ---- Names and paths ----

bool is_package_name(const char* name, int* weak) {
  if (weak != nullptr) *weak = 0;
  if (name == nullptr) return false;
  // Looked for anywhere in the name and before the prefix test, so "com.x.weakpkg" still counts as
  // a weak package.
  if (std::strstr(name, ".weakpkg") != nullptr) {
    if (weak != nullptr) *weak = 1;
    return true;
  }
  // Such names are refused whatever their suffix: "com.example.app" is no package, while
  // "Example.APP" is.
  if (std::strncmp(name, "com.", 4) == 0 || std::strncmp(name, "org.", 4) == 0) return false;
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  for (const char* ext : kPackageExtensions)
    if (::strcasecmp(dot, ext) == 0) return true;
  return false;
}

bool path_is_unreadable(const char* path) {
  ovd_stat st{};
  if (path == nullptr || OV_LSTAT(path, &st) != 0) return true;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (S_ISDIR(st.st_mode)) flags |= O_DIRECTORY;
  const int fd = ::open(path, flags);
  // ENOENT after a successful lstat means the path vanished in between or is a dangling link,
  // since open follows links; neither counts as unreadable.
  if (fd < 0) return errno != ENOENT;
  ::close(fd);
  return false;
}

// ---- Services ----

fsevent_services fsevent_default_services() {
  fsevent_services s{};
  s.fsevent = fsevent;
  s.scan_root_dir = scan_root_dir;
  s.open_source = open_inotify_source;
  s.make_timer = make_timerfd_timer;
  return s;
}

void fsevent_set_services(const fsevent_services* services) {
  // Running monitors call the new table's fsevent from their next record on, but keep the timings
  // copied into their ring at start.
  g_services = services != nullptr ? *services : fsevent_default_services();
}

}  // namespace ovd
