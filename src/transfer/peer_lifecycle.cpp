// Connection lifecycle of the peer_connection module: closing, reconnects (local ones on the
// global queue, the one pending cloud job on its serial queue), discovery and network events,
// the peer count, the "accept" thread and suspension.
#include <openssl/rand.h>

#include <cstring>
#include <thread>

#include "daemon/ovd_state.h"
#include "itemdb/item_flags.h"
#include "platform/basalt/notify.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/peerlume.h"
#include "platform/quenta/queue.h"
#include "port/uuid.h"
#include "sync/peer.h"
#include "transfer/file_transfer.h"
#include "transfer/http.h"
#include "transfer/http_server.h"
#include "transfer/network_browser.h"
#include "transfer/peer_connection.h"
#include "transfer/sync_scheduler.h"

namespace ovd {

const char* const kPeerAppearedNotification = "OVServiceNotificationPeerAppeared";
const char* const kPeerDisappearedNotification = "OVServiceNotificationPeerDisappeared";

namespace {

// Flag bits 48 to 63, which belong to one connection only. close_connection_to_peer clears them in
// one step, so a flag placed in this range is lost at disconnect unless it is put back by name.
constexpr uint64_t kTransient = 0xFFFF000000000000ULL;
constexpr uint64_t kNsPerSecond = 1000000000ULL;

const peer_connection_services& services() { return peer_connection_current_services(); }

// A peer with kPeerFakeNbl set as well fails this test, so its transfers are cancelled like a
// local peer's. deferred_connect_to_peer looks at kPeerNimbrel alone and still sends such a peer
// down the cloud path.
bool is_cloud(uint64_t flags) { return (flags & kPeerNimbrel) && !(flags & kPeerFakeNbl); }

// Created on first use, whichever thread asks first. Cloud jobs run on it one after another, so
// two of them do not connect at the same time.
quenta::queue* nbl_queue(ovd_state* ovd) {
  peer_connection_values& v = *ovd->peer_conn;
  std::call_once(v.queue_once, [&v] { v.nbl_reconnect_queue = quenta::queue_create("nbl-reconnect-queue"); });
  return v.nbl_reconnect_queue;
}

// ---- Real services ----

void real_schedule_after(ovd_state* ovd, std::chrono::nanoseconds delay, int on_nbl_queue,
                         std::function<void()> job) {
  quenta::queue* q = on_nbl_queue ? nbl_queue(ovd)
                                  : quenta::get_global_queue(quenta::kQueuePriorityDefault, 0);
  quenta::after(delay, q, std::move(job));
}

// Random part of the reconnect delays, from 0 to 999,999,999 ns. If the random source fails the
// result is 0, so the reconnect still happens, just without the spread.
uint64_t real_random_below_second_ns() {
  uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return 0;
  return r % kNsPerSecond;
}

void engine_cancel(ovd_state* ovd, peer_state* peer) {
  if (ovd->ftr_engine != nullptr) omnivel::ftr_cancel(ovd->ftr_engine, peer);
}

// Each event goes out under two names, for example "OVServiceNotificationPeerAppeared" and
// "kOVServiceNotificationPeerAppeared". The count is logged but not sent.
void real_post_notification(ovd_state*, const char* name, int count) {
  OVLOG_DEBUG("posting %s (peer count %d)\n", name, count);
  basalt::bs_notification_post(name);
  basalt::bs_notification_post(std::string("k") + name);
}

int real_set_preferred_endpoint(ovd_state*, const uint8_t uuid[16], const char* url) {
  return omnivel::OVPeerlumeSetPreferredEndPoint(kDiscoveryClient, uuid, url);
}

std::vector<omnivel::peerlume_online_peer> real_copy_online_peers(ovd_state*) {
  return omnivel::OVPeerlumeCopySortedOnlinePeerContexts(kDiscoveryClient);
}

int real_set_uuid_context(ovd_state*, const uint8_t uuid[16], void* context) {
  return omnivel::OVPeerlumeSetUUIDContext(kDiscoveryClient, uuid, context);
}

void real_suspend_discovery(ovd_state*) { omnivel::OVPeerlumeSuspend(kDiscoveryClient); }
void real_resume_discovery(ovd_state*) { omnivel::OVPeerlumeResume(kDiscoveryClient); }

// ---- The cloud job ----

void run_nbl_job(const std::shared_ptr<nbl_job>& job) {
  // Cancelling a job never takes its closure off the queue, so a cancelled job still arrives here
  // and has to find that out for itself.
  ovd_state* ovd = job->ovd;
  peer_connection_values& v = *ovd->peer_conn;
  bool cancelled;
  {
    // The lock covers only the read. Holding it during the connect would deadlock if that path
    // reached deferred_connect_to_nbl, which takes the same non-recursive mutex. A cancel that
    // comes after this check no longer stops the job.
    std::lock_guard<std::mutex> g(v.nbl_reconnect_lock);
    cancelled = job->cancelled != 0;
  }
  if (cancelled) {
    OVLOG_DEBUG("This deferred connect was cancelled.\n");
    return;
  }
  bool reconnect = job->is_sync == 0;
  if (!reconnect) {
    peer_state* cloud = find_server_peer(ovd);
    if (cloud != nullptr) {
      OVLOG_DEBUG("now scheduling a sync to 0x%04x\n", cloud->alias);
      services().schedule_sync_with_peer(cloud, 1, 0, 0);
    } else {
      OVLOG_WARN("can't find the nbl peer to reschedule a sync, forcing a reconnection\n");
      // The job now reconnects although its is_sync stays 1, so nbl_reconnect_pending does not
      // report it.
      reconnect = true;
    }
  }
  if (reconnect) {
    OVLOG_DEBUG("reconnecting to nbl...\n");
    services().connect_to_endpoint(ovd, nullptr, kConnectCloud, nullptr);
  }
  std::lock_guard<std::mutex> g(v.nbl_reconnect_lock);
  // Only this job's own entry is cleared. A newer job may have taken the slot during the connect,
  // and dropping that one would leave it running where no one could see or cancel it.
  if (v.nbl_pending == job) v.nbl_pending.reset();
}

}  // namespace

// Sets the real functions behind the calls made through services(). Entries not assigned here keep
// what the caller put in them. A call that must stay replaceable has to go through the table, not
// straight to the function.
void peer_lifecycle_default_services(peer_connection_services* s) {
  s->schedule_after = real_schedule_after;
  s->random_below_second_ns = real_random_below_second_ns;
  s->connect_to_endpoint = connect_to_endpoint;
  s->handshake_with_endpoint = handshake_with_endpoint;
  s->handshake_with_peer = handshake_with_peer;
  s->request_handshake = request_handshake;
  s->schedule_sync_with_peer = schedule_sync_with_peer;
  s->cancel_outstanding_requests = peer_cancel_outstanding_requests;
  s->close_server_connections = close_peer_server_connections;
  s->ftr_cancel = engine_cancel;
  s->do_nbl_ftr_cancel = do_nbl_ftr_cancel;
  s->post_notification = real_post_notification;
  s->set_preferred_endpoint = real_set_preferred_endpoint;
  s->copy_online_peers = real_copy_online_peers;
  s->set_uuid_context = real_set_uuid_context;
  s->suspend_discovery = real_suspend_discovery;
  s->resume_discovery = real_resume_discovery;
  s->stop_server = stop_http_server_and_wait;
  s->start_server = start_http_server;
  s->accept_connections = accept_connections;
}

// ---- Closing ----

void close_connection_to_peer(peer_state* peer, int reconnect) {
  // Only the call that finds the peer still connected does the full teardown. The state changes
  // under peer->lock first and the teardown runs unlocked, because shutdown_file_transfers and
  // deferred_connect_to_peer take that lock themselves.
  if (peer == nullptr) return;
  const peer_connection_services& s = services();
  uint64_t flags;
  std::string name;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    // This copy holds the flags from before the change, and the tests below depend on that. Read
    // again later, peer->flags would show kPeerDisconnected in every case and the teardown would
    // be skipped.
    flags = peer->flags;
    if (!(flags & kPeerDisconnected)) {
      // This flag must outlast the clearing, since shutdown_file_transfers reads it afterwards to
      // decide how much to cancel.
      const uint64_t keep = flags & kPeerCancelDltokenFtrs;
      peer->flags &= ~kTransient;
      peer->flags |= kPeerDisconnected | kPeerNeedsAliasMap | keep;
      peer->check_for_ftrs = 0;
      peer->sync_start_time.store(0);
      if (peer->computer_name) name = *peer->computer_name;
      // Waiters are woken once the flags are final, so they find kPeerDisconnected set when they
      // get the lock and look again.
      peer->cond.notify_all();
    }
  }
  // Closing a cloud peer a second time still cancels its transfers; for other peers nothing is
  // left to do.
  if (flags & kPeerDisconnected) {
    if (is_cloud(flags)) s.shutdown_file_transfers(peer);
    return;
  }
  char uuid[37];
  uuid_unparse_upper(peer->uuid, uuid);
  if (!name.empty())
    OVLOG(omnivel::kLogFacilityDownloads, omnivel::kLogInfo, "disconnected from '%s'\n", name.c_str());
  OVLOG_DEBUG("disconnected from %s\n", uuid);
  if (flags & kPeerServer) {
    s.cancel_outstanding_requests(peer);
  } else {
    s.close_server_connections(peer);
  }
  peer_drop_tokens(peer);
  release_throttled_reply(peer);
  s.shutdown_file_transfers(peer);
  // The reconnect comes last, so that the cleanup of tokens, replies and transfers cannot hit
  // state that belongs to the new connection.
  if (reconnect) deferred_connect_to_peer(peer);
}

void close_all_peer_connections(ovd_state* ovd) {
  // Reconnect is 0 here, so no timers start and the peers stay closed until something else
  // connects them.
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (p != ovd->this_peer) close_connection_to_peer(p, 0);
  }
}

void shutdown_file_transfers(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  // Both conditions must hold: while the scheduler still runs during shutdown, transfers are
  // cancelled as usual.
  if (ovd->time_to_die.load() && sync_scheduler_ended(ovd)) return;
  const peer_connection_services& s = services();
  uint64_t flags;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    flags = peer->flags;
  }
  if (is_cloud(flags)) {
    // With kPeerCancelDltokenFtrs set, all is 0 and the cancel is limited; without it, all is 1.
    // The flag counts for one cancel only and is cleared below, so the next shutdown of this peer
    // covers everything again.
    const int all = (flags & kPeerCancelDltokenFtrs) ? 0 : 1;
    OVLOG_DEBUG("cancelling pending ftrs from NBL peer 0x%04x (all_transfers: %d)\n", peer->alias, all);
    s.do_nbl_ftr_cancel(peer, all);
    if (!all) {
      std::lock_guard<std::mutex> g(peer->lock);
      peer->flags &= ~kPeerCancelDltokenFtrs;
    }
    return;
  }
  if (!ovd_is_stopping(ovd) && ovd->ftr_engine != nullptr) {
    OVLOG_DEBUG("cancelling any pending ftrs from peer 0x%04x\n", peer->alias);
    s.ftr_cancel(ovd, peer);
  }
}

// ---- Reconnects ----

void deferred_connect_to_peer(peer_state* peer) {
  // Cloud peers share the single cancellable job. A local peer gets its own timer, which
  // cancel_deferred_nbl_connect does not reach. Its closure holds a bare pointer, so the peer must
  // still exist when the timer fires.
  uint64_t flags;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    flags = peer->flags;
  }
  ovd_state* ovd = peer->daemon;
  if (flags & kPeerNimbrel) {
    deferred_connect_to_nbl(ovd, static_cast<uint32_t>(kNblPeerReconnectDelay.count()));
    return;
  }
  const peer_connection_services& s = services();
  // The random part keeps peers that dropped together from all coming back at once. The modulo
  // holds it below one second even if a replaced service returns more: 2,300,000,000 counts as 0.3
  // s.
  const std::chrono::nanoseconds delay =
      kPeerReconnectDelay + std::chrono::nanoseconds(s.random_below_second_ns() % kNsPerSecond);
  OVLOG_DEBUG("will reconnect in %.2f sec\n", static_cast<double>(delay.count()) / 1e9);
  s.schedule_after(ovd, delay, 0, [peer] { deferred_connect(peer); });
}

// A non-zero result from the handshake ends the attempt, and no further one is scheduled here. The
// certificate is checked after that handshake, under the lock, and without it no handshake is
// requested from the peer.
void deferred_connect(peer_state* peer) {
  const peer_connection_services& s = services();
  if (s.handshake_with_peer(peer) != 0) return;
  bool have_cert;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    have_cert = peer->expected_cert != nullptr;
  }
  if (!have_cert) {
    OVLOG_DEBUG("can't proceed because we don't have an expected cert for peer 0x%04x\n", peer->alias);
    return;
  }
  s.request_handshake(peer);
}

// The latest call wins: a job already pending, reconnect or sync, is marked cancelled and
// replaced. With seconds at 10 and a random value of 250,000,000 the wait is 10.25 s.
void deferred_connect_to_nbl(ovd_state* ovd, uint32_t seconds) {
  const peer_connection_services& s = services();
  const std::chrono::nanoseconds delay(static_cast<int64_t>(seconds) * static_cast<int64_t>(kNsPerSecond) +
                                       static_cast<int64_t>(s.random_below_second_ns() % kNsPerSecond));
  OVLOG_DEBUG("will reconnect to nbl in %.2f sec\n", static_cast<double>(delay.count()) / 1e9);
  auto job = std::make_shared<nbl_job>();
  job->ovd = ovd;
  peer_connection_values& v = *ovd->peer_conn;
  {
    std::lock_guard<std::mutex> g(v.nbl_reconnect_lock);
    if (v.nbl_pending) v.nbl_pending->cancelled = 1;
    // The slot is filled before the job is scheduled, so even a job that fires at once finds its
    // own entry to clear.
    v.nbl_pending = job;
  }
  s.schedule_after(ovd, delay, 1, [job] { run_nbl_job(job); });
}

// Unlike a reconnect, a sync does not displace a waiting job. Ten calls during one delay therefore
// lead to one sync, and a pending reconnect is left to run instead.
void deferred_sync_to_nbl(ovd_state* ovd) {
  auto job = std::make_shared<nbl_job>();
  job->ovd = ovd;
  job->is_sync = 1;
  peer_connection_values& v = *ovd->peer_conn;
  {
    std::lock_guard<std::mutex> g(v.nbl_reconnect_lock);
    const bool free = !v.nbl_pending || (v.nbl_pending->cancelled && !v.nbl_pending->is_sync);
    if (!free) {
      OVLOG_DEBUG("deferred sync to nbl already scheduled\n");
      return;
    }
    v.nbl_pending = job;
  }
  OVLOG_DEBUG("will schedule a sync to nbl in %.2f sec\n", static_cast<double>(kNblSyncDelay.count()));
  services().schedule_after(ovd, kNblSyncDelay, 1, [job] { run_nbl_job(job); });
}

// Drops a pending sync as well as a reconnect. The queued closure holds its own reference, so the
// job outlives the slot and its flag can still be read when the timer fires.
void cancel_deferred_nbl_connect(ovd_state* ovd) {
  peer_connection_values& v = *ovd->peer_conn;
  std::lock_guard<std::mutex> g(v.nbl_reconnect_lock);
  if (v.nbl_pending) v.nbl_pending->cancelled = 1;
  v.nbl_pending.reset();
}

// Also returns 1 while the reconnect is running, because run_nbl_job empties the slot only at its
// end. A pending sync gives 0.
int nbl_reconnect_pending(ovd_state* ovd) {
  peer_connection_values& v = *ovd->peer_conn;
  std::lock_guard<std::mutex> g(v.nbl_reconnect_lock);
  return v.nbl_pending && !v.nbl_pending->is_sync && !v.nbl_pending->cancelled ? 1 : 0;
}

// ---- Discovery and network events ----

void network_change_callback(ovd_state* ovd, int up) {
  // Any non-zero value becomes 1, so repeated events for the same state compare equal and are
  // dropped. Otherwise each repeated "up" could replace the pending cloud job and start its delay
  // again.
  const int now = up ? 1 : 0;
  if (ovd->network_up.load() == now) return;
  OVLOG_DEBUG("network went %s\n", now ? "up" : "down");
  ovd->network_up.store(now);
  if (!now) {
    cancel_deferred_nbl_connect(ovd);
    return;
  }
  // With a cloud peer at hand, waking the flusher is enough, and that call needs state_lock held.
  // Without one, the connection has to be made first.
  if (find_server_peer(ovd) != nullptr) {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    signal_flusher_locked(ovd);
  } else {
    deferred_connect_to_nbl(ovd, kNetworkUpReconnectSeconds);
  }
}

void peer_peerlume_callback(ovd_state* ovd, int type, const uint8_t uuid[16], const char* uuid_text,
                            const void*, const char* endpoint_url, uint8_t flag) {
  OVLOG_DEBUG("peer callback of type %d with uuid %s\n", type, uuid_text != nullptr ? uuid_text : "");
  const peer_connection_services& s = services();
  if (type == omnivel::kPeerlumePeerAppeared || type == omnivel::kPeerlumePeerChanged) {
    if (endpoint_url == nullptr || *endpoint_url == '\0') return;
    const bool connect = should_connect(ovd, uuid, endpoint_url, 0);
    // The guard ends with this block, so peer->lock is free again before the connect or handshake
    // below.
    if (flag) {
      peer_state* peer = nullptr;
      if (get_peer_for_uuid(ovd, uuid, &peer, 1) != 0 || peer == nullptr) return;
      // A handshake made before the connection was closed does not count: the peer that
      // appears again is connected again.
      std::lock_guard<std::mutex> g(peer->lock);
      if (peer->sent_handshake && !(peer->flags & kPeerDisconnected)) return;
    }
    const int rc = connect ? s.connect_to_endpoint(ovd, endpoint_url, kConnectForced, uuid)
                           : s.handshake_with_endpoint(ovd, endpoint_url, uuid, nullptr);
    // The preferred end point and the notification follow success only; a failed attempt changes
    // and announces nothing.
    if (rc != 0) return;
    s.set_preferred_endpoint(ovd, uuid, endpoint_url);
    post_peer_count_notification(ovd, 1);
    return;
  }
  if (type == omnivel::kPeerlumePeerGone) {
    peer_state* peer = nullptr;
    if (get_peer_for_uuid(ovd, uuid, &peer, 0) != 0 || peer == nullptr) return;
    post_peer_count_notification(ovd, 0);
    close_connection_to_peer(peer, 0);
  }
}

void post_peer_count_notification(ovd_state* ovd, int appeared) {
  int count = 0;
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (p != ovd->this_peer && peer_is_online(p)) ++count;
  }
  services().post_notification(ovd, appeared ? kPeerAppearedNotification : kPeerDisappearedNotification,
                               count);
}

// ---- Accepting, online peers, suspension ----

int accept_peer_connections(ovd_state* ovd) {
  // A result of 0 means that the thread was started, not that accepting works: a failure there is
  // only logged. The detached thread keeps using ovd, which must outlive it.
  bool any;
  {
    std::lock_guard<std::mutex> g(ovd->this_peer->identities_lock);
    any = !ovd->this_peer->identities.empty();
  }
  if (!any) {
    OVLOG_ERR("No identities configured! Not accepting peer connections!\n");
    return -1;
  }
  try {
    std::thread([ovd] {
      omnivel::log_set_thread_name("accept");
      if (services().accept_connections(ovd) != 0) OVLOG_ERR("failed to accept connections!!\n");
    }).detach();
  } catch (const std::system_error& e) {
    OVLOG_ERR("ERROR: pthread_create() failed: %s (%d)\n", e.what(), e.code().value());
    return -1;
  }
  return 0;
}

// Fills in missing peer contexts and hands them to discovery too. Records without a usable peer
// stay in the list with a null context, so callers must check for that.
std::vector<omnivel::peerlume_online_peer> get_online_peers_sorted(ovd_state* ovd) {
  const peer_connection_services& s = services();
  std::vector<omnivel::peerlume_online_peer> list = s.copy_online_peers(ovd);
  for (auto& rec : list) {
    if (rec.context != nullptr) continue;
    peer_state* peer = nullptr;
    if (get_peer_for_uuid(ovd, rec.uuid, &peer, 1) != 0 || peer == nullptr) continue;
    bool usable;
    {
      std::lock_guard<std::mutex> g(peer->lock);
      // A cloud peer counts without any handshake. A local one needs both directions: sent but not
      // yet received leaves the context null.
      usable = (peer->flags & kPeerNimbrel) || (peer->sent_handshake && peer->received_handshake);
    }
    if (!usable) continue;
    rec.context = peer;
    s.set_uuid_context(ovd, rec.uuid, peer);
  }
  // This pass only logs connected peers that discovery did not list; the result is not changed.
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (p == ovd->this_peer) continue;
    bool connected;
    {
      std::lock_guard<std::mutex> g(p->lock);
      connected = !(p->flags & kPeerDisconnected) && p->sent_handshake;
    }
    if (!connected) continue;
    bool found = false;
    for (const auto& rec : list) found = found || rec.context == p;
    if (!found) OVLOG_DEBUG("did not find peer 0x%04x in the online peer list.\n", p->alias);
  }
  return list;
}

void suspend_peer_networking(ovd_state* ovd) {
  const peer_connection_services& s = services();
  // Discovery goes first, because an appearance event handled after the close would connect the
  // peer again.
  s.suspend_discovery(ovd);
  close_all_peer_connections(ovd);
  s.stop_server(ovd);
}

// Closed connections are not reopened here. They return through peer_peerlume_callback, where
// kPeerDisconnected keeps an old sent_handshake from blocking the new attempt.
void resume_peer_networking(ovd_state* ovd) {
  const peer_connection_services& s = services();
  s.resume_discovery(ovd);
  s.start_server(ovd);
}

}  // namespace ovd
