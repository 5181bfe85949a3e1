// The 21-byte data checksum of an item (a tag byte and a 20-byte digest), compared whole: a
// file's is the chunking library's file signature, a package's is 0x0B and a SHA-1 over its
// members, and folders and empty files carry 21 zero bytes. Its text form is 42 lowercase
// hexadecimal characters, high nibble first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_stat;

constexpr size_t kChecksumBytes = 21;
constexpr size_t kChecksumTextLen = 2 * kChecksumBytes;
constexpr uint8_t kPkgChecksumTag = 0x0B;

constexpr uint8_t kXattrChecksumTag = 0x01;

bool checksum_is_zero(const uint8_t checksum[kChecksumBytes]);

// The checksum of an extended-attribute blob: 0x01 and the SHA-1 of its bytes. 0, or -1 when
// the digest failed.
int make_xattr_blob_checksum(const void* blob, size_t length, uint8_t out[kChecksumBytes]);

// Writes the 42 characters and a NUL into out (at least 43 bytes).
void make_checksum_string_from_sha1(const uint8_t sha1[kChecksumBytes], char* out);

// Reads the first 42 characters of text (hexadecimal, either case) into out. A text that ends
// sooner or holds any other character among them is malformed: it is logged, out is set to all
// zero and the result is -1. Otherwise 0.
int make_sha1_from_checksum_string(const char* text, uint8_t out[kChecksumBytes]);

// Fills ii->checksum from the file at path. The status is read from the open descriptor, so the
// modification time, size and file id taken (each ORed into *mask when it differs; mask may be
// null) describe the bytes that were hashed; the creation time is taken with them. An empty
// file gets the all-zero checksum. A placeholder (fault) is not read and keeps its checksum.
// 0; EISDIR (the checksum zeroed, time and size taken) for a folder; -1 with errno when the
// file cannot be opened, its status read or its content read (the checksum zeroed).
int ovd_checksum_file(const char* path, item_info* ii, uint64_t* mask);

// The same on a descriptor of the file at path that the caller opened (with checksum_open)
// and closes. st, when given, is the descriptor's status just read (fstat), which then is not
// read again.
int ovd_checksum_fd(int fd, const char* path, const ovd_stat* st, item_info* ii,
                    uint64_t* mask);
// The open of ovd_checksum_file (read-only, non-blocking so that a FIFO put in the file's place
// cannot hang the reader, close-on-exec; -1 with errno), so that tests can change the file
// under it. Null: back to the checked open.
using checksum_open_fn = int (*)(const char* path);
void checksum_set_open(checksum_open_fn open_fn);
// Opens path with that open, for a caller that hands the descriptor to ovd_checksum_fd.
int checksum_open(const char* path);

// ---- The checksum of a package ----
//
// One context per computation: begin, one incr per member in the order of the package walk
// (depth first, names in order, paths relative to the package root), then end, which frees it.
struct pkg_checksum_context;

// 0, or ENOMEM (logged).
int pkg_checksum_begin(pkg_checksum_context** out);
// Hashes the member's line, the relative path and its mode ("%s %05o "), then its checksum
// when it is a non-empty non-folder, and adds its size to the total. 0, or -1 when the line
// cannot be hashed whole (a path of OVD_PATH_MAX bytes or more) or the digest fails; the whole
// computation has failed then and end reports it.
int pkg_checksum_incr(pkg_checksum_context* ctx, const item_info* member, const char* relpath);
// Writes 0x0B and the digest, and the members' total size, and frees the context. 0, or -1
// (the checksum zeroed) when any step failed.
int pkg_checksum_end(pkg_checksum_context* ctx, uint8_t out[kChecksumBytes],
                     uint64_t* total_size);

}  // namespace ovd
