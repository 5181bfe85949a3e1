#include "itemdb/local_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_test_util.h"
#include "platform/dataprotect/dataprotect.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/peer_fakes.h"
#include "sync/quota.h"

namespace ovd {
namespace {

using testing::id;
using testing::LogCapture;

class LocalState : public testing::PeerDbWorld {
 protected:
  // The one row, with the columns given and the others 0.
  void store_row(uint64_t item_id, uint64_t change_id, uint64_t rank, uint16_t peers,
                 uint64_t used = 0, uint64_t total = 0) {
    ASSERT_EQ(exec("insert into local_state(max_event_id, max_item_id, max_change_id, "
                   "max_local_rank, max_peer_id, nbl_over_quota_change_id, quota_limit, "
                   "quota_warning, quota_used, quota_reserved, quota_total, quota_sync_below, "
                   "startup_flags, reset_token) values (5, " +
                   std::to_string(item_id) + ", " + std::to_string(change_id) + ", " +
                   std::to_string(rank) + ", " + std::to_string(peers) + ", 0, 0, 0, " +
                   std::to_string(used) + ", 0, " + std::to_string(total) + ", 0, 0, 0);"),
              SQLITE_OK);
  }
  struct loaded {
    int rc;
    uint64_t event_id = 0, max_id = 0, rank = 0;
    uint16_t peers = 0;
  };
  loaded load(uint16_t alias = 1) {
    loaded l{};
    l.rc = load_local_state(&ovd_, &l.event_id, &l.max_id, &l.rank, &l.peers, alias);
    return l;
  }
  void item(uint64_t item_id, uint64_t state, uint64_t size, uint32_t mode = 0x81a4) {
    ASSERT_EQ(testing::insert_row(&ovd_, {item_id, 1, state, mode, size, 0}), 0);
  }
  int repair(uint64_t* max_id) {
    iidb_lock_guard g(&ovd_, 0);
    return repair_local_state_after_dirty_shutdown_unsafe(&ovd_, 1, max_id);
  }
  int load_identities() {
    iidb_lock_guard g(&ovd_, 0);
    return load_local_identities_unsafe(&ovd_);
  }
  int save() { return save_local_state(&ovd_, 1, id(1, 0x300), 9, 4); }
  // A raw identity row with the token stored as given.
  void identity_row(const std::string& user, uint32_t type, const std::vector<uint8_t>& stored,
                    uint32_t token_size) {
    iidb_lock_guard g(&ovd_, 0);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(ovd_.db->conn,
                                 "insert into local_identities(auth_type, rights, user_id_size, "
                                 "user_id, auth_token_size, auth_token) values (?, 0, ?, ?, ?, ?);",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(s, 1, static_cast<int>(type));
    sqlite3_bind_int(s, 2, static_cast<int>(user.size() + 1));
    sqlite3_bind_blob(s, 3, user.c_str(), static_cast<int>(user.size() + 1), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 4, static_cast<int>(token_size));
    sqlite3_bind_blob(s, 5, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  std::vector<uint8_t> stored_token(const std::string& user) {
    iidb_lock_guard g(&ovd_, 0);
    sqlite3_stmt* s = nullptr;
    std::vector<uint8_t> out;
    sqlite3_prepare_v2(ovd_.db->conn,
                       "select auth_token from local_identities where user_id = ?;", -1, &s,
                       nullptr);
    sqlite3_bind_blob(s, 1, user.c_str(), static_cast<int>(user.size() + 1), SQLITE_TRANSIENT);
    if (sqlite3_step(s) == SQLITE_ROW) {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 0));
      out.assign(p, p + sqlite3_column_bytes(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }
  std::vector<std::string> names_and_tokens() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(me_->identities_lock);
    for (const identity& i : me_->identities)
      out.push_back(i.name() + "=" + std::string(i.auth_token.begin(), i.auth_token.end()));
    return out;
  }
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
};

TEST_F(LocalState, AFirstStartSeedsTheCountersAndMakesTheRow) {
  me_->reset_token = 0x1234;
  ovd_.quota = {100, 80, 3, 2, 5};
  ovd_.quota_sync_below = 6;
  LogCapture log;
  EXPECT_EQ(load().rc, kLocalStateNoRow);
  EXPECT_TRUE(log.contains("did not find any local state!"));

  ovd_.max_peer_id = 3;
  ASSERT_EQ(start_local_state(&ovd_, 1), 0);
  EXPECT_EQ(ovd_.max_event_id, ~0ULL);
  EXPECT_EQ(ovd_.max_change_id, id(1, 0x100));
  EXPECT_EQ(ovd_.max_local_rank, 1u);
  EXPECT_EQ(query("select count(*) from local_state;"), 1);
  EXPECT_EQ(query("select max_item_id from local_state;"), static_cast<long long>(id(1, 0x100)));
  EXPECT_EQ(query("select max_change_id from local_state;"), static_cast<long long>(id(1, 0x100)));
  EXPECT_EQ(query("select max_local_rank * 1000 + max_peer_id from local_state;"), 1003);
  EXPECT_EQ(query("select max_event_id + startup_flags from local_state;"), 0);
  EXPECT_EQ(query("select reset_token from local_state;"), 0x1234);
  EXPECT_EQ(query("select quota_limit + quota_warning + quota_used + quota_reserved + "
                  "quota_total + quota_sync_below from local_state;"),
            196);

  // The next start loads it.
  ovd_.quota = {};
  me_->reset_token = 0;
  const loaded l = load();
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(l.max_id, id(1, 0x100));
  EXPECT_EQ(l.rank, 1u);
  EXPECT_EQ(l.peers, 3);
  EXPECT_EQ(me_->reset_token, 0x1234u);
  EXPECT_EQ(ovd_.quota.warning, 80u);
  EXPECT_EQ(ovd_.quota_sync_below, 6u);
}

TEST_F(LocalState, TheIdCounterStartsFromTheLargerIdColumn) {
  struct Case {
    uint64_t item_id, change_id, want;
  };
  const Case cases[] = {
      {id(1, 0x500), id(1, 0x400), id(1, 0x500)},
      {id(1, 0x400), id(1, 0x500), id(1, 0x500)},
      {id(1, 0x400), id(1, 0x400), id(1, 0x400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item_id);
    ASSERT_EQ(exec("delete from local_state;"), SQLITE_OK);
    store_row(c.item_id, c.change_id, 1, 1);
    const loaded l = load();
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.max_id, c.want);
    EXPECT_EQ(l.event_id, 5u);
  }
}

TEST_F(LocalState, ARankAtOrBelowTheItemTablesRepairsCountersAndQuota) {
  // The helper gives each row the local rank of its item id.
  item(10, 0, 10);                                   // used and total
  item(11, kStateFault, 20);                         // total only
  item(12, kStateInPkg, 40);                         // its package root stands for it
  item(13, kStateInPkg | kStateWeakPkg, 80);         // used and total
  item(14, kStateNotLiveYet | kStatePkgRoot, 160);   // total only
  item(15, kStateDead, 320);                         // neither
  item(16, kStateWasFault, 0);
  struct Case {
    uint64_t stored_rank;
    bool repaired;
    uint64_t want_rank;
  };
  for (const Case& c : {Case{16, true, 17}, Case{17, false, 17}, Case{3, true, 17}}) {
    SCOPED_TRACE(c.stored_rank);
    ASSERT_EQ(exec("delete from local_state;"), SQLITE_OK);
    ASSERT_EQ(exec("update item_table set state = state | 0x8000000000 where item_id = 16;"),
              SQLITE_OK);
    store_row(id(1, 0x100), id(1, 0x100), c.stored_rank, 1, 7, 7);
    LogCapture log;
    const loaded l = load();
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.rank, c.want_rank);
    EXPECT_EQ(ovd_.quota.used, c.repaired ? 90u : 7u);
    EXPECT_EQ(ovd_.quota.total, c.repaired ? 270u : 7u);
    EXPECT_EQ(log.contains("item table had local-rank 16 but we stored"), c.repaired);
    EXPECT_EQ(query("select state & 0x8000000000 from item_table where item_id = 16;") == 0,
              c.repaired);
  }
}

TEST_F(LocalState, RepairMovesTheIdCounterPastThisDevicesHighestIds) {
  item(id(1, 0x300), 0, 1);
  item(id(1, 0x500), 0, 1);
  item(id(2, 0x900), 0, 1);  // another device's ids are never looked at
  ASSERT_EQ(exec("update item_table set change_id = " + std::to_string(id(1, 0x700)) +
                 " where item_id = " + std::to_string(id(1, 0x500)) + ";"),
            SQLITE_OK);
  struct Case {
    const char* what;
    uint64_t counter, want;
  };
  const Case cases[] = {
      {"own counter below both", id(1, 0x100), id(1, 0x701)},
      {"own counter between", id(1, 0x600), id(1, 0x701)},
      {"counter of a lower alias", id(0, 0x900), id(1, 0x701)},
      {"own counter above", id(1, 0x800), id(1, 0x800)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t counter = c.counter;
    EXPECT_EQ(repair(&counter), 0);
    EXPECT_EQ(counter, c.want);
  }
}

TEST_F(LocalState, RepairOfATableOfDeadAndOrphanedItemsLeavesNoQuota) {
  item(20, kStateDead, 100);
  item(21, kStateOrphan, 200);
  ovd_.quota = {0, 0, 55, 0, 66};
  uint64_t counter = id(1, 0x100);
  ASSERT_EQ(repair(&counter), 0);
  EXPECT_EQ(ovd_.quota.used, 0u);
  EXPECT_EQ(ovd_.quota.total, 0u);
}

TEST_F(LocalState, PasswordIdentitiesAreSavedProtectedAndLoadedBack) {
  give_identity(me_, "alice", "tok-alice-secret", 3);
  ASSERT_EQ(add_identity_to_peer(me_, kIdentityCertificate, 0, "cert", 5, "c-tok", 5, nullptr,
                                 nullptr),
            0);
  give_identity(me_, "bob", "tok-bob-secret");
  {
    LogCapture log;
    const int changes = ovd_.db->changes;
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(ovd_.db->changes, changes + 1);
    EXPECT_TRUE(log.contains("NOT saving identity # 1: 'cert' of type 2"));
    EXPECT_TRUE(log.contains("saving identity # 0: alice (auth token size: 16)"));
    EXPECT_TRUE(log.contains("saving identity # 2: bob (auth token size: 14)"));
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("tok-"), std::string::npos);
  }
  EXPECT_EQ(query("select count(*) from local_identities;"), 2);
  EXPECT_EQ(query("select sum(auth_token_size) from local_identities;"), 16 + 14);
  EXPECT_TRUE(dataprotect_is_protected(stored_token("alice").data(), stored_token("alice").size()));

  // No token byte in the file, though the user ids are.
  ASSERT_EQ(iidb_close(&ovd_), 0);
  const std::string file = testing::read_file(dir_.sub("item-info.db"));
  EXPECT_NE(file.find("alice"), std::string::npos);
  EXPECT_EQ(file.find("tok-alice-secret"), std::string::npos);
  EXPECT_EQ(file.find("tok-bob-secret"), std::string::npos);
  ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);

  identity_row("other-cert", kIdentityCertificate, bytes("x"), 1);
  free_peer_identities(me_);
  give_identity(me_, "held", "tok-held");
  LogCapture log;
  ASSERT_EQ(load_identities(), 0);
  EXPECT_TRUE(log.contains("ignoring identity 'other-cert' of type 2 from the database"));
  EXPECT_EQ(names_and_tokens(), (std::vector<std::string>{"held=tok-held",
                                                          "alice=tok-alice-secret",
                                                          "bob=tok-bob-secret"}));
  EXPECT_EQ(me_->identities[1].rights, 3u);
}

TEST_F(LocalState, AnUnreadableTokenSkipsItsIdentityAndIsKeptAsStored) {
  testing::TempDir other;
  std::vector<uint8_t> foreign;
  ASSERT_EQ(dataprotect_protect("tok-lost", 8, &foreign, other.sub("keys").c_str()),
            kDataProtectOk);
  std::vector<uint8_t> mine;
  ASSERT_EQ(dataprotect_protect("tok-fine", 8, &mine, ovd_.data_protection_dir.c_str()),
            kDataProtectOk);
  std::vector<uint8_t> damaged = mine;
  damaged[20] ^= 1;
  identity_row("lost", kIdentityPassword, foreign, 8);
  identity_row("damaged", kIdentityPassword, damaged, 8);
  identity_row("plain", kIdentityPassword, bytes("tok-plain"), 9);  // stored before protection
  identity_row("fine", kIdentityPassword, mine, 8);

  LogCapture log;
  ASSERT_EQ(load_identities(), 0);
  EXPECT_EQ(names_and_tokens(), (std::vector<std::string>{"plain=tok-plain", "fine=tok-fine"}));
  EXPECT_TRUE(log.contains("can't read the auth token of identity 'lost'"));
  EXPECT_TRUE(log.contains("can't read the auth token of identity 'damaged'"));
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("tok-"), std::string::npos);

  // The next save protects the plain token and writes the unreadable ones back as they were.
  ASSERT_EQ(save(), 0);
  EXPECT_EQ(query("select count(*) from local_identities;"), 4);
  EXPECT_EQ(stored_token("lost"), foreign);
  EXPECT_EQ(stored_token("damaged"), damaged);
  const std::vector<uint8_t> plain = stored_token("plain");
  ASSERT_TRUE(dataprotect_is_protected(plain.data(), plain.size()));
  std::vector<uint8_t> back;
  ASSERT_EQ(dataprotect_unprotect(plain.data(), plain.size(), &back,
                                  ovd_.data_protection_dir.c_str()),
            kDataProtectOk);
  EXPECT_EQ(back, bytes("tok-plain"));
}

TEST_F(LocalState, AFailedSaveKeepsTheStoredIdentities) {
  struct Case {
    const char* what;
    bool refuse_insert;  // else the key file cannot be used
  };
  const Case cases[] = {{"an insert refused", true}, {"a token that cannot be protected", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(exec("drop trigger if exists refuse; delete from local_identities;"), SQLITE_OK);
    const std::string key = ovd_.data_protection_dir + "/" + kDataProtectKeyFileName;
    ::chmod(key.c_str(), 0600);
    free_peer_identities(me_);
    give_identity(me_, "alice", "tok-a1");
    give_identity(me_, "bob", "tok-b1");
    ASSERT_EQ(save(), 0);
    const std::vector<uint8_t> alice = stored_token("alice");

    free_peer_identities(me_);
    give_identity(me_, "alice", "tok-a2");
    give_identity(me_, "carol", "tok-c2");
    if (c.refuse_insert) {
      ASSERT_EQ(exec("create trigger refuse before insert on local_identities when new.user_id = "
                     "cast('alice' || char(0) as blob) begin select raise(abort, 'no'); end;"),
                SQLITE_OK);
    } else {
      ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
    }
    EXPECT_EQ(save(), -1);
    EXPECT_EQ(query("select count(*) from local_identities;"), 2);
    EXPECT_EQ(stored_token("alice"), alice);
    EXPECT_FALSE(stored_token("bob").empty());
    EXPECT_TRUE(stored_token("carol").empty());
  }
}

TEST_F(LocalState, AFailingIdentityLoadKeepsTheStoredCounters) {
  store_row(id(1, 0x900), id(1, 0x900), 50, 7);
  ASSERT_EQ(exec("drop table local_identities;"), SQLITE_OK);
  EXPECT_EQ(start_local_state(&ovd_, 1), -1);
  EXPECT_EQ(ovd_.max_change_id, id(1, 0x900));
  EXPECT_EQ(ovd_.max_local_rank, 50u);
  EXPECT_EQ(ovd_.max_peer_id, 7);
  EXPECT_EQ(ovd_.max_event_id, 5u);
  EXPECT_EQ(query("select count(*) from local_state;"), 1) << "no second row";
}

TEST_F(LocalState, SavingWithoutThisPeerWritesTheCountersAndKeepsTheIdentities) {
  store_row(1, 1, 1, 1);
  identity_row("kept", kIdentityPassword, bytes("tok"), 3);
  ovd_.this_peer = nullptr;
  ovd_.quota = {1, 2, 3, 4, 5};
  ASSERT_EQ(save_local_state(&ovd_, 2, id(1, 0x444), 33, 6), 0);
  EXPECT_EQ(query("select max_item_id from local_state;"), static_cast<long long>(id(1, 0x444)));
  EXPECT_EQ(query("select max_change_id from local_state;"), static_cast<long long>(id(1, 0x444)));
  EXPECT_EQ(query("select max_event_id * 10000 + max_local_rank * 100 + max_peer_id from "
                  "local_state;"),
            23306);
  EXPECT_EQ(query("select quota_total from local_state;"), 5);
  EXPECT_EQ(query("select count(*) from local_identities;"), 1);
}

TEST_F(LocalState, SavingReadsTheQuotaWhileItIsChanged) {
  store_row(1, 1, 1, 1);
  std::thread writer([&] {
    const item_info ii{};
    for (int i = 0; i < 200; ++i) track_file_change(&ovd_, &ii, 1, 0, 1);
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(save(), 0);
  writer.join();
  ASSERT_EQ(save(), 0);
  EXPECT_EQ(query("select quota_used from local_state;"), 200);
}

}  // namespace
}  // namespace ovd
