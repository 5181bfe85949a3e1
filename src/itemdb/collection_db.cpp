/*
 * Carries collections, their members, per-peer ranks and knowledge between memory and the item db
 * through numbered statements. The writers that change several rows do so inside an
 * iidb_write_group and call keep last, so an early return leaves the old rows in place; the
 * finished write is then counted, which may commit it. Auth tokens go through the data protection
 * calls in both directions. Knowledge is copied out under its own lock before the db is written.
 * Loading reads the collection rows first, then the members of each, and hands the result to
 * add_collection, all in one hold of the db lock.
 */
#include "itemdb/collection_db.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_bind.h"
#include "itemdb/iidb_savepoint.h"
#include "platform/dataprotect/dataprotect.h"
#include "platform/omnivel/log.h"
#include "sync/collection.h"
#include "sync/peer.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Statements of the collection tables in the statement table.
enum : int {
  // These values must match the statement table's own numbering, so the step from 74 to 76 has to
  // stay. A value that drifts would run another statement with the bindings written here.
  kSidInsertCollectionId = 66,
  kSidSaveMember = 67,
  kSidSetCollectionInfo = 68,
  kSidSetCollectionKnowledge = 69,
  kSidInsertRank = 70,
  kSidSetRank = 71,
  kSidSetRankKnowledge = 72,
  kSidSelectCollections = 73,
  kSidSelectMembers = 74,
  kSidDeleteMembers = 76,
  kSidDeleteRanks = 77,
  kSidTombstoneCollection = 78,
};

// An unset directory is passed on as null, not as an empty path. The pointer leads into ovd's own
// string and holds only while that string is unchanged.
const char* key_dir(const ovd_state* ovd) {
  return ovd->data_protection_dir.empty() ? nullptr : ovd->data_protection_dir.c_str();
}

// Expects the db lock held. The row is inserted first so that the knowledge has a row to go to,
// even for a collection that was not saved before. The default for routine is evaluated at the
// call, so failures are logged under the caller's name.
int write_knowledge_row(ovd_state* ovd, uint64_t cl_id, const std::vector<uint64_t>& entries,
                        const char* routine = __builtin_FUNCTION()) {
  if (iidb_run_stmt(ovd, kSidInsertCollectionId, [&](iidb_binder& b) { b.i64(cl_id); }, routine) !=
      0)
    return -1;
  const std::vector<uint8_t> blob = iidb_knowledge_blob(entries);
  // SQLite binds a null pointer as NULL, and data() of an empty vector may be null. A real address
  // with length 0 asks for an empty blob instead.
  static const uint8_t kEmpty = 0;
  return iidb_run_stmt(ovd, kSidSetCollectionKnowledge, [&](iidb_binder& b) {
    // The count is in entries, not bytes: three entries are stored as 3 with a blob of 24 bytes.
    // The load takes the smaller of the two.
    b.i32(static_cast<int>(entries.size()));
    b.blob(blob.empty() ? &kEmpty : blob.data(), static_cast<int>(blob.size()));
    b.i64(cl_id);
  }, routine);
}

// A copy of one row that outlives the statement, so that the select is finished before
// add_collection writes to the same tables.
struct collection_row {
  uint64_t id;
  std::string name;
  uint32_t flags;
  int knowledge_len;
  std::vector<uint8_t> knowledge;
};

}  // namespace

// Under iidb_update_collection_info this group sits inside the caller's own, and a -1 from here
// makes that caller leave its group unkept as well.
int save_collection_member_list_unsafe(ovd_state* ovd, const collection_info* cl) {
  // Every token is protected before any row changes, so a failure leaves the old rows.
  std::vector<std::vector<uint8_t>> tokens(cl->identities.size());
  for (size_t i = 0; i < cl->identities.size(); ++i) {
    const identity& m = cl->identities[i];
    int rc = dataprotect_protect(m.auth_token.data(), m.auth_token.size(), &tokens[i],
                                 key_dir(ovd));
    if (rc != kDataProtectOk) {
      OVLOG_ERR("can't protect the auth token of '%s' in collection 0x%016llx (%d)\n",
                m.name().c_str(), static_cast<ull>(cl->id), rc);
      return -1;
    }
  }
  iidb_write_group group(ovd);
  if (!group.ok()) return -1;
  // All member rows go and the current ones are written anew; with no identities the collection
  // ends up without member rows.
  if (iidb_run_stmt(ovd, kSidDeleteMembers, [&](iidb_binder& b) { b.i64(cl->id); }) != 0)
    return -1;
  for (size_t i = 0; i < cl->identities.size(); ++i) {
    const identity& m = cl->identities[i];
    OVLOG_DEBUG("saving collection 0x%016llx id[%d] (%s (auth token size %d)\n",
                static_cast<ull>(cl->id), static_cast<int>(i), m.name().c_str(),
                static_cast<int>(m.auth_token.size()));
    static const uint8_t kEmpty = 0;
    if (iidb_run_stmt(ovd, kSidSaveMember, [&](iidb_binder& b) {
          b.i64(cl->id);
          // Each member row repeats the same change id, and the load takes it from the first row,
          // so an empty member list stores none.
          b.i64(cl->member_change_id);
          b.i64(m.rights);
          b.i64(m.type);
          b.i32(static_cast<int>(m.user_id.size()));
          b.blob(m.user_id.empty() ? &kEmpty : m.user_id.data(),
                 static_cast<int>(m.user_id.size()));
          // This is the length of the readable token, while the blob after it is the protected
          // form and may differ in size. The load goes by the blob itself.
          b.i32(static_cast<int>(m.auth_token.size()));
          b.blob(tokens[i].data(), static_cast<int>(tokens[i].size()));
        }) != 0)
      return -1;  // the group rolls back: the old rows stay
  }
  return group.keep();
}

int iidb_update_collection_info(ovd_state* ovd, const collection_info* cl, int flags) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, flags);
  iidb_write_group group(ovd);
  if (!group.ok()) return -1;
  if (iidb_run_stmt(ovd, kSidInsertCollectionId, [&](iidb_binder& b) { b.i64(cl->id); }) != 0 ||
      iidb_run_stmt(ovd, kSidSetCollectionInfo, [&](iidb_binder& b) {
        b.text(cl->name.c_str());
        b.i64(cl->flags);
        b.i64(cl->id);
      }) != 0 ||
      save_collection_member_list_unsafe(ovd, cl) != 0)
    return -1;
  if (group.keep() != 0) return -1;
  // Counted only after the group is kept, because counting may commit, and a commit must not fall
  // inside an open group.
  return iidb_count_write_unsafe(ovd);
}

// Also runs as a hook of flush_db, just before the commit. Without this_peer there is nothing to
// save and that is a success.
int iidb_update_local_collection_knowledge(ovd_state* ovd) {
  if (ovd->this_peer == nullptr) return 0;
  // The entries are copied under the knowledge locks and written after those are released, so no
  // knowledge lock is held during db work.
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> rows;
  {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    const knowledge_set& set = ovd->this_peer->col_knowledge;
    if (debug_on()) {
      char buf[1024];
      describe_collection_knowledge(buf, sizeof buf, &set);
      OVLOG_DEBUG("saving %s\n", buf);
    }
    for (const knowledge_entry& e : set.entries) {
      std::lock_guard<std::mutex> kg(*e.kv.lock);
      rows.emplace_back(e.collection_id, e.kv.entries);
    }
  }
  int rc = 0;
  for (const auto& [cl_id, entries] : rows) {
    if (write_knowledge_row(ovd, cl_id, entries) != 0) {
      // One failed row does not stop the others: they are still written, and the result is -1 at
      // the end.
      rc = -1;
      continue;
    }
    iidb_count_write_unsafe(ovd);
  }
  return rc;
}

int iidb_insert_collection_rank(ovd_state* ovd, uint16_t peer_alias, uint64_t collection_id,
                                int flags) {
  iidb_lock_guard g(ovd, flags);
  if (iidb_run_stmt(ovd, kSidInsertRank, [&](iidb_binder& b) {
        b.i32(peer_alias);
        b.i64(collection_id);
      }) != 0)
    return -1;
  // The count may trigger a commit, so -1 here can also mean that the insert worked and the commit
  // failed. The same holds for the updates below.
  return iidb_count_write_unsafe(ovd);
}

int iidb_update_collection_rank(ovd_state* ovd, uint16_t peer_alias, uint64_t collection_id,
                                uint64_t local_rank, int flags) {
  OVLOG_DEBUG("updating peer 0x%04x collection rank for 0x%016llx w/local rank %llu\n",
              peer_alias, static_cast<ull>(collection_id), static_cast<ull>(local_rank));
  iidb_lock_guard g(ovd, flags);
  if (iidb_run_stmt(ovd, kSidSetRank, [&](iidb_binder& b) {
        b.i64(local_rank);
        b.i32(peer_alias);
        b.i64(collection_id);
      }) != 0)
    return -1;
  return iidb_count_write_unsafe(ovd);
}

int iidb_update_collection_knowledge(ovd_state* ovd, uint16_t peer_alias, uint64_t collection_id,
                                     const knowledge* kv, int flags) {
  // The copy lets the knowledge lock go before the db lock is taken. The debug text is made from
  // kv afterwards and may already show newer entries than the ones saved.
  std::vector<uint64_t> entries;
  {
    std::lock_guard<std::mutex> kg(*kv->lock);
    entries = kv->entries;
  }
  if (debug_on()) {
    char buf[512];
    describe_knowledge(buf, sizeof buf, kv);
    OVLOG_DEBUG("updating peer 0x%04x collection knowledge for 0x%016llx to %s\n", peer_alias,
                static_cast<ull>(collection_id), buf);
  }
  const std::vector<uint8_t> blob = iidb_knowledge_blob(entries);
  static const uint8_t kEmpty = 0;
  iidb_lock_guard g(ovd, flags);
  if (iidb_run_stmt(ovd, kSidSetRankKnowledge, [&](iidb_binder& b) {
        b.i32(static_cast<int>(entries.size()));
        b.blob(blob.empty() ? &kEmpty : blob.data(), static_cast<int>(blob.size()));
        b.i32(peer_alias);
        b.i64(collection_id);
      }) != 0)
    return -1;
  return iidb_count_write_unsafe(ovd);
}

int load_collection_members_unsafe(ovd_state* ovd, collection_info* cl) {
  iidb_stmt_use s(ovd, kSidSelectMembers);
  if (!s) return -1;
  iidb_binder b(s.get());
  b.i64(cl->id);
  if (!b.ok()) return -1;
  // Members gather here and replace cl->identities only after the last row, so a failed read
  // leaves the old list in place.
  std::vector<identity> members;
  for (;;) {
    const int rc = iidb_step_row(s.get());
    if (rc == ENOENT) break;
    if (rc != 0) return -1;
    if (members.empty()) cl->member_change_id = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
    // The check comes before the row is read: with 300 rows the first 256 are kept, the 257th logs
    // and ends the loop, and the result is still 0.
    if (members.size() == static_cast<size_t>(kMaxCollectionMembers)) {
      OVLOG_ERR("too many identities for collection-id 0x%016llx\n", static_cast<ull>(cl->id));
      break;
    }
    identity m;
    m.rights = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1));
    m.type = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2));
    m.user_id = iidb_column_bytes(s.get(), 4);
    const std::vector<uint8_t> stored = iidb_column_bytes(s.get(), 6);
    const int prc = dataprotect_unprotect_stored(stored.data(), stored.size(), &m.auth_token,
                                                 nullptr, key_dir(ovd));
    if (prc != kDataProtectOk) {
      // Without its secret the member is useless, and dropping it would lose the stored row.
      OVLOG_ERR("can't read the auth token of '%s' in collection 0x%016llx (%d)\n",
                m.name().c_str(), static_cast<ull>(cl->id), prc);
      return -1;
    }
    members.push_back(std::move(m));
  }
  cl->identities = std::move(members);
  return 0;
}

int load_collection_info_unsafe(ovd_state* ovd) {
  // The rows are read first: adding a collection writes its rows again.
  std::vector<collection_row> rows;
  {
    iidb_stmt_use s(ovd, kSidSelectCollections);
    if (!s) return -1;
    for (;;) {
      const int rc = iidb_step_row(s.get());
      if (rc == ENOENT) break;
      if (rc != 0) return -1;
      collection_row r;
      r.id = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
      // SQLite's text pointer is valid only until the next step, so the name is copied. A NULL
      // name is replaced by the id in hex, since building a string from null is undefined.
      if (name == nullptr) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<ull>(r.id));
        OVLOG_ERR("collection id 0x%016llx has a NULL name!\n", static_cast<ull>(r.id));
        r.name = buf;
      } else {
        r.name = name;
      }
      r.flags = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2));
      r.knowledge_len = sqlite3_column_int(s.get(), 3);
      r.knowledge = iidb_column_bytes(s.get(), 4);
      rows.push_back(std::move(r));
    }
  }
  for (const collection_row& r : rows) {
    if (!r.knowledge.empty() && ovd->this_peer != nullptr) {
      std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
      knowledge_entry* e = get_collection_knowledge(&ovd->this_peer->col_knowledge, r.id, 1);
      if (e == nullptr) return -1;
      e->flags = r.flags;
      // Takes whole entries only, and no more than the row claims: a 20-byte blob with a length of
      // 3 gives min(20 / 8, 3) = 2. A negative length counts as 0.
      const size_t n = std::min(r.knowledge.size() / 8,
                                static_cast<size_t>(r.knowledge_len > 0 ? r.knowledge_len : 0));
      for (size_t i = 0; i < n; ++i)
        update_knowledge(&e->kv, iidb_knowledge_blob_entry(&r.knowledge[i * 8]));
    }
    collection_info rec;
    rec.id = r.id;
    rec.name = r.name;
    rec.flags = r.flags;
    if (load_collection_members_unsafe(ovd, &rec) != 0) {
      OVLOG_ERR("could not add collection info for cl_id 0x%016llx (ret: %d/%s)!\n",
                static_cast<ull>(r.id), -1, "members unreadable");
      return -1;
    }
    // The knowledge lock is released by now, because add_collection writes to the db. For a row
    // that is already listed (EEXIST) the knowledge above has been merged all the same.
    const int rc = add_collection(ovd, rec, IIDB_LOCK_HELD, 1);
    if (rc == 0) {
      OVLOG_DEBUG("added collection info: 0x%016llx %s flags 0x%x (num identities: %d)\n",
                  static_cast<ull>(rec.id), rec.name.c_str(), rec.flags,
                  static_cast<int>(rec.identities.size()));
    } else if (rc != EEXIST) {
      OVLOG_ERR("could not add collection info for cl_id 0x%016llx (ret: %d/%s)!\n",
                static_cast<ull>(r.id), rc, std::strerror(rc));
      return -1;
    }
  }
  return 0;
}

int iidb_load_collection_info(ovd_state* ovd) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, 0);
  return load_collection_info_unsafe(ovd);
}

int iidb_clear_collection(ovd_state* ovd, const collection_info* cl, int flags) {
  if (!ovd->db) return -1;
  iidb_lock_guard g(ovd, flags);
  // Members, ranks and the tombstone change together or not at all. Only the db is touched: cl and
  // the list in memory stay as they are.
  iidb_write_group group(ovd);
  if (!group.ok()) return -1;
  if (iidb_run_stmt(ovd, kSidDeleteMembers, [&](iidb_binder& b) { b.i64(cl->id); }) != 0 ||
      iidb_run_stmt(ovd, kSidDeleteRanks, [&](iidb_binder& b) { b.i64(cl->id); }) != 0 ||
      iidb_run_stmt(ovd, kSidTombstoneCollection, [&](iidb_binder& b) {
        b.i64(cl->id);
        b.text(cl->name.c_str());
        b.i64(kCollectionTombstone);
      }) != 0)
    return -1;
  if (group.keep() != 0) return -1;
  return iidb_count_write_unsafe(ovd);
}

}  // namespace ovd
