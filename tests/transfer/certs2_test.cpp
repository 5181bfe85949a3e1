// The identity challenge and its proofs, between two daemon states in one process.
#include "transfer/certs2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>

#include "support/log_capture.h"
#include "support/peer_pair.h"
#include "sync/identity.h"

namespace ovd::testing {
namespace {

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01. The tests rely on this order when
// they look at a count through its first byte.
void put32(byte_vector* v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

identity password(const char* user, const char* secret) {
  identity id;
  // Both lengths count the terminating NUL, so "s" would be passed as 2 bytes. EXPECT is used
  // because an ASSERT returns without a value, which does not compile in a function that returns
  // an identity.
  EXPECT_EQ(make_identity(&id, kIdentityPassword, 2, user, static_cast<uint32_t>(std::strlen(user) + 1),
                          secret, static_cast<uint32_t>(std::strlen(secret) + 1), nullptr, nullptr),
            0);
  return id;
}

// A response of the given entries {type, blob}.
byte_vector response(const std::vector<std::pair<uint32_t, byte_vector>>& entries) {
  byte_vector out;
  // The count comes first, then for each entry its type, its blob length and the blob. One entry
  // with a 50-byte blob therefore takes 4 + 4 + 4 + 50 = 62 bytes.
  put32(&out, static_cast<uint32_t>(entries.size()));
  for (const auto& [type, blob] : entries) {
    put32(&out, type);
    put32(&out, static_cast<uint32_t>(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
  }
  return out;
}

class ProofTest : public ::testing::Test {
 protected:
  ProofTest() {
    // A fixed pattern (1, 8, 15, ...) makes the proofs repeatable from run to run.
    for (size_t i = 0; i < kCidLength; ++i) cid[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  // Declared before the two sides, so it is constructed before them and destroyed after them.
  PeerPairServices services;
  // Both sides hold the same user and the same secret. That is why each finds the other's digest
  // among its own and can verify the other's proof.
  PeerSide client{0xB0, "client", "pair@example", "secret-one"};
  PeerSide server{0x20, "server", "pair@example", "secret-one"};
  uint8_t cid[kCidLength];

  uint32_t check(ovd_state* ovd, const byte_vector& resp, uint8_t direction,
                 std::vector<identity>* out) {
    // The extractor takes its cursor and the remaining size by pointer. They are local here, so a
    // test can pass the same response again from its start.
    const uint8_t* pos = resp.data();
    size_t remaining = resp.size();
    return extract_identities_from_challenge_response(ovd, cid, sizeof cid, &pos, &remaining,
                                                      direction, out);
  }
};

TEST_F(ProofTest, BothSidesProveTheSharedIdentity) {
  byte_vector challenge;
  // Three messages are passed by hand: the client's challenge, the server's reply (its answer
  // followed by its own challenge), and the client's body, which answers that challenge. Each side
  // verifies what the other sent, so both lists must end up with the shared identity.
  create_identity_challenge(client.ovd(), cid, sizeof cid, &challenge, kDirectionClient);
  const byte_vector reply = respond_to_identity_challenge(server.ovd(), cid, sizeof cid, challenge);
  std::vector<identity> by_server;
  uint32_t count = 0;
  const byte_vector body = process_challenge_response(client.ovd(), cid, sizeof cid, reply, &by_server, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(by_server[0].name(), "pair@example");
  std::vector<identity> by_client;
  ASSERT_EQ(extract_response_identities(server.ovd(), cid, sizeof cid, body, &by_client), 1u);
  EXPECT_EQ(by_client[0].name(), "pair@example");
  // Bound to the connection: the same answer under another cid proves nothing.
  uint8_t other[kCidLength];
  std::memcpy(other, cid, sizeof other);
  // A single flipped bit is enough, because the cid is part of the authenticated message.
  other[40] ^= 1;
  LogCapture log;
  EXPECT_EQ(extract_response_identities(server.ovd(), other, sizeof other, body, &by_client), 0u);
  EXPECT_TRUE(log.contains("decrypted data doesn't match expected challenge data"));
}

// The key is stretched from the typed secret, so a recorded proof does not allow fast guessing:
// the proof equals the MAC under the PBKDF2 key and differs from one under a plain digest.
TEST_F(ProofTest, AProofIsKeyedWithTheStretchedSecret) {
  const identity id = password("pair@example", "secret-one");
  uint8_t proof[kProofLength];
  ASSERT_TRUE(password_proof(id, cid, sizeof cid, 1, proof));
  // The expected value is built here with OpenSSL alone: PBKDF2 with SHA-256 and 200000 rounds,
  // the token as password and the user id as salt. A change to the rounds, salt or hash in the
  // code under test breaks this comparison, as it would break peers that still derive the old key.
  uint8_t key[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(id.auth_token.data()),
                              static_cast<int>(id.auth_token.size()), id.user_id.data(),
                              static_cast<int>(id.user_id.size()), 200000, EVP_sha256(),
                              sizeof key, key),
            1);
  // The authenticated message is the cid, one direction byte and the user id, in that order and
  // with no separators.
  byte_vector message(cid, cid + sizeof cid);
  message.push_back(1);
  message.insert(message.end(), id.user_id.begin(), id.user_id.end());
  uint8_t expected[kProofLength];
  unsigned int length = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key, sizeof key, message.data(), message.size(), expected, &length),
            nullptr);
  EXPECT_EQ(std::memcmp(proof, expected, sizeof proof), 0);
  // Asked again (the key now kept) and for the other direction.
  uint8_t again[kProofLength];
  // The second call must give the same bytes whether the key is derived afresh or taken from what
  // was kept.
  ASSERT_TRUE(password_proof(id, cid, sizeof cid, 1, again));
  EXPECT_EQ(std::memcmp(proof, again, sizeof proof), 0);
  // Only the direction byte changes from 1 to 2. The differing result means that one side's proof
  // cannot be sent back to it as the other side's.
  ASSERT_TRUE(password_proof(id, cid, sizeof cid, 2, again));
  EXPECT_NE(std::memcmp(proof, again, sizeof proof), 0);
}

TEST_F(ProofTest, ChallengeBounds) {
  struct row {
    uint32_t count;
    size_t digests;
    bool ok;
    const char* line;
  };
  // The count is what the challenge claims and digests is what it really carries. The rows take
  // the largest allowed count, one more than that, a claim of 2 with data for 1, and an empty
  // challenge, which is valid.
  const row rows[] = {
      {kMaxChallengeCount, kMaxChallengeCount, true, nullptr},
      {kMaxChallengeCount + 1, kMaxChallengeCount + 1, false, "is too small or challenge_count"},
      {2, 1, false, "is too small for 2 challenges"},
      {0, 0, true, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.count);
    byte_vector in;
    put32(&in, r.count);
    // Adds digests filled with 0x5A after the four count bytes. They are well formed but belong to
    // none of the server's identities.
    in.resize(in.size() + r.digests * kIdentityDigestLength, 0x5A);
    byte_vector out;
    const uint8_t* pos = in.data();
    size_t remaining = in.size();
    LogCapture log;
    EXPECT_EQ(append_identity_challenge_response(server.ovd(), cid, sizeof cid, &out, &pos,
                                                 &remaining, kDirectionClient),
              r.ok);
    if (r.ok) {
      // An accepted challenge is consumed to its end, so the cursor stands on whatever would
      // follow it.
      EXPECT_EQ(remaining, 0u);
      EXPECT_EQ(out, byte_vector(4, 0)) << "digests that match nothing answer with count 0";
    } else {
      // A refused challenge must leave the output untouched, without even a zero count.
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(log.contains(r.line));
    }
  }
  // Three bytes are not a count.
  byte_vector out;
  const uint8_t three[3] = {1, 0, 0};
  const uint8_t* pos = three;
  size_t remaining = 3;
  EXPECT_FALSE(append_identity_challenge_response(server.ovd(), cid, sizeof cid, &out, &pos,
                                                  &remaining, kDirectionClient));
}

TEST_F(ProofTest, AChallengeMatchingNothingStillGetsTheServersChallenge) {
  PeerSide stranger{0x30, "stranger", "stranger@example", "x"};
  byte_vector challenge;
  create_identity_challenge(stranger.ovd(), cid, sizeof cid, &challenge, kDirectionClient);
  const byte_vector reply = respond_to_identity_challenge(server.ovd(), cid, sizeof cid, challenge);
  // The reply is a zero answer count (4 bytes), then the server's own challenge: a count (4 bytes)
  // and one digest.
  ASSERT_EQ(reply.size(), 4u + 4u + kIdentityDigestLength);
  EXPECT_EQ(byte_vector(reply.begin(), reply.begin() + 4), byte_vector(4, 0));
  // The low byte of the little-endian challenge count; the server holds one identity to ask about.
  EXPECT_EQ(reply[4], 1u);
}

TEST_F(ProofTest, ResponseEntriesThatProveNothing) {
  const identity good = password("pair@example", "secret-one");
  const identity other_token = password("pair@example", "secret-two");
  const identity unknown = password("nobody@example", "secret-one");
  // Made for the server direction, the one the loop below checks with, so the malformed variants
  // derived from it fail for their own defect and not for the direction.
  const byte_vector valid = _CreatePasswordChallenge(good, cid, sizeof cid, kDirectionServer);
  byte_vector no_nul(valid.begin(), valid.end());
  // Replaces every zero byte, including any inside the proof, so no terminator can be found for
  // the user id.
  for (auto& c : no_nul) c = c == 0 ? 'z' : c;
  // Dropping the last byte leaves the user id intact and a proof of 31 bytes instead of 32.
  byte_vector short_proof(valid.begin(), valid.end() - 1);
  struct row {
    const char* what;
    byte_vector bytes;
    uint32_t proved;
    const char* line;
  };
  // Count 1 and type 1, but no blob length: after the count is read 4 bytes remain, which is the
  // size the log line names.
  byte_vector truncated_entry;
  put32(&truncated_entry, 1);
  put32(&truncated_entry, 1);
  // One entry that claims a 100-byte blob and carries 99, the nearest miss for the length check.
  byte_vector long_length;
  put32(&long_length, 1);
  put32(&long_length, 1);
  put32(&long_length, 100);
  long_length.resize(long_length.size() + 99, 0);
  byte_vector too_many;
  put32(&too_many, kMaxChallengeCount + 1);
  // Each refused row names its log line, so a case cannot pass by failing at an earlier check. A
  // repeated proof counts once, and the type picks the parser: the valid password blob under type
  // 2 is handed to the CMS code and fails there.
  const row rows[] = {
      {"valid", response({{1, valid}}), 1, nullptr},
      {"twice the same", response({{1, valid}, {1, valid}}), 1, nullptr},
      {"other direction",
       response({{1, _CreatePasswordChallenge(good, cid, sizeof cid, kDirectionClient)}}), 0,
       "decrypted data doesn't match expected challenge data"},
      {"same user other token",
       response({{1, _CreatePasswordChallenge(other_token, cid, sizeof cid, kDirectionServer)}}),
       0, "decrypted data doesn't match expected challenge data"},
      {"unknown user",
       response({{1, _CreatePasswordChallenge(unknown, cid, sizeof cid, kDirectionServer)}}), 0,
       "couldn't find identity for 'nobody@example'"},
      {"no user id", response({{1, no_nul}}), 0, "couldn't extract user_id"},
      {"short proof", response({{1, short_proof}}), 0, "encrypted data size should be 32, not 31"},
      {"certificate", response({{2, valid}}), 0, "CMSParseSigned"},
      {"unknown type", response({{9, valid}}), 0, "unknown id type 9"},
      {"truncated entry", truncated_entry, 0, "response_size 4 is too small"},
      {"length past the end", long_length, 0, "too small for cms blob of size 100"},
      {"count out of range", too_many, 0, "out of range"},
      {"empty", byte_vector(), 0, "out of range"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    LogCapture log;
    std::vector<identity> out;
    EXPECT_EQ(check(server.ovd(), r.bytes, kDirectionServer, &out), r.proved);
    EXPECT_EQ(out.size(), r.proved);
    if (r.line != nullptr) {
      EXPECT_TRUE(log.contains(r.line));
    }
    // The user id alone selects the identity, so a wrong token must get past the lookup and fail
    // only when the proofs are compared.
    if (std::string(r.what) == "same user other token") {
      EXPECT_FALSE(log.contains("couldn't find identity")) << "it fails at the comparison";
    }
  }
}

// One thread adds and removes extra0 to extra7 on the server's own peer while this one runs 200
// exchanges. The shared identity is never touched, so each exchange must prove exactly one,
// whatever the list holds at that moment.
TEST_F(ProofTest, AnsweringWhileTheIdentitiesChange) {
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string user = "extra" + std::to_string(i % 8) + "@example";
      add_identity_to_peer(server.me(), kIdentityPassword, 2, user.c_str(),
                           static_cast<uint32_t>(user.size() + 1), "s", 2, nullptr, nullptr);
      remove_identity_from_peer(server.me(), kIdentityPassword, user.c_str(),
                                static_cast<uint32_t>(user.size() + 1));
    }
  });
  byte_vector challenge;
  create_identity_challenge(client.ovd(), cid, sizeof cid, &challenge, kDirectionClient);
  for (int i = 0; i < 200; ++i) {
    const byte_vector reply = respond_to_identity_challenge(server.ovd(), cid, sizeof cid, challenge);
    std::vector<identity> proved;
    uint32_t count = 0;
    process_challenge_response(client.ovd(), cid, sizeof cid, reply, &proved, &count);
    // EXPECT keeps the loop going after a failure. An ASSERT would return with the thread still
    // joinable, and destroying such a thread ends the process.
    EXPECT_EQ(count, 1u);
  }
  // Must come before the join, since the thread loops until it sees this flag.
  stop = true;
  changer.join();
}

}  // namespace
}  // namespace ovd::testing
