// Dispatch queues: serial queues (jobs run one at a time, in order), the global concurrent queue
// (jobs run at once, side by side) and the main queue (jobs run on the main thread's run loop),
// with delayed submission and once-only initialisation.
//
// The global queue starts another worker whenever a job arrives and no worker is idle, so jobs
// that block (waiting for a buffer, a lock or the network) do not hold back the ones behind them,
// up to a bound: beyond it jobs wait, in order, for a worker to come free.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace ovd::quenta {

struct queue;
using queue_function = void (*)(void* context);

enum : long {
  kQueuePriorityHigh = 2,
  kQueuePriorityDefault = 0,
  kQueuePriorityLow = -2,
  kQueuePriorityBackground = -32768,
};

// A new serial queue with one reference for the caller; its jobs may run on any thread.
queue* queue_create(const char* label);
void queue_retain(queue* q);
// Jobs already submitted still run; the queue goes away after the last of them.
void queue_release(queue* q);
const char* queue_get_label(const queue* q);

// The global concurrent queue (all priorities share one set of workers). Never released.
queue* get_global_queue(long priority, unsigned long flags);
// Jobs run on the main thread while it runs its run loop. Never released.
queue* get_main_queue();

void async_f(queue* q, void* context, queue_function fn);
void async(queue* q, std::function<void()> fn);
// Waits until everything submitted to the serial queue q before this call has run. Never on q
// itself.
void drain(queue* q);
// Submits fn to q once delay has passed.
void after_f(std::chrono::steady_clock::duration delay, queue* q, void* context,
             queue_function fn);
void after(std::chrono::steady_clock::duration delay, queue* q, std::function<void()> fn);

// Runs fn exactly once per flag, whichever thread gets there first; the others wait for it.
struct once_flag {
  std::once_flag flag;
};
void once_f(once_flag* once, void* context, queue_function fn);

// Workers of the global queue now alive (busy or idle); for diagnostics and tests.
int global_queue_worker_count();

// The most workers the global queue runs. Well above the jobs that block at the same time in the
// daemon (a buffer wait, a flush per peer, one turn per serial queue), so that these are not held
// back; well below what exhausts the process's threads or the address space their stacks reserve
// (64 of 8 MiB each) when a burst of jobs blocks.
constexpr int kGlobalQueueWorkerLimit = 64;
// An idle worker of the global queue leaves after this long without work.
constexpr std::chrono::steady_clock::duration kGlobalQueueIdleLimit = std::chrono::seconds(5);

// Starts body(arg) on a new detached thread: 0, or an errno value when none could be started.
using thread_start_function = int (*)(void (*body)(void* arg), void* arg);

// A set of worker threads that runs jobs in the order they were submitted, at most worker_limit
// of them at a time. The global queue runs on one; tests make their own with other settings.
struct worker_pool_options {
  int worker_limit = kGlobalQueueWorkerLimit;
  std::chrono::steady_clock::duration idle_limit = kGlobalQueueIdleLimit;
  thread_start_function start_thread = nullptr;  // nullptr: a detached std::thread
};
struct worker_pool;
worker_pool* worker_pool_create(const worker_pool_options& options);
// Starts a worker when none is idle and the bound allows; otherwise the job waits its turn. A
// thread that cannot be started is logged and the job waits for the next worker: for a busy one
// to come free, or for the one the next submission starts.
void worker_pool_submit(worker_pool* pool, std::function<void()> fn);
int worker_pool_worker_count(worker_pool* pool);
// Workers waiting for a job.
int worker_pool_idle_count(worker_pool* pool);
// Waits for the submitted jobs to finish and the workers to leave, then frees the pool. Jobs
// that have no worker (every start failed) are dropped.
void worker_pool_destroy(worker_pool* pool);

}  // namespace ovd::quenta
