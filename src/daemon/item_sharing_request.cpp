// The publish request of item sharing: one HTTPS exchange on the calling thread's run loop,
// through the network layer's URL connections (certificate checks, no-progress deadline).

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "daemon/item_sharing.h"
#include "platform/basalt/runloop.h"
#include "platform/basaltnet/http_message.h"
#include "platform/basaltnet/url_connection.h"
#include "platform/omnivel/log.h"

namespace ovd {

namespace net = basaltnet;

namespace {

// The phase a request has reached. on_failed uses it to word a timeout: values up to
// kPhaseConnecting read as "connecting", anything later as "receiving", so the numeric order
// matters.
enum request_phase : int {
  kPhaseConnecting = 1,
  kPhaseReceiving = 2,
  kPhaseEnded = 3,
  kPhaseFailed = 4,
  kPhaseTimedOut = 5,
};

// Counts the redirects followed, not the exchanges: five are followed, and a sixth is refused in
// on_response, whose 3xx status then becomes the result.
constexpr int kMaxRedirects = 5;
// What the log shows of an answer's body.
constexpr size_t kLoggedBodyMax = 4096;

// Read each time an exchange starts, so a changed limit applies to the next exchange, even within
// a request that is being redirected.
std::atomic<int64_t> g_inactivity_ms{kSharingInactivityDefault.count()};

template <typename T>
using ref = basalt::bs_owned<T>;

// "scheme://host:port" of an absolute http or https URL, lower case, with the default port
// filled in; false for anything else (user information included).
bool origin_of(const std::string& url, std::string* origin) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") return false;
  const size_t start = sep + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  // With user information the text before '@' could pass for the host, so such a URL gets no
  // origin and cannot match another one.
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A bracketed IPv6 literal has colons of its own. A colon counts as the port separator only
  // after the closing bracket, or when there is no bracket.
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string::npos && (close == std::string::npos || colon > close);
  std::string host = has_port ? authority.substr(0, colon) : authority;
  std::string port = has_port ? authority.substr(colon + 1) : "";
  if (host.empty()) return false;
  // Filling in the default makes "Host" and "host:443" compare equal under https. An empty port,
  // as in "host:", gets the default too.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  *origin = scheme + "://" + host + ":" + port;
  return true;
}

// The absolute URL a Location value names from the URL it came with: an absolute URL, or one
// that starts with "//" or "/". Other forms are not followed.
bool redirect_target(const std::string& from, const std::string& location, std::string* out) {
  const size_t sep = from.find("://");
  if (sep == std::string::npos || location.empty()) return false;
  if (location.find("://") != std::string::npos &&
      location.find("://") < location.find_first_of("/?#")) {
    *out = location;
  } else if (location.rfind("//", 0) == 0) {
    *out = from.substr(0, sep + 1) + location;
  } else if (location[0] == '/') {
    // Cuts from after its authority. When the URL has no path, query or fragment this is npos and
    // substr keeps the whole URL.
    const size_t path = from.find_first_of("/?#", sep + 3);
    *out = from.substr(0, path) + location;
  } else {
    return false;
  }
  return true;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one perform_publish_request call, kept on its stack across all redirects. The
// connections hold a bare pointer to it, so they must be cancelled before it goes.
struct request_context {
  basalt::BSRunLoop* loop = nullptr;
  net::BSConnectionBinding* binding = nullptr;
  std::vector<net::BSURLConnection*> connections;  // every one made, released at the end
  std::string authorization;
  std::string url;     // of the exchange under way
  std::string method;  // likewise
  int phase = 0;
  bool done = false;
  bool success = false;
  bool has_response = false;
  long status = 0;
  std::string body;
  std::string redirect;  // where the exchange under way leads, "" for nowhere
  std::string redirect_method;
  int redirects = 0;
  sharing_error error;
};

// The outcome is stored before the loop is stopped, because perform_publish_request looks at done
// as soon as its run returns.
void complete(request_context* ctx, bool success) {
  ctx->success = success;
  ctx->done = true;
  basalt::bs_runloop_stop(ctx->loop);
}

bool start_exchange(request_context* ctx);

void on_response(net::BSURLConnection*, net::BSURLResponse* response, const void* info) {
  auto* ctx = static_cast<request_context*>(const_cast<void*>(info));
  ctx->phase = kPhaseReceiving;
  ctx->has_response = true;
  ctx->status = net::bs_url_response_get_status_code(response);
  ctx->body.clear();
  ctx->redirect.clear();
  // Leaving redirect empty from here on means the answer is final: its body is collected and its
  // status judged, so a redirect that is not followed ends as "Failed with HTTP status".
  if (!is_redirect(ctx->status)) return;
  const basalt::BSString* location = net::bs_url_response_get_header(response, "Location");
  if (location == nullptr) return;
  std::string target, from, to;
  // The Authorization value goes with a followed request: only to where the first one went.
  if (!redirect_target(ctx->url, basalt::bs_string_get_cstring(location), &target) ||
      !origin_of(ctx->url, &from) || !origin_of(target, &to) || from != to) {
    OVLOG_ERR("not following the redirect to \"%s\": another host or scheme\n",
              basalt::bs_string_get_cstring(location));
    return;
  }
  if (ctx->redirects >= kMaxRedirects) {
    OVLOG_ERR("not following the redirect to \"%s\": too many redirects\n", target.c_str());
    return;
  }
  ctx->redirect = target;
  // 307 and 308 repeat the method of the exchange under way; 301, 302 and 303 turn the POST into a
  // GET. After such a GET, a later 307 stays a GET.
  ctx->redirect_method = ctx->status == 307 || ctx->status == 308 ? ctx->method : "GET";
}

void on_data(net::BSURLConnection*, const uint8_t* bytes, size_t length, const void* info) {
  auto* ctx = static_cast<request_context*>(const_cast<void*>(info));
  ctx->phase = kPhaseReceiving;
  // The body of an answer whose redirect will be followed is dropped, so it cannot mix with the
  // final answer's body.
  if (ctx->redirect.empty()) ctx->body.append(reinterpret_cast<const char*>(bytes), length);
}

// Either starts the next exchange of a redirect or ends the request. The finished connection is
// not released here, since this is its own callback; it stays in connections until the loop has
// ended.
void on_finished(net::BSURLConnection*, const void* info) {
  auto* ctx = static_cast<request_context*>(const_cast<void*>(info));
  if (!ctx->redirect.empty()) {
    ++ctx->redirects;
    ctx->url = std::move(ctx->redirect);
    ctx->method = ctx->redirect_method;
    ctx->redirect.clear();
    // Reset so that a next exchange that finishes without an answer is reported as "No response
    // received" and not judged by the redirect's status.
    ctx->has_response = false;
    ctx->phase = kPhaseConnecting;
    if (start_exchange(ctx)) return;
    ctx->phase = kPhaseFailed;
    ctx->error.text = "Couldn't open read stream";
    complete(ctx, false);
    return;
  }
  ctx->phase = kPhaseEnded;
  complete(ctx, true);
}

void on_failed(net::BSURLConnection*, basalt::BSError* error, const void* info) {
  auto* ctx = static_cast<request_context*>(const_cast<void*>(info));
  if (basalt::bs_error_get_code(error) == net::kBSNetErrorTimedOut) {
    // The text depends on the phase, so it is built before the phase is overwritten.
    ctx->error.text = std::string("Request timed out while: ") +
                      (ctx->phase <= kPhaseConnecting ? "connecting" : "receiving");
    ctx->phase = kPhaseTimedOut;
  } else {
    ref<basalt::BSString> text(basalt::bs_error_copy_description(error));
    ctx->error.text = text.p != nullptr ? basalt::bs_string_get_cstring(text.p) : "Request failed";
    ctx->phase = kPhaseFailed;
  }
  complete(ctx, false);
}

const net::BSURLConnectionCallbacks kCallbacks = {0, on_response, on_data, on_finished, on_failed};

// Makes and starts the connection for the context's URL and method.
bool start_exchange(request_context* ctx) {
  ref<basalt::BSString> text(basalt::bs_string_create_with_cstring(nullptr, ctx->url.c_str()));
  ref<basalt::BSURL> url(text.p != nullptr ? basalt::bs_url_create_with_string(nullptr, text.p, nullptr)
                                           : nullptr);
  if (url.p == nullptr) return false;
  // The request takes seconds as a double: a limit of 30000 ms becomes 30.0.
  const double seconds = static_cast<double>(g_inactivity_ms.load()) / 1000.0;
  ref<net::BSURLRequest> request(net::bs_url_request_create_mutable(url.p, seconds));
  if (request.p == nullptr) return false;
  net::bs_url_request_set_method(request.p, ctx->method.c_str());
  if (net::bs_url_request_set_header(request.p, "Authorization", ctx->authorization.c_str()) != 0)
    return false;
  net::bs_url_request_set_binding(request.p, ctx->binding);
  const net::BSURLConnectionClientContext context{0, ctx, nullptr, nullptr, nullptr};
  net::BSURLConnection* c = net::bs_url_connection_create(request.p, &kCallbacks, &context);
  if (c == nullptr) return false;
  // Recorded before it is started, so the cleanup in perform_publish_request finds it whatever the
  // callbacks do.
  ctx->connections.push_back(c);
  net::bs_url_connection_schedule(c, ctx->loop);
  net::bs_url_connection_start(c);
  return true;
}

// Fills the error and returns false, so that a caller can report and leave in one statement.
bool fail(sharing_error* error, std::string text, int code = 0) {
  error->code = code;
  error->text = std::move(text);
  return false;
}

}  // namespace

std::chrono::milliseconds item_sharing_set_inactivity_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_inactivity_ms.exchange(limit.count()));
}

bool perform_publish_request(const publish_request& request, std::string* url,
                             double* expiration, sharing_error* error) {
  basalt::BSRunLoop* loop = basalt::bs_runloop_get_current();
  // Running the loop from inside one of its own handlers would end the outer run as well.
  if (loop == nullptr || basalt::bs_runloop_is_running(loop))
    return fail(error, "Couldn't create request context");
  request_context ctx;
  ctx.loop = loop;
  ctx.authorization = request.authorization;
  ctx.url = request.url;
  ctx.method = "POST";
  ctx.binding = net::bs_connection_binding_create();
  ctx.phase = kPhaseConnecting;
  // Stays false when nothing could be scheduled. The wait is then skipped, as no callback would
  // come to set done, but the cleanup below still runs.
  const bool started = ctx.binding != nullptr && start_exchange(&ctx);
  while (started && !ctx.done) basalt::bs_runloop_run();
  // Cancelled before release and before ctx goes out of scope, as the callbacks write to ctx.
  for (net::BSURLConnection* c : ctx.connections) {
    net::bs_url_connection_cancel(c);
    basalt::bs_release(c);
  }
  if (ctx.binding != nullptr) basalt::bs_release(ctx.binding);
  // What the connections left queued (their socket's close among it) runs before this stop.
  basalt::bs_runloop_perform(loop, [loop] { basalt::bs_runloop_stop(loop); });
  basalt::bs_runloop_run();
  std::fill(ctx.authorization.begin(), ctx.authorization.end(), '\0');

  // The checks go from the earliest failure to the latest: not started, failed on the way,
  // finished without an answer, and then the HTTP status. The status means something only once
  // has_response is set.
  if (!started) return fail(error, "Couldn't create HTTPRequestMessage");
  if (!ctx.success) return fail(error, ctx.error.text);
  if (!ctx.has_response) return fail(error, "No response received");
  if (ctx.status >= 200 && ctx.status < 300) {
    if (ctx.body.empty()) return fail(error, "Failed to parse response");
    if (!parse_publish_response(ctx.body, url, expiration))
      return fail(error, "Missing response elements");
    return true;
  }
  OVLOG_ERR("Request failed: \"%s\" (%d)\n", ctx.body.substr(0, kLoggedBodyMax).c_str(),
            static_cast<int>(ctx.status));
  if (ctx.status == 404 || ctx.status == 409)
    return fail(error, "Sync required", kSharingErrorSyncRequired);
  return fail(error, "Failed with HTTP status: " + std::to_string(ctx.status));
}

}  // namespace ovd
