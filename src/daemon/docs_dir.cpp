#include "daemon/docs_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/file_ops.h"
#include "platform/omnivel/file_ops_live.h"
#include "platform/omnivel/log.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"
#include "port/user_dirs.h"
#include "port/uuid.h"
#include "port/xattr.h"
#include "tracking/compare_db_and_dir.h"
#include "tracking/path_rules.h"
#include "tracking/roots.h"

namespace ovd {

bool dir_is_effectively_empty(const char* path, bool ignore_do_not_delete) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 ||
        std::strcmp(n, ".localized") == 0 || std::strcmp(n, ".ovd") == 0)
      continue;
    if (ignore_do_not_delete && std::strcmp(n, ".do-not-delete") == 0) continue;
    empty = false;
    break;
  }
  ::closedir(d);
  return empty;
}

int validate_root_cb(ovd_state* ovd, item_info* root, void* ctx) {
  int* ok = static_cast<int*>(ctx);
  if (root->state & kStateDead) return 0;
  const char* local = root->local_filename;
  if (local != nullptr && local[0] == '/') {
    OVLOG_DEBUG("examining top level root dir: %s\n", local);
    if (!dir_is_effectively_empty(local, true)) return 0;
    uint32_t count = 0;
    item_info* children = get_children_of_parent_id(ovd, root->item_id, IIDB_LOCK_HELD, &count);
    int expected = 0;
    for (uint32_t i = 0; i < count; i++) {
      const char* n = children[i].filename;
      if (n == nullptr) continue;
      if (std::strcmp(n, ".do-not-delete") == 0 || std::strcmp(n, ".localized") == 0) continue;
      // An item still on its way (a download cut by a crash) was never in the folder.
      if (children[i].state & kStateNotLiveYet) continue;
      expected++;
    }
    if (children != nullptr) free_item_list(children, count);
    if (expected > 0) {
      OVLOG_DEBUG("root dir %s is empty. but there should be %d items in the root dir!\n", local,
                  expected);
      *ok = 0;
      return -1;
    }
    OVLOG_DEBUG("root dir %s is empty and there are no items that should be in it.\n", local);
    return 0;
  }
  char path[OVD_PATH_MAX];
  if (iidb_get_path_for_item(root, path, ovd, 0, nullptr, IIDB_LOCK_HELD) < 0) {
    OVLOG_ERR("can't find absolute path for root 0x%016llx\n",
              static_cast<unsigned long long>(root->item_id));
    return 0;
  }
  OVLOG_DEBUG("ignoring non-top-level root: %s/\n", path);
  return 0;
}

// ---- Naming and tags ----

namespace {

int real_fsevent(ovd_state* ovd, const root_info* root, char* path, uint32_t flags) {
  return fsevent(ovd, root, path, flags, nullptr, nullptr);
}

docs_dir_services g_services = docs_dir_default_services();

constexpr char kDummyPerson[] = "dummy";
constexpr char kPrivateDirName[] = ".ovd";
constexpr char kProcessedPrefix[] = "processed-";
constexpr char kPackageIndexName[] = "index.db";
constexpr int kPreserveAttempts = 6;
constexpr uint32_t kFlagHidden = 0x20;
constexpr size_t kErrorTextMax = 100;

// A failed call, reported as "<description>: <errno> (<its text>)" under the caller's name.
__attribute__((format(printf, 4, 5))) void log_perror(const char* function, int line, int err,
                                                      const char* format, ...) {
  char desc[2 * OVD_PATH_MAX + 64];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(desc, sizeof desc, format, ap);
  va_end(ap);
  const std::string text(std::string(std::strerror(err)).substr(0, kErrorTextMax));
  char* msg = nullptr;
  if (ovd_asprintf(&msg, "%s: %d (%s)\n", desc, err, text.c_str()) < 0 || msg == nullptr) {
    ovd_syslog(LOG_ERR, "%s:%d: asprintf() failed in log_perror()\n", function, line);
    return;
  }
  OVLOG_DIAG_AS(function, omnivel::kLogErr, "%s", msg);
  std::free(msg);
}
#define DOCS_PERROR(err, ...) log_perror(__func__, __LINE__, (err), __VA_ARGS__)

bool plain(const std::string& s) { return is_plain_name_component(s.data(), s.size()); }

// lstat: 1 for a folder (never a link to one), 0 for anything else, -1 when nothing is there.
int entry_kind(const std::string& path, ovd_stat* st) {
  if (OV_LSTAT(path.c_str(), st) != 0) return -1;
  return (st->st_mode & S_IFMT) == S_IFDIR ? 1 : 0;
}
bool is_real_dir(const std::string& path) {
  ovd_stat st{};
  return entry_kind(path, &st) == 1;
}

// The current local time as the runtime's ctime text, without its newline.
std::string time_text() {
  const std::time_t now = std::time(nullptr);
  char buf[64];
  if (::ctime_r(&now, buf) == nullptr) return std::to_string(static_cast<long long>(now));
  std::string out(buf);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The names of a folder opened without following a link in its last component (none when it
// cannot be opened), "." and ".." left out.
bool list_dir_nofollow(const std::string& path, std::vector<std::string>* names) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

}  // namespace

docs_dir_services docs_dir_default_services() {
  docs_dir_services s{};
  s.fsevent = real_fsevent;
  return s;
}

void docs_dir_set_services(const docs_dir_services* services) {
  g_services = services != nullptr ? *services : docs_dir_default_services();
}

std::string docs_dir_path() {
  const std::string lib = get_lib_path();
  return lib.empty() ? lib : lib + "/" + kDocsDirName;
}

bool is_plain_name_component(const char* s, size_t len) {
  if (s == nullptr || len == 0 || len > OVD_NAME_MAX) return false;
  if (std::memchr(s, '\0', len) != nullptr || std::memchr(s, '/', len) != nullptr) return false;
  return !(len == 1 && s[0] == '.') && !(len == 2 && s[0] == '.' && s[1] == '.');
}

bool copy_dir_prsid(const char* path, std::string* out) {
  const ssize_t size = ovd::getxattr(path, kRootPersonIdXattr, nullptr, 0);
  if (size <= 0) return false;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t got = ovd::getxattr(path, kRootPersonIdXattr, value.data(), value.size());
  if (got < 0) {
    DOCS_PERROR(errno, "getxattr %s", path);
    return false;
  }
  value.resize(static_cast<size_t>(got));
  if (value.empty()) return false;
  if (!plain(value)) {
    OVLOG_WARN("the prsid xattr of %s is not a plain name; taken as none\n", path);
    return false;
  }
  *out = std::move(value);
  return true;
}

// ---- The documents folder ----

void preserve_docs_dir(const char* path) {
  std::string tag;
  bool has_tag = copy_dir_prsid(path, &tag);
  if (dir_is_effectively_empty(path, false)) {
    OVLOG_DEBUG("removing empty collection root %s\n", path);
    if (omnivel::OVRmdirRecursive(path) == 0 || errno == ENOENT) return;
    DOCS_PERROR(errno, "OVRmdirRecursive(%s)", path);
    has_tag = false;
  }
  const std::string folder(path);
  omnivel::OVRmdirRecursive((folder + "/" + kPrivateDirName).c_str());
  for (int attempt = 0; attempt < kPreserveAttempts; ++attempt) {
    const std::string target = has_tag ? folder + "." + tag : folder + ".delete." + time_text();
    if (omnivel::OVRename(path, target.c_str()) == 0) {
      OVLOG_DEBUG("renamed %s to %s\n", path, target.c_str());
      return;
    }
    if (errno == ENOENT) return;
    DOCS_PERROR(errno, "rename %s to %s", path, target.c_str());
    has_tag = false;
  }
}

void rename_default_collection_dir(const char* person_id) {
  const std::string person =
      person_id != nullptr && is_plain_name_component(person_id, std::strlen(person_id))
          ? person_id
          : kDummyPerson;
  const std::string docs = docs_dir_path();
  if (docs.empty()) return;
  std::string tag;
  const bool has_tag = copy_dir_prsid(docs.c_str(), &tag);
  if (has_tag && tag == person) return;
  ovd_stat st{};
  if (entry_kind(docs, &st) >= 0) {
    OVLOG_DEBUG("docs dir prsid xattr: %s != %s.  moving it out of the way\n",
                has_tag ? tag.c_str() : "no-prsid-xattr", person.c_str());
    preserve_docs_dir(docs.c_str());
  }
  // Only a real folder is put back: a link there would make the collection follow it.
  const std::string saved = docs + "." + person;
  if (!is_real_dir(saved)) return;
  OVLOG_DEBUG("restoring rovane docs folder %s -> %s\n", saved.c_str(), docs.c_str());
  if (omnivel::OVRename(saved.c_str(), docs.c_str()) != 0)
    DOCS_PERROR(errno, "rename %s to %s", saved.c_str(), docs.c_str());
}

void ensure_default_collection_is_tagged(ovd_state* ovd) {
  const std::string person = ovd->personid;
  if (person == kDummyPerson || !plain(person)) return;
  const std::string docs = docs_dir_path();
  if (docs.empty()) return;
  std::string tag;
  const bool has_tag = copy_dir_prsid(docs.c_str(), &tag);
  if (has_tag && tag == person) return;
  OVLOG_ERR("mis-match on the prsid xattr: %s != %s for %s\n",
            has_tag ? tag.c_str() : "no-prsid-xattr", person.c_str(), docs.c_str());
  ovd::setxattr(docs.c_str(), kRootPersonIdXattr, person.data(), person.size());
}

// ---- Recovery of deleted application data ----

namespace {

constexpr const char* kSlidoraPatterns[] = {".sld-tef", ".sld", ".ppt", ".pps", ".pptx", ".ppsx"};
constexpr const char* kLeafwritePatterns[] = {".leafwrite-tef", ".leafwrite", ".txt", ".doc",
                                              ".docx", ".dot", ".dotx"};
constexpr const char* kTallyonPatterns[] = {".tallyon-tef", ".tallyon", ".csv", ".xls", ".xlt",
                                            ".xlsx", ".xltx", ".xlsm", ".xla"};
template <size_t N>
constexpr recovery_app make_app(const char* folder, const char* const (&patterns)[N]) {
  return recovery_app{folder, patterns, N};
}
constexpr recovery_app kRecoveryApps[] = {
    make_app("com~zarvin~Slidora", kSlidoraPatterns),
    make_app("com~zarvin~Leafwrite", kLeafwritePatterns),
    make_app("com~zarvin~Tallyon", kTallyonPatterns),
};

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The entry's new name in the recovery folder: its name without the last extension, '-', a new
// UUID and the pattern; the UUID alone for a name that is all extension.
std::string recovered_name(const std::string& name, const char* pattern) {
  uint8_t uu[kUUIDLength];
  uuid_generate_random(uu);
  char text[kUUIDTextSize];
  uuid_unparse_upper(uu, text);
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  if (base.empty()) return text;
  return base + "-" + text + pattern;
}

// Moves one qualifying entry into the application's recovery folder. True when it was moved.
bool recover_entry(const recovery_app& a, const std::string& path, const std::string& name,
                   const char* pattern) {
  const std::string dest_dir = docs_dir_path() + "/" + a.folder + "/Documents/" +
                               kRecoveredFolderName;
  const std::string dest = dest_dir + "/" + recovered_name(name, pattern);
  ovd_stat st{};
  if (OV_LSTAT(dest_dir.c_str(), &st) != 0) {
    errno = ENOENT;
    if (ovd_mkdir_parents(dest_dir.c_str()) != 0)
      DOCS_PERROR(errno, "ovd_mkdir_parents %s", dest_dir.c_str());
  }
  OVLOG_INFO("recovering: %s -> %s\n", path.c_str(), dest.c_str());
  if (omnivel::OVRename(path.c_str(), dest.c_str()) != 0) {
    OVLOG_ERR("failed renaming %s -> %s\n", path.c_str(), dest.c_str());
    return false;
  }
  return true;
}

// One folder of the source, and its ".folder" sub-folders that hold nothing to recover
// themselves. True when something was moved.
bool recover_from_dir(const recovery_app& a, const std::string& dir) {
  std::vector<std::string> names;
  if (!list_dir_nofollow(dir, &names)) return false;
  bool recovered = false;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    ovd_stat st{};
    const int kind = entry_kind(path, &st);
    const bool is_file = kind == 0 && (st.st_mode & S_IFMT) == S_IFREG;
    if (kind < 0 || (st.st_flags & kFlagHidden) != 0 || (kind != 1 && !is_file)) {
      OVLOG_DEBUG("ignoring: %s\n", path.c_str());
      continue;
    }
    const int k = recovery_pattern_for_name(name.c_str(), a.patterns, a.pattern_count);
    bool qualifies = false;
    if (k == 0) {
      ovd_stat index{};
      if (kind != 1) {
        OVLOG_DEBUG("ignoring non-directory item %s because it must be a dir.\n", path.c_str());
      } else if (OV_LSTAT((path + "/" + kPackageIndexName).c_str(), &index) != 0) {
        OVLOG_DEBUG("package @ %s appears corrupt. skipping it.\n", path.c_str());
      } else {
        qualifies = true;
      }
    } else if (k == 1) {
      qualifies = true;
    } else if (k > 1) {
      if (!is_file)
        OVLOG_DEBUG("ignoring non-file item %s because it must be a file.\n", path.c_str());
      else
        qualifies = true;
    }
    if (qualifies) {
      if (recover_entry(a, path, name, a.patterns[k])) recovered = true;
    } else if (kind == 1 && name.find(".folder") != std::string::npos) {
      if (recover_from_dir(a, path)) recovered = true;
    }
  }
  return recovered;
}

// Hands the application's documents folder to the scanner, or its parent or grandparent when
// the folder itself is not known yet.
void tell_scanner(ovd_state* ovd, const recovery_app& a) {
  const std::string docs = docs_dir_path() + "/" + a.folder + "/Documents";
  char real[OVD_PATH_MAX];
  std::string path = docs;
  if (ovd::realpath(docs.c_str(), real, sizeof real) == nullptr)
    OVLOG_ERR("could not realpath %s\n", docs.c_str());
  else
    path = real;
  ovd_stat st{};
  if (OV_STAT(path.c_str(), &st) != 0) {
    OVLOG_ERR("failed stat'ing %s (%s)\n", path.c_str(), std::strerror(errno));
    return;
  }
  uint64_t root_id = 0;
  const int ex = fullpath_is_excluded(path.c_str(), ovd, &root_id, nullptr);
  if (ex == 1) {
    OVLOG_ERR("path \"%s\" is excluded.  no info available\n", path.c_str());
    return;
  }
  if (ex < 0 || root_id == 0 || ovd->paths_map == nullptr) {
    OVLOG_ERR("path %s is not within a omnivel root\n", path.c_str());
    return;
  }
  root_info root;
  {
    std::lock_guard<std::mutex> g(ovd->paths_map->mutex);
    if (find_root_info(ovd, root_id, nullptr, &root) != 0) return;
  }
  constexpr uint32_t kFlags = kScanDeepScan | kScanStaticRoot;
  std::string buf = path;
  if (g_services.fsevent(ovd, &root, buf.data(), kFlags) == 0) return;
  for (int up = 0; up < 2; ++up) {
    path = parent_of(path);
    if (path.empty()) return;
    buf = path;
    if (g_services.fsevent(ovd, &root, buf.data(), kFlags) == 0) return;
    OVLOG_ERR("failed processing fsevent @ %s\n", path.c_str());
  }
}

}  // namespace

const recovery_app* recovery_apps(size_t* count) {
  *count = sizeof kRecoveryApps / sizeof kRecoveryApps[0];
  return kRecoveryApps;
}

int recovery_pattern_for_name(const char* name, const char* const* patterns, size_t count) {
  int best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t len = std::strlen(patterns[i]);
    if (len > best_len && std::strstr(name, patterns[i]) != nullptr) {
      best = static_cast<int>(i);
      best_len = len;
    }
  }
  return best;
}

bool recover_deleted_app_folder(ovd_state* ovd, const recovery_app& app, const char* source) {
  OVLOG_DEBUG("attempting to recover app data from: %s\n", source);
  // The application's folder is looked at as it is: a link there is not followed.
  const std::string src(source);
  if (!is_real_dir(parent_of(src))) return false;
  if (!recover_from_dir(app, src)) return false;
  tell_scanner(ovd, app);
  return true;
}

void recover_deleted_data(ovd_state* ovd) {
  const std::string lib = get_lib_path();
  if (lib.empty()) return;
  ovd_stat st{};
  if (entry_kind(lib + "/" + kDocsDirName, &st) < 0) return;
  std::vector<std::string> names;
  if (!list_dir_nofollow(lib, &names)) return;
  std::sort(names.begin(), names.end());
  const size_t prefix_len = std::strlen(kDocsDirDeletedPrefix);
  for (const std::string& name : names) {
    if (name.compare(0, prefix_len, kDocsDirDeletedPrefix) != 0) continue;
    const std::string entry = lib + "/" + name;
    OVLOG_DEBUG("examining the contents of %s\n", entry.c_str());
    if (is_real_dir(entry)) {
      for (const recovery_app& a : kRecoveryApps)
        recover_deleted_app_folder(ovd, a, (entry + "/" + a.folder + "/Documents").c_str());
    }
    const std::string done = lib + "/" + kProcessedPrefix + name;
    OVLOG_DEBUG("OVRename(%s, %s);\n", entry.c_str(), done.c_str());
    if (omnivel::OVRename(entry.c_str(), done.c_str()) != 0)
      DOCS_PERROR(errno, "rename %s to %s", entry.c_str(), done.c_str());
  }
}

}  // namespace ovd
