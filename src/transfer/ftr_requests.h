// Transfer requests between peers: the flushing of the peers' pending transfer output.
#pragma once

namespace ovd {

struct ovd_state;

// Queues, for every peer with pending outgoing transfer data, the sending of that data on the
// global queue; each sent buffer goes back to the transfer-buffer allocator. Called (queued,
// never directly) by the allocator when all its pooled buffers are out.
void flush_all_peer_ftr_buffers(ovd_state* state);

}  // namespace ovd
