#include "sync/flusher.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/ovd_state.h"
#include "transfer/sync_scheduler.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/sync_services.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// The cloud peer's record: nimbrel comes only from this device's own cloud connection.
bool is_cloud_record(peer_state* peer) {
  std::lock_guard<std::mutex> g(peer->lock);
  return (peer->flags & kPeerNimbrel) && !(peer->flags & kPeerFakeNbl);
}

bool trusted_sender(peer_state* sender) {
  return sender == nullptr || is_cloud_record(sender) || peer_in_network(sender);
}

}  // namespace

void take_sync_serializer(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  try {
    ovd->sync_serializer.lock();
  } catch (const std::system_error&) {
    OVLOG_ERR("ovd sync serializer lock failed!\n");
    omnivel::log_flush();
    std::abort();
  }
  peer->sync_start_time.store(static_cast<uint64_t>(std::time(nullptr)));
  ovd->sync_holder.store(peer->alias);
  wake_main_loop(ovd);
}

void release_sync_serializer(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  wake_main_loop(ovd);
  peer->sync_start_time.store(0);
  ovd->sync_holder.store(0);
  // std::mutex::unlock cannot report a failure; unlocking one this thread does not hold is
  // undefined, which the callers rule out by releasing only what they took.
  ovd->sync_serializer.unlock();
}

int handle_reset_token(ovd_state* ovd, peer_state* sender, const char* peer_name,
                       uint64_t token) {
  peer_state* me = ovd->this_peer;
  uint64_t ours;
  {
    std::lock_guard<std::mutex> g(me->lock);
    ours = me->reset_token;
  }
  if (token == ours) return 0;
  if (token < ours) {
    OVLOG_WARN("ignoring peer %s because of its reset token %llu < ours %llu\n", peer_name,
               static_cast<ull>(token), static_cast<ull>(ours));
    return kResetTokenOlder;
  }
  // A newer token makes this device give up its identity: only the cloud service or a device
  // of its own network may cause that.
  if (!trusted_sender(sender)) {
    OVLOG_WARN("not taking reset token %llu > ours %llu from peer %s: it proved no identity of "
               "this network\n",
               static_cast<ull>(token), static_cast<ull>(ours), peer_name);
    return 0;
  }
  if (ours == 0) {
    OVLOG_INFO("newly created peer picking up reset token 0x%016llx\n", static_cast<ull>(token));
    std::lock_guard<std::mutex> g(me->lock);
    me->reset_token = token;
    return 0;
  }
  OVLOG_ERR("peer %s has reset token %llu > ours %llu\n", peer_name, static_cast<ull>(token),
            static_cast<ull>(ours));
  restart_with_reset_token(ovd, token);
  return 0;
}

void restart_with_reset_token(ovd_state* ovd, uint64_t token) {
  std::string person;
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    person = ovd->nbl_personid;
  }
  const sync_services& svc = sync_current_services();
  // Started again without the new token, the daemon would meet it again and restart for ever.
  if (svc.set_reset_token(person.empty() ? nullptr : person.c_str(), token) != 0) {
    OVLOG_ERR("failed to store reset token %llu: not restarting\n", static_cast<ull>(token));
    return;
  }
  ovd->relaunch.store(1);
  svc.raise_signal(SIGINT);
}

}  // namespace ovd

namespace ovd {

namespace {

std::atomic<const flusher_config*> g_flusher_config{nullptr};

std::vector<peer_state*> take_peers_to_flush(ovd_state* ovd) {
  std::vector<peer_state*> peers;
  peers.swap(ovd->peers_to_flush);
  return peers;
}

}  // namespace

flusher_config flusher_default_config() {
  flusher_config c;
  c.schedule_sync = schedule_sync;
  c.deferral_left_ms = local_event_deferral_left_ms;
  return c;
}

void flusher_set_config(const flusher_config* config) { g_flusher_config.store(config); }

std::chrono::milliseconds flusher_choose_wait(const ovd_state* ovd, const flusher_config& c) {
  const bool quiet = ovd->main_loop_asleep.load() != 0 && ovd->deferred_sync_start.load() == 0 &&
                     ovd->sync_ring_read.load() == ovd->sync_ring_write.load();
  if (!quiet) return c.busy;
  if (ovd->failed_transfer_count.load() > 0 || ovd->stalled_peer_count.load() > 0) return c.retry;
  OVLOG_DEBUG("*** going to sleep for a really long time ***\n");
  return c.idle;
}

std::chrono::nanoseconds flusher_wait_until_deadline(std::chrono::milliseconds wait,
                                                     std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  const microseconds since_epoch = duration_cast<microseconds>(now.time_since_epoch());
  const microseconds in_second = since_epoch % std::chrono::seconds(1);
  const nanoseconds left =
      nanoseconds(wait) - nanoseconds(in_second) + nanoseconds(in_second.count());
  return left > nanoseconds::zero() ? left : nanoseconds::zero();
}

std::chrono::nanoseconds flusher_next_wait(ovd_state* ovd, const flusher_config& c,
                                           std::chrono::system_clock::time_point now) {
  std::chrono::nanoseconds wait = flusher_wait_until_deadline(flusher_choose_wait(ovd, c), now);
  if (ovd->deferred_sync_start.load() != 0 && c.deferral_left_ms != nullptr) {
    const int64_t left = c.deferral_left_ms(ovd);
    // A millisecond late rather than early, which would find the change still fresh.
    if (left >= 0) {
      wait = std::min(wait, std::chrono::nanoseconds(std::chrono::milliseconds(left + 1)));
    }
  }
  return wait;
}

void flush_peer_soon(ovd_state* ovd, peer_state* peer) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  auto& set = ovd->peers_to_flush;
  if (std::find(set.begin(), set.end(), peer) == set.end()) set.push_back(peer);
  signal_flusher_locked(ovd);
}

void* flusher_thread(void* arg) {
  auto* ovd = static_cast<ovd_state*>(arg);
  const flusher_config* installed = g_flusher_config.load();
  const flusher_config config = installed != nullptr ? *installed : flusher_default_config();
  omnivel::log_set_thread_name("flusher");
  OVLOG_DEBUG("peer flusher thread alive.\n");
  std::unique_lock<std::mutex> lk(ovd->state_lock);
  uint64_t signals_seen = ovd->flusher_signals;
  while (ovd->time_to_die.load() == 0) {
    // Placed by the wall clock, waited for on the steady clock: a change of the wall clock
    // neither stalls nor hurries the wait under way.
    const auto wait = flusher_next_wait(ovd, config, std::chrono::system_clock::now());
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<peer_state*> peers = take_peers_to_flush(ovd);
    if (peers.empty() && ovd->flusher_signals == signals_seen) {
      // One wait: whatever ends it (a signal, the deadline, a spurious wake-up) is a pass.
      ovd->state_cond.wait_until(lk, deadline);
      peers = take_peers_to_flush(ovd);
    }
    signals_seen = ovd->flusher_signals;
    lk.unlock();
    if (!peers.empty()) mark_peers_for_resync(peers.data(), peers.size());
    if (!ovd_is_stopping(ovd) && config.schedule_sync != nullptr) config.schedule_sync(ovd);
    ovd->flusher_passes.fetch_add(1);
    lk.lock();
  }
  return nullptr;
}

}  // namespace ovd
