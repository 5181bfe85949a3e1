/*
 * Runs submitted jobs on a bounded pool of detached threads, on the main run loop, or in order on
 * serial queues. A serial queue has no thread of its own: its first pending job submits one drain
 * to the global pool, which runs jobs until the queue is empty. Delayed jobs wait on a separate
 * timer thread and then take the normal path through async. Queue state and pool state have
 * separate mutexes, and neither is held while a job runs.
 */
#include "platform/quenta/queue.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/basalt/runloop.h"
#include "platform/omnivel/log.h"

namespace ovd::quenta {

// Only serial queues are counted: besides the caller's reference, a scheduled drain and a pending
// delayed job each hold one. draining is true from the submission of a drain until it finds jobs
// empty, and changes only under mu.
struct queue {
  enum class kind { serial, global, main };
  queue(kind k, std::string l) : type(k), label(std::move(l)) {}
  const kind type;
  const std::string label;
  std::atomic<long> refs{1};
  std::mutex mu;
  std::deque<std::function<void()>> jobs;  // serial queues only
  bool draining = false;
};

// mu guards the counters and jobs. workers includes the idle and starting ones, and the pool may
// be freed once it reaches 0.
struct worker_pool {
  explicit worker_pool(const worker_pool_options& o) : options(o) {}
  const worker_pool_options options;
  std::mutex mu;
  std::condition_variable work_cv;  // a job arrived, or the pool is closing
  std::condition_variable left_cv;  // the last worker left
  std::deque<std::function<void()>> jobs;
  int idle = 0;
  int starting = 0;  // started, not yet looking for a job
  int workers = 0;
  bool closing = false;
};

namespace {

template <typename T>
T& immortal() {
  // Shared with detached threads that may still run while the process exits.
  static T& value = *std::make_unique<T>().release();
  return value;
}

int start_std_thread(void (*body)(void*), void* arg) {
  try {
    std::thread(body, arg).detach();
    return 0;
  } catch (const std::system_error& e) {
    // A zero code would read as success, so it becomes EAGAIN.
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
}

void worker_main(void* arg) {
  worker_pool* pool = static_cast<worker_pool*>(arg);
  omnivel::log_set_thread_name("global-queue");
  std::unique_lock<std::mutex> lock(pool->mu);
  --pool->starting;
  for (;;) {
    if (pool->jobs.empty()) {
      // Reached only with no jobs left, so closing still lets the queued work run.
      if (pool->closing) break;
      ++pool->idle;
      pool->work_cv.wait_for(lock, pool->options.idle_limit,
                             [pool] { return !pool->jobs.empty() || pool->closing; });
      --pool->idle;
      // Woken without a job: the idle limit passed or the pool is closing, and the worker leaves.
      if (pool->jobs.empty()) break;
    }
    std::function<void()> fn = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    lock.unlock();
    fn();
    // Destroys the job's captures before the lock is taken again; a destructor that submits to
    // this pool would otherwise deadlock.
    fn = nullptr;
    lock.lock();
  }
  // The pool may be freed as soon as the lock is released.
  if (--pool->workers == 0) pool->left_cv.notify_all();
}

// One thread that waits out the delays of delayed submissions.
class DelayService {
 public:
  // The work guard keeps run() from returning while no timer is pending.
  DelayService() : guard_(boost::asio::make_work_guard(ctx_)) {
    std::thread([this] {
      omnivel::log_set_thread_name("queue-delays");
      ctx_.run();
    }).detach();
  }
  void after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    // Posted so that timers are created and used on the service's own thread only. The handler
    // holds the shared pointer to its timer, which keeps the timer alive until it fires.
    boost::asio::post(ctx_, [this, delay, fn = std::move(fn)]() mutable {
      auto timer = std::make_shared<boost::asio::steady_timer>(ctx_, delay);
      timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
    });
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

worker_pool* global_pool() {
  // Never destroyed, like the other immortal state.
  static worker_pool* pool = worker_pool_create(worker_pool_options{});
  return pool;
}

void run_queued_jobs(queue* q) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      if (q->jobs.empty()) {
        // Cleared under the lock that saw the queue empty: a concurrent async either adds its job
        // before this check or finds draining false and schedules a new drain.
        q->draining = false;
        break;
      }
      fn = std::move(q->jobs.front());
      q->jobs.pop_front();
    }
    fn();
  }
  // Last, because it may free the queue.
  queue_release(q);
}

}  // namespace

worker_pool* worker_pool_create(const worker_pool_options& options) {
  return std::make_unique<worker_pool>(options).release();
}

void worker_pool_submit(worker_pool* pool, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(pool->mu);
  pool->jobs.push_back(std::move(fn));
  // Compares counts because a notified worker stays in idle until it gets the lock. With one idle
  // worker, two quick submissions give 2 jobs against 1 idle, so the second starts a worker
  // instead of relying on the same one.
  if (pool->jobs.size() <= static_cast<size_t>(pool->idle)) {
    pool->work_cv.notify_one();
    return;
  }
  // One worker for each job that neither an idle nor a starting worker will take: also the jobs
  // left without one by an earlier failed start. Past the bound, a busy worker takes them later.
  thread_start_function start =
      pool->options.start_thread != nullptr ? pool->options.start_thread : start_std_thread;
  while (pool->jobs.size() > static_cast<size_t>(pool->idle + pool->starting) &&
         pool->workers < pool->options.worker_limit) {
    if (int e = start(worker_main, pool); e != 0) {
      OVLOG_ERR("can't start a worker thread (%s, %d); the job waits for a worker\n",
                std::strerror(e), e);
      return;
    }
    // Counted after the start, yet before the new worker can decrement starting: it needs the
    // mutex held here. With 3 jobs, 1 idle and 1 starting, one start makes 1 + 2 and ends the
    // loop.
    ++pool->workers;
    ++pool->starting;
  }
}

int worker_pool_worker_count(worker_pool* pool) {
  std::lock_guard<std::mutex> lock(pool->mu);
  return pool->workers;
}

int worker_pool_idle_count(worker_pool* pool) {
  std::lock_guard<std::mutex> lock(pool->mu);
  return pool->idle;
}

void worker_pool_destroy(worker_pool* pool) {
  if (pool == nullptr) return;
  // Declared before the lock, so the mutex is unlocked before the pool is deleted.
  std::unique_ptr<worker_pool> owner(pool);
  std::unique_lock<std::mutex> lock(pool->mu);
  pool->closing = true;
  pool->work_cv.notify_all();
  pool->left_cv.wait(lock, [pool] { return pool->workers == 0; });
}

queue* queue_create(const char* label) {
  return std::make_unique<queue>(queue::kind::serial, label != nullptr ? label : "").release();
}

void queue_retain(queue* q) {
  if (q != nullptr && q->type == queue::kind::serial) q->refs.fetch_add(1);
}

void queue_release(queue* q) {
  if (q == nullptr || q->type != queue::kind::serial) return;
  if (q->refs.fetch_sub(1) == 1) std::unique_ptr<queue> owner(q);
}

const char* queue_get_label(const queue* q) { return q->label.c_str(); }

queue* get_global_queue(long, unsigned long) {
  static queue& q = *std::make_unique<queue>(queue::kind::global, "global").release();
  return &q;
}

queue* get_main_queue() {
  static queue& q = *std::make_unique<queue>(queue::kind::main, "main").release();
  return &q;
}

void async(queue* q, std::function<void()> fn) {
  switch (q->type) {
    case queue::kind::global:
      worker_pool_submit(global_pool(), std::move(fn));
      return;
    case queue::kind::main:
      basalt::bs_runloop_perform(basalt::bs_runloop_get_main(), std::move(fn));
      return;
    case queue::kind::serial: {
      std::lock_guard<std::mutex> lock(q->mu);
      q->jobs.push_back(std::move(fn));
      if (q->draining) return;
      q->draining = true;
      // The drain's own reference lets the caller release the queue right after submitting.
      queue_retain(q);
    }
      worker_pool_submit(global_pool(), [q] { run_queued_jobs(q); });
      return;
  }
}

void drain(queue* q) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  async(q, [&] {
    // Notifying under the mutex keeps drain from returning, and destroying cv on its stack, before
    // notify_all is done.
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

void async_f(queue* q, void* context, queue_function fn) {
  async(q, [context, fn] { fn(context); });
}

void after(std::chrono::steady_clock::duration delay, queue* q, std::function<void()> fn) {
  // Keeps the queue alive through the delay; async takes the drain's reference, if one is needed,
  // before this one is dropped.
  queue_retain(q);
  immortal<DelayService>().after(delay, [q, fn = std::move(fn)]() mutable {
    async(q, std::move(fn));
    queue_release(q);
  });
}

void after_f(std::chrono::steady_clock::duration delay, queue* q, void* context,
             queue_function fn) {
  after(delay, q, [context, fn] { fn(context); });
}

void once_f(once_flag* once, void* context, queue_function fn) {
  std::call_once(once->flag, fn, context);
}

int global_queue_worker_count() { return worker_pool_worker_count(global_pool()); }

}  // namespace ovd::quenta
