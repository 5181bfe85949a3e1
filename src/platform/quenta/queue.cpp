#include "platform/quenta/queue.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "platform/basalt/runloop.h"
#include "platform/omnivel/log.h"

namespace ovd::quenta {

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

namespace {

// An idle worker leaves after this long without work.
constexpr auto kWorkerIdleLimit = std::chrono::seconds(5);

template <typename T>
T& immortal() {
  // Shared with detached threads that may still run while the process exits.
  static T& value = *std::make_unique<T>().release();
  return value;
}

class WorkerPool {
 public:
  void submit(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > static_cast<size_t>(idle_)) {
      ++workers_;
      std::thread(&WorkerPool::work, this).detach();
    } else {
      cv_.notify_one();
    }
  }
  int workers() {
    std::lock_guard<std::mutex> lock(mu_);
    return workers_;
  }

 private:
  void work() {
    omnivel::log_set_thread_name("global-queue");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kWorkerIdleLimit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) break;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    --workers_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  int workers_ = 0;
};

// One thread that waits out the delays of delayed submissions.
class DelayService {
 public:
  DelayService() : guard_(boost::asio::make_work_guard(ctx_)) {
    std::thread([this] {
      omnivel::log_set_thread_name("queue-delays");
      ctx_.run();
    }).detach();
  }
  void after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    boost::asio::post(ctx_, [this, delay, fn = std::move(fn)]() mutable {
      auto timer = std::make_shared<boost::asio::steady_timer>(ctx_, delay);
      timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
    });
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

void drain(queue* q) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      if (q->jobs.empty()) {
        q->draining = false;
        break;
      }
      fn = std::move(q->jobs.front());
      q->jobs.pop_front();
    }
    fn();
  }
  queue_release(q);
}

}  // namespace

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
      immortal<WorkerPool>().submit(std::move(fn));
      return;
    case queue::kind::main:
      basalt::bs_runloop_perform(basalt::bs_runloop_get_main(), std::move(fn));
      return;
    case queue::kind::serial: {
      std::lock_guard<std::mutex> lock(q->mu);
      q->jobs.push_back(std::move(fn));
      if (q->draining) return;
      q->draining = true;
      queue_retain(q);
    }
      immortal<WorkerPool>().submit([q] { drain(q); });
      return;
  }
}

void async_f(queue* q, void* context, queue_function fn) {
  async(q, [context, fn] { fn(context); });
}

void after(std::chrono::steady_clock::duration delay, queue* q, std::function<void()> fn) {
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

int global_queue_worker_count() { return immortal<WorkerPool>().workers(); }

}  // namespace ovd::quenta
