// A root over real temp folders and a fresh item-info db for the scanner, with recorders for the
// services of later subsystems: kills (which write the tombstone so that rows can be checked),
// coordinated reads, pending coordinated I/O, the transfer engine and the quota.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "itemdb/iidb_paths.h"
#include "sync/peer.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/fsinfo.h"
#include "tracking/paths_map_fixture.h"

namespace ovd::testing {

struct scan_calls {
  std::vector<uint64_t> kills;           // kill_item_and_descendants
  std::vector<uint32_t> kill_flags;
  std::vector<uint64_t> child_kills;     // kill_children_of_dir
  struct read {
    uint64_t pkg_id;
    std::string path;
    uint32_t flags;
  };
  std::vector<read> reads;
  std::set<uint64_t> pending_writes;     // items with a pending coordinated write
  std::vector<uint64_t> ftr_dels;
  struct charge {
    uint64_t item_id;
    int64_t used;
  };
  std::vector<charge> charges;           // quota calls, from the scanner and the refresh
};

inline scan_calls g_scan;

// The tombstone a kill leaves: dead, with a new change id.
inline int rec_kill(ovd_state* ovd, item_info* ii, uint32_t flags, int64_t*) {
  g_scan.kills.push_back(ii->item_id);
  g_scan.kill_flags.push_back(flags);
  ii->state |= kStateDead;
  ii->change_id = next_change_id(ovd);
  return iidb_update_item(ovd, ii, kFieldState | kFieldChangeId, 0);
}
inline int rec_kill_children(item_info* dir, ovd_state*, uint32_t, int64_t*) {
  g_scan.child_kills.push_back(dir->item_id);
  return 0;
}
inline int rec_read(ovd_state*, uint64_t pkg, const root_info*, const char* path, uint32_t f,
                    int) {
  g_scan.reads.push_back({pkg, path, f});
  return 0;
}
inline int rec_pending(ovd_state*, uint64_t id) { return g_scan.pending_writes.count(id) ? 1 : 0; }
inline int rec_ftr_del(omnivel::ftr_engine*, uint64_t id) {
  g_scan.ftr_dels.push_back(id);
  return 0;
}
inline int rec_ftr_add(omnivel::ftr_engine*, uint64_t, const uint8_t*) { return 0; }
inline int rec_quota(ovd_state*, const item_info* ii, int64_t used, int64_t, int64_t) {
  g_scan.charges.push_back({ii->item_id, used});
  return 0;
}

constexpr uint64_t kRootId = 0x0001000000000010;

class ScanTest : public PathsMapTest {
 protected:
  void SetUp() override {
    PathsMapTest::SetUp();
    g_scan = scan_calls{};
    scan_services s = scan_default_services();
    s.kill_item_and_descendants = rec_kill;
    s.kill_children_of_dir = rec_kill_children;
    s.schedule_fsevent_in_coordinated_read = rec_read;
    s.pending_coordinated_io_kind = rec_pending;
    s.ftr_del = rec_ftr_del;
    s.track_file_change = rec_quota;
    scan_set_services(&s);
    fsinfo_services f{rec_ftr_add, rec_ftr_del, rec_quota};
    fsinfo_set_services(&f);
    peer_.alias = 1;
    ovd_.this_peer = &peer_;

    root_dir_ = make_dir("R");
    put_root(kRootId, root_dir_ + "/", "/R/");
    ASSERT_EQ(add_root_path_in_trie(&ovd_, &root_, (root_dir_ + "/").c_str(), kRootId), 0);
  }
  void TearDown() override {
    scan_set_services(nullptr);
    fsinfo_set_services(nullptr);
    ovd_.this_peer = nullptr;
    PathsMapTest::TearDown();
  }

  std::string abs(const std::string& rel) const { return root_dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& data) {
    std::ofstream(abs(rel), std::ios::binary | std::ios::trunc) << data;
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(abs(rel)); }
  void remove(const std::string& rel) { std::filesystem::remove_all(abs(rel)); }
  void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(abs(from).c_str(), abs(to).c_str()), 0) << from << " -> " << to;
  }
  // Writes a new file under a temporary name and renames it over rel (a new inode).
  void replace(const std::string& rel, const std::string& data) {
    write(rel + ".tmp~", data);
    move(rel + ".tmp~", rel);
  }
  uint64_t inode(const std::string& rel) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(abs(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }

  int initial_scan() {
    owned_item root;
    if (get_by_id(kRootId, root) != 0) return -1;
    return scan_root_dir(&ovd_, root.get(), &root_);
  }
  int event(const std::string& rel, uint32_t flags) {
    std::string p = rel.empty() ? root_dir_ : abs(rel);
    std::vector<char> buf(p.begin(), p.end());
    buf.push_back('\0');
    return fsevent(&ovd_, &root_, buf.data(), flags, nullptr, nullptr);
  }

  // The item at a path relative to the root (dead ones too): false when there is none.
  bool item_at(const std::string& rel, owned_item& out) {
    free_item_info_fields(out.get());
    std::memset(out.get(), 0, sizeof out.ii);
    return iidb_get_item_for_path(out.get(), &ovd_, kRootId, ("/" + rel).c_str(), 0) == 0;
  }
  uint64_t id_at(const std::string& rel) {
    owned_item it;
    return item_at(rel, it) ? it->item_id : 0;
  }
  bool is_dead(uint64_t id) {
    owned_item it;
    return get_by_id(id, it, IIDB_WITH_DEAD) == 0 && (it->state & kStateDead) != 0;
  }
  long long live_items() {
    return query_int("select count(*) from item_table where (state & 8) = 0 and item_id != " +
                     std::to_string(kRootId) + ";");
  }

  peer_state peer_;
  std::string root_dir_;
  root_info root_;
};

}  // namespace ovd::testing
