/*
 * Keeps the generations of an item, the stored versions of files that lost a conflict, in a store
 * folder of that item's own, and keeps matching item records in the db. A store's path is derived
 * from this device's uuid, the originating peer's uuid and the item id. Putting a file in may
 * create the store, while lookups and removals open one that exists. Filling the store and making
 * the generation's item record are separate steps, tied by the generation name and a hardlink id
 * that names the original. The base path is shared under a mutex, the service table without one.
 */
#include "tracking/genstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "itemdb/peerdb.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/slivren/slivren.h"
#include "port/ovd_files.h"
#include "port/user_dirs.h"
#include "port/uuid.h"
#include "sync/id_counters.h"
#include "sync/kill.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/item_lock.h"
#include "tracking/transaction.h"

namespace ovd {

namespace {

namespace fs = std::filesystem;
using ull = unsigned long long;
using layrith::LYError;
using layrith::LYLibrary;
using layrith::LYLibraryRef;

int real_ftr_del(ovd_state* ovd, uint64_t item_id) {
  return omnivel::ftr_del(ovd->ftr_engine, item_id);
}

genstore_services g_default{import_pkg_from_gen_store, real_ftr_del, track_file_change};
genstore_services g_services = g_default;

const genstore_services& svc() { return g_services; }

struct base_holder {
  std::mutex mutex;
  std::once_flag once;
  // Written once under the once flag and only read from then on; the mutex is there for
  // override_base, which can change at any time.
  std::string base;
  std::string override_base;
};

base_holder& base_state() {
  static base_holder b;
  return b;
}

// Makes every missing folder of path, mode 0700. 0, or -1 with errno.
int mkdir_chain(const std::string& path) {
  std::string part;
  // The search starts behind the leading slash, so no empty name is made. For "/a/b" the first
  // round makes "/a" and the second, finding no further slash, makes "/a/b" and ends.
  size_t pos = 1;
  while (pos <= path.size()) {
    const size_t next = path.find('/', pos);
    part = path.substr(0, next == std::string::npos ? path.size() : next);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  struct ::stat st {};
  // The EEXIST let through above is also what mkdir says when a plain file has the name, so the
  // end of the chain is checked to be a folder. stat follows links, so a link to a folder will do
  // here.
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

// The uuid of the peer behind an alias: this device's own, one of the peer list, or the one the
// db's alias map gives (under the caller's db lock when flags say it holds it).
bool origin_uuid(ovd_state* ovd, uint16_t alias, uint8_t uuid[16], int flags) {
  const uint16_t own = ovd->this_peer != nullptr ? ovd->this_peer->alias : 1;
  if (alias == own) {
    std::memcpy(uuid, ovd->uuid, 16);
    return true;
  }
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (p->alias != alias) continue;
    std::memcpy(uuid, p->uuid, 16);
    return true;
  }
  return peerdb_select_uuid(ovd, own, alias, uuid, flags & IIDB_LOCK_HELD) == 0;
}

bool dir_exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string store_path(ovd_state* ovd, uint64_t item_id, int flags = 0) {
  char buf[OVD_PATH_MAX];
  if (gen_store_path_for_item_id(ovd, item_id, buf, sizeof buf, flags) != 0) return {};
  return buf;
}

// Opens the store of an item that has one; null (nothing made) when it has none.
LYLibraryRef existing_store(ovd_state* ovd, uint64_t item_id, int flags = 0) {
  const std::string path = store_path(ovd, item_id, flags);
  if (path.empty() || !dir_exists(path)) return nullptr;
  LYError err;
  LYLibraryRef lib = layrith::LYLibraryCreateClientManaged(path.c_str(), &err);
  if (!lib)
    OVLOG_ERR("failed to open generational storage for item 0x%016llx at url \"%s\"; error %ld\n",
              ull{item_id}, path.c_str(), err.code);
  return lib;
}

// The signature of the file at path, false when it cannot be read.
bool signature_of(const std::string& path, uint8_t sig[slivren::kSLSignatureBytes]) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const int rc = slivren::SLCalculateFileSignature(fd, sig, nullptr);
  ::close(fd);
  return rc == 0;
}

// Whether two paths hold regular files with the same size and bytes.
bool same_file_data(const std::string& a, const std::string& b) {
  struct ::stat sa {}, sb {};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  // The type and size tests come first because they cost no reading. Folders fail here, so two
  // packages are never reported as the same.
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  uint8_t x[slivren::kSLSignatureBytes], y[slivren::kSLSignatureBytes];
  return signature_of(a, x) && signature_of(b, y) &&
         std::memcmp(x, y, slivren::kSLSignatureBytes) == 0;
}

// Looks up the generation item of the original by name; it holds its item lock on success.
int find_generation_item(ovd_state* ovd, const item_info* original, const char* name,
                         item_info* out) {
  const int rc = iidb_get_item_by_hardlink_and_name(ovd, name, original->item_id, out);
  if (rc != 0)
    OVLOG_ERR("iidb_get_item for original_item_id = 0x%016llx, filename = \"%s\" returned %d\n",
              ull{original->item_id}, name, rc);
  return rc;
}

// Frees a record's fields (and so its lock) on every road.
struct record_guard {
  // The record must be declared before its guard: destruction runs in reverse order, and the guard
  // still needs the record.
  item_info* ii;
  ~record_guard() { free_item_info_fields(ii); }
};

}  // namespace

genstore_services genstore_default_services() { return g_default; }

void genstore_set_services(const genstore_services* services) {
  g_services = services ? *services : g_default;
}

std::string gen_store_base() {
  base_holder& b = base_state();
  // The folder is looked up a single time. If that gives nothing, base stays empty for the life of
  // the process and an override is then the one way to get a path.
  std::call_once(b.once, [&] {
    const std::string app = get_lib_app_support_omnivel_path();
    if (!app.empty()) b.base = app + "/genstore";
  });
  std::lock_guard<std::mutex> g(b.mutex);
  if (!b.override_base.empty()) return b.override_base;
  if (b.base.empty())
    OVLOG_ERR("failed to set up client managed genstore base; pthread_once returned %d (%s)\n",
              ENOENT, std::strerror(ENOENT));
  return b.base;
}

void gen_store_set_base(const std::string& base) {
  base_holder& b = base_state();
  std::lock_guard<std::mutex> g(b.mutex);
  b.override_base = base;
}

bool gen_store_name_is_valid(const char* name) {
  return name != nullptr && layrith::LYGenerationNameIsValid(name);
}

int gen_store_path_for_item_id(ovd_state* ovd, uint64_t item_id, char* buf, size_t size,
                               int flags) {
  if (size > 0) buf[0] = '\0';
  const std::string base = gen_store_base();
  if (base.empty()) return -1;
  uint8_t origin[16];
  // The top 16 bits of an item id are the alias of the peer it came from, the low 48 its number.
  // 0x0003000000000012 has alias 3 and number 0x12; in the path the peer's uuid replaces the
  // alias, and the folder name ends in -0x0000000000000012.
  if (!origin_uuid(ovd, static_cast<uint16_t>(item_id >> 48), origin, flags)) {
    OVLOG_ERR("failed to get the originating peer uuid for item 0x%016llx\n", ull{item_id});
    return -1;
  }
  char own_text[37], origin_text[37];
  uuid_unparse_upper(ovd->uuid, own_text);
  uuid_unparse_upper(origin, origin_text);
  const int n = std::snprintf(buf, size, "%s/peer-%s/%s-0x%016llx", base.c_str(), own_text,
                              origin_text, ull{item_id & 0xFFFFFFFFFFFFULL});
  // snprintf returns the length it needed, so n at or above size means the path was cut. A cut
  // path could name another folder and is wiped.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    OVLOG_ERR("buffer supplied was not large enough\n");
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  return 0;
}

LYLibraryRef gen_store_for_item_id(ovd_state* ovd, uint64_t item_id) {
  const std::string path = store_path(ovd, item_id);
  if (path.empty()) {
    OVLOG_ERR("failed to get generational storage path for item id 0x%016llx\n", ull{item_id});
    return nullptr;
  }
  // This is the road that makes the store, used when a generation is put in or gets its item
  // record. Lookups go through existing_store, which gives null when there is no folder yet.
  if (mkdir_chain(path) != 0) {
    OVLOG_ERR("mkdir_recursive \"%s\" failed (%s)\n", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  LYError err;
  LYLibraryRef lib = layrith::LYLibraryCreateClientManaged(path.c_str(), &err);
  if (!lib) {
    OVLOG_ERR("failed to open generational storage for item 0x%016llx at url \"%s\"; error %ld\n",
              ull{item_id}, path.c_str(), err.code);
    return nullptr;
  }
  OVLOG_DEBUG("found genstore for original item id 0x%016llx (file path \"%s\")\n", ull{item_id},
              path.c_str());
  return lib;
}

int set_metadata_on_generation(const char* computer_name, LYLibrary* lib, const char* name,
                               int64_t mtime, const char* display_name) {
  int result = 0;
  // The computer name and the date go in as a pair or not at all; the display name further down is
  // independent of them. A failed value is noted in the result and the rest are still tried.
  if (computer_name != nullptr && computer_name[0] != '\0' && mtime != 0) {
    layrith::LYInfoValue peer;
    peer.text = computer_name;
    if (!layrith::LYLibrarySetGenerationInfoValueForKey(
            lib, name, kOVGenerationStoreOmnivelRevisionPeerName, peer)) {
      OVLOG_ERR("Failed to set peer name info value for generation.\n");
      result = -1;
    }
    layrith::LYInfoValue date;
    date.type = layrith::LYInfoValue::kind::date;
    date.date = mtime;
    if (!layrith::LYLibrarySetGenerationInfoValueForKey(
            lib, name, kOVGenerationStoreOmnivelRevisionModDate, date)) {
      OVLOG_ERR("Failed to set mtime info value for generation.\n");
      result = -1;
    }
  }
  if (display_name != nullptr && display_name[0] != '\0' &&
      !layrith::LYLibrarySetGenerationOriginalDisplayName(lib, name, display_name)) {
    OVLOG_ERR("Failed to set original display name info value for generation.\n");
    result = -1;
  }
  return result;
}

// Undoes the naming of conflict losers, which is name, dot, 36-character uuid, dot, extension.
// "report.UUID.txt" gives "report.txt", or "report" when hidden_ext is set. A name without that
// shape, or a result too long for out, gives -1 and an empty out.
int odn_from_conflict_loser_name(char* out, size_t size, const char* name, int hidden_ext) {
  if (size > 0) out[0] = '\0';
  // The text is split by writing over its dots, so the work is done on a copy. strlcpy returns the
  // full length of the source, which shows when the name did not fit.
  char copy[OVD_NAME_MAX + 1];
  if (name == nullptr || strlcpy(copy, name, sizeof copy) >= sizeof copy) {
    OVLOG_NOTICE("We can't retrieve the odn from '%s'\n", name ? name : "");
    return -1;
  }
  char* last = std::strrchr(copy, '.');
  constexpr size_t kUuidText = 36;
  uint8_t uu[16];
  // At least one character and a dot must stand before the uuid. With "report" as the name the
  // last dot is at index 43, the uuid starts at 7 and the dot tested here is at 6.
  if (last == nullptr || static_cast<size_t>(last - copy) < kUuidText + 2 ||
      last[-static_cast<ptrdiff_t>(kUuidText) - 1] != '.') {
    OVLOG_NOTICE("We can't retrieve the odn from '%s'\n", name);
    return -1;
  }
  char* uuid_start = last - kUuidText;
  *last = '\0';
  if (uuid_parse(uuid_start, uu) != 0) {
    OVLOG_NOTICE("We can't retrieve the odn from '%s'\n", name);
    return -1;
  }
  uuid_start[-1] = '\0';
  const int n = hidden_ext ? std::snprintf(out, size, "%s", copy)
                           : std::snprintf(out, size, "%s.%s", copy, last + 1);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return -1;
  }
  return 0;
}

// Stores the loser's file as a generation of the original and then refreshes the loser's record.
// Once the data is in the store the result is 0: the metadata, the display name and the refresh
// can fail without undoing it.
int put_file_in_gen_store(ovd_state* ovd, item_info* loser, const char* path, const char* name,
                          const char* computer_name, int64_t mtime, int mode) {
  wake_main_loop(ovd, false);
  struct wake_on_exit {
    ovd_state* ovd;
    ~wake_on_exit() { wake_main_loop(ovd, false); }
  } wake{ovd};
  // The store belongs to the original, which the loser names in hardlink_id, not to the loser's
  // own item id.
  const uint64_t original_id = loser->hardlink_id;
  if (mode != kGenStoreCopy && mode != kGenStoreMove) {
    OVLOG_ERR("neither COPY or MOVE was specified for %s / 0x%016llx.\n", path,
              ull{original_id});
    return -1;
  }
  if (!gen_store_name_is_valid(name)) {
    OVLOG_ERR("refusing generation name \"%s\" for item 0x%016llx\n", name ? name : "",
              ull{original_id});
    return -1;
  }
  LYLibraryRef lib = gen_store_for_item_id(ovd, original_id);
  if (!lib) {
    OVLOG_ERR("failed to get genstore for item id 0x%016llx\n", ull{original_id});
    return -1;
  }
  const uint32_t options = (loser->state & kStateSavedConflict) ? kGenOptionsSaved : kGenOptions;
  LYError err;
  const bool added =
      mode == kGenStoreCopy
          ? layrith::LYLibraryAddGenerationWithOptionsByCopyingFile(lib.get(), name, path,
                                                                     options, &err)
          : layrith::LYLibraryAddGenerationWithOptionsByMovingFile(lib.get(), name, path,
                                                                    options, &err);
  if (!added) {
    OVLOG_ERR("failed to copy \"%s\" to gen store as \"%s\": error (%s/%ld) %s\n", path, name,
              err.domain.c_str(), err.code, err.description.c_str());
    // A generation that already exists under the name is the one failure that may still turn into
    // success; other errors end the call.
    const bool exists = err.domain == layrith::kLYGeneralErrorDomain &&
                        err.code == layrith::kLYErrorFileExists;
    if (!exists) return -1;
    // The same loser stored twice is fine; a different one under that name must not go.
    const std::string stored = layrith::LYLibraryCopyURLForGeneration(lib.get(), name);
    if (stored.empty() || !same_file_data(stored, path)) {
      OVLOG_ERR("generation \"%s\" of item 0x%016llx holds other data than \"%s\"; keeping it\n",
                name, ull{original_id}, path);
      return -1;
    }
    // A finished move leaves nothing at path, so the duplicate is removed. As the data is in the
    // store already, a failed unlink is just logged.
    if (mode == kGenStoreMove && ::unlink(path) != 0)
      OVLOG_ERR("failed to unlink %s\n", path);
  }
  const std::string gen_path = layrith::LYLibraryCopyURLForGeneration(lib.get(), name);
  if (gen_path.empty())
    OVLOG_ERR("no generation path for %s (item 0x%016llx)\n", path, ull{loser->item_id});

  char odn[OVD_NAME_MAX + 1] = {};
  if (loser->filename == nullptr ||
      odn_from_conflict_loser_name(odn, sizeof odn, loser->filename,
                                   (loser->state & kStateHiddenExt) ? 1 : 0) != 0) {
    OVLOG_DEBUG("failed to get display name for \"%s\"\n",
                loser->filename ? loser->filename : "");
    odn[0] = '\0';
  }
  if ((computer_name != nullptr && computer_name[0] != '\0' && mtime != 0) || odn[0] != '\0')
    set_metadata_on_generation(computer_name, lib.get(), name, mtime, odn);

  // After a copy the file is still at path and gets a full refresh; with no mask and no
  // quota_delta given, a size change goes straight to the quota. After a move the file is gone
  // from path, so the blob is made from the stored one and the other fields stay as they were.
  if (mode == kGenStoreCopy) {
    update_item_fsinfo(ovd, loser, nullptr, nullptr, path, nullptr);
  } else if (!gen_path.empty()) {
    update_metadata_blob_for_item(ovd, gen_path.c_str(), nullptr, loser);
  }
  OVLOG_DEBUG(
      "%s \"%s\" to gen store as \"%s\" for orig 0x%016llx, mdate:%llu, computer_name:%s, "
      "original_display_name:%s\n",
      mode == kGenStoreCopy ? "copied" : "moved", path, name, ull{original_id},
      static_cast<ull>(mtime), computer_name ? computer_name : "", odn);
  return 0;
}

// Returns -1 on failure, else the length of the path, even when it did not fit. A 40-character
// path and a buffer of 32 give 40 and an empty buffer, so the caller has to compare the result
// with size and not just look for a negative one.
int get_path_in_gen_store(ovd_state* ovd, uint64_t original_id, const char* name, char* buf,
                          size_t size, int flags) {
  if (size > 0) buf[0] = '\0';
  if (!gen_store_name_is_valid(name)) {
    OVLOG_ERR("failed to create string from \"%s\"\n", name ? name : "");
    return -1;
  }
  LYLibraryRef lib = existing_store(ovd, original_id, flags);
  if (!lib) {
    OVLOG_ERR("failed to get genstore for item id 0x%016llx\n", ull{original_id});
    return -1;
  }
  const std::string path = layrith::LYLibraryCopyURLForGeneration(lib.get(), name);
  if (path.empty()) {
    OVLOG_ERR("failed to get path for \"%s\" in gen store for item_id 0x%016llx\n", name,
              ull{original_id});
    return -1;
  }
  if (path.size() >= size) {
    // Cut like snprintf: the caller sees the full length and knows it did not fit.
    OVLOG_ERR("failed to get fs representation of path for \"%s\"\n", name);
    if (size > 0) buf[0] = '\0';
    return static_cast<int>(path.size());
  }
  std::memcpy(buf, path.c_str(), path.size() + 1);
  OVLOG_DEBUG(
      "got path in genstore for generation named \"%s\" of original item id 0x%016llx: "
      "\"%s\"\n",
      name, ull{original_id}, buf);
  return static_cast<int>(path.size());
}

// Takes the data out of the store and leaves the item record of the generation alone;
// note_gen_store_change handles that one. An item without a store is an error here, while
// remove_all_generations takes it as done.
int remove_from_genstore(ovd_state* ovd, uint64_t original_id, const char* name,
                         uint32_t flags) {
  if (!gen_store_name_is_valid(name)) {
    OVLOG_ERR("Failed to create string from generation name \"%s\" for item 0x%016llx.\n",
              name ? name : "", ull{original_id});
    return -1;
  }
  LYLibraryRef lib = existing_store(ovd, original_id, static_cast<int>(flags));
  if (!lib) {
    OVLOG_ERR("failed to get genstore for item id 0x%016llx\n", ull{original_id});
    return -1;
  }
  if (!layrith::LYLibraryRemoveGenerations(lib.get(), name)) {
    OVLOG_ERR("Failed to remove generation named \"%s\" for item 0x%016llx.\n", name,
              ull{original_id});
    return -1;
  }
  OVLOG_DEBUG("Removed generation named \"%s\" for item 0x%016llx from gen store\n", name,
              ull{original_id});
  return 0;
}

int remove_all_generations(ovd_state* ovd, uint64_t item_id, uint32_t flags) {
  const std::string path = store_path(ovd, item_id, static_cast<int>(flags));
  if (path.empty()) {
    OVLOG_ERR("failed to get generational storage path for item id 0x%016llx\n", ull{item_id});
    return -1;
  }
  if (!dir_exists(path)) return 0;
  LYError err;
  if (!layrith::LYLibraryDestroyClientManaged(path.c_str(), &err)) {
    OVLOG_ERR(
        "failed to destroy generational storage for item 0x%016llx at url \"%s\"; error %ld\n",
        ull{item_id}, path.c_str(), err.code);
    return -1;
  }
  OVLOG_DEBUG("destroyed generational storage for item 0x%016llx at \"%s\"\n", ull{item_id},
              path.c_str());
  return 0;
}

// Moves the generations of old_id to the store of new_id, by a rename when the target has no store
// and one by one when it has. Both paths are worked out before anything on disk is touched.
int move_gen_store_for_id_remap(ovd_state* ovd, uint64_t old_id, uint64_t new_id) {
  const std::string from = store_path(ovd, old_id);
  if (from.empty()) {
    OVLOG_ERR("Failed to get genstore path for old item id 0x%016llx\n", ull{old_id});
    return -1;
  }
  const std::string to = store_path(ovd, new_id);
  if (to.empty()) {
    OVLOG_ERR("Failed to get genstore path for new item id 0x%016llx\n", ull{new_id});
    return -1;
  }
  if (!dir_exists(from)) {
    OVLOG_DEBUG("No genstore exists for item id 0x%016llx, nothing needs to be done for the remap\n",
                ull{old_id});
    return 0;
  }
  // Two ids can share a path, since the path holds the uuid and not the alias: the same number
  // under two aliases that lead to one uuid is enough.
  if (from == to) return 0;
  const std::string parent = fs::path(to).parent_path().string();
  if (mkdir_chain(parent) != 0) {
    OVLOG_ERR("mkdir_recursive \"%s\" failed (%s)\n", parent.c_str(), std::strerror(errno));
    return -1;
  }
  if (!dir_exists(to)) {
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    OVLOG_ERR("failed to rename %s to %s (errno: %s)\n", from.c_str(), to.c_str(),
              std::strerror(errno));
    // When the target has appeared since the test, for instance made by another thread, the failed
    // rename is not final and the merge below takes over.
    if (!dir_exists(to)) {
      OVLOG_ERR("Failed to move genstore for item_id remap (0x%016llx -> 0x%016llx; errno %s)\n",
                ull{old_id}, ull{new_id}, std::strerror(errno));
      return -1;
    }
  }
  // The target has generations of its own (the winner's versions): merge, never replace.
  LYError err;
  LYLibraryRef src = layrith::LYLibraryCreateClientManaged(from.c_str(), &err);
  LYLibraryRef dst = src ? layrith::LYLibraryCreateClientManaged(to.c_str(), &err) : nullptr;
  std::vector<layrith::LYGeneration> gens;
  if (!src || !dst || !layrith::LYLibraryCopyGenerations(src.get(), &gens)) {
    OVLOG_ERR("Failed to move genstore for item_id remap (0x%016llx -> 0x%016llx; errno %s)\n",
              ull{old_id}, ull{new_id}, err.description.c_str());
    return -1;
  }
  int result = 0;
  // Counts the generations that stay behind; the source store is destroyed only when this is 0.
  // With three generations and one name clash, two move, left is 1, the old folder stays and the
  // result is still 0. Other errors give -1, but the loop goes on with the rest.
  size_t left = 0;
  for (const layrith::LYGeneration& g : gens) {
    if (layrith::LYLibraryMoveGeneration(src.get(), dst.get(), g.name, &err)) continue;
    ++left;
    if (err.domain == layrith::kLYGeneralErrorDomain && err.code == layrith::kLYErrorFileExists) {
      OVLOG_WARN(
          "generation named \"%s\" exists for both 0x%016llx and 0x%016llx; keeping the one of "
          "0x%016llx, the other stays at \"%s\"\n",
          g.name.c_str(), ull{old_id}, ull{new_id}, ull{new_id}, from.c_str());
    } else {
      OVLOG_ERR("failed to move generation named \"%s\" from %s to %s (%s)\n", g.name.c_str(),
                from.c_str(), to.c_str(), err.description.c_str());
      result = -1;
    }
  }
  if (left == 0) {
    // The handle is let go before the folder behind it is destroyed.
    src.reset();
    if (!layrith::LYLibraryDestroyClientManaged(from.c_str(), &err))
      OVLOG_ERR("failed to remove %s (errno: %s)\n", from.c_str(), err.description.c_str());
  }
  return result;
}

int set_gen_store_generation_saved_state(ovd_state* ovd, uint64_t original_id, const char* name,
                                         bool saved) {
  if (!gen_store_name_is_valid(name)) {
    OVLOG_ERR("Failed to create string from generation name \"%s\" for item 0x%016llx.\n",
              name ? name : "", ull{original_id});
    return -1;
  }
  LYLibraryRef lib = existing_store(ovd, original_id);
  if (!lib) {
    OVLOG_ERR("failed to get genstore for item id 0x%016llx\n", ull{original_id});
    return -1;
  }
  uint32_t options = 0;
  if (!layrith::LYLibraryGetGenerationOptions(lib.get(), name, &options)) {
    OVLOG_ERR("Failed to get generation options for generation named \"%s\" of item 0x%016llx\n",
              name, ull{original_id});
    return -1;
  }
  // One bit is changed and the other options are written back as read. The item record's own saved
  // state is not touched here; note_gen_store_change sets it.
  options = saved ? (options | layrith::kLYOptionSaved) : (options & ~layrith::kLYOptionSaved);
  if (!layrith::LYLibrarySetGenerationOptions(lib.get(), name, options)) {
    OVLOG_ERR("Failed to set saved option for generation named \"%s\" of item 0x%016llx\n", name,
              ull{original_id});
    return -1;
  }
  OVLOG_DEBUG("Marked generation named \"%s\" for item 0x%016llx as %s\n", name,
              ull{original_id}, saved ? "saved" : "not saved");
  return 0;
}

// Makes the db item for a generation that is already in the store: look for an existing item, read
// the file's status, fill a record from it and from the original, refresh, lock, import a package,
// and insert. The quota is charged only once the row is in, so a failed insert costs nothing.
int create_and_sync_new_generation(const char* name, ovd_state* ovd, item_info* original) {
  if (!gen_store_name_is_valid(name)) {
    OVLOG_ERR("refusing generation name \"%s\" for item 0x%016llx\n", name ? name : "",
              ull{original->item_id});
    return -1;
  }
  item_info ii{};
  record_guard guard{&ii};
  // A generation that already has its item (added twice, or left by an earlier failure after
  // the insert) makes no second one.
  const int found = iidb_get_item_by_hardlink_and_name(ovd, name, original->item_id, &ii);
  // A dead item under the name does not count: the code goes on and makes a fresh one, as it does
  // for ENOENT.
  if (found == 0 && (ii.state & kStateDead) == 0) {
    OVLOG_DEBUG("generation named \"%s\" of item 0x%016llx already has item 0x%016llx\n", name,
                ull{original->item_id}, ull{ii.item_id});
    return 0;
  }
  if (found != 0 && found != ENOENT) {
    OVLOG_ERR("iidb_get_item for original_item_id = 0x%016llx, filename = \"%s\" returned %d\n",
              ull{original->item_id}, name, found);
    return -1;
  }
  // The lookup may have filled the record with a dead item's fields. They are freed before the
  // record is reset, as resetting first would lose the pointers.
  free_item_info_fields(&ii);
  ii = item_info{};

  LYLibraryRef lib = gen_store_for_item_id(ovd, original->item_id);
  if (!lib) return -1;
  const std::string path = layrith::LYLibraryCopyURLForGeneration(lib.get(), name);
  if (path.empty()) {
    OVLOG_ERR("Failed to get URL for new generation named \"%s\"\n", name);
    return -1;
  }
  if (path.size() >= OVD_PATH_MAX) return -1;
  ovd_stat st{};
  if (layrith::LYLibraryInternalStatGeneration(path.c_str(), &st) != 0) {
    OVLOG_ERR("Failed to stat new generation at path \"%s\"; error %d (%s)\n", path.c_str(),
              errno, std::strerror(errno));
    return -1;
  }
  char computer[260];
  get_computer_name_for_item(ovd, original, computer, sizeof computer);
  const uint16_t own = ovd->this_peer ? ovd->this_peer->alias : 0;
  ii.filename = ::strdup(name);
  if (ii.filename == nullptr) return -1;
  // Own alias in the top 16 bits and number 1 below: alias 3 gives 0x0003000000000001.
  ii.parent_id = (uint64_t{own} << 48) | 1;
  char odn[OVD_NAME_MAX + 1] = {};
  if (odn_from_conflict_loser_name(odn, sizeof odn, name, 0) != 0) odn[0] = '\0';
  set_metadata_on_generation(computer, lib.get(), name, st.st_mtime_sec, odn);

  if (copy_collection_memberships(original, &ii, 1) != 0) {
    OVLOG_ERR("can't copy %u collection memberships from 0x%016llx\n",
              item_membership_total(original), ull{original->item_id});
    return -1;
  }
  ii.item_id = ii.change_id = next_change_id(ovd);
  ii.state = kStateSavedConflict;
  // With size and mode filled in before the refresh, an unchanged file shows no size difference
  // there, so the refresh charges no quota and the charge after the insert is the one that counts.
  ii.size = static_cast<uint64_t>(st.st_size);
  // The bits under 0xF000 are the file type and 0x4000 is a folder: mode 0x41C0 is a folder with
  // rights 0700. A folder in the store is treated as a package, not as a plain folder.
  if ((st.st_mode & 0xF000) == 0x4000) ii.state |= kStatePkgRoot;
  ii.root_id = original->root_id;
  ii.type_id = original->type_id;
  ii.mtime = st.st_mtime_sec;
  ii.ct = st.st_ctime_sec;
  ii.mode = st.st_mode;
  ii.file_id = st.st_ino;
  ii.btime_ns = st.st_birth_ns;
  ii.owner_id = own;
  ii.hardlink_id = original->item_id;
  if (update_item_fsinfo(ovd, &ii, nullptr, nullptr, path.c_str(),
                         layrith::LYLibraryInternalStatGeneration) != 0) {
    OVLOG_ERR("update_item_fsinfo failed for new generation.\n");
    return -1;
  }
  // The refresh may have drawn a new editor id for the content; the generation takes the one of
  // the original instead.
  ii.last_editor_id = original->last_editor_id;
  if (take_item_lock(ovd, &ii) != 0) return -1;
  if ((ii.state & kStatePkgRoot) &&
      svc().import_pkg_from_gen_store(ovd, path.c_str(), &ii, 0,
                                      layrith::LYLibraryInternalStatGeneration) != 0) {
    OVLOG_ERR("failed to import package from genstore\n");
    // The refresh may have put the item on the engine's list, and without a row it must not stay
    // there.
    svc().ftr_del(ovd, ii.item_id);
    return -1;
  }
  ii.change_id = next_change_id(ovd);
  if (iidb_insert_item(ovd, &ii) != 0) {
    OVLOG_ERR("failed to insert item for new generation\n");
    svc().ftr_del(ovd, ii.item_id);
    return -1;
  }
  set_last_valid_change_id(ovd, ii);
  svc().track_file_change(ovd, &ii, static_cast<int64_t>(ii.size), 0,
                          static_cast<int64_t>(ii.size));
  OVLOG_DEBUG("Created new item 0x%016llx for conflict generation added to original item 0x%016llx\n",
              ull{ii.item_id}, ull{original->item_id});
  return 0;
}

// Brings the conflicted bit of the original in line with whether it has losers. It works from the
// present list and not from an event, so repeating the call does no harm.
int update_original_item_conflicted_state(ovd_state* ovd, uint64_t original_id) {
  item_info ii{};
  record_guard guard{&ii};
  ii.item_id = original_id;
  // No item lock: the caller may hold the original's. Only the state bit is written, in the row.
  const int rc = iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, 0);
  if (rc != 0) {
    OVLOG_ERR("iidb_get_item for original_item_id = 0x%016llx returned %d\n", ull{original_id},
              rc);
    return -1;
  }
  std::vector<uint64_t> losers;
  if (iidb_get_loser_ids_for_original(ovd, original_id, 0, kStateDead, &losers, 0) != 0) {
    OVLOG_ERR("failed to determine conflict loser count for item 0x%016llx\n", ull{original_id});
    return -1;
  }
  const bool conflicted = !losers.empty();
  // The row is written only when the bit is wrong: with two losers and the bit set nothing
  // happens, with none left and the bit set it is cleared.
  if (conflicted == ((ii.state & kStateConflicted) != 0)) return 0;
  if (conflicted) {
    OVLOG_DEBUG(
        "Setting II_ITEM_IS_CONFLICTED for original item 0x%016llx because it has one or more "
        "conflicts\n",
        ull{original_id});
  } else {
    OVLOG_DEBUG(
        "Clearing II_ITEM_IS_CONFLICTED for original item 0x%016llx because it has no "
        "conflicts\n",
        ull{original_id});
  }
  if (iidb_update_item_state(ovd, original_id, conflicted ? 0 : kStateConflicted,
                             conflicted ? kStateConflicted : 0, 0) != 0) {
    OVLOG_ERR("failed to mark item 0x%016llx as conflicted.\n", ull{original_id});
    return -1;
  }
  return 0;
}

// Turns an event of the store into a change of the db: an added generation gets an item, a removed
// one has its item killed with its descendants, and a saved one gets the saved bit. The generation
// is found by its name and the original's item id. An unknown op is logged and counts as success.
int note_gen_store_change(int op, ovd_state* ovd, const char* name, item_info* original) {
  switch (op) {
    case kGenStoreOpAdded:
      return create_and_sync_new_generation(name, ovd, original);
    case kGenStoreOpRemoved:
    case kGenStoreOpSaved:
      break;
    default:
      OVLOG_ERR("Got unknown op type %d\n", op);
      return 0;
  }
  if (!gen_store_name_is_valid(name)) {
    OVLOG_ERR("iidb_get_item for original_item_id = 0x%016llx, filename = \"%s\" returned %d\n",
              ull{original->item_id}, name ? name : "", EINVAL);
    return -1;
  }
  item_info ii{};
  record_guard guard{&ii};
  // On success the record holds the item lock, which lasts through the change until the guard
  // frees it.
  if (find_generation_item(ovd, original, name, &ii) != 0) return -1;
  if (op == kGenStoreOpRemoved) {
    const int rc = kill_item_and_descendants(ovd, &ii, 0, nullptr);
    if (rc != 0) {
      OVLOG_ERR("Failed to mark generation item id 0x%016llx as dead; iidb_update_item returned %d\n",
                ull{ii.item_id}, rc);
      return -1;
    }
    OVLOG_DEBUG("Marked generation named \"%s\" (item 0x%016llx) of item 0x%016llx as dead.\n",
                ii.filename, ull{ii.item_id}, ull{original->item_id});
    return 0;
  }
  // The saved state travels with a new change id, and just these two fields are written to the
  // row.
  ii.change_id = next_change_id(ovd);
  ii.state |= kStateSavedConflict;
  const int rc = iidb_update_item(ovd, &ii, kFieldChangeId | kFieldState, 0);
  if (rc != 0) {
    OVLOG_ERR("Failed to mark generation item id 0x%016llx as saved; iidb_update_item returned %d\n",
              ull{ii.item_id}, rc);
    return -1;
  }
  OVLOG_DEBUG("Marked generation named \"%s\" (item 0x%016llx) of item 0x%016llx as saved.\n",
              ii.filename, ull{ii.item_id}, ull{original->item_id});
  set_last_valid_change_id(ovd, ii);
  return 0;
}

// Counts by depth in the folder tree. One store with a 100-byte file and a package of two 50-byte
// files gives 1 library, 2 generations and 200 bytes.
int gather_gen_store_statistics(ovd_state*, gen_store_stats* out) {
  *out = gen_store_stats{};
  const std::string base = gen_store_base();
  if (base.empty()) return -1;
  std::error_code ec;
  // A base folder that does not exist yet shows up as an error here: the counts stay 0 and the
  // result is -1.
  fs::recursive_directory_iterator it(base, ec), end;
  if (ec) {
    OVLOG_ERR("FTS returned an error %d for path '%s'\n", ec.value(), base.c_str());
    return -1;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      OVLOG_ERR("FTS returned an error %d for path '%s'\n", ec.value(), base.c_str());
      return -1;
    }
    const fs::directory_entry& e = *it;
    const std::string p = e.path().string();
    const bool dot = e.path().filename().string()[0] == '.';
    const bool is_dir = e.is_directory(ec) && !e.is_symlink(ec);
    // Depth 0: the device folders; 1: the stores; 2: their generations; below: package members.
    const int depth = it.depth();
    if (dot && depth >= 1) {  // the stores' own files
      // Passing over the entry is not enough: the iterator would still go into the folder and
      // count what is in it.
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (depth == 1 && is_dir) {
      OVLOG_DEBUG("Counting directory \"%s\" towards genstore count\n", p.c_str());
      ++out->libraries;
    } else if (depth == 2) {
      OVLOG_DEBUG("Counting item \"%s\" towards generation count\n", p.c_str());
      ++out->generations;
    }
    // Bytes are added from depth 2 down, so package members count towards the size but not as
    // generations. Links are left out, as the size of their target would be added.
    if (depth >= 2 && e.is_regular_file(ec) && !e.is_symlink(ec)) {
      OVLOG_DEBUG("Counting size of file \"%s\" towards generation size\n", p.c_str());
      out->bytes += e.file_size(ec);
    }
  }
  return 0;
}

}  // namespace ovd
