// The coordinated-I/O scheduler on a real run-loop thread with the in-process coordination
// registry, an injected clock and fake tasks: merging, priorities, the retry timer, failures of
// acquisition, canonical paths, the kinds' tests and the removal operations.
#include "tracking/coordinated_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "platform/basalt/runloop.h"
#include "platform/omnivel/file_coordination.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

using namespace ovd::omnivel;

// What one task run received, copied out of its context before that is freed. read_paths is filled
// only for reads and checksum0 only for writes.
struct ran {
  uint16_t kind;
  uint64_t item_id;
  std::string path;
  std::string dst;
  std::vector<std::string> read_paths;
  uint8_t checksum0 = 0;
};

// Guards g_ran, which tasks append to while the test thread reads it. The other globals are
// atomics and need no lock.
std::mutex g_mu;
std::vector<ran> g_ran;
std::atomic<uint64_t> g_now{0};
std::atomic<int> g_acquisitions{0};
std::atomic<bool> g_unreadable{false};

// Stands in for the real tasks and, like them, owns ctx. The kind selects the type that ctx is
// cast to and freed as, so each fake task must pass the kind it is installed for.
void record(uint16_t kind, uint64_t id, const char* path, const char* dst, void* ctx) {
  ran r{kind, id, path, dst ? dst : "", {}, 0};
  if (kind == kCoordRead) {
    auto* rd = static_cast<coordinated_read_data*>(ctx);
    r.read_paths = rd->paths;
    free_coordinated_read_data(rd);
  } else if (kind == kCoordWrite) {
    auto* d = static_cast<file_update_data*>(ctx);
    r.checksum0 = d->checksum[0];
    delete d;
  } else {
    delete static_cast<coordinated_retry_record*>(ctx);
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_ran.push_back(std::move(r));
}

size_t ran_count() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_ran.size();
}

int counting_acquire(const char* path, OVFileCoordinationCompletion c, int read, void* ctx,
                     int options) {
  // Counted before the call is forwarded, so failed and still waiting requests count too. Locks
  // taken through held_lock go straight to the registry and are not included.
  g_acquisitions++;
  return OVFileCoordinationAcquireLock(path, c, read, ctx, options);
}

// A lock the test holds on a path, so that the scheduler's request waits.
struct held_lock {
  // Atomic because the completion may store the lock from another thread while the constructor
  // polls for it.
  std::atomic<OVFileCoordinationLock*> lock{nullptr};
  static void done(OVFileCoordinationLock* l, void*, void* ctx, const OVFileCoordinationError*) {
    static_cast<held_lock*>(ctx)->lock.store(l);
  }
  explicit held_lock(const std::string& path) {
    OVFileCoordinationAcquireLock(path.c_str(), done, 0, this, 0);
    wait_until([&] { return lock.load() != nullptr; });
  }
  void release() {
    // The exchange leaves null behind, so the destructor does nothing after an explicit release
    // and the lock is released once.
    if (OVFileCoordinationLock* l = lock.exchange(nullptr)) OVFileCoordinationReleaseLock(l, 0);
  }
  ~held_lock() { release(); }
};

// Runs the scheduler's timer on a run loop in its own thread, while the test thread schedules
// requests and moves g_now. Results come back through g_ran and the atomics, so tests poll with
// wait_until instead of expecting a task to have run at once.
class CoordinatedIo : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_ran.clear();
    }
    // Starts at the real time, so that subtracting a few seconds cannot go below zero. After that
    // it moves only when a test adds to it, which leaves the test in control of when a request
    // counts as idle.
    g_now = static_cast<uint64_t>(std::time(nullptr));
    g_acquisitions = 0;
    g_unreadable = false;
    coordinated_io_services s = coordinated_io_default_services();
    s.acquire = counting_acquire;
    s.now = [] { return g_now.load(); };
    // Short, so that the timer notices a step of g_now or a released lock within milliseconds.
    s.retry_interval = std::chrono::milliseconds(2);
    s.path_is_unreadable = [](const char*) { return g_unreadable.load(); };
    s.related_pending = [](ovd_state*, item_info*, uint64_t*, uint64_t*, int) { return 0; };
    s.read_task = [](ovd_state*, uint64_t id, const char* p, const char* d, void* ctx) {
      record(kCoordRead, id, p, d, ctx);
    };
    s.write_task = [](ovd_state*, uint64_t id, const char* p, const char* d, void* ctx) {
      record(kCoordWrite, id, p, d, ctx);
    };
    s.delete_task = [](ovd_state*, uint64_t id, const char* p, const char* d, void* ctx) {
      record(kCoordDelete, id, p, d, ctx);
    };
    s.rename_task = [](ovd_state*, uint64_t id, const char* p, const char* d, void* ctx) {
      record(kCoordRename, id, p, d, ctx);
    };
    services_ = s;
    coordinated_io_set_services(&services_);
    init_io_coordinator(&ovd_);
    loop_ = std::thread([this] {
      // Published before the loop starts to run, because bs_runloop_run does not return until the
      // loop is stopped. SetUp waits for this pointer before it adds the scheduler's source.
      rl_.store(basalt::bs_runloop_get_current());
      basalt::bs_runloop_run();
    });
    ASSERT_TRUE(wait_until([&] { return rl_.load() != nullptr; }));
    add_coordinated_io_rlsource(&ovd_, rl_.load());
    char buf[4096];
    // The temp directory may itself be reached through a link, and requests run at canonical
    // paths. Resolving the root first lets the tests compare paths as plain strings.
    ASSERT_NE(nullptr, ::realpath(dir_.path().c_str(), buf));
    root_ = buf;
  }
  void TearDown() override {
    // The coordinator stops first and the loop thread is joined before the services are reset, so
    // the thread cannot call into services that are being replaced.
    stop_io_coordinator(&ovd_);
    basalt::bs_runloop_stop(rl_.load());
    loop_.join();
    coordinated_io_set_services(nullptr);
    // The bound is not part of the fixture, and some tests set it to zero. Without this, later
    // tests would see their waiting requests fail at once.
    file_coordination_set_wait_bound(std::chrono::seconds(30));
  }

  void schedule_write(const std::string& path, uint64_t id, uint8_t checksum0 = 0) {
    file_update_data d;
    // The data lives on the stack, so the merge function has to copy what it keeps before the call
    // returns. The null test function means that a write has no waiting condition of its own.
    d.checksum[0] = checksum0;
    schedule_coordinated_io(kCoordWrite, kCoordWritePriority, id, path.c_str(), nullptr, nullptr,
                            services_.write_task, file_update_data_merge, &d);
  }
  void schedule_read(const std::string& pkg, const std::string& event, uint64_t id) {
    // The event only borrows the string of the caller, so its path too must be copied during the
    // call. Unlike a write, a read is held back by test_fsevent_timer.
    coordinated_read_event ev{id, nullptr, event.c_str(), kScanDeepScan};
    schedule_coordinated_io(kCoordRead, kCoordReadPriority, id, pkg.c_str(), nullptr,
                            test_fsevent_timer, services_.read_task,
                            add_event_path_to_coordinated_read, &ev);
  }

  ovd_state ovd_;
  coordinated_io_services services_{};
  std::atomic<basalt::BSRunLoop*> rl_{nullptr};
  std::thread loop_;
  TempDir dir_;
  std::string root_;
};

TEST_F(CoordinatedIo, TwoEventsOfOnePackageGiveOneReadOnceIdle) {
  const std::string pkg = root_ + "/doc.pkg";
  ASSERT_EQ(0, ::mkdir(pkg.c_str(), 0755));
  dir_.write_file("doc.pkg/b", "b");
  dir_.write_file("doc.pkg/a", "a");
  schedule_read(pkg, pkg + "/b", 7);
  schedule_read(pkg, pkg + "/a", 7);
  schedule_read(pkg, pkg + "/a", 7);  // redundant
  EXPECT_EQ(1, coordinated_io_pending_count());
  EXPECT_EQ(1, has_pending_coordinated_read(7));
  // Id 0 asks for a read of any package, and the one for item 7 answers it.
  EXPECT_EQ(1, has_pending_coordinated_read(0));
  // This query does not report reads: it gives 0 for item 7 although its read is pending.
  EXPECT_EQ(0, pending_coordinated_io_kind(&ovd_, 7));
  EXPECT_TRUE(coordinated_io_timer_running());
  EXPECT_EQ(0u, ran_count());  // the last event is too recent
  g_now += 3;
  ASSERT_TRUE(wait_until([] { return ran_count() == 1; }));
  std::lock_guard<std::mutex> g(g_mu);
  EXPECT_EQ(kCoordRead, g_ran[0].kind);
  EXPECT_EQ(pkg, g_ran[0].path);
  // The events came as b, a, a. The list starts with the package path, then holds each event path
  // once and in sorted order.
  EXPECT_EQ((std::vector<std::string>{pkg, pkg + "/a", pkg + "/b"}), g_ran[0].read_paths);
}

TEST_F(CoordinatedIo, ReadTestWaitsForIdleEventsTouchAndReadablePath) {
  const std::string pkg = root_ + "/p";
  ASSERT_EQ(0, ::mkdir(pkg.c_str(), 0755));
  struct row {
    int64_t event_age, touch_age;
    bool unreadable;
    int expected;
  };
  // Both ages need at least 2 seconds: an event age of 1 fails and 2 passes with the touch at 5,
  // and the same holds the other way round. Times in the future, given as negative ages, count as
  // not idle, and an unreadable path fails whatever the ages.
  const row rows[] = {
      {0, 5, false, 0},  {1, 5, false, 0}, {-3, 5, false, 0}, {2, 5, false, 1},
      {5, 1, false, 0},  {5, -1, false, 0}, {5, 5, true, 0},  {5, 2, false, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.event_age * 100 + r.touch_age);
    coordinated_read_data rd;
    rd.paths.push_back(pkg);
    rd.flags.push_back(0);
    // A negative age wraps in the cast and wraps back in the subtraction, so -3 gives g_now + 3, a
    // time in the future.
    rd.last_event_time = g_now - static_cast<uint64_t>(r.event_age);
    rd.last_touch_time = g_now - static_cast<uint64_t>(r.touch_age);
    g_unreadable = r.unreadable;
    EXPECT_EQ(r.expected, test_fsevent_timer(&ovd_, 1, pkg.c_str(), &rd, 0));
  }
}

TEST_F(CoordinatedIo, ReadGoesBeforeAPendingWriteAndTheWriteWaitsBehindIt) {
  const std::string path = root_ + "/f";
  dir_.write_file("f", "x");
  held_lock other(path);
  schedule_write(path, 5, 0xAB);
  // The write must already be waiting in the registry before the read is scheduled. Otherwise the
  // test would not show a read overtaking a request that is under way.
  ASSERT_TRUE(wait_until([] { return file_coordination_waiting_count() == 1; }));
  schedule_read(path, path, 0);  // priority 1: in front of the write
  EXPECT_EQ(2, coordinated_io_pending_count());
  EXPECT_EQ(kCoordWrite, pending_coordinated_io_kind(&ovd_, 5));
  other.release();
  // The write's grant finds the read first: nothing runs while the read is not idle.
  ASSERT_TRUE(wait_until([] { return g_acquisitions.load() >= 3; }));
  EXPECT_EQ(0u, ran_count());
  g_now += 3;
  ASSERT_TRUE(wait_until([] { return ran_count() == 2; }));
  {
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(kCoordRead, g_ran[0].kind);
    EXPECT_EQ(kCoordWrite, g_ran[1].kind);
    EXPECT_EQ(0xAB, g_ran[1].checksum0);
  }
  EXPECT_EQ(0, coordinated_io_pending_count());
  // The timer stops by itself on the loop thread some time after the last request is gone, hence
  // the wait.
  EXPECT_TRUE(wait_until([] { return !coordinated_io_timer_running(); }));
}

TEST_F(CoordinatedIo, WriteScheduledBehindAReadOnlyStartsFromTheTimer) {
  const std::string path = root_ + "/g";
  dir_.write_file("g", "x");
  schedule_read(path, path, 0);
  schedule_write(path, 9);
  // A write alone would ask for its lock within the scheduling call. Behind a read that is not
  // idle it must not, so only the timer can start it later.
  EXPECT_EQ(0, g_acquisitions.load());  // neither asked for yet
  EXPECT_TRUE(coordinated_io_timer_running());
  g_now += 3;
  ASSERT_TRUE(wait_until([] { return ran_count() == 2; }));
  std::lock_guard<std::mutex> g(g_mu);
  EXPECT_EQ(kCoordRead, g_ran[0].kind);
  EXPECT_EQ(kCoordWrite, g_ran[1].kind);
}

TEST_F(CoordinatedIo, SameWriteTwiceIsOneRequestWithTheNewerData) {
  const std::string path = root_ + "/h";
  dir_.write_file("h", "x");
  // Keeps the first request waiting, so that the second call finds it pending and has to merge
  // with it.
  held_lock other(path);
  schedule_write(path, 3, 1);
  schedule_write(path, 3, 2);
  EXPECT_EQ(1, coordinated_io_pending_count());
  // While the first acquisition is out, no second one starts.
  EXPECT_EQ(1, g_acquisitions.load());
  other.release();
  ASSERT_TRUE(wait_until([] { return ran_count() == 1; }));
  std::lock_guard<std::mutex> g(g_mu);
  // The checksums 1 and 2 differ, so the merge took the newer data although the lock had been
  // requested for the older.
  EXPECT_EQ(2, g_ran[0].checksum0);
}

TEST_F(CoordinatedIo, RootReachedThroughALinkRunsAtItsCanonicalPath) {
  ASSERT_EQ(0, ::mkdir((root_ + "/real").c_str(), 0755));
  dir_.write_file("real/file", "x");
  ASSERT_EQ(0, ::symlink((root_ + "/real").c_str(), (root_ + "/link").c_str()));
  schedule_write(root_ + "/link/file", 4);
  ASSERT_TRUE(wait_until([] { return ran_count() == 1; }));
  std::lock_guard<std::mutex> g(g_mu);
  EXPECT_EQ(root_ + "/real/file", g_ran[0].path);
  // Checked without waiting, so the request must have left the pending list before its task
  // recorded the run. It also shows that no entry stays behind under the link path.
  EXPECT_EQ(0, coordinated_io_pending_count());
}

TEST_F(CoordinatedIo, RenameCarriesItsDestination) {
  dir_.write_file("src", "x");
  // The retry record is handed over with the call. Nothing here deletes it; record frees the one
  // that reaches the task.
  schedule_coordinated_io(kCoordRename, kCoordWritePriority, 8, (root_ + "/src").c_str(),
                          (root_ + "/dst").c_str(), test_rename_timer, services_.rename_task,
                          note_coordinated_retry, new coordinated_retry_record);
  // Scheduled this second: the rename waits for the next one.
  EXPECT_EQ(0, g_acquisitions.load());
  // One second is enough for a rename, while a read needs two.
  g_now += 1;
  ASSERT_TRUE(wait_until([] { return ran_count() == 1; }));
  std::lock_guard<std::mutex> g(g_mu);
  EXPECT_EQ(root_ + "/src", g_ran[0].path);
  EXPECT_EQ(root_ + "/dst", g_ran[0].dst);
}

TEST_F(CoordinatedIo, AcquisitionFailing4096TimesIsRetriedAndTheNextEndsIt) {
  const std::string path = root_ + "/busy";
  dir_.write_file("busy", "x");
  held_lock other(path);
  // Set after the test holds its lock, so only the scheduler's requests are affected: each of them
  // fails at once instead of waiting.
  file_coordination_set_wait_bound(std::chrono::milliseconds(0));
  schedule_write(path, 6);
  // With 4096 failures and a timer of 2 ms between attempts, the retries alone take about 8
  // seconds, so this wait needs a far longer limit than the others.
  ASSERT_TRUE(wait_until([] { return coordinated_io_pending_count() == 0; },
                         std::chrono::seconds(120)));
  // The failure that reaches the limit is still retried, and one more failure drops the request.
  // Its task never runs, as the next check shows.
  EXPECT_EQ(kCoordMaxFailures + 1, g_acquisitions.load());
  EXPECT_EQ(0u, ran_count());
  EXPECT_EQ(0, pending_coordinated_io_kind(&ovd_, 6));
}

TEST_F(CoordinatedIo, FailedAcquisitionCountsAndRetries) {
  const std::string path = root_ + "/once";
  dir_.write_file("once", "x");
  held_lock other(path);
  file_coordination_set_wait_bound(std::chrono::milliseconds(0));
  schedule_write(path, 2);
  // Two failures, not one, show that the retry was made and counted as well. The request must then
  // still be alive to run once the lock is free.
  ASSERT_TRUE(wait_until([&] { return coordinated_io_failures(path.c_str(), kCoordWrite) >= 2; }));
  file_coordination_set_wait_bound(std::chrono::seconds(30));
  other.release();
  ASSERT_TRUE(wait_until([] { return ran_count() == 1; }));
}

struct retry_row {
  uint16_t kind;
  uint32_t retry_count;
  int64_t age;  // seconds since the last scheduling; -1: in the future
  // Sets last_time to 0, for a record that was not scheduled before; age is then ignored.
  bool never;
  uint16_t holder;
  // In phase 0 the waiting time applies. In phase 1 it is skipped, but a sync holder still blocks
  // the request.
  int phase;
  int expected;
};

TEST_F(CoordinatedIo, DeleteAndRenameTestsWaitTheirTurn) {
  // The wait of a delete grows by 2 seconds with each retry: count 1 fails at age 1 and passes at
  // 2, count 3 fails at 5 and passes at 6. A rename waits 1 second. A nonzero holder refuses both
  // kinds, even at age 9.
  const retry_row rows[] = {
      {kCoordDelete, 0, 0, true, 0, 0, 1},  {kCoordDelete, 1, 1, false, 0, 0, 0},
      {kCoordDelete, 1, 2, false, 0, 0, 1}, {kCoordDelete, 3, 5, false, 0, 0, 0},
      {kCoordDelete, 3, 6, false, 0, 0, 1}, {kCoordDelete, 3, 0, false, 0, 1, 1},
      {kCoordDelete, 0, 9, false, 2, 0, 0}, {kCoordDelete, 0, 9, false, 2, 1, 0},
      {kCoordRename, 0, 0, false, 0, 0, 0}, {kCoordRename, 0, 1, false, 0, 0, 1},
      {kCoordRename, 0, -1, false, 0, 0, 0}, {kCoordRename, 0, 0, false, 0, 1, 1},
      {kCoordRename, 0, 9, false, 3, 1, 0}, {kCoordDelete, 1, -1, false, 0, 0, 0},
  };
  for (const retry_row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.kind << " count " << r.retry_count << " age " << r.age
                                      << " holder " << r.holder << " phase " << r.phase);
    coordinated_retry_record rr;
    rr.retry_count = r.retry_count;
    rr.last_time = r.never ? 0 : g_now - static_cast<uint64_t>(r.age);
    ovd_.sync_holder.store(r.holder);
    auto test = r.kind == kCoordDelete ? test_delete_timer : test_rename_timer;
    EXPECT_EQ(r.expected, test(&ovd_, 1, "/x", &rr, r.phase));
  }
  ovd_.sync_holder.store(0);
}

TEST_F(CoordinatedIo, RetryRecordCountsReschedulings) {
  auto* rr = static_cast<coordinated_retry_record*>(
      note_coordinated_retry("/x", nullptr, new coordinated_retry_record));
  EXPECT_EQ(0u, rr->retry_count);
  EXPECT_EQ(g_now.load(), rr->last_time);
  g_now += 4;
  // The existing record is returned with its count raised and its time renewed, so the backoff
  // carries on. The new record passed in is not the one kept.
  EXPECT_EQ(rr, note_coordinated_retry("/x", rr, new coordinated_retry_record));
  EXPECT_EQ(1u, rr->retry_count);
  EXPECT_EQ(g_now.load(), rr->last_time);
  delete rr;
}

TEST_F(CoordinatedIo, WriteDataKeptOnlyForTheSameChecksum) {
  file_update_data a;
  a.checksum[0] = 2;
  a.checksum[20] = 9;
  auto* cur = static_cast<file_update_data*>(file_update_data_merge("/x", nullptr, &a));
  // Equal checksums return the same pointer, so the data already pending stays in place.
  EXPECT_EQ(cur, file_update_data_merge("/x", cur, &a));
  file_update_data b = a;
  // Differs only at index 20, so a comparison of the first bytes alone would wrongly keep the old
  // data.
  b.checksum[20] = 8;
  // From here on only the result may be used: the merge takes over cur, and the test frees just
  // the last object.
  auto* next = static_cast<file_update_data*>(file_update_data_merge("/x", cur, &b));
  EXPECT_EQ(8, next->checksum[20]);
  file_update_data none;  // no checksum: always replaced
  auto* last = static_cast<file_update_data*>(file_update_data_merge("/x", next, &none));
  EXPECT_EQ(0, last->checksum[20]);
  delete last;
}

TEST_F(CoordinatedIo, RemovalOfReadsAndDeletes) {
  const std::string kept = root_ + "/kept";
  ASSERT_EQ(0, ::mkdir(kept.c_str(), 0755));
  const std::string gone = root_ + "/gone";
  ASSERT_EQ(0, ::mkdir(gone.c_str(), 0755));
  schedule_read(kept, kept + "/x", 11);
  schedule_read(gone, gone + "/x", 12);
  // Removed only after scheduling, so the read was queued while its directory existed. The clock
  // stands still in this test, which keeps both reads from becoming idle and running.
  ASSERT_EQ(0, ::rmdir(gone.c_str()));
  schedule_coordinated_io(kCoordDelete, kCoordWritePriority, 13, (root_ + "/d").c_str(), nullptr,
                          [](ovd_state*, uint64_t, const char*, void*, int) { return 0; },
                          services_.delete_task, note_coordinated_retry,
                          new coordinated_retry_record);
  EXPECT_EQ(3, coordinated_io_pending_count());
  // Id 0 matches nothing here, even with the second argument set, whereas
  // has_pending_coordinated_read takes it to mean any read.
  EXPECT_EQ(0, remove_pending_coordinated_read_by_pkg_id(0, 1));
  EXPECT_EQ(0, remove_pending_coordinated_read_by_pkg_id(11, 0));  // still exists
  // With 0 as second argument a read is removed only if its path is gone, as for item 12. With 1
  // it is removed even though the directory exists, as for item 11 next.
  EXPECT_EQ(1, remove_pending_coordinated_read_by_pkg_id(12, 0));
  EXPECT_EQ(1, remove_pending_coordinated_read_by_pkg_id(11, 1));
  EXPECT_EQ(kCoordDelete, pending_coordinated_io_kind(&ovd_, 13));
  EXPECT_EQ(0, remove_pending_coordinated_delete_by_pkg_id(11));
  EXPECT_EQ(1, remove_pending_coordinated_delete_by_pkg_id(13));
  EXPECT_EQ(0, coordinated_io_pending_count());
  EXPECT_EQ(0, has_pending_coordinated_read(0));
}

}  // namespace
}  // namespace ovd::testing
