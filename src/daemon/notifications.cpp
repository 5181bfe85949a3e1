/*
 * Sends notices to client processes from one queue, so that the thread reporting a change does not
 * wait for a client. Activity and auth fan-outs post a single job that copies the client set when
 * it runs, while object messages are built by the caller and posted per client with references to
 * client and payload. The result of a send is known only on the queue, so callers learn just
 * whether a job was queued. client_notify_init has to run before the first post.
 */
#include "daemon/notifications.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "daemon/framework_server.h"
#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "platform/quenta/queue.h"

namespace ovd {

using basalt::BSTypeRef;
using omnivel::SRClient;

namespace {

// A plain global that jobs read on the queue's thread: replace it only while no job is queued or
// running.
client_notify_services g_services = client_notify_default_services();

// A reference to a value for the life of a job.
struct held_ref {
  BSTypeRef v = nullptr;
  held_ref() = default;
  // Each copy holds a reference of its own, which lets a job's closure be copied freely. v may be
  // null, as for the message without a payload.
  explicit held_ref(BSTypeRef value) : v(basalt::bs_retain(value)) {}
  held_ref(const held_ref& o) : v(basalt::bs_retain(o.v)) {}
  held_ref& operator=(const held_ref&) = delete;
  ~held_ref() { basalt::bs_release(v); }
};

// Valid only for a value that was stored from an SRClient pointer, as in the client sets and
// post_object.
SRClient* as_client(BSTypeRef v) { return static_cast<SRClient*>(const_cast<void*>(v)); }

quenta::queue* queue_of(ovd_state* ovd) {
  return ovd->client_notify ? ovd->client_notify->queue : nullptr;
}

// Returns 0 once the job is queued, which says nothing about its sending. Without a queue the job
// is dropped and the result is -1.
int post(ovd_state* ovd, std::function<void()> job) {
  quenta::queue* q = queue_of(ovd);
  if (q == nullptr) {
    OVLOG_ERR("client notifications have no queue (stopped, or never started)\n");
    return -1;
  }
  quenta::async(q, std::move(job));
  return 0;
}

void send_raw(SRClient* client, uint32_t id, const void* payload, size_t length) {
  void* reply = nullptr;
  size_t reply_length = 0;
  // A failed raw send is not worth a line: the client is going away.
  (void)client_notify_current_services().send_message(client, id, payload, length, &reply,
                                                      &reply_length);
  // The reply is unused but belongs to this side. It starts as null, so freeing it is harmless
  // when none came.
  std::free(reply);
}

const char* failure_line(uint32_t id) {
  switch (id) {
    case kMsgItemStatusChanged:
      return "Failed to send item status notification.\n";
    case kMsgItemIdChanged:
      return "Failed to send item ID changed notification.\n";
    // Stands for kMsgCollectionMembersAdded, the one other id given to post_object.
    default:
      return "Failed to send collection members added notification.\n";
  }
}

// Posts one object message to one client; the job keeps both alive until it has sent.
int post_object(ovd_state* ovd, SRClient* client, uint32_t id, BSTypeRef payload) {
  held_ref c(client), p(payload);
  // The closure copies both references on the calling thread, so the caller may release the
  // payload as soon as this returns. A failed send is logged here and reaches no caller.
  return post(ovd, [c, p, id] {
    BSTypeRef reply = nullptr;
    int rc = client_notify_current_services().send_bs_message(as_client(c.v), id, p.v, &reply);
    basalt::bs_release(reply);
    if (rc != 0) OVLOG_ERR("%s", failure_line(id));
  });
}

// The members of a client set, each with a reference of its own, copied under the set's lock.
std::vector<held_ref> copy_set(std::mutex& lock, const framework_client_set_ptr& set) {
  std::vector<held_ref> out;
  // The lock covers only the copying, so a slow client cannot hold up changes to the set. A client
  // removed after the copy stays alive and is still sent the notice.
  std::lock_guard<std::mutex> g(lock);
  if (set) {
    out.reserve(set->members.size());
    for (SRClient* c : set->members) out.emplace_back(c);
  }
  return out;
}

void run_activity_callbacks(ovd_state* ovd, int32_t code) {
  // Copied when the job runs, not when it is posted: a client that joins in between is told too.
  std::vector<held_ref> clients = copy_set(ovd->activity_clients_lock, ovd->activity_clients);
  uint8_t payload[4];
  const uint32_t v = static_cast<uint32_t>(code);
  // Lays the code out lowest byte first on any host: 1 becomes 01 00 00 00. The unsigned copy
  // makes the shifts well defined for a negative code too, so -2 becomes FE FF FF FF.
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<uint8_t>(v >> (8 * i));
  for (const held_ref& c : clients) {
    OVLOG_DEBUG("Sending activity (active=%d) callback to client %p\n", code, c.v);
    send_raw(as_client(c.v), kMsgActivity, payload, sizeof payload);
  }
}

void run_auth_callbacks(ovd_state* ovd) {
  std::vector<held_ref> clients = copy_set(ovd->auth_clients_lock, ovd->auth_clients);
  for (const held_ref& c : clients) {
    OVLOG_DEBUG("Sending nbl auth invalidation callback to client %p\n", c.v);
    send_raw(as_client(c.v), kMsgAuthInvalidated, nullptr, 0);
  }
}

void set_number(basalt::BSDictionary* d, const char* key, omnivel::SRNumber* n) {
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), n);
  // Takes over the caller's reference to the number, so calls can pass a new one directly.
  basalt::bs_release(n);
}

}  // namespace

// ---- The sending queue ----

void client_notify_state_deleter::operator()(client_notify_state* cn) const noexcept {
  // Null when client_notify_init could not create the queue. Otherwise the jobs are drained first,
  // since the fan-outs hold ovd as a bare pointer and must not run after it is gone.
  if (cn->queue != nullptr) {
    quenta::drain(cn->queue);
    quenta::queue_release(cn->queue);
  }
  delete cn;
}

int client_notify_init(ovd_state* ovd) {
  if (ovd->client_notify) return 0;
  // Stored in ovd only once it has its queue; on failure the deleter frees it and ovd keeps none.
  std::unique_ptr<client_notify_state, client_notify_state_deleter> cn(new client_notify_state);
  cn->queue = quenta::queue_create("com.zarvin.ovd.client_notify");
  if (cn->queue == nullptr) {
    OVLOG_ERR("could not create the client notification queue\n");
    return -1;
  }
  ovd->client_notify = std::move(cn);
  return 0;
}

void client_notify_wait(ovd_state* ovd) {
  quenta::queue* q = queue_of(ovd);
  if (q != nullptr) quenta::drain(q);
}

client_notify_services client_notify_default_services() {
  client_notify_services s{};
  s.send_message = omnivel::SRSendMessage;
  s.send_bs_message = omnivel::SRSendBSMessage;
  return s;
}

const client_notify_services& client_notify_current_services() { return g_services; }

void client_notify_set_services(const client_notify_services* services) {
  g_services = services ? *services : client_notify_default_services();
}

// ---- Fan-outs ----

int framework_notify_activity(ovd_state* ovd, int32_t code) {
  return post(ovd, [ovd, code] { run_activity_callbacks(ovd, code); });
}

int framework_notify_config_activity(ovd_state* ovd) {
  // A configuration change during start-up is dropped, not delayed, and still counts as success.
  if (ovd->starting_up.load() != 0) return 0;
  return framework_notify_activity(ovd, kActivityConfigChanged);
}

int framework_notify_peer_activity(ovd_state* ovd) {
  return framework_notify_activity(ovd, kActivityPeerInfoChanged);
}

int framework_notify_auth_invalidated(ovd_state* ovd) {
  return post(ovd, [ovd] { run_auth_callbacks(ovd); });
}

void notify_all_clients_collection_members_added(ovd_state* ovd) {
  item_status_state* st = ovd->item_status.get();
  if (st == nullptr) return;
  // Posted under the lock, so that the message keeps its place among the status messages.
  std::lock_guard<std::mutex> g(st->registrations_lock);
  // A client registered for three items and a folder must get one message, so each is collected
  // once. The bare pointers hold while the lock is kept, because the registration keys own
  // references.
  std::vector<SRClient*> clients;
  auto collect = [&clients](const item_status_registrations& regs) {
    for (const auto& [id, by_client] : regs) {
      for (const auto& [client, instances] : by_client) {
        if (std::find(clients.begin(), clients.end(), client) == clients.end())
          clients.push_back(client);
      }
    }
  };
  collect(st->container_registrations);
  collect(st->item_registrations);
  for (SRClient* c : clients) IPCNotifyCollectionMembersAdded(ovd, c);
}

// ---- Single messages ----

basalt::BSDictionary* client_notify_item_status_message(const instance_statuses& statuses,
                                                        const uint64_t* item_id,
                                                        bool is_container, const char* path,
                                                        const basalt::BSDictionary* progress) {
  // Made first, so that a failure returns before there is anything to release. A null path becomes
  // an empty string.
  basalt::BSString* p = basalt::bs_string_create_with_cstring(nullptr, path ? path : "");
  if (p == nullptr) return nullptr;
  basalt::BSDictionary* d =
      basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                           basalt::BSCallbacks::kValues);
  basalt::BSArray* keys = basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  basalt::BSArray* values =
      basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  // Keys and values run in parallel, with entry i of one belonging to entry i of the other: tokens
  // A with status 1 and B with status 4 give [A, B] and [1, 4]. Tokens go as data with their
  // length, since they are raw bytes.
  for (const auto& [token, status] : statuses) {
    basalt::BSData* t = basalt::bs_data_create(nullptr, token.data(), token.size());
    omnivel::SRNumber* n = omnivel::sr_number_create_u64(status);
    basalt::bs_array_append_value(keys, t);
    basalt::bs_array_append_value(values, n);
    basalt::bs_release(t);
    basalt::bs_release(n);
  }
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant("instanceInfo-keys"), keys);
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant("instanceInfo-values"), values);
  basalt::bs_release(keys);
  basalt::bs_release(values);
  // Left out when a path resolved to no item, which differs from sending an id of 0.
  if (item_id != nullptr) set_number(d, "itemID", omnivel::sr_number_create_u64(*item_id));
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant("isContainer"),
                                  omnivel::sr_boolean_get(is_container));
  basalt::bs_dictionary_set_value(d, basalt::bs_string_constant("path"), p);
  basalt::bs_release(p);
  if (progress != nullptr)
    basalt::bs_dictionary_set_value(d, basalt::bs_string_constant("notificationDictionary"),
                                    progress);
  return d;
}

// Returns EINVAL when the message cannot be built, -1 when there is no queue and 0 once it is
// queued. progress stays the caller's to release.
int IPCNotifyItemStatusChanged(ovd_state* ovd, SRClient* client,
                               const instance_statuses& statuses, const uint64_t* item_id,
                               bool is_container, const char* path,
                               const basalt::BSDictionary* progress) {
  basalt::BSDictionary* d =
      client_notify_item_status_message(statuses, item_id, is_container, path, progress);
  if (d == nullptr) {
    OVLOG_ERR("Failed to send item status notification.\n");
    return EINVAL;
  }
  int rc = post_object(ovd, client, kMsgItemStatusChanged, d);
  basalt::bs_release(d);
  return rc;
}

int IPCNotifyItemIDChanged(ovd_state* ovd, SRClient* client, uint64_t old_id, uint64_t new_id) {
  basalt::BSDictionary* d = basalt::bs_dictionary_create_mutable(
      nullptr, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  set_number(d, "oldItemID", omnivel::sr_number_create_u64(old_id));
  set_number(d, "newItemID", omnivel::sr_number_create_u64(new_id));
  int rc = post_object(ovd, client, kMsgItemIdChanged, d);
  // Drops only the creator's reference; a queued job still holds its own.
  basalt::bs_release(d);
  return rc;
}

int IPCNotifyCollectionMembersAdded(ovd_state* ovd, SRClient* client) {
  return post_object(ovd, client, kMsgCollectionMembersAdded, nullptr);
}

}  // namespace ovd
