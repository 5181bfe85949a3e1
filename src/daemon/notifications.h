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
