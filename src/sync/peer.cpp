/*
 * Keeps the daemon's list of peers and the 16-bit aliases that stand for their 16-byte uuids. A
 * lookup tries the list, then the db, and for an unknown uuid may hand out a new alias, which
 * other peers must then learn through the alias map. Ids received from a peer use that peer's own
 * alias numbers, and the realias functions rewrite them into local ones through the peer's map.
 * Separate locks guard the list, each peer's flags and name, alias creation and the daemon's
 * counters. The rest marks peers for resync, finds names to display, works out what a peer has
 * been sent, and saves or logs the records.
 */
#include "sync/peer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_savepoint.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "port/uuid.h"
#include "sync/collection.h"
#include "sync/id_counters.h"
#include "sync/peer_services.h"

namespace ovd {

namespace {

using ull = unsigned long long;

std::string uuid_text(const uint8_t* uuid) {
  char buf[40];
  uuid_unparse_upper(uuid, buf);
  return buf;
}

// A peer's alias is read under the list lock alone, without the peer's own lock.
peer_state* find_in_list(ovd_state* ovd, uint16_t alias) {
  std::lock_guard<std::mutex> g(ovd->peer_list_lock);
  for (peer_state* p = ovd->peer_list_head; p != nullptr; p = p->next)
    if (p->alias == alias) return p;
  return nullptr;
}

// The caller holds peer_list_lock. peer_records owns the record while the list links plain
// pointers to it, so the address is taken before the move empties the owner.
void append_locked(ovd_state* ovd, peer_state_ptr peer) {
  peer_state* p = peer.get();
  ovd->peer_records.push_back(std::move(peer));
  if (ovd->peer_list_tail != nullptr)
    ovd->peer_list_tail->next = p;
  else
    ovd->peer_list_head = p;
  ovd->peer_list_tail = p;
}

// Clearing comes before setting, so a bit named in both masks ends up set.
void set_flags(peer_state* p, uint64_t set, uint64_t clear, bool resync_rank) {
  std::lock_guard<std::mutex> g(p->lock);
  p->flags = (p->flags & ~clear) | set;
  if (resync_rank) p->sent_local_rank = ~0ULL;
}

// Takes state_lock itself, so it must not be called with that lock held.
void signal_daemon(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  signal_flusher_locked(ovd);
}

// The writes of a new alias, kept together: its alias row, its peer row and the mark that every
// remote peer needs the alias map again. 0, or -1 with none of them kept.
int store_new_alias(ovd_state* ovd, const uint8_t* uuid, uint16_t alias, bool mark_peers) {
  const peer_services& svc = peer_current_services();
  // The guard holds the db lock for the whole group, hence IIDB_LOCK_HELD in the calls below.
  iidb_lock_guard g(ovd, 0);
  iidb_write_group group(ovd);
  if (!group.ok()) return -1;
  // The first failure skips the remaining writes and drops those already made, so no alias row is
  // left without its peer row.
  if (svc.insert_alias(ovd, uuid, alias, IIDB_LOCK_HELD) != 0 ||
      svc.insert_peer(ovd, alias, IIDB_LOCK_HELD) != 0 ||
      (mark_peers && svc.add_flags_to_all_peers(ovd, IIDB_LOCK_HELD) != 0)) {
    group.drop();
    return -1;
  }
  return group.keep();
}

}  // namespace

void peer_state_deleter::operator()(peer_state* peer) const noexcept { free_peer_state(peer); }

peer_state_ptr create_peer_state(ovd_state* ovd) {
  try {
    peer_state_ptr peer(new peer_state);
    // The back pointer lets functions that are given just a peer, such as realias_peer_id and
    // set_computer_name, reach the daemon.
    peer->daemon = ovd;
    return peer;
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("calloc failed (%s)\n", std::strerror(ENOMEM));
    return nullptr;
  }
}

void free_peer_state(peer_state* peer) {
  if (peer == nullptr) return;
  free_peer_identities(peer);
  // A plain unique_ptr is used because peer_state_ptr's deleter calls this function and would
  // recurse. The identities are freed first, while the record still exists.
  std::unique_ptr<peer_state> owned(peer);
}

peer_state* append_peer(ovd_state* ovd, peer_state_ptr peer) {
  peer_state* p = peer.get();
  std::lock_guard<std::mutex> g(ovd->peer_list_lock);
  append_locked(ovd, std::move(peer));
  return p;
}

// Walks use first_peer and next_peer, which hold the list lock for one pointer read each. The loop
// body may thus take other locks or call the db, and it also meets peers appended behind it
// meanwhile.
peer_state* first_peer(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->peer_list_lock);
  return ovd->peer_list_head;
}

peer_state* next_peer(ovd_state* ovd, peer_state* peer) {
  std::lock_guard<std::mutex> g(ovd->peer_list_lock);
  return peer->next;
}

peer_state* find_server_peer(ovd_state* ovd) {
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    // Flags change under the peer's own lock, so it is taken for each test and released before
    // moving on.
    std::lock_guard<std::mutex> g(p->lock);
    if (p->flags & kPeerNimbrel) return p;
  }
  return nullptr;
}

// ---- Aliases ----

int get_peer_id_for_uuid(ovd_state* ovd, const uint8_t* uuid, uint16_t* alias, int create) {
  *alias = 0;
  if (uuid == nullptr) {
    OVLOG_ERR("null uuid\n");
    return -1;
  }
  // The list answers without touching the db for peers already loaded.
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (std::memcmp(p->uuid, uuid, 16) == 0) {
      *alias = p->alias;
      return 0;
    }
  }
  const peer_services& svc = peer_current_services();
  uint16_t found = 0;
  int rc = svc.select_alias(ovd, uuid, &found);
  if (rc < 0) return -1;
  if (rc == 0 && found != 0) {
    *alias = found;
    return 0;
  }
  // Not found and not asked to create is still success, with *alias left at 0, so callers must
  // test the alias as well as the result.
  if (!create) return 0;

  std::unique_lock<std::mutex> al(ovd->alias_lock);
  // Another thread may have created the alias between the first query and taking alias_lock.
  // Asking again under the lock keeps one uuid from getting two aliases.
  rc = svc.select_alias(ovd, uuid, &found);
  if (rc < 0) return -1;
  if (rc == 0 && found != 0) {
    OVLOG_DEBUG("found in db on the second check\n");
    *alias = found;
    return 0;
  }
  if (ovd->max_peer_id == kMaxPeerAlias) {
    OVLOG_ERR("used up all the aliases\n");
    return -1;
  }
  // Aliases are handed out in sequence: with max_peer_id 4 the new one is 5. max_peer_id itself is
  // raised only after the rows are stored.
  const uint16_t fresh = static_cast<uint16_t>(ovd->max_peer_id + 1);
  if (iidb_begin_txn(ovd, "peerdb-insert") != 0) return -1;
  OVLOG_DEBUG("created alias 0x%04x for uuid %s\n", fresh, uuid_text(uuid).c_str());
  // While this_peer is not set there is no own map to extend and no remote peer to notify, so
  // those steps and the saving of local state are skipped.
  peer_state* me = ovd->this_peer;
  if (store_new_alias(ovd, uuid, fresh, me != nullptr) != 0) {
    // Nothing of the alias was kept, so the number is handed out again next time.
    iidb_end_txn(ovd, "peerdb-insert");
    return -1;
  }
  ovd->max_peer_id = fresh;
  if (me != nullptr) {
    const uint64_t token = next_change_id(ovd);
    // The map is indexed by alias - 1, so the aliases must be appended in order without gaps. The
    // new token goes with the changed map.
    me->alias_map.push_back(fresh);
    me->alias_map_token = token;
    for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
      // Each remote peer's copy of the map is now out of date: the matching mark is cleared and a
      // metadata sync carrying the map is requested.
      if (p != me) set_flags(p, kPeerSyncMeta | kPeerNeedsAliasMap, kPeerAliasMapMatches, false);
    }
  }
  // Copied while alias_lock is still held, since another thread may raise max_peer_id once it is
  // released.
  const uint16_t highest = ovd->max_peer_id;
  al.unlock();
  if (me != nullptr) {
    uint64_t max_id, max_rank;
    {
      // Id and rank are read under one hold of state_lock, so the saved pair belongs together.
      std::lock_guard<std::mutex> g(ovd->state_lock);
      max_id = ovd->max_change_id;
      max_rank = ovd->max_local_rank;
    }
    svc.save_local_state(ovd, ovd->max_event_id, max_id, max_rank, highest);
  }
  iidb_end_txn(ovd, "peerdb-insert");
  *alias = fresh;
  return 0;
}

int get_peer_for_peer_id(ovd_state* ovd, uint16_t alias, peer_state** out) {
  *out = find_in_list(ovd, alias);
  if (*out != nullptr) return 0;
  peer_state_ptr rec;
  // The db is read without the list lock, so a slow query does not block other users of the list;
  // the price is the second search below.
  if (peer_current_services().select_peer(ovd, alias, &rec, 0) != 0 || !rec) return -1;
  rec->daemon = ovd;
  peer_state* me = ovd->this_peer;
  if (me != nullptr) {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->flags |= kPeerSyncMeta | kPeerDisconnected;
    // The lower uuid acts as server and the higher as client. Both ends compare the same two
    // values, so they reach opposite roles without negotiating. Equal uuids leave the loaded flag
    // as it was.
    const int order = std::memcmp(rec->uuid, me->uuid, 16);
    if (order < 0) {
      OVLOG_DEBUG("setting peer 0x%04x to be a server\n", alias);
      rec->flags |= kPeerServer;
    } else if (order > 0) {
      OVLOG_DEBUG("setting peer 0x%04x to be a client\n", alias);
      rec->flags &= ~kPeerServer;
    }
  }
  peer_state_ptr lost;
  {
    std::lock_guard<std::mutex> g(ovd->peer_list_lock);
    // Another thread may have appended the same alias while the db was read. Its record then wins
    // and ours is discarded, so an alias has one record in the list.
    for (peer_state* p = ovd->peer_list_head; p != nullptr; p = p->next) {
      if (p->alias == alias) *out = p;
    }
    if (*out == nullptr) {
      *out = rec.get();
      append_locked(ovd, std::move(rec));
    } else {
      lost = std::move(rec);  // freed once the list is released
    }
  }
  return 0;
}

int get_peer_for_uuid(ovd_state* ovd, const uint8_t* uuid, peer_state** out, int create) {
  *out = nullptr;
  if (uuid == nullptr) return -1;
  uint16_t alias = 0;
  // Alias 0 means unknown and not created, which is a failure here because there is no peer to
  // return.
  if (get_peer_id_for_uuid(ovd, uuid, &alias, create) != 0 || alias == 0) return -1;
  return get_peer_for_peer_id(ovd, alias, out);
}

int get_uuid_for_peer_id(ovd_state* ovd, uint16_t alias, uint8_t uuid[16]) {
  if (peer_state* p = find_in_list(ovd, alias)) {
    std::memcpy(uuid, p->uuid, 16);
    return 0;
  }
  const uint16_t own = ovd->this_peer != nullptr ? ovd->this_peer->alias : 1;
  // The second argument says whose numbering the alias belongs to: here the local one, while
  // realias_peer_id passes the remote peer's alias.
  return peer_current_services().select_uuid(ovd, own, alias, uuid, 0) == 0 ? 0 : -1;
}

// ---- Resync marks ----

void request_server_metadata_sync(ovd_state* ovd) {
  peer_state* cloud = find_server_peer(ovd);
  if (cloud == nullptr) return;
  {
    // The peer's lock is released before state_lock is taken, so the two are not nested.
    // check_for_ftrs is set under state_lock, together with the signal.
    std::lock_guard<std::mutex> g(cloud->lock);
    cloud->flags |= kPeerSyncMeta;
    cloud->sent_local_rank = 0;
  }
  std::lock_guard<std::mutex> g(ovd->state_lock);
  cloud->check_for_ftrs = 1;
  signal_flusher_locked(ovd);
}

// Only sets the marks: unlike mark_all_peers_for_resync, it does not signal the flusher.
void mark_peers_for_resync(peer_state* const* peers, size_t count) {
  for (size_t i = 0; i < count; ++i)
    set_flags(peers[i], kPeerSyncMeta | kPeerSyncScheduled | kPeerMustSendMsg, 0, true);
}

void mark_all_peers_for_resync(ovd_state* ovd) {
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    // This device has a record in the same list and is left out, as it does not sync with itself.
    if (p != ovd->this_peer) set_flags(p, kPeerSyncMeta | kPeerMustSendMsg, 0, true);
  }
  signal_daemon(ovd);
}

// ---- Names ----

void set_computer_name(peer_state* peer, const char* name) {
  if (name == nullptr) return;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    // An unchanged name ends here, which spares the db write below.
    if (peer->computer_name && *peer->computer_name == name) return;
    if (peer->computer_name) {
      OVLOG_DEBUG("changing computer_name for 0x%04x from %s to %s\n", peer->alias,
                  peer->computer_name->c_str(), name);
    } else if (!(peer->flags & kPeerDisconnected)) {
      // Name and connection can come in either order. If the name comes second, the line is logged
      // here; if the connection does, mark_peer_connected logs it.
      OVLOG(omnivel::kLogFacilityDownloads, omnivel::kLogInfo, "connected to '%s'\n", name);
      OVLOG_DEBUG("connected to '%s'\n", name);
    }
    try {
      peer->computer_name = name;
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
      // Returning here also skips the db, so a name that could not be kept in memory is not stored
      // either.
      return;
    }
  }
  // The db is written after the peer's lock is released, so other users of the peer do not wait
  // for it.
  peer_current_services().set_peer_name(peer->daemon, peer->uuid, name);
}

uint64_t peer_flags(peer_state* peer) {
  if (peer == nullptr) return 0;
  std::lock_guard<std::mutex> g(peer->lock);
  return peer->flags;
}

void mark_peer_connected(peer_state* peer) {
  std::lock_guard<std::mutex> g(peer->lock);
  peer->flags &= ~kPeerDisconnected;
  if (peer->computer_name) OVLOG_DEBUG("connected to '%s'\n", peer->computer_name->c_str());
}

int user_display_name_for_peer(peer_state* peer, char* buf, size_t size) {
  {
    std::lock_guard<std::mutex> g(peer->identities_lock);
    for (const identity& id : peer->identities) {
      const char* form = id.type == kIdentityPassword      ? "Ad-Hoc:%s"
                         : id.type == kIdentityCertificate ? "Cert:%s"
                                                           : nullptr;
      // The first password or certificate identity decides; other types are passed over. As with
      // snprintf, the result is the full length of the text and may exceed what fitted in buf.
      if (form != nullptr) return std::snprintf(buf, size, form, id.name().c_str());
    }
  }
  OVLOG_ERR("couldn't find a user display name for peer 0x%04x\n", peer->alias);
  return -1;
}

void get_computer_name_for_item(ovd_state* ovd, const item_info* ii, char* buf, size_t size) {
  auto copy = [&](const std::string& name) {
    if (size == 0) return;
    std::snprintf(buf, size, "%s", name.c_str());
  };
  // Ordered by preference: the last editor first, then the owner, then the devices whose aliases
  // appear in the item's ids.
  const uint16_t candidates[] = {
      change_id_alias(ii->last_editor_id), ii->owner_id,
      change_id_alias(ii->change_id),      change_id_alias(ii->item_id),
      change_id_alias(ii->hardlink_id),    change_id_alias(ii->parent_id),
      change_id_alias(ii->root_id)};
  const uint16_t own = ovd->this_peer != nullptr ? ovd->this_peer->alias : 0;
  for (size_t i = 0; i < std::size(candidates); ++i) {
    const uint16_t a = candidates[i];
    // Skips unset aliases and those already tried, which would only fail again. Aliases 2, 2, 0, 3
    // lead to lookups of 2 and 3.
    if (a == 0 || std::find(candidates, candidates + i, a) != candidates + i) continue;
    if (a == own) {
      // The own name comes from the daemon, not from a peer record. With this_peer unset own is 0,
      // which no alias reaching this test can equal.
      copy(ovd->computer_name);
      return;
    }
    peer_state* p = nullptr;
    if (get_peer_for_peer_id(ovd, a, &p) != 0) {
      OVLOG_ERR("failed to get peer by peer-id 0x%04x\n", a);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(p->lock);
      if (p->computer_name) {
        copy(*p->computer_name);
        return;
      }
    }
    // The record in memory has no name, so the stored one is tried before going on to the next
    // candidate.
    if (size > 0 && peer_current_services().get_peer_name(ovd, p->uuid, buf, size, 0) == 0) {
      buf[size - 1] = '\0';
      return;
    }
    OVLOG_DEBUG("failed to get computer name for peer-id 0x%04x\n", a);
  }
  OVLOG_ERR("can't find computer name for item 0x%016llx\n", static_cast<ull>(ii->item_id));
  // When no candidate gives a name, this device's own name is used so that the caller still has
  // something to show.
  copy(ovd->computer_name);
}

// ---- Remap entries ----

int add_remap_entry(peer_state* peer, uint64_t old_id, uint64_t new_id) {
  if (peer->remap_entries.size() >= static_cast<size_t>(peer->remap_capacity)) {
    const int32_t cap = peer->remap_capacity;
    // Capacity starts at 64 and doubles up to 2048, then grows by 1024 at a time: 64, 128, and
    // later 1024, 2048, 3072. Reserving first means the push_back below does not need to allocate.
    const int32_t grown = cap == 0 ? 64 : cap + std::min<int32_t>(cap, 1024);
    try {
      peer->remap_entries.reserve(static_cast<size_t>(grown));
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("realloc failed (%s)\n", std::strerror(ENOMEM));
      return ENOMEM;
    }
    peer->remap_capacity = grown;
  }
  peer->remap_entries.push_back({old_id, new_id});
  return 0;
}

void remap_item_ids(ovd_state* ovd, peer_state* peer, int write, item_info* ii) {
  uint64_t written = 0;
  // Entries apply in the order they were added and each sees the result of the one before: A to B
  // followed by B to C turns A into C.
  for (const remap_entry& e : peer->remap_entries) {
    const uint64_t from = e.old_id;
    const uint64_t to = e.new_id;
    // An item in this state keeps its own id, but its references to other items are still remapped
    // below.
    if (!(ii->state & kStateDeadIdmatch) && ii->item_id == from) {
      OVLOG_DEBUG("remapped item-id 0x%016llx -> 0x%016llx\n", static_cast<ull>(from),
                  static_cast<ull>(to));
      ii->item_id = to;
    }
    struct {
      uint64_t* field;
      const char* name;
      // The bit marks a column to write. Fields with 0 change in memory and do not cause a db
      // update by themselves.
      uint64_t write_bit;
    } const refs[] = {{&ii->parent_id, "parent-id", kFieldParentId},
                      {&ii->root_id, "root-id", kFieldRootId},
                      {&ii->hardlink_id, "original-id", 0},
                      {&ii->pkg_root_id, "pkg-root-id", 0}};
    for (const auto& r : refs) {
      if (*r.field != from) continue;
      OVLOG_DEBUG("remapped %s 0x%016llx -> 0x%016llx for item id 0x%016llx\n", r.name,
                  static_cast<ull>(from), static_cast<ull>(to), static_cast<ull>(ii->item_id));
      *r.field = to;
      written |= r.write_bit;
    }
    replace_collection_membership(ii, from, to);
  }
  // One update after all entries, so an item hit by several of them is written once, with its
  // final ids.
  if (write && written != 0) iidb_update_item(ovd, ii, written, 0);
}

// ---- Realiasing ----

int realias_peer_id(peer_state* peer, uint16_t* alias) {
  const uint16_t remote = *alias;
  // 0 means no alias and needs no translation.
  if (remote == 0) return 0;
  if (remote > peer->alias_map.size()) {
    OVLOG_ERR("can't realias 0x%04x from peer 0x%04x (count:%u; token:0x%016llx)\n", remote,
              peer->alias, static_cast<unsigned>(peer->alias_map.size()),
              static_cast<ull>(peer->alias_map_token));
    return -1;
  }
  // The map is 1-based: the peer's alias 3 is found at index 2. An entry of 0 has not been
  // resolved yet.
  uint16_t local = peer->alias_map[remote - 1];
  if (local == 0) {
    uint8_t uuid[16];
    if (peer_current_services().select_uuid(peer->daemon, peer->alias, remote, uuid, 0) != 0) {
      OVLOG_ERR("can't find uuid for alias 0x%04x\n", remote);
      return -1;
    }
    // The uuid links the two numberings: the peer's alias gives the uuid, and the uuid gives a
    // local alias, created if this device has never met that peer. The result goes into the map,
    // so later ids with this alias skip the db.
    if (get_peer_id_for_uuid(peer->daemon, uuid, &local, 1) != 0 || local == 0) {
      OVLOG_ERR("can't find peer-id for alias 0x%04x\n", remote);
      return -1;
    }
    peer->alias_map[remote - 1] = local;
  }
  *alias = local;
  return 0;
}

int realias_id(peer_state* peer, uint64_t* id) {
  uint16_t alias = change_id_alias(*id);
  // An id without alias, such as 0 for an unset field, is left as it is.
  if (alias == 0) return 0;
  if (realias_peer_id(peer, &alias) != 0) return -1;
  *id = (static_cast<uint64_t>(alias) << 48) | change_id_counter(*id);
  // Only the top 16 bits change: if the peer's alias 3 maps to 7, 0x0003000000000010 becomes
  // 0x0007000000000010.
  return 0;
}

int realias_item_info(peer_state* peer, item_info* ii) {
  // A failure does not stop the work, so after -1 the item holds a mix of local and remote ids and
  // must not be used as either. Nor may an item pass through twice, because its local aliases
  // would be taken for the peer's.
  bool failed = false;
  for (uint64_t* field : {&ii->item_id, &ii->change_id, &ii->parent_id, &ii->root_id,
                          &ii->pkg_root_id, &ii->hardlink_id}) {
    if (realias_id(peer, field) != 0) failed = true;
  }
  if (realias_peer_id(peer, &ii->owner_id) != 0) failed = true;
  if (realias_id(peer, &ii->last_editor_id) != 0) failed = true;
  if (!failed) return 0;
  char map[512];
  describe_alias_map(map, sizeof map, peer->alias_map.data(), peer->alias_map.size());
  OVLOG_ERR("can't realias item 0x%016llx with peer 0x%04x's map %s\n",
            static_cast<ull>(ii->item_id), peer->alias, map);
  return -1;
}

int realias_memberships(peer_state* peer, item_info* ii) {
  const uint32_t total = item_membership_total(ii);
  // A single membership is stored in the item itself; two or more are in the array.
  uint64_t* ids = total == 1 ? &ii->membership : (total > 1 ? ii->membership_array : nullptr);
  if (ids == nullptr) return 0;
  int rc = 0;
  for (uint32_t i = 0; i < total; ++i) {
    if (realias_id(peer, &ids[i]) != 0) rc = -1;
  }
  const uint32_t pos = ii->pos_membership_count;
  // New aliases can change the order: ids of aliases 2 and 3 mapped to 9 and 4 now descend.
  // Positive and negative memberships are separate runs, so each is sorted on its own and none
  // crosses the boundary at pos.
  if (pos > 1) std::sort(ids, ids + pos);
  if (total - pos > 1) std::sort(ids + pos, ids + total);
  return rc;
}

int describe_alias_map(char* buf, size_t size, const uint16_t* map, size_t count) {
  desc_out out(buf, size);
  out.put("[");
  // Prints the 1-based aliases, as in "[1->1, 2->5]", and stops early once the buffer is full.
  for (size_t i = 0; i < count && !out.full(); ++i)
    out.putf(i == 0 ? "%d->%d" : ", %d->%d", static_cast<int>(i + 1), map[i]);
  out.put("]");
  return out.finish(false);
}

// ---- What was sent ----

uint64_t latest_local_rank_sent_to_peer(peer_state* peer, int* knows_all) {
  ovd_state* ovd = peer->daemon;
  peer_state* me = ovd->this_peer;
  // The pairs are copied out so that deferred_knowledge_lock is free again before collections_lock
  // is taken in the loop; the two are not held together here.
  std::vector<std::pair<uint64_t, uint64_t>> sent;  // collection id, local rank
  {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    for (const knowledge_entry& e : peer->col_knowledge.entries)
      sent.emplace_back(e.collection_id, e.local_rank);
  }
  *knows_all = sent.empty() ? 0 : 1;
  const bool in_network = peer_in_network(peer);
  uint64_t result = ~0ULL;
  for (const auto& [cl_id, rank] : sent) {
    // The default collection counts only for peers in the network.
    if (cl_id == 0 && !in_network) continue;
    const char* why = nullptr;
    {
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      const collection_info* cl = collection_by_id(ovd, cl_id);
      if (cl == nullptr)
        why = "we don't know about it";
      else if (!(cl->flags & kCollectionSyncEnabled))
        why = "it is not enabled for sync locally";
    }
    if (why != nullptr) {
      OVLOG_DEBUG("ignoring collection 0x%016llx because %s\n", static_cast<ull>(cl_id), why);
      continue;
    }
    // The smallest rank wins, since only up to there has every counted collection been sent: ranks
    // 40 and 25 give 25.
    result = std::min(result, rank);
    if (*knows_all && me != nullptr && me != peer) {
      std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
      // Both entries are looked up afresh, because the sets may have grown since the copy and
      // pointers into them hold only under the lock.
      const knowledge_entry* mine = get_collection_knowledge(&me->col_knowledge, cl_id, 0);
      const knowledge_entry* theirs = get_collection_knowledge(&peer->col_knowledge, cl_id, 0);
      // One collection in which this device knows something the peer lacks is enough to clear
      // knows_all; the comparison is then skipped for the rest, while the minimum is still
      // computed.
      if (mine != nullptr && (theirs == nullptr || !knowledge_is_contained(&theirs->kv, &mine->kv)))
        *knows_all = 0;
    }
  }
  // ~0 here means that no collection counted. It becomes 0, and a peer with rank 0 is never
  // reported as knowing everything.
  if (result == ~0ULL) result = 0;
  if (result == 0) *knows_all = 0;
  std::lock_guard<std::mutex> g(ovd->state_lock);
  // Pending local changes may not be in this device's knowledge yet, so the comparison above could
  // not see them.
  if (*knows_all && (ovd->pending_local_rank != 0 || ovd->pending_change_id != 0)) {
    OVLOG_DEBUG("peer 0x%04x would know everything except that we've got pending local changes "
                "(%lld / 0x%016llx)\n",
                peer->alias, static_cast<long long>(ovd->pending_local_rank),
                static_cast<ull>(ovd->pending_change_id));
    *knows_all = 0;
  }
  return result;
}

// ---- Saving and the log ----

void save_peer_state(ovd_state* ovd) {
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (debug_on()) {
      char flags[512];
      describe_peer_flags(flags, sizeof flags, p->flags);
      OVLOG_DEBUG("saving peer-id:0x%04x flags:(%s)\n", p->alias, flags);
    }
    // A failed save is logged and the walk goes on, so one bad record does not keep the others
    // from being stored.
    if (peer_current_services().update_knowledge(ovd, p) != 0)
      OVLOG_ERR("was not able to add/update peer-id 0x%04x in the peerdb!\n", p->alias);
  }
}

void debug_print_peer_state(ovd_state* ovd) {
  // Checked first, so that nothing is formatted or locked when debug logging is off.
  if (!debug_on()) return;
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    char flags[512];
    char map[512];
    describe_peer_flags(flags, sizeof flags, p->flags);
    describe_alias_map(map, sizeof map, p->alias_map.data(), p->alias_map.size());
    const std::string name = p->computer_name.value_or("");
    OVLOG_DEBUG("peer %p:\n\tuuid: %s\n\tid: 0x%04x\n\tcomputer name: \"%s\"\n\tflags: %s\n"
                "\talias-map: %s\n",
                static_cast<void*>(p), uuid_text(p->uuid).c_str(), p->alias, name.c_str(), flags,
                map);
    std::lock_guard<std::mutex> g(p->identities_lock);
    for (size_t i = 0; i < p->identities.size(); ++i) {
      const identity& id = p->identities[i];
      OVLOG_DEBUG("\tid %u: '%s' type %u rights %x\n", static_cast<unsigned>(i),
                  id.name().c_str(), id.type, id.rights);
    }
  }
}

}  // namespace ovd
