// The generational store of conflict losers: the losing versions of an item are kept as
// generations in a store of its own (the layrith library), and every generation is also an item
// of the db, its conflict generation item: parent (own alias << 48) | 1, hardlink id the
// original's id, filename the generation's name.
//
// Stores live under "<application folder>/genstore" as
// "peer-<own uuid>/<uuid of the item's creator>-0x<low 48 bits of the id>", every folder mode
// 0700. Generation names come from client programs and from peers: they are keys of the store's
// index and never parts of a path; a name that is empty, ".", "..", over 255 bytes or holding
// '/' is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/layrith/layrith.h"
#include "tracking/fsinfo.h"

namespace ovd {

struct item_info;
struct ovd_state;

// Info keys of a generation: the computer name of the peer that made the version (a text) and
// its modification time (a date).
inline constexpr char kOVGenerationStoreOmnivelRevisionPeerName[] =
    "OVGenerationStoreOmnivelRevisionPeerName";
inline constexpr char kOVGenerationStoreOmnivelRevisionModDate[] =
    "OVGenerationStoreOmnivelRevisionModDate";

// Options of a new generation: 7, or 0x1f for a saved conflict.
constexpr uint32_t kGenOptions = layrith::kLYOptionsDefault;
constexpr uint32_t kGenOptionsSaved = layrith::kLYOptionsDefault | layrith::kLYOptionSaved;

// How put_file_in_gen_store takes the file.
constexpr int kGenStoreCopy = 1;
constexpr int kGenStoreMove = 2;

// Operations of a store change reported by a client.
constexpr int kGenStoreOpAdded = 1;
constexpr int kGenStoreOpRemoved = 2;
constexpr int kGenStoreOpSaved = 3;

// The base folder ("<application folder>/genstore"), found once per process; empty when there
// is no application folder. gen_store_set_base replaces it (empty: found again), for tests.
std::string gen_store_base();
void gen_store_set_base(const std::string& base);

// Whether a generation name may be used (see above).
bool gen_store_name_is_valid(const char* name);

// The store folder of the item. flags: db flags of the caller (IIDB_LOCK_HELD when it holds the
// db lock, which the uuid of the item's creator may need). 0, or -1 (logged).
int gen_store_path_for_item_id(ovd_state* ovd, uint64_t item_id, char* buf, size_t size,
                               int flags = 0);
// Opens the item's store, making its folders when missing; null (logged) when it cannot.
layrith::LYLibraryRef gen_store_for_item_id(ovd_state* ovd, uint64_t item_id);

// Adds the loser's file at path as a new generation named name of its original (the loser's
// hardlink id), copying or moving it, and keeps the computer name, the modification time and
// the original display name with it. A name already in the store counts as added (and a moved
// source is dropped) only when that generation holds the same bytes; else -1 and the source
// stays. 0, or -1.
int put_file_in_gen_store(ovd_state* ovd, item_info* loser, const char* path, const char* name,
                          const char* computer_name, int64_t mtime, int mode);

// Sets the two info values (when a computer name and a time are given) and the original display
// name (when given). 0, or -1 when one of them could not be set (logged).
int set_metadata_on_generation(const char* computer_name, layrith::LYLibrary* lib,
                               const char* name, int64_t mtime, const char* display_name);

// The display name of a loser name "base.<uuid>.ext": "base.ext", or "base" with hidden_ext.
// 0, or -1 (logged) when the name has no such form.
int odn_from_conflict_loser_name(char* out, size_t size, const char* name, int hidden_ext);

// Writes the file-system path of the generation named name of the original into buf. The
// path's length (size or more: it did not fit, and buf holds ""), or -1 when the original has
// no store or the generation no path. flags: db flags of the caller (8 when it holds the db
// lock).
int get_path_in_gen_store(ovd_state* ovd, uint64_t original_id, const char* name, char* buf,
                          size_t size, int flags);

// Removes the generation named name from the original's store; flags are the kill flags of the
// caller (8: it holds the db lock). 0, or -1.
int remove_from_genstore(ovd_state* ovd, uint64_t original_id, const char* name, uint32_t flags);
// Destroys the item's store when it has one (flags as above). 0, or -1.
int remove_all_generations(ovd_state* ovd, uint64_t item_id, uint32_t flags);
// The item's id became new_id: its store moves along. When new_id already has a store the
// generations are merged into it; a name present in both keeps the target's and the other
// stays behind (logged). 0, or -1.
int move_gen_store_for_id_remap(ovd_state* ovd, uint64_t old_id, uint64_t new_id);
// Sets or clears the saved option of a generation. 0, or -1.
int set_gen_store_generation_saved_state(ovd_state* ovd, uint64_t original_id, const char* name,
                                         bool saved);

// Makes and inserts the conflict generation item of a generation a client added to the
// original's store. A generation that already has its item makes no second one. 0, or -1.
int create_and_sync_new_generation(const char* name, ovd_state* ovd, item_info* original);
// Sets or clears the original's conflicted bit from its count of live losers. 0, or -1.
int update_original_item_conflicted_state(ovd_state* ovd, uint64_t original_id);
// Applies one store change reported by a client (added, removed, saved); an unknown operation
// is logged and counts as done. 0, or -1.
int note_gen_store_change(int op, ovd_state* ovd, const char* name, item_info* original);

struct gen_store_stats {
  uint64_t libraries = 0;
  uint64_t generations = 0;
  uint64_t bytes = 0;
};
// Counts the stores, their generations and the bytes of their regular files. 0, or -1 when the
// base folder cannot be walked.
int gather_gen_store_statistics(ovd_state* ovd, gen_store_stats* out);

// The services of other subsystems the store calls, so that tests can record them.
struct genstore_services {
  int (*import_pkg_from_gen_store)(ovd_state* ovd, const char* path, item_info* root, int flags,
                                   fsinfo_stat_cb stat_cb);
  int (*ftr_del)(ovd_state* ovd, uint64_t item_id);
  int (*track_file_change)(ovd_state* ovd, const item_info* item, int64_t delta_used,
                           int64_t delta_reserved, int64_t delta_total);
};
genstore_services genstore_default_services();
// Replaces the table (null: back to the real services). Not for use while the store is in use.
void genstore_set_services(const genstore_services* services);

}  // namespace ovd
