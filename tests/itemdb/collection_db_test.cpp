/*
 * Saves collections, their members, ranks and knowledge through the daemon's calls, then checks
 * what a reopened database gives back and what the tables really hold. Most tests follow one path:
 * saved() puts a collection in the list and the database, the test changes it, and reload()
 * reopens the database and fills the list from the rows. Raw SQL stands in where the normal calls
 * would not produce the row, such as a NULL name or a damaged token. The in-memory list is changed
 * under collections_lock and written back with iidb_update_collection_info.
 */
#include "itemdb/collection_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/collection.h"
#include "sync/peer_fakes.h"

namespace ovd {
namespace {

using testing::id;
using testing::PeerDbWorld;

// id() puts the first number above bit 48 and the second below it: id(1, 0x50) is
// 0x0001000000000050, the form the log messages show.
constexpr uint64_t kA = id(1, 0x50);
constexpr uint64_t kB = id(1, 0x60);

class CollectionRows : public PeerDbWorld {
 protected:
  // A collection with members (user, token) saved through the list.
  collection_info* saved(uint64_t cl_id, const char* name,
                         std::vector<std::pair<const char*, const char*>> members) {
    // record() makes the collection without these members; they are added here because
    // add_collection writes the rows from what the record holds.
    collection_info rec = record(cl_id, name, kCollectionSyncEnabled);
    rec.member_change_id = id(1, 0x77);
    for (auto& [user, token] : members) rec.identities.push_back(member(user, token, 0x1));
    EXPECT_EQ(add_collection(&ovd_, rec, 0, 1), 0);
    return collection_by_id(&ovd_, cl_id);
  }
  std::vector<std::string> member_names(uint64_t cl_id) {
    std::vector<std::string> out;
    // A collection that is not in the list gives an empty vector, the same as one without members.
    const collection_info* cl = collection_by_id(&ovd_, cl_id);
    if (cl != nullptr)
      for (const identity& m : cl->identities) out.push_back(m.name());
    return out;
  }
  void reload() {
    reopen();
    // A failed ASSERT here leaves only reload(), not the test that called it, so the checks after
    // it still run.
    ASSERT_EQ(iidb_load_collection_info(&ovd_), 0);
  }
};

TEST_F(CollectionRows, SavedCollectionComesBackWithMembersAndKnowledge) {
  saved(kA, "docs", {{"ann", "T1-secret"}, {"bob", "T2-secret"}});
  {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    knowledge_entry* e = get_collection_knowledge(&me_->col_knowledge, kA, 0);
    // The ids go in out of order and are expected back ascending: 7, 2, 5 becomes 2, 5, 7 by their
    // upper part.
    for (uint64_t c : {id(7, 3), id(2, 9), id(5, 1)}) update_knowledge(&e->kv, c);
  }
  ASSERT_EQ(iidb_flush(0, &ovd_), 0);  // the commit saves the local knowledge
  reload();

  const collection_info* cl = collection_by_id(&ovd_, kA);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl->name, "docs");
  EXPECT_EQ(cl->flags, kCollectionSyncEnabled);
  EXPECT_EQ(cl->member_change_id, id(1, 0x77));
  ASSERT_EQ(cl->identities.size(), 2u);
  EXPECT_EQ(member_names(kA), (std::vector<std::string>{"ann", "bob"}));
  // The token comes back as exactly its nine characters, with no closing zero byte.
  EXPECT_EQ(cl->identities[1].auth_token, (std::vector<uint8_t>{'T', '2', '-', 's', 'e', 'c',
                                                                  'r', 'e', 't'}));
  EXPECT_EQ(cl->identities[0].rights, 0x1u);
  EXPECT_EQ(cl->identities[0].type, kIdentityPassword);
  const knowledge_entry* e = get_collection_knowledge(&me_->col_knowledge, kA, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kv.entries, (std::vector<uint64_t>{id(2, 9), id(5, 1), id(7, 3)}));
  EXPECT_EQ(e->flags, kCollectionSyncEnabled);
}

TEST_F(CollectionRows, RemovedMemberStaysGoneAfterSaveAndReload) {
  collection_info* cl = saved(kA, "docs", {{"ann", "T1"}, {"bob", "T2"}});
  {
    std::lock_guard<std::mutex> g(ovd_.collections_lock);
    cl->identities.erase(cl->identities.begin());  // ann's access is revoked
  }
  // Saving must also drop rows whose member has left the list. If it only added or updated rows,
  // ann would be back after the reload and have access again.
  ASSERT_EQ(iidb_update_collection_info(&ovd_, cl, 0), 0);
  reload();
  EXPECT_EQ(member_names(kA), std::vector<std::string>{"bob"});
}

TEST_F(CollectionRows, NoTokenIsReadableInTheFile) {
  saved(kA, "docs", {{"ann", "Plain-Token-4711"}});
  // The database is closed before its file is read as plain bytes, so that the saved rows are in
  // the file. Finding the name "docs" shows that; without it, a missing token would prove nothing.
  ASSERT_EQ(iidb_close(&ovd_), 0);
  const std::string bytes = testing::read_file(dir_.sub("item-info.db"));
  ASSERT_NE(bytes.find("docs"), std::string::npos) << "the file was read";
  EXPECT_EQ(bytes.find("Plain-Token-4711"), std::string::npos);
  ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
  // Loading again shows that the protected token can still be turned back into a usable one.
  EXPECT_EQ(iidb_load_collection_info(&ovd_), 0);
}

TEST_F(CollectionRows, TokenThatCannotBeProtectedLeavesTheOldRows) {
  collection_info* cl = saved(kA, "docs", {{"ann", "T1"}, {"bob", "T2"}});
  const std::string keys = ovd_.data_protection_dir;
  dir_.write_file("not-a-folder", "x");
  // The path leads through a regular file, so no folder can be created below it.
  ovd_.data_protection_dir = dir_.sub("not-a-folder/keys");  // no key can be read or made there
  {
    std::lock_guard<std::mutex> g(ovd_.collections_lock);
    cl->identities.erase(cl->identities.begin());
    cl->identities.push_back(member("carl", "T3"));
  }
  testing::LogCapture log;
  EXPECT_EQ(iidb_update_collection_info(&ovd_, cl, 0), -1);
  // The list is now bob, carl. The save fails at its first member, before carl is reached.
  EXPECT_TRUE(log.contains("can't protect the auth token of 'bob'"));
  // The count alone can't tell old rows from new ones, since both lists have two members. The
  // names read after the reload decide it: ann is back and carl is not there.
  EXPECT_EQ(query("select count(*) from collection_member where cl_id = " +
                  std::to_string(kA) + ";"),
            2);
  // The stored tokens were protected with keys from this folder, so it must be set again before
  // they are read.
  ovd_.data_protection_dir = keys;
  reload();
  EXPECT_EQ(member_names(kA), (std::vector<std::string>{"ann", "bob"}));
}

TEST_F(CollectionRows, ClearedCollectionIsANamedTombstoneWithNothingElse) {
  saved(kA, "docs", {{"ann", "T1"}});
  ASSERT_EQ(iidb_insert_collection_rank(&ovd_, 2, kA, 0), 0);
  ASSERT_EQ(iidb_flush(0, &ovd_), 0);
  ASSERT_GT(query("select knowledge_len from collection where cl_id = " + std::to_string(kA)), -1);
  ASSERT_EQ(remove_collection(&ovd_, kA), 0);
  const std::string where = " where cl_id = " + std::to_string(kA) + ";";
  // The row itself stays, with its name and the tombstone flag as its whole state; knowledge,
  // members and ranks must be gone.
  EXPECT_EQ(query("select flags from collection" + where), kCollectionTombstone);
  EXPECT_EQ(query("select count(*) from collection where name = 'docs';"), 1);
  EXPECT_EQ(query("select count(*) from collection where knowledge is not null and cl_id = " +
                  std::to_string(kA)),
            0);
  EXPECT_EQ(query("select count(*) from collection_member" + where), 0);
  // This table calls the collection's column col_id, where the other two say cl_id.
  EXPECT_EQ(query("select count(*) from collection_ranks where col_id = " + std::to_string(kA)),
            0);
}

TEST_F(CollectionRows, AtMost256MembersAreRead) {
  ASSERT_EQ(exec("insert into collection(cl_id, name, flags) values (" + std::to_string(kA) +
                 ", 'big', 8);"),
            SQLITE_OK);
  // Rows written before tokens were protected are read as they are.
  for (int i = 0; i < 300; ++i) {
    std::string user = "u" + std::to_string(i);
    // The stored name length counts the closing zero byte, so "u0" has length 3. The token x'4142'
    // is the two bytes "AB".
    ASSERT_EQ(exec("insert into collection_member values (" + std::to_string(kA) + ", 5, 1, 1, " +
                   std::to_string(user.size() + 1) + ", cast('" + user + "' as blob) || x'00', 2, x'4142');"),
              SQLITE_OK);
  }
  testing::LogCapture log;
  ASSERT_EQ(iidb_load_collection_info(&ovd_), 0);
  const collection_info* cl = collection_by_id(&ovd_, kA);
  ASSERT_NE(cl, nullptr);
  // The load succeeds although 44 of the 300 rows are left out; the log line is the only sign of
  // it.
  EXPECT_EQ(cl->identities.size(), 256u);
  EXPECT_EQ(cl->identities[0].auth_token, (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_TRUE(log.contains("too many identities for collection-id 0x0001000000000050"));
}

TEST_F(CollectionRows, ListedCollectionIsSkippedAndTheLoadGoesOn) {
  saved(kA, "docs", {{"ann", "T1"}});
  // There is no reopen here, so kA is still in the list when the load meets its row. With kB and 7
  // that makes three collections, not four.
  ASSERT_EQ(exec("insert into collection(cl_id, name, flags) values (" + std::to_string(kB) +
                 ", 'more', 0), (7, null, 0);"),
            SQLITE_OK);
  testing::LogCapture log;
  ASSERT_EQ(iidb_load_collection_info(&ovd_), 0);
  EXPECT_EQ(ovd_.collections.size(), 3u);
  EXPECT_EQ(member_names(kA), std::vector<std::string>{"ann"});
  ASSERT_NE(collection_by_id(&ovd_, 7), nullptr);
  // A NULL name is replaced by the id as 0x and 16 hex digits.
  EXPECT_EQ(collection_by_id(&ovd_, 7)->name, "0x0000000000000007");
  EXPECT_TRUE(log.contains("collection id 0x0000000000000007 has a NULL name!"));
}

TEST_F(CollectionRows, LoadThatStopsOnAnErrorFails) {
  saved(kA, "docs", {{"ann", "T1"}});
  // A protected token that was damaged.
  ASSERT_EQ(exec("update collection_member set auth_token = x'00F54450010102030405060708090a0b0c"
                 "0d0e0f101112131415161718191a1b1c1d1e1f';"),
            SQLITE_OK);
  // reopen() is used instead of reload(), which would assert that the load succeeds.
  reopen();
  testing::LogCapture log;
  EXPECT_EQ(iidb_load_collection_info(&ovd_), -1);
  EXPECT_TRUE(log.contains("could not add collection info for cl_id 0x0001000000000050"));
  EXPECT_EQ(query("select count(*) from collection_member;"), 1) << "the stored row is kept";
}

TEST_F(CollectionRows, PeerRanksAndKnowledgeRows) {
  ASSERT_EQ(iidb_insert_collection_rank(&ovd_, 3, kA, 0), 0);
  EXPECT_EQ(iidb_insert_collection_rank(&ovd_, 3, kA, 0), -1) << "one row per peer and collection";
  ASSERT_EQ(iidb_update_collection_rank(&ovd_, 3, kA, 42, 0), 0);
  knowledge kv;
  update_knowledge(&kv, id(2, 0x0102));
  update_knowledge(&kv, id(4, 0x0A));
  ASSERT_EQ(iidb_update_collection_knowledge(&ovd_, 3, kA, &kv, 0), 0);
  const std::string where = " from collection_ranks where peer_id = 3 and col_id = " +
                            std::to_string(kA) + ";";
  EXPECT_EQ(query("select local_rank" + where), 42);
  // The length counts change ids, not bytes: 2 for a blob of 16 bytes.
  EXPECT_EQ(query("select knowledge_len" + where), 2);
  EXPECT_EQ(query("select knowledge = x'020100000000020000000a0000000000040000'" + where), 0)
      << "sanity: a wrong blob compares unequal";
  // id(2, 0x0102) is 0x0002000000000102, stored lowest byte first as 02 01 00 00 00 00 02 00;
  // id(4, 0x0A) follows as 0a 00 00 00 00 00 04 00.
  EXPECT_EQ(query("select knowledge = x'02010000000002000a00000000000400'" + where), 1)
      << "8-byte little-endian change ids in vector order";
}

}  // namespace
}  // namespace ovd
