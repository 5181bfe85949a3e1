// The daemon's side of the local message transport: the table through which every client
// request reaches its handler, and the bookkeeping of connected clients.
//
// Start-up fills the table with framework_server_init and then creates the server:
//   SRConnectionCreateServer(kFrameworkServiceName, framework_client_connected,
//                            framework_client_disconnected, nullptr, ovd, ipc_handler_table,
//                            kIpcHandlerCount)
// Requests with an id that has no handler, or a payload form other than the entry's, get -1 from
// the transport and never reach the daemon.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "daemon/ovd_state.h"
#include "platform/omnivel/ipc.h"

namespace ovd {

inline constexpr const char* kFrameworkServiceName = "Zarvin_Omnivel_Message";

// One entry per message id below this; requests use 13 to 65, 0 to 12 have no handler.
constexpr size_t kIpcHandlerCount = 66;

// Filled by framework_server_init, then read by the transport for the life of the process.
extern omnivel::SRHandlerEntry ipc_handler_table[kIpcHandlerCount];

// Sets every entry: each id's handler, payload form and one-way flag; 0 to 12 empty.
void framework_server_build_handler_table(ovd_state* ovd);
// Fills ipc_handler_table; start-up calls it right before it creates the server.
void framework_server_init(ovd_state* ovd);

// The transport's connection callbacks; context is the daemon state. A connected client is
// counted and held by one reference until it disconnects; at its disconnection it leaves both
// client sets and every item-status registration.
void framework_client_connected(omnivel::SRClient* client, void* context);
void framework_client_disconnected(omnivel::SRClient* client, void* context);

// A set of clients (activity_clients, auth_clients): each member holds a reference.
struct framework_client_set {
  std::vector<omnivel::SRClient*> members;
};
using framework_client_set_ptr =
    std::unique_ptr<framework_client_set, framework_client_set_deleter>;

// Each takes lock for the set operation only. Add makes the set on first use and takes a
// reference (a member already there is not added twice). Remove gives the set's reference back
// after the lock is released: true when the set existed. Contains: whether client is a member.
void framework_client_set_add(std::mutex& lock, framework_client_set_ptr& set,
                              omnivel::SRClient* client);
bool framework_client_set_remove(std::mutex& lock, framework_client_set_ptr& set,
                                 omnivel::SRClient* client);
bool framework_client_set_contains(std::mutex& lock, const framework_client_set_ptr& set,
                                   omnivel::SRClient* client);

}  // namespace ovd
