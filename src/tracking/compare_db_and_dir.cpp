/*
 * Brings the item database in line with what is on disk at one path, starting from a file-system
 * event or from a scan of a whole root. fsevent resolves the event's path to a parent item and
 * calls scan_dir, which snapshots the folder (or the single file), loads the matching db rows and
 * hands both lists to compare_db_and_dir. The comparison runs three passes in a fixed order:
 * entries whose name has a row, rows left over that were renamed or are gone, and entries that no
 * row accounted for. The kStateScanned bit on both lists tells a later pass which records are
 * settled. Folders that need a closer look are scanned by calling scan_dir again from inside the
 * passes, and most work on packages is put off until the flags say that a coordinated read is
 * under way.
 */
#include "tracking/compare_db_and_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/iidb_remap.h"
#include "itemdb/item.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/metadata_blob.h"
#include "port/ovd_dirent.h"
#include "port/ovd_files.h"
#include "port/wall_clock.h"
#include "sync/id_counters.h"
#include "sync/kill.h"
#include "sync/quota.h"
#include "tracking/checksum.h"
#include "tracking/coordinated_io.h"
#include "tracking/fsevents.h"
#include "tracking/fsinfo.h"
#include "tracking/item_lock.h"
#include "tracking/path_rules.h"
#include "tracking/roots.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// ---- Services ----

scan_services g_services = scan_default_services();

// Wall-clock milliseconds of the last event that changed something. There is one value for the
// process, whichever ovd_state is passed to last_local_event_time, and 0 means that no event has
// changed anything yet.
std::atomic<int64_t> g_last_local_event_time{0};

// ---- Small helpers ----

bool scan_debug_on() {
  // Asked before the log calls that format whole records or masks, so that a scan at a lower log
  // level skips that formatting for each entry.
  return omnivel::gLogLevels[omnivel::kLogFacilityDiag].load() >= omnivel::kLogDebug;
}

bool is_dir(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeDir; }
bool is_regular(const item_info* ii) { return (ii->mode & kModeTypeMask) == kModeRegular; }
// True when at least one of the bits is set, not when all are: has(o, kStateFault |
// kStatePendingFault) asks for either.
bool has(const item_info* ii, uint64_t bits) { return (ii->state & bits) != 0; }

std::string fields_text(uint64_t mask) {
  char buf[512];
  describe_item_fields(buf, sizeof buf, mask);
  return buf;
}
std::string state_text(uint64_t state) {
  char buf[1024];
  describe_item_state(buf, sizeof buf, state);
  return buf;
}
std::string flags_text(uint32_t flags) {
  char buf[256];
  describe_scan_flags(buf, sizeof buf, flags);
  return buf;
}
std::string item_text(const item_info* ii) {
  char buf[2048];
  describe_item_info(buf, sizeof buf, ii);
  return buf;
}

// Decodes each sequence and checks the value, since a correct bit pattern alone is not enough. The
// terminating NUL is not a continuation byte, so a sequence cut short by the end of the string
// fails there and nothing behind it is read.
bool valid_utf8(const unsigned char* s) {
  while (*s != 0) {
    unsigned c = *s;
    int extra;
    unsigned min;
    if (c < 0x80) {
      ++s;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      // min is the smallest value that needs a sequence of this length; a decoded value below it
      // is an overlong form.
      min = 0x80;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
      c &= 0x07;
    } else {
      return false;
    }
    ++s;
    for (int i = 0; i < extra; ++i, ++s) {
      if ((*s & 0xC0) != 0x80) return false;
      c = (c << 6) | (*s & 0x3F);
    }
    // The bytes C0 AF decode to 0x2F, below the two-byte minimum 0x80, so this second spelling of
    // a slash is refused. ED A0 80 decodes to 0xD800 and is refused as a surrogate.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

// "%s/%s" of dir and name, false (logged) when it does not fit a path.
bool join_path(const char* dir, const char* name, std::string* out) {
  const size_t dl = std::strlen(dir);
  const size_t nl = std::strlen(name);
  // Counts one byte for the slash and one for the NUL: a folder of 10 bytes and a name of 5 need
  // 17. A result of exactly OVD_PATH_MAX still fits.
  if (dl + 1 + nl + 1 > OVD_PATH_MAX) {
    OVLOG_NOTICE("path too long, skipping: \"%s/%s\"\n", dir, name);
    return false;
  }
  out->assign(dir, dl);
  out->push_back('/');
  out->append(name, nl);
  return true;
}

// For arrays that were allocated in this code. The rows of a folder come from
// get_children_of_parent_id and go back through free_item_list instead.
void free_entries(item_info* list, uint32_t count) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) free_item_info_fields(&list[i]);
  std::free(list);
}

// A descriptor closed when it goes (or at reset).
struct unique_fd {
  int fd = -1;
  unique_fd() = default;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A record that frees its fields (and so its item lock) when it goes.
struct scoped_item {
  item_info ii{};
  scoped_item() = default;
  scoped_item(const scoped_item&) = delete;
  scoped_item& operator=(const scoped_item&) = delete;
  ~scoped_item() { free_item_info_fields(&ii); }
  // The record must be blank again after its fields are freed, because the destructor frees them
  // once more and a caller may reuse the record as the key of another lookup.
  void reset() {
    free_item_info_fields(&ii);
    std::memset(&ii, 0, sizeof ii);
  }
};

// The name two records are matched by. A root whose local name is an absolute folder path
// ("/a/R/") is known by its last component ("R").
std::string match_name(const item_info* ii) {
  if (has(ii, kStateRootDir) && ii->local_filename != nullptr && ii->local_filename[0] == '/') {
    std::string s = ii->local_filename;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // For "/a/R/" the loop leaves "/a/R", the last slash is at index 2 and the result is "R". A
    // bare "/" keeps its one slash and gives an empty name.
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
  }
  return item_display_name(ii);
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The package an item belongs to for a coordinated read: itself as a package root, its package
// root inside one.
uint64_t package_of(const item_info* ii) {
  if (has(ii, kStatePkgRoot)) return ii->item_id;
  if (has(ii, kStateInPkg)) return ii->pkg_root_id;
  return 0;
}

// The bit is raised just for the length of the notification and is cleared before the callers
// write the record, so these calls do not carry it into the db.
void note_moved(ovd_state* ovd, item_info* ii) {
  ii->state |= kStateMoved;
  note_item_status_change(ovd, ii, 0);
  ii->state &= ~kStateMoved;
}

// Only a definite "nothing is there" after a failed refresh means the file is gone.
bool refresh_failure_is_gone(int err) { return err == ENOENT || err == ENOTDIR; }

// ---- The comparison ----

struct compare_ctx {
  ovd_state* ovd;
  const root_info* root;
  const char* dirname;
  // Changes during the comparison: pass1_entry can turn kScanInheritedFields on or off, which
  // affects the entries after it and the sub-folder scans started later.
  uint32_t flags;
  item_info* parent;
  // The package that the folder is in or is the root of; 0 outside packages.
  uint64_t pkg;
  scan_counters* counters;
  quota_delta* qd;
  // Sorted by display name, which db_by_name's binary search needs. Pass 2 renames records in
  // place and may break that order, so the search belongs to pass 1.
  item_info* db;
  uint32_t db_count;
  // Sorted by file id, as build_item_info_table_from_dir leaves them; entry_by_file_id depends on
  // it.
  item_info* entries;
  uint32_t entry_count;

  bool file_level() const { return (flags & kScanFileLevel) != 0; }
  bool coordinated() const { return (flags & kScanHasCoordination) != 0; }

  // The path of a record of this folder; false (logged) when it does not fit.
  bool path_of(const item_info* ii, std::string* out) const {
    // In a file-level scan dirname is already the full path of the item, so nothing is joined.
    if (file_level()) {
      *out = dirname;
      return true;
    }
    return join_path(dirname, item_display_name(ii), out);
  }
  // The item's path, when it has one and can be read now; else false (a busy item is logged
  // with its pass's prefix).
  bool readable_path_of(const item_info* ii, const char* pass, std::string* out) const {
    if (!path_of(ii, out)) return false;
    if (!path_is_unreadable(out->c_str())) return true;
    OVLOG_DEBUG("%sskipping over busy item: %s\n", pass, out->c_str());
    return false;
  }

  // A killed package root adds to both package counters, whereas assign_change_id counts a changed
  // root in pkg_root_changes alone. Null counters mean that the caller does not count.
  void count_kill(const item_info* ii) const {
    if (counters == nullptr) return;
    ++counters->changes;
    if (has(ii, kStatePkgRoot)) {
      ++counters->pkg_root_changes;
      ++counters->inner_changes;
    } else if (has(ii, kStateInPkg)) {
      ++counters->inner_changes;
    }
  }

  // A failed kill is logged and counted all the same, so that one item does not stop the pass.
  void kill(item_info* ii, uint32_t kill_flags) const {
    if (g_services.kill_item_and_descendants(ovd, ii, kill_flags, qd) != 0)
      OVLOG_ERR("failed to kill item 0x%016llx\n", ull{ii->item_id});
    count_kill(ii);
  }

  void schedule_read(uint64_t pkg_id, const std::string& path, uint32_t f) const {
    if (g_services.schedule_fsevent_in_coordinated_read(ovd, pkg_id, root, path.c_str(), f, 0) != 0)
      OVLOG_ERR("failed to schedule a coordinated read of pkg 0x%016llx at \"%s\"\n",
                ull{pkg_id}, path.c_str());
  }

  // Scans a sub-folder whose item is dir.
  void scan_sub(item_info* dir, const std::string& path, uint32_t f) const {
    // No relpath is passed, which scan_dir accepts only for a folder scan, so each caller strips
    // kScanFileLevel from the flags first.
    scan_dir(ovd, root, dir, path.c_str(), nullptr, f, counters, qd);
  }

  // The change id is assigned first, because that adds kFieldChangeId to the mask that is then
  // written. The mask is a copy, so the caller's stays as it was. kStateUpdated is on the record
  // only while the db layer writes it.
  void final_write(item_info* ii, uint64_t mask) const {
    assign_change_id(&mask, ii, counters, ovd);
    ii->state |= kStateUpdated;
    if (iidb_update_item(ovd, ii, mask, 0) != 0)
      OVLOG_ERR("failed to update item 0x%016llx\n", ull{ii->item_id});
    ii->state &= ~kStateUpdated;
  }

  // Package roots and members leave the last valid change id alone here; an item outside a package
  // moves it.
  void advance_unless_pkg(const item_info* ii) const {
    if (!has(ii, kStatePkgRoot | kStateInPkg)) set_last_valid_change_id(ovd, *ii);
  }

  item_info* db_by_name(const char* name) const {
    // The list is sorted by display name; among equal names a live row wins.
    item_info* end = db + db_count;
    item_info* it = std::lower_bound(db, end, name, [](const item_info& a, const char* n) {
      return std::strcmp(item_display_name(&a), n) < 0;
    });
    // A dead row is returned only when no live one has the name. pass1_entry settles such a row
    // but leaves the entry open, so that pass 3 can revive the item.
    item_info* found = nullptr;
    for (; it != end && std::strcmp(item_display_name(it), name) == 0; ++it) {
      if (found == nullptr) found = it;
      if (!has(it, kStateDead)) return it;
    }
    return found;
  }

  // Several entries share a file id when a file has more than one hard link. The entry with the
  // row's own name is preferred, then one that no row has claimed, then the first. Getting back a
  // claimed entry tells pass2_item that the file is already accounted for.
  item_info* entry_by_file_id(const item_info* j) const {
    item_info* end = entries + entry_count;
    item_info* it = std::lower_bound(entries, end, j->file_id,
                                     [](const item_info& a, uint64_t f) { return a.file_id < f; });
    item_info* first = nullptr;
    item_info* unscanned = nullptr;
    const std::string jname = match_name(j);
    for (; it != end && it->file_id == j->file_id; ++it) {
      // File ids are reused by the file system, so an equal id with a different birth time is
      // another file and is passed over.
      if (!same_file_identity(it, j)) continue;
      if (first == nullptr) first = it;
      if (jname == it->filename) return it;
      if (unscanned == nullptr && !has(it, kStateScanned)) unscanned = it;
    }
    return unscanned != nullptr ? unscanned : first;
  }

  // A linear search, because the entries are ordered by file id and not by name.
  bool entry_named(const std::string& name) const {
    for (uint32_t i = 0; i < entry_count; ++i)
      if (entries[i].filename != nullptr && name == entries[i].filename) return true;
    return false;
  }

  void pass1();
  void pass1_entry(item_info* d);
  void pass2();
  void pass2_item(item_info* j);
  void pass3();
  void pass3_entry(item_info* d);
};

// Settles a pair: pass 2 then skips the row and pass 3 skips the entry.
void mark_both(item_info* a, item_info* b) {
  a->state |= kStateScanned;
  b->state |= kStateScanned;
}

// The differences that count as a change of the file itself. With none of these in the mask, pass
// 1 leaves the pair alone unless something else marked it as changed.
constexpr uint64_t kContentFields = kFieldFileId | kFieldSize | kFieldFilename |
                                    kFieldLocalFilename | kFieldChecksum | kFieldModTime |
                                    kFieldMode;

void compare_ctx::pass1() {
  for (uint32_t i = 0; i < entry_count; ++i) {
    item_info* d = &entries[i];
    // Each entry starts unsettled. One without a name is skipped here, and pass 3 skips it as
    // well.
    d->state &= ~kStateScanned;
    if (d->filename == nullptr) {
      OVLOG_ERR("strange - dir_items[%d] has null filename (item-id 0x%016llx file-id 0x%llx)\n",
                static_cast<int>(i), ull{d->item_id}, ull{d->file_id});
      continue;
    }
    pass1_entry(d);
  }
}

void compare_ctx::pass1_entry(item_info* d) {
  item_info* o = db_by_name(d->filename);
  if (o == nullptr) return;
  // Only the row is settled, not the entry. Pass 2 therefore leaves the dead row alone, and pass 3
  // finds it again by parent and name and can bring the item back under its old id.
  if (has(o, kStateDead)) {
    o->state |= kStateScanned;
    return;
  }
  if (has(o, kStateIgnored)) {
    mark_both(d, o);
    OVLOG_DEBUG("ignoring 0x%016llx\n", ull{o->item_id});
    return;
  }
  uint64_t mask = early_diffed_fields(d, o);
  bool changed = false;
  bool needs_update = false;

  // An event on a file that still has its data calls off the pending drop. Setting changed keeps
  // the pair from leaving at the exit for "nothing differs", where the cleared bits would not be
  // written.
  if (!has(o, kStateFault | kStateDead) && has(o, kStatePendingDelete) &&
      has(o, kStateDataDropped)) {
    OVLOG_DEBUG("received an fsevent on item 0x%016llx while pending dropping data.  Turning "
                "off drop data",
                ull{o->item_id});
    o->state &= ~(kStatePendingDelete | kStateDataDropped);
    mask |= kFieldState;
    changed = true;
  }
  if (d->parent_id != o->parent_id) {
    OVLOG_DEBUG("parent-id changed on 0x%016llx (%s)\n", ull{o->item_id}, d->filename);
    // Makes the block below work out again what the item takes from its parent, even if the scan
    // did not ask for that.
    flags |= kScanInheritedFields;
    changed = true;
  }
  if (flags & kScanInheritedFields) {
    const uint64_t before = mask;
    set_inherited_fields(o, parent, &mask);
    // Only bits that set_inherited_fields has just added count. An item found to agree with the
    // parent turns the flag off for the entries after it and for later sub-folder scans, until a
    // changed parent id sets it again.
    const uint64_t gained = mask & ~before & (kFieldMemberships | kFieldRootId);
    if (gained == 0) {
      flags &= ~kScanInheritedFields;
    } else {
      // Inherited changes are written at once under a change id of their own and then taken out of
      // the mask, so the rest of the method sees only the differences of the file itself.
      uint64_t write = gained;
      assign_change_id(&write, o, counters, ovd);
      OVLOG_DEBUG("memberships changed for item 0x%016llx, bumping change-id to 0x%016llx\n",
                  ull{o->item_id}, ull{o->change_id});
      if (iidb_update_item(ovd, o, write, 0) != 0)
        OVLOG_ERR("failed to update item 0x%016llx\n", ull{o->item_id});
      advance_unless_pkg(o);
      mask &= ~(kFieldMemberships | kFieldRootId | kFieldChangeId);
    }
  }

  std::string path;
  // A path that is too long or cannot be read now settles the pair untouched. Without the marks
  // pass 2 could take the row for deleted and pass 3 could take the entry for new.
  if (!readable_path_of(o, "", &path)) {
    mark_both(d, o);
    return;
  }
  // The XOR leaves the bit set only where state and stored_state disagree on it, which means that
  // the flag has flipped and must be written.
  if ((o->state ^ o->stored_state) & kStateHiddenExt) {
    mask |= kFieldState;
    needs_update = changed = true;
  }
  // Putting the file id into the mask does more than have it written: the test at the end of the
  // method then starts a deep scan of the folder. That is why the ordinary descent further down
  // leaves out data-dropped folders.
  if (is_dir(o) && has(o, kStateDataDropped)) {
    OVLOG_DEBUG("encountered dir 0x%016llx which was marked data-dropped.\n", ull{o->item_id});
    mask |= kFieldState | kFieldFileId;
    changed = true;
  }
  if (d->parent_id != o->parent_id) {
    OVLOG_DEBUG("parent-id changed on 0x%016llx (%s)\n", ull{o->item_id}, d->filename);
    if (file_level()) {
      o->parent_id = d->parent_id;
      mask |= kFieldParentId;
      changed = true;
    }
  }

  // Early exits.
  if (has(o, kStateWasFault) && !(mask & (kFieldChecksum | kFieldFileId))) {
    OVLOG_DEBUG("item 0x%016llx at '%s' had the was-fault flag, marking as scanned immediately\n",
                ull{o->item_id}, path.c_str());
    mark_both(d, o);
    return;
  }
  if (!(mask & kContentFields)) {
    // A metadata event may show no difference in the snapshot. It is taken as a change here, and
    // update_item_fsinfo finds out later what really differs.
    if (!has(o, kStateFault | kStatePendingFault) && (flags & kScanMetadataMod)) {
      needs_update = changed = true;
    } else if (!changed) {
      mark_both(d, o);
      // An unchanged folder is still entered when the scan is deep or when inherited fields have
      // to reach the items below it.
      if ((flags & (kScanDeepScan | kScanInheritedFields)) && is_dir(o)) {
        OVLOG_DEBUG("iterating new dir: %s\n", path.c_str());
        scan_sub(o, path, flags & ~kScanFileLevel);
      }
      return;
    }
  }

  // Another db item holding this file's id: a stale row of a name that is gone, or ignored.
  if (d->file_id != 0) {
    for (uint32_t k = 0; k < db_count; ++k) {
      item_info* j = &db[k];
      if (j == o || !same_file_identity(j, d)) continue;
      if (!has(j, kStateScanned)) {
        if (has(j, kStateIgnored)) {
          j->state |= kStateScanned;
          OVLOG_DEBUG("ignoring 0x%016llx / 0x%016llx\n", ull{o->item_id}, ull{j->item_id});
          mark_both(d, o);
          return;
        }
        // The other row is killed only if its name is missing from the snapshot. With two hard
        // links a and b both names are still listed, so both rows live on. Once the first other
        // holder of the file has been looked at, the loop ends.
        if (!entry_named(match_name(j))) {
          OVLOG_DEBUG("marking item 0x%016llx dead\n", ull{j->item_id});
          kill(j, kKillFromEvent);
          j->state |= kStateScanned;
        }
      }
      break;
    }
  }

  if ((flags & (kScanDeepScan | kScanInheritedFields)) && is_dir(o) &&
      !has(o, kStateDataDropped)) {
    OVLOG_DEBUG("iterating new dir: '%s'\n", path.c_str());
    scan_sub(o, path, flags & ~kScanFileLevel);
  }

  // A folder's own changes are its synced attributes, or for a package its times.
  if (!changed && is_dir(o) && !has(o, kStateDead) && d->mode == o->mode &&
      (o->file_id == 0 || same_file_identity(o, d))) {
    // Only a result above zero counts as metadata being present.
    const bool present = file_has_metadata(path.c_str()) > 0;
    const bool meta = has(o, kStateMeta);
    if (present && !meta) {
      OVLOG_DEBUG("item 0x%016llx at '%s' now has metadata\n", ull{o->item_id}, path.c_str());
    } else if (present && meta && (flags & kScanMetadataMod)) {
      OVLOG_DEBUG("got a metadata update for dir 0x%016llx\n", ull{o->item_id});
    } else if (!present && meta) {
      OVLOG_DEBUG("item 0x%016llx at '%s' no longer has metadata\n", ull{o->item_id},
                  path.c_str());
    } else if (has(o, kStatePkgRoot) && !has(o, kStateWeakPkg) && coordinated()) {
      OVLOG_DEBUG("pkg root mtime change on 0x%016llx (mtime is now %lld and was %lld)\n",
                  ull{o->item_id}, static_cast<long long>(d->mtime),
                  static_cast<long long>(o->mtime));
    } else if (has(o, kStateInPkg) && !has(o, kStateWeakPkg)) {
      // A member folder of a package: its time is part of the package.
    } else {
      mark_both(d, o);
      return;
    }
  }

  // The row had no file id and no other content field differs, so the id and birth time are simply
  // learned. No change id is assigned, because the item itself did not change. Pass 3 leaves a row
  // in this condition when it finds that an item's file was replaced.
  if ((mask & (kFieldFileId | kFieldSize | kFieldChecksum | kFieldModTime | kFieldMode)) ==
          kFieldFileId &&
      o->file_id == 0 && !has(o, kStateDataDropped)) {
    o->file_id = d->file_id;
    o->btime_ns = d->btime_ns;
    OVLOG_DEBUG("file-id only change to 0x%016llx\n", ull{o->item_id});
    if (iidb_update_item(ovd, o, kFieldFileId, 0) != 0)
      OVLOG_ERR("failed to update item 0x%016llx\n", ull{o->item_id});
    mark_both(d, o);
    return;
  }

  // If it is the same file, the event comes from the placeholder being filled and is ignored,
  // unless the item was also renamed or moved. If it is another file, something replaced the
  // placeholder, so the fault and transfer bits are cleared and the new file is handled as local
  // content.
  if (has(o, kStateFault | kStatePendingFault)) {
    if (same_file_identity(o, d)) {
      if (mask & (kFieldFilename | kFieldParentId)) {
        OVLOG_DEBUG("0x%016llx is a fault but was renamed.\n", ull{o->item_id});
      } else {
        OVLOG_DEBUG("ignoring fsevent on 0x%016llx because it's a fault being satisfied.\n",
                    ull{o->item_id});
        mark_both(d, o);
        return;
      }
    } else {
      OVLOG_DEBUG("item 0x%016llx is a fault but its file-id changed from %lld to %lld\n",
                  ull{o->item_id}, static_cast<long long>(o->file_id),
                  static_cast<long long>(d->file_id));
      OVLOG_DEBUG("turning off the fault and transfer bits for 0x%016llx\n", ull{o->item_id});
      o->state &= ~(kStatePendingFault | kStateFault | kStateWasFault | kStateDataDropped |
                    kStateInFtr | kStateBlockFtr | kStateNeedsFtr | kStateFailedFtr |
                    kStateForceFetch);
      mask |= kFieldState;
    }
  }

  // Such a row describes content that is not in its place in the folder yet, while the event is
  // about what is there now. The block either notes a local edit for later and stops, or goes on
  // with the refreshed record.
  if (has(o, kStateNotLiveYet | kStateShadowed) && !has(o, kStateFault | kStatePendingFault) &&
      !has(o, kStatePendingDelete)) {
    bool refreshed = false;
    if (has(o, kStateShadowed) && o->lock != nullptr) {
      OVLOG_DEBUG("need to refresh from the non-shadowed item for 0x%016llx\n", ull{o->item_id});
      // Letting go of the lock makes the next test true, so that the row is fetched again under a
      // new lock.
      release_item_lock(o);
    }
    // A record without an item lock may be out of date, so the row is read again with the lock
    // taken. Its fields change owner by plain struct copy, which is why fresh is freed only on the
    // failing path.
    if (o->lock == nullptr) {
      item_info fresh{};
      fresh.item_id = o->item_id;
      if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &fresh,
                        IIDB_KEEP_LIVE_ROW | IIDB_WITH_DEAD | IIDB_TAKE_ITEM_LOCK) != 0) {
        OVLOG_ERR("failed to refresh item 0x%016llx\n", ull{o->item_id});
        free_item_info_fields(&fresh);
        mark_both(d, o);
        return;
      }
      free_item_info_fields(o);
      *o = fresh;
      refreshed = true;
    }
    if (has(o, kStateDataDropped)) {
      OVLOG_DEBUG("got an event for 0x%016llx that had its data dropped locally\n",
                  ull{o->item_id});
      o->state &= ~(kStateNotLiveYet | kStateNeedsFtr | kStateDataDropped);
      mask |= kFieldState;
    } else if (has(o, kStateNotLiveYet | kStateShadowed | kStatePendingRename) &&
               !has(o, kStateFault | kStatePendingFault) &&
               !has(o, kStatePendingDelete | kStateDataDropped) &&
               !(has(o, kStateInPkg) && !has(o, kStateWeakPkg))) {
      // The first edit sets the bit in the db and queues a coordinated read. Later events find the
      // bit set and queue nothing, so a burst of saves leads to one read.
      if (!has(o, kStateHasLocalEdit)) {
        OVLOG_DEBUG("marking 0x%016llx with 'has-local-edit'; will process fsevent when file is "
                    "unshadowed\n",
                    ull{o->item_id});
        o->state |= kStateHasLocalEdit;
        if (iidb_update_item(ovd, o, kFieldState, 0) != 0)
          OVLOG_ERR("failed to update item 0x%016llx\n", ull{o->item_id});
        schedule_read(package_of(o), path, flags);
      } else {
        OVLOG_DEBUG("ignoring redundant local-edit for 0x%016llx\n", ull{o->item_id});
      }
      // Only a lock taken by the refresh above is released here. One that came with the row stays
      // with it and is released when scan_dir frees the row.
      if (refreshed) release_item_lock(o);
      mark_both(d, o);
      return;
    } else if (refreshed) {
      release_item_lock(o);
    }
  }

  if (scan_debug_on()) {
    OVLOG_DEBUG("item before fsevent %s\n", item_text(o).c_str());
    OVLOG_DEBUG("item after fsevent  %s\n", item_text(d).c_str());
  }

  int weak = 0;
  // The children go first, while the record still says that it is a folder; the new mode is copied
  // further down. The package bits are then cleared according to the item's name, because a file
  // cannot be a package root.
  if (is_dir(o) && !is_dir(d)) {
    OVLOG_ERR("old item-id 0x%016llx changed from a directory to a file!  need to delete all "
              "children.\n",
              ull{o->item_id});
    const uint32_t kf = (has(o, kStatePkgRoot) && !coordinated()) ? kKillFromEvent : 0;
    if (g_services.kill_children_of_dir(o, ovd, kf, qd) != 0)
      OVLOG_ERR("failed to kill the children of 0x%016llx\n", ull{o->item_id});
    if (is_package_name(o->filename, &weak)) {
      o->state &= ~(kStatePkgRoot | (weak ? kStateWeakPkg : 0));
      mask |= kFieldState;
      OVLOG_DEBUG("cleared pkg-root bit on 0x%016llx\n", ull{o->item_id});
      if (counters != nullptr) {
        ++counters->pkg_root_changes;
        ++counters->inner_changes;
      }
    }
  } else if (!is_dir(o) && is_dir(d)) {
    // The opposite change: the ftr entry belonged to a file, so it is deleted, and a folder with a
    // package name gains the package bits.
    OVLOG_WARN("item 0x%016llx transmogrified into a dir.  updating the ftr db.\n",
               ull{o->item_id});
    g_services.ftr_del(ovd->ftr_engine, o->item_id);
    if (is_package_name(o->filename, &weak)) {
      o->state |= kStatePkgRoot | (weak ? kStateWeakPkg : 0);
      mask |= kFieldState;
      OVLOG_DEBUG("set pkg-root bit on 0x%016llx\n", ull{o->item_id});
    }
  }

  // The size is deliberately not copied along. update_item_fsinfo, which also gets the quota
  // delta, still sees the old one and can tell the difference.
  o->file_id = d->file_id;
  o->btime_ns = d->btime_ns;
  o->mtime = d->mtime;
  o->mode = d->mode;

  bool revived = false;
  // Dead rows left at the top of the method, so a record gets here dead when the refresh under the
  // lock brought back a row that had died in the meantime.
  if (has(o, kStateDead)) {
    OVLOG_DEBUG("**** item-id 0x%016llx was marked dead (%s)\n", ull{o->item_id},
                item_display_name(o));
    if (has(o, kStateShadowed)) {
      o->state &= ~kStateShadowed;
      delete_item(ovd, o->item_id, 1, 0);
    }
    const auto size = static_cast<int64_t>(o->size);
    g_services.track_file_change(ovd, o, size, 0, size);
    // A revival keeps only the bits in kRevivalStateMask, which drops the dead bit and leftover
    // transfer states. revived also forces a deep scan below if the item is a folder.
    o->state &= kRevivalStateMask;
    mask |= kFieldState;
    revived = true;
  }

  // The id the row holds now is passed in, so that the shared data is counted only when the item
  // starts to share it.
  const uint64_t h = hardlink_id_for_file_id(d, ovd, o->item_id, o->pkg_root_id, root->root_id,
                                             o->hardlink_id, qd);
  if (h != o->hardlink_id) {
    o->hardlink_id = h;
    mask |= kFieldHardlinkId;
  }

  o->state |= kStateScanned;
  // The path is built again because the refresh above may have replaced the record and its name.
  path_of(o, &path);
  // A failure is taken to mean that the file vanished after the snapshot. Nothing is written, so
  // the row stays as it is for the event that follows.
  if (update_item_fsinfo(ovd, o, &mask, qd, path.c_str(), nullptr) != 0) {
    OVLOG_DEBUG("ignoring fsevent on 0x%016llx because it's gone; another fsevent is pending\n",
                ull{o->item_id});
    mark_both(d, o);
    return;
  }
  // The mask is passed by pointer, so what it holds after the refresh decides: if it is empty,
  // there is neither a write nor a new change id.
  if (mask == 0) {
    OVLOG_DEBUG("ignoring fsevent on 0x%016llx because nothing changed after all\n",
                ull{o->item_id});
    mark_both(d, o);
    return;
  }
  // The main row may be in transfer without this shadow row showing it. The bit is copied over so
  // that the state written next agrees with the main row.
  if (has(o, kStateShadowed)) {
    uint64_t main_state = 0;
    if (get_state_of_main_item(o, &main_state, nullptr, ovd) == 0 &&
        (main_state & kStateInFtr)) {
      OVLOG_DEBUG("picking up state bits from main item w/state: 0x%llx\n", ull{main_state});
      o->state |= kStateInFtr;
    }
  }
  if (has(o, kStatePkgRoot) && !coordinated()) {
    OVLOG_DEBUG("NOT updating pkg-root 0x%016llx until we get a coordinated read.\n",
                ull{o->item_id});
  } else {
    final_write(o, mask);
  }
  // An item outside a package always moves the last valid change id here. A package item does so
  // only for a file-level event that was flagged as needing an update, and only while no package
  // transaction is pending.
  if ((file_level() && needs_update && ovd->pending_pkg_txn_count.load() == 0) ||
      !has(o, kStatePkgRoot | kStateInPkg))
    set_last_valid_change_id(ovd, *o);
  // A folder that was revived or has another file id may hold contents the db does not know, so it
  // is scanned deep even if the caller did not ask for that.
  if (is_dir(o) && (revived || ((mask & kFieldFileId) && o->file_id != 0))) {
    OVLOG_DEBUG("iterating new dir: %s\n", path.c_str());
    scan_sub(o, path, (flags & ~kScanFileLevel) | kScanDeepScan);
  }
  d->state |= kStateScanned;
}

void compare_ctx::pass2() {
  for (uint32_t k = 0; k < db_count; ++k) pass2_item(&db[k]);
}

void compare_ctx::pass2_item(item_info* j) {
  // Comes before the test for settled rows on purpose: the rows that pass 1 let through because of
  // this bit are settled by now and must lose it too.
  if (has(j, kStateWasFault)) {
    OVLOG_DEBUG("item 0x%016llx had the was-fault flag, clearing it\n", ull{j->item_id});
    j->state &= ~kStateWasFault;
    iidb_update_item_state(ovd, j->item_id, kStateWasFault, 0, 0);
  }
  if (has(j, kStateScanned)) return;
  if (has(j, kStateIgnored)) {
    j->state |= kStateScanned;
    OVLOG_DEBUG("ignoring 0x%016llx\n", ull{j->item_id});
    return;
  }
  // While a coordinated write is pending, a file that is missing or different may be the work of
  // that write, so the row is left alone unless the caller asked to disregard pending writes.
  if (!(flags & kScanIgnorePendingWrites) &&
      g_services.pending_coordinated_io_kind(ovd, j->item_id) != 0) {
    OVLOG_DEBUG("item 0x%016llx has a pending coordinated write so ignoring the local fsevent.\n",
                ull{j->item_id});
    j->state |= kStateScanned;
    return;
  }

  // A file id of 0 means that no file is known for the row, so there is nothing to look up and the
  // row goes to the part for missing files.
  item_info* d = j->file_id != 0 ? entry_by_file_id(j) : nullptr;
  if (d != nullptr && d->parent_id == j->parent_id) {
    // Another row has already claimed this entry, so this row is neither renamed nor killed.
    if (has(d, kStateScanned)) return;
    uint64_t mask = early_diffed_fields(d, j);
    bool needs_update = false;
    const uint64_t h = hardlink_id_for_file_id(d, ovd, j->item_id, j->pkg_root_id,
                                               root->root_id, j->hardlink_id, qd);
    if (h != j->hardlink_id) {
      j->hardlink_id = h;
      mask |= kFieldHardlinkId;
      needs_update = true;
    }
    std::string path;
    if (!readable_path_of(d, "2nd pass: ", &path)) {
      mark_both(d, j);
      return;
    }
    if ((j->state ^ j->stored_state) & kStateHiddenExt) {
      mask |= kFieldState;
      needs_update = true;
    }
    const std::string old_name = match_name(j);
    uint8_t old_checksum[sizeof j->checksum];
    // update_item_fsinfo may zero the checksum when the file cannot be read. The copy is put back
    // then, so that a failed read does not replace a good checksum.
    std::memcpy(old_checksum, j->checksum, sizeof old_checksum);

    // Same file under another name: the row is renamed in place and keeps its item id, so a.txt
    // that becomes b.txt remains one item instead of turning into a delete and an insert.
    if (old_name != d->filename) {
      // A rename.
      mark_both(d, j);
      if (has(j, kStatePkgRoot) && !coordinated()) {
        OVLOG_DEBUG("deferring rename of 0x%016llx (%s / %s) until we have a coordinated read\n",
                    ull{j->item_id}, old_name.c_str(), d->filename);
        schedule_read(j->item_id, path, flags);
        return;
      }
      OVLOG_DEBUG("rename detected (%llu / %s / %s)\n", ull{d->file_id}, old_name.c_str(),
                  d->filename);
      // Announced twice, here under the old name and again after the write under the new one.
      note_moved(ovd, j);
      std::free(j->filename);
      j->filename = ::strdup(d->filename);
      // The local name went with the old filename. It is cleared and put into the mask, so that
      // the db drops it as well.
      if (j->local_filename != nullptr) {
        std::free(j->local_filename);
        j->local_filename = nullptr;
        mask |= kFieldLocalFilename;
      }
      int weak = 0;
      if (is_dir(d) && is_package_name(d->filename, &weak)) {
        OVLOG_DEBUG("setting pkg root on 0x%016llx (owner: 0x%04x)\n", ull{j->item_id},
                    unsigned{j->owner_id});
        j->state |= kStatePkgRoot | (weak ? kStateWeakPkg : 0);
        mask |= kFieldState;
      }
      j->mtime = d->mtime;
      j->mode = d->mode;
      // A plain rename changes neither time nor size, so the content is not read again.
      if (mask & (kFieldModTime | kFieldChecksum | kFieldSize)) {
        if (update_item_fsinfo(ovd, j, &mask, qd, path.c_str(), nullptr) != 0) {
          // errno is saved at once, because the calls that follow may overwrite it.
          const int err = errno;
          std::memcpy(j->checksum, old_checksum, sizeof old_checksum);
          // Only ENOENT and ENOTDIR prove that the file is gone. With EACCES, for example, it is
          // still there, and killing the item would turn an unreadable file into a deletion.
          // Returning before final_write leaves the db row under its old name.
          if (!refresh_failure_is_gone(err)) {
            OVLOG_NOTICE("could not read item-id 0x%016llx (%s): %s; leaving it as it was\n",
                         ull{j->item_id}, path.c_str(), std::strerror(err));
            return;
          }
          OVLOG_ERR("could not checksum item-id 0x%016llx (%s).  assuming it's dead.\n",
                    ull{j->item_id}, path.c_str());
          kill(j, 0);
          mask |= kFieldState;
        }
      }
      j->state |= kStateScanned;
      final_write(j, mask | kFieldFilename | kFieldFileId | kFieldSize | kFieldChecksum |
                         kFieldModTime | kFieldMode | kFieldEaSize);
      note_moved(ovd, j);
      advance_unless_pkg(j);
      if (is_dir(j)) {
        OVLOG_DEBUG("iterating renamed dir: %s\n", path.c_str());
        // A renamed folder is scanned deep and with inherited fields, and path already ends in the
        // new name.
        scan_sub(j, path,
                 (flags & ~kScanFileLevel) | kScanDeepScan | kScanInheritedFields);
      }
      d->state |= kStateScanned;
      return;
    }

    // The same name.
    if (!needs_update && d->size == j->size && d->mtime == j->mtime && d->mode == j->mode) {
      d->state |= kStateScanned;
      return;
    }
    mark_both(d, j);
    // A folder's time and size change whenever its contents do. Without synced attributes and with
    // the mode unchanged that is no change of the folder itself.
    if (!needs_update && is_dir(d) && d->mode == j->mode && !has(j, kStateMeta)) {
      OVLOG_DEBUG("ignoring directory mtime/size change on %s\n", path.c_str());
      return;
    }
    OVLOG_DEBUG("2nd pass update to 0x%016llx : \"%s\" (\"%s\") mode 0x%x (0x%x) size %llu "
                "(%llu) mtime %lld (%lld)\n",
                ull{j->item_id}, old_name.c_str(), d->filename, j->mode, d->mode, ull{j->size},
                ull{d->size}, static_cast<long long>(j->mtime),
                static_cast<long long>(d->mtime));
    j->mtime = d->mtime;
    j->mode = d->mode;
    path_of(j, &path);
    if (update_item_fsinfo(ovd, j, &mask, qd, path.c_str(), nullptr) != 0) {
      const int err = errno;
      std::memcpy(j->checksum, old_checksum, sizeof old_checksum);
      if (!refresh_failure_is_gone(err)) {
        OVLOG_NOTICE("could not read item-id 0x%016llx (%s): %s; leaving it as it was\n",
                     ull{j->item_id}, path.c_str(), std::strerror(err));
        return;
      }
      OVLOG_ERR("could not checksum item-id 0x%016llx (%s).  assuming it's dead.\n",
                ull{j->item_id}, path.c_str());
      kill(j, 0);
    } else {
      final_write(j, mask);
    }
    advance_unless_pkg(j);
    d->state |= kStateScanned;
    return;
  }

  // No entry of this folder holds the item's file: it is gone from here.
  if (has(j, kStateDead)) {
    OVLOG_DEBUG("db item 0x%016llx %s already marked dead\n", ull{j->item_id},
                item_display_name(j));
    return;
  }
  // The item was not placed in the folder yet, so its absence says nothing. Faults are excepted: a
  // placeholder is a real file on disk, and when it is missing it was deleted.
  if (has(j, kStateNotLiveYet | kStateShadowed) && !has(j, kStateFault)) {
    j->state |= kStateScanned;
    OVLOG_DEBUG("ignoring item-id 0x%016llx which isn't yet in the local fs.\n", ull{j->item_id});
    return;
  }
  if (has(j, kStatePkgRoot)) {
    char buf[OVD_PATH_MAX];
    ovd_stat st{};
    // The lookups in this block differ in the fourth argument. With 1, something found on disk
    // means that the package is staged and not gone. With 0, the result is the path handed to the
    // coordinated read. If that path cannot be built, the item is killed below like any other.
    if (iidb_get_path_for_item(j, buf, ovd, 1, nullptr, 0) > 0 && OV_LSTAT(buf, &st) == 0) {
      j->state |= kStateScanned;
      OVLOG_DEBUG("ignoring package 0x%016llx which is staged but not yet live.\n",
                  ull{j->item_id});
      return;
    }
    if (!coordinated() && iidb_get_path_for_item(j, buf, ovd, 0, nullptr, 0) > 0) {
      OVLOG_DEBUG("deferring delete of pkg 0x%016llx at \"%s\" until we have a coordinated "
                  "read\n",
                  ull{j->item_id}, buf);
      schedule_read(j->item_id, buf, flags);
      return;
    }
  }
  {
    // A sub-folder scanned earlier in this comparison may have taken the item in (a move
    // across folders): this list's copy is then stale, and the item is not gone.
    scoped_item now;
    now.ii.item_id = j->item_id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &now.ii, 0) == 0 &&
        now.ii.parent_id != j->parent_id) {
      OVLOG_DEBUG("item 0x%016llx %s moved to parent 0x%016llx meanwhile; not killing it\n",
                  ull{j->item_id}, item_display_name(j), ull{now.ii.parent_id});
      j->state |= kStateScanned;
      return;
    }
  }
  OVLOG_DEBUG("marking item 0x%016llx %s dead\n", ull{j->item_id}, item_display_name(j));
  kill(j, kKillFromEvent);
  j->state |= kStateScanned;
}

void compare_ctx::pass3() {
  for (uint32_t i = 0; i < entry_count; ++i) {
    item_info* d = &entries[i];
    // An entry still open here had no live row under its name in the list: it is new, was moved in
    // from elsewhere, or brings back a dead item.
    if (has(d, kStateScanned) || d->filename == nullptr) continue;
    pass3_entry(d);
  }
}

void compare_ctx::pass3_entry(item_info* d) {
  std::string path;
  if (!path_of(d, &path)) {
    d->state |= kStateScanned;
    return;
  }
  // A file is opened once: the open is its readability test, and the refresh reads through it.
  unique_fd file;
  // For a regular file the condition itself opens it and stores the descriptor, which unique_fd
  // closes on each way out. Folders are only tested by path.
  if (is_regular(d) ? (file.fd = checksum_open(path.c_str())) < 0
                    : path_is_unreadable(path.c_str())) {
    OVLOG_DEBUG("3rd pass: skipping over busy item: %s\n", path.c_str());
    d->state |= kStateScanned;
    return;
  }
  uint64_t mask = 0;
  // The hard-link id that the db row already carries. hardlink_id_for_file_id compares with it and
  // does not count the shared data a second time.
  uint64_t held_hardlink = 0;
  uint32_t extra_flags = 0;
  // The outcome of the lookups below: existing updates a row under its old item id, is_new inserts
  // one under a fresh id, and replaced goes with is_new and means that the row in by_file must
  // also give up its file id.
  bool existing = false;
  bool replaced = false;
  bool is_new = false;
  scoped_item same_name;
  scoped_item by_file;

  if (iidb_get_item_by_parent_and_name(ovd, d->filename, d->parent_id, &same_name.ii,
                                       IIDB_WITH_DEAD) == 0) {
    item_info* a = &same_name.ii;
    // The content of a placeholder is not read, so its checksum cannot be computed from disk and
    // has to come from the row.
    if (has(a, kStateFault | kStatePendingFault)) {
      OVLOG_DEBUG("preserving dead fault item checksum for 0x%016llx\n", ull{a->item_id});
      std::memcpy(d->checksum, a->checksum, sizeof d->checksum);
    }
    // The db has a live row of this name that the list given to this comparison did not show.
    // Going on would create a second item for the same name.
    if (!has(a, kStateDead)) {
      d->state |= kStateScanned;
      return;
    }
    // The entry takes over the dead row's id and whatever part of its state a revival keeps, so
    // the old item returns instead of a new one being created.
    d->item_id = a->item_id;
    d->state |= a->state & kRevivalStateMask;
    d->stored_state = a->state;
    if (has(d, kStatePkgRoot) && !coordinated()) {
      OVLOG_DEBUG("ignoring un-dead item at \"%s\" until coordinated read for pkg 0x%016llx\n",
                  path.c_str(), ull{a->item_id});
      d->state |= kStateScanned;
      schedule_read(0, path, flags | kScanNeedsCoordination);
      return;
    }
    copy_collection_memberships(a, d, 0);
    // The sizes start from 0, as the dead item no longer holds any data, and update_item_fsinfo
    // fills in the real ones.
    d->size = 0;
    d->xattr_size = 0;
    mask = early_diffed_fields(d, a) | kFieldState;
    held_hardlink = a->hardlink_id;
    existing = true;
  } else {
    item_info* b = &by_file.ii;
    // No row has this name, so the file may belong to an item elsewhere in the same root. The
    // shadow row is preferred and dead rows count too.
    b->file_id = d->file_id;
    b->root_id = root->root_id;
    bool found = d->file_id != 0 &&
                 iidb_get_item(ovd, IIDB_KEY_FILE_ID, b, IIDB_SHADOW_FIRST | IIDB_WITH_DEAD) == 0;
    if (found && !same_file_identity(b, d)) {
      OVLOG_DEBUG("item 0x%016llx had file-id %llu under another birth time: not the same file\n",
                  ull{b->item_id}, ull{d->file_id});
      found = false;
    }
    // An item can move only within the same package, or between places outside packages, where
    // both ids are 0. Crossing a package boundary creates a new item.
    if (found && b->pkg_root_id == pkg) {
      char bpath[OVD_PATH_MAX];
      ovd_stat st{};
      // At this stage owner_id holds the link count that fill_dir_item stored there. Above 1, the
      // other item may still exist under its own name, so this name becomes an item of its own
      // that shares the hard-link id.
      if (is_regular(b) && d->owner_id > 1) {
        d->hardlink_id = b->hardlink_id;
        mask = kFieldHardlinkId;
        is_new = true;
      } else if (has(b, kStatePkgRoot) && !coordinated()) {
        OVLOG_DEBUG("ignoring un-dead item at \"%s\" until coordinated read for pkg 0x%016llx\n",
                    path.c_str(), ull{parent->item_id});
        d->state |= kStateScanned;
        schedule_read(0, path, flags | kScanNeedsCoordination);
        return;
      } else if (iidb_get_path_for_item(b, bpath, ovd, 0, nullptr, 0) > 0 &&
                 OV_LSTAT(bpath, &st) == 0 && S_ISDIR(st.st_mode) == is_dir(b)) {
        OVLOG_DEBUG("item 0x%016llx moved from '%s' with file-id %llu, but was replaced with "
                    "file-id %llu: creating a new item\n",
                    ull{b->item_id}, bpath, ull{b->file_id}, ull{st.st_ino});
        b->file_id = 0;
        b->btime_ns = 0;
        replaced = true;
        is_new = true;
      } else {
        // A real move: the old place is empty, so the entry takes over the item id, and the row is
        // later updated with the new name and parent.
        d->item_id = b->item_id;
        mask = kFieldFilename;
        uint64_t state = 0;
        uint64_t stored = 0;
        // The lookup prefers the shadow row, whose state may differ from the main row's, so the
        // state is taken from the main one.
        if (get_state_of_main_item(b, &state, &stored, ovd) != 0) {
          OVLOG_ERR("error setting the state of dir_item from old_item\n");
        } else {
          // A dead item that comes back keeps only what a revival keeps.
          d->state = has(b, kStateDead) ? (state & kRevivalStateMask) : state;
          d->stored_state = stored;
        }
        d->state |= kStateScanned;
        set_inherited_fields(d, parent, &mask);
        note_moved(ovd, b);
        // A live item keeps its old size, so that the refresh sees only the difference. A dead one
        // starts from 0, as in the revival by name above.
        d->size = has(b, kStateDead) ? 0 : b->size;
        d->xattr_size = has(b, kStateDead) ? 0 : b->xattr_size;
        mask |= early_diffed_fields(d, b) | kFieldState;
        if (d->parent_id != b->parent_id) mask |= kFieldParentId;
        held_hardlink = b->hardlink_id;
        d->hardlink_id = b->hardlink_id;
        existing = true;
        // The items inside a moved folder must take over the memberships and root of the new
        // parent, so the scan below carries the flag on.
        if (is_dir(d)) extra_flags |= kScanInheritedFields;
        OVLOG_DEBUG("found existing item id 0x%016llx (newname:\"%s\" newparent-id 0x%016llx)\n",
                    ull{d->item_id}, d->filename, ull{d->parent_id});
        if (has(b, kStateFault | kStatePendingFault)) {
          OVLOG_DEBUG("preserving old item checksum for 0x%016llx\n", ull{b->item_id});
          std::memcpy(d->checksum, b->checksum, sizeof d->checksum);
        }
      }
    } else {
      is_new = true;
    }
  }

  if (is_new) {
    d->state |= kStateScanned;
    // Without coordination a new member of a package is left for the coordinated read. A new
    // package root has no item id yet, so its read is scheduled with package id 0.
    if (!coordinated()) {
      if (pkg != 0 || has(parent, kStatePkgRoot | kStateInPkg)) {
        OVLOG_DEBUG("ignoring new item at \"%s\" until coordinated read for pkg 0x%016llx\n",
                    path.c_str(), ull{pkg});
        return;
      }
      if (has(d, kStatePkgRoot)) {
        schedule_read(0, path, flags);
        return;
      }
    }
    // A new item gets its id from the change-id counter. kFieldItemId in the mask then makes
    // assign_change_id use the same number, so an item created as 0x51 also has change id 0x51.
    d->item_id = next_change_id(ovd);
    mask |= kFieldItemId;
    d->size = 0;
  }

  // Has to come before the hard-link lookup, which uses the entry's package id and state.
  set_inherited_fields(d, parent, &mask);
  const uint64_t h = hardlink_id_for_file_id(d, ovd, existing ? d->item_id : 0, d->pkg_root_id,
                                             root->root_id, held_hardlink, qd);
  // A result of 0 leaves in place an id that was copied from the old row.
  if (h != 0) {
    d->hardlink_id = h;
    mask |= kFieldHardlinkId;
  }
  // The field has served as link count until now. It is cleared before the record is written, so
  // that the count does not get into the db as an owner.
  d->owner_id = 0;

  const int refreshed = update_item_fsinfo(ovd, d, &mask, qd, path.c_str(), nullptr, file.fd);
  file.reset();
  // Nothing has been written for the entry so far, so a file that vanished or could not be read
  // leaves no new row behind.
  if (refreshed != 0) {
    OVLOG_DEBUG("could not checksum %s.  ignoring it.\n", path.c_str());
    g_services.ftr_del(ovd->ftr_engine, d->item_id);
    return;
  }
  if (existing) {
    final_write(d, mask);
  } else {
    assign_change_id(&mask, d, counters, ovd);
    // These strings are looked for anywhere in the name, not only at its end.
    if (std::strstr(d->filename, ".sld-tef") != nullptr ||
        std::strstr(d->filename, ".leafwrite-tef") != nullptr ||
        std::strstr(d->filename, ".tallyon-tef") != nullptr)
      d->state |= kStateOnlyEmbedded;
    d->state |= kStateUpdated;
    if (iidb_insert_item(ovd, d) != 0)
      OVLOG_ERR("failed to insert item 0x%016llx at \"%s\"\n", ull{d->item_id}, path.c_str());
    d->state &= ~kStateUpdated;
  }
  // The file id was cleared only in memory above; this writes it to the row of the item whose file
  // was replaced.
  if (replaced && iidb_update_item(ovd, &by_file.ii, kFieldFileId, 0) != 0)
    OVLOG_ERR("failed to update item 0x%016llx\n", ull{by_file.ii.item_id});
  if (!coordinated()) set_last_valid_change_id(ovd, *d);
  if (is_dir(d)) {
    OVLOG_DEBUG("iterating new dir: %s (extra flags: %s)\n", path.c_str(),
                flags_text(extra_flags).c_str());
    // Has to follow the write: the folder's row, with its item id, is the parent that the rows of
    // its contents refer to.
    scan_sub(d, path, (flags & ~kScanFileLevel) | extra_flags | kScanDeepScan);
  }
  release_item_lock(d);
}

// ---- Scanning ----

uint64_t snapshot_initial_state(uint64_t pkg_root_id, int weak) {
  // With a package id the snapshot starts each record as a member, and fill_dir_item then does not
  // make a nested folder a package root.
  if (pkg_root_id == 0) return 0;
  return kStateInPkg | (weak ? kStateWeakPkg : 0);
}

// A deep scan writes a row for every file of a tree: its count commits come in bulk.
struct bulk_load {
  ovd_state* ovd;
  bool on;
  // on records whether the bulk load really began, so the destructor ends only what this object
  // started.
  bulk_load(ovd_state* o, bool want) : ovd(o), on(want && iidb_begin_bulk_load(o) == 0) {}
  ~bulk_load() {
    if (on && iidb_end_bulk_load(ovd) != 0) OVLOG_ERR("failed to commit after a bulk load\n");
  }
  bulk_load(const bulk_load&) = delete;
  bulk_load& operator=(const bulk_load&) = delete;
};

// Grows the array by the larger of 64 entries and a 25th of its capacity.
bool grow_entries(item_info** list, uint32_t* capacity) {
  // An empty array grows to 64 entries. The step stays at 64 until a 25th of the capacity exceeds
  // it: at 5000 entries it is 200, giving 5200.
  const uint32_t step = std::max<uint32_t>(64, *capacity / 25);
  const uint32_t cap = *capacity + step;
  auto* grown = static_cast<item_info*>(std::realloc(*list, size_t{cap} * sizeof(item_info)));
  // After a failed realloc the old array is still valid and remains with the caller, which must
  // free it.
  if (grown == nullptr) return false;
  *list = grown;
  *capacity = cap;
  return true;
}

}  // namespace

// ---- Services ----

scan_services scan_default_services() {
  scan_services s{};
  s.kill_item_and_descendants = kill_item_and_descendants;
  s.kill_children_of_dir = kill_children_of_dir;
  s.schedule_fsevent_in_coordinated_read = schedule_fsevent_in_coordinated_read;
  s.pending_coordinated_io_kind = pending_coordinated_io_kind;
  s.ftr_del = omnivel::ftr_del;
  s.track_file_change = track_file_change;
  return s;
}

void scan_set_services(const scan_services* services) {
  // The table is copied, so the caller's may go away afterwards; null brings back the defaults.
  // The assignment takes no lock, so it has to happen while no scan is running.
  g_services = services != nullptr ? *services : scan_default_services();
}

int64_t last_local_event_time(const ovd_state*) { return g_last_local_event_time.load(); }

// ---- The snapshot ----

int fill_dir_item(item_info* entry, const ovd_stat* st, uint64_t parent_id, const char* name,
                  uint64_t initial_state, uint64_t pkg_root_id) {
  // Zeroing the record first lets callers release it with free_item_info_fields even when the name
  // could not be copied.
  std::memset(entry, 0, sizeof *entry);
  entry->parent_id = parent_id;
  entry->file_id = st->st_ino;
  entry->btime_ns = st->st_birth_ns;
  entry->pkg_root_id = pkg_root_id;
  const bool dir = S_ISDIR(st->st_mode);
  // A folder gets size 0, so its on-disk size, which varies with its contents, does not show up as
  // a change.
  entry->size = dir ? 0 : static_cast<uint64_t>(st->st_size);
  entry->mtime = st->st_mtime_sec;
  entry->ct = st->st_ctime_sec;
  entry->mode = st->st_mode;
  entry->type_id = 1;
  // Until the record is written, owner_id serves as the link count, capped at 65535 to fit its 16
  // bits. Pass 3 and hardlink_id_for_file_id read it that way; folders keep 0.
  if (!dir) entry->owner_id = static_cast<uint16_t>(std::min<uint32_t>(st->st_nlink, 0xFFFF));
  entry->filename = ::strdup(name);
  if (entry->filename == nullptr) return ENOMEM;
  entry->state = initial_state;
  int weak = 0;
  // Inside a package a folder with a package name remains an ordinary member, so packages do not
  // nest.
  if (dir && (initial_state & kStateInPkg) == 0 && is_package_name(name, &weak))
    entry->state |= kStatePkgRoot | (weak ? kStateWeakPkg : 0);
  return 0;
}

item_info* build_item_info_table_from_dir(ovd_state* ovd, const char* path, uint64_t parent_id,
                                          uint64_t pkg_root_id, int weak, int file_level,
                                          uint32_t* count, int* err) {
  *count = 0;
  *err = 0;
  // Null with *err at 0 is a proper result and means that there is nothing to compare: an empty
  // folder, or a name that is excluded or not UTF-8.
  const uint64_t initial = snapshot_initial_state(pkg_root_id, weak);

  if (file_level) {
    const char* name = basename_static(path);
    if (name == nullptr || special_file_name_flags(name) != 0) {
      if (name != nullptr) OVLOG_NOTICE("name exclusion on: \"%s\"\n", name);
      return nullptr;
    }
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(name))) {
      OVLOG_NOTICE("skipping a name that is not UTF-8 in \"%s\"\n", path);
      return nullptr;
    }
    ovd_stat st{};
    if (OV_LSTAT(path, &st) != 0) {
      *err = errno;
      if (*err == ENOENT)
        OVLOG_DEBUG("failed to stat '%s' (%s)\n", path, std::strerror(*err));
      else
        OVLOG_ERR("failed to stat '%s' (%s)\n", path, std::strerror(*err));
      return nullptr;
    }
    auto* one = static_cast<item_info*>(std::malloc(sizeof(item_info)));
    if (one == nullptr || fill_dir_item(one, &st, parent_id, name, initial, pkg_root_id) != 0) {
      if (one != nullptr) free_item_info_fields(one);
      std::free(one);
      *err = ENOMEM;
      return nullptr;
    }
    *count = 1;
    return one;
  }

  ovd_dir* dir = opendir_nofollow(path);
  if (dir == nullptr) {
    *err = errno;
    OVLOG_ERR("failed to opendir %s (%s)\n", path, std::strerror(*err));
    return nullptr;
  }
  item_info* list = nullptr;
  uint32_t n = 0;
  uint32_t capacity = 0;
  std::string full;
  // Frees the n finished records. One that was only begun at index n is not among them, so the
  // caller frees its fields first.
  auto fail = [&](int e) {
    free_entries(list, n);
    closedir(dir);
    *count = 0;
    *err = e;
    return nullptr;
  };
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    ovd_dirent* de = readdir(dir);
    if (de == nullptr) {
      // A failed listing is not the end: what it did not show would look deleted.
      if (errno != 0) {
        const int e = errno;
        OVLOG_ERR("failed to read dir %s (%s)\n", path, std::strerror(e));
        return fail(e);
      }
      break;
    }
    const char* name = de->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (special_file_name_flags(name) != 0) {
      OVLOG_NOTICE("name exclusion on: \"%s\"\n", name);
      continue;
    }
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(name))) {
      OVLOG_NOTICE("skipping a name that is not UTF-8 in \"%s\"\n", path);
      continue;
    }
    if (!join_path(path, name, &full)) continue;
    uint64_t root_id = 0;
    if (fullpath_is_excluded(full.c_str(), ovd, &root_id, nullptr) == 1) {
      OVLOG_DEBUG("path exclusion on: \"%s\"\n", full.c_str());
      continue;
    }
    ovd_stat st{};
    // The file may have disappeared since it was listed; it is left out and the listing goes on.
    if (OV_LSTAT(full.c_str(), &st) != 0) {
      OVLOG_NOTICE("failed lstat on: \"%s\"\n", full.c_str());
      continue;
    }
    // The mask covers the owner's permissions and the setuid, setgid and sticky bits. Mode 0044 is
    // skipped because the owner has no access, while 0400 is kept.
    if ((st.st_mode & 07700) == 0) {
      OVLOG_DEBUG("ignore %s because it has zero mode.\n", full.c_str());
      continue;
    }
    // Symbolic links drop out here together with FIFOs, sockets and devices, because lstat reports
    // the link itself.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      OVLOG_DEBUG("ignoring %s because it a file, dir or symlink (0x%x).\n", full.c_str(),
                  unsigned{st.st_mode});
      continue;
    }
    if (n == capacity && !grow_entries(&list, &capacity)) return fail(ENOMEM);
    if (fill_dir_item(&list[n], &st, parent_id, name, initial, pkg_root_id) != 0) {
      free_item_info_fields(&list[n]);
      return fail(ENOMEM);
    }
    ++n;
  }
  closedir(dir);
  // The order that entry_by_file_id searches. Hard links to one file compare equal and end up next
  // to each other in no set order.
  std::sort(list, list + n, [](const item_info& a, const item_info& b) {
    return compare_items_by_file_id(&a, &b) < 0;
  });
  *count = n;
  if (n == 0) {
    std::free(list);
    return nullptr;
  }
  return list;
}

int compare_items_by_name(const item_info* a, const item_info* b) {
  return sign(std::strcmp(item_display_name(a), item_display_name(b)));
}

int compare_items_by_file_id(const item_info* a, const item_info* b) {
  return a->file_id < b->file_id ? -1 : (a->file_id > b->file_id ? 1 : 0);
}

// A birth time of 0 means unknown and agrees with any other. When both are known they must be
// equal, which tells a reused file id from the same file.
bool same_file_identity(const item_info* a, const item_info* b) {
  if (a->file_id != b->file_id) return false;
  return a->btime_ns == 0 || b->btime_ns == 0 || a->btime_ns == b->btime_ns;
}

// Compares only what a stat shows and reads no content. Sizes of 10 and 12 bytes mark both size
// and checksum. With equal sizes and a newer time only the time is marked, and update_item_fsinfo
// has to look further.
uint64_t early_diffed_fields(const item_info* d, const item_info* o) {
  uint64_t mask = 0;
  if (d->size != o->size) {
    // The snapshot gives every folder size 0, so the comparison says nothing about the size of a
    // package root.
    if (!has(d, kStatePkgRoot) && !has(o, kStatePkgRoot)) mask |= kFieldSize;
    if (!(is_dir(d) && is_dir(o))) mask |= kFieldChecksum;
  }
  if (d->mode != o->mode) mask |= kFieldMode;
  if (!same_file_identity(d, o)) mask |= kFieldFileId;
  if (d->mtime != o->mtime) mask |= kFieldModTime;
  if (std::strcmp(item_display_name(d), item_display_name(o)) != 0) {
    mask |= kFieldFilename;
    if (o->local_filename != nullptr) mask |= kFieldLocalFilename;
  }
  if (scan_debug_on())
    OVLOG_DEBUG("fields (%s) of file 0x%016llx changed, z:%llu eaz:%llu\n",
                fields_text(mask).c_str(), ull{o->item_id}, ull{o->size}, ull{o->xattr_size});
  return mask;
}

void assign_change_id(uint64_t* mask, item_info* ii, scan_counters* counters, ovd_state* ovd) {
  // A new item's change id is its own item id, an edit with the last editor in the mask takes that
  // id, and anything else draws a new number.
  if (*mask & kFieldItemId) {
    ii->change_id = ii->item_id;
  } else if (*mask & kFieldLastEditorId) {
    ii->change_id = ii->last_editor_id;
  } else {
    ii->change_id = next_change_id(ovd);
  }
  // A record without an item id takes its change id as one, so it can be written afterwards.
  if (ii->item_id == 0) ii->item_id = ii->change_id;
  *mask |= kFieldChangeId;
  if (counters != nullptr) {
    ++counters->changes;
    if (has(ii, kStatePkgRoot)) {
      ++counters->pkg_root_changes;
    } else if (has(ii, kStateInPkg)) {
      ++counters->inner_changes;
    }
  }
}

uint64_t hardlink_id_for_file_id(const item_info* entry, ovd_state* ovd, uint64_t item_id,
                                 uint64_t pkg_root_id, uint64_t root_id,
                                 uint64_t held_hardlink_id, quota_delta* quota_delta) {
  // 0 means that no id is shared. Only a regular file outside packages with a link count above 1
  // (held in owner_id in a snapshot entry) can have one.
  if (!is_regular(entry) || entry->owner_id <= 1 || pkg_root_id != 0 ||
      has(entry, kStateInPkg | kStatePkgRoot))
    return 0;
  scoped_item sib;
  const int rc = iidb_get_sibling_by_file_id(ovd, item_id, root_id, entry->file_id, &sib.ii);
  if (rc != 0 || !same_file_identity(&sib.ii, entry)) {
    OVLOG_DEBUG("item 0x%016llx f:%llu has unsynced hardlinks\n", ull{item_id},
                ull{entry->file_id});
    return 0;
  }
  if (has(&sib.ii, kStatePkgRoot | kStateInPkg)) return 0;
  OVLOG_DEBUG("found sibling item 0x%016llx for f:%llu\n", ull{sib.ii.item_id},
              ull{entry->file_id});
  // The first time two links of a file are both known, the sibling has no id yet. If 0x90 is
  // drawn, it becomes the sibling's hard-link id and change id, is written to its row and is
  // returned for the second item.
  if (sib.ii.hardlink_id == 0) {
    const uint64_t id = next_change_id(ovd);
    sib.ii.hardlink_id = id;
    sib.ii.change_id = id;
    if (iidb_update_item(ovd, &sib.ii, kFieldHardlinkId | kFieldChangeId, 0) != 0)
      OVLOG_ERR("failed to update item 0x%016llx\n", ull{sib.ii.item_id});
    set_last_valid_change_id(ovd, sib.ii);
  }
  // The sibling's data counts once more for the item that shares it, when it starts to.
  if (sib.ii.hardlink_id != held_hardlink_id) {
    const auto size = static_cast<int64_t>(sib.ii.size);
    // With a quota delta the amount is gathered for the caller; without one it is reported at
    // once.
    if (quota_delta != nullptr) {
      *quota_delta += size;
    } else {
      g_services.track_file_change(ovd, &sib.ii, size, 0, size);
    }
  }
  return sib.ii.hardlink_id;
}

int get_state_of_main_item(const item_info* ii, uint64_t* state, uint64_t* stored_state,
                           ovd_state* ovd) {
  // A record that is no shadow answers for itself without a db lookup. On failure neither output
  // is touched, so the caller must not use them.
  if (!has(ii, kStateShadowed)) {
    *state = ii->state;
    if (stored_state != nullptr) *stored_state = ii->stored_state;
    return 0;
  }
  scoped_item main;
  main.ii.item_id = ii->item_id;
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &main.ii, IIDB_KEEP_LIVE_ROW | IIDB_WITH_DEAD) != 0) {
    OVLOG_ERR("failed to get main table item 0x%016llx\n", ull{ii->item_id});
    return -1;
  }
  *state = main.ii.state;
  if (stored_state != nullptr) *stored_state = main.ii.stored_state;
  return 0;
}

int compare_db_and_dir(ovd_state* ovd, const root_info* root, const char* dirname,
                       scan_flags flags, item_info* parent, uint64_t pkg_root_id,
                       item_info* db_items, uint32_t db_count, item_info* entries,
                       uint32_t entry_count, scan_counters* counters, quota_delta* quota_delta) {
  if (scan_debug_on())
    OVLOG_DEBUG("dir_nitems:%d db_nitems:%d parent:0x%016llx parent-state:%s dirname:\"%s\" "
                "event-flags:(%s)\n",
                static_cast<int>(entry_count), static_cast<int>(db_count),
                ull{parent->item_id}, state_text(parent->state).c_str(), dirname,
                flags_text(flags).c_str());
  char hook[OVD_PATH_MAX + 64];
  if (omnivel::trelk_switch.load() != 0) {
    std::snprintf(hook, sizeof hook, "all %s:%i", __FILE__, __LINE__);
  } else {
    std::snprintf(hook, sizeof hook, "fsevents compare snapshots dirname:%s\n", dirname);
  }
  omnivel::send_test_hook(hook, std::strlen(hook));

  // Looked up by display name, so ordered by it (the db hands them out by synced name).
  if (db_items != nullptr && db_count > 1)
    std::stable_sort(db_items, db_items + db_count, [](const item_info& a, const item_info& b) {
      return compare_items_by_name(&a, &b) < 0;
    });

  // The entries must come sorted by file id. Both lists stay the caller's, but their records are
  // changed in place.
  compare_ctx c{ovd,   root,     dirname,     flags,   parent,  pkg_root_id, counters,
                quota_delta, db_items, db_count, entries, entry_count};
  c.pass1();
  c.pass2();
  c.pass3();
  return 0;
}

// ---- Events and scans ----

int dir_is_empty(const char* path) {
  ovd_dir* dir = opendir_nofollow(path);
  // ENOENT stands for each failure to open the folder, whatever errno says. Otherwise the result
  // is 0 when it is empty, ENOTEMPTY at the first real entry, or the error of a failed read.
  if (dir == nullptr) return ENOENT;
  int result = 0;
  for (;;) {
    errno = 0;
    ovd_dirent* de = readdir(dir);
    if (de == nullptr) {
      result = errno;
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    OVLOG_DEBUG("found '%s' in '%s'\n", de->d_name, path);
    result = ENOTEMPTY;
    break;
  }
  closedir(dir);
  return result;
}

int rename_dead_item_aside(ovd_state* ovd, item_info* dead) {
  char name[64];
  // The item id makes the new name unique: item 0x2a becomes dead-0x000000000000002a. Together
  // with the special parent this frees the old name in its folder. The string is copied before the
  // old one is freed, so running out of memory leaves the record whole.
  std::snprintf(name, sizeof name, "dead-0x%016llx", ull{dead->item_id});
  char* copy = ::strdup(name);
  if (copy == nullptr) return -1;
  std::free(dead->filename);
  dead->filename = copy;
  std::free(dead->local_filename);
  dead->local_filename = nullptr;
  dead->parent_id = kDeadItemsParentId;
  dead->change_id = next_change_id(ovd);
  const int rc = iidb_update_item(
      ovd, dead, kFieldChangeId | kFieldParentId | kFieldFilename | kFieldLocalFilename, 0);
  set_last_valid_change_id(ovd, *dead);
  return rc == 0 ? 0 : -1;
}

int refresh_item_if_changed(ovd_state* ovd, item_info* ii, int flags) {
  scoped_item found;
  found.ii.file_id = ii->file_id;
  found.ii.root_id = ii->root_id;
  int rc = iidb_get_item(ovd, IIDB_KEY_FILE_ID, &found.ii, flags | IIDB_SHADOW_FIRST);
  if (rc != 0) return rc;
  // Only a live item that holds the very same file counts as found. ii is untouched on this and on
  // the failing return above.
  if (has(&found.ii, kStateDead) || !same_file_identity(&found.ii, ii)) return ENOENT;
  // Compared before ii is overwritten. 0 means that the item is in the package the caller
  // expected, and 2 that ii was replaced but the item is in another one.
  const bool same_pkg = found.ii.pkg_root_id == ii->pkg_root_id;
  free_item_info_fields(ii);
  *ii = found.ii;
  // ii owns the fields now. Without the memset the destructor of found would free them as well.
  std::memset(&found.ii, 0, sizeof found.ii);
  return same_pkg ? 0 : 2;
}

int scan_dir(ovd_state* ovd, const root_info* root, item_info* parent, const char* path,
             const char* relpath, uint32_t flags, scan_counters* counters,
             int64_t* quota_delta) {
  const uint64_t pkg = has(parent, kStateInPkg)    ? parent->pkg_root_id
                       : has(parent, kStatePkgRoot) ? parent->item_id
                                                    : 0;
  if (pkg != 0) flags |= kScanNeedsCoordination;
  // Nothing inside a package is compared without coordination. The scan is queued as a coordinated
  // read instead, which is why this returns 0 and not an error.
  if ((flags & kScanNeedsCoordination) && !(flags & kScanHasCoordination)) {
    OVLOG_DEBUG("need coordinated read at \"%s\" for pkg 0x%016llx\n", path, ull{pkg});
    if (pkg != 0 &&
        g_services.schedule_fsevent_in_coordinated_read(ovd, pkg, root, path, flags, 0) != 0)
      OVLOG_ERR("failed to schedule a coordinated read of pkg 0x%016llx at \"%s\"\n", ull{pkg},
                path);
    return 0;
  }
  const bool file_level = (flags & kScanFileLevel) != 0;
  ovd_stat st{};
  const bool stat_ok = OV_LSTAT(path, &st) == 0;
  // A missing folder ends the scan, but a missing file does not, because a file-level event may
  // report its deletion.
  if (!stat_ok && !file_level) {
    OVLOG_ERR("failed stating 0x%016llx at '%s' (%s)\n", ull{parent->item_id}, path,
              std::strerror(errno));
    return -1;
  }
  if (has(parent, kStatePkgRoot) && path_is_unreadable(path)) {
    OVLOG_DEBUG("pkg 0x%016llx at '%s' is busy\n", ull{parent->item_id}, path);
    return 0;
  }

  uint32_t entry_count = 0;
  int err = 0;
  item_info* entries =
      build_item_info_table_from_dir(ovd, path, parent->item_id, pkg,
                                     has(parent, kStateWeakPkg) ? 1 : 0, file_level ? 1 : 0,
                                     &entry_count, &err);
  // A deleted file gives no entry but still has its row. Pass 2 then finds no file for that row
  // and kills it.
  if (err == ENOENT && file_level) {
    OVLOG_DEBUG("got ENOENT for %s.  remapping d_err to zero.\n", path);
    err = 0;
  }

  item_info* db = nullptr;
  uint32_t db_count = 0;
  bool stop = false;
  if (err == 0 && !file_level) {
    // Dead rows are included so that pass 1 can settle them by name. A null list is taken as out
    // of memory, so a folder without rows has to come back as a non-null list with count 0.
    db = get_children_of_parent_id(ovd, parent->item_id, IIDB_ITER_WITH_DEAD, &db_count);
    if (db == nullptr) err = ENOMEM;
  } else if (err == 0) {
    if (entry_count == 1 && has(&entries[0], kStatePkgRoot)) flags |= kScanNeedsCoordination;
    if (relpath == nullptr) {
      err = EINVAL;
    } else if ((db = static_cast<item_info*>(std::calloc(1, sizeof(item_info)))) == nullptr) {
      err = ENOMEM;
    } else if (iidb_get_item_for_path(db, ovd, root->root_id, relpath, IIDB_TAKE_ITEM_LOCK) ==
               0) {
      db_count = 1;
    } else {
      // Having no row for the path is no error: the file is new and pass 3 will insert it. The
      // blank record stays allocated and is freed at the end.
      free_item_info_fields(db);
      std::memset(db, 0, sizeof *db);
    }
    // The path's row is dead but a file is there. If a live item, say 0x20, already holds that
    // file, the dead row 0x10 is renamed out of the way. Pass 3 then finds no row of this name,
    // meets 0x20 by its file id and moves it here.
    if (db_count == 1 && has(db, kStateDead) && entry_count == 1) {
      item_info probe{};
      probe.root_id = root->root_id;
      probe.file_id = entries[0].file_id;
      probe.btime_ns = entries[0].btime_ns;
      probe.pkg_root_id = pkg;
      if (refresh_item_if_changed(ovd, &probe, 0) == 0) {
        OVLOG_DEBUG("moving dead item 0x%016llx to make room for live item 0x%016llx\n",
                    ull{db->item_id}, ull{probe.item_id});
        rename_dead_item_aside(ovd, db);
        if (counters != nullptr) ++counters->changes;
        free_item_info_fields(db);
        std::memset(db, 0, sizeof *db);
        db_count = 0;
      } else {
        // No live item was found through the file, but the path may still lead to a live row
        // besides the dead one. That row is then compared instead.
        uint64_t id = 0;
        if (iidb_get_item_id_for_path(&id, ovd, root->root_id, relpath, 0) == 0 &&
            id != db->item_id) {
          OVLOG_DEBUG("found a live item 0x%016llx @ %s (ignoring 0x%016llx)\n", ull{id}, path,
                      ull{db->item_id});
          free_item_info_fields(db);
          std::memset(db, 0, sizeof *db);
          db->item_id = id;
          if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, db, IIDB_TAKE_ITEM_LOCK) != 0) {
            free_item_info_fields(db);
            std::memset(db, 0, sizeof *db);
            db_count = 0;
          }
        }
      }
      free_item_info_fields(&probe);
    }
    if (db_count == 1 && has(db, kStatePkgRoot | kStateInPkg)) flags |= kScanNeedsCoordination;

    const uint64_t item_pkg = db_count == 1 ? package_of(db) : 0;
    if ((flags & kScanNeedsCoordination) && !(flags & kScanHasCoordination) && item_pkg != 0 &&
        stat_ok) {
      const char* last = std::strrchr(path, '/');
      last = last != nullptr ? last + 1 : path;
      item_info now{};
      now.file_id = st.st_ino;
      now.btime_ns = st.st_birth_ns;
      // The event is judged from the stat and the row alone. If name, root, file, time and parent
      // all agree and it was no metadata event, it is dropped; otherwise a deep coordinated read
      // is queued. In both cases the comparison is left out now.
      if (db->filename != nullptr && std::strcmp(last, db->filename) == 0 &&
          db->root_id == root->root_id && same_file_identity(db, &now) &&
          db->mtime == st.st_mtime_sec && db->parent_id == parent->item_id &&
          !(flags & kScanMetadataMod)) {
        OVLOG_DEBUG("pkg 0x%016llx got an fsevent but doesn't appear to have changed.  ignoring "
                    "it.\n",
                    ull{item_pkg});
      } else {
        OVLOG_DEBUG("pkg 0x%016llx appears to have changed: fid: %lld/%lld mtime: %lld/%lld "
                    "'%s'/'%s' event-flags: (%s)\n",
                    ull{item_pkg}, static_cast<long long>(db->file_id),
                    static_cast<long long>(st.st_ino), static_cast<long long>(db->mtime),
                    static_cast<long long>(st.st_mtime_sec), db->filename ? db->filename : "",
                    last, flags_text(flags).c_str());
        OVLOG_DEBUG("need coordinated read at \"%s\" for pkg 0x%016llx, event-flags: (%s)\n",
                    path, ull{item_pkg}, flags_text(flags).c_str());
        if (g_services.schedule_fsevent_in_coordinated_read(ovd, item_pkg, root, path,
                                                            flags | kScanDeepScan, 0) != 0)
          OVLOG_ERR("failed to schedule a coordinated read of pkg 0x%016llx at \"%s\"\n",
                    ull{item_pkg}, path);
      }
      stop = true;
    }
  }

  if (!stop) {
    if (err == 0) {
      // Lives as long as this block, so the bulk load ends after the comparison and the sub-folder
      // scans made within it.
      const bulk_load bulk(ovd, (flags & kScanDeepScan) != 0);
      compare_db_and_dir(ovd, root, path, flags, parent, pkg, db, db_count, entries,
                         entry_count, counters, quota_delta);
    } else {
      OVLOG_DEBUG("nothing to do for '%s' (d_err %d, dir_items %p dir_nitems %d; db_items %p "
                  "db_nitems %d)\n",
                  path, err, static_cast<void*>(entries), static_cast<int>(entry_count),
                  static_cast<void*>(db), static_cast<int>(db_count));
    }
  }
  free_entries(entries, entry_count);
  // A file-level scan holds one record allocated above, while a folder scan holds a list from the
  // db layer, and each is freed in its own way.
  if (file_level) {
    if (db != nullptr) free_item_info_fields(db);
    std::free(db);
  } else {
    free_item_list(db, db_count);
  }
  return err == 0 ? 0 : -1;
}

int scan_root_dir(ovd_state* ovd, item_info* root_item, const root_info* root) {
  std::string path = root->path;
  if (path.size() >= OVD_PATH_MAX) {
    OVLOG_ERR("root path too long: %s\n", path.c_str());
    return -1;
  }
  // join_path puts in its own slash, so a trailing one would be doubled. A root of "/" keeps its
  // only character.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return scan_dir(ovd, root, root_item, path.c_str(), nullptr, kScanDeepScan | kScanInitialScan,
                  nullptr, nullptr);
}

namespace {

int handle_fsevent(ovd_state* ovd, const root_info* root, char* path, scan_flags flags,
                   scan_counters* counters, quota_delta* quota_delta) {
  const size_t len = std::strlen(path);
  // The trailing slash is cut off in the caller's buffer, which is why path is not const.
  if (len > 1 && path[len - 1] == '/') path[len - 1] = '\0';
  // Declared before the lock guard and so destroyed after it: on return the coordination lock goes
  // first and the item lock held by this record second.
  scoped_item parent;

  // Every return below releases the lock and the parent record's item lock.
  std::unique_lock<std::mutex> coord(ovd->coord_task_lock, std::defer_lock);
  // With this flag the caller already holds the lock. A std::mutex cannot be locked twice by one
  // thread, so it must not be taken again.
  if (!(flags & kScanRemapLockTaken)) coord.lock();

  auto excluded = [&](const char* p) {
    uint64_t rid = 0;
    return fullpath_is_excluded(p, ovd, &rid, nullptr) != 0;
  };
  if (excluded(path)) {
    OVLOG_DEBUG("exclusion on: \"%s\"\n", path);
    return -1;
  }
  const char* rel = get_root_rel_path(root->path.c_str(), path);
  bool root_case = false;
  bool found_dir = false;
  if (rel != nullptr && (rel[0] == '\0' || std::strcmp(rel, "/") == 0)) {
    parent.ii.item_id = root->root_id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &parent.ii, IIDB_WITH_DEAD | IIDB_TAKE_ITEM_LOCK) !=
        0) {
      OVLOG_ERR("could not get root item-id 0x%016llx for '%s'\n", ull{root->root_id}, path);
      if (excluded(path)) {
        OVLOG_DEBUG("exclusion on: \"%s\"\n", path);
        return -1;
      }
      // The failed lookup may have filled in part of the record, so the second try starts from a
      // blank one that holds only the key.
      parent.reset();
      parent.ii.item_id = root->root_id;
      if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &parent.ii,
                        IIDB_WITH_DEAD | IIDB_TAKE_ITEM_LOCK) == 0) {
        OVLOG_DEBUG("failed to get root item 0x%016llx; but did find 0x%016llx\n",
                    ull{root->root_id}, ull{parent.ii.item_id});
      } else {
        OVLOG_ERR("also did not find root item 0x%016llx\n", ull{root->root_id});
        parent.reset();
        // If the second try fails too, a record with just the two ids stands in for the root item,
        // so that the scan can still go ahead.
        parent.ii.item_id = root->root_id;
        parent.ii.root_id = root->root_id;
      }
    }
    OVLOG_DEBUG("dealing with root item 0x%016llx for relpath <%s>\n", ull{parent.ii.item_id},
                rel);
    root_case = true;
    // The root itself is a folder, so it is listed as one even if the event spoke of a single
    // file.
    flags &= ~kScanFileLevel;
  }
  // Below the root the relative path has to begin with a slash, so that /a/Rx is not taken for
  // something inside /a/R.
  if (rel == nullptr || (!root_case && rel[0] != '/')) {
    OVLOG_ERR("ignoring event at '%s' due to path/root-dir mis-match: path '%s' root-len %lu\n",
              path, root->path.c_str(), static_cast<unsigned long>(root->path.size()));
    return -1;
  }
  // For a file-level event the parent is the folder that contains the file. For a folder event the
  // path's own row is the parent, and it is looked up further down.
  if (!root_case && (flags & kScanFileLevel)) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path) {
      OVLOG_ERR("no dirname from %s\n", path);
      return -1;
    }
    const std::string dir(path, static_cast<size_t>(slash - path));
    if (excluded(dir.c_str())) {
      OVLOG_WARN("how strange... %s is excluded (%s)\n", dir.c_str(), path);
      return -1;
    }
    const char* dir_rel = get_root_rel_path(root->path.c_str(), dir.c_str());
    found_dir = dir_rel != nullptr &&
                iidb_get_item_for_path(&parent.ii, ovd, root->root_id, dir_rel, 0) == 0;
    if (!found_dir) {
      // Its folder is not in the db yet: the folder's own scan will bring the file in.
      OVLOG_DEBUG("ignoring fsevent on as yet unscanned path '%s' (rel-path: '%s'; root-id "
                  "0x%016llx)\n",
                  path, rel, ull{root->root_id});
      return -1;
    }
  }
  const bool need_get = !root_case && !found_dir;
  OVLOG_DEBUG("need_get %d root_id 0x%016llx, relpath \"%s\" (0x%016llx)\n", need_get ? 1 : 0,
              ull{root->root_id}, rel, ull{parent.ii.item_id});
  if (need_get && iidb_get_item_for_path(&parent.ii, ovd, root->root_id, rel, 0) != 0) {
    OVLOG_DEBUG("ignoring fsevent on as yet unscanned path '%s' (rel-path: '%s'; root-id "
                "0x%016llx)\n",
                path, rel, ull{root->root_id});
    return -1;
  }
  if (parent.ii.item_id == 0) {
    OVLOG_ERR("we don't have a parent-id to call scan_dir() with! (%s / %s)\n", path, rel);
    return -1;
  }
  // The outcome of the scan is not passed on: 0 means that the event reached a scan, and -1 that
  // it was ignored or could not be placed.
  scan_dir(ovd, root, &parent.ii, path, rel, flags, counters, quota_delta);
  return 0;
}

}  // namespace

int fsevent(ovd_state* ovd, const root_info* root, char* path, scan_flags flags,
            scan_counters* counters, quota_delta* quota_delta) {
  // Counted here when the caller counts nothing, to learn whether the event changed anything.
  scan_counters own{};
  if (counters == nullptr) counters = &own;
  // The caller's counters may already hold changes from earlier events, so only an increase during
  // this call counts as a change made by this event.
  const uint32_t before = counters->changes;
  const int rc = handle_fsevent(ovd, root, path, flags, counters, quota_delta);
  if (counters->changes != before) g_last_local_event_time.store(wall_clock_milliseconds());
  return rc;
}

}  // namespace ovd
