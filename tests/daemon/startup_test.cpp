// Start-up pieces: the peer uuid and data folder decision, new uuids, the db's damaged-file rule
// and the first run's counters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>

#include "daemon/main_loop.h"
#include "daemon/ovd.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item_flags.h"
#include "itemdb/item_rows_fixture.h"
#include "itemdb/local_state.h"
#include "platform/basalt/prefs.h"
#include "port/ovd_files.h"
#include "port/user_dirs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/peer.h"
#include "daemon_fixture.h"

namespace ovd {
namespace {

using testing::DaemonFixture;

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PeerUuid, NewOnesAreRandomVersion4AndRemapIdRepeatsItsByte) {
  ovd_state s;
  uint8_t a[16], b[16];
  make_new_peer_uuid(&s, a);
  make_new_peer_uuid(&s, b);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  for (const uint8_t* u : {a, b}) {
    EXPECT_EQ(u[6] & 0xf0, 0x40);
    EXPECT_EQ(u[8] & 0xc0, 0x80);
  }
  s.remap_id = 5;
  make_new_peer_uuid(&s, a);  // outside unit-test mode the id changes nothing
  EXPECT_EQ(a[6] & 0xf0, 0x40);
  s.unittests = 1;
  make_new_peer_uuid(&s, a);
  std::string dir;
  ASSERT_EQ(make_data_dir_path(&s, a, "/base", &dir), 0);
  EXPECT_EQ(dir, "/base/peer-05050505-0505-0505-0505-050505050505--v23");
  s.unique_seed = "seed";
  ASSERT_EQ(make_data_dir_path(&s, a, "/base", &dir), 0);
  EXPECT_EQ(dir, "/base/peer-05050505-0505-0505-0505-050505050505-seed-v23");
  s.unittests = 0;
  ASSERT_EQ(make_data_dir_path(&s, a, "/base", &dir), 0);
  EXPECT_EQ(dir, "/base/peer-05050505-0505-0505-0505-050505050505-v23");
  EXPECT_EQ(make_data_dir_path(&s, a, std::string(OVD_PATH_MAX, 'x'), &dir), ENAMETOOLONG);
}

// Runs get_uuid_and_data_dir on a new record; the uuid it settled on.
std::string settle(DaemonFixture& f, const char* person, uint64_t* token = nullptr) {
  f.reset();
  uint64_t t = 0;
  int found = 0;
  EXPECT_EQ(get_uuid_and_data_dir(f.ovd(), &t, person, &found), 0);
  if (token != nullptr) *token = t;
  EXPECT_EQ(found, t != 0 ? 1 : 0);
  EXPECT_TRUE(is_dir(f.ovd()->data_dir));
  return f.ovd()->data_dir;
}

TEST(UuidAndDataDir, KeptOnlyWhileHostSslAndFolderAllow) {
  DaemonFixture f;
  const std::string first = settle(f, "12345");
  EXPECT_EQ(testing::read_file(first + "/config"), "personid: 12345\nreset_token: 0\n");
  EXPECT_EQ(first.rfind(data_dir_base(f.ovd()) + "/peer-", 0), 0u);
  // Same host, no SSL, folder there: the same uuid and folder.
  EXPECT_EQ(settle(f, "12345"), first);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the folder is gone", [&] { std::filesystem::remove_all(settle(f, "12345")); }},
      {"another host", [] { testing::g_fake_hw[3] ^= 0x5a; }},
      {"a new reset token", [] { ASSERT_EQ(set_reset_token("12345", 7), 0); }},
  };
  std::string before = settle(f, "12345");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const std::string after = settle(f, "12345");
    EXPECT_NE(after, before);
    EXPECT_EQ(settle(f, "12345"), after);  // and kept from then on
    before = after;
  }
  uint64_t token = 0;
  settle(f, "12345", &token);
  EXPECT_EQ(token, 7u);
  // Another account has uuids of its own.
  EXPECT_NE(settle(f, nullptr), before);
}

TEST(UuidAndDataDir, SslModeMakesNoUuidAndAnUncreatableBaseFails) {
  DaemonFixture f;
  uint64_t t;
  int found;
  f.dir().write_file("data", "not a folder");
  EXPECT_EQ(get_uuid_and_data_dir(f.ovd(), &t, nullptr, &found), -1);
  ASSERT_EQ(::unlink(f.dir().sub("data").c_str()), 0);
  f.reset();
  f.ovd()->nossl = 0;
  EXPECT_EQ(get_uuid_and_data_dir(f.ovd(), &t, nullptr, &found), -1);
}

int g_open_calls, g_aside_calls;
std::vector<int> g_open_results;
int fake_open(ovd_state*, const char*, const iidb_open_options*) {
  return g_open_results[g_open_calls++];
}
int fake_aside(const char*) {
  g_aside_calls++;
  return 0;
}

TEST(OpenItemDb, ADamagedDbIsMovedAsideOnceThenTheFailureEnds) {
  struct Case {
    std::vector<int> results;
    int rc, opens, asides;
  };
  const std::vector<Case> cases = {
      {{0}, 0, 1, 0},
      {{SQLITE_CORRUPT, 0}, 0, 2, 1},
      {{SQLITE_NOTADB, SQLITE_NOTADB}, -4, 2, 1},
      {{SQLITE_IOERR, 0}, 0, 2, 1},
      {{SQLITE_BUSY}, -4, 1, 0},  // a busy file is kept
  };
  for (const auto& c : cases) {
    ovd_services s = ovd_default_services();
    s.iidb_open = fake_open;
    s.move_aside_bad_db = fake_aside;
    ovd_set_services(&s);
    g_open_calls = g_aside_calls = 0;
    g_open_results = c.results;
    ovd_state st;
    st.data_dir = "/nowhere";
    EXPECT_EQ(open_item_db(&st), c.rc);
    EXPECT_EQ(g_open_calls, c.opens);
    EXPECT_EQ(g_aside_calls, c.asides);
    ovd_set_services(nullptr);
  }
}

TEST(OpenItemDb, RealCorruptFileIsRenamedAsideAndRecreated) {
  testing::TempDir dir;
  dir.write_file("item-info.db", std::string(4096, 'z'));
  ovd_state st;
  st.data_dir = dir.path();
  ASSERT_EQ(open_item_db(&st), 0);
  EXPECT_EQ(testing::read_file(dir.sub("item-info.db.bad-00")), std::string(4096, 'z'));
  // First run: no local-state row, so the counters start from this device's alias.
  ASSERT_EQ(get_peer_for_uuid(&st, reinterpret_cast<const uint8_t*>("0123456789abcdef"),
                              &st.this_peer, 1),
            0);
  ASSERT_EQ(start_local_state(&st, st.this_peer->alias), 0);
  EXPECT_EQ(st.max_change_id, (uint64_t{st.this_peer->alias} << 48) | 0x100);
  EXPECT_EQ(st.max_local_rank, 1u);
  EXPECT_EQ(st.max_event_id, ~uint64_t{0});
  iidb_close(&st);
}

}  // namespace
}  // namespace ovd

namespace ovd {
namespace {

void run_without_home() {
  ovd_services s = ovd_default_services();
  s.get_home_dir_path = [] { return std::string(); };
  ovd_set_services(&s);
  char prog[] = "ovd";
  char* argv[] = {prog, nullptr};
  ovd_main(1, argv);
}

TEST(StartUpExitDeathTest, NoHomeFolderEndsTheProcessWithFive) {
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp != nullptr ? old_tmp : "";
  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.sub("data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.sub("config").c_str(), 1);
  EXPECT_EXIT(run_without_home(), ::testing::ExitedWithCode(5), "");
  // Without a home the log went to a private folder under the temporary folder.
  struct stat st;
  ASSERT_EQ(::stat(dir.sub("Omnivel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (saved_tmp.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
}

}  // namespace
}  // namespace ovd

namespace ovd {
namespace {

// A device that lost its collection after a reset token: start-up sets it up again, enables
// syncing and stops at once, marked to start again; a store that fails leaves it stopped.
// Exit 40 + relaunch decision, or the start-up's own code.
void run_reconfiguring_start(bool prefs_writable) {
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.sub("data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.sub("config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.sub("run").c_str(), 1);
  ::mkdir(dir.sub("run").c_str(), 0700);
  ASSERT_EQ(set_reset_token("12345", 9), 0);
  if (!prefs_writable) {
    // Later writes of the preferences fail: their folder is taken by a file.
    std::filesystem::remove_all(dir.sub("config"));
    dir.write_file("config", "x");
  }
  ovd_services s = ovd_default_services();
  s.get_home_dir_path = [] { return std::string(std::getenv("HOME")); };
  s.copy_personid = [](ovd_state*, std::string* out) {
    *out = "12345";
    return true;
  };
  s.resetup_default_collection = [](ovd_state*) { return 0; };
  ovd_set_services(&s);
  char prog[] = "ovd";
  char* argv[] = {prog, nullptr};
  const int rc = ovd_main(1, argv);
  std::_Exit(rc == 0 ? 40 + (should_relaunch(ovd_state_ptr.load()) ? 1 : 0) : rc & 0xff);
}

TEST(StartUpExitDeathTest, ReconfiguredStartStopsAndRelaunchesOnlyWhenSyncingWasStored) {
  EXPECT_EXIT(run_reconfiguring_start(true), ::testing::ExitedWithCode(41), "");
  EXPECT_EXIT(run_reconfiguring_start(false), ::testing::ExitedWithCode(40), "");
}

}  // namespace
}  // namespace ovd

namespace ovd {
namespace {

// A start-up that ends after the db was opened, with a flusher that leaves only once the daemon
// is stopping (as the real one does). The db's close ends the process with 3 when the flusher is
// still running then; a stop that never ends is cut by the alarm. Otherwise the start-up's code.
std::atomic<bool> g_flusher_ended{false};
std::string g_emptied_root;  // the folder of a root the db expects items in; empty: none

void* waiting_flusher(void* arg) {
  auto* ovd = static_cast<ovd_state*>(arg);
  std::unique_lock<std::mutex> l(ovd->state_lock);
  ovd->state_cond.wait(l, [&] { return ovd->time_to_die.load() != 0; });
  g_flusher_ended.store(true);
  return nullptr;
}

int open_with_emptied_root(ovd_state* ovd, const char* dir, const iidb_open_options* options) {
  if (g_emptied_root.empty()) return SQLITE_BUSY;  // a failure that ends the start with -4
  int rc = iidb_open(ovd, dir, options);
  if (rc != 0) return rc;
  testing::owned_item root, child;
  testing::make_file(root, 3, 1, "root", kStateRootDir);
  root.set_local_name(g_emptied_root.c_str());
  testing::make_file(child, 100, 3, "a.txt");
  if (insert_item(ovd, root.get(), 0, IIDB_NO_STATUS_NOTE) != 0 ||
      insert_item(ovd, child.get(), 0, IIDB_NO_STATUS_NOTE) != 0)
    return SQLITE_ERROR;
  return 0;
}

void run_start_ending_after_the_db(const std::string& emptied_root) {
  ::alarm(20);
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.sub("data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.sub("config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.sub("run").c_str(), 1);
  ::mkdir(dir.sub("run").c_str(), 0700);
  g_emptied_root = emptied_root;
  ovd_services s = ovd_default_services();
  s.get_home_dir_path = [] { return std::string(std::getenv("HOME")); };
  s.flusher_thread = waiting_flusher;
  s.iidb_open = open_with_emptied_root;
  s.iidb_close = [](ovd_state* ovd) {
    if (!g_flusher_ended.load()) std::_Exit(3);
    return iidb_close(ovd);
  };
  ovd_set_services(&s);
  std::string root = dir.sub("ut");
  char prog[] = "ovd";
  char ut[] = "-unittests";
  char user[] = "-user_name";
  char bob[] = "bob";
  char* argv[] = {prog, ut, root.data(), user, bob, nullptr};
  std::_Exit(ovd_main(5, argv) & 0xff);
}

TEST(StartUpExitDeathTest, AStartEndingAfterTheDbStopsAndJoinsTheFlusherBeforeTheClose) {
  testing::TempDir roots;
  ASSERT_EQ(::mkdir(roots.sub("emptied").c_str(), 0700), 0);
  EXPECT_EXIT(run_start_ending_after_the_db(""), ::testing::ExitedWithCode(252), "");
  EXPECT_EXIT(run_start_ending_after_the_db(roots.sub("emptied")), ::testing::ExitedWithCode(10),
              "");
}

}  // namespace
}  // namespace ovd
