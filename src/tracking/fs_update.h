// Carrying a received change out on disk: the file-system consequences of an update plan
// (renames, new folders, deletions, hard links, conflict generations kept in step with their
// store), the shadow copy of a version about to be replaced, the local name of a received item
// and the path where a received item belongs.
//
// Names and paths here come from other devices: every path is checked to lie under the item's
// root before a file call, and a path that leaves it is handled as one that cannot be built.
//
// Writing file attributes and removing, orphaning and reviving items are in fs_remove.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct item_update_plan;
struct ovd_state;
struct peer_state;

// A plan flag of this module: the update makes a shadow copy of the local version whatever its
// transfer state.
constexpr uint32_t kPlanForceShadow = 0x40000;

// Carries out the plan's file-system work for newii, received from peer, and adjusts newii and
// the plan (flags and changed-field mask) so that the caller writes the right fields afterwards.
// Failures on disk never fail the update: they make the item an orphan, leave it waiting for a
// transfer or creation, or are logged. 0.
int handle_updated_fields(ovd_state* ovd, peer_state* peer, item_info* newii,
                          item_update_plan* plan);

// Keeps the plan's local version in the shadow table when the plan calls for it, and marks ii
// (newii or the local version) shadowed, with state in the plan's mask. 0.
int shadow_item(ovd_state* ovd, item_info* ii, item_update_plan* plan);

// Chooses newii's local filename: the preferred name its metadata blob carries when that is a
// valid file name, else the synced filename; a local filename that differs from the synced one
// goes into *changed_fields.
void transform_filename_if_needed(uint64_t* changed_fields, item_info* newii);

// Removes the staged data of an item that is to be transferred again, and its engine record.
void kill_staged_item(ovd_state* ovd, item_info* ii, item_update_plan* plan);

// Writes the path where ii belongs into buf (OVD_PATH_MAX bytes), following remap entries among
// its parents (recorded for peer, which may be null); *relpart (optional) points at the start of
// the root-relative part. 0; EINVAL when no path can be built; ELOOP after kMaxRemapHops.
int compute_current_path(ovd_state* ovd, item_info* ii, char* buf, peer_state* peer,
                         char** relpart);
constexpr unsigned kMaxRemapHops = 100;

// True when path lies under the root folder root_path (which may end in '/') and none of its
// components past the root is empty, "." or "..".
bool path_is_under_root(const char* root_path, const char* path);

}  // namespace ovd
