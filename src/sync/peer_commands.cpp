#include "sync/peer_commands.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/collection_db.h"
#include "itemdb/iidb.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item_flags.h"
#include "itemdb/peerdb.h"
#include "platform/omnivel/log.h"
#include "port/string_utils.h"
#include "port/uuid.h"
#include "sync/collection.h"
#include "sync/http_shared.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/knowledge.h"
#include "sync/msg_io.h"
#include "sync/peer.h"
#include "sync/peer_services.h"
#include "sync/sync.h"
#include "sync/sync_services.h"
#include "transfer/http.h"

namespace ovd {

namespace {

using ull = unsigned long long;

constexpr size_t kNameFieldSize = 260;
constexpr uint32_t kEntrySyncEnabled = 0x8;
// The cloud peer's placeholder token as kept in the program (11 characters, scrambled).
constexpr char kScrambledPlaceholder[] = "\x39\x36\x35\x2f\x3e\x77\x2a\x3f\x3f\x28\x6b";


void change_flags(peer_state* peer, uint64_t set, uint64_t clear) {
  std::lock_guard<std::mutex> g(peer->lock);
  peer->flags = (peer->flags & ~clear) | set;
}

std::string flags_text(uint64_t flags) {
  char buf[512];
  describe_peer_flags(buf, sizeof buf, flags);
  return buf;
}

std::string collection_flags_text(uint32_t flags) {
  char buf[256];
  describe_collection_flags(buf, sizeof buf, flags);
  return buf;
}

std::string uuid_text(const uint8_t* uuid) {
  char buf[kUUIDTextSize];
  uuid_unparse_upper(uuid, buf);
  return buf;
}

// The end marker of a list: a line of that one word. 1 at the marker, 0 for another line, -1 for
// the marker with other words.
int at_end_marker(msg_reader* r, const char* marker) {
  if (r->argc < 1 || std::strcmp(r->argv[0], marker) != 0) return 0;
  if (r->argc != 1) {
    OVLOG_ERR("expected a line of one word for %s, got %d\n", marker, r->argc);
    return -1;
  }
  return 1;
}

// The token that goes to the cloud peer with the account's person id: the setting, or the
// built-in value with its terminator.
std::vector<uint8_t> cloud_placeholder_token(ovd_state* ovd) {
  std::string setting;
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    setting = ovd->nbl_placeholder_token;
  }
  if (setting.empty()) {
    char plain[sizeof kScrambledPlaceholder];
    unscramble_string(kScrambledPlaceholder, sizeof kScrambledPlaceholder - 1, plain);
    setting = plain;
    std::memset(plain, 0, sizeof plain);
  }
  std::vector<uint8_t> token(setting.begin(), setting.end());
  token.push_back(0);
  return token;
}

// What one identity line of a list goes out with.
struct outgoing_identity {
  uint32_t type;
  std::string name;
  std::vector<uint8_t> token;
};

// One entry of a received alias map, checked before anything is stored.
struct alias_entry {
  uint8_t uuid[16];
  uint16_t remote;
  std::string name;  // empty: no name on record
};

// Stores a received computer name for the peer of uuid: on its record when there is one, else on
// its row; never for this device.
void take_computer_name(ovd_state* ovd, const uint8_t* uuid, const std::string& name) {
  if (name.empty() || name == "(null)") return;
  peer_state* me = ovd->this_peer;
  if (me != nullptr && std::memcmp(me->uuid, uuid, 16) == 0) {
    OVLOG_DEBUG("not setting my own computer name to %s (currently is: %s / %s)\n", name.c_str(),
                ovd->computer_name.c_str(),
                me->computer_name ? me->computer_name->c_str() : "(null)");
    return;
  }
  peer_state* p = nullptr;
  if (get_peer_for_uuid(ovd, uuid, &p, 0) == 0 && p != nullptr)
    set_computer_name(p, name.c_str());
  else
    peer_current_services().set_peer_name(ovd, uuid, name.c_str());
}

}  // namespace

bool peer_is_trusted(peer_state* peer) {
  return (peer_flags(peer) & kPeerNimbrel) != 0 || peer_in_network(peer);
}

// ---- peer-info ----

int send_peer_info(peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  peer_state* me = ovd->this_peer;
  uint64_t flags;
  uint64_t over_quota_id;
  {
    std::lock_guard<std::mutex> g(me->lock);
    flags = me->flags;
    over_quota_id = ovd->nbl_over_quota_change_id;
  }
  const uint64_t sent = flags & 0xFFFFFFFFULL;
  OVLOG_DEBUG("sending flags (%s) to peer 0x%04x, stripped flags (%s)\n", flags_text(sent).c_str(),
              peer->alias, flags_text(flags & ~0xFFFFFFFFULL).c_str());
  if (_write_formatted_msg(out, "peer-info 0x%llx 0x%llx\n", static_cast<ull>(sent),
                           static_cast<ull>(over_quota_id)) != 0) {
    OVLOG_ERR("failed sending flags 0x%llx to peer 0x%04x\n", static_cast<ull>(sent),
              peer->alias);
    return -1;
  }
  return 0;
}

int handle_peer_info(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  ovd_state* ovd = peer->daemon;
  peer_state* me = ovd->this_peer;
  const uint64_t mine = peer_flags(me);
  if (check_parameters_for_cmd(4, 2, "peer-info", r) != 0) return -1;
  uint64_t claimed = 0;
  if (parse_line_u64(r->argv[1], UINT64_MAX, &claimed) != 0) {
    OVLOG_ERR("bad flags %s in peer-info from peer 0x%04x\n", r->argv[1], peer->alias);
    return -1;
  }
  uint64_t low = claimed & 0xFFFFFFFFULL;
  const uint64_t recorded = peer_flags(peer);
  // Cloud status is only ever confirmed here, never gained: it comes from our own connection.
  for (uint64_t bit : {kPeerNimbrel, kPeerFakeNbl}) {
    if ((low & bit) && !(recorded & bit)) {
      if (bit == kPeerNimbrel)
        OVLOG_DEBUG("Incoming request from peer tried to set PEER_IS_NIMBREL; masking it out.");
      else
        OVLOG_DEBUG("peer 0x%04x tried to set fake-nbl; masking it out.\n", peer->alias);
      low &= ~bit;
    }
  }
  if (mine & kPeerNimbrel) low &= ~(kPeerNimbrel | kPeerFakeNbl);

  uint64_t over_quota_id = 0;
  if (r->argc > 2) {
    if (parse_line_u64(r->argv[2], UINT64_MAX, &over_quota_id) != 0) {
      OVLOG_ERR("bad over-quota change id %s from peer 0x%04x\n", r->argv[2], peer->alias);
      return -1;
    }
  } else {
    OVLOG_NOTICE("peer didn't send any nbl_over_quota_change_id\n");
  }

  {
    std::lock_guard<std::mutex> g(peer->lock);
    if ((peer->flags & 0xFFFFFFFFULL) != low) {
      peer->flags = (peer->flags & ~0xFFFFFFFFULL) | low;
      OVLOG_DEBUG("peer 0x%04x updated its flags to (%s)\n", peer->alias,
                  flags_text(peer->flags).c_str());
    }
  }

  // The over-quota state is our account's: another network's peer knows nothing of it.
  if (over_quota_id == 0 || !peer_is_trusted(peer)) {
    OVLOG_DEBUG("not taking over-quota information 0x%016llx from peer 0x%04x\n",
                static_cast<ull>(over_quota_id), peer->alias);
    return 0;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(me->lock);
    if (over_quota_id > ovd->nbl_over_quota_change_id) {
      const uint64_t before = me->flags & kPeerNblOverQuota;
      OVLOG_DEBUG("nbl over-quota change id 0x%016llx replaces 0x%016llx; over quota: %d\n",
                  static_cast<ull>(over_quota_id), static_cast<ull>(ovd->nbl_over_quota_change_id),
                  (low & kPeerNblOverQuota) ? 1 : 0);
      me->flags = (me->flags & ~kPeerNblOverQuota) | (low & kPeerNblOverQuota);
      ovd->nbl_over_quota_change_id = over_quota_id;
      changed = before != (me->flags & kPeerNblOverQuota);
    } else {
      OVLOG_DEBUG("over-quota information 0x%016llx is up to date (have 0x%016llx)\n",
                  static_cast<ull>(over_quota_id),
                  static_cast<ull>(ovd->nbl_over_quota_change_id));
    }
  }
  if (changed) sync_current_services().notify_peer_activity(ovd);
  return 0;
}

// ---- identity-list ----

int send_identity(msg_context* out, uint32_t type, const char* name, const void* token,
                  uint32_t token_size) {
  char escaped[kNameFieldSize];
  if (escape_string(name, escaped, sizeof escaped) < 0 ||
      _write_formatted_msg(out, "%u \"%s\" %d\n", type, escaped, static_cast<int>(token_size)) !=
          0) {
    OVLOG_ERR("failed writing identity list msg\n");
    return -1;
  }
  out->is_empty = 0;
  if (token_size > 0 && msg_context_append_body(out, token, token_size) != 0) {
    OVLOG_ERR("failed writing identity list msg\n");
    return -1;
  }
  return 0;
}

int send_identity_list(peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  peer_state* me = ovd->this_peer;
  const bool cloud = (peer_flags(peer) & kPeerNimbrel) != 0;
  const bool in_network = !cloud && peer_in_network(peer);

  std::vector<outgoing_identity> list;
  {
    std::lock_guard<std::mutex> g(me->identities_lock);
    for (const identity& id : me->identities)
      list.push_back({id.type, id.name(), id.auth_token});
  }
  if (!cloud && !in_network) {
    // A peer of another network could pass for ours with our first identity: it learns none of
    // our tokens beyond those it proved itself.
    std::lock_guard<std::mutex> g(me->identities_lock);
    std::lock_guard<std::mutex> pg(peer->identities_lock);
    list.clear();
    for (const identity& id : me->identities) {
      const bool held = std::any_of(peer->identities.begin(), peer->identities.end(),
                                    [&](const identity& p) { return identity_compare(p, id) == 0; });
      if (held) list.push_back({id.type, id.name(), id.auth_token});
    }
  }
  if (cloud && !list.empty()) {
    std::string person;
    {
      std::lock_guard<std::mutex> g(ovd->account_lock);
      person = ovd->nbl_personid;
    }
    list[0] = {kIdentityPassword, person, cloud_placeholder_token(ovd)};
  }

  OVLOG_DEBUG("sending %d identities to peer 0x%04x\n", static_cast<int>(list.size()),
              peer->alias);
  int rc = _write_formatted_msg(out, "identity-list\n");
  for (size_t i = 0; rc == 0 && i < list.size(); ++i)
    rc = send_identity(out, list[i].type, list[i].name.c_str(), list[i].token.data(),
                       static_cast<uint32_t>(list[i].token.size()));
  for (outgoing_identity& o : list) std::fill(o.token.begin(), o.token.end(), 0);
  if (rc != 0 || _write_formatted_msg(out, "end-identity\n") != 0) return -1;
  change_flags(peer, kPeerSentIdentities | kPeerMustSendMsg,
               kPeerResendIdentities | kPeerHasNewIdentities);
  return 0;
}

int handle_identity_list(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  ovd_state* ovd = peer->daemon;
  const bool cloud = (peer_flags(peer) & kPeerNimbrel) != 0;
  // Decided on what the peer proved before this list: the list itself proves nothing.
  const bool trusted = cloud || peer_in_network(peer);
  change_flags(peer, 0, kPeerInNetwork);
  if (!trusted)
    OVLOG_DEBUG("reading the identity list of untrusted peer 0x%04x without taking it\n",
                peer->alias);

  for (;;) {
    if (msg_get_next_line(r) != 0) {
      OVLOG_ERR("failed reading\n");
      break;
    }
    const int end = at_end_marker(r, "end-identity");
    if (end < 0) return -1;
    if (end > 0) break;
    if (check_parameters_for_cmd(3, 3, nullptr, r) != 0) {
      // The dispatcher reads this line again.
      r->push_back = true;
      break;
    }
    uint64_t type = 0;
    uint64_t size = 0;
    if (parse_line_u64(r->argv[0], UINT32_MAX, &type) != 0 ||
        parse_line_u64(r->argv[2], UINT32_MAX, &size) != 0) {
      OVLOG_ERR("bad identity line from peer 0x%04x\n", peer->alias);
      return -1;
    }
    const std::string name = r->argv[1];
    if (type == kIdentityPassword) {
      if (size > kMaxIdentityTokenSize) {
        OVLOG_ERR("auth token size %d is too large for identity %s\n", static_cast<int>(size),
                  name.c_str());
        return -1;
      }
      if (msg_get_data(r, size) != 0) {
        OVLOG_ERR("failed reading\n");
        return -1;
      }
      if (!trusted) continue;
      const int rc = add_identity_to_peer(peer, kIdentityPassword, 0, name.c_str(),
                                          static_cast<uint32_t>(name.size() + 1), r->line,
                                          static_cast<uint32_t>(size), nullptr, nullptr);
      if (rc != 0) return rc;
      OVLOG_DEBUG("peer 0x%04x added identity %s\n", peer->alias, name.c_str());
    } else if (type == kIdentityCertificate) {
      OVLOG_DEBUG("ignoring identity %s of type %u\n", name.c_str(), static_cast<unsigned>(type));
    } else {
      OVLOG_ERR("ignoring invalid identity %s of type %u\n", name.c_str(),
                static_cast<unsigned>(type));
      return -1;
    }
  }

  if (cloud) {
    identity mine;
    bool have = false;
    {
      std::lock_guard<std::mutex> g(ovd->this_peer->identities_lock);
      have = !ovd->this_peer->identities.empty() &&
             copy_identity(&mine, ovd->this_peer->identities[0]) == 0;
    }
    if (have) {
      std::lock_guard<std::mutex> g(peer->identities_lock);
      if (peer->identities.empty())
        peer->identities.push_back(std::move(mine));
      else
        peer->identities[0] = std::move(mine);
    }
  }
  if (peer_in_network(peer)) change_flags(peer, kPeerInNetwork, 0);
  return 0;
}

// ---- alias-map ----

int send_alias_map_cb(void* ctx, const uint8_t uuid[16], uint16_t alias, const char* name) {
  auto* out = static_cast<msg_context*>(ctx);
  char escaped[kNameFieldSize];
  if (escape_string(name != nullptr ? name : "", escaped, sizeof escaped) < 0) escaped[0] = '\0';
  const std::string text = uuid_text(uuid);
  if (_write_formatted_msg(out, "%36s 0x%04x \"%s\"\n", text.c_str(), alias, escaped) != 0) {
    OVLOG_ERR("failed sending alias-map entry to peer 0x%04x\n",
              out->peer != nullptr ? out->peer->alias : 0);
    return -1;
  }
  return 0;
}

int send_alias_map_msg(peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  peer_state* me = ovd->this_peer;
  OVLOG_DEBUG("sending FULL alias map.\n");
  unsigned count;
  uint64_t token;
  {
    std::lock_guard<std::mutex> g(ovd->alias_lock);
    count = static_cast<unsigned>(me->alias_map.size());
    token = me->alias_map_token;
  }
  if (_write_formatted_msg(out, "alias-map %u 0x%016llx\n", count, static_cast<ull>(token)) != 0) {
    OVLOG_ERR("failed sending alias-map header to peer 0x%04x\n", peer->alias);
    return -1;
  }
  if (peerdb_iterate_alias_map(ovd, send_alias_map_cb, out) != 0) {
    OVLOG_ERR("failed sending alias-map to peer 0x%04x\n", peer->alias);
    return -1;
  }
  out->has_item_updates = 1;
  if (_write_formatted_msg(out, "end-alias-map\n") != 0) {
    OVLOG_ERR("failed sending alias-map-end to peer 0x%04x\n", peer->alias);
    return -1;
  }
  change_flags(peer, 0, kPeerNeedsAliasMap);
  return 0;
}

int handle_alias_map(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  ovd_state* ovd = peer->daemon;
  if (check_parameters_for_cmd(3, 3, "alias-map", r) != 0) return -1;
  uint64_t count = 0;
  uint64_t token = 0;
  if (parse_line_u64(r->argv[1], UINT16_MAX, &count) != 0 ||
      parse_line_u64(r->argv[2], UINT64_MAX, &token) != 0) {
    OVLOG_ERR("bad alias-map header from peer 0x%04x\n", peer->alias);
    return -1;
  }
  bool same;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    same = peer->alias_map_token == token && peer->alias_map.size() == count;
  }
  // Aliases are never handed out again: a peer that proved nothing must not use them up.
  const bool trusted = peer_is_trusted(peer);
  if (!same && !trusted)
    OVLOG_DEBUG("reading the alias map of untrusted peer 0x%04x without taking it\n",
                peer->alias);
  const bool changed = !same && trusted;

  std::vector<alias_entry> entries;
  uint32_t lines = 0;
  for (;;) {
    if (lines == kMaxAliasMapEntries) {
      OVLOG_ERR("too many aliases (%d) from peer 0x%04x\n", static_cast<int>(lines), peer->alias);
      break;
    }
    if (msg_get_next_line(r) != 0) {
      OVLOG_ERR("failed reading\n");
      return -1;
    }
    const int end = at_end_marker(r, "end-alias-map");
    if (end < 0) return -1;
    if (end > 0) break;
    ++lines;
    if (check_parameters_for_cmd(3, 2, nullptr, r) != 0) return -1;
    if (!changed) continue;
    alias_entry e{};
    uint64_t remote = 0;
    if (parse_line_u64(r->argv[1], UINT16_MAX, &remote) != 0) {
      OVLOG_ERR("bad remote alias %s from peer 0x%04x\n", r->argv[1], peer->alias);
      return -1;
    }
    if (remote == 0) {
      OVLOG_ERR("nul remote alias for peer %s\n", r->argv[0]);
      return -1;
    }
    if (remote > count) {
      OVLOG_ERR("remote alias 0x%04x is greater than count 0x%04x\n",
                static_cast<unsigned>(remote), static_cast<unsigned>(count));
      return -1;
    }
    if (std::strlen(r->argv[0]) != 36 || uuid_parse(r->argv[0], e.uuid) != 0) {
      OVLOG_ERR("invalid peer uuid %s\n", r->argv[0]);
      return -1;
    }
    e.remote = static_cast<uint16_t>(remote);
    if (r->argc > 2) {
      e.name = r->argv[2];
    } else {
      char fallback[32];
      std::snprintf(fallback, sizeof fallback, "peer-0x%04x", peer->alias);
      e.name = fallback;
    }
    entries.push_back(std::move(e));
  }
  if (!changed) return 0;

  // The whole map was read and checked: only now is anything stored.
  change_flags(ovd->this_peer, kPeerShouldPush, 0);
  std::vector<uint16_t> map(count, 0);
  std::vector<uint16_t> locals(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (get_peer_id_for_uuid(ovd, entries[i].uuid, &locals[i], 1) != 0 || locals[i] == 0) {
      OVLOG_ERR("can't alias uuid %s\n", uuid_text(entries[i].uuid).c_str());
      return -1;
    }
  }
  if (peerdb_clear_alias_map(ovd, peer->alias) != 0) return -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const alias_entry& e = entries[i];
    if (peerdb_update_alias_map(ovd, peer->alias, e.uuid, e.remote, locals[i]) != 0) {
      OVLOG_ERR("can't update alias %s\n", uuid_text(e.uuid).c_str());
      return -1;
    }
    take_computer_name(ovd, e.uuid, e.name);
    map[e.remote - 1] = locals[i];
  }
  char text[512];
  describe_alias_map(text, sizeof text, map.data(), map.size());
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->alias_map = std::move(map);
    peer->alias_map_token = token;
  }
  OVLOG_DEBUG("updated peer 0x%04x's alias-map %s to rev-token 0x%016llx, count %u\n",
              peer->alias, text, static_cast<ull>(token), static_cast<unsigned>(count));
  iidb_flush(0, ovd);
  return 0;
}

int handle_alias_map_info(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  ovd_state* ovd = peer->daemon;
  if (check_parameters_for_cmd(3, 3, "alias-map-info", r) != 0) return -1;
  uint64_t count = 0;
  uint64_t token = 0;
  if (parse_line_u64(r->argv[1], UINT16_MAX, &count) != 0 ||
      parse_line_u64(r->argv[2], UINT64_MAX, &token) != 0) {
    OVLOG_ERR("bad alias-map-info from peer 0x%04x\n", peer->alias);
    return -1;
  }
  size_t own_count;
  uint64_t own_token;
  {
    std::lock_guard<std::mutex> g(ovd->alias_lock);
    own_count = ovd->this_peer->alias_map.size();
    own_token = ovd->this_peer->alias_map_token;
  }
  if (count == own_count && token == own_token) {
    OVLOG_DEBUG("peer 0x%04x acked our alias map token 0x%016llx\n", peer->alias,
                static_cast<ull>(token));
    change_flags(peer, kPeerAliasMapMatches, kPeerNeedsAliasMap);
  } else {
    OVLOG_DEBUG("peer 0x%04x has out-of-date alias map 0x%016llx of size %u\n", peer->alias,
                static_cast<ull>(token), static_cast<unsigned>(count));
    change_flags(peer, kPeerNeedsAliasMap, kPeerAliasMapMatches);
  }
  return 0;
}

// ---- knowledge ----

int send_collection_knowledge(const knowledge* kv, peer_state* peer, msg_context* out,
                              uint64_t collection_id, uint64_t rank, uint32_t collection_flags) {
  ovd_state* ovd = peer->daemon;
  uint64_t pending;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    pending = ovd->pending_change_id;
  }
  std::vector<uint64_t> entries;
  {
    std::lock_guard<std::mutex> g(*kv->lock);
    entries = kv->entries;
  }
  if (debug_on()) {
    char text[512];
    describe_knowledge(text, sizeof text, kv);
    OVLOG_DEBUG("sending collection knowledge %s, rank %llu, flags (%s) for collection "
                "0x%016llx to peer 0x%04x\n",
                text, static_cast<ull>(rank), collection_flags_text(collection_flags).c_str(),
                static_cast<ull>(collection_id), peer->alias);
  }
  const uint16_t own = ovd->this_peer->alias;
  int rc = _write_formatted_msg(out, "knowledge 0x%016llx %llu %u\n",
                                static_cast<ull>(collection_id), static_cast<ull>(rank),
                                collection_flags);
  for (size_t i = 0; rc == 0 && i < entries.size(); ++i) {
    uint64_t change = entries[i];
    if (pending != 0 && change_id_alias(change) == own && change >= pending) {
      OVLOG_DEBUG("capping local change id 0x%016llx to the pending change id 0x%016llx\n",
                  static_cast<ull>(change), static_cast<ull>(pending));
      change = pending - 1;
    }
    rc = _write_formatted_msg(out, "0x%016llx\n", static_cast<ull>(change));
  }
  if (rc == 0) rc = _write_formatted_msg(out, "end-knowledge\n");
  if (rc != 0) {
    OVLOG_ERR("failed sending knowledge-update to peer 0x%04x\n", peer->alias);
    return -1;
  }
  return 0;
}

int send_knowledge_update(peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  peer_state* me = ovd->this_peer;
  if (debug_on()) {
    char text[512];
    {
      std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
      describe_collection_knowledge(text, sizeof text, &me->col_knowledge);
    }
    std::lock_guard<std::mutex> g(peer->identities_lock);
    OVLOG_DEBUG("sending %s to peer 0x%04x with %u identities\n", text, peer->alias,
                static_cast<unsigned>(peer->identities.size()));
  }
  std::vector<collection_info*> listed;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    for (const auto& cl : ovd->collections) listed.push_back(cl.get());
  }
  bool resend = false;
  for (collection_info* cl : listed) {
    uint64_t id;
    uint32_t flags;
    std::string name;
    {
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      id = cl->id;
      flags = cl->flags;
      name = cl->name;
    }
    if (flags & kCollectionTombstone) {
      OVLOG_DEBUG("skipping collection %s (0x%016llx) because it's a tombstone.\n", name.c_str(),
                  static_cast<ull>(id));
      continue;
    }
    if (!(flags & kCollectionSyncEnabled)) {
      OVLOG_DEBUG("skipping collection %s (0x%016llx) because sync is disabled.\n", name.c_str(),
                  static_cast<ull>(id));
      continue;
    }
    identity proved;
    if (get_identity_from_peer_for_collection(peer, &proved, cl) != 1) continue;

    knowledge copy;
    uint64_t rank = 0;
    int inserted = 0;
    {
      std::lock_guard<std::mutex> g1(ovd->state_lock);
      std::lock_guard<std::mutex> g2(ovd->deferred_knowledge_lock);
      col_rank_entry* entry = get_local_rank_for_col(peer, id, 1, &inserted);
      knowledge_entry* ours = get_collection_knowledge(&me->col_knowledge, id, 1);
      if (entry == nullptr) return -1;
      bool empty = ours == nullptr;
      if (ours != nullptr) {
        std::lock_guard<std::mutex> kg(*ours->kv.lock);
        copy.entries = ours->kv.entries;
        empty = copy.entries.empty();
      }
      if (entry->sent_sync_request == kNeedsInitialSync || empty) {
        entry->sent_sync_request = kSentSyncRequestNone;
        resend = true;
        OVLOG_DEBUG("set sent-sync-request to 0 for new 0x%016llx on peer 0x%04x\n",
                    static_cast<ull>(id), peer->alias);
      } else {
        entry->sent_sync_request = kSentSyncRequestSent;
        OVLOG_DEBUG("set sent-sync-request to 1 for 0x%016llx on peer 0x%04x\n",
                    static_cast<ull>(id), peer->alias);
      }
      rank = entry->local_rank;
    }
    if (inserted) iidb_insert_collection_rank(ovd, peer->alias, id, 0);
    const int rc = send_collection_knowledge(&copy, peer, out, id, rank, flags);
    if (rc != 0) return rc;
  }
  if (resend) {
    bump_last_valid_local_rank(ovd);
    std::lock_guard<std::mutex> g(peer->lock);
    peer->flags |= kPeerMustSendMsg | kPeerSyncMeta;
    peer->sent_local_rank = ~0ULL;
  }
  return 0;
}

int handle_knowledge_update(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  ovd_state* ovd = peer->daemon;
  if (check_parameters_for_cmd(4, 3, "knowledge", r) != 0) return -1;
  uint64_t cl_id = 0;
  uint64_t rank = 0;
  uint64_t flags_word = 0;
  if (parse_line_u64(r->argv[1], UINT64_MAX, &cl_id) != 0 ||
      parse_line_u64(r->argv[2], UINT64_MAX, &rank) != 0 ||
      (r->argc > 3 && parse_line_u64(r->argv[3], UINT32_MAX, &flags_word) != 0)) {
    OVLOG_ERR("bad knowledge line from peer 0x%04x\n", peer->alias);
    return -1;
  }
  if (realias_id(peer, &cl_id) != 0) {
    OVLOG_ERR("can't realias cl-id 0x%016llx with peer 0x%04x's map\n", static_cast<ull>(cl_id),
              peer->alias);
    return -1;
  }
  const bool in_network = (peer_flags(peer) & kPeerInNetwork) != 0;
  uint32_t entry_flags = 0;
  {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    knowledge_entry* e = get_collection_knowledge(&peer->col_knowledge, cl_id, 1);
    if (e == nullptr) {
      OVLOG_ERR("can't get knowledge for cl-id 0x%016llx\n", static_cast<ull>(cl_id));
      return -1;
    }
    e->local_rank = rank;
    uint64_t floor = UINT64_MAX;
    for (const knowledge_entry& k : peer->col_knowledge.entries)
      floor = std::min(floor, k.local_rank);
    if (floor != UINT64_MAX) peer->known_local_rank = std::max(peer->known_local_rank, floor);
    if (r->argc > 3)
      e->flags = static_cast<uint32_t>(flags_word);
    else
      e->flags |= kEntrySyncEnabled;
    if (cl_id == 0 && in_network && !(e->flags & kEntrySyncEnabled)) {
      OVLOG_ERR("in-network peer 0x%04x turned off syncing on the default collection (0x%x).\n",
                peer->alias, e->flags);
      e->flags |= kEntrySyncEnabled;
    }
    entry_flags = e->flags;
  }
  if (iiproxy_active(ovd)) {
    OVLOG_DEBUG("Will call iiproxy_prepare_find_changes_in_local_range(%llu)\n",
                static_cast<ull>(rank));
    const sync_services& svc = sync_current_services();
    if (svc.prepare_find_changes_in_local_range(ovd, rank) != 0 || iiproxy_fetch_items(ovd, 0) != 0)
      return -1;
  }

  uint32_t count = 0;
  for (;;) {
    if (msg_get_next_line(r) != 0) {
      OVLOG_ERR("failed reading\n");
      return -1;
    }
    if (r->argc == 0) {
      // The end of the message: the dispatcher sees it too.
      r->push_back = true;
      break;
    }
    const int end = at_end_marker(r, "end-knowledge");
    if (end < 0) return -1;
    if (end > 0) break;
    if (count == kMaxKnowledgeEntries) {
      OVLOG_ERR("knowledge vector too large for cl-id 0x%016llx\n", static_cast<ull>(cl_id));
      return -1;
    }
    ++count;
    uint64_t change = 0;
    if (parse_line_u64(r->argv[0], UINT64_MAX, &change) != 0 || change == 0) {
      OVLOG_ERR("received invalid change-id in %s", __func__);
      return -1;
    }
    const uint64_t sent = change;
    if (realias_id(peer, &change) != 0) {
      OVLOG_ERR("can't realias change-id 0x%016llx with peer 0x%04x's map", static_cast<ull>(sent),
                peer->alias);
      return -1;
    }
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    knowledge_entry* e = get_collection_knowledge(&peer->col_knowledge, cl_id, 1);
    if (e == nullptr || update_knowledge(&e->kv, change) != 0) {
      OVLOG_ERR("failed adding 0x%016llx to peer 0x%04x's knowledge for collection 0x%016llx\n",
                static_cast<ull>(change), peer->alias, static_cast<ull>(cl_id));
      return -1;
    }
  }

  if (cl_id != 0) {
    collection_info* cl = nullptr;
    {
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      cl = collection_by_id(ovd, cl_id);
      if (cl != nullptr &&
          ((cl->flags & kCollectionTombstone) || !(cl->flags & kCollectionSyncEnabled)))
        cl = nullptr;
    }
    identity proved;
    if (cl != nullptr && get_identity_from_peer_for_collection(peer, &proved, cl) != 1) {
      std::lock_guard<std::mutex> g1(ovd->state_lock);
      std::lock_guard<std::mutex> g2(ovd->deferred_knowledge_lock);
      if (col_rank_entry* e = get_local_rank_for_col(peer, cl_id, 0)) {
        e->sent_sync_request = kNeedsInitialSync;
        OVLOG_DEBUG("set sent-sync-request to NEEDS_INITIAL_SYNC for collection 0x%016llx on "
                    "peer 0x%04x\n",
                    static_cast<ull>(cl_id), peer->alias);
      } else {
        OVLOG_DEBUG("no local-rank struct for col 0x%016llx on peer 0x%04x\n",
                    static_cast<ull>(cl_id), peer->alias);
      }
    }
  }
  if (debug_on()) {
    char text[512];
    uint64_t floor;
    {
      std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
      const knowledge_entry* e = get_collection_knowledge(&peer->col_knowledge, cl_id, 0);
      if (e != nullptr)
        describe_knowledge(text, sizeof text, &e->kv);
      else
        std::snprintf(text, sizeof text, "{}");
      floor = peer->known_local_rank;
    }
    OVLOG_DEBUG("updated peer 0x%04x's knowledge for collection 0x%016llx to %s acked-local-rank "
                "%llu (peer min %llu) flags 0x%x\n",
                peer->alias, static_cast<ull>(cl_id), text, static_cast<ull>(rank),
                static_cast<ull>(floor), entry_flags);
  }
  return 0;
}

}  // namespace ovd
