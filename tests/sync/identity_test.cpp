/*
 * Checks how identity records are compared, copied and kept in a peer's list, and what else a
 * change to that list sets off. The plain tests work on records built by make(). The
 * PeerIdentities tests change the list of me_ or remote_ and read back the list, the peer flags,
 * the log and the counters in fake_world(). Flags and counters accumulate, so tests clear what
 * their own setup has raised before the step they measure.
 */
#include "sync/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/omnivel/identity.h"
#include "support/log_capture.h"
#include "sync/peer_fakes.h"

namespace ovd {
namespace {

using testing::fake_world;
using testing::PeerWorld;

// The user id size counts the terminating zero, so "ann" goes in as 4 bytes; the token goes by its
// plain length. Failures use EXPECT because gtest's ASSERT macros do not compile in a function
// that returns a value.
identity make(uint32_t type, const char* user, const std::string& token, uint32_t rights = 0) {
  identity id;
  EXPECT_EQ(make_identity(&id, type, rights, user, static_cast<uint32_t>(std::strlen(user) + 1),
                          token.data(), static_cast<uint32_t>(token.size()), nullptr, nullptr),
            0);
  return id;
}

TEST(IdentityCompare, EveryComparedFieldMattersAndNothingElse) {
  struct Case {
    const char* what;
    identity b;
    bool equal;
  };
  identity a = make(kIdentityPassword, "ann", "secret", 0x1);
  omnivel::identity_object* obj = omnivel::identity_object_create("ann");
  // Differs from a in two ignored fields at once: rights are 0 instead of 0x1, and an object is
  // attached.
  identity with_object = make(kIdentityPassword, "ann", "secret");
  with_object.object = obj;  // taken over
  Case cases[] = {
      {"same", make(kIdentityPassword, "ann", "secret", 0x1), true},
      {"rights differ", make(kIdentityPassword, "ann", "secret", 0x2), true},
      {"object differs", std::move(with_object), true},
      {"type", make(kIdentityCertificate, "ann", "secret", 0x1), false},
      {"user id size", make(kIdentityPassword, "anne", "secret", 0x1), false},
      {"user id bytes", make(kIdentityPassword, "bob", "secret", 0x1), false},
      {"token size", make(kIdentityPassword, "ann", "secret!", 0x1), false},
      {"token bytes", make(kIdentityPassword, "ann", "secreT", 0x1), false},
      {"no token", make(kIdentityPassword, "ann", "", 0x1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity_compare(a, c.b) == 0, c.equal) << c.what;
    // Compared in the other direction too, so that a check made from one operand's side shows up.
    EXPECT_EQ(identity_compare(c.b, a) == 0, c.equal) << c.what;
  }
}

// The inner scope bounds the life of the copy: the object has one hold through src, two while dst
// exists, and one again once dst is destroyed.
TEST(IdentityCopy, DeepCopyHoldsTheObjectOnceMore) {
  omnivel::identity_object* obj = omnivel::identity_object_create("ann");
  identity src = make(kIdentityPassword, "ann", "secret", 0x5);
  src.object = obj;
  src.account_name = "Ann";
  {
    identity dst;
    ASSERT_EQ(copy_identity(&dst, src), 0);
    EXPECT_EQ(identity_compare(dst, src), 0);
    EXPECT_EQ(dst.rights, 0x5u);
    EXPECT_EQ(dst.account_name, std::optional<std::string>("Ann"));
    EXPECT_EQ(dst.object, obj);
    EXPECT_NE(dst.auth_token.data(), src.auth_token.data());
    EXPECT_EQ(omnivel::identity_object_holds(obj), 2);
  }
  EXPECT_EQ(omnivel::identity_object_holds(obj), 1);
}

class PeerIdentities : public PeerWorld {
 protected:
  void SetUp() override {
    PeerWorld::SetUp();
    remote_ = add_peer(2, 0x22);
  }
  // obj stays the caller's, because the stored identity takes a hold of its own, unlike the direct
  // assignments to .object above. Leaving obj out passes null, which drops an object stored
  // earlier.
  int add(peer_state* p, uint32_t type, const char* user, const std::string& token,
          uint32_t rights = 0, omnivel::identity_object* obj = nullptr) {
    return add_identity_to_peer(p, type, rights, user,
                                static_cast<uint32_t>(std::strlen(user) + 1), token.data(),
                                static_cast<uint32_t>(token.size()), obj, nullptr);
  }
  peer_state* remote_ = nullptr;
};

// What one add did beyond the record itself.
struct Effects {
  int published;
  int notified;
  bool resend_flag;    // this_peer: identities are to be sent again
  bool new_ids_flag;   // a remote peer: has new identities
  bool rank_bumped;
};

// The outcome depends on whose list changes. On this device a new token is stored, published and
// notified, while changed rights are stored and resent without publishing. On a remote peer a new
// token just raises kPeerHasNewIdentities, and changed rights are not stored.
TEST_F(PeerIdentities, AddTable) {
  struct Case {
    const char* what;
    bool on_me;
    uint32_t type;
    const char* token;
    // On me_, 0x3 replaces the stored 0x1, but 0x3 combined with kRightsFromForeignPeer leaves 0x1
    // in place and has no side effect.
    uint32_t rights;
    int result;
    uint32_t stored_rights;
    const char* stored_token;
    Effects fx;
  };
  // Each case starts from one identity "ann"/"Tk#1" with rights 0x1 on the chosen peer.
  const Case cases[] = {
      {"unknown type refused", true, 3, "Tk#1", 0x1, -1, 0x1, "Tk#1", {0, 0, false, false, false}},
      {"same token: nothing", true, kIdentityPassword, "Tk#1", 0x1, 0, 0x1, "Tk#1",
       {0, 0, false, false, false}},
      {"new token on this device", true, kIdentityPassword, "Tk#2", 0x1, 0, 0x1, "Tk#2",
       {1, 1, true, false, true}},
      {"own rights change stored", true, kIdentityPassword, "Tk#1", 0x3, 0, 0x3, "Tk#1",
       {0, 0, true, false, true}},
      {"own rights from a foreign peer ignored", true, kIdentityPassword, "Tk#1",
       0x3 | kRightsFromForeignPeer, 0, 0x1, "Tk#1", {0, 0, false, false, false}},
      {"remote rights change not stored", false, kIdentityPassword, "Tk#1", 0x3, 0, 0x1, "Tk#1",
       {0, 0, false, false, false}},
      {"remote new token", false, kIdentityPassword, "Tk#2", 0x1, 0, 0x1, "Tk#2",
       {0, 0, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_state* p = c.on_me ? me_ : remote_;
    // Starts over with a single identity. That first add has side effects of its own, so flags and
    // counters are cleared and the rank is read after it; otherwise a row expecting no effect
    // would see those of its setup.
    free_peer_identities(p);
    ASSERT_EQ(add(p, kIdentityPassword, "ann", "Tk#1", 0x1), 0);
    p->flags &= ~(kPeerResendIdentities | kPeerHasNewIdentities);
    fake_world().publish_identity = fake_world().notify_config = fake_world().clear_sent = 0;
    const uint64_t rank = ovd_.max_local_rank;

    testing::LogCapture log;
    EXPECT_EQ(add(p, c.type, "ann", c.token, c.rights), c.result);
    // Still one entry: an add for a known type and user id updates the record in place.
    ASSERT_EQ(p->identities.size(), 1u);
    EXPECT_EQ(p->identities[0].rights, c.stored_rights);
    EXPECT_EQ(std::string(p->identities[0].auth_token.begin(), p->identities[0].auth_token.end()),
              c.stored_token);
    EXPECT_EQ(fake_world().publish_identity, c.fx.published);
    EXPECT_EQ(fake_world().notify_config, c.fx.notified);
    EXPECT_EQ((p->flags & kPeerResendIdentities) != 0, c.fx.resend_flag);
    EXPECT_EQ(fake_world().clear_sent, c.fx.resend_flag ? 1 : 0);
    EXPECT_EQ((p->flags & kPeerHasNewIdentities) != 0, c.fx.new_ids_flag);
    EXPECT_EQ(ovd_.max_local_rank != rank, c.fx.rank_bumped);
    if (c.result == -1) {
      EXPECT_TRUE(log.contains("can't add unknown identity type 3 to peer"));
    }
    // The capture began after the setup add, so these lines come from the tested add. The token
    // must stay out of them on success and on refusal alike.
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find(c.token), std::string::npos) << "a token reached the log: " << line;
    }
  }
}

TEST_F(PeerIdentities, NewIdentityOnThisDeviceIsPublishedByName) {
  ASSERT_EQ(add(me_, kIdentityCertificate, "cert-one", ""), 0);
  EXPECT_EQ(fake_world().published_names, std::vector<std::string>{"cert-one"});
  EXPECT_EQ(fake_world().notify_config, 1);
  EXPECT_TRUE(me_->flags & kPeerResendIdentities);
}

// User id and token stay the same, so it is the object that raises the flag. The holds go 1, 2, 1:
// the test's own, the peer's beside it, then the test's again, which the last line releases.
TEST_F(PeerIdentities, ObjectOrAccountNameChangeCountsAsChange) {
  omnivel::identity_object* obj = omnivel::identity_object_create("ann");
  ASSERT_EQ(add(remote_, kIdentityPassword, "ann", "tok"), 0);
  remote_->flags = 0;
  ASSERT_EQ(add(remote_, kIdentityPassword, "ann", "tok", 0, obj), 0);
  EXPECT_EQ(remote_->identities[0].object, obj);
  EXPECT_EQ(omnivel::identity_object_holds(obj), 2);
  EXPECT_TRUE(remote_->flags & kPeerHasNewIdentities);

  remote_->flags = 0;
  ASSERT_EQ(add(remote_, kIdentityPassword, "ann", "tok"), 0);  // none given: dropped
  EXPECT_EQ(remote_->identities[0].object, nullptr);
  EXPECT_EQ(omnivel::identity_object_holds(obj), 1);
  EXPECT_TRUE(remote_->flags & kPeerHasNewIdentities);
  omnivel::identity_object_release(obj);
}

// Fills the list directly with distinct users, so the add under test would make entry 32769. It
// has to fail with the size still at the limit.
TEST_F(PeerIdentities, ArrayIsFullAt32768) {
  for (uint32_t i = 0; i < kMaxPeerIdentities; ++i) {
    std::string user = "u" + std::to_string(i);
    remote_->identities.push_back(make(kIdentityCertificate, user.c_str(), ""));
  }
  testing::LogCapture log;
  EXPECT_EQ(add(remote_, kIdentityPassword, "one-more", "tok"), -1);
  EXPECT_TRUE(log.contains("too many identities (32768) for peer 0x0002"));
  EXPECT_EQ(remote_->identities.size(), kMaxPeerIdentities);
}

// Size 3 leaves out the terminating zero. This is logged as an error but the identity is stored
// all the same.
TEST_F(PeerIdentities, UserIdWithoutTerminatorIsAddedWithAnError) {
  testing::LogCapture log;
  ASSERT_EQ(add_identity_to_peer(remote_, kIdentityPassword, 0, "abc", 3, "t", 1, nullptr,
                                 nullptr),
            0);
  EXPECT_TRUE(log.contains("*** identity is not null terminated!"));
  ASSERT_EQ(remote_->identities.size(), 1u);
  EXPECT_EQ(remote_->identities[0].name(), "abc");
}

// Type and user id together select the record, so "ann" as a certificate does not match "ann" with
// a password. A miss returns 0 just like a hit; the difference shows in the list, the counters and
// the flag.
TEST_F(PeerIdentities, RemoveMissingChangesNothingRemovePresentWithdrawsIt) {
  ASSERT_EQ(add(me_, kIdentityPassword, "ann", "tok"), 0);
  ASSERT_EQ(add(me_, kIdentityPassword, "bob", "tok"), 0);
  me_->flags &= ~kPeerResendIdentities;
  fake_world().notify_config = 0;

  EXPECT_EQ(remove_identity_from_peer(me_, kIdentityPassword, "carl", 5), 0);
  EXPECT_EQ(remove_identity_from_peer(me_, kIdentityCertificate, "ann", 4), 0) << "other type";
  EXPECT_EQ(me_->identities.size(), 2u);
  EXPECT_EQ(fake_world().unpublish_identity, 0);
  EXPECT_FALSE(me_->flags & kPeerResendIdentities);

  EXPECT_EQ(remove_identity_from_peer(me_, kIdentityPassword, "ann", 4), 0);
  ASSERT_EQ(me_->identities.size(), 1u);
  EXPECT_EQ(me_->identities[0].name(), "bob");
  EXPECT_EQ(fake_world().unpublish_identity, 1);
  EXPECT_EQ(fake_world().notify_config, 1);
  EXPECT_TRUE(me_->flags & kPeerResendIdentities);
}

TEST_F(PeerIdentities, EqualListKeepsTheStoredOneOtherListReplacesIt) {
  std::vector<identity> first;
  first.push_back(make(kIdentityPassword, "ann", "tok"));
  ASSERT_EQ(set_peer_identities(remote_, std::move(first)), 0);
  // The same address later on shows that the stored list was kept; equal contents alone would not.
  // The second list differs just in its rights, 0x7 against 0, which do not make lists unequal.
  const identity* stored = remote_->identities.data();

  std::vector<identity> same;
  same.push_back(make(kIdentityPassword, "ann", "tok", 0x7));
  ASSERT_EQ(set_peer_identities(remote_, std::move(same)), 0);
  EXPECT_EQ(remote_->identities.data(), stored);
  EXPECT_EQ(remote_->identities[0].rights, 0u);

  std::vector<identity> other;
  other.push_back(make(kIdentityPassword, "ann", "new"));
  ASSERT_EQ(set_peer_identities(remote_, std::move(other)), 0);
  ASSERT_EQ(remote_->identities.size(), 1u);
  EXPECT_EQ(remote_->identities[0].auth_token, std::vector<uint8_t>({'n', 'e', 'w'}));
}

// Entry 0 of both lists decides, token included. An identity shared at another position does not
// count, and an empty list on either side gives false.
TEST_F(PeerIdentities, InNetworkOnlyWhenFirstIdentitiesAreEqual) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> mine, theirs;
    bool in;
  };
  const Case cases[] = {
      {"no local identities", {}, {{"ann", "tok"}}, false},
      {"peer without identities", {{"ann", "tok"}}, {}, false},
      {"same first identity", {{"ann", "tok"}}, {{"ann", "tok"}, {"x", "y"}}, true},
      {"same name, other secret", {{"ann", "tok"}}, {{"ann", "forged"}}, false},
      {"shared only in second place", {{"ann", "tok"}}, {{"bob", "tok"}, {"ann", "tok"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto install = [](peer_state* p, const std::vector<std::pair<const char*, const char*>>& l) {
      std::vector<identity> ids;
      for (auto& [user, token] : l) ids.push_back(make(kIdentityPassword, user, token));
      // Emptied first, so that set_peer_identities() cannot keep an equal list from the previous
      // row.
      free_peer_identities(p);
      set_peer_identities(p, std::move(ids));
    };
    install(me_, c.mine);
    install(remote_, c.theirs);
    remote_->flags |= kPeerInNetwork;  // a flag claims nothing
    EXPECT_EQ(peer_in_network(remote_), c.in);
  }
}

}  // namespace
}  // namespace ovd
