/*
 * Writes item updates into outgoing messages and takes in those of peers. Sending puts an item
 * line, its membership lines and an optional metadata block in a fixed order that
 * parse_item_update reads back. A received item is applied at once or, while the item cache is
 * active, queued with its fetches registered and applied later by process_preparsed_items. Both
 * ways end in process_item_update, which checks rights and tells plain items from packages. A
 * package arrives as root, members, root again; ovd->pkg_txn carries its state between these
 * calls, and coord_task_lock stays held while it is open.
 */
#include "sync/item_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/ovd_files.h"
#include "sync/collection.h"
#include "sync/http_shared.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/knowledge.h"
#include "sync/msg_io.h"
#include "sync/peer.h"
#include "sync/sync_request.h"
#include "sync/sync_services.h"
#include "transfer/http.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// An item in any of these states has no data ready to be fetched.
constexpr uint64_t kNotReadyStates = kStateOrphan | kStateInFtr | kStateHasLocalEdit |
                                     kStateNeedsFtr | kStateFailedFtr | kStateInFaultedDir |
                                     kStatePendingFault | kStateFault;

void hook(const std::string& text) { omnivel::send_test_hook(text.data(), text.size()); }

std::string memberships_text(const item_info* ii) {
  std::string s = "{";
  const uint64_t* ids = item_membership_ids(ii);
  const uint32_t total = item_membership_total(ii);
  for (uint32_t i = 0; ids != nullptr && i < total; ++i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%s0x%016llx", i > 0 ? ", " : "", static_cast<ull>(ids[i]));
    s += buf;
  }
  return s + "}";
}

bool own_change(ovd_state* ovd, uint64_t change_id) {
  return change_id_alias(change_id) == ovd->this_peer->alias;
}

pkg_txn_state pkg_txn(ovd_state* ovd) {
  // Returns a copy taken under the lock. A caller that opens or closes a package has to ask again
  // to see the result, as process_item_update does before it unlocks.
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->pkg_txn;
}

// Reads one membership line into *out. 0, or -1.
int read_membership(msg_reader* r, uint64_t* out) {
  if (msg_get_next_line(r) != 0 || r->argc != 1) return -1;
  return parse_line_u64(r->argv[0], UINT64_MAX, out) == 0 && *out != 0 ? 0 : -1;
}

// The accepted change goes into this device's knowledge, and is complete.
void record_change(ovd_state* ovd, const item_info& ii) {
  if (ii.change_id == 0 || own_change(ovd, ii.change_id)) return;
  {
    // set_last_valid_change_id locks deferred_knowledge_lock itself, so this guard must end before
    // that call or the thread would block on itself.
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    update_local_knowledge_with_item(ovd, ii);
  }
  set_last_valid_change_id(ovd, ii);
}

// Whether the sender's rights let the item through. An in-network peer's always do.
bool rights_allow(peer_state* peer, const item_info* ii) {
  ovd_state* ovd = peer->daemon;
  const uint32_t total = item_membership_total(ii);
  if (total == 0) {
    OVLOG_DEBUG("dropping item 0x%016llx from peer 0x%04x: it names no collection and the peer "
                "is out of network\n",
                static_cast<ull>(ii->item_id), peer->alias);
    return false;
  }
  const uint64_t* ids = item_membership_ids(ii);
  bool acceptable = false;
  for (uint32_t i = 0; ids != nullptr && i < total; ++i) {
    collection_info* cl = nullptr;
    {
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      cl = collection_by_id(ovd, ids[i]);
      if (cl != nullptr && (cl->flags & kCollectionTombstone)) cl = nullptr;
    }
    identity proved;
    // Collections that are unknown here, or for which no identity of the peer is found, are passed
    // over; they neither allow nor refuse the item.
    if (cl == nullptr || get_identity_from_peer_for_collection(peer, &proved, cl) != 1) continue;
    // One read-only collection refuses the whole item. With memberships A, where the peer may
    // write, and B, where it is read-only, the loop sets acceptable for A and still returns false
    // at B.
    if (proved.rights & kRightsReadOnly) {
      OVLOG_ERR("peer 0x%04x sent us an update for 0x%016llx but that peer is marked "
                "READ-ONLY\n",
                peer->alias, static_cast<ull>(ii->item_id));
      return false;
    }
    if ((ii->state & kStateDead) && (proved.rights & kRightsIgnoreDelete)) {
      OVLOG_WARN("peer 0x%04x told us to delete 0x%016llx but that peer is marked "
                 "IGNORE_DELETE\n",
                 peer->alias, static_cast<ull>(ii->item_id));
      return false;
    }
    acceptable = true;
  }
  if (!acceptable)
    OVLOG_DEBUG("dropping item 0x%016llx because we're not syncing any of the collections it's "
                "in\n",
                static_cast<ull>(ii->item_id));
  return acceptable;
}

// Takes the stored item's state into the record; false when there is no stored item.
bool take_stored_state(ovd_state* ovd, item_info* ii) {
  item_info stored{};
  stored.item_id = ii->item_id;
  // The search includes dead rows, so the state of an item already deleted here is found too. On
  // failure ii->state keeps the sender's value.
  const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &stored, IIDB_WITH_DEAD);
  if (rc == 0) ii->state = stored.state;
  free_item_info_fields(&stored);
  return rc == 0;
}

void clear_pkg_txn(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  // A root_id of 0 is what process_item_update reads as no package open, so clearing it also lets
  // that method release coord_task_lock. Fields not cleared here stay until open_package resets
  // the record.
  ovd->pkg_txn.root_id = 0;
  ovd->pkg_txn.status = 0;
}

// The first sending of a package's root: the transaction opens, or the package is skipped.
void open_package(ovd_state* ovd, peer_state* peer, item_info* ii) {
  const sync_services& svc = sync_current_services();
  if (ovd->pending_pkg_txn_count.load() > 0)
    OVLOG_WARN("local pending txn for a local package and we received an update for pkg "
               "0x%016llx\n",
               static_cast<ull>(ii->item_id));
  // When the package is accepted, this transaction stays open past the return and close_package
  // ends it. A skipped package has it ended in this function instead.
  iidb_begin_txn(ovd, "process_item_update");
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    ovd->pkg_txn = pkg_txn_state{};
    ovd->pkg_txn.root_id = ii->item_id;
  }
  uint32_t plan = 0;
  const int rc = svc.apply_remote_item(ovd, peer, ii, &plan);
  if (ii->state & kStateWeakPkg) {
    OVLOG_DEBUG("forcing acceptance of weakpkg update 0x%016llx w/change-id 0x%016llx\n",
                static_cast<ull>(ii->item_id), static_cast<ull>(ii->change_id));
    // Replaces whatever apply_remote_item planned, even after an error, so a weak package's root
    // takes the accepting path below.
    plan = kPlanPkgUpdate;
  }
  if (plan != 0) {
    {
      std::lock_guard<std::mutex> g(ovd->state_lock);
      if (ii->state & kStateDataDropped) ovd->pkg_txn.status |= kPkgTxnRootDataDropped;
      if (plan & kPlanFlag80000) ovd->pkg_txn.status |= kPkgTxnRootFlag80000;
      // Members and the second sending of the root decide by this stored plan, since each arrives
      // in a separate call.
      ovd->pkg_txn.root_plan_flags = plan & kPkgPlanMask;
    }
    hook("txn-sync commit-starts\n");
    return;
  }
  // A plan of 0 means nothing is to be applied. root_id stays set and the status says skipped, so
  // the members that follow are recognised and ignored, and the second sending cleans up.
  iidb_end_txn(ovd, "process_item_update");
  bool roll_back;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    ovd->pkg_txn.status |= kPkgTxnRootSkipped;
    if (rc != 0) ovd->pkg_txn.status |= kPkgTxnAborted;
    roll_back = (ovd->pkg_txn.status & kPkgTxnRollBack) != 0;
  }
  if (rc == 0)
    OVLOG_DEBUG("ignoring redundant update to package root 0x%016llx\n",
                static_cast<ull>(ii->item_id));
  else
    OVLOG_ERR("error applying item 0x%016llx w/change-id 0x%016llx.  aborting pkg txn.\n",
              static_cast<ull>(ii->item_id), static_cast<ull>(ii->change_id));
  if (roll_back) {
    OVLOG_ERR("pkg 0x%016llx left partial work: the message will be rolled back\n",
              static_cast<ull>(ii->item_id));
    return;
  }
  // A deleted root, or one the peer may not give us, gets no members and no second sending.
  if (ii->state & (kStateDead | kStateLacksPerms)) {
    clear_pkg_txn(ovd);
    // After an error the stored row, not the sent record, decides what state
    // make_item_live_if_ready sees. Without a stored row that call is left out.
    if (rc != 0 && take_stored_state(ovd, ii)) svc.make_item_live_if_ready(ovd, peer, ii, 0);
  }
}

// Lets one callback serve all three walks: member_cb unpacks the daemon state and the step to run
// from the iterator's untyped context.
struct rank_walk {
  ovd_state* ovd;
  int (*member)(ovd_state*, item_info*);
};

int member_cb(void* ctx, item_info* ii) {
  auto* w = static_cast<rank_walk*>(ctx);
  return w->member(w->ovd, ii);
}

// The second sending of the root: stale members go, the root is written and made live.
void close_package(ovd_state* ovd, peer_state* peer, item_info* ii, const pkg_txn_state& txn) {
  const sync_services& svc = sync_current_services();
  if (txn.status & kPkgTxnRootSkipped) {
    // Only the rollback of the whole message takes back what the failed root wrote.
    if (txn.status & kPkgTxnRollBack) return;
    clear_pkg_txn(ovd);
    if ((txn.status & kPkgTxnAborted) && take_stored_state(ovd, ii))
      svc.make_item_live_if_ready(ovd, peer, ii, 0);
    return;
  }
  hook("txn-sync commit-ends\n");
  // Read before take_stored_state overwrites ii->state, because the later tests go by the state
  // the sender gave.
  const bool weak = (ii->state & kStateWeakPkg) != 0;
  const bool applied_members = (txn.status & kPkgTxnApplyingMembers) != 0;
  const uint64_t m = txn.min_local_rank;
  if (m != 0) {
    if (weak && !(ii->state & kStateDead)) {
      if (applied_members && txn.change_count > 0) {
        OVLOG_DEBUG("%d changes in pkg 0x%016llx.\n", static_cast<int>(txn.change_count),
                    static_cast<ull>(ii->item_id));
        // The fresh rank is the upper bound of the walk: with m = 50 and n = 61 the iterator gets
        // 49 and 61. Each member visited gets a new change id, so the merged result counts as this
        // device's own change.
        const uint64_t n = next_local_rank(ovd);
        OVLOG_DEBUG("conflict on pkg 0x%016llx means we have to bump local ranks from %lld to "
                    "%lld\n",
                    static_cast<ull>(ii->item_id), static_cast<long long>(m),
                    static_cast<long long>(n));
        rank_walk w{ovd, bump_pkg_item_local_rank};
        iidb_iterate_pkg_contents(ovd, ii->item_id, m - 1, n, member_cb, &w, 0);
      } else if (applied_members) {
        OVLOG_DEBUG("no need to bump the local rank on pkg 0x%016llx\n",
                    static_cast<ull>(ii->item_id));
      } else {
        OVLOG_DEBUG("not bumping ranks after non-useful update to weakpkg 0x%016llx "
                    "(c:0x%016llx\n",
                    static_cast<ull>(ii->item_id), static_cast<ull>(ii->change_id));
      }
    } else if (!weak) {
      OVLOG_DEBUG("deleting stale pkg items w/local rank: %lld - %lld\n", 1LL,
                  static_cast<long long>(m - 1));
      // With m = 50 the walks get 0 and 49, the range logged as 1 to 49. With m = 1 no lower rank
      // exists, as ranks start at 1.
      if (m > 1) {
        // Both walks cover the same range and each callback skips the other kind. Files go first,
        // so their paths are looked up while the directory rows still exist.
        rank_walk files{ovd, delete_stale_pkg_file_item};
        iidb_iterate_pkg_contents(ovd, ii->item_id, 0, m - 1, member_cb, &files, 0);
        rank_walk dirs{ovd, delete_stale_pkg_dir_item};
        iidb_iterate_pkg_contents(ovd, ii->item_id, 0, m - 1, member_cb, &dirs, 0);
      }
    }
    std::lock_guard<std::mutex> g(ovd->state_lock);
    // clear_pkg_txn doesn't touch this field. The guard ends with the block, before
    // next_local_rank below takes state_lock again.
    ovd->pkg_txn.min_local_rank = 0;
  }
  remap_item_ids(ovd, peer, 0, ii);
  if (!take_stored_state(ovd, ii))
    OVLOG_ERR("could not fetch local version of 0x%016llx\n", static_cast<ull>(ii->item_id));
  ii->local_rank = next_local_rank(ovd);

  uint32_t plan = txn.root_plan_flags;
  if (plan != 0) {
    uint64_t mask = kFieldLocalRank | kFieldChecksum | kFieldState;
    if (plan & kPlanApplyFlags) mask |= kFieldChangeId;
    const bool member_changes = txn.change_count > 0;
    if (weak && member_changes && applied_members) {
      // A weak package whose members changed gets a root id of this device in place of the
      // sender's. record_change at the end then sees an own change and returns.
      ii->change_id = next_change_id(ovd);
      mask |= kFieldChangeId;
      OVLOG_DEBUG("all done with package root 0x%016llx\n", static_cast<ull>(ii->item_id));
    }
    // Packages that are not weak are written whenever there is a plan; a weak one only when
    // members were applied and counted. Applying members with a change count of 0 leaves the weak
    // root's row alone.
    const bool write = !weak || (applied_members && member_changes);
    if (write && iidb_update_item(ovd, ii, mask, 0) != 0)
      OVLOG_ERR("failed to update pkg root 0x%016llx\n", static_cast<ull>(ii->item_id));
  }
  // Comes before make_item_live_if_ready, so that call finds no package open, and
  // process_item_update unlocks after the return.
  clear_pkg_txn(ovd);
  if (plan & kPlanApplyFlags)
    OVLOG_DEBUG("done applying FLAGS to pkg root 0x%016llx and all of its items.\n",
                static_cast<ull>(ii->item_id));
  if (plan != 0) {
    int live = 0;
    // An item whose data was dropped isn't made live unless a rename is pending; live then stays 0
    // and the stored plan is cleared.
    if (!((ii->state & kStateDataDropped) && !(ii->state & kStatePendingRename)))
      live = svc.make_item_live_if_ready(ovd, peer, ii, 0);
    std::lock_guard<std::mutex> g(ovd->state_lock);
    if (live == 0 || (plan & kPlanPkgKeep)) ovd->pkg_txn.root_plan_flags = 0;
  } else {
    OVLOG_ERR("no pkg update flags for 0x%016llx!\n", static_cast<ull>(ii->item_id));
  }
  // Ends the transaction begun in open_package, after the root's row is written, so root and
  // members belong to one transaction.
  iidb_end_txn(ovd, "process_item_update");
  record_change(ovd, *ii);
}

// A member of a package that is not weak.
void process_pkg_member(ovd_state* ovd, peer_state* peer, item_info* ii, const pkg_txn_state& txn) {
  // A skipped root keeps root_id set, which tells its members apart from strays that come with no
  // package open.
  if (txn.root_id != 0 && (txn.status & kPkgTxnRootSkipped)) {
    OVLOG_DEBUG("ignoring pkg-item 0x%016llx because we're skipping the pkg-root\n",
                static_cast<ull>(ii->item_id));
    return;
  }
  if (txn.root_id == 0) {
    OVLOG_ERR("ignoring unexpected pkg-item 0x%016llx outside a pkg-root\n",
              static_cast<ull>(ii->item_id));
    return;
  }
  char text[96];
  std::snprintf(text, sizeof text, "txn-sync commit-continues item-id:0x%016llx\n",
                static_cast<ull>(ii->item_id));
  hook(text);
  const uint32_t plan = txn.root_plan_flags;
  if (plan == 0 || (plan & kPlanPkgKeep)) return;
  if ((plan & kPlanPkgRefresh) && (plan & kPlanPkgUpdate)) ii->state |= kStateNeedsRefresh;
  const sync_services& svc = sync_current_services();
  uint32_t flags = 0;
  // If this device already knows the change, the member is applied again as a refresh; an unknown
  // change is applied only when the plan has the flags or update bit. Nothing is recorded as
  // knowledge here, since close_package records the root's change for the package.
  if (peer_knowledge_includes(ovd->this_peer, ii, kKnowsChangeId)) {
    ii->state |= kStateNeedsRefresh;
    svc.apply_remote_item(ovd, peer, ii, &flags);
  } else if (plan & (kPlanApplyFlags | kPlanPkgUpdate)) {
    svc.apply_remote_item(ovd, peer, ii, &flags);
  } else {
    OVLOG_DEBUG("ignoring new item 0x%016llx w/ change-id 0x%016llx\n",
                static_cast<ull>(ii->item_id), static_cast<ull>(ii->change_id));
  }
}

// Deletes a stale member's rows (its shadow first), from the cache when one is active.
void delete_member_rows(ovd_state* ovd, item_info* member) {
  if (member->state & kStateShadowed) {
    OVLOG_DEBUG("deleting a shadowed item 0x%016llx in pkg 0x%016llx, so deleting its shadow\n",
                static_cast<ull>(member->item_id), static_cast<ull>(member->pkg_root_id));
    iidb_delete_shadow_item(member, IIDB_LOCK_HELD, ovd);
  }
  if (iiproxy_active(ovd))
    iiproxy_delete_item(ovd, member->item_id);
  else
    delete_item(ovd, member->item_id, 0, IIDB_LOCK_HELD);
}

}  // namespace

// ---- Sending ----

int send_item_update(item_info* ii, item_filter_ctx* ctx) {
  ovd_state* ovd = ctx->ovd;
  peer_state* peer = ctx->peer;
  msg_context* out = ctx->out;
  c_unique_ptr<uint8_t> blob;
  uint64_t blob_size = 0;
  if (ii->state & kStateMeta) {
    uint8_t checksum[21];
    blob.reset(iidb_copy_xattr_blob(ovd, &ii->item_id, checksum, &blob_size, ctx->db_flags));
    if (blob == nullptr || blob_size == 0) {
      OVLOG_ERR("item 0x%016llx marked has-meta but no metadata found!\n",
                static_cast<ull>(ii->item_id));
      // Must happen before serialization: parse_item_update expects an item-meta line whenever
      // this bit is set, so a set bit with no blob would run it into the line of whatever comes
      // next.
      ii->state &= ~kStateMeta;
      blob.reset();
      blob_size = 0;
    }
  }
  if (ii->state & kNotReadyStates) {
    ii->state |= kStateNotReadyForFtr;
    const int n = peer->sent_ftr_not_ready.fetch_add(1) + 1;
    OVLOG_DEBUG("item not ready for ftr: peer 0x%04x item: 0x%016llx (sent-ftr-not-ready: %d).\n",
                peer->alias, static_cast<ull>(ii->item_id), n);
  }
  char line[kItemLineSize + 16] = "item-file ";
  const size_t head = std::strlen(line);
  const int length = serialize_item_info(ii, line + head, kItemLineSize);
  if (length < 0) {
    OVLOG_ERR("failed to serialize item 0x%016llx\n", static_cast<ull>(ii->item_id));
    return -1;
  }
  if (msg_context_append_body(out, line, head + static_cast<size_t>(length)) != 0) return -1;
  if (debug_on()) {
    std::string shown(line, head + static_cast<size_t>(length));
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    OVLOG_DEBUG("%s %s\n", shown.c_str(), memberships_text(ii).c_str());
  }
  const uint64_t* ids = item_membership_ids(ii);
  const uint32_t total = item_membership_total(ii);
  // One line per id in stored order; the receiver takes the number of lines from the item line and
  // refuses a list that is out of order.
  for (uint32_t i = 0; ids != nullptr && i < total; ++i)
    if (_write_formatted_msg(out, "0x%016llx\n", static_cast<ull>(ids[i])) != 0) return -1;
  if (blob != nullptr) {
    if (blob_size > kMsgMaxDataBlock) blob_size = kMsgMaxDataBlock;
    if (_write_formatted_msg(out, "item-meta %lld\n", static_cast<long long>(blob_size)) != 0 ||
        msg_context_append_body(out, blob.get(), blob_size) != 0)
      return -1;
  }
  out->has_item_updates = 1;
  return 0;
}

// ---- Receiving ----

int parse_item_update(peer_state* peer, item_info* ii, msg_reader* r) {
  // The item line must be taken from r->argv first, because reading the membership lines replaces
  // the reader's current line.
  if (deserialize_item_info(r->argc, r->argv, ii) != 0) return -1;
  if (realias_item_info(peer, ii) != 0) return -1;
  const uint32_t total = item_membership_total(ii);
  if (total == 1) {
    if (read_membership(r, &ii->membership) != 0) {
      OVLOG_ERR("failed to read collection membership for item 0x%016llx\n",
                static_cast<ull>(ii->item_id));
      return -1;
    }
  } else if (total > 1) {
    auto* ids = static_cast<uint64_t*>(std::calloc(total, sizeof(uint64_t)));
    if (ids == nullptr) {
      OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
      return -1;
    }
    // Attached before it is filled, so on an error the caller's free_item_info_fields releases it.
    // calloc leaves the unread slots 0.
    ii->membership_array = ids;
    for (uint32_t i = 0; i < total; ++i) {
      if (read_membership(r, &ids[i]) != 0) {
        OVLOG_ERR("failed to read %dth collection membership for item 0x%016llx\n",
                  static_cast<int>(i), static_cast<ull>(ii->item_id));
        return -1;
      }
    }
  }
  if (total > 0) {
    if (!item_memberships_in_order(ii)) {
      OVLOG_ERR("memberships of item 0x%016llx are not in order\n", static_cast<ull>(ii->item_id));
      return -1;
    }
    // Checked again after translation, since changed alias bits can reorder the ids: two ids with
    // aliases 1 and 2 that become 5 and 3 no longer stand in order.
    if (realias_memberships(peer, ii) != 0 || !item_memberships_in_order(ii)) return -1;
    OVLOG_DEBUG("item 0x%016llx has memberships %s\n", static_cast<ull>(ii->item_id),
                memberships_text(ii).c_str());
  }
  if (!(ii->state & kStateMeta)) return 0;

  OVLOG_DEBUG("getting item meta for 0x%016llx\n", static_cast<ull>(ii->item_id));
  if (msg_get_next_line(r) != 0) {
    OVLOG_ERR("failed to get the metadata hdr for 0x%016llx\n", static_cast<ull>(ii->item_id));
    return -1;
  }
  if (r->argc != 2 || std::strcmp(r->argv[0], "item-meta") != 0) {
    OVLOG_ERR("did not get expected cmd %s.  attempting to resync stream.\n", "item-meta");
    // The line read isn't metadata, so it is handed back to be read as the next command. The item
    // itself is accepted without its blob.
    r->push_back = true;
    return 0;
  }
  uint64_t size = 0;
  if (parse_line_u64(r->argv[1], UINT32_MAX, &size) != 0) {
    OVLOG_ERR("bad xattr size %s for 0x%016llx\n", r->argv[1], static_cast<ull>(ii->item_id));
    return -1;
  }
  if (size > kMsgMaxDataBlock) {
    OVLOG_ERR("item 0x%016llx has an xattr blob that's too large %lld\n",
              static_cast<ull>(ii->item_id), static_cast<long long>(size));
    return -1;
  }
  if (size != ii->xattr_size) {
    OVLOG_ERR("item 0x%016llx xattr size mis-match (%lld != %lld)\n",
              static_cast<ull>(ii->item_id), static_cast<long long>(size),
              static_cast<long long>(ii->xattr_size));
    // The size on the item-meta line wins, because it says how many bytes follow in the stream.
    ii->xattr_size = size;
  }
  if (size == 0) {
    OVLOG_ERR("item 0x%016llx has an invalid xattr size of 0\n", static_cast<ull>(ii->item_id));
    return EINVAL;
  }
  auto* blob = static_cast<uint8_t*>(std::malloc(size));
  if (blob == nullptr) {
    OVLOG_ERR("could not allocate %lld bytes for xattr blob on 0x%016llx\n",
              static_cast<long long>(size), static_cast<ull>(ii->item_id));
    return -1;
  }
  if (msg_get_data(r, size) != 0) {
    std::free(blob);
    OVLOG_ERR("failed to read %lld bytes of xattr blob on 0x%016llx\n",
              static_cast<long long>(size), static_cast<ull>(ii->item_id));
    return -1;
  }
  // The data sits in the reader's own buffer, so it is copied before the next read replaces it.
  std::memcpy(blob, r->line, size);
  std::free(ii->xattr_blob);
  ii->xattr_blob = blob;
  OVLOG_DEBUG("read item 0x%016llx metadata blob of %lld bytes\n", static_cast<ull>(ii->item_id),
              static_cast<long long>(size));
  return 0;
}

namespace {

// Registers the item cache fetches the item will need. 0, or -1.
int prepare_fetches(ovd_state* ovd, const item_info& ii) {
  const sync_services& svc = sync_current_services();
  const auto id = static_cast<ull>(ii.item_id);
  if ((ii.state & kStatePkgRoot) && svc.prepare_fetch_by_pkg_id(ovd, ii.item_id) != 0) {
    OVLOG_ERR("prepare_fetch_by_pkg_id failed for 0x%016llx\n", id);
    return -1;
  }
  // Members of a package that is not weak register no fetch by id, parent or name; the
  // package-wide fetch is registered with their root.
  const bool strong_member = (ii.state & kStateInPkg) && !(ii.state & kStateWeakPkg);
  if (!strong_member) {
    if (ii.parent_id != 0 && svc.prepare_fetch_by_id(ovd, ii.parent_id) != 0) {
      OVLOG_ERR("prepare_fetch_by_id (parent) failed for 0x%016llx\n", id);
      return -1;
    }
    if (svc.prepare_fetch_by_id(ovd, ii.item_id) != 0) {
      OVLOG_ERR("prepare_fetch_by_id failed for 0x%016llx\n", id);
      return -1;
    }
    if (svc.prepare_fetch_by_filename(ovd, ii.parent_id, ii.filename) != 0) {
      OVLOG_ERR("prepare_fetch_by_filename for 0x%016llx / %s\n", id,
                ii.filename != nullptr ? ii.filename : "");
      return -1;
    }
  }
  const uint64_t* ids = item_membership_ids(&ii);
  if ((ii.state & kStateRootDir) && ids != nullptr &&
      svc.prepare_fetch_by_col_id(ovd, ids[0]) != 0) {
    OVLOG_ERR("prepare_fetch_by_col_id failed for 0x%016llx\n", id);
    return -1;
  }
  return 0;
}

}  // namespace

int handle_item_update(peer_state* peer, msg_context*, msg_context* reply, msg_reader* r) {
  ovd_state* ovd = peer->daemon;
  bool headers_due;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->flags |= kPeerSentItemUpdates;
    headers_due = !(peer->flags & kPeerSentSyncRequest);
  }
  if (headers_due) {
    bool deferring;
    {
      std::lock_guard<std::mutex> g(ovd->state_lock);
      deferring = ovd->deferring_knowledge != 0;
    }
    // Deferral starts before this message's items are applied.
    if (!deferring) send_sync_headers(peer, reply);
  }
  {
    std::lock_guard<std::mutex> g(ovd->this_peer->lock);
    ovd->this_peer->flags |= kPeerShouldPush;
  }

  item_info ii{};
  // While the cache is active, items are only parsed and queued, so the fetches of a whole message
  // can be registered before the first item is applied.
  if (iiproxy_active(ovd)) {
    if (parse_item_update(peer, &ii, r) != 0) {
      OVLOG_ERR("failed to parse the item-file message for 0x%016llx\n",
                static_cast<ull>(ii.item_id));
      free_item_info_fields(&ii);
      return -1;
    }
    if (prepare_fetches(ovd, ii) != 0) {
      free_item_info_fields(&ii);
      return -1;
    }
    try {
      // From here the queued copy owns the record's heap fields, so ii isn't freed on success;
      // process_item_update or free_preparsed_items does that later.
      ovd->preparsed_items.push_back(ii);
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("malloc failed (%s)\n", std::strerror(ENOMEM));
      free_item_info_fields(&ii);
      return -1;
    }
    return 0;
  }
  if (parse_item_update(peer, &ii, r) != 0) {
    free_item_info_fields(&ii);
    return -1;
  }
  return process_item_update(peer, &ii);
}

int process_item_update(peer_state* peer, item_info* ii) {
  ovd_state* ovd = peer->daemon;
  hook(std::string("sync update filename:") + (ii->filename != nullptr ? ii->filename : "") +
       "\n");
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->last_sync_time = static_cast<uint64_t>(std::time(nullptr));
  }
  pkg_txn_state txn = pkg_txn(ovd);
  // The lock is taken only when no package is open, and given back at the end only when none is
  // open then. An accepted package's first root locks it and keeps it, its members find root_id
  // set and skip both steps, and the second root clears root_id and unlocks. Locking again in
  // between would block.
  if (txn.root_id == 0) {
    OVLOG_DEBUG("taking remap lock on item 0x%016llx\n", static_cast<ull>(ii->item_id));
    ovd->coord_task_lock.lock();
  }
  const uint64_t flags = [&] {
    std::lock_guard<std::mutex> g(peer->lock);
    return peer->flags;
  }();
  const sync_services& svc = sync_current_services();

  if (flags & kPeerNimbrel) {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    // Updated before the rights check, so the peer counts as knowing the change even when the item
    // is dropped.
    knowledge_entry* e = get_collection_knowledge(&peer->col_knowledge, 0, 0);
    if (e == nullptr || update_knowledge(&e->kv, ii->change_id) != 0)
      OVLOG_ERR("failed to update nbl peer's knowledge w/change-id 0x%016llx\n",
                static_cast<ull>(ii->change_id));
  }

  const bool allowed = (flags & kPeerInNetwork) != 0 || rights_allow(peer, ii);
  if (!allowed) {
    // Dropped.
  } else if ((ii->state & kStateInPkg) && !(ii->state & kStateWeakPkg)) {
    process_pkg_member(ovd, peer, ii, txn);
  } else if (ii->state & kStatePkgRoot) {
    // root_id tells the two sendings of a root apart: 0 opens, the same id closes, and a different
    // id is logged and ignored. The closing call reads the transaction anew.
    if (txn.root_id == 0)
      open_package(ovd, peer, ii);
    else if (txn.root_id == ii->item_id)
      close_package(ovd, peer, ii, pkg_txn(ovd));
    else
      OVLOG_ERR("unexpected pkg-root 0x%016llx in pkg-root 0x%016llx\n",
                static_cast<ull>(ii->item_id), static_cast<ull>(txn.root_id));
  } else if (txn.root_id != 0 && !(ii->state & kStateWeakPkg)) {
    OVLOG_ERR("unexpected item 0x%016llx in pkg-root 0x%016llx\n", static_cast<ull>(ii->item_id),
              static_cast<ull>(txn.root_id));
  } else {
    // Plain items come here, and so do members of a weak package, even while their package is
    // open. The change is recorded only after it was applied, so a failed item isn't claimed as
    // known.
    uint32_t plan = 0;
    if (svc.apply_remote_item(ovd, peer, ii, &plan) == 0) record_change(ovd, *ii);
  }

  const uint64_t id = ii->item_id;
  free_item_info_fields(ii);
  if (pkg_txn(ovd).root_id == 0) {
    OVLOG_DEBUG("releasing remap lock on item 0x%016llx\n", static_cast<ull>(id));
    ovd->coord_task_lock.unlock();
  }
  return 0;
}

void process_preparsed_items(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  std::vector<item_info> queued;
  // Empties the shared queue before the work starts, so a queued item can't be processed or freed
  // a second time through it. Items keep their arrival order, which package roots and members
  // depend on.
  queued.swap(ovd->preparsed_items);
  if (queued.empty()) return;
  OVLOG_DEBUG("processing %u preparsed item-updates from peer 0x%04x\n",
              static_cast<unsigned>(queued.size()), peer->alias);
  for (item_info& ii : queued) process_item_update(peer, &ii);
}

void free_preparsed_items(ovd_state* ovd) {
  for (item_info& ii : ovd->preparsed_items) free_item_info_fields(&ii);
  ovd->preparsed_items.clear();
}

// ---- Package members ----

int bump_pkg_item_local_rank(ovd_state* ovd, item_info* member) {
  const uint64_t change = next_change_id(ovd);
  OVLOG_DEBUG("bumping change-id on 0x%016llx to 0x%016llx\n", static_cast<ull>(member->item_id),
              static_cast<ull>(change));
  member->change_id = change;
  iidb_update_item(ovd, member, kFieldChangeId, IIDB_LOCK_HELD);
  return 0;
}

int delete_stale_pkg_file_item(ovd_state* ovd, item_info* member) {
  if (S_ISDIR(member->mode)) return 0;
  OVLOG_DEBUG("deleting item 0x%016llx in pkg 0x%016llx\n", static_cast<ull>(member->item_id),
              static_cast<ull>(member->pkg_root_id));
  if (ovd->ftr_engine != nullptr) omnivel::ftr_del(ovd->ftr_engine, member->item_id);
  char path[OVD_PATH_MAX];
  // Zeroed because the log line in the else branch prints st even when lstat failed or was not
  // reached.
  struct stat st {};
  // The file is saved only if both modification time and inode number still match the row; a file
  // replaced or edited since then isn't the item's data.
  if (iidb_get_path_for_item(member, path, ovd, 0, nullptr, IIDB_LOCK_HELD) > 0 &&
      ::lstat(path, &st) == 0 && st.st_mtime == member->mtime &&
      static_cast<uint64_t>(st.st_ino) == member->file_id) {
    OVLOG_DEBUG("saving data from 0x%016llx in purgatory\n", static_cast<ull>(member->item_id));
    sync_current_services().ftr_save_with_link(member, path, ovd);
  } else {
    OVLOG_DEBUG("not saving data from 0x%016llx because it is not what we expect (%lld/%lld ; "
                "%lld/%lld).\n",
                static_cast<ull>(member->item_id), static_cast<long long>(st.st_mtime),
                static_cast<long long>(st.st_ino), static_cast<long long>(member->mtime),
                static_cast<long long>(member->file_id));
  }
  delete_member_rows(ovd, member);
  return 0;
}

int delete_stale_pkg_dir_item(ovd_state* ovd, item_info* member) {
  if (!S_ISDIR(member->mode)) return 0;
  OVLOG_DEBUG("deleting item 0x%016llx in pkg 0x%016llx\n", static_cast<ull>(member->item_id),
              static_cast<ull>(member->pkg_root_id));
  delete_member_rows(ovd, member);
  return 0;
}

}  // namespace ovd
