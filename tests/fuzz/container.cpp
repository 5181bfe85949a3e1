// Feeds arbitrary bytes to the container reader: unpacking onto a real file (through a
// descriptor or a path), and the preferred-name lookup over the same bytes. An unpack that is
// refused must leave the target exactly as it was: its bytes, its attributes and its mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/omnivel/log.h"
#include "port/copyfile.h"
#include "port/xattr.h"

namespace {

std::string g_dir;
std::string g_src_path;
std::string g_dst_path;
// Both descriptors are opened once and reused for every input. The checks read through g_dst even
// after an unpack by path, so they rely on that path still naming the same file.
int g_src = -1;
int g_dst = -1;

// Must stay shorter than the 256 bytes data_of reads. Its terminator is not written to the file,
// which holds 21 bytes.
constexpr char kTargetData[] = "the target's own data";
constexpr mode_t kTargetMode = 0640;

using attr_map = std::map<std::string, std::string>;

// Runs at normal exit only; an abort leaves the directory behind. The error_code overload reports
// a failed removal without throwing during exit.
void remove_dir() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

// Status callback that drops attributes by the length of their name: a three-letter name is
// skipped, "keep" with four goes through. Calls for other stages, or with no name yet, just
// continue.
int skip_odd_names(int what, int, ovd::copyfile_state* s, const char*, const char*, void*) {
  if (what != ovd::COPYFILE_WHAT_XATTR || s->xattr_name.empty()) return ovd::COPYFILE_CONTINUE;
  return (s->xattr_name.size() & 1) ? ovd::COPYFILE_SKIP : ovd::COPYFILE_CONTINUE;
}

// Asks for the size of the list, then for the list itself, in which each name ends in a zero byte:
// for "keep" followed by "probe" the index goes 0, 5, 11. No attributes and a failed call both
// give an empty result.
std::vector<std::string> names_of(int fd) {
  std::vector<std::string> out;
  ssize_t n = ovd::flistxattr(fd, nullptr, 0);
  if (n <= 0) return out;
  std::vector<char> list(static_cast<size_t>(n));
  n = ovd::flistxattr(fd, list.data(), list.size());
  for (ssize_t i = 0; i < n;) {
    out.emplace_back(list.data() + i);
    i += static_cast<ssize_t>(out.back().size()) + 1;
  }
  return out;
}

// Being sorted by name, two of these maps compare equal whatever order the names were listed in. A
// listed attribute that can't be read aborts; an empty value is kept as an empty string.
attr_map attrs_of(int fd) {
  attr_map out;
  for (const std::string& name : names_of(fd)) {
    ssize_t n = ovd::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) std::abort();
    std::string value(static_cast<size_t>(n), '\0');
    if (n > 0 && ovd::fgetxattr(fd, name.c_str(), value.data(), value.size()) != n) std::abort();
    out[name] = value;
  }
  return out;
}

// Reads from offset 0 without moving the descriptor's position. As the buffer is larger than the
// target's data, bytes appended to it show up as a difference too.
std::string data_of(int fd) {
  char buf[256];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) std::abort();
  return std::string(buf, static_cast<size_t>(n));
}

// The same target before every input: known data, mode and attributes.
void reset_target() {
  // Attributes unpacked by an earlier input would otherwise linger, as would the "probe" set at
  // start-up.
  for (const std::string& name : names_of(g_dst)) ovd::fremovexattr(g_dst, name.c_str());
  const std::string info(32, 'k');
  if (::ftruncate(g_dst, 0) != 0 ||
      ::pwrite(g_dst, kTargetData, sizeof kTargetData - 1, 0) !=
          static_cast<ssize_t>(sizeof kTargetData - 1) ||
      ::fchmod(g_dst, kTargetMode) != 0 || ovd::fsetxattr(g_dst, "keep", "me", 2) != 0 ||
      ovd::fsetxattr(g_dst, ovd::kNavrelInfoXattr, info.data(), info.size()) != 0 ||
      ovd::fsetxattr(g_dst, ovd::kResourceForkXattr, "fork", 4) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogEmerg);
  std::string tmpl = (std::filesystem::temp_directory_path() / "ovd-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  // Registered only once g_dir is set. As g_dir was constructed before this, the handler runs
  // before the string is destroyed.
  std::atexit(remove_dir);
  g_src_path = g_dir + "/container";
  g_dst_path = g_dir + "/target";
  g_src = ::open(g_src_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  g_dst = ::open(g_dst_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_src < 0 || g_dst < 0) std::abort();
  // Without user attributes on this file system there is nothing to check.
  if (ovd::fsetxattr(g_dst, "probe", "p", 1) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Cutting to zero first keeps the tail of a longer earlier input from following this one.
  if (::ftruncate(g_src, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(g_src, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  reset_target();
  const attr_map attrs_before = attrs_of(g_dst);

  ovd::copyfile_state* state = ovd::copyfile_state_alloc();
  if (state == nullptr) return 0;
  // The last byte is part of the container and also picks the route: bit 0 installs the skipping
  // callback, bit 1 unpacks by path. A last byte of 3 does both; an empty input counts as 0 and
  // takes the descriptor route with no callback.
  const uint8_t last = size > 0 ? data[size - 1] : 0;
  if (last & 1) state->status_cb = skip_odd_names;
  int r;
  if (last & 2) {
    // As the daemon applies a received blob: by path.
    r = ovd::copyfile(g_src_path.c_str(), g_dst_path.c_str(), state, 0x408c0007);
  } else {
    r = ovd::fcopyfile(g_src, g_dst, state,
                       ovd::COPYFILE_OPT_UNPACK | ovd::COPYFILE_OPT_XATTR | ovd::COPYFILE_OPT_STAT);
  }
  ovd::copyfile_state_free(state);

  if (data_of(g_dst) != kTargetData) std::abort();  // unpacking never touches the data
  // Mode and attributes are compared only after a refusal, since a successful unpack may change
  // them. The mask drops the file type bits that fstat reports along with the mode.
  if (r != 0) {
    struct ::stat st;
    if (::fstat(g_dst, &st) != 0 || (st.st_mode & 07777) != kTargetMode) std::abort();
    if (attrs_of(g_dst) != attrs_before) std::abort();
  }

  size_t len = 0;
  // Runs on the bytes in memory, whether or not the unpack succeeded.
  const char* name = ovd::find_preferred_name_in_blob(data, size, &len);
  if (name != nullptr) {
    const char* end = reinterpret_cast<const char*>(data) + size;
    // A name found must lie inside the input and be usable as a single path component. With 100
    // bytes of input, a name at offset 90 may be 10 long, ending exactly at the end, but not 11.
    if (name < reinterpret_cast<const char*>(data) || name + len > end || len == 0 ||
        std::memchr(name, '/', len) != nullptr || std::memchr(name, '\0', len) != nullptr) {
      std::abort();
    }
  }
  return 0;
}
