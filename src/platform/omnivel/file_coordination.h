// File coordination: readers and writers of paths take turns. Linux has no such service, so this
// is an in-process registry. A path conflicts with itself, its ancestors and its descendants;
// readers share, a writer excludes everyone. Requests are granted in the order they were made, on
// the registry's own thread, never inside the acquire call; a request still waiting after the
// bound ends with an error.
#pragma once

#include <chrono>
#include <cstdint>

namespace ovd::omnivel {

struct OVFileCoordinationLock;

// The failure handed to a completion: a code (errno style) and a text, or null when granted.
struct OVFileCoordinationError {
  int code;
  const char* description;
};

// completion(lock, arg, context, error): lock is the handle to release when granted (error
// null); on failure lock is null and there is nothing to release. arg is always null.
using OVFileCoordinationCompletion = void (*)(OVFileCoordinationLock* lock, void* arg,
                                              void* context, const OVFileCoordinationError* error);

// Asks for the path (absolute; "/a/b/" is "/a/b") for reading (read != 0) or writing. Returns at
// once; the completion comes later on the registry's thread. options must be 0. 0, or EINVAL for
// a path that is not absolute (the completion is then still called, with the error).
int OVFileCoordinationAcquireLock(const char* path, OVFileCoordinationCompletion completion,
                                  int read, void* context, int options);
// Gives a granted lock back; waiting requests it blocked may be granted.
void OVFileCoordinationReleaseLock(OVFileCoordinationLock* lock, int options);

// How long a request may wait before it fails with ETIMEDOUT (default 30 s). For tests.
void file_coordination_set_wait_bound(std::chrono::milliseconds bound);
// Number of locks granted and not yet released, and of requests waiting.
int file_coordination_held_count();
int file_coordination_waiting_count();

}  // namespace ovd::omnivel
