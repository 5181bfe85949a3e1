/*
 * Queues requests for paths in one process-wide registry and lets a single background thread
 * decide which of them may hold their path. An acquire only appends to a waiting list and wakes
 * that thread. Each pass of its loop moves the requests that nothing blocks to the held list,
 * drops those past their deadline, and then calls the completions with the mutex released. A
 * release takes the lock out of the held list and wakes the thread for another pass. One mutex
 * guards the lists, the bound and the stop flag.
 */
#include "platform/omnivel/file_coordination.h"

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovd::omnivel {

struct OVFileCoordinationLock {
  std::string path;
  bool read = false;
};

namespace {

using clock = std::chrono::steady_clock;

// In the refused list lock is null and the deadline is not looked at; in the waiting list the
// waiter owns the lock until it is granted.
struct waiter {
  std::unique_ptr<OVFileCoordinationLock> lock;
  OVFileCoordinationCompletion completion = nullptr;
  void* context = nullptr;
  clock::time_point deadline;
};

// One path is within the other, at a '/' boundary ("/r/a" holds "/r/a/x", not "/r/ab").
bool paths_overlap(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  // Root needs its own test, as the byte after it is no slash: for "/" and "/r", longer[1] is 'r'.
  return longer.size() == shorter.size() || shorter == "/" || longer[shorter.size()] == '/';
}

bool conflicts(const OVFileCoordinationLock& a, const OVFileCoordinationLock& b) {
  return !(a.read && b.read) && paths_overlap(a.path, b.path);
}

// Strips trailing slashes only and leaves "/" itself: "/a/b//" becomes "/a/b", while "/a//b" and
// "/a/../b" stay as written and are compared as plain text.
std::string normalised(const char* path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

class registry {
 public:
  ~registry() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // run() needs mu_ to see stop_, so the join comes after the guarded block has ended.
    if (thread_.joinable()) thread_.join();
  }

  void acquire(std::unique_ptr<OVFileCoordinationLock> lock,
               OVFileCoordinationCompletion completion, void* context) {
    std::lock_guard<std::mutex> g(mu_);
    // Started by the first request. Doing it under mu_ keeps two callers from creating two
    // threads.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // The deadline is fixed here, so set_bound affects only requests made after it.
    waiting_.push_back({std::move(lock), completion, context, clock::now() + bound_});
    cv_.notify_all();
  }

  // A request refused at once still completes on the registry's thread.
  void refuse(OVFileCoordinationCompletion completion, void* context) {
    std::lock_guard<std::mutex> g(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    refused_.push_back({nullptr, completion, context, clock::now()});
    cv_.notify_all();
  }

  void release(OVFileCoordinationLock* lock) {
    std::lock_guard<std::mutex> g(mu_);
    // The handle is only compared, not dereferenced, so one that is not held is ignored.
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->get() == lock) {
        held_.erase(it);
        cv_.notify_all();
        return;
      }
    }
  }

  void set_bound(std::chrono::milliseconds b) {
    std::lock_guard<std::mutex> g(mu_);
    bound_ = b;
  }
  int held() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(held_.size());
  }
  int waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(waiting_.size());
  }

 private:
  // With a reader on "/r" held and a writer on "/r" waiting, a new reader of "/r/x" clashes with
  // no held lock but with the waiting writer. It waits too, so a stream of readers cannot keep the
  // writer out.
  bool blocked(std::list<waiter>::iterator w) {
    for (const auto& h : held_)
      if (conflicts(*h, *w->lock)) return true;
    // An earlier request that overlaps keeps its turn.
    for (auto it = waiting_.begin(); it != w; ++it)
      if (conflicts(*it->lock, *w->lock)) return true;
    return false;
  }

  void run() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      std::vector<std::function<void()>> calls;
      for (auto& r : refused_) {
        calls.push_back([c = r.completion, ctx = r.context] {
          // Static, so the pointer stays valid after the completion returns.
          static const OVFileCoordinationError e{EINVAL, "not an absolute path"};
          c(nullptr, nullptr, ctx, &e);
        });
      }
      refused_.clear();
      const auto now = clock::now();
      auto next = clock::time_point::max();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        // Tested before the deadline: a request whose time is up is still granted when nothing
        // blocks it any more.
        if (!blocked(it)) {
          // This pointer becomes the caller's handle. It stays good while held_ grows and shrinks,
          // since only the unique_ptr moves, not the lock it owns.
          OVFileCoordinationLock* l = it->lock.get();
          held_.push_back(std::move(it->lock));
          calls.push_back([c = it->completion, l, ctx = it->context] { c(l, nullptr, ctx, nullptr); });
          it = waiting_.erase(it);
        } else if (it->deadline <= now) {
          calls.push_back([c = it->completion, ctx = it->context] {
            static const OVFileCoordinationError e{ETIMEDOUT, "timed out waiting for the path"};
            c(nullptr, nullptr, ctx, &e);
          });
          it = waiting_.erase(it);
        } else {
          if (it->deadline < next) next = it->deadline;
          ++it;
        }
      }
      if (!calls.empty()) {
        // Completions run without mu_, so they may acquire or release themselves. The lists can
        // change meanwhile, hence a fresh pass instead of a wait.
        g.unlock();
        for (auto& c : calls) c();
        g.lock();
        continue;
      }
      // Every notify comes with a change; the pass above looks again either way.
      if (next == clock::time_point::max()) cv_.wait(g);
      else cv_.wait_until(g, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  std::list<waiter> waiting_;
  std::vector<waiter> refused_;
  std::vector<std::unique_ptr<OVFileCoordinationLock>> held_;
  std::chrono::milliseconds bound_{30000};
  bool stop_ = false;
};

registry& the_registry() {
  static registry r;
  return r;
}

}  // namespace

int OVFileCoordinationAcquireLock(const char* path, OVFileCoordinationCompletion completion,
                                  int read, void* context, int) {
  // With no completion to call, the return value is the only report.
  if (completion == nullptr) return EINVAL;
  if (path == nullptr || path[0] != '/') {
    the_registry().refuse(completion, context);
    return EINVAL;
  }
  auto lock = std::make_unique<OVFileCoordinationLock>();
  lock->path = normalised(path);
  lock->read = read != 0;
  the_registry().acquire(std::move(lock), completion, context);
  return 0;
}

void OVFileCoordinationReleaseLock(OVFileCoordinationLock* lock, int) {
  if (lock != nullptr) the_registry().release(lock);
}

void file_coordination_set_wait_bound(std::chrono::milliseconds bound) {
  the_registry().set_bound(bound);
}
int file_coordination_held_count() { return the_registry().held(); }
int file_coordination_waiting_count() { return the_registry().waiting(); }

}  // namespace ovd::omnivel
