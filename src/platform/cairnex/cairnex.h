// The chunk-store client library: moves file data to and from the cloud's chunk store over
// HTTPS, on the engine's run-loop thread.
//
// A file is stored as a manifest of chunks of at most 4 MiB named by their SHA-256:
//   GET  <url>/<person>/manifest/<signature>   the manifest, with the download token
//   GET  <url>/<person>/chunk/<sha256>         one chunk, with the download token
//   POST <url>/<person>/missing                {"chunks": [sha256, ...]} of a file to upload;
//                                              the answer {"missing": [...]} names those the
//                                              store lacks
//   PUT  <url>/<person>/chunk/<sha256>         one missing chunk, with the upload token
//   PUT  <url>/<person>/manifest/<signature>   the manifest, last, with the upload token
// The token travels in "X-Cnx-Token", the account's authorization value in "Authorization";
// neither is ever logged. A manifest is JSON: {"signature": hex, "size": n, "chunks":
// [{"sha256": hex, "length": n}, ...]}. Replies: 410 the account moved, 503 and 429 retry later
// (after "Retry-After" seconds), 401 and 403 the whole request is refused.
//
// Calls that start transfers return at once; a worker thread of the engine moves the data and
// every item ends in exactly one completion callback, run on the engine's run loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/basalt/runloop.h"
#include "platform/basalt/values.h"
#include "platform/slivren/slivren.h"

namespace ovd {
struct ovd_state;
struct peer_state;
}

namespace ovd::cairnex {

struct cnx_engine;

// Progress states reported to the progress callbacks.
constexpr int kCnxStateDownloading = 3;
constexpr int kCnxStateUploading = 4;

// What the engine calls. Every callback runs on the engine's run loop and gets the peer the
// request was made for.
struct cnx_callbacks {
  int version = 0;
  void* context = nullptr;
  // The path a download of the item is written to (OVD_PATH_MAX bytes). Its length, or < 0.
  int (*get_workpath)(void* context, peer_state* peer, uint64_t item_id, char* buf, size_t size) =
      nullptr;
  // A read-only descriptor of the item's data for an upload or a locally held chunk (the
  // engine closes it), or -1.
  int (*get_fd)(void* context, peer_state* peer, uint64_t item_id,
                const uint8_t checksum[slivren::kSLSignatureBytes]) = nullptr;
  void (*download_progress)(peer_state* peer, uint64_t item_id, int flags, int state,
                            double fraction, basalt::BSError* error) = nullptr;
  // path is null on failure (error is then set).
  void (*download_complete)(peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
                            const char* path, int flags, basalt::BSError* error) = nullptr;
  void (*upload_progress)(peer_state* peer, uint64_t item_id, int flags, int state,
                          double fraction, basalt::BSError* error) = nullptr;
  void (*upload_done)(peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
                      basalt::BSError* error) = nullptr;
  // A whole request failed with error (account moved, retry later, refused), after its items
  // were completed with it.
  void (*request_failed)(peer_state* peer, basalt::BSError* error) = nullptr;
  void (*note_activity)(void* context) = nullptr;
  // The account's person id and authorization value (false: none).
  bool (*copy_person_id)(void* context, std::string* out) = nullptr;
  bool (*copy_authorization)(void* context, std::string* out) = nullptr;
};

struct cnx_engine_options {
  basalt::BSRunLoop* runloop = nullptr;      // where callbacks run
  slivren::SLRegistry* registry = nullptr;   // null: the engine keeps its own,
  std::string registry_path;                 // in this file ("" or unusable: in memory)
  cnx_callbacks callbacks;
  bool locally_satisfied_gets = true;        // chunks already registered are copied, not fetched
  std::string client = "com.zarvin.Omnivel/1.0";
  std::string data_class = "com.zarvin.Dataclass.Omnivel";
};

// Reads CNX_LOG_DIR for the library's log. 0.
int cnx_library_init();
// Makes the daemon's engine on the calling run-loop thread, with the daemon's callbacks. 0 with
// *out, or -1.
int cnx_engine_create(ovd_state* ovd, cnx_engine** out);
int cnx_engine_create_with_options(const cnx_engine_options& options, cnx_engine** out);
// Stops the worker (outstanding items end cancelled) and frees the engine; null is accepted.
void cnx_engine_close(cnx_engine* engine);
// The chunk registry the engine uses.
slivren::SLRegistry* cnx_engine_registry(cnx_engine* engine);
// Cancels every outstanding transfer: each ends with the cancelled error. 0.
int cnx_engine_cancel_requests(cnx_engine* engine, int flags);

// The domain of the library's errors, and the codes.
const basalt::BSString* cnx_error_domain();
constexpr int kCnxErrorTransport = 1;       // the request did not reach the store or broke off
constexpr int kCnxErrorNotFound = 2;        // the store has no such file
constexpr int kCnxErrorCancelled = 3;
constexpr int kCnxErrorBadManifest = 4;     // counts or lengths do not fit the item
constexpr int kCnxErrorCorruptChunk = 5;    // a chunk's bytes are not what its name says
constexpr int kCnxErrorLocalFile = 6;       // the local data could not be read or written
constexpr int kCnxErrorBadRequest = 7;      // no URL, person id or token to use
constexpr int kCnxErrorAccountMoved = 15;
constexpr int kCnxErrorRetryRequested = 16;  // "Retry-After" (seconds) in the user information
constexpr int kCnxErrorSignatureChanged = 28;
constexpr int kCnxErrorUploadsFailed = 35;   // the request was refused as a whole
constexpr const char* kCnxRetryAfterKey = "Retry-After";
// Bounds of a "Retry-After" the engine passes on, in seconds.
constexpr uint32_t kCnxRetryAfterMin = 1;
constexpr uint32_t kCnxRetryAfterMax = 3600;
// A "Retry-After" text clamped to the bounds; 0 when it is no number of seconds.
uint32_t cnx_clamp_retry_after(const char* text);

// One item of a batch: id, 21-byte checksum, its transfer token (a secret) and, for a get, the
// size the item's data must have.
struct cnx_item {
  uint64_t item_id = 0;
  uint8_t checksum[21] = {};
  char token[28] = {};
  uint64_t size = 0;
};
constexpr int kCnxBatchMax = 16;

// One chunk a manifest names.
struct cnx_manifest_chunk {
  uint8_t hash[slivren::kSLChunkHashBytes] = {};
  uint32_t length = 0;
};
// Reads a manifest received for the item (its checksum and size): 0 with the chunks in order,
// or kCnxErrorBadManifest when it is malformed or its signature, size, count or any chunk length
// does not fit the item.
int cnx_parse_manifest(const char* text, size_t length, const cnx_item& item,
                       std::vector<cnx_manifest_chunk>* out);

// Starts the uploads or downloads of a batch (on the engine's run loop). 0, or -1 with *error
// (the caller releases it; may stay null) when the batch was refused as it stands; then no
// callback comes for its items.
int cnx_put_items(cnx_engine* engine, peer_state* peer, const cnx_item* items, int count,
                  const char* url, uint32_t flags, basalt::BSError** error);
int cnx_get_items(cnx_engine* engine, peer_state* peer, const cnx_item* items, int count,
                  const char* url, uint32_t flags, basalt::BSError** error);

}  // namespace ovd::cairnex
