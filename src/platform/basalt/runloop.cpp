#include "platform/basalt/runloop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace ovd::basalt {

struct BSRunLoopTimer final : BSObject {
  BSRunLoopTimer(std::chrono::steady_clock::duration f, std::chrono::steady_clock::duration i,
                 bs_timer_callout c, void* inf)
      : BSObject(kBSRunLoopTimerTypeID), first(f), interval(i), callout(c), info(inf) {}
  std::chrono::steady_clock::duration first, interval;
  bs_timer_callout callout;
  void* info;
  std::atomic<bool> valid{true};
  // Set while the timer is scheduled; cleared when its loop lets it go or ends.
  std::mutex mu;
  BSRunLoop* loop = nullptr;
  bool added = false;
  std::unique_ptr<boost::asio::steady_timer> timer;  // used on the loop's thread only
};

struct BSRunLoop final : BSObject {
  BSRunLoop() : BSObject(kBSRunLoopTypeID), guard(boost::asio::make_work_guard(ctx)) {}
  ~BSRunLoop() override {
    std::vector<BSRunLoopTimer*> left;
    {
      std::lock_guard<std::mutex> lock(timers_mu);
      left.swap(timers);
    }
    for (BSRunLoopTimer* t : left) {
      {
        std::lock_guard<std::mutex> lock(t->mu);
        t->loop = nullptr;
      }
      t->timer.reset();
      bs_release(t);
    }
  }
  std::string description() const override { return "<run loop>"; }

  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::atomic<int> running{0};
  // A stop asked for while no run was going on, kept for the next run (a restart of the
  // io_context would otherwise forget it).
  std::mutex stop_mu;
  bool stop_pending = false;
  std::mutex timers_mu;
  std::vector<BSRunLoopTimer*> timers;  // each holds one reference
};

namespace {

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

struct CurrentLoop {
  BSRunLoop* rl = nullptr;
  ~CurrentLoop() { bs_release(rl); }
};
thread_local CurrentLoop t_current;

// On the loop's thread: forgets a timer that will not fire again.
void drop_timer(BSRunLoop* rl, BSRunLoopTimer* t) {
  {
    std::lock_guard<std::mutex> lock(rl->timers_mu);
    auto it = std::find(rl->timers.begin(), rl->timers.end(), t);
    if (it == rl->timers.end()) return;
    rl->timers.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(t->mu);
    t->loop = nullptr;
  }
  t->timer.reset();
  bs_release(t);
}

// Keeps a timer alive inside a handler queued on its loop.
std::shared_ptr<BSRunLoopTimer> hold(BSRunLoopTimer* t) {
  bs_retain(t);
  return std::shared_ptr<BSRunLoopTimer>(t, [](BSRunLoopTimer* p) { bs_release(p); });
}

void arm_timer(BSRunLoop* rl, BSRunLoopTimer* t) {
  t->timer->async_wait([rl, h = hold(t)](const boost::system::error_code& ec) {
    BSRunLoopTimer* t = h.get();
    if (ec || !t->valid.load() || !t->timer) {
      drop_timer(rl, t);
      return;
    }
    t->callout(t, t->info);
    if (t->interval > std::chrono::steady_clock::duration::zero() && t->valid.load() && t->timer) {
      t->timer->expires_at(t->timer->expiry() + t->interval);
      arm_timer(rl, t);
    } else {
      t->valid.store(false);
      drop_timer(rl, t);
    }
  });
}

}  // namespace

BSRunLoop* bs_runloop_get_main() {
  static BSRunLoop* main_loop = [] {
    BSRunLoop* rl = std::make_unique<BSRunLoop>().release();
    rl->immortal = true;
    return rl;
  }();
  return main_loop;
}

BSRunLoop* bs_runloop_peek_current() {
  if (t_current.rl == nullptr && on_main_thread()) return bs_runloop_get_main();
  return t_current.rl;
}

BSRunLoop* bs_runloop_get_current() {
  if (BSRunLoop* rl = bs_runloop_peek_current()) return rl;
  t_current.rl = std::make_unique<BSRunLoop>().release();
  return t_current.rl;
}

void bs_runloop_run() {
  BSRunLoop* rl = bs_runloop_get_current();
  {
    std::lock_guard<std::mutex> lock(rl->stop_mu);
    if (rl->stop_pending) {
      rl->stop_pending = false;
      return;
    }
    rl->ctx.restart();
    rl->running.fetch_add(1);
  }
  rl->ctx.run();
  std::lock_guard<std::mutex> lock(rl->stop_mu);
  rl->stop_pending = false;  // the stop that ended this run
  rl->running.fetch_sub(1);
}

void bs_runloop_stop(BSRunLoop* rl) {
  if (rl == nullptr) return;
  std::lock_guard<std::mutex> lock(rl->stop_mu);
  rl->stop_pending = true;
  rl->ctx.stop();
}

bool bs_runloop_is_running(BSRunLoop* rl) { return rl != nullptr && rl->running.load() > 0; }

void bs_runloop_perform(BSRunLoop* rl, std::function<void()> fn) {
  boost::asio::post(rl->ctx, std::move(fn));
}

boost::asio::io_context& bs_runloop_io_context(BSRunLoop* rl) { return rl->ctx; }

BSRunLoopTimer* bs_runloop_timer_create(std::chrono::steady_clock::duration first_delay,
                                        std::chrono::steady_clock::duration interval,
                                        bs_timer_callout callout, void* info) {
  if (callout == nullptr) return nullptr;
  return std::make_unique<BSRunLoopTimer>(first_delay, interval, callout, info).release();
}

void bs_runloop_add_timer(BSRunLoop* rl, BSRunLoopTimer* t) {
  {
    std::lock_guard<std::mutex> lock(t->mu);
    if (t->added || !t->valid.load()) return;
    t->added = true;
    t->loop = rl;
  }
  bs_retain(t);
  {
    std::lock_guard<std::mutex> lock(rl->timers_mu);
    rl->timers.push_back(t);
  }
  boost::asio::post(rl->ctx, [rl, h = hold(t)] {
    BSRunLoopTimer* t = h.get();
    if (!t->valid.load()) {
      drop_timer(rl, t);
      return;
    }
    t->timer = std::make_unique<boost::asio::steady_timer>(rl->ctx);
    t->timer->expires_after(t->first);
    arm_timer(rl, t);
  });
}

void bs_runloop_timer_invalidate(BSRunLoopTimer* t) {
  if (t == nullptr) return;
  t->valid.store(false);
  std::lock_guard<std::mutex> lock(t->mu);
  if (BSRunLoop* rl = t->loop) {
    boost::asio::post(rl->ctx, [rl, h = hold(t)] {
      if (h->timer) h->timer->cancel();
      else drop_timer(rl, h.get());
    });
  }
}

bool bs_runloop_timer_is_valid(const BSRunLoopTimer* t) { return t != nullptr && t->valid.load(); }

}  // namespace ovd::basalt
