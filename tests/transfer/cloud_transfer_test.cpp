// Cloud transfers on a real item db, with the real chunk-store engine on its own run-loop thread
// talking to a scripted TLS store on loopback, and a fake download completion: the wanted slots,
// cancels with and without cancelling everything, the chunk-list move, upload statuses and the
// ping after a download.
#include "transfer/cloud_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "platform/basaltnet/url_connection.h"
#include "port/ovd_files.h"
#include "port/runloop_thread.h"
#include "support/http_script_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait.h"
#include "sync/cloud_commands.h"
#include "sync/sync.h"
#include "sync/sync_fakes.h"
#include "sync/sync_items_fixture.h"
#include "transfer/file_transfer.h"
#include "transfer/file_transfer_services.h"

namespace ovd::testing {
namespace {

namespace fs = std::filesystem;

// One recorded call of the fake download completion.
struct completion {
  uint64_t item_id;
  std::string path;  // "" for none
  int flags;
};

// The lock guards both lists, because completions arrive on the engine's thread while the test
// reads them.
struct cloud_world {
  std::mutex mu;
  std::vector<completion> completions;
  std::vector<uint16_t> syncs;
  std::string ftr_dir;
};
// The fakes capture nothing and reach the current test's world through this pointer, which is set
// in SetUp and cleared in TearDown after the engine is closed.
cloud_world* g_w = nullptr;

file_transfer_services fakes() {
  // Starts from the real services and replaces three of them, so the rest of the transfer code
  // runs unchanged.
  file_transfer_services s = file_transfer_default_services();
  // Gives the running get back as the real completion does.
  s.download_complete = [](ovd_state*, peer_state* p, uint64_t item_id, const uint8_t*,
                           const char* path, int flags) {
    std::lock_guard<std::mutex> g(g_w->mu);
    // A null path is stored as "", since a std::string must not be built from a null pointer.
    g_w->completions.push_back({item_id, path != nullptr ? path : "", flags});
    peer_decr_ftr_count(p);
    return 0;
  };
  s.schedule_sync = [](ovd_state*, peer_state* p, int) {
    std::lock_guard<std::mutex> g(g_w->mu);
    g_w->syncs.push_back(p->alias);
    return 0;
  };
  s.ftr_dir_for_root = [](ovd_state*, uint64_t, char* buf, size_t size) {
    // Returns the length snprintf reports, without the NUL.
    return std::snprintf(buf, size, "%s", g_w->ftr_dir.c_str());
  };
  return s;
}

std::string hex(const uint8_t* b, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // The high half of each byte comes first: 0x2f gives "2f", and a 21-byte signature gives 42
  // characters.
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

class CloudTransferTest : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    g_w = &w_;
    w_.ftr_dir = dir_.sub("ftr");
    fs::create_directories(w_.ftr_dir);
    // Held in a member because its address is handed over and must stay valid until TearDown
    // passes null.
    services_ = fakes();
    file_transfer_set_services(&services_);
    trust_ = dir_.write_file("ca.pem", ca_.cert_pem());
    // Adds the test authority to the trusted ones; otherwise the TLS connection to the loopback
    // store would be refused for its unknown issuer.
    basaltnet::bs_net_set_extra_trust_file(trust_.c_str());
    // The run loop has to exist before the engine, which receives it in its options.
    ovd_.cnx_thread = create_runloop_thread("cnx");
    ASSERT_NE(ovd_.cnx_thread, nullptr);
    cairnex::cnx_engine_options o;
    o.runloop = ovd_.cnx_thread;
    o.callbacks = cloud_transfer_cnx_callbacks(&ovd_);
    // Replaces the one callback that would need a real account, after the cloud transfer code has
    // filled in the others.
    o.callbacks.copy_person_id = [](void*, std::string* out) {
      *out = "person-1";
      return true;
    };
    ASSERT_EQ(cairnex::cnx_engine_create_with_options(o, &ovd_.cnx_engine), 0);
  }
  void TearDown() override {
    // The engine is closed while its run loop still turns; after that the loop is stopped on its
    // own thread, and the reference is released last. The base fixture goes down after everything
    // that uses its state.
    cairnex::cnx_engine_close(ovd_.cnx_engine);
    ovd_.cnx_engine = nullptr;
    perform_on_runloop_and_wait(ovd_.cnx_thread, stop_current_runloop, ovd_.cnx_thread);
    basalt::bs_release(ovd_.cnx_thread);
    ovd_.cnx_thread = nullptr;
    basaltnet::bs_net_set_extra_trust_file(nullptr);
    file_transfer_set_services(nullptr);
    g_w = nullptr;
    SyncItemsWorld::TearDown();
  }

  // A file of the cloud's that needs its data.
  void file(test_item& t, uint64_t item_id, uint64_t state = kStateNeedsFtr, uint8_t tag = 0) {
    // The file id reuses the low 16 bits of the item id, so items with different low parts are
    // different files.
    make_item(t, item_id, id(3, item_id & 0xffff), "f.bin", state);
    t->size = 100;
    t->checksum[0] = 0x02;
    // The low byte of the item id makes the checksum differ between items: 0x100 and 0x110 give
    // 0x00 and 0x10. The tag separates files further where a test needs it.
    t->checksum[1] = static_cast<uint8_t>(item_id);
    t->checksum[2] = tag;
    put(t);
  }
  // Reads the row back from the db, so it shows what was stored and not what the test's own copy
  // holds.
  uint64_t state_of(uint64_t item_id) {
    test_item t;
    t->item_id = item_id;
    EXPECT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, t.get(), 0), 0);
    return t->state;
  }
  std::vector<completion> completions() {
    // The list is copied under the lock, so the caller can look at it while further completions
    // arrive.
    std::lock_guard<std::mutex> g(w_.mu);
    return w_.completions;
  }
  bool wait_completions(size_t n) {
    return wait_until([&] {
      std::lock_guard<std::mutex> g(w_.mu);
      // Waits for at least n, so a completion too many does not hang the wait; tests that need an
      // exact number check the size themselves.
      return w_.completions.size() >= n;
    });
  }
  int slots_used() {
    std::lock_guard<std::mutex> g(ovd_.nbl_wanted_lock);
    int n = 0;
    // An item id of 0 marks a free slot.
    for (const nbl_wanted_item& s : ovd_.nbl_wanted) n += s.item_id != 0;
    return n;
  }
  std::vector<uint8_t> statuses() {
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    std::vector<uint8_t> out;
    // Keeps the list's order, so tests can compare a sequence of outcomes.
    for (const nbl_transfer_status& s : ovd_.nbl_statuses) out.push_back(s.status);
    return out;
  }
  // The data, its signature and a manifest for it.
  struct stored {
    std::string data;
    uint8_t sig[21];
    std::string manifest;
  };
  stored store_file(const std::string& data) {
    // The signature comes from the same library the engine uses, over a real file, so the engine's
    // own check of the downloaded data can succeed.
    stored s;
    s.data = data;
    std::string path = dir_.write_file("sig-input", data);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(slivren::SLCalculateFileSignature(fd, s.sig, nullptr), 0);
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    // The manifest describes the data as a single chunk: its length is the whole size and its
    // SHA-256 is the digest of all the bytes. One reply with the manifest and one with the data
    // therefore complete a download.
    s.manifest = nlohmann::json{{"signature", hex(s.sig, 21)},
                                {"size", data.size()},
                                {"chunks", {{{"sha256", hex(md, len)}, {"length", data.size()}}}}}
                     .dump();
    return s;
  }
  int engine_get(HttpScriptServer& server, uint64_t temp_id, const stored& s) {
    // Starts a get directly in the engine, past the wanted slots. Callers set the temporary-id bit
    // themselves, and neither the item's state nor the peer's count of gets is touched here.
    cairnex::cnx_item it;
    it.item_id = temp_id;
    std::memcpy(it.checksum, s.sig, 21);
    std::snprintf(it.token, sizeof it.token, "dl-secret");
    it.size = s.data.size();
    return cairnex::cnx_get_items(ovd_.cnx_engine, cloud_, &it, 1, server.url("/s").c_str(), 0,
                                  nullptr);
  }

  cloud_world w_;
  file_transfer_services services_{};
  // These three depend on their order: the authority issues the certificate and the TLS settings
  // copy from it, and members are initialised in the order they are declared.
  TestCA ca_{"cloud transfer test authority"};
  TestCertificate cert_ = ca_.issue("store", {"IP:127.0.0.1"});
  HttpScriptServer::Tls tls_{cert_.cert_pem, cert_.key_pem};
  std::string trust_;
};

TEST_F(CloudTransferTest, SixteenSlotsThenTheSeventeenthDownloadIsPended) {
  std::vector<test_item> items(17);
  for (int i = 0; i < 17; ++i) file(items[i], id(3, 0x100 + i));
  // The call returns 0 for the seventeenth item too; being pended is not an error.
  for (int i = 0; i < 17; ++i) ASSERT_EQ(do_nbl_ftr_get(&ovd_, items[i].get(), cloud_, 0), 0);
  EXPECT_EQ(slots_used(), 16);
  EXPECT_EQ(cloud_->num_ftr_gets.load(), 16);
  EXPECT_NE(cloud_->flags & kPeerSyncMeta, 0u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(ovd_.nbl_wanted[i].item_id, id(3, 0x100 + i));
    EXPECT_EQ(std::memcmp(ovd_.nbl_wanted[i].checksum, items[i]->checksum, 21), 0);
    // A parked item trades needs-transfer for in-transfer and waiting-for-token, so it is not
    // picked up a second time while its slot is held.
    EXPECT_EQ(state_of(id(3, 0x100 + i)) & (kStateInFtr | kStateFtrDltoken | kStateNeedsFtr),
              kStateInFtr | kStateFtrDltoken);
  }
  // The item without a slot keeps needs-transfer as its only mark of the three, which leaves it to
  // be found again later.
  EXPECT_EQ(state_of(id(3, 0x110)) & (kStateInFtr | kStateFtrDltoken | kStateNeedsFtr),
            kStateNeedsFtr);
  EXPECT_EQ(w_.syncs.size(), 16u);  // a sync for each parked item, none for the pended one
}

TEST_F(CloudTransferTest, AnItemAskedForAgainKeepsItsSlotItsMarkAndOneGet) {
  test_item t, other;
  file(t, id(3, 0x200));
  file(other, id(3, 0x201));
  ASSERT_EQ(do_nbl_ftr_get(&ovd_, t.get(), cloud_, 0), 0);
  {
    std::lock_guard<std::mutex> g(ovd_.nbl_wanted_lock);
    // Set by hand to play an exchange that has already asked. If the repeated get below rewrote
    // the slot, this mark would be lost and the token asked for twice.
    ovd_.nbl_wanted[0].requested = 1;  // its token was asked for
  }
  ASSERT_EQ(do_nbl_ftr_get(&ovd_, t.get(), cloud_, 0), 0);
  ASSERT_EQ(do_nbl_ftr_get(&ovd_, other.get(), cloud_, 0), 0);
  EXPECT_EQ(slots_used(), 2);
  // Three calls but two items: the repeated one must not raise the count, because only one
  // completion will lower it again.
  EXPECT_EQ(cloud_->num_ftr_gets.load(), 2);
  EXPECT_EQ(ovd_.nbl_wanted[0].item_id, id(3, 0x200));
  EXPECT_EQ(ovd_.nbl_wanted[0].requested, 1);
  EXPECT_EQ(ovd_.nbl_wanted[1].item_id, id(3, 0x201));
}

TEST_F(CloudTransferTest, OnlyTheCloudTakesCloudGets) {
  test_item t;
  file(t, id(3, 0x210));
  LogCapture log;
  // An ordinary device is refused before anything changes: no slot is taken and no get is counted.
  EXPECT_EQ(do_nbl_ftr_get(&ovd_, t.get(), sender_, 0), -1);
  EXPECT_TRUE(log.contains("is not NBL"));
  EXPECT_EQ(slots_used(), 0);
  EXPECT_EQ(sender_->num_ftr_gets.load(), 0);
}

// Playing the cloud, this device parks what it wants from a device in a wanted slot; the next
// exchange with that device asks for it, and the device's own sync is what is scheduled.
TEST_F(CloudTransferTest, TheEmulatedCloudParksDownloadsFromAnyDevice) {
  // The flag on this device's own peer lifts the rule that only the cloud may be asked. It is
  // cleared right after the call, so the checks and the teardown run as an ordinary device.
  me_->flags |= kPeerFakeNbl;
  test_item t;
  file(t, id(2, 0x220));
  EXPECT_EQ(do_nbl_ftr_get(&ovd_, t.get(), sender_, 0), 0);
  me_->flags &= ~kPeerFakeNbl;
  EXPECT_EQ(slots_used(), 1);
  EXPECT_EQ(ovd_.nbl_wanted[0].item_id, id(2, 0x220));
  EXPECT_EQ(ovd_.nbl_wanted[0].requested, 0);
  EXPECT_EQ(ovd_.nbl_wanted[0].asked_of, sender_->alias);
  EXPECT_EQ(sender_->num_ftr_gets.load(), 1);
  EXPECT_EQ(state_of(id(2, 0x220)) & (kStateInFtr | kStateNeedsFtr), kStateInFtr);
  ASSERT_EQ(w_.syncs.size(), 1u);
  EXPECT_EQ(w_.syncs[0], sender_->alias);
}

TEST_F(CloudTransferTest, CancelFreesTheSlotsAndEndsWaitingItemsWithoutData) {
  std::vector<test_item> items(3);
  for (int i = 0; i < 3; ++i) {
    file(items[i], id(3, 0x300 + i));
    ASSERT_EQ(do_nbl_ftr_get(&ovd_, items[i].get(), cloud_, 0), 0);
  }
  // One of them no longer waits for a token: its slot's get is given back without a completion.
  ASSERT_EQ(iidb_update_item_state(&ovd_, id(3, 0x302), kStateFtrDltoken, 0, 0), 0);
  ASSERT_EQ(cloud_->num_ftr_gets.load(), 3);
  // Two items end through the completion, whose fake gives back one get each, and the third get is
  // given back by the cancel itself. Together that takes the count from 3 to 0.
  ASSERT_EQ(do_nbl_ftr_cancel(cloud_, 0), 0);
  EXPECT_EQ(slots_used(), 0);
  auto done = completions();
  ASSERT_EQ(done.size(), 2u);
  for (const completion& c : done) {
    EXPECT_TRUE(c.item_id == id(3, 0x300) || c.item_id == id(3, 0x301));
    EXPECT_EQ(c.path, "");
    EXPECT_EQ(c.flags, kFtrNoData);
  }
  EXPECT_EQ(cloud_->num_ftr_gets.load(), 0);
}

TEST_F(CloudTransferTest, OnlyCancelAllStopsTheChunkStoreAndZeroesTheGets) {
  struct Case {
    const char* name;
    int cancel_all;
  };
  // The same download runs twice, under ids 0x400 and 0x401, and differs only in the cancel
  // argument.
  for (const Case c : {Case{"without cancel-all", 0}, Case{"with cancel-all", 1}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(w_.mu);
      w_.completions.clear();
    }
    const uint64_t item = id(3, 0x400 + c.cancel_all);
    test_item t;
    file(t, item, kStateInFtr);
    stored s = store_file("data in flight " + std::to_string(c.cancel_all));
    HttpScriptServer server(tls_);
    ScriptedReply slow = scripted(200, s.manifest);
    // Holds back the manifest, so the cancel and the check of the count both happen while the get
    // is still under way.
    slow.delay = std::chrono::milliseconds(300);
    server.push(slow);
    server.push(scripted(200, s.data));
    // An arbitrary count with no slots parked behind it. A plain cancel has nothing to give back
    // and leaves 5, while cancel-all sets it to 0 whatever it was.
    cloud_->num_ftr_gets = 5;
    ASSERT_EQ(engine_get(server, item | kCnxTempIdBit, s), 0);
    // Without this wait the cancel could run before the engine had sent anything, and the case
    // would not cover a transfer in flight.
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_EQ(do_nbl_ftr_cancel(cloud_, c.cancel_all), 0);
    EXPECT_EQ(cloud_->num_ftr_gets.load(), c.cancel_all ? 0 : 5);
    ASSERT_TRUE(wait_completions(1));
    const completion got = completions()[0];
    EXPECT_EQ(got.item_id, item);
    // The plain cancel lets the get finish with its file, whereas cancel-all ends it with a
    // completion that has no path.
    EXPECT_EQ(got.path.empty(), c.cancel_all == 1);  // a cancelled get brings no data
    EXPECT_NE(got.flags & kFtrFromCnx, 0);
  }
}

TEST_F(CloudTransferTest, ADownloadEndsUnderTheRealIdWithItsChunksMoved) {
  const uint64_t item = id(3, 0x500);
  test_item t;
  file(t, item, kStateInFtr);
  stored s = store_file("downloaded through the chunk store");
  HttpScriptServer server(tls_);
  server.push(scripted(200, s.manifest));
  server.push(scripted(200, s.data));
  // The engine works under the item id with the temporary bit set. What follows checks that the
  // bit is gone from all that leaves the engine.
  ASSERT_EQ(engine_get(server, item | kCnxTempIdBit, s), 0);
  ASSERT_TRUE(wait_completions(1));
  const completion got = completions()[0];
  EXPECT_EQ(got.item_id, item);
  EXPECT_EQ(got.flags & kFtrFromCnx, kFtrFromCnx);
  EXPECT_EQ(read_file(got.path), s.data);
  // Finding the folder at position 0 means the path starts with it.
  EXPECT_EQ(got.path.rfind(w_.ftr_dir, 0), 0u);  // in the root's transfer folder
  slivren::SLRegistry* reg = cairnex::cnx_engine_registry(ovd_.cnx_engine);
  std::vector<slivren::SLChunk> chunks;
  ASSERT_EQ(slivren::SLGetRegisteredChunksForItemID(reg, item, &chunks), 0);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].item_id, item);
  // The lookup under the temporary id must fail, which shows that the chunk list was moved and not
  // copied.
  EXPECT_NE(slivren::SLGetRegisteredChunksForItemID(reg, item | kCnxTempIdBit, &chunks), 0);
  EXPECT_EQ(statuses(), std::vector<uint8_t>{0});  // download done
  EXPECT_EQ(server.requests()[0].header("X-Cnx-Token"), "dl-secret");
}

// The whole way from a wanted item to its data: parked in a slot, the cloud's token answer goes
// through the message dispatcher, frees the slot and starts the real engine, which fetches the
// manifest and the chunk with the token; the download ends under the item's own id with the bytes.
TEST_F(CloudTransferTest, ATokenAnswerFetchesTheParkedItemThroughTheChunkStore) {
  const uint64_t item = id(3, 0x520);
  const stored s = store_file("fetched once the cloud gave its token");
  test_item t;
  make_item(t, item, id(3, 0x520), "f.bin", kStateNeedsFtr);
  t->size = static_cast<int64_t>(s.data.size());
  // The row carries the data's real signature, which the token answer repeats, so slot, answer and
  // downloaded bytes agree.
  std::memcpy(t->checksum, s.sig, 21);
  put(t);
  ASSERT_EQ(do_nbl_ftr_get(&ovd_, t.get(), cloud_, 0), 0);
  ASSERT_EQ(slots_used(), 1);
  EXPECT_NE(state_of(item) & kStateFtrDltoken, 0u);
  HttpScriptServer server(tls_);
  server.push(scripted(200, s.manifest));
  server.push(scripted(200, s.data));
  // The engine is not called directly in this test; the token handler takes the store's address
  // from here.
  ovd_.content_url = server.url("/s");
  // The cloud names the item in its own numbering: its alias 1 is the cloud itself.
  cloud_->alias_map = {cloud_->alias};
  char body[256];
  // The map's first entry stands for alias 1, so id(1, 0x520) in the message is turned into id(3,
  // 0x520), the parked item. The signature is written as 42 hex digits, followed by the token.
  std::snprintf(body, sizeof body, "download-tokens-response 1 0\n0x%016llx %s dl-secret\n\n",
                static_cast<unsigned long long>(id(1, 0x520)), hex(s.sig, 21).c_str());
  msg_context_ptr in = received_msg(body, cloud_);
  msg_context_ptr out = reply_msg(cloud_);
  ASSERT_GE(dispatch_commands(nullptr, cloud_, in.get(), out.get(), sync_command_table,
                              kSyncCommandCount),
            0);
  // The slot and the waiting bit are already cleared when the dispatcher returns. The download
  // itself goes on in the engine's thread, so only the completion has to be waited for.
  EXPECT_EQ(slots_used(), 0);
  EXPECT_EQ(state_of(item) & kStateFtrDltoken, 0u);
  ASSERT_TRUE(wait_completions(1));
  const completion got = completions()[0];
  EXPECT_EQ(got.item_id, item);
  EXPECT_EQ(got.flags & kFtrFromCnx, kFtrFromCnx);
  EXPECT_EQ(read_file(got.path), s.data);
  // One request for the manifest and one for the chunk.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].header("X-Cnx-Token"), "dl-secret");
}

TEST_F(CloudTransferTest, AChunkListThatCannotBeMovedFailsTheDownloadWithoutData) {
  slivren::SLRegistry* reg = cairnex::cnx_engine_registry(ovd_.cnx_engine);
  const uint8_t sum[21] = {0x02, 0x55};
  struct Case {
    const char* name;
    bool registered;
    bool dying;
    bool completes;
    bool keeps_file;
  };
  // A failed move deletes the file and still completes, so the get is given back. A dying daemon
  // does neither: the file stays and no completion is reported.
  const Case cases[] = {
      {"moved", true, false, true, true},
      {"nothing registered for the temporary id", false, false, true, false},
      {"while the daemon dies", true, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(w_.mu);
      w_.completions.clear();
    }
    // The counter goes up here, so the first case uses item 0x600 and the file got-1.
    const uint64_t item = id(3, 0x600 + n++);
    const uint64_t temp = item | kCnxTempIdBit;
    if (c.registered) {
      // The file has to be registered along with its chunk to give the temporary id a chunk list
      // that can be moved.
      ASSERT_EQ(slivren::SLRegisterFile(reg, temp, sum), 0);
      slivren::SLChunk chunk;
      chunk.item_id = temp;
      chunk.length = 7;
      ASSERT_EQ(slivren::SLRegisterChunk(reg, chunk), 0);
    }
    const std::string path = dir_.write_file("got-" + std::to_string(n), "content");
    ovd_.time_to_die = c.dying ? 1 : 0;
    LogCapture log;
    // Called directly on the test's thread, so its effects can be checked at once without waiting.
    download_complete_cnx_only_from_cnx(cloud_, temp, sum, path.c_str(), 0, nullptr);
    // Reset before any check can leave the loop, so neither the next case nor the teardown sees a
    // dying daemon.
    ovd_.time_to_die = 0;
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.keeps_file);
    auto done = completions();
    ASSERT_EQ(done.size(), c.completes ? 1u : 0u);
    if (!c.completes) {
      EXPECT_TRUE(log.contains("because it's time to die"));
      continue;
    }
    EXPECT_EQ(done[0].item_id, item);
    // With the file deleted, the completion carries no path but still says that it comes from the
    // chunk store.
    EXPECT_EQ(done[0].path, c.keeps_file ? path : "");
    EXPECT_EQ(done[0].flags, kFtrFromCnx);
    EXPECT_EQ(log.contains("failed to move chunklist for temp item."), !c.keeps_file);
  }
}

TEST_F(CloudTransferTest, DownloadStatusesFollowTheOutcome) {
  const uint8_t sum[21] = {0x02, 0x66};
  basalt::BSError* no_data = create_error_with_description(nbl_error_domain(), kNblErrorNoData,
                                                           "no data in the cloud", nullptr);
  basalt::BSError* other = create_error_with_description(nbl_error_domain(), 4, "other", nullptr);
  // Three outcomes in a row: no data in the cloud, another error, and success. The middle one adds
  // no status, so the list ends with two entries although all three reach the completion.
  download_complete_cnx(cloud_, id(3, 0x700), sum, nullptr, 0, no_data);
  download_complete_cnx(cloud_, id(3, 0x701), sum, nullptr, 0, other);
  download_complete_cnx(cloud_, id(3, 0x702), sum, "/nowhere", 0, nullptr);
  basalt::bs_release(no_data);
  basalt::bs_release(other);
  // Failed (1 << 1) for the cloud's "no data" only, then done.
  EXPECT_EQ(statuses(), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(completions().size(), 3u);
}

TEST_F(CloudTransferTest, UploadsAreCreditedByIdOrElseByChecksum) {
  struct Case {
    const char* name;
    bool id_in_db;
    uint64_t match_state;  // of another item with the same checksum
    bool error;
    uint64_t want_state;   // of the credited item, as its row holds it
    uint8_t status;
  };
  // A status has 1 in its lowest bit for an upload and the result above it, so a failed upload is
  // 1 | (2 << 1) = 5. In the last row the twin is in the cloud already: its state stays as it was,
  // yet the status and the sync still follow.
  const Case cases[] = {
      {"by id", true, 0, false, 0, 1},
      {"by id, failed", true, 0, true, 0, 1 | (2 << 1)},
      {"by checksum", false, kStateUploading, false, 0, 1},
      {"by checksum, failed", false, kStateUploading, true, 0, 1 | (2 << 1)},
      {"a match in the cloud already is not credited", false, kStateUploading | kStateInCloud,
       false, kStateUploading | kStateInCloud, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(ovd_.state_lock);
      ovd_.nbl_statuses.clear();
    }
    w_.syncs.clear();
    // Steps of 0x10 leave room for the twin: case 2 reports 0x820 and its twin is 0x821. Rows of
    // earlier cases stay in the db, so the case number also goes into the checksum to keep them
    // from matching.
    const uint64_t reported = id(1, 0x800 + 0x10 * n);
    const uint64_t twin = reported + 1;
    test_item t;
    if (c.id_in_db) {
      file(t, reported, kStateUploading, static_cast<uint8_t>(n));
    } else {
      file(t, twin, c.match_state, static_cast<uint8_t>(n));
      // The helper derived this byte from the twin's own id. Giving it the reported id's byte
      // makes the checksum the only link between the two, and the row is then updated in that
      // field alone.
      t->checksum[1] = static_cast<uint8_t>(reported);  // the reported item's checksum
      ASSERT_EQ(iidb_update_item(&ovd_, t.get(), kFieldChecksum, 0), 0);
    }
    basalt::BSError* e =
        c.error ? create_error_with_description(cairnex::cnx_error_domain(),
                                                cairnex::kCnxErrorSignatureChanged, "changed",
                                                nullptr)
                : nullptr;
    LogCapture log;
    upload_done_cnx(cloud_, reported, t->checksum, e);
    basalt::bs_release(e);
    const uint64_t credited = c.id_in_db ? reported : twin;
    // (failed-upload is held in memory only: a row read back never shows it.)
    EXPECT_EQ(state_of(credited) & (kStateUploading | kStateInCloud), c.want_state);
    EXPECT_EQ(statuses(), std::vector<uint8_t>{c.status});
    EXPECT_EQ(w_.syncs, std::vector<uint16_t>{cloud_->alias});
    EXPECT_EQ(log.contains("cnx thinks the signature changed"), c.error);
    ++n;
  }
}

TEST_F(CloudTransferTest, TheStatusListGrowsPastSixteen) {
  const uint8_t sum[21] = {0x02, 0x77};
  // None of these ids is in the db and the checksum is the same each time, so the test also shows
  // that a status is kept per upload and that equal checksums are not merged.
  for (int i = 0; i < 40; ++i) upload_done_cnx(cloud_, id(1, 0x900 + i), sum, nullptr);
  EXPECT_EQ(statuses().size(), 40u);
}

TEST_F(CloudTransferTest, ADownloadPingsTheCloudOnceWhileUploadsWentUnserved) {
  // Long enough for the pending ping to be seen below, short enough to wait for. The last line of
  // the test sets the delay to 2125 ms for the tests that follow.
  set_delayed_nbl_ping_ms(200);
  test_item in_cloud, local;
  file(in_cloud, id(3, 0xA00), kStateInCloud);
  file(local, id(3, 0xA01), 0);
  ovd_.nbl_failed_uploads = 2;
  nbl_ping_after_download(&ovd_, in_cloud.get());
  // A file that is in the cloud already gives no reason to ping, even with failed uploads counted.
  EXPECT_EQ(pending_nbl_pings(), 0);
  nbl_ping_after_download(&ovd_, local.get());
  nbl_ping_after_download(&ovd_, local.get());  // one ping is pending already
  EXPECT_EQ(pending_nbl_pings(), 1);
  ASSERT_TRUE(wait_until([] { return pending_nbl_pings() == 0; }));
  // The ping clears the count, so a later download does not ping again for the same failures.
  EXPECT_EQ(ovd_.nbl_failed_uploads.load(), 0);
  std::lock_guard<std::mutex> g(w_.mu);
  EXPECT_EQ(w_.syncs, std::vector<uint16_t>{cloud_->alias});
  set_delayed_nbl_ping_ms(2125);
}

TEST_F(CloudTransferTest, AnUploadOfAFileThatIsGoneIsServedFromThePurgatory) {
  // Static, so the replaced service can read it without capturing anything.
  static std::string saved;
  stored s = store_file("kept in the purgatory");
  saved = dir_.write_file("purgatory-copy", s.data);
  cloud_services cs = cloud_default_services();
  // Stands in for the lookup of a kept copy; the item's own file gone.bin is never written by this
  // test.
  cs.purgatory_path_for_item = [](ovd_state*, const item_info*, char* path) {
    std::snprintf(path, OVD_PATH_MAX, "%s", saved.c_str());
    return 0;
  };
  cloud_set_services(&cs);
  const uint64_t item = id(1, 0xB00);
  test_item t;
  make_item(t, item, id(1, 0xB01), "gone.bin", kStateUploading);
  std::memcpy(t->checksum, s.sig, 21);
  t->size = s.data.size();
  put(t);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data.data(), s.data.size(), md, &len, EVP_sha256(), nullptr);
  HttpScriptServer server(tls_);
  // The store's first answer lists the chunk as missing, which makes the engine send its bytes.
  // The default 201 then answers the chunk and the manifest.
  server.push(scripted(200, nlohmann::json{{"missing", {hex(md, len)}}}.dump()));
  server.set_default(scripted(201, ""));
  cairnex::cnx_item it;
  it.item_id = item;
  std::memcpy(it.checksum, s.sig, 21);
  std::snprintf(it.token, sizeof it.token, "up-secret");
  ASSERT_EQ(cairnex::cnx_put_items(ovd_.cnx_engine, cloud_, &it, 1, server.url("/s").c_str(), 1,
                                   nullptr),
            0);
  // The status is the last sign of the upload awaited here, and only after it are the services put
  // back, since cs is a local of this test.
  ASSERT_TRUE(wait_until([&] { return statuses().size() == 1; }));
  cloud_set_services(nullptr);
  EXPECT_EQ(statuses(), std::vector<uint8_t>{1});  // upload done
  EXPECT_EQ(state_of(item) & kStateUploading, 0u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // After the opening request come the chunk and then the manifest, so the store holds the data
  // before anything refers to it. The body matches the kept copy, and the engine's manifest equals
  // the one built by the fixture.
  EXPECT_EQ(reqs[1].body, s.data);
  EXPECT_EQ(reqs[2].body, s.manifest);
}

}  // namespace
}  // namespace ovd::testing
