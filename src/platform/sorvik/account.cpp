#include "platform/sorvik/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/basaltnet/http_message.h"
#include "platform/dataprotect/dataprotect.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "transfer/url_connection.h"

namespace ovd::sorvik {

using basalt::BSDictionary;
using basalt::BSString;
using basalt::BSTypeRef;

struct SVKAccount {
  std::string name;
  std::string password;  // only while signing in; wiped on release
  bool has_password = false;
};

struct SVKTransaction {
  basalt::BSError* error = nullptr;
};

namespace {

constexpr const char* kFileName = "ovd-account.json";
constexpr double kRequestTimeoutSeconds = 60;
constexpr size_t kMaxFileSize = 1 << 20;

template <typename T>
using ref = basalt::bs_owned<T>;

std::string config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

BSDictionary* new_dict() {
  return basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                              basalt::BSCallbacks::kValues);
}
void set_value(BSDictionary* d, const char* key, BSTypeRef v) {
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), v);
  basalt::bs_release(v);
}
void set_text(BSDictionary* d, const char* key, const std::string& text) {
  set_value(d, key, basalt::bs_string_create_with_cstring(nullptr, text.c_str()));
}
const void* get(const BSDictionary* d, const char* key) {
  return basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(key));
}
// A string member, false when absent; a member of another type makes *bad true.
bool get_text(const BSDictionary* d, const char* key, std::string* out, bool* bad) {
  const void* v = get(d, key);
  if (v == nullptr) return false;
  if (basalt::bs_get_type_id(v) != basalt::kBSStringTypeID) {
    *bad = true;
    return false;
  }
  *out = basalt::bs_string_get_cstring(static_cast<const BSString*>(v));
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// host or host:port: a name or an IPv4 address, or an IPv6 address in brackets.
bool plain_host_and_port(std::string_view text, std::string_view* host) {
  if (text.empty()) return false;
  size_t end = 0;
  if (text[0] == '[') {
    end = text.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (size_t i = 1; i < end; ++i) {
      const char c = text[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    ++end;
  } else {
    while (end < text.size() && text[end] != ':') {
      const char c = text[end];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
      ++end;
    }
    if (end == 0 || text[0] == '.' || text[0] == '-') return false;
  }
  *host = text.substr(0, end);
  if (end == text.size()) return true;
  if (text[end] != ':' || end + 1 == text.size() || text.size() - end - 1 > 5) return false;
  for (size_t i = end + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The authority of a URL or host text and whether it had "http://" in front.
bool split_scheme(std::string_view text, std::string_view* rest, bool* plain) {
  *plain = false;
  if (text.substr(0, 8) == "https://") {
    *rest = text.substr(8);
  } else if (text.substr(0, 7) == "http://") {
    *rest = text.substr(7);
    *plain = true;
  } else {
    *rest = text;
  }
  return true;
}

basalt::BSError* make_error(long code, const char* what) {
  return basaltnet::bs_net_error_create(code, what);
}

void wipe(std::string* s) {
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

// The record of a JSON object; false for one that is no account.
bool record_from_dict(const BSDictionary* d, svk_account_record* rec, bool token_as_text) {
  bool bad = false;
  if (!get_text(d, "person_id", &rec->person_id, &bad) || rec->person_id.empty()) return false;
  get_text(d, "service_url", &rec->service_url, &bad);
  get_text(d, "sync_host", &rec->sync_host, &bad);
  get_text(d, "content_host", &rec->content_host, &bad);
  get_text(d, "push_env", &rec->push_env, &bad);
  if (const void* v = get(d, "email_verified")) {
    const omnivel::SRBoolean* b = omnivel::sr_boolean_cast(v);
    if (b == nullptr) return false;
    rec->email_verified = omnivel::sr_boolean_get_value(b);
  }
  if (token_as_text) get_text(d, "token", &rec->token, &bad);
  return !bad;
}

// The stored token as plain text: 0, or EINVAL / EACCES.
int token_from_file(const BSDictionary* d, std::string* token) {
  const void* v = get(d, "token");
  if (v == nullptr) return 0;
  if (basalt::bs_get_type_id(v) != basalt::kBSDataTypeID) return EINVAL;
  const auto* data = static_cast<const basalt::BSData*>(v);
  std::vector<uint8_t> plain;
  if (dataprotect_unprotect(basalt::bs_data_get_bytes(data), basalt::bs_data_get_length(data),
                            &plain, nullptr) != kDataProtectOk) {
    return EACCES;
  }
  token->assign(plain.begin(), plain.end());
  std::fill(plain.begin(), plain.end(), 0);
  return 0;
}

int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The bag of a record.
BSDictionary* bag_for(const svk_account_record& rec) {
  BSDictionary* bag = new_dict();
  BSDictionary* info = new_dict();
  set_text(info, "dsPrsID", rec.person_id);
  basalt::bs_dictionary_set_value(info, basalt::bs_string_constant("primaryEmailVerified"),
                                  omnivel::sr_boolean_get(rec.email_verified));
  set_value(bag, "zarvinAccountInfo", info);
  if (!rec.sync_host.empty() || !rec.content_host.empty()) {
    BSDictionary* services = new_dict();
    if (!rec.sync_host.empty()) {
      BSDictionary* sync = new_dict();
      set_text(sync, "url", rec.sync_host);
      if (!rec.push_env.empty()) set_text(sync, "tdpEnv", rec.push_env);
      set_value(services, "com.zarvin.Dataclass.Omnivel", sync);
    }
    if (!rec.content_host.empty()) {
      BSDictionary* content = new_dict();
      set_text(content, "url", rec.content_host);
      set_value(services, "com.zarvin.Dataclass.Content", content);
    }
    set_value(bag, "com.zarvin.nimbrel", services);
  }
  if (!rec.token.empty()) {
    BSDictionary* tokens = new_dict();
    set_text(tokens, "nblAuthToken", rec.token);
    set_value(bag, "tokens", tokens);
  }
  return bag;
}

}  // namespace

std::string svk_account_file_path() {
  const std::string dir = config_dir();
  return dir.empty() ? std::string() : dir + "/" + kFileName;
}

bool svk_url_allowed(const std::string& url) {
  std::string_view rest;
  bool plain = false;
  split_scheme(url, &rest, &plain);
  if (rest.size() == url.size()) return false;  // no scheme
  const size_t slash = rest.find('/');
  std::string_view host;
  if (!plain_host_and_port(rest.substr(0, slash), &host)) return false;
  return !plain || is_loopback_host(host);
}

bool svk_host_allowed(const std::string& text) {
  std::string_view rest;
  bool plain = false;
  split_scheme(text, &rest, &plain);
  std::string_view host;
  if (!plain_host_and_port(rest, &host)) return false;
  return !plain || is_loopback_host(host);
}

int svk_read_account(svk_account_record* out) {
  *out = svk_account_record{};
  const std::string path = svk_account_file_path();
  if (path.empty()) return ENOENT;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? ENOENT : EINVAL;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileSize) break;
  }
  ::close(fd);
  BSTypeRef value = nullptr;
  if (text.size() > kMaxFileSize || omnivel::ipc_value_decode(text.data(), text.size(), &value) != 0 ||
      value == nullptr || basalt::bs_get_type_id(value) != basalt::kBSDictionaryTypeID) {
    if (value != nullptr) basalt::bs_release(value);
    OVLOG_ERR("the account file \"%s\" is not an account\n", path.c_str());
    return EINVAL;
  }
  ref<const void> held(value);
  const auto* d = static_cast<const BSDictionary*>(value);
  if (!record_from_dict(d, out, false)) {
    OVLOG_ERR("the account file \"%s\" is not an account\n", path.c_str());
    *out = svk_account_record{};
    return EINVAL;
  }
  const int rc = token_from_file(d, &out->token);
  if (rc != 0) OVLOG_ERR("the account's token in \"%s\" cannot be read\n", path.c_str());
  return rc;
}

int svk_write_account(const svk_account_record& rec) {
  const std::string path = svk_account_file_path();
  if (path.empty() || rec.person_id.empty()) return EINVAL;
  ref<BSDictionary> d(new_dict());
  set_text(d.p, "person_id", rec.person_id);
  if (!rec.service_url.empty()) set_text(d.p, "service_url", rec.service_url);
  if (!rec.email_verified)
    basalt::bs_dictionary_set_value(d.p, basalt::bs_string_constant("email_verified"),
                                    omnivel::sr_boolean_get(false));
  if (!rec.sync_host.empty()) set_text(d.p, "sync_host", rec.sync_host);
  if (!rec.content_host.empty()) set_text(d.p, "content_host", rec.content_host);
  if (!rec.push_env.empty()) set_text(d.p, "push_env", rec.push_env);
  if (!rec.token.empty()) {
    std::vector<uint8_t> blob;
    if (dataprotect_protect(rec.token.data(), rec.token.size(), &blob, nullptr) != kDataProtectOk)
      return EACCES;
    set_value(d.p, "token", basalt::bs_data_create(nullptr, blob.data(), blob.size()));
  }
  std::string text;
  if (omnivel::ipc_value_encode(d.p, &text) != 0) return EINVAL;
  const std::string dir = config_dir();
  ::mkdir(dir.c_str(), 0700);
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int rc = write_all(fd, text + "\n");
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) ::unlink(tmp.c_str());
  return rc;
}

bool svk_copy_primary_account_name(std::string* out) {
  svk_account_record rec;
  if (svk_read_account(&rec) == ENOENT || rec.person_id.empty()) return false;
  *out = rec.person_id;
  wipe(&rec.token);
  return true;
}

SVKAccount* SVKAccountCreate(basalt::BSAllocator*, const char* name, const char* password, int) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  auto* a = new SVKAccount;
  a->name = name;
  if (password != nullptr) {
    a->password = password;
    a->has_password = true;
  }
  return a;
}

void SVKAccountRelease(SVKAccount* account) {
  if (account == nullptr) return;
  wipe(&account->password);
  delete account;
}

BSDictionary* SVKAccountCopyInfo(SVKAccount* account) {
  if (account == nullptr) return nullptr;
  svk_account_record rec;
  if (svk_read_account(&rec) != 0 || rec.person_id != account->name) {
    wipe(&rec.token);
    return nullptr;
  }
  BSDictionary* bag = bag_for(rec);
  wipe(&rec.token);
  return bag;
}

SVKTransaction* SVKAccountRefreshInfo(SVKAccount* account, int) {
  if (account == nullptr) return nullptr;
  svk_account_record stored;
  const int read_rc = svk_read_account(&stored);
  if (read_rc != 0 && read_rc != ENOENT) return nullptr;
  if (stored.service_url.empty()) return nullptr;
  auto* t = new SVKTransaction;
  if (!svk_url_allowed(stored.service_url)) {
    t->error = make_error(basaltnet::kBSNetErrorInsecureRequestRefused,
                          "the account's service URL is not https");
    return t;
  }
  std::string url = stored.service_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  ref<BSDictionary> body(new_dict());
  if (account->has_password) {
    url += "/signin";
    set_text(body.p, "account", account->name);
    set_text(body.p, "password", account->password);
  } else {
    url += "/refresh";
    set_text(body.p, "person_id", stored.person_id);
    set_text(body.p, "token", stored.token);
  }
  wipe(&stored.token);
  std::string text;
  omnivel::ipc_value_encode(body.p, &text);
  ref<BSString> url_text(basalt::bs_string_create_with_cstring(nullptr, url.c_str()));
  ref<basalt::BSURL> u(basalt::bs_url_create_with_string(nullptr, url_text.p, nullptr));
  if (u.p == nullptr) {
    wipe(&text);
    t->error = make_error(basaltnet::kBSNetErrorUnsupportedURL, "bad service URL");
    return t;
  }
  ref<basaltnet::BSURLRequest> req(basaltnet::bs_url_request_create_mutable(u.p, kRequestTimeoutSeconds));
  basaltnet::bs_url_request_set_method(req.p, "POST");
  basaltnet::bs_url_request_set_header(req.p, "Content-Type", "application/json");
  ref<basalt::BSData> data(basalt::bs_data_create(nullptr, text.data(), text.size()));
  wipe(&text);
  basaltnet::bs_url_request_set_body(req.p, data.p);
  basaltnet::BSURLResponse* response = nullptr;
  basalt::BSError* error = nullptr;
  ref<basalt::BSData> reply(OVConnectionSynchronousRequest(req.p, &response, &error, nullptr,
                                                            nullptr, nullptr, nullptr, 1));
  ref<basaltnet::BSURLResponse> resp(response);
  if (reply.p == nullptr) {
    t->error = error != nullptr ? error : make_error(basaltnet::kBSNetErrorCannotConnect, "no reply");
    return t;
  }
  if (error != nullptr) basalt::bs_release(error);
  const long status = basaltnet::bs_url_response_get_status_code(resp.p);
  if (status != 200) {
    t->error = make_error(status, status == 401 || status == 403 ? "credentials refused"
                                                                 : "the service refused");
    return t;
  }
  BSTypeRef value = nullptr;
  svk_account_record fresh;
  fresh.service_url = stored.service_url;
  if (omnivel::ipc_value_decode(basalt::bs_data_get_bytes(reply.p), basalt::bs_data_get_length(reply.p),
                                &value) != 0 ||
      value == nullptr || basalt::bs_get_type_id(value) != basalt::kBSDictionaryTypeID ||
      !record_from_dict(static_cast<const BSDictionary*>(value), &fresh, true)) {
    if (value != nullptr) basalt::bs_release(value);
    t->error = make_error(basaltnet::kBSNetErrorBadServerResponse, "not an account");
    return t;
  }
  basalt::bs_release(value);
  fresh.service_url = stored.service_url;
  const int rc = svk_write_account(fresh);
  wipe(&fresh.token);
  if (rc != 0) t->error = make_error(rc, "the account could not be stored");
  return t;
}

const basalt::BSError* SVKTransactionGetError(const SVKTransaction* transaction) {
  return transaction != nullptr ? transaction->error : nullptr;
}

void SVKTransactionRelease(SVKTransaction* transaction) {
  if (transaction == nullptr) return;
  if (transaction->error != nullptr) basalt::bs_release(transaction->error);
  delete transaction;
}

}  // namespace ovd::sorvik
