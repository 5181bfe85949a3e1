// Feeds arbitrary bytes to the container reader: unpacking onto a real file, and the
// preferred-name lookup over the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/omnivel/log.h"
#include "port/copyfile.h"

namespace {

std::string g_dir;
int g_src = -1;
int g_dst = -1;

void remove_dir() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

int skip_odd_names(int what, int, ovd::copyfile_state* s, const char*, const char*, void*) {
  if (what != ovd::COPYFILE_WHAT_XATTR || s->xattr_name.empty()) return ovd::COPYFILE_CONTINUE;
  return (s->xattr_name.size() & 1) ? ovd::COPYFILE_SKIP : ovd::COPYFILE_CONTINUE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogEmerg);
  std::string tmpl = (std::filesystem::temp_directory_path() / "ovd-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  std::atexit(remove_dir);
  g_src = ::open((g_dir + "/container").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  g_dst = ::open((g_dir + "/target").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_src < 0 || g_dst < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::ftruncate(g_src, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(g_src, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  ovd::copyfile_state* state = ovd::copyfile_state_alloc();
  if (state == nullptr) return 0;
  if (size > 0 && (data[size - 1] & 1)) state->status_cb = skip_odd_names;
  ovd::fcopyfile(g_src, g_dst, state,
                 ovd::COPYFILE_OPT_UNPACK | ovd::COPYFILE_OPT_XATTR | ovd::COPYFILE_OPT_STAT);
  ovd::copyfile_state_free(state);

  size_t len = 0;
  const char* name = ovd::find_preferred_name_in_blob(data, size, &len);
  if (name != nullptr) {
    const char* end = reinterpret_cast<const char*>(data) + size;
    if (name < reinterpret_cast<const char*>(data) || name + len > end || len == 0 ||
        std::memchr(name, '/', len) != nullptr || std::memchr(name, '\0', len) != nullptr) {
      std::abort();
    }
  }
  return 0;
}
