// The peers' transfer buffers, the failed-transfer table and its back-off, and the per-peer
// queues of received transfer bodies.
#include "transfer/ftr_callbacks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item_rows_fixture.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "support/ftr_packets.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sync/id_counters.h"
#include "sync/peer.h"
#include "transfer/file_transfer.h"
#include "transfer/ftr_requests.h"

namespace ovd::testing {
namespace {

// Fakes of the outside services: a clock and a recorder of posted bodies.
struct fake_world {
  std::mutex mu;
  std::vector<bytes> posted;
  int64_t now = 100000;
};
fake_world* g_world = nullptr;

class FakeServices {
 public:
  FakeServices() {
    g_world = &world;
    s = ftr_default_services();
    s.post_to_peer = [](peer_state*, const basalt::BSData* d) {
      std::lock_guard<std::mutex> g(g_world->mu);
      const uint8_t* p = basalt::bs_data_get_bytes(d);
      g_world->posted.emplace_back(p, p + basalt::bs_data_get_length(d));
    };
    s.wake_main_loop = [](ovd_state*) {};
    s.peer_is_online = [](peer_state*) { return 1; };
    s.now_seconds = [] {
      std::lock_guard<std::mutex> g(g_world->mu);
      return g_world->now;
    };
    ftr_set_services(&s);
  }
  ~FakeServices() {
    ftr_set_services(nullptr);
    g_world = nullptr;
  }
  std::vector<bytes> posted() {
    std::lock_guard<std::mutex> g(world.mu);
    return world.posted;
  }
  void set_now(int64_t t) {
    std::lock_guard<std::mutex> g(world.mu);
    world.now = t;
  }
  fake_world world;
  ftr_services s{};
};

// A daemon state with a db and peers of aliases given out by it.
class DaemonWithPeers {
 public:
  DaemonWithPeers() {
    ovd.unittests = 1;
    ovd.data_protection_dir = dir.sub("keys");
    EXPECT_EQ(iidb_open(&ovd, dir.path().c_str()), 0);
    uint8_t uuid[16];
    std::memset(uuid, 0x11, 16);
    EXPECT_EQ(get_peer_for_uuid(&ovd, uuid, &ovd.this_peer, 1), 0);
    ovd.this_peer->flags |= kPeerMe;
  }
  ~DaemonWithPeers() {
    if (ovd.db) iidb_close(&ovd);
  }
  peer_state* peer(uint8_t b) {
    uint8_t uuid[16];
    std::memset(uuid, b, 16);
    peer_state* p = nullptr;
    EXPECT_EQ(get_peer_for_uuid(&ovd, uuid, &p, 1), 0);
    return p;
  }
  TempDir dir;
  ovd_state ovd;
};

// Reads the records of a posted body.
std::vector<uint32_t> record_lengths(const bytes& body) {
  std::vector<uint32_t> out;
  size_t at = 0;
  while (at + 4 <= body.size()) {
    const uint32_t n = rd32(body.data() + at);
    EXPECT_LE(at + 4 + n, body.size());
    out.push_back(n);
    at += 4 + n;
  }
  EXPECT_EQ(at, body.size());
  return out;
}

void put_packet(peer_state* p, uint32_t n, uint8_t fill) {
  uint32_t available = 0;
  uint8_t* space = get_ftr_buf(p, n, &available);
  ASSERT_NE(space, nullptr);
  ASSERT_GE(available, n);
  std::memset(space, fill, n);  // the whole asked room is written: ASan sees any overrun
  ftr_buf_done_cb(p, space, n);
}

TEST(FtrBuffer, APacketNeverGetsLessRoomThanItAsksFor) {
  FakeServices fake;
  DaemonWithPeers d;
  peer_state* p = d.peer(0x22);
  put_packet(p, 100, 1);
  EXPECT_TRUE(fake.posted().empty()) << "below 128 KiB the buffer waits";
  put_packet(p, 0x10000 - 108, 2);  // 0x10000 used
  // 0x30000 do not fit behind 0x10000: the buffer goes first, the packet into a new one.
  put_packet(p, 0x30000, 3);
  auto posted = fake.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(record_lengths(posted[0]), (std::vector<uint32_t>{100, 0x10000 - 108}));
  EXPECT_EQ(record_lengths(posted[1]), std::vector<uint32_t>{0x30000});
  EXPECT_EQ(posted[1][4], 3);
  // Exactly 0x20000 used is sent at once.
  put_packet(p, 0x20000 - 4, 4);
  ASSERT_EQ(fake.posted().size(), 3u);
  EXPECT_EQ(fake.posted()[2].size(), 0x20000u);
  // Larger than an empty buffer holds: refused, and the lock is not left held.
  uint32_t available = 0;
  EXPECT_EQ(get_ftr_buf(p, kFtrBufferSize - 3, &available), nullptr);
  put_packet(p, 10, 5);
  flush_peer_ftr_buffer(p, 0);
  ASSERT_EQ(fake.posted().size(), 4u);
  EXPECT_EQ(record_lengths(fake.posted()[3]), std::vector<uint32_t>{10});
  flush_peer_ftr_buffer(p, 0);
  EXPECT_EQ(fake.posted().size(), 4u) << "no buffer, nothing sent";
}

TEST(FtrBuffer, AllocatorPressureSendsEveryPeersBuffer) {
  FakeServices fake;
  DaemonWithPeers d;
  peer_state* p = d.peer(0x22);
  peer_state* q = d.peer(0x33);
  d.peer(0x44);  // no buffer: nothing to send
  put_packet(p, 100, 1);
  put_packet(q, 200, 2);
  flush_all_peer_ftr_buffers(&d.ovd);
  ASSERT_TRUE(wait_until([&] { return fake.posted().size() == 2; }));
  std::vector<uint32_t> lengths;
  for (const bytes& b : fake.posted()) lengths.push_back(record_lengths(b).at(0));
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ(lengths, (std::vector<uint32_t>{100, 200}));
  EXPECT_EQ(p->ftr->has_buffer.load(), 0);
  // The sent buffers go back to the pool (the queued jobs have ended).
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::recursive_mutex> g(d.ovd.allocator.lock);
    return d.ovd.allocator.pooled.empty();
  }));
}

TEST(FtrBuffer, AliasesThatCannotBeTranslatedFailTheRemap) {
  DaemonWithPeers d;
  peer_state* p = d.peer(0x22);
  uint64_t id = 0x1234;
  EXPECT_EQ(remap_item_id_peer_alias(p, &id), 0);
  EXPECT_EQ(id, 0x1234u);
  id = (uint64_t{7} << 48) | 5;
  EXPECT_EQ(remap_item_id_peer_alias(p, &id), -1);
}

TEST(FtrPaths, StagePathsAndWorkPathsWithoutARootFail) {
  DaemonWithPeers d;
  char buf[64];
  EXPECT_EQ(ftr_stage_path(&d.ovd, 1, 999, buf, sizeof buf), -1);
  EXPECT_EQ(ftr_get_workpath_cb(&d.ovd, 0x42, buf, sizeof buf, 0), -1);
  basalt::BSError* err = nullptr;
  LogCapture log;
  EXPECT_FALSE(cnx_get_workpath_cb(&d.ovd, 0x42 | kCnxTempIdBit, buf, sizeof buf, 0, &err));
  EXPECT_NE(err, nullptr);
  EXPECT_TRUE(log.contains("could not find root id for item 0x0000000000000042"))
      << "the chunk-store bit is cleared first";
  basalt::bs_release(err);
}

// ---- Failed transfers ----

item_info regular_item(uint64_t id, uint64_t change, uint64_t size = 10) {
  item_info ii{};
  ii.item_id = id;
  ii.change_id = change;
  ii.size = size;
  ii.mode = S_IFREG | 0644;
  return ii;
}

TEST(FailedTransfers, TheBackOffTable) {
  FakeServices fake;
  DaemonWithPeers d;
  peer_state* a = d.peer(0xA1);
  peer_state* b = d.peer(0xB1);
  const item_info ii = regular_item(0x10, 0x20);
  struct step {
    peer_state* peer;  // fails at the time
    int64_t at;
  };
  struct row {
    const char* what;
    std::vector<step> failures;
    bool b_disconnected;
    int64_t now;
    peer_state* asked;
    int expected;
  };
  const int64_t t = 100000;
  const row rows[] = {
      {"nothing failed", {}, false, t, a, 1},
      {"one failure, 5 s back-off", {{a, t}}, false, t + 5, a, 0},
      {"one failure, after 5 s", {{a, t}}, false, t + 6, a, 1},
      {"two failures, 9 s", {{a, t}, {a, t}}, false, t + 9, a, 0},
      {"two failures, after 9 s", {{a, t}, {a, t}}, false, t + 10, a, 1},
      {"three failures, 17 s", {{a, t}, {a, t}, {a, t}}, false, t + 17, a, 0},
      {"four failures, 33 s", {{a, t}, {a, t}, {a, t}, {a, t}}, false, t + 33, a, 0},
      {"four failures, after 33 s", {{a, t}, {a, t}, {a, t}, {a, t}}, false, t + 34, a, 1},
      {"five failures wait for the minute", {{a, t}, {a, t}, {a, t}, {a, t}, {a, t}}, false,
       t + 59, a, 0},
      {"five failures, a minute on", {{a, t}, {a, t}, {a, t}, {a, t}, {a, t}}, false, t + 60, a,
       1},
      {"an older failure of a connected peer is preferred", {{b, t}, {a, t + 10}}, false, t + 20,
       a, 0},
      {"not when that peer is disconnected", {{b, t}, {a, t + 10}}, true, t + 20, a, 1},
      {"the older peer itself backs off as usual", {{b, t}, {a, t + 10}}, false, t + 20, b, 1},
      {"after a minute the newer peer is tried again", {{b, t}, {a, t + 10}}, false, t + 70, a,
       1},
      {"a peer without a failure may be asked", {{a, t}}, false, t + 1, b, 1},
  };
  for (const row& r : rows) {
    remove_failed_transfer(&d.ovd, &ii, nullptr);
    b->flags = r.b_disconnected ? (b->flags | kPeerDisconnected) : (b->flags & ~kPeerDisconnected);
    for (const step& s : r.failures) {
      fake.set_now(s.at);
      ASSERT_EQ(add_failed_transfer(&d.ovd, &ii, s.peer), 0) << r.what;
    }
    fake.set_now(r.now);
    EXPECT_EQ(item_transfer_should_retry(&d.ovd, r.asked, &ii), r.expected) << r.what;
  }
}

TEST(FailedTransfers, EmptyFilesNewVersionsOwnPeerAndCloud) {
  FakeServices fake;
  DaemonWithPeers d;
  peer_state* a = d.peer(0xA1);
  item_info ii = regular_item(0x10, 0x20);
  ASSERT_EQ(add_failed_transfer(&d.ovd, &ii, a), 0);
  EXPECT_EQ(item_transfer_should_retry(&d.ovd, a, &ii), 0);
  item_info empty = regular_item(0x10, 0x20, 0);
  EXPECT_EQ(item_transfer_should_retry(&d.ovd, a, &empty), 1) << "an empty file always";
  item_info newer = regular_item(0x10, 0x21);
  EXPECT_EQ(item_transfer_should_retry(&d.ovd, a, &newer), 1) << "another version";
  EXPECT_EQ(item_transfer_should_retry(&d.ovd, d.ovd.this_peer, &newer), 0) << "never this device";
  // The new version's failure replaces the record with one failure.
  ASSERT_EQ(add_failed_transfer(&d.ovd, &newer, a), 0);
  failed_transfer rec;
  ASSERT_TRUE(find_failed_transfer(&d.ovd, 0x10, &rec));
  EXPECT_EQ(rec.change_id, 0x21u);
  EXPECT_EQ(rec.count[0], 1u);
  EXPECT_EQ(rec.alias[1], 0);
  // The cloud only for items in the cloud, and not while it is disconnected.
  peer_state* cloud = d.peer(0xC1);
  cloud->flags = (cloud->flags | kPeerNimbrel) & ~kPeerDisconnected;
  item_info other = regular_item(0x30, 1);
  EXPECT_EQ(item_transfer_should_retry(&d.ovd, cloud, &other), 0);
  other.state |= kStateInCloud;
  EXPECT_EQ(item_transfer_should_retry(&d.ovd, cloud, &other), 1);
  cloud->flags |= kPeerDisconnected;
  EXPECT_EQ(item_transfer_should_retry(&d.ovd, cloud, &other), 0);
}

TEST(FailedTransfers, ANinthPeerTakesTheOldestSlotAndTheTableHolds31) {
  FakeServices fake;
  DaemonWithPeers d;
  const item_info ii = regular_item(0x10, 0x20);
  std::vector<peer_state*> peers;
  for (uint8_t i = 0; i < 9; ++i) peers.push_back(d.peer(static_cast<uint8_t>(0x40 + i)));
  for (int i = 0; i < 8; ++i) {
    fake.set_now(1000 + 10 * i);
    ASSERT_EQ(add_failed_transfer(&d.ovd, &ii, peers[static_cast<size_t>(i)]), 0);
  }
  fake.set_now(1500);
  ASSERT_EQ(add_failed_transfer(&d.ovd, &ii, peers[0]), 0);  // slot 0: count 2, time 1500
  fake.set_now(2000);
  ASSERT_EQ(add_failed_transfer(&d.ovd, &ii, peers[8]), 0);
  failed_transfer rec;
  ASSERT_TRUE(find_failed_transfer(&d.ovd, 0x10, &rec));
  EXPECT_EQ(rec.alias[1], peers[8]->alias) << "slot 1 held the oldest failure (1010)";
  EXPECT_EQ(rec.count[1], 2u) << "its count plus one";
  EXPECT_EQ(rec.time[1], 2000u);
  EXPECT_EQ(rec.alias[0], peers[0]->alias);
  EXPECT_EQ(rec.count[0], 2u);

  for (uint64_t id = 0x100; id < 0x100 + 30; ++id) {
    const item_info other = regular_item(id, 1);
    ASSERT_EQ(add_failed_transfer(&d.ovd, &other, peers[0]), 0);
  }
  const item_info full = regular_item(0x999, 1);
  EXPECT_EQ(add_failed_transfer(&d.ovd, &full, peers[0]), ENOSPC);
  EXPECT_FALSE(find_failed_transfer(&d.ovd, 0x999, &rec));
  EXPECT_EQ(item_transfer_should_retry(&d.ovd, peers[0], &full), 1) << "unrecorded: no back-off";
}

TEST(FailedTransfers, RecordsOfItemsNoLongerInTheDbAreDropped) {
  FakeServices fake;
  DaemonWithPeers d;
  peer_state* a = d.peer(0xA1);
  const item_info ii = regular_item(0x10, 0x20);
  ASSERT_EQ(add_failed_transfer(&d.ovd, &ii, a), 0);
  check_failed_transfers(&d.ovd, a, 0);
  failed_transfer rec;
  EXPECT_FALSE(find_failed_transfer(&d.ovd, 0x10, &rec));
  EXPECT_EQ(a->check_for_ftrs, 0);
}

TEST(FailedTransfers, ARecordDueForRetryMarksThePeerAndOneNoLongerNeededGoes) {
  FakeServices fake;
  DaemonWithPeers d;
  init_id_counters(&d.ovd, 1);
  peer_state* a = d.peer(0xA1);
  const uint64_t states[] = {kStateNeedsFtr, 0, kStateFault};
  uint64_t id = 0x10;
  for (uint64_t st : states) {
    owned_item it;
    make_file(it, id, 0, ("f" + std::to_string(id)).c_str(), st);
    ASSERT_EQ(insert_item(&d.ovd, it.get(), 0, IIDB_NO_STATUS_NOTE), 0);
    fake.set_now(1000);
    ASSERT_EQ(add_failed_transfer(&d.ovd, it.get(), a), 0);
    ++id;
  }
  fake.set_now(1003);  // inside the 5 s back-off
  check_failed_transfers(&d.ovd, a, 0);
  EXPECT_EQ(a->check_for_ftrs, 0);
  failed_transfer rec;
  EXPECT_TRUE(find_failed_transfer(&d.ovd, 0x10, &rec)) << "still needs its data";
  EXPECT_FALSE(find_failed_transfer(&d.ovd, 0x11, &rec)) << "needs nothing";
  EXPECT_FALSE(find_failed_transfer(&d.ovd, 0x12, &rec)) << "a plain fault";
  fake.set_now(1006);
  check_failed_transfers(&d.ovd, a, 0);
  EXPECT_EQ(a->check_for_ftrs, 1);
  EXPECT_TRUE(find_failed_transfer(&d.ovd, 0x10, &rec));
}

// ---- Received bodies ----

basalt::BSData* body_of(const std::vector<bytes>& records, size_t trailing = 0) {
  bytes b;
  for (const bytes& r : records) {
    le32(b, static_cast<uint32_t>(r.size()));
    b.insert(b.end(), r.begin(), r.end());
  }
  b.insert(b.end(), trailing, 0xEE);
  return basalt::bs_data_create(nullptr, b.data(), b.size());
}

TEST(FtrBodies, RecordsAreFedUntilAMalformedLengthOrARefusal) {
  LoneEngine f;
  f.ovd.ftr_engine = f.engine;
  const bytes ok = cancel_packet(1, 1);
  struct row {
    const char* what;
    std::vector<bytes> records;
    size_t trailing;
    bool overlong_last;
    int taken;
    bool error_logged;
  };
  const row rows[] = {
      {"all taken", {ok, ok, ok}, 0, false, 3, false},
      {"the last claims more than remains", {ok, ok, ok}, 0, true, 2, true},
      {"three trailing bytes are ignored", {ok}, 3, false, 1, false},
      {"three bytes alone", {}, 3, false, 0, false},
      {"a refused packet stops the rest", {ok, bytes{9}, ok}, 0, false, 1, true},
  };
  for (const row& r : rows) {
    basalt::BSData* body = body_of(r.records, r.trailing);
    if (r.overlong_last) {
      uint8_t* p = basalt::bs_data_get_mutable_bytes(body);
      const size_t last = basalt::bs_data_get_length(body) - ok.size() - 4;
      p[last] = static_cast<uint8_t>(ok.size() + 1);
    }
    LogCapture log;
    EXPECT_EQ(process_ftr_response(f.p1, body, 0), r.taken) << r.what;
    int errors = 0;
    int stops = 0;
    for (const std::string& l : log.lines()) {
      if (l.find("<error>") != std::string::npos) ++errors;
      if (l.find("invalid packet header") != std::string::npos ||
          l.find("failed to process packet") != std::string::npos)
        ++stops;
    }
    EXPECT_EQ(stops, r.error_logged ? 1 : 0) << r.what;
    if (!r.error_logged) {
      EXPECT_EQ(errors, 0) << r.what;
    }
    basalt::bs_release(body);
  }
}

TEST(FtrBodies, AFullQueueHoldsTheSenderBackAndDropsNothing) {
  LoneEngine f;
  f.ovd.ftr_engine = f.engine;
  f.hold_packets(true);
  basalt::BSData* body = body_of({cancel_packet(1, 1)});
  for (int i = 0; i < kFtrMaxThreadsPerPeer; ++i) process_ftr_request_async(f.p1, body);
  ASSERT_TRUE(wait_until([&] { return f.remaps_waiting.load() == kFtrMaxThreadsPerPeer; }));
  for (size_t i = 0; i < kFtrQueueMaxBodies; ++i) process_ftr_request_async(f.p1, body);
  {
    std::lock_guard<std::mutex> g(f.p1->ftr->requests_lock);
    EXPECT_EQ(f.p1->ftr->threads, kFtrMaxThreadsPerPeer) << "a ninth body starts no thread";
    EXPECT_EQ(f.p1->ftr->requests.size(), kFtrQueueMaxBodies);
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  std::thread late([&] {
    entered = true;
    process_ftr_request_async(f.p1, body);
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  EXPECT_FALSE(returned.load()) << "a body that finds the queue full waits";
  f.hold_packets(false);
  late.join();
  const int total = kFtrMaxThreadsPerPeer + static_cast<int>(kFtrQueueMaxBodies) + 1;
  EXPECT_TRUE(wait_until([&] { return f.remaps.load() == total; })) << f.remaps.load();
  EXPECT_TRUE(wait_until([&] { return ftr_threads_running(&f.ovd) == 0; }));
  EXPECT_EQ(f.remaps.load(), total) << "every body processed, none dropped";
  basalt::bs_release(body);
}

TEST(FtrBodies, AnEndingWorkerSendsThePartlyFilledBuffer) {
  FakeServices fake;
  LoneEngine f;
  f.ovd.ftr_engine = f.engine;
  put_packet(f.p1, 100, 7);
  EXPECT_TRUE(fake.posted().empty());
  basalt::BSData* body = body_of({cancel_packet(1, 1)});
  process_ftr_request_async(f.p1, body);
  basalt::bs_release(body);
  ASSERT_TRUE(wait_until([&] { return ftr_threads_running(&f.ovd) == 0; }));
  ASSERT_EQ(fake.posted().size(), 1u);
  EXPECT_EQ(record_lengths(fake.posted()[0]), std::vector<uint32_t>{100});
  EXPECT_EQ(release_pending_ftr_responses(f.p1), 0);
}

}  // namespace
}  // namespace ovd::testing
