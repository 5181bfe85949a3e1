/*
 * Wraps a URL connection in a reference-counted record whose callbacks run on the http_runloop
 * thread and end in one completion call. Finish, failure and cancellation all go through
 * complete_once and drop_connection, so the first to come wins and later ones find nothing left to
 * do. The synchronous request is built on the asynchronous one: async_signal_done fills a
 * wait_record on the caller's stack while the caller waits with a deadline. It then cancels in any
 * case, because the cancel passes through the loop thread and so proves that no callback can still
 * reach that stack frame.
 */
#include "transfer/url_connection.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/omnivel/log.h"
#include "port/runloop_thread.h"

namespace ovd {

namespace net = basaltnet;

namespace {

// Read once when a synchronous request computes its deadline, so a change does not move a wait
// already under way.
std::atomic<int64_t> g_sync_wait_ms{kOVSynchronousWaitDefault.count()};

// The record lives in the instance bytes of a runtime object; r->object leads back the other way,
// and references are counted on that object.
OVAsyncRequest* record_of(basalt::BSTypeRef value) {
  return static_cast<OVAsyncRequest*>(basalt::bs_runtime_instance_bytes(value));
}

OVAsyncRequest* request_of_info(const void* info) { return record_of(info); }

// Runs when the last reference goes. completion_arg is left alone: it belongs to whoever made the
// request.
void finalize_async_request(basalt::BSTypeRef value) {
  OVAsyncRequest* r = record_of(value);
  basalt::bs_release(r->connection);  // only when the caller never started it
  basalt::bs_release(r->response);
  basalt::bs_release(r->data);
  basalt::bs_release(r->held);
  basalt::bs_release(r->certificate);
}

// Takes the connection off the run loop, cancels and releases it (on the http_runloop thread).
void drop_connection(OVAsyncRequest* r) {
  net::BSURLConnection* c = r->connection;
  if (c == nullptr) return;
  // Cleared before the calls below, so a second drop, such as a cancel after the reply has
  // finished, stops at the null test. The local pointer carries the reference to the end.
  r->connection = nullptr;
  net::bs_url_connection_unschedule(c, get_http_runloop());
  net::bs_url_connection_cancel(c);
  basalt::bs_release(c);
}

// Calls the completion if it has not run yet, and clears it.
void complete_once(OVAsyncRequest* r, basalt::BSData* data, net::BSURLResponse* response,
                   basalt::BSError* error) {
  ov_async_completion fn = r->completion;
  if (fn == nullptr) return;
  // Cleared before the call, so a completion that cancels its own request does not run a second
  // time.
  r->completion = nullptr;
  void* arg = r->completion_arg;
  r->completion_arg = nullptr;
  fn(arg, r, data, r->certificate, response, error);
}

void on_response(net::BSURLConnection*, net::BSURLResponse* response, const void* info) {
  OVAsyncRequest* r = request_of_info(info);
  // Retained before the old one is released: if the same response came twice, its count would not
  // touch zero in between.
  basalt::bs_retain(response);
  basalt::bs_release(r->response);
  r->response = response;
}

void on_failed(net::BSURLConnection*, basalt::BSError* error, const void* info);

void on_data(net::BSURLConnection* c, const uint8_t* bytes, size_t length, const void* info) {
  OVAsyncRequest* r = request_of_info(info);
  if (r->data == nullptr) r->data = basalt::bs_data_create_mutable(basalt::kBSAllocatorDefault, 0);
  // Covers a failed creation as well as a failed append. A part that cannot be stored fails the
  // whole request rather than delivering a shortened body.
  if (r->data == nullptr || basalt::bs_data_append_bytes(r->data, bytes, length) != 0) {
    basalt::BSError* e = net::bs_net_error_create(net::kBSNetErrorReplyTooLarge,
                                                  "no memory for the reply");
    on_failed(c, e, info);
    basalt::bs_release(e);
  }
}

void on_finished(net::BSURLConnection*, const void* info) {
  // The extra reference keeps the record valid to the end of the function, since the completion
  // may give up the caller's reference and dropping the connection may give up the one held
  // through its context.
  OVAsyncRequest* r = ov_async_request_retain(request_of_info(info));
  if (r->completion != nullptr) {
    if (net::bs_url_response_has_peer_trust(r->response)) OVLOG_ERR("unimplemented\n");
    // A reply without a body never reached on_data. The empty value made here lets the completion
    // tell an empty reply from a failure, which passes null.
    if (r->data == nullptr) r->data = basalt::bs_data_create_mutable(basalt::kBSAllocatorDefault, 0);
    complete_once(r, r->data, r->response, nullptr);
  }
  drop_connection(r);
  ov_async_request_release(r);
}

// Also called by on_data. Bytes and response gathered so far are not passed on; a failure delivers
// only the error.
void on_failed(net::BSURLConnection*, basalt::BSError* error, const void* info) {
  OVAsyncRequest* r = ov_async_request_retain(request_of_info(info));
  complete_once(r, nullptr, nullptr, error);
  drop_connection(r);
  ov_async_request_release(r);
}

// info is the runtime object itself, not the record inside it, so it can be counted directly.
const void* retain_info(const void* info) { return basalt::bs_retain(info); }
void release_info(const void* info) { basalt::bs_release(info); }

// Shares the thread of the other callbacks, so the record needs no lock. For a finished request
// both the completion and the connection are already null, and nothing happens.
void* cancel_on_loop(void* arg) {
  OVAsyncRequest* r = ov_async_request_retain(static_cast<OVAsyncRequest*>(arg));
  if (r->completion != nullptr) {
    basalt::BSError* e = basalt::bs_error_create(
        basalt::kBSAllocatorDefault, net::bs_net_error_domain(), net::kBSNetErrorCancelled, nullptr);
    complete_once(r, nullptr, nullptr, e);
    basalt::bs_release(e);
  }
  drop_connection(r);
  ov_async_request_release(r);
  return nullptr;
}

// What a synchronous request waits for; on the caller's stack.
struct wait_record {
  // Tested under mu by the waiter, which tells a real completion from a spurious wake-up. The
  // values below are written in the same locked block.
  bool done = false;
  std::mutex mu;
  std::condition_variable cond;
  basalt::BSData* data = nullptr;
  basalt::BSTypeRef certificate = nullptr;
  net::BSURLResponse* response = nullptr;
  basalt::BSError* error = nullptr;
};

// The arguments are only lent, so they are retained here; the waiting function hands those
// references on or releases them.
void async_signal_done(void* arg, OVAsyncRequest*, basalt::BSData* data,
                       basalt::BSTypeRef certificate, net::BSURLResponse* response,
                       basalt::BSError* error) {
  auto* w = static_cast<wait_record*>(arg);
  if (data != nullptr) {
    basalt::bs_retain(data);
  } else {
    basalt::BSString* d = basalt::bs_copy_description(error);
    OVLOG_DEBUG("no data, we received error %s\n", basalt::bs_string_get_cstring(d));
    basalt::bs_release(d);
  }
  basalt::bs_retain(certificate);
  basalt::bs_retain(response);
  basalt::bs_retain(error);
  std::lock_guard<std::mutex> lock(w->mu);
  w->data = data;
  w->certificate = certificate;
  w->response = response;
  w->error = error;
  w->done = true;
  // Notified with the lock held, so the waiter cannot see done and move on while cond is still in
  // use.
  w->cond.notify_one();
}

}  // namespace

// The caller owns the returned reference. The connection is scheduled but not started here, which
// leaves the caller time to prepare.
OVAsyncRequest* OVConnectionAsynchronousRequest(net::BSURLRequest* request,
                                                net::BSURLConnection** out_connection,
                                                ov_async_completion completion,
                                                void* completion_arg, uint32_t trust_flag,
                                                basalt::BSTypeRef held) {
  if (out_connection != nullptr) *out_connection = nullptr;
  basalt::BSRunLoop* rl = get_http_runloop();
  if (request == nullptr || rl == nullptr) return nullptr;
  basalt::BSObject* object =
      OVRuntimeCreateInstance(basalt::bs_string_constant("struct OVAsyncRequest"),
                              "struct OVAsyncRequest", finalize_async_request, sizeof(OVAsyncRequest));
  if (object == nullptr) return nullptr;
  // The empty braces null every pointer, so the finalizer can run on a record that is only partly
  // filled, as on the failure path below.
  auto* r = new (basalt::bs_runtime_instance_bytes(object)) OVAsyncRequest{};
  r->object = object;
  r->completion = completion;
  r->completion_arg = completion_arg;
  r->trust_flag = trust_flag;
  r->held = basalt::bs_retain(held);
  // Without the trust flag the server's certificate would be taken on trust: such a request
  // may only go out in the clear, and the network layer refuses it over TLS.
  if (trust_flag == 0) net::bs_url_request_set_validates_certificate_chain(request, false);

  static const net::BSURLConnectionCallbacks kCallbacks{0, on_response, on_data, on_finished,
                                                         on_failed};
  net::BSURLConnectionClientContext context{0, object, retain_info, release_info, nullptr};
  net::BSURLConnection* c = net::bs_url_connection_create(request, &kCallbacks, &context);
  if (c == nullptr) {
    // Gives back the creation reference, and held with it. The completion is not called; the null
    // return is the caller's only sign.
    basalt::bs_release(object);
    return nullptr;
  }
  r->connection = c;
  net::bs_url_connection_schedule(c, rl);
  if (out_connection != nullptr) *out_connection = static_cast<net::BSURLConnection*>(
                                     const_cast<void*>(basalt::bs_retain(c)));
  return r;
}

void _OVAsyncRequestCancel(OVAsyncRequest* request) {
  if (request == nullptr) return;
  // Waits until the loop thread has run the cancel, so on return a completion under way has ended
  // and none can follow.
  perform_on_runloop_and_wait(get_http_runloop(), cancel_on_loop, request);
}

OVAsyncRequest* ov_async_request_retain(OVAsyncRequest* request) {
  if (request != nullptr) basalt::bs_retain(request->object);
  return request;
}

void ov_async_request_release(OVAsyncRequest* request) {
  if (request != nullptr) basalt::bs_release(request->object);
}

basalt::BSData* OVConnectionSynchronousRequest(net::BSURLRequest* request,
                                               net::BSURLResponse** out_response,
                                               basalt::BSError** out_error, ov_sync_hook hook,
                                               void* hook_arg, basalt::BSTypeRef held,
                                               basalt::BSTypeRef* out_certificate,
                                               uint32_t trust_flag) {
  if (out_response != nullptr) *out_response = nullptr;
  if (out_error != nullptr) *out_error = nullptr;
  if (out_certificate != nullptr) *out_certificate = nullptr;
  basalt::BSRunLoop* rl = get_http_runloop();
  if (rl != nullptr && basalt::bs_runloop_peek_current() == rl) {
    // The reply could never be delivered while this thread waits for it.
    OVLOG_ERR("synchronous request on the http_runloop thread refused\n");
    return nullptr;
  }
  wait_record w;
  net::BSURLConnection* c = nullptr;
  OVAsyncRequest* r =
      OVConnectionAsynchronousRequest(request, &c, async_signal_done, &w, trust_flag, held);
  if (r == nullptr) return nullptr;

  // No path below returns early, so a hook called with 0 is also called with 1.
  if (hook != nullptr) hook(r, hook_arg, 0);
  net::bs_url_connection_start(c);
  basalt::bs_release(c);

  // One fixed end point: spurious wake-ups do not lengthen the wait, and setting the wall clock
  // does not move it.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(g_sync_wait_ms.load(std::memory_order_relaxed));
  {
    std::unique_lock<std::mutex> lock(w.mu);
    // False only when the limit passed with done still unset. A reply that lands between this
    // time-out and the cancel below is still returned as a reply.
    if (!w.cond.wait_until(lock, deadline, [&w] { return w.done; }))
      OVLOG_ERR("pthread_cond_timedwait: %s\n", std::strerror(ETIMEDOUT));
  }
  // An unfinished request completes here with the cancelled error; after this nothing writes
  // to the record.
  _OVAsyncRequestCancel(r);

  // Read without the lock, since the cancel left no writer. The references move to the caller or
  // end here.
  if (out_response != nullptr) *out_response = w.response;
  else basalt::bs_release(w.response);
  if (out_error != nullptr) *out_error = w.error;
  else basalt::bs_release(w.error);
  if (out_certificate != nullptr) *out_certificate = w.certificate;
  else basalt::bs_release(w.certificate);
  if (hook != nullptr) hook(r, hook_arg, 1);
  ov_async_request_release(r);
  return w.data;
}

std::chrono::milliseconds ov_set_synchronous_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_sync_wait_ms.exchange(wait.count()));
}

}  // namespace ovd
