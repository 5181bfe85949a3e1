#include "platform/tidepost/push.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/basaltnet/http_message.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "platform/sorvik/account.h"
#include "transfer/url_connection.h"

namespace ovd::tidepost {

struct TDPConnection {
  std::string base;  // "<scheme><host>/push/<environment>"
  TDPEventHandler handler = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::string token_hex;
  std::chrono::milliseconds pause{std::chrono::seconds(1)};
  std::thread poller;
};

namespace {

constexpr double kPollTimeoutSeconds = 300;

template <typename T>
using ref = basalt::bs_owned<T>;

const void* get(const basalt::BSDictionary* d, const char* key) {
  return basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(key));
}
std::string text_of(const void* v) {
  return v != nullptr && basalt::bs_get_type_id(v) == basalt::kBSStringTypeID
             ? basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(v))
             : std::string();
}

// POSTs the JSON body; the status (0 without a reply) and the decoded reply (caller releases).
long post(const std::string& url, const std::string& body, basalt::BSTypeRef* reply) {
  *reply = nullptr;
  ref<basalt::BSString> text(basalt::bs_string_create_with_cstring(nullptr, url.c_str()));
  ref<basalt::BSURL> u(basalt::bs_url_create_with_string(nullptr, text.p, nullptr));
  if (u.p == nullptr) return 0;
  ref<basaltnet::BSURLRequest> req(basaltnet::bs_url_request_create_mutable(u.p, kPollTimeoutSeconds));
  basaltnet::bs_url_request_set_method(req.p, "POST");
  basaltnet::bs_url_request_set_header(req.p, "Content-Type", "application/json");
  ref<basalt::BSData> data(basalt::bs_data_create(nullptr, body.data(), body.size()));
  basaltnet::bs_url_request_set_body(req.p, data.p);
  basaltnet::BSURLResponse* response = nullptr;
  ref<basalt::BSData> got(OVConnectionSynchronousRequest(req.p, &response, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, 1));
  ref<basaltnet::BSURLResponse> resp(response);
  if (got.p == nullptr || resp.p == nullptr) return 0;
  const long status = basaltnet::bs_url_response_get_status_code(resp.p);
  if (status == 200)
    omnivel::ipc_value_decode(basalt::bs_data_get_bytes(got.p), basalt::bs_data_get_length(got.p), reply);
  return status;
}

std::string json_of(const char* key, const std::string& value) {
  basalt::BSDictionary* d = basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                                                 basalt::BSCallbacks::kValues);
  basalt::BSString* v = basalt::bs_string_create_with_cstring(nullptr, value.c_str());
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), v);
  basalt::bs_release(v);
  std::string out;
  omnivel::ipc_value_encode(d, &out);
  basalt::bs_release(d);
  return out;
}

// Hands the reply's events to the handler; the number handed over.
int deliver(TDPConnection* c, basalt::BSTypeRef reply) {
  if (reply == nullptr || basalt::bs_get_type_id(reply) != basalt::kBSDictionaryTypeID) return 0;
  const void* events = get(static_cast<const basalt::BSDictionary*>(reply), "events");
  if (events == nullptr || basalt::bs_get_type_id(events) != basalt::kBSArrayTypeID) return 0;
  const auto* a = static_cast<const basalt::BSArray*>(events);
  int n = 0;
  for (size_t i = 0; i < basalt::bs_array_get_count(a); ++i) {
    const void* e = basalt::bs_array_get_value_at_index(a, i);
    if (e == nullptr || basalt::bs_get_type_id(e) != basalt::kBSDictionaryTypeID) continue;
    const auto* ev = static_cast<const basalt::BSDictionary*>(e);
    const std::string topic = text_of(get(ev, "topic"));
    const std::string info = text_of(get(ev, "user_info"));
    if (topic.empty() || c->handler == nullptr) continue;
    c->handler(topic.c_str(), info.c_str());
    ++n;
  }
  return n;
}

void poll_loop(TDPConnection* c) {
  omnivel::log_set_thread_name("push");
  std::chrono::milliseconds backoff{0};
  for (;;) {
    std::string token;
    {
      std::unique_lock<std::mutex> g(c->mu);
      if (c->stop) return;
      token = c->token_hex;
    }
    basalt::BSTypeRef reply = nullptr;
    const long status = post(c->base + "/poll", json_of("token", token), &reply);
    std::chrono::milliseconds wait = c->pause;
    if (status == 200 || status == 204) {
      backoff = std::chrono::milliseconds(0);
      if (deliver(c, reply) > 0) wait = std::chrono::milliseconds(0);
    } else {
      backoff = std::min<std::chrono::milliseconds>(
          backoff.count() == 0 ? std::chrono::seconds(1) : backoff * 2, std::chrono::seconds(60));
      wait = backoff;
      OVLOG_DEBUG("push poll failed (%ld); next try in %lld ms\n", status,
                  static_cast<long long>(wait.count()));
    }
    if (reply != nullptr) basalt::bs_release(reply);
    std::unique_lock<std::mutex> g(c->mu);
    c->cv.wait_for(g, wait, [c] { return c->stop; });
  }
}

}  // namespace

TDPConnection* TDPCreateConnection(const char* environment, const char* host) {
  if (environment == nullptr || environment[0] == '\0' || host == nullptr ||
      !sorvik::svk_host_allowed(host)) {
    return nullptr;
  }
  for (const char* p = environment; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_') return nullptr;
  }
  const std::string h = host;
  const bool has_scheme = h.rfind("http://", 0) == 0 || h.rfind("https://", 0) == 0;
  auto* c = new TDPConnection;
  c->base = (has_scheme ? "" : "https://") + h + "/push/" + environment;
  return c;
}

int TDPRegisterEventHandler(TDPConnection* c, TDPEventHandler handler) {
  if (c == nullptr || handler == nullptr) return EINVAL;
  std::lock_guard<std::mutex> g(c->mu);
  c->handler = handler;
  return 0;
}

int TDPSetEnabledTopics(TDPConnection* c, const std::vector<std::string>& topics) {
  if (c == nullptr) return EINVAL;
  basalt::BSArray* a = basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  for (const std::string& t : topics) {
    basalt::BSString* s = basalt::bs_string_create_with_cstring(nullptr, t.c_str());
    basalt::bs_array_append_value(a, s);
    basalt::bs_release(s);
  }
  basalt::BSDictionary* d = basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                                                 basalt::BSCallbacks::kValues);
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant("topics"), a);
  basalt::bs_release(a);
  std::string body;
  omnivel::ipc_value_encode(d, &body);
  basalt::bs_release(d);
  basalt::BSTypeRef reply = nullptr;
  const long status = post(c->base + "/register", body, &reply);
  std::string token;
  if (status == 200 && reply != nullptr && basalt::bs_get_type_id(reply) == basalt::kBSDictionaryTypeID)
    token = text_of(get(static_cast<const basalt::BSDictionary*>(reply), "token"));
  if (reply != nullptr) basalt::bs_release(reply);
  const bool hex = !token.empty() && token.size() % 2 == 0 &&
                   std::all_of(token.begin(), token.end(),
                               [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
  if (!hex) return status == 200 ? EBADMSG : ECONNREFUSED;
  std::lock_guard<std::mutex> g(c->mu);
  c->token_hex = token;
  if (!c->poller.joinable()) c->poller = std::thread(poll_loop, c);
  return 0;
}

bool TDPCopyPublicToken(TDPConnection* c, std::string* bytes) {
  if (c == nullptr) return false;
  std::lock_guard<std::mutex> g(c->mu);
  if (c->token_hex.empty()) return false;
  bytes->clear();
  for (size_t i = 0; i + 1 < c->token_hex.size(); i += 2)
    bytes->push_back(static_cast<char>(std::stoi(c->token_hex.substr(i, 2), nullptr, 16)));
  return true;
}

std::chrono::milliseconds TDPSetPollPause(TDPConnection* c, std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> g(c->mu);
  std::swap(c->pause, pause);
  return pause;
}

void TDPConnectionClose(TDPConnection* c) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->stop = true;
  }
  c->cv.notify_all();
  if (c->poller.joinable()) c->poller.join();
  delete c;
}

}  // namespace ovd::tidepost
