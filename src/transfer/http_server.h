// The peer-facing HTTP server. Other devices tie a connection to a peer through the handshake
// paths ("/hello0/", "/hello/", "/hello2/") and then use the working paths ("/metadata/",
// "/push/", "/ftr/", "/request_handshake/").
//
// A client is known by its "Client-Uuid" header (a host); a host is bound to that uuid's peer
// record only by a "/hello2/" that proves at least one identity, and a working request is served
// only when it carries the token ("X-Ovd-Token") that the proved handshake gave the peer. The
// header alone proves nothing.
//
// Library callbacks, idle timers and responses run on the http_runloop thread; handlers run on
// request threads, bounded overall and per host, with the rest queued (never on the run loop).
// One lock (hosts_lock) guards the hosts and each host's peer; a host that no connection uses
// goes. Tokens and proofs never reach the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/basalt/values.h"
#include "platform/basaltnet/http_server.h"

namespace ovd {

struct ovd_state;
struct peer_state;
struct client_info;

// A client device, by the uuid text it sent; shared by its connections (use_count). peer is
// none until a proved "/hello2/". All fields under hosts_lock.
struct host_info {
  std::string client_uuid;
  uint32_t use_count = 0;
  peer_state* peer = nullptr;
};

using http_handler = void (*)(client_info* ci, peer_state* peer,
                              basaltnet::BSHTTPServerRequest* request,
                              basaltnet::BSHTTPServerConnection* connection);

// Handshake states of a connection.
enum : uint32_t {
  kClientStateNew = 0,
  kClientStateHello0 = 1,
  kClientStateHello = 2,
  kClientStateHello2 = 3,
  kClientStateBound = 4,
};

constexpr std::chrono::milliseconds kClientIdleTimeout{25000};
constexpr size_t kMaxRequestThreads = 32;
constexpr size_t kMaxRequestThreadsPerHost = 8;
// How long a request thread with nothing to do waits for the next job before it ends: a stream
// of requests is served by the same threads instead of a new thread each.
constexpr std::chrono::milliseconds kRequestThreadLinger{2000};
// Body limits: the handshake paths, a metadata message, one transfer buffer with its framing,
// and the short bodies of "/push/" and "/request_handshake/".
constexpr uint64_t kHandshakeBodyLimit = 4ull << 20;
constexpr uint64_t kMetadataBodyLimit = 64ull << 20;
constexpr uint64_t kFtrBodyLimit = (1ull << 20) + 4096;
constexpr uint64_t kShortBodyLimit = 1024;

// One accepted TCP connection (a reference-counted value, "struct client_info").
struct OVReadStream;

struct client_info final : basalt::BSObject {
  client_info(ovd_state* o, basaltnet::BSHTTPServerConnection* c);
  ~client_info() override;
  std::string description() const override { return "<struct client_info>"; }

  ovd_state* const ovd;
  std::shared_ptr<host_info> host;  // set on the run loop, read under hosts_lock
  basalt::BSRunLoopTimer* idle_timer = nullptr;  // run loop only
  std::mutex lock;                               // the nonces and the cid
  uint8_t server_nonce[32] = {};
  uint8_t has_server_nonce = 0;
  uint8_t cid[64] = {};
  uint8_t has_cid = 0;
  std::atomic<uint32_t> close_after_response{0};
  std::atomic<uint32_t> state{kClientStateNew};
  basaltnet::BSHTTPServerConnection* const connection;  // retained
};

struct http_request_job {
  http_handler handler;
  client_info* ci;  // retained
  peer_state* peer;
  std::string path;
  basaltnet::BSHTTPServerRequest* request;        // retained
  basaltnet::BSHTTPServerConnection* connection;  // retained
  std::string host_key;
  // The body's reader, made on the run loop as the request came so that the body flows in while
  // the job waits for its thread; released after the handler unless it took it.
  OVReadStream* reader = nullptr;
};

// A request thread waiting for its next job, which is handed to it directly.
struct http_idle_worker {
  std::condition_variable wake;
  bool has_job = false;
  bool leave = false;
  http_request_job job;
};

// What the server keeps per daemon state.
struct http_server_values {
  std::once_flag table_once;
  std::map<std::string, http_handler> handlers;
  std::set<std::string> peer_paths;
  std::map<std::string, uint64_t> body_limits;
  basaltnet::BSHTTPServer* http_server = nullptr;  // run loop only
  std::mutex hosts_lock;
  std::map<std::string, std::shared_ptr<host_info>> hosts;
  // Request threads: running counts, overall and per host, and the jobs waiting for a thread.
  std::mutex jobs_lock;
  std::condition_variable jobs_cond;
  size_t running = 0;
  std::map<std::string, size_t> running_per_host;
  std::deque<http_request_job> queued;
  std::chrono::milliseconds idle_timeout = kClientIdleTimeout;
  size_t max_threads = kMaxRequestThreads;
  size_t max_threads_per_host = kMaxRequestThreadsPerHost;
  // Threads counted in running that wait for a job, the latest last.
  std::vector<http_idle_worker*> idle_workers;
};

// ---- Interfaces ----

// Builds the path table once, then starts the server on the http_runloop thread and waits:
// true when it runs. It listens on port (0: the system picks and port keeps it), on 127.0.0.1
// only in unit-test mode, else on all interfaces.
bool start_http_server(ovd_state* ovd);
// On the http_runloop thread: true when a server runs or one could be made.
bool start_server_if_needed(ovd_state* ovd);
// socket -1: listen on port; else serve that connected socket. Null on failure.
basaltnet::BSHTTPServer* _start_server(ovd_state* ovd, int socket);
// Closes the server's listening sockets; run on the "http_runloop" thread.
void _stop_server_sockets(ovd_state* ovd);
// The same from any other thread: runs it on the http_runloop thread and waits for it.
void stop_server_sockets(ovd_state* ovd);
// Runs _stop_server_sockets on the http_runloop thread and waits until no request thread is
// left and none is queued.
void stop_http_server_and_wait(ovd_state* ovd);
// Invalidates every server connection bound to the peer.
void close_peer_server_connections(peer_state* peer);

// The whole body of the request, or null. A body longer than limit is refused (*too_long set)
// and not read further.
basalt::BSData* _CopyDataFromRequest(basaltnet::BSHTTPServerConnection* connection,
                                     basaltnet::BSHTTPServerRequest* request, uint64_t limit,
                                     bool* too_long);

// Sends the response (through the http_runloop thread): 0, or -1 when the request was already
// invalidated. extra_headers may be null.
int send_response(client_info* ci, basaltnet::BSHTTPServerRequest* request,
                  const basalt::BSData* data, long status,
                  const basalt::BSDictionary* extra_headers);
int send_text_response(client_info* ci, basaltnet::BSHTTPServerRequest* request,
                       const char* text, long status, const basalt::BSDictionary* extra_headers);

// The path table: the handler for a path, whether it needs a bound peer, and the body limit.
http_handler http_handler_for(ovd_state* ovd, const std::string& path, bool* needs_peer,
                              uint64_t* body_limit);

// Handlers.
void handle_hello0(client_info* ci, peer_state* peer, basaltnet::BSHTTPServerRequest* request,
                   basaltnet::BSHTTPServerConnection* connection);
void handle_hello(client_info* ci, peer_state* peer, basaltnet::BSHTTPServerRequest* request,
                  basaltnet::BSHTTPServerConnection* connection);
void handle_hello2(client_info* ci, peer_state* peer, basaltnet::BSHTTPServerRequest* request,
                   basaltnet::BSHTTPServerConnection* connection);
void handle_metadata(client_info* ci, peer_state* peer, basaltnet::BSHTTPServerRequest* request,
                     basaltnet::BSHTTPServerConnection* connection);
void handle_push(client_info* ci, peer_state* peer, basaltnet::BSHTTPServerRequest* request,
                 basaltnet::BSHTTPServerConnection* connection);
void handle_ftr(client_info* ci, peer_state* peer, basaltnet::BSHTTPServerRequest* request,
                basaltnet::BSHTTPServerConnection* connection);
void handle_request_handshake(client_info* ci, peer_state* peer,
                              basaltnet::BSHTTPServerRequest* request,
                              basaltnet::BSHTTPServerConnection* connection);

// ---- Test settings ----

// The idle time after which a connection without a request is closed; returns the old one.
std::chrono::milliseconds http_server_set_idle_timeout(ovd_state* ovd,
                                                       std::chrono::milliseconds timeout);
// The request-thread bounds; returns nothing. Not while requests are under way.
void http_server_set_thread_limits(ovd_state* ovd, size_t overall, size_t per_host);
// How many hosts the server knows, and how many requests wait for a thread.
size_t http_server_host_count(ovd_state* ovd);
size_t http_server_queued_count(ovd_state* ovd);

}  // namespace ovd
