// A scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port), plain or TLS, for tests of the
// daemon's HTTP clients. Each request it reads takes the next scripted reply (or the default
// one once the script is used up) and is recorded with the number of the connection it came
// on. Replies can be delayed, withheld, cut off mid-body (closing or stalling), sent chunked, or
// followed by a close that the reply did not announce.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovd::testing {

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool silent = false;                 // never answer; the connection stays open
  bool hang_up = false;                // close at once without sending a byte
  std::optional<size_t> drop_after;    // send the head and this many body bytes, then close
  bool hold_after_drop = false;        // with drop_after: stay open instead, sending no more
  bool chunked = false;                // chunked transfer coding, chunk_size bytes per chunk
  size_t chunk_size = 4096;
  bool close_after = false;            // close once the reply is sent, without saying so
};

// A plain reply with the status, body and extra headers.
inline ScriptedReply scripted(int status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

struct ReceivedRequest {
  int connection = 0;  // 1 for the first accepted connection, and so on
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string server_name;  // the TLS server name the client sent, "" for none
  // The header's value (any spelling of the name), "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class HttpScriptServer {
 public:
  struct Tls {
    std::string cert_pem;  // the server's certificate (and any chain after it)
    std::string key_pem;
  };

  HttpScriptServer();
  explicit HttpScriptServer(const Tls& tls);
  ~HttpScriptServer();
  HttpScriptServer(const HttpScriptServer&) = delete;
  HttpScriptServer& operator=(const HttpScriptServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS); host replaces 127.0.0.1 when given.
  std::string url(const std::string& path = "/", const std::string& host = "") const;

  void push(ScriptedReply reply);
  void set_default(ScriptedReply reply);  // initially 200 with an empty body

  std::vector<ReceivedRequest> requests() const;
  size_t request_count() const;
  int connection_count() const;
  // Waits until at least n requests have been read.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovd::testing
