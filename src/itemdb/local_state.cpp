#include "itemdb/local_state.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_savepoint.h"
#include "itemdb/iidb_tombstones.h"
#include "platform/dataprotect/dataprotect.h"
#include "platform/omnivel/log.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/quota.h"

namespace ovd {

namespace {

using ull = unsigned long long;

enum : int {
  kSidDeleteIdentities = 81,
  kSidSaveIdentity = 82,
  kSidCountIdentities = 83,
  kSidSelectIdentities = 84,
};

constexpr const char* kInsertRowSql =
    "insert into local_state(max_event_id, max_item_id, max_change_id, max_local_rank, "
    "max_peer_id, nbl_over_quota_change_id, quota_limit, quota_warning, quota_used, "
    "quota_reserved, quota_total, quota_sync_below, startup_flags, reset_token) values(?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kSelectRowSql =
    "select max_event_id, max_item_id, max_change_id, max_local_rank, max_peer_id, "
    "nbl_over_quota_change_id,quota_limit, quota_warning, quota_used, quota_reserved, "
    "quota_total, quota_sync_below, reset_token from local_state;";
constexpr const char* kMaxRankSql = "select max(local_rank) from item_table;";
constexpr const char* kUsedSql =
    "select sum(size) from item_table where (((state & ?) == 0) and ((state & ?) != ?) and "
    "((state & ?) != ?));";
constexpr const char* kTotalSql =
    "select sum(size) from item_table where (((state & ?) == 0) and ((state & ?) != ?));";
constexpr const char* kMaxItemIdSql =
    "select max(item_id) from item_table where item_id >= ? and item_id <= ?;";
constexpr const char* kMaxChangeIdSql =
    "select max(change_id) from item_table where change_id >= ? and change_id <= ?;";

// The state bits of the quota sums.
constexpr uint64_t kUsedExcluded = kStateOrphan | kStateNotLiveYet | kStateDead | kStateFault;
constexpr uint64_t kTotalExcluded = kStateOrphan | kStateDead;
constexpr uint64_t kPkgBits = kStateInPkg | kStateWeakPkg;
constexpr uint64_t kUnbornRoot = kStateNotLiveYet | kStatePkgRoot;

const char* key_dir(const ovd_state* ovd) {
  return ovd->data_protection_dir.empty() ? nullptr : ovd->data_protection_dir.c_str();
}

// The figures saved with the row, copied under this_peer's lock, which their writers hold.
struct quota_figures {
  quota_block q;
  uint64_t sync_below;
  uint64_t nbl_change_id;
};

quota_figures copy_quota(ovd_state* ovd) {
  std::unique_lock<std::mutex> g;
  if (ovd->this_peer != nullptr) g = std::unique_lock<std::mutex>(ovd->this_peer->lock);
  return {ovd->quota, ovd->quota_sync_below, ovd->nbl_over_quota_change_id};
}

// One value from a one-off query with 64-bit binds. 0 with *value (null reads as 0), 2 when it
// gives no row, -1 on a failure.
int query_u64(ovd_state* ovd, const char* sql, std::initializer_list<uint64_t> binds,
              uint64_t* value) {
  iidb_oneoff_stmt s(ovd, sql);
  if (!s) return -1;
  iidb_binder b(s.get(), s.db());
  for (uint64_t v : binds) b.i64(v);
  if (!b.ok()) return -1;
  const int rc = sqlite3_step(s.get());
  int result = 0;
  if (rc == SQLITE_ROW) {
    *value = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  } else if (rc == SQLITE_DONE) {
    result = 2;
  } else {
    iidb_log_owned_error(s.db(), "sqlite3_step", sql, rc);
    sqlite3_reset(s.get());
    result = -1;
  }
  return s.finalize() == 0 ? result : -1;
}

// Moves *max_id past the highest value of this device's range that the query finds at or above
// *lower. 0, or -1.
int raise_past(ovd_state* ovd, const char* sql, const char* what, uint16_t own_alias,
               uint64_t* lower, uint64_t upper, uint64_t* max_id) {
  uint64_t found = 0;
  const int rc = query_u64(ovd, sql, {*lower, upper}, &found);
  if (rc < 0) return -1;
  if (rc == 2) {
    if (std::strcmp(what, "item-id") == 0)
      OVLOG_ERR("no matched for item_id select check\n");
    else
      OVLOG_ERR("no matches for select check!\n");
    return 0;
  }
  OVLOG_DEBUG("db max %s == 0x%016llx\n", what, static_cast<ull>(found));
  if (change_id_alias(found) == own_alias && *max_id <= found) {
    OVLOG_ERR("item table had %s 0x%016llx but we stored 0x%016llx.  incrementing.\n", what,
              static_cast<ull>(found), static_cast<ull>(*max_id));
    *max_id = found + 1;
    *lower = found + 1;
  }
  return 0;
}

// A password identity ready to be written: the protected token beside the plain record's size.
struct identity_to_save {
  uint32_t type;
  uint32_t rights;
  std::vector<uint8_t> user_id;
  uint32_t token_size;
  std::vector<uint8_t> stored_token;
  std::string name;  // empty for a row written back as it was read
  int index;         // in this_peer's array
};

int insert_identity(ovd_state* ovd, const identity_to_save& id) {
  static const uint8_t kEmpty = 0;
  return iidb_run_stmt(ovd, kSidSaveIdentity, [&](iidb_binder& b) {
    b.i64(id.type);
    b.i64(id.rights);
    b.i32(static_cast<int>(id.user_id.size()));
    b.blob(id.user_id.empty() ? &kEmpty : id.user_id.data(), static_cast<int>(id.user_id.size()));
    b.i32(static_cast<int>(id.token_size));
    b.blob(id.stored_token.empty() ? &kEmpty : id.stored_token.data(),
           static_cast<int>(id.stored_token.size()));
  });
}

// this_peer's password identities with their tokens protected, and the stored rows that could not
// be read. 0, or -1 when a token cannot be protected (nothing is to be written then).
int prepare_identities(ovd_state* ovd, std::vector<identity_to_save>* out) {
  peer_state* me = ovd->this_peer;
  struct plain {
    uint32_t type, rights;
    std::vector<uint8_t> user_id, token;
    std::string name;
  };
  std::vector<plain> copies;
  {
    std::lock_guard<std::mutex> g(me->identities_lock);
    for (const identity& id : me->identities)
      copies.push_back({id.type, id.rights, id.user_id, id.auth_token, id.name()});
  }
  for (const unreadable_identity_row& r : ovd->unreadable_identities)
    out->push_back({r.auth_type, r.rights, r.user_id, r.auth_token_size, r.stored_token, "", -1});
  for (size_t i = 0; i < copies.size(); ++i) {
    plain& c = copies[i];
    if (c.type != kIdentityPassword) {
      OVLOG_NOTICE("NOT saving identity #%2d: '%s' of type %u\n", static_cast<int>(i),
                   c.name.c_str(), c.type);
      continue;
    }
    std::vector<uint8_t> blob;
    const int rc = dataprotect_protect(c.token.data(), c.token.size(), &blob, key_dir(ovd));
    std::fill(c.token.begin(), c.token.end(), 0);
    if (rc != kDataProtectOk) {
      OVLOG_ERR("can't protect the auth token of identity '%s' (%d)\n", c.name.c_str(), rc);
      return -1;
    }
    out->push_back({c.type, c.rights, std::move(c.user_id), static_cast<uint32_t>(c.token.size()),
                    std::move(blob), c.name, static_cast<int>(i)});
  }
  return 0;
}

int save_identities_locked(ovd_state* ovd) {
  std::vector<identity_to_save> ids;
  if (prepare_identities(ovd, &ids) != 0) return -1;
  iidb_write_group group(ovd);
  if (!group.ok()) return -1;
  if (iidb_run_stmt(ovd, kSidDeleteIdentities, [](iidb_binder&) {}) != 0) return -1;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i].name.empty())
      OVLOG_DEBUG("saving identity #%2d: %s (auth token size: %d)\n", ids[i].index,
                  ids[i].name.c_str(), static_cast<int>(ids[i].token_size));
    if (insert_identity(ovd, ids[i]) != 0) return -1;  // the group rolls back
  }
  return group.keep();
}

}  // namespace

int init_local_state(ovd_state* ovd, uint64_t max_id, uint64_t max_local_rank,
                     uint16_t max_peer_id) {
  if (!ovd->db) return -1;
  const quota_figures f = copy_quota(ovd);
  const uint64_t reset_token = ovd->this_peer != nullptr ? ovd->this_peer->reset_token : 0;
  iidb_lock_guard g(ovd, 0);
  iidb_oneoff_stmt s(ovd, kInsertRowSql);
  if (!s) return -1;
  iidb_binder b(s.get(), s.db());
  b.i64(0);
  b.i64(max_id);
  b.i64(max_id);
  b.i64(max_local_rank);
  b.i32(max_peer_id);
  b.i64(f.nbl_change_id);
  for (uint64_t v : {f.q.limit, f.q.warning, f.q.used, f.q.reserved, f.q.total, f.sync_below})
    b.i64(v);
  b.i64(0);
  b.i64(reset_token);
  if (!b.ok()) return -1;
  const int rc = s.step_done();
  return s.finalize() == 0 ? rc : -1;
}

int load_local_state(ovd_state* ovd, uint64_t* max_event_id, uint64_t* max_id,
                     uint64_t* max_local_rank, uint16_t* max_peer_id, uint16_t own_alias) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, 0);
  {
    iidb_oneoff_stmt s(ovd, kSelectRowSql);
    if (!s) return -1;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) {
      OVLOG_WARN("did not find any local state!\n");
      return kLocalStateNoRow;
    }
    if (rc != SQLITE_ROW) {
      iidb_log_owned_error(s.db(), "sqlite3_step", kSelectRowSql, rc);
      sqlite3_reset(s.get());
      return -1;
    }
    auto u64 = [&](int col) { return static_cast<uint64_t>(sqlite3_column_int64(s.get(), col)); };
    *max_event_id = u64(0);
    const uint64_t item_id = u64(1);
    const uint64_t change_id = u64(2);
    *max_id = change_id;
    if (item_id > change_id) {
      OVLOG_DEBUG("max-item-id 0x%016llx and max-change-id 0x%016llx differ, first start after "
                  "Quillo/Fennick upgrade\n",
                  static_cast<ull>(item_id), static_cast<ull>(change_id));
      *max_id = item_id;
    }
    *max_local_rank = u64(3);
    *max_peer_id = static_cast<uint16_t>(sqlite3_column_int(s.get(), 4));
    {
      std::unique_lock<std::mutex> pg;
      if (ovd->this_peer != nullptr) pg = std::unique_lock<std::mutex>(ovd->this_peer->lock);
      ovd->nbl_over_quota_change_id = u64(5);
      ovd->quota = quota_block{u64(6), u64(7), u64(8), u64(9), u64(10)};
      ovd->quota_sync_below = u64(11);
      if (ovd->this_peer != nullptr) ovd->this_peer->reset_token = u64(12);
    }
    OVLOG_DEBUG("loaded max-event-id:0x%llx max-change-id:0x%016llx max-local-rank:%llu "
                "max-peer-alias:0%08x nbl-quota-changed-id:0x%016llx\n",
                static_cast<ull>(*max_event_id), static_cast<ull>(*max_id),
                static_cast<ull>(*max_local_rank), *max_peer_id, static_cast<ull>(u64(5)));
    char text[512];
    const quota_block q = ovd->quota;
    describe_quota(text, sizeof text, &q);
    OVLOG_DEBUG("loaded quota: %s\n", text);
    if (s.finalize() != 0) return -1;
  }
  uint64_t highest_rank = 0;
  const int rc = query_u64(ovd, kMaxRankSql, {}, &highest_rank);
  if (rc < 0) return -1;
  if (rc == 2) {
    OVLOG_ERR("no matches for select check!\n");
  } else {
    OVLOG_DEBUG("db max local-rank == %llu\n", static_cast<ull>(highest_rank));
    if (*max_local_rank <= highest_rank) {
      // Work was written after the last save: the daemon stopped without saving.
      OVLOG_ERR("item table had local-rank %llu but we stored %llu.  incrementing and recomputing "
                "quotas.\n",
                static_cast<ull>(highest_rank), static_cast<ull>(*max_local_rank));
      *max_local_rank = highest_rank + 1;
      const int repaired = repair_local_state_after_dirty_shutdown_unsafe(ovd, own_alias, max_id);
      if (repaired != 0) return repaired;
    }
  }
  return load_local_identities_unsafe(ovd);
}

int repair_local_state_after_dirty_shutdown_unsafe(ovd_state* ovd, uint16_t own_alias,
                                                   uint64_t* max_id) {
  iidb_clean_was_fault_items_unsafe(ovd);
  uint64_t used = 0;
  uint64_t total = 0;
  int rc = query_u64(ovd, kUsedSql,
                     {kUsedExcluded, kPkgBits, kStateInPkg, kUnbornRoot, kUnbornRoot}, &used);
  if (rc < 0) return -1;
  if (rc == 2) OVLOG_ERR("Could not compute used quota\n");
  rc = query_u64(ovd, kTotalSql, {kTotalExcluded, kPkgBits, kStateInPkg}, &total);
  if (rc < 0) return -1;
  if (rc == 2) OVLOG_ERR("Could not compute total quota\n");
  {
    std::unique_lock<std::mutex> pg;
    if (ovd->this_peer != nullptr) pg = std::unique_lock<std::mutex>(ovd->this_peer->lock);
    ovd->quota.used = used;
    ovd->quota.total = total;
  }
  OVLOG_NOTICE("Recomputed quotas: total = %lld, used = %lld\n", static_cast<long long>(total),
               static_cast<long long>(used));

  const uint64_t base = static_cast<uint64_t>(own_alias) << 48;
  uint64_t lower = change_id_alias(*max_id) == own_alias ? *max_id : base;
  const uint64_t upper = base | kIdCounterLimit;
  if (raise_past(ovd, kMaxItemIdSql, "item-id", own_alias, &lower, upper, max_id) != 0 ||
      raise_past(ovd, kMaxChangeIdSql, "change-id", own_alias, &lower, upper, max_id) != 0)
    return -1;
  return 0;
}

int save_local_state(ovd_state* ovd, uint64_t max_event_id, uint64_t max_id,
                     uint64_t max_local_rank, uint16_t max_peer_id) {
  if (!ovd->db) return -1;
  const quota_figures f = copy_quota(ovd);
  char text[512];
  describe_quota(text, sizeof text, &f.q);
  OVLOG_DEBUG("max-event-id:0x%llx max-change-id:0x%016llx max-local-rank:%llu max-peer-id:0%08x "
              "nbl-quota-changed-id:0x%016llx\n",
              static_cast<ull>(max_event_id), static_cast<ull>(max_id),
              static_cast<ull>(max_local_rank), max_peer_id, static_cast<ull>(f.nbl_change_id));
  OVLOG_DEBUG("quota: %s\n", text);

  iidb_lock_guard g(ovd, 0);
  int rc = iidb_run_stmt(ovd, SID_UPDATE_LOCAL_STATE, [&](iidb_binder& b) {
    b.i64(max_event_id);
    b.i64(max_id);
    b.i64(max_id);
    b.i64(max_local_rank);
    b.i32(max_peer_id);
    b.i64(f.nbl_change_id);
    for (uint64_t v : {f.q.limit, f.q.warning, f.q.used, f.q.reserved, f.q.total, f.sync_below})
      b.i64(v);
  });
  if (ovd->this_peer != nullptr && save_identities_locked(ovd) != 0) rc = -1;
  const int counted = iidb_count_write_unsafe(ovd);
  return rc != 0 ? -1 : counted;
}

int load_local_identities_unsafe(ovd_state* ovd) {
  peer_state* me = ovd->this_peer;
  if (me == nullptr) return 0;
  int count = 0;
  {
    iidb_stmt_use s(ovd, kSidCountIdentities);
    if (!s) return -1;
    const int rc = iidb_step_row(s.get());
    if (rc < 0) return -1;
    if (rc == 0) count = sqlite3_column_int(s.get(), 0);
  }
  std::vector<identity> loaded;
  std::vector<unreadable_identity_row> unreadable;
  {
    std::lock_guard<std::mutex> g(me->identities_lock);
    loaded = std::move(me->identities);
    me->identities.clear();
  }
  const size_t held = loaded.size();
  const size_t capacity = held + static_cast<size_t>(count > 0 ? count : 0);
  auto give_back = [&](int result) {
    if (result != 0) loaded.resize(held);  // the identities held before stay
    std::lock_guard<std::mutex> g(me->identities_lock);
    me->identities = std::move(loaded);
    return result;
  };

  iidb_stmt_use s(ovd, kSidSelectIdentities);
  if (!s) return give_back(-1);
  for (;;) {
    const int rc = iidb_step_row(s.get());
    if (rc == 2) break;
    if (rc != 0) return give_back(-1);
    if (loaded.size() >= capacity) {
      OVLOG_ERR("too many local identities!\n");
      break;
    }
    const auto type = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0));
    const std::vector<uint8_t> user_id = iidb_column_bytes(s.get(), 3);
    const std::string name(user_id.begin(), std::find(user_id.begin(), user_id.end(), 0));
    if (type != kIdentityPassword) {
      OVLOG_ERR("ignoring identity '%s' of type %u from the database\n", name.c_str(), type);
      continue;
    }
    const auto rights = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1));
    const std::vector<uint8_t> stored = iidb_column_bytes(s.get(), 5);
    std::vector<uint8_t> token;
    const int prc =
        dataprotect_unprotect_stored(stored.data(), stored.size(), &token, nullptr, key_dir(ovd));
    if (prc != kDataProtectOk) {
      OVLOG_ERR("can't read the auth token of identity '%s' (%d): identity skipped\n",
                name.c_str(), prc);
      unreadable_identity_row r;
      r.auth_type = type;
      r.rights = rights;
      r.user_id = user_id;
      r.auth_token_size = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 4));
      r.stored_token = stored;
      unreadable.push_back(std::move(r));
      continue;
    }
    identity id;
    const int mrc = make_identity(&id, type, rights, user_id.data(),
                                  static_cast<uint32_t>(user_id.size()), token.data(),
                                  static_cast<uint32_t>(token.size()), nullptr, nullptr);
    std::fill(token.begin(), token.end(), 0);
    if (mrc != 0) return give_back(-1);
    OVLOG_DEBUG("loaded identity %2d: %s (auth_token size %d)\n",
                static_cast<int>(loaded.size()), name.c_str(),
                static_cast<int>(id.auth_token.size()));
    loaded.push_back(std::move(id));
  }
  ovd->unreadable_identities = std::move(unreadable);
  return give_back(0);
}

int start_local_state(ovd_state* ovd, uint16_t own_alias) {
  uint64_t event_id, max_id, rank;
  uint16_t highest;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    event_id = ovd->max_event_id;
    max_id = ovd->max_change_id;
    rank = ovd->max_local_rank;
  }
  {
    std::lock_guard<std::mutex> g(ovd->alias_lock);
    highest = ovd->max_peer_id;
  }
  const int rc = load_local_state(ovd, &event_id, &max_id, &rank, &highest, own_alias);
  if (rc == kLocalStateNoRow) {
    event_id = ~0ULL;
    max_id = (static_cast<uint64_t>(own_alias) << 48) | 0x100;
    rank = 1;
  }
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    ovd->max_event_id = event_id;
    ovd->max_change_id = max_id;
    ovd->max_local_rank = rank;
  }
  {
    std::lock_guard<std::mutex> g(ovd->alias_lock);
    ovd->max_peer_id = highest;
  }
  if (rc != kLocalStateNoRow) return rc;
  if (init_local_state(ovd, max_id, rank, highest) != 0) {
    OVLOG_ERR("***** failed to init local state.\n");
    return -1;
  }
  return 0;
}

}  // namespace ovd
