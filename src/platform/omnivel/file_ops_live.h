// The two file operations that may replace what is at their target, kept apart from the
// never-replacing ones so that each caller says which it means, and a recursive removal.
#pragma once

namespace ovd::omnivel {

// Renames a regular file onto to, replacing a file (never a folder: EISDIR) that is there. Only
// for putting a staged download onto its live file and a file into its purgatory name. 0, or -1
// with errno (EINVAL when from is no regular file).
int OVRenameReplacingFile(const char* from, const char* to);
// Removes path and, for a folder, everything below it. Links are removed, never followed. 0, or
// -1 with errno of the first failure (the walk goes on with what it can remove).
int OVRmdirRecursive(const char* path);

}  // namespace ovd::omnivel
