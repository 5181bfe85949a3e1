// Purgatory: files and folders the daemon deletes or replaces wait in their root's ftr folder
// (R.ovd/D/ftr) under names that say what they are, so that a transfer, a revival or a conflict
// can still use their data, until a periodic pass finds them old enough to go.
//
// Names in an ftr folder:
//   "purg-" + the 42-digit checksum text   a deleted or replaced file, keyed by its content
//   "purg-dir-0x%016llx"                   a deleted folder, by its item id
//   "dead-..." and "dropped-..."            leftovers of removed or dropped data
//   "...-<number>"                          a transfer's temporary file for that item id
//   "."...                                  never touched
//
// Ages are taken from the inode change time, which rename and link set: the clock of an entry
// starts when it is moved or linked into the folder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

inline constexpr char kPurgatoryPrefix[] = "purg-";

// Death ages in seconds, normal and while disk space is low.
constexpr int64_t kPurgDeathAge = 86400;
constexpr int64_t kPurgDeathAgeLow = 600;
constexpr int64_t kDeadDeathAge = 3600;
constexpr int64_t kDeadDeathAgeLow = 60;
constexpr int64_t kTempDeathAge = 86400;
constexpr int64_t kTempDeathAgeLow = 3600;
// An entry that is never removed.
constexpr int64_t kDeathAgeNever = -1;
// "No young entry seen": the next full scan is due at this time.
constexpr int64_t kPurgatoryFarFuture = 0x7FFFFFFF;

// States of an item that keep its transfer temporaries: orphan, lost-conflict, not-live-yet,
// no-fault, in-ftr, shadowed, needs-creation, has-local-edit, block-ftr, needs-ftr, failed-ftr,
// in-faulted-dir, force-conflict, scanned, needs-refresh, pending-fault, fault, staged,
// force-fetch, moved, updated, was-fault, pending-delete, ftr-dltoken, data-dropped, uploading,
// failed-upload, pending-rename.
constexpr uint64_t kFtrPurgeBlockingStates = 0x00005FB6F04E29D7ULL;

// The purgatory path of the item in its root's ftr folder: folders by id, files by checksum (a
// shadowed file by the checksum of its current db row, read with flags). 0; EINVAL when the root
// has no ftr folder, the path does not fit, or the file's data is not local (needs-ftr or
// failed-ftr); ENOENT for a shadowed file whose row is missing.
int purgatory_path_for_item(ovd_state* ovd, const item_info* ii, char* buf, size_t size,
                            int flags);

// Looks in every root's ftr folder for the deleted item's entry (by id for a folder, by checksum
// for a file) and writes the first one found into buf; the entry's inode becomes the item's file
// id. A file entry counts only when its bytes still carry the item's checksum. 0, or -1.
int save_path_for_deleted_item(ovd_state* ovd, item_info* ii, char* buf, size_t size);

// Whether a transfer temporary of the item may go: no such item, or none of the blocking states.
// A failed db read keeps the file.
bool item_allows_ftr_file_purge(ovd_state* ovd, uint64_t item_id);

// The death age of a name in an ftr folder, or kDeathAgeNever.
int64_t death_age_from_file_name(const char* name, bool low_disk, ovd_state* ovd);

// One pass over every root's ftr folder, removing what is older than its death age. Called by
// the main loop every 1800 s and while disk space is low (run state 1).
void purge_purgatory(ovd_state* ovd);

// The clock of the pass, seconds since 1970 (null: back to the system's).
using purgatory_clock_fn = int64_t (*)();
void purgatory_set_clock(purgatory_clock_fn now);
// Forgets the last pass and the next full scan, as at start-up.
void purgatory_reset_bookkeeping();

}  // namespace ovd
