// The file-transfer engine: moves file data between peers apart from the metadata.
//
// The engine speaks in packets that the daemon carries in its "/ftr/" bodies; it never touches a
// socket, a db row or a root itself, and asks the daemon through its callbacks for the place of
// incoming data, a descriptor of outgoing data and room for outgoing packets.
//
// Packets (little-endian, fixed headers; the kind byte first):
//   get    {kind 1, flags u32, serial u32, tag u64, offset u64, checksum[21]}   46 bytes
//   data   {kind 2, serial u32, tag u64, offset u64, total u64, bytes...}       29 + n
//   end    {kind 3, code u32, serial u32, tag u64}                              17 bytes
//   cancel {kind 4, serial u32, tag u64}                                         13 bytes
//   offer  {kind 5, flags u32, tag u64, checksum[21]}                            34 bytes
// The tag is the asker's item id in the asker's numbering; the serving side translates it with
// the remap callback and echoes it untranslated. The serial tells one get of an item from the
// next, so that data still under way for a cancelled get is never taken for a new one's.
//
// One get makes the serving side stream the file from its offset, each data packet filling the
// room the transfer buffer has left; a sender thread per peer goes round-robin over that peer's
// streams. The receiver writes the work file "part-<checksum text>-0x<item id>" in the item's
// work path at each offset, checks the file signature of the whole file once all bytes are in
// and then hands it to the completion callback. A cancelled get keeps the prefix it received, and
// the next get of the same item and checksum asks from there.
//
// Items served are those registered with ftr_add under the asked checksum; the registry lives in
// "ftr-registry.db" (SQLite) in the data directory, written in one transaction that ftr_flush
// commits. The engine's mutex is never held across a callback.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace ovd {
struct ovd_state;
struct peer_state;
}  // namespace ovd

namespace ovd::omnivel {

struct ftr_engine;

// Transfer flags.
constexpr uint32_t kFtrWholeFile = 0x01;    // ask from offset 0, whatever was received before
constexpr uint32_t kFtrDbLockHeld = 0x10;   // the caller holds the db lock
constexpr uint32_t kFtrAlwaysSet = 0x20;
constexpr uint32_t kFtrAlwaysChunks = 0x80;
constexpr uint32_t kFtrLocalCopy = 0x200;   // added to the completion of ftr_copy
constexpr uint32_t kFtrStopRollback = 1024; // ftr_stop: the package was rolled back
// The db flag the callbacks get when the call that makes them was given kFtrDbLockHeld.
constexpr int kFtrCallbackDbLockHeld = 8;

// Packet kinds, end codes and sizes.
constexpr uint8_t kFtrPacketGet = 1;
constexpr uint8_t kFtrPacketData = 2;
constexpr uint8_t kFtrPacketEnd = 3;
constexpr uint8_t kFtrPacketCancel = 4;
constexpr uint8_t kFtrPacketOffer = 5;
constexpr uint32_t kFtrEndSent = 0;
constexpr uint32_t kFtrEndNotAvailable = 1;
constexpr uint32_t kFtrEndRefused = 2;
constexpr size_t kFtrGetSize = 46;
constexpr size_t kFtrDataHeaderSize = 29;
constexpr size_t kFtrEndSize = 17;
constexpr size_t kFtrCancelSize = 13;
constexpr size_t kFtrOfferSize = 34;
// Largest total size a data packet may announce.
constexpr uint64_t kFtrMaxFileSize = uint64_t{1} << 48;
// Streams one peer may have queued; a get beyond them is answered with a refusal at once.
constexpr size_t kFtrMaxStreamsPerPeer = 1024;
// Seconds without data after which a get counts as stalled.
constexpr int kFtrStallSeconds = 30;

// What the descriptor callback answers for a peer that may not read the item: the get is then
// ended with the refused code.
constexpr int kFtrFdRefused = -EACCES;

// Callbacks. ctx is the context given to ftr_engine_create (the daemon state).
// The work path: writes the folder where the item's incoming data is built; its length, or -1.
using ftr_workpath_fn = int (*)(void* ctx, uint64_t item_id, char* buf, size_t size,
                                int db_flags);
// A readable descriptor of the item for the asking peer: 0 with *fd, -1 without,
// kFtrFdRefused when the peer may not have it.
using ftr_fd_fn = int (*)(void* ctx, peer_state* peer, uint64_t item_id, int db_flags, int* fd);
// Room for the next packet to the peer, never less than needed bytes (*available gets the room
// there is); returns with the peer's buffer lock held, which ftr_buf_done_fn releases. Null when
// no room can be had (the lock is then not held).
using ftr_get_buf_fn = uint8_t* (*)(peer_state* peer, uint32_t needed, uint32_t* available);
using ftr_buf_done_fn = void (*)(peer_state* peer, uint8_t* packet, uint32_t length);
using ftr_complete_fn = void (*)(peer_state* peer, uint64_t item_id, const uint8_t* checksum,
                                 const char* path, int flags);
using ftr_progress_fn = void (*)(peer_state* peer, uint64_t item_id, int64_t received,
                                 int64_t total, int flags);
// Translates an item id received from the peer into this device's numbering: 0, or -1 when it
// cannot be translated.
using ftr_remap_fn = int (*)(peer_state* peer, uint64_t* item_id);
// Sends what the peer's transfer buffer holds (lock_held: the caller holds its buffer lock).
using ftr_flush_peer_fn = void (*)(peer_state* peer, int lock_held);

// 0 with a new engine in *out, or -1 (the registry could not be opened).
int ftr_engine_create(ftr_engine** out, const char* data_dir, ftr_workpath_fn workpath,
                      ftr_fd_fn get_fd, ftr_get_buf_fn get_buf, ftr_buf_done_fn buf_done,
                      ftr_complete_fn complete, ftr_progress_fn progress, ftr_remap_fn remap,
                      ftr_flush_peer_fn flush_peer, void* context);
// Ends every get without data (their work files stay), stops the sender threads, commits the
// registry and frees the engine. Accepts null.
void ftr_engine_close(ftr_engine* engine);
// Turns the engine's debugging on or off.
void ftr_set_debug(ftr_engine* engine, int on, int verbose);
// The clock of the stall count, in seconds (tests); null: the steady clock.
void ftr_set_clock(ftr_engine* engine, std::function<int64_t()> now_seconds);
// Lets the engine take offers (the emulated cloud) from peers the check passes.
void ftr_set_accept_offers(ftr_engine* engine, bool (*peer_may_offer)(peer_state* peer));

// Registers the item's data (its 21-byte checksum) as servable to peers, and forgets it. 0, or
// -1; callers go on either way.
int ftr_add(ftr_engine* engine, uint64_t item_id, const uint8_t checksum[21]);
int ftr_del(ftr_engine* engine, uint64_t item_id);
// Makes the registry durable; called before each periodic commit of the item-info db. 0, or -1.
int ftr_flush(ftr_engine* engine);

// Asks the peer for the item's data. 0 when queued (it then ends in exactly one completion);
// negative when not: EINVAL, EALREADY (a get of the item runs), or the work file's error.
int ftr_get(ftr_engine* engine, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
            int flags);
// Copies the data from a registered item with the same checksum into the item's work file,
// checks it and completes it (with kFtrLocalCopy) before returning 0; -1 calls nothing.
int ftr_copy(ftr_engine* engine, peer_state* me, uint64_t item_id, const uint8_t checksum[21],
             int flags);
// Offers the item to the peer, which fetches it when it takes offers. 0, or -1.
int ftr_put(ftr_engine* engine, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
            int flags);
// Stops the item's get (its work file is discarded) and ends it without data. 0, or -1 when
// none runs.
int ftr_stop(ftr_engine* engine, uint64_t item_id, uint32_t flags = kFtrStopRollback);
// Ends every get with the peer without data (each keeps the prefix it received) and drops what
// was being served to it. The count of gets ended.
int ftr_cancel(ftr_engine* engine, peer_state* peer);
// One packet received from the peer. 0, or negative: the rest of the body is not processed.
int ftr_process_packet(ftr_engine* engine, peer_state* peer, const uint8_t* packet,
                       size_t length);
// The peer's gets without data for seconds or more (the count); *active gets the count of
// its gets under way.
int ftr_count_stalled_transfers(ftr_engine* engine, peer_state* peer, int seconds,
                                uint32_t* active);

}  // namespace ovd::omnivel
