// Where the emulated cloud keeps file data. It has no roots and no files in the tree: what its
// devices upload lands in a store of its own in the data directory, one file per checksum,
// and what they download is served from there.
//
// Incoming data is built by the transfer engine as its usual work file inside the store folder
// and only renamed to its checksum's name once the engine has checked the signature from the
// bytes, so a store file is always whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovd {

struct item_info;
struct ovd_state;

// The store folder, below the data directory.
constexpr const char* kEmulatedStoreDir = "emulated-store";

// Whether this device plays the emulated cloud (its own peer record has fake-nbl).
bool emulated_store_active(ovd_state* ovd);
// Writes the store folder (made 0700 when missing) into buf: its length, or -1.
int emulated_store_dir(ovd_state* ovd, char* buf, size_t size);
// The store file of the checksum. 0, or -1 (no data directory, or an all-zero checksum).
int emulated_store_file(ovd_state* ovd, const uint8_t checksum[21], std::string* out);
// Moves the checked work file at path into the store as the checksum's file (0600). 0, or a
// negative errno; a work file outside the store folder is refused (-EXDEV).
int emulated_store_keep(ovd_state* ovd, const uint8_t checksum[21], const char* path);
// A read-only descriptor of the item's data in the store: 0 with *fd, or -1.
int emulated_store_open(ovd_state* ovd, const item_info* ii, int* fd);
// A transfer of the item ended on the emulated cloud: its wanted slot is freed for the next.
void emulated_store_transfer_ended(ovd_state* ovd, uint64_t item_id);

}  // namespace ovd
