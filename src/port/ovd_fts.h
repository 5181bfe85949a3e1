// Tree walk: every entry under a list of roots, a directory once before its children and once
// after them. Symbolic links are never followed: a link, also one given as a root, is an entry
// of kind FTS_KIND_OTHER and is not descended into, with or without a trailing '/'.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ovd {

// Kinds of a tree entry.
constexpr int FTS_KIND_DIR = 1;             // a directory, before its children
constexpr int FTS_KIND_DIR_UNREADABLE = 4;  // a directory that could not be listed (see err)
constexpr int FTS_KIND_DOT = 5;             // "." or ".."
constexpr int FTS_KIND_DIR_POST = 6;        // a directory, after its children
constexpr int FTS_KIND_OTHER = 7;           // links, devices, sockets, fifos
constexpr int FTS_KIND_FILE = 8;            // a regular file
constexpr int FTS_KIND_NO_STAT = 10;        // status could not be read (see err)
constexpr int FTS_KIND_STAT_SKIPPED = 11;   // a regular file whose status was not asked for

// Walk options.
constexpr int FTS_OPT_NO_STAT = 0x8;    // do not read the status of entries below the roots
constexpr int FTS_OPT_SEE_DOT = 0x20;   // also return "." and ".."
constexpr int FTS_OPT_SAME_DEV = 0x40;  // do not descend into directories on another device

// Pending instructions of an entry; a caller sets FTS_INSTR_SKIP on a directory just returned
// with FTS_KIND_DIR to keep the walk out of it.
constexpr int FTS_INSTR_FIRST = 1;
constexpr int FTS_INSTR_NONE = 3;
constexpr int FTS_INSTR_SKIP = 4;

struct fts_entry {
  fts_entry* parent = nullptr;
  std::unique_ptr<fts_entry> next;      // next sibling
  std::unique_ptr<fts_entry> children;  // first child
  std::string path;                     // the parent's path, '/', the name
  std::string name;
  int level = 0;  // roots are 0
  int kind = FTS_KIND_DIR;
  int instr = FTS_INSTR_NONE;
  // Status read for the entry (when asked for), or the error that stopped it or the listing.
  uint32_t dev = 0;
  uint64_t ino = 0;
  uint32_t nlink = 0;
  int err = 0;

  fts_entry() = default;
  fts_entry(const fts_entry&) = delete;
  fts_entry& operator=(const fts_entry&) = delete;
  ~fts_entry();
};

struct fts_handle;

// Starts a walk over a null-terminated array of root paths. Null with EINVAL when there is no
// root.
fts_handle* fts_open(const char* const* roots, int options);
// The next entry, valid until the walk has left its parent directory. Null at the end (errno
// 0) or for a null handle (EINVAL).
fts_entry* fts_read(fts_handle* walk);
// Ends a walk at any point and frees everything it holds.
void fts_close(fts_handle* walk);
// Frees a sibling list with all its children.
void fts_free_entries(std::unique_ptr<fts_entry> list);

}  // namespace ovd
