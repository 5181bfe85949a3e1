// Transfer requests between peers: the flushing of the peers' pending transfer output, the
// packets that come in through the peer server, and the responses waiting to go to a peer.
#pragma once

#include <cstdint>

#include "platform/basalt/values.h"

namespace ovd {

struct ovd_state;
struct peer_state;

// Queues, for every peer with pending outgoing transfer data, the sending of that data on the
// global queue; each sent buffer goes back to the transfer-buffer allocator. Called (queued,
// never directly) by the allocator when all its pooled buffers are out.
void flush_all_peer_ftr_buffers(ovd_state* state);

// Hands the transfer packets of a received "/ftr/" body (retained as needed) to the transfer
// engine, without waiting for their processing.
// Not available yet: logs so and drops them (comes with transfers between peers).
void process_ftr_request_async(peer_state* peer, basalt::BSData* body);

// Drops the transfer responses waiting to go to the peer; returns how many there were.
// Not available yet: there are none (comes with transfers between peers).
int release_pending_ftr_responses(peer_state* peer);

}  // namespace ovd
