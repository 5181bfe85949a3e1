// The identity challenge of the peer handshake. Each side names, by digest only, the identities
// it would accept, and the other proves that it holds the matching ones: for a password identity
// an HMAC-SHA256, keyed by a digest of the user id and its secret, over the connection's nonce
// (cid: the server's fresh nonce then the client's), the direction and the user id. Fresh nonces
// from both sides make every proof good for one connection only; secrets never travel.
//
// Wire formats (integers 4 bytes little-endian):
//   challenge: count (at most kMaxChallengeCount), then count identity digests of 32 bytes;
//   response:  count (same bound), then count entries {type, length, blob of length bytes};
//              a password identity's blob is its user id (NUL included) and the 32-byte proof.
// Direction 0: the client's challenge and the server's answers; 1: the server's challenge and
// the client's answers. Certificate identities are recognised and never proved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/identity.h"

namespace ovd {

struct ovd_state;

constexpr uint32_t kMaxChallengeCount = 32768;
constexpr size_t kIdentityDigestLength = 32;
constexpr size_t kProofLength = 32;
// One side's nonce; the cid is both, server first.
constexpr size_t kNonceLength = 32;
constexpr size_t kCidLength = 2 * kNonceLength;

constexpr uint8_t kDirectionClient = 0;
constexpr uint8_t kDirectionServer = 1;

using byte_vector = std::vector<uint8_t>;

// Lowercase hexadecimal text of the bytes (nonces and tokens travel so in headers).
std::string hex_encode(const uint8_t* bytes, size_t length);
// True when text is exactly 2 * length hexadecimal digits (either case), written to out.
bool hex_decode_exact(const char* text, uint8_t* out, size_t length);

// SHA-256 over cid, direction, type (4 bytes LE) and the user id with its NUL.
void identity_digest(const uint8_t* cid, size_t cid_length, uint8_t direction, uint32_t type,
                     const byte_vector& user_id, uint8_t out[kIdentityDigestLength]);

// The proof of a password identity: HMAC-SHA256 over cid, direction and user id, keyed with
// PBKDF2-HMAC-SHA256 of the secret (salt: the user id; 200,000 rounds), derived once per
// identity. False when it could not be computed.
bool password_proof(const identity& id, const uint8_t* cid, size_t cid_length, uint8_t direction,
                    uint8_t out[kProofLength]);

// The blob of a password identity's entry: user id then proof. Empty on failure.
byte_vector _CreatePasswordChallenge(const identity& id, const uint8_t* cid, size_t cid_length,
                                     uint8_t direction);

// Appends a challenge over the identities configured for discovery.
void create_identity_challenge(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                               byte_vector* out, uint8_t direction);

// Reads a challenge at *pos (with *remaining bytes left, both advanced past it) and appends the
// response that proves this device's own matching identities. False when the challenge cannot
// be read; nothing is appended then.
bool append_identity_challenge_response(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                                        byte_vector* out, const uint8_t** pos, size_t* remaining,
                                        uint8_t direction);

// Checks one password entry's blob against the configured identities: true with a copy of the
// proved identity (secret included).
bool parse_password_challenge(ovd_state* ovd, const uint8_t* blob, size_t length,
                              const uint8_t* cid, size_t cid_length, uint8_t direction,
                              identity* out);

// Reads a response at *pos (advanced past what was read) and returns the number of identities
// it proves, given in *out (distinct identities only).
uint32_t extract_identities_from_challenge_response(ovd_state* ovd, const uint8_t* cid,
                                                    size_t cid_length, const uint8_t** pos,
                                                    size_t* remaining, uint8_t direction,
                                                    std::vector<identity>* out);

// Server, "/hello/": the answer to the client's challenge, then the server's own challenge when
// the client's could be read.
byte_vector respond_to_identity_challenge(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                                          const byte_vector& body);

// Client, after "/hello/": the server's proved identities go to *out (their count is returned
// through *count); the result is the body of "/hello2/" (empty when the server's challenge
// could not be read).
byte_vector process_challenge_response(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                                       const byte_vector& reply, std::vector<identity>* out,
                                       uint32_t* count);

// Server, "/hello2/": the client's proved identities (the reply body is empty).
uint32_t extract_response_identities(ovd_state* ovd, const uint8_t* cid, size_t cid_length,
                                     const byte_vector& body, std::vector<identity>* out);

}  // namespace ovd
