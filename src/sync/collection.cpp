#include "sync/collection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "daemon/ovd_state.h"
#include "itemdb/collection_db.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "sync/id_counters.h"
#include "sync/peer_services.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// A copy of the record for writing and publishing once the lock is released. 0 or 12.
int snapshot(const collection_info& src, collection_info* dst) {
  try {
    dst->id = src.id;
    dst->name = src.name;
    dst->flags = src.flags;
    dst->member_change_id = src.member_change_id;
    dst->identities.clear();
    dst->identities.reserve(src.identities.size());
    for (const identity& m : src.identities) {
      dst->identities.emplace_back();
      if (copy_identity(&dst->identities.back(), m) != 0) return ENOMEM;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// The set that knowledge changes go to now: the deferred one while a message is handled.
// The caller holds deferred_knowledge_lock.
knowledge_set* knowledge_target(ovd_state* ovd, const char** which) {
  if (ovd->deferring_knowledge) {
    if (!ovd->deferred_knowledge) ovd->deferred_knowledge = std::make_unique<knowledge_set>();
    *which = "deferred";
    return ovd->deferred_knowledge.get();
  }
  *which = "local";
  return ovd->this_peer != nullptr ? &ovd->this_peer->col_knowledge : nullptr;
}

}  // namespace

void collection_info_deleter::operator()(collection_info* cl) const noexcept {
  std::unique_ptr<collection_info> owned(cl);
}

collection_info* collection_by_id(ovd_state* ovd, uint64_t id) {
  for (const auto& cl : ovd->collections)
    if (cl->id == id) return cl.get();
  return nullptr;
}

collection_info* collection_by_name(ovd_state* ovd, const char* name) {
  collection_info* tombstone = nullptr;
  for (const auto& cl : ovd->collections) {
    if (cl->name != name) continue;
    if (!(cl->flags & kCollectionTombstone)) return cl.get();
    OVLOG_DEBUG("ignoring tombstone collection: 0x%016llx (%s)\n", static_cast<ull>(cl->id),
                cl->name.c_str());
    tombstone = cl.get();
  }
  return tombstone;
}

int add_collection(ovd_state* ovd, const collection_info& rec, int db_flags, int lock) {
  collection_info saved;
  {
    std::unique_lock<std::mutex> g(ovd->collections_lock, std::defer_lock);
    if (lock) g.lock();
    for (const auto& cl : ovd->collections)
      if (cl->id == rec.id && cl->name == rec.name) return EEXIST;
    std::unique_ptr<collection_info, collection_info_deleter> copy;
    try {
      copy.reset(new collection_info);
      if (snapshot(rec, copy.get()) != 0 || snapshot(rec, &saved) != 0) return ENOMEM;
      ovd->collections.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    if (debug_on()) {
      char flags[256];
      describe_collection_flags(flags, sizeof flags, rec.flags);
      const bool has = !rec.identities.empty();
      OVLOG_DEBUG("adding cl \"%s\" w/cl-id 0x%016llx, flags (%s) (%s auth token len: %d). "
                  "ovd->num_collections %d\n",
                  rec.name.c_str(), static_cast<ull>(rec.id), flags,
                  has ? rec.identities[0].name().c_str() : "NO-IDENTITIES",
                  has ? static_cast<int>(rec.identities[0].auth_token.size()) : 0,
                  static_cast<int>(ovd->collections.size()));
    }
    std::lock_guard<std::mutex> kg(ovd->deferred_knowledge_lock);
    if (ovd->deferring_knowledge && ovd->deferred_knowledge) {
      if (knowledge_entry* e = get_collection_knowledge(ovd->deferred_knowledge.get(), rec.id, 1))
        e->flags = rec.flags;
    }
    if (ovd->this_peer != nullptr) {
      if (knowledge_entry* e = get_collection_knowledge(&ovd->this_peer->col_knowledge, rec.id, 1))
        e->flags = rec.flags;
    }
  }
  // Written once the lists are released.
  if (iidb_update_collection_info(ovd, &saved, db_flags) != 0)
    OVLOG_ERR("failed to save collection 0x%016llx (%s)\n", static_cast<ull>(saved.id),
              saved.name.c_str());
  peer_current_services().publish_collection_identities(&saved, ovd);
  if (ovd->this_peer != nullptr) {
    std::lock_guard<std::mutex> pg(ovd->this_peer->lock);
    ovd->this_peer->flags |= kPeerResendIdentities;
  }
  mark_all_peers_for_resync(ovd);
  return 0;
}

void add_identity_to_collection(identity&& id, ovd_state* ovd, collection_info* cl) {
  identity taken = std::move(id);
  collection_info published;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    if (cl->flags & kCollectionTombstone) return;
    const std::string name = taken.name();
    identity* member = nullptr;
    for (identity& m : cl->identities)
      if (m.name() == name) member = &m;
    if (member == nullptr) {
      try {
        cl->identities.push_back(std::move(taken));
      } catch (const std::bad_alloc&) {
        OVLOG_ERR("no memory to add new identity to collection 0x%016llx (%s)\n",
                  static_cast<ull>(cl->id), cl->name.c_str());
        return;
      }
      OVLOG_DEBUG("adding identity %s w/rights 0x%x to collection 0x%016llx (%s)\n",
                  name.c_str(), cl->identities.back().rights, static_cast<ull>(cl->id),
                  cl->name.c_str());
    } else if (member->auth_token == taken.auth_token &&
               (member->rights & kRightsMask) == (taken.rights & kRightsMask)) {
      OVLOG_DEBUG("identity %s did not change.\n", name.c_str());
      return;
    } else {
      // Rights a trusted source set are not overridden by rights that came from outside.
      if (!((taken.rights & kRightsFromForeignPeer) && (member->rights & kRightsSetByTrusted)))
        member->rights = taken.rights;
      member->auth_token = std::move(taken.auth_token);
      member->user_id = std::move(taken.user_id);
      OVLOG_DEBUG("updated identity %s w/rights 0x%x in collection 0x%016llx (%s)\n",
                  name.c_str(), member->rights, static_cast<ull>(cl->id), cl->name.c_str());
    }
    if (snapshot(*cl, &published) != 0) published.identities.clear();
  }
  peer_current_services().publish_collection_identities(&published, ovd);
  wake_main_loop(ovd);
  mark_all_peers_for_resync(ovd);
  peer_current_services().notify_config_activity(ovd);
}

int remove_collection(ovd_state* ovd, uint64_t id) {
  std::vector<identity> members;
  collection_info cleared;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    collection_info* cl = collection_by_id(ovd, id);
    if (cl == nullptr) return ENOENT;
    members = std::move(cl->identities);
    cl->identities.clear();
    cl->flags = kCollectionTombstone;
    cleared.id = cl->id;
    cleared.name = cl->name;
  }
  if (iidb_clear_collection(ovd, &cleared, 0) != 0)
    OVLOG_ERR("failed to clear collection 0x%016llx (%s)\n", static_cast<ull>(id),
              cleared.name.c_str());
  peer_current_services().withdraw_collection_identities(
      cleared.name.c_str(), static_cast<uint32_t>(members.size()), ovd, members.data());
  if (!ovd->starting_up) peer_current_services().notify_config_activity(ovd);
  members.clear();
  wake_main_loop(ovd);
  return 0;
}

col_rank_entry* get_local_rank_for_col(peer_state* peer, uint64_t collection_id, int create,
                                       int* inserted) {
  if (inserted != nullptr) *inserted = 0;
  std::vector<col_rank_entry>& ranks = peer->col_ranks;
  auto it = std::lower_bound(ranks.begin(), ranks.end(), collection_id,
                             [](const col_rank_entry& e, uint64_t v) { return e.collection_id < v; });
  if (it != ranks.end() && it->collection_id == collection_id) return &*it;
  if (!create) return nullptr;
  try {
    col_rank_entry e;
    e.collection_id = collection_id;
    it = ranks.insert(it, e);
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("failed in realloc\n");
    return nullptr;
  }
  if (inserted != nullptr) *inserted = 1;
  return &*it;
}

int update_local_ranks_for_cols(peer_state* peer, uint64_t local_rank) {
  ovd_state* ovd = peer->daemon;
  std::vector<uint64_t> raised;
  {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    const char* which = nullptr;
    knowledge_set* target = knowledge_target(ovd, &which);
    OVLOG_DEBUG("%u collections in %s\n", static_cast<unsigned>(peer->col_ranks.size()),
                __func__);
    for (col_rank_entry& r : peer->col_ranks) {
      OVLOG_DEBUG("for col 0x%016llx sent-sync-request=%d lr=%lld (%lld)\n",
                  static_cast<ull>(r.collection_id), static_cast<int>(r.sent_sync_request),
                  static_cast<long long>(r.local_rank), static_cast<long long>(local_rank));
      if (r.sent_sync_request != kSentSyncRequestSent) continue;
      knowledge_entry* theirs = get_collection_knowledge(&peer->col_knowledge, r.collection_id, 0);
      if (theirs == nullptr || target == nullptr) continue;
      knowledge_entry* ours = get_collection_knowledge(target, r.collection_id, 1);
      if (ours == nullptr) continue;
      theirs = get_collection_knowledge(&peer->col_knowledge, r.collection_id, 0);
      OVLOG_DEBUG("updating %s knowledge for col 0x%016llx\n", which,
                  static_cast<ull>(r.collection_id));
      if (&ours->kv != &theirs->kv) merge_knowledge(&ours->kv, &theirs->kv);
      if (!(theirs->flags & kCollectionSyncEnabled)) {
        OVLOG_DEBUG("not touching col 0x%016llx because sync isn't enabled\n",
                    static_cast<ull>(r.collection_id));
        continue;
      }
      if (local_rank > r.local_rank) {
        r.local_rank = local_rank;
        raised.push_back(r.collection_id);
      } else if (local_rank < r.local_rank) {
        OVLOG_DEBUG("received older local rank 0x%016llx from peer 0x%04x (we already have: "
                    "0x%016llx)\n",
                    static_cast<ull>(local_rank), peer->alias, static_cast<ull>(r.local_rank));
      }
      OVLOG_DEBUG("set sent-sync-request to 0 for 0x%016llx on peer 0x%04x\n",
                  static_cast<ull>(r.collection_id), peer->alias);
      r.sent_sync_request = kSentSyncRequestNone;
    }
  }
  int rc = 0;
  for (uint64_t cl_id : raised)
    if (iidb_update_collection_rank(ovd, peer->alias, cl_id, local_rank, 0) != 0) rc = -1;
  return rc;
}

bool peer_knowledge_includes(peer_state* peer, const item_info* ii, uint64_t which) {
  uint64_t change;
  switch (which) {
    case kKnowsItemId: change = ii->item_id; break;
    case kKnowsChangeId: change = ii->change_id; break;
    case kKnowsLastEditorId: change = ii->last_editor_id; break;
    default:
      OVLOG_ERR("unsupported change-id bit 0x%llx\n", static_cast<ull>(which));
      return false;
  }
  ovd_state* ovd = peer->daemon;
  const bool in_network = peer_in_network(peer);
  const uint64_t* added = item_positive_memberships(ii);
  const uint32_t count = added != nullptr ? ii->pos_membership_count : 0;
  std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
  if (debug_on()) {
    char buf[512];
    describe_collection_knowledge(buf, sizeof buf, &peer->col_knowledge);
    OVLOG_DEBUG("does peer 0x%04x with knowledge %s include change 0x%016llx ?\n", peer->alias,
                buf, static_cast<ull>(change));
  }
  if (!in_network || count > 0) {
    for (uint32_t i = 0; i < count; ++i) {
      const knowledge_entry* e = get_collection_knowledge(&peer->col_knowledge, added[i], 0);
      if (e == nullptr) continue;
      const uint64_t known = knowledge_change_for_alias(change_id_alias(change), &e->kv);
      if (change_id_counter(change) <= change_id_counter(known)) return true;
    }
    return false;
  }
  const knowledge_entry* e = get_collection_knowledge(&peer->col_knowledge, 0, 0);
  return e != nullptr && knowledge_includes_change(&e->kv, change);
}

int free_peer_knowledge_data(peer_state* peer, ovd_state* ovd, int merge) {
  struct row {
    uint64_t cl_id;
    knowledge kv;
  };
  std::vector<row> rows;
  uint64_t flags;
  {
    std::lock_guard<std::mutex> g(peer->lock);  // exchanges change the flags meanwhile
    flags = peer->flags;
  }
  const bool me = (flags & kPeerMe) || peer == ovd->this_peer;
  {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    for (const knowledge_entry& e : peer->col_knowledge.entries) {
      if (merge) {
        const col_rank_entry* r = get_local_rank_for_col(peer, e.collection_id, 0);
        if (r != nullptr && r->sent_sync_request != kSentSyncRequestNone) {
          OVLOG_DEBUG("for col 0x%016llx sent-sync-request=%d\n",
                      static_cast<ull>(e.collection_id), static_cast<int>(r->sent_sync_request));
          const char* which = nullptr;
          knowledge_set* target = knowledge_target(ovd, &which);
          knowledge_entry* t =
              target != nullptr ? get_collection_knowledge(target, e.collection_id, 0) : nullptr;
          if (t != nullptr && &t->kv != &e.kv) {
            OVLOG_DEBUG("updating ovd %s knowledge with knowledge from col 0x%016llx\n", which,
                        static_cast<ull>(e.collection_id));
            merge_knowledge(&t->kv, &e.kv);
          }
        }
      }
      if (!me) {
        rows.push_back(row{e.collection_id, knowledge()});
        std::lock_guard<std::mutex> kg(*e.kv.lock);
        rows.back().kv.entries = e.kv.entries;
      }
    }
  }
  int rc = 0;
  for (const row& r : rows)
    if (iidb_update_collection_knowledge(ovd, peer->alias, r.cl_id, &r.kv, 0) != 0) rc = -1;
  return rc;
}

int get_identity_from_peer_for_collection(peer_state* peer, identity* out,
                                          const collection_info* cl) {
  ovd_state* ovd = peer->daemon;
  if (peer_in_network(peer)) {
    peer_state* me = ovd->this_peer;
    std::lock_guard<std::mutex> g(me->identities_lock);
    return !me->identities.empty() && copy_identity(out, me->identities[0]) == 0 ? 1 : 0;
  }
  std::lock_guard<std::mutex> g(ovd->collections_lock);
  // The peer's array may be replaced by its handshake meanwhile.
  std::lock_guard<std::mutex> ig(peer->identities_lock);
  for (const identity& m : cl->identities) {
    for (identity& theirs : peer->identities) {
      if (identity_compare(m, theirs) != 0) continue;
      if (theirs.rights != m.rights) theirs.rights = m.rights | (theirs.rights & kRightsIgnoreDelete);
      OVLOG_DEBUG("peer 0x%04x has identity %s (auth token size: %d) w/rights 0x%x for "
                  "collection 0x%016llx\n",
                  peer->alias, theirs.name().c_str(), static_cast<int>(theirs.auth_token.size()),
                  theirs.rights, static_cast<ull>(cl->id));
      return copy_identity(out, theirs) == 0 ? 1 : 0;
    }
    OVLOG_DEBUG("peer 0x%04x lacks identity %s (auth token size: %d) for collection 0x%016llx\n",
                peer->alias, m.name().c_str(), static_cast<int>(m.auth_token.size()),
                static_cast<ull>(cl->id));
  }
  return 0;
}

namespace {

struct remap_ctx {
  uint64_t old_id;
  uint64_t new_id;
  ovd_state* ovd;
  int count;
  int failure;
};

int remap_descendant_cb(void* ctx, const char*, item_info* ii) {
  auto* c = static_cast<remap_ctx*>(ctx);
  if (replace_collection_membership(ii, c->old_id, c->new_id) != 0 ||
      iidb_update_item(c->ovd, ii, kFieldMemberships, IIDB_LOCK_HELD) != 0) {
    c->failure = -1;
    return 1;
  }
  ++c->count;
  return 0;
}

int remap_root_cb(ovd_state* ovd, item_info* root, void* ctx) {
  auto* c = static_cast<remap_ctx*>(ctx);
  if (replace_collection_membership(root, c->old_id, c->new_id) != 0) {
    c->failure = -1;
    return 1;
  }
  ++c->count;
  const int rc = iidb_iterate_descendants(ovd, root->item_id, nullptr, remap_descendant_cb, c,
                                          IIDB_LOCK_HELD);
  if (c->failure != 0) return 1;
  if (rc != 0 && rc != kIidbIterStopped) {
    c->failure = rc;
    return 1;
  }
  // A new local rank, so that peers receive the root again.
  root->local_rank = next_local_rank(ovd);
  if (iidb_update_item(ovd, root, kFieldLocalRank | kFieldMemberships, IIDB_LOCK_HELD) != 0) {
    c->failure = -1;
    return 1;
  }
  return 0;
}

}  // namespace

int remap_collection_ids(ovd_state* ovd, uint64_t old_id, uint64_t new_id) {
  remap_ctx c{old_id, new_id, ovd, 0, 0};
  int rc = iidb_iterate_collection_roots(ovd, old_id, remap_root_cb, &c, 0);
  if (c.failure != 0) rc = c.failure;
  OVLOG_DEBUG("remapped %d items from old collection id 0x%016llx to 0x%016llx\n", c.count,
              static_cast<ull>(old_id), static_cast<ull>(new_id));
  return rc;
}

}  // namespace ovd
