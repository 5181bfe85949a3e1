// Run loops: each thread may own one; it runs handlers posted to it and its timers, one at a
// time, on that thread, until it is stopped. Built on an Asio io_context per run loop, which the
// network layer can use directly for sockets that must live on the loop's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "platform/basalt/values.h"

namespace ovd::basalt {

struct BSRunLoop;
struct BSRunLoopTimer;

// The calling thread's run loop, made on first use (the thread keeps the reference). The main
// thread's run loop is the main run loop.
BSRunLoop* bs_runloop_get_current();
// The calling thread's run loop when it has one, else null; never makes one.
BSRunLoop* bs_runloop_peek_current();
// The run loop of the process's main thread (it runs when the main thread runs it).
BSRunLoop* bs_runloop_get_main();

// Runs the calling thread's run loop until bs_runloop_stop; never returns on its own when idle.
void bs_runloop_run();
// Makes the loop's current or next bs_runloop_run return after the handler now running. Any
// thread may call it.
void bs_runloop_stop(BSRunLoop* rl);
// True while some thread is inside bs_runloop_run for this loop.
bool bs_runloop_is_running(BSRunLoop* rl);

// Queues fn to run on the loop's thread, after the handlers queued before it. Any thread.
void bs_runloop_perform(BSRunLoop* rl, std::function<void()> fn);

// The loop's io_context, for objects that must live on its thread.
boost::asio::io_context& bs_runloop_io_context(BSRunLoop* rl);

// Timers. A timer fires first after first_delay and then every interval (interval <= 0: once).
using bs_timer_callout = void (*)(BSRunLoopTimer* timer, void* info);
BSRunLoopTimer* bs_runloop_timer_create(std::chrono::steady_clock::duration first_delay,
                                        std::chrono::steady_clock::duration interval,
                                        bs_timer_callout callout, void* info);
// Schedules the timer on the loop; the loop keeps it until it is invalidated or, for a one-shot
// timer, until it has fired. A timer can be added once.
void bs_runloop_add_timer(BSRunLoop* rl, BSRunLoopTimer* timer);
// Stops further firings; any thread. A callout already running completes.
void bs_runloop_timer_invalidate(BSRunLoopTimer* timer);
bool bs_runloop_timer_is_valid(const BSRunLoopTimer* timer);

}  // namespace ovd::basalt
