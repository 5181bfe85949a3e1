// The default documents folder and the check of root folders at start-up.
//
// Not available yet: the documents folder's tag, its renaming and the recovery of deleted data
// (they log nothing and change nothing).
#pragma once

namespace ovd {

struct item_info;
struct ovd_state;

// True when the folder holds nothing but ".", "..", ".localized", ".ovd" and, with
// ignore_do_not_delete, ".do-not-delete". A folder that cannot be opened (a missing one too)
// counts as empty.
bool dir_is_effectively_empty(const char* path, bool ignore_do_not_delete);

// Root check of the start-up, the callback of iidb_iterate_roots (so with the db lock held) with
// *(int*)ctx set to 1 beforehand: a top-level root whose folder is empty while the db holds
// children for it clears the flag and stops the walk (-1); everything else goes on (0).
int validate_root_cb(ovd_state* ovd, item_info* root, void* ctx);

// Settles the documents folder for the account.
void rename_default_collection_dir(const char* person_id);
// Writes the account's tag on the documents folder when it is missing or another.
void ensure_default_collection_is_tagged(ovd_state* ovd);
// Brings back application data of documents folders set aside earlier.
void recover_deleted_data(ovd_state* ovd);

}  // namespace ovd
