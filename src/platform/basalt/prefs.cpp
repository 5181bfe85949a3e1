#include "platform/basalt/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/omnivel/log.h"

namespace ovd::basalt {

namespace {

using json = nlohmann::json;

struct domain_store {
  bool loaded = false;
  bool dirty = false;
  json values = json::object();
};

std::mutex g_prefs_mu;
std::map<std::string, domain_store>& stores() {
  static auto* s = new std::map<std::string, domain_store>;
  return *s;
}

std::string config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

int make_dirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Loads the file once; a file that does not parse as one JSON object is moved aside.
void load_locked(const std::string& domain, domain_store* st) {
  if (st->loaded) return;
  st->loaded = true;
  const std::string path = bs_prefs_file_path(domain);
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  json parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    const std::string aside = path + ".bad";
    OVLOG_ERR("preferences file %s does not parse; moved aside to %s\n", path.c_str(),
              aside.c_str());
    if (::rename(path.c_str(), aside.c_str()) != 0)
      OVLOG_ERR("rename %s: %d (%s)\n", path.c_str(), errno, std::strerror(errno));
    return;
  }
  st->values = std::move(parsed);
}

domain_store* store_locked(const std::string& domain) {
  domain_store* st = &stores()[domain];
  load_locked(domain, st);
  return st;
}

const json* find_locked(const std::string& domain, const std::string& key) {
  domain_store* st = store_locked(domain);
  auto it = st->values.find(key);
  return it == st->values.end() ? nullptr : &*it;
}

int write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Temporary file beside the target, synced, then renamed over it; the folder is synced too so
// that the rename survives a crash.
int write_atomically(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  int rc = make_dirs(dir);
  if (rc != 0) return rc;
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  rc = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (rc == 0) rc = write_all(fd, text);
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    ::unlink(tmpl.c_str());
    return rc;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace

std::string bs_prefs_file_path(const std::string& domain) {
  if (domain.empty()) return {};
  if (domain[0] == '/') return domain + ".json";
  const std::string dir = config_dir();
  if (dir.empty()) return {};
  return dir + "/" + domain + ".json";
}

std::optional<bool> bs_prefs_get_bool(const std::string& domain, const std::string& key) {
  std::lock_guard<std::mutex> g(g_prefs_mu);
  const json* v = find_locked(domain, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> bs_prefs_get_int64(const std::string& domain, const std::string& key) {
  std::lock_guard<std::mutex> g(g_prefs_mu);
  const json* v = find_locked(domain, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  // A non-negative number reads back as unsigned; it must still fit the signed range.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::string> bs_prefs_get_string(const std::string& domain,
                                               const std::string& key) {
  std::lock_guard<std::mutex> g(g_prefs_mu);
  const json* v = find_locked(domain, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool bs_prefs_has_key(const std::string& domain, const std::string& key) {
  std::lock_guard<std::mutex> g(g_prefs_mu);
  return find_locked(domain, key) != nullptr;
}

namespace {
void set_locked(const std::string& domain, const std::string& key, json value) {
  std::lock_guard<std::mutex> g(g_prefs_mu);
  domain_store* st = store_locked(domain);
  st->values[key] = std::move(value);
  st->dirty = true;
}
}  // namespace

void bs_prefs_set_bool(const std::string& domain, const std::string& key, bool value) {
  set_locked(domain, key, json(value));
}

void bs_prefs_set_int64(const std::string& domain, const std::string& key, int64_t value) {
  set_locked(domain, key, json(value));
}

void bs_prefs_set_string(const std::string& domain, const std::string& key,
                         const std::string& value) {
  set_locked(domain, key, json(value));
}

void bs_prefs_remove(const std::string& domain, const std::string& key) {
  std::lock_guard<std::mutex> g(g_prefs_mu);
  domain_store* st = store_locked(domain);
  if (st->values.erase(key) != 0) st->dirty = true;
}

int bs_prefs_synchronize(const std::string& domain) {
  std::lock_guard<std::mutex> g(g_prefs_mu);
  domain_store* st = store_locked(domain);
  if (!st->dirty) return 0;
  const std::string path = bs_prefs_file_path(domain);
  if (path.empty()) return ENOENT;
  const int rc = write_atomically(path, st->values.dump(2) + "\n");
  if (rc != 0) {
    OVLOG_ERR("failed to write preferences %s: %d (%s)\n", path.c_str(), rc, std::strerror(rc));
    return rc;
  }
  st->dirty = false;
  return 0;
}

void bs_prefs_forget_all() {
  std::lock_guard<std::mutex> g(g_prefs_mu);
  stores().clear();
}

}  // namespace ovd::basalt
