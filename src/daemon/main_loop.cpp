/*
 * Runs the main loop thread and handles the signals, harness commands and relaunch around it. Each
 * poll compares the counters in ovd_state with the copies in main_loop_ctx: inside a five-second
 * window a difference only pulses busy and idle to clients, and at the window's end it saves state
 * and keeps the loop awake, while a quiet window leads to the idle work. The signal handlers set
 * flags and leave dumps and the stop to the loop's thread. Once time_to_die is set the loop ends
 * and runs the shutdown itself.
 */
#include "daemon/main_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemon/notifications.h"
#include "daemon/ovd.h"
#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "itemdb/iidb.h"
#include "platform/basalt/runloop.h"
#include "platform/omnivel/ipc.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/allocator.h"
#include "sync/peer.h"
#include "transfer/peer_connection.h"

namespace ovd {

namespace {

void read_counters(ovd_state* ovd, uint64_t* change_id, uint64_t* local_rank, int* events) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  *change_id = ovd->max_change_id;
  *local_rank = ovd->max_local_rank;
  *events = ovd->event_counter.load();
}

// Gathers the numbers under their locks but calls save_local_state with neither held. state_lock
// is released before alias_lock is taken, so no order between the two arises here.
void save_local_state_now(ovd_state* ovd) {
  uint64_t change_id, local_rank;
  int events;
  read_counters(ovd, &change_id, &local_rank, &events);
  uint16_t max_peer_id;
  {
    std::lock_guard<std::mutex> g(ovd->alias_lock);
    max_peer_id = ovd->max_peer_id;
  }
  ovd_current_services().save_local_state(ovd, ovd->max_event_id, change_id, local_rank,
                                          max_peer_id);
}

// Tells clients idle when they were last told busy; the exchange keeps two threads from both
// telling.
void notify_idle_if_busy(ovd_state* ovd) {
  int busy = 1;
  if (ovd->busy_notified.compare_exchange_strong(busy, 0))
    ovd_current_services().notify_activity(ovd, kActivityIdle);
}

void send_lifecycle_hook(const char* text, const char* file, int line) {
  char buf[512];
  int n = omnivel::trelk_switch.load() ? std::snprintf(buf, sizeof buf, "all %s:%i", file, line)
                                       : std::snprintf(buf, sizeof buf, "%s", text);
  // snprintf returns the length it wanted to write: for a 600-character text that is 600 while buf
  // holds 511 and a terminator, so 511 is sent.
  if (n > 0) omnivel::send_test_hook(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// Runs once per turn from awake to asleep, as main_loop_step calls it only after switching
// main_loop_asleep from 0 to 1. Peer and local state are saved before iidb_flush.
void go_idle(ovd_state* ovd, main_loop_ctx* ctx) {
  const ovd_services& s = ovd_current_services();
  s.save_peer_state(ovd);
  save_local_state_now(ovd);
  s.iidb_flush(0, ovd);
  notify_idle_if_busy(ovd);
  ctx->pulse = false;
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    const int gets = p->num_ftr_gets.load();
    if (gets > 0) OVLOG_WARN("peer 0x%04x still has %d ftr when going idle\n", p->alias, gets);
  }
  s.ensure_default_collection_is_tagged(ovd);
  unsigned locks;
  {
    std::lock_guard<std::mutex> g(ovd->item_locks_lock);
    locks = static_cast<unsigned>(ovd->num_item_locks);
  }
  if (locks > 0)
    OVLOG_ERR("going idle with %u locks\n", locks);
  else
    OVLOG_DEBUG("going idle with %u locks\n", locks);
  omnivel::log_flush();
  send_lifecycle_hook("lifecycle idle\n", __FILE__, __LINE__);
  OVAllocatorFlush(ovd);
}

}  // namespace

void main_loop_begin(ovd_state* ovd, main_loop_ctx* ctx, int64_t now) {
  read_counters(ovd, &ctx->change_id, &ctx->local_rank, &ctx->events);
  ctx->last_decision = ctx->last_tombstone = ctx->last_purge = now;
  ctx->pulse = false;
}

void main_loop_step(ovd_state* ovd, main_loop_ctx* ctx, int64_t now) {
  const ovd_services& s = ovd_current_services();
  // The exchange takes and clears the request in one step, so several signals before this poll
  // give one dump.
  if (ovd->debug_print_request.exchange(0) != 0) {
    debug_print_ovd_state(ovd);
    debug_print_peer_state(ovd);
    // Asked for by a person reading the log: it must not wait in the buffer for the next flush.
    omnivel::log_flush();
  }
  uint64_t change_id, local_rank;
  int events;
  read_counters(ovd, &change_id, &local_rank, &events);
  const bool moved = change_id != ctx->change_id || local_rank != ctx->local_rank ||
                     events != ctx->events;

  // Within the window the stored counters are left alone, so moved stays true until the decision
  // and the notices alternate from poll to poll. With the last decision at 100 and a change seen
  // at 101, this thread tells busy at 101, idle at 102, busy at 103 and idle at 104; at 105 the
  // decision runs.
  if (now - ctx->last_decision < kMainLoopPulseSeconds) {
    if (moved && !ctx->pulse) {
      int idle = 0;
      if (ovd->busy_notified.compare_exchange_strong(idle, 1))
        s.notify_activity(ovd, kActivityBusy);
      ctx->pulse = true;
    } else if (ctx->pulse) {
      notify_idle_if_busy(ovd);
      ctx->pulse = false;
    }
    return;
  }

  ctx->last_decision = now;
  // The period must be exceeded, not just reached: last cleaned at 0, a decision at 3600 skips the
  // tombstones and one at 3605 cleans them.
  if (now - ctx->last_tombstone > kTombstonePeriodSeconds) {
    s.clean_up_old_tombstones(ovd);
    ctx->last_tombstone = now;
  }
  // While run_state is 1 the purge runs at each decision, whatever its period.
  if (now - ctx->last_purge > kPurgatoryPeriodSeconds || ovd->run_state.load() == 1) {
    s.purge_purgatory(ovd);
    ctx->last_purge = now;
  }
  if (change_id != ctx->change_id || local_rank != ctx->local_rank) {
    save_local_state_now(ovd);
    // Keeps the values read at the start of the step, not those just saved: a change that came in
    // between still differs at the next decision and is saved again rather than missed.
    ctx->change_id = change_id;
    ctx->local_rank = local_rank;
  }
  // Movement since the last decision puts off idling by another window. A change at 101 makes the
  // decision at 105 clear main_loop_asleep; if nothing else moves, the one at 110 goes idle.
  if (events != ctx->events || moved) {
    ctx->events = events;
    int asleep = 1;
    ovd->main_loop_asleep.compare_exchange_strong(asleep, 0);
    return;
  }
  int awake = 0;
  if (!ovd->main_loop_asleep.compare_exchange_strong(awake, 1)) return;  // already idle
  go_idle(ovd, ctx);
}

// The order matters. Watchers, discovery, peer connections and server sockets stop before sync
// does; state is saved after shutdown_sync, so that it includes what exchanges changed until then;
// the db closes only after join_db_users and clean_was_fault_items are done with it.
void main_loop_shutdown(ovd_state* ovd) {
  const ovd_services& s = ovd_current_services();
  ovd->time_to_die.store(1);
  OVLOG_NOTICE("ovd shutting down.\n");
  s.ensure_default_collection_is_tagged(ovd);
  s.iidb_flush(0, ovd);
  omnivel::log_flush();
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    signal_flusher_locked(ovd);
  }
  // What was started is stopped, whatever the sync preference says by now: a request may have
  // turned syncing off meanwhile, and the watchers must not outlive the db.
  s.set_fsevent_stop_flag(ovd);
  if (ovd->io_coordinator_started.exchange(0) != 0) s.stop_io_coordinator(ovd);
  if (ovd->watchers_started.exchange(0) != 0) s.stop_fsevent_monitors(ovd);
  s.suspend_discovery("token");
  s.close_all_peer_connections(ovd);
  s.stop_server_sockets(ovd);
  // Exchanges or transfer threads that outlived the wait may still use the engine and the db:
  // those then stay open until the process ends.
  const bool sync_busy = s.shutdown_sync(ovd) != 0;
  notify_idle_if_busy(ovd);
  save_local_state_now(ovd);
  s.save_peer_state(ovd);
  if (sync_busy) {
    OVLOG_ERR("exchanges still run: leaving the transfer engine and the db open\n");
  } else {
    s.ftr_engine_close(ovd);
  }
  s.close_cnx_thread(ovd);
  s.join_db_users(ovd);
  s.clean_was_fault_items(ovd);
  if (!sync_busy) s.iidb_close(ovd);
  s.shutdown_test_hooks();
  s.stop_main_runloop(ovd);
}

void* main_loop(void* arg) {
  auto* ovd = static_cast<ovd_state*>(arg);
  omnivel::log_set_thread_name("ovd-main-loop");
  main_loop_ctx ctx;
  main_loop_begin(ovd, &ctx, static_cast<int64_t>(std::time(nullptr)));
  const ovd_services& s = ovd_current_services();
  s.clean_up_old_tombstones(ovd);
  s.purge_purgatory(ovd);
  note_activity(ovd);
  while (ovd->time_to_die.load() == 0) {
    if (ovd->wake_pipe_read_fd >= 0) {
      pollfd p{ovd->wake_pipe_read_fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char buf[64];
        // Empties the pipe, so that many wake-ups cost one step. The loop ends when read returns 0
        // or less, so the read end has to be non-blocking.
        while (::read(ovd->wake_pipe_read_fd, buf, sizeof buf) > 0) {
        }
      }
    } else {
      omnivel::test_hooks_alertable_sleep(1);
    }
    if (ovd->time_to_die.load() != 0) break;
    main_loop_step(ovd, &ctx, static_cast<int64_t>(std::time(nullptr)));
  }
  omnivel::interrupt_test_hooks();
  main_loop_shutdown(ovd);
  return nullptr;
}

// Leaves the shutdown to the main loop, since a handler may interrupt a thread that holds a lock.
// time_to_die is stored before the write, so that the woken loop already sees it.
void handle_termination_signal(int) {
  ovd_state* ovd = ovd_state_ptr.load();
  omnivel::interrupt_test_hooks();
  if (ovd == nullptr) return;
  ovd->time_to_die.store(1);
  if (ovd->wake_pipe_fd >= 0) {
    const uint32_t zero = 0;
    ssize_t n = ::write(ovd->wake_pipe_fd, &zero, sizeof zero);
    (void)n;  // a full pipe already wakes the loop
  }
}

void handle_debug_print_signal(int) {
  ovd_state* ovd = ovd_state_ptr.load();
  if (ovd != nullptr) ovd->debug_print_request.store(1);
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = handle_termination_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = handle_debug_print_signal;
  ::sigaction(SIGUSR1, &sa, nullptr);
}

// Matches by prefix, first match wins. Where a literal ends in a newline the whole line must
// match: "exit" without one falls through to register_test_hooks.
int handle_harness_cmd(ovd_state* ovd, const char* cmd) {
  OVLOG_DEBUG("received harness cmd: %s", cmd);
  auto is = [cmd](const char* prefix) { return std::strncmp(cmd, prefix, std::strlen(prefix)) == 0; };
  const ovd_services& s = ovd_current_services();
  if (is("continue\n")) return 0;
  if (is("abort\n")) {
    omnivel::log_flush();
    OVLOG_DEBUG("don't worry about this abort, it was ordered by the test harness\n");
    omnivel::log_flush();
    std::_Exit(-1 & 0xff);
  }
  if (is("exit\n")) {
    // relaunch is cleared before the signal starts the stop, so that should_relaunch is false once
    // ovd_main returns.
    if (ovd != nullptr) ovd->relaunch.store(0);
    std::raise(SIGINT);
    return 1;
  }
  if (is("detach\n")) return 1;
  if (is("offline\n")) {
    s.close_all_peer_connections(ovd);
    return 0;
  }
  if (is("stall")) {
    // Skips "stall" and one separator: "stall 10" gives 10. Base 0 also takes prefixes, so 0x10 is
    // 16 and 010 is 8. A bare "stall\n" is six characters long and gives 0.
    const int n = std::strlen(cmd) > 6 ? static_cast<int>(std::strtol(cmd + 6, nullptr, 0)) : 0;
    OVLOG_ERR("stalling for %d seconds\n", n);
    omnivel::log_flush();
    omnivel::test_hooks_alertable_sleep(n);
    return 1;
  }
  if (is("online\n")) {
    s.accept_peer_connections(ovd);
    return 0;
  }
  if (is("nbl_push\n")) {
    peer_state* cloud = ovd != nullptr ? find_server_peer(ovd) : nullptr;
    if (cloud != nullptr) s.handle_push_notification(ovd, cloud);
    return 0;
  }
  std::string spec(cmd);
  const size_t nl = spec.find('\n');
  if (nl != std::string::npos) spec.resize(nl);
  return omnivel::register_test_hooks(spec.c_str()) != 0 ? -1 : 0;
}

void keepalive_timer_cb(void*, void*) {}

bool should_relaunch(const ovd_state* ovd) {
  return ovd != nullptr && ovd->relaunch.load() != 0 && ovd->unittests == 0;
}

int relaunch_process(const char* exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe, argv.data());
  // Saved at once, because fprintf may change errno.
  const int err = errno;
  std::fprintf(stderr, "Failed to relaunch ourselves: %d (%s)\n", err, std::strerror(err));
  return err;
}

namespace {
std::vector<std::string> g_relaunch_args;
}  // namespace

const std::vector<std::string>& relaunch_args() { return g_relaunch_args; }

int main(int argc, char** argv) {
  // The copy for the relaunch: the start-up blanks secrets in the process's own argument area.
  std::vector<std::string>& args = g_relaunch_args;
  for (int i = 0; i < argc; i++) args.emplace_back(argv[i]);
  const int rc = ovd_main(argc, argv);
  // /proc/self/exe names the running binary, so the relaunch does not depend on argv[0], the
  // working directory or PATH.
  if (should_relaunch(ovd_state_ptr.load())) relaunch_process("/proc/self/exe", args);
  return rc;
}

}  // namespace ovd
