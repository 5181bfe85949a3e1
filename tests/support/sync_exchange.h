// Two daemon states that sync with each other in memory: each has its own temp data folder and
// item-info db, this device's record and the other's, both proving the same first identity, and
// the default collection. One side plays the client (takes the serializer, composes, stops when
// its message is empty), the other answers through handle_msg, as the transport would carry
// them, with no network. Transfers, the file-system hand-off and the network services are fakes;
// everything between the wire and the db is real.
//
// Header only and without the test framework, so that benchmarks use it too.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_services.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/basalt/values.h"
#include "sync/apply_services.h"
#include "sync/collection.h"
#include "sync/flusher.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/kill.h"
#include "sync/peer.h"
#include "sync/peer_services.h"
#include "sync/sync.h"
#include "sync/sync_request.h"
#include "sync/sync_services.h"
#include "transfer/http.h"

namespace ovd::testing {

// ---- Fakes of what lies outside the sync engine ----

inline int exchange_ok_ovd(ovd_state*) { return 0; }

inline sync_services exchange_sync_services() {
  sync_services s = sync_default_services();
  s.peer_handle_init = [](ovd_state*, const uint8_t*, uint64_t, const char*) { return 0; };
  s.ftr_start_next_transfers = [](ovd_state*, peer_state*) { return 0; };
  s.do_nbl_ftr_cancel = [](peer_state*, int) { return 0; };
  s.set_reset_token = [](const char*, uint64_t) { return 0; };
  s.raise_signal = [](int) { return 0; };
  s.make_item_live_if_ready = [](ovd_state*, peer_state*, item_info*, int) { return 0; };
  s.ftr_save_with_link = [](item_info*, const char*, ovd_state*) { return 0; };
  s.notify_peer_activity = exchange_ok_ovd;
  return s;
}

inline apply_services exchange_apply_services() {
  apply_services s = apply_default_services();
  // The losing version is made a conflict generation by the apply itself; on disk its data would
  // go to the generation store, which changes nothing more in the db.
  s.handle_updated_fields = [](ovd_state*, peer_state*, item_info*, item_update_plan*) {
    return 0;
  };
  s.remove_from_genstore = [](ovd_state*, uint64_t, const char*, uint32_t) { return 0; };
  s.remove_all_generations = [](ovd_state*, uint64_t, uint32_t) { return 0; };
  s.has_pending_coordinated_read = [](uint64_t) { return 0; };
  s.schedule_coordinated_read = [](ovd_state*, uint64_t, uint64_t, const char*, uint32_t, int) {
    return 0;
  };
  s.ftr_stage_path = [](ovd_state*, uint64_t, uint64_t, char*, size_t) { return -1; };
  s.ftr_save_with_link = [](item_info*, const char*, ovd_state*) { return 0; };
  s.make_item_live_if_ready = [](ovd_state*, peer_state*, item_info*, int) { return 0; };
  s.peer_is_online = [](peer_state*) { return 1; };
  s.add_failed_transfer = [](ovd_state*, const item_info*, peer_state*) { return 0; };
  s.remove_failed_transfer = [](ovd_state*, const item_info*, peer_state*) { return 0; };
  s.ftr_add = [](ovd_state*, uint64_t, const uint8_t*) { return 0; };
  s.ftr_del = [](ovd_state*, uint64_t) { return 0; };
  s.ftr_stop = [](ovd_state*, uint64_t) { return 0; };
  s.note_item_id_change = [](ovd_state*, uint64_t, uint64_t) { return 0; };
  return s;
}

inline peer_services exchange_peer_services() {
  peer_services s = peer_default_services();
  s.publish_identity = [](ovd_state*, const identity&) { return 0; };
  s.unpublish_identity = [](ovd_state*, const identity&) { return 0; };
  s.publish_collection_identities = [](const collection_info*, ovd_state*) { return 0; };
  s.withdraw_collection_identities = [](const char*, uint32_t, ovd_state*, const identity*) {
    return 0;
  };
  s.clear_sent_identities_on_peers = [](peer_state*) { return 0; };
  s.notify_config_activity = exchange_ok_ovd;
  return s;
}

inline iidb_services exchange_iidb_services() {
  iidb_services s = iidb_default_services();
  // The transfer walks find nothing to fetch: transfers are not part of the exchange.
  s.item_needing_ftr = [](void*, item_info*) { return 0; };
  s.item_needing_ftr_dltoken = [](void*, item_info*) { return 0; };
  s.restart_fault = [](void*, item_info*) { return 0; };
  s.sibling_hardlinks = [](void*, item_info*) { return 0; };
  s.reschedule_coordinated_io = [](ovd_state*, item_info*) { return 0; };
  return s;
}

// Puts the fakes in place for its life.
class exchange_services {
 public:
  exchange_services()
      : sync_(exchange_sync_services()),
        apply_(exchange_apply_services()),
        peer_(exchange_peer_services()),
        iidb_(exchange_iidb_services()) {
    sync_set_services(&sync_);
    apply_set_services(&apply_);
    peer_set_services(&peer_);
    iidb_set_services(&iidb_);
  }
  ~exchange_services() {
    iidb_set_services(nullptr);
    peer_set_services(nullptr);
    apply_set_services(nullptr);
    sync_set_services(nullptr);
  }
  exchange_services(const exchange_services&) = delete;
  exchange_services& operator=(const exchange_services&) = delete;

 private:
  sync_services sync_;
  apply_services apply_;
  peer_services peer_;
  iidb_services iidb_;
};

// ---- One side ----

// What an item is, as both sides must agree on it: ids in uuid terms (the alias bits replaced by
// the creating device's uuid byte), name, parent, dead or live, checksum, memberships.
struct synced_item {
  std::string item_id;
  std::string parent_id;
  std::string name;
  bool dead = false;
  std::string checksum;
  std::string memberships;
  std::string hardlink_id;  // a conflict generation's original
  bool operator==(const synced_item&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const synced_item& it) {
    return os << it.item_id << " p:" << it.parent_id << " '" << it.name << "'"
              << (it.dead ? " dead" : "") << " " << it.checksum << " m:" << it.memberships
              << " h:" << it.hardlink_id;
  }
  bool operator<(const synced_item& o) const {
    return std::tie(item_id, name) < std::tie(o.item_id, o.name);
  }
};

struct sync_side {
  std::string dir;
  ovd_state ovd;
  peer_state* me = nullptr;
  peer_state* other = nullptr;  // the other side's record here
  uint64_t new_item_collection = 0;  // non-zero: new items are members of this collection

  sync_side() = default;
  sync_side(const sync_side&) = delete;
  sync_side& operator=(const sync_side&) = delete;
  ~sync_side() {
    if (ovd.item_cache != nullptr) iiproxy_free(&ovd);
    if (ovd.db) iidb_close(&ovd);
    ovd.this_peer = nullptr;
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  // 0, or -1 with a reason in *why.
  int open(uint8_t own_byte, uint8_t other_byte, bool client, std::string* why) {
    char tmpl[] = "/tmp/ovd-exchange-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return fail(why, "mkdtemp");
    dir = tmpl;
    ovd.data_protection_dir = dir + "/keys";
    ovd.data_dir = dir;
    if (iidb_open(&ovd, dir.c_str()) != 0) return fail(why, "iidb_open");
    uint8_t own[16], theirs[16];
    std::memset(own, own_byte, 16);
    std::memset(theirs, other_byte, 16);
    if (get_peer_for_uuid(&ovd, own, &me, 1) != 0 || me == nullptr)
      return fail(why, "this device's record");
    ovd.this_peer = me;
    {
      std::lock_guard<std::mutex> g(me->lock);
      me->flags |= kPeerMe | kPeerInNetwork;
    }
    init_id_counters(&ovd, me->alias);
    if (get_peer_for_uuid(&ovd, theirs, &other, 1) != 0 || other == nullptr)
      return fail(why, "the other side's record");
    // Both prove the same first identity, as a handshake would have established.
    for (peer_state* p : {me, other}) {
      if (add_identity_to_peer(p, kIdentityPassword, 2, "me@home", 8, "my-secret", 9, nullptr,
                               nullptr) != 0)
        return fail(why, "identity");
    }
    {
      std::lock_guard<std::mutex> g(other->lock);
      other->flags |= kPeerInNetwork | (client ? kPeerServer : 0);
    }
    collection_info cl;
    cl.id = 0;
    cl.name = "default";
    cl.flags = kCollectionSyncEnabled;
    if (add_collection(&ovd, cl, 0, 1) != 0) return fail(why, "collection");
    {
      std::lock_guard<std::mutex> g(ovd.deferred_knowledge_lock);
      knowledge_entry* e = get_collection_knowledge(&me->col_knowledge, 0, 1);
      if (e == nullptr) return fail(why, "knowledge");
      e->flags = kCollectionSyncEnabled;
    }
    return 0;
  }

  // A collection made by the device of owner_byte (its id counter count), shared by the first
  // identity, with its knowledge entry; its id here, or 0.
  uint64_t add_shared_collection(uint8_t owner_byte, uint64_t count, const char* name) {
    collection_info cl;
    cl.id = (alias_of(owner_byte) << 48) | count;
    cl.name = name;
    cl.flags = kCollectionSyncEnabled;
    if (add_collection(&ovd, cl, 0, 1) != 0) return 0;
    identity member;
    if (make_identity(&member, kIdentityPassword, 2, "me@home", 8, "my-secret", 9, nullptr,
                      nullptr) != 0)
      return 0;
    // Records are never removed, so the pointer stays good; the call takes the lock itself.
    collection_info* rec = nullptr;
    {
      std::lock_guard<std::mutex> g(ovd.collections_lock);
      rec = collection_by_id(&ovd, cl.id);
    }
    if (rec == nullptr) return 0;
    add_identity_to_collection(std::move(member), &ovd, rec);
    std::lock_guard<std::mutex> g(ovd.deferred_knowledge_lock);
    knowledge_entry* e = get_collection_knowledge(&me->col_knowledge, cl.id, 1);
    if (e == nullptr) return 0;
    e->flags = kCollectionSyncEnabled;
    return cl.id;
  }

  // This side's alias for the device whose uuid bytes are all uuid_byte (0: none).
  uint64_t alias_of(uint8_t uuid_byte) {
    uint8_t u[16];
    std::memset(u, uuid_byte, 16);
    uint16_t a = 0;
    get_peer_id_for_uuid(&ovd, u, &a, 0);
    return a;
  }

  // ---- Local changes, as file tracking records them ----

  static void fill(item_info* ii, uint64_t parent, uint64_t root, const char* name, uint32_t mode,
                   uint8_t sum_byte) {
    ii->parent_id = parent;
    ii->root_id = root;
    ii->mode = mode;
    ii->type_id = 1;
    ii->owner_id = 1;
    ii->mtime = 1000 + sum_byte;
    ii->size = (mode & 0xF000) == 0x4000 ? 0 : 100u + sum_byte;
    if ((mode & 0xF000) != 0x4000) {
      std::memset(ii->checksum, sum_byte, 21);
      ii->checksum[0] = 0x02;
    }
    ii->filename = ::strdup(name);
  }

  // A new local item; its id, or 0. pkg_root: the package a member belongs to (0 for the root).
  uint64_t create(uint64_t parent, uint64_t root, const char* name, uint32_t mode,
                  uint8_t sum_byte, uint64_t state = 0, uint64_t pkg_root = 0) {
    item_info ii{};
    ii.item_id = next_change_id(&ovd);
    ii.change_id = next_change_id(&ovd);
    ii.last_editor_id = ii.change_id;
    ii.state = state;
    ii.pkg_root_id = pkg_root;
    if (new_item_collection != 0) {
      ii.pos_membership_count = 1;
      ii.membership = new_item_collection;
    }
    fill(&ii, parent, root == 0 ? ii.item_id : root, name, mode, sum_byte);
    const int rc = iidb_insert_item(&ovd, &ii);
    if (rc == 0) set_last_valid_change_id(&ovd, ii);
    const uint64_t id = rc == 0 ? ii.item_id : 0;
    free_item_info_fields(&ii);
    return id;
  }

  // Changes the item as a local edit would (a new change id; with new data a new last editor).
  // 0, or -1.
  int change(uint64_t item_id, const char* new_name, int sum_byte, uint64_t new_parent = 0) {
    item_info ii{};
    ii.item_id = item_id;
    if (iidb_get_item(&ovd, IIDB_KEY_ITEM_ID, &ii, IIDB_TAKE_ITEM_LOCK) != 0) return -1;
    uint64_t fields = kFieldChangeId;
    ii.change_id = next_change_id(&ovd);
    if (new_name != nullptr) {
      std::free(ii.filename);
      ii.filename = ::strdup(new_name);
      fields |= kFieldFilename;
    }
    if (new_parent != 0) {
      ii.parent_id = new_parent;
      fields |= kFieldParentId;
    }
    if (sum_byte >= 0) {
      std::memset(ii.checksum, sum_byte, 21);
      ii.checksum[0] = 0x02;
      ii.mtime += 7;
      ii.size += 3;
      ii.last_editor_id = ii.change_id;
      fields |= kFieldChecksum | kFieldModTime | kFieldSize | kFieldLastEditorId;
    }
    int rc = iidb_update_item(&ovd, &ii, fields, 0);
    if (rc == 0) set_last_valid_change_id(&ovd, ii);
    free_item_info_fields(&ii);
    return rc == 0 ? 0 : -1;
  }

  // Deletes the item as a local removal would. 0, or -1.
  int remove(uint64_t item_id) {
    item_info ii{};
    ii.item_id = item_id;
    if (iidb_get_item(&ovd, IIDB_KEY_ITEM_ID, &ii, IIDB_TAKE_ITEM_LOCK) != 0) return -1;
    const int rc = kill_item(nullptr, &ovd, &ii, 0);
    free_item_info_fields(&ii);
    return rc == 0 ? 0 : -1;
  }

  // ---- What the db holds ----

  // An id in uuid terms: the creating device's uuid byte, then the 48-bit count.
  std::string global_id(uint64_t id) {
    if (id == 0) return "0";
    uint8_t uuid[16] = {};
    const uint16_t alias = static_cast<uint16_t>(id >> 48);
    char buf[48];
    if (alias == 0 || get_uuid_for_peer_id(&ovd, alias, uuid) != 0) {
      std::snprintf(buf, sizeof buf, "?%04x:%012llx", alias,
                    static_cast<unsigned long long>(id & 0xFFFFFFFFFFFFULL));
    } else {
      std::snprintf(buf, sizeof buf, "%02x:%012llx", uuid[0],
                    static_cast<unsigned long long>(id & 0xFFFFFFFFFFFFULL));
    }
    return buf;
  }

  std::vector<synced_item> items() {
    struct raw_row {
      uint64_t item_id, parent_id, state, hardlink_id;
      std::string name, checksum;
      long long membership_count;
      std::vector<uint64_t> memberships;
    };
    std::vector<raw_row> rows;
    {
      iidb_lock_guard g(&ovd, 0);
      sqlite3_stmt* s = nullptr;
      const char* sql =
          "select item_id, parent_id, filename, state, checksum, memberships, hardlink_id, "
          "membership_count from item_table where (state & 0x800000) = 0 order by item_id;";
      if (sqlite3_prepare_v2(ovd.db->conn, sql, -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
          auto u = [s](int c) { return static_cast<uint64_t>(sqlite3_column_int64(s, c)); };
          raw_row r{u(0), u(1), u(3), u(6), "", "", sqlite3_column_int64(s, 7), {}};
          if (const auto* name = sqlite3_column_text(s, 2))
            r.name = reinterpret_cast<const char*>(name);
          const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 4));
          for (int i = 0; blob != nullptr && i < sqlite3_column_bytes(s, 4); ++i) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", blob[i]);
            r.checksum += h;
          }
          // The memberships column: 8 little-endian bytes per id.
          const auto* m = static_cast<const uint8_t*>(sqlite3_column_blob(s, 5));
          const int bytes = m != nullptr ? sqlite3_column_bytes(s, 5) : 0;
          for (int i = 0; i + 8 <= bytes; i += 8) {
            uint64_t v = 0;
            for (int b = 7; b >= 0; --b) v = (v << 8) | m[i + b];
            r.memberships.push_back(v);
          }
          rows.push_back(std::move(r));
        }
      }
      sqlite3_finalize(s);
    }
    // Ids are translated with the db lock free: the alias lookups read the db.
    std::vector<synced_item> out;
    for (const raw_row& r : rows) {
      synced_item it;
      it.item_id = global_id(r.item_id);
      it.parent_id = (r.parent_id & 0xFFFFFFFFFFFFULL) == 1 ? "generations" : global_id(r.parent_id);
      it.name = r.name;
      it.dead = (r.state & kStateDead) != 0;
      it.checksum = r.checksum;
      it.memberships = std::to_string(r.membership_count);
      for (uint64_t c : r.memberships) it.memberships += "," + global_id(c);
      it.hardlink_id = global_id(r.hardlink_id);
      out.push_back(it);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static int fail(std::string* why, const char* what) {
    if (why != nullptr) *why = what;
    return -1;
  }
};

// ---- The exchange ----

// A received message over the bytes of an outgoing one, closed by the empty line the transport
// appends.
inline msg_context_ptr exchange_received(const msg_context* sent, peer_state* from_record) {
  std::string body;
  if (sent->body != nullptr)
    body.assign(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(sent->body)),
                basalt::bs_data_get_length(sent->body));
  body += "\n";
  basalt::BSData* data = basalt::bs_data_create(basalt::kBSAllocatorDefault, body.data(),
                                                body.size());
  msg_context_ptr m(msg_context_create_from_request(data, from_record, nullptr));
  basalt::bs_release(data);
  return m;
}

// Item lines in an outgoing message.
inline int exchange_item_lines(const msg_context* m) {
  if (m->body == nullptr) return 0;
  std::string body(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(m->body)),
                   basalt::bs_data_get_length(m->body));
  int n = 0;
  for (size_t at = 0; at < body.size();) {
    if (body.compare(at, 10, "item-file ") == 0) ++n;
    const size_t nl = body.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

struct exchange_result {
  int rounds = 0;      // requests the client sent
  int items = 0;       // item lines that travelled, both ways
  bool quiet = false;  // the client had nothing more to send
  std::string error;   // empty unless a step failed
};

// One session, the client first composing, then request and reply until the client's message is
// empty or max_rounds requests have gone.
inline exchange_result run_exchange(sync_side& client, sync_side& server, int max_rounds) {
  exchange_result res;
  peer_state* srv = client.other;   // the server, as the client knows it
  peer_state* cli = server.other;   // the client, as the server knows it
  take_sync_serializer(srv);
  {
    // A new exchange: what the last one sent counts no more.
    std::lock_guard<std::mutex> g(srv->lock);
    srv->flags &= ~(kPeerSyncMeta | kPeerDisconnected | kPeerSentSyncRequest |
                    kPeerSentItemUpdates);
  }
  msg_context* raw = nullptr;
  if (msg_context_create(&raw, srv) != 0) {
    release_sync_serializer(srv);
    res.error = "msg_context_create";
    return res;
  }
  msg_context_ptr request(raw);
  if (send_sync_request(srv, request.get()) < 0) res.error = "first send_sync_request";
  while (res.error.empty() && !request->is_empty) {
    if (res.rounds >= max_rounds) {
      res.error = "no quiet after the bound on rounds";
      break;
    }
    ++res.rounds;
    res.items += exchange_item_lines(request.get());
    msg_context_ptr at_server = exchange_received(request.get(), cli);
    msg_context* rep = nullptr;
    if (msg_context_create(&rep, cli) != 0) {
      res.error = "reply context";
      break;
    }
    msg_context_ptr reply(rep);
    if (handle_msg(cli, at_server.get(), reply.get()) != 0) {
      res.error = "server handle_msg, round " + std::to_string(res.rounds);
      break;
    }
    res.items += exchange_item_lines(reply.get());
    msg_context_ptr at_client = exchange_received(reply.get(), srv);
    msg_context* next = nullptr;
    if (msg_context_create(&next, srv) != 0) {
      res.error = "request context";
      break;
    }
    msg_context_ptr following(next);
    if (handle_msg(srv, at_client.get(), following.get()) != 0) {
      res.error = "client handle_msg, round " + std::to_string(res.rounds);
      break;
    }
    request = std::move(following);
  }
  res.quiet = res.error.empty();
  release_sync_serializer(srv);
  return res;
}

// Sessions until both sides are quiet: after the first, each session starts as a push from the
// server would start it (the server marked for resync), and the exchange is over once such a
// session moves no item either way.
inline exchange_result converge(sync_side& client, sync_side& server, int max_rounds = 40) {
  exchange_result total;
  for (int session = 0; session < 8; ++session) {
    if (session > 0) mark_peers_for_resync(&client.other, 1);
    exchange_result r = run_exchange(client, server, max_rounds);
    total.rounds += r.rounds;
    total.items += r.items;
    if (!r.error.empty()) {
      total.error = r.error;
      return total;
    }
    if (session > 0 && r.items == 0) {
      total.quiet = true;
      return total;
    }
  }
  total.error = "sessions never became quiet";
  return total;
}

}  // namespace ovd::testing
