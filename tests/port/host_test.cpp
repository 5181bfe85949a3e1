#include "port/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "port/crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ovd {
namespace {

using ovd::testing::LogCapture;
using ovd::testing::TempDir;

adapter_info make(const char* name, int type, std::initializer_list<uint8_t> addr) {
  adapter_info a;
  a.name = name;
  a.type = type;
  for (uint8_t b : addr) a.address[a.address_length++] = b;
  return a;
}

// The expected id: SHA-1 over the given addresses in the given order, first 16 bytes.
std::string id_over(std::initializer_list<std::initializer_list<uint8_t>> addrs) {
  sha1_context ctx;
  EXPECT_EQ(sha1_init(&ctx), 0);
  for (auto a : addrs) {
    std::vector<uint8_t> v(a);
    EXPECT_EQ(sha1_update(&ctx, v.data(), v.size()), 0);
  }
  unsigned char d[kSha1DigestLength];
  EXPECT_EQ(sha1_final(&ctx, d), 0);
  return std::string(reinterpret_cast<char*>(d), 16);
}

std::string as_string(const uint8_t* id) { return std::string(reinterpret_cast<const char*>(id), 16); }

TEST(HostId, FromAdaptersSortedAndFiltered) {
  adapter_info eth = make("eth0", kIfTypeEthernet, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  adapter_info wifi = make("wlan0", kIfTypeIEEE80211, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  adapter_info short_addr = make("odd0", kIfTypeEthernet, {0xFF, 0xFF});
  adapter_info lo = make("lo", kIfTypeSoftwareLoopback, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  adapter_info tun = make("tun0", kIfTypeOther, {0x09, 0x09, 0x09, 0x09, 0x09, 0x09});
  // Shorter addresses first, then by unsigned bytes.
  const std::string expected = id_over({{0xFF, 0xFF},
                                        {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                                        {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}});

  std::vector<adapter_info> all = {wifi, lo, eth, tun, short_addr};
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.name < b.name; });
  do {
    uint8_t id[16];
    ASSERT_EQ(hostuuid_from_adapters(all, id), 0);
    EXPECT_EQ(as_string(id), expected);
  } while (std::next_permutation(all.begin(), all.end(),
                                 [](auto& a, auto& b) { return a.name < b.name; }));

  uint8_t id[16];
  std::memset(id, 0x77, sizeof id);
  errno = 0;
  EXPECT_EQ(hostuuid_from_adapters({lo, tun}, id), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hostuuid_from_adapters({}, id), -1);
  for (uint8_t b : id) EXPECT_EQ(b, 0x77) << "output untouched on failure";
}

TEST(HostId, CompareAdaptersTable) {
  struct Case {
    adapter_info a, b;
    int expected;
  };
  const Case cases[] = {
      {make("a", 6, {1, 2}), make("b", 6, {1, 2, 3}), -1},
      {make("a", 6, {9, 9, 9}), make("b", 6, {1, 2}), 1},
      {make("a", 6, {0x7F, 0}), make("b", 6, {0x80, 0}), -1},
      {make("a", 6, {1, 2, 3}), make("b", 71, {1, 2, 3}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_adapters(c.a, c.b), c.expected) << c.a.name;
}

TEST(HostId, PrintsAdapterLines) {
  LogCapture cap;
  print_adapter_info(make("eth0", kIfTypeEthernet, {0x00, 0x1a, 0xFF, 0x03, 0x04, 0x05}));
  EXPECT_TRUE(cap.contains("name: eth0"));
  EXPECT_TRUE(cap.contains("type: 6"));
  EXPECT_TRUE(cap.contains("addr: 00:1a:ff:03:04:05\n"));
}

// A fake /sys/class/net with physical and virtual adapters.
class SysfsTest : public ::testing::Test {
 protected:
  void add(const std::string& name, int arp_type, const std::string& addr, bool physical,
           bool wireless = false) {
    std::string dir = tmp_.sub("net/" + name);
    std::filesystem::create_directories(dir);
    if (physical) std::filesystem::create_directories(dir + "/device");
    if (wireless) std::filesystem::create_directories(dir + "/wireless");
    tmp_.write_file("net/" + name + "/type", std::to_string(arp_type) + "\n");
    tmp_.write_file("net/" + name + "/address", addr + "\n");
  }
  int id(uint8_t* out) {
    return gethostuuid_from(tmp_.sub("net").c_str(), tmp_.sub("machine-id").c_str(), out);
  }
  TempDir tmp_;
};

TEST_F(SysfsTest, PhysicalAdaptersOnlyAndStable) {
  add("eth0", 1, "00:11:22:33:44:55", true);
  add("wlp2s0", 1, "aa:bb:cc:dd:ee:ff", true, true);
  add("lo", 772, "00:00:00:00:00:00", false);
  std::vector<adapter_info> read = read_physical_adapters(tmp_.sub("net").c_str());
  ASSERT_EQ(read.size(), 2u);
  for (const adapter_info& a : read)
    EXPECT_EQ(a.type, a.name == "eth0" ? kIfTypeEthernet : kIfTypeIEEE80211) << a.name;

  uint8_t first[16], again[16];
  ASSERT_EQ(id(first), 0);
  EXPECT_EQ(as_string(first),
            id_over({{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}));
  ASSERT_EQ(id(again), 0);
  EXPECT_EQ(as_string(again), as_string(first));

  // Bridges, container links and tunnels come and go; they report Ethernet but have no device.
  add("docker0", 1, "02:42:ac:11:00:02", false);
  add("veth1234", 1, "7e:12:34:56:78:9a", false);
  add("tun0", 65534, "", false);
  ASSERT_EQ(id(again), 0);
  EXPECT_EQ(as_string(again), as_string(first));
}

std::string sha1_prefix(const std::string& text) {
  sha1_context ctx;
  EXPECT_EQ(sha1_init(&ctx), 0);
  EXPECT_EQ(sha1_update(&ctx, text.data(), text.size()), 0);
  unsigned char d[kSha1DigestLength];
  EXPECT_EQ(sha1_final(&ctx, d), 0);
  return std::string(reinterpret_cast<char*>(d), 16);
}

TEST_F(SysfsTest, MachineIdWinsOverAdapters) {
  const std::string machine_id = "0123456789abcdef0123456789abcdef";
  tmp_.write_file("machine-id", machine_id + "\n");
  add("eth0", 1, "00:11:22:33:44:55", true);
  uint8_t out[16];
  ASSERT_EQ(id(out), 0);
  EXPECT_EQ(as_string(out), sha1_prefix(machine_id));

  // A USB adapter plugged in, a wireless adapter with a new random address: the id stays.
  add("enx001122334466", 1, "00:11:22:33:44:66", true);
  add("wlp2s0", 1, "aa:bb:cc:dd:ee:ff", true, true);
  uint8_t again[16];
  ASSERT_EQ(id(again), 0);
  EXPECT_EQ(as_string(again), as_string(out));
  add("wlp2s0", 1, "5a:bb:cc:dd:ee:01", true, true);
  ASSERT_EQ(id(again), 0);
  EXPECT_EQ(as_string(again), as_string(out));
}

TEST_F(SysfsTest, AdaptersOnlyWithoutAValidMachineId) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"not yet set", "uninitialized\n"},
      {"all zero", "00000000000000000000000000000000\n"},
      {"short", "0123456789abcdef0123456789abcde\n"},
      {"long", "0123456789abcdef0123456789abcdef0\n"},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg\n"},
  };
  const std::string from_adapter = id_over({{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(tmp_.sub("machine-id"));
    std::filesystem::remove_all(tmp_.sub("net"));
    if (c.content != nullptr) tmp_.write_file("machine-id", c.content);

    // Nothing to derive an id from: EINVAL, output untouched.
    add("veth0", 1, "7e:12:34:56:78:9a", false);
    uint8_t out[16];
    std::memset(out, 0x33, sizeof out);
    errno = 0;
    EXPECT_EQ(id(out), -1);
    EXPECT_EQ(errno, EINVAL);
    for (uint8_t b : out) EXPECT_EQ(b, 0x33);

    add("eth0", 1, "00:11:22:33:44:55", true);
    ASSERT_EQ(id(out), 0);
    EXPECT_EQ(as_string(out), from_adapter);
  }
}

TEST_F(SysfsTest, LogLinesNameGethostuuid) {
  add("eth0", 1, "00:11:22:33:44:55", true);
  add("wlp2s0", 1, "aa:bb:cc:dd:ee:ff", true, true);
  LogCapture cap;
  uint8_t out[16];
  ASSERT_EQ(id(out), 0);
  EXPECT_TRUE(cap.contains("gethostuuid: 2 matching adapters")) << ::testing::PrintToString(cap.lines());
  EXPECT_TRUE(cap.contains("print_adapter_info: name: eth0"));
}

TEST(HostId, OverrideFromEnvironment) {
  setenv("OVD_HOST_UUID", "00112233-4455-6677-8899-AABBCCDDEEFF", 1);
  uint8_t out[16];
  ASSERT_EQ(gethostuuid(out), 0);
  const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::memcmp(out, expected, 16), 0);
  {
    LogCapture cap;
    setenv("OVD_HOST_UUID", "not-a-uuid", 1);
    uint8_t real[16];
    int r = gethostuuid(real);
    EXPECT_TRUE(cap.contains("ignoring OVD_HOST_UUID"));
    if (r == 0) {
      EXPECT_NE(std::memcmp(real, expected, 16), 0) << "a bad override must not be used";
    }
  }
  unsetenv("OVD_HOST_UUID");
}

TEST(HostName, FallsBackToUuidText) {
  char name[260];
  ASSERT_EQ(_OVGetHostName(name, sizeof name), 0);
  char real[260];
  ASSERT_EQ(::gethostname(real, sizeof real), 0);
  EXPECT_STREQ(name, real);

  // One byte short of the name and its NUL: the call fails and a UUID text stands in, cut.
  size_t n = std::strlen(real);
  if (n < 2) GTEST_SKIP() << "host name too short to overflow a buffer";
  LogCapture cap;
  std::vector<char> small(n, 'x');
  ASSERT_EQ(_OVGetHostName(small.data(), small.size()), 0);
  std::string got(small.data());
  EXPECT_EQ(got.size(), std::min<size_t>(n - 1, 36));
  for (char c : got) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) || c == '-') << got;
  EXPECT_TRUE(cap.contains("couldn't find hostname"));
}

}  // namespace
}  // namespace ovd
