// A fake table of the services message handling and composing call, recording every call, and
// a daemon state on a real item-info db with this device's record and a remote peer, for the
// tests of dispatch, handle_msg and the composer.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "itemdb/item.h"
#include "platform/basalt/values.h"
#include "sync/msg_io.h"
#include "sync/peer_fakes.h"
#include "sync/sync.h"
#include "sync/sync_request.h"
#include "sync/sync_services.h"
#include "transfer/http.h"

namespace ovd::testing {

struct sent_item {
  uint64_t item_id;
  uint64_t state;
};

struct fake_sync_calls {
  std::mutex mu;
  // Init registrations: the flags and name each was given.
  std::vector<uint64_t> init_flags;
  std::vector<std::string> init_names;
  int peer_handle_init_result = 0;
  // Reset-token store and the stop signal.
  std::vector<uint64_t> stored_tokens;
  int set_reset_token_result = 0;
  std::vector<int> signals;
  // Senders, by command name, in call order; items sent.
  std::vector<std::string> senders;
  std::vector<sent_item> items;
  std::string failing_sender;  // that sender fails
  // Run inside send_knowledge_update (a push arriving while the message is composed, ...).
  std::function<void(peer_state*)> during_knowledge;

  void reset() {
    std::lock_guard<std::mutex> g(mu);
    init_flags.clear();
    init_names.clear();
    peer_handle_init_result = 0;
    stored_tokens.clear();
    set_reset_token_result = 0;
    signals.clear();
    senders.clear();
    items.clear();
    failing_sender.clear();
    during_knowledge = nullptr;
  }
};

inline fake_sync_calls& sync_calls() {
  static fake_sync_calls c;
  return c;
}

// A sender that writes its command word, as the real one writes its lines.
inline int fake_send(const char* name, msg_context* out) {
  {
    std::lock_guard<std::mutex> g(sync_calls().mu);
    sync_calls().senders.push_back(name);
    if (sync_calls().failing_sender == name) return -1;
  }
  return _write_formatted_msg(out, "%s\n", name);
}

inline sync_services fake_sync_services() {
  sync_services s = sync_default_services();
  s.peer_handle_init = [](ovd_state*, const uint8_t*, uint64_t flags, const char* name) {
    std::lock_guard<std::mutex> g(sync_calls().mu);
    sync_calls().init_flags.push_back(flags);
    sync_calls().init_names.push_back(name);
    return sync_calls().peer_handle_init_result;
  };
  s.ftr_start_next_transfers = [](ovd_state*, peer_state*) { return 0; };
  s.do_nbl_ftr_cancel = [](peer_state*, int) { return 0; };
  s.set_reset_token = [](const char*, uint64_t token) {
    std::lock_guard<std::mutex> g(sync_calls().mu);
    sync_calls().stored_tokens.push_back(token);
    return sync_calls().set_reset_token_result;
  };
  s.raise_signal = [](int sig) {
    std::lock_guard<std::mutex> g(sync_calls().mu);
    sync_calls().signals.push_back(sig);
    return 0;
  };
  s.validate_duplicates = [](peer_state*) { return 0; };
  s.send_peer_info = [](peer_state*, msg_context* out) { return fake_send("peer-info", out); };
  s.send_identity_list = [](peer_state* p, msg_context* out) {
    // As the real sender: the identities count as sent and need an answer.
    {
      std::lock_guard<std::mutex> g(p->lock);
      p->flags = (p->flags | kPeerSentIdentities | kPeerMustSendMsg) &
                 ~(kPeerResendIdentities | kPeerHasNewIdentities);
    }
    return fake_send("identity-list", out);
  };
  s.send_alias_map_msg = [](peer_state*, msg_context* out) { return fake_send("alias-map", out); };
  s.send_collections_response_msg = [](peer_state*, msg_context* out) {
    return fake_send("collections-response", out);
  };
  s.send_knowledge_update = [](peer_state* p, msg_context* out) {
    std::function<void(peer_state*)> during;
    {
      std::lock_guard<std::mutex> g(sync_calls().mu);
      during = sync_calls().during_knowledge;
    }
    if (during) during(p);
    return fake_send("knowledge", out);
  };
  s.send_item_update = [](item_info* ii, item_filter_ctx* ctx) {
    {
      std::lock_guard<std::mutex> g(sync_calls().mu);
      sync_calls().items.push_back({ii->item_id, ii->state});
    }
    return _write_formatted_msg(ctx->out, "item-file 0x%016llx\n",
                                static_cast<unsigned long long>(ii->item_id));
  };
  s.send_request_download_items = [](peer_state*, msg_context*) { return 0; };
  s.do_send_transfer_status = [](peer_state*, msg_context*) { return 0; };
  s.do_send_upload_items = [](msg_context*, peer_state*) { return 0; };
  return s;
}

// A received message over body, with request headers (name, value pairs).
inline msg_context_ptr received_msg(
    const std::string& body, peer_state* peer,
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  using namespace basalt;
  BSData* data = bs_data_create(kBSAllocatorDefault, body.data(), body.size());
  BSDictionary* h = nullptr;
  if (!headers.empty()) {
    h = bs_dictionary_create_mutable(kBSAllocatorDefault, BSCallbacks::kValues,
                                     BSCallbacks::kValues);
    for (const auto& [name, value] : headers) {
      BSString* k = bs_string_create_with_cstring(kBSAllocatorDefault, name.c_str());
      BSString* v = bs_string_create_with_cstring(kBSAllocatorDefault, value.c_str());
      bs_dictionary_set_value(h, k, v);
      bs_release(k);
      bs_release(v);
    }
  }
  msg_context_ptr m(msg_context_create_from_request(data, peer, h));
  bs_release(data);
  bs_release(h);
  return m;
}

inline msg_context_ptr reply_msg(peer_state* peer) {
  msg_context* m = nullptr;
  EXPECT_EQ(msg_context_create(&m, peer), 0);
  return msg_context_ptr(m);
}

// The outgoing body as text.
inline std::string body_of(const msg_context* m) {
  if (m->body == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(m->body)),
                     basalt::bs_data_get_length(m->body));
}

// PeerDbWorld with the fake sync services and a client peer of alias 2 (uuid bytes 0xBB).
class SyncWorld : public PeerDbWorld {
 protected:
  void SetUp() override {
    PeerDbWorld::SetUp();
    sync_calls().reset();
    sync_services_ = fake_sync_services();
    sync_set_services(&sync_services_);
    peer_ = add_peer(2, 0xBB);
    ovd_.max_peer_id = 2;
  }
  void TearDown() override {
    sync_set_services(nullptr);
    PeerDbWorld::TearDown();
  }
  void use_services() { sync_set_services(&sync_services_); }

  sync_services sync_services_{};
  peer_state* peer_ = nullptr;
};

}  // namespace ovd::testing
