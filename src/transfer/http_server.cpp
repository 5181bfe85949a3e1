/*
 * Answers HTTP requests from peers, keeping connections, timers and sending on one run loop thread
 * and running the path handlers on detached worker threads. An accepted connection gets a
 * client_info; a request is checked on the loop, queued as a job, and handled by a worker that
 * sends its answer back through the loop. A client goes through /hello0/, /hello/ and /hello2/ in
 * that order, which ties its host record to a peer and earns the token the other paths ask for.
 * Connections share hosts, queues and limits through http_server_values, under hosts_lock and
 * jobs_lock.
 */
#include "transfer/http_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"
#include "port/runloop_thread.h"
#include "port/uuid.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "transfer/certs2.h"
#include "transfer/http.h"
#include "transfer/ov_read_stream.h"
#include "transfer/peer_connection.h"

namespace ovd {

namespace net = basaltnet;

namespace {

// Grows by one with each job run, not with each thread, and is not lowered again. It only supplies
// the number at the end of a thread's log name.
std::atomic<int> g_request_threads{0};

// What a body's reader takes in one wait, and how much of a declared length is made room for
// before the bytes are there (a transfer body fits).
constexpr uint32_t kOVBodyReadBlock = 65536;
// Bounds the memory a request can claim by its Content-Length alone: 1 MiB, that is 1048576 bytes.
constexpr uint64_t kOVBodyPresizeMax = 1u << 20;

// The class is registered on the first call and the id is kept. Initialization of a function's
// static is thread-safe, so two first callers still register it once.
basalt::BSTypeID client_info_type() {
  static const basalt::BSRuntimeClass kClass{0, "struct client_info", nullptr};
  static const basalt::BSTypeID id = basalt::bs_runtime_register_class(&kClass);
  return id;
}

// The reference is into the shared_ptr held by ovd, so http_server must be set before any call.
// Code that may outlive the caller copies the shared_ptr instead, as dispatch_job does.
http_server_values& values(ovd_state* ovd) { return *ovd->http_server; }

// Runs fn on the http_runloop thread and waits for it.
void on_http_loop(const std::function<void()>& fn) {
  // The loop gets a plain pointer to fn, and lambdas passed here capture locals by reference. Both
  // hold good only because this call returns after fn has run. A caller must not hold a lock that
  // loop callbacks take, such as ci->lock, hosts_lock or server_lock, or the two threads wait for
  // each other.
  perform_on_runloop_and_wait(
      get_http_runloop(),
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&fn));
}

// A null string gives an empty one, so an absent value and an empty value look the same to the
// caller.
std::string text_of(const basalt::BSString* s) {
  return s != nullptr ? std::string(basalt::bs_string_get_cstring(s)) : std::string();
}

// Names are compared without regard to case because HTTP header names are case-insensitive:
// "authorization" is masked as well. A new header that carries a credential must be added here, or
// debug logs will show its value.
bool secret_header(const char* name) {
  return strcasecmp(name, kTokenHeader) == 0 || strcasecmp(name, "Authorization") == 0 ||
         strcasecmp(name, "X-ZARVIN-OV-PUSHTOKEN") == 0;
}

void json_escape_into(std::string* out, const char* s) {
  for (; *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

// The request's headers as JSON text, with the values of secret headers masked.
std::string headers_json(const net::BSHTTPServerRequest* request) {
  std::string out = "{";
  basalt::bs_dictionary_apply_function(
      net::bs_http_server_request_get_header_fields(request),
      [](const void* key, const void* value, void* ctx) {
        auto* o = static_cast<std::string*>(ctx);
        const char* name = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(key));
        // The text starts as "{" with size 1, so a larger size means a header is already there and
        // needs a comma after it.
        if (o->size() > 1) o->push_back(',');
        o->push_back('"');
        json_escape_into(o, name);
        o->append("\":\"");
        json_escape_into(o, secret_header(name) ? "<masked>"
                                                : basalt::bs_string_get_cstring(
                                                      static_cast<const basalt::BSString*>(value)));
        o->push_back('"');
      },
      &out);
  out.push_back('}');
  return out;
}

void _LogRequest(client_info* ci, const std::string& path, const net::BSHTTPServerRequest* r) {
  // Leaves before the headers are turned into JSON, so the cost is paid only when debug logging is
  // on.
  if (!debug_on()) return;
  OVLOG_DEBUG("got request for '%s'\n", path.c_str());
  OVLOG_DEBUG("\t|headers:'%s'\n", headers_json(r).c_str());
  std::lock_guard<std::mutex> g(ci->lock);
  if (ci->has_cid) OVLOG_DEBUG("\t|CID:'%s'\n", hex_encode(ci->cid, sizeof ci->cid).c_str());
}

// ---- Idle timer (run loop) ----

void stop_idle_timer(client_info* ci) {
  // Clearing the pointer at the end makes a second call harmless. Several paths rely on this: a
  // new request, a restart of the timer, and teardown.
  if (ci->idle_timer == nullptr) return;
  basalt::bs_runloop_timer_invalidate(ci->idle_timer);
  basalt::bs_release(ci->idle_timer);
  ci->idle_timer = nullptr;
}

// Ends the connection from the loop. The record itself is cleaned up by teardown, which the
// connection's invalidation callback runs.
void client_idle_callback(basalt::BSRunLoopTimer*, void* info) {
  auto* ci = static_cast<client_info*>(info);
  OVLOG_DEBUG("cinfo %p connection %p went idle\n", static_cast<void*>(ci),
              static_cast<void*>(ci->connection));
  net::bs_http_server_connection_invalidate(ci->connection);
}

// Any earlier timer is stopped first, so a connection has at most one. The zero interval makes it
// fire once. Runs on the loop, where idle_timeout is also changed, so that value is read without a
// lock.
void start_idle_timer(client_info* ci) {
  stop_idle_timer(ci);
  // The timer holds no reference: teardown stops it before the record can go.
  ci->idle_timer = basalt::bs_runloop_timer_create(values(ci->ovd).idle_timeout,
                                                   std::chrono::steady_clock::duration::zero(),
                                                   client_idle_callback, ci);
  if (ci->idle_timer != nullptr) basalt::bs_runloop_add_timer(get_http_runloop(), ci->idle_timer);
}

// ---- Hosts ----

void drop_host(client_info* ci) {
  // Gives up this connection's share of its host record. With two connections on a host the count
  // goes 2 to 1 and the record stays; at 0 it leaves the map. It takes hosts_lock itself, so the
  // caller must not hold it.
  if (!ci->host) return;
  http_server_values& v = values(ci->ovd);
  std::lock_guard<std::mutex> g(v.hosts_lock);
  if (ci->host->use_count > 0 && --ci->host->use_count == 0) {
    auto it = v.hosts.find(ci->host->client_uuid);
    // The entry is compared with our own record first, so that a different record stored under the
    // same key is not erased.
    if (it != v.hosts.end() && it->second == ci->host) v.hosts.erase(it);
  }
  ci->host.reset();
}

void set_client_host(client_info* ci, const net::BSHTTPServerRequest* request) {
  // Dropping the old host before hosts_lock is taken below matters: drop_host locks the same
  // non-recursive mutex.
  if (ci->host) {
    OVLOG_DEBUG("resetting host for client after it's already been set!\n");
    drop_host(ci);
  }
  // The host is known only by the Client-Uuid header, and only when nossl is set. Otherwise
  // ci->host stays empty and get_handler_for_path turns the request down.
  const basalt::BSString* uuid =
      ci->ovd->nossl ? net::bs_http_server_request_get_header(request, "Client-Uuid") : nullptr;
  if (uuid == nullptr) {
    OVLOG_ERR("can't identify host for this connection\n");
    return;
  }
  // The header text is the key as it stands, without parsing or a change of case. Connections that
  // send the same text share one record, with its peer and its share of the request threads.
  const std::string key = text_of(uuid);
  http_server_values& v = values(ci->ovd);
  std::lock_guard<std::mutex> g(v.hosts_lock);
  auto& slot = v.hosts[key];
  if (!slot) {
    slot = std::make_shared<host_info>();
    slot->client_uuid = key;
  }
  // Counts connections, not requests: the caller sets the host once per connection, and drop_host
  // or the destructor takes the count back.
  ++slot->use_count;
  ci->host = slot;
}

// Copies the pointer under hosts_lock and lets the lock go before returning. Callers can then take
// the peer's own locks without holding both.
peer_state* host_peer(client_info* ci) {
  if (!ci->host) return nullptr;
  std::lock_guard<std::mutex> g(values(ci->ovd).hosts_lock);
  return ci->host->peer;
}

// True when the request carries the token the peer was given by its last proved handshake.
bool request_has_peer_token(peer_state* peer, const net::BSHTTPServerRequest* request) {
  uint8_t token[kPeerTokenLength];
  const basalt::BSString* text = net::bs_http_server_request_get_header(request, kTokenHeader);
  if (text == nullptr || !hex_decode_exact(basalt::bs_string_get_cstring(text), token, sizeof token))
    return false;
  // has_issued_token is tested first, so nothing matches before a handshake or after one that
  // could not make a token. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing
  // does not tell how much of a guess was right.
  std::lock_guard<std::mutex> g(peer->lock);
  return peer->has_issued_token &&
         CRYPTO_memcmp(token, peer->issued_token, sizeof token) == 0;
}

// ---- Request threads ----

// The reader made for the request the thread is handling, until its body is read.
struct job_body {
  const net::BSHTTPServerRequest* request = nullptr;
  OVReadStream* reader = nullptr;
};
// Passes the reader from run_job to _CopyDataFromRequest without a change to the handler
// signature. It is per thread, and a thread handles one job at a time, so one slot is enough.
thread_local job_body t_job_body;

// Runs one handler and then gives back the references client_received_request took for it. The
// client, request and connection stay alive until then, even if the loop tears the connection down
// while the handler works.
void run_job(http_request_job& job) {
  std::string name;
  const int n = ++g_request_threads;
  char buf[80];
  if (job.peer != nullptr) {
    // Four bytes make eight hex digits plus the terminator. Bytes AB 01 02 FF on path /push/ as
    // job 7 give the name "handle-/push/-AB0102FF-7"; longer names are cut to fit buf.
    char short_uuid[9];
    std::snprintf(short_uuid, sizeof short_uuid, "%02X%02X%02X%02X", job.peer->uuid[0],
                  job.peer->uuid[1], job.peer->uuid[2], job.peer->uuid[3]);
    std::snprintf(buf, sizeof buf, "handle-%s-%s-%d", job.path.c_str(), short_uuid, n);
  } else {
    std::snprintf(buf, sizeof buf, "handle-%s-%d", job.path.c_str(), n);
  }
  omnivel::log_set_thread_name(buf);
  // From here the thread's slot owns the reader. Whoever reads the body empties the slot, so after
  // the handler a non-null reader means that the body was not read.
  t_job_body = {job.request, job.reader};
  job.reader = nullptr;
  job.handler(job.ci, job.peer, job.request, job.connection);
  ov_read_stream_release_unread(t_job_body.reader);  // the handler answered without the body
  t_job_body = {};
  basalt::bs_release(job.ci);
  basalt::bs_release(job.request);
  basalt::bs_release(job.connection);
}

// Takes the first queued job whose host has a free thread; the caller holds jobs_lock.
bool take_runnable(http_server_values& v, http_request_job* out) {
  for (auto it = v.queued.begin(); it != v.queued.end(); ++it) {
    // A host at its limit is passed over instead of blocking the queue. With a limit of 2, host A
    // running 2 and a queue of A, A, B, the job of B is taken and both A jobs keep their places.
    if (v.running_per_host[it->host_key] < v.max_threads_per_host) {
      *out = std::move(*it);
      v.queued.erase(it);
      // The slot is counted here, under the same lock as the check, so two threads cannot both
      // take a host's last one.
      ++v.running_per_host[out->host_key];
      return true;
    }
  }
  return false;
}

// The next job of a thread that finished one: a queued one, or one handed to it while it waits
// (at most kRequestThreadLinger). False when the thread is to end. The caller holds jobs_lock.
bool next_job(http_server_values& v, std::unique_lock<std::mutex>& g, http_request_job* out) {
  if (take_runnable(v, out)) return true;
  // Lives on this thread's stack while idle_workers points to it, so the pointer must be out of
  // the list before this function returns. Whoever sets has_job or leave takes it out; after a
  // timeout that is done here.
  http_idle_worker self;
  v.idle_workers.push_back(&self);
  v.jobs_cond.notify_all();  // a stop waits for every thread to be idle
  // The wait gives up jobs_lock, so a dispatcher can fill self.job meanwhile. The predicate also
  // covers spurious wakeups and a job that arrives just as the time runs out.
  const bool woken = self.wake.wait_for(g, kRequestThreadLinger,
                                        [&self] { return self.has_job || self.leave; });
  if (!woken) {
    auto it = std::find(v.idle_workers.begin(), v.idle_workers.end(), &self);
    if (it != v.idle_workers.end()) v.idle_workers.erase(it);
  }
  // Reached without a job either after the linger time or because a stop asked the thread to
  // leave. In both cases the caller ends the thread.
  if (!self.has_job) return false;
  *out = std::move(self.job);
  return true;
}

// Body of a detached thread: one job after another until next_job has none. The thread holds its
// own shared_ptr, so the queue, lock and counters outlive any other owner for as long as it needs
// them.
void request_worker(std::shared_ptr<http_server_values> v, http_request_job job) {
  for (;;) {
    run_job(job);
    std::unique_lock<std::mutex> g(v->jobs_lock);
    // The slot is given back before the search for the next job, so a waiting job of the same host
    // can take it at once. Removing the entry at zero keeps the map from growing with every host
    // ever seen.
    if (--v->running_per_host[job.host_key] == 0) v->running_per_host.erase(job.host_key);
    if (!next_job(*v, g, &job)) {
      // Done under jobs_lock as the thread's last change to shared counts.
      // stop_http_server_and_wait waits for this number to reach zero and is woken by the notify.
      --v->running;
      v->jobs_cond.notify_all();
      return;
    }
  }
}

// Queues the job, then starts whatever is first in line and allowed to run, which may be a
// different job. With max_threads 4, four busy threads and none idle, the job just stays queued
// until a thread finishes. The same holds when its host is at its own limit.
void dispatch_job(ovd_state* ovd, http_request_job job) {
  std::shared_ptr<http_server_values> v = ovd->http_server;
  std::lock_guard<std::mutex> g(v->jobs_lock);
  // Going through the queue even when a thread is free keeps the order: older jobs that can run go
  // first.
  v->queued.push_back(std::move(job));
  if (v->running >= v->max_threads && v->idle_workers.empty()) return;  // a finishing thread takes it
  http_request_job next;
  if (!take_runnable(*v, &next)) return;
  if (!v->idle_workers.empty()) {
    // An idle thread is still counted in running, so handing it a job changes no total. It is
    // removed from the list here, under the lock, so a second job cannot be handed to it.
    http_idle_worker* w = v->idle_workers.back();
    v->idle_workers.pop_back();
    w->job = std::move(next);
    w->has_job = true;
    w->wake.notify_one();
    return;
  }
  ++v->running;
  try {
    std::thread(request_worker, v, std::move(next)).detach();
  } catch (const std::system_error&) {
    OVLOG_ERR("failed to start a request thread\n");
    --v->running;
    --v->running_per_host[next.host_key];
    v->queued.push_front(std::move(next));
  }
}

// ---- Connection callbacks (run loop) ----

void teardown(client_info* ci) {
  // Taking the client off the connection below gives up the context's reference, which can be the
  // last one. This extra reference keeps ci valid to the end of the function.
  basalt::bs_retain(ci);
  // The peer is reached through ci->host, so this has to come before drop_host clears it.
  if (peer_state* peer = host_peer(ci)) {
    std::lock_guard<std::mutex> g(peer->server_lock);
    // The peer's set owns one reference for each connection in it. It is released only if this
    // call did the erasing, since close_peer_server_connections may have taken the set and
    // releases those itself.
    if (peer->server_connections && peer->server_connections->erase(ci->connection) > 0)
      basalt::bs_release(ci->connection);
  }
  ci->state.store(kClientStateNew);
  stop_idle_timer(ci);
  drop_host(ci);
  // The connection's context holds ci, and ci holds the connection. Taking the client off breaks
  // that ring; without it neither would be freed.
  net::bs_http_server_connection_set_client(ci->connection, nullptr, nullptr);
  basalt::bs_release(ci);
}

void client_invalidated(net::BSHTTPServerConnection*, void* info) {
  OVLOG_DEBUG("client %p\n", info);
  teardown(static_cast<client_info*>(info));
}

void client_received_error(net::BSHTTPServerConnection*, const basalt::BSError* error,
                           void* info) {
  auto* ci = static_cast<client_info*>(info);
  basalt::BSString* d = basalt::bs_copy_description(error);
  OVLOG_ERR("client %p error %s userinfo %s\n", info, d != nullptr ? basalt::bs_string_get_cstring(d) : "",
            "{}");
  basalt::bs_release(d);
  // Only a connection whose host is already tied to a peer has a flag to clear. The connection is
  // not closed here.
  if (peer_state* peer = host_peer(ci)) {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->flags &= ~kPeerSyncScheduled;
    OVLOG_DEBUG("clearing sync scheduled for peer 0x%04x (flags: 0x%llx)\n", peer->alias,
                static_cast<unsigned long long>(peer->flags));
  }
}

// Answers 400 straight from the loop, before any job exists and without reading the body. With
// close_after_response set, client_response_done ends the connection once the answer is out, so
// the unread body is not followed by another request.
void refuse_now(client_info* ci, net::BSHTTPServerRequest* request) {
  ci->close_after_response.store(1);
  ci->state.store(kClientStateNew);
  net::BSHTTPServerResponse* r = net::bs_http_server_response_create(400);
  basalt::BSData* body = basalt::bs_data_create(basalt::kBSAllocatorDefault, "ERROR\n", 6);
  net::bs_http_server_response_set_body(r, body);
  net::bs_http_server_response_set_close(r);
  net::bs_http_server_connection_enqueue_response(ci->connection, request, r);
  basalt::bs_release(body);
  basalt::bs_release(r);
}

// Decides on the loop whether a request may become a job. The checks build on each other: a host
// record, a known path, a cid for /hello2/, then a peer and its token. A null result leads to
// refuse_now.
http_handler get_handler_for_path(client_info* ci, const std::string& path,
                                  const net::BSHTTPServerRequest* request, peer_state** peer) {
  *peer = nullptr;
  if (!ci->host) {
    OVLOG_DEBUG("handler for path %s requires a host but we don't have one yet\n", path.c_str());
    return nullptr;
  }
  bool needs_peer = false;
  uint64_t limit = 0;
  http_handler h = http_handler_for(ci->ovd, path, &needs_peer, &limit);
  if (h == nullptr) {
    OVLOG_DEBUG("no handler for path %s\n", path.c_str());
    return nullptr;
  }
  // The cid is made by handle_hello and cleared by handle_hello0, so /hello2/ is turned down here
  // unless /hello/ has been answered since the last /hello0/. The handler checks the exact state
  // again later.
  if (h == handle_hello2) {
    std::lock_guard<std::mutex> g(ci->lock);
    if (!ci->has_cid) {
      OVLOG_DEBUG("handler for path %s requires a cid but we don't have one yet\n", path.c_str());
      return nullptr;
    }
  }
  *peer = host_peer(ci);
  // For paths that need no peer, *peer may be null or may be the one an earlier handshake tied to
  // this host; handle_hello2 uses it as its fallback.
  if (needs_peer) {
    if (*peer == nullptr) {
      OVLOG_DEBUG("handler for path %s requires a peer but we don't have one yet\n", path.c_str());
      return nullptr;
    }
    // The host record is found by a uuid the client itself supplies, so a peer there says nothing
    // about this connection. The token shows that the client took part in the peer's handshake.
    if (!request_has_peer_token(*peer, request)) {
      OVLOG_DEBUG("handler for path %s requires the token of its peer\n", path.c_str());
      *peer = nullptr;
      return nullptr;
    }
  }
  return h;
}

void client_received_request(net::BSHTTPServerConnection* c, net::BSHTTPServerRequest* request,
                             void* info) {
  auto* ci = static_cast<client_info*>(info);
  // The idle time does not run while a request is being handled, so a slow handler does not lose
  // its connection. client_response_done starts it again.
  stop_idle_timer(ci);
  if (ovd_is_stopping(ci->ovd)) {
    OVLOG_DEBUG("not accepting connections at this time (since it's time to stop)\n");
    return;
  }
  const std::string path = net::bs_http_server_request_copy_path(request);
  // Set by the first request only; later requests on the connection keep that host, whatever
  // Client-Uuid they carry.
  if (!ci->host) set_client_host(ci, request);
  _LogRequest(ci, path, request);
  peer_state* peer = nullptr;
  http_handler h = get_handler_for_path(ci, path, request, &peer);
  if (h == nullptr) {
    refuse_now(ci, request);
    return;
  }
  http_request_job job;
  job.handler = h;
  job.ci = ci;
  job.peer = peer;
  job.path = path;
  job.request = request;
  job.connection = c;
  // The job carries its own copy of the key, because ci->host can be dropped by a teardown on the
  // loop while the job is queued or running. The per-host counts still need it afterwards.
  job.host_key = ci->host->client_uuid;
  if (net::BSReadStream* stream = net::bs_http_server_connection_copy_body_stream(c, request)) {
    job.reader = _OVNewReadStream(stream);  // on this loop: made at once
    basalt::bs_release(stream);
  }
  // These three references belong to the job, and run_job releases them. They must be taken before
  // dispatch_job, as a worker may finish the job before that call returns.
  basalt::bs_retain(ci);
  basalt::bs_retain(request);
  basalt::bs_retain(c);
  dispatch_job(ci->ovd, std::move(job));
}

// Runs once an answer is out. Closing here instead of in the handler lets the client receive a
// refusal before the connection ends.
void client_response_done(net::BSHTTPServerConnection* c, net::BSHTTPServerRequest*, void* info) {
  auto* ci = static_cast<client_info*>(info);
  if (ci->close_after_response.load()) {
    net::bs_http_server_connection_invalidate(c);
  } else {
    start_idle_timer(ci);
  }
}

void client_request_done(net::BSHTTPServerConnection*, net::BSHTTPServerRequest*, void*) {}

const void* retain_ci(const void* info) { return basalt::bs_retain(info); }
void release_ci(const void* info) { basalt::bs_release(info); }

// ---- Server callbacks (run loop) ----

void server_invalidated(net::BSHTTPServer* s, void*) {
  OVLOG_DEBUG("server %p\n", static_cast<void*>(s));
}

void server_error(net::BSHTTPServer* s, const basalt::BSError*, void*) {
  OVLOG_ERR("server %p\n", static_cast<void*>(s));
}

void server_accepted_connection(net::BSHTTPServer*, net::BSHTTPServerConnection* c, void* ctx) {
  auto* ovd = static_cast<ovd_state*>(ctx);
  // The new record starts with one reference, and its constructor retains the connection. The
  // context then retains the record through retain_ci, and the first reference is given back at
  // the end.
  auto* ci = new client_info(ovd, c);
  static const net::BSHTTPServerConnectionCallbacks kCallbacks{
      0, client_invalidated, client_received_error, client_received_request,
      client_response_done, client_request_done};
  const net::BSHTTPServerConnectionContext context{0, ci, retain_ci, release_ci};
  net::bs_http_server_connection_set_client(c, &kCallbacks, &context);
  net::bs_http_server_connection_schedule(c, get_http_runloop());
  start_idle_timer(ci);
  basalt::bs_release(ci);  // the connection's client context holds it
}

void server_connection_ended(net::BSHTTPServer*, net::BSHTTPServerConnection*, void*) {}

// Filled once, through call_once in http_handler_for. Paths are looked up whole, so "/push"
// without the last slash is not found. A row with needs_peer set makes get_handler_for_path ask
// for the token, so a new path that works for a peer must set it.
void init_http_handlers(http_server_values& v) {
  struct row {
    const char* path;
    http_handler handler;
    bool needs_peer;
    uint64_t limit;
  };
  static const row kTable[] = {
      {"/hello0/", handle_hello0, false, kShortBodyLimit},
      {"/hello/", handle_hello, false, kHandshakeBodyLimit},
      {"/hello2/", handle_hello2, false, kHandshakeBodyLimit},
      {"/metadata/", handle_metadata, true, kMetadataBodyLimit},
      {"/push/", handle_push, true, kShortBodyLimit},
      {"/ftr/", handle_ftr, true, kFtrBodyLimit},
      {"/request_handshake/", handle_request_handshake, true, kShortBodyLimit},
  };
  for (const row& r : kTable) {
    v.handlers[r.path] = r.handler;
    v.body_limits[r.path] = r.limit;
    if (r.needs_peer) v.peer_paths.insert(r.path);
  }
}

// Reads the body with the path's limit; a body that is too long is answered here.
basalt::BSData* read_body_or_refuse(client_info* ci, net::BSHTTPServerRequest* request,
                                    net::BSHTTPServerConnection* connection) {
  // The lookup is repeated to get the limit, as the job does not carry it.
  bool needs_peer = false;
  uint64_t limit = 0;
  http_handler_for(ci->ovd, net::bs_http_server_request_copy_path(request), &needs_peer, &limit);
  bool too_long = false;
  // Null comes back for a body that is too long and also when there was no body to read. Callers
  // tell the two apart by close_after_response, and must send nothing more when it is set.
  basalt::BSData* data = _CopyDataFromRequest(connection, request, limit, &too_long);
  if (too_long) {
    // Has to be stored before the answer is sent, because send_response reads it to mark the
    // response as the last one on the connection.
    ci->close_after_response.store(1);
    ci->state.store(kClientStateNew);
    send_text_response(ci, request, "ERROR\n", 400, nullptr);
  }
  return data;
}

// Refuses a handshake step that came out of order. Going back to kClientStateNew means the client
// has to start over at /hello0/. The connection stays open, and run_job releases the body reader
// that was not used.
void refuse_state(client_info* ci, net::BSHTTPServerRequest* request, uint32_t required) {
  // Room for the hex text of 64 bytes, 128 digits, and the terminator.
  char cid[2 * 64 + 1] = "";
  {
    // The lock is held just for the copy. Sending waits for the loop, and the loop takes ci->lock
    // for its own checks.
    std::lock_guard<std::mutex> g(ci->lock);
    if (ci->has_cid) std::snprintf(cid, sizeof cid, "%s", hex_encode(ci->cid, sizeof ci->cid).c_str());
  }
  OVLOG_DEBUG("refusing connection (bad state) cinfo: %p current: %d required: %d cid: %s\n",
              static_cast<void*>(ci), static_cast<int>(ci->state.load()),
              static_cast<int>(required), cid);
  ci->state.store(kClientStateNew);
  send_text_response(ci, request, "ERROR\n", 400, nullptr);
}

// The caller releases the result. If no dictionary can be made it is null, which send_response
// treats as no extra headers.
basalt::BSDictionary* one_header(const char* name, const std::string& value) {
  basalt::BSDictionary* d = basalt::bs_dictionary_create_mutable(
      basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  if (d == nullptr) return nullptr;
  basalt::BSString* k = basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, name);
  basalt::BSString* s =
      basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, value.c_str());
  basalt::bs_dictionary_set_value(d, k, s);
  basalt::bs_release(k);
  basalt::bs_release(s);
  return d;
}

byte_vector bytes_of(const basalt::BSData* d) {
  // A missing body becomes empty input, so the handshake steps need no null check of their own.
  if (d == nullptr) return byte_vector();
  const uint8_t* p = basalt::bs_data_get_bytes(d);
  return byte_vector(p, p + basalt::bs_data_get_length(d));
}

// Order counts: a peer that proved A, B before and B, A now is not the same, and handle_hello2
// then issues a new token.
bool same_identities(peer_state* peer, const std::vector<identity>& ids) {
  std::lock_guard<std::mutex> g(peer->identities_lock);
  if (peer->identities.size() != ids.size()) return false;
  for (size_t i = 0; i < ids.size(); ++i)
    if (identity_compare(peer->identities[i], ids[i]) != 0) return false;
  return true;
}

}  // namespace

client_info::client_info(ovd_state* o, net::BSHTTPServerConnection* c)
    : BSObject(client_info_type()), ovd(o), connection(c) {
  basalt::bs_retain(c);
}

// Does the work of stop_idle_timer and drop_host again for whatever teardown did not already
// clear. The connection is released last, since it is the reference taken in the constructor.
client_info::~client_info() {
  // Finalized on the run loop or by the last request thread: the timer and the host go first.
  if (idle_timer != nullptr) {
    basalt::bs_runloop_timer_invalidate(idle_timer);
    basalt::bs_release(idle_timer);
  }
  if (host) {
    http_server_values& v = *ovd->http_server;
    std::lock_guard<std::mutex> g(v.hosts_lock);
    if (host->use_count > 0 && --host->use_count == 0) {
      auto it = v.hosts.find(host->client_uuid);
      if (it != v.hosts.end() && it->second == host) v.hosts.erase(it);
    }
  }
  OPENSSL_cleanse(server_nonce, sizeof server_nonce);
  basalt::bs_release(connection);
}

http_handler http_handler_for(ovd_state* ovd, const std::string& path, bool* needs_peer,
                              uint64_t* body_limit) {
  http_server_values& v = values(ovd);
  std::call_once(v.table_once, [&v] { init_http_handlers(v); });
  auto it = v.handlers.find(path);
  // The outputs are not written for an unknown path, so callers give them starting values.
  if (it == v.handlers.end()) return nullptr;
  *needs_peer = v.peer_paths.count(path) > 0;
  *body_limit = v.body_limits[path];
  return it->second;
}

std::shared_ptr<http_server_values> make_http_server_values() {
  return std::make_shared<http_server_values>();
}

// ---- Server life ----

net::BSHTTPServer* _start_server(ovd_state* ovd, int socket) {
  static const net::BSHTTPServerCallbacks kCallbacks{0, server_invalidated, server_error,
                                                     server_accepted_connection,
                                                     server_connection_ended};
  net::BSHTTPServer* s = nullptr;
  // A socket of zero or more is served as it is, and the address and port settings are not used.
  // With -1 a new service is made, on the loopback address alone in unit tests.
  if (socket >= 0) {
    s = net::bs_http_server_create_with_socket(socket, &kCallbacks, ovd);
  } else {
    const char* address = ovd->unittests ? "127.0.0.1" : "0.0.0.0";
    s = net::bs_http_server_create_service(address, static_cast<uint16_t>(ovd->port), &kCallbacks,
                                           ovd);
  }
  if (s == nullptr) return nullptr;
  if (!ovd->nossl) OVLOG_ERR("using insecure _kBSHTTPServerAllowAnonymousServer\n");
  net::bs_http_server_schedule(s, get_http_runloop());
  // Port 0 lets the system choose. The chosen one is stored in ovd->port, so others can find it,
  // and a later start asks for the same port.
  if (socket < 0 && ovd->port == 0) {
    const uint16_t port = net::bs_http_server_get_port(s);
    if (port != 0) {
      ovd->port = port;
      OVLOG_DEBUG("listening on port %d\n", static_cast<int>(port));
    }
  }
  return s;
}

bool start_server_if_needed(ovd_state* ovd) {
  http_server_values& v = values(ovd);
  // Runs on the loop, like the code that clears the pointer, so no lock is needed. A second start
  // finds the server and reports success.
  if (v.http_server == nullptr) v.http_server = _start_server(ovd, -1);
  return v.http_server != nullptr;
}

bool start_http_server(ovd_state* ovd) {
  bool needs_peer = false;
  uint64_t limit = 0;
  http_handler_for(ovd, "/", &needs_peer, &limit);  // builds the path table
  bool ok = false;
  on_http_loop([&] { ok = start_server_if_needed(ovd); });
  return ok;
}

void _stop_server_sockets(ovd_state* ovd) {
  http_server_values& v = values(ovd);
  // Makes a second stop do nothing. Called on the loop; stop_server_sockets is the way in for
  // other threads.
  if (v.http_server == nullptr) return;
  net::bs_http_server_invalidate(v.http_server);
  basalt::bs_release(v.http_server);
  v.http_server = nullptr;
  OVLOG_DEBUG("shut down servers\n");
}

void stop_server_sockets(ovd_state* ovd) {
  on_http_loop([ovd] { _stop_server_sockets(ovd); });
}

// Shuts down in order: sockets, connections, then request threads. Must not be called from a
// request thread, which would wait for itself to end, nor on the loop, which running handlers need
// for sending their answers.
void stop_http_server_and_wait(ovd_state* ovd) {
  stop_server_sockets(ovd);
  // Connections are invalidated on the loop after the server; wait for that, then for threads.
  on_http_loop([] {});
  http_server_values& v = values(ovd);
  std::unique_lock<std::mutex> g(v.jobs_lock);
  // Threads waiting for a job end now; the others once their jobs are done.
  auto let_idle_go = [&v] {
    for (http_idle_worker* w : v.idle_workers) {
      w->leave = true;
      w->wake.notify_one();
    }
    v.idle_workers.clear();
  };
  let_idle_go();
  // The predicate lets idle threads go each time it runs. A thread that finishes its job meanwhile
  // joins idle_workers and notifies, so it ends at once instead of lingering for
  // kRequestThreadLinger. Queued jobs are still run, not dropped.
  v.jobs_cond.wait(g, [&] {
    let_idle_go();
    return v.running == 0 && v.queued.empty();
  });
}

void close_peer_server_connections(peer_state* peer) {
  // The set is moved out under server_lock and worked through without it. Teardown on the loop
  // takes the same lock, so waiting for the loop with it held could block both threads. With the
  // set gone, teardown also leaves these references alone, and they are released below.
  std::unique_ptr<std::set<const void*>> taken;
  {
    std::lock_guard<std::mutex> g(peer->server_lock);
    taken = std::move(peer->server_connections);
  }
  if (!taken) return;
  on_http_loop([&taken] {
    for (const void* c : *taken) {
      net::bs_http_server_connection_invalidate(
          static_cast<net::BSHTTPServerConnection*>(const_cast<void*>(c)));
      basalt::bs_release(c);
    }
  });
}

// ---- Bodies and responses ----

basalt::BSData* _CopyDataFromRequest(net::BSHTTPServerConnection* connection,
                                     net::BSHTTPServerRequest* request, uint64_t limit,
                                     bool* too_long) {
  *too_long = false;
  const basalt::BSString* length_text =
      net::bs_http_server_request_get_header(request, "Content-Length");
  uint64_t declared = 0;
  bool has_length = false;
  if (length_text != nullptr) {
    char* end = nullptr;
    const char* t = basalt::bs_string_get_cstring(length_text);
    // strtoull reports overflow through errno alone, so it is cleared first. The length counts
    // only if the whole text is a number: "12" does, while "12x" and an empty text are treated as
    // no length.
    errno = 0;
    declared = std::strtoull(t, &end, 10);
    has_length = errno == 0 && end != t && *end == '\0';
  }
  // Refused before a byte is read. The reader stays in the thread's slot, and run_job releases it
  // as unread.
  if (has_length && declared > limit) {
    OVLOG_ERR("content-length %llu is more than the %llu bytes this path takes\n",
              static_cast<unsigned long long>(declared), static_cast<unsigned long long>(limit));
    *too_long = true;
    return nullptr;
  }
  OVReadStream* reader = nullptr;
  if (t_job_body.request == request && t_job_body.reader != nullptr) {
    reader = t_job_body.reader;
    // Emptying the slot passes the reader to this function, which releases it below. Otherwise
    // run_job would release it a second time.
    t_job_body.reader = nullptr;
  } else {
    net::BSReadStream* stream = net::bs_http_server_connection_copy_body_stream(connection, request);
    if (stream == nullptr) return nullptr;
    reader = _OVNewReadStream(stream);
    basalt::bs_release(stream);
  }
  if (reader == nullptr) return nullptr;
  // The declared length, up to a bound (memory follows what arrives, not what is announced),
  // is read straight into the body in one wait; the rest in blocks.
  const uint64_t first = has_length ? std::min<uint64_t>(declared, kOVBodyPresizeMax) : 0;
  // A declared 3 MiB with a larger limit makes room for 1 MiB here; the other 2 MiB arrive in
  // blocks of at most 64 KiB. Without a length, room starts at zero and everything comes in
  // blocks.
  basalt::BSData* data = basalt::bs_data_create_mutable(basalt::kBSAllocatorDefault, first);
  uint64_t total = 0;
  // The length is raised first so that the bytes can be written in place. If that fails, total
  // stays 0 and the block loop below reads the whole body.
  if (data != nullptr && first > 0 && basalt::bs_data_set_length(data, first) == 0) {
    uint8_t* bytes = basalt::bs_data_get_mutable_bytes(data);
    while (total < first) {
      const long n = OVReadStreamReadInto(reader, bytes + total, static_cast<uint32_t>(first - total));
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
    }
    // Cuts the buffer back to what arrived. If the sender stopped early, the rest would otherwise
    // be counted as body, and appended blocks would start in the wrong place.
    basalt::bs_data_set_length(data, total);
  }
  std::vector<uint8_t> buf(kOVBodyReadBlock);
  // Runs even after the full declared length has been read, to see the end of the stream and count
  // anything beyond it.
  for (;;) {
    const long n = OVReadStreamReadInto(reader, buf.data(), kOVBodyReadBlock);
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    // Checked before the block is appended, so data does not grow past the limit. With a limit of
    // 100 and two reads of 60, the total reaches 120 and the second block is dropped. This also
    // covers requests without a usable length.
    if (total > limit) {
      OVLOG_ERR("request body is longer than the %llu bytes this path takes\n",
                static_cast<unsigned long long>(limit));
      *too_long = true;
      break;
    }
    if (data != nullptr) basalt::bs_data_append_bytes(data, buf.data(), static_cast<size_t>(n));
  }
  ov_read_stream_release(reader);
  if (*too_long) {
    basalt::bs_release(data);
    return nullptr;
  }
  // A difference is only logged; the caller still gets the bytes that arrived.
  if (!has_length || declared != total) {
    OVLOG_ERR("content-length was %s but we read %ld\n",
              length_text != nullptr ? basalt::bs_string_get_cstring(length_text) : "(null)",
              static_cast<long>(total));
  }
  return data;
}

// Builds and queues the answer on the loop, and can be called from a request thread, which waits
// meanwhile. Returns -1 if the connection is already gone, otherwise what the enqueue gives, with
// 0 for success. The caller keeps ownership of data and extra_headers.
int send_response(client_info* ci, net::BSHTTPServerRequest* request, const basalt::BSData* data,
                  long status, const basalt::BSDictionary* extra_headers) {
  int result = -1;
  on_http_loop([&] {
    // The connection can be invalidated while the handler works. The check is made on the loop,
    // where idle timeouts and teardown also run, so it cannot change before the enqueue below.
    if (!net::bs_http_server_connection_is_valid(ci->connection)) {
      OVLOG_ERR("request %p has already been invalidated\n", static_cast<void*>(request));
      if (data != nullptr && debug_on()) {
        OVLOG_DEBUG("did not send response:\n");
        OVLOG_DEBUG("%.*s\n", static_cast<int>(basalt::bs_data_get_length(data)),
                    reinterpret_cast<const char*>(basalt::bs_data_get_bytes(data)));
        OVLOG_DEBUG("===\n");
      }
      return;
    }
    net::BSHTTPServerResponse* r = net::bs_http_server_response_create(status);
    if (ci->ovd->nossl && ci->ovd->this_peer != nullptr) {
      // A uuid as text has 36 characters, plus the terminator.
      char text[37];
      uuid_unparse_upper(ci->ovd->this_peer->uuid, text);
      net::bs_http_server_response_set_header(r, "Server-Uuid", text);
    }
    if (extra_headers != nullptr) {
      basalt::bs_dictionary_apply_function(
          extra_headers,
          [](const void* k, const void* val, void* ctx) {
            net::bs_http_server_response_set_header(
                static_cast<net::BSHTTPServerResponse*>(ctx),
                basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(k)),
                basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(val)));
          },
          r);
    }
    // The client's request id is sent back unchanged, so the client can match the answer to its
    // request.
    if (const basalt::BSString* id =
            net::bs_http_server_request_get_header(request, "X-Zarvin-Request-UUID")) {
      OVLOG_DEBUG("response for request-uuid %s", basalt::bs_string_get_cstring(id));
      net::bs_http_server_response_set_header(r, "X-Zarvin-Request-UUID",
                                              basalt::bs_string_get_cstring(id));
    }
    if (ci->close_after_response.load()) net::bs_http_server_response_set_close(r);
    net::bs_http_server_response_set_body(r, data);
    result = net::bs_http_server_connection_enqueue_response(ci->connection, request, r);
    basalt::bs_release(r);
    if (result != 0) OVLOG_ERR("request %p has already been invalidated\n", static_cast<void*>(request));
  });
  return result;
}

int send_text_response(client_info* ci, net::BSHTTPServerRequest* request, const char* text,
                       long status, const basalt::BSDictionary* extra_headers) {
  // The length comes from strlen, so the terminator is not sent and the text cannot contain a zero
  // byte.
  basalt::BSData* d = basalt::bs_data_create(basalt::kBSAllocatorDefault, text, std::strlen(text));
  const int rc = send_response(ci, request, d, status, extra_headers);
  basalt::bs_release(d);
  return rc;
}

// ---- Handlers ----

void handle_hello0(client_info* ci, peer_state*, net::BSHTTPServerRequest* request,
                   net::BSHTTPServerConnection* connection) {
  // The first handshake step is accepted in any state, which lets a client start over on the same
  // connection. The body has no use here but is still read, within the limit, before the answer
  // goes out.
  bool too_long = false;
  basalt::BSData* body = _CopyDataFromRequest(connection, request, kShortBodyLimit, &too_long);
  basalt::bs_release(body);
  if (too_long) {
    ci->close_after_response.store(1);
    ci->state.store(kClientStateNew);
    send_text_response(ci, request, "ERROR\n", 400, nullptr);
    return;
  }
  std::string nonce;
  {
    std::lock_guard<std::mutex> g(ci->lock);
    // RAND_bytes returns 1 on success. On failure nonce stays empty, and that is what the check
    // after the lock looks at.
    if (RAND_bytes(ci->server_nonce, sizeof ci->server_nonce) != 1) {
      ci->has_server_nonce = 0;
    } else {
      ci->has_server_nonce = 1;
      nonce = hex_encode(ci->server_nonce, sizeof ci->server_nonce);
    }
    // A cid from an earlier round was made with the old nonce, so it must not serve for /hello2/
    // any more.
    ci->has_cid = 0;
  }
  if (nonce.empty()) {
    OVLOG_ERR("no random bytes for the handshake nonce\n");
    ci->state.store(kClientStateNew);
    send_text_response(ci, request, "ERROR\n", 500, nullptr);
    return;
  }
  // Stored only once a nonce exists, so handle_hello can use server_nonce on the strength of the
  // state alone. It comes before sending, because the client's next step may arrive as soon as it
  // has the answer.
  ci->state.store(kClientStateHello0);
  basalt::BSDictionary* h = one_header(kNonceHeader, nonce);
  send_text_response(ci, request, "hello0\n", 200, h);
  basalt::bs_release(h);
}

void handle_hello(client_info* ci, peer_state*, net::BSHTTPServerRequest* request,
                  net::BSHTTPServerConnection* connection) {
  if (ci->state.load() != kClientStateHello0) {
    refuse_state(ci, request, kClientStateHello0);
    return;
  }
  uint8_t client_nonce[kNonceLength];
  const basalt::BSString* nonce_text = net::bs_http_server_request_get_header(request, kNonceHeader);
  if (nonce_text == nullptr ||
      !hex_decode_exact(basalt::bs_string_get_cstring(nonce_text), client_nonce, kNonceLength)) {
    OVLOG_ERR("missing or malformed handshake nonce\n");
    ci->state.store(kClientStateNew);
    send_text_response(ci, request, "ERROR\n", 400, nullptr);
    return;
  }
  uint8_t cid[kCidLength];
  {
    std::lock_guard<std::mutex> g(ci->lock);
    // The cid is the server's nonce followed by the client's. As each side supplies one half,
    // neither can bring back a cid of an earlier handshake by itself.
    std::memcpy(ci->cid, ci->server_nonce, kNonceLength);
    std::memcpy(ci->cid + kNonceLength, client_nonce, kNonceLength);
    ci->has_cid = 1;
    // The local copy lets the reply be computed without holding ci->lock.
    std::memcpy(cid, ci->cid, sizeof cid);
  }
  // Set before the body is read: if the body is too long, read_body_or_refuse puts the state back
  // to kClientStateNew, and a later store here would undo that.
  ci->state.store(kClientStateHello);
  basalt::BSData* body = read_body_or_refuse(ci, request, connection);
  if (body == nullptr && ci->close_after_response.load()) return;  // refused as too long
  const byte_vector reply = respond_to_identity_challenge(ci->ovd, cid, sizeof cid, bytes_of(body));
  basalt::bs_release(body);
  basalt::BSData* d = basalt::bs_data_create(basalt::kBSAllocatorDefault, reply.data(), reply.size());
  send_response(ci, request, d, 200, nullptr);
  basalt::bs_release(d);
}

// Last handshake step: checks the identities the client proves against the cid, finds its peer,
// issues the token and ties host and connection to the peer. Until count is known to be above
// zero, no peer record is touched.
void handle_hello2(client_info* ci, peer_state* thread_peer, net::BSHTTPServerRequest* request,
                   net::BSHTTPServerConnection* connection) {
  ovd_state* ovd = ci->ovd;
  if (connection == nullptr) {
    OVLOG_ERR("no connection for request, failing\n");
    send_text_response(ci, request, "ERROR\n", 500, nullptr);
    return;
  }
  if (ci->state.load() != kClientStateHello) {
    refuse_state(ci, request, kClientStateHello);
    return;
  }
  // Leaving kClientStateHello makes a repeated /hello2/ fail the check above, so a cid is answered
  // once.
  ci->state.store(kClientStateHello2);
  uint8_t cid[kCidLength];
  {
    std::lock_guard<std::mutex> g(ci->lock);
    std::memcpy(cid, ci->cid, sizeof cid);
  }
  basalt::BSData* body = read_body_or_refuse(ci, request, connection);
  if (body == nullptr && ci->close_after_response.load()) return;
  std::vector<identity> proved;
  const uint32_t count = extract_response_identities(ovd, cid, sizeof cid, bytes_of(body), &proved);
  basalt::bs_release(body);
  if (count == 0) {
    // Nothing proved: nothing is bound and no record changes.
    OVLOG_ERR("the client proved no identity: not binding the connection\n");
    ci->state.store(kClientStateNew);
    send_text_response(ci, request, "ERROR\n", 400, nullptr);
    return;
  }

  uint8_t uuid[16];
  // uuid is filled in only when this is true. The text must have exactly 36 characters and parse
  // as a uuid.
  bool has_uuid = false;
  if (ovd->nossl) {
    char* text = copy_request_header_cstr(request, "Client-Uuid");
    if (text == nullptr || std::strlen(text) != 36 || uuid_parse(text, uuid) != 0) {
      OVLOG_ERR("can't parse client uuid '%s'\n", text != nullptr ? text : "(null)");
    } else {
      has_uuid = true;
    }
    std::free(text);
  }
  // Without a usable header, the peer already tied to this host is used, if there is one. With a
  // header, the lookup decides alone, and a failed lookup does not fall back.
  peer_state* peer = thread_peer;
  if (has_uuid) {
    peer = nullptr;
    if (get_peer_for_uuid(ovd, uuid, &peer, 1) != 0 || peer == nullptr) {
      char text[37];
      uuid_unparse_upper(uuid, text);
      OVLOG_ERR("get_peer_for_uuid failed for %s\n", text);
      peer = nullptr;
    }
  }
  // A client that gives this device's own uuid is refused too, as it does not name a remote peer.
  if (peer == nullptr || peer == ovd->this_peer) {
    OVLOG_ERR("couldn't get remote uuid for peer\n");
    ci->state.store(kClientStateNew);
    send_text_response(ci, request, "ERROR\n", 500, nullptr);
    return;
  }

  // The comparison must come before the next line, which replaces the stored identities and moves
  // proved away.
  const bool same = same_identities(peer, proved);
  set_peer_identities(peer, std::move(proved));
  const bool in_network = peer_in_network(peer);
  std::string token;
  {
    // Flags, token and connected state change under one lock, so another thread does not see a new
    // token with old flags.
    std::lock_guard<std::mutex> g(peer->lock);
    if (in_network) {
      peer->flags |= kPeerInNetwork;
    } else {
      peer->flags &= ~kPeerInNetwork;
    }
    // The token stays while the same identities are proved again.
    if (!peer->has_issued_token || !same) {
      // A new token ends the old one for every connection of the peer. Proving the same identities
      // again keeps it, so other connections go on working. If no random bytes come, the flag is
      // cleared and no token matches.
      if (RAND_bytes(peer->issued_token, sizeof peer->issued_token) == 1) {
        peer->has_issued_token = 1;
      } else {
        peer->has_issued_token = 0;
      }
    }
    if (peer->has_issued_token) token = hex_encode(peer->issued_token, sizeof peer->issued_token);
    peer->received_handshake = 1;
    update_connected_state(peer);
  }
  if (token.empty()) {
    OVLOG_ERR("no random bytes for the peer token\n");
    ci->state.store(kClientStateNew);
    send_text_response(ci, request, "ERROR\n", 500, nullptr);
    return;
  }
  {
    // From here on, all connections that share this host record find the peer, though they still
    // have to send the token.
    std::lock_guard<std::mutex> g(values(ovd).hosts_lock);
    if (ci->host) ci->host->peer = peer;
  }
  ci->state.store(kClientStateBound);
  peer->last_push_time.store(0);
  {
    std::lock_guard<std::mutex> g(peer->server_lock);
    if (!peer->server_connections) peer->server_connections = std::make_unique<std::set<const void*>>();
    // The set takes one reference per connection. A second handshake on the same connection
    // inserts nothing, so it must not retain again: teardown releases just once.
    if (peer->server_connections->insert(connection).second) basalt::bs_retain(connection);
  }
  basalt::BSDictionary* h = one_header(kTokenHeader, token);
  // Wipes the local copy of the token, after the header has been made from it. OPENSSL_cleanse is
  // used because a plain memset on a string about to go away may be optimized out.
  OPENSSL_cleanse(token.data(), token.size());
  basalt::BSData* empty = basalt::bs_data_create(basalt::kBSAllocatorDefault, nullptr, 0);
  send_response(ci, request, empty, 200, h);
  basalt::bs_release(empty);
  basalt::bs_release(h);
}

void handle_metadata(client_info* ci, peer_state* peer, net::BSHTTPServerRequest* request,
                     net::BSHTTPServerConnection* connection) {
  basalt::BSData* body = read_body_or_refuse(ci, request, connection);
  if (body == nullptr && ci->close_after_response.load()) return;
  msg_context* m = msg_context_create_from_request(body, peer, request);
  basalt::bs_release(body);
  if (m == nullptr) {
    send_text_response(ci, request, "ERROR\n", 500, nullptr);
    return;
  }
  // The same context is both input and output, so m->body and m->headers hold the answer
  // afterwards. The headers are sent on failure as well.
  if (handle_msg(peer, m, m) == 0) {
    // Gives a reply without a body an empty one first; a line feed then ends every successful
    // reply.
    if (m->body == nullptr) msg_context_append_body(m, "", 0);
    msg_context_append_body(m, "\n", 1);
    send_response(ci, request, m->body, 200, m->headers);
  } else {
    send_text_response(ci, request, "ERROR\n", 500, m->headers);
  }
  msg_context_release(m);
}

void handle_push(client_info* ci, peer_state* peer, net::BSHTTPServerRequest* request,
                 net::BSHTTPServerConnection* connection) {
  // The content is not used, so a null body is no error here. The close flag alone tells whether
  // the request was already refused as too long.
  basalt::BSData* body = read_body_or_refuse(ci, request, connection);
  basalt::bs_release(body);
  if (ci->close_after_response.load()) return;
  peer_connection_current_services().handle_push_notification(peer);
  send_text_response(ci, request, "DONE\n", 200, nullptr);
}

void handle_ftr(client_info* ci, peer_state* peer, net::BSHTTPServerRequest* request,
                net::BSHTTPServerConnection* connection) {
  basalt::BSData* body = read_body_or_refuse(ci, request, connection);
  if (body == nullptr && ci->close_after_response.load()) return;
  if (body != nullptr && basalt::bs_data_get_length(body) > 0) {
    // DONE is sent right after this call, and no result of it is looked at, so it tells the client
    // that the request was taken, not how it ended. An empty or missing body gets a 500.
    peer_connection_current_services().process_ftr_request_async(peer, body);
    send_text_response(ci, request, "DONE\n", 200, nullptr);
  } else {
    send_text_response(ci, request, "ERROR\n", 500, nullptr);
  }
  basalt::bs_release(body);
}

void handle_request_handshake(client_info* ci, peer_state* peer,
                              net::BSHTTPServerRequest* request,
                              net::BSHTTPServerConnection* connection) {
  basalt::BSData* body = read_body_or_refuse(ci, request, connection);
  basalt::bs_release(body);
  if (ci->close_after_response.load()) return;
  // Runs on this request thread, and the answer waits for its result. Until then it uses one of
  // the host's thread slots.
  if (handshake_with_peer(peer) == 0) {
    send_text_response(ci, request, "DONE\n", 200, nullptr);
  } else {
    send_text_response(ci, request, "ERROR\n", 500, nullptr);
  }
}

// ---- Test settings ----

std::chrono::milliseconds http_server_set_idle_timeout(ovd_state* ovd,
                                                       std::chrono::milliseconds timeout) {
  // Starts as the new value; the swap on the loop leaves the previous one here to return. Timers
  // already running keep their time.
  std::chrono::milliseconds old = timeout;
  on_http_loop([&] { std::swap(values(ovd).idle_timeout, old); });
  return old;
}

// Applies to the next job that is taken. Running threads are not stopped by a lower limit, and a
// higher one does not itself start queued jobs; that happens at the next dispatch or when a thread
// finishes.
void http_server_set_thread_limits(ovd_state* ovd, size_t overall, size_t per_host) {
  http_server_values& v = values(ovd);
  std::lock_guard<std::mutex> g(v.jobs_lock);
  v.max_threads = overall;
  v.max_threads_per_host = per_host;
}

size_t http_server_host_count(ovd_state* ovd) {
  http_server_values& v = values(ovd);
  std::lock_guard<std::mutex> g(v.hosts_lock);
  return v.hosts.size();
}

// Counts the jobs still waiting for a thread, without those being handled.
size_t http_server_queued_count(ovd_state* ovd) {
  http_server_values& v = values(ovd);
  std::lock_guard<std::mutex> g(v.jobs_lock);
  return v.queued.size();
}

}  // namespace ovd
