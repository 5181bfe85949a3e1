#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basaltnet/http_message.h"
#include "platform/basaltnet/url_connection.h"
#include "port/runloop_thread.h"
#include "support/http_script_server.h"
#include "support/wait.h"

namespace ovd::basaltnet {
namespace {

using testing::HttpScriptServer;
using testing::ScriptedReply;

basalt::BSRunLoop* test_loop() {
  static basalt::BSRunLoop* rl = create_runloop_thread("net-test");
  return rl;
}

// What a connection's callbacks saw, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  std::string body;
  long status = 0;
  long error = 0;
  bool done = false;

  bool wait_done() {
    return testing::wait_until([this] {
      std::lock_guard<std::mutex> lock(mu);
      return done;
    });
  }
};

Recorder* rec(const void* info) { return static_cast<Recorder*>(const_cast<void*>(info)); }

const BSURLConnectionCallbacks kRecord{
    0,
    [](BSURLConnection*, BSURLResponse* r, const void* info) {
      std::lock_guard<std::mutex> lock(rec(info)->mu);
      rec(info)->events.push_back("response");
      rec(info)->status = bs_url_response_get_status_code(r);
    },
    [](BSURLConnection*, const uint8_t* bytes, size_t n, const void* info) {
      std::lock_guard<std::mutex> lock(rec(info)->mu);
      if (rec(info)->events.empty() || rec(info)->events.back() != "data")
        rec(info)->events.push_back("data");
      rec(info)->body.append(reinterpret_cast<const char*>(bytes), n);
    },
    [](BSURLConnection*, const void* info) {
      std::lock_guard<std::mutex> lock(rec(info)->mu);
      rec(info)->events.push_back("finished");
      rec(info)->done = true;
    },
    [](BSURLConnection*, basalt::BSError* e, const void* info) {
      std::lock_guard<std::mutex> lock(rec(info)->mu);
      rec(info)->events.push_back("failed");
      rec(info)->error = basalt::bs_error_get_code(e);
      rec(info)->done = true;
    },
};

BSURLRequest* new_request(const std::string& url, double timeout = 30.0) {
  basalt::BSString* text = basalt::bs_string_create_with_cstring(nullptr, url.c_str());
  basalt::BSURL* u = basalt::bs_url_create_with_string(nullptr, text, nullptr);
  BSURLRequest* r = bs_url_request_create_mutable(u, timeout);
  basalt::bs_release(u);
  basalt::bs_release(text);
  return r;
}

// Runs the request on the test loop until its last callback.
void run(BSURLRequest* r, Recorder* out) {
  BSURLConnectionClientContext ctx{0, out, nullptr, nullptr, nullptr};
  BSURLConnection* c = bs_url_connection_create(r, &kRecord, &ctx);
  ASSERT_NE(c, nullptr);
  bs_url_connection_schedule(c, test_loop());
  bs_url_connection_start(c);
  EXPECT_TRUE(out->wait_done());
  bs_url_connection_cancel(c);
  basalt::bs_release(c);
}

TEST(NetConnection, CallbacksComeInOrderAndEndOnce) {
  HttpScriptServer server;
  ScriptedReply reply = testing::scripted(201, std::string(40000, 'b'));
  reply.chunked = true;
  server.push(reply);
  BSURLRequest* r = new_request(server.url("/x"));
  Recorder got;
  run(r, &got);
  EXPECT_EQ(got.events, (std::vector<std::string>{"response", "data", "finished"}));
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body.size(), 40000u);
  EXPECT_EQ(server.requests().at(0).method, "GET");
  basalt::bs_release(r);
}

TEST(NetConnection, OverLongChunkedReplyStopsAtTheLimit) {
  HttpScriptServer server;
  ScriptedReply reply = testing::scripted(200, std::string(200000, 'c'));
  reply.chunked = true;
  reply.chunk_size = 500;
  server.push(reply);
  BSURLRequest* r = new_request(server.url("/x"));
  bs_url_request_set_max_reply_length(r, 20000);
  Recorder got;
  run(r, &got);
  EXPECT_EQ(got.error, kBSNetErrorReplyTooLarge);
  EXPECT_LE(got.body.size(), 20000u);  // nothing past the limit was handed on
  EXPECT_EQ(got.events.back(), "failed");
  basalt::bs_release(r);
}

TEST(NetConnection, SilentServerFailsAfterTheRequestTimeout) {
  HttpScriptServer server;
  ScriptedReply silent;
  silent.silent = true;
  server.push(silent);
  BSURLRequest* r = new_request(server.url("/x"), 0.2);
  Recorder got;
  run(r, &got);
  EXPECT_EQ(got.events, (std::vector<std::string>{"failed"}));
  EXPECT_EQ(got.error, kBSNetErrorTimedOut);
  basalt::bs_release(r);
}

TEST(NetConnection, UrlsThatCannotBeSentFail) {
  for (const char* url : {"ftp://127.0.0.1/x", "http://user:pw@127.0.0.1/x", "http://127.0.0.1:0/",
                          "http://127.0.0.1:99999/", "http:///x"}) {
    SCOPED_TRACE(url);
    BSURLRequest* r = new_request(url);
    ASSERT_NE(r, nullptr);
    Recorder got;
    run(r, &got);
    EXPECT_EQ(got.error, kBSNetErrorUnsupportedURL);
    basalt::bs_release(r);
  }
}

TEST(NetRequest, HeadersThatWouldSplitTheRequestAreRefused) {
  BSURLRequest* r = new_request("http://127.0.0.1/");
  struct Case {
    const char* name;
    const char* value;
    int result;
  };
  const Case cases[] = {
      {"X-Ok", "fine", 0},
      {"X-Bad", "a\r\nInjected: 1", EINVAL},
      {"X-Bad\nName", "v", EINVAL},
      {"", "v", EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(bs_url_request_set_header(r, c.name, c.value), c.result) << c.name;
  EXPECT_EQ(bs_url_request_copy_headers(r).size(), 1u);
  // A later spelling replaces the earlier; a null value removes it.
  EXPECT_EQ(bs_url_request_set_header(r, "x-ok", "again"), 0);
  bool found = false;
  EXPECT_EQ(bs_url_request_copy_header(r, "X-OK", &found), "again");
  EXPECT_TRUE(found);
  EXPECT_EQ(bs_url_request_set_header(r, "X-Ok", nullptr), 0);
  EXPECT_TRUE(bs_url_request_copy_headers(r).empty());
  basalt::bs_release(r);
}

}  // namespace
}  // namespace ovd::basaltnet
