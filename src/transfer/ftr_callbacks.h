// What the transfer engine and the chunk-store client ask of the daemon: the place where an
// incoming item's data is built, a readable descriptor of an item to send (only to a peer that
// may read it), room for outgoing packets in the peer's transfer buffer, and the translation of
// item ids from a peer's numbering. Also the failed-transfer table that decides when a transfer
// that failed from one peer may be tried again, from that peer or from another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/values.h"

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

// The transfer buffer: 256 KiB, sent once 128 KiB are used.
constexpr uint32_t kFtrBufferSize = 0x40000;
constexpr uint32_t kFtrBufferSendAt = 0x20000;
// Bodies received from one peer and not yet processed: past either bound a new body waits.
constexpr size_t kFtrQueueMaxBodies = 32;
constexpr size_t kFtrQueueMaxBytes = size_t{16} << 20;
constexpr int kFtrMaxThreadsPerPeer = 8;
// Failed-transfer table.
constexpr size_t kFailedTransferSlots = 8;
constexpr size_t kFailedTransfersCapacity = 32;
constexpr size_t kFailedTransfersMax = 31;
// Chunk-store gets mark their item ids with this bit.
constexpr uint64_t kCnxTempIdBit = uint64_t{1} << 47;

struct failed_transfer {
  uint64_t item_id = 0;
  uint64_t change_id = 0;
  uint64_t time[kFailedTransferSlots] = {};
  uint16_t alias[kFailedTransferSlots] = {};  // 0: a free slot (slots fill from the first)
  uint32_t count[kFailedTransferSlots] = {};
};

// Per-peer transfer state: the outgoing buffer and the queue of received bodies.
struct ftr_peer_values {
  // The buffer. buffer_lock is held from get_ftr_buf to ftr_buf_done_cb; buffer_cond wakes
  // threads waiting while another creates the buffer.
  std::mutex buffer_lock;
  std::condition_variable buffer_cond;
  basalt::BSData* buffer = nullptr;
  uint32_t buffer_size = 0;
  uint32_t buffer_used = 0;
  uint32_t buffer_creating = 0;
  uint64_t buffer_serial = 0;
  std::atomic<int> has_buffer{0};
  // Received bodies, each with the offset of its first unread byte, and the workers.
  struct body {
    uint64_t offset;
    basalt::BSData* data;
  };
  std::mutex requests_lock;
  std::condition_variable requests_room;
  std::deque<body> requests;
  size_t requests_bytes = 0;
  int32_t threads = 0;
  ~ftr_peer_values();
};
std::shared_ptr<ftr_peer_values> make_ftr_peer_values();

// Per-daemon transfer values.
struct ftr_daemon_values {
  std::mutex failed_transfers_lock;
  std::vector<failed_transfer> failed_transfers;  // room for 32 once first used
  std::atomic<int32_t> ftr_threads_running{0};
  std::atomic<uint32_t> thread_serial{0};
};
std::shared_ptr<ftr_daemon_values> make_ftr_daemon_values();

// ---- Engine callbacks ----

// The folder where the item's incoming data is built (its root's transfer folder): the length,
// or -1 ("could not find root id for item 0x%016llx\n"). db_flags 8: the caller holds the db lock.
int ftr_get_workpath_cb(void* ovd, uint64_t item_id, char* buf, size_t size, int db_flags);
// A readable descriptor of the item for the asking peer: 0 with *fd, -1 without, and
// kFtrFdRefused (logged) for a peer that is disconnected or may not read the item.
int ftr_get_fd_cb(void* ovd, peer_state* peer, uint64_t item_id, int db_flags, int* fd);
// Room for the next packet to the peer, never less than needed: a packet that does not fit
// sends the buffer first and goes into a new one. Returns with the buffer lock held; null (lock
// not held) for a packet larger than an empty buffer holds or when no buffer can be had.
uint8_t* get_ftr_buf(peer_state* peer, uint32_t needed, uint32_t* available);
// Commits the packet (its length before it), sends the buffer at 128 KiB and releases the lock.
void ftr_buf_done_cb(peer_state* peer, uint8_t* packet, uint32_t length);
// Translates the id's alias into this device's numbering. 0, or -1 when the alias cannot be
// translated (the packet is then refused).
int remap_item_id_peer_alias(peer_state* peer, uint64_t* item_id);

// The same for the chunk-store client; ids may carry kCnxTempIdBit. Errors go to *error
// (retained for the caller) when given.
bool cnx_get_workpath_cb(void* ovd, uint64_t item_id, char* buf, size_t size, int db_flags,
                         basalt::BSError** error);
bool cnx_get_fd_cb(void* ovd, uint64_t item_id, int db_flags, int* fd, uint64_t* extra,
                   basalt::BSError** error);

// Whether the peer may be sent the item's data: this device, or a connected peer trusted for a
// collection of the item.
bool ftr_peer_may_read_item(ovd_state* ovd, peer_state* peer, const item_info* ii);

// The descriptor search behind both descriptor callbacks: fault refusal, purgatory, shadow and
// live rows, stage or tree path, the shadow's path, the moved file. 0 with *fd, or -1 (and a
// description in *error when given). peer: the asker to check, or null for no check.
int get_fd_for_item_with_error(ovd_state* ovd, peer_state* peer, uint64_t item_id,
                               int db_flags, int* fd, std::string* error);

// Creates the daemon's engine in ovd->ftr_engine with the callbacks above. 0, or -1.
int ftr_create_daemon_engine(ovd_state* ovd);

// ---- Failed transfers ----

// Built here and declared with the transfers (transfer/file_transfer.h): ftr_stage_path (-1
// when there is no such path or it does not fit), add_failed_transfer (0; ENOSPC when 31 records
// are in use; ENOMEM when the table cannot be allocated) and remove_failed_transfer (every record
// of the item, whatever the peer; 0).
// Drops records that no longer matter and sets the peer's check_for_ftrs when one of its
// records may be retried now.
void check_failed_transfers(ovd_state* ovd, peer_state* peer, int db_flags);
// 1 when the peer may be asked for the item now, 0 when not.
int item_transfer_should_retry(ovd_state* ovd, peer_state* peer, const item_info* ii);
// The back-off decision on a copy of the item's record: 1 or 0.
int peer_should_retry_transfer(ovd_state* ovd, peer_state* peer, const item_info* ii,
                               const failed_transfer* rec);
// A copy of the item's record: true when there is one.
bool find_failed_transfer(ovd_state* ovd, uint64_t item_id, failed_transfer* out);

// ---- Services of other modules, for fakes in tests ----

struct ftr_services {
  void (*download_complete)(peer_state* peer, uint64_t item_id, const uint8_t* checksum,
                            const char* path, int flags);
  void (*download_progress)(peer_state* peer, uint64_t item_id, int64_t received, int64_t total,
                            int flags);
  // The purgatory copy of the item and the moved file of an item: 0 with the path in buf.
  int (*purgatory_path_for_item)(ovd_state* ovd, const item_info* ii, char* buf, size_t size);
  int (*locate_moved_item)(ovd_state* ovd, const item_info* ii, char* buf, size_t size,
                           int db_flags);
  int (*peer_is_online)(peer_state* peer);
  void (*post_to_peer)(peer_state* peer, const basalt::BSData* body);
  void (*wake_main_loop)(ovd_state* ovd);
  int64_t (*now_seconds)();
};
ftr_services ftr_default_services();
const ftr_services& ftr_current_services();
// Null: back to the defaults.
void ftr_set_services(const ftr_services* s);

}  // namespace ovd
