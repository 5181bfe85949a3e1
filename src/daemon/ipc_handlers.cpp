#include "daemon/ipc_handlers.h"

#include <csignal>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"

namespace ovd {

using omnivel::SRClient;

int32_t Handle_IPCHelloServer(SRClient*, void* context, const void*, size_t, void**, size_t*) {
  auto* ovd = static_cast<ovd_state*>(context);
  if (ovd->starting_up.load() != 0) {
    OVLOG_INFO("Server says we're starting up\n");
    return kIpcHelloBusy;
  }
  if (ovd->shutting_down.load() != 0) {
    OVLOG_INFO("Server says we're shutting down\n");
    return kIpcHelloBusy;
  }
  OVLOG_INFO("Server says hello\n");
  return kIpcHelloReady;
}

int32_t Handle_IPCQuitServer(SRClient*, void* context, const void*, size_t, void**, size_t*) {
  auto* ovd = static_cast<ovd_state*>(context);
  OVLOG_INFO("Server quitting\n");
  ovd->relaunch.store(0);
  // The orderly way down: the termination handler sets time_to_die and every loop sees it.
  std::raise(SIGINT);
  return 0;
}

// ---- Not available yet ----

namespace {

int32_t not_available(const char* handler) {
  OVLOG_DIAG_AS(handler, omnivel::kLogWarning, "this request is not available yet\n");
  return -1;
}

}  // namespace

#define OVD_TEMPORARY_RAW(name)                                          \
  int32_t name(SRClient*, void*, const void*, size_t, void**, size_t*) { \
    return not_available(#name);                                         \
  }
#define OVD_TEMPORARY_OBJECT(name)                                        \
  int32_t name(SRClient*, void*, basalt::BSTypeRef, basalt::BSTypeRef*) { \
    return not_available(#name);                                          \
  }

OVD_TEMPORARY_OBJECT(Handle_IPCCopyCollectionConfig)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyCollectionExtendedInfo)
OVD_TEMPORARY_OBJECT(Handle_IPCSetCollectionConfig)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyCollectionIDsAndNames)
OVD_TEMPORARY_OBJECT(Handle_IPCDeleteCollection)
OVD_TEMPORARY_OBJECT(Handle_IPCResetCollection)
OVD_TEMPORARY_OBJECT(Handle_IPCGetCollectionStatus)
OVD_TEMPORARY_OBJECT(Handle_IPCUnimplementedStringRequest)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyRelativePathForPath)
OVD_TEMPORARY_RAW(Handle_IPCGetRequestedPathStatus)
OVD_TEMPORARY_RAW(Handle_IPCSetRequestedPathStatus)
OVD_TEMPORARY_RAW(Handle_IPCScanPath)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyItemsForPath)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyLastEditorPeerNameForPath)
OVD_TEMPORARY_RAW(Handle_IPCSuspendPeerDiscovery)
OVD_TEMPORARY_RAW(Handle_IPCResumePeerDiscovery)
OVD_TEMPORARY_RAW(Handle_IPCIsActive)
OVD_TEMPORARY_RAW(Handle_IPCRegisterActivityCallbacks)
OVD_TEMPORARY_RAW(Handle_IPCUnregisterActivityCallbacks)
OVD_TEMPORARY_OBJECT(Handle_IPCSetOptions)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyServiceOptions)
OVD_TEMPORARY_RAW(Handle_IPCAddPathRule)
OVD_TEMPORARY_RAW(Handle_IPCRemovePathRule)
OVD_TEMPORARY_RAW(Handle_IPCSetLogLevel)
OVD_TEMPORARY_OBJECT(Handle_IPCCheckPathString)
OVD_TEMPORARY_RAW(Handle_IPCUnimplementedPathRequest)
OVD_TEMPORARY_OBJECT(Handle_IPCConnectToPeer)
OVD_TEMPORARY_RAW(Handle_IPCIsSyncingEnabled)
OVD_TEMPORARY_RAW(Handle_IPCEnableSyncing)
OVD_TEMPORARY_RAW(Handle_IPCDisableSyncing)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyPersonID)
OVD_TEMPORARY_OBJECT(Handle_IPCAddIdentity)
OVD_TEMPORARY_OBJECT(Handle_IPCRemoveIdentity)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyPrimaryIdentity)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyIdentities)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyPeerInfo)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyFileGenerationStoreURL)
OVD_TEMPORARY_OBJECT(Handle_IPCRegisterCallbacksForPaths)
OVD_TEMPORARY_OBJECT(Handle_IPCRegisterCallbacksForItems)
OVD_TEMPORARY_OBJECT(Handle_IPCUnregisterCallbacksForItems)
OVD_TEMPORARY_OBJECT(Handle_IPCUnregisterCallbacksForPaths)
OVD_TEMPORARY_OBJECT(Handle_IPCNotifyGenerations)
OVD_TEMPORARY_OBJECT(Handle_IPCAddAccount)
OVD_TEMPORARY_OBJECT(Handle_IPCCopySharingURLForPath)
OVD_TEMPORARY_RAW(Handle_IPCIsAccountAuthenticated)
OVD_TEMPORARY_OBJECT(Handle_IPCUpdateAccountBag)
OVD_TEMPORARY_OBJECT(Handle_IPCRegisterAuthCallbacks)
OVD_TEMPORARY_OBJECT(Handle_IPCUnregisterAuthCallbacks)
OVD_TEMPORARY_OBJECT(Handle_IPCUpdateResetToken)
OVD_TEMPORARY_OBJECT(Handle_IPCCopyConflictStatistics)

#undef OVD_TEMPORARY_RAW
#undef OVD_TEMPORARY_OBJECT

}  // namespace ovd
