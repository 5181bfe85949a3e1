// The file-transfer engine: moves file data between peers apart from the metadata.
#pragma once

#include <cstdint>

namespace ovd::omnivel {

struct ftr_engine;

// Makes the engine's own state durable; called before each periodic commit of the item-info db.
// 0, or -1. Not available yet: the engine comes with the transfer subsystem.
int ftr_flush(ftr_engine* engine);

// Registers the item's data (its 21-byte checksum) as servable to peers, and forgets it. 0, or
// -1; callers go on either way. Not available yet.
int ftr_add(ftr_engine* engine, uint64_t item_id, const uint8_t checksum[21]);
int ftr_del(ftr_engine* engine, uint64_t item_id);
// Stops a transfer of the item that is under way. 0, or -1. Not available yet.
int ftr_stop(ftr_engine* engine, uint64_t item_id);

}  // namespace ovd::omnivel

namespace ovd {
struct ovd_state;
struct peer_state;
}

namespace ovd::omnivel {

// Puts the item's data (its checksum) to the peer that plays the emulated cloud; flags 0. 0, or
// -1. Not available yet.
int ftr_put(ftr_engine* engine, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
            int flags);

}  // namespace ovd::omnivel

namespace ovd::omnivel {

// The engine's life. Not available yet: create logs so and answers 0 with no engine, so that the
// daemon runs without transfers; close accepts null.
int ftr_engine_create(ovd_state* ovd, const char* data_dir, ftr_engine** out);
void ftr_engine_close(ftr_engine* engine);
// Turns the engine's debugging on or off.
void ftr_set_debug(ftr_engine* engine, int on, int verbose);

}  // namespace ovd::omnivel
