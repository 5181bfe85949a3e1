// Extended-attribute blobs: an item's metadata blob and its 21-byte checksum, kept in
// xattr_blobs beside the item row (one row per item id; storing again replaces it).
//
// The first three operations hand their work to the item cache when one is active. Flags as for
// the other db routines (IIDB_LOCK_HELD: the caller holds the db lock).
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// Stores the blob (size bytes, at most the metadata blob limit) and the caller's checksum.
// 0, EINVAL for a blob over the limit, or -1.
int iidb_store_xattr_blob(ovd_state* ovd, const uint64_t* item_id, const void* blob,
                          uint64_t size, const uint8_t checksum[21], int flags);
// 0 (also when there was no row) or -1.
int iidb_remove_xattr_blob(ovd_state* ovd, const uint64_t* item_id, int flags);
// A new copy of the stored blob (free it with free; a blob of size 0 is an empty buffer), with
// its size and checksum; none with *size 0 when there is no row, the row is damaged (a size
// larger than the stored bytes or than the blob limit, a short checksum) or memory ran out.
uint8_t* iidb_copy_xattr_blob(ovd_state* ovd, const uint64_t* item_id, uint8_t checksum[21],
                              uint64_t* size, int flags);
// The stored size and checksum of the record's item: 0, ENOENT (no blob) or -1. Takes the db lock.
// With an active item cache the record's own xattr checksum answers.
int iidb_copy_xattr_checksum(ovd_state* ovd, const item_info* ii, uint64_t* size,
                             uint8_t checksum[21]);
// Stores the blob a record carries (its xattr size and checksum) when the record has meta. 0
// when stored or when there is nothing to store; -1 (logged) when a record with meta carries no
// blob or checksum, or the db refuses it: the item would then keep meta without a blob.
int iidb_save_xattr_if_needed(ovd_state* ovd, const item_info* ii, int flags = 0);

}  // namespace ovd
