#include "port/host.h"
#include "port/file_shim.h"

#include <dirent.h>
#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>

#include "platform/omnivel/log.h"
#include "port/crypto.h"
#include "port/hex.h"
#include "port/ovd_files.h"
#include "port/uuid.h"

// Lines written on behalf of gethostuuid carry its name, whichever helper writes them.
#define HOSTID_DEBUG(...) OVLOG_DIAG_AS("gethostuuid", ::ovd::omnivel::kLogDebug, __VA_ARGS__)

namespace ovd {

int _OVGetHostName(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  if (::gethostname(buf, size) == 0) {
    buf[size - 1] = '\0';
    return 0;
  }
  OVLOG_ERR("couldn't find hostname (%s)\n", std::strerror(errno));
  uint8_t uu[kUUIDLength];
  char text[kUUIDTextSize];
  uuid_generate_random(uu);
  uuid_unparse_upper(uu, text);
  strlcpy(buf, text, size);
  return 0;
}

namespace {

// The first line of a small file, without its line end; empty when unreadable.
std::string read_line(const std::string& path) {
  // Through the checked open, so that the descriptor is close-on-exec like every other.
  std::unique_ptr<FILE, int (*)(FILE*)> in(OV_FOPEN(path.c_str(), "r"), std::fclose);
  if (!in) return "";
  char* text = nullptr;
  size_t room = 0;
  ssize_t n = ::getline(&text, &room, in.get());
  c_unique_ptr<char> owned(text);
  if (n <= 0) return "";
  std::string line(text, static_cast<size_t>(n));
  if (line.back() == '\n') line.pop_back();
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return line;
}

bool exists(const std::string& path) {
  struct ::stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "aa:bb:cc" into bytes; false when malformed or longer than the room.
bool parse_address(const std::string& text, uint8_t* out, unsigned* len) {
  unsigned n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (n == kAdapterAddressMax || i + 1 >= text.size()) return false;
    int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
    if (i < text.size()) {
      if (text[i] != ':') return false;
      ++i;
    }
  }
  *len = n;
  return n > 0;
}

// A machine id is 32 hexadecimal digits, not all zero; an image not yet booted holds an empty
// file or "uninitialized".
bool valid_machine_id(const std::string& id) {
  if (id.size() != 32) return false;
  bool nonzero = false;
  for (char c : id) {
    int v = hex_digit_value(c);
    if (v < 0) return false;
    nonzero |= v != 0;
  }
  return nonzero;
}

}  // namespace

std::vector<adapter_info> read_physical_adapters(const char* sysfs_net_dir) {
  std::vector<adapter_info> out;
  DIR* d = ::opendir(sysfs_net_dir);
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string base = std::string(sysfs_net_dir) + "/" + name;
    // Only adapters with a device behind them; virtual ones have none.
    if (!exists(base + "/device")) continue;
    adapter_info a;
    a.name = name;
    char driver[OVD_PATH_MAX];
    ssize_t n = ::readlink((base + "/device/driver").c_str(), driver, sizeof driver - 1);
    if (n > 0) {
      driver[n] = '\0';
      const char* slash = std::strrchr(driver, '/');
      a.description = slash != nullptr ? slash + 1 : driver;
    }
    int arp_type = std::atoi(read_line(base + "/type").c_str());
    if (arp_type == ARPHRD_ETHER) {
      bool wireless = exists(base + "/wireless") || exists(base + "/phy80211");
      a.type = wireless ? kIfTypeIEEE80211 : kIfTypeEthernet;
    } else if (arp_type == ARPHRD_LOOPBACK) {
      a.type = kIfTypeSoftwareLoopback;
    } else {
      a.type = kIfTypeOther;
    }
    if (!parse_address(read_line(base + "/address"), a.address, &a.address_length)) continue;
    out.push_back(a);
  }
  ::closedir(d);
  return out;
}

int compare_adapters(const adapter_info& a, const adapter_info& b) {
  if (a.address_length != b.address_length) return a.address_length < b.address_length ? -1 : 1;
  int c = std::memcmp(a.address, b.address, a.address_length);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void print_adapter_info(const adapter_info& a) {
  OVLOG_DEBUG("name: %s\n", a.name.c_str());
  OVLOG_DEBUG("desc: %s\n", a.description.c_str());
  OVLOG_DEBUG("type: %d\n", a.type);
  char line[128] = "addr: ";
  size_t w = std::strlen(line);
  for (unsigned i = 0; i < a.address_length && i < kAdapterAddressMax; ++i) {
    int n = i == 0 ? ovd_snprintf(line + w, sizeof line - w, "%02x", a.address[i])
                   : ovd_snprintf(line + w, sizeof line - w, "%c%02x", ':', a.address[i]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line - w) break;
    w += static_cast<size_t>(n);
  }
  OVLOG_DEBUG("%s\n", line);
}

int hostuuid_from_adapters(const std::vector<adapter_info>& adapters, uint8_t* out) {
  std::vector<const adapter_info*> matching;
  for (const adapter_info& a : adapters) {
    print_adapter_info(a);
    HOSTID_DEBUG("\n");
    if (a.type == kIfTypeEthernet || a.type == kIfTypeIEEE80211) matching.push_back(&a);
  }
  if (matching.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::stable_sort(matching.begin(), matching.end(), [](const adapter_info* a, const adapter_info* b) {
    return compare_adapters(*a, *b) < 0;
  });
  HOSTID_DEBUG("%d matching adapters\n", static_cast<int>(matching.size()));
  sha1_context ctx;
  if (sha1_init(&ctx) != 0) {
    errno = EINVAL;
    return -1;
  }
  for (const adapter_info* a : matching) {
    print_adapter_info(*a);
    HOSTID_DEBUG("\n");
    if (sha1_update(&ctx, a->address, a->address_length) != 0) {
      errno = EINVAL;
      return -1;
    }
  }
  unsigned char digest[kSha1DigestLength];
  if (sha1_final(&ctx, digest) != 0) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(out, digest, kUUIDLength);
  return 0;
}

int gethostuuid_from(const char* sysfs_net_dir, const char* machine_id_path, uint8_t* out) {
  // The machine id stays put when adapters come and go (a USB network adapter, a wireless one
  // that shows a random address), and a new host id would send the daemon to another data
  // directory. The adapters serve only where the machine has no id.
  std::string id = read_line(machine_id_path);
  if (valid_machine_id(id)) {
    unsigned char digest[kSha1DigestLength];
    sha1_context ctx;
    if (sha1_init(&ctx) == 0 && sha1_update(&ctx, id.data(), id.size()) == 0 &&
        sha1_final(&ctx, digest) == 0) {
      HOSTID_DEBUG("host id from %s\n", machine_id_path);
      std::memcpy(out, digest, kUUIDLength);
      return 0;
    }
  }
  HOSTID_DEBUG("no machine id in %s: host id from the network adapters\n", machine_id_path);
  return hostuuid_from_adapters(read_physical_adapters(sysfs_net_dir), out);
}

int gethostuuid(uint8_t* out) {
  if (const char* forced = ovd_getenv("OVD_HOST_UUID"); forced != nullptr && *forced != '\0') {
    if (std::strlen(forced) == 36 && uuid_parse(forced, out) == 0) return 0;
    OVLOG_ERR("ignoring OVD_HOST_UUID: not a UUID\n");
  }
  return gethostuuid_from("/sys/class/net", "/etc/machine-id", out);
}

}  // namespace ovd
