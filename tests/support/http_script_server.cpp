/*
 * Serves scripted replies from one background thread that runs an io_context. A session loops
 * through read, on_request and send; on_request hands the request to Impl::next, which records it
 * and picks the reply in one step. Test threads share the script, the fallback and the records
 * with that thread under Impl::mu, while sessions and their sockets are left to the server thread
 * once it runs. The destructor therefore posts the shutdown to that thread and joins it.
 */
#include "support/http_script_server.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ovd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Returns the first match when a header is repeated. An empty result can also mean a header with
// an empty value; has_header tells the two apart.
std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return {};
}

bool ReceivedRequest::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

namespace {

// Lets plain and TLS sessions, which are different template instances, sit in one list and be
// closed alike.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void close() = 0;
};

// Returns the head and puts the encoded body in body_out, apart from it, so that send() can cut
// the body and leave the head whole.
std::string reply_bytes(const ScriptedReply& r, std::string* body_out) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\n";
  bool has_length = false;
  for (const auto& [n, v] : r.headers) {
    head += n + ": " + v + "\r\n";
    // A scripted Content-Length replaces the computed one, so a test can announce a length that
    // differs from the body.
    if (::strcasecmp(n.c_str(), "Content-Length") == 0) has_length = true;
  }
  std::string body;
  if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    // A chunk size of 0 is raised to 1, or the loop below would not advance.
    size_t step = r.chunk_size == 0 ? 1 : r.chunk_size;
    for (size_t i = 0; i < r.body.size(); i += step) {
      std::string part = r.body.substr(i, step);
      char size[32];
      // Chunk sizes are hexadecimal: a full 4096-byte chunk starts with "1000". The body "hello"
      // in chunks of 2 becomes chunks of 2, 2 and 1 bytes and then the closing "0" chunk; an empty
      // body is that closing chunk alone.
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      body += size + part + "\r\n";
    }
    body += "0\r\n\r\n";
  } else {
    if (!has_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    body = r.body;
  }
  head += "\r\n";
  *body_out = std::move(body);
  return head;
}

}  // namespace

struct HttpScriptServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  std::thread thread;

  // Guards script, fallback, received and connections. It is mutable, like cv, so that the const
  // accessors can lock and wait.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<ScriptedReply> script;
  ScriptedReply fallback;
  std::vector<ReceivedRequest> received;
  int connections = 0;

  // Keeps a session alive while no asynchronous operation refers to it, as with a silent reply.
  // Closed sessions stay in the list until the server stops.
  std::vector<std::shared_ptr<SessionBase>> sessions;  // server thread only

  ScriptedReply next(ReceivedRequest req) {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the reply is sent, so a test woken by wait_for_requests may run before the
    // client has its answer.
    received.push_back(std::move(req));
    cv.notify_all();
    // The fallback is copied and stays in place, while a scripted reply is used up.
    if (script.empty()) return fallback;
    ScriptedReply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  int accepted() {
    std::lock_guard<std::mutex> lock(mu);
    return ++connections;
  }

  uint16_t port = 0;

  void listen();
  void accept();
};

namespace {

// One accepted connection. Every pending handler holds a shared_ptr to the session, so the stream
// and its buffers outlive the operation. The extra constructor arguments go to the stream: a
// socket, and for TLS the context as well.
template <typename Stream>
struct Session : SessionBase, std::enable_shared_from_this<Session<Stream>> {
  template <typename... Args>
  Session(HttpScriptServer::Impl* s, int n, Args&&... args)
      : srv(s), number(n), stream(std::forward<Args>(args)...), timer(s->ioc) {}

  HttpScriptServer::Impl* srv;
  int number;
  Stream stream;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::string server_name;
  std::string head, body;
  ScriptedReply reply;
  bool closed = false;

  void close() override {
    // Closing cancels pending operations, whose handlers then arrive with an error and call
    // close() again; the flag makes that harmless.
    if (closed) return;
    closed = true;
    timer.cancel();
    boost::system::error_code ignored;
    // Works on the TCP socket below any TLS layer, so a TLS client sees the connection end without
    // a close_notify.
    auto& s = beast::get_lowest_layer(stream);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  void start() {
    // Resolved at compile time, since a plain socket has no async_handshake to call.
    if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
      stream.async_handshake(ssl::stream_base::server,
                             [self = this->shared_from_this()](const boost::system::error_code& ec) {
                               if (ec) return self->close();
                               const char* name = ::SSL_get_servername(self->stream.native_handle(),
                                                                       TLSEXT_NAMETYPE_host_name);
                               if (name != nullptr) self->server_name = name;
                               self->read();
                             });
    } else {
      read();
    }
  }

  void read() {
    if (closed) return;
    // A parser handles a single message, so each request gets a new one. The buffer is kept,
    // because it may already hold the start of the next request.
    parser.emplace();
    // Raises Beast's default limit of 1 MiB for request bodies to 64 MiB.
    parser->body_limit(64u << 20);
    http::async_read(stream, buffer, *parser,
                     [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                       self->on_request(ec);
                     });
  }

  void on_request(const boost::system::error_code& ec) {
    // A client that closes its idle connection ends up here too, as an end-of-stream error.
    if (ec || closed) return close();
    auto& msg = parser->get();
    ReceivedRequest req;
    req.connection = number;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    req.server_name = server_name;
    bool keep = msg.keep_alive();
    reply = srv->next(std::move(req));
    // The client asked for the connection to end, or speaks HTTP/1.0 without keep-alive, so it is
    // closed after the reply whatever the script says.
    if (!keep) reply.close_after = true;
    // Tested first, so silent wins over hang_up, and neither waits for the delay. The request has
    // been recorded in both cases.
    if (reply.silent) return;  // held open until the server stops
    if (reply.hang_up) return close();
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      timer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->send();
      });
    } else {
      send();
    }
  }

  void send() {
    // The timer's handler may already be queued with success when the session is closed, so
    // cancelling the timer is not enough.
    if (closed) return;
    head = reply_bytes(reply, &body);
    bool drop = reply.drop_after.has_value();
    // The head still announces the full length: a 10-byte body with drop_after 4 sends
    // Content-Length 10 and 4 bytes. For a chunked reply the count includes the chunk size lines.
    // A value beyond the body cuts nothing but still counts as a drop.
    if (drop) body.resize(std::min(body.size(), *reply.drop_after));
    head += body;
    // The buffer refers to head without copying it, which is why head is a member and not a local.
    asio::async_write(stream, asio::buffer(head),
                      [self = this->shared_from_this(), drop](const boost::system::error_code& ec, size_t) {
                        if (ec || (drop && !self->reply.hold_after_drop) || self->reply.close_after)
                          return self->close();
                        // After a held drop nothing more is read or written; the entry in sessions
                        // keeps the socket open.
                        if (!drop) self->read();
                      });
  }
};

}  // namespace

void HttpScriptServer::Impl::accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // Closing the acceptor lands here and ends the accept loop.
    if (ec) return;
    // Numbered before any TLS handshake, so a connection whose handshake fails is counted as well.
    int n = accepted();
    if (tls) {
      auto s = std::make_shared<Session<ssl::stream<tcp::socket>>>(this, n, std::move(socket), *tls);
      sessions.push_back(s);
      s->start();
    } else {
      auto s = std::make_shared<Session<tcp::socket>>(this, n, std::move(socket));
      sessions.push_back(s);
      s->start();
    }
    accept();
  });
}

void HttpScriptServer::Impl::listen() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  // Binding to port 0 lets the system choose, so the real port is read back. It is stored before
  // the thread starts and not changed later, so port() needs no lock.
  port = acceptor.local_endpoint().port();
  // Queued before run(), which returns at once when it has no work.
  accept();
  thread = std::thread([this] { ioc.run(); });
}

HttpScriptServer::HttpScriptServer() : impl_(std::make_unique<Impl>()) { impl_->listen(); }

HttpScriptServer::HttpScriptServer(const Tls& tls) : impl_(std::make_unique<Impl>()) {
  // The context has to be complete before listen(), since accept() looks at tls to choose the
  // session type.
  impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(tls.cert_pem));
  impl_->tls->use_private_key(asio::buffer(tls.key_pem), ssl::context::pem);
  impl_->listen();
}

HttpScriptServer::~HttpScriptServer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& s : impl->sessions) s->close();
    impl->sessions.clear();
    // Makes run() return even if handlers are still queued. The join below keeps impl alive for as
    // long as this raw pointer is used.
    impl->ioc.stop();
  });
  impl_->thread.join();
}

uint16_t HttpScriptServer::port() const { return impl_->port; }

std::string HttpScriptServer::url(const std::string& path, const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + (host.empty() ? "127.0.0.1" : host) +
         ":" + std::to_string(port()) + path;
}

void HttpScriptServer::push(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void HttpScriptServer::set_default(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

std::vector<ReceivedRequest> HttpScriptServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}

size_t HttpScriptServer::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received.size();
}

int HttpScriptServer::connection_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

bool HttpScriptServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts the requests since the server started, not since this call, and gives false when the
  // limit passes first.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

}  // namespace ovd::testing
