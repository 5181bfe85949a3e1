// The handshake and the init exchange between two daemon states on loopback.
#include "transfer/peer_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "support/peer_pair.h"
#include "support/wait.h"
#include "sync/peer.h"

namespace ovd::testing {
namespace {

std::string name_of(peer_state* p) {
  std::lock_guard<std::mutex> g(p->lock);
  return p->computer_name ? *p->computer_name : std::string();
}

uint16_t db_alias(PeerSide& side, const PeerSide& other) {
  uint16_t alias = 0;
  get_peer_id_for_uuid(side.ovd(), other.uuid(), &alias, 0);
  return alias;
}

TEST(PeerPairConnect, OnlyTheLargerUuidConnectsAndRunsTheInit) {
  PeerPair pair;
  // The smaller side does not connect: it only handshakes.
  EXPECT_EQ(connect_to_endpoint(pair.b.ovd(), pair.a.endpoint().c_str(), 0, pair.a.uuid()), -1);
  EXPECT_EQ(pair.a.record_of(pair.b), nullptr) << "no init may have reached the larger side";
  uint8_t seen[16];
  ASSERT_EQ(handshake_with_endpoint(pair.b.ovd(), pair.a.endpoint().c_str(), pair.a.uuid(), seen), 0);
  EXPECT_EQ(std::memcmp(seen, pair.a.uuid(), 16), 0);

  ASSERT_EQ(connect_to_endpoint(pair.a.ovd(), pair.b.endpoint().c_str(), 0, pair.b.uuid()), 0);

  peer_state* b_on_a = pair.a.record_of(pair.b);
  peer_state* a_on_b = pair.b.record_of(pair.a);
  ASSERT_NE(b_on_a, nullptr);
  ASSERT_NE(a_on_b, nullptr);
  EXPECT_NE(db_alias(pair.a, pair.b), 0) << "a peer row for b on a";
  EXPECT_NE(db_alias(pair.b, pair.a), 0) << "a peer row for a on b";
  EXPECT_EQ(name_of(b_on_a), "side-b");
  EXPECT_EQ(name_of(a_on_b), "side-a");
  const uint64_t fb = peer_flags(b_on_a);
  const uint64_t fa = peer_flags(a_on_b);
  EXPECT_TRUE(fb & kPeerServer);
  EXPECT_FALSE(fa & kPeerServer);
  EXPECT_FALSE(fb & kPeerDisconnected);
  EXPECT_FALSE(fa & kPeerDisconnected);
  EXPECT_TRUE(fb & kPeerInNetwork);
  EXPECT_TRUE(fa & kPeerInNetwork);
  // High halves never travel: this device's own mark stays its own.
  EXPECT_FALSE(fb & kPeerMe);
  EXPECT_FALSE(fa & kPeerMe);
  // b handshook first, so a's connect completed both handshakes and queued a push.
  std::lock_guard<std::mutex> g(PeerPairServices::log().mu);
  EXPECT_EQ(PeerPairServices::log().pushes_queued[pair.a.ovd()], 1);
  EXPECT_EQ(PeerPairServices::log().pushes_queued[pair.b.ovd()], 0);
}

TEST(PeerPairConnect, AClaimedNimbrelIsClearedByTheServerAndRefusedByTheClient) {
  {
    PeerPair pair;
    {
      std::lock_guard<std::mutex> g(pair.a.me()->lock);
      pair.a.me()->flags |= kPeerNimbrel;
    }
    ASSERT_EQ(connect_to_endpoint(pair.a.ovd(), pair.b.endpoint().c_str(), 0, pair.b.uuid()), 0);
    EXPECT_FALSE(peer_flags(pair.b.record_of(pair.a)) & kPeerNimbrel);
  }
  {
    PeerPair pair;
    {
      std::lock_guard<std::mutex> g(pair.b.me()->lock);
      pair.b.me()->flags |= kPeerNimbrel;
    }
    LogCapture log;
    EXPECT_EQ(connect_to_endpoint(pair.a.ovd(), pair.b.endpoint().c_str(), 0, pair.b.uuid()), -1);
    EXPECT_TRUE(log.contains("should not be a nimbrel server but the nimbrel flag is set"));
    peer_state* b_on_a = pair.a.record_of(pair.b);
    ASSERT_NE(b_on_a, nullptr);  // the handshake made it
    EXPECT_FALSE(peer_flags(b_on_a) & kPeerNimbrel);
    EXPECT_TRUE(peer_flags(b_on_a) & kPeerDisconnected) << "never marked connected";
  }
}

TEST(PeerPairConnect, TheInitReplysResetTokenCountsOnlyFromATrustedServer) {
  // a's first identity is one b does not hold: b proves an identity, but not a's network.
  PeerPairServices services;
  PeerSide a(0xB0, "side-a", "first@example", "secret-zero");
  a.add_identity("pair@example", "secret-one");
  PeerSide b(0x20, "side-b", "pair@example", "secret-one");
  {
    std::lock_guard<std::mutex> g(b.me()->lock);
    b.me()->reset_token = 99;
  }
  LogCapture log;
  ASSERT_EQ(connect_to_endpoint(a.ovd(), b.endpoint().c_str(), 0, b.uuid()), 0);
  EXPECT_FALSE(peer_flags(a.record_of(b)) & kPeerInNetwork);
  EXPECT_TRUE(log.contains("not taking reset token 99"));
  std::lock_guard<std::mutex> g(a.me()->lock);
  EXPECT_EQ(a.me()->reset_token, 0u);
}

TEST(PeerPairConnect, AProofClearsAnInNetworkMarkItDoesNotBear) {
  // Both records were once of this network; the proofs of this handshake are not.
  PeerPairServices services;
  PeerSide a(0xB0, "side-a", "first@example", "secret-zero");
  a.add_identity("pair@example", "secret-one");
  PeerSide b(0x20, "side-b", "second@example", "secret-two");
  b.add_identity("pair@example", "secret-one");
  for (auto [side, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    peer_state* p = nullptr;
    ASSERT_EQ(get_peer_for_uuid(side->ovd(), other->uuid(), &p, 1), 0);
    std::lock_guard<std::mutex> g(p->lock);
    p->flags |= kPeerInNetwork | kPeerDisconnected;
  }
  ASSERT_EQ(connect_to_endpoint(a.ovd(), b.endpoint().c_str(), 0, b.uuid()), 0);
  EXPECT_FALSE(peer_flags(a.record_of(b)) & kPeerInNetwork) << "cleared by the client's check";
  EXPECT_FALSE(peer_flags(b.record_of(a)) & kPeerInNetwork) << "cleared by the server's check";
  EXPECT_FALSE(peer_flags(a.record_of(b)) & kPeerDisconnected);
}

TEST(PeerPairConnect, ConnectsWaitInHalfSecondStepsWhileStartingUp) {
  PeerPair pair;
  {
    std::lock_guard<std::mutex> g(PeerPairServices::log().mu);
    PeerPairServices::log().pauses_until_started = 3;
  }
  pair.a.ovd()->starting_up = 1;
  ASSERT_EQ(connect_to_endpoint(pair.a.ovd(), pair.b.endpoint().c_str(), 0, pair.b.uuid()), 0);
  std::lock_guard<std::mutex> g(PeerPairServices::log().mu);
  ASSERT_EQ(PeerPairServices::log().pauses.size(), 3u);
  for (auto step : PeerPairServices::log().pauses) EXPECT_EQ(step, std::chrono::milliseconds(500));
}

TEST(PeerPairConnect, NoSharedIdentityMeansNoConnection) {
  PeerPair pair(false);
  LogCapture log;
  EXPECT_EQ(connect_to_endpoint(pair.a.ovd(), pair.b.endpoint().c_str(), 0, pair.b.uuid()), -1);
  EXPECT_TRUE(log.contains("proved no identity"));
  // Neither side keeps a record touched by the failed handshake.
  peer_state* b_on_a = pair.a.record_of(pair.b);
  EXPECT_EQ(b_on_a, nullptr);
  peer_state* a_on_b = pair.b.record_of(pair.a);
  EXPECT_EQ(a_on_b, nullptr);
}

// The length of a's init line with a computer name of n characters.
size_t init_length(PeerSide& side, size_t n) {
  char buf[1024];
  uint64_t flags, token;
  {
    std::lock_guard<std::mutex> g(side.me()->lock);
    flags = side.me()->flags;
    token = side.me()->reset_token;
  }
  return static_cast<size_t>(
      format_init_message(buf, sizeof buf, side.uuid(), flags, std::string(n, 'x').c_str(), token));
}

TEST(PeerPairConnect, AnInitOf519BytesIsSentAnd520IsRefused) {
  for (const size_t total : {519u, 520u}) {
    PeerPair pair;
    const size_t n = total - init_length(pair.a, 0);
    const std::string name(n, 'x');
    pair.a.ovd()->computer_name = name;
    set_computer_name(pair.a.me(), name.c_str());
    LogCapture log;
    const int rc = connect_to_endpoint(pair.a.ovd(), pair.b.endpoint().c_str(), 0, pair.b.uuid());
    peer_state* a_on_b = pair.b.record_of(pair.a);
    ASSERT_NE(a_on_b, nullptr) << "the handshake ran either way";
    if (total == 519) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(name_of(a_on_b), name);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(log.contains("failed writing init-cmd; needs 521-byte buffer, has 520"));
      EXPECT_EQ(name_of(a_on_b), "") << "no init reached b";
    }
  }
}

TEST(PeerPairConnect, InitReplyFlagsKeepOnlyTheirLowHalf) {
  struct row {
    const char* reply;
    int rc;
    uint64_t flags;
  };
  const row rows[] = {
      {"init-reply 20202020-2020-2020-2020-202020202020 7 0x1234567800000040 \"b\"\n", 0, 0x40},
      {"init-reply 20202020-2020-2020-2020-202020202020 7 0100 \"b\"\n", 0, 0100},
      {"init-reply 20202020-2020-2020-2020-202020202020 7 0x40\n", -1, 0},
      {"bogus 20202020-2020-2020-2020-202020202020 7 0x40 \"b\"\n", -1, 0},
      {"init-reply 20202020-2020-2020-2020-202020202020 7 0x40 \"b\"", -1, 0},
      {"init-reply 20202020-2020-2020-2020-202020202020 seven 0x40 \"b\"\n", -1, 0},
  };
  for (const row& r : rows) {
    std::string uuid, name;
    uint64_t token = 0, flags = 0;
    EXPECT_EQ(parse_init_reply(reinterpret_cast<const uint8_t*>(r.reply), std::strlen(r.reply),
                               &uuid, &token, &flags, &name),
              r.rc)
        << r.reply;
    if (r.rc == 0) {
      EXPECT_EQ(flags, r.flags) << r.reply;
      EXPECT_EQ(token, 7u);
      EXPECT_EQ(name, "b");
    }
  }
}

}  // namespace
}  // namespace ovd::testing
