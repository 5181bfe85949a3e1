/*
 * Runs a received metadata message from start to finish: dispatch_commands reads its lines and
 * looks up each first word in a table, the handlers check their line with
 * check_parameters_for_cmd, and send_sync_request composes the answer into the reply. handle_msg
 * splits off init messages first; the rest runs under the peer's serializer and inside one item-db
 * transaction. The steps share state through the peer's flags, the daemon's deferred knowledge and
 * its open package, so the cleanup at the end of handle_msg has to settle these whatever failed
 * before.
 */
#include "sync/sync.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "port/uuid.h"
#include "sync/cloud_commands.h"
#include "sync/collection.h"
#include "sync/collections_response.h"
#include "sync/flusher.h"
#include "sync/http_shared.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/item_update.h"
#include "sync/peer.h"
#include "sync/peer_commands.h"
#include "sync/peer_services.h"
#include "sync/sync_request.h"
#include "sync/sync_services.h"

namespace ovd {

// The array is sized by kSyncCommandCount + 1, so a new command needs that constant raised as
// well, or the initializers no longer fit. Names are compared whole, and the order matters only
// for how soon a match is found.
const msg_command sync_command_table[kSyncCommandCount + 1] = {
    {"get-items", handle_upload_items},
    {"download-tokens-response", handle_download_tokens_response},
    {"set-ftr-host", handle_set_ftr_info},
    {"item-file", handle_item_update},
    {"knowledge", handle_knowledge_update},
    {"alias-map-info", handle_alias_map_info},
    {"alias-map", handle_alias_map},
    {"local-rank", handle_local_rank},
    {"collections-response", handle_collections_response},
    {"identity-list", handle_identity_list},
    {"peer-info", handle_peer_info},
    {nullptr, nullptr},
};

// Kept apart from the sync commands: sync_command_table has no "init" entry, so an init line
// inside a sync message that uses that table is logged as unknown and registers nobody.
const msg_command init_command_table[2] = {
    {"init", handle_init},
    {nullptr, nullptr},
};

namespace {

using ull = unsigned long long;

constexpr size_t kComputerNameSize = 260;

std::string peer_flags_text(uint64_t flags) {
  char buf[512];
  describe_peer_flags(buf, sizeof buf, flags);
  return buf;
}


// The current line as the log may show it: its words joined by blanks, or for a line that
// carries secrets its first word and its word count.
std::string loggable_line(const msg_reader* r) {
  if (r->argv == nullptr || r->argc <= 0) return "";
  // The choice is made when the line is logged, so a handler has to set secret_lines before it
  // runs a check that may log the line.
  if (r->secret_lines)
    return std::string(r->argv[0]) + " (" + std::to_string(r->argc) +
           " words; the others are withheld)";
  std::string s;
  for (int i = 0; i < r->argc; ++i) {
    if (i > 0) s += ' ';
    s += r->argv[i];
  }
  return s;
}

bool deferring(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->deferring_knowledge != 0;
}

// The id of the package whose contents are being received, or 0 when none is open. It is a
// snapshot: the lock is released on return.
uint64_t open_pkg_root(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->pkg_txn.root_id;
}

bool stopping_or_suspended(ovd_state* ovd) { return ovd_is_stopping(ovd); }

// The record whose reset token the init exchange weighs: the connection's peer when the init
// names it, else a record that has proved nothing (a claim of another device's uuid earns that
// device's trust nowhere).
peer_state* reset_token_sender(peer_state* peer, const uint8_t uuid[16],
                               peer_state_ptr* stranger) {
  // The caller has already refused a connection peer with another uuid unless it is this_peer, so
  // the stranger is made when the connection is represented by this_peer and the init names some
  // other device.
  if (peer != nullptr && std::memcmp(peer->uuid, uuid, 16) == 0) return peer;
  *stranger = create_peer_state(peer != nullptr ? peer->daemon : nullptr);
  // The stranger pointer owns the new record and the returned raw pointer only borrows it, so the
  // caller must keep the former alive while it uses the latter. A failed creation comes back as
  // null.
  if (*stranger) std::memcpy((*stranger)->uuid, uuid, 16);
  return stranger->get();
}

}  // namespace

// The defaulted caller and line arguments are filled in at the call site, so a log entry names the
// handler that made the check. The minimum is tested before argv is touched, and the command word
// last.
int check_parameters_for_cmd(int max_words, int min_words, const char* cmd, msg_reader* r,
                             const char* caller, int line) {
  if (r->argc < min_words) {
    OVLOG_ERR("Unexpected parameter count in %s (line %d), got %d, expected at least %d: "
              "\"%s\"\n",
              caller, line, r->argc, min_words, loggable_line(r).c_str());
    return -1;
  }
  if (r->argc > max_words) {
    OVLOG_NOTICE("%s (line %d) will ignore extra parameters past the %d it expected (got %d): "
                 "\"%s\"\n",
                 caller, line, max_words, r->argc, loggable_line(r).c_str());
    // The reader itself is changed, so the handler sees the cut count too. An init line of 9
    // words, with a maximum of 7, goes on with argc 7 and argv[6] as its last word.
    r->argc = max_words;
  }
  if (cmd == nullptr) return 0;
  if (r->argc < 1 || r->argv == nullptr || r->argv[0] == nullptr || r->argv[0][0] == '\0') {
    OVLOG_ERR("%s (line %d) was expecting the %s cmd header for item but got nothing\n", caller,
              line, cmd);
    return -2;
  }
  if (std::strcmp(r->argv[0], cmd) != 0) {
    OVLOG_ERR("%s (line %d) was expecting the %s cmd header for item but got %s\n", caller, line,
              cmd, r->argv[0]);
    return -2;
  }
  return 0;
}

// Each turn of the loop reads one line, finds its entry and runs it. A handler gets the reader as
// well, so one that needs more lines can read them itself; the count then still rises by one for
// that command.
int dispatch_commands(int* init_seen, peer_state* peer, msg_context* received,
                      msg_context* reply, const msg_command* table, size_t count) {
  ovd_state* ovd = peer->daemon;
  msg_reader r;
  r.message = received;
  std::string request_uuid;
  if (const basalt::BSString* h = msg_context_get_request_header(received, "X-Zarvin-Request-UUID"))
    request_uuid = std::string("request-uuid: ") + basalt::bs_string_get_cstring(h);

  int lines = 0;
  int result = 0;
  for (;;) {
    // Tested before each line rather than once, so a long message gives way between commands.
    // Stopping is reported like a normal end, with the count so far, and callers that care must
    // test for it themselves, as handle_msg does.
    if (stopping_or_suspended(ovd) ||
        (ovd->this_peer != nullptr && (peer_flags(ovd->this_peer) & kPeerStopDispatch))) {
      result = lines;
      break;
    }
    wake_main_loop(ovd);
    if (msg_get_next_line(&r) != 0) {
      OVLOG_ERR("msg_get_next_line failed\n");
      result = -1;
      break;
    }
    // A line without words ends the message. It is not counted, so a message of three commands
    // gives 3.
    if (r.argc == 0) {
      OVLOG_DEBUG("done reading from peer 0x%04x (%s), msg is %s marked %s\n", peer->alias,
                  peer_flags_text(peer_flags(peer)).c_str(),
                  reply->is_empty ? "still" : "no longer", request_uuid.c_str());
      result = lines;
      break;
    }
    const msg_command* entry = nullptr;
    // The search ends at count or at a null name, whichever comes first, so both a table with a
    // closing entry and a bare one with the right count work.
    for (size_t i = 0; i < count && table[i].name != nullptr; ++i) {
      if (std::strcmp(table[i].name, r.argv[0]) == 0) {
        entry = &table[i];
        break;
      }
    }
    // An unknown command is skipped and counted instead of failing the message, which lets a peer
    // with a newer minor protocol version send commands this side lacks.
    if (entry == nullptr) {
      OVLOG_INFO("received unknown command: '%s'\n", r.argv[0]);
    } else if (entry->handler == nullptr) {
      OVLOG_ERR("missing '%s' command handler %s\n", entry->name, request_uuid.c_str());
    } else {
      OVLOG_DEBUG("command '%s' from peer 0x%04x (%s), msg is %s marked %s\n", entry->name,
                  peer->alias, peer_flags_text(peer_flags(peer)).c_str(),
                  reply->is_empty ? "still" : "no longer", request_uuid.c_str());
      // Set before the handler runs, so the caller can tell a failed init from a message that had
      // none.
      if (entry->handler == handle_init && init_seen != nullptr) *init_seen = 1;
      const int status = entry->handler(peer, received, reply, &r);
      // A handler's secret lines end with it.
      r.secret_lines = false;
      if (status < 0) {
        OVLOG_ERR("'%s' command failed, status %d\n", entry->name, status);
        result = -1;
        break;
      }
    }
    ++lines;
  }
  // All exits from the loop are breaks, so the reader's current line is released here on success
  // and failure alike.
  msg_release_current(&r);
  return result;
}

// Accepts a message of exactly one counted line, the init. An init followed by one unknown command
// gives a count of 2 and fails with "got 1 extraneous commands". A stop before the first line
// counts as a missing init.
int handle_init_msg(msg_context* received, msg_context* reply, peer_state* peer) {
  int init_seen = 0;
  const int n = dispatch_commands(&init_seen, peer, received, reply, init_command_table, 1);
  if (!init_seen) {
    OVLOG_ERR("didn't get an init message\n");
    return -1;
  }
  if (n < 0) return -1;  // logged where it failed
  if (n != 1) {
    OVLOG_ERR("got %d extraneous commands\n", n - 1);
    return -1;
  }
  return 0;
}

int send_init_reply(ovd_state* ovd, msg_context* reply) {
  peer_state* me = ovd->this_peer;
  char uuid[40];
  uuid_unparse_upper(me->uuid, uuid);
  uint64_t token;
  uint64_t flags;
  {
    // Token and flags are copied under one hold of the lock so that the line shows a matching
    // pair. The high half of the flags is local state and stays off the wire.
    std::lock_guard<std::mutex> g(me->lock);
    token = me->reset_token;
    flags = me->flags & 0xFFFFFFFFULL;
  }
  char name[kComputerNameSize];
  if (escape_string(ovd->computer_name.c_str(), name, sizeof name) < 0)
    OVLOG_WARN("computer name too long for the init-reply; sending it empty\n");
  return _write_formatted_msg(reply, "init-reply %36s %llu 0x%llx \"%s\"\n", uuid,
                              static_cast<ull>(token), static_cast<ull>(flags), name);
}

int handle_init(peer_state* peer, msg_context*, msg_context* reply, msg_reader* r) {
  // Six words are the command, uuid, major, minor, flags and name; the seventh, the reset token,
  // is optional and read as "0" when absent.
  if (check_parameters_for_cmd(7, 6, "init", r) != 0) return -1;
  ovd_state* ovd = peer->daemon;
  const char* token_text = r->argc > 6 ? r->argv[6] : "0";
  OVLOG_DEBUG("got an init command from %s (reset token: %s)\n", r->argv[1], token_text);

  uint8_t uuid[16];
  // The length test comes on top of the parse because the text itself is passed on to
  // handle_reset_token and to the logs, so it must be the plain 36-character form.
  if (uuid_parse(r->argv[1], uuid) != 0 || std::strlen(r->argv[1]) != 36) {
    OVLOG_ERR("bad peer-uuid: %s\n", r->argv[1]);
    return -1;
  }
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t claimed = 0;
  uint64_t token = 0;
  if (parse_line_u64(r->argv[2], UINT32_MAX, &major) != 0 ||
      parse_line_u64(r->argv[3], UINT32_MAX, &minor) != 0 ||
      parse_line_u64(r->argv[4], UINT64_MAX, &claimed) != 0 ||
      parse_line_u64(token_text, UINT64_MAX, &token) != 0) {
    OVLOG_ERR("bad number in the init command from %s\n", r->argv[1]);
    return -1;
  }
  const std::string name = r->argv[5];
  // Honest senders write the high half as 0; what is left is a claim this side does not take.
  const uint64_t flags = claimed & kInitFlagsTaken;
  // A claim of 0x100000000 leaves flags at 0 and is logged in full; the init still goes on with
  // the bits that were taken.
  if (flags != (claimed & 0xFFFFFFFFULL) || (claimed >> 32) != 0)
    OVLOG_NOTICE("ignoring flags 0x%llx that peer %s claims in its init\n",
                 static_cast<ull>(claimed & ~kInitFlagsTaken), r->argv[1]);

  // Only the major number decides: with 17.2 here, a peer at 17.5 is accepted and one at 16.2 is
  // refused. The refusal is also marked on the peer.
  if (major != kProtocolMajor) {
    OVLOG_ERR("peer %s on '%s' talks protocol version %u.%u incompatible with %u.%u\n", r->argv[1],
              name.c_str(), static_cast<unsigned>(major), static_cast<unsigned>(minor),
              kProtocolMajor, kProtocolMinor);
    std::lock_guard<std::mutex> g(peer->lock);
    peer->flags |= kPeerIncompatibleProtocol;
    return -1;
  }
  if (minor != kProtocolMinor)
    OVLOG_DEBUG("peer %s on '%s' talks protocol version %u.%u compatible with %u.%u\n",
                r->argv[1], name.c_str(), static_cast<unsigned>(major),
                static_cast<unsigned>(minor), kProtocolMajor, kProtocolMinor);

  // The init registers the peer its connection proved, never another device it names.
  if (peer != nullptr && peer != ovd->this_peer && std::memcmp(peer->uuid, uuid, 16) != 0) {
    char proved[40];
    uuid_unparse_upper(peer->uuid, proved);
    OVLOG_ERR("init names %s but the connection proved %s: refused\n", r->argv[1], proved);
    return -1;
  }
  peer_state_ptr stranger;
  peer_state* sender = reset_token_sender(peer, uuid, &stranger);
  if (sender == nullptr) {
    OVLOG_ERR("calloc failed\n");
    return -1;
  }
  // This comes before peer_handle_init, so a refused token leaves no registration behind. The
  // refusal still returns 0, since a failure would keep the reply with our token from reaching the
  // peer.
  if (handle_reset_token(ovd, sender, r->argv[1], token) != 0) {
    // Refused: the peer learns our token and is not registered.
    uint64_t ours;
    {
      std::lock_guard<std::mutex> g(ovd->this_peer->lock);
      ours = ovd->this_peer->reset_token;
    }
    const std::string header = std::to_string(static_cast<ull>(ours));
    if (send_init_reply(ovd, reply) != 0 ||
        msg_context_set_header(reply, "Server-Reset-Token", header.c_str()) != 0) {
      OVLOG_ERR("send_init_reply failed\n");
      return -1;
    }
    return 0;
  }

  const sync_services& svc = sync_current_services();
  if (svc.peer_handle_init(ovd, uuid, flags, name.c_str()) != 0) {
    OVLOG_ERR("peer_handle_init failed\n");
    return -1;
  }
  // Whether the peer is of this device's network comes from the identities it proved.
  peer_state* registered = nullptr;
  // Looked up again by uuid because the record that was registered need not be the one passed in.
  // The mark is set or cleared each time, so an old kPeerInNetwork does not outlive the identities
  // that earned it.
  if (get_peer_for_uuid(ovd, uuid, &registered, 0) == 0 && registered != nullptr) {
    const bool in_network = peer_in_network(registered);
    std::lock_guard<std::mutex> g(registered->lock);
    if (in_network)
      registered->flags |= kPeerInNetwork;
    else
      registered->flags &= ~kPeerInNetwork;
  }
  if (send_init_reply(ovd, reply) != 0) {
    OVLOG_ERR("send_init_reply failed\n");
    return -1;
  }
  return 0;
}

int handle_msg(peer_state* peer, msg_context* received, msg_context* reply) {
  if (peer == nullptr || peer->daemon == nullptr) {
    OVLOG_ERR("no peer for the message\n");
    return -1;
  }
  // Init messages take neither the serializer nor a transaction, and leave the peer's exchange
  // flags as they are.
  if (msg_context_get_request_header(received, "Is-Init-Message") != nullptr)
    return handle_init_msg(received, reply, peer);

  ovd_state* ovd = peer->daemon;
  const sync_services& svc = sync_current_services();
  const bool server = (peer_flags(peer) & kPeerServer) != 0;
  // There is no return between here and the end of the function: an early one would leave this
  // count raised and the serializer held.
  ovd->messages_in_progress.fetch_add(1);
  // A server peer's exchange was started here, by a thread that holds the serializer already.
  const bool took_serializer = !server;
  if (took_serializer) take_sync_serializer(peer);
  uint64_t flags;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    // These flags describe one exchange. Clearing kPeerSentSyncRequest lets send_sync_request
    // write its headers again, and clearing kPeerSentItemUpdates makes the later tests speak of
    // this message alone.
    peer->flags &= ~(kPeerSyncMeta | kPeerDisconnected | kPeerSentSyncRequest |
                     kPeerSentItemUpdates);
    if (!server) {
      OVLOG_DEBUG("clearing sync scheduled for peer 0x%04x\n", peer->alias);
      peer->flags &= ~kPeerSyncScheduled;
    }
    flags = peer->flags;
  }
  OVLOG_DEBUG("receiving msg from peer 0x%04x with flags (%s)\n", peer->alias,
              peer_flags_text(flags).c_str());

  int result = -1;
  const bool in_txn = iidb_begin_txn(ovd, "handle_msg") == 0;
  if (!in_txn) OVLOG_ERR("could not begin the transaction for the message from 0x%04x\n",
                         peer->alias);
  // The body runs at most once; the loop form lets each failure break out to the shared cleanup
  // with result still -1. A transaction that did not begin skips the body but not the cleanup.
  while (in_txn && !stopping_or_suspended(ovd)) {
    if (iiproxy_active(ovd)) iiproxy_prepare_fetch_pending(ovd);
    reply->is_empty = 1;
    const int n = dispatch_commands(nullptr, peer, received, reply, svc.commands,
                                    svc.command_count);
    if (n < 0) {
      OVLOG_ERR("dispatch_commands failed, status %d\n", n);
      break;
    }
    if (stopping_or_suspended(ovd)) break;
    // A package left open is rolled back at the end: what the message deferred must not be
    // merged by the composer, or the changes it names would never be asked for again.
    if (const uint64_t root = open_pkg_root(ovd); root != 0) {
      OVLOG_ERR("message from 0x%04x ended inside pkg 0x%016llx\n", peer->alias,
                static_cast<ull>(root));
      break;
    }
    // send_sync_request marks the reply empty unless kPeerMustSendMsg is set, so what the handlers
    // wrote has to be turned into that flag first or it would not go out.
    if (!reply->is_empty) {
      std::lock_guard<std::mutex> g(peer->lock);
      peer->flags |= kPeerMustSendMsg;
    }
    if (send_sync_request(peer, reply) < 0) {
      OVLOG_ERR("failed sending sync request!\n");
      break;
    }
    if (iiproxy_active(ovd)) iiproxy_flush_and_clear(ovd, 0);
    if (stopping_or_suspended(ovd)) break;
    // A failure here is logged only; the message still counts as handled.
    if (peer_current_services().update_knowledge(ovd, peer) != 0)
      OVLOG_ERR("failed to store peer 0x%04x\n", peer->alias);
    bool has_knowledge;
    {
      std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
      has_knowledge = !peer->col_knowledge.entries.empty();
    }
    if (has_knowledge) {
      const uint64_t now = peer_flags(peer);
      const int update = (now & kPeerSentItemUpdates) ? 1 : 0;
      OVLOG_DEBUG("freeing peer 0x%04x knowledge (update_ovd: %d, peer-flags 0x%llx)\n",
                  peer->alias, update, static_cast<ull>(now));
      free_peer_knowledge_data(peer, ovd, update);
    }
    if (deferring(ovd)) {
      OVLOG_DEBUG("stop deferring knowledge from 0x%04x (but we shouldn't be deferring at this "
                  "point)\n",
                  peer->alias);
      stop_deferring_knowledge(ovd);
    }
    result = 0;
    break;
  }
  // With a package open the transaction is rolled back below, so the knowledge deferred with it is
  // dropped. Without one the transaction is still ended normally, which keeps the items applied
  // before the failure, and their knowledge may be kept too.
  if (result != 0 && deferring(ovd)) {
    if (open_pkg_root(ovd) != 0) {
      OVLOG_DEBUG("dropping deferred knowledge due to failure handling the message from 0x%04x\n",
                  peer->alias);
      drop_deferred_knowledge(ovd);
    } else {
      OVLOG_DEBUG("stop deferring knowledge due to failure handling the message from 0x%04x\n",
                  peer->alias);
      stop_deferring_knowledge(ovd);
    }
  }

  // The exchange takes the request and clears it in one step, so a request made by another thread
  // meanwhile is either served here or left for the next message.
  if (ovd->validate_duplicates_pending.exchange(0) != 0) svc.validate_duplicates(peer);
  // Items still queued for the cache's batch were never applied.
  free_preparsed_items(ovd);
  if (iiproxy_active(ovd)) iiproxy_clear(ovd);
  if (const uint64_t root = open_pkg_root(ovd); root != 0) {
    OVLOG_ERR("incomplete commit for pkg 0x%016llx: rolling back txn\n", static_cast<ull>(root));
    // The rollback comes before root_id is cleared and the lock is released, so nobody who waits
    // for coord_task_lock finds the package half applied.
    if (in_txn) iidb_rollback_txn(ovd);
    {
      std::lock_guard<std::mutex> g(ovd->state_lock);
      ovd->pkg_txn.root_id = 0;
      ovd->pkg_txn.status = 0;
      ovd->pkg_txn.root_plan_flags = 0;
    }
    // The lock is released in this branch alone: an open package goes with holding
    // coord_task_lock, and a message that closed its package has nothing left to unlock.
    ovd->coord_task_lock.unlock();
  } else if (in_txn && iidb_end_txn(ovd, "handle_msg") != 0) {
    OVLOG_ERR("the message from 0x%04x could not be committed\n", peer->alias);
    result = -1;
  }
  wake_main_loop(ovd);
  if (took_serializer) release_sync_serializer(peer);
  ovd->messages_in_progress.fetch_sub(1);
  return result;
}

}  // namespace ovd
