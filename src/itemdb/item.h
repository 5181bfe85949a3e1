// The item record: one file, folder, symbolic link, conflict-loser generation or remap entry,
// as stored in a row, kept in the cache, compared by the conflict rules and sent to peers as one
// item line.
//
// A record is a plain struct that callers zero before use. Its strings, blob, blob checksum and
// membership array come from the C allocator and belong to the record: a byte-for-byte copy
// shares them, and exactly one holder releases them with free_item_info_fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "itemdb/item_flags.h"

namespace ovd {

struct item_lock_record;
struct ovd_state;

struct item_info {
  uint64_t item_id;         // top 16 bits: alias of the creating peer
  uint64_t change_id;       // top 16 bits: alias of the peer that made the last change
  uint64_t local_rank;      // this device's sequence number of the last local write; 0 for none
  uint64_t parent_id;       // containing folder; (alias << 48) | 1 for a conflict-loser generation
  uint64_t root_id;
  uint64_t pkg_root_id;     // 0 outside packages
  uint64_t file_id;         // st_ino; 0 when the file system gives none
  uint64_t size;
  uint64_t xattr_size;      // length of xattr_blob
  uint64_t stored_state;    // the state as last read from or written to the db
  uint64_t state;
  uint64_t last_editor_id;  // top 16 bits: peer that last edited the data
  uint8_t* xattr_blob;      // xattr_size bytes, or null
  uint8_t* xattr_checksum;  // 21 bytes, or null when not computed
  char* filename;           // the synced name; null for a record not yet filled
  char* local_filename;     // the name on the local disk, or a root's local path; null for none
  int64_t mtime;            // seconds since 1970-01-01 UTC
  int64_t ct;               // creation time; kept in memory only
  // Birth time in nanoseconds since 1970 as the file system reported it, 0 when it reports none;
  // stored and copied with the file id: an inode number names the same file only with it.
  int64_t btime_ns;
  uint16_t owner_id;
  uint8_t checksum[21];     // all zero when none
  int32_t type_id;          // 1 for items built from the local file system
  uint32_t mode;            // st_mode: type bits 0xF000 and permissions
  uint64_t hardlink_id;     // a generation's original, a remap entry's target, or a hard-link tie
  uint16_t pos_membership_count;  // collections the item belongs to
  uint16_t rem_membership_count;  // collections it was removed from (the removal travels too)
  // With exactly one membership in all, the id itself; with more, positive ids ascending then
  // removed ids ascending. Which member is live depends on the total count alone.
  union {
    uint64_t membership;
    uint64_t* membership_array;
  };
  item_lock_record* lock;   // the item lock this record holds, or null
};

// Length of the buffer an item line is written into, and of the filename's escaped form.
constexpr size_t kItemLineSize = 2038;
constexpr size_t kItemLineNameSize = 522;
// Words of an item-file line: the command word and 18 fields.
constexpr int kItemLineWords = 19;

inline uint32_t item_membership_total(const item_info* ii) {
  return uint32_t{ii->pos_membership_count} + ii->rem_membership_count;
}

// ---- Record life ----

// Releases the held lock and frees the owned strings, blob, blob checksum and membership array
// (a single inline membership and its counts stay). The record itself is not freed.
void free_item_info_fields(item_info* ii);
// Copies the field groups named in mask (changed-field bits) from src to dst, deep-copying the
// owned parts and freeing dst's old ones first. The held lock is never copied. 0 or ENOMEM.
int copy_item_info_fields(uint64_t mask, const item_info* src, item_info* dst);
// dst becomes a full copy of src that holds no lock. 0, or -1 with dst freed.
int copy_item_info(item_info* dst, const item_info* src);

// ---- Predicates and names ----

const char* item_display_name(const item_info* ii);
bool is_generation_item(const item_info* ii);
bool item_has_content(const item_info* ii);

// ---- Memberships (0 is never a collection id) ----
//
// A record read from an item line has its counts but not yet its ids (they follow on lines of
// their own). Until the caller fills them in, the operations below refuse to change such a
// record (-1, logged) and the describers show "{...}".

int compare_u64(const void* a, const void* b);
int add_item_to_collection(item_info* ii, uint64_t collection_id);
int remove_item_from_collection(item_info* ii, uint64_t collection_id);
int replace_collection_membership(item_info* ii, uint64_t old_id, uint64_t new_id);
bool item_is_in_collection(const item_info* ii, uint64_t collection_id);
// dst must hold no memberships. With positive_only the removed ids are left out.
int copy_collection_memberships(const item_info* src, item_info* dst, int positive_only);
// The positive ids (pos_membership_count of them), or null when there are none.
const uint64_t* item_positive_memberships(const item_info* ii);
// Every membership id, positive then removed (item_membership_total of them), or null when
// there are none or they have not been read yet.
const uint64_t* item_membership_ids(const item_info* ii);
// True when each of the two lists ascends without repeats. Ids read from a row or from the
// membership lines after an item line are refused when they fail this; a record whose ids are
// not read yet fails it too.
bool item_memberships_in_order(const item_info* ii);

// ---- Inheritance ----

// Makes child agree with its folder (root, parent, package, only-* bits, memberships) and ORs the
// changed-field bits of what changed into *changed when given. 0, or -1 when memory ran out while
// the memberships were being changed, or a membership could not be given up or taken (lists out
// of order or full); the memberships are then changed only as far as they could be.
int set_inherited_fields(item_info* child, const item_info* parent, uint64_t* changed);

// ---- Checksum of the extended-attribute blob ----

// A new 21-byte buffer (free it with free): 0x01 and the SHA-1 of the blob. Null when memory runs
// out or the digest cannot be computed.
uint8_t* item_make_xattr_checksum(const item_info* ii);

// ---- The item line ----

// Writes the item line (18 fields, ended by a line feed) into buf of size bytes (kItemLineSize
// for the wire). Returns its length, or -1 when it does not fit or the filename is longer than
// the line allows.
int serialize_item_info(const item_info* ii, char* buf, size_t size = kItemLineSize);
// Reads a split item-file line (word 0 the command) into ii, which is overwritten. Every number
// must be whole and fit its field, and the name must fit the line when written again. The
// membership ids are left for the caller: with a total above one it allocates the array, and it
// refuses ids that fail item_memberships_in_order. 0, or -1 with ii untouched.
int deserialize_item_info(int argc, char* const* argv, item_info* ii);

}  // namespace ovd
