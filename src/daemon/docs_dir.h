// The default documents folder, the check of root folders at start-up and the recovery of
// application documents out of documents folders that were set aside for deletion.
//
// The documents folder "<library folder>/Rovane Documents" (the library folder is get_lib_path())
// carries the person id of the account that owns it in the attribute "com.zarvin.ovd.prsid".
// A tag or person id that is not one plain name component is taken as none: both become parts of
// folder names. Entries are examined without following links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovd {

struct item_info;
struct ovd_state;
struct root_info;

inline constexpr char kDocsDirName[] = "Rovane Documents";
// Folders of the library folder whose names begin so are waiting for recovery.
inline constexpr char kDocsDirDeletedPrefix[] = "Rovane Documents.delete";
inline constexpr char kRecoveredFolderName[] = "Recovered Data.folder";

// What this module asks of the scanner; tests replace it.
struct docs_dir_services {
  int (*fsevent)(ovd_state* ovd, const root_info* root, char* path, uint32_t flags);
};
docs_dir_services docs_dir_default_services();
// Null restores the defaults.
void docs_dir_set_services(const docs_dir_services* services);

// "<library folder>/Rovane Documents"; empty without an application-data folder.
std::string docs_dir_path();

// True when s can be one component of a file name: not empty, not "." or "..", no '/' or NUL.
bool is_plain_name_component(const char* s, size_t len);

// The folder's tag (the link itself when path is one). False when there is none: the attribute is
// missing or empty, cannot be read, or is no plain name component.
bool copy_dir_prsid(const char* path, std::string* out);

// True when the folder holds nothing but ".", "..", ".localized", ".ovd" and, with
// ignore_do_not_delete, ".do-not-delete". A folder that cannot be opened (a missing one too)
// counts as empty.
bool dir_is_effectively_empty(const char* path, bool ignore_do_not_delete);

// Removes an effectively empty folder, or moves it aside to "<folder>.<tag>", or without a tag
// (or when that name is taken) to "<folder>.delete.<local time>".
void preserve_docs_dir(const char* path);

// Start-up: a documents folder of another account (or of none) is moved aside, and this
// account's saved folder "Rovane Documents.<person id>" is put back. Null or no plain component:
// the account is "dummy".
void rename_default_collection_dir(const char* person_id);

// Writes the account's tag on the documents folder when it is missing or another; nothing for the
// "dummy" account.
void ensure_default_collection_is_tagged(ovd_state* ovd);

// Root check of the start-up, the callback of iidb_iterate_roots (so with the db lock held) with
// *(int*)ctx set to 1 beforehand: a top-level root whose folder is empty while the db holds
// children for it clears the flag and stops the walk (-1); everything else goes on (0).
int validate_root_cb(ovd_state* ovd, item_info* root, void* ctx);

// One application of the recovery table: its folder name and its name patterns. Pattern 0 needs
// a folder holding "index.db", pattern 1 takes any entry, the later ones only regular files.
struct recovery_app {
  const char* folder;
  const char* const* patterns;
  size_t pattern_count;
};
// The three applications, in table order.
const recovery_app* recovery_apps(size_t* count);

// The index of the pattern that decides for name: of those found in it, the longest, ties in
// table order. -1 when none is found.
int recovery_pattern_for_name(const char* name, const char* const* patterns, size_t count);

// For every "Rovane Documents.delete*" folder of the library folder: moves the documents of the
// three applications into "Rovane Documents/<app>/Documents/Recovered Data.folder", tells the
// scanner, and renames the folder "processed-<name>". Nothing when the documents folder is
// missing.
void recover_deleted_data(ovd_state* ovd);

// Recovers out of source (an application's "Documents" folder of a deleted documents folder).
// True when something was moved.
bool recover_deleted_app_folder(ovd_state* ovd, const recovery_app& app, const char* source);

}  // namespace ovd
