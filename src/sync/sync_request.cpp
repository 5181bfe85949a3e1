/*
 * Composes the outgoing half of a sync exchange. send_sync_request writes the headers when due,
 * then knowledge and changed items, then the local rank that covers them, and decides whether the
 * message needs sending. The items come from a walk over a range of local ranks:
 * filter_item_update asks decide about each and sends it plain, as a tombstone or as a package
 * with its contents. Knowledge is deferred from the moment the upper rank is taken until
 * send_any_updates ends, so start and stop must stay paired. handle_local_rank is the receiving
 * end of the closing line.
 */
#include "sync/sync_request.h"

#include <cstring>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/ovd_files.h"
#include "sync/collection.h"
#include "sync/http_shared.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/item_update.h"
#include "sync/knowledge.h"
#include "sync/msg_io.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "sync/sync_services.h"
#include "tracking/checksum.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Bit of a peer's knowledge entry flags: the peer syncs the collection.
constexpr uint32_t kPeerEntrySyncEnabled = 0x8;


// Clears and sets in one locked step, so no other thread sees the state between. A bit given in
// both masks ends up set.
void set_flags(peer_state* peer, uint64_t set, uint64_t clear = 0) {
  std::lock_guard<std::mutex> g(peer->lock);
  peer->flags = (peer->flags & ~clear) | set;
}

bool deferring(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->deferring_knowledge != 0;
}

std::string flags_text(uint64_t flags) {
  char buf[512];
  describe_peer_flags(buf, sizeof buf, flags);
  return buf;
}

// Identities are due until they were sent, and again when ours changed or the peer has new ones.
bool identities_due(uint64_t flags) {
  return !(flags & kPeerSentIdentities) ||
         (flags & (kPeerResendIdentities | kPeerHasNewIdentities)) != 0;
}

// The identities have their own lock, so this must not be folded into a block that reads the flags
// under peer->lock.
bool has_identities(peer_state* peer) {
  std::lock_guard<std::mutex> g(peer->identities_lock);
  return !peer->identities.empty();
}

std::string checksum_text(const uint8_t checksum[kChecksumBytes]) {
  char buf[2 * kChecksumBytes + 8];
  describe_checksum(buf, sizeof buf, checksum);
  return buf;
}

// What the peer's knowledge entry for a collection says, copied while the set is locked (its
// entries move when it grows).
struct entry_view {
  // Tells a missing entry from one whose flags and change are 0: a missing one skips the
  // collection, while the other is still weighed.
  bool found = false;
  uint32_t flags = 0;
  uint64_t known = 0;  // the entry's change for the alias of the item's change
};

// The change is looked up for the alias that made the item's latest change, since counters can be
// compared only within one alias.
entry_view peer_entry(ovd_state* ovd, peer_state* peer, uint64_t cl_id, uint64_t change_id) {
  entry_view v;
  std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
  const knowledge_entry* e = get_collection_knowledge(&peer->col_knowledge, cl_id, 0);
  if (e == nullptr) return v;
  v.found = true;
  v.flags = e->flags;
  v.known = knowledge_change_for_alias(change_id_alias(change_id), &e->kv);
  return v;
}

// A tombstone is sent when the item was removed from the collection that carries it, and holds no
// more than send_tombstone copies.
enum class verdict { drop, send, tombstone };

// Which collection of the item, if any, carries it to the peer.
verdict decide(item_filter_ctx* ctx, const item_info* ii, bool in_network) {
  // The item's collections are tried in order, and the first one that passes the tests for both
  // sides settles the verdict; the later ones are not consulted. A collection that fails a test is
  // passed over, and when none is left the item is dropped.
  ovd_state* ovd = ctx->ovd;
  peer_state* peer = ctx->peer;
  const bool weak = (ii->state & kStateWeakPkg) != 0;
  const uint32_t added = ii->pos_membership_count;
  const uint32_t total = item_membership_total(ii);

  // An item in no collection goes to peers of this network on their knowledge alone. Removed
  // memberships do not matter here, because such a peer gets the item itself.
  if (added == 0 && in_network) {
    // A weak package is sent even when the peer knows its root's change, because the members are
    // filtered one by one and may hold changes the peer lacks.
    if (weak) return verdict::send;
    if (peer_knowledge_includes(peer, ii, kKnowsChangeId)) {
      OVLOG_DEBUG("discarding item 0x%016llx because peer 0x%04x knowns change-id 0x%016llx\n",
                  static_cast<ull>(ii->item_id), peer->alias, static_cast<ull>(ii->change_id));
      return verdict::drop;
    }
    return verdict::send;
  }
  // Past the branch above, a total of 0 can only belong to a peer outside the network, and such a
  // peer receives items through collections alone.
  if (total == 0) {
    OVLOG_DEBUG("skipping item 0x%016llx because peer 0x%04x is out of network\n",
                static_cast<ull>(ii->item_id), peer->alias);
    return verdict::drop;
  }
  const uint64_t* ids = item_membership_ids(ii);
  if (ids == nullptr) return verdict::drop;
  for (uint32_t i = 0; i < total; ++i) {
    const uint64_t cl_id = ids[i];
    // The ids list the current memberships first and the removed ones after them. With added 2 and
    // total 3, indexes 0 and 1 are current and index 2 is a removal.
    const bool removed = i >= added;
    // Copied before collections_lock is taken, so the knowledge lock and the collections lock are
    // not held together here.
    const entry_view e = peer_entry(ovd, peer, cl_id, ii->change_id);
    if (!e.found) continue;
    collection_info* cl = nullptr;
    bool usable = true;
    {
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      cl = collection_by_id(ovd, cl_id);
      // A collection unknown here leaves usable true: a peer of this network is then judged by its
      // own entry, while one from outside is turned away below for want of an identity.
      if (cl != nullptr) {
        if (cl->flags & kCollectionTombstone)
          OVLOG_DEBUG("skipping collection %s (0x%016llx) because it's a tombstone.\n",
                      cl->name.c_str(), static_cast<ull>(cl_id));
        if ((cl->flags & kCollectionTombstone) || !(cl->flags & kCollectionSyncEnabled)) {
          OVLOG_DEBUG("collection 0x%016llx not enabled for syncing locally.  skipping "
                      "0x%016llx.\n",
                      static_cast<ull>(cl_id), static_cast<ull>(ii->item_id));
          usable = false;
        }
      }
    }
    if (!usable) continue;
    // A peer of another network names collections in its own knowledge; only an identity it
    // proved and that is a member lets an item through.
    if (!in_network) {
      identity proved;
      if (cl == nullptr || get_identity_from_peer_for_collection(peer, &proved, cl) != 1) {
        OVLOG_DEBUG("peer 0x%04x holds no identity in collection 0x%016llx; not sending "
                    "0x%016llx through it\n",
                    peer->alias, static_cast<ull>(cl_id), static_cast<ull>(ii->item_id));
        continue;
      }
    }
    // Both sides must sync the collection: the local flag was tested above, and this is the peer's
    // own setting from its knowledge entry.
    if (!(e.flags & kPeerEntrySyncEnabled)) {
      OVLOG_DEBUG("peer 0x%04x disabled syncing collection 0x%016llx (ck %p ck flags: 0x%0x "
                  "item 0x%016llx)\n",
                  peer->alias, static_cast<ull>(cl_id), static_cast<const void*>(cl), e.flags,
                  static_cast<ull>(ii->item_id));
      continue;
    }
    if (weak) return verdict::send;
    // The peer knows the change when its counter for the same alias has reached it. With the item
    // at counter 12, a peer at 12 or more drops it and a peer at 11 gets it.
    if (change_id_counter(ii->change_id) <= change_id_counter(e.known)) {
      OVLOG_DEBUG("discarding item 0x%016llx because peer 0x%04x knowns change-id 0x%016llx in "
                  "collection 0x%016llx\n",
                  static_cast<ull>(ii->item_id), peer->alias, static_cast<ull>(ii->change_id),
                  static_cast<ull>(cl_id));
      return verdict::drop;
    }
    if (removed) {
      OVLOG_DEBUG("item 0x%016llx should be sent as tombstone in collection 0x%016llx\n",
                  static_cast<ull>(ii->item_id), static_cast<ull>(cl_id));
      return verdict::tombstone;
    }
    OVLOG_DEBUG("item 0x%016llx rk:%llu should be sent in collection 0x%016llx rk:%llu\n",
                static_cast<ull>(ii->item_id), static_cast<ull>(ii->local_rank),
                static_cast<ull>(cl_id), static_cast<ull>(ctx->low_rank));
    return verdict::send;
  }
  OVLOG_DEBUG("not sending item 0x%016llx because it's not in any collection peer 0x%04x knows "
              "about\n",
              static_cast<ull>(ii->item_id), peer->alias);
  return verdict::drop;
}

// Sends a reduced copy that leaves out the name, size and checksum. The copy owns the memberships,
// so its fields are freed on the failure path too.
int send_tombstone(item_filter_ctx* ctx, const item_info* ii) {
  item_info t{};
  t.item_id = ii->item_id;
  t.change_id = ii->change_id;
  t.mode = ii->mode;
  t.state = ii->state | kStateLacksPerms;
  if (copy_collection_memberships(ii, &t, 0) != 0) {
    free_item_info_fields(&t);
    return -1;
  }
  const int rc = sync_current_services().send_item_update(&t, ctx);
  free_item_info_fields(&t);
  return rc;
}

// Handed through the iterator's void pointer to send_pkg_item_cb. It owns neither pointer;
// send_pkg_members ends the checksum context itself.
struct pkg_walk {
  item_filter_ctx* filter;
  pkg_checksum_context* sum;
};

// Sends the members of a package that is not weak, and brings the root's size and synthetic
// checksum up to date with them before the root goes again.
int send_pkg_members(item_filter_ctx* ctx, item_info* root) {
  // One walk both sends the members and sums them up, so the root's figures describe just what was
  // sent.
  ovd_state* ovd = ctx->ovd;
  pkg_walk walk{ctx, nullptr};
  if (pkg_checksum_begin(&walk.sum) != 0) return -1;
  char relpath[OVD_PATH_MAX] = "";
  const int rc = iidb_iterate_descendants(ovd, root->item_id, relpath, send_pkg_item_cb, &walk,
                                          ctx->db_flags);
  uint8_t checksum[kChecksumBytes] = {};
  uint64_t size = 0;
  // Called even when the walk failed, because it closes the context that pkg_checksum_begin
  // opened; the two results are judged together afterwards.
  const int end = pkg_checksum_end(walk.sum, checksum, &size);
  if (rc != 0 || end != 0) {
    OVLOG_ERR("failed iterating the contents of pkg 0x%016llx\n",
              static_cast<ull>(root->item_id));
    return -1;
  }
  uint64_t changed = 0;
  // The root is corrected in place, so the closing root that filter_item_update sends carries the
  // new figures. With a stored size of 100 and a walk that finds 140, size becomes 140 and
  // kFieldSize is marked.
  if (size != root->size) {
    OVLOG_ERR("pkg 0x%016llx reports size %llu but has size %llu\n",
              static_cast<ull>(root->item_id), static_cast<ull>(root->size),
              static_cast<ull>(size));
    root->size = size;
    changed |= kFieldSize;
  }
  if (std::memcmp(checksum, root->checksum, kChecksumBytes) != 0) {
    std::memcpy(root->checksum, checksum, kChecksumBytes);
    OVLOG_DEBUG("synthetic checksum for pkg 0x%016llx changed to %s\n",
                static_cast<ull>(root->item_id), checksum_text(checksum).c_str());
    changed |= kFieldChecksum;
  }
  // Writes just the fields that differ. When both agree the database is left alone, so sending an
  // unchanged package causes no update.
  if (changed != 0) {
    if (iidb_update_item(ovd, root, changed, ctx->db_flags) != 0) return -1;
  } else {
    OVLOG_DEBUG("size %llu and synthetic checksum %s for pkg 0x%016llx are up-to-date\n",
                static_cast<ull>(size), checksum_text(checksum).c_str(),
                static_cast<ull>(root->item_id));
  }
  return 0;
}

}  // namespace

// Members of a package that is not weak go out without asking decide, whatever the peer already
// knows, because the receiver takes such a package as a whole. A nonzero result ends the walk.
int send_pkg_item_cb(void* ctx, const char* relpath, item_info* ii) {
  auto* walk = static_cast<pkg_walk*>(ctx);
  if (pkg_checksum_incr(walk->sum, ii, relpath) != 0) return -1;
  return sync_current_services().send_item_update(ii, walk->filter) != 0 ? -1 : 0;
}

// Serves as callback for the walk over the rank range and for the one over a weak package's
// contents, so a package nested in a weak one passes through here again. Returning 0 goes on to
// the next item; -1 ends the walk and fails the message.
int filter_item_update(void* vctx, item_info* ii) {
  auto* ctx = static_cast<item_filter_ctx*>(vctx);
  peer_state* peer = ctx->peer;
  const bool in_network = (peer_flags(peer) & kPeerInNetwork) != 0;
  const verdict v = decide(ctx, ii, in_network);
  if (v == verdict::drop) return 0;

  // Set before anything is written: without the flag send_sync_request would mark the message
  // empty and the item would not go out.
  set_flags(peer, kPeerMustSendMsg);
  const sync_services& svc = sync_current_services();
  if (v == verdict::tombstone) return send_tombstone(ctx, ii) != 0 ? -1 : 0;
  if (!(ii->state & kStatePkgRoot)) return svc.send_item_update(ii, ctx) != 0 ? -1 : 0;

  // A package goes root, members, root: the receiver opens its transaction on the first root
  // and closes it on the second.
  if (svc.send_item_update(ii, ctx) != 0) return -1;
  // The contents are limited to the ranks of this message and each member gets its own verdict, so
  // a receiver may get the two roots with few members or none between them.
  if (ii->state & kStateWeakPkg) {
    const int rc = iidb_iterate_pkg_contents(ctx->ovd, ii->item_id, ctx->low_rank,
                                             peer->msg_rank_limit, filter_item_update, ctx,
                                             ctx->db_flags);
    if (rc != 0) {
      OVLOG_ERR("failed iterating the contents of pkg 0x%016llx\n",
                static_cast<ull>(ii->item_id));
      return -1;
    }
  } else if (send_pkg_members(ctx, ii) != 0) {
    return -1;
  }
  return svc.send_item_update(ii, ctx) != 0 ? -1 : 0;
}

int send_sync_headers(peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  const sync_services& svc = sync_current_services();
  // The returned rank becomes the upper limit of the message. Changes that arrive while it is
  // composed lie beyond it and are left to a later pass.
  const uint64_t snapshot = start_deferring_knowledge(ovd);
  uint64_t flags;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->msg_rank_limit = snapshot;
    flags = peer->flags;
  }
  OVLOG_DEBUG("sending a sync message to 0x%04x (%s)\n", peer->alias, flags_text(flags).c_str());
  // Decided once: sending the identities marks them sent.
  const bool ids_due = identities_due(flags);
  // Every failure from here on must end the deferral begun above. A null reason just leaves out
  // the log line.
  auto fail = [&](const char* why) {
    if (why != nullptr) OVLOG_ERR(why, peer->alias);
    stop_deferring_knowledge(ovd);
    return -1;
  };
  if (svc.send_peer_info(peer, out) != 0) return fail(nullptr);
  if (ids_due && svc.send_identity_list(peer, out) != 0)
    return fail("failed sending identities to peer 0x%04x\n");
  if (((flags & kPeerNeedsAliasMap) || !(flags & kPeerAliasMapMatches)) &&
      svc.send_alias_map_msg(peer, out) != 0)
    return fail(nullptr);
  if (ids_due && svc.send_collections_response_msg(peer, out) != 0)
    return fail("failed sending our list of collections to peer 0x%04x\n");
  // Set last, so headers that failed part way do not count as sent.
  set_flags(peer, kPeerSentSyncRequest);
  return 0;
}

// *rank is both input and output: 0 asks for the rank the peer was last brought up to, another
// value is the point where an earlier pass stopped. It is set to the upper limit once the
// knowledge has gone out.
int send_any_updates(peer_state* peer, msg_context* out, uint64_t* rank) {
  ovd_state* ovd = peer->daemon;
  const sync_services& svc = sync_current_services();
  uint64_t last_valid;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    last_valid = ovd->last_valid_local_rank;
  }
  uint64_t flags;
  uint64_t high;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->last_valid_local_rank = last_valid;
    flags = peer->flags;
    high = peer->msg_rank_limit;
  }
  OVLOG_DEBUG("set peer 0x%04x last valid local rank to ovd's (%llu)\n", peer->alias,
              static_cast<ull>(last_valid));

  int result = 0;
  const bool cloud = (flags & kPeerNimbrel) != 0;
  // In this case *rank keeps its value, so on a first pass the closing line says local-rank 0 and
  // claims nothing as sent. A cloud peer is exempt from the need for identities.
  if (!cloud && !has_identities(peer)) {
    OVLOG_ERR("not sending knowledge to peer 0x%04x because it has no identities\n",
              peer->alias);
    // Only while identities are still to go out does the exchange need to go on; otherwise
    // two such peers would answer each other for ever.
    if (identities_due(flags)) set_flags(peer, kPeerMustSendMsg);
  } else if (svc.send_knowledge_update(peer, out) != 0) {
    result = -1;
  } else {
    int knows_all = 0;
    // After a first pass from 40 to 55, *rank is 55, and a second pass with a limit of 60 starts
    // there. knows_all can become true only on a first pass, since a later one does not ask.
    const uint64_t low = *rank != 0 ? *rank : latest_local_rank_sent_to_peer(peer, &knows_all);
    *rank = high;
    if (low >= high) {
      OVLOG_DEBUG("no update to send between %llu and %llu to peer 0x%04x\n",
                  static_cast<ull>(low), static_cast<ull>(high), peer->alias);
      // kPeerSyncMeta is cleared wherever the peer has been brought up to the limit, and stays set
      // when the walk fails.
      set_flags(peer, 0, kPeerSyncMeta);
    } else if (knows_all) {
      char theirs[512];
      char ours[512];
      {
        std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
        describe_collection_knowledge(theirs, sizeof theirs, &peer->col_knowledge);
        describe_collection_knowledge(ours, sizeof ours, &ovd->this_peer->col_knowledge);
      }
      OVLOG_DEBUG("we can bump peer 0x%04x's local rank from %llu to %llu because it knows %s "
                  "which is more than our knowledge %s\n",
                  peer->alias, static_cast<ull>(low), static_cast<ull>(high), theirs, ours);
      set_flags(peer, 0, kPeerSyncMeta);
    } else {
      static constexpr char kHook[] = "sync sending-updates\n";
      omnivel::send_test_hook(kHook, sizeof kHook - 1);
      OVLOG_DEBUG("sending updates between local ranks %llu and %llu to peer 0x%04x\n",
                  static_cast<ull>(low), static_cast<ull>(high), peer->alias);
      // The callbacks run inside the walk below, which holds the db lock, so their own db calls
      // are told so through IIDB_LOCK_HELD. The walk itself is started with 0 and takes the lock.
      item_filter_ctx ctx{ovd, peer, out, IIDB_LOCK_HELD, low};
      if (iidb_find_changes_in_local_range(ovd, low, high, filter_item_update, &ctx, 0) != 0) {
        OVLOG_ERR("send item updates in range to peer 0x%04x failed\n", peer->alias);
        result = -1;
      } else {
        set_flags(peer, 0, kPeerSyncMeta);
      }
    }
  }
  // All branches meet here, so the deferral begun by the caller's side ends whether or not
  // anything was sent. The caller must start a new one before another pass.
  stop_deferring_knowledge(ovd);
  return result;
}

int send_local_rank_cmd(msg_context* out, uint64_t rank, peer_state* peer) {
  OVLOG_DEBUG("*** sending local-rank %llu\n", static_cast<ull>(rank));
  if (_write_formatted_msg(out, "local-rank %llu\n", static_cast<ull>(rank)) != 0) {
    OVLOG_ERR("failed sending local-rank %llu to peer 0x%04x\n", static_cast<ull>(rank),
              peer->alias);
    return -1;
  }
  std::lock_guard<std::mutex> g(peer->lock);
  // All ones is a mark left by a push notification, not a rank. It is used up here: the field goes
  // to 0, and the next call records its rank again.
  if (peer->sent_local_rank == ~0ULL) {
    OVLOG_DEBUG("not updating sent local rank because a push notification came in for peer "
                "0x%04x\n",
                peer->alias);
    peer->sent_local_rank = 0;
  } else {
    peer->sent_local_rank = rank;
  }
  return 0;
}

int send_sync_request(peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  const sync_services& svc = sync_current_services();
  const bool deferring_now = deferring(ovd);
  uint64_t flags;
  uint64_t map_token;
  size_t map_count;
  {
    // Flags, token and count are read under one hold of the lock, so the acknowledgement names the
    // count and token of the same map.
    std::lock_guard<std::mutex> g(peer->lock);
    flags = peer->flags;
    map_token = peer->alias_map_token;
    map_count = peer->alias_map.size();
  }
  // A deferral already in progress means a message is being composed whose headers were taken care
  // of, so they are not written a second time.
  const bool headers_due = !(flags & kPeerSentSyncRequest) && !deferring_now;

  if (map_token != 0 &&
      _write_formatted_msg(out, "alias-map-info %u 0x%016llx\n", static_cast<unsigned>(map_count),
                           static_cast<ull>(map_token)) != 0) {
    OVLOG_ERR("failed to ack alias map (count %u, rev-token 0x%016llx) for peer 0x%04x\n",
              static_cast<unsigned>(map_count), static_cast<ull>(map_token), peer->alias);
    return -1;
  }
  if (headers_due) {
    if (send_sync_headers(peer, out) != 0) {
      OVLOG_ERR("send_sync_headers failed.  need to stop deferring knowledge\n");
      stop_deferring_knowledge(ovd);
      return -1;
    }
  } else if (flags & kPeerNeedsAliasMap) {
    // Reached only when the headers were not written now, since send_sync_headers sends the alias
    // map itself when this flag is set.
    OVLOG_DEBUG("our alias map changed while processing items from 0x%04x.  resending our alias "
                "map.\n",
                peer->alias);
    if (svc.send_alias_map_msg(peer, out) != 0) {
      OVLOG_ERR("failed to send our updated alias map back to peer 0x%04x\n", peer->alias);
      return -1;
    }
  }

  uint64_t rank = 0;
  if (send_any_updates(peer, out, &rank) != 0) return -1;
  // Sending items takes time in which new changes may come in. The first pass ended the deferral,
  // so a new limit is taken and a second pass covers what lies between the two. There is no third;
  // later changes wait for the next message.
  if ((peer_flags(peer) & kPeerSentItemUpdates) && !deferring(ovd)) {
    const uint64_t snapshot = start_deferring_knowledge(ovd);
    {
      std::lock_guard<std::mutex> g(peer->lock);
      peer->msg_rank_limit = snapshot;
    }
    if (send_any_updates(peer, out, &rank) != 0) return -1;
  }
  // Must follow the items: the receiver takes this line to mean that it has everything up to the
  // rank.
  if (send_local_rank_cmd(out, rank, peer) != 0) {
    OVLOG_ERR("send local-rank-cmd to peer 0x%04x failed\n", peer->alias);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(peer->lock);
    // The flag is used up by this message. If nothing set it, the lines written so far stay in the
    // buffer but is_empty tells the sender not to send them, which ends the exchange between two
    // peers that are up to date.
    if (peer->flags & kPeerMustSendMsg) {
      peer->flags &= ~kPeerMustSendMsg;
    } else {
      OVLOG_DEBUG("message is empty, doesn't need to be sent to peer 0x%04x\n", peer->alias);
      out->is_empty = 1;
    }
  }
  if (iiproxy_active(ovd)) {
    const int rc = iiproxy_fetch_items(ovd, 0);
    if (rc != 0) {
      OVLOG_ERR("iiproxy_fetch_items failed with %d\n", rc);
      return rc;
    }
  }
  svc.ftr_start_next_transfers(ovd, peer);
  flags = peer_flags(peer);
  if (flags & kPeerNimbrel) {
    if (svc.send_request_download_items(peer, out) != 0 && !(flags & kPeerFakeNbl))
      svc.do_nbl_ftr_cancel(peer, 0);
    svc.do_send_transfer_status(peer, out);
  }
  if (ovd->this_peer != nullptr && (peer_flags(ovd->this_peer) & kPeerFakeNbl)) {
    OVLOG_DEBUG("Calling send get items.");
    svc.do_send_upload_items(out, peer);
  }
  return 0;
}

int handle_local_rank(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  if (check_parameters_for_cmd(2, 2, "local-rank", r) != 0) return -1;
  uint64_t rank = 0;
  if (parse_line_u64(r->argv[1], UINT64_MAX, &rank) != 0) {
    OVLOG_ERR("bad local-rank %s from peer 0x%04x\n", r->argv[1], peer->alias);
    return -1;
  }
  ovd_state* ovd = peer->daemon;
  // With the item cache, the items that arrived before this line wait for one batched fetch.
  if (iiproxy_active(ovd)) {
    // The rank is recorded only after the waiting items were fetched and handed on. If the fetch
    // fails the handler returns first, so the rank does not claim items that never arrived.
    if (iiproxy_fetch_items(ovd, 0) != 0) return -1;
    process_preparsed_items(peer);
  }
  OVLOG_DEBUG("received local-rank %llu from peer 0x%04x\n", static_cast<ull>(rank), peer->alias);
  update_local_ranks_for_cols(peer, rank);
  return 0;
}

}  // namespace ovd
