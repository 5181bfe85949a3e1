// Composing the next message for a peer: the acknowledgement of its alias map, the sync headers
// once per exchange, knowledge, the item updates it lacks, the local rank reached and the cloud
// sections, in that order; a message that needs no answer is left marked empty, which ends the
// exchange. Also the local-rank command and the item filter that decides what goes to whom.
//
// A peer that is not of this device's network gets an item only through a collection in which
// it holds an identity; one without identities gets no knowledge and no items.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct msg_context;
struct msg_reader;
struct ovd_state;
struct peer_state;

// What the item filter works with while the changes of a local-rank range are walked.
struct item_filter_ctx {
  ovd_state* ovd;
  peer_state* peer;
  msg_context* out;
  int db_flags;      // for db calls from the walk's callbacks (the walk holds the db lock)
  uint64_t low_rank;  // the range's low end (exclusive)
};

// Composes the message into out. 0, -1, or the item cache's failed fetch result.
int send_sync_request(peer_state* peer, msg_context* out);
// Starts knowledge deferral and writes peer-info, the identities and collections when due, and
// the alias map when needed. 0, or -1 (deferral stopped).
int send_sync_headers(peer_state* peer, msg_context* out);
// Writes knowledge and the item updates of (low, high]: *rank is the low end on entry (0:
// computed from what the peer was sent) and the high end on return. Deferral ends here on every
// path. 0, or -1.
int send_any_updates(peer_state* peer, msg_context* out, uint64_t* rank);
// Iteration callback: decides whether and how one changed item goes to the peer, and sends it.
// 0 to go on, -1 to stop with a failure.
int filter_item_update(void* ctx, item_info* ii);
// Package-member callback of a package walk (context: a package walk record of sync_request).
int send_pkg_item_cb(void* ctx, const char* relpath, item_info* ii);
// Writes the local-rank line and records the rank as sent, unless a push arrived meanwhile
// (then the sent rank becomes 0). 0, or -1.
int send_local_rank_cmd(msg_context* out, uint64_t rank, peer_state* peer);
// Handler of local-rank.
int handle_local_rank(peer_state* peer, msg_context* received, msg_context* reply,
                      msg_reader* r);

}  // namespace ovd
