// A paths map over a fresh item-info db and real temp folders: HOME and the application-data
// folder point into the test's folder, and the watchers, the scanner and the members-added note
// are recorders. Each recorder also notes whether the paths-map mutex was free when it was called.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/item_rows_fixture.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/roots.h"

namespace ovd::testing {

struct paths_map_calls {
  struct monitor {
    uint64_t root_id;
    std::string path;
    uint64_t last_event_id;
  };
  struct scan {
    uint64_t root_id;
    std::string path;
    uint64_t parent_id;
  };
  std::vector<monitor> monitors;
  std::vector<monitor> refreshes;  // set_fsevent_monitor_root_id
  std::vector<scan> scans;
  int member_notes = 0;
  bool mutex_was_held = false;
};

inline paths_map_calls g_calls;
inline ovd_state* g_calls_ovd = nullptr;

// Tries the paths-map mutex from another thread: a call made while it is held would wait on
// anything that needs the map, and deadlock against the db lock.
inline void note_mutex_state() {
  if (g_calls_ovd == nullptr || !g_calls_ovd->paths_map) return;
  bool got = false;
  std::thread t([&] {
    got = g_calls_ovd->paths_map->mutex.try_lock();
    if (got) g_calls_ovd->paths_map->mutex.unlock();
  });
  t.join();
  if (!got) g_calls.mutex_was_held = true;
}

inline int rec_start_monitor(const root_info* root, ovd_state*, item_info*, uint64_t last) {
  note_mutex_state();
  g_calls.monitors.push_back({root->root_id, root->path, last});
  return 0;
}
inline void rec_refresh_monitor(const root_info* root) {
  note_mutex_state();
  g_calls.refreshes.push_back({root->root_id, root->path, 1});
}
inline int rec_scan_dir(ovd_state*, const root_info* root, item_info* parent, const char* path,
                        const char*, uint32_t, scan_counters*, int64_t*) {
  note_mutex_state();
  g_calls.scans.push_back({root->root_id, path, parent->item_id});
  return 0;
}
inline void rec_members_added(ovd_state*) {
  note_mutex_state();
  ++g_calls.member_notes;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PathsMapTest : public ItemRowsTest {
 protected:
  void SetUp() override {
    ItemRowsTest::SetUp();
    char real[OVD_PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
    base_ = real;
    home_ = base_ + "/home";
    std::filesystem::create_directories(home_);
    home_env_.emplace("HOME", home_);
    profile_env_.emplace("USERPROFILE", home_);
    appdata_env_.emplace("APPDATA", home_ + "/appdata");
    ovd_.data_dir = base_ + "/peer-T-v23";
    std::filesystem::create_directories(ovd_.data_dir);
    ovd_.personid = "person-7";
    g_calls = paths_map_calls{};
    g_calls_ovd = &ovd_;
    paths_map_services s = paths_map_default_services();
    s.start_fsevent_monitor = rec_start_monitor;
    s.set_fsevent_monitor_root_id = rec_refresh_monitor;
    s.scan_dir = rec_scan_dir;
    s.notify_collection_members_added = rec_members_added;
    paths_map_set_services(&s);
    ASSERT_EQ(init_paths_map(&ovd_, nullptr), 0);
  }
  void TearDown() override {
    paths_map_set_services(nullptr);
    g_calls_ovd = nullptr;
    ItemRowsTest::TearDown();
  }

  // A folder under the test's folder, made with its parents; its real path.
  std::string make_dir(const std::string& rel) {
    const std::string p = base_ + "/" + rel;
    std::filesystem::create_directories(p);
    return p;
  }

  // A top-level root row at a local path (ending in '/').
  void put_root(uint64_t id, const std::string& local, const char* name, uint64_t state = 0) {
    owned_item it;
    make_file(it, id, 0, name, kStateRootDir | state);
    it->root_id = id;
    it->mode = 0x41ed;
    it.set_local_name(local.c_str());
    put(it.get());
  }
  // A folder row (a nested root when state has root-dir; local name, when given, is its folder).
  void put_folder(uint64_t id, uint64_t parent, uint64_t root, const char* name,
                  uint64_t state = 0, const char* local = nullptr) {
    owned_item it;
    make_file(it, id, parent, name, state);
    it->root_id = root;
    it->mode = 0x41ed;
    if (local) it.set_local_name(local);
    put(it.get());
  }

  // The trie's answer through the exclusion test: (result, root id, relative path).
  struct exclusion {
    int rc;
    uint64_t root_id;
    std::string rel;
  };
  exclusion excluded(const std::string& path) {
    exclusion e{};
    const char* rel = nullptr;
    e.rc = fullpath_is_excluded(path.c_str(), &ovd_, &e.root_id, &rel);
    e.rel = rel ? rel : "";
    return e;
  }

  std::string base_;  // the test's folder, as a real path
  std::string home_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> profile_env_;
  std::optional<ScopedEnv> appdata_env_;
};

}  // namespace ovd::testing
