/*
 * Keeps the credentials of each peer record and answers whether a peer belongs to this device's
 * network. Adding and removing work under the peer's identities_lock, while flags, publishing and
 * notices follow after it is released, so results leave the locked block in local flags and
 * copies. When the record is this_peer, a change also bumps the last valid local rank and marks
 * the identities for resending. Freeing an identity wipes its secret, so moves and destructors do
 * part of the work.
 */
#include "sync/identity.h"

#include <cstring>
#include <new>

#include "daemon/ovd_state.h"
#include "platform/omnivel/identity.h"
#include "platform/omnivel/log.h"
#include "sync/id_counters.h"
#include "sync/peer.h"
#include "sync/peer_services.h"

namespace ovd {

namespace {

// Type and user id together are the key of an identity; token and rights play no part. The size
// test also keeps memcmp from getting the null data pointer an empty vector may give.
bool same_user(const identity& id, uint32_t type, const void* user_id, uint32_t size) {
  return id.type == type && id.user_id.size() == size &&
         (size == 0 || std::memcmp(id.user_id.data(), user_id, size) == 0);
}

// Compares secrets without stopping at the first difference.
bool same_bytes(const std::vector<uint8_t>& a, const void* b, size_t size) {
  if (a.size() != size) return false;
  const auto* p = static_cast<const uint8_t*>(b);
  // Differing bits pile up in diff: 0x41 against 0x43 leaves 0x02, and no later equal byte clears
  // it. Only the size test ends early.
  uint8_t diff = 0;
  for (size_t i = 0; i < size; ++i) diff |= a[i] ^ p[i];
  return diff == 0;
}

bool is_this_peer(const peer_state* peer) {
  return peer->daemon != nullptr && peer->daemon->this_peer == peer;
}

void set_peer_flag(peer_state* peer, uint64_t flag) {
  std::lock_guard<std::mutex> g(peer->lock);
  peer->flags |= flag;
}

// What changes of this device's identities set off once the locks are released.
void local_identities_changed(peer_state* me) {
  // This call takes state_lock and the next one the peer's lock, so callers must have left
  // identities_lock first.
  bump_last_valid_local_rank(me->daemon);
  set_peer_flag(me, kPeerResendIdentities);
  peer_current_services().clear_sent_identities_on_peers(me);
  OVLOG_DEBUG("marking ourselves as needing to resend identities!\n");
}

}  // namespace

identity::identity(identity&& other) noexcept
    : type(other.type),
      rights(other.rights),
      user_id(std::move(other.user_id)),
      auth_token(std::move(other.auth_token)),
      object(other.object),
      account_name(std::move(other.account_name)) {
  // The object reference passes to the new identity without a retain, so the source must forget it
  // or its destructor would release it a second time.
  other.object = nullptr;
}

identity& identity::operator=(identity&& other) noexcept {
  if (this != &other) {
    // Wipes the old token before the vector is replaced. The self test above matters, because this
    // call would otherwise empty the source as well.
    free_identity_contents(this);
    type = other.type;
    rights = other.rights;
    user_id = std::move(other.user_id);
    auth_token = std::move(other.auth_token);
    object = other.object;
    other.object = nullptr;
    account_name = std::move(other.account_name);
  }
  return *this;
}

identity::~identity() { free_identity_contents(this); }

std::string identity::name() const {
  if (user_id.empty()) return std::string();
  const char* p = reinterpret_cast<const char*>(user_id.data());
  // The bound covers ids without a NUL: the four bytes a, n, n, NUL give "ann", and so do the
  // three letters alone.
  return std::string(p, strnlen(p, user_id.size()));
}

int make_identity(identity* out, uint32_t type, uint32_t rights, const void* user_id,
                  uint32_t user_id_size, const void* token, uint32_t token_size,
                  omnivel::identity_object* object, const char* account_name) {
  try {
    // Built in a local and moved out only at the end, so on failure *out keeps its contents and
    // the half-built copy is wiped by its destructor.
    identity id;
    id.type = type;
    id.rights = rights;
    const auto* u = static_cast<const uint8_t*>(user_id);
    const auto* t = static_cast<const uint8_t*>(token);
    if (user_id_size > 0) id.user_id.assign(u, u + user_id_size);
    if (token_size > 0) id.auth_token.assign(t, t + token_size);
    if (account_name != nullptr) id.account_name = account_name;
    id.object = omnivel::identity_object_retain(object);
    *out = std::move(id);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int identity_compare(const identity& a, const identity& b) {
  if (a.type != b.type || a.user_id.size() != b.user_id.size() ||
      a.auth_token.size() != b.auth_token.size())
    return 1;
  // User ids are compared plainly, but the token goes through same_bytes. Rights, object and
  // account name don't count, so two identities that differ only there are equal.
  if (a.user_id != b.user_id) return 1;
  return same_bytes(a.auth_token, b.auth_token.data(), b.auth_token.size()) ? 0 : 1;
}

int copy_identity(identity* dst, const identity& src) {
  const char* account = src.account_name ? src.account_name->c_str() : nullptr;
  if (make_identity(dst, src.type, src.rights, src.user_id.data(),
                    static_cast<uint32_t>(src.user_id.size()), src.auth_token.data(),
                    static_cast<uint32_t>(src.auth_token.size()), src.object, account) != 0) {
    free_identity_contents(dst);
    return -1;
  }
  return 0;
}

void free_identity_contents(identity* id) {
  id->user_id.clear();
  id->user_id.shrink_to_fit();
  // The secret does not stay behind in freed memory.
  if (!id->auth_token.empty()) {
    // volatile keeps the compiler from dropping writes to memory that is about to be freed. The
    // wipe must come before clear, which would set the size the loop uses to 0.
    volatile uint8_t* p = id->auth_token.data();
    for (size_t i = 0; i < id->auth_token.size(); ++i) p[i] = 0;
  }
  id->auth_token.clear();
  id->auth_token.shrink_to_fit();
  omnivel::identity_object_release(id->object);
  id->object = nullptr;
  id->account_name.reset();
}

int add_identity_to_peer(peer_state* peer, uint32_t type, uint32_t rights, const void* user_id,
                         uint32_t user_id_size, const void* token, uint32_t token_size,
                         omnivel::identity_object* object, const char* account_name) {
  const bool me = is_this_peer(peer);
  bool changed = false;
  bool announce = false;  // added, or its token changed
  identity published;
  {
    std::lock_guard<std::mutex> g(peer->identities_lock);
    if (type != kIdentityPassword && type != kIdentityCertificate) {
      OVLOG_ERR("can't add unknown identity type %u to peer 0x%04x\n", type, peer->alias);
      return -1;
    }
    if (peer->identities.size() >= kMaxPeerIdentities) {
      OVLOG_ERR("too many identities (%u) for peer 0x%04x\n",
                static_cast<unsigned>(peer->identities.size()), peer->alias);
      return -1;
    }
    identity* found = nullptr;
    for (identity& id : peer->identities)
      if (same_user(id, type, user_id, user_id_size)) found = &id;

    if (found != nullptr) {
      const std::string name = found->name();
      // Only this device decides its own rights, and never from rights marked as foreign.
      if (me && !(rights & kRightsFromForeignPeer) && found->rights != rights) {
        OVLOG_DEBUG("updating rights to 0x%x for '%s'\n", rights, name.c_str());
        found->rights = rights;
        changed = true;
      }
      if (!omnivel::identity_object_equal(found->object, object)) {
        if (object != nullptr) OVLOG_DEBUG("updating identity for user_id '%s'\n", name.c_str());
        omnivel::identity_object_release(found->object);
        found->object = omnivel::identity_object_retain(object);
        changed = true;
      }
      if (account_name == nullptr) {
        if (found->account_name) changed = true;
        found->account_name.reset();
      } else if (!found->account_name || *found->account_name != account_name) {
        try {
          found->account_name = account_name;
        } catch (const std::bad_alloc&) {
          return ENOMEM;
        }
        OVLOG_DEBUG("updating zarvinid name for user_id '%s' ('%s')\n", name.c_str(),
                    account_name);
        changed = true;
      }
      if (!same_bytes(found->auth_token, token, token_size)) {
        OVLOG_DEBUG("updating auth token for user_id '%s'\n", name.c_str());
        try {
          const auto* t = static_cast<const uint8_t*>(token);
          // The copy is allocated before the old token is touched, so running out of memory leaves
          // the stored token whole.
          std::vector<uint8_t> copy(t, t + token_size);
          identity old;
          old.auth_token = std::move(found->auth_token);  // wiped when old goes
          found->auth_token = std::move(copy);
        } catch (const std::bad_alloc&) {
          return ENOMEM;
        }
        changed = true;
        announce = true;
      }
      // Publishing happens without the lock, so it needs a copy of its own. If the copy fails here
      // the update still stands, and only publishing and its notice are skipped; for a new
      // identity below, a failed copy refuses the addition.
      if (me && announce && copy_identity(&published, *found) != 0) announce = false;
    } else {
      identity added;
      if (make_identity(&added, type, rights, user_id, user_id_size, token, token_size, object,
                        account_name) != 0)
        return ENOMEM;
      const std::string name = added.name();
      const int count = static_cast<int>(peer->identities.size()) + 1;
      if (type == kIdentityPassword) {
        OVLOG_DEBUG("adding identity '%s' (auth token size: %d) to peer 0x%04x (num identities: "
                    "%d)\n",
                    name.c_str(), static_cast<int>(token_size), peer->alias, count);
        if (user_id_size == 0 || static_cast<const uint8_t*>(user_id)[user_id_size - 1] != 0)
          OVLOG_ERR("*** identity is not null terminated!\n");
      } else {
        OVLOG_DEBUG("adding identity '%s':CERT to peer 0x%04x (num identities: %d)\n",
                    name.c_str(), peer->alias, count);
      }
      if (me && copy_identity(&published, added) != 0) return ENOMEM;
      try {
        peer->identities.push_back(std::move(added));
      } catch (const std::bad_alloc&) {
        return ENOMEM;
      }
      changed = true;
      announce = true;
    }
  }

  if (me && announce) {
    peer_current_services().publish_identity(peer->daemon, published);
    peer_current_services().notify_config_activity(peer->daemon);
  }
  // A change isn't always announced: new rights or a new account name alone mark this device's
  // identities for resending without publishing them again.
  if (changed) {
    if (me)
      local_identities_changed(peer);
    else
      set_peer_flag(peer, kPeerHasNewIdentities);
  }
  return 0;
}

int remove_identity_from_peer(peer_state* peer, uint32_t type, const void* user_id,
                              uint32_t user_id_size) {
  identity removed;
  {
    std::lock_guard<std::mutex> g(peer->identities_lock);
    if (peer->identities.empty()) {
      OVLOG_DEBUG("no identities, so nothing to do\n");
      return 0;
    }
    auto it = peer->identities.begin();
    while (it != peer->identities.end() && !same_user(*it, type, user_id, user_id_size)) ++it;
    if (it == peer->identities.end()) return 0;
    OVLOG_DEBUG("removing identity '%s'\n", it->name().c_str());
    // The identity is moved out, not destroyed, because unpublish_identity needs its contents
    // after the lock is gone; the local then wipes the token on return.
    removed = std::move(*it);
    peer->identities.erase(it);
  }
  if (is_this_peer(peer)) {
    // Withdrawn before its contents go.
    peer_current_services().unpublish_identity(peer->daemon, removed);
    local_identities_changed(peer);
    peer_current_services().notify_config_activity(peer->daemon);
  }
  return 0;
}

int set_peer_identities(peer_state* peer, std::vector<identity>&& ids) {
  std::vector<identity> old;  // freed once the lock is released
  std::lock_guard<std::mutex> g(peer->identities_lock);
  // Order matters: stored A, B against incoming B, A fails at index 0 and the new list is
  // installed. Changed rights alone don't count as a difference.
  if (!peer->identities.empty() && peer->identities.size() == ids.size()) {
    bool equal = true;
    for (size_t i = 0; equal && i < ids.size(); ++i)
      equal = identity_compare(peer->identities[i], ids[i]) == 0;
    if (equal) {
      // Takes over the caller's array on this path too, so ids is consumed whichever list is kept.
      old = std::move(ids);
      return 0;
    }
  }
  old = std::move(peer->identities);
  peer->identities = std::move(ids);
  return 0;
}

// Locals are destroyed in reverse order, so old outlives the guard and the tokens are wiped after
// unlocking.
void free_peer_identities(peer_state* peer) {
  std::vector<identity> old;
  std::lock_guard<std::mutex> g(peer->identities_lock);
  old = std::move(peer->identities);
  peer->identities.clear();
}

bool peer_in_network(peer_state* peer) {
  peer_state* me = peer->daemon != nullptr ? peer->daemon->this_peer : nullptr;
  identity mine;
  bool have_mine = false;
  if (me != nullptr) {
    // Copies the local identity and releases this lock before taking the peer's. Holding both
    // would deadlock when peer is this_peer, as a std::mutex can't be locked twice by one thread.
    std::lock_guard<std::mutex> g(me->identities_lock);
    have_mine = !me->identities.empty() && copy_identity(&mine, me->identities[0]) == 0;
  }
  if (!have_mine) {
    OVLOG_DEBUG("no valid local identities\n");
    return false;
  }
  std::lock_guard<std::mutex> g(peer->identities_lock);
  if (peer->identities.empty()) {
    OVLOG_DEBUG("peer 0x%04x has no valid identities\n", peer->alias);
    return false;
  }
  // Only index 0 on each side counts; a match further down either array doesn't put the peer in
  // the network.
  const identity& theirs = peer->identities[0];
  if (identity_compare(theirs, mine) == 0) {
    OVLOG_DEBUG("peer 0x%04x is in my network (identity[0] == %s)\n", peer->alias,
                theirs.name().c_str());
    return true;
  }
  OVLOG_DEBUG("peer 0x%04x is from a foreign network (identity[0] == %s)\n", peer->alias,
              theirs.name().c_str());
  return false;
}

}  // namespace ovd
