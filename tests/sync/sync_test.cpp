/*
 * Exercises the receiving side of sync, from the check of a single command line through the
 * dispatch loop and the init exchange up to the handling of whole messages. Bodies are written as
 * text, wrapped as received messages and judged by return codes, replies, log lines and the state
 * left in the daemon. The dispatch and whole-message tests use small command tables of their own,
 * whose handlers note that they ran, write a real item row or hold the message open. The init
 * tests go through handle_msg with a header that marks the message as an init, and a fake
 * registration records what reached it.
 */
#include "sync/sync.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "itemdb/iidb_items.h"
#include "port/uuid.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "sync/flusher.h"
#include "sync/http_shared.h"
#include "sync/id_counters.h"
#include "sync/knowledge.h"
#include "sync/sync_fakes.h"

namespace ovd::testing {
namespace {

// A reader over its own received body.
struct Reading {
  explicit Reading(const std::string& body) : m(received_msg(body, nullptr)) {
    r = std::make_unique<msg_reader>();
    // A borrowed pointer: the message belongs to m.
    r->message = m.get();
  }
  ~Reading() { msg_release_current(r.get()); }
  // Declared before r and therefore destroyed after it, so the reader never outlives the message
  // it points to.
  msg_context_ptr m;
  std::unique_ptr<msg_reader> r;
};

// The counts include the command word. Too few words give -1, another command word gives -2, and
// extra words are accepted but cut off: "local-rank 5 6 7" with a maximum of 2 returns 0 and
// leaves argc at 2. A null command accepts any word, while an empty line fails against a named
// command even with a minimum of 0.
TEST(CheckParameters, CountsAndTheCommandWord) {
  struct Case {
    const char* line;
    int max, min;
    const char* cmd;
    int result;
    int argc_after;
  };
  const Case cases[] = {
      {"local-rank 5", 2, 2, "local-rank", 0, 2},
      {"local-rank", 2, 2, "local-rank", -1, 1},
      {"local-rank 5 6 7", 2, 2, "local-rank", 0, 2},  // extra words ignored
      {"local-rankx 5", 2, 2, "local-rank", -2, 2},
      {"Local-rank 5", 2, 2, "local-rank", -2, 2},  // case counts
      {"anything 1 2", 3, 1, nullptr, 0, 3},
      {"", 3, 0, "local-rank", -2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Reading rd(std::string(c.line) + "\n");
    ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
    EXPECT_EQ(check_parameters_for_cmd(c.max, c.min, c.cmd, rd.r.get()), c.result);
    EXPECT_EQ(rd.r->argc, c.argc_after);
  }
}

// The plain run shows that the words would be found in the log if they were written, which gives
// the secret run its meaning.
TEST(CheckParameters, ALineOfSecretsIsLoggedAsItsFirstWordAndCount) {
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "secret lines" : "plain lines");
    LogCapture log;
    Reading rd("collection-member 0x1 2 \"alice\" tok-3f9a8c\n");
    // Set before the line is read, so that the mark covers the reading as well as both checks.
    rd.r->secret_lines = secret;
    ASSERT_EQ(msg_get_next_line(rd.r.get()), 0);
    // The line has 5 words. This check wants 7 and leaves argc alone when it refuses; the next one
    // allows 3 and cuts argc down, so in the other order this check would see 3 words.
    EXPECT_EQ(check_parameters_for_cmd(7, 7, "collection-member", rd.r.get()), -1);
    EXPECT_EQ(check_parameters_for_cmd(3, 1, "collection-member", rd.r.get()), 0);
    EXPECT_TRUE(log.contains("Unexpected parameter count"));
    EXPECT_TRUE(log.contains("will ignore extra parameters"));
    EXPECT_TRUE(log.contains("collection-member"));
    EXPECT_EQ(log.contains("tok-3f9a8c"), !secret);
    EXPECT_EQ(log.contains("alice"), !secret);
    if (secret) {
      EXPECT_TRUE(log.contains("collection-member (5 words"));
    }
  }
}

// ---- The dispatch loop ----

std::vector<std::string> g_handled;

int record_ok(peer_state*, msg_context*, msg_context*, msg_reader* r) {
  g_handled.push_back(r->argv[0]);
  return 0;
}
// Returns -3 so that a test can tell that the dispatch loop reports its own -1 and does not pass
// the handler's code on.
int record_fail(peer_state*, msg_context*, msg_context*, msg_reader* r) {
  g_handled.push_back(r->argv[0]);
  return -3;
}
// Reads the secret line that follows its own, as a handler of member lines does.
int read_secret_line(peer_state*, msg_context*, msg_context*, msg_reader* r) {
  // Left set on return: the dispatch loop has to take the mark off before it reads the next
  // command.
  r->secret_lines = true;
  if (msg_get_next_line(r) != 0) return -1;
  g_handled.push_back(std::to_string(r->argc));
  return 0;
}

// The tests pass a count of 4, which leaves out the closing null entry.
const msg_command kTestTable[] = {
    {"ok", record_ok},   {"fail", record_fail}, {"nohandler", nullptr},
    {"members", read_secret_line}, {nullptr, nullptr},
};

class DispatchTest : public SyncWorld {};

// The result is the number of command lines up to the closing empty line, skipped ones included:
// "nohandler" and "ok" make 2 though one handler ran. Lines that a handler reads itself are not
// counted, so "members" with its member line makes 1. A body that ends without the empty line
// gives -1, even though its commands have already run by then.
TEST_F(DispatchTest, CountsLinesAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::string body;
    int result;
    std::vector<std::string> handled;
  };
  const Case cases[] = {
      {"empty first line", "\n", 0, {}},
      {"unknown command skipped", "newer-cmd a b\n\n", 1, {}},
      {"two commands", "ok\nok 1\n\n", 2, {"ok", "ok"}},
      {"entry without handler skipped", "nohandler\nok\n\n", 2, {"ok"}},
      {"extra words still dispatched", "ok 1 2 3 4 5\n\n", 1, {"ok"}},
      {"failing handler ends the message", "ok\nfail\nok\n\n", -1, {"ok", "fail"}},
      {"no final empty line", "ok\n", -1, {"ok"}},
      {"nothing at all", "", -1, {}},
      {"handler reads its own lines", "members\nmember x y\n\n", 1, {"3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_handled.clear();
    msg_context_ptr in = received_msg(c.body, peer_);
    msg_context_ptr out = reply_msg(peer_);
    EXPECT_EQ(dispatch_commands(nullptr, peer_, in.get(), out.get(), kTestTable, 4), c.result);
    EXPECT_EQ(g_handled, c.handled);
  }
}

// The member line is read under the mark and must stay out of the log, while the "ok" line after
// it must be logged in full again. Both commands count, hence 2.
TEST_F(DispatchTest, AHandlersSecretMarkEndsWithIt) {
  LogCapture log;
  g_handled.clear();
  msg_context_ptr in = received_msg("members\nmember tok-77aa\nok tok-visible\n\n", peer_);
  msg_context_ptr out = reply_msg(peer_);
  EXPECT_EQ(dispatch_commands(nullptr, peer_, in.get(), out.get(), kTestTable, 4), 2);
  EXPECT_FALSE(log.contains("tok-77aa"));
  EXPECT_TRUE(log.contains("tok-visible"));
}

TEST_F(DispatchTest, StoppingEndsTheLoopWithTheCountSoFar) {
  g_handled.clear();
  // Set before the loop starts, so neither waiting command runs and the count is 0, not the -1 of
  // a broken message.
  ovd_.run_state = 2;  // suspended for low disk space
  msg_context_ptr in = received_msg("ok\nok\n\n", peer_);
  msg_context_ptr out = reply_msg(peer_);
  EXPECT_EQ(dispatch_commands(nullptr, peer_, in.get(), out.get(), kTestTable, 4), 0);
  EXPECT_TRUE(g_handled.empty());
}

// ---- The init exchange ----

std::string uuid_text_of(uint8_t b) {
  // The text form of a uuid takes 36 characters and a terminating null.
  char buf[40];
  std::vector<uint8_t> u = uuid_of(b);
  uuid_unparse_upper(u.data(), buf);
  return buf;
}

class InitTest : public SyncWorld {
 protected:
  void SetUp() override {
    SyncWorld::SetUp();
    // The tests place the peer's token around this value: 499 or none is older, 500 equal and 900
    // newer.
    me_->reset_token = 500;
    // The quotes in the name make the reply show that they are escaped.
    ovd_.computer_name = "my \"box\"";
    give_identity(me_, "me@home", "my-secret");
  }
  std::string init_line(const std::string& rest) {
    // Names the uuid of peer_, so the line agrees with the peer that the message comes from. The
    // second newline is the empty line that ends the message.
    return "init " + uuid_text_of(0xBB) + " " + rest + "\n\n";
  }
  int handle(const std::string& body, msg_context* out) {
    msg_context_ptr in = received_msg(body, peer_, {{"Is-Init-Message", "1"}});
    return handle_msg(peer_, in.get(), out);
  }
};

// A line without a token counts as token 0, which is below 500, so it gets a reply but no
// registration. A different minor version is accepted; a different major version fails and also
// sets kPeerIncompatibleProtocol, which the other bad lines do not.
TEST_F(InitTest, TheInitLineAndWhatComesOfIt) {
  struct Case {
    const char* name;
    std::string rest;
    int result;
    bool registered;
    bool replied;
    bool incompatible;
  };
  const Case cases[] = {
      {"six words: token 0, older than ours", "17 2 0x5 \"Laptop\"", 0, false, true, false},
      {"seven words, equal token", "17 2 0x5 \"Laptop\" 500", 0, true, true, false},
      {"another minor version", "17 9 0x5 \"Laptop\" 500", 0, true, true, false},
      {"five words", "17 2 0x5", -1, false, false, false},
      {"another major version", "18 2 0x5 \"Laptop\" 500", -1, false, false, true},
      {"flags that are no number", "17 2 zz \"Laptop\" 500", -1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_calls().reset();
    // Cleared so that the flag seen after the call comes from this case.
    peer_->flags &= ~kPeerIncompatibleProtocol;
    msg_context_ptr out = reply_msg(peer_);
    EXPECT_EQ(handle(init_line(c.rest), out.get()), c.result);
    EXPECT_EQ(sync_calls().init_names.size(), c.registered ? 1u : 0u);
    const std::string body = body_of(out.get());
    // rfind with position 0 looks only at the start of the body, and an empty body gives false.
    EXPECT_EQ(body.rfind("init-reply ", 0) == 0, c.replied) << body;
    if (c.replied) {
      EXPECT_EQ(body, "init-reply " + uuid_text_of(0xAA) + " 500 0x0 \"my \\\"box\\\"\"\n");
    }
    EXPECT_EQ((peer_->flags & kPeerIncompatibleProtocol) != 0, c.incompatible);
  }
  // A uuid that does not parse fails the message. The temporary reply lives until the end of the
  // full expression, so its pointer stays valid through the call.
  EXPECT_EQ(handle("init 1234 17 2 0x5 \"Laptop\" 500\n\n", reply_msg(peer_).get()), -1);
}

// 499 is just one below our 500. The reply carries our token in a header as well, which is how the
// peer can learn of the newer one.
TEST_F(InitTest, AnOlderResetTokenIsAnsweredWithOursAndNotRegistered) {
  msg_context_ptr out = reply_msg(peer_);
  EXPECT_EQ(handle(init_line("17 2 0x5 \"Laptop\" 499"), out.get()), 0);
  EXPECT_TRUE(sync_calls().init_names.empty());
  EXPECT_EQ(body_of(out.get()).rfind("init-reply ", 0), 0u);
  const basalt::BSString* h = msg_context_get_header(out.get(), "Server-Reset-Token");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(basalt::bs_string_get_cstring(h), "500");
}

// The peer's 900 is above our 500, yet its identity is not ours: it is registered, but no stop
// signal is raised and our token stays at 500.
TEST_F(InitTest, ANewerTokenFromAPeerOfAnotherNetworkChangesNothing) {
  give_identity(peer_, "other@away", "x");
  EXPECT_EQ(handle(init_line("17 2 0x5 \"Laptop\" 900"), reply_msg(peer_).get()), 0);
  EXPECT_TRUE(sync_calls().signals.empty());
  EXPECT_EQ(sync_calls().init_names.size(), 1u);
  // Claiming the uuid of a device of this network earns its trust nowhere: an init that names
  // another device than the one its connection proved is refused and registers nothing.
  peer_state* twin = add_peer(3, 0xCC);
  give_identity(twin, "me@home", "my-secret");
  // The line names the device with uuid bytes 0xBB but arrives from the peer with 0xCC. That peer
  // does hold our identity, so the refusal comes from the mismatch alone.
  msg_context_ptr in = received_msg(init_line("17 2 0x5 \"Laptop\" 900"), twin,
                                    {{"Is-Init-Message", "1"}});
  EXPECT_EQ(handle_msg(twin, in.get(), reply_msg(twin).get()), -1);
  EXPECT_EQ(sync_calls().init_names.size(), 1u);
  EXPECT_TRUE(sync_calls().signals.empty());
  EXPECT_EQ(me_->reset_token, 500u);
}

TEST_F(InitTest, ClaimedFlagsOfTheHighHalfAndTheCloudAreNotTaken) {
  struct Case {
    const char* name;
    bool proved;  // the peer proved this device's first identity
    bool in_network_after;
  };
  const Case cases[] = {
      {"claims everything, proved nothing", false, false},
      {"claims everything, proved our identity", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_calls().reset();
    free_peer_identities(peer_);
    if (c.proved) give_identity(peer_, "me@home", "my-secret");
    // Claims all 64 flag bits at once; the fake registration records what is left of them when it
    // is called.
    EXPECT_EQ(handle(init_line("17 2 0xFFFFFFFFFFFFFFFF \"Laptop\" 500"),
                     reply_msg(peer_).get()),
              0);
    ASSERT_EQ(sync_calls().init_flags.size(), 1u);
    const uint64_t taken = sync_calls().init_flags[0];
    EXPECT_EQ(taken & (kPeerNimbrel | kPeerFakeNbl), 0u);
    EXPECT_EQ(taken >> 32, 0u);  // no server, sync-meta or in-network
    // An ordinary low flag gets through, which shows that the claim is filtered and not dropped as
    // a whole.
    EXPECT_EQ(taken & kPeerReadOnly, kPeerReadOnly);
    // Membership of the network follows from the identity the peer proved, so the same claim ends
    // differently in the two cases.
    EXPECT_EQ((peer_->flags & kPeerInNetwork) != 0, c.in_network_after);
  }
}

TEST_F(InitTest, AnInitMessageHoldsOneInitAndNothingElse) {
  LogCapture log;
  EXPECT_EQ(handle(init_line("17 2 0x5 \"Laptop\" 500"), reply_msg(peer_).get()), 0);
  std::string two = init_line("17 2 0x5 \"Laptop\" 500");
  // Goes in just before the final newline, so the extra command stands between the init line and
  // the empty line that ends the message.
  two.insert(two.size() - 1, "peer-info 0x1\n");
  EXPECT_EQ(handle(two, reply_msg(peer_).get()), -1);
  EXPECT_TRUE(log.contains("got 1 extraneous commands"));
  EXPECT_EQ(sync_calls().init_names.size(), 2u);  // the peer was registered all the same
  EXPECT_EQ(handle("peer-info 0x1\n\n", reply_msg(peer_).get()), -1);
  EXPECT_TRUE(log.contains("didn't get an init message"));
  // A registration that fails must fail the whole message, though the line itself is good.
  sync_calls().peer_handle_init_result = -1;
  EXPECT_EQ(handle(init_line("17 2 0x5 \"Laptop\" 500"), reply_msg(peer_).get()), -1);
}

// ---- handle_msg ----

// An item-file stand-in: writes the item's row and records its change in the deferred
// knowledge, after the sync headers as the real handler does; "pkg" opens a package
// transaction on it as the receiver of a package root does.
int fake_item(peer_state* peer, msg_context*, msg_context* reply, msg_reader* r) {
  ovd_state* ovd = peer->daemon;
  uint64_t id = 0;
  if (parse_line_u64(r->argv[1], UINT64_MAX, &id) != 0) return -1;
  bool headers;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    headers = !(peer->flags & kPeerSentSyncRequest);
  }
  // Sent after peer->lock is released, because a sender may take that lock itself, as the fake
  // identity sender does.
  if (headers && !ovd->deferring_knowledge) send_sync_headers(peer, reply);
  if (r->argc > 2 && std::string(r->argv[2]) == "pkg") {
    // Still locked when the handler returns. Ending the package, and with it releasing this lock,
    // is left to handle_msg, and expect_released checks that it happened.
    ovd->coord_task_lock.lock();
    std::lock_guard<std::mutex> g(ovd->state_lock);
    ovd->pkg_txn.root_id = id;
  }
  item_info ii{};
  ii.item_id = id;
  ii.change_id = id;
  ii.local_rank = next_local_rank(ovd);
  ii.parent_id = 3;
  ii.root_id = 3;
  ii.mode = 0x81a4;
  ii.type_id = 1;
  char name[32];
  std::snprintf(name, sizeof name, "f%llx", static_cast<unsigned long long>(id & 0xFFFF));
  ii.filename = ::strdup(name);
  int rc = insert_item(ovd, &ii, 0, 0);
  // The change is recorded only once its row is in, so knowledge does not name an item that failed
  // to be stored.
  if (rc == 0) {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    rc = update_local_knowledge_with_item(ovd, ii);
  }
  free_item_info_fields(&ii);
  return rc;
}

std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_entered{0};
// Guarded by g_hold_mu, unlike the atomics above, because the condition variable waits on it.
bool g_release = false;

// Holds its message open until released, and counts messages handled at the same time.
int hold(peer_state* peer, msg_context*, msg_context*, msg_reader*) {
  // fetch_add returns the value before the addition, so anything but 0 means that another message
  // is inside. The next check also counts it as an overlap when the daemon does not name this peer
  // as holder or has no start time for it.
  if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  if (peer->daemon->sync_holder.load() != peer->alias || peer->sync_start_time.load() == 0)
    g_overlaps.fetch_add(1);
  g_entered.fetch_add(1);
  {
    std::unique_lock<std::mutex> lk(g_hold_mu);
    // With the predicate, a message that gets here after the release passes straight through
    // without a notification.
    g_hold_cv.wait(lk, [] { return g_release; });
  }
  g_inside.fetch_sub(1);
  return 0;
}

const msg_command kMsgTable[] = {{"item-file", fake_item}, {"hold", hold}, {nullptr, nullptr}};

class HandleMsgTest : public SyncWorld {
 protected:
  void SetUp() override {
    SyncWorld::SetUp();
    sync_services_.commands = kMsgTable;
    sync_services_.command_count = 2;
    // SetUp of the base class has already installed the services, so they are installed again now
    // that the command table has changed.
    use_services();
    give_identity(me_, "me@home", "my-secret");
    give_identity(peer_, "me@home", "my-secret");
    peer_->flags |= kPeerInNetwork | kPeerSentIdentities | kPeerAliasMapMatches;
  }
  // An item outside any package. Together with kRoot, the package root, it shows whether a
  // rollback reaches beyond the package.
  static constexpr uint64_t kLoose = id(2, 0x500);
  static constexpr uint64_t kRoot = id(2, 0x600);

  int handle(const std::string& body) {
    msg_context_ptr in = received_msg(body, peer_);
    msg_context_ptr out = reply_msg(peer_);
    return handle_msg(peer_, in.get(), out.get());
  }
  // Whether the item's row is on disk: the db is closed and opened again.
  bool committed(uint64_t item_id) {
    // The open connection would also show rows that are not committed yet, so only a reopened db
    // can answer this.
    reopen();
    return query("select count(*) from item_table where item_id = " + std::to_string(item_id)) ==
           1;
  }
  bool we_know(uint64_t change) {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    // The test items belong to no collection, so their changes are kept in the entry for
    // collection 0; with a last argument of 0 a missing entry comes back as null.
    const knowledge_entry* e = get_collection_knowledge(&me_->col_knowledge, 0, 0);
    return e != nullptr && knowledge_includes_change(&e->kv, change);
  }
  // Holds after a message that failed as well as after one that succeeded: what was taken or
  // counted for one message has been given back. Each lock is tried and let go at once, so that
  // the next message can take it.
  void expect_released() {
    EXPECT_EQ(ovd_.sync_holder.load(), 0);
    EXPECT_EQ(peer_->sync_start_time.load(), 0u);
    EXPECT_TRUE(ovd_.sync_serializer.try_lock());
    ovd_.sync_serializer.unlock();
    EXPECT_TRUE(ovd_.coord_task_lock.try_lock());
    ovd_.coord_task_lock.unlock();
    EXPECT_EQ(ovd_.pkg_txn.root_id, 0u);
    EXPECT_EQ(ovd_.deferring_knowledge, 0);
    EXPECT_EQ(ovd_.messages_in_progress.load(), 0u);
    EXPECT_EQ(ovd_.db->depth, 0);
  }
};

// A body without its closing empty line fails with -1, yet a loose item handled before that point
// is kept. Once a package is open the same failure rolls back both rows, and neither change may
// enter our knowledge.
TEST_F(HandleMsgTest, WhatAMessageLeavesBehind) {
  struct Case {
    const char* name;
    std::string body;
    int result;
    bool loose_kept;  // its row committed and its change in our knowledge
  };
  const std::string loose = "item-file " + std::to_string(kLoose) + "\n";
  const std::string root = "item-file " + std::to_string(kRoot) + " pkg\n";
  const Case cases[] = {
      {"complete message", loose + "\n", 0, true},
      {"failing message without a package", loose, -1, true},
      {"failing message with a package open", loose + root, -1, false},
      // Ends normally, but the package stays open: its rollback takes the loose item too,
      // so nothing of the message may be merged into what we know.
      {"message that ends inside a package", loose + root + "\n", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec("delete from item_table"), SQLITE_OK);
    // Flushed so that the delete is no longer pending when the message under test rolls back or
    // the db is reopened.
    ASSERT_EQ(iidb_flush(0, &ovd_), 0);
    me_->col_knowledge.entries.clear();
    EXPECT_EQ(handle(c.body), c.result);
    EXPECT_EQ(we_know(kLoose), c.loose_kept);
    EXPECT_FALSE(we_know(kRoot));
    // Comes before committed(), which reopens the db and so would hide a transaction that was left
    // open.
    expect_released();
    EXPECT_EQ(committed(kLoose), c.loose_kept);
    EXPECT_FALSE(committed(kRoot));
  }
}

TEST_F(HandleMsgTest, StoppingDuringAMessageFailsIt) {
  ovd_.time_to_die = 1;
  // An empty line alone is a complete message with no commands, so the -1 can only come from the
  // daemon stopping.
  EXPECT_EQ(handle("\n"), -1);
  expect_released();
}

// The first message is held open inside its handler while the second arrives for another peer. The
// second must be counted as in progress but stay out of its handler until the first is done.
TEST_F(HandleMsgTest, TwoClientMessagesOnTwoThreadsAreSerialized) {
  peer_state* other = add_peer(3, 0xCC);
  g_release = false;
  g_inside = 0;
  g_overlaps = 0;
  g_entered = 0;
  std::atomic<int> results{0};
  auto run = [&](peer_state* p) {
    msg_context_ptr in = received_msg("hold\n\n", p);
    msg_context_ptr out = reply_msg(p);
    // A failure adds 100, so the final sum of 2 can only mean two successes; one failure would
    // give 101.
    results.fetch_add(handle_msg(p, in.get(), out.get()) == 0 ? 1 : 100);
  };
  std::thread a(run, peer_);
  // Makes sure that the first thread is inside its handler before the second starts, so it is
  // known which one waits.
  ASSERT_TRUE(wait_until([&] { return g_entered.load() == 1; }));
  std::thread b(run, other);
  // A message is counted before it gets its turn, so a count of 2 shows that the second has
  // arrived.
  ASSERT_TRUE(wait_until([&] { return ovd_.messages_in_progress.load() == 2; }));
  // The second message must not get in while the first is held open.
  EXPECT_FALSE(wait_until([&] { return g_entered.load() == 2; }, std::chrono::milliseconds(200)));
  {
    std::lock_guard<std::mutex> g(g_hold_mu);
    // Changed under the mutex, so a waiter cannot miss it between testing the flag and going to
    // sleep.
    g_release = true;
  }
  g_hold_cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(g_entered.load(), 2);
  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_EQ(results.load(), 2);
  expect_released();
}

}  // namespace
}  // namespace ovd::testing
