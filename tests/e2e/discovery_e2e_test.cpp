// Two real daemons on loopback find each other through one registry folder, prove their shared
// identity, run the init and a metadata exchange, and each keeps the other's peer row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "e2e/ovd_process.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace ovd::testing
