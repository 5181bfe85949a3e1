/*
 * Exercises the collection API on the item database and paths map of the base fixture, with the
 * peer services and the signal replaced by fakes. SetUp gives this device a peer with one password
 * identity; the tests build a configuration dictionary, pass it through set() and compare the
 * collection record, the stored items and the dictionaries handed back. Several finish with
 * locks_free(), since a request that kept a lock would block the next one. The last test runs an
 * update and a delete on two threads and stops the update halfway to check their order.
 */
#include "daemon/collection_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "itemdb/collection_db.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/item.h"
#include "platform/omnivel/ipc_value.h"
#include "port/xattr.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "sync/collection.h"
#include "sync/knowledge.h"
#include "sync/peer_fakes.h"
#include "tracking/paths_map_fixture.h"

namespace ovd {
namespace {

using basalt::BSArray;
using basalt::BSDictionary;
using basalt::BSString;
using testing::owned_item;

// At file level, like the counters below, because the services are plain function pointers that
// cannot carry a fixture. SetUp resets them, as they outlive a test.
std::vector<int> g_signals;
// Counted from the request's thread and from a concurrent delete alike.
std::atomic<int> g_published{0};
std::atomic<int> g_config_notes{0};
// Records the signal instead of raising it: a real SIGINT would by default end the test process.
int record_signal(int sig) {
  g_signals.push_back(sig);
  return 0;
}

// A value made here and released at the end of the test.
struct held {
  basalt::BSTypeRef v = nullptr;
  explicit held(basalt::BSTypeRef value) : v(value) {}
  // Not copyable, since two owners of one reference would release it twice.
  held(const held&) = delete;
  held& operator=(const held&) = delete;
  ~held() {
    if (v != nullptr) basalt::bs_release(v);
  }
};

BSDictionary* dict() {
  return basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                              basalt::BSCallbacks::kValues);
}
void put_str(BSDictionary* d, const BSString* key, const std::string& text) {
  BSString* s = basalt::bs_string_create_with_cstring(nullptr, text.c_str());
  // The dictionary takes its own reference, so the one made here is given back. The helpers below
  // follow the same pattern.
  basalt::bs_dictionary_set_value(d, key, s);
  basalt::bs_release(s);
}
void put_num(BSDictionary* d, const BSString* key, int64_t n) {
  auto* v = omnivel::sr_number_create_i64(n);
  basalt::bs_dictionary_set_value(d, key, v);
  basalt::bs_release(v);
}
void put_paths(BSDictionary* d, const std::vector<std::string>& paths) {
  BSArray* a = basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  for (const std::string& p : paths) {
    BSString* s = basalt::bs_string_create_with_cstring(nullptr, p.c_str());
    basalt::bs_array_append_value(a, s);
    basalt::bs_release(s);
  }
  basalt::bs_dictionary_set_value(d, kOVCollectionIncludedPaths(), a);
  basalt::bs_release(a);
}
// Makes the users value: a dictionary from user name to identity dictionary. The rights of 3 come
// back in the membership test with one more bit set.
void put_user(BSDictionary* d, const char* user) {
  BSDictionary* users = dict();
  BSDictionary* id = dict();
  put_num(id, basalt::bs_string_constant("type"), kIdentityPassword);
  put_num(id, basalt::bs_string_constant("rights"), 3);
  put_str(id, basalt::bs_string_constant("userID"), user);
  put_str(id, basalt::bs_string_constant("secret"), "s3cret");
  basalt::bs_dictionary_set_value(users, basalt::bs_string_constant(user), id);
  basalt::bs_dictionary_set_value(d, kOVCollectionUsers(), users);
  basalt::bs_release(id);
  basalt::bs_release(users);
}
int64_t num(const BSDictionary* d, const BSString* key) {
  const omnivel::SRNumber* n = omnivel::sr_number_cast(basalt::bs_dictionary_get_value(d, key));
  // -1 stands for a missing key, a value that is no number and a failed conversion, so a check for
  // a count of 0 cannot pass on an absent key.
  int64_t v = -1;
  if (n == nullptr || !omnivel::sr_number_get_i64(n, &v)) return -1;
  return v;
}

class CollectionApiTest : public testing::PathsMapTest {
 protected:
  // Asks for the named fields only; a test that changes another field of the item has to extend
  // the mask.
  int update_item(item_info* ii) {
    return iidb_update_item(&ovd_, ii, kFieldSize | kFieldState | kFieldMemberships | kFieldRootId,
                            0);
  }
  void SetUp() override {
    PathsMapTest::SetUp();
    testing::fake_world().reset();
    peer_services_ = testing::fake_peer_services();
    g_published = 0;
    g_config_notes = 0;
    peer_services_.publish_collection_identities = [](const collection_info*, ovd_state*) {
      ++g_published;
      return 0;
    };
    peer_services_.notify_config_activity = [](ovd_state*) {
      ++g_config_notes;
      return 0;
    };
    // Installed before the first peer is made, so that making it and adding its identity already
    // run against the fakes.
    peer_set_services(&peer_services_);
    peer_state_ptr p = create_peer_state(&ovd_);
    p->alias = 1;
    std::memset(p->uuid, 0xAA, 16);
    p->flags |= kPeerMe;
    // The state takes over ownership of the peer; me_ and this_peer are plain pointers that last
    // as long as the state keeps it.
    me_ = append_peer(&ovd_, std::move(p));
    ovd_.this_peer = me_;
    ovd_.data_protection_dir = base_ + "/keys";
    // The identity that a configuration without users falls back on; one test removes it to reach
    // the refusal.
    ASSERT_EQ(add_identity_to_peer(me_, kIdentityPassword, 0, "me", 3, "tok", 3, nullptr, nullptr),
              0);
    g_signals.clear();
    // Starts from the default table, so only the signal is replaced and the rest of the API runs
    // as usual.
    collection_api_services s = collection_api_default_services();
    s.raise_signal = record_signal;
    collection_api_set_services(&s);
  }
  void TearDown() override {
    collection_api_set_services(nullptr);
    // Cleared before the base fixture takes the state down, so no pointer to the peer is left
    // behind.
    ovd_.this_peer = nullptr;
    peer_set_services(nullptr);
    PathsMapTest::TearDown();
  }

  // A configuration: id and name, the roots and flags; users unless no_users.
  BSDictionary* config(const std::string& name, const std::vector<std::string>& paths,
                       int64_t flags = -1, bool with_user = true) {
    BSDictionary* d = dict();
    put_str(d, kOVCollectionID(), name);
    put_str(d, kOVCollectionName(), name);
    // An empty path list and a negative flags value leave their keys out altogether. That lets a
    // test tell absent flags (-1) from flags given as 0, which ask for nothing.
    if (!paths.empty()) put_paths(d, paths);
    if (flags >= 0) put_num(d, kOVCollectionFlags(), flags);
    if (with_user) put_user(d, "alice");
    return d;
  }
  int set(BSDictionary* d) {
    // Takes over the caller's reference, so tests can pass a freshly built configuration inline;
    // the dictionary is gone when this returns.
    held h(d);
    return set_collection_config(&ovd_, d);
  }
  collection_info* find(const char* name) {
    std::lock_guard<std::mutex> g(ovd_.collections_lock);
    collection_info* cl = collection_by_name(&ovd_, name);
    // A tombstoned record counts as absent, as it does for clients. The pointer outlives the lock,
    // so the tests read through it only while no other request runs.
    return cl != nullptr && (cl->flags & kCollectionTombstone) == 0 ? cl : nullptr;
  }
  size_t live_collections() {
    std::lock_guard<std::mutex> g(ovd_.collections_lock);
    size_t n = 0;
    for (const auto& cl : ovd_.collections) n += (cl->flags & kCollectionTombstone) == 0;
    return n;
  }
  // Both locks are free: no road of a request kept one.
  bool locks_free() {
    bool ok = false;
    // Tried from a thread of its own: if the test's thread had kept a lock, trying it there again
    // would be undefined for a std::mutex and would succeed on a recursive one.
    std::thread t([&] {
      const bool a = ovd_.sync_serializer.try_lock();
      const bool b = ovd_.collections_lock.try_lock();
      // Only what was taken may be given back; unlocking a mutex held elsewhere is undefined.
      if (a) ovd_.sync_serializer.unlock();
      if (b) ovd_.collections_lock.unlock();
      ok = a && b;
    });
    t.join();
    return ok;
  }
  // A copy of an item as stored at the time of the read. Later requests do not show in it, so
  // tests read again after a change.
  struct stored {
    uint64_t state = 0, change_id = 0;
    std::vector<uint64_t> collections;
    bool in(uint64_t c) const {
      for (uint64_t x : collections) if (x == c) return true;
      return false;
    }
  };
  stored read(uint64_t id) {
    owned_item it;
    stored s;
    EXPECT_EQ(get_by_id(id, it), 0);
    s.state = it->state;
    s.change_id = it->change_id;
    // The ids are copied because the item they belong to goes at the end of this function.
    if (const uint64_t* ids = item_positive_memberships(it.get()))
      s.collections.assign(ids, ids + it->pos_membership_count);
    return s;
  }
  // A top-level root at base/docs with a known folder "sub" holding files, loaded into the trie.
  std::string docs_with_sub() {
    // The path returned ends in a slash, so tests append "sub" to it directly.
    const std::string root = make_dir("docs") + "/";
    make_dir("docs/sub");
    put_root(kRoot, root, "$HOME/docs");
    put_folder(kSub, kRoot, kRoot, "sub");
    for (uint64_t f : {kFile1, kFile2}) {
      owned_item it;
      testing::make_file(it, f, kSub, f == kFile1 ? "a.txt" : "b.txt");
      it->root_id = kRoot;
      put(it.get());
    }
    // Comes after the puts because it builds the roots from what is stored.
    EXPECT_EQ(load_roots_from_iidb(&ovd_), 0);
    return root;
  }
  static constexpr uint64_t kRoot = 0x50, kSub = 0x51, kFile1 = 0x52, kFile2 = 0x53;

  peer_services peer_services_{};
  peer_state* me_ = nullptr;
};

// In this mode the request makes nothing: it fails, marks the changed setting and the relaunch,
// and signals once. The missing folder shows that it stops before touching the disk.
TEST_F(CollectionApiTest, ConfigurationOnlyModeAnswersFailureAndRelaunches) {
  ovd_.config_only = 1;
  EXPECT_EQ(set(config("work", {base_ + "/work"})), -1);
  EXPECT_EQ(ovd_.relaunch.load(), 1);
  EXPECT_EQ(ovd_.sync_setting_changed.load(), 1);
  ASSERT_EQ(g_signals.size(), 1u);
  EXPECT_EQ(g_signals[0], SIGINT);
  EXPECT_EQ(live_collections(), 0u);
  EXPECT_FALSE(std::filesystem::exists(base_ + "/work"));
  EXPECT_TRUE(locks_free());
}

TEST_F(CollectionApiTest, IncompleteConfigurationsAreRefused) {
  struct refusal {
    const char* what;
    // A function rather than a ready dictionary, since set() releases what it is given.
    std::function<BSDictionary*()> make;
  };
  // The entries break one rule apiece, so a failing case points to its rule. The default
  // collection is refused for its user "alice": the same name without users is accepted in a later
  // test.
  const refusal cases[] = {
      {"no id",
       [this] {
         BSDictionary* d = config("work", {base_ + "/w"});
         basalt::bs_dictionary_remove_value(d, kOVCollectionID());
         return d;
       }},
      {"empty name", [this] { return config("", {base_ + "/w"}); }},
      {"no roots", [this] { return config("work", {}); }},
      {"first root not a string",
       [this] {
         BSDictionary* d = config("work", {});
         BSArray* a = basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
         auto* n = omnivel::sr_number_create_i64(7);
         basalt::bs_array_append_value(a, n);
         basalt::bs_release(n);
         basalt::bs_dictionary_set_value(d, kOVCollectionIncludedPaths(), a);
         basalt::bs_release(a);
         return d;
       }},
      {"users for default",
       [this] { return config("default", {base_ + "/w"}); }},
      {"users that are no identities",
       [this] {
         BSDictionary* d = config("work", {base_ + "/w"}, -1, false);
         BSDictionary* users = dict();
         put_str(users, basalt::bs_string_constant("x"), "not an identity");
         basalt::bs_dictionary_set_value(d, kOVCollectionUsers(), users);
         basalt::bs_release(users);
         return d;
       }},
      {"relative root", [this] { return config("work", {"w"}); }},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(set(c.make()), -1);
    EXPECT_EQ(live_collections(), 0u);
    EXPECT_TRUE(locks_free());
  }
  // Without users and without an identity of this device there is nobody to share with.
  {
    // The block ends here so that identities_lock is free again before the request below runs.
    std::lock_guard<std::mutex> g(me_->identities_lock);
    me_->identities.clear();
  }
  // The -1 leaves the flags key out; it is passed only to reach the argument that drops the user.
  EXPECT_EQ(set(config("work", {base_ + "/w"}, -1, false)), -1);
  EXPECT_EQ(live_collections(), 0u);
  EXPECT_TRUE(locks_free());
}

TEST_F(CollectionApiTest, ANewCollectionGetsItsRootFlagsAndMembers) {
  const std::string work = base_ + "/work";
  ASSERT_EQ(set(config("work", {work}, kOVCollectionRequestSync | kOVCollectionRequestPublic)), 0);
  collection_info* cl = find("work");
  ASSERT_NE(cl, nullptr);
  EXPECT_NE(cl->id, 0u);
  // The sync request sets two record bits, sync enabled and enabled locally; the inherited bit is
  // there without being asked for.
  EXPECT_EQ(cl->flags, kCollectionInherited | kCollectionSyncEnabled | kCollectionEnabledLocally |
                           kCollectionPublic);
  ASSERT_EQ(cl->identities.size(), 1u);
  EXPECT_EQ(cl->identities[0].name(), "alice");
  // The configuration asked for 3 and the request adds the high bit: 3 | 0x1000000 = 0x1000003.
  EXPECT_EQ(cl->identities[0].rights, 3u | 0x1000000u);
  EXPECT_TRUE(locks_free());
  EXPECT_GT(g_config_notes.load(), 0);  // clients hear that the configuration changed

  // The folder was made, tagged and recorded as the collection's root.
  char tag[32] = {};
  // The result is the length of the value, 8 for "person-7", without a terminator. The zero-filled
  // buffer supplies one for the comparison below.
  ASSERT_EQ(getxattr(work.c_str(), "com.zarvin.ovd.prsid", tag, sizeof tag), 8);
  EXPECT_STREQ(tag, "person-7");
  held conf(copy_collection_config(&ovd_, basalt::bs_string_constant("work")));
  ASSERT_NE(conf.v, nullptr);
  const auto* d = static_cast<const BSDictionary*>(conf.v);
  EXPECT_EQ(num(d, kOVCollectionFlags()), 6);
  const auto* paths = static_cast<const BSArray*>(
      basalt::bs_dictionary_get_value(d, kOVCollectionIncludedPaths()));
  ASSERT_NE(paths, nullptr);
  ASSERT_EQ(basalt::bs_array_get_count(paths), 1u);
  // The path handed back may end in a slash that the configuration did not have, so trailing
  // slashes are stripped before comparing.
  std::string got = basalt::bs_string_get_cstring(
      static_cast<const BSString*>(basalt::bs_array_get_value_at_index(paths, 0)));
  while (!got.empty() && got.back() == '/') got.pop_back();
  EXPECT_EQ(got, work);
  const auto* users =
      static_cast<const BSDictionary*>(basalt::bs_dictionary_get_value(d, kOVCollectionUsers()));
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(basalt::bs_dictionary_get_count(users), 1u);

  held names(copy_collection_ids_and_names(&ovd_));
  ASSERT_NE(names.v, nullptr);
  EXPECT_NE(basalt::bs_dictionary_get_value(static_cast<const BSDictionary*>(names.v),
                                            basalt::bs_string_constant("work")),
            nullptr);
  EXPECT_EQ(copy_collection_config(&ovd_, basalt::bs_string_constant("nope")), nullptr);
  EXPECT_EQ(get_collection_status(&ovd_, basalt::bs_string_constant("work")), 0);
  EXPECT_EQ(reset_collection(&ovd_, basalt::bs_string_constant("work")), 0);
  EXPECT_EQ(reset_collection(&ovd_, basalt::bs_string_constant("nope")), -1);
}

// The counterpart of the last refusal above: with the identity from SetUp in place, the same kind
// of configuration is accepted and "me" becomes the only member, with the added rights bit.
TEST_F(CollectionApiTest, WithoutUsersThisDevicesIdentityIsTheMember) {
  ASSERT_EQ(set(config("work", {base_ + "/work"}, -1, false)), 0);
  collection_info* cl = find("work");
  ASSERT_NE(cl, nullptr);
  ASSERT_EQ(cl->identities.size(), 1u);
  EXPECT_EQ(cl->identities[0].name(), "me");
  EXPECT_TRUE(cl->identities[0].rights & 0x1000000u);
}

TEST_F(CollectionApiTest, TheSameNameUpdatesAndNeverAddsASecond) {
  ASSERT_EQ(set(config("work", {base_ + "/work"}, kOVCollectionRequestSync)), 0);
  collection_info* cl = find("work");
  ASSERT_NE(cl, nullptr);
  const uint64_t id = cl->id;
  // Taken after the first request, because creating the collection may itself have published; only
  // the steps below are counted.
  const int published = g_published.load();

  struct step {
    int64_t request;
    uint32_t set_before;  // record bits set by hand first
    uint32_t want;        // the record's flags afterwards
  };
  const uint32_t base = kCollectionInherited;
  const uint32_t sync = kCollectionSyncEnabled | kCollectionEnabledLocally;
  // The steps build on one another, as they all work on the same record. The third, for example,
  // starts from inherited and no-auto-sync plus a tombstone; its request clears the last two and
  // adds sync enabled, enabled locally and public. Reordering the rows changes what they test.
  const step steps[] = {
      {kOVCollectionRequestNoAutoSync, 0, base | kCollectionNoAutoSync},  // sync off, no-auto on
      // Already no-auto-sync: nothing changes but the tombstone mark.
      {kOVCollectionRequestNoAutoSync, kCollectionTombstone, base | kCollectionNoAutoSync},
      {kOVCollectionRequestSync | kOVCollectionRequestPublic, kCollectionTombstone,
       base | sync | kCollectionPublic},
      {0, 0, base},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.request);
    {
      std::lock_guard<std::mutex> g(ovd_.collections_lock);
      // Setting the tombstone by hand imitates a collection that was deleted and is now configured
      // again under the same name.
      cl->flags |= s.set_before;
    }
    ASSERT_EQ(set(config("work", {base_ + "/work"}, s.request)), 0);
    EXPECT_EQ(live_collections(), 1u);
    // The record is revived rather than replaced. Items name their collections by id, so a new id
    // would cut them off from it.
    EXPECT_EQ(cl->id, id);
    EXPECT_EQ(cl->flags, s.want);
    EXPECT_TRUE(locks_free());
  }
  // One publication for each of the four steps, including the second, whose request changes
  // nothing but the tombstone mark.
  EXPECT_EQ(g_published.load(), published + 4);
  // The stored row follows the record.
  EXPECT_EQ(query_int("select count(*) from collection;"), 1);
}

TEST_F(CollectionApiTest, TheDefaultCollectionIsAlwaysSyncedAndCannotBeDeleted) {
  // Flags of 0 ask for no sync, yet the record below has it enabled. The user is left out because
  // this name is refused with one.
  ASSERT_EQ(set(config("default", {base_ + "/docs"}, 0, false)), 0);
  collection_info* cl = find("default");
  ASSERT_NE(cl, nullptr);
  // The default collection has the fixed id 0, while the new collection in the test above must get
  // a nonzero one.
  EXPECT_EQ(cl->id, 0u);
  EXPECT_TRUE(cl->flags & kCollectionSyncEnabled);
  // Unlike "work" without users, the default collection does not take this device's identity as a
  // member.
  EXPECT_TRUE(cl->identities.empty());

  // The two refusals differ: 22 for the collection that may not be deleted, 2 for a name that is
  // not known.
  EXPECT_EQ(delete_collection(&ovd_, basalt::bs_string_constant("default")), 22);
  EXPECT_EQ(delete_collection(&ovd_, basalt::bs_string_constant("nope")), 2);
  EXPECT_NE(find("default"), nullptr);
  // Status is 1 for an unknown name, 0 for a collection in order, and 2 for the default one once
  // this device's peer carries the over-quota flag.
  EXPECT_EQ(get_collection_status(&ovd_, basalt::bs_string_constant("nope")), 1);
  EXPECT_EQ(get_collection_status(&ovd_, basalt::bs_string_constant("default")), 0);
  me_->flags |= kPeerNblOverQuota;
  EXPECT_EQ(get_collection_status(&ovd_, basalt::bs_string_constant("default")), 2);
  EXPECT_TRUE(locks_free());
  // Start-up finds it present: 22, nothing added.
  EXPECT_EQ(resetup_default_collection_at(&ovd_, (base_ + "/docs").c_str()), 22);
  EXPECT_EQ(live_collections(), 1u);
}

TEST_F(CollectionApiTest, StartUpMakesTheDefaultCollectionAgain) {
  const std::string docs = base_ + "/Rovane";
  ASSERT_EQ(resetup_default_collection_at(&ovd_, docs.c_str()), 0);
  collection_info* cl = find("default");
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl->flags, 0x89u);
  // The path resolves to a root with a nonzero id and the remainder "/f", so the folder was
  // registered in the paths map and not just recorded in the collection.
  EXPECT_EQ(excluded(docs + "/f").rel, "/f");
  EXPECT_NE(excluded(docs + "/f").root_id, 0u);
  ovd_.config_only = 1;
  // 0 and not 22, although the collection exists by now: the mode is tested before the presence.
  EXPECT_EQ(resetup_default_collection_at(&ovd_, docs.c_str()), 0);
}

TEST_F(CollectionApiTest, AFolderInsideARootBecomesANestedRootWithItsDescendants) {
  const std::string docs = docs_with_sub();
  // Until now sub is a plain folder under kRoot. Naming it as a root has to mark the stored item
  // and enter it, with the files below it, into the collection, while the outer root stays out.
  ASSERT_EQ(set(config("work", {docs + "sub"})), 0);
  collection_info* cl = find("work");
  ASSERT_NE(cl, nullptr);
  const stored sub = read(kSub);
  EXPECT_TRUE(sub.state & kStateRootDir);
  for (uint64_t member : {kSub, kFile1, kFile2}) {
    SCOPED_TRACE(member);
    const stored m = read(member);
    EXPECT_TRUE(m.in(cl->id));
    // For kSub, 0x51, the change id must be above 0x1051; the same offset applies to the two
    // files.
    EXPECT_GT(m.change_id, member + 0x1000);
  }
  EXPECT_FALSE(read(kRoot).in(cl->id));
  // Lookup now stops at the inner root: a file below sub belongs to kSub, no longer to kRoot.
  EXPECT_EQ(excluded(docs + "sub/a.txt").root_id, kSub);
}

TEST_F(CollectionApiTest, RootsInTheDaemonsOwnFoldersAreRefused) {
  const std::string app = home_ + "/appdata/Zarvin Computer/Omnivel";
  make_dir("home/appdata/Zarvin Computer/Omnivel/logs");
  struct root_case {
    std::string path;
    bool refused;
  };
  // The rule works both ways: a root is refused when it lies in a protected folder and also when
  // it contains one. The first accepted path shares a parent with the application folder but
  // neither holds it nor lies in it, so sharing a parent is not enough for a refusal.
  const root_case cases[] = {
      {app, true},                                    // is the application folder
      {app + "/logs/x", true},                        // lies in it
      {home_ + "/appdata/Zarvin Computer", true},     // holds it
      {home_, true},                                  // holds it too
      {ovd_.data_dir, true},                          // the data folder
      {ovd_.data_dir + "/sub", true},
      {base_ + "/keys", true},                        // the key file's folder
      {base_ + "/docs/.ovd", true},                   // a private folder of a root
      {base_ + "/docs/.ovd/peer-T-v23/stage", true},
      {base_ + "/docs/../peer-T-v23", true},          // the data folder by another name
      {home_ + "/appdata/Zarvin Computer/Rovane Documents", false},
      {base_ + "/docs", false},
  };
  for (const root_case& c : cases) {
    SCOPED_TRACE(c.path);
    // Some of these paths, such as logs/x, are not created by this test, so the answer must not
    // depend on the folder being there.
    EXPECT_EQ(collection_root_is_refused(&ovd_, c.path.c_str()), c.refused ? 1 : 0);
  }
  // A configuration naming one is refused whole, before anything is made.
  EXPECT_EQ(set(config("work", {base_ + "/fine", ovd_.data_dir + "/x"})), -1);
  EXPECT_EQ(live_collections(), 0u);
  EXPECT_FALSE(std::filesystem::exists(base_ + "/fine"));
  // A symbolic link into the data folder is seen through.
  std::filesystem::create_directory_symlink(ovd_.data_dir, base_ + "/link");
  EXPECT_EQ(set(config("work", {base_ + "/link"})), -1);
  EXPECT_EQ(live_collections(), 0u);
}

TEST_F(CollectionApiTest, ExtendedInformationCountsInSixtyFourBits) {
  const std::string docs = docs_with_sub();
  ASSERT_EQ(set(config("work", {docs + "sub"})), 0);
  struct file_row {
    uint64_t id;
    uint64_t size;
    uint64_t state;
  };
  // The first size, 5 * 2^30 = 5368709120, is above what 32 bits hold (4294967295), so a sum kept
  // in a narrower type would come out wrong.
  const file_row rows[] = {
      {kFile1, 5ull << 30, 0},
      {kFile2, 1000, kStateNotLiveYet | kStateFault},
      {0x60, 7, kStateInFtr | kStateFailedFtr},
  };
  collection_info* cl = find("work");
  ASSERT_NE(cl, nullptr);
  for (const file_row& r : rows) {
    owned_item it;
    if (r.id == 0x60) {
      testing::make_file(it, r.id, kSub, "c");
      it->root_id = kSub;
      // A new item has to be entered by hand; the other two files became members when sub was made
      // a root.
      ASSERT_EQ(add_item_to_collection(it.get(), cl->id), 0);
    } else {
      // Read with the item lock, because the item is changed and written back below.
      ASSERT_EQ(get_by_id(r.id, it, IIDB_TAKE_ITEM_LOCK), 0);
    }
    it->size = r.size;
    // Replaces the state rather than adding to it, so the counts below depend on exactly the bits
    // in the row.
    it->state = r.state;
    if (r.id == 0x60) put(it.get());
    else ASSERT_EQ(update_item(it.get()), 0);
  }
  held info(copy_collection_extended_info(&ovd_, basalt::bs_string_constant("work")));
  ASSERT_NE(info.v, nullptr);
  const auto* d = static_cast<const BSDictionary*>(info.v);
  // Three files; the folder sub is a member as well but is not counted.
  EXPECT_EQ(num(d, kOVCollectionNumItems()), 3);
  EXPECT_EQ(num(d, kOVCollectionNumFaults()), 1);
  // The item 0x60 carries both transfer bits and so counts here and again among the failed ones.
  EXPECT_EQ(num(d, OVCollectionNumTransferring()), 1);
  EXPECT_EQ(num(d, OVCollectionNumFailedTransfer()), 1);
  // 5368709120 + 1000 + 7 = 5368710127.
  EXPECT_EQ(num(d, OVCollectionTotalDataSize()), static_cast<int64_t>((5ull << 30) + 1007));
  // Leaves out the 1000 bytes of kFile2, which is not live yet: 5368709120 + 7 = 5368709127.
  EXPECT_EQ(num(d, OVCollectionNumLocalDataSize()), static_cast<int64_t>((5ull << 30) + 7));
  EXPECT_EQ(copy_collection_extended_info(&ovd_, basalt::bs_string_constant("nope")), nullptr);
}

TEST_F(CollectionApiTest, DeleteDropsMembersButKeepsThoseOfAnotherSyncedCollection) {
  const std::string docs = docs_with_sub();
  ASSERT_EQ(set(config("work", {docs + "sub"})), 0);
  ASSERT_EQ(set(config("other", {base_ + "/other"})), 0);
  collection_info* work = find("work");
  collection_info* other = find("other");
  ASSERT_NE(work, nullptr);
  ASSERT_NE(other, nullptr);
  {
    // The block lets go of the item, read here with its lock, before the delete has to work on the
    // same members.
    owned_item it;
    ASSERT_EQ(get_by_id(kFile2, it, IIDB_TAKE_ITEM_LOCK), 0);
    // kFile2 is now in both collections, which is what must protect it from the delete below.
    ASSERT_EQ(add_item_to_collection(it.get(), other->id), 0);
    ASSERT_EQ(update_item(it.get()), 0);
  }
  ASSERT_EQ(delete_collection(&ovd_, basalt::bs_string_constant("work")), 0);
  EXPECT_EQ(find("work"), nullptr);
  EXPECT_NE(find("other"), nullptr);
  // Members left without a collection get the lacks-permissions state. kFile2 escapes because
  // "other" still holds it, and kRoot because it was never a member.
  EXPECT_TRUE(read(kSub).state & kStateLacksPerms);
  EXPECT_TRUE(read(kFile1).state & kStateLacksPerms);
  EXPECT_FALSE(read(kFile2).state & kStateLacksPerms);
  EXPECT_FALSE(read(kRoot).state & kStateLacksPerms);
  EXPECT_TRUE(locks_free());
  // To clients the deleted collection is gone.
  const BSString* work_name = basalt::bs_string_constant("work");
  EXPECT_EQ(get_collection_status(&ovd_, work_name), 1);
  EXPECT_EQ(copy_collection_config(&ovd_, work_name), nullptr);
  // A second delete answers as for a name that never existed.
  EXPECT_EQ(delete_collection(&ovd_, work_name), 2);
  held names(copy_collection_ids_and_names(&ovd_));
  ASSERT_NE(names.v, nullptr);
  EXPECT_EQ(basalt::bs_dictionary_get_value(static_cast<const BSDictionary*>(names.v), work_name),
            nullptr);
}

// An update holds the serializer through its root set-up, during which collections_lock is let
// go: a delete of the same collection waits for the whole update, then finds a finished record.
TEST_F(CollectionApiTest, ADeleteDuringAnUpdateWaitsForIt) {
  ASSERT_EQ(set(config("work", {base_ + "/work"}, kOVCollectionRequestSync)), 0);
  // Static so that the service function and the wait conditions, which capture nothing, can reach
  // them.
  static std::mutex mu;
  static std::condition_variable cv;
  static bool in_update = false, go_on = false;
  // Statics keep their values when the test is repeated in one process, so they are set back by
  // hand.
  in_update = go_on = false;
  paths_map_services s = paths_map_current_services();
  // Starting the monitor is the point inside root set-up where the test can stop the update: it
  // reports its arrival and then blocks until go_on.
  s.start_fsevent_monitor = [](const root_info*, ovd_state*, item_info*, uint64_t) {
    std::unique_lock<std::mutex> g(mu);
    in_update = true;
    cv.notify_all();
    cv.wait(g, [] { return go_on; });
    return 0;
  };
  paths_map_set_services(&s);

  // -2 is none of the results the tests expect from these calls, so a result that was never stored
  // would show.
  int update_rc = -2, delete_rc = -2;
  std::atomic<bool> deleted{false};
  std::thread updater([&] {
    // A folder that is not yet a root, so the update has one to set up and reaches the monitor
    // call.
    held d(config("work", {base_ + "/second"}, kOVCollectionRequestNoAutoSync));
    update_rc = set_collection_config(&ovd_, static_cast<const BSDictionary*>(d.v));
  });
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [] { return in_update; }));
  }
  std::atomic<bool> delete_started{false};
  std::thread deleter([&] {
    delete_started = true;
    delete_rc = delete_collection(&ovd_, basalt::bs_string_constant("work"));
    deleted = true;
  });
  // Shows only that the thread runs, not that it already blocks. The checks below hold either way,
  // since the update cannot finish before go_on is set.
  ASSERT_TRUE(testing::wait_until([&] { return delete_started.load(); }));
  // The update is in the middle of its root: the serializer is taken, collections_lock free.
  bool serializer_free = true, list_free = false;
  // Tries the locks as locks_free does but keeps the two answers apart, because here one must be
  // taken and the other free.
  std::thread probe([&] {
    serializer_free = ovd_.sync_serializer.try_lock();
    if (serializer_free) ovd_.sync_serializer.unlock();
    list_free = ovd_.collections_lock.try_lock();
    if (list_free) ovd_.collections_lock.unlock();
  });
  probe.join();
  EXPECT_FALSE(serializer_free);
  EXPECT_TRUE(list_free);
  EXPECT_FALSE(deleted.load());
  {
    std::lock_guard<std::mutex> g(mu);
    // Set under mu; otherwise the update could test the flag, miss the notification and sleep on.
    go_on = true;
  }
  cv.notify_all();
  // The two results are plain integers, and joining the threads is what makes them valid to read
  // here.
  updater.join();
  deleter.join();
  EXPECT_EQ(update_rc, 0);
  // 0 and not 2: the delete still found the collection after the update and removed it.
  EXPECT_EQ(delete_rc, 0);
  EXPECT_EQ(find("work"), nullptr);
  EXPECT_TRUE(locks_free());
}

}  // namespace
}  // namespace ovd
