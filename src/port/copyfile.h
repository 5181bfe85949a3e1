// The copy engine and the double-fork metadata container.
//
// A file's metadata (its extended attributes, the 32-byte browser info and the resource fork)
// travels between devices as one container: a big-endian double-fork header with two entries
// (browser info, resource fork), the browser info at offset 50, an "ATTR" area of attribute
// entries and their data, and the resource fork last. Packing writes a file's metadata into a
// second file as such a container; unpacking applies a container onto a file. Containers
// come from other devices, so unpacking checks the whole container before it changes anything
// on the destination. Engine messages go through ovd_syslog.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "port/ovd_files.h"

namespace ovd {

enum : uint32_t {
  COPYFILE_OPT_ACL = 0x1,  // access-control lists: nothing to copy on this system
  COPYFILE_OPT_STAT = 0x2,
  COPYFILE_OPT_XATTR = 0x4,
  COPYFILE_OPT_DATA = 0x8,
  COPYFILE_OPT_SECURITY = COPYFILE_OPT_ACL | COPYFILE_OPT_STAT,
  COPYFILE_OPT_METADATA = COPYFILE_OPT_SECURITY | COPYFILE_OPT_XATTR,
  COPYFILE_OPT_ALL = COPYFILE_OPT_METADATA | COPYFILE_OPT_DATA,
  COPYFILE_OPT_TREE = 0x8000,
  COPYFILE_OPT_CHECK = 0x10000,
  COPYFILE_OPT_EXCLUSIVE = 0x20000,
  COPYFILE_OPT_NOFOLLOW_SRC = 0x40000,
  COPYFILE_OPT_NOFOLLOW_DST = 0x80000,
  COPYFILE_OPT_MOVE = 0x100000,
  COPYFILE_OPT_UNLINK = 0x200000,
  COPYFILE_OPT_PACK = 0x400000,
  COPYFILE_OPT_UNPACK = 0x800000,
  COPYFILE_OPT_VERBOSE = 0x40000000,
  COPYFILE_OPT_DEBUG = 0x80000000,
};

// Status callback: what is being copied, the stage, and the answer.
enum : int {
  COPYFILE_WHAT_FILE = 1,
  COPYFILE_WHAT_DIR = 2,
  COPYFILE_WHAT_DIR_DONE = 3,
  COPYFILE_WHAT_XATTR = 5,
};
enum : int {
  COPYFILE_STAGE_START = 1,
  COPYFILE_STAGE_FINISH = 2,
  COPYFILE_STAGE_ERR = 3,
  COPYFILE_STAGE_PROGRESS = 4,
};
enum : int {
  COPYFILE_CONTINUE = 0,
  COPYFILE_SKIP = 1,
  COPYFILE_QUIT = 2,
};

struct copyfile_state;
using copyfile_callback = int (*)(int what, int stage, copyfile_state* state, const char* src,
                                  const char* dst, void* ctx);

// Copy state. A failure reported through an error stage is forgiven only when the callback
// answers skip; any other answer lets the operation go on and then fail with that error.
struct copyfile_state {
  std::string src_path;
  std::string dst_path;
  int src_fd = -2;  // -2: not set
  int dst_fd = -2;
  ovd_stat src_stat{};
  uint32_t flags = 0;
  uint32_t internal_flags = 0;
  int debug = 0;
  copyfile_callback status_cb = nullptr;
  void* status_ctx = nullptr;
  std::string xattr_name;   // the attribute being reported to the callback
  int64_t total_copied = 0;  // the byte count reported with it
  int err = 0;               // error code of the last failure
  bool src_opened = false;   // descriptors opened by the engine are closed with the state
  bool dst_opened = false;
};

// Null with ENOMEM when no memory.
copyfile_state* copyfile_state_alloc();
// 0, or -1 when closing a descriptor the engine opened fails.
int copyfile_state_free(copyfile_state* state);

// 0 or more on success; -1 with errno on failure (ECANCELED after a quit answer, EINVAL for a
// malformed container).
int fcopyfile(int src_fd, int dst_fd, copyfile_state* state, uint32_t flags);
int copyfile(const char* src, const char* dst, copyfile_state* state, uint32_t flags);

// The value of the attribute "com.zarvin.synced.Desktop.PreferredName" inside a container of
// size bytes, when it is a usable file name: not empty, not "." or "..", no '/' and no NUL
// (one terminating NUL is allowed and not counted), at most OVD_NAME_MAX bytes. *len gets the
// name's length. Null (and *len 0) when the container has no such name or is malformed.
const char* find_preferred_name_in_blob(const void* blob, size_t size, size_t* len);

// Container limits: the attribute area (entries and data) must end within kContainerWindow
// bytes, each attribute at most kContainerMaxAttr bytes, each name at most 127 bytes + NUL.
constexpr size_t kContainerWindow = 65554;
constexpr size_t kContainerMaxAttr = 32768;
constexpr size_t kContainerMaxName = 128;
constexpr size_t kContainerEmptySize = 82;

}  // namespace ovd
