// Two real daemons on loopback find each other through one registry folder, prove their shared
// identity, run the init and a metadata exchange, and each keeps the other's peer row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>

#include "e2e/db_rows.h"
#include "e2e/ovd_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

// The uuid part of a data folder "peer-<UUID>-<seed>-v23".
std::string uuid_of_data_dir(const std::string& dir) {
  const size_t at = dir.rfind("/peer-");
  return at == std::string::npos ? std::string() : dir.substr(at + 6, 36);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The name stored for the uuid in the db, opened read only; "" when there is none.
std::string stored_name(const std::string& db_path, const std::string& uuid) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select uuid, name from peer_names", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* u = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        if (u != nullptr && n != nullptr && upper(u) == upper(uuid)) out = n;
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Waits, bounded, until either daemon's output shows text.
bool wait_for_either(OvdProcess (&p)[2], const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (auto& d : p) {
      if (d.wait_for(text, std::chrono::milliseconds(250))) return true;
    }
  }
  return false;
}

TEST(DiscoveryE2e, TwoDaemonsFindEachOtherAndExchangeMetadata) {
  TempDir registry;
  OvdProcess p[2];
  const char* names[2] = {"first-box", "second-box"};
  for (int i = 0; i < 2; ++i) {
    p[i].set_env("OVD_DISCOVERY_DIR", registry.path());
    std::vector<std::string> args = p[i].unit_test_args("e2e");
    args.insert(args.end(), {"-pass", "shared-secret", "-computername", names[i], "-root",
                             p[i].home() + "/root"});
    ASSERT_TRUE(p[i].start(args));
  }
  for (auto& d : p) ASSERT_TRUE(d.wait_for(kOvdUp)) << d.output();
  const std::string final_line = "handled the final response from server";
  // Whichever has the larger uuid is the client and runs the exchange.
  const bool done = wait_for_either(p, final_line);
  for (auto& d : p) EXPECT_TRUE(d.signal(SIGTERM));
  for (auto& d : p) EXPECT_EQ(d.exit_code(), 0) << d.output();
  ASSERT_TRUE(done) << p[0].output() << "\n----\n" << p[1].output();
  for (int i = 0; i < 2; ++i) {
    const int other = 1 - i;
    const std::string uuid = uuid_of_data_dir(p[other].data_dir());
    ASSERT_EQ(uuid.size(), 36u) << p[other].data_dir();
    EXPECT_EQ(stored_name(p[i].data_dir() + "/item-info.db", uuid), names[other]) << i;
  }
}

constexpr int64_t kCounterMask = (int64_t{1} << 48) - 1;
constexpr int64_t kRootDirState = 0x20;

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The receiver's log shows the row of the other side's item written (the other side is the
// receiver's first peer, alias 2). File data moves separately, so nothing on disk tells that the
// last row of a tree has arrived.
bool wrote_peer_row(const OvdProcess& p, const std::string& name) {
  const std::string log = read_file(p.log_file("e2e"));
  const std::string named = "n:\"" + name + "\"";
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(at, nl - at);
    if (line.find("insert into item-table: i:0x0002") != std::string::npos &&
        line.find(named) != std::string::npos)
      return true;
    at = nl + 1;
  }
  return false;
}

// What each daemon made before it met the other reaches the other: the rows with the same ids,
// names, parents, sizes and checksums, and the folders on its disk. File data moves separately.
TEST(DiscoveryE2e, ItemsMadeOnEitherSideReachTheOther) {
  TempDir registry;
  OvdProcess p[2];
  const char* tops[2] = {"from-first", "from-second"};
  for (int i = 0; i < 2; ++i) {
    const std::string root = p[i].home() + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/" + tops[i]).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/" + tops[i] + "/sub").c_str(), 0755), 0);
    std::ofstream(root + "/" + tops[i] + "/sub/note.txt") << "made on " << tops[i];
    p[i].set_env("OVD_DISCOVERY_DIR", registry.path());
    std::vector<std::string> args = p[i].unit_test_args("e2e");
    args.insert(args.end(), {"-pass", "shared-secret", "-root", root});
    ASSERT_TRUE(p[i].start(args));
  }
  // Each side's folder tree appears on the other's disk, and its file's row in the other's db.
  const bool arrived = wait_until(
      [&] {
        return is_dir(p[1].home() + "/root/from-first/sub") &&
               is_dir(p[0].home() + "/root/from-second/sub") &&
               wrote_peer_row(p[0], "note.txt") && wrote_peer_row(p[1], "note.txt");
      },
      std::chrono::seconds(90));
  for (auto& d : p) EXPECT_TRUE(d.signal(SIGTERM));
  for (auto& d : p) EXPECT_EQ(d.exit_code(), 0) << d.output();
  ASSERT_TRUE(arrived) << p[0].output() << "\n----\n" << p[1].output();

  std::vector<db_row> rows[2];
  for (int i = 0; i < 2; ++i) rows[i] = read_item_rows(p[i].data_dir() + "/item-info.db");
  for (int from = 0; from < 2; ++from) {
    const int to = 1 - from;
    const tree_view mine(rows[from], "root");
    const tree_view theirs(rows[to], "root");
    ASSERT_TRUE(mine.has_root() && theirs.has_root()) << from;
    // One folder, one root: the other side's root of the collection is mapped onto it.
    EXPECT_EQ(std::count_if(rows[from].begin(), rows[from].end(),
                            [](const db_row& r) {
                              return r.parent_id == 0 && (r.state & kRootDirState) != 0 &&
                                     (r.state & kDeadState) == 0;
                            }),
              1)
        << from;
    for (const std::string& rel : {std::string(tops[from]), std::string(tops[from]) + "/sub",
                                  std::string(tops[from]) + "/sub/note.txt"}) {
      const db_row* a = mine.live(rel);
      const db_row* b = theirs.live(rel);
      ASSERT_NE(a, nullptr) << rel << " on its maker " << from;
      ASSERT_NE(b, nullptr) << rel << " on the receiver " << to;
      // Ids are stored with the maker's alias in each db above the maker's own counter.
      EXPECT_EQ(a->item_id & kCounterMask, b->item_id & kCounterMask) << rel;
      EXPECT_EQ(a->size, b->size) << rel;
      EXPECT_EQ(a->checksum, b->checksum) << rel;
    }
  }
}

}  // namespace
}  // namespace ovd::testing
