// Conflict losers and package rollback. A losing version whose data is worth keeping becomes a
// conflict generation: an item of its own whose parent is a generation parent (this device's
// alias, low bits 1) and whose hardlink id names the winning original. A strong package cannot be
// copied member by member into a generation; it is rolled back instead: the whole local package
// is copied into a loser package under new ids and its live rows are restored from their shadow
// rows. The folder stack walks a package depth first, for the rollback and the package staging
// of file tracking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "itemdb/item.h"
#include "port/ovd_files.h"

namespace ovd {

struct ovd_state;

// Fills gen (zeroed by the caller) as the conflict generation of the losing version for the
// original item, holding its item lock. Nothing is written: the caller inserts it. Refused (-1,
// logged, gen left empty) for a version lacking permissions, a member of a strong package, a
// plain folder, a name no loser name can be made from, a generation of that name the original
// already has, and when the memberships cannot be copied. db_flags: 8 when the caller holds the
// db lock. 0 or -1.
int create_conflict_loser(item_info* gen, const item_info* losing, ovd_state* ovd,
                          uint64_t original_id, int db_flags);

// Modes of rollback_pkg.
constexpr uint32_t kRollbackDataLocal = 0x1;   // the members' data is here: registered, not fetched
constexpr uint32_t kRollbackKeepShadows = 0x2;  // the shadow rows stay

// Copies the local package root and its members into a loser package (its root's id in
// *loser_id) and restores the package's rows from their shadow rows. Anything but a package root
// is left alone (0, *loser_id 0). 0 when every step succeeded; the count of steps that failed
// (each logged; the walk goes on with the next item) when it is partial; -1 when it stopped before
// writing anything (no loser name, no stack).
int rollback_pkg(uint64_t* loser_id, ovd_state* ovd, const item_info* root, uint32_t mode);

// ---- Folder stack ----

struct dir_stack_frame {
  item_info folder{};
  item_info* children = nullptr;
  uint32_t count = 0;
  uint32_t next = 0;
  size_t path_len = 0;  // path mode: the folder's path length in the buffer
  uint64_t value = 0;   // otherwise: the value carried for the folder's children
};

struct dir_stack {
  std::vector<dir_stack_frame> frames;
  char path[OVD_PATH_MAX] = {};
  bool path_mode = false;
  // The child handed out last (owned by its frame until the next call).
  item_info* current = nullptr;

  dir_stack() { frames.reserve(8); }
  ~dir_stack();
  dir_stack(const dir_stack&) = delete;
  dir_stack& operator=(const dir_stack&) = delete;
};

// Pushes the folder (a copy of it) with its children (read with the children flags). The first
// push with a base path puts the stack in path mode: the buffer starts as the base path and each
// further folder adds "/<display name>" behind its parent's path. 0, or -1 (logged) when the
// frame cannot be made, the path would not fit (the buffer is cut back) or the children cannot be
// read.
int push_dir_on_stack(ovd_state* ovd, const item_info* folder, const char* base_path,
                      uint64_t value, int flags, dir_stack* stack);
// The next child of the top frame, or null when the walk is complete. The record stays the
// stack's until the next call. In path mode *path receives the buffer holding the child's path;
// a child whose path would not fit is skipped (logged). *value receives the frame's value; each
// exhausted frame popped adds one to *pops.
item_info* next_item_on_stack(dir_stack* stack, char** path, uint64_t* value, int* pops);

}  // namespace ovd
