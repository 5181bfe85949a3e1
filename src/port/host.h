// The host name (a random UUID text when there is none) and the host id: 16 bytes that the
// daemon compares with the value it stored to notice that it was moved to another machine, and
// that therefore must not change while the machine stays the same.
//
// The host id comes from /etc/machine-id, which stays put when network adapters come and go (a
// USB adapter plugged in, a wireless adapter that shows a random address). Only a machine without
// a valid id falls back to the hardware addresses of its physical Ethernet and wireless adapters
// (those with a device behind them in /sys/class/net: bridges, tunnels and container interfaces
// change from boot to boot). The environment variable OVD_HOST_UUID, holding a UUID text,
// overrides both (two daemons on one test machine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovd {

// Interface types as IANA numbers them.
enum : int {
  kIfTypeOther = 1,
  kIfTypeEthernet = 6,
  kIfTypeSoftwareLoopback = 24,
  kIfTypeIEEE80211 = 71,
};
constexpr size_t kAdapterAddressMax = 8;

struct adapter_info {
  std::string name;
  std::string description;
  unsigned address_length = 0;  // at most kAdapterAddressMax
  uint8_t address[kAdapterAddressMax] = {};
  int type = kIfTypeOther;
};

// Always 0: the buffer holds the host name, or a random UUID text when it cannot be had.
int _OVGetHostName(char* buf, size_t size);

// 0 with the host id stored; -1 with errno EINVAL (out untouched) when none can be derived.
int gethostuuid(uint8_t* out);
// The same over another machine-id file and sysfs network folder; ignores the override.
int gethostuuid_from(const char* sysfs_net_dir, const char* machine_id_path, uint8_t* out);

// The physical adapters under a sysfs network folder, in directory order; empty when the folder
// cannot be read.
std::vector<adapter_info> read_physical_adapters(const char* sysfs_net_dir);
// The first 16 bytes of SHA-1 over the addresses of the Ethernet and 802.11 adapters, sorted
// with compare_adapters. -1 with errno EINVAL when there is none (or the digest fails).
int hostuuid_from_adapters(const std::vector<adapter_info>& adapters, uint8_t* out);
// By address length, shorter first, then by the address bytes (unsigned): -1, 0 or 1.
int compare_adapters(const adapter_info& a, const adapter_info& b);
// Debug lines naming the adapter, its description, type and address.
void print_adapter_info(const adapter_info& a);

}  // namespace ovd
