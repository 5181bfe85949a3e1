/*
 * Checks the way from a file system change to a scan request: a source fills slots with records, a
 * monitor takes them, and each record becomes an fsevent call with an existing path and scan
 * flags. The first tests call single functions or pass slots directly to the handler; MonitorTest
 * runs real monitor threads on a fake source and timer, and InotifyMonitorTest puts the real ones
 * back. Services reach the running test through g_rec and g_feed, so monitors must be stopped
 * before these are cleared. Closing the recorder's gate holds the scanner, which lets slots pile
 * up behind it.
 */
#include "tracking/fsevents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/item_flags.h"
#include "port/ovd_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/wait.h"

namespace ovd {
namespace {

// The ending decides and case does not matter, so archive.app.zip is no package; weakpkg counts in
// the middle of a name too. A matching ending is not always enough: com.foo.app is refused
// although .app alone is accepted.
TEST(IsPackageName, ByExtensionIgnoringCaseWeakAnywhere) {
  struct name_case {
    const char* name;
    bool package;
    int weak;
  };
  const name_case cases[] = {
      {"x.weakpkg.y", true, 1},   {"Notes.weakpkg", true, 1}, {"com.foo.app", false, 0},
      {"org.bar.sld", false, 0},  {"Report.LEAFWRITE", true, 0}, {"Deck.tallyon-tef", true, 0},
      {"archive.app.zip", false, 0}, {"noextension", false, 0}, {"Draw.Rtfd", true, 0},
      {"Tool.bundle", true, 0},   {"Sheet.sld-tef", true, 0}, {".app", true, 0},
      {"app", false, 0},          {"x.applet", false, 0},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value the function does not report, so the check below also proves that 0 is
    // written for names that are no package.
    int weak = -1;
    EXPECT_EQ(is_package_name(c.name, &weak), c.package);
    EXPECT_EQ(weak, c.weak);
  }
  // A null name is answered with false, and the weak result may be left out by passing null.
  EXPECT_FALSE(is_package_name(nullptr, nullptr));
}

TEST(PathIsUnreadable, VanishedPathsAndFifos) {
  testing::TempDir t;
  const std::string file = t.write_file("f", "data");
  EXPECT_FALSE(path_is_unreadable(file.c_str()));
  EXPECT_FALSE(path_is_unreadable(t.path().c_str()));
  // A path that is gone counts as unreadable, the same answer as for one without permission.
  EXPECT_TRUE(path_is_unreadable(t.sub("vanished").c_str()));
  // A FIFO without a writer would block a plain open for reading.
  const std::string fifo = t.sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(path_is_unreadable(fifo.c_str()));
}

TEST(PathIsUnreadable, AFileWithoutPermissionsIsUnreadableToItsUser) {
  testing::TempDir t;
  const std::string file = t.write_file("locked", "secret");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // The other user has to be able to enter the temp folder. Otherwise both paths would look
  // unreadable because of the folder above them and not because of their own modes.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string dir = t.sub("closed");
  ASSERT_EQ(::mkdir(dir.c_str(), 0), 0);
  // Permission bits do not hold back root, so the checks run as an unprivileged user. The function
  // returns its findings as text, which is compared out here; where no such run is possible the
  // test is skipped.
  testing::UnprivilegedRun run = testing::run_unprivileged([&] {
    std::string out;
    if (!path_is_unreadable(file.c_str())) out += "mode-000 file readable; ";
    if (!path_is_unreadable(dir.c_str())) out += "mode-000 folder readable; ";
    return out.empty() ? std::string("ok") : out;
  });
  if (!run.ran) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.output, "ok");
}

// ---- What the watchers hand to the scanner ----

struct event {
  std::string path;  // without a trailing '/'
  uint32_t flags;
  bool operator==(const event& o) const { return path == o.path && flags == o.flags; }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of event;
// failed comparisons then show the path and flags.
void PrintTo(const event& e, std::ostream* os) { *os << e.path << " flags " << e.flags; }

// Writes a file under the temp folder, making its folders first.
std::string put(const testing::TempDir& t, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(t.sub(rel)).parent_path());
  return t.write_file(rel, text);
}

std::string bare(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A lone "/" is kept by the size check, while "/r//" becomes "/r", so expected paths can be
  // written without a slash.
  return p;
}

// Records fsevent calls; while closed, the call waits (a busy scanner).
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<event> events;
  bool gate_open = true;
  int waiting = 0;

  std::vector<event> snapshot() {
    // Returns a copy made under the lock, because a monitor thread may append while the test
    // compares.
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  bool has(const std::string& path, uint32_t flags) {
    std::lock_guard<std::mutex> g(mu);
    // Both path and flags must match exactly; an event with one more flag bit is not found.
    return std::find(events.begin(), events.end(), event{path, flags}) != events.end();
  }
  bool has_path(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    return std::any_of(events.begin(), events.end(),
                       [&](const event& e) { return e.path == path; });
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return events.size();
  }
  void set_gate(bool open) {
    std::lock_guard<std::mutex> g(mu);
    gate_open = open;
    cv.notify_all();
  }
};

// The service is a plain function with no context argument for the test, so it finds its recorder
// here. Set before a monitor starts and cleared after the last one has stopped.
recorder* g_rec = nullptr;

int rec_fsevent(ovd_state*, const root_info*, char* path, uint32_t flags, scan_counters*,
                int64_t*) {
  std::unique_lock<std::mutex> g(g_rec->mu);
  // The event is recorded before the wait. A test can therefore close the gate, see the size reach
  // 1 and know that the scanner is now held inside this call. The wait gives up the mutex, so the
  // recorder can still be read meanwhile.
  g_rec->events.push_back({bare(path), flags});
  g_rec->waiting++;
  g_rec->cv.wait(g, [] { return g_rec->gate_open; });
  g_rec->waiting--;
  return 0;
}

// Builds one slot of records.
struct slot_builder {
  alignas(4) uint8_t data[kFseSlotSize] = {};
  // The writer points into data of this same object, so a copied builder would go on writing into
  // the original.
  fse_slot_writer w{data, sizeof data};
  slot_builder& add(uint32_t action, const std::string& name) {
    // A record that does not fit fails the test at once instead of silently giving a shorter slot.
    EXPECT_TRUE(w.append(action, name));
    return *this;
  }
  uint32_t bytes() const { return static_cast<uint32_t>(w.used()); }
};

// No threads here: the tests pass a slot to handle_dir_changes_buffer and find the events recorded
// when it returns.
class HandleDirChangesBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    fsevent_services s = fsevent_default_services();
    s.fsevent = rec_fsevent;
    fsevent_set_services(&s);
    put(t_, "root/a", "a");
    put(t_, "root/d/f", "f");
    root_.root_id = 7;
    root_.path = t_.sub("root/");
    // Must come after the root folder has been made. A later test puts another folder at the same
    // path and expects silence, so the monitor has to know the folder that stood there at this
    // moment.
    fscb_info_init(&m_, &ovd_, root_);
  }
  void TearDown() override {
    fsevent_set_services(nullptr);
    g_rec = nullptr;
  }
  std::string at(const std::string& rel) { return t_.sub("root/" + rel); }

  testing::TempDir t_;
  ovd_state ovd_;
  root_info root_;
  fscb_info m_;
  recorder rec_;
};

// An existing path is passed on at file level. A missing one is cut back to its nearest existing
// folder, which gets a deep scan: of "gone/x/y" nothing exists, so the root is scanned. The
// metadata flag of a modification survives the cut.
TEST_F(HandleDirChangesBuffer, RecordsBecomeEventsAtExistingPaths) {
  const std::string root = t_.sub("root");
  struct record_case {
    const char* what;
    uint32_t action;
    std::string name;
    std::vector<event> expected;
  };
  const std::vector<record_case> cases = {
      {"the root itself", kFseModified, ".", {{root, kScanFileLevel | kScanMetadataMod}}},
      {"a created file", kFseAdded, "a", {{at("a"), kScanFileLevel}}},
      {"a modified file", kFseModified, "a", {{at("a"), kScanFileLevel | kScanMetadataMod}}},
      {"a file of a deleted tree", kFseRemoved, "gone/x/y", {{root, kScanDeepScan}}},
      {"a deleted file in a folder", kFseRemoved, "d/gone", {{at("d"), kScanDeepScan}}},
      {"a deleted file that was modified", kFseModified, "d/gone",
       {{at("d"), kScanDeepScan | kScanMetadataMod}}},
      {"a changed subtree", kFseSubtree, "d", {{at("d"), kScanDeepScan}}},
      {"a path longer than the path limit", kFseAdded, "d/" + std::string(4078, 'n'),
       {{at("d"), kScanDeepScan}}},
  };
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.events.clear();
    slot_builder b;
    b.add(c.action, c.name);
    handle_dir_changes_buffer(&m_, b.data, b.bytes());
    // The whole list is compared, so a record that gave two events would fail too.
    EXPECT_EQ(rec_.snapshot(), c.expected);
  }
}

TEST_F(HandleDirChangesBuffer, ARenameGivesTwoEventsAndTheSentinelRescansTheRoot) {
  slot_builder b;
  // The old name is gone from disk, so it turns into a deep scan of "d"; the new name exists and
  // is passed on itself.
  b.add(kFseRenamedOld, "d/old").add(kFseRenamedNew, "d/f");
  handle_dir_changes_buffer(&m_, b.data, b.bytes());
  const std::vector<event> rename = {{at("d"), kScanDeepScan}, {at("d/f"), kScanFileLevel}};
  EXPECT_EQ(rec_.snapshot(), rename);

  rec_.events.clear();
  alignas(4) uint8_t slot[kFseSlotSize];
  // The sentinel is a slot of its own with no path from the test, and it stands for a rescan of
  // the entire root.
  const uint32_t n = fse_write_sentinel(slot);
  handle_dir_changes_buffer(&m_, slot, n);
  const std::vector<event> rescan = {{t_.sub("root"), kScanDeepScan}};
  EXPECT_EQ(rec_.snapshot(), rescan);
}

TEST_F(HandleDirChangesBuffer, NothingIsScannedOnceAnotherFolderStandsAtTheRoot) {
  // An unmounted, moved or deleted root: scanning what is there now would kill its items.
  std::filesystem::rename(t_.sub("root"), t_.sub("moved"));
  std::filesystem::create_directory(t_.sub("root"));
  slot_builder b;
  // The folder now at this path is empty. Without the check on the root, the removed "a" would ask
  // for a deep scan of it and the items would look deleted.
  b.add(kFseRemoved, "a").add(kFseModified, ".");
  handle_dir_changes_buffer(&m_, b.data, b.bytes());
  alignas(4) uint8_t slot[kFseSlotSize];
  handle_dir_changes_buffer(&m_, slot, fse_write_sentinel(slot));
  EXPECT_TRUE(rec_.snapshot().empty());
}

// The path is shortened in place, and the result says whether it was left whole. A file can be the
// stopping point too: "d/f/not-a-folder" is cut to "d/f".
TEST(TrimToExistingPath, StopsAtTheNearestExistingAncestorNeverAboveTheRoot) {
  testing::TempDir t;
  put(t, "root/d/f", "f");
  const std::string root = t.sub("root/");
  struct trim_case {
    std::string path;
    std::string expected;
    bool whole;
  };
  const std::vector<trim_case> cases = {
      {t.sub("root/d/f"), t.sub("root/d/f"), true},
      {t.sub("root/d/gone/deeper"), t.sub("root/d"), false},
      {t.sub("root/d/f/not-a-folder"), t.sub("root/d/f"), false},
      {t.sub("root/gone"), t.sub("root"), false},
  };
  for (const trim_case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string p = c.path;
    EXPECT_EQ(trim_to_existing_path(&p, root), c.whole);
    EXPECT_EQ(p, c.expected);
  }
  // A root that is gone itself: the cut ends at the root's path.
  std::filesystem::remove_all(t.sub("root"));
  std::string p = t.sub("root/d/f");
  EXPECT_FALSE(trim_to_existing_path(&p, root));
  EXPECT_EQ(p, t.sub("root"));
}

TEST(FseSlotWriter, RecordsAreLinkedAndBoundedBySlotSize) {
  alignas(4) uint8_t slot[64];
  fse_slot_writer w(slot, sizeof slot);
  EXPECT_TRUE(w.append(kFseAdded, "abc"));
  EXPECT_TRUE(w.append(kFseRemoved, "de"));
  // This would need 12 + 60 = 72 bytes with only 32 left. The refused record leaves no trace:
  // used() stays at 32 and the second record is still the last.
  EXPECT_FALSE(w.append(kFseAdded, std::string(60, 'x')));
  fse_record_header h1, h2;
  std::memcpy(&h1, slot, sizeof h1);
  ASSERT_EQ(h1.next_offset, 16u);  // 12 + 3, rounded up to 4
  std::memcpy(&h2, slot + h1.next_offset, sizeof h2);
  EXPECT_EQ(h1.action, kFseAdded);
  EXPECT_EQ(h1.name_length, 3u);
  EXPECT_EQ(h2.action, kFseRemoved);
  // An offset of 0 marks the last record. The second one takes 12 + 2 = 14 bytes, rounded up to
  // 16, which makes the 32 used bytes.
  EXPECT_EQ(h2.next_offset, 0u);
  EXPECT_EQ(w.used(), 32u);
}

// ---- Monitors over a fake change source and timer ----

// What the fake source hands out, one read at a time: a slot's bytes or a result code.
struct fake_feed {
  std::mutex mu;
  // A non-zero first value is handed out as the result of the read; with 0 the bytes are the
  // slot's contents.
  std::deque<std::pair<int, std::vector<uint8_t>>> items;
  // Readable as long as items are queued, so a monitor can wait on it as it would on a real
  // source.
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int timer_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int armed = 0;
  std::vector<std::chrono::milliseconds> delays;
  int rearms = 0;
  bool fail_open = false;
  bool over_limit = false;
  // Closes descriptors that monitor threads wait on, so those threads must have ended first;
  // TearDown sees to that.
  ~fake_feed() {
    ::close(efd);
    ::close(timer_fd);
  }
  void push(int code, std::vector<uint8_t> bytes = {}) {
    std::lock_guard<std::mutex> g(mu);
    items.emplace_back(code, std::move(bytes));
    // Written under the same lock as the queue. The read side clears the counter under it too, so
    // a queued item cannot lose its wake-up.
    const uint64_t one = 1;
    EXPECT_EQ(::write(efd, &one, sizeof one), 8);
  }
  // All records given here share one slot and so arrive in a single read.
  void push_records(const std::vector<std::pair<uint32_t, std::string>>& records) {
    slot_builder b;
    for (const auto& [action, name] : records) b.add(action, name);
    push(0, std::vector<uint8_t>(b.data, b.data + b.bytes()));
  }
  size_t remaining() {
    std::lock_guard<std::mutex> g(mu);
    return items.size();
  }
  // True once the last item has been taken by a reader. Its events may not have reached the
  // recorder yet.
  bool drained() { return remaining() == 0; }
  int armed_count() {
    std::lock_guard<std::mutex> g(mu);
    return armed;
  }
  // Makes the timer's descriptor readable by hand: the fake never expires on its own, so a test
  // decides when a rescan falls due.
  void fire() {
    const uint64_t one = 1;
    EXPECT_EQ(::write(timer_fd, &one, sizeof one), 8);
  }
};

fake_feed* g_feed = nullptr;

class fake_source final : public fse_source {
 public:
  int fd() const override { return g_feed->efd; }
  int read(uint8_t* slot, size_t size) override {
    std::lock_guard<std::mutex> g(g_feed->mu);
    if (g_feed->items.empty()) return 0;
    auto [code, bytes] = std::move(g_feed->items.front());
    g_feed->items.pop_front();
    // Only the last item clears the counter, and one read resets it to 0 however many pushes there
    // were. While items remain the descriptor stays readable and the reader comes back for them.
    if (g_feed->items.empty()) {
      uint64_t v;
      (void)!::read(g_feed->efd, &v, sizeof v);
    }
    if (code != 0) return code;
    EXPECT_LE(bytes.size(), size);
    std::memcpy(slot, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
  }
  void rearm() override {
    std::lock_guard<std::mutex> g(g_feed->mu);
    g_feed->rearms++;
  }
  bool over_limit() const override {
    std::lock_guard<std::mutex> g(g_feed->mu);
    return g_feed->over_limit;
  }
};

class fake_timer final : public fse_timer {
 public:
  int fd() const override { return g_feed->timer_fd; }
  int arm(std::chrono::milliseconds delay) override {
    std::lock_guard<std::mutex> g(g_feed->mu);
    g_feed->armed++;
    // Delays are kept and not waited for, so a test can check the periodic interval without
    // spending it.
    g_feed->delays.push_back(delay);
    return 0;
  }
  void ack() override {
    uint64_t v;
    (void)!::read(g_feed->timer_fd, &v, sizeof v);
  }
};

int open_fake_source(const char*, std::unique_ptr<fse_source>* out) {
  // The root path is ignored: all monitors of a test share the one feed. On failure the out
  // pointer is left as it was.
  if (g_feed->fail_open) return ENOENT;
  *out = std::make_unique<fake_source>();
  return 0;
}
int make_fake_timer(std::unique_ptr<fse_timer>* out) {
  *out = std::make_unique<fake_timer>();
  return 0;
}

int g_load_result = 0;
// Atomic because the test with concurrent starts runs loads on several threads.
std::atomic<int> g_loads{0};
std::function<void()> g_during_load;
int counted_load(ovd_state*, item_info*, const root_info*) {
  g_loads++;
  // Runs inside the load, so a test can change the disk at a moment when the load has begun and
  // not yet returned.
  if (g_during_load) g_during_load();
  return g_load_result;
}

// Monitors started in the test are all stopped at its end.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    g_feed = &feed_;
    g_load_result = 0;
    g_loads = 0;
    g_during_load = nullptr;
    ovd_.unittests = 1;
    fsevent_services s = fsevent_default_services();
    s.fsevent = rec_fsevent;
    s.scan_root_dir = counted_load;
    s.open_source = open_fake_source;
    s.make_timer = make_fake_timer;
    // Short retry and poll times keep the tests quick. The rescan delays keep their defaults here,
    // and a test below compares against them.
    s.timings.full_ring_retry = std::chrono::milliseconds(5);
    s.timings.load_poll = std::chrono::milliseconds(1);
    // Called after the fakes are in and before the services are installed, so a derived fixture
    // can replace any of them.
    customize(&s);
    fsevent_set_services(&s);
    put(t_, "root/keep", "k");
    root_ = make_root("root", 11);
  }
  virtual void customize(fsevent_services*) {}
  void TearDown() override {
    // The gate opens first: a scanner thread still held in rec_fsevent could not end, and stopping
    // would wait for it. The globals are cleared last because the threads use them until they have
    // stopped.
    rec_.set_gate(true);
    set_fsevent_stop_flag(&ovd_);
    stop_fsevent_monitors(&ovd_);
    fsevent_set_services(nullptr);
    g_rec = nullptr;
    g_feed = nullptr;
    g_during_load = nullptr;
  }
  root_info make_root(const std::string& rel, uint64_t id) {
    // The folder exists before any monitor starts on it, and the path gets the trailing slash that
    // root paths carry.
    std::filesystem::create_directories(t_.sub(rel));
    root_info r;
    r.root_id = id;
    r.path = t_.sub(rel + "/");
    return r;
  }
  // The default of all ones asks for an initial load.
  int start(const root_info& r, uint64_t last_event_id = ~0ull) {
    item_info ii{};
    return start_fsevent_monitor(&r, &ovd_, &ii, last_event_id);
  }

  testing::TempDir t_;
  ovd_state ovd_;
  root_info root_;
  recorder rec_;
  fake_feed feed_;
};

TEST_F(MonitorTest, AnOverflowGivesOneSentinelAndDropsWhatWasReadMeanwhile) {
  ASSERT_EQ(start(root_), 0);
  EXPECT_EQ(g_loads, 1);
  feed_.push_records({{kFseAdded, "keep"}});
  // Waits until the first change has been delivered, so the loss that follows cannot swallow it.
  ASSERT_TRUE(testing::wait_until([&] { return rec_.size() == 1; }));
  feed_.push(kFseReadLost);
  feed_.push_records({{kFseAdded, "dropped-1"}});
  feed_.push(kFseReadLost);  // a second loss before the rescan changes nothing
  feed_.push_records({{kFseAdded, "dropped-2"}});
  ASSERT_TRUE(testing::wait_until([&] { return feed_.drained(); }));
  // The last slot was queued behind both losses, so once it has been read both have been handled,
  // and the timer was armed only for the first.
  EXPECT_EQ(feed_.armed_count(), 1);
  feed_.fire();
  ASSERT_TRUE(testing::wait_until([&] { return rec_.size() == 2; }));
  feed_.push_records({{kFseModified, "keep"}});
  ASSERT_TRUE(testing::wait_until([&] { return rec_.size() == 3; }));
  const std::vector<event> expected = {
      {t_.sub("root/keep"), kScanFileLevel},
      {t_.sub("root"), kScanDeepScan},
      {t_.sub("root/keep"), kScanFileLevel | kScanMetadataMod},
  };
  EXPECT_EQ(rec_.snapshot(), expected);
  std::lock_guard<std::mutex> g(feed_.mu);
  EXPECT_EQ(feed_.rearms, 1);  // the watches are brought up to date before the rescan
}

TEST_F(MonitorTest, ARootPastTheWatchLimitIsRescannedPeriodically) {
  feed_.over_limit = true;
  ASSERT_EQ(start(root_), 0);
  feed_.push(kFseReadLost);  // the limit was hit while watching began
  ASSERT_TRUE(testing::wait_until([&] { return feed_.armed_count() == 1; }));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    feed_.fire();
    ASSERT_TRUE(testing::wait_until([&] { return rec_.size() == static_cast<size_t>(round); }));
    // After each rescan the next one is due at the periodic interval.
    ASSERT_TRUE(testing::wait_until([&] { return feed_.armed_count() == round + 1; }));
  }
  for (const event& e : rec_.snapshot()) EXPECT_EQ(e, (event{t_.sub("root"), kScanDeepScan}));
  std::lock_guard<std::mutex> g(feed_.mu);
  // Three delays for two rounds: the first loss waits the ordinary rescan delay, and each rescan
  // then arms the periodic one, because the source still reports being over its limit.
  const std::vector<std::chrono::milliseconds> expected = {
      fse_timings{}.rescan_delay, fse_timings{}.over_limit_rescan, fse_timings{}.over_limit_rescan};
  EXPECT_EQ(feed_.delays, expected);
}

TEST_F(MonitorTest, AModificationModifiedAgainInALaterSlotIsReadOnce) {
  put(t_, "root/f0", "x");
  put(t_, "root/f1", "x");
  // With the gate closed the first event holds the scanner, so the four slots after it wait
  // together and can be compared with one another.
  rec_.set_gate(false);
  ASSERT_EQ(start(root_), 0);
  feed_.push_records({{kFseAdded, "keep"}});  // the scanner is busy with it meanwhile
  ASSERT_TRUE(testing::wait_until([&] { return rec_.size() == 1; }));
  // Only the last of the three modifications of "keep" is delivered. The first is skipped because
  // later slots repeat it, but f0 in the same slot still goes out, so the order becomes f0, keep,
  // f1.
  feed_.push_records({{kFseModified, "keep"}, {kFseAdded, "f0"}});
  feed_.push_records({{kFseModified, "keep"}});
  feed_.push_records({{kFseModified, "keep"}});
  feed_.push_records({{kFseAdded, "f1"}});
  // Read after the slots before it were published.
  ASSERT_TRUE(testing::wait_until([&] { return feed_.drained(); }));
  rec_.set_gate(true);
  ASSERT_TRUE(testing::wait_until([&] { return rec_.has_path(t_.sub("root/f1")); }));
  const std::vector<event> expected = {
      {t_.sub("root/keep"), kScanFileLevel},
      {t_.sub("root/f0"), kScanFileLevel},
      {t_.sub("root/keep"), kScanFileLevel | kScanMetadataMod},
      {t_.sub("root/f1"), kScanFileLevel},
  };
  EXPECT_EQ(rec_.snapshot(), expected);
}

TEST_F(MonitorTest, AFullRingWarnsAndLosesNothing) {
  testing::LogCapture log;
  for (int i = 0; i < 13; ++i) put(t_, "root/f" + std::to_string(i), "x");
  rec_.set_gate(false);
  ASSERT_EQ(start(root_), 0);
  // Thirteen slots are more than the ring holds while the scanner is stuck on the first. Those
  // that do not fit stay in the source until there is room, so all thirteen arrive in order.
  for (int i = 0; i < 13; ++i) feed_.push_records({{kFseAdded, "f" + std::to_string(i)}});
  ASSERT_TRUE(testing::wait_until([&] {
    return log.contains("All of our ReadDirectoryChanges buffers are full! We may drop events");
  }));
  rec_.set_gate(true);
  ASSERT_TRUE(testing::wait_until([&] { return rec_.size() == 13; }));
  const std::vector<event> got = rec_.snapshot();
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(got[static_cast<size_t>(i)].path, t_.sub("root/f" + std::to_string(i)));
}

TEST_F(MonitorTest, StopEndsBothThreadsPromptly) {
  ASSERT_EQ(start(root_), 0);
  feed_.push_records({{kFseAdded, "keep"}});
  ASSERT_TRUE(testing::wait_until([&] { return rec_.size() == 1; }));
  set_fsevent_stop_flag(&ovd_);
  // Stopping runs on another thread so that its duration can be measured: a stop that takes longer
  // than 3 seconds is reported as a failure.
  auto done = std::async(std::launch::async, [&] { stop_fsevent_monitors(&ovd_); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  done.wait();
  EXPECT_EQ(fsevent_monitor_count(), 0u);
  EXPECT_EQ(fsevent_coord_runloop(), nullptr);
}

TEST_F(MonitorTest, AMonitorWhoseSourceFailedIsListedAndStops) {
  feed_.fail_open = true;
  // The start reports the error, yet the monitor stays in the list and can be found by its root id
  // until monitors are stopped. A failed initial load, in the next test, leaves no monitor.
  EXPECT_EQ(start(root_), 22);
  EXPECT_EQ(fsevent_monitor_count(), 1u);
  root_info found;
  ASSERT_EQ(fsevent_info_for_root(11, &found), 0);
  EXPECT_EQ(found.path, root_.path);
  set_fsevent_stop_flag(&ovd_);
  stop_fsevent_monitors(&ovd_);
  EXPECT_EQ(fsevent_monitor_count(), 0u);
  EXPECT_EQ(fsevent_info_for_root(11, &found), -1);
}

TEST_F(MonitorTest, AFailedInitialLoadLeavesNoPendingLoad) {
  g_load_result = -1;
  EXPECT_EQ(start(root_), 22);
  EXPECT_EQ(fsevent_pending_initial_loads(), 0);
  EXPECT_EQ(fsevent_monitor_count(), 0u);
  ovd_.max_event_id = 99;
  // The wait has to return although the only load failed, and it turns the 99 set above into 0.
  wait_for_initial_dir_loads(&ovd_);
  EXPECT_EQ(ovd_.max_event_id, 0u);
}

TEST_F(MonitorTest, LastEventIdSelectsTheLoadAndSyncingOffStartsNothing) {
  struct load_case {
    uint64_t last_event_id;
    int loads;
  };
  // All ones and 0 both run the initial load; a real last event id such as 5 skips it. A monitor
  // starts in all three cases.
  const load_case cases[] = {{~0ull, 1}, {0, 1}, {5, 0}};
  uint64_t id = 20;
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.last_event_id);
    g_loads = 0;
    const root_info r = make_root("r" + std::to_string(id), id);
    ++id;
    EXPECT_EQ(start(r, c.last_event_id), 0);
    EXPECT_EQ(g_loads, c.loads);
  }
  EXPECT_EQ(fsevent_monitor_count(), 3u);
  // With this set, start still returns 0 but loads nothing and adds no monitor, so the count stays
  // at 3.
  ovd_.config_only = 1;
  g_loads = 0;
  EXPECT_EQ(start(make_root("off", 40)), 0);
  EXPECT_EQ(g_loads, 0);
  EXPECT_EQ(fsevent_monitor_count(), 3u);
}

TEST_F(MonitorTest, ConcurrentStartsKeepEveryMonitorAndRootIdsFollow) {
  std::vector<root_info> roots;
  for (int i = 0; i < 6; ++i) roots.push_back(make_root("c" + std::to_string(i), 100 + i));
  std::vector<std::thread> starters;
  // Each thread holds its own copy of the root. All six monitors must end up in the list, although
  // the starts overlap.
  for (const root_info& r : roots) starters.emplace_back([&, r] { EXPECT_EQ(start(r), 0); });
  for (std::thread& th : starters) th.join();
  EXPECT_EQ(fsevent_monitor_count(), roots.size());
  EXPECT_EQ(ovd_.watchers_started.load(), 1);

  root_info moved = roots[2];
  moved.root_id = 555;
  set_fsevent_monitor_root_id(&moved);
  root_info found;
  ASSERT_EQ(fsevent_info_for_root(555, &found), 0);
  EXPECT_EQ(found.path, roots[2].path);
  // 102 is the id the third root began with, 100 + 2. Once renumbered, it must not be found under
  // it any more.
  EXPECT_EQ(fsevent_info_for_root(102, &found), -1);
  // Events of that root now carry the new id.
  feed_.push_records({{kFseModified, "."}});
  // The six monitors share one feed, so any of them may take the record; the test can only ask
  // that some event arrives.
  ASSERT_TRUE(testing::wait_until([&] { return rec_.size() >= 1; }));
}

TEST_F(MonitorTest, AGoneRootStopsDeliveringEvents) {
  testing::LogCapture log;
  ASSERT_EQ(start(root_), 0);
  feed_.push(kFseReadGone);
  feed_.push_records({{kFseAdded, "keep"}});
  // One item is left: the reader took the report that the root is gone and must not ask for the
  // slot behind it.
  ASSERT_TRUE(testing::wait_until([&] { return feed_.remaining() == 1; }));
  // The reader has ended: what the source still holds is never read.
  set_fsevent_stop_flag(&ovd_);
  stop_fsevent_monitors(&ovd_);
  EXPECT_FALSE(feed_.drained());
  EXPECT_EQ(rec_.size(), 0u);
}

// ---- Real inotify on temp trees ----

void write_text(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the file has been written and
  // closed when the function returns.
  std::ofstream(path, std::ios::trunc) << text;
}

// Only source and timer become real. Scans and the initial load are still the recording fakes, so
// the tests see which paths inotify changes lead to without scanning anything.
class InotifyMonitorTest : public MonitorTest {
 protected:
  void customize(fsevent_services* s) override {
    s->open_source = open_inotify_source;
    s->make_timer = make_timerfd_timer;
    s->timings.rescan_delay = std::chrono::milliseconds(20);
  }
  std::string at(const std::string& rel) { return t_.sub("root/" + rel); }
  // Every event delivered so far arrived before a change to a marker file does.
  void barrier(const std::string& name) {
    // The name must be new for each call in a test: an event left from an earlier marker would end
    // the wait at once.
    write_text(at(name), "m");
    ASSERT_TRUE(testing::wait_until([&] { return rec_.has_path(at(name)); })) << name;
  }
};

TEST_F(InotifyMonitorTest, FollowsFileChangesAndRenames) {
  // All of this exists before the monitor starts, so the events checked below come from the later
  // changes alone.
  put(t_, "root/d1/x", "x");
  std::filesystem::create_directory(at("d2"));
  put(t_, "root/old", "o");
  put(t_, "root/dg/gone", "g");
  put(t_, "root/attr", "a");
  ASSERT_EQ(start(root_), 0);
  const std::string root = t_.sub("root");
  write_text(at("new"), "n");
  write_text(at("keep"), "changed");
  ASSERT_EQ(::chmod(at("attr").c_str(), 0600), 0);
  std::filesystem::rename(at("old"), at("renamed"));
  std::filesystem::rename(at("d1/x"), at("d2/x"));
  std::filesystem::remove(at("dg/gone"));
  struct expect_case {
    const char* what;
    std::string path;
    uint32_t flags;
  };
  const std::vector<expect_case> cases = {
      {"created", at("new"), kScanFileLevel},
      {"written and closed", at("keep"), kScanFileLevel | kScanMetadataMod},
      {"attributes", at("attr"), kScanFileLevel | kScanMetadataMod},
      {"renamed: old name", root, kScanDeepScan},
      {"renamed: new name", at("renamed"), kScanFileLevel},
      {"moved across folders: from", at("d1"), kScanDeepScan},
      {"moved across folders: to", at("d2/x"), kScanFileLevel},
      {"deleted", at("dg"), kScanDeepScan},
  };
  for (const expect_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Looks for each event by itself and leaves the order open, since one change may cause several
    // events.
    EXPECT_TRUE(testing::wait_until([&] { return rec_.has(c.path, c.flags); })) << c.path;
  }
}

TEST_F(InotifyMonitorTest, NewFoldersAreWatchedWithTheirSubtreeBeforeTheyAreScanned) {
  ASSERT_EQ(start(root_), 0);
  // Made at once: the deeper folders may exist before the new folder's own watch.
  std::filesystem::create_directories(at("nd/sub/deeper"));
  put(t_, "root/nd/early", "e");
  // The event for "nd" is the signal that its whole subtree is watched, so the write three levels
  // down must be noticed from here on.
  ASSERT_TRUE(testing::wait_until([&] { return rec_.has(at("nd"), kScanFileLevel); }));
  write_text(at("nd/sub/deeper/late"), "l");
  EXPECT_TRUE(testing::wait_until([&] { return rec_.has(at("nd/sub/deeper/late"), kScanFileLevel); }));
}

TEST_F(InotifyMonitorTest, MovedFoldersCarryTheirNewPathAndMovedOutOnesAreDropped) {
  put(t_, "root/a/b/f", "f");
  put(t_, "root/out/f", "f");
  std::filesystem::create_directory(t_.sub("elsewhere"));
  ASSERT_EQ(start(root_), 0);
  std::filesystem::rename(at("a"), at("z"));
  std::filesystem::rename(at("out"), t_.sub("elsewhere/out"));
  // Both moves have been handled when this returns. An inotify watch stays with the folder when it
  // is moved, so the recorded path has to follow for "z", and the watch on "out" has to go.
  barrier("m1");
  write_text(at("z/b/after"), "x");
  write_text(t_.sub("elsewhere/out/after"), "x");
  EXPECT_TRUE(testing::wait_until([&] { return rec_.has(at("z/b/after"), kScanFileLevel); }));
  // Gives a late event from "elsewhere" the time to show up before the list is checked for what
  // must not be in it.
  barrier("m2");
  for (const event& e : rec_.snapshot()) {
    EXPECT_EQ(e.path.find("/a/b"), std::string::npos) << e.path;
    EXPECT_EQ(e.path.find("elsewhere"), std::string::npos) << e.path;
  }
}

TEST_F(InotifyMonitorTest, AChangeDuringTheInitialLoadIsSeenAfterIt) {
  // The file appears while the load is running and might be missed by it, so watching has to begin
  // before the load does.
  g_during_load = [&] { write_text(at("during-load"), "d"); };
  ASSERT_EQ(start(root_), 0);
  EXPECT_EQ(g_loads, 1);
  EXPECT_TRUE(testing::wait_until([&] { return rec_.has_path(at("during-load")); }));
}

TEST_F(InotifyMonitorTest, ThePrivateFolderIsNeverWatched) {
  std::filesystem::create_directories(at(".ovd/peer/stage"));
  ASSERT_EQ(start(root_), 0);
  write_text(at(".ovd/peer/stage/tmp"), "t");
  // The marker is written after the private file, so any event for .ovd would have come in by now.
  barrier("m");
  for (const event& e : rec_.snapshot()) EXPECT_EQ(e.path.find(".ovd"), std::string::npos);
}

TEST_F(InotifyMonitorTest, AnOverflowedQueueEndsInOneRescanOfTheRoot) {
  // A busy scanner fills the ring; the system's own queue then overflows.
  testing::LogCapture log;
  for (int i = 0; i < 2; ++i) put(t_, "root/f" + std::to_string(i), "x");
  rec_.set_gate(false);
  ASSERT_EQ(start(root_), 0);
  // Used when the system's limit cannot be read. The loop below makes twice the limit plus 40000
  // changes, 72768 for this value, so the queue overflows even after the ring has taken its share.
  int max_queued = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%d", &max_queued) != 1) max_queued = 16384;
    std::fclose(f);
  }
  // Alternating files: identical events in a row would be merged into one. The ring takes up
  // to ten reads of the queue before the reader stops reading.
  for (int i = 0; i < 2 * max_queued + 40000; ++i)
    ASSERT_EQ(::chmod(at("f" + std::to_string(i % 2)).c_str(), (i % 4) < 2 ? 0644 : 0600), 0);
  rec_.set_gate(true);
  ASSERT_TRUE(testing::wait_until([&] { return rec_.has(t_.sub("root"), kScanDeepScan); }));
  EXPECT_TRUE(log.contains("overflowed"));
  barrier("after");
  const std::vector<event> got = rec_.snapshot();
  // Many changes were lost but the root is rescanned exactly once, and the marker before this
  // shows that changes are followed again afterwards.
  EXPECT_EQ(std::count(got.begin(), got.end(), event{t_.sub("root"), kScanDeepScan}), 1);
}

TEST(InotifySource, ARootThatCannotBeWatchedFailsTheOpen) {
  testing::TempDir t;
  put(t, "file", "f");
  struct open_case {
    std::string root;
    int rc;
  };
  const open_case cases[] = {{t.sub("missing"), ENOENT}, {t.sub("file"), ENOTDIR}, {t.path(), 0}};
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.root);
    std::unique_ptr<fse_source> src;
    EXPECT_EQ(open_inotify_source(c.root.c_str(), &src), c.rc);
    // The source is handed out only on success; a missing root and one that is a plain file leave
    // the pointer null.
    EXPECT_EQ(src != nullptr, c.rc == 0);
    if (src != nullptr) {
      EXPECT_FALSE(src->over_limit());
    }
  }
}

TEST_F(InotifyMonitorTest, ARootMovedAwayIsNeitherScannedNorKilled) {
  testing::LogCapture log;
  put(t_, "root/d/f", "f");
  ASSERT_EQ(start(root_), 0);
  std::filesystem::rename(t_.sub("root"), t_.sub("away"));
  // Only after this message are the moved files touched. The folder's watches could still notice
  // those changes, and none may reach the scanner.
  ASSERT_TRUE(testing::wait_until([&] { return log.contains("no longer delivering its changes"); }));
  write_text(t_.sub("away/d/later"), "x");
  std::filesystem::remove(t_.sub("away/d/f"));
  set_fsevent_stop_flag(&ovd_);
  stop_fsevent_monitors(&ovd_);
  EXPECT_EQ(rec_.size(), 0u);
}
}  // namespace
}  // namespace ovd
