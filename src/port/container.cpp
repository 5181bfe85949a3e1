#include "port/container.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/omnivel/log.h"
#include "port/copyfile.h"
#include "port/xattr.h"

namespace ovd {

namespace {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr char kHomeFileSystem[] = "Quarn OS        ";
constexpr uint32_t kEntryBrowserInfo = 9;
constexpr uint32_t kEntryResourceFork = 2;
constexpr size_t kBrowserInfoOffset = 50;
constexpr size_t kAttrHeaderOffset = 84;
constexpr size_t kAttrEntriesOffset = 120;
constexpr size_t kEntryHeadSize = 11;
constexpr char kAclXattr[] = "figgledidiggledy";
constexpr char kPreferredNameXattr[] = "com.zarvin.synced.Desktop.PreferredName";

// The empty resource fork that counts as no resource fork at all.
constexpr size_t kEmptyForkSize = 286;
constexpr char kEmptyForkText[] = "This resource fork intentionally left blank   ";

uint32_t get32(const uint8_t* p, bool be) {
  if (be) return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
uint16_t get16(const uint8_t* p, bool be) {
  return be ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>((p[1] << 8) | p[0]);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

size_t entry_size(size_t name_len) { return (name_len + kEntryHeadSize + 3) & ~size_t{3}; }

bool is_empty_resource_fork(const uint8_t* p, size_t n) {
  if (n != kEmptyForkSize) return false;
  uint8_t want[kEmptyForkSize] = {};
  const uint32_t head[4] = {256, 256, 0, 30};
  for (int i = 0; i < 4; ++i) {
    put32(want + 4 * i, head[i]);
    put32(want + 256 + 4 * i, head[i]);
  }
  std::memcpy(want + 16, kEmptyForkText, sizeof(kEmptyForkText) - 1);
  put16(want + 280, 28);
  put16(want + 282, 30);
  put16(want + 284, 0xFFFF);
  return std::memcmp(p, want, n) == 0;
}

// ---- The container's attribute entries ----

enum class walk_fault {
  none,
  incomplete,
  name_too_short,
  name_too_long,
  name_not_terminated,
  offset_overflow,
  length_overflow,
};

struct attr_entry {
  const char* name;
  uint32_t offset;
  uint32_t length;
};

struct walk_result {
  walk_fault fault = walk_fault::none;
  size_t index = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  int name_len = 0;
};

// Walks the count entries from offset 120 of p[0..n), checking each against n, and hands each
// good one to fn (which returns false to stop early).
template <typename Fn>
walk_result walk_entries(const uint8_t* p, size_t n, size_t count, bool be, Fn&& fn) {
  walk_result r;
  size_t pos = kAttrEntriesOffset;
  for (size_t i = 0; i < count; ++i) {
    r.index = i;
    if (pos > n || n - pos < kEntryHeadSize) {
      r.fault = walk_fault::incomplete;
      return r;
    }
    const uint8_t* e = p + pos;
    uint32_t offset = get32(e, be);
    uint32_t length = get32(e + 4, be);
    size_t name_len = e[10];
    r.offset = offset;
    r.length = length;
    r.name_len = static_cast<int>(name_len);
    if (name_len < 2) {
      r.fault = walk_fault::name_too_short;
      return r;
    }
    if (name_len > kContainerMaxName) {
      r.fault = walk_fault::name_too_long;
      return r;
    }
    const char* name = reinterpret_cast<const char*>(e + kEntryHeadSize);
    if (n - pos - kEntryHeadSize < name_len || strnlen(name, name_len) != name_len - 1) {
      r.fault = walk_fault::name_not_terminated;
      return r;
    }
    if (offset > n) {
      r.fault = walk_fault::offset_overflow;
      return r;
    }
    if (length > n || uint64_t{offset} + length > n) {
      r.fault = walk_fault::length_overflow;
      return r;
    }
    if (!fn(attr_entry{name, offset, length})) return r;
    pos += entry_size(name_len);
  }
  return r;
}

// Checks the whole container (p[0..n) read from a file of file_size bytes). 0, or EINVAL.
int check_container(copyfile_state* s, const uint8_t* p, size_t n, uint64_t file_size,
                    container_input* plan) {
  std::string src = copyfile_label(s, false);
  if (n < kContainerEmptySize || get32(p, true) != kMagic || get32(p + 4, true) != kVersion ||
      get16(p + 24, true) != 2 || get32(p + 26, true) != kEntryBrowserInfo) {
    copyfile_verbose(s, "%s: Not a valid Zarvin Double header in %s", copyfile_routine(s),
                     src.c_str());
    return EINVAL;
  }
  uint32_t e0_offset = get32(p + 30, true);
  uint32_t e0_length = get32(p + 34, true);
  uint32_t e1_type = get32(p + 38, true);
  uint32_t e1_offset = get32(p + 42, true);
  uint32_t e1_length = get32(p + 46, true);
  if (e0_length > kNavrelInfoSize) {
    if (n < kAttrEntriesOffset) {
      copyfile_verbose(s, "%s: bad attribute header:  %lu < %lu", src.c_str(),
                       static_cast<unsigned long>(n),
                       static_cast<unsigned long>(kAttrEntriesOffset));
      return EINVAL;
    }
    if (get32(p + kAttrHeaderOffset, true) != kAttrMagic) {
      copyfile_verbose(s, "%s: bad attribute header", src.c_str());
      return EINVAL;
    }
    size_t count = get16(p + 118, true);
    walk_result r = walk_entries(p, n, count, true, [&](const attr_entry& e) {
      plan->attrs.push_back({e.name, e.offset, e.length});
      return true;
    });
    switch (r.fault) {
      case walk_fault::none:
        break;
      case walk_fault::incomplete:
        copyfile_verbose(s, "%s: Incomplete or corrupt attribute entry", src.c_str());
        return EINVAL;
      case walk_fault::name_too_short:
        copyfile_verbose(s, "%s: Corrupt attribute entry (only %d bytes)", src.c_str(), r.name_len);
        return EINVAL;
      case walk_fault::name_too_long:
        copyfile_verbose(s, "%s: Corrupt attribute entry (name length is %d bytes)", src.c_str(),
                         r.name_len);
        return EINVAL;
      case walk_fault::name_not_terminated:
        copyfile_verbose(s, "%s: Corrupt attribute entry (name is not NUL-terminated)",
                         src.c_str());
        return EINVAL;
      case walk_fault::offset_overflow:
        OVD_CF_DEBUG(s, 1, "Entry %d overflows:  offset = %u\n", static_cast<int>(r.index),
                     r.offset);
        return EINVAL;
      case walk_fault::length_overflow:
        OVD_CF_DEBUG(s, 1, "Entry %d length overflows:  offset = %u, length = %u\n",
                     static_cast<int>(r.index), r.offset, r.length);
        return EINVAL;
    }
    // Every value must be one the destination can be given, so that nothing is changed for a
    // container that would fail half way.
    for (const container_input::attr& e : plan->attrs) {
      if (std::strcmp(e.name, kAclXattr) == 0) continue;
      bool info = std::strcmp(e.name, kNavrelInfoXattr) == 0;
      if ((info && e.length != kNavrelInfoSize) || e.length > kContainerMaxAttr) {
        copyfile_verbose(s, "%s: Corrupt attribute entry (%u bytes for \"%s\")", src.c_str(),
                         e.length, e.name);
        return EINVAL;
      }
    }
  }
  if (e0_offset <= n && n - e0_offset >= kNavrelInfoSize) {
    const uint8_t* info = p + e0_offset;
    if (std::any_of(info, info + kNavrelInfoSize, [](uint8_t b) { return b != 0; })) {
      plan->browser_info = info;
    }
  }
  if (e1_type == kEntryResourceFork && e1_length > 0) {
    if (uint64_t{e1_offset} + e1_length > file_size) {
      OVD_CF_DEBUG(s, 1, "couldn't read resource fork (only read %d bytes of %d)\n",
                   static_cast<int>(file_size > e1_offset ? file_size - e1_offset : 0),
                   static_cast<int>(e1_length));
      return EINVAL;
    }
    plan->has_fork = true;
    plan->fork_offset = e1_offset;
    plan->fork.resize(e1_length);
  }
  return 0;
}

// The destination's attributes before an unpack, so that a failed one can put them back.
struct saved_attrs {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> values;
  std::vector<std::string> left;  // unreadable browser info: never removed, so never lost
};

// Reads every attribute the destination has now. A listing refused for lack of support or
// permission leaves nothing to save (and nothing to remove).
int save_destination(copyfile_state* s, saved_attrs* out) {
  std::vector<std::string> names;
  if (copyfile_list_names(s->dst_fd, SIZE_MAX, &names) != 0) {
    if (errno == ENOTSUP || errno == EPERM || errno == EACCES) return 0;
    s->err = errno;
    return -1;
  }
  for (const std::string& name : names) {
    std::vector<uint8_t> value;
    if (copyfile_read_value(s->dst_fd, name.c_str(), SIZE_MAX, &value) == 0) {
      out->values.emplace_back(name, std::move(value));
    } else if (name == kNavrelInfoXattr && errno == EINVAL) {
      out->left.push_back(name);  // not a browser-info record: it can be neither read nor set
    } else if (errno != OVD_ENOATTR) {
      s->err = errno;
      return -1;
    }
  }
  return 0;
}

bool is_left(const saved_attrs& saved, const std::string& name) {
  return std::find(saved.left.begin(), saved.left.end(), name) != saved.left.end();
}

// Puts the saved attributes back in place of whatever the destination has now.
void restore_destination(copyfile_state* s, const saved_attrs& saved) {
  std::string dst = copyfile_label(s, true);
  std::vector<std::string> now;
  if (copyfile_list_names(s->dst_fd, SIZE_MAX, &now) == 0) {
    for (const std::string& name : now) {
      if (!is_left(saved, name)) fremovexattr(s->dst_fd, name.c_str());
    }
  }
  for (const auto& [name, value] : saved.values) {
    if (fsetxattr(s->dst_fd, name.c_str(), value.data(), value.size()) != 0) {
      ovd_syslog(LOG_ERR, "%s: could not put back attribute %s of %s (%d)", copyfile_routine(s),
                 name.c_str(), dst.c_str(), errno);
    }
  }
}

// Applies a checked container: removes the destination's attributes, then sets the container's.
int apply(copyfile_state* s, const container_input& in, const saved_attrs& saved) {
  int first_err = 0;
  for (const auto& [name, value] : saved.values) {
    if (fremovexattr(s->dst_fd, name.c_str()) != 0 && errno != OVD_ENOATTR && first_err == 0) {
      first_err = errno;
    }
  }
  std::string dst = copyfile_label(s, true);
  for (const container_input::attr& e : in.attrs) {
    if (std::strcmp(e.name, kAclXattr) == 0) continue;
    int answer = copyfile_report(s, COPYFILE_STAGE_START, e.name, 0);
    if (copyfile_cancelled(s, answer)) return -1;
    if (answer == COPYFILE_SKIP) continue;
    if (fsetxattr(s->dst_fd, e.name, in.bytes.data() + e.offset, e.length) != 0) {
      int err = errno;
      copyfile_verbose(s, "%s: error %d setting attribute %s", dst.c_str(), err, e.name);
      if (!copyfile_attr_failure(s, e.name, err, &first_err)) return -1;
      continue;
    }
    if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_FINISH, e.name, e.length)))
      return -1;
  }
  if (in.browser_info != nullptr) {
    int answer = copyfile_report(s, COPYFILE_STAGE_START, kNavrelInfoXattr, 0);
    if (copyfile_cancelled(s, answer)) return -1;
    if (answer != COPYFILE_SKIP) {
      if (fsetxattr(s->dst_fd, kNavrelInfoXattr, in.browser_info, kNavrelInfoSize) != 0) {
        if (!copyfile_attr_failure(s, kNavrelInfoXattr, errno, &first_err)) return -1;
      } else if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_FINISH, kNavrelInfoXattr,
                                                       kNavrelInfoSize))) {
        return -1;
      }
    }
  }
  if (in.has_fork) {
    const std::vector<uint8_t>& fork = in.fork;
    struct ::stat dst_st;
    if (::fstat(s->dst_fd, &dst_st) != 0) {
      OVD_CF_DEBUG(s, 1, "couldn't stat destination file\n");
      s->err = errno;
      return -1;
    }
    int answer = copyfile_report(s, COPYFILE_STAGE_START, kResourceForkXattr, 0);
    if (copyfile_cancelled(s, answer)) return -1;
    if (answer != COPYFILE_SKIP) {
      if (fsetxattr(s->dst_fd, kResourceForkXattr, fork.data(), fork.size()) == 0) {
        if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_FINISH, kResourceForkXattr,
                                                  static_cast<int64_t>(fork.size())))) {
          return -1;
        }
        if ((s->flags & COPYFILE_OPT_STAT) == 0) {
          struct timespec ts[2] = {dst_st.st_atim, dst_st.st_mtim};
          if (::futimens(s->dst_fd, ts) != 0)
            copyfile_verbose(s, "%s: %s: set times", copyfile_routine(s), dst.c_str());
        }
      } else if (is_empty_resource_fork(fork.data(), fork.size()) && S_ISDIR(dst_st.st_mode)) {
        OVD_CF_DEBUG(s, 1, "not setting empty resource fork on directory\n");
      } else {
        int err = errno;
        OVD_CF_DEBUG(s, 1, "error %d setting resource fork attribute\n", err);
        if (!copyfile_attr_failure(s, kResourceForkXattr, err, &first_err)) return -1;
      }
    }
  }
  if (first_err != 0) {
    s->err = first_err;
    return -1;
  }
  if (s->flags & COPYFILE_OPT_STAT) return copyfile_copy_status(s);
  return 0;
}

}  // namespace

int container_read(copyfile_state* s, container_input* in) {
  struct ::stat st;
  if (::fstat(s->src_fd, &st) != 0) {
    s->err = errno;
    return -1;
  }
  uint64_t file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(file_size, kContainerWindow));
  std::vector<uint8_t>& buf = in->bytes;
  buf.assign(want, 0);
  ssize_t got = copyfile_pread_full(s->src_fd, buf.data(), want, 0);
  if (got < 0) {
    s->err = errno;
    OVD_CF_DEBUG(s, 1, "pread returned: %ld\n", static_cast<long>(got));
    return -1;
  }
  if (static_cast<size_t>(got) != want) {
    OVD_CF_DEBUG(s, 1, "pread couldn't read entire header: %d of %d\n", static_cast<int>(got),
                 static_cast<int>(want));
    s->err = EINVAL;
    return -1;
  }
  if (int err = check_container(s, buf.data(), buf.size(), file_size, in); err != 0) {
    s->err = err;
    return -1;
  }
  // A fork is read before anything changes, so that a short file changes nothing either.
  if (in->has_fork) {
    std::vector<uint8_t>& fork = in->fork;
    ssize_t n = copyfile_pread_full(s->src_fd, fork.data(), fork.size(), in->fork_offset);
    if (n < 0 || static_cast<size_t>(n) != fork.size()) {
      OVD_CF_DEBUG(s, 1, "couldn't read resource fork (only read %d bytes of %d)\n",
                   static_cast<int>(n), static_cast<int>(fork.size()));
      s->err = n < 0 ? errno : EINVAL;
      return -1;
    }
  }
  return 0;
}

int container_apply(copyfile_state* s, const container_input& in) {
  saved_attrs saved;
  if (save_destination(s, &saved) != 0) return -1;
  if (apply(s, in, saved) == 0) return 0;
  restore_destination(s, saved);
  return -1;
}

// ---- Packing ----

namespace {

struct packed_attr {
  std::string name;
  std::vector<uint8_t> data;
  bool placed;  // false: the entry keeps offset 0
};

}  // namespace

int container_pack(copyfile_state* s) {
  std::string src = copyfile_label(s, false);
  std::string dst = copyfile_label(s, true);
  if (s->flags & COPYFILE_OPT_ACL)
    OVD_CF_DEBUG(s, 2, "no acl entries found (errno = %d)\n", ENOTSUP);
  std::vector<std::string> names;
  if (s->flags & COPYFILE_OPT_XATTR) {
    if (copyfile_list_names(s->src_fd, kContainerWindow, &names) != 0) {
      if (errno == E2BIG) OVD_CF_DEBUG(s, 1, "extended attribute list too long\n");
      s->err = errno;
      return -1;
    }
    std::sort(names.begin(), names.end());
  }

  int first_err = 0;
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (name != kNavrelInfoXattr && name != kResourceForkXattr) {
      int answer = copyfile_report(s, COPYFILE_STAGE_START, name.c_str(), 0);
      if (copyfile_cancelled(s, answer)) return -1;
      if (answer == COPYFILE_SKIP) continue;
      if (name.size() + 1 > kContainerMaxName) {
        // The receiving side could not take it: a name that does not fit is a failure.
        copyfile_verbose(s, "%s: skipping attr \"%s\" (name too long)", src.c_str(), name.c_str());
        if (!copyfile_attr_failure(s, name.c_str(), ENAMETOOLONG, &first_err)) return -1;
        continue;
      }
    }
    kept.push_back(name);
  }

  uint8_t browser_info[kNavrelInfoSize] = {};
  bool fork_seen = false;
  std::vector<packed_attr> attrs;
  for (const std::string& name : kept) {
    const char* cname = name.c_str();
    if (name == kNavrelInfoXattr) {
      int answer = copyfile_report(s, COPYFILE_STAGE_START, cname, 0);
      if (copyfile_cancelled(s, answer)) return -1;
      if (answer == COPYFILE_SKIP) continue;
      if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_PROGRESS, cname, 0))) return -1;
      ssize_t n = fgetxattr(s->src_fd, cname, browser_info, sizeof browser_info);
      if (n < 0 && errno == EINVAL) {
        // Too short for a browser-info record: it is left out, the rest still travels.
        n = fgetxattr_stored_size(s->src_fd, cname);
        if (n == static_cast<ssize_t>(kNavrelInfoSize)) n = 0;  // replaced meanwhile: not read
      }
      if (n < 0) {
        int err = errno;
        std::memset(browser_info, 0, sizeof browser_info);
        if (err == OVD_ENOATTR) continue;  // removed since it was listed
        copyfile_verbose(s, "%s: skipping attr \"%s\" due to error %d", src.c_str(), cname, err);
        if (!copyfile_attr_failure(s, cname, err, &first_err)) return -1;
      } else if (n == static_cast<ssize_t>(kNavrelInfoSize)) {
        if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_FINISH, cname, n))) return -1;
        copyfile_verbose(s, "%s:  copied 32 bytes of \"%s\" data @ offset 0x%08x", src.c_str(),
                         cname, static_cast<unsigned>(kBrowserInfoOffset));
      } else {
        copyfile_verbose(s, "%s: unexpected size (%ld) for \"%s\"", src.c_str(),
                         static_cast<long>(n), cname);
      }
    } else if (name == kResourceForkXattr) {
      fork_seen = true;
    } else if (name == kAclXattr) {
      attrs.push_back({name, {}, true});
    } else {
      if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_PROGRESS, cname, 0))) return -1;
      packed_attr a{name, {}, true};
      if (copyfile_read_value(s->src_fd, cname, kContainerMaxAttr, &a.data) != 0) {
        int err = errno;
        if (err == OVD_ENOATTR) continue;
        if (err == E2BIG) {
          copyfile_verbose(s, "%s: skipping attr \"%s\" (too big)", src.c_str(), cname);
        } else {
          copyfile_verbose(s, "%s: skipping attr \"%s\" due to error %d", src.c_str(), cname, err);
        }
        if (!copyfile_attr_failure(s, cname, err, &first_err)) return -1;
        continue;
      }
      if (a.data.empty()) {
        a.placed = false;
      } else if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_FINISH, cname,
                                                       static_cast<int64_t>(a.data.size())))) {
        return -1;
      }
      attrs.push_back(std::move(a));
    }
  }

  // Lay the container out. The attribute area is left out when there are no entries.
  size_t data_start = kAttrEntriesOffset;
  size_t data_len = 0;
  for (const packed_attr& a : attrs) {
    data_start += entry_size(a.name.size() + 1);
    data_len += a.data.size();
  }
  size_t total = attrs.empty() ? kContainerEmptySize : data_start + data_len;
  if (total > kContainerWindow) {
    // The receiving side reads no further than this: refuse rather than pack what cannot be
    // unpacked.
    copyfile_verbose(s, "%s: attribute data of %lu bytes does not fit", src.c_str(),
                     static_cast<unsigned long>(total));
    s->err = E2BIG;
    return -1;
  }
  std::vector<uint8_t> out(total, 0);
  uint8_t* p = out.data();
  put32(p, kMagic);
  put32(p + 4, kVersion);
  std::memcpy(p + 8, kHomeFileSystem, 16);
  put16(p + 24, 2);
  put32(p + 26, kEntryBrowserInfo);
  put32(p + 30, kBrowserInfoOffset);
  put32(p + 34,
        static_cast<uint32_t>(attrs.empty() ? kNavrelInfoSize : total - kBrowserInfoOffset));
  put32(p + 38, kEntryResourceFork);
  put32(p + 42, static_cast<uint32_t>(total));
  put32(p + 46, 0);
  std::memcpy(p + kBrowserInfoOffset, browser_info, kNavrelInfoSize);
  if (!attrs.empty()) {
    put32(p + 84, kAttrMagic);
    put32(p + 92, static_cast<uint32_t>(total));
    put32(p + 96, static_cast<uint32_t>(data_start));
    put32(p + 100, static_cast<uint32_t>(data_len));
    put16(p + 118, static_cast<uint16_t>(attrs.size()));
    size_t pos = kAttrEntriesOffset;
    size_t data_pos = data_start;
    for (const packed_attr& a : attrs) {
      put32(p + pos, a.placed ? static_cast<uint32_t>(data_pos) : 0);
      put32(p + pos + 4, static_cast<uint32_t>(a.data.size()));
      p[pos + 10] = static_cast<uint8_t>(a.name.size() + 1);
      std::memcpy(p + pos + kEntryHeadSize, a.name.c_str(), a.name.size() + 1);
      pos += entry_size(a.name.size() + 1);
      if (!a.data.empty()) std::memcpy(p + data_pos, a.data.data(), a.data.size());
      OVD_CF_DEBUG(s, 3, "copied %ld bytes of \"%s\" data @ offset 0x%08x\n",
                   static_cast<long>(a.data.size()), a.name.c_str(),
                   static_cast<unsigned>(data_pos));
      data_pos += a.data.size();
    }
  }

  size_t fork_len = 0;
  if (fork_seen) {
    const char* cname = kResourceForkXattr;
    int answer = copyfile_report(s, COPYFILE_STAGE_START, cname, 0);
    if (copyfile_cancelled(s, answer)) return -1;
    std::vector<uint8_t> fork;
    if (answer != COPYFILE_SKIP) {
      if (copyfile_read_value(s->src_fd, cname, INT32_MAX, &fork) != 0) {
        int err = errno;
        if (err == E2BIG) {
          s->err = EINVAL;
          return -1;
        }
        if (err != OVD_ENOATTR) {
          copyfile_verbose(s, "%s: skipping attr \"%s\" due to error %d", src.c_str(), cname, err);
          if (!copyfile_attr_failure(s, cname, err, &first_err)) return -1;
        }
        fork.clear();
      } else {
        if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_PROGRESS, cname, 0))) return -1;
        if (!fork.empty() && copyfile_pwrite_full(s->dst_fd, fork.data(), fork.size(),
                                                  static_cast<off_t>(total)) < 0) {
          copyfile_verbose(s, "%s: couldn't write resource fork", dst.c_str());
          s->err = errno;
          return -1;
        }
        if (copyfile_cancelled(s, copyfile_report(s, COPYFILE_STAGE_FINISH, cname,
                                                  static_cast<int64_t>(fork.size())))) {
          return -1;
        }
        fork_len = fork.size();
        put32(p + 46, static_cast<uint32_t>(fork_len));
      }
    }
  }
  if (first_err != 0) {
    s->err = first_err;
    return -1;
  }
  if (copyfile_pwrite_full(s->dst_fd, p, total, 0) < 0) {
    copyfile_verbose(s, "%s: couldn't write file header", dst.c_str());
    s->err = errno;
    return -1;
  }
  if (::ftruncate(s->dst_fd, static_cast<off_t>(total + fork_len)) != 0) {
    s->err = errno;
    return -1;
  }
  copyfile_copy_status(s);
  return 0;
}

const char* find_preferred_name_in_blob(const void* blob, size_t size, size_t* len) {
  if (len != nullptr) *len = 0;
  if (blob == nullptr || size < kAttrEntriesOffset) return nullptr;
  const auto* p = static_cast<const uint8_t*>(blob);
  bool be;
  if (get32(p + kAttrHeaderOffset, true) == kAttrMagic) {
    be = true;
  } else if (get32(p + kAttrHeaderOffset, false) == kAttrMagic) {
    be = false;
  } else {
    OVLOG_ERR("%s: attr blob @ %p has wrong magic (0x%.8x != 0x%.8x)\n", __func__, blob,
              get32(p + kAttrHeaderOffset, true), kAttrMagic);
    return nullptr;
  }
  // The walk only collects the entries: messages name this routine, not the walk's callback.
  std::vector<attr_entry> seen;
  walk_entries(p, size, get16(p + 118, be), be, [&](const attr_entry& e) {
    seen.push_back(e);
    return std::strcmp(e.name, kPreferredNameXattr) != 0;
  });
  const attr_entry* hit = nullptr;
  for (const attr_entry& e : seen) {
    OVLOG_DEBUG("comparing %s and %s\n", e.name, kPreferredNameXattr);
    if (std::strcmp(e.name, kPreferredNameXattr) == 0) hit = &e;
  }
  const char* found = nullptr;
  size_t found_len = 0;
  if (hit != nullptr) {
    OVLOG_DEBUG("found entry %s w/len %ld offset %d\n", hit->name, static_cast<long>(hit->length),
                static_cast<int>(hit->offset));
    const char* v = reinterpret_cast<const char*>(p + hit->offset);
    size_t n = hit->length;
    if (n > 0 && v[n - 1] == '\0') --n;
    bool dots = (n == 1 && v[0] == '.') || (n == 2 && v[0] == '.' && v[1] == '.');
    if (n == 0 || n > OVD_NAME_MAX || dots || std::memchr(v, '/', n) != nullptr ||
        std::memchr(v, '\0', n) != nullptr) {
      OVLOG_ERR("refusing preferred name of %ld bytes: not a file name\n", static_cast<long>(n));
    } else {
      found = v;
      found_len = n;
    }
  }
  if (found != nullptr && len != nullptr) *len = found_len;
  return found;
}

}  // namespace ovd
