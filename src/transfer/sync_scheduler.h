// Sync scheduling and the metadata syncer: when an exchange with a peer happens, and the client
// side of it.
//
// The flusher calls schedule_sync after each wait. A peer that serves this device (the cloud
// among them) goes into the sync ring, 256 slots drained by the one syncer thread, which runs
// client_sync for it; a peer this device serves gets a push instead, so that it connects back.
// Peers that sync too often are throttled; their pending reply is kept and the next client_sync
// resumes from it. Lock order: a peer's lock is never held while the ring lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace ovd {

struct msg_context;
struct ovd_state;
struct peer_state;

constexpr int kSyncRingSlots = 256;
constexpr uint64_t kSyncStallSeconds = 30;
constexpr uint64_t kPushAnswerSeconds = 15;
constexpr int kMaxGetsForTransferStart = 16;
constexpr std::chrono::milliseconds kShutdownWait{5000};
constexpr std::chrono::milliseconds kShutdownStep{10};

// What the scheduler keeps per daemon state.
struct sync_scheduler_state {
  std::mutex sync_ring_lock;
  std::condition_variable sync_ring_cond;
  peer_state* sync_ring[kSyncRingSlots] = {};
  int32_t read_index = 0;
  int32_t write_index = 0;
  int32_t count = 0;
  // A wake-up for the syncer: sticky, so that one given while it is busy is not lost.
  bool wake = false;
  std::atomic<int> syncer_running{0};
  std::atomic<int> syncer_started{0};
  std::atomic<uint64_t> sync_deferred_since{0};
  std::atomic<uint32_t> peers_with_transfers{0};
  std::atomic<uint32_t> nbl_online{0};
  std::atomic<uint32_t> thread_serial{0};
  std::atomic<int64_t> disk_recovery_time{0};
  int no_config_logs = 0;
};
std::shared_ptr<sync_scheduler_state> make_sync_scheduler_state();
sync_scheduler_state& sync_scheduler(ovd_state* ovd);

// ---- Interfaces ----

// One scheduling pass (the flusher's).
void schedule_sync(ovd_state* ovd);
// 1 to defer while local changes are fresh (less than kLocalEventDeferral old), 0 to go on.
int should_defer_sync(ovd_state* ovd);
// How long a sync still waits for the last local change to settle, in milliseconds: -1 when it
// waits for none. The flusher wakes when that ends rather than on its next whole second.
int64_t local_event_deferral_left_ms(ovd_state* ovd);
constexpr int64_t kLocalEventDeferralMs = 1000;
// 0, or -1 when the push to a client peer could not be sent. flags may hold kHoldingItemLocks.
int schedule_sync_with_peer(peer_state* peer, int do_meta, uint32_t flags, int start_transfers);
// 1 when the peer is throttled; with count_this the request counts.
int throttle_peer(peer_state* peer, int count_this);
// Once per daemon: the syncer thread. 0, or -1 (the daemon runs on without it).
int init_metadata_thread(ovd_state* ovd);
void metadata_syncer(ovd_state* ovd);
void client_sync(peer_state* peer);
// Takes over incoming and gives it back. 0 or -1.
int client_metadata_loop(peer_state* peer, msg_context* incoming);
void nbl_connection_status_changed(ovd_state* ovd, int online);
void update_nbl_transfers(ovd_state* ovd);
// A push came for the peer: the flusher is to schedule it. 0.
int handle_push_notification(ovd_state* ovd, peer_state* peer);
// Stops the syncer and waits at most kShutdownWait on the monotonic clock: 0 when no exchange, message or
// transfer thread still runs; -1 when some still do (the db and the engine must then stay).
int shutdown_sync(ovd_state* ovd);
// Whether the daemon stops and the syncer has ended.
bool sync_scheduler_ended(ovd_state* ovd);
// Gives back the reply kept for a throttled exchange (the peer was closed).
void release_throttled_reply(peer_state* peer);

// ---- Services of other modules, and test settings ----

struct sync_scheduler_services {
  uint64_t (*now)();  // whole seconds
  int64_t (*now_ms)();  // milliseconds since 1970
  int64_t (*last_local_event_time)(const ovd_state* ovd);  // milliseconds since 1970
  int (*has_pending_coordinated_read)(ovd_state* ovd);
  int (*peer_is_online)(peer_state* peer);
  void (*close_connection_to_peer)(peer_state* peer, int reconnect);
  int (*send_push_to_peer)(peer_state* peer, uint32_t flags);
  // Transfers: stalled count (active count in *active), failed-transfer retries, the start of
  // the next transfers, the flush of a pending output buffer.
  int (*ftr_count_stalled_transfers)(ovd_state* ovd, peer_state* peer, int seconds, int* active);
  void (*check_failed_transfers)(ovd_state* ovd, peer_state* peer, uint32_t flags);
  int (*ftr_start_next_transfers)(ovd_state* ovd, peer_state* peer);
  int (*peer_has_pending_ftr_output)(peer_state* peer);
  void (*flush_peer_ftr_buffer)(peer_state* peer);
  // The exchange itself.
  int (*send_sync_request)(peer_state* peer, msg_context* out);
  int (*send_msg_context)(msg_context* m);
  int (*handle_msg)(peer_state* peer, msg_context* received, msg_context* reply);
  void (*notify_activity)(ovd_state* ovd, int32_t code);
  void (*resume_peer_networking)(ovd_state* ovd);
};
sync_scheduler_services sync_scheduler_default_services();
const sync_scheduler_services& sync_scheduler_current_services();
// Replaces the table (null: back to the real services). Not while a syncer runs.
void sync_scheduler_set_services(const sync_scheduler_services* services);

// Activity codes for the cloud's online edge.
constexpr int32_t kActivityNblOnline = 16;
constexpr int32_t kActivityNblOffline = 32;

}  // namespace ovd
