// Messages the daemon sends to its clients on its own initiative: activity changes, the
// invalidation of the account's authentication, item status, item id changes and new collection
// members.
//
// Every message goes out on one serial queue (client_notify_state::queue), in the order it was
// posted: a thread that posts (the main loop, a handler, the item-status machinery under its
// locks) never sends itself and never waits for a client. Fan-outs to a client set copy the set
// under its lock when their turn comes and send after unlocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/basalt/values.h"
#include "platform/omnivel/ipc.h"

namespace ovd {

struct ovd_state;
namespace quenta {
struct queue;
}

// ---- Message ids and payloads ----

constexpr uint32_t kMsgActivity = 0x2000000d;               // raw: the activity code, i32 LE
constexpr uint32_t kMsgItemStatusChanged = 0x6000000e;      // the item status dictionary
constexpr uint32_t kMsgItemIdChanged = 0x6000000f;          // {"oldItemID", "newItemID"}
constexpr uint32_t kMsgCollectionMembersAdded = 0x60000010;  // no payload
constexpr uint32_t kMsgAuthInvalidated = 0x60000011;        // raw, no payload

// Activity codes.
constexpr int32_t kActivityIdle = 1;
constexpr int32_t kActivityBusy = 2;
constexpr int32_t kActivityConfigChanged = 4;
constexpr int32_t kActivityPeerInfoChanged = 8;
constexpr int32_t kActivityCloudOnline = 16;
constexpr int32_t kActivityCloudOffline = 32;

// Keys of the progress dictionary.
inline constexpr const char* kOVItemStatusNotificationDownloadedBytesKey = "downloadedBytes";
inline constexpr const char* kOVItemStatusNotificationUploadedBytesKey = "uploadedBytes";
inline constexpr const char* kOVItemStatusNotificationTotalBytesKey = "totalBytes";

// ---- The sending queue ----

struct client_notify_state {
  quenta::queue* queue = nullptr;  // "com.zarvin.ovd.client_notify"
};

// Makes ovd->client_notify (once; item_status_init calls it). 0, or -1.
int client_notify_init(ovd_state* ovd);
// Returns once every message posted before the call has been handed to the transport.
void client_notify_wait(ovd_state* ovd);

// The transport's two sends; tests put recorders in their place. Only the sending queue calls
// them, with no lock of the daemon held.
struct client_notify_services {
  int (*send_message)(omnivel::SRClient* client, uint32_t message_id, const void* payload,
                      size_t length, void** reply, size_t* reply_length);
  int (*send_bs_message)(omnivel::SRClient* client, uint32_t message_id,
                         basalt::BSTypeRef payload, basalt::BSTypeRef* reply);
};
client_notify_services client_notify_default_services();
const client_notify_services& client_notify_current_services();
// Null: back to the transport. Not while messages are being sent.
void client_notify_set_services(const client_notify_services* services);

// ---- Fan-outs ----

// Sends the activity code to every client in activity_clients. 0 once posted, -1 when the
// queue is missing or the job cannot be made (logged).
int framework_notify_activity(ovd_state* ovd, int32_t code);
// Configuration changed (code 4); nothing while starting_up is set. 0 (also when suppressed),
// or -1.
int framework_notify_config_activity(ovd_state* ovd);
// Peer information changed (code 8). 0, or -1.
int framework_notify_peer_activity(ovd_state* ovd);
// The account's authentication is no longer valid: every client in auth_clients is told. 0, or
// -1.
int framework_notify_auth_invalidated(ovd_state* ovd);

// Tells every client that holds an item-status registration that collection members were added
// (a root was added).
void notify_all_clients_collection_members_added(ovd_state* ovd);

// ---- Single messages (posted; the results say whether they were) ----

// instance token -> status, in the order given.
using instance_statuses = std::vector<std::pair<std::string, uint64_t>>;

// The item status dictionary: "itemID" only with an item id. Null when path is not valid
// UTF-8 or memory ran out.
basalt::BSDictionary* client_notify_item_status_message(const instance_statuses& statuses,
                                                        const uint64_t* item_id,
                                                        bool is_container, const char* path,
                                                        const basalt::BSDictionary* progress);
// Posts kMsgItemStatusChanged to client with a message of client_notify_item_status_message.
// 0; EINVAL when the message cannot be built (nothing posted); -1 without a queue.
int IPCNotifyItemStatusChanged(ovd_state* ovd, omnivel::SRClient* client,
                               const instance_statuses& statuses, const uint64_t* item_id,
                               bool is_container, const char* path,
                               const basalt::BSDictionary* progress);
int IPCNotifyItemIDChanged(ovd_state* ovd, omnivel::SRClient* client, uint64_t old_id,
                           uint64_t new_id);
int IPCNotifyCollectionMembersAdded(ovd_state* ovd, omnivel::SRClient* client);

}  // namespace ovd

namespace ovd {
// The names of the download-completed notification (two, for clients of either generation).
constexpr const char* kOVServiceNotificationDownloadCompletedName =
    "com.zarvin.Omnivel.ServiceNotificationDownloadCompleted";
constexpr const char* kOVServiceNotificationDownloadCompletedLegacyName =
    "com.zarvin.ovd.ServiceNotificationDownloadCompleted";
}  // namespace ovd
