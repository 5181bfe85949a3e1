#include "sync/flusher.h"

#include <gtest/gtest.h>

#include <csignal>

#include "sync/sync_fakes.h"

namespace ovd::testing {
namespace {

class ResetTokenTest : public SyncWorld {};

TEST_F(ResetTokenTest, OnlyTheCloudOrThisNetworkMovesTheToken) {
  enum Sender { kCloud, kCloudRecord, kInNetwork, kForeign, kStranger };
  struct Case {
    const char* name;
    uint64_t ours;
    uint64_t theirs;
    Sender sender;
    int store_result;
    int result;
    uint64_t ours_after;
    bool relaunch;  // token stored, relaunch flag set, SIGINT raised once
  };
  const Case cases[] = {
      {"equal", 5, 5, kStranger, 0, 0, 5, false},
      {"token 0 adopted from the cloud", 0, 7, kCloud, 0, 0, 7, false},
      {"token 0 adopted from a peer of this network", 0, 7, kInNetwork, 0, 0, 7, false},
      {"token 0 not adopted from a stranger", 0, 7, kStranger, 0, 0, 0, false},
      {"older from this network", 9, 5, kInNetwork, 0, kResetTokenOlder, 9, false},
      {"older from a stranger", 9, 5, kStranger, 0, kResetTokenOlder, 9, false},
      {"newer from the cloud", 5, 9, kCloud, 0, 0, 5, true},
      {"newer from the cloud peer's record", 5, 9, kCloudRecord, 0, 0, 5, true},
      {"newer from a peer of this network", 5, 9, kInNetwork, 0, 0, 5, true},
      {"newer from a peer of another network", 5, 9, kForeign, 0, 0, 5, false},
      {"newer from a peer that proved nothing", 5, 9, kStranger, 0, 0, 5, false},
      {"newer but not stored", 5, 9, kInNetwork, -1, 0, 5, false},
  };
  give_identity(me_, "me@home", "my-secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_calls().reset();
    sync_calls().set_reset_token_result = c.store_result;
    ovd_.relaunch = 0;
    me_->reset_token = c.ours;
    peer_state* sender = add_peer(static_cast<uint16_t>(10 + (&c - cases)), 0xC0);
    switch (c.sender) {
      case kCloud: sender = nullptr; break;
      case kCloudRecord: sender->flags |= kPeerNimbrel; break;
      case kInNetwork: give_identity(sender, "me@home", "my-secret"); break;
      case kForeign: give_identity(sender, "other@away", "their-secret"); break;
      case kStranger: break;
    }
    EXPECT_EQ(handle_reset_token(&ovd_, sender, "C0C0", c.theirs), c.result);
    EXPECT_EQ(me_->reset_token, c.ours_after);
    if (c.relaunch) {
      EXPECT_EQ(sync_calls().stored_tokens, std::vector<uint64_t>{c.theirs});
      EXPECT_EQ(sync_calls().signals, std::vector<int>{SIGINT});
      EXPECT_EQ(ovd_.relaunch.load(), 1);
    } else {
      EXPECT_TRUE(sync_calls().signals.empty());
      EXPECT_EQ(ovd_.relaunch.load(), 0);
      EXPECT_EQ(sync_calls().stored_tokens.size(), c.store_result != 0 ? 1u : 0u);
    }
  }
}

TEST_F(ResetTokenTest, TheTokenIsStoredForTheAccountsPersonId) {
  sync_services_.set_reset_token = [](const char* p, uint64_t) {
    sync_calls().init_names.push_back(p != nullptr ? p : "(none)");
    return 0;
  };
  use_services();
  restart_with_reset_token(&ovd_, 3);
  ovd_.nbl_personid = "12345";
  restart_with_reset_token(&ovd_, 4);
  EXPECT_EQ(sync_calls().init_names, (std::vector<std::string>{"(none)", "12345"}));
  EXPECT_EQ(sync_calls().signals, (std::vector<int>{SIGINT, SIGINT}));
}

TEST_F(ResetTokenTest, TheSerializerRecordsItsHolderWhileHeld) {
  ovd_.main_loop_asleep = 0;
  const int events = ovd_.event_counter.load();
  take_sync_serializer(peer_);
  EXPECT_EQ(ovd_.sync_holder.load(), peer_->alias);
  EXPECT_NE(peer_->sync_start_time.load(), 0u);
  EXPECT_FALSE(ovd_.sync_serializer.try_lock());
  release_sync_serializer(peer_);
  EXPECT_EQ(ovd_.sync_holder.load(), 0);
  EXPECT_EQ(peer_->sync_start_time.load(), 0u);
  EXPECT_EQ(ovd_.event_counter.load(), events + 2);  // both woke the main loop
  ASSERT_TRUE(ovd_.sync_serializer.try_lock());
  ovd_.sync_serializer.unlock();
}

}  // namespace
}  // namespace ovd::testing
