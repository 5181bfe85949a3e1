// Identities: the credentials by which devices recognise each other as one user's. Every peer
// record carries the identities that peer presented (this_peer: the local ones), and every
// collection its member identities.
//
// A peer's identity array is changed only under that peer's identities_lock; the peer's flags are
// set under its lock after that one is released, and notifications go out with neither held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovd {

struct ovd_state;
struct peer_state;
namespace omnivel {
struct identity_object;
}

constexpr uint32_t kIdentityPassword = 1;     // shown as "Ad-Hoc:<name>"
constexpr uint32_t kIdentityCertificate = 2;  // shown as "Cert:<name>"

// Rights bits with roles of their own; the low 16 bits are the rights proper.
constexpr uint32_t kRightsMask = 0xFFFF;
constexpr uint32_t kRightsIgnoreDelete = 0x4;          // kept by a peer's identity when set
// Rights set by a trusted source stay when new rights come marked as from a foreign peer.
constexpr uint32_t kRightsSetByTrusted = 0x1000000;
constexpr uint32_t kRightsFromForeignPeer = 0x2000000;

constexpr uint32_t kMaxPeerIdentities = 32768;

struct identity {
  uint32_t type = 0;
  uint32_t rights = 0;
  std::vector<uint8_t> user_id;     // the name with its NUL (user id size = size())
  std::vector<uint8_t> auth_token;  // the secret: never logged
  omnivel::identity_object* object = nullptr;  // held while set
  std::optional<std::string> account_name;

  identity() = default;
  identity(identity&& other) noexcept;
  identity& operator=(identity&& other) noexcept;
  identity(const identity&) = delete;
  identity& operator=(const identity&) = delete;
  ~identity();

  // The user id as text for the log (up to its first NUL; never past its end).
  std::string name() const;
};

// Builds an identity record (copies of the bytes, the object held once more). 12 when memory runs
// out, else 0.
int make_identity(identity* out, uint32_t type, uint32_t rights, const void* user_id,
                  uint32_t user_id_size, const void* token, uint32_t token_size,
                  omnivel::identity_object* object, const char* account_name);

// 0 when equal: same type, same user id and token sizes and bytes; else non-zero.
int identity_compare(const identity& a, const identity& b);
// Deep copy of type, rights, user id, token, account name and (held) object. 0, or -1 with dst
// left empty.
int copy_identity(identity* dst, const identity& src);
// Frees user id and token and releases the object.
void free_identity_contents(identity* id);

// Adds or updates the identity of that type and user id. 0; -1 for an unknown type or a full
// array; 12 when memory runs out (the identities stay as they were).
int add_identity_to_peer(peer_state* peer, uint32_t type, uint32_t rights, const void* user_id,
                         uint32_t user_id_size, const void* token, uint32_t token_size,
                         omnivel::identity_object* object, const char* account_name);
// Removes the identity of that type and user id; 0 also when none matched.
int remove_identity_from_peer(peer_state* peer, uint32_t type, const void* user_id,
                              uint32_t user_id_size);
// Installs the identities a peer proved (the array is taken over). An equal list leaves the
// stored one in place. 0.
int set_peer_identities(peer_state* peer, std::vector<identity>&& ids);
// Frees every identity of the peer.
void free_peer_identities(peer_state* peer);

// True when the peer's first identity equals this device's first identity: the peer proved that
// it belongs to this user's network. Computed from the identities installed on the records,
// never from flags.
bool peer_in_network(peer_state* peer);

}  // namespace ovd
