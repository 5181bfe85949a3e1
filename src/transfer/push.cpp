/*
 * Turns cloud push messages into a sync or a connect, and keeps this device's push token as hex
 * text for cloud requests. push_init has to run first, because it makes the shared state;
 * push_setup then opens the push connection, registers with discovery and connects to the cloud.
 * Tokens from the push connection and from discovery both end in set_push_token, which wakes
 * callers waiting in copy_push_token. Messages from both routes meet in
 * received_nbl_push_notification, which drops those for another account or about this device's own
 * change.
 */
#include "transfer/push.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "daemon/ovd_state.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/peerlume.h"
#include "platform/quenta/queue.h"
#include "platform/tidepost/push.h"
#include "port/uuid.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "transfer/network_browser.h"
#include "transfer/peer_connection.h"
#include "transfer/sync_scheduler.h"

namespace ovd {

namespace {

constexpr const char* kPushTopic = "com.zarvin.push";
constexpr const char* kTokenChanged = "tokenChanged";

std::once_flag g_push_once;
push_state* g_push = nullptr;              // made once, kept for the process
std::atomic<ovd_state*> g_push_ovd{nullptr};  // for the push connection's event handler


// The random number is taken as nanoseconds, so 1,500,000,000 gives a wait of 1.5 s. The closure
// holds bare pointers, so ovd and cloud must still exist when it runs.
void queue_push_sync_default(ovd_state* ovd, peer_state* cloud) {
  // Spread the syncs of many devices that heard the same push.
  const auto delay = std::chrono::nanoseconds(std::rand());
  quenta::after(delay, quenta::get_main_queue(), [ovd, cloud] { handle_push_notification(ovd, cloud); });
}

constexpr const char* kOwnTopic = "com.nimbrel.omnivel";
std::atomic<tidepost::TDPConnection*> g_connection{nullptr};  // kept for the process

// Returns false until push_connect has published a connection.
bool connection_token(std::string* bytes) {
  tidepost::TDPConnection* c = g_connection.load();
  return c != nullptr && tidepost::TDPCopyPublicToken(c, bytes);
}

void register_with_discovery_default(ovd_state*, const std::string& environment) {
  if (omnivel::OVPeerlumeSetupClientNBL(kDiscoveryClient, environment.c_str(), push_token_callback,
                                        push_notification_callback) != 0)
    OVLOG_ERR("the cloud registration with peer discovery failed\n");
}

int connect_to_cloud_default(ovd_state* ovd) {
  return connect_to_endpoint(ovd, nullptr, kConnectCloud, nullptr);
}

// A plain struct without a lock, so it has to be set before other threads use this module. Entries
// may be null; each use checks first.
push_services g_services = push_default_services();

const void* get(const basalt::BSDictionary* d, const char* key) {
  return basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(key));
}

// False when the payload names another account.
bool same_person(ovd_state* ovd, const basalt::BSDictionary* payload) {
  // A missing key, an unknown type or an unreadable string counts as a match, so that a doubtful
  // push leads to a sync and is not lost.
  const void* v = get(payload, "originating-dspsrid");
  if (v == nullptr) {
    OVLOG_DEBUG("no originating-dspsrid key. assuming prsid match.\n");
    return true;
  }
  std::string mine;
  {
    // The id is copied so that account_lock is not held during the comparison and the logging.
    std::lock_guard<std::mutex> g(ovd->account_lock);
    mine = ovd->nbl_personid;
  }
  if (basalt::bs_get_type_id(v) == basalt::kBSStringTypeID) {
    const char* theirs = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(v));
    if (theirs == nullptr || mine.empty()) {
      OVLOG_DEBUG("failed to get C string for '%s' or do not have ovd->nbl_personid. assuming "
                  "prsid match.\n",
                  theirs != nullptr ? theirs : "");
      return true;
    }
    if (mine != theirs) {
      OVLOG_DEBUG("personid mismatch: push for '%s' but we are '%s'. ignoring push "
                  "notification.\n",
                  theirs, mine.c_str());
      return false;
    }
    return true;
  }
  if (const omnivel::SRNumber* n = omnivel::sr_number_cast(v)) {
    int64_t theirs = 0;
    if (!omnivel::sr_number_get_i64(n, &theirs)) theirs = -1;
    // strtoll reports overflow only through errno, so it must be zero beforehand. The check of
    // *end rejects trailing text: "12345" matches the number 12345, while "123x" stops at the x
    // and counts as a mismatch. An empty id is a mismatch here, unlike in the string case.
    errno = 0;
    char* end = nullptr;
    const long long ours = std::strtoll(mine.c_str(), &end, 0);
    if (mine.empty() || errno != 0 || *end != '\0' || ours != theirs) {
      OVLOG_DEBUG("personid mismatch: push for '%llu' but we are '%llu'. ignoring push "
                  "notification.\n",
                  static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(ours));
      return false;
    }
    return true;
  }
  OVLOG_DEBUG("Unknown type for originating-dspsrid. assuming prsid match.\n");
  return true;
}

// True when the payload names this device as the one that made the change.
bool own_change(ovd_state* ovd, const basalt::BSDictionary* payload) {
  // Only a readable uuid equal to this device's own gives true and suppresses the push. Every
  // doubtful case gives false, which at worst costs one extra sync.
  const void* v = get(payload, "originating-peer");
  if (v == nullptr || basalt::bs_get_type_id(v) != basalt::kBSStringTypeID) {
    OVLOG_DEBUG("no originating-peer key. forcing push notification.\n");
    return false;
  }
  const char* text = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(v));
  uint8_t uuid[16];
  if (text == nullptr || uuid_parse(text, uuid) != 0) {
    OVLOG_ERR("Could not parse %s as a uuid. forcing push notification.\n", text ? text : "");
    return false;
  }
  peer_state* me = ovd->this_peer;
  if (me == nullptr) return false;
  std::lock_guard<std::mutex> g(me->lock);
  return std::memcmp(uuid, me->uuid, sizeof uuid) == 0;
}

void store_connection_token(ovd_state* ovd) {
  // If no token can be read, the one stored earlier stays in place.
  std::string bytes;
  if (g_services.copy_public_token != nullptr && g_services.copy_public_token(&bytes))
    set_push_token(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ovd);
}

// The topic enabled again, then its token.
void fetch_token(ovd_state* ovd) {
  if (tidepost::TDPConnection* c = g_connection.load()) tidepost::TDPSetEnabledTopics(c, {kOwnTopic});
  store_connection_token(ovd);
}

}  // namespace

push_services push_default_services() {
  push_services s{};
  s.connect_to_nbl_if_accepting = connect_to_nbl_if_accepting;
  s.cancel_deferred_nbl_connect = cancel_deferred_nbl_connect;
  s.queue_push_sync = queue_push_sync_default;
  s.copy_public_token = connection_token;
  s.register_with_discovery = register_with_discovery_default;
  s.connect_to_cloud = connect_to_cloud_default;
  return s;
}

// The table is copied, so the caller's struct may go away afterwards. Null brings back the
// defaults.
void push_set_services(const push_services* services) {
  g_services = services != nullptr ? *services : push_default_services();
}

// Can be called again: the state is made once, while later calls only change which ovd_state the
// event handler uses.
int push_init(ovd_state* ovd) {
  std::call_once(g_push_once, [] { g_push = new push_state; });
  g_push_ovd.store(ovd);
  return 0;
}

push_state* push_get_state() { return g_push; }

void start_push_setup(ovd_state* ovd, const std::string& environment, const std::string& sync_host) {
  // Only the first call starts a thread; later ones are ignored, even with other arguments. The
  // thread gets its own copies of the strings, since it is detached and the caller's references
  // may end before it does.
  static std::once_flag once;
  std::call_once(once, [&] {
    std::thread([ovd, environment, sync_host] {
      omnivel::log_set_thread_name("push setup");
      push_setup(ovd, environment, sync_host);
    }).detach();
  });
}

void push_setup(ovd_state* ovd, const std::string& environment, const std::string& sync_host) {
  // Without a push connection the discovery registration may still bring a token.
  push_connect(ovd, environment, sync_host);
  if (g_services.register_with_discovery != nullptr) g_services.register_with_discovery(ovd, environment);
  if (g_services.connect_to_cloud != nullptr && g_services.connect_to_cloud(ovd) != 0)
    OVLOG_DEBUG("the cloud connect after the push set-up failed\n");
}

int push_connect(ovd_state* ovd, const std::string& environment, const std::string& sync_host) {
  // Fails without push_init, and also when a connection already exists.
  if (g_push == nullptr || g_connection.load() != nullptr) return -1;
  tidepost::TDPConnection* c = tidepost::TDPCreateConnection(environment.c_str(), sync_host.c_str());
  if (c == nullptr) {
    OVLOG_ERR("push connection creation failed\n");
    return -1;
  }
  // Stored before the handler is registered, because tdp_event drops events as long as this
  // pointer is null.
  g_push_ovd.store(ovd);
  if (const int rc = tidepost::TDPRegisterEventHandler(c, tdp_event); rc != 0)
    OVLOG_ERR("registering for push events failed!: %d\n", rc);
  tidepost::TDPConnection* expected = nullptr;
  // Two callers can both pass the check at the top. The exchange lets one publish its connection,
  // and the other closes the one it made.
  if (!g_connection.compare_exchange_strong(expected, c)) {
    tidepost::TDPConnectionClose(c);
    return -1;
  }
  if (tidepost::TDPSetEnabledTopics(c, {kOwnTopic}) != 0) {
    OVLOG_ERR("push registration failed: no token from the push service\n");
    return -1;
  }
  // Set only once the topic is enabled, so after a failure above copy_push_token does not wait on
  // account of this connection. If the token is not ready yet, a later tokenChanged event brings
  // it.
  push_expect_token(ovd);
  store_connection_token(ovd);
  return 0;
}

// An empty string means that there is no token. Until one is expected the call returns at once
// with whatever is stored; after that it waits up to token_wait, and a token already present ends
// the wait immediately.
std::string copy_push_token(ovd_state*) {
  push_state* p = g_push;
  if (p == nullptr) return std::string();
  std::unique_lock<std::mutex> g(p->token_lock);
  if (!p->token_expected) return p->token;
  // Bounded: a cloud request (maybe the syncer, holding the serializer) must not hang here.
  if (!p->token_cond.wait_for(g, p->token_wait, [p] { return !p->token.empty(); })) {
    OVLOG_ERR("no push token after %lld ms\n", static_cast<long long>(p->token_wait.count()));
    return std::string();
  }
  return p->token;
}

void push_expect_token(ovd_state*) {
  push_state* p = g_push;
  if (p == nullptr) return;
  std::lock_guard<std::mutex> g(p->token_lock);
  p->token_expected = true;
}

// Each byte becomes two lower-case digits, high half first, so 0x3F gives "3f". A length of zero
// stores an empty token, which does not satisfy waiters.
void set_push_token(const uint8_t* bytes, size_t length, ovd_state*) {
  push_state* p = g_push;
  if (p == nullptr || bytes == nullptr) return;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  OVLOG_DEBUG("push token set (%zu bytes)\n", length);
  {
    // The text is built beforehand, so the lock covers just the move. Waiters are notified after
    // it is released and need not block on it again.
    std::lock_guard<std::mutex> g(p->token_lock);
    p->token = std::move(text);
  }
  p->token_cond.notify_all();
}

// A null peer clears both the stored pointer and discovery's entry. The pointer is not owned, so
// the peer must live as long as it is stored here.
void set_cloud_peer(ovd_state*, peer_state* peer) {
  if (push_state* p = g_push) {
    std::lock_guard<std::mutex> g(p->cloud_peer_lock);
    p->cloud_peer = peer;
  }
  // Discovery lists the cloud among the online peers, so that the scheduler syncs with it.
  omnivel::OVPeerlumeSetNBLUUID(kDiscoveryClient, peer != nullptr ? peer->uuid : nullptr);
}

void received_nbl_push_notification(ovd_state* ovd, const basalt::BSDictionary* payload) {
  // A null payload is a push without details: the two filters are skipped and a sync or connect
  // still follows.
  if (payload != nullptr) {
    if (!same_person(ovd, payload)) return;
    if (own_change(ovd, payload)) return;  // this device's own change
  }
  peer_state* cloud = nullptr;
  if (push_state* p = g_push) {
    std::lock_guard<std::mutex> g(p->cloud_peer_lock);
    cloud = p->cloud_peer;
  }
  if (cloud == nullptr) {
    if (g_services.connect_to_nbl_if_accepting != nullptr) g_services.connect_to_nbl_if_accepting(ovd);
    return;
  }
  {
    std::lock_guard<std::mutex> g(cloud->lock);
    if (cloud->flags & kPeerIncompatibleProtocol) return;
  }
  // A sync is about to be queued, so the deferred cloud job, reconnect or sync, is no longer
  // needed. A push with a payload also resets the count of authentication failures; one without
  // leaves both alone.
  if (payload != nullptr) {
    if (g_services.cancel_deferred_nbl_connect != nullptr) g_services.cancel_deferred_nbl_connect(ovd);
    ovd->nbl_auth_failures.store(0);
  }
  if (g_services.queue_push_sync != nullptr) g_services.queue_push_sync(ovd, cloud);
}

void tdp_event(const char* topic, const char* user_info) {
  ovd_state* ovd = g_push_ovd.load();
  if (ovd == nullptr) return;
  OVLOG_DEBUG("Got an tdp_event for topic %s\n", topic != nullptr ? topic : "");
  // On this topic the plain text "tokenChanged" means that the token must be read again. Anything
  // else is decoded as a payload.
  if (topic != nullptr && std::strcmp(topic, kPushTopic) == 0 && user_info != nullptr &&
      std::strcmp(user_info, kTokenChanged) == 0) {
    fetch_token(ovd);
    return;
  }
  basalt::BSTypeRef value = nullptr;
  if (user_info != nullptr)
    omnivel::ipc_value_decode(user_info, std::strlen(user_info), &value);
  // A value that is not a dictionary becomes a null payload and so still leads to a sync. The
  // payload points into value, which is why the release comes after the call.
  const basalt::BSDictionary* payload =
      value != nullptr && basalt::bs_get_type_id(value) == basalt::kBSDictionaryTypeID
          ? static_cast<const basalt::BSDictionary*>(value)
          : nullptr;
  received_nbl_push_notification(ovd, payload);
  if (value != nullptr) basalt::bs_release(value);
}

// The context must be an ovd_state or null, as it is cast without a check.
void push_token_callback(void* context, const uint8_t* bytes, size_t length) {
  set_push_token(bytes, length, static_cast<ovd_state*>(context));
}

void push_notification_callback(void* context, const basalt::BSDictionary* payload) {
  received_nbl_push_notification(static_cast<ovd_state*>(context), payload);
}

}  // namespace ovd
