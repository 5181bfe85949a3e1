// A fake table of the services peers, identities and collections call, recording every call; and
// a daemon state with this device's record, for the tests of those modules.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_test_util.h"
#include "support/temp_dir.h"
#include "sync/collection.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/peer_services.h"

namespace ovd::testing {

// A single instance is shared by the fake services below. Their lambdas capture nothing, so a test
// can steer and observe them only through these fields.
struct fake_peer_world {
  std::mutex mu;
  int publish_identity = 0;
  int unpublish_identity = 0;
  int publish_collection = 0;
  int withdraw_collection = 0;
  int clear_sent = 0;
  int notify_config = 0;
  std::vector<std::string> published_names;
  // Peer rows: this device's aliases by uuid, the uuids of other maps' entries, names.
  std::map<std::string, uint16_t> aliases;
  // The key is (owner, remote alias): the entry {2, 3} holds the uuid of the device that peer 2
  // calls its alias 3. The value is 16 raw bytes, as uuid_key makes them.
  std::map<std::pair<uint16_t, uint16_t>, std::string> map_uuids;
  int insert_alias_calls = 0;
  int insert_peer_result = 0;  // what insert_peer answers
  int select_uuid_result = 0;  // a non-zero value is answered instead of a row

  // The world is static and outlives each test, so a field missing here would carry its value into
  // the next test. A new field needs its line in this list.
  void reset() {
    std::lock_guard<std::mutex> g(mu);
    publish_identity = unpublish_identity = publish_collection = withdraw_collection = 0;
    clear_sent = notify_config = insert_alias_calls = 0;
    insert_peer_result = select_uuid_result = 0;
    published_names.clear();
    aliases.clear();
    map_uuids.clear();
    names.clear();
  }
  std::map<std::string, std::string> names;  // computer names by uuid
};

// The object is built on the first call. Because the function is inline, the sources that include
// this header and are linked together get the same object.
inline fake_peer_world& fake_world() {
  static fake_peer_world w;
  return w;
}

// Takes exactly 16 bytes by range, so zero bytes inside a uuid are kept. The result is a map key
// and not printable text.
inline std::string uuid_key(const uint8_t* uuid) { return std::string(uuid, uuid + 16); }

// Starts from the default table and replaces entries one by one, so a service that is not replaced
// here still runs its default code.
inline peer_services fake_peer_services() {
  peer_services s = peer_default_services();
  // The alias is written in both outcomes: 0 together with result 1 means no row, while a found
  // alias comes with result 0.
  s.select_alias = [](ovd_state*, const uint8_t* uuid, uint16_t* alias) {
    std::lock_guard<std::mutex> g(fake_world().mu);
    auto it = fake_world().aliases.find(uuid_key(uuid));
    *alias = it == fake_world().aliases.end() ? 0 : it->second;
    return *alias != 0 ? 0 : 1;
  };
  // A second call for the same uuid overwrites its alias, so the table alone can't show a
  // duplicate insert. The call counter can.
  s.insert_alias = [](ovd_state*, const uint8_t* uuid, uint16_t alias, int) {
    std::lock_guard<std::mutex> g(fake_world().mu);
    ++fake_world().insert_alias_calls;
    fake_world().aliases[uuid_key(uuid)] = alias;
    return 0;
  };
  s.insert_peer = [](ovd_state*, uint16_t, int) { return fake_world().insert_peer_result; };
  s.add_flags_to_all_peers = [](ovd_state*, int) { return 0; };
  s.select_uuid = [](ovd_state*, uint16_t owner, uint16_t remote, uint8_t* uuid, int) {
    std::lock_guard<std::mutex> g(fake_world().mu);
    // The forced result is tested before the lookup, so it wins even when a matching row exists.
    if (fake_world().select_uuid_result != 0) return fake_world().select_uuid_result;
    auto it = fake_world().map_uuids.find({owner, remote});
    if (it == fake_world().map_uuids.end()) return 1;
    // Reads 16 bytes whatever the stored length, so a test must fill map_uuids with full uuids.
    // When there is no row, the buffer is left untouched.
    std::memcpy(uuid, it->second.data(), 16);
    return 0;
  };
  s.set_peer_name = [](ovd_state*, const uint8_t* uuid, const char* name) {
    std::lock_guard<std::mutex> g(fake_world().mu);
    fake_world().names[uuid_key(uuid)] = name;
    return 0;
  };
  // An unknown uuid answers -1 and leaves buf as it was. A name that is too long is cut to size -
  // 1 characters and terminated.
  s.get_peer_name = [](ovd_state*, const uint8_t* uuid, char* buf, size_t size, int) {
    std::lock_guard<std::mutex> g(fake_world().mu);
    auto it = fake_world().names.find(uuid_key(uuid));
    if (it == fake_world().names.end()) return -1;
    std::snprintf(buf, size, "%s", it->second.c_str());
    return 0;
  };
  s.save_local_state = [](ovd_state*, uint64_t, uint64_t, uint64_t, uint16_t) { return 0; };
  s.publish_identity = [](ovd_state*, const identity& id) {
    std::lock_guard<std::mutex> g(fake_world().mu);
    ++fake_world().publish_identity;
    fake_world().published_names.push_back(id.name());
    return 0;
  };
  s.unpublish_identity = [](ovd_state*, const identity&) {
    ++fake_world().unpublish_identity;
    return 0;
  };
  s.publish_collection_identities = [](const collection_info*, ovd_state*) {
    ++fake_world().publish_collection;
    return 0;
  };
  s.withdraw_collection_identities = [](const char*, uint32_t, ovd_state*, const identity*) {
    ++fake_world().withdraw_collection;
    return 0;
  };
  s.clear_sent_identities_on_peers = [](peer_state*) {
    ++fake_world().clear_sent;
    return 0;
  };
  s.notify_config_activity = [](ovd_state*) {
    ++fake_world().notify_config;
    return 0;
  };
  return s;
}

// A uuid whose bytes are all b.
inline std::vector<uint8_t> uuid_of(uint8_t b) { return std::vector<uint8_t>(16, b); }

// The alias takes the top 16 bits and the counter the low 48: id(3, 0x10) is 0x0003000000000010. A
// counter of 2^48 or more would run into the alias bits.
inline constexpr uint64_t id(uint16_t alias, uint64_t counter) {
  return (static_cast<uint64_t>(alias) << 48) | counter;
}

// A daemon state whose this_peer has alias 1, with the fake services in place.
class PeerWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_world().reset();
    services_ = fake_peer_services();
    peer_set_services(&services_);
    // The byte 0xAA leaves room on both sides, so tests can add peers whose uuids sort below ours
    // (0x11) or above it (0xEE).
    me_ = add_peer(1, 0xAA);
    me_->flags |= kPeerMe;
    ovd_.this_peer = me_;
    // New aliases are counted on from this value, so the first one handed out in a plain PeerWorld
    // is 2.
    ovd_.max_peer_id = 1;
    init_id_counters(&ovd_, 1);
  }
  void TearDown() override {
    ovd_.this_peer = nullptr;
    peer_set_services(nullptr);
  }
  // A record in the list with that alias and a uuid of bytes b.
  peer_state* add_peer(uint16_t alias, uint8_t b) {
    // The list takes over the record and the caller gets a borrowed pointer. max_peer_id is not
    // raised here, so a test that goes on to create aliases sets it itself.
    peer_state_ptr p = create_peer_state(&ovd_);
    p->alias = alias;
    std::memset(p->uuid, b, 16);
    return append_peer(&ovd_, std::move(p));
  }
  // The user length counts the terminating zero and the token length does not. A failed assertion
  // leaves only this helper, and the calling test goes on.
  static void give_identity(peer_state* p, const char* user, const char* token,
                            uint32_t rights = 0) {
    ASSERT_EQ(add_identity_to_peer(p, kIdentityPassword, rights, user,
                                   static_cast<uint32_t>(std::strlen(user) + 1), token,
                                   static_cast<uint32_t>(std::strlen(token)), nullptr, nullptr),
              0);
  }

  peer_services services_{};
  ovd_state ovd_;
  peer_state* me_ = nullptr;
};

// PeerWorld on a real item-info db, with the data-protection key in the test's folder.
class PeerDbWorld : public PeerWorld {
 protected:
  void SetUp() override {
    PeerWorld::SetUp();
    // Set before the open, so that the db code finds the folder from its first use.
    ovd_.data_protection_dir = dir_.sub("keys");
    ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // A test or a failed SetUp can leave no open db, hence the check.
    if (ovd_.db) iidb_close(&ovd_);
    PeerWorld::TearDown();
  }
  int exec(const std::string& sql) { return db_exec(&ovd_, sql); }
  long long query(const std::string& sql) { return db_query_int(&ovd_, sql); }
  // Closes the db and opens it again, with the lists of a new start.
  void reopen() {
    // The in-memory collections and our knowledge are emptied between close and open, so what a
    // test finds there afterwards was loaded from the db. The peer records stay, and so does me_.
    ASSERT_EQ(iidb_close(&ovd_), 0);
    ovd_.collections.clear();
    me_->col_knowledge.entries.clear();
    ASSERT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
  }
  static identity member(const char* user, const std::string& token, uint32_t rights = 0) {
    identity id;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(make_identity(&id, kIdentityPassword, rights, user,
                            static_cast<uint32_t>(std::strlen(user) + 1), token.data(),
                            static_cast<uint32_t>(token.size()), nullptr, nullptr),
              0);
    return id;
  }
  static collection_info record(uint64_t cl_id, const char* name, uint32_t flags = 0) {
    collection_info c;
    c.id = cl_id;
    c.name = name;
    c.flags = flags;
    return c;
  }

  // Destroyed before the base's ovd_, since members of a derived class go first. The db therefore
  // has to be closed in TearDown, while its folder still exists.
  TempDir dir_;
};

}  // namespace ovd::testing
