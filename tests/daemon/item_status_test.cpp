/*
 * Checks how item states become client status bits, and how changes and transfer progress reach
 * registered clients as messages. The first tests call the pure functions; the rest run on a small
 * item database with a recorder that collects what would be sent. A typical test sets a row's
 * state, registers a client, notes a change, drains the notification queue and looks at the
 * recorded messages. Delivery runs on that queue, so a result may be read only after the queue has
 * settled. The last tests block one thread at a gate, or run many at once, to check which locks
 * may be held while another thread waits.
 */
#include "daemon/item_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "daemon/client_recorder.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item_tree_fixture.h"
#include "platform/quenta/queue.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace ovd {
namespace {

using namespace ovd::testing;
using omnivel::SRClient;

// ---- The state rule ----

TEST(ComputeClientStatus, Table) {
  // Asks for every bit, so the expected status is the whole result and an extra bit fails the row
  // too.
  constexpr uint64_t kAll = ~uint64_t{0};
  struct status_case {
    const char* what;
    uint64_t state, previous, mask, status;
  };
  // New comes together with Current in the transition rows: a state of 0x800 gives both after
  // kStateNotLiveYet, but Current alone when the previous state was 0x800 as well.
  const uint64_t current_new = kClientCurrent | kClientNew;
  // Where state equals previous there is no transition, so New cannot appear. A previous state of
  // 0 means first seen: kStateInCloud gives StoredInCloud and Current when it was already so, and
  // New on top of them when previous is 0. A dead item is the exception and gets no New.
  const status_case cases[] = {
      {"mask 0", kStateFault | kStateInFtr | kStateDead, 0, 0, 0},
      {"fault", kStateFault, kStateFault, kAll, kClientDataNotPresent},
      {"pending fault", kStatePendingFault, kStatePendingFault, kAll, kClientDataNotPresent},
      {"conflicted", kStateConflicted, kStateConflicted, kAll, kClientHasRevisions | kClientCurrent},
      {"in transfer", kStateInFtr, kStateInFtr, kAll, kClientDownloading},
      {"failed transfer", kStateFailedFtr, kStateFailedFtr, kAll, kClientFailedDownload},
      {"ignored", kStateIgnored, kStateIgnored, kAll, kClientIgnored | kClientCurrent},
      {"in cloud", kStateInCloud, kStateInCloud, kAll, kClientStoredInCloud | kClientCurrent},
      {"dead", kStateDead, kStateDead, kAll, kClientDeleted | kClientCurrent},
      {"moved", kStateMoved, kStateMoved, kAll, kClientMoved | kClientCurrent},
      {"updated", kStateUpdated, kStateUpdated, kAll, kClientUpdated | kClientCurrent},
      {"uploading", kStateUploading, kStateUploading, kAll, kClientUploading | kClientCurrent},
      {"failed upload", kStateFailedUpload, kStateFailedUpload, kAll,
       kClientFailedUpload | kClientCurrent},
      {"each bit only when asked", kStateInFtr | kStateInCloud, kStateInFtr, kClientStoredInCloud,
       kClientStoredInCloud},
      // New: the four transitions, and none without one.
      {"went live", 0x800, kStateNotLiveYet, kAll, current_new},
      {"first seen", kStateInCloud, 0, kAll, current_new | kClientStoredInCloud},
      {"first seen dead", kStateDead, 0, kAll, kClientDeleted | kClientCurrent},
      {"revived", 0x800, kStateDead, kAll, current_new},
      {"adopted", 0x800, kStateOrphan, kAll, current_new},
      {"no transition", 0x800, 0x800, kAll, kClientCurrent},
      {"still not live", kStateNotLiveYet, kStateNotLiveYet, kAll, 0},
      // Updated with New gives New only; without New asked for, Updated stays.
      {"updated and new", kStateUpdated, 0, kAll, current_new},
      {"updated, New not asked", kStateUpdated, 0, kClientUpdated, kClientUpdated},
      // Current: none of the seven states.
      {"not current: not live", kStateNotLiveYet, kStateNotLiveYet, kClientCurrent, 0},
      {"not current: shadowed", kStateShadowed, kStateShadowed, kClientCurrent, 0},
      {"not current: needs transfer", kStateNeedsFtr, kStateNeedsFtr, kClientCurrent, 0},
      {"not current: in transfer", kStateInFtr, kStateInFtr, kClientCurrent, 0},
      {"not current: failed", kStateFailedFtr, kStateFailedFtr, kClientCurrent, 0},
      {"not current: faulted", kStateFault, kStateFault, kClientCurrent, 0},
      {"not current: pending fault", kStatePendingFault, kStatePendingFault, kClientCurrent, 0},
      {"current despite others", kStateStaged | kStateConflicted, 1, kClientCurrent,
       kClientCurrent},
  };
  // EXPECT lets the loop go on after a failing row, and the text in what tells which row it was.
  for (const status_case& c : cases) {
    EXPECT_EQ(compute_client_status(c.state, c.previous, c.mask), c.status) << c.what;
  }
}

TEST(NotificationDictionary, KeysFollowTheTransferBits) {
  struct dict_case {
    uint64_t status;
    std::vector<const char*> keys;
  };
  // Each direction has its own bytes key and both share the total key. A status with neither
  // transfer bit has no keys at all.
  const dict_case cases[] = {
      {kClientCurrent, {}},
      {kClientDownloading,
       {kOVItemStatusNotificationDownloadedBytesKey, kOVItemStatusNotificationTotalBytesKey}},
      {kClientUploading,
       {kOVItemStatusNotificationUploadedBytesKey, kOVItemStatusNotificationTotalBytesKey}},
  };
  for (const dict_case& c : cases) {
    // The caller owns the returned dictionary, hence the release at the end of each round. Only
    // the number and presence of keys are checked here, not the values 5, 6 and 7.
    basalt::BSDictionary* d = notification_dictionary_for_status(c.status, 5, 6, 7);
    EXPECT_EQ(basalt::bs_dictionary_get_count(d), c.keys.size()) << c.status;
    for (const char* k : c.keys) EXPECT_NE(get(d, k), nullptr) << k;
    basalt::bs_release(d);
  }
}

// ---- On a small db ----

constexpr uint64_t kPkgGen = 0x50;      // a package root kept as a conflict version of Q
// A file inside kPkgGen, so finding its target takes two steps: from member to package, and from
// that package to Q.
constexpr uint64_t kPkgGenMember = 0x51;
// An id that gets no row, for lookups that must come back with nothing.
constexpr uint64_t kMissing = 0x77;
constexpr uint64_t kAllBits = ~uint64_t{0};

// Joins the item tree's database to the item status state, a message recorder and two clients.
// Tests work through the helpers below: reg() to register, change() to note, status_messages() to
// collect.
class ItemStatusTest : public ItemTreeTest {
 protected:
  // The base class comes first because it prepares ovd_, and st_ can be taken only once
  // item_status_init() has created the state it points to.
  void SetUp() override {
    ItemTreeTest::SetUp();
    ASSERT_EQ(item_status_init(&ovd_), 0);
    st_ = ovd_.item_status.get();
    // Starts from the default services and replaces only the exclusion check, so the other calls
    // run the real code.
    services_ = item_status_default_services();
    services_.fullpath_is_excluded = fake_services::excluded;
    item_status_set_services(&services_);
    rec_.install(&ovd_);
    c1_ = make_fake_client();
    c2_ = make_fake_client();
  }
  void TearDown() override {
    // A test that ends early on a failed ASSERT can leave the queue blocked at the gate. It is
    // opened before the state is torn down, so that nothing still waits there.
    if (held_) held_->release();
    // st_ points into this object and must not be used from here on.
    ovd_.item_status.reset();
    ovd_.client_notify.reset();
    rec_.uninstall();
    item_status_set_services(nullptr);
    basalt::bs_release(c1_);
    basalt::bs_release(c2_);
    ItemTreeTest::TearDown();
  }

  // Sends happen on the notification queue. A test that reads rec_ without this wait could see too
  // few messages, and a check for no message could pass too early.
  void settle() { item_status_wait_for_deliveries(&ovd_); }
  // Holds the notification queue until the returned gate opens: changes queue up meanwhile.
  gate* hold_queue() {
    // The fixture owns the gate and the caller gets a borrowed pointer. Call this once per test,
    // since a second call destroys the first gate.
    held_ = std::make_unique<gate>();
    gate* g = held_.get();
    // The waiting block occupies the queue, so deliveries added later stay behind it. Open the
    // gate before calling settle() or status_messages(), which wait for those deliveries.
    quenta::async(st_->notification_queue, [g] { g->wait(); });
    return g;
  }
  // Registers a single id for one instance and returns the id and mask pairs that were accepted.
  // An empty result means the item was not registered; the return code is dropped.
  std::vector<std::pair<uint64_t, uint64_t>> reg(SRClient* c, const std::string& inst,
                                                 uint64_t id, uint64_t mask,
                                                 bool container = false) {
    std::vector<std::pair<uint64_t, uint64_t>> accepted;
    register_items_for_status(&ovd_, c, inst, container, {{id, mask}}, &accepted);
    return accepted;
  }
  // Writes the state into the row and notes the change as the db layer would.
  void change(uint64_t id, uint64_t state, uint64_t stored) {
    // The read includes dead rows, so a test can also change a deleted item. A failed ASSERT in
    // this helper leaves only the helper, and the calling test goes on.
    owned_item r;
    ASSERT_EQ(get_by_id(id, r, IIDB_WITH_DEAD), 0);
    // The row gets only the bits in kLoadStateMask, while the item that is noted below carries the
    // full state.
    ASSERT_EQ(set_state_uncounted(&ovd_, id, state & kLoadStateMask), 0);
    r->state = state;
    // stored is the state before the change. Passing the same value as state notes a change with
    // no transition in it.
    r->stored_state = stored;
    note_item_status_change(&ovd_, r.get(), 0);
  }
  // Drains the queue, empties the recorder and keeps only status messages. Other kinds are lost
  // here, so a test that needs id changes must call rec_.take() itself.
  std::vector<sent_message> status_messages() {
    settle();
    std::vector<sent_message> out;
    for (sent_message& m : rec_.take())
      if (m.id == kMsgItemStatusChanged) out.push_back(std::move(m));
    return out;
  }

  // Borrowed from ovd_.item_status and valid from SetUp() to the reset in TearDown().
  item_status_state* st_ = nullptr;
  // Kept in the fixture so that a test can replace one entry and install the table again.
  item_status_services services_{};
  recorder rec_;
  SRClient* c1_ = nullptr;
  SRClient* c2_ = nullptr;
  std::unique_ptr<gate> held_;
};

TEST_F(ItemStatusTest, AggregationTargets) {
  owned_item pg;
  // The last field names Q, which makes this package root a conflict version of Q.
  fill_node(pg, {kPkgGen, kGenParent, "Q (conflict).pkg", nullptr, kDir, kStatePkgRoot, 0, 0,
                 30, Q});
  put(pg.get());
  owned_item pm;
  fill_node(pm, {kPkgGenMember, kPkgGen, "g1", nullptr, kFile, kStateInPkg, kPkgGen, 3, 31, 0});
  put(pm.get());
  // W1 becomes a member of a weak package, the case in which a member is not folded into its
  // package.
  ASSERT_EQ(set_state_uncounted(&ovd_, W1, kStateInPkg | kStateWeakPkg), 0);
  struct chain_case {
    uint64_t id;
    uint64_t target;  // 0: none
  };
  const chain_case cases[] = {
      {B1, B1},                     // a plain file
      {Q1, Q},                      // a package member
      {F, P},                       // a member of the nested package
      {W1, W1},                     // a member of a weak package stands for itself
      {GEN, A},                     // a conflict version
      {kPkgGenMember, Q},           // a member of a package that is a conflict version
      {kMissing, 0},
  };
  // For kPkgGenMember the chain runs from the file to its package kPkgGen, and from there to Q. An
  // id without a row gives null, which the check reads as target 0.
  for (const chain_case& c : cases) {
    // All three start zeroed because the lookup need not fill each of them, yet all three are
    // freed every round.
    item_info item{}, pkg{}, orig{};
    item_info* t = _get_agg_chain_for_item_id(&ovd_, c.id, 0, &item, &pkg, &orig);
    EXPECT_EQ(t ? t->item_id : 0, c.target) << std::hex << c.id;
    free_item_info_fields(&item);
    free_item_info_fields(&pkg);
    free_item_info_fields(&orig);
  }
}

TEST_F(ItemStatusTest, Aggregates) {
  struct agg {
    uint64_t state;
    int64_t down, up, total;
  };
  // The aggregate call writes the combined state back into the row it is given, so the state is
  // read only after the call.
  auto aggregate = [&](uint64_t id) {
    owned_item r;
    EXPECT_EQ(get_by_id(id, r), 0);
    agg a{};
    _GetAggregateStatusForItem(&ovd_, r.get(), false, &a.down, &a.up, &a.total);
    a.state = r->state;
    return a;
  };
  // Every member of Q in the cloud: the package is.
  agg q = aggregate(Q);
  // The same state is passed as current and previous, which keeps transition bits out of the
  // result.
  EXPECT_TRUE(compute_client_status(q.state, q.state, kAllBits) & kClientStoredInCloud);
  EXPECT_EQ(q.total, 1050);
  // One member not in the cloud: the package is not.
  ASSERT_EQ(set_state_uncounted(&ovd_, Q2, kStateInPkg), 0);
  // With Q2 out of the cloud the package loses the bit as a whole, and only 1000 of its 1050 bytes
  // count as uploaded.
  q = aggregate(Q);
  EXPECT_FALSE(compute_client_status(q.state, q.state, kAllBits) & kClientStoredInCloud);
  EXPECT_EQ(q.up, 1000);
  // The live loser of a counts (the dead one does not).
  agg a = aggregate(A);
  EXPECT_EQ(a.total, 190);
  // All 190 bytes count as downloaded but none as uploaded: the two counts are independent of each
  // other.
  EXPECT_EQ(a.down, 190);
  EXPECT_EQ(a.up, 0);
}

TEST_F(ItemStatusTest, DownloadProgressIsCappedAtTheTotal) {
  ASSERT_EQ(set_state_uncounted(&ovd_, B1, kStateInFtr), 0);
  owned_item r;
  ASSERT_EQ(get_by_id(B1, r), 0);
  // One byte of a one-byte file is within the total and is reported unchanged.
  _SetTransferProgressForItem(&ovd_, B1, B1, kTransferDownload, 1);
  int64_t d = 0, u = 0, t = 0;
  _GetAggregateStatusForItem(&ovd_, r.get(), false, &d, &u, &t);
  EXPECT_EQ(d, 1);
  // Five bytes noted against a total of 1 must come out as 1, with a log line about the capping.
  _SetTransferProgressForItem(&ovd_, B1, B1, kTransferDownload, 5);
  LogCapture log;
  _GetAggregateStatusForItem(&ovd_, r.get(), true, &d, &u, &t);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(d, 1) << "capped";
  EXPECT_TRUE(log.contains("Capping."));
}

TEST_F(ItemStatusTest, CachedAggregateAndItsFallback) {
  // The item must be in transfer, because a cached aggregate is kept only while the transfer
  // lasts.
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kStateInFtr), 0);
  owned_item r;
  ASSERT_EQ(get_by_id(D1, r), 0);
  int64_t d = 0, u = 0, t = 0;
  {
    LogCapture log;
    // The flag asks for the cached aggregate. There is none yet, so the call logs the miss,
    // computes the total of 3 from the db and leaves an entry for the next call.
    _GetAggregateStatusForItem(&ovd_, r.get(), true, &d, &u, &t);
    EXPECT_TRUE(log.contains("Failed to get cached item state"));
  }
  EXPECT_EQ(t, 3);
  // The row changes, but a progress update reads the cache: no db query.
  ASSERT_EQ(exec("update item_table set size = 9 where item_id = " + std::to_string(D1)),
            SQLITE_OK);
  owned_item r2;
  ASSERT_EQ(get_by_id(D1, r2), 0);
  _SetTransferProgressForItem(&ovd_, D1, D1, kTransferDownload, 2);
  {
    LogCapture log;
    _GetAggregateStatusForItem(&ovd_, r2.get(), true, &d, &u, &t);
    EXPECT_FALSE(log.contains("Failed to get cached item state"));
  }
  // The row now says 9, so a total of 3 shows that the cache was read. The downloaded count still
  // follows the newest progress, here 2.
  EXPECT_EQ(t, 3);
  EXPECT_EQ(d, 2);
  // Once the transfer is over the entry goes.
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, 0), 0);
  ASSERT_EQ(get_by_id(D1, r2), 0);
  _GetAggregateStatusForItem(&ovd_, r2.get(), false, &d, &u, &t);
  // The test looks into the map directly and so has to take the map's own lock.
  std::lock_guard<std::mutex> g(st_->cached_aggregates_lock);
  EXPECT_EQ(st_->cached_aggregates.count(D1), 0u);
}

TEST_F(ItemStatusTest, ProgressCachesSumByRoot) {
  // The second id is the root under which the bytes are summed, here the package Q for its member
  // Q1.
  _SetTransferProgressForItem(&ovd_, Q1, Q, kTransferDownload, 100);
  _SetTransferProgressForItem(&ovd_, Q2, Q, kTransferDownload, 20);
  _SetTransferProgressForItem(&ovd_, Q, Q, kTransferDownload, 3);
  _SetTransferProgressForItem(&ovd_, Q1, Q, kTransferUpload, 7);
  // The last argument is a base that is added to the sum: 1000 + 100 + 20 + 3 = 1123, where the 3
  // is Q's own progress.
  EXPECT_EQ(_GetTransferProgressForItem(&ovd_, Q, kTransferDownload, 1000), 1123);
  EXPECT_EQ(_GetTransferProgressForItem(&ovd_, Q1, kTransferDownload, 0), 100);
  EXPECT_EQ(_GetTransferProgressForItem(&ovd_, Q, kTransferUpload, 0), 7);
  _RemoveTransferProgressForItem(&ovd_, Q1, kTransferDownload);
  // Without Q1's 100 there remain 20 from Q2 and 3 from Q itself.
  EXPECT_EQ(_GetTransferProgressForItem(&ovd_, Q, kTransferDownload, 0), 23);
  _RemoveTransferProgressForItem(&ovd_, Q2, kTransferDownload);
  {
    std::lock_guard<std::mutex> g(st_->progress_lock);
    // Q still has its own 3 bytes at this point. The by-root map therefore holds members only, and
    // a root's own progress lives in the by-item map.
    EXPECT_EQ(st_->download_progress_by_root.count(Q), 0u) << "an empty by-root entry goes";
  }
  // Rekeying a target moves its by-root entry; rekeying a member moves it inside.
  _SetTransferProgressForItem(&ovd_, Q1, Q, kTransferDownload, 50);
  // Both parts have to move to the new id: the member's 50 from the by-root map and Q's own 3.
  ASSERT_EQ(note_item_id_change(&ovd_, Q, 0x90), 0);
  EXPECT_EQ(_GetTransferProgressForItem(&ovd_, 0x90, kTransferDownload, 0), 50 + 3);
  EXPECT_EQ(_GetTransferProgressForItem(&ovd_, Q, kTransferDownload, 0), 0);
  ASSERT_EQ(note_item_id_change(&ovd_, Q1, 0x91), 0);
  EXPECT_EQ(_GetTransferProgressForItem(&ovd_, 0x90, kTransferDownload, 0), 53);
  EXPECT_EQ(_GetTransferProgressForItem(&ovd_, 0x91, kTransferDownload, 0), 50);
  std::lock_guard<std::mutex> g(st_->progress_lock);
  // The sum of 53 would look the same if the inner entry kept the old member id, so the key itself
  // is checked.
  EXPECT_EQ(st_->download_progress_by_root[0x90].count(0x91), 1u);
}

TEST_F(ItemStatusTest, PathLookups) {
  struct path_case {
    const char* path;
    uint64_t result;
    uint64_t id;
  };
  // A result of 0 means the item was found. An excluded path also reports NotShared, and a path
  // inside the root without an item reports that its status is unavailable.
  const path_case cases[] = {
      {"/excluded/x", kClientExcluded | kClientNotShared, 0},
      {"/elsewhere/x", kClientNotShared, 0},
      {"/vol/R/nothing", kClientStatusUnavailable | kClientNotShared, 0},
      {"/vol/R/d/e/e1", 0, E1},
  };
  for (const path_case& c : cases) {
    // Starts at a nonzero value, so the check for 0 shows that a failed lookup clears the id.
    uint64_t id = 1;
    EXPECT_EQ(item_status_get_item_id_for_path(&ovd_, c.path, &id), c.result) << c.path;
    EXPECT_EQ(id, c.id) << c.path;
  }
  owned_item r;
  EXPECT_EQ(item_status_get_item_for_path(&ovd_, "/vol/R/d/d1", r.get()), 0u);
  EXPECT_EQ(r->item_id, D1);
}

// ---- Registrations ----

TEST_F(ItemStatusTest, PathOutsideEveryRootIsAnsweredAtOnceAndNotRegistered) {
  std::vector<std::pair<uint64_t, uint64_t>> accepted;
  // ENOENT is returned because no path could be registered. One accepted path is enough for 0, as
  // the next test shows.
  EXPECT_EQ(register_paths_for_status(&ovd_, c1_, "i", false,
                                      {{"/elsewhere/x", kAllBits}, {"/excluded/y", kAllBits}},
                                      &accepted),
            ENOENT);
  auto msgs = status_messages();
  ASSERT_EQ(msgs.size(), 2u);
  // There is no item to name, so the message carries just the path and the status.
  EXPECT_FALSE(msgs[0].has_item_id);
  EXPECT_EQ(msgs[0].path, "/elsewhere/x");
  EXPECT_EQ(msgs[0].statuses, (std::vector<std::pair<std::string, uint64_t>>{
                                  {"i", kClientNotShared}}));
  EXPECT_EQ(msgs[1].statuses[0].second, kClientExcluded | kClientNotShared);
  EXPECT_EQ(st_->active.load(), 0);
  std::lock_guard<std::mutex> g(st_->registrations_lock);
  EXPECT_TRUE(st_->item_registrations.empty());
}

TEST_F(ItemStatusTest, RegisteredPathGetsItsInitialStatus) {
  std::vector<std::pair<uint64_t, uint64_t>> accepted;
  EXPECT_EQ(register_paths_for_status(&ovd_, c1_, "i", false,
                                      {{"/vol/R/d/d1", kClientCurrent | kClientNew},
                                       {"/vol/R/none", kAllBits}},
                                      &accepted),
            0);
  // Only the path that resolved is listed, with its item id and the mask that was asked for.
  EXPECT_EQ(accepted, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {D1, kClientCurrent | kClientNew}}));
  auto msgs = status_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_FALSE(msgs[0].has_item_id) << "the unresolved path is answered first";
  EXPECT_EQ(msgs[0].statuses[0].second, kClientStatusUnavailable | kClientNotShared);
  EXPECT_TRUE(msgs[1].has_item_id);
  EXPECT_EQ(msgs[1].item_id, D1);
  EXPECT_FALSE(msgs[1].is_container);
  EXPECT_EQ(msgs[1].path, "/vol/R/d/d1");
  // The instance has been told nothing before, so the item counts as first seen and its initial
  // status includes New.
  EXPECT_EQ(msgs[1].statuses[0].second, kClientCurrent | kClientNew);
  EXPECT_EQ(st_->active.load(), 1);
}

TEST_F(ItemStatusTest, ItemWithoutStatusIsNotRegistered) {
  // Neither an id without a row nor id 0 may leave anything behind: nothing accepted, no message
  // and no active registration.
  EXPECT_TRUE(reg(c1_, "i", kMissing, kAllBits).empty());
  EXPECT_TRUE(reg(c1_, "i", 0, kAllBits).empty());
  EXPECT_TRUE(status_messages().empty());
  EXPECT_EQ(st_->active.load(), 0) << "nothing is left registered";
}

TEST_F(ItemStatusTest, ContainerGetsOneInitialMessagePerChild) {
  auto accepted = reg(c1_, "i", D, kClientCurrent, true);
  EXPECT_EQ(accepted, (std::vector<std::pair<uint64_t, uint64_t>>{{D, kClientCurrent}}));
  auto msgs = status_messages();
  ASSERT_EQ(msgs.size(), 2u);
  // A set, since the order of the children is not part of what is checked.
  std::set<std::string> paths;
  for (const sent_message& m : msgs) {
    // The id is the container's and the path is the child's. A client tells the children apart by
    // path alone.
    EXPECT_EQ(m.item_id, D);
    EXPECT_TRUE(m.is_container);
    EXPECT_EQ(m.statuses[0].second, kClientCurrent);
    paths.insert(m.path);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/vol/R/d/d1", "/vol/R/d/e"}));
  // A later change of a child reaches the container's registration.
  change(D1, kStateNeedsFtr, 0);
  msgs = status_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].item_id, D);
  EXPECT_EQ(msgs[0].path, "/vol/R/d/d1");
  // A lost bit is news too: D1 is no longer current, so the container's instance gets a message
  // with status 0.
  EXPECT_EQ(msgs[0].statuses[0].second, 0u);
}

// ---- The queue ----

TEST_F(ItemStatusTest, ChangesCoalesceButMovesDoNotAndOrderIsKept) {
  // Both rows start with the same state, so the changes below differ only in the bits they add.
  constexpr uint64_t kBase = kStateInCloud;
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kBase), 0);
  ASSERT_EQ(set_state_uncounted(&ovd_, E1, kBase), 0);
  reg(c1_, "i", D1, kAllBits);
  reg(c1_, "i", E1, kAllBits);
  // Throws away the initial messages, so that only the changes below are counted.
  status_messages();
  gate* g = hold_queue();
  // Five changes become four entries: the two for D1 merge into one, while E1 keeps its Updated
  // and each of its two moves. A move has to stay separate, or a client would miss a step of it.
  change(D1, kBase | kStateUpdated, kBase);
  change(E1, kBase | kStateUpdated, kBase);
  change(D1, kBase | kStateNeedsFtr, kBase);  // merged into the first: its Updated stays
  change(E1, kBase | kStateMoved, kBase);
  change(E1, kBase | kStateMoved, kBase);
  {
    std::lock_guard<std::mutex> l(st_->queue_lock);
    EXPECT_EQ(st_->pending_changes.size(), 4u);
  }
  g->release();
  auto msgs = status_messages();
  ASSERT_EQ(msgs.size(), 4u);
  // The merged D1 change keeps the place of the first one, ahead of E1, although its second half
  // was noted after E1's change.
  EXPECT_EQ(msgs[0].item_id, D1);
  EXPECT_TRUE(msgs[0].statuses[0].second & kClientUpdated) << "extra bits are ORed";
  EXPECT_EQ(msgs[1].item_id, E1);
  EXPECT_EQ(msgs[2].item_id, E1);
  EXPECT_TRUE(msgs[2].statuses[0].second & kClientMoved);
  EXPECT_EQ(msgs[3].item_id, E1);
}

TEST_F(ItemStatusTest, ProgressMergedIntoAChangeLosesItsFlag) {
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kStateInFtr), 0);
  reg(c1_, "i", D1, kClientDownloading);
  status_messages();
  // A progress update alone reaches an instance that is told Downloading already ...
  note_item_transfer_progress(&ovd_, D1, kTransferDownload, 0, 0.5);
  auto msgs = status_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].statuses[0].second, kClientDownloading);
  // Half of 3 bytes is 1.5, which is reported as the whole number 1.
  EXPECT_EQ(msgs[0].progress[kOVItemStatusNotificationDownloadedBytesKey], 1);
  EXPECT_EQ(msgs[0].progress[kOVItemStatusNotificationTotalBytesKey], 3);
  // ... but merged into a plain change it is a plain change, which changes nothing for it.
  gate* g = hold_queue();
  // State and stored state are equal, so by itself this change gives the instance nothing new.
  change(D1, kStateInFtr, kStateInFtr);
  note_item_transfer_progress(&ovd_, D1, kTransferDownload, 0, 0.9);
  g->release();
  EXPECT_TRUE(status_messages().empty());
}

TEST_F(ItemStatusTest, InterestTable) {
  // before sets what the instance is told at registration; then either a progress update or a
  // change to after is noted. value matters only when sent is true.
  struct interest_case {
    const char* what;
    uint64_t mask;
    uint64_t before;  // the row's state when registering (what the instance was last told)
    uint64_t after;
    bool progress;
    bool sent;
    uint64_t value;
  };
  // Most rows turn on whether a requested bit differs from what was last told. Two do not:
  // progress goes out to an instance that asked for Downloading, and a repeated failed transfer is
  // sent although the state stayed the same.
  const interest_case cases[] = {
      {"current only ignores progress", kClientCurrent, kStateInFtr, kStateInFtr, true, false, 0},
      {"downloading takes progress", kClientDownloading, kStateInFtr, kStateInFtr, true, true,
       kClientDownloading},
      {"transfer done", kClientDownloading | kClientCurrent, kStateInFtr, 0, false, true,
       kClientCurrent},
      {"nothing changed", kClientCurrent, 0, 0, false, false, 0},
      {"outside the mask", kClientCurrent, 0, kStateInCloud, false, false, 0},
      {"failed transfer again", kClientFailedDownload, kStateFailedFtr, kStateFailedFtr, false,
       true, kClientFailedDownload},
      {"moved", kClientMoved, 0, kStateMoved, false, true, kClientMoved},
  };
  for (const interest_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(set_state_uncounted(&ovd_, D1, c.before), 0);
    reg(c1_, "i", D1, c.mask);
    status_messages();
    if (c.progress) {
      note_item_transfer_progress(&ovd_, D1, kTransferDownload, 0, 0.5);
    } else {
      change(D1, c.after, c.before);
    }
    auto msgs = status_messages();
    // Must be an ASSERT, because msgs[0] is read right after it.
    ASSERT_EQ(msgs.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(msgs[0].statuses[0].second, c.value);
    }
    // Unregistering makes the next case start with a new registration, whose last told state comes
    // from its own before value.
    std::vector<uint64_t> removed;
    unregister_items_for_status(&ovd_, c1_, "i", false, {D1}, &removed);
    EXPECT_EQ(removed, std::vector<uint64_t>{D1});
  }
}

TEST_F(ItemStatusTest, FakedDownloadingReachesOnlyTheInstanceThatWasTold) {
  // With autodownload on, an item that waits for another attempt can still be shown as Downloading
  // to an instance that was told so earlier.
  ovd_.autodownload = 1;
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kStateInFtr), 0);
  // Instance a registers during the transfer, so its initial status is Downloading.
  reg(c1_, "a", D1, kClientDownloading | kClientUpdated);
  // The transfer failed over and waits for another attempt; then b registers.
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kStateNeedsFtr), 0);
  reg(c1_, "b", D1, kClientDownloading | kClientCurrent);
  status_messages();
  change(D1, kStateNeedsFtr | kStateUpdated, kStateNeedsFtr);
  auto msgs = status_messages();
  ASSERT_EQ(msgs.size(), 1u);
  // Instance a gets Updated together with the kept Downloading bit. For b, which asked for
  // Downloading and Current, neither bit changed, so the message leaves it out.
  EXPECT_EQ(msgs[0].statuses, (std::vector<std::pair<std::string, uint64_t>>{
                                  {"a", kClientDownloading | kClientUpdated}}))
      << "b was never told Downloading";
  std::lock_guard<std::mutex> g(st_->registrations_lock);
  // Last states are kept per client, instance and item. That is why a can still hold kStateInFtr
  // while the row and b do not.
  auto& instances = st_->item_registrations[D1][c1_];
  EXPECT_TRUE(instances["a"].last_states[D1] & kStateInFtr);
  EXPECT_FALSE(instances["b"].last_states[D1] & kStateInFtr);
}

TEST_F(ItemStatusTest, IdChangeWhileAChangeIsQueued) {
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kStateInCloud), 0);
  // Three registrations on two clients, to show what is sent per client and what per instance.
  reg(c1_, "i", D1, kAllBits);
  reg(c1_, "j", D1, kAllBits);
  reg(c2_, "i", D1, kAllBits);
  status_messages();
  gate* g = hold_queue();
  change(D1, kStateInCloud | kStateUpdated, kStateInCloud);
  constexpr uint64_t kNew = 0x0003000000000031;
  // The row gets its new id before the change is noted, so the new id already resolves when the
  // held queue runs.
  ASSERT_EQ(exec("update item_table set item_id = " + std::to_string(kNew) +
                 " where item_id = " + std::to_string(D1)),
            SQLITE_OK);
  ASSERT_EQ(note_item_id_change(&ovd_, D1, kNew), 0);
  g->release();
  settle();
  // Taken straight from the recorder, because status_messages() would drop the id change messages.
  auto all = rec_.take();
  std::map<SRClient*, int> id_changes;
  int statuses = 0;
  for (const sent_message& m : all) {
    if (m.id == kMsgItemIdChanged) {
      ++id_changes[m.client];
      EXPECT_EQ(m.old_id, D1);
      EXPECT_EQ(m.new_id, kNew);
    } else if (m.id == kMsgItemStatusChanged) {
      ++statuses;
      EXPECT_EQ(m.item_id, kNew) << "delivered under the new id";
    }
  }
  // One id change per client, although c1 has two instances.
  EXPECT_EQ(id_changes, (std::map<SRClient*, int>{{c1_, 1}, {c2_, 1}}));
  // One queued change gives one message per client: instances i and j of c1 share theirs, and c2
  // gets the other.
  EXPECT_EQ(statuses, 2);
}

TEST_F(ItemStatusTest, LastUnregistrationEmptiesTheCachesAndStopsNoting) {
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kStateInFtr), 0);
  reg(c1_, "i", D1, kAllBits);
  reg(c2_, "i", E1, kAllBits, false);
  note_item_transfer_progress(&ovd_, D1, kTransferDownload, 0, 0.5);
  settle();
  std::vector<uint64_t> removed;
  // E1 belongs to c2, so asking for it on behalf of c1 removes nothing and it is missing from
  // removed.
  unregister_items_for_status(&ovd_, c1_, "i", false, {D1, E1}, &removed);
  EXPECT_EQ(removed, std::vector<uint64_t>{D1});
  EXPECT_EQ(st_->active.load(), 1) << "c2 is still registered";
  // Dropping a client also drops the registrations it still holds, and the last one to go empties
  // the caches.
  item_status_remove_client(&ovd_, c2_);
  EXPECT_EQ(st_->active.load(), 0);
  {
    std::lock_guard<std::mutex> g(st_->progress_lock);
    EXPECT_TRUE(st_->download_progress_by_item.empty());
  }
  {
    std::lock_guard<std::mutex> g(st_->cached_aggregates_lock);
    EXPECT_TRUE(st_->cached_aggregates.empty());
  }
  rec_.take();
  // With no registration left, notes must neither send anything nor fill the progress cache again.
  change(D1, 0, kStateInFtr);
  note_item_transfer_progress(&ovd_, D1, kTransferDownload, 0, 0.7);
  settle();
  EXPECT_EQ(rec_.count(), 0u);
  std::lock_guard<std::mutex> g(st_->progress_lock);
  EXPECT_TRUE(st_->download_progress_by_item.empty());
}

TEST_F(ItemStatusTest, MembersOfThePackageBeingAppliedAndQuietMembersAreSkipped) {
  reg(c1_, "i", Q, kAllBits);
  status_messages();
  change(Q1, kStateInPkg | kStateInCloud | kStateUpdated, kStateInPkg | kStateInCloud);
  EXPECT_TRUE(status_messages().empty()) << "no transfer bit changed";
  {
    // pkg_txn is guarded by state_lock, so the test takes it for the write as well.
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    ovd_.pkg_txn.root_id = Q;
  }
  // The very same change is noted again after root_id is cleared and is then reported, so the open
  // package transaction is the only reason for the silence here.
  change(Q1, kStateInPkg | kStateNeedsFtr, kStateInPkg | kStateInCloud);
  EXPECT_TRUE(status_messages().empty()) << "its package is being applied";
  {
    std::lock_guard<std::mutex> g(ovd_.state_lock);
    ovd_.pkg_txn.root_id = 0;
  }
  change(Q1, kStateInPkg | kStateNeedsFtr, kStateInPkg | kStateInCloud);
  auto msgs = status_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].item_id, Q) << "reported for its package";
  // One member that needs a transfer is enough to make the whole package not current.
  EXPECT_FALSE(msgs[0].statuses[0].second & kClientCurrent);
}

// ---- Nobody waits for a client ----

TEST_F(ItemStatusTest, AStuckSendStopsNoRegistrationNoteOrCleanUp) {
  gate stuck;
  // From now on each send waits at this gate, which acts like a client that does not answer.
  rec_.hold = &stuck;
  // Its initial message gets stuck in the send.
  std::thread first([&] { reg(c1_, "i", D1, kAllBits); });
  // Waits until the send has reached the gate; otherwise the second thread could finish before
  // anything was stuck.
  ASSERT_TRUE(wait_until([&] { return stuck.has_waiter(); }));
  std::atomic<bool> done{false};
  std::thread t([&] {
    reg(c2_, "i", E1, kAllBits);
    change(D1, kStateUpdated, 0);
    note_item_transfer_progress(&ovd_, D1, kTransferDownload, 0, 0.1);
    std::vector<uint64_t> removed;
    unregister_items_for_status(&ovd_, c2_, "i", false, {E1}, &removed);
    // Removes the very client whose message is stuck, the hardest case for clean-up.
    item_status_remove_client(&ovd_, c1_);
    done = true;
  });
  // The outcome is stored and checked at the end. The gate has to open and the threads have to be
  // joined first, whatever the result.
  bool finished = wait_until([&] { return done.load(); });
  stuck.release();
  first.join();
  t.join();
  settle();  // the sends held at the gate are done with it
  // The gate is a local of this test, so the recorder must let go of it before the test returns.
  rec_.hold = nullptr;
  EXPECT_TRUE(finished) << "registration, notes and clean-up waited for a stuck send";
}

TEST_F(ItemStatusTest, AStuckDbCallHoldsNoQueueOrLeafLock) {
  // Static because a lambda without captures can use it, while it could not reach the local gate.
  static gate* s_stuck;
  gate stuck;
  s_stuck = &stuck;
  // The path of a moved item is read from the db; that read never ends until the gate opens.
  services_.get_path = [](const item_info* ii, char* buf, ovd_state* o, int stage, char** rel,
                          int flags) {
    // Only E1 is held up. Other items go on to the real path lookup, so the second thread can
    // finish.
    if (ii->item_id == E1) s_stuck->wait();
    return iidb_get_path_for_item(ii, buf, o, stage, rel, flags);
  };
  item_status_set_services(&services_);
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kStateInFtr), 0);
  reg(c1_, "i", D1, kAllBits);
  std::thread mover([&] { change(E1, kStateMoved, 0); });
  // The noting thread itself is now inside the path read, which is the moment at which it must
  // hold no lock that the other thread needs.
  ASSERT_TRUE(wait_until([&] { return stuck.has_waiter(); }));
  std::atomic<bool> done{false};
  std::thread other([&] {
    // These calls go through the change queue, the progress maps and the cached aggregates in
    // turn. If the stuck thread held one of their locks, done would stay false.
    change(D1, kStateInFtr | kStateUpdated, kStateInFtr);
    note_item_transfer_progress(&ovd_, D1, kTransferDownload, 0, 0.5);
    _SetTransferProgressForItem(&ovd_, Q1, Q, kTransferUpload, 4);
    (void)_GetTransferProgressForItem(&ovd_, Q, kTransferUpload, 0);
    { std::lock_guard<std::mutex> g(st_->cached_aggregates_lock); }
    done = true;
  });
  // As with the stuck send, open the gate and join before checking, or the joins would wait for
  // good.
  bool finished = wait_until([&] { return done.load(); });
  stuck.release();
  mover.join();
  other.join();
  EXPECT_TRUE(finished) << "a note or a cache waited for another thread's db call";
}

TEST_F(ItemStatusTest, IdChangeUnderTheDbLockIsRefusedRatherThanDeadlocking) {
  reg(c1_, "i", D1, kAllBits);
  std::atomic<bool> registered{false}, changed{false};
  int rc = -1;
  std::thread registering;
  {
    // This thread keeps the db lock until the end of the block, and the registering thread has to
    // wait for it.
    iidb_lock_guard db(&ovd_, 0);
    // A registration holds the registration lock and waits for the db.
    registering = std::thread([&] {
      reg(c2_, "i", E1, kAllBits);
      registered = true;
    });
    ASSERT_TRUE(wait_until([&] {
      // A failed try_lock is the sign that the registering thread has the registration lock. A
      // successful one is undone at once, so the test does not keep that thread out.
      if (st_->registrations_lock.try_lock()) {
        st_->registrations_lock.unlock();
        return false;
      }
      return true;
    }));
    // The thread that holds the db lock notes an id change.
    rc = note_item_id_change(&ovd_, D1, 0x96);
    changed = true;
  }
  // Joined only after the block, because the registration can finish only once the db lock is
  // free.
  registering.join();
  EXPECT_TRUE(changed.load());
  // Registrations take the registration lock first and the db second. Waiting for the registration
  // lock while holding the db would lock both threads for good, so the call gives up with EDEADLK.
  EXPECT_EQ(rc, EDEADLK);
  EXPECT_TRUE(registered.load());
  std::lock_guard<std::mutex> g(st_->registrations_lock);
  EXPECT_EQ(st_->item_registrations.count(D1), 1u) << "nothing was rekeyed";
}

// ---- Threads ----

TEST_F(ItemStatusTest, NotesProgressAndRegistrationsFromManyThreads) {
  for (uint64_t id : {D1, E1, B1}) ASSERT_EQ(set_state_uncounted(&ovd_, id, kStateInFtr), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> noters;
  const uint64_t ids[] = {D1, E1, B1};
  for (int i = 0; i < 3; ++i) {
    // i is captured by value, so each thread keeps its own item although the loop variable moves
    // on.
    noters.emplace_back([&, i] {
      const uint64_t id = ids[i];
      // Ends after 300 rounds, or sooner when the client thread is done and stop is set.
      for (int n = 0; n < 300 && !stop; ++n) {
        owned_item r;
        if (get_by_id(id, r) == 0) {
          // Alternates between a plain transfer state and one with Updated, so that some changes
          // have something to tell and others do not.
          r->state = (n % 2) ? kStateInFtr : kStateInFtr | kStateUpdated;
          r->stored_state = kStateInFtr;
          note_item_status_change(&ovd_, r.get(), 0);
        }
        note_item_transfer_progress(&ovd_, id, kTransferDownload, 0, n / 300.0);
        // All three threads also report for the same package member, so they compete for one
        // by-root entry.
        note_item_transfer_progress(&ovd_, Q1, kTransferDownload, 0, 0.5);
      }
    });
  }
  std::thread clients([&] {
    for (int n = 0; n < 100; ++n) {
      SRClient* c = make_fake_client();
      const uint64_t id = ids[n % 3];
      reg(c, "x", id, kAllBits);
      reg(c, "y", D, kAllBits, true);
      // Odd rounds unregister x themselves and even rounds leave it to the client's removal; y is
      // left to the removal in both. Both ways have to end with empty maps.
      if (n % 2) {
        std::vector<uint64_t> removed;
        unregister_items_for_status(&ovd_, c, "x", false, {id}, &removed);
      }
      // The client is removed from the registrations before its reference is released, so no
      // registration outlives it.
      item_status_remove_client(&ovd_, c);
      basalt::bs_release(c);
    }
  });
  clients.join();
  // Set only after the client thread has ended, so registering and noting overlap for as long as
  // the noters have rounds left.
  stop = true;
  for (std::thread& t : noters) t.join();
  settle();
  // Each client was removed in its own round, so anything still counted here was lost in a race
  // between threads.
  EXPECT_EQ(st_->active.load(), 0);
  std::lock_guard<std::mutex> g(st_->registrations_lock);
  EXPECT_TRUE(st_->item_registrations.empty());
  EXPECT_TRUE(st_->container_registrations.empty());
}

}  // namespace
}  // namespace ovd
