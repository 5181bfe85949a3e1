// URL requests on the http_runloop thread: an asynchronous request whose callbacks run there and
// end in exactly one completion call, and a synchronous request that runs one and waits for it
// at most a bounded time (30 s unless changed), then cancels it.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/basalt/values.h"
#include "platform/basaltnet/http_message.h"
#include "platform/basaltnet/url_connection.h"
#include "transfer/ov_read_stream.h"

namespace ovd {

struct OVAsyncRequest;

// Called once per request, on the http_runloop thread, with either the reply (data, never null
// after a reply, even when empty, and the response) or the error. Nothing passed is retained
// for the callee. certificate is always null: the server certificate is not taken from replies.
using ov_async_completion = void (*)(void* arg, OVAsyncRequest* request, basalt::BSData* data,
                                     basalt::BSTypeRef certificate,
                                     basaltnet::BSURLResponse* response, basalt::BSError* error);

// A request in flight (a reference-counted value, "struct OVAsyncRequest").
struct OVAsyncRequest {
  basalt::BSObject* object;                // retain and release go to it
  basaltnet::BSURLConnection* connection;  // retained; null once finished, failed or cancelled
  uint32_t trust_flag;  // set: the server's certificate is checked as the platform checks it
  basaltnet::BSURLResponse* response;  // retained
  basalt::BSData* data;                // the reply body, made on the first bytes
  basalt::BSTypeRef held;              // retained for the life of the request
  basalt::BSTypeRef certificate;       // always null
  ov_async_completion completion;      // cleared once called
  void* completion_arg;
};

// Makes the request and its connection, scheduled on the http_runloop; *out_connection gets the
// connection with a reference for the caller, who starts it and then releases both. held (may
// be null) is retained until the request goes. A clear trust_flag means the caller does not want
// the server's certificate checked; such a request is never sent over TLS. Null when it cannot
// be made (out_connection is then null).
OVAsyncRequest* OVConnectionAsynchronousRequest(basaltnet::BSURLRequest* request,
                                                basaltnet::BSURLConnection** out_connection,
                                                ov_async_completion completion,
                                                void* completion_arg, uint32_t trust_flag,
                                                basalt::BSTypeRef held);

// Completes an unfinished request with the cancelled error (code kBSNetErrorCancelled, -999) and
// cancels its connection. Runs on the http_runloop thread (from another thread it is performed
// there and waited for).
void _OVAsyncRequestCancel(OVAsyncRequest* request);

// Both accept null.
OVAsyncRequest* ov_async_request_retain(OVAsyncRequest* request);
void ov_async_request_release(OVAsyncRequest* request);

// Called with done 0 just before the request starts and with done 1 after it has ended.
using ov_sync_hook = void (*)(OVAsyncRequest* request, void* hook_arg, int done);

// Runs the request and waits for it (never on the http_runloop thread): the reply data
// (retained for the caller; empty for an empty body) or null. Each out parameter may be null;
// what is delivered goes to those given (retained) and the rest is released. After the wait
// limit the request is cancelled: null, the cancelled error and no response.
basalt::BSData* OVConnectionSynchronousRequest(basaltnet::BSURLRequest* request,
                                               basaltnet::BSURLResponse** out_response,
                                               basalt::BSError** out_error, ov_sync_hook hook,
                                               void* hook_arg, basalt::BSTypeRef held,
                                               basalt::BSTypeRef* out_certificate,
                                               uint32_t trust_flag);

// How long a synchronous request waits (on the monotonic clock); returns the previous value.
constexpr std::chrono::milliseconds kOVSynchronousWaitDefault{30000};
std::chrono::milliseconds ov_set_synchronous_wait(std::chrono::milliseconds wait);

}  // namespace ovd
