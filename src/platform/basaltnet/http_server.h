// An embedded HTTP/1.1 server driven by a run loop: a listening service (or a server over one
// socket that is already connected), the connections it accepts, the requests they carry and the
// responses sent back.
//
// Every callback runs on the loop the object is scheduled on. A connection reads one request at
// a time: its head goes to the request-received callback at once, and its body follows through
// the request's read stream, so a slow reader holds the socket back instead of filling memory.
// The response to a request is enqueued once; the next request is read after it has been
// written. A response sent before the body was read to its end closes the connection after it.
//
// Nothing of a request's headers or body is logged here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/basalt/runloop.h"
#include "platform/basalt/values.h"
#include "platform/basaltnet/http_message.h"
#include "platform/basaltnet/read_stream.h"

namespace ovd::basaltnet {

struct BSHTTPServer;
struct BSHTTPServerConnection;
struct BSHTTPServerResponse;

struct BSHTTPServerCallbacks {
  long version;  // 0
  void (*invalidated)(BSHTTPServer* server, void* context);
  void (*error)(BSHTTPServer* server, const basalt::BSError* error, void* context);
  // The server keeps its reference; the callee retains the connection to keep it longer.
  void (*accepted_connection)(BSHTTPServer* server, BSHTTPServerConnection* connection,
                              void* context);
  void (*connection_ended)(BSHTTPServer* server, BSHTTPServerConnection* connection,
                           void* context);
};

// A listening service on address ("127.0.0.1", "0.0.0.0") and port (0: the system picks one).
// Null when the socket cannot be bound. Nothing is accepted before it is scheduled.
BSHTTPServer* bs_http_server_create_service(const char* address, uint16_t port,
                                            const BSHTTPServerCallbacks* callbacks, void* context);
// A server for one connected socket (taken over; closed with the server). Null for a bad fd.
BSHTTPServer* bs_http_server_create_with_socket(int fd, const BSHTTPServerCallbacks* callbacks,
                                                void* context);
// Starts accepting on the loop's thread.
void bs_http_server_schedule(BSHTTPServer* server, basalt::BSRunLoop* rl);
// The port the service listens on (0 for a server over a socket).
uint16_t bs_http_server_get_port(const BSHTTPServer* server);
// Stops accepting and invalidates every connection; the invalidated callback follows. Any
// thread (the work is done on the loop).
void bs_http_server_invalidate(BSHTTPServer* server);

struct BSHTTPServerConnectionContext {
  long version;  // 0
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
};

struct BSHTTPServerConnectionCallbacks {
  long version;  // 0
  void (*invalidated)(BSHTTPServerConnection* c, void* info);
  void (*error)(BSHTTPServerConnection* c, const basalt::BSError* error, void* info);
  void (*request_received)(BSHTTPServerConnection* c, BSHTTPServerRequest* request, void* info);
  void (*response_done)(BSHTTPServerConnection* c, BSHTTPServerRequest* request, void* info);
  void (*request_done)(BSHTTPServerConnection* c, BSHTTPServerRequest* request, void* info);
};

// Sets the connection's client (null callbacks clear it, releasing the context's info).
void bs_http_server_connection_set_client(BSHTTPServerConnection* c,
                                          const BSHTTPServerConnectionCallbacks* callbacks,
                                          const BSHTTPServerConnectionContext* context);
// Starts reading requests on the loop's thread.
void bs_http_server_connection_schedule(BSHTTPServerConnection* c, basalt::BSRunLoop* rl);
// Closes the connection; its invalidated callback runs once, then the client is cleared. Any
// thread (the work is done on the loop).
void bs_http_server_connection_invalidate(BSHTTPServerConnection* c);
bool bs_http_server_connection_is_valid(const BSHTTPServerConnection* c);
// A number for the log, unique in the process.
uint64_t bs_http_server_connection_get_number(const BSHTTPServerConnection* c);

// The body stream of the connection's current request (retained for the caller), or null when
// the request is not the current one. Its end means the whole body was read.
BSReadStream* bs_http_server_connection_copy_body_stream(BSHTTPServerConnection* c,
                                                         const BSHTTPServerRequest* request);

// A response with the status code, no headers and no body.
BSHTTPServerResponse* bs_http_server_response_create(long status);
// Names or values holding CR, LF or NUL are refused (EINVAL); a later value replaces an earlier.
int bs_http_server_response_set_header(BSHTTPServerResponse* r, const char* name,
                                       const char* value);
void bs_http_server_response_set_body(BSHTTPServerResponse* r, const basalt::BSData* body);
// Asks for the connection to close once this response is written.
void bs_http_server_response_set_close(BSHTTPServerResponse* r);

// Sends the response to the request; on the connection's loop thread only. 0, or -1 when the
// connection was invalidated or the request is not waiting for a response.
int bs_http_server_connection_enqueue_response(BSHTTPServerConnection* c,
                                               const BSHTTPServerRequest* request,
                                               BSHTTPServerResponse* response);

// The longest request head the server reads; a longer one closes the connection.
constexpr size_t kBSHTTPServerMaxHeaderSize = 64 * 1024;

}  // namespace ovd::basaltnet
