/*
 * Exchanges collections and their member lists with a peer as text lines: a collections-response
 * line, then per collection a collection-info line, its collection-member lines and an end line,
 * and last end-collection-response. The receiving side reads a whole block first, then decides
 * whether to ignore it, apply it to a listed collection or add a new one, and only then stores
 * members and writes the record. When one name exists under two ids, the creators' uuids can
 * settle which id survives. Peers outside this network are held to the identities they proved, in
 * both directions. Db and message writes work on copies made under collections_lock and follow its
 * release.
 */
#include "sync/collections_response.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/collection_db.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "port/uuid.h"
#include "sync/collection.h"
#include "sync/http_shared.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/knowledge.h"
#include "sync/msg_io.h"
#include "sync/peer.h"
#include "sync/peer_commands.h"
#include "sync/sync.h"
#include "transfer/http.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// Bounds the escaped form, terminator included, of collection and member names alike. A name that
// escape_string rejects for this size makes the whole send return -1; it is not cut short.
constexpr size_t kNameFieldSize = 260;
// Room for the escaped form of the longest token, every byte escaped, and its terminator.
constexpr size_t kTokenFieldSize = 2 * kMaxIdentityTokenSize + 1;


bool peer_has_identities(peer_state* peer) {
  std::lock_guard<std::mutex> g(peer->identities_lock);
  return !peer->identities.empty();
}

// Takes the peer's identities_lock, so a caller must not already hold it. Also called with
// this_peer, to ask whether this device holds the identity.
bool peer_holds(peer_state* peer, const identity& id) {
  std::lock_guard<std::mutex> g(peer->identities_lock);
  return std::any_of(peer->identities.begin(), peer->identities.end(),
                     [&](const identity& p) { return identity_compare(p, id) == 0; });
}

// True when the peer proved an identity that is a member of the collection.
bool trusted_for(peer_state* peer, const collection_info* cl) {
  // Only the return value counts; the copied identity is dropped. An in-network peer is answered
  // with this device's first identity, so for it this is no membership test.
  identity proved;
  return cl != nullptr && get_identity_from_peer_for_collection(peer, &proved, cl) == 1;
}

// A member as an identity record; false when memory runs out.
bool member_identity(const received_member& m, uint32_t rights, identity* out) {
  // Both sizes count the terminator: the name gets its + 1 here, while the token already ends in
  // the zero byte that read_members stored. The name "bob" is passed with size 4.
  return make_identity(out, m.type, rights, m.name.c_str(),
                       static_cast<uint32_t>(m.name.size() + 1), m.token.data(),
                       static_cast<uint32_t>(m.token.size()), nullptr, nullptr) == 0;
}

// A copy of the record with its members, made under collections_lock for a db write after it.
bool copy_record(const collection_info& src, collection_info* dst) {
  // When this returns false the copy may lack members, so it must not be written; writing it would
  // store a shortened list.
  dst->id = src.id;
  dst->name = src.name;
  dst->flags = src.flags;
  dst->member_change_id = src.member_change_id;
  dst->identities.clear();
  for (const identity& m : src.identities) {
    dst->identities.emplace_back();
    if (copy_identity(&dst->identities.back(), m) != 0) return false;
  }
  return true;
}

// Marks the peer's rank entry for the collection as needing the initial sync.
void mark_needs_initial_sync(ovd_state* ovd, peer_state* peer, uint64_t cl_id) {
  // Carries out of the locked scope whether the lookup created the entry, because the db row may
  // be written only once both locks are released.
  int inserted = 0;
  {
    // state_lock comes before deferred_knowledge_lock. Code that needs both has to keep this
    // order, or two threads could block each other.
    std::lock_guard<std::mutex> g1(ovd->state_lock);
    std::lock_guard<std::mutex> g2(ovd->deferred_knowledge_lock);
    col_rank_entry* e = get_local_rank_for_col(peer, cl_id, 1, &inserted);
    if (e != nullptr) e->sent_sync_request = kNeedsInitialSync;
  }
  if (inserted) iidb_insert_collection_rank(ovd, peer->alias, cl_id, 0);
}

// The peer's knowledge of one collection id merged into its entry for another, which also takes
// the given flags (none: unchanged).
void forward_peer_knowledge(ovd_state* ovd, peer_state* peer, uint64_t from, uint64_t to,
                            const uint32_t* flags) {
  std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
  // The lookup that may insert an entry runs first, so src is fetched from the set as it stands
  // after the insertion and cannot be outdated by it.
  knowledge_entry* dst = get_collection_knowledge(&peer->col_knowledge, to, 1);
  const knowledge_entry* src = get_collection_knowledge(&peer->col_knowledge, from, 0);
  if (dst == nullptr) return;
  // With from equal to to, both lookups give the same entry, and merging it into itself is
  // skipped. Without a source entry the flags are still set.
  if (src != nullptr && &src->kv != &dst->kv) merge_knowledge(&dst->kv, &src->kv);
  if (flags != nullptr) dst->flags = *flags;
}

// A collection-info block as read: its line and its members.
struct received_block {
  // Holds the id as sent until realias_id rewrites it in place, which happens before the members
  // are read.
  uint64_t id = 0;
  uint32_t flags = 0;
  std::string name;
  std::vector<received_member> members;
  bool write_back = true;  // false when the member list ended on an unexpected line
};

// Reads the block's member lines (marked as carrying secrets) up to their end line.
void read_members(peer_state* peer, msg_reader* r, received_block* b) {
  // The loop is left only by break, so the reset after it is reached on each path. A return added
  // inside would leave the mark set for the lines of later commands.
  r->secret_lines = true;
  int handled = 0;
  for (;;) {
    if (msg_get_next_line(r) != 0) {
      OVLOG_ERR("failed to read collection member info for cl_id 0x%016llx\n",
                static_cast<ull>(b->id));
      // This does not discard the members read so far: the caller still applies them and omits
      // only its closing write of the record.
      b->write_back = false;
      break;
    }
    if (r->argc >= 1 && std::strcmp(r->argv[0], "end-collection-members") == 0) {
      if (check_parameters_for_cmd(1, 1, "end-collection-members", r) != 0) b->write_back = false;
      break;
    }
    if (r->argc < 1 || std::strcmp(r->argv[0], "collection-member") != 0) {
      OVLOG_ERR("unexpected command during collection member list: %s\n",
                r->argc >= 1 ? r->argv[0] : "");
      // The line belongs to some other command, so it is handed back to be read again by whoever
      // reads next.
      r->push_back = true;
      b->write_back = false;
      break;
    }
    // Tested after the end line, so a list of exactly kMaxMemberLines members still ends normally.
    // Malformed lines count as well, which bounds the loop whatever the peer sends. Unlike the
    // other early exits, this one leaves write_back true.
    if (handled == kMaxMemberLines) {
      OVLOG_ERR("too many members for collection 0x%016llx\n", static_cast<ull>(b->id));
      r->push_back = true;
      break;
    }
    ++handled;
    // The seven fields are the command, collection id, change id, rights, type, name and token, in
    // the order send_collection_members writes them. The id in argv[1] is not read: a member
    // belongs to the block it stands in. A bad line costs only that member, and reading goes on.
    if (check_parameters_for_cmd(7, 7, "collection-member", r) != 0) continue;
    received_member m;
    uint64_t rights = 0;
    uint64_t type = 0;
    if (parse_line_u64(r->argv[2], UINT64_MAX, &m.change_id) != 0 ||
        parse_line_u64(r->argv[3], UINT32_MAX, &rights) != 0 ||
        parse_line_u64(r->argv[4], UINT32_MAX, &type) != 0) {
      OVLOG_ERR("bad member line for cl_id 0x%016llx\n", static_cast<ull>(b->id));
      continue;
    }
    if (realias_id(peer, &m.change_id) != 0) {
      OVLOG_ERR("can't realias member change-id for cl_id 0x%016llx\n", static_cast<ull>(b->id));
      continue;
    }
    m.rights = static_cast<uint32_t>(rights);
    m.type = static_cast<uint32_t>(type);
    m.name = r->argv[5];
    const size_t token_size = std::strlen(r->argv[6]) + 1;
    // The limit applies to the text without its terminator, while token_size includes it. A token
    // of exactly kMaxIdentityTokenSize characters has token_size one higher and is accepted.
    if (token_size - 1 > kMaxIdentityTokenSize) {
      OVLOG_ERR("member token of %u bytes is too large for cl_id 0x%016llx\n",
                static_cast<unsigned>(token_size), static_cast<ull>(b->id));
      continue;
    }
    m.token.assign(r->argv[6], r->argv[6] + token_size);
    OVLOG_DEBUG("collection 0x%016llx member change-id 0x%016llx rights 0x%x type %u identity "
                "\"%s\" token size %u\n",
                static_cast<ull>(b->id), static_cast<ull>(m.change_id), m.rights, m.type,
                m.name.c_str(), static_cast<unsigned>(token_size));
    b->members.push_back(std::move(m));
  }
  r->secret_lines = false;
}

// Adds the collection as received (step of a new collection). 0, or the failure of the add.
int add_received_collection(ovd_state* ovd, peer_state* peer, uint64_t id, const std::string& name,
                            uint32_t flags) {
  collection_info rec;
  rec.id = id;
  rec.name = name;
  rec.flags = flags;
  if (rec.flags & kCollectionNoAutoSync) {
    OVLOG_DEBUG("disabling sync for clid 0x%016llx because of NO_AUTO_SYNC\n",
                static_cast<ull>(id));
    rec.flags &= ~kCollectionSyncEnabled;
  }
  // The last argument makes add_collection take collections_lock itself, so it must not be held
  // here. On failure, such as 17 for a name and id already listed, neither the rank nor the peer's
  // flags are touched.
  const int rc = add_collection(ovd, rec, 0, 1);
  if (rc != 0) {
    OVLOG_ERR("failed to add collection 0x%016llx (%s)\n", static_cast<ull>(id), name.c_str());
    return rc;
  }
  bump_last_valid_local_rank(ovd);
  std::lock_guard<std::mutex> g(peer->lock);
  peer->flags |= kPeerSyncMeta;
  return 0;
}

// Takes the received name and flags into our collection of that id.
void update_local_collection(ovd_state* ovd, uint64_t id, const received_block& b) {
  // Held over the lookup and both changes, so other threads see the name and flags change
  // together. Nothing is written to the db here; handle_collection_info does that after the
  // members are in.
  std::lock_guard<std::mutex> g(ovd->collections_lock);
  collection_info* cl = collection_by_id(ovd, id);
  if (cl == nullptr) return;
  if (cl->name != b.name) {
    OVLOG_DEBUG("collection id 0x%016llx was renamed from %s to %s\n", static_cast<ull>(id),
                cl->name.c_str(), b.name.c_str());
    cl->name = b.name;
  } else {
    OVLOG_DEBUG("found local cl_id 0x%016llx for remote cl_id 0x%016llx (%s / %s)\n",
                static_cast<ull>(cl->id), static_cast<ull>(b.id), cl->name.c_str(),
                b.name.c_str());
  }
  if (cl->flags != b.flags) {
    // The filter below works on the incoming bits alone. NO_AUTO_SYNC from the peer keeps sync
    // from being switched on here unless it was enabled locally, but a sync bit our record already
    // has is not cleared.
    uint32_t add = b.flags;
    if ((add & kCollectionNoAutoSync) && !(cl->flags & kCollectionEnabledLocally))
      add &= ~kCollectionSyncEnabled;
    OVLOG_DEBUG("collection %s (0x%016llx) adding flags 0x%x to 0x%x\n", cl->name.c_str(),
                static_cast<ull>(cl->id), add, cl->flags);
    // Bits are only added. With 0x1 stored and 0x4 received the result is 0x5; a bit the peer no
    // longer sends stays set.
    cl->flags |= add;
  }
}

// What a block comes to once the collection it names here is known.
enum class target_kind { ignore, existing, add };

// The default kind is ignore, so a path in handle_collection_info that settles on nothing drops
// the block.
struct target {
  target_kind kind = target_kind::ignore;
  uint64_t id = 0;         // the local id the members go to
  uint64_t merge_from = 0;  // with add: a replaced collection whose knowledge the new one takes
};

// Creator of a collection id, or null.
peer_state* creator_of(ovd_state* ovd, uint64_t cl_id) {
  peer_state* p = nullptr;
  // The creator is found through the alias in the id's top 16 bits: 0x0012000000000005 leads to
  // the peer with alias 0x0012.
  if (get_peer_for_peer_id(ovd, change_id_alias(cl_id), &p) != 0) return nullptr;
  return p;
}

// A block whose id is not known here: a new collection, or ours under another id.
int resolve_unknown(ovd_state* ovd, peer_state* peer, received_block* b, bool in_network,
                    target* t) {
  // Adding under the received id is the default, and the early returns of 0 below keep it unless
  // they set another kind. So a failed creator lookup or an unmatched name leads to a separate new
  // collection. Only a failed remap returns -1.
  t->kind = target_kind::add;
  t->id = b->id;
  const uint16_t their_alias = change_id_alias(b->id);
  peer_state* theirs = creator_of(ovd, b->id);
  if (theirs == nullptr) {
    OVLOG_ERR("failed to find collection creator peer w/peer-id 0x%04x\n", their_alias);
    return 0;
  }
  OVLOG_DEBUG("got peer 0x%04x (%s) for collection 0x%016llx\n", their_alias,
              theirs->computer_name ? theirs->computer_name->c_str() : "(null)",
              static_cast<ull>(b->id));
  collection_info* same = nullptr;
  uint64_t our_id = 0;
  uint32_t our_flags = 0;
  {
    // Id and flags are copied so that the decisions below work on one consistent reading. The
    // pointer itself may be used after the release because removed collections stay in the list as
    // tombstones.
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    same = collection_by_name(ovd, b->name.c_str());
    if (same != nullptr) {
      our_id = same->id;
      our_flags = same->flags;
    }
  }
  if (same == nullptr) {
    OVLOG_DEBUG("did not find collection name <%s>\n", b->name.c_str());
    return 0;
  }
  // The lookup by name prefers live records, so a tombstone here means no live collection has the
  // name. Dropping the block keeps a peer's announcement from bringing back a collection that was
  // removed here.
  if (our_flags & kCollectionTombstone) {
    OVLOG_DEBUG("ignoring update on tombstone collection 0x%016llx named \"%s\"\n",
                static_cast<ull>(our_id), b->name.c_str());
    t->kind = target_kind::ignore;
    return 0;
  }
  peer_state* ours = creator_of(ovd, our_id);
  if (ours == nullptr) {
    OVLOG_ERR("did not find peer id 0x%04x from cl_id 0x%016llx (%s)\n", change_id_alias(our_id),
              static_cast<ull>(our_id), b->name.c_str());
    return 0;
  }
  // When our collection was created by a peer that is neither this device nor in the network, its
  // id is left alone and the received one is treated as a separate collection of the same name.
  if (ours != ovd->this_peer && !(peer_flags(ours) & kPeerInNetwork)) return 0;
  // Only a peer that holds an identity in our collection may make us give up or rename its id.
  if (!in_network && !trusted_for(peer, same)) {
    OVLOG_DEBUG("peer 0x%04x holds no identity in our collection 0x%016llx named \"%s\"\n",
                peer->alias, static_cast<ull>(our_id), b->name.c_str());
    return 0;
  }

  // The id whose creator has the smaller uuid wins. A device making the same comparison from the
  // other side picks the same id, so the two do not swap ids back and forth. On equal uuids the
  // received id is taken.
  if (uuid_compare(theirs->uuid, ours->uuid) > 0) {
    OVLOG_ERR("matched collection %s by name but id's differ.  choosing my clid 0x%016llx over "
              "0x%016llx\n",
              b->name.c_str(), static_cast<ull>(our_id), static_cast<ull>(b->id));
    OVLOG_DEBUG("forwarding peer 0x%04x's knowledge about collection 0x%016llx to 0x%016llx\n",
                peer->alias, static_cast<ull>(b->id), static_cast<ull>(our_id));
    // handle_collection_info has already created the peer's entry under the received id. What it
    // knows there is merged into the entry for our id, which takes our flags and not the ones
    // received.
    forward_peer_knowledge(ovd, peer, b->id, our_id, &our_flags);
    if (b->flags & kCollectionSyncEnabled) mark_needs_initial_sync(ovd, peer, our_id);
    // A failure is only logged: the members of this block still go to our collection, because the
    // target below already names our id.
    if (add_remap_entry(peer, b->id, our_id) != 0)
      OVLOG_ERR("failed to add a remap entry from 0x%016llx to 0x%016llx\n",
                static_cast<ull>(b->id), static_cast<ull>(our_id));
    t->kind = target_kind::existing;
    t->id = our_id;
    return 0;
  }

  OVLOG_ERR("matched collection %s by name but id's differ.  choosing their 0x%016llx over "
            "0x%016llx\n",
            b->name.c_str(), static_cast<ull>(b->id), static_cast<ull>(our_id));
  if (remap_collection_ids(ovd, our_id, b->id) != 0) {
    // Our collection stays as it is: its items would otherwise sit in a tombstone.
    OVLOG_ERR("failed to remap collection 0x%016llx to 0x%016llx; keeping ours\n",
              static_cast<ull>(our_id), static_cast<ull>(b->id));
    // This reaches handle_collections_response, which then gives up the rest of the message. At
    // this point nothing has been removed or added yet.
    return -1;
  }
  // The record for the received id is built from the block's flags, so our own sync choices are
  // put into them before our record becomes a tombstone.
  if (our_flags & kCollectionEnabledLocally)
    b->flags |= kCollectionEnabledLocally | kCollectionSyncEnabled;
  else if (our_flags & kCollectionSyncEnabled)
    b->flags |= kCollectionSyncEnabled;
  if (b->flags & kCollectionSyncEnabled) mark_needs_initial_sync(ovd, peer, b->id);
  remove_collection(ovd, our_id);
  // This device's knowledge cannot be moved yet, as the new collection is not listed. The caller
  // merges it once the add has succeeded.
  t->merge_from = our_id;
  return 0;
}

}  // namespace

// ---- Sending ----

int send_collection_members(const collection_info* cl, peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  const bool in_network = (peer_flags(peer) & kPeerInNetwork) != 0;
  uint64_t id;
  uint64_t change_id;
  std::vector<identity> members;
  {
    // Everything the lines need is copied here, so the lock is not held while the message is
    // written. A failed copy ends the send before any member line is out.
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    id = cl->id;
    change_id = cl->member_change_id;
    for (const identity& m : cl->identities) {
      members.emplace_back();
      if (copy_identity(&members.back(), m) != 0) return -1;
    }
  }
  OVLOG_DEBUG("sending collection members... (%d / %d)\n", static_cast<int>(members.size()),
              static_cast<int>(members.size()));
  const uint16_t creator_alias = change_id_alias(id);
  // Decides the rights field of each line: if the collection's creator is this device or an
  // in-network peer, 2 is sent for each member; otherwise the stored rights go out unchanged.
  bool creator_trusted = creator_alias == ovd->this_peer->alias;
  if (!creator_trusted) {
    peer_state* creator = creator_of(ovd, id);
    creator_trusted = creator != nullptr && (peer_flags(creator) & kPeerInNetwork);
  }
  std::string line;
  for (const identity& m : members) {
    // A peer outside the network gets only the members it has proved itself, so it does not learn
    // the names or tokens of others.
    if (!in_network && !peer_holds(peer, m)) continue;
    // A token travels as text: up to a terminator at its end, never one inside it.
    const auto& t = m.auth_token;
    // A stored token of four bytes, "abc" plus a zero, gives length 3. With "ab", a zero and "c"
    // the length stays 4, and the zero inside makes the test below refuse it, since the text form
    // would end after "ab".
    size_t length = t.size();
    if (length > 0 && t[length - 1] == 0) --length;
    const std::string token(t.begin(), t.begin() + static_cast<long>(length));
    char name[kNameFieldSize];
    std::vector<char> escaped(kTokenFieldSize);
    // One member that cannot be written fails the whole send; it is not left out, so the receiver
    // is not given a shortened list that looks complete.
    if (length > kMaxIdentityTokenSize || std::memchr(token.data(), 0, length) != nullptr ||
        escape_string(token.c_str(), escaped.data(), escaped.size()) < 0 ||
        escape_string(m.name().c_str(), name, sizeof name) < 0) {
      OVLOG_ERR("cannot write member %s of collection 0x%016llx\n", m.name().c_str(),
                static_cast<ull>(id));
      return -1;
    }
    char head[160];
    // The longest result is 78 characters: 18 for the command, 19 for each id and 11 each for
    // rights and type, spaces included. It fits the buffer with its terminator.
    std::snprintf(head, sizeof head, "collection-member 0x%016llx 0x%016llx 0x%x %u ",
                  static_cast<ull>(id), static_cast<ull>(change_id),
                  creator_trusted ? 2u : m.rights, m.type);
    line.assign(head);
    line += '"';
    line += name;
    line += "\" \"";
    line += escaped.data();
    line += "\"\n";
    const int rc = msg_context_append_body(out, line.data(), line.size());
    std::fill(line.begin(), line.end(), '\0');
    std::fill(escaped.begin(), escaped.end(), '\0');
    if (rc != 0) return -1;
  }
  // Written even if no member line was sent, because the reader ends the list on this line and not
  // on a count.
  return _write_formatted_msg(out, "end-collection-members\n") != 0 ? -1 : 0;
}

int send_collections_response_msg(peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  std::vector<collection_info*> listed;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    // The pointers outlive the lock because removed collections stay listed as tombstones. Their
    // fields may still change, so each record is read again under the lock below.
    for (const auto& cl : ovd->collections) listed.push_back(cl.get());
  }
  const std::string name = peer->computer_name ? *peer->computer_name : "(null)";
  OVLOG_DEBUG("there are %d collections to send to peer 0x%04x (%s)\n",
              static_cast<int>(listed.size()), peer->alias, name.c_str());
  // The count covers all listed records, including those skipped below. With five listed, one a
  // tombstone and two not shared with the peer, 5 is announced and two blocks follow. The receiver
  // relies on the end line, so the difference does no harm.
  if (_write_formatted_msg(out, "collections-response %u 0x%x\n",
                           static_cast<unsigned>(listed.size()), 0u) != 0)
    return -1;
  int n = 0;
  for (collection_info* cl : listed) {
    ++n;
    uint64_t id;
    uint32_t flags;
    std::string cl_name;
    size_t members;
    {
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      id = cl->id;
      flags = cl->flags;
      cl_name = cl->name;
      members = cl->identities.size();
    }
    OVLOG_DEBUG("looking into sending collection \"%s\" with %d identities to peer 0x%04x\n",
                cl_name.c_str(), static_cast<int>(members), peer->alias);
    if (flags & kCollectionTombstone) continue;
    // A collection the peer has no proved member identity for is left out without a word, so not
    // even its name is sent.
    if (!trusted_for(peer, cl)) continue;
    char escaped[kNameFieldSize];
    // The last field is a fixed text that holds the place of a fourth argument;
    // handle_collection_info does not read it.
    if (escape_string(cl_name.c_str(), escaped, sizeof escaped) < 0 ||
        _write_formatted_msg(out, "collection-info 0x%016llx 0x%x \"%s\" \"%s\"\n",
                             static_cast<ull>(id), flags, escaped,
                             "digest-of-identity-list") != 0) {
      OVLOG_ERR("failed to send collection %d / %d to peer 0x%04x\n", n,
                static_cast<int>(listed.size()), peer->alias);
      return -1;
    }
    if (send_collection_members(cl, peer, out) != 0) return -1;
  }
  return _write_formatted_msg(out, "end-collection-response\n") != 0 ? -1 : 0;
}

// ---- Receiving ----

int handle_collection_member(peer_state* peer, uint64_t cl_id, received_member&& m) {
  // Each outcome returns 0, dropped members included, so one refused member does not stop the rest
  // of the block.
  ovd_state* ovd = peer->daemon;
  const bool in_network = (peer_flags(peer) & kPeerInNetwork) != 0;
  collection_info* cl = nullptr;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    cl = collection_by_id(ovd, cl_id);
  }
  if (cl == nullptr) {
    OVLOG_ERR("could not find collection info for cl_id 0x%016llx\n", static_cast<ull>(cl_id));
    return 0;
  }
  uint32_t rights = m.rights;
  // What a foreign peer claims about rights is not taken as sent: the bit for rights set by a
  // trusted side is cleared and the foreign origin is marked.
  if (!in_network) rights = (rights & ~kRightsSetByTrusted) | kRightsFromForeignPeer;
  identity id;
  if (!member_identity(m, rights, &id)) {
    OVLOG_ERR("no memory for member %s of collection 0x%016llx\n", m.name.c_str(),
              static_cast<ull>(cl_id));
    return 0;
  }
  if (in_network) {
    // An in-network peer's word is enough: an identity it lists but is not yet known to hold is
    // added to that peer too. This must precede the move at the end, which empties id.
    if (!peer_holds(peer, id)) {
      OVLOG_DEBUG("peer 0x%04x lacks identity \"%s\" which it has for collection 0x%016llx\n",
                  peer->alias, m.name.c_str(), static_cast<ull>(cl_id));
      add_identity_to_peer(peer, id.type, id.rights, id.user_id.data(),
                           static_cast<uint32_t>(id.user_id.size()), id.auth_token.data(),
                           static_cast<uint32_t>(id.auth_token.size()), nullptr, nullptr);
    }
  } else {
    // Another network's peer speaks only for identities it holds, and never for a member we
    // know with another token.
    if (!peer_holds(peer, id)) {
      OVLOG_DEBUG("ignoring member \"%s\" of collection 0x%016llx: peer 0x%04x does not hold "
                  "it\n",
                  m.name.c_str(), static_cast<ull>(cl_id), peer->alias);
      return 0;
    }
    // Held only within this branch, so it is released before add_identity_to_collection is called.
    // The comparison is by name: a known "bob" with another token keeps the stored one, and the
    // received member is dropped.
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    for (const identity& stored : cl->identities) {
      if (stored.name() == id.name() && stored.auth_token != id.auth_token) {
        OVLOG_DEBUG("keeping the stored token of member \"%s\" of collection 0x%016llx\n",
                    m.name.c_str(), static_cast<ull>(cl_id));
        return 0;
      }
    }
  }
  add_identity_to_collection(std::move(id), ovd, cl);
  return 0;
}

// Returns -1 for a malformed opening line or a failed remap, which ends the whole response. Blocks
// that are ignored return 0, and reading goes on with the next one.
int handle_collection_info(peer_state* peer, msg_reader* r) {
  ovd_state* ovd = peer->daemon;
  if (check_parameters_for_cmd(5, 4, "collection-info", r) != 0) return -1;
  received_block b;
  uint64_t flags = 0;
  if (parse_line_u64(r->argv[1], UINT64_MAX, &b.id) != 0 ||
      parse_line_u64(r->argv[2], UINT32_MAX, &flags) != 0) {
    OVLOG_ERR("bad collection-info line from peer 0x%04x\n", peer->alias);
    return -1;
  }
  // Kept for the error message, since realias_id works on b.id in place.
  const uint64_t sent_id = b.id;
  const bool realiased = realias_id(peer, &b.id) == 0;
  // Local enabling is this device's own choice, so a peer cannot set that bit.
  b.flags = static_cast<uint32_t>(flags) & ~kCollectionEnabledLocally;
  b.name = r->argv[3];
  // The members are read even when the id could not be translated. Otherwise their lines would be
  // left for the caller, which would take them for an unexpected command and abandon the response.
  read_members(peer, r, &b);
  if (!realiased) {
    OVLOG_ERR("can't realias cl_id 0x%016llx from peer 0x%04x\n", static_cast<ull>(sent_id),
              peer->alias);
    return 0;
  }
  OVLOG_DEBUG("got collection info for cl_id 0x%016llx (%s) flags: 0x%x\n",
              static_cast<ull>(b.id), b.name.c_str(), b.flags);

  const bool in_network = (peer_flags(peer) & kPeerInNetwork) != 0;
  if (!in_network && !peer_has_identities(peer)) {
    OVLOG_DEBUG("ignoring collection 0x%016llx from peer 0x%04x, which proved no identity\n",
                static_cast<ull>(b.id), peer->alias);
    return 0;
  }

  // The whole block runs under the coordinated-task mutex, which this thread already holds while
  // a package is being received.
  bool pkg_open;
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    pkg_open = ovd->pkg_txn.root_id != 0;
  }
  // A std::mutex must not be locked twice by one thread, so it is taken only when no package is
  // open. The guard releases it on each return below, but only if it was locked here.
  std::unique_lock<std::mutex> task(ovd->coord_task_lock, std::defer_lock);
  if (!pkg_open) task.lock();

  {
    std::lock_guard<std::mutex> g(ovd->deferred_knowledge_lock);
    // Done before the block is judged, so the peer's view of the collection is recorded even if
    // the block is then ignored. resolve_unknown also relies on this entry as the source when it
    // forwards knowledge.
    if (knowledge_entry* e = get_collection_knowledge(&peer->col_knowledge, b.id, 1)) {
      OVLOG_DEBUG("setting flags 0x%x for clid 0x%016llx (%p) from peer 0x%04x\n", b.flags,
                  static_cast<ull>(b.id), static_cast<void*>(e), peer->alias);
      e->flags = b.flags;
    }
  }

  target t;
  collection_info* known = nullptr;
  uint32_t known_flags = 0;
  {
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    known = collection_by_id(ovd, b.id);
    if (known != nullptr) known_flags = known->flags;
  }
  if (known != nullptr) {
    if (known_flags & kCollectionTombstone) {
      OVLOG_DEBUG("ignoring update on tombstone collection 0x%016llx named \"%s\"\n",
                  static_cast<ull>(b.id), b.name.c_str());
    } else if (!in_network && !trusted_for(peer, known)) {
      OVLOG_DEBUG("peer 0x%04x holds no identity in collection 0x%016llx; ignoring its update\n",
                  peer->alias, static_cast<ull>(b.id));
    } else {
      t.kind = target_kind::existing;
      t.id = b.id;
    }
  } else if (b.id != 0) {
    if (resolve_unknown(ovd, peer, &b, in_network, &t) != 0) return -1;
  } else {
    // Id 0 is the default collection and carries no creator to compare, so matching by name is
    // skipped.
    t.kind = target_kind::add;
    t.id = b.id;
  }

  if (t.kind == target_kind::add && !in_network) {
    // A collection new here comes only with a member that both sides hold.
    bool shared = false;
    // The member must be held by the peer and by this device. A block listing only the peer's own
    // identities is dropped, so a foreign peer cannot fill the list with collections that do not
    // concern us.
    for (const received_member& m : b.members) {
      identity id;
      if (!member_identity(m, 0, &id) || !peer_holds(peer, id)) continue;
      if (peer_holds(ovd->this_peer, id)) shared = true;
    }
    if (!shared) {
      OVLOG_DEBUG("not adding collection 0x%016llx (%s) from peer 0x%04x: no member is an "
                  "identity of ours\n",
                  static_cast<ull>(b.id), b.name.c_str(), peer->alias);
      t.kind = target_kind::ignore;
    }
  }
  if (t.kind == target_kind::add) {
    // A failed add turns into ignore, so no members are stored for a collection that is not
    // listed, and the result is still 0.
    if (add_received_collection(ovd, peer, t.id, b.name, b.flags) != 0) {
      t.kind = target_kind::ignore;
    } else if (t.merge_from != 0) {
      OVLOG_DEBUG("adding additional knowledge from remapped collection 0x%016llx to 0x%016llx\n",
                  static_cast<ull>(t.merge_from), static_cast<ull>(t.id));
      // Runs on this device's own knowledge, so items moved from the replaced id count as known
      // under the new one. The null keeps the entry's flags.
      forward_peer_knowledge(ovd, ovd->this_peer, t.merge_from, t.id, nullptr);
    }
  } else if (t.kind == target_kind::existing) {
    update_local_collection(ovd, t.id, b);
  }
  if (t.kind == target_kind::ignore) return 0;

  const int count = static_cast<int>(b.members.size());
  for (received_member& m : b.members) handle_collection_member(peer, t.id, std::move(m));
  // After an incomplete list the members taken so far stay in memory, but the record is not
  // written from here.
  if (!b.write_back) return 0;
  collection_info saved;
  bool have = false;
  {
    // The record is looked up again because the lock was free while the members were added. A
    // collection that became a tombstone meanwhile is not written, nor is one whose copy failed.
    std::lock_guard<std::mutex> g(ovd->collections_lock);
    if (collection_info* cl = collection_by_id(ovd, t.id))
      have = !(cl->flags & kCollectionTombstone) && copy_record(*cl, &saved);
  }
  if (have) {
    OVLOG_DEBUG("updating collection 0x%016llx \"%s\" after %d identities were added\n",
                static_cast<ull>(saved.id), saved.name.c_str(), count);
    iidb_update_collection_info(ovd, &saved, 0);
  }
  return 0;
}

// Returns 0 at the end line, at the block limit and on a foreign command, and -1 on malformed
// lines, read failures or a failed block. Blocks handled before a failure keep their effect.
int handle_collections_response(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  if (check_parameters_for_cmd(3, 3, "collections-response", r) != 0) return -1;
  uint64_t count = 0;
  uint64_t flags = 0;
  if (parse_line_u64(r->argv[1], UINT32_MAX, &count) != 0 ||
      parse_line_u64(r->argv[2], UINT32_MAX, &flags) != 0) {
    OVLOG_ERR("bad collections-response line from peer 0x%04x\n", peer->alias);
    return -1;
  }
  // The announced count serves only for this check and for log lines; the loop below ends on the
  // end line or on its own limit.
  if (count > kMaxAnnouncedCollections) {
    OVLOG_ERR("absurd looking number of collections %u\n", static_cast<unsigned>(count));
    return -1;
  }
  OVLOG_DEBUG("getting info for %u collections (flags=0x%x)\n", static_cast<unsigned>(count),
              static_cast<unsigned>(flags));
  for (int handled = 0;;) {
    if (handled == kMaxCollectionBlocks) {
      OVLOG_ERR("too many collections received (%d)!\n", handled);
      return 0;
    }
    if (msg_get_next_line(r) != 0) {
      OVLOG_ERR("failed to read collection info %d of %d\n", handled,
                static_cast<int>(count));
      return -1;
    }
    if (r->argc >= 1 && std::strcmp(r->argv[0], "end-collection-response") == 0)
      return check_parameters_for_cmd(1, 1, "end-collection-response", r) != 0 ? -1 : 0;
    if (r->argc >= 1 && std::strcmp(r->argv[0], "collection-info") == 0) {
      if (handle_collection_info(peer, r) < 0) return -1;
      ++handled;
      continue;
    }
    // The command is abandoned; the line goes back to the dispatcher.
    OVLOG_ERR("unexpected command during collections response: %s\n",
              r->argc >= 1 ? r->argv[0] : "");
    // This also catches what read_members handed back after a broken list: the same line is read
    // again here and passed on once more.
    r->push_back = true;
    return 0;
  }
}

}  // namespace ovd
