/*
 * Keeps the path rules as a table in memory and decides from it which root a path belongs to and
 * whether it is excluded. Absolute rules are also entered in a trie generator, while the substring
 * kinds are tested one by one against the table. Changing a rule only marks the trie dirty; the
 * next question rebuilds it. The trie helpers take no lock themselves: they are called here with
 * the paths map's mutex held, which guards table, generator and trie together. That mutex is not
 * recursive, so it has to be let go before a function that takes it again is called.
 */
#include "tracking/path_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"
#include "tracking/roots.h"

namespace ovd {

// The rules file is the table's raw bytes, so the layout of path_rule is the file format: a
// changed field or array size makes existing files read wrongly.
static_assert(std::endian::native == std::endian::little,
              "path rules are read and written as they lie in memory");

namespace {

using ull = unsigned long long;

// Entries reserved at once when the table is full.
constexpr size_t kRuleTableGrowth = 32;
// The exclusion field's value bit in a trie answer.
constexpr uint64_t kExcludedValueBit = 1ull << (kTroveFieldExcluded & 0xFF);

struct special_name {
  int flags;
  const char* name;
};
// The null name ends the walk in special_file_name_flags, so new entries go before it.
constexpr special_name kSpecialNames[] = {
    {1, ".DS_Store"},
    {1, ".ovd"},
    {0, nullptr},
};

// Used on rules handed in and on entries read from the file. A single flag bit outside
// kPathRuleFlagBits is enough to refuse the rule.
bool rule_is_valid(const path_rule& r) {
  return r.match_kind <= kPathRuleComponentEnd && (r.flags & ~kPathRuleFlagBits) == 0;
}

std::string rules_file_path(const ovd_state* ovd) {
  return ovd->data_dir + "/" + kPathRulesFileName;
}

// Validates a rule handed in and brings it to its stored form: a NUL-terminated path, for kind 1
// the real path. realpath_may_fail keeps a kind-1 path that no longer resolves as it is.
int normalise_rule(const path_rule* in, path_rule* out, bool realpath_may_fail) {
  if (in == nullptr || !rule_is_valid(*in)) return -1;
  *out = *in;
  // The search for the end is bounded by the array, so a path without a NUL is noticed instead of
  // being read past. A length equal to the array size means no terminator was found, which is also
  // why the log line limits its precision.
  const size_t len = strnlen(in->path, sizeof in->path);
  if (len == sizeof in->path) {
    OVLOG_ERR("supplied path \"%.*s\" was too long.\n", static_cast<int>(len), in->path);
    return -1;
  }
  if (len == 0) {
    // An empty substring would be found in every path.
    OVLOG_ERR("refusing a path rule without a path (match %d)\n", in->match_kind);
    return -1;
  }
  // The other kinds are plain text to search for and stay as given; they need not name anything on
  // disk.
  if (in->match_kind != kPathRuleAbsolute) return 0;
  if (in->path[0] != '/') {
    OVLOG_ERR("got absolute path rule without absolute path! \"%s\"\n", in->path);
    return -1;
  }
  char real[OVD_PATH_MAX];
  if (ovd::realpath(in->path, real, sizeof real) == nullptr) {
    // Lets a rule be removed after its folder is gone. The given text is then compared as it is,
    // so it has to equal the stored real path. Errors other than ENOENT still refuse the rule.
    if (realpath_may_fail && errno == ENOENT) return 0;
    OVLOG_ERR("Could not realpath absolute path suppled: \"%s\"\n", in->path);
    return -1;
  }
  // Resolving a symlink can make the path longer than the one given, so the length is checked a
  // second time, with room for the NUL.
  if (std::strlen(real) >= sizeof out->path) {
    OVLOG_ERR("supplied path \"%s\" was too long.\n", real);
    return -1;
  }
  // The whole array goes to the file, so it is cleared first; otherwise the end of a longer given
  // path would stay behind the new terminator.
  std::memset(out->path, 0, sizeof out->path);
  std::memcpy(out->path, real, std::strlen(real));
  return 0;
}

// The trie's fields for a rule's flags, one per flag bit.
template <typename F>
int for_each_flag_field(uint32_t flags, F&& f) {
  // A failure on one field does not stop the other from being tried; the result is -1 if either
  // failed, and 0 when no bit is set.
  int rc = 0;
  if ((flags & kPathRuleExclude) && f(kTroveFieldExcluded) < 0) rc = -1;
  if ((flags & kPathRuleFlag2) && f(kTroveFieldRuleFlag2) < 0) rc = -1;
  return rc;
}

// Substring tests of the exclusion rules; first occurrence only.
bool substring_rule_matches(const path_rule& r, const char* path) {
  const char* at = std::strstr(path, r.path);
  if (at == nullptr) return false;
  switch (r.match_kind) {
    case kPathRuleSubstring:
      return true;
    case kPathRuleComponentStart:
      // A rule "tmp" matches "/a/tmpfile" but not "/a/xtmp". The first test keeps at[-1] from
      // reading before the start of the string.
      return at != path && at[-1] == '/';
    case kPathRuleComponentEnd: {
      // A rule ".o" matches "/a/b.o" and "/a/b.o/c" but not "/a/b.old". The index reaches the
      // path's terminator at most, since the whole rule text was found at this place.
      const char end = at[std::strlen(r.path)];
      return end == '\0' || end == '/';
    }
    default:
      return false;
  }
}

// Writes on after short writes and interruptions. It only ever clears *ok, so the caller sets it
// to true beforehand.
void write_all_or_fail(int fd, const void* data, size_t len, bool* ok) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *ok = false;
      return;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

// ---- Trie ----

TrovePathFilterGenerator* path_filter_generator(ovd_state* ovd) {
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return nullptr;
  if (!map->generator) {
    map->generator = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
    if (!map->generator) {
      OVLOG_ERR("could not create path filter generator\n");
      return nullptr;
    }
    // A trie built earlier does not come from this new generator, so the next question has to
    // build one.
    map->trie_dirty = true;
  }
  return map->generator.get();
}

// The map owns the returned trie and the next rebuild destroys it, so the pointer is good only
// while the mutex stays held.
const TrovePathFilter* get_path_trie(ovd_state* ovd) {
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return nullptr;
  TrovePathFilterGenerator* gen = path_filter_generator(ovd);
  if (gen == nullptr) return nullptr;
  // However many rules changed since the last question, they cost one rebuild.
  if (map->trie_dirty || !map->trie) {
    map->trie.reset();
    std::vector<uint8_t> blob;
    int rc = TrovePathFilterGeneratorCreateData(gen, &blob);
    if (rc == 0) rc = TrovePathFilterCreateWithData(blob.data(), blob.size(), {}, &map->trie);
    if (rc != 0) {
      // An empty filter would answer "no root, not excluded" for every path.
      OVLOG_ERR("could not build the path trie (%s)\n", std::strerror(-rc));
      map->trie.reset();
      // With no trie kept, the next call tries to build it again.
      return nullptr;
    }
    map->trie_dirty = false;
  }
  return map->trie.get();
}

int query_trie_for_path(ovd_state* ovd, const char* path, TrovePathFilterAnswer* out) {
  const TrovePathFilter* trie = get_path_trie(ovd);
  if (trie == nullptr) {
    OVLOG_ERR("no trie while checking %s\n", path);
    *out = {};
    return -1;
  }
  *out = TrovePathFilterQueryCPath(trie, path);
  return 0;
}

int add_path_rule_to_trie(ovd_state* ovd, uint32_t flags, const char* path) {
  TrovePathFilterGenerator* gen = path_filter_generator(ovd);
  if (gen == nullptr) return -1;
  int rc = for_each_flag_field(flags, [&](uint32_t field) {
    // Set before the call, so that the trie is rebuilt even when only one of two fields went in.
    ovd->paths_map->trie_dirty = true;
    return TrovePathFilterGeneratorAddRuleCPath(gen, field, 1, path);
  });
  if (rc != 0) OVLOG_ERR("could not put path rule 0x%x on \"%s\" into the trie\n", flags, path);
  return rc;
}

int remove_path_rule_from_trie(ovd_state* ovd, uint32_t flags, const char* path) {
  TrovePathFilterGenerator* gen = path_filter_generator(ovd);
  if (gen == nullptr) return -1;
  // The fields come off the rule, rather than being set to 0: a 0 would also override what the
  // rule inherits from an excluded folder above it.
  return for_each_flag_field(flags, [&](uint32_t field) {
    ovd->paths_map->trie_dirty = true;
    return TrovePathFilterGeneratorRemoveRuleCPath(gen, field, path);
  });
}

// ---- The file ----

int load_path_rules(ovd_state* ovd) {
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return -1;
  std::lock_guard<std::mutex> g(map->mutex);
  // From here on, each early return leaves the table empty and still gives 0: a file that is
  // missing or cannot be read counts as having no rules.
  map->rules.clear();
  const std::string file = rules_file_path(ovd);
  const int fd = OV_OPEN(file.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    if (errno != ENOENT)
      OVLOG_ERR("could not open path rules file %s (%s)\n", file.c_str(), std::strerror(errno));
    return 0;
  }
  struct fd_closer {
    int fd;
    ~fd_closer() { ::close(fd); }
  } closer{fd};
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    OVLOG_ERR("failed to stat %s (%s)\n", file.c_str(), std::strerror(errno));
    return 0;
  }
  const long long size = static_cast<long long>(st.st_size);
  // Whole entries only: a file two and a half entries long gives 2, and the rest is ignored with a
  // warning.
  size_t count = static_cast<size_t>(size) / sizeof(path_rule);
  if (static_cast<size_t>(size) % sizeof(path_rule) != 0)
    OVLOG_WARN("suspicious looking size on path rules file: %lld not an even multiple of %ld\n",
               size, static_cast<long>(sizeof(path_rule)));
  if (count > kPathRulesMaxLoaded) {
    OVLOG_WARN("too many path rules! (%d, %lld). Capping it at 1000\n", static_cast<int>(count),
               size);
    // The first entries are kept. Those past the cap also vanish from the file at the next
    // save_path_rules.
    count = kPathRulesMaxLoaded;
  }
  // Filled and checked apart from map->rules, which receives it only once everything has been
  // read.
  std::vector<path_rule> rules;
  try {
    rules.resize(count);
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("could not allocate %ld bytes of memory\n",
              static_cast<long>(count * sizeof(path_rule)));
    return 0;
  }
  const size_t want = count * sizeof(path_rule);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(rules.data()) + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors both end the loop; the comparison of got and want below then
    // drops the whole load, because the unread entries would be zeros.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != want) {
    OVLOG_ERR("failed to read all path rules.\n");
    return 0;
  }
  // The index moves on only past a kept entry. With a bad entry at 1, erasing it moves entry 2
  // down to 1, where the next round checks it. The logged number is therefore a place in the
  // shrunken table, not in the file.
  for (size_t i = 0; i < rules.size();) {
    path_rule& r = rules[i];
    if (!rule_is_valid(r)) {
      OVLOG_ERR("bad path rule on entry %d. ignoring.\n", static_cast<int>(i));
      rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // Bytes from the file need not hold a terminator, and everything after this treats the path as
    // a C string.
    r.path[sizeof r.path - 1] = '\0';
    OVLOG_DEBUG("### loaded path rule: 0x%x / %d / %s\n", r.flags, r.match_kind, r.path);
    if (r.match_kind == kPathRuleAbsolute) add_path_rule_to_trie(ovd, r.flags, r.path);
    ++i;
  }
  map->rules = std::move(rules);
  OVLOG_DEBUG("loaded %d path rules.\n", static_cast<int>(map->rules.size()));
  return 0;
}

// Adding or removing a rule changes memory only; the change outlasts the process once this has
// run.
int save_path_rules(ovd_state* ovd) {
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return -1;
  std::lock_guard<std::mutex> g(map->mutex);
  const std::string file = rules_file_path(ovd);
  // An empty table is stored as no file at all, which load_path_rules reads back as no rules.
  if (map->rules.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      OVLOG_ERR("could not remove path rules file %s (%s)\n", file.c_str(), std::strerror(errno));
      return -1;
    }
    return 0;
  }
  // A temporary file beside it, synced and then renamed over it: the old file stays whole until
  // the new one is complete.
  std::string tmp = file + ".XXXXXX";
  // The X's are replaced in place, so tmp holds the real name needed for the rename and the
  // unlink.
  const int fd = ovd::mkstemp(tmp.data());
  if (fd < 0) {
    OVLOG_ERR("could not open output file %s for path rules (%s).\n", tmp.c_str(),
              std::strerror(errno));
    return -1;
  }
  bool ok = true;
  write_all_or_fail(fd, map->rules.data(), map->rules.size() * sizeof(path_rule), &ok);
  if (!ok) OVLOG_ERR("failed to write all path rules.\n");
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)) {
    OVLOG_ERR("could not sync path rules file %s (%s)\n", tmp.c_str(), std::strerror(errno));
    ok = false;
  }
  // Closed whatever happened before; its own error counts only when nothing failed earlier.
  if (::close(fd) != 0 && ok) {
    OVLOG_ERR("could not close path rules file %s (%s)\n", tmp.c_str(), std::strerror(errno));
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
    OVLOG_ERR("could not rename %s to %s (%s)\n", tmp.c_str(), file.c_str(),
              std::strerror(errno));
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return -1;
  }
  // Syncing the folder makes the rename itself last through a crash. The new file is already in
  // place, so a failure here does not change the result.
  const int dfd = ::open(ovd->data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  OVLOG_DEBUG("saved %d path rules.\n", static_cast<int>(map->rules.size()));
  return 0;
}

// ---- Changing rules ----

int add_path_rule(const path_rule* rule, ovd_state* ovd) {
  path_rule r;
  if (normalise_rule(rule, &r, false) != 0) return -1;
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return -1;
  std::lock_guard<std::mutex> g(map->mutex);
  path_rule* stored = nullptr;
  for (path_rule& have : map->rules) {
    // Kind and path together identify a rule, so adding one again merges its flags:
    // kPathRuleExclude followed by kPathRuleFlag2 leaves one entry with both. Absolute paths were
    // resolved above, so two spellings of one folder meet in the same entry.
    if (have.match_kind == r.match_kind && std::strcmp(have.path, r.path) == 0) {
      have.flags |= r.flags;
      stored = &have;
      break;
    }
  }
  if (stored == nullptr) {
    try {
      if (map->rules.size() == map->rules.capacity())
        map->rules.reserve(map->rules.size() + kRuleTableGrowth);
      map->rules.push_back(r);
    } catch (const std::bad_alloc&) {
      OVLOG_ERR("no memory to grow path rule table to %d entries.\n",
                static_cast<int>(map->rules.size() + kRuleTableGrowth));
      return -1;
    }
    // Taken after the push, since growing the table moves its entries.
    stored = &map->rules.back();
  }
  OVLOG_DEBUG("added path rule: %d / %s\n", stored->flags, stored->path);
  if (stored->match_kind != kPathRuleAbsolute) return 0;
  return add_path_rule_to_trie(ovd, stored->flags, stored->path);
}

int remove_path_rule(const path_rule* rule, ovd_state* ovd) {
  path_rule r;
  if (normalise_rule(rule, &r, true) != 0) return -1;
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(map->mutex);
    auto it = map->rules.begin();
    for (; it != map->rules.end(); ++it)
      if (it->match_kind == r.match_kind && std::strcmp(it->path, r.path) == 0) break;
    if (it == map->rules.end()) {
      OVLOG_DEBUG("did not find rule: %d / %s\n", r.match_kind, r.path);
      return -1;
    }
    // Only the given bits go. An entry that had both flags and loses kPathRuleExclude stays for
    // kPathRuleFlag2; it is erased once no flag is left.
    it->flags &= ~r.flags;
    if (r.match_kind == kPathRuleAbsolute) remove_path_rule_from_trie(ovd, r.flags, r.path);
    if (it->flags == 0) map->rules.erase(it);
  }
  // Outside the block above on purpose: the rescan locks the same mutex and would wait on itself
  // forever. Its result is not passed on, so the removal counts as done even when the rescan
  // fails.
  if (r.match_kind == kPathRuleAbsolute) {
    OVLOG_DEBUG("Rescanning now-included path \"%s\"\n", r.path);
    rescan_no_longer_excluded_path(ovd, r.path);
  }
  OVLOG_DEBUG("removed path rule: %d / %s\n", r.flags, r.path);
  return 0;
}

// ---- Questions ----

int fullpath_is_excluded(const char* path, ovd_state* ovd, uint64_t* root_id,
                         const char** relpath) {
  *root_id = 0;
  // Stays the full path when no root covers it; *root_id is then 0.
  if (relpath != nullptr) *relpath = path;
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr || path == nullptr) {
    OVLOG_ERR("no paths map while checking %s\n", path ? path : "");
    return -1;
  }
  std::lock_guard<std::mutex> g(map->mutex);
  TrovePathFilterAnswer a;
  if (query_trie_for_path(ovd, path, &a) != 0) return -1;
  if (relpath != nullptr && a.rule_id != 0) {
    root_info root;
    if (find_root_info(ovd, a.rule_id, nullptr, &root) != 0) {
      OVLOG_ERR("can't find path for root 0x%016llx\n", ull{a.rule_id});
      return -1;
    }
    const char* rel = get_root_rel_path(root.path.c_str(), path);
    if (rel == nullptr) return -1;
    *relpath = rel;
  }
  *root_id = a.rule_id;
  // The trie has answered for the absolute rules, including those on a folder above the path, so
  // the loop below needs only the substring kinds.
  if (a.value & kExcludedValueBit) return 1;
  for (path_rule& r : map->rules) {
    if ((r.flags & kPathRuleExclude) == 0 || r.match_kind == kPathRuleAbsolute ||
        r.match_kind == kPathRuleBogus)
      continue;
    if (r.match_kind < kPathRuleSubstring || r.match_kind > kPathRuleComponentEnd) {
      OVLOG_ERR("bogus looking path match type: %d (%s)\n", r.match_kind, r.path);
      // Marked in the table itself, hence the loop by reference, so that the error is logged once
      // and later questions skip the entry.
      r.match_kind = kPathRuleBogus;
      continue;
    }
    if (substring_rule_matches(r, path)) {
      OVLOG_DEBUG("exclusion rule %d (%s) matched %s\n", r.match_kind, r.path, path);
      return 1;
    }
  }
  return 0;
}

// Exact, case-sensitive comparison; an unknown or null name gives 0.
int special_file_name_flags(const char* name) {
  if (name == nullptr) return 0;
  for (const special_name* s = kSpecialNames; s->name != nullptr; ++s)
    if (std::strcmp(s->name, name) == 0) return s->flags;
  return 0;
}

// Scans the parent folder rather than the path itself, as the scan starts from an item the db
// already has and an excluded path may have none.
int rescan_no_longer_excluded_path(ovd_state* ovd, const char* path) {
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return -1;
  root_info root;
  {
    // Held only while the root is looked up and copied into root; the database lookup and the scan
    // run without it, so they do not hold up other questions about paths.
    std::lock_guard<std::mutex> g(map->mutex);
    TrovePathFilterAnswer a;
    if (query_trie_for_path(ovd, path, &a) != 0) {
      OVLOG_ERR("couldn't query trie for path \"%s\"\n", path);
      return -1;
    }
    // Outside every root there is nothing to rescan, which counts as success.
    if (a.rule_id == 0) {
      OVLOG_DEBUG("No root found for path \"%s\n", path);
      return 0;
    }
    if (find_root_info(ovd, a.rule_id, nullptr, &root) != 0) {
      OVLOG_ERR("could not get root info for root ID 0x%016llx\n", ull{a.rule_id});
      return -1;
    }
  }
  std::string parent(path);
  const size_t slash = parent.find_last_of('/');
  // "/a/b/c" has its last slash at 4 and becomes "/a/b"; "/a" has it at 0 and keeps one character,
  // "/".
  parent.resize(slash == std::string::npos || slash == 0 ? 1 : slash);
  const char* rel = get_root_rel_path(root.path.c_str(), parent.c_str());
  if (rel == nullptr) return -1;
  OVLOG_DEBUG("looking for item in root 0x%016llx with relpath \"%s\"\n", ull{root.root_id}, rel);
  item_info parent_item{};
  // Frees the fields the lookup put into parent_item on every way out, failures included.
  struct fields_freer {
    item_info* ii;
    ~fields_freer() { free_item_info_fields(ii); }
  } freer{&parent_item};
  if (iidb_get_item_for_path(&parent_item, ovd, root.root_id, rel, 0) != 0) {
    OVLOG_ERR("Failed to get item for parent root-relative path \"%s\"\n", rel);
    return -1;
  }
  OVLOG_DEBUG("Rescanning dir \"%s\" with parent item 0x%016llx in root at path \"%s\"\n",
              parent.c_str(), ull{parent_item.item_id}, root.path.c_str());
  if (paths_map_current_services().scan_dir(ovd, &root, &parent_item, parent.c_str(), nullptr, 0,
                                            nullptr, nullptr) != 0) {
    OVLOG_ERR("scan_dir for path \"%s\" failed.\n", parent.c_str());
    return -1;
  }
  return 0;
}

}  // namespace ovd
