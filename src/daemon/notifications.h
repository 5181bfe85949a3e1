// Messages the daemon sends to its clients on its own initiative.
#pragma once

namespace ovd {

struct ovd_state;

// Tells clients that the configuration (collections, identities, roots) changed. 0, or -1.
// Not available yet: logs so and sends nothing (comes with the client services).
int framework_notify_config_activity(ovd_state* ovd);

// Tells every client that holds an item-status registration that collection members were added
// (a root was added). Not available yet: logs so and sends nothing.
void notify_all_clients_collection_members_added(ovd_state* ovd);

}  // namespace ovd

namespace ovd {
// Activity codes for clients.
constexpr int kActivityIdle = 1;
constexpr int kActivityBusy = 2;
// Tells the registered clients the activity code on a detached thread. Not available yet: does
// nothing.
void framework_notify_activity(ovd_state* ovd, int code);
}  // namespace ovd

namespace ovd {
// The names of the download-completed notification (two, for clients of either generation).
constexpr const char* kOVServiceNotificationDownloadCompletedName =
    "com.zarvin.Omnivel.ServiceNotificationDownloadCompleted";
constexpr const char* kOVServiceNotificationDownloadCompletedLegacyName =
    "com.zarvin.ovd.ServiceNotificationDownloadCompleted";
}  // namespace ovd
