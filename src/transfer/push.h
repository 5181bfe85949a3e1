// Push notifications from the cloud service, and the push token that cloud requests carry.
//
// The push state lives for the process once push_init made it. Notifications are filtered (another
// account, or this device's own change) and the rest become a sync with the cloud peer on the
// main queue. The set-up registers with peer discovery too (its token and notification callbacks
// are here) and then connects to the cloud.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/basalt/values.h"

namespace ovd {

struct ovd_state;
struct peer_state;

struct push_state {
  std::mutex token_lock;
  std::condition_variable token_cond;
  std::string token;  // lower-case hexadecimal, two characters a byte
  // A token source (push connection or discovery registration) was set up: until then nothing
  // would ever bring a token, and copy_push_token does not wait.
  bool token_expected = false;
  // How long copy_push_token waits for a token (a setting).
  std::chrono::milliseconds token_wait{std::chrono::seconds(15)};
  std::mutex cloud_peer_lock;
  peer_state* cloud_peer = nullptr;
};

// Makes the push state (once; it is kept for the process's life). 0.
int push_init(ovd_state* ovd);
// The platform part of the set-up once the push environment is known: the push connection to
// the sync host, its event handler, the topic and the token. 0, or -1 (logged; without a
// connection tokens may still come from peer discovery). Once per process.
int push_connect(ovd_state* ovd, const std::string& environment, const std::string& sync_host);
// The account's push environment became known: push_setup runs once, on a thread of its own.
void start_push_setup(ovd_state* ovd, const std::string& environment, const std::string& sync_host);
// push_connect, then the cloud registration with peer discovery (even without a connection),
// then the cloud connect.
void push_setup(ovd_state* ovd, const std::string& environment, const std::string& sync_host);
// The process's push state, or null before push_init.
push_state* push_get_state();

// The push token, waiting for one at most the state's token_wait once a token source is set up;
// "" when there is no push state, no source, or no token came in time (the request then goes
// without it).
std::string copy_push_token(ovd_state* ovd);
// A token source was set up: copy_push_token waits for its token from now on.
void push_expect_token(ovd_state* ovd);
// Stores the token bytes as lower-case hexadecimal text and wakes the waiters.
void set_push_token(const uint8_t* bytes, size_t length, ovd_state* ovd);

// Records the cloud peer (called when it connects and at start-up) and tells peer discovery its
// uuid (null: none).
void set_cloud_peer(ovd_state* ovd, peer_state* peer);

// Filters a notification (payload may be null) and, unless it is for another account or this
// device's own change, syncs with the cloud peer (or connects to the cloud when there is none).
void received_nbl_push_notification(ovd_state* ovd, const basalt::BSDictionary* payload);
// The push connection's event handler: "tokenChanged" on "com.zarvin.push" fetches the token
// again; any other event's user info is JSON text of a notification payload.
void tdp_event(const char* topic, const char* user_info);

// Callbacks for peer discovery's cloud registration.
void push_token_callback(void* context, const uint8_t* bytes, size_t length);
void push_notification_callback(void* context, const basalt::BSDictionary* payload);

// The calls this module makes into other modules, so that tests can record them.
struct push_services {
  void (*connect_to_nbl_if_accepting)(ovd_state* ovd);
  void (*cancel_deferred_nbl_connect)(ovd_state* ovd);
  // Queues the cloud sync on the main queue (after a short random delay).
  void (*queue_push_sync)(ovd_state* ovd, peer_state* cloud);
  // The push connection's current token; false when there is none.
  bool (*copy_public_token)(std::string* bytes);
  // The cloud registration with peer discovery, with this module's callbacks.
  void (*register_with_discovery)(ovd_state* ovd, const std::string& environment);
  // The cloud connect (mode cloud): 0 or -1.
  int (*connect_to_cloud)(ovd_state* ovd);
};
push_services push_default_services();
void push_set_services(const push_services* services);  // null: the defaults

}  // namespace ovd
