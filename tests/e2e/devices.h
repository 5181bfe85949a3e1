// Several real ovd devices of one person on loopback: each its own temp home and root folder, one
// discovery registry, one shared secret. And what a root holds on disk, to compare devices.
//
// Devices run in unit-test mode with a root of their own, or as a user runs them: with an
// account file that names only the person (no cloud), their own port and client socket, syncing
// switched on with ovdctl, the documents folder as their root, and debug logging.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ovd_process.h"
#include "support/temp_dir.h"

namespace ovd::testing {

// One entry under a root as a user sees it.
struct disk_entry {
  char type = '?';   // 'f' file, 'd' folder, 'l' link
  off_t size = 0;
  mode_t mode = 0;   // permission bits
  int64_t mtime = 0;  // whole seconds
  std::string digest;  // of a file's bytes (or a link's target)
  std::map<std::string, std::string> xattrs;  // the user. names
  bool operator==(const disk_entry&) const = default;
};

// Everything under root by its relative path, without the daemon's own ".ovd" folder. Digests
// are computed only when with_digests is set.
std::map<std::string, disk_entry> disk_tree(const std::string& root, bool with_digests = true);
// A readable list of the differences, empty when the trees are equal.
std::string tree_difference(const std::map<std::string, disk_entry>& a,
                            const std::map<std::string, disk_entry>& b);

// What `ovdctl` answered.
struct ovdctl_result {
  int code = -1;
  std::string out;
};
// Runs ovdctl with args in p's home, the daemon's client socket at socket.
ovdctl_result run_ovdctl(const OvdProcess& p, const std::string& socket,
                         const std::vector<std::string>& args);
// Whether a daemon answers a hello on socket.
bool daemon_answers(const std::string& socket);
// Waits until p's daemon, which replaces its own image when it restarts, has stopped `stops`
// times in all and the new image answers on socket.
bool wait_restarted(const OvdProcess& p, const std::string& socket, size_t stops,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
// How often text occurs in output.
size_t count_of(const std::string& output, const std::string& text);
// Whether one line of text holds every token.
bool has_line_with(const std::string& text, std::initializer_list<std::string> tokens);

// Writes bytes to path, replacing what it held.
void write_bytes(const std::string& path, const std::string& bytes);
// n bytes that repeat only every 61: a size crosses no boundary of its own.
std::string pattern_bytes(size_t n, char seed);
// The inode at path (not followed), 0 when there is none.
ino_t inode_of(const std::string& path);
// The paths of the files and folders under dir, at any depth, whose names begin with prefix.
std::vector<std::string> entries_named(const std::string& dir, const std::string& prefix);
// Whether a "|"-separated list of status names holds name.
bool has_status(const std::string& names, const std::string& name);
// The status names ovdctl prints for path, asked every 100 ms until they hold want or the limit
// passes; the last answer either way ("?" when there was none).
std::string status_until(const OvdProcess& p, const std::string& socket, const std::string& path,
                         const std::string& want,
                         std::chrono::seconds limit = std::chrono::seconds(60));

enum class DeviceMode { unit_test, account };

class DeviceSet {
 public:
  explicit DeviceSet(int count, DeviceMode mode = DeviceMode::unit_test);
  DeviceMode mode() const { return mode_; }
  int size() const { return static_cast<int>(devices_.size()); }
  OvdProcess& operator[](int i) { return *devices_[i]; }
  const OvdProcess& operator[](int i) const { return *devices_[i]; }
  // The folder device i syncs (made by the constructor).
  std::string root(int i) const;
  // The arguments device i runs with: a unit-test daemon with the shared secret and its root.
  std::vector<std::string> args(int i) const;
  // Starts device i (again once it was stopped) and waits until it is up (in account mode: until
  // it answers on its socket).
  bool start(int i, const std::vector<std::string>& extra = {});
  // Account mode: the device's client socket, and `ovdctl sync on` with the wait for its restart.
  std::string socket(int i) const;
  bool sync_on(int i);
  // The client socket of device i in either mode.
  std::string client_socket(int i) const;
  // Starts device i syncing: in account mode syncing is switched on at its first start, and then
  // waited for until its root is Current to its clients.
  bool start_syncing(int i);
  bool start_all();
  // SIGTERM and a clean exit (0) within the limit.
  bool stop(int i);
  bool stop_all();
  // Waits until every running device's root holds the same tree as device 0's.
  bool wait_trees_equal(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Waits until cond holds of device i's root tree.
  template <typename F>
  bool wait_tree(int i, F cond, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Every device's output, for a failure message.
  std::string outputs() const;
  // The discovery registry folder the devices share.
  const std::string& registry() const { return registry_.path(); }

 private:
  TempDir registry_;
  DeviceMode mode_;
  std::vector<std::unique_ptr<OvdProcess>> devices_;
  std::vector<bool> running_;
  std::vector<int> ports_;     // account mode
  std::vector<size_t> stops_;  // account mode: restarts seen
  std::vector<bool> synced_;    // account mode: syncing switched on once
};

template <typename F>
bool DeviceSet::wait_tree(int i, F cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Reading a tree costs more than a flag: poll every 50 ms.
  while (!cond(disk_tree(root(i)))) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace ovd::testing
