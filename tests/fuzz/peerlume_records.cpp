// The discovery readers on arbitrary bytes: the first byte picks the beacon reader or the
// registration-file reader (through a real file).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/omnivel/peerlume.h"

namespace {

std::string file_path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/ovd-fuzz-peerlume-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

// A record that was read must format and read back the same.
void check_round_trip(const ovd::omnivel::peerlume_record& r) {
  const std::string text = ovd::omnivel::peerlume_format_record(r);
  if (text.empty()) return;
  ovd::omnivel::peerlume_record back;
  if (ovd::omnivel::peerlume_parse_record(text.data(), text.size(), &back) != 0 ||
      back.port != r.port || back.identity_hashes != r.identity_hashes || back.vlans != r.vlans)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ovd::omnivel::peerlume_record r;
  if ((data[0] & 1) == 0) {
    if (ovd::omnivel::peerlume_parse_record(data + 1, size - 1, &r) == 0) check_round_trip(r);
    return 0;
  }
  const std::string path = file_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool written = ::write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1);
  ::close(fd);
  if (written && ovd::omnivel::peerlume_read_file(path, &r) == 0) check_round_trip(r);
  return 0;
}
