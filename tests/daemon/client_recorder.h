// A recorder in place of the transport's sends, clients that are plain values (compared by
// identity, as the transport's are), and a gate that holds a queue or a send until opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/item_status.h"
#include "daemon/notifications.h"
#include "daemon/ovd_state.h"
#include "platform/omnivel/ipc_value.h"

namespace ovd::testing {

// Opened once; everyone waiting, and everyone who comes later, goes on.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The caller counts itself in before it blocks, so a test can poll has_waiter to learn that the
  // held thread has arrived. If release came first, the predicate is already true and the call
  // goes straight through.
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  bool has_waiter() {
    std::lock_guard<std::mutex> l(mu);
    return waiting > 0;
  }
};

// One message as the recorder saw it.
struct sent_message {
  omnivel::SRClient* client = nullptr;
  uint32_t id = 0;
  // Filled by send_raw only; messages sent as objects leave it empty.
  std::string raw;
  // Item status messages.
  std::vector<std::pair<std::string, uint64_t>> statuses;
  // Tells an item id of 0 from a message that carried no itemID.
  bool has_item_id = false;
  uint64_t item_id = 0;
  bool is_container = false;
  std::string path;
  std::map<std::string, int64_t> progress;
  // Item id changes.
  uint64_t old_id = 0, new_id = 0;
};

// Gives 0 when the value is not a number, so a 0 in a record may also mean a missing key.
inline uint64_t u64_of(basalt::BSTypeRef v) {
  uint64_t out = 0;
  if (const omnivel::SRNumber* n = omnivel::sr_number_cast(v)) omnivel::sr_number_get_u64(n, &out);
  return out;
}
inline int64_t i64_of(basalt::BSTypeRef v) {
  int64_t out = 0;
  if (const omnivel::SRNumber* n = omnivel::sr_number_cast(v)) omnivel::sr_number_get_i64(n, &out);
  return out;
}
inline basalt::BSTypeRef get(const basalt::BSDictionary* d, const char* key) {
  return basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(key));
}

// Takes the place of the send services while installed. Those are plain function pointers without
// a context argument, so the static senders find their recorder through current(). One recorder
// can be installed at a time, and it must stay until no more sends can come.
struct recorder {
  std::mutex mu;
  std::vector<sent_message> sent;
  ovd_state* ovd = nullptr;
  std::atomic<gate*> hold{nullptr};  // every send waits here while set

  static recorder*& current() {
    static recorder* r = nullptr;
    return r;
  }

  void add(sent_message m) {
    // Waits before taking mu, so take and count still work while a send is held; the held message
    // is not in the list yet. Clearing hold does not free a thread already waiting, only the
    // gate's release does.
    if (gate* g = hold.load()) g->wait();
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(std::move(m));
  }

  static int send_raw(omnivel::SRClient* client, uint32_t id, const void* payload, size_t length,
                      void** reply, size_t* reply_length) {
    if (reply) *reply = nullptr;
    if (reply_length) *reply_length = 0;
    sent_message m;
    m.client = client;
    m.id = id;
    // Copied, because the payload belongs to the sender and may go once this returns.
    m.raw.assign(static_cast<const char*>(payload), length);
    current()->add(std::move(m));
    return 0;
  }

  // Decodes the payload into plain values at once instead of keeping the dictionary, so later
  // changes to it cannot alter what was recorded.
  static int send_object(omnivel::SRClient* client, uint32_t id, basalt::BSTypeRef payload,
                         basalt::BSTypeRef* reply) {
    if (reply) *reply = nullptr;
    sent_message m;
    m.client = client;
    m.id = id;
    auto* d = static_cast<const basalt::BSDictionary*>(payload);
    if (id == kMsgItemStatusChanged && d != nullptr) {
      auto* keys = static_cast<const basalt::BSArray*>(get(d, "instanceInfo-keys"));
      auto* values = static_cast<const basalt::BSArray*>(get(d, "instanceInfo-values"));
      // The two arrays run in parallel: the key at i belongs to the status at i. Keys are raw
      // bytes, copied by length, so zero bytes inside one survive.
      for (size_t i = 0; i < basalt::bs_array_get_count(keys); ++i) {
        auto* t = static_cast<const basalt::BSData*>(basalt::bs_array_get_value_at_index(keys, i));
        m.statuses.emplace_back(
            std::string(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(t)),
                        basalt::bs_data_get_length(t)),
            u64_of(basalt::bs_array_get_value_at_index(values, i)));
      }
      if (basalt::BSTypeRef v = get(d, "itemID")) {
        m.has_item_id = true;
        m.item_id = u64_of(v);
      }
      m.is_container = omnivel::sr_boolean_get_value(omnivel::sr_boolean_cast(get(d, "isContainer")));
      m.path = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(get(d, "path")));
      auto* progress = static_cast<const basalt::BSDictionary*>(get(d, "notificationDictionary"));
      if (progress != nullptr) {
        // The function captures nothing, so it converts to a plain function pointer; the map
        // travels through ctx.
        basalt::bs_dictionary_apply_function(
            progress,
            [](const void* k, const void* v, void* ctx) {
              (*static_cast<std::map<std::string, int64_t>*>(ctx))[basalt::bs_string_get_cstring(
                  static_cast<const basalt::BSString*>(k))] = i64_of(v);
            },
            &m.progress);
      }
    } else if (id == kMsgItemIdChanged && d != nullptr) {
      m.old_id = u64_of(get(d, "oldItemID"));
      m.new_id = u64_of(get(d, "newItemID"));
    }
    current()->add(std::move(m));
    return 0;
  }

  void install(ovd_state* o) {
    ovd = o;
    // Set before the services are switched, because a send may arrive right after the switch.
    // uninstall goes the other way round.
    current() = this;
    client_notify_services s{send_raw, send_object};
    client_notify_set_services(&s);
  }
  void uninstall() {
    client_notify_set_services(nullptr);
    current() = nullptr;
  }

  std::vector<sent_message> take() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<sent_message> out;
    // The swap empties the list under the lock, so a message is handed out once and count starts
    // again from 0.
    out.swap(sent);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return sent.size();
  }
};

// A client stand-in: a value of a class of its own, compared by identity.
inline omnivel::SRClient* make_fake_client() {
  static const basalt::BSRuntimeClass cls = {0, "FakeClient", nullptr};
  // Registered on the first call only. The instances made below have no content, so they serve to
  // be compared and must not be used as real clients.
  static const basalt::BSTypeID type = basalt::bs_runtime_register_class(&cls);
  return reinterpret_cast<omnivel::SRClient*>(basalt::bs_runtime_create_instance(nullptr, type, 0));
}

}  // namespace ovd::testing
