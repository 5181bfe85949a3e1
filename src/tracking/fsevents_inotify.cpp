// The change source on inotify: one watch per folder of the root, a map from watch to the
// folder's path under the root, and the translation of inotify events into slot records.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "tracking/fsevents_source.h"

namespace ovd {

namespace {

// Rounds up to the next multiple of 4: 13 becomes 16, 16 stays 16.
constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

// ---- Slot records ----

bool fse_slot_writer::fits(size_t name_length) const {
  // Padding after the name is not counted, so a last record may end exactly at the slot's end.
  // With the 12-byte header, an empty 4096-byte slot takes a name of up to 4084 bytes.
  return used_ + sizeof(fse_record_header) + name_length <= size_;
}

size_t fse_slot_writer::max_name(size_t slot_size) {
  return slot_size - sizeof(fse_record_header);
}

bool fse_slot_writer::append(uint32_t action, std::string_view name) {
  if (!fits(name.size())) return false;
  const size_t at = used_;
  // The previous record was written with offset 0, as the last one. Now that another follows, its
  // header is patched: a first record with a 3-byte name takes 15 bytes, padded to 16, so its
  // offset becomes 16.
  if (at != 0) {
    fse_record_header prev;
    std::memcpy(&prev, slot_ + last_, sizeof prev);
    prev.next_offset = static_cast<uint32_t>(at - last_);
    std::memcpy(slot_ + last_, &prev, sizeof prev);
  }
  const fse_record_header h{0, action, static_cast<uint32_t>(name.size())};
  std::memcpy(slot_ + at, &h, sizeof h);
  if (!name.empty()) std::memcpy(slot_ + at + sizeof h, name.data(), name.size());
  last_ = at;
  used_ = align4(at + sizeof h + name.size());
  // Matters only for a slot size that is no multiple of 4, where the padding could step past the
  // end.
  if (used_ > size_) used_ = size_;
  return true;
}

uint32_t fse_write_sentinel(uint8_t* slot) {
  const fse_record_header h{0, kFseSentinel, 0};
  std::memcpy(slot, &h, sizeof h);
  return sizeof h;
}

namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW makes adding a watch fail with ENOTDIR on a file or a symbolic
// link, which add_tree relies on when a folder is replaced between listing and watching.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_UNMOUNT | IN_DONT_FOLLOW | IN_EXCL_UNLINK | IN_ONLYDIR;

constexpr char kPrivateFolder[] = ".ovd";

// The '/' test keeps siblings apart: "a/bc" is not under "a/b", though it starts with the same
// characters.
bool under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

std::string join_rel(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  out += '/';
  out.append(name);
  return out;
}

// One read() takes a batch of kernel events into raw_, and translate() turns them one by one into
// slot records while keeping watches_ in step with folders that come, go or move. A batch that
// overfills a slot is continued by the next read().
class inotify_source final : public fse_source {
 public:
  ~inotify_source() override {
    if (ifd_ >= 0) ::close(ifd_);
  }

  int open(const char* root) {
    root_ = root;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // Hitting a limit still counts as opened: the source then lives with some or no folders
    // watched, and over_limit() tells the caller to rescan.
    if (!start_watching() && !over_limit_) return root_err_;
    return 0;
  }

  int fd() const override { return ifd_; }
  bool pending() const override { return raw_pos_ < raw_len_; }
  bool over_limit() const override { return over_limit_; }

  void rearm() override {
    std::unordered_map<int, std::string> old;
    // The old map is kept aside while the tree is walked again. inotify returns the same watch
    // number for a folder already watched, so numbers missing from the new map belong to folders
    // no longer found in the tree, and their watches are removed below.
    old.swap(watches_);
    moved_dirs_.clear();
    over_limit_ = false;
    if (ifd_ < 0 || root_wd_ < 0) {
      start_watching();
    } else {
      add_tree("");
    }
    for (const auto& [wd, rel] : old)
      if (watches_.count(wd) == 0 && wd != root_wd_) ::inotify_rm_watch(ifd_, wd);
    // Cleared only once the tree could be watched without hitting a limit. Clearing it while the
    // limit persists would make every rearm lead to another kFseReadLost, and so to another
    // rescan.
    if (!over_limit_) limit_reported_ = false;
  }

  int read(uint8_t* slot, size_t size) override {
    if (gone_) return kFseReadGone;
    if (over_limit_ && !limit_reported_) {
      limit_reported_ = true;
      return kFseReadLost;
    }
    if (ifd_ < 0) return 0;  // nothing watched: only the periodic rescans
    if (raw_pos_ >= raw_len_) {
      const ssize_t n = ::read(ifd_, raw_, sizeof raw_);
      // The descriptor is non-blocking, so an empty queue is no failure and simply yields no
      // records.
      if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -errno;
      raw_pos_ = 0;
      raw_len_ = static_cast<size_t>(n);
    }
    fse_slot_writer w(slot, size);
    modified_.clear();
    while (raw_pos_ < raw_len_) {
      inotify_event ev;
      std::memcpy(&ev, raw_ + raw_pos_, sizeof ev);
      const size_t step = sizeof ev + ev.len;
      const char* name_at = reinterpret_cast<const char*>(raw_ + raw_pos_ + sizeof ev);
      // The kernel pads names with NULs, so ev.len may exceed the real length.
      const std::string_view name(name_at, ev.len != 0 ? ::strnlen(name_at, ev.len) : 0);
      const int r = translate(ev, name, &w);
      if (r == kFseReadLost || r == kFseReadGone) {
        // The rest of the batch is dropped: after a loss the rescan covers it, and after the root
        // is gone nothing more is delivered.
        raw_pos_ = raw_len_;
        moved_dirs_.clear();
        return r;
      }
      // raw_pos_ stays on this event, so it is translated a second time into an empty slot.
      // translate() must therefore return 1 before it changes any state.
      if (r == 1) break;  // the slot is full: the event waits for the next read
      raw_pos_ += step;
    }
    // Waits until the whole batch is translated, because the arrival half of a move may still be
    // in the part held back by a full slot.
    if (raw_pos_ >= raw_len_) forget_moved_away();
    return static_cast<int>(w.used());
  }

 private:
  // 0 handled, 1 no room in the slot, or kFseReadLost / kFseReadGone.
  int translate(const inotify_event& ev, std::string_view name, fse_slot_writer* w) {
    // Must come before the watch lookup: an overflow event carries watch -1, which is not in the
    // map and would be ignored as unknown.
    if (ev.mask & IN_Q_OVERFLOW) {
      OVLOG_WARN("change queue of '%s' overflowed\n", root_.c_str());
      return kFseReadLost;
    }
    if ((ev.mask & IN_UNMOUNT) ||
        (ev.wd == root_wd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))) {
      OVLOG_NOTICE("'%s' was %s: no longer delivering its changes\n", root_.c_str(),
                   (ev.mask & IN_UNMOUNT) ? "unmounted" : "moved or deleted");
      // Never cleared, not even by rearm(), so each later read() reports the root as gone again.
      gone_ = true;
      return kFseReadGone;
    }
    auto it = watches_.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (it != watches_.end()) watches_.erase(it);
      return 0;
    }
    if (it == watches_.end()) return 0;  // a folder no longer watched
    if (name.empty() && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) return 0;  // its parent says
    const std::string& dir = it->second;
    // Only the folder directly under the root is skipped; a ".ovd" deeper down is reported like
    // any other name.
    if (dir.empty() && name == kPrivateFolder) return 0;

    std::string rel = name.empty() ? dir : join_rel(dir, name);
    uint32_t action;
    if (ev.mask & IN_CREATE)
      action = kFseAdded;
    else if (ev.mask & IN_DELETE)
      action = kFseRemoved;
    else if (ev.mask & IN_MOVED_FROM)
      action = kFseRenamedOld;
    else if (ev.mask & IN_MOVED_TO)
      action = kFseRenamedNew;
    else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB))
      action = kFseModified;
    else
      return 0;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    // A write usually brings several IN_MODIFY events and an IN_CLOSE_WRITE; one record per slot
    // is enough for them.
    if (action == kFseModified && modified_.count(rel) != 0) return 0;  // said already

    // rel stays the true path for the watch upkeep below, while shown may be shortened to fit the
    // slot.
    std::string shown = rel.empty() ? std::string(".") : rel;
    uint32_t shown_action = action;
    if (!w->fits(shown.size())) {
      if (!w->empty()) return 1;
      // Longer than a slot: the deepest folder that fits is scanned instead.
      while (!w->fits(shown.size())) {
        const size_t slash = shown.rfind('/');
        shown = slash == std::string::npos ? std::string(".") : shown.substr(0, slash);
      }
      shown_action = kFseSubtree;
    }

    // Only folders have watches, so file events skip this part.
    if (is_dir) {
      if (action == kFseAdded) {
        add_tree(rel);
      } else if (action == kFseRemoved) {
        // The kernel ends the watch of a deleted folder itself, so only the map entries go.
        drop_tree(rel, false);
      } else if (action == kFseRenamedOld) {
        // A watch follows its folder through a move, but the stored path does not. The old path is
        // kept under the cookie that the matching IN_MOVED_TO event shares.
        moved_dirs_[ev.cookie] = rel;
      } else if (action == kFseRenamedNew) {
        auto m = moved_dirs_.find(ev.cookie);
        if (m != moved_dirs_.end()) {
          rename_tree(m->second, rel);
          moved_dirs_.erase(m);
        } else {
          add_tree(rel);  // moved in from outside the root
        }
      }
    }
    // Any other action makes a later modification news again: modify, delete, create, modify of
    // one name gives four records.
    if (action == kFseModified)
      modified_.insert(rel);
    else
      modified_.erase(rel);
    w->append(shown_action, shown);
    return 0;
  }

  // Makes the descriptor when there is none and watches the whole tree. False when the root
  // is not watched: root_err_ says why, and over_limit_ is set when a user's limit was in the way.
  bool start_watching() {
    if (ifd_ < 0) {
      ifd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (ifd_ < 0) {
        root_err_ = errno;
        if (root_err_ != EMFILE) return false;
        OVLOG_WARN("inotify instance limit reached: '%s' will be rescanned periodically\n",
                   root_.c_str());
        over_limit_ = true;
        return false;
      }
    }
    add_tree("");
    return root_wd_ >= 0;
  }

  // Watches the folder rel and every folder under it (rel/.ovd at the top excepted).
  void add_tree(const std::string& rel) {
    // A work list instead of recursion, so deep trees cost no call stack.
    std::vector<std::string> todo{rel};
    while (!todo.empty()) {
      const std::string cur = std::move(todo.back());
      todo.pop_back();
      const std::string full = cur.empty() ? root_ : root_ + "/" + cur;
      if (full.size() >= OVD_PATH_MAX) continue;
      const int wd = ::inotify_add_watch(ifd_, full.c_str(), kWatchMask);
      if (cur.empty()) {
        root_wd_ = wd;
        root_err_ = wd < 0 ? errno : 0;
      }
      if (wd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) continue;  // gone meanwhile; its parent reports it
        if (e != ENOSPC) {
          OVLOG_ERR("failed to watch '%s' (%s)\n", full.c_str(), std::strerror(e));
          // The scanner cannot read a folder closed to this user either; the root's own
          // failure fails the open.
          if (e == EACCES || cur.empty()) continue;
        } else if (!over_limit_) {
          OVLOG_WARN("inotify watch limit reached at '%s': '%s' will be rescanned "
                     "periodically\n",
                     full.c_str(), root_.c_str());
        }
        // Reached at the watch limit and on unexpected errors below the root. The walk goes on, so
        // whatever can still be watched is.
        over_limit_ = true;
        continue;
      }
      watches_[wd] = cur;
      // The folder is listed only after its watch is set. A subfolder created in between then
      // shows up in the listing, in an event or in both, and adding it twice is harmless; the
      // other order could miss it.
      const int dfd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) continue;
      DIR* d = ::fdopendir(dfd);
      if (d == nullptr) {
        ::close(dfd);
        continue;
      }
      while (const dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        if (cur.empty() && std::strcmp(de->d_name, kPrivateFolder) == 0) continue;
        bool dir = de->d_type == DT_DIR;
        // Some file systems do not fill in d_type. Symbolic links are not followed, so a link to a
        // folder is not descended into.
        if (de->d_type == DT_UNKNOWN) {
          struct ::stat st;
          dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
        }
        if (dir) todo.push_back(join_rel(cur, de->d_name));
      }
      ::closedir(d);
    }
  }

  // Forgets the folder rel and those under it; with unwatch, also removes their watches.
  void drop_tree(const std::string& rel, bool unwatch) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->first != root_wd_ && under(it->second, rel)) {
        if (unwatch) ::inotify_rm_watch(ifd_, it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rename_tree(const std::string& from, const std::string& to) {
    // Only the path changes; the watch number stays valid. Moving "a/b" to "c" turns "a/b/x" into
    // "c" plus "/x".
    for (auto& [wd, rel] : watches_)
      if (wd != root_wd_ && under(rel, from)) rel = to + rel.substr(from.size());
  }

  // Folders moved out of the root (no matching arrival in what was read) are no longer watched.
  void forget_moved_away() {
    for (const auto& [cookie, rel] : moved_dirs_) drop_tree(rel, true);
    moved_dirs_.clear();
  }

  std::string root_;
  int ifd_ = -1;
  int root_wd_ = -1;
  int root_err_ = 0;
  std::unordered_map<int, std::string> watches_;  // watch -> folder under the root ("" root)
  std::unordered_map<uint32_t, std::string> moved_dirs_;  // move cookie -> old folder path
  std::unordered_set<std::string> modified_;  // paths already reported modified in this slot
  bool over_limit_ = false;
  bool limit_reported_ = false;
  bool gone_ = false;
  alignas(inotify_event) uint8_t raw_[64 * 1024];
  // Bytes from raw_pos_ up to raw_len_ are events read from the kernel but not yet translated.
  size_t raw_pos_ = 0;
  size_t raw_len_ = 0;
};

// Owns the descriptor it is given and closes it at the end.
class timerfd_timer final : public fse_timer {
 public:
  explicit timerfd_timer(int fd) : fd_(fd) {}
  ~timerfd_timer() override { ::close(fd_); }
  int fd() const override { return fd_; }
  int arm(std::chrono::milliseconds delay) override {
    itimerspec its{};
    // A zero time would disarm a timerfd instead of firing at once, so the shortest delay is 1 ms.
    // 1500 ms is split into 1 s and 500000000 ns.
    const auto ms = delay.count() > 0 ? delay.count() : 1;
    its.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    its.it_value.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return ::timerfd_settime(fd_, 0, &its, nullptr) == 0 ? 0 : errno;
  }
  void ack() override {
    uint64_t n;
    ssize_t r = ::read(fd_, &n, sizeof n);
    (void)r;  // nothing to consume when it was re-armed meanwhile
  }

 private:
  int fd_;
};

}  // namespace

int open_inotify_source(const char* root, std::unique_ptr<fse_source>* out) {
  auto s = std::make_unique<inotify_source>();
  if (const int rc = s->open(root); rc != 0) return rc;
  *out = std::move(s);
  return 0;
}

int make_timerfd_timer(std::unique_ptr<fse_timer>* out) {
  // The monotonic clock keeps the delay unaffected by changes to the system time; non-blocking
  // lets ack() return when there is no expiry to read.
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return errno;
  *out = std::make_unique<timerfd_timer>(fd);
  return 0;
}

}  // namespace ovd
