// The double-fork metadata container.
//
// A file's metadata (its extended attributes, the 32-byte browser info and the resource fork)
// travels between devices as one container: a big-endian double-fork header with two entries
// (browser info, resource fork), the browser info at offset 50, an "ATTR" area of attribute
// entries and their data, and the resource fork last. The copy engine packs a file's metadata
// into such a container and unpacks one onto a file through the calls below. Containers come
// from other devices, so unpacking checks the whole container before it changes anything on the
// destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovd {

struct copyfile_state;

// Container limits: the attribute area (entries and data) must end within kContainerWindow
// bytes, each attribute at most kContainerMaxAttr bytes, each name at most 127 bytes + NUL.
constexpr size_t kContainerWindow = 65554;
constexpr size_t kContainerMaxAttr = 32768;
constexpr size_t kContainerMaxName = 128;
constexpr size_t kContainerEmptySize = 82;

// The value of the attribute "com.zarvin.synced.Desktop.PreferredName" inside a container of
// size bytes, when it is a usable file name: not empty, not "." or "..", no '/' and no NUL
// (one terminating NUL is allowed and not counted), at most OVD_NAME_MAX bytes. *len gets the
// name's length. Null (and *len 0) when the container has no such name or is malformed.
const char* find_preferred_name_in_blob(const void* blob, size_t size, size_t* len);

// Packs the metadata of the state's source descriptor into its destination descriptor. 0, or -1
// with the error in the state.
int container_pack(copyfile_state* s);

// A container read from a source and checked, ready to be applied.
struct container_input {
  struct attr {
    const char* name;  // inside bytes
    uint32_t offset;   // of the value inside bytes
    uint32_t length;
  };
  std::vector<uint8_t> bytes;  // the part of the container that was read
  std::vector<attr> attrs;
  const uint8_t* browser_info = nullptr;  // inside bytes; null when absent or all zero
  bool has_fork = false;
  uint32_t fork_offset = 0;
  std::vector<uint8_t> fork;

  container_input() = default;
  container_input(const container_input&) = delete;
  container_input& operator=(const container_input&) = delete;
};

// Reads the container in the state's source descriptor and checks everything unpacking would
// set (EINVAL for a malformed one). Nothing is changed on the destination. 0, or -1 with the
// error in the state.
int container_read(copyfile_state* s, container_input* in);
// Replaces the attributes of the state's destination descriptor by those of a checked
// container. When that fails, the destination gets its own attributes back. 0, or -1 with the
// error in the state.
int container_apply(copyfile_state* s, const container_input& in);

}  // namespace ovd
