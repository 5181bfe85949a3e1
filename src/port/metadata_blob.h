// The metadata blob of an item: the container of the copy engine made from the item's file,
// holding only the extended attributes that are synced between devices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/copyfile.h"
#include "port/ovd_files.h"

namespace ovd {

// Largest blob that is stored or sent.
constexpr int64_t kMetadataBlobMax = 524288;

// 1 when the attribute name is not synced, 0 when it is.
int xattr_name_is_skipped(const char* name);

// Status callback that lets only synced attributes through.
int xattr_copyfile_cb(int what, int stage, copyfile_state* state, const char* src,
                      const char* dst, void* ctx);
// Installs xattr_copyfile_cb; 0, or -1 with EINVAL for a null state.
int set_xattr_copyfile_cb(copyfile_state* state);

// 1 when the file has at least one synced attribute, 0 when none (or its file system keeps no
// attributes), -1 with errno when its attributes cannot be listed.
int fd_has_metadata(int fd);
int file_has_metadata(const char* path);

// A new blob and its length. Null with *len 0 and errno 0 when the file has no synced
// metadata; null with *len 0 and errno set when the blob could not be made (callers keep what
// they had then). A blob over kMetadataBlobMax fails with EFBIG.
c_unique_ptr<uint8_t> create_metadata_blob_from_fd(int fd, int64_t* len);
c_unique_ptr<uint8_t> create_metadata_blob_from_file(const char* path, int64_t* len);

}  // namespace ovd
