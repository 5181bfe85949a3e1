// What happens once file data has arrived: checking it, staging it with its metadata, and the
// question whether an item and everything related to it has finished transferring.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;
struct peer_state;

// 1 while the item's master (the original of a generation, the root of a package member, else
// the item) or a related item (a loser of the master that is not orphan, dead or lacks-perms)
// still transfers, or the master is not found; 0 when all finished. *master_id gets the master's
// id, *aggregate_state (when given) not-live-yet when a related item is not live yet and
// pending-rename when the master has it.
int item_has_related_file_pending_ftr(ovd_state* ovd, item_info* ii, uint64_t* master_id,
                                      uint64_t* aggregate_state, int db_flags);
// The same answer without the master's id or the aggregate state.
int related_file_pending_ftr(ovd_state* ovd, item_info* ii, int db_flags);
// Whether the related item still transfers (1) or not (0). *is_live, while still true, becomes
// whether it is live already. A package root whose last member finished loses its own transfer
// bits (in ii too) and gives back its space reservation.
int item_is_pending_ftr(ovd_state* ovd, item_info* related, bool* is_live, int db_flags);
// Live: none of the transfer or not-live bits and not staged; a weak package root only while no
// member waits to go live.
bool item_is_already_live(ovd_state* ovd, const item_info* ii, int db_flags);

// Puts the item's synced extended attributes (its blob, from the record or the db) on the file at
// target. Only attributes travel: no access lists, mode, owner or times. 0, or -1.
int apply_metadata_blob_to_item(ovd_state* ovd, item_info* ii, const char* target, int db_flags);
// Removes every extended attribute of path (never through a link). 0, or -1 with errno.
int strip_xattrs(const char* path);

// Progress of a download from the engine: clients see received / total.
void download_progress(ovd_state* ovd, peer_state* peer, uint64_t item_id, int64_t received,
                       int64_t total, int ftr_flags);

// Completion flags.
constexpr int kCompleteDbLockHeld = 0x10;
constexpr int kCompleteProducedLocally = 0x100;
constexpr int kCompleteLocalCopy = 0x200;
constexpr int kCompleteFromChunkStore = 0x1000;
constexpr int kCompleteNoData = 0x4000;

// Every fetch of file data ends here: the data at path (with the checksum its producer computed
// from the bytes, none for an empty file) is checked against the item, staged with its metadata,
// and the item goes live through a coordinated write. Data that does not match takes the failure
// route: a failed transfer is recorded and another peer is tried. 0 staged, -1 otherwise.
int download_complete(ovd_state* ovd, peer_state* peer, uint64_t item_id,
                      const uint8_t checksum[21], const char* path, int flags);

// Services of other modules, replaceable by tests.
struct download_complete_services {
  int (*ftr_dir_for_root)(ovd_state* ovd, uint64_t root_id, char* buf, size_t size);
  // Going live: a fault directly, anything else through a coordinated write.
  int (*make_items_live_for_master)(ovd_state* ovd, item_info* ii, const char* path, int options);
  int (*schedule_write)(ovd_state* ovd, item_info* ii, peer_state* peer, int db_flags);
  // Moves received data of a dead item aside into purgatory.
  int (*ftr_remove)(ovd_state* ovd, uint64_t item_id, const char* path);
  // Restarting a transfer: the back-off, whether a peer is online, the get itself.
  bool (*transfer_may_retry)(ovd_state* ovd, const item_info* ii, peer_state* peer);
  int (*peer_is_online)(peer_state* peer);
  int (*ftr_schedule_get)(ovd_state* ovd, peer_state* peer, item_info* ii, int db_flags);
  int (*add_failed_transfer)(ovd_state* ovd, const item_info* ii, peer_state* peer);
  int (*remove_failed_transfer)(ovd_state* ovd, const item_info* ii, peer_state* peer);
  int (*ftr_add)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
  // Tells clients that the item's transfer has ended, whatever its outcome.
  void (*note_transfer_end)(ovd_state* ovd, uint64_t item_id);
};
download_complete_services download_complete_default_services();
// Replaces the table (null: the real services).
void download_complete_set_services(const download_complete_services* s);

}  // namespace ovd
