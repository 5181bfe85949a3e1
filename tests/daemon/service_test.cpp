#include "daemon/service.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/options.h"
#include "itemdb/iidb_items.h"
#include "platform/basalt/prefs.h"
#include "platform/omnivel/ipc_value.h"
#include "support/log_capture.h"
#include "sync/identity.h"
#include "tracking/path_rules.h"
#include "tracking/scan_fixture.h"

namespace ovd {
namespace {

using namespace ovd::testing;
using basalt::BSTypeRef;

// What the fakes of other subsystems were asked.
struct service_calls {
  std::vector<uint64_t> fetched;  // ftr_schedule_get
  std::vector<uint16_t> cancelled;
  std::vector<uint16_t> cloud_cancelled;
  std::vector<uint32_t> fsevents;  // the options of each call
  int fsevent_failures = 0;        // the first calls that fail
  std::vector<std::string> posts;
  std::vector<std::pair<std::string, int>> connects;
  int genstore_stats_calls = 0;
  std::vector<uint64_t> dir_metadata;
  std::vector<std::string> gen_notes;
};
service_calls g_svc;

service_services fakes() {
  service_services s = service_default_services();
  s.ftr_schedule_get = [](ovd_state*, item_info* ii, peer_state*) {
    g_svc.fetched.push_back(ii->item_id);
    return 0;
  };
  s.ftr_cancel = [](ovd_state*, peer_state* p) {
    g_svc.cancelled.push_back(p->alias);
    return 0;
  };
  s.do_nbl_ftr_cancel = [](peer_state* p, int) {
    g_svc.cloud_cancelled.push_back(p->alias);
    return 0;
  };
  s.make_item_live_if_ready = [](ovd_state*, peer_state*, item_info*, int) { return 0; };
  s.apply_dir_metadata = [](ovd_state*, item_info* ii, const char*) {
    g_svc.dir_metadata.push_back(ii->item_id);
    return 0;
  };
  s.fsevent = [](ovd_state*, const root_info*, char*, uint32_t flags) {
    g_svc.fsevents.push_back(flags);
    return static_cast<int>(g_svc.fsevents.size()) <= g_svc.fsevent_failures ? -1 : 0;
  };
  s.connect_to_host_port = [](ovd_state*, const char* host, int port) {
    g_svc.connects.emplace_back(host, port);
    return 0;
  };
  s.note_gen_store_change = [](ovd_state*, const char* name, item_info*, int) {
    g_svc.gen_notes.push_back(name);
    return 0;
  };
  s.update_original_item_conflicted_state = [](ovd_state*, item_info*) { return 0; };
  s.gather_gen_store_statistics = [](ovd_state*, uint64_t* stores, uint64_t* versions,
                                     uint64_t* bytes) {
    ++g_svc.genstore_stats_calls;
    *stores = 2;
    *versions = 3;
    *bytes = 400;
    return 0;
  };
  s.post_notification = [](const char* name) { g_svc.posts.push_back(name); };
  return s;
}

BSTypeRef value(const std::string& json) {
  BSTypeRef v = nullptr;
  EXPECT_EQ(omnivel::ipc_value_decode(json.data(), json.size(), &v), 0) << json;
  return v;
}
std::string text(BSTypeRef v) {
  if (v == nullptr) return "none";
  std::string out;
  EXPECT_EQ(omnivel::ipc_value_encode(v, &out), 0);
  return out;
}

class ServiceTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    g_svc = service_calls{};
    services_ = fakes();
    service_set_services(&services_);
    mkdir("docs/deep");
    write("docs/a.txt", "hello");
    write("docs/deep/b.txt", "world!");
    write("top.txt", "x");
    mkdir("ex");
    write("ex/hidden.txt", "h");
    ASSERT_EQ(initial_scan(), 0);
    path_rule rule{};
    rule.flags = 1;
    rule.match_kind = 1;
    std::snprintf(rule.path, sizeof rule.path, "%s", abs("ex").c_str());
    ASSERT_EQ(add_path_rule(&rule, &ovd_), 0);
  }
  void TearDown() override {
    service_set_services(nullptr);
    ScanTest::TearDown();
  }
  uint64_t state_of(const std::string& rel) {
    owned_item it;
    EXPECT_TRUE(item_at(rel, it)) << rel;
    return it->state;
  }
  void set_state(const std::string& rel, uint64_t clear, uint64_t set) {
    const uint64_t id = id_at(rel);
    ASSERT_NE(id, 0u) << rel;
    ASSERT_EQ(iidb_update_item_state(&ovd_, id, clear, set, 0), 0);
  }
  // A conflict version of the item at rel, with the given state.
  void add_loser(const std::string& rel, uint64_t id, uint64_t state) {
    owned_item it;
    make_file(it, id, kGenerationParent | (uint64_t{1} << 48), "loser", state);
    it->root_id = kRootId;
    it->hardlink_id = id_at(rel);
    it->size = 10;
    it->mode = 0x81a4;
    put(it.get());
  }

  service_services services_;
};

// ---- Quota options ----

TEST_F(ServiceTest, QuotaOptions) {
  struct quota_case {
    const char* what;
    uint64_t limit, warning, used;
    const char* options;
    uint64_t new_limit, new_warning;
    bool over_before, over_after;
  };
  const quota_case cases[] = {
      {"limit 0 clears the warning and over-quota", 100, 80, 90, R"({"kOVServiceOptionQuota":0})",
       0, 0, true, false},
      {"a new limit below the warning takes the warning down", 100, 80, 0,
       R"({"kOVServiceOptionQuota":50})", 50, 50, false, false},
      {"a new limit above the warning keeps it", 100, 80, 0, R"({"kOVServiceOptionQuota":200})",
       200, 80, false, false},
      {"a warning above the limit raises the limit", 100, 80, 0,
       R"({"kOVServiceOptionQuotaWarningLimit":150})", 150, 150, false, false},
      {"a warning of 0 makes the limit 0", 100, 80, 0,
       R"({"kOVServiceOptionQuotaWarningLimit":0})", 0, 0, false, false},
      {"reaching the warning goes over quota", 100, 80, 70,
       R"({"kOVServiceOptionQuotaWarningLimit":60})", 100, 60, false, true},
      {"the same values change nothing", 100, 80, 90,
       R"({"kOVServiceOptionQuota":100,"kOVServiceOptionQuotaWarningLimit":80})", 100, 80, false,
       false},
      {"a value that is not a number is skipped", 100, 80, 0, R"({"kOVServiceOptionQuota":"1"})",
       100, 80, false, false},
  };
  for (const quota_case& c : cases) {
    ovd_.quota = quota_block{c.limit, c.warning, c.used, 0, 0};
    peer_.flags = c.over_before ? kPeerOverQuota : 0;
    BSTypeRef opts = value(c.options);
    service_set_options(&ovd_, static_cast<const basalt::BSDictionary*>(opts));
    basalt::bs_release(opts);
    EXPECT_EQ(ovd_.quota.limit, c.new_limit) << c.what;
    EXPECT_EQ(ovd_.quota.warning, c.new_warning) << c.what;
    EXPECT_EQ((peer_.flags & kPeerOverQuota) != 0, c.over_after) << c.what;
  }
  basalt::BSDictionary* copy = service_copy_options(&ovd_);
  EXPECT_EQ(text(copy), R"({"kOVServiceOptionQuota":100,"kOVServiceOptionQuotaWarningLimit":80})");
  basalt::bs_release(copy);
}

// ---- Path status ----

TEST_F(ServiceTest, PathStatus) {
  constexpr uint64_t kAll = ~uint64_t{0} & ~kClientStatusUnavailable;
  write("docs/unscanned.txt", "new");
  const std::string outside = make_dir("elsewhere");
  struct status_case {
    const char* what;
    std::string path;
    uint64_t requested, status;
  };
  const status_case cases[] = {
      {"excluded without the bit", abs("ex/hidden.txt"), kClientCurrent, 0},
      {"excluded with it", abs("ex/hidden.txt"), kAll, kClientExcluded},
      {"outside every root without NotShared", outside, kClientCurrent, 0},
      {"outside every root", outside, kAll, kClientNotShared},
      {"no such path", abs("docs/none"), kAll, kClientStatusUnavailable},
      {"not in the db", abs("docs/unscanned.txt"), kAll, kClientStatusUnavailable},
      {"a synced file", abs("docs/a.txt"), kClientCurrent, kClientCurrent},
  };
  for (const status_case& c : cases) {
    EXPECT_EQ(service_get_requested_path_status(&ovd_, c.path.c_str(), c.requested), c.status)
        << c.what;
  }
}

TEST_F(ServiceTest, HasRevisionsNeedsALoserInTheStore) {
  set_state("docs/a.txt", 0, kStateConflicted);
  const std::string p = abs("docs/a.txt");
  LogCapture log;
  // Only a saved loser: no revisions to show.
  add_loser("docs/a.txt", 0x0001000000000900, kStateSavedConflict);
  EXPECT_EQ(service_get_requested_path_status(&ovd_, p.c_str(), kClientHasRevisions), 0u);
  EXPECT_TRUE(log.contains("stripping HasRevisions flag"));
  add_loser("docs/a.txt", 0x0001000000000901, 0);
  EXPECT_EQ(service_get_requested_path_status(&ovd_, p.c_str(), kClientHasRevisions),
            kClientHasRevisions);
}

// ---- Requested changes ----

TEST_F(ServiceTest, RequestedChanges) {
  struct change_case {
    const char* what;
    std::string rel;
    uint64_t before_clear, before_set;
    uint64_t mask;
    bool clear;
    uint64_t result;
    uint64_t state_set, state_clear;  // bits that must be set / clear afterwards
    bool fetched;
  };
  const change_case cases[] = {
      {"ignore", "top.txt", 0, 0, kClientIgnored, false, kClientIgnored, kStateIgnored, 0, false},
      {"ignore what is ignored", "top.txt", 0, kStateIgnored, kClientIgnored, false, 0,
       kStateIgnored, 0, false},
      {"stop ignoring", "top.txt", 0, kStateIgnored, kClientIgnored, true, 0, 0, kStateIgnored,
       false},
      {"mark conflicted", "top.txt", kStateConflicted, 0, kClientHasRevisions, false,
       kClientHasRevisions, kStateConflicted, 0, false},
      {"embedded replaces desktop", "top.txt", 0, kStateOnlyDesktop, kClientEmbedded, false, 0,
       kStateOnlyEmbedded, kStateOnlyDesktop, false},
      {"desktop replaces embedded", "top.txt", 0, kStateOnlyEmbedded | kStateOnlyServer,
       kClientDesktop, true, 0, kStateOnlyDesktop, kStateOnlyEmbedded | kStateOnlyServer, false},
      {"get data of a dead item", "top.txt", 0, kStateDead | kStateFault, kClientGetData, false,
       kClientStatusUnavailable, 0, 0, false},
      {"get data of a fault", "top.txt", 0, kStateFault, kClientGetData, false, 0,
       kStateForceFetch, 0, true},
      {"get data of a local file", "top.txt", 0, 0, kClientGetData, false, 0, 0, kStateForceFetch,
       false},
      {"get data undoes a requested drop", "top.txt", 0,
       kStatePendingDelete | kStateDataDropped, kClientGetData, false, 0, 0,
       kStatePendingDelete | kStateDataDropped, false},
  };
  for (const change_case& c : cases) {
    g_svc.fetched.clear();
    set_state("top.txt", ~(kStateRootDir | kStateInPkg | kStatePkgRoot), c.before_set);
    set_state("top.txt", c.before_clear, 0);
    const uint64_t change_before = [&] {
      owned_item it;
      item_at(c.rel, it);
      return it->change_id;
    }();
    const uint64_t r =
        service_set_requested_path_status(&ovd_, abs(c.rel).c_str(), c.mask, c.clear);
    EXPECT_EQ(r, c.result) << c.what;
    const uint64_t st = state_of(c.rel);
    EXPECT_EQ(st & c.state_set, c.state_set) << c.what;
    EXPECT_EQ(st & c.state_clear, 0u) << c.what;
    EXPECT_EQ(!g_svc.fetched.empty(), c.fetched) << c.what;
    if (std::string(c.what) == "ignore what is ignored") {
      owned_item it;
      item_at(c.rel, it);
      EXPECT_EQ(it->change_id, change_before) << "nothing changed, no new change id";
    }
  }
}

TEST_F(ServiceTest, APackageMemberIsRefused) {
  set_state("docs/a.txt", 0, kStateInPkg);
  EXPECT_EQ(service_set_requested_path_status(&ovd_, abs("docs/a.txt").c_str(), kClientIgnored,
                                              false),
            kClientStatusUnavailable);
  EXPECT_EQ(state_of("docs/a.txt") & kStateIgnored, 0u);
  // A weak package's member is not.
  set_state("docs/a.txt", 0, kStateWeakPkg);
  EXPECT_EQ(service_set_requested_path_status(&ovd_, abs("docs/a.txt").c_str(), kClientIgnored,
                                              false),
            kClientIgnored);
}

TEST_F(ServiceTest, GetDataRecreatesMissingParents) {
  // The folder went away with its data dropped; its file is a fault.
  const uint64_t deep = id_at("docs/deep");
  const uint64_t b = id_at("docs/deep/b.txt");
  ASSERT_NE(deep, 0u);
  set_state("docs/deep/b.txt", 0, kStateFault);
  // Resolving needs the file; once resolved the folder is taken away under the item.
  set_state("docs/deep", 0, kStateNotLiveYet | kStateDataDropped);
  EXPECT_EQ(service_set_requested_path_status(&ovd_, abs("docs/deep/b.txt").c_str(),
                                              kClientGetData, false),
            0u);
  EXPECT_EQ(g_svc.fetched, std::vector<uint64_t>{b});
  EXPECT_EQ(state_of("docs/deep") & (kStateNotLiveYet | kStateDataDropped), 0u);
}

TEST_F(ServiceTest, GetDataOfAPackageFetchesTheMembersThatNeedData) {
  // docs/deep as a package: b.txt a faulted member.
  const uint64_t pkg = id_at("docs/deep");
  const uint64_t member = id_at("docs/deep/b.txt");
  set_state("docs/deep", 0, kStatePkgRoot | kStateNotLiveYet | kStateDataDropped);
  {
    owned_item it;
    ASSERT_EQ(iidb_get_item_for_path(it.get(), &ovd_, kRootId, "/docs/deep/b.txt",
                                     IIDB_TAKE_ITEM_LOCK),
              0);
    it->pkg_root_id = pkg;
    it->state |= kStateInPkg | kStateFault;
    ASSERT_EQ(iidb_update_item(&ovd_, it.get(), kFieldPkgRootId | kFieldState, 0), 0);
  }
  write("docs/deep/c.txt", "present");
  EXPECT_EQ(service_set_requested_path_status(&ovd_, abs("docs/deep").c_str(), kClientGetData,
                                              false),
            0u);
  EXPECT_EQ(g_svc.fetched, std::vector<uint64_t>{member});
  EXPECT_EQ(state_of("docs/deep") & kStateDataDropped, 0u);
  EXPECT_NE(state_of("docs/deep/b.txt") & kStateForceFetch, 0u);
}

TEST_F(ServiceTest, ReCreatedParentsGetTheirMetadata) {
  set_state("docs/deep/b.txt", 0, kStateFault);
  set_state("docs/deep", 0, kStateNotLiveYet | kStateMeta);
  service_set_requested_path_status(&ovd_, abs("docs/deep/b.txt").c_str(), kClientGetData, false);
  EXPECT_EQ(g_svc.dir_metadata, std::vector<uint64_t>{id_at("docs/deep")});
}

TEST_F(ServiceTest, CancelGoesToEveryOtherPeer) {
  uint16_t alias = 0;
  uint8_t u1[16] = {1}, u2[16] = {2};
  peer_state* other = nullptr;
  peer_state* cloud = nullptr;
  ASSERT_EQ(get_peer_for_uuid(&ovd_, u1, &other, 1), 0);
  ASSERT_EQ(get_peer_for_uuid(&ovd_, u2, &cloud, 1), 0);
  (void)alias;
  cloud->flags |= kPeerNimbrel;
  set_state("top.txt", 0, kStateInFtr);
  service_set_requested_path_status(&ovd_, abs("top.txt").c_str(), kClientCancelTransfers, false);
  EXPECT_EQ(g_svc.cancelled, std::vector<uint16_t>{other->alias});
  EXPECT_EQ(g_svc.cloud_cancelled, std::vector<uint16_t>{cloud->alias});
  // Not in transfer: nothing to cancel.
  g_svc.cancelled.clear();
  set_state("top.txt", kStateInFtr, 0);
  service_set_requested_path_status(&ovd_, abs("top.txt").c_str(), kClientCancelTransfers, false);
  EXPECT_TRUE(g_svc.cancelled.empty());
}

// ---- Scans and item lists ----

TEST_F(ServiceTest, ScanFlagsAndTheDeepScanRetry) {
  struct scan_case {
    uint32_t flags;
    int failures;
    std::vector<uint32_t> options;
  };
  const scan_case cases[] = {
      {kServiceScanDir | kServiceScanDeep, 0, {kScanStaticRoot}},
      {kServiceScanDeep | kServiceScanFileMeta, 0, {kScanDeepScan | kScanStaticRoot}},
      {kServiceScanFileMeta, 0, {kScanFileLevel | kScanMetadataMod | kScanStaticRoot}},
      {0, 0, {kScanFileLevel | kScanStaticRoot}},
      {kServiceScanDeep, 1,
       {kScanDeepScan | kScanStaticRoot, kScanFileLevel | kScanStaticRoot}},
      {0, 1, {kScanFileLevel | kScanStaticRoot}},  // only a deep scan is retried
  };
  for (const scan_case& c : cases) {
    g_svc.fsevents.clear();
    g_svc.fsevent_failures = c.failures;
    service_scan_path(&ovd_, abs("docs").c_str(), c.flags);
    EXPECT_EQ(g_svc.fsevents, c.options) << c.flags << " " << c.failures;
  }
  g_svc.fsevents.clear();
  service_scan_path(&ovd_, abs("ex").c_str(), 0);
  service_scan_path(&ovd_, make_dir("outside").c_str(), 0);
  EXPECT_TRUE(g_svc.fsevents.empty());
}

TEST_F(ServiceTest, ItemsForAFolder) {
  basalt::BSArray* items = service_copy_items_for_path(&ovd_, abs("docs").c_str(), 0);
  ASSERT_NE(items, nullptr);
  std::string t = text(items);
  EXPECT_NE(t.find(R"("ItemName":"a.txt")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("ItemName":"deep")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("ItemSize":5)"), std::string::npos) << t;
  EXPECT_EQ(basalt::bs_array_get_count(items), 2u);
  basalt::bs_release(items);
  // The item itself, with its losers' sizes.
  add_loser("docs/a.txt", 0x0001000000000902, 0);
  items = service_copy_items_for_path(&ovd_, abs("docs/a.txt").c_str(),
                                      kServiceItemsSelf | kServiceItemsWithRevisions);
  ASSERT_NE(items, nullptr);
  t = text(items);
  EXPECT_NE(t.find(R"("ItemSize":15)"), std::string::npos) << t;
  basalt::bs_release(items);
  EXPECT_EQ(service_copy_items_for_path(&ovd_, abs("nothing").c_str(), 0), nullptr);
}

// ---- Transfers ----

TEST_F(ServiceTest, OverlappingTransfersPostEachPairOnce) {
  service_note_transfer_begin(&ovd_, 1);
  service_note_transfer_begin(&ovd_, 2);
  service_note_transfer_end(&ovd_, 1);
  EXPECT_EQ(g_svc.posts, (std::vector<std::string>{OVServiceNotificationDownloadStarted,
                                                   kOVServiceNotificationDownloadStarted}));
  service_note_transfer_end(&ovd_, 2);
  EXPECT_EQ(g_svc.posts.size(), 4u);
  EXPECT_EQ(g_svc.posts[2], OVServiceNotificationDownloadCompleted);
  EXPECT_EQ(g_svc.posts[3], kOVServiceNotificationDownloadCompleted);
  EXPECT_EQ(ovd_.downloads_in_progress.load(), 0);
}

// A transfer is counted once: a second begin of the same item, an end reported twice, or an end
// without a begin (an empty file made up at once) neither posts nor leaves the count off.
TEST_F(ServiceTest, EachTransferIsCountedOnceHoweverOftenItIsReported) {
  service_note_transfer_end(&ovd_, 9);
  EXPECT_EQ(ovd_.downloads_in_progress.load(), 0);
  EXPECT_TRUE(g_svc.posts.empty());
  service_note_transfer_begin(&ovd_, 1);
  service_note_transfer_begin(&ovd_, 1);
  EXPECT_EQ(ovd_.downloads_in_progress.load(), 1);
  service_note_transfer_end(&ovd_, 1);
  service_note_transfer_end(&ovd_, 1);
  EXPECT_EQ(ovd_.downloads_in_progress.load(), 0);
  EXPECT_EQ(g_svc.posts.size(), 4u) << "one started and one completed pair";
  service_note_transfer_begin(&ovd_, 1);
  EXPECT_EQ(ovd_.downloads_in_progress.load(), 1) << "a new transfer of the same item counts";
  service_note_transfer_end(&ovd_, 1);
}

// ---- Peers, identities, ports ----

TEST(PeerInfoFlags, Table) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0x100},
      {kPeerDisconnected, 0},
      {kPeerNimbrel | kPeerDisconnected, 0x1},
      {kPeerOverQuota | kPeerDisconnected, 0x2},
      {kPeerLowRes | kPeerDisconnected, 0x4},
      {kPeerLowCapacity | kPeerDisconnected, 0x8},
      {kPeerReadOnly | kPeerDisconnected, 0x10},
      {kPeerStoreEverything | kPeerDisconnected, 0x20},
      {kPeerLowPower | kPeerDisconnected, 0x40},
      {kPeerEncryptFtr | kPeerDisconnected, 0x80},
      {kPeerInNetwork | kPeerDisconnected, 0x200},
      {kPeerMe | kPeerDisconnected, 0x400},
      {kPeerNblOverQuota | kPeerDisconnected, 0x800},
      {kPeerSlowConnection | kPeerFakeNbl | kPeerServer, 0x100},  // not public
  };
  for (const auto& [flags, pub] : cases) {
    EXPECT_EQ(peer_info_flags_from_peer_flags(flags), pub) << std::hex << flags;
  }
}

TEST(ServicePorts, Table) {
  const std::pair<const char*, int> cases[] = {
      {"0x50", 80}, {"80", 80}, {"0120", 80}, {"0", 0}, {"65535", 65535},
      {"70000", -1}, {"abc", -1}, {"80abc", -1}, {"", -1}, {"-1", -1}, {" 80", -1},
  };
  for (const auto& [in, port] : cases) {
    int got = -7;
    const int rc = service_parse_port(in, &got);
    if (port < 0) {
      EXPECT_EQ(rc, -1) << in;
    } else {
      EXPECT_EQ(rc, 0) << in;
      EXPECT_EQ(got, port) << in;
    }
  }
}

TEST_F(ServiceTest, ConnectRequests) {
  const std::pair<const char*, int> cases[] = {
      {R"({"hostname":"h","portnum":"0x50"})", 80},
      {R"({"hostname":"h","portnum":"0"})", 0},
      {R"({"hostname":"h","portnum":"70000"})", -1},
      {R"({"hostname":"h","portnum":"abc"})", -1},
      {R"({"hostname":"h"})", -1},
      {R"({"hostname":"h","portnum":80})", -1},
  };
  for (const auto& [req, port] : cases) {
    g_svc.connects.clear();
    LogCapture log;
    BSTypeRef v = value(req);
    const int rc = service_connect_to_peer(&ovd_, static_cast<const basalt::BSDictionary*>(v));
    basalt::bs_release(v);
    if (port < 0) {
      EXPECT_EQ(rc, -1) << req;
      EXPECT_TRUE(g_svc.connects.empty()) << req;
    } else {
      ASSERT_EQ(g_svc.connects.size(), 1u) << req;
      EXPECT_EQ(g_svc.connects[0].second, port) << req;
    }
    if (port == 0) {
      EXPECT_TRUE(log.contains("bad looking port num (0)"));
    }
  }
}

TEST_F(ServiceTest, Identities) {
  LogCapture log;
  BSTypeRef cert = value(R"({"type":2,"rights":3,"userID":"c1"})");
  service_add_identity(&ovd_, cert);
  basalt::bs_release(cert);
  EXPECT_TRUE(log.contains("ignoring identity c1 of type 2!"));
  EXPECT_EQ(service_copy_identities(&ovd_), nullptr);

  BSTypeRef pw = value(R"({"type":1,"rights":3,"userID":"me@home","secret":"hunter2"})");
  service_add_identity(&ovd_, pw);
  basalt::BSArray* ids = service_copy_identities(&ovd_);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(text(ids), R"([{"rights":16777219,"type":1,"userID":"me@home"}])");
  basalt::bs_release(ids);
  {
    std::lock_guard<std::mutex> g(peer_.identities_lock);
    ASSERT_EQ(peer_.identities.size(), 1u);
    EXPECT_EQ(std::string(peer_.identities[0].auth_token.begin(),
                          peer_.identities[0].auth_token.end()),
              "hunter2");
  }
  EXPECT_FALSE(log.contains("hunter2")) << "a secret reached the log";
  service_remove_identity(&ovd_, pw);
  basalt::bs_release(pw);
  EXPECT_EQ(service_copy_identities(&ovd_), nullptr);
  free_peer_identities(&peer_);
}

TEST_F(ServiceTest, PeerInfoWithNoFieldsIsOneEmptyDictionaryPerAlias) {
  uint8_t u1[16] = {1}, u2[16] = {2};
  peer_state* p = nullptr;
  ASSERT_EQ(get_peer_for_uuid(&ovd_, u1, &p, 1), 0);
  ASSERT_EQ(get_peer_for_uuid(&ovd_, u2, &p, 1), 0);
  p->computer_name = "desk";
  BSTypeRef zero = value("0");
  basalt::BSArray* a = service_copy_peer_info(&ovd_, zero);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(basalt::bs_array_get_count(a), ovd_.max_peer_id);
  for (size_t i = 0; i < basalt::bs_array_get_count(a); ++i) {
    EXPECT_EQ(text(basalt::bs_array_get_value_at_index(a, i)), "{}");
  }
  basalt::bs_release(a);
  basalt::bs_release(zero);
  BSTypeRef names = value("2");
  a = service_copy_peer_info(&ovd_, names);
  EXPECT_NE(text(a).find(R"({"kOVPeerInfoName":"desk"})"), std::string::npos) << text(a);
  basalt::bs_release(a);
  basalt::bs_release(names);
  BSTypeRef bad = value(R"("2")");
  EXPECT_EQ(service_copy_peer_info(&ovd_, bad), nullptr);
  basalt::bs_release(bad);
}

// ---- Syncing switch ----

TEST_F(ServiceTest, SyncEnabledOnlyForTheBooleanTrue) {
  const std::string domain = ovd_prefs_domain();
  basalt::bs_prefs_remove(domain, kPrefSyncEnabled);
  EXPECT_FALSE(service_sync_enabled()) << "absent";
  basalt::bs_prefs_set_int64(domain, kPrefSyncEnabled, 1);
  EXPECT_FALSE(service_sync_enabled()) << "the number 1";
  basalt::bs_prefs_set_string(domain, kPrefSyncEnabled, "true");
  EXPECT_FALSE(service_sync_enabled()) << "a string";
  basalt::bs_prefs_set_bool(domain, kPrefSyncEnabled, false);
  EXPECT_FALSE(service_sync_enabled());
  basalt::bs_prefs_set_bool(domain, kPrefSyncEnabled, true);
  EXPECT_TRUE(service_sync_enabled());
  basalt::bs_prefs_remove(domain, kPrefSyncEnabled);
}

// ---- Conflict versions ----

TEST_F(ServiceTest, GenerationNotes) {
  const std::string outside = make_dir("away");
  EXPECT_EQ(service_notify_generations(&ovd_, outside.c_str(), {"g1"}, 1), 0);
  EXPECT_EQ(service_notify_generations(&ovd_, abs("ex/hidden.txt").c_str(), {"g1"}, 1), 0);
  EXPECT_TRUE(g_svc.gen_notes.empty()) << "nothing changes outside the roots";
  EXPECT_EQ(service_notify_generations(&ovd_, abs("docs/a.txt").c_str(), {"g1", "g2"}, 3), 0);
  EXPECT_EQ(g_svc.gen_notes, (std::vector<std::string>{"g1", "g2"}));
  // A name that is not one plain component is refused; the others are still tried.
  g_svc.gen_notes.clear();
  EXPECT_EQ(service_notify_generations(&ovd_, abs("docs/a.txt").c_str(), {"../x", "g3"}, 1), -1);
  EXPECT_EQ(g_svc.gen_notes, std::vector<std::string>{"g3"});
  EXPECT_EQ(service_notify_generations(&ovd_, abs("docs/none").c_str(), {"g"}, 1), -1);
}

TEST_F(ServiceTest, ConflictStatistics) {
  add_loser("docs/a.txt", 0x0001000000000903, kStateSavedConflict);
  add_loser("docs/a.txt", 0x0001000000000904, 0);
  struct stats_case {
    const char* keys;  // null: all
    std::string dict;
    int genstore_calls;
  };
  const stats_case cases[] = {
      {"[]", "{}", 0},
      {R"(["kOVServiceStatsTotalConflictCount","kOVServiceStatsLocalConflictSizeBytes"])",
       R"({"kOVServiceStatsLocalConflictSizeBytes":400,"kOVServiceStatsTotalConflictCount":2})", 1},
      {R"(["kOVServiceStatsTotalUnresolvedConflictSizeBytes"])",
       R"({"kOVServiceStatsTotalUnresolvedConflictSizeBytes":10})", 0},
      {nullptr,
       R"({"kOVServiceStatsLocalConflictCount":3,"kOVServiceStatsLocalConflictGenstoreCount":2,)"
       R"("kOVServiceStatsLocalConflictSizeBytes":400,"kOVServiceStatsTotalConflictCount":2,)"
       R"("kOVServiceStatsTotalConflictSizeBytes":20,"kOVServiceStatsTotalUnresolvedConflictCount":1,)"
       R"("kOVServiceStatsTotalUnresolvedConflictSizeBytes":10})",
       1},
  };
  for (const stats_case& c : cases) {
    g_svc.genstore_stats_calls = 0;
    BSTypeRef keys = c.keys != nullptr ? value(c.keys) : nullptr;
    basalt::BSDictionary* d = basalt::bs_dictionary_create_mutable(
        nullptr, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
    _service_gather_conflict_stats(&ovd_, static_cast<const basalt::BSArray*>(keys), d);
    EXPECT_EQ(text(d), c.dict) << (c.keys ? c.keys : "all");
    EXPECT_EQ(g_svc.genstore_stats_calls, c.genstore_calls) << (c.keys ? c.keys : "all");
    basalt::bs_release(d);
    basalt::bs_release(keys);
  }
}

}  // namespace
}  // namespace ovd
