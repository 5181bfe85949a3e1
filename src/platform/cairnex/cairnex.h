// The chunk-store client library: set-up of the library and the engine that runs on its own
// run-loop thread.
//
// Not available yet: the calls log so; the library set-up succeeds and no engine is made, so that
// the daemon runs without the chunk store.
#pragma once

#include <cstdint>

#include "platform/basalt/values.h"

namespace ovd {
struct ovd_state;
struct peer_state;
}

namespace ovd::cairnex {

struct cnx_engine;

// Reads CNX_LOG_DIR for the library's log. 0.
int cnx_library_init();
// Makes the engine on the calling run-loop thread. 0 with *out (null while not available), or -1.
int cnx_engine_create(ovd_state* ovd, cnx_engine** out);
// Closes an engine made by cnx_engine_create; null is accepted.
void cnx_engine_close(cnx_engine* engine);

// The domain of the library's errors, and the codes the daemon acts on.
const basalt::BSString* cnx_error_domain();
constexpr int kCnxErrorAccountMoved = 15;
constexpr int kCnxErrorRetryRequested = 16;  // "Retry-After" (seconds) in the user information
constexpr int kCnxErrorUploadsFailed = 35;
constexpr const char* kCnxRetryAfterKey = "Retry-After";

// One item of a batch: id, 21-byte checksum and its transfer token (a secret).
struct cnx_item {
  uint64_t item_id = 0;
  uint8_t checksum[21] = {};
  char token[28] = {};
};

// Start the uploads or downloads of a batch on the engine (called on its run-loop thread). 0,
// or -1 with *error (the caller releases it; may stay null). Not available yet: log so and fail.
int cnx_put_items(cnx_engine* engine, peer_state* peer, const cnx_item* items, int count,
                  const char* url, uint32_t flags, basalt::BSError** error);
int cnx_get_items(cnx_engine* engine, peer_state* peer, const cnx_item* items, int count,
                  const char* url, uint32_t flags, basalt::BSError** error);

}  // namespace ovd::cairnex
