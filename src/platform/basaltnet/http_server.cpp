/*
 * Runs an HTTP/1.x server on a run loop's io_context, with callbacks that tell the client about
 * connections, requests and responses. A server starts from a listening address or one connected
 * socket, does nothing until it is scheduled, and then hands each connection to its client, which
 * must schedule it before any byte is read. A connection handles one request at a time: read the
 * header, deliver the request, feed the body into a read stream, write the response, then read the
 * next header or close. Connection state belongs to the loop, so work that may start elsewhere is
 * posted there. Each pending operation holds a reference to its object, and its handler checks
 * valid before it goes on.
 */
#include "platform/basaltnet/http_server.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/omnivel/log.h"

namespace ovd::basaltnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

enum server_type { kTypeServer, kTypeConnection, kTypeResponse, kTypeCount };

// Registers the three classes together on the first call and returns the stored ids afterwards.
// The entries of kClasses must stand in the order of server_type, since the enum value is the
// index into both tables.
basalt::BSTypeID server_type_id(server_type t) {
  static const basalt::BSRuntimeClass kClasses[kTypeCount] = {
      {0, "BSHTTPServer", nullptr},
      {0, "BSHTTPServerConnection", nullptr},
      {0, "BSHTTPServerResponse", nullptr},
  };
  static const auto ids = [] {
    struct table {
      basalt::BSTypeID id[kTypeCount];
    } t{};
    for (int i = 0; i < kTypeCount; ++i) t.id[i] = basalt::bs_runtime_register_class(&kClasses[i]);
    return t;
  }();
  return ids.id[t];
}

std::atomic<uint64_t> g_connection_numbers{0};

// Size of the buffer for bodies that pass through the parser, which in practice means chunked
// ones.
constexpr size_t kBodyChunk = 64 * 1024;
// The most a body stream holds: a transfer buffer's body then passes in one or two socket reads,
// and a short body is given no more room than it needs.
constexpr size_t kBodyStreamRoom = 256 * 1024;
// Room kept in a connection's socket buffer: the parser reads at most the room there is (and
// at least 512 bytes), so an empty buffer would take a large body half a kilobyte per read.
constexpr size_t kSocketReadRoom = 64 * 1024;

// Refuses null as well as text holding CR or LF, either of which would break the value out of its
// header line.
bool clean_header_text(const char* s) {
  return s != nullptr && std::strpbrk(s, "\r\n") == nullptr;
}

// Holds one reference for a scope. Asynchronous calls here retain the object by hand before they
// start; the handler builds a retained first and then drops that manual reference. In the other
// order the count could reach zero while the handler still uses the object.
template <typename T>
struct retained {
  explicit retained(T* p) : p(p) { basalt::bs_retain(p); }
  retained(const retained& o) : p(o.p) { basalt::bs_retain(p); }
  retained& operator=(const retained&) = delete;
  ~retained() { basalt::bs_release(p); }
  T* p;
};

}  // namespace

struct BSHTTPServerResponse final : basalt::BSObject {
  explicit BSHTTPServerResponse(long s) : BSObject(server_type_id(kTypeResponse)), status(s) {}
  ~BSHTTPServerResponse() override { basalt::bs_release(body); }
  std::string description() const override { return "<server response>"; }
  long status;
  std::vector<std::pair<std::string, std::string>> headers;
  const basalt::BSData* body = nullptr;
  bool close = false;
};

struct BSHTTPServerConnection final : basalt::BSObject {
  BSHTTPServerConnection(BSHTTPServer* s, tcp::socket sock)
      : BSObject(server_type_id(kTypeConnection)), server(s), socket(std::move(sock)) {
    buffer.reserve(kSocketReadRoom);
  }
  ~BSHTTPServerConnection() override {
    basalt::bs_release(current);
    basalt::bs_release(body);
  }
  std::string description() const override { return "<server connection>"; }

  BSHTTPServer* server;  // not retained: the server outlives its connections' callbacks
  // The counter is raised before it is read, so numbers start at 1 and 0 is left for a null
  // connection.
  const uint64_t number = ++g_connection_numbers;
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::vector<uint8_t> chunk;  // made for the first body that the parser reads (chunked ones)
  // Together with pending_length this marks the unread part of chunk. The next read_body
  // overwrites chunk, so it may start only once pending_length is 0.
  size_t pending_offset = 0;  // bytes of chunk read from the socket but not yet taken by body
  size_t pending_length = 0;
  BSHTTPServerConnectionCallbacks callbacks{};
  BSHTTPServerConnectionContext context{};
  bool has_client = false;
  // Goes from true to false once, in invalidate_on_loop. It is atomic because
  // bs_http_server_connection_is_valid may be asked from another thread.
  std::atomic<bool> valid{true};
  bool scheduled = false;
  BSHTTPServerRequest* current = nullptr;  // retained while it waits for its response
  BSReadStream* body = nullptr;            // its body stream, retained
  // A body framed by its length is read from the socket straight into its stream, past the
  // parser: this many of its bytes are still to come.
  bool direct = false;
  // Counts down from Content-Length as bytes reach the stream; 0 means that the body is complete.
  uint64_t direct_remaining = 0;
  bool body_done = false;     // the whole body reached the stream (or it failed)
  bool body_waiting = false;  // the stream was full; the space callback resumes reading
  // Set when a response is accepted for writing, so a second one for the same request is refused.
  bool responded = false;
  bool keep_alive = true;
};

struct BSHTTPServer final : basalt::BSObject {
  BSHTTPServer(const BSHTTPServerCallbacks& cb, void* ctx)
      : BSObject(server_type_id(kTypeServer)), callbacks(cb), context(ctx) {}
  ~BSHTTPServer() override = default;
  std::string description() const override { return "<http server>"; }
  const BSHTTPServerCallbacks callbacks;
  void* const context;
  // Nothing runs this context; it serves to open the sockets before the run loop is known.
  // bs_http_server_schedule moves them to the real one.
  std::unique_ptr<asio::io_context> own_io;  // holds sockets made before scheduling
  std::unique_ptr<tcp::acceptor> acceptor;
  std::optional<tcp::socket> single;  // a server over one connected socket
  // Set once the server is on its loop; handoff orders that with an invalidation made from
  // another thread before it.
  std::mutex handoff;
  // Null until the server is scheduled. It decides whether an invalidation runs in place or is
  // posted.
  std::atomic<asio::io_context*> io{nullptr};
  uint16_t port = 0;
  std::atomic<bool> valid{true};
  std::set<BSHTTPServerConnection*> connections;  // each retained; used on the loop only
};

namespace {

void read_next_request(BSHTTPServerConnection* c);
void read_body(BSHTTPServerConnection* c);
void read_body_direct(BSHTTPServerConnection* c);
void fail_body(BSHTTPServerConnection* c, const boost::system::error_code& ec);
void invalidate_on_loop(BSHTTPServerConnection* c);

// Tells the client's context that it is no longer needed, then clears the callbacks, so that no
// later event can reach a released context.
void client_release(BSHTTPServerConnection* c) {
  if (c->has_client && c->context.release != nullptr) c->context.release(c->context.info);
  c->has_client = false;
  c->callbacks = {};
  c->context = {};
}

void report_error(BSHTTPServerConnection* c, const boost::system::error_code& ec) {
  if (!c->has_client || c->callbacks.error == nullptr) return;
  basalt::BSError* e = bs_net_error_create(kBSNetErrorConnectionLost, ec.message().c_str());
  c->callbacks.error(c, e, c->context.info);
  basalt::bs_release(e);
}

// Closes the stream's writing side once, as complete or as failed. Later calls do nothing, so
// several paths may report the end of the same body.
void end_body(BSHTTPServerConnection* c, bool failed) {
  if (c->body_done) return;
  c->body_done = true;
  if (c->body == nullptr) return;
  if (failed) {
    bs_read_stream_fail(c->body, nullptr);
  } else {
    bs_read_stream_end(c->body);
  }
}

// Hands buffered body bytes to the stream; false while the stream is full.
bool flush_pending(BSHTTPServerConnection* c) {
  while (c->pending_length > 0) {
    if (bs_read_stream_is_closed(c->body)) {
      // The reader gave up: the rest of the body is not wanted.
      c->pending_length = 0;
      return true;
    }
    const size_t n =
        bs_read_stream_write(c->body, c->chunk.data() + c->pending_offset, c->pending_length);
    // The stream took nothing and is still full. The offsets keep their place, and body_space
    // calls again from there.
    if (n == 0) return false;
    c->pending_offset += n;
    c->pending_length -= n;
  }
  return true;
}

void body_space(void* info) {
  auto* c = static_cast<BSHTTPServerConnection*>(info);
  // info is a plain pointer, so a reference is taken before posting to keep the connection alive
  // until the loop runs the work.
  basalt::bs_retain(c);
  asio::post(c->socket.get_executor(), [c] {
    retained<BSHTTPServerConnection> hold(c);
    basalt::bs_release(c);
    // The callback can fire when nobody waits for space, or more than once before the loop gets
    // here. Clearing the flag lets one of them resume reading, so two reads can't run side by
    // side.
    if (!c->body_waiting || !c->valid.load()) return;
    c->body_waiting = false;
    if (c->direct) {
      read_body_direct(c);
      return;
    }
    // The old bytes have to leave chunk before another read. If they fill the stream again, the
    // wait starts over.
    if (!flush_pending(c)) {
      c->body_waiting = true;
      return;
    }
    // The parser may have finished while its last bytes were still waiting for room, so the body's
    // end is reported here.
    if (c->parser && c->parser->is_done()) {
      end_body(c, false);
    } else {
      read_body(c);
    }
  });
}

void read_body(BSHTTPServerConnection* c) {
  // With body_done left false, the response to this request will close the connection instead of
  // keeping it.
  if (bs_read_stream_is_closed(c->body)) return;  // nobody reads: stop taking the socket's bytes
  if (c->chunk.empty()) c->chunk.resize(kBodyChunk);
  auto& b = c->parser->get().body();
  b.data = c->chunk.data();
  b.size = c->chunk.size();
  basalt::bs_retain(c);
  http::async_read_some(
      c->socket, c->buffer, *c->parser, [c](const boost::system::error_code& ec, size_t) {
        retained<BSHTTPServerConnection> hold(c);
        basalt::bs_release(c);
        if (!c->valid.load()) return;
        // need_buffer means that chunk is full while the body goes on, which is the normal case
        // for a large body and not a failure.
        if (ec && ec != http::error::need_buffer) {
          fail_body(c, ec);
          return;
        }
        c->pending_offset = 0;
        // The parser lowers size to the space it left unused. If 65000 of the 65536 bytes remain
        // free, 536 were read and wait to be flushed.
        c->pending_length = c->chunk.size() - c->parser->get().body().size;
        if (!flush_pending(c)) {
          c->body_waiting = true;
          return;
        }
        if (c->parser->is_done()) {
          end_body(c, false);
          return;
        }
        read_body(c);
      });
}

// The error is reported before the invalidation, because that removes the client and its error
// callback.
void fail_body(BSHTTPServerConnection* c, const boost::system::error_code& ec) {
  end_body(c, true);
  report_error(c, ec);
  invalidate_on_loop(c);
}

void read_body_direct(BSHTTPServerConnection* c) {
  BSReadStream* s = c->body;
  // What the header's read brought along first.
  while (c->direct_remaining > 0 && c->buffer.size() > 0) {
    if (bs_read_stream_is_closed(s)) return;  // nobody reads: stop taking the socket's bytes
    // The buffer may also hold the start of the next request. With 300 bytes buffered and 100 of
    // the body to come, 100 are taken and 200 stay for the next header read.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(c->buffer.size(), c->direct_remaining));
    const size_t n = bs_read_stream_write(s, c->buffer.cdata().data(), want);
    if (n == 0) {
      // Nothing was written: an open stream is full and will call body_space, while a closed one
      // has no reader and reading stops for good.
      c->body_waiting = !bs_read_stream_is_closed(s);
      return;
    }
    c->buffer.consume(n);
    c->direct_remaining -= n;
  }
  if (c->direct_remaining == 0) {
    end_body(c, false);
    return;
  }
  uint8_t* where = nullptr;
  const size_t room = bs_read_stream_prepare(s, &where);
  if (room == 0) {
    c->body_waiting = !bs_read_stream_is_closed(s);
    return;
  }
  // Reading no more than the rest of the body leaves the bytes of a following request in the
  // socket. For a body of 1000 bytes with 300 already handed over, at most 700 are asked for.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(room, c->direct_remaining));
  basalt::bs_retain(c);
  basalt::bs_retain(s);  // the lent region lives as long as its stream
  c->socket.async_read_some(
      asio::buffer(where, want), [c, s](const boost::system::error_code& ec, size_t n) {
        retained<BSHTTPServerConnection> hold(c);
        retained<BSReadStream> hold_stream(s);
        basalt::bs_release(c);
        basalt::bs_release(s);
        // Every prepare is matched by a commit, with 0 on an error, and this comes before the
        // valid check so that the lent region is given back even on an invalidated connection.
        bs_read_stream_commit(s, ec ? 0 : n);
        if (!c->valid.load()) return;
        if (ec) {
          fail_body(c, ec);
          return;
        }
        c->direct_remaining -= n;
        read_body_direct(c);
      });
}

// Turns the parsed header into a request object, sets up its body stream and tells the client. The
// per-request fields are all reset here, and current and body are overwritten without a release,
// so finish_request must have cleared them.
void deliver_request(BSHTTPServerConnection* c) {
  auto& head = c->parser->get();
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : head.base()) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::string target(head.target());
  const size_t q = target.find('?');
  // The client gets the path without its query: "/a/b?x=1" becomes "/a/b".
  if (q != std::string::npos) target.resize(q);
  c->current = bs_http_server_request_create(std::string(head.method_string()).c_str(),
                                             target.c_str(), fields);
  c->keep_alive = head.keep_alive();
  c->responded = false;
  c->body_done = false;
  c->body_waiting = false;
  c->pending_length = 0;
  const auto length = c->parser->content_length();
  // The parser is bypassed when it has no chunk framing to undo and the length is known. Chunked
  // bodies go on through read_body.
  c->direct = !c->parser->is_done() && !c->parser->chunked() && length.has_value();
  c->direct_remaining = c->direct ? *length : 0;
  c->body = bs_read_stream_create(
      c->direct ? static_cast<size_t>(std::min<uint64_t>(*length, kBodyStreamRoom)) : 0);
  bs_read_stream_set_space_callback(c->body, body_space, c);
  // A request without a body has its stream ended before the callback, so a response queued from
  // inside the callback already finds body_done set and can keep the connection open.
  if (c->parser->is_done()) end_body(c, false);
  if (c->has_client && c->callbacks.request_received != nullptr)
    c->callbacks.request_received(c, c->current, c->context.info);
  if (!c->valid.load() || c->body_done) return;
  if (c->direct) {
    read_body_direct(c);
  } else {
    read_body(c);
  }
}

void read_next_request(BSHTTPServerConnection* c) {
  if (!c->valid.load()) return;
  // A Beast parser handles a single message, so each request gets a new one. The socket buffer is
  // kept, since it may already hold the beginning of this request.
  c->parser.emplace();
  c->parser->header_limit(static_cast<uint32_t>(kBSHTTPServerMaxHeaderSize));
  // The reader of the body stream decides how much it takes (and an empty limit is not
  // understood as none by every library version).
  c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  basalt::bs_retain(c);
  http::async_read_header(c->socket, c->buffer, *c->parser,
                          [c](const boost::system::error_code& ec, size_t) {
                            retained<BSHTTPServerConnection> hold(c);
                            basalt::bs_release(c);
                            if (!c->valid.load()) return;
                            if (ec) {
                              // The peer closing between two requests is the ordinary end of a
                              // connection and is not reported as an error.
                              if (ec != http::error::end_of_stream && ec != asio::error::eof)
                                report_error(c, ec);
                              invalidate_on_loop(c);
                              return;
                            }
                            deliver_request(c);
                          });
}

// Detaches the request and its stream from the connection before request_done runs, so the
// callback finds no current request. The request itself is released after the callback has used
// it.
void finish_request(BSHTTPServerConnection* c) {
  BSHTTPServerRequest* done = c->current;
  c->current = nullptr;
  BSReadStream* body = c->body;
  c->body = nullptr;
  if (body != nullptr) {
    bs_read_stream_set_space_callback(body, nullptr, nullptr);
    // A reader still holding the stream learns that the rest won't come, instead of waiting for
    // it.
    if (!c->body_done) bs_read_stream_fail(body, nullptr);
    basalt::bs_release(body);
  }
  if (c->has_client && c->callbacks.request_done != nullptr && done != nullptr)
    c->callbacks.request_done(c, done, c->context.info);
  basalt::bs_release(done);
}

void invalidate_on_loop(BSHTTPServerConnection* c) {
  // The exchange lets the first caller alone do the teardown, including when a read and a write
  // fail one after the other.
  if (!c->valid.exchange(false)) return;
  // Removing the connection from the server's set below may drop the last other reference, so one
  // is held until the function returns.
  retained<BSHTTPServerConnection> hold(c);
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  // Closing the socket makes its pending operations finish with an error; their handlers then see
  // valid as false and return.
  c->socket.close(ignored);
  if (c->body != nullptr && !c->body_done) end_body(c, true);
  if (c->body != nullptr) bs_read_stream_set_space_callback(c->body, nullptr, nullptr);
  if (c->has_client && c->callbacks.invalidated != nullptr)
    c->callbacks.invalidated(c, c->context.info);
  // Must follow the invalidated callback, which still needs the client's context.
  client_release(c);
  BSHTTPServer* s = c->server;
  // The erase tells whether the set still held its reference. It is released only after
  // connection_ended has been given the connection.
  if (s != nullptr && s->connections.erase(c) > 0) {
    if (s->callbacks.connection_ended != nullptr) s->callbacks.connection_ended(s, c, s->context);
    basalt::bs_release(c);
  }
}

void start_connection(BSHTTPServer* s, tcp::socket sock) {
  // Replies are small and each ends an exchange: none waits for an acknowledgement first.
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto* c = new BSHTTPServerConnection(s, std::move(sock));
  s->connections.insert(c);  // the set's reference
  // The client is expected to set its callbacks and schedule the connection, here or later; no
  // reading starts before that.
  if (s->callbacks.accepted_connection != nullptr) s->callbacks.accepted_connection(s, c, s->context);
}

void accept_next(BSHTTPServer* s) {
  if (!s->valid || !s->acceptor) return;
  basalt::bs_retain(s);
  s->acceptor->async_accept([s](const boost::system::error_code& ec, tcp::socket sock) {
    retained<BSHTTPServer> hold(s);
    basalt::bs_release(s);
    if (!s->valid) return;
    if (ec) {
      // Closing the acceptor cancels the pending accept with this code, which ends the chain of
      // accepts.
      if (ec == asio::error::operation_aborted) return;
      if (s->callbacks.error != nullptr) {
        basalt::BSError* e = bs_net_error_create(kBSNetErrorConnectionLost, ec.message().c_str());
        s->callbacks.error(s, e, s->context);
        basalt::bs_release(e);
      }
    } else {
      start_connection(s, std::move(sock));
    }
    accept_next(s);
  });
}

}  // namespace

BSHTTPServer* bs_http_server_create_service(const char* address, uint16_t port,
                                            const BSHTTPServerCallbacks* callbacks, void* context) {
  if (callbacks == nullptr) return nullptr;
  boost::system::error_code ec;
  const asio::ip::address addr =
      asio::ip::make_address(address != nullptr ? address : "127.0.0.1", ec);
  if (ec) return nullptr;
  auto s = std::make_unique<BSHTTPServer>(*callbacks, context);
  s->own_io = std::make_unique<asio::io_context>();
  s->acceptor = std::make_unique<tcp::acceptor>(*s->own_io);
  const tcp::endpoint where(addr, port);
  s->acceptor->open(where.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure for the log
  // line below.
  if (!ec) s->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor->bind(where, ec);
  if (!ec) s->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    OVLOG_ERR("can't listen on %s:%u: %s\n", address != nullptr ? address : "127.0.0.1",
              static_cast<unsigned>(port), ec.message().c_str());
    return nullptr;
  }
  // Asked from the socket because a port of 0 lets the system choose; bs_http_server_get_port then
  // returns the real number.
  s->port = s->acceptor->local_endpoint(ec).port();
  return s.release();
}

BSHTTPServer* bs_http_server_create_with_socket(int fd, const BSHTTPServerCallbacks* callbacks,
                                                void* context) {
  if (callbacks == nullptr || fd < 0) return nullptr;
  auto s = std::make_unique<BSHTTPServer>(*callbacks, context);
  s->own_io = std::make_unique<asio::io_context>();
  boost::system::error_code ec;
  s->single.emplace(*s->own_io);
  s->single->assign(tcp::v4(), fd, ec);
  if (ec) return nullptr;
  return s.release();
}

void bs_http_server_schedule(BSHTTPServer* s, basalt::BSRunLoop* rl) {
  if (s == nullptr || rl == nullptr) return;
  asio::io_context& io = basalt::bs_runloop_io_context(rl);
  basalt::bs_retain(s);
  asio::post(io, [s, &io] {
    retained<BSHTTPServer> hold(s);
    basalt::bs_release(s);
    std::lock_guard<std::mutex> g(s->handoff);
    // A server invalidated before this work ran stays off the loop, and scheduling it a second
    // time has no effect.
    if (!s->valid || s->io != nullptr) return;
    s->io = &io;
    boost::system::error_code ec;
    if (s->acceptor) {
      // Move the listening socket onto the loop's io_context.
      auto moved = std::make_unique<tcp::acceptor>(io);
      // release takes the native socket away from own_io without closing it, so the new object can
      // adopt it on the loop.
      const auto native = s->acceptor->release(ec);
      if (!ec) moved->assign(tcp::v4(), native, ec);
      s->acceptor = std::move(moved);
      accept_next(s);
    } else if (s->single) {
      tcp::socket sock(io);
      const auto native = s->single->release(ec);
      if (!ec) sock.assign(tcp::v4(), native, ec);
      s->single.reset();
      if (!ec) start_connection(s, std::move(sock));
    }
  });
}

uint16_t bs_http_server_get_port(const BSHTTPServer* s) { return s != nullptr ? s->port : 0; }

// May be called from any thread while the caller holds a reference. On a scheduled server the work
// is posted, so it can finish after this function has returned.
void bs_http_server_invalidate(BSHTTPServer* s) {
  if (s == nullptr) return;
  auto work = [s] {
    retained<BSHTTPServer> hold(s);
    basalt::bs_release(s);
    if (!s->valid) return;
    s->valid = false;
    boost::system::error_code ignored;
    if (s->acceptor) s->acceptor->close(ignored);
    // Works on a copy because invalidate_on_loop erases from s->connections, which would upset a
    // loop over the set itself.
    const std::set<BSHTTPServerConnection*> all = s->connections;
    for (BSHTTPServerConnection* c : all) invalidate_on_loop(c);
    // Comes last, after connection_ended has been reported for the connections that were open.
    if (s->callbacks.invalidated != nullptr) s->callbacks.invalidated(s, s->context);
  };
  basalt::bs_retain(s);
  // Either io is already set and the work goes to the loop, or the server is made invalid under
  // the lock and the posted schedule finds it so.
  std::unique_lock<std::mutex> g(s->handoff);
  if (asio::io_context* io = s->io.load()) {
    g.unlock();
    asio::post(*io, work);
  } else {
    // Not on a loop yet: nothing else touches the server, and a schedule still to come finds
    // it invalid.
    work();
  }
}

void bs_http_server_connection_set_client(BSHTTPServerConnection* c,
                                          const BSHTTPServerConnectionCallbacks* callbacks,
                                          const BSHTTPServerConnectionContext* context) {
  if (c == nullptr) return;
  // The former client is released first, so passing null callbacks simply removes it.
  client_release(c);
  if (callbacks == nullptr) return;
  c->callbacks = *callbacks;
  if (context != nullptr) {
    c->context = *context;
    if (c->context.retain != nullptr) c->context.retain(c->context.info);
  }
  c->has_client = true;
}

void bs_http_server_connection_schedule(BSHTTPServerConnection* c, basalt::BSRunLoop*) {
  // A connection lives on its server's loop, where it was accepted.
  if (c == nullptr || c->scheduled) return;
  // Guards against a second call, which would start another header read on the same socket and
  // parser.
  c->scheduled = true;
  read_next_request(c);
}

void bs_http_server_connection_invalidate(BSHTTPServerConnection* c) {
  if (c == nullptr) return;
  basalt::bs_retain(c);
  // Posted even when called on the loop, so a callback that invalidates its own connection returns
  // before the teardown begins.
  asio::post(c->socket.get_executor(), [c] {
    invalidate_on_loop(c);
    basalt::bs_release(c);
  });
}

bool bs_http_server_connection_is_valid(const BSHTTPServerConnection* c) {
  return c != nullptr && c->valid.load();
}

uint64_t bs_http_server_connection_get_number(const BSHTTPServerConnection* c) {
  return c != nullptr ? c->number : 0;
}

BSReadStream* bs_http_server_connection_copy_body_stream(BSHTTPServerConnection* c,
                                                         const BSHTTPServerRequest* request) {
  // Requests are compared by identity, so the stream is available only for the request now being
  // handled. Once it is finished the answer is null. The caller releases the stream.
  if (c == nullptr || request == nullptr || c->current != request || c->body == nullptr)
    return nullptr;
  basalt::bs_retain(c->body);
  return c->body;
}

BSHTTPServerResponse* bs_http_server_response_create(long status) {
  return new BSHTTPServerResponse(status);
}

int bs_http_server_response_set_header(BSHTTPServerResponse* r, const char* name,
                                       const char* value) {
  if (r == nullptr || !clean_header_text(name) || !clean_header_text(value) || *name == '\0')
    return EINVAL;
  for (auto& h : r->headers) {
    // Replaces the value of a name already present in any spelling and keeps the first spelling.
    if (strcasecmp(h.first.c_str(), name) == 0) {
      h.second = value;
      return 0;
    }
  }
  r->headers.emplace_back(name, value);
  return 0;
}

void bs_http_server_response_set_body(BSHTTPServerResponse* r, const basalt::BSData* body) {
  if (r == nullptr) return;
  // Retained before the old body is released, so that setting the same data again doesn't destroy
  // it.
  basalt::bs_retain(body);
  basalt::bs_release(r->body);
  r->body = body;
}

void bs_http_server_response_set_close(BSHTTPServerResponse* r) {
  if (r != nullptr) r->close = true;
}

int bs_http_server_connection_enqueue_response(BSHTTPServerConnection* c,
                                               const BSHTTPServerRequest* request,
                                               BSHTTPServerResponse* response) {
  // Refuses a response for anything but the current, unanswered request, so a late answer can't be
  // sent in reply to the next one.
  if (c == nullptr || response == nullptr || !c->valid.load() || c->current != request ||
      request == nullptr || c->responded)
    return -1;
  c->responded = true;
  // The message must outlive the asynchronous write, so the handler shares ownership of it. Body
  // and headers are copied in, which leaves the caller free to release the response at once.
  auto msg = std::make_shared<http::response<http::vector_body<uint8_t>>>();
  msg->version(11);
  msg->result(static_cast<unsigned>(response->status));
  for (const auto& h : response->headers) msg->set(h.first, h.second);
  if (response->body != nullptr) {
    const uint8_t* bytes = basalt::bs_data_get_bytes(response->body);
    msg->body().assign(bytes, bytes + basalt::bs_data_get_length(response->body));
  }
  // An unread body would be taken for the next request: close instead.
  const bool keep = c->keep_alive && !response->close && c->body_done;
  msg->keep_alive(keep);
  // Sets the Content-Length from the body, so it has to follow the body's assignment; it also
  // replaces a length given among the headers.
  msg->prepare_payload();
  basalt::bs_retain(c);
  http::async_write(c->socket, *msg, [c, msg, keep](const boost::system::error_code& ec, size_t) {
    retained<BSHTTPServerConnection> hold(c);
    basalt::bs_release(c);
    if (!c->valid.load()) return;
    BSHTTPServerRequest* req = c->current;
    if (c->has_client && c->callbacks.response_done != nullptr && req != nullptr)
      c->callbacks.response_done(c, req, c->context.info);
    finish_request(c);
    if (ec) {
      report_error(c, ec);
      invalidate_on_loop(c);
      return;
    }
    if (!keep) {
      invalidate_on_loop(c);
      return;
    }
    // Reached with body_done set, so no body read is pending, and after finish_request has cleared
    // the fields that deliver_request fills again.
    read_next_request(c);
  });
  return 0;
}

}  // namespace ovd::basaltnet
