// Directory listing.
//
// Each open directory has its own entry record, so that scans of several roots at once never
// see each other's names. readdir returns null both at the end and on a failure; the two are
// told apart by errno, which readdir sets to 0 at the end. A caller must never take a failure
// for the end of the directory: the entries it did not see would look deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "port/ovd_files.h"

namespace ovd {

// Entry types.
constexpr uint8_t OVD_DT_OTHER = 0;  // anything else, symbolic links included
constexpr uint8_t OVD_DT_DIR = 4;
constexpr uint8_t OVD_DT_REG = 8;

struct ovd_dirent {
  uint8_t d_type;
  uint16_t d_namlen;  // strlen(d_name)
  char d_name[OVD_NAME_MAX + 1];
};

struct ovd_dir;

// Opens a directory for listing (a link to a directory is followed). Null with errno: ENOENT
// when nothing is there, ENOTDIR when it is no directory, EINVAL for any other failure (after
// a line on standard error with the real error).
ovd_dir* opendir(const char* path);
// As opendir, but a final symbolic link is never followed, also when the path ends in '/':
// a link gives ENOTDIR.
ovd_dir* opendir_nofollow(const char* path);
// The directory descriptor behind opendir_nofollow: -1 with the open's own errno.
int open_dir_nofollow(const char* path);
// path without its trailing '/' ("/" stays "/"): the form in which a final link is not
// followed.
std::string without_trailing_slashes(const char* path);
// Takes over an open directory descriptor (closed by closedir, also when this fails).
// Null with errno.
ovd_dir* fdopendir(int fd);
// The next entry, "." and ".." included, valid until the next readdir or closedir on the same
// handle. Null with errno 0 at the end; null with the error in errno on a failure.
ovd_dirent* readdir(ovd_dir* dir);
int closedir(ovd_dir* dir);
// The handle's descriptor, for calls relative to the directory.
int dirfd(ovd_dir* dir);

// The last component of path, valid until the calling thread's next call: "." for a null or
// empty path, "\" for a path made only of separators ('/' or '\'); trailing separators are
// dropped. Null with ENAMETOOLONG when the component is longer than OVD_NAME_MAX bytes.
const char* basename_static(const char* path);

}  // namespace ovd
