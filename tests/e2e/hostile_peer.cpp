#include "e2e/hostile_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "itemdb/iidb.h"
#include "itemdb/item_flags.h"
#include "platform/basaltnet/http_message.h"
#include "platform/basaltnet/url_connection.h"
#include "platform/omnivel/peerlume.h"
#include "port/uuid.h"
#include "support/peer_pair.h"
#include "support/sync_exchange.h"
#include "support/wait.h"
#include "sync/collection.h"
#include "sync/flusher.h"
#include "sync/identity.h"
#include "sync/knowledge.h"
#include "sync/peer.h"
#include "sync/sync_request.h"
#include "transfer/certs2.h"
#include "transfer/http.h"
#include "transfer/http_server.h"
#include "transfer/network_browser.h"
#include "transfer/peer_connection.h"
#include "transfer/url_connection.h"

namespace ovd::testing {

namespace net = basaltnet;

namespace {

std::atomic<HostilePeer*> g_current{nullptr};

std::string uuid_text(const uint8_t* uuid) {
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

std::string current_endpoint(ovd_state*, const uint8_t*) {
  HostilePeer* h = g_current.load();
  return h != nullptr ? h->daemon_endpoint() : std::string();
}

std::string data_text(const basalt::BSData* d) {
  if (d == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(d)),
                     basalt::bs_data_get_length(d));
}

}  // namespace

// The services of the network's lifecycle and of transfers: the daemon is the one endpoint,
// always online; pushes and reconnects do nothing; transfer bodies are kept for the test.
struct HostilePeer::fakes {
  exchange_services engine;
  peer_connection_services pc = peer_connection_default_services();
  http_services http = http_default_services();

  fakes() {
    pc.copy_preferred_endpoint_url = current_endpoint;
    pc.uuid_online = [](ovd_state*, const uint8_t*) { return 1; };
    pc.shutdown_file_transfers = [](peer_state*) {};
    pc.queue_push_notification = [](peer_state*) {};
    pc.handle_push_notification = [](peer_state*) {};
    pc.process_ftr_request_async = [](peer_state*, basalt::BSData* body) {
      HostilePeer* h = g_current.load();
      if (h == nullptr) return;
      const std::string bytes = data_text(body);
      std::lock_guard<std::mutex> g(h->ftr_mu_);
      h->ftr_bodies_.emplace_back(bytes.begin(), bytes.end());
    };
    pc.release_pending_ftr_responses = [](peer_state*) { return 0; };
    pc.nbl_reconnect_pending = [](ovd_state*) { return 0; };
    pc.accepting = [](ovd_state*) { return 0; };
    pc.set_cloud_peer = [](ovd_state*, peer_state*) {};
    pc.starting_up_pause = [](ovd_state* ovd, std::chrono::milliseconds) { ovd->starting_up = 0; };
    pc.set_preferred_endpoint = [](ovd_state*, const uint8_t*, const char*) { return 0; };
    peer_connection_set_services(&pc);
    http.copy_preferred_endpoint_url = current_endpoint;
    http.close_connection_to_peer = [](peer_state*, int) {};
    http.deferred_connect_to_nbl = [](ovd_state*, uint32_t) {};
    http.copy_nbl_client_info = [](ovd_state*) { return std::string(); };
    http.copy_push_token = [](ovd_state*) { return std::string(); };
    http_set_services(&http);
  }
  ~fakes() {
    http_set_services(nullptr);
    peer_connection_set_services(nullptr);
  }
};

HostilePeer::HostilePeer(const std::string& registry, uint8_t uuid_byte, const char* user,
                         const char* secret)
    : registry_(registry) {
  EXPECT_EQ(g_current.exchange(this), nullptr) << "one hostile peer at a time";
  fakes_ = std::make_unique<fakes>();
  std::memset(uuid_, uuid_byte, sizeof uuid_);
  ovd_.unittests = 1;
  ovd_.nossl = 1;
  ovd_.port = 0;
  ovd_.computer_name = "hostile";
  ovd_.data_dir = dir_.path();
  ovd_.data_protection_dir = dir_.sub("keys");
  EXPECT_EQ(iidb_open(&ovd_, dir_.path().c_str()), 0);
  peer_state* me = nullptr;
  EXPECT_EQ(get_peer_for_uuid(&ovd_, uuid_, &me, 1), 0);
  if (me == nullptr) return;
  ovd_.this_peer = me;
  {
    std::lock_guard<std::mutex> g(me->lock);
    me->flags |= kPeerMe | kPeerInNetwork;
  }
  init_id_counters(&ovd_, me->alias);
  set_computer_name(me, "hostile");
  EXPECT_EQ(add_identity_to_peer(me, kIdentityPassword, 2, user,
                                 static_cast<uint32_t>(std::strlen(user) + 1), secret,
                                 static_cast<uint32_t>(std::strlen(secret) + 1), nullptr, nullptr),
            0);
  {
    std::lock_guard<std::mutex> g(me->identities_lock);
    for (const identity& id : me->identities) network_browser_publish_identity(&ovd_, id);
  }
  collection_info cl;
  cl.id = 0;
  cl.name = "default";
  cl.flags = kCollectionSyncEnabled;
  EXPECT_EQ(add_collection(&ovd_, cl, 0, 1), 0);
  {
    std::lock_guard<std::mutex> g(ovd_.deferred_knowledge_lock);
    knowledge_entry* e = get_collection_knowledge(&me->col_knowledge, 0, 1);
    if (e != nullptr) e->flags = kCollectionSyncEnabled;
  }
  EXPECT_TRUE(start_http_server(&ovd_));
}

void HostilePeer::withdraw() { ::unlink((registry_ + "/" + uuid_text(uuid_) + ".peer").c_str()); }

HostilePeer::~HostilePeer() {
  withdraw();
  stop_http_server_and_wait(&ovd_);
  release_peers_and_close(&ovd_);
  fakes_.reset();
  g_current.store(nullptr);
}

bool HostilePeer::find_daemon(const std::string& uuid, std::chrono::milliseconds limit) {
  const std::string own = uuid_text(uuid_) + ".peer";
  return wait_until(
      [&] {
        DIR* d = ::opendir(registry_.c_str());
        if (d == nullptr) return false;
        bool found = false;
        while (dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name.size() < 5 || name.compare(name.size() - 5, 5, ".peer") != 0 || name == own ||
              (!uuid.empty() && name != uuid + ".peer"))
            continue;
          omnivel::peerlume_record r;
          if (omnivel::peerlume_read_file(registry_ + "/" + name, &r) != 0) continue;
          std::memcpy(daemon_uuid_, r.uuid, 16);
          daemon_port_ = r.port;
          found = true;
          break;
        }
        ::closedir(d);
        return found;
      },
      limit);
}

bool HostilePeer::announce() {
  omnivel::peerlume_record theirs;
  if (omnivel::peerlume_read_file(registry_ + "/" + uuid_text(daemon_uuid_) + ".peer", &theirs) !=
      0)
    return false;
  omnivel::peerlume_record mine = theirs;
  std::memcpy(mine.uuid, uuid_, 16);
  mine.port = static_cast<uint16_t>(ovd_.port);
  const std::string text = omnivel::peerlume_format_record(mine);
  if (text.empty()) return false;
  const std::string tmp = registry_ + "/." + uuid_text(uuid_) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), (registry_ + "/" + uuid_text(uuid_) + ".peer").c_str()) == 0;
}

std::string HostilePeer::daemon_endpoint() const {
  return "http://127.0.0.1:" + std::to_string(daemon_port_);
}

int HostilePeer::connect() {
  peer_state* peer = nullptr;
  const int rc = connect_with_peer(&ovd_, daemon_endpoint().c_str(), kConnectForced, daemon_uuid_,
                                   &peer);
  if (rc == 0) daemon_ = peer;
  return rc;
}

std::string HostilePeer::sync(int max_rounds) {
  if (daemon_ == nullptr) return "not connected";
  peer_state* srv = daemon_;
  take_sync_serializer(srv);
  {
    std::lock_guard<std::mutex> g(srv->lock);
    srv->flags &= ~(kPeerSyncMeta | kPeerDisconnected | kPeerSentSyncRequest |
                    kPeerSentItemUpdates);
  }
  std::string error;
  msg_context* raw = nullptr;
  if (msg_context_create(&raw, srv) != 0) error = "msg_context_create";
  msg_context_ptr m(raw);
  if (error.empty() && send_sync_request(srv, m.get()) < 0) error = "send_sync_request";
  for (int round = 0; error.empty() && !m->is_empty; ++round) {
    if (round == max_rounds) {
      error = "no quiet after the bound on rounds";
      break;
    }
    if (msg_context_append_body(m.get(), "\n", 1) != 0 || send_msg_context(m.get()) != 0) {
      error = "request " + std::to_string(round) + " got no reply";
      break;
    }
    msg_context* next = nullptr;
    if (msg_context_create(&next, srv) != 0) {
      error = "reply context";
      break;
    }
    msg_context_ptr following(next);
    if (handle_msg(srv, m.get(), following.get()) != 0) {
      error = "handling the reply of request " + std::to_string(round);
      break;
    }
    m = std::move(following);
  }
  release_sync_serializer(srv);
  return error;
}

namespace {

// One POST of body to url with the common headers and the extra ones (an empty value: not
// sent), on the binding's connection when one is given. *nonce_out (may be null) gets the
// reply's nonce header.
raw_reply post_raw(ovd_state* ovd, const std::string& url_text, const std::string& body,
                   const std::vector<std::pair<const char*, std::string>>& headers,
                   net::BSConnectionBinding* binding, std::string* nonce_out) {
  raw_reply out;
  basalt::BSString* s =
      basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, url_text.c_str());
  basalt::BSURL* url = basalt::bs_url_create_with_string(basalt::kBSAllocatorDefault, s, nullptr);
  basalt::bs_release(s);
  basalt::BSData* data =
      basalt::bs_data_create(basalt::kBSAllocatorDefault, body.data(), body.size());
  net::BSURLRequest* request = _CreateRequestFromData(url, ovd, data, nullptr, 0);
  basalt::bs_release(data);
  basalt::bs_release(url);
  if (request == nullptr) return out;
  for (const auto& [name, value] : headers)
    if (!value.empty()) net::bs_url_request_set_header(request, name, value.c_str());
  if (binding != nullptr) net::bs_url_request_set_binding(request, binding);
  net::BSURLResponse* response = nullptr;
  basalt::BSError* error = nullptr;
  basalt::BSData* reply = OVConnectionSynchronousRequest(request, &response, &error, nullptr,
                                                         nullptr, nullptr, nullptr, 0);
  basalt::bs_release(request);
  if (response != nullptr) {
    out.status = net::bs_url_response_get_status_code(response);
    if (const basalt::BSString* t = net::bs_url_response_get_header(response, kTokenHeader))
      out.token = basalt::bs_string_get_cstring(t);
    if (nonce_out != nullptr)
      if (const basalt::BSString* n = net::bs_url_response_get_header(response, kNonceHeader))
        *nonce_out = basalt::bs_string_get_cstring(n);
  }
  out.body = data_text(reply);
  basalt::bs_release(reply);
  basalt::bs_release(response);
  basalt::bs_release(error);
  return out;
}

}  // namespace

raw_reply HostilePeer::post(const std::string& path, const std::string& body,
                            const std::string& token, bool init, const std::string& client_uuid) {
  return post_raw(&ovd_, daemon_endpoint() + path, body,
                  {{kTokenHeader, token},
                   {"Is-Init-Message", init ? "YES" : ""},
                   {"Client-Uuid", client_uuid}},
                  nullptr, nullptr);
}

raw_reply HostilePeer::forced_handshake(const std::string& client_uuid) {
  net::BSConnectionBinding* binding = net::bs_connection_binding_create();
  auto send = [&](const char* path, const byte_vector& body, const std::string& nonce,
                  std::string* nonce_out) {
    return post_raw(&ovd_, daemon_endpoint() + path, std::string(body.begin(), body.end()),
                    {{kNonceHeader, nonce}, {"Client-Uuid", client_uuid}}, binding, nonce_out);
  };
  std::string server_nonce;
  raw_reply r = send("/hello0/", {'h', 'e', 'l', 'l', 'o'}, "", &server_nonce);
  uint8_t cid[kCidLength] = {};
  if (r.status == 200 && hex_decode_exact(server_nonce.c_str(), cid, kNonceLength)) {
    // This side's half of the connection's nonce: any bytes do for a proof that cannot hold.
    for (size_t i = kNonceLength; i < kCidLength; ++i) cid[i] = static_cast<uint8_t>(i * 7 + 1);
    byte_vector challenge;
    create_identity_challenge(&ovd_, cid, sizeof cid, &challenge, kDirectionClient);
    r = send("/hello/", challenge, hex_encode(cid + kNonceLength, kNonceLength), nullptr);
    if (r.status == 200) {
      std::vector<identity> proved;
      uint32_t count = 0;
      const byte_vector reply(r.body.begin(), r.body.end());
      const byte_vector answer =
          process_challenge_response(&ovd_, cid, sizeof cid, reply, &proved, &count);
      r = send("/hello2/", answer, "", nullptr);
    }
  }
  basalt::bs_release(binding);
  return r;
}

std::string HostilePeer::held_token() {
  if (daemon_ == nullptr) return {};
  std::lock_guard<std::mutex> g(daemon_->lock);
  if (!daemon_->has_held_token) return {};
  return hex_encode(daemon_->held_token, kPeerTokenLength);
}

raw_reply HostilePeer::post_ftr(const std::vector<std::vector<uint8_t>>& packets) {
  std::string body;
  for (const auto& p : packets) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(p.size() >> (8 * i)));
    body.append(p.begin(), p.end());
  }
  return post("/ftr/", body, held_token());
}

uint64_t HostilePeer::new_id() { return next_change_id(&ovd_); }

uint16_t HostilePeer::own_alias() const { return ovd_.this_peer->alias; }

uint16_t HostilePeer::daemon_alias() {
  uint16_t a = 0;
  get_peer_id_for_uuid(&ovd_, daemon_uuid_, &a, 0);
  return a;
}

namespace {

// One integer or blob column of the first live row the statement finds (bound with the
// values), under the db lock.
template <typename Bind>
bool query_row(ovd_state* ovd, const char* sql, Bind bind, int64_t* id, std::string* blob) {
  iidb_lock_guard g(ovd, 0);
  sqlite3_stmt* s = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(ovd->db->conn, sql, -1, &s, nullptr) == SQLITE_OK) {
    bind(s);
    if (sqlite3_step(s) == SQLITE_ROW) {
      found = true;
      if (id != nullptr) *id = sqlite3_column_int64(s, 0);
      if (blob != nullptr) {
        const auto* b = static_cast<const char*>(sqlite3_column_blob(s, 0));
        blob->assign(b != nullptr ? b : "", b != nullptr ? sqlite3_column_bytes(s, 0) : 0);
      }
    }
  }
  sqlite3_finalize(s);
  return found;
}

}  // namespace

uint64_t HostilePeer::daemon_root_id() {
  int64_t id = 0;
  const auto alias = static_cast<int64_t>(daemon_alias());
  query_row(
      &ovd_,
      "select item_id from item_table where parent_id = 0 and (state & ?1) != 0 and "
      "(state & ?2) = 0 and (item_id >> 48) = ?3 order by item_id limit 1;",
      [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, static_cast<int64_t>(kStateRootDir));
        sqlite3_bind_int64(s, 2, static_cast<int64_t>(kStateDead));
        sqlite3_bind_int64(s, 3, alias);
      },
      &id, nullptr);
  return static_cast<uint64_t>(id);
}

uint64_t HostilePeer::item_named(uint64_t parent, const std::string& name) {
  int64_t id = 0;
  query_row(
      &ovd_,
      "select item_id from item_table where parent_id = ?1 and filename = ?2 and "
      "(state & ?3) = 0 limit 1;",
      [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, static_cast<int64_t>(parent));
        sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, static_cast<int64_t>(kStateDead));
      },
      &id, nullptr);
  return static_cast<uint64_t>(id);
}

std::string HostilePeer::checksum_of(uint64_t item_id) {
  std::string sum;
  query_row(
      &ovd_, "select checksum from item_table where item_id = ?1;",
      [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, static_cast<int64_t>(item_id)); }, nullptr,
      &sum);
  return sum;
}

item_info HostilePeer::new_item(uint64_t parent, const std::string& name, bool folder) {
  item_info ii{};
  ii.item_id = new_id();
  ii.change_id = new_id();
  ii.last_editor_id = ii.change_id;
  ii.parent_id = parent;
  ii.root_id = daemon_root_id();
  ii.type_id = 1;
  ii.owner_id = own_alias();
  ii.mtime = 1700000000;
  ii.mode = folder ? 040755 : 0100644;
  if (!folder) {
    ii.size = 5;
    std::memset(ii.checksum, 0x5A, sizeof ii.checksum);
    ii.checksum[0] = 0x02;
  }
  ii.filename = ::strdup(name.c_str());
  return ii;
}

std::string HostilePeer::item_line(const item_info& ii) {
  char line[kItemLineSize];
  const int n = serialize_item_info(&ii, line, sizeof line);
  return n < 0 ? std::string() : "item-file " + std::string(line, static_cast<size_t>(n));
}

std::vector<std::vector<uint8_t>> HostilePeer::received_ftr_packets() {
  std::vector<std::vector<uint8_t>> out;
  std::lock_guard<std::mutex> g(ftr_mu_);
  for (const auto& body : ftr_bodies_) {
    size_t at = 0;
    while (at + 4 <= body.size()) {
      uint32_t n = 0;
      for (int i = 3; i >= 0; --i) n = (n << 8) | body[at + i];
      at += 4;
      if (n > body.size() - at) break;
      out.emplace_back(body.begin() + static_cast<long>(at),
                       body.begin() + static_cast<long>(at + n));
      at += n;
    }
  }
  return out;
}

}  // namespace ovd::testing
