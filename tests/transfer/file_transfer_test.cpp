// Transfer scheduling on a real item db, with fakes for the engine, completion, purgatory, quota
// and the peers' online state: the host order, the limit of running gets, local completion of
// empty and revived files, generations of dead originals and the restart passes.
#include "transfer/file_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "platform/slivren/slivren.h"
#include "port/ovd_files.h"
#include "support/log_capture.h"
#include "sync/collection.h"
#include "sync/sync_items_fixture.h"
#include "transfer/file_transfer_services.h"

namespace ovd::testing {
namespace {

namespace fs = std::filesystem;

struct completion {
  uint16_t peer;
  uint64_t item_id;
  std::vector<uint8_t> checksum;
  std::string path;
  int flags;
};

struct ftr_world {
  std::set<uint16_t> online;
  std::set<uint16_t> backed_off;
  std::set<uint16_t> reconnecting;
  std::vector<std::pair<uint16_t, uint64_t>> gets;
  std::vector<std::pair<uint16_t, uint64_t>> parked;  // the gets that went to a wanted slot
  int get_result = 0;
  int copy_result = -1;
  int copies = 0;
  std::vector<completion> completions;
  std::string saved_path;  // purgatory answer; empty: none
  std::string ftr_dir;
  int reserve_result = 0;
  uint64_t released = 0;
  std::vector<uint16_t> syncs;
};
ftr_world w;

file_transfer_services fakes() {
  file_transfer_services s = file_transfer_default_services();
  s.ftr_get = [](ovd_state*, peer_state* p, uint64_t item_id, const uint8_t*, int) {
    w.gets.emplace_back(p->alias, item_id);
    return w.get_result;
  };
  s.ftr_copy = [](ovd_state*, uint64_t, const uint8_t*, int) {
    ++w.copies;
    return w.copy_result;
  };
  s.ftr_add = [](ovd_state*, uint64_t, const uint8_t*) { return 0; };
  // Completes as the real one does for local data: the get is given back and the row staged.
  s.download_complete = [](ovd_state* ovd, peer_state* p, uint64_t item_id,
                           const uint8_t* checksum, const char* path, int flags) {
    w.completions.push_back(
        {p->alias, item_id, std::vector<uint8_t>(checksum, checksum + 21), path, flags});
    peer_decr_ftr_count(p);
    iidb_update_item_state(ovd, item_id, kStateInFtr | kStateNeedsFtr, kStateStaged, 0);
    return 0;
  };
  s.do_nbl_ftr_get = [](ovd_state*, item_info* ii, peer_state* p, int) {
    w.gets.emplace_back(p->alias, ii->item_id);
    w.parked.emplace_back(p->alias, ii->item_id);
    return 0;
  };
  s.transfer_may_retry = [](ovd_state*, const item_info*, peer_state* p) {
    return w.backed_off.count(p->alias) == 0;
  };
  s.remove_failed_transfer = [](ovd_state*, const item_info*, peer_state*) { return 0; };
  s.peer_is_online = [](peer_state* p) { return w.online.count(p->alias) ? 1 : 0; };
  s.cloud_reconnecting = [](peer_state* p) { return w.reconnecting.count(p->alias) != 0; };
  s.schedule_sync = [](ovd_state*, peer_state* p, int) {
    w.syncs.push_back(p->alias);
    return 0;
  };
  s.send_pending_requests = [](ovd_state*, peer_state*) { return 0; };
  s.save_path_for_deleted_item = [](ovd_state*, item_info*, char* buf, size_t size) {
    if (w.saved_path.empty()) return -1;
    std::snprintf(buf, size, "%s", w.saved_path.c_str());
    return 0;
  };
  s.ftr_dir_for_root = [](ovd_state*, uint64_t, char* buf, size_t size) {
    return std::snprintf(buf, size, "%s", w.ftr_dir.c_str());
  };
  s.reserve_space = [](ovd_state*, item_info* ii, uint64_t* reserved, int) {
    *reserved = w.reserve_result == 0 ? ii->size : 0;
    return w.reserve_result;
  };
  s.release_space = [](ovd_state*, const item_info*, uint64_t amount) { w.released += amount; };
  s.note_status = [](ovd_state*, const item_info*, int) {};
  s.note_transfer = [](ovd_state*, const item_info*, int) {};
  return s;
}

class FileTransferTest : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    w = ftr_world{};
    w.ftr_dir = dir_.sub("ftr");
    fs::create_directories(w.ftr_dir);
    services_ft_ = fakes();
    file_transfer_set_services(&services_ft_);
    // 2 and 4 share this device's identity; 5 has another; 6 is a member of the collection.
    give_identity(me_, "me", "secret-1");
    give_identity(sender_, "me", "secret-1");
    give_identity(fourth_, "me", "secret-1");
    stranger_ = add_peer(5, 0x55);
    give_identity(stranger_, "someone", "secret-2");
    member_ = add_peer(6, 0x66);
    give_identity(member_, "friend", "secret-3");
    add_identity_to_collection(PeerDbWorld::member("friend", "secret-3"), &ovd_,
                               collection_by_id(&ovd_, kDocs));
  }
  void TearDown() override {
    file_transfer_set_services(nullptr);
    SyncItemsWorld::TearDown();
  }
  // A file of size bytes that needs its data, last edited on the peer of editor.
  void file(test_item& t, uint64_t item_id, uint16_t editor, uint64_t size,
            uint64_t state = kStateNeedsFtr | kStateFault) {
    make_item(t, item_id, id(editor, item_id & 0xffff), "f.bin", state);
    t->size = size;
    t->checksum[0] = 0x02;
    t->checksum[1] = static_cast<uint8_t>(item_id);
    put(t);
  }
  peer_state* by_alias(uint16_t a) {
    for (peer_state* p = first_peer(&ovd_); p != nullptr; p = next_peer(&ovd_, p))
      if (p->alias == a) return p;
    return nullptr;
  }

  file_transfer_services services_ft_{};
  peer_state* stranger_ = nullptr;
  peer_state* member_ = nullptr;
};

TEST_F(FileTransferTest, HostOrder) {
  struct case_t {
    const char* what;
    std::set<uint16_t> online;
    uint16_t editor, owner, given;
    int db_flags;
    std::set<uint16_t> backed_off;
    uint16_t host;  // 0: none
    std::set<uint16_t> reconnecting = {};
  } cases[] = {
      {"the last editor first", {2, 3, 4}, 4, 2, 2, 0, {}, 4},
      {"then the change owner over the given peer", {2, 3, 4}, 1, 2, 4, 0, {}, 2},
      {"then the given peer", {3, 4}, 1, 2, 4, 0, {}, 4},
      {"then the list", {3}, 1, 2, 4, 0, {}, 3},
      {"the cloud kept out by the db flag", {3}, 1, 2, 4, kDbNoCloudHost, {}, 0},
      {"a peer in back-off is passed over", {2, 4}, 4, 2, 2, 0, {4}, 2},
      {"an untrusted editor is passed over", {5}, 5, 5, 5, 0, {}, 0},
      {"a member of the item's collection is trusted", {6}, 6, 6, 6, 0, {}, 6},
      {"nobody online", {}, 2, 2, 2, 0, {}, 0},
      {"a reconnecting cloud counts in the list", {}, 2, 2, 2, 0, {}, 3, {3}},
      {"but not as the given peer", {}, 3, 3, 3, 0, {}, 0, {3}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    w.online = c.online;
    w.backed_off = c.backed_off;
    w.reconnecting = c.reconnecting;
    test_item t;
    make_item(t, id(c.owner, 0x40), id(c.owner, 0x41), "f.bin", kStateNeedsFtr);
    t->last_editor_id = id(c.editor, 0x42);
    peer_state* got = find_best_host_for_file(&ovd_, t.get(), by_alias(c.given), c.db_flags);
    EXPECT_EQ(got != nullptr ? got->alias : 0, c.host);
  }
}

// The real cloud's downloads wait for tokens in a wanted slot; a device fetches from the emulated
// cloud with an ordinary get; the emulated cloud itself parks every download, from any device.
TEST_F(FileTransferTest, WhichGetsWaitInAWantedSlot) {
  struct case_t {
    const char* what;
    bool this_is_emulated_cloud;
    uint64_t host_flags;
    bool parked;
  } cases[] = {
      {"a device from a device", false, 0, false},
      {"a device from the real cloud", false, kPeerNimbrel, true},
      {"a device from the emulated cloud", false, kPeerNimbrel | kPeerFakeNbl, false},
      {"the emulated cloud from a device", true, 0, true},
  };
  uint64_t n = 0x60;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    w.gets.clear();
    w.parked.clear();
    w.online = {2};
    me_->flags = c.this_is_emulated_cloud ? (me_->flags | kPeerFakeNbl)
                                          : (me_->flags & ~kPeerFakeNbl);
    const uint64_t saved = sender_->flags;
    sender_->flags |= c.host_flags;
    test_item t;
    file(t, id(2, ++n), 2, 100000, 0);
    EXPECT_EQ(do_ftr_get(&ovd_, t.get(), sender_, 0), 0);
    sender_->flags = saved;
    ASSERT_EQ(w.gets.size(), 1u);
    EXPECT_EQ(w.gets[0].first, 2);
    EXPECT_EQ(!w.parked.empty(), c.parked);
    // An engine get marks the item transferring at once; a parked one leaves that to the slot.
    if (!c.parked) {
      EXPECT_NE(t->state & kStateInFtr, 0u);
    }
  }
  me_->flags &= ~kPeerFakeNbl;
}

// With 16 gets running the item is pended, and the next pass picks it up.
TEST_F(FileTransferTest, SixteenGetsPendThenNextPass) {
  w.online = {2};
  test_item t;
  file(t, id(2, 0x50), 2, 100000, 0);
  sender_->num_ftr_gets = kMaxFtrGets;
  EXPECT_EQ(ftr_schedule_get(&ovd_, sender_, t.get(), 0), 0);
  EXPECT_TRUE(w.gets.empty());
  EXPECT_EQ(t->state & (kStateNeedsFtr | kStateInFtr), kStateNeedsFtr);
  EXPECT_EQ(w.released, 100000u);  // nothing started: the reservation is given back
  sender_->num_ftr_gets = 0;
  ASSERT_EQ(ftr_start_next_transfers(&ovd_, sender_), 0);
  ASSERT_EQ(w.gets.size(), 1u);
  EXPECT_EQ(w.gets[0], std::make_pair(uint16_t{2}, id(2, 0x50)));
  EXPECT_EQ(sender_->num_ftr_gets.load(), 1);
  test_item stored;
  stored->item_id = id(2, 0x50);
  ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, stored.get(), 0), 0);
  EXPECT_EQ(stored->state & (kStateInFtr | kStateNeedsFtr), kStateInFtr);
  // The pass commits what its gets wrote: once for them all, not once a get.
  EXPECT_EQ(ovd_.db->changes, 0);
}

TEST_F(FileTransferTest, EmptyFileCompletedLocally) {
  w.online = {2};
  test_item t;
  file(t, id(2, 0x51), 2, 0);
  EXPECT_EQ(ftr_schedule_get(&ovd_, nullptr, t.get(), 0), 0);
  EXPECT_TRUE(w.gets.empty());
  ASSERT_EQ(w.completions.size(), 1u);
  EXPECT_EQ(w.completions[0].path, w.ftr_dir + "/empty-0x" + [] {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(id(2, 0x51)));
    return std::string(b);
  }());
  EXPECT_NE(w.completions[0].flags & kFtrProducedLocally, 0);
  EXPECT_EQ(fs::file_size(w.completions[0].path), 0u);
  EXPECT_EQ(t->state & (kStateInFtr | kStateNeedsFtr), kStateInFtr);
}

TEST_F(FileTransferTest, GenerationOfDeadOriginalKilled) {
  w.online = {2};
  test_item orig;
  make_item(orig, id(2, 0x60), id(2, 0x61), "doc.txt", kStateDead);
  put(orig);
  struct case_t {
    uint64_t original;
    uint64_t state_after;
  } cases[] = {{id(2, 0x60), kStateDead}, {id(2, 0x6f), kStateNeedsFtr}};
  // (an original that is missing leaves the generation waiting)
  for (const case_t& c : cases) {
    test_item gen;
    make_item(gen, id(2, 0x62), id(2, 0x63), "doc (conflict).txt", kStateNeedsFtr, kFileMode,
              1000, id(2, 1));
    gen->hardlink_id = c.original;
    gen->size = 10;
    EXPECT_EQ(ftr_schedule_get(&ovd_, sender_, gen.get(), 0), -1);
    EXPECT_EQ(gen->state & (kStateDead | kStateNeedsFtr), c.state_after);
    EXPECT_TRUE(w.gets.empty());
  }
}

// A revive from purgatory completes with the signature of the revived file, whatever the
// item's checksum says, and keeps its reservation for the completion.
TEST_F(FileTransferTest, ReviveFromPurgatory) {
  const std::string saved = dir_.write_file("purg-1", "the saved data");
  w.saved_path = saved;
  test_item t;
  file(t, id(2, 0x70), 2, 14);
  { std::ofstream(w.ftr_dir + "/revive-0x0002000000000070") << "stale"; }
  EXPECT_EQ(ftr_schedule_get(&ovd_, sender_, t.get(), 0), 0);
  ASSERT_EQ(w.completions.size(), 1u);
  const completion& c = w.completions[0];
  EXPECT_EQ(c.peer, 1);
  EXPECT_EQ(fs::path(c.path).parent_path(), fs::path(w.ftr_dir));
  EXPECT_EQ(read_file(c.path), "the saved data");
  EXPECT_FALSE(fs::exists(saved));
  uint8_t expected[21];
  const int fd = ::open(c.path.c_str(), O_RDONLY);
  slivren::SLFileInfo info{};
  ASSERT_EQ(slivren::SLCalculateFileSignature(fd, expected, &info), 0);
  ::close(fd);
  EXPECT_EQ(c.checksum, std::vector<uint8_t>(expected, expected + 21));
  EXPECT_NE(c.checksum, std::vector<uint8_t>(t->checksum, t->checksum + 21));
  EXPECT_EQ(w.released, 0u);
  EXPECT_TRUE(w.gets.empty());
  EXPECT_NE(t->state & kStateInFtr, 0u);
}

// A stale revive is replaced; a purgatory on another file system falls back to a copy.
TEST_F(FileTransferTest, ReviveAcrossFileSystemsCopies) {
  struct ::stat a {}, b {};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  TempDir other;
  const std::string shm = "/dev/shm/ovd-ftr-test-" + std::to_string(::getpid());
  { std::ofstream(shm) << "data"; }
  w.saved_path = shm;
  w.copy_result = 0;
  test_item t;
  file(t, id(2, 0x71), 2, 4);
  char stale[64];
  std::snprintf(stale, sizeof stale, "/revive-0x%016llx", static_cast<unsigned long long>(t->item_id));
  { std::ofstream(w.ftr_dir + stale) << "old"; }
  EXPECT_EQ(ftr_schedule_get(&ovd_, sender_, t.get(), 0), 0);
  EXPECT_EQ(w.copies, 1);
  EXPECT_TRUE(w.completions.empty());
  EXPECT_TRUE(fs::exists(shm));
  EXPECT_FALSE(fs::exists(w.ftr_dir + stale));
  fs::remove(shm);
}

// check_for_ftrs after passes on a peer without the server flag.
TEST_F(FileTransferTest, CheckForFtrsAfterPasses) {
  struct case_t {
    int candidates;
    int before;
    int after;
  } cases[] = {{16, 0, 1}, {0, 1, 0}, {3, 0, 0}};
  ovd_.autodownload = 0;
  uint64_t next = 0x100;
  for (const case_t& c : cases) {
    exec("DELETE FROM item_table WHERE state & " + std::to_string(kStateNeedsFtr | kStateInFtr));
    w.online = {2};
    w.gets.clear();
    sender_->num_ftr_gets = 0;
    sender_->check_for_ftrs = c.before;
    for (int i = 0; i < c.candidates; ++i) {
      test_item t;
      file(t, id(2, next++), 2, 100000, kStateNeedsFtr | kStateForceFetch);
    }
    ASSERT_EQ(ftr_start_next_transfers(&ovd_, sender_), 0);
    EXPECT_EQ(w.gets.size(), static_cast<size_t>(c.candidates));
    EXPECT_EQ(sender_->check_for_ftrs, c.after) << c.candidates;
  }
}

TEST_F(FileTransferTest, CountersNeverGoNegative) {
  EXPECT_EQ(peer_incr_ftr_count(sender_), 1);
  EXPECT_EQ(peer_decr_ftr_count(sender_), 0);
  EXPECT_EQ(peer_decr_ftr_count(sender_), 0);
  EXPECT_EQ(sender_->num_ftr_gets.load(), 0);
}


// A restart pass leaves package roots, takes folders out of the transfer states, and skips
// non-empty files while the peer is in back-off; a dead item found later is cleaned up.
TEST_F(FileTransferTest, RestartPassSkipsAndCleans) {
  w.online = {2};
  test_item folder, pkg, file_ok, backed, empty;
  make_item(folder, id(2, 0x80), id(2, 0x80), "d", kStateNeedsFtr, kDirMode);
  put(folder);
  make_item(pkg, id(2, 0x81), id(2, 0x81), "p.pkg", kStateNeedsFtr | kStatePkgRoot, kDirMode);
  put(pkg);
  file(file_ok, id(2, 0x82), 2, 100000, kStateNeedsFtr);
  ASSERT_EQ(ftr_start_next_transfers(&ovd_, sender_), 0);
  ASSERT_EQ(w.gets.size(), 1u);
  EXPECT_EQ(w.gets[0].second, id(2, 0x82));
  EXPECT_EQ(query("SELECT state & " + std::to_string(kStateNeedsFtr) +
                  " FROM item_table WHERE item_id = " +
                  std::to_string(static_cast<long long>(id(2, 0x80)))),
            0);
  EXPECT_NE(query("SELECT state & " + std::to_string(kStateNeedsFtr) +
                  " FROM item_table WHERE item_id = " +
                  std::to_string(static_cast<long long>(id(2, 0x81)))),
            0);
  w.gets.clear();
  w.backed_off = {2};
  file(backed, id(2, 0x83), 2, 100000, kStateNeedsFtr);
  ASSERT_EQ(ftr_start_next_transfers(&ovd_, sender_), 0);
  EXPECT_TRUE(w.gets.empty());
  EXPECT_EQ(sender_->check_for_ftrs, 0);
}

// A remote edit of a file on disk: the live row wants the new data while the shadow row still
// describes the old version. The pass fetches the new one.
TEST_F(FileTransferTest, RestartPassFetchesTheNewVersionOfAShadowedFile) {
  w.online = {2};
  test_item edited;
  file(edited, id(2, 0x84), 2, 100000, kStateNeedsFtr | kStateShadowed);
  test_item old;
  make_item(old, id(2, 0x84), id(2, 0x84), "f.bin", kStateShadowed);
  old->size = 5;
  ASSERT_EQ(iidb_insert_shadow_item(&ovd_, old.get()), 0);
  ASSERT_EQ(ftr_start_next_transfers(&ovd_, sender_), 0);
  ASSERT_EQ(w.gets.size(), 1u);
  EXPECT_EQ(w.gets[0], std::make_pair(uint16_t{2}, id(2, 0x84)));
}

// The fault walk after start-up resolves each fault's path and names the ones it cannot.
TEST_F(FileTransferTest, RestartFaultsWalksFaults) {
  set_restart_faults_delay_ms(0);
  test_item root;
  root->item_id = kRoot;
  ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, root.get(), 0), 0);
  root->local_filename = ::strdup((dir_.path() + "/").c_str());
  ASSERT_EQ(iidb_update_item(&ovd_, root.get(), kFieldLocalFilename, 0), 0);
  test_item good, lost;
  file(good, id(2, 0x90), 2, 10, kStateFault);
  file(lost, id(2, 0x91), 2, 10, kStateFault);
  exec("UPDATE item_table SET parent_id = 12345 WHERE item_id = " +
       std::to_string(static_cast<long long>(id(2, 0x91))));
  LogCapture log;
  EXPECT_EQ(restart_faults(&ovd_), nullptr);
  EXPECT_TRUE(log.contains("failed to get the path for item 0x0002000000000091"));
  EXPECT_FALSE(log.contains("failed to get the path for item 0x0002000000000090"));
  set_restart_faults_delay_ms(3000);
}


// Data completed in line makes a server peer's passes go on until none is left; another peer's
// passes end after one full pass and leave the rest for later.
TEST_F(FileTransferTest, CompletedInLineStartsAnotherPass) {
  struct case_t {
    bool server;
    size_t completed;
    int check_for_ftrs;
  } cases[] = {{true, 20, 0}, {false, 16, 1}};
  uint64_t next = 0x200;
  for (const case_t& c : cases) {
    exec("DELETE FROM item_table WHERE state & " + std::to_string(kStateNeedsFtr | kStateStaged));
    w.online = {2};
    w.completions.clear();
    {
      std::lock_guard<std::mutex> g(sender_->lock);
      if (c.server) sender_->flags |= kPeerServer;
      else sender_->flags &= ~kPeerServer;
    }
    sender_->check_for_ftrs = 0;
    for (int i = 0; i < 20; ++i) {
      test_item t;
      file(t, id(2, next++), 2, 0, kStateNeedsFtr);
    }
    ASSERT_EQ(ftr_start_next_transfers(&ovd_, sender_), 0);
    EXPECT_EQ(w.completions.size(), c.completed) << c.server;
    EXPECT_EQ(sender_->check_for_ftrs, c.check_for_ftrs) << c.server;
    EXPECT_EQ(sender_->num_ftr_gets.load(), 0);
  }
}

}  // namespace
}  // namespace ovd::testing
