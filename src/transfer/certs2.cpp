/*
 * Lets two peers prove to each other which password identities they share without sending the
 * password. One side sends digests of its configured identities; the other answers with proofs for
 * its own matching ones and adds digests of its own, which the first side answers in turn after
 * checking the proofs. Messages are counted little-endian lists, and a moving pos and remaining
 * pair lets two lists share one body. Digests and proofs cover cid and a direction byte, so both
 * ends must use the same values at each step.
 */
#include "transfer/certs2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"
#include "port/crypto.h"
#include "port/hex.h"
#include "sync/peer.h"
#include "transfer/network_browser.h"

namespace ovd {

namespace {

void put_le32(byte_vector* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Fills in a count that was pushed as 0 before the entries were known. It takes an offset because
// a pointer would not survive the vector's growth.
void set_le32(byte_vector* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A copy of this device's own identities, taken under the lock of its array.
std::vector<identity> copy_own_identities(ovd_state* ovd) {
  std::vector<identity> out;
  peer_state* me = ovd->this_peer;
  if (me == nullptr) return out;
  // Copying lets callers hash and derive keys after the lock is released. An identity that cannot
  // be copied is left out.
  std::lock_guard<std::mutex> g(me->identities_lock);
  out.reserve(me->identities.size());
  for (const identity& id : me->identities) {
    identity copy;
    if (copy_identity(&copy, id) == 0) out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

// Two lowercase digits per byte, high half first: 0xA3 gives "a3".
std::string hex_encode(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// Accepts exactly 2 * length digits. On a bad digit the bytes before it are already written, so
// out counts only when the result is true.
bool hex_decode_exact(const char* text, uint8_t* out, size_t length) {
  if (text == nullptr || std::strlen(text) != 2 * length) return false;
  for (size_t i = 0; i < length; ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Both ends must hash the same fields in the same order, or a shared identity is not recognised.
// With direction in the input, one identity has different digests for the two directions.
void identity_digest(const uint8_t* cid, size_t cid_length, uint8_t direction, uint32_t type,
                     const byte_vector& user_id, uint8_t out[kIdentityDigestLength]) {
  byte_vector input(cid, cid + cid_length);
  input.push_back(direction);
  put_le32(&input, type);
  input.insert(input.end(), user_id.begin(), user_id.end());
  if (sha256(input.data(), input.size(), out) != 0) std::memset(out, 0, kIdentityDigestLength);
}

// The proof key of a password identity: PBKDF2-HMAC-SHA256 of the token, salted with the user
// id. Slow on purpose, so that a recorded handshake does not allow fast guessing of a typed
// password; each identity's key is derived once and kept for the process.
constexpr int kProofKeyRounds = 200000;
// Once this many keys are held, the next new one empties the whole cache first.
constexpr size_t kProofKeysKept = 1024;

using key_bytes = std::array<uint8_t, kSha256DigestLength>;

// Looks the key up under a hash of user id and token and derives it only on a miss. A changed
// token gives another hash, so its old key is not found, and the token itself never enters the
// map.
bool derive_proof_key(const identity& id, key_bytes* key) {
  byte_vector tag_input(id.user_id.begin(), id.user_id.end());
  tag_input.insert(tag_input.end(), id.auth_token.begin(), id.auth_token.end());
  key_bytes tag{};
  const int trc = sha256(tag_input.data(), tag_input.size(), tag.data());
  // Wiped before the result is checked, because the buffer holds the token whether or not the hash
  // worked.
  OPENSSL_cleanse(tag_input.data(), tag_input.size());
  if (trc != 0) return false;
  static std::mutex lock;
  static std::map<key_bytes, key_bytes> kept;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = kept.find(tag);
    if (it != kept.end()) {
      *key = it->second;
      return true;
    }
  }
  // Runs without the lock, so that a slow derivation does not hold up other threads. Two threads
  // may derive the same key at once; the bytes are equal and emplace keeps the first.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(id.auth_token.data()),
                        static_cast<int>(id.auth_token.size()), id.user_id.data(),
                        static_cast<int>(id.user_id.size()), kProofKeyRounds, EVP_sha256(),
                        static_cast<int>(key->size()), key->data()) != 1) {
    return false;
  }
  std::lock_guard<std::mutex> g(lock);
  if (kept.size() >= kProofKeysKept) {
    // clear alone would free the memory with the keys still in it.
    for (auto& [t, k] : kept) OPENSSL_cleanse(k.data(), k.size());
    kept.clear();
  }
  kept.emplace(tag, *key);
  return true;
}

// Prover and checker both call this, so the order of cid, direction and user id in the message is
// part of the protocol. Because direction is included, a proof returned in the other direction
// does not match.
bool password_proof(const identity& id, const uint8_t* cid, size_t cid_length, uint8_t direction,
                    uint8_t out[kProofLength]) {
  key_bytes key{};
  if (!derive_proof_key(id, &key)) return false;
  byte_vector message(cid, cid + cid_length);
  message.push_back(direction);
  message.insert(message.end(), id.user_id.begin(), id.user_id.end());
  unsigned int length = 0;
  const unsigned char* mac = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                  message.data(), message.size(), out, &length);
  OPENSSL_cleanse(key.data(), key.size());
  return mac != nullptr && length == kProofLength;
}

// The blob is the user id followed by the proof. parse_password_challenge splits it at the first
// NUL, so user_id has to end with its only NUL. An empty result means failure, since a good blob
// holds at least the proof.
byte_vector _CreatePasswordChallenge(const identity& id, const uint8_t* cid, size_t cid_length,
                                     uint8_t direction) {
  uint8_t proof[kProofLength];
  if (!password_proof(id, cid, cid_length, direction, proof)) {
    OVLOG_ERR("could not make the proof for '%s'\n", id.name().c_str());
    return byte_vector();
  }
  byte_vector blob(id.user_id.begin(), id.user_id.end());
  blob.insert(blob.end(), proof, proof + kProofLength);
  return blob;
}

// Appends without clearing out, because respond_to_identity_challenge places the challenge behind
// its response.
void create_identity_challenge(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                               byte_vector* out, uint8_t direction) {
  const size_t at = out->size();
  put_le32(out, 0);
  uint32_t count = 0;
  for (const identity& id : copy_configured_identities(ovd)) {
    // append_identity_challenge_response refuses a longer list outright, so surplus identities are
    // left out.
    if (count == kMaxChallengeCount) break;
    uint8_t digest[kIdentityDigestLength];
    identity_digest(cid, cid_length, direction, id.type, id.user_id, digest);
    out->insert(out->end(), digest, digest + kIdentityDigestLength);
    ++count;
  }
  set_le32(out, at, count);
}

bool append_identity_challenge_response(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                                        byte_vector* out, const uint8_t** pos, size_t* remaining,
                                        uint8_t direction) {
  // The count is read only if its 4 bytes are there. When either check refuses the list, pos,
  // remaining and out are left as they were.
  const uint32_t count = *remaining >= 4 ? get_le32(*pos) : 0;
  if (*remaining < 4 || count > kMaxChallengeCount) {
    OVLOG_ERR("challenge_size %ld is too small or challenge_count %ud is out of range\n",
              static_cast<long>(*remaining), count);
    return false;
  }
  if (*remaining - 4 < static_cast<size_t>(count) * kIdentityDigestLength) {
    OVLOG_ERR("challenge_size %ld is too small for %d challenges\n", static_cast<long>(*remaining),
              static_cast<int>(count));
    return false;
  }
  *pos += 4;
  *remaining -= 4;
  // As a set, a digest sent twice still gets one answer. The loop leaves pos just behind the last
  // digest.
  std::set<std::string> wanted;
  for (uint32_t i = 0; i < count; ++i) {
    wanted.emplace(reinterpret_cast<const char*>(*pos), kIdentityDigestLength);
    *pos += kIdentityDigestLength;
    *remaining -= kIdentityDigestLength;
  }

  const size_t at = out->size();
  put_le32(out, 0);
  uint32_t written = 0;
  for (const identity& id : copy_own_identities(ovd)) {
    uint8_t digest[kIdentityDigestLength];
    identity_digest(cid, cid_length, direction, id.type, id.user_id, digest);
    if (wanted.count(std::string(reinterpret_cast<const char*>(digest), sizeof digest)) == 0)
      continue;
    OVLOG_DEBUG("%s is a match\n", id.name().c_str());
    if (id.type == kIdentityPassword) {
      const byte_vector blob = _CreatePasswordChallenge(id, cid, cid_length, direction);
      // Skipped before anything is appended, which keeps written equal to the number of entries.
      if (blob.empty()) continue;
      OVLOG_DEBUG("appending challenge blob of size %ld for identity of type %d\n",
                  static_cast<long>(blob.size()), static_cast<int>(id.type));
      // Type, blob length, blob: the layout that extract_identities_from_challenge_response reads
      // back.
      put_le32(out, kIdentityPassword);
      put_le32(out, static_cast<uint32_t>(blob.size()));
      out->insert(out->end(), blob.begin(), blob.end());
      ++written;
    } else if (id.type == kIdentityCertificate) {
      OVLOG_ERR("CMSSignData %ld\n", -4L);
    } else {
      OVLOG_ERR("unknown id type %d\n", static_cast<int>(id.type));
    }
  }
  // With no match the list is just a count of 0, and the call still succeeds.
  set_le32(out, at, written);
  return true;
}

// Finds the configured identity by the user id in the blob, makes the proof again from the local
// token and compares the two. out is set only when they agree.
bool parse_password_challenge(ovd_state* ovd, const uint8_t* blob, size_t length,
                              const uint8_t* cid, size_t cid_length, uint8_t direction,
                              identity* out) {
  // The search stays inside the blob, and an empty blob fails here. The NUL it finds is also what
  // allows user to be logged with %s.
  const void* nul = std::memchr(blob, '\0', length);
  if (nul == nullptr) {
    OVLOG_ERR("couldn't extract user_id\n");
    return false;
  }
  const size_t user_id_size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - blob) + 1;
  const char* user = reinterpret_cast<const char*>(blob);
  OVLOG_DEBUG("parsing challenge for '%s'\n", user);
  // The NUL lies inside the blob, so the subtraction cannot wrap. Exactly one proof must follow
  // it.
  if (length - user_id_size != kProofLength) {
    OVLOG_ERR("encrypted data size should be %ld, not %d\n", static_cast<long>(kProofLength),
              static_cast<int>(length - user_id_size));
    return false;
  }
  identity found;
  if (!find_configured_identity(ovd, blob, user_id_size, &found)) {
    OVLOG_ERR("couldn't find identity for '%s'\n", user);
    return false;
  }
  uint8_t expected[kProofLength];
  if (!password_proof(found, cid, cid_length, direction, expected)) {
    OVLOG_ERR("could not make the proof for '%s'\n", user);
    return false;
  }
  // The time this comparison takes does not depend on where the bytes differ.
  const bool match = CRYPTO_memcmp(expected, blob + user_id_size, kProofLength) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!match) {
    OVLOG_ERR("decrypted data doesn't match expected challenge data\n");
    return false;
  }
  *out = std::move(found);
  return true;
}

uint32_t extract_identities_from_challenge_response(ovd_state* ovd, const uint8_t* cid,
                                                    size_t cid_length, const uint8_t** pos,
                                                    size_t* remaining, uint8_t direction,
                                                    std::vector<identity>* out) {
  // Cleared first, so a refused list leaves out empty.
  out->clear();
  const uint32_t count = *remaining >= 4 ? get_le32(*pos) : 0;
  if (*remaining < 4 || count > kMaxChallengeCount) {
    OVLOG_ERR("response_size %ld is too small or identity count %ud is out of range\n",
              static_cast<long>(*remaining), count);
    return 0;
  }
  *pos += 4;
  *remaining -= 4;
  std::vector<identity> proved;
  for (uint32_t i = 0; i < count; ++i) {
    // A cut-off entry ends the loop, since the start of the next one is unknown. Identities proved
    // before it are kept.
    if (*remaining < 8) {
      OVLOG_ERR("response_size %ld is too small\n", static_cast<long>(*remaining));
      break;
    }
    const uint32_t type = get_le32(*pos);
    const uint32_t length = get_le32(*pos + 4);
    if (*remaining - 8 < length) {
      OVLOG_ERR("response_size %ld is too small for cms blob of size %d\n",
                static_cast<long>(*remaining), static_cast<int>(length));
      break;
    }
    // pos moves past the entry before its content is judged, so a failed proof skips only its own
    // entry.
    const uint8_t* blob = *pos + 8;
    *pos += 8 + static_cast<size_t>(length);
    *remaining -= 8 + static_cast<size_t>(length);
    OVLOG_DEBUG("processing cms blob of size %d for id of type %d\n", static_cast<int>(length),
                static_cast<int>(type));
    if (type == kIdentityPassword) {
      identity id;
      if (!parse_password_challenge(ovd, blob, length, cid, cid_length, direction, &id)) continue;
      // An identity proved in two entries is returned once.
      bool seen = false;
      for (const identity& p : proved) seen = seen || identity_compare(p, id) == 0;
      if (!seen) proved.push_back(std::move(id));
    } else if (type == kIdentityCertificate) {
      OVLOG_ERR("CMSParseSigned %ld\n", -4L);
      OVLOG_ERR("failed to parse cert challenge %u\n", i);
    } else {
      OVLOG_ERR("unknown id type %d\n", static_cast<int>(type));
    }
  }
  *out = std::move(proved);
  return static_cast<uint32_t>(out->size());
}

// Answers the received digests first and then adds this side's own, each list under its own
// direction. A malformed body gives an empty reply without a challenge.
byte_vector respond_to_identity_challenge(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                                          const byte_vector& body) {
  byte_vector reply;
  const uint8_t* pos = body.data();
  size_t remaining = body.size();
  if (append_identity_challenge_response(ovd, cid, cid_length, &reply, &pos, &remaining,
                                         kDirectionClient))
    create_identity_challenge(ovd, cid, cid_length, &reply, kDirectionServer);
  return reply;
}

// The proofs must be taken first, because that moves pos to the digests behind them. If their
// count is refused, pos stays put, so the second call reads the same count, refuses it too, and
// the result is empty. out and *count are set in either case.
byte_vector process_challenge_response(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                                       const byte_vector& reply, std::vector<identity>* out,
                                       uint32_t* count) {
  const uint8_t* pos = reply.data();
  size_t remaining = reply.size();
  *count = extract_identities_from_challenge_response(ovd, cid, cid_length, &pos, &remaining,
                                                      kDirectionClient, out);
  byte_vector body;
  if (!append_identity_challenge_response(ovd, cid, cid_length, &body, &pos, &remaining,
                                          kDirectionServer))
    body.clear();
  return body;
}

// The closing step for the side that called respond_to_identity_challenge: it checks the proofs
// made for its own digests, hence kDirectionServer. Returns the number of identities proved, 0 for
// a refused list.
uint32_t extract_response_identities(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                                     const byte_vector& body, std::vector<identity>* out) {
  const uint8_t* pos = body.data();
  size_t remaining = body.size();
  return extract_identities_from_challenge_response(ovd, cid, cid_length, &pos, &remaining,
                                                    kDirectionServer, out);
}

}  // namespace ovd
