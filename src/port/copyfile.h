// The copy engine.
//
// One engine copies between paths (copyfile) or open descriptors (fcopyfile), driven by a state,
// option flags and an optional status callback: data, attributes, permission bits and times,
// trees, a check of what would be copied, and moves. Packing a file's metadata into a container
// and unpacking one onto a file go through the same engine; the container format itself lives
// in port/container. Engine messages go through ovd_syslog.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "port/container.h"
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

// ---- Services of the engine for the container code ----

// The public routine a message names: "copyfile" for a copy between paths, else "fcopyfile".
const char* copyfile_routine(const copyfile_state* s);
// The source's or the destination's path, or "fd N" when the copy runs on descriptors.
std::string copyfile_label(const copyfile_state* s, bool dst);
// A message printed only with COPYFILE_OPT_VERBOSE.
__attribute__((format(printf, 2, 3))) void copyfile_verbose(const copyfile_state* s,
                                                             const char* fmt, ...);
// A progress line "ovd/copyfile:LINE:ROUTINE() ...", printed from the given debug level on.
__attribute__((format(printf, 4, 5))) void copyfile_debug(const copyfile_state* s, int level,
                                                           int line, const char* fmt, ...);
#define OVD_CF_DEBUG(s, level, ...) ::ovd::copyfile_debug((s), (level), __LINE__, __VA_ARGS__)

// Reports one attribute stage to the callback (the name is in the state while it runs); the
// callback's answer, COPYFILE_CONTINUE without one.
int copyfile_report(copyfile_state* s, int stage, const char* name, int64_t bytes);
// A failure of one attribute: only a skip answer forgives it; otherwise the first error is kept
// in *first_err for the end of the operation. False when the answer was quit.
bool copyfile_attr_failure(copyfile_state* s, const char* name, int err, int* first_err);
// True (with ECANCELED in the state) when the answer was quit.
bool copyfile_cancelled(copyfile_state* s, int answer);

// Full positioned read or write: the count done, -1 with errno on an error.
ssize_t copyfile_pread_full(int fd, void* buf, size_t n, off_t off);
ssize_t copyfile_pwrite_full(int fd, const void* buf, size_t n, off_t off);
// The names of a descriptor's attributes (none when they are not supported); E2BIG when the
// list is longer than limit. -1 with errno on failure.
int copyfile_list_names(int fd, size_t limit, std::vector<std::string>* out);
// A whole attribute value of at most limit bytes (E2BIG beyond). -1 with errno on failure.
int copyfile_read_value(int fd, const char* name, size_t limit, std::vector<uint8_t>* out);
// The source's permission bits and times onto the destination; never fails.
int copyfile_copy_status(copyfile_state* s);

}  // namespace ovd
