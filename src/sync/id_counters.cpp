/*
 * Hands out change ids and local ranks from two counters in ovd_state and decides when a finished
 * change may count as valid. An own change is first noted through set_pending_change_id and later
 * completed through set_last_valid_change_id, which either moves the last valid marks forward or,
 * during deferral or a package transaction, parks ranks and knowledge. start_deferring_knowledge
 * opens a deferral, and stop_deferring_knowledge or drop_deferred_knowledge ends it. Where both
 * locks are taken, state_lock comes before deferred_knowledge_lock.
 */
#include "sync/id_counters.h"

#include <cstdlib>
#include <cstring>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "platform/omnivel/log.h"
#include "sync/peer.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// An exhausted id counter ends the process, logged as routine.
uint64_t take_counter(ovd_state* ovd, uint64_t* counter, bool is_id, bool also_valid_rank,
                      const char* routine = __builtin_FUNCTION()) {
  uint64_t value;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    value = *counter;
    // The stored value is the one about to be handed out, so the test comes before the increment.
    // With count 0xFFFFFFFFFFFE the call succeeds and stores 0xFFFFFFFFFFFF; the next call ends
    // here. Local ranks skip the test because they carry no alias bits.
    if (is_id && change_id_counter(value) >= kIdCounterLimit) {
      OVLOG_DIAG_AS(routine, omnivel::kLogErr,
                    "id counter 0x%016llx is exhausted for alias 0x%04x\n", static_cast<ull>(value),
                    change_id_alias(value));
      omnivel::log_flush();
      std::abort();
    }
    *counter = value + 1;
    if (also_valid_rank) ovd->last_valid_local_rank = value;
  }
  wake_main_loop(ovd, false);
  return value;
}

uint16_t own_alias(const ovd_state* ovd) {
  return ovd->this_peer != nullptr ? ovd->this_peer->alias : 0;
}

bool is_own_change(const ovd_state* ovd, const item_info& item) {
  return ovd->this_peer != nullptr && change_id_alias(item.change_id) == own_alias(ovd);
}

void raise(uint64_t* field, uint64_t value) {
  if (value > *field) *field = value;
}

}  // namespace

// Alias 0x0012 gives 0x0012000000000100 as the first change id. The cast to 64 bits must come
// before the shift, since a 16-bit alias promoted to int can't be shifted by 48.
void init_id_counters(ovd_state* ovd, uint16_t alias) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  ovd->max_change_id = (static_cast<uint64_t>(alias) << 48) | 0x100;
  ovd->max_local_rank = 1;
}

uint64_t next_change_id(ovd_state* ovd) {
  return take_counter(ovd, &ovd->max_change_id, true, false);
}

uint64_t next_local_rank(ovd_state* ovd) {
  return take_counter(ovd, &ovd->max_local_rank, false, false);
}

uint64_t bump_last_valid_local_rank(ovd_state* ovd) {
  return take_counter(ovd, &ovd->max_local_rank, false, true);
}

void set_pending_change_id(ovd_state* ovd, const item_info& item) {
  // The pending fields share the guard of the rest of the bookkeeping; callers hold neither lock.
  std::lock_guard<std::mutex> g1(ovd->state_lock);
  std::lock_guard<std::mutex> g2(ovd->deferred_knowledge_lock);
  if (!is_own_change(ovd, item)) return;
  if (item.local_rank > ovd->pending_local_rank) {
    OVLOG_DEBUG("setting pending local rank to %lld from item 0x%016llx w/change-id 0x%016llx\n",
                static_cast<long long>(item.local_rank), static_cast<ull>(item.item_id),
                static_cast<ull>(item.change_id));
    ovd->pending_local_rank = item.local_rank;
  }
  // Keeps the lowest change id but the highest rank; 0 means unset. Items with counts 0x105 and
  // then 0x103 leave 0x103, while ranks 7 and then 5 leave 7.
  if (ovd->pending_change_id == 0 || ovd->pending_change_id > item.change_id)
    ovd->pending_change_id = item.change_id;
}

int set_last_valid_change_id(ovd_state* ovd, const item_info& item) {
  wake_main_loop(ovd);
  std::lock_guard<std::mutex> g1(ovd->state_lock);
  std::lock_guard<std::mutex> g2(ovd->deferred_knowledge_lock);
  bool own = is_own_change(ovd, item);

  // Only with no package transaction and no deferral is the item's knowledge final at once;
  // otherwise the last valid marks stay untouched and ranks wait in the pending and deferred
  // fields.
  if (ovd->pending_pkg_txn_count.load() == 0 && !ovd->deferring_knowledge) {
    update_local_knowledge_with_item(ovd, item);
    if (ovd->deferred_knowledge) update_local_knowledge_with_deferred_knowledge(ovd);
    if (own) raise(&ovd->last_valid_change_id, item.change_id);
    // Unlike the change id mark, the rank mark rises for other devices' items too. With last valid
    // 10, item rank 12 and pending rank 14, the two raises end at 14.
    raise(&ovd->last_valid_local_rank, item.local_rank);
    raise(&ovd->last_valid_local_rank, ovd->pending_local_rank);
    ovd->pending_local_rank = 0;
    ovd->pending_change_id = 0;
    OVLOG_DEBUG("last valid change id: 0x%016llx last valid local rank %llu\n",
                static_cast<ull>(ovd->last_valid_change_id),
                static_cast<ull>(ovd->last_valid_local_rank));
    signal_flusher_locked(ovd);
    return 0;
  }

  if (!ovd->deferred_knowledge) ovd->deferred_knowledge = std::make_unique<knowledge_set>();
  if (own) {
    if ((item.state & kStateInPkg) && ovd->pending_local_rank != 0) {
      // a package member: its package root records the ranks
    } else if ((item.state & kStatePkgRoot) && ovd->pending_pkg_txn_count.load() == 0) {
      OVLOG_DEBUG("pkg-root 0x%016llx checking local rank %lld against deferred %lld and "
                  "pending %lld\n",
                  static_cast<ull>(item.item_id), static_cast<long long>(item.local_rank),
                  static_cast<long long>(ovd->deferred_local_rank),
                  static_cast<long long>(ovd->pending_local_rank));
      // Folds the pending rank into the deferred one: item rank 20, pending 18 and deferred 15
      // leave deferred 20 and pending 0.
      raise(&ovd->pending_local_rank, item.local_rank);
      raise(&ovd->deferred_local_rank, ovd->pending_local_rank);
      ovd->pending_local_rank = 0;
    } else {
      raise(&ovd->deferred_local_rank, ovd->pending_local_rank);
      raise(&ovd->deferred_local_rank, item.local_rank);
      OVLOG_DEBUG("item 0x%016llx w/rank %lld (deferred: %lld)\n", static_cast<ull>(item.item_id),
                  static_cast<long long>(item.local_rank),
                  static_cast<long long>(ovd->deferred_local_rank));
      ovd->pending_local_rank = 0;
      raise(&ovd->pending_change_id, item.change_id);
    }
  } else if (ovd->pending_local_rank == 0) {
    // Another device's item joins the deferred rank only when no rank is pending; otherwise its
    // rank joins the pending one and moves on with it.
    raise(&ovd->deferred_local_rank, item.local_rank);
  } else {
    raise(&ovd->pending_local_rank, item.local_rank);
  }
  update_local_knowledge_with_item(ovd, item);
  return 0;
}

uint64_t start_deferring_knowledge(ovd_state* ovd) {
  uint64_t rank;
  {
    std::lock_guard<std::mutex> g1(ovd->state_lock);
    std::lock_guard<std::mutex> g2(ovd->deferred_knowledge_lock);
    if (ovd->deferring_knowledge) {
      OVLOG_ERR("deferring knowledge is already set!\n");
      omnivel::log_flush();
      std::abort();
    }
    rank = ovd->last_valid_local_rank;
    ovd->deferring_knowledge = 1;
    if (!ovd->deferred_knowledge) ovd->deferred_knowledge = std::make_unique<knowledge_set>();
    if (ovd->this_peer != nullptr) {
      for (const knowledge_entry& ke : ovd->this_peer->col_knowledge.entries)
        get_collection_knowledge(ovd->deferred_knowledge.get(), ke.collection_id, 1);
    }
  }
  // Runs after both locks are released. The rank was read under them, so changes completed during
  // the flush don't alter the value returned.
  iidb_flush(0, ovd);
  return rank;
}

void stop_deferring_knowledge(ovd_state* ovd) {
  std::lock_guard<std::mutex> g1(ovd->state_lock);
  std::lock_guard<std::mutex> g2(ovd->deferred_knowledge_lock);
  if (!ovd->deferring_knowledge) return;
  ovd->deferring_knowledge = 0;
  // While a package transaction is pending, the set and the ranks stay in place. The flag is
  // already off, so a later set_last_valid_change_id that finds the count at 0 does the merge.
  if (ovd->pending_pkg_txn_count.load() != 0 || !ovd->deferred_knowledge) return;
  // With last valid 40, deferred 45 and pending 43, the mark moves to 45 and the pending rank is
  // then too low to count.
  if (ovd->deferred_local_rank > ovd->last_valid_local_rank) {
    ovd->last_valid_local_rank = ovd->deferred_local_rank;
    ovd->deferred_local_rank = 0;
  }
  if (ovd->pending_local_rank > ovd->last_valid_local_rank) {
    OVLOG_DEBUG("picking up pending local rank %lld\n",
                static_cast<long long>(ovd->pending_local_rank));
    ovd->last_valid_local_rank = ovd->pending_local_rank;
  }
  ovd->pending_local_rank = 0;
  ovd->pending_change_id = 0;
  update_local_knowledge_with_deferred_knowledge(ovd);
}

void drop_deferred_knowledge(ovd_state* ovd) {
  std::lock_guard<std::mutex> g1(ovd->state_lock);
  std::lock_guard<std::mutex> g2(ovd->deferred_knowledge_lock);
  // Without deferral this returns early and leaves the pending ranks alone, since they may belong
  // to a change still in progress.
  if (!ovd->deferring_knowledge) return;
  ovd->deferring_knowledge = 0;
  ovd->deferred_local_rank = 0;
  ovd->pending_local_rank = 0;
  ovd->pending_change_id = 0;
  if (!ovd->deferred_knowledge) return;
  if (debug_on()) {
    char dbuf[260];
    char lbuf[260];
    describe_collection_knowledge(dbuf, sizeof dbuf, ovd->deferred_knowledge.get());
    describe_collection_knowledge(lbuf, sizeof lbuf,
                                  ovd->this_peer ? &ovd->this_peer->col_knowledge : nullptr);
    OVLOG_DEBUG("dropping deferred knowledge %s; leaving local knowledge as %s\n", dbuf, lbuf);
  }
  ovd->deferred_knowledge.reset();
}

void update_local_knowledge_with_deferred_knowledge(ovd_state* ovd) {
  knowledge_set* local = ovd->this_peer ? &ovd->this_peer->col_knowledge : nullptr;
  if (debug_on()) {
    char buf[1024];
    size_t n = describe_collection_knowledge(buf, sizeof buf, ovd->deferred_knowledge.get());
    // Both sets share one buffer; the local one is left out when the first filled it.
    const char* second = "NO-SPACE-IN-KBUFFER";
    // The second text starts one past the first one's NUL. With n = 1021 it starts at 1022 and
    // gets 2 bytes, one character and its NUL; with n = 1022 the placeholder is printed.
    if (n + 2 < sizeof buf) {
      describe_collection_knowledge(buf + n + 1, sizeof buf - n - 1, local);
      second = buf + n + 1;
    }
    OVLOG_DEBUG("merging deferred knowledge %s back into %s\n", buf, second);
  }
  if (ovd->deferred_knowledge && local != nullptr) {
    for (const knowledge_entry& de : ovd->deferred_knowledge->entries) {
      knowledge_entry* le = get_collection_knowledge(local, de.collection_id, 1);
      // Entries that fail this test are discarded with the set by the reset below, not kept for a
      // later merge.
      if (le != nullptr && (le->collection_id == 0 || (le->flags & kCollectionSyncEnabled)))
        merge_knowledge(&le->kv, &de.kv);
    }
  }
  ovd->deferred_knowledge.reset();
  if (debug_on()) {
    char buf[1024];
    describe_collection_knowledge(buf, sizeof buf, local);
    OVLOG_DEBUG("local knowledge now is %s\n", buf);
  }
}

}  // namespace ovd
