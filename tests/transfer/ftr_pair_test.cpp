// Two transfer engines on two connected daemon states: packets travel in real "/ftr/" requests
// through the peers' transfer buffers, the peer server and the per-peer body queues.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/file_coordination.h"
#include "itemdb/item_rows_fixture.h"
#include "platform/omnivel/ftr.h"
#include "port/ovd_files.h"
#include "support/ftr_packets.h"
#include "support/log_capture.h"
#include "support/peer_pair.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tracking/coordinated_io.h"
#include "tracking/roots.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer.h"
#include "sync/peer_commands.h"
#include "transfer/emulated_store.h"
#include "transfer/ftr_callbacks.h"
#include "transfer/ftr_requests.h"
#include "transfer/peer_connection.h"

namespace ovd::testing {
namespace {

// Checksums travel through these tests as std::string values holding raw bytes, not hex text. The
// pointer is valid only while the string it came from lives.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class FtrPairTest;
// The completion callback gets no context argument, so the static callbacks find the running test
// through this pointer. It is set before the engines open and cleared after both are closed,
// because workpath, get_fd and complete use it without a null check.
FtrPairTest* g_fixture = nullptr;

class FtrPairTest : public ::testing::Test {
 protected:
  explicit FtrPairTest(bool shared = true) : pair(shared) {}

  void SetUp() override {
    g_fixture = this;
    // Runs in SetUp and not in the constructor because shared_identity() is virtual: a call from
    // the base constructor would not reach the override in FtrForeignPairTest.
    if (!shared_identity()) pair.a.add_identity("other@example", "secret-two");
    // Both sides handshake, so that each may send to the other.
    uint8_t seen[16];
    ASSERT_EQ(handshake_with_endpoint(pair.b.ovd(), pair.a.endpoint().c_str(), pair.a.uuid(), seen),
              0);
    ASSERT_EQ(connect_to_endpoint(pair.a.ovd(), pair.b.endpoint().c_str(), 0, pair.b.uuid()), 0);
    // The names read as "whose record, held where": b_on_a is a's record of b, and a_on_b is b's
    // record of a. A get made by b therefore names a_on_b, while an offer or a get made by a names
    // b_on_a.
    b_on_a = pair.a.record_of(pair.b);
    a_on_b = pair.b.record_of(pair.a);
    ASSERT_NE(b_on_a, nullptr);
    ASSERT_NE(a_on_b, nullptr);
    // Starts from the services in force and replaces two of them, so the others keep working as
    // before. The table is a member, not a local, and thus outlives SetUp.
    pc = peer_connection_current_services();
    pc.process_ftr_request_async = process_ftr_request_async;
    pc.release_pending_ftr_responses = release_pending_ftr_responses;
    peer_connection_set_services(&pc);
    work_a = dir.sub("work-a");
    work_b = dir.sub("work-b");
    for (const std::string& d : {work_a, work_b, dir.sub("data-a"), dir.sub("data-b")})
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    open_engine(pair.a.ovd(), dir.sub("data-a"));
    open_engine(pair.b.ovd(), dir.sub("data-b"));
  }

  void TearDown() override {
    // Both engines leave their records first, so that a body still arriving from the other
    // side finds none, and are closed once no worker can hold them.
    omnivel::ftr_engine* engines[2] = {pair.a.ovd()->ftr_engine.exchange(nullptr),
                                       pair.b.ovd()->ftr_engine.exchange(nullptr)};
    // Closing an engine while a transfer thread still uses it would pull it from under that
    // thread, so both daemons must report no running threads first.
    EXPECT_TRUE(wait_until([&] {
      return ftr_threads_running(pair.a.ovd()) == 0 && ftr_threads_running(pair.b.ovd()) == 0;
    }));
    for (omnivel::ftr_engine* e : engines) omnivel::ftr_engine_close(e);
    peer_connection_set_services(nullptr);
    g_fixture = nullptr;
  }

  virtual bool shared_identity() const { return true; }

  // The context is the ovd_state given last to ftr_engine_create, which tells the two engines
  // apart. The result is snprintf's length, so a value of at least size means that the path was
  // cut short.
  static int workpath(void* ctx, uint64_t, char* buf, size_t size, int) {
    const std::string& d = static_cast<ovd_state*>(ctx) == g_fixture->pair.a.ovd()
                               ? g_fixture->work_a
                               : g_fixture->work_b;
    return std::snprintf(buf, size, "%s", d.c_str());
  }
  // Serves the files of the map with the daemon's access rule on an item of no collection.
  static int get_fd(void* ctx, peer_state* peer, uint64_t id, int, int* fd) {
    auto* ovd = static_cast<ovd_state*>(ctx);
    std::string path;
    {
      // The lock covers the lookup alone. The refusal branch below takes mu again, and std::mutex
      // is not recursive, so holding it across the access check would deadlock.
      std::lock_guard<std::mutex> g(g_fixture->mu);
      auto it = g_fixture->files.find(id);
      // An id that is not in the map gives -1 and leaves refusals alone. That keeps "no such file"
      // apart from kFtrFdRefused, which the access rule gives.
      if (it == g_fixture->files.end()) return -1;
      path = it->second;
    }
    item_info ii{};
    ii.item_id = id;
    if (!ftr_peer_may_read_item(ovd, peer, &ii)) {
      std::lock_guard<std::mutex> g(g_fixture->mu);
      ++g_fixture->refusals;
      return omnivel::kFtrFdRefused;
    }
    *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return *fd >= 0 ? 0 : -1;
  }
  // Completion callback of both engines; it runs outside the test's own flow of control, hence the
  // lock. A null sum is how a failed transfer shows, kept as has_checksum == false. The checksum,
  // path and file content are copied here, so a test can compare them after the work file has been
  // moved or removed.
  static void complete(peer_state* peer, uint64_t id, const uint8_t* sum, const char* path,
                       int flags) {
    // The record is appended after download_complete returns, so a test that has seen it in done
    // may look at the stage file and the row at once. Path and content stay empty in this mode.
    if (g_fixture->real_completion) {
      // The daemon's own completion, as its engine callback makes it.
      download_complete(g_fixture->pair.b.ovd(), peer, id, sum, path, flags);
      std::lock_guard<std::mutex> g(g_fixture->mu);
      g_fixture->done.push_back(completion{peer, id, sum != nullptr, "", "", "", flags});
      return;
    }
    // The checksum is 21 raw bytes and may contain zeros, so the length is given explicitly.
    completion c{peer, id, sum != nullptr,
                 sum != nullptr ? std::string(reinterpret_cast<const char*>(sum), 21) : "",
                 path != nullptr ? path : "", path != nullptr ? read_file(path) : "", flags};
    std::lock_guard<std::mutex> g(g_fixture->mu);
    g_fixture->done.push_back(std::move(c));
  }

  // An ASSERT in here leaves this helper alone, not SetUp. The engine is published in
  // o->ftr_engine once creation has succeeded.
  void open_engine(ovd_state* o, const std::string& data) {
    omnivel::ftr_engine* e = nullptr;
    ASSERT_EQ(omnivel::ftr_engine_create(&e, data.c_str(), workpath, get_fd, get_ftr_buf,
                                         ftr_buf_done_cb, complete, nullptr,
                                         remap_item_id_peer_alias, flush_peer_ftr_buffer, o),
              0);
    o->ftr_engine = e;
  }

  // Puts a file on a and registers it; returns its checksum.
  std::string serve(uint64_t id, const std::string& content) {
    const std::string path = dir.write_file("a-" + std::to_string(id), content);
    {
      // The path goes into the map before ftr_add makes the item known to the engine, so a request
      // that comes straight after finds its file.
      std::lock_guard<std::mutex> g(mu);
      files[id] = path;
    }
    const std::string sum = signature_of(content);
    EXPECT_EQ(omnivel::ftr_add(pair.a.ovd()->ftr_engine, id, u8(sum)), 0);
    return sum;
  }

  // A get, and the flush a scheduling pass makes when it has nothing else to send.
  int get(uint64_t id, const std::string& sum, uint32_t flags = omnivel::kFtrAlwaysSet) {
    // The result handed back is that of ftr_get, not of the flush. The random-cancel test relies
    // on this to count the gets that were really accepted.
    const int rc = omnivel::ftr_get(pair.b.ovd()->ftr_engine, a_on_b, id, u8(sum), flags);
    flush_peer_ftr_buffer(a_on_b, 0);
    return rc;
  }

  std::vector<completion> completions() {
    // Returns a copy, so a test can walk the list while workers append to the original.
    std::lock_guard<std::mutex> g(mu);
    return done;
  }
  // Waits for at least n. A test that needs exactly n has to check the size afterwards, since an
  // extra completion would not fail here.
  bool wait_completions(size_t n) {
    return wait_until([&] { return completions().size() >= n; }, std::chrono::seconds(60));
  }

  PeerPair pair;
  TempDir dir;
  peer_connection_services pc{};
  peer_state* b_on_a = nullptr;
  peer_state* a_on_b = nullptr;
  std::string work_a, work_b;
  // Guards files, done and refusals, which the test thread and the callbacks share.
  // real_completion is read without it and so has to be set before the get that depends on it.
  std::mutex mu;
  std::map<uint64_t, std::string> files;
  std::vector<completion> done;
  int refusals = 0;
  bool real_completion = false;
};

TEST_F(FtrPairTest, FilesArriveWithTheirBytesAndComputedChecksums) {
  // The sizes cover an empty file, one byte, a middling file and 3 MiB plus 17 bytes (3145745),
  // which does not end on a round boundary.
  const size_t sizes[] = {0, 1, 200000, (3u << 20) + 17};
  std::map<uint64_t, std::string> contents;
  std::map<uint64_t, std::string> sums;
  uint64_t id = 1;
  for (size_t n : sizes) {
    contents[id] = pattern(n, static_cast<uint32_t>(id));
    sums[id] = serve(id, contents[id]);
    ++id;
  }
  // All gets are queued before the first wait, so the transfers may overlap and finish in any
  // order. That is why the loop below looks up the expected values by item id and not by position.
  for (const auto& [i, sum] : sums) ASSERT_EQ(get(i, sum), 0);
  ASSERT_TRUE(wait_completions(sums.size()));
  for (const completion& c : completions()) {
    SCOPED_TRACE(c.item_id);
    EXPECT_EQ(c.peer, a_on_b);
    ASSERT_TRUE(c.has_checksum);
    EXPECT_EQ(c.checksum, sums[c.item_id]);
    EXPECT_EQ(c.content, contents[c.item_id]);
  }
  // Starts at 9 so that the zero checked below must have been written by the call.
  uint32_t active = 9;
  EXPECT_EQ(omnivel::ftr_count_stalled_transfers(pair.b.ovd()->ftr_engine, a_on_b, 0, &active), 0);
  EXPECT_EQ(active, 0u);
}

TEST_F(FtrPairTest, AGetAfterACutSendsOnlyTheRest) {
  const std::string content = pattern(3u << 20, 40);
  const std::string sum = serve(40, content);
  // What a cut left behind: the first MiB in the work file.
  const std::string work = work_b + "/part-" + [&] {
    // Builds the name the engine itself gives the work file: "part-", the checksum in lower-case
    // hex, and the item id as 16 hex digits, where 40 is 0x28. With any other name the engine
    // would not find the bytes and would start from zero.
    static const char kHex[] = "0123456789abcdef";
    std::string t;
    // Each byte gives two digits, so 0xa5 becomes "a5". The unsigned type matters: a negative char
    // would shift to a negative index.
    for (unsigned char c : sum) t += {kHex[c >> 4], kHex[c & 15]};
    return t;
  }() + "-0x0000000000000028";
  {
    TempDir unused;
    const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 1 << 20 is 1048576, the offset that the log line below has to name.
    ASSERT_EQ(::write(fd, content.data(), 1u << 20), 1 << 20);
    ::close(fd);
  }
  LogCapture log;
  ASSERT_EQ(get(40, sum), 0);
  ASSERT_TRUE(wait_completions(1));
  // Matching content alone would not prove a resume, because a full transfer gives the same bytes.
  // The log line is what tells the two apart.
  EXPECT_TRUE(log.contains("resuming 0x0000000000000028 at 1048576"));
  const completion c = completions()[0];
  EXPECT_EQ(c.checksum, sum);
  EXPECT_EQ(c.content, content);
}

TEST_F(FtrPairTest, UnregisteredOrAnotherChecksumEndsInOneFailedCompletion) {
  const std::string sum = serve(50, pattern(1000, 50));
  ASSERT_EQ(get(51, sum), 0);                              // not registered
  ASSERT_EQ(get(50, signature_of("something else")), 0);  // registered under another checksum
  ASSERT_TRUE(wait_completions(2));
  for (const completion& c : completions()) EXPECT_FALSE(c.has_checksum) << c.item_id;
  // wait_completions is content with two or more, so the exact count is checked here.
  EXPECT_EQ(completions().size(), 2u);
}

TEST_F(FtrPairTest, ADisconnectedPeerIsRefused) {
  const std::string sum = serve(60, pattern(1000, 60));
  {
    std::lock_guard<std::mutex> g(b_on_a->lock);
    b_on_a->flags |= kPeerDisconnected;
  }
  ASSERT_EQ(get(60, sum), 0);
  // The cancel must wait until a has handled the request. Otherwise the get could be cut before a
  // ever applied its access rule, and the refusal would go untested.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(mu);
    return refusals == 1;
  }));
  // Nothing can reach a disconnected peer; its own side ends the get when it cuts the link.
  EXPECT_EQ(omnivel::ftr_cancel(pair.b.ovd()->ftr_engine, a_on_b), 1);
  // Read without waiting: the cancel is expected to have delivered the failed completion by the
  // time it returns.
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_FALSE(completions()[0].has_checksum);
}

TEST_F(FtrPairTest, StopEndsTheGetAndDiscardsItsWork) {
  const std::string sum = serve(70, pattern(1000, 70));
  {
    std::lock_guard<std::mutex> g(b_on_a->lock);
    b_on_a->flags |= kPeerDisconnected;  // the get stays unanswered
  }
  ASSERT_EQ(get(70, sum), 0);
  EXPECT_EQ(omnivel::ftr_stop(pair.b.ovd()->ftr_engine, 70, omnivel::kFtrStopRollback), 0);
  // No wait here either, as stopping the get has to complete it before ftr_stop returns.
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_FALSE(completions()[0].has_checksum);
  EXPECT_EQ(::access((work_b + "/part-").c_str(), F_OK), -1);
}

TEST_F(FtrPairTest, ManyGetsWithRandomCancelsEachEndInExactlyOneCompletion) {
  // A fixed seed repeats the same sizes and pauses in each run, although the timing of the threads
  // still varies.
  std::mt19937 rng(12345);
  constexpr uint64_t kItems = 24;
  std::map<uint64_t, std::string> contents, sums;
  for (uint64_t id = 100; id < 100 + kItems; ++id) {
    contents[id] = pattern(rng() % 600000, static_cast<uint32_t>(id));
    sums[id] = serve(id, contents[id]);
  }
  // arrived holds the items whose bytes came through, and queued counts the accepted gets over all
  // rounds. Each accepted get owes one completion, so queued is also the number of completions to
  // expect.
  std::set<uint64_t> arrived;
  size_t queued = 0;
  for (int round = 0; round < 40 && arrived.size() < kItems; ++round) {
    // Items that were cut in an earlier round are asked for again; those that arrived are not,
    // which is what allows the limit of one success per item at the end.
    for (const auto& [id, sum] : sums)
      if (!arrived.count(id) && get(id, sum) == 0) ++queued;
    // Even rounds are cut short and odd ones run to their end, so items still missing after a cut
    // get an undisturbed round next.
    if (round % 2 == 0) {
      // Let a random part of the work happen, then cut every get.
      const size_t wait_for = completions().size() + rng() % 4;
      // The result is ignored on purpose: after two seconds the round goes on to the cancel with
      // whatever has arrived.
      wait_until([&] { return completions().size() >= wait_for; }, std::chrono::seconds(2));
      omnivel::ftr_cancel(pair.b.ovd()->ftr_engine, a_on_b);
    }
    // Every get queued so far has ended (a get whose bytes were all in may still finish after
    // the cancel, with its data).
    ASSERT_TRUE(wait_completions(queued));
    // Goes through the completions of all rounds again; inserting an id twice into a set changes
    // nothing.
    for (const completion& c : completions())
      if (c.has_checksum) {
        EXPECT_EQ(c.checksum, sums[c.item_id]);
        EXPECT_EQ(c.content, contents[c.item_id]);
        arrived.insert(c.item_id);
      }
  }
  EXPECT_EQ(arrived.size(), kItems);
  ASSERT_TRUE(wait_completions(queued));
  // A late second completion could come from a thread that is still running, so the exact count is
  // taken after b's threads have ended.
  EXPECT_TRUE(wait_until([&] { return ftr_threads_running(pair.b.ovd()) == 0; }));
  EXPECT_EQ(completions().size(), queued) << "one completion per queued get, no more";
  std::map<uint64_t, int> successes;
  for (const completion& c : completions()) successes[c.item_id] += c.has_checksum ? 1 : 0;
  for (const auto& [id, n] : successes) EXPECT_LE(n, 1) << id;
}

// The same two daemons without a common identity: the pair is built unshared and SetUp gives a an
// identity of its own. The handshakes still succeed, so a refusal comes from the access rule and
// not from a missing connection.
class FtrForeignPairTest : public FtrPairTest {
 protected:
  FtrForeignPairTest() : FtrPairTest(false) {}
  bool shared_identity() const override { return false; }
};

// A file fetched over the real path ends in the receiver's stage with its checksum and state,
// and exactly one coordinated write is asked for its live path.
TEST_F(FtrPairTest, AFetchedFileEndsStagedWithOneCoordinatedWrite) {
  // The lock requests are held back and answered with an error at the end, which frees them.
  static std::vector<std::pair<std::string, int>> asked;  // path, read
  static std::vector<std::pair<omnivel::OVFileCoordinationCompletion, void*>> held;
  asked.clear();
  held.clear();
  coordinated_io_services cs = coordinated_io_default_services();
  // Returning 0 accepts the request, but done is not called here. The write therefore stays
  // pending, and the test can inspect it for as long as it needs.
  cs.acquire = [](const char* path, omnivel::OVFileCoordinationCompletion done, int read,
                  void* ctx, int) {
    asked.emplace_back(path, read);
    held.emplace_back(done, ctx);
    return 0;
  };
  coordinated_io_set_services(&cs);
  ovd_state* b = pair.b.ovd();
  init_io_coordinator(b);
  const std::string root = dir.sub("root-b");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  constexpr uint64_t kRoot = 0x100, kFile = 0x101;
  item_info r{};
  r.item_id = r.root_id = kRoot;
  r.change_id = 0x1100;
  r.local_rank = 0x1100;
  r.state = kStateRootDir;
  r.mode = 0x41ed;
  // Allocated with strdup because free_item_info_fields releases the names after the insert.
  r.filename = ::strdup("/root-b/");
  r.local_filename = ::strdup((root + "/").c_str());
  ASSERT_EQ(insert_item(b, &r, 0, IIDB_NO_STATUS_NOTE), 0);
  free_item_info_fields(&r);
  b->data_dir = dir.sub("data-b");  // names the root's private folder
  ASSERT_EQ(init_paths_map(b, nullptr), 0);
  root_info ri;
  ASSERT_EQ(add_root_path_in_trie(b, &ri, (root + "/").c_str(), kRoot), 0);
  char ftr_dir[OVD_PATH_MAX];
  ASSERT_GT(ftr_dir_for_root(b, kRoot, ftr_dir, sizeof ftr_dir), 0);
  std::filesystem::create_directories(ftr_dir);
  const std::string content = pattern(70000, 9);
  const std::string sum = serve(kFile, content);
  item_info f{};
  f.item_id = kFile;
  f.change_id = 0x1101;
  f.local_rank = 0x1101;
  f.parent_id = f.root_id = kRoot;
  // The state of an item whose bytes are still being fetched. The completion has to clear
  // kStateInFtr and set kStateStaged, as checked below.
  f.state = kStateInFtr | kStateNotLiveYet;
  f.mode = 0x81a4;
  f.size = content.size();
  std::memcpy(f.checksum, sum.data(), 21);
  f.filename = ::strdup("arrived.bin");
  ASSERT_EQ(insert_item(b, &f, 0, IIDB_NO_STATUS_NOTE), 0);
  free_item_info_fields(&f);
  // Set before the get, because complete reads the flag on another thread without the lock.
  real_completion = true;
  peer_incr_ftr_count(a_on_b);  // as scheduling the get counts it
  ASSERT_EQ(get(kFile, sum), 0);
  ASSERT_TRUE(wait_completions(1));
  char stage[OVD_PATH_MAX];
  ASSERT_GT(ftr_stage_path(b, kFile, kRoot, stage, sizeof stage), 0);
  EXPECT_EQ(read_file(stage), content);
  item_info row{};
  row.item_id = kFile;
  ASSERT_EQ(iidb_get_item(b, IIDB_KEY_ITEM_ID, &row, IIDB_KEEP_LIVE_ROW), 0);
  EXPECT_TRUE(row.state & kStateStaged);
  EXPECT_FALSE(row.state & kStateInFtr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.checksum), 21), sum);
  free_item_info_fields(&row);
  // One entry whose read argument is 0, that is, one write. The path joins the root's local folder
  // and the row's file name, so the live path is asked for and not the stage.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{root + "/arrived.bin", 0}}));
  EXPECT_EQ(coordinated_io_pending_count(), 1);
  EXPECT_EQ(pending_coordinated_io_kind(b, kFile), kCoordWrite);
  const omnivel::OVFileCoordinationError stopped{ECANCELED, "test ends"};
  // Each held request is answered with an error and no path. This happens before the coordinator
  // stops, since the contexts belong to requests it still counts as pending.
  for (auto& [done, ctx] : held) done(nullptr, nullptr, ctx, &stopped);
  stop_io_coordinator(b);
  coordinated_io_set_services(nullptr);
}

// The asker names the item by an alias the server cannot translate yet (its alias map has not
// arrived): the get ends at once instead of waiting for ever.
TEST_F(FtrPairTest, AGetOfAnIdTheServerCannotTranslateEndsAtOnce) {
  // The alias sits above bit 48 and the item number below it: 7 and 81 give 0x0007000000000051.
  // serve() is not called, as the request must fail before any file is looked up.
  const uint64_t unknown_alias_id = (uint64_t{7} << 48) | 81;
  const std::string sum = signature_of(pattern(1000, 81));
  ASSERT_EQ(get(unknown_alias_id, sum), 0);
  ASSERT_TRUE(wait_completions(1));
  // The failed completion has to carry the id as the asker wrote it, or the asker could not match
  // it to its get.
  EXPECT_EQ(completions()[0].item_id, unknown_alias_id);
  EXPECT_FALSE(completions()[0].has_checksum);
}

TEST_F(FtrForeignPairTest, APeerNotTrustedForTheItemIsRefused) {
  const std::string sum = serve(80, pattern(1000, 80));
  ASSERT_EQ(get(80, sum), 0);
  ASSERT_TRUE(wait_completions(1));
  EXPECT_FALSE(completions()[0].has_checksum);
  // Taken after the last call to completions(), which locks mu itself; holding it earlier would
  // deadlock. Unlike the disconnected case, the refusal reaches the asker here and ends the get
  // without a cancel.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(refusals, 1);
}

// b plays the emulated cloud, with the daemon's own work-path and descriptor callbacks: it takes
// a's offer as a get of its own into its store and serves the bytes back from there.
class FtrEmulatedCloudPairTest : public FtrPairTest {
 protected:
  void SetUp() override {
    FtrPairTest::SetUp();
    ovd_state* c = pair.b.ovd();
    c->data_dir = dir.sub("data-b");
    {
      std::lock_guard<std::mutex> g(c->this_peer->lock);
      c->this_peer->flags |= kPeerFakeNbl;
    }
    // The engine from the base SetUp is closed before another one opens on the same data-b
    // directory, so two engines never share it.
    omnivel::ftr_engine_close(c->ftr_engine.exchange(nullptr));
    omnivel::ftr_engine* e = nullptr;
    ASSERT_EQ(omnivel::ftr_engine_create(&e, c->data_dir.c_str(), ftr_get_workpath_cb,
                                         ftr_get_fd_cb, get_ftr_buf, ftr_buf_done_cb, keep,
                                         nullptr, remap_item_id_peer_alias,
                                         flush_peer_ftr_buffer, c),
              0);
    // Set before the engine is published in c->ftr_engine, so no offer can meet an engine without
    // its trust check.
    omnivel::ftr_set_accept_offers(e, peer_is_trusted);
    c->ftr_engine = e;
    // The counter is a function-local static and keeps its value from one test to the next.
    kept_count().store(0);
  }
  // What the emulated cloud's completion does with checked data (the row's part is the
  // completion's own test): into the store, and servable.
  static void keep(peer_state* peer, uint64_t id, const uint8_t* sum, const char* path,
                   int flags) {
    // Runs first because complete reads the file at path, and storing it afterwards moves that
    // file away.
    complete(peer, id, sum, path, flags);
    if (sum == nullptr || path == nullptr) return;
    ovd_state* c = peer->daemon;
    // The item becomes servable only once its bytes are in the store.
    if (emulated_store_keep(c, sum, path) == 0) omnivel::ftr_add(c->ftr_engine, id, sum);
    // Counted last, so a test that sees the new value knows the store step is over. Failed
    // completions return earlier and are not counted.
    kept_count().fetch_add(1);
  }
  static std::atomic<int>& kept_count() {
    static std::atomic<int> n{0};
    return n;
  }
  void offer(uint64_t id, const std::string& sum) {
    ASSERT_EQ(omnivel::ftr_put(pair.a.ovd()->ftr_engine, b_on_a, id, u8(sum), 0), 0);
    flush_peer_ftr_buffer(b_on_a, 0);
  }
  std::string stored(const std::string& sum) {
    // Gives "(none)" both when no store path can be made and when no file is there, so a test can
    // compare the result directly with the content it expects.
    std::string file;
    if (emulated_store_file(pair.b.ovd(), u8(sum), &file) != 0) return "(none)";
    return ::access(file.c_str(), F_OK) == 0 ? read_file(file) : "(none)";
  }
  // The cloud's row of the item, which its descriptor callback finds the data by.
  void cloud_row(uint64_t id, const std::string& sum) {
    owned_item it;
    make_file(it, id, 2, "f.bin");
    std::memcpy(it->checksum, sum.data(), 21);
    ASSERT_EQ(iidb_insert_item(pair.b.ovd(), it.get()), 0);
  }
};

TEST_F(FtrEmulatedCloudPairTest, AnOfferIsFetchedIntoTheStoreAndServedBackFromIt) {
  const std::string content = pattern(300000, 90);
  const std::string sum = serve(90, content);
  offer(90, sum);
  // Waits on kept_count and not on the completions: the completion is recorded before the file
  // goes into the store, so waiting for it would be too early.
  ASSERT_TRUE(wait_until([&] { return kept_count().load() == 1; }));
  const completion up = completions()[0];
  EXPECT_EQ(up.peer, a_on_b);
  ASSERT_TRUE(up.has_checksum);
  EXPECT_EQ(up.content, content);
  // rfind with position 0 matches at the start alone, so this is a prefix test: the work file was
  // written inside the store folder itself.
  EXPECT_EQ(up.path.rfind(dir.sub("data-b/emulated-store/part-"), 0), 0u) << up.path;
  EXPECT_EQ(stored(sum), content);
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.sub("data-b/emulated-store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string file;
  ASSERT_EQ(emulated_store_file(pair.b.ovd(), u8(sum), &file), 0);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::access(up.path.c_str(), F_OK), -1) << "the work file became the store file";

  // a's copy is gone; a asks the cloud for it again and gets the stored bytes.
  cloud_row(90, sum);
  {
    std::lock_guard<std::mutex> g(mu);
    files.erase(90);
  }
  // Written out because get() works in the other direction: here a is the asker and b the server.
  ASSERT_EQ(omnivel::ftr_get(pair.a.ovd()->ftr_engine, b_on_a, 90, u8(sum),
                             omnivel::kFtrAlwaysSet),
            0);
  flush_peer_ftr_buffer(b_on_a, 0);
  ASSERT_TRUE(wait_completions(2));
  // Both engines record into the same list, b's through keep and a's directly, so the download is
  // the second entry.
  const completion down = completions()[1];
  EXPECT_EQ(down.peer, b_on_a);
  ASSERT_TRUE(down.has_checksum);
  EXPECT_EQ(down.content, content);
}

TEST_F(FtrEmulatedCloudPairTest, BytesThatDoNotMatchTheOfferedChecksumNeverReachTheStore) {
  const std::string claimed = signature_of("what the offer claims");
  // serve() would register the file's true checksum, so the mismatch is set up by hand: the file
  // holds one text and is registered under the checksum of another.
  const std::string path = dir.write_file("a-91", "something else entirely");
  {
    std::lock_guard<std::mutex> g(mu);
    files[91] = path;
  }
  ASSERT_EQ(omnivel::ftr_add(pair.a.ovd()->ftr_engine, 91, u8(claimed)), 0);
  offer(91, claimed);
  // Waits on the completions, because a failed transfer does not raise kept_count.
  ASSERT_TRUE(wait_completions(1));
  EXPECT_FALSE(completions()[0].has_checksum);
  EXPECT_EQ(stored(claimed), "(none)");
}

TEST_F(FtrEmulatedCloudPairTest, NothingStoredIsServedAsNotAvailable) {
  const std::string sum = signature_of(pattern(5000, 92));
  // The row and the engine both know the item, and just the store file is absent, so the failure
  // comes from looking for the data and not from an unknown id.
  cloud_row(92, sum);
  ASSERT_EQ(omnivel::ftr_add(pair.b.ovd()->ftr_engine, 92, u8(sum)), 0);
  ASSERT_EQ(omnivel::ftr_get(pair.a.ovd()->ftr_engine, b_on_a, 92, u8(sum),
                             omnivel::kFtrAlwaysSet),
            0);
  flush_peer_ftr_buffer(b_on_a, 0);
  ASSERT_TRUE(wait_completions(1));
  EXPECT_FALSE(completions()[0].has_checksum);
}

}  // namespace
}  // namespace ovd::testing
