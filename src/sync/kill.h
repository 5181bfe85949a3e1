// Killing items and generations: a row becomes a tombstone (dead, lacking permissions, or with
// its data dropped) that stays in the db so that the change reaches every peer through its change
// id; file tracking removes the file when the change is carried out on disk.
#pragma once

#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// Kill flags; the low bits are the db routines' (8: the caller holds the db lock, which also
// leaves the last valid change id where it is).
constexpr uint32_t kKillLockHeld = 0x8;
constexpr uint32_t kKillLacksPerms = 0x100;    // lacks-perms instead of dead
constexpr uint32_t kKillDataDropped = 0x200;   // not-live-yet and data-dropped: the row stays live
constexpr uint32_t kKillFromFsEvent = 0x1000;  // package roots wait for a coordinated read

// The quota accumulator (optional): the sizes of killed items are subtracted from it instead of
// being taken out of the quota one by one.

// Kills the item alone and writes its row. 0, or -1 when the row could not be written.
int kill_generation(int64_t* quota_acc, ovd_state* ovd, item_info* ii, uint32_t flags);
// Kills the item, removes its generations from their store and kills its conflict losers with
// their descendants. 0, or the result of the item's own kill.
int kill_item(int64_t* quota_acc, ovd_state* ovd, item_info* ii, uint32_t flags);
// Kills the item and everything below it (a package root touched by a directory-change event
// waits for a coordinated read instead). The members' quota of a strong package is dropped: the
// root stands for it. 0.
int kill_item_and_descendants(ovd_state* ovd, item_info* ii, uint32_t flags, int64_t* quota_acc);
// Kills what is below the folder, not the folder; nothing for anything else. 0.
int kill_children_of_dir(item_info* folder, ovd_state* ovd, uint32_t flags, int64_t* quota_acc);
// Descendant-walk callback (context: the walk's kill state). Always 0.
int kill_item_cb(void* ctx, const char* relpath, item_info* ii);

// Kills a conflict generation (or a member of a loser package) that should no longer exist: one
// this device made but cannot complete, or one whose original is gone. 0 when it killed something
// or nothing was to be done; -1 when the item is no generation or must stay.
int kill_generation_if_necessary(item_info* ii, ovd_state* ovd);

}  // namespace ovd
