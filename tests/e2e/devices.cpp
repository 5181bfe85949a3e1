/*
 * Runs a set of daemons as separate devices and compares the folders they keep. DeviceSet gives
 * them one discovery directory, builds their arguments for either of two modes, and starts and
 * stops them, with running_, stops_ and synced_ holding the state of device i at index i. In
 * account mode it talks to a daemon through its control socket, directly or by running the ovdctl
 * program; in unit-test mode it waits for a line of output. The comparison walks the folders on
 * disk into maps keyed by relative path and polls until these agree.
 */
#include "e2e/devices.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/omnivel/ipc.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {

namespace {

// Asks for the list's length first, then fetches the names into a buffer of that size. The
// l-variants of the calls read a symlink's own attributes, not its target's. A failure or an empty
// list gives an empty map.
std::map<std::string, std::string> user_xattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  const ssize_t len = ::llistxattr(path.c_str(), nullptr, 0);
  if (len <= 0) return out;
  std::string names(static_cast<size_t>(len), '\0');
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  // The names stand one after another, each ended by a zero byte: for "user.a" and "user.b" the
  // loop reads at 0 and then at 7.
  for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    const ssize_t vlen = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(vlen > 0 ? static_cast<size_t>(vlen) : 0, '\0');
    if (vlen > 0) ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    out[name] = value;
  }
  return out;
}

// Adds what lies below root/rel to out, calling itself for subfolders. A folder that cannot be
// opened adds nothing, so one that vanishes during the walk does no harm.
void walk(const std::string& root, const std::string& rel, bool with_digests,
          std::map<std::string, disk_entry>* out) {
  DIR* d = ::opendir(rel.empty() ? root.c_str() : (root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Only the .ovd at the top is left out; one deeper in the tree is listed like other entries.
    if (rel.empty() && name == ".ovd") continue;
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + sub;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone while we looked
    disk_entry entry;
    entry.mode = st.st_mode & 07777;
    entry.xattrs = user_xattrs(path);
    if (S_ISDIR(st.st_mode)) {
      entry.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.type = 'l';
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      // readlink writes no terminating zero, so the length it returns sets the end. A link's
      // digest is its target text, filled in even without with_digests.
      entry.digest.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      entry.type = 'f';
      entry.size = st.st_size;
      // Whole seconds only: two times within the same second look equal.
      entry.mtime = st.st_mtim.tv_sec;
      // std::hash is good for comparing within one run of the test program; its values are not
      // meant to be stored.
      if (with_digests) entry.digest = std::to_string(std::hash<std::string>{}(read_file(path)));
    }
    (*out)[sub] = entry;
    // The type comes from lstat, so a symlink to a folder is not entered and cannot lead the walk
    // into a loop.
    if (entry.type == 'd') walk(root, sub, with_digests, out);
  }
  ::closedir(d);
}

std::string describe(const disk_entry& e) {
  std::ostringstream s;
  s << e.type << " size " << e.size << " mode " << std::oct << e.mode << std::dec << " mtime "
    << e.mtime << " xattrs " << e.xattrs.size() << " digest " << e.digest;
  return s.str();
}

constexpr uint32_t kIpcHello = 13;
constexpr const char* kPersonId = "7300144";

// A port nothing listens on right now.
int free_port() {
  // Binds to loopback with the port left at zero, which makes the kernel pick a free one, and
  // reads the choice back with getsockname. Returns 0 if a call fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string pattern_bytes(size_t n, char seed) {
  std::string s(n, '\0');
  // Seed 'a' gives 'a', 'h', 'o' and so on; since 7 and 61 share no factor, the sequence repeats
  // only after 61 bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

// Returns 0 when the path cannot be examined, so a test should check for nonzero before comparing
// two results.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Searches the whole subtree and returns full paths of files and folders alike. A missing dir sets
// ec and gives an empty list.
std::vector<std::string> entries_named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path().string());
  return out;
}

bool has_status(const std::string& names, const std::string& name) {
  // The added bars make only whole names match: in "A|Current" the name "Current" is found, but
  // "Curr" is not.
  return ("|" + names + "|").find("|" + name + "|") != std::string::npos;
}

// Returns the last status seen, whether or not it is the wanted one, so the caller has to test the
// result again. The deadline is checked after a query, so at least one is made even with a zero
// limit.
std::string status_until(const OvdProcess& p, const std::string& socket, const std::string& path,
                         const std::string& want, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string prefix = path + ": ";
  for (;;) {
    const ovdctl_result r = run_ovdctl(p, socket, {"status", path});
    const std::string line = r.out.substr(0, r.out.find('\n'));
    // "?" stands for a failed command or a first line that does not begin with the path.
    const std::string names =
        r.code == 0 && line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "?";
    if (has_status(names, want) || std::chrono::steady_clock::now() > until) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

size_t count_of(const std::string& output, const std::string& text) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) n++;
  return n;
}

// The tokens may come in any order but must share one line. A last line without a newline is
// searched as well.
bool has_line_with(const std::string& text, std::initializer_list<std::string> tokens) {
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    bool all = true;
    for (const std::string& t : tokens) all = all && line.find(t) != std::string::npos;
    if (all) return true;
    at = nl + 1;
  }
  return false;
}

ovdctl_result run_ovdctl(const OvdProcess& p, const std::string& socket,
                         const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("HOME", p.home().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", p.runtime_dir().c_str(), 1);
    ::setenv("OVD_IPC_SOCKET_PATH", socket.c_str(), 1);
    // The pointers refer to strings owned by args, which stay alive until execv replaces the
    // process; execv needs the closing null pointer.
    std::vector<char*> argv{const_cast<char*>(OVDCTL_EXECUTABLE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(OVDCTL_EXECUTABLE, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, read reports the end once the child side has closed its
  // own. Reading comes before waitpid because a child blocked on a full pipe would never exit.
  ovdctl_result r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 marks a child that did not exit normally, such as one killed by a signal; 127 is what the
  // child returns when execv fails.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Opens a new connection for each call, so it can be polled across a restart. Both a successful
// request and status 42 in the reply are required.
bool daemon_answers(const std::string& socket) {
  omnivel::IpcClient* c = nullptr;
  if (omnivel::ipc_client_connect(socket.c_str(), nullptr, nullptr, &c) != 0) return false;
  omnivel::IpcReply reply;
  const int rc = omnivel::ipc_client_request_raw(c, kIpcHello, nullptr, 0, 10000, &reply);
  omnivel::ipc_client_close(c);
  const bool ok = rc == 0 && reply.status == 42;
  omnivel::ipc_reply_clear(&reply);
  return ok;
}

bool wait_restarted(const OvdProcess& p, const std::string& socket, size_t stops,
                    std::chrono::milliseconds limit) {
  // The old image may still answer while it stops: wait until the new one has begun (its first
  // line), then for its answer.
  if (!wait_until(
          [&] {
            const std::string out = p.output();
            // One more start than stops is needed because the first start has no shutdown before
            // it: for stops = 1, one shutdown line and two start lines. The limit applies to this
            // wait and to the next one separately.
            return count_of(out, "ovd shutting down.") >= stops &&
                   count_of(out, "OVD_IPC_SOCKET_PATH = ") >= stops + 1;
          },
          limit)) {
    return false;
  }
  return wait_until([&] { return daemon_answers(socket); }, limit);
}

std::map<std::string, disk_entry> disk_tree(const std::string& root, bool with_digests) {
  std::map<std::string, disk_entry> out;
  walk(root, "", with_digests, &out);
  return out;
}

// Empty when the trees are equal. The first loop finds missing and differing entries, the second
// those that only b has.
std::string tree_difference(const std::map<std::string, disk_entry>& a,
                            const std::map<std::string, disk_entry>& b) {
  std::string out;
  for (const auto& [rel, entry] : a) {
    auto it = b.find(rel);
    if (it == b.end())
      out += "only in the first: " + rel + "\n";
    else if (!(it->second == entry))
      out += rel + ": " + describe(entry) + " / " + describe(it->second) + "\n";
  }
  for (const auto& [rel, entry] : b)
    if (a.find(rel) == a.end()) out += "only in the second: " + rel + "\n";
  return out;
}

DeviceSet::DeviceSet(int count, DeviceMode mode)
    : mode_(mode),
      running_(count, false),
      ports_(count, 0),
      stops_(count, 0),
      synced_(count, false) {
  for (int i = 0; i < count; ++i) {
    devices_.push_back(std::make_unique<OvdProcess>());
    OvdProcess& p = *devices_.back();
    p.set_env("OVD_DISCOVERY_DIR", registry_.path());
    if (mode_ == DeviceMode::unit_test) {
      ::mkdir(root(i).c_str(), 0755);
      continue;
    }
    // An account without cloud: only the person, the same on every device.
    const std::string config = p.home() + "/config";
    ::mkdir(config.c_str(), 0700);
    const std::string account = config + "/ovd-account.json";
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before its mode is changed.
    std::ofstream(account) << "{\"person_id\": \"" << kPersonId << "\"}\n";
    ::chmod(account.c_str(), 0600);
    // Debug logging, so that tests can wait for what the daemon did.
    std::ofstream(config + "/com.zarvin.ovd.json") << "{\"logLevel\": 7}\n";
    p.set_env("OVD_IPC_SOCKET_PATH", socket(i));
    // Only account mode passes a port to the daemon; in unit-test mode the entry stays 0.
    ports_[i] = free_port();
  }
}

std::string DeviceSet::root(int i) const {
  if (mode_ == DeviceMode::account)
    return devices_[i]->home() + "/data/Zarvin Computer/Rovane Documents";
  return devices_[i]->home() + "/root";
}

std::string DeviceSet::socket(int i) const { return devices_[i]->runtime_dir() + "/ovd/ctl.sock"; }

std::vector<std::string> DeviceSet::args(int i) const {
  // The computer name differs per device, while the password is the same for the whole set.
  const std::string name = "device-" + std::to_string(i);
  if (mode_ == DeviceMode::account)
    return {"-user_name", "bob", "-pass", "shared-secret", "-computername", name, "-port",
            std::to_string(ports_[i])};
  std::vector<std::string> a = devices_[i]->unit_test_args("e2e");
  a.insert(a.end(), {"-pass", "shared-secret", "-computername", name, "-root", root(i)});
  return a;
}

bool DeviceSet::start(int i, const std::vector<std::string>& extra) {
  std::vector<std::string> a = args(i);
  a.insert(a.end(), extra.begin(), extra.end());
  if (!devices_[i]->start(a)) return false;
  // sync_on raises this count before it waits for the matching log lines, so a new start begins
  // again at zero.
  stops_[i] = 0;
  // A device that ended instead of coming up is not running.
  OvdProcess& p = *devices_[i];
  // The wait also ends when the process does, which spares the full limit after a failed start;
  // has_ended is therefore asked once more to tell the two outcomes apart.
  const bool up =
      mode_ == DeviceMode::account
          ? wait_until([&] { return daemon_answers(socket(i)) || p.has_ended(); },
                       std::chrono::seconds(30)) &&
                !p.has_ended()
          : p.wait_for(kOvdUp);
  running_[i] = up;
  return up;
}

bool DeviceSet::sync_on(int i) {
  const ovdctl_result r = run_ovdctl(*devices_[i], socket(i), {"sync", "on"});
  if (r.code != 0) return false;
  // A successful "sync on" is followed by a restart of the daemon. The count goes up first, so the
  // first call waits for one shutdown.
  return wait_restarted(*devices_[i], socket(i), ++stops_[i]);
}

std::string DeviceSet::client_socket(int i) const {
  return mode_ == DeviceMode::account ? socket(i) : devices_[i]->ipc_socket("e2e");
}

bool DeviceSet::start_syncing(int i) {
  if (!start(i)) return false;
  // synced_ outlives a stop, so a device started again does not get the command twice and returns
  // without waiting for the status.
  if (mode_ != DeviceMode::account || synced_[i]) return true;
  if (!sync_on(i)) return false;
  synced_[i] = true;
  // Once the start-up has set it up again, the documents folder is the root of the collection.
  return has_status(status_until(*devices_[i], client_socket(i), root(i), "Current"), "Current");
}

// Ends at the first device that fails; those already up keep running until stop_all.
bool DeviceSet::start_all() {
  for (int i = 0; i < size(); ++i)
    if (!start(i)) return false;
  return true;
}

bool DeviceSet::stop(int i) {
  // A device that is not running counts as stopped, so a fixture's TearDown can call stop_all
  // again after the test did.
  if (!running_[i]) return true;
  running_[i] = false;
  return devices_[i]->signal(SIGTERM) && devices_[i]->exit_code(std::chrono::seconds(60)) == 0;
}

bool DeviceSet::stop_all() {
  bool ok = true;
  // stop(i) stands before ok so that the remaining devices are stopped even after one has failed.
  for (int i = 0; i < size(); ++i) ok = stop(i) && ok;
  return ok;
}

// Device 0 is the reference, and stopped devices among the others are skipped. Both passes must
// agree in the same round; a mismatch starts over with fresh walks until the limit has passed.
bool DeviceSet::wait_trees_equal(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Sizes and times first: digests only once those agree.
    bool equal = true;
    for (int pass = 0; pass < 2 && equal; ++pass) {
      const auto first = disk_tree(root(0), pass == 1);
      for (int i = 1; i < size() && equal; ++i)
        if (running_[i] && disk_tree(root(i), pass == 1) != first) equal = false;
    }
    if (equal) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string DeviceSet::outputs() const {
  std::string all;
  for (int i = 0; i < size(); ++i)
    all += "---- device " + std::to_string(i) + "\n" + devices_[i]->output() + "\n";
  return all;
}

}  // namespace ovd::testing
