/*
 * Keeps named versions of a document in a folder, with a JSON index that ties each name to a data
 * entry and its attributes. Calls that work on generations read the index from disk again, so an
 * open LYLibrary holds nothing but its path. Writers take the lock file, load the index, alter it
 * in memory and replace the file, through change_index or, where data has to be placed too,
 * through add_generation. Readers take no lock and rely on the index being swapped by a rename.
 * Failures travel by return value and errno, and in some calls also through LYError.
 */
#include "platform/layrith/layrith.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace ovd::layrith {

struct LYLibrary {
  std::string dir;
};

// Defined here because the header only declares LYLibrary, and delete needs the complete type.
void LYLibraryDeleter::operator()(LYLibrary* lib) const noexcept { delete lib; }

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr char kIndexName[] = ".index";
constexpr char kLockName[] = ".lock";

struct store_index {
  // Number for the next entry name. It is saved with the index and goes up with each add, so
  // removing a generation does not free its number for reuse.
  uint64_t next = 1;
  std::vector<LYGeneration> generations;

  // The pointer leads into generations and holds only until that vector changes.
  LYGeneration* find(std::string_view name) {
    for (LYGeneration& g : generations)
      if (g.name == name) return &g;
    return nullptr;
  }
};

void set_error(LYError* err, const char* domain, long code, std::string description) {
  if (err == nullptr) return;
  err->domain = domain;
  err->code = code;
  err->description = std::move(description);
}

void set_errno_error(LYError* err, int code, const std::string& what) {
  set_error(err, kLYErrorDomain, code, what + ": " + std::strerror(code));
}

json to_json(const store_index& idx) {
  json gens = json::array();
  for (const LYGeneration& g : idx.generations) {
    json info = json::object();
    for (const auto& [key, v] : g.info) {
      // The key written, "date" or "text", is the only record of the kind; from_json picks the
      // type back by looking for "date".
      if (v.type == LYInfoValue::kind::date) info[key] = {{"date", v.date}};
      else info[key] = {{"text", v.text}};
    }
    gens.push_back({{"name", g.name},
                    {"entry", g.entry},
                    {"options", g.options},
                    {"display_name", g.display_name},
                    {"info", info}});
  }
  return {{"format", 1}, {"next", idx.next}, {"generations", gens}};
}

// An entry the index may name: "g-" and digits only, so that a damaged index cannot point
// outside the store.
bool valid_entry(const std::string& e) {
  // The size test turns away a bare "g-". "g-12" passes, while "g-1/../x" fails at the slash.
  if (e.size() < 3 || e.compare(0, 2, "g-") != 0) return false;
  for (size_t i = 2; i < e.size(); ++i)
    if (e[i] < '0' || e[i] > '9') return false;
  return true;
}

// A whole number of the index within [0, max]; a fraction, a sign or a number too large for the
// field makes the index damaged (converting one would be undefined).
bool index_uint(const json& v, uint64_t max, uint64_t* out) {
  // The parser stores 5 as unsigned, -5 as signed and 5.0 as floating point, so this one test
  // turns away the last two.
  if (!v.is_number_unsigned()) return false;
  const uint64_t u = v.get<uint64_t>();
  if (u > max) return false;
  *out = u;
  return true;
}

bool index_int64(const json& v, int64_t* out) {
  // is_number_integer is true for unsigned numbers as well, hence the second test. A date before
  // 1970, such as -86400, is taken here; the others must fit within INT64_MAX below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return true;
  }
  uint64_t u = 0;
  if (!index_uint(v, static_cast<uint64_t>(INT64_MAX), &u)) return false;
  *out = static_cast<int64_t>(u);
  return true;
}

// On false *idx may be partly filled and must be discarded. Missing fields and wrong types arrive
// as json exceptions from at and get, and become the same false.
bool from_json(const json& j, store_index* idx) {
  try {
    uint64_t format = 0;
    if (!j.is_object() || !j.contains("format") || !index_uint(j.at("format"), 1, &format) ||
        format != 1)
      return false;
    if (!index_uint(j.at("next"), UINT64_MAX, &idx->next)) return false;
    idx->generations.clear();
    for (const json& g : j.at("generations")) {
      LYGeneration gen;
      gen.name = g.at("name").get<std::string>();
      gen.entry = g.at("entry").get<std::string>();
      uint64_t options = 0;
      if (!index_uint(g.at("options"), UINT32_MAX, &options)) return false;
      gen.options = static_cast<uint32_t>(options);
      gen.display_name = g.value("display_name", std::string());
      // Both strings come from disk and are checked before use: the entry is later joined to the
      // store's path, also when data is removed.
      if (!LYGenerationNameIsValid(gen.name) || !valid_entry(gen.entry)) return false;
      for (const auto& [key, v] : g.at("info").items()) {
        LYInfoValue value;
        if (v.contains("date")) {
          value.type = LYInfoValue::kind::date;
          if (!index_int64(v.at("date"), &value.date)) return false;
        } else {
          value.text = v.at("text").get<std::string>();
        }
        gen.info[key] = value;
      }
      idx->generations.push_back(std::move(gen));
    }
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Reads the index; a store without one is empty. false (errno set) when it cannot be read or
// is damaged: nothing is written over it then.
bool load_index(const std::string& dir, store_index* idx) {
  *idx = store_index{};
  std::ifstream in(dir + "/" + kIndexName, std::ios::binary);
  if (!in) {
    // Only a missing file counts as an empty store. An index of zero bytes opens but does not
    // parse, so it ends in EILSEQ below.
    if (errno == ENOENT) return true;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !from_json(j, idx)) {
    errno = EILSEQ;
    return false;
  }
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take less than it was offered: if 60 of 100 bytes go out, the next round sends the
    // other 40 from offset 60.
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the index: temp file, fsync, rename.
bool save_index(const std::string& dir, const store_index& idx) {
  // The temporary name is fixed, so the caller must hold the store's lock; two writers would
  // otherwise write into the same file.
  const std::string tmp = dir + "/" + kIndexName + ".tmp";
  const std::string data = to_json(idx).dump();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // fsync comes before the rename, so that the index name is not given to contents that have yet
  // to reach the disk.
  const bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  // close and unlink can change errno, so the value of the first failure is kept for the caller.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (dir + "/" + kIndexName).c_str()) != 0) {
    const int e = ok ? errno : saved;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

// Holds the store's lock file for one change.
class store_lock {
 public:
  explicit store_lock(const std::string& dir) {
    // flock belongs to the open file description, so a second store_lock on the same store waits
    // even within one process. Code that holds one must not call a function that takes it again,
    // or it would wait for itself.
    fd_ = ::open((dir + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~store_lock() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next user.
    if (fd_ >= 0) ::close(fd_);
  }
  store_lock(const store_lock&) = delete;
  store_lock& operator=(const store_lock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Runs change on the index under the lock and saves it when change says so.
template <typename F>
bool change_index(LYLibrary* lib, F change) {
  if (lib == nullptr) return false;
  // Held from reading to saving. Without it two processes could load the same index, and the later
  // save would drop the earlier one's change.
  store_lock lock(lib->dir);
  store_index idx;
  if (!lock.ok() || !load_index(lib->dir, &idx)) return false;
  // A false from change leaves the file untouched; the callers use it for a name that is not in
  // the index.
  if (!change(idx)) return false;
  return save_index(lib->dir, idx);
}

// Copies a file (its mode kept) or a tree (links copied as links) to dst, which must not exist.
bool copy_data(const std::string& src, const std::string& dst) {
  struct ::stat st {};
  // lstat does not follow links, so a link given as src goes to fs::copy below and is copied as a
  // link.
  if (::lstat(src.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           st.st_mode & 07777);
    if (out < 0) {
      const int e = errno;
      ::close(in);
      errno = e;
      return false;
    }
    char buf[1 << 16];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!write_all(out, std::string(buf, static_cast<size_t>(n)))) {
        ok = false;
        break;
      }
    }
    const int e = errno;
    ok = ok && ::fsync(out) == 0;
    ::close(in);
    ::close(out);
    if (!ok) {
      ::unlink(dst.c_str());
      errno = e != 0 ? e : EIO;
    }
    return ok;
  }
  std::error_code ec;
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(dst, ignored);
    errno = ec.value();
    return false;
  }
  return true;
}

bool remove_tree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error here, so callers can clear leftovers without testing
  // first.
  fs::remove_all(path, ec);
  if (ec) errno = ec.value();
  return !ec;
}

enum class add_how { copy, move };

bool add_generation(LYLibrary* lib, std::string_view name, const char* path, uint32_t options,
                    add_how how, LYError* err) {
  if (lib == nullptr || path == nullptr) {
    set_errno_error(err, EINVAL, "no store or no file");
    return false;
  }
  if (!LYGenerationNameIsValid(name)) {
    set_errno_error(err, EINVAL, "invalid generation name");
    return false;
  }
  // Taken before the index is read and held until return, so that the name check, the choice of
  // number and the save all work on one state.
  store_lock lock(lib->dir);
  store_index idx;
  if (!lock.ok() || !load_index(lib->dir, &idx)) {
    set_errno_error(err, errno, "cannot read the store's index");
    return false;
  }
  if (idx.find(name) != nullptr) {
    set_error(err, kLYGeneralErrorDomain, kLYErrorFileExists,
              "a generation named \"" + std::string(name) + "\" already exists");
    return false;
  }
  LYGeneration gen;
  gen.name = std::string(name);
  // With next at 7 the entry is "g-7" and the index is saved with 8. If the process ends before
  // that save, next is still 7 on disk, which is how dst can exist already.
  gen.entry = "g-" + std::to_string(idx.next++);
  gen.options = options;
  const std::string dst = lib->dir + "/" + gen.entry;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dst, ec))) remove_tree(dst);  // left by an earlier crash
  bool placed = false;
  if (how == add_how::move) {
    placed = ::rename(path, dst.c_str()) == 0;
    // rename cannot cross file systems and reports EXDEV; only that error leads to the copy, and
    // others fail at once.
    if (!placed && errno == EXDEV) placed = copy_data(path, dst) && remove_tree(path);
  } else {
    // The copy is built under a temporary name in the same folder, so that dst appears complete,
    // by one rename. A leftover of that name is cleared first, because copy_data needs a free
    // destination.
    const std::string tmp = lib->dir + "/.tmp-" + gen.entry;
    remove_tree(tmp);
    placed = copy_data(path, tmp) && ::rename(tmp.c_str(), dst.c_str()) == 0;
    if (!placed) remove_tree(tmp);
  }
  if (!placed) {
    set_errno_error(err, errno, std::string("cannot place \"") + path + "\" in the store");
    return false;
  }
  idx.generations.push_back(gen);
  if (!save_index(lib->dir, idx)) {
    // Kept because the undo below can overwrite errno.
    const int e = errno;
    // Undo: the source is given back (move) or the copy dropped.
    if (how == add_how::move) ::rename(dst.c_str(), path);
    else remove_tree(dst);
    set_errno_error(err, e, "cannot write the store's index");
    return false;
  }
  return true;
}

}  // namespace

bool LYGenerationNameIsValid(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > OVD_NAME_MAX) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

LYLibraryRef LYLibraryCreateClientManaged(const char* dir, LYError* err) {
  // The handle keeps dir for later calls, and a relative path would change its meaning with the
  // working directory.
  if (dir == nullptr || dir[0] != '/') {
    set_errno_error(err, EINVAL, "store folder must be an absolute path");
    return nullptr;
  }
  // EEXIST is let through because the store may have been made before. Whether the path is a
  // folder is settled by the lstat below, which does not accept a link to one.
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
    set_errno_error(err, errno, std::string("cannot make \"") + dir + "\"");
    return nullptr;
  }
  struct ::stat st {};
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    set_errno_error(err, ENOTDIR, std::string("\"") + dir + "\" is no folder");
    return nullptr;
  }
  // Loaded only as a test: a damaged index fails the open, and the contents are dropped since
  // later calls read them again.
  store_index idx;
  if (!load_index(dir, &idx)) {
    set_errno_error(err, errno, std::string("cannot read the index of \"") + dir + "\"");
    return nullptr;
  }
  LYLibraryRef lib(new LYLibrary);
  lib->dir = dir;
  return lib;
}

bool LYLibraryDestroyClientManaged(const char* dir, LYError* err) {
  if (dir == nullptr || dir[0] != '/') {
    set_errno_error(err, EINVAL, "store folder must be an absolute path");
    return false;
  }
  // This takes no store lock, and a folder that is already gone counts as removed.
  if (!remove_tree(dir)) {
    set_errno_error(err, errno, std::string("cannot remove \"") + dir + "\"");
    return false;
  }
  return true;
}

const std::string& LYLibraryPath(const LYLibrary* lib) { return lib->dir; }

bool LYLibraryAddGenerationWithOptionsByCopyingFile(LYLibrary* lib, std::string_view name,
                                                    const char* path, uint32_t options,
                                                    LYError* err) {
  return add_generation(lib, name, path, options, add_how::copy, err);
}

bool LYLibraryAddGenerationWithOptionsByMovingFile(LYLibrary* lib, std::string_view name,
                                                   const char* path, uint32_t options,
                                                   LYError* err) {
  return add_generation(lib, name, path, options, add_how::move, err);
}

std::string LYLibraryCopyURLForGeneration(LYLibrary* lib, std::string_view name) {
  LYGeneration g;
  if (!LYLibraryCopyGeneration(lib, name, &g)) return {};
  return lib->dir + "/" + g.entry;
}

int LYLibraryInternalStatGeneration(const char* path, ovd_stat* st) {
  return stat_utf8(path, st, 0);
}

bool LYLibrarySetGenerationInfoValueForKey(LYLibrary* lib, std::string_view name,
                                           const std::string& key, const LYInfoValue& value) {
  return change_index(lib, [&](store_index& idx) {
    LYGeneration* g = idx.find(name);
    if (g == nullptr) return false;
    g->info[key] = value;
    return true;
  });
}

bool LYLibrarySetGenerationOriginalDisplayName(LYLibrary* lib, std::string_view name,
                                               const std::string& display_name) {
  return change_index(lib, [&](store_index& idx) {
    LYGeneration* g = idx.find(name);
    if (g == nullptr) return false;
    g->display_name = display_name;
    return true;
  });
}

bool LYLibraryGetGenerationOptions(LYLibrary* lib, std::string_view name, uint32_t* options) {
  LYGeneration g;
  if (!LYLibraryCopyGeneration(lib, name, &g)) return false;
  *options = g.options;
  return true;
}

bool LYLibrarySetGenerationOptions(LYLibrary* lib, std::string_view name, uint32_t options) {
  return change_index(lib, [&](store_index& idx) {
    LYGeneration* g = idx.find(name);
    if (g == nullptr) return false;
    g->options = options;
    return true;
  });
}

bool LYLibraryRemoveGenerations(LYLibrary* lib, std::string_view name) {
  std::string entry;
  const bool ok = change_index(lib, [&](store_index& idx) {
    for (auto it = idx.generations.begin(); it != idx.generations.end(); ++it) {
      if (it->name != name) continue;
      // Copied out before erase destroys it, as the data is removed only after the index has been
      // saved.
      entry = it->entry;
      idx.generations.erase(it);
      return true;
    }
    return false;
  });
  // The index no longer names the data: a failed removal only leaves unreachable bytes.
  if (ok) remove_tree(lib->dir + "/" + entry);
  return ok;
}

bool LYLibraryCopyGenerations(LYLibrary* lib, std::vector<LYGeneration>* out) {
  if (lib == nullptr) return false;
  store_index idx;
  // Read without the lock: thanks to the rename in save_index this sees either the whole old index
  // or the whole new one.
  if (!load_index(lib->dir, &idx)) return false;
  *out = std::move(idx.generations);
  return true;
}

bool LYLibraryCopyGeneration(LYLibrary* lib, std::string_view name, LYGeneration* out) {
  if (lib == nullptr || !LYGenerationNameIsValid(name)) return false;
  store_index idx;
  if (!load_index(lib->dir, &idx)) return false;
  LYGeneration* g = idx.find(name);
  if (g == nullptr) return false;
  *out = *g;
  return true;
}

bool LYLibraryMoveGeneration(LYLibrary* from, LYLibrary* to, std::string_view name,
                             LYError* err) {
  LYGeneration g;
  if (!LYLibraryCopyGeneration(from, name, &g)) {
    set_errno_error(err, ENOENT, "no generation named \"" + std::string(name) + "\"");
    return false;
  }
  const std::string src = from->dir + "/" + g.entry;
  // The add takes and drops the target's lock by itself. The two stores' locks are never held
  // together here, so moves in opposite directions cannot block each other. If both stores are the
  // same, the name is found and the move fails with kLYErrorFileExists.
  if (!LYLibraryAddGenerationWithOptionsByMovingFile(to, name, src.c_str(), g.options, err))
    return false;
  // The add carries over only the name, data and options, so the display name and info values need
  // this second change.
  bool ok = change_index(to, [&](store_index& idx) {
    LYGeneration* moved = idx.find(name);
    if (moved == nullptr) return false;
    moved->display_name = g.display_name;
    moved->info = g.info;
    return true;
  });
  // The data has gone over; the old index must drop its entry.
  ok = change_index(from, [&](store_index& idx) {
         // This change stands before "&& ok" so that it runs even when the update of the target's
         // index failed.
         for (auto it = idx.generations.begin(); it != idx.generations.end(); ++it) {
           if (it->name != name) continue;
           idx.generations.erase(it);
           return true;
         }
         return false;
       }) && ok;
  if (!ok) set_errno_error(err, errno != 0 ? errno : EIO, "cannot update the stores' indexes");
  return ok;
}

}  // namespace ovd::layrith
