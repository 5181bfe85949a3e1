/*
 * Decides which online peers need a metadata sync, starts it and carries it through, while slowing
 * down or disconnecting peers that sync too often or stop answering. A scheduling pass
 * (schedule_sync) picks the peers and hands them one by one to schedule_sync_with_peer. Peers
 * flagged as servers go into a ring that the metadata_syncer thread empties through client_sync
 * and client_metadata_loop; other peers are sent a push and are expected to start the exchange
 * themselves. The ring and its wake flag are guarded by sync_ring_lock, peer flags by the peer's
 * own lock, and the two are not held together here. Calls into other modules go through a
 * replaceable service table.
 */
#include "transfer/sync_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "daemon/notifications.h"
#include "daemon/ovd_state.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "port/uuid.h"
#include "port/wall_clock.h"
#include "sync/collection.h"
#include "sync/flusher.h"
#include "sync/id_counters.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "sync/sync_request.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/coordinated_io.h"
#include "transfer/file_transfer.h"
#include "transfer/ftr_callbacks.h"
#include "transfer/ftr_requests.h"
#include "transfer/http.h"
#include "transfer/peer_connection.h"

namespace ovd {

// Runs when peer->throttled_reply drops a context it still owns, as on reset. The code that
// resumes a sync takes the context out with release(), which does not come through here.
void throttled_reply_releaser::operator()(msg_context* m) const noexcept { msg_context_release(m); }

namespace {

using ll = long long;
using ull = unsigned long long;

// Null means the default table. A table set here is not copied, so it must outlive its use by the
// threads that read it.
std::atomic<const sync_scheduler_services*> g_services{nullptr};

const sync_scheduler_services& services() { return sync_scheduler_current_services(); }

bool is_cloud(uint64_t flags) { return (flags & kPeerNimbrel) != 0; }

// ---- Real services ----

// The clock the flusher places its deadlines by (see flusher_wait_until_deadline).
uint64_t real_now() { return wall_clock_seconds(); }
int real_pending_read(ovd_state*) { return has_pending_coordinated_read(0); }
// Without a transfer engine both results are 0, which schedule_sync reads as no stalled and no
// running transfers for the peer.
int engine_stalled(ovd_state* ovd, peer_state* peer, int seconds, int* active) {
  uint32_t running = 0;
  const int stalled = ovd->ftr_engine != nullptr
                          ? omnivel::ftr_count_stalled_transfers(ovd->ftr_engine, peer, seconds,
                                                                 &running)
                          : 0;
  if (active != nullptr) *active = static_cast<int>(running);
  return stalled;
}
// Called only without item locks (the caller checks), and never under the db lock.
void real_check_failed(ovd_state* ovd, peer_state* peer, uint32_t) {
  check_failed_transfers(ovd, peer, 0);
}
// Whether the peer's transfer buffer holds packets not sent yet.
int buffer_has_output(peer_state* peer) {
  ftr_peer_values& v = *peer->ftr;
  std::lock_guard<std::mutex> g(v.buffer_lock);
  return v.buffer != nullptr && v.buffer_used > 0 ? 1 : 0;
}
void real_flush(peer_state* peer) { flush_peer_ftr_buffer(peer, 0); }
// The notification runs on a detached thread, so the sync that caused the status change does not
// wait for it.
void real_notify(ovd_state* ovd, int32_t code) {
  std::thread([ovd, code] { framework_notify_activity(ovd, code); }).detach();
}

// Whether the peer is in the ring; under the ring lock.
bool in_ring(const sync_scheduler_state& st, const peer_state* peer) {
  // The indices count upwards and are reduced to a slot by the modulus, so the occupied part runs
  // from read_index up to, but not including, write_index.
  for (int32_t i = st.read_index; i != st.write_index; ++i) {
    if (st.sync_ring[static_cast<uint32_t>(i) % kSyncRingSlots] == peer) return true;
  }
  return false;
}

// Adds the peer unless it is there or the ring is full; under the ring lock. 1 added, 0 there,
// -1 full.
int ring_add(sync_scheduler_state& st, peer_state* peer) {
  // Presence is tested before room, so a peer that already waits in a full ring gives 0 and not
  // -1. A peer therefore holds at most one slot.
  if (in_ring(st, peer)) return 0;
  if (st.count >= kSyncRingSlots) return -1;
  st.sync_ring[static_cast<uint32_t>(st.write_index) % kSyncRingSlots] = peer;
  ++st.write_index;
  ++st.count;
  return 1;
}

// Call with the ring lock held. The flag outlasts the notification: if the syncer is busy with a
// peer and not waiting, it still sees wake before its next wait and skips that wait.
void wake_syncer(sync_scheduler_state& st) {
  st.wake = true;
  st.sync_ring_cond.notify_all();
}

// The disconnection of a peer that must go (deferred while the caller holds item locks).
void disconnect_peer(peer_state* peer, uint32_t flags) {
  // Closing is put off by leaving kPeerNeedsDisconnect on the peer. A later
  // schedule_sync_with_peer finds the flag, clears it and comes back here; if that caller holds
  // item locks as well, the flag is simply set again.
  if (flags & kHoldingItemLocks) {
    OVLOG_DEBUG("need to disconnect peer 0x%04x but have to defer doing it because we're holding item locks.\n",
                peer->alias);
    std::lock_guard<std::mutex> g(peer->lock);
    peer->flags |= kPeerNeedsDisconnect;
    return;
  }
  bool reconnect;
  {
    // The reconnect wish is read and cleared in one locked step, then passed on as an argument.
    // The lock is dropped before the connection is closed.
    std::lock_guard<std::mutex> g(peer->lock);
    reconnect = (peer->flags & kPeerAutoReconnect) != 0;
    peer->flags &= ~(kPeerAutoReconnect | kPeerNeedsDisconnect);
  }
  services().close_connection_to_peer(peer, reconnect ? 1 : 0);
}

// Reads this_peer without a check, so it must already be set; schedule_sync returns early while it
// is null.
bool resend_identities(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->this_peer->lock);
  return (ovd->this_peer->flags & kPeerResendIdentities) != 0;
}

// A failed exchange can get here twice, from client_metadata_loop and again from client_sync. The
// second call changes nothing, because nbl_connection_status_changed acts on a change of state
// alone.
void mark_cloud_failed(ovd_state* ovd, peer_state* peer) {
  if (peer == nullptr || !is_cloud(peer_flags(peer))) return;
  nbl_connection_status_changed(ovd, 0);
}

}  // namespace

std::shared_ptr<sync_scheduler_state> make_sync_scheduler_state() {
  return std::make_shared<sync_scheduler_state>();
}

sync_scheduler_state& sync_scheduler(ovd_state* ovd) { return *ovd->sync_sched; }

sync_scheduler_services sync_scheduler_default_services() {
  sync_scheduler_services s{};
  s.now = real_now;
  s.now_ms = wall_clock_milliseconds;
  s.last_local_event_time = last_local_event_time;
  s.has_pending_coordinated_read = real_pending_read;
  s.peer_is_online = peer_is_online;
  s.close_connection_to_peer = close_connection_to_peer;
  s.send_push_to_peer = send_push_to_peer;
  s.ftr_count_stalled_transfers = engine_stalled;
  s.check_failed_transfers = real_check_failed;
  s.ftr_start_next_transfers = ftr_start_next_transfers;
  s.peer_has_pending_ftr_output = buffer_has_output;
  s.flush_peer_ftr_buffer = real_flush;
  s.send_sync_request = send_sync_request;
  s.send_msg_context = send_msg_context;
  s.handle_msg = handle_msg;
  s.notify_activity = real_notify;
  s.resume_peer_networking = resume_peer_networking;
  return s;
}

// The default table is built once, on first use, and stays for the life of the process. A caller
// that keeps the returned reference goes on using that table even after another one is set.
const sync_scheduler_services& sync_scheduler_current_services() {
  static const sync_scheduler_services kDefault = sync_scheduler_default_services();
  const sync_scheduler_services* s = g_services.load();
  return s != nullptr ? *s : kDefault;
}

void sync_scheduler_set_services(const sync_scheduler_services* s) { g_services.store(s); }

// ---- Deferral ----

namespace {

// Measured to the millisecond: whole seconds would hold a change back between one and two.
// Negative when the clock went back.
int64_t local_event_age_ms(ovd_state* ovd) {
  const sync_scheduler_services& s = services();
  return s.now_ms() - s.last_local_event_time(ovd);
}

}  // namespace

// Returns 1 to hold the sync back after a recent local change, or while a coordinated read is
// pending. One deferral is bounded: with sync_deferred_since at 100, a call at 105 may still
// defer, but at 106 the difference is 6 and the answer is 0 whatever the files are doing. The
// start time is set on the first deferral and not moved by later ones; schedule_sync clears it
// once a pass goes ahead, which gives the next deferral a fresh limit.
int should_defer_sync(ovd_state* ovd) {
  const sync_scheduler_services& s = services();
  sync_scheduler_state& st = sync_scheduler(ovd);
  const int64_t now = static_cast<int64_t>(s.now());
  const int64_t since = static_cast<int64_t>(st.sync_deferred_since.load());
  if (since > 0 && now - since > 5) return 0;
  const int64_t age_ms = local_event_age_ms(ovd);
  const int64_t age = age_ms / 1000;
  bool pending_read = false;
  // The pending read matters once the last change is old enough; before that the change alone is
  // reason to defer, and the read is not asked about.
  if (age_ms >= kLocalEventDeferralMs) {
    if (!s.has_pending_coordinated_read(ovd)) return 0;
    pending_read = true;
  }
  const char* extra = pending_read ? " pending coordinated read;" : "";
  if (since == 0) {
    st.sync_deferred_since.store(static_cast<uint64_t>(now));
    // The flusher keeps its short wait while a sync is deferred, so the sync does come.
    ovd->deferred_sync_start.store(static_cast<uint64_t>(now));
    OVLOG_DEBUG("local fsevent %d seconds ago;%s deferring sync\n", static_cast<int>(age), extra);
  } else {
    OVLOG_DEBUG("local fsevent %d seconds ago;%s started deferring sync %d seconds ago\n",
                static_cast<int>(age), extra, static_cast<int>(now - since));
  }
  return 1;
}

// Gives the milliseconds until the last local change stops holding a sync back, or -1 when it no
// longer does. A change 300 ms old gives kLocalEventDeferralMs - 300. Pending reads and the limit
// on repeated deferral in should_defer_sync are not part of this figure.
int64_t local_event_deferral_left_ms(ovd_state* ovd) {
  const int64_t age_ms = local_event_age_ms(ovd);
  if (age_ms >= kLocalEventDeferralMs) return -1;
  // A clock that went back: the change counts as just made.
  return age_ms < 0 ? kLocalEventDeferralMs : kLocalEventDeferralMs - age_ms;
}

// ---- Scheduling pass ----

void schedule_sync(ovd_state* ovd) {
  const sync_scheduler_services& s = services();
  sync_scheduler_state& st = sync_scheduler(ovd);
  {
    // Set by the start-up while the flusher may already run.
    std::lock_guard<std::mutex> g(ovd->state_lock);
    if (ovd->this_peer == nullptr) return;
  }
  if (ovd_is_stopping(ovd)) return;
  std::vector<uint64_t> mine;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    for (const auto& cl : ovd->collections) {
      if (cl && !(cl->flags & kCollectionTombstone)) mine.push_back(cl->id);
    }
  }
  // The merge further down walks this list and the peer's col_ranks side by side, so both have to
  // be in ascending order of collection id.
  std::sort(mine.begin(), mine.end());
  if (mine.empty() || ovd->paths_map == nullptr) {
    if (st.no_config_logs < 10) {
      ++st.no_config_logs;
      OVLOG_DEBUG("no collections/directories configured.  no sync possible.\n");
    }
    return;
  }
  if (should_defer_sync(ovd)) return;
  // Both marks are cleared together: the first restarts the deferral limit, the second tells the
  // flusher that no sync is being held back any more.
  st.sync_deferred_since.store(0);
  ovd->deferred_sync_start.store(0);
  const bool resend = resend_identities(ovd);
  std::vector<peer_state*> peers;
  for (const auto& rec : get_online_peers_sorted(ovd)) {
    if (rec.context != nullptr) peers.push_back(static_cast<peer_state*>(rec.context));
  }
  if (peers.empty() || ovd_is_stopping(ovd)) return;
  const uint64_t now = s.now();
  uint32_t with_transfers = 0;
  for (peer_state* peer : peers) {
    if (ovd_is_stopping(ovd)) return;
    // With the sent mark gone, identities count as not yet sent to this peer. The request flag on
    // this_peer stays up until the whole pass is through, so a pass cut short by a stop leaves it
    // for another one.
    if (resend && peer != ovd->this_peer) {
      std::lock_guard<std::mutex> g(peer->lock);
      peer->flags &= ~kPeerSentIdentities;
    }
    int active = 0;
    const int stalled = s.ftr_count_stalled_transfers(ovd, peer, static_cast<int>(kSyncStallSeconds), &active);
    if (active != 0) ++with_transfers;
    const uint64_t started = peer->sync_start_time.load();
    if (stalled != 0) {
      OVLOG_ERR("closing connection to peer 0x%04x because it has %d stalled file transfers.\n",
                peer->alias, stalled);
      s.close_connection_to_peer(peer, 1);
    } else if (started != 0 && now >= started && now - started >= kSyncStallSeconds) {
      OVLOG_ERR("closing connection to peer 0x%04x because sync appears to have stalled after %d seconds.\n",
                peer->alias, static_cast<int>(now - started));
      s.close_connection_to_peer(peer, 1);
    }
  }
  st.peers_with_transfers.store(with_transfers);
  // do_meta for the first peer of each collection this device has.
  std::vector<peer_state*> first(mine.size(), nullptr);
  peer_state* cloud = nullptr;
  for (peer_state* peer : peers) {
    if (ovd_is_stopping(ovd)) return;
    int do_meta = 0;
    std::vector<uint64_t> theirs;
    {
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      for (const col_rank_entry& e : peer->col_ranks) theirs.push_back(e.collection_id);
    }
    size_t i = 0;
    size_t j = 0;
    // Steps the list with the smaller id until the ids match. With mine {3, 7, 9} and theirs {7,
    // 9}, 3 is passed over, then 7 and 9 match. The peer gets do_meta if it is the first to match
    // at least one of them; a later peer with the same collections gets 0.
    while (i < mine.size() && j < theirs.size()) {
      if (mine[i] < theirs[j]) {
        ++i;
      } else if (theirs[j] < mine[i]) {
        ++j;
      } else {
        if (first[i] == nullptr) {
          first[i] = peer;
          do_meta = 1;
        }
        ++i;
        ++j;
      }
    }
    // The cloud peer is kept back until the other peers have been scheduled, and then gets do_meta
    // whatever the merge found.
    if (is_cloud(peer_flags(peer))) {
      cloud = peer;
      continue;
    }
    schedule_sync_with_peer(peer, do_meta, 0, 1);
  }
  if (cloud != nullptr && !ovd_is_stopping(ovd)) schedule_sync_with_peer(cloud, 1, 0, 1);
  if (resend) {
    std::lock_guard<std::mutex> g(ovd->this_peer->lock);
    ovd->this_peer->flags &= ~kPeerResendIdentities;
  }
}

// ---- One peer ----

int schedule_sync_with_peer(peer_state* peer, int do_meta, uint32_t flags, int start_transfers) {
  ovd_state* ovd = peer->daemon;
  const sync_scheduler_services& s = services();
  if (peer == ovd->this_peer) return 0;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    if (peer->flags & kPeerIncompatibleProtocol) return 0;
  }
  // Online tests may reach the network: never under the peer's lock.
  if (!s.peer_is_online(peer)) return 0;
  {
    std::unique_lock<std::mutex> g(peer->lock);
    // The flag is cleared before disconnect_peer runs, since that call sets it again when the
    // disconnect has to wait. Clearing it afterwards would lose the deferred request.
    if (peer->flags & kPeerNeedsDisconnect) {
      OVLOG_DEBUG("peer 0x%04x needs to be disconnected.\n", peer->alias);
      peer->flags &= ~kPeerNeedsDisconnect;
      g.unlock();
      disconnect_peer(peer, flags);
      return 0;
    }
  }
  if (peer->client_sync_running.load()) {
    OVLOG_DEBUG("already talking with 0x%04x\n", peer->alias);
    return 0;
  }
  // Transfers are looked after before the metadata decision below, so a peer that is already up to
  // date can still get its next downloads started.
  if (start_transfers && peer->num_ftr_gets.load() < kMaxGetsForTransferStart &&
      !(flags & kHoldingItemLocks)) {
    s.check_failed_transfers(ovd, peer, flags);
    bool check;
    {
      std::lock_guard<std::mutex> g(peer->lock);
      check = peer->check_for_ftrs != 0;
    }
    if (check) s.ftr_start_next_transfers(ovd, peer);
  }
  uint64_t last_valid;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    last_valid = ovd->last_valid_local_rank;
  }
  const bool me_resend = resend_identities(ovd);
  std::unique_lock<std::mutex> g(peer->lock);
  // The peer has been told everything up to the last valid local rank and no flag asks for more.
  // do_meta is not looked at here, so that argument alone does not start a sync.
  if (peer->sent_local_rank == last_valid &&
      !(peer->flags & (kPeerSyncMeta | kPeerNeedsAliasMap))) {
    g.unlock();
    if (s.peer_has_pending_ftr_output(peer) && ftr_threads_running(ovd) == 0) {
      OVLOG_NOTICE("flushing ftr data for peer 0x%04x whom we would not otherwise talk to.\n", peer->alias);
      s.flush_peer_ftr_buffer(peer);
    }
    return 0;
  }
  // The peer lags behind, for example at rank 40 when the last valid one is 42, so metadata is
  // sent even if the caller did not ask for it.
  if (peer->sent_local_rank != last_valid) do_meta = 1;
  if (me_resend) peer->flags &= ~kPeerSentIdentities;
  if (do_meta) peer->flags |= kPeerSyncMeta;
  sync_scheduler_state& st = sync_scheduler(ovd);
  if (peer->flags & kPeerServer) {
    if ((peer->flags & kPeerSyncScheduled) && peer->client_sync_running.load()) return 0;
    OVLOG_DEBUG("scheduling sync to server 0x%04x (0x%016llx) (%llu / %llu; do_meta: %d; check for ftrs: %d)\n",
                peer->alias, static_cast<ull>(peer->flags), static_cast<ull>(peer->sent_local_rank),
                static_cast<ull>(last_valid), do_meta, peer->check_for_ftrs);
    peer->flags |= kPeerSyncScheduled;
    // The peer's lock is let go before the ring lock is taken; client_metadata_loop keeps to the
    // same rule when it puts a throttled peer back.
    g.unlock();
    std::lock_guard<std::mutex> rg(st.sync_ring_lock);
    const int added = ring_add(st, peer);
    if (added == 0) OVLOG_DEBUG("peer 0x%04x is already in the sync array.\n", peer->alias);
    // A peer that finds no room keeps its flags. kPeerSyncScheduled does not by itself stop a
    // later call from trying the ring again, so the peer can still get in then.
    if (added < 0) OVLOG_ERR("no room to add sync to peer == %p\n", static_cast<void*>(peer));
    wake_syncer(st);
    return 0;
  }
  const uint64_t now = s.now();
  if (!(peer->flags & kPeerSyncScheduled)) {
    OVLOG_DEBUG("scheduling sync to client 0x%04x (0x%016llx) (%llu / %llu; do_meta: %d; check for ftrs: %d)\n",
                peer->alias, static_cast<ull>(peer->flags), static_cast<ull>(peer->sent_local_rank),
                static_cast<ull>(last_valid), do_meta, peer->check_for_ftrs);
    // Flag and push time are set before the lock is dropped, so a second caller arriving during
    // the send takes the already-scheduled path below instead of pushing again. A failed send puts
    // both back, which lets a later call try anew.
    peer->flags |= kPeerSyncScheduled;
    const uint64_t old_push = peer->last_push_time.exchange(now);
    g.unlock();
    if (s.send_push_to_peer(peer, flags) != 0) {
      OVLOG_ERR("failed writing push notification\n");
      std::lock_guard<std::mutex> g2(peer->lock);
      peer->flags &= ~kPeerSyncScheduled;
      peer->last_push_time.store(old_push);
      return -1;
    }
    peer->last_push_time.store(now);
    return 0;
  }
  g.unlock();
  OVLOG_DEBUG("sync already scheduled with client peer 0x%04x (0x%016llx)\n", peer->alias,
              static_cast<ull>(peer->flags));
  const uint64_t pushed = peer->last_push_time.load();
  // Signed, so a clock set back gives a negative wait, which counts as not long enough. A push
  // time of 0 means there is nothing to measure from, and the client is left alone.
  const int64_t waited = static_cast<int64_t>(now) - static_cast<int64_t>(pushed);
  if (pushed == 0 || waited < static_cast<int64_t>(kPushAnswerSeconds)) return 0;
  OVLOG_ERR("peer 0x%04x last push was %lld, now %lld (%lld), disconnecting\n", peer->alias,
            static_cast<ll>(pushed), static_cast<ll>(now), static_cast<ll>(waited));
  disconnect_peer(peer, flags);
  return 0;
}

// ---- Throttle ----

int throttle_peer(peer_state* peer, int count_this) {
  const uint64_t now = services().now();
  std::lock_guard<std::mutex> g(peer->lock);
  if (now != peer->throttle_second) {
    peer->throttle_second = now;
    peer->syncs_this_second = 0;
  }
  if (peer->throttle_window_start == 0) {
    peer->throttle_window_start = now;
    peer->syncs_in_window = 0;
  }
  if (count_this) {
    ++peer->syncs_this_second;
    ++peer->syncs_in_window;
  }
  // The ninth counted exchange in the same second is the first to be refused. The counter starts
  // again at 0 as soon as a call sees another second.
  if (peer->syncs_this_second > 8) return 1;
  const bool future = peer->throttle_window_start > now;
  const uint64_t age = future ? 0 : now - peer->throttle_window_start;
  // A full window stays shut until it is 35 seconds old. If it began at 100 and the thirtieth
  // exchange came at 108, calls return 1 up to 134; the call at 135 opens a new window and returns
  // 0.
  if (peer->syncs_in_window >= 30) {
    if (future || age < 35) return 1;
    OVLOG_DEBUG("recent sync window throttle expired.  re-enabling sync w/0x%04x\n", peer->alias);
    peer->throttle_window_start = now;
    peer->syncs_in_window = 0;
    return 0;
  }
  // A window that did not fill is replaced once it is 10 seconds old, so exchanges spread thinly
  // over a long time do not add up to 30.
  if (!future && age >= 10) {
    peer->throttle_window_start = now;
    peer->syncs_in_window = 0;
  }
  return 0;
}

// ---- The syncer ----

int init_metadata_thread(ovd_state* ovd) {
  sync_scheduler_state& st = sync_scheduler(ovd);
  // The exchange lets one caller through even if several arrive at once; the others return 0
  // without starting a second thread.
  if (st.syncer_started.exchange(1) != 0) return 0;
  // Set before the thread exists, so shutdown_sync cannot see 0 and report the end while the
  // thread is still on its way to its first line.
  st.syncer_running.store(1);
  try {
    std::thread([ovd] { metadata_syncer(ovd); }).detach();
  } catch (const std::system_error&) {
    st.syncer_running.store(0);
    OVLOG_ERR("failed creating metadata syncer thread\n");
    return -1;
  }
  return 0;
}

void metadata_syncer(ovd_state* ovd) {
  omnivel::log_set_thread_name("metadata-syncer");
  // Bound once for the life of the thread. client_sync and the loop under it look the table up
  // again on each call.
  const sync_scheduler_services& s = services();
  sync_scheduler_state& st = sync_scheduler(ovd);
  OVLOG_DEBUG("metadata syncer thread started\n");
  std::unique_lock<std::mutex> g(st.sync_ring_lock);
  while (!ovd->time_to_die.load()) {
    while (!ovd_is_stopping(ovd) && st.count > 0) {
      // The end is fixed before the scan. Throttled peers are put back behind it, so they are not
      // looked at again in the same scan, and a ring of throttled peers alone ends the scan
      // instead of spinning.
      const int32_t end = st.write_index;
      peer_state* chosen = nullptr;
      while (st.read_index != end && chosen == nullptr) {
        const uint32_t slot = static_cast<uint32_t>(st.read_index) % kSyncRingSlots;
        peer_state* peer = st.sync_ring[slot];
        st.sync_ring[slot] = nullptr;
        ++st.read_index;
        --st.count;
        if (peer == nullptr) continue;
        OVLOG_DEBUG("sync array: rd %d wr %d peer 0x%04x\n", st.read_index, st.write_index, peer->alias);
        // The ring lock is released because throttle_peer takes the peer's lock. Peers added
        // meanwhile go to the end of the ring, which the fixed end index leaves for the next scan.
        g.unlock();
        const bool throttled = throttle_peer(peer, 0) != 0;
        g.lock();
        if (throttled) {
          OVLOG_DEBUG("peer 0x%04x still throttled.\n", peer->alias);
          ring_add(st, peer);
          continue;
        }
        chosen = peer;
      }
      // Nothing but throttled peers was left. They remain in the ring, and the one-second wait
      // below sets the pace at which they are tried again.
      if (chosen == nullptr) break;
      g.unlock();
      uint64_t flags;
      {
        // Conditions are tested afresh here, since the peer may have gone offline or been found
        // incompatible while it waited in the ring.
        std::lock_guard<std::mutex> pg(chosen->lock);
        flags = chosen->flags;
      }
      if (flags & kPeerIncompatibleProtocol) {
        OVLOG_DEBUG("not syncing to peer 0x%04x because it's not compatible with us.\n", chosen->alias);
      } else if (!s.peer_is_online(chosen)) {
        OVLOG_DEBUG("skipping sync to 0x%04x because they're not online.\n", chosen->alias);
      } else {
        OVLOG_DEBUG("syncing to peer 0x%04x\n", chosen->alias);
        client_sync(chosen);
      }
      g.lock();
    }
    if (ovd->time_to_die.load()) break;
    // Disk-space states: nothing in this system enters them; the watchers' pause is empty here.
    const int rs = ovd->run_state.load();
    // Recovery takes two turns of the loop: with a recovery time of 500, state 3 moves to 5 from
    // 510 on, and the next turn sees 5 and resumes networking. The exchanges are conditional so
    // that a state set by another thread meanwhile is not overwritten.
    if (rs == 3 && static_cast<int64_t>(s.now()) >= st.disk_recovery_time.load() + 10) {
      OVLOG_ERR("Resuming fsevent activity because we are no longer low on disk space\n");
      int expected = 3;
      ovd->run_state.compare_exchange_strong(expected, 4);
      expected = 4;
      ovd->run_state.compare_exchange_strong(expected, 5);
    } else if (rs == 5) {
      OVLOG_ERR("Resuming sync activity because we are no longer low on disk space\n");
      ovd->run_state.store(0);
      // Resuming calls into other code, so the ring lock is not held across it.
      g.unlock();
      s.resume_peer_networking(ovd);
      g.lock();
    }
    // The long wait needs an empty ring; with throttled peers still waiting, the thread must look
    // again after a second because nobody will wake it for them.
    const auto limit = st.count == 0 && (rs == 1 || rs == 2) ? std::chrono::seconds(1800)
                                                              : std::chrono::seconds(1);
    if (!st.wake) st.sync_ring_cond.wait_for(g, limit, [&] { return st.wake || ovd->time_to_die.load() != 0; });
    st.wake = false;
  }
  g.unlock();
  OVLOG_DEBUG("metadata syncer thread exiting\n");
  // This comes last because shutdown_sync and sync_scheduler_ended take the 0 to mean that the
  // thread has finished with ovd.
  st.syncer_running.store(0);
}

// Runs one complete exchange with a server peer on the calling thread. It either starts with a new
// sync request or picks up the exchange that throttling interrupted. client_sync_running is set
// throughout, which makes schedule_sync_with_peer leave the peer alone, and from the serializer on
// all paths run through the clean-up at the end.
void client_sync(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  const sync_scheduler_services& s = services();
  {
    char upper[37];
    uuid_unparse_upper(peer->uuid, upper);
    char brace[11];
    std::snprintf(brace, sizeof brace, "{%.8s}", upper);
    char name[40];
    std::snprintf(name, sizeof name, "client-%s-%u", brace,
                  static_cast<unsigned>(sync_scheduler(ovd).thread_serial.fetch_add(1) + 1));
    omnivel::log_set_thread_name(name);
  }
  bool had_meta;
  msg_context* resume = nullptr;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    if (peer->client_sync_running.load()) {
      OVLOG_ERR("a client sync is already running! (%d)\n", 1);
      return;
    }
    peer->flags &= ~kPeerSyncScheduled;
    peer->client_sync_running.store(1);
    had_meta = (peer->flags & kPeerSyncMeta) != 0;
    // The parked context changes hands under the lock together with its flag. If
    // release_throttled_reply has emptied it in the meantime, resume stays null and a fresh sync
    // begins instead.
    if (peer->flags & kPeerRestartSync) {
      resume = peer->throttled_reply.release();
      peer->flags &= ~kPeerRestartSync;
    }
  }
  bool ok = false;
  take_sync_serializer(peer);
  if (resume != nullptr) {
    // The parked request was already sent before the pause, so it goes straight to the loop, which
    // handles its answer; sending it again would repeat it.
    ok = client_metadata_loop(peer, resume) == 0;
  } else {
    OVLOG_DEBUG("*** client initiating sync! (sync-meta-flag: %s)\n", had_meta ? "yes" : "no");
    msg_context* m = nullptr;
    if (msg_context_create(&m, peer) == 0) {
      {
        std::lock_guard<std::mutex> g(peer->lock);
        peer->flags &= ~(kPeerSentSyncRequest | kPeerSentItemUpdates);
      }
      if (s.send_sync_request(peer, m) == 0 && !ovd_is_stopping(ovd)) {
        uint64_t last_valid;
        {
          std::lock_guard<std::mutex> g(ovd->state_lock);
          last_valid = ovd->last_valid_local_rank;
        }
        bool idle;
        {
          std::lock_guard<std::mutex> g(peer->lock);
          // The request came out empty, the peer has the last valid rank and needs no alias map,
          // so the exchange ends before anything is sent and counts as a success.
          idle = m->is_empty && peer->sent_local_rank == last_valid && !(peer->flags & kPeerNeedsAliasMap);
        }
        if (idle) {
          OVLOG_DEBUG("nothing to send to peer 0x%04x\n", peer->alias);
          msg_context_release(m);
          m = nullptr;
          stop_deferring_knowledge(ovd);
          ok = true;
        } else {
          wake_main_loop(ovd);
          if (msg_context_append_body(m, "\n", 1) == 0 && s.send_msg_context(m) == 0) {
            update_nbl_transfers(ovd);
            ok = client_metadata_loop(peer, m) == 0;
            // Without this the release below would give the same context back twice. If the send
            // failed instead, m is still owned here and is released there.
            m = nullptr;  // the loop gave it back
          }
        }
      }
      msg_context_release(m);
    }
  }
  if (!ok) {
    mark_cloud_failed(ovd, peer);
    // The sync may have consumed the flag before it failed. Setting it again keeps the up-to-date
    // test in schedule_sync_with_peer from skipping the peer next time.
    if (had_meta) {
      OVLOG_DEBUG("Setting sync-meta on peer 0x%04x because sync failed\n", peer->alias);
      std::lock_guard<std::mutex> g(peer->lock);
      peer->flags |= kPeerSyncMeta;
    }
  } else {
    s.ftr_start_next_transfers(ovd, peer);
  }
  bool deferring;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    deferring = ovd->deferring_knowledge != 0;
  }
  if (deferring) {
    OVLOG_DEBUG("we've got deferred knowledge... and should not.\n");
    stop_deferring_knowledge(ovd);
  }
  // The serializer goes back before the running mark is cleared, so a new sync is not admitted
  // while this one still holds it.
  release_sync_serializer(peer);
  std::lock_guard<std::mutex> g(peer->lock);
  peer->client_sync_running.store(0);
}

// Handles the answer held in incoming, sends the reply that results, and repeats until there is
// nothing left to say. It owns incoming from the start: the context is released, or parked on the
// peer when throttled, on every way out, so the caller must not touch it again. Returns -1 on
// failure or stop inside a round; being throttled or finding the peer offline gives 0.
int client_metadata_loop(peer_state* peer, msg_context* incoming) {
  ovd_state* ovd = peer->daemon;
  const sync_scheduler_services& s = services();
  msg_context* in = incoming;
  msg_context* reply = nullptr;
  // Gives back whatever the loop still owns. The pointers are set to null wherever a context has
  // been released or handed on, so neither is given back twice.
  auto fail = [&]() {
    mark_cloud_failed(ovd, peer);
    msg_context_release(in);
    msg_context_release(reply);
    return -1;
  };
  for (;;) {
    // Stamped anew in each round, so the stall test in schedule_sync measures the present round
    // and not the whole exchange.
    peer->sync_start_time.store(s.now());
    if (ovd_is_stopping(ovd)) return fail();
    reply = nullptr;
    if (msg_context_create(&reply, peer) != 0) return fail();
    if (s.handle_msg(peer, in, reply) < 0) {
      OVLOG_DEBUG("handle_msg failed for peer 0x%04x.\n", peer->alias);
      return fail();
    }
    if (is_cloud(peer->flags)) nbl_connection_status_changed(ovd, 1);
    msg_context_release(in);
    in = nullptr;
    // handle_msg added nothing to the reply, so this side has no more to send and the exchange is
    // complete.
    if (reply->is_empty) {
      OVLOG_DEBUG("handled the final response from server 0x%04x (%s), done talking for now\n",
                  peer->alias, peer->computer_name ? peer->computer_name->c_str() : "");
      msg_context_release(reply);
      reply = nullptr;
      s.ftr_start_next_transfers(ovd, peer);
      return 0;
    }
    if (msg_context_append_body(reply, "\n", 1) != 0 || ovd_is_stopping(ovd)) return fail();
    OVLOG_DEBUG("sending another request to server 0x%04x (%s)\n", peer->alias,
                peer->computer_name ? peer->computer_name->c_str() : "");
    if (s.send_msg_context(reply) != 0) return fail();
    update_nbl_transfers(ovd);
    in = reply;
    reply = nullptr;
    // Checked after the send, so the request on its way is kept rather than lost. The 0 returned
    // below makes client_sync treat the pause as a success, and the cloud is not reported offline
    // because of it.
    if (throttle_peer(peer, 1)) {
      OVLOG_ERR("syncing too frequently with peer 0x%04x.  throttling\n", peer->alias);
      {
        // Flag and context are stored before the peer enters the ring, so the syncer finds both
        // when it takes the peer out again.
        std::lock_guard<std::mutex> g(peer->lock);
        peer->flags |= kPeerRestartSync;
        peer->throttled_reply.reset(in);
      }
      sync_scheduler_state& st = sync_scheduler(ovd);
      std::lock_guard<std::mutex> rg(st.sync_ring_lock);
      const int added = ring_add(st, peer);
      if (added == 0) OVLOG_DEBUG("peer 0x%04x is already in the sync array.\n", peer->alias);
      if (added < 0) OVLOG_ERR("no room to re-add throttled peer 0x%04x to sync list\n", peer->alias);
      wake_syncer(st);
      return 0;
    }
    s.ftr_start_next_transfers(ovd, peer);
    if (ovd_is_stopping(ovd) || !s.peer_is_online(peer)) {
      msg_context_release(in);
      return 0;
    }
    {
      std::lock_guard<std::mutex> g(peer->lock);
      // When another sync was scheduled during this round, kPeerMustSendMsg stays as it is.
      if (!(peer->flags & kPeerSyncScheduled)) {
        peer->flags &= ~kPeerMustSendMsg;
        OVLOG_DEBUG("restarting the loop after unsetting must-send-msg\n");
      } else {
        OVLOG_DEBUG("restarting the loop!\n");
      }
    }
  }
}

// Takes the context out under the lock and releases it outside. kPeerRestartSync is left alone;
// client_sync copes with the flag being set and no context there.
void release_throttled_reply(peer_state* peer) {
  msg_context* kept;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    kept = peer->throttled_reply.release();
  }
  msg_context_release(kept);
}

// ---- The cloud ----

void nbl_connection_status_changed(ovd_state* ovd, int online) {
  sync_scheduler_state& st = sync_scheduler(ovd);
  uint32_t expected = online ? 0 : 1;
  if (!st.nbl_online.compare_exchange_strong(expected, online ? 1 : 0)) return;
  OVLOG_DEBUG(online ? "NBL went online\n" : "NBL went offline\n");
  services().notify_activity(ovd, online ? kActivityNblOnline : kActivityNblOffline);
}

void update_nbl_transfers(ovd_state*) {
  // The cloud's transfer-status list comes with cloud transfers: until then nothing is sent,
  // so nothing is left to reconcile.
}

// ---- Push and shut-down ----

int handle_push_notification(ovd_state* ovd, peer_state* peer) {
  if (peer == nullptr) return 0;
  if (ovd_is_stopping(ovd)) {
    OVLOG_DEBUG("ignoring push for peer 0x%04x because it's time to stop.\n", peer->alias);
    return 0;
  }
  flush_peer_soon(ovd, peer);
  OVLOG_DEBUG("received a push notification from server 0x%04x\n", peer->alias);
  return 0;
}

// Waits for message handling, transfer threads and the syncer to end, up to kShutdownWait. It does
// not set time_to_die: that has to be done before the call, or the woken syncer goes back to
// waiting. After -1 some of them may still be using ovd.
int shutdown_sync(ovd_state* ovd) {
  sync_scheduler_state& st = sync_scheduler(ovd);
  OVLOG_DEBUG("asked to shutdown sync!\n");
  {
    std::lock_guard<std::mutex> g(st.sync_ring_lock);
    wake_syncer(st);
  }
  auto busy = [&] {
    return ovd->messages_in_progress.load() != 0 || ftr_threads_running(ovd) != 0 ||
           st.syncer_running.load() != 0;
  };
  // A deadline, not a count of steps: on a loaded machine each sleep overshoots.
  const auto until = std::chrono::steady_clock::now() + kShutdownWait;
  while (busy() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kShutdownStep);
  if (!busy()) return 0;
  OVLOG_ERR("sync still running at shutdown (messages %u, transfer threads %d, syncer %d)\n",
            ovd->messages_in_progress.load(), ftr_threads_running(ovd), st.syncer_running.load());
  return -1;
}

// Also true when the syncer was never started, provided time_to_die is set.
bool sync_scheduler_ended(ovd_state* ovd) {
  return ovd->time_to_die.load() != 0 && sync_scheduler(ovd).syncer_running.load() == 0;
}

}  // namespace ovd
