#include "platform/basaltnet/url_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/basaltnet/net_types.h"
#include "platform/omnivel/log.h"

namespace ovd::basaltnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

std::atomic<uint64_t> g_channel_numbers{0};

// One TCP connection, plain or TLS; used only on its loop's thread.
struct Channel;

// Lets Beast read and write a channel whichever layer it has.
struct ChannelStream {
  Channel* ch;
  using executor_type = tcp::socket::executor_type;
  executor_type get_executor();
  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& b, Handler&& h);
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& b, Handler&& h);
};

struct Channel {
  // The parser reads at most the room the buffer has (and at least 512 bytes): keep room for
  // large replies to come in large reads.
  explicit Channel(asio::io_context& ctx) : socket(ctx), stream{this} { buffer.reserve(65536); }
  uint64_t number = ++g_channel_numbers;
  std::string key;
  tcp::socket socket;
  std::shared_ptr<ssl::context> tls_context;  // outlives tls
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer;
  ChannelStream stream;
  steady::time_point idle_since{};

  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

ChannelStream::executor_type ChannelStream::get_executor() { return ch->socket.get_executor(); }

template <typename Buffers, typename Handler>
void ChannelStream::async_read_some(const Buffers& b, Handler&& h) {
  if (ch->tls) ch->tls->async_read_some(b, std::forward<Handler>(h));
  else ch->socket.async_read_some(b, std::forward<Handler>(h));
}

template <typename Buffers, typename Handler>
void ChannelStream::async_write_some(const Buffers& b, Handler&& h) {
  if (ch->tls) ch->tls->async_write_some(b, std::forward<Handler>(h));
  else ch->socket.async_write_some(b, std::forward<Handler>(h));
}

using channel_ptr = std::shared_ptr<Channel>;

// Idle channels of the calling loop thread, newest last per endpoint.
std::unordered_map<std::string, std::vector<channel_ptr>>& idle_pool() {
  thread_local std::unordered_map<std::string, std::vector<channel_ptr>> pool;
  return pool;
}

channel_ptr pool_take(const std::string& key) {
  auto it = idle_pool().find(key);
  if (it == idle_pool().end()) return nullptr;
  auto limit = std::chrono::duration_cast<steady::duration>(
      std::chrono::duration<double>(kBSNetIdleKeepSeconds));
  while (!it->second.empty()) {
    channel_ptr ch = std::move(it->second.back());
    it->second.pop_back();
    if (ch->socket.is_open() && steady::now() - ch->idle_since <= limit) return ch;
    ch->close();
  }
  return nullptr;
}

void pool_put(channel_ptr ch) {
  auto& list = idle_pool()[ch->key];
  ch->idle_since = steady::now();
  list.push_back(std::move(ch));
  if (list.size() > kBSNetIdlePerEndpoint) {
    list.front()->close();
    list.erase(list.begin());
  }
}

// The TLS client settings, made again when the extra trust file changes.
std::shared_ptr<ssl::context> client_tls_context() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> cached;
  static std::string cached_file;
  std::string file = bs_net_copy_extra_trust_file();
  std::lock_guard<std::mutex> lock(mu);
  if (cached && cached_file == file) return cached;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) OVLOG_ERR("can't load the system's trusted certificates: %s\n", ec.message().c_str());
  if (!file.empty()) {
    ctx->load_verify_file(file, ec);
    if (ec) OVLOG_ERR("can't load trusted certificates from %s: %s\n", file.c_str(), ec.message().c_str());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  cached = ctx;
  cached_file = file;
  return ctx;
}

// A request on its way out. The body is sent from the request's data itself, which the
// message holds for as long as it points into it.
struct outgoing {
  http::request<http::span_body<const char>> msg;
  const basalt::BSData* body = nullptr;
  outgoing() = default;
  outgoing(const outgoing&) = delete;
  outgoing& operator=(const outgoing&) = delete;
  ~outgoing() { basalt::bs_release(body); }
};

struct target {
  bool tls = false;
  std::string host;       // without brackets
  std::string host_field;  // as the Host header carries it
  std::string port;
  std::string path;       // path and query, at least "/"
  std::string key;
};

// Splits an absolute http or https URL; false for anything else.
bool parse_target(const std::string& url, target* t) {
  size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  if (::strcasecmp(scheme.c_str(), "https") == 0) t->tls = true;
  else if (::strcasecmp(scheme.c_str(), "http") != 0) return false;
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string port;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    t->host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    size_t p = authority.rfind(':');
    t->host = authority.substr(0, p);
    if (p != std::string::npos) port = authority.substr(p + 1);
  }
  if (t->host.empty()) return false;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoul(port) == 0 || std::stoul(port) > 65535) return false;
  }
  t->port = port.empty() ? (t->tls ? "443" : "80") : port;
  t->host_field = authority;
  t->path = end == std::string::npos ? "/" : url.substr(end);
  if (size_t hash = t->path.find('#'); hash != std::string::npos) t->path.resize(hash);
  if (t->path.empty() || t->path[0] != '/') t->path.insert(0, "/");
  t->key = (t->tls ? "https://" : "http://") + t->host + ":" + t->port;
  return true;
}

}  // namespace

struct BSConnectionBinding final : basalt::BSObject {
  BSConnectionBinding() : BSObject(net_type_id(kNetTypeConnectionBinding)) {}
  ~BSConnectionBinding() override {
    std::lock_guard<std::mutex> lock(mu);
    if (channel) {
      // Sockets are closed on their own loop's thread.
      auto executor = channel->socket.get_executor();
      asio::post(executor, [ch = std::move(channel)] { ch->close(); });
    }
  }
  std::string description() const override { return "<connection binding>"; }
  std::mutex mu;  // guards these two; the channel itself is used on its loop only
  channel_ptr channel;
  bool in_use = false;  // a request of the sequence is running on it
};

struct BSURLConnection final : basalt::BSObject {
  BSURLConnection(BSURLRequest* r, const BSURLConnectionCallbacks& cb,
                  const BSURLConnectionClientContext& ctx)
      : BSObject(net_type_id(kNetTypeURLConnection)), request(r), callbacks(cb), context(ctx) {
    basalt::bs_retain(request);
    binding = static_cast<BSConnectionBinding*>(const_cast<void*>(net_request_copy_binding(r)));
  }
  ~BSURLConnection() override;
  std::string description() const override { return "<url connection>"; }

  BSURLRequest* const request;
  const BSURLConnectionCallbacks callbacks;
  const BSURLConnectionClientContext context;
  BSConnectionBinding* binding = nullptr;
  std::atomic<basalt::BSRunLoop*> loop{nullptr};
  std::atomic<bool> started{false};
  std::atomic<uint64_t> channel_number{0};

  // On the loop's thread only.
  bool cancelled = false;
  bool finished = false;
  bool quiet = false;  // unscheduled: no more callbacks
  unsigned generation = 0;
  bool reused = false;
  bool retried = false;
  target where;
  std::string url;
  channel_ptr channel;
  std::unique_ptr<tcp::resolver> resolver;
  std::unique_ptr<asio::steady_timer> timer;
  std::unique_ptr<outgoing> message;
  std::optional<http::response_parser<http::buffer_body>> parser;
  uint8_t chunk[16384];
};

namespace {

using conn_hold = std::shared_ptr<BSURLConnection>;

conn_hold hold(BSURLConnection* c) {
  basalt::bs_retain(c);
  return conn_hold(c, [](BSURLConnection* p) { basalt::bs_release(p); });
}

bool on_loop(BSURLConnection* c) {
  basalt::BSRunLoop* rl = c->loop.load();
  return rl != nullptr && basalt::bs_runloop_peek_current() == rl;
}

bool may_call(BSURLConnection* c) { return !c->cancelled && !c->quiet; }

void stop_timer(BSURLConnection* c) {
  if (c->timer) c->timer->cancel();
}

void drop_channel(BSURLConnection* c, bool keep) {
  channel_ptr ch = std::move(c->channel);
  if (!ch) return;
  if (c->binding != nullptr) {
    std::lock_guard<std::mutex> lock(c->binding->mu);
    c->binding->in_use = false;
    if (!keep && c->binding->channel == ch) c->binding->channel.reset();
    if (keep) c->binding->channel = ch;
  } else if (keep) {
    pool_put(ch);
    return;
  }
  if (!keep) ch->close();
}

void fail(BSURLConnection* c, long code, const std::string& why) {
  if (c->finished || c->cancelled) return;
  c->finished = true;
  ++c->generation;
  stop_timer(c);
  if (c->resolver) c->resolver->cancel();
  drop_channel(c, false);
  OVLOG_DEBUG("%s %s failed: %s\n", bs_url_request_copy_method(c->request).c_str(), c->url.c_str(),
              why.c_str());
  if (!may_call(c) || c->callbacks.failed == nullptr) return;
  basalt::BSError* e = bs_net_error_create(code, why.c_str());
  c->callbacks.failed(c, e, c->context.info);
  basalt::bs_release(e);
}

// Restarts the progress timer; a request that makes no progress for its timeout fails.
void touch(BSURLConnection* c) {
  double t = bs_url_request_get_timeout(c->request);
  if (t <= 0 || !c->timer) return;
  c->timer->expires_after(std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(t)));
  c->timer->async_wait([h = hold(c), gen = c->generation](const boost::system::error_code& ec) {
    BSURLConnection* c = h.get();
    if (ec || gen != c->generation || c->finished || c->cancelled) return;
    fail(c, kBSNetErrorTimedOut, "no progress within the request's timeout");
  });
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

long code_for(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return kBSNetErrorReplyTooLarge;
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated)
    return kBSNetErrorSecureConnectionFailed;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != http::make_error_code(http::error::bad_version).category())
    return kBSNetErrorConnectionLost;
  return kBSNetErrorBadServerResponse;
}

// Every pending operation holds its channel (the captured "keep"): a request that fails or is
// cancelled drops the channel while the operation may still be using its buffers.
void open_channel(BSURLConnection* c);
void send_request(BSURLConnection* c);
void read_header(BSURLConnection* c);
void read_body(BSURLConnection* c);

// A request on a kept connection failed before any reply byte: that connection was stale.
bool retry_on_new_channel(BSURLConnection* c) {
  if (!c->reused || c->retried || c->binding != nullptr) return false;
  OVLOG_DEBUG("kept connection %llu for %s was closed; trying a new one\n",
              static_cast<unsigned long long>(c->channel->number), c->url.c_str());
  c->retried = true;
  c->reused = false;
  drop_channel(c, false);
  ++c->generation;
  open_channel(c);
  return true;
}

void begin(BSURLConnection* c) {
  if (c->cancelled || c->finished) return;
  asio::io_context& ctx = basalt::bs_runloop_io_context(c->loop.load());
  c->timer = std::make_unique<asio::steady_timer>(ctx);
  c->url = basalt::bs_string_get_cstring(basalt::bs_url_get_string(bs_url_request_get_url(c->request)));
  if (!parse_target(c->url, &c->where)) {
    fail(c, kBSNetErrorUnsupportedURL, "not an http or https URL");
    return;
  }
  if (c->where.tls && !bs_url_request_validates_certificate_chain(c->request)) {
    OVLOG_ERR("refusing to send %s over TLS without checking the server's certificate\n",
              c->url.c_str());
    fail(c, kBSNetErrorInsecureRequestRefused, "https without certificate checks");
    return;
  }
  if (c->binding != nullptr) {
    std::unique_lock<std::mutex> lock(c->binding->mu);
    if (c->binding->in_use) {
      lock.unlock();
      fail(c, kBSNetErrorCannotConnect, "another request of the sequence is still running");
      return;
    }
    c->binding->in_use = true;
    if (c->binding->channel && c->binding->channel->socket.is_open() &&
        c->binding->channel->key == c->where.key)
      c->channel = c->binding->channel;
  } else {
    c->channel = pool_take(c->where.key);
    c->reused = c->channel != nullptr;
  }
  if (c->channel) send_request(c);
  else open_channel(c);
}

void start_tls(BSURLConnection* c) {
  Channel* ch = c->channel.get();
  ch->tls_context = client_tls_context();
  ch->tls = std::make_unique<ssl::stream<tcp::socket&>>(ch->socket, *ch->tls_context);
  SSL* s = ch->tls->native_handle();
  const std::string& host = c->where.host;
  if (is_ip_literal(host)) {
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(s), host.c_str());
  } else {
    ::SSL_set_tlsext_host_name(s, host.c_str());
    ::SSL_set1_host(s, host.c_str());
  }
  touch(c);
  ch->tls->async_handshake(ssl::stream_base::client,
                           [h = hold(c), gen = c->generation, keep = c->channel](const boost::system::error_code& ec) {
                             BSURLConnection* c = h.get();
                             if (gen != c->generation || c->finished || c->cancelled) return;
                             if (ec) {
                               long result = ::SSL_get_verify_result(keep->tls->native_handle());
                               if (result != X509_V_OK) {
                                 fail(c, kBSNetErrorServerCertificateUntrusted,
                                      std::string("server certificate not trusted: ") +
                                          ::X509_verify_cert_error_string(result));
                               } else {
                                 fail(c, kBSNetErrorSecureConnectionFailed,
                                      "TLS handshake failed: " + ec.message());
                               }
                               return;
                             }
                             send_request(c);
                           });
}

void open_channel(BSURLConnection* c) {
  asio::io_context& ctx = basalt::bs_runloop_io_context(c->loop.load());
  c->channel = std::make_shared<Channel>(ctx);
  c->channel->key = c->where.key;
  if (c->binding != nullptr) {
    std::lock_guard<std::mutex> lock(c->binding->mu);
    c->binding->channel = c->channel;
  }
  if (!c->resolver) c->resolver = std::make_unique<tcp::resolver>(ctx);
  touch(c);
  c->resolver->async_resolve(
      c->where.host, c->where.port,
      [h = hold(c), gen = c->generation](const boost::system::error_code& ec,
                                         const tcp::resolver::results_type& results) {
        BSURLConnection* c = h.get();
        if (gen != c->generation || c->finished || c->cancelled) return;
        if (ec) {
          fail(c, kBSNetErrorCannotConnect, "can't find " + c->where.host + ": " + ec.message());
          return;
        }
        touch(c);
        asio::async_connect(c->channel->socket, results,
                            [h2 = h, gen, keep = c->channel](const boost::system::error_code& ec, const tcp::endpoint&) {
                              BSURLConnection* c = h2.get();
                              if (gen != c->generation || c->finished || c->cancelled) return;
                              if (ec) {
                                fail(c, kBSNetErrorCannotConnect, "can't connect: " + ec.message());
                                return;
                              }
                              boost::system::error_code ignored;
                              c->channel->socket.set_option(tcp::no_delay(true), ignored);
                              if (c->where.tls) start_tls(c);
                              else send_request(c);
                            });
      });
}

void send_request(BSURLConnection* c) {
  c->channel_number.store(c->channel->number);
  OVLOG_DEBUG("%s %s on connection %llu%s\n", bs_url_request_copy_method(c->request).c_str(),
              c->url.c_str(), static_cast<unsigned long long>(c->channel->number),
              c->reused ? " (kept)" : "");
  auto out = std::make_unique<outgoing>();
  auto& msg = out->msg;
  std::string method = bs_url_request_copy_method(c->request);
  msg.method_string(method);
  msg.target(c->where.path);
  msg.version(11);
  msg.set(http::field::host, c->where.host_field);
  for (const auto& [name, value] : bs_url_request_copy_headers(c->request)) {
    if (::strcasecmp(name.c_str(), "Host") == 0 || ::strcasecmp(name.c_str(), "Content-Length") == 0 ||
        ::strcasecmp(name.c_str(), "Transfer-Encoding") == 0)
      continue;
    msg.insert(name, value);
  }
  if (const basalt::BSData* body = bs_url_request_get_body(c->request)) {
    out->body = static_cast<const basalt::BSData*>(basalt::bs_retain(body));
    msg.body() = http::span_body<const char>::value_type(
        reinterpret_cast<const char*>(basalt::bs_data_get_bytes(body)),
        basalt::bs_data_get_length(body));
  }
  msg.prepare_payload();
  c->message = std::move(out);
  touch(c);
  http::async_write(c->channel->stream, c->message->msg,
                    [h = hold(c), gen = c->generation, keep = c->channel](const boost::system::error_code& ec, size_t) {
                      BSURLConnection* c = h.get();
                      if (gen != c->generation || c->finished || c->cancelled) return;
                      if (ec) {
                        if (!retry_on_new_channel(c))
                          fail(c, code_for(ec), "sending the request failed: " + ec.message());
                        return;
                      }
                      read_header(c);
                    });
}

void read_header(BSURLConnection* c) {
  c->parser.emplace();
  c->parser->body_limit(bs_url_request_get_max_reply_length(c->request));
  c->parser->header_limit(65536);
  touch(c);
  http::async_read_header(
      c->channel->stream, c->channel->buffer, *c->parser,
      [h = hold(c), gen = c->generation, keep = c->channel](const boost::system::error_code& ec, size_t) {
        BSURLConnection* c = h.get();
        if (gen != c->generation || c->finished || c->cancelled) return;
        if (ec) {
          if (!c->parser->got_some() && c->channel->buffer.size() == 0 && retry_on_new_channel(c))
            return;
          fail(c, code_for(ec), "no reply: " + ec.message());
          return;
        }
        auto& res = c->parser->get();
        unsigned status = res.result_int();
        if (status >= 100 && status < 200) {  // an interim reply: the real one follows
          read_header(c);
          return;
        }
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& f : res)
          fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        BSURLResponse* response =
            bs_url_response_create(bs_url_request_get_url(c->request), status, fields, c->where.tls);
        if (may_call(c) && c->callbacks.response_received != nullptr)
          c->callbacks.response_received(c, response, c->context.info);
        basalt::bs_release(response);
        if (gen != c->generation || c->finished || c->cancelled) return;
        read_body(c);
      });
}

void complete(BSURLConnection* c) {
  c->finished = true;
  ++c->generation;
  stop_timer(c);
  bool keep = c->parser->keep_alive();
  c->parser.reset();
  c->message.reset();
  drop_channel(c, keep);
  if (may_call(c) && c->callbacks.finished != nullptr) c->callbacks.finished(c, c->context.info);
}

void read_body(BSURLConnection* c) {
  if (c->parser->is_done()) {
    complete(c);
    return;
  }
  c->parser->get().body().data = c->chunk;
  c->parser->get().body().size = sizeof c->chunk;
  touch(c);
  http::async_read(c->channel->stream, c->channel->buffer, *c->parser,
                   [h = hold(c), gen = c->generation, keep = c->channel](boost::system::error_code ec, size_t) {
                     BSURLConnection* c = h.get();
                     if (gen != c->generation || c->finished || c->cancelled) return;
                     if (ec == http::error::need_buffer) ec = {};
                     size_t n = sizeof c->chunk - c->parser->get().body().size;
                     if (ec) {
                       fail(c, code_for(ec), "the reply was cut short: " + ec.message());
                       return;
                     }
                     if (n > 0 && may_call(c) && c->callbacks.data_received != nullptr)
                       c->callbacks.data_received(c, c->chunk, n, c->context.info);
                     if (gen != c->generation || c->finished || c->cancelled) return;
                     read_body(c);
                   });
}

void cancel_now(BSURLConnection* c) {
  if (c->cancelled) return;
  c->cancelled = true;
  ++c->generation;
  stop_timer(c);
  if (c->resolver) c->resolver->cancel();
  if (!c->finished) drop_channel(c, false);
}

}  // namespace

BSURLConnection::~BSURLConnection() {
  if (context.release != nullptr) context.release(context.info);
  basalt::bs_release(request);
  basalt::bs_release(binding);
  // Sockets and timers go on their loop's thread.
  if (channel || timer || resolver) {
    basalt::BSRunLoop* rl = loop.load();
    if (rl != nullptr && basalt::bs_runloop_peek_current() != rl) {
      asio::post(basalt::bs_runloop_io_context(rl),
                 [ch = std::move(channel), t = std::move(timer), r = std::move(resolver)] {
                   if (ch) ch->close();
                 });
    } else if (channel) {
      channel->close();
    }
  }
}

BSURLConnection* bs_url_connection_create(BSURLRequest* request,
                                          const BSURLConnectionCallbacks* callbacks,
                                          const BSURLConnectionClientContext* context) {
  if (request == nullptr || callbacks == nullptr) return nullptr;
  BSURLConnectionClientContext ctx{};
  if (context != nullptr) ctx = *context;
  if (ctx.retain != nullptr) ctx.retain(ctx.info);
  return std::make_unique<BSURLConnection>(request, *callbacks, ctx).release();
}

void bs_url_connection_schedule(BSURLConnection* c, basalt::BSRunLoop* rl) {
  if (!c->started.load()) c->loop.store(rl);
}

void bs_url_connection_unschedule(BSURLConnection* c, basalt::BSRunLoop* rl) {
  if (c->loop.load() != rl || rl == nullptr) return;
  if (on_loop(c)) {
    c->quiet = true;
    return;
  }
  asio::post(basalt::bs_runloop_io_context(rl), [h = hold(c)] { h->quiet = true; });
}

void bs_url_connection_start(BSURLConnection* c) {
  if (c->started.exchange(true)) return;
  basalt::BSRunLoop* rl = c->loop.load();
  if (rl == nullptr) {
    if (c->callbacks.failed != nullptr) {
      basalt::BSError* e = bs_net_error_create(kBSNetErrorCancelled, "connection not scheduled");
      c->callbacks.failed(c, e, c->context.info);
      basalt::bs_release(e);
    }
    return;
  }
  asio::post(basalt::bs_runloop_io_context(rl), [h = hold(c)] { begin(h.get()); });
}

void bs_url_connection_cancel(BSURLConnection* c) {
  if (c == nullptr) return;
  if (on_loop(c)) {
    cancel_now(c);
    return;
  }
  basalt::BSRunLoop* rl = c->loop.load();
  if (rl == nullptr) return;
  asio::post(basalt::bs_runloop_io_context(rl), [h = hold(c)] { cancel_now(h.get()); });
}

uint64_t bs_url_connection_get_channel_number(BSURLConnection* c) { return c->channel_number.load(); }

BSConnectionBinding* bs_connection_binding_create() {
  return std::make_unique<BSConnectionBinding>().release();
}

void bs_url_request_set_binding(BSURLRequest* r, BSConnectionBinding* binding) {
  net_request_set_binding(r, binding);
}

}  // namespace ovd::basaltnet
