// The handlers of the requests that client programs send, one per message id (the table is
// daemon/framework_server). Each gets the daemon state as its context, checks its payload, and
// answers a status: 0 success, -1 a rejected request, a few others where stated.
//
// Raw handlers take a byte record; object handlers a decoded value. A reply passes to the
// transport: a malloc'd buffer for raw handlers, a new reference for object handlers.
//
// Only hello and quit are built; every other handler logs that it is not available and
// answers -1 (comes with the client services).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/omnivel/ipc.h"

namespace ovd {

// Hello's two answers.
constexpr int32_t kIpcHelloBusy = 41;   // starting up or shutting down
constexpr int32_t kIpcHelloReady = 42;  // serving

// The two handler forms, for declaring handlers by name.
using ipc_raw_handler_fn = std::remove_pointer_t<omnivel::SRRawHandler>;
using ipc_object_handler_fn = std::remove_pointer_t<omnivel::SRObjectHandler>;

// 13: 41 while starting up or shutting down, else 42
ipc_raw_handler_fn Handle_IPCHelloServer;
// 14: stops the daemon without a relaunch, through SIGINT and its handler
ipc_raw_handler_fn Handle_IPCQuitServer;
ipc_object_handler_fn Handle_IPCCopyCollectionConfig;           // 15
ipc_object_handler_fn Handle_IPCCopyCollectionExtendedInfo;     // 16
ipc_object_handler_fn Handle_IPCSetCollectionConfig;            // 17
ipc_object_handler_fn Handle_IPCCopyCollectionIDsAndNames;      // 18
ipc_object_handler_fn Handle_IPCDeleteCollection;               // 19
ipc_object_handler_fn Handle_IPCResetCollection;                // 20
ipc_object_handler_fn Handle_IPCGetCollectionStatus;            // 21
ipc_object_handler_fn Handle_IPCUnimplementedStringRequest;     // 22
ipc_object_handler_fn Handle_IPCCopyRelativePathForPath;        // 23
ipc_raw_handler_fn Handle_IPCGetRequestedPathStatus;            // 24
ipc_raw_handler_fn Handle_IPCSetRequestedPathStatus;            // 25
ipc_raw_handler_fn Handle_IPCScanPath;                          // 26
ipc_object_handler_fn Handle_IPCCopyItemsForPath;               // 27
ipc_object_handler_fn Handle_IPCCopyLastEditorPeerNameForPath;  // 28
ipc_raw_handler_fn Handle_IPCSuspendPeerDiscovery;              // 29
ipc_raw_handler_fn Handle_IPCResumePeerDiscovery;               // 30
ipc_raw_handler_fn Handle_IPCIsActive;                          // 31
ipc_raw_handler_fn Handle_IPCRegisterActivityCallbacks;         // 32
ipc_raw_handler_fn Handle_IPCUnregisterActivityCallbacks;       // 33
ipc_object_handler_fn Handle_IPCSetOptions;                     // 34
ipc_object_handler_fn Handle_IPCCopyServiceOptions;             // 35
ipc_raw_handler_fn Handle_IPCAddPathRule;                       // 36
ipc_raw_handler_fn Handle_IPCRemovePathRule;                    // 37
ipc_raw_handler_fn Handle_IPCSetLogLevel;                       // 38
ipc_object_handler_fn Handle_IPCCheckPathString;                // 39
ipc_raw_handler_fn Handle_IPCUnimplementedPathRequest;          // 40 and 41
ipc_object_handler_fn Handle_IPCConnectToPeer;                  // 42
ipc_raw_handler_fn Handle_IPCIsSyncingEnabled;                  // 43
ipc_raw_handler_fn Handle_IPCEnableSyncing;                     // 44
ipc_raw_handler_fn Handle_IPCDisableSyncing;                    // 45
ipc_object_handler_fn Handle_IPCCopyPersonID;                   // 46
ipc_object_handler_fn Handle_IPCAddIdentity;                    // 47
ipc_object_handler_fn Handle_IPCRemoveIdentity;                 // 48
ipc_object_handler_fn Handle_IPCCopyPrimaryIdentity;            // 49
ipc_object_handler_fn Handle_IPCCopyIdentities;                 // 50
ipc_object_handler_fn Handle_IPCCopyPeerInfo;                   // 51
ipc_object_handler_fn Handle_IPCCopyFileGenerationStoreURL;     // 52
ipc_object_handler_fn Handle_IPCRegisterCallbacksForPaths;      // 53
ipc_object_handler_fn Handle_IPCRegisterCallbacksForItems;      // 54
ipc_object_handler_fn Handle_IPCUnregisterCallbacksForItems;    // 55
ipc_object_handler_fn Handle_IPCUnregisterCallbacksForPaths;    // 56
ipc_object_handler_fn Handle_IPCNotifyGenerations;              // 57
ipc_object_handler_fn Handle_IPCAddAccount;                     // 58
ipc_object_handler_fn Handle_IPCCopySharingURLForPath;          // 59
ipc_raw_handler_fn Handle_IPCIsAccountAuthenticated;            // 60
ipc_object_handler_fn Handle_IPCUpdateAccountBag;               // 61, one-way
ipc_object_handler_fn Handle_IPCRegisterAuthCallbacks;          // 62, one-way
ipc_object_handler_fn Handle_IPCUnregisterAuthCallbacks;        // 63, one-way
ipc_object_handler_fn Handle_IPCUpdateResetToken;               // 64, one-way
ipc_object_handler_fn Handle_IPCCopyConflictStatistics;         // 65

}  // namespace ovd
