// File operations and revision names of the platform library: renaming, unlinking and linking
// files and making folders (through the checked calls), and the name under which a losing revision of a file is
// kept beside the winner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd::omnivel {

// Writes into out (size bytes) the name a losing revision of the file name keeps: the name with
// " (revision <16 hex digits of revision>)" before its extension. Revisions of one file get
// different names, the same revision the same name. The name's length, or 0 when name is empty
// or the result is not a valid file name or does not fit.
size_t OVMakeRevisionLoserName(const char* name, uint64_t revision, char* out, size_t size);

// Each is 0, or -1 with errno. A rename or link never replaces an existing target (EEXIST).
int OVRename(const char* from, const char* to);
int OVUnlink(const char* path);
int OVLink(const char* existing, const char* new_name);
// Makes one folder (its parent must exist); EEXIST when something is already at path.
int OVMkdir(const char* path, uint32_t mode);
// Removes one empty folder (never a link to one).
int OVRmdir(const char* path);

}  // namespace ovd::omnivel
