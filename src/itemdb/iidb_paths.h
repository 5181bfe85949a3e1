// Paths and item ids. The db stores no paths: each row names its parent and its own name (the
// synced filename, and local_filename when the name on disk differs). These routines turn an
// item into the path of its file, a root-relative path into an item id, find an item's root and
// sum up the state and sizes of an item or package for the client-status code.
//
// Path forms. An absolute path is a prefix and a relative part. The prefix is the root's path
// (it ends with '/'), the stage folder of the root followed by the staged package's id, or the
// path of a conflict generation in the generation store. Paths handed to the db are relative to a
// root and begin with '/' ("/a/b"); "" and "/" name the root itself.
//
// Names come from other devices, so a path is built only from names that can be path components
// (item_name_is_component), and a root's prefix only from the absolute path it was registered
// under on this device (its local filename), never from its synced name. Resolution refuses "."
// and ".." components, so that it never names an item outside the root.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct ovd_state;

// Path flags (IIDB_LOCK_HELD = 8 is the db lock's).
constexpr int IIDB_PATH_WITH_DEAD = 0x2;       // resolution: dead items count
constexpr int IIDB_PATH_PREFER_SHADOW = 0x10;  // building: shadow rows first

// True for a name that can be one component of a path: not empty, not "." or "..", no '/' and no
// NUL among its len bytes, at most OVD_NAME_MAX bytes.
bool item_name_is_component(const char* name, size_t len);
bool item_name_is_component(const char* name);

// The item's root id in *root_id (0 when there is no such row). 0, or -1 on a db failure.
int iidb_get_root_id_for_item_id(ovd_state* ovd, uint64_t item_id, uint64_t* root_id, int flags);

// Writes the absolute path of the item into buf (OVD_PATH_MAX bytes), built from its ancestors:
// in the stage form when stage is set and the item or an ancestor is a package (or a conflict
// generation), else the live form (a generation's path lies in the generation store). The first
// row is the record itself when it has a filename. *relpart, when given, points at the last
// character of the prefix (for a root prefix the '/' that begins the root-relative path). Other
// flag bits go on to the generation store.
// The path's length plus 1 ("/" and 1 for item id 0), or -1 on every failure: a missing
// ancestor, a remap entry on the way, a name that is no component, a path that does not fit, a
// db failure. The buffer's contents are unspecified after a failure.
int iidb_get_path_for_item(const item_info* ii, char* buf, ovd_state* ovd, int stage,
                           char** relpart, int flags);

// The id of the item at the root-relative path. 0 with *item_id; ENOENT when a component is missing;
// EINVAL for a path without its leading '/', root id 0, a component longer than a file name may be,
// or a "." or ".." component; -1 on a db failure. Names match byte for byte, the on-disk name or
// the synced name; a name found only among the shadow rows is found too.
int iidb_get_item_id_for_path(uint64_t* item_id, ovd_state* ovd, uint64_t root_id,
                              const char* relpath, int flags);

// The item at the path (dead items included) in ii, whose fields are released first. The result
// of iidb_get_item_id_for_path, then that of iidb_get_item by id.
int iidb_get_item_for_path(item_info* ii, ovd_state* ovd, uint64_t root_id, const char* relpath,
                           int flags);

// The item's state (without the bits held in memory only) and its byte counts: the total, the
// bytes present on disk and the bytes held in the cloud (the last two optional). For a package
// root, the state gains every bit of its live members and keeps in-cloud only when all of their
// files have it, and the counts are sums over the live members.
// 0; ENOENT when there is no such item; -1 on a db failure.
int iidb_get_aggregate_state_for_item_id(ovd_state* ovd, uint64_t item_id, uint64_t* state,
                                         uint64_t* total_bytes, uint64_t* present_bytes,
                                         uint64_t* in_cloud_bytes, int flags);

// The item at the path (not a dead one) and its aggregate state and total bytes, under one
// holding of the db lock. *item_id (optional) is 0 unless found. The first non-zero result of the
// two steps, else 0.
int iidb_get_aggregate_state_for_path(uint64_t* item_id, ovd_state* ovd, uint64_t root_id,
                                      const char* relpath, uint64_t* state,
                                      uint64_t* total_bytes);

}  // namespace ovd
