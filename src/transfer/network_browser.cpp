#include "transfer/network_browser.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon/ovd_state.h"
#include "platform/basalt/prefs.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/peerlume.h"
#include "sync/collection.h"
#include "transfer/http_server.h"
#include "transfer/peer_connection.h"

namespace ovd {

const char* const kDiscoveryClient = "token";

namespace {

constexpr const char* kPlaceholderUser = "<placeholder>";
constexpr const char* kAccountsDomain = "NimbrelAccounts";
constexpr int kNetworkBrowserFacility = 5;

std::atomic<const network_browser_services*> g_services{nullptr};

const network_browser_services& services() {
  static const network_browser_services kDefault = network_browser_default_services();
  const network_browser_services* s = g_services.load();
  return s != nullptr ? *s : kDefault;
}

void peer_cb(void* ctx, int type, const uint8_t uuid[16], const char* text, const void* ref,
             const char* url, uint8_t flag) {
  peer_peerlume_callback(static_cast<ovd_state*>(ctx), type, uuid, text, ref, url, flag);
}

void network_cb(void* ctx, int up) { network_change_callback(static_cast<ovd_state*>(ctx), up); }

int default_setup_client(ovd_state* ovd, const char* domain, const std::set<std::string>& vlans) {
  return omnivel::OVPeerlumeSetupClient(kDiscoveryClient, ovd->uuid, static_cast<uint16_t>(ovd->port),
                                        ovd->nossl ? 0 : 1, peer_cb, network_cb, ovd, domain, vlans);
}

bool is_placeholder(const identity& id) {
  return id.type == kIdentityCertificate && id.name() == kPlaceholderUser;
}

}  // namespace

std::shared_ptr<network_identities> make_network_identities() {
  return std::make_shared<network_identities>();
}

network_identities& configured_identities(ovd_state* ovd) { return *ovd->identity_table; }

const char* identity_op_name(int op) {
  switch (op) {
    case kIdentityOpNone:
      return "no-op";
    case kIdentityOpAddId:
      return "add-id";
    case kIdentityOpAddCollection:
      return "add-collection";
    case kIdentityOpRemoveId:
      return "remove-id";
    case kIdentityOpRemoveCollection:
      return "remove-collection";
    default:
      return "bad-op";
  }
}

std::string network_browser_typed_id(uint32_t type, const void* user_id, size_t user_id_size) {
  if (type != kIdentityPassword && type != kIdentityCertificate) return std::string();
  std::string key(1, static_cast<char>(type));
  key.append(static_cast<const char*>(user_id), user_id_size);
  return key;
}

void _network_browser_modify_identity(ovd_state* ovd, const identity& id, const char* collection,
                                      int op) {
  if (is_placeholder(id)) {
    OVLOG_ERR("not doing anything with placeholder identity.\n");
    return;
  }
  const std::string typed = network_browser_typed_id(id.type, id.user_id.data(), id.user_id.size());
  if (typed.empty()) {
    OVLOG_ERR("not a publishable identity.\n");
    return;
  }
  auto& table = configured_identities(ovd).configured_identities;
  auto it = table.find(typed);
  OVLOG_DEBUG("op=%s (%d) identity %p collection %p\n", identity_op_name(op), op,
              static_cast<const void*>(&id), static_cast<const void*>(collection));
  switch (op) {
    case kIdentityOpAddId:
    case kIdentityOpAddCollection: {
      if (it == table.end()) {
        auto entry = std::make_shared<identity_info>();
        if (copy_identity(&entry->id, id) != 0) {
          OVLOG_ERR("failed to copy identity '%s'\n", id.name().c_str());
          return;
        }
        it = table.emplace(typed, std::move(entry)).first;
      }
      if (op == kIdentityOpAddId) {
        it->second->published = 1;
      } else if (collection != nullptr) {
        it->second->collections.insert(collection);
      }
      services().update_identity(kDiscoveryClient, typed, it->second->collections);
      return;
    }
    case kIdentityOpRemoveId:
    case kIdentityOpRemoveCollection: {
      if (it == table.end()) return;
      if (op == kIdentityOpRemoveId) {
        it->second->published = 0;
      } else if (collection != nullptr) {
        it->second->collections.erase(collection);
      }
      if (!it->second->published && it->second->collections.empty()) {
        services().remove_identity(kDiscoveryClient, typed);
        table.erase(it);
      }
      return;
    }
    default:
      return;
  }
}

int network_browser_publish_identity(ovd_state* ovd, const identity& id) {
  std::lock_guard<std::mutex> g(configured_identities(ovd).identities_lock);
  _network_browser_modify_identity(ovd, id, nullptr, kIdentityOpAddId);
  return 0;
}

int network_browser_unpublish_identity(ovd_state* ovd, const identity& id) {
  std::lock_guard<std::mutex> g(configured_identities(ovd).identities_lock);
  _network_browser_modify_identity(ovd, id, nullptr, kIdentityOpRemoveId);
  return 0;
}

int publish_collection_identities(const collection_info* cl, ovd_state* ovd) {
  if (cl == nullptr) return -1;
  std::lock_guard<std::mutex> g(configured_identities(ovd).identities_lock);
  for (const identity& id : cl->identities)
    _network_browser_modify_identity(ovd, id, cl->name.c_str(), kIdentityOpAddCollection);
  return 0;
}

int withdraw_collection_identities(const char* name, uint32_t count, ovd_state* ovd,
                                   const identity* ids) {
  if (name == nullptr || (count > 0 && ids == nullptr)) return -1;
  std::lock_guard<std::mutex> g(configured_identities(ovd).identities_lock);
  for (uint32_t i = 0; i < count; ++i)
    _network_browser_modify_identity(ovd, ids[i], name, kIdentityOpRemoveCollection);
  return 0;
}

bool find_configured_identity(ovd_state* ovd, const void* user_id, size_t user_id_size,
                              identity* out) {
  const std::string typed = network_browser_typed_id(kIdentityPassword, user_id, user_id_size);
  network_identities& t = configured_identities(ovd);
  std::lock_guard<std::mutex> g(t.identities_lock);
  auto it = t.configured_identities.find(typed);
  if (it == t.configured_identities.end()) return false;
  return copy_identity(out, it->second->id) == 0;
}

std::vector<identity> copy_configured_identities(ovd_state* ovd) {
  std::vector<identity> out;
  network_identities& t = configured_identities(ovd);
  std::lock_guard<std::mutex> g(t.identities_lock);
  out.reserve(t.configured_identities.size());
  for (const auto& [key, entry] : t.configured_identities) {
    identity copy;
    if (copy_identity(&copy, entry->id) == 0) out.push_back(std::move(copy));
  }
  return out;
}

std::string copy_preferred_endpoint_url(ovd_state*, const uint8_t* uuid) {
  return omnivel::OVPeerlumeCopyPreferredEndPointURL(kDiscoveryClient, uuid);
}

int network_browser_accepting(ovd_state* ovd) {
  network_identities& t = configured_identities(ovd);
  std::lock_guard<std::mutex> g(t.accept_lock);
  return t.accepting != 0 ? 1 : 0;
}

// ---- Options ----

int network_browser_init(ovd_state* ovd) {
  auto& level = omnivel::gLogLevels[kNetworkBrowserFacility];
  if (level.load() < omnivel::kLogNotice) level.store(omnivel::kLogNotice);
  ovd->port = 0;
  return 0;
}

namespace {

bool value_of(char** argv, int argc, int* index, const char* option, const char** out) {
  if (*index + 1 >= argc || argv[*index + 1] == nullptr) {
    OVLOG_ERR("%s needs a value\n", option);
    return false;
  }
  *out = argv[++*index];
  return true;
}

// The port as written (0x hexadecimal, leading 0 octal, else decimal), 0 to 65535 only.
bool parse_port(const char* text, int* out) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int network_browser_parse_argv(char** argv, int argc, int* index, ovd_state* ovd) {
  if (argv == nullptr || index == nullptr || *index >= argc || argv[*index] == nullptr) return 0;
  const char* a = argv[*index];
  auto is = [a](const char* s) { return std::strcmp(a, s) == 0; };
  if (is("-local") || is("-domain=local")) {
    ovd->browser_flags |= kNetworkBrowserLocalDomainFlag;
    OVLOG_DEBUG("Using local Peerlume domain (*.local)\n");
  } else if (is("-nopeerlume")) {
    ovd->browser_flags |= kNetworkBrowserDisabledFlag;
    OVLOG_DEBUG("Will disable peerlume\n");
  } else if (is("-port")) {
    const char* v = nullptr;
    if (!value_of(argv, argc, index, a, &v)) return -1;
    int port = 0;
    if (!parse_port(v, &port)) {
      OVLOG_ERR("-port %s is not a port (0 to 65535)\n", v);
      return -1;
    }
    ovd->port = port;
    OVLOG_DEBUG("Will use -port %d\n", port);
  } else if (is("-port=random")) {
    ovd->port = 0;
    OVLOG_DEBUG("Will use a random port\n");
  } else if (is("-unittests") || is("-zyx")) {
    ovd->browser_flags |= kNetworkBrowserUnitTestFlag;
    OVLOG_DEBUG("Will run in UnitTest mode\n");
  } else if (is("-vlans") || is("-virtual_lan_names")) {
    const char* v = nullptr;
    if (!value_of(argv, argc, index, a, &v)) return -1;
    ovd->vlan_names = v;
    OVLOG_DEBUG("Using virtual network name(s): %s\n", v);
  } else {
    return 0;
  }
  return 1;
}

int massage_network_browser_options(ovd_state* ovd) {
  if (ovd->port != 0) OVLOG_DEBUG("Supplied port %d\n", ovd->port);
  if (ovd->unittests) ovd->browser_flags |= kNetworkBrowserUnitTestFlag;
  if (ovd->browser_flags & kNetworkBrowserUnitTestFlag) {
    if (!(ovd->browser_flags & kNetworkBrowserLocalDomainFlag)) {
      OVLOG_WARN("WARNING: setting kNetworkBrowserLocalDomainFlag\n");
      ovd->browser_flags |= kNetworkBrowserLocalDomainFlag;
    }
    if (ovd->port != 0) {
      OVLOG_WARN("WARNING: cannot supply -port with -unittests, clearing it\n");
      ovd->port = 0;
    }
  }
  std::set<std::string> names;
  if (ovd->vlan_names.empty()) {
    names.insert(std::string());
  } else {
    size_t pos = 0;
    while (pos <= ovd->vlan_names.size()) {
      const size_t comma = ovd->vlan_names.find(',', pos);
      const size_t end = comma == std::string::npos ? ovd->vlan_names.size() : comma;
      if (end > pos) names.insert(ovd->vlan_names.substr(pos, end - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  {
    network_identities& t = configured_identities(ovd);
    std::lock_guard<std::mutex> g(t.identities_lock);
    t.vlan_set = std::move(names);
  }
  OVLOG_INFO("... port = %d\n", ovd->port);
  OVLOG_INFO("... peerlume_flags = %#x\n", ovd->browser_flags);
  if (ovd->browser_flags & kNetworkBrowserLocalDomainFlag)
    OVLOG_INFO(" ... peerlume_flags: -domain=local\n");
  if (ovd->browser_flags & kNetworkBrowserUnitTestFlag)
    OVLOG_INFO(" ... peerlume_flags: -unittests\n");
  if (ovd->browser_flags & kNetworkBrowserDisabledFlag)
    OVLOG_INFO(" ... peerlume_flags: -nopeerlume\n");
  return 1;
}

int accept_connections(ovd_state* ovd) {
  const network_browser_services& s = services();
  if (massage_network_browser_options(ovd) != 1) {
    OVLOG_ERR("massage_network_browser_options() failed\n");
    return -1;
  }
  if (!s.start_http_server(ovd)) {
    OVLOG_ERR("error in start_server_sockets\n");
    return -1;
  }
  if (!ovd->tessel_server_host.empty())
    s.connect_to_host_port(ovd, ovd->tessel_server_host.c_str(), kTesselServerPort);
  network_identities& t = configured_identities(ovd);
  {
    std::lock_guard<std::mutex> g(t.accept_lock);
    t.accepting = 1;
  }
  const char* domain = "";
  if (ovd->browser_flags & kNetworkBrowserDisabledFlag) {
    OVLOG_DEBUG("disabling peerlume browsing and advertisement\n");
    domain = omnivel::kPeerlumeDisabledDomain;
  } else if (ovd->browser_flags & kNetworkBrowserLocalDomainFlag) {
    domain = "local.";
  }
  std::set<std::string> vlans;
  {
    std::lock_guard<std::mutex> g(t.identities_lock);
    vlans = t.vlan_set;
  }
  if (s.setup_client(ovd, domain, vlans) != 0) return -1;
  s.resume(kDiscoveryClient);
  return 0;
}

// ---- Accounts ----

std::string copy_primary_account_id(ovd_state* ovd) {
  if (ovd->unittests && !ovd->user_name.empty()) return ovd->user_name;
  static std::mutex mu;
  static std::string found;
  std::lock_guard<std::mutex> g(mu);
  if (!found.empty()) return found;
  const std::string path = basalt::bs_prefs_file_path(kAccountsDomain);
  if (path.empty()) return std::string();
  std::ifstream in(path);
  if (!in) return std::string();
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return std::string();
  const auto it = doc.find("Accounts");
  if (it == doc.end() || !it->is_array() || it->empty() || !(*it)[0].is_object())
    return std::string();
  const auto id = (*it)[0].find("AccountID");
  if (id == (*it)[0].end() || !id->is_string() || id->get<std::string>().empty())
    return std::string();
  found = id->get<std::string>();
  return found;
}

void copy_local_identities(int* flag, std::vector<identity>* a, std::vector<identity>* b,
                           std::vector<identity>* c) {
  if (flag != nullptr) *flag = 0;
  for (auto* v : {a, b, c}) {
    if (v != nullptr) v->clear();
  }
}

// ---- Services ----

network_browser_services network_browser_default_services() {
  network_browser_services s{};
  s.start_http_server = start_http_server;
  s.connect_to_host_port = connect_to_host_port;
  s.setup_client = default_setup_client;
  s.resume = omnivel::OVPeerlumeResume;
  s.update_identity = omnivel::OVPeerlumeUpdateIdentity;
  s.remove_identity = omnivel::OVPeerlumeRemoveIdentity;
  return s;
}

void network_browser_set_services(const network_browser_services* s) { g_services.store(s); }

}  // namespace ovd
