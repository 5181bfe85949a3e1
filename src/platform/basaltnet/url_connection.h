// Client URL connections over HTTP/1.1, plain or TLS, driven by a run loop.
//
// A connection carries one request. It is made with callbacks and a client context, scheduled on
// a run loop and started; every callback then runs on that loop's thread, in the order response,
// data (zero or more times), and finally either finished or failed, and nothing after a cancel.
//
// TCP connections are kept per endpoint once a reply is complete and reused by later requests on
// the same loop; a request sent on a reused connection that fails before the first reply byte is
// sent once more on a new connection. A binding ties its requests to one TCP connection of their
// own instead, so that a sequence of requests runs on one connection (the server may tie state
// to it); a bound request that fails is not moved to another connection.
//
// https URLs use TLS with the server's certificate chain checked against the system's trust
// store plus the extra trust file (bs_net_set_extra_trust_file), and the URL's host checked
// against the certificate and sent as the server name. Reply bodies longer than the request's
// limit fail the request, and the connection is closed.
//
// Nothing about a request's headers is logged: log lines name the method, the URL and the TCP
// connection's number only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/basalt/runloop.h"
#include "platform/basalt/values.h"
#include "platform/basaltnet/http_message.h"

namespace ovd::basaltnet {

struct BSURLConnection;
struct BSConnectionBinding;

struct BSURLConnectionClientContext {
  long version;  // 0
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  basalt::BSString* (*copy_description)(const void* info);
};

struct BSURLConnectionCallbacks {
  long version;  // 0
  void (*response_received)(BSURLConnection* c, BSURLResponse* response, const void* info);
  void (*data_received)(BSURLConnection* c, const uint8_t* bytes, size_t length, const void* info);
  void (*finished)(BSURLConnection* c, const void* info);
  void (*failed)(BSURLConnection* c, basalt::BSError* error, const void* info);
};

// A new connection for the request (retained). The context's retain runs on info now, its
// release when the connection is destroyed. Null for a null request or callbacks.
BSURLConnection* bs_url_connection_create(BSURLRequest* request,
                                          const BSURLConnectionCallbacks* callbacks,
                                          const BSURLConnectionClientContext* context);
// The loop whose thread runs the connection's work and callbacks; set before the start.
void bs_url_connection_schedule(BSURLConnection* c, basalt::BSRunLoop* rl);
// No callbacks after this returns on the loop's thread.
void bs_url_connection_unschedule(BSURLConnection* c, basalt::BSRunLoop* rl);
// Starts the request (once; any thread). An unscheduled connection fails on the calling thread.
void bs_url_connection_start(BSURLConnection* c);
// Stops the request and closes its TCP connection unless the reply was complete; no callbacks
// after this returns on the loop's thread (from another thread it takes effect on the loop).
void bs_url_connection_cancel(BSURLConnection* c);
// The number of the TCP connection the request was last sent on, 0 before that.
uint64_t bs_url_connection_get_channel_number(BSURLConnection* c);

// A binding for a sequence of requests on one TCP connection; released with bs_release.
BSConnectionBinding* bs_connection_binding_create();
// Sends the request's connection through the binding's TCP connection (opening it on the first
// request, and again after it has closed).
void bs_url_request_set_binding(BSURLRequest* r, BSConnectionBinding* binding);

// Idle TCP connections kept per endpoint, and how long one may wait to be reused.
constexpr size_t kBSNetIdlePerEndpoint = 4;
constexpr double kBSNetIdleKeepSeconds = 30.0;

}  // namespace ovd::basaltnet
