#include "transfer/network_browser.h"

#include <cstring>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"
#include "sync/collection.h"

namespace ovd {

namespace {

constexpr const char* kDiscoveryClient = "token";
constexpr const char* kPlaceholderUser = "<placeholder>";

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
      OVPeerlumeUpdateIdentity(kDiscoveryClient, typed, it->second->collections);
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
        OVPeerlumeRemoveIdentity(kDiscoveryClient, typed);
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

std::string copy_preferred_endpoint_url(ovd_state*, const uint8_t*) {
  OVLOG_WARN("peer discovery is not available: no endpoint\n");
  return std::string();
}

int OVPeerlumeUUIDOnline(const char*, const uint8_t*) {
  OVLOG_WARN("peer discovery is not available: no advertisement\n");
  return 0;
}

void OVPeerlumeUpdateIdentity(const char*, const std::string&, const std::set<std::string>&) {
  OVLOG_DEBUG("peer discovery is not available: identity not announced\n");
}

void OVPeerlumeRemoveIdentity(const char*, const std::string&) {
  OVLOG_DEBUG("peer discovery is not available: identity not withdrawn\n");
}

int network_browser_accepting(ovd_state*) {
  OVLOG_DEBUG("accepting connections is not available yet\n");
  return 0;
}

}  // namespace ovd

namespace ovd {
int network_browser_init(ovd_state*) {
  OVLOG_NOTICE("peer discovery is not available yet\n");
  return 0;
}
int network_browser_parse_argv(char**, int, int*, ovd_state*) { return 0; }
void OVPeerlumeSuspend(const char*) {}
void OVPeerlumeRemoveClient(const char*) {}
}  // namespace ovd
