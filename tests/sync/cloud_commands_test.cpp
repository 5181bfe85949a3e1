/*
 * Runs the text commands exchanged with the cloud peer against a real item database and checks the
 * replies, item states and calls that follow. CloudCommandsTest installs fakes for the chunk
 * store, the transfers and the HTTP side; they record into one shared object, from which they also
 * take the answers and errors a test has set. Uploads run on real detached threads, so a test
 * waits until none is in flight before it looks at their results. Wanted items take the other
 * direction: nbl_want_item parks them in slots, a request or get-items message asks for them, and
 * a token response or nbl_forget_wanted_item frees the slot.
 */
#include "sync/cloud_commands.h"
#include "transfer/cloud_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "platform/basalt/runloop.h"
#include "platform/omnivel/test_hooks.h"
#include "port/ovd_files.h"
#include "port/runloop_thread.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "sync/apply_fakes.h"
#include "sync/wire_fakes.h"
#include "tracking/checksum.h"

namespace ovd::testing {
namespace {

using ull = unsigned long long;

// Records and preset answers of the fake cloud and HTTP services, one object for all tests. Upload
// threads write here as well, so mu guards the lists.
struct fake_cloud_calls {
  std::mutex mu;
  std::vector<std::vector<cairnex::cnx_item>> puts, gets;
  int put_error_code = 0;  // non-zero: the chunk store answers with an error of that code
  int get_error_code = 0;
  std::vector<uint64_t> pushed;  // ftr_put to the emulated cloud
  std::vector<std::pair<uint64_t, int>> completed;  // download_complete (id, error)
  int decrements = 0;
  std::string purgatory;  // path answered for every item; empty: none
  std::string local_file;  // path answered for every item; empty: none can be built
  // Non-zero: start_thread returns this value and starts nothing.
  int start_result = 0;
  // http services
  std::vector<std::string> http;
  std::vector<uint32_t> reconnect_delays;

  // Called at the start of each fixture test, and again within some tests to begin a new phase
  // with empty lists and no preset errors.
  void reset() {
    std::lock_guard<std::mutex> g(mu);
    puts.clear();
    gets.clear();
    put_error_code = get_error_code = 0;
    pushed.clear();
    completed.clear();
    decrements = 0;
    purgatory.clear();
    local_file.clear();
    start_result = 0;
    http.clear();
    reconnect_delays.clear();
  }
};

fake_cloud_calls& cloud_calls() {
  static fake_cloud_calls c;
  return c;
}

// Makes a chunk-store error with the given code. The info dictionary exists only when a
// Retry-After text is given. The caller owns the returned error and releases it, or passes it on
// through an error pointer as the fakes do.
basalt::BSError* cnx_error(int code, const char* retry_after = nullptr) {
  using namespace basalt;
  BSDictionary* info = nullptr;
  if (retry_after != nullptr) {
    info = bs_dictionary_create_mutable(kBSAllocatorDefault, BSCallbacks::kValues,
                                        BSCallbacks::kValues);
    BSString* k = bs_string_create_with_cstring(kBSAllocatorDefault, "Retry-After");
    BSString* v = bs_string_create_with_cstring(kBSAllocatorDefault, retry_after);
    bs_dictionary_set_value(info, k, v);
    bs_release(k);
    bs_release(v);
  }
  BSError* e = bs_error_create(kBSAllocatorDefault, cairnex::cnx_error_domain(), code, info);
  bs_release(info);
  return e;
}

// Starts from the real services and replaces the ones listed below, so an entry without a fake
// keeps its default behaviour.
cloud_services fake_cloud_services() {
  cloud_services s = cloud_default_services();
  s.cnx_put_items = [](cairnex::cnx_engine*, peer_state*, const cairnex::cnx_item* items,
                       int count, const char*, uint32_t, basalt::BSError** error) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    // The batch is copied item by item, since the array belongs to the caller, while the test
    // reads the record after the upload thread may have ended.
    cloud_calls().puts.emplace_back(items, items + count);
    // The call is recorded before the preset error is given, so a failed put still counts in puts.
    if (cloud_calls().put_error_code == 0) return 0;
    *error = cnx_error(cloud_calls().put_error_code);
    return -1;
  };
  s.cnx_get_items = [](cairnex::cnx_engine*, peer_state*, const cairnex::cnx_item* items,
                       int count, const char*, uint32_t, basalt::BSError** error) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    cloud_calls().gets.emplace_back(items, items + count);
    if (cloud_calls().get_error_code == 0) return 0;
    *error = cnx_error(cloud_calls().get_error_code);
    return -1;
  };
  s.ftr_put = [](ovd_state*, peer_state*, uint64_t item_id, const uint8_t*) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    cloud_calls().pushed.push_back(item_id);
    return 0;
  };
  s.download_complete = [](ovd_state*, peer_state*, uint64_t item_id, int error) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    cloud_calls().completed.emplace_back(item_id, error);
    return 0;
  };
  s.peer_decr_ftr_count = [](peer_state*) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    ++cloud_calls().decrements;
  };
  // With no path set it answers -1 and leaves the buffer alone, which stands for an item without
  // kept data.
  s.purgatory_path_for_item = [](ovd_state*, const item_info*, char* path) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    if (cloud_calls().purgatory.empty()) return -1;
    std::snprintf(path, OVD_PATH_MAX, "%s", cloud_calls().purgatory.c_str());
    return 0;
  };
  // Here -1 means that the path could not be built, which is not the same as a path where no file
  // exists.
  s.local_path_for_item = [](ovd_state*, const item_info*, char* path) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    if (cloud_calls().local_file.empty()) return -1;
    std::snprintf(path, OVD_PATH_MAX, "%s", cloud_calls().local_file.c_str());
    return 0;
  };
  // Starts a real detached thread unless the test asks for a failure. Nobody can join it, which is
  // why the tests poll cloud_uploads_in_flight().
  s.start_thread = [](void* (*body)(void*), void* arg) {
    if (cloud_calls().start_result != 0) return cloud_calls().start_result;
    return pthread_create_detached(body, arg) != pthread_t{} ? 0 : -1;
  };
  return s;
}

// Each call adds a word to one list, so a test can compare the whole sequence and its order, such
// as "close" before "reconnect".
http_services fake_http_services() {
  http_services s = http_default_services();
  s.clear_nbl_configuration = [](ovd_state*) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    cloud_calls().http.push_back("clear");
  };
  s.copy_nbl_bag = [](int refresh) -> basalt::BSDictionary* {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    cloud_calls().http.push_back(refresh ? "bag(refresh)" : "bag");
    // The bag is a new, empty dictionary: the tests look at the order of calls, not at the
    // settings.
    return basalt::bs_dictionary_create_mutable(basalt::kBSAllocatorDefault,
                                                basalt::BSCallbacks::kValues,
                                                basalt::BSCallbacks::kValues);
  };
  s.apply_nbl_bag = [](ovd_state*, const basalt::BSDictionary*, int) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    cloud_calls().http.push_back("apply");
    return 0;
  };
  s.close_connection_to_peer = [](peer_state*, int) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    cloud_calls().http.push_back("close");
  };
  s.deferred_connect_to_nbl = [](ovd_state*, uint32_t seconds) {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    cloud_calls().http.push_back("reconnect");
    cloud_calls().reconnect_delays.push_back(seconds);
  };
  return s;
}

// A checksum whose bytes are all b (after the file-signature byte).
std::array<uint8_t, 21> sum(uint8_t b) {
  // sum(0x11) is 02 followed by twenty bytes of 11.
  std::array<uint8_t, 21> c{};
  c.fill(b);
  c[0] = 0x02;
  return c;
}
std::string sum_text(uint8_t b) {
  // 21 bytes make 42 hex digits, plus the terminating zero.
  char t[43];
  make_checksum_string_from_sha1(sum(b).data(), t);
  return t;
}

// A wire world whose peer_ is the cloud, with the fakes installed and a running run loop for the
// chunk store. The three service tables are members, because their addresses are handed over and
// must stay valid until TearDown passes null.
class CloudCommandsTest : public WireWorld {
 protected:
  void SetUp() override {
    WireWorld::SetUp();
    cloud_calls().reset();
    apply_world().reset();
    apply_ = fake_apply_services();
    apply_set_services(&apply_);
    cloud_ = fake_cloud_services();
    cloud_set_services(&cloud_);
    http_ = fake_http_services();
    http_set_services(&http_);
    // Makes peer_ the cloud; the commands tested here are refused or ignored when this flag is
    // missing.
    peer_->flags |= kPeerNimbrel;
    // The sender's aliases are ours: 1 is this device, 2 the cloud.
    peer_->alias_map = {1, 2};
    ovd_.cnx_thread = create_runloop_thread("cnx");
    ASSERT_NE(ovd_.cnx_thread, nullptr);
    // The code under test only needs a non-null engine. The fakes ignore the argument, so the
    // address of an int will do and must not be used as a real engine.
    ovd_.cnx_engine = reinterpret_cast<cairnex::cnx_engine*>(&engine_token_);
    {
      std::lock_guard<std::mutex> g(ovd_.account_lock);
      ovd_.content_url = "https://content.invalid/c";
    }
  }
  void TearDown() override {
    // Comes first: an upload thread still running would use the engine, the fakes and the database
    // that are taken away below.
    EXPECT_TRUE(wait_until([] { return cloud_uploads_in_flight() == 0; }));
    // The loop is stopped from its own thread, and the call waits for that, before the reference
    // to the loop is released.
    perform_on_runloop_and_wait(ovd_.cnx_thread, stop_current_runloop, ovd_.cnx_thread);
    basalt::bs_release(ovd_.cnx_thread);
    ovd_.cnx_thread = nullptr;
    ovd_.cnx_engine = nullptr;
    http_set_services(nullptr);
    cloud_set_services(nullptr);
    apply_set_services(nullptr);
    WireWorld::TearDown();
  }

  // A file row of this device (or made by alias owner) with checksum sum(b).
  void put_file(uint64_t item_id, uint8_t b, uint64_t state = 0, const char* name = nullptr) {
    // The change id equals the item id, so the device that made the item also made its last
    // change.
    item_info ii{};
    ii.item_id = item_id;
    ii.change_id = item_id;
    ii.local_rank = ++rank_;
    ii.parent_id = id(1, 0x11);
    ii.root_id = id(1, 0x10);
    // A regular file with permissions 0644.
    ii.mode = 0x81a4;
    ii.type_id = 1;
    ii.state = state;
    // The size follows from the checksum byte, so a test can tell from it which row an item came
    // from: byte 0x02 gives 102.
    ii.size = 100 + b;
    std::memcpy(ii.checksum, sum(b).data(), 21);
    // The default name uses the low 16 bits in decimal: id(1, 0x201) is stored as "f513".
    std::string n = name != nullptr ? name : "f" + std::to_string(item_id & 0xFFFF);
    ii.filename = ::strdup(n.c_str());
    ASSERT_EQ(insert_item(&ovd_, &ii, 0, IIDB_NO_STATUS_NOTE), 0);
    free_item_info_fields(&ii);
  }
  // The stored state, transient bits (failed-upload) included.
  uint64_t row_state(uint64_t item_id) {
    return static_cast<uint64_t>(
        query("select state from item_table where item_id = " + std::to_string(item_id) + ";"));
  }
  // Reads the state through the item layer, dead rows included, so a killed item can be looked at
  // as well.
  uint64_t state_of(uint64_t item_id) {
    item_info ii{};
    ii.item_id = item_id;
    EXPECT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, &ii, IIDB_WITH_DEAD), 0);
    const uint64_t st = ii.state;
    free_item_info_fields(&ii);
    return st;
  }
  static std::string get_items(const std::vector<std::pair<uint64_t, uint8_t>>& items,
                               const char* token = "tok") {
    // A header line that ends in the number of items, one line per item with id, checksum and
    // quoted token, then an empty line that ends the message.
    std::string body = "get-items 0 \"ftr.host\" 80 " + std::to_string(items.size()) + "\n";
    for (const auto& [item_id, b] : items) {
      char line[128];
      std::snprintf(line, sizeof line, "0x%016llx %s '%s'\n", static_cast<ull>(item_id),
                    sum_text(b).c_str(), token);
      body += line;
    }
    return body + "\n";
  }
  // The ids of the latest batch given to the chunk store, in order; empty when there was none.
  std::vector<uint64_t> last_put() {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    std::vector<uint64_t> ids;
    if (!cloud_calls().puts.empty())
      for (const auto& it : cloud_calls().puts.back()) ids.push_back(it.item_id);
    return ids;
  }
  size_t put_count() {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    return cloud_calls().puts.size();
  }
  std::string compose_statuses() {
    msg_context_ptr out = reply_msg(peer_);
    EXPECT_EQ(do_send_transfer_status(peer_, out.get()), 0);
    const std::string body = body_of(out.get());
    // The context must be marked as carrying updates exactly when statuses were written.
    EXPECT_EQ(out->has_item_updates != 0, !body.empty()) << "the write mark goes with statuses";
    return body;
  }

  int engine_token_ = 0;
  uint64_t rank_ = 1000;
  apply_services apply_{};
  cloud_services cloud_{};
  http_services http_{};
};

TEST_F(CloudCommandsTest, GetItemsIsServedByIdByChecksumByShadowOrFromThePurgatory) {
  TempDir files;
  const std::string purgatory_file = files.sub("kept");
  std::ofstream(purgatory_file) << "data";
  put_file(id(1, 0x201), 0x11);                   // usable, right checksum
  put_file(id(1, 0x202), 0x12);                   // stored checksum differs from the request
  put_file(id(1, 0x203), 0x13);                   // ... and this one has the requested one
  put_file(id(1, 0x204), 0x14, kStateNeedsFtr);   // not servable; data kept in the purgatory
  put_file(id(1, 0x205), 0x15, kStateShadowed);   // the live row's data is elsewhere ...
  {
    // The live row is read back, given another checksum and stored as the shadow row, so the same
    // id now stands for 0x15 in the item table and for 0x25 in the shadow table.
    item_info sh{};
    sh.item_id = id(1, 0x205);
    ASSERT_EQ(iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, &sh, 0), 0);
    std::memcpy(sh.checksum, sum(0x25).data(), 21);  // ... its shadow row has this checksum
    ASSERT_EQ(iidb_insert_shadow_item(&ovd_, &sh), 0);
    free_item_info_fields(&sh);
  }
  struct Case {
    const char* name;
    uint64_t requested;
    uint8_t checksum;
    const char* purgatory;
    std::vector<uint64_t> uploaded;  // empty: nothing served
    bool failed_status;
  };
  // The checksum decides what is served, not the id alone: a request for 0x202 with checksum 0x13
  // is answered from 0x203, and 0x299, which has no row, from the shadow row of 0x205. In the last
  // two cases nothing is uploaded and a failed status takes its place.
  const Case cases[] = {
      {"by id", id(1, 0x201), 0x11, nullptr, {id(1, 0x201)}, false},
      {"by checksum instead", id(1, 0x202), 0x13, nullptr, {id(1, 0x203)}, false},
      {"a shadow row", id(1, 0x299), 0x25, nullptr, {id(1, 0x205)}, false},
      {"the purgatory", id(1, 0x204), 0x14, "kept", {id(1, 0x204)}, false},
      {"not in the purgatory either", id(1, 0x204), 0x14, nullptr, {}, true},
      {"nowhere", id(1, 0x298), 0x33, nullptr, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The puts of earlier cases stay in the list, so each case compares with the number before it.
    const size_t puts_before = put_count();
    apply_world().reset();
    ovd_.nbl_failed_uploads = 0;
    {
      std::lock_guard<std::mutex> g(cloud_calls().mu);
      cloud_calls().purgatory = c.purgatory != nullptr ? purgatory_file : "";
    }
    // An item that cannot be served does not fail the message; the sender learns of it from the
    // transfer status.
    ASSERT_GE(run(get_items({{c.requested, c.checksum}})), 0);
    ASSERT_TRUE(wait_until([] { return cloud_uploads_in_flight() == 0; }));
    if (c.uploaded.empty()) {
      EXPECT_EQ(put_count(), puts_before);
    } else {
      ASSERT_EQ(put_count(), puts_before + 1);
      EXPECT_EQ(last_put(), c.uploaded);
    }
    if (c.purgatory != nullptr) {
      // Data served from the purgatory is also added to file tracking, under the id of the item.
      EXPECT_EQ(apply_world().ftr_added, c.uploaded);
    }
    const std::string statuses = compose_statuses();
    EXPECT_EQ(statuses, c.failed_status ? "upload-status 0x2 " + sum_text(c.checksum) + "\n" : "");
    // A failed upload is counted when its status has been delivered, not when it is composed.
    nbl_transfer_statuses_delivered(&ovd_);
    EXPECT_EQ(ovd_.nbl_failed_uploads.load(), c.failed_status ? 1 : 0);
  }
  // The fake accepted the put, which only begins the upload, so the mark stays on the item.
  EXPECT_NE(state_of(id(1, 0x201)) & kStateUploading, 0u);
  EXPECT_EQ(compose_statuses(), "");  // delivered statuses are not sent again
}

TEST_F(CloudCommandsTest, GetItemsIsRefusedWhenMalformedTooLongOrNotFromTheCloud) {
  put_file(id(1, 0x301), 0x31);
  // Sixteen items are the most one message may carry; seventeen fail it as a whole. The same item
  // is repeated on purpose, and the sixteen lines that are accepted reach the chunk store as
  // sixteen entries, so repeats are not merged.
  std::vector<std::pair<uint64_t, uint8_t>> seventeen(17, {id(1, 0x301), 0x31});
  EXPECT_EQ(run(get_items(seventeen)), -1);
  std::vector<std::pair<uint64_t, uint8_t>> sixteen(16, {id(1, 0x301), 0x31});
  EXPECT_GE(run(get_items(sixteen)), 0);
  ASSERT_TRUE(wait_until([] { return cloud_uploads_in_flight() == 0; }));
  EXPECT_EQ(last_put().size(), 16u);
  EXPECT_EQ(run("get-items 0 \"h\" 80 2\n0x" + std::string(16, '1') + " " + sum_text(1) +
                " 't'\n\n"),
            -1);  // one item line where two were announced
  EXPECT_EQ(run("get-items 0 \"h\" 80 1\n0x1 nothex 't'\n\n"), -1);
  const size_t puts = put_count();
  // The very message that is well formed and servable is refused once the peer is no longer the
  // cloud, and no put follows.
  peer_->flags &= ~kPeerNimbrel;
  EXPECT_EQ(run(get_items({{id(1, 0x301), 0x31}})), -1);
  EXPECT_EQ(put_count(), puts);
  EXPECT_EQ(compose_statuses(), "");
}

TEST_F(CloudCommandsTest, OnlyADefiniteNoSuchFileKillsAnItemThatCannotBeServed) {
  TempDir files;
  const std::string present = files.sub("present");
  std::ofstream(present) << "x";
  struct Case {
    const char* name;
    uint16_t creator;
    uint64_t state;
    std::string local;  // "": the path cannot be built
    bool killed;
  };
  // Killing an item takes three things: this device made it, its data was not dropped on purpose,
  // and the file system says plainly that the file does not exist. The path present + "/below"
  // runs through a regular file, so looking it up fails with ENOTDIR instead of ENOENT, which
  // proves nothing about the item's own file.
  const Case cases[] = {
      {"no such file", 1, kStateNeedsFtr, files.sub("gone"), true},
      {"the path cannot be built", 1, kStateNeedsFtr, "", false},
      {"a failed status", 1, kStateNeedsFtr, present + "/below", false},
      {"the file is there", 1, kStateNeedsFtr, present, false},
      {"made by another device", 5, kStateNeedsFtr, files.sub("gone"), false},
      {"its data was dropped", 1, kStateNeedsFtr | kStateDataDropped, files.sub("gone"), false},
  };
  uint16_t n = 0x400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has an item of its own, 0x401 onwards, so a kill in one case cannot show in the
    // next.
    const uint64_t item = id(c.creator, ++n);
    put_file(item, static_cast<uint8_t>(n & 0xFF), c.state);
    {
      std::lock_guard<std::mutex> g(cloud_calls().mu);
      cloud_calls().local_file = c.local;
    }
    // Aliases of other creators are the sender's too.
    peer_->alias_map.resize(8);
    // Maps aliases 1 to 8 onto themselves, so creator 5 in the message is creator 5 here too.
    for (uint16_t a = 1; a <= 8; ++a) peer_->alias_map[a - 1] = a;
    ASSERT_GE(run(get_items({{item, static_cast<uint8_t>(n & 0xFF)}})), 0);
    EXPECT_EQ((state_of(item) & kStateDead) != 0, c.killed);
  }
}

TEST_F(CloudCommandsTest, OneUploadThreadPerBatchAndFailedUploadsAreMarked) {
  put_file(id(1, 0x501), 0x51);
  put_file(id(1, 0x502), 0x52);
  // The put fails as a whole, so both items of the batch have to end up marked.
  cloud_calls().put_error_code = cairnex::kCnxErrorUploadsFailed;
  std::vector<std::string> hooks;
  std::mutex hooks_mu;
  omnivel::set_test_hook_receiver([&](std::string_view text) {
    std::lock_guard<std::mutex> g(hooks_mu);
    // Other hook texts are ignored. The checksum in the kept ones is its first eight bytes printed
    // as a number: 02 and seven times 51 give 0x251515151515151, without the leading zero.
    if (text.rfind("ftr upload-starts", 0) == 0) hooks.emplace_back(text);
  });
  ASSERT_GE(run(get_items({{id(1, 0x501), 0x51}, {id(1, 0x502), 0x52}})), 0);
  // The receiver refers to the local hooks list, so it is taken out before that list goes out of
  // scope.
  omnivel::set_test_hook_receiver(nullptr);
  // One event per item, one thread for the batch.
  EXPECT_EQ(hooks, (std::vector<std::string>{
                       "ftr upload-starts filename:cnx-put-file checksum:0x251515151515151\n",
                       "ftr upload-starts filename:cnx-put-file checksum:0x252525252525252\n"}));
  // The marks are set on the upload thread, so the test waits for the last item's mark as well as
  // for the counter.
  ASSERT_TRUE(wait_until([&] {
    return cloud_uploads_in_flight() == 0 && (row_state(id(1, 0x502)) & kStateFailedUpload);
  }));
  EXPECT_EQ(put_count(), 1u);
  EXPECT_EQ(last_put(), (std::vector<uint64_t>{id(1, 0x501), id(1, 0x502)}));
  for (uint64_t item : {id(1, 0x501), id(1, 0x502)}) {
    // Masking both bits shows that the failure mark replaced the uploading mark and was not just
    // added to it.
    EXPECT_EQ(row_state(item) & (kStateUploading | kStateFailedUpload), kStateFailedUpload);
  }
  EXPECT_TRUE(cloud_calls().http.empty());  // code 35 asks for no reconnect

  // A thread that cannot start: as if the batch could not be made.
  put_file(id(1, 0x503), 0x53);
  cloud_calls().start_result = -1;
  ASSERT_GE(run(get_items({{id(1, 0x503), 0x53}})), 0);
  // Still the one put of the first batch.
  EXPECT_EQ(put_count(), 1u);
  EXPECT_EQ(row_state(id(1, 0x503)) & (kStateUploading | kStateFailedUpload), kStateFailedUpload);

  // Without a chunk-store engine nothing is put, and the items stay as they were.
  cloud_calls().start_result = 0;
  cloud_calls().put_error_code = 0;
  ovd_.cnx_engine = nullptr;
  put_file(id(1, 0x504), 0x54);
  ASSERT_GE(run(get_items({{id(1, 0x504), 0x54}})), 0);
  ASSERT_TRUE(wait_until([] { return cloud_uploads_in_flight() == 0; }));
  EXPECT_EQ(put_count(), 1u);
}

TEST_F(CloudCommandsTest, TheEmulatedCloudPeerGetsTheDataPushedInstead) {
  peer_->flags |= kPeerFakeNbl;
  put_file(id(1, 0x601), 0x61);
  ASSERT_GE(run(get_items({{id(1, 0x601), 0x61}})), 0);
  // The data goes out by the ordinary transfer, on the calling thread, so there is nothing to wait
  // for and no uploading mark to clear later.
  EXPECT_EQ(cloud_calls().pushed, std::vector<uint64_t>{id(1, 0x601)});
  EXPECT_EQ(put_count(), 0u);
  EXPECT_EQ(state_of(id(1, 0x601)) & kStateUploading, 0u);
}

TEST_F(CloudCommandsTest, DownloadTokensAreTakenOnlyFromTheRealCloudForItemsAskedFor) {
  for (uint16_t n : {0x701, 0x702, 0x703}) {
    // The checksum byte is the low byte of the number, so 0x702 has checksum byte 0x02 and size
    // 102. The state says that the item needs its data and is waiting for a token.
    put_file(id(1, n), static_cast<uint8_t>(n), kStateNeedsFtr | kStateFtrDltoken);
    ASSERT_EQ(nbl_want_item(&ovd_, id(1, n), sum(static_cast<uint8_t>(n)).data()), 0);
  }
  put_file(id(1, 0x704), 0x04, kStateNeedsFtr);  // asked for, but waits for no token
  ASSERT_EQ(nbl_want_item(&ovd_, id(1, 0x704), sum(0x04).data()), 0);
  // Builds an answer with one line per item: id, checksum and token, the token without quotes
  // here.
  auto response = [](const std::vector<std::pair<uint16_t, std::string>>& items) {
    std::string body = "download-tokens-response " + std::to_string(items.size()) + " 0\n";
    for (const auto& [n, token] : items) {
      char line[160];
      std::snprintf(line, sizeof line, "0x%016llx %s %s\n", static_cast<ull>(id(1, n)),
                    sum_text(static_cast<uint8_t>(n)).c_str(), token.c_str());
      body += line;
    }
    return body + "\n";
  };
  LogCapture log;
  // Four answers, of which two lead to a download: 0x701 gets an error in place of a token, marked
  // by '%', and 0x704 was not waiting for one.
  ASSERT_GE(run(response({{0x701, "%quota-exceeded"}, {0x702, "secret-dl-token-2"},
                          {0x703, "secret-dl-token-3"}, {0x704, "secret-dl-token-4"}})),
            0);
  {
    std::lock_guard<std::mutex> g(cloud_calls().mu);
    ASSERT_EQ(cloud_calls().gets.size(), 1u);
    const auto& batch = cloud_calls().gets[0];
    ASSERT_EQ(batch.size(), 2u);
    // The data travels under the temporary ids.
    EXPECT_EQ(batch[0].item_id, id(1, 0x702) | kCnxTempIdBit);
    EXPECT_STREQ(batch[0].token, "secret-dl-token-2");
    EXPECT_EQ(batch[1].item_id, id(1, 0x703) | kCnxTempIdBit);
    // With the size the chunk store's manifest must add up to.
    EXPECT_EQ(batch[0].size, 100u + 0x02);
    EXPECT_EQ(batch[1].size, 100u + 0x03);
    ASSERT_EQ(cloud_calls().completed.size(), 1u);  // only the '%' token's item fails
    EXPECT_EQ(cloud_calls().completed[0].first, id(1, 0x701));
    // Each wanted item counts as a running get, so an item that will not be downloaded has to
    // lower the count again, or it would stay too high.
    EXPECT_NE(cloud_calls().completed[0].second, 0);
    // The '%' token's item and the one that waits for no token give their gets back.
    EXPECT_EQ(cloud_calls().decrements, 2);
  }
  EXPECT_TRUE(log.contains("got an invalid token (quota-exceeded)"));
  EXPECT_FALSE(log.contains("secret-dl-token"));
  // The answer freed every slot it matched; the items on their way wait for no token now.
  for (uint16_t n : {0x701, 0x702, 0x703, 0x704})
    EXPECT_EQ(nbl_forget_wanted_item(&ovd_, id(1, n)), ENOENT) << n;
  EXPECT_EQ(state_of(id(1, 0x702)) & kStateFtrDltoken, 0u);
  EXPECT_EQ(state_of(id(1, 0x703)) & kStateFtrDltoken, 0u);

  // A chunk-store failure fails the whole batch.
  for (uint16_t n : {0x702, 0x703}) {
    // The first answer took away both the waiting mark and the slot, so both are set up again
    // before the next one.
    ASSERT_EQ(iidb_update_item_state(&ovd_, id(1, n), 0, kStateFtrDltoken, 0), 0);
    ASSERT_EQ(nbl_want_item(&ovd_, id(1, n), sum(static_cast<uint8_t>(n)).data()), 0);
  }
  cloud_calls().reset();
  cloud_calls().get_error_code = 99;
  ASSERT_GE(run(response({{0x702, "t2"}, {0x703, "t3"}})), 0);
  // The items share one call to the chunk store, so its error completes each of them with a
  // failure.
  EXPECT_EQ(cloud_calls().completed.size(), 2u);

  // Not asked for: the message fails.
  cloud_calls().reset();
  EXPECT_EQ(run(response({{0x799, "t"}})), -1);
  EXPECT_TRUE(cloud_calls().gets.empty());
  // From the emulated cloud, or an ordinary peer: read, never used.
  for (uint64_t flags : {kPeerNimbrel | kPeerFakeNbl, uint64_t{0}}) {
    // Replaces both cloud bits at once, so the second round runs as an ordinary peer. The answer
    // names 0x799 again, which failed the message from the real cloud just above; here it is read
    // to its end and dropped.
    peer_->flags = (peer_->flags & ~(kPeerNimbrel | kPeerFakeNbl)) | flags;
    EXPECT_GE(run(response({{0x702, "t2"}, {0x799, "t"}})), 0);
    EXPECT_TRUE(cloud_calls().gets.empty());
  }
  // Seventeen at once.
  peer_->flags |= kPeerNimbrel;
  EXPECT_EQ(run("download-tokens-response 17 0\n\n"), -1);
}

TEST_F(CloudCommandsTest, GetItemsTokensNeverReachTheLog) {
  put_file(id(1, 0x801), 0x71);
  LogCapture log;
  ASSERT_GE(run(get_items({{id(1, 0x801), 0x71}}, "secret-up-token")), 0);
  ASSERT_TRUE(wait_until([] { return cloud_uploads_in_flight() == 0; }));
  // The token has to reach the chunk store whole, although the log leaves it out.
  EXPECT_STREQ(cloud_calls().puts.at(0).at(0).token, "secret-up-token");
  EXPECT_FALSE(log.contains("secret-up-token"));
  // Shows that the command itself was logged, so the missing token is not just the result of an
  // empty log.
  EXPECT_TRUE(log.contains("get-items"));
}

TEST_F(CloudCommandsTest, SetFtrHostComesOnlyFromTheCloudAndNamesTheHostOfGetItems) {
  peer_state* other = add_peer(9, 0x99);
  other->alias_map = {1};
  {
    // Sent as coming from other, a peer without the cloud flag. The message itself is well formed,
    // so the refusal is due to its sender.
    msg_context_ptr in = received_msg("set-ftr-host 1 \"evil.example\" 99\n\n", other);
    reply_ = reply_msg(other);
    EXPECT_EQ(dispatch_commands(nullptr, other, in.get(), reply_.get(), sync_command_table,
                                kSyncCommandCount),
              -1);
  }
  EXPECT_TRUE(ovd_.ftr_host.empty());

  // Before any is set, the emulated cloud names the placeholder host.
  me_->flags |= kPeerFakeNbl;
  // With the flag above this device plays the emulated cloud itself, and asks its peers for the
  // items parked here.
  ASSERT_EQ(nbl_want_item(&ovd_, id(2, 0x901), sum(0x41).data()), 0);
  {
    msg_context_ptr out = reply_msg(peer_);
    ASSERT_EQ(do_send_upload_items(out.get(), peer_), 0);
    EXPECT_EQ(body_of(out.get()), "get-items 0 \"transfer.cloud.invalid\" 666 1\n0x" +
                                      std::string("0002000000000901 ") + sum_text(0x41) +
                                      " 'fake-get-token-00'\n");
  }
  // The three values are flags, host and port, and the get-items header composed below has to
  // carry the new host and port.
  ASSERT_GE(run("set-ftr-host 3 \"ftr.example\" 4433\n\n"), 0);
  EXPECT_EQ(ovd_.ftr_host, "ftr.example");
  EXPECT_EQ(ovd_.ftr_port, 4433);
  EXPECT_EQ(ovd_.ftr_host_flags, 3u);
  ASSERT_EQ(nbl_want_item(&ovd_, id(2, 0x902), sum(0x42).data()), 0);
  uint8_t none[21] = {};
  ASSERT_EQ(nbl_want_item(&ovd_, id(2, 0x903), none), 0);  // no checksum: not asked for
  msg_context_ptr out = reply_msg(peer_);
  ASSERT_EQ(do_send_upload_items(out.get(), peer_), 0);
  // One item only: 0x901 was asked for in the earlier message and 0x903 is left out.
  EXPECT_EQ(body_of(out.get()), "get-items 0 \"ftr.example\" 4433 1\n0x0002000000000902 " +
                                    sum_text(0x42) + " 'fake-get-token-00'\n");
  // Each slot is asked for once.
  msg_context_ptr again = reply_msg(peer_);
  ASSERT_EQ(do_send_upload_items(again.get(), peer_), 0);
  EXPECT_EQ(body_of(again.get()), "");
}

// The emulated cloud asks each device only for what it parked for that device, and for what any
// device may have.
TEST_F(CloudCommandsTest, GetItemsAsksTheDeviceAWantedItemIsToComeFrom) {
  me_->flags |= kPeerFakeNbl;
  peer_state* other = add_peer(9, 0x99);
  // asked_of names the device an item should come from; 0 leaves it open to any. The low byte of
  // the id serves as checksum byte, so 0x911 goes with 0x11.
  const struct {
    uint64_t item_id;
    uint16_t asked_of;
  } slots[] = {{id(2, 0x911), 9}, {id(2, 0x912), 0}, {id(2, 0x913), peer_->alias}};
  for (const auto& s : slots) {
    ASSERT_EQ(nbl_want_item(&ovd_, s.item_id, sum(static_cast<uint8_t>(s.item_id)).data()), 0);
    std::lock_guard<std::mutex> g(ovd_.nbl_wanted_lock);
    // The slot is changed in place under its lock, after nbl_want_item has filled it.
    for (nbl_wanted_item& w : ovd_.nbl_wanted)
      if (w.item_id == s.item_id) w.asked_of = s.asked_of;
  }
  msg_context_ptr to_peer = reply_msg(peer_);
  ASSERT_EQ(do_send_upload_items(to_peer.get(), peer_), 0);
  const std::string body = body_of(to_peer.get());
  // Two items for this peer: 0x912, which any device may have, and 0x913, which is parked for it.
  EXPECT_EQ(body.rfind("get-items 0 \"transfer.cloud.invalid\" 666 2\n", 0), 0u) << body;
  EXPECT_EQ(body.find("0002000000000911"), std::string::npos) << body;
  EXPECT_NE(body.find("0002000000000912"), std::string::npos) << body;
  EXPECT_NE(body.find("0002000000000913"), std::string::npos) << body;
  msg_context_ptr to_other = reply_msg(other);
  ASSERT_EQ(do_send_upload_items(to_other.get(), other), 0);
  // 0x912 is open to this peer as well but was already asked for in the first message, so 0x911
  // alone remains.
  EXPECT_EQ(body_of(to_other.get()), "get-items 0 \"transfer.cloud.invalid\" 666 1\n0x" +
                                         std::string("0002000000000911 ") + sum_text(0x11) +
                                         " 'fake-get-token-00'\n");
  me_->flags &= ~kPeerFakeNbl;
}

TEST_F(CloudCommandsTest, DownloadTokenRequestsAskForEachWantedItemOnce) {
  // An item id of 0 is not accepted as a wanted item.
  EXPECT_EQ(nbl_want_item(&ovd_, 0, sum(1).data()), EINVAL);
  for (int i = 1; i <= 16; ++i)
    ASSERT_EQ(nbl_want_item(&ovd_, id(1, 0xA00 + i), sum(static_cast<uint8_t>(i)).data()), 0);
  // All sixteen slots are taken by now. An item that is already there is still reported as EEXIST,
  // so the search for it comes before the search for room; a new one gets ENOSPC.
  EXPECT_EQ(nbl_want_item(&ovd_, id(1, 0xA01), sum(1).data()), EEXIST);
  EXPECT_EQ(nbl_want_item(&ovd_, id(1, 0xA99), sum(1).data()), ENOSPC);
  msg_context_ptr out = reply_msg(peer_);
  // Cleared first, so the flag found below was set by the request.
  peer_->flags &= ~kPeerMustSendMsg;
  ASSERT_EQ(send_request_download_items(peer_, out.get()), 0);
  const std::string body = body_of(out.get());
  // rfind with position 0 tests how the text begins: the count of sixteen, then the first slot's
  // item.
  EXPECT_EQ(body.rfind("request-download-tokens 0 16\n0x0001000000000a01 " + sum_text(1) + "\n", 0),
            0u);
  EXPECT_NE(peer_->flags & kPeerMustSendMsg, 0u);
  msg_context_ptr again = reply_msg(peer_);
  ASSERT_EQ(send_request_download_items(peer_, again.get()), 0);
  EXPECT_EQ(body_of(again.get()), "");
  // Asking did not free the slot: the item can be forgotten once, and a second try finds nothing.
  EXPECT_EQ(nbl_forget_wanted_item(&ovd_, id(1, 0xA01)), 0);
  EXPECT_EQ(nbl_forget_wanted_item(&ovd_, id(1, 0xA01)), ENOENT);
}

TEST_F(CloudCommandsTest, ChunkStoreErrorsReconnectAsTheyAsk) {
  struct Case {
    const char* name;
    int code;
    const char* retry_after;
    bool other_domain;
    std::vector<std::string> calls;
    std::vector<uint32_t> delays;
  };
  // Code 15 fetches the configuration anew before it reconnects after 5 seconds; code 16 just
  // closes and reconnects. Its delay is Retry-After held between 1 and 3600: 30 stays 30, 0
  // becomes 1, 86400 becomes 3600, and so does a number too large for 64 bits. A missing or
  // negative value gives 120.
  const Case cases[] = {
      {"account moved", 15, nullptr, false, {"clear", "bag(refresh)", "apply", "close", "reconnect"},
       {5}},
      {"retry with Retry-After", 16, "30", false, {"close", "reconnect"}, {30}},
      {"retry without Retry-After", 16, nullptr, false, {"close", "reconnect"}, {120}},
      {"retry with a bad Retry-After", 16, "-4", false, {"close", "reconnect"}, {120}},
      {"retry with Retry-After 0", 16, "0", false, {"close", "reconnect"}, {1}},
      {"retry with Retry-After of a day", 16, "86400", false, {"close", "reconnect"}, {3600}},
      {"retry with an absurd Retry-After", 16, "99999999999999999999", false,
       {"close", "reconnect"}, {3600}},
      {"uploads failed", 35, nullptr, false, {}, {}},
      {"another domain", 15, nullptr, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_calls().reset();
    basalt::BSError* e = cnx_error(c.code, c.retry_after);
    // The same code 15 under another domain must do nothing, since a code has meaning only within
    // its domain. The first error is released before its pointer is reused.
    if (c.other_domain) {
      basalt::bs_release(e);
      basalt::BSString* d =
          basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, "elsewhere");
      e = basalt::bs_error_create(basalt::kBSAllocatorDefault, d, c.code, nullptr);
      basalt::bs_release(d);
    }
    respond_to_cnx_error(e, peer_);
    basalt::bs_release(e);
    EXPECT_EQ(cloud_calls().http, c.calls);
    EXPECT_EQ(cloud_calls().reconnect_delays, c.delays);
  }
}

TEST(CloudTokens, PlaceholderTokensAreNumberedBySlot) {
  // "fake-get-token-15" has 17 characters and a terminating zero, so it fits the 28 bytes of a
  // slot.
  char tokens[16][28];
  ASSERT_EQ(make_fake_get_tokens(tokens, 16), 0);
  EXPECT_STREQ(tokens[0], "fake-get-token-00");
  EXPECT_STREQ(tokens[15], "fake-get-token-15");
}

}  // namespace
}  // namespace ovd::testing
