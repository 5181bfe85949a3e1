/*
 * Checks which clients hear of activity, auth and item changes, how often, and in what order. The
 * first tests put a recorder in place of the transport and use fake clients; the later ones run a
 * server on a temporary socket and read the frames from the client's end. A notify call can return
 * before its message is sent, so the recorder tests wait with client_notify_wait before they look
 * at what was recorded. Client sets and registrations live in the ovd_state, and the fixtures
 * reset its item_status and client_notify before what those may still use goes away.
 */
#include "daemon/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/client_recorder.h"
#include "daemon/framework_server.h"
#include "daemon/item_status.h"
#include "itemdb/item_tree_fixture.h"
#include "support/ipc_raw_socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd {
namespace {

using namespace ovd::testing;
using omnivel::SRClient;

// ---- With a recorder in place of the transport ----

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(item_status_init(&ovd_), 0);
    rec_.install(&ovd_);
    for (SRClient*& c : clients_) c = make_fake_client();
  }
  // The order matters: the parts of the state that can send go first, then the recorder that takes
  // the sends, then the client sets, and last the references held on the clients since SetUp.
  void TearDown() override {
    ovd_.item_status.reset();
    ovd_.client_notify.reset();
    rec_.uninstall();
    ovd_.activity_clients.reset();
    ovd_.auth_clients.reset();
    for (SRClient* c : clients_) basalt::bs_release(c);
  }
  std::vector<sent_message> sent() {
    client_notify_wait(&ovd_);
    return rec_.take();
  }

  ovd_state ovd_;
  recorder rec_;
  SRClient* clients_[3] = {};
};

TEST_F(NotifyTest, ActivityWithoutClientsSendsNothing) {
  EXPECT_EQ(framework_notify_activity(&ovd_, kActivityBusy), 0);
  EXPECT_EQ(framework_notify_activity(&ovd_, kActivityIdle), 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(NotifyTest, ConfigActivityIsQuietDuringStartUp) {
  framework_client_set_add(ovd_.activity_clients_lock, ovd_.activity_clients, clients_[0]);
  ovd_.starting_up = 1;
  EXPECT_EQ(framework_notify_config_activity(&ovd_), 0);
  EXPECT_TRUE(sent().empty());
  ovd_.starting_up = 0;
  EXPECT_EQ(framework_notify_config_activity(&ovd_), 0);
  EXPECT_EQ(framework_notify_peer_activity(&ovd_), 0);
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].id, kMsgActivity);
  // The code travels as four bytes, low byte first, so 4 is 04 00 00 00. The explicit length is
  // needed because a plain C string would end at the first zero byte.
  EXPECT_EQ(msgs[0].raw, std::string("\x04\0\0\0", 4));
  EXPECT_EQ(msgs[1].raw, std::string("\x08\0\0\0", 4));
}

TEST_F(NotifyTest, EachSetHearsOnlyItsKindOncePerEvent) {
  // 0: activity only, 1: both, 2: auth only.
  framework_client_set_add(ovd_.activity_clients_lock, ovd_.activity_clients, clients_[0]);
  framework_client_set_add(ovd_.activity_clients_lock, ovd_.activity_clients, clients_[1]);
  framework_client_set_add(ovd_.auth_clients_lock, ovd_.auth_clients, clients_[1]);
  framework_client_set_add(ovd_.auth_clients_lock, ovd_.auth_clients, clients_[2]);
  EXPECT_EQ(framework_notify_auth_invalidated(&ovd_), 0);
  EXPECT_EQ(framework_notify_activity(&ovd_, kActivityCloudOnline), 0);
  // Counting per client and message id leaves the order within a set open. A duplicate would show
  // as 2 and a missed client as an absent key.
  std::map<std::pair<SRClient*, uint32_t>, int> seen;
  for (const sent_message& m : sent()) ++seen[{m.client, m.id}];
  const std::map<std::pair<SRClient*, uint32_t>, int> want = {
      {{clients_[1], kMsgAuthInvalidated}, 1},
      {{clients_[2], kMsgAuthInvalidated}, 1},
      {{clients_[0], kMsgActivity}, 1},
      {{clients_[1], kMsgActivity}, 1},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(NotifyTest, FanOutsKeepTheirOrderWhenASendIsSlow) {
  framework_client_set_add(ovd_.activity_clients_lock, ovd_.activity_clients, clients_[0]);
  gate slow;
  rec_.hold = &slow;
  EXPECT_EQ(framework_notify_activity(&ovd_, kActivityBusy), 0);
  // Makes sure the busy send is really stuck before idle is queued behind it; otherwise the two
  // might never overlap.
  ASSERT_TRUE(wait_until([&] { return slow.has_waiter(); }));
  EXPECT_EQ(framework_notify_activity(&ovd_, kActivityIdle), 0);
  // The set stays usable while the send is stuck: it is not held across it.
  framework_client_set_add(ovd_.activity_clients_lock, ovd_.activity_clients, clients_[1]);
  slow.release();
  auto msgs = sent();
  // Cleared only after sent() has waited for the sends, since the gate is a local that ends with
  // this test.
  rec_.hold = nullptr;
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].raw[0], kActivityBusy);
  EXPECT_EQ(msgs[1].raw[0], kActivityIdle);
  EXPECT_EQ(msgs[2].raw[0], kActivityIdle);
}

TEST_F(NotifyTest, ItemIdOnlyWhenGiven) {
  basalt::BSDictionary* progress = notification_dictionary_for_status(kClientDownloading, 1, 0, 2);
  const uint64_t id = 0x31;
  ASSERT_EQ(IPCNotifyItemStatusChanged(&ovd_, clients_[0], {{"a", 4}, {"b", 0x400}}, &id, false,
                                       "/p", progress),
            0);
  ASSERT_EQ(IPCNotifyItemStatusChanged(&ovd_, clients_[0], {{"a", 0x40}}, nullptr, true, "/q",
                                       progress),
            0);
  EXPECT_EQ(IPCNotifyItemStatusChanged(&ovd_, clients_[0], {{"a", 0x40}}, nullptr, false,
                                       "\xff\xfe", progress),
            EINVAL)
      << "a path that is no text is not sent";
  basalt::bs_release(progress);
  ASSERT_EQ(IPCNotifyItemIDChanged(&ovd_, clients_[1], 5, 6), 0);
  auto msgs = sent();
  // Four item calls were made, but the one with the bad path failed with EINVAL and left no
  // message behind.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[0].has_item_id);
  EXPECT_EQ(msgs[0].item_id, id);
  EXPECT_EQ(msgs[0].statuses,
            (std::vector<std::pair<std::string, uint64_t>>{{"a", 4}, {"b", 0x400}}));
  EXPECT_EQ(msgs[0].progress[kOVItemStatusNotificationTotalBytesKey], 2);
  EXPECT_FALSE(msgs[1].has_item_id);
  EXPECT_TRUE(msgs[1].is_container);
  EXPECT_EQ(msgs[1].path, "/q");
  EXPECT_EQ(msgs[2].id, kMsgItemIdChanged);
  EXPECT_EQ(msgs[2].old_id, 5u);
  EXPECT_EQ(msgs[2].new_id, 6u);
}

class MembersAddedTest : public ItemTreeTest {
 protected:
  void TearDown() override {
    ovd_.item_status.reset();
    ovd_.client_notify.reset();
    ItemTreeTest::TearDown();
  }
};

TEST_F(MembersAddedTest, EveryRegisteredClientOnce) {
  ASSERT_EQ(item_status_init(&ovd_), 0);
  recorder rec;
  rec.install(&ovd_);
  SRClient* a = make_fake_client();
  SRClient* b = make_fake_client();
  SRClient* idle = make_fake_client();
  std::vector<std::pair<uint64_t, uint64_t>> accepted;
  // Client a registers twice and b once, while idle never registers. The expected counts are
  // therefore one for a, not two, one for b, and no entry for idle.
  register_items_for_status(&ovd_, a, "1", false, {{D1, kClientCurrent}, {E1, kClientCurrent}},
                            &accepted);
  register_items_for_status(&ovd_, a, "2", true, {{D, kClientCurrent}}, &accepted);
  register_items_for_status(&ovd_, b, "1", true, {{D, kClientCurrent}}, &accepted);
  // Registering sends initial statuses. They are waited for and then discarded, so the counts
  // below cover the members-added messages alone.
  item_status_wait_for_deliveries(&ovd_);
  rec.take();
  notify_all_clients_collection_members_added(&ovd_);
  client_notify_wait(&ovd_);
  std::map<SRClient*, int> seen;
  for (const sent_message& m : rec.take()) {
    EXPECT_EQ(m.id, kMsgCollectionMembersAdded);
    ++seen[m.client];
  }
  EXPECT_EQ(seen, (std::map<SRClient*, int>{{a, 1}, {b, 1}}));
  // Done here and not left to TearDown, because the recorder is a local that is gone by the time
  // TearDown runs.
  ovd_.item_status.reset();
  rec.uninstall();
  for (SRClient* c : {a, b, idle}) basalt::bs_release(c);
}

// ---- Over the real socket ----

std::mutex g_connected_mu;
std::vector<SRClient*> g_connected;

// The framework learns of the client before it is put on the list, so a client that connect()
// returns is already known to it. Disconnecting goes the other way round.
void on_connected(SRClient* client, void* context) {
  framework_client_connected(client, context);
  std::lock_guard<std::mutex> l(g_connected_mu);
  g_connected.push_back(client);
}
void on_disconnected(SRClient* client, void* context) {
  {
    std::lock_guard<std::mutex> l(g_connected_mu);
    g_connected.erase(std::find(g_connected.begin(), g_connected.end(), client));
  }
  framework_client_disconnected(client, context);
}

class SocketNotifyTest : public ItemTreeTest {
 protected:
  void SetUp() override {
    ItemTreeTest::SetUp();
    ASSERT_EQ(item_status_init(&ovd_), 0);
    framework_server_init(&ovd_);
    path_ = tmp_.sub("run") + "/sock";
    // The override is in force just while the server is created, so it listens on the temporary
    // path, and is then cleared so that later users of the transport are not affected.
    omnivel::SRSetTransportOverridePath(path_.c_str());
    server_ = omnivel::SRConnectionCreateServer(kFrameworkServiceName, on_connected,
                                                on_disconnected, nullptr, &ovd_,
                                                ipc_handler_table, kIpcHandlerCount);
    omnivel::SRSetTransportOverridePath(nullptr);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // Closed first, because the connection callbacks and handlers work on ovd_, whose parts are
    // reset next.
    omnivel::ipc_server_close(server_);
    ovd_.item_status.reset();
    ovd_.client_notify.reset();
    ItemTreeTest::TearDown();
  }
  // Connects a raw client and returns the daemon's side of it.
  SRClient* connect(std::unique_ptr<RawSocket>* out) {
    // Counted before connecting; counted afterwards, it might already include the new client and
    // the wait would never end well. Taking back() as the new client relies on connecting one at a
    // time with no disconnect in between.
    size_t before;
    {
      std::lock_guard<std::mutex> l(g_connected_mu);
      before = g_connected.size();
    }
    *out = std::make_unique<RawSocket>(path_);
    EXPECT_GE((*out)->fd, 0);
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> l(g_connected_mu);
      return g_connected.size() == before + 1;
    }));
    std::lock_guard<std::mutex> l(g_connected_mu);
    return g_connected.back();
  }
  bool registered(SRClient* c) {
    std::lock_guard<std::mutex> g(ovd_.item_status->registrations_lock);
    for (const auto& [id, clients] : ovd_.item_status->item_registrations)
      if (clients.count(c) != 0) return true;
    return false;
  }

  TempDir tmp_;
  std::string path_;
  omnivel::SRServer* server_ = nullptr;
};

TEST_F(SocketNotifyTest, AClientThatNeverReadsDelaysNobody) {
  ASSERT_EQ(set_state_uncounted(&ovd_, D1, kStateInCloud), 0);
  std::unique_ptr<RawSocket> deaf_sock, reader_sock;
  SRClient* deaf = connect(&deaf_sock);
  SRClient* reader = connect(&reader_sock);
  std::vector<std::pair<uint64_t, uint64_t>> accepted;
  register_items_for_status(&ovd_, deaf, "d", false, {{D1, kClientMoved}}, &accepted);
  register_items_for_status(&ovd_, reader, "r", false, {{D1, kClientMoved}}, &accepted);
  omnivel::IpcFrameHeader h;
  std::string body;
  ASSERT_TRUE(reader_sock->read_frame(&h, &body));  // its initial status
  // Far more than a socket buffer holds for the client that never reads: every move is a
  // message of its own.
  owned_item r;
  ASSERT_EQ(get_by_id(D1, r), 0);
  r->state = kStateInCloud | kStateMoved;
  r->stored_state = kStateInCloud;
  constexpr int kMoves = 3000;
  for (int i = 0; i < kMoves; ++i) note_item_status_change(&ovd_, r.get(), 0);
  int got = 0;
  // Ends at 3000 status messages or at the first failed read, so a reader held up by the deaf
  // client shows as a count that is too low.
  while (got < kMoves && reader_sock->read_frame(&h, &body)) {
    if (h.id == kMsgItemStatusChanged) ++got;
  }
  EXPECT_EQ(got, kMoves);
  EXPECT_TRUE(registered(deaf));
  // It goes away with its messages unread: its registrations go too.
  deaf_sock.reset();
  // The server notices the closed socket in its own time, so the removal is polled for and not
  // checked at once.
  EXPECT_TRUE(wait_until([&] { return !registered(deaf); }));
  EXPECT_TRUE(registered(reader));
}

TEST_F(SocketNotifyTest, BusyAndIdleArriveInTheOrderSent) {
  std::unique_ptr<RawSocket> sock;
  SRClient* c = connect(&sock);
  framework_client_set_add(ovd_.activity_clients_lock, ovd_.activity_clients, c);
  constexpr int kPairs = 300;
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ(framework_notify_activity(&ovd_, kActivityBusy), 0);
    ASSERT_EQ(framework_notify_activity(&ovd_, kActivityIdle), 0);
  }
  omnivel::IpcFrameHeader h;
  std::string body;
  // Even frames must be busy and odd ones idle, from frame 0 to frame 599. One swapped or lost
  // message breaks the pattern at its index.
  for (int i = 0; i < 2 * kPairs; ++i) {
    ASSERT_TRUE(sock->read_frame(&h, &body)) << i;
    ASSERT_EQ(h.id, kMsgActivity);
    ASSERT_EQ(body.size(), 4u);
    ASSERT_EQ(body[0], i % 2 == 0 ? kActivityBusy : kActivityIdle) << i;
  }
}

}  // namespace
}  // namespace ovd
