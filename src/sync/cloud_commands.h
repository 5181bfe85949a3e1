// The commands that coordinate transfers with the cloud peer: get-items, set-ftr-host,
// request-download-tokens, download-tokens-response, upload-status and download-status.
//
// Not built yet: each call below logs that it is not available and fails.
#pragma once

namespace ovd {

struct msg_context;
struct msg_reader;
struct peer_state;

// Senders, called by the composer. 0, or -1.
int send_request_download_items(peer_state* peer, msg_context* out);
int do_send_transfer_status(peer_state* peer, msg_context* out);

// This device as the emulated cloud: asks the peer to upload the items it wants.
int do_send_upload_items(msg_context* out, peer_state* peer);

// Handlers.
int handle_upload_items(peer_state* peer, msg_context* received, msg_context* reply,
                        msg_reader* r);
int handle_download_tokens_response(peer_state* peer, msg_context* received,
                                    msg_context* reply, msg_reader* r);
int handle_set_ftr_info(peer_state* peer, msg_context* received, msg_context* reply,
                        msg_reader* r);

}  // namespace ovd
