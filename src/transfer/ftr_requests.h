// Transfer requests between peers: the packets that come in through the peer server's "/ftr/"
// path, queued per peer and fed to the transfer engine by up to 8 workers per peer, and the
// sending of each peer's transfer buffer as the body of one "/ftr/" request.
//
// A body is a sequence of records, each a 4-byte little-endian length and that many bytes of
// one engine packet. The queue of one peer is bounded in bodies and bytes: a body that finds it
// full waits (its request unanswered) until a worker makes room, so that the sender, which
// keeps at most 8 requests in flight, is held back and no honest body is dropped.
#pragma once

#include <cstdint>

#include "platform/basalt/values.h"

namespace ovd {

struct ovd_state;
struct peer_state;

// Queues the body (retained) and starts a worker when fewer than 8 run for the peer; waits
// while the peer's queue is full, and drops the body when the daemon stops meanwhile.
void process_ftr_request_async(peer_state* peer, basalt::BSData* body);
// Worker thread body.
void process_ftr_thread(peer_state* peer);
// Feeds the packets of one body, from offset, to the engine; stops at a malformed length or
// a packet the engine refuses. The count of packets the engine took.
int process_ftr_response(peer_state* peer, const basalt::BSData* body, uint64_t offset);

// Takes the peer's transfer buffer away and posts it (lock_held: the caller holds the peer's
// buffer lock, which stays held).
void flush_peer_ftr_buffer(peer_state* peer, int lock_held);
// The same, for the global queue (context: the peer).
void flush_peer_ftr_buffer_async_cb(void* peer);
// Queues a flush for every peer with a transfer buffer; called by the allocator when all its
// pooled buffers are out.
void flush_all_peer_ftr_buffers(ovd_state* state);

// Drops the bodies waiting to be processed for the peer; returns how many there were.
int release_pending_ftr_responses(peer_state* peer);

// Transfer workers running in the daemon (all peers).
int ftr_threads_running(ovd_state* ovd);

}  // namespace ovd
