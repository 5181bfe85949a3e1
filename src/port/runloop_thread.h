// Named threads around a run loop, and calls that run a function on such a thread and wait for
// its result; also detached threads, instances of the daemon's own object types, and error
// objects.
//
// A perform never waits on a loop that cannot answer: a run loop that was not made here, whose
// thread is stopping or has ended, refuses the request at once, and requests still queued when
// its thread ends are completed with an error.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "platform/basalt/runloop.h"
#include "platform/basalt/values.h"

namespace ovd {

using runloop_function = void* (*)(void* arg);

// Starts a thread with the given name (copied) running a run loop and returns that run loop
// once the thread has published it, with one reference for the caller; null when the thread
// could not be started.
basalt::BSRunLoop* create_runloop_thread(const char* name);

// Runs fn(arg) on the run loop's thread and returns its result, after the requests queued
// before it. Called on that thread itself, it calls fn directly. *error (when given) is 0 when
// fn ran; ESRCH when the run loop is not that of a running run-loop thread (fn did not run,
// nothing waited); ECANCELED when the thread ended before it came to fn. The result is null
// whenever fn did not run.
void* perform_on_runloop_and_wait(basalt::BSRunLoop* rl, runloop_function fn, void* arg,
                                  int* error = nullptr);

// Performed on a run-loop thread with its own run loop as the argument: ends that thread once
// the request now running returns; later performs are refused. Always returns null.
void* stop_current_runloop(void* rl);

// Requests queued for the run-loop thread and not yet taken; for diagnostics and tests.
size_t runloop_thread_pending(basalt::BSRunLoop* rl);

// Starts a detached thread; a zero handle (and a line on standard output) when it cannot start.
pthread_t pthread_create_detached(void* (*start)(void*), void* arg);

// A new instance of the daemon's own type named by key (registered once per process, on first
// use, with the finalizer that runs at the last release) with size bytes of its own, all zero
// (basalt::bs_runtime_instance_bytes). Null when it cannot be made.
basalt::BSObject* OVRuntimeCreateInstance(const basalt::BSString* key, const char* name,
                                          void (*finalizer)(basalt::BSTypeRef), size_t size);

// An error of the domain and code; its user information holds the description (UTF-8) and the
// underlying error when given. Null when the description is not valid UTF-8.
basalt::BSError* create_error_with_description(const basalt::BSString* domain, int32_t code,
                                               const char* description,
                                               const basalt::BSError* underlying);

}  // namespace ovd
