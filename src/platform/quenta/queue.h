// Dispatch queues: serial queues (jobs run one at a time, in order), the global concurrent queue
// (jobs run at once, side by side) and the main queue (jobs run on the main thread's run loop),
// with delayed submission and once-only initialisation.
//
// The global queue starts another worker whenever a job arrives and no worker is idle, so jobs
// that block (waiting for a buffer, a lock or the network) never hold back the ones behind them.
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

}  // namespace ovd::quenta
