#include "daemon/framework_server.h"

#include <algorithm>

#include "daemon/ipc_handlers.h"
#include "daemon/item_status.h"
#include "platform/omnivel/log.h"

namespace ovd {

using omnivel::SRClient;
using omnivel::SRHandlerEntry;

SRHandlerEntry ipc_handler_table[kIpcHandlerCount];

namespace {

SRHandlerEntry raw(omnivel::SRRawHandler handler) { return {0, 0, nullptr, handler}; }
SRHandlerEntry object(omnivel::SRObjectHandler handler) { return {1, 0, handler, nullptr}; }
SRHandlerEntry one_way(omnivel::SRObjectHandler handler) { return {1, 1, handler, nullptr}; }

ovd_state* state_of(void* context) { return static_cast<ovd_state*>(context); }

}  // namespace

void framework_server_build_handler_table(ovd_state*) {
  SRHandlerEntry* t = ipc_handler_table;
  for (size_t id = 0; id < kIpcHandlerCount; ++id) t[id] = SRHandlerEntry{};
  t[13] = raw(Handle_IPCHelloServer);
  t[14] = raw(Handle_IPCQuitServer);
  t[15] = object(Handle_IPCCopyCollectionConfig);
  t[16] = object(Handle_IPCCopyCollectionExtendedInfo);
  t[17] = object(Handle_IPCSetCollectionConfig);
  t[18] = object(Handle_IPCCopyCollectionIDsAndNames);
  t[19] = object(Handle_IPCDeleteCollection);
  t[20] = object(Handle_IPCResetCollection);
  t[21] = object(Handle_IPCGetCollectionStatus);
  t[22] = object(Handle_IPCUnimplementedStringRequest);
  t[23] = object(Handle_IPCCopyRelativePathForPath);
  t[24] = raw(Handle_IPCGetRequestedPathStatus);
  t[25] = raw(Handle_IPCSetRequestedPathStatus);
  t[26] = raw(Handle_IPCScanPath);
  t[27] = object(Handle_IPCCopyItemsForPath);
  t[28] = object(Handle_IPCCopyLastEditorPeerNameForPath);
  t[29] = raw(Handle_IPCSuspendPeerDiscovery);
  t[30] = raw(Handle_IPCResumePeerDiscovery);
  t[31] = raw(Handle_IPCIsActive);
  t[32] = raw(Handle_IPCRegisterActivityCallbacks);
  t[33] = raw(Handle_IPCUnregisterActivityCallbacks);
  t[34] = object(Handle_IPCSetOptions);
  t[35] = object(Handle_IPCCopyServiceOptions);
  t[36] = raw(Handle_IPCAddPathRule);
  t[37] = raw(Handle_IPCRemovePathRule);
  t[38] = raw(Handle_IPCSetLogLevel);
  t[39] = object(Handle_IPCCheckPathString);
  t[40] = raw(Handle_IPCUnimplementedPathRequest);
  t[41] = raw(Handle_IPCUnimplementedPathRequest);
  t[42] = object(Handle_IPCConnectToPeer);
  t[43] = raw(Handle_IPCIsSyncingEnabled);
  t[44] = raw(Handle_IPCEnableSyncing);
  t[45] = raw(Handle_IPCDisableSyncing);
  t[46] = object(Handle_IPCCopyPersonID);
  t[47] = object(Handle_IPCAddIdentity);
  t[48] = object(Handle_IPCRemoveIdentity);
  t[49] = object(Handle_IPCCopyPrimaryIdentity);
  t[50] = object(Handle_IPCCopyIdentities);
  t[51] = object(Handle_IPCCopyPeerInfo);
  t[52] = object(Handle_IPCCopyFileGenerationStoreURL);
  t[53] = object(Handle_IPCRegisterCallbacksForPaths);
  t[54] = object(Handle_IPCRegisterCallbacksForItems);
  t[55] = object(Handle_IPCUnregisterCallbacksForItems);
  t[56] = object(Handle_IPCUnregisterCallbacksForPaths);
  t[57] = object(Handle_IPCNotifyGenerations);
  t[58] = object(Handle_IPCAddAccount);
  t[59] = object(Handle_IPCCopySharingURLForPath);
  t[60] = raw(Handle_IPCIsAccountAuthenticated);
  t[61] = one_way(Handle_IPCUpdateAccountBag);
  t[62] = one_way(Handle_IPCRegisterAuthCallbacks);
  t[63] = one_way(Handle_IPCUnregisterAuthCallbacks);
  t[64] = one_way(Handle_IPCUpdateResetToken);
  t[65] = object(Handle_IPCCopyConflictStatistics);
}

void framework_server_init(ovd_state* ovd) { framework_server_build_handler_table(ovd); }

void framework_client_connected(SRClient* client, void* context) {
  OVLOG_DEBUG("ovd: a framework client connected\n");
  basalt::bs_retain(client);
  state_of(context)->client_count.fetch_add(1);
}

void framework_client_disconnected(SRClient* client, void* context) {
  if (client == nullptr) {
    OVLOG_ERR("Called with NULL client!\n");
    return;
  }
  ovd_state* ovd = state_of(context);
  OVLOG_DEBUG("ovd: a framework client disconnected\n");
  framework_client_set_remove(ovd->activity_clients_lock, ovd->activity_clients, client);
  framework_client_set_remove(ovd->auth_clients_lock, ovd->auth_clients, client);
  item_status_remove_client(ovd, client);
  ovd->client_count.fetch_sub(1);
  basalt::bs_release(client);
}

// ---- Client sets ----

void framework_client_set_deleter::operator()(framework_client_set* set) const noexcept {
  for (SRClient* c : set->members) basalt::bs_release(c);
  delete set;
}

void framework_client_set_add(std::mutex& lock, framework_client_set_ptr& set, SRClient* client) {
  std::lock_guard<std::mutex> guard(lock);
  if (!set) set.reset(new framework_client_set);
  auto& m = set->members;
  if (std::find(m.begin(), m.end(), client) != m.end()) return;
  m.push_back(static_cast<SRClient*>(const_cast<void*>(basalt::bs_retain(client))));
}

bool framework_client_set_remove(std::mutex& lock, framework_client_set_ptr& set,
                                 SRClient* client) {
  SRClient* removed = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!set) return false;
    auto& m = set->members;
    auto it = std::find(m.begin(), m.end(), client);
    if (it != m.end()) {
      removed = *it;
      m.erase(it);
    }
  }
  basalt::bs_release(removed);
  return true;
}

bool framework_client_set_contains(std::mutex& lock, const framework_client_set_ptr& set,
                                   SRClient* client) {
  std::lock_guard<std::mutex> guard(lock);
  if (!set) return false;
  const auto& m = set->members;
  return std::find(m.begin(), m.end(), client) != m.end();
}

}  // namespace ovd
