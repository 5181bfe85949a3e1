/*
 * Stores and reads what the daemon's db knows of its peers: their state rows, names, alias maps
 * and collection ranks. The public functions first return -1 when no db is open, then take the db
 * lock through a guard and bind and run a prepared statement; update_knowledge_unsafe takes no db
 * lock and relies on its caller for it. Loading a peer builds a private record in steps (state
 * row, uuid, name, alias map, collection ranks) and hands it out only when each step succeeded. In
 * the lookups a step result of 0 means a row, 2 means no more rows, and the rest is failure;
 * several of them pass "no row" on to the caller as 1, apart from -1.
 */
#include "itemdb/peerdb.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "platform/omnivel/log.h"
#include "port/uuid.h"
#include "sync/knowledge.h"
#include "sync/peer.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Statements of the peer tables in the statement table.
enum : int {
  kSidSetPeerName = 53,
  kSidGetPeerName = 54,
  kSidInsertPeer = 55,
  kSidSelectPeer = 56,
  kSidSelectMapUuid = 58,
  kSidCountMap = 59,
  kSidSelectMap = 60,
  kSidClearMap = 61,
  kSidSelectAlias = 62,
  kSidSelectNimbrel = 63,
  kSidInsertMapRow = 64,
  kSidSetLocalAlias = 65,
  kSidSelectRanks = 75,
  kSidCountRanks = 79,
};

// This device's own alias map is stored under this owner.
constexpr int kOwnMapOwner = 1;

// Holds the upper-case text of a uuid in its own buffer. The public functions build it before
// taking the db lock, and it outlives the statement its text is bound to.
struct uuid_str {
  char text[kUUIDTextSize];
  explicit uuid_str(const uint8_t* uuid) { uuid_unparse_upper(uuid, text); }
};

// The pointer belongs to the statement: it is valid only until the next step, reset or finalize,
// so text needed longer must be copied. Null for an SQL NULL.
const char* column_text(sqlite3_stmt* s, int col) {
  return reinterpret_cast<const char*>(sqlite3_column_text(s, col));
}

// Runs the rows of collection_ranks for the peer into the record (steps of a load); 0 or -1.
int load_collection_ranks(ovd_state* ovd, peer_state* rec) {
  int count = 0;
  {
    // The braces end the use of the count statement before the select starts. A count query should
    // yield a row, so "no row" is a failure here too.
    iidb_stmt_use s(ovd, kSidCountRanks);
    if (!s) return -1;
    iidb_binder b(s.get());
    b.i32(rec->alias);
    if (!b.ok() || iidb_step_row(s.get()) != 0) return -1;
    count = sqlite3_column_int(s.get(), 0);
  }
  if (count <= 0) {
    OVLOG_DEBUG("no collection ranks exist for peer 0x%04x\n", rec->alias);
    return 0;
  }
  std::vector<col_rank_entry> ranks;
  try {
    ranks.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
    return -1;
  }
  iidb_stmt_use s(ovd, kSidSelectRanks);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i32(rec->alias);
  if (!b.ok()) return -1;
  int i = 0;
  // Reads at most count rows, so rows beyond the count are left unread. Running out early leaves i
  // below count, which is handled after the loop.
  for (; i < count; ++i) {
    const int rc = iidb_step_row(s.get());
    if (rc == 2) break;
    if (rc != 0) return -1;
    col_rank_entry e;
    // SQLite integers are signed 64-bit; the cast restores the unsigned value with the same bits,
    // so a stored -1 reads as 0xffffffffffffffff.
    e.collection_id = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
    e.local_rank = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
    ranks.push_back(e);
    const int len = sqlite3_column_int(s.get(), 2);
    knowledge_entry* k = nullptr;
    // A row without entries creates no knowledge for its collection; k stays null and the debug
    // line shows "none".
    if (len > 0) {
      // The record is private until handed out: no lock guards its knowledge yet.
      k = get_collection_knowledge(&rec->col_knowledge, e.collection_id, 1);
      if (k == nullptr) return -1;
      const std::vector<uint8_t> blob = iidb_column_bytes(s.get(), 3);
      // Each entry takes 8 bytes, and the stored count is capped by what the blob really holds: a
      // count of 3 with a 20-byte blob gives min(3, 20 / 8) = 2 entries, and the last 4 bytes are
      // ignored.
      const size_t n = std::min(static_cast<size_t>(len), blob.size() / 8);
      for (size_t j = 0; j < n; ++j)
        update_knowledge(&k->kv, iidb_knowledge_blob_entry(&blob[j * 8]));
    }
    if (debug_on()) {
      char kt[512] = "none";
      if (k != nullptr) describe_knowledge(kt, sizeof kt, &k->kv);
      OVLOG_DEBUG("set peer 0x%04x's local rank for collection 0x%016llx to %llu, knowledge %s\n",
                  rec->alias, static_cast<ull>(e.collection_id), static_cast<ull>(e.local_rank),
                  kt);
    }
  }
  // With a count of 3 and only two rows, i ends at 2 and the collected ranks are dropped, yet the
  // peer still loads.
  if (i < count) {
    OVLOG_DEBUG("failed to get all the collection ranks for peer 0x%04x! (i %d, col_count %d)\n",
                rec->alias, i, count);
    return 0;  // the rank list stays empty; the knowledge read stays
  }
  // Kept in ascending collection id, as lookups expect.
  std::sort(ranks.begin(), ranks.end(), [](const col_rank_entry& a, const col_rank_entry& b) {
    return a.collection_id < b.collection_id;
  });
  rec->col_ranks = std::move(ranks);
  return 0;
}

// Reads the alias map of the peer into the record; 0 or -1.
int load_alias_map(ovd_state* ovd, peer_state* rec) {
  int count = 0;
  {
    iidb_stmt_use s(ovd, kSidCountMap);
    if (!s) return -1;
    iidb_binder b(s.get());
    b.i32(rec->alias);
    if (!b.ok() || iidb_step_row(s.get()) != 0) return -1;
    // Kept to 16 bits, the width of an alias, which also bounds the size of the map allocated
    // below.
    count = static_cast<uint16_t>(sqlite3_column_int(s.get(), 0));
  }
  try {
    // Slots start at 0, so an alias without a row reads as 0 in the map.
    rec->alias_map.assign(static_cast<size_t>(count), 0);
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
    return -1;
  }
  iidb_stmt_use s(ovd, kSidSelectMap);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i32(rec->alias);
  if (!b.ok()) return -1;
  for (;;) {
    const int rc = iidb_step_row(s.get());
    if (rc == 2) break;
    if (rc != 0) return -1;
    const auto remote = static_cast<uint16_t>(sqlite3_column_int(s.get(), 1));
    const auto local = static_cast<uint16_t>(sqlite3_column_int(s.get(), 2));
    // The map is indexed by remote alias less one: with a count of 3, remote alias 2 fills slot 1
    // and 3 fills slot 2. A remote alias of 5 would fall outside the vector, so reading stops
    // there; the entries filled so far are kept and the load still succeeds.
    if (remote > count) {
      OVLOG_ERR("peer-id 0x%04x is greater than count 0%04x\n", remote, count);
      break;
    }
    rec->alias_map[remote - 1] = local;
  }
  return 0;
}

// Fills a new record from the rows of the alias; 0, 1 (no peer row) or -1.
int select_peer_locked(ovd_state* ovd, uint16_t alias, peer_state_ptr* out) {
  peer_state_ptr rec;
  {
    iidb_stmt_use s(ovd, kSidSelectPeer);
    if (!s) return -1;
    iidb_binder b(s.get());
    b.i32(alias);
    if (!b.ok()) return -1;
    const int rc = iidb_step_row(s.get());
    if (rc == 2) return 1;
    if (rc != 0) return -1;
    rec = create_peer_state(ovd);
    if (!rec) return -1;
    rec->alias = alias;
    rec->alias_map_token = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
    // in-network holds only for identities proved on a connection, never from a stored row.
    rec->flags = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1)) & kPeerStoredFlagsMask &
                 ~kPeerInNetwork;
    rec->known_local_rank = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 2));
    rec->last_sync_time = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 3));
  }
  std::string uuid_text;
  {
    iidb_stmt_use s(ovd, kSidSelectMapUuid);
    if (!s) return -1;
    iidb_binder b(s.get());
    b.i32(kOwnMapOwner);
    b.i32(alias);
    if (!b.ok()) return -1;
    // Stepped directly, so that a missing row is also reported as a failed step: a peer that has a
    // state row but no uuid in this device's own map is an error, not "no peer".
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) {
      iidb_step_failed(s.get(), rc);
      return -1;
    }
    const char* text = column_text(s.get(), 0);
    if (text == nullptr || uuid_parse(text, rec->uuid) != 0) {
      OVLOG_ERR("malformed uuid %s\n", text != nullptr ? text : "<NO-UUID>");
      return -1;
    }
    // Copied because the column text does not outlive this statement, while the name lookup below
    // needs it.
    uuid_text = text;
  }
  {
    iidb_stmt_use s(ovd, kSidGetPeerName);
    if (!s) return -1;
    iidb_binder b(s.get());
    b.text(uuid_text.c_str());
    if (!b.ok()) return -1;
    const int rc = iidb_step_row(s.get());
    // A missing or NULL name is no failure; the record just keeps the name it was created with.
    if (rc < 0) return -1;
    if (rc == 0 && column_text(s.get(), 0) != nullptr) rec->computer_name = column_text(s.get(), 0);
  }
  if (load_alias_map(ovd, rec.get()) != 0 || load_collection_ranks(ovd, rec.get()) != 0)
    return -1;
  *out = std::move(rec);
  return 0;
}

}  // namespace

// Expects the db lock held. The record's lock is taken inside it and only for the copy, so it is
// not held while the statement runs. Code holding the record's lock must therefore not call this.
int update_knowledge_unsafe(ovd_state* ovd, peer_state* peer, int count_flag) {
  uint64_t token, flags, known, synced;
  {
    // Copied under the record's lock, which its writers hold.
    std::lock_guard<std::mutex> g(peer->lock);
    token = peer->alias_map_token;
    flags = peer->flags & kPeerStoredFlagsMask;
    known = peer->known_local_rank;
    synced = peer->last_sync_time;
  }
  const int rc = iidb_run_stmt(ovd, SID_UPDATE_PEER, [&](iidb_binder& b) {
    b.i64(token);
    b.i64(flags);
    b.i64(known);
    b.i64(synced);
    b.i32(peer->alias);
  });
  // With count_flag set, the write is counted even when the update failed, but the update's
  // failure still decides the result. Without it the caller gets the bare statement result.
  if (!count_flag) return rc;
  const int counted = iidb_count_write_unsafe(ovd);
  return rc != 0 ? -1 : counted;
}

int peerdb_update_knowledge(ovd_state* ovd, peer_state* peer) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, 0);
  return update_knowledge_unsafe(ovd, peer, 1);
}

int peerdb_set_peer_name(ovd_state* ovd, const uint8_t uuid[16], const char* name) {
  if (!ovd->db) return -1;
  const uuid_str u(uuid);
  iidb_lock_guard g(ovd, 0);
  return iidb_run_stmt(ovd, kSidSetPeerName, [&](iidb_binder& b) {
    b.text(u.text);
    b.text(name);
  });
}

// Unlike the name step of a peer load, a missing row or a NULL name is an error here. A name
// longer than the buffer is cut and still terminated, with 0 returned; a size of 0 writes nothing.
int peerdb_get_peer_name(ovd_state* ovd, const uint8_t uuid[16], char* buf, size_t size,
                         int flags) {
  if (!ovd->db) return -1;
  const uuid_str u(uuid);
  iidb_lock_guard g(ovd, flags);
  iidb_stmt_use s(ovd, kSidGetPeerName);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.text(u.text);
  if (!b.ok()) return -1;
  const int rc = iidb_step_row(s.get());
  if (rc < 0) return -1;
  const char* name = rc == 0 ? column_text(s.get(), 0) : nullptr;
  if (name == nullptr) {
    OVLOG_ERR("did not find peer with uuid %s in db.\n", u.text);
    return -1;
  }
  if (size > 0) std::snprintf(buf, size, "%s", name);
  return 0;
}

// The new row starts with only the alias-map-needed flag bound.
int peerdb_insert_peer(ovd_state* ovd, uint16_t alias, int flags) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, flags);
  return iidb_run_stmt(ovd, kSidInsertPeer, [&](iidb_binder& b) {
    b.i32(alias);
    b.i64(kPeerNeedsAliasMap);
  });
}

int peerdb_select_peer(ovd_state* ovd, uint16_t alias, peer_state_ptr* out, int flags) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, flags);
  return select_peer_locked(ovd, alias, out);
}

// Returns 0 with the uuid filled, 1 when the owner's map has no such remote alias, or -1. Text
// that does not parse counts as a failure, not as a missing row.
int peerdb_select_uuid(ovd_state* ovd, uint16_t owner, uint16_t remote_alias, uint8_t uuid[16],
                       int flags) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, flags);
  iidb_stmt_use s(ovd, kSidSelectMapUuid);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i32(owner);
  b.i32(remote_alias);
  if (!b.ok()) return -1;
  const int rc = iidb_step_row(s.get());
  if (rc != 0) return rc == 2 ? 1 : -1;
  const char* text = column_text(s.get(), 0);
  if (text == nullptr) text = "";
  if (uuid_parse(text, uuid) != 0) {
    OVLOG_ERR("malformed uuid in db; %s\n", text);
    return -1;
  }
  return 0;
}

// *alias is cleared first, so it reads 0 on each path that does not find the uuid: 1 for no row,
// -1 for a failure.
int peerdb_select_alias(ovd_state* ovd, const uint8_t uuid[16], uint16_t* alias) {
  *alias = 0;
  if (!ovd->db) return -1;
  const uuid_str u(uuid);
  iidb_lock_guard g(ovd, 0);
  iidb_stmt_use s(ovd, kSidSelectAlias);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.text(u.text);
  if (!b.ok()) return -1;
  const int rc = iidb_step_row(s.get());
  if (rc != 0) return rc == 2 ? 1 : -1;
  *alias = static_cast<uint16_t>(sqlite3_column_int(s.get(), 0));
  return 0;
}

int peerdb_select_nimbrel_alias(ovd_state* ovd, uint16_t* alias) {
  *alias = 0;
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, 0);
  iidb_stmt_use s(ovd, kSidSelectNimbrel);
  if (!s) return -1;
  std::vector<uint16_t> found;
  for (;;) {
    const int rc = iidb_step_row(s.get());
    if (rc == 2) break;
    if (rc != 0) return -1;
    found.push_back(static_cast<uint16_t>(sqlite3_column_int(s.get(), 0)));
  }
  if (found.empty()) return 1;
  // Sorted so that the choice does not depend on row order: with 0x0102 and 0x0005 flagged, 0x0005
  // is taken on each call and the list in the log is ascending.
  std::sort(found.begin(), found.end());
  if (found.size() > 1) {
    std::string list;
    for (uint16_t a : found) {
      char one[12];
      std::snprintf(one, sizeof one, list.empty() ? "0x%04x" : ", 0x%04x", a);
      list += one;
    }
    OVLOG_ERR("%u stored peers are flagged as the cloud peer (%s): taking 0x%04x\n",
              static_cast<unsigned>(found.size()), list.c_str(), found.front());
  }
  *alias = found.front();
  return 0;
}

// Records the alias in this device's own map, then sets it for the uuid by a second statement,
// which runs only if the first succeeded. Both run under one hold of the db lock.
int peerdb_insert_alias(ovd_state* ovd, const uint8_t uuid[16], uint16_t alias, int flags) {
  if (!ovd->db) return -1;
  const uuid_str u(uuid);
  iidb_lock_guard g(ovd, flags);
  if (iidb_run_stmt(ovd, kSidInsertMapRow, [&](iidb_binder& b) {
        b.i32(kOwnMapOwner);
        b.text(u.text);
        // In the own map the remote and the local alias are the same number, hence the same value
        // bound twice; peerdb_update_alias_map binds them separately for other owners.
        b.i32(alias);
        b.i32(alias);
      }) != 0)
    return -1;
  return iidb_run_stmt(ovd, kSidSetLocalAlias, [&](iidb_binder& b) {
    b.i32(alias);
    b.text(u.text);
  });
}

int peerdb_clear_alias_map(ovd_state* ovd, uint16_t owner) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, 0);
  return iidb_run_stmt(ovd, kSidClearMap, [&](iidb_binder& b) { b.i32(owner); });
}

int peerdb_update_alias_map(ovd_state* ovd, uint16_t owner, const uint8_t uuid[16],
                            uint16_t remote_alias, uint16_t local_alias) {
  if (!ovd->db) return -1;
  const uuid_str u(uuid);
  iidb_lock_guard g(ovd, 0);
  return iidb_run_stmt(ovd, kSidInsertMapRow, [&](iidb_binder& b) {
    b.i32(owner);
    b.text(u.text);
    b.i32(remote_alias);
    b.i32(local_alias);
  });
}

// Calls cb for each row of the map while the db lock is held, so cb should be short and must mind
// what it locks. A nonzero result from cb ends the walk and is returned as it is.
int peerdb_iterate_alias_map(ovd_state* ovd, peerdb_alias_map_cb cb, void* context) {
  if (!ovd->db) return -1;
  const uint16_t own = ovd->this_peer != nullptr ? ovd->this_peer->alias : kOwnMapOwner;
  iidb_lock_guard g(ovd, 0);
  iidb_stmt_use s(ovd, kSidSelectMap);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i32(own);
  if (!b.ok()) return -1;
  for (;;) {
    const int rc = iidb_step_row(s.get());
    if (rc == 2) return 0;
    if (rc != 0) return -1;
    const char* text = column_text(s.get(), 0);
    if (text == nullptr) text = "";
    const auto alias = static_cast<uint16_t>(sqlite3_column_int(s.get(), 1));
    uint8_t uuid[16];
    if (uuid_parse(text, uuid) != 0) {
      OVLOG_ERR("invalid uuid for peer 0x%04x: %s\n", alias, text);
      return -1;
    }
    // Copied so that the name lookup and the log line after the callback do not depend on the
    // outer statement's column text.
    const std::string uuid_text = text;
    iidb_stmt_use n(ovd, kSidGetPeerName);
    if (!n) return -1;
    iidb_binder nb(n.get());
    nb.text(uuid_text.c_str());
    if (!nb.ok()) return -1;
    const int nrc = iidb_step_row(n.get());
    if (nrc < 0) return -1;
    // The name is null when none is stored. Otherwise it points into the name statement, so cb
    // must copy it if it is to outlive the call.
    const int result = cb(context, uuid, alias, nrc == 0 ? column_text(n.get(), 0) : nullptr);
    if (result != 0) {
      OVLOG_ERR("interrupted iteration after peer 0x%04x %s\n", alias, uuid_text.c_str());
      return result;
    }
  }
}

// The flags argument goes only to the lock guard; the bit set in the rows is fixed below. The OR
// keeps the bits a row already has, and the row of alias 1 is left out.
int peerdb_add_flags_to_all_peers(ovd_state* ovd, int flags) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, flags);
  iidb_oneoff_stmt s(ovd, "update peer_table set flags = (flags | ?) where alias > 1;");
  if (!s) return -1;
  iidb_binder b(s.get(), s.db());
  b.i64(kPeerNeedsAliasMap);
  if (!b.ok()) return -1;
  const int rc = s.step_done();
  // The statement is finalized whatever the step gave, and a failed finalize turns even a good
  // step into -1.
  return s.finalize() == 0 ? rc : -1;
}

}  // namespace ovd
