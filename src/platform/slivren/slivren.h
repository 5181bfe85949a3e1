// The chunking library: the file signature by which devices tell whether two files hold the
// same data. The chunk registry comes later, in this module.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ovd::slivren {

constexpr size_t kSLSignatureBytes = 21;
// First byte of every file signature; it keeps a signature apart from the all-zero "none" form
// and from the package and attribute forms.
constexpr uint8_t kSLSignatureTag = 0x02;
// Content is read in blocks of this size.
constexpr size_t kSLReadBlock = size_t{1} << 20;

// Details of a signature. Nothing is reported in it yet; callers may pass null.
struct SLFileInfo {
  uint64_t reserved;
};

// The signature of everything fd holds from offset 0 to its end, read with positioned reads
// (the descriptor's offset is left alone): the tag, then the first 20 bytes of the content's
// SHA-256. 0, or -1 with errno when the content could not be read or hashed; the signature is
// all zero then.
int SLCalculateFileSignature(int fd, uint8_t signature[kSLSignatureBytes], SLFileInfo* info);

// The reads the signature makes, so that tests can make them fail.
struct sl_io {
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
};
// Replaces the reads (null: back to the system's). Not for use while signatures are computed.
void sl_set_io(const sl_io* io);

}  // namespace ovd::slivren
