// Sync scheduling and the metadata syncer.
//
// Not available yet: the calls log so and do nothing.
#pragma once

namespace ovd {

struct ovd_state;
struct peer_state;

// Once per process: the syncer's thread and run loop. 0, or -1.
int init_metadata_thread(ovd_state* ovd);
// Stops the syncer and waits for it.
void shutdown_sync(ovd_state* ovd);
// A push notification came for the peer: sync with it.
void handle_push_notification(ovd_state* ovd, peer_state* peer);

}  // namespace ovd
