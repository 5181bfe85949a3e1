// Path rules: which local paths are left out of syncing.
//
// Rules live in the paths map (tracking/roots.h) as a table of fixed-size records and are kept in
// the data directory as "path_rules_v1" (the records back to back, little-endian, no header).
// Absolute rules go into the path trie together with the roots; substring rules are tested one
// by one against the whole path. fullpath_is_excluded is the one question the rest of the daemon
// asks: is this path excluded, and if not, in which root does it lie.
//
// Locking: every routine here takes the paths-map mutex itself unless it says the caller holds
// it. None of them calls the db, the scanner or the watchers while holding it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracking/trove_path_filter.h"

namespace ovd {

struct ovd_state;

// Flag bits of a rule: exclude, and a second flag that is stored and mirrored into the trie but
// not consulted by the exclusion test.
constexpr uint32_t kPathRuleExclude = 0x1;
constexpr uint32_t kPathRuleFlag2 = 0x2;
constexpr uint32_t kPathRuleFlagBits = kPathRuleExclude | kPathRuleFlag2;

// Match kinds: the path and everything below it; a substring anywhere in the path; a substring
// that starts a path component; one that ends a path component. kPathRuleBogus marks a rule
// found at run time to have some other kind: it is skipped from then on.
constexpr int32_t kPathRuleAbsolute = 1;
constexpr int32_t kPathRuleSubstring = 2;
constexpr int32_t kPathRuleComponentStart = 3;
constexpr int32_t kPathRuleComponentEnd = 4;
constexpr int32_t kPathRuleBogus = 0xFFFF;

// The rule's path field keeps its size of the file format: a rule path is at most 259 bytes.
constexpr size_t kPathRulePathSize = 260;
// Records read from the file at most.
constexpr size_t kPathRulesMaxLoaded = 1000;

inline constexpr char kPathRulesFileName[] = "path_rules_v1";

// The same layout in memory and in the file.
struct path_rule {
  uint32_t flags;
  int32_t match_kind;
  char path[kPathRulePathSize];  // NUL-terminated; for kind 1 an absolute real path
};
static_assert(sizeof(path_rule) == 268, "a path rule is 268 bytes in the file");

// Reads the file into the rule table (replacing it) and puts the absolute rules into the trie.
// A missing file is an empty table; a damaged one keeps its whole, valid records in order. 0, or
// -1 when there is no paths map.
int load_path_rules(ovd_state* ovd);

// Writes the table to the file through a temporary file that is synced and renamed over it, so
// that a failure leaves the old file whole; an empty table removes the file. 0, or -1 (logged).
int save_path_rules(ovd_state* ovd);

// Adds a rule, or ORs its flags into the rule of the same kind and path. A kind-1 path must be
// absolute and is replaced by its real path (which must fit the path field). 0, or -1 for a bad
// kind or flags, an empty path, a path that cannot be resolved or does not fit, or no memory.
int add_path_rule(const path_rule* rule, ovd_state* ovd);

// Clears the rule's flags in the first rule of the same kind and path, deleting a rule left with
// none; a kind-1 rule then has its parent folder rescanned. 0, or -1 when there is no such rule
// or the rule is bad. A kind-1 path that no longer resolves is looked for as it is given (the
// stored path was real when it was added).
int remove_path_rule(const path_rule* rule, ovd_state* ovd);

// 1 when the absolute path is excluded, 0 when not, -1 on an error. *root_id is the root the path
// lies in (0 for none and on an error). *relpath (optional) points into path: at the part after
// the root's path (it begins with '/' or is empty), or at the whole path outside every root.
int fullpath_is_excluded(const char* path, ovd_state* ovd, uint64_t* root_id,
                         const char** relpath);

// The flags of a name that is never synced (".DS_Store", ".ovd": 1), else 0. Exact match.
int special_file_name_flags(const char* name);

// Scans the parent folder of a path that is no longer excluded, so that what lies there gets
// into the db. 0 (also for a path in no root), or -1 (logged).
int rescan_no_longer_excluded_path(ovd_state* ovd, const char* path);

// ---- Trie routines (the caller holds the paths-map mutex) ----

// Sets (adds) or takes off (removes) the trie fields of a kind-1 rule's flags on path and marks
// the trie dirty. 0, or -1 when there is no generator or the trie refuses the path.
int add_path_rule_to_trie(ovd_state* ovd, uint32_t flags, const char* path);
int remove_path_rule_from_trie(ovd_state* ovd, uint32_t flags, const char* path);

// The paths map's generator, made on first use; null without a paths map or memory.
TrovePathFilterGenerator* path_filter_generator(ovd_state* ovd);

// The compiled trie, rebuilt first when the generator changed. Null without a paths map or
// generator, or when the rebuild failed (logged; the next call tries again).
const TrovePathFilter* get_path_trie(ovd_state* ovd);

// The trie's answer for path (value word, and the root id as rule id). 0, or -1 with "no trie
// while checking %s\n".
int query_trie_for_path(ovd_state* ovd, const char* path, TrovePathFilterAnswer* out);

}  // namespace ovd
