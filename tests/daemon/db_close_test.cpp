// The db after its close: calls racing the close, and every call after it, fail as "no db"
// without touching the closed connection; what they wrote before is on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_query.h"
#include "itemdb/item_rows_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

// Entry points of several kinds: commits, logical transactions, a query, a counted write and an
// update over the table. Each answers 0 while the db is open.
struct DbCall {
  const char* what;
  std::function<int(ovd_state*, uint64_t n)> call;
};

const std::vector<DbCall>& db_calls() {
  static const std::vector<DbCall> calls = {
      {"flush", [](ovd_state* o, uint64_t) { return iidb_flush(0, o); }},
      {"txn",
       [](ovd_state* o, uint64_t) {
         if (iidb_begin_txn(o, "racing") != 0) return -1;
         return iidb_end_txn(o, "racing");
       }},
      {"query",
       [](ovd_state* o, uint64_t n) {
         uint64_t v = 0;
         bool found = false;
         return iidb_query_first_u64(o, SID_ITEM_BY_ID, 0, {n}, &v, &found);
       }},
      {"insert",
       [](ovd_state* o, uint64_t n) {
         owned_item it;
         make_file(it, n, 1, ("f" + std::to_string(n)).c_str());
         return insert_item(o, it.get(), 0, IIDB_NO_STATUS_NOTE);
       }},
      {"mark", [](ovd_state* o, uint64_t) { return iidb_mark_incomplete_ftr_failed(o); }},
  };
  return calls;
}

TEST(DbClose, CallsRacingTheCloseAndAfterItFailAsNoDb) {
  LogCapture log;
  // Each round closes at a different moment of the other thread's calls.
  for (int round = 0; round < 24; round++) {
    SCOPED_TRACE(round);
    TempDir dir;
    ovd_state ovd;
    ASSERT_EQ(iidb_open(&ovd, dir.path().c_str()), 0);

    std::atomic<int> calls_made{0};
    std::atomic<bool> closed{false};
    std::vector<std::string> wrong;     // calls that did not fail once the close had returned
    std::set<uint64_t> inserted;        // ids whose insert answered 0
    std::thread user([&] {
      uint64_t n = 100;
      int after_close = 0;  // whole passes over the calls begun after the close
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (after_close < 2 && std::chrono::steady_clock::now() < limit) {
        const bool was_closed = closed.load();
        for (const DbCall& c : db_calls()) {
          const int rc = c.call(&ovd, ++n);
          if (rc == 0 && std::string(c.what) == "insert") inserted.insert(n);
          if (was_closed && rc != -1) wrong.push_back(c.what + std::string(" ") + std::to_string(rc));
          calls_made.fetch_add(1);
        }
        if (was_closed) after_close++;
      }
    });
    ASSERT_TRUE(wait_until([&] { return calls_made.load() >= 5 * (round + 1); }));
    EXPECT_EQ(iidb_close(&ovd), 0);
    closed.store(true);
    user.join();

    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_FALSE(inserted.empty());
    // Whatever was answered as written before the close is in the file.
    const std::vector<uint64_t> on_disk = ids_on_disk(dir.sub("item-info.db"));
    for (uint64_t id : inserted)
      EXPECT_NE(std::find(on_disk.begin(), on_disk.end(), id), on_disk.end()) << id;
  }
  EXPECT_TRUE(log.contains("no db"));
}

}  // namespace
}  // namespace ovd::testing
