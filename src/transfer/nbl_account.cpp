#include "transfer/nbl_account.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/notifications.h"
#include "daemon/ovd_state.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "platform/sorvik/account.h"
#include "port/uuid.h"
#include "sync/peer.h"
#include "transfer/peer_connection.h"

namespace ovd {

using basalt::BSDictionary;
using basalt::BSString;

namespace {

constexpr const char* kDefaultPushEnvironment = "development";
constexpr const char* kAuthPrefix = "X-Nimbrel-AuthToken:";

nbl_account_services g_services = nbl_account_default_services();

const void* get(const BSDictionary* d, const char* key) {
  return d != nullptr ? basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(key))
                      : nullptr;
}
const BSDictionary* get_dict(const BSDictionary* d, const char* key) {
  const void* v = get(d, key);
  return v != nullptr && basalt::bs_get_type_id(v) == basalt::kBSDictionaryTypeID
             ? static_cast<const BSDictionary*>(v)
             : nullptr;
}
std::string get_text(const BSDictionary* d, const char* key) {
  const void* v = get(d, key);
  return v != nullptr && basalt::bs_get_type_id(v) == basalt::kBSStringTypeID
             ? basalt::bs_string_get_cstring(static_cast<const BSString*>(v))
             : std::string();
}

// The scheme to put in front of a host: none when it has its own.
const char* scheme_for(const std::string& host) {
  return host.rfind("http://", 0) == 0 || host.rfind("https://", 0) == 0 ? "" : "https://";
}

std::string device_uuid_text(ovd_state* ovd) {
  uint8_t uuid[16];
  std::memcpy(uuid, ovd->uuid, sizeof uuid);
  if (peer_state* me = ovd->this_peer) {
    std::lock_guard<std::mutex> g(me->lock);
    std::memcpy(uuid, me->uuid, sizeof uuid);
  }
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

// The vetted bag of an account object, or null.
BSDictionary* copy_bag_from_account(sorvik::SVKAccount* account) {
  BSDictionary* bag = sorvik::SVKAccountCopyInfo(account);
  if (bag == nullptr) {
    OVLOG_DEBUG("SVKAccountCopyInfo failed\n");
    return nullptr;
  }
  const void* verified = get(get_dict(bag, "zarvinAccountInfo"), "primaryEmailVerified");
  const omnivel::SRBoolean* b = omnivel::sr_boolean_cast(verified);
  if (b == nullptr || !omnivel::sr_boolean_get_value(b)) {
    OVLOG_ERR("Account is not vetted\n");
    basalt::bs_release(bag);
    return nullptr;
  }
  return bag;
}

// Refreshes the account; false (logged, naming the account and never a secret) on failure.
bool refresh_account(sorvik::SVKAccount* account, const std::string& name) {
  sorvik::SVKTransaction* t = sorvik::SVKAccountRefreshInfo(account, 0);
  if (t == nullptr) {
    OVLOG_ERR("SVKAccountRefreshInfo failed for %s\n", name.c_str());
    return false;
  }
  bool ok = true;
  if (const basalt::BSError* e = sorvik::SVKTransactionGetError(t)) {
    BSString* d = basalt::bs_error_copy_description(e);
    OVLOG_ERR("SVKAccountRefreshInfo had an error for <%s>: %s\n", name.c_str(),
              d != nullptr ? basalt::bs_string_get_cstring(d) : "");
    if (d != nullptr) basalt::bs_release(d);
    ok = false;
  }
  sorvik::SVKTransactionRelease(t);
  return ok;
}

}  // namespace

nbl_account_services nbl_account_default_services() {
  nbl_account_services s{};
  s.notify_auth_invalidated = framework_notify_auth_invalidated;
  s.connect_to_nbl_if_accepting = connect_to_nbl_if_accepting;
  s.push_environment_known = start_push_setup;
  return s;
}

void nbl_account_set_services(const nbl_account_services* services) {
  g_services = services != nullptr ? *services : nbl_account_default_services();
}

bool nbl_personid_allowed(const std::string& personid) {
  if (personid.empty() || personid.find("..") != std::string::npos) return false;
  for (unsigned char c : personid) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

std::string nbl_authorization_value(const std::string& personid, const std::string& token) {
  const std::string pair = personid + ":" + token;
  char* enc = base64_encode(static_cast<int64_t>(pair.size()),
                            reinterpret_cast<const uint8_t*>(pair.data()));
  std::string out = kAuthPrefix;
  if (enc != nullptr) {
    for (const char* p = enc; *p != '\0'; ++p) {
      if (*p != '\n') out += *p;
    }
    std::memset(enc, 0, std::strlen(enc));
    std::free(enc);
  }
  return out;
}

void parse_nbl_bag(const BSDictionary* bag, nbl_bag_parts* out) {
  *out = nbl_bag_parts{};
  const BSDictionary* services = get_dict(bag, "com.zarvin.nimbrel");
  const BSDictionary* sync = get_dict(services, "com.zarvin.Dataclass.Omnivel");
  const BSDictionary* content = get_dict(services, "com.zarvin.Dataclass.Content");
  const std::string host = get_text(sync, "url");
  const std::string cnx = get_text(content, "url");
  const std::string personid = get_text(get_dict(bag, "zarvinAccountInfo"), "dsPrsID");
  const std::string token = get_text(get_dict(bag, "tokens"), "nblAuthToken");
  out->push_environment = get_text(sync, "tdpEnv");
  if (out->push_environment.empty()) {
    out->push_environment = kDefaultPushEnvironment;
    OVLOG_DEBUG("no push environment in the bag, defaulting to %s\n", kDefaultPushEnvironment);
  }
  if (!host.empty() && !sorvik::svk_host_allowed(host)) {
    OVLOG_ERR("the account's sync host is not a host name, or not reached over https\n");
  } else if (!personid.empty() && !nbl_personid_allowed(personid)) {
    OVLOG_ERR("the account's person id is not a plain token\n");
  } else if (!host.empty() && !personid.empty() && !token.empty()) {
    out->sync_url = host;
    out->personid = personid;
    out->authorization = nbl_authorization_value(personid, token);
  }
  if (!cnx.empty()) {
    if (sorvik::svk_host_allowed(cnx)) out->cnx_url = cnx;
    else OVLOG_ERR("the account's content host is not a host name, or not reached over https\n");
  }
}

int set_nbl_endpoints_unlocked(ovd_state* ovd, const std::string& sync_url,
                               const std::string& cnx_url, const std::string& personid,
                               const std::string& push_environment) {
  if (personid.empty()) {
    OVLOG_ERR("personid should not be null\n");
    return -1;
  }
  if (sync_url.empty()) {
    OVLOG_ERR("metadata should not be null\n");
    return -1;
  }
  if (push_environment.empty()) {
    OVLOG_ERR("push_environment should not be null\n");
    return -1;
  }
  // Checked again here: the command-line endpoints come this way too.
  if (!nbl_personid_allowed(personid) || !sorvik::svk_host_allowed(sync_url) ||
      (!cnx_url.empty() && !sorvik::svk_host_allowed(cnx_url))) {
    OVLOG_ERR("refusing cloud endpoints that are not plain hosts over https\n");
    return -1;
  }
  const std::string uuid = device_uuid_text(ovd);
  const char* scheme = scheme_for(sync_url);
  const std::string base = std::string(scheme) + sync_url + "/ov/" + personid;
  std::string cnx = ovd->content_url;
  if (!cnx_url.empty()) cnx = std::string(scheme_for(cnx_url)) + cnx_url + "/" + personid;
  if (cnx.empty()) {
    OVLOG_ERR("ovd->nbl_cnx_url should not be null\n");
    return -1;
  }
  ovd->nbl_personid = personid;
  ovd->base_url = base;
  ovd->rw_url = base + "/rwsync/" + uuid;
  ovd->ro_url = base + "/rosync/" + uuid;
  ovd->content_url = cnx;
  ovd->push_environment = push_environment;
  return 0;
}

int set_nbl_configuration(ovd_state* ovd, const nbl_bag_parts& parts) {
  int rc;
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    rc = set_nbl_endpoints_unlocked(ovd, parts.sync_url, parts.cnx_url, parts.personid,
                                    parts.push_environment);
    if (rc == 0) {
      ovd->authorization = parts.authorization;
      ovd->nbl_configured = 1;
    }
  }
  ovd->account_cond.notify_all();
  if (rc != 0) {
    OVLOG_ERR("set_nbl_endpoints_unlocked failed\n");
    return rc;
  }
  if (g_services.push_environment_known != nullptr)
    g_services.push_environment_known(ovd, parts.push_environment, parts.sync_url);
  return rc;
}

void clear_nbl_configuration(ovd_state* ovd) {
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    ovd->ro_url.clear();
    ovd->rw_url.clear();
    ovd->content_url.clear();
    ovd->nbl_personid.clear();
    ovd->authorization.clear();
    ovd->nbl_configured = 0;
  }
  ovd->account_cond.notify_all();
  // The fan-out only queues its job: nothing here waits for a client.
  if (g_services.notify_auth_invalidated != nullptr) g_services.notify_auth_invalidated(ovd);
}

bool nbl_is_configured(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->account_lock);
  return ovd->nbl_configured != 0;
}

bool nbl_credentials_valid(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->account_lock);
  return !ovd->authorization.empty();
}

std::string copy_nbl_sync_url(ovd_state* ovd, int read_write) {
  std::lock_guard<std::mutex> g(ovd->account_lock);
  return read_write ? ovd->rw_url : ovd->ro_url;
}

bool copy_personid_from_bag(std::string* out) {
  BSDictionary* bag = copy_nbl_bag(0);
  if (bag == nullptr) return false;
  const std::string personid = get_text(get_dict(bag, "zarvinAccountInfo"), "dsPrsID");
  basalt::bs_release(bag);
  if (!nbl_personid_allowed(personid)) return false;
  *out = personid;
  return true;
}

bool copy_personid_cstr(ovd_state* ovd, std::string* out) {
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    if (!ovd->nbl_personid.empty()) {
      *out = ovd->nbl_personid;
      return true;
    }
  }
  return copy_personid_from_bag(out);
}

BSDictionary* copy_nbl_bag(int refresh) {
  std::string name;
  if (!sorvik::svk_copy_primary_account_name(&name)) {
    OVLOG_ERR("copyPreferredNimbrelName failed\n");
    return nullptr;
  }
  sorvik::SVKAccount* account = sorvik::SVKAccountCreate(nullptr, name.c_str(), nullptr, 0);
  if (account == nullptr) {
    OVLOG_ERR("SVKAccountCreate failed for %s\n", name.c_str());
    return nullptr;
  }
  BSDictionary* bag = refresh ? nullptr : copy_bag_from_account(account);
  if (bag == nullptr) {
    OVLOG_DEBUG("SVKAccountCopyInfo failed for account %s\n", name.c_str());
    if (refresh_account(account, name)) bag = copy_bag_from_account(account);
  }
  sorvik::SVKAccountRelease(account);
  return bag;
}

int apply_nbl_bag(ovd_state* ovd, const BSDictionary* bag, int reconnect) {
  if (bag == nullptr) return -1;
  nbl_bag_parts parts;
  parse_nbl_bag(bag, &parts);
  if (parts.sync_url.empty()) {
    // A person id alone: devices sync among themselves; nothing is sent to a cloud.
    OVLOG_DEBUG("the account has no cloud service\n");
    return -1;
  }
  const int rc = set_nbl_configuration(ovd, parts);
  if (rc == 0 && reconnect && g_services.connect_to_nbl_if_accepting != nullptr)
    g_services.connect_to_nbl_if_accepting(ovd);
  return rc;
}

int refresh_nbl_bag(ovd_state* ovd, int refresh) {
  BSDictionary* bag = copy_nbl_bag(refresh);
  if (bag == nullptr) return -1;
  const int rc = apply_nbl_bag(ovd, bag, 0);
  basalt::bs_release(bag);
  return rc;
}

int nbl_refresh_account(ovd_state* ovd) { return refresh_nbl_bag(ovd, 0); }

void nbl_set_default_endpoints(ovd_state* ovd, const char* nbl_server, const char* ftr_server) {
  std::string personid;
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    personid = ovd->nbl_personid;
  }
  if (personid.empty() && ovd->personid != "dummy") personid = ovd->personid;
  int rc;
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    rc = set_nbl_endpoints_unlocked(ovd, nbl_server != nullptr ? nbl_server : "",
                                    ftr_server != nullptr ? ftr_server : "", personid,
                                    kDefaultPushEnvironment);
    if (rc == 0) ovd->nbl_configured = 1;
  }
  ovd->account_cond.notify_all();
  if (rc != 0) {
    OVLOG_ERR("could not set the cloud endpoints from the command line\n");
    return;
  }
  if (g_services.push_environment_known != nullptr && nbl_server != nullptr)
    g_services.push_environment_known(ovd, kDefaultPushEnvironment, nbl_server);
}

std::string copy_nbl_client_info(ovd_state* ovd) {
  std::call_once(ovd->client_info_once, [ovd] {
    struct utsname u{};
    std::string platform = "Linux";
    if (::uname(&u) == 0) platform = std::string(u.sysname) + " " + u.release + " (" + u.machine + ")";
    ovd->client_info = "<" + platform + "> <com.zarvin.omnivel/1.1 (com.zarvin.omnivel/1.0)>";
  });
  return ovd->client_info;
}

int add_zarvinid_account(ovd_state*, const char* username, const char* password) {
  if (username == nullptr || username[0] == '\0') return -1;
  sorvik::SVKAccount* account = sorvik::SVKAccountCreate(nullptr, username, password, 0);
  if (account == nullptr) {
    OVLOG_ERR("could not make an account object for %s\n", username);
    return -1;
  }
  int rc = 0;
  BSDictionary* bag = sorvik::SVKAccountCopyInfo(account);
  if (bag == nullptr) {
    OVLOG_DEBUG("no information for account %s yet: signing in\n", username);
    if (!refresh_account(account, username)) {
      rc = -1;
    } else {
      // The service names the account by its person id from now on.
      std::string name;
      sorvik::SVKAccountRelease(account);
      account = nullptr;
      if (sorvik::svk_copy_primary_account_name(&name))
        account = sorvik::SVKAccountCreate(nullptr, name.c_str(), nullptr, 0);
      bag = account != nullptr ? sorvik::SVKAccountCopyInfo(account) : nullptr;
      if (bag == nullptr) {
        OVLOG_DEBUG("SVKAccountCopyInfo failed again\n");
        rc = -1;
      }
    }
  }
  if (bag != nullptr) basalt::bs_release(bag);
  sorvik::SVKAccountRelease(account);
  return rc;
}

}  // namespace ovd
