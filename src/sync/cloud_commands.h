// The commands that coordinate transfers with the cloud peer: get-items, set-ftr-host,
// request-download-tokens, download-tokens-response, upload-status and download-status. File data
// goes through the chunk store; these lines only say which items move, where, and how it went.
//
// Transfer tokens are secrets: the lines that carry them are read with the reader's secret mark
// and no token reaches the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/basalt/values.h"
#include "platform/cairnex/cairnex.h"

namespace ovd {

struct item_info;
struct msg_context;
struct msg_reader;
struct ovd_state;
struct peer_state;

// At most this many items in one get-items or download-tokens-response.
constexpr int kCloudBatchMax = 16;
// The transfer host named in get-items before the cloud has set one, and its port.
constexpr const char* kPlaceholderFtrHost = "transfer.cloud.invalid";
constexpr int kPlaceholderFtrPort = 666;
// Transfer-status code of a failed upload request.
constexpr int kTransferStatusFailed = 2;

// ---- Senders, called by the composer. 0, or -1. ----

int send_request_download_items(peer_state* peer, msg_context* out);
int do_send_transfer_status(peer_state* peer, msg_context* out);
int send_transfer_status(const uint8_t* statuses, const uint8_t (*checksums)[21], peer_state* peer,
                         msg_context* out, int count);
// This device as the emulated cloud: asks the peer to upload the items it wants.
int do_send_upload_items(msg_context* out, peer_state* peer);
int send_upload_items(peer_state* peer, msg_context* out, const uint8_t (*checksums)[21],
                      const uint64_t* ids, int count);
// Fills count 28-byte slots with the emulated cloud's placeholder tokens. 0.
int make_fake_get_tokens(char (*tokens)[28], int count);

// ---- Handlers ----

int handle_upload_items(peer_state* peer, msg_context* received, msg_context* reply,
                        msg_reader* r);
int handle_download_tokens_response(peer_state* peer, msg_context* received,
                                    msg_context* reply, msg_reader* r);
int handle_set_ftr_info(peer_state* peer, msg_context* received, msg_context* reply,
                        msg_reader* r);
// Iteration callback (context: the found id): takes the first usable item.
int find_item_with_checksum_cb(void* found_id, item_info* ii);

// ---- The daemon's cloud lists ----

// Queues a transfer's outcome for the next message to the cloud (upload set: an upload).
void add_nbl_transfer_status(ovd_state* ovd, const uint8_t checksum[21], int code, int upload);
// After an exchange that delivered them: drops the statuses last sent.
void nbl_transfer_statuses_delivered(ovd_state* ovd);
// Puts an item in a free wanted slot. 0; EEXIST when it is there already; ENOSPC when none is
// free; EINVAL for id 0.
int nbl_want_item(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
// Frees the item's slot. 0, or ENOENT.
int nbl_forget_wanted_item(ovd_state* ovd, uint64_t item_id);

// ---- Uploads and chunk-store errors ----

// Acts on an error of the chunk store (others are ignored): an account that moved refetches the
// account and reconnects after 5 s; a retry request reconnects after its "Retry-After" seconds
// (else 120 s). The connection to the peer is closed in both cases.
void respond_to_cnx_error(const basalt::BSError* error, peer_state* peer);
// Upload threads still running (each owns its batch).
int cloud_uploads_in_flight();

// The calls these commands make into transfers, file tracking, the transfer engine and the chunk
// store, gathered so that tests can put fakes in their place.
struct cloud_services {
  int (*cnx_put_items)(cairnex::cnx_engine* engine, peer_state* peer,
                       const cairnex::cnx_item* items, int count, const char* url,
                       uint32_t flags, basalt::BSError** error);
  int (*cnx_get_items)(cairnex::cnx_engine* engine, peer_state* peer,
                       const cairnex::cnx_item* items, int count, const char* url,
                       uint32_t flags, basalt::BSError** error);
  int (*ftr_put)(ovd_state* ovd, peer_state* peer, uint64_t item_id,
                 const uint8_t checksum[21]);
  // Transfers: a cloud download ends (error 0: success); one transfer fewer in flight.
  int (*download_complete)(ovd_state* ovd, peer_state* peer, uint64_t item_id, int error);
  void (*peer_decr_ftr_count)(peer_state* peer);
  // File tracking: the item's purgatory path, and the path of its local file (OVD_PATH_MAX
  // bytes). 0, or non-zero when none can be built.
  int (*purgatory_path_for_item)(ovd_state* ovd, const item_info* ii, char* path);
  int (*local_path_for_item)(ovd_state* ovd, const item_info* ii, char* path);
  // Starts a detached thread. 0, or non-zero when it could not start.
  int (*start_thread)(void* (*body)(void*), void* arg);
};

cloud_services cloud_default_services();
const cloud_services& cloud_current_services();
// Replaces the table (null: back to the real services). Not while commands are handled.
void cloud_set_services(const cloud_services* services);

}  // namespace ovd
