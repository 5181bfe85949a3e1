// The tasks the coordinated-I/O scheduler runs under a granted lock, on the "coord_rl" thread
// with coord_task_lock held. Each owns its context from then on.
#pragma once

#include <cstdint>

namespace ovd {

struct ovd_state;

// Replays the package's recorded events (ctx: coordinated_read_data) into the scanner.
void handle_fsevent_in_coordinated_read(ovd_state* ovd, uint64_t pkg_id, const char* path,
                                        const char* dst_path, void* ctx);
// Makes the staged version of the item live (ctx: file_update_data).
void file_update_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path,
                                      const char* dst_path, void* ctx);
// Removes the file or tree of a dead item (ctx: coordinated_retry_record).
void file_delete_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path,
                                      const char* dst_path, void* ctx);
// Moves the item from path to dst_path (ctx: coordinated_retry_record).
void file_rename_in_coordinated_write(ovd_state* ovd, uint64_t item_id, const char* path,
                                      const char* dst_path, void* ctx);

}  // namespace ovd
