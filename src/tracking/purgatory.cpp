/*
 * Builds the names of ftr folder entries, finds a deleted item's entry again, and removes entries
 * that have grown too old. purgatory_name is the shared naming rule: purgatory_path_for_item uses
 * it to say where an item's data belongs, save_path_for_deleted_item to look for it root by root.
 * purge_purgatory lists the folders, gets a limit for each name from death_age_from_file_name and
 * compares it with the age from the inode change time. The roots are copied under the paths-map
 * mutex and the pass times sit under a mutex of their own; neither is held during the file and db
 * work of a pass.
 */
#include "tracking/purgatory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_items.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/log.h"
#include "platform/slivren/slivren.h"
#include "port/ovd_files.h"
#include "tracking/checksum.h"
#include "tracking/roots.h"

namespace ovd {

// Ties the hex mask in the header to the named states: if the bit of a state changes, the build
// stops here instead of the purge testing stale bits.
static_assert(kFtrPurgeBlockingStates ==
              (kStateOrphan | kStateLostConflict | kStateNotLiveYet | kStateNoFault |
               kStateInFtr | kStateShadowed | kStateNeedsCreation | kStateHasLocalEdit |
               kStateBlockFtr | kStateNeedsFtr | kStateFailedFtr | kStateInFaultedDir |
               kStateForceConflict | kStateScanned | kStateNeedsRefresh | kStatePendingFault |
               kStateFault | kStateStaged | kStateForceFetch | kStateMoved | kStateUpdated |
               kStateWasFault | kStatePendingDelete | kStateFtrDltoken | kStateDataDropped |
               kStateUploading | kStateFailedUpload | kStatePendingRename));

namespace {

using ull = unsigned long long;

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }

// What passes remember between calls, guarded by mutex. With both times at 0 no scan is put off,
// so the first pass reads every ftr folder it can open.
struct purge_bookkeeping {
  std::mutex mutex;
  purgatory_clock_fn clock = system_now;
  int64_t last_pass = 0;
  int64_t next_full_scan = 0;
};

purge_bookkeeping& bookkeeping() {
  static purge_bookkeeping b;
  return b;
}

// The inode change time of a path (links not followed): the purgatory's clock. 0, or -1 with
// errno.
int change_time(const std::string& path, int64_t* ctime_sec, uint64_t* ino = nullptr,
                int64_t* btime_ns = nullptr, uint32_t* mode = nullptr) {
  // A link is examined itself, so a dangling one still has an age and can be removed.
  struct ::statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_CTIME | STATX_INO | STATX_TYPE | STATX_BTIME, &sx) != 0)
    return -1;
  *ctime_sec = sx.stx_ctime.tv_sec;
  if (ino) *ino = sx.stx_ino;
  // Not every filesystem records a birth time; stx_mask tells whether this one did, and 0 stands
  // for unknown. 5 s and 7 ns become 5000000007.
  if (btime_ns)
    *btime_ns = (sx.stx_mask & STATX_BTIME)
                    ? sx.stx_btime.tv_sec * int64_t{1000000000} + sx.stx_btime.tv_nsec
                    : 0;
  if (mode) *mode = sx.stx_mode;
  return 0;
}

// Tests the file type bits of the mode: 0xF000 is the type mask and 0x4000 the directory type.
bool is_folder(const item_info* ii) { return (ii->mode & 0xF000) == 0x4000; }

// The entry name of the item: "purg-dir-0x..." for a folder, "purg-<checksum text>" for a file.
std::string purgatory_name(const item_info* ii, const uint8_t* checksum) {
  // The longest name is "purg-" with the 42-digit checksum text, 47 characters and the NUL, so 64
  // bytes are enough. checksum is not read for a folder and may be null there.
  char text[64];
  if (is_folder(ii)) {
    std::snprintf(text, sizeof text, "%sdir-0x%016llx", kPurgatoryPrefix, ull{ii->item_id});
  } else {
    char sum[kChecksumTextLen + 1];
    make_checksum_string_from_sha1(checksum, sum);
    std::snprintf(text, sizeof text, "%s%s", kPurgatoryPrefix, sum);
  }
  return text;
}

// The ftr folder of a root record, built from the copy so that no lock is needed.
std::string ftr_dir_of(const root_info& root, const std::string& data_dir) {
  // ".ovd" is appended to the root's own name, so the folder lies beside the root and not in it:
  // root "/home/a" with data dir "d1" gives "/home/a.ovd/d1/ftr".
  return root.path + ".ovd/" + data_dir + "/ftr";
}

// Copies of the roots taken under the paths-map mutex: nothing below runs while it is held.
std::vector<root_info> roots_copy(ovd_state* ovd) {
  std::vector<root_info> roots;
  paths_map* map = ovd->paths_map.get();
  if (map == nullptr) return roots;
  std::lock_guard<std::mutex> g(map->mutex);
  roots = map->roots;
  return roots;
}

// Whether the file at path holds the data of the checksum.
bool file_has_checksum(const std::string& path, const uint8_t checksum[kChecksumBytes]) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so a link never passes for the data. A file
  // that can't be opened or read counts as not matching.
  const int fd = OV_OPEN(path.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  uint8_t sig[slivren::kSLSignatureBytes];
  const int rc = slivren::SLCalculateFileSignature(fd, sig, nullptr);
  ::close(fd);
  return rc == 0 && std::memcmp(sig, checksum, kChecksumBytes) == 0;
}

// The number after the last '-' when the whole rest is one (C bases); false otherwise.
bool trailing_number(const char* name, uint64_t* out) {
  const char* dash = std::strrchr(name, '-');
  // strtoull would accept a sign or leading blanks, so these are refused before it is called.
  if (dash == nullptr || dash[1] == '\0' || dash[1] == '-' || dash[1] == '+' ||
      dash[1] == ' ')
    return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the base from the prefix: "x-0x1f" gives 31, "x-31" gives 31 and "x-031", being
  // octal, gives 25. A value too large for 64 bits sets errno and is refused.
  const unsigned long long v = std::strtoull(dash + 1, &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void remove_entry(const std::string& path, uint32_t mode) {
  if ((mode & S_IFMT) == S_IFDIR) {
    // Links inside the tree are removed, never followed.
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, so one stubborn entry costs a
    // warning and the pass goes on.
    std::filesystem::remove_all(path, ec);
    if (ec) OVLOG_WARN("Can't delete \"%s\" (%s)\n", path.c_str(), ec.message().c_str());
  } else if (::unlink(path.c_str()) != 0) {
    OVLOG_WARN("Can't delete \"%s\" (%s)\n", path.c_str(), std::strerror(errno));
  }
}

}  // namespace

// The pass calls the clock with the bookkeeping mutex held, so a clock function must not call this
// routine or purgatory_reset_bookkeeping: it would deadlock.
void purgatory_set_clock(purgatory_clock_fn now) {
  purge_bookkeeping& b = bookkeeping();
  std::lock_guard<std::mutex> g(b.mutex);
  b.clock = now ? now : system_now;
}

void purgatory_reset_bookkeeping() {
  purge_bookkeeping& b = bookkeeping();
  std::lock_guard<std::mutex> g(b.mutex);
  b.last_pass = 0;
  b.next_full_scan = 0;
}

int purgatory_path_for_item(ovd_state* ovd, const item_info* ii, char* buf, size_t size,
                            int flags) {
  // Every failure below leaves buf as an empty string, provided it has room for one byte.
  if (size > 0) buf[0] = '\0';
  char dir[OVD_PATH_MAX];
  const int n = ftr_dir_for_root(ovd, ii->root_id, dir, sizeof dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof dir) return EINVAL;
  std::string name;
  // Folders are settled before the state tests because their name needs only the id; the needs-ftr
  // and failed-ftr states do not stop them.
  if (is_folder(ii)) {
    name = purgatory_name(ii, nullptr);
  } else if (ii->state & (kStateNeedsFtr | kStateFailedFtr)) {
    return EINVAL;
  } else if (ii->state & kStateShadowed) {
    item_info row{};
    row.item_id = ii->item_id;
    const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &row, flags | IIDB_SHADOW_FIRST);
    // Any failed read, not just a missing row, is reported as ENOENT. Both ways out release the
    // row's fields, and the name is built before that.
    if (rc != 0) {
      free_item_info_fields(&row);
      return ENOENT;
    }
    name = purgatory_name(ii, row.checksum);
    free_item_info_fields(&row);
  } else {
    name = purgatory_name(ii, ii->checksum);
  }
  const std::string path = std::string(dir) + "/" + name;
  // The comparison is >= because of the NUL: a path of 60 characters needs a buffer of 61 bytes.
  if (path.size() >= size) {
    OVLOG_ERR("buffer too small. need %d bytes have %d", static_cast<int>(path.size() + 1),
              static_cast<int>(size));
    return EINVAL;
  }
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return 0;
}

// Takes the first root, in table order, whose entry passes the checks. The entry stays where it
// is, and ii is changed only on success.
int save_path_for_deleted_item(ovd_state* ovd, item_info* ii, char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
  const std::string d = data_dir_name(ovd);
  if (d.empty()) return -1;
  const std::string name = purgatory_name(ii, ii->checksum);
  for (const root_info& root : roots_copy(ovd)) {
    const std::string path = ftr_dir_of(root, d) + "/" + name;
    int64_t ct = 0;
    uint64_t ino = 0;
    int64_t btime = 0;
    uint32_t mode = 0;
    if (change_time(path, &ct, &ino, &btime, &mode) != 0) continue;
    // A buffer that is too small ends the search at once; later roots are not tried.
    if (path.size() >= size) {
      OVLOG_ERR("buffer too small. need %d bytes have %d", static_cast<int>(path.size() + 1),
                static_cast<int>(size));
      return -1;
    }
    if (!is_folder(ii)) {
      // The name is the checksum the db had at the move; the bytes may have changed since.
      if ((mode & S_IFMT) != S_IFREG || !file_has_checksum(path, ii->checksum)) {
        OVLOG_WARN("purgatory entry \"%s\" does not hold the data of item 0x%016llx\n",
                   path.c_str(), ull{ii->item_id});
        // Another root may still hold a good copy under the same name, so a mismatch moves on
        // instead of failing.
        continue;
      }
    } else if ((mode & S_IFMT) != S_IFDIR) {
      continue;
    }
    std::memcpy(buf, path.c_str(), path.size() + 1);
    ii->file_id = ino;
    ii->btime_ns = btime;
    return 0;
  }
  return -1;
}

bool item_allows_ftr_file_purge(ovd_state* ovd, uint64_t item_id) {
  item_info ii{};
  ii.item_id = item_id;
  const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, IIDB_WITH_DEAD);
  // The state is copied out before the fields are released, and is used only when the read
  // succeeded.
  const uint64_t state = ii.state;
  free_item_info_fields(&ii);
  if (rc == ENOENT) return true;
  if (rc != 0) return false;
  return (state & kFtrPurgeBlockingStates) == 0;
}

int64_t death_age_from_file_name(const char* name, bool low_disk, ovd_state* ovd) {
  // Also covers "." and "..", which readdir returns along with the real entries.
  if (name[0] == '.') return kDeathAgeNever;
  // The prefixes must be tested before the trailing number: "purg-dir-0x0000000000000005" also
  // ends in one and would otherwise be treated as a temporary file of item 5.
  if (starts_with(name, kPurgatoryPrefix)) return low_disk ? kPurgDeathAgeLow : kPurgDeathAge;
  if (starts_with(name, "dead-") || starts_with(name, "dropped-"))
    return low_disk ? kDeadDeathAgeLow : kDeadDeathAge;
  uint64_t id = 0;
  // An unknown name is logged and kept, since nothing tells whose data it is. An id of 0 is
  // treated the same way.
  if (!trailing_number(name, &id) || id == 0) {
    OVLOG_ERR(
        "We have a file \"%s\" in our ftr directory that does not match any known temp file "
        "that we create\n",
        name);
    return kDeathAgeNever;
  }
  if (!item_allows_ftr_file_purge(ovd, id)) {
    OVLOG_DEBUG(
        "\"%s\" shouldn't be delete as we may still do some operations on the corresponding "
        "item-id\n",
        name);
    return kDeathAgeNever;
  }
  return low_disk ? kTempDeathAgeLow : kTempDeathAge;
}

void purge_purgatory(ovd_state* ovd) {
  purge_bookkeeping& b = bookkeeping();
  int64_t now;
  int64_t last_pass;
  int64_t next_full_scan;
  {
    // The times are copied out so that the mutex is free during the slow part of the pass.
    std::lock_guard<std::mutex> g(b.mutex);
    now = b.clock();
    last_pass = b.last_pass;
    next_full_scan = b.next_full_scan;
  }
  const bool low = ovd->run_state.load() == 1;
  int64_t smallest = kPurgatoryFarFuture;
  OVLOG_DEBUG("purging purgatory\n");
  const std::string d = data_dir_name(ovd);
  const std::vector<root_info> roots = d.empty() ? std::vector<root_info>{} : roots_copy(ovd);

  for (const root_info& root : roots) {
    const std::string dir = ftr_dir_of(root, d);
    int64_t dir_ct = 0;
    // Passes over a root whose ftr folder does not exist or can't be examined; the other roots
    // still get their turn.
    if (change_time(dir, &dir_ct) != 0) {
      OVLOG_DEBUG("Can't stat \"%s\" (%s)\n", dir.c_str(), std::strerror(errno));
      continue;
    }
    // A change in the second of the last pass counts: the pass may have read the folder
    // before the entry arrived.
    if (!low && dir_ct < last_pass && next_full_scan > now) {
      OVLOG_DEBUG(
          "Nothing changed in \"%s\" dir since last time we checked and we don't need to scan "
          "until %ld secs\n",
          dir.c_str(), static_cast<long>(next_full_scan - now));
      continue;
    }
    DIR* dp = ::opendir(dir.c_str());
    if (dp == nullptr) {
      OVLOG_DEBUG("no ftr dir at \"%s\"\n", dir.c_str());
      continue;
    }
    // The names are collected first because removing entries while readdir is still running may
    // affect what it returns.
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(dp)) names.emplace_back(e->d_name);
    ::closedir(dp);

    for (const std::string& name : names) {
      const int64_t death = death_age_from_file_name(name.c_str(), low, ovd);
      if (death == kDeathAgeNever) {
        OVLOG_DEBUG("skipping \"%s\"\n", name.c_str());
        continue;
      }
      const std::string path = dir + "/" + name;
      int64_t ct = 0;
      uint32_t mode = 0;
      if (change_time(path, &ct, nullptr, nullptr, &mode) != 0) {
        OVLOG_DEBUG("Can't stat \"%s\" (%s)\n", path.c_str(), std::strerror(errno));
        continue;
      }
      // With the normal limit of 86400 s, a "purg-" entry changed 90000 s ago is removed, while
      // one changed 80000 s ago stays with 6400 s to go. If the clock was set back the age can be
      // negative, which keeps the entry.
      const int64_t age = now - ct;
      if (age >= death) {
        OVLOG_DEBUG("\"%s\" was last edited %ld seconds ago, let's kill it.\n", path.c_str(),
                    static_cast<long>(age));
        remove_entry(path, mode);
      } else {
        // Keeps the shortest remaining wait among the entries this pass leaves in place.
        if (death - age < smallest) smallest = death - age;
        OVLOG_DEBUG("Not killing \"%s\" because it's too young (age:%lds death:%lds)\n",
                    path.c_str(), static_cast<long>(age), static_cast<long>(death));
      }
    }
  }

  std::lock_guard<std::mutex> g(b.mutex);
  // This is the time read at the start of the pass, not its end, so a folder changed while the
  // pass ran does not look older than the pass.
  b.last_pass = now;
  b.next_full_scan = smallest == kPurgatoryFarFuture ? kPurgatoryFarFuture : now + smallest;
}

}  // namespace ovd
