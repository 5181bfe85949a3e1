// Item updates on the wire: the item-file command, its sender and its handler.
//
// Not built yet: each call below logs that it is not available and fails.
#pragma once

namespace ovd {

struct msg_context;
struct msg_reader;
struct peer_state;
struct item_info;
struct item_filter_ctx;

// Appends the item's item-file command to the context's outgoing message. 0, or -1.
int send_item_update(item_info* ii, item_filter_ctx* ctx);

// Handler of item-file.
int handle_item_update(peer_state* peer, msg_context* received, msg_context* reply,
                       msg_reader* r);

}  // namespace ovd
